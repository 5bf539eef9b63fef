/*
 * Finds and inserts elements in hashed set storage laid out by the engine, reading and writing its
 * fields by byte offset instead of through engine types. An insertion looks for the key first,
 * then takes a free slot or appends one, builds the element there and links it into a bucket.
 * Chains refer to elements by index, so the element array may move when it grows without breaking
 * them. Memory goes through the engine's allocator, so blocks the engine allocated can be grown or
 * freed here.
 */
#include "mod/engine/engine_hashed_set.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

#include "mod/engine/engine_containers.hpp"
#include "modhost/unreal.hpp"

namespace VekMP {

using RC::Unreal::FMemory;

namespace {

// Offsets inside the storage: sparse array {data, num, max; bits {inline words[4], secondary,
// num bits, max bits}; first free, free count}, then buckets {inline, secondary}, bucket count.
constexpr int kData = 0, kNum = 8, kMax = 12, kBitsInline = 16, kBitsSecondary = 32, kNumBits = 40, kMaxBits = 44;
constexpr int kFirstFree = 48, kNumFree = 52, kHashInline = 56, kHashSecondary = 64, kHashSize = 72;

// Copies bytes instead of casting the pointer, so no alignment or aliasing rule is broken. T must
// have the exact width of the field at that offset.
template <class T>
T get(const void* base, int offset) {
    T v;
    std::memcpy(&v, static_cast<const std::uint8_t*>(base) + offset, sizeof(T));
    return v;
}
template <class T>
void put(void* base, int offset, T v) {
    std::memcpy(static_cast<std::uint8_t*>(base) + offset, &v, sizeof(T));
}

// The index is not checked against the count. It is widened before the multiplication, so a large
// array does not overflow 32 bits.
std::uint8_t* element_at(const void* storage, const HashedSetLayout& layout, std::int32_t index) {
    return get<std::uint8_t*>(storage, kData) + static_cast<std::size_t>(index) * layout.element_size;
}

// A null secondary pointer means the table is the one bucket held inside the storage itself, so
// the result must be fetched again after kHashSecondary changes.
std::int32_t* buckets(void* storage) {
    auto* secondary = get<std::int32_t*>(storage, kHashSecondary);
    return secondary != nullptr ? secondary : reinterpret_cast<std::int32_t*>(static_cast<std::uint8_t*>(storage) + kHashInline);
}
const std::int32_t* buckets(const void* storage) { return buckets(const_cast<void*>(storage)); }

std::uint32_t* bit_words(void* storage) {
    auto* secondary = get<std::uint32_t*>(storage, kBitsSecondary);
    return secondary != nullptr ? secondary : reinterpret_cast<std::uint32_t*>(static_cast<std::uint8_t*>(storage) + kBitsInline);
}

// Index 37 is bit 5 of word 1.
bool allocated(void* storage, std::int32_t index) { return (bit_words(storage)[index / 32] >> (index % 32)) & 1u; }

void set_bit(void* storage, std::int32_t index, bool value) {
    std::uint32_t& word = bit_words(storage)[index / 32];
    std::uint32_t bit = 1u << (index % 32);
    word = value ? (word | bit) : (word & ~bit);
}

// The engine's growth rule: count + 3 count / 8 + 16 once there was a capacity, else at least 4,
// then whatever the allocator grants for that many bytes.
std::int32_t grown_capacity(std::int32_t needed, bool had_capacity, std::size_t element_bytes) {
    // Worked in 64 bits so that 3 * needed cannot overflow. For needed = 5 this gives 5 + 1 + 16 =
    // 22 with an earlier capacity and 5 without one.
    const std::int64_t wanted = had_capacity ? needed + 3LL * needed / 8 + 16 : std::max<std::int64_t>(needed, 4);
    const std::size_t granted = FMemory::QuantizeSize(static_cast<std::size_t>(wanted) * element_bytes) / element_bytes;
    return granted > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()) ? std::numeric_limits<std::int32_t>::max()
                                                                                         : static_cast<std::int32_t>(granted);
}

// Appends one set bit, growing the words first when they are full. The first call on empty storage
// gets the 4 inline words, 128 bits, without allocating; the call that finds 128 bits in use needs
// a fifth word and moves to the heap. False means nothing was changed.
bool add_bit(void* storage) {
    auto num_bits = get<std::int32_t>(storage, kNumBits);
    auto max_bits = get<std::int32_t>(storage, kMaxBits);
    if (num_bits == max_bits) {
        const std::int32_t needed = num_bits / 32 + 1;
        const std::int32_t words = needed <= 4 ? 4 : grown_capacity(needed, max_bits > 4 * 32, sizeof(std::uint32_t));
        if (words > 4) {
            auto* fresh = static_cast<std::uint32_t*>(FMemory::Malloc(sizeof(std::uint32_t) * static_cast<std::size_t>(words)));
            if (fresh == nullptr) return false;
            std::memset(fresh, 0, sizeof(std::uint32_t) * static_cast<std::size_t>(words));
            // The old words must be copied before the pointer is replaced, because bit_words
            // follows that pointer. Only words in use are copied; the rest stay zero.
            std::memcpy(fresh, bit_words(storage), sizeof(std::uint32_t) * static_cast<std::size_t>((num_bits + 31) / 32));
            FMemory::Free(get<std::uint32_t*>(storage, kBitsSecondary));
            put<std::uint32_t*>(storage, kBitsSecondary, fresh);
        }
        put<std::int32_t>(storage, kMaxBits, words * 32);
    }
    put<std::int32_t>(storage, kNumBits, num_bits + 1);
    set_bit(storage, num_bits, true);
    return true;
}

// The result is a power of two, so a hash can be masked with count - 1 instead of divided. 3
// elements give 1 bucket; 4 want 10, rounded up to 16; 18 want 17, rounded up to 32.
std::int32_t bucket_count_for(std::int32_t count) {
    if (count < 4) return 1;
    std::int32_t wanted = count / 2 + 8, n = 1;
    while (n < wanted) n <<= 1;
    return n;
}

// Replaces the bucket table and relinks the allocated elements by hashing them again. The new
// table is allocated before the old one is freed, so a failed allocation leaves the set as it was.
// The count must be a power of two, and `hash` must accept an element where it takes a key.
bool rebuild_buckets(void* storage, const HashedSetLayout& layout, std::int32_t bucket_count,
                     const std::function<std::uint32_t(const void*)>& hash) {
    std::int32_t* fresh = nullptr;
    if (bucket_count > 1) {
        fresh = static_cast<std::int32_t*>(FMemory::Malloc(sizeof(std::int32_t) * static_cast<std::size_t>(bucket_count)));
        if (fresh == nullptr) return false;
    }
    FMemory::Free(get<std::int32_t*>(storage, kHashSecondary));
    put<std::int32_t*>(storage, kHashSecondary, fresh);
    put<std::int32_t>(storage, kHashSize, bucket_count);
    std::int32_t* b = buckets(storage);
    for (std::int32_t i = 0; i < bucket_count; ++i) b[i] = -1;
    auto num = get<std::int32_t>(storage, kNum);
    for (std::int32_t i = 0; i < num; ++i) {
        // A free slot holds free-list links in its first bytes, not a key, so it must not be
        // hashed.
        if (!allocated(storage, i)) continue;
        std::uint8_t* e = element_at(storage, layout, i);
        auto bucket = static_cast<std::int32_t>(hash(e) & static_cast<std::uint32_t>(bucket_count - 1));
        put<std::int32_t>(e, layout.hash_index_offset, bucket);
        // Pushes the element at the head of the chain; the old head, or -1 for an empty bucket,
        // becomes its next.
        put<std::int32_t>(e, layout.hash_next_offset, b[bucket]);
        b[bucket] = i;
    }
    return true;
}

}  // namespace

// The values fill the struct by position, so their order here must follow the field order of
// HashedSetLayout.
HashedSetLayout make_hashed_map_layout(std::int32_t key_size, std::int32_t key_alignment, std::int32_t value_size,
                                       std::int32_t value_alignment) {
    const SetElementLayout full = compute_set_element_layout(key_size, key_alignment, value_size, value_alignment);
    return HashedSetLayout{full.value_offset, full.hash_next_offset, full.hash_index_offset, full.sparse_element_size};
}

std::int32_t hashed_set_count(const void* storage) { return get<std::int32_t>(storage, kNum) - get<std::int32_t>(storage, kNumFree); }

std::int32_t find_in_hashed_set(const void* storage, const void* key, const HashedSetLayout& layout, std::uint32_t hash,
                                const std::function<bool(const void*, const void*)>& equal) {
    auto bucket_count = get<std::int32_t>(storage, kHashSize);
    auto num = get<std::int32_t>(storage, kNum);
    // Without buckets there is no chain to read, and the mask below needs a count of at least 1.
    if (bucket_count <= 0 || num <= 0) return -1;
    std::int32_t steps = num;  // a chain never visits more elements than there are
    for (std::int32_t id = buckets(storage)[hash & static_cast<std::uint32_t>(bucket_count - 1)]; id >= 0 && id < num && steps-- > 0;) {
        const std::uint8_t* e = element_at(storage, layout, id);
        if (equal(key, e)) return id;
        id = get<std::int32_t>(e, layout.hash_next_offset);
    }
    return -1;
}

// A key already present returns its value address untouched, without calling `construct`. `hash`
// must give the same result for a key and for the element built from it, or later lookups search
// another bucket. A later insertion may move the element array, so a returned address must not be
// kept across one.
void* add_to_hashed_set(void* storage, const void* key, const HashedSetLayout& layout,
                        const std::function<std::uint32_t(const void*)>& hash,
                        const std::function<bool(const void*, const void*)>& equal,
                        const std::function<void(void*, const void*)>& construct) {
    std::uint32_t key_hash = hash(key);
    if (hashed_set_count(storage) > 0) {
        std::int32_t found = find_in_hashed_set(storage, key, layout, key_hash, equal);
        if (found >= 0) return element_at(storage, layout, found) + layout.value_offset;
    }
    std::int32_t index;
    auto free_count = get<std::int32_t>(storage, kNumFree);
    if (free_count > 0) {
        index = get<std::int32_t>(storage, kFirstFree);
        std::uint8_t* slot = element_at(storage, layout, index);
        // In a free slot the bytes at 0 hold the previous free index and those at 4 the next.
        // Popping the head makes the next slot the new head, so its previous index becomes -1.
        auto next_free = get<std::int32_t>(slot, 4);
        put<std::int32_t>(storage, kFirstFree, next_free);
        put<std::int32_t>(storage, kNumFree, free_count - 1);
        if (free_count - 1 > 0) put<std::int32_t>(element_at(storage, layout, next_free), 0, -1);
        set_bit(storage, index, true);
    } else {
        auto num = get<std::int32_t>(storage, kNum);
        auto max = get<std::int32_t>(storage, kMax);
        if (num == max) {
            const std::int32_t grown = grown_capacity(num + 1, max > 0, static_cast<std::size_t>(layout.element_size));
            void* fresh = FMemory::Realloc(get<void*>(storage, kData), static_cast<std::size_t>(grown) * layout.element_size);
            if (fresh == nullptr) return nullptr;
            put<void*>(storage, kData, fresh);
            put<std::int32_t>(storage, kMax, grown);
        }
        // The count is raised only after the bit exists, so a failed growth leaves no counted
        // element without its allocation bit.
        if (!add_bit(storage)) return nullptr;
        index = num;
        put<std::int32_t>(storage, kNum, num + 1);
    }
    std::uint8_t* element = element_at(storage, layout, index);
    // Wipes what the slot held before, free-list links included, and leaves the value zeroed.
    std::memset(element, 0, static_cast<std::size_t>(layout.element_size));
    // The key must be in place before the buckets are rebuilt, because the rebuild hashes this
    // element too.
    construct(element, key);
    std::int32_t wanted = bucket_count_for(hashed_set_count(storage));
    // The table only grows. The first insertion into zeroed storage wants 1 bucket against a size
    // of 0, so it also sets up the table. The rebuild links the new element itself, which is
    // already counted and marked allocated.
    if (wanted > get<std::int32_t>(storage, kHashSize)) {
        if (!rebuild_buckets(storage, layout, wanted, hash)) return nullptr;
    } else {
        std::int32_t* b = buckets(storage);
        auto bucket = static_cast<std::int32_t>(key_hash & static_cast<std::uint32_t>(get<std::int32_t>(storage, kHashSize) - 1));
        put<std::int32_t>(element, layout.hash_index_offset, bucket);
        put<std::int32_t>(element, layout.hash_next_offset, b[bucket]);
        b[bucket] = index;
    }
    return element + layout.value_offset;
}

}  // namespace VekMP
