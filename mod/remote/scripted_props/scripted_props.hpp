#pragma once
// The props of scripted work and leisure actions: tools held in the character's hands while the
// action's montage runs, each shown in its time window at a socket of the character mesh (a
// skeletal prop plays its own montage in step). One prop set per player; sets end on a release
// request, when their owner or mesh goes, or 2 s after their last update.

#include <array>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "mod/engine/engine_objects.hpp"
#include "mod/remote/remote_scripted_props.hpp"

namespace VekMP {

struct ScriptedPropDefinition {
    std::uint16_t alias;
    const char16_t* asset;
    const char16_t* socket;
    const char16_t* montage;  // empty: none
    bool skeletal;
    float window_start, window_end;  // s of the action's montage position
    float roll;                      // degrees (location 0, pitch and yaw 0, scale 1 on every row)
};
extern const std::array<ScriptedPropDefinition, 91> kScriptedProps;

// An engine object kept by weak handle and full name.
struct TrackedPropObject {
    WeakObjectHandle handle = 0;
    std::u16string full_name;
    RC::Unreal::UObject* resolve() const;
    static bool make(RC::Unreal::UObject* object, TrackedPropObject& out);
};

struct ScriptedPropEntry {
    const ScriptedPropDefinition* definition = nullptr;
    TrackedPropObject component;
    std::uint8_t step = 0;  // 0 none, 1 skeletal mesh set, 2 single node, 3 montage set, 4 ready
    ScriptedPropAttempts attempts;
    bool shown = false;
};

struct ScriptedPropSet {
    std::uint32_t player_id = 0;
    std::uint32_t revision = 0;
    std::uint16_t alias = 0;
    TrackedPropObject owner, mesh;
    std::vector<ScriptedPropEntry> entries;
    std::uint64_t last_refresh_ms = 0;  // tick ms
};

// The process-wide list of prop sets (game thread only).
std::vector<ScriptedPropSet>& scripted_prop_sets();

// The release requests (player id, revision), drained every tick by sweep_scripted_prop_sets.
struct ScriptedPropReleaseQueue {
    std::mutex mutex;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> pairs;
};
ScriptedPropReleaseQueue& scripted_prop_release_queue();
// Ignored when either is 0; a pair already queued is not queued again.
void request_scripted_prop_release(std::uint32_t player_id, std::uint32_t revision);

// One update of the props of a player's sectioned action at the montage position (s).
void update_scripted_props(std::uint32_t player_id, std::uint32_t revision, std::uint16_t alias, RC::Unreal::UObject* owner,
                           RC::Unreal::UObject* mesh, float position, const std::filesystem::path& runtime_folder);
// Destroys the set's prop components that still belong to its owner and resets its entries.
void destroy_scripted_props(ScriptedPropSet& set);
// Ends the requested sets, those whose owner or mesh went, and those not updated for 2 s.
void sweep_scripted_prop_sets();

}  // namespace VekMP
