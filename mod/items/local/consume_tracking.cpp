/*
 * Keeps track of the local player's running consumption and decides when its effect may be
 * committed. An observation, given the item of an earlier exact one by the merge step where both
 * fit, updates the tracking state. The clear and forget steps wind that state down, the first
 * keeping what physical carrying still needs. The commit check takes its item from the authority
 * record, not from the tracking. The two meet in that record: an observation not owned by the
 * inventory empties its call evidence and can close the running action against a commit.
 */
#include "mod/items/local/consume_tracking.hpp"

#include <algorithm>
#include <string>

#include "mod/items/catalogue/item_catalogue.hpp"
#include "mod/items/catalogue/weapon_kinds.hpp"

namespace VekMP {

namespace {

// Works per UTF-16 unit, so a character outside the basic plane becomes two question marks.
std::string narrow_tracking(std::u16string_view text) {
    std::string out;
    for (char16_t c : text) out.push_back(c < 0x80 ? static_cast<char>(c) : '?');
    return out;
}

const char* bit(bool value) { return value ? "1" : "0"; }

// Outside state 9 the result is 0, which the tracking fields treat as "no action bound".
std::uint32_t action_id_if_interacting(const LocalConsumeContext& local) {
    return local.action_state == 9 ? local.action_id : 0;
}

}  // namespace

// Lends the item of an exact prior observation to a later, vaguer one of the same consumption.
// Handle, stage and source stay the candidate's own. An ability handle of 0 on either side counts
// as a match, while two different non-zero handles block the merge. A null prior returns the
// candidate unchanged.
ConsumableObservation merge_consumable_observation(const ConsumableObservation* prior, ConsumableObservation candidate) {
    if (prior != nullptr && prior->exactIdentity && prior->inventoryOwned && prior->rawItemId != 0 &&
        prior->presentationItemId != 0 && candidate.inventoryOwned &&
        (prior->abilityHandle == candidate.abilityHandle || prior->abilityHandle == 0 || candidate.abilityHandle == 0) &&
        prior->visual != 0 && candidate.visual != 0 && item_kind_codes_compatible(prior->visual, candidate.visual)) {
        candidate.rawItemId = prior->rawItemId;
        candidate.presentationItemId = prior->presentationItemId;
        candidate.visual = prior->visual;
        candidate.itemEvidence = prior->itemEvidence;
        candidate.attachedInventoryType = prior->attachedInventoryType;
        candidate.activeMembership = true;
        candidate.exactIdentity = true;
    }
    return candidate;
}

bool observe_consume_item_task(ConsumeTracking& t, ConsumeAuthorityRecord& authority, const LocalConsumeContext& local,
                               std::uint64_t now, const ConsumableObservation& o) {
    const std::uint64_t old_handle = t.handle;
    const std::uint32_t old_item = t.itemId;
    const std::uint8_t old_stage = t.stage;
    const bool old_active = t.active;

    std::uint32_t item = o.inventoryOwned ? o.rawItemId : 0;
    std::uint32_t presentation = o.presentationItemId;
    // A presentation item counts only when its catalogue category equals the observed visual;
    // otherwise it is treated as absent.
    if (const ConsumableEntry* entry = find_consumable_entry(presentation); entry == nullptr || entry->category != o.visual) {
        presentation = 0;
    }
    // Bridges readings in which the same task briefly shows no item. Only a reading with a raw id
    // renews identifiedAtMs, so a bridged item cannot extend its own window: identified at 1000,
    // it is still measured from 1000 when bridged at 1300.
    if (item == 0 && o.inventoryOwned && o.handle == t.handle && t.itemId != 0 &&
        sequence_within_window(t.identifiedAtMs, now, 400)) {
        if (const ConsumableEntry* tracked = find_consumable_entry(t.itemId); tracked != nullptr && tracked->category == o.visual) {
            item = t.itemId;
        }
    }
    const bool changed = o.handle != t.handle || item != t.itemId;
    if (changed) {
        // A new handle with the item already held as candidate keeps its carried handle and
        // identification time; an unknown or different item must not inherit them.
        if (item == 0 || item != t.candidateItemId) {
            t.carriedItemHandle = 0;
            t.identifiedAtMs = 0;
        }
        t.detectionActionId = action_id_if_interacting(local);
    }
    t.handle = o.handle;
    t.itemId = item;
    t.stage = o.stage;
    // Activity follows from the stage alone. The comparison with the old values below keeps
    // repeated identical observations out of the log.
    t.active = is_kind_code_6_or_7(o.stage);
    t.source = o.source;
    if ((t.handle != old_handle || t.itemId != old_item || t.stage != old_stage || t.active != old_active) && local.log) {
        local.log("event=task-observed handle=" + std::to_string(o.handle) + " abilityHandle=" + std::to_string(o.abilityHandle) +
                  " playInstanceId=" + std::to_string(o.playInstanceId) + " itemId=" + std::to_string(item) +
                  " rawItemId=" + std::to_string(o.rawItemId) + " presentationItemId=" + std::to_string(presentation) +
                  " stage=" + std::to_string(o.stage) + " active=" + bit(t.active) + " visual=" + std::to_string(o.visual) +
                  " inventoryOwned=" + bit(o.inventoryOwned) + " worldProvenance=" + bit(o.worldProvenance) +
                  " montageTask=" + bit(o.montageTask) + " activeMembership=" + bit(o.activeMembership) +
                  " exactIdentity=" + bit(o.exactIdentity) + " physicalCarry=" + bit(t.physicalCarry) +
                  " physicalConsumable=" + bit(t.physicalConsumable) + " actionId=" + std::to_string(local.action_id) +
                  " source=" + o.source + " montage=" + (o.montage.empty() ? std::string("none") : narrow_tracking(o.montage)) +
                  " itemEvidence=" + o.itemEvidence + " attachedInventoryType=" + std::to_string(o.attachedInventoryType));
    }
    // An inactive observation has already replaced handle, item and stage, but leaves the
    // candidate, the presentation and the authority record untouched.
    if (!t.active) return false;
    if (presentation != 0) {
        t.presentationItemId = presentation;
        t.presentationSeenMs = now;
        t.presentationActionId = action_id_if_interacting(local);
    }
    if (o.inventoryOwned) {
        if (item != 0) {
            t.candidateItemId = item;
            if (o.rawItemId != 0) t.identifiedAtMs = now;
        } else if (changed) {
            // With the handle and item unchanged, an unknown item leaves the earlier candidate in
            // place.
            t.candidateItemId = 0;
        }
    } else {
        // Without inventory ownership no inventory item may stay bound, so the candidate and the
        // authority call evidence go together.
        t.itemId = t.candidateItemId = 0;
        t.carriedItemHandle = t.identifiedAtMs = 0;
        t.detectionActionId = 0;
        authority.authorityCallItemId = 0;
        authority.authorityCallMs = 0;
        authority.authorityCallActionId = 0;
        authority.authorityVisual = 0;
        authority.deferredItemId = 0;
        authority.candidateActionId = 0;
        authority.candidateSeenMs = 0;
        // Marks the running action as already sent, with no item, so consumable_commit_due refuses
        // it from here on.
        if (local.action_state == 9 && local.action_id != 0 && local.action_id == authority.consumableActionId) {
            authority.authorityItemId = 0;
            authority.intentSent = true;
        }
    }
    t.detectorVisual = o.visual;
    // Covers a task that was seen before its action reached state 9: the first later observation
    // in that state binds it.
    if (t.detectionActionId == 0 && local.action_state == 9) t.detectionActionId = local.action_id;
    t.consumePresentationSeen = true;
    t.taskObserved = true;
    return true;
}

// Ends the observed task. The log comes first because it reads fields reset below. Item evidence
// survives while physicalConsumable is set, and the presentation flag while physicalCarry is set.
void log_consume_task_clear(ConsumeTracking& t, const LocalConsumeContext& local, std::uint64_t now) {
    if (t.handle != 0 && local.log) {
        local.log("event=task-clear handle=" + std::to_string(t.handle) + " itemId=" + std::to_string(t.itemId) +
                  " stage=" + std::to_string(t.stage) + " active=" + bit(t.active) + " physicalCarry=" + bit(t.physicalCarry) +
                  " physicalConsumable=" + bit(t.physicalConsumable) + " actionId=" + std::to_string(local.action_id) +
                  " source=" + t.source);
    }
    if (t.taskObserved) {
        if (!t.physicalCarry) t.consumePresentationSeen = false;
        if (!t.physicalConsumable) {
            t.detectorVisual = 0;
            t.candidateItemId = 0;
            t.carriedItemHandle = 0;
            t.identifiedAtMs = 0;
            t.detectionActionId = 0;
        }
    }
    // The presentation item outlives the task by up to 1200 ms: seen at 5000, it is kept at 6200
    // and dropped at 6201. A clock reading before the seen time also drops it, since the unsigned
    // difference would be meaningless.
    if (!t.physicalConsumable && t.presentationSeenMs != 0 && (now < t.presentationSeenMs || now - t.presentationSeenMs > 1200)) {
        t.presentationItemId = 0;
        t.presentationSeenMs = 0;
        t.presentationActionId = 0;
    }
    t.handle = 0;
    t.itemId = 0;
    t.stage = 255;
    t.active = false;
    t.taskObserved = false;
}

// Resets everything, the physical flags included, and carries over only the source text, which is
// moved out before the assignment overwrites it.
void forget_consume_task(ConsumeTracking& t) {
    std::string source = std::move(t.source);
    t = ConsumeTracking{};
    t.source = std::move(source);
}

// Kinds 4 and 5 each allow two categories and fall back to the first, so kind 5 with category 2
// gives 3. The result 0 means no consumable is expected.
std::uint8_t expected_consume_category(std::uint8_t kind, std::uint8_t category) {
    switch (kind) {
    case 4: return category == 1 || category == 2 ? category : 1;
    case 5: return category == 3 || category == 4 ? category : 3;
    case 6: return 5;
    default: return 0;
    }
}

// Returns true at most once while intentSent stays set, and only after build_intent has succeeded.
// A refusal changes nothing, so the check can be repeated.
bool consumable_commit_due(ConsumeTracking& t, ConsumeAuthorityRecord& authority, const LocalConsumeContext& local,
                           std::uint64_t now) {
    if (local.action_state != 9 || local.interaction_kind < 4 || local.interaction_kind > 6) return false;
    if (local.action_id == 0 || local.action_id != authority.consumableActionId) return false;
    const std::uint32_t item = authority.authorityItemId;
    // A known presentation item must agree with the authority item; 0 means unknown and does not
    // block.
    if (item == 0 || authority.intentSent || (authority.presentationItemId != 0 && authority.presentationItemId != item)) {
        return false;
    }
    std::uint8_t expected = expected_consume_category(local.interaction_kind, static_cast<std::uint8_t>(local.action_category & 0xFF));
    const ConsumableEntry* entry = find_consumable_entry(item);
    // An authority call for this same item and action replaces two checks: the category comes from
    // the catalogue entry, and the minimum time is not awaited. A category without a minimum time
    // is still refused.
    const bool authored = entry != nullptr && authority.authorityCallItemId == item && authority.authorityCallActionId == local.action_id &&
                          authority.authorityCallMs != 0;
    if (authored) expected = entry->category;
    if (entry == nullptr || entry->commit != 1 || entry->category != expected) return false;
    const std::uint32_t minimum = minimum_consume_time_ms(entry->category);
    if (minimum == 0) return false;
    // With a start at 10000 and a minimum of 1500, the first accepted time is 11500.
    if (!authored && now < local.action_start_ms + minimum) return false;
    float current, maximum;
    // Any mana effect selects the mana pool, even if the item has other effects. Health prefers
    // the authoritative values, with current and maximum chosen independently.
    if (entry->mana != 0.0f || entry->max_mana != 0.0f) {
        current = local.mana;
        maximum = local.max_mana;
    } else {
        current = local.authoritative_health_known ? local.authoritative_health : local.health;
        maximum = local.authoritative_max_health > 0.0f ? local.authoritative_max_health : local.max_health;
    }
    // The floor of 1 keeps the upper clamp bound above the lower one; a current of 120 with a
    // maximum of 0 becomes 1 of 1.
    maximum = std::max(maximum, 1.0f);
    current = std::clamp(current, 0.0f, maximum);
    // On failure intentSent stays false, so a later call tries again.
    if (!local.build_intent || !local.build_intent(item, entry->category, current, current, maximum)) return false;
    authority.intentSent = true;
    // The search keeps the suffix from being appended twice to a source that already carries it.
    if (t.source.find("+AuthoredCommit") == std::string::npos) t.source += "+AuthoredCommit";
    return true;
}

}  // namespace VekMP
