// Library deletion through its route and the deletes the application object
// hands down: the rows of every table owner go in one transaction, or none.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "library/library_delete_route.hpp"
#include "library/library_routes_fixture.hpp"

namespace selvane::library::testing {
namespace {

using selvane::store::testing::q;

class LibraryDeleteRoute : public LibraryRoutesTest {
protected:
    // The library with a video, a persons job, and a row in every table of
    // persons and of the name categories.
    void populate(const std::string& root) {
        library(root, kUser);
        std::string code = "VID-" + root.substr(1);
        video(root, "a.mp4", {{"unique_code", q(code)}});
        std::string job = std::to_string(insert("scan_jobs", {{"library_path", q(root)}, {"task_kind", q("persons")}}));
        insert("persons_job_checkpoints", {{"job_id", job}, {"library_path", q(root)}});
        insert("persons_job_checkpoint_persons", {{"job_id", job}, {"person_key", q("person_0")}});
        insert("persons_video_cache", {{"job_id", job}, {"library_path", q(root)}, {"video_unique_code", q(code)}});
        std::string person = std::to_string(insert("persons", {{"library_path", q(root)}}));
        insert("faces", {{"person_id", person}, {"library_path", q(root)}, {"video_unique_code", q(code)}});
        std::string category = std::to_string(insert("video_name_categories", {{"library_path", q(root)}}));
        insert("video_name_category_members", {{"category_id", category}, {"video_unique_code", q(code)}});
    }

    // The library's row count in each table that holds its rows.
    std::map<std::string, int64_t> rowsOf(const std::string& root) {
        std::map<std::string, int64_t> out;
        for (const char* table : {"scan_jobs", "persons_job_checkpoints", "persons_video_cache", "persons", "faces",
                                  "video_name_categories", "videos"}) {
            out[table] = std::stoll(one(fmt::format("SELECT COUNT(*) FROM {} WHERE library_path = {}", table, q(root))));
        }
        out["libraries"] = std::stoll(one("SELECT COUNT(*) FROM libraries WHERE root_path = " + q(root)));
        return out;
    }

    http::RecordedResponse remove(const std::string& root) {
        return call(handleDeleteLibrary, "POST", "/api/libraries/delete", fmt::format(R"({{"path":"{}"}})", root));
    }
};

TEST_F(LibraryDeleteRoute, EveryOwnersRowsGoInOneTransactionOrNone) {
    populate("/v");
    populate("/w");
    auto before = rowsOf("/v");
    for (const auto& [table, n] : before) ASSERT_GT(n, 0) << table;
    auto other = rowsOf("/w");

    // The name categories' delete runs after the persons' one: its failure
    // takes theirs back too, and the store's own deletes.
    exec("CREATE TRIGGER refuse_category_delete BEFORE DELETE ON video_name_categories"
         " BEGIN SELECT RAISE(ABORT, 'refused'); END");
    auto refused = remove("/v");
    EXPECT_EQ(refused.code, 400);
    EXPECT_EQ(errorOf(refused), "delete video name categories for /v: refused");
    EXPECT_EQ(rowsOf("/v"), before);
    EXPECT_EQ(one("SELECT COUNT(*) FROM persons_job_checkpoint_persons"), "2");

    exec("DROP TRIGGER refuse_category_delete");
    auto done = remove("/v");
    EXPECT_EQ(done.code, 200);
    EXPECT_EQ(messageOf(done), "已删除视频库 /v");
    for (const auto& [table, n] : rowsOf("/v")) EXPECT_EQ(n, 0) << table;
    EXPECT_EQ(one("SELECT COUNT(*) FROM persons_job_checkpoint_persons"), "1");
    EXPECT_EQ(one("SELECT COUNT(*) FROM video_name_category_members"), "1");
    EXPECT_EQ(rowsOf("/w"), other);
}

}  // namespace
}  // namespace selvane::library::testing
