// What the mod's engine callbacks do before handing over to the features that own the work,
// and the three callbacks the world policy receives.

#include <utility>
#include <cmath>
#include <exception>
#include <string>

#include "mod/core/native_mod.hpp"
#include "mod/base/scoped_flag.hpp"
#include "mod/base/object_access.hpp"
#include "mod/remote/remote_services.hpp"
#include "modhost/unreal.hpp"
#include "platform/time/time.hpp"
#include "protocol/packet.hpp"

namespace VekMP {

using namespace RC::Unreal;

namespace {

// Compared both with the local cast's spell_kind and with a server projectile's spell_id in the
// begin-play callback, so the two fields must share one numbering for the Ice Block branch to
// match.
constexpr std::uint16_t kIceBlockSpellKind = 11;

// Pairs a door step number with the soft path of the montage that resolve_door_montage loads for
// it.
struct DoorAnimation {
    std::int32_t step;
    const char16_t* path;
};
// Steps 6 and 9 open the door, steps 12 and 13 close it, with one montage for each knob side. The
// numbers have gaps, so the table is searched by step and must not be indexed by it.
constexpr DoorAnimation kDoorAnimations[] = {
    {6, u"/Game/AnimLibrary/Humanoid/Man/Actions/Door/A_DoorStandar_Open_KnobRight.A_DoorStandar_Open_KnobRight"},
    {9, u"/Game/AnimLibrary/Humanoid/Man/Actions/Door/A_DoorStandar_Open_KnobLeft.A_DoorStandar_Open_KnobLeft"},
    {12, u"/Game/AnimLibrary/Humanoid/Man/Actions/Door/A_DoorStandar_Close_KnobLeft.A_DoorStandar_Close_KnobLeft"},
    {13, u"/Game/AnimLibrary/Humanoid/Man/Actions/Door/A_DoorStandar_Close_KnobRight.A_DoorStandar_Close_KnobRight"},
};

// The world observation message sent to the game server (type 34).
#pragma pack(push, 1)
struct WorldObjectObservationPacket {
    PacketHeader header;
    std::uint32_t player_id;
    std::uint32_t observation_counter;
    std::uint64_t time_ms;
    std::uint64_t object_key;
    std::uint8_t kind;
    std::uint8_t flags;
};
#pragma pack(pop)
// The fields after the header take 4 + 4 + 8 + 8 + 1 + 1 = 26 bytes, which leaves 7 for the
// header. Removing the 1-byte packing or adding a field changes the layout on the wire, and this
// stops the build when the total moves.
static_assert(sizeof(WorldObjectObservationPacket) == 33);


// Reads the actor's location through K2_GetActorLocation; false when any part is missing or
// not finite.
bool read_actor_location(UObject* actor, double out[3]) {
    UFunction* function = actor->GetFunctionByNameInChain(u"K2_GetActorLocation");
    if (function == nullptr) return false;
    // FNAME_Find only looks the name up and does not add it to the name table.
    FProperty* ret = function->FindPropertyByName(FName(u"ReturnValue", FNAME_Find));
    // Unreal Engine 5 vectors hold doubles and earlier ones hold floats, so the returned vector
    // must be 24 or 12 bytes.
    const int32 component = Version::IsAtLeast(5, 0) ? 8 : 4;
    // The size and offset are checked against the parameter block before the call, because the
    // reads below go straight into raw memory at that offset.
    if (ret == nullptr || ret->GetSize() != component * 3 || ret->GetOffset_Internal() < 0 ||
        ret->GetOffset_Internal() + ret->GetSize() > function->GetParmsSize()) {
        return false;
    }
    // ProcessEvent writes the return value back into this block, so it must cover the function's
    // whole parameter size and not just the vector.
    std::vector<std::uint8_t> parms(function->GetParmsSize(), 0);
    actor->ProcessEvent(function, parms.data());
    const std::uint8_t* value = parms.data() + ret->GetOffset_Internal();
    for (int i = 0; i < 3; ++i) {
        if (component == 8) {
            double v;
            // Copied bytewise because the offset inside the byte buffer carries no typed object to
            // read through.
            std::memcpy(&v, value + i * 8, 8);
            out[i] = v;
        } else {
            float v;
            std::memcpy(&v, value + i * 4, 4);
            out[i] = v;
        }
        // A failure here can leave out partly written, for example x set and y infinite, so a
        // caller may use out only after true.
        if (!std::isfinite(out[i])) return false;
    }
    return true;
}

}  // namespace

// Remembers the game time and weather subsystems as the engine constructs them. A later
// construction replaces the stored handle, and the capture counters show how often that has
// happened. Exceptions end here and do not travel back into the engine's call.
void VekNativeMod::on_game_state_subsystem_constructed(UClass* cls, UObject* object) {
    if (cls == nullptr || object == nullptr) return;
    try {
        // Class default objects and archetypes are templates and not running subsystems, so
        // capturing one would replace the handle of the real instance.
        if (object->HasAnyFlags(RF_ClassDefaultObject | RF_ArchetypeObject)) return;
        // A handle is kept in place of the raw pointer. Zero means none could be made, and the
        // previously stored handle then stays.
        const std::uint64_t handle = ObjectAccess::make_handle(object);
        if (handle == 0) return;
        // The class's own name is compared exactly, so a subclass under another name is not
        // captured.
        const FName name = cls->GetFName();
        if (name == game_time_subsystem_name()) {
            game_time_subsystem = handle;
            game_time_subsystem_captures.fetch_add(1);
        } else if (name == weather_subsystem_name()) {
            weather_subsystem = handle;
            weather_subsystem_captures.fetch_add(1);
        }
    } catch (...) {
    }
}

// Drives the multiplayer session from the local pawn's tick. Every ticking actor passes through
// the spell sampling, but only the verified local pawn goes on to capture actions, pump the
// network, send its movement and update the remote proxies, in that order.
void VekNativeMod::on_actor_tick_proxy(UObject* actor) {
    // Comes before the pawn test because spell actors are not the local pawn and would otherwise
    // never be sampled. It also runs when actor is null.
    sample_local_spell_actor(local.projectiles, actor, Platform::tick_count_ms());
    // The flag turns away a nested tick of the pawn, so a call made during the work below cannot
    // start a second pass.
    if (actor == nullptr || actor != local_pawn || in_actor_tick_proxy) return;
    // The pointer can still match after the pawn has stopped being the local player's. The binding
    // is then dropped and nothing is sent in this tick.
    if (!pawn_is_local_player(actor)) {
        invalidate_local_pawn_binding(*this, u"actor-tick ownership validation failed");
        return;
    }
    if (session.transport != "enet") return;
    FlagScope guard(in_actor_tick_proxy);
    // The selected player is state shared by the whole session, so the local work starts without a
    // selection left by an earlier caller.
    session.clear_player_selection();
    try {
        observe_armor_inventory(*this, actor, false);
        capture_local_actions(*this, actor);
        double start = now_ms();
        session.ensure_enet_connection();
        session.pump_enet_session();
        // The maximum covers ensure_enet_connection as well as the pump, so a slow connection
        // attempt shows up here too.
        session.poll_enet_max_ms = std::max(session.poll_enet_max_ms, now_ms() - start);
        start = now_ms();
        send_local_movement_snapshot(actor);
        session.send_snapshot_max_ms = std::max(session.send_snapshot_max_ms, now_ms() - start);
        start = now_ms();
        // Pumps again after the snapshot was sent and before the proxies are updated. Both pumps
        // feed the same maximum.
        session.pump_enet_session();
        session.poll_enet_max_ms = std::max(session.poll_enet_max_ms, now_ms() - start);
        // One clock reading a player: a player's update is timed from the reading that ended the
        // one before it (its selection included, a few nanoseconds).
        start = now_ms();
        for (std::uint32_t id : session.list_remote_player_ids()) {
            // An id that cannot be selected is skipped, and start is left alone, so that time
            // counts towards the next player updated.
            if (!session.select_player_state(id, false)) continue;
            update_remote_proxy(*this, actor);
            const double end = now_ms();
            // With readings of 100.0, 100.4 and 100.9 ms, the two players are charged 0.4 and 0.5
            // ms, and the maximum becomes at least 0.5.
            session.update_proxy_max_ms = std::max(session.update_proxy_max_ms, end - start);
            start = end;
        }
        session.clear_player_selection();
        // Reached only when the whole pass ran without an exception, so the value marks the last
        // completed update and not the last attempt.
        actor_tick_proxy_tick = tick.load();
    } catch (...) {
        session.clear_player_selection();
        write_native_debug_log("actor tick proxy update failed");
    }
}

// Feeds a remote player's animation instance before the hooked function runs on it. The registry
// maps the object to a player id, that player is selected, and the feed goes ahead only while its
// anim_feed flag is set. Without anim_hook_debug the hook does nothing.
void VekNativeMod::on_anim_feed_pre_hook(UObject* object, UFunction* function) {
    if (in_anim_feed || !config.anim_hook_debug || object == nullptr) return;
    const std::uint32_t id = session.registry.find_anim_instance_owner(object);
    try {
        if (session.select_player_state(id, false) && session.selected_player_state().anim_feed) {
            RemotePlayerState& record = session.selected_player_state();
            auto* instance = static_cast<UObject*>(record.remote_anim_instance);
            FUObjectItem* item = instance != nullptr ? instance->GetObjectItem() : nullptr;
            // When the recorded instance is gone or marked unreachable, both the pointer and the
            // flag are cleared, so later calls stop at the anim_feed test and do not touch the
            // dead object.
            if (item == nullptr || item->IsUnreachable()) {
                record.remote_anim_instance = nullptr;
                record.anim_feed = false;
            } else {
                // The feed can itself reach the hooked function. The flag makes that inner call
                // return at once, where it would otherwise recurse.
                FlagScope feed(in_anim_feed);
                append_anim_feed_trace(*this, u"preHook-feed", object, function);
                feed_remote_anim_instance(*this, object);
            }
        }
    } catch (...) {
    }
    // Stands after the catch so that the selection is cleared on success, on failure and when no
    // player was selected.
    session.clear_player_selection();
}

// Looks at each actor that begins play in three steps: as a dropped world item, as a spell actor
// when magic replication is on, and last as a subject of the world policy. An exception in the
// spell step is swallowed there, so the policy still sees the actor.
void VekNativeMod::world_policy_begin_play_callback(UObject* actor) {
    observe_world_item_drop_candidate(*this, actor);
    if (config.magic_replication && actor != nullptr) {
        try {
            const std::u16string full_name = ObjectAccess::full_name(actor);
            const std::u16string lower = ObjectAccess::ascii_lower(full_name);
            const std::uint64_t now = Platform::tick_count_ms();
            LocalSpellCastState& cast = local.spell_cast;
            const std::uint32_t active_cast = session.local_cast.activeCastId;
            // Zero unless the local player has a started Ice Block cast with an active id. It is
            // read before cast.spell_kind is overwritten below, so it describes the cast as it
            // stood when this actor appeared.
            const std::uint32_t local_cast_id =
                (cast.spell_kind == kIceBlockSpellKind && active_cast != 0 && cast.cast_started) ? active_cast : 0;

            // Ice Block early surface edge.
            if (!session.registry.peek_selected_player_state().spawning_ice_block && lower.size() >= 18 &&
                lower.find(u"bp_iceblockpiece_c") != std::u16string::npos) {
                IceSurfaceEdge edge;
                edge.casting = local_cast_id;
                // The local player's projectiles of the server: the live Ice Block one with the
                // highest cast id.
                for (const SpellProjectileSlot& slot : std::as_const(session.local_cast.projectiles)) {
                    // Skips slots that belong to others, are finished or lack an id. The last test
                    // keeps the highest cast id: with ids 4, 9 and 9 the first slot holding 9
                    // wins, since an equal id does not replace it.
                    if (!slot.live || slot.owner_id != session.player_id || session.player_id == 0 ||
                        slot.spell_id != kIceBlockSpellKind || slot.cast_id == 0 || slot.projectile_id == 0 ||
                        slot.impacted || slot.despawned || slot.cast_id <= edge.server_cast) {
                        continue;
                    }
                    edge.server_cast = slot.cast_id;
                    edge.server_projectile = slot.projectile_id;
                }
                double location[3];
                // Without a finite location no edge is published, but the actor still goes through
                // the lifecycle step below.
                if (read_actor_location(actor, location)) {
                    edge.x = location[0];
                    edge.y = location[1];
                    edge.z = location[2];
                    if (publish_ice_block_surface(local.projectiles, edge, now)) {
                        session.local_cast.magic_stage = u"ice-block-surface-beginplay-impact";
                        write_native_debug_log("magic: Ice Block early surface edge published");
                    }
                }
            }

            // Spell actor lifecycle.
            std::uint16_t kind = spell_projectile_class_kind(lower);
            // Class kind 5 is taken as 6 when the cast is already of kind 6. As the result is
            // stored back into cast.spell_kind, further actors of kind 5 keep counting as 6 until
            // another kind is recorded.
            if (kind == 5 && cast.spell_kind == 6) kind = 6;
            // Kind 0 means the class name matched no spell projectile, and the cast state is left
            // untouched.
            if (kind != 0) {
                track_spawned_spell_actor(*this, actor, kind);
                cast.spell_kind = kind;
                cast.kind_seen_ms = now;
                cast.spawn_ms = now;
                cast.spawned_kind = kind;
                cast.spawned_level = fireball_level_of_class(full_name, kind);
                // fetch_add returns the old value, so adding 1 gives the serial of this spawn: the
                // first spawn from 0 gets 1.
                const std::uint32_t serial = cast.spawn_serial.fetch_add(1) + 1;
                // The first spawn is logged, later ones only 500 ms or more after the last logged
                // line. Only the log is limited; the state above is updated for each spawn.
                if (!cast.lifecycle_logged || now - cast.last_lifecycle_log_ms >= 500) {
                    cast.lifecycle_logged = true;
                    cast.last_lifecycle_log_ms = now;
                    std::u16string line = u"magic lifecycle[beginplay]: spell=" + ascii_to_u16(std::to_string(kind)) +
                                          u" level=" + ascii_to_u16(std::to_string(cast.spawned_level)) +
                                          u" cast=" + ascii_to_u16(std::to_string(local_cast_id)) +
                                          u" serial=" + ascii_to_u16(std::to_string(serial)) + u" actor=" + full_name;
                    write_native_debug_log(std::u16string_view(line));
                }
            }
        } catch (...) {
        }
    }
    if (world_policy) {
        // The birth is matched to a pending mount request before the policy handles the actor.
        match_npc_birth_to_mount_request(actor);
        on_actor_begin_play(*world_policy, actor);
    }
}

void VekNativeMod::world_policy_end_play_callback(UObject* actor, std::int32_t reason) {
    // Both spans close however their scope is left, an exception included.
    const ScopedPickupTraceSpan hook(pickup_trace_stage_of("endplay_hook"), {}, false);
    // The remembered camera rig is a raw pointer, so it must be forgotten before the actor goes
    // away.
    if (actor != nullptr && actor == camera_rig_seen) camera_rig_seen = nullptr;
    if (camera) {
        LocalPlayerSample sample;
        on_camera_actor_end_play(*camera, actor, sample_local_player(*this, sample), Platform::tick_count_ms());
    }
    on_local_projectile_end_play(*this, actor, reason);
    {
        // This inner span times only the observation, while the outer one also covers the camera,
        // the projectiles and the policy.
        const ScopedPickupTraceSpan observe(pickup_trace_stage_of("endplay_observe"), {}, false);
        observe_world_item_end_play(session, actor, reason, now_ms());
    }
    if (world_policy) on_actor_end_play(*world_policy, actor);
}

// Returns null for a step outside the table, so the caller must be ready for a door step without a
// montage.
UObject* VekNativeMod::resolve_door_montage(std::int32_t door_step) {
    for (const DoorAnimation& entry : kDoorAnimations) {
        if (entry.step == door_step) return load_object_by_soft_path(entry.path);
    }
    return nullptr;
}

// Sends a ready-made mechanism message. The caller must supply at least 52 readable bytes, since
// the length is not passed. A refusal for a null message or a missing connection is not counted as
// a dropped packet, while a wrong header or a failed send is.
bool VekNativeMod::send_mechanism_intent(const std::uint8_t* message52) {
    if (message52 == nullptr || !session.connected || session.enet_peer == nullptr || !session.peer_connected() ||
        session.player_id == 0) {
        return false;
    }
    // Only a type-65 message of its fixed size with our header leaves.
    const PacketHeader header = make_header(MessageType::MechanismIntent);
    // The whole header is compared byte for byte with one freshly made for this type, so any
    // header field that differs stops the send.
    if (std::memcmp(message52, &header, sizeof header) != 0) {
        ++session.dropped_packets;
        return false;
    }
    // ENet copies the bytes into the packet under these flags, so the caller's buffer need not
    // outlive the call.
    ENetPacket* packet = enet_packet_create(message52, 52, ENET_PACKET_FLAG_RELIABLE);
    if (packet != nullptr) {
        if (enet_peer_send(session.enet_peer, kReliableChannel, packet) == 0) {
            ++session.packets_sent;
            return true;
        }
        // ENet takes ownership of the packet only when the send succeeds. After a failed send it
        // must be destroyed here or it leaks.
        enet_packet_destroy(packet);
    }
    ++session.dropped_packets;
    return false;
}

// Builds and sends one observation of a world object on the reliable channel. A missing
// connection, a zero object key or a zero kind refuses it before the counter moves.
bool VekNativeMod::send_world_object_observation(const WorldObjectObservation& observation) {
    if (!session.connected || session.enet_peer == nullptr || !session.peer_connected() ||
        session.player_id == 0 || observation.object_key == 0 || observation.kind == 0) {
        return false;
    }
    // Advanced before the send, so an observation that fails to go out leaves a gap in the numbers
    // and its number is not used again.
    ++observation_counter;
    WorldObjectObservationPacket message{};
    message.header = make_header(MessageType::WorldObjectObservation);
    message.player_id = session.player_id;
    message.observation_counter = observation_counter;
    message.time_ms = Platform::tick_count_ms();
    message.object_key = observation.object_key;
    message.kind = observation.kind;
    // Packs the three flags into bits 0 to 2. Flags of true, false, true give 1 + 4 = 5.
    message.flags = static_cast<std::uint8_t>((observation.flags[0] ? 1u : 0u) | (observation.flags[1] ? 2u : 0u) |
                                              (observation.flags[2] ? 4u : 0u));
    ENetPacket* packet = enet_packet_create(&message, sizeof(message), ENET_PACKET_FLAG_RELIABLE);
    if (packet != nullptr) {
        if (enet_peer_send(session.enet_peer, kReliableChannel, packet) == 0) {
            ++session.packets_sent;
            ++observations_sent;
            return true;
        }
        enet_packet_destroy(packet);
    }
    ++session.dropped_packets;
    return false;
}

}  // namespace VekMP
