// One connection: reads request headers and the start of bodies on its
// strand without holding a thread, runs the handler on a loop thread, reads
// the rest of the body and writes the reply there with blocking calls, then
// waits for the next request. A request the HTTP layer cannot take (a header
// field too large, a NUL in the path, a transfer coding it cannot frame) is
// answered here and the connection closed.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "http/response_writer.hpp"
#include "http/server_core.hpp"

namespace selvane::http::httpimpl {

enum class ConnState { idle, header, active, closed };

// Beast's request parser with a bound on each header or trailer field: the
// field store cannot hold a name or value of 64 KiB and throws; here such a
// field ends the read with header_limit (431).
class RequestParser : public bhttp::parser<true, bhttp::buffer_body> {
private:
    void on_field_impl(bhttp::field name, beast::string_view nameText, beast::string_view value,
                       beast::error_code& ec) override;
};

struct Conn : std::enable_shared_from_this<Conn> {
    using Core = HttpServer::Core;

    std::shared_ptr<Core> core;
    Loop* loop;
    uint64_t id;
    beast::tcp_stream stream;
    beast::flat_buffer buffer;
    std::optional<RequestParser> parser;
    ConnState state = ConnState::idle;
    bool fresh = true;  // no request read yet: the header clock runs from accept
    // When a kept-alive connection began to wait for its next request
    // (steady clock ticks); 0 while it is not so waiting. Read off the strand
    // to pick the longest idle when descriptors run out.
    std::atomic<int64_t> idleSince{0};
    // The socket's wait for a peer that leaves while the handler runs; guards
    // watching, cancelReq and closing the socket against that wait.
    std::mutex watchMu;
    bool watching = false;
    std::string remote;

    // The request in flight.
    std::optional<Request> req;
    CancelFunc cancelReq;
    unsigned version = 11;
    bool keepAlive = true;
    bool isHead = false;
    BodyAccess access = BodyAccess::readAhead;
    bool expect100 = false;
    bool sent100 = false;
    bool bodyFailed = false;
    std::atomic<bool> gone{false};
    // Body bytes read before the handler ran, and how the read ended.
    std::string pre;
    size_t preOff = 0;
    size_t preLimit = 0;
    size_t held = 0;  // of pre, counted against the server's ceiling for its kind
    std::optional<Error> preErr;
    // The request's reply writer, and a reply the handler left to finish
    // later (ResponseWriter::defer): what writes it, and its deadline.
    std::optional<ConnWriter> writer;
    std::function<void(ResponseWriter&)> deferred;
    std::optional<asio::steady_timer> deferTimer;

    Conn(std::shared_ptr<Core> c, Loop& l, uint64_t i, tcp::socket s)
        : core(std::move(c)), loop(&l), id(i), stream(std::move(s)) {}
    ~Conn() { dropPre(); }

    int fd() { return stream.socket().native_handle(); }
    void start();
    // Runs a request that the start-up gate held.
    void runHandler(const Handler& h);
    // Drops a request that never ran.
    void abandon();
    void close();
    void lostClient();
    // Reads body bytes on the handler's thread: first those read ahead, then
    // from the socket.
    Result<size_t> readBody(char* buf, size_t n);
    // Reads what is left of a body the handler did not read, up to a limit;
    // true when the connection can carry another request.
    bool settleBody();
    std::function<void()> defer(std::function<void(ResponseWriter&)> then, std::chrono::milliseconds limit);

private:
    void setState(ConnState s);
    void readFirst();
    void readHeader();
    void onHeader(beast::error_code ec);
    void preRead();
    httpimpl::BoundedCount& ceiling();
    bool holdBytes(size_t total);
    void readAhead();
    void releasePre();
    void dropPre();
    void abandon431();
    void abandonWith(const char* status);
    void dispatch();
    std::optional<bool> run(const std::function<void(ResponseWriter&)>& fn);
    void resumeDeferred();
    void afterRequest(bool keep);
    void replyAndClose(const char* status);
    void lingerThenClose(size_t dropped);
    void takeOver(Request r);
    void startWatch();
    void startWatchLocked();
    void onWatch(beast::error_code ec);
};

}  // namespace selvane::http::httpimpl
