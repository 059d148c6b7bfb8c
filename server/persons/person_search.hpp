// Person search for the merge box of the persons page: part of a name, a
// label or an id, over the published persons of one library or, when the
// open person is a running one, over the running view. Both leave out the
// open person. Keywords match literally: "%", "_" and "\" are escaped.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"
#include "store/db.hpp"

namespace selvane::persons {

struct PersonSearchResult {
    int64_t id = 0;
    std::string displayName;
    std::string autoLabel;
    std::string label;
    int64_t faceCount = 0;
    int64_t videoCount = 0;
    double avgQuality = 0;

    json::value toJSON() const;
};

struct PersonSearchMatches {
    std::vector<PersonSearchResult> results;
    int64_t total = 0;
};

// Empty without touching the database for a blank library or keyword or a
// limit <= 0. Mixed persons are never found; excludedID > 0 is left out.
Result<PersonSearchMatches> searchPersons(store::Conn& c, std::string_view libraryPath, int64_t excludedID,
                                          std::string_view keyword, int64_t limit);
// Over the library's running checkpoint (none: empty); no mixed rule here.
Result<PersonSearchMatches> searchRunningPersons(store::Conn& c, std::string_view libraryPath, int64_t excludedID,
                                                 std::string_view keyword, int64_t limit);
bool runningPersonMatchesKeyword(int64_t temporaryID, std::string_view key, std::string_view displayName,
                                 std::string_view autoLabel, std::string_view label, std::string_view keyword);

// {"keyword", "totalCount", "limit", "results"}.
json::value personSearchResponseJSON(std::string_view keyword, const PersonSearchMatches& m, int64_t limit);

}  // namespace selvane::persons
