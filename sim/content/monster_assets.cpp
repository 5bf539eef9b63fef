// The game's creature assets that server monster proxies are dressed with: per creature its
// skeletal mesh, animation blueprint class, idle/run/attack/hit/death sequences and attack, hit and
// death sound events, in the game's folder layout.
#include <string>

#include "sim/content/content.hpp"

namespace VekSim {

namespace {

// The folder must end in a slash, since nothing is put between it and the name. Folder "/Game/X/"
// with name "SK_Wolf_Adult" gives "/Game/X/SK_Wolf_Adult.SK_Wolf_Adult"; a suffix such as "_C"
// lands only on the object name after the dot.
std::u16string monster_assets_asset_path(const std::u16string& folder, const std::u16string& name, std::u16string_view suffix = {}) {
    return folder + name + u"." + name + std::u16string(suffix);
}

// The folder and variant strings build every path, so they must match the game's spelling: "Wolf"
// and "Adult" give the stem "Wolf_Adult".
void register_creature(const std::u16string& folder, const std::u16string& variant) {
    const std::u16string stem = folder + u"_" + variant;
    E::register_asset(monster_assets_asset_path(u"/Game/Assets/Characters/Creatures/" + folder + u"/", u"SK_" + stem),
                      find_class(u"/Script/Engine.SkeletalMesh"));
    const std::u16string anim = u"/Game/AnimLibrary/Creatures/" + folder + u"/" + variant + u"/";
    const std::u16string blueprint = monster_assets_asset_path(anim, stem + u"_AnimBP", u"_C");
    // The path is captured by value because the factory outlives this call, and the class is built
    // under the same path it is registered with.
    E::register_asset(blueprint, [blueprint](UPackage*, FName) -> UObject* {
        return E::ClassBuilder(blueprint, find_class(u"/Script/Engine.AnimInstance")).finish();
    });
    const std::pair<const char16_t*, const char16_t*> sequences[] = {{u"Movement/Idles/Breath/", u"Idle_Breath"},
                                                                     {u"Movement/Grounded/N/Run/", u"RunFwd"},
                                                                     {u"Combat/Attacks/", u"TopAttack01"},
                                                                     {u"Combat/Hits/SupAr/", u"N_Hit_SupAr_F"},
                                                                     {u"Combat/Death/", u"Death"}};
    for (const auto& [sub, name] : sequences)
        E::register_asset(monster_assets_asset_path(anim + sub, u"A_" + stem + u"_" + name), find_class(u"/Script/Engine.AnimSequence"));
    // Sound paths carry the creature but not the variant, so two variants of one creature would
    // register the same three events.
    for (const char16_t* sound : {u"Attack", u"Hit", u"Death"})
        E::register_asset(monster_assets_asset_path(u"/Game/FMOD/Events/SFX/Creatures/" + folder + u"/", u"SFX_CREA_" + folder + u"_" + sound),
                          find_class(u"/Script/FMODStudio.FMODEvent"));
}

}  // namespace

// The scavenger's skeletal mesh path registered here is the same one mount_content.cpp uses for
// its mount.
void register_monster_assets() {
    register_creature(u"Scavenger", u"Adult");
    register_creature(u"Wolf", u"Adult");
}

}  // namespace VekSim
