// The login and registration pages carry the server's version label; they
// are read from the embedded tree and get it filled in on every request.
#pragma once

#include <string>
#include <vector>

#include "http/request.hpp"
#include "http/server.hpp"
#include "http/web_assets.hpp"

namespace selvane::webclient {

// The text in a page that stands for the version label.
inline constexpr std::string_view kServerVersionPlaceholder = "__SELVANE_SERVER_VERSION__";

// The route table's row "/<fileName>": the page with every placeholder
// replaced by the HTML-escaped label; GET and HEAD only, never cached.
http::Route serverVersionPageRoute(const std::vector<http::EmbeddedFile>& tree, const std::string& fileName,
                                   std::string versionLabel);

}  // namespace selvane::webclient
