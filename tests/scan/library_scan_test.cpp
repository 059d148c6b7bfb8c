// Whole scan jobs over a folder of tiny real videos: what they store, count
// and say, and what they hand on to the persons and name-category tasks.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <filesystem>
#include <mutex>
#include <thread>

#include "core/assets.hpp"
#include "persons/persons_hooks.hpp"
#include "scan/library_scan.hpp"
#include "store/database_fixture.hpp"
#include "store/query_cache.hpp"
#include "video_fixture.hpp"

namespace selvane::scan {
namespace {

namespace fs = std::filesystem;
using store::testing::q;

// Records what the scan handed on.
struct Handoffs {
    // The service hooks below take this lock before they append, and the test reads the vectors
    // only after waitForRunners has returned.
    std::mutex mu;
    // One entry per call to startAutoPersonsRebuild, holding the library path it was given.
    std::vector<std::string> personsStarts;
    // One entry per call to startNameCategoriesRebuild, holding the library path it was given.
    std::vector<std::string> nameCategoryStarts;
    // One entry per refreshPersonsIncremental call, holding the videoCode of each added input in
    // the order received.
    std::vector<std::vector<std::string>> refreshNew;
    // Holds the removed codes of that same call, so refreshRemoved[i] pairs with refreshNew[i].
    std::vector<std::vector<std::string>> refreshRemoved;
};

// Registers a library at root and builds a TaskRuntime on the test database. It also supplies
// ScanServices whose tool lookup, face readiness and hand-off hooks read the public fields below.
// A case changes those fields and then calls scan(). The members are public because captureless
// case lambdas (MoveCase::change) reach root through a reference.
class LibraryScanTest : public store::testing::DatabaseTest {
public:  // the cases' lambdas reach the fixture
    // DatabaseTest::SetUp must run first, because dir and db exist only after it.
    void SetUp() override {
        DatabaseTest::SetUp();
        // The library folder lives under the fixture's temporary directory, so each test walks
        // only the files it makes there.
        root = dir.file("lib");
        fs::create_directories(root);
        // Registers root through the database fixture's helper with the same second argument that
        // the first case gives a nested library of the same owner.
        library(root, 1);
        // Built over the same db that the assertions query, so rows the runner writes are visible
        // to one() and rows().
        rt = std::make_unique<TaskRuntime>(*db);
    }
    // Waits for the runners before resetting rt, so no runner thread touches the runtime or the
    // fixture's hooks after they are gone. The runtime is also destroyed before the database
    // teardown.
    void TearDown() override {
        if (rt) rt->waitForRunners();
        rt.reset();
        DatabaseTest::TearDown();
    }

    // Rebuilt on every scan(), so a field changed between scans takes effect on the next one. The
    // lambdas capture this, which is why TearDown waits for runners before the fixture dies.
    ScanServices services() {
        ScanServices s;
        s.thumbsDir = dir.file("thumbs");
        s.dataDir = dataDir;
        s.parallelVideos = parallelVideos;
        // Hands back the field as the tool's path, so a case can point it at a wrapper script. An
        // empty field makes the lookup fail, as a tool absent from the system would, and any other
        // name always fails.
        s.lookPath = [this](std::string_view name) -> Result<std::string> {
            if (name == "ffmpeg" && !ffmpeg.empty()) return ffmpeg;
            if (name == "ffprobe" && !ffprobe.empty()) return ffprobe;
            return fail("executable file not found");
        };
        // faceReady is false by default, so an incremental refresh reports this text.
        // kFaceTaskNotReady repeats it word for word so the expected messages can embed it.
        s.ensureFaceTaskReady = [this]() -> Status {
            if (faceReady) return ok();
            return fail("人脸分类暂不可用：未检测到已安装的 Runtime，请先在模型管理页安装或重装 Runtime 包。");
        };
        // Uses the real persons check, so a case turns face results on by inserting a persons row
        // for the library.
        s.libraryHasFaceResults = persons::libraryHasFaceClassificationState;
        // Only records the path and reports success; nothing is started.
        s.startAutoPersonsRebuild = [this](const std::string& path) -> Status {
            std::lock_guard g(handoffs.mu);
            handoffs.personsStarts.push_back(path);
            return ok();
        };
        // Records what the scan would refresh and returns fixed counts of 3 and 2. Those two
        // numbers show up in the completion message expected by the incremental-refresh case.
        s.refreshPersonsIncremental = [this](const Context&, int64_t, const std::string&,
                                             const std::vector<FaceClassificationVideoInput>& added,
                                             const std::vector<std::string>& removed)
            -> Result<PersonsRefreshCounts> {
            std::lock_guard g(handoffs.mu);
            std::vector<std::string> codes;
            for (const auto& v : added) codes.push_back(v.videoCode);
            handoffs.refreshNew.push_back(codes);
            handoffs.refreshRemoved.push_back(removed);
            return PersonsRefreshCounts{3, 2};
        };
        // Only records the path and reports success.
        s.startNameCategoriesRebuild = [this](const std::string& path) -> Status {
            std::lock_guard g(handoffs.mu);
            handoffs.nameCategoryStarts.push_back(path);
            return ok();
        };
        return s;
    }

    // Runs one scan of the library to its end and returns its final row.
    store::ScanJobRecord scan() {
        // The runner is set again before each start, so it holds the services built from the
        // fields as they are now.
        rt->setRunner("scan", makeLibraryScanRunner(services()));
        // Prints the start error on failure. loadJob(0) then fails its own expectation and returns
        // an empty record, so later checks fail instead of crashing.
        auto job = rt->startScan(root);
        EXPECT_TRUE(job) << (job ? "" : job.error().message());
        // Returns once the scan and anything it ran on the runtime have finished, so the row read
        // next is final.
        rt->waitForRunners();
        return loadJob(job ? job->id : 0);
    }
    store::ScanJobRecord loadJob(int64_t id) {
        // Uses the store's own column list, so the SELECT matches what loadScanJob parses.
        auto r = store::loadScanJob(c(), std::string("SELECT ") + store::kScanJobColumns + " FROM scan_jobs WHERE id = ?",
                                    {id});
        // Fails if either the query failed or no row has that id. Both cases fall back to a
        // default record.
        EXPECT_TRUE(r && *r);
        return r && *r ? **r : store::ScanJobRecord{};
    }
    std::string code(const std::string& rel) {
        // Matches current_path exactly against root joined with rel by a slash, so rel must use
        // forward slashes. A path with no video yields whatever one() returns for no row.
        return one("SELECT unique_code FROM videos WHERE current_path = " + q(root + "/" + rel));
    }
    // Sets a file's modification time (seconds since the epoch).
    static void setModTime(const std::string& path, time_t t) {
        // utimes takes the access time and then the modification time. Both are set to t with zero
        // microseconds.
        timeval tv[2] = {{t, 0}, {t, 0}};
        // Being an ASSERT in a void helper, a failure only returns from setModTime; the calling
        // test goes on.
        ASSERT_EQ(::utimes(path.c_str(), tv), 0);
    }

    std::string root;
    std::string dataDir;
    // With the default names, lookPath returns "ffmpeg" and "ffprobe" unchanged. The quarantine
    // reason later quotes that value as ffprobe=ffprobe.
    std::string ffmpeg = "ffmpeg";
    std::string ffprobe = "ffprobe";
    // Read by ensureFaceTaskReady on every scan.
    bool faceReady = false;
    // Copied into ScanServices::parallelVideos by services(). Cases that compare one-at-a-time and
    // concurrent runs set it to 1, 2, 4 or 6.
    int parallelVideos = 0;
    Handoffs handoffs;
    std::unique_ptr<TaskRuntime> rt;
};

// a.mp4 and sub/B.MP4 are stored: a subfolder is walked and the upper-case extension is taken.
// notes.txt and the .part file are not counted, and the nested library's file is left out.
TEST_F(LibraryScanTest, FirstScanStoresEveryVideoAndHandsThemToAFirstPersonsRebuild) {
    scan_test::makeVideo(root + "/a.mp4", "testsrc");
    scan_test::makeVideo(root + "/sub/B.MP4", "testsrc2");
    scan_test::writeFile(root + "/notes.txt", "x");
    scan_test::writeFile(root + "/c.mp4.part", "x");
    // Never read, so no real video: read, it would count as scanned and failed.
    scan_test::writeFile(root + "/nested/n.mp4", "x");
    // Registering nested as its own library is what keeps n.mp4 out of this library's walk.
    library(root + "/nested", 1);  // the owner's own: another user's would refuse the root

    // With no face results for the library yet, this first scan should hand the library to a
    // persons rebuild.
    auto job = scan();
    EXPECT_EQ(job.status, "completed") << job.error;
    EXPECT_EQ(job.message,
              "扫描完成，本轮发现 2 个新增、变更或删除，首次人脸分类将转入独立任务继续处理；已开始独立人脸分类任务");
    // Two scanned, so neither the text file, the .part file nor nested/n.mp4 counted.
    EXPECT_EQ(job.scannedVideos, 2);
    EXPECT_EQ(job.updatedVideos, 2);
    // A frame asked for at the very end of a short video may not exist.
    EXPECT_GE(job.thumbnailImages, 18);
    // The counter must match the rows actually written to thumbnails.
    EXPECT_EQ(one("SELECT COUNT(*) FROM thumbnails"), std::to_string(job.thumbnailImages));
    EXPECT_EQ(job.failedVideos, 0);
    // After completion the progress total is cleared to 0 and currentPath to empty.
    EXPECT_EQ(job.progressTotal, 0);
    EXPECT_TRUE(job.currentPath.empty());

    // Only two video rows exist, sorted by path.
    EXPECT_EQ(store::testing::column(*db, "SELECT current_path FROM videos ORDER BY current_path"),
              (std::vector<std::string>{root + "/a.mp4", root + "/sub/B.MP4"}));
    // Each file row points at its video through the video's unique_code.
    EXPECT_EQ(store::testing::column(*db, "SELECT video_unique_code FROM video_files ORDER BY current_path"),
              (std::vector<std::string>{code("a.mp4"), code("sub/B.MP4")}));
    auto v = store::testing::rows(*db, "SELECT width, height, thumbnail_dir, stable_id, last_scan_job_id, missing"
                                       " FROM videos WHERE file_name = 'a.mp4'")[0];
    EXPECT_EQ(v[0], "64");
    EXPECT_EQ(v[1], "48");
    // The thumbnail folder of a video is named by its stable_id.
    EXPECT_EQ(v[2], v[3]);
    // Every video the scan wrote carries that scan's job id.
    EXPECT_EQ(v[4], std::to_string(job.id));
    // The first thumbnail sits at thumbs/<stable_id>/thumb-01.jpg under the services' thumbsDir.
    EXPECT_TRUE(fs::exists(dir.file("thumbs") + "/" + v[3] + "/thumb-01.jpg"));
    // A completed scan stamps the library's last_scanned_at.
    EXPECT_NE(one("SELECT last_scanned_at FROM libraries WHERE root_path = " + q(root)), "NULL");

    // Exactly one persons rebuild is started, for root. No name-category rebuild is started on a
    // first scan.
    EXPECT_EQ(handoffs.personsStarts, std::vector<std::string>{root});
    EXPECT_TRUE(handoffs.nameCategoryStarts.empty());
    // The runtime stops tracking the job once it ends, and its live status reports not running,
    // with the last count kept.
    EXPECT_FALSE(rt->isTaskJobTracked(job));
    auto status = rt->currentStatus();
    EXPECT_FALSE(status.running);
    EXPECT_EQ(status.scannedVideos, 2);
}

// Nothing changed between scans, so no video is rewritten and no hand-off is started.
TEST_F(LibraryScanTest, ARescanWithoutChangesReadsNothingAndStartsNothing) {
    scan_test::makeVideo(root + "/a.mp4");
    scan();
    // updated_at is captured so the second scan can be shown to leave the row untouched.
    std::string before = one("SELECT updated_at FROM videos");
    // Forces the flag on, so the next scan must set it back for a file it merely sees, without
    // reading it.
    exec("UPDATE videos SET missing = 1");
    // Cleared so only starts made by the second scan count.
    handoffs.personsStarts.clear();

    auto job = scan();
    EXPECT_EQ(job.status, "completed");
    EXPECT_EQ(job.message, "扫描完成，本轮未发现新增、变更或删除，共快速检查 1 个视频");
    EXPECT_EQ(job.updatedVideos, 0);
    // The same updated_at shows the video row was not rewritten.
    EXPECT_EQ(one("SELECT updated_at FROM videos"), before);
    // The quick check still clears missing on a video whose file is present.
    EXPECT_EQ(one("SELECT missing FROM videos"), "0");
    EXPECT_TRUE(handoffs.personsStarts.empty());
    EXPECT_TRUE(handoffs.nameCategoryStarts.empty());
}

// Several videos processed at once must leave exactly what one at a time
// leaves: rows in walk order, copies known by the first one met, the broken
// file quarantined, the same counts and message, no stray thumbnail folder,
// and thumbnails of the same bytes (their FFmpeg runs share the cores then).
TEST_F(LibraryScanTest, VideosProcessedAtOnceStoreWhatOneAtATimeStores) {
    // a, c, d and e are distinct videos. With bad.mp4 and the two copies the walk meets 7 files,
    // and 4 video rows result.
    scan_test::makeVideo(root + "/a.mp4", "testsrc");
    scan_test::makeVideo(root + "/c.mp4", "testsrc2");
    scan_test::makeVideo(root + "/d.mp4", "rgbtestsrc");
    scan_test::makeVideo(root + "/e.mkv", "smptebars");
    // A file of arbitrary bytes that cannot be read as a video, so it ends up in quarantine.
    scan_test::writeFile(root + "/bad.mp4", std::string(3000, '\x17'));
    // The copy's name sorts before d.mp4, so the copy is met first.
    fs::copy_file(root + "/d.mp4", root + "/0-copy-of-d.mp4");  // met before its original
    fs::create_directories(root + "/sub");
    fs::copy_file(root + "/c.mp4", root + "/sub/copy-of-c.mp4");  // met after it

    // Flattens one scan into a vector of strings in a fixed layout: index 0 is the status, 3 the
    // scanned count and 6 the failed count. Then come the table rows, each closed by "|", and then
    // every thumbnail path with its bytes. Two runs compare with one ==.
    auto snapshot = [&] {
        auto job = scan();
        std::vector<std::string> out = {job.status, job.message, job.error, std::to_string(job.scannedVideos),
                                        std::to_string(job.updatedVideos), std::to_string(job.thumbnailImages),
                                        std::to_string(job.failedVideos)};
        // No row ids or times are selected, only what both runs must agree on, in id order.
        for (const char* sql :
             {"SELECT current_path, unique_code, thumbnail_dir, cover_thumbnail_slot, width, height, "
              "(SELECT COUNT(*) FROM thumbnails t WHERE t.video_id = videos.id) FROM videos ORDER BY id",
              "SELECT current_path, video_unique_code, missing FROM video_files ORDER BY id",
              "SELECT current_path, substr(reason, 1, 40) FROM video_quarantines ORDER BY id"}) {
            for (const auto& row : store::testing::rows(*db, sql)) {
                for (const auto& v : row) out.push_back(v);
                out.push_back("|");
            }
        }
        // Every thumbnail file with its bytes, by folder and name.
        std::vector<std::string> files;
        // Paths are taken relative to thumbs, so both runs produce the same names.
        for (const auto& e : fs::recursive_directory_iterator(dir.file("thumbs"))) {
            files.push_back(fs::relative(e.path(), dir.file("thumbs")).string());
        }
        // Sorted because directory iteration order is unspecified.
        std::sort(files.begin(), files.end());
        for (const auto& f : files) {
            out.push_back(f);
            // A folder is marked "/" rather than read, so an extra empty folder still shows up as
            // a difference.
            out.push_back(fs::is_directory(dir.file("thumbs/" + f)) ? "/" : scan_test::readFile(dir.file("thumbs/" + f)));
        }
        return out;
    };
    std::vector<std::string> oneAtATime;
    // The run with 1 goes first and becomes the baseline that the run with 4 must reproduce.
    for (int parallel : {1, 4}) {
        SCOPED_TRACE(parallel);
        // Resetting sqlite_sequence restarts the AUTOINCREMENT ids, so ORDER BY id lines up across
        // runs. scan_jobs keeps its counter, but job ids are not part of the snapshot.
        exec("DELETE FROM videos; DELETE FROM video_files; DELETE FROM video_quarantines; DELETE FROM scan_jobs;"
             " DELETE FROM sqlite_sequence WHERE name IN ('videos', 'video_files', 'video_quarantines')");
        // Removes the first run's thumbnails, so files found afterwards come only from this run.
        fs::remove_all(dir.file("thumbs"));
        parallelVideos = parallel;
        auto got = snapshot();
        if (parallel == 1) {
            oneAtATime = got;
            EXPECT_EQ(got[0], "completed");
            // 7 is every walked file, the broken one and both copies included.
            EXPECT_EQ(got[3], "7");  // scanned
            EXPECT_EQ(got[6], "1");  // the broken file
            // The copies add no video rows of their own, and the broken file adds none.
            EXPECT_EQ(one("SELECT COUNT(*) FROM videos"), "4");
        } else {
            // The whole snapshot must equal the one-at-a-time run: counts, message, rows in the
            // same order and identical thumbnail bytes.
            EXPECT_EQ(got, oneAtATime);
        }
    }
}

// Each new video costs one FFprobe and one FFmpeg run, a video with a cover
// picture too (counted by stand-ins that note each start and run the tool).
TEST_F(LibraryScanTest, EachNewVideoStartsOneFFprobeAndOneFFmpeg) {
    // b.mp4 carries a cover picture, and it still must cost only one run of each tool.
    scan_test::makeVideo(root + "/a.mp4");
    scan_test::makeVideoWithCover(root + "/b.mp4");
    std::string log = dir.file("starts.log");
    // Replaces both tool paths with shell scripts under bin/. Each appends its tool name as a line
    // to the log and then execs the real tool, found through PATH, with unchanged arguments.
    for (auto [tool, path] : {std::pair<std::string, std::string*>{"ffmpeg", &ffmpeg}, {"ffprobe", &ffprobe}}) {
        *path = dir.file("bin/" + tool);
        scan_test::writeFile(*path, "#!/bin/sh\necho " + tool + " >> '" + log + "'\nexec " + tool + " \"$@\"\n");
        // owner_all includes owner execute, which the runner needs to start the script.
        fs::permissions(*path, fs::perms::owner_all);
    }
    auto job = scan();
    EXPECT_EQ(job.status, "completed") << job.error;
    EXPECT_EQ(job.updatedVideos, 2);
    std::string starts = scan_test::readFile(log);
    // Counts every occurrence of line in the log, searching again from one past each hit.
    auto count = [&](std::string_view line) {
        size_t n = 0;
        for (size_t at = starts.find(line); at != std::string::npos; at = starts.find(line, at + 1)) ++n;
        return n;
    };
    // Two new videos, so exactly two probe runs and two FFmpeg runs, with the cover handled inside
    // them.
    EXPECT_EQ(count("ffprobe\n"), 2u) << starts;
    EXPECT_EQ(count("ffmpeg\n"), 2u) << starts;
}

// A video gives up its slot when its FFprobe and FFmpeg are done, not when
// its cover is chosen; still no more tools run at once than there are slots
// (stand-ins keep the count under a lock).
TEST_F(LibraryScanTest, VideosAtOnceRunNoMoreToolsThanTheirSlots) {
    // Six distinct patterns give six distinct videos, so none is treated as a copy of another.
    const char* patterns[] = {"testsrc", "testsrc2", "rgbtestsrc", "smptebars", "smptehdbars", "pal75bars"};
    for (int i = 0; i < 6; ++i) scan_test::makeVideo(root + "/v" + std::to_string(i) + ".mp4", patterns[i]);
    // count holds how many tool processes are running now, most holds the highest value seen, and
    // lock is the file the scripts flock on.
    std::string count = dir.file("running"), most = dir.file("most"), lock = dir.file("lock");
    scan_test::writeFile(count, "0\n");
    scan_test::writeFile(most, "0\n");
    for (auto [tool, path] : {std::pair<std::string, std::string*>{"ffmpeg", &ffmpeg}, {"ffprobe", &ffprobe}}) {
        *path = dir.file("bin/" + tool);
        // Opens fd 9 on the lock file and, under flock, bumps the running count and raises most if
        // exceeded. It unlocks while the real tool runs, then decrements under the lock again and
        // exits with the tool's own status.
        scan_test::writeFile(
            *path, "#!/bin/sh\nexec 9>>'" + lock + "'\nflock 9\nn=$(($(cat '" + count + "') + 1))\necho $n > '" +
                       count + "'\n[ $n -gt $(cat '" + most + "') ] && echo $n > '" + most + "'\nflock -u 9\n" + tool +
                       " \"$@\"\nrc=$?\nflock 9\necho $(($(cat '" + count + "') - 1)) > '" + count + "'\nexit $rc\n");
        // Makes the script executable for its owner.
        fs::permissions(*path, fs::perms::owner_all);
    }
    // With two slots, at most two tool processes of either kind may run at once.
    parallelVideos = 2;
    auto job = scan();
    EXPECT_EQ(job.status, "completed") << job.error;
    EXPECT_EQ(job.updatedVideos, 6);
    // Every video still got a cover slot, so covers are chosen after the slot is freed.
    EXPECT_EQ(one("SELECT COUNT(*) FROM videos WHERE cover_thumbnail_slot > 0"), "6");
    int peak = std::stoi(scan_test::readFile(most));
    // The peak lies between 1 and 2: some tool ran, and never more than the two slots allowed.
    EXPECT_GE(peak, 1);
    EXPECT_LE(peak, 2);
    // Back to 0, so every increment was matched by a decrement.
    EXPECT_EQ(std::stoi(scan_test::readFile(count)), 0);
}

// A new video whose run ahead is done while the batch of the files before
// it may stay open is written in that batch, so videos done together share
// a commit (each commit waits on the disk) instead of one commit each.
TEST_F(LibraryScanTest, VideosDoneTogetherShareACommit) {
    const char* patterns[] = {"testsrc", "testsrc2", "rgbtestsrc", "smptebars", "smptehdbars", "pal75bars"};
    for (int i = 0; i < 6; ++i) scan_test::makeVideo(root + "/v" + std::to_string(i) + ".mp4", patterns[i]);
    // Six slots let all six videos finish their tool runs around the same time.
    parallelVideos = 6;
    // The change count is read for the videos table before and after the scan; its difference is
    // what the assertion below measures.
    auto before = store::databaseChangeCount(c(), {"videos"});
    ASSERT_TRUE(before);
    auto job = scan();
    EXPECT_EQ(job.status, "completed") << job.error;
    EXPECT_EQ(job.updatedVideos, 6);
    auto after = store::databaseChangeCount(c(), {"videos"});
    ASSERT_TRUE(after);
    // Below 6 for six new videos shows that at least two of them were written together rather than
    // one each.
    EXPECT_LT(*after - *before, 6u);
}

// One test per case, so that each case's scans (FFmpeg runs a dozen times
// per video) have their own time limit and run beside the others.
struct MoveCase {
    // Used both as the test name suffix and to choose the branch of case-specific checks.
    const char* name;
    // Applied between the first and the second scan. Captureless lambdas convert to this plain
    // function pointer, which is why the fixture's members are public.
    void (*change)(LibraryScanTest&);
    // The completion message expected from the second scan.
    std::string wantMessage;
    // The updatedVideos count expected from the second scan.
    int64_t wantUpdated;
    // Whether the second scan must start a name-category rebuild.
    bool wantNameCategories;
};

// Must match ensureFaceTaskReady's failure text, because kDeletedMessage embeds it.
const std::string kFaceTaskNotReady =
    "人脸分类暂不可用：未检测到已安装的 Runtime，请先在模型管理页安装或重装 Runtime 包。";
const std::string kReusedMessage = "扫描完成，本轮发现 1 个新增、变更或删除，已复用现有人脸分类结果";
// 3 counts a.mp4, b.mp4 and copy.mp4: an older copy is only quick-checked.
const std::string kUnchangedMessage = "扫描完成，本轮未发现新增、变更或删除，共快速检查 3 个视频";
// faceReady is false in these cases, so the deletion's incremental update reports the not-ready
// text.
const std::string kDeletedMessage =
    "扫描完成，本轮发现 1 个新增、变更或删除，现有人脸分类结果已保留；但人脸分类增量更新未完成：" + kFaceTaskNotReady;

class LibraryScanMoveTest : public LibraryScanTest, public ::testing::WithParamInterface<MoveCase> {};

// Two videos are scanned once; each case then changes the folder and checks the second scan's
// outcome.
TEST_P(LibraryScanMoveTest, MovedCopiedAndDeletedFiles) {
    const MoveCase& tc = GetParam();
    scan_test::makeVideo(root + "/a.mp4", "testsrc");
    scan_test::makeVideo(root + "/b.mp4", "testsrc2");
    fs::create_directories(root + "/moved");
    // A fixed stamp of 2000000000 seconds lets the copy cases be clearly older (1000) or newer
    // (4000000000) than a.mp4.
    setModTime(root + "/a.mp4", 2000000000);
    scan();
    std::string codeA = code("a.mp4");
    std::string codeB = code("b.mp4");
    // Cleared so only a start made by the second scan counts.
    handoffs.nameCategoryStarts.clear();

    tc.change(*this);
    auto job = scan();
    EXPECT_EQ(job.status, "completed") << job.error;
    EXPECT_EQ(job.message, tc.wantMessage);
    EXPECT_EQ(job.updatedVideos, tc.wantUpdated);
    EXPECT_EQ(job.failedVideos, 0);
    EXPECT_EQ(!handoffs.nameCategoryStarts.empty(), tc.wantNameCategories);
    // In every case two video rows and two codes remain: a move or copy never makes a new video,
    // and a deletion keeps the row.
    EXPECT_EQ(one("SELECT COUNT(*) FROM videos"), "2");
    EXPECT_EQ(one("SELECT COUNT(DISTINCT video_unique_code) FROM video_files"), "2");
    if (std::string(tc.name) == "MovedToAnotherFolder") {
        EXPECT_EQ(code("moved/a.mp4"), codeA);
        // The old path's file row stays, marked missing.
        EXPECT_EQ(one("SELECT missing FROM video_files WHERE current_path = " + q(root + "/a.mp4")), "1");
    } else if (std::string(tc.name) == "AnOlderCopyBesideIt") {
        EXPECT_EQ(code("a.mp4"), codeA);
        // The older copy is stored as another file of the same video, and the video keeps its
        // path.
        EXPECT_EQ(one("SELECT video_unique_code FROM video_files WHERE file_name = 'copy.mp4'"), codeA);
    } else if (std::string(tc.name) == "ANewerCopyTakesTheVideo") {
        // The newer copy becomes the video's current path under the same code.
        EXPECT_EQ(code("copy.mp4"), codeA);
    } else {
        // The deleted file's video row is kept with missing set to 1.
        EXPECT_EQ(one("SELECT missing FROM videos WHERE unique_code = " + q(codeB)), "1");
    }
}

// The last argument names each instance by MoveCase::name, so every case is its own test.
INSTANTIATE_TEST_SUITE_P(
    Cases, LibraryScanMoveTest,
    ::testing::Values(
        MoveCase{"MovedToAnotherFolder",
                 [](LibraryScanTest& t) { fs::rename(t.root + "/a.mp4", t.root + "/moved/a.mp4"); },
                 kReusedMessage, 1, true},
        MoveCase{"AnOlderCopyBesideIt",
                 [](LibraryScanTest& t) {
                     // A byte copy gets the same content, so it is identified as the same video.
                     fs::copy_file(t.root + "/a.mp4", t.root + "/copy.mp4");
                     LibraryScanTest::setModTime(t.root + "/copy.mp4", 1000);
                 },
                 kUnchangedMessage, 0, false},
        MoveCase{"ANewerCopyTakesTheVideo",
                 [](LibraryScanTest& t) {
                     // The copy's later stamp is what makes it the file the video now points to.
                     fs::copy_file(t.root + "/a.mp4", t.root + "/copy.mp4");
                     LibraryScanTest::setModTime(t.root + "/copy.mp4", 4000000000);
                 },
                 kReusedMessage, 1, true},
        MoveCase{"Deleted", [](LibraryScanTest& t) { fs::remove(t.root + "/b.mp4"); }, kDeletedMessage, 1,
                 true}),
    [](const ::testing::TestParamInfo<MoveCase>& info) { return std::string(info.param.name); });

// A persons row makes the real face-results check true, and faceReady lets the refresh run. The
// removed and the new video must therefore reach refreshPersonsIncremental rather than a rebuild.
TEST_F(LibraryScanTest, RemovedAndNewVideosGoToTheIncrementalRefreshWhenFacesExist) {
    scan_test::makeVideo(root + "/a.mp4", "testsrc");
    scan_test::makeVideo(root + "/b.mp4", "testsrc2");
    scan();
    std::string codeA = code("a.mp4");
    // Any persons row with this library_path is enough for libraryHasFaceClassificationState.
    insert("persons", {{"library_path", q(root)}});
    faceReady = true;
    fs::remove(root + "/a.mp4");
    scan_test::makeVideo(root + "/c.mp4", "rgbtestsrc");

    auto job = scan();
    // 2 changes (one deletion, one addition); the 3 and 2 are the counts the refresh hook returns.
    EXPECT_EQ(job.message, "扫描完成，本轮发现 2 个新增、变更或删除，提取 3 张人脸，归类为 2 个人物");
    // One refresh call, with only c.mp4 as new and only a.mp4's code as removed.
    ASSERT_EQ(handoffs.refreshNew.size(), 1u);
    EXPECT_EQ(handoffs.refreshNew[0], std::vector<std::string>{code("c.mp4")});
    EXPECT_EQ(handoffs.refreshRemoved[0], std::vector<std::string>{codeA});
    // The refreshed library also gets a name-category rebuild.
    EXPECT_EQ(handoffs.nameCategoryStarts, std::vector<std::string>{root});
}

// With a paused persons job for the library, the scan neither refreshes nor starts a persons
// rebuild, and says the new video is waiting.
TEST_F(LibraryScanTest, APausedPersonsJobKeepsTheNewVideosWaiting) {
    scan_test::makeVideo(root + "/a.mp4");
    // A persons job row for root in status paused; message is filled because the insert needs one.
    insert("scan_jobs", {{"library_path", q(root)}, {"task_kind", q("persons")}, {"status", q("paused")},
                         {"message", q("m")}});
    auto job = scan();
    EXPECT_EQ(job.message,
              "扫描完成，本轮发现 1 个新增、变更或删除，现有人脸分类结果已保留；但人脸分类增量更新未完成："
              "存在已暂停的人脸分类任务，等待继续恢复后再处理新增视频");
    EXPECT_TRUE(handoffs.personsStarts.empty());
}

// A file that cannot be probed is quarantined with its size and reason. Later scans skip it until
// its content changes.
TEST_F(LibraryScanTest, ABrokenFileIsQuarantinedAndSkippedLater) {
    scan_test::makeVideo(root + "/a.mp4");
    scan_test::writeFile(root + "/bad.mkv", "not a video at all");
    auto job = scan();
    EXPECT_EQ(job.status, "completed");
    // The broken file is counted both as scanned and as failed.
    EXPECT_EQ(job.failedVideos, 1);
    EXPECT_EQ(job.scannedVideos, 2);
    EXPECT_EQ(job.message,
              "扫描完成，本轮发现 1 个新增、变更或删除，识别出 0 个人物，但有 1 个视频处理失败；已开始独立人脸分类任务");
    auto qrow = store::testing::rows(*db, "SELECT current_path, file_size, reason FROM video_quarantines")[0];
    EXPECT_EQ(qrow[0], root + "/bad.mkv");
    // 18 is the byte length of "not a video at all".
    EXPECT_EQ(qrow[1], "18");
    // The reason names the probe path from lookPath and the file, followed by the probe error.
    EXPECT_TRUE(qrow[2].starts_with("扫描视频时获取时长失败 ffprobe=ffprobe path=" + root + "/bad.mkv: ")) << qrow[2];

    auto again = scan();
    // The quarantined file is skipped, so it is neither failed nor scanned again; only a.mp4
    // counts.
    EXPECT_EQ(again.failedVideos, 0);
    EXPECT_EQ(again.scannedVideos, 1);
    EXPECT_EQ(again.message, "扫描完成，本轮未发现新增、变更或删除，共快速检查 1 个视频");

    // Replaced by a good video, the file is handled again and leaves the quarantine.
    scan_test::makeVideo(root + "/bad.mkv", "smptebars");
    // The new content no longer matches the quarantine entry, so the file is handled as a new
    // video.
    auto replaced = scan();
    EXPECT_EQ(replaced.failedVideos, 0);
    EXPECT_EQ(replaced.updatedVideos, 1);
    EXPECT_FALSE(code("bad.mkv").empty());
    // A successful run removes its quarantine row.
    EXPECT_EQ(one("SELECT COUNT(*) FROM video_quarantines"), "0");
}

// A write that fails after the content was identified quarantines the file
// with the identity and stamp the step had, whichever write it was.
TEST_F(LibraryScanTest, AFailedWriteQuarantinesTheFileWithItsIdentity) {
    // Each case makes one insert fail by a trigger and expects the file quarantined with the
    // identity computed before that write.
    struct Case {
        const char* name;
        const char* trigger;
    };
    for (const auto& tc : std::vector<Case>{
             {"the video row", "BEFORE INSERT ON videos"},
             {"the file row", "BEFORE INSERT ON video_files"},
         }) {
        SCOPED_TRACE(tc.name);
        // RAISE(ABORT) fails the insert with the message "refused", which must reach the
        // quarantine reason.
        exec(std::string("CREATE TRIGGER refuse ") + tc.trigger + " BEGIN SELECT RAISE(ABORT, 'refused'); END");
        scan_test::makeVideo(root + "/a.mp4");
        auto job = scan();
        EXPECT_EQ(job.failedVideos, 1);
        auto rows = store::testing::rows(
            *db, "SELECT current_path, file_name, file_size, stable_id <> '', unique_code <> '', mod_time <> '',"
                 " reason FROM video_quarantines");
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0][0], root + "/a.mp4");
        EXPECT_EQ(rows[0][1], "a.mp4");
        // The stored size must equal the file's real size.
        EXPECT_EQ(rows[0][2], std::to_string(fs::file_size(root + "/a.mp4")));
        EXPECT_EQ((std::vector<std::string>{rows[0][3], rows[0][4], rows[0][5]}),
                  (std::vector<std::string>{"1", "1", "1"}));
        EXPECT_NE(rows[0][6].find("refused"), std::string::npos) << rows[0][6];
        // Drops the trigger, wipes the rows (thumbnails included) and deletes the file, so the
        // next case starts from an empty library.
        exec("DROP TRIGGER refuse; DELETE FROM videos; DELETE FROM video_files; DELETE FROM video_quarantines;"
             " DELETE FROM thumbnails");
        fs::remove(root + "/a.mp4");
    }
}

// A root that cannot be listed fails the job before any file is marked missing, so known videos
// survive an unplugged drive.
TEST_F(LibraryScanTest, ARootThatCannotBeListedFailsTheJobAndMarksNothingMissing) {
    scan_test::makeVideo(root + "/a.mp4");
    ASSERT_EQ(scan().status, "completed");
    // The drive is unplugged: the root is gone.
    fs::rename(root, root + "-away");
    auto job = scan();
    EXPECT_EQ(job.status, "failed");
    EXPECT_EQ(job.message, "扫描失败");
    EXPECT_TRUE(job.error.starts_with("list library root: ")) << job.error;
    // Both missing flags stay 0 after the failure.
    EXPECT_EQ(one("SELECT missing FROM videos"), "0");
    EXPECT_EQ(one("SELECT missing FROM video_files"), "0");
}

// The folder of a library can be swapped for a link after its add: every
// scan checks where the root leads now, as the add did, before it walks.
TEST_F(LibraryScanTest, ARootSwappedForALinkIsRefusedBeforeItsWalk) {
    // Canonical, so the targets compared in the error text are the resolved paths.
    std::string base = fs::canonical(dir.path()).string();
    std::string alice = base + "/alice";
    std::string data = base + "/data";
    // Never read, so no real video: read, each would count as scanned and failed.
    scan_test::writeFile(alice + "/inner/a.mp4", "x");
    scan_test::writeFile(data + "/thumbnails/clip.mp4", "x");
    // alice's library, registered with owner 2 and owner_username alice, is what the link targets
    // below collide with.
    library(alice, 2, {{"owner_username", q("alice")}});
    // The data folder is known to the services only through a link, yet links into it must still
    // be refused.
    dataDir = dir.file("data-link");
    fs::create_directory_symlink(data, dataDir);
    struct Case {
        std::string target;
        std::string reason;
    };
    // Each target is a place root may not lead to: alice's library, a folder inside or around it,
    // the data folder or a folder inside it. The expected reason text is given for each.
    for (const auto& tc : std::vector<Case>{
             {alice, "此视频库已经被其他用户 alice 创建"},
             {alice + "/inner", "该目录与 alice 的视频库" + alice + " 存在包含关系，不能重复创建"},
             {base, "该目录与 alice 的视频库" + alice + " 存在包含关系，不能重复创建"},
             {data, "当前用户无权访问该视频库"},
             {data + "/thumbnails", "当前用户无权访问该视频库"},
         }) {
        SCOPED_TRACE(tc.target);
        // remove_all on a link removes the link itself, not its target.
        fs::remove_all(root);
        // root itself becomes a directory link to the target.
        fs::create_directory_symlink(tc.target, root);
        auto job = scan();
        EXPECT_EQ(job.status, "failed");
        EXPECT_EQ(job.message, "扫描失败");
        // The error names both the link and where it leads, then the reason.
        EXPECT_EQ(job.error, "library root " + root + " refused, it leads to " + tc.target + ": " + tc.reason);
        EXPECT_EQ(job.scannedVideos, 0);
        // The two counts are joined as text, so "00" means both tables are empty.
        EXPECT_EQ(one("SELECT COUNT(*) FROM videos") + one("SELECT COUNT(*) FROM video_quarantines"), "00");
        // A refused scan does not stamp last_scanned_at.
        EXPECT_EQ(one("SELECT last_scanned_at FROM libraries WHERE root_path = " + q(root)), "NULL");
    }

    // A link to a folder its owner may have scans as before.
    fs::remove(root);
    scan_test::makeVideo(base + "/own/b.mp4");
    // A link to a folder outside every other library and the data folder is accepted.
    fs::create_directory_symlink(base + "/own", root);
    auto job = scan();
    EXPECT_EQ(job.status, "completed") << job.error;
    // The stored path goes through root, not through the link's target.
    EXPECT_EQ(store::testing::column(*db, "SELECT current_path FROM videos"), std::vector<std::string>{root + "/b.mp4"});
}

// A root around the data folder (a home folder) is a library like any
// other, but the server's own files in it are not its videos.
TEST_F(LibraryScanTest, TheDataFolderInsideTheRootIsSkipped) {
    scan_test::makeVideo(root + "/a.mp4");
    // A file under the data folder; were it read, it would count as scanned and failed.
    scan_test::writeFile(root + "/data/merged/m.mp4", "x");
    // Named through a link, as the data folder may be.
    dataDir = dir.file("data-link");
    fs::create_directory_symlink(root + "/data", dataDir);
    // The data folder is recognised even though dataDir names it through a link.
    auto job = scan();
    EXPECT_EQ(job.status, "completed") << job.error;
    // 1 scanned shows the data folder was not walked.
    EXPECT_EQ(job.scannedVideos, 1);
    EXPECT_EQ(job.failedVideos, 0);
    EXPECT_EQ(store::testing::column(*db, "SELECT current_path FROM videos"), std::vector<std::string>{root + "/a.mp4"});
}

// A tool that cannot be found fails the job before anything is walked or stored.
TEST_F(LibraryScanTest, MissingToolsFailTheJobBeforeItsWalk) {
    scan_test::makeVideo(root + "/a.mp4");
    struct Case {
        std::string ffmpeg;
        std::string ffprobe;
        std::string wantError;
    };
    // Each case leaves the other tool resolvable. The expected errors come from the same message
    // helpers with the scan's task label.
    for (const auto& tc : std::vector<Case>{{"", "ffprobe", missingFFmpegMessage("扫描视频库")},
                                            {"ffmpeg", "", missingFFprobeMessage("扫描视频库")}}) {
        ffmpeg = tc.ffmpeg;
        ffprobe = tc.ffprobe;
        auto job = scan();
        EXPECT_EQ(job.status, "failed");
        EXPECT_EQ(job.message, "扫描失败");
        EXPECT_EQ(job.error, tc.wantError);
        // Nothing is counted, since the walk never began.
        EXPECT_EQ(job.scannedVideos, 0);
    }
    EXPECT_EQ(one("SELECT COUNT(*) FROM videos"), "0");
    // A failed start leaves the library's last_scanned_at unset.
    EXPECT_EQ(one("SELECT last_scanned_at FROM libraries WHERE root_path = " + q(root)), "NULL");
}

// Stopping the job while a probe is running ends it as stopped, and the file being probed is not
// quarantined.
TEST_F(LibraryScanTest, AStopEndsTheJobWithoutQuarantiningTheFileInProgress) {
    scan_test::makeVideo(root + "/a.mp4");
    // An FFprobe that announces itself and then hangs until it is killed.
    std::string marker = dir.file("probe-started");
    ffprobe = dir.file("slow-ffprobe");
    // exec replaces the shell with sleep, so the killed process is the sleep itself.
    scan_test::writeFile(ffprobe, "#!/bin/sh\ntouch '" + marker + "'\nexec sleep 60\n");
    fs::permissions(ffprobe, fs::perms::owner_all);

    rt->setRunner("scan", makeLibraryScanRunner(services()));
    auto started = rt->startScan(root);
    ASSERT_TRUE(started);
    while (!fs::exists(marker)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Stopping through the library path is what produces the library-deletion wording expected
    // below.
    ASSERT_TRUE(rt->stopTaskJobByLibrary(root));
    rt->waitForRunners();

    auto job = loadJob(started->id);
    EXPECT_EQ(job.status, "failed");
    EXPECT_EQ(job.message, "扫描已停止");
    // The stop's reason is kept as the job's error.
    EXPECT_EQ(job.error, "video library scan stopped because the library is being deleted");
    EXPECT_EQ(one("SELECT COUNT(*) FROM video_quarantines"), "0");
    // The interrupted file is neither quarantined nor counted as failed.
    EXPECT_EQ(job.failedVideos, 0);
}

// A job row left running, with a.mp4 stamped by its id, is picked up by restoreScanState. Its
// stored counts carry on, and a.mp4 is not counted again.
TEST_F(LibraryScanTest, AResumedJobSkipsThePathsItSaved) {
    scan_test::makeVideo(root + "/a.mp4", "testsrc");
    scan_test::makeVideo(root + "/b.mp4", "testsrc2");
    auto first = scan();
    // As if the process had ended after a.mp4 under a job now resumed.
    int64_t id = insert("scan_jobs", {{"library_path", q(root)}, {"task_kind", q("scan")},
                                      {"status", q("running")}, {"message", q("正在恢复扫描")},
                                      {"scanned_videos", "1"}, {"updated_videos", "1"}});
    // Stamping a.mp4 with the job id marks it as already done by that job.
    exec("UPDATE videos SET last_scan_job_id = " + std::to_string(id) + " WHERE file_name = 'a.mp4'");
    rt->setRunner("scan", makeLibraryScanRunner(services()));
    // The restore finds the running row and starts the scan runner on it.
    ASSERT_TRUE(rt->restoreScanState());
    rt->waitForRunners();
    auto job = loadJob(id);
    EXPECT_EQ(job.status, "completed") << job.error;
    // 1 from the row plus b.mp4 now.
    EXPECT_EQ(job.scannedVideos, 2);  // one stored, one counted now
    // b.mp4 is unchanged since the first scan, so updated stays at the stored 1.
    EXPECT_EQ(job.updatedVideos, 1);
    EXPECT_EQ(one("SELECT COUNT(*) FROM videos WHERE missing = 0"), "2");
    (void)first;
}

// Each ScanOutcome differs from its neighbour in one or two fields, so this table pins which text
// each combination produces. The fields are set by designated initializers, which must follow
// their declaration order.
TEST(ScanCompletionMessage, FirstMatchingRowWins) {
    struct Case {
        ScanOutcome o;
        std::string want;
    };
    for (const auto& tc : std::vector<Case>{
             {{.scannedVideos = 5}, "扫描完成，本轮未发现新增、变更或删除，共快速检查 5 个视频"},
             {{.updatedVideos = 2, .libraryChanged = true}, "扫描完成，本轮发现 2 个新增、变更或删除，已复用现有人脸分类结果"},
             {{.updatedVideos = 2, .libraryChanged = true, .hadWork = true, .facesExtracted = 4, .personsFormed = 1},
              "扫描完成，本轮发现 2 个新增、变更或删除，提取 4 张人脸，归类为 1 个人物"},
             {{.updatedVideos = 1, .failedVideos = 2, .libraryChanged = true, .hadWork = true, .personsNote = "n"},
              "扫描完成，本轮发现 1 个新增、变更或删除，识别出 0 个人物，但有 2 个视频处理失败；但人脸分类增量更新未完成：n"},
             {{.updatedVideos = 1, .failedVideos = 2, .libraryChanged = true},
              "扫描完成，本轮发现 1 个新增、变更或删除，复用现有人脸分类结果，但有 2 个视频处理失败"},
             {{.failedVideos = 3}, "扫描完成，本轮未发现新增、变更或删除，但有 3 个视频处理失败"},
         }) {
        EXPECT_EQ(scanCompletionMessage(tc.o), tc.want);
    }
}

// Codes, names and paths lose their surrounding spaces, and an entry with an empty code is
// dropped. A later entry whose trimmed code was already seen is dropped too, so VID-1 keeps name
// "a".
TEST(NormalizeFaceClassificationVideoInputs, TrimsAndKeepsTheFirstOfEachCode) {
    auto out = normalizeFaceClassificationVideoInputs(
        {{" VID-1 ", " a ", " /p/a ", 1}, {"", "x", "/x", 2}, {"VID-1", "b", "/p/b", 3}, {"VID-2", "c", "/p/c", 4}});
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].videoCode, "VID-1");
    EXPECT_EQ(out[0].videoName, "a");
    EXPECT_EQ(out[0].currentPath, "/p/a");
    EXPECT_EQ(out[1].videoCode, "VID-2");
}

}  // namespace
}  // namespace selvane::scan
