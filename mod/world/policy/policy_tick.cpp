// The policy object, its configuration and the per-tick driver: arming, world change, the order
// of the per-tick work.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <system_error>

#include "mod/engine/engine_objects.hpp"
#include "mod/world/policy/policy_reflection.hpp"
#include "mod/world/world_policy.hpp"
#include "modhost/unreal.hpp"

namespace VekMP {

using namespace Policy;
using RC::Unreal::UObject;

namespace {

// The position carries the meaning: resolve_policy_classes stores the class found for entry i in
// classes[i], and other code indexes classes with constants such as kFireVisualComponent. Moving
// or inserting a path without the matching change to those constants would pair a kind with the
// wrong class.
constexpr const char16_t* kPolicyClassPaths[kPolicyClassCount] = {
    u"/Script/Vek.PersistentDataSubsystem", u"/Script/Vek.VekGameModeCooperative", u"/Script/Vek.SpawningManager",
    u"/Script/Vek.ThalozWorldSettings",     u"/Script/Vek.SpawningRequest",         u"/Script/Vek.WorldPointScript",
    u"/Script/Vek.AmbientItemSpawner",      u"/Script/Vek.Quest",                   u"/Script/Vek.QuestSubsystem",
    u"/Script/Vek.ThalozNPCState",          u"/Script/Vek.AIAgentCharacter",        u"/Script/Vek.AmbientCharacter",
    u"/Script/Vek.ItemVisualWorld",         u"/Script/Vek.InteractiveObjectActor",  u"/Script/Vek.LadderObject",
    u"/Script/Vek.InteractiveComponent",    u"/Script/Vek.FireVisualComponent",     u"/Script/Vek.DataModule_Container",
};

const char* yes_no(bool value) { return value ? "true" : "false"; }

}  // namespace

MultiplayerWorldPolicy::MultiplayerWorldPolicy() {
    own_spawn_depth = [] { return own_spawn_counter(); };
}

// Milliseconds from the injected clock when one is set, otherwise from the steady clock. The
// steady clock has no fixed starting date, so only differences between two values mean anything,
// and a change of the system time does not disturb the delays.
double MultiplayerWorldPolicy::now() const {
    if (clock) return clock();
    using namespace std::chrono;
    return duration<double, std::milli>(steady_clock::now().time_since_epoch()).count();
}

// A missing filter and a filter that throws both count as not exempt, so a failing callback
// neither stops the policy nor shields an object.
bool MultiplayerWorldPolicy::exempt(UObject* object) const {
    if (!exemption_filter) return false;
    try {
        return exemption_filter(object);
    } catch (...) {
        return false;
    }
}

void MultiplayerWorldPolicy::configure(const WorldPolicySettings& new_settings, const std::filesystem::path& folder) {
    settings = new_settings;
    // Budgets out of range are pulled in rather than refused: an actor budget of 0 becomes 1 and
    // one of 500 becomes 64. The audit line below shows the values after this step.
    settings.actor_budget = std::clamp<std::uint32_t>(settings.actor_budget, 1, 64);
    settings.property_budget = std::clamp<std::uint32_t>(settings.property_budget, 1, 4096);
    report_folder = folder;
    load_mechanism_catalog();
    if (!folder.empty()) {
        // With an error_code a folder that cannot be created is not reported by an exception, and
        // the settings still take effect.
        std::error_code ignored;
        std::filesystem::create_directories(folder, ignored);
    }
    // Until this is set, tick restores the mechanism meshes and returns.
    configured = true;
    report_dirty = true;
    append_policy_audit_line(std::string("configured enabled=") + yes_no(settings.enabled) + " dryRun=" +
                             yes_no(settings.dry_run) + " actorBudget=" + std::to_string(settings.actor_budget) +
                             " propertyBudget=" + std::to_string(settings.property_budget) +
                             " destroyNpcStates=" + yes_no(settings.destroy_npc_states));
    write_world_policy_report(true);
}

void MultiplayerWorldPolicy::resolve_policy_classes() {
    for (std::size_t i = 0; i < kPolicyClassCount; ++i) classes[i] = find_live_class(kPolicyClassPaths[i]);
}

void MultiplayerWorldPolicy::tick(UObject* local_pawn, const std::vector<UObject*>& proxy_actors,
                                  const std::vector<UObject*>& presentation_actors, bool live_gameplay) {
    // Every tick, armed or not: a session that ended while the pawn was away gives its doors back.
    restore_mechanism_meshes();
    if (!configured || !settings.enabled) return;

    // An actor already owned is not searched for in the queues again. The same pawn and lists as
    // at the last protection, with nothing removed from the sets since, are all in them already.
    const auto protect = [&] {
        ProtectedInputs& last = last_protected;
        // The lists are compared element by element, so a mere change of order also causes a new
        // pass. That costs time but does no harm, since set inserts ignore duplicates and owned
        // actors are skipped.
        if (last.valid && last.removals == protection_removals && last.pawn == local_pawn && last.proxies == proxy_actors &&
            last.presentation == presentation_actors)
            return;
        if (local_pawn != nullptr) protected_set.insert(local_pawn);
        for (UObject* proxy : proxy_actors) {
            if (proxy != nullptr) protected_set.insert(proxy);
        }
        for (UObject* actor : presentation_actors) {
            if (actor != nullptr && owned_set.count(actor) == 0) protect_owned_object(actor);
        }
        last.valid = true;
        last.removals = protection_removals;
        last.pawn = local_pawn;
        last.proxies = proxy_actors;
        last.presentation = presentation_actors;
    };
    protect();

    // The block runs once. A break leaves it early and still reaches the report call at the end,
    // whereas the return for a world that is not live skips that call.
    do {
        if (!live_gameplay || !is_live_object(local_pawn)) {
            // Only the flag is dropped: queues, sets and initial_sweep_complete stay, so a pawn
            // that returns in the same world arms again and the work goes on where it stopped.
            if (armed) {
                armed = false;
                report_dirty = true;
                append_policy_audit_line("disarmed: no live local gameplay pawn");
            }
            break;
        }
        UObject* world = nullptr;
        try {
            world = local_pawn->GetWorld();
        } catch (...) {
            world = nullptr;
        }
        if (!is_live_object(world)) return;
        // A different world pointer restarts the work. The reset clears armed and
        // initial_sweep_complete, so this same tick goes on to arm and to try the first sweep of
        // the new world.
        if (world != current_world) {
            reset_for_new_world(world);
            protect();  // before the first sweep of the new world
        }

        const double step_now = now();
        if (!armed) {
            armed = true;
            armed_at = step_now;
            report_dirty = true;
            append_policy_audit_line("armed for live multiplayer world");
        }
        if (!initial_sweep_complete) {
            // The test already holds on the arming tick, where the difference is 0. A sweep that
            // does not complete ends the work of this tick and is tried again on the next, so the
            // steps below can rely on a finished first sweep.
            if (step_now - armed_at >= 0) run_initial_sweep();
            if (!initial_sweep_complete) break;
        }
        inspect_deferred_begin_play();
        refresh_policy_sources(step_now);

        // Nothing moves from the destroy list to the actor queue, and neither queue is worked on,
        // until the save guard is applied. A dry run gets through without it.
        if (save_guard_applied || dry_run()) {
            if (!npc_state_destroy_list.empty() && npc_state_destroy_at > 0 && step_now >= npc_state_destroy_at) {
                bool taken = false;
                // Entries are taken from the back and spread over ticks: with 5 per tick, a list
                // of 12 needs 3 ticks. An entry that no longer resolves, is done or is already
                // queued still uses up its share.
                for (std::uint32_t i = 0; i < settings.npc_state_destroys_per_tick && !npc_state_destroy_list.empty(); ++i) {
                    HeldObject held = npc_state_destroy_list.back();
                    npc_state_destroy_list.pop_back();
                    taken = true;
                    UObject* state = resolve_held(held);
                    // The insert reports true only for an object not queued yet, so testing and
                    // marking are one step. It stands last so that an object refused by the
                    // earlier tests is not marked as queued.
                    if (is_live_instance(state) && done_set.count(state) == 0 && queued_set.insert(state).second) {
                        actor_queue.push_back(PolicyAction{kNpcState, held, 0, 0, 0});
                        report_dirty = true;
                    }
                }
                if (taken) report_dirty = true;
            }
            // The clock is read again because the work since step_now may have taken time; both
            // queues get the same value.
            const double run_now = now();
            const std::uint32_t ran = run_policy_actions(priority_queue, settings.property_budget, run_now) +
                                      run_policy_actions(actor_queue, settings.actor_budget, run_now);
            if (ran > 0) report_dirty = true;
            // A reconciliation sweep starts once both queues are empty and then goes on each tick.
            if (sweep.active || (priority_queue.empty() && actor_queue.empty() && next_reconciliation_sweep_ms > 0 &&
                                 step_now >= next_reconciliation_sweep_ms)) {
                run_reconciliation_sweep(step_now);
            }
        }
        // These steps run whether or not the guard above let actions through, and they share the
        // start time of the tick.
        observe_world_objects(step_now);
        tick_mechanisms(step_now, local_pawn);
        run_door_close_adapter(step_now, local_pawn);
        run_mechanism_apply_probe(step_now, local_pawn);
        run_mechanism_store_discovery(step_now, local_pawn);
        run_passive_mechanism_diagnostics(step_now, local_pawn);
    } while (false);
    write_world_policy_report(false);
}

// The order matters: the surviving actors are collected before owned_set is emptied, the meshes
// are restored before the state is cleared, and the survivors are protected again last, when
// current_world and classes already belong to the new world.
void MultiplayerWorldPolicy::reset_for_new_world(UObject* new_world) {
    // The mod's own actors that live on in the new world stay protected.
    std::vector<HeldObject> still_owned;
    for (UObject* actor : owned_set) {
        // Held references, not raw pointers, are carried across the clearing. Each is resolved
        // again at the end, and one that no longer resolves is dropped.
        if (is_live_object(actor)) still_owned.push_back(hold_object(actor));
    }
    // Door meshes get their own settings back before the world goes; the records keep their last
    // state and the new world's sweep registers the actors again.
    reset_mechanism_records(false);
    restore_mechanism_meshes();
    mech.door_close_candidates.clear();
    mech.door_close_pass = 0;
    mech.door_close_last_ms = 0;
    mech.passive_pass = 0;
    mech.passive_last_ms = 0;
    mech.interactive_objects.clear();
    reset_store_discovery();
    probe = ApplyProbe{};
    // -1 stands for no request, 1 asks for open and 0 for close.
    apply_probe_request = -1;
    current_world = new_world;
    classes = {};
    armed = false;
    initial_sweep_complete = false;
    save_guard_applied = false;
    report_dirty = true;
    // Zero means not run yet or not scheduled: observe_world_objects starts at once on 0, while
    // tick starts neither the destroy list nor a reconciliation sweep as long as its time is 0.
    armed_at = last_save_guard_at = last_spawn_refresh_at = next_reconciliation_sweep_ms = 0;
    npc_state_destroy_at = last_ai_refresh_at = last_observation_at = 0;
    reconciliation_sweep_index = 0;

    priority_queue.clear();
    actor_queue.clear();
    queued_set.clear();
    done_set.clear();
    protected_set.clear();
    owned_set.clear();
    // Tells the shortcut in tick that entries have left the sets. Without it, an unchanged pawn
    // and unchanged lists would be taken as still protected and never be inserted again.
    ++protection_removals;
    save_guarded_set.clear();
    touched_config_set.clear();
    flagged_npc_state_set.clear();
    quarantined.clear();
    save_holders.clear();
    game_modes.clear();
    spawning_managers.clear();
    world_settings.clear();
    world_points.clear();
    quest_subsystems.clear();
    npc_state_destroy_list.clear();
    // authoritative_states is not cleared with the tracked objects, so an object registered in the
    // new world can still take on a state the server sent earlier.
    tracked_world_objects.clear();
    tracked_world_object_keys.clear();
    samples.clear();
    class_verdicts.clear();
    sweep = SweepProgress{};

    spawn_state_first_sight = {};
    spawn_state_latest = {};
    forced_significance_min.reset();
    forced_significance_max.reset();
    ai_budget_before.reset();
    ai_radii = {};
    initial_sweep_duration_ms = 0;
    last_sweep_duration_ms = 0;

    resolve_policy_classes();
    for (const HeldObject& held : still_owned) {
        UObject* actor = resolve_held(held);
        // An actor that is still alive but stayed behind in another world is left out here.
        if (actor != nullptr && is_in_current_world(actor)) protect_owned_object(actor);
    }
    append_policy_audit_line("new world detected; policy state reset");
}

// ---- the operations the mod core calls

void configure_world_policy(MultiplayerWorldPolicy& policy, const WorldPolicySettings& settings,
                            const std::filesystem::path& report_folder) {
    policy.configure(settings, report_folder);
}

void set_begin_play_hook_active(MultiplayerWorldPolicy& policy, bool active) {
    policy.begin_play_hook_active = active;
    policy.report_dirty = true;
}

void tick_world_policy(MultiplayerWorldPolicy& policy, UObject* local_pawn, const std::vector<UObject*>& remote_proxies,
                       const std::vector<UObject*>& owned_actors, bool armed) {
    policy.tick(local_pawn, remote_proxies, owned_actors, armed);
}

void protect_owned_object(MultiplayerWorldPolicy& policy, UObject* actor) { policy.protect_owned_object(actor); }
// Ignored while the policy is disabled, in a dry run or while a probe is past phase 0. The request
// is only noted for the next tick to hand on, so a second one before that replaces the first.
void request_mechanism_apply_probe(MultiplayerWorldPolicy& policy, bool open) {
    if (policy.settings.enabled && !policy.settings.dry_run && policy.probe.phase == 0) policy.apply_probe_request = open ? 1 : 0;
}
void on_actor_begin_play(MultiplayerWorldPolicy& policy, UObject* actor) { policy.on_actor_begin_play(actor); }
void on_actor_end_play(MultiplayerWorldPolicy& policy, UObject* actor) { policy.on_actor_end_play(actor); }
void apply_world_policy_packet(MultiplayerWorldPolicy& policy, const std::uint8_t* data, std::size_t size) {
    policy.apply_world_policy_packet(data, size);
}

}  // namespace VekMP
