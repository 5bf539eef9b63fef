/*
 * Turns in-memory status values into files that other programs read. The JSON builders assemble a
 * string member by member through key_line, and the writers then put it in place as a whole file,
 * either through the platform's replace helper or through a temporary file that is moved over the
 * target. The engine configuration takes another path: the existing file is read, its encoding
 * worked out, and a block appended in that encoding. Exceptions raised while building or writing
 * are caught here and become false, a log line or silence, so a failed status file does not
 * disturb the caller. Two writers run once and keep that fact in a flag the caller owns.
 */
#include "mod/core/status_files.hpp"

#include "mod/base/native_log.hpp"
#include "mod/base/text.hpp"
#include "mod/base/user_folders.hpp"
#include "mod/local/progression_status.hpp"
#include "platform/files/files.hpp"

#include <cerrno>
#include <cstdio>
#include <cwctype>
#include <fcntl.h>
#include <sstream>
#include <system_error>
#include <unistd.h>

namespace VekMP {
namespace {

const char* boolean(bool b) { return b ? "true" : "false"; }

// The value goes in unquoted and unescaped, so it must already be valid JSON: a number, the result
// of boolean() or json_string(), or a finished nested object. Pass last as true for the final
// member only, because JSON allows no comma before the closing brace.
void key_line(std::string& out, const char* indent, const char* key, const std::string& value, bool last) {
    out += indent;
    out += '"';
    out += key;
    out += "\": ";
    out += value;
    out += last ? "\n" : ",\n";
}

// Adds the surrounding quotes itself, so the result can go to key_line as it is.
std::string json_string(std::string_view text) {
    std::string out = "\"";
    out += json_escape_utf8(text);
    out.push_back('"');
    return out;
}

// Writes a whole new file (created or truncated, never through a link).
bool write_new_file(const std::filesystem::path& path, std::string_view bytes, bool sync) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) return false;
    bool ok = Platform::write_all(fd, bytes.data(), bytes.size());
    // With sync, the bytes reach the disk before the caller renames the file, so after a crash the
    // final name does not point at contents that were never stored.
    if (ok && sync) ok = ::fsync(fd) == 0;
    // close comes first in the expression so that the descriptor is released even when the write
    // failed; with the operands swapped, a false ok would skip it.
    ok = ::close(fd) == 0 && ok;
    return ok;
}

}  // namespace

// The longest results look like -1.23457e+308, 13 characters, so the buffer does not cut a number
// short.
std::string format_stream_number(double value) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%g", value);
    return buf;
}

bool write_utf8_file(const std::filesystem::path& path, std::u16string_view text) {
    try {
        // Limits the input to 2147483647 UTF-16 units before any conversion memory is allocated.
        if (text.size() > 0x7FFFFFFFu) return false;
        const std::optional<std::string> utf8 = utf16_to_utf8(text);
        if (!utf8) return false;
        return Platform::replace_file_contents(path, *utf8);
    } catch (...) {
        return false;
    }
}

bool write_utf8_file(const std::filesystem::path& path, std::string_view utf8) {
    try {
        return Platform::replace_file_contents(path, utf8);
    } catch (...) {
        return false;
    }
}

std::string startup_status_json(const StartupStatus& s) {
    std::string out = "{\n";
    const char* in = "  ";
    key_line(out, in, "tick", std::to_string(s.tick), false);
    // The unsigned state is printed as a signed 32-bit number, so 0xFFFFFFFF appears as -1. The
    // recovery attempts below are treated the same way.
    key_line(out, in, "state", std::to_string(static_cast<std::int32_t>(s.startup_state)), false);
    key_line(out, in, "hooksInstalled", boolean(s.hooks_installed), false);
    key_line(out, in, "loadMapSeen", boolean(s.load_map_seen), false);
    key_line(out, in, "clientRestartSeen", boolean(s.client_restart_seen), false);
    key_line(out, in, "mainMapLoadedSeen", boolean(s.main_map_loaded_seen), false);
    key_line(out, in, "loadingScreenResetDone", boolean(s.loading_screen_reset_done), false);
    key_line(out, in, "inputModeGameDone", boolean(s.input_mode_game_done), false);
    key_line(out, in, "nativeContinueTriggered", boolean(s.native_continue_triggered), false);
    key_line(out, in, "nativeProfileSelectTriggered", boolean(s.native_profile_select_triggered), false);
    key_line(out, in, "nativeLoadSaveSelectTriggered", boolean(s.native_load_save_select_triggered), false);
    key_line(out, in, "frontendRecoveryAttempts",
             std::to_string(static_cast<std::int32_t>(s.frontend_recovery_attempts)), false);
    key_line(out, in, "nativeDisclaimerAdvanceTriggered", boolean(s.native_disclaimer_advance_triggered), false);
    key_line(out, in, "postStartInputEnabled", boolean(s.post_start_input_enabled), false);
    key_line(out, in, "postStartAdvanceTriggered", boolean(s.post_start_advance_triggered), true);
    out += "}\n";
    return out;
}

bool write_startup_status(const std::filesystem::path& runtime_folder, const StartupStatus& status) {
    try {
        // The view refers to a temporary string that lives until the end of this full expression,
        // which covers the whole write. Storing the view in a variable first would leave it
        // dangling.
        return write_utf8_file(runtime_folder / "native-startup-status.json",
                               std::string_view(startup_status_json(status)));
    } catch (...) {
        return false;
    }
}

// The null result doubles as the signal that a code has no status file; write_disconnect_status
// checks for it before it touches the disk.
const char* disconnect_reason_text(std::uint8_t code) {
    switch (code) {
        case 3: return "banned";
        case 4: return "kicked";
        case 5: return "server_full";
        case 6: return "invalid_password";
        default: return nullptr;
    }
}

// The reason must not be null, since it is turned into a string_view; message and server id may
// hold any characters because json_string escapes them.
std::string disconnect_status_json(const char* reason, std::string_view message, std::string_view server_id,
                                   std::uint32_t game_pid) {
    std::string out = "{\n";
    key_line(out, "  ", "schema", "\"vekmp-disconnect-status\"", false);
    key_line(out, "  ", "version", "1", false);
    key_line(out, "  ", "reason", json_string(reason), false);
    key_line(out, "  ", "message", json_string(message), false);
    key_line(out, "  ", "serverId", json_string(server_id), false);
    key_line(out, "  ", "gamePid", std::to_string(game_pid), true);
    out += "}\n";
    return out;
}

bool write_disconnect_status(const std::filesystem::path& path, std::uint8_t reason_code,
                             std::string_view message, std::string_view server_id) {
    try {
        const char* reason = disconnect_reason_text(reason_code);
        if (reason == nullptr || path.empty()) return false;
        const auto pid = static_cast<std::uint32_t>(::getpid());
        // The suffix is appended to the file name itself, so "status.json" with process id 4242
        // gives "status.json.tmp.4242". Staying in the target's folder keeps the move within one
        // directory, and the id keeps two running processes from writing the same temporary file.
        std::filesystem::path temporary = path;
        temporary += ".tmp." + std::to_string(pid);
        std::error_code ec;
        if (path.has_parent_path()) {
            std::filesystem::create_directories(path.parent_path(), ec);
            // A folder that already exists sets no error, so this leaves only when the folder
            // could not be made.
            if (ec) return false;
        }
        if (!write_new_file(temporary, disconnect_status_json(reason, message, server_id, pid), true)) {
            ::unlink(temporary.c_str());
            return false;
        }
        if (!Platform::move_file_write_through(temporary, path)) {
            ::unlink(temporary.c_str());
            return false;
        }
        return true;
    } catch (...) {
        return false;
    }
}

bool write_local_snapshot_outbox(const std::filesystem::path& runtime_folder, std::string_view text) {
    try {
        if (text.empty()) return false;
        const std::filesystem::path folder = runtime_folder / "outbox";
        std::error_code ec;
        // The error code is not examined here; if the folder is unavailable, opening the temporary
        // file below fails and the function returns false.
        std::filesystem::create_directories(folder, ec);
        std::string bytes;
        bytes.reserve(text.size() + 16);
        for (const char c : text) {
            // Puts a carriage return before each line feed, so "a\nb" grows from 3 to 4 bytes. The
            // input must use bare line feeds: an existing "\r\n" would become "\r\r\n".
            if (c == '\n') bytes.push_back('\r');
            bytes.push_back(c);
        }
        // The name is fixed, so only one writer at a time may use a runtime folder.
        const std::filesystem::path temporary = folder / "local_snapshot.json.tmp-native";
        const std::filesystem::path target = folder / "local_snapshot.json";
        if (!write_new_file(temporary, bytes, false)) {
            ::unlink(temporary.c_str());
            return false;
        }
        // rename swaps the new file in as one step, so a reader finds either the old or the new
        // snapshot. Only if that fails is the target removed and the rename tried again; during
        // that retry there may be no snapshot at all, and a false result can mean the previous one
        // is gone.
        if (::rename(temporary.c_str(), target.c_str()) == 0) return true;
        ::unlink(target.c_str());
        if (::rename(temporary.c_str(), target.c_str()) == 0) return true;
        ::unlink(temporary.c_str());
        return false;
    } catch (...) {
        return false;
    }
}

std::string progression_catalog_json(const ProgressionTables& t) {
    std::string out = "{\n";
    key_line(out, "  ", "schemaVersion", "1", false);
    key_line(out, "  ", "protocolVersion", "38", false);
    key_line(out, "  ", "commandFile", "\"player-progression-command.json\"", false);
    key_line(out, "  ", "operations",
             "[\"preset\", \"set_stat\", \"set_skill\", \"set_guild\", \"grant_item\", \"grant_rune\", \"dump\"]",
             false);
    // Writes one named array, calling entry(i) to append each row to out. The comma depends on i +
    // 1 < count: with three rows, rows 0 and 1 get one and row 2 does not. An empty table still
    // gives a valid, empty array.
    auto array = [&](const char* key, std::size_t count, auto&& entry, bool last) {
        out += "  \"";
        out += key;
        out += "\": [\n";
        for (std::size_t i = 0; i < count; ++i) {
            out += "    ";
            entry(i);
            out += (i + 1 < count) ? ",\n" : "\n";
        }
        out += "  ]";
        out += last ? "\n" : ",\n";
    };
    // The id is the row's position in the table, so inserting or reordering rows changes the ids
    // that readers see. Skills work the same way.
    array("stats", t.stats.size(), [&](std::size_t i) {
        out += "{\"id\":" + std::to_string(i) + ",\"key\":" + json_string(t.stats[i].key) +
               ",\"min\":" + format_stream_number(t.stats[i].minimum) +
               ",\"max\":" + format_stream_number(t.stats[i].maximum) + "}";
    }, false);
    array("skills", t.skills.size(), [&](std::size_t i) {
        out += "{\"id\":" + std::to_string(i) + ",\"key\":" + json_string(t.skills[i].key) +
               ",\"class\":" + json_string(t.skills[i].class_name) + "}";
    }, false);
    // Guild rows carry their own id, so their order in the table does not matter to readers.
    array("guilds", t.guilds.size(), [&](std::size_t i) {
        out += "{\"id\":" + std::to_string(t.guilds[i].id) + ",\"key\":" + json_string(t.guilds[i].key) + "}";
    }, false);
    array("testRunes", t.test_runes.size(), [&](std::size_t i) {
        out += "{\"key\":" + json_string(t.test_runes[i].key) + ",\"class\":" + json_string(t.test_runes[i].class_name) + "}";
    }, false);
    array("testMeleeWeapons", t.test_melee_weapons.size(), [&](std::size_t i) {
        out += "{\"key\":" + json_string(t.test_melee_weapons[i].key) +
               ",\"class\":" + json_string(t.test_melee_weapons[i].class_name) + "}";
    }, true);
    out += "}\n";
    return out;
}

void write_progression_catalog(const std::filesystem::path& runtime_folder, const ProgressionTables& tables,
                               bool& written) {
    try {
        // Without a runtime folder the flag stays clear, so a later call can still write the
        // catalogue.
        if (written || runtime_folder.empty()) return;
        // Set before the write, whose result is not used: the catalogue is attempted once and not
        // again after a failure.
        written = true;
        write_utf8_file(runtime_folder / "player-progression-catalog.json",
                        std::string_view(progression_catalog_json(tables)));
    } catch (...) {
    }
}

namespace {

// One record as the status file's member, by the progression record writer of the local capture.
std::string progression_member(std::string_view name, const ProgressionRecordView& r, bool trailing_comma) {
    // The record writer gets a fixed array of 59 values. A shorter span leaves the remaining stats
    // at zero, and entries beyond 59 are ignored, so an empty view is acceptable input.
    float stats[59] = {};
    for (std::size_t i = 0; i < 59 && i < r.stats.size(); ++i) stats[i] = r.stats[i];
    const std::uint64_t skills[2] = {r.skill_words[0], r.skill_words[1]};
    std::ostringstream out;
    // The guild id is narrowed to its low byte, so ids must stay within 0 to 255; 300 would reach
    // the writer as 44.
    write_progression_json(out, name, r.revision, r.present_stat_mask, stats, skills, static_cast<std::uint8_t>(r.guild_id),
                           trailing_comma);
    return out.str();
}

}  // namespace

std::string progression_status_json(const ProgressionStatusValues& v, const ProgressionTables&) {
    std::string out = "{\n";
    const char* in = "  ";
    auto u = [](std::uint64_t n) { return std::to_string(n); };
    key_line(out, in, "schemaVersion", "1", false);
    key_line(out, in, "protocolVersion", "38", false);
    key_line(out, in, "playerId", u(v.player_id), false);
    key_line(out, in, "remotePlayerId", u(v.remote_player_id), false);
    key_line(out, in, "connected", boolean(v.connected), false);
    key_line(out, in, "preset", json_string(v.preset), false);
    key_line(out, in, "presetRequested", boolean(v.preset_requested), false);
    key_line(out, in, "presetApplied", boolean(v.preset_applied), false);
    key_line(out, in, "presetStage", u(v.preset_stage), false);
    key_line(out, in, "runeGrantRequests", u(v.rune_grant_requests), false);
    key_line(out, in, "rejectedRuneGrantRequests", u(v.rejected_rune_grant_requests), false);
    key_line(out, in, "pendingRuneGrantMask", u(v.pending_rune_grant_mask), false);
    key_line(out, in, "completedRuneGrantMask", u(v.completed_rune_grant_mask), false);
    key_line(out, in, "weaponGrantRequests", u(v.weapon_grant_requests), false);
    key_line(out, in, "rejectedWeaponGrantRequests", u(v.rejected_weapon_grant_requests), false);
    key_line(out, in, "pendingWeaponGrantRequests", u(v.pending_weapon_grant_requests), false);
    key_line(out, in, "weaponGrantActive", boolean(v.weapon_grant_active), false);
    key_line(out, in, "weaponGrantCursor", u(v.weapon_grant_cursor), false);
    key_line(out, in, "completedWeaponGrantCount", u(v.completed_weapon_grant_count), false);
    key_line(out, in, "failedWeaponGrantCount", u(v.failed_weapon_grant_count), false);
    key_line(out, in, "manaPotionRequests", u(v.mana_potion_requests), false);
    key_line(out, in, "rejectedManaPotionRequests", u(v.rejected_mana_potion_requests), false);
    key_line(out, in, "pendingManaPotionCount", u(v.pending_mana_potion_count), false);
    key_line(out, in, "completedManaPotionCount", u(v.completed_mana_potion_count), false);
    key_line(out, in, "lastRequestId", u(v.last_request_id), false);
    key_line(out, in, "lastResult", json_string(v.last_result), false);
    const auto& g = v.live_game;
    // Formats the two 64-bit words as decimal numbers in an array. Bits above 2^53 survive only in
    // a reader that parses full 64-bit integers rather than doubles.
    auto words = [&](const std::uint64_t w[2]) {
        std::string text = "[";
        text += u(w[0]);
        text += ", ";
        text += u(w[1]);
        text.push_back(']');
        return text;
    };
    // The nested object is built as a string of its own and then passed to key_line as a value.
    // That is why its opening brace has no indentation, its closing brace has two blanks, and
    // neither is followed by a comma or line break here.
    std::string live = "{\n";
    const char* in2 = "    ";
    key_line(live, in2, "targetGeneration", u(g.target_generation), false);
    key_line(live, in2, "pawnKnown", boolean(g.pawn_known), false);
    key_line(live, in2, "abilitySystemKnown", boolean(g.ability_system_known), false);
    key_line(live, in2, "magicianLevelExpected", format_stream_number(g.magician_level_expected), false);
    key_line(live, in2, "magicianLevelReadback", format_stream_number(g.magician_level_readback), false);
    key_line(live, in2, "magicianLevelReadbackValid", boolean(g.magician_level_readback_valid), false);
    key_line(live, in2, "magicianLevelMatches", boolean(g.magician_level_matches), false);
    key_line(live, in2, "pendingStatMask", u(g.pending_stat_mask), false);
    key_line(live, in2, "knownSkillWords", words(g.known_skill_words), false);
    key_line(live, in2, "appliedSkillWords", words(g.applied_skill_words), true);
    live += "  }";
    key_line(out, in, "liveGame", live, false);
    // These members come from a different writer than key_line, but the comma rule is the same:
    // local is followed by another member, remote closes the object.
    out += progression_member("local", v.local, true);
    out += progression_member("remote", v.remote, false);
    out += "}\n";
    return out;
}

void write_progression_status(const std::filesystem::path& runtime_folder, const ProgressionStatusValues& values,
                              const ProgressionTables& tables) {
    try {
        // An empty folder would turn the path below into a bare file name and write into the
        // process's current directory.
        if (runtime_folder.empty()) return;
        write_utf8_file(runtime_folder / "player-progression-status.json",
                        std::string_view(progression_status_json(values, tables)));
    } catch (...) {
    }
}

namespace {

// SingleByte also stands for UTF-8 without a byte-order mark and for an empty or new file.
enum class IniEncoding { SingleByte, Utf8Bom, Utf16Le, Utf16Be };

// Each size test comes before the bytes it protects, so empty and very short input falls through
// to SingleByte. The byte-order marks are tried before the guess, which looks at the first four
// bytes only: 5B 00 53 00 ("[S") counts as little-endian UTF-16.
IniEncoding detect_encoding(const std::string& bytes) {
    // char may be signed, in which case a raw 0xFF byte would compare as -1 and the mark tests
    // would not match.
    auto b = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
    if (bytes.size() >= 2 && b(0) == 0xFF && b(1) == 0xFE) return IniEncoding::Utf16Le;
    if (bytes.size() >= 2 && b(0) == 0xFE && b(1) == 0xFF) return IniEncoding::Utf16Be;
    if (bytes.size() >= 3 && b(0) == 0xEF && b(1) == 0xBB && b(2) == 0xBF) return IniEncoding::Utf8Bom;
    // UTF-16 without a byte-order mark: text whose every second byte is zero.
    if (bytes.size() >= 4 && bytes.size() % 2 == 0 && b(0) != 0 && b(1) == 0 && b(2) != 0 && b(3) == 0) {
        return IniEncoding::Utf16Le;
    }
    return IniEncoding::SingleByte;
}

std::u16string decode_ini(const std::string& bytes, IniEncoding enc) {
    if (enc == IniEncoding::Utf16Le || enc == IniEncoding::Utf16Be) {
        std::u16string out;
        // Skips the two-byte mark when there is one; text recognised by the zero-byte guess starts
        // at 0.
        std::size_t i = (bytes.size() >= 2 && (static_cast<unsigned char>(bytes[0]) == 0xFF ||
                                               static_cast<unsigned char>(bytes[0]) == 0xFE))
                            ? 2
                            : 0;
        // Stops before an incomplete pair, so an odd last byte is dropped instead of read past the
        // end.
        for (; i + 1 < bytes.size(); i += 2) {
            // Picks the low and high byte by order: 5B 00 in little-endian and 00 5B in big-endian
            // both give 0x005B.
            const auto lo = static_cast<unsigned char>(bytes[enc == IniEncoding::Utf16Le ? i : i + 1]);
            const auto hi = static_cast<unsigned char>(bytes[enc == IniEncoding::Utf16Le ? i + 1 : i]);
            out.push_back(static_cast<char16_t>(lo | (hi << 8)));
        }
        return out;
    }
    std::string_view body(bytes);
    if (enc == IniEncoding::Utf8Bom) body.remove_prefix(3);
    return utf8_to_utf16(body);
}

// Works for ASCII only, because it widens each byte with a zero instead of converting: a line end
// becomes 0D 00 0A 00 in little-endian. No byte-order mark is added, since the result is appended
// to a file rather than starting one.
std::string encode_ini(std::string_view ascii, IniEncoding enc) {
    if (enc != IniEncoding::Utf16Le && enc != IniEncoding::Utf16Be) return std::string(ascii);
    std::string out;
    out.reserve(ascii.size() * 2);
    for (const char c : ascii) {
        if (enc == IniEncoding::Utf16Le) {
            out.push_back(c);
            out.push_back('\0');
        } else {
            out.push_back('\0');
            out.push_back(c);
        }
    }
    return out;
}

// Must stay pure ASCII for encode_ini. The leading line break puts the block on a line of its own
// even if the file does not end with one, and the marker sits in a ";" comment line, where the
// next start finds it without the engine reading it as a setting.
std::string engine_ini_block() {
    const char* settings[] = {"t.IdleWhenNotForeground=0", "t.MaxFPS=60", "r.VSync=0", "Slate.bAllowThrottling=0"};
    std::string block = "\r\n; ";
    block += kEngineIniMarker;
    block += "\r\n[ConsoleVariables]\r\n";
    for (const char* s : settings) block += std::string(s) + "\r\n";
    block += "\r\n[SystemSettings]\r\n";
    for (const char* s : settings) block += std::string(s) + "\r\n";
    block += "\r\n[/Script/Engine.Engine]\r\nbSmoothFrameRate=False\r\nMinDesiredFrameRate=0.000000\r\n";
    return block;
}

}  // namespace

void write_engine_ini_throttle_block(const std::filesystem::path& config_folder, bool& written,
                                     const std::function<void(std::u16string_view)>& log) {
    auto say = [&](std::u16string_view text) {
        // Calling an empty std::function throws, so the default argument has to be tested before
        // use.
        if (log) {
            log(text);
        } else {
            write_native_debug_log(text);
        }
    };
    if (written) return;
    // Set before the work, so a failure is logged once and not retried with the same flag.
    written = true;
    try {
        std::filesystem::create_directories(config_folder);
        const std::filesystem::path ini = config_folder / "Engine.ini";
        std::string bytes;
        // An unreadable or absent file counts as empty: it is taken as single-byte without the
        // marker, and the block is appended.
        if (!Platform::read_file(ini, bytes)) bytes.clear();
        const IniEncoding enc = detect_encoding(bytes);
        const std::u16string content = decode_ini(bytes, enc);
        // The marker is 41 characters long, so content of 40 or fewer cannot hold it and the
        // search is skipped. The search runs on decoded text so that one comparison serves all
        // encodings. Changing the marker text makes the block be appended again to files that hold
        // the old one.
        const bool present = content.size() > 40 && content.find(utf8_to_utf16(kEngineIniMarker)) != std::u16string::npos;
        if (!present) {
            // A new file gets the single-byte form.
            Platform::append_file(ini, encode_ini(engine_ini_block(), enc));
        }
        // Also reached when the marker was already present and nothing was appended.
        say(u"Vek-MP no-background-throttle fallback Engine.ini applied; runtime CVars disabled");
    } catch (...) {
        say(u"Vek-MP no-background-throttle fallback Engine.ini failed");
    }
}

}  // namespace VekMP
