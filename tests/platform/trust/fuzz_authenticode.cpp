// Feeds arbitrary bytes to the Authenticode verifier as a PE image. Starting from a signed
// fixture in the corpus helps it reach the signature parsing.

#include "platform/trust/authenticode.hpp"
#include "platform/trust/pe_image.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view image(reinterpret_cast<const char*>(data), size);
    static const VekMP::Platform::TrustOptions options{VEK_SOURCE_DIR "/tests/fixtures/updater/trust"};
    const auto result = VekMP::Platform::verify_authenticode_image(image, options);
    if (result.result == VekMP::Platform::kTrustVerified && result.signer_sha256.size() != 32) __builtin_trap();
    VekMP::Platform::authenticode_image_digest_hex(image, "SHA256");
    return 0;
}
