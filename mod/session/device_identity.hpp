#pragma once
// The device identity: a persisted ECDSA P-256 key in the key storage (hardware provider first,
// software provider otherwise), its public key and key identifier, the registration that ties
// later runs to the same key, and the signature over the server's identity challenge.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/keystore/keystore.hpp"
#include "platform/registry/registry.hpp"

namespace VekMP {

inline constexpr std::string_view kDeviceKeyNameTpm = "VekMP.DeviceIdentity.TPM.ECDSA-P256.v1";
inline constexpr std::string_view kDeviceKeyNameSoftware = "VekMP.DeviceIdentity.Software.ECDSA-P256.v1";
inline constexpr std::string_view kDeviceIdentityRegistryKey = "Software\\VekMP\\Security";
inline constexpr std::string_view kDeviceIdentityRegistryValue = "DeviceIdentityV1";
// Fixed texts shared with the server.
inline constexpr std::string_view kDeviceKeyIdLabel = "VekMP-device-key-id-v1";
inline constexpr std::string_view kDeviceProofLabel = "VekMP-device-proof-v1";
static_assert(kDeviceKeyIdLabel.size() == 22);
static_assert(kDeviceProofLabel.size() == 21);

using Bytes32 = std::array<std::uint8_t, 32>;
using Bytes64 = std::array<std::uint8_t, 64>;

// Where the identity finds its providers and its registration; tests replace them.
struct DeviceIdentityEnvironment {
    std::function<std::unique_ptr<Platform::KeyStorageProvider>()> open_tpm_provider;
    std::function<std::unique_ptr<Platform::KeyStorageProvider>()> open_software_provider;
    std::shared_ptr<Platform::RegistryStore> registry;

    // The platform providers and the user's registry file.
    static DeviceIdentityEnvironment system();
};

struct DeviceIdentity {
    DeviceIdentityEnvironment environment;
    std::unique_ptr<Platform::KeyStorageProvider> provider;
    std::unique_ptr<Platform::StoredKey> key;
    Bytes64 public_key{};
    std::string key_id;
    bool hardware_backed = false;

    DeviceIdentity();
    explicit DeviceIdentity(DeviceIdentityEnvironment env);
};

bool open_device_identity(DeviceIdentity& identity);
void close_device_identity(DeviceIdentity& identity);
bool device_identity_ready(const DeviceIdentity& identity);
bool device_identity_hardware_backed(const DeviceIdentity& identity);
const Bytes64& device_identity_public_key(const DeviceIdentity& identity);
const std::string& device_identity_key_id(const DeviceIdentity& identity);

// 32 lower-case hex characters of the first 16 bytes of SHA-256(key id label || public key).
std::string derive_device_key_id(const Bytes64& public_key);

Bytes32 device_proof_digest(std::uint16_t version, std::uint64_t challenge_id, const Bytes32& nonce,
                            const Bytes64& public_key, std::string_view key_id,
                            std::string_view server_id, std::string_view player_name);

bool sign_device_proof(const DeviceIdentity& identity, std::uint16_t version, std::uint64_t challenge_id,
                       const Bytes32& nonce, std::string_view server_id, std::string_view player_name,
                       Bytes64& signature);

// The registration as read: absent, invalid, or present with kind and key id.
struct DeviceIdentityRegistration {
    enum class State { absent, invalid, present } state = State::absent;
    bool tpm = false;
    std::string key_id;
};
DeviceIdentityRegistration read_device_identity_registration(const Platform::RegistryStore& registry);
void write_device_identity_registration(Platform::RegistryStore& registry, bool tpm, const std::string& key_id);

}  // namespace VekMP
