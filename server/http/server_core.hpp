// The server's shared state, seen by its parts only (not by handlers): the
// event loops, the thread counts the monitor works from, the connection
// table shutdown waits on and the start-up gate. The parts: listening,
// accept, the gate and shutdown (server.cpp), one connection
// (connection.cpp), the reply (response_writer.cpp), the threads
// (worker_threads.cpp) and the socket waits (socket_wait.cpp).
#pragma once

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/context.hpp"
#include "core/error.hpp"
#include "http/server.hpp"
#include "http/socket_wait.hpp"

namespace selvane::http {

namespace httpimpl {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

inline constexpr size_t kMaxHeaderBytes = (1 << 20) + 4096;
inline constexpr size_t kReplyBuffer = 32 * 1024;  // replies up to this size get a Content-Length
inline constexpr size_t kDrainLimit = 256 * 1024;  // unread body discarded to keep a connection
inline constexpr std::chrono::seconds kLinger{1};  // after an answer that ends a connection, unread bytes are dropped this long
inline constexpr size_t kDefaultWorkers = 256;
// Threads in all, socket waits included: a last guard against a flood of
// peers that never read.
inline constexpr size_t kThreadCap = 4096;
// Body bytes read before the handler runs: a JSON body up to its limit
// (plus the byte that shows it is over) never waits on a slow sender.
inline constexpr size_t kPreReadLimit = Request::kMaxJSONBody + 1;
inline constexpr size_t kPreReadStep = 64 * 1024;
// A connection's read buffer above this is given back after its request.
inline constexpr size_t kKeptBuffer = 64 * 1024;

std::string lowerMessage(const boost::system::error_code& ec);
Error netError(const boost::system::error_code& ec);
std::string joinHostPort(const std::string& host, int64_t port);

// One event loop: its own io_context (no lock shared with the other loops)
// and the threads running it; a connection stays on the loop it was given.
struct Loop {
    std::unique_ptr<asio::io_context> io = std::make_unique<asio::io_context>(2);
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
    std::atomic<size_t> threads{0}, inHandler{0};
    std::atomic<uint64_t> handled{0};  // handlers finished, for the monitor
    uint64_t seen = 0;                 // monitor only
    // When every thread of the loop was last seen in a handler (steady clock
    // ticks): a helper is kept only while its loop needed one lately.
    std::atomic<int64_t> fullAt{0};
};

struct Conn;

}  // namespace httpimpl

struct HttpServer::Core : std::enable_shared_from_this<HttpServer::Core> {
    Options opts;
    Handler handler;
    std::chrono::milliseconds stallTimeout{60000};  // a socket wait with no byte moved ends here
    std::chrono::milliseconds idleTimeout{120000};  // a kept-alive connection's wait for its next request
    // SIGPIPE was ignored when the server was made: sendfile needs no mask.
    bool pipeIgnored = false;
    // Body bytes read before the handler runs, held now over all
    // connections: those of beforeSignIn requests and those of the others,
    // each under its own ceiling, so neither kind can crowd out the other.
    httpimpl::BoundedCount unauthBodies{16 << 20}, bodies{32 << 20};
    // Handler threads blocked on a peer's socket (a body that does not come,
    // a reply not read) and their bound.
    httpimpl::PeerWaits peerWaits{256};
    std::vector<std::unique_ptr<httpimpl::Loop>> loops;  // loops[0] also accepts
    std::atomic<size_t> nextLoop{0};
    std::optional<httpimpl::tcp::acceptor> acceptor;
    std::optional<httpimpl::asio::steady_timer> acceptRetry;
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
    size_t maxThreads = httpimpl::kDefaultWorkers;
    bool threadsStopped = false;
    std::unordered_map<std::thread::id, std::thread> helpers;  // under threadsMu
    std::vector<std::thread> retired;                          // under threadsMu
    // Threads whose handler waited on a peer and let its loop go: each waits
    // a second to run the next loop that needs a thread, then retires.
    struct Spare {
        httpimpl::Loop* loop = nullptr;  // set when handed a loop
        std::condition_variable cv;
    };
    std::vector<Spare*> spares;  // under threadsMu
    std::thread monitor;

    // Connections; busy counts those reading a header or running a request.
    std::mutex connMu;
    std::condition_variable connCv;
    std::unordered_map<uint64_t, std::weak_ptr<httpimpl::Conn>> conns;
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
    std::vector<std::shared_ptr<httpimpl::Conn>> held;

    // worker_threads.cpp
    void startLoopThread(httpimpl::Loop& loop);  // under threadsMu
    void spawnHelper(httpimpl::Loop& loop);      // under threadsMu
    // The body of every thread that runs loops; helper says the monitor or a
    // handler added it (it retires when its loop no longer needs it).
    void runLoops(httpimpl::Loop* loop, bool helper);
    // A spare or a new helper for a loop left without a free thread.
    void giveRunner(httpimpl::Loop& loop);  // under threadsMu
    // The calling thread ends: out of the counts, its handle to be joined.
    void retireLocked();  // under threadsMu
    // A handler about to wait on another server: its thread lets the loop go
    // (the loop gets another thread when it has no free one), so the loop
    // keeps one thread running it rather than two that pass each event to
    // each other. The thread then waits as a spare for the next loop.
    void topUpNow(httpimpl::Loop& loop);
    // The same for a handler about to block on its own client's socket: the
    // loop's other connections must not wait for the monitor's next tick,
    // once for every thread that blocks.
    void letLoopGoForPeer();
    bool leftLoopForPeer() const;
    void monitorLoop();
    void enterHandler(httpimpl::Loop& loop) {
        ++inHandler;
        ++loop.inHandler;
    }
    void leaveHandler(httpimpl::Loop& loop) {
        // A handler whose thread let the loop go left its count then.
        if (!leftLoopForPeer()) --loop.inHandler;
        --inHandler;
        ++loop.handled;
    }
    // server.cpp
    void doAccept();
    // Closes up to `most` kept-alive connections, the longest idle first;
    // how many were found.
    size_t closeLongestIdle(size_t most);
};

}  // namespace selvane::http
