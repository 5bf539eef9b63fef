#pragma once
// Key storage for persisted ECDSA P-256 signing keys, shaped like the provider/key model of a
// platform key store: a provider opens or creates named keys; a key has 32-bit properties, is
// finalised once, exports its public blob and signs 32-byte digests. The private key never
// leaves the provider.
//
// Providers here:
// - software: keys in 0600 files under <user data folder>/keys;
// - platform (hardware) provider: not present on this system (open_platform_key_provider
//   returns null);
// - MemoryKeyStorageProvider: an in-process provider for tests, which may call itself hardware.

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace VekMP::Platform {

enum class KeyStoreStatus {
    ok,
    not_found,  // no key of that name
    exists,     // create: a key of that name is already persisted
    failed,
};

// Public blob as exported: uint32 magic, uint32 key length (32), then X and Y, 32 bytes each,
// big-endian; 72 bytes in all. Integers little-endian.
inline constexpr std::uint32_t kEcdsaP256PublicBlobMagic = 0x31534345;
inline constexpr std::size_t kEcdsaP256PublicBlobSize = 72;

inline constexpr std::string_view kPropertyExportPolicy = "Export Policy";
inline constexpr std::string_view kPropertyKeyUsage = "Key Usage";

class StoredKey {
public:
    virtual ~StoredKey() = default;
    virtual std::optional<std::uint32_t> get_property(std::string_view name) const = 0;
    // Properties may be set only before finalize.
    virtual bool set_property(std::string_view name, std::uint32_t value) = 0;
    // Persists a created key; an opened key is already final.
    virtual bool finalize() = 0;
    virtual std::optional<std::vector<std::uint8_t>> export_public_blob() const = 0;
    // Signs the 32 bytes as they are (no hashing): 64 bytes r then s, big-endian.
    virtual std::optional<std::array<std::uint8_t, 64>> sign_digest(
        const std::array<std::uint8_t, 32>& digest) const = 0;
    // Deletes the persisted key (or discards an unfinalised one). The object is unusable after.
    virtual bool remove() = 0;
};

class KeyStorageProvider {
public:
    virtual ~KeyStorageProvider() = default;
    virtual bool hardware_backed() const = 0;
    virtual KeyStoreStatus open_key(std::string_view name, std::unique_ptr<StoredKey>& out) = 0;
    // Creates an unfinalised key; `exists` when a persisted key has the name.
    virtual KeyStoreStatus create_key(std::string_view name, std::unique_ptr<StoredKey>& out) = 0;
};

// Software provider on `folder` (default: <user data folder>/keys). Null when no folder.
std::unique_ptr<KeyStorageProvider> open_software_key_provider(std::filesystem::path folder = {});

// The platform's hardware key storage. There is none here: always null.
std::unique_ptr<KeyStorageProvider> open_platform_key_provider();

// In-memory provider for tests. Keys live as long as the provider's shared store; several
// provider objects made from one store see the same keys.
class MemoryKeyStorageProvider : public KeyStorageProvider {
public:
    struct Store;
    struct Faults {
        bool fail_create = false;
        bool fail_finalize = false;
        bool fail_sign = false;
        bool exportable = false;  // keys report an export policy other than 0
    };
    static std::shared_ptr<Store> make_store();
    MemoryKeyStorageProvider(std::shared_ptr<Store> store, bool hardware);
    MemoryKeyStorageProvider(std::shared_ptr<Store> store, bool hardware, Faults faults);
    bool hardware_backed() const override { return hardware_; }
    KeyStoreStatus open_key(std::string_view name, std::unique_ptr<StoredKey>& out) override;
    KeyStoreStatus create_key(std::string_view name, std::unique_ptr<StoredKey>& out) override;
    static std::size_t key_count(const Store& store);

private:
    std::shared_ptr<Store> store_;
    bool hardware_;
    Faults faults_;
};

// Verifies a 64-byte r||s signature over a 32-byte digest with a 64-byte X||Y public key.
bool verify_p256_signature(const std::array<std::uint8_t, 64>& public_key,
                           const std::array<std::uint8_t, 32>& digest,
                           const std::array<std::uint8_t, 64>& signature);

}  // namespace VekMP::Platform
