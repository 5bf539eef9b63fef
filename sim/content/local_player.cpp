// The local player character as the game builds it: the animation instance of its mesh with the
// combat and locomotion data modules and the montage calls, the carry component with the item in
// hand, the inventory with its equipped weapons, the weapon definitions and the character state.
// The character's tick plays what the driver asked for (walking to a point, jumping, climbing a
// ladder, drawing, attacking) by writing the same fields the game's own code writes.
#include <cmath>
#include <cstring>
#include <string>
#include <unordered_map>

#include "sim/content/content.hpp"
#include "sim/content/customizable_character.hpp"
#include "sim/content/local_ranged_magic.hpp"
#include "sim/driver.hpp"
#include "sim/sim_world.hpp"

namespace VekSim {

namespace {

// Builds the player character's parts and plays requested actions on them frame by frame.
// Registration declares the item, carry, inventory and animation classes and hooks the player
// class; the construct hook then creates instances of them for a new pawn. Driver verbs write some
// fields at once and leave targets, timers and flags in a Play record kept per pawn, which the
// tick hook works off until the action ends. Content must therefore be registered before a player
// is constructed, and a verb has no effect on a pawn without an animation instance.
constexpr const char16_t* kAttackMontage =
    u"/Game/AnimLibrary/Humanoid/Man/Items/Sword1H/Attacks/Master/A_01/A_Man_S1H_Ma_A_B01_Montage.A_Man_S1H_Ma_A_B01_Montage";
// Multiplied by the ladder direction to give the vertical velocity: about 74.15 up, the same down,
// and 0 when holding still.
constexpr double kLadderSpeed = 74.15270304176642;

// What the driver asked of one character and where its timelines stand (the game's input and
// animation state machines, which the mod never reads directly).
struct Play {
    // Set by the walk, run and sprint verbs; cleared on arrival or when a ladder is taken.
    bool walking = false;
    // The target is a point on the ground plane; height is left alone. Speed times the tick's
    // delta is the distance covered in one tick.
    double target_x = 0, target_y = 0, speed = 0;
    bool jumping = false;
    // Height of the root when the jump began. The jump ends at this height, whatever lies below
    // the pawn by then.
    double ground_z = 0;
    // Direction on the ladder: 1 up, -1 down, 0 still. It has an effect only while on_ladder is
    // set.
    int ladder = 0;
    bool on_ladder = false;
    // Counts down in tick_player; reaching 0 resets m_ItemState. The sheathing flag decides
    // whether the hand is emptied at that moment too.
    int item_state_frames = 0;  // frames left of a draw (1) or sheathe (2)
    bool sheathing = false;
    // The frame the next tick will play, or -1 when no swing is running.
    int attack_frame = -1;
    bool attack_queued = false;  // the next swing of a combo, asked for during this one
    bool attack_chained = false;  // the next swing chained within this swing's attack count
    int dodge_frames = 0;
    int torch_release_frames = 0;  // frames until a released torch has left the carry
};
// Keyed by the pawn's address, with a default record made on first access. The address does not
// keep the pawn alive, which is why register_local_player_content clears the map before new
// classes are set up. References into the map stay valid when other pawns are added.
std::unordered_map<UObject*, Play>& plays() {
    static std::unordered_map<UObject*, Play> map;
    return map;
}

// Expects a pawn that is not null. The two module getters below pass on its null result, so one
// check of the module covers a missing mesh or animation instance as well.
UObject* anim_instance(UObject* pawn) {
    UObject* mesh = E::fields(pawn).get<UObject*>(u"Mesh");
    return mesh != nullptr ? E::fields(mesh).get<UObject*>(u"AnimScriptInstance") : nullptr;
}
UObject* combat_module(UObject* pawn) {
    UObject* a = anim_instance(pawn);
    return a != nullptr ? E::fields(a).get<UObject*>(u"m_DataModule_Combat") : nullptr;
}
UObject* locomotion_module(UObject* pawn) {
    UObject* a = anim_instance(pawn);
    return a != nullptr ? E::fields(a).get<UObject*>(u"m_DataModule_Locomotion") : nullptr;
}
// Returns the first match in the component list, subclasses included, or null when there is none.
UObject* component_of_class(UObject* actor, UClass* cls) {
    const auto& list = E::fields(actor).ref<FScriptArray>(u"InstanceComponents");
    for (int32 i = 0; i < list.Num(); ++i) {
        UObject* c = static_cast<UObject**>(list.GetData())[i];
        if (c != nullptr && c->IsA(cls)) return c;
    }
    return nullptr;
}
UObject* inventory(UObject* pawn) { return component_of_class(pawn, find_class(u"/Script/Vek.InventoryComponent")); }

void add_object(UObject* owner, const char16_t* array, UObject* value) {
    auto& list = E::fields(owner).ref<FScriptArray>(array);
    const int32 at = list.Add(1, sizeof(UObject*));
    static_cast<UObject**>(list.GetData())[at] = value;
}

// The item classes the sim's inventory holds, by driver code.
const char16_t* item_class_of(int code) {
    // The codes 1, 2, 5, 7 and 8 also stand in the loops that register the classes, fill the
    // inventory and map an item back to its code. A new code has to be added in those places and
    // in anim_config_of.
    switch (code) {
    case 1: return u"/Script/Angelscript.ItMw_1H_Sword_01";
    case 2: return u"/Script/Angelscript.ItMw_2H_Sword_01";
    case 5: return u"/Script/Angelscript.ItMw_1H_Torch";
    case 7: return u"/Script/Angelscript.ItRw_Bow_Long_01";
    case 8: return u"/Script/Angelscript.ItRw_Crossbow_Light_01";
    default: return nullptr;
    }
}
const char16_t* anim_config_of(int code) {
    switch (code) {
    case 1: return u"AnimConfig_Sword1H";
    case 2: return u"AnimConfig_Sword2H";
    case 5: return u"AnimConfig_Torch1H";
    case 7: return u"AnimConfig_Bow";
    case 8: return u"AnimConfig_Crossbow";
    default: return nullptr;
    }
}

// ---- the carried weapons

const char16_t* carried_visual_field(int type) { return type == 3 ? u"m_MeleeVisual" : type == 4 ? u"m_RangedVisual" : nullptr; }

// Size and member offsets of one attachment record, taken from the reflected struct. The record
// has no C++ type here, so the code below addresses it as raw bytes through these numbers.
struct AttachedLayout {
    UScriptStruct* type = nullptr;
    int32 size = 0, inv_type = 0, inv_slot = 0, carry_slot = 0;
};
AttachedLayout attached_layout() {
    AttachedLayout l;
    l.type = find_struct(u"/Script/Vek.AttachedItem");
    // This is the stride of the array: record i starts at i times size.
    l.size = l.type->GetStructureSize();
    l.inv_type = l.type->FindPropertyByName(FName(u"m_ItemInvType", FNAME_Add))->GetOffset_Internal();
    l.inv_slot = l.type->FindPropertyByName(FName(u"m_ItemInvSlot", FNAME_Add))->GetOffset_Internal();
    l.carry_slot = l.type->FindPropertyByName(FName(u"m_ItemCarrySlot", FNAME_Add))->GetOffset_Internal();
    return l;
}

// Takes the carried weapon of an inventory type off (its attachment records matching `slot`, -1
// any, and its visual).
void detach_carried_weapon(UObject* carry, int type, int32 slot) {
    const AttachedLayout l = attached_layout();
    auto& list = E::fields(carry).ref<FScriptArray>(u"m_MapOfAttachedItems");
    // Walking from the end lets records be removed on the way: the shift below moves only records
    // that have already been looked at.
    for (int32 i = list.Num() - 1; i >= 0; --i) {
        const uint8* e = static_cast<const uint8*>(list.GetData()) + static_cast<std::size_t>(i) * l.size;
        int32 at = 0;
        // Copied rather than read through a cast pointer, since the address is plain bytes plus an
        // offset.
        std::memcpy(&at, e + l.inv_slot, 4);
        if (e[l.inv_type] != type || (slot >= 0 && at != slot)) continue;
        // Closes the gap before the last element is dropped. With 4 records and i = 1, two records
        // move from index 2 to index 1, and the now duplicate record at index 3 is removed. For
        // the last record there is nothing to move.
        if (i != list.Num() - 1)
            std::memmove(static_cast<uint8*>(list.GetData()) + static_cast<std::size_t>(i) * l.size,
                         static_cast<uint8*>(list.GetData()) + static_cast<std::size_t>(i + 1) * l.size,
                         static_cast<std::size_t>(list.Num() - 1 - i) * l.size);
        list.Remove(list.Num() - 1, 1, l.size);
    }
    // The type has to be 3 or 4, because for other values there is no field name. The visual is
    // cleared even when no record matched the slot.
    E::fields(carry).set<UObject*>(carried_visual_field(type), nullptr);
}

// The equipped weapons get their carried visual, as the game attaches one on equipping; a weapon
// the inventory let go keeps its visual until something detaches it.
void attach_carried_weapons(UObject* pawn) {
    UObject* carry = E::fields(pawn).get<UObject*>(u"m_CarryComponent");
    UObject* items = inventory(pawn);
    if (carry == nullptr || items == nullptr) return;
    for (int type : {3, 4}) {
        UObject* item = E::fields(items).get<UObject*>(type == 3 ? u"m_EquippedMelee" : u"m_EquippedRanged");
        // An empty slot is skipped rather than cleaned up, so unequipping leaves the carried
        // visual in place.
        if (item == nullptr) continue;
        UObject* visual = E::fields(carry).get<UObject*>(carried_visual_field(type));
        // This runs on each player tick, so a visual already showing the equipped item's class
        // ends the work here. Without the test a new record and visual would be made every frame.
        if (visual != nullptr && E::fields(visual).get<UObject*>(u"Item") == item->GetClassPrivate()) continue;
        // Clears the old weapon's records for this type before the new one is added, so a swap
        // from one sword to another does not leave two melee records.
        detach_carried_weapon(carry, type, -1);
        // The slot is the item's index in m_Items. An item that is not in the list gets the list's
        // length as its slot.
        const auto& list = E::fields(items).ref<FScriptArray>(u"m_Items");
        int32 slot = 0;
        while (slot < list.Num() && static_cast<UObject**>(list.GetData())[slot] != item) ++slot;
        const AttachedLayout l = attached_layout();
        auto& attachments = E::fields(carry).ref<FScriptArray>(u"m_MapOfAttachedItems");
        const int32 at = attachments.Add(1, l.size);
        // Computed after Add, which may have moved the array.
        uint8* e = static_cast<uint8*>(attachments.GetData()) + static_cast<std::size_t>(at) * l.size;
        // Zeroing the whole record also covers the padding between its byte and integer members.
        std::memset(e, 0, static_cast<std::size_t>(l.size));
        e[l.inv_type] = static_cast<uint8>(type);
        std::memcpy(e + l.inv_slot, &slot, 4);
        // The same carry slot value that Multicast_UnAttachVisual requires before it detaches
        // something.
        e[l.carry_slot] = 3;
        // The rising number ends the object name, as in _Carried_0 and then _Carried_1. A repeated
        // name under the same carry component would clash with a visual that still exists there.
        static unsigned serial = 0;
        std::u16string name = u"BP_" + item->GetClassPrivate()->GetName() + u"_Carried_";
        for (char digit : std::to_string(serial++)) name += static_cast<char16_t>(digit);
        visual = NewObject(carry, find_class(u"/Script/Vek.ItemVisual"), FName(name));
        E::fields(visual).set<UObject*>(u"Item", item->GetClassPrivate());
        E::fields(carry).set<UObject*>(carried_visual_field(type), visual);
    }
}

void register_carried_weapon_functions(UClass* carry) {
    E::FunctionBuilder(carry, u"GetInventoryItemVisual")
        .param(E::Prop::Byte(u"InventoryType"))
        .ret(E::Prop::Object(u"", nullptr))
        .body([](UObject* self, E::Parms& p) {
            // Inventory types other than 3 and 4 have no visual field and return null.
            const char16_t* field = carried_visual_field(p.get<uint8>(u"InventoryType"));
            p.set<UObject*>(u"ReturnValue", field != nullptr ? E::fields(self).get<UObject*>(field) : nullptr);
        })
        .finish();
    E::FunctionBuilder(carry, u"Multicast_UnAttachVisual")
        .param(E::Prop::Byte(u"carrySlot"))
        .param(E::Prop::Byte(u"invType"))
        .param(E::Prop::Int(u"SlotId"))
        .param(E::Prop::Bool(u"locallyPredicted"))
        .param(E::Prop::Bool(u"forced"))
        .body([](UObject* self, E::Parms& p) {
            const int type = p.get<uint8>(u"invType");
            // Other carry slots and inventory types are ignored. A SlotId below zero matches
            // records of that type in whichever slot they are; the two boolean parameters are not
            // read.
            if (p.get<uint8>(u"carrySlot") == 3 && carried_visual_field(type) != nullptr) detach_carried_weapon(self, type, p.get<int32>(u"SlotId"));
        })
        .finish();
    E::FunctionBuilder(carry, u"Multicast_DetachAmmo")
        .param(E::Prop::Bool(u"locallyPredicted"))
        .body([](UObject* self, E::Parms&) { ++E::fields(self).ref<int32>(u"AmmoDetaches"); })
        .finish();
    E::FunctionBuilder(carry, u"ReAttachIfNeeded")
        .param(E::Prop::Bool(u"locallyPredicted"))
        .body([](UObject* self, E::Parms&) {
            // The component's outer is taken to be the pawn that carries it.
            if (UObject* pawn = self->GetOuterPrivate()) attach_carried_weapons(pawn);
        })
        .finish();
}

void register_items() {
    // Registered first because the archery, fists and weapon classes derive from it, and the
    // inventory's properties and parameters are typed with it.
    UClass* definition = E::ClassBuilder(u"/Script/Vek.ItemDefinition", nullptr)
                             .add(E::Prop::Map(u"m_DamageBase", E::Prop::Byte(u""), E::Prop::Float(u"")))
                             .add(E::Prop::Name(u"SimItemType"), CPF_None)
                             .finish();
    // The item's type tag (the definition's own tag; "None" unless a class sets one).
    E::FunctionBuilder(definition, u"GetItemType")
        .ret(E::Prop::Struct(u"", find_struct(u"/Script/GameplayTags.GameplayTag")))
        .body([](UObject* self, E::Parms& p) { p.set<FName>(u"ReturnValue", E::fields(self).get<FName>(u"SimItemType")); })
        .finish();
    // The game's bows and crossbows share the archery definition; the bare fists are a melee
    // definition outside the item catalogue, known by their type tag.
    UClass* archery = E::ClassBuilder(u"/Script/Vek.WeaponArcheryDefinition", definition).finish();
    E::ClassBuilder(u"/Script/Vek.FistsDefinition", definition)
        .construct([](UObject* self) { E::fields(self).set<FName>(u"SimItemType", FName(u"Item.Weapon.Fist", FNAME_Add)); })
        .finish();
    for (int code : {1, 2, 5, 7, 8}) {
        // Bow and crossbow (7 and 8) get the archery base, so a check against that class tells
        // them from the melee items and the torch.
        E::ClassBuilder(item_class_of(code), code == 7 || code == 8 ? archery : definition)
            .construct([code](UObject* self) {
                // The map is filled on the object being constructed, so each item carries its own
                // damage values.
                auto* map = CastField<FMapProperty>(self->GetPropertyByNameInChain(u"m_DamageBase"));
                FScriptMapHelper helper(map, map->ContainerPtrToValuePtr<void>(self));
                // The keys of m_DamageBase: under 1 the two-handed sword gets 60, the torch 8 and
                // the rest 30, while under 0 they share the value 5.
                const uint8 edge = 1, blunt = 0;
                *reinterpret_cast<float*>(helper.FindOrAdd(&edge)) = code == 2 ? 60.0f : code == 5 ? 8.0f : 30.0f;
                *reinterpret_cast<float*>(helper.FindOrAdd(&blunt)) = 5.0f;
            })
            .finish();
    }
    // The visual stores the item's class, not the item object. Comparisons with an equipped item
    // therefore go through its class, and two items of one class look the same to them.
    E::ClassBuilder(u"/Script/Vek.ItemVisual", nullptr).add(E::Prop::Class(u"Item", definition)).finish();
    E::ClassBuilder(u"/Script/Vek.AnimConfig", nullptr).finish();

    UClass* component = find_class(u"/Script/Engine.ActorComponent");
    // The weapons carried at the hip or on the back: an attachment record and a visual for each of
    // inventory types 3 (melee) and 4 (ranged).
    UScriptStruct* attached = E::StructBuilder(u"/Script/Vek.AttachedItem")
                                  .add(E::Prop::Byte(u"m_ItemInvType"))
                                  .add(E::Prop::Int(u"m_ItemInvSlot"))
                                  .add(E::Prop::Byte(u"m_ItemCarrySlot"))
                                  .finish();
    // The item in the hand (m_EquippedItem and its definition) is kept apart from the two visuals
    // for weapons carried on the body, so drawing a weapon does not clear its carried visual.
    UClass* carry = E::ClassBuilder(u"/Script/Vek.CarryComponent", component)
                        .add(E::Prop::Object(u"m_EquippedItem", nullptr))
                        .add(E::Prop::Object(u"m_EquippedItemDefinition", nullptr))
                        .add(E::Prop::Byte(u"m_InteractionKind"))
                        .add(E::Prop::Int(u"LastItemId"))
                        .add(E::Prop::Int(u"LastCount"))
                        .add(E::Prop::Array(u"m_MapOfAttachedItems", E::Prop::Struct(u"", attached)))
                        .add(E::Prop::Object(u"m_MeleeVisual", nullptr))
                        .add(E::Prop::Object(u"m_RangedVisual", nullptr))
                        .add(E::Prop::Int(u"AmmoDetaches"))
                        .finish();
    register_carried_weapon_functions(carry);
    E::FunctionBuilder(carry, u"GetItemVisual")
        .ret(E::Prop::Object(u"", nullptr))
        .body([](UObject* self, E::Parms& p) { p.set<UObject*>(u"ReturnValue", E::fields(self).get<UObject*>(u"m_EquippedItem")); })
        .finish();
    E::FunctionBuilder(carry, u"GetEquippedItemDefinition")
        .ret(E::Prop::Object(u"", nullptr))
        .body([](UObject* self, E::Parms& p) {
            p.set<UObject*>(u"ReturnValue", E::fields(self).get<UObject*>(u"m_EquippedItemDefinition"));
        })
        .finish();

    UClass* inventory_class = E::ClassBuilder(u"/Script/Vek.InventoryComponent", component)
                                  .add(E::Prop::Array(u"m_Items", E::Prop::Object(u"", definition)))
                                  .add(E::Prop::Object(u"m_EquippedArmor", definition))
                                  .add(E::Prop::Object(u"m_EquippedMelee", definition))
                                  .add(E::Prop::Object(u"m_EquippedRanged", definition))
                                  .add(E::Prop::Bool(u"SimRangedSlotUnlisted"), CPF_None)
                                  .add(E::Prop::Object(u"SimFists", definition), CPF_None)
                                  .finish();
    // The carried visual of an item class, taken off at once.
    E::FunctionBuilder(inventory_class, u"DetachVisualItemOfKindWithoutAnimation")
        .param(E::Prop::Class(u"ItemKind", definition))
        .body([](UObject* self, E::Parms& p) {
            UObject* pawn = self->GetOuterPrivate();
            UObject* carry = pawn != nullptr ? E::fields(pawn).get<UObject*>(u"m_CarryComponent") : nullptr;
            if (carry == nullptr) return;
            for (int type : {3, 4}) {
                UObject* visual = E::fields(carry).get<UObject*>(carried_visual_field(type));
                // Both types are tested, and the slot of -1 removes the records of a matching type
                // whatever inventory slot they name. The equipped fields stay as they are, so the
                // next player tick attaches the visual again if the weapon is still equipped.
                if (visual != nullptr && E::fields(visual).get<UObject*>(u"Item") == p.get<UObject*>(u"ItemKind"))
                    detach_carried_weapon(carry, type, -1);
            }
        })
        .finish();
    for (const char16_t* name : {u"GetFirstEquippedMeleeWeapon", u"GetFirstEquippedRangedWeapon"}) {
        // Both names begin with the 16 letters of "GetFirstEquipped", so the character at index 16
        // is the M of Melee or the R of Ranged.
        const bool melee = name[16] == u'M';
        E::FunctionBuilder(inventory_class, name)
            .ret(E::Prop::Object(u"", definition))
            .body([melee](UObject* self, E::Parms& p) {
                // Some equipped bows are not listed as the ranged slot (SimRangedSlotUnlisted).
                const bool unlisted = !melee && E::fields(self).get<bool>(u"SimRangedSlotUnlisted");
                // With the unlisted flag set the ranged query returns null although
                // m_EquippedRanged still holds the weapon. GetFirstEquippedItemOfClass reads the
                // field directly and still finds it.
                p.set<UObject*>(u"ReturnValue", unlisted ? nullptr : E::fields(self).get<UObject*>(melee ? u"m_EquippedMelee" : u"m_EquippedRanged"));
            })
            .finish();
    }
    E::FunctionBuilder(inventory_class, u"GetFirstEquippedItemOfClass")
        .param(E::Prop::Class(u"ItemClass", definition))
        .ret(E::Prop::Object(u"", definition))
        .body([](UObject* self, E::Parms& p) {
            const auto* cls = static_cast<UClass*>(p.get<UObject*>(u"ItemClass"));
            UObject* found = nullptr;
            for (const char16_t* slot : {u"m_EquippedMelee", u"m_EquippedRanged"}) {
                UObject* item = E::fields(self).get<UObject*>(slot);
                // The melee slot is looked at first and the first match is kept, so a class that
                // fits both weapons returns the melee one. A null class matches nothing.
                if (found == nullptr && item != nullptr && cls != nullptr && item->IsA(cls)) found = item;
            }
            p.set<UObject*>(u"ReturnValue", found);
        })
        .finish();
}

void register_anim_instance() {
    UClass* combat = E::ClassBuilder(u"/Script/Vek.DataModule_Combat", nullptr)
                         .add(E::Prop::Byte(u"m_Stance"))
                         .add(E::Prop::Byte(u"m_DesiredStance"))
                         .add(E::Prop::Byte(u"m_AttackState"))
                         .add(E::Prop::Byte(u"m_AttackCount"))
                         .add(E::Prop::Byte(u"m_CurrentRangedState"))
                         .add(E::Prop::Object(u"m_EquippedWeaponDefinition", nullptr))
                         .finish();
    E::FunctionBuilder(combat, u"GetEquipedWeaponDefinition")
        .ret(E::Prop::Object(u"", nullptr))
        .body([](UObject* self, E::Parms& p) {
            p.set<UObject*>(u"ReturnValue", E::fields(self).get<UObject*>(u"m_EquippedWeaponDefinition"));
        })
        .finish();
    // A new module starts in movement state 1, the value tick_player writes when the character is
    // neither on a ladder nor jumping.
    E::ClassBuilder(u"/Script/Vek.DataModule_Locomotion", nullptr)
        .add(E::Prop::Byte(u"m_Stance"))
        .add(E::Prop::Byte(u"m_RequestedStance"))
        .add(E::Prop::Byte(u"m_MovementState"))
        .add(E::Prop::Byte(u"m_MovementAction"))
        .add(E::Prop::Byte(u"m_RequestedMovementAction"))
        .add(E::Prop::Byte(u"m_ClimbType"))
        .add(E::Prop::Byte(u"m_WalkSpeed"))
        .add(E::Prop::Float(u"m_MovementInputAmount"))
        .add(E::Prop::Struct(u"m_ClimbingInput", E::vector_struct()))
        .construct([](UObject* self) { E::fields(self).set<uint8>(u"m_MovementState", 1); })
        .finish();

    // The montage player's state is native in the engine (not reflected); the Sim* fields stand
    // for it and are reached only through the montage functions.
    UClass* anim = E::ClassBuilder(u"/Script/Vek.ThalozAnimInstance", find_class(u"/Script/Engine.AnimInstance"))
                       .add(E::Prop::Object(u"m_DataModule_Combat", nullptr))
                       .add(E::Prop::Object(u"m_DataModule_Locomotion", nullptr))
                       .add(E::Prop::Object(u"m_CurrentAnimConfig", nullptr))
                       .add(E::Prop::Object(u"m_ArcheryComponent", nullptr))
                       .add(E::Prop::Object(u"m_AbilitySystemComponent", nullptr))
                       .add(E::Prop::Float(u"m_DrawingStringAlpha"))
                       .add(E::Prop::Bool(u"m_IsInCombat"))
                       .add(E::Prop::Bool(u"m_IsAlive"))
                       .add(E::Prop::Bool(u"m_IsFiring"))
                       .add(E::Prop::Bool(u"m_IsAiming"))
                       .add(E::Prop::Bool(u"bIsThrowing"))
                       .add(E::Prop::Bool(u"m_IsUsingCrossBow"))
                       .add(E::Prop::Bool(u"m_IsAggressive"))
                       .add(E::Prop::Bool(u"bHasItemInHand"))
                       .add(E::Prop::Bool(u"bHasTorchInHand"))
                       .add(E::Prop::Bool(u"bIsOnLadder"))
                       .add(E::Prop::Byte(u"m_ItemState"))
                       .add(E::Prop::Byte(u"m_DesiredMovementAction"))
                       .add(E::Prop::Byte(u"m_MovementAction"))
                       .add(E::Prop::Byte(u"RootMotionMode"), CPF_None)
                       .add(E::Prop::Object(u"SimMontage", nullptr), CPF_None)
                       .add(E::Prop::Float(u"SimMontagePosition"), CPF_None)
                       .add(E::Prop::Float(u"SimMontagePlayRate"), CPF_None)
                       .add(E::Prop::Name(u"SimMontageSection"), CPF_None)
                       .construct([](UObject* self) {
                           // A new instance would otherwise count as dead until the revive verb is
                           // used.
                           E::fields(self).set<bool>(u"m_IsAlive", true);
                           // A montage written straight into SimMontage, as play_local_interaction
                           // does, sets no rate. With the initial rate of 1 it still advances on a
                           // fresh instance.
                           E::fields(self).set<float>(u"SimMontagePlayRate", 1.0f);
                       })
                       .finish();
    UClass* montage = find_class(u"/Script/Engine.AnimMontage");
    E::FunctionBuilder(anim, u"Montage_Play")
        .param(E::Prop::Object(u"MontageToPlay", montage))
        .param(E::Prop::Float(u"InPlayRate"))
        .param(E::Prop::Byte(u"ReturnValueType"))
        .param(E::Prop::Float(u"InTimeToStartMontageAt"))
        .param(E::Prop::Bool(u"bStopAllMontages"))
        .ret(E::Prop::Float(u""))
        .body([](UObject* self, E::Parms& p) {
            UObject* m = p.get<UObject*>(u"MontageToPlay");
            auto f = E::fields(self);
            // There is room for one montage, so a new one replaces the old whatever
            // bStopAllMontages says. Passing null empties the slot and returns a length of 0.
            f.set<UObject*>(u"SimMontage", m);
            f.set<float>(u"SimMontagePosition", p.get<float>(u"InTimeToStartMontageAt"));
            f.set<float>(u"SimMontagePlayRate", p.get<float>(u"InPlayRate"));
            f.set<FName>(u"SimMontageSection", FName(u"Default", FNAME_Add));
            p.set<float>(u"ReturnValue", m != nullptr ? E::fields(m).get<float>(u"SequenceLength") : 0.0f);
        })
        .finish();
    E::FunctionBuilder(anim, u"Montage_Stop")
        .param(E::Prop::Float(u"InBlendOutTime"))
        .param(E::Prop::Object(u"Montage", montage))
        .body([](UObject* self, E::Parms& p) {
            UObject* m = p.get<UObject*>(u"Montage");
            // A null montage stops whatever is playing. Naming a montage that is not the active
            // one leaves the active one running.
            if (m == nullptr || m == E::fields(self).get<UObject*>(u"SimMontage")) E::fields(self).set<UObject*>(u"SimMontage", nullptr);
        })
        .finish();
    // Shared test of the montage functions below: null asks about whatever is active, otherwise
    // the montage must be the active one. When it fails, the getters return 0 or an empty name and
    // the setters change nothing.
    auto playing = [](UObject* self, E::Parms& p) {
        UObject* active = E::fields(self).get<UObject*>(u"SimMontage");
        UObject* asked = p.get<UObject*>(u"Montage");
        return active != nullptr && (asked == nullptr || asked == active);
    };
    E::FunctionBuilder(anim, u"Montage_IsPlaying")
        .param(E::Prop::Object(u"Montage", montage))
        .ret(E::Prop::Bool(u""))
        .body([playing](UObject* self, E::Parms& p) { p.set_bool(u"ReturnValue", playing(self, p)); })
        .finish();
    E::FunctionBuilder(anim, u"Montage_GetPosition")
        .param(E::Prop::Object(u"Montage", montage))
        .ret(E::Prop::Float(u""))
        .body([playing](UObject* self, E::Parms& p) {
            p.set<float>(u"ReturnValue", playing(self, p) ? E::fields(self).get<float>(u"SimMontagePosition") : 0.0f);
        })
        .finish();
    E::FunctionBuilder(anim, u"Montage_GetPlayRate")
        .param(E::Prop::Object(u"Montage", montage))
        .ret(E::Prop::Float(u""))
        .body([playing](UObject* self, E::Parms& p) {
            p.set<float>(u"ReturnValue", playing(self, p) ? E::fields(self).get<float>(u"SimMontagePlayRate") : 0.0f);
        })
        .finish();
    E::FunctionBuilder(anim, u"Montage_SetPosition")
        .param(E::Prop::Object(u"Montage", montage))
        .param(E::Prop::Float(u"NewPosition"))
        .body([playing](UObject* self, E::Parms& p) {
            if (playing(self, p)) E::fields(self).set<float>(u"SimMontagePosition", p.get<float>(u"NewPosition"));
        })
        .finish();
    E::FunctionBuilder(anim, u"Montage_GetCurrentSection")
        .param(E::Prop::Object(u"Montage", montage))
        .ret(E::Prop::Name(u""))
        .body([playing](UObject* self, E::Parms& p) {
            p.set<FName>(u"ReturnValue", playing(self, p) ? E::fields(self).get<FName>(u"SimMontageSection") : FName());
        })
        .finish();
    E::FunctionBuilder(anim, u"Montage_JumpToSection")
        .param(E::Prop::Name(u"SectionName"))
        .param(E::Prop::Object(u"Montage", montage))
        .body([playing](UObject* self, E::Parms& p) {
            if (playing(self, p)) E::fields(self).set<FName>(u"SimMontageSection", p.get<FName>(u"SectionName"));
        })
        .finish();
    E::FunctionBuilder(anim, u"GetCurrentActiveMontage")
        .ret(E::Prop::Object(u"", montage))
        .body([](UObject* self, E::Parms& p) { p.set<UObject*>(u"ReturnValue", E::fields(self).get<UObject*>(u"SimMontage")); })
        .finish();
    // Registered assets can outlast a world, so a repeated registration skips a montage that is
    // already known.
    if (!E::has_asset(kAttackMontage)) {
        // The class is looked up when loading: a later world registers its classes afresh.
        E::register_asset(kAttackMontage, [](UPackage* package, FName name) {
            UObject* m = NewObject(package, find_class(u"/Script/Engine.AnimMontage"), name, RF_Public);
            // Much longer than a swing: at 60 frames a second frame 48 comes after 0.8 seconds, so
            // a lone attack is ended by the attack timeline and not by the montage reaching its
            // length.
            E::fields(m).set<float>(u"SequenceLength", 2.8f);
            return m;
        });
    }
}

// The character's own parts, made when a player character is constructed.
void build_player_parts(UObject* self) {
    // The class default object is a template that also passes through construction. It gets no
    // parts, since those belong to real characters.
    if (self->HasAnyFlags(RF_ClassDefaultObject)) return;
    auto f = E::fields(self);
    UObject* mesh = f.get<UObject*>(u"Mesh");
    UClass* anim_class = find_class(u"/Script/Vek.ThalozAnimInstance");
    // The animation instance is owned by the mesh and the data modules by the instance, so the
    // mesh must already be set on the character when this hook runs.
    UObject* anim = NewObject(mesh, anim_class, FName(u"ThalozAnimInstance"));
    E::fields(mesh).set<UObject*>(u"AnimClass", anim_class);
    E::fields(mesh).set<UObject*>(u"AnimScriptInstance", anim);
    E::fields(anim).set<UObject*>(u"m_DataModule_Combat", NewObject(anim, find_class(u"/Script/Vek.DataModule_Combat"), FName(u"DataModule_Combat")));
    E::fields(anim).set<UObject*>(u"m_DataModule_Locomotion",
                                  NewObject(anim, find_class(u"/Script/Vek.DataModule_Locomotion"), FName(u"DataModule_Locomotion")));
    f.set<UObject*>(u"m_CarryComponent", create_component(self, find_class(u"/Script/Vek.CarryComponent"), u"CarryComponent"));
    UObject* items = create_component(self, find_class(u"/Script/Vek.InventoryComponent"), u"InventoryComponent");
    // One item of each code goes into the inventory. The equip verb later selects among these
    // objects and creates none.
    for (int code : {1, 2, 5, 7, 8}) add_object(items, u"m_Items", NewObject(items, find_class(item_class_of(code))));
    f.set<UObject*>(u"m_CharacterState", create_character_state(self));
    // Comes after the character state has been made, because the ability system component is read
    // from that state.
    E::fields(anim).set<UObject*>(u"m_AbilitySystemComponent", E::fields(f.get<UObject*>(u"m_CharacterState")).get<UObject*>(u"AbilitySystemComponent"));
    build_door_ability_parts(self);
    if (self->IsA(find_class(u"/Script/Vek.ThalozPlayerCharacter"))) {
        build_ranged_magic_parts(self);
        build_player_authority_parts(self);
    }
}

void register_character_functions() {
    UClass* character = find_class(u"/Script/Vek.ThalozCharacter");
    // The reader is captured by value in the registered body, so it remains usable after this
    // function has returned.
    auto getter = [character](const char16_t* name, std::function<UObject*(UObject*)> read) {
        E::FunctionBuilder(character, name)
            .ret(E::Prop::Object(u"", nullptr))
            .body([read](UObject* self, E::Parms& p) { p.set<UObject*>(u"ReturnValue", read(self)); })
            .finish();
    };
    getter(u"GetInventory", [](UObject* self) { return inventory(self); });
    getter(u"GetCarryComponent", [](UObject* self) { return E::fields(self).get<UObject*>(u"m_CarryComponent"); });
    getter(u"GetCharacterState", [](UObject* self) { return E::fields(self).get<UObject*>(u"m_CharacterState"); });
    // Reached through the character state, not stored on the character; null when there is no
    // state.
    getter(u"GetAbilitySystemComponent", [](UObject* self) -> UObject* {
        UObject* state = E::fields(self).get<UObject*>(u"m_CharacterState");
        return state != nullptr ? E::fields(state).get<UObject*>(u"AbilitySystemComponent") : nullptr;
    });
}

// ---- the character's frame

UObject* item_of(UObject* pawn, int code) {
    UObject* items = inventory(pawn);
    const char16_t* path = item_class_of(code);
    if (items == nullptr || path == nullptr) return nullptr;
    const auto& list = E::fields(items).ref<FScriptArray>(u"m_Items");
    for (int32 i = 0; i < list.Num(); ++i) {
        UObject* item = static_cast<UObject**>(list.GetData())[i];
        // The class must match exactly. A subclass of the weapon asked for is not accepted, unlike
        // in component_of_class.
        if (item != nullptr && item->GetClassPrivate() == find_class(path)) return item;
    }
    return nullptr;
}

// Gives 0 for null and for a class outside the list, such as the fists. Callers treat 0 as an item
// with no special flags and no animation config.
int code_of(UObject* item) {
    for (int code : {1, 2, 5, 7, 8})
        if (item != nullptr && item->GetClassPrivate() == find_class(item_class_of(code))) return code;
    return 0;
}

}  // namespace

const char16_t* local_item_class(int code) { return item_class_of(code); }

// The hand shows the equipped weapon (draw) or nothing (sheathe finished).
void present_item_in_hand(UObject* pawn, UObject* item) {
    // Expects a pawn with an animation instance, a carry component and a combat module; none of
    // them is checked here. A null item empties the hand.
    UObject* anim = anim_instance(pawn);
    UObject* carry = E::fields(pawn).get<UObject*>(u"m_CarryComponent");
    const int code = code_of(item);
    auto a = E::fields(anim);
    // The torch has its own flag and does not count as an item in hand, so at most one of these
    // two flags is set.
    a.set<bool>(u"bHasItemInHand", item != nullptr && code != 5);
    a.set<bool>(u"bHasTorchInHand", code == 5);
    a.set<bool>(u"m_IsUsingCrossBow", code == 8);
    // Each draw makes a fresh config and visual, as the game spawns them.
    static unsigned serial = 0;
    // Config and visual of one call share the suffix: the first bow drawn in a run could get
    // AnimConfig_Bow_0, and a later draw a higher number. Code that compares object pointers thus
    // sees a new config at each draw.
    std::u16string suffix = u"_";
    for (char digit : std::to_string(serial++)) suffix += static_cast<char16_t>(digit);
    UObject* config = nullptr;
    if (const char16_t* name = anim_config_of(code)) {
        config = NewObject(anim, find_class(u"/Script/Vek.AnimConfig"), FName(std::u16string(name) + suffix));
    }
    // Null for an empty hand or an item without a code, which clears the config of the item held
    // before.
    a.set<UObject*>(u"m_CurrentAnimConfig", config);
    UObject* visual = nullptr;
    if (item != nullptr) {
        visual = NewObject(carry, find_class(u"/Script/Vek.ItemVisual"), FName(u"BP_" + item->GetClassPrivate()->GetName() + u"_World" + suffix));
        E::fields(visual).set<UObject*>(u"Item", item->GetClassPrivate());
    }
    // The same item is recorded on the carry component and in the combat module. They are written
    // together, so readers of either agree on what is held.
    E::fields(carry).set<UObject*>(u"m_EquippedItem", visual);
    E::fields(carry).set<UObject*>(u"m_EquippedItemDefinition", item);
    E::fields(combat_module(pawn)).set<UObject*>(u"m_EquippedWeaponDefinition", item);
}

namespace {

void present_in_hand(UObject* pawn, UObject* item) { present_item_in_hand(pawn, item); }

void tick_player(UObject* self, float delta) {
    // The first tick of a pawn creates its record with nothing in progress.
    Play& play = plays()[self];
    UObject* root = root_component(self);
    UObject* movement = E::fields(self).get<UObject*>(u"CharacterMovement");
    UObject* anim = anim_instance(self);
    UObject* locomotion = locomotion_module(self);
    UObject* combat = combat_module(self);
    // With one of these parts missing the whole tick is skipped, the base movement at the end
    // included.
    if (root == nullptr || movement == nullptr || anim == nullptr || locomotion == nullptr || combat == nullptr) return;
    auto m = E::fields(movement);
    auto l = E::fields(locomotion);
    auto a = E::fields(anim);
    auto c = E::fields(combat);
    E::FVector at = E::fields(root).get_vector(u"RelativeLocation");
    // Velocity is worked on as a local copy. The steps below change it in turn and it is written
    // back once, after walking, jumping and climbing have had their say.
    E::FVector v = m.get_vector(u"Velocity");

    if (play.walking) {
        const double dx = play.target_x - at.X, dy = play.target_y - at.Y, d = std::hypot(dx, dy);
        // Within one step of the target the pawn is put exactly on it, so it cannot overshoot and
        // turn back. At speed 400 and 60 frames a second a step is about 6.7 units, so a pawn 5
        // units away arrives now. A distance of 0 also ends here, which keeps the divisions below
        // away from zero.
        if (d <= play.speed * delta) {
            play.walking = false;
            v.X = v.Y = 0;
            E::fields(root).set_vector(u"RelativeLocation", {play.target_x, play.target_y, at.Z});
            l.set<float>(u"m_MovementInputAmount", 0.0f);
        } else {
            // The offset is scaled to the walking speed: 3 and 4 units away is a distance of 5, so
            // at speed 400 the velocity becomes 240 and 320.
            v.X = dx / d * play.speed;
            v.Y = dy / d * play.speed;
            l.set<float>(u"m_MovementInputAmount", 1.0f);
            // The character faces where it walks. The angle is in degrees, so a target straight
            // along positive Y gives a yaw of 90.
            E::fields(root).set_vector(u"RelativeRotation", {0, std::atan2(dy, dx) * 180.0 / M_PI, 0});
        }
    }
    if (play.jumping) {
        // Gravity for the jump. Starting at 420, the upward speed is used up after about 0.43
        // seconds, near 90 units above the start.
        v.Z -= 980.0 * delta;
        // Tests where this tick's movement would end, so the pawn is stopped on the start height
        // before it can sink below it. The check for falling speed keeps the jump from ending
        // while it is still rising.
        if (at.Z + v.Z * delta <= play.ground_z && v.Z < 0) {
            play.jumping = false;
            v.Z = 0;
            E::fields(root).set_vector(u"RelativeLocation", {at.X, at.Y, play.ground_z});
            m.set<uint8>(u"MovementMode", 1);
        }
    }
    // Comes after walking and jumping on purpose: on a ladder it replaces the velocity they worked
    // out, sideways motion included.
    if (play.on_ladder) v = {0, 0, play.ladder * kLadderSpeed};
    a.set<bool>(u"bIsOnLadder", play.on_ladder);
    l.set_vector(u"m_ClimbingInput", {0, 0, static_cast<double>(play.on_ladder ? play.ladder : 0)});
    l.set<uint8>(u"m_ClimbType", play.on_ladder ? 1 : 0);
    // The ladder's 9 wins over the jump's 3, and 1 stands for everything else, walking and
    // standing alike.
    l.set<uint8>(u"m_MovementState", play.on_ladder ? 9 : play.jumping ? 3 : 1);
    // The base class tick at the end of this function integrates the movement, so the velocity has
    // to be stored before then.
    m.set_vector(u"Velocity", v);

    // The counter is lowered only while above 0, so the block runs once, on the tick that reaches
    // 0. The 24 frames the verbs set last 0.4 seconds at 60 frames a second.
    if (play.item_state_frames > 0 && --play.item_state_frames == 0) {
        a.set<uint8>(u"m_ItemState", 0);
        // A sheathed weapon stays in the hand until this point, whereas a drawn one was put there
        // at the start of its countdown.
        if (play.sheathing) {
            present_in_hand(self, nullptr);
            a.set<bool>(u"m_IsAggressive", false);
        }
        play.sheathing = false;
    }
    if (play.dodge_frames > 0 && --play.dodge_frames == 0) l.set<uint8>(u"m_MovementAction", 0);
    if (play.torch_release_frames > 0 && --play.torch_release_frames == 0) {
        // The torch verb cleared the hand flags when it let go; here the visual and the
        // definitions on the carry component and combat module follow.
        present_in_hand(self, nullptr);
        a.set<bool>(u"bIsThrowing", false);
    }
    if (play.attack_frame >= 0) {
        // Wind-up, hit window, recovery, end: the game's attack state machine at 60 frames a second.
        const int frame = play.attack_frame++;
        // Runs for a fresh swing or a queued one, and counts it. A chained swing restarts at frame
        // 1 and skips this block.
        if (frame == 0) {
            c.ref<uint8>(u"m_AttackCount")++;
            c.set<uint8>(u"m_Stance", 2);
            E::call_function(anim, u"Montage_Play", [](E::Parms& p) {
                p.set<UObject*>(u"MontageToPlay", E::load_asset(kAttackMontage));
                p.set<float>(u"InPlayRate", 1.0f);
            });
        }
        // Frames 10 to 29 are the hit window, 20 frames in attack state 1; from frame 30 the state
        // is 2.
        if (frame == 10) c.set<uint8>(u"m_AttackState", 1);
        if (frame == 30) c.set<uint8>(u"m_AttackState", 2);
        // A queued attack is tested before a chained one. If both were asked for, the queued swing
        // starts now and the chain request waits for frame 48 of that swing.
        if (frame == 48 && play.attack_queued) {
            // The combo goes on: the next swing starts at once, the stance stays.
            play.attack_queued = false;
            // The next tick plays frame 0 again, which raises the attack count and restarts the
            // montage. The attack state stays 2 until frame 10 opens the new hit window.
            play.attack_frame = 0;
        } else if (frame == 48 && play.attack_chained) {
            // A chained swing: the montage again and a new hit window, the attack count kept.
            play.attack_chained = false;
            // Starting at 1 leaves the attack count alone, but it also passes over the montage
            // start in frame 0, so the montage is started here instead.
            play.attack_frame = 1;
            E::call_function(anim, u"Montage_Play", [](E::Parms& p) {
                p.set<UObject*>(u"MontageToPlay", E::load_asset(kAttackMontage));
                p.set<float>(u"InPlayRate", 1.0f);
            });
        } else if (frame == 48) {
            // With nothing queued or chained the state and stance return to 0, and the frame of -1
            // lets the next attack verb start afresh.
            c.set<uint8>(u"m_AttackState", 0);
            c.set<uint8>(u"m_Stance", 0);
            E::call_function(anim, u"Montage_Stop", [](E::Parms& p) { p.set<float>(u"InBlendOutTime", 0.2f); });
            play.attack_frame = -1;
        }
    }
    if (UObject* playing = a.get<UObject*>(u"SimMontage")) {
        // Time moves at the play rate: at rate 0.5 a tick of 0.1 seconds adds 0.05 to the
        // position.
        a.ref<float>(u"SimMontagePosition") += delta * a.get<float>(u"SimMontagePlayRate");
        // A montage that plays forward ends at its length.
        const float length = E::fields(playing).get<float>(u"SequenceLength");
        // A montage that is paused, runs backwards or has no length does not end here and stays
        // until it is stopped or replaced.
        if (a.get<float>(u"SimMontagePlayRate") > 0.0f && length > 0.0f && a.get<float>(u"SimMontagePosition") > length)
            a.set<UObject*>(u"SimMontage", nullptr);
    }
    if (self->IsA(find_class(u"/Script/Vek.ThalozPlayerCharacter"))) {
        tick_ranged_magic(self, delta);
        sync_replicated_inventory(self);
        // Last of the three calls, so the carried visuals follow the equipment slots as the two
        // calls before it left them.
        attach_carried_weapons(self);
    }
    // The character's own movement integration.
    if (const auto* base = find_class(u"/Script/Engine.Character")->FindNativeHook(&UClassNativeHooks::Tick)) (*base)(self, delta);
}

}  // namespace

void register_local_player_verbs() {
    register_identity_verbs();
    register_ranged_magic_verbs();
    register_player_authority_verbs();
    // Wraps a verb so that it runs on the world's current pawn with that pawn's Play record.
    // Without a pawn, an animation instance or the player class the verb does nothing and reports
    // nothing. The wrapped bodies rely on this and use the instance without checking it again.
    auto on_pawn = [](std::function<void(UObject* pawn, Play& play, const std::vector<double>& a)> fn) {
        return [fn](SimWorld& world, const std::vector<double>& a) {
            AActor* pawn = world.pawn();
            if (pawn != nullptr && anim_instance(pawn) != nullptr && pawn->IsA(find_class(u"/Script/Vek.ThalozPlayerCharacter")))
                fn(pawn, plays()[pawn], a);
        };
    };
    // The order carries meaning: the index becomes m_WalkSpeed, so walk is 0, run 1 and sprint 2.
    const std::pair<const char*, double> gaits[] = {{"walk", 80}, {"run", 400}, {"sprint", 650}};
    for (std::size_t i = 0; i < 3; ++i) {
        const double speed = gaits[i].second;
        const uint8 walk_speed = static_cast<uint8>(i);
        register_driver_verb(gaits[i].first, 2, on_pawn([speed, walk_speed](UObject* pawn, Play& play, const std::vector<double>& a) {
                                 const bool crouched = E::fields(pawn).get_bool(u"bIsCrouched");
                                 // A second call during a walk simply replaces target and speed;
                                 // the pawn turns toward the new point on its next tick.
                                 play.walking = true;
                                 play.target_x = a[0];
                                 play.target_y = a[1];
                                 // Crouching caps the gait at 40 and reports walk speed 0, so a
                                 // sprint of 650 asked for while crouched becomes a 40-unit walk.
                                 play.speed = crouched ? std::min(speed, 40.0) : speed;
                                 E::fields(locomotion_module(pawn)).set<uint8>(u"m_WalkSpeed", crouched ? 0 : walk_speed);
                             }));
    }
    register_driver_verb("jump", 0, on_pawn([](UObject* pawn, Play& play, const std::vector<double>&) {
                             // A second jump in the air would take the current height as the
                             // ground, and on a ladder the climbing velocity rules, so both
                             // requests are dropped.
                             if (play.jumping || play.on_ladder) return;
                             UObject* movement = E::fields(pawn).get<UObject*>(u"CharacterMovement");
                             E::FVector v = E::fields(movement).get_vector(u"Velocity");
                             // The horizontal speed is kept, so a jump during a run carries on
                             // forward.
                             E::fields(movement).set_vector(u"Velocity", {v.X, v.Y, 420});
                             E::fields(movement).set<uint8>(u"MovementMode", 3);
                             // tick_player compares against this height to find the landing, so it
                             // is taken while the pawn still stands.
                             play.ground_z = E::fields(root_component(pawn)).get_vector(u"RelativeLocation").Z;
                             play.jumping = true;
                         }));
    register_driver_verb("crouch", 1, on_pawn([](UObject* pawn, Play& play, const std::vector<double>& a) {
                             const bool on = a[0] != 0;
                             E::fields(pawn).set_bool(u"bIsCrouched", on);
                             E::fields(locomotion_module(pawn)).set<uint8>(u"m_RequestedStance", on ? 1 : 0);
                             E::fields(locomotion_module(pawn)).set<uint8>(u"m_Stance", on ? 1 : 0);
                             // Slows a walk that is already under way. Standing up does not
                             // restore the former speed; that takes a new gait verb.
                             if (play.walking) play.speed = on ? std::min(play.speed, 40.0) : play.speed;
                         }));
    // ladder 1 climbs up, -1 down, 0 holds still on it; ladder-off steps off.
    register_driver_verb("ladder", 1, on_pawn([](UObject* pawn, Play& play, const std::vector<double>& a) {
                             // A walk left running would keep setting the input amount and turning
                             // the pawn toward its old target during the climb.
                             play.walking = false;
                             play.on_ladder = true;
                             // Only the sign counts: 0.3 becomes 1 and -5 becomes -1.
                             play.ladder = a[0] > 0 ? 1 : a[0] < 0 ? -1 : 0;
                             E::fields(locomotion_module(pawn)).set<float>(u"m_MovementInputAmount", play.ladder != 0 ? 1.0f : 0.0f);
                             E::fields(E::fields(pawn).get<UObject*>(u"CharacterMovement")).set<uint8>(u"MovementMode", 6);
                         }));
    register_driver_verb("ladder-off", 0, on_pawn([](UObject* pawn, Play& play, const std::vector<double>&) {
                             play.on_ladder = false;
                             play.ladder = 0;
                             E::fields(locomotion_module(pawn)).set<float>(u"m_MovementInputAmount", 0.0f);
                             UObject* movement = E::fields(pawn).get<UObject*>(u"CharacterMovement");
                             E::fields(movement).set<uint8>(u"MovementMode", 1);
                             // The tick stops writing the ladder velocity once on_ladder is false,
                             // so the last climbing speed would otherwise carry on.
                             E::fields(movement).set_vector(u"Velocity", {});
                         }));
    // equip CODE: 1 sword, 2 two-handed sword, 5 torch, 7 bow, 8 crossbow into the inventory's slot; 0 clears both.
    register_driver_verb("equip", 1, on_pawn([](UObject* pawn, Play&, const std::vector<double>& a) {
                             const int code = static_cast<int>(a[0]);
                             auto inv = E::fields(inventory(pawn));
                             if (code == 0) {
                                 // Clears the slots but not the carried visuals, since
                                 // attach_carried_weapons passes over empty slots.
                                 inv.set<UObject*>(u"m_EquippedMelee", nullptr);
                                 inv.set<UObject*>(u"m_EquippedRanged", nullptr);
                             } else {
                                 // Bow and crossbow go into the ranged slot, other codes into the
                                 // melee slot. A code with no item yields null and so empties the
                                 // melee slot. The carried visual follows on the next tick.
                                 inv.set<UObject*>(code == 7 || code == 8 ? u"m_EquippedRanged" : u"m_EquippedMelee", item_of(pawn, code));
                             }
                         }));
    register_driver_verb("draw", 0, on_pawn([](UObject* pawn, Play& play, const std::vector<double>&) {
                             UObject* melee = E::fields(inventory(pawn)).get<UObject*>(u"m_EquippedMelee");
                             // With both slots filled the melee weapon is drawn; the ranged one
                             // comes out only when the melee slot is empty.
                             UObject* item = melee != nullptr ? melee : E::fields(inventory(pawn)).get<UObject*>(u"m_EquippedRanged");
                             if (item == nullptr) return;
                             present_in_hand(pawn, item);
                             E::fields(anim_instance(pawn)).set<uint8>(u"m_ItemState", 1);
                             E::fields(anim_instance(pawn)).set<bool>(u"m_IsAggressive", true);
                             play.item_state_frames = 24;
                             // Drops a sheathe still counting down, whose end would otherwise
                             // empty the hand that was just filled.
                             play.sheathing = false;
                         }));
    // fists: the melee weapon leaves the equipment while it is drawn; the character stays ready to
    // fight with bare fists (the game's fists definition in the hands, no weapon visual).
    register_driver_verb("fists", 0, on_pawn([](UObject* pawn, Play& play, const std::vector<double>&) {
                             UObject* items = inventory(pawn);
                             if (items == nullptr) return;
                             E::fields(items).set<UObject*>(u"m_EquippedMelee", nullptr);
                             UObject* fists = E::fields(items).get<UObject*>(u"SimFists");
                             // The fists object is made once per inventory and used again by later
                             // calls, so the definition keeps its identity.
                             if (fists == nullptr) {
                                 fists = NewObject(items, find_class(u"/Script/Vek.FistsDefinition"), FName(u"Fists"));
                                 E::fields(items).set<UObject*>(u"SimFists", fists);
                             }
                             auto a = E::fields(anim_instance(pawn));
                             // Written field by field instead of through present_item_in_hand,
                             // which would create a visual for the fists and a name for it. Here
                             // the hand counts as filled while m_EquippedItem stays null.
                             a.set<bool>(u"bHasItemInHand", true);
                             a.set<bool>(u"bHasTorchInHand", false);
                             a.set<UObject*>(u"m_CurrentAnimConfig", nullptr);
                             a.set<uint8>(u"m_ItemState", 0);
                             UObject* carry = E::fields(pawn).get<UObject*>(u"m_CarryComponent");
                             E::fields(carry).set<UObject*>(u"m_EquippedItem", nullptr);
                             E::fields(carry).set<UObject*>(u"m_EquippedItemDefinition", fists);
                             E::fields(combat_module(pawn)).set<UObject*>(u"m_EquippedWeaponDefinition", fists);
                             // Stops a draw or sheathe in progress; the end of a sheathe would
                             // replace the fists with an empty hand.
                             play.item_state_frames = 0;
                             play.sheathing = false;
                         }));
    register_driver_verb("sheathe", 0, on_pawn([](UObject* pawn, Play& play, const std::vector<double>&) {
                             E::fields(anim_instance(pawn)).set<uint8>(u"m_ItemState", 2);
                             // The hand and m_IsAggressive are left as they are for now;
                             // tick_player clears both when these frames have run out.
                             play.item_state_frames = 24;
                             play.sheathing = true;
                         }));
    // torch 1 takes the torch into the hand and lights it; torch 0 puts it out and lets it go: the
    // hand is empty at once, the carry lets the torch go half a second later.
    register_driver_verb("torch", 1, on_pawn([](UObject* pawn, Play& play, const std::vector<double>& a) {
                             auto anim = E::fields(anim_instance(pawn));
                             if (a[0] != 0) {
                                 UObject* torch = item_of(pawn, 5);
                                 // Without a torch in the inventory the hand keeps what it holds.
                                 if (torch == nullptr) return;
                                 present_in_hand(pawn, torch);
                                 anim.set<bool>(u"bIsThrowing", false);
                                 anim.set<uint8>(u"m_ItemState", 1);
                                 play.item_state_frames = 24;
                                 play.sheathing = false;
                                 // Cancels the release started by an earlier torch 0. If 10 of its
                                 // 30 frames were left, the newly lit torch would otherwise vanish
                                 // 10 ticks from now.
                                 play.torch_release_frames = 0;
                             } else if (anim.get<bool>(u"bHasTorchInHand")) {
                                 anim.set<bool>(u"bHasTorchInHand", false);
                                 anim.set<bool>(u"bIsThrowing", true);
                                 // The config goes at once together with the hand flag, while the
                                 // carry component keeps its visual until the countdown ends in
                                 // tick_player.
                                 anim.set<UObject*>(u"m_CurrentAnimConfig", nullptr);
                                 play.torch_release_frames = 30;
                             }
                         }));
    // anim-reinit: the mesh gets a fresh animation instance with fresh data modules (as on a
    // respawn); the hands are empty.
    register_driver_verb("anim-reinit", 0, on_pawn([](UObject* pawn, Play& play, const std::vector<double>&) {
                             UObject* mesh = E::fields(pawn).get<UObject*>(u"Mesh");
                             // Fetched before the mesh is given the new instance, because the
                             // archery and ability system references are copied over from it.
                             UObject* old = anim_instance(pawn);
                             UObject* anim = NewObject(mesh, find_class(u"/Script/Vek.ThalozAnimInstance"));
                             auto f = E::fields(anim);
                             f.set<UObject*>(u"m_DataModule_Combat", NewObject(anim, find_class(u"/Script/Vek.DataModule_Combat")));
                             f.set<UObject*>(u"m_DataModule_Locomotion", NewObject(anim, find_class(u"/Script/Vek.DataModule_Locomotion")));
                             for (const char16_t* kept : {u"m_ArcheryComponent", u"m_AbilitySystemComponent"})
                                 f.set<UObject*>(kept, E::fields(old).get<UObject*>(kept));
                             E::fields(mesh).set<UObject*>(u"AnimScriptInstance", anim);
                             // Must follow the switch on the mesh: present_in_hand looks the
                             // instance up through the mesh and would otherwise write to the old
                             // one.
                             present_in_hand(pawn, nullptr);
                             // Timers begun on the old instance are dropped, so none of them ends
                             // a draw, dodge or torch release on the new one.
                             play.item_state_frames = play.dodge_frames = play.torch_release_frames = 0;
                             play.attack_frame = -1;
                         }));
    // attack: one swing; asked for during a swing, the next swing of the combo follows it at once.
    register_driver_verb("attack", 0, on_pawn([](UObject*, Play& play, const std::vector<double>&) {
                             // The swing itself begins on the next tick. Requests during a swing
                             // share one flag, so three of them still give a single follow-up
                             // swing.
                             if (play.attack_frame < 0) play.attack_frame = 0;
                             else play.attack_queued = true;
                         }));
    // chain: asked for during a swing, the next swing follows within the same attack count.
    register_driver_verb("chain", 0, on_pawn([](UObject*, Play& play, const std::vector<double>&) {
                             // Without a running swing there is no attack count to stay in, so the
                             // request is dropped instead of starting an attack.
                             if (play.attack_frame >= 0) play.attack_chained = true;
                         }));
    register_driver_verb("block", 1, on_pawn([](UObject* pawn, Play&, const std::vector<double>& a) {
                             // Wish and actual stance are set together, so blocking takes effect
                             // without a transition.
                             E::fields(combat_module(pawn)).set<uint8>(u"m_DesiredStance", a[0] != 0 ? 1 : 0);
                             E::fields(combat_module(pawn)).set<uint8>(u"m_Stance", a[0] != 0 ? 1 : 0);
                         }));
    // The character enters (1) or leaves (0) the game's combat mode.
    register_driver_verb("combat", 1, on_pawn([](UObject* pawn, Play&, const std::vector<double>& a) {
                             E::fields(anim_instance(pawn)).set_bool(u"m_IsInCombat", a[0] != 0);
                         }));
    register_driver_verb("dodge", 0, on_pawn([](UObject* pawn, Play& play, const std::vector<double>&) {
                             E::fields(locomotion_module(pawn)).set<uint8>(u"m_MovementAction", 3);
                             // The movement action returns to 0 after 18 ticks, or 0.3 seconds at
                             // 60 frames a second. A second dodge starts the count again.
                             play.dodge_frames = 18;
                         }));
    register_driver_verb("die", 0, on_pawn([](UObject* pawn, Play&, const std::vector<double>&) {
                             // Sets the flag alone: health, a running swing and the item in hand
                             // are left unchanged, and revive sets the flag back.
                             E::fields(anim_instance(pawn)).set<bool>(u"m_IsAlive", false);
                         }));
    register_driver_verb("revive", 0, on_pawn([](UObject* pawn, Play&, const std::vector<double>&) {
                             E::fields(anim_instance(pawn)).set<bool>(u"m_IsAlive", true);
                         }));
    // stats HEALTH MAX STRENGTH: the attribute sets' current values.
    register_driver_verb("stats", 3, on_pawn([](UObject* pawn, Play&, const std::vector<double>& a) {
                             // Goes from the pawn to its character state and on to the ability
                             // system component, both created in build_player_parts and used here
                             // without a check.
                             UObject* state = E::fields(pawn).get<UObject*>(u"m_CharacterState");
                             UObject* asc = E::fields(state).get<UObject*>(u"AbilitySystemComponent");
                             set_attribute_current_value(asc, u"Health", static_cast<float>(a[0]));
                             set_attribute_current_value(asc, u"MaxHealth", static_cast<float>(a[1]));
                             set_attribute_current_value(asc, u"Strength", static_cast<float>(a[2]));
                         }));
}

void register_local_player_content() {
    // Records from an earlier world are dropped first; a new pawn at a reused address would
    // otherwise inherit an old walk or swing.
    plays().clear();
    register_items();
    register_anim_instance();
    register_ranged_magic_content();
    register_player_authority_content();
    register_character_functions();
    UClass* player = find_class(u"/Script/Vek.ThalozPlayerCharacter");
    // The construct hook looks up the carry, inventory and animation classes by name, so it is
    // installed after the calls that register them. ThalozPlayerCharacter itself must already
    // exist.
    player->NativeHooks().Construct = build_player_parts;
    player->NativeHooks().Tick = tick_player;
}

}  // namespace VekSim
