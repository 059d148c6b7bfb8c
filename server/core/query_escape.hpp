// Query values of the addresses the server hands to clients (the video
// source route's, for one): escaped the way a form encodes them.
#pragma once

#include <string>
#include <string_view>

namespace selvane {

// Letters, digits and "-_.~" stay, a space becomes "+", every other byte
// "%XX" (upper-case hex).
std::string queryEscape(std::string_view s);

}  // namespace selvane
