#pragma once
// The server session component (mod/session) behind the mod object's SessionLink: the mod core
// keeps reading and writing the session members through SessionLink, and every session
// operation runs on the component with those members handed over before and taken back after.
// The adapter is also the component's SessionServices, forwarding to the mod's subsystems.

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "mod/core/session_link.hpp"
#include "mod/session/server_session.hpp"

namespace VekMP {

class ServerSessionLink final : public SessionLink, public SessionServices {
public:
    explicit ServerSessionLink(VekNativeMod& mod);
    ~ServerSessionLink() override;

    ServerSession& component() { return session_; }

    // SessionLink
    void configure() override;
    bool ensure_enet_connection() override;
    void pump_enet_session() override;
    void run_transport(VekNativeMod& mod, RC::Unreal::UObject* pawn) override;
    void set_render_delay(double delay_ms, bool fixed) override;
    std::vector<std::uint32_t> list_remote_player_ids() const override;
    bool select_player_state(std::uint32_t id, bool create) override;
    void clear_player_selection() override;
    std::uint32_t selected_player_id() const override;
    PlayerRecordFacts selected_record_facts() const override;
    bool is_remote_proxy_actor(const RC::Unreal::UObject* object) const override;
    bool open_device_identity(std::string& key_id, bool& hardware) override;
    bool has_device_identity() const override;
    void close_device_identity() override;
    std::optional<std::array<std::uint8_t, 32>> read_join_secret(std::string_view server_id) override;
    void shutdown() override;

    // SessionServices
    std::uint64_t tick_ms() override;
    void log(std::string_view line) override;
    void append_tick_log_line(std::string_view file_name, std::string_view text) override;
    bool write_disconnect_status(const std::string& path, std::uint8_t code, std::string_view message,
                                 std::string_view server_id) override;
    bool request_game_window_close() override;
    void on_welcome(std::uint32_t old_id, std::uint32_t new_id) override;
    bool has_pipe_bridge() override;
    void queue_client_pipe_message(const std::uint8_t* data, std::size_t size) override;
    bool has_voice_engine() override;
    void stop_voice_session() override;
    bool has_world_policy() override;
    void apply_world_policy_packet(const std::uint8_t* data, std::size_t size) override;
    void end_mechanism_session() override;
    void update_remote_proxy(RemotePlayerState& record) override;
    void send_movement_snapshot() override;
    bool write_local_snapshot_outbox() override;

private:
    // Session members: to the component before an operation, back after it.
    void hand_over();
    void take_back();
    // Logs the remote players the registry gained or lost and their names, after a session step.
    void log_registry_changes();

    VekNativeMod& mod_;
    ServerSession session_;
    std::optional<LocalPose> pose_;
    std::map<std::uint32_t, std::string> logged_players_;  // id -> name ("" before a name came)
};

}  // namespace VekMP
