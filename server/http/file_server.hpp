// Serving files: content type, Last-Modified, conditional requests, single
// and multi-part byte ranges, HEAD. One implementation for the thumbnails
// folder, the embedded web client and the video source route.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/time.hpp"
#include "http/byte_range.hpp"
#include "http/content_type.hpp"
#include "http/http_date.hpp"
#include "http/request.hpp"
#include "http/web_assets.hpp"

namespace selvane::http {

// Serves an already opened regular file (the caller keeps ownership of fd).
// `name` gives the content type by extension; a zero modtime sends no
// Last-Modified. The file is streamed, never read whole.
void serveContent(Request& r, ResponseWriter& w, std::string_view name, Time modtime, int fd);
// The same with the size from the caller's own fstat of fd.
void serveContent(Request& r, ResponseWriter& w, std::string_view name, Time modtime, int fd, int64_t size);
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

}  // namespace selvane::http
