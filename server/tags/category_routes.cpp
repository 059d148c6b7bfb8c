// The category page routes; see category_routes.hpp.
#include "tags/category_routes.hpp"

#include <fmt/format.h>

#include "ai/model_manager.hpp"
#include "api/request_scope.hpp"
#include "api/requests.hpp"
#include "app/app.hpp"
#include "core/text.hpp"
#include "scan/library_path_body.hpp"
#include "scan/task_runtime.hpp"
#include "store/db.hpp"
#include "tags/name_category_job.hpp"
#include "tags/name_category_store.hpp"

namespace selvane::tags {

namespace {

// Both pages slice by this size, and both report it as categoryPageSize.
constexpr int64_t kCategoryPageSize = 20;

// A Page left at its defaults means page 1 of 0 pages, which is what an empty list reports.
struct Page {
    int64_t page = 1;
    int64_t totalPages = 0;
};

// Uses ceiling division and clamps the requested page. For example, 41 items give (41 + 19) / 20 =
// 3 pages, so a request for page 9 becomes 3. When total is 0 the request is not parsed at all and
// the page stays 1 with 0 pages.
Page pageOf(std::string_view requested, int64_t total) {
    Page p;
    p.totalPages = (total + kCategoryPageSize - 1) / kCategoryPageSize;
    if (p.totalPages > 0) p.page = std::min(parsePositiveInt(requested, 1), p.totalPages);
    return p;
}

// Keeps the order in which the store listed the videos.
json::array videosJSON(const std::vector<CategoryVideoRecord>& videos) {
    json::array out;
    for (const auto& v : videos) out.push_back(v.toJSON());
    return out;
}

}  // namespace

// Shows one page of the selected library's stored categories, optionally narrowed by the q search.
// It adds the videos either of the chosen category or of the categories on the page, plus the task
// status and AI readiness.
void handleCategoriesState(app::App& app, http::Request& r, http::ResponseWriter& w) {
    api::RequestScope scope(app, r);
    auto choice = scope.selectedStateLibrary();
    if (!choice) return http::writeError(w, 500, choice.error());
    const std::string& selected = choice->selected;

    scan::ScanStatus status;
    // Without a task runtime the status stays default-constructed rather than failing the request.
    if (app.tasks) {
        auto current = app.tasks->currentStatusForTaskKindAndLibrary(store::kTaskKindNameCategories, selected);
        if (!current) return http::writeError(w, 500, current.error());
        status = std::move(*current);
    }

    std::vector<VideoNameCategoryRecord> categories;
    std::vector<CategoryVideoRecord> videos;
    std::string query = trim(r.query("q"));
    std::string wantedCategory = trim(r.query("category"));
    std::string selectedCategory;
    Page page;
    int64_t total = 0;
    {
        auto c = scope.lease();
        if (!c) return http::writeError(w, 500, c.error());
        auto stored = listStoredVideoNameCategories(*c, selected);
        if (!stored) return http::writeError(w, 500, stored.error());
        // The search is applied before counting, so the totals and the page count describe the
        // matches, not every stored category.
        auto filtered = api::filterVideoNameCategories(std::move(*stored), query);
        total = static_cast<int64_t>(filtered.size());
        page = pageOf(r.query("page"), total);
        // Looks across all filtered categories, not only the current page. A key that is not among
        // the matches leaves selectedCategory empty, so no category is selected.
        for (const auto& cat : filtered) {
            if (!wantedCategory.empty() && cat.key == wantedCategory) selectedCategory = cat.key;
        }
        // On page 2 with 25 matches this gives from = 20 and to = min(25, 40) = 25. With no
        // matches it gives page 1 and from = to = 0, so categories stays empty.
        size_t from = static_cast<size_t>((page.page - 1) * kCategoryPageSize);
        size_t to = std::min(filtered.size(), static_cast<size_t>(page.page * kCategoryPageSize));
        if (from < to) categories.assign(filtered.begin() + from, filtered.begin() + to);

        // When a category is selected, its videos are listed whether or not it falls on the
        // current page. Otherwise the videos are listed for the categories on this page. Nothing
        // is queried when no library is selected or the page is empty.
        if (!selected.empty() && !categories.empty()) {
            auto listed = selectedCategory.empty()
                              ? listFirstVideosByStoredNameCategories(*c, selected, categories)
                              : listVideosByStoredNameCategoryPage(*c, selected, selectedCategory, 0, 0);
            if (!listed) return http::writeError(w, 500, listed.error());
            videos = std::move(*listed);
        }
    }
    // With no model manager the readiness stays at its default state.
    ai::AiFeatureReadinessState readiness;
    if (app.models) readiness = app.models->aiReadinessSnapshot();

    json::object o;
    o["status"] = status.toJSON();
    o["aiReadiness"] = readiness.toJSON();
    putOmitEmpty(o, "selectedLibraryPath", selected);
    putOmitEmpty(o, "selectedCategoryKey", selectedCategory);
    putOmitEmpty(o, "categorySearchQuery", query);
    o["categoryPage"] = page.page;
    o["categoryPageSize"] = kCategoryPageSize;
    o["categoryTotalCount"] = total;
    o["categoryTotalPages"] = page.totalPages;
    json::array libs;
    for (const auto& lib : choice->libraries) libs.push_back(lib.toJSON());
    o["libraries"] = std::move(libs);
    json::array cats;
    for (const auto& cat : categories) cats.push_back(cat.toJSON());
    o["categories"] = std::move(cats);
    o["videos"] = videosJSON(videos);
    http::writeJSON(w, 200, o);
}

// Lists one page of a single category's videos. The key must match a stored category exactly, and
// the q search is not applied here.
void handleCategoryVideos(app::App& app, http::Request& r, http::ResponseWriter& w) {
    api::RequestScope scope(app, r);
    auto choice = scope.selectedStateLibrary();
    if (!choice) return http::writeError(w, 500, choice.error());
    const std::string& selected = choice->selected;
    std::string wanted = trim(r.query("category"));

    auto c = scope.lease();
    if (!c) return http::writeError(w, 500, c.error());
    auto stored = listStoredVideoNameCategories(*c, selected);
    if (!stored) return http::writeError(w, 500, stored.error());
    const VideoNameCategoryRecord* found = nullptr;
    // Found points into stored, which stays alive until the end of the handler.
    for (const auto& cat : *stored) {
        if (cat.key == wanted) {
            found = &cat;
            break;
        }
    }

    json::object o;
    putOmitEmpty(o, "selectedLibraryPath", selected);
    // An unknown or empty key still answers 200, with zero totals, no category key or label, and
    // an empty video list.
    if (!found) {
        o["categoryPage"] = 1;
        o["categoryPageSize"] = kCategoryPageSize;
        o["categoryTotalCount"] = 0;
        o["categoryTotalPages"] = 0;
        o["videos"] = json::array();
        return http::writeJSON(w, 200, o);
    }
    // The page count comes from this count, not from the category list, so out-of-range pages
    // clamp to the category's own last page.
    auto count = countStoredVideosByNameCategory(*c, selected, found->key);
    if (!count) return http::writeError(w, 500, count.error());
    Page page = pageOf(r.query("page"), *count);
    // Page 3 gives offset (3 - 1) * 20 = 40. With a count of 0 the offset stays 0.
    int64_t offset = page.totalPages > 0 ? (page.page - 1) * kCategoryPageSize : 0;
    auto videos = listVideosByStoredNameCategoryPage(*c, selected, found->key, kCategoryPageSize, offset);
    if (!videos) return http::writeError(w, 500, videos.error());
    putOmitEmpty(o, "categoryKey", found->key);
    putOmitEmpty(o, "categoryLabel", found->label);
    o["categoryPage"] = page.page;
    o["categoryPageSize"] = kCategoryPageSize;
    o["categoryTotalCount"] = *count;
    o["categoryTotalPages"] = page.totalPages;
    o["videos"] = videosJSON(*videos);
    http::writeJSON(w, 200, o);
}

// The response is 400 for a bad body or a library the caller does not own, and 500 when ownership
// cannot be checked. It is 409 when there is no task runtime or the start is refused, and 202 once
// the job has started.
void handleRebuildNameCategories(app::App& app, http::Request& r, http::ResponseWriter& w) {
    auto path = scan::readLibraryPreferencePath(r);
    if (!path) return http::writeError(w, 400, path.error());
    // The scope is a temporary that is used only for the ownership check.
    auto owned = api::RequestScope(app, r).ownsLibrary(*path);
    if (!owned) return http::writeError(w, 500, owned.error());
    if (!*owned) return http::writeErrorMessage(w, 400, "没有找到对应的视频库");
    if (!app.tasks) return http::writeErrorMessage(w, 409, "name categories rebuild is not available");
    auto status = startNameCategoriesRebuild(*app.tasks, *path);
    if (!status) return http::writeError(w, 409, status.error());
    json::object o;
    o["message"] = fmt::format("已开始重建 {} 的视频分组", *path);
    o["status"] = status->toJSON();
    http::writeJSON(w, 202, o);
}

}  // namespace selvane::tags
