// The local player's identity body: the identity block of the mod object, the per-tick capture,
// repair and restore of the pawn's body (prebaked overlay or authoritative skin), the private
// generation of a body for the current armor, the publication of a new body to the customization
// layer and the local layered head.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "mod/identity/identity_overlays.hpp"
#include "mod/identity/identity_records.hpp"

namespace RC::Unreal {
class UObject;
}

namespace VekMP {

class CustomizationStateTable;
struct CustomizationEntry;

// The local identity block. The identity inputs themselves (skin, body, head and their sequences)
// belong to the server session; `LocalIdentityInputs` hands them in each tick.
struct LocalIdentityBlock {
    std::int32_t identity_attempts = 0;
    std::uint8_t applied_skin = kNoCatalogIndex;
    std::uint8_t applied_armor = kNoCatalogIndex;
    std::uint8_t applied_body = kNoCatalogIndex;
    std::uint8_t applied_head = kNoCatalogIndex;
    bool rebuild_needed = false;
    bool appearance_change_pending = false;
    RC::Unreal::UObject* default_character_definition = nullptr;
    RC::Unreal::UObject* default_visual_definition = nullptr;
    RC::Unreal::UObject* coherent_definition = nullptr;
    RC::Unreal::UObject* coherent_source = nullptr;
    RC::Unreal::UObject* identity_visual_definition = nullptr;
    RC::Unreal::UObject* identity_gto = nullptr;
    RC::Unreal::UObject* identity_baked_mesh = nullptr;
    std::uint8_t coherent_armor = kNoCatalogIndex;
    std::uint8_t coherent_body_preset = kNoCatalogIndex;
    // The prepared identity (prebaked overlay) and the private body generation.
    IdentityMeshCacheRecord record;
    IdentityMeshCacheRecord private_body;
    std::int32_t identity_generation = 0;
    // Private generation epochs (the requested epoch is the session's local identity revision).
    std::uint64_t scheduled_epoch = 0;
    std::uint64_t committed_epoch = 0;
    std::int32_t generation_at_schedule = 0;
    std::uint8_t attempt_copy = 0;
    double retry_copy = 0;
    std::u16string baseline_mesh_path;
    std::u16string private_status = u"waiting-for-authority";
    double next_rebuild_step = 0;
    std::u16string stage = u"waiting-for-authority";
    std::u16string last_logged_stage;
    // Game-owned bodies.
    RC::Unreal::UObject* bare_body = nullptr;
    RC::Unreal::UObject* captured_body = nullptr;
    std::uint8_t armor_at_capture = 0;
    std::u16string captured_body_path;
    // The layered head over the pawn's body, and the class its components are made of.
    IdentityOverlayRecord head_overlay;
    RC::Unreal::UObject* component_class = nullptr;
    double next_forced_rebuild = 0;
    std::u16string appearance_stage = u"waiting-for-authority";
};

// What the local identity steps read of the session and the mod object each tick.
struct LocalIdentityInputs {
    RC::Unreal::UObject* pawn = nullptr;
    std::uint32_t player_id = 0;
    std::uint8_t armor = 0;
    bool skin_known = false;
    std::uint8_t skin = 0;
    std::uint32_t skin_sequence = 0;
    bool body_head_known = false;
    std::uint8_t body = 0;
    std::uint8_t head = 0;
    std::uint32_t body_head_sequence = 0;
    std::uint64_t requested_epoch = 0;
    CustomizationStateTable* table = nullptr;
    bool on_game_thread = false;
    // The session's `request_local_identity_refresh`.
    std::function<void(std::u16string_view reason)> request_refresh;
    // The identity visual trace at a stage (generator, instance, definition, mesh).
    std::function<void(std::string_view stage, RC::Unreal::UObject* generator, RC::Unreal::UObject* instance,
                       RC::Unreal::UObject* definition, RC::Unreal::UObject* mesh)>
        visual_trace;
};

// The session start: the whole block back to its defaults (the head overlay is removed by the
// caller first).
void reset_local_identity_block(LocalIdentityBlock& block);
// The session's refresh request reached the identity: the private generation's markers are
// cleared, the reason becomes the private status and the private body record is reset. An
// authoritative skin or appearance change also sends the identity back to rebuilding.
void reset_local_identity_generation(LocalIdentityBlock& block, std::u16string_view reason);
// The tick's forced-rebuild scheduler (an accepted body/head change turns into a rebuild).
void schedule_forced_local_rebuild(LocalIdentityBlock& block, bool body_head_known, double now);

void log_local_identity_stage(LocalIdentityBlock& block, const LocalIdentityInputs& in, std::u16string_view stage);

// The per-tick steps, in this order.
void maintain_local_identity_body(LocalIdentityBlock& block, const LocalIdentityInputs& in);
void generate_local_identity_body(LocalIdentityBlock& block, const LocalIdentityInputs& in);
void update_local_identity_head_visual(LocalIdentityBlock& block, const LocalIdentityInputs& in);
void publish_local_identity_body(LocalIdentityBlock& block, const LocalIdentityInputs& in);

// The customization hand-off before a new local body: a body publication is opened and the
// body and head slots are given back; true when both were.
bool retire_local_customization(LocalIdentityBlock& block, const LocalIdentityInputs& in);
// Opens (or re-arms for new sequences) the local body publication of an entry.
void open_body_publication(CustomizationEntry& entry, std::uint32_t body_head_sequence, std::uint32_t skin_sequence,
                           bool force_new_revision);

// The pawn's "CharacterMesh0" and its character visuals component.
RC::Unreal::UObject* local_body_component(RC::Unreal::UObject* pawn);
RC::Unreal::UObject* local_visuals_component(RC::Unreal::UObject* pawn);
// Sets the component's mesh (the engine call, else the "SkinnedAsset" or "SkeletalMesh"
// property) and answers the mesh read back (null when every way failed).
RC::Unreal::UObject* set_body_mesh(RC::Unreal::UObject* component, RC::Unreal::UObject* mesh);

}  // namespace VekMP
