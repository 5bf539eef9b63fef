// Animation assets of the remote players' interactions and scripted animations, with the lengths
// of the game's montages, and the prop meshes shown in their hands.
#include "sim/content/content.hpp"

namespace VekSim {

namespace {

std::u16string game_path(std::u16string_view folder, std::u16string_view name) {
    return std::u16string(folder) + u"/" + std::u16string(name) + u"." + std::u16string(name);
}

// A montage or sequence with its length (the windows the presentation plays are seconds into it).
void register_animation(const std::u16string& path, bool montage, float length) {
    E::register_asset(path, [path, montage, length](UPackage* package, FName name) -> UObject* {
        if (!sim_asset_gate_open(path)) return nullptr;
        UClass* cls = find_class(montage ? u"/Script/Engine.AnimMontage" : u"/Script/Engine.AnimSequence");
        UObject* asset = NewObject<UObject>(package, cls, name, RF_Public | RF_Standalone);
        E::fields(asset).set<float>(u"SequenceLength", length);
        return asset;
    });
}

}  // namespace

void register_remote_action_assets() {
    const std::u16string man = u"/Game/AnimLibrary/Humanoid/Man";
    // Interactions (the mining, sitting and winch montages hold their entry, loop and exit one
    // after the other).
    register_animation(game_path(man + u"/Actions/Mining", u"Human_Pickaxe_Montage"), true, 14.533334f);
    register_animation(game_path(man + u"/Living/Sit", u"Man_Digger_Sit_Montage"), true, 452.13925f);
    register_animation(game_path(man + u"/Actions/Consumefood", u"A_Man_ConsumeFood_02"), false, 3.033f);
    register_animation(game_path(man + u"/Actions/ConsumePotions", u"A_Man_ConsumePotions_02"), false, 2.167f);
    register_animation(game_path(man + u"/Actions/ConsumeWeed", u"A_Man_Smoke_L_02"), false, 4.333f);
    register_animation(game_path(man + u"/Actions/Door", u"Man_OpenDoor_Montage"), true, 3.0f);
    register_animation(game_path(man + u"/Actions/Door", u"Man_CloseDoor_Left_Montage"), true, 1.5f);
    register_animation(game_path(man + u"/Actions/Triggers", u"NH_Trigger_Winch_Montage"), true, 42.13332f);
    // Scripted (ambient) animations of the first catalogue rows.
    register_animation(game_path(man + u"/Living/Idle", u"Man_Idle_CrossArms_02_Montage"), true, 3.47f);
    for (const char16_t* name : {u"Pray", u"Meditate", u"Warmhands", u"Exhausted", u"Dance", u"Smalltalk", u"Guard"})
        register_animation(game_path(man + u"/Living/Ambient", u"Man_Ambient_" + std::u16string(name) + u"_Montage"), true, 4.0f);
    // Prop meshes: the pickaxe of mining and the consumables.
    UClass* static_mesh = find_class(u"/Script/Engine.StaticMesh");
    for (const char16_t* path : {u"/Game/Assets/Items/Weapons/2Handed/SM_ItMw_2H_Axe_Pickaxe.SM_ItMw_2H_Axe_Pickaxe",
                                 u"/Game/Assets/Items/Food/SM_ItFo_Apple.SM_ItFo_Apple",
                                 u"/Game/Assets/Items/Herb/SM_ItFo_Plants_Herb_01_Food.SM_ItFo_Plants_Herb_01_Food",
                                 u"/Game/Assets/Items/Potion/SM_ItFo_Potion_Mana_03_visual.SM_ItFo_Potion_Mana_03_visual",
                                 u"/Game/Assets/Items/Food/SM_ItFo_Potion_Water_01_Visual.SM_ItFo_Potion_Water_01_Visual",
                                 u"/Game/Assets/Items/Herb/SM_ItMi_Joint_01.SM_ItMi_Joint_01",
                                 u"/Game/Assets/Items/Potion/SM_ItFo_Potion_Health_01_Visual.SM_ItFo_Potion_Health_01_Visual",
                                 u"/Game/Assets/Items/Material/SM_ItMi_Smith_Swordraw.SM_ItMi_Smith_Swordraw",
                                 u"/Game/Assets/Items/Material/SM_ItMi_Smith_Swordrawhot.SM_ItMi_Smith_Swordrawhot"})
        E::register_asset(path, static_mesh);
}

}  // namespace VekSim
