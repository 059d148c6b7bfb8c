// Person search; see person_search.hpp.
#include "persons/person_search.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/text.hpp"
#include "persons/person_merge.hpp"
#include "persons/person_rows.hpp"
#include "persons/running_persons.hpp"
#include "store/row_reader.hpp"
#include "store/video_query.hpp"

namespace selvane::persons {

namespace {

// Shared guard of both searches: a blank library or keyword, or a limit of zero or less, gives
// empty matches with total 0 before any database or checkpoint is read.
bool searchSkipped(std::string_view libraryPath, std::string_view keyword, int64_t limit) {
    return isBlank(libraryPath) || isBlank(keyword) || limit <= 0;
}

}  // namespace

// Only displayName goes through putOmitEmpty; every other field is always written, so label is
// present even when both names are empty.
json::value PersonSearchResult::toJSON() const {
    json::object o;
    o["id"] = id;
    putOmitEmpty(o, "displayName", displayName);
    o["autoLabel"] = autoLabel;
    o["label"] = label;
    o["faceCount"] = faceCount;
    o["videoCount"] = videoCount;
    o["avgQuality"] = avgQuality;
    return o;
}

Result<PersonSearchMatches> searchPersons(store::Conn& c, std::string_view libraryPath, int64_t excludedID,
                                          std::string_view keyword, int64_t limit) {
    PersonSearchMatches m;
    if (searchSkipped(libraryPath, keyword, limit)) return m;
    std::string word = trim(keyword);
    std::string pattern = store::buildVideoSearchPattern(word);
    // Placeholder order matters: the visible-persons condition takes the library path first, then
    // the optional excluded id, then the three LIKE patterns. The same args feed the count and,
    // once extended, the page query.
    std::string where = kVisiblePersonsCondition;
    store::SqlArgs args{std::string(libraryPath)};
    // An excludedID of 0 or below adds no clause, so nothing is left out.
    if (excludedID > 0) {
        where += " AND p.id <> ?";
        args.emplace_back(excludedID);
    }
    where +=
        " AND (CAST(p.id AS TEXT) LIKE ? ESCAPE '\\' OR p.display_name LIKE ? ESCAPE '\\' OR "
        "p.auto_label LIKE ? ESCAPE '\\')";
    // One pattern per LIKE column: the id as text, display_name and auto_label.
    for (int i = 0; i < 3; ++i) args.emplace_back(pattern);

    auto total = store::oneInt64(c, fmt::format("SELECT COUNT(*) FROM persons p WHERE {}", where), args,
                                 "count searched persons");
    if (!total) return fail(total.error());
    m.total = *total;
    // No match skips the page query and returns total 0 with no results.
    if (m.total == 0) return m;

    std::string sql = fmt::format(
        "SELECT p.id, p.display_name, p.auto_label, p.face_count, p.video_count, p.avg_quality FROM persons p "
        "WHERE {} ORDER BY CASE WHEN CAST(p.id AS TEXT) = ? THEN 0 WHEN p.display_name = ? THEN 1 "
        "WHEN p.auto_label = ? THEN 2 ELSE 3 END, p.face_count DESC, p.video_count DESC, p.avg_quality DESC, "
        "p.id ASC LIMIT ?",
        where);
    // Appended after the WHERE arguments because the ORDER BY placeholders follow them in the
    // text. Exact equality with the trimmed keyword ranks an id match first, then display_name,
    // then auto_label; the rest sort by face count, video count and quality descending, with ties
    // broken by ascending id.
    for (int i = 0; i < 3; ++i) args.emplace_back(word);
    // LIMIT is the last placeholder. The total above counts every match, so it can exceed the
    // number of results.
    args.emplace_back(limit);
    auto s = store::eachRow(c, sql, args,
                            {"query searched persons", "scan searched person row", "iterate searched persons"},
                            [&](SQLite::Statement& st) -> Status {
                                PersonSearchResult r;
                                r.id = st.getColumn(0).getInt64();
                                r.displayName = trim(store::colText(st, 1));
                                r.autoLabel = trim(store::colText(st, 2));
                                // Names are trimmed before the fallback, so a whitespace-only
                                // display name yields the auto label, and two blank names give a
                                // label built from the id.
                                r.label = !r.displayName.empty() ? r.displayName
                                          : !r.autoLabel.empty() ? r.autoLabel
                                                                 : fmt::format("人物 #{}", r.id);
                                r.faceCount = st.getColumn(3).getInt64();
                                r.videoCount = st.getColumn(4).getInt64();
                                r.avgQuality = st.getColumn(5).getDouble();
                                m.results.push_back(std::move(r));
                                return ok();
                            });
    if (!s) return fail(s.error());
    return m;
}

bool runningPersonMatchesKeyword(int64_t temporaryID, std::string_view key, std::string_view displayName,
                                 std::string_view autoLabel, std::string_view label, std::string_view keyword) {
    // Matching is a case-insensitive substring test over trimmed candidates; a blank keyword
    // matches nothing.
    std::string k = toLower(trim(keyword));
    if (k.empty()) return false;
    std::string trimmedKey = trim(key);
    std::vector<std::string> candidates{std::to_string(temporaryID)};
    constexpr std::string_view kPrefix = "person_";
    // For a key like "person_7" the candidate is "7"; any other key is used whole.
    bool numbered = trimmedKey.size() > 6 && trimmedKey.starts_with(kPrefix);
    candidates.push_back(numbered ? trimmedKey.substr(kPrefix.size()) : trimmedKey);
    candidates.emplace_back(displayName);
    candidates.emplace_back(autoLabel);
    candidates.emplace_back(label);
    // A numbered key also offers its number plus one, so "person_4" is found by keyword "5". A
    // negative or non-numeric suffix adds nothing, and INT64_MAX is excluded so the increment
    // cannot overflow.
    if (trimmedKey.starts_with(kPrefix)) {
        if (auto n = parseInt64(trimmedKey.substr(kPrefix.size())); n && *n >= 0 && *n < INT64_MAX)
            candidates.push_back(std::to_string(*n + 1));
    }
    return std::any_of(candidates.begin(), candidates.end(),
                       [&](const std::string& c) { return contains(toLower(trim(c)), k); });
}

Result<PersonSearchMatches> searchRunningPersons(store::Conn& c, std::string_view libraryPath, int64_t excludedID,
                                                 std::string_view keyword, int64_t limit) {
    PersonSearchMatches m;
    if (searchSkipped(libraryPath, keyword, limit)) return m;
    auto running = loadLatestRunningPersonsCheckpoint(c, libraryPath);
    if (!running) return fail(running.error());
    // No checkpoint for the library gives empty matches, not an error.
    if (!*running) return m;
    for (const auto& [key, p] : (*running)->checkpoint.state.persons) {
        int64_t id = temporaryPersonID(key);
        // Compared against the temporary id whatever its sign, unlike searchPersons, which ignores
        // an excludedID <= 0.
        if (id == excludedID) continue;
        std::string displayName = trim(p.displayName);
        std::string autoLabel = runningPersonAutoLabel(key);
        std::string label = displayName.empty() ? autoLabel : displayName;
        if (!runningPersonMatchesKeyword(id, key, displayName, autoLabel, label, keyword)) continue;
        ++m.total;
        // Matches past the limit still count toward total but are not kept.
        if (static_cast<int64_t>(m.results.size()) >= limit) continue;
        PersonSearchResult r;
        r.id = id;
        r.displayName = displayName;
        r.autoLabel = autoLabel;
        r.label = label;
        r.faceCount = p.faceCount;
        std::vector<std::string> codes;
        for (const auto& code : p.videoCodes)
            if (!isBlank(code)) codes.push_back(trim(code));
        std::sort(codes.begin(), codes.end());
        // The video count is the number of distinct trimmed non-blank codes: {"A", " A", "", "B"}
        // gives 2.
        r.videoCount = std::unique(codes.begin(), codes.end()) - codes.begin();
        // Average quality is 0 for a face count of zero or less instead of dividing by it.
        r.avgQuality = p.faceCount <= 0 ? 0 : p.qualitySum / static_cast<double>(p.faceCount);
        m.results.push_back(std::move(r));
    }
    // Stable sort by face count, then video count, both descending, then by ascending id; only the
    // kept results are ordered.
    std::stable_sort(m.results.begin(), m.results.end(), [](const PersonSearchResult& a, const PersonSearchResult& b) {
        if (a.faceCount != b.faceCount) return a.faceCount > b.faceCount;
        if (a.videoCount != b.videoCount) return a.videoCount > b.videoCount;
        return a.id < b.id;
    });
    return m;
}

json::value personSearchResponseJSON(std::string_view keyword, const PersonSearchMatches& m, int64_t limit) {
    json::object o;
    // The keyword is echoed trimmed, and the limit as passed.
    o["keyword"] = trim(keyword);
    o["totalCount"] = m.total;
    o["limit"] = limit;
    json::array results;
    for (const auto& r : m.results) results.push_back(r.toJSON());
    o["results"] = std::move(results);
    return o;
}

}  // namespace selvane::persons
