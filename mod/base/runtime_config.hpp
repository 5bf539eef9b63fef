#pragma once
// The mod's configuration, read once from the game's command line.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace VekMP {

// The configuration members of the mod object, with their defaults before any key is read.
struct RuntimeConfig {
    std::filesystem::path runtime_folder;          // default: default_runtime_folder()
    std::filesystem::path disconnect_status_path;  // empty: no disconnect status file
    std::string player_name = "Player";
    std::string server_id;                         // 24 lower-case hex characters, or empty
    bool native_udp = false;
    std::string transport = "file";
    bool remote_collision = true;
    bool remote_anim_feed = false;
    bool remote_proxy_actor_tick = false;
    bool debug_writes = false;
    bool anim_audit = false;
    bool anim_hook_debug = false;
    bool anim_feed_trace = false;
    bool identity_trace = false;
    bool mm_node_context_write = false;
    bool actor_tick_hook = false;
    bool motion_recorder_write = false;
    bool combat_visual = true;
    bool magic_replication = true;
    bool magic_debug = false;
    bool ranged_debug = false;
    bool world_policy_enabled = true;
    bool world_policy_dry_run = false;
    bool ai_spawn_suppression = true;
    std::int32_t packet_budget = 64;
    bool remote_warmup = true;
    bool destroy_npc_states = true;
    std::int32_t world_policy_budget = 12;
    bool fixed_render_delay = false;
    std::optional<double> render_delay_ms;  // set when the render delay key was given
    double sync_distance = 15000.0;
    std::string server_host = "127.0.0.1";
    std::int32_t server_port = 7777;

    RuntimeConfig();
};

// What reading the keys needs from the rest of the mod. Missing callbacks are skipped (a
// missing validator accepts the value unchanged).
struct RuntimeConfigServices {
    // Valid player name → the trimmed name; invalid → nothing.
    std::function<std::optional<std::string>(const std::string&)> validate_player_name;
    // Server id → 24 lower-case hexadecimal characters; invalid → nothing.
    std::function<std::optional<std::string>(const std::string&)> normalize_server_id;
    // Runs right after the server id key (empty id when missing or invalid): the join credential.
    std::function<void(const std::string& server_id)> after_server_id;
    // A render delay for the current player record (clamped value, or 55.0 after a parse error).
    std::function<void(double delay_ms, bool fixed)> set_render_delay;
    // A main-log line; write_native_debug_log when not set.
    std::function<void(std::u16string_view)> log;
};

// Reads every key from the command line in order and applies it to `config`. Keys that are
// absent leave their member alone.
void read_runtime_options(RuntimeConfig& config, std::u16string_view command_line,
                          const RuntimeConfigServices& services = {});

// The value forms of the keys.
bool opt_out_value(std::u16string_view value);          // false only for 0, false, False
bool default_off_switch_value(std::u16string_view value);  // also off for no, off, FALSE...
bool opt_in_value(std::u16string_view value);           // true only for 1, true, True
std::optional<std::int32_t> parse_option_integer(std::u16string_view value);
std::optional<double> parse_option_real(std::u16string_view value);

// The world policy settings record built from the configuration.
struct WorldPolicySettings {
    bool enabled = true;
    bool dry_run = false;
    bool remove_world_items = true;
    bool remove_containers = true;
    bool remove_npcs = true;
    bool disable_quests = true;
    bool disable_spawn_sources = true;
    bool ai_spawn_suppression = true;
    bool destroy_npc_states = true;
    std::uint32_t npc_state_destroy_delay_ms = 20000;
    std::uint32_t npc_state_destroys_per_tick = 64;
    std::uint32_t actor_budget = 12;
    std::uint32_t property_budget = 256;
};
WorldPolicySettings world_policy_settings(const RuntimeConfig& config);

// The accepted disconnect status path: an absolute path directly in
// <data home>/VekMultiplayer/sessions (folder compared ignoring case) named "disconnect-" +
// 1..128 of a-z 0-9 "-" + ".json" (ignoring case). The data home is user_data_home().
std::optional<std::filesystem::path> resolve_disconnect_status_path(std::u16string_view value);
std::optional<std::filesystem::path> resolve_disconnect_status_path(
    std::u16string_view value, const std::optional<std::filesystem::path>& data_home);

}  // namespace VekMP
