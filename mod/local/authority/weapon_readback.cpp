/*
 * Asks the game's inventory through reflection for its first equipped melee and ranged definitions
 * and translates the two objects into catalogue keys. read_weapon_readback drives the pass:
 * read_equipped_weapon_definitions fetches the objects with call_inventory_object_query, then each
 * object's item id is looked up in the tables, and read_item_type_tag is consulted when no row
 * matches. A failure gives a read-back with `known` false and the cause in `reason`. The caller's
 * ReadbackDiagnostics also keeps the resolved bow and crossbow classes, so reusing one struct
 * between passes saves resolving them again.
 */
#include "mod/local/authority/weapon_readback.hpp"

#include <cstring>
#include <vector>

#include "mod/engine/engine_calls.hpp"
#include "mod/engine/engine_mount_diagnostics.hpp"
#include "mod/items/catalogue/item_catalogue.hpp"
#include "mod/items/catalogue/item_tables.hpp"
#include "mod/local/ability_system.hpp"
#include "modhost/unreal.hpp"

namespace VekMP {

using namespace RC::Unreal;

namespace {

// Keeps the low byte of each UTF-16 unit, which is exact for the ASCII function names that end up
// in `reason`.
std::string low_bytes(std::u16string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char16_t c : text) out.push_back(static_cast<char>(c & 0xFF));
    return out;
}

// True when the whole property, array elements included, lies within the parameter block; the
// memcpy calls on the block rely on it. An 8-byte property at offset 8 fits a block of 16 (8 + 8
// <= 16) but not one of 12.
bool inside(const FProperty* p, std::int32_t block) {
    const std::int32_t offset = p->GetOffset_Internal();
    return offset >= 0 && offset + p->GetElementSize() * p->GetArrayDim() <= block;
}

}  // namespace

// A failed melee query ends the read at once. A failed ranged query does not: it leaves `ranged`
// null, which leads into the lookup by class, and `reason` returns to "confirmed" if that lookup
// runs through, even when it finds nothing.
bool read_equipped_weapon_definitions(UObject* inventory, ReadbackDiagnostics& d, UObject*& melee, UObject*& ranged) {
    d.reason = "confirmed";
    melee = ranged = nullptr;
    if (!call_inventory_object_query(inventory, u"GetFirstEquippedMeleeWeapon", nullptr, melee, d.reason)) return false;
    std::string ranged_reason;
    if (!call_inventory_object_query(inventory, u"GetFirstEquippedRangedWeapon", nullptr, ranged, ranged_reason)) d.reason = ranged_reason;
    if (ranged == nullptr) {
        UClass* classes[2] = {nullptr, nullptr};
        try {
            classes[0] = resolve_ranged_definition_class(d, 0);
            classes[1] = resolve_ranged_definition_class(d, 1);
        } catch (...) {
            d.reason = "ranged-class-reflection-exception";
            return false;
        }
        // Both classes must resolve before either is asked for. Otherwise a bow or crossbow that
        // could not be searched for would be reported as an empty slot.
        if (!is_live_object(classes[0]) || !is_live_object(classes[1])) {
            d.reason = "ranged-gameplay-class-unavailable";
            return false;
        }
        for (int i = 0; i < 2; ++i) {
            // When both samples lead to the same definition class, the first query has already
            // covered it.
            if (i == 1 && classes[1] == classes[0]) break;
            UObject* found = nullptr;
            if (!call_inventory_object_query(inventory, u"GetFirstEquippedItemOfClass", classes[i], found, d.reason)) return false;
            if (found == nullptr) continue;
            // The same object found twice is accepted; two different objects leave no single
            // ranged weapon to report, so the read fails.
            if (ranged != nullptr && found != ranged) {
                d.reason = "conflicting-ranged-slots";
                return false;
            }
            ranged = found;
        }
    }
    d.reason = "confirmed";
    return true;
}

bool call_inventory_object_query(UObject* inventory, std::u16string_view function_name, UClass* cls, UObject*& result,
                                 std::string& reason) {
    // Cleared before any check, so each failure path leaves the caller with null rather than an
    // old pointer.
    result = nullptr;
    const auto fail = [&](const char* code) {
        reason = low_bytes(function_name) + ":" + code;
        return false;
    };
    try {
        if (!is_live_object(inventory)) return fail("inventory-unavailable");
        const std::u16string name(function_name);
        UFunction* function = inventory->GetFunctionByNameInChain(name.c_str());
        if (function == nullptr || !is_live_object(function)) return fail("function-unavailable");
        const std::int32_t size = function->GetParmsSize();
        if (size < 1 || size > 256) return fail("invalid-parameter-size");
        const FProperty* ret = nullptr;
        const FProperty* class_param = nullptr;
        for (FProperty* p = first_function_property(function); p != nullptr; p = next_function_property(p)) {
            if (!p->HasAnyPropertyFlags(CPF_Parm)) continue;
            // The call writes raw pointers into the block, so the signature is checked first: each
            // parameter must take exactly 8 bytes, with one object return and at most one class
            // parameter, which is accepted only when `cls` was given. A function that wants any
            // other argument is refused instead of being called with zeros.
            if (p->GetElementSize() * p->GetArrayDim() != 8 || !inside(p, size)) return fail("invalid-parameter-layout");
            if (p->HasAnyPropertyFlags(CPF_ReturnParm)) {
                if (ret != nullptr || CastField<FObjectProperty>(p) == nullptr) return fail("invalid-return-type");
                ret = p;
            } else {
                if (cls == nullptr || class_param != nullptr || CastField<FClassProperty>(p) == nullptr) return fail("invalid-class-parameter");
                class_param = p;
            }
        }
        if (ret == nullptr || (cls != nullptr && class_param == nullptr)) return fail("incomplete-signature");
        if (cls != nullptr && !is_live_object(cls)) return fail("class-unavailable");
        std::vector<std::uint8_t> block(static_cast<std::size_t>(size), 0);
        if (class_param != nullptr) std::memcpy(block.data() + class_param->GetOffset_Internal(), &cls, sizeof cls);
        if (!try_process_event(inventory, function, block.data())) return fail("native-call-failed");
        UObject* object = nullptr;
        std::memcpy(&object, block.data() + ret->GetOffset_Internal(), sizeof object);
        // A null return is a valid answer, an empty slot, and succeeds with `result` null; an
        // object that is no longer live counts as a failure.
        if (object != nullptr && !is_live_object(object)) return fail("stale-return-object");
        result = object;
        return true;
    } catch (...) {
        return fail("reflection-exception");
    }
}

std::u16string read_item_type_tag(UObject* definition) {
    try {
        if (!is_live_object(definition)) return {};
        UFunction* function = definition->GetFunctionByNameInChain(u"GetItemType");
        if (function == nullptr || !is_live_object(function)) return {};
        const std::int32_t size = function->GetParmsSize();
        if (size < 1 || size > 32) return {};
        const FProperty* ret = nullptr;
        for (FProperty* p = first_function_property(function); p != nullptr; p = next_function_property(p))
            if (p->HasAnyPropertyFlags(CPF_ReturnParm)) ret = p;
        auto* tag = ret != nullptr ? CastField<FStructProperty>(const_cast<FProperty*>(ret)) : nullptr;
        if (tag == nullptr || tag->GetElementSize() != 8 || tag->GetArrayDim() != 1 || !inside(tag, size)) return {};
        // The return bytes are copied straight into an FName below. That holds only if the struct
        // is the gameplay tag type and its 8-byte TagName sits at offset 0, so both are confirmed
        // before the call.
        UScriptStruct* tag_struct = find_script_struct(u"/Script/GameplayTags.GameplayTag");
        if (tag_struct == nullptr || tag->GetStruct() != tag_struct) return {};
        const FProperty* name = tag_struct->FindPropertyByName(FName(u"TagName", FNAME_Find));
        if (name == nullptr || CastField<FNameProperty>(const_cast<FProperty*>(name)) == nullptr || name->GetElementSize() != 8 ||
            name->GetOffset_Internal() != 0)
            return {};
        std::vector<std::uint8_t> block(static_cast<std::size_t>(size), 0);
        if (!try_process_event(definition, function, block.data())) return {};
        FName value;
        std::memcpy(static_cast<void*>(&value), block.data() + tag->GetOffset_Internal(), sizeof value);
        return value.ToString();
    } catch (...) {
        return {};
    }
}

UClass* resolve_ranged_definition_class(ReadbackDiagnostics& d, int index) {
    if (index < 0 || index > 1) return nullptr;
    // The cache holds a weak handle, so a class that has since been unloaded fails the live check
    // and is resolved afresh.
    if (UObject* cached = resolve_weak_object_handle(d.rangedClass[index]); is_live_object(cached)) return static_cast<UClass*>(cached);
    UClass* sample = resolve_prefixed_class(index == 0 ? u"ItRw_Bow_Small_01" : u"ItRw_Crossbow_01", true);
    if (!is_live_object(sample)) return nullptr;
    UClass* definition = nullptr;
    UStruct* walk = sample;
    // Walks from the sample's own class towards the root, at most 16 classes (depth 0 to 15), and
    // stops at the first of the two names.
    for (int depth = 0; walk != nullptr && depth <= 15 && definition == nullptr; ++depth, walk = walk->GetSuperStruct()) {
        const std::u16string name = walk->GetName();
        if (name == u"WeaponArcheryDefinition" || name == u"WeaponRangedDefinition") definition = static_cast<UClass*>(walk);
    }
    if (definition == nullptr) definition = resolve_prefixed_class(u"WeaponArcheryDefinition", false);
    // The class found by name must still be an ancestor of the sample. On failure nothing is
    // cached, so the next call tries again.
    if (!is_live_object(definition) || !sample->IsChildOf(definition)) return nullptr;
    d.rangedClass[index] = make_weak_object_handle(definition);
    d.rangedClassName[index] = definition->GetFullName();
    return definition;
}

WeaponReadback read_weapon_readback(UObject* inventory, ReadbackDiagnostics& d) {
    d.meleeDefinition.clear();
    d.rangedDefinition.clear();
    d.meleeType.clear();
    d.rangedType.clear();
    UObject* definitions[2] = {nullptr, nullptr};
    if (!read_equipped_weapon_definitions(inventory, d, definitions[0], definitions[1])) return {};
    WeaponReadback r;
    for (int slot = 0; slot < 2; ++slot) {
        UObject* definition = definitions[slot];
        // An empty slot is no error: its key stays empty and the read-back can still become known.
        if (definition == nullptr) continue;
        if (!is_live_object(definition)) {
            d.reason = "stale-slot-definition";
            return {};
        }
        std::u16string full_name;
        try {
            full_name = definition->GetFullName();
        } catch (...) {
        }
        // An exception from GetFullName lands here too, because it leaves the name empty.
        if (full_name.empty()) {
            d.reason = "slot-definition-name-unavailable";
            return {};
        }
        (slot == 0 ? d.meleeDefinition : d.rangedDefinition) = full_name;
        const ItemId id = item_id_of_class(definition);
        std::string key;
        if (slot == 0) {
            if (const ItemKeyClassEntry* row = find_melee_weapon_by_id(id)) key = std::string(row->key);
        } else if (const RangedWeaponEntry* row = find_ranged_weapon_by_id(id)) {
            key = std::string(row->key);
        }
        // One weapon without a catalogue row makes the entire read-back unknown, even if the other
        // slot already had its key. The exception is the fist tag in the melee slot: fists with an
        // empty ranged slot end as `known` with two empty keys.
        if (key.empty()) {
            const std::u16string type = read_item_type_tag(definition);
            (slot == 0 ? d.meleeType : d.rangedType) = type;
            if (slot == 0 && type == u"Item.Weapon.Fist") continue;  // bare fists: no melee weapon
            d.reason = slot == 0 ? "melee-definition-outside-catalog" : "ranged-definition-outside-catalog";
            return {};
        }
        (slot == 0 ? r.melee : r.ranged) = key;
    }
    r.known = true;
    return r;
}

}  // namespace VekMP
