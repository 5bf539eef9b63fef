#pragma once
// Authenticode verification of PE files: the image digest, the PKCS #7 signed data in the
// certificate table, the signer's certificate chain against a folder of trusted roots, and the
// SHA-256 thumbprint of the signer's certificate.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace VekMP::Platform {

// Result codes. They keep the values the verification results have on the platform this system
// was first written for, so logs and callers compare the same numbers.
inline constexpr std::int32_t kTrustVerified = 0;
inline constexpr std::int32_t kTrustFileError = static_cast<std::int32_t>(0x80092003u);
inline constexpr std::int32_t kTrustSubjectFormUnknown = static_cast<std::int32_t>(0x800B0003u);
inline constexpr std::int32_t kTrustNoSignature = static_cast<std::int32_t>(0x800B0100u);
inline constexpr std::int32_t kTrustBadMessage = static_cast<std::int32_t>(0x8009200Du);
inline constexpr std::int32_t kTrustBadDigest = static_cast<std::int32_t>(0x80096010u);
inline constexpr std::int32_t kTrustBadSignature = static_cast<std::int32_t>(0x80090006u);
inline constexpr std::int32_t kTrustExpired = static_cast<std::int32_t>(0x800B0101u);
inline constexpr std::int32_t kTrustUntrustedRoot = static_cast<std::int32_t>(0x800B0109u);
inline constexpr std::int32_t kTrustChaining = static_cast<std::int32_t>(0x800B010Au);
inline constexpr std::int32_t kTrustWrongUsage = static_cast<std::int32_t>(0x800B0110u);
inline constexpr std::int32_t kTrustCertificateInvalid = static_cast<std::int32_t>(0x800B0112u);

// Short kebab-case name of a result code, for logs and test messages.
const char* trust_result_name(std::int32_t result);

struct TrustOptions {
    // Folder of trusted root certificates, looked up by subject hash ("<hash>.0" files).
    std::filesystem::path trust_folder = "/etc/ssl/certs";
};

struct AuthenticodeResult {
    // kTrustVerified when the signature verified completely; kTrustUntrustedRoot when everything
    // verified except that the chain ends in a root the trust folder does not hold.
    std::int32_t result = kTrustNoSignature;
    // SHA-256 of the signer's certificate (DER), 32 bytes; empty when the signature could not be
    // read far enough to find the signer.
    std::vector<std::uint8_t> signer_sha256;
};

AuthenticodeResult verify_authenticode_image(std::string_view image, const TrustOptions& options = {});
AuthenticodeResult verify_authenticode_file(const std::filesystem::path& path,
                                            const TrustOptions& options = {});

// Digest of the signed parts of a PE image with the named OpenSSL digest ("SHA256", "SHA1"...), as
// lowercase hex; empty when the bytes are not a PE image or the digest is unknown.
std::string authenticode_image_digest_hex(std::string_view image, const char* digest_name);

}  // namespace VekMP::Platform
