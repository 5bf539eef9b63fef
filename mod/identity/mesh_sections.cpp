/*
 * Decides which material sections of a character mesh belong to the head, from the words in their
 * slot names, and shows or hides sections on each level of detail to match. The name tokens feed a
 * mask, the mask drives the hide calls, and the visibility is then read back from the engine, so
 * success means the observed state fits. The caller owns the HiddenSectionSet that records what
 * was hidden, and `refresh_component_materials` uses it to show those sections again. The bound
 * checks recompute the mask from the component, so they judge its present state. An engine read
 * that fails gives an empty result, which the checks count as a mismatch.
 */
#include "mod/identity/mesh_sections.hpp"

#include <cstring>
#include <cwctype>

#include "mod/engine/engine_assets.hpp"
#include "mod/engine/engine_calls.hpp"
#include "mod/engine/engine_objects.hpp"
#include "mod/engine/engine_properties.hpp"
#include "mod/engine/engine_wrappers.hpp"
#include "modhost/unreal.hpp"

namespace VekMP {

using namespace RC::Unreal;

namespace {

// A function of the component whose parameter block is min..max bytes, with a zeroed block.
struct PreparedCall {
    UObject* target = nullptr;
    UFunction* function = nullptr;
    std::vector<std::uint8_t> block;
};

// The size limits reject a function whose parameters are not of the expected extent before
// anything is written into its block. Parameters that the caller doesn't write stay zero. A dead
// component, an unknown function or an exception all give nullopt.
std::optional<PreparedCall> prepare(UObject* component, std::u16string_view name, int min_size, int max_size) {
    if (!is_live_object(component)) return std::nullopt;
    try {
        UFunction* function = component->GetFunctionByNameInChain(std::u16string(name).c_str());
        if (function == nullptr) return std::nullopt;
        const int size = function->GetParmsSize();
        if (size < min_size || size > max_size) return std::nullopt;
        return PreparedCall{component, function, std::vector<std::uint8_t>(static_cast<std::size_t>(size), 0)};
    } catch (...) {
        return std::nullopt;
    }
}

// The offset comes from the engine's own description of the function, so the position of the
// parameter isn't assumed. False means there is no such parameter, and callers then skip the call.
bool write_int(PreparedCall& call, std::u16string_view name, std::int32_t value) {
    FProperty* p = find_function_parameter(call.function, name, 4);
    if (p == nullptr) return false;
    std::memcpy(call.block.data() + p->GetOffset_Internal(), &value, 4);
    return true;
}

// Meaningful only after the function has run on the block, since before that the bytes are still
// zero. The copy by memcpy needs no alignment of the block, but T must be a plain type such as an
// integer or a pointer.
template <class T>
std::optional<T> read_return(PreparedCall& call) {
    FProperty* p = find_function_parameter(call.function, u"ReturnValue", sizeof(T));
    if (p == nullptr) return std::nullopt;
    T value;
    std::memcpy(&value, call.block.data() + p->GetOffset_Internal(), sizeof(T));
    return value;
}

bool starts_with(std::u16string_view text, std::u16string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

bool starts_with_any(std::u16string_view token, std::initializer_list<std::u16string_view> prefixes) {
    for (auto p : prefixes)
        if (starts_with(token, p)) return true;
    return false;
}

bool equals_any(std::u16string_view token, std::initializer_list<std::u16string_view> words) {
    for (auto w : words)
        if (token == w) return true;
    return false;
}

// A section with both head and body words doesn't count as head, because it can't be split and
// showing it would bring body parts along.
bool is_head_section(std::uint32_t c) { return (c & kHeadAreaWord) != 0 && (c & kBodyWord) == 0; }

// Sections of the mask, per level: shown (or hidden) as expected.
bool all_sections_match(UObject* component, std::int32_t lods, std::int32_t count, const SectionBits& head, bool head_shown) {
    for (std::int32_t l = 0; l < lods; ++l) {
        for (std::int32_t i = 0; i < count; ++i) {
            auto shown = is_material_section_shown(component, i, l);
            if (!shown) return false;
            // Sections in the mask must equal `head_shown` and the rest its opposite. With
            // sections 0 to 2, mask {1} and `head_shown` true, only 1 may be shown; with false, 0
            // and 2 must be shown and 1 hidden.
            if (*shown != (head.test(static_cast<std::size_t>(i)) ? head_shown : !head_shown)) return false;
        }
    }
    return true;
}

// The fallback applies when the property can't be read. `is_layer_bound` passes the healthy value,
// so a missing flag alone doesn't make a layer count as unbound.
bool read_flag_or(UObject* object, std::u16string_view name, bool fallback) {
    auto value = read_bool_property_value(object, name);
    return value ? *value : fallback;
}

// The cheap identity and attachment checks come first, and the section check, which makes an
// engine call per section and level, runs last. The layer must sit on the leader and also take its
// pose from it, since either one alone would let the layer drift from the body.
bool is_layer_bound(UObject* component, UObject* owner, UObject* leader, UObject* mesh, bool head_shown) {
    if (!is_layer_component_of(component, owner, mesh) || !is_live_object(leader)) return false;
    if (get_object_property_by_name(component, u"AttachParent") != leader) return false;
    if (leader_pose_component(component) != leader) return false;
    if (!read_flag_or(component, u"bRegistered", true) || !read_flag_or(component, u"bVisible", true) ||
        read_flag_or(component, u"bHiddenInGame", false))
        return false;
    const HeadSectionMask mask = compute_head_section_mask(component);
    return mask.valid && verify_section_visibility(component, mask, head_shown);
}

}  // namespace

UObject* leader_pose_component(UObject* component) {
    // The property is tried as a weak reference first and then as a plain object reference, so
    // both ways of storing it work.
    if (UObject* weak = resolve_weak_object_property(component, u"LeaderPoseComponent")) return weak;
    UObject* strong = get_object_property_by_name(component, u"LeaderPoseComponent");
    return is_live_object(strong) ? strong : nullptr;
}

std::optional<std::int32_t> get_num_lods(UObject* component) {
    auto call = prepare(component, u"GetNumLODs", 4, 128);
    if (!call || !try_process_event(call->target, call->function, call->block.data())) return std::nullopt;
    auto value = read_return<std::int32_t>(*call);
    // Callers use this count to index the per-level sets of HiddenSectionSet, which this code
    // walks as 8 levels. A larger count must fail here or it would run past them.
    if (!value || *value < 1 || *value > 8) return std::nullopt;
    return value;
}

// The count is returned unchecked, even when negative or huge. Callers must limit it themselves,
// as the mask builders do with 1 to 256.
std::optional<std::int32_t> get_num_materials(UObject* component) {
    auto call = prepare(component, u"GetNumMaterials", 1, 128);
    if (!call || !try_process_event(call->target, call->function, call->block.data())) return std::nullopt;
    return read_return<std::int32_t>(*call);
}

std::optional<std::vector<std::u16string>> get_material_slot_names(UObject* component) {
    auto call = prepare(component, u"GetMaterialSlotNames", 16, 256);
    if (!call) return std::nullopt;
    FProperty* ret = find_function_parameter(call->function, u"ReturnValue", 16);
    auto* array_property = CastField<FArrayProperty>(ret);
    // The block is later read as an array of FName, so the return value must be exactly that type,
    // or the raw cast below would misread memory.
    if (array_property == nullptr || CastField<FNameProperty>(array_property->GetInner()) == nullptr) return std::nullopt;
    void* value = call->block.data() + ret->GetOffset_Internal();
    std::optional<std::vector<std::u16string>> names;
    try {
        // The return value is an array that owns heap memory. It is initialized before the call
        // and destroyed after it, and the names are copied out as strings in between, so nothing
        // refers to the freed array.
        ret->InitializeValue(value);
        if (try_process_event(call->target, call->function, call->block.data())) {
            const auto* array = static_cast<const FScriptArray*>(value);
            if (array->Num() >= 1 && array->Num() <= 256) {
                names.emplace();
                const auto* items = static_cast<const FName*>(array->GetData());
                for (int32 i = 0; i < array->Num(); ++i) names->push_back(items[i].ToString());
            }
        }
        ret->DestroyValue(value);
    } catch (...) {
        return std::nullopt;
    }
    return names;
}

UObject* get_material(UObject* component, std::int32_t element_index) {
    if (element_index < 0) return nullptr;
    auto call = prepare(component, u"GetMaterial", 1, 128);
    if (!call || !write_int(*call, u"ElementIndex", element_index)) return nullptr;
    if (!try_process_event(call->target, call->function, call->block.data())) return nullptr;
    auto value = read_return<UObject*>(*call);
    return value ? *value : nullptr;
}

// nullopt means unknown and must not be taken for hidden. Callers compare with true or false
// explicitly for that reason.
std::optional<bool> is_material_section_shown(UObject* component, std::int32_t material_id, std::int32_t lod_index) {
    if (material_id < 0 || lod_index < 0) return std::nullopt;
    auto call = prepare(component, u"IsMaterialSectionShown", 1, 128);
    if (!call || !write_int(*call, u"MaterialID", material_id) || !write_int(*call, u"LODIndex", lod_index)) return std::nullopt;
    if (!try_process_event(call->target, call->function, call->block.data())) return std::nullopt;
    auto* ret = CastField<FBoolProperty>(find_function_parameter(call->function, u"ReturnValue", 1));
    if (ret == nullptr) return std::nullopt;
    // The property reads its own bit, because an engine bool may be one bit of a byte.
    return ret->GetPropertyValue(call->block.data() + ret->GetOffset_Internal());
}

// Cuts at each character that is not a letter or digit, after lowercasing: "M_Head_01" gives "m",
// "head" and "01". A change of case doesn't cut, so "HeadArmor" stays one token, "headarmor".
std::vector<std::u16string> split_alnum_tokens(std::u16string_view text) {
    const std::u16string lower = lowercase_wide(std::u16string(text));
    std::vector<std::u16string> tokens;
    std::u16string current;
    for (char16_t c : lower) {
        if (std::iswalnum(static_cast<wint_t>(c))) {
            current.push_back(c);
        } else if (!current.empty()) {
            tokens.push_back(std::move(current));
            current.clear();
        }
    }
    if (!current.empty()) tokens.push_back(std::move(current));
    return tokens;
}

// True when the name says nothing about the body part. "Material_01" is generic, but "Slot2" is
// not, because the token "slot2" is neither a listed word nor all digits. An empty name has no
// tokens and counts as generic.
bool is_generic_slot_name(std::u16string_view text) {
    for (const auto& token : split_alnum_tokens(text)) {
        if (equals_any(token, {u"material", u"mat", u"mi", u"slot", u"default"})) continue;
        if (token.find_first_not_of(u"0123456789") == std::u16string::npos) continue;
        return false;
    }
    return true;
}

std::u16string_view last_name_component(std::u16string_view text) {
    const auto at = text.find_last_of(u"/\\ .:");
    // Text without a separator, or ending in one, is returned whole rather than empty. The result
    // is a view into the argument and must not outlive it.
    if (at == std::u16string_view::npos || at + 1 == text.size()) return text;
    return text.substr(at + 1);
}

// Head words match as prefixes, so "eyelashes" counts. Short body words such as "arm", "leg" and
// "hat" must be the whole token, or "legend" and "hatch" would match. "Headgear" starts with both
// "head" and "headgear", so it gets head and body bits and ends up as mixed.
std::uint32_t classify_body_part_name(std::u16string_view name) {
    std::uint32_t result = 0;
    for (const auto& t : split_alnum_tokens(name)) {
        if (starts_with_any(t, {u"head", u"face", u"eye", u"hair", u"beard", u"moustache", u"mustache", u"teeth", u"tooth",
                                u"tongue", u"tounge", u"mouth", u"brow", u"lash"}))
            result |= kHeadAreaWord;
        if (starts_with_any(t, {u"head", u"face"})) result |= kHeadOrFaceWord;
        if (equals_any(t, {u"body", u"arm", u"leg", u"helm", u"hat", u"mask"}) ||
            starts_with_any(t, {u"torso", u"chest", u"armor", u"armour", u"robe", u"cloth", u"outfit", u"tabard", u"cape", u"skirt",
                                u"pants", u"trouser", u"sleeve", u"shoulder", u"pauldron", u"pelvis", u"hip", u"belt", u"strap",
                                u"hand", u"glove", u"foot", u"feet", u"boot", u"helmet", u"hood", u"headgear", u"headwear",
                                u"crown", u"circlet"}))
            result |= kBodyWord;
    }
    if ((result & kHeadAreaWord) != 0 && (result & kBodyWord) != 0) result |= kHeadAndBodyWords;
    return result;
}

HeadSectionMask compute_head_section_mask(UObject* component) {
    HeadSectionMask mask;
    if (!is_live_object(component)) return mask;
    const auto count = get_num_materials(component);
    const auto names = get_material_slot_names(component);
    if (!count || *count < 1 || *count > 256) return mask;
    mask.material_count = *count;
    for (std::int32_t i = 0; i < *count; ++i) {
        const std::u16string name = names && static_cast<std::size_t>(i) < names->size() ? (*names)[i] : std::u16string();
        std::uint32_t c = classify_body_part_name(name);
        // The material's own name is asked only when the slot name is generic or missing, so a
        // telling slot name takes precedence.
        if ((c & (kHeadAreaWord | kBodyWord)) == 0 && is_generic_slot_name(name)) {
            UObject* material = get_material(component, i);
            if (is_live_object(material)) {
                c = classify_body_part_name(last_name_component(material->GetFullName()));
                if ((c & kHeadAreaWord) != 0) ++mask.material_named_head_count;
            }
        }
        if ((c & kHeadAreaWord) != 0 && (c & kBodyWord) != 0) {
            // Mixed sections are counted but left out of the mask, so they are treated like body:
            // hidden on a head layer and expected to be shown on an armor layer.
            ++mask.mixed_section_count;
            continue;
        }
        if (!is_head_section(c)) continue;
        mask.head_sections.set(static_cast<std::size_t>(i));
        ++mask.head_section_count;
        if ((c & kHeadOrFaceWord) != 0) mask.named_head_or_face = true;
    }
    // Needs a real head or face section and at least one section outside the mask. "Head", "Eyes",
    // "Torso" is valid with 2 of 3. "Hair", "Torso" is not, as neither head nor face is named, and
    // a mesh made only of head sections is not, as nothing would be left to separate.
    mask.valid = mask.named_head_or_face && mask.head_section_count >= 1 && mask.head_section_count < mask.material_count;
    return mask;
}

// Works from slot names alone and, unlike `compute_head_section_mask`, needs a name for every
// material and never looks at the material itself. Its word list is wider, with parts such as
// "iris", "scalp" and "braid", so the two masks of one mesh can differ.
HeadSlotMask classify_head_material_slot(UObject* component) {
    HeadSlotMask mask;
    if (!is_live_object(component)) return mask;
    const auto count = get_num_materials(component);
    const auto names = get_material_slot_names(component);
    if (!count || *count < 1 || *count > 256 || !names || names->size() < static_cast<std::size_t>(*count)) return mask;
    mask.material_count = *count;
    for (std::int32_t i = 0; i < *count; ++i) {
        const std::u16string& name = (*names)[i];
        // A body word rules the slot out before any head word is looked at, so "Face_Mask" isn't
        // hidden with the head.
        if ((classify_body_part_name(name) & kBodyWord) != 0) continue;
        bool head = false;
        for (const auto& t : split_alnum_tokens(name)) {
            if (starts_with_any(t, {u"head", u"face", u"eye", u"iris", u"pupil", u"cornea", u"sclera", u"hair", u"scalp", u"beard",
                                    u"moustache", u"mustache", u"teeth", u"tooth", u"tongue", u"tounge", u"mouth", u"brow", u"lash",
                                    u"ear", u"bun", u"ponytail", u"braid", u"dread", u"mohawk"}))
                head = true;
            if (starts_with_any(t, {u"head", u"face"})) mask.named_head_or_face = true;
        }
        if (!head) continue;
        mask.head_sections.set(static_cast<std::size_t>(i));
        ++mask.head_section_count;
    }
    mask.valid = mask.named_head_or_face && mask.head_section_count >= 1 && mask.head_section_count < mask.material_count;
    return mask;
}

bool verify_section_visibility(UObject* component, const HeadSectionMask& mask, bool head_shown) {
    if (!is_live_object(component) || !mask.valid) return false;
    const auto lods = get_num_lods(component);
    if (!lods) return false;
    if (!all_sections_match(component, *lods, mask.material_count, mask.head_sections, head_shown)) return false;
    return mask.head_section_count < mask.material_count;
}

bool show_only_head_sections(UObject* component, HiddenSectionSet& hidden) {
    // Cleared before any check, so after an early failure the caller holds an empty set and has
    // nothing to undo.
    hidden.clear();
    if (!is_live_object(component)) return false;
    const HeadSectionMask mask = compute_head_section_mask(component);
    const auto lods = get_num_lods(component);
    if (!mask.valid || !lods) return false;
    // Every section is shown first, so hides left from an earlier pass can't keep a head section
    // invisible.
    for (std::int32_t l = 0; l < *lods; ++l) show_all_material_sections(component, l);
    for (std::int32_t i = 0; i < mask.material_count; ++i) {
        if (mask.head_sections.test(static_cast<std::size_t>(i))) continue;
        for (std::int32_t l = 0; l < *lods; ++l)
            if (show_material_section(component, i, false, l)) hidden.lods[l].set(static_cast<std::size_t>(i));
    }
    call_ufunction_without_params(component, u"MarkRenderStateDirty");
    // False can come after sections were already hidden. `hidden` still lists them, so the caller
    // can pass it to `refresh_component_materials`.
    return hidden.any() && verify_section_visibility(component, mask, true);
}

void refresh_component_materials(UObject* component, HiddenSectionSet& sections) {
    for (std::int32_t l = 0; l < 8; ++l) {
        for (std::size_t i = 0; i < 256; ++i) {
            // The bit is cleared only when the show call succeeded. Bits that remain mark sections
            // still to be shown, so a later call with the same set tries them again.
            if (sections.lods[l].test(i) && show_material_section(component, static_cast<std::int32_t>(i), true, l))
                sections.lods[l].reset(i);
        }
    }
    call_ufunction_without_params(component, u"MarkRenderStateDirty");
}

// Adds to `hidden` instead of clearing it, so it can run repeatedly on the same component. On
// failure it takes back only what this call hid.
bool hide_head_sections(UObject* component, HiddenSectionSet& hidden) {
    if (!is_live_object(component)) return false;
    const HeadSlotMask mask = classify_head_material_slot(component);
    const auto lods = get_num_lods(component);
    if (!mask.valid || !lods) return false;
    HiddenSectionSet newly;
    for (std::int32_t l = 0; l < *lods; ++l) {
        for (std::int32_t i = 0; i < mask.material_count; ++i) {
            const auto bit = static_cast<std::size_t>(i);
            // A section that is already hidden, or can't be read, is skipped and not recorded, so
            // a later restore doesn't show something this code didn't hide.
            if (!mask.head_sections.test(bit) || is_material_section_shown(component, i, l) != true) continue;
            // A bit set by an earlier call means the section was shown again since then. It is
            // hidden once more but kept out of `newly`, so the rollback below leaves it alone.
            const bool was_set = hidden.lods[l].test(bit);
            if (show_material_section(component, i, false, l)) {
                hidden.lods[l].set(bit);
                if (!was_set) newly.lods[l].set(bit);
            }
        }
    }
    call_ufunction_without_params(component, u"MarkRenderStateDirty");
    bool passed = is_live_object(component) && get_num_lods(component).has_value();
    for (std::int32_t l = 0; passed && l < *lods; ++l) {
        for (std::int32_t i = 0; passed && i < mask.material_count; ++i) {
            // An unreadable section also fails, because an empty optional is not equal to false.
            if (mask.head_sections.test(static_cast<std::size_t>(i)) && is_material_section_shown(component, i, l) != false)
                passed = false;
        }
    }
    if (passed) return true;
    HiddenSectionSet restore = newly;
    refresh_component_materials(component, restore);
    // Drops the bits of this call whose section is shown again and keeps those that failed. If
    // `newly` is {2, 5} and only 2 could be shown, `restore` is {5}, so `hidden` loses 2 and keeps
    // 5 for a later attempt.
    for (std::int32_t l = 0; l < 8; ++l) hidden.lods[l] &= ~(newly.lods[l] & ~restore.lods[l]);
    return false;
}

bool hide_component(UObject* component) {
    // A dead component draws nothing, so it counts as hidden.
    if (!is_live_object(component)) return true;
    // Both flags are set even if the first call fails, and neither is passed on to attached
    // children, which keep their own visibility.
    const bool visibility = call_ufunction_with_bool_params(component, u"SetVisibility", u"bNewVisibility", false, u"bPropagateToChildren", false);
    const bool hidden = call_ufunction_with_bool_params(component, u"SetHiddenInGame", u"NewHidden", true, u"bPropagateToChildren", false);
    call_ufunction_without_params(component, u"MarkRenderStateDirty");
    if (!visibility || !hidden) return false;
    // The flags are read back, so a call that ran without effect still gives false, as does a flag
    // that can't be read.
    return read_bool_property_value(component, u"bVisible") == false && read_bool_property_value(component, u"bHiddenInGame") == true;
}

bool is_layer_component_of(UObject* component, UObject* owner, UObject* mesh) {
    try {
        if (!is_live_object(component) || !is_live_object(owner) || !is_live_object(mesh)) return false;
        // Ownership is judged by the outer object and the mesh now set, so a component whose mesh
        // was swapped no longer counts as this layer.
        return component->GetOuter() == owner && get_skinned_asset(component) == mesh;
    } catch (...) {
        return false;
    }
}

// The head layer may show nothing but its head sections, on every level.
bool is_head_overlay_bound(UObject* component, UObject* owner, UObject* leader, UObject* mesh) {
    return is_layer_bound(component, owner, leader, mesh, true);
}

// The armor layer is the reverse: its head sections must be hidden and all others shown.
bool is_armor_layer_bound(UObject* component, UObject* owner, UObject* leader, UObject* mesh) {
    return is_layer_bound(component, owner, leader, mesh, false);
}

}  // namespace VekMP
