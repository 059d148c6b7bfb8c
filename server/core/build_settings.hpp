// Build settings from the CMake cache; an environment variable of the same
// name overrides each one at run time.
#pragma once

#include <string>

namespace selvane {

std::string centerBaseURL();           // SELVANE_CENTER_BASE_URL
std::string centerCookieDomain();   // SELVANE_CENTER_COOKIE_DOMAIN
std::string serverVersionText();    // SELVANE_SERVER_VERSION
std::string tunnelBearerToken();    // SELVANE_TUNNEL_BEARER_TOKEN

}  // namespace selvane
