// The request of a GIF or a clip: a video code and a start and end second,
// read from a JSON body, checked against the caller's videos, clamped to the
// video's duration and rounded the way stored ranges are. Both routes answer
// the same errors, each with its own word for the asset.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "app/app_fwd.hpp"
#include "http/request.hpp"
#include "http/response_writer.hpp"
#include "store/video_store.hpp"

namespace selvane::media {

struct AssetRangeRequest {
    std::string code;
    store::videoCaptureTarget target;
    double startSecond = 0;  // rounded as stored
    double endSecond = 0;
    // Whole milliseconds between the rounded ends: doubles would refuse
    // 18.1 - 10.1 as longer than 8.
    int64_t durationMs = 0;
};

// The capture target of a video the caller owns and that has a path: nullopt
// after a reply was written (500, or 404 "没有找到对应的视频").
std::optional<store::videoCaptureTarget> loadOwnedVideoTarget(app::App& app, http::Request& r,
                                                               http::ResponseWriter& w, const std::string& code);

// nullopt after a reply was written. orderMessage answers an end that is not
// after the start.
std::optional<AssetRangeRequest> readAssetRangeRequest(app::App& app, http::Request& r, http::ResponseWriter& w,
                                                       std::string_view orderMessage);

}  // namespace selvane::media
