// A yamux stream multiplexer over one ordered byte transport (the tunnel's
// WebSocket, a socket in tests). Frames have a 12-byte header (version 0,
// type, flags, stream id, length, big-endian); streams open with SYN, are
// acknowledged with ACK, half-close with FIN and abort with RST; each
// direction of a stream has a 256 KiB window that the reader reopens with
// window updates; pings keep the link alive and a peer that leaves a ping
// unanswered for the write timeout ends the session; go-away ends it for
// good. The client opens odd stream ids, the server even ones.
//
// Frames are read in one place and written from one place, and the reading
// side never waits on the writing side (control frames are queued), so two
// peers writing at once cannot block each other's reading. A transport with
// its own event loop (the WebSocket) runs both on that loop's thread: bytes
// are parsed as they arrive and queued frames leave as soon as the loop is
// free, so a frame costs no hand-off to a reader or writer thread. Other
// transports get one reader and one writer thread. Either way every frame
// queued while a write is under way leaves in the next write, so a burst
// of small frames costs one message, not one each. The session's threads
// hold no reference to it: whoever holds the session owns them, and close()
// (or the destructor, which calls it) joins them exactly once.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/error.hpp"

namespace selvane::tunnel::yamux {

inline constexpr uint8_t kProtocolVersion = 0;
inline constexpr size_t kHeaderSize = 12;
inline constexpr uint32_t kInitialWindow = 256 * 1024;

enum class FrameType : uint8_t { data = 0, windowUpdate = 1, ping = 2, goAway = 3 };

enum Flag : uint16_t { kSYN = 1, kACK = 2, kFIN = 4, kRST = 8 };

enum class GoAwayCode : uint32_t { normal = 0, protocolError = 1, internalError = 2 };

struct FrameHeader {
    uint8_t version = kProtocolVersion;
    FrameType type = FrameType::data;
    uint16_t flags = 0;
    uint32_t streamID = 0;
    uint32_t length = 0;
};

std::string encodeHeader(const FrameHeader& h);
// Decodes 12 bytes; an unknown version or type is an error.
Result<FrameHeader> decodeHeader(std::string_view bytes);

// What a transport with its own event loop calls on the session, always
// from that loop's one thread; no call blocks.
class TransportEvents {
public:
    virtual ~TransportEvents() = default;
    // Bytes read, in order, in any split.
    virtual void received(std::string_view bytes) = 0;
    // Reading ended: err unset for the peer's normal close.
    virtual void ended(std::optional<Error> err) = 0;
    // Moves the frames to write next into out; false when none wait (the
    // transport then writes nothing until its next wantWrite).
    virtual bool nextWrite(std::vector<std::string>& out) = 0;
    // The frames of the last nextWrite left, or the write failed.
    virtual void written(const Status& st) = 0;
};

// The byte stream a session runs over. read blocks until bytes arrive; 0
// means the transport ended. write sends every byte or fails; the session
// calls it from one thread only. close unblocks a pending read.
//
// A transport that runsEvents() is driven through TransportEvents instead
// of read and write: run starts it, wantWrite asks for a nextWrite on its
// thread, and join returns once its thread makes no more calls (after
// close; never called from that thread).
class Transport {
public:
    virtual ~Transport() = default;
    virtual Result<size_t> read(char* buf, size_t n) = 0;
    virtual Status write(std::string_view data) = 0;
    // Sends the parts in order as one write; this default joins them.
    virtual Status writeParts(const std::vector<std::string_view>& parts);
    virtual void close() = 0;

    virtual bool runsEvents() const { return false; }
    virtual void run(TransportEvents& events) {}
    virtual void wantWrite() {}
    virtual void join() {}
};

// The time that keep-alive intervals and ping deadlines are measured on;
// tests put in a clock they move by hand.
class Clock {
public:
    using TimePoint = std::chrono::steady_clock::time_point;
    virtual ~Clock() = default;
    virtual TimePoint now() const = 0;
    // Waits on cv (lk held) until pred holds or this clock reaches deadline;
    // returns pred().
    virtual bool waitUntil(std::unique_lock<std::mutex>& lk, std::condition_variable& cv, TimePoint deadline,
                           const std::function<bool()>& pred) const = 0;
};

// The steady clock with plain condition-variable waits.
std::shared_ptr<const Clock> steadyClock();

struct Config {
    size_t acceptBacklog = 256;
    bool enableKeepAlive = true;
    std::chrono::milliseconds keepAliveInterval{30000};
    // How long a written ping may wait for its answer, and a frame for the
    // transport, before the session ends.
    std::chrono::milliseconds connectionWriteTimeout{10000};
    uint32_t maxStreamWindow = kInitialWindow;
    std::shared_ptr<const Clock> clock;  // unset: steadyClock()
};

class Session;

// A stream's watcher (Stream::onChange); shared, so it is called after the
// session's lock is let go.
using Watcher = std::shared_ptr<const std::function<void()>>;

// A stream's buffers, windows and flags; owned jointly by the session (while
// the stream is open) and the Stream handle. Guarded by the session's lock.
struct StreamState {
    explicit StreamState(uint32_t id) : id(id) {}
    uint32_t id;
    // Received payloads in order; the first has recvOff bytes taken already.
    std::deque<std::string> recv;
    size_t recvOff = 0, recvBytes = 0;
    // Waits of this stream's reader and writer; one per stream, so a frame
    // wakes only the thread it concerns.
    std::condition_variable cv;
    uint32_t recvWindow = kInitialWindow;  // bytes the peer may still send
    uint32_t sendWindow = kInitialWindow;  // bytes this side may still send
    bool localClosed = false, remoteClosed = false, reset = false;
    bool acked = false;                      // this side's ACK was sent (or, for the opener, is not owed)
    bool synOwed = false;                    // opened here and its SYN not sent yet
    std::chrono::milliseconds idleLimit{0};  // a read or write wait longer than this resets the stream; 0: none
    Watcher onChange;
};

// One stream. read and write block; both fail once the stream was reset
// or the session ended. read returns 0 after the peer's FIN. The handle
// keeps its session alive.
class Stream {
public:
    uint32_t id() const { return state_->id; }
    Result<size_t> read(char* buf, size_t n);
    Status write(std::string_view data);
    // Half-close: no more writes from this side (FIN).
    Status close();
    // write then close, the FIN riding on the last data frame: a short reply
    // leaves as one frame.
    Status writeAndClose(std::string_view data);
    // Abort both directions (RST).
    void reset();
    // From now on a read or write that waits longer than limit (on the
    // session's clock) resets the stream and fails with "yamux: stream idle".
    void setIdleLimit(std::chrono::milliseconds limit);

    // Forms that never wait, for code on an event loop that must not hold up
    // the transport's thread. tryRead: the bytes at hand, 0 after the peer's
    // FIN, nullopt while nothing has come. tryWrite: takes what the send
    // window and the session's queue allow now and returns how many bytes;
    // `fin` rides on the last of them once all are taken. Neither has an
    // idle limit.
    Result<std::optional<size_t>> tryRead(char* buf, size_t n);
    Result<size_t> tryWrite(std::string_view data, bool fin = false);
    // fn runs whenever the stream may have changed (bytes or its end came,
    // the window opened, a reset, the session's end), outside the session's
    // lock, on whichever thread saw the change (an event transport's own, or
    // one that closed the session). It must not block. An empty fn stops the
    // calls.
    void onChange(std::function<void()> fn);
    // Reset, or its session ended: no read or write will succeed.
    bool broken() const;
    // A read would not wait: bytes are at hand, the peer's FIN came, or the
    // stream is broken.
    bool readable() const;
    // Everything the peer will send is at hand: its FIN came, or the stream
    // is broken.
    bool peerDone() const;

    ~Stream();

private:
    friend class Session;
    Stream(std::shared_ptr<Session> s, std::shared_ptr<StreamState> st)
        : session_(std::move(s)), state_(std::move(st)) {}

    std::shared_ptr<Session> session_;
    std::shared_ptr<StreamState> state_;
};

class Session : public std::enable_shared_from_this<Session>, private TransportEvents {
public:
    enum class Role { client, server };

    // Starts the reader and writer threads (and the keep-alive) at once.
    static std::shared_ptr<Session> start(std::unique_ptr<Transport> t, Role role, Config cfg = {});
    // Closes the session; never runs on one of its threads, which hold no
    // reference to it.
    ~Session();

    Result<std::shared_ptr<Stream>> open();
    // Opens a stream whose SYN rides on its first data frame, with the FIN
    // too when `close` is set and the data fits one frame: a short request
    // leaves as one frame instead of three.
    Result<std::shared_ptr<Stream>> openWith(std::string_view data, bool close);
    // Waits for a stream the peer opened; fails once the session ended.
    Result<std::shared_ptr<Stream>> accept();
    // From now on the streams the peer opens go to fn, on the thread that
    // reads the transport, instead of to accept(); those already waiting go
    // to it at once. fn must not block.
    void onAccept(std::function<void(std::shared_ptr<Stream>)> fn);
    // Waits until the session ends; returns why.
    Error waitClosed();
    // Sends a ping and waits for its answer.
    Result<std::chrono::nanoseconds> ping();
    // Sends go-away, closes every stream and the transport and joins the
    // threads. Any number of callers, at once too: each returns once the
    // threads are gone. Not for the session's own threads.
    void close();
    bool closed() const;
    // Why the session ended ("session closed" after close()).
    std::optional<Error> closeError() const;
    size_t streamCount() const;

private:
    friend class Stream;
    Session(std::unique_ptr<Transport> t, Role role, Config cfg);

    // Holds mu_. Frames queued meanwhile are handed to an event transport
    // once the lock is let go: asked for under it, the transport's thread
    // woke only to wait for the lock, three switches instead of one.
    struct Locked {
        explicit Locked(Session& s) : s(s), lk(s.mu_) {}
        ~Locked() { s.releaseAndPost(lk); }
        Session& s;
        std::unique_lock<std::mutex> lk;
    };
    void releaseAndPost(std::unique_lock<std::mutex>& lk);
    // Before a wait under mu_: what was queued leaves first.
    void postBeforeWait(std::unique_lock<std::mutex>& lk);

    void readLoop();
    void writeLoop();
    void keepAliveLoop();

    // TransportEvents, and the reader and writer threads through them.
    void received(std::string_view bytes) override;
    void ended(std::optional<Error> err) override;
    bool nextWrite(std::vector<std::string>& out) override;
    void written(const Status& st) override;

    // Frames out of bytes in any split; the reading side's state only.
    Status consume(std::string_view bytes);
    Status handleFrame(const FrameHeader& h, std::string payload);
    Status handleStreamFrame(const FrameHeader& h, std::string payload);
    void enqueue(std::string frame, bool data);
    void wakeWriterLocked();
    void takeBatchLocked(std::vector<std::string>& out, std::vector<Watcher>& woken);
    void shutdown(Error why, bool sendGoAway);
    void sendControl(FrameType type, uint16_t flags, uint32_t id, uint32_t length);

    void joinThreads();

    // Stream side, under mu_.
    Result<size_t> streamRead(StreamState& s, char* buf, size_t n);
    Result<std::optional<size_t>> streamTryRead(StreamState& s, char* buf, size_t n);
    size_t takeLocked(StreamState& s, char* buf, size_t n);
    Status streamWrite(StreamState& s, std::string_view data, bool fin = false);
    Result<size_t> streamTryWrite(StreamState& s, std::string_view data, bool fin);
    Status writableLocked(const StreamState& s) const;
    size_t sendFrameLocked(StreamState& s, std::string_view data, bool fin);
    Status streamClose(StreamState& s);
    void closeLocked(StreamState& s);
    void watchersLocked(std::vector<Watcher>& out) const;
    void streamReset(StreamState& s);
    void resetLocked(StreamState& s);
    bool waitIdle(std::unique_lock<std::mutex>& lk, StreamState& s, const std::function<bool()>& pred);
    void streamDropped(StreamState& s);
    void forgetLocked(StreamState& s);
    void wakeStreamsLocked();
    // The SYN or ACK the stream still owes the peer, for its next frame.
    uint16_t owedFlagsLocked(StreamState& s);

    std::unique_ptr<Transport> transport_;
    Role role_;
    Config cfg_;
    bool events_;  // the transport runs the reading and writing

    // The frame being read: its header bytes, then its payload.
    char head_[kHeaderSize];
    size_t headHave_ = 0;
    std::optional<FrameHeader> frame_;
    std::string payload_;
    size_t payloadHave_ = 0;

    mutable std::mutex mu_;
    // Each kind of waiter has its own, so a frame wakes only those it concerns
    // (a write done used to wake the keep-alive and accepting threads too).
    std::condition_variable cv_;         // pings answered, writes done, the session's end
    std::condition_variable acceptCv_;   // a stream to accept, or the end
    std::condition_variable keepAliveCv_;  // the end only
    std::condition_variable writeCv_;  // the writer: frames queued or the end
    std::map<uint32_t, std::shared_ptr<StreamState>> streams_;
    std::deque<std::shared_ptr<StreamState>> acceptQueue_;
    std::shared_ptr<const std::function<void(std::shared_ptr<Stream>)>> acceptFn_;
    uint32_t nextID_;
    bool closed_ = false;
    bool goAwayReceived_ = false;
    std::optional<Error> closeErr_;
    std::deque<std::string> queue_;
    size_t queuedData_ = 0;
    std::map<uint32_t, bool> pings_;  // opaque value -> answered
    uint32_t nextPing_ = 0;
    // A write under way; with an event transport, from the wantWrite that
    // started it until nextWrite finds the queue empty.
    bool writing_ = false;
    // A write was asked for under mu_; the holder hands it to the transport
    // once it lets go.
    bool postPending_ = false;

    std::mutex joinMu_;  // held by the one caller that joins the threads
    bool joined_ = false;
    std::thread reader_, writer_, keepAlive_;
};

}  // namespace selvane::tunnel::yamux
