/*
 * Tests who may claim a library root and what happens when roots overlap or already exist. The
 * centre is prepareLibraryForUserWithUsername, which returns an err and an existed flag rather
 * than a plain result. Other tests check touchOwnedLibrary, the libraryOwnedByUser truth table,
 * listNestedLibraryPaths, the known-username store with owner-name sync, and the user-facing owner
 * messages. The fixed fixture time lets stored timestamps be compared as exact text.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "core/library_paths.hpp"
#include "store/library_store.hpp"
#include "store/database_fixture.hpp"
#include "store/settings_store.hpp"
#include "support/test_util.hpp"

namespace selvane::store {
namespace {

using selvane::store::testing::q;

class LibraryOwnership : public selvane::store::testing::DatabaseTest {
protected:
    Time now = *Time::parse("2024-06-01T00:00:00Z");
};

TEST_F(LibraryOwnership, AddingAroundAnotherUsersLibraryConflicts) {
    library("/v/m", 2, {{"owner_username", q("bob")}});
    struct Case {
        const char* add;
        const char* existing;
    };
    // Each case is either a parent or a child of bob's /v/m; the padded " /v/ " case also checks
    // trimming and trailing-slash removal before the comparison.
    for (auto cs : {Case{"/v", "/v/m"}, Case{"/v/m/x", "/v/m"}, Case{" /v/ ", "/v/m"}}) {
        auto r = prepareLibraryForUserWithUsername(c(), cs.add, 5, "alice", now);
        ASSERT_TRUE(r.err) << cs.add;
        EXPECT_FALSE(r.existed);
        EXPECT_TRUE(r.err->is(kErrLibraryPathConflict));
        const auto* conflict = r.err->as<LibraryPathConflict>();
        ASSERT_NE(conflict, nullptr);
        // The conflict reports the normalized form of the requested path, not the raw input.
        EXPECT_EQ(conflict->path, normalizeLibraryRootPath(cs.add));
        EXPECT_EQ(conflict->existingPath, cs.existing);
        EXPECT_EQ(conflict->existingOwnerUserID, 2);
        EXPECT_EQ(r.err->message(),
                  fmt::format("library path {} conflicts with existing library {}", conflict->path, cs.existing));
    }
    // No failed attempt may leave a row behind.
    EXPECT_EQ(one("SELECT COUNT(*) FROM libraries"), "1");

    // A sibling that only shares a prefix is no conflict.
    auto sibling = prepareLibraryForUserWithUsername(c(), "/v/m2", 5, "alice", now);
    // "/v/m2" starts with the text "/v/m" but is not inside it, so containment is decided by whole
    // path components.
    ASSERT_FALSE(sibling.err) << sibling.err->message();
    EXPECT_FALSE(sibling.existed);
    // Nesting inside one's own library is allowed.
    library("/own", 5);
    // Containment only conflicts when the other library belongs to a different user.
    EXPECT_FALSE(prepareLibraryForUserWithUsername(c(), "/own/sub", 5, "alice", now).err);
}

TEST_F(LibraryOwnership, RowStoredUnderALinkConflictsWithItsRealFolder) {
    selvane::testing::TempDir tmp;
    // The temp path is canonicalized so that the expected roots are already fully resolved.
    std::string real = std::filesystem::canonical(tmp.path).string();
    std::filesystem::create_directories(real + "/videos/sub");
    std::filesystem::create_directory_symlink(real + "/videos", real + "/link");
    library(real + "/link", 2);
    // The real target, a folder inside it and its parent all conflict with the row stored under
    // the link, so links are resolved before comparing.
    for (const std::string& add : {real + "/videos", real + "/videos/sub", real}) {
        auto r = prepareLibraryForUserWithUsername(c(), add, 5, "alice", now);
        ASSERT_TRUE(r.err) << add;
        EXPECT_TRUE(r.err->is(kErrLibraryPathConflict)) << add;
    }
    EXPECT_EQ(one("SELECT COUNT(*) FROM libraries"), "1");
}

TEST_F(LibraryOwnership, ExistingRootsReportExisted) {
    library("/mine", 5, {{"owner_username", q("alice")}, {"updated_at", q("2020-01-01T00:00:00Z")}});
    library("/x", 2);
    // The caller's own root, given with a trailing slash, reports existed with no error. The
    // different username alice2 and the later time are not written: the row keeps alice and its
    // old updated_at.
    auto own = prepareLibraryForUserWithUsername(c(), "/mine/", 5, "alice2", now);
    ASSERT_FALSE(own.err);
    EXPECT_TRUE(own.existed);
    EXPECT_EQ(one("SELECT owner_username || ' ' || updated_at FROM libraries WHERE root_path = '/mine'"),
              "alice 2020-01-01T00:00:00Z");

    // Another user's existing root reports existed and fails with the not-found kind, not a
    // conflict.
    auto other = prepareLibraryForUserWithUsername(c(), " /x", 5, "alice", now);
    ASSERT_TRUE(other.err);
    EXPECT_TRUE(other.existed);
    EXPECT_EQ(other.err->message(), "library not found: /x");
    // The add route answers 403 on this kind.
    EXPECT_TRUE(other.err->is(kErrLibraryNotFound));
}

TEST_F(LibraryOwnership, CreationStoresNormalisedRootAndUpsertKeepsOwner) {
    // Input is trimmed, the double slash is collapsed and the trailing slash dropped; the username
    // is trimmed too.
    auto created = prepareLibraryForUserWithUsername(c(), "  /media//films/ ", 5, " alice ", now);
    ASSERT_FALSE(created.err);
    EXPECT_FALSE(created.existed);
    EXPECT_EQ(one("SELECT root_path || '|' || user_id || '|' || owner_username || '|' || created_at FROM libraries"),
              "/media/films|5|alice|2024-06-01T00:00:00Z");
    EXPECT_TRUE(prepareLibraryForUserWithUsername(c(), "/media/films", 5, "alice", now).existed);

    // An upsert with an empty name keeps the stored owner and name.
    Time later = *Time::parse("2024-07-01T00:00:00Z");
    // Even with user 9 and a blank name, only updated_at moves; user_id and owner_username keep
    // their stored values.
    ASSERT_TRUE(upsertLibraryForUserWithUsername(c(), "/media/films", 9, "  ", later));
    EXPECT_EQ(one("SELECT user_id || '|' || owner_username || '|' || created_at || '|' || updated_at FROM libraries"),
              "5|alice|2024-06-01T00:00:00Z|2024-07-01T00:00:00Z");
}

TEST_F(LibraryOwnership, TouchBeforeScanNeverCreatesRows) {
    library("/owned", 3);
    library("/ownerless", 0);
    auto missing = touchOwnedLibrary(c(), "/gone/", now);
    ASSERT_FALSE(missing);
    // The error quotes the normalized root, and the row count shows no row was created for it.
    EXPECT_EQ(missing.error().message(), "library not found: /gone");
    EXPECT_EQ(one("SELECT COUNT(*) FROM libraries WHERE root_path = '/gone'"), "0");

    // A row with user_id 0 counts as unowned and is reported as not found.
    auto ownerless = touchOwnedLibrary(c(), "/ownerless", now);
    ASSERT_FALSE(ownerless);
    EXPECT_EQ(ownerless.error().message(), "library not found: /ownerless");

    ASSERT_TRUE(touchOwnedLibrary(c(), "/owned", now));
    EXPECT_EQ(one("SELECT updated_at FROM libraries WHERE root_path = '/owned'"), "2024-06-01T00:00:00Z");
}

TEST_F(LibraryOwnership, OwnershipRule) {
    library("/a", 3);
    library("/z", 0);
    struct Case {
        const char* root;
        int64_t user;
        bool owned;
    };
    // Rule as the table shows it. User 0 counts as owning both an absent root and any owned row,
    // but not a row whose user_id is 0. A nonzero user owns only its own rows. "/A" is not folded
    // to match /a.
    for (auto cs : {Case{"/none", 0, true}, Case{"/none", 3, false}, Case{"/a", 0, true}, Case{"/a/", 3, true},
                    Case{"/a", 4, false}, Case{"/z", 0, false}, Case{"/z", 3, false}, Case{"/A", 3, false}}) {
        auto r = libraryOwnedByUser(c(), cs.root, cs.user);
        ASSERT_TRUE(r);
        EXPECT_EQ(*r, cs.owned) << cs.root << " user " << cs.user;
    }
}

TEST_F(LibraryOwnership, NestedLibraryPathsAreOutermostOnly) {
    for (auto root : {"/v/A/B", "/v/A", "/v/C", "/o", "/v", "/v2"}) library(root, 1);
    // Expected result: only the outermost libraries strictly inside /v. /v itself, the prefix
    // sibling /v2 and /v/A/B (which sits inside /v/A) are left out.
    auto nested = listNestedLibraryPaths(c(), "/v/");
    ASSERT_TRUE(nested);
    EXPECT_EQ(*nested, (std::vector<std::string>{"/v/A", "/v/C"}));
    EXPECT_TRUE(listNestedLibraryPaths(c(), " ")->empty());
}

TEST_F(LibraryOwnership, KnownUsernamesAndOwnerNameSync) {
    Db& pool = *db;
    // The name is stored trimmed under a key built from the user id.
    ASSERT_TRUE(rememberKnownUsername(pool, 7, "  bob ", now));
    EXPECT_EQ(one("SELECT value || ' ' || updated_at FROM app_settings WHERE key = 'known_username.user.7'"),
              "bob 2024-06-01T00:00:00Z");
    // The same name again writes nothing.
    ASSERT_TRUE(rememberKnownUsername(pool, 7, "bob", *Time::parse("2024-09-09T00:00:00Z")));
    EXPECT_EQ(one("SELECT updated_at FROM app_settings WHERE key = 'known_username.user.7'"), "2024-06-01T00:00:00Z");
    // User 0 is accepted and returns success.
    ASSERT_TRUE(rememberKnownUsername(pool, 0, "x", now));
    EXPECT_EQ(*lookupKnownUsername(pool, 7), "bob");
    // An unknown user looks up as an empty name, not an error.
    EXPECT_EQ(*lookupKnownUsername(pool, 8), "");

    library("/b1", 7, {{"owner_username", q("old")}, {"updated_at", q("2020-01-01T00:00:00Z")}});
    library("/b2", 7, {{"owner_username", q("bob")}});
    library("/c", 8, {{"owner_username", q("carol")}});
    // Only /b1 changes name; /b2 already had bob and /c belongs to user 8. The rename leaves /b1's
    // older updated_at as it was.
    ASSERT_TRUE(syncLibraryOwnerUsernameForUser(pool, 7, " bob "));
    EXPECT_EQ(one("SELECT group_concat(root_path || ':' || owner_username || ':' || updated_at, ',') FROM "
                  "(SELECT * FROM libraries ORDER BY root_path)"),
              "/b1:bob:2020-01-01T00:00:00Z,/b2:bob:2024-01-01T00:00:00Z,/c:carol:2024-01-01T00:00:00Z");
    // An empty name still succeeds.
    ASSERT_TRUE(syncLibraryOwnerUsernameForUser(pool, 7, ""));
}

TEST_F(LibraryOwnership, OwnerMessages) {
    Db& pool = *db;
    library("/named", 2, {{"owner_username", q("bob")}});
    library("/unnamed", 3);
    library("/remembered", 4);
    ASSERT_TRUE(rememberKnownUsername(pool, 4, "dave", now));

    // With user 0 the generic no-access message is returned, even though the row has an owner
    // name.
    EXPECT_EQ(otherLibraryOwnerMessage(pool, "/named", 0), "当前用户无权访问该视频库");
    EXPECT_EQ(otherLibraryOwnerMessage(pool, "/named", 2), "此视频库已经被其他用户 bob 创建");
    // With no stored owner_username, the name remembered for that user id is used.
    EXPECT_EQ(otherLibraryOwnerMessage(pool, "/remembered", 4), "此视频库已经被其他用户 dave 创建");
    // With neither name source, the message says this device has not recorded the username.
    EXPECT_EQ(otherLibraryOwnerMessage(pool, "/unnamed", 3), "此视频库已经被其他用户创建，当前设备暂未记录其用户名");

    // The path is trimmed, and the owner name comes from the row stored at that path.
    EXPECT_EQ(overlappingLibraryOwnerMessage(pool, 2, " /named "), "该目录与 bob 的视频库/named 存在包含关系，不能重复创建");
    EXPECT_EQ(overlappingLibraryOwnerMessage(pool, 3, "/unnamed"), "该目录与其他用户的视频库/unnamed 存在包含关系，不能重复创建");
    // User 0 selects the wording about an existing library rather than another user's.
    EXPECT_EQ(overlappingLibraryOwnerMessage(pool, 0, "/x"), "该目录与已有视频库/x 存在包含关系，不能重复创建");
    // A blank path is left out of the message; with user 2 the "other user" wording stays without
    // a name.
    EXPECT_EQ(overlappingLibraryOwnerMessage(pool, 0, ""), "该目录与已有视频库存在包含关系，不能重复创建");
    EXPECT_EQ(overlappingLibraryOwnerMessage(pool, 2, " "), "该目录与其他用户的视频库存在包含关系，不能重复创建");
}

}  // namespace
}  // namespace selvane::store
