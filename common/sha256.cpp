/*
 * Computes SHA-256 over memory, strings and files. The context keeps eight state words and a
 * partial block: update passes full 64-byte blocks to sha256_compress and holds the tail, then
 * finish pads that tail, compresses it and writes the state out as bytes. sha256_compress settles
 * once per process on either the portable routine or the one using the CPU's SHA extensions; both
 * take the same state layout and raw message bytes, so callers need not know which one runs.
 */
#include "common/sha256.hpp"
#include "common/sha256_detail.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <immintrin.h>
#define VEK_SHA_X86 1
#endif

namespace VekMP {
namespace {

constexpr std::uint32_t kInit[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                    0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

// The 16-byte alignment is required: compress_shani reads this table with _mm_load_si128, which
// faults on an unaligned address.
alignas(16) constexpr std::uint32_t kRound[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

// n must stay within 1 to 31, since 0 would shift left by 32, which is undefined. The callers here
// use 2 to 25.
inline std::uint32_t rotr(std::uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

// Assembling the word from bytes gives the big-endian value on any host and accepts unaligned
// input. The casts come before the shifts so that a high byte does not land in the sign bit of an
// int.
inline std::uint32_t load_be32(const std::uint8_t* p) {
    return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) |
           std::uint32_t(p[3]);
}

void compress_portable(std::uint32_t state[8], const std::uint8_t* data, std::size_t blocks) {
    std::uint32_t w[64];
    for (; blocks > 0; --blocks, data += 64) {
        for (int i = 0; i < 16; ++i) w[i] = load_be32(data + 4 * i);
        // Extends the 16 message words to 64, each from four earlier ones: w[16] is built from
        // w[0], w[1], w[9] and w[14]. Sums wrap modulo 2^32 as the algorithm requires.
        for (int i = 16; i < 64; ++i) {
            const std::uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
            const std::uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
            w[i] = w[i - 16] + s0 + w[i - 7] + s1;
        }
        std::uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
        std::uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
        for (int i = 0; i < 64; ++i) {
            const std::uint32_t s1 = rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25);
            const std::uint32_t ch = (e & f) ^ (~e & g);
            const std::uint32_t t1 = h + s1 + ch + kRound[i] + w[i];
            const std::uint32_t s0 = rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22);
            const std::uint32_t maj = (a & b) ^ (a & c) ^ (b & c);
            const std::uint32_t t2 = s0 + maj;
            // The assignments run from h down to a so that each reads its neighbour's old value; e
            // must take d before d is overwritten by c.
            h = g; g = f; f = e; e = d + t1;
            d = c; c = b; b = a; a = t1 + t2;
        }
        // Adding to the incoming state, rather than replacing it, chains this block to the ones
        // before it.
        state[0] += a; state[1] += b; state[2] += c; state[3] += d;
        state[4] += e; state[5] += f; state[6] += g; state[7] += h;
    }
}

#ifdef VEK_SHA_X86
// SHA extensions: four rounds per sha256rnds2 pair, message schedule with sha256msg1/msg2.
// Fully unrolled; the four schedule registers rotate through the 16 groups of four rounds.
//
// One group of four rounds with `cur` holding its message words. From group 3 to 14 it also
// finishes `next` (the words of the following group); from group 1 to 12 it starts `prev` (the
// words of group r + 3).
#define VEK_SHA_GROUP(r, cur, next, prev)                                             \
    do {                                                                              \
        __m128i m = _mm_add_epi32(cur, _mm_load_si128(k + (r)));                      \
        state1 = _mm_sha256rnds2_epu32(state1, state0, m);                            \
        if ((r) >= 3 && (r) <= 14) {                                                  \
            next = _mm_add_epi32(next, _mm_alignr_epi8(cur, prev, 4));                \
            next = _mm_sha256msg2_epu32(next, cur);                                   \
        }                                                                             \
        m = _mm_shuffle_epi32(m, 0x0E);                                               \
        state0 = _mm_sha256rnds2_epu32(state0, state1, m);                            \
        if ((r) >= 1 && (r) <= 12) prev = _mm_sha256msg1_epu32(prev, cur);            \
    } while (0)

// The target attribute enables these instructions for this function alone, so the rest of the
// build needs no special flags. A CPU without them would fault here, so callers check cpu_has_sha
// first.
__attribute__((target("sha,sse4.1"))) void compress_shani(std::uint32_t state[8],
                                                         const std::uint8_t* data,
                                                         std::size_t blocks) {
    // Reverses the bytes within each 32-bit lane, turning big-endian message words into native
    // ones: result byte 0 comes from input byte 3.
    const __m128i byteswap = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);

    // sha256rnds2 wants the state split as ABEF and CDGH, not in array order, so the words are
    // regrouped once before the loop and put back after it. The letters beside each step name the
    // lanes from highest to lowest.
    __m128i tmp = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&state[0]));  // DCBA
    __m128i state1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&state[4]));  // HGFE
    tmp = _mm_shuffle_epi32(tmp, 0xB1);        // CDAB
    state1 = _mm_shuffle_epi32(state1, 0x1B);  // EFGH
    __m128i state0 = _mm_alignr_epi8(tmp, state1, 8);  // ABEF
    state1 = _mm_blend_epi16(state1, tmp, 0xF0);       // CDGH

    // Stepping a 128-bit pointer moves by four constants, so k + 1 starts at kRound[4] and group r
    // covers rounds 4r to 4r + 3.
    const auto* k = reinterpret_cast<const __m128i*>(kRound);
    for (; blocks > 0; --blocks, data += 64) {
        const __m128i abef_save = state0;
        const __m128i cdgh_save = state1;
        const auto* in = reinterpret_cast<const __m128i*>(data);
        __m128i msg0 = _mm_shuffle_epi8(_mm_loadu_si128(in + 0), byteswap);
        __m128i msg1 = _mm_shuffle_epi8(_mm_loadu_si128(in + 1), byteswap);
        __m128i msg2 = _mm_shuffle_epi8(_mm_loadu_si128(in + 2), byteswap);
        __m128i msg3 = _mm_shuffle_epi8(_mm_loadu_si128(in + 3), byteswap);

        VEK_SHA_GROUP(0, msg0, msg1, msg3);
        VEK_SHA_GROUP(1, msg1, msg2, msg0);
        VEK_SHA_GROUP(2, msg2, msg3, msg1);
        // First group to complete new words: msg0, started in group 1 from words 0 to 4, gains
        // words 9 to 12 and the msg2 step, and becomes words 16 to 19 for group 4. The register
        // order in these calls must therefore keep rotating exactly as written.
        VEK_SHA_GROUP(3, msg3, msg0, msg2);
        VEK_SHA_GROUP(4, msg0, msg1, msg3);
        VEK_SHA_GROUP(5, msg1, msg2, msg0);
        VEK_SHA_GROUP(6, msg2, msg3, msg1);
        VEK_SHA_GROUP(7, msg3, msg0, msg2);
        VEK_SHA_GROUP(8, msg0, msg1, msg3);
        VEK_SHA_GROUP(9, msg1, msg2, msg0);
        VEK_SHA_GROUP(10, msg2, msg3, msg1);
        VEK_SHA_GROUP(11, msg3, msg0, msg2);
        VEK_SHA_GROUP(12, msg0, msg1, msg3);
        VEK_SHA_GROUP(13, msg1, msg2, msg0);
        VEK_SHA_GROUP(14, msg2, msg3, msg1);
        VEK_SHA_GROUP(15, msg3, msg0, msg2);

        state0 = _mm_add_epi32(state0, abef_save);
        state1 = _mm_add_epi32(state1, cdgh_save);
    }

    // Undoes the regrouping so that the state leaves in plain a to h order, as the portable
    // routine and finish expect.
    tmp = _mm_shuffle_epi32(state0, 0x1B);     // FEBA
    state1 = _mm_shuffle_epi32(state1, 0xB1);  // DCHG
    state0 = _mm_blend_epi16(tmp, state1, 0xF0);  // DCBA
    state1 = _mm_alignr_epi8(state1, tmp, 8);     // HGFE
    _mm_storeu_si128(reinterpret_cast<__m128i*>(&state[0]), state0);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(&state[4]), state1);
}

#undef VEK_SHA_GROUP

// Leaf 7 reports the SHA extensions, leaf 1 SSSE3 and SSE4.1. All three are needed because the
// byte shuffle and alignr are SSSE3 and the blend is SSE4.1. An unsupported leaf counts as no
// support.
bool cpu_has_sha() {
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return false;
    const bool sha = (b >> 29) & 1u;
    if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
    const bool ssse3 = (c >> 9) & 1u, sse41 = (c >> 19) & 1u;
    return sha && ssse3 && sse41;
}
#endif

using CompressFn = void (*)(std::uint32_t*, const std::uint8_t*, std::size_t);

CompressFn pick_compress() {
#ifdef VEK_SHA_X86
    if (cpu_has_sha()) return compress_shani;
#endif
    return compress_portable;
}

}  // namespace

namespace detail {

void sha256_compress_portable(std::uint32_t state[8], const std::uint8_t* data, std::size_t blocks) {
    compress_portable(state, data, blocks);
}

bool sha256_has_accelerated() {
#ifdef VEK_SHA_X86
    static const bool has = cpu_has_sha();
    return has;
#else
    return false;
#endif
}

void sha256_compress_accelerated(std::uint32_t state[8], const std::uint8_t* data, std::size_t blocks) {
#ifdef VEK_SHA_X86
    // Falls back to the portable routine when the CPU lacks the extensions, so the state is still
    // advanced correctly.
    if (sha256_has_accelerated()) {
        compress_shani(state, data, blocks);
        return;
    }
#endif
    compress_portable(state, data, blocks);
}

}  // namespace detail

void sha256_compress(std::uint32_t state[8], const std::uint8_t* data, std::size_t blocks) {
    // Picked on first use, so hashing works from other globals' initialisers too.
    static const CompressFn compress = pick_compress();
    compress(state, data, blocks);
}

Sha256::Sha256() { std::memcpy(state_, kInit, sizeof state_); }

// Works in three steps: top up a partial block, compress whole blocks straight from the input,
// keep the tail. With 10 bytes held and 200 arriving, 54 fill the block, 128 go through as two
// blocks and 18 remain.
void Sha256::update(const void* data, std::size_t size) {
    const auto* in = static_cast<const std::uint8_t*>(data);
    total_ += size;
    if (buffered_ > 0) {
        const std::size_t take = std::min<std::size_t>(64 - buffered_, size);
        std::memcpy(block_ + buffered_, in, take);
        buffered_ += take;
        in += take;
        size -= take;
        // Must return here: falling through would set buffered_ to the remaining size, 0, and drop
        // the bytes just stored.
        if (buffered_ < 64) return;
        sha256_compress(state_, block_, 1);
        buffered_ = 0;
    }
    if (size >= 64) {
        const std::size_t blocks = size / 64;
        sha256_compress(state_, in, blocks);
        in += blocks * 64;
        size -= blocks * 64;
    }
    // Any earlier partial block has been compressed by now, so the tail, at most 63 bytes, starts
    // at the front of the block.
    if (size > 0) std::memcpy(block_, in, size);
    buffered_ = size;
}

Sha256Digest Sha256::finish() {
    const std::uint64_t bits = total_ * 8;
    // There is always room for this marker byte, because update never leaves a full block behind.
    block_[buffered_++] = 0x80;
    // The last 8 bytes are reserved for the bit length. A 55-byte tail reaches 56 with the marker
    // and still fits; a 56-byte tail reaches 57, so this block is zero-filled and the length goes
    // into another.
    if (buffered_ > 56) {
        std::memset(block_ + buffered_, 0, 64 - buffered_);
        sha256_compress(state_, block_, 1);
        buffered_ = 0;
    }
    std::memset(block_ + buffered_, 0, 56 - buffered_);
    // The length is stored big-endian, its highest byte at offset 56.
    for (int i = 0; i < 8; ++i) block_[56 + i] = static_cast<std::uint8_t>(bits >> (56 - 8 * i));
    sha256_compress(state_, block_, 1);
    buffered_ = 0;
    Sha256Digest out{};
    for (int i = 0; i < 8; ++i) {
        out[4 * i] = static_cast<std::uint8_t>(state_[i] >> 24);
        out[4 * i + 1] = static_cast<std::uint8_t>(state_[i] >> 16);
        out[4 * i + 2] = static_cast<std::uint8_t>(state_[i] >> 8);
        out[4 * i + 3] = static_cast<std::uint8_t>(state_[i]);
    }
    return out;
}

std::string digest_to_hex(const Sha256Digest& digest) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out(64, '0');
    for (std::size_t i = 0; i < digest.size(); ++i) {
        // The high half of the byte comes first, so 0xa5 becomes "a5".
        out[2 * i] = kHex[digest[i] >> 4];
        out[2 * i + 1] = kHex[digest[i] & 15];
    }
    return out;
}

std::string sha256_hex_of_string(std::string_view bytes) {
    Sha256 ctx;
    ctx.update(bytes);
    return digest_to_hex(ctx.finish());
}

std::string sha256_hex_of_file(const std::filesystem::path& path) {
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) throw std::runtime_error("Cannot open file for SHA-256: " + path.string());
    std::vector<std::uint8_t> buffer(65536);
    Sha256 ctx;
    for (;;) {
        const std::size_t got = std::fread(buffer.data(), 1, buffer.size(), file);
        ctx.update(buffer.data(), got);
        // A short read means end of file or an error, told apart below. A file of exactly 65536
        // bytes takes a second read of 0 bytes, which update accepts.
        if (got < buffer.size()) break;
    }
    // The error flag has to be read before fclose ends the stream, and the throw waits until after
    // it so that the handle is not leaked.
    const bool failed = std::ferror(file) != 0;
    std::fclose(file);
    if (failed) throw std::runtime_error("Failed while hashing file: " + path.string());
    return digest_to_hex(ctx.finish());
}

}  // namespace VekMP
