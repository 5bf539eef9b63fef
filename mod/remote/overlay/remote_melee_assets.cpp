// What the melee overlay plays, loaded one step per player and tick at least 90 ms apart: the
// overlay class, draw and sheath montages and sequences, ready and guard idles, untrained attack
// montages, melee sounds and hit effects, fallback sword meshes; and the attack sequence of a
// player's current attack on demand.
#include <cmath>

#include "mod/engine/engine_assets.hpp"
#include "mod/items/catalogue/action_catalogue.hpp"
#include "mod/items/catalogue/weapon_kinds.hpp"
#include "mod/remote/action/remote_combat_assets.hpp"
#include "mod/remote/overlay/remote_overlay.hpp"
#include "mod/engine/engine_anim_calls.hpp"

namespace VekMP {

using RC::Unreal::UObject;

namespace {

constexpr const char16_t* kRemoteMeleeAssetsItems = u"/Game/AnimLibrary/Humanoid/Man/Items/";

// Builds the "folder/name.name" form of an object path: "/Game/A/" and "Foo" give
// "/Game/A/Foo.Foo". The folder must bring its own trailing slash, as none is added.
std::u16string remote_melee_assets_object_path(std::u16string_view folder, std::u16string_view name) {
    std::u16string path(folder);
    path.append(name).append(u".").append(name);
    return path;
}

constexpr const char16_t* kSword1hMesh = u"/Game/Assets/Items/Weapons/1Handed/SM_ItMw_1H_Sword_Old_01.SM_ItMw_1H_Sword_Old_01";
constexpr const char16_t* kSword2hMesh = u"/Game/Assets/Items/Weapons/2Handed/SM_ItMw_2H_Sword_Old_01.SM_ItMw_2H_Sword_Old_01";

// `folder` is relative to kRemoteMeleeAssetsItems. `default_ms` is handed to the resolver, and the
// duration that comes back from it is the one stored.
struct MontageStep {
    const char16_t* folder;
    const char16_t* name;
    std::int32_t default_ms;
};
// Steps 1, 2, 14, 15.
constexpr MontageStep kDrawMontages[4] = {
    {u"Sword1H/Draw/Untrained/", u"A_Man_S1H_Un_Draw_Montage", 1233},
    {u"Sword1H/Draw/Untrained/", u"A_Man_S1H_Un_Shelve", 2000},
    {u"Sword2H/Draw/Untrained/", u"A_Man_S2H_Un_DrawBack_Montage", 1800},
    {u"Sword2H/Draw/Untrained/", u"A_Man_S2H_Un_ShelveBack_Montage", 2367},
};
// Steps 40..43.
constexpr MontageStep kPlainSequences[4] = {
    {u"Fist/Draw/Untrained/", u"A_Man_Fists_Un_Draw", 1300},
    {u"Fist/Draw/Untrained/", u"A_Man_Fists_Un_Shelve", 2000},
    {u"Torch1H/Draw/", u"A_Man_T1H_Draw", 1233},
    {u"Torch1H/Draw/", u"A_Man_T1H_Shelve", 2000},
};

// `which` is 0 draw, 1 undraw, 2 swing, 3 impact, and is not range checked. Two-handed with 2 ends
// in SFX_COMBAT_Melee_Swing_2HBlade, written twice around the dot.
std::u16string sound_path(bool two_handed, int which) {
    static constexpr const char16_t* kFolders[4] = {u"/Game/FMOD/Events/SFX/Combat/DrawWeapon/", u"/Game/FMOD/Events/SFX/Combat/DrawWeapon/",
                                                    u"/Game/FMOD/Events/SFX/Combat/Swing/Constructed/",
                                                    u"/Game/FMOD/Events/SFX/Physics/Impacts/Melee/"};
    static constexpr const char16_t* kNames[4] = {u"SFX_COMBAT_Melee_Draw_", u"SFX_COMBAT_Melee_Undraw_", u"SFX_COMBAT_Melee_Swing_",
                                                  u"SFX_PHYSICS_Impacts_Melee_"};
    return remote_melee_assets_object_path(kFolders[which], std::u16string(kNames[which]) + (two_handed ? u"2HBlade" : u"1HBlade"));
}

// Index 1 is a sound event although it is kept among the effects; an index other than 0 and 1
// gives the blood splash.
std::u16string effect_path(int which) {
    switch (which) {
        case 0: return remote_melee_assets_object_path(u"/Game/Assets/VFX/Particles/Combat/NiagaraSystems/Parry/", u"P_Deflect_Metal");
        case 1: return remote_melee_assets_object_path(u"/Game/FMOD/Events/SFX/Physics/Impacts/Elements/", u"SFX_PHYSICS_Impacts_T_2HBlade_BladeMetal");
        default: return remote_melee_assets_object_path(u"/Game/Assets/VFX/Particles/Blood_3/RealisticBlood/Splash/Niagara/", u"NS_BloodSplash_Low");
    }
}

bool live(UObject* object) { return is_live_object(object); }

// Gives a default entry unless the resolver found both an object and a path id. `sequence_only`
// also turns down an asset whose full name does not start with the AnimSequence class, so a
// montage cannot land in a slot meant for a plain sequence.
AnimAssetEntry resolve_entry(const std::u16string& path, std::int32_t default_ms, bool sequence_only) {
    const ResolvedAnimAsset resolved = resolve_anim_asset(path, default_ms);
    AnimAssetEntry entry;
    if (resolved.object == nullptr || resolved.path_id == 0) return entry;
    if (sequence_only && !resolved.full_name.starts_with(u"AnimSequence ")) return entry;
    entry.object = resolved.object;
    entry.id = resolved.path_id;
    entry.duration_ms = resolved.duration_ms;
    return entry;
}

// The weapon kind of sequence step 28 + i.
constexpr std::uint8_t kSequenceKinds[6] = {1, 3, 5, 2, 4, 6};

// The overlay class: kept by the mod object; a class step asks it to retain the class and, for
// step 27, to drop it first; step 27 leaves a trace line.
void class_step(const RemoteContext& ctx, std::uint8_t step) {
    // Without the callback both class steps do nothing. Step 0 also stops once the class is known,
    // while step 27 asks again on every pass.
    if (!ctx.retain_overlay_class) return;
    if (step == 0 && ctx.overlay_class != nullptr) return;
    const OverlayClassLoad load = ctx.retain_overlay_class(step == kMeleeClassStep);
    if (step != kMeleeClassStep) return;
    ctx.event_log("remote-visual-trace.log",
                  " event=overlay-anim-class stage=\"" + ascii_text(load.stage) + "\" result=" + (load.retained ? "cached" : "unavailable") +
                      " loadReturned=" + std::to_string(load.load_returned ? 1 : 0) + " loadLive=" + std::to_string(load.load_live ? 1 : 0) +
                      " classMetaLive=" + std::to_string(load.class_meta_live ? 1 : 0) + " rooted=" + std::to_string(load.rooted ? 1 : 0) +
                      " classHandle=" + std::to_string(load.handle) + " name=\"" + (load.retained ? ascii_text(load.name) : "none") + "\"");
}

// Runs one numbered load. Steps 1 to 12 are the one-handed set, 13 to 25 the two-handed set, 26
// the effects, 27 the class and 28 onward the draw and sheath sequences. The tables are shared by
// all players through ctx.presentation, but the sword meshes belong to the player's own progress.
// Most steps overwrite their slot even when the load fails; the meshes and effects are loaded only
// when no longer live.
void run_step(const RemoteContext& ctx, RemotePlayerState& record, MeleePreloadProgress& p, std::uint8_t step) {
    MeleeOverlayAssets& m = ctx.presentation->melee_assets;
    CombatAssetTables& t = ctx.presentation->combat_assets;
    // Counted for each step, whether or not it loads something, so that a "nothing missing" answer
    // found earlier in the tick stops being valid.
    ++m.step_writes;
    switch (step) {
        case 0:
            class_step(ctx, step);
            if (!live(p.sword_1h)) p.sword_1h = load_soft_object_path(kSword1hMesh);
            // The weapon component's one-handed fallback starts as this copy, so a weapon shown
            // before its own mesh loads needs no load of its own.
            if (!live(record.items.weapon.fallback_1h)) record.items.weapon.fallback_1h = p.sword_1h;
            return;
        case 1: case 2: case 14: case 15: {
            const int i = step == 1 ? 0 : step == 2 ? 1 : step == 14 ? 2 : 3;
            m.draw_montages[i] = resolve_entry(remote_melee_assets_object_path(std::u16string(kRemoteMeleeAssetsItems) + kDrawMontages[i].folder, kDrawMontages[i].name),
                                               kDrawMontages[i].default_ms, false);
            return;
        }
        case 3: case 4: case 16: case 17: {
            const bool two = step >= 16, guard = step == 4 || step == 17;
            // Steps 3, 4, 16 and 17 fill places 2, 3, 4 and 5, the four that pass_complete reads
            // from stance_idles + 2.
            t.stance_idles[(two ? 4 : 2) + (guard ? 1 : 0)] = resolve_stance_idle_asset(two ? 2 : 1, guard ? 1 : 0);
            return;
        }
        case 13:
            if (!live(p.sword_2h)) p.sword_2h = load_soft_object_path(kSword2hMesh);
            return;
        case 26:
            // pass_complete does not look at the effects, so one that fails to load does not hold
            // a pass back.
            for (int i = 0; i < 3; ++i)
                if (!live(m.effects[i])) m.effects[i] = load_soft_object_path(effect_path(i));
            return;
        case kMeleeClassStep:
            class_step(ctx, step);
            return;
        default:
            break;
    }
    if (step >= 5 && step <= 8) {
        t.attacks_1h[step - 5] = load_anim_entry(untrained_attack_path(false, step - 5));
        // The copy follows row 0, which step 5 fills; steps 6 to 8 only write the same row again.
        t.attack_1h_copy = t.attacks_1h[0];
    } else if (step >= 18 && step <= 21) {
        t.attacks_2h[step - 18] = load_anim_entry(untrained_attack_path(true, step - 18));
    } else if ((step >= 9 && step <= 12) || (step >= 22 && step <= 25)) {
        const bool two = step >= 22;
        const int which = step - (two ? 22 : 9);
        UObject* loaded = load_soft_object_path(sound_path(two, which));
        // One-handed sounds take places 0 to 3 and two-handed ones 4 to 7: step 24 gives `which` 2
        // and place 6. A failed load leaves null, which pass_complete counts as missing.
        m.sounds[(two ? 4 : 0) + which] = live(loaded) ? loaded : nullptr;
    } else if (step >= 28 && step <= 39) {
        // Each kind has two steps, draw on the even one and sheath on the odd one. Step 33 gives
        // index 5, so kSequenceKinds[2], kind 5, sheathing, stored in sequences[5].
        const DrawSheathEntry entry = draw_sheath_sequence_entry(kSequenceKinds[(step - 28) / 2], (step - 28) % 2 == 0);
        m.sequences[step - 28] = resolve_entry(entry.path, entry.duration_ms, true);
    } else if (step >= 40 && step <= kMeleeLastStep) {
        const MontageStep& s = kPlainSequences[step - 40];
        // These follow the twelve weapon sequences: step 42, the torch draw, goes to
        // sequences[14]. The type check is off here, so any kind of animation asset is accepted.
        m.sequences[12 + (step - 40)] = resolve_entry(remote_melee_assets_object_path(std::u16string(kRemoteMeleeAssetsItems) + s.folder, s.name), s.default_ms, false);
    }
}

bool all_entries(const AnimAssetEntry* entries, int count) {
    for (int i = 0; i < count; ++i)
        if (!entry_loaded(entries[i])) return false;
    return true;
}

// The first missing asset of a complete player: 1, 2, 14, 15 (montages), 27 (class), 28.. (the
// sixteen sequences); 0 when nothing is missing.
std::uint8_t first_missing_step(const RemoteContext& ctx) {
    // Looks at fewer assets than pass_complete: attack tables, stance idles, sounds and sword
    // meshes are not part of it. The sequence index maps straight back to its step, so a missing
    // sequences[14] answers 42.
    const MeleeOverlayAssets& m = ctx.presentation->melee_assets;
    static constexpr std::uint8_t kMontageSteps[4] = {1, 2, 14, 15};
    for (int i = 0; i < 4; ++i)
        if (!entry_loaded(m.draw_montages[i])) return kMontageSteps[i];
    if (ctx.overlay_class == nullptr) return kMeleeClassStep;
    for (int i = 0; i < kOverlaySequences; ++i)
        if (!entry_loaded(m.sequences[i])) return static_cast<std::uint8_t>(28 + i);
    return 0;
}

// Decides whether a finished pass counts. One missing asset is enough for no, and since the sword
// meshes are the player's own, one player can be complete while another is not, even though the
// tables are shared.
bool pass_complete(const RemoteContext& ctx, const MeleePreloadProgress& p) {
    const MeleeOverlayAssets& m = ctx.presentation->melee_assets;
    const CombatAssetTables& t = ctx.presentation->combat_assets;
    if (!live(p.sword_1h) || !live(p.sword_2h) || ctx.overlay_class == nullptr) return false;
    if (!all_entries(m.draw_montages, 4) || !all_entries(t.attacks_1h, 4) || !all_entries(t.attacks_2h, 4)) return false;
    if (!all_entries(t.stance_idles + 2, 4) || !all_entries(m.sequences, kOverlaySequences)) return false;
    for (UObject* sound : m.sounds)
        if (!live(sound)) return false;
    return true;
}

// The attack sequence of the player's current melee attack, at most one attempt a second per row.
bool load_attack_sequence_on_demand(const RemoteContext& ctx, const RemotePlayerState& r) {
    // Weapon kinds 1, 3 and 5 are one-handed and 2, 4 and 6 two-handed; any other kind has no
    // sequence to load here.
    if (r.actionType != kActionAttack || r.actionWeapon < 1 || r.actionWeapon > 6) return false;
    const AttackMontageEntry* row = find_attack_montage_entry(kActionAttack, r.actionWeapon, r.montageId);
    const bool two = r.actionWeapon == 2 || r.actionWeapon == 4 || r.actionWeapon == 6;
    // The row's handedness must agree with the weapon kind, so a montage id that belongs to the
    // other grip loads nothing.
    if (row == nullptr || (row->two_handed != 0) != two || row->montage == nullptr || row->montage[0] == 0) return false;
    // The row's distance from the start of kAttackMontages is also its place in attack_sequences
    // and attack_next_ms, so those arrays must stay in step with the table.
    const auto index = static_cast<std::size_t>(row - kAttackMontages.data());
    MeleeOverlayAssets& m = ctx.presentation->melee_assets;
    const std::uint64_t now = remote_tick_ms();
    // False lets the caller go on with its health check or preload step in the same call.
    if (live(m.attack_sequences[index]) || now < m.attack_next_ms[index]) return false;
    // Set before the load, so a failed attempt waits its second too. The time is shared, so a
    // second player with the same attack does not try again sooner.
    m.attack_next_ms[index] = now + 1000;
    UObject* loaded = load_object_by_soft_path(row->montage);
    // Rooted so that the garbage collector keeps the sequence between attacks.
    m.attack_sequences[index] = live(loaded) ? pin_object_in_root_set(loaded) : nullptr;
    // True means a load was tried, not that it worked; the caller then does nothing more in this
    // call, which keeps it to one load.
    return true;
}

}  // namespace

// Rows follow the weapon kinds 1 to 6: sword, axe and mace, each one-handed and then two-handed.
// Kind 5 drawing gives "Mace1H/Draw/Trained/" with A_Man_M1H_Tr_Draw and 1233 ms; it is the one
// row with a Trained folder. A kind outside 1 to 6 returns the default entry.
DrawSheathEntry draw_sheath_sequence_entry(std::uint8_t weapon_kind, bool drawing) {
    struct Row {
        const char16_t* folder;
        const char16_t* level;
        const char16_t* draw;
        const char16_t* sheath;
        std::int32_t draw_ms, sheath_ms;
    };
    static constexpr Row kRows[6] = {
        {u"Sword1H", u"Untrained", u"A_Man_S1H_Un_Draw", u"A_Man_S1H_Un_Shelve", 1233, 2000},
        {u"Sword2H", u"Untrained", u"A_Man_S2H_Un_DrawBack", u"A_Man_S2H_Un_ShelveBack", 1800, 2367},
        {u"Axe1H", u"Untrained", u"A_Man_A1H_Un_Draw", u"A_Man_A1H_Un_Shelve", 1233, 2000},
        {u"Axe2H", u"Untrained", u"A_Man_A2H_Un_DrawBack", u"A_Man_A2H_Un_ShelveBack", 1800, 2367},
        {u"Mace1H", u"Trained", u"A_Man_M1H_Tr_Draw", u"A_Man_M1H_Tr_Shelve", 1233, 2000},
        {u"Mace2H", u"Untrained", u"A_Man_M2H_Un_DrawBack", u"A_Man_M2H_Un_ShelveBack", 1800, 2367},
    };
    DrawSheathEntry entry;
    if (weapon_kind < 1 || weapon_kind > 6) return entry;
    const Row& row = kRows[weapon_kind - 1];
    entry.name = drawing ? row.draw : row.sheath;
    entry.path = remote_melee_assets_object_path(std::u16string(kRemoteMeleeAssetsItems) + row.folder + u"/Draw/" + row.level + u"/", entry.name);
    entry.duration_ms = drawing ? row.draw_ms : row.sheath_ms;
    return entry;
}

// Only schedules: the load happens in a later update_remote_melee_overlay call. Clearing `passes`
// lets a player who has used up all four passes load again. Starting at step 20 runs from 20 to
// the last step, and the pass is then judged on all the assets, not just those. A delay of 0 or
// less means the next update may run it.
void request_melee_preload_step(const RemoteContext& ctx, RemotePlayerState& record, std::uint8_t step, double delay_ms) {
    MeleePreloadProgress& p = ctx.state(record).melee.preload;
    p.complete = false;
    p.passes = 0;
    p.next_step = step;
    p.next_step_ms = delay_ms > 0.0 ? remote_now_ms() + delay_ms : 0.0;
}

// Does at most one kind of work per call: the attack sequence on demand, else the health check of
// a complete player, else one preload step. An on-demand load therefore pushes the preload back by
// a call.
void update_remote_melee_overlay(const RemoteContext& ctx, RemotePlayerState& record) {
    MeleePreloadProgress& p = ctx.state(record).melee.preload;
    if (load_attack_sequence_on_demand(ctx, record)) return;

    // Health check: a complete player repairs what the collector took. The answer "nothing
    // missing" holds for the rest of the tick while no preload step ran since and the overlay class
    // is the same (the collector runs between ticks), so the other players of the tick do not check
    // the shared assets again.
    if (p.complete) {
        MeleeOverlayAssets& m = ctx.presentation->melee_assets;
        if (m.healthy_tick == ctx.mod_tick && m.healthy_writes == m.step_writes && m.healthy_class == ctx.overlay_class) return;
        const std::uint8_t missing = first_missing_step(ctx);
        if (missing == 0) {
            m.healthy_tick = ctx.mod_tick;
            m.healthy_writes = m.step_writes;
            m.healthy_class = ctx.overlay_class;
            return;
        }
        // No longer a tick that can match, so the other players of this tick run the check
        // themselves instead of reusing an older answer.
        m.healthy_tick = ~std::uint64_t{0};
        p.complete = false;
        p.passes = 0;
        // The repair does not stop at the missing asset. It runs from there to the last step, so a
        // missing sequence 0 starts at 28 and reloads every sequence before the pass is judged.
        p.next_step = missing;
        p.next_step_ms = 0.0;
        p.status = u"preload-cache-repair";
        return;  // the repair loads from the next call
    }
    // An incomplete player gives up after four passes, until request_melee_preload_step resets the
    // count. A complete player has returned above and is still health checked.
    if (p.passes >= 4) return;
    const double before = remote_now_ms();
    if (p.next_step_ms > 0.0 && before < p.next_step_ms) return;

    // A requested step past the last one starts over at 0.
    const std::uint8_t step = p.next_step > kMeleeLastStep ? 0 : p.next_step;
    const double step_start = remote_step_clock_ms();
    run_step(ctx, record, p, step);
    p.last_step_ms = remote_step_clock_ms() - step_start;
    p.next_step = static_cast<std::uint8_t>(step + 1);
    // Counted from the time before the load, so a slow step does not add its own length to the
    // wait. A step of 30 ms leaves 60 ms to go.
    p.next_step_ms = before + 90.0;
    p.status = u"preloading";
    if (p.next_step > kMeleeLastStep) {
        // Judged only once the last step has run, since the tables fill up over the whole pass.
        p.complete = pass_complete(ctx, p);
        p.two_hand_ready = all_entries(ctx.presentation->combat_assets.attacks_2h, 4);
        ++p.passes;
        p.next_step = 0;
        // Replaces the 90 ms wait set above: an incomplete pass starts again from step 0 after
        // 1500 ms. A complete one clears the time, as the branch at the top takes over from the
        // next call.
        p.next_step_ms = p.complete ? 0.0 : before + 1500.0;
        p.status = p.complete ? u"preload-complete" : u"preload-incomplete";
    }
}

}  // namespace VekMP
