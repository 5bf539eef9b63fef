#pragma once
// One checked script-function call: a zeroed block of the function's own
// parameter size and parameter writes and reads that must fit inside it, by name and size.

#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

#include "mod/engine/engine_calls.hpp"
#include "mod/engine/engine_objects.hpp"
#include "modhost/unreal.hpp"

namespace VekMP {

struct WorldCall {
    RC::Unreal::UObject* target = nullptr;
    RC::Unreal::UFunction* function = nullptr;
    std::vector<std::uint8_t> block;

    // False unless the target is live and the function exists with a block of 1..max_block bytes.
    bool prepare(RC::Unreal::UObject* on, const char16_t* name, std::size_t max_block) {
        target = on;
        function = is_live_object(on) ? on->GetFunctionByNameInChain(name) : nullptr;
        if (function == nullptr || function->GetParmsSize() <= 0 ||
            static_cast<std::size_t>(function->GetParmsSize()) > max_block) {
            return false;
        }
        block.assign(static_cast<std::size_t>(function->GetParmsSize()), 0);
        return true;
    }
    // The named parameter (or return value) when it lies inside the block and, when given, has
    // exactly `size` bytes.
    RC::Unreal::FProperty* param(const char16_t* name, std::int32_t size = -1) const {
        using namespace RC::Unreal;
        FProperty* p = function->FindPropertyByName(FName(name, FNAME_Find));
        if (p == nullptr || (p->GetPropertyFlags() & CPF_Parm) == 0 || p->GetArrayDim() != 1 || p->GetOffset_Internal() < 0 ||
            static_cast<std::size_t>(p->GetOffset_Internal() + p->GetSize()) > block.size()) {
            return nullptr;
        }
        if (size >= 0 && p->GetSize() != size) return nullptr;
        return p;
    }
    std::uint8_t* at(RC::Unreal::FProperty* p) { return block.data() + p->GetOffset_Internal(); }

    template <class T>
    bool set(const char16_t* name, const T& value) {
        RC::Unreal::FProperty* p = param(name, static_cast<std::int32_t>(sizeof(T)));
        if (p == nullptr) return false;
        std::memcpy(at(p), &value, sizeof(T));
        return true;
    }
    template <class T>
    std::optional<T> get(const char16_t* name) {
        RC::Unreal::FProperty* p = param(name, static_cast<std::int32_t>(sizeof(T)));
        if (p == nullptr) return std::nullopt;
        T out;
        std::memcpy(&out, at(p), sizeof(T));
        return out;
    }
    bool set_object(const char16_t* name, RC::Unreal::UObject* value) { return set(name, value); }
    bool set_byte(const char16_t* name, std::uint8_t value) { return set(name, value); }
    bool set_bool(const char16_t* name, bool value) {
        auto* p = RC::Unreal::CastField<RC::Unreal::FBoolProperty>(param(name));
        if (p == nullptr) return false;
        p->SetPropertyValue(at(p), value);
        return true;
    }
    // A vector of the engine's width (24 bytes from 5.0, else 12).
    bool set_vector(const char16_t* name, const double v[3]) {
        const bool wide = RC::Unreal::Version::IsAtLeast(5, 0);
        RC::Unreal::FProperty* p = param(name, wide ? 24 : 12);
        if (p == nullptr) return false;
        write_vector(at(p), v, wide);
        return true;
    }
    static void write_vector(std::uint8_t* out, const double v[3], bool wide) {
        for (int i = 0; i < 3; ++i) {
            if (wide) {
                std::memcpy(out + 8 * i, &v[i], 8);
            } else {
                const float f = static_cast<float>(v[i]);
                std::memcpy(out + 4 * i, &f, 4);
            }
        }
    }
    bool run() { return try_process_event(target, function, block.data()); }
};

}  // namespace VekMP
