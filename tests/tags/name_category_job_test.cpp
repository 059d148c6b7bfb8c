#include <gtest/gtest.h>

#include <mutex>

#include "scan/task_status.hpp"
#include "store/task_job_store.hpp"
#include "tags/name_category_job.hpp"
#include "tags/tag_fixture.hpp"

namespace selvane::tags {
namespace {

using testing::q;

// One progress report from a rebuild; the defaulted == lets whole vectors of steps be compared.
struct Step {
    int64_t done, total;
    std::string message;
    bool operator==(const Step&) const = default;
};

// Cancels the rebuild while it embeds, then answers as a stopped helper does.
class CancellingEmbedder : public ai::TextSemanticEmbedder {
public:
    CancelFunc cancel;
    // Cancels its own context, waits for it to end and returns the context's error, so the rebuild
    // fails partway through embedding.
    Result<ai::TextEmbeddings> EmbedTexts(const Context& ctx, const std::vector<std::string>&) override {
        cancel();
        ctx.wait();
        return fail(*ctx.err());
    }
};

class SameVectorEmbedder : public ai::TextSemanticEmbedder {
public:
    // Every text gets the same vector {1, 0}.
    Result<ai::TextEmbeddings> EmbedTexts(const Context&, const std::vector<std::string>& texts) override {
        ai::TextEmbeddings out;
        for (const auto& t : texts) out[t] = {1, 0};
        return out;
    }
};

class NameCategoryJob : public testing::TagDatabaseTest {
protected:
    void SetUp() override {
        TagDatabaseTest::SetUp();
        library("/lib", 1);
        scan::TaskRuntimeOptions o;
        o.stopWait = std::chrono::milliseconds(20000);
        rt = std::make_unique<scan::TaskRuntime>(*db, o);
    }
    void TearDown() override {
        // Runners are waited for before the runtime is reset and the database is torn down, so no
        // job thread still uses either.
        if (rt) rt->waitForRunners();
        rt.reset();
        TagDatabaseTest::TearDown();
    }
    // A video in a folder of the library: the folder names its category.
    void videoIn(const std::string& folder, int n) {
        for (int i = 0; i < n; ++i) {
            // codes runs across calls, so unique codes follow insertion order: in the merge test
            // Zootopia holds VID-1 to VID-5, 疯狂动物城 VID-6, 复仇者联盟 VID-7 and VID-8, and 复仇者 VID-9.
            std::string code = "VID-" + std::to_string(++codes);
            insert("videos", {{"unique_code", q(code)},
                              {"stable_id", q("s" + code)},
                              {"file_name", q(std::to_string(i) + ".mp4")},
                              {"current_path", q("/lib/" + folder + "/" + std::to_string(i) + ".mp4")},
                              {"library_path", q("/lib")}});
        }
    }
    std::vector<std::string> stored() {
        // Each category as "label:count", largest count first and then by label.
        return store::testing::column(
            *db, "SELECT label || ':' || video_count FROM video_name_categories ORDER BY video_count DESC, label");
    }
    std::string jobRow(const std::string& cols) {
        // The newest name_categories job row, as the column expression cols renders it.
        return one("SELECT " + cols + " FROM scan_jobs WHERE task_kind = 'name_categories' ORDER BY id DESC LIMIT 1");
    }

    std::unique_ptr<scan::TaskRuntime> rt;
    int codes = 0;
};

TEST_F(NameCategoryJob, EmptyLibraryReportsBothStepsAndStoresNothing) {
    // A stored "Old" category must be cleared by a rebuild that finds no videos.
    ASSERT_TRUE(replaceLibraryVideoNameCategories(c(), "/lib", {{"Old", "Old", {}}}, Time::now()));
    std::vector<Step> steps;
    auto counts = rebuildLibraryNameCategories(Context::background(), *db, {}, "/lib",
                                               [&](int64_t d, int64_t t, const std::string& m) {
                                                   steps.push_back({d, t, m});
                                               });
    ASSERT_TRUE(counts) << counts.error().message();
    EXPECT_EQ(counts->categories, 0);
    EXPECT_EQ(counts->videos, 0);
    // Both steps are reported even with nothing to do, each as 0 of 0.
    EXPECT_EQ(steps, (std::vector<Step>{{0, 0, "正在分析视频名称"}, {0, 0, "正在保存视频分组结果"}}));
    EXPECT_TRUE(stored().empty());
}

TEST_F(NameCategoryJob, RebuildMergesAliasesAndStoresSortedMembers) {
    videoIn("Zootopia", 5);
    videoIn("疯狂动物城", 1);
    videoIn("复仇者联盟", 2);
    videoIn("复仇者", 1);
    SameVectorEmbedder embedder;
    // A null progress callback is accepted.
    auto counts = rebuildLibraryNameCategories(Context::background(), *db, {&embedder, nullptr}, "/lib", nullptr);
    ASSERT_TRUE(counts) << counts.error().message();
    EXPECT_EQ(counts->categories, 3);
    EXPECT_EQ(counts->videos, 9);
    // Zootopia (5) and 疯狂动物城 (1) are stored as one category of 6 under the Chinese label, while
    // 复仇者联盟 and 复仇者 stay apart: 3 categories covering all 9 videos.
    EXPECT_EQ(stored(), (std::vector<std::string>{"疯狂动物城:6", "复仇者联盟:2", "复仇者:1"}));
    EXPECT_EQ(store::testing::column(*db,
                                     "SELECT m.video_unique_code FROM video_name_category_members m JOIN "
                                     "video_name_categories c ON c.id = m.category_id WHERE c.label = '复仇者联盟' "
                                     "ORDER BY m.id"),
              (std::vector<std::string>{"VID-7", "VID-8"}));
}

TEST_F(NameCategoryJob, CancelledEmbeddingKeepsTheStoredCategories) {
    videoIn("Inception", 2);
    // The stored "Old" row holding VID-1 must outlive the failed rebuild.
    ASSERT_TRUE(replaceLibraryVideoNameCategories(c(), "/lib", {{"Old", "Old", {"VID-1"}}}, Time::now()));
    CancellingEmbedder embedder;
    auto [ctx, cancel] = Context::withCancel(Context::background());
    embedder.cancel = cancel;
    auto counts = rebuildLibraryNameCategories(ctx, *db, {&embedder, nullptr}, "/lib", nullptr);
    ASSERT_FALSE(counts);
    EXPECT_TRUE(counts.error().is(kErrCanceled));
    // The cancelled rebuild never reaches the save step, so the old rows remain.
    EXPECT_EQ(stored(), (std::vector<std::string>{"Old:1"}));
}

TEST_F(NameCategoryJob, JobEndsAsItsRebuildDoes) {
    struct Case {
        std::string name;
        std::function<Result<NameCategoryRebuildCounts>(const Context&, const CategoryProgress&)> rebuild;
        std::string status, message, error;
    };
    // The success case ends at 4 of 4 and the failure case at 0 of 4. The row still shows 4/4 in
    // both, so the finished job records its progress as complete either way.
    const Case cases[] = {
        {"success",
         [](const Context&, const CategoryProgress& p) -> Result<NameCategoryRebuildCounts> {
             p(0, 4, "正在分析视频名称");
             p(4, 4, "正在保存视频分组结果");
             return NameCategoryRebuildCounts{2, 4};
         },
         "completed", "视频分组完成，共生成 2 个分类，命中 4 个视频", ""},
        {"failure",
         [](const Context&, const CategoryProgress& p) -> Result<NameCategoryRebuildCounts> {
             p(0, 4, "正在分析视频名称");
             return fail("boom");
         },
         "failed", "视频分组失败", "boom"},
    };
    for (const auto& c : cases) {
        // Each case installs its own runner. The lambda holds c by reference, which stays valid
        // because waitForRunners returns before the loop moves on.
        rt->setRunner(store::kTaskKindNameCategories,
                      makeNameCategoriesRunner([&](const Context& ctx, const std::string& path,
                                                   const CategoryProgress& p) {
                          EXPECT_EQ(path, "/lib");
                          return c.rebuild(ctx, p);
                      }));
        // The padded path with its trailing slash reaches the runner as "/lib".
        auto started = startNameCategoriesRebuild(*rt, " /lib/ ");
        ASSERT_TRUE(started) << started.error().message();
        EXPECT_TRUE(started->running);
        EXPECT_EQ(started->taskKind, "name_categories");
        rt->waitForRunners();
        // The completion message is built from the counts, 2 categories and 4 videos.
        EXPECT_EQ(jobRow("status || '|' || message || '|' || COALESCE(error_text, '')"), c.status + "|" + c.message + "|" + c.error)
            << c.name;
        EXPECT_EQ(jobRow("progress_current || '/' || progress_total"), "4/4") << c.name;
        EXPECT_FALSE(rt->currentStatus().running) << c.name;
        EXPECT_EQ(rt->currentStatus().message, c.message) << c.name;
    }
}

TEST_F(NameCategoryJob, StoppedJobIsWrittenFailedWithTheStopTexts) {
    // The runner sets running under the mutex and notifies, so the test knows the job is underway
    // before it tries a second start.
    std::mutex mu;
    std::condition_variable cv;
    bool running = false;
    rt->setRunner(store::kTaskKindNameCategories,
                  makeNameCategoriesRunner([&](const Context& ctx, const std::string&, const CategoryProgress& p)
                                               -> Result<NameCategoryRebuildCounts> {
                      p(0, 3, "正在分析视频名称");
                      {
                          std::lock_guard g(mu);
                          running = true;
                      }
                      cv.notify_all();
                      ctx.wait();
                      return fail(*ctx.err());
                  }));
    ASSERT_TRUE(startNameCategoriesRebuild(*rt, "/lib"));
    {
        std::unique_lock g(mu);
        cv.wait(g, [&] { return running; });
    }
    // A second start for the same library is refused while the first runs, with an error asking to
    // try again later.
    auto again = startNameCategoriesRebuild(*rt, "/lib");
    ASSERT_FALSE(again);
    EXPECT_NE(again.error().message().find("请稍后再试"), std::string::npos);
    // Stopping the library's job cancels the runner's context. The row is written failed with the
    // stop message and the deletion reason, and its progress is filled to 3/3.
    ASSERT_TRUE(rt->stopTaskJobByLibrary("/lib"));
    rt->waitForRunners();
    EXPECT_EQ(jobRow("status || '|' || message || '|' || COALESCE(error_text, '')"),
              "failed|视频分组已停止|name categories rebuild stopped because the library is being deleted");
    EXPECT_EQ(jobRow("progress_current || '/' || progress_total"), "3/3");
}

TEST_F(NameCategoryJob, InterruptedJobRunsAgainAfterARestart) {
    // A second connection creates a job row directly, as if an earlier process had left it
    // unfinished.
    auto c2 = db->conn();
    ASSERT_TRUE(c2);
    auto row = store::createNameCategoriesJob(*c2, "/lib", Time::now());
    ASSERT_TRUE(row);
    int runs = 0;
    rt->setRunner(store::kTaskKindNameCategories,
                  makeNameCategoriesRunner([&](const Context&, const std::string&, const CategoryProgress& p)
                                               -> Result<NameCategoryRebuildCounts> {
                      ++runs;
                      p(0, 0, "正在分析视频名称");
                      return NameCategoryRebuildCounts{};
                  }));
    // Restoring the scan state runs the pending row once and completes that same row id rather
    // than a new one.
    ASSERT_TRUE(rt->restoreScanState());
    rt->waitForRunners();
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(jobRow("id || '|' || status"), std::to_string(row->id) + "|completed");
}

}  // namespace
}  // namespace selvane::tags
