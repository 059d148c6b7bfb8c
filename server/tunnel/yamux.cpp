// The yamux session: framing, the reader and writer threads, flow control
// and keep-alive. See yamux.hpp for the contract.
#include "tunnel/yamux.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

namespace selvane::tunnel::yamux {
namespace {

// Data waiting for the writer beyond this makes stream writers wait, so a
// slow transport holds a bounded amount of memory.
constexpr size_t kMaxQueuedData = 4 << 20;
// Largest data frame this side sends.
constexpr size_t kMaxDataFrame = 64 * 1024;
// Most bytes of queued frames the writer joins into one transport write.
constexpr size_t kMaxWriteBatch = 1 << 20;
// Bytes the reader thread asks of a transport at once.
constexpr size_t kReadChunk = 128 * 1024;

// Writes v big-endian at s[at] and s[at+1]; s must already hold those bytes, as the 12-byte string
// from encodeHeader does.
void putU16(std::string& s, size_t at, uint16_t v) {
    s[at] = static_cast<char>(v >> 8);
    s[at + 1] = static_cast<char>(v);
}

// Big-endian: v = 0x01020304 puts the bytes 01 02 03 04 at s[at] through s[at+3].
void putU32(std::string& s, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) s[at + i] = static_cast<char>(v >> (24 - 8 * i));
}

// The inverse of putU32. The cast to unsigned char keeps a byte of 0x80 or more from
// sign-extending into the high bits.
uint32_t getU32(std::string_view s, size_t at) {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(s[at + i]);
    return v;
}

// The error a call gets once the session has ended without a recorded cause.
Error sessionClosed() { return Error("session closed"); }

class SteadyClock final : public Clock {
public:
    TimePoint now() const override { return std::chrono::steady_clock::now(); }
    bool waitUntil(std::unique_lock<std::mutex>& lk, std::condition_variable& cv, TimePoint deadline,
                   const std::function<bool()>& pred) const override {
        // wait_until with a predicate returns pred() as it stands at the end, which is what
        // Clock::waitUntil promises.
        return cv.wait_until(lk, deadline, pred);
    }
};

}  // namespace

std::shared_ptr<const Clock> steadyClock() {
    // A function-local static, so every session that leaves Config::clock unset shares this one
    // instance.
    static const auto clock = std::make_shared<const SteadyClock>();
    return clock;
}

Status Transport::writeParts(const std::vector<std::string_view>& parts) {
    // A single part goes straight to write with no copy. More parts are joined into one string
    // first so they still leave as one write.
    if (parts.size() == 1) return write(parts.front());
    std::string joined;
    for (auto p : parts) joined.append(p);
    return write(joined);
}

std::string encodeHeader(const FrameHeader& h) {
    // Layout: version at 0, type at 1, flags at 2..3, stream id at 4..7, length at 8..11.
    std::string s(kHeaderSize, '\0');
    s[0] = static_cast<char>(h.version);
    s[1] = static_cast<char>(h.type);
    putU16(s, 2, h.flags);
    putU32(s, 4, h.streamID);
    putU32(s, 8, h.length);
    return s;
}

Result<FrameHeader> decodeHeader(std::string_view b) {
    // Checks run in order: size, version, then type. Any type byte above goAway (3) is rejected,
    // so 4 fails here.
    if (b.size() < kHeaderSize) return fail("yamux: short frame header");
    FrameHeader h;
    h.version = static_cast<uint8_t>(b[0]);
    if (h.version != kProtocolVersion) return fail(fmt::format("yamux: invalid protocol version {}", h.version));
    uint8_t type = static_cast<uint8_t>(b[1]);
    if (type > static_cast<uint8_t>(FrameType::goAway)) return fail(fmt::format("yamux: invalid msg type {}", type));
    h.type = static_cast<FrameType>(type);
    // The flags are big-endian too: bytes 00 05 give kSYN|kFIN.
    h.flags = static_cast<uint16_t>((static_cast<unsigned char>(b[2]) << 8) | static_cast<unsigned char>(b[3]));
    h.streamID = getU32(b, 4);
    h.length = getU32(b, 8);
    return h;
}

// ---- stream ---------------------------------------------------------------

Result<size_t> Stream::read(char* buf, size_t n) { return session_->streamRead(*state_, buf, n); }
// Each handle call forwards to the session with this handle's state; the session takes mu_ there.
Status Stream::write(std::string_view data) { return session_->streamWrite(*state_, data); }
Status Stream::close() { return session_->streamClose(*state_); }
Status Stream::writeAndClose(std::string_view data) {
    // Empty data would give no data frame to carry the FIN, so it goes out on close()'s window
    // update instead.
    if (data.empty()) return close();
    return session_->streamWrite(*state_, data, true);
}
void Stream::reset() { session_->streamReset(*state_); }
Result<std::optional<size_t>> Stream::tryRead(char* buf, size_t n) { return session_->streamTryRead(*state_, buf, n); }
Result<size_t> Stream::tryWrite(std::string_view data, bool fin) {
    return session_->streamTryWrite(*state_, data, fin);
}
void Stream::onChange(std::function<void()> fn) {
    std::lock_guard lk(session_->mu_);
    // Kept behind a shared pointer so the session can copy it under mu_ and call it after letting
    // go. An empty fn stores null, and every caller checks for null.
    state_->onChange = fn ? std::make_shared<const std::function<void()>>(std::move(fn)) : nullptr;
}
bool Stream::broken() const {
    std::lock_guard lk(session_->mu_);
    return state_->reset || session_->closed_;
}
bool Stream::readable() const {
    std::lock_guard lk(session_->mu_);
    // The same condition streamRead waits for, so true here means a read returns at once.
    return state_->recvBytes > 0 || state_->remoteClosed || state_->reset || session_->closed_;
}
bool Stream::peerDone() const {
    std::lock_guard lk(session_->mu_);
    return state_->remoteClosed || state_->reset || session_->closed_;
}
void Stream::setIdleLimit(std::chrono::milliseconds limit) {
    std::lock_guard lk(session_->mu_);
    state_->idleLimit = limit;
}

// Dropping the handle lets the session send RST if this side never finished, and drop the state
// from its map.
Stream::~Stream() { session_->streamDropped(*state_); }

// ---- session --------------------------------------------------------------

Session::Session(std::unique_ptr<Transport> t, Role role, Config cfg)
    : transport_(std::move(t)),
      role_(role),
      cfg_(std::move(cfg)),
      events_(transport_->runsEvents()),
      nextID_(role == Role::client ? 1 : 2) {
    // Clients open odd ids starting at 1 and servers even ids starting at 2, as set just above.
    if (!cfg_.clock) cfg_.clock = steadyClock();
}

std::shared_ptr<Session> Session::start(std::unique_ptr<Transport> t, Role role, Config cfg) {
    std::shared_ptr<Session> s(new Session(std::move(t), role, std::move(cfg)));
    // The threads take the bare pointer: the session outlives them, since
    // its destructor joins them.
    Session* self = s.get();
    // An event transport runs reading and writing on its own thread and calls back through
    // TransportEvents. Otherwise two threads drive readLoop and writeLoop.
    if (self->events_) {
        self->transport_->run(*self);
    } else {
        self->reader_ = std::thread([self] { self->readLoop(); });
        self->writer_ = std::thread([self] { self->writeLoop(); });
    }
    // Keep-alive gets a thread of its own in both modes.
    if (self->cfg_.enableKeepAlive) self->keepAlive_ = std::thread([self] { self->keepAliveLoop(); });
    return s;
}

Session::~Session() { close(); }

bool Session::closed() const {
    std::lock_guard lk(mu_);
    return closed_;
}

std::optional<Error> Session::closeError() const {
    std::lock_guard lk(mu_);
    return closeErr_;
}

size_t Session::streamCount() const {
    std::lock_guard lk(mu_);
    return streams_.size();
}

void Session::close() {
    // shutdown queues the go-away and marks the session closed. On a second call it returns at
    // once, and the wait below finds the queue already drained.
    shutdown(sessionClosed(), true);
    {
        // The go-away gets the write timeout to leave; then the transport
        // closes under a writer that may still wait on it.
        std::unique_lock lk(mu_);
        // The wait is bounded, so a stuck transport delays close by at most
        // connectionWriteTimeout. The writer and nextWrite notify cv_ once a write ends after
        // closing.
        cv_.wait_for(lk, cfg_.connectionWriteTimeout, [&] { return queue_.empty() && !writing_; });
    }
    transport_->close();
    // Joining after transport_->close() matters: the close is what unblocks a reader thread
    // waiting in read.
    joinThreads();
}

void Session::joinThreads() {
    // joinMu_ makes concurrent close() callers queue here. The first one joins, and later ones see
    // joined_ and return once the threads are gone.
    std::lock_guard lk(joinMu_);
    if (joined_) return;
    for (auto* t : {&reader_, &writer_, &keepAlive_}) {
        if (t->joinable()) t->join();
    }
    if (events_) transport_->join();
    joined_ = true;
}

// Ends the session once; later calls return at once. Watchers are collected under mu_ and called
// after it is let go. Waiting accepts are dropped outside the lock along with `pending`.
void Session::shutdown(Error why, bool sendGoAway) {
    std::deque<std::shared_ptr<StreamState>> pending;
    std::vector<Watcher> woken;
    {
        Locked g(*this);
        if (closed_) return;
        if (sendGoAway) {
            // The writer sends what is queued, go-away last, then stops.
            queue_.push_back(encodeHeader({kProtocolVersion, FrameType::goAway, 0, 0,
                                           static_cast<uint32_t>(GoAwayCode::normal)}));
        }
        closed_ = true;
        closeErr_ = std::move(why);
        pending.swap(acceptQueue_);
        wakeStreamsLocked();
        watchersLocked(woken);
        // For an event transport this only sets postPending_; the Locked destructor then asks for
        // the write once mu_ is free.
        if (sendGoAway) wakeWriterLocked();
    }
    for (auto& w : woken) (*w)();
    cv_.notify_all();
    acceptCv_.notify_all();
    keepAliveCv_.notify_all();
    writeCv_.notify_all();
    // Without a go-away there is nothing left to send, so the transport closes now. With one, the
    // writer or nextWrite closes it after the queue drains.
    if (!sendGoAway) transport_->close();
}

void Session::sendControl(FrameType type, uint16_t flags, uint32_t id, uint32_t length) {
    // Callers hold mu_. Control frames are header-only, kHeaderSize bytes, and never count toward
    // queuedData_.
    queue_.push_back(encodeHeader({kProtocolVersion, type, flags, id, length}));
    wakeWriterLocked();
}

void Session::enqueue(std::string frame, bool data) {
    // Only data frames count toward the queue bound that holds stream writers back.
    if (data) queuedData_ += frame.size();
    queue_.push_back(std::move(frame));
    wakeWriterLocked();
}

// Frames were queued: the writer thread wakes, or the event transport is
// asked for one write, once mu_ is let go, unless one is under way (its end
// asks for the next).
void Session::wakeWriterLocked() {
    // A writer thread just needs a notify. For an event transport, writing_ stays set until
    // nextWrite finds the queue empty, so one wantWrite covers every frame queued meanwhile.
    if (!events_) {
        writeCv_.notify_one();
        return;
    }
    if (writing_) return;
    writing_ = true;
    postPending_ = true;
}

void Session::releaseAndPost(std::unique_lock<std::mutex>& lk) {
    // A Locked that already gave up its lock, for example through a wait that failed, has nothing
    // to post.
    if (!lk.owns_lock()) return;
    bool post = std::exchange(postPending_, false);
    lk.unlock();
    if (post) transport_->wantWrite();
}

void Session::postBeforeWait(std::unique_lock<std::mutex>& lk) {
    // Nothing posted means no unlock; the lock is otherwise held straight through into the
    // caller's wait.
    if (!postPending_) return;
    releaseAndPost(lk);
    lk.lock();
}

void Session::wakeStreamsLocked() {
    for (auto& [_, st] : streams_) st->cv.notify_all();
}

void Session::watchersLocked(std::vector<Watcher>& out) const {
    for (const auto& [_, st] : streams_) {
        // Only the pointers are copied, so each watcher can run after mu_ is let go.
        if (st->onChange) out.push_back(st->onChange);
    }
}

// Moves the queued frames of one write into out (at least one frame).
void Session::takeBatchLocked(std::vector<std::string>& out, std::vector<Watcher>& woken) {
    // full is taken before draining, so streams are woken only when this batch takes the queue
    // from at or above the bound to below it.
    bool full = queuedData_ >= kMaxQueuedData;
    size_t bytes = 0;
    // The first frame is always taken, even when it alone exceeds kMaxWriteBatch. For example,
    // with frames of 600 KiB, 300 KiB and 200 KiB, the first two join one batch (900 KiB) and the
    // third waits for the next one.
    while (!queue_.empty() && (out.empty() || bytes + queue_.front().size() <= kMaxWriteBatch)) {
        std::string& frame = queue_.front();
        bytes += frame.size();
        // Only data frames are longer than a header, since sendFrameLocked queues at least one
        // payload byte. That size test is how queued data is told apart from control frames.
        if (frame.size() > kHeaderSize) queuedData_ -= std::min(queuedData_, frame.size());
        out.push_back(std::move(frame));
        queue_.pop_front();
    }
    // Writers held back by the queue's bound may go on.
    if (full && queuedData_ < kMaxQueuedData) {
        wakeStreamsLocked();
        watchersLocked(woken);
    }
}

bool Session::nextWrite(std::vector<std::string>& out) {
    // Called on the event transport's thread, repeatedly, until it returns false.
    bool drained = false;
    std::vector<Watcher> woken;
    {
        std::unique_lock lk(mu_);
        if (!queue_.empty()) {
            takeBatchLocked(out, woken);
            lk.unlock();
            for (auto& w : woken) (*w)();
            return true;
        }
        // An empty queue ends the write under way, so the next wakeWriterLocked issues a fresh
        // wantWrite.
        writing_ = false;
        drained = closed_;
    }
    // Only close() waits for the queue to drain, and only once closed.
    if (drained) {
        cv_.notify_all();
        // Everything before the go-away has left: the transport may close.
        transport_->close();
    }
    return false;
}

void Session::written(const Status& st) {
    // Success needs nothing: the transport calls nextWrite again for the next batch.
    if (st) return;
    // A failed write ends the session without a go-away, since none could be sent. The queue is
    // then emptied so nothing waits on frames that can never leave.
    shutdown(wrap("yamux: write frame", st.error()), false);
    std::lock_guard lk(mu_);
    queue_.clear();
    queuedData_ = 0;
}

void Session::writeLoop() {
    std::vector<std::string> batch;
    std::vector<std::string_view> parts;
    std::vector<Watcher> woken;
    for (;;) {
        batch.clear();
        parts.clear();
        woken.clear();
        {
            std::unique_lock lk(mu_);
            // Wakes for queued frames or the session's end. Once closed, it keeps sending until
            // the queue is empty, so the go-away goes out last.
            writeCv_.wait(lk, [&] { return !queue_.empty() || closed_; });
            if (queue_.empty()) break;  // closed, all sent
            takeBatchLocked(batch, woken);
            // writing_ covers the transport write itself, so close() also waits for a batch
            // already taken off the queue.
            writing_ = true;
        }
        for (auto& w : woken) (*w)();
        for (const auto& f : batch) parts.emplace_back(f);
        auto st = transport_->writeParts(parts);
        bool closing;
        {
            std::lock_guard lk(mu_);
            writing_ = false;
            closing = closed_;
        }
        // close() may be waiting on cv_ for the queue to drain after this write.
        if (closing) cv_.notify_all();
        if (!st) {
            written(st);
            break;
        }
    }
    // Reached only when the queue is drained after closing, or after a write failure.
    transport_->close();
}

void Session::keepAliveLoop() {
    for (;;) {
        {
            std::unique_lock lk(mu_);
            auto due = cfg_.clock->now() + cfg_.keepAliveInterval;
            // The deadline is on the configured clock, so a test clock can fire the keep-alive by
            // hand. A true return means the session closed.
            if (cfg_.clock->waitUntil(lk, keepAliveCv_, due, [&] { return closed_; })) return;
        }
        if (auto r = ping(); !r) {
            // A ping that failed because the session was closing is no new cause. Only a live
            // session is shut down, and without a go-away, since the link is presumed dead.
            if (closed()) return;
            shutdown(wrap("yamux: keepalive failed", r.error()), false);
            return;
        }
    }
}

Result<std::chrono::nanoseconds> Session::ping() {
    auto started = cfg_.clock->now();
    Locked g(*this);
    auto& lk = g.lk;
    if (closed_) return fail(closeErr_ ? *closeErr_ : sessionClosed());
    // The id is the ping's opaque length field and wraps at 2^32. pings_ tells this call's answer
    // apart from those of concurrent pings.
    uint32_t id = nextPing_++;
    pings_[id] = false;
    sendControl(FrameType::ping, kSYN, 0, id);
    // The ping must be handed to an event transport before waiting, or it would sit queued until
    // the deadline.
    postBeforeWait(lk);
    // The deadline covers both sending and the answer. waitUntil returns false only when it passes
    // with no answer and the session still open.
    bool answered = cfg_.clock->waitUntil(lk, cv_, started + cfg_.connectionWriteTimeout,
                                          [&] { return pings_[id] || closed_; });
    bool got = pings_[id];
    pings_.erase(id);
    if (got) return cfg_.clock->now() - started;
    if (!answered) return fail("yamux: ping timeout");
    return fail(closeErr_ ? *closeErr_ : sessionClosed());
}

Result<std::shared_ptr<Stream>> Session::open() { return openWith({}, false); }

Result<std::shared_ptr<Stream>> Session::openWith(std::string_view data, bool close) {
    std::shared_ptr<Stream> stream;
    // The window beyond the default this side grants at open. With maxStreamWindow at 1 MiB that
    // is 768 KiB; with the default it is 0.
    uint32_t grant = cfg_.maxStreamWindow - kInitialWindow;
    {
        Locked g(*this);
        if (closed_) return fail(closeErr_ ? *closeErr_ : sessionClosed());
        if (goAwayReceived_) return fail("yamux: remote end is not accepting connections");
        // Ids step by 2, so this stops before nextID_ could wrap past UINT32_MAX.
        if (nextID_ >= UINT32_MAX - 1) return fail("yamux: streams exhausted");
        uint32_t id = nextID_;
        nextID_ += 2;
        auto st = std::make_shared<StreamState>(id);
        st->recvWindow = cfg_.maxStreamWindow;
        st->acked = true;    // the opener sends no ACK; the peer does
        st->synOwed = true;  // the first frame the stream sends carries it
        streams_[id] = st;
        // With no data, a window update carries the SYN, the FIN when asked, and the grant in one
        // frame. grant is zeroed so no second update follows.
        if (data.empty()) {
            // A window update carries the SYN; when this side's window is
            // larger than the default, its length grants the difference.
            sendControl(FrameType::windowUpdate, static_cast<uint16_t>(owedFlagsLocked(*st) | (close ? kFIN : 0)), id,
                        grant);
            st->localClosed = close;
            grant = 0;
        }
        stream = std::shared_ptr<Stream>(new Stream(shared_from_this(), std::move(st)));
    }
    if (data.empty()) return stream;
    // Otherwise the SYN rides on the first data frame through owedFlagsLocked in sendFrameLocked.
    // A write larger than the window or one frame spreads over several, with the FIN on the last.
    if (auto st = close ? stream->writeAndClose(data) : stream->write(data); !st) return fail(st.error());
    // The grant follows the data, so the peer learns of the stream from the data frame's SYN
    // first.
    if (grant > 0) {
        Locked g(*this);
        if (!closed_) sendControl(FrameType::windowUpdate, 0, stream->id(), grant);
    }
    return stream;
}

Result<std::shared_ptr<Stream>> Session::accept() {
    std::unique_lock lk(mu_);
    // shutdown empties acceptQueue_ before notifying, so a closed session always takes the failure
    // branch.
    acceptCv_.wait(lk, [&] { return !acceptQueue_.empty() || closed_; });
    if (acceptQueue_.empty()) return fail(closeErr_ ? *closeErr_ : sessionClosed());
    auto st = std::move(acceptQueue_.front());
    acceptQueue_.pop_front();
    return std::shared_ptr<Stream>(new Stream(shared_from_this(), std::move(st)));
}

void Session::onAccept(std::function<void(std::shared_ptr<Stream>)> fn) {
    // Held behind a shared pointer so handleStreamFrame can copy it under mu_ and call it outside.
    auto handler = std::make_shared<const std::function<void(std::shared_ptr<Stream>)>>(std::move(fn));
    std::deque<std::shared_ptr<StreamState>> waiting;
    {
        std::lock_guard lk(mu_);
        acceptFn_ = handler;
        waiting.swap(acceptQueue_);
    }
    // Streams already queued go to the handler outside the lock, in arrival order.
    for (auto& st : waiting) (*handler)(std::shared_ptr<Stream>(new Stream(shared_from_this(), std::move(st))));
}

Error Session::waitClosed() {
    std::unique_lock lk(mu_);
    // acceptCv_ is notified by shutdown, so this shares it with accept().
    acceptCv_.wait(lk, [&] { return closed_; });
    return closeErr_ ? *closeErr_ : sessionClosed();
}

void Session::readLoop() {
    std::vector<char> buf(kReadChunk);
    for (;;) {
        auto r = transport_->read(buf.data(), buf.size());
        if (!r) {
            ended(r.error());
            break;
        }
        if (*r == 0) {
            ended(std::nullopt);
            break;
        }
        // Each chunk is parsed at once, whatever its split. A parse error makes received shut the
        // session down.
        received(std::string_view(buf.data(), *r));
        // Stops reading once any path has closed the session, since later bytes would be ignored
        // anyway.
        if (closed()) break;
    }
}

void Session::received(std::string_view bytes) {
    if (auto st = consume(bytes); !st) shutdown(st.error(), true);
}

void Session::ended(std::optional<Error> err) {
    Error cause = err ? *err : Error("EOF");
    // frame_ is set only while a data payload is half read, so a stream ending inside a header, or
    // between frames, reports the header.
    shutdown(wrap(frame_ ? "yamux: read frame body" : "yamux: read frame header", cause), false);
}

Status Session::consume(std::string_view in) {
    while (!in.empty()) {
        // A frame handled earlier in this chunk may have ended the session, and the rest is then
        // dropped.
        if (closed()) return ok();
        if (!frame_) {
            // Collects a header across calls. If 5 bytes come now and 7 next time, the first call
            // returns with headHave_ = 5 and the second completes it.
            size_t k = std::min(in.size(), kHeaderSize - headHave_);
            std::memcpy(head_ + headHave_, in.data(), k);
            headHave_ += k;
            in.remove_prefix(k);
            if (headHave_ < kHeaderSize) return ok();
            headHave_ = 0;
            auto h = decodeHeader(std::string_view(head_, kHeaderSize));
            if (!h) return fail(h.error());
            // Control frames and empty data frames have no payload to collect, so they are handled
            // as soon as the header is complete.
            if (h->type != FrameType::data || h->length == 0) {
                if (auto st = handleFrame(*h, {}); !st) return st;
                continue;
            }
            // Checked before payload_ is sized, so no peer-declared length above the window is
            // ever allocated.
            if (h->length > cfg_.maxStreamWindow) return fail("yamux: receive window exceeded");
            frame_ = *h;
            payload_.resize(h->length);
            payloadHave_ = 0;
        }
        size_t k = std::min(in.size(), payload_.size() - payloadHave_);
        std::memcpy(payload_.data() + payloadHave_, in.data(), k);
        payloadHave_ += k;
        in.remove_prefix(k);
        if (payloadHave_ < payload_.size()) return ok();
        FrameHeader h = *frame_;
        frame_.reset();
        if (auto st = handleFrame(h, std::move(payload_)); !st) return st;
        // payload_ was moved into handleFrame and is reset to a known empty state for the next
        // frame.
        payload_ = std::string();
    }
    return ok();
}

Status Session::handleFrame(const FrameHeader& h, std::string payload) {
    switch (h.type) {
    case FrameType::data:
    case FrameType::windowUpdate:
        return handleStreamFrame(h, std::move(payload));
    case FrameType::ping: {
        Locked g(*this);
        // A ping with SYN is the peer's, answered with ACK and the same opaque value. Any other
        // ping settles one of ours by its value; an unknown value is ignored.
        if (h.flags & kSYN) {
            sendControl(FrameType::ping, kACK, 0, h.length);
        } else if (auto it = pings_.find(h.length); it != pings_.end()) {
            it->second = true;
            cv_.notify_all();
        }
        return ok();
    }
    case FrameType::goAway: {
        std::lock_guard lk(mu_);
        goAwayReceived_ = true;
        // Any code but normal is an error, and received turns it into a shutdown with a go-away. A
        // normal go-away only stops new opens from this side.
        if (h.length != static_cast<uint32_t>(GoAwayCode::normal))
            return fail(fmt::format("yamux: remote go away with code {}", h.length));
        return ok();
    }
    }
    return ok();
}

uint16_t Session::owedFlagsLocked(StreamState& s) {
    // Each flag is sent once: the opener owes SYN on its first frame, and the accepting side owes
    // ACK on its first. After this call neither is owed.
    uint16_t f = 0;
    if (s.synOwed) f |= kSYN;
    if (!s.acked) f |= kACK;
    s.synOwed = false;
    s.acked = true;
    return f;
}

Status Session::handleStreamFrame(const FrameHeader& h, std::string payload) {
    // Held past the lock: forgetting the stream may drop its last other
    // reference, and its waiter is woken after the lock is let go.
    std::shared_ptr<StreamState> held;
    bool wake = false, accepted = false;
    Watcher watcher;
    std::shared_ptr<const std::function<void(std::shared_ptr<Stream>)>> handOff;
    {
        Locked g(*this);
        if (closed_) return ok();
        auto it = streams_.find(h.streamID);
        if (it != streams_.end()) held = it->second;
        if (h.flags & kSYN) {
            if (held) return fail(fmt::format("yamux: duplicate stream declared {}", h.streamID));
            // A stream the peer may open has the parity of the peer's role. For a server, id 3 is
            // odd and accepted, while id 4 or 0 is rejected.
            bool peerID = h.streamID != 0 && (h.streamID % 2 == 1) == (role_ == Role::server);
            if (!peerID) return fail(fmt::format("yamux: invalid stream id {}", h.streamID));
            // Over the backlog the stream is refused with RST and no state is kept, so its later
            // frames are dropped below.
            if (acceptQueue_.size() >= cfg_.acceptBacklog) {
                sendControl(FrameType::windowUpdate, kRST, h.streamID, 0);
                return ok();
            }
            held = std::make_shared<StreamState>(h.streamID);
            held->recvWindow = cfg_.maxStreamWindow;
            streams_[h.streamID] = held;
            // The answer: ACK, with the extra window this side grants.
            sendControl(FrameType::windowUpdate, owedFlagsLocked(*held), h.streamID,
                        cfg_.maxStreamWindow - kInitialWindow);
            accepted = true;
        }
        if (!held) return ok();  // a stream already forgotten: its frames are dropped
        StreamState& s = *held;
        if (h.flags & kACK) s.acked = true;
        // A window update with length 0, such as the bare ACK or FIN, wakes nobody for the window.
        if (h.type == FrameType::windowUpdate) {
            s.sendWindow += h.length;
            wake = h.length > 0;
        } else if (!payload.empty()) {
            // This side granted recvWindow bytes, so a peer that sends more breaks the protocol
            // and ends the session.
            if (payload.size() > s.recvWindow) return fail("yamux: receive window exceeded");
            s.recvWindow -= static_cast<uint32_t>(payload.size());
            s.recvBytes += payload.size();
            s.recv.push_back(std::move(payload));
            wake = true;
        }
        if (h.flags & kFIN) {
            s.remoteClosed = true;
            // Both directions closed: the session stops tracking the stream, but the handle's
            // state stays readable.
            if (s.localClosed) forgetLocked(s);
            wake = true;
        }
        if (h.flags & kRST) {
            s.reset = true;
            forgetLocked(s);
            wake = true;
        }
        // With a handler, the stream goes to it instead of the accept queue, and acceptCv_ is
        // notified only in the queue case.
        if (accepted && acceptFn_) {
            handOff = acceptFn_;
        } else if (accepted) {
            acceptQueue_.push_back(held);
        }
        if (wake) watcher = held->onChange;
    }
    // A stream handed off is new to its handler, which reads what came with
    // it anyway. Not while the session is being destroyed: nobody may take
    // it then.
    if (handOff) {
        if (auto self = weak_from_this().lock()) (*handOff)(std::shared_ptr<Stream>(new Stream(self, held)));
        return ok();
    }
    // A bare ACK changes nothing a waiter waits for: nobody is woken for it.
    if (wake) held->cv.notify_all();
    if (watcher) (*watcher)();
    if (accepted) acceptCv_.notify_one();
    return ok();
}

void Session::forgetLocked(StreamState& s) {
    auto it = streams_.find(s.id);
    // Erases only when the map's entry for the id is this very state, and wakes its waiters either
    // way.
    if (it != streams_.end() && it->second.get() == &s) streams_.erase(it);
    s.cv.notify_all();
}

Result<size_t> Session::streamRead(StreamState& s, char* buf, size_t n) {
    Locked g(*this);
    auto& lk = g.lk;
    auto readable = [&] { return s.recvBytes > 0 || s.remoteClosed || s.reset || closed_; };
    if (!waitIdle(lk, s, readable)) return fail("yamux: stream idle");
    // Bytes come first, so data that arrived before a FIN, reset or session end is still read.
    // Only then does the end show: 0 for FIN, an error otherwise.
    if (s.recvBytes == 0) {
        if (s.remoteClosed) return size_t{0};
        if (s.reset) return fail("yamux: stream reset");
        return fail(closeErr_ ? *closeErr_ : sessionClosed());
    }
    return takeLocked(s, buf, n);
}

Result<std::optional<size_t>> Session::streamTryRead(StreamState& s, char* buf, size_t n) {
    Locked g(*this);
    if (s.recvBytes > 0) return std::optional<size_t>(takeLocked(s, buf, n));
    if (s.remoteClosed) return std::optional<size_t>(0);
    if (s.reset) return fail("yamux: stream reset");
    if (closed_) return fail(closeErr_ ? *closeErr_ : sessionClosed());
    // An empty optional means nothing has come yet and the stream is still open.
    return std::optional<size_t>();
}

// Moves up to n received bytes (some are there) to buf.
size_t Session::takeLocked(StreamState& s, char* buf, size_t n) {
    size_t k = 0;
    while (k < n && !s.recv.empty()) {
        const std::string& front = s.recv.front();
        size_t take = std::min(n - k, front.size() - s.recvOff);
        std::memcpy(buf + k, front.data() + s.recvOff, take);
        k += take;
        s.recvOff += take;
        if (s.recvOff == front.size()) {
            s.recv.pop_front();
            s.recvOff = 0;
        }
    }
    s.recvBytes -= k;
    // Reopen the window once half of it was consumed.
    uint32_t delta = cfg_.maxStreamWindow - static_cast<uint32_t>(s.recvBytes) - s.recvWindow;
    if (delta >= cfg_.maxStreamWindow / 2 && !closed_ && !s.reset) {
        s.recvWindow += delta;
        sendControl(FrameType::windowUpdate, owedFlagsLocked(s), s.id, delta);
    }
    return k;
}

Status Session::streamWrite(StreamState& s, std::string_view data, bool fin) {
    Locked g(*this);
    auto& lk = g.lk;
    while (!data.empty()) {
        // Waits for send window and room in the queue, or for any end. writableLocked then sorts
        // an end out from readiness.
        bool ready = waitIdle(lk, s, [&] {
            return (s.sendWindow > 0 && queuedData_ < kMaxQueuedData) || s.reset || s.localClosed || closed_;
        });
        if (!ready) return fail("yamux: stream idle");
        if (auto st = writableLocked(s); !st) return st;
        // Each pass queues one frame of what the window allows. For example, 200 KiB on a full
        // window leaves as 64, 64, 64 and 8 KiB frames.
        data.remove_prefix(sendFrameLocked(s, data, fin));
    }
    return ok();
}

Result<size_t> Session::streamTryWrite(StreamState& s, std::string_view data, bool fin) {
    Locked g(*this);
    if (auto st = writableLocked(s); !st) return fail(st.error());
    if (data.empty()) {
        // Empty data with fin just half-closes, through a window update.
        if (fin) closeLocked(s);
        return size_t{0};
    }
    size_t taken = 0;
    // Stops at the window or the queue bound. The FIN rides only on a frame that takes all of what
    // remains, so a partial return leaves the stream open.
    while (taken < data.size() && s.sendWindow > 0 && queuedData_ < kMaxQueuedData)
        taken += sendFrameLocked(s, data.substr(taken), fin);
    return taken;
}

Status Session::writableLocked(const StreamState& s) const {
    if (closed_) return fail(closeErr_ ? *closeErr_ : sessionClosed());
    if (s.reset) return fail("yamux: stream reset");
    if (s.localClosed) return fail("yamux: stream closed");
    return ok();
}

// Queues one data frame of what the window allows (some) and returns its
// size; the FIN rides on it when `fin` is set and it is the last.
size_t Session::sendFrameLocked(StreamState& s, std::string_view data, bool fin) {
    // k is at least 1 because callers pass non-empty data and a positive window. With 100 KiB of
    // data and a 40 KiB window, k is 40 KiB and last is false.
    size_t k = std::min({data.size(), static_cast<size_t>(s.sendWindow), kMaxDataFrame});
    bool last = fin && k == data.size();
    auto flags = static_cast<uint16_t>(owedFlagsLocked(s) | (last ? kFIN : 0));
    std::string frame = encodeHeader({kProtocolVersion, FrameType::data, flags, s.id, static_cast<uint32_t>(k)});
    frame.append(data.substr(0, k));
    s.sendWindow -= static_cast<uint32_t>(k);
    if (last) {
        s.localClosed = true;
        if (s.remoteClosed) forgetLocked(s);
    }
    enqueue(std::move(frame), true);
    return k;
}

Status Session::streamClose(StreamState& s) {
    Locked g(*this);
    closeLocked(s);
    return ok();
}

void Session::closeLocked(StreamState& s) {
    // Idempotent: a stream already closed or reset, or a session that ended, sends nothing.
    if (s.localClosed || s.reset || closed_) return;
    s.localClosed = true;
    // The FIN rides on a zero-length window update, together with any SYN or ACK still owed.
    sendControl(FrameType::windowUpdate, static_cast<uint16_t>(kFIN | owedFlagsLocked(s)), s.id, 0);
    if (s.remoteClosed) forgetLocked(s);
}

void Session::streamDropped(StreamState& s) {
    Locked g(*this);
    // Dropped before this side finished writing: the peer learns it is gone.
    if (!s.reset && !s.localClosed && !closed_) sendControl(FrameType::windowUpdate, kRST, s.id, 0);
    // The state is forgotten even when no RST was sent, since no handle remains to use it.
    forgetLocked(s);
}

void Session::streamReset(StreamState& s) {
    Locked g(*this);
    resetLocked(s);
}

void Session::resetLocked(StreamState& s) {
    // Reset at most once. After the session has ended no RST is queued and the stream stays in the
    // map.
    if (s.reset || closed_) return;
    s.reset = true;
    sendControl(FrameType::windowUpdate, kRST, s.id, 0);
    forgetLocked(s);
}

// A wait of a stream with an idle limit that passes resets the stream.
bool Session::waitIdle(std::unique_lock<std::mutex>& lk, StreamState& s, const std::function<bool()>& pred) {
    // Queued frames are handed to an event transport first: a write waiting on the window needs
    // its earlier frames to leave.
    postBeforeWait(lk);
    // A limit of zero or less means no idle limit, so the wait can only end through pred.
    if (s.idleLimit.count() <= 0) {
        s.cv.wait(lk, pred);
        return true;
    }
    if (cfg_.clock->waitUntil(lk, s.cv, cfg_.clock->now() + s.idleLimit, pred)) return true;
    resetLocked(s);
    return false;
}

}  // namespace selvane::tunnel::yamux
