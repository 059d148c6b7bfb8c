#include "core/build_settings.hpp"

#include "core/environ.hpp"

#include "selvane_build_config.hpp"  // generated

namespace selvane {
namespace {

std::string setting(const char* env, const char* built) {
    if (auto v = envLookup(env)) return *v;
    return built;
}

}  // namespace

std::string centerBaseURL() { return setting("SELVANE_CENTER_BASE_URL", SELVANE_BUILD_CENTER_BASE_URL); }
std::string centerCookieDomain() { return setting("SELVANE_CENTER_COOKIE_DOMAIN", SELVANE_BUILD_CENTER_COOKIE_DOMAIN); }
std::string serverVersionText() { return setting("SELVANE_SERVER_VERSION", SELVANE_BUILD_SERVER_VERSION); }
std::string tunnelBearerToken() { return setting("SELVANE_TUNNEL_BEARER_TOKEN", SELVANE_BUILD_TUNNEL_BEARER_TOKEN); }

}  // namespace selvane
