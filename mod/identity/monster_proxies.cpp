// Server monster proxies (see monster_proxies.hpp).
#include "mod/identity/monster_proxies.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "mod/base/line_fold.hpp"
#include "mod/engine/engine_assets.hpp"
#include "mod/engine/engine_calls.hpp"
#include "mod/engine/engine_components.hpp"
#include "mod/engine/engine_players.hpp"
#include "mod/engine/engine_properties.hpp"
#include "mod/engine/engine_property_writes.hpp"
#include "mod/engine/engine_reflect_readers.hpp"
#include "mod/engine/engine_visuals.hpp"
#include "mod/engine/engine_wrappers.hpp"
#include "mod/identity/identity_helpers.hpp"
#include "mod/identity/layered_overlays.hpp"
#include "mod/items/remote/ground_trace.hpp"
#include "mod/items/combat/effect_calls.hpp"
#include "mod/items/remote/proxy_visibility.hpp"
#include "mod/engine/engine_anim_calls.hpp"
#include "mod/engine/engine_actors.hpp"
#include "mod/engine/engine_object_refs.hpp"
#include "mod/engine/engine_deferred_spawn.hpp"
#include "mod/engine/engine_world_call.hpp"
#include "modhost/actor.hpp"
#include "modhost/unreal.hpp"

namespace VekMP {

using RC::Unreal::AActor;
using RC::Unreal::UClass;
using RC::Unreal::UObject;

namespace {

constexpr std::u16string_view kCharacterClass = u"/Script/Engine.Character";
constexpr std::u16string_view kBloodSplash =
    u"/Game/Assets/VFX/Particles/Blood_3/RealisticBlood/Splash/Niagara/NS_BloodSplash_Low.NS_BloodSplash_Low";

using Log = std::function<void(std::u16string_view)>;

// Works on UTF-16 units, so a character made of a surrogate pair becomes two '?'. A path with such
// characters no longer names its asset after this step; the paths given to it have to be plain
// ASCII.
std::string monster_proxies_narrow(std::u16string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char16_t c : text) out.push_back(c < 0x80 ? static_cast<char>(c) : '?');
    return out;
}

// An empty path means there is nothing to load and skips the loader. A result that is not live is
// turned into null, so callers can test for null alone.
UObject* load_asset(std::u16string_view path) {
    if (path.empty()) return nullptr;
    UObject* object = load_object_by_narrow_path(monster_proxies_narrow(path));
    return is_live_object(object) ? object : nullptr;
}

// The live object the handle and full name still name, in the world (any world when null).
UObject* resolve_in_world(WeakObjectHandle handle, std::u16string_view name, UObject* world) {
    // A zero handle or an empty name means that nothing was recorded, as for a proxy without a
    // movement component, and gives null. The full name is checked on top of the handle, so an
    // object that merely answers to the handle is not taken for the recorded one.
    if (handle == 0 || name.empty()) return nullptr;
    UObject* object = resolve_weak_object_handle(handle);
    if (!is_live_object(object) || !object_handle_matches_name(object, handle, name)) return nullptr;
    if (world != nullptr && !is_object_in_world(object, world)) return nullptr;
    return object;
}

// Hides the actor and turns off its collision and tick before the destroy call, so it is out of
// play even when K2_DestroyActor is not found or fails. Exceptions end here because spawn_proxy
// calls this from its own catch block, where another one would escape the tick.
void destroy_proxy_actor(UObject* object) {
    if (!is_live_object(object)) return;
    auto* actor = static_cast<AActor*>(object);
    try {
        actor->SetActorHiddenInGame(true);
        actor->SetActorEnableCollision(false);
        actor->SetActorTickEnabled(false);
        if (auto* destroy = actor->GetFunctionByNameInChain(u"K2_DestroyActor")) try_process_event(actor, destroy, nullptr);
    } catch (...) {
    }
}

// Deferred spawns at the location, zero rotation.
UObject* begin_deferred_spawn(UObject* context, UClass* cls, const double location[3]) {
    return begin_deferred_actor_spawn(context, cls, {location[0], location[1], location[2]}, {});
}

UObject* finish_deferred_spawn(UObject* actor, const double location[3]) {
    return finish_deferred_actor_spawn(actor, {location[0], location[1], location[2]}, {});
}

// Sets the named byte parameters first and gives up on the first that cannot be set, so the
// function does not run with half its parameters filled in.
bool call_with_bytes(UObject* target, const char16_t* function, std::initializer_list<std::pair<const char16_t*, std::uint8_t>> bytes) {
    WorldCall call;
    if (!call.prepare(target, function, 256)) return false;
    for (const auto& [name, value] : bytes)
        if (!call.set_byte(name, value)) return false;
    return call.run();
}

bool call_with_bool(UObject* target, const char16_t* function, const char16_t* name, bool value) {
    WorldCall call;
    return call.prepare(target, function, 256) && call.set_bool(name, value) && call.run();
}

// One pending sound of the kind (attack, hit, death in order) loaded when the budget is left.
void load_one_sound(MonsterKindAssets& assets, const MonsterKind& row, bool& sound_budget) {
    // The budget is one flag shared by the proxies of a tick: update_server_monster_proxies
    // creates it and the first load attempt uses it up.
    if (!sound_budget) return;
    for (std::size_t s = 0; s < 3; ++s) {
        // The path is made only for a sound still to load: this runs for every proxy every tick.
        if ((row.sounds & (1u << s)) == 0 || assets.sound_tried[s] || is_live_object(assets.sounds[s])) continue;
        // Marked before the load and not cleared here, so a sound that fails is not tried again
        // for this kind. play_combat_event reads the same mark to tell a failed sound from one
        // still waiting for its turn.
        assets.sound_tried[s] = true;
        assets.sounds[s] = load_asset(monster_sound_event_path(row, static_cast<MonsterSound>(s)));
        sound_budget = false;
        return;
    }
}

// Loads what the kind still misses, one animation per call; true when everything with a path is
// there. `animation_failed` tells that the animation loaded by this call did not load.
bool ensure_kind_assets(MonsterProxyCache& cache, MonsterKindAssets& assets, const MonsterKind& row, bool& sound_budget,
                        bool& animation_failed) {
    animation_failed = false;
    // The character class is shared by the kinds and lives in the cache itself; the mesh,
    // animation class, animations and sounds below belong to one kind.
    if (!is_live_object(cache.character_class)) cache.character_class = find_class_by_path(kCharacterClass);
    if (!is_live_object(assets.mesh)) assets.mesh = load_asset(monster_mesh_path(row));
    if (!is_live_object(assets.anim_class)) {
        UObject* cls = load_asset(monster_anim_class_path(row));
        if (cls == nullptr) cls = find_class_by_path(monster_anim_class_path(row));
        // Only a real class is kept, because spawn_proxy casts this pointer to UClass without
        // another check.
        assets.anim_class = is_live_object(cls) && cls->IsA(RC::Unreal::UClass::StaticClass()) ? cls : nullptr;
    }
    bool animations_missing = false;
    // Looks for the first animation that has a path and is not live, loads that one and stops.
    // With 0 and 1 live and 2 to 4 still to load, this call loads 2 and reports 3 as missing, the
    // next loads 3, and the one after loads 4 and finds the set complete. A failed load ends the
    // loop too, so the later ones wait behind it.
    for (std::size_t a = 0; a < 5; ++a) {
        const std::u16string path = monster_animation_path(row, static_cast<MonsterAnimation>(a));
        if (path.empty() || is_live_object(assets.animations[a])) continue;
        assets.animations[a] = load_asset(path);
        if (assets.animations[a] == nullptr) {
            animation_failed = true;
            animations_missing = true;
        } else {
            for (std::size_t b = a + 1; b < 5; ++b)
                if (!monster_animation_path(row, static_cast<MonsterAnimation>(b)).empty() && !is_live_object(assets.animations[b]))
                    animations_missing = true;
        }
        break;
    }
    // Sounds come after the animations and do not count in the result: a proxy may spawn without
    // them, and update_proxy goes on loading them while it lives.
    if (!animations_missing) load_one_sound(assets, row, sound_budget);
    return is_live_object(cache.character_class) && is_live_object(assets.mesh) && is_live_object(assets.anim_class) && !animations_missing;
}

void configure_collision(ServerMonsterState& r, AActor* actor, UObject* capsule, const MonsterKind& row, const Log& log) {
    bool ok = is_live_object(capsule) && set_capsule_size(capsule, row.capsule_radius, row.capsule_half_height);
    // The call stands before "&& ok" so that it runs even when an earlier step failed; written the
    // other way round, one failure would skip the rest. The response for all channels has to come
    // first, since it would overwrite the two channel responses set after it.
    ok = call_with_bytes(capsule, u"SetCollisionResponseToAllChannels", {{u"NewResponse", 0}}) && ok;
    ok = call_with_bytes(capsule, u"SetCollisionResponseToChannel", {{u"Channel", 0}, {u"NewResponse", 2}}) && ok;
    ok = call_with_bytes(capsule, u"SetCollisionResponseToChannel", {{u"Channel", 2}, {u"NewResponse", 2}}) && ok;
    ok = call_with_bytes(capsule, u"SetCollisionObjectType", {{u"Channel", 1}}) && ok;
    // Collision is switched on after size, responses and object type are set, so the capsule does
    // not take part with its default responses in between.
    const bool enabled = call_with_bytes(capsule, u"SetCollisionEnabled", {{u"NewType", 3}});
    call_with_bool(capsule, u"SetGenerateOverlapEvents", u"bInGenerateOverlapEvents", false);
    set_bool_property_by_name(capsule, u"bGenerateOverlapEvents", false);
    set_bool_property_by_name(capsule, u"BodyInstance.bGenerateOverlapEvents", false);
    set_bool_property_by_name(capsule, u"BodyInstance.bSimulatePhysics", false);
    set_byte_property_by_name(capsule, u"CanCharacterStepUpOn", 0);
    // The actor's own collision is turned on only when the counted steps succeeded; otherwise it
    // stays off, as spawn_proxy left it. The overlap, physics and step-up writes above are not
    // counted. update_proxy does ground traces only while this flag is true.
    r.collision_enabled = ok && enabled && set_actor_enable_collision(actor, true);
    if (!r.collision_enabled) log(u"server monster visual proxy: collision-unavailable");
}

// Runs between the begin and the finish of the deferred spawn, so the values are in place when the
// engine completes the actor. The yaw is just the fixed mesh offset; update_proxy adds the
// monster's own yaw later.
void configure_mesh(UObject* mesh, const MonsterKind& row) {
    set_byte_property_by_name(mesh, u"AnimationMode", 0);
    set_vector_property_by_name(mesh, u"RelativeLocation", {0, 0, row.mesh_z});
    set_vector_property_by_name(mesh, u"RelativeRotation", {0, kMonsterMeshYaw, 0});
    set_bool_property_by_name(mesh, u"bHiddenInGame", false);
    set_bool_property_by_name(mesh, u"bVisible", true);
    set_bool_property_by_name(mesh, u"bOwnerNoSee", false);
    set_bool_property_by_name(mesh, u"bOnlyOwnerSee", false);
    set_bool_property_by_name(mesh, u"bRenderInMainPass", true);
    set_bool_property_by_name(mesh, u"bRenderInDepthPass", true);
    write_mesh_animation_tick_flags(mesh);
}

// The steps every successful spawn passes: a flood of spawns writes each one a second, with the
// count of those left out.
void log_spawn_step(const MonsterProxyContext& c, const std::string& line) {
    if (!c.log) return;
    write_folded(line, line, [&c](const std::string& text) { c.log(std::u16string(text.begin(), text.end())); });
}

// One spawn attempt of a record whose spawn is due.
void spawn_proxy(ServerMonsterState& r, MonsterProxyCache& cache, const MonsterProxyContext& c, UObject* world, bool& sound_budget) {
    // A failed attempt leaves needs_spawn set and moves next_spawn_attempt on by a delay that
    // depends on the failure, so the record is tried again later without further bookkeeping by
    // the caller.
    const double now = c.now;
    const MonsterKind* row = find_monster_kind(r.kind());
    // The kind is used as an index into cache.kinds below, so it must have a row and also lie
    // inside the array.
    if (row == nullptr || r.kind() >= cache.kinds.size()) {
        r.next_spawn_attempt = now + 5000;
        return;
    }
    MonsterKindAssets& assets = cache.kinds[r.kind()];
    bool animation_failed = false;
    if (!ensure_kind_assets(cache, assets, *row, sound_budget, animation_failed)) {
        c.log(u"server monster visual proxy assets pending");
        // One animation loads per attempt, so pending assets wait just 1 ms and go on in a later
        // tick: a kind with five unloaded animations loads the last one on its fifth attempt and
        // spawns in that same attempt. An animation that failed waits 5 seconds instead.
        r.next_spawn_attempt = now + (animation_failed ? 5000 : 1);
        return;
    }
    const double at[3] = {r.position(0), r.position(1), r.position(2)};
    UObject* actor = nullptr;
    try {
        log_spawn_step(c, "server monster visual proxy: begin-deferred-native");
        actor = begin_deferred_spawn(c.local_pawn, cache.character_class, at);
        if (!is_live_object(actor)) {
            c.log(u"server monster visual proxy: begin-deferred-failed");
            r.next_spawn_attempt = now + 1500;
            return;
        }
        auto* a = static_cast<AActor*>(actor);
        if (c.protect) c.protect(actor);
        // The actor is still unfinished here, so the engine has not begun play on it. Possession,
        // the controller class and ticking must be turned off before finish_deferred_spawn, or a
        // controller could take the pawn as soon as it is finished.
        a->SetActorEnableCollision(false);
        a->SetActorTickEnabled(false);
        set_byte_property_by_name(actor, u"AutoPossessPlayer", 0);
        set_byte_property_by_name(actor, u"AutoPossessAI", 0);
        clear_object_reference_property(actor, u"AIControllerClass");
        for (const char16_t* flag : {u"bUseControllerRotationYaw", u"bUseControllerRotationPitch", u"bUseControllerRotationRoll",
                                     u"PrimaryActorTick.bStartWithTickEnabled"})
            set_bool_property_by_name(actor, flag, false);
        UObject* mesh = read_object_property(actor, u"Mesh");
        UObject* capsule = read_object_property(actor, u"CapsuleComponent");
        UObject* movement = read_object_property(actor, u"CharacterMovement");
        if (!is_live_object(mesh) || !set_skeletal_mesh_asset(mesh, assets.mesh) ||
            !set_anim_class(mesh, static_cast<UClass*>(assets.anim_class))) {
            c.log(u"server monster visual proxy: deferred-mesh-setup-failed");
            // The half-made actor is finished first and then destroyed. If finishing returns
            // nothing live, the original pointer is destroyed instead, so the attempt does not
            // leave its actor behind.
            UObject* finished = finish_deferred_spawn(actor, at);
            destroy_proxy_actor(is_live_object(finished) ? finished : actor);
            r.next_spawn_attempt = now + 5000;
            return;
        }
        configure_mesh(mesh, *row);
        // The movement component is optional. Its activation and tick are turned off because
        // update_proxy places the proxy itself, and a running movement component would work
        // against those positions.
        if (is_live_object(movement)) {
            set_bool_property_by_name(movement, u"bAutoActivate", false);
            set_bool_property_by_name(movement, u"bIsActive", false);
            set_bool_property_by_name(movement, u"PrimaryComponentTick.bStartWithTickEnabled", false);
            set_bool_property_by_name(movement, u"bOrientRotationToMovement", false);
            set_bool_property_by_name(movement, u"bUseControllerDesiredRotation", false);
        }
        if (is_live_object(capsule)) {
            // The size is written as plain properties while the actor is unfinished;
            // configure_collision applies the same size through set_capsule_size once the spawn is
            // complete.
            set_float_property_by_name(capsule, u"CapsuleRadius", row->capsule_radius);
            set_float_property_by_name(capsule, u"CapsuleHalfHeight", row->capsule_half_height);
            set_bool_property_by_name(capsule, u"bGenerateOverlapEvents", false);
            set_bool_property_by_name(capsule, u"BodyInstance.bGenerateOverlapEvents", false);
        }
        // The identities go into locals first and reach the record only after the last step has
        // succeeded, so a failed attempt does not leave a record that names a destroyed actor.
        // Actor and mesh must both be identified; a missing movement component keeps handle 0 and
        // is skipped by later ticks.
        WeakObjectHandle actor_handle = 0, mesh_handle = 0, movement_handle = 0;
        std::u16string actor_name, mesh_name, movement_name;
        describe_object_identity(actor, actor_handle, actor_name);
        describe_object_identity(mesh, mesh_handle, mesh_name);
        if (is_live_object(movement)) describe_object_identity(movement, movement_handle, movement_name);
        if (actor_handle == 0 || actor_name.empty() || mesh_handle == 0 || mesh_name.empty()) {
            c.log(u"server monster visual proxy: pre-finish-handle-capture-failed");
            destroy_proxy_actor(actor);
            r.next_spawn_attempt = now + 1500;
            return;
        }
        log_spawn_step(c, "server monster visual proxy: pre-finish-configured");
        UObject* finished = finish_deferred_spawn(actor, at);
        if (is_live_object(finished)) {
            log_spawn_step(c, "server monster visual proxy: finish-complete");
            actor = finished;
        } else if (is_live_object(actor) && is_object_in_world(actor, world)) {
            // Finishing can return nothing although the actor exists. The original pointer is then
            // used further, but only after checking that it is live and in the expected world.
            c.log(u"server monster visual proxy: finish-return-null-original-live");
        } else {
            c.log(u"server monster visual proxy: finish-failed");
            r.next_spawn_attempt = now + 5000;
            return;
        }
        a = static_cast<AActor*>(actor);
        configure_collision(r, a, capsule, *row, c.log);
        if (!reveal_proxy_mesh(a, mesh)) {
            c.log(u"server monster visual proxy: render-publish-failed");
            destroy_proxy_actor(actor);
            r.next_spawn_attempt = now + 1500;
            return;
        }
        log_spawn_step(c, "server monster visual proxy: render-ready");
        // configure_collision has already stored its result in the record. It is carried over the
        // clear, and the handles are written after the clear for the same reason.
        const bool collision = r.collision_enabled;
        clear_visual_capture_slot(r);
        r.collision_enabled = collision;
        r.actor_handle = actor_handle;
        r.actor_name = actor_name;
        r.mesh_handle = mesh_handle;
        r.mesh_name = mesh_name;
        r.movement_handle = movement_handle;
        r.movement_name = movement_name;
        // The proxy starts exactly at the record's position and yaw, so the first
        // step_monster_placement moves on from there instead of jumping from an older placement.
        for (int i = 0; i < 3; ++i) r.placement[i] = r.position(i);
        r.placement_yaw = normalize_yaw_degrees(kMonsterPlacementYawOffset + r.yaw());
        // Just a starting value: update_proxy uses ground_z as a height only while ground_valid is
        // true.
        r.ground_z = r.position(2);
        r.placement_initialised = true;
        // The event itself is not cleared, so one that is still within its deadline plays its
        // sound and blood on the new actor.
        r.action.sound_played = r.action.blood_spawned = false;
        r.needs_spawn = false;
        r.next_spawn_attempt = 0;
        log_spawn_step(c, "server monster visual proxy: registered-actor-and-mesh");
    } catch (...) {
        c.log(u"server monster visual proxy: spawn-config-exception");
        // The exception may have come before or after the record was filled in, so the actor
        // reference and the captured state are both dropped, and the record goes back to waiting
        // for a spawn in 1.5 seconds.
        destroy_proxy_actor(actor);
        r.actor_handle = 0;
        r.actor_name.clear();
        clear_visual_capture_slot(r);
        r.needs_spawn = true;
        r.next_spawn_attempt = now + 1500;
    }
}

void despawn_proxy(ServerMonsterState& r, UObject* world) {
    // The nameplate has to be looked up before the record is cleared, since its handle and name
    // are the way to find it.
    UObject* plate = resolve_in_world(r.nameplate_handle, r.nameplate_name, world);
    if (plate != nullptr) {
        set_component_visible(plate, false);
        destroy_component(plate);
    }
    // The pointer is taken before the record forgets the actor. The record is already clean when
    // the destroy call runs, so nothing that looks at it during that call finds the dying actor.
    UObject* actor = monster_proxy_actor(r, world);
    r.actor_handle = 0;
    r.actor_name.clear();
    clear_visual_capture_slot(r);
    destroy_proxy_actor(actor);
    r.despawn_requested = false;
}

// The combat event's sound and blood, each once.
void play_combat_event(ServerMonsterState& r, MonsterProxyCache& cache, const MonsterKind& row, UObject* mesh, UObject* world, double now) {
    MonsterActionEvent& e = r.action;
    // A target_id of 0 means no event is due. It is set to 0 when the event is finished or its
    // deadline has passed, and until then proxy_at_rest keeps the proxy unsettled.
    if (e.target_id == 0) return;
    if (now > e.deadline_ms) {
        e.target_id = 0;
        return;
    }
    const bool dead = (e.flags & 0x10u) != 0 || e.action_state == 4;
    int sound = -1;
    bool blood = false;
    // Death goes before hit and attack, so an event with flag 0x10 counts as a death whatever its
    // action state. Death and hit bring blood, an attack only a sound. Another state asks for
    // neither and the event is finished at once.
    if (dead) {
        sound = static_cast<int>(MonsterSound::Death);
        blood = true;
    } else if (e.action_state == 3) {
        sound = static_cast<int>(MonsterSound::Hit);
        blood = true;
    } else if (e.action_state == 2) {
        sound = static_cast<int>(MonsterSound::Attack);
    }
    const MonsterKindAssets& assets = cache.kinds[row.id];
    // Stays true when the kind has no such sound. Otherwise the sound is done once it has played,
    // or once its load was tried without success; while the load is still pending the event waits,
    // within its deadline.
    bool sound_done = true;
    if (sound >= 0 && (row.sounds & (1u << sound)) != 0) {
        const auto s = static_cast<std::size_t>(sound);
        if (!e.sound_played && is_live_object(assets.sounds[s])) e.sound_played = play_fmod_event_attached(assets.sounds[s], mesh);
        sound_done = e.sound_played || (assets.sound_tried[s] && !is_live_object(assets.sounds[s]));
    }
    if (blood && !e.blood_spawned && is_live_object(cache.blood_system)) {
        // The splash grows with the capsule within limits: a radius of 33 gives 0.6, a radius of
        // 11 gives 0.2 and is raised to 0.35, and a radius of 55 gives 1.0 and is cut to 0.85.
        const double scale = std::clamp(static_cast<double>(row.capsule_radius) / 55.0, 0.35, 0.85);
        UObject* splash = spawn_niagara_at_location(world, cache.blood_system, {r.placement[0], r.placement[1], r.placement[2] + row.blood_height},
                                                    {0, r.placement_yaw, 0}, {scale, scale, scale}, true, true);
        e.blood_spawned = is_live_object(splash);
    }
    // A part that did not work keeps the event open and is tried again next tick, while
    // sound_played and blood_spawned keep the finished part from being repeated.
    if (sound_done && (!blood || e.blood_spawned)) e.target_id = 0;
}

float animation_rate(const ServerMonsterState& r, const MonsterKind& row, std::uint8_t slot) {
    double rate = 1.0;
    if (slot == 1) {
        // Ties the run animation to the speed the proxy really has. With a run speed of 400 and a
        // smoothed speed of 200 the ratio is 0.5 and is raised to 0.65. A run speed of 1 or less
        // gives ratio 1, which also avoids dividing by zero.
        const double ratio = row.run_speed <= 1.0f ? 1.0 : std::clamp(static_cast<double>(r.smoothed_speed) / row.run_speed, 0.65, 1.45);
        rate = ratio * row.run_rate;
    } else if (slot == 2) {
        rate = row.attack_rate;
    } else if (slot == 3) {
        rate = row.hit_rate;
    }
    return static_cast<float>(std::clamp(rate, 0.25, 3.0));
}

// Starting an animation can take two ticks: a mesh without a single-node instance is first
// switched to that mode (state 1), and a later tick finds the instance and starts playing (state
// 5). Failures go back to state 0 and wait 150 ms.
void animate(ServerMonsterState& r, MonsterProxyCache& cache, const MonsterKind& row, UObject* mesh, const MonsterProxyContext& c, double dt) {
    const double now = c.now;
    const std::uint8_t slot = monster_animation_slot(r, row);
    const bool once = slot >= 2;
    // Slots from 2 up play once and carry the action's target as their event. When the target
    // changes from 7 to 9 while the slot stays 2, the event differs and the animation starts
    // again. Slots 0 and 1 loop and use event 0.
    const std::uint32_t event = once ? r.action_target() : 0;
    const float rate = animation_rate(r, row, slot);
    if (slot != r.animation_slot || event != r.animation_event) {
        r.animation_slot = slot;
        r.animation_event = event;
        // Drops the playing state and both attempt limits, so the new animation can start in this
        // same tick instead of sitting out a wait left by the previous one.
        r.animation_state = 0;
        r.last_animation_attempt = -1;
        r.next_animation_attempt = 0;
    }
    UObject* animation = cache.kinds[row.id].animations[slot];
    const bool playing = r.animation_state == 5 && r.playing_slot == slot && r.playing_event == event;
    if (!playing && is_live_object(animation) && now >= r.next_animation_attempt && c.tick_count != r.last_animation_attempt) {
        r.last_animation_attempt = c.tick_count;
        UObject* instance = get_anim_instance(mesh);
        if (is_single_node_instance(instance)) {
            // The steps build on one another and stop at the first failure. The playing slot,
            // event and rate are recorded only when the whole chain worked; otherwise the chain
            // runs again from the start after 150 ms.
            bool ok = single_node_set_animation(mesh, animation);
            ok = ok && set_byte_property_by_name(instance, u"RootMotionMode", 1);
            ok = ok && single_node_play(mesh, !once);
            ok = ok && single_node_set_play_rate(instance, rate);
            ok = ok && resume_remote_animation_mesh(mesh);
            if (ok) {
                r.playing_slot = slot;
                r.playing_event = event;
                r.play_rate = rate;
                r.next_play_rate_update = now + 80;
                r.animation_state = 5;
                r.next_animation_attempt = 0;
            } else {
                r.animation_state = 0;
                r.next_animation_attempt = now + 150;
            }
        } else if (set_animation_mode(mesh, 1)) {
            // No wait is set here, so the next tick may go on with the new instance;
            // last_animation_attempt stops a second attempt within the same tick.
            r.animation_state = 1;
        } else {
            r.animation_state = 0;
            r.next_animation_attempt = now + 150;
        }
    }
    // Only the run animation changes its rate while playing, because its rate follows the smoothed
    // speed. The other slots keep the rate they were started with.
    if (r.animation_state == 5 && slot == 1 && now >= r.next_play_rate_update) {
        UObject* instance = get_anim_instance(mesh);
        if (is_single_node_instance(instance)) {
            // Moves part of the way to the wanted rate: from 1.0 towards 1.4 with a dt of 0.05 the
            // share is about 0.39, giving about 1.16. A change below 0.015 is not sent, and
            // play_rate then keeps its old value, so it still matches what the mesh plays.
            const double next = std::clamp(r.play_rate + (rate - r.play_rate) * (1.0 - std::exp(-10.0 * dt)), 0.25, 3.0);
            if (std::fabs(next - r.play_rate) >= 0.015 && single_node_set_play_rate(instance, static_cast<float>(next)))
                r.play_rate = static_cast<float>(next);
        }
        r.next_play_rate_update = now + 80;
    }
}

// The proxy shows its standing state as it is: placed and turned, the mesh turned, no speed left,
// no combat event due and the wanted animation playing.
bool proxy_at_rest(const ServerMonsterState& r, const MonsterKind& row, const std::array<double, 3>& target, double wanted_mesh_yaw) {
    // Written as a negated "<=" so that a NaN counts as not at rest; a plain ">" would let it
    // pass.
    for (int i = 0; i < 3; ++i)
        if (!(std::fabs(r.placement[i] - target[static_cast<std::size_t>(i)]) <= 0.01)) return false;
    const double wanted_yaw = normalize_yaw_degrees(kMonsterPlacementYawOffset + r.yaw());
    // The remainder compares angles around the circle: 180 and -180 differ by 0 here, not by 360.
    return std::fabs(std::remainder(wanted_yaw - r.placement_yaw, 360.0)) <= 0.01 && r.mesh_yaw_applied &&
           std::fabs(std::remainder(wanted_mesh_yaw - r.applied_mesh_yaw, 360.0)) < 0.1 && std::fabs(r.smoothed_speed) <= 0.01f &&
           r.action.target_id == 0 && r.animation_state == 5 && r.playing_slot == monster_animation_slot(r, row) &&
           r.playing_event == r.animation_event;
}

// The nameplate needs no pass before the proxy's next turn: hidden, and either shown by nobody or
// its text published and the player too far away to come within sight of it in one round of turns.
bool nameplate_at_rest(const ServerMonsterState& r, const ServerMonsterNameplate* plate, UObject* local_pawn) {
    // A visible plate depends on where the player stands and looks, so it needs its regular
    // passes.
    if (r.nameplate_visible) return false;
    if (plate == nullptr || plate->name.empty() || (plate->flags() & 1u) == 0) return true;
    // A text that was not applied or has an older revision still needs work. Without a live local
    // pawn there is no distance to judge by, so the answer is no as well.
    if (!r.nameplate_text_applied || r.published_revision != plate->revision() || !is_live_object(local_pawn)) return false;
    try {
        const auto at = RC::Unreal::ActorHelpers::K2_GetActorLocation(static_cast<AActor*>(local_pawn));
        const double dx = r.placement[0] - at.X, dy = r.placement[1] - at.Y;
        const double far = kNameplateRange + kSettledNameplateMargin;
        return dx * dx + dy * dy > far * far;
    } catch (...) {
        return false;
    }
}

// One tick of a live proxy.
void update_proxy(ServerMonsterState& r, std::uint64_t id, const ServerMonsters& monsters, MonsterProxyCache& cache,
                  const MonsterProxyContext& c, UObject* world, UObject* actor, double dt, bool& sound_budget) {
    const double now = c.now;
    // Cleared first, so that the early returns below leave the proxy unsettled and the next tick
    // looks at it again.
    r.settled = false;
    // Mesh and movement are looked up from their recorded identity on each pass rather than kept
    // as pointers, which could outlive the objects.
    UObject* mesh = resolve_in_world(r.mesh_handle, r.mesh_name, world);
    UObject* movement = resolve_in_world(r.movement_handle, r.movement_name, world);
    if (mesh == nullptr) {
        c.log(u"server monster visual proxy: registered-mesh-lost-respawn");
        // Requested without pending means respawn: the next pass of the main loop destroys this
        // actor, keeps the record and sets needs_spawn. With pending also set, as for an unknown
        // kind below, the loop erases the record.
        r.despawn_requested = true;
        r.despawn_pending = false;
        r.next_spawn_attempt = now + 500;
        return;
    }
    const MonsterKind* row = find_monster_kind(r.kind());
    if (row == nullptr) {
        r.despawn_requested = r.despawn_pending = true;
        return;
    }
    load_one_sound(cache.kinds[row->id], *row, sound_budget);

    std::array<double, 3> target = monster_target(r, now);
    if (row->ground_snap) {
        // The ground is traced at most every 50 ms. Between traces, and after one that finds
        // nothing, the last height stays in use; before the first success the target keeps the
        // height from the record.
        if (r.collision_enabled && now >= r.next_ground_trace) {
            if (const auto ground = trace_ground_height(actor, target[0], target[1], target[2], row->capsule_radius,
                                                        row->capsule_half_height, c.local_pawn)) {
                r.ground_z = *ground;
                r.ground_valid = true;
            }
            r.next_ground_trace = now + 50;
        }
        if (r.ground_valid) target[2] = r.ground_z;
    }
    // Kept from before the step, because the vertical speed further down is worked out from the
    // height change of this tick.
    const double before[3] = {r.placement[0], r.placement[1], r.placement[2]};
    step_monster_placement(r, *row, target, dt);

    RC::Unreal::FHitResult hit;
    bool moved = false;
    // A refused move leaves the proxy alive and skips the rest of the tick. Since settled is
    // already false, the next tick tries again from the advanced placement.
    if (!set_actor_location_checked(static_cast<AActor*>(actor), {r.placement[0], r.placement[1], r.placement[2]}, false, hit, true, moved)) {
        c.log(u"server monster position application failed; retaining proxy");
        return;
    }
    // The monster's turn is put on the mesh, not on the actor, so the placement yaw is added to
    // the fixed mesh offset. It is written again only after a change of at least 0.1 degrees.
    const double wanted_mesh_yaw = normalize_yaw_degrees(kMonsterMeshYaw + r.placement_yaw);
    if ((!r.mesh_yaw_applied || std::fabs(std::remainder(wanted_mesh_yaw - r.applied_mesh_yaw, 360.0)) >= 0.1) &&
        now >= r.next_mesh_yaw_attempt) {
        if (set_relative_rotation_verified(mesh, {0, wanted_mesh_yaw, 0})) {
            r.applied_mesh_yaw = wanted_mesh_yaw;
            r.mesh_yaw_applied = true;
            r.mesh_yaw_warning = false;
            r.next_mesh_yaw_attempt = now + 16;
        } else {
            // Warned about once until a later write succeeds; the write is tried again after 250
            // ms.
            if (!r.mesh_yaw_warning) c.log(u"server monster mesh yaw application failed; retaining proxy");
            r.mesh_yaw_warning = true;
            r.next_mesh_yaw_attempt = now + 250;
        }
    }
    const bool moving = r.action_code() == 1 && (r.flags() & 0x10u) == 0;
    Vector3d velocity{};
    if (moving) {
        const double yaw = r.placement_yaw * 0.017453292519943295;
        // The horizontal part uses the smoothed speed along the placement yaw, the vertical part
        // the measured height change. dt can be 0 when two ticks share the same time, hence the
        // lower bound in the division. A proxy that is not moving writes zero velocity.
        velocity = {std::cos(yaw) * r.smoothed_speed, std::sin(yaw) * r.smoothed_speed, (r.placement[2] - before[2]) / std::max(dt, 0.0001)};
    }
    if (UObject* root = read_object_property(actor, u"RootComponent")) set_vector_property_by_name(root, u"ComponentVelocity", velocity);
    if (movement != nullptr) {
        set_vector_property_by_name(movement, u"Velocity", velocity);
        set_vector_property_by_name(movement, u"LastUpdateVelocity", velocity);
        set_vector_property_by_name(movement, u"Acceleration", {});
    }
    animate(r, cache, *row, mesh, c, dt);
    play_combat_event(r, cache, *row, mesh, world, now);
    const auto plate = monsters.nameplates.find(id);
    const ServerMonsterNameplate* nameplate = plate != monsters.nameplates.end() ? &plate->second : nullptr;
    update_server_monster_nameplate(r, nameplate, id, actor, *row, now, c.local_pawn, c.log);
    // Must come last: it compares what this tick has just applied with what is wanted. A settled
    // proxy is then skipped by the main loop until its turn comes.
    r.settled = !moving && proxy_at_rest(r, *row, target, wanted_mesh_yaw) && nameplate_at_rest(r, nameplate, c.local_pawn);
}

std::u16string monster_proxies_num(std::uint64_t v) {
    const std::string text = std::to_string(v);
    return {text.begin(), text.end()};
}

UObject* user_widget_of(UObject* component) {
    // The property is read first and the getter is asked only when it holds no live widget.
    UObject* widget = read_object_property(component, u"Widget");
    if (is_live_object(widget)) return widget;
    widget = call_object_getter(component, u"GetUserWidgetObject");
    return is_live_object(widget) ? widget : nullptr;
}

}  // namespace

// Brings an angle into -180 to 180 degrees: 450 becomes 90, 270 becomes -90 and -200 becomes 160.
// A value that is not finite becomes 0, so it cannot spread into later placements.
double normalize_yaw_degrees(double yaw) {
    if (!std::isfinite(yaw)) return 0;
    double out = std::fmod(yaw, 360.0);
    if (out > 180.0) out -= 360.0;
    if (out < -180.0) out += 360.0;
    return out;
}

std::array<double, 3> monster_target(const ServerMonsterState& r, double now) {
    // Carries a moving monster on along its velocity for the time since the last receipt, at most
    // 0.1 seconds. At 300 units per second, 40 ms adds 12 units, and half a second of silence adds
    // no more than 30. A receipt time ahead of now counts as age 0.
    const double age = std::clamp((now - r.current_receipt_ms) / 1000.0, 0.0, 0.1);
    const bool moving = r.action_code() == 1 && (r.flags() & 0x10u) == 0;
    std::array<double, 3> target{};
    for (int i = 0; i < 3; ++i) target[static_cast<std::size_t>(i)] = r.position(i) + (moving ? r.velocity(i) * age : 0.0);
    return target;
}

// Moves the placement towards the target by a share that depends on dt, then turns it and updates
// the smoothed speed that drives animation and velocity. With a dt of 0 it changes nothing unless
// the placement has to snap.
void step_monster_placement(ServerMonsterState& r, const MonsterKind& row, const std::array<double, 3>& target, double dt) {
    const double before_x = r.placement[0], before_y = r.placement[1];
    const double dx = target[0] - r.placement[0], dy = target[1] - r.placement[1], dz = target[2] - r.placement[2];
    const double distance_sq = dx * dx + dy * dy + dz * dz;
    const bool moving = r.action_code() == 1 && (r.flags() & 0x10u) == 0;
    // Snaps instead of gliding for a first placement, for a distance that is not finite, and
    // beyond 1200 units (1440000 is its square).
    if (!r.placement_initialised || !std::isfinite(distance_sq) || distance_sq > 1440000.0) {
        for (int i = 0; i < 3; ++i) r.placement[i] = target[static_cast<std::size_t>(i)];
        r.placement_yaw = normalize_yaw_degrees(kMonsterPlacementYawOffset + r.yaw());
        r.placement_initialised = true;
    } else {
        const double k = 1.0 - std::exp(-22.0 * dt);
        double sx = k * dx, sy = k * dy;
        const double step = std::sqrt(sx * sx + sy * sy);
        const double horizontal = std::sqrt(dx * dx + dy * dy);
        // Caps the horizontal step. With 100 units to go, a run speed of 400 and a dt of 0.05, the
        // wanted step is about 67 units, the limit is (300 + 720) * 0.05 = 51, and both parts are
        // scaled down together so the direction stays. The floor of 4 units lets small corrections
        // through.
        const double limit = std::max(4.0, (std::min(360.0, 3.0 * horizontal) + 1.8 * row.run_speed) * dt);
        if (step > limit && step > 0.001) {
            sx *= limit / step;
            sy *= limit / step;
        }
        r.placement[0] += sx;
        r.placement[1] += sy;
        // Height is followed on its own, more slowly and with its own cap: 100 units up with a dt
        // of 0.05 would give about 50, cut to 32.5.
        const double z_limit = std::max(2.0, 650.0 * dt);
        r.placement[2] += std::clamp((1.0 - std::exp(-14.0 * dt)) * dz, -z_limit, z_limit);
        double angle = r.yaw();
        const double vx = r.velocity(0), vy = r.velocity(1);
        // A moving monster faces the way it travels. At 1 unit per second or less that direction
        // means little, so the yaw from the record is used.
        if (moving && std::sqrt(vx * vx + vy * vy) > 1.0) angle = std::atan2(vy, vx) * 57.29577951308232;
        const double wanted = normalize_yaw_degrees(kMonsterPlacementYawOffset + angle);
        const double turn = std::max(1.0, static_cast<double>(row.turn_rate) * dt);
        // The remainder picks the short way round: from 170 to -170 it gives +20 rather than -340.
        // The turn is limited by the kind's turn rate, with at least 1 degree allowed per step.
        r.placement_yaw = normalize_yaw_degrees(r.placement_yaw + std::clamp(std::remainder(wanted - r.placement_yaw, 360.0), -turn, turn));
    }
    const double mx = r.placement[0] - before_x, my = r.placement[1] - before_y;
    // Speed is taken from the distance really covered, so the animation matches what is seen. A
    // snap can give a huge value, which the clamp to 1.8 times the run speed cuts down.
    const double measured = dt <= 0.0001 ? 0.0 : std::sqrt(mx * mx + my * my) / dt;
    double target_speed = 0, factor = std::exp(-22.0 * dt);
    if (moving) {
        target_speed = std::clamp(measured, 0.0, 1.8 * row.run_speed);
        factor = std::exp(-12.0 * dt);
    }
    // The factor is the share of the old speed that is kept. It falls faster for a monster that is
    // not moving (22 against 12), so the speed fades out quicker than it builds up.
    r.smoothed_speed += static_cast<float>((target_speed - r.smoothed_speed) * (1.0 - factor));
}

std::uint8_t monster_animation_slot(const ServerMonsterState& r, const MonsterKind& row) {
    std::uint8_t slot = 0;
    // Flag 0x10 or action code 4 wins over the other codes; codes 1 to 3 are used as the slot
    // directly, and other codes give slot 0.
    if ((r.flags() & 0x10u) != 0 || r.action_code() == 4) {
        slot = 4;
    } else if (r.action_code() >= 1 && r.action_code() <= 3) {
        slot = r.action_code();
    }
    // A kind without the wanted animation falls back to slot 0: with only bits 0 and 1 set, action
    // code 3 shows slot 0.
    if ((row.animations & (1u << slot)) == 0) slot = 0;
    return slot;
}

double monster_nameplate_height(const MonsterKind& row) {
    // Measured from the root the plate is attached to: a radius of 30 and a half height of 90 give
    // 20 + 90 = 110, and a radius of 60 gives 30 + 90 = 120.
    return std::max(0.5 * row.capsule_radius, 20.0) + row.capsule_half_height;
}

// Gives layers from 2000 to 11999, so id 12345 gets 4345. Two monsters share a layer only when
// their ids are equal modulo 10000.
std::int32_t monster_nameplate_layer(std::uint64_t monster_id) { return static_cast<std::int32_t>(monster_id % 10000u + 2000u); }

UObject* monster_proxy_actor(const ServerMonsterState& r, UObject* world) {
    try {
        // An exception during the search counts as "not found"; the main loop then treats the
        // actor as lost and plans a respawn.
        return find_actor_by_reference(world, r.actor_handle, r.actor_name);
    } catch (...) {
        return nullptr;
    }
}

// Works in stages that may each end the pass: find the recorded component, hide it when there is
// nothing to show, create it if missing, get its widget, write the text, and last decide on
// visibility. The order matters, because a plate may show only after its text has been applied.
void update_server_monster_nameplate(ServerMonsterState& r, const ServerMonsterNameplate* plate, std::uint64_t id, UObject* actor,
                                     const MonsterKind& row, double now, UObject* local_pawn, const Log& log) {
    if (!is_live_object(actor) || (r.next_nameplate_time > 0 && now < r.next_nameplate_time)) return;
    // Set before the work starts, so a pass that ends early is also held to one per 100 ms. The
    // failure paths below replace it with a longer wait.
    r.next_nameplate_time = now + 100;
    UObject* world = live_world_of(actor);
    if (world == nullptr) return;
    const auto warn = [&](std::u16string_view text) {
        // One warning per trouble: the flag stays set until a text write succeeds.
        if (!r.nameplate_warning && log) log(text);
        r.nameplate_warning = true;
    };
    UObject* component = nullptr;
    if (r.nameplate_handle != 0 && !r.nameplate_name.empty()) {
        UObject* found = resolve_weak_object_handle(r.nameplate_handle);
        // The component must also belong to this very actor, so a plate left from an earlier proxy
        // of the same record is not taken over.
        if (is_live_object(found) && object_handle_matches_name(found, r.nameplate_handle, r.nameplate_name) &&
            is_object_in_world(found, world) && found->GetOuterPrivate() == actor) {
            component = found;
        }
    }
    if (component == nullptr && r.nameplate_handle != 0) clear_visual_capture_record(r);

    if (plate == nullptr || plate->name.empty() || (plate->flags() & 1u) == 0) {
        if (component != nullptr && r.nameplate_visible) set_component_visible(component, false);
        // Forgetting the published text makes the plate write it again when it returns: a name is
        // never equal to the empty text, even when the revision has not changed.
        r.nameplate_text_applied = r.nameplate_visible = false;
        r.published_text.clear();
        r.published_revision = plate != nullptr ? plate->revision() : 0;
        return;
    }

    if (component == nullptr) {
        // Ends a failed creation: the half-made component is hidden and destroyed, and the next
        // try waits 500 ms. The record receives the new component only after the last step that
        // can fail.
        const auto fail = [&](std::u16string_view text, UObject* made) {
            if (made != nullptr) {
                set_component_visible(made, false);
                destroy_component(made);
            }
            warn(text);
            r.next_nameplate_time = now + 500;
        };
        UClass* cls = find_class_by_path(u"/Script/UMG.WidgetComponent");
        if (!is_live_object(cls)) return fail(u"server monster nameplate component class unavailable", nullptr);
        UObject* made = add_component_by_class(actor, cls, true, true);
        if (!is_live_object(made)) return fail(u"server monster nameplate component creation failed", nullptr);
        // Hidden straight away, so it does not appear before its text and position are set; the
        // visibility step at the end may show it.
        set_component_visible(made, false);
        UObject* widget_class = load_soft_object_path(u"/Game/UI/Crosshair/W_DisplayName_ThalozFont.W_DisplayName_ThalozFont_C");
        if (!is_live_object(widget_class) || !set_pointer_property_by_name(made, u"WidgetClass", widget_class))
            return fail(u"server monster nameplate widget class unavailable", made);
        // These properties have to be set before finish_add_component registers the component,
        // which then starts out with them.
        set_byte_property_by_name(made, u"Space", 1);
        set_bool_property_by_name(made, u"bDrawAtDesiredSize", true);
        set_bool_property_by_name(made, u"bReceiveHardwareInput", false);
        set_int_property_by_name(made, u"LayerZOrder", monster_nameplate_layer(id));
        set_bool_property_by_name(made, u"PrimaryComponentTick.bCanEverTick", false);
        set_bool_property_by_name(made, u"PrimaryComponentTick.bStartWithTickEnabled", false);
        if (!finish_add_component(actor, made, true)) return fail(u"server monster nameplate component registration failed", made);
        if (UObject* root = read_object_property(actor, u"RootComponent"); is_live_object(root))
            attach_to_body(made, root);
        // Counts from the actor's root, to which the component was just attached.
        set_vector_property_by_name(made, u"RelativeLocation", {0, 0, monster_nameplate_height(row)});
        call_ufunction_without_params(made, u"InitWidget");
        WeakObjectHandle handle = 0;
        std::u16string name;
        describe_object_identity(made, handle, name);
        if (handle == 0) {
            clear_visual_capture_record(r);
            return fail(u"server monster nameplate handle capture failed", made);
        }
        component = made;
        r.nameplate_handle = handle;
        r.nameplate_name = name;
        // The new component brings its own widget, so what was published on the old one is
        // forgotten and the text is written afresh below.
        r.widget_handle = 0;
        r.widget_name.clear();
        r.published_revision = 0;
        r.published_text.clear();
        r.nameplate_text_applied = r.nameplate_visible = false;
    }

    UObject* widget = user_widget_of(component);
    if (widget == nullptr) {
        // The widget may not exist yet, so creation is asked for once more before this pass gives
        // up for 250 ms.
        call_ufunction_without_params(component, u"InitWidget");
        widget = user_widget_of(component);
    }
    if (widget == nullptr) {
        if (r.nameplate_visible) set_component_visible(component, false);
        r.nameplate_visible = false;
        warn(u"server monster nameplate widget unavailable");
        r.next_nameplate_time = now + 250;
        return;
    }
    WeakObjectHandle widget_handle = 0;
    std::u16string widget_name;
    describe_object_identity(widget, widget_handle, widget_name);
    if (widget_handle == 0) {
        warn(u"server monster nameplate widget capture failed");
        r.next_nameplate_time = now + 250;
        return;
    }
    // Another widget instance does not carry the text written to the previous one. Clearing the
    // published state forces a new write.
    if (widget_handle != r.widget_handle || widget_name != r.widget_name) {
        r.widget_handle = widget_handle;
        r.widget_name = widget_name;
        r.nameplate_text_applied = false;
        r.published_revision = 0;
        r.published_text.clear();
    }

    std::u16string text = plate->name;
    // Without flag 2 the id is added to the name: "Wolf" with id 42 becomes "Wolf [ID: 42]".
    if ((plate->flags() & 2u) == 0) text += u" [ID: " + monster_proxies_num(id) + u"]";
    bool direct = false;
    if (plate->revision() != r.published_revision || text != r.published_text) {
        bool ok = false;
        UObject* block = read_object_property(widget, u"Text_CharacterName");
        if (is_live_object(block)) {
            ok = call_ufunction_with_text_param(block, u"SetText", u"InText", text);
            // The SetText call is preferred. Writing the property is the fallback, and direct
            // remembers it because the visibility step has to treat that case differently.
            if (!ok) direct = ok = set_text_property_by_name(block, u"Text", text);
            call_ufunction_set_byte_param(block, u"SetVisibility", u"InVisibility", 3);
        } else {
            direct = ok = set_text_property_by_name(widget, u"CharacterName", text);
        }
        r.published_revision = plate->revision();
        r.published_text = text;
        r.nameplate_text_applied = ok;
        if (ok) {
            r.nameplate_warning = false;
        } else {
            warn(u"server monster nameplate text write failed");
        }
    }

    bool shown = false;
    UObject* pawn = is_live_object(local_pawn) ? local_pawn : nullptr;
    if (r.nameplate_text_applied && pawn != nullptr) {
        try {
            const auto pawn_at = RC::Unreal::ActorHelpers::K2_GetActorLocation(static_cast<AActor*>(pawn));
            const auto at = RC::Unreal::ActorHelpers::K2_GetActorLocation(static_cast<AActor*>(actor));
            const double yaw = RC::Unreal::ActorHelpers::K2_GetActorRotation(static_cast<AActor*>(pawn)).Yaw * 0.017453292519943295;
            const double dx = at.X - pawn_at.X, dy = at.Y - pawn_at.Y;
            const double d = std::sqrt(dx * dx + dy * dy);
            // Shown within range when the player is close or roughly facing the monster. The
            // division gives the cosine between view and direction, and 0.3 allows about 72
            // degrees to either side. Testing d <= 250 first also keeps a distance of 0 out of the
            // division. Height plays no part.
            shown = d <= kNameplateRange && (d <= 250.0 || (std::sin(yaw) * dy + std::cos(yaw) * dx) / d >= 0.3);
        } catch (...) {
            shown = false;
        }
    }
    // A text written straight into the property did not pass through SetText, so a plate that is
    // already showing is switched off and on again. One that becomes visible now gets its call in
    // the branch below.
    if (direct && shown && r.nameplate_visible) {
        set_component_visible(component, false);
        set_component_visible(component, true);
    } else if (shown != r.nameplate_visible) {
        set_component_visible(component, shown);
    }
    r.nameplate_visible = shown;
}

void update_server_monster_proxies(ServerMonsters& monsters, MonsterProxyCache& cache, const MonsterProxyContext& c) {
    monsters.flush_logs();
    const double now = c.now;
    // The first tick assumes 1/60 second. Later ones are held between 0 and 0.05, so a long stall
    // moves the proxies by one 50 ms step and a clock that runs backwards does not move them back.
    const double dt = cache.last_tick_ms < 0 ? 1.0 / 60.0 : std::clamp((now - cache.last_tick_ms) / 1000.0, 0.0, 0.05);
    cache.last_tick_ms = now;
    UObject* world = live_world_of(c.local_pawn);
    // Without a world the records stay untouched and wait for a later tick.
    if (world == nullptr) return;
    if (!is_live_object(cache.blood_system) && now >= cache.blood_retry_ms) {
        cache.blood_system = load_soft_object_path(kBloodSplash);
        // A failed load is tried again after 5 seconds; until then, hit and death events go
        // without blood.
        cache.blood_retry_ms = is_live_object(cache.blood_system) ? 0 : now + 5000;
    }
    // Shared by the whole pass: at most one spawn attempt and one sound load per tick, however
    // many proxies are waiting.
    bool spawn_budget = true, sound_budget = true;
    // Another world: every settled proxy is looked at again this tick.
    const bool check_all = world != cache.last_world;
    cache.last_world = world;
    // The turn: settled proxies numbered in map order, `kSettledMonsterChecksPerTick` of them from
    // the cursor on (wrapping). The next turn starts after the last one looked at, counted among
    // the proxies still settled after this pass, so proxies that stop being settled do not shift
    // others out of the round.
    const std::size_t settled_before = cache.settled_count;
    // With 20 settled proxies, the cursor at 18 and, say, 8 checks per tick, the turn covers
    // numbers 18, 19 and 0 to 5. Number 5 gets turn 5 + 20 - 18 = 7, which is last_turn, and
    // number 6 gets 8 and is skipped.
    const std::size_t first_turn = settled_before == 0 ? 0 : cache.settled_cursor % settled_before;
    // The subtraction is left out when nothing was settled, since 0 - 1 would wrap to a huge
    // unsigned value.
    const std::size_t last_turn = std::min(settled_before, kSettledMonsterChecksPerTick) - (settled_before == 0 ? 0 : 1);
    std::size_t settled = 0, settled_after = 0;
    std::optional<std::size_t> next_cursor;
    for (auto it = monsters.states.begin(); it != monsters.states.end();) {
        const std::uint64_t id = it->first;
        ServerMonsterState& r = it->second;
        const bool present = (r.flags() & 1u) != 0;
        if (r.despawn_requested) {
            despawn_proxy(r, world);
            // The old actor is gone either way. The record is erased when the removal is final or
            // the monster is no longer present; otherwise it stays and gets a new proxy.
            if (r.despawn_pending || !present) {
                monsters.nameplates.erase(id);
                it = monsters.states.erase(it);
                continue;
            }
            r.needs_spawn = true;
        } else if (!present) {
            despawn_proxy(r, world);
            monsters.nameplates.erase(id);
            it = monsters.states.erase(it);
            continue;
        }
        bool ends_turn = false;
        if (r.settled && r.actor_handle != 0) {
            const std::size_t index = settled++;
            const std::size_t turn = index >= first_turn ? index - first_turn : index + settled_before - first_turn;
            if (!check_all && settled_before != 0 && turn >= kSettledMonsterChecksPerTick) {
                // A skipped proxy is still settled and has to be counted, or the numbering of the
                // next tick would be wrong.
                ++settled_after;
                ++it;
                continue;
            }
            ends_turn = settled_before != 0 && turn == last_turn;
        }
        UObject* actor = monster_proxy_actor(r, world);
        // The record names an actor that can no longer be found, for example because the world
        // changed. It is kept and a respawn planned in 500 ms.
        if (actor == nullptr && r.actor_handle != 0) {
            r.actor_handle = 0;
            r.actor_name.clear();
            clear_visual_capture_slot(r);
            r.needs_spawn = true;
            r.next_spawn_attempt = now + 500;
        }
        if (actor != nullptr) {
            update_proxy(r, id, monsters, cache, c, world, actor, dt, sound_budget);
        } else if (r.needs_spawn && spawn_budget && now >= r.next_spawn_attempt) {
            // Spent even if the attempt fails. The failed record then waits for its own delay, so
            // it does not hold back the others in the ticks that follow.
            spawn_budget = false;
            spawn_proxy(r, cache, c, world, sound_budget);
        }
        if (r.settled) ++settled_after;
        // If the turn ends at number 5 and one of the proxies before it has just stopped being
        // settled, the count here is 5, which is the new number of the one that used to be 6. The
        // next turn starts there.
        if (ends_turn) next_cursor = settled_after;
        ++it;
    }
    cache.settled_count = settled_after;
    // When the last proxy of the turn was not reached, for example because records were erased,
    // the cursor simply moves on by a full turn; the next tick brings it back into range with the
    // modulo.
    cache.settled_cursor = next_cursor ? *next_cursor : cache.settled_cursor + kSettledMonsterChecksPerTick;
}

}  // namespace VekMP
