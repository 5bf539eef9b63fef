// The cast profiles and rune sequences of the remote cast presentation, and their paced preloads
// into the shared magic asset cache.
#include <algorithm>
#include <cmath>

#include "mod/base/native_log.hpp"
#include "mod/engine/engine_assets.hpp"
#include "mod/items/catalogue/action_catalogue.hpp"
#include "mod/remote/magic/remote_cast.hpp"
#include "mod/engine/engine_anim_calls.hpp"
#include "mod/remote/remote_state.hpp"

namespace VekMP {

using RC::Unreal::UObject;

namespace {

// Neighbouring literals are joined into an object path of the form folder, name, dot, name. The
// arguments must therefore be u"" literals, and a folder that is not empty must end in a slash.
#define ANIM(folder, name) u"/Game/AnimLibrary/Humanoid/Man/Items/RuneScrolls/Cast/Anims/" folder name u"." name
#define FX(folder, name) u"/Game/Assets/VFX/Particles/Magic/" folder name u"." name
#define SFX(folder, name) u"/Game/FMOD/Events/SFX/Magic/Spells/" folder name u"." name

// Section times are seconds on the montage's time line, followed by the duration in milliseconds.
// Levels need not touch: spell 5 has gaps from 1.5 to 1.8 s and from 2.5 to 2.9 s, which the
// bridge in apply_cast_state plays through when the level rises. Rows 5 and 6 differ only in the
// projectile effect. A new row needs a spell below kSpellSlots and at most four levels, and its
// columns must follow the order of CastColumn.
constexpr RemoteCastProfile kProfiles[] = {
    {2, {0.0f, 0.8667f, 867}, 1, {{0.8667f, 1.2f, 333}}, {1.2f, 1.8667f, 550}, {}, 125.0,
     {ANIM(u"Fire/Firebolt/", u"A_Man_Firebolt_Cast_Montage"), FX(u"", u"P_Fire_Hand_R"), FX(u"", u"P_Firebolt_ProjectileBall_NEW"),
      FX(u"", u"P_Firebolt_Explosion_NEW"), nullptr, SFX(u"Firebolt/", u"SFX_Magic_FireBolt_Cast_In_01"), nullptr,
      SFX(u"Firebolt/", u"SFX_Magic_FireBolt_Cast_Launch_01"), nullptr, nullptr, nullptr, nullptr}},
    {7, {0.0f, 1.0f, 1000}, 1, {{1.0f, 1.8333f, 833}}, {1.8333f, 2.3333f, 500}, {}, 125.0,
     {ANIM(u"Ice/Icebolt/", u"A_Man_Icebolt_Cast_Montage"), FX(u"Icebolt/", u"P_Icebolt_Hand_01"), FX(u"Icebolt/", u"P_Icebolt_Projectile"),
      FX(u"Icebolt/", u"P_Icebolt_ParticleHit"), nullptr, SFX(u"Icebolt/", u"SFX_Magic_IceBolt_Cast_In_01"),
      SFX(u"Icebolt/", u"SFX_Magic_IceBolt_Hold_Loop_01"), SFX(u"Icebolt/", u"SFX_Magic_IceBolt_Cast_Launch_01"),
      SFX(u"Icebolt/", u"SFX_Magic_IceBolt_Projectile_Loop_01"), SFX(u"Icebolt/", u"SFX_Magic_IceBolt_Impact_01"), nullptr, nullptr}},
    {5, {0.0f, 1.3333f, 1333}, 3, {{1.3333f, 1.5f, 167}, {1.8f, 2.5f, 700}, {2.9f, 3.5f, 600}}, {3.5f, 3.8333f, 333},
     {0.0f, 1.33f, 1330}, 130.0,
     {ANIM(u"Fire/Fireball/", u"A_Man_Fireball_Cast_Montage"), FX(u"", u"P_Fireball_Invocation_Ball_03_NEW"),
      FX(u"", u"P_Fireball_ProjectileBall_v1"), FX(u"", u"P_Fireball_Hit"), nullptr, SFX(u"FireBall/", u"SFX_Magic_FireBall_Cast_In_01"),
      SFX(u"FireBall/", u"SFX_Magic_FireBall_Hold_Loop_01"), SFX(u"FireBall/", u"SFX_Magic_FireBall_Cast_LaunchM_01"),
      SFX(u"FireBall/", u"SFX_Magic_FireBall_ProjectileM_01"), SFX(u"FireBall/", u"SFX_Magic_FireBall_ImpactM_01"), nullptr,
      ANIM(u"Fire/Fireball/", u"A_Man_Fireball_Launch_Montage")}},
    {6, {0.0f, 1.3333f, 1333}, 3, {{1.3333f, 1.5f, 167}, {1.8f, 2.5f, 700}, {2.9f, 3.5f, 600}}, {3.5f, 3.8333f, 333},
     {0.0f, 1.33f, 1330}, 130.0,
     {ANIM(u"Fire/Fireball/", u"A_Man_Fireball_Cast_Montage"), FX(u"", u"P_Fireball_Invocation_Ball_03_NEW"),
      FX(u"", u"P_Fireball_ProjectileBall_v3"), FX(u"", u"P_Fireball_Hit"), nullptr, SFX(u"FireBall/", u"SFX_Magic_FireBall_Cast_In_01"),
      SFX(u"FireBall/", u"SFX_Magic_FireBall_Hold_Loop_01"), SFX(u"FireBall/", u"SFX_Magic_FireBall_Cast_LaunchM_01"),
      SFX(u"FireBall/", u"SFX_Magic_FireBall_ProjectileM_01"), SFX(u"FireBall/", u"SFX_Magic_FireBall_ImpactM_01"), nullptr,
      ANIM(u"Fire/Fireball/", u"A_Man_Fireball_Launch_Montage")}},
    {12, {0.0f, 2.0667f, 2067}, 4, {{2.0667f, 3.0667f, 1000}, {3.0723f, 4.1056f, 1033}, {4.0999f, 5.1332f, 1033}, {5.1333f, 6.1667f, 1033}},
     {6.1667f, 6.8333f, 667}, {}, 140.0,
     {ANIM(u"Electric/BallLightning/", u"A_Man_BallLightning_Cast_Montage"), FX(u"", u"P_BallLightning_Hand"), FX(u"", u"P_Ball_Lightning_01"),
      FX(u"", u"P_BallLightning_Explosion_NEW"), nullptr, SFX(u"Lightning/", u"SFX_Magic_Lightning_Draw_01"),
      SFX(u"Lightning/", u"SFX_Magic_Lightning_ChargeLoop_01"), SFX(u"Lightning/", u"SFX_Magic_Lightning_Cast_01"),
      SFX(u"Lightning/", u"SFX_Magic_Lightning_Projectile_01"), SFX(u"Lightning/", u"SFX_Magic_Lightning_ImpactM_01"), nullptr, nullptr}},
    {11, {0.0f, 1.5f, 1500}, 1, {{1.5f, 1.8333f, 333}}, {1.8333f, 3.6f, 1767}, {}, 120.0,
     {ANIM(u"Ice/IceBlock/", u"A_Man_IceBlock_Cast_Montage"), FX(u"IceBlock/", u"P_IceBlock_Hand"), FX(u"IceBlock/", u"P_IceBlock_Trail"),
      FX(u"IceBlock/", u"P_IceBlock_CastExplosion"), nullptr, SFX(u"IceBlock/", u"SFX_Magic_IceBlock_Cast_In_01"), nullptr,
      SFX(u"IceBlock/", u"SFX_Magic_IceBlock_Cast_Launch_01"), nullptr, SFX(u"IceBlock/", u"SFX_Magic_IceBlock_Block_01"), nullptr, nullptr}},
    {1, {0.0f, 1.8667f, 1867}, 1, {{1.8667f, 2.0f, 133}}, {2.0f, 3.2f, 1200}, {}, 120.0,
     {ANIM(u"Light/", u"A_Man_Light_Cast_Montage"), FX(u"", u"P_Light_Hand"), nullptr, nullptr, FX(u"", u"P_Light_Ball"),
      SFX(u"Light/", u"SFX_Magic_Light_Cast_In_01"), nullptr, SFX(u"Light/", u"SFX_Magic_Light_Cast_Launch_01"),
      SFX(u"Light/", u"SFX_Magic_Light_Projectile_Loop_01"), nullptr, SFX(u"Light/", u"SFX_Magic_Light_End_01"), nullptr}},
    {4, {0.0f, 0.7333f, 733}, 1, {{0.7333f, 0.8667f, 133}}, {0.8667f, 2.1667f, 1300}, {}, 125.0,
     {ANIM(u"Wind/FistOfWind/", u"A_Man_FistOfWind_Cast_Montage"), FX(u"", u"P_FistOfWind_Hand"), FX(u"", u"P_FistOfWind_Projectile"),
      FX(u"WindSpells/", u"P_WindSpells_Hit"), nullptr, SFX(u"WindFist/", u"SFX_Magic_WindFist_Cast_In_01"), nullptr,
      SFX(u"WindFist/", u"SFX_Magic_WindFist_Cast_Launch_01"), nullptr, nullptr, nullptr, nullptr}},
};
constexpr int kProfileCount = static_cast<int>(sizeof kProfiles / sizeof kProfiles[0]);

// The order is fixed: kRuneReadyRow and the three fire bolt rows in the header are indexes into
// this table, so a row inserted before them would shift what they name. The length is not read
// from the asset; the fallback phases take it as the end of their window and as their duration.
constexpr RuneSequenceRow kRunes[kRuneSequences] = {
    {ANIM(u"Equip/", u"A_Man_Equip_ScrollRune_In"), 1.3333334f},
    {ANIM(u"Equip/", u"A_Man_Unequip_ScrollRune_Out"), 1.6f},
    {ANIM(u"Movement/Idle/", u"A_Man_IdleScrollRune"), 6.1666665f},
    {ANIM(u"Fire/Firebolt/", u"A_Man_Firebolt_In"), 0.8666667f},
    {ANIM(u"Fire/Firebolt/", u"A_Man_Firebolt_Charge"), 0.3333333f},
    {ANIM(u"Fire/Firebolt/", u"A_Man_FireboltLaunch_In"), 0.6666667f},
    {ANIM(u"Ice/Icebolt/", u"A_Man_Icebolt_In"), 1.0f},
    {ANIM(u"Ice/Icebolt/", u"A_Man_Icebolt_Charge"), 0.8333333f},
    {ANIM(u"Ice/Icebolt/", u"A_Man_IceboltLaunch_In"), 0.5f},
    {ANIM(u"Fire/Fireball/", u"A_Man_Fireball_In"), 1.3333333f},
    {ANIM(u"Fire/Fireball/", u"A_Man_Fireball_Charge01"), 0.1666667f},
    {ANIM(u"Fire/Fireball/", u"A_Man_Fireball_Transition01"), 0.3f},
    {ANIM(u"Fire/Fireball/", u"A_Man_Fireball_Charge02"), 0.7f},
    {ANIM(u"Fire/Fireball/", u"A_Man_Fireball_Transition02"), 0.4f},
    {ANIM(u"Fire/Fireball/", u"A_Man_Fireball_Charge03"), 0.6f},
    {ANIM(u"Fire/Fireball/", u"A_Man_FireballLaunch_In"), 0.3333333f},
    {ANIM(u"Fire/Fireball/", u"A_Man_FireballLaunchRune_Out"), 1.33f},
    {ANIM(u"Electric/BallLightning/", u"A_Man_BallLighting_In"), 2.0666667f},
    {ANIM(u"Electric/BallLightning/", u"A_Man_BallLighting_Charge01"), 1.0f},
    {ANIM(u"Electric/BallLightning/", u"A_Man_BallLighting_Charge02"), 1.0333333f},
    {ANIM(u"Electric/BallLightning/", u"A_Man_BallLighting_Charge03"), 1.0333333f},
    {ANIM(u"Electric/BallLightning/", u"A_Man_BallLighting_Charge04"), 1.0333333f},
    {ANIM(u"Electric/BallLightning/", u"A_Man_BallLightingLaunch_In"), 0.6666667f},
    {ANIM(u"Ice/IceBlock/", u"A_Man_IceBlock_In"), 1.5f},
    {ANIM(u"Ice/IceBlock/", u"A_Man_IceBlockCharge"), 0.3333333f},
    {ANIM(u"Ice/IceBlock/", u"A_Man_IceBlockLaunch"), 0.5f},
    {ANIM(u"Ice/IceBlock/", u"A_Man_IceBlockLaunchRune_Out"), 1.2666667f},
    {ANIM(u"Light/", u"A_Man_Light_In"), 1.8666667f},
    {ANIM(u"Light/", u"A_Man_LightCharge"), 0.1333333f},
    {ANIM(u"Light/", u"A_Man_LightLaunch"), 0.4666667f},
    {ANIM(u"Light/", u"A_Man_LightLaunchRune_Out"), 0.7333333f},
    {ANIM(u"Wind/FistOfWind/", u"A_Man_FistOfWind_In"), 0.7333333f},
    {ANIM(u"Wind/FistOfWind/", u"A_Man_FistOfWindCharge"), 0.1333333f},
    {ANIM(u"Wind/FistOfWind/", u"A_Man_FistOfWindLaunch"), 0.5333333f},
    {ANIM(u"Wind/FistOfWind/", u"A_Man_FistOfWindLaunchRune_Out"), 0.7666667f},
};

constexpr const char16_t* kBurnPath = u"/Game/Assets/VFX/Particles/Creatures_States/P_FireState.P_FireState";
// The _C suffix names the class generated from the blueprint, not the blueprint asset, which is
// why the loaded object is checked to be a UClass before it is kept.
constexpr const char16_t* kIceBlockPiecePath = u"/Game/Items/Magic/IceBlock/BP_IceBlockPiece.BP_IceBlockPiece_C";
constexpr const char16_t* kRuneAuraPath = FX(u"", u"P_MagicRune_01");
constexpr const char16_t* kRuneTrailPath = FX(u"", u"P_MagicRune_Trail");

#undef ANIM
#undef FX
#undef SFX

// Montage columns are treated apart: they are pinned against garbage collection and carry a path
// id by which the playback finds them.
bool is_montage_column(int column) { return column == kCastMontageColumn || column == kAlternateMontageColumn; }

// An exception from the loader becomes null, so callers have a single kind of failure to handle,
// and a missing asset cannot break off the preload step around it.
UObject* load_quietly(const char16_t* path) {
    try {
        return load_soft_object_path(path);
    } catch (...) {
        return nullptr;
    }
}

// Both preloads ask this before loading anything; without a live local pawn they only report what
// is already there.
bool local_pawn_bound(const RemoteContext& ctx) { return is_live_object(ctx.local_pawn); }

// A loaded montage column also takes its path id.
void store_column(MagicAssetCache& cache, int spell, int column, UObject* object) {
    // The root set keeps the montage from being collected while the cache holds a plain pointer to
    // it. Effects and sounds are not pinned here, so their columns have to be checked for life at
    // each use and may be loaded again.
    if (is_montage_column(column) && is_live_object(object)) pin_object_in_root_set(object);
    cache.columns[spell][column] = object;
    if (!is_montage_column(column)) return;
    // A failed load sets the id to 0, which find_magic_animation refuses, so an id kept from an
    // earlier object cannot lead to an empty column.
    const std::uint32_t id = is_live_object(object) ? hash_object_path_id(object->GetFullName()) : 0;
    (column == kCastMontageColumn ? cache.montage_ids : cache.alternate_ids)[spell] = id;
}

// One bit per line in MagicAssetCache::logged, so each value must be a separate power of two.
enum LoggedLine : std::uint32_t {
    kLoggedProjectile = 1, kLoggedBurn = 2, kLoggedIceBlock = 4, kLoggedHand = 8, kLoggedAura = 16, kLoggedTrail = 32,
    kLoggedIdle = 64, kLoggedMontage = 128, kLoggedFallback = 256
};
// An absent asset sets no bit, so its line can still be written by a later step that finds it
// loaded.
void log_once(MagicAssetCache& cache, LoggedLine line, bool present, const char* text) {
    if (!present || (cache.logged & line) != 0) return;
    cache.logged |= line;
    write_native_debug_log(text);
}

}  // namespace

// Null for a spell without a row, such as 3. The pointer goes into the constant table, so it stays
// valid and nobody frees it.
const RemoteCastProfile* find_remote_cast_profile(std::uint16_t spell) {
    for (const RemoteCastProfile& row : kProfiles)
        if (row.spell == spell) return &row;
    return nullptr;
}

// An index out of range gives row 0, so the reference is always valid. It is no sign that the row
// exists; rune_sequence answers that with null.
const RuneSequenceRow& rune_sequence_row(int row) { return kRunes[row < 0 || row >= kRuneSequences ? 0 : row]; }

UObject* rune_sequence(const MagicAssetCache& cache, int row) {
    if (row < 0 || row >= kRuneSequences) return nullptr;
    UObject* object = cache.runes[row];
    // Both are needed: a sequence without a path id could be bound but not found again by
    // find_magic_animation.
    return is_live_object(object) && cache.rune_ids[row] != 0 ? object : nullptr;
}

UObject* find_magic_animation(const MagicAssetCache& cache, std::uint32_t id) {
    // Slots that are not loaded hold id 0, so a request for 0 has to be turned away before the
    // comparisons.
    if (id == 0) return nullptr;
    // Spells 5 and 6 name the same montage and so share an id; the lower slot answers while its
    // object is live, and either gives the same animation.
    for (int spell = 0; spell < kSpellSlots; ++spell)
        if (cache.montage_ids[spell] == id && is_live_object(cache.columns[spell][kCastMontageColumn]))
            return cache.columns[spell][kCastMontageColumn];
    for (int spell = 0; spell < kSpellSlots; ++spell)
        if (cache.alternate_ids[spell] == id && is_live_object(cache.columns[spell][kAlternateMontageColumn]))
            return cache.columns[spell][kAlternateMontageColumn];
    // Only the rows that the cast presentation plays by themselves are searched, not the whole
    // rune table.
    for (int row : {kRuneReadyRow, kFireboltInRow, kFireboltChargeRow, kFireboltLaunchRow})
        if (cache.rune_ids[row] == id) return rune_sequence(cache, row);
    return nullptr;
}

int cast_charge_section(const RemoteCastProfile& profile, std::uint16_t spell, std::uint8_t level, float charge) {
    const int count = std::max<int>(profile.level_count, 1);
    const int levels = std::max<int>(level, 1);
    // The level counts from 1 and is held between 1 and the number of sections. With three
    // sections, level 0 gives index 0, level 2 gives index 1 and level 9 gives index 2.
    int index = std::min(count, levels) - 1;
    const SpellEntry* entry = find_spell_by_id(spell);
    const int max_level = entry != nullptr ? std::max<int>(entry->charge_levels, 1) : count;
    // Only spells whose catalogue entry has fewer levels than the profile has sections use the
    // charge; for the others the level alone decides. A charge that is not finite is ignored.
    if (entry != nullptr && max_level < count && std::isfinite(charge)) {
        const double base = entry->charge_base_ms / 1000.0;
        const double last = profile.levels[count - 1].start;
        // Keeps the division below away from zero, and asks for at least one section between the
        // first and the last.
        if (last - base > 0.001 && count > 2) {
            for (int i = 1; i + 1 < count; ++i) {
                // A middle section is reached at the share of the charge time at which it starts.
                // With sections starting at 1.3333, 1.8 and 2.9 s and a base of, say, 1333 ms, the
                // second needs (1.8 - 1.333) / (2.9 - 1.333), about 0.298, so a charge of 0.3
                // reaches it. Taking the maximum means that the charge can raise the section given
                // by the level but not lower it.
                const double threshold = std::clamp((profile.levels[i].start - base) / (last - base), 0.0, 1.0);
                if (charge + 0.0001 >= threshold) index = std::max(index, i);
            }
        }
        // The last section has no computed threshold: it needs a practically full charge, with a
        // little room for rounding.
        if (charge >= 0.999f) index = count - 1;
    }
    return index;
}

// Loads at most one sequence per call and returns true only once all 35 are live. With loads 35 ms
// apart, filling an empty cache takes at least 34 waits, or 1190 ms.
bool preload_rune_cast_sequences(const RemoteContext& ctx) {
    MagicAssetCache& cache = ctx.presentation->magic_assets;
    const auto all_live = [&] {
        for (int row = 0; row < kRuneSequences; ++row)
            if (rune_sequence(cache, row) == nullptr) return false;
        return true;
    };
    // Every proxy's pose sample asks each tick. Nothing is collected within a tick and a loaded
    // sequence is only added, so once the whole set is found live the rest of the tick takes it.
    if (cache.runes_live_tick == ctx.engine_tick && ctx.engine_tick != 0) return true;
    // The full scan is repeated in each new tick, so a sequence that is no longer live is noticed
    // and loaded again.
    if (all_live()) {
        cache.runes_live_tick = ctx.engine_tick;
        return true;
    }
    if (!local_pawn_bound(ctx)) return false;
    const double now = remote_now_ms();
    if (cache.rune_next_ms != 0.0 && cache.rune_next_ms > now) return false;
    // Set before the load, so a failed attempt has to wait as long as a successful one.
    cache.rune_next_ms = now + 35.0;
    // Starts at the cursor, passes over live rows and stops after one attempt. The cursor then
    // moves past the tried row even if the load failed, so one path that does not load cannot keep
    // the others waiting; after row 34 it goes on at row 0.
    for (int n = 0; n < kRuneSequences; ++n) {
        const int row = (cache.rune_cursor + n) % kRuneSequences;
        if (rune_sequence(cache, row) != nullptr) continue;
        UObject* object = load_quietly(kRunes[row].path);
        if (is_live_object(object)) {
            // Pinned because the cache holds only a plain pointer, which does not keep the
            // sequence from being collected.
            pin_object_in_root_set(object);
            cache.runes[row] = object;
            cache.rune_ids[row] = hash_object_path_id(object->GetFullName());
        }
        cache.rune_cursor = static_cast<std::uint8_t>((row + 1) % kRuneSequences);
        break;
    }
    return all_live();
}

namespace {

bool check_magic_assets(const RemoteContext& ctx) {
    MagicAssetCache& cache = ctx.presentation->magic_assets;
    // The answer is not used: of the sequences, only the ready idle and the fire bolt phases are
    // looked at below, not the whole set.
    preload_rune_cast_sequences(ctx);
    // Points into the cache itself rather than to a copy, so the checks after the loading see what
    // this step has stored.
    UObject* const* firebolt = cache.columns[2];
    const auto live = [](UObject* o) { return is_live_object(o); };
    const bool fallback_live = rune_sequence(cache, kFireboltInRow) && rune_sequence(cache, kFireboltChargeRow) &&
                               rune_sequence(cache, kFireboltLaunchRow);
    bool ready = live(firebolt[kProjectileEffect]) && live(firebolt[kImpactEffect]) && live(cache.burn) && live(cache.ice_block_piece) &&
                 live(firebolt[kHandEffect]) && live(cache.rune_aura) && live(cache.rune_trail) && rune_sequence(cache, kRuneReadyRow) &&
                 (live(firebolt[kCastMontageColumn]) || fallback_live);
    // Every path named in the table must be live as well. Null entries are passed over, since
    // those spells have no such asset.
    for (const RemoteCastProfile& row : kProfiles)
        for (int column = 0; column < kCastColumns && ready; ++column)
            if (row.columns[column] != nullptr && !live(cache.columns[row.spell][column])) ready = false;
    // Once the whole set is live, the step ends here without loading. If an effect is collected
    // later, this check fails and the loading starts again.
    if (ready) {
        if (!cache.assets_ready) write_native_debug_log("magic: Fire Bolt projectile and impact Niagara assets ready");
        cache.assets_ready = true;
        return true;
    }
    const double now = remote_now_ms();
    // Between attempts the answer of the last step stands, so callers see no change merely because
    // the wait is running.
    if (!local_pawn_bound(ctx) || (cache.next_attempt_ms != 0.0 && cache.next_attempt_ms > now)) return cache.assets_ready;
    cache.next_attempt_ms = now + 35.0;

    // The named assets, then one asset of the profile table.
    if (!live(cache.burn)) cache.burn = load_quietly(kBurnPath);
    // Missing named assets and the four fire bolt columns are all tried within this one step; only
    // the walk through the table below stops after a single load.
    if (!live(cache.ice_block_piece)) {
        UObject* piece = load_quietly(kIceBlockPiecePath);
        // Anything that is not a class is dropped and stored as null, so the next step tries
        // again.
        cache.ice_block_piece = live(piece) && piece->IsA(RC::Unreal::UClass::StaticClass()) ? piece : nullptr;
    }
    if (!live(cache.rune_aura)) cache.rune_aura = load_quietly(kRuneAuraPath);
    if (!live(cache.rune_trail)) cache.rune_trail = load_quietly(kRuneTrailPath);
    // Dereferenced without a check, so the table must keep its row for spell 2.
    const RemoteCastProfile& bolt = *find_remote_cast_profile(2);
    // These columns come before the table walk because the readiness reported below rests on the
    // projectile and impact effects of this spell.
    for (int column : {kProjectileEffect, kImpactEffect, kHandEffect, kCastMontageColumn})
        if (!live(cache.columns[2][column])) store_column(cache, 2, column, load_quietly(bolt.columns[column]));
    // Covers each pair of row and column at most once, 8 rows by 12 columns or 96 positions, so
    // the loop ends even when nothing is left to load.
    for (int position = 0; position < kProfileCount * kCastColumns; ++position) {
        const RemoteCastProfile& row = kProfiles[cache.row_cursor % kProfileCount];
        const int column = cache.column_cursor % kCastColumns;
        // The cursors move on before the entry is examined, so a failed load is not tried again
        // until the walk has come round. After row 0, column 11 comes row 1, column 0.
        if (++cache.column_cursor >= kCastColumns) {
            cache.column_cursor = 0;
            cache.row_cursor = static_cast<std::uint8_t>((cache.row_cursor + 1) % kProfileCount);
        }
        if (row.spell >= kSpellSlots || row.columns[column] == nullptr || live(cache.columns[row.spell][column])) continue;
        store_column(cache, row.spell, column, load_quietly(row.columns[column]));
        break;
    }
    // A weaker condition than the full check above: two fire bolt effects are enough for true
    // while assets of other spells are still missing. A caller must therefore check the column it
    // wants to use, as apply_cast_state does.
    cache.assets_ready = live(firebolt[kProjectileEffect]) && live(firebolt[kImpactEffect]);
    log_once(cache, kLoggedProjectile, cache.assets_ready, "magic: Fire Bolt projectile and impact Niagara assets preloaded");
    log_once(cache, kLoggedBurn, live(cache.burn), "magic: P_FireState burn particle asset preloaded");
    log_once(cache, kLoggedIceBlock, live(cache.ice_block_piece), "magic: visual-only BP_IceBlockPiece class preloaded");
    log_once(cache, kLoggedHand, live(firebolt[kHandEffect]), "magic: original Fire Bolt hand charge VFX preloaded");
    log_once(cache, kLoggedAura, live(cache.rune_aura), "magic: native floating-rune aura preloaded");
    log_once(cache, kLoggedTrail, live(cache.rune_trail), "magic: native floating-rune trail preloaded");
    log_once(cache, kLoggedIdle, rune_sequence(cache, kRuneReadyRow) != nullptr, "magic: native rune ready idle animation preloaded");
    log_once(cache, kLoggedMontage, live(firebolt[kCastMontageColumn]), "magic: native Fire Bolt cast montage preloaded");
    // Written only when the three separate phases are live and the montage is not, the case in
    // which apply_cast_state uses them.
    log_once(cache, kLoggedFallback, !live(firebolt[kCastMontageColumn]) && fallback_live,
             "magic: fallback Fire Bolt cast phases preloaded");
    return cache.assets_ready;
}

}  // namespace

bool preload_magic_assets(const RemoteContext& ctx) {
    // Every proxy asks each tick. Nothing is collected within a tick and loads are 35 ms apart, so
    // the later askers of a tick get the first one's answer.
    MagicAssetCache& cache = ctx.presentation->magic_assets;
    // Tick 0 is left out because checked_tick starts at 0: without that, the first caller would
    // get the initial false without a check being made.
    if (cache.checked_tick == ctx.engine_tick && ctx.engine_tick != 0) return cache.checked_answer;
    // The one place that runs the check, so however many players are shown, a tick other than 0
    // makes at most one loading step.
    cache.checked_answer = check_magic_assets(ctx);
    cache.checked_tick = ctx.engine_tick;
    return cache.checked_answer;
}

}  // namespace VekMP
