#pragma once
// Per-user key/value store standing in for the current user's registry hive. Values are typed
// byte strings kept under a key path ("Software\VekMP\Security") and a value name, in one file
// "registry.txt" of the user data folder, replaced whole on every write (mode 0600).

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace VekMP::Platform {

enum class RegistryValueType : std::uint32_t { none = 0, string = 1, binary = 3, dword = 4 };

enum class RegistryStatus {
    ok,
    file_not_found,  // the value does not exist under an existing key
    path_not_found,  // the key does not exist
    more_data,       // the value is larger than the caller's limit
    error,           // the store could not be read
};

struct RegistryValue {
    RegistryStatus status = RegistryStatus::error;
    RegistryValueType type = RegistryValueType::none;
    std::vector<std::uint8_t> data;
};

class RegistryStore {
public:
    // Store in `file`; the default is "registry.txt" in the user data folder.
    explicit RegistryStore(std::filesystem::path file = {});

    const std::filesystem::path& file() const { return file_; }

    // Reads a value of at most `max_size` bytes.
    RegistryValue read_value(const std::string& key, const std::string& name,
                             std::size_t max_size) const;
    // Creates the key when missing and writes the value. Returns false on failure.
    bool write_value(const std::string& key, const std::string& name, RegistryValueType type,
                     const std::vector<std::uint8_t>& data);
    bool delete_value(const std::string& key, const std::string& name);

    // Wide-string helpers for REG_SZ-style values: UTF-16LE units with their terminating NUL.
    static std::vector<std::uint8_t> encode_string(const std::u16string& text);

private:
    std::filesystem::path file_;
};

}  // namespace VekMP::Platform
