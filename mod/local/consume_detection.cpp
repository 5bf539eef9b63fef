/*
 * Follows the local player's food or item consumption by reading the game's live objects once per
 * call and handing at most one observation to the consume tracking. The hands are checked first,
 * then the ability system is read three ways: its active ability entries, its current montage and
 * its known tasks. A usable task wins; otherwise the montage, filled in from the ability entry, is
 * used, then the entry alone, and with none of them the tracking is cleared. The readers leave a
 * short reason text when they fail, and that text is logged at a limited rate. The binding step at
 * the end reads the same tracking record, so it depends on a recent detection pass having filled
 * it.
 */
#include "mod/local/consume_detection.hpp"

#include <vector>

#include "mod/engine/engine_array_walkers.hpp"
#include "mod/engine/engine_components.hpp"
#include "mod/engine/engine_mount_diagnostics.hpp"
#include "mod/engine/engine_objects.hpp"
#include "mod/engine/engine_properties.hpp"
#include "mod/items/catalogue/item_catalogue.hpp"
#include "mod/items/catalogue/weapon_kinds.hpp"
#include "modhost/unreal.hpp"

namespace VekMP {

using namespace RC::Unreal;

namespace {

// Upper limits for array counts read from engine memory. A count above its limit makes the whole
// array count as unreadable; it is not cut short. With 129 known tasks, for example, no task is
// looked at and the montage fallback decides.
constexpr std::int32_t kMaxSpecs = 1024;
constexpr std::int32_t kMaxInstances = 16;
constexpr std::int32_t kMaxKnownTasks = 128;
constexpr std::uint64_t kProbeLogRepeatMs = 3000;

// Reads an object property by name, checking that it is an object property and lies inside the
// instance before touching memory. A missing, mistyped or dead member gives null, which lets
// callers nest lookups along a path of members.
UObject* object_member(UObject* object, std::u16string_view name) {
    if (!is_live_object(object)) return nullptr;
    const auto* p = CastField<FObjectPropertyBase>(find_property_in_chain(object, name));
    if (p == nullptr || !property_fits_in_buffer(p, object->GetClassPrivate()->GetPropertiesSize())) return nullptr;
    UObject* value = p->GetObjectPropertyValue(p->ContainerPtrToValuePtr<void>(object));
    return is_live_object(value) ? value : nullptr;
}

// The first reason sticks. Deeper readers run before the general messages of their callers, so the
// log shows the earliest specific cause and not the last summary.
void note(std::string& text, const char* what) {
    if (text.empty()) text = what;
}

// A class that has not been found yet is skipped, so with both classes null no ability counts as a
// consume ability.
bool is_consume_ability(UObject* ability, const ConsumeClasses& k) {
    return is_live_object(ability) && ((k.quick != nullptr && ability->IsA(k.quick)) || (k.eat != nullptr && ability->IsA(k.eat)));
}

void look_up_classes(ConsumeDetectionState& s, std::uint64_t now) {
    ConsumeClasses& k = s.classes;
    const auto live = [](UClass* c) { return c != nullptr && is_live_object(c); };
    // With all four classes live this returns before the time check, so the normal path costs four
    // liveness tests and no search.
    if (live(k.montage_task) && live(k.consume_task) && live(k.quick) && live(k.eat)) return;
    if (now < s.next_class_lookup_ms) return;
    // Set before the search so that a failing one is throttled as well: a try at 5000 ms allows
    // the next at 7000 ms.
    s.next_class_lookup_ms = now + 2000;
    try {
        if (!live(k.montage_task)) k.montage_task = find_class_by_path(u"/Script/Vek.AbilityTask_PlayMontage_Extended");
        if (!live(k.consume_task)) k.consume_task = find_class_by_path(u"/Script/Vek.AbilityTask_ConsumeItem");
        if (!live(k.quick)) k.quick = find_class_by_path(u"/Script/Vek.GameplayAbilityConsumeQuick");
        if (!live(k.eat)) k.eat = find_class_by_path(u"/Script/Vek.GameplayAbilityEatItem");
    } catch (...) {
        // One throwing lookup drops all four classes, including those found earlier; they are
        // searched again after the wait.
        k = ConsumeClasses{};
    }
}

// The carry check: whether the hands carry something, and whether it is a catalogued consumable.
void check_carry(ConsumeTracking& t, UObject* pawn, const LocalConsumeContext& local, std::uint64_t now) {
    // Both flags are cleared before any early return, so an empty hand or an item outside the
    // catalogue cannot keep an earlier result. The candidate item and the timestamps are left as
    // they were in those cases.
    t.physicalCarry = t.physicalConsumable = false;
    UObject* equipped = object_member(object_member(pawn, u"m_CarryComponent"), u"m_EquippedItem");
    if (equipped == nullptr) return;
    t.physicalCarry = true;
    UObject* item_object = object_member(equipped, u"Item");
    const std::uint32_t item = is_live_object(item_object) ? catalog_item_id_of_object(item_object) : 0;
    const ConsumableEntry* entry = find_consumable_entry(item);
    if (entry == nullptr) return;
    // Outside action state 9 the detection is stored with action 0, which
    // bind_consume_authority_item accepts for whichever action is current.
    const std::uint32_t action = local.action_state == 9 ? local.action_id : 0;
    t.physicalConsumable = true;
    t.carriedItemHandle = make_weak_object_handle(equipped);
    // Renewed on each pass while the consumable is held, so the age test in
    // bind_consume_authority_item measures from the last sighting, not from when it was picked up.
    t.identifiedAtMs = t.presentationSeenMs = now;
    t.detectionActionId = t.presentationActionId = action;
    t.candidateItemId = t.presentationItemId = item;
    t.detectorVisual = entry->category;
}

// A probe line is written when its text changed, or again 3 s after it was last written.
void log_probe(const LocalConsumeContext& local, std::string& last, std::uint64_t& until, bool& remembered, const std::string& text,
               bool forget, std::uint64_t now, const std::string& line) {
    // Forgetting makes the next text count as new, so a problem that goes away and returns is
    // logged at once, without waiting out the repeat time.
    if (forget) {
        last.clear();
        until = 0;
        remembered = false;
        return;
    }
    // A text written at 10000 ms is repeated unchanged from 13000 ms on, while a different text is
    // written immediately and restarts the wait.
    if (text != last || !remembered || now >= until) {
        if (local.log) local.log(line);
        last = text;
        until = now + kProbeLogRepeatMs;
        remembered = true;
    }
}

// Tries three places in order and takes the first live one: the animation instance, the pawn's
// player state, then its character state.
UObject* ability_system_of(UObject* pawn, UObject* anim_instance) {
    if (UObject* asc = object_member(anim_instance, u"m_AbilitySystemComponent")) return asc;
    if (UObject* asc = object_member(object_member(pawn, u"PlayerState"), u"AbilitySystemComponent")) return asc;
    return object_member(object_member(pawn, u"m_CharacterState"), u"AbilitySystemComponent");
}

// The slot is refreshed when its struct is no longer live. A failed search leaves it null, so the
// next call searches again.
UScriptStruct* cached_struct(UScriptStruct*& slot, std::u16string_view path) {
    if (slot == nullptr || !is_live_object(slot)) slot = find_script_struct(path);
    return slot;
}

}  // namespace

// True tells the caller to stop and use the candidate itself; the fallback is then not touched.
// Otherwise the first candidate is held, and only one with active membership can replace one
// without it. Of three candidates without, with and with membership, the second ends up held.
bool accept_spec_candidate(std::optional<ConsumableObservation>& fallback, const ConsumableObservation& candidate) {
    if (candidate.inventoryOwned && candidate.rawItemId != 0) return true;
    if (!fallback || (candidate.activeMembership && !fallback->activeMembership)) fallback = candidate;
    return false;
}

std::optional<ConsumableObservation> scan_ability_instances(ConsumeReadContext& c, const FArrayProperty* member, const void* spec,
                                                            std::int32_t spec_index) {
    const auto* inner = member != nullptr ? CastField<FObjectPropertyBase>(member->GetInner()) : nullptr;
    // A spec struct may lack one of the two instance arrays. That is noted and yields nothing, and
    // the caller still goes on to the other array.
    if (member == nullptr) {
        note(c.reason, "gameplay-ability-instance-array-invalid");
        return std::nullopt;
    }
    if (inner == nullptr) {
        note(c.reason, "gameplay-ability-instance-inner-invalid");
        return std::nullopt;
    }
    const auto header = engine_detail::read_array_header(member->ContainerPtrToValuePtr<void>(spec));
    // The count and pointer are checked before any element is read, because a bad header would
    // send the loop through unrelated memory. An empty array passes and ends without a reason.
    if (header.count < 0 || header.count > kMaxInstances || (header.count > 0 && header.data == nullptr)) {
        note(c.reason, "gameplay-ability-instance-count-invalid");
        return std::nullopt;
    }
    for (std::int32_t i = header.count - 1; i >= 0; --i) {
        UObject* instance = inner->GetObjectPropertyValue(header.data + static_cast<std::size_t>(i) * inner->GetSize());
        if (auto found = resolve_active_consume_ability(c, instance, spec_index)) return found;
    }
    return std::nullopt;
}

// Walks from the ability system to its spec container, the item array and each active consume
// entry, checking every reflected type on the way. Returns the first owned candidate with an item,
// else the held fallback, else nothing with a reason in the context.
std::optional<ConsumableObservation> probe_consume_ability_specs(ConsumeReadContext& c, SpecProbe& probe, bool physical_consumable) {
    static UScriptStruct* container_type = nullptr;
    static UScriptStruct* spec_type = nullptr;
    try {
        const auto* abilities = CastField<FStructProperty>(find_property_in_chain(c.asc, u"ActivatableAbilities"));
        if (abilities == nullptr) {
            note(c.reason, "activatable-abilities-property-missing");
            return std::nullopt;
        }
        const void* value = abilities->ContainerPtrToValuePtr<void>(c.asc);
        if (value == nullptr) {
            note(c.reason, "activatable-abilities-value-missing");
            return std::nullopt;
        }
        UScriptStruct* container = cached_struct(container_type, u"/Script/GameplayAbilities.GameplayAbilitySpecContainer");
        UScriptStruct* spec = cached_struct(spec_type, u"/Script/GameplayAbilities.GameplayAbilitySpec");
        if (container == nullptr || spec == nullptr) {
            note(c.reason, "gameplay-ability-spec-struct-missing");
            return std::nullopt;
        }
        const auto* items = CastField<FArrayProperty>(container->FindPropertyByNameInChain(FName(u"Items")));
        if (items == nullptr) {
            note(c.reason, "gameplay-ability-spec-items-missing");
            return std::nullopt;
        }
        const auto* element = CastField<FStructProperty>(items->GetInner());
        // The loop below steps by the struct's own size, so the array's element size must agree
        // with it or each entry after the first would be read at a wrong offset.
        if (element == nullptr || element->GetSize() != spec->GetPropertiesSize()) {
            note(c.reason, "gameplay-ability-spec-items-invalid");
            return std::nullopt;
        }
        const auto header = engine_detail::read_array_header(items->ContainerPtrToValuePtr<void>(value));
        if (header.count > 0 && header.data == nullptr) {
            note(c.reason, "gameplay-ability-spec-array-missing");
            return std::nullopt;
        }
        // Stored before the range check so that the log shows the rejected count too; it stays -1
        // when the array was never reached.
        probe.specs = header.count;
        if (header.count < 0 || header.count > kMaxSpecs) {
            note(c.reason, "gameplay-ability-spec-count-invalid");
            return std::nullopt;
        }
        const FProperty* active = spec->FindPropertyByNameInChain(FName(u"ActiveCount"));
        const auto* ability = CastField<FObjectPropertyBase>(spec->FindPropertyByNameInChain(FName(u"Ability")));
        const auto* local_instances = CastField<FArrayProperty>(spec->FindPropertyByNameInChain(FName(u"NonReplicatedInstances")));
        const auto* replicated = CastField<FArrayProperty>(spec->FindPropertyByNameInChain(FName(u"ReplicatedInstances")));
        // The active count is read below as a single byte, so a property of another size is
        // refused. The instance arrays are not required here, since the scan copes with a missing
        // one.
        if (active == nullptr || active->GetSize() != 1 || ability == nullptr) {
            note(c.reason, "gameplay-ability-spec-members-missing");
            return std::nullopt;
        }
        std::optional<ConsumableObservation> fallback;
        for (std::int32_t i = 0; i < header.count; ++i) {
            const std::uint8_t* entry = header.data + static_cast<std::size_t>(i) * spec->GetPropertiesSize();
            // Inactive entries are skipped before their ability is even looked at, so owning a
            // consume ability is not enough to be counted.
            if (*active->ContainerPtrToValuePtr<std::uint8_t>(entry) == 0) continue;
            if (!is_consume_ability(ability->GetObjectPropertyValue(ability->ContainerPtrToValuePtr<void>(entry)), *c.classes)) continue;
            ++probe.active_consume_specs;
            // Non-replicated instances come first, so on equal membership their candidate is the
            // one kept as fallback.
            for (const FArrayProperty* list : {local_instances, replicated}) {
                if (auto found = scan_ability_instances(c, list, entry, i)) {
                    if (accept_spec_candidate(fallback, *found)) return found;
                }
            }
            if (!fallback) note(c.reason, "active-native-consume-instance-missing");
        }
        if (fallback) return fallback;
        // Having no active consume entry is normal for an idle player, so it becomes a reason only
        // while a consumable is in the hands.
        if (probe.active_consume_specs == 0 && physical_consumable) note(c.reason, "no-active-native-consume-spec");
        return std::nullopt;
    } catch (...) {
        note(c.reason, "activatable-abilities-read-exception");
        return std::nullopt;
    }
}

void detect_local_consumption(ConsumeDetectionState& state, const ConsumeDetectionInput& in) {
    ConsumeTracking& t = in.tracking;
    const std::uint64_t now = in.now_ms;
    // Without a live pawn nothing can be read, so the carry flags are reset here, as check_carry
    // does not run.
    if (!is_live_object(in.pawn)) {
        t.physicalCarry = t.physicalConsumable = false;
        log_consume_task_clear(t, in.local, now);
        return;
    }
    check_carry(t, in.pawn, in.local, now);
    UObject* asc = ability_system_of(in.pawn, in.anim_instance);
    // The carry check has already run, so a carried consumable can still be bound to the action
    // even though no task can be followed.
    if (asc == nullptr) {
        log_consume_task_clear(t, in.local, now);
        return;
    }
    look_up_classes(state, now);
    const auto observe = [&](const ConsumableObservation& o) { observe_consume_item_task(t, in.authority, in.local, now, o); };

    // The entry probe and the montage reader get a context each, because a context keeps only its
    // first reason and one would hide the other's.
    ConsumeReadContext spec_context{in.pawn, asc, &state.classes, {}, {}};
    SpecProbe probe;
    const std::optional<ConsumableObservation> spec = probe_consume_ability_specs(spec_context, probe, t.physicalConsumable);
    ConsumeReadContext montage_context{in.pawn, asc, &state.classes, {}, {}};
    const std::optional<ConsumableObservation> montage = resolve_consume_montage_from_asc(montage_context);

    // The probe texts, at most once per 3 s while unchanged.
    const std::string& spec_text = spec_context.reason;
    log_probe(in.local, state.spec_text, state.spec_until_ms, state.spec_remembered, spec_text,
              spec_text.empty() || (probe.active_consume_specs < 1 && !t.physicalConsumable), now,
              "event=asc-spec-probe result=" + spec_text + " specs=" + std::to_string(probe.specs) +
                  " activeNativeConsumeSpecs=" + std::to_string(probe.active_consume_specs) +
                  " physicalConsumable=" + (t.physicalConsumable ? "1" : "0") + " candidateItemId=" + std::to_string(t.candidateItemId) +
                  (spec_context.detail.empty() ? std::string() : " detail={" + spec_context.detail + "}"));
    log_probe(in.local, state.montage_text, state.montage_until_ms, state.montage_remembered, montage_context.reason,
              montage_context.reason.empty(), now, "event=asc-montage-probe result=" + montage_context.reason);

    // The tasks the ability system knows, newest first.
    bool walked = false;
    try {
        std::vector<UObject*> tasks;
        const auto* array = CastField<FArrayProperty>(find_property_in_chain(asc, u"KnownTasks"));
        const auto* inner = array != nullptr ? CastField<FObjectPropertyBase>(array->GetInner()) : nullptr;
        // The count of -1 fails the range test below, so a missing task array leads to the
        // fallback.
        const auto header = inner != nullptr ? engine_detail::read_array_header(array->ContainerPtrToValuePtr<void>(asc))
                                             : engine_detail::ArrayHeader{nullptr, -1};
        if (inner != nullptr && header.count >= 0 && header.count <= kMaxKnownTasks && (header.count == 0 || header.data != nullptr)) {
            std::optional<ConsumableObservation> s, p, r;
            for (std::int32_t i = header.count - 1; i >= 0; --i) {
                UObject* task = inner->GetObjectPropertyValue(header.data + static_cast<std::size_t>(i) * inner->GetSize());
                std::optional<ConsumableObservation> o = inspect_consume_ability_task(in.pawn, asc, state.classes, task);
                if (!o) continue;
                // Once an ability entry with a handle was found, only active tasks of that same
                // ability count, which keeps tasks of other abilities out of the choice.
                if (spec && spec->abilityHandle != 0 && !(o->activeMembership && o->abilityHandle == spec->abilityHandle)) continue;
                // The loop runs from the end of the array and each slot keeps its first match: s
                // for stage 6 montage tasks, p for other stage 6 tasks.
                if (o->stage == 6 && o->montageTask) {
                    if (!s) s = o;
                } else if (o->stage == 6) {
                    // A stage 7 task counts only if it is the one already followed, with the same
                    // item, so it can continue a tracked consumption but not start one.
                    if (!p) p = o;
                } else if (o->stage == 7 && !r && t.active && o->handle == t.handle && o->rawItemId == t.itemId) {
                    r = o;
                }
            }
            if (s) {
                s = merge_consumable_observation(spec ? &*spec : nullptr, *s);
                if (s->exactIdentity) s->source = "NativeAbilityTask_PlayMontage_Extended+ActiveTasks.KindOfItem";
            }
            walked = true;
            if (p && s && p->abilityHandle != s->abilityHandle) {
                if (t.handle == p->handle) {
                    observe(*s);
                } else if (t.handle == s->handle) {
                    observe(*p);
                } else {
                    // The two tasks belong to different abilities and neither is being followed,
                    // so there is no ground to pick an item. The observation goes out with its
                    // item and ownership removed.
                    ConsumableObservation copy = *s;
                    copy.rawItemId = 0;
                    copy.inventoryOwned = false;
                    observe(copy);
                }
            } else if (p) {
                observe(*p);
            } else if (s) {
                observe(*s);
            } else if (r && spec && spec->exactIdentity && spec->stage == 6) {
                // A stage 7 task is the weakest choice here: an ability entry with exact identity
                // that is still at stage 6 goes before it.
                observe(*spec);
            } else if (r) {
                observe(*r);
            } else {
                // The array was readable but held no usable task, so the montage and entry
                // fallback below still gets its turn.
                walked = false;
            }
        }
    } catch (...) {
        // A failed read is treated like an empty task list, so detection goes on with the results
        // gathered before the walk.
        walked = false;
    }
    if (walked) return;

    // Fallback: the montage, enriched by the ability entry's candidate.
    if (montage) {
        ConsumableObservation m = merge_consumable_observation(spec ? &*spec : nullptr, *montage);
        // Without an exact identity the two sources are combined only if both are owned by the
        // player and their visuals are known and compatible; otherwise one item could be given the
        // evidence of another.
        if (!m.exactIdentity && spec && spec->inventoryOwned && montage->inventoryOwned && spec->visual != 0 && montage->visual != 0 &&
            item_kind_codes_compatible(spec->visual, montage->visual)) {
            m.visual = spec->visual;
            // Only a missing item is filled in, along with its inventory type: montage item 0 and
            // entry item 500 give 500, while a montage item already present stays.
            if (m.rawItemId == 0 && spec->rawItemId != 0) {
                m.rawItemId = spec->rawItemId;
                m.inventoryOwned = true;
                m.attachedInventoryType = spec->attachedInventoryType;
            }
            if (m.presentationItemId == 0) m.presentationItemId = spec->presentationItemId;
            m.source = "NativeASC.LocalAnimMontageInfo+ActivatableAbilities";
            // The entry's evidence is kept out only when the montage named an item and the entry
            // did not, since that evidence would then not cover the item.
            if (spec->rawItemId != 0 || m.rawItemId == 0) m.itemEvidence = spec->itemEvidence;
        } else if (m.exactIdentity) {
            m.source = "NativeASC.LocalAnimMontageInfo+ActiveTasks.KindOfItem";
        }
        observe(m);
    } else if (spec) {
        observe(*spec);
    } else {
        log_consume_task_clear(t, in.local, now);
    }
}

bool bind_consume_authority_item(ConsumeAuthorityRecord& a, const ConsumeTracking& t, std::uint64_t now, std::uint32_t action_id) {
    // The record must belong to this action, be unbound and not have reported its intent, so an
    // action binds at most one item and a later detection cannot swap it.
    if (action_id == 0 || a.consumableActionId != action_id || a.authorityItemId != 0 || a.intentSent) return false;
    // A candidate item number alone is not enough, because it can outlive its source; a carried
    // item or an actively followed task must stand behind it.
    const bool known = t.candidateItemId != 0 && (t.carriedItemHandle != 0 || (t.active && t.handle != 0));
    if (!known || !sequence_within_window(t.identifiedAtMs, now, 400)) return false;
    // A detection made during another action is refused, while 0 means it was not tied to one: for
    // action 12, detections marked 0 or 12 pass and 11 does not.
    if (t.detectionActionId != 0 && t.detectionActionId != action_id) return false;
    a.authorityItemId = t.candidateItemId;
    a.presentationItemId = 0;
    return true;
}

}  // namespace VekMP
