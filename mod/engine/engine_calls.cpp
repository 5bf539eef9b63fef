/*
 * Calls engine functions that are known only by name, using the engine's reflection data to place
 * arguments and find results in a raw parameter block. A contract call first resolves the
 * function, lists its parameters and compares them with the declared schema; then the writers fill
 * the block, `try_process_event` runs the function and the readers copy the return value out.
 * Writers and readers look the offsets up from the function again, so a block must be used with
 * the function it was laid out for. The only shared state is the three log sinks, and text sent to
 * an unset sink is dropped.
 */
#include "mod/engine/engine_calls.hpp"

#include <cmath>
#include <cstring>

#include "mod/base/line_fold.hpp"
#include "mod/engine/engine_objects.hpp"

namespace VekMP {

using namespace RC::Unreal;

namespace {

struct Sinks {
    EngineLogSink main_log;
    EngineLogSink mount_spawn;
    EngineLogSink mount_diagnostics;
};
// A function-local static is built on first use, so a sink can be set even while other globals are
// still being constructed.
Sinks& sinks() {
    static Sinks s;
    return s;
}

std::u16string decimal(std::int64_t v) {
    std::string digits = std::to_string(v);
    return std::u16string(digits.begin(), digits.end());
}

std::u16string to_text(std::u16string_view v) { return std::u16string(v); }

// FNAME_Find adds nothing to the engine's name table; a name the engine has never seen cannot be a
// property's name, so None ends the search. With `in_chain` the parent structs are searched too.
FProperty* function_property(const UFunction* function, std::u16string_view name, bool in_chain) {
    if (function == nullptr || name.empty()) return nullptr;
    FName key(name, FNAME_Find);
    if (key.IsNone()) return nullptr;
    return in_chain ? function->FindPropertyByNameInChain(key) : function->FindPropertyByName(key);
}

// The sign is checked before the cast, as a negative offset would turn into a huge unsigned one. A
// width of 8 at offset 8 fits a block of 16 exactly.
bool slot_inside(const FProperty* property, std::size_t width, std::size_t block_length) {
    if (property == nullptr) return false;
    std::int64_t offset = property->GetOffset_Internal();
    return offset >= 0 && static_cast<std::uint64_t>(offset) + width <= block_length;
}

// Matches the return value by its total size alone, not by its type. The bound comes from the
// function's parameter size, so the block must be at least that long.
template <std::size_t N>
std::optional<std::array<std::uint8_t, N>> read_sized(UFunction* function, const void* block, bool in_chain) {
    if (function == nullptr || block == nullptr) return std::nullopt;
    FProperty* ret = function_property(function, u"ReturnValue", in_chain);
    if (ret == nullptr || ret->GetElementSize() * ret->GetArrayDim() != static_cast<int32>(N)) return std::nullopt;
    if (!slot_inside(ret, N, function->GetParmsSize())) return std::nullopt;
    std::array<std::uint8_t, N> out;
    std::memcpy(out.data(), static_cast<const std::uint8_t*>(block) + ret->GetOffset_Internal(), N);
    return out;
}

bool finite_bits(double v) { return std::isfinite(v); }

}  // namespace

void set_main_log_sink(EngineLogSink sink) { sinks().main_log = std::move(sink); }
void set_mount_spawn_log_sink(EngineLogSink sink) { sinks().mount_spawn = std::move(sink); }
void set_mount_diagnostics_log_sink(EngineLogSink sink) { sinks().mount_diagnostics = std::move(sink); }
void write_engine_main_log(std::u16string_view text) {
    if (sinks().main_log) sinks().main_log(text);
}
// The folding key has one char for each UTF-16 unit, with "?" for non-ASCII ones, so lines that
// differ only in such units are folded together. The equal length is what lets the callback drop
// the key from the front of the folded line and put the original text in its place. The callback
// refers to the local key, so it must run before this returns.
void write_engine_main_log_folded(std::u16string_view text) {
    std::string key;
    key.reserve(text.size());
    for (char16_t c : text) key.push_back(c < 0x80 ? static_cast<char>(c) : '?');
    write_folded(key, key, [text, &key](const std::string& line) {
        // The line as given, with the count of the held-back ones after it.
        write_engine_main_log(std::u16string(text) + std::u16string(line.begin() + static_cast<std::ptrdiff_t>(key.size()), line.end()));
    });
}
void write_engine_mount_spawn_log(std::u16string_view text) {
    if (sinks().mount_spawn) sinks().mount_spawn(text);
}
void write_engine_mount_diagnostics_log(std::u16string_view text) {
    if (sinks().mount_diagnostics) sinks().mount_diagnostics(text);
}

// The class test has to come before the object test: a class property is derived from the object
// property and would otherwise be reported as a plain object.
std::int32_t parameter_kind(const FProperty* property) {
    if (property == nullptr) return kParamOther;
    if (property->IsA<FClassProperty>()) return kParamClass;
    if (property->IsA<FObjectProperty>()) return kParamObject;
    if (property->IsA<FInt64Property>()) return kParamInt64;
    if (property->IsA<FIntProperty>()) return kParamInt32;
    if (property->IsA<FBoolProperty>()) return kParamBool;
    if (property->IsA<FFloatProperty>()) return kParamFloat;
    if (property->IsA<FStructProperty>()) return kParamStruct;
    return kParamOther;
}

// Parameter names compare as engine names do: ASCII letters without regard to case.
static bool same_parameter_name(std::u16string_view a, std::u16string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c - u'A' + u'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// Accepts a frame only when the reflected parameters and the schema agree one to one in name,
// kind, size and return flag, in any order. One refused field rejects the whole frame, since
// writing by a wrong layout would overwrite neighbouring parameters.
bool validate_field_layout(std::int32_t payload_size, const std::vector<FoundParameter>& found, std::span<const ParameterContract> schema) {
    if (payload_size < 1 || payload_size > 4096) return false;
    if (found.size() != schema.size() || found.size() > 16) return false;
    for (std::size_t i = 0; i < found.size(); ++i) {
        const FoundParameter& f = found[i];
        if (f.array_dim != 1 || f.offset < 0 || f.size < 1) return false;
        if (static_cast<std::int64_t>(f.offset) + f.size > payload_size) return false;
        const ParameterContract* match = nullptr;
        for (const auto& entry : schema) {
            if (entry.name == nullptr || !same_parameter_name(std::u16string_view(entry.name, entry.name_length), f.name)) continue;
            if (match != nullptr) return false;  // the schema names it twice
            match = &entry;
        }
        if (match == nullptr || match->kind != f.kind || match->size != f.size || match->is_return != f.is_return) return false;
        for (std::size_t j = 0; j < i; ++j) {
            const FoundParameter& e = found[j];
            if (e.name == f.name) return false;
            // Half-open ranges: fields at 0..8 and 8..12 only touch and pass, while 0..8 and 4..8
            // overlap and fail. Both fields have already passed the payload bound, so the sums
            // cannot overflow.
            if (f.offset < e.offset + e.size && e.offset < f.offset + f.size) return false;
        }
    }
    return true;
}

bool property_fits_in_function_params(const FProperty* property, const UFunction* function) {
    if (property == nullptr || function == nullptr) return false;
    if (property->GetArrayDim() != 1 || property->GetOffset_Internal() < 0) return false;
    std::int64_t size = static_cast<std::int64_t>(property->GetElementSize()) * property->GetArrayDim();
    return size > 0 && property->GetOffset_Internal() + size <= function->GetParmsSize();
}

// False can also mean that the function threw halfway, so the block may be partly written and its
// results should not be read.
bool try_process_event(UObject* target, UFunction* function, void* parms) {
    if (target == nullptr || function == nullptr) return false;
    try {
        target->ProcessEvent(function, parms);
        return true;
    } catch (...) {  // host exceptions and faults alike
        return false;
    }
}

// From 4.25 on, properties are no longer UObjects and hang in their own child list; before that
// they are linked among the UField children. On the older path an address at or above the bound
// counts as the end of the list.
FProperty* first_function_property(const UStruct* function) {
    if (function == nullptr) return nullptr;
    if (Version::IsAtLeast(4, 25)) return static_cast<FProperty*>(function->GetChildProperties());
    UField* first = function->GetChildren();
    if (first == nullptr || reinterpret_cast<std::uintptr_t>(first) >= 0x7FF000000000ull) return nullptr;
    return static_cast<FProperty*>(static_cast<FField*>(first));
}

// Needs the same version split as `first_function_property`, because a node from one kind of list
// has no valid link of the other kind.
FProperty* next_function_property(const FProperty* property) {
    if (property == nullptr) return nullptr;
    if (Version::IsAtLeast(4, 25)) return static_cast<FProperty*>(property->GetNextFFieldUnsafe());
    UField* next = static_cast<const UField*>(property)->GetNext();
    if (next == nullptr || reinterpret_cast<std::uintptr_t>(next) >= 0x7FF000000000ull) return nullptr;
    return static_cast<FProperty*>(static_cast<FField*>(next));
}

// On success the result carries target and function; any refusal returns it without a function,
// which is what callers have to test before they run it.
ContractCall prepare_contract_call(UObject* target, std::u16string_view function_name, std::u16string_view expected_path,
                                   std::span<const ParameterContract> contract) {
    ContractCall empty;
    if (!is_live_object(target)) {
        write_engine_mount_spawn_log(u"call-rejected target-unavailable " + to_text(expected_path));
        return empty;
    }
    UFunction* function = nullptr;
    try {
        std::u16string name(function_name);
        function = target->GetFunctionByNameInChain(name.c_str());
        // The lookup by name finds the most derived function, so an override in a child class has
        // another path and is refused here, even if its parameters are the same.
        if (function != nullptr && (!is_live_object(function) || function->GetPathName() != expected_path || function->GetParmsSize() > 256)) {
            function = nullptr;
        }
    } catch (const std::exception&) {
        function = nullptr;
    }
    if (function == nullptr) {
        write_engine_mount_spawn_log(u"call-rejected function-contract " + to_text(expected_path));
        return empty;
    }
    std::vector<FoundParameter> found;
    found.reserve(16);
    for (FProperty* p = first_function_property(function); p != nullptr; p = next_function_property(p)) {
        // A script function's local variables sit in the same list without the parameter flag; the
        // return value has the flag and must be in the contract too.
        if (!p->HasAnyPropertyFlags(kCpfParm)) continue;
        if (found.size() == 16) return empty;  // more parameters than a contract may declare
        found.push_back(FoundParameter{p->GetName(), parameter_kind(p), p->GetOffset_Internal(), p->GetElementSize() * p->GetArrayDim(),
                                       p->GetArrayDim(), p->HasAnyPropertyFlags(kCpfReturnParm)});
    }
    int32 parms_size = function->GetParmsSize();
    if (!validate_field_layout(parms_size, found, contract)) {
        write_engine_mount_spawn_log(u"call-rejected parameter-contract " + to_text(expected_path) + u" frame=" + decimal(parms_size));
        // The fields found are logged so that a changed engine signature can be read from the log
        // and compared with the contract.
        for (const auto& f : found) {
            write_engine_mount_spawn_log(u" field=" + f.name + u" offset=" + decimal(f.offset) + u" size=" + decimal(f.size));
        }
        return empty;
    }
    ContractCall call;
    call.target = target;
    call.function = function;
    return call;
}

// Meant for after the call has run. Null stands both for a missing or odd-sized return slot and
// for a function that returned null, and the pointer is not checked for being live.
UObject* contract_call_return_object(const ContractCall& call) {
    if (call.function == nullptr) return nullptr;
    FProperty* ret = function_property(call.function, u"ReturnValue", true);
    if (ret == nullptr || ret->GetElementSize() * ret->GetArrayDim() != 8 || !slot_inside(ret, 8, call.block.size())) return nullptr;
    UObject* object = nullptr;
    std::memcpy(&object, call.block.data() + ret->GetOffset_Internal(), sizeof(object));
    return object;
}

// Copies an existing tag name over the whole parameter; a failed check leaves the block as it was.
bool write_gameplay_tag_param(ContractCall& call, std::u16string_view parameter_name, std::u16string_view tag_name) {
    try {
        UObject* tag_struct = UObjectGlobals::FindObject(nullptr, nullptr, u"/Script/GameplayTags.GameplayTag");
        if (!is_live_object(tag_struct) || !tag_struct->IsA(UStruct::StaticClass())) return false;
        auto* structure = static_cast<UStruct*>(tag_struct);
        FProperty* tag_name_property = structure->FindPropertyByName(FName(u"TagName", FNAME_Find));
        int32 struct_size = structure->GetPropertiesSize();
        // The raw copy below is valid only if the tag struct is nothing but one 8-byte name at
        // offset 0, so any other layout is refused.
        if (!property_fits_in_buffer(tag_name_property, struct_size) || !tag_name_property->IsA<FNameProperty>() ||
            tag_name_property->GetOffset_Internal() != 0 || tag_name_property->GetSize() != 8 || struct_size != 8) {
            return false;
        }
        FName tag(tag_name, FNAME_Find);
        // Engine names compare without regard to case, so the find may return a name spelled
        // differently; the text comparison accepts the exact spelling only.
        if (tag.IsNone() || tag.ToString() != tag_name) return false;
        if (call.function == nullptr) return false;
        FProperty* parameter = function_property(call.function, parameter_name, true);
        if (parameter == nullptr || parameter->GetSize() != 8 || !slot_inside(parameter, 8, call.block.size())) return false;
        std::memcpy(call.block.data() + parameter->GetOffset_Internal(), &tag, sizeof(tag));
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

// The size must match the whole parameter exactly. A 4-byte parameter at offset 12 needs a frame
// of at least 16 bytes. The flag test keeps out a script function's local variables, which the
// name search can also find.
FProperty* find_function_parameter(UFunction* function, std::u16string_view name, std::int32_t size) {
    if (function == nullptr) return nullptr;
    int32 parms = function->GetParmsSize();
    if (parms < 1 || parms > 8192) return nullptr;
    FProperty* p = function_property(function, name, true);
    if (p == nullptr || p->GetElementSize() * p->GetArrayDim() != size || !p->HasAnyPropertyFlags(kCpfParm)) return nullptr;
    if (p->GetOffset_Internal() < 0 || static_cast<std::int64_t>(p->GetOffset_Internal()) + size > parms) return nullptr;
    return p;
}

// A bool may be a single bit in a byte shared with others, so only the bits of its field mask are
// changed.
bool write_bool_parameter(UFunction* function, void* block, std::size_t block_length, std::u16string_view name, bool value) {
    if (function == nullptr || block == nullptr) return false;
    try {
        auto* b = CastField<FBoolProperty>(function_property(function, name, true));
        if (b == nullptr) return false;
        std::int64_t at = static_cast<std::int64_t>(b->GetOffset_Internal()) + b->GetByteOffset();
        if (b->GetOffset_Internal() < 0 || static_cast<std::uint64_t>(at) + 1 > block_length) return false;
        std::uint8_t& byte = static_cast<std::uint8_t*>(block)[at];
        // With both masks 0x04, a byte of 0x03 becomes 0x07 for true and stays 0x03 for false. A
        // plain bool has field mask 0xFF and byte mask 0x01, so the whole byte becomes 1 or 0.
        byte = static_cast<std::uint8_t>((byte & ~b->GetFieldMask()) | (value ? b->GetByteMask() : 0));
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

// Takes the length from the function, so the block must really hold that many bytes.
bool write_bool_parameter(UFunction* function, void* block, std::u16string_view name, bool value) {
    return function != nullptr && write_bool_parameter(function, block, function->GetParmsSize(), name, value);
}

// A bool return value comes back as its raw byte, without its mask applied.
std::optional<std::uint8_t> read_return_value_byte(UFunction* function, const void* block) {
    try {
        auto v = read_sized<1>(function, block, true);
        return v ? std::optional<std::uint8_t>((*v)[0]) : std::nullopt;
    } catch (...) {
        return std::nullopt;
    }
}

// Gives the raw bits of any 4-byte return value; for a float the caller has to reinterpret them,
// not convert them.
std::optional<std::uint32_t> read_return_value_u32(UFunction* function, const void* block) {
    try {
        auto v = read_sized<4>(function, block, true);
        if (!v) return std::nullopt;
        std::uint32_t out;
        std::memcpy(&out, v->data(), 4);
        return out;
    } catch (...) {
        return std::nullopt;
    }
}

std::optional<std::array<std::uint8_t, 16>> read_return_value_16byte(UFunction* function, const void* block) {
    try {
        return read_sized<16>(function, block, true);
    } catch (...) {
        return std::nullopt;
    }
}

std::optional<std::array<std::uint8_t, 32>> read_return_value_32byte(UFunction* function, const void* block) {
    try {
        return read_sized<32>(function, block, true);
    } catch (...) {
        return std::nullopt;
    }
}

// Unlike `read_object_return_value` this tells a missing slot (empty) from a returned null,
// searches only the function's own properties, does not check that the object is live and lets
// exceptions through.
std::optional<UObject*> read_return_value_object(UFunction* function, const void* block) {
    auto v = read_sized<8>(function, block, false);
    if (!v) return std::nullopt;
    UObject* object;
    std::memcpy(&object, v->data(), 8);
    return object;
}

// Also requires an object-type property, so an 8-byte integer or double is not taken for a
// pointer.
UObject* read_object_return_value(UFunction* function, const void* block) {
    try {
        if (function == nullptr || block == nullptr) return nullptr;
        FProperty* ret = function_property(function, u"ReturnValue", true);
        if (ret == nullptr || !ret->IsA<FObjectPropertyBase>() || ret->GetElementSize() != 8) return nullptr;
        if (!slot_inside(ret, 8, function->GetParmsSize())) return nullptr;
        UObject* object;
        std::memcpy(&object, static_cast<const std::uint8_t*>(block) + ret->GetOffset_Internal(), 8);
        return is_live_object(object) ? object : nullptr;
    } catch (...) {
        return nullptr;
    }
}

// Three doubles make 24 bytes from engine 5.0 on, three floats 12 before. A return value of the
// other width is refused, as is a vector with a NaN or infinite component, so callers can
// calculate with the result directly.
std::optional<Vector3d> read_vector_return_value(UFunction* function, const void* block) {
    try {
        if (function == nullptr || block == nullptr) return std::nullopt;
        FProperty* ret = function_property(function, u"ReturnValue", true);
        bool doubles = Version::IsAtLeast(5, 0);
        std::size_t width = doubles ? 24 : 12;  // the running engine's vector
        if (ret == nullptr || ret->GetElementSize() * ret->GetArrayDim() != static_cast<int32>(width)) return std::nullopt;
        if (!slot_inside(ret, width, function->GetParmsSize())) return std::nullopt;
        const Vector3d v = read_engine_vector(static_cast<const std::uint8_t*>(block) + ret->GetOffset_Internal());
        if (!finite_bits(v.x) || !finite_bits(v.y) || !finite_bits(v.z)) return std::nullopt;
        return v;
    } catch (...) {
        return std::nullopt;
    }
}

// Reads 24 or 12 bytes depending on the engine version, and the caller must make sure they are
// there. Copying avoids any demand on the address's alignment.
Vector3d read_engine_vector(const void* at) {
    if (Version::IsAtLeast(5, 0)) {
        double v[3];
        std::memcpy(v, at, sizeof v);
        return {v[0], v[1], v[2]};
    }
    float v[3];
    std::memcpy(v, at, sizeof v);
    return {v[0], v[1], v[2]};
}

// Before 5.0 the components are narrowed to float and fill only the first 12 bytes, so the size
// passed on with them must follow the version too.
EngineVector make_engine_vector(double x, double y, double z) {
    EngineVector v;
    if (Version::IsAtLeast(5, 0)) {
        const double d[3] = {x, y, z};
        std::memcpy(v.bytes.data(), d, sizeof(d));
    } else {
        const float f[3] = {static_cast<float>(x), static_cast<float>(y), static_cast<float>(z)};
        std::memcpy(v.bytes.data(), f, sizeof(f));
    }
    return v;
}

bool write_parameter_bytes(RC::Unreal::UFunction* function, std::vector<std::uint8_t>& block, std::u16string_view name, const void* value,
                           std::size_t size) {
    RC::Unreal::FProperty* p = find_function_parameter(function, name, static_cast<std::int32_t>(size));
    if (p == nullptr) return false;
    const std::int32_t offset = p->GetOffset_Internal();
    // The lookup has checked the parameter against the function's frame; this checks it against
    // the real block, which the caller may have made shorter.
    if (offset < 0 || static_cast<std::size_t>(offset) + size > block.size()) return false;
    std::memcpy(block.data() + offset, value, size);
    return true;
}

}  // namespace VekMP
