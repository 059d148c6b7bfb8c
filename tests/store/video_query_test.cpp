/*
 * Tests the SQL helpers behind video queries, either by their output or by running that output in
 * an in-memory SQLite database. It covers the escaped search pattern, the clause hiding
 * quarantined rows, the preferred thumbnail expression, sort key and direction normalization, the
 * playback history order and ID list parsing.
 */
#include <gtest/gtest.h>

#include <SQLiteCpp/SQLiteCpp.h>

#include "store/video_query.hpp"

namespace selvane::store {
namespace {

// Runs the pattern through SQLite's own LIKE with backslash as the escape, so the check is how
// SQLite reads it. LIKE ignores ASCII case, which the HELLO case relies on.
bool likeMatches(const std::string& text, const std::string& search) {
    SQLite::Database db(":memory:");
    SQLite::Statement st(db, "SELECT ? LIKE ? ESCAPE '\\'");
    st.bind(1, text);
    st.bind(2, buildVideoSearchPattern(search));
    st.executeStep();
    return st.getColumn(0).getInt() == 1;
}

TEST(VideoQuery, SearchPatternEscapesWildcardsLiterally) {
    // The input is trimmed, each %, _ and backslash gets a backslash before it, and the result is
    // wrapped in %. Empty or whitespace-only input becomes %%, which matches any text.
    EXPECT_EQ(buildVideoSearchPattern("  a%b_c\\d "), "%a\\%b\\_c\\\\d%");
    EXPECT_EQ(buildVideoSearchPattern(""), "%%");
    EXPECT_EQ(buildVideoSearchPattern(" \t "), "%%");

    struct Case { const char* text; const char* search; bool match; } cases[] = {
        {"100% done", "100%", true},  {"1000 done", "100%", false},
        {"my_file", "y_f", true},     {"myxfile", "y_f", false},
        {"a\\b", "a\\b", true},       {"ab", "a\\b", false},
        {"HELLO", "hello", true},
    };
    for (const auto& c : cases) EXPECT_EQ(likeMatches(c.text, c.search), c.match) << c.text << " / " << c.search;
}

// A blank alias falls back to the table name videos, a given alias is trimmed, and the clause is
// appended with AND.
TEST(VideoQuery, QuarantineExclusionAliases) {
    EXPECT_EQ(appendVideoQuarantineExclusion("SELECT 1 FROM videos WHERE missing = 0", "  "),
              "SELECT 1 FROM videos WHERE missing = 0 AND NOT EXISTS (SELECT 1 FROM video_quarantines q WHERE "
              "q.library_path = videos.library_path AND q.current_path = videos.current_path)");
    auto s = appendVideoQuarantineExclusion("", " v ");
    EXPECT_NE(s.find("q.library_path = v.library_path AND q.current_path = v.current_path"), std::string::npos);
}

// Video 1 takes its manual slot 4 over auto slot 2. Video 2 has no manual slot and takes auto slot
// 2. Video 3 takes its lowest slot, 1. Video 4's manual slot 9 has no thumbnail, so it falls to
// its lowest slot, 3. Video 5 has no thumbnails and gets NULL.
TEST(VideoQuery, PreferredThumbnailPicksManualAutoThenLowest) {
    SQLite::Database db(":memory:", SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    db.exec("CREATE TABLE videos(id INTEGER PRIMARY KEY, manual_cover_thumbnail_slot INTEGER, cover_thumbnail_slot INTEGER);"
            "CREATE TABLE thumbnails(id INTEGER PRIMARY KEY, video_id INTEGER, slot INTEGER, relative_path TEXT);"
            "INSERT INTO videos VALUES (1, 4, 2), (2, 0, 2), (3, 0, 0), (4, 9, 0), (5, 0, 1);"
            "INSERT INTO thumbnails(video_id, slot, relative_path) VALUES"
            " (1, 2, 'a2'), (1, 4, 'a4'), (2, 1, 'b1'), (2, 2, 'b2'), (3, 1, 'c1'), (3, 3, 'c3'), (4, 3, 'd3'), (4, 5, 'd5');");
    SQLite::Statement st(db, "SELECT v.id, " + preferredThumbnailRelativePathExpr("v") + " FROM videos v ORDER BY v.id");
    std::vector<std::string> got;
    while (st.executeStep()) got.push_back(st.getColumn(1).isNull() ? "NULL" : st.getColumn(1).getString());
    EXPECT_EQ(got, (std::vector<std::string>{"a4", "b2", "c1", "d3", "NULL"}));
}

// Keys are trimmed and lowercased, and anything unknown becomes added. Name defaults to ascending
// and other keys to descending. Only asc or desc, in any case and trimmed, override that default.
// Random takes no direction at all.
TEST(VideoQuery, SortKeysAndDirections) {
    EXPECT_EQ(normalizeVideoSort("  NAME "), "name");
    EXPECT_EQ(normalizeVideoSort("bogus"), "added");
    EXPECT_EQ(normalizeVideoSort(""), "added");
    EXPECT_EQ(normalizeLibraryThumbnailSort(" Random"), "random");

    struct Case { const char* dir; const char* key; const char* want; } cases[] = {
        {"DESC", "name", "desc"}, {"", "name", "asc"},   {"up", "name", "asc"},
        {"asc", "size", "asc"},   {"", "size", "desc"},  {"zzz", "size", "desc"},
        {"", "", "desc"},         {" ASC ", "bitrate", "asc"},
        {"asc", "random", ""},    {"desc", "RANDOM", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(normalizeVideoSortDirection(c.dir, c.key), c.want) << c.dir << "/" << c.key;
}

// The key is read without case. An empty key orders by last play time, then by total play seconds.
// The file name tie-breaker stays ascending, while the final id follows the direction.
TEST(VideoQuery, PlaybackHistoryOrder) {
    EXPECT_EQ(playbackHistoryOrderClause("DURATION", "asc"),
              "h.total_play_seconds ASC, h.last_played_at ASC, v.file_name COLLATE NOCASE ASC, v.id ASC");
    EXPECT_EQ(playbackHistoryOrderClause("", "x"),
              "h.last_played_at DESC, h.total_play_seconds DESC, v.file_name COLLATE NOCASE ASC, v.id DESC");
}

// Parsing trims each comma-separated item and drops non-numbers, zero, negatives and repeats,
// keeping first-seen order. The IN builder keeps duplicates and emits () for an empty list.
TEST(VideoQuery, IdLists) {
    EXPECT_EQ(parseInt64IDs(" 4, x,4 ,, 0, -3, 9 "), (std::vector<int64_t>{4, 9}));
    EXPECT_TRUE(parseInt64IDs("").empty());

    auto [sql, args] = buildInt64InClause("id IN ", {7, 7});
    EXPECT_EQ(sql, "id IN (?, ?)");
    EXPECT_EQ(args, (std::vector<int64_t>{7, 7}));
    auto [sql0, args0] = buildInt64InClause("id IN ", {});
    EXPECT_EQ(sql0, "id IN ()");
    EXPECT_TRUE(args0.empty());
}

}  // namespace
}  // namespace selvane::store
