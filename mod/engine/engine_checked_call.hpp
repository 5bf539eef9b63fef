#pragma once
// The checked call that the typed engine wrappers are built on (shared by their source files).

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mod/engine/engine_angles.hpp"
#include "mod/engine/engine_calls.hpp"
#include "mod/engine/engine_objects.hpp"
#include "mod/engine/engine_property_writes.hpp"
#include "mod/engine/engine_wrappers.hpp"

namespace VekMP::engine_detail {

using namespace RC::Unreal;

// One checked call being prepared: target, function and a zeroed block of its parameter size.
class Call {
public:
    // Null unless the target passes (live, or only non-null when `live_target` is false), the
    // function is found (and live when asked) and its parameter size lies in [min, max].
    static std::optional<Call> open(UObject* target, std::u16string_view name, int32 min, int32 max, bool live_target = true,
                                    bool live_function = false) {
        if (live_target ? !is_live_object(target) : target == nullptr) return std::nullopt;
        if (name.empty()) return std::nullopt;
        std::u16string text(name);
        UFunction* function = target->GetFunctionByNameInChain(text.c_str());
        if (function == nullptr || (live_function && !is_live_object(function))) return std::nullopt;
        int32 size = function->GetParmsSize();
        if (size < min || size > max) return std::nullopt;
        return Call(target, function, size);
    }

    UFunction* function() const { return Function; }
    std::uint8_t* data() { return Block.empty() ? nullptr : Block.data(); }
    std::size_t size() const { return Block.size(); }

    // The named parameter when its slot of `width` bytes lies inside the block (and, when sized,
    // its size is exactly the width).
    FProperty* slot(std::u16string_view name, std::size_t width, bool own = false, bool sized = true) const {
        FName key(name, FNAME_Find);
        if (key.IsNone()) return nullptr;
        FProperty* p = own ? Function->FindPropertyByName(key) : Function->FindPropertyByNameInChain(key);
        if (p == nullptr || p->GetOffset_Internal() < 0) return nullptr;
        if (static_cast<std::uint64_t>(p->GetOffset_Internal()) + width > Block.size()) return nullptr;
        if (sized && static_cast<std::size_t>(p->GetElementSize() * p->GetArrayDim()) != width) return nullptr;
        return p;
    }
    bool put(std::u16string_view name, const void* value, std::size_t width, bool own = false, bool sized = true) {
        FProperty* p = slot(name, width, own, sized);
        if (p == nullptr) return false;
        std::memcpy(Block.data() + p->GetOffset_Internal(), value, width);
        return true;
    }
    template <class T>
    bool put_value(std::u16string_view name, const T& value, bool own = false, bool sized = true) {
        return put(name, &value, sizeof(T), own, sized);
    }
    bool put_name(std::u16string_view name, std::u16string_view text, bool own = false) {
        FName engine_name(text, FNAME_Add);
        return put(name, &engine_name, sizeof(FName), own, true);
    }
    bool put_object(std::u16string_view name, UObject* object, bool own = false) { return put(name, &object, sizeof(object), own, true); }
    bool put_bool(std::u16string_view name, bool value) { return write_bool_parameter(Function, data(), Block.size(), name, value); }
    bool put_vector(std::u16string_view name, const Vector3d& v) {
        EngineVector engine = make_engine_vector(v.x, v.y, v.z);
        return put(name, engine.bytes.data(), Version::IsAtLeast(5, 0) ? 24 : 12);
    }
    bool run() { return try_process_event(Target, Function, data()); }
    template <class T>
    std::optional<T> get(std::u16string_view name, bool own = false) const {
        FProperty* p = slot(name, sizeof(T), own, true);
        if (p == nullptr) return std::nullopt;
        T out;
        std::memcpy(&out, Block.data() + p->GetOffset_Internal(), sizeof(T));
        return out;
    }

private:
    Call(UObject* target, UFunction* function, int32 size) : Target(target), Function(function), Block(static_cast<std::size_t>(size), 0) {}
    UObject* Target;
    UFunction* Function;
    std::vector<std::uint8_t> Block;
};

inline bool live_or_null(UObject* object) { return object == nullptr || is_live_object(object); }

}  // namespace VekMP::engine_detail
