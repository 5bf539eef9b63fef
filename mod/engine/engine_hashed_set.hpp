// Lookup and insertion in the engine's hashed set and map storage, walked by offset: a sparse
// array of elements (with a free list and allocation bits), buckets of element indices and, in
// every element, a next-in-bucket index and a bucket index after the value.
#pragma once

#include <cstdint>
#include <functional>

namespace VekMP {

struct HashedSetLayout {
    std::int32_t value_offset = 0;       // of a map pair's value (0 for sets)
    std::int32_t hash_next_offset = 0;   // next-in-bucket index
    std::int32_t hash_index_offset = 0;  // bucket index
    std::int32_t element_size = 0;
};

// Map layout from the key and value sizes and alignments (the engine's script map rule).
HashedSetLayout make_hashed_map_layout(std::int32_t key_size, std::int32_t key_alignment, std::int32_t value_size,
                                       std::int32_t value_alignment);

// Elements in use: the sparse array's count minus its free slots.
std::int32_t hashed_set_count(const void* storage);

// Index of the first element in the key's bucket chain that `equal` accepts, or -1.
std::int32_t find_in_hashed_set(const void* storage, const void* key, const HashedSetLayout& layout, std::uint32_t hash,
                                const std::function<bool(const void* key, const void* element)>& equal);

// The value address of the key's pair: the existing one, or a new pair whose key `construct`
// builds (value left default) linked into its bucket. Null when storage cannot grow.
void* add_to_hashed_set(void* storage, const void* key, const HashedSetLayout& layout,
                        const std::function<std::uint32_t(const void* key_or_element)>& hash,
                        const std::function<bool(const void* key, const void* element)>& equal,
                        const std::function<void(void* element, const void* key)>& construct);

}  // namespace VekMP
