// Remote identity meshes: for each remote player a private generation on the customizable-character
// system (a clone of the local player's instance with the wanted armor's clothing options), polled
// until the generated mesh is complete and stable, pinned and kept per armor index, and published
// in the player's record as the appearance asset.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

#include "mod/identity/identity_records.hpp"

namespace RC::Unreal {
class UObject;
}

namespace VekMP {

// Engine objects the generations share, looked up again when they die.
struct RemoteGenerationCache {
    RC::Unreal::UObject* local_definition = nullptr;
    RC::Unreal::UObject* default_visual_definition = nullptr;
};

struct RemoteIdentityContext {
    std::uint32_t player_id = 0;
    // The mod's cached local pawn, and how to find it when that is not live.
    RC::Unreal::UObject* local_pawn = nullptr;
    std::function<RC::Unreal::UObject*()> resolve_local_pawn;
    RemoteGenerationCache* cache = nullptr;
    // One "remote-visual-trace.log" line (the event log stamps it).
    std::function<void(std::string_view text)> trace;
    // The identity visual trace at a stage (generator, instance, definition, mesh).
    std::function<void(std::string_view stage, RC::Unreal::UObject* generator, RC::Unreal::UObject* instance,
                       RC::Unreal::UObject* definition, RC::Unreal::UObject* mesh)>
        visual_trace;
};

// The wait after a failed attempt, and the attempts one identity key gets.
inline constexpr double kGenerationRetryMs = 2000.0;
inline constexpr std::uint8_t kGenerationAttemptsPerKey = 2;

// The per-tick pass for one remote player (at most once every 200 ms while the record is dirty).
void update_remote_identity_mesh(RemoteIdentityState& record, const RemoteIdentityContext& context);
// A known look waits for its mesh (the record is dirty): only then does the pass do anything.
inline bool remote_identity_mesh_wanted(const RemoteIdentityState& record) { return record.dirty && record.remote_known; }
// Makes sure a generation for the armor index and the current identity is ready, in flight or
// started now; false with `stage` telling why otherwise.
bool generate_remote_identity_mesh(RemoteIdentityState& record, std::uint8_t armor, const RemoteIdentityContext& context);

}  // namespace VekMP
