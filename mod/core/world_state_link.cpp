// The world state features as the mod object drives them: the handler of the client runtime's
// world object commands, the server script events, the world environment and the 3D texts.
#include <limits>

#include "mod/bridge/bridge_services.hpp"
#include "mod/bridge/camera_services.hpp"
#include "mod/core/native_mod.hpp"
#include "mod/core/mod_session_services.hpp"
#include "mod/base/object_access.hpp"
#include "mod/engine/engine_properties.hpp"
#include "mod/identity/customization_materials.hpp"
#include "mod/identity/identity_services.hpp"
#include "mod/local/combat_messages.hpp"
#include "mod/session/handlers/handlers.hpp"
#include "mod/world/state/script_events.hpp"
#include "mod/world/state/world_environment.hpp"
#include "mod/world/state/world_objects_command.hpp"
#include "mod/world/state/world_texts.hpp"
#include "mod/world/world_state.hpp"
#include "platform/time/time.hpp"

namespace VekMP {

// The policy and the pipe bridge stay owned by the mod. The handler gets plain pointers for this
// one call, and either may be null when the mod holds none.
void handle_world_objects_command_of_mod(VekNativeMod& mod, const Net::ResourceEventMessage& message,
                                         const LocalPlayerSample& sample) {
    handle_world_objects_command(message, sample, mod.world_policy.get(), mod.pipe_bridge.get());
}

// Builds a fresh context for each message. Its callbacks capture this object, so the context must
// not be kept beyond the call or outlive the services. The free function of the same name does the
// event work and reaches the mod through those callbacks.
void ModSessionServices::handle_server_script_event(const Net::ResourceEventMessage& message) {
    ScriptEventContext context;
    context.connected = mod_.session.connected;
    context.player_id = mod_.session.player_id;
    context.local_pawn = mod_.local_pawn;
    context.log = [this](std::string_view line) { log(line); };
    context.queue_position = [this](bool spawn, double id, double x, double y, double z, double yaw) {
        return queue_server_position_command(mod_.session, spawn, id, x, y, z, yaw);
    };
    context.set_freeze = [this](bool frozen, bool anchored, double x, double y, double z, double yaw) {
        mod_.script_frozen = frozen;
        mod_.session.freeze_anchor = FreezeAnchor{anchored, x, y, z, yaw};
    };
    context.reset_local_equipment = [this] { reset_local_equipment_state(mod_.local.combat); };
    context.texts = &world_texts();
    // Static because the fold has to carry over from one message to the next, while the context
    // around it is rebuilt each time.
    static FoldedLines folded_lines;  // the mod's one fold of server script event lines
    context.folded_lines = &folded_lines;
    context.policy = mod_.world_policy.get();
    // The two camera callbacks below dereference mod_.camera without a check, so they may run only
    // while this flag is true.
    context.camera_available = mod_.camera != nullptr;
    context.camera_command = [this](const std::string& owner, const std::string& command) {
        static std::int64_t request_id = 0;
        // Ids run from 1 to max - 1 and then start again at 1, so the counter neither overflows
        // nor hands out 0. The first command gets 0 + 1 = 1, and the one after max - 1 gets 1.
        request_id = request_id >= std::numeric_limits<std::int64_t>::max() - 1 ? 1 : request_id + 1;
        LocalPlayerSample sample;
        // Sampled when the command runs, not when the context was built, so the camera starts from
        // the player's present state.
        sample_local_player(mod_, sample);
        handle_camera_request(*mod_.camera, kCameraSourceServerScript, owner, 0, request_id, command, sample,
                              Platform::tick_count_ms());
    };
    // Passes the same source, owner and zero as camera_command, so the release names the holder
    // that the command named.
    context.camera_reset = [this](const std::string& owner) {
        LocalPlayerSample sample;
        sample_local_player(mod_, sample);
        release_camera_owner(*mod_.camera, kCameraSourceServerScript, owner, 0, sample, Platform::tick_count_ms());
    };
    // Mount sync gets the message first, but only when it carries player id 0 and the from-server
    // flag. When that handler answers true the message is used up and the script event handler
    // does not see it.
    if (message.player_id == 0 && (message.flags & Net::kResourceEventFromServer) != 0 && handle_mount_sync_event(message)) return;
    ::VekMP::handle_server_script_event(context, message);
}

// The session was reset after a disconnect: the server's texts and monster nameplates go, and a
// camera under control is given back to the pawn.
void ModSessionServices::on_session_reset() {
    request_mount_sync_reset();
    // Set by the set_freeze callback. After a disconnect no server is left to lift the freeze, so
    // it ends here.
    mod_.script_frozen = false;
    retire_all_customization_ownership(mod_, true);
    reset_weapon_authority(mod_.local.authority.weapons);
    mod_.local.combat.clearedWeapons = {};
    mark_world_texts_disconnected(world_texts());
    mod_.monster_messages.mark_states_pending();
    reset_world_item_entries(mod_.session.world_items);
    reset_world_item_drop_tracking(mod_.local.drops);
    // Goes back together with the item entries and the drop tracking, so the next session counts
    // its drop intents from 0.
    mod_.session.world_items.drop_intent_sequence = 0;
    if (mod_.camera) {
        LocalPlayerSample sample;
        sample_local_player(mod_, sample);
        stop_camera_control(*mod_.camera, sample, u"camera-session-disconnected", Platform::tick_count_ms());
    }
}

// Both subsystems are resolved from their handles on every call, so the applier works with what
// the handles refer to now and not with pointers from an earlier tick. The clock offset has a
// meaning only while clock_known is true.
void apply_world_environment(VekNativeMod& mod) {
    ServerSession& s = mod.session;
    WorldEnvironmentContext c{s.world_environment, s.environment_ack_packet, s.environment_ack_pending, s.accepted_ack_server_time_ms};
    c.pawn = mod.local_pawn;
    c.time_candidate = ObjectAccess::resolve_handle(mod.game_time_subsystem);
    c.weather_candidate = ObjectAccess::resolve_handle(mod.weather_subsystem);
    c.clock_known = s.server_clock_known;
    c.clock_offset_ms = s.server_clock_offset_ms;
    c.player_id = s.player_id;
    c.tick_ms = Platform::tick_count_ms();
    c.now_ms = now_ms();
    apply_world_environment(world_environment_applier(), c);
}

// Uses the same applier object as apply_world_environment, so the two passes share its state. This
// one fills in the controller and leaves out the subsystems, the server clock and the player id.
void apply_weather_audio(VekNativeMod& mod) {
    ServerSession& s = mod.session;
    WorldEnvironmentContext c{s.world_environment, s.environment_ack_packet, s.environment_ack_pending, s.accepted_ack_server_time_ms};
    c.pawn = mod.local_pawn;
    // A rider's controller possesses its mount: the mount pair's controller then.
    c.controller = ObjectAccess::is_live(mod.local_pawn) ? controller_of_pawn_or_mount(mod.local_pawn, mod.local_mount_pair) : nullptr;
    c.now_ms = now_ms();
    apply_weather_audio(world_environment_applier(), c);
}

void track_local_mount_pair(VekNativeMod& mod) {
    LocalMountPairCache& cache = mod.local_mount_pair;
    const LocalMountPair pair = ::VekMP::local_mount_pair();
    if (armed_mount_pair().active == 0) {
        // Without an armed pair the cache is reset only if it still holds something, so idle ticks
        // leave it alone.
        if (cache.last_valid || cache.rider != 0) reset_local_mount_tracking(cache);
        return;
    }
    const MountPairState state = read_local_mount_pair_state();
    const std::uint64_t now = Platform::tick_count_ms();
    // Identity, handles and paths are copied only when the rider's handle changes. paired_ms
    // therefore holds when this rider was taken up, while last_read_ms moves on with every read.
    if (cache.rider != pair.rider.handle) {
        cache.cached_pawn = make_object_ref(resolve_object_reference(pair.rider));
        cache.rider = pair.rider.handle;
        cache.mount = pair.mount.handle;
        cache.controller = pair.controller.handle;
        cache.rider_path = pair.rider.path_name;
        cache.mount_path = pair.mount.path_name;
        cache.controller_path = pair.controller.path_name;
        cache.paired_ms = now;
    }
    // A read counts as a transition when its state differs from the last one or when no valid read
    // precedes it. Starting with last_valid false, the states 1, 1, 2 add two transitions.
    if (!cache.last_valid || cache.last.state != state.state) ++cache.transitions;
    cache.last = state;
    cache.last_valid = true;
    ++cache.reads;
    cache.last_read_ms = now;
}

void update_world_text_components(VekNativeMod& mod) { update_world_text_components(world_texts(), mod.local_pawn, now_ms()); }

}  // namespace VekMP
