// The publication of a new local body: a publication opened by the identity steps completes once
// the body on "CharacterMesh0" is readable (plain) or stable twice 150 ms apart (Mutable); then
// the customization restore may run. Retired players' entries are swept here too.
#include "mod/engine/engine_objects.hpp"
#include "mod/engine/engine_wrappers.hpp"
#include "mod/identity/customization_materials.hpp"
#include "mod/identity/identity_definitions.hpp"
#include "mod/identity/identity_messages.hpp"
#include "mod/identity/identity_services.hpp"
#include "mod/identity/local_identity.hpp"
#include "mod/identity/local_identity_body.hpp"
#include "mod/items/catalogue/action_catalogue.hpp"

namespace VekMP {

using RC::Unreal::UObject;

// Holds back the customization restore until the pawn's body mesh has settled.
// open_body_publication marks an entry pending and arms a wait under a revision number; arming
// again for the same revision does nothing, so repeated requests keep the progress made.
// publish_local_identity_body then re-arms when the sequences move, lets check_publication test
// the mesh, and calls the restore with the resulting pending flag. The wait's state is kept in the
// entry's BodyPublication between calls, and the table is only touched on the game thread.
void BodyPublication::arm(std::uint64_t for_revision) {
    if (armed && key == for_revision) return;
    key = for_revision;
    armed = awaiting = first_check = true;
    stable_seen = false;
    last_handle = 0;
    first_stable_ms = next_check_ms = 0;
}

void open_body_publication(CustomizationEntry& entry, std::uint32_t body_head_sequence, std::uint32_t skin_sequence,
                           bool force_new_revision) {
    BodyPublication& p = entry.publication;
    p.pending = true;
    // A new revision starts only when forced, when nothing is awaited, or when a sequence differs.
    // Otherwise the running wait continues undisturbed.
    if (force_new_revision || !p.awaiting || p.applied_body_head_sequence != body_head_sequence ||
        p.applied_skin_sequence != skin_sequence) {
        p.applied_body_head_sequence = body_head_sequence;
        p.applied_skin_sequence = skin_sequence;
        ++p.revision;
        p.arm(p.revision);
    }
}

// True means nothing is left to retire. Off the game thread it changes nothing and returns false.
// The entry itself stays in the table with a publication open for the next body.
bool retire_local_customization(LocalIdentityBlock&, const LocalIdentityInputs& in) {
    if (in.table == nullptr) return true;
    if (!in.on_game_thread) return false;
    auto it = in.table->entries.find(in.player_id);
    if (it == in.table->entries.end()) return true;
    CustomizationEntry& entry = it->second;
    open_body_publication(entry, in.body_head_sequence, in.skin_sequence, false);
    // Index 0 is the body and 1 the head. Both results are taken before they are combined, so the
    // head is still tried when the body fails.
    const bool body = retire_customization_ownership(*in.table, entry.work[0], false);
    const bool head = retire_customization_ownership(*in.table, entry.work[1], false);
    entry.role_dirty[0] = entry.role_dirty[1] = true;
    entry.body_result = entry.head_result = false;
    entry.status.clear();
    return body && head;
}

namespace {

// An entry is erased only after both its body and head work are given up; otherwise it waits for a
// later sweep. erase() returns the next iterator, hence the continue that skips the increment.
void sweep_retired_entries(CustomizationStateTable& table) {
    for (auto it = table.entries.begin(); it != table.entries.end();) {
        CustomizationEntry& entry = it->second;
        if (entry.retired) {
            const bool body = retire_customization_ownership(table, entry.work[0], false);
            const bool head = retire_customization_ownership(table, entry.work[1], false);
            if (body && head) {
                it = table.entries.erase(it);
                continue;
            }
        }
        ++it;
    }
}

// Clears the wait but keeps the revision, so the next opening gets a new number. Only the body
// role is marked dirty, as the head was not what was awaited.
void complete_publication(CustomizationStateTable& table, CustomizationEntry& entry) {
    BodyPublication& p = entry.publication;
    p.pending = p.mutable_source = false;
    p.source = {};
    p.armed = p.awaiting = p.first_check = p.stable_seen = false;
    p.last_handle = 0;
    p.first_stable_ms = p.next_check_ms = 0;
    entry.role_dirty[0] = true;
    set_local_publish_status(table, entry, u"body-publication-ready");
}

void check_publication(LocalIdentityBlock& block, const LocalIdentityInputs& in, CustomizationEntry& entry, double now) {
    CustomizationStateTable& table = *in.table;
    BodyPublication& p = entry.publication;
    if (!p.awaiting || !(p.first_check || now >= p.next_check_ms)) return;
    UObject* component = local_body_component(in.pawn);
    const bool component_readable = !make_verified_object_ref(component).empty();
    UObject* body_mesh = component_readable ? get_skinned_asset(component) : nullptr;
    // A plain source needs just one readable mesh other than the baked identity mesh, with no
    // stability period.
    if (!p.mutable_source) {
        if (component_readable && !make_verified_object_ref(body_mesh).empty() && body_mesh != block.identity_baked_mesh)
            return complete_publication(table, entry);
        set_local_publish_status(table, entry, u"body-publication-live-body-unreadable");
        p.first_check = p.stable_seen = false;
        p.next_check_ms = now + 150.0;
        p.last_handle = 0;
        p.first_stable_ms = 0;
        return;
    }
    UObject* source = nullptr;
    // 1 means the source was resolved; 2, with a non-zero handle, is treated below as a source
    // that has retired.
    const int resolved = resolve_tracked_object(p.source, source);
    std::optional<bool> updating;
    UObject* source_mesh = nullptr;
    if (resolved == 1) {
        updating = query_mutable_instance_updating(source);
        // The optional has three outcomes, and comparing it with false is true only for a known
        // "not updating", so an unreadable state never passes as finished.
        if (updating == false) source_mesh = call_ufunction_int_arg_returning_object(source, u"GetSkeletalMesh", u"ComponentIndex", 0);
    }
    const WeakObjectHandle handle = make_verified_object_ref(body_mesh).handle;
    const bool source_done = updating == false || (p.source.handle != 0 && resolved == 2);
    const bool body_fit = handle != 0 && body_mesh != block.identity_baked_mesh && body_mesh != block.record.prebaked_mesh;
    const std::uint8_t preset = map_skin_to_body_index(in.body_head_known, in.body, in.skin_known, in.skin);
    const IdentityMeshCacheRecord& r = block.record;
    // Second way to accept the body when the source's mesh is not the one shown: the sequences
    // have moved past those stored with the publication, and the applied identity matches the
    // current body, head and armor on the captured mesh.
    const bool prebaked_fit = preset >= 1 && preset <= 74 &&
                              (in.body_head_sequence != p.body_head_sequence || in.skin_sequence != p.skin_sequence) &&
                              r.prebaked_overlay && r.state == IdentityMeshCacheRecord::kReady && r.stage == u"applied-prebaked" &&
                              block.identity_generation != 0 && block.applied_body == in.body && block.applied_head == in.head &&
                              block.applied_armor == in.armor && body_mesh == block.captured_body && block.armor_at_capture == in.armor;
    // A retired source leaves source_mesh null while a fitting body mesh is not, so in that case
    // only prebaked_fit can make the result stable.
    const bool stable = source_done && body_fit && (source_mesh == body_mesh || prebaked_fit);
    if (stable) set_local_publish_status(table, entry, u"body-publication-stabilizing");
    else if (p.source.handle != 0 && resolved == 2) set_local_publish_status(table, entry, u"body-publication-source-retired");
    else if (resolved != 1) set_local_publish_status(table, entry, u"body-publication-instance-unreadable");
    else if (!updating) set_local_publish_status(table, entry, u"body-publication-update-state-unreadable");
    else if (*updating) set_local_publish_status(table, entry, u"body-publication-updating");
    else set_local_publish_status(table, entry, u"body-publication-mesh-mismatch");
    p.first_check = false;
    p.next_check_ms = now + 150.0;
    if (stable && handle != 0) {
        // First seen stable at 1000 ms, a handle completes at 1150 if it is unchanged. If another
        // handle appears at 1150, the period restarts there and 1300 is the earliest completion.
        if (p.stable_seen && handle == p.last_handle && now - p.first_stable_ms >= 150.0) {
            p.awaiting = false;
            return complete_publication(table, entry);
        }
        if (!p.stable_seen || handle != p.last_handle) {
            p.stable_seen = true;
            p.first_stable_ms = now;
        }
    } else {
        // One unstable check discards the period, so stability has to hold at consecutive checks.
        p.stable_seen = false;
        p.first_stable_ms = 0;
    }
    p.last_handle = stable ? handle : 0;
}

}  // namespace

void publish_local_identity_body(LocalIdentityBlock& block, const LocalIdentityInputs& in) {
    if (in.table == nullptr || !in.on_game_thread) return;
    CustomizationStateTable& table = *in.table;
    const double now = now_ms();
    // Runs before the player and pawn tests, so retired entries are swept even when there is no
    // local pawn, at most once per 750 ms.
    if (now >= table.next_sweep_ms) {
        table.next_sweep_ms = now + 750.0;
        sweep_retired_entries(table);
    }
    if (in.player_id == 0 || !is_live_object(in.pawn)) return;
    auto it = table.entries.find(in.player_id);
    if (it == table.entries.end() || it->second.retired) return;
    CustomizationEntry& entry = it->second;
    const bool identity_pending = block.rebuild_needed || block.appearance_change_pending;
    const std::uint8_t head = in.body_head_known ? in.head : 0;
    UObject* head_component = nullptr;
    // The handle must resolve to the very component the record names; a handle that resolves to
    // something else does not count.
    const bool head_resolves = resolve_object_handle_status(block.head_overlay.handle, head_component) == 1 &&
                               head_component == block.head_overlay.overlay;
    const bool head_published = block.head_overlay.head_index == head &&
                                block.head_overlay.stage == u"layered-player-body-identity-head" && head_resolves;
    // Only heads with the preset flag wait for an overlay. A pending rebuild holds back any head.
    const bool head_not_ready = identity_pending || (head_preset_flag(head) && !head_published);
    BodyPublication& p = entry.publication;
    if (p.pending) {
        // A sequence change during the wait restarts it, since stability seen so far belonged to
        // the earlier request.
        if (in.body_head_sequence != p.applied_body_head_sequence || in.skin_sequence != p.applied_skin_sequence) {
            p.applied_body_head_sequence = in.body_head_sequence;
            p.applied_skin_sequence = in.skin_sequence;
            ++p.revision;
            p.arm(p.revision);
        }
        // No check is made while the identity is about to be rebuilt, and the publication stays
        // pending meanwhile.
        if (!identity_pending) check_publication(block, in, entry, now);
    }
    // The restore runs once the body (and, for a named head, the head) is ready.
    UObject* body = local_body_component(in.pawn);
    // p.pending is read after the check, so a publication completed in this call reaches the
    // restore in the same call.
    restore_customization_defaults(table, in.player_id, in.pawn, body, head_resolves ? head_component : nullptr, now, p.pending,
                                   head_not_ready);
}

}  // namespace VekMP
