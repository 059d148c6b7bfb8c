// Refuses unsafe methods that another site sent: a browser names the page's
// origin in "Origin" and, in newer versions, its relation to this server in
// "Sec-Fetch-Site". A request with an Origin other than this server's own
// (as the Host header names it) or one of the trusted origins, or marked
// "cross-site", answers 403 before any handler runs. A request without
// either header (a command-line client) passes, as do GET, HEAD and OPTIONS.
// The session cookie's SameSite rule alone lets in pages from another port
// of the same host; this closes that.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "http/request.hpp"

namespace selvane::http {

// "scheme://host[:port]" of an absolute address, lower case, the default
// port dropped; "" when the address has none.
std::string originOf(std::string_view url);

// Whether the request is a state-changing one from another site.
bool isCrossSiteWrite(const Request& r, const std::vector<std::string>& trustedOrigins);

Handler crossSiteWritesRefused(std::vector<std::string> trustedOrigins, Handler next);

}  // namespace selvane::http
