// The passive diagnostics: the reflected state of the interactive objects near the local player
// (the nine of a pass: the eight nearest within 50 m and one in turn) appended to
// "mechanism-diagnostics.jsonl" when it changed and at least every 5 s; a class's schema once.
// Reads only; runs in dry run too.
#include <chrono>
#include <cstdio>
#include <fstream>

#include "mod/engine/engine_objects.hpp"
#include "mod/world/mechanisms/mechanism_engine.hpp"
#include "mod/world/policy/policy_reflection.hpp"
#include "mod/world/policy/reflected_json.hpp"
#include "mod/world/world_policy.hpp"
#include "modhost/unreal.hpp"

namespace VekMP {

using namespace RC::Unreal;
using namespace Policy;

namespace {

// Shortest time between two passes; calls that come sooner return before anything is read.
constexpr double kPassIntervalMs = 100;
constexpr double kRewriteMs = 5000;
// Counts state lines only. Schema lines are bounded separately by kSchemaClassLimit.
constexpr std::uint32_t kLineLimit = 4096;
constexpr std::size_t kSchemaClassLimit = 256;

// Turns each byte into one character, which is correct only for ASCII such as the numbers
// formatted here.
std::u16string widen(const std::string& text) { return std::u16string(text.begin(), text.end()); }

// An object property of a live object (ArrayDim 1) holding a live object.
UObject* live_part(UObject* object, std::u16string_view name) { return Mech::read_policy_object_property(object, name); }

}  // namespace

void MultiplayerWorldPolicy::run_passive_mechanism_diagnostics(double now_ms, UObject* pawn) {
    if (report_folder.empty() || mech.interactive_objects.empty() || now_ms - mech.passive_last_ms < kPassIntervalMs ||
        mech.passive_line_count >= kLineLimit) {
        return;
    }
    mech.passive_last_ms = now_ms;
    // The number before the increment picks the object whose turn it is, so it must advance by one
    // per pass for the turn to reach each entry.
    const std::uint64_t pass = mech.passive_pass++;
    const auto pawn_at = Mech::read_root_relative_location(pawn);
    auto& list = mech.interactive_objects;
    // These are positions in the list, so no entry may be removed until the loop below is done.
    const std::vector<std::size_t> selection = select_interactive_object_candidates(list, pawn_at, pass);
    const auto wall_ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    UClass* actor_class = find_live_class(u"/Script/Engine.Actor");

    std::u16string output;
    for (const std::size_t index : selection) {
        if (mech.passive_line_count >= kLineLimit) break;
        InteractiveObjectEntry& entry = list[index];
        // The stored world is compared first, so a reference kept from an earlier world is not
        // resolved at all.
        UObject* actor = current_world != nullptr && entry.object.world == current_world
                             ? resolve_world_object_ref_of_class(entry.object, actor_class)
                             : nullptr;
        if (actor == nullptr || !is_mechanism_class(actor)) {
            // Marks the entry as dead; the erase after the loop removes it.
            entry.object.object = nullptr;
            continue;
        }
        std::vector<UObject*> parts;
        const auto add = [&](UObject* part) {
            // Drops nulls and repeats. A component reached under two names is dumped once, and the
            // order of first discovery is kept, so equal states give equal text for the comparison
            // below.
            if (part != nullptr && std::find(parts.begin(), parts.end(), part) == parts.end()) parts.push_back(part);
        };
        add(actor);
        for (const char16_t* name : {u"DoorInteractive", u"m_InteractiveComponent", u"m_InteractiveObjectDefinition",
                                     u"m_SkeletalMeshComponent", u"Cube", u"BoxNavShape"}) {
            add(live_part(actor, name));
        }
        UObject* interactive = live_part(actor, u"m_InteractiveComponent");
        // The second level of parts is read only from a holder that is a live instance.
        if (is_live_instance(interactive)) add(live_part(interactive, u"m_InteractItem"));
        if (UObject* door = live_part(actor, u"DoorInteractive")) {
            for (const char16_t* name : {u"m_DoorExtraData", u"m_CollisionComp", u"m_NavMeshBlockComponent"}) add(live_part(door, name));
        }
        UObject* mesh = live_part(actor, u"m_SkeletalMeshComponent");
        if (is_live_instance(mesh)) add(live_part(mesh, u"AnimScriptInstance"));

        std::u16string observation = u"{\"kind\":\"state\",\"protected\":true,\"synchronized\":false,\"parts\":[";
        bool first = true;
        for (UObject* part : parts) {
            UClass* cls = part->GetClassPrivate();
            if (is_live_object(cls) && mech.schema_classes.size() < kSchemaClassLimit) {
                const std::u16string name = object_full_name(cls);
                // insert reports true only for a name not seen before, which gives one schema per
                // class. It goes into the output ahead of the state line that uses it, and also
                // when that state turns out unchanged.
                if (mech.schema_classes.insert(name).second) output += dump_class_schema_json(cls) + u"\n";
            }
            if (!first) observation += u",";
            first = false;
            observation += dump_object_state_json(part);
        }
        observation += u"]}";

        // The whole text is compared, so a change in any dumped part counts. Times and reference
        // numbers stay outside the observation, since they would make each sample look new.
        const bool changed = observation != entry.observation;
        // An unchanged state last written at 10000 ms is written again by the first sample at or
        // after 15000 ms.
        if (changed || now_ms - entry.last_write_ms >= kRewriteMs) {
            char gap[64];
            // Measures from the last sample, not the last written line, so it shows how long a
            // change could have gone unnoticed. The first sample reports 0.
            std::snprintf(gap, sizeof gap, "%g", entry.last_sample_ms != 0 ? now_ms - entry.last_sample_ms : 0.0);
            output += u"{\"trace\":\"mechanism-passive-v2\",\"timeMs\":" +
                      widen(std::to_string(static_cast<std::uint64_t>(std::max(0.0, now_ms)))) + u",\"wallTimeUtcMs\":" +
                      widen(std::to_string(static_cast<std::int64_t>(wall_ms))) + u",\"changed\":" + (changed ? u"true" : u"false") +
                      u",\"sampleGapMs\":" + widen(gap) + u",\"referenceIndex\":" + widen(std::to_string(entry.object.index)) +
                      u",\"referenceSerial\":" + widen(std::to_string(entry.object.serial)) + u",\"observation\":" + observation + u"}\n";
            // Moved only after the line was put together from it.
            entry.observation = std::move(observation);
            entry.last_write_ms = now_ms;
            ++mech.passive_line_count;
        }
        // Updated for samples that wrote nothing too, as the gap needs it.
        entry.last_sample_ms = now_ms;
    }
    std::erase_if(list, [](const InteractiveObjectEntry& e) { return e.object.object == nullptr; });
    if (output.empty()) return;
    const std::string bytes = to_utf8(output);
    // Opened once per pass, and only when there is something to append. If it can't be opened, the
    // pass's text is dropped while the entries already count as written.
    std::ofstream out(report_folder / "mechanism-diagnostics.jsonl", std::ios::binary | std::ios::app);
    if (out) out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace VekMP
