// The save guard, the periodic refresh of the spawn sources and the AI spawn suppression.
#include "mod/engine/engine_objects.hpp"
#include "mod/world/policy/policy_reflection.hpp"
#include "mod/world/world_policy.hpp"

namespace VekMP {

using namespace Policy;
using RC::Unreal::UObject;

// Works on a timer over lists of remembered objects: it clears the save flags, passes spawn
// managers, world points and quest subsystems to their handlers, and empties the AI spawn
// settings. Lists are walked by resolving each reference at the moment of use, and an entry that
// no longer resolves to the expected class is erased and counted. The result of the save guard is
// kept in save_guard_applied, which outside a dry run holds back the quest and spawn source work,
// so a refresh handles the guard first. AI suppression does not wait for the guard.
void MultiplayerWorldPolicy::prune(std::vector<WorldObjectRef>& list, std::size_t& index) {
    list.erase(list.begin() + static_cast<std::ptrdiff_t>(index));
    ++counts[kSourceReferencesPruned];
    report_dirty = true;
}

// After a prune the index stays put, because the erase moves the next entry into the same slot.
// With A, dead, C the walk visits A at 0, erases at 1, then visits C at 1.
void MultiplayerWorldPolicy::for_each_resolved(std::vector<WorldObjectRef>& list, PolicyClass cls,
                                               const std::function<void(UObject*)>& visit) {
    for (std::size_t i = 0; i < list.size();) {
        UObject* object = resolve_world_object_ref_of_class(list[i], classes[cls]);
        if (object == nullptr) {
            prune(list, i);
            continue;
        }
        visit(object);
        ++i;
    }
}

// The result is true only if a save holder accepted at least one of its two flags. Game modes are
// guarded too but do not affect the result, so with no save holder known it is false.
bool MultiplayerWorldPolicy::apply_save_guard() {
    bool result = false;
    for (std::size_t i = 0; i < save_holders.size();) {
        UObject* holder = resolve_world_object_ref_of_class(save_holders[i], classes[kPersistentDataSubsystem]);
        if (holder == nullptr) {
            prune(save_holders, i);
            continue;
        }
        const bool save = policy_write_bool(holder, u"bAllowSaveLoad", false);
        const bool autosave = policy_write_bool(holder, u"m_IsAutosaveAllowedInCurrentMap", false);
        if (save || autosave) {
            result = true;
            // The guard runs again and again on the same holders; the set insert lets each one be
            // counted and sampled once.
            if (save_guarded_set.insert(holder).second) {
                ++counts[kSaveGuardsApplied];
                add_policy_sample("save-guard", holder, "ok");
            }
        }
        ++i;
    }
    for (std::size_t i = 0; i < game_modes.size();) {
        UObject* mode = resolve_world_object_ref_of_class(game_modes[i], classes[kCooperativeGameMode]);
        if (mode == nullptr) {
            prune(game_modes, i);
            continue;
        }
        // The set is entered only after a successful write, so a mode whose write failed can still
        // be counted on a later pass.
        if (policy_write_bool(mode, u"m_CanAutosave", false) && save_guarded_set.insert(mode).second) {
            ++counts[kSaveGuardsApplied];
            add_policy_sample("autosave-guard", mode, "ok");
        }
        ++i;
    }
    report_dirty = true;
    return result;
}

void MultiplayerWorldPolicy::refresh_policy_sources(double at) {
    // Until the guard holds it is retried every 100 ms, afterwards it is renewed once a second.
    const double guard_interval = save_guard_applied ? 1000 : 100;
    if (last_save_guard_at == 0 || at - last_save_guard_at >= guard_interval) {
        if (!dry_run()) {
            const bool was = save_guard_applied;
            // The flag can fall back to false, for instance once the last save holder is pruned.
            // The short interval then returns, and the quarantine below runs again at the next
            // change to true.
            save_guard_applied = apply_save_guard();
            if (!was && save_guard_applied) quarantine_pending_actor_actions();
            if (save_guard_applied && disable_quests()) {
                for_each_resolved(quest_subsystems, kQuestSubsystemClass, [this](UObject* s) { disable_quest_ticking(s); });
            }
        }
        last_save_guard_at = at;
    }

    if (disable_spawn_sources() && (last_spawn_refresh_at == 0 || at - last_spawn_refresh_at >= 750)) {
        if (dry_run() || save_guard_applied) {
            for_each_resolved(spawning_managers, kSpawningManager, [this](UObject* m) { queue_spawning_manager_requests(m); });
            for_each_resolved(world_points, kWorldPointScript, [this](UObject* p) {
                if (!dry_run()) disable_world_point(p);
            });
        }
        last_spawn_refresh_at = at;
    }

    if (settings.ai_spawn_suppression && (last_ai_refresh_at == 0 || at - last_ai_refresh_at >= 750)) {
        for_each_resolved(world_settings, kWorldSettings, [this](UObject* w) { suppress_ai_spawn_sources(w); });
        last_ai_refresh_at = at;
    }
}

bool MultiplayerWorldPolicy::suppress_ai_spawn_sources(UObject* settings_object) {
    if (!settings.ai_spawn_suppression || dry_run() || !is_live_object(settings_object)) return false;
    bool suppressed = false;
    if (UObject* config = policy_read_object(settings_object, u"SpawningManagerConfig"); is_live_instance(config)) {
        if (auto budget = policy_read_uint64(config, u"m_AIBudget")) {
            // Keeps the first budget read, before the write below replaces it with 0; later passes
            // leave it alone.
            if (!ai_budget_before) ai_budget_before = budget;
            // A budget already at 0 is skipped, so repeated refreshes count only real changes.
            if (*budget != 0 && policy_write_uint64(config, u"m_AIBudget", 0)) {
                ++counts[kAiSpawnBudgetsCleared];
                add_policy_sample("ai-budget", config, "cleared");
                suppressed = true;
            }
        }
        static constexpr const char16_t* kRadii[4] = {u"m_SpawnAreaRadius", u"m_NoSpawnAreaRadius",
                                                      u"m_NoSpawnVisibleAreaRadius", u"m_UnpawnAreaRadius"};
        for (std::size_t i = 0; i < 4; ++i) {
            // The radii are only recorded here, not changed; a value that could not be read is
            // tried again next time.
            if (!ai_radii[i]) ai_radii[i] = policy_read_real(config, kRadii[i]);
        }
        touched_config_set.insert(config);
    }
    if (UObject* config = policy_read_object(settings_object, u"SpawnpointManagerConfig"); is_live_instance(config)) {
        for (const char16_t* name : {u"m_AISpawnpointConfigs", u"m_AIAmbientSpawnpointConfigs"}) {
            const std::int32_t n = policy_truncate_array(config, name);
            // The test also protects the unsigned cast below, where a negative result would become
            // a huge count.
            if (n > 0) {
                ++counts[kAiSpawnpointArraysCleared];
                counts[kAiSpawnpointEntriesCleared] += static_cast<std::uint64_t>(n);
                std::string array_name;
                for (const char16_t* c = name; *c != 0; ++c) array_name.push_back(static_cast<char>(*c));
                add_policy_sample("ai-spawnpoints", config, array_name);
                suppressed = true;
            }
        }
        touched_config_set.insert(config);
    }
    if (suppressed) {
        ++counts[kAiSpawnSourcesSuppressed];
        report_dirty = true;
        // The figures are running totals, not the amounts of this call.
        append_policy_audit_line("ai spawn sources suppressed budgets=" + std::to_string(counts[kAiSpawnBudgetsCleared]) +
                                 " spawnpointArrays=" + std::to_string(counts[kAiSpawnpointArraysCleared]) +
                                 " spawnpointEntries=" + std::to_string(counts[kAiSpawnpointEntriesCleared]));
    }
    return suppressed;
}

}  // namespace VekMP
