// The six history and collection pages share one frame (library choice,
// paging) and differ in their query keys and store calls. The library
// is chosen among the caller's own listed libraries, so no further ownership
// check is needed; an unknown libraryPath never fails a page.
#include "library/history_routes.hpp"

#include <optional>

#include "api/request_scope.hpp"
#include "library/library_request.hpp"
#include "app/app.hpp"
#include "core/text.hpp"
#include "store/multi_player_store.hpp"
#include "store/playback_store.hpp"
#include "store/video_query.hpp"
#include "store/video_store_likes.hpp"

namespace selvane::library {
namespace {

// Fixed page sizes; these pages take no page-size query, unlike liked videos, whose size comes
// from the store.
constexpr int64_t kHistoryPageSize = 20;
constexpr int64_t kDailyVideosPageSize = 20;
constexpr int64_t kMultiPlayerPageSize = 12;

// The listed libraries and the one the page shows ("" for none).
struct PageLibraries {
    std::vector<store::LibraryRecord> libraries;
    std::string selected;

    json::array toJSON() const {
        json::array out;
        for (const auto& l : libraries) out.push_back(l.toJSON());
        return out;
    }
};

// Writes the 500 itself, so every caller only returns on nullopt.
std::optional<PageLibraries> pageLibraries(app::App& app, http::Request& r, http::ResponseWriter& w) {
    auto listed = api::RequestScope(app, r).selectedStateLibrary();
    if (!listed) {
        writeError(w, 500, listed.error());
        return std::nullopt;
    }
    return PageLibraries{std::move(listed->libraries), std::move(listed->selected)};
}

// The page shown and the store's offset for a fixed page size.
struct Paging {
    // Defaults are what an empty or unselected page reports: page 1, 0 pages, offset 0.
    int64_t page = 1;
    int64_t totalPages = 0;
    int64_t offset = 0;
};

// Ceiling division. With total 45 and size 20 there are 3 pages, and a request for page 7 is
// clamped to 3 with offset 40. A total of 0 keeps the defaults. requested is clamped only from
// above, and size must be positive.
Paging pageOf(int64_t requested, int64_t total, int64_t size) {
    Paging p;
    p.totalPages = total > 0 ? (total + size - 1) / size : 0;
    if (p.totalPages == 0) return p;
    p.page = std::min(requested, p.totalPages);
    p.offset = (p.page - 1) * size;
    return p;
}

// Works for any record type with toJSON; used by every page's list.
template <class Rec>
json::array listJSON(const std::vector<Rec>& items) {
    json::array out;
    for (const auto& it : items) out.push_back(it.toJSON());
    return out;
}

// Every page writes the selected path through this one helper, under the same key.
void putSelected(json::object& o, const PageLibraries& libs) { putOmitEmpty(o, "selectedLibraryPath", libs.selected); }

}  // namespace

void handlePlaybackHistoryState(app::App& app, http::Request& r, http::ResponseWriter& w) {
    auto libs = pageLibraries(app, r, w);
    if (!libs) return;
    // The store gets the normalized sort and direction, not the raw query, and the reply echoes
    // those same values.
    std::string sort = store::normalizePlaybackHistorySort(r.query("sort"));
    std::string direction = store::normalizePlaybackHistoryDirection(r.query("direction"));
    int64_t requested = parsePositiveInt(r.query("page"), 1);

    int64_t total = 0;
    Paging paging;
    std::vector<store::playbackHistoryRecord> entries;
    // With no library selected, no lease is taken and the page answers 200 with zero counts and an
    // empty list.
    if (!libs->selected.empty()) {
        // leaseConn writes its own error reply.
        auto c = leaseConn(app, r, w);
        if (!c) return;
        // The count comes first so the requested page can be clamped before listing. Count and
        // list are separate queries on the same lease.
        auto count = store::countPlaybackHistory(*c, libs->selected);
        if (!count) return writeError(w, 500, count.error());
        total = *count;
        paging = pageOf(requested, total, kHistoryPageSize);
        auto page = store::listPlaybackHistoryPage(*c, libs->selected, sort, direction, kHistoryPageSize,
                                                   paging.offset);
        if (!page) return writeError(w, 500, page.error());
        entries = std::move(*page);
    }
    json::object o;
    putSelected(o, *libs);
    o["sort"] = sort;
    o["sortDirection"] = direction;
    o["page"] = paging.page;
    o["pageSize"] = kHistoryPageSize;
    o["totalCount"] = total;
    o["totalPages"] = paging.totalPages;
    o["libraries"] = libs->toJSON();
    o["entries"] = listJSON(entries);
    writeJSON(w, 200, o);
}

void handlePlaybackDailyState(app::App& app, http::Request& r, http::ResponseWriter& w) {
    auto libs = pageLibraries(app, r, w);
    if (!libs) return;
    // An empty result is answered with 400 before any lease is taken.
    auto range = store::normalizePlaybackStatsDateRange(r.query("startDate"), r.query("endDate"));
    if (!range) {
        return writeErrorMessage(w, 400, "日期范围格式必须为 YYYY-MM-DD，且开始日期不能晚于结束日期");
    }
    std::vector<store::playbackDailySummaryRecord> days;
    if (!libs->selected.empty()) {
        auto c = leaseConn(app, r, w);
        if (!c) return;
        auto list = store::listPlaybackDailySummaries(*c, libs->selected, range->first, range->second);
        if (!list) return writeError(w, 500, list.error());
        days = std::move(*list);
    }
    json::object o;
    putSelected(o, *libs);
    putOmitEmpty(o, "startDate", range->first);
    putOmitEmpty(o, "endDate", range->second);
    o["libraries"] = libs->toJSON();
    o["days"] = listJSON(days);
    writeJSON(w, 200, o);
}

void handlePlaybackDailyVideos(app::App& app, http::Request& r, http::ResponseWriter& w) {
    auto libs = pageLibraries(app, r, w);
    if (!libs) return;
    auto date = store::normalizePlaybackStatsDate(r.query("date"));
    if (!date) return writeErrorMessage(w, 400, "日期格式必须为 YYYY-MM-DD");
    int64_t requested = parsePositiveInt(r.query("page"), 1);

    int64_t total = 0;
    Paging paging;
    std::optional<store::playbackDailySummaryRecord> summary;
    std::vector<store::playbackDailyVideoRecord> videos;
    if (!libs->selected.empty()) {
        auto c = leaseConn(app, r, w);
        if (!c) return;
        // The day's summary is read alongside the paged list and is put in the reply only when the
        // store returns one.
        auto day = store::getPlaybackDailySummary(*c, libs->selected, *date);
        if (!day) return writeError(w, 500, day.error());
        summary = std::move(*day);
        auto count = store::countPlaybackDailyVideos(*c, libs->selected, *date);
        if (!count) return writeError(w, 500, count.error());
        total = *count;
        paging = pageOf(requested, total, kDailyVideosPageSize);
        auto page = store::listPlaybackDailyVideosPage(*c, libs->selected, *date, kDailyVideosPageSize,
                                                       paging.offset);
        if (!page) return writeError(w, 500, page.error());
        videos = std::move(*page);
    }
    json::object o;
    putSelected(o, *libs);
    o["date"] = *date;
    o["page"] = paging.page;
    o["pageSize"] = kDailyVideosPageSize;
    o["totalCount"] = total;
    o["totalPages"] = paging.totalPages;
    o["libraries"] = libs->toJSON();
    if (summary) o["summary"] = summary->toJSON();
    o["videos"] = listJSON(videos);
    writeJSON(w, 200, o);
}

void handleMultiPlayerHistoryState(app::App& app, http::Request& r, http::ResponseWriter& w) {
    auto libs = pageLibraries(app, r, w);
    if (!libs) return;
    int64_t requested = parsePositiveInt(r.query("page"), 1);

    int64_t total = 0, joins = 0;
    Paging paging;
    std::vector<store::multiPlayerHistoryRecord> entries;
    if (!libs->selected.empty()) {
        auto c = leaseConn(app, r, w);
        if (!c) return;
        auto count = store::countVideoMultiPlayerHistory(*c, libs->selected);
        if (!count) return writeError(w, 500, count.error());
        total = *count;
        // The join total is summed over the whole library, not only over the page shown.
        auto sum = store::sumVideoMultiPlayerJoinCount(*c, libs->selected);
        if (!sum) return writeError(w, 500, sum.error());
        joins = *sum;
        paging = pageOf(requested, total, kMultiPlayerPageSize);
        auto page = store::listVideoMultiPlayerHistoryPage(*c, libs->selected, kMultiPlayerPageSize, paging.offset);
        if (!page) return writeError(w, 500, page.error());
        entries = std::move(*page);
    }
    json::object o;
    putSelected(o, *libs);
    o["page"] = paging.page;
    o["pageSize"] = kMultiPlayerPageSize;
    o["totalCount"] = total;
    o["totalPages"] = paging.totalPages;
    o["totalJoinCount"] = joins;
    o["libraries"] = libs->toJSON();
    o["entries"] = listJSON(entries);
    writeJSON(w, 200, o);
}

void handleLikedVideosState(app::App& app, http::Request& r, http::ResponseWriter& w) {
    auto libs = pageLibraries(app, r, w);
    if (!libs) return;
    std::string sort = store::normalizeLikedVideoSort(r.query("sort"));
    std::string direction = store::normalizeLikedVideoDirection(r.query("direction"));
    // These values are echoed as they stand when no library is selected; otherwise the store's
    // result replaces the whole record.
    store::likedVideosPage page;
    page.page = store::normalizeLikedVideoPage(r.query("page"));
    page.pageSize = store::parseLikedVideoPageSize(r.query("pageSize"));
    if (!libs->selected.empty()) {
        auto c = leaseConn(app, r, w);
        if (!c) return;
        auto got = store::listLikedVideosPage(*c, libs->selected, sort, direction, page.page, page.pageSize);
        if (!got) return writeError(w, 500, got.error());
        // The page number, size, total and page count in the reply are the store's, not the ones
        // asked for.
        page = std::move(*got);
    }
    json::object o;
    putSelected(o, *libs);
    o["sort"] = sort;
    o["sortDirection"] = direction;
    o["page"] = page.page;
    o["pageSize"] = page.pageSize;
    o["totalCount"] = page.total;
    o["totalPages"] = page.pages;
    o["libraries"] = libs->toJSON();
    o["entries"] = listJSON(page.items);
    writeJSON(w, 200, o);
}

// The recycle bin is not paged; the whole list is returned.
void handleRecycleBinState(app::App& app, http::Request& r, http::ResponseWriter& w) {
    auto libs = pageLibraries(app, r, w);
    if (!libs) return;
    std::vector<store::recycleBinVideoRecord> entries;
    if (!libs->selected.empty()) {
        auto c = leaseConn(app, r, w);
        if (!c) return;
        auto list = store::listRecycleBinVideos(*c, libs->selected);
        if (!list) return writeError(w, 500, list.error());
        entries = std::move(*list);
    }
    json::object o;
    putSelected(o, *libs);
    o["libraries"] = libs->toJSON();
    o["entries"] = listJSON(entries);
    writeJSON(w, 200, o);
}

}  // namespace selvane::library
