#pragma once
// Small pieces around scripted animations: recognising a smithing sword blank left in a
// character's weapon hand, the failure bookkeeping of the local character's scripted animation
// (growing back-off within a 15 s budget), the failure of a scripted prop, and one engine object
// as JSON for the diagnostic dumps.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace RC::Unreal {
class UObject;
}

namespace VekMP {

// The failure bookkeeping of the local scripted animation (owned by its presentation).
struct LocalScriptedFailures {
    std::uint32_t failing_revision = 0;
    std::uint64_t deadline_ms = 0;  // end of the retry budget; 0 not started
    std::uint32_t total_attempts = 0;
    std::uint8_t stage_attempts = 0;
    std::u16string last_reason;
    std::u16string stage;
    std::uint64_t next_retry_ms = 0;
    bool replay_requested = false;
};

// Counts a failure of the revision's visual; true when a retry is scheduled (base delay doubled
// per failure of the same reason, at most 2 s, within 15 s of the first failure, fewer than 32
// in all and 12 for one reason), false when the revision is given up. One line in
// "scripted-animation.log" of the folder.
bool schedule_local_visual_retry(LocalScriptedFailures& f, std::uint32_t revision, std::u16string_view reason,
                                          std::uint64_t base_delay_ms, std::uint64_t now_ms, const std::filesystem::path& log_folder);

// A scripted prop whose attach or start failed: released by the caller, then counted here with a
// retry one second later and logged.
struct ScriptedPropAttempts {
    std::uint32_t attempts = 0;
    std::uint64_t retry_ms = 0;
};
void log_scripted_prop_failure(ScriptedPropAttempts& prop, std::uint64_t now_ms, std::uint32_t player_id, std::uint32_t revision,
                               std::uint16_t index, std::string_view mesh_text, const std::filesystem::path& log_folder);

// {"path":..,"class":..,"unreachable":true|false}, "null" for no object,
// {"error":"object-read-failed"} when it cannot be read.
std::u16string dump_object_json_entry(RC::Unreal::UObject* object);

}  // namespace VekMP
