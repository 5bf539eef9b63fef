/*
 * Holds a constant table with one row per monster kind and builds the engine asset paths from such
 * a row. A caller looks a row up by id and passes it to the path functions, which share three
 * helpers so that the naming scheme stands in one place. Animations and sounds that the row's bit
 * masks leave out give an empty path instead of a name. Nothing here changes after start-up, so
 * the functions can be called in any order.
 */
#include "mod/identity/monster_kinds.hpp"

namespace VekMP {

namespace {

// Bit n stands for the MonsterAnimation of value n, from Idle at bit 0 to Death at bit 4. 0x13 is
// binary 10011: Idle, Run and Death, without Attack (bit 2) and Hit (bit 3).
constexpr std::uint8_t kAllAnimations = 0x1F, kIdleRun = 0x03, kNoAttackHit = 0x13;
// Bit n stands for the MonsterSound of value n; 0x06 is binary 110, Hit and Death without Attack.
constexpr std::uint8_t kAllSounds = 0x07, kNoAttackSound = 0x06, kNoSounds = 0;

// Rows fill MonsterKind in member order, and most columns are plain floats, so two swapped values
// still compile. Ids must stay unique because the lookup returns the first match. A folder may
// repeat, as Golem does with Fire, Ice and Stone; the folder and variant together select the mesh.
// The two rows without ground snap, bloodfly and harpy, are also the ones with a positive mesh_z.
constexpr MonsterKind kMonsterKinds[] = {
    {1, "scavenger", u"Scavenger", u"Adult", kAllAnimations, kAllSounds, -79.29004f, 35.0f, 80.0f, 20.0f, 540.0f, 1.0f, 1.45f, 1.8f, 300.0f, true, 40.0f},
    {2, "molerat", u"Molerat", u"Adult", kAllAnimations, kAllSounds, -70.04715f, 33.0f, 70.0f, 10.0f, 480.0f, 1.0f, 1.4f, 1.8f, 260.0f, true, 30.0f},
    {3, "wolf", u"Wolf", u"Adult", kAllAnimations, kAllSounds, -45.0f, 27.0f, 45.0f, 10.0f, 720.0f, 1.0f, 1.7f, 1.9f, 420.0f, true, 40.0f},
    {4, "bloodfly", u"Bloodfly", u"Adult", kAllAnimations, kAllSounds, 65.0f, 42.0f, 80.0f, 65.0f, 720.0f, 1.0f, 1.75f, 1.9f, 360.0f, false, 30.0f},
    {5, "meatbug", u"Meatbug", u"Adult", kNoAttackHit, kNoAttackSound, -18.471827f, 14.0f, 14.0f, 0.0f, 360.0f, 1.0f, 1.0f, 1.0f, 140.0f, true, 20.0f},
    {6, "adult_troll", u"Troll", u"Adult", kAllAnimations, kAllSounds, -205.0f, 110.0f, 205.0f, 71.75f, 540.0f, 1.0f, 1.35f, 1.6f, 300.0f, true, 120.0f},
    {7, "biter", u"Biter", u"Adult", kAllAnimations, kAllSounds, -92.0f, 40.0f, 92.0f, 32.2f, 720.0f, 1.0f, 1.35f, 1.6f, 410.0f, true, 40.0f},
    {8, "bloodhound", u"Bloodhound", u"Adult", kAllAnimations, kAllSounds, -74.0f, 38.0f, 74.0f, 25.9f, 720.0f, 1.0f, 1.35f, 1.6f, 440.0f, true, 45.0f},
    {9, "fire_demon", u"Demon", u"Fire", kAllAnimations, kAllSounds, -205.0f, 65.0f, 205.0f, 71.75f, 540.0f, 1.0f, 1.35f, 1.6f, 360.0f, true, 90.0f},
    {10, "fire_golem", u"Golem", u"Fire", kAllAnimations, kAllSounds, -155.0f, 75.0f, 155.0f, 54.25f, 540.0f, 1.0f, 1.35f, 1.6f, 285.0f, true, 100.0f},
    {11, "green_goblin", u"Goblin", u"Green", kAllAnimations, kAllSounds, -65.0f, 28.0f, 65.0f, 22.75f, 540.0f, 1.0f, 1.35f, 1.6f, 390.0f, true, 35.0f},
    {12, "harpy", u"Harpy", u"Adult", kAllAnimations, kAllSounds, 76.0f, 40.0f, 95.0f, 76.0f, 720.0f, 1.0f, 1.35f, 1.6f, 460.0f, false, 50.0f},
    {13, "ice_golem", u"Golem", u"Ice", kAllAnimations, kAllSounds, -170.0f, 75.0f, 170.0f, 59.5f, 540.0f, 1.0f, 1.35f, 1.6f, 280.0f, true, 100.0f},
    {14, "juvenile_troll", u"Troll", u"Juvenile", kAllAnimations, kAllSounds, -158.0f, 90.0f, 158.0f, 55.3f, 540.0f, 1.0f, 1.35f, 1.6f, 330.0f, true, 80.0f},
    {15, "lesser_demon", u"Demon", u"Lesser", kAllAnimations, kAllSounds, -205.0f, 65.0f, 205.0f, 71.75f, 540.0f, 1.0f, 1.35f, 1.6f, 365.0f, true, 60.0f},
    {16, "lizard", u"Lizard", u"Adult", kAllAnimations, kAllSounds, -45.0f, 42.0f, 45.0f, 15.75f, 540.0f, 1.0f, 1.35f, 1.6f, 390.0f, true, 40.0f},
    {17, "fire_lizard", u"Lizard", u"Fire", kAllAnimations, kAllSounds, -75.0f, 50.0f, 75.0f, 26.25f, 720.0f, 1.0f, 1.35f, 1.6f, 400.0f, true, 40.0f},
    {18, "lurker", u"Lurker", u"Adult", kAllAnimations, kAllSounds, -79.0f, 52.0f, 79.0f, 27.65f, 540.0f, 1.0f, 1.35f, 1.6f, 360.0f, true, 60.0f},
    {19, "minecrawler", u"Minecrawler", u"Adult", kAllAnimations, kAllSounds, -72.0f, 70.0f, 72.0f, 25.199999f, 540.0f, 1.0f, 1.35f, 1.6f, 350.0f, true, 55.0f},
    {20, "minecrawler_nymph", u"Minecrawler", u"Nymph", kAllAnimations, kAllSounds, -60.0f, 55.0f, 60.0f, 21.0f, 540.0f, 1.0f, 1.35f, 1.6f, 380.0f, true, 30.0f},
    {21, "minecrawler_temple", u"Minecrawler", u"Temple", kAllAnimations, kAllSounds, -100.0f, 85.0f, 100.0f, 35.0f, 540.0f, 1.0f, 1.35f, 1.6f, 340.0f, true, 55.0f},
    {22, "minecrawler_queen", u"Minecrawler", u"Queen", kAllAnimations, kAllSounds, -300.0f, 180.0f, 300.0f, 105.0f, 540.0f, 1.0f, 1.35f, 1.6f, 240.0f, true, 120.0f},
    {23, "minecrawler_warrior", u"Minecrawler", u"Warrior", kAllAnimations, kAllSounds, -100.0f, 85.0f, 100.0f, 35.0f, 540.0f, 1.0f, 1.35f, 1.6f, 350.0f, true, 65.0f},
    {24, "orc_dog", u"OrcDog", u"Adult", kAllAnimations, kAllSounds, -82.0f, 40.0f, 82.0f, 28.699999f, 720.0f, 1.0f, 1.35f, 1.6f, 440.0f, true, 40.0f},
    {25, "rat", u"Rat", u"Adult", kIdleRun, kNoSounds, -6.0f, 5.0f, 6.0f, 2.1f, 540.0f, 1.0f, 1.35f, 1.6f, 150.0f, true, 20.0f},
    {26, "razor", u"Razor", u"Adult", kAllAnimations, kAllSounds, -92.0f, 40.0f, 92.0f, 32.2f, 720.0f, 1.0f, 1.35f, 1.6f, 430.0f, true, 50.0f},
    {27, "scavenger_medium", u"Scavenger", u"Medium", kAllAnimations, kAllSounds, -79.0f, 30.0f, 79.0f, 27.65f, 540.0f, 1.0f, 1.35f, 1.6f, 320.0f, true, 35.0f},
    {28, "scavenger_young", u"Scavenger", u"Young", kAllAnimations, kAllSounds, -57.0f, 23.0f, 57.0f, 19.949999f, 540.0f, 1.0f, 1.35f, 1.6f, 340.0f, true, 25.0f},
    {29, "shadow_beast", u"Shadowbeast", u"Adult", kAllAnimations, kAllSounds, -168.0f, 90.0f, 168.0f, 58.8f, 720.0f, 1.0f, 1.35f, 1.6f, 420.0f, true, 80.0f},
    {30, "skeleton", u"Skeleton", u"Warrior", kAllAnimations, kAllSounds, -91.0f, 36.0f, 91.0f, 31.85f, 540.0f, 1.0f, 1.35f, 1.6f, 350.0f, true, 35.0f},
    {31, "skeleton_mage", u"Skeleton", u"Mage", kAllAnimations, kAllSounds, -100.0f, 40.0f, 100.0f, 35.0f, 540.0f, 1.0f, 1.35f, 1.6f, 330.0f, true, 35.0f},
    {32, "snapper", u"Snapper", u"Adult", kAllAnimations, kAllSounds, -70.0f, 38.0f, 70.0f, 24.5f, 720.0f, 1.0f, 1.35f, 1.6f, 460.0f, true, 45.0f},
    {33, "stone_golem", u"Golem", u"Stone", kAllAnimations, kAllSounds, -157.0f, 75.0f, 157.0f, 54.95f, 540.0f, 1.0f, 1.35f, 1.6f, 270.0f, true, 100.0f},
    {34, "swampshark", u"Swampshark", u"Adult", kAllAnimations, kAllSounds, -55.0f, 52.0f, 55.0f, 19.25f, 540.0f, 1.0f, 1.35f, 1.6f, 325.0f, true, 60.0f},
    {35, "zombie", u"Zombie", u"Adult", kAllAnimations, kAllSounds, -90.0f, 36.0f, 90.0f, 31.5f, 540.0f, 1.0f, 1.35f, 1.6f, 300.0f, true, 35.0f},
};

// Folder below the kind's animation folder and name suffix of each animation.
constexpr std::u16string_view kAnimationFolders[] = {u"Movement/Idles/Breath/", u"Movement/Grounded/N/Run/", u"Combat/Attacks/",
                                                     u"Combat/Hits/SupAr/", u"Combat/Death/"};
// Indexed by MonsterAnimation, like the folders above; a new animation needs an entry at the same
// place in both arrays and a bit in the masks.
constexpr std::u16string_view kAnimationNames[] = {u"Idle_Breath", u"RunFwd", u"TopAttack01", u"N_Hit_SupAr_F", u"Death"};
// Indexed by MonsterSound, so the order must match the enum and the sound mask bits.
constexpr std::u16string_view kSoundNames[] = {u"Attack", u"Hit", u"Death"};

// "<folder>/<package>.<package><suffix>"
std::u16string object_path(std::u16string_view folder, std::u16string_view package, std::u16string_view suffix = {}) {
    // No slash is added here, so the folder has to end in one.
    std::u16string path(folder);
    path.append(package).push_back(u'.');
    // The suffix goes on the object name only, not on the package. With "_C" this names the class
    // generated from a Blueprint rather than the Blueprint asset.
    path.append(package).append(suffix);
    return path;
}

// The name part shared by the mesh, the animation blueprint and the animations: the wolf row gives
// "Wolf_Adult".
std::u16string stem(const MonsterKind& kind) {
    return std::u16string(kind.folder) + u"_" + std::u16string(kind.variant);
}

// Ends in a slash, as object_path needs and as the animation subfolders expect.
std::u16string anim_folder(const MonsterKind& kind) {
    return u"/Game/AnimLibrary/Creatures/" + std::u16string(kind.folder) + u"/" + std::u16string(kind.variant) + u"/";
}

}  // namespace

// Scans the table from the start. The pointer refers to the constant table, so it stays valid for
// the whole run and is not the caller's to free. The monster state check relies on the null result
// to refuse unknown kinds.
const MonsterKind* find_monster_kind(std::uint16_t id) {
    for (const auto& kind : kMonsterKinds)
        if (kind.id == id) return &kind;
    return nullptr;
}

std::u16string monster_mesh_path(const MonsterKind& kind) {
    return object_path(u"/Game/Assets/Characters/Creatures/" + std::u16string(kind.folder) + u"/", u"SK_" + stem(kind));
}

// For the wolf the path ends in "Wolf/Adult/Wolf_Adult_AnimBP.Wolf_Adult_AnimBP_C".
std::u16string monster_anim_class_path(const MonsterKind& kind) {
    return object_path(anim_folder(kind), stem(kind) + u"_AnimBP", u"_C");
}

std::u16string monster_animation_path(const MonsterKind& kind, MonsterAnimation animation) {
    const auto bit = static_cast<unsigned>(animation);
    // Meatbug with Attack tests 0x13 against 1 << 2, gets 0 and returns an empty path. The test
    // also comes before the arrays are indexed, and no row sets a bit above 4.
    if ((kind.animations & (1u << bit)) == 0) return {};
    // Wolf with Run gives the package "A_Wolf_Adult_RunFwd" in
    // "Wolf/Adult/Movement/Grounded/N/Run/".
    return object_path(anim_folder(kind) + std::u16string(kAnimationFolders[bit]), u"A_" + stem(kind) + u"_" + std::u16string(kAnimationNames[bit]));
}

std::u16string monster_sound_event_path(const MonsterKind& kind, MonsterSound sound) {
    const auto bit = static_cast<unsigned>(sound);
    // The rat has an empty mask, so each of its sounds ends here.
    if ((kind.sounds & (1u << bit)) == 0) return {};
    // The variant is not part of a sound path: the adult and the juvenile troll both use
    // "SFX_CREA_Troll_Attack".
    return object_path(u"/Game/FMOD/Events/SFX/Creatures/" + std::u16string(kind.folder) + u"/",
                       u"SFX_CREA_" + std::u16string(kind.folder) + u"_" + std::u16string(kSoundNames[bit]));
}

}  // namespace VekMP
