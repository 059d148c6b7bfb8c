// The relay's header rule: what one hop of the tunnel drops before a
// request or reply goes on. The relay itself runs end to end in the
// account service's tunnel tests.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tunnel/local_relay.hpp"

namespace selvane::tunnel {
namespace {

namespace http = boost::beast::http;

TEST(LocalRelay, HopByHopHeadersAreRemoved) {
    http::fields f;
    f.insert("Connection", "X-One, x-two");
    f.insert("Connection", "close");
    f.insert("X-One", "1");
    f.insert("X-Two", "2");
    f.insert("Transfer-Encoding", "chunked");
    f.insert("Upgrade", "websocket");
    f.insert("Cookie", "a=b");
    removeHopByHopHeaders(f);
    std::vector<std::string> left;
    for (const auto& x : f) left.push_back(std::string(x.name_string()));
    EXPECT_EQ(left, std::vector<std::string>{"Cookie"});
}

}  // namespace
}  // namespace selvane::tunnel
