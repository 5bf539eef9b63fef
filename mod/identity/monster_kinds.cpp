#include "mod/identity/monster_kinds.hpp"

namespace VekMP {

namespace {

constexpr std::uint8_t kAllAnimations = 0x1F, kIdleRun = 0x03, kNoAttackHit = 0x13;
constexpr std::uint8_t kAllSounds = 0x07, kNoAttackSound = 0x06, kNoSounds = 0;

constexpr MonsterKind kMonsterKinds[] = {
    {1, "scavenger", u"Scavenger", u"Adult", kAllAnimations, kAllSounds, 1.0f, 190.0f, 40.0f},
    {2, "molerat", u"Molerat", u"Adult", kAllAnimations, kAllSounds, 1.0f, 120.0f, 30.0f},
    {3, "wolf", u"Wolf", u"Adult", kAllAnimations, kAllSounds, 1.0f, 140.0f, 40.0f},
    {4, "bloodfly", u"Bloodfly", u"Adult", kAllAnimations, kAllSounds, 1.0f, 170.0f, 30.0f},
    {5, "meatbug", u"Meatbug", u"Adult", kNoAttackHit, kNoAttackSound, 1.0f, 60.0f, 20.0f},
    {6, "adult_troll", u"Troll", u"Adult", kAllAnimations, kAllSounds, 1.0f, 520.0f, 120.0f},
    {7, "biter", u"Biter", u"Adult", kAllAnimations, kAllSounds, 1.0f, 130.0f, 40.0f},
    {8, "bloodhound", u"Bloodhound", u"Adult", kAllAnimations, kAllSounds, 1.0f, 170.0f, 45.0f},
    {9, "fire_demon", u"Demon", u"Fire", kAllAnimations, kAllSounds, 1.0f, 330.0f, 90.0f},
    {10, "fire_golem", u"Golem", u"Fire", kAllAnimations, kAllSounds, 1.0f, 380.0f, 100.0f},
    {11, "green_goblin", u"Goblin", u"Green", kAllAnimations, kAllSounds, 1.0f, 160.0f, 35.0f},
    {12, "harpy", u"Harpy", u"Adult", kAllAnimations, kAllSounds, 1.0f, 230.0f, 50.0f},
    {13, "ice_golem", u"Golem", u"Ice", kAllAnimations, kAllSounds, 1.0f, 380.0f, 100.0f},
    {14, "juvenile_troll", u"Troll", u"Juvenile", kAllAnimations, kAllSounds, 1.0f, 330.0f, 80.0f},
    {15, "lesser_demon", u"Demon", u"Lesser", kAllAnimations, kAllSounds, 1.0f, 260.0f, 60.0f},
    {16, "lizard", u"Lizard", u"Adult", kAllAnimations, kAllSounds, 1.0f, 150.0f, 40.0f},
    {17, "fire_lizard", u"Lizard", u"Fire", kAllAnimations, kAllSounds, 1.0f, 150.0f, 40.0f},
    {18, "lurker", u"Lurker", u"Adult", kAllAnimations, kAllSounds, 1.0f, 220.0f, 60.0f},
    {19, "minecrawler", u"Minecrawler", u"Adult", kAllAnimations, kAllSounds, 1.0f, 200.0f, 55.0f},
    {20, "minecrawler_nymph", u"Minecrawler", u"Nymph", kAllAnimations, kAllSounds, 1.0f, 110.0f, 30.0f},
    {21, "minecrawler_temple", u"Minecrawler", u"Temple", kAllAnimations, kAllSounds, 1.0f, 200.0f, 55.0f},
    {22, "minecrawler_queen", u"Minecrawler", u"Queen", kAllAnimations, kAllSounds, 1.0f, 420.0f, 120.0f},
    {23, "minecrawler_warrior", u"Minecrawler", u"Warrior", kAllAnimations, kAllSounds, 1.0f, 240.0f, 65.0f},
    {24, "orc_dog", u"OrcDog", u"Adult", kAllAnimations, kAllSounds, 1.0f, 150.0f, 40.0f},
    {25, "rat", u"Rat", u"Adult", kIdleRun, kNoSounds, 1.0f, 70.0f, 20.0f},
    {26, "razor", u"Razor", u"Adult", kAllAnimations, kAllSounds, 1.0f, 200.0f, 50.0f},
    {27, "scavenger_medium", u"Scavenger", u"Medium", kAllAnimations, kAllSounds, 1.0f, 160.0f, 35.0f},
    {28, "scavenger_young", u"Scavenger", u"Young", kAllAnimations, kAllSounds, 1.0f, 120.0f, 25.0f},
    {29, "shadow_beast", u"Shadowbeast", u"Adult", kAllAnimations, kAllSounds, 1.0f, 300.0f, 80.0f},
    {30, "skeleton", u"Skeleton", u"Warrior", kAllAnimations, kAllSounds, 1.0f, 210.0f, 35.0f},
    {31, "skeleton_mage", u"Skeleton", u"Mage", kAllAnimations, kAllSounds, 1.0f, 210.0f, 35.0f},
    {32, "snapper", u"Snapper", u"Adult", kAllAnimations, kAllSounds, 1.0f, 180.0f, 45.0f},
    {33, "stone_golem", u"Golem", u"Stone", kAllAnimations, kAllSounds, 1.0f, 380.0f, 100.0f},
    {34, "swampshark", u"Swampshark", u"Adult", kAllAnimations, kAllSounds, 1.0f, 160.0f, 60.0f},
    {35, "zombie", u"Zombie", u"Adult", kAllAnimations, kAllSounds, 1.0f, 210.0f, 35.0f},
};

constexpr std::u16string_view kAnimationNames[] = {u"Idle", u"Run", u"Attack", u"Hit", u"Death"};
constexpr std::u16string_view kSoundNames[] = {u"Attack", u"Hit", u"Death"};

// "<folder>/<package>.<package><suffix>"
std::u16string object_path(std::u16string_view folder, std::u16string_view package, std::u16string_view suffix = {}) {
    std::u16string path(folder);
    path.append(package).push_back(u'.');
    path.append(package).append(suffix);
    return path;
}

std::u16string stem(const MonsterKind& kind) {
    return std::u16string(kind.folder) + u"_" + std::u16string(kind.variant);
}

std::u16string anim_folder(const MonsterKind& kind) {
    return u"/Game/AnimLibrary/Creatures/" + std::u16string(kind.folder) + u"/" + std::u16string(kind.variant) + u"/";
}

}  // namespace

const MonsterKind* find_monster_kind(std::uint16_t id) {
    for (const auto& kind : kMonsterKinds)
        if (kind.id == id) return &kind;
    return nullptr;
}

std::u16string monster_mesh_path(const MonsterKind& kind) {
    return object_path(u"/Game/Assets/Characters/Creatures/" + std::u16string(kind.folder) + u"/", u"SK_" + stem(kind));
}

std::u16string monster_anim_class_path(const MonsterKind& kind) {
    return object_path(anim_folder(kind), stem(kind) + u"_AnimBP", u"_C");
}

std::u16string monster_animation_path(const MonsterKind& kind, MonsterAnimation animation) {
    const auto bit = static_cast<unsigned>(animation);
    if ((kind.animations & (1u << bit)) == 0) return {};
    return object_path(anim_folder(kind), u"A_" + stem(kind) + u"_" + std::u16string(kAnimationNames[bit]));
}

std::u16string monster_sound_event_path(const MonsterKind& kind, MonsterSound sound) {
    const auto bit = static_cast<unsigned>(sound);
    if ((kind.sounds & (1u << bit)) == 0) return {};
    return object_path(u"/Game/Audio/Creatures/" + std::u16string(kind.folder) + u"/",
                       u"Play_" + std::u16string(kind.folder) + u"_" + std::u16string(kSoundNames[bit]));
}

}  // namespace VekMP
