/*
 * Gives the mount code its shared record, its log writers and copies of the armed rider-and-mount
 * pair. The record is created on first use and is not deleted here, so references to it stay
 * usable between calls. The log writers drop their text until set_mount_log_folder has stored a
 * non-empty folder. Both pair getters return a default value while no riding trial is armed.
 */
#include "mod/world/mounts/mount_state.hpp"

#include "mod/world/state/script_events.hpp"

namespace VekMP {

MountWork& mount_work() {
    static auto* work = new MountWork();
    return *work;
}

void set_mount_log_folder(const std::filesystem::path& folder) {
    MountWork& w = mount_work();
    if (w.logs.runtime_folder != folder) w.logs.runtime_folder = folder;
}

namespace {
void append(const char* name, std::u16string_view text) {
    const MountWork& w = mount_work();
    if (w.logs.runtime_folder.empty()) return;
    w.logs.append(name, text);
}
}  // namespace

void mount_spawn_log(std::u16string_view text) { append(EventLogName::kMountSpawn, text); }
void mount_riding_log(std::u16string_view text) { append(EventLogName::kMountRiding, text); }
void mount_diagnostics_log(std::u16string_view text) { append(EventLogName::kMountDiagnostics, text); }
void mount_pet_log(std::u16string_view text) { append(EventLogName::kMountPet, text); }
void mount_sync_log(std::string_view text) {
    const MountWork& w = mount_work();
    if (!w.logs.runtime_folder.empty()) append_tick_log_line(w.logs.path_of(EventLogName::kMountSync), text);
}

ArmedMountPair armed_mount_pair() {
    const MountWork& w = mount_work();
    if (!w.riding.armed) return {};
    return {w.riding.armed_human, w.riding.armed_controller, w.riding.armed_mount, w.native.world.handle, 1};
}

LocalMountPair local_mount_pair() {
    const MountWork& w = mount_work();
    if (!w.riding.armed) return {};
    return {w.riding.armed_human_ref, w.riding.armed_controller_ref, w.riding.armed_mount_ref, w.native.world};
}

void reset_local_mount_tracking() {
    MountWork& w = mount_work();
    // Taken before the record is replaced, since the assignment below would otherwise lose the
    // note that the mod granted the riding skill.
    const bool own_skill = w.riding.skill_granted_by_mod;
    w.riding = RidingTrial{};
    w.riding.skill_granted_by_mod = own_skill;
    w.native = NativeRidingState{};
    mount_trial_requests().ride_trial_owner.clear();
}

std::u16string widen_ascii(std::string_view text) { return std::u16string(text.begin(), text.end()); }

std::string narrow_ascii(std::u16string_view text) {
    std::string out;
    out.reserve(text.size());
    // Works per UTF-16 unit, so a character outside the basic plane, stored as two units, becomes
    // two question marks.
    for (char16_t c : text) out.push_back(c < 0x80 ? static_cast<char>(c) : '?');
    return out;
}

}  // namespace VekMP
