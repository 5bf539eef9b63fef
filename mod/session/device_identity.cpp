/*
 * Keeps a persistent P-256 key pair that identifies this device, and signs server challenges with
 * it. open_device_identity first consults the registry registration, which names the provider and
 * the key id; without one it looks for stored keys and then creates one, and registers the result.
 * Everything else depends on that open state: sign_device_proof refuses until provider, key, key
 * id and public key are all there. The private key stays behind the StoredKey interface, and only
 * the public half is exported.
 */
#include "mod/session/device_identity.hpp"

#include <algorithm>
#include <cstring>

#include "common/sha256.hpp"

namespace VekMP {

namespace {

// next lets the search in open_device_identity go on to another provider or to creation; failed
// ends it.
enum class Step { ok, next, failed };

// An empty text passes, so the caller checks the length as well.
bool is_lower_hex(std::string_view text) {
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Export policy 0, a 72-byte blob with the P-256 magic and length 32, a non-zero public key.
bool export_and_check(DeviceIdentity& id, std::unique_ptr<Platform::KeyStorageProvider>& provider,
                      std::unique_ptr<Platform::StoredKey>& key, bool tpm) {
    // A policy that cannot be read is refused just like one other than 0.
    const auto policy = key->get_property(Platform::kPropertyExportPolicy);
    if (!policy || *policy != 0) return false;
    const auto blob = key->export_public_blob();
    if (!blob || blob->size() != Platform::kEcdsaP256PublicBlobSize) return false;
    std::uint32_t magic = 0;
    std::uint32_t length = 0;
    for (int b = 0; b < 4; ++b) {
        // Both header fields are little-endian: the bytes 20 00 00 00 in hex give the length 32.
        magic |= static_cast<std::uint32_t>((*blob)[b]) << (8 * b);
        length |= static_cast<std::uint32_t>((*blob)[4 + b]) << (8 * b);
    }
    if (magic != Platform::kEcdsaP256PublicBlobMagic || length != 32) return false;
    Bytes64 pub{};
    // The 8 header bytes are followed by the two 32-byte coordinates, which makes up the 72 bytes.
    std::memcpy(pub.data(), blob->data() + 8, 64);
    if (std::all_of(pub.begin(), pub.end(), [](std::uint8_t b) { return b == 0; })) return false;
    // Nothing is stored or moved before every check has passed, so on failure the caller still
    // holds the key and can remove it.
    id.public_key = pub;
    id.key_id = derive_device_key_id(pub);
    id.hardware_backed = tpm;
    id.provider = std::move(provider);
    id.key = std::move(key);
    return true;
}

std::unique_ptr<Platform::KeyStorageProvider> open_provider(const DeviceIdentity& id, bool tpm) {
    const auto& open = tpm ? id.environment.open_tpm_provider : id.environment.open_software_provider;
    return open ? open() : nullptr;
}

std::string_view key_name(bool tpm) { return tpm ? kDeviceKeyNameTpm : kDeviceKeyNameSoftware; }

Step open_persisted_device_key(DeviceIdentity& id, bool tpm) {
    auto provider = open_provider(id, tpm);
    // A missing TPM provider is ordinary and the search goes on; without the software provider
    // there is nothing left to fall back on.
    if (!provider) return tpm ? Step::next : Step::failed;
    std::unique_ptr<Platform::StoredKey> key;
    const auto status = provider->open_key(key_name(tpm), key);
    // Only a key that is certainly absent lets the search continue. Any other error stops it, so a
    // key that exists but cannot be opened is not passed over for a new one.
    if (status == Platform::KeyStoreStatus::not_found) return Step::next;
    if (status != Platform::KeyStoreStatus::ok || !key) return Step::failed;
    return export_and_check(id, provider, key, tpm) ? Step::ok : Step::failed;
}

Step create_persisted_device_key(DeviceIdentity& id, bool tpm) {
    auto provider = open_provider(id, tpm);
    if (!provider) return tpm ? Step::next : Step::failed;
    std::unique_ptr<Platform::StoredKey> key;
    const auto status = provider->create_key(key_name(tpm), key);
    // The name was taken after all, for instance by a key made since the search looked, so that
    // key is opened and checked instead.
    if (status == Platform::KeyStoreStatus::exists) {
        if (provider->open_key(key_name(tpm), key) != Platform::KeyStoreStatus::ok || !key) return Step::failed;
        return export_and_check(id, provider, key, tpm) ? Step::ok : Step::failed;
    }
    if (status != Platform::KeyStoreStatus::ok || !key) return tpm ? Step::next : Step::failed;
    // The order matters: the properties are set while the key is still unfinished, and the export
    // check needs the finalized key.
    const bool made = key->set_property(Platform::kPropertyExportPolicy, 0) &&
                      key->set_property(Platform::kPropertyKeyUsage, 2) && key->finalize() &&
                      export_and_check(id, provider, key, tpm);
    if (made) return Step::ok;
    // Removes the rejected key so that a later run does not find it under this name. If that fails
    // the search stops.
    if (key && !key->remove()) return Step::failed;
    return tpm ? Step::next : Step::failed;
}

}  // namespace

DeviceIdentityEnvironment DeviceIdentityEnvironment::system() {
    DeviceIdentityEnvironment env;
    env.open_tpm_provider = [] { return Platform::open_platform_key_provider(); };
    env.open_software_provider = [] { return Platform::open_software_key_provider(); };
    env.registry = std::make_shared<Platform::RegistryStore>();
    return env;
}

DeviceIdentity::DeviceIdentity() : environment(DeviceIdentityEnvironment::system()) {}
DeviceIdentity::DeviceIdentity(DeviceIdentityEnvironment env) : environment(std::move(env)) {}

// Hashes the label and the public key and writes the first 16 digest bytes as 32 lower-case hex
// digits; a byte 0xA7 becomes "a7". The registration reader accepts exactly this form.
std::string derive_device_key_id(const Bytes64& public_key) {
    Sha256 h;
    h.update(kDeviceKeyIdLabel);
    h.update(public_key.data(), public_key.size());
    const auto digest = h.finish();
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (int i = 0; i < 16; ++i) {
        out += digits[digest[i] >> 4];
        out += digits[digest[i] & 15];
    }
    return out;
}

DeviceIdentityRegistration read_device_identity_registration(const Platform::RegistryStore& registry) {
    DeviceIdentityRegistration reg;
    const auto value = registry.read_value(std::string(kDeviceIdentityRegistryKey),
                                           std::string(kDeviceIdentityRegistryValue), 192);
    using S = Platform::RegistryStatus;
    // A missing value is the normal first start and leaves the default state, unlike a value that
    // is there but unusable.
    if (value.status == S::file_not_found || value.status == S::path_not_found) return reg;
    // Set in advance, so each early return below reports an invalid registration.
    reg.state = DeviceIdentityRegistration::State::invalid;
    if (value.status != S::ok || value.type != Platform::RegistryValueType::string) return reg;
    const auto& d = value.data;
    // The data is UTF-16 with a terminator: a TPM entry has 7 + 32 characters and so 80 bytes, a
    // software entry 90.
    if (d.size() < 2 || d.size() > 192 || d.size() % 2 != 0) return reg;
    if (d[d.size() - 1] != 0 || d[d.size() - 2] != 0) return reg;
    std::string text;
    // The bound leaves out the last unit, the terminator checked above; a zero any earlier makes
    // the value invalid.
    for (std::size_t i = 0; i + 2 < d.size(); i += 2) {
        const unsigned unit = d[i] | (d[i + 1] << 8);
        if (unit == 0 || unit > 0x7F) return reg;
        text += static_cast<char>(unit);
    }
    std::string rest;
    if (text.size() > 6 && text.rfind("v1|tpm|", 0) == 0) {
        // Set before the key id is checked, so tpm means something only when the state is present.
        reg.tpm = true;
        rest = text.substr(7);
    } else if (text.size() >= 12 && text.rfind("v1|software|", 0) == 0) {
        rest = text.substr(12);
    } else {
        return reg;
    }
    if (rest.size() != 32 || !is_lower_hex(rest)) return reg;
    reg.state = DeviceIdentityRegistration::State::present;
    reg.key_id = rest;
    return reg;
}

void write_device_identity_registration(Platform::RegistryStore& registry, bool tpm, const std::string& key_id) {
    if (key_id.size() != 32) return;
    const std::string text = (tpm ? "v1|tpm|" : "v1|software|") + key_id;
    const std::u16string wide(text.begin(), text.end());
    registry.write_value(std::string(kDeviceIdentityRegistryKey), std::string(kDeviceIdentityRegistryValue),
                         Platform::RegistryValueType::string, Platform::RegistryStore::encode_string(wide));
}

bool device_identity_ready(const DeviceIdentity& id) {
    return id.provider && id.key && !id.key_id.empty() &&
           std::any_of(id.public_key.begin(), id.public_key.end(), [](std::uint8_t b) { return b != 0; });
}

bool device_identity_hardware_backed(const DeviceIdentity& id) {
    return device_identity_ready(id) && id.hardware_backed;
}

const Bytes64& device_identity_public_key(const DeviceIdentity& id) { return id.public_key; }
const std::string& device_identity_key_id(const DeviceIdentity& id) { return id.key_id; }

void close_device_identity(DeviceIdentity& id) {
    // The key is released before the provider it was opened from.
    id.key.reset();
    id.provider.reset();
    id.public_key.fill(0);
    id.key_id.clear();
    id.hardware_backed = false;
}

bool open_device_identity(DeviceIdentity& id) {
    // Makes repeated calls cheap; anything less than a complete identity is cleared and opened
    // anew.
    if (device_identity_ready(id)) return true;
    close_device_identity(id);
    if (!id.environment.registry) return false;
    const auto reg = read_device_identity_registration(*id.environment.registry);
    // An unreadable registration is neither overwritten nor replaced by a new identity.
    if (reg.state == DeviceIdentityRegistration::State::invalid) return false;
    if (reg.state == DeviceIdentityRegistration::State::present) {
        // The id is compared as well, so a different key stored under the same name is not
        // accepted. On failure there is no fallback to another key, which would change the
        // device's identity unnoticed.
        if (open_persisted_device_key(id, reg.tpm) == Step::ok && id.key_id == reg.key_id) return true;
        close_device_identity(id);
        return false;
    }
    // The pairs are (tpm, create): both providers are searched for an existing key before either
    // creates one, with the TPM first each time.
    const std::pair<bool, bool> order[] = {{true, false}, {false, false}, {true, true}, {false, true}};
    for (const auto& [tpm, create] : order) {
        const Step step = create ? create_persisted_device_key(id, tpm) : open_persisted_device_key(id, tpm);
        if (step == Step::ok) {
            write_device_identity_registration(*id.environment.registry, tpm, id.key_id);
            return true;
        }
        if (step == Step::failed) break;
    }
    close_device_identity(id);
    return false;
}

// Defines the exact bytes that are signed. A verifier has to build the same sequence, so any
// change of order, width or label makes signatures fail to match.
Bytes32 device_proof_digest(std::uint16_t version, std::uint64_t challenge_id, const Bytes32& nonce,
                            const Bytes64& public_key, std::string_view key_id, std::string_view server_id,
                            std::string_view player_name) {
    Sha256 h;
    h.update(kDeviceProofLabel);
    const std::uint8_t v[2] = {static_cast<std::uint8_t>(version >> 8), static_cast<std::uint8_t>(version)};
    h.update(v, 2);
    std::uint8_t c[8];
    // Most significant byte first: a challenge id of 0x0102 gives six zero bytes, then 01 and 02.
    for (int i = 0; i < 8; ++i) c[i] = static_cast<std::uint8_t>(challenge_id >> (56 - 8 * i));
    h.update(c, 8);
    h.update(nonce.data(), nonce.size());
    h.update(public_key.data(), public_key.size());
    for (std::string_view part : {key_id, server_id, player_name}) {
        // The length byte keeps neighbouring parts apart, so "ab" then "c" hashes differently from
        // "a" then "bc". It holds at most 255, and a longer part enters with its first 255 bytes.
        const std::uint8_t len = static_cast<std::uint8_t>(std::min<std::size_t>(part.size(), 255));
        h.update(&len, 1);
        h.update(part.data(), len);
    }
    const auto d = h.finish();
    Bytes32 out{};
    std::memcpy(out.data(), d.data(), 32);
    return out;
}

bool sign_device_proof(const DeviceIdentity& id, std::uint16_t version, std::uint64_t challenge_id,
                       const Bytes32& nonce, std::string_view server_id, std::string_view player_name,
                       Bytes64& signature) {
    // Cleared first, so every false return leaves a zero signature instead of an earlier one.
    signature.fill(0);
    // A zero challenge id or an all-zero nonce counts as no challenge and is not signed.
    if (!device_identity_ready(id) || challenge_id == 0) return false;
    if (std::all_of(nonce.begin(), nonce.end(), [](std::uint8_t b) { return b == 0; })) return false;
    const Bytes32 digest =
        device_proof_digest(version, challenge_id, nonce, id.public_key, id.key_id, server_id, player_name);
    const auto sig = id.key->sign_digest(digest);
    if (!sig) return false;
    signature = *sig;
    return true;
}

}  // namespace VekMP
