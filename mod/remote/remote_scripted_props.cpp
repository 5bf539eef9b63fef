/*
 * Keeps count of failed scripted animations and props and appends each failure to one shared log.
 * For the local character, the caller's failure record is updated first, then a retry or the end
 * of the revision is decided from it, and the outcome is logged. Props are counted and given a
 * retry time without any limit. Separately, an engine object can be turned into a JSON entry for
 * dumps.
 */
#include "mod/remote/remote_scripted_props.hpp"

#include <algorithm>
#include <cstring>
#include <optional>

#include "mod/base/native_log.hpp"
#include "mod/engine/engine_log_text.hpp"
#include "mod/engine/engine_objects.hpp"
#include "mod/engine/engine_properties.hpp"
#include "modhost/unreal.hpp"

namespace VekMP {

using RC::Unreal::UObject;

namespace {

// As the engine's object table marks the object.
bool unreachable(UObject* object) {
    const RC::Unreal::FUObjectItem* item = object->GetObjectItem();
    return item != nullptr && item->IsUnreachable();
}

std::string narrow(std::u16string_view text) {
    std::string out;
    // One question mark stands for each UTF-16 unit outside ASCII, so a surrogate pair gives two.
    for (char16_t c : text) out.push_back(c < 0x80 ? static_cast<char>(c) : '?');
    return out;
}

}  // namespace

bool schedule_local_visual_retry(LocalScriptedFailures& f, std::uint32_t revision, std::u16string_view reason_in,
                                          std::uint64_t base, std::uint64_t now, const std::filesystem::path& log_folder) {
    const std::u16string reason = reason_in.empty() ? std::u16string(u"visual-failed") : std::u16string(reason_in);
    // A new revision starts with a fresh budget and fresh counts.
    if (revision != f.failing_revision) {
        f.failing_revision = revision;
        f.deadline_ms = 0;
        f.total_attempts = 0;
        f.stage_attempts = 0;
        f.last_reason.clear();
    }
    if (f.deadline_ms == 0) f.deadline_ms = now + 15000;
    // A different reason restarts the back-off but not the deadline or the total, so alternating
    // reasons cannot retry forever.
    if (reason != f.last_reason) {
        f.last_reason = reason;
        f.stage_attempts = 0;
    }
    // Both counters stop at their maximum, as wrapping to 0 would open the limits again.
    if (f.total_attempts < 0xFFFFFFFFu) ++f.total_attempts;
    if (f.stage_attempts < 255) ++f.stage_attempts;
    const bool retry = now < f.deadline_ms && f.total_attempts < 32 && f.stage_attempts < 12;
    if (retry) {
        // The stage count is at least 1 here, so the subtraction cannot wrap. A base of 250 waits
        // 250, 500, 1000 and then 2000 ms.
        const std::uint64_t delay = std::min<std::uint64_t>(base << std::min<unsigned>(f.stage_attempts - 1u, 3u), 2000);
        // Never later than the deadline, so the last wait may be shorter.
        f.next_retry_ms = std::min(f.deadline_ms, now + delay);
        f.stage = reason + u"-retry";
    } else {
        f.next_retry_ms = 0;
        f.replay_requested = false;
        f.stage = reason + u"-terminal";
    }
    append_tick_log_line(log_folder / "scripted-animation.log",
                         "stage=" + narrow(f.stage) + " scope=local revision=" + std::to_string(revision) +
                             " totalAttempt=" + std::to_string(f.total_attempts) + " stageAttempt=" + std::to_string(f.stage_attempts) +
                             " retryMs=" + std::to_string(retry ? f.next_retry_ms - now : 0) +
                             " deadlineRemainingMs=" + std::to_string(now < f.deadline_ms ? f.deadline_ms - now : 0));
    return retry;
}

void log_scripted_prop_failure(ScriptedPropAttempts& prop, std::uint64_t now, std::uint32_t player_id, std::uint32_t revision,
                               std::uint16_t index, std::string_view mesh_text, const std::filesystem::path& log_folder) {
    ++prop.attempts;
    prop.retry_ms = now + 1000;
    append_tick_log_line(log_folder / "scripted-animation.log",
                         "stage=scripted-prop-failed player=" + std::to_string(player_id) + " revision=" + std::to_string(revision) +
                             " index=" + std::to_string(index) + " attempt=" + std::to_string(prop.attempts) + " mesh=" +
                             std::string(mesh_text));
}

std::u16string dump_object_json_entry(UObject* object) {
    if (object == nullptr) return u"null";
    // A failed read becomes an error entry, so one bad object does not end the caller's dump.
    try {
        const RC::Unreal::UClass* cls = object->GetClassPrivate();
        return u"{\"path\":" + quote_log_value(object->GetFullName()) + u",\"class\":" +
               quote_log_value(cls != nullptr ? cls->GetFullName() : std::u16string()) + u",\"unreachable\":" +
               (unreachable(object) ? u"true" : u"false") + u"}";
    } catch (...) {
        return u"{\"error\":\"object-read-failed\"}";
    }
}

}  // namespace VekMP
