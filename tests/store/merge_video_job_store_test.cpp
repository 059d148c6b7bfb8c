// The merge job rows: a record goes in and comes back whole, unfinished rows
// keep finished_at NULL, only pending and running rows are resumable, and
// clips that do not decode fail the list with the library named.
#include <gtest/gtest.h>

#include "store/database_fixture.hpp"
#include "store/merge_video_job_store.hpp"

namespace selvane::store {
namespace {

using testing::q;

// Each test starts from the shared database fixture, and c(), one() and exec() come from it.
class MergeVideoJobStoreTest : public testing::DatabaseTest {
protected:
    // Builds one job whose ID, library path and message carry padding and whose output path uses
    // backslashes, so a round trip shows whether the store trims and turns the separators. Every
    // call gives the same jobID, so rows are told apart by library path, and updatedSecond sets
    // the listing order.
    mergeVideoJobRecord job(const std::string& lib, std::string_view status, int64_t updatedSecond) {
        mergeVideoJobRecord j;
        j.jobID = " merge-1 ";
        j.libraryPath = " " + lib + " ";
        j.status = status;
        j.message = " 正在处理 ";
        j.outputRelativePath = "merged-clips\\abc\\merged-1.mp4";
        j.workRelativeDir = "merge-video-jobs/merge-1";
        libraryMediaAssetRecord clip;
        clip.assetType = "clip";
        clip.videoCode = "VID-000000000001";
        clip.fileName = "it's.mp4";
        clip.url = "/thumbnails/clips/s/clip-1.mp4";
        clip.startSecond = 1.5;
        clip.width = 1280;
        // The 5 ns fraction checks that clip times keep nanoseconds through the stored clips JSON.
        clip.createdAt = Time::fromUnix(1'700'000'000, 5);
        j.clips = {clip, clip};
        j.progressCurrent = 1;
        j.progressTotal = 3;
        j.selectedCount = 2;
        // The 123 ns fraction must survive as the stored text "2023-11-14T22:13:20.000000123Z".
        j.startedAt = Time::fromUnix(1'700'000'000, 123);
        j.updatedAt = Time::fromUnix(1'700'000'000 + updatedSecond);
        return j;
    }
};

// Stores rows for /a, /b, /c and /d with updatedAt offsets 1, 2, 3 and 0 seconds, then checks the
// raw columns, the resumable listing and a later replacement.
TEST_F(MergeVideoJobStoreTest, RecordsRoundTripAndOnlyUnfinishedOnesResume) {
    ASSERT_TRUE(upsertMergeVideoJob(c(), job("/a", "running", 1)));
    ASSERT_TRUE(upsertMergeVideoJob(c(), job("/b", "pending", 2)));
    auto done = job("/c", "completed", 3);
    done.finishedAt = Time::fromUnix(1'700'000'100);
    ASSERT_TRUE(upsertMergeVideoJob(c(), done));
    // Only built here; it is stored after the first listing, so that listing still sees /a as
    // running.
    auto failed = job("/a", "failed", 4);  // replaces the running row of /a
    failed.finishedAt = Time::fromUnix(1'700'000'100);
    // An offset of 0 makes /d the oldest resumable row.
    ASSERT_TRUE(upsertMergeVideoJob(c(), job("/d", "running", 0)));

    // A pending row given no finishedAt stores SQL NULL, not a zero time.
    EXPECT_EQ(one("SELECT finished_at FROM merge_video_jobs WHERE library_path = '/b'"), "NULL");
    // 1'700'000'100 is 100 s after 22:13:20Z, which gives 22:15:00Z.
    EXPECT_EQ(one("SELECT finished_at FROM merge_video_jobs WHERE library_path = '/c'"), "2023-11-14T22:15:00Z");
    EXPECT_EQ(one("SELECT output_relative_path FROM merge_video_jobs WHERE library_path = '/a'"),
              "merged-clips/abc/merged-1.mp4");
    EXPECT_EQ(one("SELECT started_at FROM merge_video_jobs WHERE library_path = '/a'"),
              "2023-11-14T22:13:20.000000123Z");

    auto listed = listResumableMergeVideoJobs(c());
    ASSERT_TRUE(listed) << listed.error().message();
    std::vector<std::string> libs;
    for (const auto& j : *listed) libs.push_back(j.libraryPath);
    // Newest updatedAt first: /b (+2), /a (+1), /d (+0). The completed /c row is left out.
    EXPECT_EQ(libs, (std::vector<std::string>{"/b", "/a", "/d"}));
    const auto& a = (*listed)[1];
    // The padded " merge-1 " and " 正在处理 " come back trimmed.
    EXPECT_EQ(a.jobID, "merge-1");
    EXPECT_EQ(a.message, "正在处理");
    EXPECT_EQ(a.progressCurrent, 1);
    EXPECT_EQ(a.progressTotal, 3);
    EXPECT_EQ(a.selectedCount, 2);
    EXPECT_EQ(a.startedAt, Time::fromUnix(1'700'000'000, 123));
    EXPECT_FALSE(a.finishedAt);
    ASSERT_EQ(a.clips.size(), 2u);
    EXPECT_EQ(a.clips[1].fileName, "it's.mp4");
    EXPECT_EQ(a.clips[1].url, "/thumbnails/clips/s/clip-1.mp4");
    EXPECT_EQ(a.clips[1].startSecond, 1.5);
    EXPECT_EQ(a.clips[1].createdAt, Time::fromUnix(1'700'000'000, 5));

    ASSERT_TRUE(upsertMergeVideoJob(c(), failed));
    listed = listResumableMergeVideoJobs(c());
    ASSERT_TRUE(listed);
    // Once /a is failed, only /b and /d stay resumable.
    EXPECT_EQ(listed->size(), 2u);
}

// Corrupts clips_json in place, because the store always writes valid JSON itself.
TEST_F(MergeVideoJobStoreTest, StoredClipsThatDoNotDecodeFailTheList) {
    ASSERT_TRUE(upsertMergeVideoJob(c(), job("/a", "running", 1)));
    // A clips column that holds only whitespace reads as an empty clip list, not an error.
    exec("UPDATE merge_video_jobs SET clips_json = ' '");
    auto blank = listResumableMergeVideoJobs(c());
    ASSERT_TRUE(blank) << blank.error().message();
    EXPECT_TRUE(blank->at(0).clips.empty());

    // A url given as a number fails decoding, and the error names the row's library path.
    exec("UPDATE merge_video_jobs SET clips_json = '[{\"url\": 5}]'");
    auto bad = listResumableMergeVideoJobs(c());
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().message().starts_with("decode merge video job clips for /a: ")) << bad.error().message();
}

}  // namespace
}  // namespace selvane::store
