// Animation assets the remote presentation loads: the locomotion blend spaces and sequences, the
// crouch sequences, and the mod's overlay anim blueprint class with the variables it feeds.
// Loading can be made to fail or to arrive late (sim_asset_gates), as a streaming game does.
#include <iostream>
#include <map>
#include <set>
#include <string>
#include <utility>

#include "sim/content/content.hpp"

namespace VekSim {

namespace {

// Gate state for one object path. The fail flag outranks late_loads, and refused counts refusals
// from either cause. sim_asset_gate fills this as an aggregate in the order fail, late_loads, so
// the order of the first two members matters; refused then starts at 0.
struct Gate {
    bool fail = false;
    int late_loads = 0;  // loads that return nothing before the asset arrives
    int refused = 0;     // loads the gate answered with nothing
};

// The table is built on first use and handed out by reference, so the loaders, the setters and the
// refusal counter all work on the same entries. There is no locking here.
std::map<std::u16string, Gate>& gates() {
    static std::map<std::u16string, Gate> table;
    return table;
}

// Assets this game does not have (the program's --missing-asset), kept across levels; every load
// of one is refused and reported on the standard output.
std::set<std::u16string>& missing_assets() {
    // Held apart from the gate table so that clear_sim_asset_gates, which runs at each
    // registration, does not forget these paths.
    static std::set<std::u16string> paths;
    return paths;
}

// Null while the gate holds the asset back.
bool gate_open(const std::u16string& path) {
    // Checked before the gates: a missing asset is refused even when its gate would open, and
    // neither late_loads nor refused of that gate changes.
    if (missing_assets().count(path) != 0) {
        // Each UTF-16 unit is narrowed to one char, which keeps ASCII paths readable but not
        // others. The endl flushes, so the report is out before the caller reacts to the refusal.
        std::cout << "sim asset load refused: " << std::string(path.begin(), path.end()) << std::endl;
        return false;
    }
    // find rather than operator[], so asking about an ungated path adds no entry to the table.
    auto it = gates().find(path);
    if (it == gates().end()) return true;
    // Tested ahead of late_loads, so a gate with both set refuses for good and its countdown does
    // not move.
    if (it->second.fail) {
        ++it->second.refused;
        return false;
    }
    // With late_loads at 2, the first load takes it to 1 and the second to 0, both refused; the
    // third passes and refused stays at 2. Zero or a negative number delays nothing.
    if (it->second.late_loads > 0) {
        --it->second.late_loads;
        ++it->second.refused;
        return false;
    }
    return true;
}

// Registers a loader for one asset of the given class; blend spaces and montages go through here
// as well as sequences. The path is captured by value because the loader can outlive the caller's
// string, but class_path is captured as a bare pointer, so it must be a string literal or
// otherwise live as long as the loader.
void register_sequence(const std::u16string& path, const char16_t* class_path, float length) {
    E::register_asset(path, [path, class_path, length](UPackage* package, FName name) -> UObject* {
        // Asked when the loader runs, not at registration, so a gate set afterwards still takes
        // effect. Returning before NewObject means a refused load leaves no half-made asset
        // behind.
        if (!gate_open(path)) return nullptr;
        // The class is looked up at load time, so it has to be registered before the first load
        // but not before this registration.
        UObject* asset = NewObject<UObject>(package, find_class(class_path), name, RF_Public | RF_Standalone);
        // SequenceLength is declared on AnimationAsset, the common base of sequences, montages and
        // blend spaces, which is why the same write fits every class registered here.
        E::fields(asset).set<float>(u"SequenceLength", length);
        return asset;
    });
}

// Builds the full object path with the name given twice, as package and as object: folder
// "/Game/X" and name "Y" give "/Game/X/Y.Y". The folder must not end in a slash. Gates and missing
// assets are matched on exactly this text.
std::u16string remote_animation_assets_game_path(std::u16string_view folder, std::u16string_view name) {
    return std::u16string(folder) + u"/" + std::u16string(name) + u"." + std::u16string(name);
}

// Only loaders are registered here; no asset object is made until one is asked for. The lengths
// are in seconds, and each blend space is given a plain 1.0.
void register_locomotion_assets() {
    const std::u16string man = u"/Game/AnimLibrary/Humanoid/Man";
    register_sequence(remote_animation_assets_game_path(man + u"/Movement/Grounded/N", u"BS_Man_N_WalkRun_F"), u"/Script/Engine.BlendSpace", 1.0f);
    register_sequence(remote_animation_assets_game_path(man + u"/Movement/New_In_Air", u"Jump_BS_S"), u"/Script/Engine.BlendSpace", 1.0f);
    register_sequence(remote_animation_assets_game_path(u"/Game/AnimLibrary/Humanoid/ALS/Animations/Swim", u"ALS_Swim_WalkRun_F_NLH"), u"/Script/Engine.BlendSpace", 1.0f);
    // The six ladder clips share one folder and one length, so only the names vary.
    for (const char16_t* name : {u"A_Man_Ladder_Left_Idle", u"A_Man_Ladder_Right_Idle", u"A_Man_LadderLeftRight", u"A_Man_LadderRightLeft",
                                 u"A_Man_LadderLeftRightDown", u"A_Man_LadderRightLeftDown"})
        register_sequence(remote_animation_assets_game_path(man + u"/Ladder", name), u"/Script/Engine.AnimSequence", 0.4666667f);
    register_sequence(remote_animation_assets_game_path(man + u"/Traversal/Climbing/StepUp", u"A_Man_N_Run_StepUp_L"), u"/Script/Engine.AnimSequence", 0.8f);
    register_sequence(remote_animation_assets_game_path(man + u"/Traversal/Climbing/Reach", u"A_Man_N_Reach"), u"/Script/Engine.AnimSequence", 1.0f);
    register_sequence(remote_animation_assets_game_path(man + u"/Traversal/Climbing/Vault", u"A_Man_N_Vault_L"), u"/Script/Engine.AnimSequence", 1.0f);
    register_sequence(remote_animation_assets_game_path(man + u"/Traversal/WallClimbing", u"A_Man_Climb_N_Pose"), u"/Script/Engine.AnimSequence", 1.0f);
    register_sequence(remote_animation_assets_game_path(man + u"/Traversal/WallClimbing/CycleClimbing", u"A_Man_Climb_Up_C_01"), u"/Script/Engine.AnimSequence", 1.2f);
    register_sequence(remote_animation_assets_game_path(man + u"/Traversal/WallClimbing/CycleClimbing", u"A_Man_Climb_Down_C_01"), u"/Script/Engine.AnimSequence", 1.2f);
    register_sequence(remote_animation_assets_game_path(man + u"/Items/Bow/Movement/Grounded/N/Movement/Aim", u"A_Man_Bow_N_Aim_BlendSpace"), u"/Script/Engine.BlendSpace", 1.0f);
    register_sequence(remote_animation_assets_game_path(man + u"/Items/Bow/Movement/Grounded/N/Movement/DrawnFullyString", u"A_Man_Bow_N_DrawnFullyString_BlendSpace"),
                      u"/Script/Engine.BlendSpace", 1.0f);
    register_sequence(remote_animation_assets_game_path(man + u"/MotionMatching/Stealth/STL240115", u"A_Man_MM_STL_Idle"), u"/Script/Engine.AnimSequence", 2.0f);
    // Each posture yields two assets of equal length, a sequence and the montage of the same name,
    // so seven postures register fourteen paths.
    for (const char16_t* posture : {u"N_PickUp_Down", u"N_PickUp_Front", u"N_PickUp_Up", u"STL_PickUp_Down", u"STL_PickUp_Front",
                                    u"STL_PickUp_Up", u"Swim_PickUp_Front"}) {
        // "N_PickUp_Down" becomes "A_Man_N_PickUp_Down_L", and the montage adds "_Montage" after
        // the "_L".
        const std::u16string name = u"A_Man_" + std::u16string(posture) + u"_L";
        register_sequence(remote_animation_assets_game_path(man + u"/Actions/Pick", name + u"_Montage"), u"/Script/Engine.AnimMontage", 1.6f);
        register_sequence(remote_animation_assets_game_path(man + u"/Actions/Pick", name), u"/Script/Engine.AnimSequence", 1.6f);
    }
    // The leading underscore is part of the asset name; without it the path would not match.
    for (const char16_t* name : {u"_A_PT_Man_C_Walk_F", u"_A_PT_Man_C_Walk_B", u"_A_PT_Man_C_Walk_L", u"_A_PT_Man_C_Walk_R"})
        register_sequence(remote_animation_assets_game_path(man + u"/Movement/Grounded/C/Walk", name), u"/Script/Engine.AnimSequence", 1.1333333f);
}

// The combat animations of the game's items folder: stance idles, attacks, dodges, hits,
// knockbacks and the defeated sequences.
void register_combat_assets() {
    // Ends in a slash so that folder names can be appended directly, while the folders built from
    // it must end without one because the path helper adds its own.
    const std::u16string items = u"/Game/AnimLibrary/Humanoid/Man/Items/";
    const char16_t* sequence = u"/Script/Engine.AnimSequence";
    const char16_t* montage = u"/Script/Engine.AnimMontage";
    for (const char16_t* family : {u"Fist", u"Sword1H", u"Sword2H"}) {
        const std::u16string folder = items + family + u"/Movement/Idles";
        const std::u16string f = family;
        // The name prefix cannot be derived from the folder: "Fist" gives "A_Man_Fists" and
        // "Sword1H" gives "A_Man_S1H". Whatever is neither of these falls through to "A_Man_S2H",
        // so a family added to the loop needs its own case here.
        const std::u16string prefix = f == u"Fist" ? u"A_Man_Fists" : f == u"Sword1H" ? u"A_Man_S1H" : u"A_Man_S2H";
        register_sequence(remote_animation_assets_game_path(folder, prefix + u"_Un_Idle"), sequence, 2.0f);
        register_sequence(remote_animation_assets_game_path(folder, prefix + u"_IdleBlocking"), sequence, 2.0f);
    }
    register_sequence(remote_animation_assets_game_path(items + u"Fist/Attack/Untrained", u"A_Man_Fists_Un_A_T01_Montage"), montage, 2.8666667f);
    register_sequence(remote_animation_assets_game_path(items + u"Fist/Attack/Untrained", u"A_Man_Fists_Un_A_T01"), sequence, 2.8666667f);
    // The two swords share direction names but not folders: one uses "Attacks", the other
    // "Attack". The difference is part of the paths and must be kept.
    for (const char16_t* direction : {u"R01", u"L01", u"B01", u"T01"}) {
        register_sequence(remote_animation_assets_game_path(items + u"Sword1H/Attacks/Untrained", u"A_Man_S1H_Un_A_" + std::u16string(direction) + u"_Montage"),
                          montage, 2.5f);
        register_sequence(remote_animation_assets_game_path(items + u"Sword2H/Attack/Untrained", u"A_Man_S2H_Un_A_" + std::u16string(direction) + u"_Montage"),
                          montage, 2.9f);
    }
    register_sequence(remote_animation_assets_game_path(items + u"Sword1H/Dodges/Untrained/RH", u"A_Man_S1H_Un_Dodge_RH_B"), sequence, 1.1666667f);
    register_sequence(remote_animation_assets_game_path(items + u"Sword2H/Dodges/Untrained/RH", u"A_Man_S2H_Un_Dodge_RH_B"), sequence, 1.1666667f);
    // Shared by the hit, knockback and defeat loops below, so a change to this list alters the
    // paths of all three.
    const char16_t* directions[4] = {u"F", u"B", u"L", u"R"};
    const std::pair<const char16_t*, const char16_t*> hit_families[3] = {
        {u"Fist", u"A_Man_Fists_Un_"}, {u"Sword1H", u"A_Man_S1H_Un_"}, {u"Sword2H", u"A_Man_S2H_Un_"}};
    // Three families, two hands and four directions make 24 montages, for example
    // "A_Man_Fists_Un_RH_Hit_SupAr_F_Montage" under "Fist/Hits/SupAr/Untrained". The prefix is
    // wrapped in a string first because two character pointers cannot be added.
    for (const auto& [family, prefix] : hit_families)
        for (const char16_t* hand : {u"RH", u"LH"})
            for (const char16_t* d : directions)
                register_sequence(remote_animation_assets_game_path(items + family + u"/Hits/SupAr/Untrained",
                                            std::u16string(prefix) + hand + u"_Hit_SupAr_" + d + u"_Montage"),
                                  montage, 1.6333333f);
    // The whole subfolder is kept in the table because the rows differ in shape: the unarmed one
    // lies under "NoWeapon" without a trailing "Untrained", and its prefix is "A_Man_NWpn_" rather
    // than the fist one used for hits.
    const std::pair<const char16_t*, const char16_t*> knockbacks[3] = {{u"NoWeapon/Hits/Knockback", u"A_Man_NWpn_"},
                                                                       {u"Sword1H/Hits/Knockback/Untrained", u"A_Man_S1H_Un_"},
                                                                       {u"Sword2H/Hits/Knockback/Untrained", u"A_Man_S2H_Un_"}};
    for (const auto& [folder, prefix] : knockbacks)
        for (const char16_t* d : directions)
            register_sequence(remote_animation_assets_game_path(items + folder, std::u16string(prefix) + u"Hit_Knockback_" + d + u"_Montage"), montage, 7.0f);
    const std::u16string defeated = items + u"NoWeapon/Hits/Defeated";
    for (const char16_t* d : directions)
        register_sequence(remote_animation_assets_game_path(defeated, u"A_Man_NWpn_Hit_Defeated_Push_Humanoid_" + std::u16string(d) + u"_In"), sequence, 2.0f);
    // The loop and the final part exist once, without a direction; only the "_In" parts come in
    // four.
    register_sequence(remote_animation_assets_game_path(defeated, u"A_Man_NWpn_Hit_Defeated_Push_Humanoid_Loop_01"), sequence, 11.1f);
    register_sequence(remote_animation_assets_game_path(defeated, u"A_Man_NWpn_Hit_Defeated_Push_Humanoid_Out"), sequence, 5.6f);
    // The montages the local character plays for its own defeat.
    register_sequence(remote_animation_assets_game_path(defeated, u"A_Man_NWpn_Hit_Defeated_Push_Humanoid_F_In_Montage"), montage, 1.2f);
    // The forward montage is registered on its own above because it is 1.2 long, against 1.3 for
    // these three.
    for (const char16_t* d : {u"B", u"L", u"R"})
        register_sequence(remote_animation_assets_game_path(defeated, u"A_Man_NWpn_Hit_Defeated_Push_Humanoid_" + std::u16string(d) + u"_In_Montage"), montage, 1.3f);
    register_sequence(remote_animation_assets_game_path(defeated, u"A_Man_NWpn_Hit_Defeated_Push_Humanoid_Loop_01_Montage"), montage, 11.1f);
    // Shorter than the sequence of the same name, 4.8 against 5.6, so a montage's length must not
    // be taken from its sequence.
    register_sequence(remote_animation_assets_game_path(defeated, u"A_Man_NWpn_Hit_Defeated_Push_Humanoid_Out_Montage"), montage, 4.8f);
}

// The draw and sheath animations of the melee weapons, the fists and the torch.
void register_draw_assets() {
    const std::u16string items = u"/Game/AnimLibrary/Humanoid/Man/Items/";
    const char16_t* sequence = u"/Script/Engine.AnimSequence";
    const char16_t* montage = u"/Script/Engine.AnimMontage";
    // One weapon's pair of sequences. The folder is relative to the items folder, and drawing and
    // sheathing have separate lengths in seconds.
    struct Draw {
        const char16_t* folder;
        const char16_t* draw;
        const char16_t* sheath;
        float draw_s, sheath_s;
    };
    // Folders are spelled out because they follow no single pattern: the one-handed mace uses
    // "Trained" and the torch has no such level. The size is explicit, so it must change with the
    // rows; a larger size than the rows fill would leave null names for the loop below to read.
    const Draw draws[8] = {
        {u"Sword1H/Draw/Untrained", u"A_Man_S1H_Un_Draw", u"A_Man_S1H_Un_Shelve", 1.2333333f, 2.0f},
        {u"Sword2H/Draw/Untrained", u"A_Man_S2H_Un_DrawBack", u"A_Man_S2H_Un_ShelveBack", 1.8f, 2.3666667f},
        {u"Axe1H/Draw/Untrained", u"A_Man_A1H_Un_Draw", u"A_Man_A1H_Un_Shelve", 1.2333333f, 2.0f},
        {u"Axe2H/Draw/Untrained", u"A_Man_A2H_Un_DrawBack", u"A_Man_A2H_Un_ShelveBack", 1.8f, 2.3666667f},
        {u"Mace1H/Draw/Trained", u"A_Man_M1H_Tr_Draw", u"A_Man_M1H_Tr_Shelve", 1.2333333f, 2.0f},
        {u"Mace2H/Draw/Untrained", u"A_Man_M2H_Un_DrawBack", u"A_Man_M2H_Un_ShelveBack", 1.8f, 2.3666667f},
        {u"Fist/Draw/Untrained", u"A_Man_Fists_Un_Draw", u"A_Man_Fists_Un_Shelve", 1.3f, 2.0f},
        {u"Torch1H/Draw", u"A_Man_T1H_Draw", u"A_Man_T1H_Shelve", 1.2333333f, 2.0f},
    };
    for (const Draw& d : draws) {
        register_sequence(remote_animation_assets_game_path(items + d.folder, d.draw), sequence, d.draw_s);
        register_sequence(remote_animation_assets_game_path(items + d.folder, d.sheath), sequence, d.sheath_s);
    }
    // Only these three have montages. Their lengths repeat those of the matching sequences in the
    // table, so change both together.
    register_sequence(remote_animation_assets_game_path(items + u"Sword1H/Draw/Untrained", u"A_Man_S1H_Un_Draw_Montage"), montage, 1.2333333f);
    register_sequence(remote_animation_assets_game_path(items + u"Sword2H/Draw/Untrained", u"A_Man_S2H_Un_DrawBack_Montage"), montage, 1.8f);
    register_sequence(remote_animation_assets_game_path(items + u"Sword2H/Draw/Untrained", u"A_Man_S2H_Un_ShelveBack_Montage"), montage, 2.3666667f);
}

// The mod's overlay blueprint: one anim class whose variables the presentation writes.
void register_overlay_class() {
    // The "_C" ending names the class a blueprint generates, not the blueprint asset, so a gate
    // for this overlay must be set on the path with that ending.
    const std::u16string path = u"/Game/VekMP/Animation/ABP_VekMPRemoteMeleeOverlay.ABP_VekMPRemoteMeleeOverlay_C";
    // The class itself is the loaded object: it is built when the loader runs, and a refused load
    // builds nothing.
    E::register_asset(path, [path](UPackage*, FName) -> UObject* {
        if (!gate_open(path)) return nullptr;
        E::ClassBuilder builder(path, find_class(u"/Script/Engine.AnimInstance"));
        // The scalar inputs. Properties are found by name, so these spellings must agree with the
        // code that writes them.
        for (const char16_t* name : {u"VekMPFullBodyAlpha", u"VekMPReadyAlpha", u"VekMPReadyFullBodyAlpha", u"VekMPUpperBodyAlpha",
                                     u"VekMPUpperBodyTime", u"VekMPReadyTime", u"VekMPBlendX", u"VekMPBlendY", u"VekMPPlayRate", u"VekMPCrouchAlpha", u"VekMPCrouchIdleTime",
                                     u"VekMPCrouchForwardTime", u"VekMPCrouchBackTime", u"VekMPCrouchLeftTime", u"VekMPCrouchRightTime",
                                     u"VekMPCrouchBackWeight", u"VekMPCrouchRightWeight", u"VekMPCrouchSideWeight", u"VekMPCrouchMoveWeight"})
            builder.add(E::Prop::Float(name));
        builder.add(E::Prop::Byte(u"RootMotionMode"));
        // The asset inputs are object references, unlike the alphas, weights and times above.
        for (const char16_t* name : {u"VekMPBlendSpace", u"VekMPUpperBodySequence", u"VekMPReadySequence", u"VekMPCrouchIdle", u"VekMPCrouchForward", u"VekMPCrouchBack", u"VekMPCrouchLeft",
                                     u"VekMPCrouchRight"})
            builder.add(E::Prop::Object(name, nullptr));
        return builder.finish();
    });
}

// The mod's bow blueprint: the string's place as a vector variable.
void register_bow_visual_class() {
    const std::u16string path = u"/Game/VekMP/Animation/ABP_VekMPRemoteBowVisual.ABP_VekMPRemoteBowVisual_C";
    E::register_asset(path, [path](UPackage*, FName) -> UObject* {
        if (!gate_open(path)) return nullptr;
        // A full vector struct rather than three floats, so the location is read and written as
        // one value.
        return E::ClassBuilder(path, find_class(u"/Script/Engine.AnimInstance")).add(E::Prop::Struct(u"VekMPStringLocation", E::vector_struct())).finish();
    });
}

}  // namespace

// Replaces any gate already set for the path, so its refusal count returns to 0. Passing false and
// 0 opens the path again, unless it is listed as missing.
void sim_asset_gate(std::u16string_view object_path, bool fail, int late_loads) {
    gates()[std::u16string(object_path)] = Gate{fail, late_loads};
}

// Drops the refusal counts along with the gates; missing assets stay refused.
void clear_sim_asset_gates() { gates().clear(); }

// Gives 0 for a path without a gate. Refusals of a missing asset are not counted here, only
// printed.
int sim_asset_gate_refusals(std::u16string_view object_path) {
    const auto it = gates().find(std::u16string(object_path));
    return it == gates().end() ? 0 : it->second.refused;
}

// The paths form a set, so naming the same one twice changes nothing.
void sim_missing_asset(std::u16string_view object_path) { missing_assets().emplace(object_path); }

// Not a pure query: it counts as a load, so it uses up one of the late loads, raises the refusal
// count or prints the missing-asset line just as a loader would.
bool sim_asset_gate_open(std::u16string_view object_path) { return gate_open(std::u16string(object_path)); }

void register_remote_animation_assets() {
    // Gates left from an earlier level would otherwise hold back assets in this one. It also means
    // a gate has to be set after this call, since one set before is wiped.
    clear_sim_asset_gates();
    register_locomotion_assets();
    register_combat_assets();
    register_draw_assets();
    register_overlay_class();
    register_bow_visual_class();
}

}  // namespace VekSim
