/*
 * Reads a one-library POST body and returns its path in the normalized root form; the mode field
 * is decoded too, so a failure there fails the read, but its value is dropped.
 */
#include "scan/library_path_body.hpp"

#include "core/json.hpp"
#include "core/library_paths.hpp"
#include "core/text.hpp"

namespace selvane::scan {

Result<std::string> readLibraryPreferencePath(http::Request& r) {
    auto body = r.readBody(http::Request::kMaxJSONBody);
    if (!body) return fail(wrap("read request body", body.error()));
    auto decoded = parseJSON(*body);
    if (!decoded) return fail(wrap("invalid JSON", decoded.error()));
    auto fields = JsonFields::of(*decoded);
    if (!fields) return fail(wrap("invalid JSON", fields.error()));
    std::string path;
    if (auto s = fields->get("path", path); !s) return fail(wrap("invalid JSON", s.error()));
    std::string mode;
    if (auto s = fields->get("mode", mode); !s) return fail(wrap("invalid JSON", s.error()));
    // Blankness is judged on the raw text, before normalizing.
    if (isBlank(path)) return fail("请先选择视频库");
    return normalizeLibraryRootPath(path);
}

}  // namespace selvane::scan
