// The spell presentation pass of one remote player: the rune equip and unequip transition, the
// rune visual actor in the proxy's right hand, the rune that floats around the proxy while a
// spell charges (with the hand aura, and for the fire bolt the rune aura and trail) and returns
// at the release, and the glowing orb and point light of a persistent light spell.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "mod/engine/engine_properties.hpp"
#include "mod/items/magic/remote_spell_state.hpp"
#include "mod/session/remote_player_state.hpp"

namespace RC::Unreal {
class UObject;
}

namespace VekMP {

struct PresentationSoundRecord;

// The places of the record's `spell_visual_status` texts.
enum RemoteSpellStatusSlot : int { kVisualStatus = 0, kPersistentStatus, kFloatingStatus, kChargeStatus, kAuraStatus, kLegacyStatus };

// What the pass reads of the world and of the rest of the presentation.
struct RemoteSpellContext {
    RC::Unreal::UObject* proxy = nullptr;
    // The proxy's current character mesh, read through current_mesh(). With mesh_pending it is
    // looked up on its first use (most ticks of a player who casts nothing use none); nothing in the
    // pass changes which mesh the proxy has.
    mutable RC::Unreal::UObject* mesh = nullptr;
    mutable bool mesh_pending = false;
    RC::Unreal::UObject* local_pawn = nullptr;
    std::uint64_t tick_ms = 0;  // transitions and the persistent expiry
    double now_ms = 0;          // retries, floating timing, the appearance wait
    // The proxy's look is being swapped (the identity's rebind and hide-before-swap flags), and
    // the time (now_ms) until which its new mesh settles; a passed time is cleared here.
    bool appearance_hold = false;
    double* appearance_wait_until_ms = nullptr;
    bool cast_presentation_active = false;  // the rune shows in the hand
    // Effect systems: the cast spell's hand aura, the fire bolt's rune aura and trail, the light
    // spell's orb, and the light spell's loop and end sounds. Not tested for liveness: the pass
    // tests each where it uses it.
    RC::Unreal::UObject* hand_aura_system = nullptr;
    RC::Unreal::UObject* rune_aura_system = nullptr;
    RC::Unreal::UObject* rune_trail_system = nullptr;
    RC::Unreal::UObject* orb_system = nullptr;
    RC::Unreal::UObject* orb_loop_sound = nullptr;
    RC::Unreal::UObject* orb_end_sound = nullptr;
    PresentationSoundRecord* sound = nullptr;
    std::u16string* magic_status = nullptr;
    std::function<void(RC::Unreal::UObject* actor)> protect;
    std::function<void(std::string_view)> log;  // main log
    // The player's cast state shown on the proxy (its cast animation), between the rune visual
    // and the floating rune; a cast that could not be shown before is shown once it can.
    std::function<void()> cast_animation;

    RC::Unreal::UObject* current_mesh() const;
};

// The class of the rune visual of a rune spell; empty for a spell without one.
std::u16string_view rune_visual_class_path(std::uint16_t spell);
// Writes the transition and bumps the presentation revision (never 0).
void begin_remote_rune_transition(RuneTransition& rune, std::uint8_t state, std::uint16_t spell, std::uint64_t start_ms);
// Equipping becomes ready after 1333 ms; unequipping ends after 1600 ms and asks for the
// teardown. The word of a change, or empty.
std::u16string_view update_remote_rune_transition(RuneTransition& rune, std::uint64_t now_ms);
float hand_aura_scale(std::uint16_t spell, std::uint8_t level, float charge);
// The floating rune's place at `elapsed` ms after its start around a proxy at `proxy` facing
// `yaw_degrees`, pulled from the hand `hand` while it expands.
Vector3d floating_rune_position(const Vector3d& proxy, double yaw_degrees, double elapsed_ms, const Vector3d* hand);

bool update_remote_rune_visual(RemotePlayerState& record, const RemoteSpellContext& context);
bool update_remote_floating_rune(RemotePlayerState& record, const RemoteSpellContext& context);
bool update_remote_persistent_light(RemotePlayerState& record, const RemoteSpellContext& context);
// Steps 1-3 of the pass (transition, teardown, rune visual, cast animation, floating rune, orb and
// light); the
// projectiles, burns and ice pieces follow in the caller whatever the appearance gate decides.
// While the look is being swapped only the statuses are written, and an orb or light left on an
// old mesh is removed (the persistent spell itself is kept for the new mesh).
void update_remote_spell_visuals(RemotePlayerState& record, const RemoteSpellContext& context);
// True when the pass above would write nothing at all for the player: no rune transition, rune
// visual, floating rune, charge effect or persistent light, no appearance hold or wait
// (`appearance_wait_until_ms` is the context's wait), and every status already at its resting word.
// Its context need not be made then.
bool remote_spell_visuals_idle(const RemotePlayerState& record, bool appearance_hold, double appearance_wait_until_ms);

// Removes the orb and the light; the end sound plays at `mesh` when it is given.
void clear_remote_spell_visuals(RemoteSpellPresentation& spell, RC::Unreal::UObject* end_sound, RC::Unreal::UObject* mesh,
                                PresentationSoundRecord* sound);
// Destroys the rune visual actor.
void clear_remote_spell_orb(RemoteSpellPresentation& spell);
// Removes the hand aura, rune aura, trail and legacy cue and forgets the floating rune.
void clear_remote_charge_visuals(RemoteSpellPresentation& spell);
// Everything of the spell presentation, when the player leaves.
void clear_remote_spell_presentation(RemoteSpellPresentation& spell);

}  // namespace VekMP
