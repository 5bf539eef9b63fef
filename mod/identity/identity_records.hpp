// The identity fields of a remote player's record: armor, skin, body and head as the server
// assigned them, what the proxy shows, and the appearance, rebind and nameplate state that the
// presentation passes read.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace RC::Unreal {
class UObject;
}

namespace VekMP {

inline constexpr std::uint8_t kNoCatalogIndex = 255;

// One generated identity mesh per armor index of a remote player.
struct IdentityMeshCacheRecord {
    static constexpr std::uint8_t kIdle = 0, kGenerating = 1, kReady = 2, kRetryWait = 3;
    std::uint8_t state = kIdle;
    std::uint32_t attempts = 0;
    double retry_at_ms = 0;
    RC::Unreal::UObject* mesh = nullptr;
    std::u16string stage;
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
    RC::Unreal::UObject* appearance_asset = nullptr;
    std::uint8_t resolved_catalog_index = kNoCatalogIndex;
    std::uint8_t resolved_body_catalog_index = kNoCatalogIndex;
    std::uint8_t resolved_head_catalog_index = kNoCatalogIndex;
    std::u16string asset_path;
    std::u16string stage;
    double appearance_retry_at_ms = 0;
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
    bool nameplate_applied = false;
    double nameplate_retry_at_ms = 0;
    std::u16string nameplate_text;
    std::u16string nameplate_stage;
};

}  // namespace VekMP
