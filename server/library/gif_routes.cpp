// The GIF route. Files are written before the row; every way out after the
// first FFmpeg run removes what this request wrote unless the row took it,
// so a failure never leaves a stray GIF or preview behind. The database is
// leased per step, never across an FFmpeg run.
#include "library/gif_routes.hpp"

#include <fmt/format.h>

#include <cmath>

#include "api/request_scope.hpp"
#include "app/app.hpp"
#include "core/assets.hpp"
#include "core/fs_paths.hpp"
#include "core/text.hpp"
#include "media/asset_paths.hpp"
#include "media/asset_range_request.hpp"
#include "media/ffmpeg_commands.hpp"
#include "runtimeenv/ffmpeg.hpp"
#include "store/video_store.hpp"

namespace selvane::library {
namespace {

// Answers 409 with the range printed to three decimals. It serves both the early duplicate check
// and an insert that meets an existing row for the same range.
void writeGIFExists(http::ResponseWriter& w, double start, double end) {
    writeErrorMessage(w, 409, fmt::format("该时间区间的 GIF 已存在：{} 秒 -> {} 秒", formatFixed(start, 3),
                                          formatFixed(end, 3)));
}

}  // namespace

void handleVideoGIF(app::App& app, http::Request& r, http::ResponseWriter& w) {
    // readAssetRangeRequest writes its own error reply and returns empty on failure, so the
    // handler only returns here. The message passed in is the one for an end that is not after the
    // start.
    auto req = media::readAssetRangeRequest(app, r, w, "GIF 结束时间必须大于开始时间");
    if (!req) return;
    const std::string& code = req->code;
    const store::videoCaptureTarget& target = req->target;
    double startSec = req->startSecond, endSec = req->endSecond;
    int64_t durationMs = req->durationMs;
    // The limit is compared in whole milliseconds: 8 seconds gives 8000, so a durationMs of 8000
    // passes and 8001 is refused with 400.
    if (durationMs > std::llround(kMaxGIFDurationSeconds * 1000)) {
        return writeErrorMessage(w, 400, fmt::format("GIF 时长不能超过 {} 秒", int(kMaxGIFDurationSeconds)));
    }
    // For example, durationMs 2500 gives 2.5 seconds, which FFmpeg receives and which the row and
    // the reply store.
    double duration = double(durationMs) / 1000;
    {
        auto c = api::RequestScope(app, r).lease();
        if (!c) return writeError(w, 500, c.error());
        // This check is only a fast path; a row for the same range stored after it is still caught
        // at the insert through kErrVideoGIFExists.
        auto exists = store::videoGIFExistsBySecondRange(*c, code, startSec, endSec);
        if (!exists) return writeError(w, 500, exists.error());
        if (*exists) return writeGIFExists(w, startSec, endSec);
    }
    // FFmpeg is looked up after the duplicate check, so a duplicate gets 409 even where FFmpeg is
    // absent.
    auto ffmpeg = runtimeenv::LookPath(app.paths, "ffmpeg");
    if (!ffmpeg) return writeErrorMessage(w, 400, missingFFmpegMessage("生成 GIF"));

    Time now = Time::now();
    // rel is built from the stable ID, the current time and the range. It is what the row stores,
    // what the reply's URL uses and what removeFiles deletes.
    std::string rel = media::videoGIFRelativePath(target.stableID, now, startSec, endSec);
    std::string gifPath = joinPath(app.paths.thumbnails, rel);
    std::string previewPath = media::gifPreviewFullPath(gifPath);
    // The folder is the part of gifPath before its last slash. A failure here comes before any
    // file is written, so nothing needs removing.
    if (auto st = mkdirAll(gifPath.substr(0, gifPath.rfind('/')), 0755); !st) {
        return writeError(w, 500, wrap("create video gif dir", st.error()));
    }
    // Removes the GIF and its preview by their relative paths. Both results are discarded, so the
    // reply carries the error that led here.
    auto removeFiles = [&] {
        (void)removeThumbnailAsset(app.paths.thumbnails, rel);
        (void)removeThumbnailAsset(app.paths.thumbnails, media::gifPreviewRelativePath(rel));
    };

    // Both FFmpeg runs share one deadline derived from the request's context, so cancelling the
    // request also ends them.
    auto [runCtx, release] = scoped(Context::withTimeout(r.ctx, kGIFRunDeadline));
    auto made = media::generateVideoGIF(runCtx, *ffmpeg, target.currentPath, gifPath, startSec, duration);
    if (!made) {
        removeFiles();
        return writeError(w, 400, made.error());
    }
    // The still is taken from the same source at the GIF's start second and at the width the GIF
    // came out with.
    if (auto st = media::generateStillPreview(runCtx, *ffmpeg, target.currentPath, previewPath, made->width,
                                              startSec);
        !st) {
        removeFiles();
        return writeError(w, 400, st.error());
    }

    // A failed lease is turned into a failed Status, so lease and insert failures share one
    // cleanup path.
    auto c = api::RequestScope(app, r).lease();
    Status inserted = c ? store::insertVideoGIF(*c, target.videoID, rel, made->width, made->height, now, startSec,
                                                endSec, duration)
                        : Status(fail(c.error()));
    if (!inserted) {
        removeFiles();
        // A matching row stored by another request since the early check gets the same 409; this
        // request's files are removed first.
        if (inserted.error().is(store::kErrVideoGIFExists)) return writeGIFExists(w, startSec, endSec);
        return writeError(w, 500, inserted.error());
    }
    // The reply's record is built from the values just inserted, without reading the row back.
    store::videoGIFRecord gif;
    gif.url = "/thumbnails/" + rel;
    gif.startSecond = startSec;
    gif.endSecond = endSec;
    gif.durationSeconds = duration;
    gif.width = made->width;
    gif.height = made->height;
    gif.createdAt = now;
    writeJSON(w, 201, json::object{{"message", "已生成 GIF"}, {"gif", gif.toJSON()}});
}

}  // namespace selvane::library
