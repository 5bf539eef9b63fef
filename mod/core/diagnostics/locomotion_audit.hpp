#pragma once
// "locomotion-chain-audit.json" (and "locomotion-chain-audit-moving.json" while either side
// moves): the local pawn's and the selected remote proxy's locomotion chain side by side (mesh,
// anim instance, movement component, trajectory generator, animation component, locomotion data
// module), their references, tick settings and driving values. At most every 500 ms; the callers
// run it on every 1800th tick while debug writes and the animation audit are on. Game thread only.

#include <string>
#include <string_view>

namespace RC::Unreal {
class UObject;
}

namespace VekMP {

class VekNativeMod;

// One character section: the label quoted, ": {", one line per group, "  }". Every object entry
// is {"path":…,"class":…,"unreachable":…}, null when missing. No actor: every entry and value null.
std::string dump_character_animation_setup(VekNativeMod& mod, std::u16string_view label, RC::Unreal::UObject* actor);

// The audit's text as it would be written now (the record is the selected remote player).
std::string locomotion_chain_audit_text(VekNativeMod& mod, RC::Unreal::UObject* local_pawn, bool& moving);

// Writes the audit unless the last one is less than 500 ms old; an exception becomes the request
// "locomotion-chain-audit"/"exception" of the multiplayer debug dump.
void write_locomotion_chain_audit(VekNativeMod& mod, RC::Unreal::UObject* local_pawn);

}  // namespace VekMP
