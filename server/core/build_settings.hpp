// Build settings from the CMake cache; an environment variable of the same
// name overrides each one at run time.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace selvane {

std::string centerBaseURL();           // SELVANE_CENTER_BASE_URL
std::string centerCookieDomain();   // SELVANE_CENTER_COOKIE_DOMAIN
std::string serverVersionText();    // SELVANE_SERVER_VERSION
std::string tunnelBearerToken();    // SELVANE_TUNNEL_BEARER_TOKEN
std::string modelPackageBaseURL();       // SELVANE_MODEL_PACKAGE_BASE_URL
std::string modelPackageKeyID();         // SELVANE_MODEL_PACKAGE_KEY_ID
std::string modelPackagePublicKey();     // SELVANE_MODEL_PACKAGE_PUBLIC_KEY
// How long a socket wait may pass with no byte moved (SELVANE_HTTP_STALL_SECONDS,
// whole or fractional seconds); an unreadable value falls back to the built one.
std::chrono::milliseconds httpStallTimeout();
// Bounds of one package archive's unpacking: total bytes written
// (SELVANE_PACKAGE_UNPACK_MAX_BYTES) and entries (SELVANE_PACKAGE_UNPACK_MAX_ENTRIES),
// positive whole numbers; an unreadable value falls back to the built one.
int64_t packageUnpackMaxBytes();
int64_t packageUnpackMaxEntries();
// How long a kept-alive connection may wait for its next request
// (SELVANE_HTTP_IDLE_SECONDS).
std::chrono::milliseconds httpIdleTimeout();
// Body bytes held at once, over all connections, for requests before sign-in
// (SELVANE_HTTP_UNAUTH_BODY_BYTES).
size_t httpUnauthBodyCeiling();
// Body bytes read ahead and held at once, over all connections, for
// signed-in requests (SELVANE_HTTP_BODY_BYTES).
size_t httpBodyCeiling();
// Handler threads that may wait on slow clients at once
// (SELVANE_HTTP_WAITING_THREADS).
size_t httpWaitingThreads();
// Bytes of decoded pixels that picture decodes may hold at once
// (SELVANE_IMAGE_DECODE_BUDGET_BYTES), a positive whole number.
int64_t imageDecodeBudgetBytes();

}  // namespace selvane
