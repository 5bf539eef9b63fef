// The identity presentation passes of the mod object: each hands the selected record's identity
// fields, its proxy, the local pawn and the mod's shared generation objects to mod/identity.
#include <algorithm>

#include "mod/bridge/bridge_services.hpp"
#include "mod/core/native_mod.hpp"
#include "mod/core/remote_link.hpp"
#include "mod/engine/engine_calls.hpp"
#include "mod/engine/engine_components.hpp"
#include "mod/engine/engine_objects.hpp"
#include "mod/identity/identity_overlays.hpp"
#include "mod/engine/engine_wrappers.hpp"
#include "mod/identity/customization_materials.hpp"
#include "mod/identity/identity_helpers.hpp"
#include "mod/identity/monster_proxies.hpp"
#include "mod/identity/nameplates.hpp"
#include "mod/identity/remote_head_visual.hpp"
#include "mod/identity/remote_identity_mesh.hpp"
#include "mod/remote/magic/remote_spell.hpp"
#include "mod/items/magic/projectile_visuals.hpp"
#include "mod/items/remote/ranged_visual_state.hpp"
#include "mod/identity/replacement_gate.hpp"
#include "mod/remote/appearance/remote_appearance.hpp"
#include "mod/remote/ranged/ranged_visual.hpp"
#include "mod/remote/remote_proxy.hpp"
#include "mod/remote/remote_services.hpp"
#include "mod/remote/remote_state.hpp"
#include "mod/world/world_state.hpp"
#include "platform/time/time.hpp"
#include "modhost/unreal.hpp"

namespace VekMP {

void update_remote_identity_mesh(VekNativeMod& mod) {
    // An id of 0 means that no player is selected. The passes here test it before they ask for the
    // selected record.
    if (mod.session.registry.selected_player_id() == 0) return;
    RemotePlayerState& record = mod.session.selected_player_state();
    if (!remote_identity_mesh_wanted(record.identity)) return;  // a settled look: no context made
    RemoteIdentityContext context;
    context.player_id = record.player_id;
    context.local_pawn = mod.local_pawn;
    // The stored pawn may be gone by the time it is used, so the context also carries a way to
    // look it up again, which costs nothing unless it is called.
    context.resolve_local_pawn = [&mod] { return resolve_local_player_pawn(mod); };
    // This cache belongs to the mod and outlives the pass. Its local_definition is also what
    // fill_appearance_services hands to the appearance step as the definition source.
    context.cache = &mod.local_identity.remote_generation;
    context.trace = [&mod](std::string_view text) {
        append_tick_log_line(mod.config.runtime_folder / EventLogName::kRemoteVisualTrace, text);
    };
    context.visual_trace = [&mod](std::string_view stage, RC::Unreal::UObject* generator, RC::Unreal::UObject* instance,
                                  RC::Unreal::UObject* definition, RC::Unreal::UObject* mesh) {
        append_identity_visual_trace(mod, "remote", stage, generator, instance, definition, mesh);
    };
    // Picks the overload in mod/identity by its argument types. The context and its callbacks hold
    // references to the mod and live only for this call.
    update_remote_identity_mesh(record.identity, context);
}

namespace {

// The selected record's head context: its proxy, the customization table and the mod's class slot.
RemoteHeadContext remote_head_context(VekNativeMod& mod, RemotePlayerState& record) {
    RemoteHeadContext c;
    c.player_id = record.player_id;
    // Carried next to player_id because the two can differ: clear_remote_identity_head_visual
    // builds this context for whatever record its caller passes, selected or not.
    c.selected_player_id = mod.session.registry.selected_player_id();
    c.proxy = static_cast<RC::Unreal::UObject*>(record.proxy_actor);
    c.table = mod.customization_table.get();
    // While the game thread id is still 0, it counts as unknown and the answer is false, so work
    // tied to that thread is not allowed too early.
    c.on_game_thread = mod.game_thread_id != 0 && current_thread_id() == mod.game_thread_id;
    // A pointer to the mod's slot and not its value, so a class found during one pass can be kept
    // for later passes and other players.
    c.class_slot = &mod.local_identity.remote_head_component_class;
    c.now = remote_now_ms();
    // The gate is filled in anew at each call, so it sees the thread, selection and proxy of that
    // moment and not those from when the context was made. The record is held by reference and
    // must outlive the context.
    c.apply_replacement_overrides = [&mod, &record](RC::Unreal::UObject* mesh, RC::Unreal::UObject* display) {
        ReplacementGateInputs gate;
        gate.game_thread = mod.game_thread_id;
        gate.current_thread = current_thread_id();
        gate.selected_player = mod.session.registry.selected_player_id();
        gate.proxy = static_cast<RC::Unreal::UObject*>(record.proxy_actor);
        gate.table = mod.customization_table.get();
        return apply_visual_replacement_overrides(gate, record.player_id, mesh, display);
    };
    return c;
}

// The appearance step's services: the head context they use is kept in `head`.
void fill_appearance_services(VekNativeMod& mod, RemotePlayerState& record, RemoteHeadContext& head, AppearanceServices& services) {
    // Must be filled first: the override callback is taken from it below, and two of the callbacks
    // keep a reference to it. The caller therefore has to keep `head` alive for as long as the
    // services are used.
    head = remote_head_context(mod, record);
    services.definition_source = mod.local_identity.remote_generation.local_definition;
    // Clears both places where spell visuals live: the presentation held with the items and each
    // projectile slot of the record.
    services.clear_spell_visuals = [&record] {
        clear_remote_spell_presentation(record.items.spell);
        for (SpellProjectileSlot& slot : record.spell_projectiles) clear_spell_projectile(slot);
    };
    services.hide_ranged_visuals = [&record] { hide_remote_ranged_for_mesh_swap(record.items.ranged, record.nocked_arrow); };
    services.clear_ranged_generations = [&record] {
        clear_remote_ranged_bound_generations(record.items.ranged, record.nocked_arrow);
    };
    // Both flags are raised together, so the ranged item and its quiver are each attached afresh
    // after the body mesh has changed.
    services.mark_ranged_reattach = [&record] { record.items.ranged.refresh = record.items.ranged.quiver_refresh = true; };
    services.update_head_body = [&record, &head](RC::Unreal::UObject* mesh, RC::Unreal::UObject* display) {
        return prepare_remote_customization_for_mesh_swap(record.identity, head, mesh, display);
    };
    services.clear_head_visual = [&record, &head] { return clear_remote_identity_head_visual(record.identity, head); };
    services.apply_replacement_overrides = head.apply_replacement_overrides;
    // The first and last arguments land in the trace's generator and mesh positions, so applied
    // looks share the line layout of the identity mesh pass.
    services.trace_applied = [&mod](RC::Unreal::UObject* visuals, RC::Unreal::UObject* instance, RC::Unreal::UObject* definition,
                                   RC::Unreal::UObject* display) {
        append_identity_visual_trace(mod, "remote", "applied", visuals, instance, definition, display);
    };
}

}  // namespace

// The selected player's look on its proxy; the customization's owned materials are handed over
// before the replacement body mesh is set and given back before it is committed.
void update_remote_appearance_visual(VekNativeMod& mod) {
    if (mod.session.registry.selected_player_id() == 0) return;
    RemotePlayerState& record = mod.session.selected_player_state();
    // The services (and their head context) are made only for a look that waits: the step answers
    // the others at once.
    if (!remote_appearance_pending(record)) {
        // A settled look still has its bound mesh noted, taken from the locomotion state of the
        // same player, so this cheap path keeps the record in step with the mesh in use.
        note_settled_remote_appearance(record, remote_presentation_of(mod).of(record.player_id).locomotion.bound_mesh);
        return;
    }
    // Declared before the services so that it is destroyed after them; their callbacks refer to
    // it.
    RemoteHeadContext head;
    AppearanceServices services;
    fill_appearance_services(mod, record, head, services);
    update_remote_appearance_visual(remote_context(mod), record, services);
}

void update_remote_identity_head_visual(VekNativeMod& mod) {
    if (mod.session.registry.selected_player_id() == 0) return;
    RemotePlayerState& record = mod.session.selected_player_state();
    auto* proxy = static_cast<RC::Unreal::AActor*>(record.proxy_actor);
    // Without a live proxy there is no body to carry a head, so the pass leaves the head state as
    // it is.
    if (!is_live_object(proxy)) return;
    // The body as the tick's proxy pass found it (looked up again only if it is gone since); a
    // settled native head needs no context.
    RC::Unreal::UObject* body = resolve_current_remote_proxy_mesh(remote_context(mod), record, proxy);
    if (remote_native_head_settled(record.identity, body)) return;
    RemoteHeadContext c = remote_head_context(mod, record);
    c.body = body;
    // Set whatever the lookup returned, so that a null body counts as looked up and not as still
    // to be searched for.
    c.body_found = true;
    update_remote_identity_head_visual(record.identity, c);
}

// Works on the record it is given and does not ask whether a player is selected, so it can also
// clean up a player who is no longer the selected one.
bool clear_remote_identity_head_visual(VekNativeMod& mod, RemotePlayerState& record) {
    return clear_remote_identity_head_visual(record.identity, remote_head_context(mod, record));
}

bool clear_local_identity_head_visual(VekNativeMod& mod) {
    // A pawn that is gone becomes null, and so does its body, but the restore below still runs:
    // the head overlay state and the customization entry have to be given back even without a
    // pawn.
    RC::Unreal::UObject* pawn = is_live_object(mod.local_pawn) ? mod.local_pawn : nullptr;
    RC::Unreal::UObject* body =
        pawn != nullptr ? find_component_with_name_parts(pawn, u"/Script/Engine.SkeletalMeshComponent", {u"CharacterMesh0"}) : nullptr;
    const bool game_thread = mod.game_thread_id != 0 && current_thread_id() == mod.game_thread_id;
    // The give-back is made for the session's own player id and carries the thread check, so the
    // local player's customization entry is the one released.
    return restore_identity_owned_sections(pawn, body, mod.local_identity.body.head_overlay,
                                           head_customization_give_back(mod.customization_table.get(), mod.session.player_id, game_thread));
}

void update_remote_customization(VekNativeMod& mod) {
    if (mod.session.registry.selected_player_id() == 0) return;
    RemotePlayerState& record = mod.session.selected_player_state();
    // A player without a live customization entry needs no context.
    if (!remote_customization_held(mod.customization_table.get(), record.player_id)) return;
    // The full head context is built here although only the customization changes, because that
    // step needs the same proxy, table, thread flag and class slot as the head pass.
    update_remote_customization(record.identity, remote_head_context(mod, record));
}

}  // namespace VekMP

namespace VekMP {

// The selected remote player's nameplate: its record, name and label from the session.
void update_remote_nameplates(VekNativeMod& mod) {
    if (mod.session.registry.selected_player_id() == 0) return;
    RemotePlayerState& record = mod.session.selected_player_state();
    const std::uint32_t id = record.player_id;
    auto* proxy = static_cast<RC::Unreal::UObject*>(record.proxy_actor);
    const double now = remote_now_ms();
    // A local pawn that is gone is resolved again on every pass, as before the wait below.
    RC::Unreal::UObject* local_pawn = is_live_object(mod.local_pawn) ? mod.local_pawn : resolve_local_player_pawn(mod);
    // Between attempts (every 100 ms once shown) the pass does nothing: its context is not made.
    if (nameplate_attempt_waits(record.identity.nameplate, static_cast<std::int32_t>(id), proxy, now)) return;
    NameplateContext c;
    c.id = static_cast<std::int32_t>(id);
    c.proxy = proxy;
    c.visual_ready = record.visual_ready;
    c.stale = record.snapshot_stale;
    c.in_sync_range = record.within_sync_distance;
    c.anim_instance = record.remote_anim_instance != nullptr;
    c.mounted = is_player_on_synced_mount(id);
    // Points into the session's map and is not a copy, so it is good only for this call. A player
    // without a stored name leaves the field at its default.
    if (auto it = mod.session.player_names.find(id); it != mod.session.player_names.end()) c.display_name = &it->second;
    // A positive id takes its label only from a lifecycle entry that is active, named, labelled
    // and carries the same id. If player 5 has label_known false, no label is set, even when
    // player_labels has one for 5. The else branch serves ids that are not positive as signed
    // numbers: 3000000000 becomes -1294967296 and uses player_labels.
    if (c.id > 0) {
        auto life = mod.session.player_lifecycle.find(id);
        c.label_complete = life != mod.session.player_lifecycle.end() && life->second.active && life->second.name_valid &&
                           life->second.label_known && life->second.player_id == c.id;
        if (c.label_complete) c.label = &life->second.label;
    } else if (auto label = mod.session.player_labels.find(id); label != mod.session.player_labels.end()) {
        c.label = &label->second;
    }
    // Set only when voice exists, so the callback can use the pointer without a test of its own;
    // it asks about the id copied when the context was made.
    if (mod.voice != nullptr) c.speaking = [&mod, id] { return is_voice_speaker_active(mod.voice.get(), id); };
    c.local_pawn = local_pawn;
    c.viewer = &mod.nameplate_viewer;
    c.frame = mod.dispatch_count;
    c.now = now;
    c.tick = remote_tick_ms();
    c.trace = [&mod](std::string_view text) {
        append_tick_log_line(mod.config.runtime_folder / EventLogName::kRemoteVisualTrace, text);
    };
    update_remote_nameplate(record.identity.nameplate, c);
}

void append_identity_visual_trace(VekNativeMod& mod, std::string_view scope, std::string_view stage, RC::Unreal::UObject* generator,
                                  RC::Unreal::UObject* instance, RC::Unreal::UObject* definition, RC::Unreal::UObject* mesh) {
    // Tested first, so that calls from the identity passes cost next to nothing while tracing is
    // off.
    if (!mod.local_identity.visual_trace.enabled) return;
    IdentityTraceSubject subject;
    // Compares only the first six characters, so any scope beginning with "remote" counts; a
    // shorter scope is compared whole. The subject is then the selected player's record, and with
    // nobody selected no line is written.
    if (scope.substr(0, 6) == "remote") {
        if (mod.session.registry.selected_player_id() == 0) return;
        const RemotePlayerState& record = mod.session.selected_player_state();
        const RemoteIdentityState& s = record.identity;
        subject.player_id = record.player_id;
        subject.skin = s.remote_skin_catalog_index;
        subject.body = s.remote_body_catalog_index;
        subject.head = s.remote_head_catalog_index;
        subject.armor = s.remote_armor_catalog_index;
        subject.appearance_stage = s.stage;
    } else {
        const ServerSession& s = mod.session;
        // A session id below 1 is traced as 0. Armor below likewise falls back to 0 until its
        // canonical value is known.
        subject.player_id = s.player_id >= 1 ? s.player_id : 0;
        subject.skin = s.local_skin_index;
        subject.body = s.local_body_index;
        subject.head = s.local_head_index;
        subject.armor = s.armor.canonical_known ? s.armor.canonical : 0;
        subject.appearance_stage = mod.local_identity.body.appearance_stage;
    }
    // Calls the overload that takes the subject, which receives the trace state kept in the mod.
    // The dispatch count lets lines from the same pass be matched.
    append_identity_visual_trace(mod.local_identity.visual_trace, subject, scope, stage, generator, instance, definition, mesh, now_ms(),
                                 static_cast<std::uint64_t>(mod.dispatch_count));
}

void update_server_monster_proxies(VekNativeMod& mod) {
    MonsterProxyContext c;
    // Unlike the nameplate pass, a pawn that is gone is not looked up again here; the monster pass
    // gets null instead.
    c.local_pawn = is_live_object(mod.local_pawn) ? mod.local_pawn : nullptr;
    c.now = now_ms();
    c.tick_count = mod.dispatch_count;
    // Set only when there is a world policy, since the callback dereferences it. It is used during
    // the call below, while the policy is still in place.
    if (mod.world_policy) c.protect = [&mod](RC::Unreal::UObject* actor) { protect_owned_object(*mod.world_policy, actor); };
    c.log = [](std::u16string_view line) { write_engine_main_log(line); };
    // The messages and the proxy cache belong to the mod and are passed in directly, so what this
    // pass changes in them is there for the next one.
    update_server_monster_proxies(mod.monster_messages, mod.monster_proxy_cache, c);
}

}  // namespace VekMP
