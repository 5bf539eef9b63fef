#pragma once
// Engine access of the mechanism code: typed readers that check a property's type and shape
// before they touch memory, the validated script-function call, the door snapshots and writers,
// the door's animation graph, pose and collision calls, and the door mesh's tick settings. A
// failed check is a "not found" or false; nothing here throws. Game thread only.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "mod/world/mechanisms/mechanism_records.hpp"

namespace RC::Unreal {
class UObject;
class UClass;
class UFunction;
class FProperty;
}  // namespace RC::Unreal

namespace VekMP::Mech {

using RC::Unreal::UObject;

// ---- readers -------------------------------------------------------------------------------
std::optional<bool> read_bool_field(UObject* object, std::u16string_view name);
std::optional<std::int32_t> read_int_field(UObject* object, std::u16string_view name);
std::optional<std::uint8_t> read_enum_byte_field(UObject* object, std::u16string_view name);
std::optional<std::u16string> read_name_field(UObject* object, std::u16string_view name);
bool write_int_field(UObject* object, std::u16string_view name, std::int32_t value);
bool is_name_field_none(UObject* object, std::u16string_view name);
bool is_name_array_empty(UObject* object, std::u16string_view name);
// The tag name's storage inside a gameplay-tag property, or null.
void* read_gameplay_tag_name(UObject* object, std::u16string_view name);
// 0 "Action.Door", 1 "Action.Close.Door", 2 anything else or unreadable.
int read_default_interaction(UObject* item);
bool requires_no_item(UObject* item);
bool is_plain_lock(UObject* item);
bool is_inside_outer_chain(UObject* object, UObject* container);
bool is_interact_item_of(UObject* item, UObject* actor, UObject* component);
// An object property (ArrayDim 1) of the object: the live value or null.
UObject* read_object_property(UObject* object, std::u16string_view name);
// True when the object's class or one of its supers (at most 16) has that lower-case path.
bool is_instance_of_path(UObject* object, std::u16string_view lower_class_path);
std::u16string lower_class_path(UObject* object);
std::optional<MechanismLocation> read_root_relative_location(UObject* actor);

struct DoorStateSnapshot {
    bool ordinary = false, can_be_used = false, busy = false;
    std::int32_t uses = 0, step = 0, force_step = 0, action = 0;
};
DoorStateSnapshot read_door_state_snapshot(UObject* component, UObject* item, UObject* extra, UObject* anim);

// What one side of a door's interaction offers: the interact item (with the actor as owner) or, in
// definition mode, the actor's interactive object definition.
struct UsableSnapshot {
    bool bound = false, keys_empty = false, puzzle_keys_empty = false, requires_no_item = false, usable_by_player = false,
         ordinary = false, lock_difficulty_valid = false;
    std::u16string lock_name;  // empty when `m_Lock` cannot be read
};
UsableSnapshot read_usable_snapshot(UObject* object, UObject* owner, UObject* component, UObject* extra, UObject* anim,
                                    bool definition_mode);
bool is_consistent_lock_pair(const UsableSnapshot& component, const UsableSnapshot& actor);
// Clears the lock name and difficulty on the item and the definition; true when both read back cleared.
bool unlock_keyless_pair(UObject* item, UObject* definition, UObject* actor, UObject* interactive, UObject* extra, UObject* anim,
                         const std::u16string& expected_component_lock, const std::u16string& expected_actor_lock);

bool arm_door_interaction(UObject* item, UObject* component, UObject* actor, bool close);
bool arm_door_closed(UObject* anim, UObject* item, UObject* component, UObject* actor);

// ---- reflected references and the ability system ------------------------------------------
// ArrayDim 1, a positive size and [offset, offset + size) inside the block.
bool property_fits_block(const RC::Unreal::FProperty* property, std::int64_t block_size);
// A weak or strong 8-byte object reference of a block; `reason` says how it read ("weak-registry-ok",
// "weak-null/stale", "strong-ok", "strong-null/stale", "unsupported-reference-type",
// "missing/reference-schema").
UObject* read_object_reference(const RC::Unreal::FProperty* property, const void* block, std::int64_t block_size, std::string& reason);
// An object property (ArrayDim 1, subclasses included, weak ones not) of a usable object: its live value.
UObject* read_policy_object_property(UObject* object, std::u16string_view name);

enum class CloseEvidenceMode { direct, fallback };
struct CloseEvidenceSearch {
    UObject* montage;
    UObject* door;
    UObject* component;
    UObject* animating;
};
bool has_montage_backlink(UObject* instance, UObject* montage);
// Writes the candidate text of an instance of the blocking-interaction ability; true when accepted.
bool match_close_door_candidate(UObject* instance, CloseEvidenceMode mode, const CloseEvidenceSearch& search, std::string& candidate);
// True when the local character is closing this door with the game's own interaction; `cursor`
// carries the ability entry scan on across calls, `reason` says what was found.
bool find_close_door_evidence(UObject* character, UObject* door, std::uint64_t& cursor, std::string& reason);

// ---- door clips ----------------------------------------------------------------------------
struct DoorClip {
    UObject* clip = nullptr;
    float length = 0;  // seconds, 0.1 to 5
};
DoorClip resolve_door_clip(UObject* anim, UObject* loaded, std::int32_t target_step, std::int32_t knob_side, std::string& reason);
UObject* play_door_clip_as_dynamic_montage(UObject* anim, const DoorClip& clip, float start_seconds, std::string& reason);
std::optional<float> read_montage_position(UObject* anim, UObject* montage);
bool stop_door_montage(UObject* anim, UObject* montage);

// ---- animation graph and pose --------------------------------------------------------------
std::int32_t find_door_motion_graph(UObject* anim, std::int32_t step_count);
std::optional<std::u16string> read_current_state_name(UObject* anim, std::int32_t machine_index);
bool reset_animation_mode(UObject* mesh, UObject* component);
bool reset_animation_mode_with_component(UObject* mesh, UObject* component);

// ---- collision and tick --------------------------------------------------------------------
enum class DoorCollision { player, navigation };
RC::Unreal::UFunction* find_door_collision_function(UObject* target, DoorCollision kind);
bool set_door_collision(UObject* target, DoorCollision kind, bool enable, UObject* ignore_actor);
bool stop_ignoring_actor_when_moving(UObject* component, UObject* actor);
bool set_mesh_component_tick_enabled(UObject* component, bool enabled);
bool reset_component_tick_interval(UObject* component);
float* find_component_tick_interval(UObject* component);

enum class MeshTickMode { apply, restore };
bool override_mesh_anim_tick(UObject* mesh, MeshTickOverride& settings, MeshTickMode mode);
std::string describe_mesh_tick_options(UObject* mesh);

}  // namespace VekMP::Mech
