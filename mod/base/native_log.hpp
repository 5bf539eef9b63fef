#pragma once
// The mod's logs: the main log "native-debug.log" (UTF-16LE lines with a local timestamp,
// restarted above 10 MiB, the full one kept as ".prev") and the per-feature event logs ("tickMs=" lines, rotated to ".prev"
// above 512 KiB). A main-log line opens, writes and closes the file; an event log stays open
// between lines and its path is looked at again every 100 ms (a file rotated, replaced or removed
// by someone else is followed from then on). No error reaches the caller.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

namespace VekMP {

inline constexpr std::uint64_t kMainLogRestartAbove = 0xA00000;   // bytes
inline constexpr std::uint64_t kEventLogRotateAbove = 0x80000;    // bytes
inline constexpr std::uint64_t kEventLogPathCheckMs = 100;        // tick count between looks at an event log's path
inline constexpr std::size_t kMainLogLineUnits = 1024;            // buffer, NUL included

// Formats one main-log line (timestamp, blank, text cut to fit, CR LF) as UTF-16 units.
std::u16string format_main_log_line(std::u16string_view text);

// Appends one line to the main log at `path` (UTF-16LE, no byte-order mark).
void append_main_log_line(const std::filesystem::path& path, std::u16string_view text);

// The process's main log: "native-debug.log" in the default runtime folder unless set.
std::filesystem::path native_debug_log_path();
void set_native_debug_log_path(const std::filesystem::path& path);

void write_native_debug_log(std::u16string_view text);
// UTF-8 text, converted.
void write_native_debug_log(std::string_view text);
inline void write_native_debug_log(const char* text) { write_native_debug_log(std::string_view(text)); }
inline void write_native_debug_log(const char16_t* text) { write_native_debug_log(std::u16string_view(text)); }
// The prefix immediately followed by the text, as one line.
void write_native_debug_log_prefixed(std::u16string_view prefix, std::u16string_view text);

// Appends "tickMs=<tick count> <text>" and CR LF to an event log, rotating it first when it is
// larger than 512 KiB. Units of the text above 127 are written as "?".
void append_tick_log_line(const std::filesystem::path& path, std::u16string_view text);
void append_tick_log_line(const std::filesystem::path& path, std::string_view text);
// Several lines in this order as the calls above would write them, with one write where they fit
// under the rotation bound.
void append_tick_log_lines(const std::filesystem::path& path, std::span<const std::string> texts);

// Closes the event logs kept open between lines: for tests, whose cases empty a runtime folder
// that the process keeps (the next line of a log then opens the path again at once).
void close_event_logs();

// File names of the event logs.
namespace EventLogName {
inline constexpr const char* kAreaNotification = "area-notification.log";
inline constexpr const char* kArmorAuthority = "armor-authority.log";
inline constexpr const char* kChapterScreen = "chapter-screen.log";
inline constexpr const char* kCombatPresentation = "combat-presentation.log";
inline constexpr const char* kConsumableDetection = "consumable-detection.log";
inline constexpr const char* kConsumableProp = "consumable-prop.log";
inline constexpr const char* kConsumableSync = "consumable-sync.log";
inline constexpr const char* kConsumableTrace = "consumable-trace.log";
inline constexpr const char* kEquipmentPresentation = "equipment-presentation.log";
inline constexpr const char* kLocalPlayerBinding = "local-player-binding.log";
inline constexpr const char* kMechanismHandoff = "mechanism-handoff.log";
inline constexpr const char* kMountDiagnostics = "mount-diagnostics.log";
inline constexpr const char* kMountPet = "mount-pet.log";
inline constexpr const char* kMountRideDiagnostics = "mount-ride-diagnostics.log";
inline constexpr const char* kMountRiding = "mount-riding.log";
inline constexpr const char* kMountSpawn = "mount-spawn.log";
inline constexpr const char* kMountSync = "mount-sync.log";
inline constexpr const char* kRangedSync = "ranged-sync.log";
inline constexpr const char* kRemoteVisualTrace = "remote-visual-trace.log";
inline constexpr const char* kScriptedAnimation = "scripted-animation.log";
inline constexpr const char* kWeaponControl = "weapon-control.log";
}  // namespace EventLogName

// The event logs of one runtime folder; the mod object holds one and points it at the
// configured folder.
class EventLogs {
public:
    std::filesystem::path runtime_folder;

    std::filesystem::path path_of(std::string_view log_name) const { return runtime_folder / log_name; }
    void append(std::string_view log_name, std::u16string_view text) const {
        append_tick_log_line(path_of(log_name), text);
    }
    void append_area_notification_log(std::u16string_view text) const { append(EventLogName::kAreaNotification, text); }
    void append_chapter_screen_log(std::u16string_view text) const { append(EventLogName::kChapterScreen, text); }
    void append_mount_diagnostics_log(std::u16string_view text) const { append(EventLogName::kMountDiagnostics, text); }
    void append_mount_riding_log(std::u16string_view text) const { append(EventLogName::kMountRiding, text); }
    void append_mount_spawn_log(std::u16string_view text) const { append(EventLogName::kMountSpawn, text); }
};

}  // namespace VekMP
