/*
 * Derives a join key from a password and a context text, turns it into an HMAC proof over a
 * challenge digest, and parses the two text inputs of the join path. The key from derive_join_key
 * goes into build_join_password_proof, which lays out label, zero byte and digest and hands them
 * to hmac_sha256. Library failures and refused text both come back as an empty optional. No state
 * is kept between calls, so whoever holds a key clears it with wipe_bytes.
 */
#include "protocol/join_proof.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <memory>

namespace VekMP {

namespace {

struct MdCtxFree {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

}  // namespace

std::optional<JoinKey> derive_join_key(std::string_view password, std::string_view context) {
    // Hashed piece by piece so the password is never copied.
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    if (!ctx) return std::nullopt;
    static constexpr unsigned char kZero = 0;
    JoinKey key{};
    unsigned int length = 0;
    // The chain stops at the first failing step. The zero byte after the context marks where it
    // ends: without it, context "ab" with password "c" would hash like "a" with "bc".
    const bool ok = EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) == 1 &&
                    EVP_DigestUpdate(ctx.get(), kJoinKeyDerivationLabel.data(), kJoinKeyDerivationLabel.size()) == 1 &&
                    EVP_DigestUpdate(ctx.get(), &kZero, 1) == 1 &&
                    EVP_DigestUpdate(ctx.get(), context.data(), context.size()) == 1 &&
                    EVP_DigestUpdate(ctx.get(), &kZero, 1) == 1 &&
                    EVP_DigestUpdate(ctx.get(), password.data(), password.size()) == 1 &&
                    EVP_DigestFinal_ex(ctx.get(), key.data(), &length) == 1 && length == key.size();
    if (!ok) {
        // A failure in the last step may leave digest bytes in key.
        wipe_bytes(key.data(), key.size());
        return std::nullopt;
    }
    return key;
}

std::optional<Digest32> hmac_sha256(const void* key, std::size_t key_size, const void* data, std::size_t size) {
    Digest32 out{};
    unsigned int length = 0;
    static constexpr unsigned char kEmpty = 0;
    // OpenSSL refuses a null key pointer even with length 0.
    const void* key_ptr = key != nullptr ? key : &kEmpty;
    const unsigned char* data_ptr = data != nullptr ? static_cast<const unsigned char*>(data) : &kEmpty;
    // HMAC takes the key length as an int, so a larger size would be changed by the cast below.
    if (key_size > static_cast<std::size_t>(INT32_MAX)) return std::nullopt;
    if (HMAC(EVP_sha256(), key_ptr, static_cast<int>(key_size), data_ptr, size, out.data(), &length) == nullptr ||
        length != out.size()) {
        return std::nullopt;
    }
    return out;
}

std::optional<Digest32> build_join_password_proof(const JoinKey& key, const Digest32& digest) {
    std::array<std::uint8_t, 28 + 1 + 32> message{};
    static_assert(message.size() == 61);
    // The label fills bytes 0 to 27, the zero is byte 28 and the digest fills 29 to 60.
    std::copy(kJoinPasswordProofLabel.begin(), kJoinPasswordProofLabel.end(), message.begin());
    message[kJoinPasswordProofLabel.size()] = 0;
    std::copy(digest.begin(), digest.end(), message.begin() + kJoinPasswordProofLabel.size() + 1);
    return hmac_sha256(key.data(), key.size(), message.data(), message.size());
}

std::optional<std::string> normalize_server_id(std::string_view text) {
    if (text.size() != 24) return std::nullopt;
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
        const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
        if (!ok) return std::nullopt;
    }
    return out;
}

std::optional<std::uint64_t> parse_decimal_u64(std::string_view text) {
    if (text.empty() || text.size() > 20) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
        // Tested before multiplying, so value never wraps. At 1844674407370955161 a next digit 5
        // still fits, while 6 lowers the limit to 1844674407370955160 and is refused.
        if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    // Also refuses "000", since leading zeros are otherwise allowed within the 20 characters.
    if (value == 0) return std::nullopt;
    return value;
}

bool constant_time_equal(const void* a, const void* b, std::size_t size) noexcept {
    if (size == 0) return true;
    return CRYPTO_memcmp(a, b, size) == 0;
}

void wipe_bytes(void* data, std::size_t size) noexcept {
    // A plain memset on a buffer that is not read again may be optimised away; OPENSSL_cleanse is
    // not.
    if (data != nullptr && size > 0) OPENSSL_cleanse(data, size);
}

}  // namespace VekMP
