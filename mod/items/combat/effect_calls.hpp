// The engine calls that play presentation sounds and spawn effects: FMOD events attached to a
// component, Niagara systems and classic particle emitters at a location. Each is a checked call
// on the class default object of the engine's function library; nothing throws.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "mod/engine/engine_properties.hpp"

namespace RC::Unreal {
class UObject;
}

namespace VekMP {

// Plays an FMOD event attached to a scene component; true only when the game's function ran.
bool play_fmod_event_attached(RC::Unreal::UObject* event, RC::Unreal::UObject* component);

// Where a presentation sound's outcome is kept: the weapon audio stage and two counters of the
// current player record.
struct PresentationSoundRecord {
    std::u16string stage = u"not-started";  // "weaponAudioStage"
    std::uint32_t weaponSoundsPlayed = 0;
    std::uint32_t weaponSoundFailures = 0;
};
// Plays and records: the label (or "played"), the label + "-failed" (or "play-failed") when the
// game refused, the label + "-unavailable" (or "sound-unavailable") without a live event or component.
bool play_presentation_sound(PresentationSoundRecord& record, RC::Unreal::UObject* event, RC::Unreal::UObject* component,
                             std::u16string_view label = {});

// Hit sounds (impacts and block contacts) a flood of hit results may play: like the blood
// splashes, at most this many in a second.
inline constexpr std::uint32_t kHitSoundsPerSecond = 32;

// A count a second: a window starts with the first use after the last one's second has passed.
struct PerSecondBudget {
    std::uint64_t window_ms = 0;
    std::uint32_t used = 0;
    // True, and counted, while the window has room for one more.
    bool take(std::uint64_t now_ms, std::uint32_t per_second);
};

RC::Unreal::UObject* spawn_niagara_at_location(RC::Unreal::UObject* world_context, RC::Unreal::UObject* system,
                                               const Vector3d& location, const Vector3d& rotation, const Vector3d& scale,
                                               bool auto_destroy, bool auto_activate);
RC::Unreal::UObject* spawn_emitter_at_location(RC::Unreal::UObject* world_context, RC::Unreal::UObject* emitter,
                                               const Vector3d& location, const Vector3d& rotation, const Vector3d& scale,
                                               bool auto_destroy, bool auto_activate);

}  // namespace VekMP
