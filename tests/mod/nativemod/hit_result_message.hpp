#pragma once
// A hit result message of the server as the session receives it: reaction kind, direction and
// variant as given, 10 of 100 health, the blood flag.

#include <cstdint>

#include "protocol/packet.hpp"
#include "tests/common/test_message.hpp"

namespace vektest {

inline TestMessage hit_result_message(std::uint32_t attacker, std::uint32_t target, std::uint32_t request, std::uint8_t kind,
                                      std::uint8_t direction, std::uint8_t variant) {
    return TestMessage(VekMP::MessageType::HitResult, 78)
        .put<std::uint32_t>(7, attacker)
        .put<std::uint32_t>(11, target)
        .put<std::uint32_t>(15, request)
        .put<std::uint32_t>(19, 40)
        .put<std::uint8_t>(31, 1)
        .put<float>(32, 10.0f)
        .put<float>(36, 80.0f)
        .put<float>(40, 100.0f)
        .put<std::uint16_t>(44, 2)
        .put<std::uint8_t>(46, kind)
        .put<std::uint8_t>(47, direction)
        .put<std::uint8_t>(49, variant)
        .put<std::uint32_t>(50, 5000);
}

}  // namespace vektest
