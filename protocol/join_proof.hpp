#pragma once
// Join password key and proof, and the two text parsers of the join path.
//
// join key   = SHA-256(key label || 0x00 || context || 0x00 || password), context = server id text
// join proof = HMAC-SHA-256(join key, proof label || 0x00 || challenge digest)

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace VekMP {

using JoinKey = std::array<std::uint8_t, 32>;
using Digest32 = std::array<std::uint8_t, 32>;

// Fixed texts shared by the mod, the server and the launcher.
inline constexpr std::string_view kJoinKeyDerivationLabel = "VekMP-join-password-key-v1";
inline constexpr std::string_view kJoinPasswordProofLabel = "VekMP-join-password-proof-v1";
// The unprotect entropy of the join secret is this prefix followed by the server id text.
inline constexpr std::string_view kJoinSecretEntropyPrefix = "VekMP-join-secret-v1:";

static_assert(kJoinKeyDerivationLabel.size() == 26);
static_assert(kJoinPasswordProofLabel.size() == 28);
static_assert(kJoinSecretEntropyPrefix.size() == 21);

// None only when the digest cannot be computed (the crypto library failed).
std::optional<JoinKey> derive_join_key(std::string_view password, std::string_view context);

// None only when the crypto library failed.
std::optional<Digest32> build_join_password_proof(const JoinKey& key, const Digest32& digest);

// HMAC-SHA-256 of `data` under `key` (any key length); none when the crypto library failed.
std::optional<Digest32> hmac_sha256(const void* key, std::size_t key_size, const void* data, std::size_t size);

// Exactly 24 hex characters; upper-case A-F become lower case. None otherwise.
std::optional<std::string> normalize_server_id(std::string_view text);

// 1..20 decimal digits, no sign or blank, value 1..2^64-1 without overflow; none otherwise.
std::optional<std::uint64_t> parse_decimal_u64(std::string_view text);

// Compares two byte ranges of equal length in time independent of their content.
bool constant_time_equal(const void* a, const void* b, std::size_t size) noexcept;

// Overwrites a buffer that held key material.
void wipe_bytes(void* data, std::size_t size) noexcept;

}  // namespace VekMP
