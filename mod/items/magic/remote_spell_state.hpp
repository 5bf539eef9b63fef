// The spell presentation of one remote player, kept in its RemotePlayerState: the rune in the hand
// with its equip and unequip transition, the rune visual actor, the floating rune with the hand
// aura, rune aura and trail of a charge, and the orb and point light of a persistent light spell.
// The status texts are the record's `spell_visual_status` (rune visual, persistent spell,
// floating rune, charge, aura, legacy cue); the persistent spell's spell, cast id and expiry are
// the record's `persistentSpell`, `persistentCastId` and `persistentExpiryMs` (the cast state
// handler sets them).
#pragma once

#include <cstdint>

namespace RC::Unreal {
class UObject;
}

namespace VekMP {

enum RuneTransitionState : std::uint8_t { kRuneNone = 0, kRuneEquipping = 1, kRuneReadied = 2, kRuneUnequipping = 3 };

struct RuneTransition {
    std::uint8_t state = kRuneNone;
    std::uint16_t spell = 0;
    std::uint64_t start_ms = 0;  // tick count
    std::uint32_t revision = 0;  // bumped on every change, never 0 after the first
    bool terminal = false;       // the equipment presentation is torn down on the next pass
};

struct RuneVisual {
    RC::Unreal::UObject* actor = nullptr;
    RC::Unreal::UObject* root = nullptr;
    RC::Unreal::UObject* attach_mesh = nullptr;
    RC::Unreal::UObject* loaded_class = nullptr;
    std::uint16_t class_spell = 0;  // the spell of the loaded class
    std::uint16_t made_for = 0;     // the spell the actor was made for
    double retry_ms = 0;            // now_ms
    bool needs_attach = false;
    bool visible = false;
    std::uint32_t spawns = 0, attach_failures = 0;
};

// One effect of a charge (hand aura, rune aura or trail).
struct ChargeEffect {
    RC::Unreal::UObject* component = nullptr;
    bool active = false;
    std::uint32_t cast = 0;
    double retry_ms = 0;  // now_ms
    std::uint32_t spawns = 0;
    std::uint32_t configurations = 0;  // activations at a cast's start (the hand aura also configured)
};

// What the idle test of every player and tick reads (the flags, the re-activation time, the cue and
// the three effects' components) comes first, in two cache lines.
struct FloatingRune {
    bool floating = false, returning = false;
    std::uint32_t cast = 0;
    double reactivate_ms = 0;  // now_ms; 0 = none
    RC::Unreal::UObject* legacy_cue = nullptr;
    ChargeEffect hand, aura, trail;
    double start_ms = 0, return_start_ms = 0;  // now_ms
    double last[3] = {0, 0, 0}, from[3] = {0, 0, 0};
    RC::Unreal::UObject* hand_mesh = nullptr;  // the mesh the hand aura is attached to
    std::uint16_t hand_spell = 0;
    std::uint32_t hand_attach_failures = 0;
    std::uint32_t starts = 0, returns = 0, attach_failures = 0, reactivations = 0;
};

struct PersistentLight {
    RC::Unreal::UObject* orb = nullptr;
    RC::Unreal::UObject* light = nullptr;
    RC::Unreal::UObject* mesh = nullptr;  // the mesh both belong to
    double retry_ms = 0;                  // now_ms
    std::uint32_t successes = 0, failures = 0;
};

struct RemoteSpellPresentation {
    RuneTransition rune;
    RuneVisual visual;
    FloatingRune floating;
    PersistentLight persistent;
    // The cue actor's "OnRemove" when the rune aura is taken down: ran, or could not run.
    std::uint32_t cue_removes_ran = 0, cue_removes_failed = 0;
};

}  // namespace VekMP
