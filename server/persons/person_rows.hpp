// Published persons as every persons route hands them out: the person record
// read from a `persons` row, the rule that flags a person whose faces look
// like several people grouped together, the condition that keeps such persons
// out of every list, count and search, the three list orders, and the paged
// listing and counting of a library's persons. The running view builds the
// same record from a checkpoint, so the record and the rule live here.
//
// The recent-play order compares play times as times (julianday), because
// stored stamps may differ in their fraction digits; never-played persons
// come last in both directions.
#pragma once

#include <SQLiteCpp/SQLiteCpp.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"
#include "core/time.hpp"
#include "store/db.hpp"

namespace selvane::persons {

inline constexpr std::string_view kPersonSortVideos = "videos";
inline constexpr std::string_view kPersonSortFaces = "faces";
inline constexpr std::string_view kPersonSortRecentPlay = "recent-play";
inline constexpr std::string_view kMixedPersonHint = "该分组跨视频很分散且平均质量偏低，可能混入了多个人物。";

struct PersonRecord {
    int64_t id = 0;
    std::string libraryPath;
    std::string displayName;
    std::string autoLabel;
    std::string label;
    std::string coverFaceURL;
    bool manualCoverLocked = false;
    int64_t faceCount = 0;
    int64_t videoCount = 0;
    double avgQuality = 0;
    bool isMixed = false;
    std::string mixedHint;
    std::optional<Time> lastPlayedAt;
    Time updatedAt;

    json::value toJSON() const;
};

bool shouldFlagMixedPerson(int64_t faceCount, int64_t videoCount, double avgQuality);
// Sets isMixed and mixedHint from the counts.
void applyMixedPersonRule(PersonRecord& p);
// The trimmed display name when not blank, else the auto label as stored.
std::string personLabel(std::string_view displayName, std::string_view autoLabel);

// The visible-persons condition over alias p with one argument, the library
// path (compared as stored).
extern const char* const kVisiblePersonsCondition;

// Reads id, library_path, display_name, auto_label, cover_face_path,
// manual_cover_face_path, face_count, video_count, avg_quality, last played
// time, updated_at (columns 0..10). On an error the record is left empty.
Status scanPersonRow(SQLite::Statement& st, PersonRecord& out);

// "faces" and "recent-play" (trimmed, any case) stay; anything else "videos".
std::string normalizePersonSort(std::string_view sort);
// "asc" (trimmed, any case) stays; anything else "desc".
std::string normalizePersonSortDirection(std::string_view direction);
// The ORDER BY text of a sort and direction (both normalised here).
std::string personOrderClause(std::string_view sort, std::string_view direction);

// Visible persons of the library with face_count >= max(minFaceCount, 0);
// 0 without a query for a blank library.
Result<int64_t> countPersons(store::Conn& c, std::string_view libraryPath, int64_t minFaceCount);
// The same, restricted to rows with a non-empty person key.
Result<int64_t> countPublishedRunningPersons(store::Conn& c, std::string_view libraryPath, int64_t minFaceCount);
// One page of visible persons; limit <= 0 gives every row.
Result<std::vector<PersonRecord>> listPersonsPage(store::Conn& c, std::string_view libraryPath, std::string_view sort,
                                                  std::string_view direction, int64_t minFaceCount, int64_t limit,
                                                  int64_t offset);
Result<std::vector<PersonRecord>> listPersonsPageDefault(store::Conn& c, std::string_view libraryPath,
                                                         std::string_view sort, std::string_view direction,
                                                         int64_t minFaceCount, int64_t limit, int64_t offset);
Result<std::vector<PersonRecord>> listPersonsPageRecentPlay(store::Conn& c, std::string_view libraryPath,
                                                            std::string_view direction, int64_t minFaceCount,
                                                            int64_t limit, int64_t offset);

// The row of that id whatever its library or mixed state, with its last
// played time; "person not found: <id>" when there is none.
Result<PersonRecord> getPerson(store::Conn& c, int64_t personID);

}  // namespace selvane::persons
