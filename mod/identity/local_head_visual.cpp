// The local pawn's head: a layered identity head overlay for named heads, kept through armor
// changes, and the native head of the body for the others.
#include "mod/engine/engine_calls.hpp"
#include "mod/engine/engine_objects.hpp"
#include "mod/engine/engine_wrappers.hpp"
#include "mod/identity/identity_services.hpp"
#include "mod/identity/layered_overlays.hpp"
#include "mod/identity/local_identity_body.hpp"
#include "mod/identity/mesh_sections.hpp"

namespace VekMP {

using RC::Unreal::UObject;

namespace {

// Serves both the overlay requests and the label written while a handle read-back is pending, so
// these paths name the overlay alike.
constexpr std::u16string_view kLocalHeadLabel = u"local player-body identity head overlay";

// Keeps an intact overlay through a transition: rebinds it to the body's current mesh, or waits
// with `message` as the status. False when the overlay is not intact.
bool retain_local_head_overlay_for_armor_transition(LocalIdentityBlock& block, const LayerRequest& q, bool intact, std::u16string_view message) {
    if (!intact) return false;
    IdentityOverlayRecord& b = block.head_overlay;
    UObject* mesh = get_skinned_asset(q.body);
    // A rebind needs a live body mesh other than the overlay's own mesh. When the body shows the
    // overlay's mesh, or none, the code below only waits.
    if (is_live_object(q.body) && is_live_object(mesh) && mesh != b.mesh) {
        LayerRequest again = q;
        // Mesh and head come from the overlay record, not from block.record, which may already be
        // reset or belong to the previous armor during a transition.
        again.identity_mesh = b.mesh;
        again.head = b.head_index;
        // The block's generation wins, then the overlay's own, then 1. With the block at 0 and the
        // overlay at 7 the request carries 7.
        again.generation = block.identity_generation != 0 ? static_cast<std::uint32_t>(block.identity_generation)
                                                          : (b.generation != 0 ? b.generation : 1u);
        again.label = kLocalHeadLabel;
        ensure_identity_head_component(b, again);
        return true;
    }
    b.deadline_ms = 0;
    if (b.stage != message) {
        b.stage = message;
        write_engine_main_log(u"local named identity overlay retained during armor transition");
    }
    return true;
}

}  // namespace

// A named head ends in one of three ways: a fresh ensure when the identity record matches the
// inputs, retention of an intact overlay, or a repair that falls back to a waiting stage. Other
// heads go to ensure_identity_armor_layer once no rebuild is outstanding.
void update_local_identity_head_visual(LocalIdentityBlock& block, const LocalIdentityInputs& in) {
    if (!is_live_object(in.pawn)) return;
    IdentityOverlayRecord& b = block.head_overlay;
    LayerRequest q;
    q.actor = in.pawn;
    q.body = local_body_component(in.pawn);
    q.class_slot = &block.component_class;
    q.label = kLocalHeadLabel;
    q.give_back = head_customization_give_back(in.table, in.player_id, in.on_game_thread);
    const std::uint8_t head = in.body_head_known ? in.head : 0;
    if (in.body_head_known && is_named_identity_head(head)) {
        UObject* component = nullptr;
        if (b.handle != 0) {
            // Status 0 leaves the handle undecided, so the overlay is neither replaced nor
            // repaired in this call; it only gets a pending label.
            const int status = resolve_object_handle_status(b.handle, component);
            if (status == 0) {
                label_identity_head_overlay(b, kLocalHeadLabel, u"identity-head-lifetime-readback-pending");
                return;
            }
            // A handle that resolves to something other than the recorded overlay counts as no
            // component, which keeps a foreign object from passing the intact test below.
            if (component != b.overlay) component = nullptr;
        }
        // The head index is part of the test, so an overlay built for another head is not carried
        // through a transition.
        const bool intact = head == b.head_index && is_live_object(b.mesh) && is_layer_component_of(component, in.pawn, b.mesh);
        const IdentityMeshCacheRecord& r = block.record;
        // The inputs must equal the applied values. If armor goes from 3 to 5, this stays false
        // until prepare_prebaked_overlay has stored 5 in applied_armor.
        const bool ready = r.state == IdentityMeshCacheRecord::kReady && r.stage == u"applied-prebaked" && block.identity_generation != 0 &&
                           in.body == block.applied_body && in.head == block.applied_head && in.armor == block.applied_armor;
        if (ready) {
            UObject* identity_mesh = r.prebaked_mesh;
            UObject* body_mesh = get_skinned_asset(q.body);
            // The overlay sits on top of a game-owned body. A body that still shows an identity
            // mesh is not accepted as its base, so control falls through to the waiting path.
            if (is_live_object(identity_mesh) && is_live_object(body_mesh) && identity_mesh != body_mesh &&
                body_mesh != block.identity_baked_mesh) {
                q.identity_mesh = identity_mesh;
                q.head = head;
                q.generation = static_cast<std::uint32_t>(block.identity_generation);
                ensure_identity_head_component(b, q);
                return;
            }
        }
        const std::u16string_view message = ready ? u"layered-player-body-identity-head-waiting-for-player-body"
                                                  : u"layered-player-body-identity-head-waiting-for-armor";
        if (retain_local_head_overlay_for_armor_transition(block, q, intact, message)) return;
        LayerRequest repair = q;
        repair.label = ready ? u"local pending body head rebind" : u"local pending identity body rebind";
        if (repair_layered_identity_head(b, repair)) return;
        const std::u16string_view status = ready ? u"waiting-for-player-body-base" : u"waiting-for-mutable-identity";
        if (b.stage != status) {
            b.stage = status;
            write_engine_main_log(ready ? u"local named identity waiting for game-owned player body"
                                        : u"local single-mesh identity: waiting-for-mutable-identity");
        }
        return;
    }
    // The default head waits for both flags, because a change moves from pending to rebuild_needed
    // before the body is finished.
    if (block.rebuild_needed || block.appearance_change_pending) {
        b.stage = u"default-head-preparation-pending";
        return;
    }
    q.head = head;
    // Without an identity generation, armor fills the top byte and is mixed with the sequence:
    // armor 2 and sequence 5 give 0x02000005, so a change of armor alone still gives a new number.
    q.generation = block.identity_generation != 0
                       ? static_cast<std::uint32_t>(block.identity_generation)
                       : ((static_cast<std::uint32_t>(in.armor) << 24) ^ in.body_head_sequence);
    q.label = u"local single-mesh identity";
    ensure_identity_armor_layer(b, q);
}

}  // namespace VekMP
