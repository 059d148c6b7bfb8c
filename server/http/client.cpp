// The libcurl transfer behind fetch and download. The progress callback
// checks the context (libcurl calls it at least once a second, even on a
// stalled connection) and the context's deadline is also libcurl's time-out,
// so a transfer never outlives its context by more than a moment; either
// way the failure reads as the context's own error.
#include "http/client.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>

#include "core/text.hpp"
#include "http/curl_global.hpp"

namespace selvane::http {

// This error kind is reported by stream, fetch and download whenever libcurl rejects the URL
// option.
const ErrorKind kErrInvalidAddress{"invalid address"};

CurlEasy::CurlEasy() {
    // libcurl's global initialization has to happen before the first easy handle. curl_easy_init
    // can still return null, so each caller checks the handle before using it.
    initCurlOnce();
    handle_ = curl_easy_init();
}

CurlEasy::~CurlEasy() {
    if (handle_) curl_easy_cleanup(handle_);
}

namespace {

// Frees the appended headers when the entry point returns. It must outlive curl_easy_perform,
// because the handle keeps pointing at the list.
struct HeaderList {
    curl_slist* list = nullptr;
    ~HeaderList() { curl_slist_free_all(list); }
};

// What both kinds of transfer share: the context, the handle and the way
// the body leaves libcurl.
struct Transfer {
    const Context* ctx = nullptr;
    CURL* curl = nullptr;
    // Takes one chunk of the body; false stops the transfer.
    bool (*take)(Transfer& t, const char* data, size_t n) = nullptr;
};

// Returning less than len makes libcurl abort the transfer with CURLE_WRITE_ERROR.
size_t onBody(char* data, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    size_t len = size * n;
    return t->take(*t, data, len) ? len : 0;
}

// A nonzero return aborts the transfer, so a cancelled or expired context stops even a stalled
// connection.
int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<Transfer*>(user)->ctx->done() ? 1 : 0;
}

// Options every transfer gets; false when the address is refused.
bool setCommon(CURL* c, const ClientRequest& req, const Context& ctx, Transfer& t, char* errbuf, HeaderList& headers) {
    // Only a failure to set the URL is treated as a refused address; the results of the other
    // options are not checked.
    if (curl_easy_setopt(c, CURLOPT_URL, req.url.c_str()) != CURLE_OK) return false;
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
    // Limits both the first request and any redirect to HTTP and HTTPS.
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    // Keeps libcurl from using signals for its time-outs.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    if (req.stallLimit.count() > 0) {
        // The transfer aborts when it receives under 1 byte per second for stallLimit; the count
        // is passed to libcurl as seconds.
        curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(req.stallLimit.count()));
    }
    if (req.followRedirects) {
        curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
    }
    if (!req.noProxy.empty()) curl_easy_setopt(c, CURLOPT_NOPROXY, req.noProxy.c_str());
    for (const auto& h : req.headers) headers.list = curl_slist_append(headers.list, h.c_str());
    if (headers.list) curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.list);
    if (req.method == "POST") {
        curl_easy_setopt(c, CURLOPT_POST, 1L);
        // libcurl does not copy POSTFIELDS, so req.body must stay unchanged until
        // curl_easy_perform returns.
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, req.body.data());
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    } else if (req.method != "GET") {
        curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    }
    if (auto dl = ctx.deadline()) {
        // At least 1 ms, because a time-out of 0 would mean no time-out at all in libcurl.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*dl - Context::Clock::now()).count();
        curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, std::max<long>(1, static_cast<long>(left)));
    }
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
    // The progress callback runs only while NOPROGRESS is 0.
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
    return true;
}

// The failure of a transfer that libcurl reported: the context's error
// when the context ended it (libcurl's time-out is the context's deadline).
Error transferError(const Context& ctx, CURLcode code, const char* detail) {
    // The context's error is checked first, so a cancellation reads the same whatever code libcurl
    // returned.
    if (auto e = ctx.err()) return *e;
    // libcurl's time-out is the context deadline, so it is reported as deadline exceeded even if
    // the context has not yet noticed.
    if (code == CURLE_OPERATION_TIMEDOUT && ctx.deadline()) return errDeadlineExceeded();
    std::string text = curl_easy_strerror(code);
    // The error buffer's text, when present, adds detail to libcurl's generic message.
    if (detail && *detail) text += std::string(": ") + trim(detail);
    return Error(text);
}

long responseStatus(CURL* c) {
    long code = 0;
    // Stays 0 when no response arrived.
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
    return code;
}

struct FetchTransfer : Transfer {
    ClientReply* reply = nullptr;
    size_t limit = 0;
};

bool takeReply(Transfer& base, const char* data, size_t n) {
    auto& t = static_cast<FetchTransfer&>(base);
    auto& body = t.reply->body;
    // Room left under the limit, clamped so it cannot underflow. With limit 10, body 8 and a
    // 5-byte chunk, 2 bytes are kept, truncated is set, and the transfer stops.
    size_t room = t.limit - std::min(t.limit, body.size());
    body.append(data, std::min(n, room));
    if (n <= room) return true;
    t.reply->truncated = true;
    return false;
}

struct DigestDeleter {
    void operator()(EVP_MD_CTX* md) const { EVP_MD_CTX_free(md); }
};

struct DownloadTransfer : Transfer {
    DownloadReply* reply = nullptr;
    std::string path;
    unsigned mode = 0644;
    const std::function<void(int64_t, int64_t)>* progress = nullptr;
    int fd = -1;
    bool stopped = false;  // by status, file or write
    std::unique_ptr<EVP_MD_CTX, DigestDeleter> md;

    ~DownloadTransfer() {
        if (fd >= 0) ::close(fd);
    }

    bool open() {
        // O_TRUNC overwrites an existing file. The mode applies only when the file is created.
        fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, static_cast<mode_t>(mode));
        if (fd < 0) {
            fail(DownloadStep::file, sysError("open " + path, errno));
            return false;
        }
        reply->fileCreated = true;
        return true;
    }

    void fail(DownloadStep step, Error e) {
        stopped = true;
        reply->failedAt = step;
        reply->err = std::move(e);
    }
};

bool takeDownload(Transfer& base, const char* data, size_t n) {
    auto& t = static_cast<DownloadTransfer&>(base);
    // The first chunk means the headers are complete, so the status decides whether a file is
    // made.
    if (t.fd < 0) {
        // The file is made only once the answer is known to be the content.
        t.reply->status = responseStatus(t.curl);
        if (t.reply->status != 200) {
            t.fail(DownloadStep::status, Error(fmt::format("HTTP {}", t.reply->status)));
            return false;
        }
        if (!t.open()) return false;
    }
    size_t off = 0;
    // Loops until the whole chunk is on disk, resuming after partial writes and EINTR.
    while (off < n) {
        ssize_t w = ::write(t.fd, data + off, n - off);
        if (w < 0) {
            if (errno == EINTR) continue;
            t.fail(DownloadStep::write, sysError("write " + t.path, errno));
            return false;
        }
        off += static_cast<size_t>(w);
    }
    // The digest covers exactly the bytes written to the file.
    EVP_DigestUpdate(t.md.get(), data, n);
    t.reply->written += static_cast<int64_t>(n);
    if (t.progress && *t.progress) {
        // The declared length is -1 when the response gives none.
        curl_off_t declared = -1;
        curl_easy_getinfo(t.curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &declared);
        (*t.progress)(t.reply->written, declared);
    }
    return true;
}

struct StreamTransfer : Transfer {
    StreamReply* reply = nullptr;
    const std::function<bool(const StreamHead&)>* onHead = nullptr;
    const std::function<bool(const char*, size_t)>* onChunk = nullptr;
    bool headSeen = false;
    std::string contentRange;

    // Reports status, length and the last Content-Range once. If onHead refuses, the transfer
    // stops and no chunk is delivered.
    bool announce() {
        headSeen = true;
        reply->head.status = responseStatus(curl);
        curl_off_t len = -1;
        curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &len);
        reply->head.contentLength = len;
        reply->head.contentRange = contentRange;
        if ((*onHead)(reply->head)) return true;
        reply->stopped = true;
        return false;
    }
};

bool takeStream(Transfer& base, const char* data, size_t n) {
    auto& t = static_cast<StreamTransfer&>(base);
    // The head is always announced before the first chunk.
    if (!t.headSeen && !t.announce()) return false;
    if ((*t.onChunk)(data, n)) return true;
    t.reply->stopped = true;
    return false;
}

// Keeps the Content-Range of the last answer (a redirect starts a new head).
size_t onStreamHeader(char* data, size_t size, size_t n, void* user) {
    auto* t = static_cast<StreamTransfer*>(user);
    std::string_view line(data, size * n);
    // A status line starts a new response, so after redirects only the final Content-Range
    // survives.
    if (line.starts_with("HTTP/")) t->contentRange.clear();
    auto colon = line.find(':');
    if (colon != std::string_view::npos && equalFold(trimView(line.substr(0, colon)), "content-range"))
        t->contentRange = trim(line.substr(colon + 1));
    // Consuming the whole line keeps the transfer going.
    return size * n;
}

}  // namespace

StreamReply stream(const Context& ctx, const ClientRequest& req, const std::function<bool(const StreamHead&)>& onHead,
                   const std::function<bool(const char* data, size_t n)>& onChunk) {
    StreamReply reply;
    // A context that has already ended sends no request.
    if (auto e = ctx.err()) {
        reply.err = *e;
        return reply;
    }
    CurlEasy curl;
    if (!curl) {
        reply.err = Error("curl_easy_init failed");
        return reply;
    }
    StreamTransfer t;
    t.ctx = &ctx;
    t.curl = curl.get();
    t.take = takeStream;
    t.reply = &reply;
    t.onHead = &onHead;
    t.onChunk = &onChunk;
    char errbuf[CURL_ERROR_SIZE] = {0};
    HeaderList headers;
    if (!setCommon(curl.get(), req, ctx, t, errbuf, headers)) {
        reply.err = Error(kErrInvalidAddress.name, &kErrInvalidAddress);
        return reply;
    }
    curl_easy_setopt(curl.get(), CURLOPT_HEADERFUNCTION, onStreamHeader);
    curl_easy_setopt(curl.get(), CURLOPT_HEADERDATA, &t);
    CURLcode rc = curl_easy_perform(curl.get());
    // When a callback stopped the transfer, the abort code from libcurl is not reported as an
    // error.
    if (reply.stopped) return reply;
    if (rc != CURLE_OK) {
        // The status is recorded only when a response head was seen.
        if (t.headSeen) reply.head.status = responseStatus(curl.get());
        reply.err = transferError(ctx, rc, errbuf);
        return reply;
    }
    // A response with no body still announces its head once; the return value is ignored because
    // there is nothing left to stop.
    if (!t.headSeen) t.announce();
    return reply;
}

ClientReply fetch(const Context& ctx, const ClientRequest& req) {
    ClientReply reply;
    if (auto e = ctx.err()) {
        reply.err = *e;
        return reply;
    }
    CurlEasy curl;
    if (!curl) {
        reply.err = Error("curl_easy_init failed");
        return reply;
    }
    FetchTransfer t;
    t.ctx = &ctx;
    t.curl = curl.get();
    t.take = takeReply;
    t.reply = &reply;
    t.limit = req.replyLimit;
    char errbuf[CURL_ERROR_SIZE] = {0};
    HeaderList headers;
    if (!setCommon(curl.get(), req, ctx, t, errbuf, headers)) {
        reply.err = Error(kErrInvalidAddress.name, &kErrInvalidAddress);
        return reply;
    }
    CURLcode rc = curl_easy_perform(curl.get());
    // The status is read even on failure; it stays 0 when nothing arrived.
    reply.status = responseStatus(curl.get());
    // Hitting replyLimit is not an error: the body holds the first replyLimit bytes and truncated
    // is set.
    if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && reply.truncated)) {
        reply.err = transferError(ctx, rc, errbuf);
    }
    return reply;
}

DownloadReply download(const Context& ctx, const ClientRequest& req, const std::string& path, unsigned mode) {
    DownloadReply reply;
    auto failAt = [&](DownloadStep step, Error e) {
        reply.failedAt = step;
        reply.err = std::move(e);
        return reply;
    };
    CurlEasy curl;
    // Both checks fail before any request is sent; the context check is reported as the transfer
    // step.
    if (!curl) return failAt(DownloadStep::request, Error("curl_easy_init failed"));
    if (auto e = ctx.err()) return failAt(DownloadStep::transfer, *e);
    DownloadTransfer t;
    t.ctx = &ctx;
    t.curl = curl.get();
    t.take = takeDownload;
    t.reply = &reply;
    t.path = path;
    t.mode = mode;
    t.progress = &req.progress;
    t.md.reset(EVP_MD_CTX_new());
    if (!t.md || EVP_DigestInit_ex(t.md.get(), EVP_sha256(), nullptr) != 1)
        return failAt(DownloadStep::request, Error("sha256 init failed"));
    char errbuf[CURL_ERROR_SIZE] = {0};
    HeaderList headers;
    if (!setCommon(curl.get(), req, ctx, t, errbuf, headers)) return failAt(DownloadStep::request, Error(kErrInvalidAddress.name, &kErrInvalidAddress));

    CURLcode rc = curl_easy_perform(curl.get());
    reply.status = responseStatus(curl.get());
    // takeDownload has already recorded the failing step and its error.
    if (t.stopped) return reply;
    // CURLE_PARTIAL_FILE is held back so that the status, file creation and length mismatch are
    // reported first.
    if (rc != CURLE_OK && rc != CURLE_PARTIAL_FILE) {
        Error cause = transferError(ctx, rc, errbuf);
        // A malformed URL or unsupported protocol counts as a request failure unless the context
        // had ended.
        bool badRequest = (rc == CURLE_URL_MALFORMAT || rc == CURLE_UNSUPPORTED_PROTOCOL) && !ctx.done();
        return failAt(badRequest ? DownloadStep::request : DownloadStep::transfer, std::move(cause));
    }
    if (reply.status != 200) return failAt(DownloadStep::status, Error(fmt::format("HTTP {}", reply.status)));
    // A 200 with an empty body never reached takeDownload, so the empty file is created here.
    if (!reply.fileCreated && !t.open()) return reply;

    curl_off_t declared = -1;
    curl_easy_getinfo(curl.get(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &declared);
    reply.declaredLength = declared;
    // Applies only when a positive length was declared; received bytes must match it exactly.
    if (declared > 0 && reply.written != declared)
        return failAt(DownloadStep::transfer,
                      Error(fmt::format("got {} bytes, expected {}", reply.written, static_cast<int64_t>(declared))));
    if (rc == CURLE_PARTIAL_FILE) return failAt(DownloadStep::transfer, transferError(ctx, rc, errbuf));
    // The data is synced before success is reported. The descriptor is closed by the
    // DownloadTransfer destructor.
    if (::fsync(t.fd) != 0) return failAt(DownloadStep::sync, sysError("fsync " + path, errno));
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(t.md.get(), digest, &len);
    // Lower-case hex SHA-256 of every byte written.
    reply.sha256 = hexEncode(digest, len);
    return reply;
}

}  // namespace selvane::http
