// libcurl's process-wide set-up, done once before the first transfer by
// whichever module makes it (curl_global_init itself is not safe to race).
#pragma once

namespace selvane::http {

void initCurlOnce();

}  // namespace selvane::http
