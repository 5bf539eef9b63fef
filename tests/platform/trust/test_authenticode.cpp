/*
 * Runs the Authenticode verifier over signed, unsigned and damaged executables kept as fixtures,
 * and compares the result code and the signer's SHA-256 with what is expected. Trust comes from a
 * folder passed with the check, or from the verifier's defaults when none is passed. The later
 * tests load a correctly signed image into a string, use parse_pe_layout to find its checksum and
 * certificate table, and change bytes before verifying from memory.
 */
#include "platform/trust/authenticode.hpp"
#include "platform/trust/pe_image.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace VekMP::Platform;

namespace {

const fs::path kFixtures = fs::path(VEK_SOURCE_DIR) / "tests/fixtures/updater";

std::string load(const std::string& name) {
    std::ifstream in(kFixtures / name, std::ios::binary);
    // A fixture that cannot be opened fails the test without stopping it: googletest's ASSERT
    // macros need a void function, so the caller goes on with an empty string.
    EXPECT_TRUE(in) << name;
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string thumbprint_of(const std::string& name) {
    std::string text = load(name);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
}

// Two lower-case digits for each byte, high half first, so 0xAF becomes "af"; the .sha256 fixtures
// must use the same form to match.
std::string hex(const std::vector<std::uint8_t>& bytes) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (const auto b : bytes) {
        out.push_back(kHex[b >> 4]);
        out.push_back(kHex[b & 0x0F]);
    }
    return out;
}

TrustOptions test_trust() { return TrustOptions{kFixtures / "trust"}; }

// Overwrites four bytes in little-endian order, so 0x100 is stored as 00 01 00 00. The string does
// not grow: at + 3 must already lie inside it.
void put_u32(std::string& b, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

}  // namespace

TEST(Authenticode, FixtureOutcomes) {
    struct Case {
        const char* file;
        std::int32_t result;
        const char* thumbprint_file;  // nullptr: no thumbprint expected
    };
    const Case cases[] = {
        {"v1-publisher.exe", kTrustVerified, "publisher.sha256"},
        {"v2-publisher.exe", kTrustVerified, "publisher.sha256"},
        {"v2-other.exe", kTrustVerified, "other.sha256"},
        {"v2-pe32-publisher.exe", kTrustVerified, "publisher.sha256"},
        {"v2-rogue.exe", kTrustUntrustedRoot, "rogue.sha256"},
        {"v2-rogue-leaf-only.exe", kTrustChaining, "rogue.sha256"},
        {"v2-unsigned.exe", kTrustNoSignature, nullptr},
        {"v2-tampered.exe", kTrustBadDigest, "publisher.sha256"},
        {"v2-server-auth.exe", kTrustWrongUsage, nullptr},
        {"root.pem", kTrustSubjectFormUnknown, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const AuthenticodeResult r = verify_authenticode_file(kFixtures / c.file, test_trust());
        EXPECT_EQ(r.result, c.result) << trust_result_name(r.result);
        if (c.thumbprint_file != nullptr) {
            // The signer is expected even where verification fails, as for the tampered and rogue
            // files, so a thumbprint alone does not mean the file was accepted.
            EXPECT_EQ(hex(r.signer_sha256), thumbprint_of(c.thumbprint_file));
        } else if (c.result != kTrustWrongUsage) {
            EXPECT_TRUE(r.signer_sha256.empty());
        }
    }
    EXPECT_EQ(verify_authenticode_file(kFixtures / "missing.exe").result, kTrustFileError);
}

TEST(Authenticode, EveryIssuerInTheChainMayCertifyCodeSigning) {
    // Both publishers have code-signing certificates; one of them was issued by a CA whose
    // extended key usage allows server authentication only.
    const TrustOptions usage_trust{kFixtures / "trust-ca-usage"};
    EXPECT_EQ(verify_authenticode_file(kFixtures / "v2-code-signing-ca.exe", usage_trust).result, kTrustVerified);
    EXPECT_EQ(verify_authenticode_file(kFixtures / "v2-server-auth-ca.exe", usage_trust).result, kTrustWrongUsage);
}

TEST(Authenticode, TrustFolderDecidesBetweenTrustedAndUntrustedRoot) {
    // Without the test root every otherwise valid signature is signed but not trusted; the system
    // store does not know the test root either.
    const fs::path empty = fs::temp_directory_path() / ("vek-trust-empty-" + std::to_string(::getpid()));
    fs::create_directories(empty);
    EXPECT_EQ(verify_authenticode_file(kFixtures / "v2-publisher.exe", TrustOptions{empty}).result,
              kTrustUntrustedRoot);
    EXPECT_EQ(verify_authenticode_file(kFixtures / "v2-publisher.exe").result, kTrustUntrustedRoot);
    fs::remove_all(empty);
}

TEST(Authenticode, ImageDigestSkipsChecksumDirectoryEntryAndTable) {
    // Signing changes the checksum, the certificate-table entry and appends the table: the digest
    // of the signed file equals the digest of the file before signing.
    const std::string unsigned_image = load("v2-unsigned.exe");
    const std::string signed_image = load("v2-publisher.exe");
    const std::string a = authenticode_image_digest_hex(unsigned_image, "SHA256");
    // SHA-256 has 32 bytes, hence 64 hex digits. Checked first, because two empty strings would
    // also pass the comparison below.
    ASSERT_EQ(a.size(), 64u);
    EXPECT_EQ(a, authenticode_image_digest_hex(signed_image, "SHA256"));
    EXPECT_NE(a, authenticode_image_digest_hex(load("v1-unsigned.exe"), "SHA256"));

    const auto layout = parse_pe_layout(signed_image);
    ASSERT_TRUE(layout);
    EXPECT_TRUE(layout->pe32_plus);
    EXPECT_EQ(layout->cert_table_offset + layout->cert_table_size, signed_image.size());
    std::string changed = signed_image;
    changed[layout->checksum_offset] ^= 0x5A;
    EXPECT_EQ(verify_authenticode_image(changed, test_trust()).result, kTrustVerified);
}

TEST(Authenticode, MalformedImagesAreNeverSigned) {
    const std::string good = load("v2-publisher.exe");
    // These offsets fit every case, since each change starts from a fresh copy of the good image.
    const auto layout = *parse_pe_layout(good);
    struct Mutation {
        const char* name;
        std::string image;
    };
    std::vector<Mutation> cases;
    auto add = [&](const char* name, auto&& change) {
        std::string b = good;
        change(b);
        cases.push_back({name, std::move(b)});
    };
    add("trailing data after the table", [](std::string& b) { b += std::string(8, '\0'); });
    add("truncated table", [](std::string& b) { b.resize(b.size() - 8); });
    add("table before the headers end", [&](std::string& b) { put_u32(b, layout.cert_entry_offset, 0x100); });
    // In 32-bit arithmetic the table offset plus this size wraps around to 16 less than the
    // offset, which would pass a plain comparison with the file size.
    add("table past the end", [&](std::string& b) { put_u32(b, layout.cert_entry_offset + 4, 0xFFFFFFF0u); });
    add("entry length beyond the table", [&](std::string& b) { put_u32(b, layout.cert_table_offset, 0xFFFFu); });
    // An entry's length includes its own 8-byte header (length 4, revision 2, type 2), so 4 cannot
    // even cover the header.
    add("entry length too short", [&](std::string& b) { put_u32(b, layout.cert_table_offset, 4); });
    add("wrong certificate type", [&](std::string& b) { b[layout.cert_table_offset + 6] = 1; });
    add("garbage signature", [&](std::string& b) {
        std::memset(b.data() + layout.cert_table_offset + 8, 0x30, 32);
    });
    add("byte in signed data flipped", [&](std::string& b) { b[b.size() - 200] ^= 0x01; });
    // Bytes after the one certificate entry that the digest does not cover (the table is left out
    // of the image digest), with the table's size grown to hold them.
    const auto grow_table = [&](std::string& b, const std::string& extra) {
        b += extra;
        // The directory entry holds the table's offset, then its size at + 4. Without the new size
        // the extra bytes would only repeat the trailing data case.
        put_u32(b, layout.cert_entry_offset + 4, static_cast<std::uint32_t>(layout.cert_table_size + extra.size()));
    };
    add("second certificate entry after the first", [&](std::string& b) {
        // A bare header: length 8, revision 0x0200, type 2, no content. The explicit count of 8 is
        // needed because the literal would otherwise end at its first zero byte.
        grow_table(b, std::string("\x08\x00\x00\x00\x00\x02\x02\x00", 8));
    });
    add("eight zero bytes after the entry", [&](std::string& b) { grow_table(b, std::string(8, '\0')); });
    add("non-zero padding after the entry", [&](std::string& b) { grow_table(b, std::string("\x01\x00\x00\x00", 4)); });
    add("e_lfanew out of range", [](std::string& b) { put_u32(b, 0x3C, 0x7FFFFFF0u); });
    add("not MZ", [](std::string& b) { b[0] = 'X'; });
    // The PE signature of this fixture is at 0x40; 4 signature bytes and a 20-byte file header
    // precede the magic, which turns from 0x020B into 0x0207.
    add("bad optional header magic", [](std::string& b) { b[0x40 + 24] = 0x07; });
    add("headers only", [](std::string& b) { b.resize(0x80); });
    add("unknown digest algorithm in the signed data", [&](std::string& b) {
        // The first SHA-256 identifier of the signature is its digestAlgorithms entry, which no
        // signature covers; OpenSSL fails on it inside PKCS7_verify.
        const std::string sha256_oid("\x06\x09\x60\x86\x48\x01\x65\x03\x04\x02\x01", 11);
        const std::size_t at = b.find(sha256_oid, layout.cert_table_offset);
        ASSERT_NE(at, std::string::npos);
        // Only the identifier's last byte changes, from 0x01 to 0x7F. Its length stays 9, so the
        // encoding remains well formed and just the algorithm is unknown.
        b[at + sha256_oid.size() - 1] = 0x7F;
    });
    for (const Mutation& m : cases) {
        SCOPED_TRACE(m.name);
        const auto r = verify_authenticode_image(m.image, test_trust());
        EXPECT_NE(r.result, kTrustVerified);
        // An untrusted root is ruled out too, because that result would mean the signature itself
        // had been accepted.
        EXPECT_NE(r.result, kTrustUntrustedRoot);
    }
    // Any prefix of a signed image is handled without reading past its end.
    for (std::size_t n = 0; n < good.size(); n += 7) {
        // Lengths run 0, 7, 14 and so on, so the empty image is included and the complete one is
        // not.
        const auto r = verify_authenticode_image(std::string_view(good).substr(0, n), test_trust());
        EXPECT_NE(r.result, kTrustVerified);
    }
}
