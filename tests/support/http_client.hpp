// A small libcurl client for tests that talk to a real server on loopback.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace selvane::testing {

struct HttpReply {
    long status = 0;
    std::map<std::string, std::string> headers;  // lower-case names, last value
    std::string body;
    std::string error;  // curl's error text when the exchange failed
    long connects = 0;  // new connections the request needed
};

struct HttpCall {
    std::string method = "GET";
    std::string url;
    std::vector<std::string> headers;  // "Name: value"
    std::string body;
    bool chunkedUpload = false;   // send the body with chunked transfer
    bool followRedirects = false;
    long timeoutMs = 30000;       // only a failure guard
};

HttpReply httpCall(const HttpCall& call);
HttpReply httpGet(const std::string& url, std::vector<std::string> headers = {});

}  // namespace selvane::testing
