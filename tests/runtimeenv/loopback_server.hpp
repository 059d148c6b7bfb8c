// A small HTTP/1.1 server on 127.0.0.1 for download tests: each path answers
// with a canned reply (status, body or file, short body, no length, redirect,
// or a held connection closed without a reply). One connection at a time.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "../support/test_util.hpp"

namespace selvane::testing {

// The listening socket is opened in the constructor and served by one background thread, which
// accepts, answers and closes a connection before taking the next. Replies, hit counts and the
// hold state are shared with the test thread under mu_, and cv_ carries both "a connection is
// held" and "held connections may go".
class LoopbackServer {
public:
    enum class Mode { Normal, Short, NoLength, Redirect, Hold };
    struct Reply {
        int status = 200;
        std::string body;
        std::string file;  // streamed from disk when set
        Mode mode = Mode::Normal;
        std::string location;  // Redirect

        Reply() = default;
        Reply(int s, std::string b, std::string f = "", Mode m = Mode::Normal, std::string loc = "")
            : status(s), body(std::move(b)), file(std::move(f)), mode(m), location(std::move(loc)) {}
    };

    // port_ is filled before the thread starts, so url() works as soon as the constructor returns.
    LoopbackServer() {
        fd_ = listenLoopback(&port_);
        thread_ = std::thread([this] { loop(); });
    }
    ~LoopbackServer() { stop(); }

    // Release comes first so a thread parked on a Hold reply wakes and the join cannot hang; the
    // exchange makes a second call, such as the destructor after an explicit stop, return at once.
    void stop() {
        release();
        if (stopped_.exchange(true)) return;
        thread_.join();
        ::close(fd_);
    }

    int port() const { return port_; }
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

    void set(const std::string& path, Reply r) {
        std::lock_guard lk(mu_);
        replies_[path] = std::move(r);
    }
    // Counts every request for the path, unmatched and held ones included; operator[] inserts zero
    // for a path never asked for.
    int hits(const std::string& path) {
        std::lock_guard lk(mu_);
        return hits_[path];
    }
    // Lets held connections go (they are closed without a reply).
    void release() {
        std::lock_guard lk(mu_);
        released_ = true;
        cv_.notify_all();
    }
    // True once a connection is parked on a Hold reply; false after 30 seconds without one.
    bool waitHeld() {
        std::unique_lock lk(mu_);
        return cv_.wait_for(lk, std::chrono::seconds(30), [&] { return held_ > 0; });
    }

    // A port on 127.0.0.1 that nobody listens on.
    static int closedPort() { return unusedLoopbackPort(); }

private:
    void loop() {
        while (!stopped_) {
            pollfd p{fd_, POLLIN, 0};
            // The 50 ms poll timeout lets the loop see stopped_ without waiting for a new
            // connection.
            if (::poll(&p, 1, 50) <= 0) continue;
            int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            serve(c);
            ::close(c);
        }
    }

    // Repeats until every byte is sent; MSG_NOSIGNAL turns a closed peer into a false result
    // instead of SIGPIPE.
    static bool sendAll(int c, const char* d, size_t n) {
        while (n > 0) {
            ssize_t w = ::send(c, d, n, MSG_NOSIGNAL);
            if (w <= 0) return false;
            d += w;
            n -= static_cast<size_t>(w);
        }
        return true;
    }

    void serve(int c) {
        std::string req;
        if (!readRequestHead(c, req)) return;
        // The path is the text between the first two spaces of the request line, so "GET /a?x=1
        // HTTP/1.1" gives "/a?x=1", query included.
        auto sp1 = req.find(' ');
        auto sp2 = req.find(' ', sp1 + 1);
        std::string path = req.substr(sp1 + 1, sp2 - sp1 - 1);
        Reply r;
        {
            std::lock_guard lk(mu_);
            ++hits_[path];
            auto it = replies_.find(path);
            // A path with no reply set gets 404 with an empty body.
            if (it == replies_.end()) r.status = 404; else r = it->second;
        }
        // A held connection is counted, waitHeld is woken, and after release the socket is closed
        // without a byte sent.
        if (r.mode == Mode::Hold) {
            std::unique_lock lk(mu_);
            ++held_;
            cv_.notify_all();
            // released_ is never reset, so after release or stop any later Hold request is closed
            // at once.
            cv_.wait(lk, [&] { return released_; });
            return;
        }
        std::string head = "HTTP/1.1 " + std::to_string(r.status) + " X\r\nConnection: close\r\n";
        if (r.mode == Mode::Redirect) head += "Location: " + r.location + "\r\n";
        int64_t size = static_cast<int64_t>(r.body.size());
        int ffd = -1;
        if (!r.file.empty()) {
            ffd = ::open(r.file.c_str(), O_RDONLY | O_CLOEXEC);
            // The size comes from seeking to the end and back; a file that cannot be opened gives
            // a zero-length body.
            size = ffd < 0 ? 0 : ::lseek(ffd, 0, SEEK_END);
            if (ffd >= 0) ::lseek(ffd, 0, SEEK_SET);
        }
        // Short announces 100 bytes more than it sends, so the client sees a truncated body;
        // NoLength sends no Content-Length and the body ends only when the connection closes.
        if (r.mode == Mode::Short) head += "Content-Length: " + std::to_string(size + 100) + "\r\n";
        else if (r.mode != Mode::NoLength) head += "Content-Length: " + std::to_string(size) + "\r\n";
        head += "\r\n";
        if (!sendAll(c, head.data(), head.size())) return;
        if (ffd >= 0) {
            std::string chunk(1 << 16, '\0');
            for (;;) {
                ssize_t n = ::read(ffd, chunk.data(), chunk.size());
                if (n <= 0 || !sendAll(c, chunk.data(), static_cast<size_t>(n))) break;
            }
            ::close(ffd);
        } else {
            sendAll(c, r.body.data(), r.body.size());
        }
        ::shutdown(c, SHUT_WR);
    }

    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stopped_{false};
    std::thread thread_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::map<std::string, Reply> replies_;
    std::map<std::string, int> hits_;
    bool released_ = false;
    int held_ = 0;
};

}  // namespace selvane::testing
