// Which requests count as writes from another site: the page's origin
// against the Host the browser used (any port difference counts) and the
// trusted origins, and the browser's own cross-site mark.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http/cross_site_guard.hpp"

using namespace selvane::http;

TEST(CrossSiteGuard, RefusesWritesFromOtherOriginsOnly) {
    struct Case {
        std::string method, host, origin, fetchSite;
        bool refused;
    };
    const std::vector<std::string> trusted = {originOf("https://Center.Example/api")};
    const std::vector<Case> cases = {
        {"POST", "127.0.0.1:8080", "", "", false},                        // a command-line client
        {"POST", "127.0.0.1:8080", "http://127.0.0.1:8080", "same-origin", false},
        {"POST", "Box.lan:8080", "http://box.lan:8080", "", false},
        {"POST", "box.lan", "https://box.lan:443", "", false},
        {"POST", "127.0.0.1:8080", "https://center.example", "same-origin", false},
        {"POST", "127.0.0.1:8080", "http://127.0.0.1:9090", "same-site", true},  // another port
        {"POST", "127.0.0.1:8080", "http://evil.example", "", true},
        {"DELETE", "127.0.0.1:8080", "null", "", true},
        {"PUT", "127.0.0.1:8080", "", "cross-site", true},
        {"POST", "127.0.0.1:8080", "http://127.0.0.1:8080", "cross-site", true},
        {"GET", "127.0.0.1:8080", "http://evil.example", "cross-site", false},
        {"HEAD", "127.0.0.1:8080", "http://evil.example", "", false},
    };
    for (const auto& c : cases) {
        auto r = Request::make(c.method, "/api/x");
        r.headers.set(field::host, c.host);
        // Empty fields leave the header out instead of sending it empty, so the first row is a
        // client that sends neither Origin nor Sec-Fetch-Site.
        if (!c.origin.empty()) r.headers.set(field::origin, c.origin);
        if (!c.fetchSite.empty()) r.headers.set("Sec-Fetch-Site", c.fetchSite);
        EXPECT_EQ(isCrossSiteWrite(r, trusted), c.refused) << c.method << " " << c.host << " " << c.origin;
    }
}

// originOf lowercases scheme and host, drops path, query and a default port (443 for https, 80 for
// http), and keeps IPv6 brackets. It returns "" for an address with no scheme or with user info.
TEST(CrossSiteGuard, OriginOfAnAddress) {
    EXPECT_EQ(originOf("http://127.0.0.1:51346"), "http://127.0.0.1:51346");
    EXPECT_EQ(originOf("HTTPS://Center.Example:443/x?y"), "https://center.example");
    EXPECT_EQ(originOf("http://[::1]:80/"), "http://[::1]");
    EXPECT_EQ(originOf("center.example"), "");
    EXPECT_EQ(originOf("http://user@evil/"), "");
}
