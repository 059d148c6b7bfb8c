// The merged task list; see task_list.hpp.
#include "scan/task_list.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "core/text.hpp"
#include "store/library_store.hpp"
#include "store/task_job_store.hpp"

namespace selvane::scan {
namespace {

constexpr std::string_view kKindSubtitles = "subtitles";
constexpr std::string_view kKindPlaybackCache = "playback_cache";
constexpr std::string_view kKindDuplicates = "duplicate_videos";

// Trims the status before comparing it, so pending, running and paused all count as active. Both
// the "running" tab and the choice of the primary task rely on this.
bool isActiveEntryStatus(std::string_view status) {
    std::string s = trim(status);
    return s == "pending" || s == "running" || s == "paused";
}

// Which sources a kind filter reads.
struct Sources {
    // Each flag turns on one source of entries. They are set only through sourcesFor, so either
    // all four are on or exactly one is.
    bool taskJobs = false;
    std::string taskKind;  // "" for every kind
    bool subtitles = false;
    bool playbackCache = false;
    bool duplicates = false;
};

// Expects a filter already normalized by normalizeOptionalTaskKind. An empty filter reads every
// source. One of the three special kinds reads only its own source. Any other value reads only
// task jobs of that kind: "scan" gives taskJobs=true and taskKind="scan", with no subtitles,
// playback or duplicates.
Sources sourcesFor(std::string_view kindFilter) {
    Sources s;
    if (kindFilter.empty()) {
        s.taskJobs = s.subtitles = s.playbackCache = s.duplicates = true;
    } else if (kindFilter == kKindSubtitles) {
        s.subtitles = true;
    } else if (kindFilter == kKindPlaybackCache) {
        s.playbackCache = true;
    } else if (kindFilter == kKindDuplicates) {
        s.duplicates = true;
    } else {
        s.taskJobs = true;
        s.taskKind = std::string(kindFilter);
    }
    return s;
}

// The allowed library roots; nullopt when every library is.
using AllowedLibraries = std::optional<std::set<std::string>>;

// An unset set means there is no per-user restriction, so every path passes. The path is trimmed
// before the lookup, but the stored roots are inserted as they come from the store.
bool allowed(const AllowedLibraries& libs, std::string_view path) {
    return !libs || libs->count(trim(path)) > 0;
}

// Duplicate scans come from in-memory statuses, not a table, so they are filtered here. The
// duplicates source must be on, and the status must convert to an entry (an all-empty status does
// not). An empty library matches every library; otherwise the trimmed paths must be equal.
bool duplicateTaskMatches(std::string_view library, const Sources& sources, std::string_view tab,
                          const DuplicateVideoScanStatus& status) {
    if (!sources.duplicates) return false;
    auto entry = duplicateVideoStatusToGlobalTask(status);
    if (!entry) return false;
    if (!library.empty() && trim(entry->libraryPath) != trim(library)) return false;
    return taskMatchesTab(*entry, tab);
}

// Newest first, the collected order kept among equal times.
void sortByUpdate(std::vector<GlobalTaskEntry>& entries) {
    // The comparator is strict, so equal timestamps keep the order the sources were appended in:
    // task jobs, subtitles, playback, duplicates.
    std::stable_sort(entries.begin(), entries.end(),
                     [](const GlobalTaskEntry& a, const GlobalTaskEntry& b) { return a.updatedAt > b.updatedAt; });
}

// Only paused persons jobs are touched, and only when a checkpoint loader is supplied and returns
// a checkpoint. For example, a checkpoint of 40 processed out of 120 sets progressCurrent=40,
// scannedVideos=40 and progressTotal=120. A target of 0 leaves the stored total as it is.
Status repairPausedPersonsScanJobListEntryProgress(store::ScanJobListEntry& job, const TaskListInputs& inputs) {
    if (job.taskKind != store::kTaskKindPersons || job.status != store::kStatusPaused) return ok();
    if (!inputs.loadPersonCheckpointCounts) return ok();
    auto cp = inputs.loadPersonCheckpointCounts(job.id);
    if (!cp) return fail(cp.error());
    if (!*cp) return ok();
    job.progressCurrent = (*cp)->processedVideos;
    job.scannedVideos = (*cp)->processedVideos;
    if ((*cp)->targetVideos > 0) job.progressTotal = (*cp)->targetVideos;
    return ok();
}

// Adds up the per-source counts for one tab. The first failing store query fails the whole count,
// and no partial total is returned.
Result<int64_t> countGlobalTasksForTab(store::Conn& c, const std::string& library, const Sources& sources,
                                       std::string_view tab, const std::vector<DuplicateVideoScanStatus>& dups) {
    int64_t total = 0;
    if (sources.taskJobs) {
        auto n = store::countScanJobsByLibraryAndFilter(c, library, sources.taskKind, tab);
        if (!n) return fail(n.error());
        total += *n;
    }
    if (sources.subtitles) {
        auto n = store::countSubtitleJobsByLibraryAndStatus(c, library, tab);
        if (!n) return fail(n.error());
        total += *n;
    }
    if (sources.playbackCache) {
        auto n = store::countPlaybackCacheEntriesByLibraryAndStatus(c, library, tab);
        if (!n) return fail(n.error());
        total += *n;
    }
    for (const auto& d : dups) {
        if (duplicateTaskMatches(library, sources, tab, d)) total++;
    }
    return total;
}

// A limit below 1 returns an empty list without touching the store. Each source is asked for up to
// `limit` rows from offset 0. The rows are merged, sorted newest first and cut back to `limit`.
Result<std::vector<GlobalTaskEntry>> listGlobalTasksForTab(store::Conn& c, const std::string& library,
                                                           const Sources& sources, std::string_view tab,
                                                           int64_t limit, const TaskListInputs& inputs,
                                                           const std::vector<DuplicateVideoScanStatus>& dups) {
    std::vector<GlobalTaskEntry> out;
    if (limit < 1) return out;
    if (sources.taskJobs) {
        auto jobs = store::listScanJobsByLibraryAndFilter(c, library, sources.taskKind, tab, limit, 0);
        if (!jobs) return fail(jobs.error());
        for (auto& job : *jobs) {
            // The checkpoint repair runs before conversion, so the entry carries the repaired
            // progress. A loader error fails the whole listing.
            if (auto s = repairPausedPersonsScanJobListEntryProgress(job, inputs); !s) return fail(s.error());
            out.push_back(scanJobToGlobalTask(job));
        }
    }
    if (sources.subtitles) {
        auto jobs = store::listSubtitleJobsByLibraryAndStatus(c, library, tab, limit, 0);
        if (!jobs) return fail(jobs.error());
        for (const auto& job : *jobs) out.push_back(subtitleJobToGlobalTask(job));
    }
    if (sources.playbackCache) {
        auto jobs = store::listPlaybackCacheEntriesByLibraryAndStatus(c, library, tab, limit, 0);
        if (!jobs) return fail(jobs.error());
        for (const auto& job : *jobs) out.push_back(playbackCacheJobToGlobalTask(job));
    }
    for (const auto& d : dups) {
        // duplicateTaskMatches has already required a converted entry, so this optional holds a
        // value.
        if (duplicateTaskMatches(library, sources, tab, d)) out.push_back(*duplicateVideoStatusToGlobalTask(d));
    }
    sortByUpdate(out);
    // The cut happens after the sort, so the entries dropped are the oldest of the merged set.
    if (static_cast<int64_t>(out.size()) > limit) out.resize(static_cast<size_t>(limit));
    return out;
}

Result<ScanJobsResponse> pagedResponse(store::Conn& c, const ScanJobsQuery& query, const TaskListInputs& inputs,
                                       const AllowedLibraries& libs,
                                       const std::vector<DuplicateVideoScanStatus>& dups) {
    ScanJobsResponse out;
    std::string library = trim(query.libraryPath);
    // A library outside the user's set is cleared. That leaves every count at zero and, further
    // down, returns no jobs, while still filling in tab and pagination.
    if (!allowed(libs, library)) library.clear();
    Sources sources = sourcesFor(normalizeOptionalTaskKind(query.taskKind));
    std::string tab = normalizeGlobalTaskTab(query.taskTab);
    // The page size falls back to the default when the value is missing or not positive, and is
    // capped at the maximum.
    int64_t pageSize = std::min(parsePositiveInt(query.pageSize, kTaskListDefaultPageSize), kTaskListMaxPageSize);
    out.activeTab = tab;
    out.pagination.pageSize = pageSize;

    // Counts are only computed for a named library. Each of the three tabs queries every selected
    // source separately.
    if (!library.empty()) {
        for (auto [name, slot] : {std::pair{"running", &out.counts.runningCount},
                                  std::pair{"failed", &out.counts.failedCount},
                                  std::pair{"completed", &out.counts.completedCount}}) {
            auto n = countGlobalTasksForTab(c, library, sources, name, dups);
            if (!n) return fail(n.error());
            *slot = *n;
        }
        // totalCount is the sum of the three tab counts rather than a separate count.
        out.counts.totalCount = out.counts.runningCount + out.counts.failedCount + out.counts.completedCount;
    }
    int64_t tabTotal = tab == "running"     ? out.counts.runningCount
                       : tab == "failed"    ? out.counts.failedCount
                       : tab == "completed" ? out.counts.completedCount
                                            : out.counts.totalCount;
    // Ceiling division: 45 entries with a page size of 20 gives 3 pages. No entries gives 0 pages.
    int64_t totalPages = tabTotal == 0 ? 0 : (tabTotal + pageSize - 1) / pageSize;
    // The requested page is clamped into range. Asking for page 7 of 3 gives page 3, and any
    // request on an empty tab gives page 1.
    int64_t page = parsePositiveInt(query.page, 1);
    if (totalPages == 0) {
        page = 1;
    } else if (page > totalPages) {
        page = totalPages;
    }
    out.pagination.page = page;
    out.pagination.totalCount = tabTotal;
    out.pagination.totalPages = totalPages;
    // With no usable library the response carries counts and pagination but no jobs and no status.
    if (library.empty()) return out;

    // Paging happens in memory. The first offset+pageSize merged entries are fetched, and
    // everything before offset is dropped. For page 3 with a size of 20, 60 entries are fetched
    // and entries 40–59 are kept.
    int64_t offset = pageSize * (page - 1);
    auto entries = listGlobalTasksForTab(c, library, sources, tab, offset + pageSize, inputs, dups);
    if (!entries) return fail(entries.error());
    // If fewer than offset entries exist, the jobs list stays empty rather than slicing past the
    // end.
    if (offset < static_cast<int64_t>(entries->size())) {
        out.jobs.assign(entries->begin() + offset, entries->end());
    }
    // With a limit of 1, pickPrimaryGlobalTask gets at most one entry. The status is therefore the
    // single newest entry across all tabs, whether or not it is active.
    auto latest = listGlobalTasksForTab(c, library, sources, "all", 1, inputs, dups);
    if (!latest) return fail(latest.error());
    out.status = pickPrimaryGlobalTask(*latest);
    return out;
}

// Reads the newest kTaskListUnpagedLimit rows of each store table for every library, then filters
// by the allowed set. There is no tab or kind filter and no page splitting.
Result<ScanJobsResponse> unpagedResponse(store::Conn& c, const AllowedLibraries& libs,
                                         const std::vector<DuplicateVideoScanStatus>& dups) {
    ScanJobsResponse out;
    auto jobs = store::listScanJobs(c, kTaskListUnpagedLimit);
    if (!jobs) return fail(jobs.error());
    auto subtitles = store::listSubtitleJobs(c, kTaskListUnpagedLimit);
    if (!subtitles) return fail(subtitles.error());
    auto playback = store::listPlaybackCacheEntries(c, kTaskListUnpagedLimit);
    if (!playback) return fail(playback.error());

    auto keep = [&](GlobalTaskEntry e) {
        if (allowed(libs, e.libraryPath)) out.jobs.push_back(std::move(e));
    };
    for (const auto& j : *jobs) keep(scanJobToGlobalTask(j));
    for (const auto& j : *subtitles) keep(subtitleJobToGlobalTask(j));
    for (const auto& j : *playback) keep(playbackCacheJobToGlobalTask(j));
    for (const auto& d : dups) {
        // The duplicate statuses were already limited to allowed libraries in
        // buildScanJobsResponse, so no second check is made here.
        if (auto e = duplicateVideoStatusToGlobalTask(d)) out.jobs.push_back(std::move(*e));
    }
    sortByUpdate(out.jobs);
    // Runs after the sort, so the primary task is the newest active entry, or else the newest
    // entry overall.
    out.status = pickPrimaryGlobalTask(out.jobs);
    // An entry whose status fits none of the three tabs adds to no tab count. It still counts in
    // totalCount, which is the number of listed entries.
    for (const auto& e : out.jobs) {
        if (taskMatchesTab(e, "running")) out.counts.runningCount++;
        if (taskMatchesTab(e, "failed")) out.counts.failedCount++;
        if (taskMatchesTab(e, "completed")) out.counts.completedCount++;
    }
    int64_t n = static_cast<int64_t>(out.jobs.size());
    out.counts.totalCount = n;
    // A single page that holds every entry, with the page size equal to the entry count.
    out.pagination = GlobalTaskPagination{1, n, n, 1};
    out.activeTab = "all";
    return out;
}

}  // namespace

// id, taskKind, status, startedAt and updatedAt are always written. finishedAt is written only
// when set. Text fields are dropped when empty and numeric extras when zero, and the shared
// counters write their own keys.
json::value GlobalTaskEntry::toJSON() const {
    json::object o;
    o["id"] = id;
    putOmitEmpty(o, "title", title);
    o["taskKind"] = taskKind;
    putOmitEmpty(o, "taskMode", taskMode);
    putOmitEmpty(o, "triggerSource", triggerSource);
    putOmitEmpty(o, "libraryPath", libraryPath);
    putOmitEmpty(o, "videoCode", videoCode);
    putOmitEmpty(o, "fileName", fileName);
    o["status"] = status;
    o["startedAt"] = timeJSON(startedAt);
    o["updatedAt"] = timeJSON(updatedAt);
    if (finishedAt) o["finishedAt"] = timeJSON(*finishedAt);
    putOmitEmpty(o, "currentPath", currentPath);
    putOmitEmpty(o, "message", message);
    putOmitEmpty(o, "error", error);
    counters.putJSON(o);
    putOmitZero(o, "indexedVideos", indexedVideos);
    putOmitZero(o, "duplicateGroups", duplicateGroups);
    putOmitZero(o, "duplicateVideos", duplicateVideos);
    putOmitZero(o, "trackCount", trackCount);
    putOmitEmpty(o, "model", model);
    putOmitEmpty(o, "detectedLanguage", detectedLanguage);
    return o;
}

json::value ScanJobsResponse::toJSON() const {
    json::object o;
    // A response without a primary task has no "status" key at all, rather than a null one.
    if (status) o["status"] = status->toJSON();
    json::array list;
    for (const auto& j : jobs) list.push_back(j.toJSON());
    o["jobs"] = std::move(list);
    o["counts"] = json::object{{"totalCount", counts.totalCount},
                               {"runningCount", counts.runningCount},
                               {"failedCount", counts.failedCount},
                               {"completedCount", counts.completedCount}};
    o["pagination"] = json::object{{"page", pagination.page},
                                   {"pageSize", pagination.pageSize},
                                   {"totalCount", pagination.totalCount},
                                   {"totalPages", pagination.totalPages}};
    o["activeTab"] = activeTab;
    return o;
}

// Trimmed and case-insensitive, so " Failed " becomes "failed". Any value outside the three named
// tabs, including an empty one, becomes "all".
std::string normalizeGlobalTaskTab(std::string_view tab) {
    std::string t = toLower(trim(tab));
    if (t == "running" || t == "failed" || t == "completed") return t;
    return "all";
}

// The three non-task-job kinds are matched exactly and returned unchanged. Every other non-empty
// kind goes through the store's task-kind normalizer.
std::string normalizeOptionalTaskKind(std::string_view kind) {
    std::string k = trim(kind);
    if (k.empty()) return "";
    if (k == kKindSubtitles || k == kKindPlaybackCache || k == kKindDuplicates) return k;
    return store::normalizeTaskKind(k);
}

// Expects a normalized tab. "all", or any other value, matches every entry. Only the running check
// trims the status; failed and completed compare it exactly.
bool taskMatchesTab(const GlobalTaskEntry& entry, std::string_view tab) {
    if (tab == "running") return isActiveEntryStatus(entry.status);
    if (tab == "failed") return entry.status == store::kStatusFailed;
    if (tab == "completed") return entry.status == store::kStatusCompleted;
    return true;
}

// The id carries a "scan-job-" prefix to keep it apart from the other sources' ids. A blank
// library path gets a fixed title.
GlobalTaskEntry scanJobToGlobalTask(const store::ScanJobListEntry& job) {
    GlobalTaskEntry e;
    e.id = fmt::format("scan-job-{}", job.id);
    e.title = isBlank(job.libraryPath) ? "后台任务" : trim(job.libraryPath);
    e.taskKind = job.taskKind;
    e.taskMode = job.taskMode;
    e.triggerSource = job.triggerSource;
    e.libraryPath = job.libraryPath;
    e.status = job.status;
    e.startedAt = job.startedAt;
    e.updatedAt = job.updatedAt;
    e.finishedAt = job.finishedAt;
    e.currentPath = job.currentPath;
    e.message = job.message;
    e.error = job.error;
    // Copies the whole TaskCounters part of the job in one step, so every counter the store row
    // carries reaches the entry.
    e.counters = static_cast<const store::TaskCounters&>(job);
    return e;
}

GlobalTaskEntry subtitleJobToGlobalTask(const store::SubtitleJobListEntry& job) {
    GlobalTaskEntry e;
    // Subtitle rows expose no numeric id here, so the id is built from the trimmed video code and
    // the start time in nanoseconds.
    e.id = fmt::format("subtitle-{}-{}", trim(job.videoCode), job.startedAt.unixNanos());
    e.title = isBlank(job.fileName) ? trim(job.libraryPath) : trim(job.fileName);
    e.taskKind = std::string(kKindSubtitles);
    e.libraryPath = job.libraryPath;
    e.videoCode = job.videoCode;
    e.fileName = job.fileName;
    e.status = job.status;
    e.startedAt = job.startedAt;
    e.updatedAt = job.updatedAt;
    e.finishedAt = job.finishedAt;
    e.currentPath = job.currentPath;
    e.message = job.message;
    e.error = job.error;
    e.counters.progressCurrent = job.progressCurrent;
    e.counters.progressTotal = job.progressTotal;
    e.trackCount = job.trackCount;
    e.model = job.model;
    e.detectedLanguage = job.detectedLanguage;
    return e;
}

// The stored message is not used. Each stored status is mapped to a list status with its own fixed
// message: ready→completed, generating→running, failed→failed, and anything else, including blank,
// →pending.
GlobalTaskEntry playbackCacheJobToGlobalTask(const store::PlaybackCacheListEntry& job) {
    GlobalTaskEntry e;
    e.id = fmt::format("playback-{}", job.id);
    e.title = isBlank(job.fileName) ? trim(job.libraryPath) : trim(job.fileName);
    e.taskKind = std::string(kKindPlaybackCache);
    e.libraryPath = job.libraryPath;
    e.videoCode = job.videoCode;
    e.fileName = job.fileName;
    std::string stored = trim(job.status);
    if (stored == "ready") {
        e.status = "completed";
        e.message = "已生成360p视频";
    } else if (stored == "generating") {
        e.status = "running";
        e.message = "后台正在生成 360p";
    } else if (stored == "failed") {
        e.status = "failed";
        e.message = "生成 360p 失败";
    } else {
        e.status = "pending";
        e.message = "360p 任务";
    }
    e.startedAt = job.startedAt;
    e.updatedAt = job.updatedAt;
    e.finishedAt = job.finishedAt;
    e.currentPath = job.currentPath;
    e.error = job.error;
    e.counters.progressCurrent = job.progressCurrent;
    e.counters.progressTotal = job.progressTotal;
    return e;
}

std::optional<GlobalTaskEntry> duplicateVideoStatusToGlobalTask(const DuplicateVideoScanStatus& status) {
    std::string library = trim(status.libraryPath);
    // Only a status with a blank library, a blank message and a zero start time is treated as no
    // task.
    if (library.empty() && isBlank(status.message) && status.startedAt.isZero()) return std::nullopt;
    GlobalTaskEntry e;
    e.id = fmt::format("duplicate-{}-{}", library, status.startedAt.unixNanos());
    e.title = library.empty() ? "重复视频扫描" : library;
    e.taskKind = std::string(kKindDuplicates);
    e.libraryPath = status.libraryPath;
    // A running flag wins over any recorded error. Otherwise a non-blank error makes the entry
    // failed.
    if (status.running) {
        e.status = "running";
    } else {
        e.status = isBlank(status.error) ? "completed" : "failed";
    }
    e.startedAt = status.startedAt;
    // An unfinished scan sorts by its start time, because updatedAt falls back to startedAt.
    e.updatedAt = status.finishedAt.isZero() ? status.startedAt : status.finishedAt;
    if (!status.finishedAt.isZero()) e.finishedAt = status.finishedAt;
    e.message = status.message;
    e.error = status.error;
    e.counters.scannedVideos = status.scannedVideos;
    e.counters.failedVideos = status.failedVideos;
    e.indexedVideos = status.indexedVideos;
    e.duplicateGroups = status.duplicateGroups;
    e.duplicateVideos = status.duplicateVideos;
    return e;
}

// Relies on the caller's order, which is newest first in both callers. It returns the first active
// entry, else the first entry, else nothing for an empty list.
std::optional<GlobalTaskEntry> pickPrimaryGlobalTask(const std::vector<GlobalTaskEntry>& entries) {
    for (const auto& e : entries) {
        if (isActiveEntryStatus(e.status)) return e;
    }
    if (entries.empty()) return std::nullopt;
    return entries.front();
}

Result<ScanJobsResponse> buildScanJobsResponse(store::Conn& c, const ScanJobsQuery& query,
                                               const TaskListInputs& inputs) {
    AllowedLibraries libs;
    // A userID of 0 or below leaves the set unset, which lists every library. A positive id limits
    // the list to that user's library roots, and a user with none sees nothing.
    if (inputs.userID > 0) {
        auto owned = store::listLibrariesForUser(c, inputs.userID);
        if (!owned) return fail(owned.error());
        libs.emplace();
        for (const auto& l : *owned) libs->insert(l.rootPath);
    }
    std::vector<DuplicateVideoScanStatus> dups;
    for (const auto& d : inputs.duplicates) {
        std::string path = trim(d.libraryPath);
        // Duplicate statuses with a blank library are dropped here, before either path runs, so
        // neither the paged nor the unpaged list ever shows them.
        if (!path.empty() && allowed(libs, path)) dups.push_back(d);
    }
    if (query.paged) return pagedResponse(c, query, inputs, libs, dups);
    return unpagedResponse(c, libs, dups);
}

}  // namespace selvane::scan
