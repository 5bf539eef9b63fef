// Layered identity head overlays and armor layers (see layered_overlays.hpp).
#include "mod/identity/layered_overlays.hpp"

#include <cstring>
#include <vector>

#include "mod/base/text.hpp"
#include "mod/engine/engine_calls.hpp"
#include "mod/engine/engine_components.hpp"
#include "mod/engine/engine_objects.hpp"
#include "mod/engine/engine_properties.hpp"
#include "mod/engine/engine_property_writes.hpp"
#include "mod/engine/engine_visuals.hpp"
#include "mod/engine/engine_wrappers.hpp"
#include "mod/identity/identity_services.hpp"
#include "mod/identity/local_identity_body.hpp"
#include "mod/identity/mesh_dump.hpp"
#include "mod/identity/mesh_sections.hpp"
#include "mod/items/catalogue/action_catalogue.hpp"
#include "mod/engine/engine_actors.hpp"
#include "modhost/unreal.hpp"

namespace VekMP {

using namespace std::string_view_literals;

using RC::Unreal::UObject;

namespace {

constexpr std::u16string_view kSkeletalMeshComponentClass = u"/Script/Engine.SkeletalMeshComponent";

void head_status(IdentityOverlayRecord& b, const LayerRequest& q, std::u16string_view word) {
    label_identity_head_overlay(b, q.label.empty() ? u"identity head overlay" : q.label, word);
}
void armor_status(IdentityOverlayRecord& b, const LayerRequest& q, std::u16string_view word) {
    label_identity_armor_layer(b, q.label.empty() ? u"identity armor layer" : q.label, word);
}

// Ownership means that the component's outer is this actor; an exception while reading it counts
// as not owned.
bool owned_by(UObject* component, UObject* actor) {
    try {
        return is_live_object(component) && is_live_object(actor) && component->GetOuterPrivate() == actor;
    } catch (...) {
        return false;
    }
}

// 1 with the bound component, 2 none, 0 unreadable.
int bound_component(const IdentityOverlayRecord& b, UObject*& out) {
    out = nullptr;
    if (b.handle == 0) return 2;
    UObject* object = nullptr;
    const int status = resolve_object_handle_status(b.handle, object);
    if (status == 1 && object == b.overlay) out = object;
    // Any status but 0 comes back as 1, also when the resolved object isn't the record's overlay;
    // `out` is null then, so callers must test the pointer as well.
    return status == 0 ? 0 : 1;
}

bool remove_layer(IdentityOverlayRecord& b, const LayerRequest& q) {
    return restore_identity_owned_sections(q.actor, q.body, b, q.give_back);
}

RC::Unreal::UClass* component_class(const LayerRequest& q) {
    // The caller's slot caches the class between calls; a cached class that is no longer live is
    // looked up again and replaced.
    if (q.class_slot != nullptr && is_live_object(*q.class_slot)) return static_cast<RC::Unreal::UClass*>(*q.class_slot);
    RC::Unreal::UClass* cls = find_class_by_path(kSkeletalMeshComponentClass);
    if (q.class_slot != nullptr && is_live_object(cls)) *q.class_slot = cls;
    return is_live_object(cls) ? cls : nullptr;
}

// A new component on the actor with its weak handle; the word tells what failed.
UObject* create_layer_component(const LayerRequest& q, WeakObjectHandle& handle, std::u16string_view& failure) {
    RC::Unreal::UClass* cls = component_class(q);
    if (cls == nullptr) {
        failure = u"component-class-missing";
        return nullptr;
    }
    UObject* component = add_component_by_class(q.actor, cls, true, false);
    if (!owned_by(component, q.actor)) {
        failure = u"component-create-failed";
        return nullptr;
    }
    handle = make_weak_object_handle(component);
    // Handle 0 means "no component" to bound_component, so a component without a handle could not
    // be found again. It is destroyed here while its pointer is still at hand.
    if (handle == 0) {
        destroy_component(component);
        failure = u"component-handle-failed";
        return nullptr;
    }
    return component;
}

}  // namespace

// Builds the parameter block of the engine function from its reflected layout and calls it only
// when each parameter named here could be placed; false on any failure, exceptions included.
bool attach_to_body(UObject* component, UObject* body) {
    if (!is_live_object(component) || !is_live_object(body)) return false;
    try {
        RC::Unreal::UFunction* function = component->GetFunctionByNameInChain(u"K2_AttachToComponent");
        if (function == nullptr || !is_live_object(function)) return false;
        const std::int32_t size = function->GetParmsSize();
        if (size < 1 || size > 256) return false;
        // Zero-filled, so parameters not written below, such as the socket name, keep their zero
        // value.
        std::vector<std::uint8_t> block(static_cast<std::size_t>(size), 0);
        // Writes one parameter if it exists with this width and lies fully inside the block: a
        // pointer of 8 bytes at offset 16 needs a block of at least 24.
        const auto put = [&](std::u16string_view name, const void* value, std::size_t width) {
            RC::Unreal::FProperty* p = find_function_parameter(function, name, static_cast<std::int32_t>(width));
            if (p == nullptr || p->GetOffset_Internal() < 0 || static_cast<std::size_t>(p->GetOffset_Internal()) + width > block.size())
                return false;
            std::memcpy(block.data() + p->GetOffset_Internal(), value, width);
            return true;
        };
        constexpr std::uint8_t kSnapToTarget = 2;
        return put(u"Parent", &body, sizeof body) && put(u"LocationRule", &kSnapToTarget, 1) && put(u"RotationRule", &kSnapToTarget, 1) &&
               put(u"ScaleRule", &kSnapToTarget, 1) && write_bool_parameter(function, block.data(), block.size(), u"bWeldSimulatedBodies", false) &&
               try_process_event(component, function, block.data());
    } catch (...) {
        return false;
    }
}

namespace {

void head_diagnostic(const IdentityOverlayRecord& b, const LayerRequest& q, std::u16string_view reason) {
    log_identity_head_mask_diagnostic(q.body, b.overlay, q.head, q.generation, reason,
                                      [](std::u16string_view text) { write_engine_main_log(text); });
}

}  // namespace

// The range test comes first, so 0 and values above 76, the unset 255 among them, are refused
// without asking for the flag.
bool is_named_identity_head(std::uint8_t head) { return head >= 1 && head <= 76 && head_preset_flag(head); }

// The bits describe sections of a component that is gone, so there is nothing left to show again.
// A null or live body leaves the mask alone and gives false.
bool forget_dead_body_section_mask(UObject* body, HiddenSectionSet& mask) {
    if (body == nullptr || is_live_object(body)) return false;
    mask.clear();
    return true;
}

// Makes the overlay visible as a follower of the body. The flags and the leader binding come
// first, so a failed binding returns before the visibility calls are made.
bool publish_layered_head_follower(UObject* component, UObject* body, std::u16string_view label) {
    if (!is_live_object(component) || !is_live_object(body)) return false;
    set_bool_property_by_name(component, u"bOwnerNoSee", false);
    set_bool_property_by_name(component, u"bOnlyOwnerSee", false);
    set_bool_property_by_name(component, u"bRenderInMainPass", true);
    set_bool_property_by_name(component, u"bRenderInDepthPass", true);
    if (!bind_layered_mesh_to_leader(component, body, label)) return false;
    // Both settings are driven to hidden and then to shown, because the engine's setters act on a
    // change only. The call stands left of `&& calls` so that it still runs after an earlier
    // failure.
    bool calls = call_ufunction_with_bool_params(component, u"SetVisibility", u"bNewVisibility", false, u"bPropagateToChildren", false);
    calls = call_ufunction_with_bool_params(component, u"SetHiddenInGame", u"NewHidden", true) && calls;
    calls = call_ufunction_with_bool_params(component, u"SetHiddenInGame", u"NewHidden", false) && calls;
    calls = call_ufunction_with_bool_params(component, u"SetVisibility", u"bNewVisibility", true) && calls;
    call_ufunction_without_params(component, u"UpdateBounds");
    call_ufunction_without_params(component, u"MarkRenderStateDirty");
    // A property that can't be read compares unequal to both values and so counts as a failure.
    return calls && read_bool_property_value(component, u"bHiddenInGame") == false &&
           read_bool_property_value(component, u"bVisible") == true;
}

// Brings the head overlay to the requested state, one attempt per deadline. An overlay that still
// has the right head and mesh is repaired in place; otherwise it is removed and a new component is
// built. True means that the wanted head is in place, which for an unnamed head means no overlay
// at all.
bool ensure_identity_head_component(IdentityOverlayRecord& b, const LayerRequest& q) {
    if (!is_live_object(q.actor) || !is_live_object(q.body)) {
        head_status(b, q, u"owner-or-player-body-pending");
        return false;
    }
    UObject* existing = nullptr;
    // With an unreadable handle it is unknown whether the old component still exists, so neither
    // removal nor a new component is tried in this call.
    if (bound_component(b, existing) == 0) {
        head_status(b, q, u"identity-head-lifetime-readback-pending");
        return false;
    }
    if (!is_named_identity_head(q.head)) {
        // The removal is skipped only when the record already stands at this stage with no
        // component bound, which spares the repeated work while an unnamed head is worn.
        if (!(b.stage == u"native-mutable-head" && existing == nullptr) && !remove_layer(b, q)) return false;
        b.head_index = q.head;
        head_status(b, q, u"native-mutable-head");
        return true;
    }
    UObject* body_mesh = get_skinned_asset(q.body);
    if (!is_live_object(body_mesh) || !is_live_object(q.identity_mesh) || body_mesh == q.identity_mesh) {
        head_status(b, q, u"player-body-or-identity-mesh-pending");
        return false;
    }
    const double now = now_ms();
    // `intact` asks only for the same head, mesh and owner, while `unchanged` also wants the same
    // generation, body and body mesh. A body that got a new mesh is therefore intact but not
    // unchanged, and is repaired rather than rebuilt.
    const bool intact = q.head == b.head_index && q.identity_mesh == b.mesh && is_layer_component_of(existing, q.actor, q.identity_mesh);
    const bool unchanged = intact && q.generation == b.generation && q.body == b.parent && body_mesh == b.parent_asset;
    // Before the deadline nothing is touched. A head published at 1000 ms is reported as good
    // until 1750 if unchanged, and is then checked again through the repair path; after a failure
    // or a change the answer is false until the deadline.
    if (b.deadline_ms > now) return unchanged && b.stage == u"layered-player-body-identity-head";
    if (intact) {
        // The overlay is hidden before sections of the body are changed, so it doesn't show over a
        // body whose own head is visible again.
        if (!hide_component(existing)) {
            b.deadline_ms = now + 150;
            head_status(b, q, u"identity-head-hide-pending");
            return false;
        }
        // The old body must get back its sections and material slots before `parent` is
        // overwritten below. On failure the record still names the old body, so the next attempt
        // starts here again.
        if (b.parent != q.body) {
            if (is_live_object(b.parent) && !reveal_hidden_material_sections(b.parent, b.hidden_sections)) {
                b.deadline_ms = now + 150;
                head_status(b, q, u"identity-owned-sections-restore-pending");
                return false;
            }
            forget_dead_body_section_mask(b.parent, b.hidden_sections);
            if (!clear_override_material_slots(b.parent, b.overridden_slots)) {
                b.deadline_ms = now + 150;
                head_status(b, q, u"identity-owned-sections-restore-pending");
                return false;
            }
        } else if (b.parent_asset != body_mesh) {
            if (!reveal_hidden_material_sections(q.body, b.hidden_sections)) {
                b.deadline_ms = now + 150;
                head_status(b, q, u"identity-owned-sections-restore-pending");
                return false;
            }
            // The slot mask is dropped without writing to the component, unlike in the
            // changed-body case above.
            b.overridden_slots = 0;
        }
        // The record takes the new target before the transaction, so that a failed attempt is
        // repeated against this body and the section mask belongs to `parent`.
        b.mesh = q.identity_mesh;
        b.parent = q.body;
        b.parent_asset = body_mesh;
        b.head_index = q.head;
        b.generation = q.generation;
        // Takes the sections hidden on the overlay itself; they aren't stored, since only the
        // body's sections have to be given back later.
        HiddenSectionSet own;
        // The order matters: both section masks are set while the overlay is hidden, and
        // publishing comes after them, so the two heads don't show together. The last test reads
        // the finished binding back.
        const bool passed = hide_component(existing) && attach_to_body(existing, q.body) &&
                            show_only_head_sections(existing, own) && hide_head_sections(q.body, b.hidden_sections) &&
                            publish_layered_head_follower(existing, q.body, q.label) &&
                            is_head_overlay_bound(existing, q.actor, q.body, q.identity_mesh);
        if (passed) {
            b.deadline_ms = now + 750;
            head_status(b, q, u"layered-player-body-identity-head");
            return true;
        }
        // The body gets its own head back only once the overlay is surely hidden; otherwise both
        // would be drawn. The mask stays in the record for a later attempt.
        if (hide_component(existing)) reveal_hidden_material_sections(q.body, b.hidden_sections);
        head_diagnostic(b, q, u"repair-transaction-failed");
        b.deadline_ms = now + 150;
        head_status(b, q, u"layered-player-body-identity-head-repairing-in-place");
        return false;
    }
    // Reached with a component still owned when the head or the mesh changed, for example from
    // head 5 to head 9.
    if (owned_by(existing, q.actor)) {
        b.deadline_ms = 0;
        head_status(b, q, u"layered-player-body-identity-head-recreating");
    }
    // Kept across the removal, which may set a stage of its own. The status functions log changes
    // only, so a creation failure that repeats at each retry is compared with the earlier stage.
    const std::u16string before = b.stage;
    if (!remove_layer(b, q)) return false;
    b.stage = before;
    // Set before the creation, so a failed creation is not tried again for 500 ms.
    b.deadline_ms = now + 500;
    std::u16string_view failure;
    WeakObjectHandle handle = 0;
    UObject* component = create_layer_component(q, handle, failure);
    if (component == nullptr) {
        head_status(b, q, failure);
        return false;
    }
    // The record is filled before the setup steps, because a failure among them is undone through
    // the normal removal, which works from this record.
    b.overlay = component;
    b.handle = handle;
    b.mesh = q.identity_mesh;
    b.parent = q.body;
    b.parent_asset = body_mesh;
    b.head_index = q.head;
    b.generation = q.generation;
    make_component_visual_only(component, q.label);
    // Stays empty when the whole chain succeeds; otherwise it names the first step that failed,
    // and later steps are not run.
    std::u16string_view word;
    HiddenSectionSet own;
    if (!hide_component(component)) word = u"identity-head-hide-pending";
    else if (!attach_to_body(component, q.body)) word = u"identity-head-overlay-attach-failed";
    else if (set_body_mesh(component, q.identity_mesh) != q.identity_mesh) word = u"identity-head-mesh-post-register-setup-failed";
    else if (!set_leader_pose_component(component, q.body)) word = u"identity-head-leader-pose-bind-failed";
    else if (!hide_component(component)) word = u"identity-head-publication-transaction-failed";
    else if (!show_only_head_sections(component, own) || !hide_head_sections(q.body, b.hidden_sections) ||
             !publish_layered_head_follower(component, q.body, q.label) ||
             !is_head_overlay_bound(component, q.actor, q.body, q.identity_mesh)) {
        if (hide_component(component)) reveal_hidden_material_sections(q.body, b.hidden_sections);
        word = u"identity-head-publication-transaction-failed";
    }
    if (word.empty()) {
        b.deadline_ms = now + 750;
        head_status(b, q, u"layered-player-body-identity-head");
        return true;
    }
    head_diagnostic(b, q, word);
    // The failure word replaces the stage only if the removal finished. A removal that is still
    // pending keeps its own stage and deadline, so it can go on later.
    const std::u16string kept = b.stage;
    if (remove_layer(b, q)) {
        b.stage = kept;
        b.deadline_ms = now + 500;
        head_status(b, q, word);
    }
    return false;
}

// Works the other way round than the head overlay: the body is cut down to its head sections and
// the layer supplies the rest. A new layer first passes two warm-up stages, during which the body
// stays whole. True comes only with the finished layer, or with an unnamed head that needs none.
bool ensure_identity_armor_layer(IdentityOverlayRecord& b, const LayerRequest& q) {
    if (!is_live_object(q.actor) || !is_live_object(q.body)) {
        armor_status(b, q, u"owner-or-base-mesh-pending");
        return false;
    }
    UObject* existing = nullptr;
    if (bound_component(b, existing) == 0) {
        armor_status(b, q, u"identity-head-lifetime-readback-pending");
        return false;
    }
    if (!is_named_identity_head(q.head)) {
        if ((!same_text(b.stage, u"native-mutable-head") || existing != nullptr) && !remove_layer(b, q)) return false;
        b.head_index = q.head;
        armor_status(b, q, u"native-mutable-head"sv);
        return true;
    }
    UObject* base_mesh = get_skinned_asset(q.body);
    if (!is_live_object(base_mesh) || !is_live_object(q.identity_mesh)) {
        armor_status(b, q, u"identity-or-armor-mesh-pending");
        return false;
    }
    const double now = now_ms();
    const bool same = q.head == b.head_index && q.generation == b.generation && q.body == b.parent && base_mesh == b.parent_asset &&
                      q.identity_mesh == b.mesh;
    // A finished layer is checked every 500 ms at most. If the check at 1000 fails, the stage
    // turns to repairing and calls return false until 1500, when the layer is removed and built
    // anew.
    if (b.hidden_sections.any() && same && b.stage == u"layered-identity-armor") {
        if (b.deadline_ms > now) return true;
        b.deadline_ms = now + 500;
        if (bind_layered_mesh_to_leader(existing, q.body, q.label) && show_only_head_sections(q.body, b.hidden_sections) &&
            is_armor_layer_bound(existing, q.actor, q.body, q.identity_mesh))
            return true;
        armor_status(b, q, u"layered-identity-repairing");
    }
    // With calls at the right moments, a layer created at 0 moves to awaiting-render at 75, and at
    // 150 the body is masked and the layer counts as finished, with its next check at 650.
    if ((b.stage == u"layered-identity-warming" || b.stage == u"layered-identity-awaiting-render") && same &&
        is_armor_layer_bound(existing, q.actor, q.body, q.identity_mesh)) {
        if (b.deadline_ms > now) return false;
        b.deadline_ms = now + 75;
        // The stage isn't changed on this failure, so the same step is tried again after 75 ms,
        // with the body shown whole until then.
        if (!bind_layered_mesh_to_leader(existing, q.body, q.label)) {
            reveal_hidden_material_sections(q.body, b.hidden_sections);
            return false;
        }
        if (b.stage == u"layered-identity-warming") {
            armor_status(b, q, u"layered-identity-awaiting-render");
            return false;
        }
        // The body is masked and the layer bound once more right after; if either fails, the body
        // gets its sections back instead of staying a bare head.
        if (show_only_head_sections(q.body, b.hidden_sections) && bind_layered_mesh_to_leader(existing, q.body, q.label)) {
            b.deadline_ms = now + 500;
            armor_status(b, q, u"layered-identity-armor");
            return true;
        }
        reveal_hidden_material_sections(q.body, b.hidden_sections);
        return false;
    }
    if (b.deadline_ms > now) return false;
    b.deadline_ms = now + 500;
    if (!remove_layer(b, q)) return false;
    // Set again because the removal works on the same record and may have changed the deadline.
    b.deadline_ms = now + 500;
    std::u16string_view failure;
    WeakObjectHandle handle = 0;
    UObject* component = create_layer_component(q, handle, failure);
    if (component == nullptr) {
        armor_status(b, q, failure);
        return false;
    }
    b.overlay = component;
    b.handle = handle;
    make_component_visual_only(component, q.label);
    // Kept invisible while the mesh and the leader pose are still being set up.
    set_component_visible(component, false);
    std::u16string_view word;
    if (!attach_to_body(component, q.body)) word = u"body-follower-attach-failed";
    else if (set_body_mesh(component, q.identity_mesh) != q.identity_mesh) word = u"armor-mesh-post-register-setup-failed";
    else if (!set_leader_pose_component(component, q.body)) word = u"leader-pose-bind-failed";
    else if (!bind_layered_mesh_to_leader(component, q.body, q.label)) word = u"body-follower-publish-failed";
    else if (!is_armor_layer_bound(component, q.actor, q.body, q.identity_mesh)) word = u"component-readback-failed";
    if (word.empty()) {
        // These fields are filled only after a complete setup, since the comparison at the top of
        // later calls relies on them to recognise this layer.
        b.mesh = q.identity_mesh;
        b.parent = q.body;
        b.parent_asset = base_mesh;
        b.head_index = q.head;
        b.generation = q.generation;
        b.deadline_ms = now + 75;
        armor_status(b, q, u"layered-identity-warming");
        // Still false, although the setup worked: the body is masked only after the warm-up.
        return false;
    }
    reveal_hidden_material_sections(q.body, b.hidden_sections);
    hide_component(component);
    // Destroyed directly rather than through the removal, and only when its outer is still this
    // actor.
    if (owned_by(component, q.actor)) destroy_component(component);
    b.overlay = nullptr;
    b.handle = 0;
    // With the mesh and body cleared, the next call can't take the record for a matching layer.
    // The deadline isn't touched, so the 500 ms wait set above still holds.
    b.mesh = b.parent = b.parent_asset = nullptr;
    b.head_index = 255;
    b.generation = 0;
    armor_status(b, q, word);
    return false;
}

// Renews an existing head overlay after the body or its mesh changed, or after a failed repair.
// True says that the case applied and was handed on, not that the head is right now: the deadline
// may still hold the work back.
bool repair_layered_identity_head(IdentityOverlayRecord& b, const LayerRequest& q) {
    if (!is_live_object(q.actor) || !is_live_object(q.body) || !is_named_identity_head(b.head_index)) return false;
    UObject* existing = nullptr;
    if (bound_component(b, existing) != 1 || existing == nullptr || existing == q.body ||
        !is_layer_component_of(existing, q.actor, b.mesh))
        return false;
    UObject* body_mesh = get_skinned_asset(q.body);
    if (!is_live_object(body_mesh) || body_mesh == b.mesh) return false;
    if (q.body == b.parent && body_mesh == b.parent_asset && b.stage != u"layered-player-body-identity-head-repairing-in-place")
        return false;
    // The request is rebuilt from the record, so head and mesh match by construction and the call
    // takes the in-place repair instead of building a new component.
    LayerRequest again = q;
    again.identity_mesh = b.mesh;
    again.head = b.head_index;
    // A record at generation 0 is handed on as 1, which the repair then stores.
    again.generation = b.generation == 0 ? 1 : b.generation;
    ensure_identity_head_component(b, again);
    return true;
}

}  // namespace VekMP
