// The local character's replicated inventory and the items it takes from and drops into the world:
// the data module container on the character state mirrors the inventory component's items as
// the game replicates them (one container of slots, each an entry id, an item class and a count),
// "pickup" takes the nearest world item in reach (its actor ends play, the item goes into the
// inventory) and "drop CODE COUNT" lowers the count and spawns the item's world actor beside the
// character, as the game's own inventory does.

#include <chrono>
#include <cmath>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "sim/content/content.hpp"
#include "sim/content/local_ranged_magic.hpp"
#include "sim/driver.hpp"
#include "sim/sim_world.hpp"

namespace VekSim {

namespace {

constexpr double kReach = 200.0;

std::string world_items_content_narrow(const std::u16string& text) { return std::string(text.begin(), text.end()); }

UObject* world_items_content_locomotion_module_of(UObject* anim) { return E::fields(anim).get<UObject*>(u"m_DataModule_Locomotion"); }

UObject* world_items_content_inventory_of(UObject* pawn) {
    const auto& list = E::fields(pawn).ref<FScriptArray>(u"InstanceComponents");
    for (int32 i = 0; i < list.Num(); ++i) {
        UObject* c = static_cast<UObject**>(list.GetData())[i];
        if (c != nullptr && c->IsA(find_class(u"/Script/Vek.InventoryComponent"))) return c;
    }
    return nullptr;
}

UClass* container_class() {
    UObject* found = UObjectGlobals::FindObject(UClass::StaticClass(), nullptr, u"/Script/Vek.DataModule_Container");
    return static_cast<UClass*>(found);
}

// Item classes in the order the character first held them, with their counts.
std::vector<std::pair<UClass*, int>> held_items(UObject* inventory) {
    std::vector<std::pair<UClass*, int>> out;
    const auto& list = E::fields(inventory).ref<FScriptArray>(u"m_Items");
    for (int32 i = 0; i < list.Num(); ++i) {
        UObject* item = static_cast<UObject**>(list.GetData())[i];
        if (item == nullptr) continue;
        UClass* cls = item->GetClassPrivate();
        auto it = std::find_if(out.begin(), out.end(), [cls](const auto& row) { return row.first == cls; });
        if (it == out.end()) out.emplace_back(cls, 1);
        else ++it->second;
    }
    return out;
}

// What was last replicated for each character: the rows and the entry id of each class.
struct Replicated {
    std::vector<std::pair<UClass*, int>> rows;
    std::map<UClass*, int32> ids;
    int32 next_id = 100;
};
std::map<UObject*, Replicated>& replicated() {
    static std::map<UObject*, Replicated> r;
    return r;
}

void write_inventory(UObject* module, Replicated& r) {
    UScriptStruct* map = find_struct(u"/Script/Vek.ReplicatedInventoryMap");
    UScriptStruct* values = find_struct(u"/Script/Vek.ContainerVirtualDataArray");
    UScriptStruct* container = find_struct(u"/Script/Vek.ContainerVirtualData");
    UScriptStruct* item = find_struct(u"/Script/Vek.ItemVirtualData");
    UScriptStruct* slot = find_struct(u"/Script/Vek.ItemSlot");
    void* inventory = E::fields(module).value_ptr(u"m_Inventory");
    auto& items = E::Parms(values, E::Parms(map, inventory).value_ptr(u"m_Values")).ref<FScriptArray>(u"Items");
    const int32 container_size = container->GetPropertiesSize(), item_size = item->GetPropertiesSize();
    for (int32 i = 0; i < items.Num(); ++i)
        E::Parms(container, static_cast<uint8*>(items.GetData()) + i * container_size).ref<FScriptArray>(u"m_Slots").Empty();
    items.Empty();
    items.Add(1, container_size);
    E::Parms bag(container, items.GetData());
    bag.set<uint8>(u"m_InventoryType", 1);
    auto& slots = bag.ref<FScriptArray>(u"m_Slots");
    if (!r.rows.empty()) slots.Add(static_cast<int32>(r.rows.size()), item_size);
    for (std::size_t i = 0; i < r.rows.size(); ++i) {
        E::Parms entry(item, static_cast<uint8*>(slots.GetData()) + i * item_size);
        auto [id, fresh] = r.ids.emplace(r.rows[i].first, r.next_id);
        if (fresh) ++r.next_id;
        entry.set<int32>(u"m_Id", id->second);
        entry.set<uint8>(u"m_InventoryType", 1);
        E::Parms data(slot, entry.value_ptr(u"m_SlotData"));
        data.set<UObject*>(u"m_ItemDefinition", r.rows[i].first);
        data.set<int32>(u"m_ItemCount", r.rows[i].second);
    }
}

// A consumption under way: the frames until the item is consumed and until the action ends.
struct Eating {
    UClass* item = nullptr;
    int32 entry = 0;
    int frames = 0;
    bool drink = false;  // consumed at once, the action runs on for three seconds
    bool interaction = true;  // shown with the interaction movement action
    bool reach = false;  // the hand reaches for the item first: empty, the consume task in stage 4
    // Measured on the clock, not in frames: a loaded game runs slower than 60 frames a second.
    std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
    int done = 0;  // steps taken: 1 hand visual, 2 consumed, 3 finishing
};
std::map<UObject*, Eating>& eatings() {
    static std::map<UObject*, Eating> e;
    return e;
}
constexpr int kAttachMs = 100, kConsumeMs = 500, kEndMs = 1500;
constexpr int kDrinkFinishMs = 2500, kDrinkEndMs = 3000;
constexpr int kReachMs = 400;  // a reach for the item: its steps all come this much later
constexpr const char16_t* kConsumeFoodMontage =
    u"/Game/AnimLibrary/Humanoid/Man/Actions/Consume/A_Man_ConsumeFood_Montage.A_Man_ConsumeFood_Montage";
constexpr const char16_t* kConsumeDrinkMontage =
    u"/Game/AnimLibrary/Humanoid/Man/Actions/Consume/A_Man_Consume_Drink_Montage.A_Man_Consume_Drink_Montage";
constexpr const char16_t* kConsumePotionsMontage =
    u"/Game/AnimLibrary/Humanoid/Man/Actions/Consume/A_Man_ConsumePotions_Montage.A_Man_ConsumePotions_Montage";

// Potions are drunk with their own animation; everything else is eaten.
const char16_t* consume_montage_of(UClass* item) {
    const std::u16string name = item->GetName();
    const bool potion = name.find(u"_Potion_") != std::u16string::npos && name.find(u"Beer") == std::u16string::npos &&
                        name.find(u"Booze") == std::u16string::npos && name.find(u"Water") == std::u16string::npos;
    return potion ? kConsumePotionsMontage : kConsumeFoodMontage;
}

UObject* container_module(UObject* pawn) {
    UObject* state = E::fields(pawn).get<UObject*>(u"m_CharacterState");
    UObject* modules = state != nullptr ? E::fields(state).get<UObject*>(u"DataModuleComponent") : nullptr;
    if (modules == nullptr) return nullptr;
    const auto& list = E::fields(modules).ref<FScriptArray>(u"m_DataModules");
    return list.Num() > 0 ? static_cast<UObject**>(list.GetData())[0] : nullptr;
}

UObject* world_items_content_anim_of(UObject* pawn) {
    UObject* mesh = E::fields(pawn).get<UObject*>(u"Mesh");
    return mesh != nullptr ? E::fields(mesh).get<UObject*>(u"AnimScriptInstance") : nullptr;
}

// The game's consumption of the item: the multicast, one item less, the local effect.
void consume_item(UObject* pawn, UObject* inventory, const Eating& e) {
    if (UObject* module = container_module(pawn)) {
        E::call_function(module, u"Multicast_ConsumeItem", [&](E::Parms& p) {
            p.set<uint8>(u"InventoryType", 1);
            p.set<int32>(u"ID", e.entry);
        });
    }
    auto& items = E::fields(inventory).ref<FScriptArray>(u"m_Items");
    for (int32 i = items.Num() - 1; i >= 0; --i) {
        UObject*& held = static_cast<UObject**>(items.GetData())[i];
        if (held == nullptr || held->GetClassPrivate() != e.item) continue;
        held = static_cast<UObject**>(items.GetData())[items.Num() - 1];
        items.Remove(items.Num() - 1, 1, sizeof(UObject*));
        break;
    }
    // The item's effect as the game applies it locally (the server's values replace it).
    UObject* state = E::fields(pawn).get<UObject*>(u"m_CharacterState");
    UObject* asc = state != nullptr ? E::fields(state).get<UObject*>(u"AbilitySystemComponent") : nullptr;
    if (asc != nullptr) set_attribute_current_value(asc, u"Health", 125.0f);
    std::cout << "sim " << (e.drink ? "drink " : "eat ") << world_items_content_narrow(e.item->GetName()) << std::endl;
}

// The carry shows the item in the hand.
void hold_item(UObject* carry, UClass* item) {
    UObject* visual = NewObject(carry, find_class(u"/Script/Vek.ItemVisual"));
    E::fields(visual).set<UObject*>(u"Item", item);
    E::fields(carry).set<UObject*>(u"m_EquippedItem", visual);
    E::fields(carry).set<UObject*>(u"m_EquippedItemDefinition", NewObject(carry, item));
}

// One frame of a consumption: the multicast and the local effect, then the end of the action.
void tick_eating(UObject* pawn) {
    auto it = eatings().find(pawn);
    if (it == eatings().end()) return;
    Eating& e = it->second;
    UObject* anim = world_items_content_anim_of(pawn);
    UObject* carry = E::fields(pawn).get<UObject*>(u"m_CarryComponent");
    UObject* inventory = world_items_content_inventory_of(pawn);
    if (anim == nullptr || carry == nullptr || inventory == nullptr) {
        eatings().erase(it);
        return;
    }
    ++e.frames;
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - e.started).count() -
                    (e.reach ? kReachMs - kAttachMs : 0);
    if (e.done < 1 && ms >= kAttachMs) {
        e.done = 1;
        if (carry->GetFunctionByNameInChain(u"Multicast_AttachVisualItem") != nullptr) {
            E::call_function(carry, u"Multicast_AttachVisualItem", [&](E::Parms& p) {
                p.set<uint8>(u"invType", 1);
                p.set<int32>(u"SlotId", e.entry);
            });
        }
        // The reached item is in the hand now, and its consume task runs.
        if (e.reach) {
            hold_item(carry, e.item);
            set_consume_task_stage(pawn, 6);
        }
    }
    if (e.done < 2 && ms >= kConsumeMs) {
        e.done = 2;
        if (!e.drink) consume_item(pawn, inventory, e);
    }
    if (e.done < 3 && ms >= (e.drink ? kDrinkFinishMs : kEndMs - 250)) {
        e.done = 3;
        finish_consume_ability(pawn);
    }
    if (ms >= (e.drink ? kDrinkEndMs : kEndMs)) {
        end_consume_ability(pawn);
        if (e.interaction) E::fields(world_items_content_locomotion_module_of(anim)).set<uint8>(u"m_MovementAction", 0);
        E::fields(anim).set<UObject*>(u"SimMontage", nullptr);
        E::fields(carry).set<UObject*>(u"m_EquippedItem", nullptr);
        E::fields(carry).set<UObject*>(u"m_EquippedItemDefinition", nullptr);
        eatings().erase(it);
    }
}

// The world actor class of an item: the item's own when the game has one, else the plain one.
UClass* world_actor_class_of(UClass* item) {
    if (item != nullptr) {
        const std::u16string name(item->GetName());
        const std::u16string path = u"/Game/Items/Food/BP_" + name + u"_World.BP_" + name + u"_World_C";
        if (E::has_asset(path)) {
            if (UObject* cls = E::load_asset(path)) return static_cast<UClass*>(cls);
        }
    }
    return find_class(u"/Script/Vek.ItemVisualWorld");
}

}  // namespace

UClass* item_class_of_code(int code) {
    if (const char16_t* path = local_item_class(code)) return find_class(path);
    const char16_t* path = nullptr;
    switch (code) {
    case 20: path = u"/Script/Angelscript.ItFo_Apple"; break;
    case 21: path = u"/Script/Angelscript.ItFo_Potion_Beer"; break;
    case 22: path = u"/Script/Angelscript.ItFo_Potion_Health_01"; break;
    default: return nullptr;
    }
    return static_cast<UClass*>(UObjectGlobals::FindObject(UClass::StaticClass(), nullptr, path));
}

void register_world_item_content() {
    UClass* definition = find_class(u"/Script/Vek.ItemDefinition");
    UScriptStruct* slot = E::StructBuilder(u"/Script/Vek.ItemSlot")
                              .add(E::Prop::Class(u"m_ItemDefinition", definition))
                              .add(E::Prop::Int(u"m_ItemCount"))
                              .finish();
    UScriptStruct* item = E::StructBuilder(u"/Script/Vek.ItemVirtualData")
                              .add(E::Prop::Int(u"m_Id"))
                              .add(E::Prop::Byte(u"m_InventoryType"))
                              .add(E::Prop::Struct(u"m_SlotData", slot))
                              .finish();
    UScriptStruct* container = E::StructBuilder(u"/Script/Vek.ContainerVirtualData")
                                   .add(E::Prop::Byte(u"m_InventoryType"))
                                   .add(E::Prop::Array(u"m_Slots", E::Prop::Struct(u"", item)))
                                   .finish();
    UScriptStruct* values =
        E::StructBuilder(u"/Script/Vek.ContainerVirtualDataArray").add(E::Prop::Array(u"Items", E::Prop::Struct(u"", container))).finish();
    E::StructBuilder(u"/Script/Vek.ReplicatedInventoryMap").add(E::Prop::Struct(u"m_Values", values)).finish();
    replicated().clear();
    eatings().clear();
    for (const char16_t* path : {kConsumeFoodMontage, kConsumeDrinkMontage, kConsumePotionsMontage}) {
        if (E::has_asset(path)) continue;
        E::register_asset(path, [](UPackage* package, FName name) {
            UObject* m = NewObject(package, find_class(u"/Script/Engine.AnimMontage"), name, RF_Public);
            E::fields(m).set<float>(u"SequenceLength", 3.0f);
            return m;
        });
    }
    register_consume_abilities();
}

void sync_replicated_inventory(UObject* pawn) {
    tick_eating(pawn);
    UClass* module_class = container_class();
    UObject* state = E::fields(pawn).get<UObject*>(u"m_CharacterState");
    UObject* inventory = world_items_content_inventory_of(pawn);
    if (module_class == nullptr || state == nullptr || inventory == nullptr) return;
    UObject* modules = E::fields(state).get<UObject*>(u"DataModuleComponent");
    if (modules == nullptr) {
        modules = NewObject(state, find_class(u"/Script/Vek.DataModuleComponent"), FName(u"DataModules"));
        E::fields(state).set<UObject*>(u"DataModuleComponent", modules);
        auto& list = E::fields(modules).ref<FScriptArray>(u"m_DataModules");
        const int32 at = list.Add(1, sizeof(UObject*));
        static_cast<UObject**>(list.GetData())[at] = NewObject(modules, module_class, FName(u"DataModule_Container"));
    }
    const auto& list = E::fields(modules).ref<FScriptArray>(u"m_DataModules");
    UObject* module = list.Num() > 0 ? static_cast<UObject**>(list.GetData())[0] : nullptr;
    if (module == nullptr) return;
    Replicated& r = replicated()[module];
    auto rows = held_items(inventory);
    if (rows == r.rows && !r.ids.empty()) return;
    r.rows = std::move(rows);
    write_inventory(module, r);
}

void register_world_item_verbs() {
    // eat CODE: the game's consumption of one item of the inventory through its quick-consume
    // ability (interaction, the hand visual a tenth of a second in, the consume multicast half a
    // second in, the action over after a second and a half; potions with their own montage). drink CODE: the same with the drink
    // montage, the item consumed at once (before the interaction shows) and the action over after
    // three seconds. quick-eat CODE: eat through the ability alone, as the game's quick-consume
    // does: the same ability, montage, hand visual and multicast, no interaction movement action.
    // quick-eat-reach CODE: the quick-eat with the reach for the item the game's quick slot makes
    // first: for 0.4 s the ability, its montage and its consume task (in stage 4) run with the hand
    // still empty; then the hand visual, the item in the hand and the task in stage 6, and the rest
    // of the quick-eat 0.3 s later than there.
    struct ConsumeVerb {
        const char* name;
        bool drink, interaction, reach;
    };
    for (const ConsumeVerb verb : {ConsumeVerb{"eat", false, true, false}, ConsumeVerb{"drink", true, true, false},
                                   ConsumeVerb{"quick-eat", false, false, false}, ConsumeVerb{"quick-eat-reach", false, false, true}}) {
        const bool drink = verb.drink, interaction = verb.interaction, reach = verb.reach;
        register_driver_verb(verb.name, 1, [drink, interaction, reach](SimWorld& world, const std::vector<double>& a) {
            AActor* pawn = world.pawn();
            UObject* inventory = pawn != nullptr ? world_items_content_inventory_of(pawn) : nullptr;
            UObject* anim = pawn != nullptr ? world_items_content_anim_of(pawn) : nullptr;
            UClass* cls = item_class_of_code(static_cast<int>(a[0]));
            UObject* module = pawn != nullptr ? container_module(pawn) : nullptr;
            if (inventory == nullptr || anim == nullptr || cls == nullptr || module == nullptr || eatings().count(pawn) != 0) return;
            sync_replicated_inventory(pawn);
            Replicated& r = replicated()[module];
            const auto id = r.ids.find(cls);
            if (id == r.ids.end() || std::none_of(r.rows.begin(), r.rows.end(), [cls](const auto& row) { return row.first == cls; })) {
                std::cout << "sim " << (drink ? "drink" : "eat") << " nothing" << std::endl;
                return;
            }
            Eating e;
            e.item = cls;
            e.entry = id->second;
            e.drink = drink;
            e.interaction = interaction;
            e.reach = reach;
            eatings()[pawn] = e;
            if (drink) consume_item(pawn, inventory, e);
            UObject* montage = E::load_asset(drink ? kConsumeDrinkMontage : consume_montage_of(cls));
            if (interaction) E::fields(world_items_content_locomotion_module_of(anim)).set<uint8>(u"m_MovementAction", 7);
            E::fields(anim).set<UObject*>(u"SimMontage", montage);
            if (!reach) hold_item(E::fields(pawn).get<UObject*>(u"m_CarryComponent"), cls);
            begin_consume_ability(pawn, cls, montage, reach ? 4 : 6);
        });
    }
    register_driver_verb("pickup", 0, [](SimWorld& world, const std::vector<double>&) {
        AActor* pawn = world.pawn();
        UObject* inventory = pawn != nullptr ? world_items_content_inventory_of(pawn) : nullptr;
        if (inventory == nullptr) return;
        const E::FVector at = E::fields(root_component(pawn)).get_vector(u"RelativeLocation");
        AActor* nearest = nullptr;
        double best = kReach * kReach;
        for (AActor* actor : world.actors()) {
            if (actor == nullptr || actor->IsGarbage() || !actor->IsA(find_class(u"/Script/Vek.ItemVisualWorld")) ||
                E::fields(actor).get_bool(u"bHidden") || root_component(actor) == nullptr) {
                continue;
            }
            const E::FVector p = E::fields(root_component(actor)).get_vector(u"RelativeLocation");
            const double d = (p.X - at.X) * (p.X - at.X) + (p.Y - at.Y) * (p.Y - at.Y) + (p.Z - at.Z) * (p.Z - at.Z);
            if (d <= best) {
                best = d;
                nearest = actor;
            }
        }
        if (nearest == nullptr) {
            std::cout << "sim pickup nothing in reach" << std::endl;
            return;
        }
        auto* cls = static_cast<UClass*>(E::fields(nearest).get<UObject*>(u"m_WorldItemDefinition"));
        const int count = std::max(1, E::fields(nearest).get<int32>(u"m_ItemCount"));
        auto& items = E::fields(inventory).ref<FScriptArray>(u"m_Items");
        for (int n = 0; cls != nullptr && n < count; ++n) {
            const int32 i = items.Add(1, sizeof(UObject*));
            static_cast<UObject**>(items.GetData())[i] = NewObject(inventory, cls);
        }
        std::cout << "sim pickup " << (cls != nullptr ? world_items_content_narrow(cls->GetName()) : "unknown") << "=" << count << std::endl;
        world.destroy_actor(nearest);
        play_local_interaction(pawn, u"/Game/AnimLibrary/Humanoid/Man/Actions/Pick/A_Man_N_PickUp_Front_L_Montage.A_Man_N_PickUp_Front_L_Montage",
                               96);
    });
    register_driver_verb("drop", 2, [](SimWorld& world, const std::vector<double>& a) {
        AActor* pawn = world.pawn();
        UObject* inventory = pawn != nullptr ? world_items_content_inventory_of(pawn) : nullptr;
        UClass* cls = item_class_of_code(static_cast<int>(a[0]));
        const int count = static_cast<int>(a[1]);
        if (inventory == nullptr || cls == nullptr || count <= 0) return;
        auto& items = E::fields(inventory).ref<FScriptArray>(u"m_Items");
        int removed = 0;
        for (int32 i = items.Num() - 1; i >= 0 && removed < count; --i) {
            UObject*& item = static_cast<UObject**>(items.GetData())[i];
            if (item == nullptr || item->GetClassPrivate() != cls) continue;
            item = static_cast<UObject**>(items.GetData())[items.Num() - 1];
            items.Remove(items.Num() - 1, 1, sizeof(UObject*));
            ++removed;
        }
        if (removed == 0) return;
        sync_replicated_inventory(pawn);
        const E::FVector at = E::fields(root_component(pawn)).get_vector(u"RelativeLocation");
        AActor* actor = world.spawn_actor(world_actor_class_of(cls), {at.X + 80, at.Y, at.Z - 80}, {}, {}, false);
        E::fields(actor).set<UObject*>(u"m_WorldItemDefinition", cls);
        E::fields(actor).set<int32>(u"m_ItemCount", removed);
        E::Parms data(find_struct(u"/Script/Vek.ReplicatedWorldData"), E::fields(actor).value_ptr(u"m_ReplicatedWorldData"));
        data.set<UObject*>(u"m_WorldItemDefinition", cls);
        data.set<int32>(u"m_ItemCount", removed);
        world.finish_spawning(actor);
        std::cout << "sim drop " << world_items_content_narrow(cls->GetName()) << "=" << removed << std::endl;
    });
}

}  // namespace VekSim
