/*
 * Checks the join password functions against fixed answers, so a change in the bytes they produce
 * fails here even if both ends of a connection would still agree with each other. The steps build
 * on one another: a keyed hash is tested first, then a key derived from a password and a server
 * id, then a proof made from that key and a digest. The remaining tests cover the input side,
 * namely server id normalization, decimal parsing and byte comparison, mostly at the edges of what
 * they accept.
 */
#include "protocol/join_proof.hpp"

#include <gtest/gtest.h>

#include <string>

using namespace VekMP;

namespace {

// Writes the high four bits of each byte first, so 0xb0 becomes "b0" and the output lines up with
// the expected strings.
std::string hex(const std::uint8_t* data, std::size_t size) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < size; ++i) {
        out += kHex[data[i] >> 4];
        out += kHex[data[i] & 15];
    }
    return out;
}

template <std::size_t N>
std::string hex(const std::array<std::uint8_t, N>& a) {
    return hex(a.data(), a.size());
}

}  // namespace

TEST(JoinProof, HmacSha256MatchesRfc4231) {
    const std::string k131(131, '\xaa');
    // Keys given as plain literals end at the first zero byte when converted to std::string. The
    // 25-byte key runs from 0x01 to 0x19 and contains none, so it arrives whole.
    const struct {
        std::string key, data, mac;
    } cases[] = {
        {std::string(20, '\x0b'), "Hi There", "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {"Jefe", "what do ya want for nothing?", "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {std::string(20, '\xaa'), std::string(50, '\xdd'),
         "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
        {"\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f\x10\x11\x12\x13\x14\x15\x16\x17\x18\x19",
         std::string(50, '\xcd'), "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
        {std::string(20, '\x0c'), "Test With Truncation", "a3b6167473100ee06e0c796c2955552b"},
        {k131, "Test Using Larger Than Block-Size Key - Hash Key First",
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
        {k131,
         "This is a test using a larger than block-size key and a larger than block-size data. The key needs to "
         "be hashed before being used by the HMAC algorithm.",
         "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
    };
    for (const auto& c : cases) {
        const auto mac = hmac_sha256(c.key.data(), c.key.size(), c.data.data(), c.data.size());
        ASSERT_TRUE(mac);
        // Compares as many digits as the row supplies. The truncation row has 32 digits, so it
        // checks the first 16 bytes of the result, and the other rows check all 32 bytes.
        EXPECT_EQ(hex(*mac).substr(0, c.mac.size()), c.mac) << c.data;
    }
}

TEST(JoinProof, KeyAndProofFixedVectors) {
    const auto key = derive_join_key("correct horse battery", "0123456789abcdef01234567");
    // Same password with a different server id. The two expected keys below differ, which ties a
    // key to one server.
    const auto other = derive_join_key("correct horse battery", "fedcba9876543210fedcba98");
    ASSERT_TRUE(key && other);
    EXPECT_EQ(hex(*key), "0aa092de52ef3e0bcd7513226db42224a6e71777a3945f14a90ff7d7c2c2c211");
    EXPECT_EQ(hex(*other), "c46af465ae76046aef7d425781fda2c27d3e9f80264c46a358e11639bfa2d393");

    Digest32 digest;
    // Fills the digest with 00, 01, 02 and so on, so a swapped or skipped byte would change the
    // proof.
    for (std::size_t i = 0; i < digest.size(); ++i) digest[i] = static_cast<std::uint8_t>(i);
    const auto proof = build_join_password_proof(*key, digest);
    ASSERT_TRUE(proof);
    EXPECT_EQ(hex(*proof), "6c7a85d178c7551dab2d9d08c30c78ee5f53b5502229f128f560a3e062de212b");
    EXPECT_EQ(build_join_password_proof(*key, digest), proof);  // deterministic
    const auto zero_digest = build_join_password_proof(*other, Digest32{});
    ASSERT_TRUE(zero_digest);
    EXPECT_EQ(hex(*zero_digest), "cdab259e51663ac8bbc3082cc4361a760d7313324abec6fca86b93a2cfaaef6a");

    // The separators keep password and context apart.
    EXPECT_NE(derive_join_key("ab", "c"), derive_join_key("b", "ac"));
}

// An id must be exactly 24 hexadecimal digits, and capitals come back in lower case. Both g and G
// are tried because each letter case has its own upper bound.
TEST(JoinProof, NormalizeServerId) {
    const std::string lower = "0123456789abcdef01234567";
    EXPECT_EQ(normalize_server_id(lower), lower);
    EXPECT_EQ(normalize_server_id("0123456789ABCDEF01234567"), lower);
    EXPECT_FALSE(normalize_server_id(lower.substr(0, 23)));
    EXPECT_FALSE(normalize_server_id(lower + "0"));
    EXPECT_FALSE(normalize_server_id("0123456789abcdeg01234567"));
    EXPECT_FALSE(normalize_server_id("0123456789abcdeG01234567"));
    EXPECT_FALSE(normalize_server_id(" 123456789abcdef01234567"));
    // The explicit length of 24 keeps the zero byte in the string. Without it the text would stop
    // at 23 characters and test the length rule instead of the character rule.
    EXPECT_FALSE(normalize_server_id(std::string("0123456789abcdef0123456\0", 24)));
}

// Zero is refused along with malformed text, so a returned value is at least 1. The largest 64-bit
// value passes and the next number up must be refused rather than wrap to 0. Leading zeros count
// towards the 20-byte limit.
TEST(JoinProof, ParseDecimalU64) {
    const struct {
        std::string text;
        std::optional<std::uint64_t> value;
    } cases[] = {
        {"1", 1},
        {"007", 7},
        {"18446744073709551615", UINT64_MAX},
        {"18446744073709551616", std::nullopt},
        {"99999999999999999999", std::nullopt},
        {"0", std::nullopt},
        {"0000", std::nullopt},
        {"", std::nullopt},
        {"+5", std::nullopt},
        {"-5", std::nullopt},
        {" 5", std::nullopt},
        {"5 ", std::nullopt},
        {"000000000000000000001", std::nullopt},  // 21 bytes
        {"00000000000000000001", 1},              // 20 bytes
        {"12a", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_decimal_u64(c.text), c.value) << '"' << c.text << '"';
}

TEST(JoinProof, ConstantTimeEqual) {
    EXPECT_TRUE(constant_time_equal("abc", "abc", 3));
    EXPECT_FALSE(constant_time_equal("abc", "abd", 3));
    // With a length of zero there is nothing to read, so null pointers must compare equal.
    EXPECT_TRUE(constant_time_equal(nullptr, nullptr, 0));
}
