// The clip job rows: what an upsert writes and a load reads back, which rows
// a restore resumes and in what order, and the exact-path clip lookup.
#include <gtest/gtest.h>

#include "store/database_fixture.hpp"
#include "store/video_clip_job_store.hpp"
#include "store/video_store.hpp"

namespace selvane::store {
namespace {

using testing::q;

// Fixture with a helper that yields a baseline clip job, which each test adjusts before upserting.
class VideoClipJobStoreTest : public testing::DatabaseTest {
protected:
    // Builds a job in library /lib with output clips/s/<code>.mp4, created and started at one
    // fixed time; parseOrZero means a malformed updatedAt gives the zero time instead of failing.
    videoClipJobRecord job(const std::string& code, std::string_view status, const std::string& updatedAt) {
        videoClipJobRecord j;
        j.videoCode = code;
        j.libraryPath = "/lib";
        j.status = status;
        j.outputRelativePath = "clips/s/" + code + ".mp4";
        j.createdAt = j.startedAt = Time::parseOrZero("2024-01-01T00:00:00Z");
        j.updatedAt = Time::parseOrZero(updatedAt);
        return j;
    }
};

TEST_F(VideoClipJobStoreTest, UpsertWritesEveryColumnAndLoadReadsItBack) {
    addVideo("VID-000000000001", "a.mp4");
    // Code and status carry spaces, and the update time has a +02:00 offset with nanoseconds, to
    // show what the upsert normalises.
    videoClipJobRecord j = job(" VID-000000000001 ", " running ", "2024-01-02T03:04:05.123456789+02:00");
    j.libraryPath = " /lib ";
    j.message = " 后台正在生成短视频。 ";
    j.outputRelativePath = "clips\\s\\a.mp4";
    j.startSecond = 1.5;
    j.endSecond = 4.25;
    j.durationSeconds = 2.75;
    j.width = 1280;
    j.progressCurrent = 20;
    j.progressTotal = 100;
    ASSERT_TRUE(upsertVideoClipJob(c(), j));
    // Trace: code, library, status and message are trimmed, and backslashes in the output path
    // become slashes. 03:04:05+02:00 is stored as 01:04:05Z with all nine fraction digits, and the
    // unset finish time is NULL.
    EXPECT_EQ(one("SELECT video_unique_code || '|' || library_path || '|' || status || '|' || message || '|' || "
                  "output_relative_path || '|' || updated_at || '|' || COALESCE(finished_at, 'NULL') FROM "
                  "video_clip_jobs"),
              "VID-000000000001|/lib|running|后台正在生成短视频。|clips/s/a.mp4|2024-01-02T01:04:05.123456789Z|NULL");

    // The second write replaces the row, with a finish time now.
    j.status = "completed";
    j.finishedAt = Time::parseOrZero("2024-01-03T00:00:00Z");
    ASSERT_TRUE(upsertVideoClipJob(c(), j));
    // The load trims the code. The second upsert replaced the single row rather than adding one,
    // and the numeric fields and finish time round-trip.
    auto loaded = loadVideoClipJob(c(), "  VID-000000000001");
    ASSERT_TRUE(loaded && *loaded);
    EXPECT_EQ((*loaded)->status, "completed");
    EXPECT_EQ((*loaded)->outputRelativePath, "clips/s/a.mp4");
    EXPECT_EQ((*loaded)->endSecond, 4.25);
    EXPECT_EQ((*loaded)->width, 1280);
    ASSERT_TRUE((*loaded)->finishedAt);
    EXPECT_EQ((*loaded)->finishedAt->rfc3339Nano(), "2024-01-03T00:00:00Z");
    EXPECT_EQ(one("SELECT COUNT(*) FROM video_clip_jobs"), "1");

    // An unknown code succeeds with an empty optional.
    auto none = loadVideoClipJob(c(), "VID-000000000009");
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);

    // A stored time that does not parse reads as zero.
    exec("UPDATE video_clip_jobs SET created_at = 'soon'");
    loaded = loadVideoClipJob(c(), "VID-000000000001");
    ASSERT_TRUE(loaded && *loaded);
    EXPECT_TRUE((*loaded)->createdAt.isZero());
}

TEST_F(VideoClipJobStoreTest, ResumableJobsArePendingOrRunningNewestFirst) {
    struct Case {
        const char* code;
        const char* status;
        const char* updatedAt;
    };
    // Completed and failed rows are not listed, and pending leads as the newest. The two running
    // rows share an update time, so their order, 005 before 001, comes from the tie-break alone.
    const Case cases[] = {
        {"VID-000000000001", "running", "2024-01-02T00:00:00Z"},
        {"VID-000000000002", "pending", "2024-01-03T00:00:00Z"},
        {"VID-000000000003", "completed", "2024-01-04T00:00:00Z"},
        {"VID-000000000004", "failed", "2024-01-05T00:00:00Z"},
        {"VID-000000000005", "running", "2024-01-02T00:00:00Z"},
    };
    for (const auto& tc : cases) {
        addVideo(tc.code, std::string(tc.code) + ".mp4");
        ASSERT_TRUE(upsertVideoClipJob(c(), job(tc.code, tc.status, tc.updatedAt)));
    }
    auto listed = listResumableVideoClipJobs(c());
    ASSERT_TRUE(listed);
    std::vector<std::string> codes;
    for (const auto& j : *listed) codes.push_back(j.videoCode);
    EXPECT_EQ(codes, (std::vector<std::string>{"VID-000000000002", "VID-000000000005", "VID-000000000001"}));
}

TEST_F(VideoClipJobStoreTest, ClipLookupMatchesTheVideoAndTheExactPath) {
    int64_t id = addVideo("VID-000000000001", "a.mp4");
    addVideo("VID-000000000002", "b.mp4");
    ASSERT_TRUE(insertVideoClip(c(), id, "clips/s/a.mp4", 1280, 0, Time::now(), 1, 3, 2));
    struct Case {
        const char* code;
        const char* path;
        bool want;
    };
    // Matching trims the code and turns backslashes into slashes, but is case-sensitive on the
    // path and requires the clip to belong to that video; an empty code or path gives false rather
    // than an error.
    const Case cases[] = {
        {"VID-000000000001", "clips/s/a.mp4", true},
        {" VID-000000000001 ", "clips\\s\\a.mp4", true},
        {"VID-000000000002", "clips/s/a.mp4", false},
        {"VID-000000000001", "clips/s/A.mp4", false},
        {"VID-000000000001", "", false},
        {"", "clips/s/a.mp4", false},
    };
    for (const auto& tc : cases) {
        auto got = videoClipExistsByRelativePath(c(), tc.code, tc.path);
        ASSERT_TRUE(got);
        EXPECT_EQ(*got, tc.want) << tc.code << " " << tc.path;
    }
}

}  // namespace
}  // namespace selvane::store
