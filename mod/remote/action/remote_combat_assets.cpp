// The paced preload of the combat animations into the shared tables (their paths are mod/items').
#include "mod/remote/action/remote_combat_assets.hpp"

#include "mod/engine/engine_anim_calls.hpp"

namespace VekMP {

namespace {

// Fills the shared animation tables a little per call, so that loading is spread over time.
// run_combat_asset_preload first brings the player's flags in line with the tables, then tries a
// missing defeated sequence, a warm-up stage and a directional asset, each behind its own timer.
// Tables are shared by all proxies while timers and progress belong to one player, so what one
// player loads serves the others. Code that writes a table sets validated_tick to ~0, which makes
// the next validation recompute the summary flags.
void empty_dead(AnimAssetEntry& entry) {
    if (!entry_loaded(entry)) entry = {};
}

bool all_loaded(const AnimAssetEntry* entries, int count) {
    for (int i = 0; i < count; ++i)
        if (!entry_loaded(entries[i])) return false;
    return true;
}

// Empties the entries the collector took (once per tick for all players).
void validate_tables(CombatAssetTables& t, std::uint64_t tick) {
    // The first player of a tick pays for the check and the others reuse its result.
    if (t.validated_tick == tick) return;
    t.validated_tick = tick;
    t.fist_stance_live = entry_loaded(t.fist_stance) && entry_loaded(t.stance_idles[0]) && entry_loaded(t.stance_idles[1]);
    t.fist_attack_live = entry_loaded(t.fist_attack_montage) && entry_loaded(t.fist_attack_sequence);
    t.hit_react_live = entry_loaded(t.hit_react);
    // Attack and dodge entries are emptied here; the fists' and hit-react entries are only judged,
    // and validate_caches empties them.
    for (auto& e : t.attacks_1h) empty_dead(e);
    for (auto& e : t.attacks_2h) empty_dead(e);
    for (auto& e : t.dodges) empty_dead(e);
    t.all_1h = all_loaded(t.attacks_1h, 4);
    t.all_2h = all_loaded(t.attacks_2h, 4);
    t.all_dodges = all_loaded(t.dodges, 2);
    t.all_defeated = all_loaded(t.defeated, 3);
    t.attack_1h_copy = t.attacks_1h[0];
}

// Step 1 of a call: the player's flags follow what the tables still hold.
void validate_caches(CombatAssetTables& t, CombatPreloadProgress& p, std::uint64_t tick) {
    validate_tables(t, tick);
    // Acts only for a player who had the stage preloaded. Clearing stage_attempted as well lets
    // the warm-up choose the stage again.
    if (p.stage_preloaded[kStanceStage] && !t.fist_stance_live) {
        p.stage_preloaded[kStanceStage] = p.stage_attempted[kStanceStage] = false;
        if (!entry_loaded(t.fist_stance) || !entry_loaded(t.stance_idles[0])) t.fist_stance = t.stance_idles[0] = {};
        empty_dead(t.stance_idles[1]);
    }
    if (p.stage_preloaded[kAttackStage] && !t.fist_attack_live) {
        p.stage_preloaded[kAttackStage] = p.stage_attempted[kAttackStage] = false;
        empty_dead(t.fist_attack_montage);
        empty_dead(t.fist_attack_sequence);
    }
    // These three flags simply copy the shared result, so they can turn true for a player who
    // never ran the stage.
    p.stage_preloaded[kSwordStage] = t.all_1h;
    p.stage_preloaded[kTwoHandStage] = t.all_2h;
    p.stage_preloaded[kDodgeStage] = t.all_dodges;
    // stage_attempted stays set here, unlike in the two stages above; rearm_combat_preload_stage
    // is what clears it.
    if (p.stage_preloaded[kHitReactStage] && !t.hit_react_live) {
        p.stage_preloaded[kHitReactStage] = false;
        t.hit_react = {};
    }
}

// Runs one stage and records in stage_preloaded whether everything it needs is present. The melee
// and dodge stages load only the empty slots, so a repeat fills gaps and keeps what is there; the
// other stages load their entries afresh.
void run_warmup_stage(CombatAssetTables& t, CombatPreloadProgress& p, int stage) {
    switch (stage) {
        case kStanceStage:
            t.fist_stance = t.stance_idles[0] = resolve_stance_idle_asset(0, 0);
            t.stance_idles[1] = resolve_stance_idle_asset(0, 1);
            p.stage_preloaded[stage] = entry_loaded(t.fist_stance) && entry_loaded(t.stance_idles[0]) && entry_loaded(t.stance_idles[1]);
            break;
        case kAttackStage:
            t.fist_attack_montage = load_anim_entry(fist_attack_path(true));
            t.fist_attack_sequence = {};
            // The sequence is loaded without load_anim_entry, so its id is hashed from the full
            // name here and its duration stays at the entry's default.
            if (RC::Unreal::UObject* object = load_object_by_soft_path(fist_attack_path(false).path)) {
                t.fist_attack_sequence.object = object;
                t.fist_attack_sequence.id = hash_object_path_id(object->GetFullName());
            }
            p.stage_preloaded[stage] = entry_loaded(t.fist_attack_montage) && entry_loaded(t.fist_attack_sequence);
            break;
        case kSwordStage:
        case kTwoHandStage: {
            const bool two = stage == kTwoHandStage;
            AnimAssetEntry* table = two ? t.attacks_2h : t.attacks_1h;
            for (int i = 0; i < 4; ++i)
                if (!entry_loaded(table[i])) table[i] = load_anim_entry(untrained_attack_path(two, i));
            p.stage_preloaded[stage] = all_loaded(table, 4);
            if (!two) t.attack_1h_copy = t.attacks_1h[0];
            break;
        }
        case kDodgeStage:
            for (int i = 0; i < 2; ++i)
                if (!entry_loaded(t.dodges[i])) t.dodges[i] = load_anim_entry(dodge_path(i == 1));
            p.stage_preloaded[stage] = all_loaded(t.dodges, 2);
            break;
        case kHitReactStage:
            // Path 0 is also step 0 of the directional preload, which writes hit_react again.
            t.hit_react = load_anim_entry(directional_hit_path(0));
            p.stage_preloaded[stage] = entry_loaded(t.hit_react);
            break;
        default:
            break;
    }
}

}  // namespace

AnimAssetEntry load_anim_entry(const AnimAssetPath& path) {
    if (path.path.empty()) return {};
    const ResolvedAnimAsset asset = resolve_anim_asset(path.path, path.default_ms);
    // An object without a path id is treated as not loaded, since the id is what a record later
    // carries as montageId.
    if (asset.object == nullptr || asset.path_id == 0) return {};
    return {asset.object, asset.path_id, asset.duration_ms};
}

AnimAssetEntry resolve_stance_idle_asset(std::uint8_t weapon_kind, std::uint8_t stance) {
    const AnimAssetPath path = stance_idle_path(weapon_kind, stance);
    if (path.path.empty()) return {};
    RC::Unreal::UObject* object = load_object_by_soft_path(path.path);
    if (object == nullptr) return {};
    try {
        const std::u16string name = object->GetFullName();
        // The full name begins with the class name and a space, so a montage, whose name begins
        // with "AnimMontage ", is refused.
        if (!name.starts_with(u"AnimSequence ")) return {};
        return {object, hash_object_path_id(name), 1000};
    } catch (...) {
        return {};
    }
}

void run_combat_asset_preload(const RemoteContext& ctx, RemotePlayerState& record) {
    CombatAssetTables& t = ctx.presentation->combat_assets;
    CombatPreloadProgress& p = ctx.state(record).action.preload;
    std::u16string& stage = ctx.presentation->combat_stage();
    const double now = remote_now_ms();
    validate_caches(t, p, ctx.mod_tick);

    // The defeated sequences, one missing one per call.
    bool defeated_loaded_now = false;
    // all_defeated is recomputed only in validate_tables, so a last sequence loaded further down
    // opens the directional preload from a later call on.
    const bool defeated_complete_at_start = t.all_defeated;
    if (defeated_complete_at_start) {
        p.life_assets_ready = true;
    } else {
        p.life_assets_ready = false;
        if (p.defeated_next_ms == 0.0 || now >= p.defeated_next_ms) {
            for (int i = 0; i < 3; ++i) {
                // Loaded entries are skipped and the loop ends after the first missing one.
                // Success sets the next try 350 ms ahead, failure 1500 ms.
                if (entry_loaded(t.defeated[i])) continue;
                t.defeated[i] = load_anim_entry(defeated_path(i));
                t.validated_tick = ~0ull;
                if (entry_loaded(t.defeated[i])) {
                    defeated_loaded_now = true;
                    p.defeated_step = static_cast<std::uint8_t>(i + 1);
                    p.defeated_next_ms = now + 350.0;
                } else {
                    p.defeated_step = static_cast<std::uint8_t>(i);
                    p.defeated_next_ms = now + 1500.0;
                }
                break;
            }
        }
    }

    // The warm-up: one stage per attempt, 750 ms apart. Whether every stage was attempted is asked
    // only by a due warm-up and an unfinished directional preload (a settled player has neither).
    const bool warmup_due = !defeated_loaded_now && p.attempts < 6 && (p.next_warmup_ms == 0.0 || now >= p.next_warmup_ms);
    // Starts as "does anyone need the answer". For a settled player it is false, the loop is
    // skipped, and both users below are shut by their other conditions.
    bool all_attempted = warmup_due || !p.directional_ready;
    for (int i = 0; i < 6 && all_attempted; ++i) all_attempted = p.stage_attempted[i];
    if (warmup_due && !all_attempted) {
        p.attempted = true;
        // The search cannot run past the sixth stage, because all_attempted being false proves
        // that one is open.
        int next = 0;
        while (p.stage_attempted[next]) ++next;
        // Marked before the run, so a stage whose asset is missing does not hold up the ones after
        // it.
        p.stage_attempted[next] = true;
        ++p.attempts;
        const double stage_start = remote_step_clock_ms();
        run_warmup_stage(t, p, next);
        t.validated_tick = ~0ull;
        p.last_stage_ms = remote_step_clock_ms() - stage_start;
        all_attempted = true;
        bool all_preloaded = true;
        for (int i = 0; i < 6; ++i) {
            all_attempted = all_attempted && p.stage_attempted[i];
            all_preloaded = all_preloaded && p.stage_preloaded[i];
        }
        p.assets_preloaded = all_preloaded;
        // While stages remain, the next is due 750 ms later: with the first at 10000 the sixth
        // comes at 13750 at the earliest. 0 means no wait.
        p.next_warmup_ms = all_attempted ? 0.0 : now + 750.0;
        stage = all_preloaded    ? u"remote-combat-assets-preloaded"
                : all_attempted  ? u"remote-combat-assets-preload-complete-with-missing"
                                 : u"remote-combat-assets-preload-progress";
    }

    // The directional preload: 40 assets, 80 ms apart.
    if (!p.directional_ready && all_attempted && defeated_complete_at_start &&
        (p.directional_next_ms == 0.0 || now >= p.directional_next_ms)) {
        // One counter runs over three tables: 0 to 23 hits, 24 to 35 knockbacks, 36 to 39 pushes.
        // Step 30 fills knockbacks[6] and step 37 defeated_pushes[1]. Ready is set by a further
        // call that finds step 40.
        const int step = p.directional_step;
        if (step >= 40) {
            p.directional_ready = true;
            p.directional_next_ms = 0.0;
            return;
        }
        AnimAssetEntry loaded;
        if (step < 24) {
            loaded = load_anim_entry(directional_hit_path(step));
        } else if (step < 36) {
            loaded = load_anim_entry(knockback_path(step - 24));
        } else {
            loaded = load_anim_entry(defeated_push_in_path(step - 36));
        }
        // The step advances only on success; a failed asset is tried again after 1500 ms and the
        // later ones wait for it.
        if (entry_loaded(loaded)) {
            t.validated_tick = ~0ull;
            if (step < 24) {
                t.directional_hits[step] = loaded;
                if (step == 0) {
                    t.hit_react = loaded;
                    p.stage_preloaded[kHitReactStage] = true;
                }
            } else if (step < 36) {
                t.knockbacks[step - 24] = loaded;
            } else {
                t.defeated_pushes[step - 36] = loaded;
                // The push of direction 0 also becomes the common defeated entry, replacing the
                // one loaded earlier.
                if (step == 36) t.defeated[0] = loaded;
            }
            p.directional_step = static_cast<std::uint8_t>(step + 1);
            p.directional_next_ms = now + 80.0;
            stage = u"remote-directional-hit-preload-progress";
        } else {
            p.directional_next_ms = now + 1500.0;
            stage = u"remote-directional-hit-preload-retry";
        }
    }
}

// attempts returns to 0 because the warm-up stops at six. The delay can only push the next warm-up
// back: at 20000 with a delay of 500, a time of 20100 becomes 20500 while 20750 stays.
void rearm_combat_preload_stage(const RemoteContext& ctx, RemotePlayerState& record, CombatPreloadStage stage, double delay_ms) {
    CombatPreloadProgress& p = ctx.state(record).action.preload;
    p.stage_attempted[stage] = false;
    p.attempted = false;
    p.attempts = 0;
    if (delay_ms <= 0.0) {
        p.next_warmup_ms = 0.0;
        return;
    }
    const double at = remote_now_ms() + delay_ms;
    if (p.next_warmup_ms < at) p.next_warmup_ms = at;
}

}  // namespace VekMP
