// Server monster proxies: each server monster shown as a plain engine character dressed with its
// kind's mesh, capsule and animations, placed every tick from its newest state (extrapolated and
// smoothed), animated by single-node playback, with a sound and a blood splash for each new combat
// event and a nameplate; removed when the server says the monster is gone.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "mod/identity/monster_messages.hpp"

namespace RC::Unreal {
class UObject;
class UClass;
}  // namespace RC::Unreal

namespace VekMP {

// The assets of one monster kind, loaded as the spawns need them.
struct MonsterKindAssets {
    RC::Unreal::UObject* mesh = nullptr;
    RC::Unreal::UObject* anim_class = nullptr;
    std::array<RC::Unreal::UObject*, 5> animations{};  // by MonsterAnimation
    std::array<RC::Unreal::UObject*, 3> sounds{};      // by MonsterSound
    std::array<bool, 3> sound_tried{};
};

// What the pass keeps between ticks besides the records.
struct MonsterProxyCache {
    double last_tick_ms = -1;  // none
    RC::Unreal::UObject* blood_system = nullptr;
    double blood_retry_ms = 0;
    RC::Unreal::UClass* character_class = nullptr;
    std::array<MonsterKindAssets, 36> kinds{};  // by kind number
    // Settled proxies (`ServerMonsterState::settled`) are looked at a few a tick, in turn, so a
    // settled world costs the same per tick whatever the number of monsters.
    std::size_t settled_cursor = 0, settled_count = 0;
    RC::Unreal::UObject* last_world = nullptr;
};

inline constexpr std::size_t kSettledMonsterChecksPerTick = 4;
// A nameplate is shown within 800 cm of the player; a proxy this much farther away is not looked
// at every tick (a round of turns over 256 proxies is 64 ticks, about a second, in which a running
// player covers 5 to 6 metres).
inline constexpr double kNameplateRange = 800.0;
inline constexpr double kSettledNameplateMargin = 800.0;

struct MonsterProxyContext {
    RC::Unreal::UObject* local_pawn = nullptr;  // the cached local pawn (its world is the proxies')
    double now = 0;                             // `now_ms`
    std::int64_t tick_count = 0;                // the dispatcher's tick count
    // Declares a spawned proxy to the world policy (empty without one).
    std::function<void(RC::Unreal::UObject*)> protect;
    // The native debug log.
    std::function<void(std::u16string_view)> log;
};

void update_server_monster_proxies(ServerMonsters& monsters, MonsterProxyCache& cache, const MonsterProxyContext& context);
// One pass over a placed proxy's nameplate.
void update_server_monster_nameplate(ServerMonsterState& record, const ServerMonsterNameplate* nameplate, std::uint64_t monster_id,
                                     RC::Unreal::UObject* actor, const MonsterKind& row, double now, RC::Unreal::UObject* local_pawn,
                                     const std::function<void(std::u16string_view)>& log);

// The proxy's live actor in the world, by its recorded handle and full name (null when gone).
RC::Unreal::UObject* monster_proxy_actor(const ServerMonsterState& record, RC::Unreal::UObject* world);

// Pure steps of the pass, for tests.
double normalize_yaw_degrees(double yaw);
// Where the proxy is drawn: the state's position, extrapolated while moving by at most 0.1 s.
std::array<double, 3> monster_target(const ServerMonsterState& record, double now);
// Moves the placement and heading towards the target (a snap when far, new or not finite) and
// updates the smoothed speed.
void step_monster_placement(ServerMonsterState& record, const MonsterKind& row, const std::array<double, 3>& target, double dt);
// The animation slot (0 idle, 1 run, 2 attack, 3 hit, 4 death) of the newest state, with the
// kind's fallback to idle.
std::uint8_t monster_animation_slot(const ServerMonsterState& record, const MonsterKind& row);
double monster_nameplate_height(const MonsterKind& row);
std::int32_t monster_nameplate_layer(std::uint64_t monster_id);

}  // namespace VekMP
