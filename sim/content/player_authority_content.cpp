// What the server's authority over the local character reaches in the game: the attribute sets
// of mana and level progression beside the others, the attribute sets' TrySetAttributeBaseValue,
// the game's item classes with the inventory's item calls by class, the inventory's weapon calls (CanEquipItemOfClass, EquipMelee/RangedWeaponOfClass,
// UnequipWeapons) and the skill and guild effect classes.
#include <iostream>
#include <map>
#include <string>

#include "sim/content/content.hpp"
#include "sim/content/local_ranged_magic.hpp"
#include "sim/driver.hpp"
#include "sim/sim_world.hpp"

namespace VekSim {

namespace {

// Gives the address of the named attribute inside the set, or null when neither its class nor a
// base class has such a property. The name is copied to a string because a string view need not
// end in a zero, while c_str does. The set itself must not be null.
uint8* attribute_value(UObject* set, std::u16string_view name) {
    FProperty* property = set->GetPropertyByNameInChain(std::u16string(name).c_str());
    return property != nullptr ? static_cast<uint8*>(property->ContainerPtrToValuePtr<void>(set)) : nullptr;
}

}  // namespace

// The attribute data struct, AttributeSet, InventoryComponent, ItemDefinition and GameplayEffect
// are looked up, not made, so they must be registered earlier. The inventory calls share the
// m_Items array and the two m_Equipped slots, which point at objects from that array; removing an
// item therefore also has to clear its slot.
void register_player_authority_content() {
    UScriptStruct* data = find_struct(u"/Script/GameplayAbilities.GameplayAttributeData");
    UClass* base = find_class(u"/Script/GameplayAbilities.AttributeSet");
    E::ClassBuilder(u"/Script/Vek.AttributeSet_Mana", base)
        .add(E::Prop::Struct(u"Mana", data))
        .add(E::Prop::Struct(u"MaxMana", data))
        .add(E::Prop::Struct(u"MagicianLevel", data))
        .add(E::Prop::Struct(u"RecoveryRatePerHourOfSleep", data))
        .finish();
    E::ClassBuilder builder(u"/Script/Vek.AttributeSet_LevelProgression", base);
    // Each name becomes a property of the attribute data struct type, which is how the attributes
    // verb recognises it; a name added here appears in that output without further work.
    for (const char16_t* name : {u"Level", u"Experience", u"SkillPoints", u"XPExecutedBounty", u"XPKillOrDefeatBounty", u"Toughness",
                                 u"ToughnessA", u"ToughnessB", u"ToughnessC"})
        builder.add(E::Prop::Struct(name, data));
    builder.finish();
    // The attribute's base and current value, as the game's own set does for a base value change.
    E::FunctionBuilder(base, u"TrySetAttributeBaseValue")
        .param(E::Prop::Name(u"AttributeName"))
        .param(E::Prop::Float(u"NewBaseValue"))
        .ret(E::Prop::Bool(u""))
        .body([data](UObject* self, E::Parms& p) {
            // The function sits on the base class, so this lookup in the object's own class chain
            // also reaches the attributes of derived sets.
            uint8* value = attribute_value(self, p.get<FName>(u"AttributeName").ToString());
            if (value != nullptr) {
                // Both values are set alike: a new base value of 50 gives CurrentValue 50 too,
                // whatever it was before.
                E::Parms(data, value).set<float>(u"BaseValue", p.get<float>(u"NewBaseValue"));
                E::Parms(data, value).set<float>(u"CurrentValue", p.get<float>(u"NewBaseValue"));
            }
            p.set_bool(u"ReturnValue", value != nullptr);
        })
        .finish();

    UClass* inventory = find_class(u"/Script/Vek.InventoryComponent");
    UClass* definition = find_class(u"/Script/Vek.ItemDefinition");
    // The first item of the inventory of a class (null when it holds none).
    static const auto item_of_class = [](UObject* self, UClass* cls) -> UObject* {
        const auto& list = E::fields(self).ref<FScriptArray>(u"m_Items");
        for (int32 i = 0; i < list.Num(); ++i) {
            UObject* item = static_cast<UObject**>(list.GetData())[i];
            // The class must match exactly: an item of a derived class is not found, and a null
            // class finds nothing. Being static, the helper can be used by the stored function
            // bodies without a capture.
            if (item != nullptr && cls != nullptr && item->GetClassPrivate() == cls) return item;
        }
        return nullptr;
    };
    E::FunctionBuilder(inventory, u"CanEquipItemOfClass")
        .param(E::Prop::Class(u"ItemDefinitionClass", definition))
        .ret(E::Prop::Bool(u""))
        .body([](UObject* self, E::Parms& p) {
            p.set_bool(u"ReturnValue", item_of_class(self, static_cast<UClass*>(p.get<UObject*>(u"ItemDefinitionClass"))) != nullptr);
        })
        .finish();
    for (const char16_t* name : {u"EquipMeleeWeaponOfClass", u"EquipRangedWeaponOfClass"}) {
        // Index 5 is the first letter after Equip: M in EquipMeleeWeaponOfClass, R in
        // EquipRangedWeaponOfClass.
        const bool ranged = name[5] == u'R';
        E::FunctionBuilder(inventory, name)
            .param(E::Prop::Class(u"Weapon", definition))
            .ret(E::Prop::Bool(u""))
            .body([ranged](UObject* self, E::Parms& p) {
                UObject* item = item_of_class(self, static_cast<UClass*>(p.get<UObject*>(u"Weapon")));
                // When the inventory holds no such item, the slot keeps its earlier weapon and the
                // result is false.
                if (item != nullptr) E::fields(self).set<UObject*>(ranged ? u"m_EquippedRanged" : u"m_EquippedMelee", item);
                p.set_bool(u"ReturnValue", item != nullptr);
            })
            .finish();
    }
    // The item functions by class: add, remove some, remove all, has, count.
    static const auto remove_of_class = [](UObject* self, UClass* cls, int limit) {
        auto& list = E::fields(self).ref<FScriptArray>(u"m_Items");
        int removed = 0;
        // Walks from the end because a removed entry is replaced by the last one, which was
        // visited before, so none is skipped. Removing class A from [A1, B, A2, C] first gives
        // [A1, B, C], then [C, B]; the order of the rest may change. A limit of 0 or less removes
        // nothing.
        for (int32 i = list.Num() - 1; i >= 0 && removed < limit; --i) {
            UObject*& item = static_cast<UObject**>(list.GetData())[i];
            if (item == nullptr || cls == nullptr || item->GetClassPrivate() != cls) continue;
            // Runs before the overwrite below, while item still refers to the entry being removed;
            // otherwise a slot would keep an item the inventory no longer holds.
            for (const char16_t* slot : {u"m_EquippedMelee", u"m_EquippedRanged"})
                if (E::fields(self).get<UObject*>(slot) == item) E::fields(self).set<UObject*>(slot, nullptr);
            item = static_cast<UObject**>(list.GetData())[list.Num() - 1];
            list.Remove(list.Num() - 1, 1, sizeof(UObject*));
            ++removed;
        }
    };
    // Uses the same exact class match as item_of_class, so HasItemOfClass and the equip calls
    // agree on what is held.
    static const auto count_of_class = [](UObject* self, UClass* cls) {
        const auto& list = E::fields(self).ref<FScriptArray>(u"m_Items");
        int count = 0;
        for (int32 i = 0; i < list.Num(); ++i) {
            UObject* item = static_cast<UObject**>(list.GetData())[i];
            if (item != nullptr && cls != nullptr && item->GetClassPrivate() == cls) ++count;
        }
        return count;
    };
    E::FunctionBuilder(inventory, u"AddItemOfClass")
        .param(E::Prop::Class(u"ItemClass", definition))
        .param(E::Prop::Int(u"Count"))
        .body([](UObject* self, E::Parms& p) {
            auto* cls = static_cast<UClass*>(p.get<UObject*>(u"ItemClass"));
            const int count = p.get<int32>(u"Count");
            if (cls == nullptr || count <= 0) return;
            auto& list = E::fields(self).ref<FScriptArray>(u"m_Items");
            for (int n = 0; n < count; ++n) {
                const int32 at = list.Add(1, sizeof(UObject*));
                // Each item is a separate object with the inventory as its outer. GetData is read
                // again after each Add because growth may move the storage.
                static_cast<UObject**>(list.GetData())[at] = NewObject(self, cls);
            }
            const std::u16string name = cls->GetName();
            std::cout << "sim inventory add " << std::string(name.begin(), name.end()) << "=" << count << std::endl;
        })
        .finish();
    E::FunctionBuilder(inventory, u"RemoveItemOfClass")
        .param(E::Prop::Class(u"ItemClass", definition))
        .param(E::Prop::Int(u"Count"))
        .body([](UObject* self, E::Parms& p) {
            // Takes at most Count items. When fewer are held, the walk runs out and the caller is
            // not told, as the function has no return value.
            remove_of_class(self, static_cast<UClass*>(p.get<UObject*>(u"ItemClass")), p.get<int32>(u"Count"));
        })
        .finish();
    // The limit 1 << 30 (1073741824) serves as no limit: the walk over the list ends first.
    E::FunctionBuilder(inventory, u"RemoveAllItemsOfClass")
        .param(E::Prop::Class(u"ItemClass", definition))
        .body([](UObject* self, E::Parms& p) { remove_of_class(self, static_cast<UClass*>(p.get<UObject*>(u"ItemClass")), 1 << 30); })
        .finish();
    E::FunctionBuilder(inventory, u"HasItemOfClass")
        .param(E::Prop::Class(u"ItemClass", definition))
        .ret(E::Prop::Bool(u""))
        .body([](UObject* self, E::Parms& p) {
            p.set_bool(u"ReturnValue", count_of_class(self, static_cast<UClass*>(p.get<UObject*>(u"ItemClass"))) > 0);
        })
        .finish();
    E::FunctionBuilder(inventory, u"CountItemsOfClass")
        .param(E::Prop::Class(u"ItemClass", definition))
        .ret(E::Prop::Int(u""))
        .body([](UObject* self, E::Parms& p) {
            p.set<int32>(u"ReturnValue", count_of_class(self, static_cast<UClass*>(p.get<UObject*>(u"ItemClass"))));
        })
        .finish();
    E::FunctionBuilder(inventory, u"UnequipWeapons")
        .ret(E::Prop::Bool(u""))
        .body([](UObject* self, E::Parms& p) {
            // Only the slots are emptied; the weapons stay in m_Items and can be equipped again.
            // The result is true even when nothing was equipped.
            E::fields(self).set<UObject*>(u"m_EquippedMelee", nullptr);
            E::fields(self).set<UObject*>(u"m_EquippedRanged", nullptr);
            p.set_bool(u"ReturnValue", true);
        })
        .finish();

    UClass* effect = find_class(u"/Script/GameplayAbilities.GameplayEffect");
    for (const char16_t* name : {u"GE_Skill_Ranged_Bow_Trained", u"GE_Skill_Mage_Circle_1", u"GE_Guild_Human_OldCamp_Shadow"})
        E::ClassBuilder(std::u16string(u"/Script/Angelscript.") + name, effect).finish();
    register_world_item_content();
}

// Goes from the pawn over m_CharacterState to AbilitySystemComponent and appends the two sets to
// SpawnedAttributes, with the component as their outer. A pawn without a state or a component is
// left as it is. register_player_authority_content must have run, as the set classes are found by
// path. Nothing looks for sets already present, so call it once per component: a second call would
// append two more entries.
void build_player_authority_parts(UObject* pawn) {
    UObject* state = E::fields(pawn).get<UObject*>(u"m_CharacterState");
    UObject* component = state != nullptr ? E::fields(state).get<UObject*>(u"AbilitySystemComponent") : nullptr;
    if (component == nullptr) return;
    auto& sets = E::fields(component).ref<FScriptArray>(u"SpawnedAttributes");
    for (const char16_t* name : {u"AttributeSet_Mana", u"AttributeSet_LevelProgression"}) {
        UObject* set = NewObject(component, find_class(std::u16string(u"/Script/Vek.") + name), FName(std::u16string(name) + u"_0"));
        const int32 at = sets.Add(1, sizeof(UObject*));
        static_cast<UObject**>(sets.GetData())[at] = set;
    }
}

void register_player_authority_verbs() {
    register_world_item_verbs();
    // Wraps a handler so that the pawn is fetched anew on each command; without a pawn, or with
    // one of another class, the command does nothing and prints nothing. The wrapper holds its own
    // copy of fn because it outlives this call.
    auto on_pawn = [](std::function<void(UObject* pawn, const std::vector<double>& a)> fn) {
        return [fn](SimWorld& world, const std::vector<double>& a) {
            AActor* pawn = world.pawn();
            if (pawn != nullptr && pawn->IsA(find_class(u"/Script/Vek.ThalozPlayerCharacter"))) fn(pawn, a);
        };
    };
    // Finds the first entry of InstanceComponents that is an InventoryComponent or derives from
    // it, or null when there is none. It is static because the handlers that use it run after this
    // function has returned.
    static const auto inventory_of = [](UObject* pawn) -> UObject* {
        const auto& list = E::fields(pawn).ref<FScriptArray>(u"InstanceComponents");
        for (int32 i = 0; i < list.Num(); ++i) {
            UObject* c = static_cast<UObject**>(list.GetData())[i];
            if (c != nullptr && c->IsA(find_class(u"/Script/Vek.InventoryComponent"))) return c;
        }
        return nullptr;
    };
    static const auto narrow = [](const std::u16string& text) { return std::string(text.begin(), text.end()); };
    register_driver_verb("inventory", 0, on_pawn([](UObject* pawn, const std::vector<double>&) {
                             UObject* inventory = inventory_of(pawn);
                             if (inventory == nullptr) return;
                             // A sorted map, so the classes print in name order whatever the order
                             // in m_Items, which removals can change. Items Sword, Bow, Sword
                             // print as Bow=1 Sword=2.
                             std::map<std::string, int> counts;
                             const auto& list = E::fields(inventory).ref<FScriptArray>(u"m_Items");
                             for (int32 i = 0; i < list.Num(); ++i)
                                 if (UObject* item = static_cast<UObject**>(list.GetData())[i]) ++counts[narrow(item->GetClassPrivate()->GetName())];
                             std::cout << "sim inventory";
                             for (const auto& [name, count] : counts) std::cout << " " << name << "=" << count;
                             for (const char16_t* slot : {u"m_EquippedMelee", u"m_EquippedRanged"}) {
                                 UObject* item = E::fields(inventory).get<UObject*>(slot);
                                 std::cout << " " << narrow(slot) << "=" << (item != nullptr ? narrow(item->GetClassPrivate()->GetName()) : "none");
                             }
                             std::cout << std::endl;
                         }));
    for (const char* verb : {"give", "take"}) {
        // One handler serves both verbs; it is registered with 2 because it reads a[0] as the item
        // code and a[1] as the count.
        const bool give = verb[0] == 'g';
        register_driver_verb(verb, 2, on_pawn([give](UObject* pawn, const std::vector<double>& a) {
                                 UObject* inventory = inventory_of(pawn);
                                 UClass* cls = item_class_of_code(static_cast<int>(a[0]));
                                 if (inventory == nullptr || cls == nullptr) return;
                                 auto& list = E::fields(inventory).ref<FScriptArray>(u"m_Items");
                                 // The count is cut to a whole number: 2.9 makes two rounds, and 0
                                 // or a negative number none.
                                 for (int n = 0; n < static_cast<int>(a[1]); ++n) {
                                     if (give) {
                                         const int32 at = list.Add(1, sizeof(UObject*));
                                         static_cast<UObject**>(list.GetData())[at] = NewObject(inventory, cls);
                                         continue;
                                     }
                                     // Each round of take removes the first match from the front,
                                     // where remove_of_class starts at the end. When no match is
                                     // left, the remaining rounds do nothing.
                                     for (int32 i = 0; i < list.Num(); ++i) {
                                         UObject*& item = static_cast<UObject**>(list.GetData())[i];
                                         if (item == nullptr || item->GetClassPrivate() != cls) continue;
                                         for (const char16_t* slot : {u"m_EquippedMelee", u"m_EquippedRanged"})
                                             if (E::fields(inventory).get<UObject*>(slot) == item) E::fields(inventory).set<UObject*>(slot, nullptr);
                                         item = static_cast<UObject**>(list.GetData())[list.Num() - 1];
                                         list.Remove(list.Num() - 1, 1, sizeof(UObject*));
                                         break;
                                     }
                                 }
                             }));
    }
    register_driver_verb("attributes", 0, on_pawn([](UObject* pawn, const std::vector<double>&) {
                             UObject* state = E::fields(pawn).get<UObject*>(u"m_CharacterState");
                             UObject* component = state != nullptr ? E::fields(state).get<UObject*>(u"AbilitySystemComponent") : nullptr;
                             if (component == nullptr) return;
                             UScriptStruct* data = find_struct(u"/Script/GameplayAbilities.GameplayAttributeData");
                             std::cout << "sim attributes";
                             const auto& sets = E::fields(component).ref<FScriptArray>(u"SpawnedAttributes");
                             for (int32 i = 0; i < sets.Num(); ++i) {
                                 UObject* set = static_cast<UObject**>(sets.GetData())[i];
                                 if (set == nullptr) continue;
                                 // Visits base class properties too and prints only those of the
                                 // attribute data struct type, as set class, attribute and current
                                 // value; Mana at 50 gives AttributeSet_Mana.Mana=50. The base
                                 // value is not shown.
                                 set->GetClassPrivate()->ForEachPropertyInChain([&](FProperty* p) {
                                     auto* s = CastField<FStructProperty>(p);
                                     if (s != nullptr && s->GetStruct() == data) {
                                         std::cout << " " << narrow(set->GetClassPrivate()->GetName()) << "." << narrow(p->GetName()) << "="
                                                   << E::Parms(data, p->ContainerPtrToValuePtr<void>(set)).get<float>(u"CurrentValue");
                                     }
                                     return LoopAction::Continue;
                                 });
                             }
                             std::cout << std::endl;
                         }));
}

}  // namespace VekSim
