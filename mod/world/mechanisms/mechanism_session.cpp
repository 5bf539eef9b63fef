// Registration of mechanism actors and the side lists during the sweep, the mechanism session
// that begins with the server's welcome and ends with the disconnect, the interaction code read by
// the local player capture, and the mechanism audit budget.
#include "mod/engine/engine_objects.hpp"
#include "mod/world/mechanisms/mechanism_engine.hpp"
#include "mod/world/policy/policy_reflection.hpp"
#include "mod/world/world_policy.hpp"
#include "modhost/unreal.hpp"

namespace VekMP {

using namespace Policy;
using RC::Unreal::UObject;

namespace {

// Ties the actors found by the sweep to mechanism records and side lists, and starts and ends the
// mechanism session. An actor counts as the one already registered if object, world, index and a
// positive serial agree; otherwise its record starts afresh but keeps the server's last state. A
// session start does the reverse and keeps the actors while dropping the states. Both paths queue
// overridden mesh settings before they clear a record, and restore_mechanism_meshes writes the
// queue back.
bool same_object(const WorldObjectRef& a, const WorldObjectRef& b) {
    return a.object == b.object && a.world == b.world && a.index == b.index && a.serial == b.serial && a.serial > 0;
}

}  // namespace

// The budget of 4096 lines is shared by all mechanisms and starts anew with a session; later lines
// are dropped.
void MultiplayerWorldPolicy::append_mechanism_log_line(const std::string& text) {
    if (mech.log_count >= kMechanismLogBudget) return;
    ++mech.log_count;
    append_policy_audit_line(text);
}

// A new id enters both records and ids, because the tick pass walks ids and looks up the record by
// it. The reference stays valid when further records are added, since unordered_map does not move
// its elements.
MechanismRecord& MultiplayerWorldPolicy::mechanism_record(std::uint64_t id) {
    auto [it, inserted] = mech.records.try_emplace(id);
    if (inserted) mech.ids.push_back(id);
    return it->second;
}

// Has to run before the record is cleared or bound to another mesh, as the entry copies the mesh
// reference. Emptying the override afterwards keeps the same settings from being queued twice.
void MultiplayerWorldPolicy::queue_mesh_restore(MechanismRecord& record) {
    if (record.mesh_tick_override.saved) mech.mesh_restore.push_back({record.mesh, record.mesh_tick_override});
    record.mesh_tick_override = {};
}

void MultiplayerWorldPolicy::register_catalog_mechanism(UObject* actor) {
    const std::u16string path = lowercase_object_path(actor);
    UObject* cls = is_live_object(actor) ? reinterpret_cast<UObject*>(actor->GetClassPrivate()) : nullptr;
    const MechanismCatalogEntry* row = find_catalog_mechanism(path, lowercase_object_path(cls));
    if (row == nullptr) return;
    const WorldObjectRef ref = make_world_object_ref_with_serial(actor, current_world);
    if (ref.object == nullptr) return;
    MechanismRecord& record = mechanism_record(row->id);
    if (same_object(record.actor, ref)) return;
    queue_mesh_restore(record);
    // The progress of the old actor means nothing for the new one. With applied_revision back at
    // 0, a stored revision above 0 counts as not yet applied, and a reply to an intent sent before
    // no longer matches.
    const MechanismState last = record.last_state;
    record = MechanismRecord{};
    record.last_state = last;
    record.actor = ref;
}

void MultiplayerWorldPolicy::register_door_close_candidate(UObject* actor) {
    if (!is_live_instance(actor)) return;
    if (!is_door_class(lowercase_object_path(reinterpret_cast<UObject*>(actor->GetClassPrivate())))) return;
    const WorldObjectRef ref = make_world_object_ref_with_serial(actor, current_world);
    if (ref.object == nullptr) return;
    MechanismLocation at;
    const auto location = Mech::read_root_relative_location(actor);
    const bool located = location.has_value();
    if (located) at = *location;
    for (DoorCloseCandidate& entry : mech.door_close_candidates) {
        if (entry.actor.index != ref.index) continue;
        // The object index is the key. Another object under the same index is a reused slot, so
        // the old door's cycle, timers and pending reset are dropped; for the same object they go
        // on.
        if (entry.actor.object != ref.object) entry = DoorCloseCandidate{};
        entry.actor = ref;
        entry.location = at;
        entry.location_valid = located;
        return;
    }
    // A full list turns away new doors, while the loop above still refreshes those it holds.
    if (mech.door_close_candidates.size() >= kMaxDoorCloseCandidates) return;
    DoorCloseCandidate added;
    added.actor = ref;
    added.location = at;
    added.location_valid = located;
    mech.door_close_candidates.push_back(added);
    if (mech.door_close_log_count < 512) {
        ++mech.door_close_log_count;
        append_policy_audit_line("door-close-v3 registered: " + to_utf8(object_full_name(actor)));
    }
}

void MultiplayerWorldPolicy::register_interactive_object(UObject* actor) {
    const WorldObjectRef ref = make_world_object_ref_with_serial(actor, current_world);
    if (ref.object == nullptr) return;
    MechanismLocation at;
    const auto location = Mech::read_root_relative_location(actor);
    const bool located = location.has_value();
    if (located) at = *location;
    for (InteractiveObjectEntry& entry : mech.interactive_objects) {
        if (entry.object.index != ref.index) continue;
        // Clearing the observation keeps the new object from being compared with what was written
        // for the old one.
        if (entry.object.object != ref.object) entry.observation.clear();
        entry.object = ref;
        entry.location = at;
        entry.location_valid = located;
        return;
    }
    if (mech.interactive_objects.size() >= kMaxInteractiveObjects) return;
    InteractiveObjectEntry added;
    added.object = ref;
    added.location = at;
    added.location_valid = located;
    mech.interactive_objects.push_back(added);
}

void MultiplayerWorldPolicy::register_mechanism_actor(UObject* actor) {
    register_interactive_object(actor);
    register_catalog_mechanism(actor);
    register_door_close_candidate(actor);
}

// Compares addresses without reading the actor. Records are left alone; the tick pass finds out by
// itself when their reference no longer resolves.
void MultiplayerWorldPolicy::forget_mechanism_side_entries(UObject* actor) {
    std::erase_if(mech.door_close_candidates, [actor](const DoorCloseCandidate& e) { return e.actor.object == actor; });
    std::erase_if(mech.interactive_objects, [actor](const InteractiveObjectEntry& e) { return e.object.object == actor; });
}

// Keeps either the actor or the server's state, not both; everything else in the record goes back
// to its defaults.
void MultiplayerWorldPolicy::reset_mechanism_records(bool keep_actor) {
    for (auto& [id, record] : mech.records) {
        queue_mesh_restore(record);
        const WorldObjectRef actor = record.actor;
        const MechanismState last = record.last_state;
        record = MechanismRecord{};
        if (keep_actor) {
            record.actor = actor;
        } else {
            record.last_state = last;
        }
    }
}

// Sequences restart so that the first intent is 1 and 0 stays free for none in flight. The log
// count is cleared before the connect line, which therefore fits the budget.
void MultiplayerWorldPolicy::begin_mechanism_session(std::uint64_t epoch, std::uint32_t player_id) {
    mech.epoch = epoch;
    mech.player_id = player_id;
    mech.intent_sequence = 0;
    reset_mechanism_records(true);
    mech.log_count = 0;
    append_mechanism_log_line("mechanism-sync connected epoch=" + std::to_string(epoch) +
                              " player=" + std::to_string(player_id));
}

// Epoch 0 stops the tick pass, and state messages are refused until the next welcome.
void MultiplayerWorldPolicy::end_mechanism_session() {
    // The records are reset as by a welcome without a session: "connected epoch=0 player=0".
    begin_mechanism_session(0, 0);
    apply_probe_request = -1;
    probe = ApplyProbe{};
    reset_store_discovery();
    end_world_object_session();
    report_dirty = true;
}

// Answers 0 when no claimed native use is recent; with several, the first in order of registration
// wins.
std::uint8_t MultiplayerWorldPolicy::recent_mechanism_interaction_code() const {
    if (mech.epoch == 0 || !settings.enabled || settings.dry_run) return 0;
    const double at = now();
    for (const std::uint64_t id : mech.ids) {
        const auto it = mech.records.find(id);
        if (it == mech.records.end()) continue;
        const MechanismRecord& r = it->second;
        if (!r.native_use || !r.claim_pending) continue;
        // A use last checked 1200 ms ago still counts, one of 1250 ms does not, and neither does a
        // check time ahead of the clock.
        if (r.last_check_ms > at || at - r.last_check_ms >= 1250) continue;
        if (r.interaction_code >= 7 && r.interaction_code <= 9) return r.interaction_code;
    }
    return 0;
}

void MultiplayerWorldPolicy::restore_mechanism_meshes() {
    for (MeshRestoreEntry& entry : mech.mesh_restore) {
        UObject* mesh = resolve_world_object_ref_of_class(entry.mesh, UObject::StaticClass());
        if (mesh != nullptr) Mech::override_mesh_anim_tick(mesh, entry.settings, Mech::MeshTickMode::restore);
    }
    // Entries whose mesh no longer resolves are dropped as well, so a restore is tried once.
    mech.mesh_restore.clear();
}

}  // namespace VekMP
