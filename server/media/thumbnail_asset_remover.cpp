// The confined remover; see thumbnail_asset_remover.hpp.
#include "media/thumbnail_asset_remover.hpp"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include <fmt/format.h>

#include "core/fs_paths.hpp"
#include "core/text.hpp"

namespace selvane::media {

namespace {

// An empty result means failure, with errno left as realpath set it for the caller.
std::string realDir(const std::string& p) {
    char buf[PATH_MAX];
    if (!::realpath(p.c_str(), buf)) return "";
    return buf;
}

}  // namespace

// Backslashes become slashes before cleaning, so "..\x" is refused like "../x". Only the parent
// folder is resolved and not the file itself, so a link in the last part is unlinked itself rather
// than its target.
Status removeThumbnailAsset(std::string_view thumbnailsDir, std::string_view relativePath) {
    std::string rel = replaceAll(trim(relativePath), "\\", "/");
    auto refuse = [&] {
        return fail(fmt::format("refuse thumbnail asset path {}: outside the thumbnails directory", quoteGo(rel)));
    };
    if (rel.empty() || isAbsolutePath(rel) || isBlank(thumbnailsDir)) return refuse();
    std::string clean = cleanPath(rel);
    if (clean == "." || clean == ".." || startsWith(clean, "../")) return refuse();
    std::string root = realDir(std::string(thumbnailsDir));
    if (root.empty()) return fail(sysError("resolve thumbnails directory", errno));
    std::string full = joinPath(thumbnailsDir, clean);
    auto slash = full.rfind('/');
    std::string parent = realDir(full.substr(0, slash));
    if (parent.empty()) {
        // errno is saved before the message is built, because building the strings may change it.
        int e = errno;
        return fail(sysError("remove thumbnail asset " + clean, e));
    }
    // The added "/" keeps sibling folders out. With root /data/thumbs, /data/thumbs/a passes but
    // /data/thumbs2 is refused.
    if (parent != root && !startsWith(parent, root == "/" ? root : root + "/")) return refuse();
    if (::unlink((parent + full.substr(slash)).c_str()) != 0) return fail(sysError("remove thumbnail asset " + clean, errno));
    return ok();
}

}  // namespace selvane::media
