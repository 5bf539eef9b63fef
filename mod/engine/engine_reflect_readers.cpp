/*
 * Checks pointers, property layout and sizes before touching engine memory, then copies out one
 * small value or makes one script call. Where a lookup sits in a try block, an exception gives the
 * same empty result as a failed check. The object lookups build on each other: the actor lookup
 * uses the world lookup, which uses the handle and name match. Nothing is kept between calls, so a
 * result describes the moment of the call only.
 */
#include "mod/engine/engine_reflect_readers.hpp"

#include <cmath>
#include <cstring>
#include <vector>

#include "mod/engine/engine_assets.hpp"
#include "mod/engine/engine_calls.hpp"
#include "mod/engine/engine_players.hpp"
#include "mod/engine/engine_properties.hpp"

namespace VekMP {

using namespace RC::Unreal;

namespace {

// Steps through the vector by the engine's component width: index 2 lies at byte 16 from 5.0 and
// at byte 8 before. The index is not checked; the three callers pass 0 to 2. A null vector reads
// as 0.0, which a caller cannot tell from a real zero.
double vector_component(const void* vector, int index) {
    if (vector == nullptr) return 0.0;
    const auto* bytes = static_cast<const std::uint8_t*>(vector);
    if (Version::IsAtLeast(5, 0)) {
        double v;
        // Copying bytes puts no alignment demand on the source address, which a cast to double*
        // would.
        std::memcpy(&v, bytes + index * 8, 8);
        return v;
    }
    float v;
    std::memcpy(&v, bytes + index * 4, 4);
    return v;
}

std::int64_t byte_size(const FProperty* property) {
    // Widened before the multiplication, so a large element size times a large array dimension
    // cannot overflow 32 bits.
    return static_cast<std::int64_t>(property->GetElementSize()) * property->GetArrayDim();
}

// The property as a single element lying inside a block of `length` bytes.
bool inside_block(const FProperty* property, std::int64_t length, std::int64_t size) {
    // The end of the property may touch the end of the block: with size 4 and length 16, offset 12
    // passes and 13 does not. The sum is 64-bit because size is.
    return property != nullptr && property->GetArrayDim() == 1 && property->GetOffset_Internal() >= 0 && size > 0 &&
           byte_size(property) == size && property->GetOffset_Internal() + size <= length;
}

}  // namespace

double read_vector_x(const void* vector) { return vector_component(vector, 0); }
double read_vector_y(const void* vector) { return vector_component(vector, 1); }
double read_vector_z(const void* vector) { return vector_component(vector, 2); }

std::uint8_t read_montage_info_byte(const UStruct* struct_type, const void* instance, std::u16string_view name) {
    if (struct_type == nullptr || instance == nullptr) return 0;
    try {
        const FProperty* property = struct_type->FindPropertyByNameInChain(FName(std::u16string(name)));
        if (CastField<FByteProperty>(property) == nullptr) return 0;
        // The bound is the struct's own size, since the instance carries no length. The caller
        // must therefore pass memory that really holds a struct_type.
        if (!property_fits_in_buffer(property, struct_type->GetPropertiesSize())) return 0;
        return static_cast<const std::uint8_t*>(instance)[property->GetOffset_Internal()];
    } catch (...) {
        return 0;
    }
}

std::optional<std::int32_t> call_int32_getter(const Int32GetterCall& call, const void* input) {
    if (!is_live_object(call.target) || !is_live_object(call.function)) return std::nullopt;
    // The block may be larger than the function's parameters but not smaller, because the engine
    // works on the whole parameter block during the call. The upper limit caps the allocation
    // below.
    if (call.block_size <= 0 || call.block_size > 65536 || call.block_size < call.function->GetParmsSize()) return std::nullopt;
    if (!inside_block(call.input, call.block_size, call.input_size) || input == nullptr) return std::nullopt;
    if (!inside_block(call.return_value, call.block_size, 4)) return std::nullopt;
    std::vector<std::uint8_t> block(static_cast<std::size_t>(call.block_size), 0);
    // The caller's buffer must hold input_size bytes; inside_block has only shown that this equals
    // the property's size.
    std::memcpy(block.data() + call.input->GetOffset_Internal(), input, static_cast<std::size_t>(call.input_size));
    if (!try_process_event(call.target, call.function, block.data())) return std::nullopt;
    std::int32_t value;
    std::memcpy(&value, block.data() + call.return_value->GetOffset_Internal(), 4);
    // Zero is a valid answer, while -1 comes back as empty like a failed call.
    if (value < 0) return std::nullopt;
    return value;
}

std::optional<std::uint8_t> read_enum_function_result(UObject* object, std::u16string_view function_name) {
    if (!is_live_object(object)) return std::nullopt;
    try {
        UFunction* function = object->GetFunctionByNameInChain(std::u16string(function_name).c_str());
        if (function == nullptr) return std::nullopt;
        const int size = function->GetParmsSize();
        // The limit equals the size of the stack block below, so the two must change together.
        if (size < 1 || size > 64) return std::nullopt;
        alignas(16) std::uint8_t block[64] = {};
        if (!try_process_event(object, function, block)) return std::nullopt;
        auto value = read_return_value_byte(function, block);
        if (!value || *value > 4) return std::nullopt;
        return value;
    } catch (...) {
        return std::nullopt;
    }
}

UObject* find_object_property_live(UObject* object, std::u16string_view name) {
    if (!is_live_object(object)) return nullptr;
    try {
        UObject* value = read_object_property(object, name);
        // The property can still point at an object that is no longer live, so the stored value is
        // tested as well as its holder.
        return is_live_object(value) ? value : nullptr;
    } catch (...) {
        return nullptr;
    }
}

bool is_finite_bounded_vector(double x, double y, double z) {
    if (!std::isfinite(x) || !std::isfinite(y) || !std::isfinite(z)) return false;
    return std::fabs(x) <= 1000000.0 && std::fabs(y) <= 1000000.0 && std::fabs(z) <= 1000000.0;
}

bool object_handle_matches_name(UObject* object, WeakObjectHandle handle, std::u16string_view full_name) {
    if (object == nullptr || handle == 0 || full_name.empty()) return false;
    try {
        // The order matters: the object is first compared by address with what the handle resolves
        // to, then tested for liveness, and only then asked for its name. Asking for the name
        // first could read an object that is already gone.
        return resolve_weak_object_handle(handle) == object && is_live_object(object) && object->GetFullName() == full_name;
    } catch (...) {
        return false;
    }
}

UObject* resolve_live_object_in_world(UObject* world, WeakObjectHandle handle, std::u16string_view full_name) {
    if (handle == 0 || full_name.empty()) return nullptr;
    try {
        UObject* object = resolve_weak_object_handle(handle);
        // A handle that resolves to nothing gives null here, which the name match refuses before
        // the world test runs.
        if (!object_handle_matches_name(object, handle, full_name) || !is_object_in_world(object, world)) return nullptr;
        return object;
    } catch (...) {
        return nullptr;
    }
}

UObject* resolve_live_actor_in_world(UObject* world, WeakObjectHandle handle, std::u16string_view full_name) {
    if (handle == 0 || full_name.empty()) return nullptr;
    try {
        UObject* object = nullptr;
        if (world != nullptr) {
            object = resolve_live_object_in_world(world, handle, full_name);
        } else {
            // Without a world the handle and name are still checked in full; only the world
            // membership test is left out.
            object = resolve_weak_object_handle(handle);
            if (!object_handle_matches_name(object, handle, full_name)) object = nullptr;
        }
        if (object == nullptr) return nullptr;
        UClass* actor_class = AActor::StaticClass();
        // The class object is tested too, because IsA reads it.
        if (!is_live_object(actor_class) || !object->IsA(actor_class)) return nullptr;
        return object;
    } catch (...) {
        return nullptr;
    }
}

UObject* load_object_by_narrow_path(std::string_view path) {
    if (path.empty()) return nullptr;
    std::u16string wide;
    wide.reserve(path.size());
    // The step through unsigned char stops sign extension: where char is signed, byte 0xE9 would
    // otherwise become 0xFFE9 instead of 0x00E9. Multi-byte sequences are not joined into one
    // character.
    for (char c : path) wide.push_back(static_cast<char16_t>(static_cast<unsigned char>(c)));
    try {
        return load_soft_object_path(wide);
    } catch (...) {
        return nullptr;
    }
}

std::optional<std::int64_t> event_arg_integer(const ScriptValueList& arguments, std::size_t index) {
    if (index >= arguments.size()) return std::nullopt;
    const ScriptValue& value = arguments[index];
    // Integers pass unchanged; doubles need the checks below, so 3.0 gives 3 and 3.5 gives
    // nothing. Other kinds of value are not converted.
    if (const auto* i = std::get_if<std::int64_t>(&value)) return *i;
    if (const auto* d = std::get_if<double>(&value)) {
        // Whole numbers inside the signed 64-bit range only: 2^63 itself does not fit.
        if (!std::isfinite(*d) || *d != std::floor(*d)) return std::nullopt;
        // The lower bound is inclusive because -2^63 is exact as a double and fits. Casting a
        // value outside the range would be undefined behaviour.
        if (*d < -9223372036854775808.0 || *d >= 9223372036854775808.0) return std::nullopt;
        return static_cast<std::int64_t>(*d);
    }
    return std::nullopt;
}

std::optional<bool> event_arg_bool(const ScriptValueList& arguments, std::size_t index) {
    if (index >= arguments.size()) return std::nullopt;
    // Only a real bool counts; the integer 1 gives an empty result.
    if (const auto* b = std::get_if<bool>(&arguments[index])) return *b;
    return std::nullopt;
}

float srgb_byte_to_linear(std::uint32_t value) {
    const float x = static_cast<float>(value & 0xFFu) / 255.0f;
    // Dark values use the straight part of the curve: 10 is 0.0392 and gives about 0.0030, while
    // 11 is 0.0431 and takes the power branch. 128 gives about 0.216, and 0x1FF is masked to 255
    // and gives 1.
    return x <= 0.04045f ? x / 12.92f : std::pow((x + 0.055f) / 1.055f, 2.4f);
}

std::optional<bool> read_bool_property(UObject* object, std::u16string_view name) {
    try {
        auto* property = CastField<FBoolProperty>(find_class_property_checked(object, name));
        if (property == nullptr || property->GetByteOffset() >= property->GetElementSize()) return std::nullopt;
        const auto* base = reinterpret_cast<const std::uint8_t*>(object);
        // Several bools can share one byte, so the mask picks out this property's bits: byte 0x05
        // with mask 0x04 reads true, with mask 0x02 false.
        return (base[property->GetOffset_Internal() + property->GetByteOffset()] & property->GetFieldMask()) != 0;
    } catch (...) {
        return std::nullopt;
    }
}

bool call_bool_setter_ufunction(UObject* object, std::u16string_view function_name, std::u16string_view parameter, bool value) {
    if (object == nullptr) return false;
    try {
        UFunction* function = object->GetFunctionByNameInChain(std::u16string(function_name).c_str());
        if (function == nullptr || function->GetParmsSize() > 8192) return false;
        const std::size_t size = function->GetParmsSize();
        std::vector<std::uint8_t> block(size, 0);
        if (CastField<FBoolProperty>(find_function_parameter(function, parameter, 1)) == nullptr) return false;
        if (!write_bool_parameter(function, block.data(), block.size(), parameter, value)) return false;
        // Tested again right before the call: the object must still be live, and the block must
        // still have the size the function declares.
        if (!is_live_object(object) || block.size() != static_cast<std::size_t>(function->GetParmsSize())) return false;
        return try_process_event(object, function, block.data());
    } catch (...) {
        return false;
    }
}

}  // namespace VekMP
