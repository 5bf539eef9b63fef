/*
 * Takes an identity overlay off a character and gives back what it had changed on the mesh
 * beneath: hidden material sections and override material slots. The restore runs as a series of
 * steps that can each stop with false, leaving a pending stage and a deadline in the record; the
 * caller calls again until it returns true. Head customization is given back first, through a
 * callback into the customization table, while the overlay still exists. Progress is kept in the
 * record's section bits and slot mask, from which a bit is dropped once the engine reads back as
 * restored or the thing it stood for is gone.
 */
#include "mod/identity/identity_overlays.hpp"

#include "mod/base/text.hpp"
#include "mod/engine/engine_calls.hpp"
#include "mod/engine/engine_properties.hpp"
#include "mod/engine/engine_wrappers.hpp"
#include "mod/identity/customization_materials.hpp"
#include "mod/identity/identity_messages.hpp"
#include "mod/identity/identity_services.hpp"
#include "mod/identity/mesh_sections.hpp"
#include "mod/engine/engine_actors.hpp"
#include "modhost/unreal.hpp"

namespace VekMP {

using RC::Unreal::UObject;

namespace {

// Logs on a change of stage only, so a caller may repeat the same stage on each pass.
void label(IdentityOverlayRecord& record, std::u16string_view given, std::u16string_view fallback, std::u16string_view stage) {
    if (same_text(record.stage, stage)) return;
    record.stage = stage;
    // A record reset again and again (a flood of Welcomes or of new players) labels it anew each time.
    write_engine_main_log_folded(std::u16string(given.empty() ? fallback : given) + u": " + std::u16string(stage));
}

// Returns false so that callers can return it directly. The next try is due 150 ms on: a step that
// fails at 1000 waits until 1150.
bool pending(IdentityOverlayRecord& record, std::u16string_view stage) {
    record.stage = stage;
    record.deadline_ms = now_ms() + 150;
    return false;
}

}  // namespace

void label_identity_head_overlay(IdentityOverlayRecord& record, std::u16string_view given, std::u16string_view stage) {
    label(record, given, u"identity head overlay", stage);
}

void label_identity_armor_layer(IdentityOverlayRecord& record, std::u16string_view given, std::u16string_view stage) {
    label(record, given, u"identity armor layer", stage);
}

// True once no hidden bit is left. Sections that could not be shown keep their bits, so a later
// call retries just those.
bool reveal_hidden_material_sections(UObject* component, HiddenSectionSet& hidden) {
    if (!hidden.any()) return true;
    const auto lods = is_live_object(component) ? get_num_lods(component) : std::nullopt;
    if (!lods) return false;
    for (std::int32_t l = 0; l < *lods; ++l) {
        // A copy, so that clearing bits in the record does not disturb the set being walked.
        const SectionBits start = hidden.lods[l];
        for (std::size_t k = 0; k < 256; ++k) {
            if (!start.test(k)) continue;
            const auto id = static_cast<std::int32_t>(k);
            // The bit goes only when the call succeeded and the section reads back as shown; an
            // unreadable state keeps it.
            if (show_material_section(component, id, true, l) && is_material_section_shown(component, id, l) == true) hidden.lods[l].reset(k);
        }
    }
    // LODs the mesh does not have cannot hide anything, so their bits are dropped; with three LODs
    // that is 3 to 7. Left in place they would keep the result false for good.
    for (std::int32_t l = *lods; l < 8; ++l) hidden.lods[l].reset();
    call_ufunction_without_params(component, u"MarkRenderStateDirty");
    return !hidden.any();
}

namespace {

// The override material in the component's slot (null when the slot has none); false when the
// override list cannot be read.
bool read_override_material(UObject* component, std::int32_t index, UObject*& out) {
    out = nullptr;
    try {
        auto* property = RC::Unreal::CastField<RC::Unreal::FArrayProperty>(find_property_in_chain(component, u"OverrideMaterials"));
        if (property == nullptr || property->GetInner() == nullptr || !property->GetInner()->IsA<RC::Unreal::FObjectPropertyBase>())
            return false;
        const auto* array = property->ContainerPtrToValuePtr<RC::Unreal::FScriptArray>(component);
        // An implausible count, or a count without data, is reported as unreadable instead of
        // being followed.
        if (array->Num() < 0 || array->Num() > 256 || (array->Num() > 0 && array->GetData() == nullptr)) return false;
        // A slot past the end of the list has no override, which is a successful read with null.
        if (index < array->Num()) out = static_cast<UObject* const*>(array->GetData())[index];
        return true;
    } catch (...) {
        return false;
    }
}

}  // namespace

// Bit i of the mask stands for material slot i: a mask of 5 clears slots 0 and 2. Bits of slots
// that fail stay set for the next call.
bool clear_override_material_slots(UObject* component, std::uint64_t& mask) {
    if (mask == 0) return true;
    // A component that is gone took its slots with it.
    if (!is_live_object(component)) {
        mask = 0;
        return true;
    }
    for (std::int32_t i = 0; i < 64; ++i) {
        if (((mask >> i) & 1u) == 0) continue;
        UObject* left = nullptr;
        // A slot counts as given back only when the write ran and the override reads back empty.
        if (set_material(component, i, nullptr) && read_override_material(component, i, left) && left == nullptr)
            mask &= ~(std::uint64_t{1} << i);
    }
    call_ufunction_without_params(component, u"MarkRenderStateDirty");
    return mask == 0;
}

// The callback holds the table as a plain pointer, so it must not be run after the table is gone.
// Off the game thread it refuses while there is a table, which leaves the restore pending.
OverlayGiveBack head_customization_give_back(CustomizationStateTable* table, std::uint32_t player_id, bool on_game_thread) {
    return [table, player_id, on_game_thread](UObject* overlay) {
        if (table != nullptr && !on_game_thread) return false;
        return retire_head_customization_ownership(table, player_id, overlay);
    };
}

// True means nothing of this player's head customization stands in the way of the given component,
// including when there is no table, entry or owned slot.
bool retire_head_customization_ownership(CustomizationStateTable* table, std::uint32_t player_id, UObject* component) {
    if (table == nullptr) return true;
    auto it = table->entries.find(player_id);
    if (it == table->entries.end()) return true;
    CustomizationWork& head = it->second.work[1];
    if (head.slots.empty()) return true;
    // Slots of another live component stay with it; those of the given component, or of one that
    // is gone (nobody else will give them back), are given back. The given overlay may be gone
    // already: it is only compared, never read.
    UObject* recorded = nullptr;
    const int status = resolve_tracked_object(head.component, recorded);
    // The recorded component cannot be settled now, so false asks for another try instead of
    // guessing whose slots these are.
    if (status == 0) return false;
    if (status == 1 && recorded != component) return true;
    if (!retire_customization_ownership(*table, head, false)) return false;
    // The head customization has lost its place, so it is marked to be done again.
    it->second.role_dirty[1] = true;
    it->second.head_result = false;
    return true;
}

bool restore_identity_owned_sections(UObject* actor, UObject* default_body, IdentityOverlayRecord& record, const OverlayGiveBack& give_back) {
    const double now = now_ms();
    // Holds back retries of this function's own two pending stages; a record in another stage goes
    // ahead whatever its deadline says.
    if ((record.stage == u"identity-owned-sections-restore-pending" || record.stage == u"customization-head-retirement-pending") &&
        record.deadline_ms > now)
        return false;
    // Gives 0 when the handle cannot be settled yet, 1 with the live overlay, and 2 when there is
    // none. A handle that leads to an object other than the recorded overlay counts as none, so a
    // stranger is not hidden or destroyed.
    const auto resolve = [&record](UObject*& live) {
        live = nullptr;
        if (record.handle == 0) return 2;
        UObject* object = nullptr;
        const int status = resolve_object_handle_status(record.handle, object);
        if (status == 1 && object != record.overlay) return 2;  // not our overlay: none
        if (status == 1) live = object;
        return status;
    };
    UObject* overlay = nullptr;
    if (resolve(overlay) == 0) return pending(record, u"customization-head-retirement-pending");
    if (!give_back || !give_back(record.overlay)) return pending(record, u"customization-head-retirement-pending");
    // Resolved again because the callback ran in between and the earlier pointer may no longer
    // hold.
    if (resolve(overlay) == 0) return pending(record, u"customization-head-retirement-pending");
    if (overlay != nullptr && !hide_component(overlay)) return pending(record, u"identity-owned-sections-restore-pending");
    UObject* target = nullptr;
    // A recorded parent that is gone took its sections and slots with it. The default body is not
    // used in its place, since the changes were not made there; it serves when no parent was
    // recorded.
    if (record.parent != nullptr && !is_live_object(record.parent)) {
        record.hidden_sections.clear();
        record.overridden_slots = 0;
    } else {
        target = record.parent != nullptr ? record.parent : default_body;
    }
    if (target != nullptr) {
        if (!reveal_hidden_material_sections(target, record.hidden_sections)) return pending(record, u"identity-owned-sections-restore-pending");
        if (!clear_override_material_slots(target, record.overridden_slots))
            return pending(record, u"identity-owned-sections-restore-pending");
    }
    // Destroyed only if the actor is its outer; an overlay with another outer stays, hidden.
    const bool child = overlay != nullptr && is_live_object(actor) && overlay->GetOuterPrivate() == actor;
    if (child && !destroy_component(overlay)) return pending(record, u"identity-owned-sections-restore-pending");
    // Bits can remain here when there was neither a parent nor a default body to restore; they
    // outlive the reset so that a later call can still show those sections.
    const HiddenSectionSet kept = record.hidden_sections;
    record = IdentityOverlayRecord{};
    record.hidden_sections = kept;
    return true;
}

}  // namespace VekMP
