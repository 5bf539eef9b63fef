// The apply stages: bring a door that the local player is not using to the server's step, fix
// its collision with the local player, verify its pose, arm its next interaction and mark the
// state as applied. Each stage that calls the engine ends the pass.
#include <cmath>

#include "mod/engine/engine_objects.hpp"
#include "mod/world/mechanisms/mechanism_engine.hpp"
#include "mod/world/policy/policy_reflection.hpp"
#include "mod/world/world_policy.hpp"

namespace VekMP {

using namespace Policy;
using RC::Unreal::UObject;

namespace {

// Wait before a stage is tried again after its collision component, its ignore call or the mesh
// reset failed: 10 s, so a missing binding does not cost an engine call on every pass.
constexpr double kBindingRetryMs = 10000;
// A server motion is animated only while it is at most 750 ms old. A door that learns of it later
// goes straight to the target pose.
constexpr double kMotionWindowMs = 750;

std::u16string idle_name(int step) {
    // Builds the animation state name for a resting step, for example 1 gives Idle_1. Stage 14
    // compares it with the name read from the animation graph, so the spelling must match exactly.
    std::u16string name = u"Idle_";
    for (char c : std::to_string(step)) name.push_back(static_cast<char16_t>(c));
    return name;
}

// Clip code of a two-step door's motion: 2 is the left knob (the back side).
int motion_node_code(int target_step, int direction) {
    // Target 1 gives 6, or 9 for direction 2; every other target gives 13, or 12 for direction 2.
    // Callers must therefore rule out steps above 1 first, as stage 18 does.
    if (target_step == 1) return direction == 2 ? 9 : 6;
    return direction == 2 ? 12 : 13;
}

}  // namespace

// Turns a stored reference back into a usable pointer, or null. The object slot is compared with
// the stored pointer before the object itself is touched, because the object may have been
// destroyed since the reference was taken.
UObject* MultiplayerWorldPolicy::resolve_mechanism_ref(WorldObjectRef& ref) const {
    if (ref.object == nullptr || ref.world != current_world || current_world == nullptr || ref.index < 0 || ref.serial < 0) {
        return nullptr;
    }
    const ObjectSlot slot = read_object_slot(ref.index);
    // A serial of 0 means it was not known when the reference was made, so just the pointer is
    // compared. The serial found is then stored in the reference, and later calls also notice a
    // slot that was reused for another object.
    if (!slot.valid || slot.object != ref.object || (ref.serial > 0 && slot.serial != ref.serial)) return nullptr;
    ref.serial = slot.serial;
    // A class default object or an archetype is no door's clip or montage.
    if (!is_live_object(ref.object) || ref.object->HasAnyFlags(static_cast<RC::Unreal::EObjectFlags>(0x30))) return nullptr;
    return ref.object;
}

// Decides between playing the motion and snapping to the pose. The motion id must be above
// motion_seen, which stage 14 raises, so one motion is not played twice. Both steps must be at
// most 1 and differ: from 0 to 1 at an age of 300 ms is animated, at 900 ms it is not.
bool MultiplayerWorldPolicy::should_animate_motion(const MechanismCatalogEntry& row, const MechanismRecord& r, double now_ms) const {
    const MechanismState& s = r.last_state;
    const double age = now_ms - r.motion_start_ms;
    return is_door_class(row.class_path) && s.animate != 0 && s.accepted != 0 && !r.rejected && s.motion_id != 0 &&
           s.motion_id > r.motion_seen && s.motion_from_step <= 1 && r.target_step <= 1 && r.target_step != s.motion_from_step &&
           std::isfinite(age) && age >= 0 && age <= kMotionWindowMs;
}

// A state machine kept in r.stage, advanced by one visit per pass. Without animation the path is
// 1, 2, 12, 13, 3, 4 and then arming, ending at 0; stage 9 is the wait after a mesh reset. The
// next stage is stored before an engine call, so the following pass continues behind that call.
MultiplayerWorldPolicy::VisitResult MultiplayerWorldPolicy::run_apply_stages(std::uint64_t id, const MechanismCatalogEntry& row,
                                                                             MechanismRecord& r, const DoorObjects& o,
                                                                             double now_ms) {
    const bool door_class = is_door_class(row.class_path);
    const std::string sid = std::to_string(id);
    // Preparation.
    if (r.graph_index == -2) {
        // The value -2 means the graph was not searched for yet. The result is kept in the record,
        // so the search and its log line are not repeated on later passes.
        r.graph_index = Mech::find_door_motion_graph(o.anim, o.steps);
        append_mechanism_log_line("mechanism-sync107 graph id=" + sid + " getterIndex=" + std::to_string(r.graph_index) +
                                  " class=" + to_utf8(Mech::lower_class_path(o.anim)));
    }
    // Doors and the main gate cannot be verified without a motion graph, so they are left
    // unapplied. Other mechanisms go on, and verify_door_pose accepts them without a check.
    if (r.graph_index < 0 && (door_class || row.class_path == kMainGateClassPath)) {
        if (!r.warned) {
            r.warned = true;
            append_mechanism_log_line("mechanism-sync107 required pose schema unavailable; not marked applied id=" + sid);
        }
        return VisitResult::next;
    }
    const MechanismState& last = r.last_state;
    // An idle record is compared with the door itself. If the door left the server's step,
    // revision 0 makes it count as unapplied and the run below starts again. If a newer revision
    // has the same step and busy flag, its number is taken over without any engine call.
    if (r.stage == 0 && r.applied_revision != 0) {
        if (last.revision != 0 && o.state != last.step) {
            r.applied_revision = 0;
        } else if (last.step == r.target_step && (last.busy != 0) == r.applied_busy) {
            r.applied_revision = last.revision;
            r.baseline_step = o.state;
            r.rejected = false;
            return VisitResult::next;
        }
    }
    // Compares a step with the old target, so it must be called before target_step is overwritten.
    // Going from 0 to 1 is no jump, from 0 to 3 is one and makes the mesh reset necessary again.
    const auto far_from_target = [&](int step) {
        return r.graph_index >= 0 && r.target_step >= 0 && std::abs(step - r.target_step) > 1;
    };
    // A new revision starts a run only from stage 0. A revision that arrives during a run is
    // picked up by the target comparison further down.
    if (r.applied_revision < last.revision && r.stage == 0) {
        if (last.step_count != o.steps) {
            if (!r.warned) {
                r.warned = true;
                append_mechanism_log_line("mechanism-sync step-count mismatch");
            }
            return VisitResult::next;
        }
        // The door already stands in the right pose and only the busy flag was dropped. Stage 4
        // then suffices, as the writes and the collision calls were done when the busy state was
        // applied.
        const bool busy_only = r.applied_revision != 0 && r.target_step == last.step && last.step == o.state && r.applied_busy &&
                               last.busy == 0;
        if (far_from_target(last.step)) r.snapshot_reset_done = false;
        r.target_step = last.step;
        r.stage = busy_only ? 4 : 1;
        // Must follow the assignment of target_step, which should_animate_motion reads. A motion
        // that can be played takes precedence over the plain stages.
        if (should_animate_motion(row, r, now_ms)) r.stage = 14;
        r.next_action_ms = now_ms;
    }
    if (r.stage == 0) {
        r.baseline_step = o.state;
        return VisitResult::next;
    }
    if (last.revision != 0 && r.target_step != last.step) {
        // The server changed the step in the middle of a run, so the pose check and the stages
        // start again for the new target. Stage 9 is left alone because it leads into stage 1
        // anyway and writes the new target there.
        if (far_from_target(last.step)) r.snapshot_reset_done = false;
        r.target_step = last.step;
        restart_pose_check(r, now_ms);
        if (r.stage != 9) r.stage = should_animate_motion(row, r, now_ms) ? 14 : 1;
        r.next_action_ms = now_ms;
    }
    // An opened door that is no longer busy does not sit out the hold time. It goes to the pose
    // check at once, which keeps its own interval between readings.
    if (door_class && r.stage == 4 && r.target_step == 1 && last.busy == 0) r.next_action_ms = now_ms;
    if (r.next_action_ms > now_ms) return VisitResult::next;

    switch (r.stage) {
    case 14:
    case 18:
    case 15:
    case 16: {
        const VisitResult motion = run_motion_stage(id, r, o, now_ms);
        if (motion != VisitResult::go_on) return motion;
        [[fallthrough]];  // the slot is over: the snapshot in the same visit
    }
    case 9:
        r.stage = 1;
        [[fallthrough]];
    case 1: {
        if (door_class) {
            // Direction 0 is replaced by 1 before the step is written; other directions stay as
            // they are. The motion stage maps 0 to 1 in the same way.
            const auto direction = Mech::read_enum_byte_field(o.anim, u"m_Direction");
            if (direction && *direction == 0) policy_write_byte(o.anim, u"m_Direction", 1);
        }
        Mech::write_int_field(o.anim, u"m_State", r.target_step);
        Mech::write_int_field(o.anim, u"m_ForceState", r.target_step);
        r.force_written = true;
        // The mesh is reset once before the pose is judged. Stage 9 comes back here 200 ms later
        // with snapshot_reset_done set, so the second visit passes this block and goes on to the
        // collision stages.
        if (r.graph_index >= 0 && !r.snapshot_reset_done) {
            r.snapshot_reset_done = true;
            r.snapshot_reset_fresh = true;
            r.stage = 9;
            r.next_action_ms = now_ms + 200;
            append_mechanism_log_line("mechanism-sync107 snapshot reset id=" + sid + " target=" + std::to_string(r.target_step));
            const std::uint64_t before = mech.epoch;
            if (!Mech::reset_animation_mode(o.mesh, nullptr)) {
                // The record is looked up again after the engine call instead of using r. If the
                // reset failed, the flag is cleared, so stage 1 repeats the reset after 10 s.
                if (MechanismRecord* again = mech.record_after_call(before, id)) {
                    again->stage = 1;
                    again->snapshot_reset_done = false;
                    again->next_action_ms = now_ms + kBindingRetryMs;
                    append_mechanism_log_line("mechanism-sync107 snapshot reset failed id=" + sid);
                }
            }
            return VisitResult::end_pass;
        }
        restart_pose_check(r, now_ms);
        // Earliest time for the pose check in stage 4. After a fresh mesh reset 200 ms are enough;
        // without one the door gets 3 s to reach the pose.
        r.hold_until_ms = now_ms + (r.snapshot_reset_fresh ? 200 : 3000);
        [[fallthrough]];
    }
    case 2:
        r.stage = 12;
        // Collision with the player is on for all steps but the last. With two steps, step 0 gives
        // 0 < 1 and is solid, while step 1 gives 1 < 1 and lets the player through.
        if (!Mech::set_door_collision(o.door, Mech::DoorCollision::player, r.target_step < o.steps - 1, o.pawn)) r.stage = 0;
        return VisitResult::end_pass;
    case 12:
    case 13: {
        // Ignoring a collision while moving has two sides. Stage 12 makes the door's component
        // stop ignoring the pawn, stage 13 makes the pawn's root stop ignoring the door's actor,
        // one call per visit.
        UObject* component = r.stage == 12 ? Mech::read_object_property(o.door, u"m_CollisionComp")
                                           : Mech::read_object_property(o.pawn, u"RootComponent");
        UObject* owner = r.stage == 12 ? o.actor : o.pawn;
        // A component outside its expected owner is not touched. The same stage is tried again
        // after 10 s, and the counter, shared with the pose retries, limits the log lines.
        if (!Mech::is_inside_outer_chain(component, owner)) {
            r.next_action_ms = now_ms + kBindingRetryMs;
            if (r.pose_retry_count++ < 4) append_mechanism_log_line("mechanism-sync107 collision binding unavailable id=" + sid);
            return VisitResult::next;
        }
        const int stage = r.stage;
        r.stage = stage == 12 ? 13 : 3;
        if (!Mech::stop_ignoring_actor_when_moving(component, stage == 12 ? o.pawn : o.actor)) {
            r.stage = stage;
            r.next_action_ms = now_ms + kBindingRetryMs;
            if (r.pose_retry_count++ < 4) append_mechanism_log_line("mechanism-sync107 collision ignore ABI unavailable id=" + sid);
        }
        return VisitResult::end_pass;
    }
    case 3:
        // The navigation side follows the same rule for the step but is called on the animation
        // instance. The next visit waits until hold_until_ms, so stage 4 does not read a pose that
        // is still changing.
        r.stage = 4;
        r.next_action_ms = r.hold_until_ms;
        if (!Mech::set_door_collision(o.anim, Mech::DoorCollision::navigation, r.target_step < o.steps - 1, o.pawn)) r.stage = 0;
        return VisitResult::end_pass;
    case 4:
        // False also covers the case where the check timed out and has already sent the record
        // back to stage 1, so the stage must not be changed here.
        if (!verify_door_pose(id, r, o.anim, now_ms)) return VisitResult::end_pass;
        if (last.busy == 0 && row.class_path == kMainGateClassPath && last.linked_id != 0) {
            // The main gate waits for its winch's saved state to agree.
            const VisitResult linked = apply_linked_winch(r, now_ms);
            if (linked != VisitResult::go_on) return linked;
        }
        return arm_door_stage(id, row, r, o, now_ms);
    case 5:
        return arm_door_stage(id, row, r, o, now_ms);
    case 7:
        // Reached 200 ms after arm_door_stage reset the mesh of a closed door. Arming can disturb
        // the pose, so the check starts anew before stage 8 may mark the revision as applied.
        if (Mech::arm_door_closed(o.anim, o.item, o.interactive, o.actor)) {
            r.force_written = false;
            restart_pose_check(r, now_ms);
            r.stage = 8;
            return final_verify_stage(id, r, o, now_ms);
        }
        r.stage = 0;
        return VisitResult::next;
    case 8:
        return final_verify_stage(id, r, o, now_ms);
    default:
        return VisitResult::next;
    }
}

// Plays the door's motion as a clip: 14 checks the starting pose, 18 loads the clip, 15 starts it
// and 16 watches it. Whatever fails leads to stage 1, where the door is set to the target
// directly. Only a finished slot with no montage left to stop returns go_on.
MultiplayerWorldPolicy::VisitResult MultiplayerWorldPolicy::run_motion_stage(std::uint64_t id, MechanismRecord& r,
                                                                             const DoorObjects& o, double now_ms) {
    const std::string sid = std::to_string(id);
    const MechanismState& last = r.last_state;
    const std::uint64_t epoch = mech.epoch;
    switch (r.stage) {
    case 14: {
        // Copied before the name is read, because after that call the record has to be fetched
        // again and its state may belong to a newer motion.
        const std::uint64_t motion = last.motion_id;
        const int from = last.motion_from_step;
        const auto name = Mech::read_current_state_name(o.anim, r.graph_index);
        MechanismRecord* found = mech.record_after_call(epoch, id);
        if (found == nullptr) return VisitResult::end_pass;
        MechanismRecord& again = *found;
        again.stage = 1;
        // The motion is marked as seen even if it cannot be played, so it is tried once. It goes
        // live only when the graph really rests in the starting pose: a motion from step 0 needs
        // the name Idle_0.
        if (again.last_state.motion_id == motion) {
            again.motion_seen = motion;
            if (now_ms - again.motion_start_ms <= kMotionWindowMs && name && *name == idle_name(from)) again.stage = 18;
        }
        again.next_action_ms = now_ms;
        append_mechanism_log_line("door-motion baseline id=" + sid + " actual=" + (name ? to_utf8(*name) : std::string("unavailable")) +
                                  " live=" + (again.stage == 18 ? "1" : "0"));
        return VisitResult::end_pass;
    }
    case 18: {
        const auto type = Mech::read_int_field(o.anim, u"m_Type");
        // The clip codes cover doors of m_Type 0, targets up to 1 and directions up to 2; anything
        // else gives -1 and the snapshot. Target 0 with direction 2, for example, asks for code
        // 12.
        const int code = (!type || *type != 0 || r.target_step > 1 || last.direction > 2) ? -1
                                                                                          : motion_node_code(r.target_step, last.direction);
        if (code < 0 || !door_animation_resolver) {
            r.stage = 1;
            r.snapshot_reset_done = false;
            append_mechanism_log_line("door-motion asset request unavailable id=" + sid + " node=" + std::to_string(code));
            return VisitResult::next;
        }
        r.stage = 15;
        r.next_action_ms = now_ms;
        const std::uint64_t seen = r.motion_seen;
        const WorldObjectRef actor = r.actor;
        UObject* world = current_world;
        UObject* asset = nullptr;
        // An exception from the resolver counts as no asset and must not leave this pass. Stage 15
        // then decides by the clip it can resolve.
        try {
            asset = door_animation_resolver(code);
        } catch (...) {
            asset = nullptr;
        }
        const auto found = mech.records.find(id);
        // The world or the record may have changed while the clip was loading. The result is
        // stored only if epoch, world, motion and actor are still those of the request.
        if (epoch == mech.epoch && world == current_world && found != mech.records.end() && found->second.motion_seen == seen &&
            found->second.actor.object == actor.object && found->second.actor.serial == actor.serial) {
            found->second.clip_ref = make_world_object_ref(asset, current_world);
            append_mechanism_log_line("door-motion asset load id=" + sid + " node=" + std::to_string(code) +
                                      " found=" + (found->second.clip_ref.object != nullptr ? "1" : "0"));
        }
        return VisitResult::end_pass;
    }
    case 15: {
        if (!Mech::read_enum_byte_field(o.anim, u"m_Direction")) {
            r.stage = 1;
            return VisitResult::next;
        }
        std::string reason;
        const Mech::DoorClip clip = Mech::resolve_door_clip(o.anim, resolve_mechanism_ref(r.clip_ref), r.target_step, last.direction, reason);
        const double age = now_ms - r.motion_start_ms;
        // The age of the motion becomes the start offset within the clip, so it must lie inside
        // it. With a length of 1.2 s, an age of 300 ms starts at 0.3 s, while 1300 ms is past the
        // end and gives the snapshot.
        const bool valid = clip.clip != nullptr && std::isfinite(age) && age >= 0 && std::isfinite(clip.length) && clip.length > 0 &&
                           age / 1000.0 < clip.length;
        if (!valid) {
            r.stage = 1;
            r.snapshot_reset_done = false;
            append_mechanism_log_line("door-motion clip binding unavailable; immediate snapshot id=" + sid + " reason=" + reason +
                                      " ageMs=" + std::to_string(static_cast<long long>(age)));
            return VisitResult::next;
        }
        // The target is written before the clip starts, so the graph beneath the montage is
        // already on its way to the final pose when the slot ends.
        policy_write_byte(o.anim, u"m_Direction", last.direction == 0 ? 1 : last.direction);
        Mech::write_int_field(o.anim, u"m_ForceState", r.target_step);
        Mech::write_int_field(o.anim, u"m_State", r.target_step);
        r.force_written = true;
        r.snapshot_reset_done = true;
        r.snapshot_reset_fresh = false;
        r.pose_check.state_name.clear();
        // Counted from the start of the motion, not from now. A start at 10000 ms and 1.2 s of
        // clip end at 11200 ms, however late the clip began here.
        r.slot_end_ms = clip.length * 1000.0 + r.motion_start_ms;
        r.slot_active = true;
        r.next_progress_sample_ms = now_ms + 200;
        r.last_progress_seconds = -1.0f;
        r.stalled_count = r.progress_log_count = 0;
        restart_pose_check(r, now_ms);
        r.stage = 16;
        r.next_action_ms = now_ms + 50;
        append_mechanism_log_line("door-motion slot start id=" + sid + " motion=" + std::to_string(last.motion_id) + " target=" +
                                  std::to_string(r.target_step) + " ageMs=" + std::to_string(static_cast<long long>(age)) +
                                  " duration=" + std::to_string(clip.length));
        // All fields of the slot are set before this call. Afterwards only the record fetched
        // again is used, and a missing montage turns the slot back into a snapshot.
        UObject* montage = Mech::play_door_clip_as_dynamic_montage(o.anim, clip, static_cast<float>(age / 1000.0), reason);
        if (MechanismRecord* found = mech.record_after_call(epoch, id)) {
            MechanismRecord& again = *found;
            again.slot_montage_ref = make_world_object_ref(montage, current_world);
            if (again.slot_montage_ref.object == nullptr) {
                again.stage = 1;
                again.snapshot_reset_done = false;
                again.slot_active = false;
                append_mechanism_log_line("door-motion slot unavailable; immediate snapshot id=" + sid + " reason=" + reason);
            }
        }
        return VisitResult::end_pass;
    }
    default:  // 16
        break;
    }
    // Here slot_active is a one-time request to switch on the mesh tick, since a montage does not
    // advance on a mesh that does not tick. It takes a visit of its own.
    if (r.slot_active) {
        r.slot_active = false;
        if (!Mech::set_mesh_component_tick_enabled(o.mesh, true)) {
            r.stage = 1;
            r.snapshot_reset_done = false;
        }
        return VisitResult::end_pass;
    }
    if (now_ms < r.slot_end_ms + 100) {
        if (now_ms < r.next_progress_sample_ms) return VisitResult::next;
        const std::uint64_t seen = r.motion_seen;
        const auto position = Mech::read_montage_position(o.anim, resolve_mechanism_ref(r.slot_montage_ref));
        MechanismRecord* found = mech.record_after_call(epoch, id);
        if (found == nullptr) return VisitResult::end_pass;
        MechanismRecord& again = *found;
        if (again.motion_seen == seen) {
            again.next_progress_sample_ms = now_ms + 200;
            // A position that cannot be read becomes -1 and counts as a stall. As the last value
            // also starts at -1, a first reading of 0 s already counts as progress.
            const float value = position ? *position : -1.0f;
            if (position && value > again.last_progress_seconds + 0.001f) {
                again.stalled_count = 0;
            } else {
                ++again.stalled_count;
            }
            again.last_progress_seconds = value;
            if (again.progress_log_count++ < 3 || again.stalled_count == 2) {
                append_mechanism_log_line("door-motion slot progress id=" + sid + " seconds=" + std::to_string(value) +
                                          " stalled=" + std::to_string(again.stalled_count));
            }
            // The first stall asks for the mesh tick once more. A second one in a row ends the
            // slot: at 5000 ms the end becomes 4900 ms, so the 100 ms of grace are over at the
            // next visit.
            if (again.stalled_count == 1) again.slot_active = true;
            if (again.stalled_count > 1) {
                again.slot_end_ms = now_ms - 100;
                append_mechanism_log_line("door-motion slot stalled; immediate snapshot id=" + sid);
            }
        }
        return VisitResult::end_pass;
    }
    // The montage is resolved before its reference is cleared. Stopping it is an engine call and
    // ends the pass, so the snapshot follows in the next visit; if it is gone already, the
    // snapshot runs in this one.
    UObject* montage = resolve_mechanism_ref(r.slot_montage_ref);
    r.slot_montage_ref = {};
    r.stage = 1;
    r.snapshot_reset_done = false;
    r.next_action_ms = now_ms;
    append_mechanism_log_line("door-motion slot end id=" + sid);
    if (montage != nullptr) {
        Mech::stop_door_montage(o.anim, montage);
        return VisitResult::end_pass;
    }
    return VisitResult::go_on;
}

// Makes the door usable again. An ordinary closed door needs a mesh reset and then stage 7, an
// ordinary open one is armed directly, and all others skip the arming.
MultiplayerWorldPolicy::VisitResult MultiplayerWorldPolicy::arm_door_stage(std::uint64_t id, const MechanismCatalogEntry& row,
                                                                           MechanismRecord& r, const DoorObjects& o, double now_ms) {
    r.stage = 5;
    if (is_door_class(row.class_path) && Mech::read_door_state_snapshot(o.interactive, o.item, o.extra, o.anim).ordinary) {
        if (r.target_step == 0) {
            r.stage = 7;
            r.next_action_ms = now_ms + 200;
            if (!Mech::reset_animation_mode_with_component(o.mesh, o.interactive)) r.stage = 0;
            return VisitResult::end_pass;
        }
        Mech::arm_door_interaction(o.item, o.interactive, o.actor, true);
    }
    // While the server reports the door as busy, the forced step stays and holds the pose. Writing
    // -1 releases it, and the pose is checked again because the graph may now move by itself.
    if (r.last_state.busy == 0) {
        Mech::write_int_field(o.anim, u"m_ForceState", -1);
        r.force_written = false;
        restart_pose_check(r, now_ms);
    }
    r.stage = 8;
    return final_verify_stage(id, r, o, now_ms);
}

MultiplayerWorldPolicy::VisitResult MultiplayerWorldPolicy::final_verify_stage(std::uint64_t id, MechanismRecord& r,
                                                                               const DoorObjects& o, double now_ms) {
    // The revision is marked as applied only after the pose has held. Until then stage 8 is
    // visited again, or verify_door_pose sends the record back to stage 1.
    if (!verify_door_pose(id, r, o.anim, now_ms)) return VisitResult::end_pass;
    r.stage = 0;
    r.applied_revision = r.last_state.revision;
    r.baseline_step = r.target_step;
    r.claim_pending = false;
    r.rejected = false;
    // Kept so that a later revision with the same step can be told apart: an equal flag needs no
    // work, a dropped one needs only the check and the arming.
    r.applied_busy = r.last_state.busy != 0;
    r.close_bridge_active = false;
    r.snapshot_reset_fresh = false;
    append_mechanism_log_line("mechanism-sync applied id=" + std::to_string(id) + " revision=" + std::to_string(r.applied_revision) +
                              " step=" + std::to_string(r.target_step));
    return VisitResult::next;
}

// Reads the state name at most every 200 ms and wants the expected one for 400 ms: matches at
// 1000, 1200 and 1400 ms verify it at 1400. Even then this visit returns false, since the reading
// was an engine call; the next one returns true at the top.
bool MultiplayerWorldPolicy::verify_door_pose(std::uint64_t id, MechanismRecord& r, UObject* anim, double now_ms) {
    PoseCheck& p = r.pose_check;
    if (r.graph_index < 0 || p.verified) return true;
    if (p.verify_step != r.target_step) restart_pose_check(r, now_ms);
    if (p.next_check > now_ms) return false;
    const std::uint64_t epoch = mech.epoch;
    const std::int32_t target = r.target_step;
    const std::uint64_t revision = r.last_state.revision;
    const auto name = Mech::read_current_state_name(anim, r.graph_index);
    const MechanismRecord* again = mech.record_after_call(epoch, id);
    // The reading is dropped if the target or the revision changed during the call, because it
    // would confirm a pose nobody asks for any more.
    if (again == nullptr || again->target_step != target || again->last_state.revision != revision) return false;
    p.next_check = now_ms + 200;
    std::u16string expected = u"Idle_";
    for (char c : std::to_string(target)) expected.push_back(static_cast<char16_t>(c));
    if (name && *name == expected) {
        if (!p.stable) {
            p.stable_since = now_ms;
            p.stable = true;
        }
        p.verified = now_ms - p.stable_since >= 400;
    } else {
        p.stable = false;
        p.verified = false;
    }
    if (p.verified) {
        append_mechanism_log_line("mechanism-sync107 pose verified id=" + std::to_string(id) + " state=" + to_utf8(*name));
    } else if (now_ms - p.started >= 12000) {
        // After 12 s without a verified pose the record returns to stage 1 with a new mesh reset,
        // 10 s later. The attempts go on, but the counter limits the log lines.
        if (r.pose_retry_count++ < 8) {
            append_mechanism_log_line("mechanism-sync107 pose retry id=" + std::to_string(id) + " target=" + std::to_string(target) +
                                      " actual=" + (name ? to_utf8(*name) : std::string("getter-unavailable")));
        }
        r.snapshot_reset_done = false;
        r.stage = 1;
        r.next_action_ms = now_ms + 10000;
    }
    return false;
}

}  // namespace VekMP
