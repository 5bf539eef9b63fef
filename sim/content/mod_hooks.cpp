// Script content that the game loads after start-up: the consumable, armor and door functions
// of the game's script module appear a few seconds into the run, the way the game loads its
// script classes after the mod has started. The mod hooks them once they exist.

#include <cstdint>

#include "sim/content/content.hpp"
#include "sim/content/customizable_character.hpp"
#include "sim/content/local_ranged_magic.hpp"

namespace VekSim {

namespace {

// Frames (engine ticks) after which each group of script classes is loaded.
constexpr std::uint64_t kDoorFrame = 90;
constexpr std::uint64_t kArmorFrame = 120;
constexpr std::uint64_t kConsumeFrame = 150;
constexpr std::uint64_t kCarryFrame = 270;

void keep_loaded(UObject* object) { object->GetObjectItem()->SetRootSet(); }

UClass* component_class(const char16_t* path) {
    UClass* cls = E::ClassBuilder(path, find_class(u"/Script/Engine.ActorComponent"))
                      .add(E::Prop::Int(u"LastItemId"))
                      .add(E::Prop::Int(u"LastCount"))
                      .finish();
    keep_loaded(cls);
    return cls;
}

void load_door_content() {
    UClass* door = find_class(u"/Script/Vek.DoorInteractiveComponent");
    keep_loaded(E::FunctionBuilder(door, u"GetCurrentStep")
                    .ret(E::Prop::Int(u""))
                    .body([](UObject* self, E::Parms& p) {
                        p.set<int32>(u"ReturnValue", E::fields(self).get<int32>(u"CurrentStep"));
                    })
                    .finish());
}

void load_armor_content() {
    UClass* visuals = VekSim::find_class(u"/Script/Vek.CharacterVisualsComponent");  // native; its script function comes late
    // The armor shown (or previewed in the inventory screen): a worn armor applies its effects and
    // dresses the character, whose body the game generates anew.
    keep_loaded(E::FunctionBuilder(visuals, u"SetNewArmor")
                    .param(E::Prop::Bool(u"IsPreview"))
                    .param(E::Prop::Object(u"itemDef", nullptr))
                    .body([](UObject* self, E::Parms& p) {
                        if (p.get_bool(u"IsPreview")) return;
                        apply_armor_effects(self, p.get<UObject*>(u"itemDef"));
                        dress_for_armor(self, p.get<UObject*>(u"itemDef"));
                    })
                    .finish());
}

void load_consume_content() {
    // The container module holds the character's replicated inventory (world_items_content.cpp).
    UClass* container = E::ClassBuilder(u"/Script/Vek.DataModule_Container", find_class(u"/Script/Engine.ActorComponent"))
                            .add(E::Prop::Int(u"LastItemId"))
                            .add(E::Prop::Int(u"LastCount"))
                            .add(E::Prop::Struct(u"m_Inventory", find_struct(u"/Script/Vek.ReplicatedInventoryMap")))
                            .finish();
    keep_loaded(container);
    // The consumption of an inventory entry (its id) and of an item class, multicast by the game.
    keep_loaded(E::FunctionBuilder(container, u"Multicast_ConsumeItem")
                    .param(E::Prop::Byte(u"InventoryType"))
                    .param(E::Prop::Int(u"ID"))
                    .body([](UObject* self, E::Parms& p) { E::fields(self).set<int32>(u"LastItemId", p.get<int32>(u"ID")); })
                    .finish());
    keep_loaded(E::FunctionBuilder(container, u"Multicast_ConsumeItemOfType")
                    .param(E::Prop::Object(u"ItemDefinition", nullptr))
                    .param(E::Prop::Int(u"ItemAmount"))
                    .body([](UObject* self, E::Parms& p) { E::fields(self).set<int32>(u"LastCount", p.get<int32>(u"ItemAmount")); })
                    .finish());
}

void load_carry_content() {
    // The character's carry component class is native; its script function comes late.
    UObject* native = UObjectGlobals::FindObject(UClass::StaticClass(), nullptr, u"/Script/Vek.CarryComponent");
    UClass* carry = native != nullptr ? static_cast<UClass*>(native) : component_class(u"/Script/Vek.CarryComponent");
    // The item shown in the hand: the inventory entry (slot id) and its inventory type.
    keep_loaded(E::FunctionBuilder(carry, u"Multicast_AttachVisualItem")
                    .param(E::Prop::Byte(u"invType"))
                    .param(E::Prop::Int(u"SlotId"))
                    .body([](UObject* self, E::Parms& p) { E::fields(self).set<int32>(u"LastItemId", p.get<int32>(u"SlotId")); })
                    .finish());
}

}  // namespace

void register_mod_hook_content() {
    on_frame([](uint64 frame) {
        if (frame == kDoorFrame) load_door_content();
        if (frame == kArmorFrame) load_armor_content();
        if (frame == kConsumeFrame) load_consume_content();
        if (frame == kCarryFrame) load_carry_content();
    });
}

}  // namespace VekSim
