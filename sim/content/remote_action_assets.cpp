// Animation assets of the remote players' interactions and scripted animations, with the lengths
// of the game's montages, and the prop meshes shown in their hands.
#include <utility>

#include "sim/content/ambient_assets.hpp"
#include "sim/content/content.hpp"

namespace VekSim {

namespace {

// Fills the engine's asset table with the animations and prop meshes that remote players' actions
// refer to by path. Registration stores a path with a loader or a class. For animations and
// scripted props, the loader checks the asset's gate when it runs, then creates an empty object of
// the right class, and animations also receive their length. Tables of folder and name pairs are
// turned into object paths of the form folder/name.name, which serve as the keys. The consumable
// and pickaxe meshes go in before the scripted props, because only the scripted prop helper skips
// paths that are already present.
std::u16string game_path(std::u16string_view folder, std::u16string_view name) {
    return std::u16string(folder) + u"/" + std::u16string(name) + u"." + std::u16string(name);
}

// A montage or sequence with its length (the windows the presentation plays are seconds into it).
void remote_action_assets_register_animation(const std::u16string& path, bool montage, float length) {
    // The loader runs after this function has returned, so path, montage and length are captured
    // by value. Callers often pass a temporary string built by game_path, and a captured reference
    // to it would dangle. There is no has_asset test here, unlike in register_mesh, so a path
    // passed twice reaches register_asset twice.
    E::register_asset(path, [path, montage, length](UPackage* package, FName name) -> UObject* {
        // The gate is asked when the asset is loaded, not when it is registered, so the
        // registration itself does not depend on the gate's state. While the gate is shut the
        // loader yields null instead of an object.
        if (!sim_asset_gate_open(path)) return nullptr;
        // Only the flag picks the class; the name is not inspected. A montage entered with false
        // would become an AnimSequence under a montage's path, so the flag has to match the asset
        // in every table below.
        UClass* cls = find_class(montage ? u"/Script/Engine.AnimMontage" : u"/Script/Engine.AnimSequence");
        UObject* asset = NewObject<UObject>(package, cls, name, RF_Public | RF_Standalone);
        // The object holds no tracks or sections from here, just its length in seconds, written by
        // property name. For example, the pickaxe montage reports 14.533334.
        E::fields(asset).set<float>(u"SequenceLength", length);
        return asset;
    });
}


// A mesh asset (unless another part of the game has it), held back while its gate is shut. The
// table of assets outlives an engine boot, so the class is looked up when the asset loads.
void register_mesh(const std::u16string& path, const char16_t* class_path) {
    // The first registration wins: an existing entry keeps its own class and loader, and this call
    // changes nothing. Callers can therefore list a mesh that is also registered elsewhere.
    if (E::has_asset(path)) return;
    // path is copied into the loader, but class_path is captured as a bare pointer. It must point
    // to text that lives as long as the asset table, which holds for the string literals passed
    // below and would not hold for the buffer of a local string.
    E::register_asset(path, [path, class_path](UPackage* package, FName name) -> UObject* {
        if (!sim_asset_gate_open(path)) return nullptr;
        return NewObject<UObject>(package, find_class(class_path), name, RF_Public | RF_Standalone);
    });
}

// The props of scripted work actions: static and skeletal meshes and the skeletal props' montages
// (the ambient montages of the work actions are the catalogue's, registered below).
void register_scripted_prop_assets() {
    // These class paths are literals with static storage, so the pointers kept by the mesh loaders
    // stay valid after this function returns.
    const char16_t* static_mesh = u"/Script/Engine.StaticMesh";
    const char16_t* skeletal_mesh = u"/Script/Engine.SkeletalMesh";
    // Entries are complete object paths, with the asset name repeated after the dot, since they do
    // not go through game_path. The two halves must stay equal when an entry is edited.
    const char16_t* static_props[] = {
        u"/Game/Assets/Environment/General/Decoration/SM_AlchemySpoon.SM_AlchemySpoon",
        u"/Game/Assets/Items/Writing/SM_Note_Anim_Left.SM_Note_Anim_Left",
        u"/Game/Assets/Environment/Doors_Puzzles/SM_Writing_Feather_Anim.SM_Writing_Feather_Anim",
        u"/Game/Assets/Items/Misc/SM_Hammer_02.SM_Hammer_02",
        u"/Game/Assets/Items/Misc/SM_Anim_Stuff_Brush.SM_Anim_Stuff_Brush",
        u"/Game/Assets/Items/Food/SM_ItFo_Whitemeat_Thigh.SM_ItFo_Whitemeat_Thigh",
        u"/Game/Assets/Items/Misc/SM_ItMi_Coop.SM_ItMi_Coop",
        u"/Game/Assets/Environment/World_Zones/Mine/General/SM_Ore_Anim_02.SM_Ore_Anim_02",
        u"/Game/Assets/Environment/General/Industry/SM_Cutting_Axe.SM_Cutting_Axe",
        u"/Game/Assets/Environment/World_Zones/New_Camp/General/SM_Rice_Field_Plant_Anim.SM_Rice_Field_Plant_Anim",
        u"/Game/Assets/Items/Weapons/2Handed/SM_ItMw_2H_Axe_Pickaxe.SM_ItMw_2H_Axe_Pickaxe",
        u"/Game/Assets/Environment/General/Food/SM_RiceSeeding_Bag.SM_RiceSeeding_Bag",
        u"/Game/Assets/Environment/General/Industry/SM_Hammer_Forge.SM_Hammer_Forge",
        u"/Game/Assets/Items/Material/SM_ItMi_Smith_Swordrawhot.SM_ItMi_Smith_Swordrawhot",
        u"/Game/Assets/Items/Material/SM_ItMi_Smith_Swordblade.SM_ItMi_Smith_Swordblade",
        u"/Game/Assets/Environment/General/Industry/SM_Leather_Tanning_Knif_Man.SM_Leather_Tanning_Knif_Man",
        u"/Game/Assets/Environment/General/Weapons/SM_HuntingKnife_01.SM_HuntingKnife_01",
        u"/Game/Assets/Environment/General/Industry/SM_Workbench_Wood_A.SM_Workbench_Wood_A",
        u"/Game/Assets/Environment/General/Industry/SM_Whetstone.SM_Whetstone",
        u"/Game/Assets/Items/Weapons/1Handed/SM_ItMw_1H_Sword_Old_01.SM_ItMw_1H_Sword_Old_01",
        u"/Game/Assets/Items/Food/SM_ItFo_Potion_Beer.SM_ItFo_Potion_Beer",
        u"/Game/Assets/Items/Food/SM_ItFo_Potion_Beer_Visual.SM_ItFo_Potion_Beer_Visual",
        u"/Game/Assets/Items/Food/SM_ItFo_Crawlersoup.SM_ItFo_Crawlersoup",
        u"/Game/Assets/Environment/General/Decoration/SM_WoodenSpoon_06_V2.SM_WoodenSpoon_06_V2",
        u"/Game/Assets/Items/Herb/SM_ItMi_Joint_01.SM_ItMi_Joint_01",
        u"/Game/Assets/Items/Misc/SM_Anim_Lute.SM_Anim_Lute",
        u"/Game/Assets/Items/Rune/Practice/SM_ItAr_Rune_Practice.SM_ItAr_Rune_Practice",
        u"/Game/Assets/Items/Misc/SM_itAm_Arrow_02.SM_itAm_Arrow_02",
        u"/Game/Assets/Items/Weapons/2Handed/SM_ItMw_2H_Sword_Old_01.SM_ItMw_2H_Sword_Old_01"};
    for (const char16_t* path : static_props) register_mesh(path, static_mesh);
    // Skeletal meshes are kept in a separate list because the list decides the class. A path moved
    // to the other list would load as an object of the wrong mesh type.
    const char16_t* skeletal_props[] = {
        u"/Game/Assets/Environment/General/Containers/SK_OreBag_02.SK_OreBag_02",
        u"/Game/Assets/Environment/General/Industry/SK_Broom_Anim.SK_Broom_Anim",
        u"/Game/Assets/Environment/General/Furniture/SK_Crafting_Book.SK_Crafting_Book",
        u"/Game/Assets/Items/Writing/SK_ItWr_Read_Scroll_Anim.SK_ItWr_Read_Scroll_Anim",
        u"/Game/Assets/Items/Writing/SK_ItWr_Read_Note_Anim.SK_ItWr_Read_Note_Anim",
        u"/Game/Assets/Items/Weapons/Ranged/SK_ItRw_Bow_Small_01.SK_ItRw_Bow_Small_01"};
    for (const char16_t* path : skeletal_props) register_mesh(path, skeletal_mesh);
    const char16_t* prop_montages[] = {
        u"/Game/AnimLibrary/Humanoid/Man/Living/CountOre/OreMineBag_CountOre_Montage.OreMineBag_CountOre_Montage",
        u"/Game/AnimLibrary/Humanoid/Man/Living/CountOre/OreMineBag_CountOre_Idle_01_Montage.OreMineBag_CountOre_Idle_01_Montage",
        u"/Game/AnimLibrary/Humanoid/Man/Living/CountOre/DialogAnims/ObjectAnims/OreMineBag_CountOre_IdleBreaker_05_Montage.OreMineBag_CountOre_IdleBreaker_05_Montage",
        u"/Game/AnimLibrary/Humanoid/Man/Living/CountOre/DialogAnims/ObjectAnims/OreMineBag_CountOre_IdleBreaker_06_Montage.OreMineBag_CountOre_IdleBreaker_06_Montage",
        u"/Game/AnimLibrary/Humanoid/Man/Living/Sweep/Broom_Sweep_Montage.Broom_Sweep_Montage",
        u"/Game/AnimLibrary/Humanoid/Man/Living/SitCountOre/OreMineBag_Sit_CountOre_Montage.OreMineBag_Sit_CountOre_Montage",
        u"/Game/AnimLibrary/Humanoid/Man/Living/SitCountOre/DialogAnims/ObjectAnims/OreMineBag_Sit_CountOre_IdleBreaker_04_Montage.OreMineBag_Sit_CountOre_IdleBreaker_04_Montage",
        u"/Game/AnimLibrary/Humanoid/Man/Living/SitCountOre/DialogAnims/ObjectAnims/OreMineBag_Sit_CountOre_IdleBreaker_05_Montage.OreMineBag_Sit_CountOre_IdleBreaker_05_Montage",
        u"/Game/AnimLibrary/Humanoid/Man/Living/SitCountOre/DialogAnims/ObjectAnims/OreMineBag_Sit_CountOre_IdleBreaker_06_Montage.OreMineBag_Sit_CountOre_IdleBreaker_06_Montage",
        u"/Game/AnimLibrary/Humanoid/Man/Living/Sit_Readbook/Book_Sit_ReadBook_Montage.Book_Sit_ReadBook_Montage",
        u"/Game/AnimLibrary/Humanoid/Man/Living/Read/Scroll/Scroll_ReadScroll_Montage.Scroll_ReadScroll_Montage",
        u"/Game/AnimLibrary/Humanoid/Man/Living/Read/Note/ReadNote_Montage.ReadNote_Montage"};
    // These montages all get the same length of 10 seconds, while the tables in
    // register_remote_action_assets give a length per asset. Each literal becomes a temporary
    // string for the call, which the loader then copies.
    for (const char16_t* path : prop_montages) remote_action_assets_register_animation(path, true, 10.0f);
}

}  // namespace

// The one function here visible outside the file; the helpers sit in the unnamed namespace. It
// registers animations first and meshes last.
void register_remote_action_assets() {
    const std::u16string man = u"/Game/AnimLibrary/Humanoid/Man";
    // Interactions (the mining, sitting and winch montages hold their entry, loop and exit one
    // after the other).
    remote_action_assets_register_animation(game_path(man + u"/Actions/Mining", u"Human_Pickaxe_Montage"), true, 14.533334f);
    remote_action_assets_register_animation(game_path(man + u"/Living/Sit", u"Man_Digger_Sit_Montage"), true, 452.13925f);
    // False marks a plain sequence, so the entries with it load as AnimSequence, while the
    // montages around them pass true.
    remote_action_assets_register_animation(game_path(man + u"/Actions/Consumefood", u"A_Man_ConsumeFood_02"), false, 3.033f);
    remote_action_assets_register_animation(game_path(man + u"/Actions/ConsumePotions", u"A_Man_ConsumePotions_02"), false, 2.167f);
    remote_action_assets_register_animation(game_path(man + u"/Actions/ConsumeWeed", u"A_Man_Smoke_L_02"), false, 4.333f);
    remote_action_assets_register_animation(game_path(man + u"/Actions/Door", u"Man_OpenDoor_Montage"), true, 3.0f);
    remote_action_assets_register_animation(game_path(man + u"/Actions/Door", u"Man_CloseDoor_Left_Montage"), true, 1.5f);
    remote_action_assets_register_animation(game_path(man + u"/Actions/Triggers", u"NH_Trigger_Winch_Montage"), true, 42.13332f);
    // Scripted (ambient) animations: every action of the catalogue.
    for (const SimAmbientAsset& ambient : kSimAmbientAssets)
        remote_action_assets_register_animation(std::u16string(ambient.path), true, ambient.length);
    // Bows and crossbows: draw, shelve, idles, aim, drawn string, shoot, reload and the
    // relax-to-aim transition.
    const std::u16string bow = man + u"/Items/Bow", crossbow = man + u"/Items/Crossbow";
    // Each entry packs folder and asset name into one string, separated by a bar. The folder part
    // starts with a slash because bow and crossbow end without one. All of these are sequences.
    const std::pair<std::u16string, float> ranged[] = {
        {bow + u"/Draw/N|A_Man_Bow_N_Relax_Draw", 2.433f},
        {bow + u"/Draw/N|A_Man_Bow_N_Shelve_Relax", 3.333f},
        {bow + u"/Movement/Grounded/N/Idles|A_Man_Bow_N_Relax_Idle", 16.833f},
        {bow + u"/Movement/Grounded/N/Idles|A_Man_Bow_N_Relax_Moving", 16.833f},
        {bow + u"/Movement/Grounded/N/Idles|A_Man_Bow_N_Aim_Idle", 8.367f},
        {bow + u"/Movement/Grounded/N/Movement/Aim|A_Man_Bow_N_Run_Fw_Aim", 0.733f},
        {bow + u"/Movement/Grounded/N/Idles|A_Man_Bow_N_Aim_DrawnFullyString_Idle", 12.5f},
        {bow + u"/Movement/Grounded/N/Movement/DrawnFullyString|A_Man_Bow_N_Run_Fw_DrawnFullyString", 0.733f},
        {bow + u"/Transitions/N|A_Man_Bow_N_Aim_DrawnString", 4.333f},
        {bow + u"/Shoot/N|A_Man_Bow_N_Aim_Shoot_Reload_To_Aim", 1.5f},
        {bow + u"/Transitions/N|A_Man_Bow_Transition_N_Relax_to_N_Aim", 0.834f},
        {crossbow + u"/Draw/N|A_Man_Crossbow_N_Draw", 2.2f},
        {crossbow + u"/Draw/N|A_Man_Crossbow_N_Shelve_Relax", 1.667f},
        {crossbow + u"/Movement/Grounded/N/Idles|A_Man_Crossbow_N_Relax_Idle", 6.333f},
        {crossbow + u"/Movement/Grounded/N/Idles|A_Man_Crossbow_N_Relax_Idle_Moving", 6.333f},
        {crossbow + u"/Movement/Grounded/N/Idles|A_Man_Crossbow_N_Aim_Idle", 6.0f},
        {crossbow + u"/Shoot/N|A_Man_Crossbow_N_Aim_Shoot", 0.5f},
        {crossbow + u"/Shoot/N|A_Man_Crossbow_N_Relax_Reload_Un", 4.9f},
    };
    for (const auto& [entry, length] : ranged) {
        // For the first entry the folder becomes man + "/Items/Bow/Draw/N" and the name
        // A_Man_Bow_N_Relax_Draw, which game_path writes twice around a dot. An entry without a
        // bar raises no error: find gives npos, npos + 1 wraps to 0, and the whole text is used as
        // both folder and name, giving a useless path.
        const std::size_t bar = entry.find(u'|');
        remote_action_assets_register_animation(game_path(entry.substr(0, bar), entry.substr(bar + 1)), false, length);
    }
    // Rune casts: each spell's cast montage (cast-in, charge levels, release one after the
    // other), the fire ball's launch montage, and the rune and scroll sequences.
    const std::u16string anims = man + u"/Items/RuneScrolls/Cast/Anims/";
    // A cast montage's length is the sum of its sequences in the runes table. Firebolt is 0.8667 +
    // 0.3333 + 0.6667 = 1.8667. Fireball adds its in, three charges, two transitions and launch-in
    // to 3.8333; its 1.33 second rune-out is left to the separate launch montage. Ice block, light
    // and fist of wind include their rune-out in the sum. Change a length in both tables together.
    const std::pair<const char16_t*, float> montages[] = {
        {u"Fire/Firebolt|A_Man_Firebolt_Cast_Montage", 1.8667f},   {u"Ice/Icebolt|A_Man_Icebolt_Cast_Montage", 2.3333f},
        {u"Fire/Fireball|A_Man_Fireball_Cast_Montage", 3.8333f},   {u"Fire/Fireball|A_Man_Fireball_Launch_Montage", 1.33f},
        {u"Electric/BallLightning|A_Man_BallLightning_Cast_Montage", 6.8333f}, {u"Ice/IceBlock|A_Man_IceBlock_Cast_Montage", 3.6f},
        {u"Light|A_Man_Light_Cast_Montage", 3.2f},                  {u"Wind/FistOfWind|A_Man_FistOfWind_Cast_Montage", 2.1667f},
    };
    for (const auto& [entry, length] : montages) {
        // The table holds raw pointers, so the entry is copied into a string to get find and
        // substr. Here anims already ends with a slash, so folders start without one, unlike the
        // bow entries: "Light" gives ".../Cast/Anims/Light".
        const std::u16string text = entry;
        const std::size_t bar = text.find(u'|');
        remote_action_assets_register_animation(game_path(anims + text.substr(0, bar), text.substr(bar + 1)), true, length);
    }
    // The ball lightning folder and its sequence names are spelled differently. Both are part of
    // the lookup key, so altering either registers a different path.
    const std::pair<const char16_t*, float> runes[] = {
        {u"Equip|A_Man_Equip_ScrollRune_In", 1.3333f}, {u"Equip|A_Man_Unequip_ScrollRune_Out", 1.6f},
        {u"Movement/Idle|A_Man_IdleScrollRune", 6.1667f}, {u"Fire/Firebolt|A_Man_Firebolt_In", 0.8667f},
        {u"Fire/Firebolt|A_Man_Firebolt_Charge", 0.3333f}, {u"Fire/Firebolt|A_Man_FireboltLaunch_In", 0.6667f},
        {u"Ice/Icebolt|A_Man_Icebolt_In", 1.0f}, {u"Ice/Icebolt|A_Man_Icebolt_Charge", 0.8333f}, {u"Ice/Icebolt|A_Man_IceboltLaunch_In", 0.5f},
        {u"Fire/Fireball|A_Man_Fireball_In", 1.3333f}, {u"Fire/Fireball|A_Man_Fireball_Charge01", 0.1667f},
        {u"Fire/Fireball|A_Man_Fireball_Transition01", 0.3f}, {u"Fire/Fireball|A_Man_Fireball_Charge02", 0.7f},
        {u"Fire/Fireball|A_Man_Fireball_Transition02", 0.4f}, {u"Fire/Fireball|A_Man_Fireball_Charge03", 0.6f},
        {u"Fire/Fireball|A_Man_FireballLaunch_In", 0.3333f}, {u"Fire/Fireball|A_Man_FireballLaunchRune_Out", 1.33f},
        {u"Electric/BallLightning|A_Man_BallLighting_In", 2.0667f}, {u"Electric/BallLightning|A_Man_BallLighting_Charge01", 1.0f},
        {u"Electric/BallLightning|A_Man_BallLighting_Charge02", 1.0333f}, {u"Electric/BallLightning|A_Man_BallLighting_Charge03", 1.0333f},
        {u"Electric/BallLightning|A_Man_BallLighting_Charge04", 1.0333f}, {u"Electric/BallLightning|A_Man_BallLightingLaunch_In", 0.6667f},
        {u"Ice/IceBlock|A_Man_IceBlock_In", 1.5f}, {u"Ice/IceBlock|A_Man_IceBlockCharge", 0.3333f}, {u"Ice/IceBlock|A_Man_IceBlockLaunch", 0.5f},
        {u"Ice/IceBlock|A_Man_IceBlockLaunchRune_Out", 1.2667f}, {u"Light|A_Man_Light_In", 1.8667f}, {u"Light|A_Man_LightCharge", 0.1333f},
        {u"Light|A_Man_LightLaunch", 0.4667f}, {u"Light|A_Man_LightLaunchRune_Out", 0.7333f},
        {u"Wind/FistOfWind|A_Man_FistOfWind_In", 0.7333f}, {u"Wind/FistOfWind|A_Man_FistOfWindCharge", 0.1333f},
        {u"Wind/FistOfWind|A_Man_FistOfWindLaunch", 0.5333f}, {u"Wind/FistOfWind|A_Man_FistOfWindLaunchRune_Out", 0.7667f},
    };
    for (const auto& [entry, length] : runes) {
        const std::u16string text = entry;
        const std::size_t bar = text.find(u'|');
        // Same split as for the montages, but with false, so the single phases of a cast load as
        // sequences beside the montage that covers them.
        remote_action_assets_register_animation(game_path(anims + text.substr(0, bar), text.substr(bar + 1)), false, length);
    }
    // Prop meshes: the pickaxe of mining and the consumables.
    UClass* static_mesh = find_class(u"/Script/Engine.StaticMesh");
    // These paths are registered directly with the class, without a has_asset test or a gate check
    // of their own.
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
    // Runs after the loop above because three meshes are in both lists: the pickaxe, the joint and
    // Swordrawhot. register_mesh finds them present and leaves them alone. In the reverse order
    // the loop, which does not check, would register them a second time.
    register_scripted_prop_assets();
}

}  // namespace VekSim
