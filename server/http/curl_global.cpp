/*
 * Runs libcurl's global initialization at most once per process, on the first call from any
 * thread.
 */
#include "http/curl_global.hpp"

#include <curl/curl.h>

#include <mutex>

namespace selvane::http {

void initCurlOnce() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace selvane::http
