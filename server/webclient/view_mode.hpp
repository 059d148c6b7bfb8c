// Which pages a browser gets: phones the pages under "/m/" (a page that
// exists on the desktop only as it is), desktop browsers the pages at the
// root. The redirect is the outermost wrapper of the server, so it runs
// before the login check; it only ever answers with a path on this server,
// never with an address another host could take over.
#pragma once

#include <string>
#include <string_view>

#include "http/request.hpp"

namespace selvane::webclient {

enum class ViewMode { none, desktop, mobile };

// The kind of page a path names; scripts, styles, images and API paths
// have none.
ViewMode currentViewModeForPath(std::string_view path);
std::string desktopPathFor(std::string_view path);
std::string mobilePathFor(std::string_view path);
// The redirect target: the path (escaped for a Location header) plus the
// request's raw query, kept as it came.
std::string cleanedViewURL(const http::Request& r, std::string_view path);
bool isMobileBrowserRequest(const http::Request& r);
// A desktop page with no phone page; phones are not sent away from it.
bool isDesktopOnlyPage(std::string_view path);
// Public paths, API and thumbnail paths are never redirected.
bool isViewRedirectBypassed(std::string_view path);

http::Handler viewPreferenceMiddleware(http::Handler next);

}  // namespace selvane::webclient
