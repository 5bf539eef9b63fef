// Typed engine wrappers: widgets and generic call shapes, actors, effect parameters.
#include "mod/engine/engine_wrappers.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "mod/engine/engine_angles.hpp"
#include "mod/engine/engine_checked_call.hpp"
#include "mod/engine/engine_property_writes.hpp"

namespace VekMP {

using namespace RC::Unreal;
using engine_detail::Call;
using engine_detail::live_or_null;

// Widgets and generic shapes

namespace {
// Minimum and maximum size are both N, so the parameter block has room for the return value and
// nothing else; a function that also takes arguments has a larger block and is refused. The value
// is read only after the call has run. An empty optional stands for a refused call, a failed call
// and a reader that gave nothing, and callers cannot tell these apart.
template <std::size_t N, class Reader>
std::optional<std::array<std::uint8_t, N>> fixed_getter(UObject* target, std::u16string_view function, Reader read) {
    auto call = Call::open(target, function, static_cast<int32>(N), static_cast<int32>(N), true, true);
    if (!call) return std::nullopt;
    FProperty* ret = call->function()->GetReturnProperty();
    // The fit test stands first, so the size is asked only of a property that passed it. With N =
    // 16, a 12-byte return value is refused here and the function does not run.
    if (!property_fits_in_function_params(ret, call->function()) || ret->GetSize() != static_cast<int32>(N)) return std::nullopt;
    if (!call->run()) return std::nullopt;
    return read(call->function(), call->data());
}
}  // namespace

std::optional<std::uint8_t> call_ufunction_returning_byte(UObject* target, std::u16string_view function) {
    // The lambda wraps the single byte in a one-element array, which lets the byte getter share
    // the template; the return below unwraps it.
    auto v = fixed_getter<1>(target, function, [](UFunction* f, const void* block) -> std::optional<std::array<std::uint8_t, 1>> {
        auto b = read_return_value_byte(f, block);
        if (!b) return std::nullopt;
        return std::array<std::uint8_t, 1>{*b};
    });
    return v ? std::optional<std::uint8_t>((*v)[0]) : std::nullopt;
}

std::optional<std::array<std::uint8_t, 32>> call_get_anchors_in_viewport(UObject* target) {
    return fixed_getter<32>(target, u"GetAnchorsInViewport", read_return_value_32byte);
}

std::optional<std::array<std::uint8_t, 16>> call_ufunction_returning_16_bytes(UObject* target, std::u16string_view function) {
    return fixed_getter<16>(target, function, read_return_value_16byte);
}

bool call_ufunction_set_byte_param(UObject* target, std::u16string_view function, std::u16string_view parameter, std::uint8_t value) {
    // The target is tested for liveness too, so no call reaches a dead widget.
    auto call = Call::open(target, function, 1, 128, true, true);
    // The chain stops at its first failure, so the function does not run when its parameter could
    // not be filled.
    return call && call->put(parameter, &value, 1, false, false) && call->run();
}

bool call_ufunction_with_16byte_param(UObject* target, std::u16string_view function, std::u16string_view parameter,
                                      const std::array<std::uint8_t, 16>& value) {
    // Up to 128 bytes are accepted, so the function may have further parameters; those keep the
    // zeros of the fresh block.
    auto call = Call::open(target, function, 1, 128, true, true);
    return call && call->put(parameter, value.data(), 16) && call->run();
}

// A text value owns resources, so it cannot be copied into the block as plain bytes like the
// numeric parameters. The property itself builds, assigns and destroys the value in the slot.
bool call_ufunction_with_text_param(UObject* target, std::u16string_view function, std::u16string_view parameter, std::u16string_view text) {
    if (function.empty() || parameter.empty()) return false;
    try {
        auto call = Call::open(target, function, 1, 128);
        if (!call) return false;
        int32 text_size = FText::StaticSize();
        // The lower bound of 1 keeps a negative size from becoming a huge unsigned number in the
        // cast; a size below 1 is still refused on the next line.
        FProperty* p = call->slot(parameter, static_cast<std::size_t>(std::max(text_size, 1)), false, true);
        if (p == nullptr || !p->IsA<FTextProperty>() || text_size < 1 || text_size > 48) return false;
        FText local(text);
        void* slot = call->data() + p->GetOffset_Internal();
        // The slot must hold a constructed value before the copy assigns to it. The slot then has
        // its own value beside the local one, so it is destroyed separately, after the call has
        // finished with it and whether or not the call succeeded.
        p->InitializeValue(slot);
        p->CopyCompleteValue(slot, &local);
        bool ran = call->run();
        p->DestroyValue(slot);
        return ran;
    } catch (const std::exception&) {
        return false;
    }
}

// Two answers come back: the return value says whether the function ran and could be read, and
// result holds what it answered. On failure result is false, so test the return value first.
bool call_bool_getter(UObject* target, std::u16string_view function, bool& result) {
    result = false;
    try {
        auto call = Call::open(target, function, 1, 64, true, true);
        if (!call) return false;
        auto* ret = CastField<FBoolProperty>(call->slot(u"ReturnValue", 1, true, false));
        if (ret == nullptr || !property_fits_in_function_params(ret, call->function())) return false;
        // An engine bool may lie in a later byte of its property, so the byte really read must be
        // inside the block. With offset 8 and byte offset 0, a block of 9 bytes passes and one of
        // 8 is refused.
        if (static_cast<std::size_t>(ret->GetOffset_Internal()) + ret->GetByteOffset() >= call->size()) return false;
        if (!call->run()) return false;
        // Reading through the property matters because a bool may be one masked bit of its byte.
        result = ret->GetPropertyValue(call->data() + ret->GetOffset_Internal());
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

bool call_on_remove(UObject* target) {
    try {
        // The range starts at 0, so both a form without parameters and one with them are accepted;
        // any parameters are passed as zeros.
        auto call = Call::open(target, u"OnRemove", 0, 4096);
        return call && call->run();
    } catch (const std::exception&) {
        return false;
    }
}

bool call_ufunction_without_params(UObject* target, std::u16string_view function) {
    try {
        // Zero as the upper limit also refuses functions that return something, since a return
        // value takes room in the block.
        auto call = Call::open(target, function, 0, 0);
        return call && call->run();
    } catch (const std::exception&) {
        return false;
    }
}

bool call_ufunction_with_raw_byte_arg(UObject* target, std::u16string_view function, std::uint8_t value) {
    try {
        // No parameter name is checked here. The minimum of 1 is what makes the write to the first
        // byte valid.
        auto call = Call::open(target, function, 1, 4096);
        if (!call) return false;
        call->data()[0] = value;
        return call->run();
    } catch (...) {
        return false;
    }
}

UObject* call_object_getter(UObject* target, std::u16string_view function) {
    try {
        // At least 8 bytes are required because a whole pointer is copied out below. A null result
        // can mean a failed call or a function that gave null.
        auto call = Call::open(target, function, 8, 4096);
        if (!call || !call->run()) return nullptr;
        UObject* object = nullptr;
        std::memcpy(&object, call->data(), sizeof(object));
        return object;
    } catch (...) {
        return nullptr;
    }
}

bool call_ufunction_vector_float_params(UObject* target, std::u16string_view function, const Vector3d& vector, float first, float second) {
    try {
        // Engine 5 vectors hold three doubles (24 bytes), earlier ones three floats (12 bytes).
        // The two floats therefore land at 24 and 28, or at 12 and 16, and the block must have at
        // least 32 or 20 bytes.
        std::size_t vector_size = Version::IsAtLeast(5, 0) ? 24 : 12;
        auto call = Call::open(target, function, static_cast<int32>(vector_size + 8), 4096);
        if (!call) return false;
        EngineVector v = make_engine_vector(vector.x, vector.y, vector.z);
        std::memcpy(call->data(), v.bytes.data(), vector_size);
        std::memcpy(call->data() + vector_size, &first, 4);
        std::memcpy(call->data() + vector_size + 4, &second, 4);
        return call->run();
    } catch (const std::exception&) {
        return false;
    }
}

// Actors

bool set_actor_enable_collision(AActor* actor, bool enable) {
    if (actor == nullptr) return false;
    try {
        actor->SetActorEnableCollision(enable);
        return true;
    } catch (...) {
        return false;
    }
}

// True means only that the host call returned without throwing; whether the engine accepted the
// move is in engine_result.
bool set_actor_location_checked(AActor* actor, const Vector3d& location, bool sweep, FHitResult& hit, bool teleport, bool& engine_result) {
    engine_result = false;
    if (actor == nullptr) return false;
    try {
        engine_result = actor->K2_SetActorLocation(FVector{location.x, location.y, location.z}, sweep, hit, teleport);
        return true;
    } catch (...) {
        engine_result = false;
        return false;
    }
}

bool set_actor_rotation_checked(AActor* actor, const Vector3d& rotation, bool teleport_physics, bool& engine_result) {
    engine_result = false;
    if (actor == nullptr) return false;
    try {
        // The vector's x, y and z are taken as pitch, yaw and roll.
        engine_result = actor->K2_SetActorRotation(FRotator{rotation.x, rotation.y, rotation.z}, teleport_physics);
        return true;
    } catch (...) {
        engine_result = false;
        return false;
    }
}

namespace {
// The function's only parameter, when there is exactly one and it is a single bool.
FBoolProperty* only_bool_parameter(UFunction* function) {
    // The last parameter visited overwrites this pointer, so it means something only together with
    // the count. For a float followed by a bool it ends non-null, but the count is 2 and null is
    // returned. A return value counts as a parameter too; local variables are skipped.
    FBoolProperty* only = nullptr;
    int count = 0;
    for (FProperty* p = first_function_property(function); p != nullptr; p = next_function_property(p)) {
        if (!p->HasAnyPropertyFlags(kCpfParm)) continue;
        ++count;
        only = CastField<FBoolProperty>(p);
    }
    return count == 1 && only != nullptr && only->GetArrayDim() == 1 ? only : nullptr;
}
}  // namespace

bool call_with_locally_predicted_false(UObject* target, std::u16string_view function) {
    try {
        // This call is opened only to inspect the signature and is not run; the bool wrapper below
        // opens and runs its own.
        auto call = Call::open(target, function, 1, 128, true, true);
        if (!call) return false;
        FBoolProperty* only = only_bool_parameter(call->function());
        if (only == nullptr || only->HasAnyPropertyFlags(kCpfOutParm | kCpfReturnParm) || only->GetName() != u"locallyPredicted") return false;
        return call_ufunction_with_bool_params(target, function, u"locallyPredicted", false);
    } catch (const std::exception&) {
        return false;
    }
}

bool call_unequip_weapons(UObject* target, bool& result) {
    result = false;
    try {
        auto call = Call::open(target, u"UnequipWeapons", 1, 64, true, true);
        if (!call) return false;
        FBoolProperty* only = only_bool_parameter(call->function());
        // The single bool must be the return value, so a function that expects a bool argument is
        // not called. The getter then makes the real call.
        if (only == nullptr || !only->HasAnyPropertyFlags(kCpfReturnParm)) return false;
        return call_bool_getter(target, u"UnequipWeapons", result);
    } catch (const std::exception&) {
        return false;
    }
}

namespace {
bool name_and_value(UObject* target, std::u16string_view function, std::u16string_view name_parameter, std::u16string_view name,
                    std::u16string_view value_parameter, const void* value, std::size_t width, int32 max) {
    if (name.empty()) return false;
    try {
        auto call = Call::open(target, function, 1, max);
        // The name is written before the value, and the function runs only when both were
        // accepted.
        return call && call->put_name(name_parameter, name) && call->put(value_parameter, value, width) && call->run();
    } catch (const std::exception&) {
        return false;
    }
}
}  // namespace

bool set_named_float_parameter(UObject* target, std::u16string_view name, float value) {
    // NaN and infinity are refused before the engine is touched.
    return std::isfinite(value) && name_and_value(target, u"SetParameter", u"Name", name, u"Value", &value, 4, 128);
}

bool set_niagara_float(UObject* target, std::u16string_view name, float value) {
    return std::isfinite(value) && name_and_value(target, u"SetVariableFloat", u"InVariableName", name, u"InValue", &value, 4, 128);
}

bool set_niagara_linear_color(UObject* target, std::u16string_view name, const LinearColor& value) {
    return name_and_value(target, u"SetVariableLinearColor", u"InVariableName", name, u"InValue", &value, 16, 128);
}

bool set_actor_parameter(UObject* target, std::u16string_view name, UObject* actor) {
    // The address of the pointer is passed, so the 8 bytes copied are the pointer itself and not
    // the start of the actor.
    return is_live_object(actor) && name_and_value(target, u"SetActorParameter", u"ParameterName", name, u"Param", &actor, 8, 256);
}

bool try_set_attribute_base_value(UObject* target, std::u16string_view attribute, float value) {
    if (!std::isfinite(value)) return false;
    try {
        auto call = Call::open(target, u"TrySetAttributeBaseValue", 1, 256);
        if (!call || !call->put_name(u"AttributeName", attribute, true) || !call->put_value(u"NewBaseValue", value, true)) return false;
        // The return slot is checked before the call, so the attribute is not changed by a call
        // whose answer could not be read.
        auto* ret = CastField<FBoolProperty>(call->slot(u"ReturnValue", 1, true, false));
        if (ret == nullptr || static_cast<std::size_t>(ret->GetOffset_Internal()) + ret->GetByteOffset() >= call->size()) return false;
        if (!call->run()) return false;
        return ret->GetPropertyValue(call->data() + ret->GetOffset_Internal());
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace VekMP
