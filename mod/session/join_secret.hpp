#pragma once
// The join secret: the environment variable VekMP_JOIN_SECRET holds the hex text of a protected
// blob; it is read once, removed from the environment at once, unprotected with an entropy bound
// to the server id, checked and turned into the 32-byte join key. Every intermediate copy is
// wiped.

#include <optional>
#include <string_view>

#include "platform/dataprotect/dataprotect.hpp"
#include "protocol/join_proof.hpp"

namespace VekMP {

inline constexpr const char* kJoinSecretVariable = "VekMP_JOIN_SECRET";

std::optional<JoinKey> read_join_secret(std::string_view server_id,
                                        const Platform::DataProtector& protector = Platform::DataProtector());

}  // namespace VekMP
