// One connection, from its first byte to its close. Headers and the start
// of a body are read asynchronously (5 s for the header lines, the
// no-progress limit for body bytes); the handler then runs on a thread of
// the connection's loop. How a body is read is the server's bodyAccess
// option's choice: ahead after authentication, whole and small on a public
// route before it, else by the handler itself through bounded blocking
// waits. Bytes read ahead count against a ceiling per kind, so peers that
// stall hold neither a thread nor unbounded memory. While a
// handler runs, a wait on the socket itself (no second descriptor) notices a
// peer that leaves.
#include "http/connection.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <cstring>

#include <boost/url.hpp>
#include <fmt/format.h>

#include "core/log.hpp"
#include "core/text.hpp"
#include "http/response_writer.hpp"
#include "http/socket_wait.hpp"

namespace selvane::http::httpimpl {
namespace {

constexpr const char* kTooManyWaiting = "http: too many requests waiting on their clients";

struct Body : BodyReader {
    explicit Body(Conn* c) : conn(c) {}
    Result<size_t> read(char* buf, size_t n) override { return conn->readBody(buf, n); }
    Conn* conn;
};

bool isEndOfStream(const beast::error_code& ec) {
    return ec == bhttp::error::partial_message || ec == bhttp::error::end_of_stream || ec == asio::error::eof;
}

}  // namespace

void RequestParser::on_field_impl(bhttp::field name, beast::string_view nameText, beast::string_view value,
                                  beast::error_code& ec) {
    if (nameText.size() > kMaxFieldBytes || value.size() > kMaxFieldBytes) {
        ec = bhttp::error::header_limit;
        return;
    }
    get().insert(name, nameText, value);
}

// Strand only. The busy count is what shutdown waits on.
void Conn::setState(ConnState s) {
    bool wasBusy = state == ConnState::header || state == ConnState::active;
    bool nowBusy = s == ConnState::header || s == ConnState::active;
    state = s;
    if (wasBusy && !nowBusy) {
        --core->busy;
        if (core->shuttingDown) {
            std::lock_guard lk(core->connMu);
            core->connCv.notify_all();
        }
    } else if (!wasBusy && nowBusy) {
        ++core->busy;
    }
}

void Conn::start() {
    beast::error_code ec;
    auto ep = stream.socket().remote_endpoint(ec);
    if (!ec) remote = joinHostPort(ep.address().to_string(), ep.port());
    stream.socket().set_option(tcp::no_delay(true), ec);
    stream.expires_after(core->opts.headerTimeout);
    readFirst();
}

// Waits for the first bytes of a request (a kept-alive connection, which
// holds no thread, for the idle limit; the header clock of a new one already
// runs).
void Conn::readFirst() {
    if (buffer.size() > 0) {
        readHeader();
        return;
    }
    stream.async_read_some(buffer.prepare(4096), [self = shared_from_this()](beast::error_code ec, size_t n) {
        self->buffer.commit(n);
        if (ec) {
            self->close();
            return;
        }
        self->readHeader();
    });
}

void Conn::readHeader() {
    if (state == ConnState::closed) return;
    idleSince = 0;
    setState(ConnState::header);
    if (!fresh) stream.expires_after(core->opts.headerTimeout);
    fresh = false;
    parser.emplace();
    parser->header_limit(kMaxHeaderBytes);
    parser->body_limit(boost::none);
    bhttp::async_read_header(stream, buffer, *parser,
                             [self = shared_from_this()](beast::error_code ec, size_t) { self->onHeader(ec); });
}

void Conn::onHeader(beast::error_code ec) {
    if (ec) {
        if (ec == bhttp::error::header_limit) {
            replyAndClose("431 Request Header Fields Too Large");
        } else if (ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category() &&
                   ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message) {
            replyAndClose("400 Bad Request");
        } else {
            close();  // header timeout, or the client went away: no answer
        }
        return;
    }
    stream.expires_never();
    auto& h = parser->get();
    version = h.version();
    keepAlive = h.keep_alive();
    isHead = h.method() == bhttp::verb::head;
    expect100 = version >= 11 && equalFold(std::string_view(h[bhttp::field::expect]), "100-continue");
    sent100 = false;
    bodyFailed = false;
    // A body whose last transfer coding is not chunked has no end we could
    // find; reading on would take it for the next request.
    if (h.find(bhttp::field::transfer_encoding) != h.end() && !parser->chunked()) {
        replyAndClose("400 Bad Request");
        return;
    }

    Request r;
    r.method = std::string(h.method_string());
    r.target = std::string(h.target());
    if (r.target == "*") {
        r.rawPath = r.path = "*";
    } else {
        bool originForm = !r.target.empty() && r.target[0] == '/';
        auto u = originForm ? boost::urls::parse_origin_form(r.target) : boost::urls::parse_absolute_uri(r.target);
        if (!u) {
            replyAndClose("400 Bad Request");
            return;
        }
        r.rawPath = std::string(u->encoded_path());
        r.path = u->path();
        r.rawQuery = std::string(u->encoded_query());
    }
    // No file or route name holds a NUL; below this layer it would cut a
    // path short.
    if (r.path.find('\0') != std::string::npos) {
        replyAndClose("400 Bad Request");
        return;
    }
    r.headers = static_cast<const bhttp::fields&>(h);
    r.remoteAddr = remote;
    if (core->opts.upgrade && parser->is_done() && buffer.size() == 0 && h.find(bhttp::field::upgrade) != h.end() &&
        core->opts.upgradeWanted(r)) {
        takeOver(std::move(r));
        return;
    }
    auto [ctx, cancel] = Context::withCancel(core->baseCtx);
    r.ctx = ctx;
    cancelReq = cancel;
    r.body = std::make_unique<Body>(this);
    req.emplace(std::move(r));
    setState(ConnState::active);
    dropPre();
    // A request whose body is all here (none, mostly) has nothing left to
    // read: no need to ask how.
    access = BodyAccess::readAhead;
    if (parser->is_done()) {
        dispatch();
        return;
    }
    if (core->opts.bodyAccess) access = core->opts.bodyAccess(*req);
    // Bodies of requests the server does not take yet (no session) are not
    // read ahead: the handler decides, and 100 Continue waits for its read.
    if (access == BodyAccess::onDemand) {
        dispatch();
        return;
    }
    readAhead();
}

// The body, or its start, is read before the handler runs, so a peer that
// stalls holds no thread, only its bytes, which count against the server's
// ceiling for their kind. A body before sign-in is small and read whole; one
// that declares more than that bound is refused before 100 Continue, so it
// never sends it.
void Conn::readAhead() {
    auto declared = parser->content_length();
    if (access == BodyAccess::beforeSignIn) {
        if (declared && *declared > kMaxUnauthBody) {
            abandonWith("413 Content Too Large");
            return;
        }
        // One byte more than the bound shows a chunked body that is over it.
        preLimit = declared ? static_cast<size_t>(*declared) : kMaxUnauthBody + 1;
    } else {
        preLimit = declared ? static_cast<size_t>(std::min<uint64_t>(*declared, kPreReadLimit)) : kPreReadLimit;
    }
    if (!expect100) {
        preRead();
        return;
    }
    // The first bytes are held before the peer is told to send them, so a
    // 100 Continue is never followed by a refusal for want of room.
    if (!holdBytes(std::min(kPreReadStep, preLimit))) {
        abandonWith("503 Service Unavailable");
        return;
    }
    sent100 = true;
    static const char cont[] = "HTTP/1.1 100 Continue\r\n\r\n";
    stream.expires_after(core->stallTimeout);
    asio::async_write(stream, asio::buffer(cont, sizeof cont - 1), [self = shared_from_this()](beast::error_code ec, size_t) {
        if (ec) {
            self->abandon();
            return;
        }
        self->preRead();
    });
}

// The bytes read ahead are given back once the handler has read them.
void Conn::releasePre() {
    std::string().swap(pre);
    preOff = 0;
    if (held > 0) ceiling().give(held);
    held = 0;
}

void Conn::dropPre() {
    releasePre();
    preLimit = 0;
    preErr.reset();
}

BoundedCount& Conn::ceiling() { return access == BodyAccess::beforeSignIn ? core->unauthBodies : core->bodies; }

// Counts the body bytes up to total against the server's ceiling, once:
// what a short read left unused stays counted. The room grows by doubling,
// up to the read-ahead limit, so a large body is not copied at every step.
// False when it does not fit.
bool Conn::holdBytes(size_t total) {
    if (total <= held) return true;
    size_t grant = std::max(total, std::min(preLimit, held * 2));
    if (!ceiling().take(grant - held)) return false;
    held = grant;
    pre.reserve(held);
    return true;
}

// Reads the start of the body without holding a thread; a sender that lets
// the no-progress limit pass loses the connection.
void Conn::preRead() {
    if (parser->is_done() || pre.size() >= preLimit) {
        stream.expires_never();
        if (access == BodyAccess::beforeSignIn && !parser->is_done()) {
            abandonWith("413 Content Too Large");
            return;
        }
        dispatch();
        return;
    }
    size_t old = pre.size();
    size_t want = std::min(kPreReadStep, preLimit - old);
    if (!holdBytes(old + want)) {
        abandonWith("503 Service Unavailable");
        return;
    }
    pre.resize(old + want);
    auto& body = parser->get().body();
    body.data = pre.data() + old;
    body.size = want;
    stream.expires_after(core->stallTimeout);
    bhttp::async_read_some(stream, buffer, *parser, [self = shared_from_this(), old, want](beast::error_code ec, size_t) {
        self->pre.resize(old + (want - self->parser->get().body().size));
        if (ec == bhttp::error::need_buffer) ec = {};
        if (ec == beast::error::timeout) {
            self->abandon();
            return;
        }
        if (ec == bhttp::error::header_limit) {  // a trailer field too large
            self->abandon431();
            return;
        }
        if (ec) {
            self->stream.expires_never();
            // The handler sees the failure once it has read the bytes before it.
            if (isEndOfStream(ec)) {
                self->preErr = Error("unexpected EOF");
                self->lostClient();
            } else {
                self->preErr = netError(ec);
            }
            self->dispatch();
            return;
        }
        self->preRead();
    });
}

// Runs the handler, unless the start-up gate holds the request.
void Conn::dispatch() {
    if (parser->is_done()) startWatch();
    const Handler* h = &core->handler;
    {
        std::lock_guard lk(core->gateMu);
        if (core->holding) {
            bool pass = std::find(core->passPaths.begin(), core->passPaths.end(), req->path) != core->passPaths.end();
            if (!pass) {
                if (core->shuttingDown) {
                    abandon();
                } else {
                    core->held.push_back(shared_from_this());
                }
                return;
            }
            h = &core->passHandler;
        }
    }
    runHandler(*h);
}

// Drops a request whose body carried a field too large, with its answer.
void Conn::abandon431() { abandonWith("431 Request Header Fields Too Large"); }

// Drops a request before its handler ran, with the HTTP layer's answer.
void Conn::abandonWith(const char* status) {
    {
        std::lock_guard lk(watchMu);
        if (cancelReq) cancelReq();
        cancelReq = nullptr;
    }
    req.reset();
    dropPre();
    replyAndClose(status);
}

void Conn::runHandler(const Handler& h) {
    auto self = shared_from_this();  // the handler may outlive the server
    core->enterHandler(*loop);
    auto keep = run([&](ResponseWriter& w) { h(*req, w); });
    core->leaveHandler(*loop);
    if (keep) afterRequest(*keep);
}

void Conn::abandon() {
    {
        std::lock_guard lk(watchMu);
        watching = false;
        if (cancelReq) cancelReq();
        cancelReq = nullptr;
    }
    req.reset();
    dropPre();
    close();
}

// The handler (or what finishes a deferred reply) and the end of its reply:
// whether the connection stays, or nullopt while the reply is deferred.
std::optional<bool> Conn::run(const std::function<void(ResponseWriter&)>& fn) {
    if (!writer) writer.emplace(*this);
    bool threw = true;
    try {
        fn(*writer);
        threw = false;
    } catch (const std::exception& e) {
        logf("http: panic serving {}: {}", remote, e.what());
    } catch (...) {
        logf("http: panic serving {}: unknown exception", remote);
    }
    if (threw) {
        writer->abort();
        // A reply deferred before the failure ends here.
        deferred = nullptr;
        if (deferTimer) deferTimer->cancel();
    }
    if (deferred) return std::nullopt;
    writer->finish();
    bool keep = writer->keepAlive();
    writer.reset();
    {
        std::lock_guard lk(watchMu);
        if (cancelReq) cancelReq();  // a request's context ends with its handler
    }
    req.reset();
    return keep;
}

std::function<void()> Conn::defer(std::function<void(ResponseWriter&)> then, std::chrono::milliseconds limit) {
    deferred = std::move(then);
    if (!deferTimer) deferTimer.emplace(stream.get_executor());
    deferTimer->expires_after(limit);
    deferTimer->async_wait([self = shared_from_this()](beast::error_code ec) {
        if (!ec) self->resumeDeferred();
    });
    // Posted to the connection's strand, so it runs after the handler that
    // deferred has returned.
    return [weak = weak_from_this()] {
        if (auto self = weak.lock()) asio::post(self->stream.get_executor(), [self] { self->resumeDeferred(); });
    };
}

void Conn::resumeDeferred() {
    if (!deferred) return;  // resumed already
    auto then = std::move(deferred);
    deferred = nullptr;
    deferTimer->cancel();
    writer->resumed();
    core->enterHandler(*loop);
    auto keep = run(then);
    core->leaveHandler(*loop);
    if (keep) afterRequest(*keep);
}

void Conn::afterRequest(bool keep) {
    {
        std::lock_guard lk(watchMu);
        if (watching) {
            watching = false;
            beast::error_code ec;
            stream.socket().cancel(ec);
        }
        cancelReq = nullptr;
    }
    dropPre();
    if (!keep || gone) {
        close();
        return;
    }
    // Shutdown closes connections that are idle once it has begun.
    if (core->shuttingDown) {
        close();
        return;
    }
    setState(ConnState::idle);
    idleSince = std::chrono::steady_clock::now().time_since_epoch().count();
    parser.reset();
    // A large header or pipelined burst grew the buffer: give it back.
    if (buffer.capacity() > kKeptBuffer) buffer.shrink_to_fit();
    stream.expires_after(core->idleTimeout);
    readFirst();
}

void Conn::replyAndClose(const char* status) {
    auto msg = std::make_shared<std::string>(fmt::format(
        "HTTP/1.1 {}\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n{}", status, status));
    stream.expires_after(core->stallTimeout);
    asio::async_write(stream, asio::buffer(*msg), [self = shared_from_this(), msg](beast::error_code ec, size_t) {
        if (ec) {
            self->close();
            return;
        }
        beast::error_code ignore;
        self->stream.socket().shutdown(tcp::socket::shutdown_send, ignore);
        // One moment in all, not per read: a peer dribbling bytes must not
        // keep the connection.
        self->stream.expires_after(kLinger);
        self->lingerThenClose(0);
    });
}

// Reads and drops what the peer still sends, for a moment and up to a
// limit: bytes left unread at close make the kernel send a reset, which can
// discard the answer before the peer reads it.
void Conn::lingerThenClose(size_t dropped) {
    buffer.consume(buffer.size());
    if (dropped > kDrainLimit) {
        close();
        return;
    }
    stream.async_read_some(buffer.prepare(4096), [self = shared_from_this(), dropped](beast::error_code ec, size_t n) {
        self->buffer.commit(n);
        if (ec) {
            self->close();
            return;
        }
        self->lingerThenClose(dropped + n);
    });
}

// Hands the socket to the upgrade handler and forgets the connection.
void Conn::takeOver(Request r) {
    stream.expires_never();
    beast::error_code ec;
    int fd;
    {
        std::lock_guard wl(watchMu);
        fd = stream.socket().release(ec);
    }
    if (ec) {
        close();
        return;
    }
    setState(ConnState::closed);
    {
        std::lock_guard lk(core->connMu);
        core->conns.erase(id);
    }
    core->opts.upgrade(std::move(r), fd);
}

void Conn::close() {
    if (state == ConnState::closed) return;
    idleSince = 0;
    setState(ConnState::closed);
    beast::error_code ec;
    std::lock_guard wl(watchMu);  // the watch reads the descriptor under this lock
    watching = false;
    stream.socket().shutdown(tcp::socket::shutdown_send, ec);
    stream.socket().close(ec);
    {
        std::lock_guard lk(core->connMu);
        core->conns.erase(id);
    }
}

// Notices a client that goes away while its handler runs: once the body is
// read, the socket turning readable with nothing to read means EOF. The
// wait completes on the loop, not on the connection's strand: that one is
// busy running the handler.
void Conn::startWatch() {
    std::lock_guard lk(watchMu);
    startWatchLocked();
}

void Conn::startWatchLocked() {
    if (!cancelReq || state == ConnState::closed) return;  // no request in flight
    watching = true;
    stream.socket().async_wait(
        tcp::socket::wait_read,
        asio::bind_executor(loop->io->get_executor(),
                            [self = shared_from_this()](beast::error_code ec) { self->onWatch(ec); }));
}

void Conn::onWatch(beast::error_code ec) {
    std::lock_guard lk(watchMu);
    if (ec || !watching) return;
    char c;
    ssize_t n = ::recv(fd(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
        startWatchLocked();
        return;
    }
    watching = false;
    if (n > 0) return;  // the next request is already here
    gone = true;
    if (cancelReq) cancelReq();
}

void Conn::lostClient() {
    std::lock_guard lk(watchMu);
    if (!gone.exchange(true) && cancelReq) cancelReq();
}

Result<size_t> Conn::readBody(char* buf, size_t n) {
    if (n == 0) return 0;
    if (preOff < pre.size()) {
        size_t k = std::min(n, pre.size() - preOff);
        std::memcpy(buf, pre.data() + preOff, k);
        preOff += k;
        if (preOff == pre.size()) releasePre();
        return k;
    }
    // Nothing read ahead is left (a read that ended early left none): the
    // room held for it goes back.
    if (held > 0) releasePre();
    if (preErr && !bodyFailed) {
        bodyFailed = true;
        return fail(*preErr);
    }
    if (!parser || parser->is_done()) return 0;
    if (bodyFailed) return fail("http: invalid Read on closed Body");
    if (expect100 && !sent100) {
        sent100 = true;
        static const char cont[] = "HTTP/1.1 100 Continue\r\n\r\n";
        if (!sendBuffers(fd(), {asio::buffer(cont, sizeof cont - 1)}, false, core->stallTimeout, core->peerWaits)) {
            bodyFailed = true;
            lostClient();
            return fail("write 100 Continue: " + toLower(std::strerror(errno)));
        }
    }
    TimedSocket sock{fd(), core->stallTimeout, core->peerWaits};
    for (;;) {
        auto& body = parser->get().body();
        body.data = buf;
        body.size = n;
        beast::error_code ec;
        bhttp::read_some(sock, buffer, *parser, ec);
        size_t got = n - body.size;
        if (ec == bhttp::error::need_buffer) ec = {};
        if (ec) {
            bodyFailed = true;
            if (isEndOfStream(ec)) {
                lostClient();
                return fail("unexpected EOF");
            }
            if (ec == bhttp::error::header_limit) return fail("http: trailer field too large");
            if (ec == boost::system::errc::device_or_resource_busy) return fail(kTooManyWaiting);
            return fail(netError(ec));
        }
        if (parser->is_done()) startWatch();
        if (got > 0 || parser->is_done()) return got;
    }
}

bool Conn::settleBody() {
    if (!parser || parser->is_done()) return true;
    if (bodyFailed || gone) return false;
    if (expect100 && !sent100) return false;  // the client never sent it
    // Only a signed-in sender's rest is worth a wait.
    if (access != BodyAccess::readAhead) return false;
    std::string scratch(16384, '\0');
    size_t total = 0;
    while (!parser->is_done() && total <= kDrainLimit) {
        auto n = readBody(scratch.data(), scratch.size());
        if (!n) return false;
        total += *n;
    }
    return parser->is_done();
}

}  // namespace selvane::http::httpimpl
