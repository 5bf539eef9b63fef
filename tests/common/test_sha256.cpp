/*
 * Checks the SHA-256 code against published digests, against OpenSSL and, for the block function,
 * its portable and accelerated forms against each other. Random messages come from fixed seeds, so
 * a failure repeats with the same bytes. The same message is hashed whole, in pieces and from a
 * file, which covers buffering as well as the arithmetic. One digest is computed during static
 * initialisation and compared later inside a test.
 */
#include "common/ascii.hpp"
#include "common/sha256.hpp"
#include "common/sha256_detail.hpp"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <fstream>
#include <random>
#include <string>
#include <unistd.h>

using namespace VekMP;

namespace {

// Initialised before the library's own globals (this object is linked first).
const std::string kHashedDuringStaticInit = sha256_hex_of_string("abc");

// Only the digest comes from OpenSSL; the hex is made by the library's own digest_to_hex. The
// literal digests in FipsVectors do not depend on that helper.
std::string openssl_hex(std::string_view bytes) {
    unsigned char md[32];
    SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), md);
    Sha256Digest d;
    std::copy(md, md + 32, d.begin());
    return digest_to_hex(d);
}

std::string random_bytes(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(rng());
    return s;
}

// The name is made of the process id and the size, so two files of equal size must not be alive at
// once in a process.
struct TempFile {
    std::filesystem::path path;
    explicit TempFile(const std::string& bytes) {
        path = std::filesystem::temp_directory_path() /
               ("vek-sha-" + std::to_string(::getpid()) + "-" + std::to_string(bytes.size()));
        // The unnamed stream is closed at the end of this statement, so the bytes are written out
        // before a test opens the path.
        std::ofstream(path, std::ios::binary) << bytes;
    }
    ~TempFile() { std::filesystem::remove(path); }
};

}  // namespace

TEST(Sha256, FipsVectors) {
    const struct { std::string in, hex; } cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const auto& c : cases) EXPECT_EQ(sha256_hex_of_string(c.in), c.hex) << c.in.size();
    EXPECT_EQ(kHashedDuringStaticInit, cases[1].hex);
}

TEST(Sha256, BlockBoundariesAndPiecesMatchOpenSsl) {
    // The sizes sit around the padding edges. 55 bytes plus the 0x80 byte and the 8 length bytes
    // fill one block of 64 exactly, while 56 need a second; 119 and 120 do the same one block
    // later.
    for (std::size_t n : {0, 1, 55, 56, 57, 63, 64, 65, 119, 120, 127, 128, 129, 1000, 65536, 65537}) {
        const std::string msg = random_bytes(n, static_cast<unsigned>(n));
        const std::string expect = openssl_hex(msg);
        EXPECT_EQ(sha256_hex_of_string(msg), expect) << n;
        // Uneven pieces, zero-length ones included.
        Sha256 ctx;
        std::size_t pos = 0, step = 0;
        while (pos < n) {
            // The pieces are 0, 7, 14 up to 63 bytes, then 0 again. The step must rise after an
            // empty piece too, or the loop would stay at the first one for ever.
            const std::size_t take = std::min(n - pos, (step * 7) % 70);
            ctx.update(msg.data() + pos, take);
            pos += take;
            ++step;
        }
        ctx.update("", 0);
        EXPECT_EQ(digest_to_hex(ctx.finish()), expect) << n;
    }
}

TEST(Sha256, Files) {
    for (std::size_t n : {std::size_t{0}, std::size_t{65536}, std::size_t{65537}, std::size_t{5} << 20}) {
        const std::string bytes = random_bytes(n, 7);
        TempFile f(bytes);
        EXPECT_EQ(sha256_hex_of_file(f.path), openssl_hex(bytes)) << n;
    }
    // FAIL() catches the case of no exception at all, and an exception of an unrelated type would
    // fail the test as well. The message must include the path.
    try {
        sha256_hex_of_file("/nonexistent/vek/file.bin");
        FAIL() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Cannot open file for SHA-256: /nonexistent/vek/file.bin");
    }
}

TEST(Sha256, HexIsLowercaseAndFull) {
    const std::string hex = sha256_hex_of_string("upper?");
    EXPECT_EQ(hex.size(), 64u);
    EXPECT_TRUE(is_lower_hex(hex));
    EXPECT_EQ(ascii_lowercase("AbC-Z09"), "abc-z09");
}

TEST(Sha256, PortableAndAcceleratedPathsAgree) {
    if (!detail::sha256_has_accelerated()) {
        GTEST_LOG_(INFO) << "no SHA extensions here: both calls take the portable path";
    }
    std::mt19937_64 rng(99);
    for (std::size_t blocks : {1, 2, 3, 7, 64, 1000}) {
        const std::string data = random_bytes(blocks * 64, static_cast<unsigned>(blocks));
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(data.data());
        std::uint32_t portable[8], accelerated[8], dispatched[8];
        // Each function updates its state in place, so each gets its own copy of the same random
        // start.
        for (int i = 0; i < 8; ++i) portable[i] = accelerated[i] = dispatched[i] = static_cast<std::uint32_t>(rng());
        detail::sha256_compress_portable(portable, bytes, blocks);
        detail::sha256_compress_accelerated(accelerated, bytes, blocks);
        sha256_compress(dispatched, bytes, blocks);
        for (int i = 0; i < 8; ++i) {
            EXPECT_EQ(portable[i], accelerated[i]) << blocks << " blocks, word " << i;
            EXPECT_EQ(portable[i], dispatched[i]) << blocks << " blocks, word " << i;
        }
    }
}

TEST(Sha256, PortablePathMatchesFipsVector) {
    // "abc" padded by hand into one block.
    std::uint8_t block[64] = {'a', 'b', 'c', 0x80};
    // The last 8 bytes hold the message length in bits, highest byte first: 3 bytes * 8 = 24. The
    // 0x80 after "abc" marks the end of the message.
    block[63] = 24;
    std::uint32_t state[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                              0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
    detail::sha256_compress_portable(state, block, 1);
    // With a single block and the standard starting state, the state after it is already the
    // digest, here the "abc" digest of FipsVectors as eight words.
    const std::uint32_t expect[8] = {0xba7816bf, 0x8f01cfea, 0x414140de, 0x5dae2223,
                                     0xb00361a3, 0x96177a9c, 0xb410ff61, 0xf20015ad};
    for (int i = 0; i < 8; ++i) EXPECT_EQ(state[i], expect[i]) << i;
}
