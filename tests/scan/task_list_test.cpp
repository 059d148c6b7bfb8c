// The merged task list over a real database: the empty paged shape, page
// size and page rules, tabs across the four sources, kind filters, the
// merge order, the paused persons repair and the user's view of libraries.
#include <gtest/gtest.h>

#include "scan/task_list.hpp"
#include "store/database_fixture.hpp"

namespace {

using selvane::Time;
using selvane::scan::buildScanJobsResponse;
using selvane::scan::DuplicateVideoScanStatus;
using selvane::scan::GlobalTaskEntry;
using selvane::scan::ScanJobsQuery;
using selvane::scan::ScanJobsResponse;
using selvane::scan::TaskListInputs;
using selvane::store::testing::q;
namespace json = boost::json;

TaskListInputs userOne() {
    TaskListInputs in;
    in.userID = 1;
    return in;
}

// The five query values in their order; empty ones as absent.
ScanJobsQuery query(std::string lib, std::string kind = "", std::string tab = "", std::string page = "",
                    std::string size = "") {
    ScanJobsQuery out;
    out.libraryPath = std::move(lib);
    out.taskKind = std::move(kind);
    out.taskTab = std::move(tab);
    out.page = std::move(page);
    out.pageSize = std::move(size);
    return out;
}

DuplicateVideoScanStatus dupStatus(bool running, std::string lib, const char* started, const char* finished = "") {
    DuplicateVideoScanStatus s;
    s.running = running;
    s.libraryPath = std::move(lib);
    s.startedAt = *Time::parse(started);
    if (*finished) s.finishedAt = *Time::parse(finished);
    return s;
}

class TaskListTest : public selvane::store::testing::DatabaseTest {
protected:
    void SetUp() override {
        DatabaseTest::SetUp();
        ASSERT_TRUE(selvane::store::ensureSubtitleSchema(*db));
        library("/mine", 1);
        library("/theirs", 2);
    }
    int64_t job(const std::string& lib, const std::string& kind, const std::string& status, const std::string& updated) {
        return insert("scan_jobs", {{"library_path", q(lib)},
                                    {"task_kind", q(kind)},
                                    {"status", q(status)},
                                    {"message", q("m")},
                                    {"updated_at", q(updated)}});
    }
    void subtitle(const std::string& code, const std::string& lib, const std::string& status,
                  const std::string& updated) {
        addVideo(code, code + ".mp4", lib);
        insert("subtitle_jobs", {{"video_unique_code", q(code)},
                                 {"library_path", q(lib)},
                                 {"status", q(status)},
                                 {"updated_at", q(updated)}});
    }
    void playback(const std::string& code, const std::string& lib, const std::string& status,
                  const std::string& updated) {
        addVideo(code, code + ".mp4", lib);
        insert("playback_jobs", {{"video_unique_code", q(code)},
                                 {"quality", q("low")},
                                 {"status", q(status)},
                                 {"updated_at", q(updated)}});
    }
    ScanJobsResponse paged(ScanJobsQuery query) {
        query.paged = true;
        auto r = buildScanJobsResponse(c(), query, inputs);
        EXPECT_TRUE(r) << (r ? "" : r.error().message());
        return r ? *r : ScanJobsResponse{};
    }
    ScanJobsResponse unpaged() {
        auto r = buildScanJobsResponse(c(), ScanJobsQuery{}, inputs);
        EXPECT_TRUE(r) << (r ? "" : r.error().message());
        return r ? *r : ScanJobsResponse{};
    }
    static std::vector<std::string> ids(const std::vector<GlobalTaskEntry>& entries) {
        std::vector<std::string> out;
        for (const auto& e : entries) out.push_back(e.id);
        return out;
    }

    TaskListInputs inputs = userOne();
};

TEST_F(TaskListTest, PagedFormWithoutALibraryIsTheEmptyShape) {
    job("/mine", "scan", "running", "2024-01-01T00:00:00Z");
    auto r = paged(query("", "", "", "1"));
    EXPECT_EQ(json::value(r.toJSON()), json::parse(R"({"jobs":[],"counts":{"totalCount":0,"runningCount":0,)"
                                                   R"("failedCount":0,"completedCount":0},"pagination":{"page":1,)"
                                                   R"("pageSize":20,"totalCount":0,"totalPages":0},"activeTab":"all"})"));
    // Another user's library reads as no library.
    EXPECT_TRUE(paged(query("/theirs")).jobs.empty());
    job("/theirs", "scan", "running", "2024-01-01T00:00:00Z");
    EXPECT_EQ(paged(query("/theirs")).counts.totalCount, 0);
}

TEST_F(TaskListTest, PageSizeAndPageFallBackAndClamp) {
    for (int i = 0; i < 45; i++) job("/mine", "scan", "completed", fmt::format("2024-01-01T00:00:{:02}Z", i));
    struct Case {
        std::string pageSize;
        std::string page;
        int64_t wantSize;
        int64_t wantPage;
        size_t wantJobs;
    };
    for (const Case& tc : {Case{"0", "1", 20, 1, 20}, Case{"-1", "", 20, 1, 20}, Case{"abc", "0", 20, 1, 20},
                           Case{"500", "1", 100, 1, 45}, Case{"20", "9", 20, 3, 5}, Case{"20", "x", 20, 1, 20}}) {
        SCOPED_TRACE(tc.pageSize + "/" + tc.page);
        auto r = paged(query("/mine", "", "", tc.page, tc.pageSize));
        EXPECT_EQ(r.pagination.pageSize, tc.wantSize);
        EXPECT_EQ(r.pagination.page, tc.wantPage);
        EXPECT_EQ(r.jobs.size(), tc.wantJobs);
        EXPECT_EQ(r.pagination.totalCount, 45);
    }
    // The last page holds the oldest five.
    auto last = paged(query("/mine", "", "", "3"));
    ASSERT_EQ(last.jobs.size(), 5u);
    EXPECT_EQ(last.jobs.back().updatedAt, *Time::parse("2024-01-01T00:00:00Z"));
}

TEST_F(TaskListTest, RunningTabTakesEveryUnfinishedEntryOfEverySource) {
    job("/mine", "scan", "pending", "2024-01-01T00:00:01Z");
    int64_t paused = job("/mine", "persons", "paused", "2024-01-01T00:00:02Z");
    job("/mine", "scan", "failed", "2024-01-01T00:00:03Z");
    job("/mine", "scan", "completed", "2024-01-01T00:00:04Z");
    subtitle("VID-000000000001", "/mine", "pending", "2024-01-01T00:00:05Z");
    playback("VID-000000000002", "/mine", "generating", "2024-01-01T00:00:06Z");
    playback("VID-000000000003", "/mine", "ready", "2024-01-01T00:00:07Z");
    inputs.duplicates.push_back(dupStatus(true, "/mine", "2024-01-01T00:00:08Z"));
    inputs.duplicates.push_back(dupStatus(true, "/theirs", "2024-01-01T00:00:09Z"));
    inputs.loadPersonCheckpointCounts = [&](int64_t id) -> selvane::Result<std::optional<selvane::scan::PersonCheckpointCounts>> {
        if (id != paused) return std::nullopt;
        return selvane::scan::PersonCheckpointCounts{37, 120};
    };

    auto r = paged(query("/mine", "", " Running "));
    EXPECT_EQ(r.activeTab, "running");
    EXPECT_EQ(r.counts.runningCount, 5);
    EXPECT_EQ(r.counts.failedCount, 1);
    EXPECT_EQ(r.counts.completedCount, 2);
    EXPECT_EQ(r.counts.totalCount, 8);
    EXPECT_EQ(r.pagination.totalCount, 5);
    EXPECT_EQ(ids(r.jobs)[0], "duplicate-/mine-" + std::to_string(Time::parse("2024-01-01T00:00:08Z")->unixNanos()));
    EXPECT_EQ(r.jobs[1].id, "playback-1");
    EXPECT_EQ(r.jobs[1].status, "running");
    EXPECT_EQ(r.jobs[1].message, "后台正在生成 360p");
    EXPECT_EQ(r.jobs[2].taskKind, "subtitles");
    EXPECT_EQ(r.jobs[3].id, fmt::format("scan-job-{}", paused));
    EXPECT_EQ(r.jobs[3].counters.progressCurrent, 37);
    EXPECT_EQ(r.jobs[3].counters.scannedVideos, 37);
    EXPECT_EQ(r.jobs[3].counters.progressTotal, 120);
    // The paged status is the newest entry whatever its status.
    ASSERT_TRUE(r.status);
    EXPECT_EQ(r.status->taskKind, "duplicate_videos");

    // Unpaged: the stored counters, no pending subtitle, no other user's scan.
    auto all = unpaged();
    for (const auto& e : all.jobs) {
        EXPECT_NE(e.libraryPath, "/theirs");
        EXPECT_NE(e.taskKind, "subtitles");
        if (e.id == fmt::format("scan-job-{}", paused)) {
            EXPECT_NE(e.counters.progressCurrent, 37);
        }
    }
    EXPECT_EQ(all.jobs.size(), 7u);
    EXPECT_EQ(all.counts.totalCount, 7);
    EXPECT_EQ(all.pagination.pageSize, 7);
    EXPECT_EQ(all.pagination.totalPages, 1);
}

TEST_F(TaskListTest, KindFilterChoosesTheSources) {
    job("/mine", "scan", "completed", "2024-01-01T00:00:01Z");
    job("/mine", "persons", "completed", "2024-01-01T00:00:02Z");
    subtitle("VID-000000000001", "/mine", "completed", "2024-01-01T00:00:03Z");
    playback("VID-000000000002", "/mine", "failed", "2024-01-01T00:00:04Z");
    DuplicateVideoScanStatus dup = dupStatus(false, "/mine", "2024-01-01T00:00:00Z", "2024-01-01T00:00:05Z");
    dup.error = "boom";
    inputs.duplicates.push_back(dup);
    struct Case {
        std::string kind;
        std::vector<std::string> kinds;
    };
    for (const Case& tc : {Case{"subtitles", {"subtitles"}}, Case{"playback_cache", {"playback_cache"}},
                           Case{"duplicate_videos", {"duplicate_videos"}}, Case{"persons", {"persons"}},
                           Case{"whatever", {"scan"}},
                           Case{"", {"duplicate_videos", "playback_cache", "subtitles", "persons", "scan"}}}) {
        SCOPED_TRACE(tc.kind);
        auto r = paged(query("/mine", tc.kind, "", "", "50"));
        std::vector<std::string> kinds;
        for (const auto& e : r.jobs) kinds.push_back(e.taskKind);
        EXPECT_EQ(kinds, tc.kinds);
        EXPECT_EQ(r.counts.totalCount, static_cast<int64_t>(tc.kinds.size()));
    }
    auto failed = paged(query("/mine", "duplicate_videos", "failed"));
    ASSERT_EQ(failed.jobs.size(), 1u);
    EXPECT_EQ(failed.jobs[0].status, "failed");
    EXPECT_EQ(failed.jobs[0].updatedAt, *Time::parse("2024-01-01T00:00:05Z"));
}

TEST_F(TaskListTest, EqualTimesKeepTaskJobsBeforeSubtitleJobs) {
    subtitle("VID-000000000001", "/mine", "completed", "2024-01-01T00:00:00Z");
    int64_t id = job("/mine", "scan", "completed", "2024-01-01T00:00:00Z");
    auto r = paged(query("/mine"));
    ASSERT_EQ(r.jobs.size(), 2u);
    EXPECT_EQ(r.jobs[0].id, fmt::format("scan-job-{}", id));
    EXPECT_EQ(r.jobs[1].taskKind, "subtitles");
}

TEST_F(TaskListTest, UnpagedStatusPrefersAnUnfinishedEntry) {
    job("/mine", "scan", "running", "2024-01-01T00:00:00Z");
    job("/mine", "scan", "completed", "2024-01-02T00:00:00Z");
    auto r = unpaged();
    ASSERT_TRUE(r.status);
    EXPECT_EQ(r.status->status, "running");
    EXPECT_EQ(r.jobs[0].status, "completed");
    auto p = paged(query("/mine"));
    ASSERT_TRUE(p.status);
    EXPECT_EQ(p.status->status, "completed");
}

}  // namespace
