// A WebSocket connection as one byte stream for the yamux session: every
// write is one binary message, reads hand out the bytes of the binary
// messages in order, and the end is a normal closure (1000). The client
// dials ws or wss (certificates and host names verified against the system
// store) with a deadline and optional headers; the server side takes a
// socket whose upgrade request the HTTP server already read. Each
// connection runs its own event loop on one thread.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/beast/http/fields.hpp>

#include "core/context.hpp"
#include "core/error.hpp"
#include "tunnel/yamux.hpp"

namespace selvane::tunnel {

struct WebSocketDialResult {
    std::unique_ptr<yamux::Transport> transport;
    // The transport's event loop, for work that should run beside its
    // session without a hand-off to another thread. Work left on it when the
    // session ends gets a moment to finish before the loop stops.
    boost::asio::any_io_executor executor;
    // Set when the peer answered the handshake with an HTTP status other
    // than 101: its status line ("403 Forbidden").
    std::string rejectedStatus;
    std::optional<Error> err;
};

// Dials url ("ws://" or "wss://"); headers are "Name: value" lines. Ends at
// the timeout or when ctx ends.
WebSocketDialResult dialWebSocket(const Context& ctx, const std::string& url, const std::vector<std::string>& headers,
                                  std::chrono::milliseconds timeout);

// Accepts the upgrade of a request already read from fd (the socket is
// owned from here on); answers the handshake and returns the transport.
Result<std::unique_ptr<yamux::Transport>> acceptWebSocket(int fd, const std::string& target,
                                                          const boost::beast::http::fields& headers,
                                                          std::chrono::milliseconds timeout);

}  // namespace selvane::tunnel
