#pragma once
// SHA-256 (FIPS 180-4) with lowercase hexadecimal digests.

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace VekMP {

using Sha256Digest = std::array<std::uint8_t, 32>;

class Sha256 {
public:
    Sha256();
    void update(const void* data, std::size_t size);
    void update(std::string_view bytes) { update(bytes.data(), bytes.size()); }
    // Pads and returns the digest; the context is finished once and not reused.
    Sha256Digest finish();

private:
    std::uint32_t state_[8];
    std::uint8_t block_[64];
    std::uint64_t buffered_ = 0;
    std::uint64_t total_ = 0;
};

// Compresses `blocks` consecutive 64-byte blocks into `state`.
void sha256_compress(std::uint32_t state[8], const std::uint8_t* data, std::size_t blocks);

std::string digest_to_hex(const Sha256Digest& digest);
std::string sha256_hex_of_string(std::string_view bytes);
// Throws std::runtime_error "Cannot open file for SHA-256: <path>" or
// "Failed while hashing file: <path>".
std::string sha256_hex_of_file(const std::filesystem::path& path);

}  // namespace VekMP
