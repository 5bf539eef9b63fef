#pragma once
// Character identity and customization: the operations and records the mod core calls and
// touches; the mod object (mod/core) defines the passes that take it.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "mod/identity/identity_helpers.hpp"
#include "mod/identity/identity_messages.hpp"
#include "mod/identity/identity_visual_trace.hpp"
#include "mod/identity/local_identity.hpp"
#include "mod/identity/local_identity_body.hpp"
#include "mod/identity/monster_messages.hpp"
#include "mod/identity/monster_proxies.hpp"
#include "mod/identity/remote_identity_mesh.hpp"

namespace RC::Unreal {
class UObject;
}

namespace VekMP {

class VekNativeMod;

// The monotonic clock in milliseconds (performance counter based).
double now_ms();

// The local identity of the mod object.
struct LocalIdentityState {
    // The local body, its private generation and its layered head.
    LocalIdentityBlock body;
    // The local definitions the remote generations clone from.
    RemoteGenerationCache remote_generation;
    // The skeletal mesh component class of the remote players' layered heads.
    RC::Unreal::UObject* remote_head_component_class = nullptr;
    // The identity visual trace ("identity-visual-trace.jsonl") with its signatures.
    IdentityVisualTrace visual_trace;
};

// Defined by the mod object (mod/core): the local identity steps of the tick, in this order.
void maintain_local_identity_body(VekNativeMod& mod);
void generate_local_identity_body(VekNativeMod& mod);
void update_local_identity_head_visual(VekNativeMod& mod);
void publish_local_identity_body(VekNativeMod& mod);
// Defined by the mod object (mod/core): the selected record's identity mesh pass.
void update_remote_identity_mesh(VekNativeMod& mod);
void update_remote_nameplates(VekNativeMod& mod);
void update_server_monster_proxies(VekNativeMod& mod);
// The identity visual trace line of a stage: scope "local" (the local identity) or "remote" (the
// selected remote player) (defined by the mod object).
void append_identity_visual_trace(VekNativeMod& mod, std::string_view scope, std::string_view stage, RC::Unreal::UObject* generator,
                                  RC::Unreal::UObject* instance, RC::Unreal::UObject* definition, RC::Unreal::UObject* mesh);
// Remove the identity head overlay of the local pawn / of the selected remote player for good
// (defined by the mod object).
bool clear_local_identity_head_visual(VekNativeMod& mod);
RC::Unreal::UObject* find_skeletal_mesh_asset(std::u16string_view full_path, std::u16string_view short_name);

}  // namespace VekMP
