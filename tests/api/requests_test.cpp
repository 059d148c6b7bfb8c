/*
 * Tests the request helpers in api/requests against a seeded database: ownership of libraries,
 * videos, tag groups, tags and persons, the unscoped view for a request without a session, the
 * video-place lookup that shares the ownership filter, error propagation when a table is gone,
 * which libraries the state page lists, and the tolerant query-value parsers. The fixture seeds
 * libraries for user 42, user 7 and owner 0, with videos that are present, missing or quarantined.
 * The helpers take the pool and the request directly; RequestScope appears only to confirm that it
 * agrees with them.
 */
#include <gtest/gtest.h>

#include "app/app.hpp"
#include "accounts/request_user.hpp"
#include "core/text.hpp"
#include "api/request_scope.hpp"
#include "api/requests.hpp"
#include "store/database_fixture.hpp"
#include "store/owner_lookups.hpp"

namespace selvane {
using namespace selvane::app;
using namespace selvane::api;
namespace {

using selvane::store::testing::q;

// A userID of 0 or below leaves the request without a session, which the helpers treat as the
// unscoped view.
http::Request requestAs(int64_t userID, const std::string& target = "/api/library") {
    auto r = http::Request::make("GET", target);
    if (userID > 0) {
        auto s = std::make_shared<accounts::AuthSessionRecord>();
        s->userID = userID;
        r.session = s;
    }
    return r;
}

class RequestOwnership : public selvane::store::testing::DatabaseTest {
protected:
    // VID-GONE is flagged missing and VID-QUAR has a quarantine row for its current path, so both
    // rows exist yet must not count as owned.
    void SetUp() override {
        DatabaseTest::SetUp();
        library("/mine", 42);
        library("/theirs", 7);
        library("/ownerless", 0);
        video("/mine", "a.mp4", {{"unique_code", q("VID-MINE")}});
        video("/theirs", "b.mp4", {{"unique_code", q("VID-THEIRS")}});
        video("/mine", "gone.mp4", {{"unique_code", q("VID-GONE")}, {"missing", "1"}});
        video("/mine", "bad.mp4", {{"unique_code", q("VID-QUAR")}});
        insert("video_quarantines", {{"library_path", q("/mine")}, {"current_path", q("/mine/bad.mp4")}});
        myGroup = insert("tag_groups", {{"library_path", q("/mine")}});
        theirGroup = insert("tag_groups", {{"library_path", q("/theirs")}});
        myTag = insert("tags", {{"group_id", std::to_string(myGroup)}});
        theirTag = insert("tags", {{"group_id", std::to_string(theirGroup)}});
        myPerson = insert("persons", {{"library_path", q("/mine")}});
        theirPerson = insert("persons", {{"library_path", q("/theirs")}});
    }
    int64_t myGroup = 0, theirGroup = 0, myTag = 0, theirTag = 0, myPerson = 0, theirPerson = 0;
    // The application object, for the persons folder's lookup it hands down.
    App owners;
};

TEST_F(RequestOwnership, ObjectsOfOtherUsersOrAbsentAreNotOwned) {
    auto r = requestAs(42);
    store::Db* pool = db.get();
    struct Case {
        const char* what;
        Result<bool> got;
        bool want;
    };
    std::vector<Case> cases;
    // A trailing slash on /mine/ still matches /mine, and the video code is trimmed before lookup.
    cases.push_back({"own library", ensureRequestOwnsLibrary(pool, r, "/mine/"), true});
    cases.push_back({"other library", ensureRequestOwnsLibrary(pool, r, "/theirs"), false});
    cases.push_back({"no row", ensureRequestOwnsLibrary(pool, r, "/none"), false});
    cases.push_back({"own video", ensureRequestOwnsVideo(pool, r, " VID-MINE "), true});
    cases.push_back({"other video", ensureRequestOwnsVideo(pool, r, "VID-THEIRS"), false});
    cases.push_back({"missing video", ensureRequestOwnsVideo(pool, r, "VID-GONE"), false});
    cases.push_back({"quarantined video", ensureRequestOwnsVideo(pool, r, "VID-QUAR"), false});
    cases.push_back({"unknown video", ensureRequestOwnsVideo(pool, r, "VID-NONE"), false});
    cases.push_back({"own group", ensureRequestOwnsTagGroup(pool, r, myGroup), true});
    cases.push_back({"other group", ensureRequestOwnsTagGroup(pool, r, theirGroup), false});
    cases.push_back({"own tag", ensureRequestOwnsTag(pool, r, myTag), true});
    cases.push_back({"other tag", ensureRequestOwnsTag(pool, r, theirTag), false});
    // The person check uses the App's personLibrary lookup, and an unknown id gives false rather
    // than an error.
    cases.push_back({"own person", ensureRequestOwnsPerson(pool, r, myPerson, owners.personLibrary), true});
    cases.push_back({"other person", ensureRequestOwnsPerson(pool, r, theirPerson, owners.personLibrary), false});
    cases.push_back({"unknown person", ensureRequestOwnsPerson(pool, r, 9999, owners.personLibrary), false});
    // Every case must return a value, not an error; only the boolean differs between cases.
    for (auto& c : cases) {
        ASSERT_TRUE(c.got) << c.what << ": " << c.got.error().message();
        EXPECT_EQ(*c.got, c.want) << c.what;
    }
}

TEST_F(RequestOwnership, NoSessionIsTheUnscopedView) {
    auto anon = requestAs(0);
    store::Db* pool = db.get();
    // Without a session every library passes, even one with no row, except the library whose owner
    // is 0.
    EXPECT_TRUE(*ensureRequestOwnsLibrary(pool, anon, "/none"));
    EXPECT_TRUE(*ensureRequestOwnsLibrary(pool, anon, "/theirs"));
    EXPECT_FALSE(*ensureRequestOwnsLibrary(pool, anon, "/ownerless"));
    // With no database, an anonymous request passes and a signed-in one (user 5) is refused.
    EXPECT_TRUE(*ensureRequestOwnsLibrary(nullptr, anon, "/x"));
    EXPECT_FALSE(*ensureRequestOwnsLibrary(nullptr, requestAs(5), "/x"));

    App app;
    app.db = db;
    // RequestScope over an App with db set agrees with the free function for a signed-in owner.
    EXPECT_TRUE(*RequestScope(app, requestAs(42)).ownsVideo("VID-MINE"));
}

// The source route reads a video's library and file in one row and checks
// the library on the same connection: the row must follow the ownership
// check's filter (present, not quarantined, trimmed code).
TEST_F(RequestOwnership, VideoPlaceFollowsTheOwnershipFilter) {
    auto c = db->conn();
    ASSERT_TRUE(c);
    struct Case {
        const char* code;
        std::optional<std::string> library, file;
    };
    // Codes are trimmed. Missing, quarantined and unknown videos all give an empty optional rather
    // than an error, matching the ownership results above.
    for (const auto& tc : {Case{" VID-MINE ", "/mine", "/mine/a.mp4"}, Case{"VID-THEIRS", "/theirs", "/theirs/b.mp4"},
                           Case{"VID-GONE", {}, {}}, Case{"VID-QUAR", {}, {}}, Case{"VID-NONE", {}, {}}}) {
        auto got = store::lookupVideoPlace(*c, tc.code);
        ASSERT_TRUE(got) << tc.code << ": " << got.error().message();
        ASSERT_EQ(got->has_value(), tc.library.has_value()) << tc.code;
        if (!*got) continue;
        EXPECT_EQ((*got)->libraryPath, *tc.library) << tc.code;
        EXPECT_EQ((*got)->currentPath, *tc.file) << tc.code;
    }
    App app;
    app.db = db;
    auto r = requestAs(42);
    RequestScope scope(app, r);
    // The overload that takes an open connection applies the same trailing-slash tolerance and
    // owner check as the pool form.
    EXPECT_TRUE(*scope.ownsLibrary(*c, "/mine/"));
    EXPECT_FALSE(*scope.ownsLibrary(*c, "/theirs"));
    EXPECT_FALSE(*scope.ownsLibrary(*c, "/none"));
}

TEST_F(RequestOwnership, StoreFailureIsAnError) {
    // With the persons table dropped, the lookup fails and the error names the person id in its
    // prefix instead of becoming false.
    selvane::store::testing::rawExec(db->path(), "DROP TABLE persons");
    auto r = ensureRequestOwnsPerson(db.get(), requestAs(42), 3, owners.personLibrary);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().starts_with("read library for person 3: ")) << r.error().message();
}

TEST_F(RequestOwnership, StateLibrariesFollowSessionAndVisibility) {
    // Visibility defaults to visible, is trimmed and case-insensitive, and all combines both.
    // Without a session every library is listed: four after this insert.
    library("/mine-hidden", 42, {{"is_hidden", "1"}});
    auto names = [](const std::vector<store::LibraryRecord>& libs) {
        std::vector<std::string> out;
        for (const auto& l : libs) out.push_back(l.rootPath);
        std::sort(out.begin(), out.end());
        return out;
    };
    using V = std::vector<std::string>;
    EXPECT_EQ(names(*listStateLibraries(*db, requestAs(42))), (V{"/mine"}));
    EXPECT_EQ(names(*listStateLibraries(*db, requestAs(42, "/x?libraryVisibility=%20Hidden%20"))), (V{"/mine-hidden"}));
    EXPECT_EQ(names(*listStateLibraries(*db, requestAs(42, "/x?libraryVisibility=ALL"))), (V{"/mine", "/mine-hidden"}));
    EXPECT_EQ(listStateLibraries(*db, requestAs(0, "/x?libraryVisibility=all"))->size(), 4u);
}

TEST(RequestParsers, TolerantValues) {
    struct PosCase {
        const char* in;
        int64_t want;
    };
    // Spaces and a plus sign are accepted. Zero, negatives, exponents, trailing junk, empty input
    // and values beyond int64 all return the fallback 9.
    for (auto c : {PosCase{"12", 12}, PosCase{" 7 ", 7}, PosCase{"+3", 3}, PosCase{"0", 9}, PosCase{"-4", 9},
                   PosCase{"1e3", 9}, PosCase{"12ab", 9}, PosCase{"", 9}, PosCase{"99999999999999999999", 9}}) {
        EXPECT_EQ(parsePositiveInt(c.in, 9), c.want) << c.in;
    }
    // Unlike parsePositiveInt, this keeps zero and negative values.
    EXPECT_EQ(parseInt64WithFallback(" -15 ", 1), -15);
    EXPECT_EQ(parseInt64WithFallback("0", 1), 0);
    EXPECT_EQ(parseInt64WithFallback("abc", 1), 1);
    // Splits every value on commas, drops non-numbers and values below 1, and keeps the first
    // occurrence of each, so 3,1,3,2,x,-1,0,1 becomes 3,1,2.
    EXPECT_EQ(parseInt64QueryValues({"3,1", "3", "2,x,-1,0,1"}), (std::vector<int64_t>{3, 1, 2}));
    EXPECT_TRUE(parseInt64QueryValues({}).empty());
    // Both normalisers trim and lowercase; video maps to capture, and an unknown visibility
    // becomes visible.
    EXPECT_EQ(normalizeLibraryAssetType(" GIF "), "gif");
    EXPECT_EQ(normalizeLibraryAssetType("video"), "capture");
    EXPECT_EQ(normalizeLibraryVisibility(" Hidden "), "hidden");
    EXPECT_EQ(normalizeLibraryVisibility("nope"), "visible");

    store::LibraryRecord lib;
    lib.videoSortDirection = " DESC ";
    // A library's stored direction wins after trimming and lowercasing. Without a library, name
    // sorts ascending and size descending, and random has no direction even with a library.
    EXPECT_EQ(defaultVideoSortDirectionForLibrary(&lib, "name"), "desc");
    EXPECT_EQ(defaultVideoSortDirectionForLibrary(nullptr, "name"), "asc");
    EXPECT_EQ(defaultVideoSortDirectionForLibrary(nullptr, "size"), "desc");
    EXPECT_EQ(defaultVideoSortDirectionForLibrary(&lib, "random"), "");

    std::vector<VideoNameCategoryRecord> cats{{"abc-key", "Other", 1}, {"k2", "Label ABC", 2}, {"k3", "none", 3}};
    // Matching is trimmed and case-insensitive on either of the first two fields, and a blank
    // filter keeps every record.
    auto filtered = filterVideoNameCategories(cats, " ABC ");
    ASSERT_EQ(filtered.size(), 2u);
    EXPECT_EQ(filtered[0].key, "abc-key");
    EXPECT_EQ(filterVideoNameCategories(cats, "  ").size(), 3u);
}

}  // namespace
}  // namespace selvane
