// The persons job runner through the task runtime: a start's reply, and the
// row every outcome leaves (completed, paused, failed, and a busy database
// that resumes the same job), with the follow-up an automatic job asks for.
#include <gtest/gtest.h>

#include <deque>

#include "persons_fixture.hpp"
#include "scan/task_runtime.hpp"
#include "scan/task_status.hpp"

namespace selvane::persons {
namespace {

using testing::axis;
using testing::ScriptedClassifier;

// Answers with the queued errors first, then like the scripted classifier.
class FailingClassifier : public ScriptedClassifier {
public:
    // Each queued error is returned once, from the front, and is counted as a call like a real
    // one.
    std::deque<std::string> errors;

    Result<FaceClassificationResponse> classifyLibrary(const Context& ctx, const FaceClassificationRequest& req,
                                                       const FaceProgressFn& onProgress) override {
        if (!errors.empty()) {
            std::string e = errors.front();
            errors.pop_front();
            ++calls;
            return fail(e);
        }
        return ScriptedClassifier::classifyLibrary(ctx, req, onProgress);
    }
};

class PersonsJobsTest : public testing::PersonsTest {
protected:
    // A zero busy resume delay makes a busy job's resume start at once. The fixture's classifier
    // and pipeline are replaced by ones wired to the runtime. Follow-up requests are recorded
    // under mu because the runner thread calls the hook.
    void SetUp() override {
        PersonsTest::SetUp();
        scan::TaskRuntimeOptions opts;
        opts.busyResumeDelay = std::chrono::milliseconds(0);
        rt = std::make_unique<scan::TaskRuntime>(*db, opts);
        failing = std::make_shared<FailingClassifier>();
        classifier = failing;
        PersonsDeps deps;
        deps.db = db.get();
        deps.thumbsDir = thumbs;
        deps.classifier = failing;
        deps.tasks = rt.get();
        deps.startNameCategoriesRebuild = [this](const std::string& path) -> Status {
            std::lock_guard g(mu);
            followUps.push_back(path);
            return ok();
        };
        pipeline = std::make_unique<PersonsPipeline>(deps);
        rt->setRunner("persons", pipeline->runner());
        for (int i = 1; i <= 3; ++i) {
            std::string code = fmt::format("v{:02}", i);
            addVideo(code, code + ".mp4");
            // v01 and v03 get axis 1 and v02 gets axis 0. The three faces therefore form 2
            // persons, the counts the completion message reports.
            failing->faces[code] = {axis(i % 2)};
        }
    }
    // Runners are drained before the runtime is destroyed, so no job thread is left using the
    // database the base fixture tears down.
    void TearDown() override {
        rt->waitForRunners();
        rt.reset();
        PersonsTest::TearDown();
    }
    // Columns in order: status, trigger, message, error text or empty, scanned videos, progress
    // current and total, and 1 if finished_at is set. Exactly one persons job row is expected, so
    // a busy resume must reuse that row.
    std::vector<std::string> jobRow() {
        auto rows = store::testing::rows(*db,
                                         "SELECT status, trigger_source, message, COALESCE(error_text, ''),"
                                         " scanned_videos, progress_current, progress_total,"
                                         " finished_at IS NOT NULL FROM scan_jobs WHERE task_kind = 'persons'");
        EXPECT_EQ(rows.size(), 1u);
        return rows.empty() ? std::vector<std::string>{} : rows[0];
    }
    std::vector<std::string> followed() {
        std::lock_guard g(mu);
        return followUps;
    }

    std::unique_ptr<scan::TaskRuntime> rt;
    std::shared_ptr<FailingClassifier> failing;
    std::mutex mu;
    std::vector<std::string> followUps;
};

TEST_F(PersonsJobsTest, AStartAnswersRunningAndTheJobEndsCompleted) {
    auto started = pipeline->startPersonsRebuild(lib);
    ASSERT_TRUE(started) << started.error().message();
    EXPECT_TRUE(started->running);
    EXPECT_EQ(started->taskKind, "persons");
    EXPECT_EQ(started->taskMode, "video");
    EXPECT_EQ(started->libraryPath, lib);
    rt->waitForRunners();
    // The completed row reports 3 scanned and 3 of 3 progress, with the completion message
    // carrying 3 videos, 3 faces and 2 persons.
    EXPECT_EQ(jobRow(), (std::vector<std::string>{"completed", "manual",
                                                  "人脸分类重建完成，共处理 3 个视频，提取 3 张人脸，归类为 2 个人物",
                                                  "", "3", "3", "3", "1"}));
    EXPECT_EQ(store::testing::one(*db, "SELECT COUNT(*) FROM persons WHERE library_path = '/lib'"), "2");
    // A manual job asks for nothing after it.
    EXPECT_TRUE(followed().empty());
}

// The first classifier call fails with the queued text. The automatic job must keep that text as
// error_text and still request the name categories rebuild for lib.
TEST_F(PersonsJobsTest, AFailedAutomaticJobKeepsItsErrorAndStillStartsTheNameCategories) {
    failing->errors = {"face script exited with status 1"};
    ASSERT_TRUE(pipeline->startAutoPersonsRebuild(lib));
    rt->waitForRunners();
    auto row = jobRow();
    ASSERT_EQ(row.size(), 8u);
    EXPECT_EQ(row[0], "failed");
    EXPECT_EQ(row[1], "auto");
    EXPECT_EQ(row[2], "人脸分类重建失败");
    EXPECT_EQ(row[3], "face script exited with status 1");
    EXPECT_EQ(row[7], "1");
    EXPECT_EQ(followed(), std::vector<std::string>{lib});
}

TEST_F(PersonsJobsTest, APauseAfterTheFirstVideoEndsPausedWithItsProgress) {
    // The pause is requested from inside the classifier while v01 is being answered. That video's
    // result is kept and no later video is asked for.
    failing->beforeAnswer = [this](const std::string& code) {
        if (code != "v01") return;
        auto job = store::loadScanJob(c(),
                                      std::string("SELECT ") + store::kScanJobColumns +
                                          " FROM scan_jobs WHERE task_kind = 'persons'",
                                      {});
        ASSERT_TRUE(job && *job);
        EXPECT_TRUE(rt->requestPauseTaskJob(**job));
    };
    ASSERT_TRUE(pipeline->startPersonsRebuild(lib));
    rt->waitForRunners();
    EXPECT_EQ(jobRow(), (std::vector<std::string>{"paused", "manual", scan::taskPausedMessage("persons"), "", "1",
                                                  "1", "3", "1"}));
    // Only one classifier call was made, so the paused job asked for none of v02 or v03.
    EXPECT_EQ(failing->calls.load(), 1);
}

// The first call fails with a locked-database error, which the runtime treats as busy and resumes
// under the same job id.
TEST_F(PersonsJobsTest, ABusyDatabaseResumesTheSameJobUntilItCompletes) {
    failing->errors = {"save person checkpoint: database is locked"};
    ASSERT_TRUE(pipeline->startPersonsRebuild(lib));
    // The busy run hands the job to a resume under the same id, which runs on.
    for (int i = 0; i < 6000 && jobRow().at(0) != "completed"; ++i) {
        rt->waitForRunners();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    rt->waitForRunners();
    auto row = jobRow();
    ASSERT_EQ(row.size(), 8u);
    EXPECT_EQ(row[0], "completed");
    EXPECT_EQ(row[3], "");
    EXPECT_EQ(row[4], "3");
    // 4 calls: the failed one plus one for each of the three videos on the resumed run.
    EXPECT_EQ(failing->calls.load(), 4);
}

}  // namespace
}  // namespace selvane::persons
