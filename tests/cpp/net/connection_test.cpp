// Framed and buffered exchange over a real loopback connection: one side is a Connection,
// the other a raw socket that writes exactly the bytes a test needs.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net/connection.hpp"

namespace velmora::net {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Each test gets a fresh connected pair on 127.0.0.1. The Connection under test holds the client
// end and `raw` holds the accepted end, so a test can write any bytes, malformed ones included,
// straight at the Connection.
class Loopback : public ::testing::Test {
protected:
    void SetUp() override {
        // Port 0 lets the system pick a free port. The acceptor lives only inside SetUp, so after
        // the one accept below nothing listens on that port.
        tcp::acceptor acceptor(context, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
        const auto port = acceptor.local_endpoint().port();
        auto connected = connect_tcp(context, "127.0.0.1", port);
        ASSERT_TRUE(connected) << connected.error().message;
        raw = std::make_unique<tcp::socket>(acceptor.accept());
        conn = std::make_unique<Connection>(std::move(*connected));
    }

    // asio::write blocks until every byte is written. The half-close after it lets the Connection
    // see end of stream right after these bytes, which is what turns a short read into "early eof"
    // or an empty message.
    void peer_sends(const Bytes& bytes, bool then_close = true) {
        asio::write(*raw, asio::buffer(bytes));
        if (then_close) raw->shutdown(tcp::socket::shutdown_send);
    }
    IoResult<Message> receive(TransportType t, ProtocolType p = ProtocolType::Binary, Side side = Side::Client) {
        return run_to_completion(context, conn->recv_message(t, p, side));
    }

    // Declared before the sockets so it is destroyed after them, because members are destroyed in
    // reverse order.
    asio::io_context context;
    std::unique_ptr<tcp::socket> raw;
    std::unique_ptr<Connection> conn;
};

TEST_F(Loopback, FramedSendWritesLengthThenPayloadInOneMessage) {
    const Bytes payload = {1, 2, 3};
    // Framed output is a four-byte big-endian length (3) and then the payload, while buffered
    // output is the payload alone: ten bytes in all.
    ASSERT_TRUE(run_to_completion(context, conn->send_message(payload, TransportType::Framed)));
    ASSERT_TRUE(run_to_completion(context, conn->send_message(payload, TransportType::Buffered)));
    Bytes got(10);
    asio::read(*raw, asio::buffer(got));
    EXPECT_EQ(got, (Bytes{0, 0, 0, 3, 1, 2, 3, 1, 2, 3}));
}

TEST_F(Loopback, FramedReceiveOutcomes) {
    // Two frames back to back, a zero length (no message, 4 bytes consumed), then a frame
    // cut short.
    peer_sends({0, 0, 0, 2, 9, 8, 0, 0, 0, 1, 7, 0, 0, 0, 0, 0, 0, 0, 10, 1, 2, 3});
    auto first = receive(TransportType::Framed);
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, (Bytes{9, 8}));
    auto second = receive(TransportType::Framed);
    ASSERT_TRUE(second);
    EXPECT_EQ(*second, (Bytes{7}));
    auto zero = receive(TransportType::Framed);
    ASSERT_TRUE(zero);
    EXPECT_TRUE(zero->empty());
    // This frame announces 10 bytes, but only 3 follow before the peer closes.
    auto cut = receive(TransportType::Framed);
    ASSERT_FALSE(cut);
    EXPECT_EQ(cut.error().message, "early eof");
    EXPECT_EQ(cut.error().kind, IoErrorKind::UnexpectedEof);
}

TEST_F(Loopback, NegativeLengthOrClosedStreamIsNoMessage) {
    // 0x80000000 is negative as a signed 32-bit length. It gives an empty message, not an error,
    // and so does the closed stream after it.
    peer_sends({0x80, 0, 0, 0});
    auto negative = receive(TransportType::Framed);
    ASSERT_TRUE(negative);
    EXPECT_TRUE(negative->empty());
    auto closed = receive(TransportType::Framed);
    ASSERT_TRUE(closed);
    EXPECT_TRUE(closed->empty());
}

TEST_F(Loopback, AnnouncedLengthReservesOnlyWhatArrives) {
    // 0x7fffffff announces 2147483647 bytes while only ten follow, so the read must stop with
    // early eof after those ten.
    Bytes input = {0x7f, 0xff, 0xff, 0xff};
    input.insert(input.end(), 10, 'x');
    peer_sends(input);
    auto r = receive(TransportType::Framed);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "early eof");
}

TEST_F(Loopback, LargeFrameArrivesWhole) {
    Bytes payload(3 * kStreamBufferSize + 17);
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i * 7);
    // The header 0x00030011 is 196625, which is 3 * 65536 + 17. It matches the payload size only
    // while kStreamBufferSize is 65536, so change the two together.
    Bytes framed = {0, 0x03, 0x00, 0x11};
    framed.insert(framed.end(), payload.begin(), payload.end());
    peer_sends(framed);
    auto r = receive(TransportType::Framed);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, payload);
}

TEST_F(Loopback, BufferedReceiveByProtocolAndSide) {
    // A Binary message whose bytes arrive together with the start of the next one.
    Bytes message = {0x80, 1, 0, 2, 0, 0, 0, 1, 'm', 0, 0, 0, 5, 8, 0, 0, 0, 0, 0, 42, 0};
    // A REPLY (type 2) named "m" with sequence id 5 and one i32 field, id 0, holding 42, then the
    // stop byte: 21 bytes. The two extra bytes start the next header.
    Bytes input = message;
    input.insert(input.end(), {0x80, 1});
    peer_sends(input);
    auto r = receive(TransportType::Buffered);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, message);
    // What is left is two bytes of a header: an error on the client, no message on the server.
    auto server = receive(TransportType::Buffered, ProtocolType::Binary, Side::Server);
    // Two bytes fall short of the four-byte version word, so the server side reports an empty
    // message rather than an error.
    ASSERT_TRUE(server);
    EXPECT_TRUE(server->empty());
}

TEST_F(Loopback, BufferedJsonAndCompact) {
    peer_sends({' ', '[', '1', ']', '{', '}'});
    // Compact is refused with InvalidInput before anything is read, so all six bytes stay for the
    // JSON reads. The third JSON read meets only the end of stream and returns empty.
    auto compact = receive(TransportType::Buffered, ProtocolType::Compact);
    ASSERT_FALSE(compact);
    EXPECT_EQ(compact.error().message, "buffered RPC transport currently supports Binary and JSON protocols");
    EXPECT_EQ(compact.error().kind, IoErrorKind::InvalidInput);
    auto a = receive(TransportType::Buffered, ProtocolType::JSON);
    auto b = receive(TransportType::Buffered, ProtocolType::JSON);
    auto c = receive(TransportType::Buffered, ProtocolType::JSON);
    ASSERT_TRUE(a && b && c);
    EXPECT_EQ(*a, (Bytes{'[', '1', ']'}));
    EXPECT_EQ(*b, (Bytes{'{', '}'}));
    EXPECT_TRUE(c->empty());
}

TEST_F(Loopback, ClientSeesEarlyEofForAnEmptyBufferedBinaryStream) {
    peer_sends({});
    auto r = receive(TransportType::Buffered);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "early eof");
}

TEST(Connect, RefusedConnectionNamesTheAddress) {
    asio::io_context context;
    std::uint16_t port;
    {
        tcp::acceptor a(context, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
        port = a.local_endpoint().port();
    }
    auto r = connect_tcp(context, "127.0.0.1", port);
    ASSERT_FALSE(r);
    // rfind from position 0 matches only at the start, so this is a prefix check; the system's
    // reason after ": " is not compared.
    EXPECT_EQ(r.error().message.rfind("connect to 127.0.0.1:" + std::to_string(port) + ": ", 0), 0u)
        << r.error().message;
}

}  // namespace
}  // namespace velmora::net
