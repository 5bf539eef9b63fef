#pragma once
// The local player's spells: the cast phases, the charge model and cast profiles, the per-tick
// cast tracker (CastStart, Charging, Release, Cancel), and the magic messages it and the local
// projectiles send (cast intent, type 20; weapon loadout, type 19; world impact request, type 28).
// Game thread only, except the native spawn serial that the BeginPlay hook counts.

#include <array>
#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

namespace RC::Unreal {
class UObject;
}

namespace VekMP {

class ServerSession;
struct LocalCombatState;

enum MagicCastPhase : std::uint8_t {
    kMagicEquip = 1, kMagicCastStart = 2, kMagicCharging = 3, kMagicChanneling = 4, kMagicRelease = 5,
    kMagicRecovery = 6, kMagicCancel = 7, kMagicCompleted = 8
};
const char* magic_phase_name(std::uint8_t phase);  // "None" outside 1..8

inline constexpr std::uint32_t kCatalogHash = 0x674149A3u;

// What the local spell cast is doing as the BeginPlay hook sees it: the spell held for casting
// (`detectedSpell`) and when it was last set, whether the current cast's CastStart went out, and
// the native projectile spawns of the local player's spells.
struct LocalSpellCastState {
    std::uint16_t spell_kind = 0;  // detectedSpell
    bool cast_started = false;
    std::uint64_t kind_seen_ms = 0;  // the spell transition time
    std::uint64_t spawn_ms = 0;
    std::uint16_t spawned_kind = 0;
    std::uint8_t spawned_level = 0;
    std::atomic<std::uint32_t> spawn_serial{0};
    std::uint64_t last_lifecycle_log_ms = 0;
    bool lifecycle_logged = false;
};

// One cast profile: the spell's charge level sections (start and end in seconds).
struct SpellCastProfile {
    std::uint16_t spell_id;
    std::u16string_view hand_socket;
    std::uint8_t level_count;
    std::array<std::array<float, 2>, 4> levels;
};
const SpellCastProfile* find_spell_cast_profile(std::uint16_t spell_id);

struct SpellCharge {
    std::uint8_t level = 1;
    float charge = 0;
};
// The charge level and charge of a spell held since `cast_start` (0: unset); `level_cap` (0 none)
// lowers the level.
SpellCharge compute_spell_charge(std::uint16_t spell_id, std::uint64_t cast_start, std::uint64_t now, std::uint8_t level_cap);

// The tracker's fields beside the session's (`activeCastId`, the repeat, the launch and release
// marks and the magic stage live in the session's local cast state, which the server's cast state
// messages also change).
struct LocalMagicState {
    std::uint32_t castSerial = 0;
    std::uint64_t castStartMs = 0;
    bool actionReleaseSent = false;
    std::uint8_t observedLevel = 1, levelCap = 0;
    float observedCharge = 0;
    std::uint64_t lastChargingMs = 0;
    std::uint8_t lastSentLevel = 1;
    float lastSentCharge = 0;
    std::uint64_t lastReleaseMs = 0;
    std::uint32_t repeatStarts = 0, inferredReleases = 0;
    std::uint32_t releasesSent = 0;  // Release messages that went out (the capture ends a released cast by it)
    std::uint32_t spawnConsumed = 0, spawnsForAction = 0, lifecycleReleases = 0;
    std::atomic<std::uint32_t> lifecycleDuplicates{0};
    std::uint8_t previousMovementAction = 0;
    bool started = false;
    // the target locked at CastStart
    std::uint32_t lockedCastId = 0, lockedPlayerId = 0;
    float lockedPoint[3] = {0, 0, 0};
    // messages
    std::uint32_t intentSequence = 0, intentsSent = 0;
    std::uint16_t lastLoadoutSpell = 0, lastLoadoutFlags = 0;
    std::uint8_t lastLoadoutLevel = 0;
    std::uint64_t lastLoadoutMs = 0;
    bool loadoutSent = false;
    std::uint32_t loadoutSequence = 0, equipmentSent = 0;
    std::uint32_t impactSequence = 0, worldImpactRequestsSent = 0;
};

// The records one cast tick works on.
struct MagicContext {
    ServerSession& session;
    LocalMagicState& magic;
    LocalSpellCastState& spell;
    bool spellInHand = false;
};

void track_local_spell_cast(MagicContext& context, RC::Unreal::UObject* pawn, std::uint8_t movement_action);
// Starts a cast (new cast id) and sends CastStart; true when it went out.
bool begin_magic_cast_intent(MagicContext& context, RC::Unreal::UObject* pawn, bool launching, bool repeat,
                             std::uint64_t repeat_ready_ms);
void reset_local_cast_state(ServerSession& session, LocalMagicState& magic, LocalSpellCastState& spell,
                            std::u16string_view reason, bool keep_repeat);

bool send_magic_cast_intent(MagicContext& context, RC::Unreal::UObject* pawn, std::uint8_t phase, std::uint32_t cast_id,
                            bool repeat);
// True when the loadout went out or nothing was due; false on a failed precondition or send.
bool send_weapon_loadout(MagicContext& context, bool forced);

// The local projectile a world impact request is about.
struct LocalProjectileRef {
    std::uint32_t projectile_id = 0, owner_id = 0, cast_id = 0;
    bool tracked = false;
    bool* impact_requested = nullptr;  // set once the request went out
};
bool send_world_impact_request(ServerSession& session, LocalMagicState& magic, const LocalProjectileRef& projectile, float x,
                               float y, float z);

}  // namespace VekMP
