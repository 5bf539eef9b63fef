/*
 * Works on the engine's raw containers: reads array elements and sparse allocation bits, computes
 * where the parts of a map element lie, and changes the capacity of pointer arrays. Storage is
 * resized and freed only through the engine's allocator, because the engine goes on using the same
 * arrays.
 */
#include "mod/engine/engine_containers.hpp"

#include <algorithm>
#include <limits>

#include "modhost/unreal.hpp"

namespace VekMP {

using RC::Unreal::FMemory;

namespace {

std::int32_t round_up(std::int32_t value, std::int32_t alignment) {
    // 13 at alignment 8 becomes 20 / 8 * 8 = 16; alignment 0 or 1 leaves the value as it is.
    return alignment <= 1 ? value : (value + alignment - 1) / alignment * alignment;
}

}  // namespace

std::int32_t script_array_num(const ScriptArrayAccessor& accessor) { return accessor.array->Num(); }

const std::uint8_t* script_array_element(const ScriptArrayAccessor& accessor, std::int32_t index) {
    if (accessor.array->Num() == 0 || accessor.array->GetData() == nullptr) return nullptr;
    // Widened before the multiplication, so a large index does not overflow 32 bits.
    return static_cast<const std::uint8_t*>(accessor.array->GetData()) + static_cast<std::ptrdiff_t>(accessor.element_size) * index;
}

bool is_sparse_index_allocated(const RC::Unreal::FScriptSparseArray& sparse, std::int32_t index) {
    const auto& bits = sparse.AllocationFlags;
    return index >= 0 && index < bits.NumBits && bits.Get(index);
}

SetElementLayout compute_set_element_layout(std::int32_t key_size, std::int32_t key_alignment, std::int32_t value_size,
                                            std::int32_t value_alignment) {
    // With an 8-byte key and a 4-byte value, each aligned to its size, the value lies at 8, the
    // pair ends at 12 and is padded to 16, the hash links lie at 16 and 20, and the element takes
    // 24 bytes.
    SetElementLayout layout;
    layout.value_offset = round_up(key_size, value_alignment);
    const std::int32_t pair_alignment = std::max(value_alignment, std::max(key_alignment, 0));
    layout.hash_next_offset = round_up(round_up(layout.value_offset + value_size, pair_alignment), 4);
    layout.hash_index_offset = layout.hash_next_offset + 4;
    const std::int32_t element_alignment = std::max(pair_alignment, 4);
    layout.element_size = round_up(layout.hash_next_offset + 8, element_alignment);
    layout.sparse_alignment = element_alignment;
    layout.sparse_element_size = std::max(layout.element_size, 8);
    return layout;
}

bool resize_pointer_array(RC::Unreal::FScriptArray& array, std::int32_t capacity) {
    if (capacity < 0) return false;
    if (capacity > 0) {
        // The capacity recorded is what the allocator would really grant: 5 pointers need 40
        // bytes, and if that is rounded to 48 the capacity becomes 6.
        const std::size_t bytes = FMemory::QuantizeSize(static_cast<std::size_t>(capacity) * 8u);
        const std::size_t granted = bytes / 8u;
        capacity = granted > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())
                       ? std::numeric_limits<std::int32_t>::max()
                       : static_cast<std::int32_t>(granted);
    }
    // Compared after rounding, so a request that lands on the present capacity costs no
    // reallocation.
    if (capacity == array.ArrayMax) return true;
    if (capacity < array.ArrayNum) return false;  // never cut live elements off
    if (capacity == 0) {
        FMemory::Free(array.Data);
        array.Data = nullptr;
    } else {
        void* fresh = FMemory::Realloc(array.Data, static_cast<std::size_t>(capacity) * 8u);
        // On refusal the array's pointer and capacity are still the old ones.
        if (fresh == nullptr) return false;
        array.Data = fresh;
    }
    array.ArrayMax = capacity;
    return true;
}

}  // namespace VekMP
