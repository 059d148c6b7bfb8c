// Stored library preferences: pin, hide, automatic scan interval, picture
// and its mode, display name, detail action order, and the video list's sort
// and filters. Setters take the stored root as it is (no normalising) and
// answer "library not found: <root>" when no row matches.
#include <set>
#include <unordered_set>

#include <fmt/format.h>

#include "core/text.hpp"
#include "store/compact_strings.hpp"
#include "store/library_store.hpp"
#include "store/library_store_internal.hpp"
#include "store/row_reader.hpp"
#include "store/video_filter_parse.hpp"

namespace selvane::store {

namespace {

// A stored JSON id list: positive ids, first occurrence kept; nullopt when
// the text is not such a list.
std::optional<std::vector<int64_t>> parseLibraryIDList(std::string_view stored) {
    // Blank text gives nullopt, so an unset column stays apart from an empty list. Text that does
    // not parse as JSON also gives nullopt.
    auto t = trimView(stored);
    if (t.empty()) return std::nullopt;
    auto v = parseJSON(t);
    if (!v) return std::nullopt;
    // A JSON null reads as an empty list. Any other non-array value, such as an object, number or
    // string, rejects the whole text.
    if (v->is_null()) return std::vector<int64_t>{};
    if (!v->is_array()) return std::nullopt;
    std::vector<int64_t> out;
    std::unordered_set<int64_t> seen;
    // Worked example: "[3, 0, 3, null, -2, 7]" gives {3, 7}. Null and 0 stay at id 0, -2 is not
    // positive, and the second 3 is a repeat. A float or string element instead makes the whole
    // result nullopt.
    for (const auto& e : v->get_array()) {
        int64_t id = 0;
        if (e.is_int64()) {
            id = e.get_int64();
        } else if (e.is_uint64()) {
            return std::nullopt;  // beyond int64
        } else if (!e.is_null()) {
            return std::nullopt;
        }
        // Only the first occurrence of each positive id is kept, in the order the array lists
        // them.
        if (id > 0 && seen.insert(id).second) out.push_back(id);
    }
    return out;
}

// Applies the same rule (positive ids, first occurrence only) to ids from a caller and keeps input
// order. For example, {5, -1, 5, 0, 2} becomes {5, 2}, and an empty input gives an empty list.
std::vector<int64_t> cleanIDList(const std::vector<int64_t>& ids) {
    std::vector<int64_t> out;
    std::unordered_set<int64_t> seen;
    for (auto id : ids)
        if (id > 0 && seen.insert(id).second) out.push_back(id);
    return out;
}

// Falls back to "[]" when encoding fails, so the stored column always holds array text that
// parseLibraryIDList reads back as a list.
std::string encodeIDList(const std::vector<int64_t>& ids) { return encodeJSON(idListJSON(ids)).value_or("[]"); }

// One UPDATE on a single library row; zero matched rows is "library not found".
Status updateOneLibrary(Conn& c, std::string_view root, std::string_view sql, const SqlArgs& args,
                        std::string_view failContext) {
    // An execution error is passed on as it is. Only a successful run that changed no row becomes
    // the not-found error, which names root exactly as the caller gave it.
    auto changed = execChanges(c, std::string(sql), args, failContext);
    if (!changed) return fail(changed.error());
    if (*changed == 0) return fail(libraryNotFound(root));
    return ok();
}

}  // namespace

// Trims every item, then drops blanks and repeats of an already kept trimmed value. The set only
// tracks what was seen, so the output keeps input order: {" b", "a", "b ", ""} gives {"b", "a"}.
std::vector<std::string> normalizeStringList(const std::vector<std::string>& items) {
    std::vector<std::string> out;
    std::set<std::string> seen;
    for (const auto& item : items) {
        std::string t = trim(item);
        if (t.empty() || !seen.insert(t).second) continue;
        out.push_back(std::move(t));
    }
    return out;
}

// Every failure reads as an empty order rather than an error. That covers blank text, bad JSON,
// null, a non-array, and any element that is neither a string nor null, which discards the whole
// list.
std::vector<std::string> parseLibraryDetailActionOrder(std::string_view stored) {
    auto t = trimView(stored);
    if (t.empty()) return {};
    auto v = parseJSON(t);
    if (!v) return {};
    if (v->is_null()) return {};
    if (!v->is_array()) return {};
    std::vector<std::string> items;
    for (const auto& e : v->get_array()) {
        // A null element becomes an empty string, which normalizeStringList then drops. So
        // ["play", null, " play", "edit"] gives {"play", "edit"}.
        if (e.is_null()) {
            items.emplace_back();
        } else if (e.is_string()) {
            items.emplace_back(e.get_string());
        } else {
            return {};
        }
    }
    return normalizeStringList(items);
}

// The three filter columns share one format and one set of rules. Each name only marks which
// stored column is being read.
std::optional<std::vector<int64_t>> parseLibraryVideoTagFilterIDs(std::string_view stored) {
    return parseLibraryIDList(stored);
}
std::optional<std::vector<int64_t>> parseLibraryVideoTaggedGroupFilterIDs(std::string_view stored) {
    return parseLibraryIDList(stored);
}
std::optional<std::vector<int64_t>> parseLibraryVideoUntaggedGroupFilterIDs(std::string_view stored) {
    return parseLibraryIDList(stored);
}

// Accepts exactly 0, 5 or 10 and returns the value unchanged. Any other number, negatives
// included, gives the error message listing those three values.
Result<int64_t> parseAutoScanIntervalMinutes(int64_t minutes) {
    if (minutes == 0 || minutes == 5 || minutes == 10) return minutes;
    return fail("自动扫描间隔只支持 0、5、10 分钟");
}

// Matches the mode name exactly, without trimming. An unknown or empty name gets the label of the
// grid thumbnail mode.
std::string libraryThumbnailModeLabel(std::string_view mode) {
    if (mode == "single") return "单图模式";
    if (mode == "minimal") return "极简模式";
    if (mode == "poster") return "海报模式";
    return "缩略图模式";
}

// Only 5 and 10 have their own labels; 0 and any other value get the off label.
std::string autoScanIntervalLabel(int64_t minutes) {
    if (minutes == 5) return "每 5 分钟";
    if (minutes == 10) return "每 10 分钟";
    return "已关闭";
}

// Reading the current flag and writing its opposite share one transaction, so the new state is
// computed from the value read inside it. The result is the state after the toggle.
Result<bool> togglePinnedLibrary(Conn& c, std::string_view root) {
    std::string path(root);
    return withTx(
        c,
        [&](Conn& tx) -> Result<bool> {
            auto state = readLibraryColumn<int64_t>(tx, path, "is_pinned",
                                                    fmt::format("read pinned state for {}", path));
            if (!state) return fail(state.error());
            // The outer Result holds a query error; an empty inner value means no row has this
            // root.
            if (!*state) return fail(libraryNotFound(path));
            // Any non-zero stored flag counts as pinned, so a stored 2 is unpinned and written
            // back as 0.
            bool pinned = **state == 0;
            std::string now = libraryStamp(Time::now());
            // Pinning stamps pinned_at with the same time as updated_at. Unpinning clears
            // pinned_at to NULL, so the listing's pin-time order only ranks pinned rows.
            std::string sql = pinned
                                  ? "UPDATE libraries SET is_pinned = 1, updated_at = ?, pinned_at = ? WHERE root_path = ?"
                                  : "UPDATE libraries SET is_pinned = 0, updated_at = ?, pinned_at = NULL WHERE root_path = ?";
            // The argument count must match the chosen statement: three placeholders when pinning,
            // two when unpinning.
            SqlArgs args = pinned ? SqlArgs{now, now, path} : SqlArgs{now, path};
            if (auto s = updateOneLibrary(tx, path, sql, args, fmt::format("toggle pin library {}", path)); !s)
                return fail(s.error());
            return pinned;
        },
        "begin pin library transaction", fmt::format("commit pin library {}", path));
}

// Uses the same read-then-flip transaction as the pin toggle, but writes only is_hidden and leaves
// updated_at as it was.
Result<bool> toggleHiddenLibrary(Conn& c, std::string_view root) {
    std::string path(root);
    return withTx(
        c,
        [&](Conn& tx) -> Result<bool> {
            auto state = readLibraryColumn<int64_t>(tx, path, "is_hidden",
                                                    fmt::format("read hidden state for {}", path));
            if (!state) return fail(state.error());
            if (!*state) return fail(libraryNotFound(path));
            bool hidden = **state == 0;
            if (auto s = updateOneLibrary(tx, path, "UPDATE libraries SET is_hidden = ? WHERE root_path = ?",
                                          {SqlArg(int64_t{hidden ? 1 : 0}), path},
                                          fmt::format("toggle hidden library {}", path));
                !s)
                return fail(s.error());
            return hidden;
        },
        "begin hide library transaction", fmt::format("commit hide library {}", path));
}

Result<int64_t> setLibraryAutoScanMinutes(Conn& c, std::string_view root, int64_t minutes) {
    // The interval is checked before any query. A rejected value never reaches the row and never
    // produces a not-found error.
    auto valid = parseAutoScanIntervalMinutes(minutes);
    if (!valid) return fail(valid.error());
    std::string path(root);
    if (auto s = updateOneLibrary(c, path, "UPDATE libraries SET auto_scan_minutes = ?, updated_at = ? WHERE root_path = ?",
                                  {SqlArg(*valid), libraryStamp(Time::now()), path},
                                  fmt::format("set auto scan minutes for {}", path));
        !s)
        return fail(s.error());
    return *valid;
}

Result<std::string> setLibraryThumbnailMode(Conn& c, std::string_view root, std::string_view mode) {
    std::string path(root);
    // Unknown names map to 1, and the reply is rebuilt from the stored number. So " poster "
    // answers "poster" and "Poster" answers "grid".
    int64_t number = thumbnailModeNumber(mode);
    if (auto s = updateOneLibrary(c, path, "UPDATE libraries SET thumbnail_mode = ?, updated_at = ? WHERE root_path = ?",
                                  {SqlArg(number), libraryStamp(Time::now()), path},
                                  fmt::format("set thumbnail mode for {}", path));
        !s)
        return fail(s.error());
    return thumbnailModeName(number);
}

// Returns the path stored before this call, so the caller gets what was replaced. The new value is
// written untrimmed, and updated_at is not touched.
Result<std::string> setLibraryThumbnailPath(Conn& c, std::string_view root, std::string_view relativePath) {
    std::string path(root);
    std::string value(relativePath);
    return withTx(
        c,
        [&](Conn& tx) -> Result<std::string> {
            auto previous = readLibraryColumn<std::string>(tx, path, "thumbnail_path",
                                                    fmt::format("read thumbnail path for {}", path));
            if (!previous) return fail(previous.error());
            // The existence check comes from this read, so the update's changed-row count in the
            // same transaction is not examined.
            if (!*previous) return fail(libraryNotFound(path));
            auto upd = execChanges(tx, "UPDATE libraries SET thumbnail_path = ? WHERE root_path = ?", {value, path},
                                   fmt::format("update thumbnail path for {}", path));
            if (!upd) return fail(upd.error());
            return **previous;
        },
        "begin library thumbnail transaction", fmt::format("commit thumbnail path for {}", path));
}

// The name is trimmed before storing, so an all-blank name is stored as an empty string.
// updated_at moves with it.
Status setLibraryDisplayName(Conn& c, std::string_view root, std::string_view name) {
    std::string path(root);
    return updateOneLibrary(c, path, "UPDATE libraries SET display_name = ?, updated_at = ? WHERE root_path = ?",
                            {trim(name), libraryStamp(Time::now()), path}, fmt::format("update display name for {}", path));
}

Result<std::vector<std::string>> setLibraryDetailActionOrder(Conn& c, std::string_view root,
                                                             const std::vector<std::string>& actionIDs) {
    std::string path(root);
    // The stored list and the returned list are the same normalized value, so the caller sees
    // exactly what was written.
    auto cleaned = normalizeStringList(actionIDs);
    if (auto s = updateOneLibrary(c, path, "UPDATE libraries SET detail_action_order = ? WHERE root_path = ?",
                                  {encodeStringList(cleaned), path},
                                  fmt::format("update detail action order for {}", path));
        !s)
        return fail(s.error());
    return cleaned;
}

// Writes the same normalized order to every library row of the user and returns how many rows
// changed. Zero is a normal result here, not a not-found error.
Result<int64_t> setLibraryDetailActionOrderForUser(Conn& c, int64_t userID, const std::vector<std::string>& actionIDs) {
    std::string encoded = encodeStringList(normalizeStringList(actionIDs));
    return execChanges(c, "UPDATE libraries SET detail_action_order = ? WHERE user_id = ?", {encoded, SqlArg(userID)},
                       "update detail action order for user libraries");
}

Result<VideoSortPreference> setLibraryVideoSortPreference(Conn& c, std::string_view root, std::string_view sort,
                                                          std::string_view direction) {
    std::string path(root);
    VideoSortPreference pref;
    // The direction is normalized together with the chosen sort, since normalizeVideoSortDirection
    // takes the sort as input. The reply carries the normalized pair as stored.
    pref.sort = normalizeVideoSort(sort);
    pref.direction = normalizeVideoSortDirection(direction, pref.sort);
    if (auto s = updateOneLibrary(c, path,
                                  "UPDATE libraries SET video_sort = ?, video_sort_direction = ? WHERE root_path = ?",
                                  {pref.sort, pref.direction, path},
                                  fmt::format("update video sort preference for {}", path));
        !s)
        return fail(s.error());
    return pref;
}

Result<VideoTagFilterPreference> setLibraryVideoTagFilterPreference(Conn& c, std::string_view root,
                                                                    const std::vector<int64_t>& tagIDs,
                                                                    const std::vector<int64_t>& taggedGroupIDs,
                                                                    const std::vector<int64_t>& untaggedGroupIDs) {
    std::string path(root);
    // Each of the three lists is cleaned on its own. An empty list is stored as "[]", which reads
    // back as an empty list rather than nullopt.
    VideoTagFilterPreference pref{cleanIDList(tagIDs), cleanIDList(taggedGroupIDs), cleanIDList(untaggedGroupIDs)};
    if (auto s = updateOneLibrary(c, path,
                                  "UPDATE libraries SET video_tag_filter_ids = ?, video_tagged_group_filter_ids = ?,"
                                  " video_untagged_group_filter_ids = ? WHERE root_path = ?",
                                  {encodeIDList(pref.tagIDs), encodeIDList(pref.taggedGroupIDs),
                                   encodeIDList(pref.untaggedGroupIDs), path},
                                  fmt::format("update video tag filter preference for {}", path));
        !s)
        return fail(s.error());
    return pref;
}

Result<VideoThresholdFilterPreference> setLibraryVideoThresholdFilterPreference(
    Conn& c, std::string_view root, int64_t fileSize, std::string_view fileSizeCompare, int64_t duration,
    std::string_view durationCompare, int64_t resolution, std::string_view resolutionCompare) {
    std::string path(root);
    VideoThresholdFilterPreference pref;
    // Numbers are turned into text and run through the same parsers used for text input, so one
    // set of limits covers both. Each comparison is normalized separately.
    pref.fileSize = parseVideoFileSizeFilter(std::to_string(fileSize));
    pref.fileSizeCompare = normalizeVideoFilterComparison(fileSizeCompare);
    pref.duration = parseVideoDurationFilter(std::to_string(duration));
    pref.durationCompare = normalizeVideoFilterComparison(durationCompare);
    pref.resolution = parseVideoResolutionFilter(std::to_string(resolution));
    pref.resolutionCompare = normalizeVideoFilterComparison(resolutionCompare);
    if (auto s = updateOneLibrary(
            c, path,
            "UPDATE libraries SET video_file_size_filter = ?, video_file_size_filter_compare = ?,"
            " video_duration_filter = ?, video_duration_filter_compare = ?, video_resolution_filter = ?,"
            " video_resolution_filter_compare = ? WHERE root_path = ?",
            {SqlArg(pref.fileSize), pref.fileSizeCompare, SqlArg(int64_t{pref.duration}), pref.durationCompare,
             SqlArg(int64_t{pref.resolution}), pref.resolutionCompare, path},
            fmt::format("update video threshold filter preference for {}", path));
        !s)
        return fail(s.error());
    // The returned preference holds the parsed values, which can differ from the numbers passed
    // in.
    return pref;
}

}  // namespace selvane::store
