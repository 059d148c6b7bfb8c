// Request and reply types every handler sees. The server (http/server)
// runs handlers on a bounded worker pool; handlers may block.
#pragma once

#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/status.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/context.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "core/time.hpp"

namespace selvane::http {

// The Beast names handlers use with our types.
using boost::beast::http::field;
using boost::beast::http::fields;
using boost::beast::http::status;


// The longest header field name or value the server reads or writes;
// longer ones in a request answer 431.
inline constexpr size_t kMaxFieldBytes = 65533;

// Source of a request body; read on the handler's thread.
class BodyReader {
public:
    virtual ~BodyReader() = default;
    // Reads up to n bytes; 0 at the end of the body.
    virtual Result<size_t> read(char* buf, size_t n) = 0;
};

class Request {
public:
    std::string method;
    std::string target;    // as sent: path plus "?query"
    std::string path;      // percent-decoded path
    std::string rawPath;   // escaped path as sent
    std::string rawQuery;  // without "?"
    http::fields headers;
    std::string remoteAddr;
    Context ctx;  // ends when the client goes away or the server stops
    // Who sent it: set by the authentication layer, read only through its
    // accessors; the HTTP layer never looks inside.
    std::shared_ptr<const void> session;
    std::unique_ptr<BodyReader> body;

    std::string header(std::string_view name) const;
    // First value of a query key ("" when absent), all values, presence.
    std::string query(std::string_view key) const;
    std::vector<std::string> queryValues(std::string_view key) const;
    bool hasQuery(std::string_view key) const;
    std::optional<std::string> cookie(std::string_view name) const;

    // Reads the body through a limit: a longer body is cut at the limit.
    Result<std::string> readBody(size_t limit = kMaxJSONBody);

    // A request for tests and in-process callers; body read from memory.
    static Request make(std::string method, std::string target, std::string body = "");

    static constexpr size_t kMaxJSONBody = 1 << 20;

private:
    mutable std::optional<std::vector<std::pair<std::string, std::string>>> parsedQuery_;
    const std::vector<std::pair<std::string, std::string>>& queryPairs() const;
};

class ResponseWriter {
public:
    virtual ~ResponseWriter() = default;
    virtual http::fields& header() = 0;
    // Sends the status line and headers; later calls are ignored.
    virtual void writeHeader(int status) = 0;
    // Writes body bytes (sends 200 first when no status was written).
    // False once the client is gone.
    virtual bool write(std::string_view data) = 0;
    virtual bool headerWritten() const = 0;
    virtual int status() const = 0;
    // Writes `length` bytes of an open file from `offset`. The server's
    // writer may hand them to the kernel (sendfile); this default reads the
    // file in chunks through write().
    virtual bool writeFile(int fd, int64_t offset, int64_t length);
    // Says the handler is about to wait on another server (a relay), so the
    // server gives the requests queued behind it a thread now instead of
    // once this one looks stalled. The default does nothing.
    virtual void awaitPeer() {}
    // Ends the handler with its reply still to come: `then` writes it later,
    // on the connection's own loop as a handler would (it may block and call
    // awaitPeer), once the returned function is called (from any thread;
    // later calls do nothing) or `limit` has passed, whichever is first.
    // Meanwhile the connection holds no thread. The handler returns at once
    // and no longer uses this writer. This default runs `then` right away.
    virtual std::function<void()> defer(std::function<void(ResponseWriter&)> then, std::chrono::milliseconds limit);
};

using Handler = std::function<void(Request&, ResponseWriter&)>;

// Replies in JSON: content type, status, compact value plus a line feed.
void writeJSON(ResponseWriter& w, int status, const json::value& v);
// The same for a value already encoded, its line feed included.
void writeEncodedJSON(ResponseWriter& w, int status, std::string_view line);
void writeError(ResponseWriter& w, int status, const Error& err);
void writeErrorMessage(ResponseWriter& w, int status, std::string_view message);
void writeMethodNotAllowed(ResponseWriter& w, std::initializer_list<std::string_view> methods);
void writeMethodNotAllowed(ResponseWriter& w, const std::vector<std::string>& methods);
// Plain text reply such as "404 page not found".
void writeText(ResponseWriter& w, int status, std::string_view text);
// Redirect with Location (a relative url is resolved against the request
// path); GET gets a short HTML body. A Location too long for a header field
// answers 414.
void redirect(Request& r, ResponseWriter& w, std::string_view url, int status);
// Lexical clean of a slash path ("." and ".." resolved, doubled slashes
// removed); "" gives ".".
std::string cleanSlashPath(std::string_view p);
// A header value without the optional white space around it (space, tab,
// CR, LF).
std::string_view trimHTTP(std::string_view s);

// Reads a JSON body through the 1 MiB limit and decodes it into fields.
// On failure answers 400 ("read request body: <cause>" / "invalid JSON: <cause>") and
// returns nullopt. An empty (blank) body decodes as {} when allowEmpty.
std::optional<json::value> readJSONBody(Request& r, ResponseWriter& w, bool allowEmpty = false);

// A reply kept in memory: for tests and in-process calls.
class RecordedResponse : public ResponseWriter {
public:
    http::fields& header() override { return headers; }
    void writeHeader(int s) override {
        if (written) return;
        written = true;
        code = s;
    }
    bool write(std::string_view data) override {
        if (!written) writeHeader(200);
        body.append(data);
        return true;
    }
    bool headerWritten() const override { return written; }
    int status() const override { return written ? code : 200; }
    json::value jsonBody() const;

    http::fields headers;
    std::string body;
    int code = 200;
    bool written = false;
};

}  // namespace selvane::http
