/*
 * Exercises the scan-job store on a fixture database. Rows are made through the create functions
 * or seeded with the fixture's scanJob helper, which takes the path, kind, status, update text and
 * column overrides. They are then read back through loadScanJob, the latest-row lookups and the
 * filtered list and count queries, or rewritten with updateScanJob. Seeded update times and
 * insertion order often disagree on purpose, so each query's ordering rule shows in which id it
 * returns. The last two tests cover the purge-side reads over libraries and video stable ids.
 */
#include <gtest/gtest.h>

#include "store/library_purge_queries.hpp"
#include "store/database_fixture.hpp"
#include "store/task_job_lists.hpp"
#include "store/task_job_store.hpp"

namespace selvane::store {
namespace {

using selvane::store::testing::q;

const Time kT0 = *Time::parse("2024-05-01T10:00:00.5Z");

class TaskJobStore : public selvane::store::testing::DatabaseTest {
protected:
    // Reads through loadScanJob with the shared column list, so rows look exactly as production
    // reads map them. A query error is a non-fatal failure and yields nullopt, which callers then
    // dereference, so they rely on the row existing.
    std::optional<ScanJobRecord> byID(int64_t id) {
        auto r = loadScanJob(c(), std::string("SELECT ") + kScanJobColumns + " FROM scan_jobs WHERE id = ?", {id});
        EXPECT_TRUE(r) << r.error().message();
        return r ? *r : std::nullopt;
    }
};

TEST_F(TaskJobStore, NewRowReadsBackRunningWithEqualTimesAndZeroCounters) {
    // The spaces and trailing slash show that creation normalises its inputs: " /lib/a/ " is
    // stored as "/lib/a" and " auto " as "auto".
    auto created = createScanJob(c(), " /lib/a/ ", " auto ", kT0);
    ASSERT_TRUE(created) << created.error().message();
    auto row = byID(created->id);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->status, "running");
    EXPECT_EQ(row->libraryPath, "/lib/a");
    EXPECT_EQ(row->triggerSource, "auto");
    EXPECT_EQ(row->message, "正在扫描视频库并生成缩略图");
    EXPECT_EQ(row->createdAt, kT0);
    EXPECT_EQ(row->startedAt, kT0);
    EXPECT_EQ(row->updatedAt, kT0);
    EXPECT_FALSE(row->finishedAt);
    for (int64_t n : {row->progressCurrent, row->progressTotal, row->scannedVideos, row->updatedVideos,
                      row->thumbnailImages, row->failedVideos}) {
        EXPECT_EQ(n, 0);
    }
    EXPECT_FALSE(row->resetMissingDone);
    // Checked in SQL because the record cannot tell a NULL column from empty text; the ANDed test
    // yields 1 only when all three columns are NULL.
    EXPECT_EQ(one(fmt::format("SELECT finished_at IS NULL AND current_path IS NULL AND error_text IS NULL FROM "
                              "scan_jobs WHERE id = {}",
                              created->id)),
              "1");
}

TEST_F(TaskJobStore, KindsAndTriggersAreNormalisedOnTheWayIn) {
    struct Case {
        std::string kind, trigger, storedKind, storedTrigger;
    };
    // Kinds and triggers are trimmed but matched case-sensitively. "Persons" and the unknown
    // "subtitles" fall back to scan, and any trigger other than exact "auto", such as "AUTO",
    // empty or "cron", is stored as manual.
    for (const auto& tc : std::vector<Case>{{" persons ", "auto", "persons", "auto"},
                                            {"Persons", " auto ", "scan", "auto"},
                                            {"subtitles", "AUTO", "scan", "manual"},
                                            {"", "", "scan", "manual"},
                                            {"name_categories", "cron", "name_categories", "manual"}}) {
        auto created = createTaskJob(c(), "/lib", tc.kind, "", tc.trigger, "msg", kT0);
        ASSERT_TRUE(created);
        EXPECT_EQ(created->taskKind, tc.storedKind) << tc.kind;
        EXPECT_EQ(one(fmt::format("SELECT task_kind || '|' || trigger_source FROM scan_jobs WHERE id = {}",
                                  created->id)),
                  tc.storedKind + "|" + tc.storedTrigger)
            << tc.kind;
    }
}

TEST_F(TaskJobStore, ModeFollowsKindAndMessageWhenRead) {
    // Both persons rows store an empty task_mode and differ only in message. The first reads back
    // as video, the one whose message is only spaces reads empty, and the scan row reads empty
    // despite storing video, so the mode is derived on read.
    int64_t persons = scanJob("/lib", "persons", "paused", "2024-01-01T00:00:00Z", {{"task_mode", q("")}});
    int64_t blankPersons =
        scanJob("/lib", "persons", "paused", "2024-01-01T00:00:00Z", {{"task_mode", q("")}, {"message", q("  ")}});
    int64_t scan = scanJob("/lib", "scan", "completed", "2024-01-01T00:00:00Z", {{"task_mode", q("video")}});
    EXPECT_EQ(byID(persons)->taskMode, "video");
    EXPECT_EQ(byID(blankPersons)->taskMode, "");
    EXPECT_EQ(byID(scan)->taskMode, "");
}

TEST_F(TaskJobStore, UpdateWritesEmptyTextsAsNullAndClearsTheFinishTime) {
    auto created = createPersonsJob(c(), "/lib", kT0);
    ASSERT_TRUE(created);
    ScanJobRecord rec = *created;
    rec.status = "failed";
    rec.error = "boom";
    rec.currentPath = "/lib/x.mp4";
    rec.finishedAt = kT0;
    rec.failedVideos = 3;
    rec.resetMissingDone = true;
    ASSERT_TRUE(updateScanJob(*db, rec));
    EXPECT_EQ(byID(rec.id)->error, "boom");
    EXPECT_EQ(byID(rec.id)->failedVideos, 3);

    rec.status = "running";
    rec.error.clear();
    rec.currentPath.clear();
    rec.finishedAt.reset();
    rec.libraryPath = "/elsewhere";
    ASSERT_TRUE(updateScanJob(*db, rec));
    // Trace: 111 for the three NULL checks, then /lib because the update leaves library_path alone
    // despite the record saying /elsewhere, then 1 since resetMissingDone is still true on the
    // record.
    EXPECT_EQ(one(fmt::format("SELECT (finished_at IS NULL) || (current_path IS NULL) || (error_text IS NULL) || "
                              "library_path || reset_missing_done FROM scan_jobs WHERE id = {}",
                              rec.id)),
              "111/lib1");
    // An id matching no row still reports success.
    rec.id = 999999;
    EXPECT_TRUE(updateScanJob(*db, rec));
}

TEST_F(TaskJobStore, UnreadableStoredTimesReadAsZeroOrAbsent) {
    // The load tolerates free text in time columns: an unparseable started_at becomes the zero
    // time and an unparseable finished_at an absent value.
    int64_t id = scanJob("/lib", "scan", "failed", "2024-01-01T00:00:00Z",
                     {{"started_at", q("yesterday")}, {"finished_at", q("not a time")}});
    auto row = byID(id);
    EXPECT_TRUE(row->startedAt.isZero());
    EXPECT_FALSE(row->finishedAt);
}

TEST_F(TaskJobStore, LatestByKindOrdersPersonsByIdAndOtherKindsByUpdateTime) {
    // olderPersons has the smaller id but the later update time, so the persons lookup returning
    // newerPersons shows it orders by id alone.
    int64_t olderPersons = scanJob("/lib", "persons", "completed", "2024-03-01T00:00:00Z");
    int64_t newerPersons = scanJob("/lib", "persons", "completed", "2024-02-01T00:00:00Z");
    int64_t scanA = scanJob("/lib", "scan", "completed", "2024-02-01T00:00:00Z");
    // scanA and scanB tie on update time; scanB winning shows that scan rows order by update time,
    // with the larger id breaking ties.
    int64_t scanB = scanJob("/lib", "scan", "completed", "2024-02-01T00:00:00Z");
    scanJob("/lib", "scan", "completed", "2024-01-01T00:00:00Z");
    ASSERT_LT(olderPersons, newerPersons);
    ASSERT_LT(scanA, scanB);
    EXPECT_EQ((*loadLatestTaskJobByKindAndLibrary(c(), "persons", "/lib/"))->id, newerPersons);
    EXPECT_EQ((*loadLatestTaskJobByKindAndLibrary(c(), "scan", "/lib"))->id, scanB);
}

TEST_F(TaskJobStore, StatusLookupsPickTheNewestMatchingRowAndFindNothingElsewhere) {
    scanJob("/lib", "scan", "running", "2024-01-01T00:00:00Z");
    int64_t pending = scanJob("/lib", "name_categories", "pending", "2024-01-02T00:00:00Z");
    int64_t paused = scanJob("/lib", "persons", "paused", "2024-01-03T00:00:00Z");
    int64_t failed = scanJob("/lib", "persons", "failed", "2024-01-04T00:00:00Z");
    // The pending row wins over the older running one, so these running lookups count pending as
    // running and skip paused and failed rows.
    EXPECT_EQ((*loadLatestRunningTaskJobByLibrary(c(), "/lib"))->id, pending);
    EXPECT_EQ((*loadLatestPausedTaskJobByKindAndLibrary(c(), "persons", "/lib"))->id, paused);
    EXPECT_EQ((*loadLatestFailedTaskJobByKindAndLibrary(c(), "persons", "/lib"))->id, failed);
    EXPECT_EQ((*loadLatestRunningTaskJobByKindAndLibrary(c(), "name_categories", "/lib"))->id, pending);
    EXPECT_EQ((*loadLatestRunningTaskJobByKind(c(), "name_categories"))->id, pending);
    EXPECT_EQ((*loadLatestTaskJobByLibrary(c(), "/lib"))->id, failed);
    EXPECT_EQ((*loadLatestBackgroundTaskJob(c()))->id, failed);

    // No match is a success holding an empty optional. Persons has only paused and failed rows, so
    // the running-by-kind lookup finds nothing too.
    for (auto r : {loadLatestTaskJobByLibrary(c(), "/other"), loadLatestRunningTaskJobByLibrary(c(), "/other"),
                   loadLatestTaskJobByKindAndLibrary(c(), "persons", "/other"),
                   loadLatestRunningTaskJobByKind(c(), "persons")}) {
        ASSERT_TRUE(r);
        EXPECT_FALSE(*r);
    }
}

TEST_F(TaskJobStore, ResumableJobsAreThePendingAndRunningRowsNewestFirst) {
    // The rows sit in different libraries to show that the list spans all of them; only pending
    // and running rows qualify, latest update first.
    int64_t a = scanJob("/a", "scan", "running", "2024-01-01T00:00:00Z");
    int64_t b = scanJob("/b", "persons", "pending", "2024-01-03T00:00:00Z");
    scanJob("/c", "scan", "completed", "2024-01-04T00:00:00Z");
    scanJob("/c", "persons", "paused", "2024-01-04T00:00:00Z");
    auto listed = listResumableTaskJobs(c());
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), 2u);
    EXPECT_EQ((*listed)[0].id, b);
    EXPECT_EQ((*listed)[1].id, a);
}

TEST_F(TaskJobStore, LibraryExistsComparesTheNormalisedRoot) {
    // The argument is trimmed and loses its trailing slash before an exact comparison, so the
    // prefix "/lib" does not match.
    library("/lib/a", 1);
    EXPECT_TRUE(*libraryExists(c(), " /lib/a/ "));
    EXPECT_FALSE(*libraryExists(c(), "/lib"));
}

// ---- Lists ------------------------------------------------------------------

class TaskJobLists : public TaskJobStore {};

TEST_F(TaskJobLists, TabsSelectStatusesAndKindsFilterByStoredText) {
    scanJob("/lib", "scan", "running", "2024-01-01T00:00:00Z");
    scanJob("/lib", "persons", "paused", "2024-01-02T00:00:00Z");
    scanJob("/lib", "persons", "pending", "2024-01-03T00:00:00Z");
    scanJob("/lib", "scan", "failed", "2024-01-04T00:00:00Z");
    scanJob("/lib", "name_categories", "completed", "2024-01-05T00:00:00Z");
    scanJob("/lib", "scan", "Completed", "2024-01-06T00:00:00Z");
    scanJob("/other", "scan", "completed", "2024-01-07T00:00:00Z");
    struct Case {
        std::string kind, tab;
        int64_t count;
    };
    // Trace: running counts running, pending and paused rows (3); failed, completed and paused
    // each match one exact status, so "Completed" is missed. All, empty and unknown text like
    // "RUNNING" give all six /lib rows. The trimmed kind persons keeps its paused and pending
    // rows, and scan with completed gives 0.
    for (const auto& tc : std::vector<Case>{{"", "running", 3},
                                            {"", "failed", 1},
                                            {"", "completed", 1},
                                            {"", "paused", 1},
                                            {"", "all", 6},
                                            {"", "", 6},
                                            {"", "RUNNING", 6},
                                            {"persons", "", 2},
                                            {" persons ", "running", 2},
                                            {"scan", "completed", 0}}) {
        auto n = countScanJobsByLibraryAndFilter(c(), "/lib", tc.kind, tc.tab);
        ASSERT_TRUE(n) << n.error().message();
        EXPECT_EQ(*n, tc.count) << "kind=" << tc.kind << " tab=" << tc.tab;
        auto listed = listScanJobsByLibraryAndFilter(c(), "/lib", tc.kind, tc.tab, 100, 0);
        ASSERT_TRUE(listed);
        EXPECT_EQ(static_cast<int64_t>(listed->size()), tc.count) << "kind=" << tc.kind << " tab=" << tc.tab;
    }
    // A blank library path matches nothing instead of failing.
    EXPECT_EQ(*countScanJobsByLibraryAndFilter(c(), "  ", "", ""), 0);
}

TEST_F(TaskJobLists, PagesOrderByUpdateTimeThenLargerIdAndTolerateBadPaging) {
    int64_t a = scanJob("/lib", "scan", "completed", "2024-01-01T00:00:00Z");
    int64_t b = scanJob("/lib", "scan", "completed", "2024-01-01T00:00:00Z");
    int64_t c2 = scanJob("/lib", "scan", "completed", "2024-01-02T00:00:00Z");
    auto ids = [](const std::vector<ScanJobListEntry>& v) {
        std::vector<int64_t> out;
        for (const auto& e : v) out.push_back(e.id);
        return out;
    };
    // Order is update time descending, then larger id, so c2, b, a. A negative offset acts as 0,
    // limit 1 at offset 1 returns only b, and limit 0 returns an empty page.
    EXPECT_EQ(ids(*listScanJobsByLibraryAndFilter(c(), "/lib", "", "all", 10, -5)),
              (std::vector<int64_t>{c2, b, a}));
    EXPECT_EQ(ids(*listScanJobsByLibraryAndFilter(c(), "/lib", "", "all", 1, 1)), (std::vector<int64_t>{b}));
    EXPECT_TRUE(listScanJobsByLibraryAndFilter(c(), "/lib", "", "all", 0, 0)->empty());
    EXPECT_EQ(ids(*listScanJobs(c(), 2)), (std::vector<int64_t>{c2, b}));
}

TEST_F(TaskJobLists, AutoScanHistoryHoldsOnlyFinishedAutomaticScans) {
    // Only automatic scans that ended completed or failed qualify; the running one, the manual
    // scan and the automatic persons row are left out, and the later failed row lists first.
    int64_t done = scanJob("/lib", "scan", "completed", "2024-01-01T00:00:00Z", {{"trigger_source", q("auto")}});
    int64_t failed = scanJob("/lib", "scan", "failed", "2024-01-02T00:00:00Z", {{"trigger_source", q("auto")}});
    scanJob("/lib", "scan", "running", "2024-01-03T00:00:00Z", {{"trigger_source", q("auto")}});
    scanJob("/lib", "scan", "completed", "2024-01-04T00:00:00Z", {{"trigger_source", q("manual")}});
    scanJob("/lib", "persons", "completed", "2024-01-05T00:00:00Z", {{"trigger_source", q("auto")}});
    EXPECT_EQ(*countLibraryAutoScanJobs(c(), "/lib"), 2);
    auto listed = listLibraryAutoScanJobs(c(), "/lib", 10, 0);
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), 2u);
    EXPECT_EQ((*listed)[0].id, failed);
    EXPECT_EQ((*listed)[1].id, done);
    EXPECT_TRUE(listLibraryAutoScanJobs(c(), "/empty", 10, 0)->empty());
}

TEST_F(TaskJobLists, ListedRowWritesFinishTimeOnlyWhenSetAndUpdateTimeAlways) {
    // With update text "garbage", the JSON still writes updatedAt as the zero time. It omits
    // finishedAt and the empty error and current path, and derives the persons mode as video, like
    // the record loader.
    scanJob("/lib", "persons", "running", "garbage", {{"task_mode", q("")}, {"message", q("处理中")}});
    auto listed = listScanJobs(c(), 10);
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), 1u);
    json::object o = (*listed)[0].toJSON().as_object();
    EXPECT_FALSE(o.contains("finishedAt"));
    EXPECT_EQ(o.at("updatedAt").as_string(), "0001-01-01T00:00:00Z");
    EXPECT_EQ(o.at("taskMode").as_string(), "video");
    EXPECT_FALSE(o.contains("error"));
    EXPECT_FALSE(o.contains("currentPath"));
}

// ---- Purge reads --------------------------------------------------------------

TEST_F(TaskJobStore, LegacyUnownedLibrariesAreThoseWithoutAPositiveOwner) {
    // Rows whose second library() argument is 0 or negative are listed and the one with 1 is not;
    // the paths come back sorted, not in insertion order.
    library("/z", 0);
    library("/a", -1);
    library("/m", 1);
    EXPECT_EQ(*listLegacyUnownedLibraryPaths(c()), (std::vector<std::string>{"/a", "/z"}));
}

TEST_F(TaskJobStore, SubtitleFoldersComeFromTheNonBlankStableIdsOfTheLibrary) {
    // Stable ids are trimmed and blank ones dropped, and the library argument is trimmed too. Rows
    // of /other are excluded, and each id becomes a sorted subtitles/ path.
    video("/lib", "a.mp4", {{"stable_id", q("bbb")}});
    video("/lib", "b.mp4", {{"stable_id", q(" aaa ")}});
    video("/lib", "d.mp4", {{"stable_id", q("  ")}});
    video("/other", "e.mp4", {{"stable_id", q("ccc")}});
    EXPECT_EQ(*subtitleLibraryRelativeDirsByLibrary(c(), " /lib "),
              (std::vector<std::string>{"subtitles/aaa", "subtitles/bbb"}));
}

}  // namespace
}  // namespace selvane::store
