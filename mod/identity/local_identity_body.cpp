// The local identity body: change detection, the prebaked overlay's upkeep (capture, repair and
// restore of the game-owned body) and the rebuild in prebaked or authoritative-skin mode.
#include "mod/identity/local_identity_body.hpp"

#include <array>

#include "mod/engine/engine_calls.hpp"
#include "mod/engine/engine_components.hpp"
#include "mod/engine/engine_objects.hpp"
#include "mod/engine/engine_properties.hpp"
#include "mod/engine/engine_property_writes.hpp"
#include "mod/engine/engine_reflect_readers.hpp"
#include "mod/engine/engine_wrappers.hpp"
#include "mod/identity/character_visuals.hpp"
#include "mod/identity/customization_materials.hpp"
#include "mod/identity/identity_definitions.hpp"
#include "mod/identity/identity_messages.hpp"
#include "mod/identity/identity_services.hpp"
#include "modhost/unreal.hpp"

namespace VekMP {

using RC::Unreal::UObject;

namespace {

std::u16string local_identity_body_num(std::uint64_t v) {
    const std::string text = std::to_string(v);
    return {text.begin(), text.end()};
}

std::u16string local_identity_body_path_of(const UObject* object) { return path_from_full_name(full_name_or_none(object)); }

// Each name is used twice by apply_authoritative_skin: as a string property of the source
// definition and as a parameter of the customizable instance. A name must therefore exist under
// the same spelling on both sides to have an effect.
constexpr std::array<std::u16string_view, 22> kLocalIdentityBodyMutableSlots = {
    u"Clothes", u"Shirt", u"Armor", u"Forearm_L", u"Forearm_R", u"hand_l", u"hand_r", u"Hands", u"Belt", u"Bag", u"Pants",
    u"LegProtection_L", u"LegProtection_R", u"LegProtections", u"Boot_L", u"Boot_R", u"Boots", u"Skirt", u"Fur", u"Necklace",
    u"Accessories", u"Poncho"};

// The local record is reset without unpinning: its meshes are the resolved prebaked assets.
void reset_local_record(IdentityMeshCacheRecord& record) {
    // The component pointer is carried across the assignment, which would otherwise clear it with
    // the rest of the record.
    UObject* kept = record.private_visuals_component;
    record = IdentityMeshCacheRecord{};
    record.private_visuals_component = kept;
}

// Null is ruled out first, since the stored meshes may be null themselves and would then match it.
// False therefore does not mean a usable mesh, and callers test liveness separately.
bool is_identity_mesh(const LocalIdentityBlock& block, const UObject* mesh) {
    return mesh != nullptr && (mesh == block.record.prebaked_mesh || mesh == block.identity_baked_mesh);
}

// Stores a game-owned body as the captured one.
void capture_body(LocalIdentityBlock& block, UObject* body, std::uint8_t armor) {
    // The first live body seen with armor 0 is kept as the bare one and replaced only once it is
    // dead. It is the fallback when the captured body is gone or excluded.
    if (armor == 0 && !is_live_object(block.bare_body)) block.bare_body = body;
    block.captured_body = body;
    block.armor_at_capture = armor;
    block.captured_body_path = local_identity_body_path_of(body);
}

// Puts the captured body (else the bare one) back on the component, skipping `excluded`.
UObject* restore_game_owned_body(LocalIdentityBlock& block, UObject* component, const UObject* excluded) {
    // When neither body qualifies, the component is left alone and its present mesh is returned.
    // That can still be an identity mesh or null, so callers must check the result again.
    UObject* body = is_live_object(block.captured_body) && block.captured_body != excluded ? block.captured_body : block.bare_body;
    if (!is_live_object(body) || body == excluded) return get_skinned_asset(component);
    UObject* shown = set_body_mesh(component, body);
    if (shown == body) write_engine_main_log(u"local identity restored game-owned body mesh: " + local_identity_body_path_of(body));
    return shown;
}

// True lets the prebaked rebuild go on. No table or no entry means there is nothing to release;
// off the game thread the answer is false and the rebuild is tried again later. Only the head work
// is retired here, the body work keeps its state.
bool prebaked_hand_off(const LocalIdentityInputs& in) {
    if (in.table == nullptr) return true;
    if (!in.on_game_thread) return false;
    auto it = in.table->entries.find(in.player_id);
    if (it == in.table->entries.end()) return true;
    CustomizationEntry& entry = it->second;
    const bool retired = retire_customization_ownership(*in.table, entry.work[1], false);
    // The head role is marked for renewal even if retirement has not finished, and clearing the
    // status lets the next stage be logged although its text may be unchanged.
    entry.role_dirty[1] = true;
    entry.head_result = false;
    entry.status.clear();
    return retired;
}

}  // namespace

UObject* local_body_component(UObject* pawn) {
    if (!is_live_object(pawn)) return nullptr;
    return find_component_with_name_parts(pawn, u"/Script/Engine.SkeletalMeshComponent", {u"CharacterMesh0"});
}

// The pawn's property is tried first; the search by name parts is the fallback when it yields no
// object.
UObject* local_visuals_component(UObject* pawn) {
    if (!is_live_object(pawn)) return nullptr;
    if (UObject* visuals = find_object_property_live(pawn, u"m_CharacterVisualsComponent")) return visuals;
    return find_component_with_name_parts(pawn, u"/Script/Engine.ActorComponent", {u"CharacterVisualsComponent"});
}

// Tries the setter and then two property names, stopping at the first accepted write. The result
// is read back from the component, so callers compare it with the mesh they asked for instead of
// taking non-null as success.
UObject* set_body_mesh(UObject* component, UObject* mesh) {
    if (!is_live_object(component)) return nullptr;
    if (set_skeletal_mesh_asset(component, mesh) || set_pointer_property_by_name(component, u"SkinnedAsset", mesh) ||
        set_pointer_property_by_name(component, u"SkeletalMesh", mesh))
        return get_skinned_asset(component);
    return nullptr;
}

void reset_local_identity_block(LocalIdentityBlock& block) {
    // The generator component outlives the reset: it is saved before the private record is cleared
    // and put back into the fresh block. The record is reset through its own function first,
    // because assigning a new block would skip that step.
    UObject* generator = block.private_body.private_visuals_component;
    reset_identity_visual_record(block.private_body);
    block = LocalIdentityBlock{};
    block.private_body.private_visuals_component = generator;
    block.head_overlay.head_index = kNoCatalogIndex;
    block.head_overlay.stage = u"waiting-for-authority";
}

// Works in three tiers. Any reason clears the scheduling state and the private body; a skin or
// appearance change also requests a rebuild and empties the local record; an appearance change
// alone additionally forgets the applied values and marks itself pending.
void reset_local_identity_generation(LocalIdentityBlock& block, std::u16string_view reason) {
    block.scheduled_epoch = 0;
    block.committed_epoch = 0;
    block.generation_at_schedule = 0;
    block.attempt_copy = 0;
    block.retry_copy = 0;
    block.baseline_mesh_path.clear();
    block.private_status = reason;
    reset_identity_visual_record(block.private_body);
    // The message handlers' part: an accepted change of the local identity is rebuilt at once.
    const bool skin = reason == u"skin-authoritative-change";
    const bool appearance = reason == u"appearance-authoritative-change";
    if (!skin && !appearance) return;
    block.rebuild_needed = true;
    // Zero lifts the 250 ms wait in rebuild_local_identity, so the next maintenance call may
    // rebuild at once.
    block.next_rebuild_step = 0;
    block.last_logged_stage.clear();
    reset_local_record(block.record);
    if (!appearance) return;
    // With no applied index left, the comparison in maintain_local_identity_body sees a change as
    // soon as the body and head are known.
    block.applied_skin = block.applied_armor = block.applied_body = block.applied_head = kNoCatalogIndex;
    block.appearance_change_pending = true;
    block.appearance_stage = u"authoritative-change-received";
    block.next_forced_rebuild = 0;
    block.head_overlay.deadline_ms = 0;
}

// Turns a pending appearance change into a rebuild request once the body and head are known. Run
// at 1000, it blocks itself until 1250, unless a new appearance change resets next_forced_rebuild
// to 0.
void schedule_forced_local_rebuild(LocalIdentityBlock& block, bool body_head_known, double now) {
    if (!body_head_known || !block.appearance_change_pending || now < block.next_forced_rebuild) return;
    block.applied_skin = block.applied_armor = block.applied_body = block.applied_head = kNoCatalogIndex;
    block.rebuild_needed = true;
    block.next_rebuild_step = 0;
    // rebuild_needed is already set when this flag drops, so update_local_identity_head_visual
    // finds no gap in which the default head looks ready.
    block.appearance_change_pending = false;
    block.next_forced_rebuild = now + 250.0;
    block.appearance_stage = u"mutable-identity-scheduled";
}

// The block's stage is updated on every call, but a repeated stage is logged once. This matters
// because a waiting rebuild reports the same stage on each retry.
void log_local_identity_stage(LocalIdentityBlock& block, const LocalIdentityInputs& in, std::u16string_view stage) {
    block.stage = stage;
    if (block.last_logged_stage == stage) return;
    block.last_logged_stage = stage;
    write_engine_main_log(u"local Mutable identity stage=" + std::u16string(stage) + u" skin=" + local_identity_body_num(in.skin) + u" body=" +
                          local_identity_body_num(in.body) + u" head=" + local_identity_body_num(in.head) + u" armor=" + local_identity_body_num(in.armor) + u" sequence=" +
                          local_identity_body_num(in.body_head_sequence));
}

namespace {

// Checks the stored record, then looks at the mesh on the body: a game-owned one is captured,
// anything else is replaced by the captured or bare body. What is shown afterwards decides between
// maintained and a new rebuild.
void maintain_prebaked_overlay(LocalIdentityBlock& block, const LocalIdentityInputs& in) {
    const IdentityMeshCacheRecord& r = block.record;
    if (!r.prebaked_overlay) return;
    // A failure also clears the rebuild delay, so the next maintenance call can rebuild without
    // waiting out the 250 ms.
    const auto fail = [&](std::u16string_view stage) {
        block.rebuild_needed = true;
        block.next_rebuild_step = 0;
        log_local_identity_stage(block, in, stage);
    };
    if (r.state != IdentityMeshCacheRecord::kReady || r.stage != u"applied-prebaked" || !is_live_object(r.visual_definition) ||
        !is_live_object(r.character_definition) || !is_live_object(r.gto_asset) || !is_live_object(r.prebaked_mesh) ||
        !is_live_object(r.generated_mesh) || r.prebaked_name.empty())
        return fail(u"identity-prebaked-state-invalid");
    UObject* component = local_body_component(in.pawn);
    if (component == nullptr) return fail(u"identity-player-body-pending");
    UObject* mesh = get_skinned_asset(component);
    if (is_live_object(mesh) && !is_identity_mesh(block, mesh)) {
        // The root set keeps the mesh from being garbage collected while the component shows
        // something else, so it can be put back later.
        UObject* pinned = pin_object_in_root_set(mesh);
        // An unchanged mesh with unchanged armor is skipped. Without this test the generation
        // would rise on each call and the head overlay would be asked to follow every time.
        if (is_live_object(pinned) && (pinned != block.captured_body || block.armor_at_capture != in.armor)) {
            capture_body(block, pinned, in.armor);
            // The new generation travels in the head request, and the overlay's own is zeroed, so
            // the head overlay is treated as belonging to the former body.
            ++block.identity_generation;
            block.head_overlay.generation = 0;
            block.head_overlay.deadline_ms = 0;
            write_engine_main_log(u"local identity captured game-owned body mesh: " + block.captured_body_path);
        }
    } else {
        mesh = restore_game_owned_body(block, component, r.prebaked_mesh);
    }
    // Tested again because the restore may have failed and handed back an identity mesh or null.
    if (is_live_object(mesh) && !is_identity_mesh(block, mesh)) {
        block.stage = u"identity-overlay-maintained";
        return;
    }
    fail(u"identity-player-body-repair-failed");
}

// Values that rebuild_local_identity resolves once and hands to either rebuild mode. The source is
// the armor's visual definition or the default one; the instance may be null in prebaked mode,
// which does not use it.
struct RebuildInputs {
    std::uint8_t preset = 0;
    UObject* visuals = nullptr;
    UObject* instance = nullptr;
    UObject* identity_definition = nullptr;
    UObject* source = nullptr;
    std::u16string face;
};

// Builds or reuses the combined definition, resolves the baked assets, makes sure the body shows a
// game-owned mesh, and only then replaces the record and stores the applied values. An early
// return leaves rebuild_needed set, so the work is retried.
void prepare_prebaked_overlay(LocalIdentityBlock& block, const LocalIdentityInputs& in, const RebuildInputs& x) {
    const auto stage = [&](std::u16string_view word) { log_local_identity_stage(block, in, word); };
    UObject* identity_visuals = character_visuals_definition(x.identity_definition);
    if (!is_live_object(identity_visuals)) return stage(u"identity-visual-definition-pending");
    // The clone is reused while source, identity visuals, armor and preset all match. Going from
    // armor 3 to 4 with the same preset builds a new one.
    if (!(is_live_object(block.coherent_definition) && block.coherent_source == x.source &&
          block.identity_visual_definition == identity_visuals && block.coherent_armor == in.armor &&
          block.coherent_body_preset == x.preset)) {
        const VisualDefinitionClone built = clone_visual_definition(x.visuals, x.source, identity_visuals);
        if (!is_live_object(built.clone)) return stage(u"coherent-identity-definition-rejected");
        block.coherent_definition = built.clone;
        block.coherent_source = x.source;
        block.identity_visual_definition = identity_visuals;
        block.coherent_armor = in.armor;
        block.coherent_body_preset = x.preset;
        write_engine_main_log(u"local coherent identity definition built identity=" + local_identity_body_num(x.preset) + u" armor=" + local_identity_body_num(in.armor) +
                              u" metadata=" + local_identity_body_num(static_cast<std::uint32_t>(built.identity_copies)) + u" armorSlots=" +
                              local_identity_body_num(static_cast<std::uint32_t>(built.slots_copied)));
    }
    const IdentityAssetResolution assets = resolve_identity_prebaked_assets(identity_visuals, x.face);
    if (!prebaked_assets_complete(assets)) return stage(assets.status);
    UObject* component = local_body_component(in.pawn);
    if (component == nullptr) return stage(u"identity-character-mesh-pending");
    UObject* mesh = get_skinned_asset(component);
    // Both the new baked mesh and the previous identity's are refused, since after a switch of
    // identity the body may still show the old one.
    const auto unusable = [&](const UObject* m) {
        return !is_live_object(m) || m == assets.baked_mesh || m == block.identity_baked_mesh;
    };
    // Customization is retired before the mesh is swapped, and the swap does not happen if that
    // fails. The restore may then still return an unusable mesh, which the check further down
    // catches.
    if (unusable(mesh)) {
        if (!retire_local_customization(block, in)) return stage(u"customization-body-repair-restore-pending");
        mesh = restore_game_owned_body(block, component, assets.baked_mesh);
    }
    // Captures the body whether it was already in place or has just been restored, so the capture
    // is tied to the current armor.
    if (!unusable(mesh)) {
        if (UObject* pinned = pin_object_in_root_set(mesh); is_live_object(pinned)) {
            capture_body(block, pinned, in.armor);
            write_engine_main_log(u"local identity retained armor mesh: " + block.captured_body_path);
        }
    }
    if (unusable(mesh)) return stage(u"identity-player-body-unavailable");

    // The old record is dropped only here, after the last check that can fail, so an early return
    // above leaves it as it was.
    IdentityMeshCacheRecord& r = block.record;
    reset_local_record(r);
    r.prebaked_overlay = true;
    r.visual_definition = block.coherent_definition;
    r.character_definition = x.identity_definition;
    r.identity_visual_definition = identity_visuals;
    r.gto_asset = assets.gto_object;
    // Nothing is generated in this mode, so the three mesh fields share the baked mesh.
    // maintain_prebaked_overlay requires generated_mesh to be live as well.
    r.prebaked_mesh = r.generated_mesh = r.observed_mesh = assets.baked_mesh;
    r.skin_index = in.skin;
    r.body_index = in.body;
    r.head_index = in.head;
    r.state = IdentityMeshCacheRecord::kReady;
    r.prebaked_name = x.face;
    // Read from the visuals component, so it can differ from x.face, which comes from the preset.
    r.requested_face_name = read_string_property(x.visuals, u"m_faceName").value_or(u"");
    r.visual_definition_path = local_identity_body_path_of(block.coherent_definition);
    r.identity_visual_definition_path = local_identity_body_path_of(identity_visuals);
    r.gto_asset_path = assets.gto_path;
    r.prebaked_mesh_path = assets.prebaked_path;
    r.observed_mesh_path = r.generated_mesh_path = assets.prebaked_path;
    // This exact text is compared in maintain_prebaked_overlay and
    // update_local_identity_head_visual. A different spelling here would make the upkeep fail on
    // each pass and keep the named head waiting.
    r.stage = u"applied-prebaked";
    block.identity_gto = assets.gto_object;
    block.identity_baked_mesh = assets.baked_mesh;
    // The named head counts as ready only with a non-zero generation, so this step also releases
    // the head overlay.
    ++block.identity_generation;
    ++block.identity_attempts;
    // Stored only on success; these values are what maintain_local_identity_body and the head
    // visual compare with the inputs.
    block.applied_skin = in.skin;
    block.applied_armor = in.armor;
    block.applied_body = in.body;
    block.applied_head = in.head;
    block.appearance_stage = u"identity-overlay-prepared";
    block.rebuild_needed = false;
    block.stage = u"applied-prebaked";
    // Emptied so that a later failure is logged even if it has the same stage as the last one
    // before this success.
    block.last_logged_stage.clear();
    // A refresh is requested only if the private body is not ready for this same source, skin,
    // body and head, which avoids asking again for a layer that already fits.
    const IdentityMeshCacheRecord& p = block.private_body;
    if (!(p.state == IdentityMeshCacheRecord::kReady && is_live_object(p.generated_mesh) && p.visual_definition == x.source &&
          p.skin_index == in.skin && p.body_index == in.body && p.head_index == in.head) &&
        in.request_refresh)
        in.request_refresh(u"prebaked-identity-body-layer");
    // The prebaked overlay has no Mutable instance of its own.
    if (in.visual_trace) in.visual_trace("applied-prebaked", x.visuals, nullptr, block.coherent_definition, assets.baked_mesh);
    write_engine_main_log(u"local prebaked identity overlay prepared face=" + x.face + u" body=" + local_identity_body_num(in.body) + u" head=" +
                          local_identity_body_num(in.head) + u" armor=" + local_identity_body_num(in.armor) + u" generation=" +
                          local_identity_body_num(static_cast<std::uint32_t>(block.identity_generation)) + u" identityMesh=" + assets.prebaked_path +
                          u" bodyMesh=" + block.captured_body_path);
}

// Writes the identity into the live customizable instance, reads the choices back, starts the mesh
// update and checks the component's definitions before storing anything as applied. A failed step
// reports its stage and leaves rebuild_needed set.
void apply_authoritative_skin(LocalIdentityBlock& block, const LocalIdentityInputs& in, const RebuildInputs& x) {
    const auto stage = [&](std::u16string_view word) { log_local_identity_stage(block, in, word); };
    // Prebaked state is dropped first. Afterwards the old baked mesh is no longer recognised as an
    // identity mesh, and the emptied record no longer describes an overlay.
    block.coherent_definition = block.coherent_source = block.identity_visual_definition = nullptr;
    block.identity_gto = block.identity_baked_mesh = nullptr;
    reset_local_record(block.record);
    block.coherent_armor = block.coherent_body_preset = kNoCatalogIndex;
    ++block.identity_attempts;

    const bool initialised = static_customizable_object_init(x.visuals, in.pawn, x.instance, x.identity_definition, x.source);
    // The second call runs only if the first succeeded.
    const bool written = initialised && read_character_visuals_identity(x.visuals, x.instance, block.default_character_definition,
                                                                         x.source, x.face, false);
    bool slots_failed = false, head_failed = false;
    std::u16string head_option;
    if (initialised && written) {
        // A failed slot does not end the loop: the remaining slots are still written and the
        // failure is reported after it.
        for (std::u16string_view slot : kLocalIdentityBodyMutableSlots) {
            const auto value = read_string_property(x.source, slot);
            // A missing or empty value leaves that parameter of the instance untouched and is not
            // a failure.
            if (!value || value->empty()) continue;
            // Setting alone is not enough; the option is read back and must equal the requested
            // text.
            if (!set_int_parameter_selected_option(x.instance, slot, *value) ||
                get_int_parameter_selected_option(x.instance, slot) != *value)
                slots_failed = true;
        }
        if (in.body_head_known && !read_identity_definition_name(x.visuals, x.instance, in.head, head_option)) head_failed = true;
    }
    if (slots_failed) return stage(u"identity-armor-slot-readback-failed");
    if (head_failed) return stage(u"identity-head-readback-failed");
    if (!initialised || !written) return stage(u"identity-async-update-failed");
    // The update is asynchronous, so the applied stage set below means that the request was
    // accepted and the definitions match, not that the new mesh is already built.
    if (!call_ufunction_with_bool_params(x.instance, u"UpdateSkeletalMeshAsync", u"bIgnoreCloseDist", true, u"bForceHighPriority", true))
        return stage(u"identity-async-update-failed");
    // Verified before the publication is handed off: a failed read-back opens nothing.
    if (read_object_property(x.visuals, u"m_charDef") != block.default_character_definition ||
        read_object_property(x.visuals, u"m_currentVisualsDefinition") != x.source ||
        read_string_property(x.visuals, u"m_faceName") != x.face)
        return stage(u"identity-definition-readback-failed");
    if (in.table != nullptr && in.on_game_thread) {
        if (auto it = in.table->entries.find(in.player_id); it != in.table->entries.end()) {
            // A reference into the table entry, so the source and sequence numbers are in place
            // when open_body_publication receives that entry.
            BodyPublication& p = it->second.publication;
            p.source = make_verified_object_ref(x.instance);
            p.body_head_sequence = in.body_head_sequence;
            p.skin_sequence = in.skin_sequence;
            open_body_publication(it->second, in.body_head_sequence, in.skin_sequence, true);
            p.mutable_source = true;
        }
    }
    block.applied_skin = in.skin;
    block.applied_armor = in.armor;
    // With body and head unknown their applied values stay as they are, so values that differ once
    // they become known still trigger a rebuild.
    if (in.body_head_known) {
        block.applied_body = in.body;
        block.applied_head = in.head;
        block.appearance_stage = u"mutable-identity-applied";
    }
    block.rebuild_needed = false;
    block.stage = u"applied";
    write_engine_main_log(u"local authoritative skin applied catalog=" + local_identity_body_num(in.skin) + u" body=" + local_identity_body_num(in.body) + u" head=" +
                          local_identity_body_num(in.head) + u" headOption=" + head_option + u" face=" + x.face + u" source=" +
                          full_name_or_none(x.identity_definition) + u" armor=" + local_identity_body_num(in.armor) + u" attempts=" +
                          local_identity_body_num(static_cast<std::uint32_t>(block.identity_attempts)));
}

// Releases what the other mode may own, then resolves component, definitions, face and source in
// dependency order before choosing the mode. Most early returns leave rebuild_needed set and act
// as waiting states that are tried again.
void rebuild_local_identity(LocalIdentityBlock& block, const LocalIdentityInputs& in, double now) {
    // Limits attempts to one per 250 ms: an attempt at 1000 blocks the next until 1250, unless a
    // failure or reset sets next_rebuild_step back to 0.
    if (now < block.next_rebuild_step) return;
    block.next_rebuild_step = now + 250.0;
    const auto stage = [&](std::u16string_view word) { log_local_identity_stage(block, in, word); };
    RebuildInputs x;
    x.preset = map_skin_to_body_index(in.body_head_known, in.body, in.skin_known, in.skin);
    // Presets 1 to 74 use the prebaked overlay; 0 and 75 or higher take the authoritative skin
    // path.
    const bool prebaked = x.preset >= 1 && x.preset <= 74;
    if (prebaked) {
        if (!prebaked_hand_off(in)) return stage(u"customization-restore-pending");
    } else {
        // This mode writes the whole body, so all local customization is retired and the sections
        // held by the head overlay are given back before the instance is touched.
        if (!retire_local_customization(block, in)) return stage(u"customization-restore-pending");
        if (!restore_identity_owned_sections(in.pawn, local_body_component(in.pawn), block.head_overlay,
                                             head_customization_give_back(in.table, in.player_id, in.on_game_thread)))
            return stage(u"default-head-retirement-pending");
    }
    x.visuals = local_visuals_component(in.pawn);
    if (!is_live_object(x.visuals)) return stage(u"visuals-pending");
    x.instance = read_object_property(x.visuals, u"m_CustomizableObjectInstance");
    UObject* character = read_object_property(x.visuals, u"m_charDef");
    UObject* current = read_object_property(x.visuals, u"m_currentVisualsDefinition");
    // Only the authoritative mode needs the customizable instance; a prebaked identity can go on
    // without it.
    if ((!prebaked && !is_live_object(x.instance)) || !is_live_object(character) || !is_live_object(current))
        return stage(u"mutable-inputs-pending");
    // The component's definition is taken as the default only while no skin other than 0 is
    // applied; later it could describe an identity set by this code. If the stored default dies
    // after that, the rebuild waits at the pending stage below.
    if (!is_live_object(block.default_character_definition) &&
        (block.applied_skin == kNoCatalogIndex || block.applied_skin == 0)) {
        block.default_character_definition = character;
        UObject* visuals = character_visuals_definition(character);
        block.default_visual_definition = is_live_object(visuals) ? visuals : current;
    }
    x.face = std::u16string(identity_face_name(x.preset));
    // Waiting cannot give this preset a face, so the request is withdrawn.
    // maintain_local_identity_body raises it again while body, head or armor differ from the
    // applied values.
    if (x.face.empty()) {
        block.rebuild_needed = false;
        return stage(u"face-catalog-index-invalid");
    }
    if (!is_live_object(block.default_character_definition)) return stage(u"default-character-definition-pending");
    x.identity_definition = find_character_definition(x.preset, in.skin_known, in.skin, block.default_character_definition);
    if (!is_live_object(x.identity_definition)) return stage(u"identity-source-definition-pending");
    UObject* default_visuals = is_live_object(block.default_visual_definition)
                                   ? block.default_visual_definition
                                   : character_visuals_definition(block.default_character_definition);
    if (!is_live_object(default_visuals)) return stage(u"default-visual-definition-pending");
    UObject* armor_visuals = nullptr;
    // Armor 1 to 24 must resolve to a live definition, otherwise the rebuild waits instead of
    // showing the default body. Armor 0 or 25 skips the lookup and uses the default visuals.
    if (in.armor >= 1 && in.armor <= 24) {
        armor_visuals = armor_visual_definition_for_class(armor_class_name(in.armor));
        if (!is_live_object(armor_visuals)) return stage(u"equipped-armor-visual-pending");
    }
    x.source = is_live_object(armor_visuals) ? armor_visuals : default_visuals;
    if (prebaked) prepare_prebaked_overlay(block, in, x);
    else apply_authoritative_skin(block, in, x);
}

}  // namespace

// Each call does either upkeep or a rebuild, not both. After a successful rebuild, upkeep starts
// with the next call.
void maintain_local_identity_body(LocalIdentityBlock& block, const LocalIdentityInputs& in) {
    const bool present = in.skin_known || in.body_head_known;
    // Index 0 for skin, body and head is the default look. For it an armor change alone requests
    // no rebuild here.
    const bool dressed = (in.skin_known && in.skin != 0) || (in.body_head_known && (in.body != 0 || in.head != 0));
    const bool body_head_changed = in.body_head_known && (in.body != block.applied_body || in.head != block.applied_head);
    const bool armor_changed = dressed && in.armor != block.applied_armor;
    // Raised before the pawn check, so a change noticed while the pawn is not live is kept for
    // when it is.
    if (body_head_changed || armor_changed) block.rebuild_needed = true;
    if (!present || !is_live_object(in.pawn)) return;
    const double now = now_ms();
    if (!block.rebuild_needed) maintain_prebaked_overlay(block, in);
    else rebuild_local_identity(block, in, now);
}

}  // namespace VekMP
