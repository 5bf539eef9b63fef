#pragma once
// The server's game clock and weather (type 38) driven into the game's time and weather
// subsystems until a read-back confirms them, the one type-39 report of each environment, and the
// local rain sound of the synchronised weather.

#include <array>
#include <cstdint>
#include <string>

#include "mod/session/server_session.hpp"

namespace RC::Unreal {
class UObject;
}

namespace VekMP {

// What the application keeps between passes (the received packet and its stages are the
// session's `WorldEnvironmentState`).
struct WorldEnvironmentApplier {
    std::uint32_t applied_revision = 0;
    std::uint16_t observed_minute_of_day = 0;
    std::uint8_t observed_weather = 0xFF;        // 0xFF: not read yet
    std::uint8_t last_commanded_weather = 0xFF;  // 0xFF: none
    std::uint32_t last_minute_duration_ms = 0;
    bool freeze_applied = false;
    bool last_freeze = false;
    double next_apply_ms = 0;
    RC::Unreal::UObject* time_subsystem = nullptr;
    RC::Unreal::UObject* weather_subsystem = nullptr;
    std::string resolver_detail;
    // Rain sound.
    bool rain_playing = false;
    double next_rain_ms = 0;
    RC::Unreal::UObject* weather_audio = nullptr;
    RC::Unreal::UObject* rain_audio = nullptr;
};

// What one pass needs of the mod and its session.
struct WorldEnvironmentContext {
    WorldEnvironmentState& state;
    // The session's pending report.
    std::array<std::uint8_t, 27>& report;
    bool& report_pending;
    std::uint64_t& accepted_report_server_time_ms;
    RC::Unreal::UObject* pawn = nullptr;
    RC::Unreal::UObject* controller = nullptr;  // of the pawn (or of its mount pair)
    // Objects captured when the game constructed its subsystems (null when none or gone).
    RC::Unreal::UObject* time_candidate = nullptr;
    RC::Unreal::UObject* weather_candidate = nullptr;
    bool clock_known = false;
    double clock_offset_ms = 0;  // local tick minus server time
    std::uint32_t player_id = 0;
    std::uint64_t tick_ms = 0;
    double now_ms = 0;
};

// The mod's one applier.
WorldEnvironmentApplier& world_environment_applier();
void apply_world_environment(WorldEnvironmentApplier& applier, WorldEnvironmentContext& context);
void apply_weather_audio(WorldEnvironmentApplier& applier, WorldEnvironmentContext& context);

// The target clock of a packet applied at `server_now_ms` (0 when the server clock is unknown).
struct EnvironmentClock {
    std::int32_t days = 0, hours = 0, minutes = 0;
    float seconds = 0;
    std::uint32_t minute_of_day = 0;
};
EnvironmentClock environment_target_clock(const std::array<std::uint8_t, 37>& packet, bool clock_known, double server_now_ms);

}  // namespace VekMP
