/*
 * Carries a remote player's wanted look onto its proxy in repeated attempts, until one attempt
 * gets through to the commit. An attempt rebinds the cached character visuals, settles the head,
 * swaps the skeletal mesh if it differs, and then records the applied indices. Progress lives in
 * the player's identity record and presentation record, so an attempt that stops early leaves the
 * look dirty and the next one starts again from the top. Because the engine calls and services in
 * between may change the world, the captured objects and sequence numbers are compared again
 * around them. A swap also drops the locomotion and action bindings, which belong to the old mesh.
 */
#include "mod/remote/appearance/remote_appearance.hpp"

#include <algorithm>
#include <array>
#include <cctype>

#include "mod/base/crash_context.hpp"
#include "mod/engine/engine_assets.hpp"
#include "mod/engine/engine_invoke.hpp"
#include "mod/engine/engine_objects.hpp"
#include "mod/engine/engine_properties.hpp"
#include "mod/engine/engine_property_writes.hpp"
#include "mod/engine/engine_reflect_readers.hpp"
#include "mod/engine/engine_wrappers.hpp"
#include "mod/identity/character_visuals.hpp"
#include "mod/identity/customization_materials.hpp"
#include "mod/identity/identity_asset_paths.hpp"
#include "mod/identity/identity_definitions.hpp"
#include "mod/identity/identity_records.hpp"
#include "mod/items/catalogue/action_catalogue.hpp"
#include "mod/items/remote/presentation_predicates.hpp"
#include "mod/remote/remote_diagnostics.hpp"
#include "mod/remote/remote_locomotion.hpp"
#include "mod/remote/remote_proxy.hpp"
#include "modhost/unreal.hpp"

namespace VekMP {

using namespace RC::Unreal;

namespace {

// Both the gap between two attempts and the time for which spell and ranged visuals stay blocked
// around a swap.
constexpr double kAttemptMs = 500.0;

// Gives null for anything but a live class, and also when the engine call throws, so callers can
// compare the result without a handler of their own.
UObject* class_default(UObject* maybe_class) {
    try {
        if (!is_live_object(maybe_class) || !maybe_class->IsA(UClass::StaticClass())) return nullptr;
        return static_cast<UClass*>(maybe_class)->GetDefaultObject();
    } catch (...) {
        return nullptr;
    }
}

// The object's path: its full name without the class part.
std::u16string path_of(UObject* object) {
    try {
        if (!is_live_object(object)) return {};
        return std::u16string(object->GetPathName());
    } catch (...) {
        return {};
    }
}

// Folds ASCII letters only. The test for 128 also keeps the argument within the range std::tolower
// accepts; other characters are left alone and must match exactly.
std::u16string lower(std::u16string text) {
    for (char16_t& c : text)
        if (c < 128) c = static_cast<char16_t>(std::tolower(static_cast<int>(c)));
    return text;
}

// An empty expected path never matches, so a set whose path could not be found fails the check
// even when the property is empty too.
bool soft_path_is(UObject* object, std::u16string_view name, std::u16string_view expected) {
    const std::optional<std::u16string> path = read_soft_object_path_property(object, name);
    return path.has_value() && !expected.empty() && lower(*path) == lower(std::u16string(expected));
}

// Presets 1 to 74 need the full asset set to be bound and verified; for 0 or 75 and above,
// rebind_identity leaves the asset set empty and skips those checks.
bool named_preset(std::uint8_t preset) { return preset >= 1 && preset <= 74; }

// The proxy mesh's current skeletal mesh asset; none when it cannot be read.
UObject* current_mesh_asset(UObject* mesh) {
    try {
        // A null value here falls through to the older property as well, so both are tried before
        // the mesh counts as having no asset.
        if (UObject* asset = read_object_property(mesh, u"SkinnedAsset")) return asset;
        return read_object_property(mesh, u"SkeletalMesh");
    } catch (...) {
        return nullptr;
    }
}

// The Mutable asset set of an armor's cache record: its customizable object (the instance's own
// when the record has none), GTO object and baked mesh with their paths.
IdentityAssetSet asset_set_of(const IdentityMeshCacheRecord& cache) {
    IdentityAssetSet set;
    set.customizable_object = cache.mutable_asset;
    set.mutable_path = cache.mutable_asset_path;
    if (!is_live_object(set.customizable_object)) {
        // Object and path are replaced together: the verification compares both, and a path left
        // over from the record would not belong to the object found here.
        set.customizable_object = call_ufunction_returning_object(cache.mutable_clone, u"GetCustomizableObject");
        set.mutable_path = path_of(set.customizable_object);
    }
    set.gto_object = cache.gto_asset;
    set.gto_path = cache.gto_asset_path;
    set.baked_mesh = cache.prebaked_mesh;
    set.prebaked_path = cache.prebaked_mesh_path;
    return set;
}

// Rebinds the cache record's character visuals to the wanted identity; true when they hold it.
bool rebind_identity(AppearanceVisualState& look, std::uint8_t armor, const IdentityMeshCacheRecord& cache, UObject* definition,
                     std::uint8_t preset, const std::u16string& preset_name) {
    UObject* visuals = cache.private_visuals_component;
    const bool named = named_preset(preset);
    const IdentityAssetSet set = named ? asset_set_of(cache) : IdentityAssetSet{};
    bool ok = false;
    // This mesh was accepted before, so the properties are not compared again; only the preset
    // name and, for a named preset, the life of its assets still count.
    if (look.bound_mesh[armor] != nullptr && look.bound_mesh[armor] == cache.generated_mesh) {
        ok = look.bound_name[armor] == preset_name &&
             (!named || (is_live_object(set.customizable_object) && is_live_object(set.gto_object) && is_live_object(set.baked_mesh) &&
                         is_live_object(cache.mutable_clone)));
    } else {
        const bool equal = read_object_property(visuals, u"m_CustomizableObjectInstance") == cache.mutable_clone &&
                           read_object_property(visuals, u"m_charDef") == definition &&
                           read_object_property(visuals, u"m_currentVisualsDefinition") == cache.visual_definition &&
                           read_string_property(visuals, u"m_faceName").value_or(u"") == preset_name;
        // The four properties are enough for an unnamed preset. A named one must pass the full
        // verification too, otherwise it goes on to the rebind below.
        if (equal && !named) {
            ok = true;
        } else if (equal && verify_character_visual_fields(visuals, cache.mutable_clone, definition, cache.visual_definition, preset_name, set)) {
            ok = true;
        } else {
            // The order matters: the assets go first, then the identity, and the result is
            // verified only when both calls succeeded, since && stops at the first failure.
            ok = (!named || read_identity_mutable_assets(visuals, set)) &&
                 read_character_visuals_identity(visuals, cache.mutable_clone, definition, cache.visual_definition, preset_name, named) &&
                 (!named || verify_character_visual_fields(visuals, cache.mutable_clone, definition, cache.visual_definition, preset_name, set));
        }
    }
    // The face is noted even after a failure, to show what the visuals hold. The mesh and name
    // below change only on success, because they open the short way for later attempts.
    look.bound_face[armor] = read_string_property(visuals, u"m_faceName").value_or(u"");
    if (!ok) return false;
    look.bound_mesh[armor] = cache.generated_mesh;
    look.bound_name[armor] = preset_name;
    return true;
}

}  // namespace

bool set_remote_display_mesh(UObject* mesh, UObject* display) {
    if (!is_live_object(mesh) || !is_live_object(display)) return false;
    // The call's own success is not enough: the mesh must also read back the new asset, or the
    // property writes below are tried.
    if (invoke_object_arg(mesh, u"SetSkeletalMeshAsset", display, u"remote identity display mesh") && current_mesh_asset(mesh) == display)
        return true;
    // Without the setter the asset property is written itself: the newer engines' first.
    for (const char16_t* name : {u"SkinnedAsset", u"SkeletalMesh"}) {
        if (set_pointer_property_by_name(mesh, name, display) && current_mesh_asset(mesh) == display) return true;
    }
    return false;
}

bool verify_character_visual_fields(UObject* visuals, UObject* instance, UObject* definition, UObject* visuals_definition,
                                    std::u16string_view face_name, const IdentityAssetSet& set) {
    if (!is_live_object(visuals) || !is_live_object(instance) || !is_live_object(definition) || !is_live_object(visuals_definition) ||
        face_name.empty() || !identity_assets_ready(set))
        return false;
    // An unreadable name becomes empty on both sides of the comparison below, so a definition
    // without a prebaked name matches visuals without one.
    const std::u16string prebaked = read_string_property(visuals_definition, u"m_PreBakedName").value_or(u"");
    // The definition names a class while the visuals hold an object, so the class's default object
    // is what gets compared. When there is none, the visuals must hold none either.
    UObject* features = class_default(get_object_property_by_name(visuals_definition, u"m_CharacterVisualFeatures"));
    return read_object_property(visuals, u"m_CustomizableObjectInstance") == instance &&
           read_object_property(visuals, u"m_charDef") == definition &&
           read_object_property(visuals, u"m_currentVisualsDefinition") == visuals_definition &&
           read_string_property(visuals, u"m_faceName").value_or(u"") == face_name &&
           read_string_property(visuals, u"m_PrebakedMeshName").value_or(u"") == prebaked &&
           read_object_property(visuals, u"VisualFeaturesDefinition") == features &&
           read_object_property(visuals, u"m_LoadedCustomizableObject") == set.customizable_object &&
           soft_path_is(visuals, u"m_CustomizableObject", set.mutable_path) && soft_path_is(visuals, u"m_gtoPtr", set.gto_path) &&
           soft_path_is(visuals, u"m_BakedSkeletalMesh", set.prebaked_path);
}

bool remote_appearance_pending(const RemotePlayerState& record) {
    const RemoteIdentityState& s = record.identity;
    // The step clears dirty only at its commit, so whichever way it returns early, the look stays
    // pending and is tried again.
    return s.remote_known && s.dirty && is_live_object(static_cast<UObject*>(record.proxy_actor));
}

namespace {

// The step's breadcrumbs: the proxy with the mesh its locomotion is bound to on the way in,
// "returned" on the way out (also by an exception).
struct AppearanceStepCrumbs {
    // Kept as a copy, so the closing breadcrumb does not have to read the record again.
    std::uint32_t id;
    AppearanceStepCrumbs(const RemotePlayerState& record, UObject* bound_mesh) : id(record.player_id) {
        push_crash_breadcrumb("remote-appearance-visual", static_cast<UObject*>(record.proxy_actor), bound_mesh, id);
    }
    ~AppearanceStepCrumbs() { push_crash_breadcrumb("returned", static_cast<UObject*>(nullptr), static_cast<UObject*>(nullptr), id); }
    // A copy would push a second "returned" when destroyed and upset the pairing.
    AppearanceStepCrumbs(const AppearanceStepCrumbs&) = delete;
    AppearanceStepCrumbs& operator=(const AppearanceStepCrumbs&) = delete;
};

}  // namespace

void note_settled_remote_appearance(const RemotePlayerState& record, UObject* bound_mesh) {
    // Building and destroying this object is the whole effect: it leaves the same pair of
    // breadcrumbs as the full step.
    const AppearanceStepCrumbs crumbs(record, bound_mesh);
}

void update_remote_appearance_visual(const RemoteContext& ctx, RemotePlayerState& record, const AppearanceServices& services) {
    RemoteIdentityState& s = record.identity;
    auto* proxy = static_cast<UObject*>(record.proxy_actor);
    const AppearanceStepCrumbs crumbs(record, ctx.state(record).locomotion.bound_mesh);
    if (!remote_appearance_pending(record)) return;
    RemotePresentationRecord& state = ctx.state(record);
    AppearanceVisualState& look = state.appearance;
    const double now = remote_now_ms();
    const double deadline = now + kAttemptMs;
    const std::uint8_t armor = s.remote_armor_catalog_index;

    // What hangs on the old mesh goes before the swap.
    if (s.appearance_rebind_pending) {
        if (services.clear_spell_visuals) services.clear_spell_visuals();
        s.appearance_rebind_pending = false;
        look.spell_blocked_until_ms = deadline;
        s.appearance_rebind_armor_index = armor;
        ++look.spell_rebinds;
        s.appearance_rebind_stage = u"cleared-before-mutable-swap";
    }
    if (s.equipment_hide_before_swap_pending) {
        if (services.hide_ranged_visuals) services.hide_ranged_visuals();
        s.equipment_hide_before_swap_pending = false;
        look.ranged_blocked_until_ms = deadline;
        s.equipment_hide_armor_index = armor;
        ++look.ranged_rebinds;
        s.equipment_hide_stage = u"hidden-before-mutable-swap";
    }

    // An attempt at 10000 sets the next to 10500, and ticks in between end here. The time is moved
    // on before the work, so a failed attempt waits as long as any other.
    if (s.appearance_pass_at_ms > 0 && now < s.appearance_pass_at_ms) return;
    s.appearance_pass_at_ms = now + kAttemptMs;
    ++s.apply_attempts;
    // For stops that count as failures. Places that set the stage directly are waiting for
    // something and leave the failure count alone.
    const auto fail = [&s](std::u16string_view stage) {
        s.stage = stage;
        ++s.apply_failures;
    };

    UObject* mesh = find_remote_proxy_character_mesh(proxy);
    if (mesh == nullptr) return fail(u"character-mesh-pending");
    const bool known = s.remote_player_appearance_known;
    const std::uint8_t body = known ? s.remote_body_catalog_index : 0;
    const std::uint8_t head = known ? s.remote_head_catalog_index : 0;
    // The range test guards the cache access further down. The resolved indices must equal the
    // wanted ones, or an asset loaded for an earlier look would be put on under the new indices.
    if (armor >= s.identity_mesh_cache.size() || s.resolved_catalog_index != armor || s.resolved_body_catalog_index != body ||
        s.resolved_head_catalog_index != head || !is_live_object(s.appearance_asset)) {
        s.stage = u"awaiting-preloaded-asset";
        return;
    }

    // The mesh cache's character visuals take the wanted body, face and definition.
    const IdentityMeshCacheRecord& cache = s.identity_mesh_cache[armor];
    // The skin can take part in choosing the preset, so the preset may differ from the body index;
    // name and definition both follow from the preset.
    const std::uint8_t preset = map_skin_to_body_index(known, body, s.remote_skin_known, s.remote_skin_catalog_index);
    const std::u16string preset_name(body_preset_name(preset));
    if (!is_live_object(cache.private_visuals_component) || !is_live_object(cache.mutable_clone) ||
        !is_live_object(cache.visual_definition) || !is_live_object(services.definition_source) || preset_name.empty())
        return fail(u"identity-rebind-inputs-pending");
    UObject* definition = find_character_definition(preset, s.remote_skin_known, s.remote_skin_catalog_index, services.definition_source);
    if (!is_live_object(definition)) return fail(u"identity-rebind-source-pending");
    if (!rebind_identity(look, armor, cache, definition, preset, preset_name)) return fail(u"identity-rebind-failed");
    UObject* display = s.appearance_asset;
    if (!is_live_object(display)) return fail(u"identity-display-mesh-pending");

    // Every engine write below is made only while the proxy, its mesh, the display mesh and the
    // identity generations are the ones captured here.
    CaptureContext context;
    context.proxy = make_verified_object_ref(proxy);
    context.proxy_mesh = make_verified_object_ref(mesh);
    context.applied = make_verified_object_ref(display);
    context.applying = display;
    // Reads the record anew on each call. A message that raises one of the sequences during the
    // attempt makes the next comparison fail.
    const auto generations = [&s, &record] {
        return std::array<std::uint32_t, 4>{record.player_id, s.remote_sequence, s.remote_body_head_sequence, s.remote_skin_sequence};
    };
    context.generations = generations();
    // Looks up the proxy and its mesh afresh instead of using the local pointers, so a proxy
    // respawned or a mesh replaced by one of the calls is noticed. The attempt then fails, and the
    // next one captures the new state.
    const auto current = [&] {
        return is_capture_context_current(context, generations(), static_cast<UObject*>(record.proxy_actor),
                                          find_remote_proxy_character_mesh(static_cast<UObject*>(record.proxy_actor)));
    };
    if (!current()) return fail(u"publication-generation-changed");

    if (services.update_head_body && !services.update_head_body(mesh, display)) return fail(u"customization-restore-pending");
    if (!current()) return fail(u"publication-generation-changed");
    // The overlay stays only for a known head from 1 to 76 whose preset flag is set; head 0, for
    // one, takes it off. The range is tested first, so head_preset_flag is never asked about an
    // index outside it.
    if (!(known && head >= 1 && head <= 76 && head_preset_flag(head)) && s.head_overlay.overlay != nullptr && services.clear_head_visual &&
        !services.clear_head_visual()) {
        s.stage = u"default-head-retirement-pending";
        return;
    }

    // Looked up again because the head services have just worked on the proxy.
    mesh = find_remote_proxy_character_mesh(proxy);
    if (mesh == nullptr) {
        s.stage = u"character-mesh-pending";
        return;
    }
    // When an earlier attempt already swapped the mesh but did not reach its commit, the asset
    // matches and this block is skipped, so locomotion and actions are not torn down a second
    // time.
    if (current_mesh_asset(mesh) != display) {
        if (!current()) return fail(u"publication-generation-changed");
        const OverrideClearResult cleared = read_override_materials(mesh);
        // A negative count is raised to 0 first; cast directly, -1 would be recorded as
        // 4294967295.
        s.material_overrides_before_clear = static_cast<std::uint32_t>(std::max(cleared.found, 0));
        s.material_overrides_cleared = static_cast<std::uint32_t>(cleared.cleared);
        s.material_override_array_found = cleared.array_found;
        s.material_override_clear_succeeded = cleared.succeeded;
        // Material overrides are kept by slot on the component, not on the asset, so those left
        // behind would cover the slots of the new mesh. The swap therefore waits until they are
        // gone.
        if (!cleared.succeeded) {
            ++look.material_clear_failures;
            return fail(u"clear-material-overrides-failed");
        }
        if (!current()) return fail(u"publication-generation-changed");
        if (!set_remote_display_mesh(mesh, display) || !current()) return fail(u"set-skeletal-mesh-failed");

        // The new mesh settles before spell and ranged visuals come back.
        look.spell_blocked_until_ms = look.ranged_blocked_until_ms = now + kAttemptMs;
        s.appearance_rebind_stage = s.equipment_hide_stage = u"new-mesh-stabilizing";
        if (services.clear_ranged_generations) services.clear_ranged_generations();
        LocomotionState& l = state.locomotion;
        // Logged before the resets below, which drop the binding, and before the commit, so that
        // appliedIndex is still that of the outgoing armor.
        ctx.event_log("remote-visual-trace.log", "event=locomotion-mesh-dropped player=" + std::to_string(record.player_id) +
                                                     " reason=armor-mesh-swap outgoingSequenceMesh=" + pointer_text(l.bound_mesh) +
                                                     " outgoingAnimInstance=" + pointer_text(bound_instance(record)) +
                                                     " armorIndex=" + std::to_string(armor) +
                                                     " appliedIndex=" + std::to_string(s.applied_catalog_index));
        reset_remote_locomotion_overlay(ctx, record, false);
        clear_locomotion_binding(record, state);
        ActionBinding& binding = state.action.binding;
        // Checks handle and name as well as the pointer, since the address alone does not prove
        // that the asset is still the same object.
        const bool asset_valid = binding.asset != nullptr && object_handle_matches_name(binding.asset, binding.asset_handle, binding.asset_name);
        binding.mesh = nullptr;
        binding.instance = nullptr;
        // The mesh and instance are dropped in any case, but an action whose asset is still valid
        // goes from active back to pending, to be bound again on the new mesh. Its start time is
        // not touched here, so its place in time is kept.
        if (asset_valid && (record.visualPending || record.visualActive)) {
            record.visualActive = false;
            record.visualPending = true;
            binding.init_phase = 0;
            binding.bind_tick = 0;
        }
    }

    // Commit.
    if (!current() || (services.apply_replacement_overrides && !services.apply_replacement_overrides(mesh, display)) || !current())
        return fail(u"publication-commit-pending");
    // Body and head are stored as used above, 0 when the appearance is unknown. From here on
    // nothing can fail, so dirty may be cleared.
    s.applied_catalog_index = armor;
    s.applied_skin_catalog_index = s.remote_skin_catalog_index;
    s.applied_body_catalog_index = body;
    s.applied_head_catalog_index = head;
    s.dirty = false;
    s.stage = u"applied";
    if (services.mark_ranged_reattach) services.mark_ranged_reattach();
    record.animationPassArmed = true;
    if (services.trace_applied) services.trace_applied(cache.private_visuals_component, cache.mutable_clone, definition, display);
}

}  // namespace VekMP
