// Serving files: content type, Last-Modified, conditional requests, single
// and multi-part byte ranges, HEAD. One implementation for the thumbnails
// folder, the embedded web client and the video source route.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/request.hpp"
#include "core/time.hpp"
#include "http/web_assets.hpp"

namespace selvane::http {

// Serves an already opened regular file (the caller keeps ownership of fd).
// `name` gives the content type by extension; a zero modtime sends no
// Last-Modified. The file is streamed, never read whole.
void serveContent(Request& r, ResponseWriter& w, std::string_view name, Time modtime, int fd);
// The same for bytes in memory (embedded files).
void serveContent(Request& r, ResponseWriter& w, std::string_view name, Time modtime, std::string_view data);

// File server over a folder: the request path names a file below root; it
// never leaves the folder (symbolic links included); folders are not listed.
Handler newDirFileServer(std::string root);
// File server over embedded files ("/" serves "index.html" of a folder).
Handler newEmbeddedFileServer(const std::vector<EmbeddedFile>& files);
// The web client tree compiled into the program.
Handler embeddedWebFileServer();

// Removes prefix from the request path (and its escaped form) before next;
// a request whose paths do not carry it answers "404 page not found".
Handler stripPrefix(std::string prefix, Handler next);

// Content type by the name's extension ("" when unknown).
std::string contentTypeByExtension(std::string_view name);
// Content type from the first bytes (at most 512 are looked at).
std::string detectContentType(std::string_view head);

// "Mon, 02 Jan 2006 15:04:05 GMT".
std::string httpDate(int64_t unixSeconds);
// The three HTTP date forms; nullopt when none parses.
std::optional<int64_t> parseHTTPDate(std::string_view text);

// One range of a Range header, resolved against a size.
struct ByteRange {
    int64_t start = 0;
    int64_t length = 0;
};
// Parses "bytes=..." against size. Error texts: "invalid range" and
// "invalid range: failed to overlap". An empty header gives no ranges.
Result<std::vector<ByteRange>> parseRange(std::string_view header, int64_t size);

}  // namespace selvane::http
