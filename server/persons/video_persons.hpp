// Who is seen in one video, for the player: each person with its best face
// in the video, how many of its faces the video holds and how many videos it
// spans. Published persons come first; a video with none, in a library whose
// persons job is running, shows the job's running persons from its
// checkpoint and its per-video cache, with temporary ids. Mixed persons are
// left out of both.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"
#include "store/db.hpp"

namespace selvane::persons {

struct VideoPersonPreviewRecord {
    int64_t personID = 0;
    std::string label;
    int64_t videoCount = 0;
    std::string faceURL;
    std::string coverFaceURL;
    double sampleTimeSeconds = 0;
    int64_t faceCountInVideo = 0;

    json::value toJSON() const;
};

// A minimum below 2 counts as 1.
Result<std::vector<VideoPersonPreviewRecord>> listVideoPersons(store::Db& db, const std::string& thumbsDir,
                                                               std::string_view libraryPath,
                                                               std::string_view videoCode, int64_t minFaceCount);
Result<std::vector<VideoPersonPreviewRecord>> listStoredVideoPersons(store::Conn& c, std::string_view libraryPath,
                                                                     std::string_view videoCode,
                                                                     int64_t minFaceCount);
struct RunningVideoPersons {
    std::vector<VideoPersonPreviewRecord> persons;
    bool found = false;  // the library has a running checkpoint
};
Result<RunningVideoPersons> listRunningVideoPersons(store::Db& db, const std::string& thumbsDir,
                                                    std::string_view libraryPath, std::string_view videoCode,
                                                    int64_t minFaceCount);

}  // namespace selvane::persons
