// Compile-time checks of the generated tables: ids and hashes recomputed from the stored texts.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "mod/engine/engine_containers.hpp"

namespace VekMP {

// FNV-1a of a wide text's lower-cased (A-Z only) UTF-16LE bytes, 0 replaced by 1.
constexpr std::uint32_t hash_lower_wide_path(std::u16string_view text) {
    std::uint32_t h = 0x811c9dc5u;
    for (char16_t c : text) {
        if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
        h = (h ^ static_cast<std::uint8_t>(c & 0xFF)) * 16777619u;
        h = (h ^ static_cast<std::uint8_t>(c >> 8)) * 16777619u;
    }
    return h == 0 ? 1u : h;
}

template <class Rows>
constexpr bool attack_paths_match_ids(const Rows& rows) {
    for (const auto& row : rows) {
        std::u16string_view path(row.montage);
        if (!path.empty() && hash_lower_wide_path(path) != row.id) return false;
    }
    return true;
}

template <class Rows>
constexpr bool pickup_hashes_match(const Rows& rows) {
    for (const auto& row : rows)
        if (hash_lower_wide_path(row.path) != row.hash) return false;
    return true;
}

// Every row's id is the hash of its key.
template <class Rows>
constexpr bool row_ids_match_keys(const Rows& rows) {
    for (const auto& row : rows)
        if (hash_item_key_bytes(row.key) != row.id) return false;
    return true;
}

}  // namespace VekMP
