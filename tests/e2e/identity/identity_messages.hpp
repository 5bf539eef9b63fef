// Server messages the identity end-to-end tests send through the devserver's control port, as hex.
#pragma once

#include <cstdint>
#include <string>

#include "tests/common/test_message.hpp"

namespace VekE2E {

// The server's echo of an armor intent: `player` wears `armor` (accepted).
inline std::string armor_intent(std::uint32_t player, std::uint32_t sequence, std::uint8_t armor) {
    vektest::TestMessage m(VekMP::MessageType::ArmorIntent, 35);
    m.put(7, player).put(11, sequence).put(23, armor).put(24, std::uint8_t{1}).put(25, std::uint16_t{1}).put(27, std::uint32_t{1});
    return m.hex();
}

// `player`'s body and head.
inline std::string body_head(std::uint32_t player, std::uint32_t sequence, std::uint8_t body, std::uint8_t head) {
    vektest::TestMessage m(VekMP::MessageType::BodyHead, 28);
    m.put(7, player).put(11, sequence).put(23, body).put(24, head).put(26, std::uint16_t{5});
    return m.hex();
}

}  // namespace VekE2E
