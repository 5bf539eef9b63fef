// Consume tracking: what the game's ability system shows of the local player's consumption,
// reduced to one observation per pass, kept in the tracking members, logged, and committed to
// the server as a consumable intent once the consumption has run long enough.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace VekMP {

// One reading of a running consumption.
struct ConsumableObservation {
    std::uint64_t handle = 0;
    std::uint32_t rawItemId = 0;
    std::uint32_t presentationItemId = 0;
    std::uint8_t stage = 255;
    std::uint8_t visual = 0;
    std::uint64_t abilityHandle = 0;
    std::uint8_t playInstanceId = 0;
    std::uint8_t attachedInventoryType = 255;
    std::string source = "NativeAbilityTask_ConsumeItem";
    std::u16string montage;
    std::string itemEvidence = "none";
    bool montageTask = false;
    bool activeMembership = false;
    bool exactIdentity = false;
    bool inventoryOwned = false;
    bool worldProvenance = false;
};

// The candidate, taking the identity of an exact inventory prior of the same ability.
ConsumableObservation merge_consumable_observation(const ConsumableObservation* prior, ConsumableObservation candidate);

struct ConsumeTracking {
    std::uint64_t handle = 0;
    std::uint32_t itemId = 0;
    std::uint8_t stage = 255;
    bool active = false;
    bool taskObserved = false;
    bool physicalCarry = false;
    bool physicalConsumable = false;
    std::uint32_t candidateItemId = 0;
    std::uint64_t carriedItemHandle = 0;
    std::uint64_t identifiedAtMs = 0;
    std::uint32_t detectionActionId = 0;
    std::uint32_t presentationItemId = 0;
    std::uint64_t presentationSeenMs = 0;
    std::uint32_t presentationActionId = 0;
    std::uint8_t detectorVisual = 0;
    bool consumePresentationSeen = false;
    std::string source;
};

// The consumable authority's record of the current consume action (the local capture's consume
// hook keeps the rest of it): what the tracking's commit reads, and what a world item clears.
struct ConsumeAuthorityRecord {
    std::uint32_t consumableActionId = 0;  // the consume action the authority owns
    bool intentSent = false;
    std::uint32_t authorityItemId = 0;     // the item bound to the consume action
    std::uint32_t presentationItemId = 0;  // the item shown in the hand early, for the action
    std::uint32_t presentationActionId = 0;
    bool presentationDirty = false;
    // The last accepted consume call of the game: item, time, action (0 when deferred).
    std::uint32_t authorityCallItemId = 0, authorityCallActionId = 0;
    std::uint64_t authorityCallMs = 0;
    std::uint8_t authorityVisual = 0;
    std::uint32_t deferredItemId = 0, candidateActionId = 0;
    std::uint64_t candidateSeenMs = 0;
};

// The local action and vitals the tracking reads.
struct LocalConsumeContext {
    std::uint8_t action_state = 0;      // 9: interaction
    std::uint8_t interaction_kind = 0;  // 4 eating, 5 drinking, 6 smoking
    std::uint32_t action_category = 0;
    std::uint32_t action_id = 0;
    std::uint64_t action_start_ms = 0;
    float health = 0, max_health = 0;
    bool authoritative_health_known = false;
    float authoritative_health = 0, authoritative_max_health = 0;
    float mana = 0, max_mana = 0;
    // Log sink of "consumable-detection.log" (the tick prefix is the sink's).
    std::function<void(std::string_view)> log;
    // The consumable intent: item, category, before, after, maximum; true when sent.
    std::function<bool(std::uint32_t, std::uint8_t, float, float, float)> build_intent;
};

bool observe_consume_item_task(ConsumeTracking& tracking, ConsumeAuthorityRecord& authority,
                               const LocalConsumeContext& local, std::uint64_t now_ms, const ConsumableObservation& observation);
void log_consume_task_clear(ConsumeTracking& tracking, const LocalConsumeContext& local, std::uint64_t now_ms);
bool consumable_commit_due(ConsumeTracking& tracking, ConsumeAuthorityRecord& authority, const LocalConsumeContext& local,
                           std::uint64_t now_ms);

// Forgets the followed task and the carry (a new animation instance, or none).
void forget_consume_task(ConsumeTracking& tracking);

// The category a consume interaction expects: the action's category when it fits the kind
// (4: 1 or 2, 5: 3 or 4, 6: 5), else the kind's default (4: 1, 5: 3, 6: 5).
std::uint8_t expected_consume_category(std::uint8_t interaction_kind, std::uint8_t category);

}  // namespace VekMP
