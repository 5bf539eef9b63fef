#pragma once
// Files the mod writes for other programs: the start-up status, the disconnect status, the
// outbox snapshot, the progression catalogue and status, and the engine configuration block.
// JSON is written key by key in a fixed order with two blanks of indentation, UTF-8 without a
// byte-order mark; every text inserted into JSON is escaped.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace VekMP {

// Replaces the whole file with the UTF-8 form of the text, through a temporary sibling and a
// rename, so a reader sees the old or the new file. A text with an unpaired surrogate writes
// nothing. True when the file was replaced.
bool write_utf8_file(const std::filesystem::path& path, std::u16string_view text);
bool write_utf8_file(const std::filesystem::path& path, std::string_view utf8);

// ---- start-up status ("native-startup-status.json")
// The milestones of steps this mod does not take stay false: it resets no loading screen, sets
// no input mode and never selects a profile or a saved game itself (Continue is its one start-up
// path).
struct StartupStatus {
    std::int64_t tick = 0;
    std::uint32_t startup_state = 0;
    bool hooks_installed = false;
    bool load_map_seen = false;
    bool client_restart_seen = false;
    bool main_map_loaded_seen = false;
    bool loading_screen_reset_done = false;
    bool input_mode_game_done = false;
    bool native_continue_triggered = false;
    bool native_profile_select_triggered = false;
    bool native_load_save_select_triggered = false;
    std::uint32_t frontend_recovery_attempts = 0;
    bool native_disclaimer_advance_triggered = false;
    bool post_start_input_enabled = false;
    bool post_start_advance_triggered = false;
};
std::string startup_status_json(const StartupStatus& status);
bool write_startup_status(const std::filesystem::path& runtime_folder, const StartupStatus& status);

// ---- disconnect status
// "banned" (3), "kicked" (4), "server_full" (5), "invalid_password" (6); nullptr otherwise.
const char* disconnect_reason_text(std::uint8_t code);
std::string disconnect_status_json(const char* reason, std::string_view message,
                                   std::string_view server_id, std::uint32_t game_pid);
// Writes the file complete beside the target (path + ".tmp." + pid) and moves it over the
// target. False (nothing left behind) for an unknown code or any failure.
bool write_disconnect_status(const std::filesystem::path& path, std::uint8_t reason_code,
                             std::string_view message, std::string_view server_id);

// ---- outbox snapshot ("outbox/local_snapshot.json")
// Writes the snapshot text (line feeds as CR LF) through "local_snapshot.json.tmp-native" and
// renames it over "local_snapshot.json". False for an empty text or a failed write or rename.
bool write_local_snapshot_outbox(const std::filesystem::path& runtime_folder, std::string_view snapshot_text);

// ---- progression catalogue and status
struct ProgressionStatRow {
    const char* key;
    double minimum;
    double maximum;
};
struct ProgressionKeyClassRow {
    const char* key;
    const char* class_name;
};
struct ProgressionGuildRow {
    std::uint32_t id;
    const char* key;
};
// The tables the catalogue lists; their owners (progression and items) provide them.
struct ProgressionTables {
    std::span<const ProgressionStatRow> stats;      // row index = stat id
    std::span<const ProgressionKeyClassRow> skills; // row index = skill bit
    std::span<const ProgressionGuildRow> guilds;
    std::span<const ProgressionKeyClassRow> test_runes;
    std::span<const ProgressionKeyClassRow> test_melee_weapons;
};
std::string progression_catalog_json(const ProgressionTables& tables);
// The shipped tables (59 stats, 71 skills, 14 guilds, 27 runes, 103 melee weapons).
ProgressionTables shipped_progression_tables();
// Writes "player-progression-catalog.json" once: `written` is set by the first call that finds
// a runtime folder.
void write_progression_catalog(const std::filesystem::path& runtime_folder, const ProgressionTables& tables,
                               bool& written);

// One player's progression as the status file shows it.
struct ProgressionRecordView {
    std::uint32_t revision = 0;
    std::uint64_t present_stat_mask = 0;
    std::uint32_t guild_id = 0;
    std::span<const float> stats;       // by stat id
    std::uint64_t skill_words[2] = {0, 0};
};

struct ProgressionStatusValues {
    std::uint32_t player_id = 0;
    std::uint32_t remote_player_id = 0;
    bool connected = false;
    std::string preset;
    bool preset_requested = false;
    bool preset_applied = false;
    std::uint32_t preset_stage = 0;
    std::uint32_t rune_grant_requests = 0;
    std::uint32_t rejected_rune_grant_requests = 0;
    std::uint32_t pending_rune_grant_mask = 0;
    std::uint32_t completed_rune_grant_mask = 0;
    std::uint32_t weapon_grant_requests = 0;
    std::uint32_t rejected_weapon_grant_requests = 0;
    std::uint32_t pending_weapon_grant_requests = 0;
    bool weapon_grant_active = false;
    std::uint32_t weapon_grant_cursor = 0;
    std::uint32_t completed_weapon_grant_count = 0;
    std::uint32_t failed_weapon_grant_count = 0;
    std::uint32_t mana_potion_requests = 0;
    std::uint32_t rejected_mana_potion_requests = 0;
    std::uint32_t pending_mana_potion_count = 0;
    std::uint32_t completed_mana_potion_count = 0;
    std::uint32_t last_request_id = 0;
    std::string last_result;
    struct LiveGame {
        std::uint32_t target_generation = 0;
        bool pawn_known = false;
        bool ability_system_known = false;
        float magician_level_expected = 0;
        float magician_level_readback = 0;
        bool magician_level_readback_valid = false;
        bool magician_level_matches = false;
        std::uint64_t pending_stat_mask = 0;
        std::uint64_t known_skill_words[2] = {0, 0};
        std::uint64_t applied_skill_words[2] = {0, 0};
    } live_game;
    ProgressionRecordView local;
    ProgressionRecordView remote;
};
std::string progression_status_json(const ProgressionStatusValues& values, const ProgressionTables& tables);
void write_progression_status(const std::filesystem::path& runtime_folder, const ProgressionStatusValues& values,
                              const ProgressionTables& tables);

// A number in the default stream notation (six significant digits: 1e+09, 100000, 0.5).
std::string format_stream_number(double value);

// ---- engine configuration block
inline constexpr const char* kEngineIniMarker = "VekMultiplayerMVP.NoBackgroundThrottle.v3";
// Appends the no-background-throttle block to "Engine.ini" in `config_folder` once per mod
// object (`written` is the mod object's flag), in the file's own encoding (UTF-16 with its
// byte-order mark, UTF-8 or single-byte), unless the file already holds the marker. Logs the
// outcome through `log` (the main log when empty).
void write_engine_ini_throttle_block(const std::filesystem::path& config_folder, bool& written,
                                     const std::function<void(std::u16string_view)>& log = {});

}  // namespace VekMP
