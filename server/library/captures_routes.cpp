// The capture route. The image is stored as it came, and only when its first
// bytes are one of the four image types, under that type whatever the part
// declares. The preview is a bonus: when it cannot be made the capture is kept
// without one. Files are written before the row, and a refused row removes
// them again.
#include "library/captures_routes.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include "api/request_scope.hpp"
#include "app/app.hpp"
#include "core/assets.hpp"
#include "core/fs_paths.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "http/multipart_form.hpp"
#include "media/asset_paths.hpp"
#include "media/capture_preview.hpp"
#include "media/library_cover_path.hpp"
#include "store/video_store.hpp"

namespace selvane::library {
namespace {

// Trims and parses the text, and anything that does not parse or is not above zero becomes 0: "
// 640 " gives 640, while "-5", "abc" and "" give 0. Width and height are therefore never negative,
// and 0 is what gets stored when the client sent no usable size.
int64_t nonNegativeInt(std::string_view text) {
    auto v = parseInt64(trim(text));
    return v && *v > 0 ? *v : 0;
}

// Creates or truncates the file with mode 0644 and writes every byte. If the write or the close
// fails, the partial file is unlinked, so no half-written image stays under the thumbnails tree. A
// close error is reported only when the write had succeeded, so the first error is the one
// returned.
Status writeCaptureFile(const std::string& path, std::string_view bytes) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return fail(sysError("open " + path, errno));
    auto st = writeAll(fd, bytes);
    if (::close(fd) != 0 && st) st = fail(sysError("close " + path, errno));
    if (!st) ::unlink(path.c_str());
    return st;
}

}  // namespace

void handleVideoCapture(app::App& app, http::Request& r, http::ResponseWriter& w) {
    http::MultipartLimits limits;
    limits.memoryBudget = kCaptureFormMemoryBudget;
    // The form is destroyed on every way out of this handler, and its
    // temporary files with it.
    auto form = http::MultipartForm::parse(r, limits);
    if (!form) return writeErrorMessage(w, 400, "上传内容过大或表单格式不正确");

    std::string code = trim(form->value("videoCode"));
    if (code.empty()) return writeErrorMessage(w, 400, "缺少视频编号");
    // Ownership is checked before the capture target is loaded. An error from the check gives 500,
    // and a false answer gives the same 404 as a video that does not exist.
    auto owned = api::RequestScope(app, r).ownsVideo(code);
    if (!owned) return writeError(w, 500, owned.error());
    if (!*owned) return writeErrorMessage(w, 404, "没有找到对应的视频");
    store::videoCaptureTarget target;
    {
        auto c = api::RequestScope(app, r).lease();
        if (!c) return writeError(w, 500, c.error());
        auto got = store::getVideoCaptureTarget(*c, code);
        if (!got) return writeError(w, 500, got.error());
        if (!*got) return writeErrorMessage(w, 404, "没有找到对应的视频");
        target = std::move(**got);
    }

    // The second must parse as a number before it is normalized. When the video's duration is
    // known (above 0), a second past the end is clamped to the normalized duration. With a
    // duration of 0, any normalized second is kept.
    auto parsedSecond = parseDouble(trim(form->value("captureSecond")));
    if (!parsedSecond) return writeErrorMessage(w, 400, "截图时间点无效");
    double second = store::normalizeVideoCaptureSecond(*parsedSecond);
    if (target.durationSeconds > 0 && second > target.durationSeconds) {
        second = store::normalizeVideoCaptureSecond(target.durationSeconds);
    }
    int64_t width = nonNegativeInt(form->value("width"));
    int64_t height = nonNegativeInt(form->value("height"));

    const http::FormFile* file = form->file("capture");
    if (!file) return writeErrorMessage(w, 400, "请选择要保存的截图图片");
    // Reads at most one byte more than the limit. An oversized part is then caught by its size
    // without being read whole: a 25 MB upload comes back as 20 MB plus one byte and is refused
    // below.
    auto bytes = file->read(kMaxCaptureUploadBytes + 1);
    if (!bytes) return writeError(w, 400, wrap("read video capture upload", bytes.error()));
    if (bytes->empty()) return writeErrorMessage(w, 400, "上传的截图不能为空");
    if (int64_t(bytes->size()) > kMaxCaptureUploadBytes) return writeErrorMessage(w, 400, "截图文件不能超过 20 MB");

    // The extension is chosen from the leading bytes alone, not from the part's name or declared
    // content type.
    auto ext = media::uploadedImageExtension(*bytes);
    if (!ext) return writeErrorMessage(w, 400, "仅支持 JPG、PNG、WEBP 或 GIF 图片");

    // A duplicate is refused before any file is written or pixel decoded.
    {
        auto c = api::RequestScope(app, r).lease();
        if (!c) return writeError(w, 500, c.error());
        auto taken = store::videoCaptureExistsAtSecond(*c, target.videoID, second);
        if (!taken) return writeError(w, 500, taken.error());
        if (*taken) return writeErrorMessage(w, 409, fmt::format("该时间点的截图已存在：{} 秒", formatFixed(second, 3)));
    }

    // The same time value is passed to the path builder and to the row, so the stored path and the
    // record's creation time come from one clock reading.
    Time now = Time::now();
    std::string rel = media::videoCaptureRelativePath(target.stableID, *ext, now, second);
    std::string full = joinPath(app.paths.thumbnails, rel);
    // Creates the parent directory of the full path, which is everything before its last slash.
    if (auto st = mkdirAll(full.substr(0, full.rfind('/')), 0755); !st) {
        return writeError(w, 500, wrap("create video capture dir", st.error()));
    }
    if (auto st = writeCaptureFile(full, *bytes); !st) return writeError(w, 500, wrap("save video capture", st.error()));

    std::string previewRel;
    // A preview that fails is only logged. previewRel then stays empty, and that empty value tells
    // both the insert and the response that there is no preview.
    if (auto preview = media::writeCapturePreview(app.paths.thumbnails, rel, *bytes)) {
        previewRel = *preview;
    } else {
        logf("generate capture preview for {}: {}", target.stableID, preview.error().message());
    }

    // A failed lease is turned into a failed Status, so the same cleanup of the written files runs
    // for it as for a refused insert.
    auto c = api::RequestScope(app, r).lease();
    Status inserted = c ? store::insertVideoCapture(*c, target.videoID, rel, previewRel, width, height, second, now)
                        : Status(fail(c.error()));
    // Removal errors are ignored because the request fails anyway. A duplicate that the insert
    // reports, one the earlier check did not see, gets the same 409 as that check.
    if (!inserted) {
        (void)removeThumbnailAsset(app.paths.thumbnails, rel);
        if (!previewRel.empty()) (void)removeThumbnailAsset(app.paths.thumbnails, previewRel);
        if (inserted.error().is(store::kErrVideoCaptureExists)) {
            return writeErrorMessage(w, 409, fmt::format("该时间点的截图已存在：{} 秒", formatFixed(second, 3)));
        }
        return writeError(w, 500, inserted.error());
    }
    // The response is built from the values just stored rather than read back. Its URLs are the
    // relative paths under /thumbnails/.
    store::videoFrameRecord capture;
    capture.kind = "capture";
    capture.url = "/thumbnails/" + rel;
    if (!previewRel.empty()) capture.previewURL = "/thumbnails/" + previewRel;
    capture.captureSecond = second;
    capture.width = width;
    capture.height = height;
    capture.createdAt = now;
    writeJSON(w, 201, json::object{{"message", "已保存截图"}, {"capture", capture.toJSON()}});
}

}  // namespace selvane::library
