// Cover upload. The picture's kind comes from its first bytes, which must be
// one of the four image types, whatever type the part declares, so a file
// is never stored under an extension that its content contradicts.
#include "library/library_cover_upload.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "app/app.hpp"
#include "core/assets.hpp"
#include "core/fs_paths.hpp"
#include "core/text.hpp"
#include "http/multipart_form.hpp"
#include "library/library_request.hpp"
#include "media/library_cover_path.hpp"
#include "store/library_store.hpp"

namespace selvane::library {
namespace {

using http::writeError;
using http::writeErrorMessage;

// O_TRUNC overwrites any file already at path, and the new file gets mode 0644.
Status writeCoverFile(const std::string& path, std::string_view data) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return fail(sysError("open " + path, errno));
    auto written = writeAll(fd, data);
    // A close error is reported only when the write succeeded; otherwise the write's own error is
    // returned.
    if (::close(fd) != 0 && written) return fail(sysError("close " + path, errno));
    return written;
}

}  // namespace

void handleLibraryThumbnailUpload(app::App& app, http::Request& r, http::ResponseWriter& w) {
    http::MultipartLimits limits;
    limits.memoryBudget = kCoverFormMemoryBudget;
    limits.maxBodyBytes = kCoverFormMaxBody;
    // Caps the number of parts the parser accepts.
    limits.maxParts = 16;
    auto form = http::MultipartForm::parse(r, limits);
    // Every parse failure, including a body over the limit, gets this same 400.
    if (!form) return writeErrorMessage(w, 400, "上传内容过大或表单格式不正确");

    std::string path = trim(form->value("path"));
    if (path.empty()) return writeErrorMessage(w, 400, kChooseLibraryMessage);
    // requireOwnedLibrary writes its own reply when the caller does not own the path.
    if (!requireOwnedLibrary(app, r, w, path)) return;

    const http::FormFile* file = form->file("thumbnail");
    if (!file) return writeErrorMessage(w, 400, "请选择要上传的缩略图图片");
    // Reading one byte past the limit tells an 8 MB file (8388608 bytes, accepted) from a larger
    // one (8388609 bytes read, refused) without reading all of it.
    auto data = file->read(kCoverMaxBytes + 1);
    if (!data) return writeError(w, 400, wrap("read thumbnail upload", data.error()));
    if (data->empty()) return writeErrorMessage(w, 400, "上传的缩略图不能为空");
    if (data->size() > kCoverMaxBytes) return writeErrorMessage(w, 400, "缩略图文件不能超过 8 MB");

    // The extension comes from the content, and an unrecognized picture gets 400 before anything
    // is written.
    auto extension = media::uploadedImageExtension(*data);
    if (!extension) return writeErrorMessage(w, 400, "仅支持 JPG、PNG、WEBP 或 GIF 图片");

    // The name includes the current time, and this relative path is what the library row stores.
    std::string relativePath = media::libraryThumbnailRelativePath(path, *extension, Time::now());
    std::string absolutePath = joinPath(app.paths.thumbnails, relativePath);
    auto slash = absolutePath.rfind('/');
    if (auto s = mkdirAll(absolutePath.substr(0, slash), 0755); !s)
        return writeError(w, 500, wrap("create library thumbnail dir", s.error()));
    // A failed write removes the partial file before answering.
    if (auto s = writeCoverFile(absolutePath, *data); !s) {
        ::unlink(absolutePath.c_str());
        return writeError(w, 500, wrap("save library thumbnail", s.error()));
    }

    // From here on, each failure unlinks the new file, because no row points to it yet.
    auto c = leaseConn(app, r, w);
    if (!c) {
        ::unlink(absolutePath.c_str());
        return;
    }
    // The store returns the previous cover path, and a store error is answered with 400.
    auto previous = store::setLibraryThumbnailPath(*c, path, relativePath);
    if (!previous) {
        ::unlink(absolutePath.c_str());
        return writeError(w, 400, previous.error());
    }
    // The old cover is removed only when it was set and differs from the new path, since removing
    // an equal path would delete the new file. Its result is discarded, so the reply is 200 either
    // way.
    if (!previous->empty() && *previous != relativePath) (void)removeThumbnailAsset(app.paths.thumbnails, *previous);

    json::object o;
    o["message"] = fmt::format("已更新 {} 的视频库缩略图", path);
    // The URL is built from the same relative path that was just stored.
    o["url"] = "/thumbnails/" + relativePath;
    http::writeJSON(w, 200, o);
}

}  // namespace selvane::library
