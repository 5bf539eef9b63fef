// Spawning a proxy, configuring its pawn and collision, and the component helpers.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "mod/engine/engine_assets.hpp"
#include "mod/engine/engine_calls.hpp"
#include "mod/engine/engine_components.hpp"
#include "mod/engine/engine_invoke.hpp"
#include "mod/engine/engine_players.hpp"
#include "mod/engine/engine_property_writes.hpp"
#include "mod/engine/engine_wrappers.hpp"
#include "mod/engine/engine_anim_calls.hpp"
#include "mod/identity/identity_messages.hpp"
#include "mod/remote/remote_proxy.hpp"

namespace VekMP {

using RC::Unreal::AActor;
using RC::Unreal::UClass;
using RC::Unreal::UFunction;
using RC::Unreal::UObject;

namespace {

// Copies each byte into one UTF-16 unit without decoding, so it is right only for ASCII. The spawn
// log passes it digits, signs and points from std::to_string.
std::u16string widen_ascii(const std::string& text) { return std::u16string(text.begin(), text.end()); }

// Drops the setter's result, so a failed write does not stop the set-up. configure_collision calls
// the setter directly because it gathers the results.
void write_vector_or_skip(UObject* object, std::u16string_view name, const Vector3d& value) {
    set_vector_property_by_name(object, name, value);
}

// Marks a failed spawn: the next attempt waits 250 ms, doubling up to the maximum.
void note_spawn_failure(RemotePresentationRecord& state) {
    // The failure count is read before it is raised, so the first failure waits 250 * 2^0 = 250
    // ms, the second 500 and the fourth 2000. Capping the exponent at 8 keeps the product at or
    // below 64000 however long the failures go on, and kProxySpawnRetryMaxMs then limits it
    // further.
    const double delay = std::min(250.0 * std::pow(2.0, std::min<std::uint32_t>(state.spawn_failures, 8)), kProxySpawnRetryMaxMs);
    ++state.spawn_failures;
    state.next_spawn_ms = remote_now_ms() + delay;
}

// CollisionCylinder is tried first and CapsuleComponent only when that finds nothing; null means
// neither name matched. configure_collision skips the same two names in its component loop, so a
// name added here must be added there too.
UObject* find_proxy_capsule(UObject* actor) {
    UObject* capsule = find_component_with_name_parts(actor, u"/Script/Engine.PrimitiveComponent", {u"CollisionCylinder"});
    return capsule != nullptr ? capsule : find_component_with_name_parts(actor, u"/Script/Engine.PrimitiveComponent", {u"CapsuleComponent"});
}

}  // namespace

// Gives the yaw from the X and Y of the actor's forward vector alone. A dead actor, an engine
// exception or a direction with no usable planar part gives nullopt, so the caller must handle a
// missing yaw.
std::optional<double> actor_forward_yaw(UObject* actor) {
    if (!is_live_object(actor)) return std::nullopt;
    try {
        const RC::Unreal::FVector forward = static_cast<AActor*>(actor)->GetActorForwardVector();
        const double length = forward.X * forward.X + forward.Y * forward.Y;
        // length holds the squared length, so the 1e-6 limit means a planar length of 0.001: a
        // forward of (0.0005, 0) gives 2.5e-7 and is refused. The finite tests are needed because
        // a NaN compares false with the limit and would pass it.
        if (!std::isfinite(forward.X) || !std::isfinite(forward.Y) || !std::isfinite(length) || length < 1e-6) return std::nullopt;
        return yaw_from_planar_vector(forward.X, forward.Y);
    } catch (...) {
        return std::nullopt;
    }
}

// Must run before spawn_remote_proxy reads the mesh's base rotation, because it writes that
// rotation. An exception ends the set-up silently at the point it was thrown and keeps the writes
// already made.
void configure_remote_proxy_pawn(UObject* pawn) {
    if (pawn == nullptr) return;
    try {
        set_byte_property_by_name(pawn, u"AutoPossessPlayer", 0);
        set_byte_property_by_name(pawn, u"AutoPossessAI", 0);
        // With these three off the pawn does not take its rotation from a controller, which would
        // otherwise compete with the yaw applied to the proxy.
        set_bool_property_by_name(pawn, u"bUseControllerRotationYaw", false);
        set_bool_property_by_name(pawn, u"bUseControllerRotationPitch", false);
        set_bool_property_by_name(pawn, u"bUseControllerRotationRoll", false);
        if (UObject* movement = find_component_with_name_parts(pawn, u"/Script/Engine.ActorComponent", {u"CharMoveComp"})) {
            set_bool_property_by_name(movement, u"PrimaryComponentTick.bStartWithTickEnabled", false);
            set_bool_property_by_name(movement, u"PrimaryComponentTick.bCanEverTick", true);
            set_bool_property_by_name(movement, u"PrimaryComponentTick.bTickEvenWhenPaused", false);
            set_bool_property_by_name(movement, u"bAutoActivate", true);
            set_bool_property_by_name(movement, u"bIsActive", true);
            set_bool_property_by_name(movement, u"bOrientRotationToMovement", false);
            set_bool_property_by_name(movement, u"bUseControllerDesiredRotation", false);
            // The start-with-tick flag matters when a component registers its tick, and this pawn
            // is already spawned. The explicit call is what stops a tick that is already running.
            set_component_tick_enabled(movement, false, u"remote CharacterMovement tick");
        }
        UObject* capsule = find_proxy_capsule(pawn);
        // A root capsule's relative transform is the actor's placement: left alone.
        if (capsule != nullptr && capsule != read_object_property(pawn, u"RootComponent")) {
            write_vector_or_skip(capsule, u"RelativeLocation", {0, 0, 0});
            write_vector_or_skip(capsule, u"RelativeRotation", {0, 0, 0});
        }
        if (UObject* mesh = find_remote_proxy_character_mesh(pawn)) {
            // The 90 units down equal the half-height configure_collision gives the smaller-id
            // capsule, so the mesh origin lands at the bottom of a capsule centred on the parent.
            write_vector_or_skip(mesh, u"RelativeLocation", {0, 0, -90});
            // The components are pitch, yaw, roll, so this is a yaw of -90. spawn_remote_proxy
            // reads it back as the base rotation and logs y as the yaw.
            write_vector_or_skip(mesh, u"RelativeRotation", {0, -90, 0});
            set_bool_property_by_name(mesh, u"PrimaryComponentTick.bCanEverTick", true);
            set_bool_property_by_name(mesh, u"PrimaryComponentTick.bStartWithTickEnabled", true);
            set_bool_property_by_name(mesh, u"PrimaryComponentTick.bTickEvenWhenPaused", false);
            set_bool_property_by_name(mesh, u"bAutoActivate", true);
            set_bool_property_by_name(mesh, u"bIsActive", true);
            run_mesh_animation(mesh, u"remote skeletal mesh tick");
        }
        for (std::u16string_view part : {std::u16string_view(u"FollowCamera"), std::u16string_view(u"CameraBoom")}) {
            if (UObject* camera = find_component_with_name_parts(pawn, u"/Script/Engine.ActorComponent", {part})) {
                set_bool_property_by_name(camera, u"bAutoActivate", false);
                set_bool_property_by_name(camera, u"bIsActive", false);
                set_bool_property_by_name(camera, u"bUsePawnControlRotation", false);
                set_bool_property_by_name(camera, u"PrimaryComponentTick.bStartWithTickEnabled", false);
            }
        }
    } catch (...) {
    }
}

namespace {

// The collision set-up itself (the caller measures it).
void configure_collision(const RemoteContext& ctx, RemotePlayerState& record, AActor* proxy) {
    RemotePresentationRecord& state = ctx.state(record);
    // Cleared first so that an early return cannot leave the results of an earlier run standing.
    state.collision_writes_actor = false;
    state.collision_writes_capsule = false;
    if (proxy == nullptr) return;
    // With remote collision off, the actor-wide switch is enough. The state still counts as
    // configured, since nothing is left to do for this proxy.
    if (!ctx.settings.remote_collision) {
        set_actor_enable_collision(proxy, false);
        state.collision_configured = true;
        return;
    }
    try {
        // The throw serves as a jump to the handler below, which clears all three flags, so a
        // refused switch leaves the proxy marked as not configured.
        if (!set_actor_enable_collision(proxy, true)) throw 0;
        state.collision_writes_actor = true;
        // Takes collision, overlap events and physics away from the primitive components other
        // than the capsule, so the mesh and attachments do not collide on their own.
        for (UObject* component : list_components_of_class(proxy, u"/Script/Engine.PrimitiveComponent")) {
            const std::u16string name = component->GetFullName();
            if (name.find(u"CollisionCylinder") != std::u16string::npos || name.find(u"CapsuleComponent") != std::u16string::npos) continue;
            set_bool_property_by_name(component, u"bGenerateOverlapEvents", false);
            set_bool_property_by_name(component, u"BodyInstance.bGenerateOverlapEvents", false);
            set_bool_property_by_name(component, u"BodyInstance.bNotifyRigidBodyCollision", false);
            set_bool_property_by_name(component, u"BodyInstance.bSimulatePhysics", false);
            set_byte_property_by_name(component, u"BodyInstance.CollisionEnabled", 0);
            set_byte_property_by_name(component, u"CollisionEnabled", 0);
            // The property writes change stored values only; the engine function also updates the
            // live physics state, so both are made with the same value.
            call_ufunction_with_raw_byte_arg(component, u"SetCollisionEnabled", 0);
        }
        UObject* capsule = find_proxy_capsule(proxy);
        // Leaves collision_configured as it was, which is false after a fresh spawn, while
        // collision_writes_actor stays true.
        if (capsule == nullptr) return;  // tried again on the next placement
        // The top bit of the id picks the capsule profile: 0x80000005 is large, 5 is not. The
        // choice decides the object type, the step-up write and the capsule size below.
        const bool large = (record.player_id & 0x80000000u) != 0;
        bool any = false;
        if (capsule != read_object_property(proxy, u"RootComponent")) {
            any |= set_vector_property_by_name(capsule, u"RelativeLocation", {0, 0, 0});
            any |= set_vector_property_by_name(capsule, u"RelativeRotation", {0, 0, 0});
        }
        // The |= operator evaluates its right side even when any is already true, so each write
        // runs. Joining the calls with || would stop at the first success and skip the rest.
        any |= set_bool_property_by_name(capsule, u"bHiddenInGame", true);
        any |= set_bool_property_by_name(capsule, u"bVisible", false);
        any |= set_bool_property_by_name(capsule, u"bRenderInMainPass", false);
        any |= set_bool_property_by_name(capsule, u"bRenderInDepthPass", false);
        any |= set_bool_property_by_name(capsule, u"bOwnerNoSee", true);
        any |= set_bool_property_by_name(capsule, u"bOnlyOwnerSee", false);
        any |= set_bool_property_by_name(capsule, u"bGenerateOverlapEvents", false);
        any |= set_bool_property_by_name(capsule, u"BodyInstance.bGenerateOverlapEvents", false);
        any |= set_bool_property_by_name(capsule, u"BodyInstance.bNotifyRigidBodyCollision", false);
        any |= set_bool_property_by_name(capsule, u"BodyInstance.bUseCCD", false);
        any |= set_bool_property_by_name(capsule, u"BodyInstance.bSimulatePhysics", false);
        any |= set_byte_property_by_name(capsule, u"BodyInstance.CollisionEnabled", 1);
        any |= set_byte_property_by_name(capsule, u"CollisionEnabled", 1);
        any |= set_byte_property_by_name(capsule, u"BodyInstance.ObjectType", large ? 1 : 2);
        if (large) any |= set_byte_property_by_name(capsule, u"CanCharacterStepUpOn", 0);
        any |= set_float_property_by_name(capsule, u"CapsuleRadius", large ? 35.0 : 25.0);
        // The half-height includes the rounded ends, so the large profile is 160 units tall and 70
        // wide, the other 180 tall and 50 wide.
        any |= set_float_property_by_name(capsule, u"CapsuleHalfHeight", large ? 80.0 : 90.0);
        any |= call_ufunction_with_raw_byte_arg(capsule, u"SetCollisionEnabled", 1);
        // True when at least one capsule call returned true. The proxy counts as configured even
        // when none did, and the debug text tells the two cases apart.
        state.collision_writes_capsule = any;
        state.collision_configured = true;
        ctx.debug("remote-collision", any ? "configured" : "configured-no-property-delta");
    } catch (...) {
        // Only the flags are reset here; property writes made before the exception stay on the
        // components.
        state.collision_writes_actor = state.collision_writes_capsule = state.collision_configured = false;
    }
}

}  // namespace

void configure_proxy_collision(const RemoteContext& ctx, RemotePlayerState& record, AActor* proxy) {
    const double start = remote_step_clock_ms();
    configure_collision(ctx, record, proxy);
    ProxyStepMaxima& maxima = ctx.state(record).step_max;
    // Keeps the slowest run, not the latest: 0.4 ms followed by 0.2 ms leaves 0.4. Early returns
    // in configure_collision are timed too, because they come back here.
    maxima.collision_ms = std::max(maxima.collision_ms, remote_step_clock_ms() - start);
}

// Asks the engine for the pawn's world once per tick and pawn, then answers from the kept entry
// while that world is live. resolve_current_remote_proxy_actor reads the same entry, so calling
// this earlier in the tick can spare it the world test.
UObject* local_pawn_world(const RemoteContext& ctx, UObject* local_pawn) {
    if (!is_live_object(local_pawn)) return nullptr;
    auto& kept = ctx.presentation->local_pawn_world;
    // Tick 0 never counts as a hit, so a context without a tick number asks the engine on each
    // call.
    if (kept.engine_tick == ctx.engine_tick && ctx.engine_tick != 0 && kept.pawn == local_pawn && is_live_object(kept.world))
        return kept.world;
    UObject* world = nullptr;
    try {
        world = local_pawn->GetWorld();
    } catch (...) {
        world = nullptr;
    }
    // A world found dead is forgotten: the proxy resolution trusts a kept world of this tick.
    if (is_live_object(world)) {
        kept = {ctx.engine_tick, local_pawn, world};
    } else {
        // The all-ones tick matches no ordinary tick, so the entry cannot be taken for a current
        // one even though kept.pawn is left unchanged.
        kept.engine_tick = ~std::uint64_t{0};
        kept.world = nullptr;
    }
    return world;
}

// Turns the recorded pointer into a usable actor, or null when there is no proxy, it has died, its
// handle no longer matches or it belongs to another world. It leaves the record untouched on
// failure, so clearing or respawning is up to the caller.
AActor* resolve_current_remote_proxy_actor(const RemoteContext& ctx, RemotePlayerState& record, UObject* world) {
    RemotePresentationRecord& state = ctx.state(record);
    if (record.proxy_actor == nullptr || state.proxy_handle == 0) return nullptr;
    auto* proxy = static_cast<UObject*>(record.proxy_actor);
    auto& resolved = state.proxy_resolved;
    // Leaves out the entry's tick on purpose: same says that this proxy, handle and world passed
    // before, at whatever tick. The next line adds the tick for the short path.
    const bool same = ctx.engine_tick != 0 && resolved.proxy == proxy && resolved.handle == state.proxy_handle && resolved.world == world;
    if (same && resolved.engine_tick == ctx.engine_tick) return is_live_object(proxy) ? static_cast<AActor*>(proxy) : nullptr;
    // The handle is compared first because the raw pointer alone cannot tell whether its object
    // was destroyed and the memory reused.
    if (resolve_weak_object_handle(state.proxy_handle) != proxy || !is_live_object(proxy)) return nullptr;
    // The proxy found in this world before, and the world this tick's `local_pawn_world` found
    // live: a live actor stays in the world of its level (a level going away destroys its actors,
    // and a travel is a new world), so only the handle and the liveness are asked again.
    const auto& kept = ctx.presentation->local_pawn_world;
    const bool world_live_this_tick = kept.engine_tick == ctx.engine_tick && kept.world == world;
    // A null world skips the membership test, so the proxy is then accepted on its handle and
    // liveness alone.
    if (world != nullptr && !(same && world_live_this_tick) && !is_object_in_world(proxy, world)) return nullptr;
    // The last member empties the kept mesh, so resolve_current_remote_proxy_mesh searches again
    // after each full check.
    resolved = {ctx.engine_tick, proxy, state.proxy_handle, world, nullptr};
    return static_cast<AActor*>(proxy);
}

// Looks the instance up once per tick, mesh and generation. A null result is kept as well, so a
// mesh without an instance is not asked again until one of those changes.
UObject* remote_mesh_anim_instance(const RemoteContext& ctx, RemotePresentationRecord& state, UObject* mesh) {
    auto& seen = state.mesh_instance_seen;
    // Read before the lookup, so if the number moved during get_anim_instance the entry would
    // carry the old one and the next call would ask again.
    const std::uint64_t generation = anim_instance_generation();
    if (ctx.engine_tick != 0 && seen.engine_tick == ctx.engine_tick && seen.generation == generation && seen.mesh == mesh)
        return seen.instance;
    UObject* instance = get_anim_instance(mesh);
    seen = {ctx.engine_tick, generation, mesh, instance};
    return instance;
}

// Shares the entry that resolve_current_remote_proxy_actor fills. Unless that ran for this proxy
// in the current tick, the mesh is searched for and not kept.
UObject* resolve_current_remote_proxy_mesh(const RemoteContext& ctx, RemotePlayerState& record, AActor* proxy) {
    RemotePresentationRecord& state = ctx.state(record);
    auto& resolved = state.proxy_resolved;
    // Kept for the rest of the tick with the proxy it was found on: the engine frees a destroyed
    // object's memory only when it collects garbage after the tick (the liveness test still sees
    // it go, and a destroyed actor takes its components with it), and nothing renames or moves
    // the body mesh to another outer.
    const bool this_tick = resolved.engine_tick == ctx.engine_tick && ctx.engine_tick != 0 && proxy != nullptr &&
                           resolved.proxy == proxy && resolved.handle == state.proxy_handle;
    if (this_tick && resolved.mesh != nullptr && is_live_object(resolved.mesh)) return resolved.mesh;
    UObject* mesh = find_remote_proxy_character_mesh(proxy);
    // Stored only when the entry describes this proxy in this tick; otherwise the mesh would be
    // filed under a different actor or an old tick. A null result is stored too, but it does not
    // stop the next search.
    if (this_tick) resolved.mesh = mesh;
    return mesh;
}

// A next_spawn_ms of 0 means no wait, which is what a successful spawn restores. The wait is over
// at the exact millisecond it names.
bool proxy_spawn_backing_off(const RemotePresentationRecord& state) {
    return state.next_spawn_ms > 0.0 && remote_now_ms() < state.next_spawn_ms;
}

// Spawns the actor, records it, hides it, assigns its mesh, then configures pawn, yaw base and
// collision in that order. A null pawn or a running back-off returns false without a log line or a
// new failure; later failures go through fail, which does both.
bool spawn_remote_proxy(const RemoteContext& ctx, RemotePlayerState& record, UObject* local_pawn) {
    RemotePresentationRecord& state = ctx.state(record);
    if (local_pawn == nullptr) return false;
    if (proxy_spawn_backing_off(state)) return false;
    AActor* proxy = nullptr;
    // Captures proxy by reference, so it sees whether an actor exists at the moment of failure.
    // Before the spawn it leaves the record alone; afterwards it asks the engine to destroy the
    // actor and clears pointer and handle, so no half-built proxy is resolved later.
    auto fail = [&](std::u16string_view text) {
        if (proxy != nullptr) {
            try {
                RC::Unreal::UFunction* destroy = proxy->GetFunctionByNameInChain(u"K2_DestroyActor");
                if (destroy != nullptr) try_process_event(proxy, destroy, nullptr);
            } catch (...) {
            }
            record.proxy_actor = nullptr;
            state.proxy_handle = 0;
        }
        ctx.debug("spawn_remote_proxy", ascii_text(text));
        log_proxy_spawn_result(ctx, record, text, false);
        note_spawn_failure(state);
        return false;
    };
    UObject* world = nullptr;
    try {
        world = local_pawn->GetWorld();
    } catch (...) {
    }
    if (!is_live_object(world)) return fail(u"no-world");
    UClass* character = find_class_by_path(kProxyCharacterClass);
    if (character == nullptr) return fail(u"engine-character-class-missing");
    RC::Unreal::FVector location;
    try {
        location = static_cast<AActor*>(local_pawn)->K2_GetActorLocation();
        // Shifted from the local pawn in X and Y but at the same height. That height is also the
        // first ground_height, with ground_known false until a real one is found.
        const RC::Unreal::FVector at{location.X + kProxySpawnOffsetX, location.Y + kProxySpawnOffsetY, location.Z};
        const RC::Unreal::FRotator rotation{};
        proxy = static_cast<RC::Unreal::UWorld*>(world)->SpawnActor(character, &at, &rotation);
    } catch (...) {
        proxy = nullptr;
    }
    if (proxy == nullptr) return fail(u"spawn-returned-null");
    const WeakObjectHandle handle = make_weak_object_handle(proxy);
    // A zero handle would make resolve_current_remote_proxy_actor refuse the proxy every time, so
    // the actor is given up before it is recorded.
    if (handle == 0) return fail(u"spawned-actor-handle-invalid");

    record.proxy_actor = proxy;
    state.proxy_handle = handle;
    state.proxy_class = full_name_or_none(character);
    state.spawn_ms = remote_now_ms();
    state.ground_height = location.Z;
    state.ground_known = false;
    state.ground_next_ms = 0.0;
    // These yaw values belong to the previous proxy's mesh and must not be applied to the new one;
    // they are captured again once the pawn is configured.
    state.yaw_mesh = nullptr;
    state.mesh_base_captured = false;
    state.mesh_yaw_applied = false;
    record.proxy_status = u"proxy-spawned";
    record.within_sync_distance = true;
    state.was_within_sync_distance = true;
    state.remote_distance = 0.0;
    state.presentation_speed = 0.0;
    state.presentation_moving = false;
    // Cleared so that the previous proxy's collision set-up is not taken as done for this actor.
    state.collision_configured = false;
    record.visual_ready = false;
    clear_presentation_state(record, state);
    state.render_refresh_attempts = state.render_refresh_failures = 0;
    state.derived_valid = false;
    record.presentation_hold_ms = 0;
    record.remote_anim_instance = nullptr;
    state.locomotion.reset_blend_space();
    record.animationPassArmed = true;

    set_actor_enable_collision(proxy, true);
    // Hidden before the mesh is assigned and placed, so the unfinished body is not drawn.
    set_actor_hidden(proxy, true);
    try {
        // Stops the actor's own tick only. Components have separate tick functions, which is why
        // configure_remote_proxy_pawn sets those of the movement and the mesh itself.
        proxy->SetActorTickEnabled(false);
    } catch (...) {
    }
    set_actor_unit_scale(proxy);

    UObject* mesh = find_remote_proxy_character_mesh(proxy);
    UObject* asset = load_object_by_soft_path(kProxyMeshPath);
    if (mesh == nullptr || asset == nullptr || !is_live_object(mesh) || !is_live_object(asset))
        return fail(u"prebaked-mesh-or-component-missing");
    // The engine function comes first because it also refreshes the component; the raw pointer
    // writes are fallbacks, and || stops at the first one that works.
    const bool assigned = invoke_object_arg(mesh, u"SetSkeletalMeshAsset", asset, u"remote proxy Prebaked_NH") ||
                          set_pointer_property_by_name(mesh, u"SkinnedAsset", asset) ||
                          set_pointer_property_by_name(mesh, u"SkeletalMesh", asset);
    if (!assigned) return fail(u"prebaked-mesh-assign-failed");

    // The new proxy wears the neutral body: a known look is resolved and applied to it again.
    const std::uint8_t applied_before = record.identity.applied_catalog_index;
    if (mark_identity_for_proxy_respawn(record.identity)) {
        ctx.event_log("remote-visual-trace.log", "event=appearance-respawn player=" + std::to_string(record.player_id) +
                                                     " rebindStage=\"proxy-respawn-rebind\" stage=\"proxy-respawn-reapply\" wantIndex=" +
                                                     std::to_string(record.identity.remote_armor_catalog_index) +
                                                     " previousAppliedIndex=" + std::to_string(applied_before));
    }

    configure_remote_proxy_pawn(proxy);
    // Read after configure_remote_proxy_pawn, so the base includes the -90 yaw written there.
    // Reading it earlier would capture the component's default rotation instead.
    const auto base = read_vector3d_property(mesh, u"RelativeRotation");
    if (!base) return fail(u"mesh-base-rotation-unavailable");
    state.yaw_mesh = mesh;
    state.mesh_base_rotation = *base;
    state.mesh_base_captured = true;
    state.mesh_yaw_applied = false;
    state.last_applied_yaw = 0.0;
    state.last_yaw_write_ms = 0.0;
    write_spawn_line(ctx, "yaw-base", u"remote mesh yaw base captured: pitch=" + widen_ascii(std::to_string(base->x)) + u" yaw=" +
                          widen_ascii(std::to_string(base->y)) + u" roll=" + widen_ascii(std::to_string(base->z)));

    // Its outcome does not fail the spawn: a proxy without a capsule is kept, with
    // collision_configured still false.
    configure_proxy_collision(ctx, record, proxy);
    state.presentation_speed = 0.0;
    state.presentation_moving = false;
    record.animationPassArmed = true;
    // Success ends the back-off, so a later failure starts again at 250 ms.
    state.spawn_failures = 0;
    state.next_spawn_ms = 0.0;
    write_spawn_line(ctx, "proxy-spawned", u"mp remote proxy spawned: " + full_name_or_none(proxy));
    if (ctx.settings.debug_writes && ctx.write_proxy_components) ctx.write_proxy_components(proxy);
    ctx.debug("spawn_remote_proxy", "spawned");
    log_proxy_spawn_result(ctx, record, u"spawned", true);
    return true;
}

}  // namespace VekMP
