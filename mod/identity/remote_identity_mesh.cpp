/*
 * Builds the mesh for a remote player's armor, body, skin and head on a clone of the local
 * player's customizable instance, spread over several passes. update_remote_identity_mesh is the
 * entry: at most once per 200 ms it has generate_remote_identity_mesh start or confirm a
 * generation, then poll watches the asynchronous update until the mesh settles, and publish stores
 * it in the player's state. Each armor index has its own cache record with state, pinned objects
 * and retry time. A failed attempt parks that record, while an unmet precondition just ends the
 * pass with its reason in the player's stage.
 */
#include "mod/identity/remote_identity_mesh.hpp"

#include <algorithm>
#include <array>
#include <string>

#include "mod/engine/engine_calls.hpp"
#include "mod/engine/engine_components.hpp"
#include "mod/engine/engine_objects.hpp"
#include "mod/engine/engine_properties.hpp"
#include "mod/engine/engine_wrappers.hpp"
#include "mod/identity/character_visuals.hpp"
#include "mod/identity/identity_asset_paths.hpp"
#include "mod/identity/identity_definitions.hpp"
#include "mod/identity/local_identity_body.hpp"
#include "mod/identity/identity_services.hpp"
#include "modhost/unreal.hpp"

namespace VekMP {

using RC::Unreal::UObject;

namespace {

// These names serve both as instance parameters and as property names on the visual definition. A
// generation walks the list twice, first to set each one to None, then to write what the
// definition asks for.
constexpr std::array<std::u16string_view, 22> kClothingParameters = {
    u"Clothes", u"Shirt", u"Armor", u"Forearm_L", u"Forearm_R", u"hand_l", u"hand_r", u"Hands", u"Belt", u"Bag", u"Pants",
    u"LegProtection_L", u"LegProtection_R", u"LegProtections", u"Boot_L", u"Boot_R", u"Boots", u"Skirt", u"Fur", u"Necklace",
    u"Accessories", u"Poncho"};

std::u16string remote_identity_mesh_num(std::uint64_t v) {
    const std::string text = std::to_string(v);
    return {text.begin(), text.end()};
}

// Control characters, non-ASCII units and double quotes become a question mark, so the text cannot
// break out of the quotes the trace line puts around it. The loop goes by UTF-16 unit, so a
// character made of a surrogate pair gives two marks.
std::string remote_identity_mesh_narrow(std::u16string_view text) {
    std::string out;
    for (char16_t c : text) out.push_back(c >= 0x20 && c < 0x7F && c != u'"' ? static_cast<char>(c) : '?');
    return out;
}

std::u16string remote_identity_mesh_object_path(UObject* object) { return path_from_full_name(full_name_or_none(object)); }

// The record's results of a previous attempt are dropped (the pins with them).
void clear_attempt(IdentityMeshCacheRecord& r) {
    // The attempt count, the private visuals component and the skin, body and head key are left
    // alone: the count has to survive for the limit per key to work, and the component is reused
    // by the next attempt.
    unpin_object_from_root_set(r.mutable_clone);
    unpin_object_from_root_set(r.generated_mesh);
    r.state = IdentityMeshCacheRecord::kIdle;
    r.visual_definition = r.identity_visual_definition = nullptr;
    r.mutable_asset = r.gto_asset = r.prebaked_mesh = nullptr;
    r.observed_mesh = nullptr;
    r.first_observed_at_ms = r.last_mesh_change_at_ms = r.quiet_since_ms = 0;
    r.definition_slot_writes = 0;
    r.system_queries = r.system_query_failures = 0;
    r.mesh_stable_polls = r.completion_fence_polls = 0;
    r.armor_option_verified = r.named_head_option_preserved = r.identity_prebaked_accepted = false;
    r.system_query_available = r.update_observed = r.update_complete = false;
    for (std::u16string* text : {&r.armor_class, &r.visual_definition_path, &r.identity_visual_definition_path, &r.mutable_asset_path, &r.gto_asset_path,
                                 &r.prebaked_mesh_path, &r.requested_face_name, &r.readback_face_name, &r.requested_armor_option,
                                 &r.readback_armor_option, &r.requested_clothes_option, &r.readback_clothes_option,
                                 &r.requested_head_option, &r.readback_head_option, &r.observed_mesh_path, &r.generated_mesh_path})
        text->clear();
    r.stage = u"retrying";
}

// An attempt that failed: retry wait, stage words, failure counted.
bool fail_attempt(RemoteIdentityState& s, IdentityMeshCacheRecord& r, double now, std::u16string_view record_stage,
                  std::u16string_view player_stage) {
    // The attempt itself was already counted when generation began, so this sets just the wait.
    // The false result lets generate_remote_identity_mesh return the call directly.
    r.state = IdentityMeshCacheRecord::kRetryWait;
    r.retry_at_ms = now + kGenerationRetryMs;
    r.stage = record_stage;
    s.stage = player_stage;
    ++s.resolve_failures;
    return false;
}

// For preconditions that may be met later: the record gets no retry time and neither an attempt
// nor a failure is counted, so the next pass tries again after the usual 200 ms.
bool wait(RemoteIdentityState& s, std::u16string_view stage) {
    s.stage = stage;
    return false;
}

// A dead mesh or an empty path leaves the resolved indices as they were. The early return in
// update_remote_identity_mesh then does not apply on their account, and a later pass comes back
// here.
void publish(RemoteIdentityState& s, std::uint8_t armor, std::uint8_t body, std::uint8_t head, UObject* mesh, const std::u16string& path) {
    if (!is_live_object(mesh) || path.empty()) {
        ++s.resolve_failures;
        return;
    }
    s.appearance_asset = mesh;
    s.resolved_catalog_index = armor;
    s.resolved_body_catalog_index = body;
    s.resolved_head_catalog_index = head;
    s.asset_path = path;
    s.appearance_pass_at_ms = 0;
    s.stage = u"asset-ready";
    write_engine_main_log(u"remote armor asset ready: " + path);
}

void time_out(RemoteIdentityState& s, IdentityMeshCacheRecord& r, double now, std::u16string_view record_stage, std::u16string_view player_stage) {
    fail_attempt(s, r, now, record_stage, player_stage);
}

// Moves a generating record towards ready, one check per call: the update must have ended, a mesh
// must exist, it must stay the same for a while, match its customizable object and be pinned. Each
// unmet check stores its stage and returns, so the next poll starts again from the top with the
// counters kept in the record.
void poll(RemoteIdentityState& s, IdentityMeshCacheRecord& r, std::uint8_t armor, std::uint8_t body, std::uint8_t head, double now,
          const RemoteIdentityContext& context) {
    if (now < r.next_poll_at_ms) return;
    r.next_poll_at_ms = now + 100;
    // Measured from the start of the generation, not from the last progress. The 30000 ms limit is
    // tested where the update query gives no answer and where no mesh is there yet.
    const double elapsed = now - r.requested_at_ms;
    ++r.system_queries;
    const auto both = [&](std::u16string_view record_stage, std::u16string_view player_stage) {
        r.stage = record_stage;
        s.stage = player_stage;
    };
    // An empty result means the query could not be answered, which differs from false, the answer
    // that no update is running. Treating it as false would start the quiet time too early.
    const std::optional<bool> updating = query_mutable_instance_updating(r.mutable_clone);
    if (!updating) {
        ++r.system_query_failures;
        r.system_query_available = false;
        if (elapsed >= 30000) {
            time_out(s, r, now, u"mutable-system-query-timeout", u"mutable-system-query-timeout");
        } else {
            both(u"mutable-system-query-pending", u"mutable-system-query-pending");
        }
        return;
    }
    r.system_query_available = true;
    // Quiet time and both counters go back to zero, because a mesh seen before or during an update
    // may still be replaced. The settling test then needs fresh polls after the update ends, even
    // if the mesh pointer stays the same.
    if (*updating) {
        r.update_observed = true;
        r.update_complete = false;
        r.quiet_since_ms = 0;
        r.mesh_stable_polls = r.completion_fence_polls = 0;
        both(u"mutable-update-active", u"mutable-update-active");
        return;
    }
    // The first poll that finds the update over starts the quiet time and counts as 1; later ones
    // add to it, and the count stops at 65535.
    if (!r.update_complete) {
        r.update_complete = true;
        r.quiet_since_ms = now;
        r.completion_fence_polls = 1;
    } else if (r.completion_fence_polls < 65535) {
        ++r.completion_fence_polls;
    }
    UObject* mesh = call_ufunction_int_arg_returning_object(r.mutable_clone, u"GetSkeletalMesh", u"ComponentIndex", 0);
    if (!is_live_object(mesh)) {
        if (elapsed >= 30000) {
            time_out(s, r, now, u"generation-timeout", u"mutable-generation-timeout");
        } else {
            both(u"generation-pending", u"mutable-generation-pending");
        }
        return;
    }
    const std::u16string path = remote_identity_mesh_object_path(mesh);
    // Another mesh restarts the stability count at 1, while the first-seen time is kept once it is
    // set, with 0 standing for not yet seen.
    if (mesh != r.observed_mesh) {
        r.observed_mesh = mesh;
        r.observed_mesh_path = path;
        if (r.first_observed_at_ms == 0) r.first_observed_at_ms = now;
        r.last_mesh_change_at_ms = now;
        r.mesh_stable_polls = 1;
        both(u"mutable-complete-mesh-settling", u"mutable-complete-mesh-settling");
        return;
    }
    if (r.mesh_stable_polls < 65535) ++r.mesh_stable_polls;
    // Time and counts must all agree. If generation starts at 1000 and passes come every 200 ms, a
    // finished mesh first seen at 1200 gives a quiet time of 0 and counts of 1 and 1, so it
    // settles; at 1400 the values are 200, 2 and 2, and it goes on.
    if (!(now - r.quiet_since_ms >= 150 && r.completion_fence_polls >= 2 && r.mesh_stable_polls >= 2)) {
        both(u"mutable-complete-mesh-settling", u"mutable-complete-mesh-settling");
        return;
    }
    // A record that holds its customizable object takes only a mesh of that object's family (a
    // remote attempt holds the object it was built from).
    if (is_live_object(r.mutable_asset) && !r.mutable_asset_path.empty()) {
        std::u16string object_path, mesh_path, reason;
        if (!check_generated_mesh_provenance(r.mutable_clone, mesh, r.mutable_asset, r.mutable_asset_path, object_path, mesh_path, reason)) {
            // The record is parked by hand here because the reason from the check serves as the
            // stage of both record and player.
            r.state = IdentityMeshCacheRecord::kRetryWait;
            r.retry_at_ms = now + kGenerationRetryMs;
            both(reason, reason);
            ++s.resolve_failures;
            if (context.visual_trace)
                context.visual_trace("mesh-provenance-rejected", r.private_visuals_component, r.mutable_clone, r.visual_definition, mesh);
            write_engine_main_log(u"remote named identity mesh rejected: " + reason);
            return;
        }
        // The path the check read back replaces the stored one, so the record names the object as
        // the engine reports it.
        r.mutable_asset_path = object_path;
    }
    // The pin comes before the record takes the mesh, since garbage collection could otherwise
    // destroy an object that nothing in the engine refers to. When pinning fails the state stays
    // generating, so the next poll tries the same mesh again.
    if (pin_object_in_root_set(mesh) == nullptr) {
        both(u"generated-mesh-root-failed", u"mutable-generated-mesh-root-failed");
        ++s.resolve_failures;
        return;
    }
    // The old mesh is released just when it is a different one; otherwise this would undo the pin
    // taken above.
    if (r.generated_mesh != mesh) unpin_object_from_root_set(r.generated_mesh);
    r.generated_mesh = mesh;
    r.generated_mesh_path = path;
    r.state = IdentityMeshCacheRecord::kReady;
    r.stage = u"ready";
    s.mutable_ready_catalog_index = armor;
    s.stage = u"mutable-generated-mesh-ready";
    write_engine_main_log(u"remote armor Mutable mesh ready: " + path);
    // This runs last, and on success its asset-ready stage replaces the one set a few lines
    // before.
    publish(s, armor, body, head, r.generated_mesh, r.generated_mesh_path);
}

}  // namespace

// Returns true when the record is ready, already generating or newly started, and false when it
// waits or failed, with the reason in the player's stage. The checks run from cheap to costly:
// cached states first, then the local player's objects, then the assets, and the clone is made
// after all of them have passed.
bool generate_remote_identity_mesh(RemoteIdentityState& s, std::uint8_t armor, const RemoteIdentityContext& context) {
    const std::uint8_t body = s.remote_player_appearance_known ? s.remote_body_catalog_index : 0;
    const std::uint8_t head = s.remote_player_appearance_known ? s.remote_head_catalog_index : 0;
    const std::uint8_t skin = s.remote_skin_catalog_index;
    IdentityMeshCacheRecord& r = s.identity_mesh_cache[armor];
    // Records are stored by armor, so skin, body and head complete the key. A change in any of
    // them makes the old mesh wrong for this player and resets the record before the new key is
    // stored.
    if (r.skin_index != skin || r.body_index != body || r.head_index != head) reset_identity_visual_record(r);
    r.skin_index = skin;
    r.body_index = body;
    r.head_index = head;

    const std::uint8_t body_preset = map_skin_to_body_index(s.remote_player_appearance_known, body, s.remote_skin_known, skin);
    const std::u16string face(identity_face_name(body_preset));
    if (face.empty()) return wait(s, u"mutable-face-index-invalid");
    const double now = now_ms();
    // Read before clear_attempt, which overwrites both the state and the stage this depends on. A
    // wait for a preload is not held to the attempt limit and does not use up an attempt, though
    // its retry time still applies.
    const bool preload_pending = r.state == IdentityMeshCacheRecord::kRetryWait && r.stage == u"identity-mutable-preload-pending";

    if (r.state == IdentityMeshCacheRecord::kReady && is_live_object(r.generated_mesh)) {
        s.mutable_ready_catalog_index = armor;
        return true;
    }
    // A running generation is left alone and the caller goes on polling it. If its clone has died,
    // the record falls through, is cleared and starts again.
    if (r.state == IdentityMeshCacheRecord::kGenerating && is_live_object(r.mutable_clone)) {
        s.mutable_requested_catalog_index = armor;
        return true;
    }
    // Two attempts per identity key: after the second failure the record waits until a new key resets it.
    if (r.state == IdentityMeshCacheRecord::kRetryWait && ((r.attempts >= kGenerationAttemptsPerKey && !preload_pending) || now < r.retry_at_ms))
        return wait(s, u"mutable-generation-retry-wait");
    // From here on the record is idle, so a precondition missed below is tried again on the next
    // pass without the retry delay.
    if (r.state != IdentityMeshCacheRecord::kIdle) clear_attempt(r);

    UObject* pawn = is_live_object(context.local_pawn) ? context.local_pawn : nullptr;
    if (pawn == nullptr && context.resolve_local_pawn) pawn = context.resolve_local_pawn();
    if (!is_live_object(pawn)) return wait(s, u"mutable-local-player-pending");
    UObject* visuals = local_visuals_component(pawn);
    if (visuals == nullptr) return wait(s, u"mutable-local-visuals-pending");
    // Created once per record and kept across attempts; a new one is made when the engine has
    // destroyed the old.
    if (!is_live_object(r.private_visuals_component)) r.private_visuals_component = create_private_visuals_component(visuals, pawn);
    if (r.private_visuals_component == nullptr) return wait(s, u"mutable-generator-create-failed");
    if (context.visual_trace) context.visual_trace("generator-ready", r.private_visuals_component, nullptr, nullptr, nullptr);
    UObject* instance = read_object_property(visuals, u"m_CustomizableObjectInstance");
    // The context must carry a cache, as it is dereferenced without a test. Its definitions are
    // read again just when the stored object is no longer live.
    RemoteGenerationCache& cache = *context.cache;
    if (!is_live_object(cache.local_definition)) cache.local_definition = read_object_property(visuals, u"m_charDef");
    if (!is_live_object(instance) || !is_live_object(cache.local_definition)) return wait(s, u"mutable-local-identity-pending");
    // This definition supplies a named face's prebaked assets further down; the clone itself is
    // initialized with the local player's definition.
    UObject* source = find_character_definition(body_preset, s.remote_skin_known, skin, cache.local_definition);
    if (source == nullptr) return wait(s, u"mutable-identity-source-definition-pending");
    if (!is_live_object(cache.default_visual_definition)) cache.default_visual_definition = character_visuals_definition(cache.local_definition);
    if (cache.default_visual_definition == nullptr) return wait(s, u"mutable-default-visual-definition-pending");
    UObject* definition = nullptr;
    std::u16string class_text;
    // Armor 0 has no class of its own and takes the local character's default visuals.
    if (armor == 0) {
        definition = cache.default_visual_definition;
        class_text = u"character-default";
    } else {
        class_text = armor_class_name(armor);
        definition = armor_visual_definition_for_class(class_text);
        if (definition == nullptr) return wait(s, u"mutable-armor-visual-definition-pending");
    }

    // Counted after the preconditions, so waiting for the local player or a definition costs no
    // attempt. The count stops at 255.
    if (!preload_pending && r.attempts < 255) ++r.attempts;
    r.identity_visual_definition = nullptr;
    r.mutable_asset = r.gto_asset = r.prebaked_mesh = nullptr;
    r.mutable_asset_path.clear();
    r.gto_asset_path.clear();
    r.prebaked_mesh_path.clear();
    r.identity_prebaked_accepted = false;
    // Presets 1 to 74 need prebaked assets as well; with 0, or 75 and above, the whole block is
    // skipped and the record keeps no prebaked mesh.
    const bool named = body_preset >= 1 && body_preset <= 74;
    if (named) {
        r.identity_visual_definition = character_visuals_definition(source);
        if (r.identity_visual_definition == nullptr)
            return fail_attempt(s, r, now, u"identity-visual-definition-pending", u"mutable-identity-visual-definition-pending");
        const IdentityAssetResolution resolution = resolve_identity_prebaked_assets(r.identity_visual_definition, face);
        if (!prebaked_assets_complete(resolution)) {
            // The result is dropped because the trace below still has to run before this returns
            // false.
            fail_attempt(s, r, now, resolution.status, u"prebaked-identity-assets-rejected");
            // Limits the long trace to the first two attempts, so repeated retries do not flood
            // it.
            if (r.attempts <= 2 && context.trace) {
                const auto quoted = [](std::string_view label, std::u16string_view text) {
                    return " " + std::string(label) + "=\"" + remote_identity_mesh_narrow(text) + "\"";
                };
                context.trace("event=identity-asset-rejected player=" + std::to_string(context.player_id) +
                              " appearanceSequence=" + std::to_string(s.remote_body_head_sequence) +
                              " armorSequence=" + std::to_string(s.remote_sequence) + " armor=" + std::to_string(armor) +
                              " skin=" + std::to_string(skin) + " body=" + std::to_string(body) + " head=" + std::to_string(head) +
                              " attempt=" + std::to_string(r.attempts) + quoted("stage", resolution.status) +
                              quoted("expectedGto", resolution.gto_path) +
                              quoted("actualGto", resolution.gto_readback.value_or(u"<unavailable>")) +
                              quoted("expectedPrebaked", resolution.prebaked_path) +
                              quoted("actualPrebaked", resolution.prebaked_readback.value_or(u"<unavailable>")));
            }
            return false;
        }
        // ready_generated_head in remote_head_visual.cpp requires this flag along with the two
        // assets stored below before it hands out the prebaked mesh for the layered head.
        r.identity_prebaked_accepted = true;
        r.character_definition = source;
        r.gto_asset = resolution.gto_object;
        r.mutable_asset = resolution.customizable_object;
        r.mutable_asset_path = resolution.mutable_path;
        // A definition that names no Mutable path: the customizable object of the face's body family.
        if (r.mutable_asset == nullptr)
            r.mutable_asset = find_family_customizable_object(r.identity_visual_definition, instance, face, r.mutable_asset_path);
        r.prebaked_mesh = resolution.baked_mesh;
        r.gto_asset_path = resolution.gto_path;
        r.prebaked_mesh_path = resolution.prebaked_path;
    }

    // All later writes go to this clone, so the local player's own instance is not dressed by
    // them. It is pinned at once because nothing else may hold it while the update runs over
    // several ticks.
    UObject* clone = pin_object_in_root_set(call_ufunction_returning_object(instance, u"Clone"));
    if (clone == nullptr) {
        return named ? fail_attempt(s, r, now, u"identity-fresh-instance-create-failed", u"mutable-identity-fresh-instance-create-failed")
                     : fail_attempt(s, r, now, u"clone-failed", u"mutable-clone-failed");
    }
    // The former clone is released after the new one exists, so a failed Clone call leaves the
    // record's pointer as it was.
    unpin_object_from_root_set(r.mutable_clone);
    r.mutable_clone = clone;
    // A named face of another body family: the clone is pointed at that family's customizable
    // object before it is dressed, and must answer with it.
    if (named && is_live_object(r.mutable_asset) && call_ufunction_returning_object(clone, u"GetCustomizableObject") != r.mutable_asset &&
        (!call_ufunction_with_object_param(clone, u"SetObject", u"InObject", r.mutable_asset) ||
         call_ufunction_returning_object(clone, u"GetCustomizableObject") != r.mutable_asset))
        return fail_attempt(s, r, now, u"identity-family-object-rejected", u"mutable-identity-family-object-rejected");
    if (context.visual_trace) context.visual_trace("instance-ready", r.private_visuals_component, clone, definition, nullptr);
    r.slot_reset_writes = r.definition_slot_writes = 0;
    r.armor_option_verified = r.named_head_option_preserved = false;
    r.armor_class = class_text;
    r.visual_definition_path = remote_identity_mesh_object_path(definition);
    r.requested_face_name = face;
    for (std::u16string* text : {&r.readback_face_name, &r.requested_armor_option, &r.readback_armor_option, &r.requested_clothes_option,
                                 &r.readback_clothes_option, &r.requested_head_option, &r.readback_head_option})
        text->clear();
    // Clearing comes before dressing because empty slots of the definition are skipped below: a
    // clone that brought a poncho along would otherwise keep it under an armor that names none.
    for (std::u16string_view parameter : kClothingParameters)
        if (set_int_parameter_selected_option(clone, parameter, u"None")) ++r.slot_reset_writes;
    // A named record already holds the definition of its face and must not lose it here.
    if (!named) r.character_definition = cache.local_definition;
    r.visual_definition = definition;
    // The call's own success is not enough; the identity is read back from the component and the
    // clone, and a mismatch fails the attempt in the same way.
    if (!static_customizable_object_init(r.private_visuals_component, pawn, clone, cache.local_definition, definition) ||
        !read_character_visuals_identity(r.private_visuals_component, clone, cache.local_definition, definition, u"NH", false))
        return fail_attempt(s, r, now, u"vek-static-init-failed", u"mutable-vek-static-init-failed");
    r.readback_face_name = read_string_property(r.private_visuals_component, u"m_faceName").value_or(u"");
    if (context.visual_trace) context.visual_trace("vek-init-ready", r.private_visuals_component, clone, definition, nullptr);

    // One bad slot does not end the loop, so the remaining slots are still written and the Armor
    // and Clothes readbacks are recorded; the verdict falls after the loop.
    bool all_match = true;
    for (std::u16string_view parameter : kClothingParameters) {
        const std::u16string value = read_string_property(definition, parameter).value_or(u"");
        if (value.empty()) continue;
        if (!set_int_parameter_selected_option(clone, parameter, value)) {
            all_match = false;
            continue;
        }
        // Counts writes the clone accepted, even if the readback then differs. With 5 slots named
        // and 1 refused, the count is 4 and the match flag is false.
        ++r.definition_slot_writes;
        const std::u16string readback = get_int_parameter_selected_option(clone, parameter).value_or(u"");
        if (readback != value) all_match = false;
        if (parameter == u"Armor") {
            r.requested_armor_option = value;
            r.readback_armor_option = readback;
        } else if (parameter == u"Clothes") {
            r.requested_clothes_option = value;
            r.readback_clothes_option = readback;
        }
    }
    // An armor that wrote no slot would look the same as no armor, so it fails; the character
    // default may leave every slot empty.
    if (r.definition_slot_writes == 0 && armor != 0)
        return fail_attempt(s, r, now, u"visual-definition-has-no-mutable-slots", u"mutable-visual-definition-slots-missing");
    r.requested_head_option = u"Head_01";
    // On a slot mismatch the head name is not read at all, and its readback stays empty from the
    // reset above.
    if (!all_match || !read_identity_definition_name(r.private_visuals_component, clone, 0, r.readback_head_option))
        return fail_attempt(s, r, now, u"definition-slot-readback-mismatch", u"mutable-definition-slot-readback-mismatch");
    r.armor_option_verified = true;
    // The call just requests the update; the mesh appears later, which is why everything poll
    // measures is reset below.
    if (!call_ufunction_with_bool_params(clone, u"UpdateSkeletalMeshAsync", u"bIgnoreCloseDist", true, u"bForceHighPriority", true))
        return fail_attempt(s, r, now, u"async-update-failed", u"mutable-async-update-failed");

    // The previous result loses its pin once the new update has been accepted.
    unpin_object_from_root_set(r.generated_mesh);
    r.observed_mesh = nullptr;
    r.requested_at_ms = now;
    r.first_observed_at_ms = r.last_mesh_change_at_ms = r.quiet_since_ms = 0;
    // The first poll is due 100 ms after the start. The caller polls in this same pass with a time
    // taken earlier, so that call returns at once.
    r.next_poll_at_ms = now + 100;
    r.retry_at_ms = 0;
    r.system_queries = r.system_query_failures = 0;
    r.mesh_stable_polls = r.completion_fence_polls = 0;
    r.system_query_available = r.update_observed = r.update_complete = false;
    r.observed_mesh_path.clear();
    r.generated_mesh_path.clear();
    r.state = IdentityMeshCacheRecord::kGenerating;
    r.stage = u"generating";
    s.mutable_requested_catalog_index = armor;
    // No armor counts as ready while the new mesh is being built, even if another one was ready
    // before.
    s.mutable_ready_catalog_index = kNoCatalogIndex;
    // The count tells generations apart for the head step, which passes it on with its layer
    // request and takes 0 as none started yet.
    ++s.mutable_generation;
    s.stage = u"mutable-generation-started";
    if (context.visual_trace) context.visual_trace("generation-started", r.private_visuals_component, clone, r.visual_definition, nullptr);
    write_engine_main_log(u"remote armor Mutable generation started catalog=" + remote_identity_mesh_num(armor) + u" skin=" + remote_identity_mesh_num(skin) + u" body=" +
                          remote_identity_mesh_num(body) + u" head=" + remote_identity_mesh_num(head) + u" face=" + r.requested_face_name + u" source=" +
                          full_name_or_none(source) + u" faceReadback=" + r.readback_face_name + u" headOption=" +
                          r.readback_head_option + u" namedHeadPreserved=false class=" + class_text + u" generation=" +
                          remote_identity_mesh_num(s.mutable_generation) + u" resetSlots=" + remote_identity_mesh_num(static_cast<std::uint64_t>(r.slot_reset_writes)) +
                          u" definitionSlots=" + remote_identity_mesh_num(static_cast<std::uint64_t>(r.definition_slot_writes)) + u" armorOption=" +
                          r.requested_armor_option + u" armorReadback=" + r.readback_armor_option + u" clothesOption=" +
                          r.requested_clothes_option + u" clothesReadback=" + r.readback_clothes_option);
    return true;
}

void update_remote_identity_mesh(RemoteIdentityState& s, const RemoteIdentityContext& context) {
    if (!remote_identity_mesh_wanted(s)) return;
    const std::uint8_t body = s.remote_player_appearance_known ? s.remote_body_catalog_index : 0;
    const std::uint8_t head = s.remote_player_appearance_known ? s.remote_head_catalog_index : 0;
    const std::uint8_t armor = s.remote_armor_catalog_index;
    // Nothing is left to do while the published mesh fits the wanted indices and is live. If the
    // engine destroys it, the liveness test fails and the mesh is published or built again.
    if (s.resolved_catalog_index == armor && s.resolved_body_catalog_index == body && s.resolved_head_catalog_index == head &&
        is_live_object(s.appearance_asset))
        return;
    const double now = now_ms();
    // A retry time of 0 means none is set. After a pass at 5000 the next one runs at 5200 or
    // later, which also makes the 100 ms poll interval effectively 200.
    if (s.appearance_retry_at_ms > 0 && s.appearance_retry_at_ms > now) return;
    s.appearance_retry_at_ms = now + 200;
    ++s.resolve_attempts;
    // Indices 0 to 24 are accepted. The test stands before the cache is indexed by armor, which
    // happens here and in generate_remote_identity_mesh without another check.
    if (armor > 24) {
        s.stage = u"catalog-index-invalid";
        ++s.resolve_failures;
        return;
    }
    if (!generate_remote_identity_mesh(s, armor, context)) return;
    IdentityMeshCacheRecord& r = s.identity_mesh_cache[armor];
    // Reached when an earlier generation for the same key is still live, for instance after the
    // player switches from armor 3 to 5 and back to 3: the mesh is published without a new update.
    if (r.state == IdentityMeshCacheRecord::kReady && is_live_object(r.generated_mesh)) {
        s.mutable_ready_catalog_index = armor;
        s.stage = u"mutable-mesh-cache-hit";
        publish(s, armor, body, head, r.generated_mesh, r.generated_mesh_path);
    } else if (r.state == IdentityMeshCacheRecord::kGenerating) {
        poll(s, r, armor, body, head, now, context);
        // The state was generating before the poll, so ready here means it finished in this very
        // pass, and the trace is written once per generation.
        if (r.state == IdentityMeshCacheRecord::kReady && context.visual_trace)
            context.visual_trace("mesh-ready", r.private_visuals_component, r.mutable_clone, r.visual_definition, r.generated_mesh);
    }
}

}  // namespace VekMP
