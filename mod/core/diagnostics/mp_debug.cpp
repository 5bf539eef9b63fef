// The multiplayer debug dump. Members whose state no owner keeps are written with their starting
// values (the README of this folder lists them).
#include "mod/core/diagnostics/mp_debug.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <exception>

#include "mod/base/object_access.hpp"
#include "mod/base/native_log.hpp"
#include "mod/core/diagnostics/dump_json.hpp"
#include "mod/core/diagnostics/locomotion_audit.hpp"
#include "mod/core/native_mod.hpp"
#include "mod/core/remote_link.hpp"
#include "mod/engine/engine_components.hpp"
#include "mod/engine/engine_object_refs.hpp"
#include "mod/engine/engine_objects.hpp"
#include "mod/engine/engine_properties.hpp"
#include "mod/engine/engine_wrappers.hpp"
#include "mod/identity/mesh_dump.hpp"
#include "mod/remote/remote_state.hpp"
#include "mod/world/state/world_environment.hpp"
#include "platform/time/time.hpp"
#include "protocol/packet.hpp"

namespace VekMP {

namespace {

using RC::Unreal::UObject;
using Diag::Fields;

// The session and presentation records keep engine objects as untyped pointers. The cast checks
// nothing, so a result has to pass live_pointer before its properties are read.
UObject* as_object(void* pointer) { return static_cast<UObject*>(pointer); }
// Null is ruled out first, so is_live_object is asked only about a real address. The dump uses
// this for its "live" flags and as the gate before each property read on a stored object.
bool live_pointer(const void* pointer) { return pointer != nullptr && is_live_object(static_cast<const UObject*>(pointer)); }

Fields xyz(double x, double y, double z) {
    Fields f;
    f.add("x", x).add("y", y).add("z", z);
    return f;
}
// For positions and velocities only. Rotations are also kept in Vector3d, as pitch, yaw, roll in
// x, y, z, and go through rotation() or explicit adds so that their keys are right.
Fields xyz(const Vector3d& v) { return xyz(v.x, v.y, v.z); }
// Takes three plain doubles in the order pitch, yaw, roll; a swapped pair would still compile and
// only show up as wrong numbers in the file.
Fields rotation(double pitch, double yaw, double roll) {
    Fields f;
    f.add("pitch", pitch).add("yaw", yaw).add("roll", roll);
    return f;
}
// The age of a time stamp in whole milliseconds, or -1 when there is none to give: the stamp is
// zero, negative, NaN or later than now. The negated test is what catches NaN, since every
// comparison with it is false. With now 5000, a stamp of 4200 gives 800, while 0 and 6000 both
// give -1.
std::int64_t age_ms(std::uint64_t now, double then) {
    if (!(then > 0) || then > static_cast<double>(now)) return -1;
    return static_cast<std::int64_t>(static_cast<double>(now) - then);
}
// Unlike age_ms, an unset stamp gives 0 here and not -1, so in the file a zero age can mean "never
// happened" as well as "just now".
double positive_age(double now, double then) { return then > 0 ? now - then : 0.0; }
// Brings an angle into -180 to 180, both ends included. fmod keeps the sign and leaves a value
// strictly between -360 and 360, so a single correction is enough: 270 becomes -90, -270 becomes
// 90, and 540 becomes 180 and stays there. Infinity and NaN give 0, because fmod would turn
// infinity into NaN and pass it on to the dump.
double wrap180(double angle) {
    if (!std::isfinite(angle)) return 0.0;
    angle = std::fmod(angle, 360.0);
    if (angle > 180.0) angle -= 360.0;
    if (angle < -180.0) angle += 360.0;
    return angle;
}

// Puts the stages of an appearance side by side: what the session holds for the local player, what
// the selected record was told, resolved and applied, the cached mesh slot for its armor index,
// and the attempt and failure counters. Comparing the remote, resolved and applied indices shows
// at which stage a change stopped.
Fields appearance(VekNativeMod& mod, const RemotePlayerState& r, double now) {
    const ServerSession& s = mod.session;
    // The presentation record is looked up for one counter only. A player without one is normal
    // here and reports 0 failures.
    const RemotePresentationRecord* presentation = remote_presentation_of(mod).find(r.player_id);
    const std::uint32_t material_clear_failures = presentation != nullptr ? presentation->appearance.material_clear_failures : 0;
    const RemoteIdentityState& id = r.identity;
    Fields f;
    // local identity
    f.add("localKnown", s.armor.canonical_known)
        .add("localArmorCatalogIndex", s.armor.canonical)
        .add("localPlayerAppearanceKnown", s.local_body_head_known)
        .add("localBodyCatalogIndex", s.local_body_index)
        .add("localHeadCatalogIndex", s.local_head_index)
        .add("localAppliedBodyCatalogIndex", mod.local_identity.body.applied_body)
        .add("localAppliedHeadCatalogIndex", mod.local_identity.body.applied_head)
        .add("localAppliedArmorCatalogIndex", mod.local_identity.body.applied_armor);
    // the record's identity
    f.add("remoteKnown", id.remote_known)
        .add("remoteSequence", id.remote_sequence)
        .add("remoteArmorCatalogIndex", id.remote_armor_catalog_index)
        .add("remotePlayerAppearanceKnown", id.remote_player_appearance_known)
        .add("remoteBodyCatalogIndex", id.remote_body_catalog_index)
        .add("remoteHeadCatalogIndex", id.remote_head_catalog_index)
        .add("resolvedBodyCatalogIndex", id.resolved_body_catalog_index)
        .add("resolvedHeadCatalogIndex", id.resolved_head_catalog_index)
        .add("appliedBodyCatalogIndex", id.applied_body_catalog_index)
        .add("appliedHeadCatalogIndex", id.applied_head_catalog_index)
        .add("resolvedCatalogIndex", id.resolved_catalog_index)
        .add("appliedCatalogIndex", id.applied_catalog_index)
        .add("dirty", id.dirty)
        .add("assetLive", live_pointer(id.appearance_asset))
        .text("assetPath", id.asset_path)
        .text("stage", id.stage);
    // the customizable-character instance of the record's armor index
    static const IdentityMeshCacheRecord kNoSlot;
    // The armor index comes from the record and may lie outside the cache, so it is checked before
    // it is used as a subscript. Without a slot, m refers to the static default record; the string
    // members below read m without testing has_slot and depend on that.
    const bool has_slot = id.remote_armor_catalog_index < id.identity_mesh_cache.size();
    const IdentityMeshCacheRecord& m = has_slot ? id.identity_mesh_cache[id.remote_armor_catalog_index] : kNoSlot;
    // Three of these members, mutableGeneration, mutableRequestedCatalogIndex and
    // mutableReadyCatalogIndex, belong to the identity record and not to the slot, so they keep
    // their real values when there is no slot. mutableCompletionAgeMs counts from the last mesh
    // change, not from the moment completion was noticed, and stays 0 until the update is
    // complete.
    f.add("mutableCloneLive", has_slot && live_pointer(m.mutable_clone))
        .add("mutableGeneratedMeshLive", has_slot && live_pointer(m.generated_mesh))
        .add("mutableObservedMeshLive", has_slot && live_pointer(m.observed_mesh))
        .text("mutableObservedMeshPath", has_slot ? std::u16string_view(m.observed_mesh_path) : u"")
        .add("mutableMeshStablePolls", has_slot ? m.mesh_stable_polls : 0)
        .add("mutableRequestAgeMs", has_slot ? positive_age(now, m.requested_at_ms) : 0.0)
        .add("mutableQuietAgeMs", has_slot ? positive_age(now, m.quiet_since_ms) : 0.0)
        .add("mutableCompletionAgeMs", has_slot && m.update_complete ? positive_age(now, m.last_mesh_change_at_ms) : 0.0)
        .add("mutableSystemQueryAvailable", has_slot && m.system_query_available)
        .add("mutableUpdateObserved", has_slot && m.update_observed)
        .add("mutableUpdateComplete", has_slot && m.update_complete)
        .add("mutableSystemQueries", has_slot ? m.system_queries : 0)
        .add("mutableSystemQueryFailures", has_slot ? m.system_query_failures : 0)
        .add("mutableCompletionFencePolls", has_slot ? m.completion_fence_polls : 0)
        .add("mutableGeneration", id.mutable_generation)
        .add("mutableRequestedCatalogIndex", id.mutable_requested_catalog_index)
        .add("mutableReadyCatalogIndex", id.mutable_ready_catalog_index)
        .add("mutableState", has_slot ? m.state : 0)
        .add("mutableAttempts", has_slot ? m.attempts : 0)
        .add("mutableSkinCatalogIndex", has_slot ? m.skin_index : kNoCatalogIndex)
        .add("mutableBodyCatalogIndex", has_slot ? m.body_index : kNoCatalogIndex)
        .add("mutableHeadCatalogIndex", has_slot ? m.head_index : kNoCatalogIndex)
        .add("mutableSlotResetWrites", has_slot ? m.slot_reset_writes : 0)
        .add("mutableDefinitionSlotWrites", has_slot ? m.definition_slot_writes : 0)
        .add("mutableArmorOptionVerified", has_slot && m.armor_option_verified)
        .text("mutableArmorClass", m.armor_class)
        .text("mutableVisualDefinition", m.visual_definition_path)
        .text("mutableRequestedFaceName", m.requested_face_name)
        .text("mutableReadbackFaceName", m.readback_face_name)
        .text("mutableRequestedArmorOption", m.requested_armor_option)
        .text("mutableReadbackArmorOption", m.readback_armor_option)
        .text("mutableRequestedClothesOption", m.requested_clothes_option)
        .text("mutableReadbackClothesOption", m.readback_clothes_option)
        .text("mutableRequestedHeadOption", m.requested_head_option)
        .text("mutableReadbackHeadOption", m.readback_head_option)
        .add("mutableNamedHeadOptionPreserved", has_slot && m.named_head_option_preserved)
        .text("mutableStage", has_slot ? std::u16string_view(m.stage) : u"none");
    // counters
    f.add("resolveAttempts", id.resolve_attempts)
        .add("resolveFailures", id.resolve_failures)
        .add("applyAttempts", id.apply_attempts)
        .add("applyFailures", id.apply_failures)
        .add("materialOverridesBeforeClear", id.material_overrides_before_clear)
        .add("materialOverridesCleared", id.material_overrides_cleared)
        .add("materialOverrideArrayFound", id.material_override_array_found)
        .add("materialOverrideClearSucceeded", id.material_override_clear_succeeded)
        .add("materialOverrideClearFailures", material_clear_failures);
    return f;
}

// Joins two owners: the session, which holds the received packet and the acknowledgement counters,
// and the applier, which holds what was applied and observed in the game. The rain audio members
// are split the same way, pending and stage from the session state, playing from the applier.
Fields world_environment(VekNativeMod& mod) {
    const ServerSession& s = mod.session;
    const WorldEnvironmentState& e = s.world_environment;
    const WorldEnvironmentApplier& applier = world_environment_applier();
    // The session keeps the packet as raw bytes. Copying them into a real packet object avoids
    // reading through a cast pointer with the wrong type or alignment, and the static_assert stops
    // the build if the two sizes ever drift apart.
    WorldEnvironmentPacket p{};
    static_assert(sizeof(p) == sizeof(e.packet));
    std::memcpy(&p, e.packet.data(), sizeof(p));
    Fields f;
    // packetRevision is read from the stored packet and appliedRevision from the applier, so a
    // difference between them shows that the two do not stand at the same revision. The packet
    // members are written whatever "received" says; look at that flag before relying on them.
    f.add("received", e.received)
        .add("pending", e.pending)
        .add("packetRevision", p.packetRevision)
        .add("appliedRevision", applier.applied_revision)
        .add("serverTimeMs", p.serverTimeMs)
        .add("day", p.day)
        .add("minuteOfDay", p.minuteOfDay)
        .add("minuteProgressPermille", p.minuteProgressPermille)
        .add("minuteDurationMs", p.minuteDurationMs)
        .add("weather", p.weather)
        .add("transitionMs", p.transitionMs)
        .add("flags", p.flags)
        .add("lastReceiveMs", e.receive_ms)
        .add("ackPending", s.environment_ack_pending)
        .add("acksSent", s.environment_acks_sent)
        .add("ackSendFailures", s.environment_ack_failures)
        .add("acceptedAckServerTimeMs", s.accepted_ack_server_time_ms)
        .add("observedMinuteOfDay", applier.observed_minute_of_day)
        .add("observedWeather", applier.observed_weather)
        .add("captureHookInstalled", mod.subsystem_capture_hook_installed)
        .add("gameTimeCaptureCount", mod.game_time_subsystem_captures.load())
        .add("weatherCaptureCount", mod.weather_subsystem_captures.load())
        .text("gameTimeCandidate", Diag::live_full_name(applier.time_subsystem))
        .text("weatherCandidate", Diag::live_full_name(applier.weather_subsystem))
        .text8("resolverDetail", applier.resolver_detail)
        .text8("stage", e.stage)
        .add("rainAudioPending", e.rain_audio_pending)
        .add("rainAudioPlaying", applier.rain_playing)
        .text8("rainAudioStage", e.rain_audio_stage);
    return f;
}

// The marker's position: its root component's relative location.
Fields marker(const RemotePlayerState& r) {
    Fields f;
    UObject* actor = as_object(r.marker_actor);
    // Everything read from the actor below hangs on this check. For a marker that is gone, the
    // position keeps its default value and visibleMeshAssigned stays false.
    const bool exists = live_pointer(actor);
    bool mesh_assigned = false;
    Vector3d at;
    if (exists) {
        // An actor can carry several static mesh components, and one with a live mesh is enough.
        // The flag tells only that a mesh is assigned, not that the component is being rendered.
        for (UObject* component : list_components_of_class(actor, u"/Script/Engine.StaticMeshComponent"))
            if (live_pointer(read_object_property(component, u"StaticMesh"))) mesh_assigned = true;
        // The root component of an actor that is attached to nothing has its world location as its
        // relative location. If the root or the property cannot be read, the default position is
        // reported while "exists" remains true.
        if (UObject* root = read_object_property(actor, u"RootComponent"))
            if (auto location = read_vector3d_property(root, u"RelativeLocation")) at = *location;
    }
    f.add("exists", exists).add("visibleMeshAssigned", mesh_assigned).add("x", at.x).add("y", at.y).add("z", at.z);
    return f;
}

// Whether the proxy's locomotion data module was found and is the one its anim instance holds.
Fields locomotion_chain(const RemotePlayerState& r) {
    Fields f;
    UObject* proxy = as_object(r.proxy_actor);
    // The property is read only from a live proxy. A proxy that is gone gives a null module, and
    // both flags then come out false.
    UObject* module = live_pointer(proxy) ? read_object_property(proxy, u"m_DataModule_Locomotion") : nullptr;
    UObject* instance = as_object(r.remote_anim_instance);
    const bool found = live_pointer(module);
    // "found" has to be part of this test: an anim instance whose property is null would otherwise
    // compare equal to a null module and be reported as linked. The comparison is by address, so
    // another module of the same class does not count.
    const bool linked = found && live_pointer(instance) && read_object_property(instance, u"m_DataModule_Locomotion") == module;
    f.add("dataModule", found).add("linked", linked);
    return f;
}

}  // namespace

// Builds the whole dump for the currently selected remote player as one JSON text. Network state
// comes from the session and its player record, what was drawn from the presentation record, and
// some values straight from live engine objects. It resets nothing: the maxima it prints are
// cleared by write_mp_debug once the text exists.
std::string mp_debug_text(VekNativeMod& mod, std::string_view stage, std::string_view detail) {
    ServerSession& s = mod.session;
    const RuntimeConfig& config = mod.config;
    RemotePlayerState& r = s.selected_player_state();
    // Stands in for a player that has no presentation record yet, so every read through p is valid
    // and the file has the same members in either case.
    static const RemotePresentationRecord kNoPresentation;
    const RemotePresentationRecord* found = remote_presentation_of(mod).find(r.player_id);
    const RemotePresentationRecord& p = found != nullptr ? *found : kNoPresentation;
    const LocomotionState& loc = p.locomotion;
    const MovementSnapshotState& move = mod.local.movement;
    // Two clocks are read because the stored stamps are compared with different ones: the ladder
    // times go with tick_now, the appearance times with now. Keep each stamp with its own clock
    // when adding an age.
    const std::uint64_t tick_now = Platform::tick_count_ms();
    const double now = now_ms();
    // Decides two things further down: where the sync distance is said to come from, and whether
    // smoothing is reported as buffered.
    const bool enet = s.transport == "enet";

    Fields top;
    top.add("tick", mod.tick.load()).text8("stage", stage).text8("detail", detail).add("snapshotSequence", s.snapshot_sequence);
    // The yaw is the last one sent, not a fresh reading of the pawn; the local velocity and speed
    // beside it come from the same movement state.
    top.object("localRotation", Fields().add("yaw", move.lastSentYaw));
    top.object("localVelocity", xyz(move.last_velocity[0], move.last_velocity[1], move.last_velocity[2]));
    top.add("localSpeed", move.last_speed).add("remoteSnapshotSeen", r.snapshot_seen).add("remoteSequence", r.last_sequence);
    top.object("remoteRotation", rotation(r.pitch, r.yaw, r.roll));
    top.object("remoteVelocity", xyz(r.velocity_x, r.velocity_y, r.velocity_z));
    top.add("remoteSpeed", r.speed);
    // Several keys differ from the fields behind them: windowMs is reference_age_ms, delta2D is
    // reference_distance, reportsMove is velocity_derived and reportsStop is velocity_held. Follow
    // the field when tracing a value back from the file.
    top.object("remotePositionIntent", Fields()
                                           .add("sampleValid", r.reference_found)
                                           .add("windowMs", r.reference_age_ms)
                                           .add("delta2D", r.reference_distance)
                                           .add("derivedSpeed", r.reference_speed)
                                           .add("reportsMove", r.velocity_derived)
                                           .add("reportsStop", r.velocity_held));
    // Built ahead of the chain because the speed goes into the same object as the three axes,
    // which xyz alone does not provide.
    Fields last_good = xyz(r.last_moving_velocity_x, r.last_moving_velocity_y, r.last_moving_velocity_z);
    last_good.add("speed", r.last_moving_speed);
    // Shows the input and output of the velocity filtering together: the raw values and the reject
    // flags of the snapshot come from the player record, the sanitized ones from the presentation.
    // proxyYaw and animYaw are both the record's yaw, so they are always equal.
    top.object("animVelocitySanitizer", Fields()
                                            .add("rawVelocity2D", r.planar_speed)
                                            .add("rawRemoteSpeed", r.speed)
                                            .add("velocitySpeedMismatch", r.speed_mismatch)
                                            .add("snapshotVelocityRejected", r.motion_implausible)
                                            .object("lastGoodAnimVelocity", last_good)
                                            .add("sanitizedAnimSpeed", p.sanitized_anim_speed)
                                            .object("sanitizedAnimVelocity", xyz(p.sanitized_anim_velocity))
                                            .add("velocitySpikeRejected", p.velocity_spike_rejected)
                                            .add("animFeedUsesSanitized", true)
                                            .add("proxyYaw", r.yaw)
                                            .add("animYaw", r.yaw)
                                            .text8("gait", r.gait_name));
    top.add("remoteVelocityDerived", r.velocity_from_positions).text8("remoteAnimationState", r.gait_name);
    // The mode, transform owner, animation mode, lifecycle and tick members are fixed statements
    // about the design, not measurements. blendSpaceInitialized is true for the value 1 alone, so
    // any other state value reads as false. blendSpace is checked against the live object at the
    // time of the dump.
    top.object("remoteProxyArchitecture", Fields()
                                              .text("mode", u"DedicatedEngineCharacter")
                                              .text("class", p.proxy_class)
                                              .add("playerLifecycle", false)
                                              .add("actorTick", false)
                                              .text("transformOwner", u"ActorRootAtomic")
                                              .text("animationMode", u"SingleNodeBlendSpace")
                                              .add("blendSpaceInitialized", loc.blend_space_initialized == 1)
                                              .add("blendSpace", live_pointer(loc.blend_space))
                                              .add("blendSpaceLoadAttempted", loc.load_attempted)
                                              .add("visualReady", r.visual_ready)
                                              .add("blendSpaceCacheReuses", loc.cache_reuses)
                                              .add("smoothedSpeed", loc.smoothed_speed)
                                              .add("stride", loc.stride)
                                              .add("walkRunAxis", loc.walk_run_axis)
                                              .add("playRate", loc.play_rate));
    top.object("appearance", appearance(mod, r, now));
    top.object("worldEnvironment", world_environment(mod));
    top.text8("transport", s.transport);
    // All of these are configuration switches except animPreHook, which tells whether the hook was
    // really installed.
    top.object("diagnosticFlags", Fields()
                                      .add("remoteCollision", config.remote_collision)
                                      .add("remoteAnimFeed", config.remote_anim_feed)
                                      .add("animAudit", config.anim_audit)
                                      .add("animFeedTrace", config.anim_feed_trace)
                                      .add("identityTrace", config.identity_trace)
                                      .add("animPreHook", mod.anim_pre_hook_installed)
                                      .add("animHookDebug", config.anim_hook_debug)
                                      .add("mmNodeContextWrite", config.mm_node_context_write)
                                      .add("motionRecorderWrite", config.motion_recorder_write)
                                      .add("debugWrites", config.debug_writes));
    // Longest times since write_mp_debug last cleared them. debugWriteMaxMs cannot include the
    // dump being built, as its duration is known only after the files are written; it covers
    // earlier writes of the same window. The proxy and marker times belong to the selected player
    // alone.
    top.object("perf", Fields()
                           .add("frameMaxMs", mod.frame_max_ms)
                           .add("pollEnetMaxMs", s.poll_enet_max_ms)
                           .add("sendSnapshotMaxMs", s.send_snapshot_max_ms)
                           .add("updateProxyMaxMs", s.update_proxy_max_ms)
                           .add("debugWriteMaxMs", mod.diagnostics.debug_write_max_ms)
                           .add("proxySetActorMaxMs", p.step_max.set_actor_ms)
                           .add("proxyComponentMaxMs", p.step_max.component_ms)
                           .add("proxyAnimMaxMs", p.step_max.anim_ms)
                           .add("proxyCollisionMaxMs", p.step_max.collision_ms)
                           .add("markerApplyMaxMs", p.step_max.marker_ms));
    // playerId is the local player's number and remotePlayerId the selected one's. The object is
    // written under every transport, so read it together with the "transport" member.
    top.object("enet", Fields()
                           .add("connected", s.connected)
                           .add("playerId", s.player_id)
                           .add("remotePlayerId", r.player_id)
                           .add("peerState", s.peer_state)
                           .add("engineTickFallbacks", mod.engine_tick_fallbacks)
                           .add("packetsSent", s.packets_sent)
                           .add("packetsReceived", s.packets_received)
                           .add("droppedPackets", s.dropped_packets)
                           .add("outOfOrderPackets", s.out_of_order_packets)
                           .add("staleStreamPackets", 0)
                           .add("selfPackets", s.self_packets)
                           .add("reconnects", s.reconnects)
                           .add("streamResets", s.stream_resets)
                           .add("lastStateChangeMs", s.last_state_change_ms)
                           .text8("lastResetReason", s.last_reset_reason)
                           .add("sendIntervalMs", mod.send_interval_ms)
                           .add("receiveIntervalMs", r.last_receive_interval_ms));
    const JoinPlacement& join = s.join_placement;
    Fields bootstrap;
    // Follows a join from placement to a visible player: the placement result, the reliable
    // snapshots and state requests, the first lifecycle and snapshot ticks, then the render
    // refresh. renderRefreshStage is the record's general proxy status text.
    bootstrap.add("placementApplied", join.placementApplied)
        .text("placementStage", join.placementStage)
        .add("playerId", join.playerId)
        .add("usedRemoteBase", join.usedRemoteBase)
        .add("attempts", join.attempts)
        .add("separationDistance", join.separationDistance)
        .object("target", xyz(join.target[0], join.target[1], join.target[2]))
        .add("reliableSnapshotsSent", s.reliable_snapshots_sent)
        .add("reliableSnapshotsRemaining", s.reliable_snapshots_remaining)
        .add("stateRequestsSent", s.state_requests_sent)
        .add("stateRequestFailures", s.state_request_failures)
        .add("lifecycleReceivedMs", r.lifecycle_spawn_tick)
        .add("firstSnapshotReceivedMs", r.first_snapshot_tick)
        .add("engineTickPolls", mod.engine_tick_polls)
        .add("engineTickProxyUpdates", mod.engine_tick_proxy_updates)
        .add("engineTickVisualReady", mod.engine_tick_visual_ready)
        .add("renderRefreshDone", p.render_refresh_done)
        .add("presentationConfirmed", r.presentation_confirmed)
        .add("presentationPhase", p.presentation_phase)
        .add("presentationFrames", p.presentation_frames)
        .add("renderRefreshAttempts", p.render_refresh_attempts)
        .add("renderRefreshFailures", p.render_refresh_failures)
        .text("renderRefreshStage", r.proxy_status)
        .text("syncDistanceSource", enet ? u"server-aoi" : u"legacy-local");
    // The key is present in both cases so that readers of the file find the same shape. Under enet
    // the source is given as the server, so the local configuration value would mislead and null
    // is written; otherwise the configured distance is shown.
    if (enet) {
        bootstrap.null("syncDistance");
    } else {
        bootstrap.add("syncDistance", config.sync_distance);
    }
    bootstrap.add("remoteDistance", p.remote_distance).add("withinSyncDistance", r.within_sync_distance);
    top.object("joinBootstrap", bootstrap);
    top.object("nativeUdp", Fields()
                                .add("enabled", s.native_udp)
                                .add("ready", s.udp_socket_ready)
                                .add("playerId", s.player_id)
                                .add("lastSendMs", s.last_udp_snapshot_ms)
                                .add("lastReceiveMs", s.last_udp_receive_ms)
                                .add("receiveIntervalMs", s.udp_receive_gap_ms));
    // Delay, jitter and clock mapping come from the player record, while the sample counts,
    // extrapolation and distances come from the presentation. The mode is snapshotBuffer when
    // either enet or native UDP is in use, and fileLerp only when neither is.
    top.object("netSmoothing", Fields()
                                   .add("renderDelayMs", r.render_delay_ms)
                                   .add("targetRenderDelayMs", r.target_delay_ms)
                                   .add("fixedRenderDelay", config.fixed_render_delay)
                                   .add("receiveIntervalEmaMs", r.receive_interval_average_ms)
                                   .add("receiveJitterEmaMs", r.jitter_average_ms)
                                   .add("timingSamples", p.timing_samples)
                                   .add("timingOutliers", p.timing_outliers)
                                   .add("serverTimelineInitialized", r.sender_clock.mapped)
                                   .add("serverTimelineOffsetMs", r.sender_clock.offset_ms)
                                   .add("serverTimelineRebases", r.sender_clock.offset_steps)
                                   .add("serverTimelineResets", r.sender_clock.resyncs)
                                   .add("snapshotAgeMs", p.snapshot_age_ms)
                                   .add("extrapolationMs", p.extrapolation_ms)
                                   .add("interpolationAlpha", p.interpolation_alpha)
                                   .add("correctionDistance", p.correction_distance)
                                   .add("targetDeltaPerFrame", p.target_delta_per_frame)
                                   .add("actorDeltaPerFrame", p.actor_delta_per_frame)
                                   .add("actorTargetDistance", p.actor_target_distance)
                                   .add("markerDeltaPerFrame", 0.0)
                                   .add("markerTargetDistance", 0.0)
                                   .add("snapApplied", p.snap_applied)
                                   .text("mode", enet || s.native_udp ? u"snapshotBuffer" : u"fileLerp"));
    // The local half comes from the movement state, the remote half mostly from the locomotion
    // state of the presentation. The two ages are -1 when no ladder motion was noted.
    // phaseStartHighMs is a raw time stamp and not an age, and a support value other than 0 is
    // written as right.
    top.object("ladder", Fields()
                             .add("localAnimOnLadder", move.ladder_flag)
                             .object("localClimbingInput", xyz(move.climbing_input[0], move.climbing_input[1], move.climbing_input[2]))
                             .add("localLatchedVelocityZ", move.ladder_speed)
                             .add("localDirection", move.ladder_direction)
                             .add("localMotionAgeMs", age_ms(tick_now, static_cast<double>(move.ladder_ms)))
                             .add("remoteMovementState", r.anim_state)
                             .add("remoteDirection", loc.ladder_direction)
                             .add("remoteMotionAgeMs", age_ms(tick_now, static_cast<double>(loc.ladder_direction_ms)))
                             .add("active", loc.ladder_active)
                             .text("support", loc.ladder_support == 0 ? u"left" : u"right")
                             .add("phaseStartHighMs", loc.ladder_step_start_ms)
                             .add("pendingMode", loc.pending_mode)
                             .add("activeMode", loc.active_mode)
                             .add("completedSteps", loc.ladder_completed_steps));
    top.object("locomotionChain", locomotion_chain(r));
    // These four are reports that already hold JSON, so they are inserted raw; adding them with
    // text would turn each into one quoted string. The local mesh report is the copy last stored
    // by note_local_player_tracking and can be much older than the rest of the dump.
    top.raw("localMeshAnimStack", Diag::embedded_json(std::string_view(mod.diagnostics.local_mesh_anim_stack)));
    top.raw("meshAnimTick", Diag::embedded_json(std::string_view(r.mesh_description)));
    top.raw("proxyVisibilityAudit", Diag::embedded_json(std::u16string_view(p.component_visibility_report)));
    top.raw("animWriteAudit", Diag::embedded_json(std::u16string_view(p.anim_audit_status)));
    // The placement writes no velocity on the proxy (the location is a teleport, the animation is
    // fed from the snapshots), so none of these writes is ever made.
    top.object("velocityWrites",
               Fields().add("actor", false).add("movement", false).add("mesh", false).add("capsule", false).add("trajectory", false));
    const RemotePresentationRecord::RotationWrites& turned = p.rotation_writes;
    top.object("rotationWrites",
               Fields().add("actor", turned.actor).add("movement", turned.movement).add("mesh", turned.mesh).add("capsule", turned.capsule));
    // mesh_base_rotation holds pitch, yaw, roll in x, y, z, so y is the yaw.
    const double base_yaw = p.mesh_base_rotation.y;
    // The heading is found by taking the mesh's own base yaw out of the yaw last applied. With a
    // base of -90 and an applied yaw of 100 the difference is 190, which wraps to -170. While no
    // mesh yaw has been applied, the display yaw is written instead, without wrapping.
    top.object("remoteMeshYaw", Fields()
                                    .add("baseCaptured", p.mesh_base_captured)
                                    .add("baseYaw", base_yaw)
                                    .add("applied", p.mesh_yaw_applied)
                                    .add("appliedRelativeYaw", p.last_applied_yaw)
                                    .add("derivedWorldHeading",
                                         p.mesh_yaw_applied ? wrap180(p.last_applied_yaw - base_yaw) : p.display_rotation.y));
    // These diagnostics are fetched without a player, so they are not tied to the selected one and
    // may describe a rotation applied to another proxy.
    const RotationApplyDiagnostics& rot = rotation_apply_diagnostics();
    top.object("rotationApplyDiagnostics",
               Fields()
                   .add("attempts", rot.attempts)
                   .text("stage", rot.stage != nullptr ? rot.stage : u"")
                   .add("functionAddress", reinterpret_cast<std::uintptr_t>(rot.functionAddress))
                   .add("propertyAddress", reinterpret_cast<std::uintptr_t>(rot.propertyAddress))
                   .add("parameterSize", rot.parameterSize)
                   .add("propertySize", rot.propertySize)
                   .add("propertyOffset", rot.propertyOffset)
                   .add("componentLive", rot.componentLive)
                   .add("propertyIsStruct", rot.propertyIsStruct)
                   .add("processEventCalled", rot.processEventCalled)
                   .add("readbackFound", rot.readbackFound)
                   .object("requested", rotation(rot.requestedPitch, rot.requestedYaw, rot.requestedRoll))
                   .object("readback", rotation(rot.readbackPitch, rot.readbackYaw, rot.readbackRoll)));
    top.object("collisionWrites", Fields().add("actor", p.collision_writes_actor).add("capsule", p.collision_writes_capsule));
    // The position and rotation the presentation chose to display. Compare it with proxyActual
    // below, which holds the location recorded for the actor itself.
    Fields visual = xyz(p.display_position);
    visual.add("pitch", p.display_rotation.x).add("yaw", p.display_rotation.y).add("roll", p.display_rotation.z);
    top.object("remoteVisual", visual);
    top.object("remoteMarker", marker(r));
    // There may be no local pose. A default position is then used, and distanceToLocal further
    // down is measured from that point and not from the player.
    const LocalPose* pose = mod.session_services.local_pose();
    const Vector3d local_at = pose != nullptr ? Vector3d{pose->x, pose->y, pose->z} : Vector3d{};
    top.object("localPosition", xyz(local_at));
    // Both members turn null together when no actual location was recorded, so a reader cannot
    // mistake default zeros for a place in the world.
    if (p.actual_valid) {
        const Vector3d& a = p.actual_location;
        Fields actual = xyz(a);
        actual.add("pitch", p.visual_rotation.x).add("yaw", p.visual_rotation.y).add("roll", p.visual_rotation.z);
        // Straight-line distance in three dimensions, height included: offsets of 300, 400 and 0
        // give 500.
        actual.add("distanceToLocal", std::sqrt((a.x - local_at.x) * (a.x - local_at.x) + (a.y - local_at.y) * (a.y - local_at.y) +
                                                (a.z - local_at.z) * (a.z - local_at.z)));
        top.object("proxyActual", actual);
        top.object("proxyRotation", rotation(p.visual_rotation.x, p.visual_rotation.y, p.visual_rotation.z));
    } else {
        top.null("proxyActual").null("proxyRotation");
    }
    top.text("localPawn", Diag::live_full_name(mod.local_pawn));
    top.text("remoteProxy", Diag::live_full_name(as_object(r.proxy_actor)));
    top.text("remoteProxyClass", p.proxy_class);
    return top.document();
}

// Writes the dump and closes the timing window. The order matters: the text is built first, then
// this write's duration is noted, and only then are the maxima cleared, so each window's peaks
// reach the file before they are lost.
void write_mp_debug(VekNativeMod& mod, std::string_view stage, std::string_view detail) {
    DiagnosticsState& d = mod.diagnostics;
    const double start = now_ms();
    // Stamped before the switch is tested, so it records requests and not files written. The
    // callers below measure their quiet time from it; if it were set only after a write, they
    // would ask again on every tick while debug writes are off.
    d.last_dump_request_tick = mod.tick.load();
    // Leaving here also skips the window handling at the end, so this function clears none of the
    // maxima while writes are off.
    if (!mod.config.debug_writes) return;
    try {
        // Built once and used for both files, so the two hold the same moment when both are
        // written.
        const std::string text = mp_debug_text(mod, stage, detail);
        const RemotePlayerState& r = mod.session.selected_player_state();
        const std::filesystem::path& folder = mod.config.runtime_folder;
        // Only a successful write of the main file is counted; the second file does not affect the
        // number.
        if (Diag::write_json_dump(folder / "native-mp-debug.json", text)) ++d.mp_dumps_written;
        // Keeps the latest dump in which either player was faster than 25. When both then stand
        // still, the main file is overwritten but this one stays, so the state during movement can
        // still be looked at afterwards.
        if (mod.local.movement.last_speed > 25.0 || r.speed > 25.0) Diag::write_json_dump(folder / "native-mp-last-moving-debug.json", text);
    } catch (...) {
        // A dump that cannot be built leaves the previous file as it was.
    }
    // Covers building the text and writing both files, and also an attempt that ended in an
    // exception.
    d.debug_write_max_ms = std::max(d.debug_write_max_ms, now_ms() - start);
    const double now = now_ms();
    // A start of 0 means no window was opened yet, so the first dump opens one and clears
    // everything. Later a window closes at the first dump more than a second after its start:
    // started at 10000, a dump at 10900 leaves the maxima alone and one at 11001 clears them. With
    // rare dumps a window therefore lasts much longer than a second.
    if (d.step_window_start_ms == 0 || now > d.step_window_start_ms + 1000.0) {
        d.step_window_start_ms = now;
        mod.frame_max_ms = 0;
        mod.session.poll_enet_max_ms = 0;
        mod.session.send_snapshot_max_ms = 0;
        mod.session.update_proxy_max_ms = 0;
        // Clears the value noted a few lines above as well, so the duration of the dump that
        // closes a window does not appear in the next one.
        d.debug_write_max_ms = 0;
        // The step times are kept per player, and only the selected player's are cleared, the same
        // ones the dump has just printed. The player may have no presentation record.
        if (RemotePresentationRecord* p = remote_presentation_of(mod).find(mod.session.selected_player_state().player_id))
            p->step_max = {};
    }
}

// Handles both outcomes of the search for the local pawn: a missing pawn requests a dump, a found
// one refreshes the stored mesh report that later dumps embed.
void note_local_player_tracking(VekNativeMod& mod, UObject* pawn) {
    const std::int64_t tick = mod.tick.load();
    if (pawn == nullptr) {
        // The request stamps the tick that is tested here, so a pawn that stays missing asks again
        // only after 301 ticks: with the last request at 1000, tick 1300 does nothing and tick
        // 1301 requests.
        if (tick - mod.diagnostics.last_dump_request_tick > 300) write_mp_debug(mod, "find_local_player_actor", "not-found");
        return;
    }
    // Only while the debug writer has been quiet for more than 600 ticks.
    if (!mod.config.anim_audit || tick - mod.diagnostics.last_dump_request_tick <= 600) return;
    // Several skeletal meshes can hang on the pawn, so the character's main one is picked by its
    // name part.
    UObject* mesh = find_component_with_name_parts(pawn, u"/Script/Engine.SkeletalMeshComponent", {u"CharacterMesh0"});
    // The text is only stored here and goes out with the next dump. When the mesh is not found,
    // the previous report is kept.
    if (mesh != nullptr) mod.diagnostics.local_mesh_anim_stack = dump_character_mesh_json(mesh);
}

// Runs after a proxy update and works on whichever player is selected at that moment, so the
// caller must have selected the updated player first. It gathers the telemetry, then decides on
// the dump and the locomotion audit.
void after_remote_proxy_update(VekNativeMod& mod, UObject* local_pawn, const std::optional<Vector3d>& placed_at) {
    DiagnosticsState& d = mod.diagnostics;
    const std::int64_t tick = mod.tick.load();
    // Light telemetry: this second's proxy updates, the longest gap between two passes that updated
    // proxies, and the farthest a proxy stood from the snapshot position it was given.
    ++mod.proxy_updates;
    if (d.last_proxy_pass_tick != tick) {  // the clock is read by the pass's first update only
        const double now = now_ms();
        // The first pass has no predecessor and gives no interval, and a clock that did not
        // advance is ignored. Passes at 1000, 1016 and 1050 give intervals of 16 and 34, so the
        // maximum becomes 34.
        if (d.last_proxy_pass_ms > 0 && now > d.last_proxy_pass_ms)
            mod.proxy_apply_interval_max_ms = std::max(mod.proxy_apply_interval_max_ms, now - d.last_proxy_pass_ms);
        // Both stamps move together: the tick keeps the other players of this pass out of the
        // block, and the time is the start of the next interval.
        d.last_proxy_pass_ms = now;
        d.last_proxy_pass_tick = tick;
    }
    const RemotePlayerState& record = mod.session.selected_player_state();
    // The location the update read back is the proxy's; otherwise it is read here.
    Vector3d at;
    // The comma expression copies placed_at into at and yields true, which lets one condition both
    // fill the position and report success. It is taken only when the record has a proxy as well
    // as a location.
    const bool located = record.proxy_actor != nullptr && placed_at ? (at = *placed_at, true)
                                                                     : get_actor_location_finite(static_cast<UObject*>(record.proxy_actor), at);
    // Before the first snapshot the record has no target to compare with, so the error would mean
    // nothing.
    if (record.snapshot_seen && located) {
        const double error = std::hypot(at.x - record.position_x, at.y - record.position_y, at.z - record.position_z);
        // An infinite error would stick as the maximum, since no later value could exceed it.
        if (std::isfinite(error)) mod.actual_target_error_max = std::max(mod.actual_target_error_max, error);
    }
    // Every remote player of the pass whose first player found the threshold passed requests one.
    if (d.post_update_pass_tick == tick || tick - d.last_dump_request_tick > 600) {
        d.post_update_pass_tick = tick;
        write_mp_debug(mod, "snapshot", "post-remote-update");
    }
    // Tied to the tick number and not to the time since the last dump: it runs at ticks 1800, 3600
    // and so on, and needs both switches.
    if (mod.config.debug_writes && mod.config.anim_audit && tick % 1800 == 0) write_locomotion_chain_audit(mod, local_pawn);
}

// The qualified name is required: inside this member, a plain write_mp_debug would find the member
// itself and not the free function, which takes the mod as its first argument.
void ModSessionServices::write_mp_debug(std::string_view stage, std::string_view detail) { VekMP::write_mp_debug(mod_, stage, detail); }

}  // namespace VekMP
