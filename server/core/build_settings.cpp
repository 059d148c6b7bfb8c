/*
 * Each getter reads an environment variable through envLookup and, when it is unset, the constant
 * generated at build time. Numeric settings are parsed strictly. An unreadable value falls back
 * first to the built value and then to a fixed default, so these getters always return a usable
 * number. Every call reads the store again, so envSet changes are seen on the next call.
 */
#include "core/build_settings.hpp"

#include <cerrno>
#include <cstdlib>
#include <optional>

#include "core/environ.hpp"

#include "selvane_build_config.hpp"  // generated

namespace selvane {
namespace {

std::string setting(const char* env, const char* built) {
    // A variable that is set but empty still wins, giving "" for the text settings.
    if (auto v = envLookup(env)) return *v;
    return built;
}

std::optional<std::chrono::milliseconds> parseSeconds(const std::string& text) {
    if (text.empty()) return std::nullopt;
    char* end = nullptr;
    double v = std::strtod(text.c_str(), &end);
    // The whole text must be consumed and the value must lie above zero and at most 1e7 seconds;
    // NaN fails the !(v > 0) test.
    if (end != text.c_str() + text.size() || !(v > 0) || v > 1e7) return std::nullopt;
    // Rounds to the nearest millisecond: "2.25" gives 2250 ms.
    return std::chrono::milliseconds(static_cast<int64_t>(v * 1000 + 0.5));
}

std::optional<int64_t> parsePositive(const std::string& text) {
    if (text.empty()) return std::nullopt;
    char* end = nullptr;
    errno = 0;
    long long v = std::strtoll(text.c_str(), &end, 10);
    // errno catches out-of-range input, and zero or negative values are refused.
    if (end != text.c_str() + text.size() || errno != 0 || v <= 0) return std::nullopt;
    return int64_t(v);
}

int64_t positiveSetting(const char* env, const char* built, int64_t fallback) {
    // Example: an environment value "abc" fails, the built "1024" is tried next, and only if that
    // fails too does the fallback apply.
    if (auto v = parsePositive(setting(env, built))) return *v;
    if (auto v = parsePositive(built)) return *v;
    return fallback;
}

std::optional<size_t> parseBytes(const std::string& text) {
    // At most 15 digits keeps the value below 10^15, so v * 10 cannot overflow a 64-bit size_t.
    if (text.empty() || text.size() > 15) return std::nullopt;
    size_t v = 0;
    for (char c : text) {
        // Only digits are accepted: signs, spaces and units are refused.
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<size_t>(c - '0');
    }
    if (v == 0) return std::nullopt;
    return v;
}

size_t countSetting(const char* env, const char* built, size_t fallback) {
    if (auto v = parseBytes(setting(env, built))) return *v;
    if (auto v = parseBytes(built)) return *v;
    return fallback;
}

}  // namespace

std::string centerBaseURL() { return setting("SELVANE_CENTER_BASE_URL", SELVANE_BUILD_CENTER_BASE_URL); }
std::string centerCookieDomain() { return setting("SELVANE_CENTER_COOKIE_DOMAIN", SELVANE_BUILD_CENTER_COOKIE_DOMAIN); }
std::string serverVersionText() { return setting("SELVANE_SERVER_VERSION", SELVANE_BUILD_SERVER_VERSION); }
std::string tunnelBearerToken() { return setting("SELVANE_TUNNEL_BEARER_TOKEN", SELVANE_BUILD_TUNNEL_BEARER_TOKEN); }
// The package service lives beside the central service unless the build or
// the environment names it on its own: a central address moved at run time
// takes the packages' default address along.
std::string modelPackageBaseURL() {
    if (auto v = envLookup("SELVANE_MODEL_PACKAGE_BASE_URL")) return *v;
    constexpr std::string_view kSuffix = "/downloads/selvane/model-packages";
    std::string built = SELVANE_BUILD_MODEL_PACKAGE_BASE_URL;
    // The package address follows the run-time central address only when the built package address
    // is exactly the built central address plus the suffix.
    if (built != std::string(SELVANE_BUILD_CENTER_BASE_URL) + std::string(kSuffix)) return built;
    std::string center = centerBaseURL();
    while (!center.empty() && center.back() == '/') center.pop_back();
    return center.empty() ? std::string() : center + std::string(kSuffix);
}
std::string modelPackageKeyID() { return setting("SELVANE_MODEL_PACKAGE_KEY_ID", SELVANE_BUILD_MODEL_PACKAGE_KEY_ID); }
std::string modelPackagePublicKey() {
    return setting("SELVANE_MODEL_PACKAGE_PUBLIC_KEY", SELVANE_BUILD_MODEL_PACKAGE_PUBLIC_KEY);
}

int64_t packageUnpackMaxBytes() {
    // 32 << 30 is 32 GiB.
    return positiveSetting("SELVANE_PACKAGE_UNPACK_MAX_BYTES", SELVANE_BUILD_PACKAGE_UNPACK_MAX_BYTES, int64_t(32) << 30);
}

int64_t packageUnpackMaxEntries() {
    return positiveSetting("SELVANE_PACKAGE_UNPACK_MAX_ENTRIES", SELVANE_BUILD_PACKAGE_UNPACK_MAX_ENTRIES, 500000);
}

std::chrono::milliseconds httpStallTimeout() {
    if (auto v = parseSeconds(setting("SELVANE_HTTP_STALL_SECONDS", SELVANE_BUILD_HTTP_STALL_SECONDS))) return *v;
    if (auto v = parseSeconds(SELVANE_BUILD_HTTP_STALL_SECONDS)) return *v;
    return std::chrono::seconds(60);
}

std::chrono::milliseconds httpIdleTimeout() {
    if (auto v = parseSeconds(setting("SELVANE_HTTP_IDLE_SECONDS", SELVANE_BUILD_HTTP_IDLE_SECONDS))) return *v;
    if (auto v = parseSeconds(SELVANE_BUILD_HTTP_IDLE_SECONDS)) return *v;
    return std::chrono::seconds(120);
}

size_t httpUnauthBodyCeiling() {
    // 16 << 20 is 16 MiB; the signed-in ceiling below is 32 MiB and the decode budget 256 MiB.
    return countSetting("SELVANE_HTTP_UNAUTH_BODY_BYTES", SELVANE_BUILD_HTTP_UNAUTH_BODY_BYTES, size_t{16} << 20);
}

size_t httpBodyCeiling() { return countSetting("SELVANE_HTTP_BODY_BYTES", SELVANE_BUILD_HTTP_BODY_BYTES, size_t{32} << 20); }

size_t httpWaitingThreads() {
    return countSetting("SELVANE_HTTP_WAITING_THREADS", SELVANE_BUILD_HTTP_WAITING_THREADS, 256);
}

int64_t imageDecodeBudgetBytes() {
    return positiveSetting("SELVANE_IMAGE_DECODE_BUDGET_BYTES", SELVANE_BUILD_IMAGE_DECODE_BUDGET_BYTES,
                           int64_t(256) << 20);
}

}  // namespace selvane
