// Framed and buffered message exchange over a TCP stream.
#include "net/connection.hpp"

#include <algorithm>
#include <cstring>

namespace velmora::net {
namespace {

// The error for a frame payload cut short by the end of the stream.
IoError early_eof() { return IoError{IoErrorKind::UnexpectedEof, "early eof"}; }

}  // namespace

// Only these three codes keep their own kinds; every other code becomes Other. Each error uses the
// system's text as its message.
IoError io_error_from(const std::error_code& ec) {
    if (ec == asio::error::eof) return IoError{IoErrorKind::UnexpectedEof, ec.message()};
    if (ec == asio::error::connection_reset) return IoError{IoErrorKind::ConnectionReset, ec.message()};
    if (ec == asio::error::broken_pipe) return IoError{IoErrorKind::BrokenPipe, ec.message()};
    return IoError{IoErrorKind::Other, ec.message()};
}

// The 64 KiB read buffer is allocated once per connection and reused by every read.
Connection::Connection(tcp::socket socket)
    : socket_(std::move(socket)), read_buffer_(std::make_unique<std::uint8_t[]>(kStreamBufferSize)) {}

Connection::~Connection() {
    std::error_code ignored;
    // Errors are ignored so that close still runs on a socket that is already broken.
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
    socket_.close(ignored);
}

asio::awaitable<IoStatus> Connection::send_message(std::span<const std::uint8_t> payload, TransportType transport) {
    std::error_code ec;
    if (transport == TransportType::Framed) {
        // The limit keeps the length positive as a signed 32-bit number, which is how recv_framed
        // reads the prefix back.
        if (payload.size() > kMaxFramedPayload)
            co_return Err{IoError{IoErrorKind::InvalidInput,
                                  "message of " + std::to_string(payload.size()) +
                                      " bytes is too large for a frame (at most 2147483647)"}};
        const auto n = static_cast<std::uint32_t>(payload.size());
        // Big-endian: a 300-byte payload gets the prefix 00 00 01 2C.
        const std::uint8_t prefix[4] = {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
                                        static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
        const std::array<asio::const_buffer, 2> parts{asio::buffer(prefix), asio::buffer(payload.data(), payload.size())};
        co_await asio::async_write(socket_, parts, asio::redirect_error(asio::use_awaitable, ec));
    } else {
        co_await asio::async_write(socket_, asio::buffer(payload.data(), payload.size()),
                                   asio::redirect_error(asio::use_awaitable, ec));
    }
    if (ec) co_return Err{io_error_from(ec)};
    co_return Unit{};
}

// Called only when read_pos_ has reached read_end_, because the whole buffer is overwritten from
// its start.
asio::awaitable<IoResult<std::size_t>> Connection::fill() {
    std::error_code ec;
    const std::size_t n = co_await socket_.async_read_some(asio::buffer(read_buffer_.get(), kStreamBufferSize),
                                                           asio::redirect_error(asio::use_awaitable, ec));
    // The positions are reset on every outcome, so buffered() never shows bytes from an earlier
    // fill.
    read_pos_ = 0;
    read_end_ = n;
    // End of stream is reported as 0 bytes rather than as an error, so each reader decides whether
    // ending there is clean.
    if (ec == asio::error::eof) co_return std::size_t{0};
    if (ec) co_return Err{io_error_from(ec)};
    co_return n;
}

asio::awaitable<IoResult<Message>> Connection::recv_message(TransportType transport, ProtocolType protocol,
                                                            Side side) {
    // Framed reads use neither the protocol nor the side.
    if (transport == TransportType::Framed) co_return co_await recv_framed();
    switch (protocol) {
        case ProtocolType::Binary: co_return co_await recv_scanned(BinaryMessageScanner(side));
        case ProtocolType::JSON: co_return co_await recv_scanned(JsonMessageScanner());
        case ProtocolType::Compact: break;
    }
    co_return Err{buffered_compact_unsupported()};
}

asio::awaitable<IoResult<Message>> Connection::recv_framed() {
    // The length prefix may arrive in pieces; the stream ending before it is complete means
    // there is no message.
    std::uint8_t prefix[4];
    std::size_t have = 0;
    while (have < 4) {
        // Bytes left in the read buffer by an earlier fill are used before the socket is read
        // again.
        if (read_pos_ == read_end_) {
            auto n = co_await fill();
            if (!n) co_return Err{std::move(n).error()};
            // The stream ended before the prefix was complete, even partway through it: no
            // message.
            if (*n == 0) co_return Message{};
        }
        const std::size_t take = std::min(4 - have, read_end_ - read_pos_);
        std::memcpy(prefix + have, read_buffer_.get() + read_pos_, take);
        read_pos_ += take;
        have += take;
    }
    const auto length = static_cast<std::int32_t>((std::uint32_t{prefix[0]} << 24) | (std::uint32_t{prefix[1]} << 16) |
                                                  (std::uint32_t{prefix[2]} << 8) | std::uint32_t{prefix[3]});
    // A zero length, or any prefix with its top bit set (negative as int32), is treated as no
    // message rather than as an error.
    if (length <= 0) co_return Message{};

    // The payload buffer grows with what arrives, never with what the length announces: a
    // peer that announces 2 GB and sends ten bytes costs ten bytes.
    const auto total = static_cast<std::size_t>(length);
    Message payload;
    // Part of the payload may already sit in the read buffer behind the prefix, and it is used
    // first. Bytes past the payload stay there for the next message.
    const std::size_t from_buffer = std::min(total, read_end_ - read_pos_);
    payload.assign(read_buffer_.get() + read_pos_, read_buffer_.get() + read_pos_ + from_buffer);
    read_pos_ += from_buffer;
    while (payload.size() < total) {
        // Read straight into the payload, in steps that at most double what has arrived.
        const std::size_t step = std::min(total - payload.size(), std::max(kStreamBufferSize, payload.size()));
        const std::size_t at = payload.size();
        payload.resize(at + step);
        std::error_code ec;
        const std::size_t n = co_await socket_.async_read_some(asio::buffer(payload.data() + at, step),
                                                               asio::redirect_error(asio::use_awaitable, ec));
        // Shrinking to the bytes actually read keeps the size equal to what has arrived, also on
        // error.
        payload.resize(at + n);
        // End of stream after the prefix means a truncated frame, which is an error, unlike an end
        // before the prefix.
        if (ec == asio::error::eof) co_return Err{early_eof()};
        if (ec) co_return Err{io_error_from(ec)};
    }
    co_return payload;
}

// Each message gets a new scanner, so no scan state carries from one message to the next. Only
// unread bytes in read_buffer_ do.
template <class Scanner>
asio::awaitable<IoResult<Message>> Connection::recv_scanned(Scanner scanner) {
    Message message;
    message.reserve(256);
    for (;;) {
        if (read_pos_ == read_end_) {
            auto n = co_await fill();
            if (!n) co_return Err{std::move(n).error()};
            if (*n == 0) {
                // At end of stream the scanner decides between no message and the error of a
                // message cut short.
                EndOfStream end = scanner.end_of_stream();
                if (end.empty_message) co_return Message{};
                co_return Err{std::move(*end.error)};
            }
        }
        std::size_t consumed = 0;
        const ScanState state = scanner.feed(buffered(), message, consumed);
        // Advancing by consumed alone leaves any bytes after a finished message in the buffer for
        // the next recv_message.
        read_pos_ += consumed;
        if (state == ScanState::Done) co_return message;
        // On NeedMore the scanner has taken every buffered byte, so the next round refills the
        // buffer.
        if (state == ScanState::Failed) co_return Err{scanner.error()};
    }
}

IoResult<tcp::socket> connect_tcp(asio::io_context& context, const std::string& host, std::uint16_t port) {
    const std::string service = std::to_string(port);
    auto failed = [&](const std::error_code& ec) {
        return Err{IoError{IoErrorKind::Other, "connect to " + host + ":" + service + ": " + ec.message()}};
    };
    std::error_code ec;
    tcp::resolver resolver(context);
    // Resolution and connection both block. Either failure produces the same message form, naming
    // the host and port.
    const auto endpoints = resolver.resolve(host, service, ec);
    if (ec) return failed(ec);
    tcp::socket socket(context);
    // Tries the resolved endpoints in order until one connects.
    asio::connect(socket, endpoints, ec);
    if (ec) return failed(ec);
    socket.set_option(tcp::no_delay(true), ec);  // a failure only costs latency
    return socket;
}

}  // namespace velmora::net
