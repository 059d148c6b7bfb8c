// Reads of videos and their plays that other folders key by video code: the
// persons pages name videos and order persons by play, the face
// classification lists a library's videos. The videos and play history
// tables are the store's; a query of another folder that joins them takes its
// clause from here.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/error.hpp"
#include "core/time.hpp"
#include "store/db.hpp"
#include "store/row_reader.hpp"

namespace selvane::store {

struct VideoPlace {
    std::string fileName;
    std::string currentPath;
};

// The trimmed, non-blank codes, each once, in first-seen order.
std::vector<std::string> distinctVideoCodes(const std::vector<std::string>& codes);

// Video code -> file name and path, 400 codes per query; blank and repeated
// codes are asked once; "query persons videos: <cause>".
Result<std::map<std::string, VideoPlace>> loadVideoPlacesByCodes(Conn& c, const std::vector<std::string>& codes);
// Video code -> last played time, 400 codes per query; unparsable times are
// skipped; "query persons playback history: <cause>".
Result<std::map<std::string, Time>> loadPlaybackHistoryByVideoCodes(Conn& c, const std::vector<std::string>& codes);

// Each played video's last play, as a day number (for ordering, as SQLite
// reads the stored text) and as stored; plays whose text SQLite cannot read
// are left out. Kept until the play history changes.
struct LastPlay {
    double day = 0;
    std::string at;
};
using LastPlays = std::unordered_map<std::string, LastPlay>;
Result<std::shared_ptr<const LastPlays>> lastPlays(Conn& c);

struct PresentVideo {
    std::string uniqueCode;
    std::string fileName;
    std::string currentPath;
    std::string libraryPath;
    int64_t fileSize = 0;
    double durationSeconds = 0;
    int64_t bitRate = 0;
    Time updatedAt;
};
// The library's present (not missing, not quarantined) videos by file name
// (no case), then id; ctx names the reads in the error texts.
Result<std::vector<PresentVideo>> listPresentVideosByName(Conn& c, std::string_view libraryPath,
                                                          const RowContexts& ctx);

// " LEFT JOIN videos <alias> ON <alias>.unique_code = <codeExpr>" and the
// inner " JOIN ...": a query of another folder names its videos through the
// alias.
std::string leftJoinVideoByCode(std::string_view alias, std::string_view codeExpr);
std::string joinVideoByCode(std::string_view alias, std::string_view codeExpr);
// "(SELECT ... )": the latest last_played_at of the videos whose codes the
// subquery `codes` selects, NULL when none was played.
std::string latestPlayOfVideosIn(std::string_view codes);

}  // namespace selvane::store
