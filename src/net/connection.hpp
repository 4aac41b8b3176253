// Connection: one TCP stream with a 64 KiB read buffer, and the framed and buffered message
// exchange over it, shared by the client and the server.
#pragma once

#include <asio.hpp>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "net/buffered_scan.hpp"
#include "net/transport_type.hpp"
#include "protocol/io_error.hpp"
#include "protocol/protocol_type.hpp"
#include "result.hpp"

namespace velmora::net {

using asio::ip::tcp;
using protocol::ProtocolType;

template <class T>
using IoResult = Result<T, IoError>;
using IoStatus = Status<IoError>;
// One message as it travels; empty means "no message" (the peer ended the stream first).
using Message = std::vector<std::uint8_t>;

inline constexpr std::size_t kStreamBufferSize = 65536;
// The framed length prefix is a signed 32-bit number.
inline constexpr std::size_t kMaxFramedPayload = 0x7FFFFFFF;

// The I/O error of a failed socket operation (end of stream, reset and broken pipe keep their
// own kinds so that the server can end such connections quietly).
IoError io_error_from(const std::error_code& ec);

class Connection {
public:
    explicit Connection(tcp::socket socket);
    // Shuts the sending direction down (the peer sees end of stream) and closes the socket.
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    tcp::socket& socket() noexcept { return socket_; }

    // Writes one message and flushes it: framed, the 4-byte big-endian length and the
    // payload; buffered, the payload alone. Both go out in one gathered write, so the whole
    // message is on the socket when this completes.
    asio::awaitable<IoStatus> send_message(std::span<const std::uint8_t> payload, TransportType transport);

    // Reads one message: a frame's payload, or one buffered message delimited by scanning it
    // with the protocol's scanner. An empty result means "no message".
    asio::awaitable<IoResult<Message>> recv_message(TransportType transport, ProtocolType protocol, Side side);

private:
    // Refills the empty read buffer; 0 at end of stream.
    asio::awaitable<IoResult<std::size_t>> fill();
    asio::awaitable<IoResult<Message>> recv_framed();
    template <class Scanner>
    asio::awaitable<IoResult<Message>> recv_scanned(Scanner scanner);

    std::span<const std::uint8_t> buffered() const noexcept {
        return {read_buffer_.get() + read_pos_, read_end_ - read_pos_};
    }

    tcp::socket socket_;
    std::unique_ptr<std::uint8_t[]> read_buffer_;
    std::size_t read_pos_ = 0;
    std::size_t read_end_ = 0;
};

// Resolves host and port and connects to the first address that accepts, blocking the
// calling thread; the socket belongs to `context` and has TCP_NODELAY set. The error text is
// "connect to host:port: <system text>".
IoResult<tcp::socket> connect_tcp(asio::io_context& context, const std::string& host, std::uint16_t port);

// Runs `op` on `context` from the calling thread until it completes (the client's runtime
// is driven this way: one caller at a time). Exceptions from the operation (allocation
// failures) are rethrown here.
template <class T>
T run_to_completion(asio::io_context& context, asio::awaitable<T> op) {
    std::optional<T> result;
    std::exception_ptr failure;
    asio::co_spawn(
        context, [&]() -> asio::awaitable<void> { result.emplace(co_await std::move(op)); },
        [&](std::exception_ptr e) { failure = e; });
    context.restart();
    context.run();
    if (failure) std::rethrow_exception(failure);
    return std::move(*result);
}

}  // namespace velmora::net
