// Outbound HTTP over libcurl: the one way this server calls another. Every
// transfer ends with its Context (a deadline reads "context deadline
// exceeded", a cancel "context canceled"), keeps at most a set number of
// reply bytes, and speaks http and https only. A download streams its body
// to a file and hashes it (SHA-256) as it writes, so a large file is never
// held in memory nor read twice.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/context.hpp"
#include "core/error.hpp"

typedef void CURL;

namespace selvane::http {

// One libcurl easy handle, freed when it goes out of scope. Creating one
// runs libcurl's process-wide set-up first.
class CurlEasy {
public:
    CurlEasy();
    ~CurlEasy();
    CurlEasy(const CurlEasy&) = delete;
    CurlEasy& operator=(const CurlEasy&) = delete;

    CURL* get() const { return handle_; }
    explicit operator bool() const { return handle_ != nullptr; }

private:
    CURL* handle_;
};

struct ClientRequest {
    std::string url;
    std::string method = "GET";        // GET, or POST with body
    std::string body;
    std::vector<std::string> headers;  // "Name: value"
    size_t replyLimit = 1 << 20;       // reply bytes kept; the transfer ends there
    bool followRedirects = false;      // at most 10, to http or https only
    std::string noProxy;               // hosts never reached through a proxy; "*" for all
    // A transfer with no byte moved for this long fails; 0: no such limit.
    std::chrono::seconds stallLimit{0};
    // download only: after each write, the bytes written and the declared
    // length (-1 without one).
    std::function<void(int64_t written, int64_t declared)> progress;
};

// The kind of the "invalid address" error: libcurl refused the request's
// address or options before any transfer, so nothing was sent.
extern const ErrorKind kErrInvalidAddress;

// status is 0 until a status line arrived. err is set when the transfer
// failed: the context's error when the context ended it, else libcurl's
// text with its detail ("<text>: <detail>"). A reply cut at the limit is no
// failure: truncated says so.
struct ClientReply {
    long status = 0;
    std::string body;
    bool truncated = false;
    std::optional<Error> err;
};

ClientReply fetch(const Context& ctx, const ClientRequest& req);

// Where a download stopped.
enum class DownloadStep {
    none,      // it worked
    request,   // the request could not be built (handle, address, digest)
    status,    // the answer was not 200: no file was made
    file,      // creating the file failed
    write,     // writing the file failed
    transfer,  // the transfer failed or ended short of its declared length
    sync,      // the written file could not be synced
};

struct DownloadReply {
    long status = 0;
    int64_t written = 0;
    int64_t declaredLength = -1;  // the reply's Content-Length, -1 without one
    bool fileCreated = false;
    std::string sha256;           // lower-case hex of the bytes written, when complete
    DownloadStep failedAt = DownloadStep::none;
    std::optional<Error> err;     // set unless failedAt is none; status has none
};

// Streams the body of a 200 answer into path (created or truncated, with
// mode), hashing it as it writes; the file is synced before success. Any
// other status stops the transfer before a file is made. req.replyLimit
// does not apply.
DownloadReply download(const Context& ctx, const ClientRequest& req, const std::string& path, unsigned mode = 0644);

// The head of an answer as a streamed transfer sees it before its body.
struct StreamHead {
    long status = 0;
    int64_t contentLength = -1;  // -1 without a Content-Length
    std::string contentRange;    // the Content-Range value, "" without one
};

struct StreamReply {
    StreamHead head;
    bool stopped = false;      // onHead or onChunk asked to stop
    std::optional<Error> err;  // the transfer failed (not set when stopped)
};

// Streams an answer's body to onChunk. onHead sees the final answer's head
// once, before the first chunk (or at the end of a body-less answer); either
// callback returning false ends the transfer without an error. Resumable
// downloads use it: their caller decides from the head whether to append.
StreamReply stream(const Context& ctx, const ClientRequest& req, const std::function<bool(const StreamHead&)>& onHead,
                   const std::function<bool(const char* data, size_t n)>& onChunk);

}  // namespace selvane::http
