// The yamux session against a small peer of the test's own (raw frames
// written and read here, not through the session's framing code), against
// another session over a socket pair (through reader and writer threads,
// and through an event loop as the WebSocket runs it), and driven event by
// event by the test itself; and the threads that accept and serve a
// session's streams.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <future>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include <boost/beast/http.hpp>

#include "tunnel/raw_peer.hpp"
#include "tunnel/stream_io.hpp"
#include "tunnel/yamux.hpp"

namespace selvane::tunnel {
namespace {

using namespace rawpeer;

// An event transport over a socket, as the WebSocket's is: one thread polls
// the socket and a wake-up pipe, hands what it reads to the session and
// writes what the session queued without ever blocking its reads.
class LoopTransport : public yamux::Transport {
public:
    explicit LoopTransport(int fd) : fd_(fd) {
        ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
        EXPECT_EQ(::pipe2(wake_, O_CLOEXEC | O_NONBLOCK), 0);
    }
    ~LoopTransport() override {
        join();
        ::close(fd_);
        ::close(wake_[0]);
        ::close(wake_[1]);
    }
    Result<size_t> read(char*, size_t) override { return fail("events only"); }
    Status write(std::string_view) override { return fail("events only"); }
    bool runsEvents() const override { return true; }
    void run(yamux::TransportEvents& ev) override {
        thread_ = std::thread([this, &ev] { loop(ev); });
    }
    void wantWrite() override { poke(); }
    void close() override { ::shutdown(fd_, SHUT_RDWR); }
    void join() override {
        if (!thread_.joinable()) return;
        stop_ = true;
        poke();
        thread_.join();
    }

private:
    void poke() {
        char c = 1;
        (void)!::write(wake_[1], &c, 1);
    }

    void loop(yamux::TransportEvents& ev) {
        std::vector<char> buf(16 * 1024);  // small reads: frames arrive split
        std::vector<std::string> batch;
        std::string out;
        size_t sent = 0;
        bool reading = true, asked = false;
        while (!stop_) {
            if (asked && out.empty()) {
                asked = false;
                batch.clear();
                if (ev.nextWrite(batch)) {
                    for (const auto& f : batch) out += f;
                }
            }
            int failed = 0;
            while (sent < out.size()) {
                ssize_t n = ::send(fd_, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
                if (n > 0) {
                    sent += static_cast<size_t>(n);
                } else if (errno == EAGAIN || errno == EINTR) {
                    break;
                } else {
                    failed = errno;
                    break;
                }
            }
            if (!out.empty() && (failed || sent == out.size())) {
                out.clear();
                sent = 0;
                asked = true;  // the next write follows the last one's end
                ev.written(failed ? Status(fail(sysError("send", failed))) : ok());
                continue;
            }
            short want = static_cast<short>((reading ? POLLIN : 0) | (out.empty() ? 0 : POLLOUT));
            // A socket that is neither read nor written is left out: its
            // hang-up would wake every poll.
            pollfd p[2] = {{want ? fd_ : -1, want, 0}, {wake_[0], POLLIN, 0}};
            if (::poll(p, 2, -1) < 0) continue;
            if (p[1].revents & POLLIN) {
                char drain[64];
                while (::read(wake_[0], drain, sizeof drain) > 0) {
                }
                asked = true;
            }
            if (reading && (p[0].revents & (POLLIN | POLLHUP | POLLERR))) {
                ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
                if (n > 0) {
                    ev.received(std::string_view(buf.data(), static_cast<size_t>(n)));
                } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
                    reading = false;
                    ev.ended(n == 0 ? std::nullopt : std::optional<Error>(sysError("recv", errno)));
                }
            }
        }
    }

    int fd_;
    int wake_[2];
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

std::string randomBytes(size_t n, unsigned seed);

TEST(Yamux, HeaderRoundTripsAndRejectsUnknownVersionAndType) {
    yamux::FrameHeader h{0, yamux::FrameType::windowUpdate, yamux::kSYN | yamux::kFIN, 0x01020304, 0xA0B0C0D0};
    std::string bytes = yamux::encodeHeader(h);
    ASSERT_EQ(bytes.size(), 12u);
    EXPECT_EQ(bytes.substr(0, 4), std::string("\x00\x01\x00\x05", 4));
    EXPECT_EQ(bytes.substr(4), std::string("\x01\x02\x03\x04\xA0\xB0\xC0\xD0", 8));
    auto back = yamux::decodeHeader(bytes);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->streamID, 0x01020304u);
    EXPECT_EQ(back->length, 0xA0B0C0D0u);

    struct Case {
        std::string bytes;
        std::string error;
    } cases[] = {
        {std::string("\x01\x00\x00\x00", 4) + std::string(8, '\0'), "yamux: invalid protocol version 1"},
        {std::string("\x00\x04\x00\x00", 4) + std::string(8, '\0'), "yamux: invalid msg type 4"},
    };
    for (const auto& c : cases) {
        auto r = yamux::decodeHeader(c.bytes);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), c.error);
    }
}

TEST(Yamux, ClientOpensOddStreamIDsWithSYN) {
    RawFixture f(yamux::Session::Role::client);
    std::vector<std::shared_ptr<yamux::Stream>> streams;
    for (int i = 0; i < 3; ++i) {
        auto s = f.session->open();
        ASSERT_TRUE(s);
        streams.push_back(*s);
    }
    for (uint32_t want : {1u, 3u, 5u}) {
        auto fr = f.peer->nextOf(kWindow);
        ASSERT_TRUE(fr);
        EXPECT_EQ(fr->id, want);
        EXPECT_TRUE(fr->flags & yamux::kSYN);
    }
}

// A serialized HTTP header is a buffer per field; the stream adapter sends
// it as one data frame, not one frame per field.
TEST(Yamux, AnHttpHeaderWrittenThroughTheStreamAdapterLeavesAsOneFrame) {
    RawFixture f(yamux::Session::Role::client);
    auto s = f.session->open();
    ASSERT_TRUE(s);
    boost::beast::http::response<boost::beast::http::empty_body> res{boost::beast::http::status::ok, 11};
    res.set("Content-Type", "text/plain");
    res.set("X-One", "1");
    res.set("X-Two", "2");
    res.content_length(0);
    std::ostringstream want;
    want << res.base();
    YamuxStreamIO io{*s};
    boost::beast::http::response_serializer<boost::beast::http::empty_body> sr(res);
    boost::system::error_code ec;
    boost::beast::http::write_header(io, sr, ec);
    ASSERT_FALSE(ec);
    auto fr = f.peer->nextOf(kData);
    ASSERT_TRUE(fr);
    EXPECT_EQ(fr->payload, want.str());
}

// A transport whose first write waits until the test lets it go; it keeps
// the size of every write.
class GatedTransport : public yamux::Transport {
public:
    Result<size_t> read(char*, size_t) override {
        std::unique_lock lk(mu_);
        cv_.wait(lk, [&] { return closed_; });
        return size_t{0};
    }
    Status write(std::string_view data) override {
        std::unique_lock lk(mu_);
        writes_.push_back(data.size());
        cv_.notify_all();
        cv_.wait(lk, [&] { return open_ || closed_; });
        return ok();
    }
    void close() override {
        std::lock_guard lk(mu_);
        closed_ = true;
        cv_.notify_all();
    }
    void release() {
        std::lock_guard lk(mu_);
        open_ = true;
        cv_.notify_all();
    }
    std::vector<size_t> awaitWrites(size_t n) {
        std::unique_lock lk(mu_);
        cv_.wait(lk, [&] { return writes_.size() >= n; });
        return writes_;
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<size_t> writes_;
    bool open_ = false, closed_ = false;
};

TEST(Yamux, FramesQueuedDuringAWriteLeaveTogetherInTheNextWrite) {
    auto owned = std::make_unique<GatedTransport>();
    auto* t = owned.get();
    auto session = yamux::Session::start(std::move(owned), yamux::Session::Role::client, quietConfig());
    auto first = session->open();  // its SYN is the write that waits
    ASSERT_TRUE(first);
    t->awaitWrites(1);
    auto second = session->open();
    ASSERT_TRUE(second);
    ASSERT_TRUE((*second)->write("hello"));
    t->release();
    // The second SYN and the data frame: one write, not two.
    auto writes = t->awaitWrites(2);
    EXPECT_EQ(writes[0], yamux::kHeaderSize);
    EXPECT_EQ(writes[1], 2 * yamux::kHeaderSize + 5);
    session->close();
}

// The peer sends four default windows of data at once, as a stream that
// granted that much allows: all of it is read back and the session stays up.
void peerFillsFourWindows(RawFixture& f, yamux::Stream& s, uint32_t seed) {
    std::string data = randomBytes(4 * yamux::kInitialWindow, seed);
    for (size_t off = 0; off < data.size(); off += yamux::kInitialWindow)
        f.peer->send(kData, 0, s.id(), yamux::kInitialWindow,
                     std::string_view(data).substr(off, yamux::kInitialWindow));
    std::string got(data.size(), '\0');
    size_t n = 0;
    while (n < got.size()) {
        auto r = s.read(got.data() + n, got.size() - n);
        ASSERT_TRUE(r);
        n += *r;
    }
    EXPECT_TRUE(got == data);
    EXPECT_FALSE(f.session->closed());
}

TEST(Yamux, ALargerWindowIsGrantedAtOnceAndThePeerMayFillIt) {
    auto cfg = quietConfig();
    cfg.maxStreamWindow = 4 * yamux::kInitialWindow;
    RawFixture f(yamux::Session::Role::server, cfg);
    f.peer->send(kWindow, yamux::kSYN, 1, 0);
    auto s = f.session->accept();
    ASSERT_TRUE(s);
    auto ack = f.peer->nextOf(kWindow);
    ASSERT_TRUE(ack);
    EXPECT_TRUE(ack->flags & yamux::kACK);
    EXPECT_EQ(ack->length, 3 * yamux::kInitialWindow);
    peerFillsFourWindows(f, **s, 5);
}

// The opener's side of it: the SYN rides on the first data, and the larger
// window follows in an update the peer may fill at once.
TEST(Yamux, AnOpenerWithALargerWindowGrantsItAfterItsFirstFrame) {
    auto cfg = quietConfig();
    cfg.maxStreamWindow = 4 * yamux::kInitialWindow;
    RawFixture f(yamux::Session::Role::server, cfg);
    auto s = f.session->openWith("GET / HTTP/1.1\r\n\r\n", true);
    ASSERT_TRUE(s);
    auto first = f.peer->next();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->type, kData);
    EXPECT_EQ(first->flags, yamux::kSYN | yamux::kFIN);
    auto grant = f.peer->nextOf(kWindow);
    ASSERT_TRUE(grant);
    EXPECT_EQ(grant->id, (*s)->id());
    EXPECT_EQ(grant->length, 3 * yamux::kInitialWindow);
    f.peer->send(kWindow, yamux::kACK, (*s)->id(), 0);
    peerFillsFourWindows(f, **s, 6);
}

TEST(Yamux, PingFromThePeerIsAnsweredWithTheSameValue) {
    RawFixture f(yamux::Session::Role::client);
    f.peer->send(kPing, yamux::kSYN, 0, 0xCAFE);
    auto fr = f.peer->nextOf(kPing);
    ASSERT_TRUE(fr);
    EXPECT_EQ(fr->flags, yamux::kACK);
    EXPECT_EQ(fr->length, 0xCAFEu);
}

TEST(Yamux, WriterStopsAtTheWindowAndGoesOnAfterAnUpdate) {
    RawFixture f(yamux::Session::Role::client);
    auto s = f.session->open();
    ASSERT_TRUE(s);
    const size_t total = yamux::kInitialWindow + 100000;
    std::string data(total, 'x');
    std::thread writer([&] { EXPECT_TRUE((*s)->write(data)); });

    size_t received = 0;
    while (received < yamux::kInitialWindow) {
        auto fr = f.peer->next();
        ASSERT_TRUE(fr);
        if (fr->type == kData) received += fr->payload.size();
    }
    // Exactly the window, not a byte more, until the peer reopens it.
    EXPECT_EQ(received, yamux::kInitialWindow);
    f.peer->send(kWindow, yamux::kACK, (*s)->id(), 100000);
    while (received < total) {
        auto fr = f.peer->next();
        ASSERT_TRUE(fr);
        if (fr->type == kData) received += fr->payload.size();
    }
    EXPECT_EQ(received, total);
    writer.join();
}

TEST(Yamux, ReaderReopensTheWindowOnceHalfIsConsumed) {
    RawFixture f(yamux::Session::Role::server);
    f.peer->send(kWindow, yamux::kSYN, 1, 0);
    auto s = f.session->accept();
    ASSERT_TRUE(s);
    auto ack = f.peer->nextOf(kWindow);
    ASSERT_TRUE(ack);
    EXPECT_TRUE(ack->flags & yamux::kACK);

    std::string chunk(yamux::kInitialWindow / 2, 'a');
    f.peer->send(kData, 0, 1, static_cast<uint32_t>(chunk.size()), chunk);
    std::string got(chunk.size(), '\0');
    size_t n = 0;
    while (n < got.size()) {
        auto r = (*s)->read(got.data() + n, got.size() - n);
        ASSERT_TRUE(r);
        n += *r;
    }
    auto update = f.peer->nextOf(kWindow);
    ASSERT_TRUE(update);
    EXPECT_EQ(update->id, 1u);
    EXPECT_EQ(update->length, yamux::kInitialWindow / 2);
}

TEST(Yamux, DataBeyondTheReceiveWindowEndsTheSession) {
    RawFixture f(yamux::Session::Role::server);
    f.peer->send(kWindow, yamux::kSYN, 1, 0);
    auto s = f.session->accept();
    ASSERT_TRUE(s);
    std::string chunk(yamux::kInitialWindow, 'a');
    f.peer->send(kData, 0, 1, static_cast<uint32_t>(chunk.size()), chunk);
    f.peer->send(kData, 0, 1, 1, "b");
    auto away = f.peer->nextOf(kGoAway);
    ASSERT_TRUE(away);
    while (f.peer->next()) {
    }
    EXPECT_TRUE(f.session->closed());
}

TEST(Yamux, StreamsBeyondTheAcceptBacklogAreReset) {
    auto cfg = quietConfig();
    cfg.acceptBacklog = 2;
    RawFixture f(yamux::Session::Role::server, cfg);
    for (uint32_t id : {1u, 3u, 5u}) f.peer->send(kWindow, yamux::kSYN, id, 0);
    std::map<uint32_t, uint16_t> answers;
    while (answers.size() < 3) {
        auto fr = f.peer->nextOf(kWindow);
        ASSERT_TRUE(fr);
        answers[fr->id] = fr->flags;
    }
    EXPECT_EQ(answers[1], yamux::kACK);
    EXPECT_EQ(answers[3], yamux::kACK);
    EXPECT_EQ(answers[5], yamux::kRST);
}

TEST(Yamux, OpeningAStreamWithTheWrongParityEndsTheSession) {
    RawFixture f(yamux::Session::Role::client);
    f.peer->send(kWindow, yamux::kSYN, 3, 0);  // odd ids are the client's own
    auto away = f.peer->nextOf(kGoAway);
    ASSERT_TRUE(away);
    EXPECT_FALSE(f.session->accept());
}

TEST(Yamux, GoAwayFromThePeerStopsNewStreams) {
    RawFixture f(yamux::Session::Role::client);
    f.peer->send(kGoAway, 0, 0, 0);
    // Wait until the session has seen it: a ping answer comes after it.
    f.peer->send(kPing, yamux::kSYN, 0, 7);
    ASSERT_TRUE(f.peer->nextOf(kPing));
    auto s = f.session->open();
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), "yamux: remote end is not accepting connections");
}

// A clock the test moves by hand. Waits poll it, so a move is seen without
// a lost wake-up; awaitDeadline tells when a wait that ends at a given time
// has begun, so the test moves the clock only once the session waits.
class ManualClock final : public yamux::Clock {
public:
    TimePoint now() const override { return TimePoint(std::chrono::nanoseconds(now_.load())); }
    bool waitUntil(std::unique_lock<std::mutex>& lk, std::condition_variable& cv, TimePoint deadline,
                   const std::function<bool()>& pred) const override {
        {
            std::lock_guard g(mu_);
            deadlines_.insert(deadline);
        }
        while (!pred() && now() < deadline) cv.wait_for(lk, std::chrono::milliseconds(1));
        {
            std::lock_guard g(mu_);
            deadlines_.erase(deadlines_.find(deadline));
        }
        return pred();
    }
    void advance(std::chrono::nanoseconds d) { now_ += d.count(); }
    void awaitDeadline(TimePoint at) const {
        for (;;) {
            {
                std::lock_guard g(mu_);
                if (deadlines_.count(at)) return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

private:
    std::atomic<int64_t> now_{0};
    mutable std::mutex mu_;
    mutable std::multiset<TimePoint> deadlines_;
};

TEST(Yamux, APeerThatNeverAnswersPingsEndsTheSessionAfterIntervalAndTimeout) {
    auto clock = std::make_shared<ManualClock>();
    yamux::Config cfg;  // the defaults: a ping every 30 s, 10 s for its answer
    cfg.clock = clock;
    RawFixture f(yamux::Session::Role::client, cfg);

    clock->awaitDeadline(clock->now() + std::chrono::seconds(30));
    clock->advance(std::chrono::seconds(30));
    auto ping = f.peer->nextOf(kPing);
    ASSERT_TRUE(ping);
    EXPECT_EQ(ping->flags, yamux::kSYN);
    // The ping's wait for its answer began before the frame left.
    clock->advance(std::chrono::seconds(9));
    EXPECT_FALSE(f.session->closed());
    // Never answered: at 40 s the session ends and accept fails with the reason.
    clock->advance(std::chrono::seconds(1));
    auto s = f.session->accept();
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), "yamux: keepalive failed: yamux: ping timeout");
}

TEST(Yamux, AnsweredPingsKeepTheSessionAcrossIntervals) {
    auto clock = std::make_shared<ManualClock>();
    yamux::Config cfg;
    cfg.clock = clock;
    RawFixture f(yamux::Session::Role::client, cfg);
    for (uint32_t round = 0; round < 3; ++round) {
        clock->awaitDeadline(clock->now() + std::chrono::seconds(30));
        clock->advance(std::chrono::seconds(30));
        auto ping = f.peer->nextOf(kPing);
        ASSERT_TRUE(ping);
        EXPECT_EQ(ping->flags, yamux::kSYN);
        f.peer->send(kPing, yamux::kACK, 0, ping->length);
    }
    // The last answer arrived: the keep-alive waits for its next interval
    // (a dead session would not), and the next move goes 30 s past it.
    clock->awaitDeadline(clock->now() + std::chrono::seconds(30));
    EXPECT_FALSE(f.session->closed());
    EXPECT_TRUE(f.session->open());
}

// How a pair's sessions run: reader and writer threads over blocking
// transports, or the event loop of the transport.
enum class Drive { threads, events };
constexpr Drive kDrives[] = {Drive::threads, Drive::events};

std::unique_ptr<yamux::Transport> transportOn(int fd, Drive d) {
    if (d == Drive::events) return std::make_unique<LoopTransport>(fd);
    return std::make_unique<SocketTransport>(fd);
}

// Two sessions of ours over a socket pair.
struct Pair {
    std::shared_ptr<yamux::Session> client, server;
    explicit Pair(Drive d = Drive::threads) {
        auto [a, b] = socketPair();
        client = yamux::Session::start(transportOn(a, d), yamux::Session::Role::client);
        server = yamux::Session::start(transportOn(b, d), yamux::Session::Role::server);
    }
    ~Pair() {
        client->close();
        server->close();
    }
};

std::string readAll(yamux::Stream& s) {
    std::string out;
    char buf[65536];
    for (;;) {
        auto n = s.read(buf, sizeof buf);
        if (!n || *n == 0) return out;
        out.append(buf, *n);
    }
}

std::string randomBytes(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(rng());
    return s;
}

TEST(Yamux, FiftyConcurrentEchoesOfOneMebibyte) {
    for (Drive d : kDrives) {
        SCOPED_TRACE(d == Drive::events ? "events" : "threads");
        Pair p(d);
        std::thread echo([&] {
            std::vector<std::thread> workers;
            for (int i = 0; i < 50; ++i) {
                auto s = p.server->accept();
                ASSERT_TRUE(s);
                workers.emplace_back([s = *s] {
                    std::string data = readAll(*s);
                    EXPECT_TRUE(s->write(data));
                    EXPECT_TRUE(s->close());
                });
            }
            for (auto& w : workers) w.join();
        });
        std::vector<std::thread> clients;
        for (int i = 0; i < 50; ++i) {
            clients.emplace_back([&, i] {
                auto s = p.client->open();
                ASSERT_TRUE(s);
                std::string data = randomBytes(1 << 20, static_cast<unsigned>(i));
                EXPECT_TRUE((*s)->write(data));
                EXPECT_TRUE((*s)->close());
                EXPECT_EQ(readAll(**s), data);
            });
        }
        for (auto& c : clients) c.join();
        echo.join();
    }
}

TEST(Yamux, SixteenMebibytesOnOneStreamAcrossWindowUpdates) {
    for (Drive d : kDrives) {
        SCOPED_TRACE(d == Drive::events ? "events" : "threads");
        Pair p(d);
        std::string data = randomBytes(16 << 20, 99);
        std::string got;
        std::thread reader([&] {
            auto s = p.server->accept();
            ASSERT_TRUE(s);
            got = readAll(**s);
        });
        auto s = p.client->open();
        ASSERT_TRUE(s);
        ASSERT_TRUE((*s)->write(data));
        ASSERT_TRUE((*s)->close());
        reader.join();
        EXPECT_TRUE(got == data);
    }
}

TEST(Yamux, FinEndsReadsAndResetFailsThem) {
    for (Drive d : kDrives) {
        SCOPED_TRACE(d == Drive::events ? "events" : "threads");
        Pair p(d);
        auto a = p.client->open();
        ASSERT_TRUE(a);
        auto b = p.client->open();
        ASSERT_TRUE(b);
        ASSERT_TRUE((*a)->write("hello"));
        ASSERT_TRUE((*a)->close());
        ASSERT_TRUE((*b)->write("x"));
        auto sa = p.server->accept();
        auto sb = p.server->accept();
        ASSERT_TRUE(sa && sb);
        EXPECT_EQ(readAll(**sa), "hello");
        char c;
        ASSERT_TRUE((*sb)->read(&c, 1));
        (*b)->reset();
        auto r = (*sb)->read(&c, 1);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), "yamux: stream reset");
    }
}

TEST(Yamux, PingRoundTripAndCloseEndsThePeer) {
    for (Drive d : kDrives) {
        SCOPED_TRACE(d == Drive::events ? "events" : "threads");
        Pair p(d);
        EXPECT_TRUE(p.client->ping());
        p.client->close();
        auto s = p.server->accept();
        EXPECT_FALSE(s);
        EXPECT_TRUE(p.server->closed());
    }
}

TEST(Yamux, ClosingFromManyThreadsAtOnceEndsEachSessionOnce) {
    for (int round = 0; round < 20; ++round) {
        Pair p(kDrives[round % 2]);
        auto stream = p.client->open();
        ASSERT_TRUE(stream);
        std::vector<std::thread> closers;
        for (int i = 0; i < 4; ++i) {
            closers.emplace_back([&] { p.client->close(); });
            closers.emplace_back([&] { p.server->close(); });
        }
        for (auto& t : closers) t.join();
        EXPECT_TRUE(p.client->closed());
        EXPECT_TRUE(p.server->closed());
        // A stream handle that outlives the close fails instead of hanging.
        EXPECT_FALSE((*stream)->write("late"));
    }
}

// ---- event transports -----------------------------------------------------

// An event transport the test drives by hand: it plays the event loop,
// handing bytes in with received and taking writes with nextWrite.
class ManualTransport : public yamux::Transport {
public:
    Result<size_t> read(char*, size_t) override { return fail("events only"); }
    Status write(std::string_view) override { return fail("events only"); }
    void close() override {}
    bool runsEvents() const override { return true; }
    void run(yamux::TransportEvents& ev) override { events = &ev; }
    void wantWrite() override {
        if (onWant) onWant();
        std::lock_guard lk(mu_);
        ++wants_;
        cv_.notify_all();
    }
    // Waits for a write request and takes it.
    void awaitWant() {
        std::unique_lock lk(mu_);
        cv_.wait(lk, [&] { return wants_ > 0; });
        --wants_;
    }
    size_t pendingWants() {
        std::lock_guard lk(mu_);
        return wants_;
    }

    yamux::TransportEvents* events = nullptr;
    std::function<void()> onWant;  // runs first in every wantWrite

private:
    std::mutex mu_;
    std::condition_variable cv_;
    size_t wants_ = 0;
};

std::string frameBytes(uint8_t type, uint16_t flags, uint32_t id, uint32_t length, std::string_view payload = {}) {
    std::string s = yamux::encodeHeader({0, static_cast<yamux::FrameType>(type), flags, id, length});
    s.append(payload);
    return s;
}

std::vector<RawFrame> parseFrames(const std::vector<std::string>& batch) {
    std::string all;
    for (const auto& f : batch) all += f;
    std::vector<RawFrame> out;
    for (size_t off = 0; off < all.size();) {
        auto h = yamux::decodeHeader(std::string_view(all).substr(off, yamux::kHeaderSize));
        EXPECT_TRUE(h);
        if (!h) break;
        RawFrame f;
        f.type = static_cast<uint8_t>(h->type);
        f.flags = h->flags;
        f.id = h->streamID;
        f.length = h->length;
        off += yamux::kHeaderSize;
        if (f.type == kData) {
            f.payload = all.substr(off, f.length);
            off += f.length;
        }
        out.push_back(std::move(f));
    }
    return out;
}

struct ManualFixture {
    ManualTransport* t;
    std::shared_ptr<yamux::Session> session;
    explicit ManualFixture(yamux::Session::Role role) {
        auto owned = std::make_unique<ManualTransport>();
        t = owned.get();
        auto cfg = quietConfig();
        // Nobody takes the go-away at the end: close waits no longer for it.
        cfg.connectionWriteTimeout = std::chrono::milliseconds(1);
        session = yamux::Session::start(std::move(owned), role, cfg);
    }
    ~ManualFixture() { session->close(); }

    // Every frame queued now, taken as the event loop would.
    std::vector<RawFrame> drain() {
        std::vector<std::string> all, batch;
        while (t->events->nextWrite(batch)) {
            t->events->written(ok());
            for (auto& f : batch) all.push_back(std::move(f));
            batch.clear();
        }
        return parseFrames(all);
    }
};

TEST(YamuxEvents, FramesSplitAnywhereArriveWhole) {
    std::string bytes = frameBytes(kWindow, yamux::kSYN, 1, 0) + frameBytes(kData, 0, 1, 5, "hello") +
                        frameBytes(kData, yamux::kFIN, 1, 6, " world") + frameBytes(kPing, yamux::kSYN, 0, 9);
    for (size_t piece : {size_t{1}, size_t{5}, yamux::kHeaderSize, yamux::kHeaderSize + 1, bytes.size()}) {
        ManualFixture f(yamux::Session::Role::server);
        for (size_t off = 0; off < bytes.size(); off += piece)
            f.t->events->received(std::string_view(bytes).substr(off, piece));
        auto s = f.session->accept();
        ASSERT_TRUE(s) << piece;
        EXPECT_EQ(readAll(**s), "hello world") << piece;
        auto out = f.drain();
        ASSERT_EQ(out.size(), 2u) << piece;
        EXPECT_EQ(out[0].flags, yamux::kACK);
        EXPECT_EQ(out[0].id, 1u);
        EXPECT_EQ(out[1].type, kPing);
        EXPECT_EQ(out[1].length, 9u);
        EXPECT_FALSE(f.session->closed());
    }
}

TEST(YamuxEvents, OneWriteAtATimeAndWhatQueuedMeanwhileLeavesInTheNext) {
    ManualFixture f(yamux::Session::Role::client);
    auto first = f.session->open();
    ASSERT_TRUE(first);
    f.t->awaitWant();
    std::vector<std::string> batch;
    ASSERT_TRUE(f.t->events->nextWrite(batch));
    EXPECT_EQ(parseFrames(batch).size(), 1u);  // the first SYN, now being written
    auto second = f.session->open();
    ASSERT_TRUE(second);
    ASSERT_TRUE((*second)->write("hello"));
    // No second write is asked for while one is under way.
    EXPECT_EQ(f.t->pendingWants(), 0u);
    f.t->events->written(ok());
    batch.clear();
    ASSERT_TRUE(f.t->events->nextWrite(batch));
    auto frames = parseFrames(batch);
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].id, 3u);
    EXPECT_TRUE(frames[0].flags & yamux::kSYN);
    EXPECT_EQ(frames[1].payload, "hello");
    f.t->events->written(ok());
    batch.clear();
    EXPECT_FALSE(f.t->events->nextWrite(batch));
    // Idle again: the next frame asks for a write anew.
    ASSERT_TRUE((*first)->write("x"));
    f.t->awaitWant();
    auto last = f.drain();
    ASSERT_EQ(last.size(), 1u);
    EXPECT_EQ(last[0].payload, "x");
}

TEST(YamuxEvents, AFailedWriteEndsTheSessionAndItsStreams) {
    ManualFixture f(yamux::Session::Role::client);
    auto s = f.session->open();
    ASSERT_TRUE(s);
    f.t->awaitWant();
    std::vector<std::string> batch;
    ASSERT_TRUE(f.t->events->nextWrite(batch));
    f.t->events->written(fail("broken pipe"));
    EXPECT_TRUE(f.session->closed());
    EXPECT_EQ(f.session->closeError()->message(), "yamux: write frame: broken pipe");
    EXPECT_FALSE((*s)->write("late"));
}

TEST(YamuxEvents, TheEndOfReadingNamesWhereInAFrameItCame) {
    struct Case {
        std::string bytes;
        std::optional<Error> err;
        std::string want;
    } cases[] = {
        {"", std::nullopt, "yamux: read frame header: EOF"},
        {frameBytes(kWindow, yamux::kSYN, 1, 0).substr(0, 5), std::nullopt, "yamux: read frame header: EOF"},
        {frameBytes(kWindow, yamux::kSYN, 1, 0) + frameBytes(kData, 0, 1, 10, "abc"), Error("connection reset"),
         "yamux: read frame body: connection reset"},
    };
    for (const auto& c : cases) {
        ManualFixture f(yamux::Session::Role::server);
        f.t->events->received(c.bytes);
        f.t->events->ended(c.err);
        EXPECT_TRUE(f.session->closed());
        EXPECT_EQ(f.session->closeError()->message(), c.want);
    }
}

TEST(YamuxEvents, AWriterStopsAtTheWindowUntilThePeerReopensIt) {
    ManualFixture f(yamux::Session::Role::client);
    auto s = f.session->open();
    ASSERT_TRUE(s);
    const size_t total = yamux::kInitialWindow + 1000;
    std::thread writer([&] { EXPECT_TRUE((*s)->write(std::string(total, 'w'))); });
    size_t data = 0;
    while (data < yamux::kInitialWindow) {
        f.t->awaitWant();
        for (const auto& fr : f.drain()) data += fr.payload.size();
    }
    EXPECT_EQ(data, yamux::kInitialWindow);
    f.t->events->received(frameBytes(kWindow, yamux::kACK, (*s)->id(), 1000));
    while (data < total) {
        f.t->awaitWant();
        for (const auto& fr : f.drain()) data += fr.payload.size();
    }
    writer.join();
    EXPECT_EQ(data, total);
}

// A short request leaves as one frame, SYN, data and FIN together; a longer
// one in full frames with the SYN on the first and the FIN on the last.
TEST(YamuxEvents, ASynCarriesTheFirstDataAndTheFinRidesOnTheLast) {
    ManualFixture f(yamux::Session::Role::client);
    const std::string head = "GET / HTTP/1.1\r\nHost: node\r\n\r\n";
    auto whole = f.session->openWith(head, true);
    ASSERT_TRUE(whole);
    auto frames = f.drain();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].type, kData);
    EXPECT_EQ(frames[0].flags, yamux::kSYN | yamux::kFIN);
    EXPECT_EQ(frames[0].id, 1u);
    EXPECT_EQ(frames[0].payload, head);
    EXPECT_FALSE((*whole)->write("more"));

    auto open = f.session->openWith(head, false);
    ASSERT_TRUE(open);
    frames = f.drain();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].flags, yamux::kSYN);
    EXPECT_EQ(frames[0].payload, head);

    std::string big = randomBytes(100 * 1024, 3);
    auto large = f.session->openWith(big, true);
    ASSERT_TRUE(large);
    frames = f.drain();
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].flags, yamux::kSYN);
    EXPECT_EQ(frames[1].flags, yamux::kFIN);
    EXPECT_EQ(frames[0].id, frames[1].id);
    EXPECT_EQ(frames[0].payload + frames[1].payload, big);
}

// Such a frame is a whole request to the side that accepts it, and a reply
// written with its end goes back as one frame; both ends closed, the stream
// is forgotten.
TEST(YamuxEvents, AStreamOpenedWithItsDataAndEndIsReadWholeAndAnsweredInOneFrame) {
    ManualFixture f(yamux::Session::Role::server);
    f.t->events->received(frameBytes(kData, yamux::kSYN | yamux::kFIN, 1, 5, "hello"));
    auto s = f.session->accept();
    ASSERT_TRUE(s);
    EXPECT_EQ(readAll(**s), "hello");
    ASSERT_TRUE((*s)->writeAndClose("reply"));
    auto frames = f.drain();
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].type, kWindow);
    EXPECT_EQ(frames[0].flags, yamux::kACK);
    EXPECT_EQ(frames[1].type, kData);
    EXPECT_EQ(frames[1].flags, yamux::kFIN);
    EXPECT_EQ(frames[1].payload, "reply");
    EXPECT_EQ(f.session->streamCount(), 0u);
}

// The transport is asked for a write only once the session's lock is free:
// asked under it, its thread would wake only to wait for the lock.
TEST(YamuxEvents, TheTransportIsAskedToWriteOnceTheSessionLockIsFree) {
    ManualFixture f(yamux::Session::Role::client);
    std::vector<std::future<size_t>> probes;
    int asked = 0, underLock = 0;
    f.t->onWant = [&] {
        ++asked;
        // Anything that takes the lock returns at once when it is free.
        auto probe = std::async(std::launch::async, [&] { return f.session->streamCount(); });
        if (probe.wait_for(std::chrono::seconds(2)) == std::future_status::timeout) ++underLock;
        probes.push_back(std::move(probe));
    };
    auto s = f.session->open();
    ASSERT_TRUE(s);
    f.drain();
    ASSERT_TRUE((*s)->write("data"));
    f.drain();
    ASSERT_TRUE((*s)->writeAndClose("last"));
    f.drain();
    auto with = f.session->openWith("head", true);
    ASSERT_TRUE(with);
    f.drain();
    EXPECT_EQ(asked, 4);
    EXPECT_EQ(underLock, 0);
    for (auto& p : probes) p.wait();
    f.t->onWant = nullptr;
}

TEST(Yamux, StreamsOpenedAndEndedEveryWayAtOnceAreAllForgotten) {
    constexpr int kThreads = 8, kPerThread = 40;
    for (Drive d : kDrives) {
        SCOPED_TRACE(d == Drive::events ? "events" : "threads");
        Pair p(d);
        // The server ends its side by id: a close, a reset, or a handle
        // dropped without either.
        std::thread acceptor([&] {
            std::vector<std::thread> served;
            for (int i = 0; i < kThreads * kPerThread; ++i) {
                auto s = p.server->accept();
                ASSERT_TRUE(s);
                served.emplace_back([s = std::move(*s)]() mutable {
                    char buf[512];
                    (void)s->read(buf, sizeof buf);
                    switch (s->id() % 3) {
                        case 0: (void)s->close(); break;
                        case 1: s->reset(); break;
                        default: s.reset();
                    }
                });
            }
            for (auto& t : served) t.join();
        });
        std::vector<std::thread> clients;
        for (int t = 0; t < kThreads; ++t) {
            clients.emplace_back([&, t] {
                for (int i = 0; i < kPerThread; ++i) {
                    auto s = p.client->open();
                    ASSERT_TRUE(s);
                    (void)(*s)->write(std::string(1000, 'c'));
                    switch ((t + i) % 4) {
                        case 0: (void)(*s)->close(); (void)readAll(**s); break;
                        case 1: (*s)->reset(); break;
                        case 2: (void)(*s)->close(); break;
                        default: break;  // dropped as it is
                    }
                }
            });
        }
        for (auto& c : clients) c.join();
        acceptor.join();
        // Every handle is gone, so every stream is forgotten on both sides
        // once the last frames have crossed; the sessions serve on.
        while (p.client->streamCount() + p.server->streamCount() > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_TRUE(p.client->ping());
        EXPECT_TRUE(p.server->ping());
    }
}

TEST(Yamux, ASlowReaderInSmallPiecesGetsEveryByteAcrossWindowUpdates) {
    for (Drive d : kDrives) {
        SCOPED_TRACE(d == Drive::events ? "events" : "threads");
        Pair p(d);
        std::string data = randomBytes(4 << 20, 7);
        std::string got;
        std::thread reader([&] {
            auto s = p.server->accept();
            ASSERT_TRUE(s);
            char buf[1000];
            for (;;) {
                auto n = (*s)->read(buf, sizeof buf);
                ASSERT_TRUE(n);
                if (*n == 0) break;
                got.append(buf, *n);
            }
        });
        auto s = p.client->open();
        ASSERT_TRUE(s);
        ASSERT_TRUE((*s)->write(data));
        ASSERT_TRUE((*s)->close());
        reader.join();
        EXPECT_TRUE(got == data);
    }
}

// Code on the transport's own loop takes streams from a handler and reads
// and writes them without waiting: nothing at hand is nullopt, a write
// takes what the window allows, and every change calls the stream's
// watcher, the session's end included.
TEST(YamuxEvents, StreamsHandedToAHandlerAreReadAndWrittenWithoutWaiting) {
    ManualFixture f(yamux::Session::Role::server);
    // A stream that came before the handler was set goes to it too.
    f.t->events->received(frameBytes(kWindow, yamux::kSYN, 1, 0));
    std::vector<std::shared_ptr<yamux::Stream>> handed;
    f.session->onAccept([&](std::shared_ptr<yamux::Stream> s) { handed.push_back(std::move(s)); });
    ASSERT_EQ(handed.size(), 1u);
    f.t->events->received(frameBytes(kWindow, yamux::kSYN, 3, 0));
    ASSERT_EQ(handed.size(), 2u);
    auto& s = *handed[1];
    EXPECT_EQ(s.id(), 3u);
    int changes = 0;
    s.onChange([&] { ++changes; });

    char buf[16];
    auto r = s.tryRead(buf, sizeof buf);
    ASSERT_TRUE(r);
    EXPECT_FALSE(*r);
    f.t->events->received(frameBytes(kData, 0, 3, 5, "hello"));
    EXPECT_EQ(changes, 1);
    r = s.tryRead(buf, sizeof buf);
    ASSERT_TRUE(r && *r);
    EXPECT_EQ(std::string(buf, **r), "hello");
    EXPECT_FALSE(*s.tryRead(buf, sizeof buf));

    // The window takes 256 KiB; the rest waits for the peer to reopen it.
    const std::string reply = randomBytes(yamux::kInitialWindow + 1000, 5);
    auto took = s.tryWrite(reply, true);
    ASSERT_TRUE(took);
    EXPECT_EQ(*took, yamux::kInitialWindow);
    EXPECT_EQ(*s.tryWrite(std::string_view(reply).substr(*took), true), 0u);
    std::string sent;
    auto frames = f.drain();
    for (const auto& fr : frames) sent += fr.payload;
    EXPECT_EQ(sent, reply.substr(0, yamux::kInitialWindow));
    EXPECT_EQ(frames.back().flags & yamux::kFIN, 0);
    f.t->events->received(frameBytes(kWindow, 0, 3, 4096));
    EXPECT_EQ(changes, 2);
    EXPECT_EQ(*s.tryWrite(std::string_view(reply).substr(*took), true), 1000u);
    frames = f.drain();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].flags, yamux::kFIN);
    EXPECT_EQ(frames[0].payload, reply.substr(*took));
    EXPECT_FALSE(s.tryWrite("late"));

    f.t->events->received(frameBytes(kWindow, yamux::kFIN, 3, 0));
    EXPECT_EQ(changes, 3);
    EXPECT_EQ(**s.tryRead(buf, sizeof buf), 0u);

    // The session's end reaches a stream still open.
    auto& first = *handed[0];
    int firstChanges = 0;
    first.onChange([&] { ++firstChanges; });
    EXPECT_FALSE(first.broken());
    f.session->close();
    EXPECT_EQ(firstChanges, 1);
    EXPECT_TRUE(first.broken());
    EXPECT_FALSE(first.tryRead(buf, sizeof buf));
    EXPECT_FALSE(f.session->accept());
}

}  // namespace
}  // namespace selvane::tunnel
