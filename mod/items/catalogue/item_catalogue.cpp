/*
 * Maps engine objects, class names and item keys to item ids and table rows, and derives weapon
 * kinds from them, with id 0 meaning no item. An object is identified by its class first and by a
 * search of its full name second; the cached entry point then keeps only ids that have a catalogue
 * row. Class names are compared without regard to ASCII case, while table keys must match exactly.
 * The cache is shared and has no lock, so its callers must stay on the game thread. Separately,
 * the last function passes a parameter block to an engine function once its size is checked.
 */
#include "mod/items/catalogue/item_catalogue.hpp"

#include <span>
#include <string>
#include <unordered_map>

#include "mod/engine/engine_assets.hpp"
#include "mod/engine/engine_calls.hpp"
#include "mod/engine/engine_objects.hpp"
#include "modhost/unreal.hpp"

namespace VekMP {

using namespace RC::Unreal;

namespace {

// ASCII letters folded; other characters unchanged.
char16_t fold(char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c - u'A' + u'a') : c; }

std::u16string lower_ascii(std::u16string_view text) {
    std::u16string out(text);
    for (auto& c : out) c = fold(c);
    return out;
}

// Folds only `name`; `lower` must already be lower case, or its capitals will match nothing.
bool equals_lower(std::u16string_view lower, std::u16string_view name) {
    if (lower.size() != name.size()) return false;
    for (std::size_t i = 0; i < name.size(); ++i)
        if (fold(name[i]) != lower[i]) return false;
    return true;
}

// The key against a class name, A-Z folded on both sides.
bool key_equals_folded(std::string_view key, std::u16string_view name) {
    if (key.size() != name.size()) return false;
    // Going through unsigned char stops bytes at or above 0x80 from being sign-extended into
    // unrelated code units where char is signed.
    for (std::size_t i = 0; i < key.size(); ++i)
        if (fold(static_cast<char16_t>(static_cast<unsigned char>(key[i]))) != fold(name[i])) return false;
    return true;
}

// Narrowed name: every character at or above 0x80 becomes '?'.
std::string wide_to_ascii(std::u16string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char16_t c : text) out.push_back(c < 0x80 ? static_cast<char>(c) : '?');
    return out;
}

// Needs the script package path in the full name and no "_C" ending, the suffix of
// Blueprint-generated classes. Both names are lowered first, hence the lower-case literals.
bool is_script_item_class(UObject* cls) {
    std::u16string full = lowercase_wide(cls->GetFullName());
    std::u16string name = lowercase_wide(cls->GetName());
    bool blueprint = name.size() >= 2 && name.compare(name.size() - 2, 2, u"_c") == 0;
    return full.find(u"/script/angelscript.") != std::u16string::npos && !blueprint;
}

// The family tables go first because their rows carry a key of their own. A name found only in the
// plain class list has no such key, so its id is made from the lowered class name itself.
ItemId lookup_by_class_name(const std::u16string& lower) {
    if (ItemId id = classify_item_id_family(lower)) return id;
    for (std::u16string_view name : kItemClassNames)
        if (equals_lower(lower, name)) return item_id_of_key(wide_to_ascii(lower));
    return 0;
}

template <class Rows>
const typename Rows::value_type* find_by_key(const Rows& rows, std::string_view key) {
    for (const auto& row : rows)
        if (row.key == key) return &row;
    return nullptr;
}

// For tables searched without a stored id: an id is computed from each row's key until one
// matches, so the cost grows with the table on every call.
template <class Rows>
const typename Rows::value_type* find_by_hashed_key(const Rows& rows, ItemId id) {
    for (const auto& row : rows)
        if (item_id_of_key(row.key) == id) return &row;
    return nullptr;
}

template <class Rows>
const typename Rows::value_type* find_by_stored_id(const Rows& rows, ItemId id) {
    // Keeps "no item" from matching a row whose stored id happens to be 0.
    if (id == 0) return nullptr;
    for (const auto& row : rows)
        if (row.id == id) return &row;
    return nullptr;
}

}  // namespace

// Expects a lower-case name. The tables are tried in the order listed, so a class name present in
// two of them takes the key of the earlier one.
ItemId classify_item_id_family(std::u16string_view lower_class_name) {
    auto first_match = [&](std::span<const ItemKeyClassEntry> rows) -> ItemId {
        for (const auto& row : rows)
            if (equals_lower(lower_class_name, row.class_name)) return item_id_of_key(row.key);
        return 0;
    };
    for (auto rows : {std::span<const ItemKeyClassEntry>(kRuneItems), std::span<const ItemKeyClassEntry>(kArmorItems),
                      std::span<const ItemKeyClassEntry>(kMeleeItems), std::span<const ItemKeyClassEntry>(&kTorchItem, 1),
                      std::span<const ItemKeyClassEntry>(kAmmunitionItems)})
        if (ItemId id = first_match(rows)) return id;
    // Ranged weapons have a row type of their own and cannot join the spans above.
    for (const auto& row : kRangedWeapons)
        if (equals_lower(lower_class_name, row.class_name)) return item_id_of_key(row.key);
    return 0;
}

ItemId item_id_of_class(UObject* object) {
    if (!is_live_object(object)) return 0;
    try {
        // A class object is judged by its own name alone; only instances go on to the full-name
        // search below.
        if (object->IsA(UClass::StaticClass())) {
            if (!is_script_item_class(object)) return 0;
            return lookup_by_class_name(lowercase_wide(object->GetName()));
        }
        UObject* cls = object->GetClassPrivate();
        if (is_live_object(cls) && is_script_item_class(cls)) {
            if (ItemId id = lookup_by_class_name(lowercase_wide(cls->GetName()))) return id;
        }
        const std::u16string full = lowercase_wide(object->GetFullName());
        // The longest class name contained in the full name wins, so a short name that is part of
        // a longer one cannot take its place: were "axe" and "handaxe" both found, "handaxe" would
        // win. Equal lengths keep the earlier row, and starting at 0 shuts out an empty class
        // name, which would be found in any text.
        std::size_t best = 0;
        ItemId result = 0;
        auto consider = [&](std::string_view key, std::u16string_view class_name) {
            std::u16string c = lower_ascii(class_name);
            if (c.size() > best && full.find(c) != std::u16string::npos) {
                best = c.size();
                result = item_id_of_key(key);
            }
        };
        for (const auto& row : kMeleeItems) consider(row.key, row.class_name);
        consider(kTorchItem.key, kTorchItem.class_name);
        for (const auto& row : kRangedWeapons) consider(row.key, row.class_name);
        for (const auto& row : kRuneItems) consider(row.key, row.class_name);
        return result;
    } catch (...) {
        return 0;
    }
}

namespace {
// Game thread only, like every caller.
std::unordered_map<WeakObjectHandle, ItemId>& catalog_cache() {
    static std::unordered_map<WeakObjectHandle, ItemId> cache;
    return cache;
}
}  // namespace

std::size_t catalog_item_cache_size() { return catalog_cache().size(); }

ItemId catalog_item_id_of_object(UObject* object) {
    auto& cache = catalog_cache();
    if (!is_live_object(object)) return 0;
    const WeakObjectHandle handle = make_weak_object_handle(object);
    if (handle == 0) return 0;
    if (auto it = cache.find(handle); it != cache.end()) return it->second;
    ItemId id = item_id_of_class(object);
    // An id without a catalogue row becomes 0, and that 0 is cached too, so objects that are not
    // catalogue items skip the name search next time.
    ItemId result = find_catalog_entry_by_id(id) != nullptr ? id : 0;
    // Emptying the whole map before the insert caps it at 2048 entries, including those of objects
    // long gone; live objects are simply looked up again.
    if (cache.size() >= 2048) cache.clear();
    cache.emplace(handle, result);
    return result;
}

// Returns the table's spelling of the class name, empty when nothing matches. The last loop treats
// the key as a class name in any case, which covers the keys lookup_by_class_name builds from
// lowered class names.
std::u16string_view resolve_item_class_name(std::string_view key) {
    if (const auto* row = find_by_key(kRuneItems, key)) return row->class_name;
    if (const auto* row = find_by_key(kArmorItems, key)) return row->class_name;
    if (const auto* row = find_by_key(kMeleeItems, key)) return row->class_name;
    if (key == kTorchItem.key) return kTorchItem.class_name;
    if (const auto* row = find_by_key(kAmmunitionItems, key)) return row->class_name;
    if (const auto* row = find_by_key(kRangedWeapons, key)) return row->class_name;
    for (std::u16string_view name : kItemClassNames)
        if (key_equals_folded(key, name)) return name;
    return {};
}

const ItemKeyClassEntry* find_armor_by_key(std::string_view key) { return find_by_key(kArmorItems, key); }
const ItemKeyClassEntry* find_melee_weapon_by_id(ItemId id) { return find_by_hashed_key(kMeleeItems, id); }
const RangedWeaponEntry* find_ranged_weapon_by_key(std::string_view key) { return find_by_key(kRangedWeapons, key); }
const RangedWeaponEntry* find_ranged_weapon_by_id(ItemId id) { return find_by_hashed_key(kRangedWeapons, id); }
const ItemCatalogEntry* find_catalog_entry_by_id(ItemId id) { return find_by_stored_id(kItemCatalog, id); }
const ConsumableEntry* find_consumable_entry(ItemId id) { return find_by_stored_id(kConsumables, id); }
const HeldItemVisualEntry* find_held_item_visual(ItemId id) { return find_by_stored_id(kHeldItemVisuals, id); }

bool is_weapon_item_key(std::string_view key) {
    return find_by_key(kMeleeItems, key) != nullptr || find_by_key(kRangedWeapons, key) != nullptr;
}

// Gives 0 for an empty key, 2 for a ranged weapon and 1 for any other text, even a key found in no
// table.
std::uint8_t ranged_weapon_key_kind(std::string_view key) {
    if (key.empty()) return 0;
    return find_by_key(kRangedWeapons, key) != nullptr ? 2 : 1;
}

// Melee kinds come in pairs, odd for one-handed and even for two-handed, which
// find_attack_montage_entry relies on. A melee key starting with "2h_" and containing "axe" gives
// 4, and without the prefix 3; one with neither "axe" nor "mace" gives 2 or 1. The torch shares 5
// with the one-handed mace.
std::uint8_t weapon_kind_of_item_key(std::string_view key) {
    if (key == kTorchItem.key) return 5;
    if (const auto* ranged = find_by_key(kRangedWeapons, key)) return ranged->crossbow != 0 ? 8 : 7;
    if (find_by_key(kRuneItems, key) != nullptr) return 9;
    if (find_by_key(kMeleeItems, key) == nullptr) return 0;
    if (key.size() < 3) return 1;
    const bool two_handed = key.substr(0, 3) == "2h_";
    if (key.find("axe") != std::string_view::npos) return two_handed ? 4 : 3;
    if (key.size() >= 4 && key.find("mace") != std::string_view::npos) return two_handed ? 6 : 5;
    return two_handed ? 2 : 1;
}

std::uint8_t weapon_kind_of_item_id(ItemId id) {
    if (id == kTorchItemId) return 5;
    if (const auto* ranged = find_ranged_weapon_by_id(id)) return ranged->crossbow != 0 ? 8 : 7;
    // The id carries no wording to test, so the row's key is sent through the key rules to get the
    // same kind.
    if (const auto* melee = find_melee_weapon_by_id(id)) return weapon_kind_of_item_key(melee->key);
    if (find_by_hashed_key(kRuneItems, id) != nullptr) return 9;
    return 0;
}

// The block must be laid out as the function's parameters and match their size exactly, because
// the engine reads and writes it in place: a shorter one would let the call run past its end.
// Results are left in the caller's block.
bool process_event_with_param_block(UObject* object, UFunction* function, void* block_begin, void* block_end) {
    if (!is_live_object(object) || function == nullptr) return false;
    const auto length = static_cast<std::uint8_t*>(block_end) - static_cast<std::uint8_t*>(block_begin);
    try {
        if (length != function->GetParmsSize()) return false;
    } catch (...) {
        return false;
    }
    return try_process_event(object, function, block_begin);
}

}  // namespace VekMP
