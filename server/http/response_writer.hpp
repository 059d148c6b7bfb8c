// The reply of one request on a connection: small replies are held and sent
// with a Content-Length, larger ones stream (chunked on HTTP/1.1, else to
// the close); file bytes go to the kernel with sendfile. Every socket wait
// is bounded by the no-progress limit.
#pragma once

#include <string>
#include <string_view>

#include "http/server_core.hpp"

namespace selvane::http::httpimpl {

struct Conn;

class ConnWriter final : public ResponseWriter {
public:
    explicit ConnWriter(Conn& c) : c_(c) {}

    bhttp::fields& header() override { return hdr_; }
    void writeHeader(int status) override;
    bool headerWritten() const override { return written_; }
    int status() const override { return written_ ? status_ : 200; }
    bool write(std::string_view data) override;
    bool writeFile(int fd, int64_t offset, int64_t length) override;
    void awaitPeer() override;
    std::function<void()> defer(std::function<void(ResponseWriter&)> then, std::chrono::milliseconds limit) override;
    // The deferred reply goes on, on a thread that may have to let its loop
    // go again.
    void resumed() { awaited_ = false; }

    // The handler failed: the connection closes after what was sent.
    void abort() { aborted_ = true; }
    // Sends what is held and ends the body.
    void finish();
    bool keepAlive() const { return !closeAfter_ && !failed_ && !aborted_; }

private:
    bool bodyAllowed() const { return !(status_ >= 100 && status_ < 200) && status_ != 204 && status_ != 304; }
    bool fail();
    void commit(bool final);
    bool flush(bool more = false);
    bool sendBody(std::string_view data);
    bool send(const std::vector<asio::const_buffer>& bufs, bool more = false);

    Conn& c_;
    bhttp::fields hdr_;
    int status_ = 200;
    bool written_ = false, committed_ = false, headSent_ = false, chunked_ = false;
    bool closeAfter_ = false, failed_ = false, aborted_ = false, awaited_ = false;
    std::string buf_, head_;
    int64_t declared_ = -1, sent_ = 0;
    size_t headCount_ = 0;
};

}  // namespace selvane::http::httpimpl
