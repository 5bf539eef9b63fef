// Paths of the combat animations and their paced preload into the shared tables.
#include "mod/remote/action/remote_combat_assets.hpp"

#include "mod/remote/remote_anim_calls.hpp"

namespace VekMP {

namespace {

const std::u16string kItems = u"/Game/AnimLibrary/Humanoid/Man/Items/";

std::u16string object_path(std::u16string_view folder, std::u16string_view name) {
    std::u16string path = kItems;
    path.append(folder).append(u"/").append(name).append(u".").append(name);
    return path;
}

constexpr const char16_t* kDirections[4] = {u"F", u"B", u"L", u"R"};
constexpr const char16_t* kAttackDirections[4] = {u"R01", u"L01", u"B01", u"T01"};
constexpr std::int32_t kAttackMs1h[4] = {2456, 2539, 2594, 2573};
constexpr std::int32_t kAttackMs2h[4] = {2867, 2967, 2967, 2967};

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
    if (t.validated_tick == tick) return;
    t.validated_tick = tick;
    t.fist_stance_live = entry_loaded(t.fist_stance) && entry_loaded(t.stance_idles[0]) && entry_loaded(t.stance_idles[1]);
    t.fist_attack_live = entry_loaded(t.fist_attack_montage) && entry_loaded(t.fist_attack_sequence);
    t.hit_react_live = entry_loaded(t.hit_react);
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
    p.stage_preloaded[kSwordStage] = t.all_1h;
    p.stage_preloaded[kTwoHandStage] = t.all_2h;
    p.stage_preloaded[kDodgeStage] = t.all_dodges;
    if (p.stage_preloaded[kHitReactStage] && !t.hit_react_live) {
        p.stage_preloaded[kHitReactStage] = false;
        t.hit_react = {};
    }
}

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
            t.hit_react = load_anim_entry(directional_hit_path(0));
            p.stage_preloaded[stage] = entry_loaded(t.hit_react);
            break;
        default:
            break;
    }
}

}  // namespace

bool entry_loaded(const AnimAssetEntry& entry) { return entry.id != 0 && is_live_object(entry.object); }

AnimAssetPath stance_idle_path(std::uint8_t weapon_kind, std::uint8_t stance) {
    if (weapon_kind >= 7) return {};
    const bool guard = stance == 1 || stance == 3;
    const bool two = weapon_kind == 2 || weapon_kind == 4 || weapon_kind == 6;
    const bool one = weapon_kind == 1 || weapon_kind == 3 || weapon_kind == 5;
    const char16_t* folder = two ? u"Sword2H" : one ? u"Sword1H" : u"Fist";
    const char16_t* name = two   ? (guard ? u"A_Man_S2H_IdleBlocking" : u"A_Man_S2H_Un_Idle")
                           : one ? (guard ? u"A_Man_S1H_IdleBlocking" : u"A_Man_S1H_Un_Idle")
                                 : (guard ? u"A_Man_Fists_IdleBlocking" : u"A_Man_Fists_Un_Idle");
    return {object_path(std::u16string(folder) + u"/Movement/Idles", name), 1000};
}

AnimAssetPath directional_hit_path(int index) {
    if (index < 0 || index >= 24) return {};
    static constexpr const char16_t* kFamilies[3] = {u"Fist", u"Sword1H", u"Sword2H"};
    static constexpr const char16_t* kPrefixes[3] = {u"A_Man_Fists_Un_", u"A_Man_S1H_Un_", u"A_Man_S2H_Un_"};
    const int family = index / 8;
    const bool right = index % 8 < 4;
    const int direction = index % 4;
    const std::u16string name =
        std::u16string(kPrefixes[family]) + (right ? u"RH" : u"LH") + u"_Hit_SupAr_" + kDirections[direction] + u"_Montage";
    return {object_path(std::u16string(kFamilies[family]) + u"/Hits/SupAr/Untrained", name), right && direction == 1 ? 1767 : 1633};
}

AnimAssetPath knockback_path(int index) {
    if (index < 0 || index >= 12) return {};
    static constexpr const char16_t* kFolders[3] = {u"NoWeapon/Hits/Knockback", u"Sword1H/Hits/Knockback/Untrained",
                                                    u"Sword2H/Hits/Knockback/Untrained"};
    static constexpr const char16_t* kPrefixes[3] = {u"A_Man_NWpn_", u"A_Man_S1H_Un_", u"A_Man_S2H_Un_"};
    const int family = index / 4;
    const std::u16string name = std::u16string(kPrefixes[family]) + u"Hit_Knockback_" + kDirections[index % 4] + u"_Montage";
    return {object_path(kFolders[family], name), 7000};
}

AnimAssetPath untrained_attack_path(bool two_handed, int index) {
    if (index < 0 || index > 3) index = 0;
    const std::u16string name =
        std::u16string(two_handed ? u"A_Man_S2H_Un_A_" : u"A_Man_S1H_Un_A_") + kAttackDirections[index] + u"_Montage";
    return {object_path(two_handed ? u"Sword2H/Attack/Untrained" : u"Sword1H/Attacks/Untrained", name),
            (two_handed ? kAttackMs2h : kAttackMs1h)[index]};
}

AnimAssetPath defeated_push_in_path(int direction) {
    if (direction < 0 || direction >= 4) return {};
    static constexpr std::int32_t kMs[4] = {1947, 1920, 2133, 2133};
    return {object_path(u"NoWeapon/Hits/Defeated",
                        std::u16string(u"A_Man_NWpn_Hit_Defeated_Push_Humanoid_") + kDirections[direction] + u"_In"),
            kMs[direction]};
}

AnimAssetPath defeated_path(int which) {
    static constexpr const char16_t* kNames[3] = {u"F_In", u"Loop_01", u"Out"};
    static constexpr std::int32_t kMs[3] = {2433, 11100, 5600};
    if (which < 0 || which >= 3) return {};
    return {object_path(u"NoWeapon/Hits/Defeated", std::u16string(u"A_Man_NWpn_Hit_Defeated_Push_Humanoid_") + kNames[which]),
            kMs[which]};
}

AnimAssetPath fist_attack_path(bool montage) {
    return {object_path(u"Fist/Attack/Untrained", montage ? u"A_Man_Fists_Un_A_T01_Montage" : u"A_Man_Fists_Un_A_T01"), 2867};
}

AnimAssetPath dodge_path(bool two_handed) {
    return {two_handed ? object_path(u"Sword2H/Dodges/Untrained/RH", u"A_Man_S2H_Un_Dodge_RH_B")
                       : object_path(u"Sword1H/Dodges/Untrained/RH", u"A_Man_S1H_Un_Dodge_RH_B"),
            1167};
}

AnimAssetEntry load_anim_entry(const AnimAssetPath& path) {
    if (path.path.empty()) return {};
    const ResolvedAnimAsset asset = resolve_anim_asset(path.path, path.default_ms);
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
        if (!name.starts_with(u"AnimSequence ")) return {};
        return {object, hash_object_path_id(name), 1000};
    } catch (...) {
        return {};
    }
}

int untrained_attack_index_in(std::u16string_view text, bool two_handed) {
    for (int i = 0; i < 4; ++i) {
        const std::u16string name = std::u16string(two_handed ? u"A_Man_S2H_Un_A_" : u"A_Man_S1H_Un_A_") + kAttackDirections[i] + u"_Montage";
        if (text.find(name) != std::u16string_view::npos) return i;
    }
    return -1;
}

void run_combat_asset_preload(const RemoteContext& ctx, RemotePlayerState& record) {
    CombatAssetTables& t = ctx.presentation->combat_assets;
    CombatPreloadProgress& p = ctx.state(record).action.preload;
    std::u16string& stage = ctx.presentation->combat_stage();
    const double now = remote_now_ms();
    validate_caches(t, p, ctx.mod_tick);

    // The defeated sequences, one missing one per call.
    bool defeated_loaded_now = false;
    const bool defeated_complete_at_start = t.all_defeated;
    if (defeated_complete_at_start) {
        p.life_assets_ready = true;
    } else {
        p.life_assets_ready = false;
        if (p.defeated_next_ms == 0.0 || now >= p.defeated_next_ms) {
            for (int i = 0; i < 3; ++i) {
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

    // The warm-up: one stage per attempt, 750 ms apart.
    bool all_attempted = true;
    for (bool a : p.stage_attempted) all_attempted = all_attempted && a;
    if (!defeated_loaded_now && !all_attempted && p.attempts < 6 && (p.next_warmup_ms == 0.0 || now >= p.next_warmup_ms)) {
        p.attempted = true;
        int next = 0;
        while (p.stage_attempted[next]) ++next;
        p.stage_attempted[next] = true;
        ++p.attempts;
        run_warmup_stage(t, p, next);
        t.validated_tick = ~0ull;
        const double finished = remote_now_ms();
        p.last_stage_ms = finished - now;
        all_attempted = true;
        bool all_preloaded = true;
        for (int i = 0; i < 6; ++i) {
            all_attempted = all_attempted && p.stage_attempted[i];
            all_preloaded = all_preloaded && p.stage_preloaded[i];
        }
        p.assets_preloaded = all_preloaded;
        p.next_warmup_ms = all_attempted ? 0.0 : now + 750.0;
        stage = all_preloaded    ? u"remote-combat-assets-preloaded"
                : all_attempted  ? u"remote-combat-assets-preload-complete-with-missing"
                                 : u"remote-combat-assets-preload-progress";
    }

    // The directional preload: 40 assets, 80 ms apart.
    if (!p.directional_ready && all_attempted && defeated_complete_at_start &&
        (p.directional_next_ms == 0.0 || now >= p.directional_next_ms)) {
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
