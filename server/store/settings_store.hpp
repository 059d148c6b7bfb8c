// Application settings (key/value rows of app_settings), the global quick
// actions of the top navigation and the player's keyboard shortcuts.
//
// Stored JSON that cannot be read is never an error: quick action lists read
// as empty, shortcut bindings as the defaults.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/time.hpp"
#include "store/db.hpp"

namespace selvane::store {

struct AppSettingRecord {
    std::string key;
    std::string value;
};

// "" and no error for a missing row; "load app setting <key>: <cause>".
Result<std::string> loadAppSetting(Conn& c, std::string_view key);
// Inserts or updates value and updated_at (created_at kept); the key is
// trimmed, a blank key fails with "app setting key is required".
Status upsertAppSetting(Conn& c, std::string_view key, std::string_view value, const Time& now);
// A blank key or a missing row is a no-op.
Status deleteAppSetting(Conn& c, std::string_view key);
// Rows whose key matches LIKE "<trimmed prefix>%", by key; blank prefix: none.
Result<std::vector<AppSettingRecord>> listAppSettingsByPrefix(Conn& c, std::string_view prefix);

// Quick actions: global, two normalised string lists.
struct QuickActionState {
    std::vector<std::string> ids;
    std::vector<std::string> order;
};
Result<QuickActionState> loadQuickActionState(Conn& c);
std::vector<std::string> parseQuickActionIDs(std::string_view stored);
std::vector<std::string> parseQuickActionOrder(std::string_view stored);
std::vector<std::string> normalizeQuickActionIDs(const std::vector<std::string>& ids);
std::vector<std::string> normalizeQuickActionOrder(const std::vector<std::string>& order);
Result<QuickActionState> setQuickActionState(Conn& c, const std::vector<std::string>& ids,
                                             const std::vector<std::string>& order, const Time& now);

// Player shortcuts: action name -> canonical key label. std::map keeps the
// stored form's ascending key order.
using PlayerShortcutBindings = std::map<std::string, std::string>;

// "player_shortcut_bindings" for user ids <= 0, else
// "player_shortcut_bindings:user:<id>".
std::string playerShortcutBindingsSettingKey(int64_t userID);
PlayerShortcutBindings defaultPlayerShortcutBindings();
// A canonical label ("Up", "Space", "0".."9", "A".."Z", ...) or "".
std::string normalizePlayerShortcutKeyLabel(std::string_view label);
// Builds bindings from `given` (may be absent) against the 14 actions.
PlayerShortcutBindings normalizePlayerShortcutBindings(const std::optional<std::map<std::string, std::string>>& given);
PlayerShortcutBindings parsePlayerShortcutBindings(std::string_view stored);
// Compact JSON with keys in ascending order.
std::string encodePlayerShortcutBindings(const PlayerShortcutBindings& bindings);
// Per-user row, else (blank) the global row, else the defaults.
Result<PlayerShortcutBindings> loadPlayerShortcutBindingsForUser(Conn& c, int64_t userID);
Result<PlayerShortcutBindings> setPlayerShortcutBindingsForUser(
    Conn& c, int64_t userID, const std::optional<std::map<std::string, std::string>>& bindings, const Time& now);

}  // namespace selvane::store
