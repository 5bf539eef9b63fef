#pragma once
// Character identity and customization: the operations and records the mod core calls and
// touches. Until identity lands, each operation does nothing.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "mod/identity/identity_helpers.hpp"
#include "mod/identity/identity_messages.hpp"
#include "mod/identity/local_identity.hpp"
#include "mod/identity/monster_messages.hpp"
#include "mod/identity/remote_identity_mesh.hpp"

namespace RC::Unreal {
class UObject;
}

namespace VekMP {

class VekNativeMod;

// The monotonic clock in milliseconds (performance counter based).
double now_ms();

// The local identity members written by the dispatcher's mutable identity scheduling.
struct LocalIdentityState {
    bool appearance_known = false;
    bool refresh_pending = false;
    std::uint16_t applied_body_index = 0xFFFF;
    std::uint16_t applied_head_selection = 0xFFFF;
    bool regenerate = false;
    double generation_time = 0;
    double next_schedule_ms = 0;
    std::u16string mutable_identity_status = u"idle";
    LocalIdentityPipeline pipeline;
    // The local definitions the remote generations clone from.
    RemoteGenerationCache remote_generation;
};

// One server monster proxy: its actor's weak handle and expected full name.
struct ServerMonsterProxy {
    std::uint64_t handle = 0;
    std::u16string full_name;
};

void maintain_local_identity_body(VekNativeMod& mod);
void generate_local_identity_body(VekNativeMod& mod);
void update_local_identity_head_visual(VekNativeMod& mod);
void publish_local_identity_body(VekNativeMod& mod);
// Defined by the mod object (mod/core): the selected record's identity mesh pass.
void update_remote_identity_mesh(VekNativeMod& mod);
void update_remote_nameplates(VekNativeMod& mod);
void update_server_monster_proxies(VekNativeMod& mod);
RC::Unreal::UObject* find_skeletal_mesh_asset(std::u16string_view full_path, std::u16string_view short_name);

}  // namespace VekMP
