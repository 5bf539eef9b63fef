// The audit log, the samples and the status report of the policy.
#include <cmath>
#include <fstream>
#include <sstream>
#include <system_error>

#include "mod/engine/engine_objects.hpp"
#include "mod/local/pickup_trace.hpp"
#include "mod/world/policy/policy_reflection.hpp"
#include "mod/world/policy/reflected_json.hpp"
#include "mod/world/world_policy.hpp"

namespace VekMP {

using namespace Policy;
using RC::Unreal::UObject;

namespace {
constexpr std::uint8_t kPickupTracePolicyReport = 5;  // "policy_report"
}  // namespace

// Matched by position: build_report prints counts[i] under name i, so a counter added or moved
// needs the same change here. A name left out would shift the later ones and leave a null pointer
// at the end.
const std::array<const char*, kPolicyCounterCount> kPolicyCounterNames = {
    "scans",
    "reconciliationScans",
    "objectsScanned",
    "beginPlayObserved",
    "beginPlayDeferred",
    "deferredBeginPlayInspected",
    "protectedSkipped",
    "pendingActorsQuarantined",
    "fallbackNpcVisualsDetected",
    "fallbackWorldItemsDetected",
    "saveGuardsApplied",
    "aiSpawnSourcesSuppressed",
    "aiSpawnBudgetsCleared",
    "aiSpawnpointArraysCleared",
    "aiSpawnpointEntriesCleared",
    "spawnRequestsDisabled",
    "worldPointsDisabled",
    "questsDisabled",
    "questSubsystemsDisabled",
    "npcStatesFlagged",
    "npcStatesRemoved",
    "npcVisualsRemoved",
    "worldItemsRemoved",
    "containersRemoved",
    "ambientSpawnersRemoved",
    "usableObjectsPreserved",
    "worldObjectsRegistered",
    "worldObjectChangesObserved",
    "worldObjectStatesApplied",
    "actionsFailed",
    "actionRetriesQueued",
    "actionRetriesExhausted",
    "sourceReferencesPruned",
};

namespace {

// 524288 bytes. The comparison is strict, so a log of exactly this size is not rotated yet.
constexpr std::uintmax_t kAuditRotateBytes = 512 * 1024;

// The stream's default floating format: six significant digits.
std::string real_text(double value) {
    // 0.5 prints as 0.5 and 1234567 as 1.23457e+06, which JSON also accepts as a number.
    std::ostringstream out;
    out << value;
    return out.str();
}

// A missing value becomes the bare JSON word null, without quotes.
std::string optional_real(const std::optional<double>& value) { return value ? real_text(*value) : "null"; }
const char* boolean(bool value) { return value ? "true" : "false"; }

}  // namespace

void MultiplayerWorldPolicy::append_policy_audit_line(const std::string& text) {
    // Without a report folder there is nowhere to write, and the line is dropped silently.
    if (report_folder.empty()) return;
    const std::filesystem::path path = report_folder / "world-policy-audit.log";
    // The error_code overloads report file trouble here and do not throw, so a locked or missing
    // log can't interrupt the policy.
    std::error_code ec;
    // Rotated like the other event logs: above 512 KiB the file moves aside to ".prev".
    const auto size = std::filesystem::file_size(path, ec);
    // A log that does not exist yet sets ec and skips the rotation; opening the stream below
    // creates it.
    if (!ec && size > kAuditRotateBytes) {
        std::filesystem::path previous = path;
        previous += ".prev";
        // The older ".prev" goes first, so one earlier log is kept at most. The result is not
        // looked at, because rename sets ec anew.
        std::filesystem::remove(previous, ec);
        std::filesystem::rename(path, previous, ec);
        // If the move failed, the log is emptied in place, so it stays bounded even though its old
        // lines are lost.
        if (ec) std::filesystem::resize_file(path, 0, ec);
    }
    // Binary mode writes the "\r\n" below unchanged; text mode on Windows would turn it into
    // "\r\r\n".
    std::ofstream out(path, std::ios::binary | std::ios::app);
    if (!out) return;
    out << text << "\r\n";
}

void MultiplayerWorldPolicy::add_policy_sample(const char* category, UObject* object, const std::string& result) {
    // The first 96 samples are kept and later ones dropped, without marking the report as changed.
    if (samples.size() >= 96) return;
    std::u16string line = u"{\"category\":\"";
    // Category and result are widened one char at a time and not escaped, so they must be plain
    // ASCII without quotes, backslashes or control characters. Only the object name goes through
    // escape_json_text.
    for (const char* c = category; *c != 0; ++c) line.push_back(static_cast<char16_t>(*c));
    line += u"\",\"result\":\"";
    for (char c : result) line.push_back(static_cast<char16_t>(c));
    line += u"\",\"object\":\"" + escape_json_text(object_full_name(object)) + u"\"}";
    samples.push_back(std::move(line));
    report_dirty = true;
}

// Writes the JSON by hand, so each line carries its own comma. The last member of an object must
// have none, which matters when a field is added at the end of a block.
std::string MultiplayerWorldPolicy::build_report() const {
    std::string d;
    auto line = [&](const std::string& text) { d += text + "\n"; };
    line("{");
    line("  \"schemaVersion\": 2,");
    line(std::string("  \"enabled\": ") + boolean(settings.enabled) + ",");
    line(std::string("  \"dryRun\": ") + boolean(settings.dry_run) + ",");
    line(std::string("  \"beginPlayHookActive\": ") + boolean(begin_play_hook_active) + ",");
    line(std::string("  \"armed\": ") + boolean(armed) + ",");
    line(std::string("  \"initialSweepComplete\": ") + boolean(initial_sweep_complete) + ",");
    line(std::string("  \"saveGuardApplied\": ") + boolean(save_guard_applied) + ",");
    line("  \"pendingPriorityActions\": " + std::to_string(priority_queue.size()) + ",");
    line("  \"pendingActorActions\": " + std::to_string(actor_queue.size()) + ",");
    line("  \"pendingDeferredBeginPlay\": " + std::to_string(deferred_begin_play.size()) + ",");
    line("  \"reconciliationSweepIndex\": " + std::to_string(reconciliation_sweep_index) + ",");
    line("  \"nextReconciliationSweepMs\": " + real_text(next_reconciliation_sweep_ms) + ",");
    line("  \"trackedWorldObjects\": " + std::to_string(tracked_world_objects.size()) + ",");
    line("  \"authoritativeWorldObjectStates\": " + std::to_string(authoritative_states.size()) + ",");
    line("  \"counts\": {");
    for (std::size_t i = 0; i < kPolicyCounterCount; ++i) {
        line(std::string("    \"") + kPolicyCounterNames[i] + "\": " + std::to_string(counts[i]) +
             (i + 1 < kPolicyCounterCount ? "," : ""));
    }
    line("  },");
    line(std::string("  \"destroyNpcStates\": ") + boolean(settings.destroy_npc_states) + ",");
    line("  \"npcStateDestroyDelayMs\": " + std::to_string(settings.npc_state_destroy_delay_ms) + ",");
    line("  \"deferredNpcStateDestroys\": " + std::to_string(npc_state_destroy_list.size()) + ",");
    // The cast cuts the fraction: 12.9 ms is reported as 12.
    line("  \"initialSweepDurationMs\": " + std::to_string(static_cast<std::int64_t>(initial_sweep_duration_ms)) + ",");
    line("  \"lastSweepDurationMs\": " + std::to_string(static_cast<std::int64_t>(last_sweep_duration_ms)) + ",");
    line("  \"actorBudgetPerTick\": " + std::to_string(settings.actor_budget) + ",");
    line("  \"propertyBudgetPerTick\": " + std::to_string(settings.property_budget) + ",");
    auto histogram = [](const std::array<std::uint32_t, 16>& values) {
        std::string out = "[";
        // The separator goes before each value but the first, giving "[4, 0, 1]" style output with
        // sixteen numbers.
        for (std::size_t i = 0; i < values.size(); ++i) out += (i ? ", " : "") + std::to_string(values[i]);
        return out + "]";
    };
    line("  \"npcSpawnState\": {");
    // The legend names positions 0 to 9, while the two histograms print sixteen, so the last six
    // numbers have no name.
    line("    \"legend\": \"0 None, 1 SimulationOnly, 2 PreloadComplete, 3 WaitingForResourcesToLoad, "
         "4 WaitingForLevelStreaming, 5 WaitingForMutable, 6 WaitingForNavigation, 7 WaitingForBudgetToSpawnActor, "
         "8 SpawnedAndHiddenForOneFrame, 9 SpawnedAndVisible\",");
    line("    \"firstSight\": " + histogram(spawn_state_first_sight) + ",");
    line("    \"latest\": " + histogram(spawn_state_latest) + ",");
    line("    \"forcedSignificanceMin\": " + optional_real(forced_significance_min) + ",");
    line("    \"forcedSignificanceMax\": " + optional_real(forced_significance_max));
    line("  },");
    line("  \"aiSpawnSuppression\": {");
    line(std::string("    \"enabled\": ") + boolean(settings.ai_spawn_suppression) + ",");
    line("    \"worldSettingsFound\": " + std::to_string(world_settings.size()) + ",");
    line("    \"configsTouched\": " + std::to_string(touched_config_set.size()) + ",");
    line("    \"aiBudgetBefore\": " + (ai_budget_before ? std::to_string(*ai_budget_before) : std::string("null")) + ",");
    // The four radii are told apart by index alone; whatever fills ai_radii must keep this order.
    line("    \"spawnAreaRadius\": " + optional_real(ai_radii[0]) + ",");
    line("    \"noSpawnAreaRadius\": " + optional_real(ai_radii[1]) + ",");
    line("    \"noSpawnVisibleAreaRadius\": " + optional_real(ai_radii[2]) + ",");
    line("    \"unspawnAreaRadius\": " + optional_real(ai_radii[3]));
    line("  },");
    // Tested while the report is built, so a class that was found earlier but has since been
    // unloaded shows as false.
    auto loaded = [&](PolicyClass c) { return boolean(is_live_object(classes[c])); };
    line("  \"classes\": {");
    line(std::string("    \"persistentDataSubsystem\": ") + loaded(kPersistentDataSubsystem) + ",");
    line(std::string("    \"thalozWorldSettings\": ") + loaded(kWorldSettings) + ",");
    line(std::string("    \"spawningRequest\": ") + loaded(kSpawningRequest) + ",");
    line(std::string("    \"worldPointScript\": ") + loaded(kWorldPointScript) + ",");
    line(std::string("    \"quest\": ") + loaded(kQuestClass) + ",");
    line(std::string("    \"npcState\": ") + loaded(kNpcStateClass) + ",");
    line(std::string("    \"aiAgentCharacter\": ") + loaded(kAiAgentCharacter) + ",");
    line(std::string("    \"ambientCharacter\": ") + loaded(kAmbientCharacter) + ",");
    line(std::string("    \"itemVisualWorld\": ") + loaded(kItemVisualWorld) + ",");
    line(std::string("    \"dataModuleContainer\": ") + loaded(kContainerDataModule));
    line("  },");
    line("  \"samples\": [");
    // Samples are complete JSON objects in UTF-16 and are converted to UTF-8 only here. With none,
    // the brackets around them still form a valid empty array.
    for (std::size_t i = 0; i < samples.size(); ++i) line("    " + to_utf8(samples[i]) + (i + 1 < samples.size() ? "," : ""));
    line("  ]");
    line("}");
    return d;
}

void MultiplayerWorldPolicy::write_world_policy_report(bool force) {
    const ScopedPickupTraceSpan span(kPickupTracePolicyReport, {}, false);
    if (!configured || report_folder.empty()) return;
    const double at = now();
    // An unforced call writes only after a change and at least 1000 after the last report: last at
    // 5000, a call at 5999 returns and one at 6000 writes. report_dirty stays set on this return,
    // so the change is written by a later call.
    if (!force && (!report_dirty || at - last_report_at < 1000)) return;
    // Built before the file is opened, so the old report is not truncated until the new text is
    // complete.
    const std::string document = build_report();
    {
        std::ofstream out(report_folder / "world-policy-report.json", std::ios::binary | std::ios::trunc);
        if (out) out << document;
    }
    // Forced writes move this time too, so the next unforced one waits the full interval after
    // them.
    last_report_at = at;
    report_dirty = false;
}

}  // namespace VekMP
