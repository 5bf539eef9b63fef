// The allocation bit of a sparse array slot, the map element layout rule, pointer-array
// capacity changes through the engine allocator, and the byte hash that item ids are built on.
#pragma once

#include <cstdint>
#include <string_view>

#include "mod/engine/engine_hashed_set.hpp"

namespace RC::Unreal {
struct FScriptArray;
struct FScriptSparseArray;
}  // namespace RC::Unreal

namespace VekMP {

// FNV-1a over the bytes, 0 replaced by 1; the empty span gives the offset basis.
constexpr std::uint32_t hash_item_key_bytes(std::string_view bytes) {
    std::uint32_t h = 0x811c9dc5u;
    for (char c : bytes) h = (h ^ static_cast<std::uint8_t>(c)) * 16777619u;
    return h == 0 ? 1u : h;
}

// An engine array as the array readers take it: the array and its element size in bytes.
struct ScriptArrayAccessor {
    const RC::Unreal::FScriptArray* array = nullptr;
    std::int32_t element_size = 0;
};
std::int32_t script_array_num(const ScriptArrayAccessor& accessor);
// The element at `index` (not compared with the count: callers do that first), or null when the
// array holds no element.
const std::uint8_t* script_array_element(const ScriptArrayAccessor& accessor, std::int32_t index);

bool is_sparse_index_allocated(const RC::Unreal::FScriptSparseArray& sparse, std::int32_t index);

struct SetElementLayout {
    std::int32_t value_offset = 0;
    std::int32_t hash_next_offset = 0;
    std::int32_t hash_index_offset = 0;
    std::int32_t element_size = 0;
    std::int32_t sparse_alignment = 0;
    std::int32_t sparse_element_size = 0;
};
// The engine's layout of a map pair inside its set element.
SetElementLayout compute_set_element_layout(std::int32_t key_size, std::int32_t key_alignment, std::int32_t value_size,
                                            std::int32_t value_alignment);

// Sets the capacity of an array of 8-byte elements (quantized by the allocator), keeping its count;
// capacity 0 releases the storage. False when the allocator refused.
bool resize_pointer_array(RC::Unreal::FScriptArray& array, std::int32_t capacity);

}  // namespace VekMP
