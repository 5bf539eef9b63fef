// JSON of reflected engine objects for the mechanism diagnostics: the state fields of an object,
// small name-to-integer maps, two engine structs and a class's schema. Read only, through the
// offsets and sizes the properties report.
#include <cmath>
#include <cstdio>
#include <cstring>

#include "mod/engine/engine_containers.hpp"
#include "mod/engine/engine_objects.hpp"
#include "mod/world/policy/policy_reflection.hpp"
#include "mod/world/policy/reflected_json.hpp"
#include "modhost/unreal.hpp"

namespace VekMP {

using namespace RC::Unreal;

namespace {

// Names are looked up in this order, which is also their order in the output. A name the object
// does not have, or whose type cannot be written, is left out without a note.
constexpr const char16_t* kValueFields[] = {
    u"m_DefaultStep", u"m_NumSteps", u"m_CurrentStep", u"m_State", u"m_CurrentState", u"m_ForceState", u"m_Model", u"m_DoorType",
    u"m_ConnectedTrigger", u"m_SendTrigger", u"m_InternalDoorName", u"m_SaveData", u"m_NpcSaveData", u"m_OpenMultiple",
    u"m_GetAnimStep", u"m_CanBeUsed", u"m_IsBeingUsed", u"m_NumUses", u"m_ForceDisableInteraction", u"m_ForceDisableUI", u"m_Lock",
    u"m_Keys", u"m_PuzzleKeys", u"m_ConsumeKeys", u"m_LockDifficulty", u"m_WinchState", u"m_Direction", u"m_Type",
    u"m_ReceiveImpact", u"bIsActive", u"bVisible", u"bHiddenInGame", u"bCanEverAffectNavigation", u"bGenerateOverlapEvents",
    u"bPauseAnims", u"bNoSkeletonUpdate", u"bEnableUpdateRateOptimizations", u"GlobalAnimRateScale",
    u"VisibilityBasedAnimTickOption", u"CustomTimeDilation", u"m_BackToStart", u"m_InverseInput", u"m_Loop", u"m_DisableOnEvent",
    u"m_CallFunctionStart", u"m_CallFunctionEnd", u"m_LoadOnlyIfGlobal"};
// Pins the length of the list, so adding or removing a name means changing this number as well.
static_assert(std::size(kValueFields) == 47);
// These are expected to be name-to-integer maps. One of another shape still appears in the output,
// with a status object in place of its entries.
constexpr const char16_t* kMapFields[] = {u"m_UserIdStep", u"m_LocalPuzzlePositions", u"m_PuzzlePositions"};
constexpr const char16_t* kStructFields[] = {u"BodyInstance", u"PrimaryComponentTick"};
// One list serves both structs: a member that just one of them has shows up there and is absent
// from the other.
constexpr const char16_t* kStructMembers[] = {u"CollisionEnabled", u"CollisionProfileName", u"ObjectType", u"bStartWithTickEnabled",
                                              u"bCanEverTick", u"bTickEvenWhenPaused", u"TickInterval"};

// Widens byte by byte, which is right for ASCII only. The callers here pass digits, formatted
// numbers and type labels, never engine text.
std::u16string widen_reflected(const std::string& text) { return std::u16string(text.begin(), text.end()); }
std::u16string json_string(std::u16string_view text) { return u"\"" + escape_json_text(text) + u"\""; }

// The view need not end in a zero, so it is copied into a string before c_str. A throwing lookup
// gives nullptr, which callers treat like a property that does not exist.
FProperty* property_in_chain(UObject* object, std::u16string_view name) {
    try {
        const std::u16string key(name);
        return object->GetPropertyByNameInChain(key.c_str());
    } catch (...) {
        return nullptr;
    }
}

}  // namespace

// The block is the start of whatever owns the property, and the property's offset is added here:
// pass the object for its own fields, but the struct's first byte for struct members. An empty
// result means the type, size or value cannot be written, and callers then drop the field or try
// another reading.
std::optional<std::u16string> format_scalar_property_json(const FProperty* property, const void* block) {
    if (property == nullptr || block == nullptr || property->GetArrayDim() != 1) return std::nullopt;
    auto* p = const_cast<FProperty*>(property);
    const auto* value = static_cast<const std::uint8_t*>(block) + property->GetOffset_Internal();
    // A bool may be a single bit in a byte shared with others, so the property extracts it rather
    // than the byte being read directly.
    if (auto* b = CastField<FBoolProperty>(p)) return std::u16string(b->GetPropertyValue(value) ? u"true" : u"false");
    if (CastField<FIntProperty>(p) != nullptr && p->GetSize() == 4) {
        std::int32_t v;
        // Copying the bytes avoids assuming alignment; the size test above guarantees that four
        // bytes belong to the value.
        std::memcpy(&v, value, 4);
        return widen_reflected(std::to_string(v));
    }
    if (CastField<FFloatProperty>(p) != nullptr && p->GetSize() == 4) {
        float v;
        std::memcpy(&v, value, 4);
        // JSON has no NaN or infinity, so such a value is reported as unwritable rather than
        // breaking the text.
        if (!std::isfinite(v)) return std::nullopt;
        char buffer[64];
        // Six decimals are written, so 0.25 becomes 0.250000. The longest finite float takes 47
        // characters (sign, 39 digits, point, six decimals), which fits the buffer.
        std::snprintf(buffer, sizeof buffer, "%f", static_cast<double>(v));
        return widen_reflected(buffer);
    }
    if (CastField<FNameProperty>(p) != nullptr && p->GetSize() == 8) {
        try {
            return json_string(reinterpret_cast<const FName*>(value)->ToString());
        } catch (...) {
            return std::nullopt;
        }
    }
    // Enums are written as their number, not their name, and only when stored in one byte; a wider
    // one falls through to the empty result.
    if ((CastField<FByteProperty>(p) != nullptr || CastField<FEnumProperty>(p) != nullptr) && p->GetSize() == 1) {
        return widen_reflected(std::to_string(static_cast<unsigned>(*value)));
    }
    return std::nullopt;
}

// The casts match derived property classes too, so several kinds of object reference share one
// label. Floats have no label of their own and come out as "other", although
// format_scalar_property_json can write them.
const char* property_type_label(const FProperty* property) {
    auto* p = const_cast<FProperty*>(property);
    if (CastField<FBoolProperty>(p)) return "bool";
    if (CastField<FIntProperty>(p)) return "int32";
    if (CastField<FNameProperty>(p)) return "name";
    if (CastField<FObjectPropertyBase>(p)) return "object";
    if (CastField<FArrayProperty>(p)) return "array";
    if (CastField<FMapProperty>(p)) return "map";
    if (CastField<FStructProperty>(p)) return "struct";
    if (CastField<FEnumProperty>(p)) return "enum";
    if (CastField<FByteProperty>(p)) return "byte";
    return "other";
}

// Reads the map's memory with fixed offsets, so it first proves the map has exactly the expected
// shape: an 8-byte name key, a 4-byte integer value and an 80-byte map. Every refusal is a status
// object, which keeps the surrounding JSON valid.
std::u16string dump_name_int_map_json(UObject* object, const FProperty* property) {
    auto* map = CastField<FMapProperty>(const_cast<FProperty*>(property));
    if (map == nullptr || CastField<FNameProperty>(map->GetKeyProp()) == nullptr || map->GetKeyProp()->GetSize() != 8 ||
        CastField<FIntProperty>(map->GetValueProp()) == nullptr || map->GetValueProp()->GetSize() != 4 ||
        map->GetKeyProp()->GetArrayDim() != 1 || map->GetValueProp()->GetArrayDim() != 1 || map->GetSize() != 80) {
        return u"{\"status\":\"unsupported-type\"}";
    }
    // The loop below relies on these two numbers: the value 8 bytes into a slot and slots 20 bytes
    // apart. Any other layout would make it read the wrong bytes.
    if (map->GetMapLayout().ValueOffset != 8 || map->GetMapLayout().SetLayout.Size != 20) return u"{\"status\":\"unsupported-layout\"}";
    const auto* script = reinterpret_cast<const FScriptMap*>(reinterpret_cast<const std::uint8_t*>(object) + property->GetOffset_Internal());
    const FScriptSparseArray& elements = script->Pairs.Elements;
    const std::int32_t n = elements.Data.ArrayNum;
    // Removed pairs leave holes in the slot array, so the live count is the slots less the free
    // ones: 10 slots with 3 free hold 7 pairs.
    const std::int32_t used = n - elements.NumFreeIndices;
    // An oversized map is refused whole rather than cut short, so "ok" is not given to a partial
    // list. The limit on slots also bounds the scan when few of many slots are in use.
    if (used > 64 || n > 256 || n < 0) return u"{\"status\":\"capacity\"}";
    std::u16string out = u"{\"status\":\"ok\",\"count\":" + widen_reflected(std::to_string(used)) + u",\"entries\":[";
    int written = 0;
    for (std::int32_t i = 0; i < n && written < 64; ++i) {
        // A free slot holds bookkeeping, not a pair, so its bytes must not be read as a name.
        if (!is_sparse_index_allocated(elements, i)) continue;
        // Slot 3, for example, starts at byte 60, with its key there and its value at byte 68.
        const auto* element = static_cast<const std::uint8_t*>(elements.Data.GetData()) + i * 20;
        std::int32_t value;
        std::memcpy(&value, element + 8, 4);
        if (written++ > 0) out += u",";
        out += u"{\"key\":" + json_string(reinterpret_cast<const FName*>(element)->ToString()) + u",\"value\":" + widen_reflected(std::to_string(value)) + u"}";
    }
    return out + u"]}";
}

// Recomputes where the value and the next slot should lie from the sizes and alignments of key and
// value, and compares that with what the map reports. map_value relies on this before it does
// pointer arithmetic with the reported numbers. For an 8-byte name and a 4-byte integer, both
// aligned to 4, the value lies at 8, the pair takes 12 and the slot 20.
bool is_map_layout_consistent(const FProperty* property) {
    auto* map = CastField<FMapProperty>(const_cast<FProperty*>(property));
    if (map == nullptr || map->GetKeyProp() == nullptr || map->GetValueProp() == nullptr) return false;
    const FProperty* key = map->GetKeyProp();
    const FProperty* value = map->GetValueProp();
    for (const FProperty* p : {key, value}) {
        // An alignment of at least 1 keeps round_up from dividing by zero, and the size limit
        // keeps the sums below far from overflowing.
        if (p->GetArrayDim() != 1 || p->GetSize() < 1 || p->GetSize() > 65536 || p->GetMinAlignment() < 1 || p->GetMinAlignment() > 16) {
            return false;
        }
    }
    // Rounds up to a multiple of the alignment: 12 with alignment 8 gives 19 / 8 * 8 = 16.
    const auto round_up = [](std::int32_t v, std::int32_t a) { return (v + a - 1) / a * a; };
    const std::int32_t value_offset = round_up(key->GetSize(), value->GetMinAlignment());
    const std::int32_t pair_alignment = std::max(key->GetMinAlignment(), value->GetMinAlignment());
    // The pair is padded to the stricter alignment of the two. An 8-byte key aligned to 8 with a
    // 4-byte value ends at 12 and is padded to 16, which makes the slot 24 bytes.
    const std::int32_t pair_size = round_up(value_offset + value->GetSize(), pair_alignment);
    const std::int32_t hash_offset = round_up(pair_size, 4);
    const std::int32_t element_alignment = std::max(pair_alignment, 4);
    // The set keeps two 4-byte hash links behind each pair, hence the extra 8. The minimum of 8 is
    // there because a free slot stores two 4-byte links of its own.
    const std::int32_t element_size = std::max(8, round_up(hash_offset + 8, element_alignment));
    return map->GetMapLayout().ValueOffset == value_offset && map->GetMapLayout().SetLayout.Size == element_size;
}

// Members come from the struct's own type first and then from its parents. A property that is not
// a struct, or whose struct type is not live, gives an empty object.
std::u16string dump_struct_fields_json(UObject* object, const FProperty* property) {
    auto* s = CastField<FStructProperty>(const_cast<FProperty*>(property));
    if (s == nullptr || !is_live_object(s->GetStruct())) return u"{}";
    std::u16string out = u"{";
    bool first = true;
    int visited = 0;
    // Member offsets count from the start of the struct, so the base is the struct inside the
    // object, not the object.
    const void* base = reinterpret_cast<const std::uint8_t*>(object) + property->GetOffset_Internal();
    for (const UStruct* level = s->GetStruct(); level != nullptr && visited < 128; level = level->GetSuperStruct()) {
        for (FProperty* member : level->GetOwnProperties()) {
            // This leaves just the inner loop; the count is then past 128, which ends the outer
            // one too. Unwanted members count as well, so the limit bounds the walk and not the
            // output.
            if (++visited > 128) break;
            bool wanted = false;
            for (const char16_t* name : kStructMembers) wanted = wanted || member->GetName() == name;
            const std::int32_t size = member->GetSize();
            // Subtracting the size avoids adding two reported numbers. In a 32-byte struct a
            // 4-byte member may start at 28 at the latest.
            if (!wanted || member->GetOffset_Internal() < 0 || size <= 0 || member->GetOffset_Internal() > property->GetSize() - size) continue;
            const auto value = format_scalar_property_json(member, base);
            if (!value) continue;
            if (!first) out += u",";
            first = false;
            out += json_string(member->GetName()) + u":" + *value;
        }
    }
    return out + u"}";
}

// Writes three sections: plain values, maps and structs. An object that is not live gets the same
// three keys with nothing in them, so a reader can rely on the shape.
std::u16string dump_object_state_json(UObject* object) {
    std::u16string out = u"{\"object\":" + json_string(Policy::object_full_name(object)) + u",\"values\":{";
    if (!is_live_object(object)) return out + u"},\"maps\":{},\"structures\":{}}";
    bool first = true;
    for (const char16_t* name : kValueFields) {
        FProperty* p = property_in_chain(object, name);
        if (p == nullptr || p->GetArrayDim() != 1) continue;
        std::optional<std::u16string> value = format_scalar_property_json(p, object);
        if (!value) {
            auto* array = CastField<FArrayProperty>(p);
            // The one non-scalar accepted among the values is an array of names, written as a JSON
            // list.
            auto* inner = array != nullptr ? CastField<FNameProperty>(array->GetInner()) : nullptr;
            if (inner != nullptr && inner->GetSize() == 8) {
                const auto* script = reinterpret_cast<const FScriptArray*>(reinterpret_cast<const std::uint8_t*>(object) + p->GetOffset_Internal());
                // An empty array may have no storage and is written as []. One with more than 16
                // names is left out entirely, not shortened.
                if (script->Num() >= 0 && script->Num() <= 16 && (script->Num() == 0 || script->GetData() != nullptr)) {
                    std::u16string list = u"[";
                    for (std::int32_t i = 0; i < script->Num(); ++i) {
                        list += (i ? u"," : u"") + json_string(static_cast<const FName*>(script->GetData())[i].ToString());
                    }
                    value = list + u"]";
                }
            }
        }
        if (!value) continue;
        if (!first) out += u",";
        first = false;
        out += json_string(name) + u":" + *value;
    }
    out += u"},\"maps\":{";
    // The comma flag starts afresh for each section, otherwise its first entry would follow a
    // stray comma.
    first = true;
    for (const char16_t* name : kMapFields) {
        FProperty* p = property_in_chain(object, name);
        if (CastField<FMapProperty>(p) == nullptr || p->GetArrayDim() != 1) continue;
        if (!first) out += u",";
        first = false;
        out += json_string(name) + u":" + dump_name_int_map_json(object, p);
    }
    out += u"},\"structures\":{";
    first = true;
    for (const char16_t* name : kStructFields) {
        FProperty* p = property_in_chain(object, name);
        if (CastField<FStructProperty>(p) == nullptr || p->GetArrayDim() != 1) continue;
        if (!first) out += u",";
        first = false;
        out += json_string(name) + u":" + dump_struct_fields_json(object, p);
    }
    return out + u"}}";
}

// Describes the class itself, with no instance needed. Both walks start at the class and go up to
// its parents, so when a limit is reached it is the inherited entries that are missing.
std::u16string dump_class_schema_json(UClass* cls) {
    std::u16string out = u"{\"kind\":\"schema\",\"class\":" + json_string(Policy::object_full_name(cls)) + u",\"functions\":[";
    int functions = 0;
    // The limit of 64 covers the whole chain. A function overridden in a child is listed once for
    // each class that declares it, told apart by its full name.
    for (const UClass* c = cls; c != nullptr && functions < 64; c = c->GetSuperClass()) {
        for (UFunction* f : c->GetOwnFunctions()) {
            if (functions >= 64) break;
            out += (functions++ ? u",{" : u"{");
            out += u"\"name\":" + json_string(Policy::object_full_name(f)) + u",\"bytes\":" + widen_reflected(std::to_string(f->GetParmsSize())) +
                   u",\"params\":[";
            int params = 0;
            for (FProperty* p : f->GetOwnProperties()) {
                // A function's properties can include local variables, so only those flagged as
                // parameters are written; the return value carries that flag too. Parameters after
                // the sixteenth are skipped.
                if ((p->GetPropertyFlags() & CPF_Parm) == 0 || params >= 16) continue;
                out += (params++ ? u",{" : u"{");
                out += u"\"name\":" + json_string(p->GetName()) + u",\"type\":\"" + widen_reflected(property_type_label(p)) + u"\",\"offset\":" +
                       widen_reflected(std::to_string(p->GetOffset_Internal())) + u",\"bytes\":" + widen_reflected(std::to_string(p->GetSize())) + u"}";
            }
            out += u"]}";
        }
    }
    out += u"],\"properties\":[";
    int properties = 0;
    for (const UStruct* c = cls; c != nullptr && properties < 128; c = c->GetSuperStruct()) {
        for (FProperty* p : c->GetOwnProperties()) {
            if (properties >= 128) break;
            out += (properties++ ? u",{" : u"{");
            out += u"\"name\":" + json_string(p->GetName()) + u",\"type\":\"" + widen_reflected(property_type_label(p)) + u"\",\"bytes\":" +
                   widen_reflected(std::to_string(p->GetSize())) + u"}";
        }
    }
    return out + u"]}";
}

}  // namespace VekMP
