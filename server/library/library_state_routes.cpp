// Library page state. The grid's filter comes from the query when the query
// names it and from the library's stored preferences otherwise, one group at
// a time: the tag filters when any tag key is present, the sort when "sort"
// is given, the thresholds when any threshold key is present.
#include "library/library_state_routes.hpp"

#include "scan/library_add_route.hpp"

#include "api/request_scope.hpp"
#include "api/requests.hpp"
#include "app/app.hpp"
#include "core/build_settings.hpp"
#include "core/text.hpp"
#include "library/library_request.hpp"
#include "runtimeenv/ffmpeg.hpp"
#include "scan/task_runtime.hpp"
#include "store/settings_store.hpp"
#include "store/task_job_lists.hpp"
#include "store/video_filter_parse.hpp"
#include "store/video_query.hpp"
#include "store/video_store.hpp"
#include "store/tag_store.hpp"

namespace selvane::library {
namespace {

// These are the page sizes of the video grid, the thumbnail wall and the auto-scan history. Each
// is both the list limit and the pageSize echoed in its reply.
constexpr int64_t kVideoPageSize = 20;
constexpr int64_t kThumbnailPageSize = 100;
constexpr int64_t kHistoryPageSize = 10;

using http::writeError;

// The keys that the replies leave out when empty.
void putText(json::object& o, std::string_view key, const std::string& value) {
    // Empty text leaves the key out entirely, so a client must read a missing key as empty.
    if (!value.empty()) o[key] = value;
}
void putNumber(json::object& o, std::string_view key, int64_t value) {
    // Zero counts as unset, so a threshold of 0 and a random seed of 0 are both omitted.
    if (value != 0) o[key] = value;
}
void putIDs(json::object& o, std::string_view key, const std::vector<int64_t>& ids) {
    // An empty list is omitted here, while the preference routes send [] for the same lists.
    if (ids.empty()) return;
    json::array a;
    for (auto id : ids) a.push_back(id);
    o[key] = std::move(a);
}
// Each library is serialized by its own toJSON, in the order the scope listed them.
json::array librariesJSON(const std::vector<store::LibraryRecord>& libraries) {
    json::array a;
    for (const auto& l : libraries) a.push_back(l.toJSON());
    return a;
}

// The listed libraries and the selected one; nullopt after answering 500.
struct Selection {
    // The user's libraries as the request scope listed them.
    std::vector<store::LibraryRecord> libraries;
    // The selected path, which may be empty.
    std::string path;
    // Points into libraries, or is null when path matches no listed root. The handlers skip every
    // per-library query when it is null.
    const store::LibraryRecord* record = nullptr;
};
std::optional<Selection> selectLibrary(app::App& app, http::Request& r, http::ResponseWriter& w) {
    // The scope decides which library is selected. Only its failure is answered here; a selected
    // path that matches nothing is not an error.
    auto listed = api::RequestScope(app, r).selectedStateLibrary();
    if (!listed) {
        writeError(w, 500, listed.error());
        return std::nullopt;
    }
    Selection s;
    s.libraries = std::move(listed->libraries);
    s.path = std::move(listed->selected);
    s.record = findLibraryRecordByPath(s.libraries, s.path);
    return s;
}

std::string storedSort(const store::LibraryRecord* library) {
    // With no record, the default comes from normalizing an empty sort.
    return store::normalizeVideoSort(library ? library->videoSort : "");
}

int64_t randomSeedFor(const std::string& sort, const http::Request& r) {
    // An absent or unparsable randomSeed gives 0. Only the random sort then draws a new seed,
    // which the reply echoes so later page requests can pass it back and keep one order. Other
    // sorts keep whatever seed was sent.
    int64_t seed = parseInt64WithFallback(r.query("randomSeed"), 0);
    if (sort == "random" && seed == 0) seed = store::pickRandomSeed();
    return seed;
}

bool commandAvailable(app::App& app, std::string_view name) {
    // Looked up on each call through LookPath with the app's paths; only whether a path was found
    // is reported.
    return runtimeenv::LookPath(app.paths, name).has_value();
}

}  // namespace

const store::LibraryRecord* findLibraryRecordByPath(const std::vector<store::LibraryRecord>& libraries,
                                                    std::string_view rootPath) {
    // This is an exact string match on the stored root, and the first hit wins. The returned
    // pointer stays valid only while the vector is alive and not resized.
    for (const auto& l : libraries)
        if (l.rootPath == rootPath) return &l;
    return nullptr;
}

PageWindow pageWindow(int64_t requestedPage, int64_t total, int64_t pageSize) {
    PageWindow p;
    // An empty result keeps the default window, so the reply's page and totalPages are whatever
    // PageWindow starts with.
    if (total < 1) return p;
    // Ceiling division and a clamp: total 45 with pageSize 20 gives 3 pages. A requested page 7
    // becomes 3 with offset 40, and page 0 or a negative page becomes 1 with offset 0.
    p.totalPages = (total + pageSize - 1) / pageSize;
    p.page = std::min(std::max<int64_t>(requestedPage, 1), p.totalPages);
    p.offset = (p.page - 1) * pageSize;
    return p;
}

void handleLibraries(app::App& app, http::Request& r, http::ResponseWriter& w) {
    // POST on the collection adds a library; every other method reads the grid state.
    if (r.method == "POST") return scan::handleAddLibrary(app, r, w);
    handleLibraryState(app, r, w);
}

// Builds the whole grid reply in one pass. It gathers scan statuses, the selected library's tag
// groups and the filter from the query or stored preferences, then one page of videos and tool
// availability.
void handleLibraryState(app::App& app, http::Request& r, http::ResponseWriter& w) {
    auto sel = selectLibrary(app, r, w);
    if (!sel) return;
    scan::ScanStatus status;
    std::map<std::string, scan::ScanStatus> statuses;
    // Without a task runtime, every status stays default-constructed and libraryStatuses is left
    // out.
    if (app.tasks) {
        if (sel->record) {
            auto current = app.tasks->currentStatusForLibrary(sel->path);
            if (!current) return writeError(w, 500, current.error());
            status = std::move(*current);
        }
        // Statuses cover every listed library, even when none is selected.
        auto all = app.tasks->currentStatusesForLibraries(sel->libraries);
        if (!all) return writeError(w, 500, all.error());
        statuses = std::move(*all);
    }
    json::array tagGroups;
    if (sel->record) {
        // A connection is leased separately for each block that needs one, and each lease failure
        // has already been answered 500.
        auto c = leaseConn(app, r, w);
        if (!c) return;
        auto groups = store::listTagGroups(*c, sel->path);
        if (!groups) return writeError(w, 500, groups.error());
        for (const auto& g : *groups) tagGroups.push_back(g.toJSON());
    }

    store::videoListFilter filter;
    filter.libraryPath = sel->path;
    filter.searchQuery = trim(r.query("q"));

    // Any one of the three tag keys makes all three lists come from the query, never mixed with
    // stored lists. The stored lists are used only when no tag key is present and a library is
    // selected.
    if (r.hasQuery("tagId") || r.hasQuery("taggedGroupId") || r.hasQuery("untaggedGroupId")) {
        filter.tagIDs = api::parseInt64QueryValues(r.queryValues("tagId"));
        filter.taggedGroupIDs = api::parseInt64QueryValues(r.queryValues("taggedGroupId"));
        filter.untaggedGroupIDs = api::parseInt64QueryValues(r.queryValues("untaggedGroupId"));
    } else if (sel->record) {
        filter.tagIDs = sel->record->videoTagFilterIDs.value_or(std::vector<int64_t>{});
        filter.taggedGroupIDs = sel->record->videoTaggedGroupFilterIDs.value_or(std::vector<int64_t>{});
        filter.untaggedGroupIDs = sel->record->videoUntaggedGroupFilterIDs.value_or(std::vector<int64_t>{});
    }

    std::string sortQuery = trim(r.query("sort"));
    std::string directionQuery = trim(r.query("direction"));
    // A sort in the query brings its direction from the query too, normalized against that sort.
    // Without a sort, the stored sort is used, and the direction is the query's if given, else the
    // library's default for that sort. For example, ?direction=asc alone keeps the stored sort and
    // normalizes asc for it.
    if (!sortQuery.empty()) {
        filter.sort = store::normalizeVideoSort(sortQuery);
        filter.sortDirection = store::normalizeVideoSortDirection(directionQuery, filter.sort);
    } else {
        filter.sort = storedSort(sel->record);
        filter.sortDirection = directionQuery.empty()
                                   ? api::defaultVideoSortDirectionForLibrary(sel->record, filter.sort)
                                   : store::normalizeVideoSortDirection(directionQuery, filter.sort);
    }
    filter.randomSeed = randomSeedFor(filter.sort, r);

    // Stored thresholds apply only when a library is selected and none of fileSize, duration or
    // resolution is in the query. A compare key alone does not count, so a fileSizeCompare with no
    // fileSize keeps every stored value. Otherwise all six are parsed from the query, absent ones
    // included.
    if (!r.hasQuery("fileSize") && !r.hasQuery("duration") && !r.hasQuery("resolution") && sel->record) {
        filter.fileSizeFilter = sel->record->videoFileSizeFilter;
        filter.fileSizeCompare = sel->record->videoFileSizeFilterCompare;
        filter.durationFilter = sel->record->videoDurationFilter;
        filter.durationCompare = sel->record->videoDurationFilterCompare;
        filter.resolutionFilter = sel->record->videoResolutionFilter;
        filter.resolutionCompare = sel->record->videoResolutionFilterCompare;
    } else {
        filter.fileSizeFilter = store::parseVideoFileSizeFilter(r.query("fileSize"));
        filter.fileSizeCompare = store::normalizeVideoFilterComparison(r.query("fileSizeCompare"));
        filter.durationFilter = store::parseVideoDurationFilter(r.query("duration"));
        filter.durationCompare = store::normalizeVideoFilterComparison(r.query("durationCompare"));
        filter.resolutionFilter = store::parseVideoResolutionFilter(r.query("resolution"));
        filter.resolutionCompare = store::normalizeVideoFilterComparison(r.query("resolutionCompare"));
    }

    int64_t total = 0;
    PageWindow page;
    json::array videos;
    if (sel->record) {
        auto c = leaseConn(app, r, w);
        if (!c) return;
        // Counting comes first so the requested page can be clamped to the last real page before
        // listing.
        auto counted = store::countVideos(*c, filter);
        if (!counted) return writeError(w, 500, counted.error());
        total = *counted;
        page = pageWindow(parsePositiveInt(r.query("page"), 1), total, kVideoPageSize);
        auto listed = store::listVideos(*c, filter, kVideoPageSize, page.offset);
        if (!listed) return writeError(w, 500, listed.error());
        // The listed value is checked before iterating; when it is empty, no videos are added.
        if (*listed)
            for (const auto& v : **listed) videos.push_back(v.toJSON());
    }

    // Reported on every grid request, so the client learns each time whether ffmpeg and ffprobe
    // can be found.
    json::object tools;
    tools["ffmpeg"] = commandAvailable(app, "ffmpeg");
    tools["ffprobe"] = commandAvailable(app, "ffprobe");

    // videoSort, the page numbers, the counts and the lists are always present; the put* keys
    // appear only when set.
    json::object o;
    o["info"] = app.info.toJSON();
    o["status"] = status.toJSON();
    if (!statuses.empty()) {
        json::object m;
        for (const auto& [path, st] : statuses) m[path] = st.toJSON();
        o["libraryStatuses"] = std::move(m);
    }
    putText(o, "selectedLibraryPath", sel->path);
    putText(o, "videoSearchQuery", filter.searchQuery);
    o["videoSort"] = filter.sort;
    putText(o, "videoSortDirection", filter.sortDirection);
    putIDs(o, "videoTagFilterIds", filter.tagIDs);
    putIDs(o, "videoTaggedGroupFilterIds", filter.taggedGroupIDs);
    putIDs(o, "videoUntaggedGroupFilterIds", filter.untaggedGroupIDs);
    putNumber(o, "videoFileSizeFilter", filter.fileSizeFilter);
    putText(o, "videoFileSizeFilterCompare", filter.fileSizeCompare);
    putNumber(o, "videoDurationFilter", filter.durationFilter);
    putText(o, "videoDurationFilterCompare", filter.durationCompare);
    putNumber(o, "videoResolutionFilter", filter.resolutionFilter);
    putText(o, "videoResolutionFilterCompare", filter.resolutionCompare);
    putNumber(o, "videoRandomSeed", filter.randomSeed);
    // Without a selected library, these carry the default window, a total of 0 and the page size.
    o["videoPage"] = page.page;
    o["videoPageSize"] = kVideoPageSize;
    o["videoTotalCount"] = total;
    o["videoTotalPages"] = page.totalPages;
    o["libraries"] = librariesJSON(sel->libraries);
    o["videos"] = std::move(videos);
    o["tagGroups"] = std::move(tagGroups);
    o["tools"] = std::move(tools);
    http::writeJSON(w, 200, o);
}

// The thumbnail wall is a lighter grid with search and sort only. It has no tag or threshold
// filters, and its reply has no libraryStatuses, info or tools.
void handleLibraryThumbnailsState(app::App& app, http::Request& r, http::ResponseWriter& w) {
    auto sel = selectLibrary(app, r, w);
    if (!sel) return;
    scan::ScanStatus status;
    // Status is read only for a selected library while a task runtime exists.
    if (sel->record && app.tasks) {
        auto current = app.tasks->currentStatusForLibrary(sel->path);
        if (!current) return writeError(w, 500, current.error());
        status = std::move(*current);
    }
    store::videoListFilter filter;
    filter.libraryPath = sel->path;
    filter.searchQuery = trim(r.query("q"));
    std::string sortQuery = trim(r.query("sort"));
    // An empty sort falls back to the library's stored video sort, and either one then goes
    // through the thumbnail sort normalizer. Unlike the grid, the direction always comes from the
    // query, with no stored default.
    filter.sort = store::normalizeLibraryThumbnailSort(sortQuery.empty() ? storedSort(sel->record) : sortQuery);
    filter.sortDirection = store::normalizeVideoSortDirection(r.query("direction"), filter.sort);
    filter.randomSeed = randomSeedFor(filter.sort, r);

    int64_t total = 0;
    PageWindow page;
    json::array thumbnails;
    if (sel->record) {
        auto c = leaseConn(app, r, w);
        if (!c) return;
        auto counted = store::countLibraryThumbnails(*c, filter);
        if (!counted) return writeError(w, 500, counted.error());
        total = *counted;
        // Same count, clamp and list order as the grid, at kThumbnailPageSize per page.
        page = pageWindow(parsePositiveInt(r.query("page"), 1), total, kThumbnailPageSize);
        auto listed = store::listLibraryThumbnails(*c, filter, kThumbnailPageSize, page.offset);
        if (!listed) return writeError(w, 500, listed.error());
        for (const auto& t : *listed) thumbnails.push_back(t.toJSON());
    }

    json::object o;
    o["status"] = status.toJSON();
    putText(o, "selectedLibraryPath", sel->path);
    putText(o, "thumbnailSearchQuery", filter.searchQuery);
    o["thumbnailSort"] = filter.sort;
    putText(o, "thumbnailSortDirection", filter.sortDirection);
    putNumber(o, "thumbnailRandomSeed", filter.randomSeed);
    o["thumbnailPage"] = page.page;
    o["thumbnailPageSize"] = kThumbnailPageSize;
    o["thumbnailTotalCount"] = total;
    o["thumbnailTotalPages"] = page.totalPages;
    o["libraries"] = librariesJSON(sel->libraries);
    o["thumbnails"] = std::move(thumbnails);
    http::writeJSON(w, 200, o);
}

// The auto-scan page replies with the scan-kind status and one page of the library's auto-scan job
// history.
void handleLibraryAutoScanState(app::App& app, http::Request& r, http::ResponseWriter& w) {
    auto sel = selectLibrary(app, r, w);
    if (!sel) return;
    scan::ScanStatus status;
    if (app.tasks) {
        // Asked by task kind "scan" rather than through the general library status the other pages
        // read, and asked even when no library is selected.
        auto current = app.tasks->currentStatusForTaskKindAndLibrary("scan", sel->path);
        if (!current) return writeError(w, 500, current.error());
        status = std::move(*current);
    }
    int64_t total = 0;
    PageWindow page;
    json::array history;
    // History is keyed on the selected path alone, so it is queried even when the path matches no
    // listed record. Its page comes from historyPage, not page.
    if (!sel->path.empty()) {
        auto c = leaseConn(app, r, w);
        if (!c) return;
        auto counted = store::countLibraryAutoScanJobs(*c, sel->path);
        if (!counted) return writeError(w, 500, counted.error());
        total = *counted;
        page = pageWindow(parsePositiveInt(r.query("historyPage"), 1), total, kHistoryPageSize);
        auto listed = store::listLibraryAutoScanJobs(*c, sel->path, kHistoryPageSize, page.offset);
        if (!listed) return writeError(w, 500, listed.error());
        for (const auto& e : *listed) history.push_back(e.toJSON());
    }
    json::object o;
    o["status"] = status.toJSON();
    putText(o, "selectedLibraryPath", sel->path);
    o["libraries"] = librariesJSON(sel->libraries);
    o["history"] = std::move(history);
    o["historyPage"] = page.page;
    o["historyPageSize"] = kHistoryPageSize;
    o["historyTotalCount"] = total;
    o["historyTotalPages"] = page.totalPages;
    http::writeJSON(w, 200, o);
}

// The nav bar gets the selected path, the server version and the global quick actions. A
// connection is leased even with no library selected, since quick actions belong to no library.
void handleLibraryNavState(app::App& app, http::Request& r, http::ResponseWriter& w) {
    auto sel = selectLibrary(app, r, w);
    if (!sel) return;
    auto c = leaseConn(app, r, w);
    if (!c) return;
    auto quick = store::loadQuickActionState(*c);
    if (!quick) return writeError(w, 500, quick.error());
    json::object o;
    putText(o, "selectedLibraryPath", sel->path);
    // The version text is trimmed and left out when empty.
    putText(o, "serverVersion", trim(serverVersionText()));
    // Same conversion as textArray in the preference routes.
    auto texts = [](const std::vector<std::string>& items) {
        json::array a;
        for (const auto& s : items) a.push_back(json::string(s));
        return a;
    };
    // Each quick-action list is omitted when empty.
    if (!quick->ids.empty()) o["quickActionIds"] = texts(quick->ids);
    if (!quick->order.empty()) o["quickActionOrder"] = texts(quick->order);
    o["libraries"] = librariesJSON(sel->libraries);
    http::writeJSON(w, 200, o);
}

}  // namespace selvane::library
