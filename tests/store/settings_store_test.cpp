/*
 * Checks the app settings store, where keys and prefixes are trimmed, blank keys are refused,
 * created_at survives updates and times are written in UTC. It also covers player shortcut
 * handling: label normalisation, resolving key collisions between overrides and defaults, parsing
 * stored JSON, and per-user rows falling back to the global row. The quick action tests check that
 * id lists are trimmed and deduplicated. The fixture supplies c() as a connection and one() for
 * single-value queries.
 */
#include <gtest/gtest.h>

#include "store/database_fixture.hpp"
#include "store/settings_store.hpp"

namespace selvane::store {
namespace {

class SettingsStore : public selvane::store::testing::DatabaseTest {
protected:
    Time t1 = *Time::parse("2024-01-01T00:00:00Z");
    // 08:00 at +08:00 is 00:00 UTC, and the 250 ms are written as ".25" with the trailing zero
    // dropped.
    Time t2 = *Time::parse("2024-02-01T08:00:00.250+08:00");
};

TEST_F(SettingsStore, UpsertLoadDeleteAndPrefix) {
    // A key that was never stored loads as an empty string, not as an error.
    EXPECT_EQ(*loadAppSetting(c(), "never"), "");
    ASSERT_TRUE(upsertAppSetting(c(), "  quick_action_ids ", " [1] ", t1));
    ASSERT_TRUE(upsertAppSetting(c(), "quick_action_ids", "[2]", t2));
    // There is one row under the trimmed key: created_at keeps t1 from the first upsert, while
    // value and updated_at come from the second.
    EXPECT_EQ(one("SELECT key || '|' || value || '|' || created_at || '|' || updated_at FROM app_settings"),
              "quick_action_ids|[2]|2024-01-01T00:00:00Z|2024-02-01T00:00:00.25Z");
    EXPECT_EQ(*loadAppSetting(c(), " quick_action_ids"), "[2]");
    auto blank = upsertAppSetting(c(), "   ", "x", t1);
    ASSERT_FALSE(blank);
    EXPECT_EQ(blank.error().message(), "app setting key is required");

    // Deleting a blank or absent key succeeds and removes nothing, so the count stays at 1.
    EXPECT_TRUE(deleteAppSetting(c(), ""));
    EXPECT_TRUE(deleteAppSetting(c(), "missing"));
    EXPECT_EQ(one("SELECT COUNT(*) FROM app_settings"), "1");

    for (auto k : {"duplicate_video_resume_library_path:/b", "duplicate_video_resume_library_path:/a", "other"})
        ASSERT_TRUE(upsertAppSetting(c(), k, "v", t1));
    // The prefix is trimmed at both ends. The two matches come back sorted by key, "/a" before
    // "/b", although "/b" was inserted first, and "other" is excluded.
    auto markers = listAppSettingsByPrefix(c(), " duplicate_video_resume_library_path: ");
    ASSERT_TRUE(markers);
    ASSERT_EQ(markers->size(), 2u);
    EXPECT_EQ((*markers)[0].key, "duplicate_video_resume_library_path:/a");
    EXPECT_EQ((*markers)[1].key, "duplicate_video_resume_library_path:/b");
    // A blank prefix gives an empty list rather than every setting.
    EXPECT_TRUE(listAppSettingsByPrefix(c(), "  ")->empty());
}

TEST(ShortcutLabels, Normalisation) {
    struct Case {
        const char* in;
        const char* out;
    };
    // Aliases map to canonical names (ArrowUp→Up, SpaceBar→Space) and letters are uppercased.
    // Function keys, Enter, punctuation, a non-ASCII byte sequence, blank input and an alias
    // inside longer text all give "", meaning unsupported.
    for (auto cs : {Case{"ArrowUp", "Up"}, Case{"  SPACE ", "Space"}, Case{"SpaceBar", "Space"}, Case{"q", "Q"},
                    Case{"7", "7"}, Case{"Z", "Z"}, Case{"down", "Down"}, Case{"F1", ""}, Case{"Enter", ""},
                    Case{"!", ""}, Case{"\xc3\xa9", ""}, Case{" ", ""}, Case{"xArrowUp", ""}}) {
        EXPECT_EQ(normalizePlayerShortcutKeyLabel(cs.in), cs.out) << cs.in;
    }
}

TEST(ShortcutBindings, CollisionsFollowTableOrder) {
    auto defaults = defaultPlayerShortcutBindings();
    ASSERT_EQ(defaults.size(), 14u);
    // The keys come out sorted by action name, the order of a std::map.
    EXPECT_EQ(encodePlayerShortcutBindings(defaults),
              "{\"abLoopClear\":\"C\",\"abLoopSetEnd\":\"B\",\"abLoopSetStart\":\"A\",\"capture\":\"T\","
              "\"fullscreenToggle\":\"E\",\"muteToggle\":\"M\",\"playPause\":\"Space\",\"restartPlayback\":\"R\","
              "\"seekBackwardLong\":\"D\",\"seekBackwardShort\":\"Left\",\"seekForwardLong\":\"F\","
              "\"seekForwardShort\":\"Right\",\"volumeDown\":\"Down\",\"volumeUp\":\"Up\"}");

    using M = std::map<std::string, std::string>;
    // playPause takes R from restartPlayback's default; playPause keeps R and restartPlayback is
    // dropped, leaving 13 of the 14 bindings.
    auto r = normalizePlayerShortcutBindings(M{{"playPause", "r"}});
    EXPECT_EQ(r.size(), 13u);
    EXPECT_EQ(r["playPause"], "R");
    EXPECT_FALSE(r.contains("restartPlayback"));

    // In each collision the action earlier in the binding table keeps the key, whether that key
    // came from an override or a default. Here playPause keeps Space and the override is
    // discarded.
    EXPECT_EQ(normalizePlayerShortcutBindings(M{{"restartPlayback", "Space"}}), defaults);
    // Swapping both keys at once creates no collision, so all 14 bindings survive.
    auto swapped = normalizePlayerShortcutBindings(M{{"playPause", "R"}, {"restartPlayback", "Space"}});
    EXPECT_EQ(swapped.size(), 14u);
    EXPECT_EQ(swapped["playPause"], "R");
    EXPECT_EQ(swapped["restartPlayback"], "Space");
    auto dropped = normalizePlayerShortcutBindings(M{{"seekBackwardShort", "Right"}});
    EXPECT_FALSE(dropped.contains("seekForwardShort"));
    // An unsupported key leaves playPause at its default, and an unknown action name is ignored.
    EXPECT_EQ(normalizePlayerShortcutBindings(M{{"playPause", "F5"}, {"bogus", "X"}}), defaults);
    EXPECT_EQ(normalizePlayerShortcutBindings(std::nullopt), defaults);

    // Text that is not JSON, an array, a non-string value, blank text and JSON null all fall back
    // to the defaults.
    for (auto stored : {"not json", "[]", "{\"playPause\":1}", "  ", "null"})
        EXPECT_EQ(parsePlayerShortcutBindings(stored), defaults) << stored;
    // String values are normalised ("k"→"K"), and an unknown key with a null value is skipped.
    EXPECT_EQ(parsePlayerShortcutBindings("{\"playPause\":\"k\",\"x\":null}")["playPause"], "K");
}

TEST_F(SettingsStore, PerUserBindingsFallBackToGlobalOnlyWhenBlank) {
    EXPECT_EQ(*loadPlayerShortcutBindingsForUser(c(), 7), defaultPlayerShortcutBindings());
    // User id 0 writes the global row, which user 7 reads while it has no row of its own.
    ASSERT_TRUE(setPlayerShortcutBindingsForUser(c(), 0, std::map<std::string, std::string>{{"playPause", "k"}}, t1));
    EXPECT_EQ((*loadPlayerShortcutBindingsForUser(c(), 7))["playPause"], "K");

    auto saved = setPlayerShortcutBindingsForUser(c(), 7, std::map<std::string, std::string>{{"capture", "z"}}, t1);
    ASSERT_TRUE(saved);
    EXPECT_EQ((*saved)["capture"], "Z");
    // The saved per-user map is built on the defaults, not on the global row: playPause is Space
    // here even though the global row holds K.
    EXPECT_EQ((*saved)["playPause"], "Space");
    EXPECT_EQ((*loadPlayerShortcutBindingsForUser(c(), 7))["capture"], "Z");
    EXPECT_EQ((*loadPlayerShortcutBindingsForUser(c(), 0))["playPause"], "K");
    // One global row and one per-user row.
    EXPECT_EQ(one("SELECT COUNT(*) FROM app_settings WHERE key LIKE 'player_shortcut_bindings%'"), "2");

    // A stored per-user "null" reads as the defaults, not as the global row.
    ASSERT_TRUE(upsertAppSetting(c(), "player_shortcut_bindings:user:7", "null", t1));
    EXPECT_EQ(*loadPlayerShortcutBindingsForUser(c(), 7), defaultPlayerShortcutBindings());
}

TEST_F(SettingsStore, QuickActionsAreNormalisedLists) {
    // Ids are trimmed, blanks are dropped, and a repeat after trimming is dropped, keeping
    // first-occurrence order; an empty order is still written.
    auto st = setQuickActionState(c(), {" tagGroupsButton", "tagGroupsButton", "", "categoriesButton"}, {}, t1);
    ASSERT_TRUE(st);
    EXPECT_EQ(st->ids, (std::vector<std::string>{"tagGroupsButton", "categoriesButton"}));
    EXPECT_EQ(*loadAppSetting(c(), "quick_action_ids"), "[\"tagGroupsButton\",\"categoriesButton\"]");
    EXPECT_EQ(*loadAppSetting(c(), "quick_action_order"), "[]");
    auto loaded = loadQuickActionState(c());
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->ids, st->ids);
    EXPECT_TRUE(loaded->order.empty());

    // An order stored as an object instead of an array reads as empty.
    ASSERT_TRUE(upsertAppSetting(c(), "quick_action_order", "{\"a\":1}", t1));
    EXPECT_TRUE(loadQuickActionState(c())->order.empty());
    // A null element and " a " (a repeat of "a" once trimmed) are dropped.
    EXPECT_EQ(parseQuickActionIDs("[\"a\",null,\" a \",\"b\"]"), (std::vector<std::string>{"a", "b"}));
    // A list holding a number element parses to an empty list.
    EXPECT_TRUE(parseQuickActionIDs("[1]").empty());
}

}  // namespace
}  // namespace selvane::store
