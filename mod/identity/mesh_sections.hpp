// Material slots and sections of character mesh components: engine queries, the head/body
// classification of slot names, showing and hiding sections per level of detail with read-back,
// hiding whole components and the checks that a layered component is still bound to its leader.
#pragma once

#include <bitset>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mod/identity/hidden_sections.hpp"

namespace RC::Unreal {
class UObject;
}

namespace VekMP {

// Engine queries on a mesh component; empty on any failure.
std::optional<std::int32_t> get_num_lods(RC::Unreal::UObject* component);  // 1..8 only
std::optional<std::int32_t> get_num_materials(RC::Unreal::UObject* component);
std::optional<std::vector<std::u16string>> get_material_slot_names(RC::Unreal::UObject* component);  // 1..256 names
RC::Unreal::UObject* get_material(RC::Unreal::UObject* component, std::int32_t element_index);
std::optional<bool> is_material_section_shown(RC::Unreal::UObject* component, std::int32_t material_id, std::int32_t lod_index);

// Lower-cased maximal alphanumeric runs.
std::vector<std::u16string> split_alnum_tokens(std::u16string_view text);
bool is_generic_slot_name(std::u16string_view text);
std::u16string_view last_name_component(std::u16string_view text);

// Flags of `classify_body_part_name`.
inline constexpr std::uint32_t kHeadAreaWord = 1u << 0;
inline constexpr std::uint32_t kHeadOrFaceWord = 1u << 8;
inline constexpr std::uint32_t kBodyWord = 1u << 16;
inline constexpr std::uint32_t kHeadAndBodyWords = 1u << 24;
std::uint32_t classify_body_part_name(std::u16string_view name);

struct HeadSectionMask {
    SectionBits head_sections;
    bool named_head_or_face = false;
    std::int32_t material_count = 0;
    std::int32_t head_section_count = 0;
    std::int32_t mixed_section_count = 0;
    std::int32_t material_named_head_count = 0;
    bool valid = false;
};

struct HeadSlotMask {
    SectionBits head_sections;
    bool named_head_or_face = false;
    std::int32_t material_count = 0;
    std::int32_t head_section_count = 0;
    bool valid = false;
};


HeadSectionMask compute_head_section_mask(RC::Unreal::UObject* component);
HeadSlotMask classify_head_material_slot(RC::Unreal::UObject* component);

bool verify_section_visibility(RC::Unreal::UObject* component, const HeadSectionMask& mask, bool head_shown);
bool show_only_head_sections(RC::Unreal::UObject* component, HiddenSectionSet& hidden);
bool hide_head_sections(RC::Unreal::UObject* component, HiddenSectionSet& hidden);
// Shows again the sections marked in `sections` and clears the bits it restored.
void refresh_component_materials(RC::Unreal::UObject* component, HiddenSectionSet& sections);
bool hide_component(RC::Unreal::UObject* component);

// The live leader of a follower component (a weak or a plain object reference).
RC::Unreal::UObject* leader_pose_component(RC::Unreal::UObject* component);

bool is_layer_component_of(RC::Unreal::UObject* component, RC::Unreal::UObject* owner, RC::Unreal::UObject* mesh);
bool is_head_overlay_bound(RC::Unreal::UObject* component, RC::Unreal::UObject* owner, RC::Unreal::UObject* leader,
                           RC::Unreal::UObject* mesh);
bool is_armor_layer_bound(RC::Unreal::UObject* component, RC::Unreal::UObject* owner, RC::Unreal::UObject* leader,
                          RC::Unreal::UObject* mesh);

}  // namespace VekMP
