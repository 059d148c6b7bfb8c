// A yamux stream as a synchronous stream for Beast's HTTP reader and writer.
#pragma once

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/system/error_code.hpp>

#include <memory>
#include <string>

#include "core/throw_on_error.hpp"
#include "tunnel/yamux.hpp"

namespace selvane::tunnel {

// Adapts a shared yamux stream to Beast's synchronous read and write stream interface, turning any
// failed stream call into connection_reset.
struct YamuxStreamIO {
    std::shared_ptr<yamux::Stream> stream;

    template <class MutableBufferSequence>
    size_t read_some(const MutableBufferSequence& buffers, boost::system::error_code& ec) {
        ec = {};
        // Only the first non-empty buffer is filled, with one stream read per call; a short count
        // is normal and Beast calls again. A sequence of only empty buffers returns 0 with no
        // error.
        for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers);
             ++it) {
            boost::asio::mutable_buffer b(*it);
            if (b.size() == 0) continue;
            auto n = stream->read(static_cast<char*>(b.data()), b.size());
            if (!n) {
                ec = boost::asio::error::connection_reset;
                return 0;
            }
            // A zero-byte read means the peer ended the stream, so it is reported as eof.
            if (*n == 0) ec = boost::asio::error::eof;
            return *n;
        }
        return 0;
    }
    template <class MutableBufferSequence>
    size_t read_some(const MutableBufferSequence& buffers) {
        // This overload without an error code is built on the one above through throwOnError.
        return throwOnError([&](auto& ec) { return read_some(buffers, ec); });
    }
    // A serialized header comes as a buffer per field: joined, it leaves as
    // one frame instead of a dozen small ones the peer would wake for.
    template <class ConstBufferSequence>
    size_t write_some(const ConstBufferSequence& buffers, boost::system::error_code& ec) {
        ec = {};
        size_t total = boost::asio::buffer_size(buffers);
        if (total == 0) return 0;
        auto first = boost::asio::const_buffer(*boost::asio::buffer_sequence_begin(buffers));
        Status st = ok();
        // A single buffer holding every byte is written without a copy; otherwise, for example,
        // buffers of 40, 20 and 2 bytes become one 62-byte string.
        if (first.size() == total) {
            st = stream->write(std::string_view(static_cast<const char*>(first.data()), total));
        } else {
            std::string joined(total, '\0');
            boost::asio::buffer_copy(boost::asio::buffer(joined), buffers);
            st = stream->write(joined);
        }
        if (!st) {
            ec = boost::asio::error::connection_reset;
            return 0;
        }
        // The stream's write returns no count, so on success all total bytes count as written.
        return total;
    }
    template <class ConstBufferSequence>
    size_t write_some(const ConstBufferSequence& buffers) {
        return throwOnError([&](auto& ec) { return write_some(buffers, ec); });
    }
};

}  // namespace selvane::tunnel
