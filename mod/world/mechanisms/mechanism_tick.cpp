// The per-tick pass of the mechanism synchronisation: which mechanisms are visited, the local
// player's native use of them, claims and intents; the rest is handed to the apply stages.
#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>

#include "mod/engine/engine_objects.hpp"
#include "mod/world/mechanisms/mechanism_engine.hpp"
#include "mod/world/policy/policy_reflection.hpp"
#include "mod/world/world_policy.hpp"
#include "modhost/unreal.hpp"

namespace VekMP {

using namespace Policy;
using RC::Unreal::UObject;

namespace {

// Follows the local player's use of doors and levers and turns it into intents, at most one pass
// per 50 ms. A pass visits up to four nearby doors by score, then a rotating share of all
// mechanisms, until its time budget is spent. A visit reads the native use, checks the binding,
// settles the mesh of a door class and then either sends an intent or hands the record to the
// apply stages. Native use sets claim_pending, and while the claim lasts at stage 0, no apply
// stage runs. Some engine calls end the whole pass, so that no later step works with pointers read
// before them.
constexpr double kTickPassIntervalMs = 50;
constexpr double kUseDistance = 600;
constexpr double kCandidateDistance = 3000;
constexpr double kLinkDistance = 2500;
constexpr double kAckTimeoutMs = 5000;
constexpr std::size_t kPriorityDoors = 4;
constexpr std::size_t kRotatingVisits = 16;
// Checked between visits, so one long visit can overrun it but not be cut short.
constexpr double kPassBudgetMs = 2;
constexpr const char16_t* kMechanismTickDoorAnimClass =
    u"/game/animlibrary/humanoid/man/actions/door/doorstandard_right_animbp.doorstandard_right_animbp_c";


double distance(const MechanismLocation& a, const MechanismCatalogEntry& row) {
    const double dx = a.x - row.x, dy = a.y - row.y, dz = a.z - row.z;
    return std::sqrt(dx * dx + dy * dy + dz * dz);
}

// A null object matches nothing, not even an empty reference.
bool refers_to(const WorldObjectRef& ref, UObject* object) { return object != nullptr && ref.object == object; }

}  // namespace

// Needs a session, a sender, a live pawn and at least one registered mechanism.
void MultiplayerWorldPolicy::tick_mechanisms(double now_ms, UObject* pawn) {
    if (mech.epoch == 0 || mech.player_id == 0 || !mechanism_intent_sender || dry_run() || !is_live_instance(pawn)) return;
    if (now_ms - mech.last_pass_ms < kTickPassIntervalMs || mech.ids.empty()) return;
    // Set before the pawn's location is read, so an unreadable location also waits out the 50 ms.
    mech.last_pass_ms = now_ms;
    const auto pawn_at = Mech::read_root_relative_location(pawn);
    if (!pawn_at) return;
    // The budget is measured on its own clock, because now_ms stays the same throughout the pass.
    const auto budget_ms = [this] {
        if (pass_budget_clock) return pass_budget_clock();
        using namespace std::chrono;
        return duration<double, std::milli>(steady_clock::now().time_since_epoch()).count();
    };
    const double started = budget_ms();

    struct Candidate {
        std::uint64_t id = 0;
        double score = -1.0;
    };
    std::array<Candidate, kPriorityDoors> candidates{};
    std::size_t candidate_count = 0;
    for (const std::uint64_t id : mech.ids) {
        const MechanismCatalogEntry* row = catalog_row(id);
        // An id in the list has its record already, so this lookup does not insert one.
        const MechanismRecord& r = mech.records[id];
        if (row == nullptr || !is_door_class(row->class_path) || r.actor.object == nullptr) continue;
        // Active means unfinished work: a stage, an intent, a claim, an overridden mesh, or a
        // state not yet applied, such as revision 5 with 3 applied.
        const bool active = r.stage != 0 || r.in_flight_sequence != 0 || r.claim_pending || r.mesh_tick_override.saved ||
                            r.applied_revision < r.last_state.revision;
        const double d = distance(*pawn_at, *row);
        // An idle door is a candidate within 600, an active one within 3000. A distance that is
        // not finite is dropped here, since NaN would pass both comparisons.
        if (!std::isfinite(d) || d > kCandidateDistance || (!active && d > kUseDistance)) continue;
        // The waiting time in milliseconds is added to 100 for an active door. An idle door left
        // for 250 ms scores 250 and comes before an active one checked 50 ms ago, at 150, so
        // waiting doors are not starved.
        double score = active ? 100.0 : 0.0;
        if (now_ms - r.last_check_ms >= 0) score += now_ms - r.last_check_ms;
        // The list is kept sorted with the highest score first; on a tie the door found earlier
        // stays ahead.
        std::size_t at = 0;
        while (at < candidate_count && !(score > candidates[at].score)) ++at;
        if (at >= kPriorityDoors) continue;
        // Shifts from the back so that no entry is overwritten before it is copied. With four
        // entries and a place at 1, entry 2 moves to 3 and entry 1 to 2; the old last one falls
        // out.
        for (std::size_t i = std::min(candidate_count, kPriorityDoors - 1); i > at; --i) candidates[i] = candidates[i - 1];
        candidates[at] = {id, score};
        candidate_count = std::min(candidate_count + 1, kPriorityDoors);
    }

    // The rotating part is capped at the number of mechanisms, so a short list is not walked twice
    // in one pass.
    const std::size_t visits = candidate_count + std::min<std::size_t>(mech.ids.size(), kRotatingVisits);
    for (std::size_t visit = 0; visit < visits; ++visit) {
        // A spent budget leaves the cursor where it is, and the next pass resumes the rotation
        // there.
        if (budget_ms() - started >= kPassBudgetMs) return;
        std::uint64_t id = 0;
        if (visit < candidate_count) {
            id = candidates[visit].id;
        } else {
            id = mech.ids[mech.cursor % mech.ids.size()];
            ++mech.cursor;
            bool already = false;
            for (std::size_t i = 0; i < candidate_count; ++i) already = already || candidates[i].id == id;
            // A door visited already as a candidate uses up its rotating turn without a second
            // visit.
            if (already) continue;
        }
        if (visit_mechanism(id, now_ms, pawn, *pawn_at) == VisitResult::end_pass) return;
    }
}

// The order matters: an overdue intent is released first, native use is read before the binding
// checks, and rebinding comes before anything that relies on the cached mesh or animation state.
// Levers branch off after the use is known.
MultiplayerWorldPolicy::VisitResult MultiplayerWorldPolicy::visit_mechanism(std::uint64_t id, double now_ms, UObject* pawn,
                                                                            const MechanismLocation& pawn_at) {
    const MechanismCatalogEntry* row_pointer = catalog_row(id);
    if (row_pointer == nullptr) return VisitResult::next;
    const MechanismCatalogEntry& row = *row_pointer;
    MechanismRecord& r = mech.records[id];
    const bool door_class = is_door_class(row.class_path);

    // 7. The placed actor must still be the catalogued one.
    UObject* actor = resolve_world_object_ref_of_class(r.actor, RC::Unreal::UObject::StaticClass());
    if (actor == nullptr) {
        // Without an actor the door is no longer picked as a candidate until the sweep registers
        // it again.
        if (door_class) r.actor = {};
        return VisitResult::next;
    }
    if (lowercase_object_path(actor) != row.object_path || Mech::lower_class_path(actor) != row.class_path ||
        !Mech::is_instance_of_path(actor, u"/script/vek.interactiveobjectactor")) {
        return VisitResult::next;
    }

    // 8. An intent without reply is released.
    if (r.in_flight_sequence != 0 && now_ms - r.last_send_ms > kAckTimeoutMs) {
        r.in_flight_sequence = 0;
        // A lever or winch is claimed anew so that its use is not lost with the unanswered intent.
        // A door's claim is left as it stands.
        if (row.door_path == 0) {
            r.use_evidence = true;
            r.claim_pending = true;
        }
        append_mechanism_log_line("mechanism-sync acknowledgement retry id=" + std::to_string(id));
    }

    // 9. Native use.
    UObject* interactive = Mech::read_object_property(actor, u"m_InteractiveComponent");
    if (!Mech::is_inside_outer_chain(interactive, actor)) return VisitResult::next;
    const auto num_uses = Mech::read_int_field(interactive, u"m_NumUses");
    const auto being_used = Mech::read_bool_field(interactive, u"m_IsBeingUsed");
    // An unreadable or implausible use count leaves the record untouched, so a bad reading does
    // not look like the end of a use.
    if (!num_uses || !being_used || *num_uses < 0 || *num_uses > 16) return VisitResult::next;
    const bool use = *num_uses > 0 || *being_used;
    const double d = distance(pawn_at, row);
    if (use != r.native_use) {
        append_mechanism_log_line("mechanism-sync native-use id=" + std::to_string(id) + " busy=" + std::to_string(use ? 1 : 0) +
                                  " owner=" + std::to_string(r.last_state.owner_player) + " stage=" + std::to_string(r.stage) +
                                  " pending=" + std::to_string(r.in_flight_sequence) + " rejected=" + std::to_string(r.rejected ? 1 : 0));
        r.native_use = use;
    }
    if (use) {
        // A fresh check time lowers a door's score for the next pass and keeps its interaction
        // code recent.
        r.last_check_ms = now_ms;
        // After a refusal, a continuing use does not claim again while rejected is set. Accepted
        // replies clear it, as does an unsolicited state newer than the applied one.
        if (d <= kUseDistance && !r.rejected) {
            r.claim_pending = true;
            r.use_evidence = true;
            r.use_window_until_ms = now_ms + 1000;
        }
    } else {
        // With the use over, the next one starts its closing evidence and its log count from
        // nothing.
        r.query_corrected = false;
        r.close_evidence_log_count = 0;
        r.close_evidence_text.clear();
        r.last_check_ms = now_ms;
    }

    if (row.door_path == 0) return visit_lever(id, row, r, actor, use, now_ms);

    // 12. A door under the door-close adapter's reset is left to it.
    if (door_class) {
        for (const DoorCloseCandidate& candidate : mech.door_close_candidates) {
            if (candidate.actor.object == actor && candidate.reset_pending) return VisitResult::next;
        }
    }

    // 13. Binding.
    UObject* door = Mech::read_object_property(actor, u"DoorInteractive");
    UObject* mesh = Mech::read_object_property(actor, u"m_SkeletalMeshComponent");
    UObject* anim = Mech::read_object_property(mesh, u"AnimScriptInstance");
    UObject* extra = Mech::read_object_property(door, u"m_DoorExtraData");
    UObject* item = Mech::read_object_property(interactive, u"m_InteractItem");
    const auto state = Mech::read_int_field(anim, u"m_State");
    const auto steps = Mech::read_int_field(extra, u"m_NumSteps");
    // The parts must belong to this actor and point back at each other, so that later writes do
    // not land on another door. The limits of 2 to 32 steps and a state below the step count also
    // let these values fit the one-byte fields of an intent.
    const bool bound = Mech::is_inside_outer_chain(door, actor) && Mech::is_inside_outer_chain(mesh, actor) &&
                       Mech::is_inside_outer_chain(anim, mesh) && Mech::is_interact_item_of(item, actor, interactive) &&
                       Mech::is_instance_of_path(anim, u"/script/vek.dooraniminstance") &&
                       (!door_class || Mech::lower_class_path(anim) == kMechanismTickDoorAnimClass) &&
                       Mech::read_object_property(door, u"m_InteractiveActor") == actor &&
                       Mech::read_object_property(door, u"m_InteractiveComponent") == interactive && state && steps &&
                       *steps >= 2 && *steps <= 32 && *state >= 0 && *state < *steps &&
                       Mech::read_int_field(anim, u"m_ForceState").has_value() &&
                       Mech::find_door_collision_function(door, Mech::DoorCollision::player) != nullptr &&
                       Mech::find_door_collision_function(anim, Mech::DoorCollision::navigation) != nullptr;
    if (!bound) {
        // The flag is shared with the mesh settings warning below, so a record logs one of the
        // two, once.
        if (!r.warned) {
            r.warned = true;
            append_mechanism_log_line("mechanism-sync unsupported binding (left native): " + to_utf8(row.object_path));
        }
        return VisitResult::next;
    }
    DoorObjects objects{actor, interactive, door, mesh, anim, extra, item, pawn, *state, *steps, false};

    // 14. Direction and interaction code of a door in use.
    if (door_class && use && r.claim_pending) {
        const auto direction = Mech::read_enum_byte_field(anim, u"m_Direction");
        // A direction that is unreadable or above 2 is sent as 0.
        r.direction = direction && *direction <= 2 ? *direction : 0;
        // This is the code that recent_mechanism_interaction_code hands to the player capture: 8
        // for a default interaction of 1, otherwise 7.
        r.interaction_code = Mech::read_default_interaction(item) == 1 ? 8 : 7;
    }

    // 15. Rebinding after the mesh or the anim instance changed.
    if (!refers_to(r.mesh, mesh) || !refers_to(r.anim_instance, anim)) {
        const bool mesh_changed = !refers_to(r.mesh, mesh);
        // Must come before r.mesh is replaced, or the old settings would be queued for the new
        // mesh.
        if (mesh_changed) queue_mesh_restore(r);
        // Stages 7 and 9 survive a new animation instance on the same mesh, but not a new mesh.
        const bool keep_stage = !mesh_changed && (r.stage == 7 || r.stage == 9);
        r.mesh = make_world_object_ref_with_serial(mesh, current_world);
        r.anim_instance = make_world_object_ref_with_serial(anim, current_world);
        r.baseline_step = -1;
        // The new instance has seen none of the applied steps, so a stored revision above 0 is due
        // again.
        r.applied_revision = 0;
        r.force_written = false;
        // The value -2 means not looked up yet; any other negative value means that no graph was
        // found, and the search is not repeated for this binding.
        r.graph_index = -2;
        restart_pose_check(r, now_ms);
        r.slot_montage_ref = {};
        r.clip_ref = {};
        r.slot_active = r.mesh_resumed = r.cooldown_unavailable = false;
        r.cooldown_log_count = 0;
        r.local_use_active = r.settle_pending = false;
        r.settle_until_ms = r.next_idle_sample_ms = 0;
        r.native_start_target = -1;
        r.idle_step = -1;
        if (!keep_stage) {
            r.stage = 0;
            r.snapshot_reset_done = false;
            r.pose_retry_count = 0;
        }
    }

    // 16. A lever or winch in use drives a door that is not a door class.
    bool linked = false;
    if (!door_class) {
        for (const std::uint64_t other_id : mech.ids) {
            const MechanismCatalogEntry* other = catalog_row(other_id);
            const MechanismRecord& o = mech.records[other_id];
            // The window has to be open too, so a lever whose use was not confirmed lately does
            // not move a door through a stale flag.
            if (other == nullptr || other->door_path != 0 || !o.native_use || !o.claim_pending || o.use_window_until_ms < now_ms) continue;
            if (!mechanism_may_link(row, *other)) continue;
            const double dx = other->x - row.x, dy = other->y - row.y, dz = other->z - row.z;
            if (std::sqrt(dx * dx + dy * dy + dz * dz) > kLinkDistance) continue;
            r.linked_id = other_id;
            // The window bridges short gaps in the link. A door linked at 8000 with its claim
            // still pending counts as in active use until just before 9000.
            r.use_window_until_ms = now_ms + 1000;
            if (!r.rejected) r.claim_pending = true;
            linked = true;
            // The first matching lever in order of registration wins.
            break;
        }
    }
    objects.linked = linked;
    // Covers the gap after a link ends; a door class has no such grace time and depends on its own
    // use.
    const bool active_use = use || linked || (!door_class && r.claim_pending && r.use_window_until_ms > now_ms);

    // 17. A motion being played gives way to the local player, a refusal or a new target.
    if (door_class && r.slot_montage_ref.object != nullptr && (use || r.rejected || r.target_step != r.last_state.step)) {
        UObject* montage = resolve_mechanism_ref(r.slot_montage_ref);
        // The reference is cleared before the stop call, after which the record is not touched
        // again and the pass ends.
        r.slot_montage_ref = {};
        r.slot_active = false;
        if (montage != nullptr) {
            Mech::stop_door_montage(anim, montage);
            return VisitResult::end_pass;
        }
    }

    // 18. Native hand-over.
    if (r.stage != 0 && r.stage != 7 && r.stage != 9 && r.last_state.revision != 0 && (use || linked) && !r.rejected &&
        r.in_flight_sequence == 0 && (r.last_state.owner_player == 0 || r.last_state.owner_player == mech.player_id) &&
        objects.state == r.last_state.step) {
        append_mechanism_log_line("mechanism-sync native handoff id=" + std::to_string(id) + " stage=" + std::to_string(r.stage) +
                                  " step=" + std::to_string(objects.state));
        // The door stands at the server's step and nobody else owns it, so the apply is dropped
        // and its revision counts as applied. Stage 0 then lets the claim below send intents.
        r.stage = 0;
        r.applied_revision = r.last_state.revision;
        r.claim_pending = true;
    }

    // 19. The forced step written by an apply is taken back while the local player uses the door.
    if (active_use && r.claim_pending && r.stage == 0 && r.force_written) {
        const auto force = Mech::read_int_field(anim, u"m_ForceState");
        // Only the value the apply wrote is taken back; a different one was set since then and
        // stays.
        if (force && *force == r.target_step) Mech::write_int_field(anim, u"m_ForceState", -1);
        r.force_written = false;
    }

    if (door_class) {
        const VisitResult settled = settle_local_door_use(id, r, objects, use, now_ms);
        if (settled != VisitResult::go_on) return settled;
    }
    return decide_door_intent(id, row, r, objects, use, active_use, now_ms);
}

// Keeps the mesh updating while the door is used or settling, then gives it its own settings back.
// Each engine call that changes the tick or samples the graph ends the pass, so this can take
// several passes before go_on lets the intent logic run.
MultiplayerWorldPolicy::VisitResult MultiplayerWorldPolicy::settle_local_door_use(std::uint64_t id, MechanismRecord& r,
                                                                                  const DoorObjects& o, bool use, double now_ms) {
    const Mech::DoorStateSnapshot snapshot = Mech::read_door_state_snapshot(o.interactive, o.item, o.extra, o.anim);
    if (use) {
        r.idle_step = -1;
        r.next_idle_sample_ms = 0;
    }
    // The step shown by the animation graph must agree with the door's own step, with no forced
    // step left. An action of 1 has to go with step 1, so step 1 with another action is not ready.
    const bool ready = snapshot.step <= 1 && snapshot.step == r.idle_step && snapshot.force_step == -1 && snapshot.ordinary &&
                       snapshot.can_be_used && ((snapshot.action == 1) == (snapshot.step == 1));
    if (use) {
        r.local_use_active = true;
        r.settle_pending = false;
        r.settle_until_ms = 0;
    } else if (r.local_use_active) {
        // Runs once, on the first visit after the use ended, and gives the door 6 s to come to
        // rest.
        r.local_use_active = false;
        r.settle_pending = true;
        r.settle_until_ms = now_ms + 6000;
    }
    if (r.settle_pending && (ready || now_ms >= r.settle_until_ms)) {
        r.settle_pending = false;
        append_mechanism_log_line("door-motion local settle id=" + std::to_string(id) +
                                  (ready ? " ready" : " timeout (no forced interaction)"));
    }
    // The last condition holds the override until the use window has run out, so a short break in
    // use does not switch the settings back and forth.
    const bool keep = use || r.settle_pending || r.stage != 0 || (r.mesh_tick_override.saved && r.use_window_until_ms > now_ms);
    bool restored = false;
    if (!keep) {
        if (r.mesh_tick_override.saved && Mech::override_mesh_anim_tick(o.mesh, r.mesh_tick_override, Mech::MeshTickMode::restore)) {
            append_mechanism_log_line("door-motion mesh restored id=" + std::to_string(id) + Mech::describe_mesh_tick_options(o.mesh));
        }
        restored = true;
    } else {
        const bool was_saved = r.mesh_tick_override.saved;
        // Has to be read before the override changes the options, as the log line shows both
        // sides.
        const std::string before = was_saved ? std::string() : Mech::describe_mesh_tick_options(o.mesh);
        if (Mech::override_mesh_anim_tick(o.mesh, r.mesh_tick_override, Mech::MeshTickMode::apply)) {
            if (!was_saved) {
                append_mechanism_log_line("door-motion mesh resume id=" + std::to_string(id) + " localUse=" + std::to_string(use ? 1 : 0) +
                                          " before" + before + " after" + Mech::describe_mesh_tick_options(o.mesh));
                r.mesh_resumed = true;
            }
        } else if (!r.warned) {
            r.warned = true;
            append_mechanism_log_line("door-motion mesh settings unavailable id=" + std::to_string(id) +
                                      Mech::describe_mesh_tick_options(o.mesh));
        }
        // The reset runs when the override is first made and later whenever the interval is above
        // 0 again, until a failure marks it unavailable.
        const float* interval = Mech::find_component_tick_interval(o.mesh);
        if (r.mesh_tick_override.saved && interval != nullptr && !r.cooldown_unavailable && (!was_saved || *interval > 0)) {
            if (r.cooldown_log_count++ < 8) {
                append_mechanism_log_line("door-motion tick cooldown reset id=" + std::to_string(id) + " localUse=" +
                                          std::to_string(use ? 1 : 0) + " interval=" + std::to_string(*interval));
            }
            // The interval is reset while the tick is off, and switching it back on comes last. If
            // one of the calls fails, the later ones are skipped and no reset is tried again for
            // this binding.
            if (Mech::set_mesh_component_tick_enabled(o.mesh, false) && Mech::reset_component_tick_interval(o.mesh) &&
                Mech::set_mesh_component_tick_enabled(o.mesh, true)) {
                r.mesh_tick_override.interval_changed = true;
            } else {
                r.cooldown_unavailable = true;
                append_mechanism_log_line("door-motion tick cooldown ABI unavailable id=" + std::to_string(id));
            }
            return VisitResult::end_pass;
        }
        if (r.mesh_resumed) {
            // Cleared before the call, so the tick is switched on once per override.
            r.mesh_resumed = false;
            Mech::set_mesh_component_tick_enabled(o.mesh, true);
            return VisitResult::end_pass;
        }
        restored = true;
    }
    if (restored && r.settle_pending && !use && r.stage == 0 && now_ms >= r.next_idle_sample_ms) {
        // Set before the graph is read, because the record may be gone after that call.
        r.next_idle_sample_ms = now_ms + 150;
        if (r.graph_index == -2) r.graph_index = Mech::find_door_motion_graph(o.anim, o.steps);
        if (r.graph_index >= 0) {
            const std::uint64_t epoch = mech.epoch;
            const auto name = Mech::read_current_state_name(o.anim, r.graph_index);
            // Reading the state name can run game code that resets the session or replaces the
            // record. From here on only the record looked up again may be used, and only while its
            // mesh and animation instance are still the sampled ones.
            MechanismRecord* again = mech.record_after_call(epoch, id);
            if (again != nullptr && refers_to(again->mesh, o.mesh) && refers_to(again->anim_instance, o.anim)) {
                // A moving or unreadable state gives -1, which keeps the door from counting as
                // settled.
                again->idle_step = name == u"Idle_0" ? 0 : name == u"Idle_1" ? 1 : -1;
            }
        }
        return VisitResult::end_pass;
    }
    return VisitResult::go_on;
}

// A pending claim at stage 0 that was not refused leads to intents; otherwise a door that is
// neither used nor linked and has nothing in flight goes to the apply stages.
MultiplayerWorldPolicy::VisitResult MultiplayerWorldPolicy::decide_door_intent(std::uint64_t id, const MechanismCatalogEntry& row,
                                                                               MechanismRecord& r, const DoorObjects& o, bool use,
                                                                               bool active_use, double now_ms) {
    const bool door_class = is_door_class(row.class_path);
    // 21.
    if (r.baseline_step == -1) r.baseline_step = o.state;
    // 22. The local player closing the door with the game's own interaction.
    bool close_matched = false;
    // Looks for a close only where both the server and the local door stand at step 1.
    if (door_class && use && Mech::read_default_interaction(o.item) == 1 && r.last_state.revision != 0 && r.last_state.step == 1 &&
        o.state == 1 && !r.close_bridge_active) {
        std::string reason;
        close_matched = Mech::find_close_door_evidence(o.pawn, o.actor, r.close_scan_cursor, reason);
        // A reason is logged when its text changes, up to 8 times per use; a match is logged
        // beyond that.
        if (reason != r.close_evidence_text && (r.close_evidence_log_count < 8 || close_matched)) {
            ++r.close_evidence_log_count;
            r.close_evidence_text = reason;
            append_mechanism_log_line("door-sync105 close-evidence id=" + std::to_string(id) + " match=" + (close_matched ? "1" : "0") +
                                      " " + reason);
        }
    }
    // 23. The native close becomes a synchronised one: the step is taken back to 0 and held.
    if (door_class) {
        // The snapshot is read only after a match.
        const bool ordinary = close_matched && Mech::read_door_state_snapshot(o.interactive, o.item, o.extra, o.anim).ordinary;
        // A door whose last state came from this player is not bridged, and neither is one owned
        // by somebody else.
        if (ordinary && use && r.in_flight_sequence == 0 && !r.rejected && r.stage == 0 &&
            r.last_state.source_player != mech.player_id &&
            (r.last_state.owner_player == 0 || r.last_state.owner_player == mech.player_id) && r.last_state.step == 1 && o.state == 1 &&
            !r.close_bridge_active) {
            // The step read earlier in this visit is still 1 in o.state. The change from 1 to 0
            // therefore shows at a later visit, which compares a new reading with the server's
            // step.
            Mech::write_int_field(o.anim, u"m_State", 0);
            Mech::write_int_field(o.anim, u"m_ForceState", -1);
            r.close_bridge_active = true;
            r.claim_pending = true;
            r.force_written = false;
            r.hold_until_ms = now_ms + 2800;
            append_mechanism_log_line("door-sync105 native-close bridge id=" + std::to_string(id));
        } else if (r.close_bridge_active && !use && r.in_flight_sequence == 0 && r.stage == 0 && r.last_state.revision != 0 &&
                   r.last_state.step == 0 && r.last_state.owner_player == 0) {
            // Reached once the server has the door closed without an owner and the local use is
            // over.
            r.stage = 4;
            r.target_step = 0;
            // The stage does not start before the hold ends. For a bridge made at 10000 the hold
            // lasts until 12800: a close confirmed at 11500 waits for 12800, one at 13000 starts
            // at once.
            r.next_action_ms = std::max(r.hold_until_ms, now_ms);
            r.claim_pending = false;
        }
    }
    // 24. Intents.
    if (r.claim_pending && !r.rejected && r.stage == 0) {
        // Before the server's first state, the step noted when the door was last at rest serves as
        // the starting point.
        const int from = r.last_state.revision != 0 ? r.last_state.step : r.baseline_step;
        int desired = o.state;
        const auto force = Mech::read_int_field(o.anim, u"m_ForceState");
        // A forced step that no apply wrote shows where the game is taking the door, so it goes
        // before the current state.
        if (door_class && use && !r.force_written && force && (*force == 0 || *force == 1)) desired = *force;
        // A motion seen in the graph stands in for the state, which may still show the old step.
        // If 0_to_1_Front is seen at 20000, the desired step is 1 until the state reaches 1 or the
        // clock reaches 25000.
        if (door_class && r.native_start_target >= 0 && r.native_start_hold_ms > now_ms) {
            if (desired == r.native_start_target) {
                r.native_start_target = -1;
            } else {
                desired = r.native_start_target;
            }
        }
        // The graph is sampled only while state and forced step show no change, and at most once
        // per 150 ms.
        if (door_class && use && r.in_flight_sequence == 0 && desired == from && now_ms >= r.next_graph_sample_ms) {
            if (r.graph_index == -2) r.graph_index = Mech::find_door_motion_graph(o.anim, o.steps);
            if (r.graph_index >= 0) {
                const std::uint64_t before = mech.epoch;
                const auto name = Mech::read_current_state_name(o.anim, r.graph_index);
                MechanismRecord* found = mech.record_after_call(before, id);
                // The old reference must not be used once the record is gone, so the pass ends
                // without touching it.
                if (found == nullptr) return VisitResult::end_pass;
                MechanismRecord& again = *found;
                again.next_graph_sample_ms = now_ms + 150;
                int target = -1;
                if (name == u"0_to_1_Front" || name == u"0_to_1_Back") target = 1;
                if (name == u"1_to_0_Front" || name == u"1_to_0_Back") target = 0;
                // A transition towards the step the server already has is no new motion.
                if (target >= 0 && target != from) {
                    again.native_start_target = target;
                    again.native_start_hold_ms = now_ms + 5000;
                    again.direction = name->size() >= 5 && name->substr(name->size() - 5) == u"_Back" ? 2 : 1;
                    append_mechanism_log_line("door-motion native-start id=" + std::to_string(id) + " graph=" + to_utf8(*name));
                }
                // One graph sample per pass.
                return VisitResult::end_pass;
            }
        }
        if (desired != from && r.in_flight_sequence == 0) {
            // An intent moves one step at a time. From 0 to a desired 2 it sends 0 to 1 first,
            // marked busy because the goal is not reached, and 1 to 2 after the server has taken
            // the first.
            const int to = desired > from ? from + 1 : from - 1;
            const int busy = (active_use || to != desired) ? 1 : 0;
            send_mechanism_intent(id, r, row, now_ms, from, to, o.steps, busy, r.linked_id);
        } else if (desired == from && r.in_flight_sequence == 0 && r.last_state.owner_player == mech.player_id) {
            // While the owner uses the door, the claim is repeated no sooner than 1 s after the
            // last send. When the use ends, busy 0 goes out without that wait.
            if (!(active_use && now_ms - r.last_send_ms < 1000)) {
                send_mechanism_intent(id, r, row, now_ms, from, from, o.steps, active_use ? 1 : 0, r.linked_id);
            }
        }
        // A send just above sets in_flight_sequence, so the claim outlives it until a reply or the
        // timeout. It ends when the step agrees and this player is no longer the owner.
        if (!active_use && r.in_flight_sequence == 0 && desired == from && r.last_state.owner_player != mech.player_id) {
            r.claim_pending = false;
            r.linked_id = 0;
            r.baseline_step = o.state;
        }
        return VisitResult::next;
    }
    // 25.
    if (!use && !o.linked && r.in_flight_sequence == 0) return run_apply_stages(id, row, r, o, now_ms);
    // A door still in use or waiting for a reply is left alone, so an apply does not work against
    // the player's own motion.
    return VisitResult::next;
}

// Takes over the current target, so a caller that changes target_step has to do so first. The next
// check is due at once.
void MultiplayerWorldPolicy::restart_pose_check(MechanismRecord& r, double now_ms) {
    r.pose_check.verify_step = r.target_step;
    r.pose_check.started = now_ms;
    r.pose_check.next_check = now_ms;
    r.pose_check.stable_since = 0;
    r.pose_check.stable = false;
    r.pose_check.verified = false;
}

}  // namespace VekMP
