// The reply writer of the server's connections. Headers are formatted once
// at commit; a body written before 32 KiB have gathered goes out with the
// header in one call. sendfile carries file bytes with SIGPIPE blocked (it
// has no MSG_NOSIGNAL) unless the process ignores it, and falls back to
// reads for files the kernel cannot send.
#include "http/response_writer.hpp"

#include "http/connection.hpp"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/sendfile.h>
#include <sys/socket.h>

#include <algorithm>

#include <fmt/format.h>

#include "core/text.hpp"
#include "http/http_date.hpp"
#include "http/socket_wait.hpp"

namespace selvane::http::httpimpl {

bool ConnWriter::send(const std::vector<asio::const_buffer>& bufs, bool more) {
    return sendBuffers(c_.fd(), bufs, more, c_.core->stallTimeout, c_.core->peerWaits);
}

void ConnWriter::writeHeader(int status) {
    if (written_) return;
    written_ = true;
    status_ = status;
}

bool ConnWriter::write(std::string_view data) {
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

bool ConnWriter::writeFile(int fd, int64_t offset, int64_t length) {
    if (!written_) writeHeader(200);
    if (failed_) return false;
    if (length <= 0) return true;
    if (c_.isHead || !bodyAllowed()) {
        headCount_ += length;
        return true;
    }
    // Corked, the header and the file leave in full segments instead of a
    // push per write; the cork comes off on every way out.
    struct Cork {
        int sock;
        explicit Cork(int s) : sock(s) { set(1); }
        ~Cork() { set(0); }
        void set(int on) const { ::setsockopt(sock, IPPROTO_TCP, TCP_CORK, &on, sizeof on); }
    } cork(c_.fd());
    if (!committed_) commit(false);
    if (!flush(true)) return false;
    if (declared_ >= 0 && sent_ + length > declared_) return false;
    if (chunked_) {
        std::string head = fmt::format("{:x}\r\n", length);
        if (!send({asio::buffer(head)}, true)) return fail();
    }
    int sock = c_.fd();
    int64_t off = offset, left = length;
    sigset_t pipe, old;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    // sendfile has no MSG_NOSIGNAL: keep a vanished peer from killing us,
    // unless the process ignores the signal anyway.
    bool mask = !c_.core->pipeIgnored;
    if (mask) pthread_sigmask(SIG_BLOCK, &pipe, &old);
    bool ok = true, sawPipe = false, fallback = false;
    while (left > 0) {
        ssize_t n = ::sendfile(sock, fd, &off, static_cast<size_t>(std::min<int64_t>(left, 1 << 30)));
        if (n > 0) {
            left -= n;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (waitReady(sock, POLLOUT, c_.core->stallTimeout, c_.core->peerWaits)) continue;
            ok = false;  // the peer took nothing for the whole limit, or too many wait already
            break;
        }
        if (n < 0 && (errno == EINVAL || errno == ENOSYS) && left == length) {
            fallback = true;
            break;
        }
        if (n < 0 && errno == EPIPE) sawPipe = true;
        ok = false;  // a write error, or the file got shorter
        break;
    }
    if (mask) {
        if (sawPipe && !sigismember(&old, SIGPIPE)) {
            timespec zero{};
            sigtimedwait(&pipe, nullptr, &zero);
        }
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
    }
    if (fallback) {
        // Not a file the kernel can send: copy it through write().
        if (chunked_) {
            // The chunk header is out; send exactly its bytes unframed.
            bool saved = chunked_;
            chunked_ = false;
            bool r = ResponseWriter::writeFile(fd, offset, length) && flush();
            chunked_ = saved;
            return r && send({asio::buffer("\r\n", 2)}) ? true : fail();
        }
        return ResponseWriter::writeFile(fd, offset, length);
    }
    sent_ += length - left;
    if (!ok) return fail();
    if (chunked_ && !send({asio::buffer("\r\n", 2)})) return fail();
    return true;
}

std::function<void()> ConnWriter::defer(std::function<void(ResponseWriter&)> then, std::chrono::milliseconds limit) {
    return c_.defer(std::move(then), limit);
}

void ConnWriter::awaitPeer() {
    if (awaited_) return;
    awaited_ = true;
    c_.core->topUpNow(*c_.loop);
}

void ConnWriter::finish() {
    if (aborted_) {
        closeAfter_ = true;
        return;
    }
    if (!written_) writeHeader(200);
    // A body shorter than its declared length leaves the client waiting for
    // bytes that never come: only closing the connection tells it.
    auto closeIfShort = [&] {
        if (declared_ >= 0 && sent_ < declared_ && bodyAllowed() && !c_.isHead) closeAfter_ = true;
    };
    if (!committed_) {
        commit(true);
        flush();
        closeIfShort();
        return;
    }
    flush();
    if (chunked_ && !failed_) {
        if (!send({asio::buffer("0\r\n\r\n", 5)})) fail();
    }
    closeIfShort();
    if (!c_.settleBody()) closeAfter_ = true;
}

bool ConnWriter::fail() {
    failed_ = true;
    closeAfter_ = true;
    c_.lostClient();
    return false;
}

void ConnWriter::commit(bool final) {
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
        if (final && headCount_ > 0 && headCount_ <= kReplyBuffer)
            h.set(bhttp::field::content_length, std::to_string(headCount_));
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
    if (h.find(bhttp::field::date) == h.end()) h.set(bhttp::field::date, currentHTTPDate());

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
bool ConnWriter::flush(bool more) {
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
    bool sentOk = send(bufs, more);
    buf_.clear();
    if (!sentOk) return fail();
    headSent_ = true;
    sent_ += bodyBytes;
    return true;
}

bool ConnWriter::sendBody(std::string_view data) {
    if (declared_ >= 0 && sent_ + static_cast<int64_t>(data.size()) > declared_) return false;
    std::vector<asio::const_buffer> bufs;
    std::string chunkHead;
    if (chunked_) {
        chunkHead = fmt::format("{:x}\r\n", data.size());
        bufs.push_back(asio::buffer(chunkHead));
    }
    bufs.push_back(asio::buffer(data.data(), data.size()));
    if (chunked_) bufs.push_back(asio::buffer("\r\n", 2));
    if (!send(bufs)) return fail();
    sent_ += data.size();
    return true;
}

}  // namespace selvane::http::httpimpl
