// The answer to an account that may not have a library root and whose
// owner is not to be named: a row without owner, or the server's own data
// folder. One text for the ownership check and the scan's root check.
#pragma once

#include <string_view>

namespace selvane::store {

inline constexpr std::string_view kLibraryAccessDeniedMessage = "当前用户无权访问该视频库";

}  // namespace selvane::store
