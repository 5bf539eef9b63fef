/*
 * Turns armor changes of the local player into intents for the server and puts the canonical armor
 * back when a change is not confirmed. The sampler, observe_armor_inventory, debounces the
 * equipped slot and queues an intent; update_armor_intent strips the local effects, sends the
 * intent, times it out and carries out the restore. on_set_new_armor_call marks the effects for
 * another stripping. They share session.armor, where pending, flight and correction tell which
 * stage is under way. No intent is queued and no restore runs until canonical_known is set.
 */
#include "mod/local/authority/armor_authority.hpp"

#include <enet/enet.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "mod/engine/engine_calls.hpp"
#include "mod/engine/engine_objects.hpp"
#include "mod/engine/engine_properties.hpp"
#include "mod/engine/engine_reflect_readers.hpp"
#include "mod/items/catalogue/item_catalogue.hpp"
#include "mod/items/catalogue/item_tables.hpp"
#include "mod/items/local/inventory_apply.hpp"
#include "mod/local/ability_system.hpp"
#include "mod/local/authority/armor_barriers.hpp"
#include "mod/local/authority/progression_authority.hpp"
#include "mod/local/wire_send.hpp"
#include "mod/session/server_session.hpp"
#include "modhost/unreal.hpp"

namespace VekMP {

using namespace RC::Unreal;

namespace {

// Caps both the counted restore attempts and the counted failures to strip effects. At one step
// per 100 ms, 30 of them take about 3 s.
constexpr std::uint32_t kMaxAttempts = 30;
constexpr std::uint64_t kStepSpacingMs = 100;
constexpr std::uint64_t kStuckRetryMs = 5000;
// Applies twice in the life of an intent: from queued to sent, then from sent to acknowledged. One
// intent can therefore last about 6 s before the restore begins.
constexpr std::uint64_t kIntentTimeoutMs = 3000;

void armor_authority_log(ServerSession& session, std::string_view stage, std::uint8_t phase) { write_armor_authority_log(session, stage, phase); }

// Accepted and observed armor both go back to the canonical one, and the candidate is dropped, so
// samples taken before the reset cannot count towards a new edge. pending and flight are left
// alone; callers clear them where needed.
void reset_observer(ArmorAuthority& a) {
    a.observer_revision = a.revision;
    a.observed_armor = a.accepted_slot = a.canonical;
    a.armed = false;
    a.candidate_valid = false;
    a.stable_count = 0;
}

// Resetting attempt to 0 gives the restore its full 30 quick tries again, even if an earlier one
// had used them up. The step time stays as it is, so the usual spacing still applies.
void begin_restore(ArmorAuthority& a) {
    a.correction = true;
    a.attempt = 0;
    reset_observer(a);
}

InventoryAuthorityPort armor_port() {
    InventoryAuthorityPort port;
    port.resolve_class = [](std::u16string_view name) { return resolve_prefixed_class(name, true); };
    port.character_state = [](UObject* character) { return find_character_state(character); };
    // The capture copies the port before this member is assigned, so the lambda holds the two
    // resolvers above but not itself. An unreadable slot returns false and leaves the output
    // untouched, which keeps it distinct from index 0, no armor.
    port.equipped_armor = [port](UObject* character, std::uint8_t& armor) {
        const auto index = get_equipped_armor(find_inventory_component(port, character));
        if (!index) return false;
        armor = *index;
        return true;
    };
    return port;
}

UObject* inventory_of(UObject* pawn) { return find_inventory_component(armor_port(), pawn); }

// Gives one output character per UTF-16 unit; anything outside ASCII becomes '?'. Both sides of
// the name search go through it, so the comparison ignores ASCII case.
std::string lower_ascii(std::u16string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char16_t c : text) out.push_back(c < 0x80 ? static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c) : '?');
    return out;
}

// Sends the intent of `a.intent` (type 33, reliable on channel 1, flushed).
bool send_armor_intent(ServerSession& session, ArmorAuthority& a, std::uint64_t now) {
    // Checked before the sequence advances, so waiting for a connection uses up no numbers. A send
    // that fails further down does use one, and the retry carries the next.
    if (!session.connected || session.player_id == 0 || session.enet_peer == nullptr || !session.peer_connected()) return false;
    // Zero is skipped when the counter wraps, so a sent intent never carries sequence 0.
    if (++a.sequence == 0) a.sequence = 1;
    OutgoingRecord<MessageType::ArmorIntent> m;
    // The offsets are the fixed wire layout and must match the field widths: the 8-byte time at 15
    // ends where the armor byte at 23 begins, and the 2-byte value at 25 ends at the revision at
    // 27.
    m.put(7, session.player_id).put(11, a.sequence).put(15, now);
    m.bytes[23] = a.intent;
    // Tells wearing from taking off: 1 with an armor index, 0 when the intent is no armor.
    m.bytes[24] = a.intent != 0 ? 1 : 0;
    m.put(25, std::uint16_t{1}).put(27, a.revision).put(31, std::uint32_t{0});
    return send_reliable_counted(session, m.bytes.data(), m.bytes.size());
}

// The effect API: the stack count of a handle and its removal, laid out as the engine declares them.
struct EffectApi {
    UObject* library = nullptr;
    UFunction* count = nullptr;
    UObject* component = nullptr;
    UFunction* remove = nullptr;
    const FProperty *count_handle = nullptr, *count_return = nullptr;
    const FProperty *remove_handle = nullptr, *remove_stacks = nullptr, *remove_return = nullptr;
    std::int32_t handle_size = 0;

    // Needs the library, function and properties to be resolved and size-checked first, as
    // normalize_armor_effects does. An empty result is a failed call, not a count of zero.
    std::optional<std::int32_t> stacks(const std::uint8_t* handle) const {
        return call_int32_getter({library, count, count->GetParmsSize(), count_handle, handle_size, count_return}, handle);
    }
    // Builds the parameter block by hand at the reflected offsets. Empty means the call could not
    // be made, while false means the engine made the call and reported no removal.
    std::optional<bool> remove_all(const std::uint8_t* handle) const {
        std::vector<std::uint8_t> block(static_cast<std::size_t>(remove->GetParmsSize()), 0);
        std::memcpy(block.data() + remove_handle->GetOffset_Internal(), handle, static_cast<std::size_t>(handle_size));
        // The engine takes -1 as a request to remove all stacks, not a certain number of them.
        const std::int32_t all = -1;
        std::memcpy(block.data() + remove_stacks->GetOffset_Internal(), &all, 4);
        if (!try_process_event(component, remove, block.data())) return std::nullopt;
        return block[static_cast<std::size_t>(remove_return->GetOffset_Internal())] != 0;
    }
};

// A property that is found but does not fit in the function's parameter block gives null, just
// like a missing one, so callers can use the offset of a non-null result within a block of
// GetParmsSize bytes.
const FProperty* param(UFunction* f, std::u16string_view name) {
    for (FProperty* p = first_function_property(f); p != nullptr; p = next_function_property(p))
        if (p->GetName() == name) return property_fits_in_function_params(p, f) ? p : nullptr;
    return nullptr;
}

constexpr std::array<const char16_t*, 4> kArmorHandles = {u"m_GE_Armor_contextHandle", u"m_GE_Armor_Upper_contextHandle",
                                                           u"m_GE_Armor_Mid_contextHandle", u"m_GE_Armor_Lower_contextHandle"};

// The four handles of the visuals component, or false when one is not a handle-sized struct.
bool read_handles(UObject* visuals, std::int32_t size, std::array<std::array<std::uint8_t, 64>, 4>& out) {
    for (std::size_t i = 0; i < kArmorHandles.size(); ++i) {
        const FProperty* p = find_property_in_chain(visuals, kArmorHandles[i]);
        // The whole property, array elements included, must be exactly one handle in size and lie
        // inside the object. This keeps the raw copy below within bounds; the caller ensures that
        // size is at most the 64 bytes of a slot.
        if (p == nullptr || !p->IsA<FStructProperty>() || p->GetElementSize() * p->GetArrayDim() != size ||
            !property_fits_in_buffer(p, visuals->GetClassPrivate()->GetPropertiesSize())) {
            return false;
        }
        out[i].fill(0);
        std::memcpy(out[i].data(), reinterpret_cast<const std::uint8_t*>(visuals) + p->GetOffset_Internal(), static_cast<std::size_t>(size));
    }
    return true;
}

}  // namespace

// Index i + 1 leaves 0 free for no armor, so the first row gives 1. Rows are tried in table order
// and the first match wins, which matters if one class name is contained in another. A thrown
// exception ends as no match, not as 0.
std::optional<std::uint8_t> armor_index_of_object(UObject* object) {
    if (object == nullptr || !is_live_object(object)) return std::uint8_t{0};
    try {
        const std::string text = lower_ascii(object->GetFullName()) + " " + lower_ascii(object->GetClassPrivate()->GetFullName());
        for (std::size_t i = 0; i < kArmorItems.size(); ++i) {
            const std::string name = lower_ascii(kArmorItems[i].class_name);
            if (!name.empty() && text.find(name) != std::string::npos) return static_cast<std::uint8_t>(i + 1);
        }
    } catch (...) {
    }
    return std::nullopt;
}

std::optional<std::uint8_t> get_equipped_armor(UObject* inventory) {
    try {
        if (!is_live_object(inventory)) return std::nullopt;
        UFunction* f = inventory->GetFunctionByNameInChain(u"GetEquippedArmor");
        // The block is allocated from this size, so an empty or implausibly large one is refused
        // before the call.
        if (f == nullptr || f->GetParmsSize() < 1 || f->GetParmsSize() > 64) return std::nullopt;
        const FProperty* ret = param(f, u"ReturnValue");
        if (ret == nullptr || !ret->IsA<FObjectPropertyBase>() || ret->GetSize() != sizeof(UObject*)) return std::nullopt;
        std::vector<std::uint8_t> block(static_cast<std::size_t>(f->GetParmsSize()), 0);
        if (!try_process_event(inventory, f, block.data())) return std::nullopt;
        UObject* armor = nullptr;
        std::memcpy(&armor, block.data() + ret->GetOffset_Internal(), sizeof armor);
        // armor_index_of_object would turn a dead object into 0. Rejecting it here keeps a stale
        // pointer from being read as the player having taken the armor off.
        if (armor != nullptr && !is_live_object(armor)) return std::nullopt;
        return armor_index_of_object(armor);
    } catch (...) {
        return std::nullopt;
    }
}

// Resolves the owner and the engine functions, checks their layout, removes what the four handles
// refer to, then reads everything again. It succeeds at once if nothing is active, so callers can
// repeat it on each step until it returns true.
bool normalize_armor_effects(ServerSession& session, UObject* pawn) {
    std::u16string& result = session.authority_result;
    try {
        if (!is_live_object(pawn)) return false;
        UObject* visuals = read_object_property(pawn, u"m_CharacterVisualsComponent");
        UObject* component = find_ability_system_component(pawn);
        if (!is_live_object(visuals) || visuals->GetOuterPrivate() != pawn || !is_live_object(component)) {
            result = u"armor-effects-owner-not-ready";
            return false;
        }
        UObject* owner = read_object_property(visuals, u"m_AbilitySystemComponent");
        // Only a live component that differs is a mismatch; an owner that is null or not live
        // passes. Otherwise the handles would be looked up in one component and removed from
        // another.
        if (is_live_object(owner) && owner != component) {
            result = u"armor-effects-owner-mismatch";
            return false;
        }
        EffectApi api;
        api.library = UObjectGlobals::FindObject(nullptr, nullptr, u"/Script/GameplayAbilities.Default__AbilitySystemBlueprintLibrary");
        api.count = is_live_object(api.library) ? api.library->GetFunctionByNameInChain(u"GetActiveGameplayEffectStackCount") : nullptr;
        api.component = component;
        api.remove = component->GetFunctionByNameInChain(u"RemoveActiveGameplayEffect");
        if (api.count == nullptr || api.remove == nullptr) {
            result = u"armor-effects-api-not-ready";
            return false;
        }
        const auto sized = [](UFunction* f) { return f->GetParmsSize() >= 1 && f->GetParmsSize() <= 128; };
        api.count_handle = param(api.count, u"ActiveHandle");
        api.count_return = param(api.count, u"ReturnValue");
        api.remove_handle = param(api.remove, u"Handle");
        api.remove_stacks = param(api.remove, u"StacksToRemove");
        api.remove_return = param(api.remove, u"ReturnValue");
        // These checks must come before any call: the code copies raw bytes at these offsets, the
        // same handle goes to both functions, and it has to fit in the 64-byte buffers.
        if (!sized(api.count) || !sized(api.remove) || api.count_handle == nullptr || api.count_return == nullptr ||
            api.count_return->GetSize() != 4 || api.remove_handle == nullptr || api.remove_stacks == nullptr ||
            api.remove_stacks->GetSize() != 4 || api.remove_return == nullptr || !api.remove_return->IsA<FBoolProperty>() ||
            !api.count_handle->IsA<FStructProperty>() || !api.remove_handle->IsA<FStructProperty>() ||
            api.count_handle->GetSize() != api.remove_handle->GetSize() || api.count_handle->GetSize() > 64) {
            result = u"armor-effects-api-layout-mismatch";
            return false;
        }
        api.handle_size = api.count_handle->GetSize();
        std::array<std::array<std::uint8_t, 64>, 4> handles{};
        if (!read_handles(visuals, api.handle_size, handles)) {
            result = u"armor-effects-handle-layout-mismatch";
            return false;
        }
        for (const auto& handle : handles) {
            const auto count = api.stacks(handle.data());
            if (!count) return false;
            // No stacks means the handle has nothing active, so the removal call is skipped.
            if (*count == 0) continue;
            const auto removed = api.remove_all(handle.data());
            if (!removed) return false;
            const auto after = api.stacks(handle.data());
            // The count read back decides, not the return value of the removal: a false return
            // with no stacks left still passes. The return value only chooses between the two
            // result texts.
            if (!after || *after > 0) {
                result = *removed ? u"armor-effects-removal-readback-failed" : u"armor-effects-removal-refused";
                return false;
            }
        }
        // The removal calls run engine code that can change the component or store new handles.
        // The owner is therefore checked again and all four handles are read afresh; a new active
        // effect makes this pass fail, and the caller tries again later.
        if (!is_live_object(visuals) || visuals->GetOuterPrivate() != pawn) return false;
        if (!read_handles(visuals, api.handle_size, handles)) {
            result = u"armor-effects-replaced-during-removal";
            return false;
        }
        for (const auto& handle : handles) {
            const auto count = api.stacks(handle.data());
            if (!count || *count > 0) {
                result = u"armor-effects-replaced-during-removal";
                return false;
            }
        }
        result = u"armor-effects-server-profile-only";
        return true;
    } catch (...) {
        result = u"armor-effects-reflection-failed";
        return false;
    }
}

// One step handles a waiting intent or one in flight first, then leftover effects, then the
// restore. A timeout in the first part falls through, so the first restore attempt happens in the
// same step.
void update_armor_intent(ServerSession& session, const ArmorStepContext& c) {
    ArmorAuthority& a = session.armor;
    if (!a.canonical_known || c.inventory_phase != 0 || !c.local_player || !is_live_object(c.pawn)) return;
    const std::uint64_t now = session.services().tick_ms();
    const bool newer = a.pending && a.intent_generation != a.seen_generation;
    // An intent generation not seen before skips the 100 ms spacing once; recording it below
    // brings the spacing back for the following steps.
    if (now < a.next_step_ms && !newer) return;
    if (newer) a.seen_generation = a.intent_generation;
    a.next_step_ms = now + kStepSpacingMs;
    const std::uint8_t phase = c.inventory_phase;
    float no_health = 0, no_max_health = 0;  // a context without the combat stats
    // Null stat pointers are replaced by the two local floats, so the attributes can be queued
    // again even for a context without combat stats.
    const auto requeue = [&](const char* reason) {
        requeue_canonical_attributes(session, c.health != nullptr ? *c.health : no_health,
                                     c.max_health != nullptr ? *c.max_health : no_max_health, reason);
    };

    if (a.pending && !a.flight) {
        const auto worn = get_equipped_armor(inventory_of(c.pawn));
        // The intent is sent only while the slot really holds the armor it names and the local
        // effects are gone. A slot that has changed since then waits for a newer edge or for the
        // timeout.
        if (worn && *worn == a.intent) {
            if (!normalize_armor_effects(session, c.pawn)) {
                // Counts failures in a row for this intent. The first is logged as a wait and the
                // thirtieth drops the intent, so the steps between add no log lines.
                if (a.normalization_waits < kMaxAttempts) ++a.normalization_waits;
                if (a.normalization_waits >= kMaxAttempts) {
                    a.pending = false;
                    begin_restore(a);
                    armor_authority_log(session, "intent-normalization-failed-canonical-restore", phase);
                } else if (a.normalization_waits == 1) {
                    armor_authority_log(session, "intent-normalization-wait", phase);
                }
                return;
            }
            a.normalize_effects = false;
            a.normalization_waits = 0;
            // A failed send leaves pending set and falls to the timeout check below, so it is
            // tried again on later steps.
            if (send_armor_intent(session, a, now)) {
                a.pending = false;
                a.flight = true;
                a.sent_generation = a.intent_generation;
                a.flight_stamp_ms = now;
                a.flight_armor = a.intent;
                armor_authority_log(session, "intent-sent", phase);
                return;
            }
        }
        if (a.normalize_effects && normalize_armor_effects(session, c.pawn)) {
            a.normalize_effects = false;
            requeue("armor-newer-readback-effects-normalized");
        }
        // Measured from when the edge was queued: an intent queued at 10000 is given up from 13000
        // on. Until then the step ends here and no restore runs.
        if (now < a.pending_stamp_ms + kIntentTimeoutMs) return;
        a.pending = false;
        begin_restore(a);
        armor_authority_log(session, "intent-readback-or-send-timeout-canonical-restore", phase);
    } else if (a.flight) {
        // Stripping continues during the flight, but failures are not counted here; only the
        // acknowledgement timeout below ends it.
        if (a.normalize_effects && normalize_armor_effects(session, c.pawn)) a.normalize_effects = false;
        if (now < a.flight_stamp_ms + kIntentTimeoutMs) return;
        // A newer intent may have been queued behind the one in flight. Both are dropped, since
        // the restore is about to replace the worn armor.
        a.pending = a.flight = false;
        begin_restore(a);
        armor_authority_log(session, "intent-ack-timeout-canonical-restore", phase);
    }

    // Skipped during a restore, which strips the effects itself after equipping.
    if (a.normalize_effects && !a.correction) {
        if (normalize_armor_effects(session, c.pawn)) {
            a.normalize_effects = false;
            a.normalization_waits = 0;
            requeue("armor-effects-normalized");
        } else {
            // The waits stop at 30: each further failure begins the restore again.
            if (a.normalization_waits < kMaxAttempts) ++a.normalization_waits;
            if (a.normalization_waits >= kMaxAttempts) {
                begin_restore(a);
                armor_authority_log(session, "observed-effect-cleanup-failed-canonical-restore", phase);
            } else if (a.normalization_waits == 1) {
                armor_authority_log(session, "observed-effect-cleanup-wait", phase);
            }
        }
    }

    // The canonical restore: 30 attempts one step apart, then one every 5 s until it succeeds.
    if (!a.correction) return;
    if (a.attempt >= kMaxAttempts && now < a.attempt_ms + kStuckRetryMs) return;
    // Once 30 is reached the counter stands still, so the slow retries go on without further log
    // lines until one succeeds.
    const bool counted = a.attempt < kMaxAttempts;
    if (counted) ++a.attempt;
    a.attempt_ms = now;
    bool restored = false;
    // While this is set, on_set_new_armor_call ignores the calls that the equipping itself sets
    // off. It is cleared after the try block, so an exception cannot leave it set.
    a.restore_in_progress = true;
    try {
        // Canonical armor is counted from 1, so 1 takes row 0 of the table. A value outside the
        // table, 0 included, names no row.
        const std::string_view key = a.canonical >= 1 && a.canonical <= kArmorItems.size() ? kArmorItems[a.canonical - 1].key : "";
        // Stands in when the context brings no inventory authority; whatever the apply records in
        // it is discarded.
        InventoryAuthority scratch;
        InventoryAuthority& inventory = c.inventory != nullptr ? *c.inventory : scratch;
        // The effects are stripped only after the equipping has succeeded, and both must succeed
        // for the restore to count.
        restored = apply_equipment_slot(inventory, armor_port(), c.pawn, "armor", key) && normalize_armor_effects(session, c.pawn);
    } catch (...) {
        session.authority_result = u"armor-equipment-reflection-failed";
        restored = false;
    }
    a.restore_in_progress = false;
    if (restored) {
        a.correction = false;
        a.normalize_effects = false;
        // The identity takes the canonical armor at once, without the settling time the sampler
        // asks for.
        a.identity_armor = a.identity_slot_seen = a.canonical;
        a.identity_slot_known = a.identity_armor_set = true;
        reset_observer(a);
        // Must follow reset_observer, which clears armed. With a revision the observer is ready
        // immediately, because the canonical slot has just been applied; revision 0 leaves it
        // unarmed.
        a.armed = a.revision != 0;
        armor_authority_log(session, "canonical-restored-observer-armed", phase);
        requeue("armor-reconciled");
        return;
    }
    if (counted && a.attempt == 1) armor_authority_log(session, "canonical-restore-wait", phase);
    if (counted && a.attempt == kMaxAttempts) armor_authority_log(session, "canonical-restore-stopped-after-30", phase);
}

// Each sample passes through three parts: detecting a replaced inventory component, debouncing the
// slot into an edge, and settling the armor shown by the identity. The last part also runs while
// the observer is idle.
void observe_armor_inventory(ServerSession& session, const ArmorStepContext& c, double now_ms, bool blocked) {
    ArmorAuthority& a = session.armor;
    if (!c.local_player || !is_live_object(c.pawn)) return;
    if (a.last_sample_ms > 0 && now_ms < a.last_sample_ms + 200) return;
    a.last_sample_ms = now_ms;
    const std::uint8_t phase = c.inventory_phase;
    UObject* inventory = inventory_of(c.pawn);
    // A weak handle identifies the component without keeping a pointer to it. Handle 0 is not
    // stored below, so a component that is briefly gone and comes back is not taken for a new one.
    const std::uint64_t handle = is_live_object(inventory) ? make_weak_object_handle(inventory) : 0;
    if (handle != 0 && handle != a.inventory_handle) {
        // The first component seen is only recorded. A later replacement drops the intent and
        // starts a restore, since its slot says nothing about what the player chose.
        if (a.inventory_handle != 0 && a.canonical_known) {
            reset_observer(a);
            a.pending = a.flight = false;
            a.correction = true;
            a.attempt = 0;
            a.next_step_ms = 0;
            armor_authority_log(session, "inventory-component-rebind-barrier", phase);
        }
        a.inventory_handle = handle;
    }
    const auto read = handle != 0 ? get_equipped_armor(inventory) : std::nullopt;
    const std::uint16_t value = read ? *read : kArmorReadFailed;
    if (value != a.observed_slot) {
        a.observed_slot = value;
        armor_authority_log(session, read ? "actual-slot-changed" : "actual-slot-read-failed", phase);
    }
    const bool idle = !a.canonical_known || a.correction || a.restore_in_progress || phase != 0 || !c.local_player || handle == 0 || blocked;
    // Idle samples keep the observer unarmed and without a candidate, so time spent in a restore
    // or behind a block never counts towards stability.
    if (idle) {
        a.accepted_slot = a.observed_armor;
        a.candidate_valid = false;
        a.stable_count = 0;
        a.armed = false;
    } else {
        const std::uint64_t t = session.services().tick_ms();
        bool edge = false;
        const bool was_armed = a.armed;
        if (a.observer_revision != 0 && read) {
            const std::uint8_t s = *read;
            // A candidate continues only if the same slot was seen at most 750 ms ago; a longer
            // gap starts it afresh. The order test comes first because the subtraction is unsigned
            // and would wrap if the clock went back.
            if (a.candidate_valid && a.candidate_slot == s && a.candidate_last_seen_ms <= t && t - a.candidate_last_seen_ms <= 750) {
                if (a.stable_count < 2) ++a.stable_count;
            } else {
                a.candidate_slot = s;
                a.candidate_valid = true;
                a.candidate_since_ms = t;
                a.stable_count = 1;
            }
            a.candidate_last_seen_ms = t;
            if (!a.armed) {
                // Arming takes the re-based armor itself, seen in at least two samples spanning
                // 1000 ms. Any other slot is handled by the recovery branch below.
                if (s == a.observed_armor && a.stable_count == 2 && t - a.candidate_since_ms >= 1000) {
                    a.accepted_slot = a.observed_armor;
                    a.armed = true;
                }
            } else if (s != a.accepted_slot && a.stable_count == 2 && t - a.candidate_since_ms >= (s == 0 ? 1000u : 250u)) {
                a.accepted_slot = s;
                edge = true;
            }
        } else {
            a.candidate_valid = false;
            a.stable_count = 0;
        }
        if (a.armed && !was_armed) armor_authority_log(session, "canonical-sampled-observer-armed", phase);
        // Stripping is requested as soon as a different slot is seen, before it is stable enough
        // to become an intent.
        if (read && a.candidate_valid && a.candidate_slot != a.accepted_slot) a.normalize_effects = true;
        if (edge) {
            // The edge can only arise from a successful read, so the value is present. A newer
            // edge overwrites an intent still waiting and restarts its timeout.
            a.intent = *read;
            a.pending = true;
            a.normalization_waits = 0;
            // A new generation lets the next step run without waiting for its spacing; zero is
            // skipped on wrap.
            if (++a.intent_generation == 0) a.intent_generation = 1;
            a.pending_stamp_ms = session.services().tick_ms();
            a.normalize_effects = true;
            armor_authority_log(session, "stable-inventory-edge-queued", phase);
        } else if (!a.armed && read && *read != a.canonical) {
            a.correction = true;
            a.attempt = 0;
            a.next_step_ms = 0;
            armor_authority_log(session, "unarmed-noncanonical-slot-recovery", phase);
        }
    }
    // The armor the local player's identity presents, once the slot has settled.
    if (!read) return;
    const std::uint8_t s = *read;
    if (!a.identity_slot_known || a.identity_slot_seen != s) {
        a.identity_slot_change_ms = now_ms;
        a.identity_slot_known = true;
        a.identity_slot_seen = s;
        // The very first slot falls through and is presented at once; later changes start the
        // settling time. A slot that goes from 3 to 5 and back to 3 within 250 ms leaves the
        // identity at 3 throughout.
        if (a.identity_armor_set) return;
    } else if (a.identity_armor_set && a.identity_armor != s && now_ms - a.identity_slot_change_ms < (s == 0 ? 1000.0 : 250.0)) {
        return;
    }
    a.identity_armor_set = true;
    a.identity_armor = s;
}

// Reads the call's arguments through reflection and requests a stripping. The slot named in the
// call is used for logging only; an intent still has to come from the sampler.
void on_set_new_armor_call(ServerSession& session, const ArmorStepContext& c, UObject* object, UFunction* function, void* parms) {
    ArmorAuthority& a = session.armor;
    if (parms == nullptr || !a.canonical_known || a.restore_in_progress || c.inventory_phase != 0 || !is_live_object(c.pawn) ||
        !is_live_object(object) || !is_live_object(function)) {
        return;
    }
    try {
        if (read_object_property(c.pawn, u"m_CharacterVisualsComponent") != object) return;
        const FProperty* preview = param(function, u"IsPreview");
        const FProperty* definition = param(function, u"itemDef");
        if (preview == nullptr || !preview->IsA<FBoolProperty>() || definition == nullptr || !definition->IsA<FObjectPropertyBase>()) {
            // Storing the failure value makes repeated calls with the same bad layout log once.
            if (a.hook_slot != kArmorReadFailed) {
                a.hook_slot = kArmorReadFailed;
                armor_authority_log(session, "hook-parameter-validation-failed", c.inventory_phase);
            }
            return;
        }
        const auto* bytes = static_cast<const std::uint8_t*>(parms);
        // A preview does not change the worn armor, so it requests nothing.
        if (bytes[preview->GetOffset_Internal()] != 0) return;
        UObject* item = nullptr;
        std::memcpy(&item, bytes + definition->GetOffset_Internal(), sizeof item);
        const auto index = armor_index_of_object(item);
        const std::uint16_t slot = index ? *index : kArmorNotCatalogue;
        // Set before the duplicate check, because a repeated call with the same armor still needs
        // the effects stripped; only its log line is left out.
        a.normalize_effects = true;
        if (slot == a.hook_slot && a.correction == a.hook_correction) return;
        a.hook_slot = slot;
        a.hook_correction = a.correction;
        armor_authority_log(session, a.correction ? "hook-deferred-canonical-correction" : "hook-seen-await-actual-slot", c.inventory_phase);
    } catch (...) {
    }
}

bool armor_allows_full_corrections(const ArmorAuthority& a, std::uint8_t inventory_phase) {
    if (!a.canonical_known || inventory_phase != 0 || a.pending || a.flight) return false;
    // A restore that has used up its attempts keeps retrying on its own; it holds nothing back.
    if (a.correction && a.attempt < kMaxAttempts) return false;
    // Effects still waiting to be stripped hold the corrections back, unless a restore that has
    // run out of counted attempts has taken that work over.
    if (a.normalize_effects && !a.correction) return false;
    // A slot seen but not yet accepted may become an intent at any sample, so it counts as
    // unsettled.
    return !a.candidate_valid || a.candidate_slot == a.accepted_slot;
}

}  // namespace VekMP
