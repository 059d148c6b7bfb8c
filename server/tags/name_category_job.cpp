// The name-category rebuild and its task job; see name_category_job.hpp.
#include "tags/name_category_job.hpp"

#include <algorithm>
#include <map>

#include <fmt/format.h>

#include "core/library_paths.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "scan/task_status.hpp"
#include "store/task_job_store.hpp"
#include "tags/name_category_store.hpp"

namespace selvane::tags {

namespace {

// Both ScanJobRecord and ScanStatus are passed here, so only their TaskCounters part is assigned
// and the rest of the job record is left as it was.
void copyCounters(store::TaskCounters& to, const store::TaskCounters& from) {
    static_cast<store::TaskCounters&>(to) = from;
}

}  // namespace

// Reads the library's videos, groups them by title, folds the grouped records into one sorted code
// list per category, and then replaces the stored categories. It reports progress twice, at 0 of n
// and at n of n.
Result<NameCategoryRebuildCounts> rebuildLibraryNameCategories(const Context& ctx, store::Db& db,
                                                               const TitleGroupingServices& services,
                                                               std::string_view libraryPath,
                                                               const CategoryProgress& progress) {
    // Lets callers pass an empty progress function.
    auto report = [&](int64_t done, int64_t total, const char* message) {
        if (progress) progress(done, total, message);
    };
    if (auto e = ctx.err()) return fail(*e);
    std::vector<CategoryVideoRecord> records;
    {
        auto c = db.conn(ctx);
        if (!c) return fail(c.error());
        auto listed = listVideosByNameCategory(*c, libraryPath);
        if (!listed) return fail(listed.error());
        records = std::move(*listed);
    }
    // n counts every listed video, including those that end up in no category.
    auto n = static_cast<int64_t>(records.size());
    report(0, n, "正在分析视频名称");
    if (auto e = ctx.err()) return fail(*e);

    auto grouped = groupVideosBySemanticTitleCategory(ctx, records, services);
    if (!grouped) return fail(grouped.error());
    std::vector<VideoNameCategoryGroup> groups;
    // Maps a category key to its index in groups, so the groups keep the order in which the
    // grouping listed the categories.
    std::map<std::string, size_t> byKey;
    for (const auto& cat : grouped->categories) {
        byKey.emplace(cat.key, groups.size());
        groups.push_back({cat.key, cat.label, {}});
    }
    // Records whose categoryKey is not among the listed categories are dropped and not counted.
    for (const auto& r : grouped->records) {
        if (auto it = byKey.find(r.categoryKey); it != byKey.end()) groups[it->second].videoCodes.push_back(r.uniqueCode);
    }
    NameCategoryRebuildCounts counts;
    // Sorts each group's codes so the stored order does not depend on grouping order. The video
    // count is the sum over the groups: groups of 3 and 2 codes give 5.
    for (auto& g : groups) {
        std::sort(g.videoCodes.begin(), g.videoCodes.end());
        counts.videos += static_cast<int64_t>(g.videoCodes.size());
    }
    counts.categories = static_cast<int64_t>(groups.size());

    // The second report marks the analysis as done before the save begins.
    report(n, n, "正在保存视频分组结果");
    if (auto e = ctx.err()) return fail(*e);
    auto c = db.conn(ctx);
    if (!c) return fail(c.error());
    if (auto s = replaceLibraryVideoNameCategories(*c, libraryPath, groups, Time::now().utc()); !s) {
        return fail(s.error());
    }
    return counts;
}

// Stores a raw embedder pointer, so whoever holds the services must keep the embedder alive. The
// lambda at 749 does this by capturing the shared pointer.
TitleGroupingServices titleGroupingServices(const std::shared_ptr<ai::TextSemanticEmbedder>& embedder,
                                            const std::shared_ptr<ai::ModelManager>& models) {
    TitleGroupingServices s;
    s.embedder = embedder.get();
    // Only the managed-runtime embedder depends on the installed packages.
    if (models && dynamic_cast<ai::PythonTextEmbedder*>(embedder.get())) {
        // Captures the manager by value and reads the title readiness each time it is called, not
        // once.
        s.titleReadiness = [models]() -> std::pair<bool, std::string> {
            auto title = models->aiReadinessSnapshot().title;
            return {title.ready, title.message};
        };
    }
    return s;
}

// Publishes a running status, runs the rebuild while mirroring each progress step into the job row
// and the live status, then writes the final outcome and untracks the run.
void rebuildNameCategoriesTask(scan::TaskRuntime& rt, const scan::TaskRun& run, store::ScanJobRecord job,
                               const NameCategoryRebuild& rebuild) {
    const std::string kind(store::kTaskKindNameCategories);
    // Starts from the job's own snapshot, so the status carries the job's id and library before
    // any progress arrives.
    scan::ScanStatus live = scan::snapshot(job);
    live.running = true;
    live.taskKind = kind;
    rt.setStatus(live);

    // Maps the rebuild's counts onto the scan counters: total becomes scanned and done becomes
    // updated. An empty message keeps the previous one. A failed row update is only logged, so the
    // job keeps running.
    auto progress = [&](int64_t done, int64_t total, const std::string& message) {
        live.progressCurrent = done;
        live.progressTotal = total;
        live.scannedVideos = total;
        live.updatedVideos = done;
        if (!isBlank(message)) live.message = message;
        job.status = store::kStatusRunning;
        job.taskKind = kind;
        job.message = live.message;
        job.error = live.error;
        copyCounters(job, live);
        job.updatedAt = Time::now();
        job.finishedAt.reset();
        if (auto s = store::updateScanJob(rt.db(), job); !s) {
            logf("update name categories job {}: {}", job.id, s.error().message());
        }
        rt.setStatus(live);
    };

    // Passes the normalised root path, the same form startNameCategoriesRebuild creates the job
    // with.
    auto result = rebuild(run.ctx, normalizeLibraryRootPath(job.libraryPath), progress);

    live.running = false;
    live.finishedAt = Time::now();
    // The progress bar ends full whether the rebuild failed or succeeded.
    live.progressCurrent = live.progressTotal;
    if (!result) {
        // A stop or cancel gets the kind's stopped message and error instead of the failure text.
        // Both outcomes mark the job failed.
        if (scan::isTaskStopError(result.error())) {
            live.message = scan::taskStoppedMessage(kind);
            live.error = scan::taskStoppedError(kind);
        } else {
            live.message = "视频分组失败";
            live.error = result.error().message();
        }
        job.status = store::kStatusFailed;
    } else {
        // On success, both counters become the number of videos placed in categories, not the
        // number listed.
        live.scannedVideos = result->videos;
        live.updatedVideos = result->videos;
        live.message = fmt::format("视频分组完成，共生成 {} 个分类，命中 {} 个视频", result->categories, result->videos);
        live.error.clear();
        job.status = store::kStatusCompleted;
    }
    job.taskKind = kind;
    job.message = live.message;
    job.error = live.error;
    copyCounters(job, live);
    job.updatedAt = live.finishedAt;
    job.finishedAt = live.finishedAt;
    if (auto s = store::updateScanJob(rt.db(), job); !s) {
        logf("update final name categories job {}: {}", job.id, s.error().message());
    }
    rt.setStatus(live);
    // Untracking comes last, after the final row and status are written.
    rt.untrackTaskJob(run);
}

scan::TaskRunner makeNameCategoriesRunner(NameCategoryRebuild rebuild) {
    return [rebuild = std::move(rebuild)](scan::TaskRuntime& rt, const scan::TaskRun& run, store::ScanJobRecord job) {
        rebuildNameCategoriesTask(rt, run, std::move(job), rebuild);
    };
}

scan::TaskRunner makeNameCategoriesRunner(store::Db& db, std::shared_ptr<ai::TextSemanticEmbedder> embedder,
                                          std::shared_ptr<ai::ModelManager> models) {
    // Captures db by reference, so the database must outlive the runner. The embedder is captured
    // as well, to keep the raw pointer inside services valid.
    return makeNameCategoriesRunner(
        [&db, services = titleGroupingServices(embedder, models), embedder](
            const Context& ctx, const std::string& path, const CategoryProgress& progress) {
            return rebuildLibraryNameCategories(ctx, db, services, path, progress);
        });
}

// Creates the job row through the runtime under the normalised path. The returned snapshot is
// marked running right away, before the runner has reported anything.
Result<scan::ScanStatus> startNameCategoriesRebuild(scan::TaskRuntime& rt, std::string_view libraryPath) {
    auto job = rt.startTaskJob(normalizeLibraryRootPath(libraryPath), store::kTaskKindNameCategories,
                               [](store::Conn& c, const std::string& path, const Time& now) {
                                   return store::createNameCategoriesJob(c, path, now);
                               });
    if (!job) return fail(job.error());
    scan::ScanStatus status = scan::snapshot(*job);
    status.running = true;
    return status;
}

}  // namespace selvane::tags
