// Buffered-message scanners fed in every chunking: where a message ends, what its bytes are,
// and how malformed or truncated input is reported on each side.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net/buffered_scan.hpp"

namespace velmora::net {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes be32(std::int32_t v) {
    auto u = static_cast<std::uint32_t>(v);
    return {static_cast<std::uint8_t>(u >> 24), static_cast<std::uint8_t>(u >> 16), static_cast<std::uint8_t>(u >> 8),
            static_cast<std::uint8_t>(u)};
}
Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}
Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

// A CALL header for "m" with sequence id 7.
Bytes header() { return cat({{0x80, 0x01, 0x00, 0x01}, be32(1), text("m"), be32(7)}); }

struct Outcome {
    ScanState state;
    Bytes message;
    std::size_t consumed;  // bytes of the input taken in total
    std::string error;
    IoErrorKind kind = IoErrorKind::Other;
    bool empty_at_eof = false;
};

// Feeds `input` in chunks of `chunk` bytes; at the end of the input, reports the end of stream.
template <class Scanner>
Outcome scan(Scanner scanner, const Bytes& input, std::size_t chunk) {
    Outcome o{ScanState::NeedMore, {}, 0, {}};
    while (o.consumed < input.size()) {
        const std::size_t n = std::min(chunk, input.size() - o.consumed);
        std::size_t used = 0;
        o.state = scanner.feed(std::span<const std::uint8_t>(input.data() + o.consumed, n), o.message, used);
        o.consumed += used;
        if (o.state == ScanState::Failed) {
            o.error = scanner.error().message;
            o.kind = scanner.error().kind;
            return o;
        }
        if (o.state == ScanState::Done) return o;
        EXPECT_EQ(used, n);
    }
    EndOfStream end = scanner.end_of_stream();
    o.empty_at_eof = end.empty_message;
    if (end.error) {
        o.error = end.error->message;
        o.kind = end.error->kind;
    }
    return o;
}

const std::size_t kChunks[] = {1, 2, 3, 7, 64, 100000};

TEST(BinaryScanner, FindsTheEndOfEveryValueKindInAnyChunking) {
    // Fields: bool, byte, double, i16, i32, i64, string, struct{i32}, map<i32,string>{1},
    // list<i64> with count -1 (header only), set<string> empty, then stop; then the next message.
    Bytes body = cat({{2, 0, 1, 1}, {3, 0, 2, 0xff}, {4, 0, 3}, Bytes(8, 0x40), {6, 0, 4, 0, 5}, {8, 0, 5}, be32(9),
                      {10, 0, 6}, Bytes(8, 1), {11, 0, 7}, be32(3), text("a]}"), {12, 0, 8, 8, 0, 1}, be32(2), {0},
                      {13, 0, 9, 8, 11}, be32(1), be32(4), be32(2), text("hi"), {15, 0, 10, 10}, be32(-1),
                      {14, 0, 11, 11}, be32(0), {0}});
    Bytes message = cat({header(), body});
    Bytes input = cat({message, header()});
    for (std::size_t chunk : kChunks) {
        for (Side side : {Side::Client, Side::Server}) {
            Outcome o = scan(BinaryMessageScanner(side), input, chunk);
            ASSERT_EQ(o.state, ScanState::Done) << chunk << " " << o.error;
            EXPECT_EQ(o.message, message);
            EXPECT_EQ(o.consumed, message.size());
        }
    }
}

TEST(BinaryScanner, TruncationAtEveryOffsetIsAnEndOfFileError) {
    Bytes message = cat({header(), {11, 0, 1}, be32(2), text("ok"), {2, 0, 2, 1}, {0}});
    for (std::size_t cut = 0; cut < message.size(); ++cut) {
        Bytes input(message.begin(), message.begin() + static_cast<std::ptrdiff_t>(cut));
        Outcome client = scan(BinaryMessageScanner(Side::Client), input, 3);
        Outcome server = scan(BinaryMessageScanner(Side::Server), input, 3);
        ASSERT_EQ(client.state, ScanState::NeedMore) << cut;
        EXPECT_EQ(client.kind, IoErrorKind::UnexpectedEof) << cut;
        EXPECT_FALSE(client.empty_at_eof);
        if (cut < 4) {
            EXPECT_TRUE(server.empty_at_eof) << cut;
            EXPECT_EQ(client.error, "early eof");
        } else {
            EXPECT_FALSE(server.empty_at_eof) << cut;
            EXPECT_EQ(server.error, client.error) << cut;
        }
    }
}

TEST(BinaryScanner, EndOfFileTextsFollowTheReadSize) {
    const Bytes h = header();
    struct Case {
        Bytes input;
        const char* text;
    } cases[] = {
        {h, "unexpected end of file"},                        // field type byte
        {cat({h, {8, 0}}), "unexpected end of file"},         // inside the field id
        {cat({h, {2, 0, 1}}), "unexpected end of file"},      // a bool value
        {cat({h, {8, 0, 1, 0, 0}}), "early eof"},             // inside an i32
        {cat({h, {11, 0, 1}, be32(5), text("ab")}), "early eof"},  // inside a string
        {cat({h, {15, 0, 1, 8}}), "early eof"},               // inside a list header
        {Bytes{0x80, 0x01, 0x00, 0x01, 0, 0}, "early eof"},   // inside the name length
    };
    for (const Case& c : cases) {
        Outcome o = scan(BinaryMessageScanner(Side::Client), c.input, 1);
        EXPECT_EQ(o.error, c.text);
        EXPECT_EQ(o.kind, IoErrorKind::UnexpectedEof);
    }
}

TEST(BinaryScanner, UnknownTypeBytesAreRefusedWithEachSidesText) {
    const Bytes inputs[] = {
        cat({header(), {7, 0, 1}}),                         // field type
        cat({header(), {15, 0, 1, 7}, be32(1)}),            // list element type
        cat({header(), {13, 0, 1, 8, 0}, be32(1), be32(1)}),  // map value type 0
    };
    const char* codes[] = {"07", "07", "00"};
    for (std::size_t i = 0; i < std::size(inputs); ++i) {
        Outcome client = scan(BinaryMessageScanner(Side::Client), inputs[i], 5);
        Outcome server = scan(BinaryMessageScanner(Side::Server), inputs[i], 5);
        EXPECT_EQ(client.error, std::string("Unknown field type byte 0x") + codes[i]);
        EXPECT_EQ(server.error, std::string("Unknown field type byte 0x") + codes[i] + " in buffered stream");
        EXPECT_EQ(client.kind, IoErrorKind::InvalidData);
    }
    // An empty list of an unknown element type reads no element and is accepted.
    Outcome empty = scan(BinaryMessageScanner(Side::Client), cat({header(), {15, 0, 1, 7}, be32(0), {0}}), 5);
    EXPECT_EQ(empty.state, ScanState::Done);
}

TEST(BinaryScanner, HostileLengthsAndNesting) {
    // A negative name length is an error, not a size.
    Outcome negative = scan(BinaryMessageScanner(Side::Client), cat({{0x80, 1, 0, 1}, be32(-5), Bytes(20, 0)}), 4);
    EXPECT_EQ(negative.state, ScanState::Failed);
    EXPECT_EQ(negative.error, "Negative message name length: -5");

    // A string announced at 4 GB with ten bytes behind it holds only what arrived.
    Outcome huge = scan(BinaryMessageScanner(Side::Client), cat({header(), {11, 0, 1}, be32(-1), Bytes(10, 'x')}), 4);
    EXPECT_EQ(huge.error, "early eof");
    EXPECT_EQ(huge.message.size(), header().size() + 3 + 4 + 10);
    EXPECT_LT(huge.message.capacity(), std::size_t{4096});

    // 63 nested structs inside the body make 64 levels: accepted; one more is refused.
    auto nested = [&](int levels) {
        Bytes b = header();
        for (int i = 0; i < levels; ++i) b.insert(b.end(), {12, 0, 1});
        b.insert(b.end(), static_cast<std::size_t>(levels) + 1, 0);
        return b;
    };
    EXPECT_EQ(scan(BinaryMessageScanner(Side::Client), nested(63), 1000).state, ScanState::Done);
    Outcome deep = scan(BinaryMessageScanner(Side::Client), nested(64), 1000);
    EXPECT_EQ(deep.state, ScanState::Failed);
    EXPECT_EQ(deep.error, "Nesting depth exceeds 64 in buffered message");
    // Lists count as levels too.
    Bytes lists = header();
    lists.insert(lists.end(), {15, 0, 1});
    for (int i = 0; i < 70; ++i) {
        lists.push_back(15);
        auto one = be32(1);
        lists.insert(lists.end(), one.begin(), one.end());
    }
    EXPECT_EQ(scan(BinaryMessageScanner(Side::Client), lists, 1000).state, ScanState::Failed);
}

TEST(JsonScanner, DelimitsByBracketsOutsideStrings) {
    const std::string message = R"([1,"m",1,0,{"1":{"str":"a]}\"["}}])";
    const std::string input = " \n\t\r" + message + "  [1]";
    for (std::size_t chunk : kChunks) {
        Outcome o = scan(JsonMessageScanner(), text(input), chunk);
        ASSERT_EQ(o.state, ScanState::Done) << chunk;
        EXPECT_EQ(o.message, text(message));
        EXPECT_EQ(o.consumed, 4 + message.size());
    }
}

TEST(JsonScanner, StartEndAndDepthErrors) {
    Outcome bad = scan(JsonMessageScanner(), text("  x[]"), 2);
    EXPECT_EQ(bad.error, "expected JSON object or array at start of buffered message");
    EXPECT_EQ(bad.kind, IoErrorKind::InvalidData);

    Outcome blank = scan(JsonMessageScanner(), text(" \n "), 1);
    EXPECT_TRUE(blank.empty_at_eof);
    EXPECT_TRUE(blank.error.empty());

    Outcome cut = scan(JsonMessageScanner(), text("[1,\"m\""), 2);
    EXPECT_FALSE(cut.empty_at_eof);
    EXPECT_EQ(cut.kind, IoErrorKind::UnexpectedEof);

    EXPECT_EQ(scan(JsonMessageScanner(), text(std::string(128, '[') + std::string(128, ']')), 50).state,
              ScanState::Done);
    Outcome deep = scan(JsonMessageScanner(), text(std::string(129, '[')), 50);
    EXPECT_EQ(deep.state, ScanState::Failed);
    EXPECT_EQ(deep.error, "JSON nesting depth exceeds 128 in buffered message");
}

}  // namespace
}  // namespace velmora::net
