// Duplicate scans over small folders in a temporary directory: results and
// messages, the resume setting's life, refusals, nested libraries, unreadable
// entries, stops for a library deletion and the start-up restore. A run can
// be held at its start or before a file (onVisit) to look at it mid-way.
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "core/log.hpp"
#include "scan/duplicate_scan.hpp"
#include "store/database_fixture.hpp"
#include "store/duplicate_index_store.hpp"
#include "store/settings_store.hpp"

namespace {

namespace fs = std::filesystem;
using selvane::Time;
using selvane::scan::DuplicateScanOptions;
using selvane::scan::DuplicateScans;
using selvane::scan::DuplicateVideoScanStatus;
using selvane::scan::duplicateVideoResumeSettingKey;
using selvane::store::testing::q;

// Holds a run when it reaches a given path, until released.
class Gate {
public:
    // One gate holds one path at a time. A later call replaces the target.
    void holdAt(std::string path) {
        std::lock_guard g(mu_);
        holdAt_ = std::move(path);
    }
    void visit(std::string_view path) {
        std::unique_lock g(mu_);
        // The match is exact string equality against the path the scanner passes to onVisit. Any
        // other path passes straight through.
        if (path != holdAt_) return;
        reached_ = true;
        cv_.notify_all();
        // The wait releases mu_ so that awaitReached and release can take the lock. The notify
        // before it wakes a test thread that is waiting for reached_.
        cv_.wait(g, [&] { return released_; });
    }
    void awaitReached() {
        std::unique_lock g(mu_);
        // The predicate also covers a run that reached the path before awaitReached was called.
        cv_.wait(g, [&] { return reached_; });
    }
    void release() {
        std::lock_guard g(mu_);
        // released_ is never reset, so after release every visit passes, including another visit
        // to the held path.
        released_ = true;
        cv_.notify_all();
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::string holdAt_;
    bool reached_ = false;
    bool released_ = false;
};

class DuplicateScanTest : public selvane::store::testing::DatabaseTest {
protected:
    void SetUp() override {
        DatabaseTest::SetUp();
        root = files.path + "/lib";
        fs::create_directories(root);
        library(root, 1);
        // Scan runs can log from their own threads, so lines are appended under logMu.
        removeObserver = selvane::addLogObserver([this](const std::string& l) {
            std::lock_guard g(logMu);
            logs.push_back(l);
        });
    }
    void TearDown() override {
        // The gate is released first so that a run held in visit can finish. Otherwise waitForRuns
        // would wait on it forever. The observer is removed only after the runs end, so no
        // callback reaches logs during teardown.
        gate.release();
        if (scans) scans->waitForRuns();
        scans.reset();
        removeObserver();
        DatabaseTest::TearDown();
    }
    DuplicateScans& make() {
        DuplicateScanOptions opts;
        opts.onVisit = [this](std::string_view p) { gate.visit(p); };
        opts.dataDir = dataDir;
        // dataDir is read here, so a test must set it before calling make.
        scans = std::make_unique<DuplicateScans>(*db, opts);
        return *scans;
    }
    void file(const std::string& rel, const std::string& bytes) {
        fs::path p = fs::path(root) / rel;
        fs::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << bytes;
    }
    DuplicateVideoScanStatus finished() {
        scans->waitForRuns();
        return scans->currentDuplicateVideoScanStatus(root);
    }
    std::string setting() { return one("SELECT value FROM app_settings WHERE key = " + q(duplicateVideoResumeSettingKey(root))); }
    std::vector<std::string> indexed() {
        return selvane::store::testing::column(
            *db, "SELECT file_path FROM duplicate_video_index WHERE library_path = " + q(root) + " ORDER BY file_path");
    }
    bool logged(const std::string& line) {
        std::lock_guard g(logMu);
        return std::find(logs.begin(), logs.end(), line) != logs.end();
    }

    selvane::testing::TempDir files;
    std::string root;
    std::string dataDir;
    Gate gate;
    std::unique_ptr<DuplicateScans> scans;
    std::mutex logMu;
    std::vector<std::string> logs;
    std::function<void()> removeObserver;
};

TEST_F(DuplicateScanTest, ThreeIdenticalFilesAndTwoOthersMakeOneGroupOfThree) {
    file("a.mp4", "same");
    file("sub/b.MP4", "same");
    file("sub/deeper/c.Mkv", "same");
    file("d.avi", "other-1");
    file("e.webm", "other-2");
    file("notes.txt", "same");
    // notes.txt and the .part file have the same bytes but are not videos, so only five files
    // count. b.MP4 and c.Mkv show that the extension match ignores case.
    file("f.mp4.part", "same");
    make();
    gate.holdAt(root + "/d.avi");
    // A trailing slash and space are trimmed, so the run is found afterwards under plain root.
    ASSERT_TRUE(scans->startDuplicateVideoScan(root + "/ "));
    gate.awaitReached();
    // Mid-run: running, the resume setting in place, a second start refused.
    EXPECT_TRUE(scans->currentDuplicateVideoScanStatus(root).running);
    // While the run is active, the resume setting holds the library path. It is deleted when the
    // run ends.
    EXPECT_EQ(setting(), root);
    auto second = scans->startDuplicateVideoScan(root);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().message(), "当前视频库已有重复视频扫描任务正在进行，请稍后再试");
    gate.release();

    auto s = finished();
    EXPECT_FALSE(s.running);
    // a, b and c share their bytes and form one group of three. d and e are unique, so 5 are
    // indexed in all.
    EXPECT_EQ(s.message, "重复视频扫描完成，共索引 5 个视频，发现 1 组重复视频（3 个文件）");
    EXPECT_EQ(s.error, "");
    EXPECT_EQ(s.scannedVideos, 5);
    EXPECT_EQ(s.indexedVideos, 5);
    EXPECT_EQ(s.duplicateGroups, 1);
    EXPECT_EQ(s.duplicateVideos, 3);
    EXPECT_FALSE(s.finishedAt.isZero());
    EXPECT_EQ(setting(), "<none>");
    EXPECT_EQ(indexed().size(), 5u);
}

TEST_F(DuplicateScanTest, NestedLibraryFoldersAreNotIndexed) {
    file("a.mp4", "x");
    file("inner/b.mp4", "x");
    file("inner2/c.mp4", "x");
    // inner is a registered library and is skipped, but inner2 is not. a and c then form one group
    // of two.
    library(root + "/inner", 1);  // of the same owner: a root around another user's library is refused
    make();
    ASSERT_TRUE(scans->startDuplicateVideoScan(root));
    auto s = finished();
    EXPECT_EQ(indexed(), (std::vector<std::string>{root + "/a.mp4", root + "/inner2/c.mp4"}));
    EXPECT_EQ(s.message, "重复视频扫描完成，共索引 2 个视频，发现 1 组重复视频（2 个文件）");
}

// The root may be swapped on disk after its add: each run checks where it
// leads now, as the add did, before it lists a file.
TEST_F(DuplicateScanTest, ARootSwappedForALinkIsRefusedBeforeItsWalk) {
    // The base is resolved with canonical so that the expected "leads to" text matches the
    // resolved link target.
    std::string base = fs::canonical(files.path).string();
    std::string alice = base + "/alice";
    std::string data = base + "/data";
    for (const auto& p : {alice + "/a.mp4", data + "/thumbnails/clip.mp4", data + "/thumbnails/copy.mp4"}) {
        fs::create_directories(fs::path(p).parent_path());
        std::ofstream(p, std::ios::binary) << "same";
    }
    // alice's library belongs to owner 2, while root belongs to owner 1.
    library(alice, 2, {{"owner_username", q("alice")}});
    dataDir = data;
    make();
    struct Case {
        std::string target;
        std::string reason;
    };
    for (const auto& tc : std::vector<Case>{
             {alice, "此视频库已经被其他用户 alice 创建"},
             {data, "当前用户无权访问该视频库"},
             {data + "/thumbnails", "当前用户无权访问该视频库"},
         }) {
        SCOPED_TRACE(tc.target);
        fs::remove_all(root);
        fs::create_directory_symlink(tc.target, root);
        // The start itself succeeds. The refusal appears only in the finished run's status, so the
        // check is made inside the run, before the walk.
        ASSERT_TRUE(scans->startDuplicateVideoScan(root));
        auto s = finished();
        EXPECT_EQ(s.message, "重复视频扫描失败");
        EXPECT_EQ(s.error, "library root " + root + " refused, it leads to " + tc.target + ": " + tc.reason);
        // The whole table is counted, so none of the files behind the link were indexed in any
        // case.
        EXPECT_EQ(one("SELECT COUNT(*) FROM duplicate_video_index"), "0");
    }
}

// A root around the data folder is scanned, but the server's own files in
// it are none of its videos.
TEST_F(DuplicateScanTest, TheDataFolderInsideTheRootIsSkipped) {
    file("a.mp4", "same");
    file("data/merged/m.mp4", "same");
    // Named through a link, as the data folder may be.
    dataDir = files.path + "/data-link";
    // The data folder is named through a link outside root, so the skip must compare resolved
    // paths rather than the given text.
    fs::create_directory_symlink(root + "/data", dataDir);
    make();
    ASSERT_TRUE(scans->startDuplicateVideoScan(root));
    auto s = finished();
    EXPECT_EQ(s.error, "");
    EXPECT_EQ(indexed(), std::vector<std::string>{root + "/a.mp4"});
}

TEST_F(DuplicateScanTest, AFileThatCannotBeReadCountsAsFailedAndLosesItsOldRow) {
    file("a.mp4", "x");
    file("b.mp4", "x");
    make();
    ASSERT_TRUE(scans->startDuplicateVideoScan(root));
    finished();
    ASSERT_EQ(indexed().size(), 2u);
    // b.mp4 becomes a link to nothing: it cannot be opened.
    fs::remove(root + "/b.mp4");
    // A dangling link is still visited as a file. Opening it fails, so it is counted as failed,
    // its old index row is removed, and a.mp4 alone forms no group.
    fs::create_symlink(root + "/missing-target", root + "/b.mp4");
    ASSERT_TRUE(scans->startDuplicateVideoScan(root));
    auto s = finished();
    EXPECT_EQ(s.failedVideos, 1);
    EXPECT_EQ(s.message, "重复视频扫描完成，找到 0 组重复视频，但有 1 个文件处理失败");
    EXPECT_EQ(indexed(), (std::vector<std::string>{root + "/a.mp4"}));
    EXPECT_TRUE(logged("fingerprint duplicate video " + root + "/b.mp4: open video: no such file or directory"));
}

TEST_F(DuplicateScanTest, ARootThatCannotBeListedFailsTheRunAndKeepsTheIndex) {
    file("a.mp4", "x");
    make();
    ASSERT_TRUE(scans->startDuplicateVideoScan(root));
    finished();
    ASSERT_EQ(indexed().size(), 1u);
    // The scanner visits the root itself before listing it. Renaming root while the run is held
    // there makes the listing fail.
    gate.holdAt(root);
    ASSERT_TRUE(scans->startDuplicateVideoScan(root));
    gate.awaitReached();
    fs::rename(root, root + "-moved");
    gate.release();
    auto s = finished();
    EXPECT_FALSE(s.running);
    EXPECT_EQ(s.message, "重复视频扫描失败");
    EXPECT_EQ(s.error, "open " + root + ": no such file or directory");
    EXPECT_EQ(s.failedVideos, 1);
    // The failed run keeps the earlier index row, reports failedVideos as 1, and still removes the
    // resume setting.
    EXPECT_EQ(indexed().size(), 1u);
    EXPECT_EQ(setting(), "<none>");
}

TEST_F(DuplicateScanTest, StartRefusesWhatIsNoFolder) {
    file("a.mp4", "x");
    make();
    struct Case {
        std::string path;
        std::string error;
    };
    // Blank, file and missing paths are refused synchronously, and none of them creates a status.
    for (const Case& tc : {Case{"  ", "请先选择视频库"}, Case{root + "/a.mp4", "选择的路径不是文件夹"},
                           Case{root + "/none", "检查视频库路径: no such file or directory"}}) {
        auto s = scans->startDuplicateVideoScan(tc.path);
        ASSERT_FALSE(s) << tc.path;
        EXPECT_EQ(s.error().message(), tc.error);
    }
    EXPECT_TRUE(scans->currentDuplicateVideoScanStatuses().empty());
}

TEST_F(DuplicateScanTest, StopForADeletionEndsTheRunAsStopped) {
    file("a.mp4", "x");
    file("b.mp4", "x");
    make();
    gate.holdAt(root + "/b.mp4");
    ASSERT_TRUE(scans->startDuplicateVideoScan(root));
    gate.awaitReached();
    // Cancelled while held before b.mp4: the file's read sees it.
    ASSERT_TRUE(scans->cancelDuplicateVideoScan(root).has_value());
    gate.release();
    // The cancel came first, but the final status carries the stop's deletion reason.
    ASSERT_TRUE(scans->stopDuplicateVideoScanByLibrary(root));
    scans->waitForRuns();
    auto s = scans->currentDuplicateVideoScanStatus(root);
    EXPECT_FALSE(s.running);
    EXPECT_EQ(s.message, "重复视频扫描已停止");
    EXPECT_EQ(s.error, "duplicate video scan stopped because the library is being deleted");
    EXPECT_EQ(setting(), "<none>");

    // Nothing running: the stop returns at once and leaves the status alone.
    ASSERT_TRUE(scans->stopDuplicateVideoScanByLibrary(root));
    EXPECT_EQ(scans->currentDuplicateVideoScanStatus(root).message, "重复视频扫描已停止");
    // Clearing removes the status entirely, rather than resetting it.
    scans->clearDuplicateVideoScanState(root);
    EXPECT_TRUE(scans->currentDuplicateVideoScanStatuses().empty());
}

TEST_F(DuplicateScanTest, RestoreRunsInterruptedScansAgainAndDropsStaleSettings) {
    file("a.mp4", "x");
    fs::create_directories(files.path + "/not-a-library");
    std::ofstream(files.path + "/plain-file") << "x";
    // plain-file is registered as a library but is a regular file.
    library(files.path + "/plain-file", 1);
    auto now = Time::now();
    // The keys are written raw to stand for runs that were interrupted. The prefix must match the
    // format of duplicateVideoResumeSettingKey.
    std::string prefix = "duplicate_video_resume_library_path:";
    ASSERT_TRUE(selvane::store::upsertAppSetting(c(), prefix + root, root, now));
    ASSERT_TRUE(selvane::store::upsertAppSetting(c(), prefix + root + "/", root + "/", now));  // the same library
    ASSERT_TRUE(selvane::store::upsertAppSetting(c(), prefix + files.path + "/not-a-library",
                                                 files.path + "/not-a-library", now));
    ASSERT_TRUE(selvane::store::upsertAppSetting(c(), prefix + files.path + "/plain-file", files.path + "/plain-file",
                                                 now));
    make();
    gate.holdAt(root);
    ASSERT_TRUE(scans->restoreDuplicateVideoScanState());
    gate.awaitReached();
    auto s = scans->currentDuplicateVideoScanStatus(root);
    EXPECT_TRUE(s.running);
    EXPECT_EQ(s.message, "正在恢复上次未完成的重复视频扫描任务");
    EXPECT_EQ(selvane::store::testing::column(*db, "SELECT key FROM app_settings WHERE key LIKE 'duplicate%'"),
              (std::vector<std::string>{prefix + root}));
    EXPECT_TRUE(logged("resuming interrupted duplicate video scan for " + root));
    // not-a-library is a folder without a library row, while plain-file has a row but is not a
    // directory, so each is skipped with its own reason.
    EXPECT_TRUE(logged("skip resuming interrupted duplicate video scan for " + files.path +
                       "/not-a-library: library no longer exists"));
    EXPECT_TRUE(logged("skip resuming interrupted duplicate video scan for " + files.path +
                       "/plain-file: path is not a directory"));
    gate.release();
    auto done = finished();
    EXPECT_EQ(done.message, "重复视频扫描完成，共索引 1 个视频，未发现重复视频");
    EXPECT_EQ(setting(), "<none>");
}

TEST_F(DuplicateScanTest, StatusListOrdersByFinishElseStartNewestFirst) {
    make();
    auto status = [](bool running, const char* lib, const char* started, const char* finished) {
        DuplicateVideoScanStatus s;
        s.running = running;
        s.libraryPath = lib;
        s.startedAt = *Time::parse(started);
        // An empty finish text leaves finishedAt zero, as for a running scan.
        if (*finished) s.finishedAt = *Time::parse(finished);
        return s;
    };
    auto finishedLate = status(false, "/a", "2024-01-01T00:00:00Z", "2024-01-05T00:00:00Z");
    auto runningMid = status(true, "/b", "2024-01-03T00:00:00Z", "");
    auto finishedEarly = status(false, "/c", "2024-01-02T00:00:00Z", "2024-01-02T00:01:00Z");
    for (const auto& s : {finishedLate, runningMid, finishedEarly}) scans->setDuplicateVideoScanStatus(s);
    std::vector<std::string> order;
    for (const auto& s : scans->currentDuplicateVideoScanStatuses()) order.push_back(s.libraryPath);
    // Each status is sorted by its finish time, or its start time when unfinished, newest first.
    // /a finished on 01-05, /b started on 01-03, and /c finished on 01-02.
    EXPECT_EQ(order, (std::vector<std::string>{"/a", "/b", "/c"}));
}

}  // namespace
