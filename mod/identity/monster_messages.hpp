// Server-driven monsters: the state (type 51) and nameplate (type 60) messages checked and kept by
// monster key for the monster proxy pass.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "mod/identity/monster_kinds.hpp"

namespace VekMP {

inline constexpr std::size_t kMonsterStateSize = 81;
inline constexpr std::size_t kMonsterNameplateSize = 122;

struct MonsterActionEvent {
    std::uint32_t target_id = 0;
    std::uint8_t action_state = 0;
    std::uint16_t flags = 0;
    std::uint16_t handled = 0;  // cleared on each new event
    double deadline_ms = 0;
};

struct ServerMonsterState {
    std::array<std::uint8_t, kMonsterStateSize> current{};
    std::array<std::uint8_t, kMonsterStateSize> previous{};
    double current_receipt_ms = 0;
    double previous_receipt_ms = 0;
    bool proxy_exists = false;  // set by the proxy pass
    bool nameplate_done = false;
    MonsterActionEvent action;
    bool needs_spawn = false;
    bool despawn_pending = false;
    bool despawn_requested = false;

    std::uint16_t kind() const;
    std::uint32_t sequence() const;
    std::uint16_t flags() const;
    std::uint32_t action_target() const;
};

struct ServerMonsterNameplate {
    std::array<std::uint8_t, kMonsterNameplateSize> message{};
    std::u16string name;
};

// The two maps and their counters. The clock and the main log start as the mod's monotonic clock
// and the engine layer's main log; tests replace them.
class ServerMonsters {
public:
    static constexpr std::size_t kMaxMonsters = 4096;
    static constexpr std::size_t kMaxNameplates = 4096;

    ServerMonsters();

    std::function<double()> now_ms;
    std::function<void(std::u16string_view)> main_log;

    std::unordered_map<std::uint64_t, ServerMonsterState> states;
    std::unordered_map<std::uint64_t, ServerMonsterNameplate> nameplates;
    std::uint64_t accepted_states = 0;
    std::uint64_t received_nameplates = 0;
    std::uint64_t rejected_nameplates = 0;

    // False when refused or ignored.
    bool apply_monster_state(std::span<const std::uint8_t> message, std::uint8_t channel);
    bool apply_monster_nameplate(std::span<const std::uint8_t> message);

private:
    void log_state_rejection(std::u16string_view line);
    double last_state_rejection_ms_ = -1e18;
    bool nameplate_received_logged_ = false;
};

}  // namespace VekMP
