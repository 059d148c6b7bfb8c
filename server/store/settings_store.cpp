/*
 * Stores application settings as key/value rows in app_settings, and builds the global
 * quick-action lists and the per-user player keyboard shortcuts on top of them. Higher-level reads
 * go through loadAppSetting, which yields "" for a missing row, and writes go through
 * upsertAppSetting, which trims the key. Quick actions are two JSON string lists kept under fixed
 * keys and normalised before they are written. Shortcut bindings are one JSON object per setting
 * key, and both parsing and setting pass them through normalizePlayerShortcutBindings, so no two
 * kept actions share a label.
 */
#include "store/settings_store.hpp"

#include <array>
#include <set>

#include <fmt/format.h>

#include "core/json.hpp"
#include "core/text.hpp"
#include "store/library_store.hpp"
#include "store/row_reader.hpp"

namespace selvane::store {

namespace {

// name is the key used in the bindings map. defaultLabel is used without normalisation, including
// in the clash check, so it must already be in canonical label form.
struct ShortcutAction {
    const char* name;
    const char* defaultLabel;
};

// Table order decides who keeps a contested key.
constexpr std::array<ShortcutAction, 14> kShortcutActions{{
    {"playPause", "Space"},
    {"restartPlayback", "R"},
    {"seekBackwardShort", "Left"},
    {"seekForwardShort", "Right"},
    {"seekBackwardLong", "D"},
    {"seekForwardLong", "F"},
    {"volumeUp", "Up"},
    {"volumeDown", "Down"},
    {"muteToggle", "M"},
    {"fullscreenToggle", "E"},
    {"capture", "T"},
    {"abLoopSetStart", "A"},
    {"abLoopSetEnd", "B"},
    {"abLoopClear", "C"},
}};

}  // namespace

// The query uses the trimmed key but the error text shows the key as given. A missing row and a
// stored empty value both come back as "".
Result<std::string> loadAppSetting(Conn& c, std::string_view key) {
    auto value = oneValue<std::string>(c, "SELECT value FROM app_settings WHERE key = ?", {trim(key)},
                                       fmt::format("load app setting {}", key));
    if (!value) return fail(value.error());
    return value->value_or("");
}

Status upsertAppSetting(Conn& c, std::string_view key, std::string_view value, const Time& now) {
    std::string trimmed = trim(key);
    if (trimmed.empty()) return fail("app setting key is required");
    // One stamp fills both timestamps on insert. On conflict only value and updated_at change, so
    // created_at keeps the time of the first insert.
    std::string stamp = now.utc().rfc3339Nano();
    auto r = execChanges(c,
                         "INSERT INTO app_settings (key, value, created_at, updated_at) VALUES (?, ?, ?, ?) "
                         "ON CONFLICT(key) DO UPDATE SET value = excluded.value, updated_at = excluded.updated_at",
                         {trimmed, std::string(value), stamp, stamp}, fmt::format("upsert app setting {}", trimmed));
    if (!r) return fail(r.error());
    return ok();
}

Status deleteAppSetting(Conn& c, std::string_view key) {
    std::string trimmed = trim(key);
    // A blank key returns success without touching the database.
    if (trimmed.empty()) return ok();
    auto r = execChanges(c, "DELETE FROM app_settings WHERE key = ?", {trimmed},
                         fmt::format("delete app setting {}", trimmed));
    if (!r) return fail(r.error());
    return ok();
}

Result<std::vector<AppSettingRecord>> listAppSettingsByPrefix(Conn& c, std::string_view prefix) {
    std::string trimmed = trim(prefix);
    if (trimmed.empty()) return std::vector<AppSettingRecord>{};
    std::vector<AppSettingRecord> out;
    // The prefix is not escaped, so % and _ inside it keep their LIKE meaning. For example, the
    // prefix "player_shortcut_bindings:user:" becomes the pattern
    // "player_shortcut_bindings:user:%".
    auto s = eachRow(c, "SELECT key, value FROM app_settings WHERE key LIKE ? ORDER BY key ASC", {trimmed + "%"},
                     {fmt::format("query app settings by prefix {}", trimmed),
                      fmt::format("scan app setting by prefix {}", trimmed),
                      fmt::format("iterate app settings by prefix {}", trimmed)},
                     [&](SQLite::Statement& q) -> Status {
                         out.push_back({q.getColumn(0).getString(), q.getColumn(1).getString()});
                         return ok();
                     });
    if (!s) return fail(s.error());
    return out;
}

std::vector<std::string> normalizeQuickActionIDs(const std::vector<std::string>& ids) { return normalizeStringList(ids); }
std::vector<std::string> normalizeQuickActionOrder(const std::vector<std::string>& order) {
    return normalizeStringList(order);
}
// Stored like a library's detail action order: a JSON list of ids.
std::vector<std::string> parseQuickActionIDs(std::string_view stored) { return parseLibraryDetailActionOrder(stored); }
// The order list is stored and parsed exactly like the id list.
std::vector<std::string> parseQuickActionOrder(std::string_view stored) { return parseLibraryDetailActionOrder(stored); }

Result<QuickActionState> loadQuickActionState(Conn& c) {
    // The ids are read first, and an error there returns before the order row is read.
    auto ids = loadAppSetting(c, "quick_action_ids");
    if (!ids) return fail(ids.error());
    auto order = loadAppSetting(c, "quick_action_order");
    if (!order) return fail(order.error());
    return QuickActionState{parseQuickActionIDs(*ids), parseQuickActionOrder(*order)};
}

Result<QuickActionState> setQuickActionState(Conn& c, const std::vector<std::string>& ids,
                                             const std::vector<std::string>& order, const Time& now) {
    QuickActionState st{normalizeQuickActionIDs(ids), normalizeQuickActionOrder(order)};
    // These are two separate upserts. If the second fails, the new ids row is already written. The
    // returned state is the normalised one, not the caller's input.
    if (auto s = upsertAppSetting(c, "quick_action_ids", encodeStringList(st.ids), now); !s) return fail(s.error());
    if (auto s = upsertAppSetting(c, "quick_action_order", encodeStringList(st.order), now); !s) return fail(s.error());
    return st;
}

std::string playerShortcutBindingsSettingKey(int64_t userID) {
    // For example, userID 42 gives "player_shortcut_bindings:user:42". A userID of 0 or below
    // gives the shared global key.
    if (userID > 0) return fmt::format("player_shortcut_bindings:user:{}", userID);
    return "player_shortcut_bindings";
}

PlayerShortcutBindings defaultPlayerShortcutBindings() {
    PlayerShortcutBindings out;
    // This yields all 14 actions with their table labels.
    for (const auto& a : kShortcutActions) out[a.name] = a.defaultLabel;
    return out;
}

std::string normalizePlayerShortcutKeyLabel(std::string_view label) {
    auto t = trimView(label);
    if (t.empty()) return "";
    // ASCII lowering is enough: every alias is ASCII and no non-ASCII letter
    // lowers onto one of them.
    std::string lower = toLower(t);
    // Aliases are checked before the single-character rule. For example, " arrowup " becomes "Up"
    // and "SPACEBAR" becomes "Space".
    if (lower == "up" || lower == "arrowup") return "Up";
    if (lower == "down" || lower == "arrowdown") return "Down";
    if (lower == "left" || lower == "arrowleft") return "Left";
    if (lower == "right" || lower == "arrowright") return "Right";
    if (lower == "space" || lower == "spacebar") return "Space";
    // A single digit or letter is kept and upper-cased: "k" becomes "K". Any other single
    // character, and any longer text that is not an alias such as "Enter", gives "".
    if (t.size() == 1) {
        char ch = t[0];
        if ((ch >= '0' && ch <= '9') || (ch >= 'A' && ch <= 'Z')) return std::string(1, ch);
        if (ch >= 'a' && ch <= 'z') return std::string(1, static_cast<char>(ch - 'a' + 'A'));
    }
    return "";
}

PlayerShortcutBindings normalizePlayerShortcutBindings(const std::optional<std::map<std::string, std::string>>& given) {
    PlayerShortcutBindings out;
    std::set<std::string> taken;
    // Actions are walked in table order. Each wants its given label if that label normalises,
    // otherwise its default. A label already taken falls back to the default. If the default is
    // taken too, the action is left out. For example, given {"playPause":"R"}, playPause takes R,
    // then restartPlayback wants its default R, finds it taken, and is omitted. Keys in given that
    // name no action are ignored.
    for (const auto& a : kShortcutActions) {
        std::string wanted;
        if (given) {
            if (auto it = given->find(a.name); it != given->end()) wanted = normalizePlayerShortcutKeyLabel(it->second);
        }
        if (wanted.empty()) wanted = a.defaultLabel;
        std::string candidate = taken.contains(wanted) ? std::string(a.defaultLabel) : wanted;
        if (taken.contains(candidate)) continue;
        taken.insert(candidate);
        out[a.name] = candidate;
    }
    return out;
}

PlayerShortcutBindings parsePlayerShortcutBindings(std::string_view stored) {
    auto t = trimView(stored);
    // Blank text, unparsable JSON, a non-object, or any value that is neither a string nor null
    // all give the full defaults. A JSON null value becomes "", which normalises to that action's
    // default label.
    if (t.empty()) return defaultPlayerShortcutBindings();
    auto v = parseJSON(t);
    if (!v) return defaultPlayerShortcutBindings();
    if (v->is_null()) return normalizePlayerShortcutBindings(std::nullopt);
    if (!v->is_object()) return defaultPlayerShortcutBindings();
    std::map<std::string, std::string> m;
    for (const auto& kv : v->get_object()) {
        if (kv.value().is_null()) {
            m[std::string(kv.key())] = "";
        } else if (kv.value().is_string()) {
            m[std::string(kv.key())] = std::string(kv.value().get_string());
        } else {
            return defaultPlayerShortcutBindings();
        }
    }
    return normalizePlayerShortcutBindings(m);
}

std::string encodePlayerShortcutBindings(const PlayerShortcutBindings& bindings) {
    std::map<std::string, std::string> m(bindings.begin(), bindings.end());
    // If encoding fails, the result is "{}". parse reads that back as an empty object, which
    // normalises to the defaults.
    return encodeJSON(sortedObject(m)).value_or("{}");
}

Result<PlayerShortcutBindings> loadPlayerShortcutBindingsForUser(Conn& c, int64_t userID) {
    auto value = loadAppSetting(c, playerShortcutBindingsSettingKey(userID));
    if (!value) return fail(value.error());
    // Only a user with a positive id falls back to the global row, and only when their own row is
    // blank. If the global row is blank too, parse returns the defaults.
    if (userID > 0 && isBlank(*value)) {
        value = loadAppSetting(c, playerShortcutBindingsSettingKey(0));
        if (!value) return fail(value.error());
    }
    return parsePlayerShortcutBindings(*value);
}

Result<PlayerShortcutBindings> setPlayerShortcutBindingsForUser(
    Conn& c, int64_t userID, const std::optional<std::map<std::string, std::string>>& bindings, const Time& now) {
    // An absent bindings map still stores the full defaults under the user's key. It does not
    // delete the row, so that user stops falling back to the global row.
    auto normalized = normalizePlayerShortcutBindings(bindings);
    if (auto s = upsertAppSetting(c, playerShortcutBindingsSettingKey(userID), encodePlayerShortcutBindings(normalized), now);
        !s) {
        return fail(s.error());
    }
    return normalized;
}

}  // namespace selvane::store
