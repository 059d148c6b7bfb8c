// processVideo; see video_processing.hpp.
#include "scan/video_processing.hpp"

#include <algorithm>
#include <atomic>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "core/cpu_cores.hpp"
#include "scan/thumbnails.hpp"
#include "scan/video_identity.hpp"
#include "media/video_probe.hpp"

namespace selvane::scan {

namespace {

// Videos whose FFprobe or FFmpeg runs, over every scan job: FFmpeg's own
// default of one thread per core suits a video processed alone, while
// several videos at once share the cores among their runs.
std::atomic<int> videosInProcess{0};

struct VideoInProcess {
    VideoInProcess() { ++videosInProcess; }
    ~VideoInProcess() { --videosInProcess; }
    VideoInProcess(const VideoInProcess&) = delete;
    VideoInProcess& operator=(const VideoInProcess&) = delete;
};

int thumbnailThreads() {
    int videos = videosInProcess.load();
    if (videos <= 1) return 0;
    return std::max(1, usableCpuCores() / videos);
}

}  // namespace

Result<ProcessedVideo> processVideo(const Context& ctx, const ProcessVideoInput& in) {
    // Counted until its tools are done; choosing the cover is not their share.
    std::optional<VideoInProcess> counted(std::in_place);
    const std::string& path = in.videoPath;
    auto fp = fingerprintVideo(path);
    if (!fp) return fail(wrap(fmt::format("扫描视频文件指纹失败 path={}", path), fp.error()));
    std::string stableID = libraryScopedStableID(in.libraryPath, fp->fingerprint);
    if (auto e = ctx.err()) return fail(*e);

    auto probeFailure = [&](std::string_view what, const Error& cause) {
        if (cause.is(kErrCanceled) && ctx.done()) return cause;
        return wrap(fmt::format("扫描视频时获取{}失败 ffprobe={} path={}", what, in.ffprobe, path), cause);
    };
    // One FFprobe run gives every value; a run that fails is reported as the
    // duration's, the first value read from it.
    auto format = media::probeFormat(ctx, in.ffprobe, path);
    if (!format) return fail(probeFailure("时长", format.error()));
    auto duration = media::parseProbeDuration(format->duration);
    if (!duration) {
        return fail(probeFailure("时长", wrap(fmt::format("parse duration for {}", path), duration.error())));
    }
    auto bitRate = media::parseProbeBitRate(format->bitRate);
    if (!bitRate) {
        return fail(probeFailure("码率", wrap(fmt::format("parse bit rate for {}", path), bitRate.error())));
    }
    media::VideoDimensions dims = media::firstVideoDimensions(*format);

    ThumbnailRunPlan plan{thumbnailVideoStream(*format), thumbnailThreads()};
    auto thumbs = generateThumbnails(ctx, in.thumbsDir, in.ffmpeg, path, stableID, *duration, plan);
    if (!thumbs) {
        if (ctx.done()) return fail(thumbs.error());
        return fail(wrap(fmt::format("扫描视频时生成缩略图失败 ffmpeg={} path={} stableID={}", in.ffmpeg, path, stableID),
                         thumbs.error()));
    }
    counted.reset();
    if (in.commandsDone) in.commandsDone();
    Time now = Time::now();

    ProcessedVideo out;
    auto& m = out.metadata;
    m.stableID = stableID;
    m.uniqueCode = uniqueCodeForStableID(stableID);
    auto slash = path.find_last_of('/');
    m.fileName = slash == std::string::npos ? path : path.substr(slash + 1);
    m.currentPath = path;
    m.libraryPath = in.libraryPath;
    m.fileSize = fp->size;
    m.fileCreatedAt = fp->fileCreatedAt;
    m.modTime = fp->modTime;
    m.durationSeconds = *duration;
    m.bitRate = *bitRate;
    m.width = dims.width;
    m.height = dims.height;
    m.thumbnailDir = stableID;
    m.coverThumbnailSlot = selectCoverThumbnailSlot(in.thumbsDir, *thumbs);
    m.lastSeenAt = now;
    m.lastScanJobID = in.jobID;
    out.thumbs = std::move(*thumbs);
    out.thumbCount = static_cast<int64_t>(out.thumbs.size());
    return out;
}

}  // namespace selvane::scan
