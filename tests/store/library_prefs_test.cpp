/*
 * Tests the per-library preference setters on one seeded /v row. Each setter normalizes its input,
 * stores it and returns the stored form. Some setters also move updated_at; others, such as hiding
 * and the cover path, leave it alone. Setters given an unknown root fail with a not-found error
 * and write nothing. A separate test covers the free decoders that read stored preference texts.
 */
#include <gtest/gtest.h>

#include "store/library_store.hpp"
#include "store/database_fixture.hpp"

namespace selvane::store {
namespace {

using selvane::store::testing::q;

class LibraryPrefs : public selvane::store::testing::DatabaseTest {
protected:
    void SetUp() override {
        DatabaseTest::SetUp();
        // The old updated_at lets tests tell which setters bump it.
        library("/v", 1, {{"updated_at", q("2020-01-01T00:00:00Z")}});
    }
    std::string col(const std::string& column) {
        // The argument is pasted into the SQL as an expression, so tests can concatenate several
        // columns in one read.
        return one("SELECT " + column + " FROM libraries WHERE root_path = '/v'");
    }
};

TEST_F(LibraryPrefs, AutoScanAcceptsOnlyOffered) {
    auto bad = setLibraryAutoScanMinutes(c(), "/v", 15);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), "自动扫描间隔只支持 0、5、10 分钟");
    // The concatenation reads "0" then the old timestamp: the rejected 15 changed neither column.
    EXPECT_EQ(col("auto_scan_minutes || updated_at"), "02020-01-01T00:00:00Z");
    ASSERT_EQ(*setLibraryAutoScanMinutes(c(), "/v", 10), 10);
    EXPECT_EQ(col("auto_scan_minutes"), "10");
    EXPECT_NE(col("updated_at"), "2020-01-01T00:00:00Z");
}

// The first toggle sets is_pinned and a UTC pinned_at equal to the new updated_at; the second
// clears pinned_at to NULL.
TEST_F(LibraryPrefs, PinTwiceSetsThenClearsPinnedAt) {
    auto pinned = togglePinnedLibrary(c(), "/v");
    ASSERT_TRUE(pinned);
    EXPECT_TRUE(*pinned);
    EXPECT_EQ(col("is_pinned"), "1");
    EXPECT_EQ(col("pinned_at"), col("updated_at"));
    EXPECT_TRUE(col("pinned_at").ends_with("Z"));
    auto unpinned = togglePinnedLibrary(c(), "/v");
    ASSERT_TRUE(unpinned);
    EXPECT_FALSE(*unpinned);
    EXPECT_EQ(col("is_pinned || ' ' || COALESCE(pinned_at, 'NULL')"), "0 NULL");
}

TEST_F(LibraryPrefs, HidingLeavesUpdatedAt) {
    EXPECT_TRUE(*toggleHiddenLibrary(c(), "/v"));
    // Hiding does not move updated_at.
    EXPECT_EQ(col("is_hidden || ' ' || updated_at"), "1 2020-01-01T00:00:00Z");
    EXPECT_FALSE(*toggleHiddenLibrary(c(), "/v"));
}

TEST_F(LibraryPrefs, ThresholdsStoreOnlyOfferedSteps) {
    // Worked case: 209715200 bytes (200 × 1048576) is not accepted and becomes 0, yet "GT" is
    // still lowercased to gt. Duration 900 becomes 0 and its empty compare defaults to lt. 1080
    // with gt is kept.
    auto r = setLibraryVideoThresholdFilterPreference(c(), "/v", 209715200, "GT", 900, "", 1080, "gt");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->fileSize, 0);
    EXPECT_EQ(r->fileSizeCompare, "gt");
    EXPECT_EQ(r->duration, 0);
    EXPECT_EQ(r->durationCompare, "lt");
    EXPECT_EQ(r->resolution, 1080);
    EXPECT_EQ(r->resolutionCompare, "gt");
    EXPECT_EQ(col("video_file_size_filter || video_file_size_filter_compare || ',' || video_duration_filter || "
                  "video_duration_filter_compare || ',' || video_resolution_filter || video_resolution_filter_compare"),
              "0gt,0lt,1080gt");
}

TEST_F(LibraryPrefs, SortModeAndNames) {
    struct SortCase {
        const char* key;
        const char* dir;
        const char* sort;
        const char* direction;
    };
    // "Random" lowercases and clears the direction even though asc was given. An empty direction
    // for name becomes asc, and an unknown key falls back to added with desc.
    for (auto cs : {SortCase{"Random", "asc", "random", ""}, SortCase{"name", "", "name", "asc"},
                    SortCase{"size", "ASC", "size", "asc"}, SortCase{"whatever", "", "added", "desc"}}) {
        auto r = setLibraryVideoSortPreference(c(), "/v", cs.key, cs.dir);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->sort, cs.sort);
        EXPECT_EQ(r->direction, cs.direction);
        EXPECT_EQ(col("video_sort || '/' || video_sort_direction"), std::string(cs.sort) + "/" + cs.direction);
    }
    struct ModeCase {
        const char* in;
        const char* name;
        const char* stored;
    };
    // Stored codes are single 0, grid 1, minimal 2; padding is trimmed, and an unknown or empty
    // mode becomes grid.
    for (auto cs : {ModeCase{" minimal ", "minimal", "2"}, ModeCase{"Poster", "grid", "1"}, ModeCase{"", "grid", "1"},
                    ModeCase{"single", "single", "0"}}) {
        EXPECT_EQ(*setLibraryThumbnailMode(c(), "/v", cs.in), cs.name);
        EXPECT_EQ(col("thumbnail_mode"), cs.stored);
    }
    // A blank name is stored as an empty string.
    ASSERT_TRUE(setLibraryDisplayName(c(), "/v", "   "));
    EXPECT_EQ(col("display_name"), "");
    ASSERT_TRUE(setLibraryDisplayName(c(), "/v", " Films "));
    EXPECT_EQ(col("display_name"), "Films");
}

TEST_F(LibraryPrefs, CoverPathReturnsPrevious) {
    // The previous path is returned, empty on first set; updated_at is left alone.
    EXPECT_EQ(*setLibraryThumbnailPath(c(), "/v", "covers/1.jpg"), "");
    EXPECT_EQ(*setLibraryThumbnailPath(c(), "/v", "covers/2.jpg"), "covers/1.jpg");
    EXPECT_EQ(col("thumbnail_path || ' ' || updated_at"), "covers/2.jpg 2020-01-01T00:00:00Z");
}

TEST_F(LibraryPrefs, ListsAreCleanedAndStoredCompact) {
    // Entries are trimmed, blanks are dropped and repeats removed, keeping the first occurrence;
    // the result is stored as JSON without spaces.
    auto order = setLibraryDetailActionOrder(c(), "/v", {" like ", "like", "", "gif"});
    ASSERT_TRUE(order);
    EXPECT_EQ(*order, (std::vector<std::string>{"like", "gif"}));
    EXPECT_EQ(col("detail_action_order"), "[\"like\",\"gif\"]");
    ASSERT_TRUE(setLibraryDetailActionOrder(c(), "/v", {"  "}));
    EXPECT_EQ(col("detail_action_order"), "[]");

    library("/w", 1);
    library("/other", 2);
    // User 1 owns /v and /w, so two rows change; /other belongs to user 2 and is skipped.
    auto count = setLibraryDetailActionOrderForUser(c(), 1, {"a"});
    ASSERT_TRUE(count);
    EXPECT_EQ(*count, 2);
    EXPECT_EQ(*setLibraryDetailActionOrderForUser(c(), 99, {"a"}), 0);

    // Non-positive ids and repeats are dropped; the empty list is stored as [] rather than left
    // out.
    auto tags = setLibraryVideoTagFilterPreference(c(), "/v", {3, 3, 0, -2, 5}, {}, {7});
    ASSERT_TRUE(tags);
    EXPECT_EQ(tags->tagIDs, (std::vector<int64_t>{3, 5}));
    EXPECT_EQ(col("video_tag_filter_ids || ' ' || video_tagged_group_filter_ids || ' ' || video_untagged_group_filter_ids"),
              "[3,5] [] [7]");
}

TEST_F(LibraryPrefs, UnknownRootIsNotFoundAndChangesNothing) {
    std::string want = "library not found: /nope";
    EXPECT_EQ(togglePinnedLibrary(c(), "/nope").error().message(), want);
    EXPECT_EQ(toggleHiddenLibrary(c(), "/nope").error().message(), want);
    EXPECT_EQ(setLibraryAutoScanMinutes(c(), "/nope", 5).error().message(), want);
    EXPECT_EQ(setLibraryThumbnailMode(c(), "/nope", "grid").error().message(), want);
    EXPECT_EQ(setLibraryThumbnailPath(c(), "/nope", "x").error().message(), want);
    EXPECT_EQ(setLibraryDisplayName(c(), "/nope", "x").error().message(), want);
    EXPECT_EQ(setLibraryDetailActionOrder(c(), "/nope", {"x"}).error().message(), want);
    EXPECT_EQ(setLibraryVideoSortPreference(c(), "/nope", "name", "").error().message(), want);
    EXPECT_EQ(setLibraryVideoTagFilterPreference(c(), "/nope", {1}, {}, {}).error().message(), want);
    EXPECT_EQ(setLibraryVideoThresholdFilterPreference(c(), "/nope", 0, "", 0, "", 0, "").error().message(), want);
    // Only the fixture's /v remains, so no failed setter inserted a row.
    EXPECT_EQ(one("SELECT COUNT(*) FROM libraries"), "1");
}

TEST(LibraryPrefDecoders, StoredTextsDecodeTolerantly) {
    // Tag ids decode to nullopt when the text is invalid and to an empty vector when it is an
    // empty list or null. That lets callers tell bad data from no filter.
    EXPECT_EQ(parseLibraryVideoTagFilterIDs("[0,4,4,9]"), (std::vector<int64_t>{4, 9}));
    EXPECT_EQ(parseLibraryVideoTagFilterIDs(" [] "), std::vector<int64_t>{});
    EXPECT_EQ(parseLibraryVideoTagFilterIDs("null"), std::vector<int64_t>{});
    EXPECT_EQ(parseLibraryVideoTagFilterIDs("[1,\"2\"]"), std::nullopt);
    EXPECT_EQ(parseLibraryVideoTagFilterIDs("[1.5]"), std::nullopt);
    EXPECT_EQ(parseLibraryVideoTagFilterIDs(""), std::nullopt);
    EXPECT_EQ(parseLibraryVideoTagFilterIDs("{}"), std::nullopt);
    // The action-order decoder has no failure value: any invalid text yields an empty list.
    EXPECT_TRUE(parseLibraryDetailActionOrder("").empty());
    EXPECT_TRUE(parseLibraryDetailActionOrder("not json").empty());
    EXPECT_TRUE(parseLibraryDetailActionOrder("[1]").empty());
    EXPECT_EQ(parseLibraryDetailActionOrder("[\"b\",\" a\",\"b\"]"), (std::vector<std::string>{"b", "a"}));
    EXPECT_EQ(normalizeStringList({" x", "x ", "", "  ", "y"}), (std::vector<std::string>{"x", "y"}));
    // The result is tested only for truth: 0 is accepted and a negative value is not.
    EXPECT_TRUE(parseAutoScanIntervalMinutes(0));
    EXPECT_FALSE(parseAutoScanIntervalMinutes(-5));
}

}  // namespace
}  // namespace selvane::store
