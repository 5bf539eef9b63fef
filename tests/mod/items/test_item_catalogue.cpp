// Item identity, the item tables and their lookups, and recognition of engine item objects.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "mod/items/catalogue/item_catalogue.hpp"
#include "modhost/engine.hpp"
#include "modhost/unreal.hpp"

using namespace VekMP;
using namespace RC::Unreal;
namespace E = RC::Unreal::Engine;

namespace {

// Checks that item keys, ids, class names and table rows lead to one another, and that engine
// objects are mapped back to the same ids. The first tests walk the static tables: a key is hashed
// to an id, resolved to a class, and the lower-cased class must lead back to the same row. The
// later ones build classes and instances in a booted engine and identify them by class or, failing
// that, by name. Those lookups share a bounded cache that is not owned by the fixture. The text
// helpers assume ASCII names.
std::string narrow(std::u16string_view text) { return std::string(text.begin(), text.end()); }
// The cast to unsigned char matters because std::tolower is undefined for negative values other
// than EOF, which a signed char can hold.
std::string lower(std::string text) {
    for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

TEST(ItemIdentity, HashesOfKeys) {
    EXPECT_EQ(item_id_of_key("itfo_apple"), 0x55934d78u);
    EXPECT_EQ(item_id_of_key("itmw_1h_torch"), kTorchItemId);
    EXPECT_EQ(item_id_of_key("2h_axe_pickaxe"), kPickaxeItemId);
    EXPECT_EQ(item_id_of_key(""), 0x811c9dc5u);
    // This is the 32-bit FNV-1a result for the single byte "a". Ids derive from the key text
    // alone, so renaming a key changes its id.
    EXPECT_EQ(hash_item_key_bytes("a"), 0xe40c292cu);
}

// Every catalogue row: id = hash of key, key = lower-cased class, the key resolves to its class and
// the class back to the row; rows sorted by alias; every class name in the class list.
TEST(ItemCatalogue, EveryRowRoundTrips) {
    // The first row is the only one whose alias differs from its key: "apple" against
    // "itfo_apple". The check inside the loop relies on this.
    EXPECT_EQ(kItemCatalog[0].alias_key, "apple");
    EXPECT_EQ(kItemCatalog[0].key, "itfo_apple");
    for (std::size_t i = 0; i < kItemCatalog.size(); ++i) {
        const auto& row = kItemCatalog[i];
        SCOPED_TRACE(std::string(row.key));
        EXPECT_EQ(row.id, item_id_of_key(row.key));
        EXPECT_EQ(lower(narrow(row.class_name)), row.key);
        EXPECT_EQ(i == 0 ? "apple" : row.key, row.alias_key);
        if (i > 0) {
            // Strictly less, so the test rejects duplicate aliases as well as a wrong order.
            EXPECT_LT(kItemCatalog[i - 1].alias_key, row.alias_key);
        }
        std::u16string_view resolved = resolve_item_class_name(row.key);
        ASSERT_FALSE(resolved.empty());
        EXPECT_EQ(lower(narrow(resolved)), row.key);
        // Comparing addresses shows that the lookup returns the table row itself. It also catches
        // two rows with the same id, as one of them would then find the other.
        EXPECT_EQ(find_catalog_entry_by_id(item_id_of_key(lower(narrow(resolved)))), &row);
        EXPECT_TRUE(std::find(kItemClassNames.begin(), kItemClassNames.end(), row.class_name) != kItemClassNames.end());
    }
    // The order is that of the lower-cased names, so a new class must be placed without regard to
    // its capitals.
    for (std::size_t i = 1; i < kItemClassNames.size(); ++i)
        EXPECT_LT(lower(narrow(kItemClassNames[i - 1])), lower(narrow(kItemClassNames[i])));
    EXPECT_EQ(kItemCatalog[0].world_actor_class, u"/Game/Items/Food/BP_ItFo_Apple_World.BP_ItFo_Apple_World_C");
}

// Every kind-table row: key -> class -> id of the key.
TEST(ItemCatalogue, KindTableRowsRoundTrip) {
    // Goes both ways for one row. Equipment has short keys, so the class ItMw_1H_Axe_01 must give
    // the id of "1h_axe_01" and not that of its full lower-cased name.
    auto check = [](std::string_view key, std::u16string_view class_name) {
        SCOPED_TRACE(std::string(key));
        EXPECT_EQ(resolve_item_class_name(key), class_name);
        std::u16string lower_class(class_name);
        // The classifier is given lower case, so the name is folded here first. std::tolower is
        // defined only for values that fit an unsigned char, which holds for ASCII class names.
        for (auto& c : lower_class) c = static_cast<char16_t>(std::tolower(c));
        EXPECT_EQ(classify_item_id_family(lower_class), item_id_of_key(key));
    };
    for (const auto& row : kRuneItems) check(row.key, row.class_name);
    for (const auto& row : kArmorItems) check(row.key, row.class_name);
    for (const auto& row : kMeleeItems) check(row.key, row.class_name);
    check(kTorchItem.key, kTorchItem.class_name);
    for (const auto& row : kAmmunitionItems) check(row.key, row.class_name);
    for (const auto& row : kRangedWeapons) check(row.key, row.class_name);
}

// The folder cannot be worked out from the key's prefix: itfo_ items lie under Herb, Food and
// Magic/FireRain. This is why each row stores its full path.
TEST(ItemCatalogue, WorldActorFoldersAndSpellings) {
    struct Case {
        std::string_view key;
        std::u16string_view world;
    } cases[] = {
        {"itar_rune_fireball", u"/Game/Items/Rune/BP_ItAr_Rune_Fireball_World.BP_ItAr_Rune_Fireball_World_C"},
        {"itfo_plants_trollbane", u"/Game/Items/Herb/BP_ItFo_Plants_TrollBane_World.BP_ItFo_Plants_TrollBane_World_C"},
        {"itfo_potion_strongbeer_magic_ee",
         u"/Game/Items/Magic/FireRain/BP_ItFo_Potion_Strongbeer_Magic_EE_World.BP_ItFo_Potion_Strongbeer_Magic_EE_World_C"},
        {"itfo_potion_wine", u"/Game/Items/Food/BP_ItFo_Potion_Wine_World.BP_ItFo_Potion_Wine_World_C"},
        {"itke_lockpick", u"/Game/Items/Misc/BP_ItKe_Lockpick_World.BP_ItKe_Lockpick_World_C"},
        {"itat_meatbug_01", u"/Game/Items/Food/BP_ItAt_Meatbug_01_World.BP_ItAt_Meatbug_01_World_C"},
        {"itms_stonesketch", u"/Game/Items/Writing/BP_ItMs_StoneSketch_World.BP_ItMs_StoneSketch_World_C"},
        {"dmb_armor_m", u"/Game/Items/Armor/BP_Dmb_Armor_M_World.BP_Dmb_Armor_M_World_C"},
        {"itmi_alchemy_syranoil_01", u"/Game/Items/Misc/BP_ItMi_Alchemy_Syranoil_01_World.BP_ItMi_Alchemy_Syranoil_01_World_C"},
    };
    for (const auto& c : cases) {
        const ItemCatalogEntry* row = find_catalog_entry_by_id(item_id_of_key(c.key));
        // Stops the test before the row is dereferenced, as an unknown id gives null.
        ASSERT_NE(row, nullptr) << c.key;
        EXPECT_EQ(row->world_actor_class, c.world) << c.key;
    }
}

TEST(ItemCatalogue, KeyToClassAndKinds) {
    // Key lookup ignores case, but the alias "apple" on the next line is not accepted as a key and
    // gives an empty name.
    EXPECT_EQ(resolve_item_class_name("ITFO_APPLE"), u"ItFo_Apple");
    EXPECT_EQ(resolve_item_class_name("apple"), u"");
    EXPECT_EQ(resolve_item_class_name("itmw_1h_torch"), u"ItMw_1H_Torch");
    // Nothing in this key hints at its class, so it can only come from a table row.
    EXPECT_EQ(resolve_item_class_name("mercenary"), u"Sld_Armor");
    EXPECT_EQ(resolve_item_class_name(""), u"");
    EXPECT_EQ(resolve_item_class_name("1h_mace_nailmace_01"), u"ItMw_1H_Mace_Nailmace_01");
    EXPECT_EQ(resolve_item_class_name("2h_sword_light_01_stone"), u"ItMw_2H_Sword_Light_01_Stone");
    EXPECT_EQ(resolve_item_class_name("smith_intermediatesword_03"), u"ItMw_Smith_IntermediateSword_03");

    // Kinds as they appear here: 1 one-handed sword, 2 two-handed sword, 4 two-handed axe, 5 mace
    // or torch, 7 bow, 8 crossbow, 9 rune, and 0 for a key that is no weapon. The pickaxe counts
    // as an axe, and the scythe follows its "1h_sword" key.
    struct Kind {
        std::string_view key;
        std::uint8_t kind;
    } kinds[] = {{"2h_axe_pickaxe", 4}, {"1h_mace_club_01", 5}, {"2h_sword_thorus", 2}, {"crossbow_02", 8},
                 {"bow_war_03", 7},     {"fire_rain", 9},       {"itmw_1h_torch", 5},  {"arrow", 0},
                 {"1h_sword_scythe_01", 1}, {"smith_intermediatesword_01", 1}, {"nothing", 0}};
    for (const auto& k : kinds) {
        EXPECT_EQ(weapon_kind_of_item_key(k.key), k.kind) << k.key;
        if (k.key != "arrow" && k.key != "nothing") {
            EXPECT_EQ(weapon_kind_of_item_id(item_id_of_key(k.key)), k.kind) << k.key;
        }
    }
    EXPECT_EQ(ranged_weapon_key_kind(""), 0);
    EXPECT_EQ(ranged_weapon_key_kind("bow_small_01"), 2);
    // Case matters in this lookup, unlike in the class lookup above: the same bow key in capitals
    // gives 1 instead of 2.
    EXPECT_EQ(ranged_weapon_key_kind("BOW_SMALL_01"), 1);
    EXPECT_TRUE(is_weapon_item_key("1h_axe_01"));
    EXPECT_TRUE(is_weapon_item_key("crossbow_04"));
    EXPECT_FALSE(is_weapon_item_key("light"));
    ASSERT_NE(find_armor_by_key("scraper_dress"), nullptr);
    // Subtracting the start of the table turns the returned pointer into a row index, so inserting
    // an armour row before this one changes the number.
    EXPECT_EQ(find_armor_by_key("scraper_dress") - kArmorItems.data(), 23);
    // The mesh belongs to bow 10 although the key says 12, so mesh paths must be read from the row
    // and not built from the key.
    EXPECT_EQ(find_ranged_weapon_by_key("bow_long_12")->skeletal_mesh,
              u"/Game/Assets/Items/Weapons/Ranged/SK_ItRw_Bow_Long_10.SK_ItRw_Bow_Long_10");
    EXPECT_EQ(find_ranged_weapon_by_id(item_id_of_key("crossbow_01"))->visual_actor_class,
              u"/Game/Items/Weapon/Ranged/BP_ItRw_Crossbow_01_Visual.BP_ItRw_Crossbow_01_Visual_C");
}

TEST(ItemCatalogue, ConsumablesAndHeldVisuals) {
    EXPECT_EQ(find_consumable_entry(0), nullptr);
    EXPECT_EQ(kConsumables[0].key, "itfo_apple");
    EXPECT_EQ(kHeldItemVisuals[0].key, "itfo_apple");
    // Indexed directly by category without a range check, so a row's category must lie between 0
    // and 5. The totals below must be updated when a consumable is added.
    int per_category[6] = {};
    for (std::size_t i = 0; i < kConsumables.size(); ++i) {
        const auto& row = kConsumables[i];
        ++per_category[row.category];
        // The two tables run in parallel: row i of one describes the same item as row i of the
        // other. Adding or moving a row in only one of them breaks this.
        EXPECT_EQ(kHeldItemVisuals[i].key, row.key);
        const ItemCatalogEntry* catalogue = find_catalog_entry_by_id(row.id);
        ASSERT_NE(catalogue, nullptr) << row.key;
        EXPECT_EQ(catalogue->class_name, row.class_name);
        EXPECT_EQ(find_consumable_entry(row.id), &row);
        EXPECT_EQ(find_held_item_visual(row.id), &kHeldItemVisuals[i]);
    }
    EXPECT_EQ(per_category[1], 26);
    EXPECT_EQ(per_category[2], 31);
    EXPECT_EQ(per_category[3], 25);
    EXPECT_EQ(per_category[4], 6);
    EXPECT_EQ(per_category[5], 4);
    const ConsumableEntry* haste = find_consumable_entry(item_id_of_key("itfo_potion_haste_02"));
    EXPECT_EQ(haste->commit, 0);
    EXPECT_EQ(haste->extra_code, 4);
    EXPECT_EQ(find_consumable_entry(item_id_of_key("itfo_potion_mana_03"))->mana, 70.0f);
    EXPECT_EQ(find_consumable_entry(item_id_of_key("itfo_potion_orcmedicine"))->max_mana, 4.0f);
    EXPECT_EQ(find_held_item_visual(item_id_of_key("itfo_potion_mana_01"))->static_mesh,
              u"/Game/Assets/Items/Potion/SM_ItFo_Potion_Mana_01_visual.SM_ItFo_Potion_Mana_01_visual");
    // Two items may share one mesh, so a mesh does not identify an item.
    EXPECT_EQ(find_held_item_visual(item_id_of_key("itmi_specialjoint"))->static_mesh,
              find_held_item_visual(item_id_of_key("itmi_joint_01"))->static_mesh);
    // Herb meshes can end in "_Food" where the potion above ends in "_visual", so no single suffix
    // rule gives the path.
    EXPECT_EQ(find_held_item_visual(item_id_of_key("itfo_plants_herb_01"))->static_mesh,
              u"/Game/Assets/Items/Herb/SM_ItFo_Plants_Herb_01_Food.SM_ItFo_Plants_Herb_01_Food");
}

// Engine item objects: script classes by name, blueprint classes refused, instances by the
// longest weapon class name in their full name, and the per-object catalogue cache.
class ItemObjects : public ::testing::Test {
protected:
    // GoogleTest runs this before each TEST_F on a new fixture, so actor_ is created again every
    // time. It is the parent of the classes the tests build, and so must exist before
    // script_class() is called.
    void SetUp() override {
        E::boot(5, 1);
        actor_ = E::ClassBuilder(u"/Script/Engine.Actor", nullptr).finish();
        E::end_native_phase();
    }
    // The /Script/AngelScript package is what makes a class count as an item class; a class with
    // an item's name elsewhere is not accepted.
    UClass* script_class(std::u16string_view name) {
        return E::ClassBuilder(u"/Script/AngelScript." + std::u16string(name), actor_).finish();
    }
    // The class is the plain actor, which says nothing about the item, so recognition has only the
    // instance name to go by.
    UObject* actor_named(std::u16string_view name) {
        return NewObject(E::find_or_create_package(u"/Game/Maps/Test"), actor_, FName(name));
    }
    UClass* actor_ = nullptr;
};

TEST_F(ItemObjects, ClassesAndInstancesAreRecognised) {
    UClass* apple = script_class(u"ItFo_Apple");
    EXPECT_EQ(item_id_of_class(apple), item_id_of_key("itfo_apple"));
    UClass* axe = script_class(u"ItMw_1H_Axe_01");
    EXPECT_EQ(item_id_of_class(axe), item_id_of_key("1h_axe_01"));
    EXPECT_EQ(item_id_of_class(script_class(u"ItMw_1H_Torch")), kTorchItemId);
    // A blueprint class gives 0 even though its name contains a weapon class name; the name search
    // applies to instances only.
    EXPECT_EQ(item_id_of_class(E::ClassBuilder(u"/Game/Items/BP_ItMw_1H_Axe_01.BP_ItMw_1H_Axe_01_C", actor_).finish()), 0u);
    EXPECT_EQ(item_id_of_class(NewObject(E::find_or_create_package(u"/Game/Maps/Test"), script_class(u"ItAm_Arrow"))),
              item_id_of_key("arrow"));
    // The longest match must win here: stopping at a shorter weapon name inside the text would
    // lose the "_Darrion" part and give another id.
    EXPECT_EQ(item_id_of_class(actor_named(u"BP_ItMw_1H_Sword_05_Darrion_Visual_2")), item_id_of_key("1h_sword_05_darrion"));
    EXPECT_EQ(item_id_of_class(actor_named(u"BP_ItMw_2H_Sword_Light_01_Stone_0")), item_id_of_key("2h_sword_light_01_stone"));
    EXPECT_EQ(item_id_of_class(actor_named(u"Chair_3")), 0u);
    EXPECT_EQ(item_id_of_class(nullptr), 0u);

    EXPECT_EQ(catalog_item_id_of_object(axe), 0u);  // an equipment id
    EXPECT_EQ(catalog_item_id_of_object(apple), 0x55934d78u);
    // The repeated query can be answered from the cache and must give the same id as the first.
    EXPECT_EQ(catalog_item_id_of_object(apple), 0x55934d78u);
}

// The name search over an instance's full name: an instance of a script class the lookup does
// not know is still searched; of two class names of the same length the earlier candidate wins
// (the melee rows come before the ranged and rune rows).
TEST_F(ItemObjects, NameSearchTiesAndUnknownScriptClasses) {
    // In the first row both names have 14 characters, and axe 01 wins although axe 02 stands first
    // in the text, so the order of candidates decides and not the position. In the second row the
    // sword's 24 characters beat the rune's 14.
    struct Case {
        const char16_t* name;
        std::string_view key;
    } cases[] = {
        {u"ItMw_1H_Axe_02_ItMw_1H_Axe_01", "1h_axe_01"},
        {u"Holder_ItMw_1H_Sword_05_Darrion_ItAr_Rune_Heal", "1h_sword_05_darrion"},
        {u"ItAr_Rune_Light_ItRw_Bow_War_01", "bow_war_01"},  // 15 characters each
        {u"BP_ItAr_Rune_IceBolt_Visual", "ice_bolt"},
        {u"BP_ItMw_1H_Torch_Visual", "itmw_1h_torch"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(item_id_of_class(actor_named(c.name)), item_id_of_key(c.key)) << narrow(c.name);
    UClass* unknown = script_class(u"TestHolder");
    UObject* holder = NewObject(E::find_or_create_package(u"/Game/Maps/Test"), unknown, FName(u"Holder_ItMw_1H_Axe_03_0"));
    EXPECT_EQ(item_id_of_class(holder), item_id_of_key("1h_axe_03"));
    // A class outside the script package is no item class, and its instances are searched by name.
    UClass* outside = E::ClassBuilder(u"/Game/Items/ItFo_Apple.ItFo_Apple", actor_).finish();
    EXPECT_EQ(item_id_of_class(outside), 0u);
    EXPECT_EQ(item_id_of_class(NewObject(E::find_or_create_package(u"/Game/Maps/Test"), outside)), 0u);
}

// The per-object cache holds at most 2048 entries: the query that would make it larger empties
// it first; a repeated query adds nothing.
TEST_F(ItemObjects, CatalogueCacheIsBounded) {
    UClass* apple = script_class(u"ItFo_Apple");
    UObject* first = NewObject(E::find_or_create_package(u"/Game/Maps/Test"), apple);
    EXPECT_EQ(catalog_item_id_of_object(first), 0x55934d78u);
    // Taken as a baseline instead of assuming 1, because the cache size comes from a free function
    // and not from this fixture.
    const std::size_t before = catalog_item_cache_size();
    EXPECT_EQ(catalog_item_id_of_object(first), 0x55934d78u);
    EXPECT_EQ(catalog_item_cache_size(), before) << "a cached object is not stored again";
    std::size_t largest = 0;
    bool emptied = false;
    // 2100 new objects are more than the limit of 2048, so the cache must be emptied at least once
    // whatever it held at the start. Chairs are no items, yet their result of 0 is cached too.
    for (int i = 0; i < 2100; ++i) {
        const std::size_t prior = catalog_item_cache_size();
        const std::string name = "Chair_" + std::to_string(i);
        EXPECT_EQ(catalog_item_id_of_object(actor_named(std::u16string(name.begin(), name.end()))), 0u);
        largest = std::max(largest, catalog_item_cache_size());
        // At exactly 2048 the next new object would make 2049, so the cache is cleared first and
        // then holds only that object.
        if (prior == 2048) {
            EXPECT_EQ(catalog_item_cache_size(), 1u) << "emptied, then the new entry";
            emptied = true;
        }
    }
    EXPECT_TRUE(emptied);
    EXPECT_LE(largest, 2048u);
}

TEST_F(ItemObjects, ParamBlockMustMatchTheFunctionSize) {
    UClass* cls = script_class(u"Caller");
    int calls = 0;
    UFunction* fn = E::FunctionBuilder(cls, u"Take").param(E::Prop::Int(u"Value")).body([&](UObject*, E::Parms&) { ++calls; }).finish();
    UObject* object = NewObject(E::find_or_create_package(u"/Game/Maps/Test"), cls);
    std::uint8_t block[8] = {};
    // The last argument is the end of the block. One byte less than the function's parameter size
    // must be refused before the function body runs, which the call counter confirms.
    EXPECT_FALSE(process_event_with_param_block(object, fn, block, block + fn->GetParmsSize() - 1));
    EXPECT_EQ(calls, 0);
    EXPECT_TRUE(process_event_with_param_block(object, fn, block, block + fn->GetParmsSize()));
    EXPECT_EQ(calls, 1);
    EXPECT_FALSE(process_event_with_param_block(object, nullptr, block, block + 4));
    // The same call succeeded just before with this block, so only the garbage mark can cause the
    // refusal that follows.
    object->MarkAsGarbage();
    EXPECT_FALSE(process_event_with_param_block(object, fn, block, block + fn->GetParmsSize())) << "a dead object";
    EXPECT_EQ(calls, 1);
}

}  // namespace
