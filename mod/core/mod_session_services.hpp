#pragma once
// What the mod object gives the server session component: its clocks, logs and files, and the
// hooks into the other subsystems. The component itself (VekNativeMod::session) holds every
// session member; this adapter keeps no session state of its own.

#include <optional>
#include <string>

#include "mod/session/server_session.hpp"

namespace RC::Unreal {
class UObject;
}

namespace VekMP {

class VekNativeMod;

class ModSessionServices final : public SessionServices {
public:
    explicit ModSessionServices(VekNativeMod& mod) : mod_(mod) {}

    // The local pawn's pose for this tick's transport step (read from its root component).
    void set_local_pose(RC::Unreal::UObject* pawn);

    std::uint64_t tick_ms() override;
    std::int64_t engine_tick() override;
    void log(std::string_view line) override;
    void append_tick_log_line(std::string_view file_name, std::string_view text) override;
    bool write_disconnect_status(const std::string& path, std::uint8_t code, std::string_view message,
                                 std::string_view server_id) override;
    bool request_game_window_close() override;
    void on_welcome(std::uint32_t old_id, std::uint32_t new_id) override;
    void process_client_pipe_requests() override;
    bool has_pipe_bridge() override;
    void queue_client_pipe_message(const std::uint8_t* data, std::size_t size) override;
    bool has_voice_engine() override;
    void stop_voice_session() override;
    bool start_voice_session(const std::string& server_host, const VoiceSessionTicketPacket& ticket) override;
    void apply_voice_peer_state(const VoicePeerStatePacket& message) override;
    void set_voice_speaker_position(std::uint32_t id, double x, double y, double z) override;
    bool has_world_policy() override;
    void apply_world_policy_packet(const std::uint8_t* data, std::size_t size) override;
    void begin_mechanism_session(std::uint64_t epoch, std::uint32_t player_id) override;
    void end_mechanism_session() override;
    void apply_mechanism_state_message(const std::uint8_t* data, std::size_t size, std::uint64_t server_time) override;
    void update_remote_proxy(RemotePlayerState& record) override;
    void remove_remote_player_visuals(std::uint32_t id) override;
    void sample_remote_receive_interval(RemotePlayerState& record, double interval_ms) override;
    void update_remote_motion_kinematics(RemotePlayerState& record) override;
    void restore_remote_ground_overlay(RemotePlayerState& record) override;
    // Identity messages into the record's identity fields (identity_session_services.cpp).
    void mark_authoritative_identity_received(RemotePlayerState& record) override;
    void apply_remote_skin_change(RemotePlayerState& record, const SkinPacket& packet) override;
    void apply_remote_body_head_change(RemotePlayerState& record, const BodyHeadPacket& packet) override;
    void apply_remote_armor_appearance(RemotePlayerState& record, const std::uint8_t* data, std::size_t size) override;
    void apply_customization_packet(const std::uint8_t* data, std::size_t size) override;
    void apply_monster_state(const std::uint8_t* data, std::size_t size, std::uint8_t channel) override;
    void apply_monster_nameplate(const std::uint8_t* data, std::size_t size) override;
    void send_movement_snapshot() override;
    bool write_local_snapshot_outbox() override;
    bool local_pawn_live() override;
    bool set_local_pawn_location(double x, double y, double z, bool sweep) override;
    int set_local_pawn_yaw(double yaw) override;
    bool read_local_pawn_location(double& x, double& y, double& z) override;
    bool read_local_pawn_forward_yaw(double& yaw) override;
    void restart_local_movement_capture(double x, double y, double z) override;
    bool local_player_frozen() override;
    void handle_server_script_event(const Net::ResourceEventMessage& message) override;
    void on_session_reset() override;
    void write_combat_debug() override;  // mod/core/combat_debug.cpp

    const LocalPose* local_pose() const { return pose_ ? &*pose_ : nullptr; }

private:
    VekNativeMod& mod_;
    std::optional<LocalPose> pose_;
};

}  // namespace VekMP
