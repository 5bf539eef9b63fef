// The local character's armor: the inventory's armor slot (GetEquippedArmor, EquipArmorOfClass,
// UnequipArmor), the armor gameplay effects the character visuals component applies when the
// armor changes (one handle per armor part, stacks counted here) with the ability system's
// removal and stack count, and the driver verbs "armor INDEX" (a row of the game's 24 armors, 0
// takes the armor off) and "armor-worn" (the armor and the stacks of its effects still active).

#include <iostream>
#include <map>
#include <string>

#include "sim/content/content.hpp"
#include "sim/content/customizable_character.hpp"
#include "sim/content/local_ranged_magic.hpp"
#include "sim/driver.hpp"
#include "sim/sim_world.hpp"

namespace VekSim {

namespace {

// The game's armors in the order of its armor table.
constexpr const char16_t* kArmors[24] = {u"Sld_Armor",   u"Org_Armor",      u"Grd_Armor",      u"Stt_Armor",   u"Tpl_Armor",
                                         u"Nov_Armor",   u"Kdf_Armor_H",    u"Kdf_Armor_L",    u"Kdw_Armor_H", u"Kdw_Armor_L",
                                         u"Gur_Armor_H", u"Gur_Armor_M",    u"Ebr_Armor_H_01", u"Ebr_Armor_H_02", u"Ebr_Armor_M",
                                         u"Ore_Armor_H", u"Ore_Armor_M",    u"NH_Armor",       u"QA_Armor",    u"Crw_Armor_H",
                                         u"Dmb_Armor_M", u"Vlk_Armor_M",    u"Vlk_Armor_L",    u"Sfb_Armor_L"};
// The order counts: apply_armor_effects gives live handles to the first two members only and
// zeroes the other two.
constexpr const char16_t* kHandles[4] = {u"m_GE_Armor_contextHandle", u"m_GE_Armor_Upper_contextHandle", u"m_GE_Armor_Mid_contextHandle",
                                         u"m_GE_Armor_Lower_contextHandle"};

// Stacks of the armor effects by handle.
std::map<int32, int32>& stacks() {
    // One table for all characters, which works because handles are unique across them. Being a
    // local static, it is built on first use.
    static std::map<int32, int32> s;
    return s;
}
int32& next_handle() {
    // Incremented before use, so the first armor handle is 5001. Registration clears the stacks
    // but not this counter, so a handle left over from before cannot match a new effect.
    static int32 n = 5000;
    return n;
}

UScriptStruct* handle_struct() { return find_struct(u"/Script/GameplayAbilities.ActiveGameplayEffectHandle"); }
int32 handle_of(void* value) { return E::Parms(handle_struct(), value).get<int32>(u"Handle"); }

// Returns the first instance component that is an inventory or derives from it, or null if there
// is none.
UObject* inventory_of(UObject* pawn) {
    const auto& list = E::fields(pawn).ref<FScriptArray>(u"InstanceComponents");
    for (int32 i = 0; i < list.Num(); ++i) {
        UObject* c = static_cast<UObject**>(list.GetData())[i];
        if (c != nullptr && c->IsA(find_class(u"/Script/Vek.InventoryComponent"))) return c;
    }
    return nullptr;
}

// The visuals component shows the armor: the old armor effects go, a worn armor applies its own,
// and the character is dressed for it (a new body once the game generated it).
void show_armor(UObject* inventory, UObject* item) {
    // The inventory's outer is taken to be the character. Without a visuals component the equipped
    // slot still changes, but no effects are applied and nothing is dressed.
    UObject* pawn = inventory->GetOuterPrivate();
    UObject* visuals = pawn != nullptr ? E::fields(pawn).get<UObject*>(u"m_CharacterVisualsComponent") : nullptr;
    if (visuals == nullptr) return;
    // When the class has a SetNewArmor function, the change goes through it with the item as
    // argument; otherwise the effects and the dressing are done directly. A null item means the
    // armor comes off.
    if (visuals->GetFunctionByNameInChain(u"SetNewArmor") != nullptr) {
        E::call_function(visuals, u"SetNewArmor", [&](E::Parms& p) {
            p.set_bool(u"IsPreview", false);
            p.set<UObject*>(u"itemDef", item);
        });
    } else {
        apply_armor_effects(visuals, item);
        dress_for_armor(visuals, item);
    }
}

}  // namespace

void apply_armor_effects(UObject* visuals, UObject* item) {
    UObject* pawn = visuals->GetOuterPrivate();
    UObject* state = pawn != nullptr ? E::fields(pawn).get<UObject*>(u"m_CharacterState") : nullptr;
    // Refreshes the visuals component's link to the ability system from the character state,
    // before the handles change.
    if (state != nullptr) E::fields(visuals).set<UObject*>(u"m_AbilitySystemComponent", E::fields(state).get<UObject*>(u"AbilitySystemComponent"));
    // Replaces the handles part by part. Putting on a first armor stores 5001 and 5002 in the
    // first two members and 0 in the rest; changing it erases those two entries and stores 5003
    // and 5004. A null item leaves all four at 0.
    for (int part = 0; part < 4; ++part) {
        E::Parms handle(handle_struct(), E::fields(visuals).value_ptr(kHandles[part]));
        // The old entry has to go before its handle is overwritten, or its stack could no longer
        // be reached. Erasing 0 does nothing, since 0 is not used as a key.
        stacks().erase(handle.get<int32>(u"Handle"));
        const int32 fresh = item != nullptr && part < 2 ? ++next_handle() : 0;
        handle.set<int32>(u"Handle", fresh);
        if (fresh != 0) stacks()[fresh] = 1;
    }
}

// Adds functions to classes found by path, so the ability system component, the inventory and the
// item definition must be registered first.
void register_armor_content() {
    stacks().clear();
    UClass* component = find_class(u"/Script/GameplayAbilities.AbilitySystemComponent");
    E::FunctionBuilder(component, u"RemoveActiveGameplayEffect")
        .param(E::Prop::Struct(u"Handle", handle_struct()))
        .param(E::Prop::Int(u"StacksToRemove"))
        .ret(E::Prop::Bool(u""))
        .body([](UObject*, E::Parms& p) {
            const auto it = stacks().find(handle_of(p.value_ptr(u"Handle")));
            // Taken before the erase, which invalidates the iterator. Armor entries are created
            // with one stack and go as a whole, so removing the same handle a second time returns
            // false.
            const bool removed = it != stacks().end() && it->second > 0;
            if (it != stacks().end()) stacks().erase(it);
            p.set_bool(u"ReturnValue", removed);
        })
        .finish();
    UClass* library = E::ClassBuilder(u"/Script/GameplayAbilities.AbilitySystemBlueprintLibrary", nullptr).finish();
    E::FunctionBuilder(library, u"GetActiveGameplayEffectStackCount")
        .param(E::Prop::Struct(u"ActiveHandle", handle_struct()))
        .ret(E::Prop::Int(u""))
        .body([](UObject*, E::Parms& p) {
            // Uses find instead of the index operator, which would insert an entry for every
            // unknown handle asked about.
            const auto it = stacks().find(handle_of(p.value_ptr(u"ActiveHandle")));
            p.set<int32>(u"ReturnValue", it != stacks().end() ? it->second : 0);
        })
        .finish();

    UClass* inventory = find_class(u"/Script/Vek.InventoryComponent");
    UClass* definition = find_class(u"/Script/Vek.ItemDefinition");
    E::FunctionBuilder(inventory, u"GetEquippedArmor")
        .ret(E::Prop::Object(u"", definition))
        .body([](UObject* self, E::Parms& p) { p.set<UObject*>(u"ReturnValue", E::fields(self).get<UObject*>(u"m_EquippedArmor")); })
        .finish();
    E::FunctionBuilder(inventory, u"EquipArmorOfClass")
        .param(E::Prop::Class(u"Armor", definition))
        .ret(E::Prop::Bool(u""))
        .body([](UObject* self, E::Parms& p) {
            auto* cls = static_cast<UClass*>(p.get<UObject*>(u"Armor"));
            if (cls == nullptr) return;
            auto& items = E::fields(self).ref<FScriptArray>(u"m_Items");
            UObject* item = nullptr;
            // Reuses the first held item of exactly this class, so equipping the same armor again
            // does not add a duplicate.
            for (int32 i = 0; i < items.Num() && item == nullptr; ++i) {
                UObject* held = static_cast<UObject**>(items.GetData())[i];
                if (held != nullptr && held->GetClassPrivate() == cls) item = held;
            }
            // Armor the character does not hold is created and put into the inventory, so
            // equipping works without picking the item up first.
            if (item == nullptr) {
                item = NewObject(self, cls);
                const int32 at = items.Add(1, sizeof(UObject*));
                static_cast<UObject**>(items.GetData())[at] = item;
            }
            // The slot is set before the armor is shown, so code reached through SetNewArmor
            // already reads the new item from it.
            E::fields(self).set<UObject*>(u"m_EquippedArmor", item);
            show_armor(self, item);
            p.set_bool(u"ReturnValue", true);
        })
        .finish();
    E::FunctionBuilder(inventory, u"UnequipArmor")
        .ret(E::Prop::Bool(u""))
        .body([](UObject* self, E::Parms& p) {
            // Only the slot is cleared. The item stays in m_Items, where EquipArmorOfClass finds
            // the same object again.
            E::fields(self).set<UObject*>(u"m_EquippedArmor", nullptr);
            show_armor(self, nullptr);
            p.set_bool(u"ReturnValue", true);
        })
        .finish();
}

void register_armor_verbs() {
    register_driver_verb("armor", 1, [](SimWorld& world, const std::vector<double>& a) {
        AActor* pawn = world.pawn();
        UObject* inventory = pawn != nullptr ? inventory_of(pawn) : nullptr;
        // The cast drops the fraction, so 2.9 selects row 2. The range check comes after it and
        // keeps the table access below within bounds.
        const int index = static_cast<int>(a[0]);
        if (inventory == nullptr || index < 0 || index > 24) return;
        if (index == 0) {
            // Goes through the reflected function, the same path game code takes, so slot, effects
            // and looks change together.
            E::call_function(inventory, u"UnequipArmor");
            return;
        }
        // Rows count from 1 because 0 takes the armor off: index 1 is Sld_Armor and 24 is
        // Sfb_Armor_L. A class that is not registered leaves the current armor on.
        UObject* cls = UObjectGlobals::FindObject(UClass::StaticClass(), nullptr, std::u16string(u"/Script/Angelscript.") + kArmors[index - 1]);
        if (cls == nullptr) return;
        E::call_function(inventory, u"EquipArmorOfClass", [&](E::Parms& p) { p.set<UObject*>(u"Armor", cls); });
    });
    register_driver_verb("armor-worn", 0, [](SimWorld& world, const std::vector<double>&) {
        AActor* pawn = world.pawn();
        UObject* inventory = pawn != nullptr ? inventory_of(pawn) : nullptr;
        if (inventory == nullptr) return;
        UObject* worn = E::fields(inventory).get<UObject*>(u"m_EquippedArmor");
        const std::u16string name = worn != nullptr ? worn->GetClassPrivate()->GetName() : u"none";
        // The stacks of the armor effects still active on the character.
        int32 effects = 0;
        if (UObject* visuals = E::fields(pawn).get<UObject*>(u"m_CharacterVisualsComponent")) {
            for (const char16_t* member : kHandles) {
                // Handles of 0 and those already removed are not in the table and add nothing, so
                // a freshly worn armor reports 2 and none reports 0.
                const auto it = stacks().find(handle_of(E::fields(visuals).value_ptr(member)));
                if (it != stacks().end()) effects += it->second;
            }
        }
        // Copying each 16-bit unit into a char keeps the name intact only while class names are
        // plain ASCII, as those in the armor table are.
        std::cout << "sim armor worn=" << std::string(name.begin(), name.end()) << " effects=" << effects << std::endl;
    });
}

}  // namespace VekSim
