// Person rows: the mixed rule in C++ and in SQL agree at their boundaries,
// the three list orders with both directions, paging, and the row mapping.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "persons/person_rows.hpp"
#include "store/database_fixture.hpp"

namespace selvane::persons {
namespace {

using store::testing::q;

// Each test starts from a fresh database with the library lib registered. Person rows are inserted
// directly as SQL values, so every rule under test is read back through the persons functions
// rather than set through them.
class PersonRowsTest : public store::testing::DatabaseTest {
protected:
    void SetUp() override {
        DatabaseTest::SetUp();
        library(lib, 1);
    }

    // Counts and quality are written as SQL literals and text columns are quoted with q. A key the
    // caller passes is kept even when it is empty, because only its presence is checked. Otherwise
    // each call draws person_1, person_2 and so on from the keys counter, so rows never collide on
    // the key.
    int64_t person(int64_t faces, int64_t videos, double quality, store::testing::Values extra = {}) {
        extra["library_path"] = q(lib);
        extra["face_count"] = std::to_string(faces);
        extra["video_count"] = std::to_string(videos);
        // fmt's default double format is the shortest text that round-trips, so 0.31 is stored as
        // 0.31, which keeps the boundary cases exact.
        extra["avg_quality"] = fmt::format("{}", quality);
        if (!extra.count("person_key")) extra["person_key"] = q(fmt::format("person_{}", ++keys));
        if (!extra.count("created_at")) extra["created_at"] = q("2024-01-01T00:00:00Z");
        // The default updated_at has a fractional second; the row mapping test expects this exact
        // text back in the JSON.
        if (!extra.count("updated_at")) extra["updated_at"] = q("2024-02-03T04:05:06.5Z");
        return insert("persons", extra);
    }

    // A face of the person in the video with that code.
    void face(int64_t personID, const std::string& code, int index = 0) {
        // The index tells apart faces of different persons in the same video: tieBig's face in
        // VID-A uses index 1 while early's uses 0.
        insert("faces", {{"person_id", std::to_string(personID)},
                         {"library_path", q(lib)},
                         {"video_unique_code", q(code)},
                         {"face_index", std::to_string(index)},
                         {"crop_path", q("faces/x/" + code + ".jpg")}});
    }

    // Both play columns get the same time. A later test changes only last_played_at and the order
    // moves, which shows recent-play reads that column.
    void played(const std::string& code, const std::string& at) {
        insert("video_playback_history",
               {{"video_unique_code", q(code)}, {"first_played_at", q(at)}, {"last_played_at", q(at)}});
    }

    // Returns the page's ids in the order they come back. A failed page records a failure with its
    // message and yields an empty list, so the following comparison also fails. A limit of 0
    // returns every row, and a negative offset is treated as 0.
    std::vector<int64_t> ids(std::string_view sort, std::string_view direction, int64_t minFaces = 0,
                             int64_t limit = 0, int64_t offset = 0) {
        auto page = listPersonsPage(c(), lib, sort, direction, minFaces, limit, offset);
        EXPECT_TRUE(page) << page.error().message();
        std::vector<int64_t> out;
        if (page)
            for (const auto& p : *page) out.push_back(p.id);
        return out;
    }

    std::string lib = "/lib";
    int keys = 0;
};

TEST_F(PersonRowsTest, MixedRuleAgreesInCodeAndQueryAtItsBoundaries) {
    struct Case {
        int64_t faces, videos;
        double quality;
        bool mixed;
    };
    // Ratios are faces over videos: 33/15 is exactly 2.2 and is still mixed, 34/15 is about 2.27
    // and is not. 200/80 is 2.5, which is mixed only through the crowded rule with at least 80
    // videos and quality below 0.38.
    const Case cases[] = {
        {30, 15, 0.31, true},    // the smallest mixed person
        {29, 15, 0.10, false},   // below 30 faces never
        {29, 100, 0.0, false},
        {30, 14, 0.31, false},   // 14 videos miss the scattered rule
        {33, 15, 0.31, true},    // a ratio of exactly 2.2 still counts
        {34, 15, 0.31, false},   // ratio 2.27
        {30, 15, 0.32, false},   // quality 0.32 is not below the bound
        {200, 80, 0.37, true},   // the crowded rule, ratio 2.5
        {200, 80, 0.38, false},
        {200, 79, 0.37, false},
        {30, 0, 0.10, false},    // no videos: ratio 30
    };
    // Only non-mixed ids are kept here, because the list and the count are expected to leave mixed
    // persons out while getPerson still returns them.
    std::vector<int64_t> visible;
    for (const auto& tc : cases) {
        SCOPED_TRACE(fmt::format("{} faces, {} videos, quality {}", tc.faces, tc.videos, tc.quality));
        EXPECT_EQ(shouldFlagMixedPerson(tc.faces, tc.videos, tc.quality), tc.mixed);
        int64_t id = person(tc.faces, tc.videos, tc.quality);
        if (!tc.mixed) visible.push_back(id);
        auto read = getPerson(c(), id);
        ASSERT_TRUE(read) << read.error().message();
        EXPECT_EQ(read->isMixed, tc.mixed);
        // A non-mixed person must carry an empty hint, not merely a missing flag.
        EXPECT_EQ(read->mixedHint, tc.mixed ? std::string(kMixedPersonHint) : "");
    }
    // The list comes back in videos order, so it is sorted by id before comparing. Only membership
    // is checked here; visible is already ascending because ids grow with insertion order.
    auto listed = ids("videos", "asc");
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(listed, visible);
    // With no face minimum the count must hide the same mixed rows the list hides.
    auto n = countPersons(c(), lib, 0);
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, static_cast<int64_t>(visible.size()));
}

TEST_F(PersonRowsTest, MixedPersonReadByIdCarriesHintInJSON) {
    int64_t id = person(30, 15, 0.31);
    auto read = getPerson(c(), id);
    ASSERT_TRUE(read);
    auto o = read->toJSON().as_object();
    EXPECT_TRUE(o.at("isMixed").as_bool());
    EXPECT_EQ(o.at("mixedHint").as_string(), kMixedPersonHint);

    // Only one person exists, so id + 100 has no row. The lookup is expected to fail with a
    // message naming that id.
    auto missing = getPerson(c(), id + 100);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), fmt::format("person not found: {}", id + 100));
}

// Sort words are trimmed and lower-cased. Any unknown or empty word falls back to videos, and a
// direction word like " ASC " given as a sort is also just unknown. Every sort here ends with the
// direction desc.
TEST_F(PersonRowsTest, SortWordsNormalise) {
    struct Case {
        std::string in, sort, direction;
    };
    const Case cases[] = {
        {" RECENT-PLAY ", "recent-play", "desc"},
        {"Faces", "faces", "desc"},
        {"videos", "videos", "desc"},
        {"name", "videos", "desc"},
        {"", "videos", "desc"},
        {" ASC ", "videos", "asc"},
        {"up", "videos", "desc"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.in);
        EXPECT_EQ(normalizePersonSort(tc.in), tc.sort);
    }
    EXPECT_EQ(normalizePersonSortDirection(" ASC "), "asc");
    // Only the exact word asc, after trimming and case folding, selects ascending; ascending and
    // the empty string both give desc.
    EXPECT_EQ(normalizePersonSortDirection("ascending"), "desc");
    EXPECT_EQ(normalizePersonSortDirection(""), "desc");
}

// Worked order for videos desc: c1 and a both have 5 videos and 10 faces, and c1's 0.9 quality
// puts it first. Next come e and b with 3 videos, fully tied, so the larger id e goes first. d is
// last. In asc the quality tie-break still puts c1 before a, while the id tie-break flips to b
// before e.
TEST_F(PersonRowsTest, PlainOrdersFollowTheirKeysAndDirection) {
    int64_t a = person(10, 5, 0.5);
    int64_t b = person(20, 3, 0.5);
    int64_t c1 = person(10, 5, 0.9);  // ties a on both counts: quality decides, always descending
    int64_t d = person(2, 1, 0.5);
    int64_t e = person(20, 3, 0.5);   // ties b fully: id in the direction

    EXPECT_EQ(ids("videos", "desc"), (std::vector<int64_t>{c1, a, e, b, d}));
    EXPECT_EQ(ids("videos", "asc"), (std::vector<int64_t>{d, b, e, c1, a}));
    EXPECT_EQ(ids("faces", "desc"), (std::vector<int64_t>{e, b, c1, a, d}));
    EXPECT_EQ(ids("faces", "asc"), (std::vector<int64_t>{d, c1, a, b, e}));
    // Minimum face count, limit and offset (a negative offset counts as 0).
    EXPECT_EQ(ids("faces", "asc", 5), (std::vector<int64_t>{c1, a, b, e}));
    // The offset -4 is read as 0, so the first two of the faces asc order, d and c1, are returned.
    EXPECT_EQ(ids("faces", "asc", 0, 2, -4), (std::vector<int64_t>{d, c1}));
    // Offset 4 of five rows leaves only e; the limit of 2 is not filled.
    EXPECT_EQ(ids("faces", "asc", 0, 2, 4), (std::vector<int64_t>{e}));
    // Plain orders compute no play time.
    auto page = listPersonsPage(c(), lib, "faces", "asc", 0, 0, 0);
    ASSERT_TRUE(page);
    for (const auto& p : *page) EXPECT_FALSE(p.lastPlayedAt.has_value());
}

// Worked times: both has D at 08:30Z and C at 11:00+02:00, which is 09:00Z, so its latest play is
// 09:00Z. As text, 11:00 would sort above everyone's 10:00. As text, 10:00:00.1Z sorts below
// 10:00:00Z because '.' precedes 'Z', yet it is the later time.
TEST_F(PersonRowsTest, RecentPlayComparesTimesAndKeepsNeverPlayedLast) {
    for (const char* code : {"VID-A", "VID-B", "VID-C", "VID-D"}) addVideo(code, std::string(code) + ".mp4");
    int64_t never = person(50, 2, 0.5);
    int64_t early = person(3, 1, 0.5);   // played at 10:00:00Z
    int64_t late = person(4, 1, 0.5);    // played at 10:00:00.1Z: later, though smaller as text
    int64_t both = person(5, 2, 0.5);    // played 09:00 in A and at 11:00+02:00 (09:00Z) in C
    int64_t tieBig = person(9, 1, 0.5);  // same time as early, more faces
    face(early, "VID-A");
    face(late, "VID-B");
    face(both, "VID-D");
    face(both, "VID-C");
    face(tieBig, "VID-A", 1);
    played("VID-A", "2024-05-01T10:00:00Z");
    played("VID-B", "2024-05-01T10:00:00.1Z");
    played("VID-C", "2024-05-01T11:00:00+02:00");
    played("VID-D", "2024-05-01T08:30:00Z");

    // late is first on its fractional second. tieBig and early share 10:00Z, and tieBig's 9 faces
    // beat early's 3. both follows at 09:00Z. never has no play and comes last.
    EXPECT_EQ(ids(" RECENT-PLAY ", "desc"), (std::vector<int64_t>{late, tieBig, early, both, never}));
    // In asc the played persons reverse by time, but tieBig still comes before early and never
    // stays last, so neither that tie-break nor the never-played slot follows the direction.
    EXPECT_EQ(ids("recent-play", "asc"), (std::vector<int64_t>{both, tieBig, early, late, never}));

    auto page = listPersonsPage(c(), lib, "recent-play", "desc", 0, 1, 0);
    ASSERT_TRUE(page);
    ASSERT_EQ(page->size(), 1u);
    ASSERT_TRUE(page->front().lastPlayedAt);
    // The fractional .1 second survives the round trip through the row into rfc3339Nano.
    EXPECT_EQ(page->front().lastPlayedAt->rfc3339Nano(), "2024-05-01T10:00:00.1Z");

    auto one = getPerson(c(), both);
    ASSERT_TRUE(one);
    ASSERT_TRUE(one->lastPlayedAt);
    // getPerson takes the latest play across all of the person's videos as a time, so C's offset
    // time, not D's, is chosen.
    EXPECT_EQ(*one->lastPlayedAt, *Time::parse("2024-05-01T09:00:00Z"));
    auto none = getPerson(c(), never);
    ASSERT_TRUE(none);
    EXPECT_FALSE(none->lastPlayedAt);
    // A person without plays has no lastPlayedAt key at all in the JSON.
    EXPECT_FALSE(none->toJSON().as_object().contains("lastPlayedAt"));
    // The order is kept between pages; a new play and a face given to
    // another person show at once.
    exec("UPDATE video_playback_history SET last_played_at = '2024-06-01T00:00:00Z' WHERE video_unique_code = 'VID-D'");
    EXPECT_EQ(ids("recent-play", "desc"), (std::vector<int64_t>{both, late, tieBig, early, never}));
    // VID-D's faces move to never, which takes over the latest play. both keeps only C at 09:00Z
    // and drops to last among the played persons.
    exec(fmt::format("UPDATE faces SET person_id = {} WHERE video_unique_code = 'VID-D'", never));
    EXPECT_EQ(ids("recent-play", "desc"), (std::vector<int64_t>{never, late, tieBig, early, both}));
    // With no play history left, the order falls back to face count descending: never 50, tieBig
    // 9, both 5, late 4, early 3.
    exec("DELETE FROM video_playback_history");
    EXPECT_EQ(ids("recent-play", "desc"), (std::vector<int64_t>{never, tieBig, both, late, early}));
}

TEST_F(PersonRowsTest, RowMappingFillsLabelCoverAndTimes) {
    // A whitespace-only display name makes the label fall back to auto_label, while displayName
    // stays raw. The cover path is trimmed, its backslashes become slashes and /thumbnails/ is put
    // in front. A blank manual cover does not lock the cover, and an unparsable updated_at maps to
    // a zero Time.
    int64_t spaces = person(5, 2, 0.5, {{"display_name", q("   ")}, {"auto_label", q("人物 3")},
                                        {"cover_face_path", q(" faces\\ab\\c.jpg ")},
                                        {"manual_cover_face_path", q(" ")}, {"updated_at", q("yesterday")}});
    int64_t named = person(5, 2, 0.5, {{"display_name", q(" 小明 ")}, {"auto_label", q("人物 4")},
                                       {"manual_cover_face_path", q("faces/ab/d.jpg")}});
    auto a = getPerson(c(), spaces);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->label, "人物 3");
    EXPECT_EQ(a->displayName, "   ");
    EXPECT_EQ(a->coverFaceURL, "/thumbnails/faces/ab/c.jpg");
    EXPECT_FALSE(a->manualCoverLocked);
    auto ja = a->toJSON().as_object();
    // The zero Time's text stands in for the unparsable updated_at.
    EXPECT_EQ(ja.at("updatedAt").as_string(), Time().rfc3339Nano());
    // isMixed is left out of the JSON when false, rather than written as false.
    EXPECT_FALSE(ja.contains("isMixed"));

    auto b = getPerson(c(), named);
    ASSERT_TRUE(b);
    // A non-blank display name is trimmed and used as the label ahead of auto_label.
    EXPECT_EQ(b->label, "小明");
    EXPECT_TRUE(b->manualCoverLocked);
    auto jb = b->toJSON().as_object();
    // named has no cover_face_path set, so no coverFaceUrl key is emitted, even though the manual
    // cover locks it.
    EXPECT_FALSE(jb.contains("coverFaceUrl"));
    EXPECT_EQ(jb.at("updatedAt").as_string(), "2024-02-03T04:05:06.5Z");
    std::vector<std::string> keys;
    for (const auto& kv : jb) keys.emplace_back(kv.key());
    // The expected key order is fixed. Optional keys such as isMixed, mixedHint, coverFaceUrl and
    // lastPlayedAt are absent for this row, not emitted empty.
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "libraryPath", "displayName", "autoLabel", "label",
                                              "manualCoverLocked", "faceCount", "videoCount", "avgQuality",
                                              "updatedAt"}));
}

// Two persons have 5 faces, one of them with an empty person_key, and one person has a single
// face.
TEST_F(PersonRowsTest, BlankLibraryAndKeyedCounts) {
    person(5, 2, 0.5);
    person(5, 2, 0.5, {{"person_key", q("")}});
    person(1, 1, 0.5);
    // An empty or whitespace-only library path yields an empty page and a zero count, not every
    // library's rows.
    for (const char* blank : {"", "  "}) {
        auto page = listPersonsPage(c(), blank, "videos", "desc", 0, 0, 0);
        ASSERT_TRUE(page);
        EXPECT_TRUE(page->empty());
        auto n = countPersons(c(), blank, 0);
        ASSERT_TRUE(n);
        EXPECT_EQ(*n, 0);
    }
    EXPECT_EQ(*countPersons(c(), lib, 2), 2);
    // A negative minimum counts as no minimum, so all 3 rows are counted.
    EXPECT_EQ(*countPersons(c(), lib, -3), 3);
    // Of the two persons with at least 2 faces, only the one with a non-empty person_key is
    // expected in this count.
    EXPECT_EQ(*countPublishedRunningPersons(c(), lib, 2), 1);
    // "/lib/" is not normalised to "/lib", so it matches nothing.
    EXPECT_EQ(*countPersons(c(), "/lib/", 0), 0);  // compared as stored
}

}  // namespace
}  // namespace selvane::persons
