/*
 * Binds the mod object to a session object that holds the ENet connection, the player registry and
 * the join key. Connection state lives twice, in this link's fields and in the session, so calls
 * that drive the connection copy the fields in, run the session and copy them back. After such a
 * call the registry is compared with what was last logged, and joins, names and leaves are written
 * out. The remaining methods either read or change the session directly, or pass work on to the
 * mod's pipe, voice, world policy and presentation services.
 */
#include "mod/core/server_session_link.hpp"

#include <algorithm>
#include <cstring>

#include "mod/engine/engine_properties.hpp"
#include "mod/core/native_mod.hpp"
#include "mod/core/object_access.hpp"
#include "mod/core/status_files.hpp"
#include "mod/remote/remote_services.hpp"
#include "mod/session/join_secret.hpp"
#include "mod/session/session_checks.hpp"
#include "modhost/unreal.hpp"
#include "platform/time/time.hpp"
#include "platform/window/window.hpp"

namespace VekMP {

using RC::Unreal::UObject;

namespace {

// The pawn's location and rotation from its root component, when it has one that reads well.
std::optional<LocalPose> read_pose(UObject* pawn) {
    using namespace RC::Unreal;
    if (!ObjectAccess::is_live(pawn)) return std::nullopt;
    try {
        auto* root_property = CastField<FObjectPropertyBase>(pawn->GetPropertyByNameInChain(u"RootComponent"));
        // The value is read below as a raw object pointer, so a property of another size is turned
        // down first.
        if (root_property == nullptr || root_property->GetSize() != static_cast<int32>(sizeof(UObject*))) {
            return std::nullopt;
        }
        UObject* root = *root_property->ContainerPtrToValuePtr<UObject*>(pawn);
        if (!ObjectAccess::is_live(root)) return std::nullopt;
        const auto location = read_vector3d_property(root, u"RelativeLocation");
        const auto rotation = read_vector3d_property(root, u"RelativeRotation");
        if (!location || !rotation) return std::nullopt;
        LocalPose pose;
        pose.x = location->x;
        pose.y = location->y;
        pose.z = location->z;
        // The rotation is read through the vector helper, so x, y and z hold pitch, yaw and roll,
        // the order in which an Unreal rotator stores them.
        pose.pitch = rotation->x;
        pose.yaw = rotation->y;
        pose.roll = rotation->z;
        // Both yaws come from the same component: a rotation of (0, 90, 0) gives yaw 90 and
        // forward_yaw 90.
        pose.forward_yaw = rotation->y;
        return pose;
    } catch (...) {
        return std::nullopt;
    }
}

}  // namespace

std::unique_ptr<SessionLink> create_session_link(VekNativeMod& mod) { return std::make_unique<ServerSessionLink>(mod); }

ServerSessionLink::ServerSessionLink(VekNativeMod& mod) : mod_(mod), session_(*this) {}

// The call names this class because virtual dispatch in a destructor never reaches a further
// derived override. It runs even after an earlier explicit shutdown.
ServerSessionLink::~ServerSessionLink() { ServerSessionLink::shutdown(); }

// Copies the link's connection fields into the session before it runs. The list must match
// take_back: with packets_sent at 10 and the session raising it to 12, a field missing from
// take_back would be set back to 10 by the next hand_over.
void ServerSessionLink::hand_over() {
    session_.enet_initialized = enet_initialized;
    session_.enet_host = enet_host;
    session_.enet_peer = enet_peer;
    session_.connected = connected;
    session_.terminal_disconnect = terminal_disconnect;
    session_.player_id = player_id;
    session_.reliable_snapshots_remaining = reliable_snapshots_remaining;
    session_.warmup_state_requests = warmup_state_requests;
    session_.presentation_retry_pending = presentation_retry_pending;
    session_.presentation_retry_count = presentation_retry_count;
    session_.presentation_retry_due_ms = presentation_retry_due_ms;
    session_.last_state_request_ms = last_state_request_ms;
    session_.state_request_counter = state_request_counter;
    session_.packets_sent = packets_sent;
    session_.dropped_packets = dropped_packets;
}

// Copies the same fields back once the session has run, so that the link's readers and the next
// hand_over see the new values.
void ServerSessionLink::take_back() {
    enet_initialized = session_.enet_initialized;
    enet_host = session_.enet_host;
    enet_peer = session_.enet_peer;
    connected = session_.connected;
    terminal_disconnect = session_.terminal_disconnect;
    player_id = session_.player_id;
    reliable_snapshots_remaining = session_.reliable_snapshots_remaining;
    warmup_state_requests = session_.warmup_state_requests;
    presentation_retry_pending = session_.presentation_retry_pending;
    presentation_retry_count = session_.presentation_retry_count;
    presentation_retry_due_ms = session_.presentation_retry_due_ms;
    last_state_request_ms = session_.last_state_request_ms;
    state_request_counter = session_.state_request_counter;
    packets_sent = session_.packets_sent;
    dropped_packets = session_.dropped_packets;
    // The mod object keeps its own copy of the join key: it goes when the session wipes its own
    // (terminal disconnect, shut-down).
    if (!session_.join_credential_loaded && mod_.join_credential_loaded) {
        // Writing through a volatile pointer keeps the compiler from dropping the zeroing as dead
        // stores.
        volatile std::uint8_t* key = mod_.join_credential.data();
        for (std::size_t i = 0; i < mod_.join_credential.size(); ++i) key[i] = 0;
        mod_.join_credential_loaded = false;
    }
}

// These settings are not part of hand_over, so a later change to the link's fields or the mod's
// config reaches the session only when this runs again. That also replaces a fixed flag given to
// set_render_delay with the config's value.
void ServerSessionLink::configure() {
    session_.transport = transport;
    session_.native_udp = native_udp;
    session_.server_host = server_host;
    session_.server_port = server_port;
    session_.packet_budget = packet_budget;
    session_.player_name = player_name;
    session_.server_id = server_id;
    session_.disconnect_status_path = disconnect_status_path;
    session_.runtime_folder = mod_.config.runtime_folder;
    session_.fixed_render_delay = mod_.config.fixed_render_delay;
}

// Builds a map of current player ids to names and logs how it differs from the map kept from the
// last change. With {3, 7} logged and only 7 left, it reports that 3 left and then a count of 1.
void ServerSessionLink::log_registry_changes() {
    std::map<std::uint32_t, std::string> now;
    for (std::uint32_t id : session_.registry.list_remote_player_ids()) {
        std::string name;
        const auto it = session_.player_names.find(id);
        if (it != session_.player_names.end()) {
            for (char16_t c : it->second) name.push_back(c < 0x80 ? static_cast<char>(c) : '?');
        }
        now.emplace(id, std::move(name));
    }
    // Ids and names are both compared, so nothing is logged while neither changes.
    if (now == logged_players_) return;
    for (const auto& [id, name] : now) {
        const auto before = logged_players_.find(id);
        if (before == logged_players_.end()) {
            log("remote player joined registry player=" + std::to_string(id));
        }
        // A name may turn up after its player. Player 7 without a name gets just the join line,
        // and a later pass that finds "Ann" logs just the name line.
        if (!name.empty() && (before == logged_players_.end() || before->second != name)) {
            log("remote player name player=" + std::to_string(id) + " name=" + session_checks::escape_log_text(name));
        }
    }
    for (const auto& [id, name] : logged_players_) {
        if (now.count(id) == 0) log("remote player left registry player=" + std::to_string(id));
    }
    logged_players_ = std::move(now);
    log("remote player registry players=" + std::to_string(logged_players_.size()));
}

bool ServerSessionLink::ensure_enet_connection() {
    hand_over();
    // The result is held so that the fields are copied back before the caller acts on it.
    const bool result = session_.ensure_enet_connection();
    take_back();
    log_registry_changes();
    return result;
}

void ServerSessionLink::pump_enet_session() {
    hand_over();
    try {
        session_.pump_enet_session();
    } catch (...) {
        // The session may have changed its host, peer or counters before it threw. Without this
        // copy the next hand_over would put the old values back over them. Registry changes are
        // not lost either, as the next comparison still finds them.
        take_back();
        throw;
    }
    take_back();
    log_registry_changes();
}

void ServerSessionLink::run_transport(VekNativeMod& mod, UObject* pawn) {
    // The pose is kept in a member because write_local_snapshot_outbox uses it too. It is read
    // anew on each run, and a failed read clears the previous one.
    pose_ = read_pose(pawn);
    hand_over();
    try {
        // The session gets a null pose when the pawn could not be read.
        session_.track_transport(mod.tick.load(), pose_ ? &*pose_ : nullptr);
    } catch (...) {
        take_back();
        throw;
    }
    take_back();
    log_registry_changes();
}

// Acts on the registry's currently selected player, so the selection has to be made first. The
// fixed flag applies to the whole session.
void ServerSessionLink::set_render_delay(double delay_ms, bool fixed) {
    RemotePlayerState& record = session_.registry.selected_player_state();
    // Current and target delay are set together, so no gap is left between them.
    record.render_delay_ms = delay_ms;
    record.target_delay_ms = delay_ms;
    session_.fixed_render_delay = fixed;
}

std::vector<std::uint32_t> ServerSessionLink::list_remote_player_ids() const {
    return session_.registry.list_remote_player_ids();
}

bool ServerSessionLink::select_player_state(std::uint32_t id, bool create) {
    return session_.registry.select_player_state(id, create);
}

void ServerSessionLink::clear_player_selection() { session_.registry.clear_player_selection(); }

std::uint32_t ServerSessionLink::selected_player_id() const { return session_.registry.selected_player_id(); }

// Returns a copy of the values, so the caller holds no reference into the registry. The proxy pawn
// is still a plain pointer, and copying it does not keep the actor alive.
PlayerRecordFacts ServerSessionLink::selected_record_facts() const {
    // The cast lets this const method call the registry's peek; nothing is written through it
    // here.
    auto& registry = const_cast<PlayerRegistry&>(session_.registry);
    const RemotePlayerState& record = registry.peek_selected_player_state();
    PlayerRecordFacts facts;
    facts.snapshot_seen = record.snapshot_seen;
    facts.proxy_pawn = static_cast<UObject*>(record.proxy_actor);
    facts.animation_pass_armed = record.animationPassArmed;
    facts.snapshot_count = record.snapshot_count;
    facts.speed = record.speed;
    facts.last_receive_interval_ms = record.last_receive_interval_ms;
    facts.receive_interval_average_ms = record.receive_interval_average_ms;
    facts.jitter_average_ms = record.jitter_average_ms;
    facts.render_delay_ms = record.render_delay_ms;
    return facts;
}

bool ServerSessionLink::is_remote_proxy_actor(const UObject* object) const {
    return session_.registry.is_remote_proxy_actor(object);
}

// key_id and hardware are written only on success; on failure the caller's values stay as they
// were.
bool ServerSessionLink::open_device_identity(std::string& key_id, bool& hardware) {
    session_.device_identity = std::make_unique<DeviceIdentity>();
    if (!VekMP::open_device_identity(*session_.device_identity)) return false;
    key_id = device_identity_key_id(*session_.device_identity);
    hardware = device_identity_hardware_backed(*session_.device_identity);
    session_.device_key_id = key_id;
    return true;
}

bool ServerSessionLink::has_device_identity() const { return session_.device_identity != nullptr; }

// The identity is closed before its object is freed. With none open, this just clears the key id.
void ServerSessionLink::close_device_identity() {
    if (session_.device_identity) {
        VekMP::close_device_identity(*session_.device_identity);
        session_.device_identity.reset();
    }
    session_.device_key_id.clear();
}

std::optional<std::array<std::uint8_t, 32>> ServerSessionLink::read_join_secret(std::string_view server_id) {
    // The qualified name picks the free function; the bare name would find this method and call it
    // again without end.
    std::optional<JoinKey> key = VekMP::read_join_secret(server_id);
    if (!key) return std::nullopt;
    session_.join_credential = *key;
    // take_back wipes the mod's own copy of the key whenever that copy is marked loaded and this
    // flag is not, so the session must have its key before the next take_back.
    session_.join_credential_loaded = true;
    return key;
}

// The session closes down with the link's current host and peer, then the results come back, which
// also wipes the mod's key if the session has dropped its own. The base class goes last.
void ServerSessionLink::shutdown() {
    hand_over();
    session_.shutdown();
    take_back();
    SessionLink::shutdown();
}

std::uint64_t ServerSessionLink::tick_ms() { return Platform::tick_count_ms(); }

void ServerSessionLink::log(std::string_view line) { write_native_debug_log(line); }

void ServerSessionLink::append_tick_log_line(std::string_view file_name, std::string_view text) {
    ::VekMP::append_tick_log_line(mod_.config.runtime_folder / std::string(file_name), text);
}

bool ServerSessionLink::write_disconnect_status(const std::string& path, std::uint8_t code, std::string_view message,
                                                std::string_view server_id) {
    return ::VekMP::write_disconnect_status(path, code, message, server_id);
}

bool ServerSessionLink::request_game_window_close() {
    Platform::WindowSystem& windows = Platform::window_system();
    const Platform::WindowHandle game =
        Platform::main_window_of_process(windows.top_level_windows(), Platform::current_process_id());
    // A zero handle means no main window was found, and nothing is posted. True tells that the
    // request was posted, not that the window has closed.
    return game != 0 && windows.post_close_request(game);
}

// The previous id is added only when there was one and it changed: 3 to 5 logs "player=5
// previous=3", while 0 to 5 or 5 to 5 logs just the player.
void ServerSessionLink::on_welcome(std::uint32_t old_id, std::uint32_t new_id) {
    log("ENet welcome player=" + std::to_string(new_id) +
        (old_id != 0 && old_id != new_id ? " previous=" + std::to_string(old_id) : std::string()));
}

bool ServerSessionLink::has_pipe_bridge() { return mod_.pipe_bridge != nullptr; }

void ServerSessionLink::queue_client_pipe_message(const std::uint8_t* data, std::size_t size) {
    // Without a bridge the message is dropped silently.
    if (mod_.pipe_bridge) ::VekMP::queue_client_pipe_message(*mod_.pipe_bridge, data, size);
}

bool ServerSessionLink::has_voice_engine() { return mod_.voice != nullptr; }

void ServerSessionLink::stop_voice_session() {
    if (mod_.voice) ::VekMP::stop_voice_session(*mod_.voice);
}

bool ServerSessionLink::has_world_policy() { return mod_.world_policy != nullptr; }

void ServerSessionLink::apply_world_policy_packet(const std::uint8_t* data, std::size_t size) {
    if (mod_.world_policy) VekMP::apply_world_policy_packet(*mod_.world_policy, data, size);
}

void ServerSessionLink::end_mechanism_session() {
    if (mod_.world_policy) mod_.world_policy->end_world_object_session();
}

// The record passed in is not used; the update works from the mod object and its local pawn. The
// longest run is kept, so 1.2 ms followed by 0.8 ms leaves 1.2.
void ServerSessionLink::update_remote_proxy(RemotePlayerState&) {
    const double start = ::VekMP::now_ms();
    ::VekMP::update_remote_proxy(mod_, mod_.local_pawn);
    mod_.update_proxy_max_ms = std::max(mod_.update_proxy_max_ms, ::VekMP::now_ms() - start);
}

void ServerSessionLink::send_movement_snapshot() { ::VekMP::send_movement_snapshot(mod_, mod_.local_pawn); }

// Writes the pose stored by the last run_transport instead of reading the pawn again, and returns
// false when that run had none.
bool ServerSessionLink::write_local_snapshot_outbox() {
    if (!pose_) return false;
    return ::VekMP::write_local_snapshot_outbox(mod_.config.runtime_folder,
                                               session_.build_local_snapshot_json(&*pose_, false));
}

}  // namespace VekMP
