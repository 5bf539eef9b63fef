#pragma once
// The local player's consumption as the game's ability system shows it: each capture looks at the
// pawn's carry component (the carry check), the ability system's active consume ability entries,
// the montage it plays and the ability tasks it knows, chooses the consume task to follow and
// hands it to the consume tracking (or clears the tracking when there is none). The consumable
// commit of the capture then reports the consumption from what was followed.

#include <cstdint>
#include <optional>
#include <string>

#include "mod/items/local/consume_readers.hpp"
#include "mod/items/local/consume_tracking.hpp"

namespace RC::Unreal {
class UObject;
class FArrayProperty;
}  // namespace RC::Unreal

namespace VekMP {

// What the pass remembers between captures: the four classes and the last probe texts logged.
struct ConsumeDetectionState {
    ConsumeClasses classes;
    std::uint64_t next_class_lookup_ms = 0;
    std::string spec_text, montage_text;
    std::uint64_t spec_until_ms = 0, montage_until_ms = 0;
    bool spec_remembered = false, montage_remembered = false;
};

struct ConsumeDetectionInput {
    RC::Unreal::UObject* pawn = nullptr;
    RC::Unreal::UObject* anim_instance = nullptr;  // the local animation instance
    ConsumeTracking& tracking;
    ConsumeAuthorityRecord& authority;
    const LocalConsumeContext& local;  // action, vitals and the detection log
    std::uint64_t now_ms = 0;
};

void detect_local_consumption(ConsumeDetectionState& state, const ConsumeDetectionInput& input);

// The counters of one spec probe (its result and detail texts are the context's reason and detail).
struct SpecProbe {
    std::int32_t specs = -1;
    std::int32_t active_consume_specs = 0;
};
std::optional<ConsumableObservation> probe_consume_ability_specs(ConsumeReadContext& context, SpecProbe& probe, bool physical_consumable);
// The first usable candidate among an ability entry's instances (last to first).
std::optional<ConsumableObservation> scan_ability_instances(ConsumeReadContext& context, const RC::Unreal::FArrayProperty* instances,
                                                            const void* spec, std::int32_t spec_index);
// A candidate of the player's own inventory with its item is taken at once; any other may become
// the held fallback.
bool accept_spec_candidate(std::optional<ConsumableObservation>& fallback, const ConsumableObservation& candidate);

// The item the consume action binds as its authority item: the followed or carried consumable
// identified within the last 400 ms (or 32 ms ahead) and not taken by another action. True when bound.
bool bind_consume_authority_item(ConsumeAuthorityRecord& authority, const ConsumeTracking& tracking, std::uint64_t now_ms,
                                 std::uint32_t action_id);

}  // namespace VekMP
