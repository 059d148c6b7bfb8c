/*
 * Sends one HTTP request to a test server through libcurl's easy interface and gathers the status,
 * headers, body, curl error text and connection count into an HttpReply. httpCall opens a new
 * handle for every call, sets the options from the HttpCall, and lets three callbacks do the data
 * work: onBody and onHeader write straight into the reply, and onRead feeds a chunked body from an
 * Upload cursor. httpGet is a plain GET on top of httpCall.
 */
#include "support/http_client.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstring>

namespace selvane::testing {
namespace {

// Returning less than size * n makes curl abort the transfer, so the full count is always
// reported.
size_t onBody(char* p, size_t size, size_t n, void* out) {
    static_cast<std::string*>(out)->append(p, size * n);
    return size * n;
}

// curl calls this once per header line, including the status line and the closing blank line;
// lines with no colon store nothing. Names are lower-cased so tests look them up
// case-insensitively, and a repeated header keeps only its last value.
size_t onHeader(char* p, size_t size, size_t n, void* out) {
    std::string line(p, size * n);
    auto colon = line.find(':');
    if (colon != std::string::npos) {
        std::string name = line.substr(0, colon);
        std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
        std::string value = line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ')) value.erase(value.begin());
        while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' ')) value.pop_back();
        (*static_cast<std::map<std::string, std::string>*>(out))[name] = value;
    } else if (line.rfind("HTTP/", 0) == 0) {
        static_cast<std::map<std::string, std::string>*>(out)->clear();  // a new reply (after 100 Continue)
    }
    return size * n;
}

struct Upload {
    const std::string* data;
    size_t pos = 0;
};

// Copies at most what is left of the body; once pos reaches the end it returns 0, which tells curl
// the upload is complete.
size_t onRead(char* buf, size_t size, size_t n, void* in) {
    auto* u = static_cast<Upload*>(in);
    size_t k = std::min(size * n, u->data->size() - u->pos);
    std::memcpy(buf, u->data->data() + u->pos, k);
    u->pos += k;
    return k;
}

}  // namespace

HttpReply httpCall(const HttpCall& call) {
    HttpReply reply;
    CURL* c = curl_easy_init();
    curl_slist* list = nullptr;
    for (const auto& h : call.headers) list = curl_slist_append(list, h.c_str());
    Upload up{&call.body};
    curl_easy_setopt(c, CURLOPT_URL, call.url.c_str());
    // "*" stops any proxy named in the environment from handling loopback requests, and PATH_AS_IS
    // sends the path without curl collapsing "/../" or "/./" segments.
    curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(c, CURLOPT_PATH_AS_IS, 1L);
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, call.timeoutMs);
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, call.followRedirects ? 1L : 0L);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &reply.body);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &reply.headers);
    // NOBODY makes curl expect no body after the HEAD reply's headers. A body on any other method
    // goes through the POST options, and CUSTOMREQUEST then puts the real method name on the
    // request line.
    if (call.method == "HEAD") {
        curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
    } else if (call.method == "POST" || !call.body.empty()) {
        curl_easy_setopt(c, CURLOPT_POST, 1L);
        if (call.chunkedUpload) {
            list = curl_slist_append(list, "Transfer-Encoding: chunked");
            curl_easy_setopt(c, CURLOPT_READFUNCTION, onRead);
            curl_easy_setopt(c, CURLOPT_READDATA, &up);
        } else {
            // POSTFIELDS points at call.body, which lives for the whole call; the explicit size
            // keeps bodies holding NUL bytes whole.
            curl_easy_setopt(c, CURLOPT_POSTFIELDS, call.body.data());
            curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(call.body.size()));
        }
        if (call.method != "POST") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, call.method.c_str());
    } else if (call.method != "GET") {
        curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, call.method.c_str());
    }
    // Set after the chunked header may have been appended, so the list curl sends is the complete
    // one.
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);
    CURLcode rc = curl_easy_perform(c);
    // The status and connection count are still read after a failure; status stays 0 when no reply
    // came.
    if (rc != CURLE_OK) reply.error = curl_easy_strerror(rc);
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &reply.status);
    curl_easy_getinfo(c, CURLINFO_NUM_CONNECTS, &reply.connects);
    // The list is freed only after perform, since curl reads it during the transfer.
    curl_slist_free_all(list);
    curl_easy_cleanup(c);
    return reply;
}

HttpReply httpGet(const std::string& url, std::vector<std::string> headers) {
    HttpCall call;
    call.url = url;
    call.headers = std::move(headers);
    return httpCall(call);
}

}  // namespace selvane::testing
