#pragma once
// Guarded calls of the engine's animation functions on anim instances and skeletal mesh
// components, animation asset loading and identification, and the small time helpers of the
// remote animation code. Every call is false (or empty) when an object is not live, the function
// or a parameter is missing or the call throws; nothing here keeps state.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "mod/engine/engine_objects.hpp"
#include "mod/engine/engine_properties.hpp"

namespace VekMP {

// 32-bit id of an animation asset: FNV-1a over the lower-cased path (after the class name of a
// full name), UTF-16 units low byte first; 0 becomes 1.
std::uint32_t hash_object_path_id(std::u16string_view full_name_or_path);

bool set_montage_position(RC::Unreal::UObject* instance, RC::Unreal::UObject* montage, float position_s);

struct ResolvedAnimAsset {
    RC::Unreal::UObject* object = nullptr;
    std::uint32_t path_id = 0;
    std::int32_t duration_ms = 900;
    std::u16string full_name;
};
// Loads a montage or sequence by its object path and pins it.
RC::Unreal::UObject* load_object_by_soft_path(std::u16string_view path);
// Null when not allowed or the path is empty; else as `load_object_by_soft_path`.
RC::Unreal::UObject* load_object_by_soft_path_if_allowed(std::u16string_view path, bool allowed);
ResolvedAnimAsset resolve_anim_asset(std::u16string_view path, std::int32_t fallback_duration_ms);

// The mesh's "AnimScriptInstance", else its "PostProcessAnimInstance".
RC::Unreal::UObject* get_anim_instance(RC::Unreal::UObject* mesh);
// Counts the mod's calls that can give a mesh another anim instance (animation mode, single-node
// asset, anim class, skeletal mesh, the invokes by name). Within one engine tick only the mod's own
// calls run, so a mesh's instance read at one count is the same while the count stays.
namespace detail {
inline std::uint64_t anim_instance_generation = 1;  // game thread only
}
inline std::uint64_t anim_instance_generation() { return detail::anim_instance_generation; }
inline void note_anim_instance_change() { ++detail::anim_instance_generation; }
bool is_single_node_instance(RC::Unreal::UObject* object);

std::optional<bool> montage_is_playing(RC::Unreal::UObject* instance, RC::Unreal::UObject* montage);
bool montage_jump_to_section(RC::Unreal::UObject* instance, RC::Unreal::UObject* montage, std::u16string_view section);
bool montage_play(RC::Unreal::UObject* instance, RC::Unreal::UObject* montage, float play_rate, float start_s, bool stop_all,
                  float& length_out);
bool montage_stop(RC::Unreal::UObject* instance, RC::Unreal::UObject* montage, double blend_out_s);
bool single_node_play(RC::Unreal::UObject* mesh, bool looping);
bool single_node_set_animation(RC::Unreal::UObject* mesh, RC::Unreal::UObject* asset);
bool set_animation_mode(RC::Unreal::UObject* mesh, std::uint8_t mode);
bool set_blend_space_position(RC::Unreal::UObject* instance, const Vector3d& position);
bool single_node_set_play_rate(RC::Unreal::UObject* instance, float rate);
bool set_root_motion_mode(RC::Unreal::UObject* instance, std::uint8_t mode, std::u16string_view label);
bool set_component_tick_enabled(RC::Unreal::UObject* component, bool enabled, std::u16string_view label);
bool set_single_node_position(RC::Unreal::UObject* instance, float position_s, float previous_s);

// Quiesces a skeletal mesh before its animation class or mode changes, and undoes it.
bool pause_remote_animation_mesh(RC::Unreal::UObject* mesh);
bool resume_remote_animation_mesh(RC::Unreal::UObject* mesh);
// The mesh's animation at full rate every frame, bones refreshed even when not rendered.
void write_full_rate_animation_tick(RC::Unreal::UObject* mesh);
// Unpaused, at full rate, its component tick enabled (the label names it in the log).
void run_mesh_animation(RC::Unreal::UObject* mesh, std::u16string_view tick_label);

}  // namespace VekMP
