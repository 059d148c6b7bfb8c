// Connections are spread over a few event loops (one io_context and one
// thread each) that accept and read request headers, and the first
// 1 MiB + 1 bytes of a body, asynchronously; the handler then runs on a
// thread of that loop, reading any further body bytes and writing the reply
// with blocking socket calls, with no hand-off. Handlers may block on the
// database or a child process: a monitor adds a helper thread to a loop whose
// threads all sit in handlers that made no progress for a tick, up to a
// bound; threads waiting on a slow peer's socket do not count against that
// bound (only against a high safety cap), so slow clients cannot starve new
// requests. Idle helpers retire. Idle keep-alive connections and requests
// held at the start-up gate hold no thread.
#include "http/server.hpp"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/url.hpp>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>

#include <fmt/format.h>

#include "http/file_server.hpp"
#include "core/log.hpp"
#include "core/text.hpp"

namespace selvane::http {

namespace bhttp = boost::beast::http;
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr size_t kMaxHeaderBytes = (1 << 20) + 4096;
constexpr size_t kReplyBuffer = 32 * 1024;  // replies up to this size get a Content-Length
constexpr size_t kDrainLimit = 256 * 1024;  // unread body discarded to keep a connection
constexpr size_t kDefaultWorkers = 256;
// Threads in all, socket waits included: a last guard against a flood of
// peers that never read.
constexpr size_t kThreadCap = 4096;
// Body bytes read before the handler runs: a JSON body up to its limit
// (plus the byte that shows it is over) never waits on a slow sender.
constexpr size_t kPreReadLimit = Request::kMaxJSONBody + 1;
constexpr size_t kPreReadStep = 64 * 1024;

std::string lowerMessage(const boost::system::error_code& ec) { return toLower(ec.message()); }

Error netError(const boost::system::error_code& ec) {
    Error e(lowerMessage(ec));
    if (ec.category() == boost::system::system_category()) e.setErrno(ec.value());
    return e;
}

const std::string& cachedDate() {
    thread_local time_t sec = 0;
    thread_local std::string text;
    time_t now = ::time(nullptr);
    if (now != sec) {
        sec = now;
        text = httpDate(now);
    }
    return text;
}

std::string joinHostPort(const std::string& host, int64_t port) {
    if (host.find(':') != std::string::npos) return fmt::format("[{}]:{}", host, port);
    return fmt::format("{}:{}", host, port);
}

}  // namespace

namespace httpimpl {
enum class ConnState { idle, header, active, closed };
struct Conn;
}  // namespace httpimpl
using httpimpl::Conn;
using httpimpl::ConnState;

namespace httpimpl {
// One event loop: its own io_context (no lock shared with the other loops)
// and the threads running it; a connection stays on the loop it was given.
struct Loop {
    std::unique_ptr<asio::io_context> io = std::make_unique<asio::io_context>(2);
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
    std::atomic<size_t> threads{0}, inHandler{0};
    std::atomic<uint64_t> handled{0};  // handlers finished, for the monitor
    uint64_t seen = 0;                 // monitor only
};
}  // namespace httpimpl
using httpimpl::Loop;

struct HttpServer::Core : std::enable_shared_from_this<HttpServer::Core> {
    Options opts;
    Handler handler;
    std::vector<std::unique_ptr<Loop>> loops;  // loops[0] also accepts
    std::atomic<size_t> nextLoop{0};
    std::optional<tcp::acceptor> acceptor;
    std::optional<asio::steady_timer> acceptRetry;
    std::chrono::milliseconds acceptDelay{0};
    Context baseCtx;
    CancelFunc cancelBase;
    std::string addr;
    int64_t boundPort = 0;
    bool listening = false;
    bool started = false;

    // Threads serving the network and running handlers: one per loop, plus
    // helpers that the monitor starts for a loop whose threads all sit in
    // handlers that made no progress for a tick; idle helpers retire.
    std::mutex threadsMu;
    std::condition_variable threadsCv;
    std::atomic<size_t> threadsTotal{0}, inHandler{0};
    std::atomic<size_t> parked{0};  // threads blocked on a peer's socket
    size_t maxThreads = kDefaultWorkers;
    bool threadsStopped = false;
    std::unordered_map<std::thread::id, std::thread> helpers;  // under threadsMu
    std::vector<std::thread> retired;                          // under threadsMu
    std::thread monitor;

    // Connections; busy counts those reading a header or running a request.
    std::mutex connMu;
    std::condition_variable connCv;
    std::unordered_map<uint64_t, std::weak_ptr<Conn>> conns;
    uint64_t nextConn = 0;
    std::atomic<size_t> busy{0};
    std::atomic<bool> shuttingDown{false};
    bool shutdownDone = false;

    std::mutex serveMu;
    std::condition_variable serveCv;
    bool serveEnded = false;

    std::vector<std::thread> ioThreads;  // one per loop, under threadsMu

    // The start-up gate: while holding, requests for passPaths go to
    // passHandler and the others wait here (no thread) until released.
    std::mutex gateMu;
    bool holding = false;
    std::vector<std::string> passPaths;
    Handler passHandler;
    std::vector<std::shared_ptr<Conn>> held;

    void spawnHelper(Loop& loop);
    void helperLoop(Loop& loop);
    void monitorLoop();
    void enterHandler(Loop& loop) {
        ++inHandler;
        ++loop.inHandler;
    }
    void leaveHandler(Loop& loop) {
        --loop.inHandler;
        --inHandler;
        ++loop.handled;
    }
    void doAccept();
};

namespace httpimpl {

// Marks the thread as waiting on a peer's socket for its lifetime.
struct Parked {
    explicit Parked(HttpServer::Core& c) : core(c) { ++core.parked; }
    ~Parked() { --core.parked; }
    Parked(const Parked&) = delete;
    Parked& operator=(const Parked&) = delete;
    HttpServer::Core& core;
};

struct Conn : std::enable_shared_from_this<Conn> {
    using Core = HttpServer::Core;

    std::shared_ptr<Core> core;
    Loop* loop;
    uint64_t id;
    beast::tcp_stream stream;
    beast::flat_buffer buffer;
    std::optional<bhttp::request_parser<bhttp::buffer_body>> parser;
    std::optional<asio::posix::stream_descriptor> watch;  // a dup of the socket, to notice a peer that left
    ConnState state = ConnState::idle;
    bool fresh = true;  // no request read yet: the header clock runs from accept
    std::mutex watchMu;  // watch, watching and cancelReq
    bool watching = false;
    std::string remote;

    // The request in flight.
    std::optional<Request> req;
    CancelFunc cancelReq;
    unsigned version = 11;
    bool keepAlive = true;
    bool isHead = false;
    bool expect100 = false;
    bool sent100 = false;
    bool bodyFailed = false;
    std::atomic<bool> gone{false};
    // Body bytes read before the handler ran, and how the read ended.
    std::string pre;
    size_t preOff = 0;
    std::optional<Error> preErr;

    Conn(std::shared_ptr<Core> c, Loop& l, uint64_t i, tcp::socket s)
        : core(std::move(c)), loop(&l), id(i), stream(std::move(s)) {}

    // Strand only. The busy count is what shutdown waits on.
    void setState(ConnState s) {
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

    void start() {
        beast::error_code ec;
        auto ep = stream.socket().remote_endpoint(ec);
        if (!ec) remote = joinHostPort(ep.address().to_string(), ep.port());
        stream.socket().set_option(tcp::no_delay(true), ec);
        stream.expires_after(core->opts.headerTimeout);
        readFirst();
    }

    // Waits for the first bytes of a request (no limit on a kept-alive
    // connection; the header clock of a new one already runs).
    void readFirst() {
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

    void readHeader() {
        if (state == ConnState::closed) return;
        setState(ConnState::header);
        if (!fresh) stream.expires_after(core->opts.headerTimeout);
        fresh = false;
        parser.emplace();
        parser->header_limit(kMaxHeaderBytes);
        parser->body_limit(boost::none);
        bhttp::async_read_header(stream, buffer, *parser,
                                [self = shared_from_this()](beast::error_code ec, size_t) { self->onHeader(ec); });
    }

    void onHeader(beast::error_code ec) {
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
        r.headers = static_cast<const bhttp::fields&>(h);
        r.remoteAddr = remote;
        auto [ctx, cancel] = Context::withCancel(core->baseCtx);
        r.ctx = ctx;
        cancelReq = cancel;
        r.body = std::make_unique<Body>(this);
        req.emplace(std::move(r));
        setState(ConnState::active);
        pre.clear();
        preOff = 0;
        preErr.reset();
        // A client waiting for 100 Continue sends nothing until the handler
        // reads: its body is read then.
        if (!parser->is_done() && !expect100) {
            if (auto n = parser->content_length()) pre.reserve(static_cast<size_t>(std::min<uint64_t>(*n, kPreReadLimit)));
            preRead();
            return;
        }
        dispatch();
    }

    // Reads the start of the body without holding a thread.
    void preRead() {
        if (parser->is_done() || pre.size() >= kPreReadLimit) {
            dispatch();
            return;
        }
        size_t old = pre.size();
        size_t want = std::min(kPreReadStep, kPreReadLimit - old);
        pre.resize(old + want);
        auto& body = parser->get().body();
        body.data = pre.data() + old;
        body.size = want;
        bhttp::async_read_some(stream, buffer, *parser,
                              [self = shared_from_this(), old, want](beast::error_code ec, size_t) {
                                  self->pre.resize(old + (want - self->parser->get().body().size));
                                  if (ec == bhttp::error::need_buffer) ec = {};
                                  if (ec) {
                                      // The handler sees the failure once it has read the bytes before it.
                                      if (ec == bhttp::error::partial_message || ec == bhttp::error::end_of_stream ||
                                          ec == asio::error::eof) {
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
    void dispatch() {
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

    void runHandler(const Handler& h) {
        auto self = shared_from_this();  // the handler may outlive the server
        core->enterHandler(*loop);
        bool keep = run(h);
        core->leaveHandler(*loop);
        afterRequest(keep);
    }

    // Drops a request that never ran.
    void abandon() {
        {
            std::lock_guard lk(watchMu);
            watching = false;
            if (cancelReq) cancelReq();
            cancelReq = nullptr;
        }
        req.reset();
        close();
    }

    // The handler and the end of its reply; true when the connection stays.
    bool run(const Handler& h);

    void afterRequest(bool keep) {
        {
            std::lock_guard lk(watchMu);
            watching = false;
            if (watch) {
                beast::error_code ec;
                watch->cancel(ec);
            }
            cancelReq = nullptr;
        }
        std::string().swap(pre);
        preOff = 0;
        preErr.reset();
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
        parser.reset();
        stream.expires_never();
        readFirst();
    }

    void replyAndClose(const char* status) {
        auto msg = std::make_shared<std::string>(fmt::format(
            "HTTP/1.1 {}\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n{}", status, status));
        stream.expires_never();
        asio::async_write(stream, asio::buffer(*msg),
                          [self = shared_from_this(), msg](beast::error_code, size_t) { self->close(); });
    }

    void close() {
        if (state == ConnState::closed) return;
        setState(ConnState::closed);
        beast::error_code ec;
        stream.socket().shutdown(tcp::socket::shutdown_send, ec);
        stream.socket().close(ec);
        {
            std::lock_guard wl(watchMu);
            if (watch) watch->close(ec);
        }
        std::lock_guard lk(core->connMu);
        core->conns.erase(id);
    }

    // Notices a client that goes away while its handler runs: once the body
    // is read, the socket turning readable with nothing to read means EOF.
    void startWatch() {
        std::lock_guard lk(watchMu);
        startWatchLocked();
    }
    void startWatchLocked() {
        if (!cancelReq) return;  // no request in flight
        if (!watch) {
            int fd = ::dup(stream.socket().native_handle());
            if (fd < 0) return;
            beast::error_code ec;
            // Not on the connection's strand: that one is busy running the handler.
            watch.emplace(loop->io->get_executor());
            watch->assign(fd, ec);
            if (ec) {
                ::close(fd);
                watch.reset();
                return;
            }
        }
        watching = true;
        watch->async_wait(asio::posix::descriptor_base::wait_read,
                          [self = shared_from_this()](beast::error_code ec) { self->onWatch(ec); });
    }

    void onWatch(beast::error_code ec) {
        std::lock_guard lk(watchMu);
        if (ec || !watching || !watch) return;
        char c;
        ssize_t n = ::recv(watch->native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
            startWatchLocked();
            return;
        }
        watching = false;
        if (n > 0) return;  // the next request is already here
        gone = true;
        if (cancelReq) cancelReq();
    }

    void lostClient() {
        std::lock_guard lk(watchMu);
        if (!gone.exchange(true) && cancelReq) cancelReq();
    }

    // Reads body bytes on the worker thread: first those read ahead, then
    // from the socket.
    Result<size_t> readBody(char* buf, size_t n) {
        if (n == 0) return 0;
        if (preOff < pre.size()) {
            size_t k = std::min(n, pre.size() - preOff);
            std::memcpy(buf, pre.data() + preOff, k);
            preOff += k;
            return k;
        }
        if (preErr && !bodyFailed) {
            bodyFailed = true;
            return fail(*preErr);
        }
        if (!parser || parser->is_done()) return 0;
        if (bodyFailed) return fail("http: invalid Read on closed Body");
        beast::error_code ec;
        Parked parked(*core);
        if (expect100 && !sent100) {
            sent100 = true;
            static const char cont[] = "HTTP/1.1 100 Continue\r\n\r\n";
            asio::write(stream.socket(), asio::buffer(cont, sizeof cont - 1), ec);
            if (ec) {
                bodyFailed = true;
                lostClient();
                return fail(netError(ec));
            }
        }
        for (;;) {
            auto& body = parser->get().body();
            body.data = buf;
            body.size = n;
            bhttp::read_some(stream.socket(), buffer, *parser, ec);
            size_t got = n - body.size;
            if (ec == bhttp::error::need_buffer) ec = {};
            if (ec) {
                bodyFailed = true;
                if (ec == bhttp::error::partial_message || ec == bhttp::error::end_of_stream || ec == asio::error::eof) {
                    lostClient();
                    return fail("unexpected EOF");
                }
                return fail(netError(ec));
            }
            if (parser->is_done()) startWatch();
            if (got > 0 || parser->is_done()) return got;
        }
    }

    // Reads what is left of a body the handler did not read, up to a limit;
    // true when the connection can carry another request.
    bool settleBody() {
        if (!parser || parser->is_done()) return true;
        if (bodyFailed || gone) return false;
        if (expect100 && !sent100) return false;  // the client never sent it
        std::string scratch(16384, '\0');
        size_t total = 0;
        while (!parser->is_done() && total <= kDrainLimit) {
            auto n = readBody(scratch.data(), scratch.size());
            if (!n) return false;
            total += *n;
        }
        return parser->is_done();
    }

    struct Body : BodyReader {
        explicit Body(Conn* c) : conn(c) {}
        Result<size_t> read(char* buf, size_t n) override { return conn->readBody(buf, n); }
        Conn* conn;
    };
};

bool sendAll(Conn& c, const std::vector<asio::const_buffer>& bufs) {
    Parked parked(*c.core);
    beast::error_code ec;
    asio::write(c.stream.socket(), bufs, ec);
    return !ec;
}

// Like sendAll, with MSG_MORE: the kernel holds these bytes back to go out
// together with the file data sent next.
bool sendAllMore(Conn& c, const std::vector<asio::const_buffer>& bufs) {
    Parked parked(*c.core);
    std::vector<iovec> iov;
    for (const auto& b : bufs)
        if (b.size() > 0) iov.push_back({const_cast<void*>(b.data()), b.size()});
    int fd = c.stream.socket().native_handle();
    size_t idx = 0;
    while (idx < iov.size()) {
        msghdr m{};
        m.msg_iov = &iov[idx];
        m.msg_iovlen = iov.size() - idx;
        ssize_t n = ::sendmsg(fd, &m, MSG_MORE | MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                pollfd p{fd, POLLOUT, 0};
                ::poll(&p, 1, -1);
                continue;
            }
            return false;
        }
        size_t k = static_cast<size_t>(n);
        while (idx < iov.size() && k >= iov[idx].iov_len) k -= iov[idx++].iov_len;
        if (idx < iov.size()) {
            iov[idx].iov_base = static_cast<char*>(iov[idx].iov_base) + k;
            iov[idx].iov_len -= k;
        }
    }
    return true;
}

class ConnWriter final : public ResponseWriter {
public:
    explicit ConnWriter(Conn& c) : c_(c) {}

    bhttp::fields& header() override { return hdr_; }
    void writeHeader(int status) override {
        if (written_) return;
        written_ = true;
        status_ = status;
    }
    bool headerWritten() const override { return written_; }
    int status() const override { return written_ ? status_ : 200; }

    bool write(std::string_view data) override {
        if (!written_) writeHeader(200);
        if (failed_) return false;
        if (c_.isHead || !bodyAllowed()) {
            headCount_ += data.size();
            return true;
        }
        if (data.empty()) return true;
        if (!committed_) {
            buf_.append(data);
            if (buf_.size() <= kReplyBuffer) return true;
            commit(false);
            return flush();
        }
        if (buf_.size() + data.size() <= kReplyBuffer) {
            buf_.append(data);
            return true;
        }
        if (!flush()) return false;
        if (data.size() < kReplyBuffer) {
            buf_.append(data);
            return true;
        }
        return sendBody(data);
    }

    bool writeFile(int fd, int64_t offset, int64_t length) override {
        if (!written_) writeHeader(200);
        if (failed_) return false;
        if (length <= 0) return true;
        if (c_.isHead || !bodyAllowed()) {
            headCount_ += length;
            return true;
        }
        if (!committed_) commit(false);
        if (!flush(true)) return false;
        if (declared_ >= 0 && sent_ + length > declared_) return false;
        if (chunked_) {
            std::string head = fmt::format("{:x}\r\n", length);
            if (!sendAllMore(c_, {asio::buffer(head)})) return fail();
        }
        int sock = c_.stream.socket().native_handle();
        int64_t off = offset, left = length;
        sigset_t pipe, old;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        // sendfile has no MSG_NOSIGNAL: keep a vanished peer from killing us.
        pthread_sigmask(SIG_BLOCK, &pipe, &old);
        bool ok = true, sawPipe = false, fallback = false;
        std::optional<Parked> parked(std::in_place, *c_.core);
        while (left > 0) {
            ssize_t n = ::sendfile(sock, fd, &off, static_cast<size_t>(std::min<int64_t>(left, 1 << 30)));
            if (n > 0) {
                left -= n;
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                pollfd p{sock, POLLOUT, 0};
                ::poll(&p, 1, -1);
                continue;
            }
            if (n < 0 && (errno == EINVAL || errno == ENOSYS) && left == length) {
                fallback = true;
                break;
            }
            if (n < 0 && errno == EPIPE) sawPipe = true;
            ok = false;  // a write error, or the file got shorter
            break;
        }
        parked.reset();
        if (sawPipe && !sigismember(&old, SIGPIPE)) {
            timespec zero{};
            sigtimedwait(&pipe, nullptr, &zero);
        }
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
        if (fallback) {
            // Not a file the kernel can send: copy it through write().
            if (chunked_) {
                // The chunk header is out; send exactly its bytes unframed.
                bool saved = chunked_;
                chunked_ = false;
                bool r = ResponseWriter::writeFile(fd, offset, length) && flush();
                chunked_ = saved;
                return r && sendAll(c_, {asio::buffer("\r\n", 2)}) ? true : fail();
            }
            return ResponseWriter::writeFile(fd, offset, length);
        }
        sent_ += length - left;
        if (!ok) return fail();
        if (chunked_ && !sendAll(c_, {asio::buffer("\r\n", 2)})) return fail();
        return true;
    }

    void abort() { aborted_ = true; }

    void finish() {
        if (aborted_) {
            closeAfter_ = true;
            return;
        }
        if (!written_) writeHeader(200);
        if (!committed_) {
            commit(true);
            flush();
            return;
        }
        flush();
        if (chunked_ && !failed_) {
            if (!sendAll(c_, {asio::buffer("0\r\n\r\n", 5)})) fail();
        }
        if (declared_ >= 0 && sent_ < declared_ && bodyAllowed() && !c_.isHead) closeAfter_ = true;
        if (!c_.settleBody()) closeAfter_ = true;
    }

    bool keepAlive() const { return !closeAfter_ && !failed_ && !aborted_; }

private:
    bool bodyAllowed() const { return !(status_ >= 100 && status_ < 200) && status_ != 204 && status_ != 304; }

    bool fail() {
        failed_ = true;
        closeAfter_ = true;
        c_.lostClient();
        return false;
    }

    void commit(bool final) {
        committed_ = true;
        auto& h = hdr_;
        if (auto it = h.find(bhttp::field::content_length); it != h.end()) {
            auto v = parseInt64(trim(std::string_view(it->value().data(), it->value().size())));
            if (v && *v >= 0) {
                declared_ = *v;
            } else {
                h.erase(bhttp::field::content_length);
            }
        }
        if (!bodyAllowed()) {
            h.erase(bhttp::field::transfer_encoding);
        } else if (declared_ >= 0) {
        } else if (c_.isHead) {
            if (final && headCount_ > 0 && headCount_ <= kReplyBuffer) h.set(bhttp::field::content_length, std::to_string(headCount_));
        } else if (final) {
            declared_ = static_cast<int64_t>(buf_.size());
            h.set(bhttp::field::content_length, std::to_string(buf_.size()));
        } else if (c_.version >= 11) {
            chunked_ = true;
            h.set(bhttp::field::transfer_encoding, "chunked");
        } else {
            closeAfter_ = true;  // the end of the body is the end of the connection
        }
        if (final && !c_.settleBody()) closeAfter_ = true;
        if (equalFold(std::string_view(h[bhttp::field::connection]), "close")) closeAfter_ = true;
        if (c_.core->shuttingDown) closeAfter_ = true;
        if (!c_.keepAlive || closeAfter_) {
            closeAfter_ = true;
            h.set(bhttp::field::connection, "close");
        } else if (c_.version < 11) {
            h.set(bhttp::field::connection, "keep-alive");
        }
        if (h.find(bhttp::field::date) == h.end()) h.set(bhttp::field::date, cachedDate());

        auto reason = bhttp::obsolete_reason(static_cast<bhttp::status>(status_));
        std::string_view rs(reason.data(), reason.size());
        if (rs == "<unknown-status>") rs = "status code";
        head_ = fmt::format("HTTP/1.1 {} {}\r\n", status_, rs);
        for (const auto& f : h) {
            head_.append(f.name_string().data(), f.name_string().size());
            head_ += ": ";
            head_.append(f.value().data(), f.value().size());
            head_ += "\r\n";
        }
        head_ += "\r\n";
    }

    // Sends the header (first time) and the buffered body bytes; `more` when
    // file data follows at once.
    bool flush(bool more = false) {
        if (failed_) return false;
        std::vector<asio::const_buffer> bufs;
        bool sendHead = !headSent_;
        if (sendHead) bufs.push_back(asio::buffer(head_));
        std::string chunkHead;
        size_t bodyBytes = 0;
        if (!buf_.empty() && bodyAllowed() && !c_.isHead) {
            bodyBytes = buf_.size();
            if (declared_ >= 0 && sent_ + static_cast<int64_t>(bodyBytes) > declared_)
                bodyBytes = static_cast<size_t>(std::max<int64_t>(0, declared_ - sent_));
            if (bodyBytes > 0) {
                if (chunked_) {
                    chunkHead = fmt::format("{:x}\r\n", bodyBytes);
                    bufs.push_back(asio::buffer(chunkHead));
                }
                bufs.push_back(asio::buffer(buf_.data(), bodyBytes));
                if (chunked_) bufs.push_back(asio::buffer("\r\n", 2));
            }
        }
        if (bufs.empty()) {
            buf_.clear();
            return true;
        }
        bool sentOk = more ? sendAllMore(c_, bufs) : sendAll(c_, bufs);
        buf_.clear();
        if (!sentOk) return fail();
        headSent_ = true;
        sent_ += bodyBytes;
        return true;
    }

    bool sendBody(std::string_view data) {
        if (declared_ >= 0 && sent_ + static_cast<int64_t>(data.size()) > declared_) return false;
        std::vector<asio::const_buffer> bufs;
        std::string chunkHead;
        if (chunked_) {
            chunkHead = fmt::format("{:x}\r\n", data.size());
            bufs.push_back(asio::buffer(chunkHead));
        }
        bufs.push_back(asio::buffer(data.data(), data.size()));
        if (chunked_) bufs.push_back(asio::buffer("\r\n", 2));
        if (!sendAll(c_, bufs)) return fail();
        sent_ += data.size();
        return true;
    }

    Conn& c_;
    bhttp::fields hdr_;
    int status_ = 200;
    bool written_ = false, committed_ = false, headSent_ = false, chunked_ = false;
    bool closeAfter_ = false, failed_ = false, aborted_ = false;
    std::string buf_, head_;
    int64_t declared_ = -1, sent_ = 0;
    size_t headCount_ = 0;
};

bool Conn::run(const Handler& handler) {
    bool keep;
    {
        ConnWriter w(*this);
        try {
            handler(*req, w);
        } catch (const std::exception& e) {
            logf("http: panic serving {}: {}", remote, e.what());
            w.abort();
        } catch (...) {
            logf("http: panic serving {}: unknown exception", remote);
            w.abort();
        }
        w.finish();
        keep = w.keepAlive();
    }
    {
        std::lock_guard lk(watchMu);
        if (cancelReq) cancelReq();  // a request's context ends with its handler
    }
    req.reset();
    return keep;
}

}  // namespace httpimpl

void HttpServer::Core::spawnHelper(Loop& loop) {
    // Under threadsMu. Threads waiting on a peer's socket do not count
    // against the bound: slow readers and senders must not starve the rest.
    size_t total = threadsTotal, waiting = std::min<size_t>(parked, total);
    if (threadsStopped || total >= std::max(kThreadCap, maxThreads + loops.size())) return;
    if (total - waiting >= maxThreads + loops.size()) return;
    ++threadsTotal;
    ++loop.threads;
    std::thread t([self = shared_from_this(), &loop]() mutable {
        self->helperLoop(loop);
        self.reset();
    });
    auto id = t.get_id();
    helpers.emplace(id, std::move(t));
}

void HttpServer::Core::helperLoop(Loop& loop) {
    for (;;) {
        loop.io->run_one_for(std::chrono::seconds(1));
        if (loop.io->stopped()) return;
        if (loop.threads > loop.inHandler + 1) {
            std::lock_guard lk(threadsMu);
            if (threadsStopped) return;
            if (loop.threads > loop.inHandler + 1) {
                --loop.threads;
                --threadsTotal;
                auto it = helpers.find(std::this_thread::get_id());
                if (it != helpers.end()) {
                    retired.push_back(std::move(it->second));
                    helpers.erase(it);
                }
                return;
            }
        }
    }
}

void HttpServer::Core::monitorLoop() {
    std::unique_lock lk(threadsMu);
    while (!threadsStopped) {
        threadsCv.wait_for(lk, std::chrono::milliseconds(20));
        if (threadsStopped) break;
        for (auto& t : retired) t.join();
        retired.clear();
        for (auto& l : loops) {
            uint64_t done = l->handled;
            // Every thread of the loop is in a handler and none finished since
            // the last tick: they may all be blocked, so add one.
            if (l->inHandler >= l->threads && done == l->seen) spawnHelper(*l);
            l->seen = done;
        }
    }
}

void HttpServer::Core::doAccept() {
    Loop& loop = *loops[nextLoop++ % loops.size()];
    acceptor->async_accept(asio::make_strand(*loop.io), [self = shared_from_this(), &loop](beast::error_code ec,
                                                                                         tcp::socket s) {
        if (ec == asio::error::operation_aborted || !self->acceptor->is_open()) return;
        if (ec) {
            if (ec == asio::error::connection_aborted) {
                self->doAccept();
                return;
            }
            // Out of descriptors or memory: wait a little and try again.
            self->acceptDelay = self->acceptDelay.count() == 0 ? std::chrono::milliseconds(5)
                                                                : std::min(self->acceptDelay * 2, std::chrono::milliseconds(1000));
            logf("http: Accept error: accept tcp {}: {}; retrying in {}ms", self->addr, lowerMessage(ec),
                 self->acceptDelay.count());
            self->acceptRetry->expires_after(self->acceptDelay);
            self->acceptRetry->async_wait([self](beast::error_code e) {
                if (!e) self->doAccept();
            });
            return;
        }
        self->acceptDelay = std::chrono::milliseconds(0);
        std::shared_ptr<Conn> conn;
        {
            std::lock_guard lk(self->connMu);
            if (!self->shuttingDown) {
                conn = std::make_shared<Conn>(self, loop, ++self->nextConn, std::move(s));
                self->conns.emplace(conn->id, conn);
            }
        }
        if (conn) asio::dispatch(conn->stream.get_executor(), [conn] { conn->start(); });
        self->doAccept();
    });
}

HttpServer::HttpServer(Options opts, Handler handler) : opts_(std::move(opts)), core_(std::make_shared<Core>()) {
    core_->opts = opts_;
    core_->handler = std::move(handler);
    if (opts_.workers > 0) core_->maxThreads = opts_.workers;
    size_t n = opts_.networkThreads;
    if (n == 0) n = std::clamp<size_t>(std::thread::hardware_concurrency() / 2, 2, 4);
    for (size_t i = 0; i < n; ++i) core_->loops.push_back(std::make_unique<Loop>());
    core_->acceptor.emplace(*core_->loops[0]->io);
    core_->acceptRetry.emplace(*core_->loops[0]->io);
    auto [ctx, cancel] = Context::withCancel(Context::background());
    core_->baseCtx = ctx;
    core_->cancelBase = cancel;
    core_->addr = joinHostPort(opts_.host, opts_.port);
}

HttpServer::~HttpServer() {
    auto core = core_;
    bool needShutdown;
    {
        std::lock_guard lk(core->connMu);
        needShutdown = !core->shuttingDown;
    }
    if (needShutdown) (void)shutdown(Clock::now());
    bool stragglers;
    {
        std::lock_guard lk(core->connMu);
        stragglers = core->busy > 0;
    }
    core->cancelBase();
    for (auto& l : core->loops) {
        l->work.reset();
        l->io->stop();
    }
    std::vector<std::thread> threads;
    {
        std::lock_guard lk(core->threadsMu);
        core->threadsStopped = true;
        threads.swap(core->ioThreads);
        for (auto& [id, t] : core->helpers) threads.push_back(std::move(t));
        core->helpers.clear();
        for (auto& t : core->retired) threads.push_back(std::move(t));
        core->retired.clear();
    }
    core->threadsCv.notify_all();
    if (core->monitor.joinable()) core->monitor.join();
    if (!stragglers && core->inHandler == 0) {
        for (auto& t : threads) t.join();
        core->acceptRetry.reset();
        core->acceptor.reset();
        for (auto& l : core->loops) l->io.reset();  // destroys what still waits on the network side
    } else {
        // A request outlived the shutdown: its thread keeps the server state
        // alive until the handler returns.
        for (auto& t : threads) t.detach();
    }
}

std::string HttpServer::address() const { return core_->addr; }

void HttpServer::holdRequests(std::vector<std::string> passPaths, Handler passHandler) {
    std::lock_guard lk(core_->gateMu);
    core_->holding = true;
    core_->passPaths = std::move(passPaths);
    core_->passHandler = std::move(passHandler);
}

void HttpServer::releaseHeld() {
    std::vector<std::shared_ptr<Conn>> held;
    {
        std::lock_guard lk(core_->gateMu);
        core_->holding = false;
        held.swap(core_->held);
    }
    for (auto& c : held) asio::post(c->stream.get_executor(), [c] { c->runHandler(c->core->handler); });
}

int64_t HttpServer::port() const { return core_->boundPort; }

Status HttpServer::listen() {
    auto& core = *core_;
    if (core.listening) return fail("http server already listening");
    int64_t port = opts_.port;
    if (port < 1 || port > 65535) {
        if (!(opts_.allowPortZero && port == 0)) return fail(fmt::format("listen tcp: address {}: invalid port", port));
    }
    beast::error_code ec;
    tcp::endpoint ep;
    if (opts_.host.empty()) {
        ep = tcp::endpoint(tcp::v6(), static_cast<unsigned short>(port));
    } else {
        auto address = asio::ip::make_address(opts_.host, ec);
        if (!ec) {
            ep = tcp::endpoint(address, static_cast<unsigned short>(port));
        } else {
            tcp::resolver resolver(*core.loops[0]->io);
            auto results = resolver.resolve(opts_.host, std::to_string(port), tcp::resolver::passive, ec);
            if (ec || results.empty())
                return fail(wrap("listen tcp", wrap("lookup " + opts_.host, netError(ec))));
            ep = results.begin()->endpoint();
            for (const auto& e : results) {
                if (e.endpoint().address().is_v4()) {
                    ep = e.endpoint();
                    break;
                }
            }
        }
    }
    auto& acc = *core.acceptor;
    acc.open(ep.protocol(), ec);
    if (!ec && ep.address().is_v6() && ep.address().is_unspecified()) acc.set_option(asio::ip::v6_only(false), ec);
    // Reuse of an address in TIME_WAIT only; never SO_REUSEPORT.
    if (!ec) acc.set_option(tcp::acceptor::reuse_address(true), ec);
    if (ec) return fail(wrap("listen tcp " + core.addr, wrap("socket", netError(ec))));
    acc.bind(ep, ec);
    if (ec) {
        beast::error_code ignore;
        acc.close(ignore);
        return fail(wrap("listen tcp " + core.addr, wrap("bind", netError(ec))));
    }
    acc.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        beast::error_code ignore;
        acc.close(ignore);
        return fail(wrap("listen tcp " + core.addr, wrap("listen", netError(ec))));
    }
    core.boundPort = acc.local_endpoint(ec).port();
    core.listening = true;
    return ok();
}

Status HttpServer::start() {
    auto& core = *core_;
    if (!core.listening) return fail("http server is not listening");
    {
        std::lock_guard lk(core.connMu);
        if (core.shuttingDown) return fail("http: Server closed");
    }
    if (core.started) return ok();
    core.started = true;
    {
        std::lock_guard lk(core.threadsMu);
        for (auto& l : core.loops) {
            l->work.emplace(asio::make_work_guard(*l->io));
            ++core.threadsTotal;
            ++l->threads;
            // The thread shares ownership: a handler still running after the
            // server object is gone must find its loop intact.
            core.ioThreads.emplace_back([self = core_, io = l->io.get()]() mutable {
                io->run();
                self.reset();
            });
        }
        core.monitor = std::thread([c = core_.get()] { c->monitorLoop(); });
    }
    core.doAccept();
    return ok();
}

Status HttpServer::serve() {
    if (auto st = start(); !st) return st;
    std::unique_lock lk(core_->serveMu);
    core_->serveCv.wait(lk, [&] { return core_->serveEnded; });
    return ok();
}

Status HttpServer::shutdown(std::chrono::steady_clock::time_point deadline) {
    auto core = core_;
    std::vector<std::shared_ptr<Conn>> conns;
    {
        std::unique_lock lk(core->connMu);
        if (core->shuttingDown) {
            // A second caller waits for the first one.
            bool done = core->connCv.wait_until(lk, deadline, [&] { return core->shutdownDone; });
            if (!done) return fail(errDeadlineExceeded());
            return ok();
        }
        core->shuttingDown = true;
        for (auto& [id, weak] : core->conns)
            if (auto c = weak.lock()) conns.push_back(std::move(c));
    }
    // Requests still held at the start-up gate never run.
    std::vector<std::shared_ptr<Conn>> held;
    {
        std::lock_guard lk(core->gateMu);
        held.swap(core->held);
    }
    for (auto& c : held) asio::post(c->stream.get_executor(), [c] { c->abandon(); });
    held.clear();
    if (core->started) {
        asio::post(*core->loops[0]->io, [core] {
            beast::error_code ec;
            core->acceptor->close(ec);
            core->acceptRetry->cancel();
        });
        for (auto& c : conns) {
            asio::post(c->stream.get_executor(), [c] {
                if (c->state == ConnState::idle) c->close();
            });
        }
    } else {
        beast::error_code ec;
        core->acceptor->close(ec);
    }
    conns.clear();

    Status result = ok();
    {
        std::unique_lock lk(core->connMu);
        if (!core->connCv.wait_until(lk, deadline, [&] { return core->busy == 0; })) result = fail(errDeadlineExceeded());
    }
    if (!result) core->cancelBase();  // requests still running see their context end
    {
        std::lock_guard lk(core->connMu);
        core->shutdownDone = true;
    }
    core->connCv.notify_all();
    {
        std::lock_guard lk(core->serveMu);
        core->serveEnded = true;
    }
    core->serveCv.notify_all();
    return result;
}

}  // namespace selvane::http
