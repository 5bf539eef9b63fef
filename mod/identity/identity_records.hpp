// The identity fields of a remote player's record: armor, skin, body and head as the server
// assigned them, what the proxy shows, and the appearance, rebind and nameplate state that the
// presentation passes read.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "mod/identity/identity_overlays.hpp"
#include "mod/identity/nameplates.hpp"

namespace RC::Unreal {
class UObject;
}

namespace VekMP {

inline constexpr std::uint8_t kNoCatalogIndex = 255;

// One generated identity mesh per armor index of a remote player (and the local body's generation).
// Clones and generated meshes are pinned in the root set while a record holds them; the private
// visuals component survives a reset.
struct IdentityMeshCacheRecord {
    static constexpr std::uint8_t kIdle = 0, kGenerating = 1, kReady = 2, kRetryWait = 3;
    RC::Unreal::UObject* private_visuals_component = nullptr;
    RC::Unreal::UObject* mutable_clone = nullptr;
    RC::Unreal::UObject* visual_definition = nullptr;
    RC::Unreal::UObject* character_definition = nullptr;
    RC::Unreal::UObject* identity_visual_definition = nullptr;
    RC::Unreal::UObject* mutable_asset = nullptr;
    RC::Unreal::UObject* gto_asset = nullptr;
    RC::Unreal::UObject* prebaked_mesh = nullptr;
    RC::Unreal::UObject* generated_mesh = nullptr;
    RC::Unreal::UObject* observed_mesh = nullptr;
    double requested_at_ms = 0;
    double first_observed_at_ms = 0;
    double last_mesh_change_at_ms = 0;
    double quiet_since_ms = 0;
    double next_poll_at_ms = 0;
    double retry_at_ms = 0;
    std::int32_t slot_reset_writes = 0;
    std::int32_t definition_slot_writes = 0;
    std::uint32_t system_queries = 0;
    std::uint32_t system_query_failures = 0;
    std::uint16_t mesh_stable_polls = 0;
    std::uint16_t completion_fence_polls = 0;
    std::uint8_t skin_index = kNoCatalogIndex, body_index = kNoCatalogIndex, head_index = kNoCatalogIndex;
    std::uint8_t attempts = 0;
    std::uint8_t state = kIdle;
    bool armor_option_verified = false;
    bool named_head_option_preserved = false;
    bool identity_prebaked_accepted = false;
    bool system_query_available = false;
    bool update_observed = false;
    bool update_complete = false;
    // The local records: a prepared prebaked overlay; a private generation was requested; the
    // settle timer of a private generation runs (since `quiet_since_ms`).
    bool prebaked_overlay = false;
    bool started = false;
    bool settle_timer_started = false;
    std::u16string prebaked_name;
    std::u16string armor_class;
    std::u16string visual_definition_path, identity_visual_definition_path;
    std::u16string mutable_asset_path, gto_asset_path, prebaked_mesh_path;
    std::u16string requested_face_name, readback_face_name;
    std::u16string requested_armor_option, readback_armor_option;
    std::u16string requested_clothes_option, readback_clothes_option;
    std::u16string requested_head_option, readback_head_option;
    std::u16string observed_mesh_path;
    std::u16string generated_mesh_path;
    std::u16string stage = u"empty";
    void reset() { *this = IdentityMeshCacheRecord{}; }
};

struct RemoteIdentityState {
    // Armor appearance.
    bool remote_known = false;
    std::uint32_t remote_sequence = 0;
    std::uint8_t remote_armor_catalog_index = 0;
    std::uint8_t applied_catalog_index = kNoCatalogIndex;
    // Body and head.
    bool remote_player_appearance_known = false;
    std::uint32_t remote_body_head_sequence = 0;
    std::uint8_t remote_body_catalog_index = 0;
    std::uint8_t remote_head_catalog_index = 0;
    std::uint8_t applied_body_catalog_index = kNoCatalogIndex;
    std::uint8_t applied_head_catalog_index = kNoCatalogIndex;
    std::uint8_t applied_skin_catalog_index = kNoCatalogIndex;
    // Skin.
    bool remote_skin_known = false;
    std::uint8_t remote_skin_catalog_index = 0;
    std::uint32_t remote_skin_sequence = 0;
    // Appearance resolution.
    bool dirty = false;
    // The layered identity head (or armor layer) on the proxy: one binding for both (beside the
    // fields above, which the settled-head test reads with it every tick).
    IdentityOverlayRecord head_overlay;
    RC::Unreal::UObject* appearance_asset = nullptr;
    std::uint8_t resolved_catalog_index = kNoCatalogIndex;
    std::uint8_t resolved_body_catalog_index = kNoCatalogIndex;
    std::uint8_t resolved_head_catalog_index = kNoCatalogIndex;
    std::u16string asset_path;
    std::u16string stage;
    double appearance_retry_at_ms = 0;
    std::uint32_t resolve_attempts = 0;
    std::uint32_t resolve_failures = 0;
    std::uint32_t mutable_generation = 0;
    // Next run of the appearance pass; 0 when a newly published asset is to be taken at once.
    double appearance_pass_at_ms = 0;
    std::uint32_t apply_attempts = 0;
    std::uint32_t apply_failures = 0;
    std::uint8_t mutable_requested_catalog_index = kNoCatalogIndex;
    std::uint8_t mutable_ready_catalog_index = kNoCatalogIndex;
    std::array<IdentityMeshCacheRecord, 25> identity_mesh_cache{};
    // Override-material clearing before a mesh swap.
    std::uint32_t material_overrides_before_clear = 0;
    std::uint32_t material_overrides_cleared = 0;
    bool material_override_array_found = false;
    bool material_override_clear_succeeded = false;
    // Work before the next mesh swap.
    bool appearance_rebind_pending = false;
    std::uint8_t appearance_rebind_armor_index = kNoCatalogIndex;
    std::u16string appearance_rebind_stage;
    bool equipment_hide_before_swap_pending = false;
    std::uint8_t equipment_hide_armor_index = kNoCatalogIndex;
    std::u16string equipment_hide_stage;
    // Nameplate.
    NameplateState nameplate;
};

// Empties a record (its identity key 255, stage "empty"): the clone and the generated mesh are
// unpinned; the private visuals component is kept.
void reset_identity_visual_record(IdentityMeshCacheRecord& record);
// Unpins everything a player's records hold, the private components too (the player left).
void release_identity_mesh_cache(RemoteIdentityState& record);

}  // namespace VekMP
