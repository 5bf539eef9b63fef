/*
 * Turns memory described by engine reflection into JSON text. The struct writer walks the
 * allow-listed fields and hands each to the value writer, which writes simple values itself and
 * passes structs, arrays and maps to helpers that call back into the writers one level deeper. A
 * single budget travels by reference through the whole dump, and once it is exhausted the
 * remaining walk winds down while still closing its brackets. Time is measured from the budget's
 * start_ms, so the caller has to set that from reflected_json_clock_ms before the first call.
 */
#include "mod/world/mechanisms/reflected_value_json.hpp"

#include <chrono>
#include <functional>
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

// Depth 6 is still written. Reaching 7 exhausts the whole budget, so it ends the dump and not just
// that branch.
constexpr int kMaxDepth = 6;
constexpr std::uint64_t kMaxValues = 1024;
constexpr double kMaxMs = 3.0;
// A container beyond these limits is refused outright; one within them but longer than kSlice is
// written a slice at a time.
constexpr std::int32_t kMaxArray = 4096;
constexpr std::int32_t kMaxMapSlots = 8192;
constexpr std::int32_t kMaxMapPairs = 4096;
constexpr std::int32_t kSlice = 64;
constexpr std::int32_t kMaxValueBytes = 65536;

// Matched exactly and at every struct level, so a field inside a nested struct needs its own entry
// here to be written.
constexpr const char16_t* kAllowed[] = {
    u"m_GenericData", u"m_GlobalDataBase", u"m_InteractiveData", u"m_SavedDoorsMessagesName", u"m_SavedDoorsMessagesStruct",
    u"m_DoorsOpen", u"m_DoorsClosed", u"m_BoolData", u"m_IntData", u"TagName", u"m_Verb", u"m_ConnectedTrigger", u"m_Event",
    u"m_Magnitude", u"m_Saved", u"m_IsPlayer", u"m_UserCharacter", u"m_UserName", u"m_UniqueName", u"m_WinchState",
    u"m_InteractiveObjectActor", u"m_TriggerExtraData", u"m_Character", u"m_StateName", u"m_NumSteps", u"m_DefaultStep",
    u"m_BackToStart", u"m_SendTrigger", u"m_Loop", u"m_SaveData", u"m_DisableOnEvent", u"m_InverseInput", u"m_CallFunctionStart",
    u"m_CallFunctionEnd"};
static_assert(std::size(kAllowed) == 34);

std::u16string reflected_value_json_widen(const std::string& text) { return std::u16string(text.begin(), text.end()); }
std::u16string number(std::uint64_t v) { return reflected_value_json_widen(std::to_string(v)); }
// The text goes in without escaping, so pass plain literals only.
std::u16string status(const char* what) { return u"{\"status\":\"" + reflected_value_json_widen(what) + u"\"}"; }

// The longest finite double needs about 317 characters with %f, which the buffer holds. NaN and
// infinity have no JSON form and become null.
std::u16string real(double v) {
    if (!std::isfinite(v)) return u"null";
    char buffer[512];
    std::snprintf(buffer, sizeof buffer, "%f", v);
    return reflected_value_json_widen(buffer);
}

bool allowed(const std::u16string& name) {
    for (const char16_t* a : kAllowed) {
        if (name == a) return true;
    }
    return false;
}

// Charges one value and says whether it may be written. A refusal is final for the whole dump,
// because the exhausted flag stays set and the loops test it. A clock reading earlier than the
// start also counts as a refusal.
bool take_budget(ReflectedJsonBudget& budget, int depth) {
    const double elapsed = reflected_json_clock_ms() - budget.start_ms;
    if (budget.exhausted || depth > kMaxDepth || budget.values >= kMaxValues || elapsed < 0 || elapsed > kMaxMs) {
        budget.exhausted = true;
        return false;
    }
    ++budget.values;
    return true;
}

bool element_shape(const FProperty* p) {
    return p != nullptr && p->GetArrayDim() == 1 && p->GetSize() >= 1 && p->GetSize() <= kMaxValueBytes;
}

// Picks the first index of the slice for this window, wrapping round so that consecutive windows
// cover everything. With 150 entries there are 213 / 64 = 3 slices: window 4 gives slice 1 and
// starts at 64, window 5 starts at 128.
std::int32_t slice_start(std::uint64_t window, std::int32_t n) {
    if (n <= 0) return 0;
    const std::uint64_t slices = (static_cast<std::uint64_t>(n) + kSlice - 1) / kSlice;
    return static_cast<std::int32_t>((window % slices) * kSlice);
}

std::u16string struct_value(ReflectedJsonBudget& budget, FStructProperty* p, const std::uint8_t* data, int depth) {
    const UScriptStruct* s = p->GetStruct();
    // The nested walk takes the property's size as its bounds, so a property smaller than the
    // struct's fields is refused first.
    if (s == nullptr || !is_live_object(s) || p->GetSize() < s->GetPropertiesSize()) return status("struct-schema");
    const std::u16string name = s->GetName();
    // The bytes are written in memory order, which need not match the grouping or digit order of
    // the engine's own text for a Guid.
    if (name == u"Guid" && p->GetSize() == 16) {
        static const char* digits = "0123456789abcdef";
        std::u16string hex;
        for (int i = 0; i < 16; ++i) {
            // High half first: the byte 0xa7 gives "a7".
            hex.push_back(static_cast<char16_t>(digits[data[i] >> 4]));
            hex.push_back(static_cast<char16_t>(digits[data[i] & 15]));
        }
        return u"{\"guidBytes\":\"" + hex + u"\"}";
    }
    if (name == u"GenericData" || name == u"GameStateDataBaseSaveData" || name == u"ThalozBasicVerbMessage" || name == u"GameplayTag") {
        // Each struct adds a level, and so does each container entry, so an array of structs uses
        // up two levels of depth.
        return write_reflected_struct_json(budget, s, data, static_cast<std::size_t>(p->GetSize()), depth + 1);
    }
    return u"{\"status\":\"unsupported-struct\",\"type\":" + quote_json_text(name) + u"}";
}

std::u16string array_value(ReflectedJsonBudget& budget, FArrayProperty* p, const std::uint8_t* data, int depth) {
    const FProperty* inner = p->GetInner();
    const auto* script = reinterpret_cast<const FScriptArray*>(data);
    const std::int32_t n = script->Num();
    // Count and storage are checked before any element is touched; missing storage is accepted
    // only for an empty array.
    if (!element_shape(inner) || n < 0 || n > kMaxArray || (n > 0 && script->GetData() == nullptr)) {
        return status("array-schema-or-capacity");
    }
    const std::int32_t start = slice_start(budget.window, n);
    const std::int32_t end = std::min(n, start + kSlice);
    std::u16string out = u"{\"count\":" + number(static_cast<std::uint64_t>(n)) + u",\"start\":" +
                         number(static_cast<std::uint64_t>(start)) + u",\"entries\":[";
    // When the budget runs out, the entry that hit the limit is a status object and the list ends
    // there, while "count" still gives the full length.
    for (std::int32_t i = start; i < end && !budget.exhausted; ++i) {
        if (i > start) out += u",";
        out += write_reflected_value_json(budget, inner, static_cast<const std::uint8_t*>(script->GetData()) + i * inner->GetSize(),
                                          depth + 1);
    }
    return out + u"]}";
}

std::u16string map_value(ReflectedJsonBudget& budget, FMapProperty* p, const std::uint8_t* data, int depth) {
    const FProperty* key = p->GetKeyProp();
    const FProperty* value = p->GetValueProp();
    for (const FProperty* part : {key, value}) {
        if (!element_shape(part) || part->GetMinAlignment() < 1 || part->GetMinAlignment() > 16) return status("map-schema");
    }
    // Stride and value offset below come from the map itself, so they are used only after they
    // agree with the computed layout.
    if (!is_map_layout_consistent(p)) return status("map-layout");
    const auto* script = reinterpret_cast<const FScriptMap*>(data);
    const FScriptSparseArray& elements = script->Pairs.Elements;
    const std::int32_t m = elements.Data.ArrayNum;
    // Subtracting in 64 bits keeps a corrupt free count from overflowing. The test below then
    // rejects a free count that is negative or larger than the number of slots.
    const std::int64_t pairs = static_cast<std::int64_t>(m) - elements.NumFreeIndices;
    if (pairs < 0 || pairs > kMaxMapPairs || m < pairs || m > kMaxMapSlots) return status("map-capacity");
    const std::int32_t stride = p->GetMapLayout().SetLayout.Size;
    const std::int32_t value_offset = p->GetMapLayout().ValueOffset;
    // Slices run over slots, not pairs, so holes can leave fewer than 64 entries in one. "extent"
    // gives the number of slots, from which a reader can work out how many windows cover the map.
    const std::int32_t start = slice_start(budget.window, m);
    const std::int32_t end = std::min(m, start + kSlice);
    std::u16string out = u"{\"count\":" + number(static_cast<std::uint64_t>(pairs)) + u",\"extent\":" +
                         number(static_cast<std::uint64_t>(m)) + u",\"start\":" + number(static_cast<std::uint64_t>(start)) +
                         u",\"entries\":[";
    bool first = true;
    for (std::int32_t i = start; i < end && !budget.exhausted; ++i) {
        if (!is_sparse_index_allocated(elements, i) || elements.Data.GetData() == nullptr) continue;
        const auto* element = static_cast<const std::uint8_t*>(elements.Data.GetData()) + static_cast<std::ptrdiff_t>(i) * stride;
        // The value is written before the key and so draws on the budget first; if the budget ends
        // between them, the key is the one that becomes a status object.
        const std::u16string v = write_reflected_value_json(budget, value, element + value_offset, depth + 1);
        const std::u16string k = write_reflected_value_json(budget, key, element, depth + 1);
        if (!first) out += u",";
        first = false;
        out += u"{\"index\":" + number(static_cast<std::uint64_t>(i)) + u",\"key\":" + k + u",\"value\":" + v + u"}";
    }
    return out + u"]}";
}

}  // namespace

namespace {
std::function<double()>& reflected_json_clock_override() {
    // Allocated once and not freed, so the clock stays usable even while other static objects are
    // being destroyed.
    static auto* clock = new std::function<double()>();
    return *clock;
}
}  // namespace

void set_reflected_json_clock(std::function<double()> clock) { reflected_json_clock_override() = std::move(clock); }

double reflected_json_clock_ms() {
    if (reflected_json_clock_override()) return reflected_json_clock_override()();
    using namespace std::chrono;
    // Dividing nanoseconds keeps the fractions of a millisecond, which matter against a limit of 3
    // ms.
    return static_cast<double>(duration_cast<nanoseconds>(steady_clock::now().time_since_epoch()).count()) / 1e6;
}

std::u16string quote_json_text(std::u16string_view text) {
    // The cut comes before the escaping, so an escape sequence is never split; the escaped text
    // may be longer than 512.
    std::u16string cut(text.substr(0, 512));
    if (text.size() > 512) cut += u"[truncated]";
    return u"\"" + escape_json_text(cut) + u"\"";
}

// The block size is how many bytes may be read from data, and a field reaching past it gets a
// status object instead. Fields of the type itself come before those of its parents.
std::u16string write_reflected_struct_json(ReflectedJsonBudget& budget, const UStruct* structure, const void* data,
                                           std::size_t block_size, int depth) {
    std::u16string out = u"{";
    bool first = true;
    int walked = 0;
    for (const UStruct* level = structure; level != nullptr && !budget.exhausted; level = level->GetSuperStruct()) {
        for (FProperty* p : level->GetOwnProperties()) {
            // Fields outside the allow-list count too, so this bounds the walk. The break leaves
            // only the inner loop, which is why the count is tested again after it.
            if (++walked > 128 || budget.exhausted) break;
            const std::u16string name = p->GetName();
            if (!allowed(name)) continue;
            if (!first) out += u",";
            first = false;
            out += quote_json_text(name) + u":";
            const std::int64_t offset = p->GetOffset_Internal();
            // Covers all elements of a fixed array, so the bounds test sees its full extent; the
            // value writer then answers "invalid-schema" for such a field.
            const std::int64_t size = static_cast<std::int64_t>(p->GetElementSize()) * p->GetArrayDim();
            if (offset >= 0 && size > 0 && static_cast<std::size_t>(size) <= block_size &&
                static_cast<std::size_t>(offset + size) <= block_size) {
                out += write_reflected_value_json(budget, p, static_cast<const std::uint8_t*>(data) + offset, depth);
            } else {
                out += status("field-bounds");
            }
        }
        if (walked > 128) break;
    }
    return out + u"}";
}

// Here data points at the value itself, unlike format_scalar_property_json, which adds the offset.
// A malformed property is refused before the budget is charged.
std::u16string write_reflected_value_json(ReflectedJsonBudget& budget, const FProperty* property, const void* data, int depth) {
    if (property == nullptr || data == nullptr || property->GetArrayDim() != 1 || property->GetSize() < 1 ||
        property->GetSize() > kMaxValueBytes) {
        return status("invalid-schema");
    }
    if (!take_budget(budget, depth)) return status("budget");
    auto* p = const_cast<FProperty*>(property);
    const auto* value = static_cast<const std::uint8_t*>(data);
    const std::int32_t size = p->GetSize();
    if (auto* b = CastField<FBoolProperty>(p)) {
        // A packed bool is one bit: with mask 0x04, a byte of 0x06 reads as true and 0x03 as
        // false.
        return (value[b->GetByteOffset()] & b->GetFieldMask()) != 0 ? u"true" : u"false";
    }
    if (CastField<FIntProperty>(p) && size == 4) {
        std::int32_t v;
        std::memcpy(&v, value, 4);
        return reflected_value_json_widen(std::to_string(v));
    }
    if (CastField<FNameProperty>(p) && size == 8) return quote_json_text(reinterpret_cast<const FName*>(value)->ToString());
    if ((CastField<FByteProperty>(p) || CastField<FEnumProperty>(p)) && size == 1) return number(*value);
    if (CastField<FFloatProperty>(p) && size == 4) {
        float v;
        std::memcpy(&v, value, 4);
        return real(v);
    }
    if (CastField<FDoubleProperty>(p) && size == 8) {
        double v;
        std::memcpy(&v, value, 8);
        return real(v);
    }
    if (CastField<FObjectProperty>(p) && size == 8) {
        UObject* object = *reinterpret_cast<UObject* const*>(value);
        // An object is written as its name and not entered, so references that form a cycle cannot
        // trap the walk.
        return Policy::is_live_instance(object) ? quote_json_text(Policy::object_full_name(object)) : u"null";
    }
    if (auto* s = CastField<FStructProperty>(p)) return struct_value(budget, s, value, depth);
    // The sizes are those of the engine's array and map headers, which the helpers lay over this
    // memory.
    if (auto* a = CastField<FArrayProperty>(p); a != nullptr && size == 16) return array_value(budget, a, value, depth);
    if (auto* m = CastField<FMapProperty>(p); m != nullptr && size == 80) return map_value(budget, m, value, depth);
    return status("unsupported-type");
}

}  // namespace VekMP
