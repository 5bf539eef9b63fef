#pragma once
// Per-user data protection: AES-256-GCM under a 32-byte key kept in the user data folder
// ("dataprotect.key", mode 0600, created on the first protect). The caller's entropy is bound to
// the blob as additional authenticated data, so a blob opens only with the same entropy.
//
// Blob: "VKDP", version byte 1, 12-byte nonce, cipher text, 16-byte tag.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

namespace VekMP::Platform {

class DataProtector {
public:
    // Key file in `folder`; the default is the user data folder.
    explicit DataProtector(std::filesystem::path folder = {});

    std::optional<std::vector<std::uint8_t>> protect(const std::uint8_t* data, std::size_t size,
                                                     std::string_view entropy) const;
    // Fails when the key file is missing or unreadable, the blob is malformed, or the tag does
    // not verify. The result holds the plain text; callers wipe it with secure_wipe.
    std::optional<std::vector<std::uint8_t>> unprotect(const std::uint8_t* data, std::size_t size,
                                                       std::string_view entropy) const;

    const std::filesystem::path& key_file() const { return key_file_; }

private:
    std::filesystem::path key_file_;
};

// Overwrites memory with zeros in a way the compiler keeps.
void secure_wipe(void* data, std::size_t size);

template <typename Container>
void secure_wipe(Container& c) {
    if (!c.empty()) secure_wipe(c.data(), c.size() * sizeof(c[0]));
}

}  // namespace VekMP::Platform
