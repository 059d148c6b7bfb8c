// processVideo; see video_processing.hpp.
#include "scan/video_processing.hpp"

#include <fmt/format.h>

#include "scan/thumbnails.hpp"
#include "scan/video_identity.hpp"
#include "scan/video_probe.hpp"

namespace selvane::scan {

Result<ProcessedVideo> processVideo(const Context& ctx, const ProcessVideoInput& in) {
    const std::string& path = in.videoPath;
    auto fp = fingerprintVideo(path);
    if (!fp) return fail(wrap(fmt::format("扫描视频文件指纹失败 path={}", path), fp.error()));
    std::string stableID = libraryScopedStableID(in.libraryPath, fp->fingerprint);
    if (auto e = ctx.err()) return fail(*e);

    auto probeFailure = [&](std::string_view what, const Error& cause) {
        if (cause.is(kErrCanceled) && ctx.done()) return cause;
        return wrap(fmt::format("扫描视频时获取{}失败 ffprobe={} path={}", what, in.ffprobe, path), cause);
    };
    auto duration = probeDuration(ctx, in.ffprobe, path);
    if (!duration) return fail(probeFailure("时长", duration.error()));
    auto bitRate = probeBitRate(ctx, in.ffprobe, path);
    if (!bitRate) return fail(probeFailure("码率", bitRate.error()));
    auto dims = probeDimensions(ctx, in.ffprobe, path);
    if (!dims) return fail(probeFailure("分辨率", dims.error()));

    auto thumbs = generateThumbnails(ctx, in.thumbsDir, in.ffmpeg, path, stableID, *duration);
    if (!thumbs) {
        if (ctx.done()) return fail(thumbs.error());
        return fail(wrap(fmt::format("扫描视频时生成缩略图失败 ffmpeg={} path={} stableID={}", in.ffmpeg, path, stableID),
                         thumbs.error()));
    }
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
    m.width = dims->width;
    m.height = dims->height;
    m.thumbnailDir = stableID;
    m.coverThumbnailSlot = selectCoverThumbnailSlot(in.thumbsDir, *thumbs);
    m.lastSeenAt = now;
    m.lastScanJobID = in.jobID;
    out.thumbs = std::move(*thumbs);
    out.thumbCount = static_cast<int64_t>(out.thumbs.size());
    return out;
}

}  // namespace selvane::scan
