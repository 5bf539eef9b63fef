// The identity visual trace: one JSON line per change of what a player's customizable-character
// generation shows at a named stage (generator, instance, definition, mesh, their asset paths and
// the player's identity indices), in "identity-visual-trace.jsonl"; off unless configured.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_map>

namespace RC::Unreal {
class UObject;
}

namespace VekMP {

struct IdentityVisualTrace {
    bool enabled = false;     // the configuration's identity trace switch
    std::filesystem::path folder;  // the mod's log folder
    // Per "scope:player" the signature of the last line written.
    std::unordered_map<std::u16string, std::u16string> signatures;
};

// The player the line is about, as the caller's records give it.
struct IdentityTraceSubject {
    std::uint32_t player_id = 0;
    std::uint8_t skin = 0, body = 0, head = 0, armor = 0;
    std::u16string appearance_stage;
};

inline constexpr const char* kIdentityVisualTraceFile = "identity-visual-trace.jsonl";

// Writes at most one line: nothing while the trace is off or when nothing of the signature
// changed for the scope and player. `now_ms` is written with six significant digits.
void append_identity_visual_trace(IdentityVisualTrace& trace, const IdentityTraceSubject& subject, std::string_view scope,
                                  std::string_view stage, RC::Unreal::UObject* generator, RC::Unreal::UObject* instance,
                                  RC::Unreal::UObject* definition, RC::Unreal::UObject* mesh, double now_ms, std::uint64_t tick);

}  // namespace VekMP
