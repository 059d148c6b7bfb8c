// Duplicate video scans; see duplicate_scan.hpp.
#include "scan/duplicate_scan.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <thread>

#include "core/fs_paths.hpp"
#include "core/library_paths.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "scan/duplicate_fingerprint.hpp"
#include "scan/library_root_check.hpp"
#include "scan/task_runtime.hpp"
#include "scan/video_file_extensions.hpp"
#include "store/duplicate_index_store.hpp"
#include "store/library_store.hpp"
#include "store/settings_store.hpp"
#include "store/task_job_store.hpp"

namespace selvane::scan {
namespace {

constexpr std::string_view kScanningMessage = "正在扫描重复视频";
constexpr std::string_view kResumingMessage = "正在恢复上次未完成的重复视频扫描任务";
constexpr std::string_view kStoppedMessage = "重复视频扫描已停止";
constexpr std::string_view kFailedMessage = "重复视频扫描失败";
// Reported as the status error whenever a run ends through its context, both when it is already
// done before the walk and when the walk ends canceled.
constexpr std::string_view kStoppedError = "duplicate video scan stopped because the library is being deleted";
constexpr std::string_view kBusyMessage = "当前视频库已有重复视频扫描任务正在进行，请稍后再试";

// A running or never-finished status has a zero finishedAt, so it sorts by its start time.
// Example: A started 10:00 and finished 10:05, B started 10:03 and still runs; the keys are 10:05
// and 10:03, so A comes first.
const Time& sortTime(const DuplicateVideoScanStatus& s) { return s.finishedAt.isZero() ? s.startedAt : s.finishedAt; }

// Avoids a doubled slash for a root that already ends in one: "/" joined with "a" gives "/a", and
// "/v" joined with "a" gives "/v/a".
std::string joinChild(const std::string& dir, const std::string& name) {
    return dir.ends_with('/') ? dir + name : dir + "/" + name;
}

// "/v/a.mp4" gives "a.mp4". A path without a slash comes back whole.
std::string lastElement(const std::string& path) {
    auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

// Counters and both times are always written; libraryPath, message and error are left out when
// empty.
json::value DuplicateVideoScanStatus::toJSON() const {
    json::object o;
    o["running"] = running;
    putOmitEmpty(o, "libraryPath", libraryPath);
    o["startedAt"] = timeJSON(startedAt);
    o["finishedAt"] = timeJSON(finishedAt);
    o["scannedVideos"] = scannedVideos;
    o["indexedVideos"] = indexedVideos;
    o["failedVideos"] = failedVideos;
    o["duplicateGroups"] = duplicateGroups;
    o["duplicateVideos"] = duplicateVideos;
    putOmitEmpty(o, "message", message);
    putOmitEmpty(o, "error", error);
    return o;
}

// Prefix plus normalized path, so spellings that normalize alike share one resume setting.
std::string duplicateVideoResumeSettingKey(std::string_view libraryPath) {
    return std::string(kDuplicateResumeSettingPrefix) + normalizeLibraryRootPath(libraryPath);
}

DuplicateScans::DuplicateScans(store::Db& db, DuplicateScanOptions options) : db_(db), options_(options) {}

// Threads are detached and capture this, so destruction must wait until each has finished,
// finishRun included.
DuplicateScans::~DuplicateScans() { waitForRuns(); }

void DuplicateScans::waitForRuns() {
    std::unique_lock g(threadsMu_);
    // threads_ drops only after scanDuplicateVideos returns, so a zero count means no thread still
    // touches the maps or the database.
    threadsCv_.wait(g, [&] { return threads_ == 0; });
}

DuplicateVideoScanStatus DuplicateScans::currentDuplicateVideoScanStatus(std::string_view libraryPath) const {
    std::string path = normalizeLibraryRootPath(libraryPath);
    std::shared_lock g(mu_);
    auto it = statuses_.find(path);
    return it == statuses_.end() ? DuplicateVideoScanStatus{} : it->second;
}

// Only the map key is normalized; the status is stored as given.
void DuplicateScans::setDuplicateVideoScanStatus(const DuplicateVideoScanStatus& status) {
    std::string path = normalizeLibraryRootPath(status.libraryPath);
    if (path.empty()) return;
    std::unique_lock g(mu_);
    statuses_[path] = status;
}

// operator[] creates an entry when none exists, so stopping an unknown library leaves a stopped
// status holding only path, finish time, message and error.
void DuplicateScans::setDuplicateVideoScanStatusStopped(std::string_view libraryPath, std::string_view message,
                                                        std::string_view error) {
    std::string path = normalizeLibraryRootPath(libraryPath);
    if (path.empty()) return;
    std::unique_lock g(mu_);
    DuplicateVideoScanStatus& s = statuses_[path];
    s.libraryPath = path;
    s.running = false;
    s.finishedAt = Time::now();
    s.message = std::string(message);
    s.error = std::string(error);
}

// Both the running status and an active run entry are required. The serial and the done context
// are copied under the shared lock, and the cancel is made after the lock is released.
std::optional<Context> DuplicateScans::cancelDuplicateVideoScan(std::string_view libraryPath) {
    std::string path = normalizeLibraryRootPath(libraryPath);
    uint64_t serial = 0;
    Context done;
    {
        std::shared_lock g(mu_);
        auto st = statuses_.find(path);
        if (st == statuses_.end() || !st->second.running) return std::nullopt;
        auto it = active_.find(path);
        if (it == active_.end()) return std::nullopt;
        serial = it->second.serial();
        done = it->second.done();
    }
    runs_.cancel(serial);
    return done;
}

// Returns at once when nothing runs. When the status reads running but no active run is found, the
// status is marked stopped directly, with no wait.
Status DuplicateScans::stopDuplicateVideoScanByLibrary(std::string_view libraryPath) {
    std::string path = normalizeLibraryRootPath(libraryPath);
    if (path.empty() || !currentDuplicateVideoScanStatus(path).running) return ok();
    if (auto done = cancelDuplicateVideoScan(path)) {
        // Blocks up to options_.stopWait, 30000 ms by default, for the run's done signal.
        return waitForStoppedTask(done, fmt::format("duplicate video scan for {}", path), options_.stopWait);
    }
    setDuplicateVideoScanStatusStopped(path, kStoppedMessage, kStoppedError);
    return ok();
}

// Only the status entry is erased; active_ is left as it is.
void DuplicateScans::clearDuplicateVideoScanState(std::string_view libraryPath) {
    std::string path = normalizeLibraryRootPath(libraryPath);
    std::unique_lock g(mu_);
    statuses_.erase(path);
}

// Copies under the shared lock and sorts outside it. stable_sort keeps the map's path order for
// equal times.
std::vector<DuplicateVideoScanStatus> DuplicateScans::currentDuplicateVideoScanStatuses() const {
    std::vector<DuplicateVideoScanStatus> out;
    {
        std::shared_lock g(mu_);
        for (const auto& [path, s] : statuses_) out.push_back(s);
    }
    std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return sortTime(a) > sortTime(b); });
    return out;
}

// On success the run moves into active_ under the path, replacing any older entry. Its context and
// serial are returned for the thread.
std::optional<std::pair<Context, uint64_t>> DuplicateScans::registerLocked(const std::string& path) {
    auto run = runs_.start(path);
    if (!run) return std::nullopt;
    std::pair<Context, uint64_t> out{run.ctx(), run.serial()};
    active_[path] = std::move(run);
    return out;
}

Result<DuplicateVideoScanStatus> DuplicateScans::startDuplicateVideoScan(std::string_view libraryPath) {
    std::string path = normalizeLibraryRootPath(libraryPath);
    if (path.empty()) return fail("请先选择视频库");
    struct stat st {};
    // Checked before mu_ is taken, so a slow stat never blocks status readers.
    if (::stat(path.c_str(), &st) != 0) return fail(sysError("检查视频库路径", errno));
    if (!S_ISDIR(st.st_mode)) return fail("选择的路径不是文件夹");

    Context ctx;
    uint64_t serial = 0;
    Time startedAt;
    DuplicateVideoScanStatus status;
    {
        std::unique_lock g(mu_);
        // The busy check and the registration share one exclusive lock, so two concurrent starts
        // cannot both pass.
        if (auto it = statuses_.find(path); it != statuses_.end() && it->second.running) return fail(std::string(kBusyMessage));
        // Registered before the resume setting is written; a library whose
        // deletion is under way is refused like a busy one.
        auto registered = registerLocked(path);
        if (!registered) return fail(std::string(kBusyMessage));
        std::tie(ctx, serial) = *registered;
        startedAt = Time::now();
        // This database write happens under mu_. A second start waiting on the lock then sees the
        // running status and is refused.
        auto c = db_.conn();
        Status saved = c ? store::upsertAppSetting(*c, duplicateVideoResumeSettingKey(path), path, startedAt)
                         : Status(fail(c.error()));
        // The registration is dropped and no status is recorded, so the library's status still
        // shows its previous run.
        if (!saved) {
            active_.erase(path);
            return fail(saved.error());
        }
        status.running = true;
        status.libraryPath = path;
        status.startedAt = startedAt;
        status.message = std::string(kScanningMessage);
        statuses_[path] = status;
    }
    // Launched after the lock is released. The returned status is the one just stored, though the
    // thread may already have replaced it.
    launch(std::move(ctx), path, startedAt, serial);
    return status;
}

Status DuplicateScans::restoreDuplicateVideoScanState() {
    auto c = db_.conn();
    if (!c) return fail(c.error());
    auto settings = store::listAppSettingsByPrefix(*c, kDuplicateResumeSettingPrefix);
    if (!settings) return fail(settings.error());
    // Paths already resumed in this pass. A second setting that normalizes to the same path keeps
    // keep false and is deleted.
    std::set<std::string> restored;
    for (const auto& setting : *settings) {
        // LIKE takes "_" for any character: keep only our own keys.
        if (!startsWith(setting.key, kDuplicateResumeSettingPrefix)) continue;
        std::string path = normalizeLibraryRootPath(setting.value);
        bool keep = false;
        if (!path.empty() && !restored.count(path)) {
            // A database error aborts the whole restore and leaves the later settings untouched
            // for the next start.
            auto exists = store::libraryExists(*c, path);
            if (!exists) return fail(exists.error());
            struct stat st {};
            if (!*exists) {
                logf("skip resuming interrupted duplicate video scan for {}: library no longer exists", path);
            } else if (::stat(path.c_str(), &st) != 0) {
                logf("skip resuming interrupted duplicate video scan for {}: {}", path,
                     sysError(fmt::format("stat {}", path), errno).message());
            } else if (!S_ISDIR(st.st_mode)) {
                logf("skip resuming interrupted duplicate video scan for {}: path is not a directory", path);
            } else {
                keep = true;
            }
        }
        if (!keep) {
            if (auto s = store::deleteAppSetting(*c, setting.key); !s) return s;
            continue;
        }
        // A fresh start time: a resumed run starts over from the root rather than from where it
        // stopped.
        Time startedAt = Time::now();
        Context ctx;
        uint64_t serial = 0;
        {
            std::unique_lock g(mu_);
            // Nothing is held before requests are served.
            auto registered = registerLocked(path);
            // A refused registration skips the delete, so the setting survives and the next start
            // tries again.
            if (!registered) continue;
            DuplicateVideoScanStatus status;
            status.running = true;
            status.libraryPath = path;
            status.startedAt = startedAt;
            status.message = std::string(kResumingMessage);
            statuses_[path] = status;
            std::tie(ctx, serial) = *registered;
        }
        restored.insert(path);
        logf("resuming interrupted duplicate video scan for {}", path);
        launch(std::move(ctx), path, startedAt, serial);
    }
    return ok();
}

// The count is raised before the thread exists, so waitForRuns cannot miss a run that is just
// being launched.
void DuplicateScans::launch(Context ctx, std::string path, Time startedAt, uint64_t serial) {
    {
        std::lock_guard g(threadsMu_);
        ++threads_;
    }
    // The lambda owns its context and path, since the caller's copies are gone once launch
    // returns.
    std::thread([this, ctx = std::move(ctx), path = std::move(path), startedAt, serial] {
        scanDuplicateVideos(ctx, path, startedAt, serial);
        std::lock_guard g(threadsMu_);
        --threads_;
        threadsCv_.notify_all();
    }).detach();
}

// Called once at the end of every run, after the resume setting's deletion is attempted. A
// database failure is only logged and leaves the setting in place.
void DuplicateScans::finishRun(const std::string& path, uint64_t serial, const DuplicateVideoScanStatus& final) {
    // The status still reads running, so no start has written a setting of
    // its own yet: the one removed here is this run's.
    if (auto c = db_.conn(); !c) {
        logf("clear duplicate video resume state for {}: {}", path, c.error().message());
    } else if (auto s = store::deleteAppSetting(*c, duplicateVideoResumeSettingKey(path)); !s) {
        logf("clear duplicate video resume state for {}: {}", path, s.error().message());
    }
    KeyedRuns::Run ended;
    {
        std::unique_lock g(mu_);
        statuses_[path] = final;
        // The active entry is taken only when its serial matches, so a newer run registered under
        // the same path keeps its own.
        if (auto it = active_.find(path); it != active_.end() && it->second.serial() == serial) {
            ended = std::move(it->second);
            active_.erase(it);
        }
    }
    // Ends the run after the lock: its done signal is raised.
    ended.end();
}

void DuplicateScans::scanDuplicateVideos(const Context& ctx, const std::string& rawPath, const Time& startedAt,
                                         uint64_t serial) {
    std::string root = normalizeLibraryRootPath(rawPath);
    if (options_.onVisit) options_.onVisit(root);
    DuplicateVideoScanStatus status;
    status.running = true;
    status.libraryPath = root;
    status.startedAt = startedAt;
    status.message = std::string(kScanningMessage);
    setDuplicateVideoScanStatus(status);
    // Every row this run writes carries its start time in UTC RFC 3339 form. After a complete
    // walk, rows without this token are the stale ones deleted below.
    std::string token = startedAt.utc().rfc3339Nano();

    // Single exit for every outcome: it stamps the finish time and hands the final status to
    // finishRun.
    auto end = [&](std::string message, std::string error) {
        status.running = false;
        status.finishedAt = Time::now();
        status.message = std::move(message);
        status.error = std::move(error);
        finishRun(root, serial, status);
    };
    if (ctx.done()) return end(std::string(kStoppedMessage), std::string(kStoppedError));
    // The root may have been swapped on disk since its add.
    if (auto s = checkLibraryRootBeforeScan(db_, root, options_.dataDir); !s)
        return end(std::string(kFailedMessage), s.error().message());
    // Optional device and inode pair of the data folder, compared at each directory to skip it
    // under any spelling.
    auto dataFolder = dataFolderIdentity(options_.dataDir);

    // Normalized like the walked paths so the lookup at each directory matches. A nested library's
    // files are left to that library's own scan.
    std::set<std::string> nested;
    {
        auto c = db_.conn();
        auto paths = c ? store::listNestedLibraryPaths(*c, root) : Result<std::vector<std::string>>(fail(c.error()));
        if (!paths) return end(std::string(kFailedMessage), paths.error().message());
        for (const auto& p : *paths) nested.insert(normalizeLibraryRootPath(p));
    }

    // Any path that cannot be listed or stat'ed counts as a failed video, even a folder.
    auto walkFailure = [&](const std::string& path, const Error& err) {
        status.failedVideos++;
        logf("walk duplicate video path {}: {}", path, err.message());
        setDuplicateVideoScanStatus(status);
    };
    // Non-video names return ok without counting. A fingerprint error counts as a failure, except
    // a cancellation, which is returned and stops the walk.
    auto visitFile = [&](const std::string& path) {
        if (!isVideoFileExtension(lowerFileExtension(lastElement(path)))) return ok();
        status.scannedVideos++;
        status.message = fmt::format("正在为 {} 个视频生成指纹", status.scannedVideos);
        setDuplicateVideoScanStatus(status);
        if (options_.onVisit) options_.onVisit(path);
        auto fp = fingerprintDuplicateVideoWithContext(ctx, path);
        if (!fp) {
            // Both conditions are needed: a canceled error alone, with the context still live, is
            // counted as a failed file.
            if (ctx.done() && fp.error().is(kErrCanceled)) return Status(fail(fp.error()));
            status.failedVideos++;
            logf("fingerprint duplicate video {}: {}", path, fp.error().message());
            setDuplicateVideoScanStatus(status);
            return ok();
        }
        store::DuplicateVideoIndexRecord row{root,          path,           lastElement(path),
                                             fp->size,      fp->createdAt,  fp->modTime,
                                             fp->fingerprint, fp->sampleMode, token,
                                             Time::now()};
        auto c = db_.conn();
        Status saved = c ? store::upsertDuplicateVideoIndexRecord(*c, row) : Status(fail(c.error()));
        // A failed save counts as a failure but lets the walk continue. The file's previous row,
        // if any, keeps its old token and is purged at the end.
        if (!saved) {
            status.failedVideos++;
            logf("save duplicate video index {}: {}", path, saved.error().message());
        } else {
            status.indexedVideos++;
        }
        setDuplicateVideoScanStatus(status);
        return ok();
    };

    // Depth first, names in byte order; folders are read whole before their
    // entries are visited, so no descriptor stays open across the walk.
    struct Folder {
        std::string path;
        std::vector<std::string> names;
        size_t next = 0;
    };
    std::optional<Error> walkErr;
    bool rootListed = false;
    std::vector<Folder> stack;
    // An unreadable root sets walkErr, which later blocks the stale purge.
    if (auto names = readDirNames(root); !names) {
        walkFailure(root, names.error());
        // The index stays as it is: an unreadable root says nothing about its files.
        walkErr = names.error();
    } else {
        rootListed = true;
        stack.push_back(Folder{root, std::move(*names), 0});
    }
    while (rootListed && !stack.empty()) {
        // Cancellation is checked once per entry, before its lstat.
        if (auto err = ctx.err()) {
            walkErr = *err;
            break;
        }
        // top is used only before any push_back, because a push can reallocate the stack and leave
        // the reference dangling.
        Folder& top = stack.back();
        if (top.next >= top.names.size()) {
            stack.pop_back();
            continue;
        }
        std::string path = joinChild(top.path, top.names[top.next++]);
        struct stat st {};
        // lstat does not follow links, so a link to a folder is never entered; it goes to
        // visitFile like a file.
        if (::lstat(path.c_str(), &st) != 0) {
            walkFailure(path, sysError(fmt::format("lstat {}", path), errno));
            continue;
        }
        if (S_ISDIR(st.st_mode)) {
            if (nested.count(normalizeLibraryRootPath(path))) continue;
            if (dataFolder && st.st_dev == dataFolder->first && st.st_ino == dataFolder->second) continue;
            auto names = readDirNames(path);
            if (!names) {
                walkFailure(path, names.error());
                continue;
            }
            stack.push_back(Folder{path, std::move(*names), 0});
            continue;
        }
        if (auto s = visitFile(path); !s) {
            walkErr = s.error();
            break;
        }
    }

    // Stopped only when the context is done and the walk's error is the cancellation; any other
    // error is a failure.
    bool stopped = ctx.done() && walkErr && walkErr->is(kErrCanceled);
    std::optional<std::string> error;
    if (stopped) {
        error = std::string(kStoppedError);
    } else if (walkErr) {
        error = walkErr->message();
    }
    // The purge runs only after an error-free walk, so rows of files the walk never reached
    // survive.
    if (!error) {
        auto c = db_.conn();
        Status purged = c ? store::deleteStaleDuplicateVideoIndexRecords(*c, root, token) : Status(fail(c.error()));
        if (!purged) error = purged.error().message();
    }
    if (!error) {
        auto c = db_.conn();
        auto summary = c ? store::summarizeDuplicateVideoLibrary(*c, root)
                         : Result<store::DuplicateVideoLibrarySummary>(fail(c.error()));
        if (!summary) {
            error = summary.error().message();
        } else {
            // indexedVideos is replaced by the index's own count, so it covers the whole library,
            // not only this run's writes.
            status.indexedVideos = summary->indexedVideos;
            status.duplicateGroups = summary->duplicateGroups;
            status.duplicateVideos = summary->duplicateVideos;
        }
    }
    if (error) return end(std::string(stopped ? kStoppedMessage : kFailedMessage), *error);
    std::string message;
    // A non-zero failure count picks the first message even when duplicates were found.
    if (status.failedVideos > 0) {
        message = fmt::format("重复视频扫描完成，找到 {} 组重复视频，但有 {} 个文件处理失败", status.duplicateGroups,
                              status.failedVideos);
    } else if (status.duplicateGroups != 0) {
        message = fmt::format("重复视频扫描完成，共索引 {} 个视频，发现 {} 组重复视频（{} 个文件）",
                              status.indexedVideos, status.duplicateGroups, status.duplicateVideos);
    } else {
        message = fmt::format("重复视频扫描完成，共索引 {} 个视频，未发现重复视频", status.indexedVideos);
    }
    end(std::move(message), "");
}

}  // namespace selvane::scan
