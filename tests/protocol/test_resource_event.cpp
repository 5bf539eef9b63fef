/*
 * Fixes the wire format of a resource event message and the limits its encoder and decoder
 * enforce. A sample message and its hand-written bytes are compared in both directions, so a
 * matching mistake in encoder and decoder cannot hide. Small helpers assemble raw messages that
 * the encoder would refuse to produce, which lets the decoder be tested on its own. Table tests
 * then expect one specific error per broken rule, and the last tests cut a valid message at each
 * length and send random messages there and back.
 */
#include "protocol/resource_event.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <memory>
#include <cstring>
#include <functional>
#include <limits>
#include <random>

using namespace VekMP;
using namespace VekMP::Net;
using Bytes = std::vector<std::uint8_t>;

namespace {

// Holds one argument of each kind, in the order of the wire tags 0 to 4. The bytes within
// player_id and sequence all differ, so a swapped byte order or a mixed-up field shows in the
// encoded form. The encoder and truncation tests also start from this message, so it has to stay
// valid.
ResourceEventMessage sample() {
    ResourceEventMessage m;
    m.player_id = 0x11223344;
    m.sequence = 0x01020304;
    m.flags = 0x8001;
    m.resource = "res";
    m.event = "ev:1";
    m.arguments = {ScriptValue{}, ScriptValue{true}, ScriptValue{std::int64_t{-2}}, ScriptValue{0.5},
                   ScriptValue{std::string("hi")}};
    return m;
}

// The encoding of sample(), written out byte by byte.
const Bytes kSampleWire = {
    'Q', 'A', 'V', 'O', 38, 0, 18,             // header
    0x44, 0x33, 0x22, 0x11,                    // player id
    0x04, 0x03, 0x02, 0x01,                    // sequence
    3, 0, 4, 0, 5, 0,                          // R, E, N
    0x01, 0x80,                                // flags
    0x23, 0, 0, 0,                             // payload length 35
    'r', 'e', 's', 'e', 'v', ':', '1',         // names
    0,                                         // nil
    1, 1,                                      // true
    2, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,  // -2
    3, 0, 0, 0, 0, 0, 0, 0xE0, 0x3F,           // 0.5
    4, 2, 0, 0, 0, 'h', 'i',                   // "hi"
};

// Overwrites two bytes in place, low byte first. The buffer must already reach at + 2; nothing is
// appended. For example 38 becomes the bytes 38, 0.
void put_u16(Bytes& b, std::size_t at, std::uint16_t v) {
    b[at] = static_cast<std::uint8_t>(v);
    b[at + 1] = static_cast<std::uint8_t>(v >> 8);
}

// The four-byte counterpart, used mainly for the payload length at offset 23. For example 35 is
// stored as 0x23, 0, 0, 0. The buffer must already reach at + 4.
void put_u32(Bytes& b, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Wire bytes built by hand: names and a raw argument area, with a consistent head unless the
// caller changes it afterwards.
Bytes raw_message(std::string_view resource, std::string_view event, std::uint16_t count, const Bytes& args) {
    // The head takes 27 bytes: magic at 0, version at 4, type at 6, player id at 7, sequence at
    // 11, the three counts at 15, 17 and 19, flags at 21 and payload length at 23. Player id,
    // sequence and flags stay zero here because the decoder cases do not depend on them.
    Bytes b(27, 0);
    std::memcpy(b.data(), "QAVO", 4);
    put_u16(b, 4, 38);
    b[6] = 18;
    put_u16(b, 15, static_cast<std::uint16_t>(resource.size()));
    put_u16(b, 17, static_cast<std::uint16_t>(event.size()));
    // The lengths come from the names as passed, without any limit, so a caller can build a name
    // of 0 or 97 bytes and see the decoder refuse it.
    put_u16(b, 19, count);
    b.insert(b.end(), resource.begin(), resource.end());
    // Names follow each other with no separator or terminator; only the two lengths in the head
    // tell where the resource ends and the event begins.
    b.insert(b.end(), event.begin(), event.end());
    b.insert(b.end(), args.begin(), args.end());
    // The payload length covers names and arguments but not the head, so it can be filled in only
    // after both have been appended. With "res", "ev" and three argument bytes it is 3 + 2 + 3 =
    // 8.
    put_u32(b, 23, static_cast<std::uint32_t>(b.size() - 27));
    return b;
}

// Tag 3 followed by the bit pattern of the double, low byte first. Copying the bits without a
// check makes it possible to build infinities and NaN, which the encoder refuses to write.
Bytes double_arg(double v) {
    Bytes b{3};
    const auto bits = std::bit_cast<std::uint64_t>(v);
    for (int i = 0; i < 8; ++i) b.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
    return b;
}

// The length field and the number of bytes that follow are separate parameters so that they can
// disagree. string_arg(10, 9) promises ten bytes and supplies nine, which the decoder must report
// as truncated.
Bytes string_arg(std::uint32_t declared, std::size_t actual) {
    Bytes b{4};
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(declared >> (8 * i)));
    b.insert(b.end(), actual, 'x');
    return b;
}

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

}  // namespace

TEST(ResourceEvent, RoundTripIsByteExact) {
    Bytes out{9, 9, 9};  // previous content is replaced
    // Starts at a value other than None, so the check below proves that a successful call also
    // writes the error result.
    ResourceEventError error = ResourceEventError::OutOfMemory;
    ASSERT_TRUE(encode_resource_event_message(sample(), out, &error));
    EXPECT_EQ(error, ResourceEventError::None);
    EXPECT_EQ(out, kSampleWire);

    ResourceEventMessage decoded;
    ASSERT_TRUE(decode_resource_event_message(kSampleWire.data(), kSampleWire.size(), decoded, &error));
    EXPECT_EQ(decoded, sample());
    Bytes again;
    ASSERT_TRUE(encode_resource_event_message(decoded, again));
    EXPECT_EQ(again, kSampleWire);

    // Extremes survive a round trip exactly, in every tag.
    ResourceEventMessage big;
    // 0xE9 repeated is not valid UTF-8. It is accepted because names are limited by length and by
    // control bytes below 0x20, not by encoding.
    big.resource = std::string(96, '\xE9');
    big.event = std::string(128, '~');
    big.flags = 0xFFFF;
    big.arguments = {ScriptValue{std::numeric_limits<std::int64_t>::min()},
                     ScriptValue{std::numeric_limits<double>::denorm_min()}, ScriptValue{-0.0},
                     ScriptValue{std::numeric_limits<double>::max()}, ScriptValue{std::string()},
                     ScriptValue{std::string("\0\x01\xFF", 3)}, ScriptValue{false}};
    ASSERT_TRUE(encode_resource_event_message(big, out));
    ASSERT_TRUE(decode_resource_event_message(out.data(), out.size(), decoded));
    EXPECT_EQ(decoded, big);
    // -0.0 compares equal to 0.0, so the message comparison above cannot notice a lost sign.
    // Argument 2 is the negative zero, and its sign bit has to be looked at directly.
    EXPECT_TRUE(std::signbit(std::get<double>(decoded.arguments[2])));
    ASSERT_TRUE(encode_resource_event_message(decoded, again));
    EXPECT_EQ(again, out);
}

TEST(ResourceEvent, NoArgumentsIsHeadPlusNames) {
    ResourceEventMessage m;
    m.resource = "a";
    m.event = "bc";
    Bytes out;
    ASSERT_TRUE(encode_resource_event_message(m, out));
    // The names carry no terminators and an empty argument list adds no bytes, which gives 27 + 1
    // + 2 = 30.
    EXPECT_EQ(out.size(), 27u + 1 + 2);
}

TEST(ResourceEvent, EncoderLimits) {
    struct Case {
        const char* what;
        std::function<void(ResourceEventMessage&)> change;
        ResourceEventError expect;  // None = accepted
    };
    const std::string max_string(32768, 's');
    // Each row changes the valid sample in one respect, so the expected error can come from that
    // change only. In the last row both strings are within their own limit, but the sum 27 + 7 + 2
    // * (5 + 32768) = 65580 exceeds 65536, so the refusal must name the message size and not the
    // string.
    const Case cases[] = {
        {"96-byte resource", [](auto& m) { m.resource = std::string(96, 'r'); }, ResourceEventError::None},
        {"97-byte resource", [](auto& m) { m.resource = std::string(97, 'r'); }, ResourceEventError::ResourceNameLength},
        {"empty resource", [](auto& m) { m.resource.clear(); }, ResourceEventError::ResourceNameLength},
        {"128-byte event", [](auto& m) { m.event = std::string(128, 'e'); }, ResourceEventError::None},
        {"129-byte event", [](auto& m) { m.event = std::string(129, 'e'); }, ResourceEventError::EventNameLength},
        {"empty event", [](auto& m) { m.event.clear(); }, ResourceEventError::EventNameLength},
        {"tab in resource", [](auto& m) { m.resource = "a\tb"; }, ResourceEventError::ResourceNameByte},
        {"0xE9 in resource", [](auto& m) { m.resource = "caf\xE9"; }, ResourceEventError::None},
        {"0x7F in resource", [](auto& m) { m.resource = "a\x7F"; }, ResourceEventError::None},
        {"NUL in event", [](auto& m) { m.event = std::string("e\0v", 3); }, ResourceEventError::EventNameByte},
        {"0x1F in event", [](auto& m) { m.event = "\x1F"; }, ResourceEventError::EventNameByte},
        {"32 arguments", [](auto& m) { m.arguments.assign(32, ScriptValue{}); }, ResourceEventError::None},
        {"33 arguments", [](auto& m) { m.arguments.assign(33, ScriptValue{}); }, ResourceEventError::ArgumentCount},
        {"+inf", [](auto& m) { m.arguments = {std::numeric_limits<double>::infinity()}; },
         ResourceEventError::NonFiniteNumber},
        {"-inf", [](auto& m) { m.arguments = {-std::numeric_limits<double>::infinity()}; },
         ResourceEventError::NonFiniteNumber},
        {"NaN", [](auto& m) { m.arguments = {std::numeric_limits<double>::quiet_NaN()}; },
         ResourceEventError::NonFiniteNumber},
        {"32768-byte string", [&](auto& m) { m.arguments = {max_string}; }, ResourceEventError::None},
        {"32769-byte string", [&](auto& m) { m.arguments = {max_string + "s"}; }, ResourceEventError::StringTooLong},
        {"empty string", [](auto& m) { m.arguments = {std::string()}; }, ResourceEventError::None},
        {"total above 65536", [&](auto& m) { m.arguments = {max_string, max_string}; },
         ResourceEventError::MessageSize},
    };
    for (const Case& c : cases) {
        ResourceEventMessage m = sample();
        c.change(m);
        Bytes out;
        // Preset to an error that no row expects, so a call that forgets to report its result
        // fails the comparison in accepted and refused rows alike.
        ResourceEventError error = ResourceEventError::OutOfMemory;
        const bool ok = encode_resource_event_message(m, out, &error);
        EXPECT_EQ(ok, c.expect == ResourceEventError::None) << c.what;
        EXPECT_EQ(error, c.expect) << c.what << ": " << resource_event_error_name(error);
        // A refused message has no encoding to read back. An accepted one must also pass the
        // decoder, which keeps the limits of the two sides in step.
        if (!ok) continue;
        ResourceEventMessage back;
        EXPECT_TRUE(decode_resource_event_message(out.data(), out.size(), back)) << c.what;
        EXPECT_EQ(back, m) << c.what;
    }
}

TEST(ResourceEvent, LargestMessageIsExactly65536Bytes) {
    // Head 27 + names 2 + two strings: (1 + 4 + 32768) + (1 + 4 + n) = 65536.
    ResourceEventMessage m;
    m.resource = "r";
    m.event = "e";
    // n is 32729, below the 32768 limit for a single string. Adding one more byte further down is
    // therefore refused for the total of 65537 bytes and not for the length of the string.
    const std::size_t n = 65536 - 27 - 2 - 5 - 32768 - 5;
    m.arguments = {std::string(32768, 'a'), std::string(n, 'b')};
    Bytes out;
    ASSERT_TRUE(encode_resource_event_message(m, out));
    EXPECT_EQ(out.size(), 65536u);
    ResourceEventMessage back;
    EXPECT_TRUE(decode_resource_event_message(out.data(), out.size(), back));
    m.arguments[1] = std::string(n + 1, 'b');
    EXPECT_FALSE(encode_resource_event_message(m, out));
}

TEST(ResourceEvent, EncodeStringArgument) {
    // The initial 7 shows that this function appends, whereas the message encoder replaces what
    // the buffer held.
    Bytes out{7};
    EXPECT_TRUE(encode_event_string_argument(out, "ab"));
    EXPECT_EQ(out, (Bytes{7, 4, 2, 0, 0, 0, 'a', 'b'}));
    EXPECT_FALSE(encode_event_string_argument(out, std::string(32769, 'x')));
    // The refused string must leave the buffer as it was: the original byte, a tag, four length
    // bytes and two letters make 8. A half-written tag or length would show here.
    EXPECT_EQ(out.size(), 8u);
}

TEST(ResourceEvent, DecoderRules) {
    // Two complete arguments in three bytes: nil is the tag 0 alone, true is the tag 1 and a value
    // byte.
    const Bytes two_args = cat({{0}, {1, 1}});
    struct Case {
        const char* what;
        Bytes bytes;
        ResourceEventError expect;
    };
    // Takes the bytes by value and returns the changed copy, so the shared valid message can serve
    // as the base of many rows.
    auto with = [](Bytes b, std::function<void(Bytes&)> change) {
        change(b);
        return b;
    };
    const Bytes ok = raw_message("res", "ev", 2, two_args);
    // Apart from the fault being tested the rows are kept consistent, because the decoder reports
    // one error only. The 65537-byte row, for instance, has its payload length patched to match.
    // In "L shorter than names" the length 4 agrees with the buffer but cannot hold the five name
    // bytes. A declared string length of 0xFFFFFFFF with four bytes present must give
    // StringTooLong, so the limit is tested before the remaining size. Too few arguments give
    // Truncated, too many bytes give TrailingBytes.
    const std::vector<Case> cases = {
        {"valid", ok, ResourceEventError::None},
        {"26 bytes", Bytes(ok.begin(), ok.begin() + 26), ResourceEventError::MessageSize},
        {"65537 bytes", with(raw_message("r", "e", 1, string_arg(0, 0)),
                             [](Bytes& b) { b.resize(65537, 0); put_u32(b, 23, 65537 - 27); }),
         ResourceEventError::MessageSize},
        {"magic", with(ok, [](Bytes& b) { b[0] = 'q'; }), ResourceEventError::BadMagic},
        {"version 37", with(ok, [](Bytes& b) { b[4] = 37; }), ResourceEventError::BadVersion},
        {"type 17", with(ok, [](Bytes& b) { b[6] = 17; }), ResourceEventError::BadType},
        {"R = 0", raw_message("", "ev", 2, cat({two_args, {'x'}})), ResourceEventError::ResourceNameLength},
        {"R = 97", raw_message(std::string(97, 'r'), "ev", 2, two_args), ResourceEventError::ResourceNameLength},
        {"R = 96", raw_message(std::string(96, 'r'), "ev", 2, two_args), ResourceEventError::None},
        {"E = 0", raw_message("res", "", 2, two_args), ResourceEventError::EventNameLength},
        {"E = 129", raw_message("res", std::string(129, 'e'), 2, two_args), ResourceEventError::EventNameLength},
        {"E = 128", raw_message("res", std::string(128, 'e'), 2, two_args), ResourceEventError::None},
        {"N = 33", raw_message("res", "ev", 33, Bytes(33, 0)), ResourceEventError::ArgumentCount},
        {"N = 32", raw_message("res", "ev", 32, Bytes(32, 0)), ResourceEventError::None},
        {"L one more", with(ok, [](Bytes& b) { put_u32(b, 23, static_cast<std::uint32_t>(b.size() - 26)); }),
         ResourceEventError::PayloadLength},
        {"L one less", with(ok, [](Bytes& b) { put_u32(b, 23, static_cast<std::uint32_t>(b.size() - 28)); }),
         ResourceEventError::PayloadLength},
        {"L shorter than names", with(raw_message("res", "ev", 0, {}), [](Bytes& b) { b.pop_back(); put_u32(b, 23, 4); }),
         ResourceEventError::PayloadLength},
        {"tab in resource", raw_message("r\ts", "ev", 2, two_args), ResourceEventError::ResourceNameByte},
        {"0xE9 in resource", raw_message("r\xE9s", "ev", 2, two_args), ResourceEventError::None},
        {"NUL in event", raw_message("res", std::string("e\0", 2), 2, two_args), ResourceEventError::EventNameByte},
        {"tag 5", raw_message("res", "ev", 1, {5}), ResourceEventError::UnknownTag},
        {"tag 255", raw_message("res", "ev", 1, {255}), ResourceEventError::UnknownTag},
        {"bool 2", raw_message("res", "ev", 1, {1, 2}), ResourceEventError::BadBool},
        {"bool 0", raw_message("res", "ev", 1, {1, 0}), ResourceEventError::None},
        {"bool without byte", raw_message("res", "ev", 1, {1}), ResourceEventError::Truncated},
        {"integer of 7 bytes", raw_message("res", "ev", 1, {2, 1, 2, 3, 4, 5, 6, 7}), ResourceEventError::Truncated},
        {"number of 7 bytes", raw_message("res", "ev", 1, with(double_arg(1.0), [](Bytes& b) { b.pop_back(); })),
         ResourceEventError::Truncated},
        {"+inf", raw_message("res", "ev", 1, double_arg(std::numeric_limits<double>::infinity())),
         ResourceEventError::NonFiniteNumber},
        {"-inf", raw_message("res", "ev", 1, double_arg(-std::numeric_limits<double>::infinity())),
         ResourceEventError::NonFiniteNumber},
        {"NaN", raw_message("res", "ev", 1, double_arg(std::numeric_limits<double>::quiet_NaN())),
         ResourceEventError::NonFiniteNumber},
        {"signalling NaN", raw_message("res", "ev", 1, double_arg(std::bit_cast<double>(0x7FF0000000000001ull))),
         ResourceEventError::NonFiniteNumber},
        {"largest finite", raw_message("res", "ev", 1, double_arg(std::numeric_limits<double>::max())),
         ResourceEventError::None},
        {"string length field cut", raw_message("res", "ev", 1, {4, 1, 0}), ResourceEventError::Truncated},
        {"string 32768", raw_message("res", "ev", 1, string_arg(32768, 32768)), ResourceEventError::None},
        {"string 32769", raw_message("res", "ev", 1, string_arg(32769, 32769)), ResourceEventError::StringTooLong},
        {"string length 0xFFFFFFFF", raw_message("res", "ev", 1, string_arg(0xFFFFFFFFu, 4)),
         ResourceEventError::StringTooLong},
        {"string past the end", raw_message("res", "ev", 1, string_arg(10, 9)), ResourceEventError::Truncated},
        {"empty string", raw_message("res", "ev", 1, string_arg(0, 0)), ResourceEventError::None},
        {"count 3, two arguments", raw_message("res", "ev", 3, two_args), ResourceEventError::Truncated},
        {"count 2, spare byte", raw_message("res", "ev", 2, cat({two_args, {0}})), ResourceEventError::TrailingBytes},
        {"count 0, spare byte", raw_message("res", "ev", 0, {0}), ResourceEventError::TrailingBytes},
    };
    for (const Case& c : cases) {
        ResourceEventMessage out;
        ResourceEventError error = ResourceEventError::OutOfMemory;
        // An exact-size copy so a read past the end is caught by the sanitizer.
        const auto exact = std::make_unique<std::uint8_t[]>(c.bytes.size());
        std::memcpy(exact.get(), c.bytes.data(), c.bytes.size());
        const bool ok = decode_resource_event_message(exact.get(), c.bytes.size(), out, &error);
        EXPECT_EQ(ok, c.expect == ResourceEventError::None) << c.what;
        EXPECT_EQ(error, c.expect) << c.what << ": " << resource_event_error_name(error);
    }
    ResourceEventMessage out;
    // The size of 40 is above the 27-byte head, so it is the null pointer and not a short buffer
    // that has to cause the refusal.
    EXPECT_FALSE(decode_resource_event_message(nullptr, 40, out));
}

TEST(ResourceEvent, EveryTruncationOfAValidMessageFails) {
    Bytes wire;
    ResourceEventMessage m = sample();
    // The extra string makes the message 62 + 45 = 107 bytes long, so many of the cuts fall inside
    // string contents and not only at the start of an argument.
    m.arguments.push_back(std::string(40, 'z'));
    ASSERT_TRUE(encode_resource_event_message(m, wire));
    for (std::size_t size = 0; size < wire.size(); ++size) {
        Bytes cut(wire.begin(), wire.begin() + size);
        ResourceEventMessage out;
        // The payload length still describes the whole message here, so cuts of 27 bytes or more
        // contradict it and shorter ones lack a complete head.
        EXPECT_FALSE(decode_resource_event_message(cut.data(), cut.size(), out)) << size;
        // With the payload length patched to match, the arguments themselves run short.
        if (size >= 27 + 7) {
            // From 34 bytes on, the head and the seven name bytes are present. With the length
            // made consistent, the decoder gets as far as the arguments, and since the head still
            // promises six of them, it must run out of bytes in whichever one was cut.
            put_u32(cut, 23, static_cast<std::uint32_t>(size - 27));
            ResourceEventError error;
            EXPECT_FALSE(decode_resource_event_message(cut.data(), cut.size(), out, &error)) << size;
            EXPECT_EQ(error, ResourceEventError::Truncated) << size;
        }
    }
}

TEST(ResourceEvent, RandomMessagesRoundTrip) {
    // A fixed seed repeats the same 300 messages on each run, so the round number printed on
    // failure is enough to reproduce it.
    std::mt19937_64 rng(42);
    for (int round = 0; round < 300; ++round) {
        ResourceEventMessage m;
        m.player_id = static_cast<std::uint32_t>(rng());
        m.sequence = static_cast<std::uint32_t>(rng());
        m.flags = static_cast<std::uint16_t>(rng());
        // Stays within what the encoder accepts: 1 to 96 bytes, all the same character from 0x20
        // to 0xFF.
        m.resource.assign(1 + rng() % 96, static_cast<char>(0x20 + rng() % 0xE0));
        m.event.assign(1 + rng() % 128, static_cast<char>(0x20 + rng() % 0xE0));
        // 0 to 32 arguments. Even 32 strings of 299 bytes with the longest names give 27 + 96 +
        // 128 + 32 * 304 = 9979 bytes, so no round can hit the message limit and encoding must
        // succeed.
        const std::size_t n = rng() % 33;
        for (std::size_t i = 0; i < n; ++i) {
            switch (rng() % 5) {
                case 0: m.arguments.emplace_back(std::monostate{}); break;
                case 1: m.arguments.emplace_back(rng() % 2 == 0); break;
                case 2: m.arguments.emplace_back(static_cast<std::int64_t>(rng())); break;
                // Builds a number from -500000 to 499999 scaled by a power of two from -100 to 99.
                // This covers many magnitudes but stays finite; raw random bits could form a NaN
                // or infinity, which the encoder refuses.
                case 3: m.arguments.emplace_back(std::ldexp(static_cast<double>(rng() % 1000000) - 500000.0,
                                                            static_cast<int>(rng() % 200) - 100)); break;
                default: {
                    std::string s(rng() % 300, '\0');
                    // String arguments may hold any byte, NUL included, because their length is
                    // stored and not searched for.
                    for (char& c : s) c = static_cast<char>(rng());
                    m.arguments.emplace_back(std::move(s));
                }
            }
        }
        Bytes wire;
        ASSERT_TRUE(encode_resource_event_message(m, wire)) << round;
        ResourceEventMessage back;
        ASSERT_TRUE(decode_resource_event_message(wire.data(), wire.size(), back)) << round;
        EXPECT_EQ(back, m) << round;
        Bytes again;
        ASSERT_TRUE(encode_resource_event_message(back, again));
        // Encoding the decoded message must give identical bytes, which is stricter than comparing
        // values: it also catches differences that equality ignores.
        EXPECT_EQ(again, wire) << round;
    }
}
