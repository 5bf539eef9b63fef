// The mod object's hooks of the local player's spell projectiles, on its local records.
#include "mod/core/mod_session_services.hpp"
#include "mod/core/native_mod.hpp"
#include "mod/local/local_services.hpp"
#include "platform/time/time.hpp"

namespace VekMP {

void track_spawned_spell_actor(VekNativeMod& mod, RC::Unreal::UObject* actor, std::uint16_t kind) {
    note_local_spell_actor_begin(mod.local.projectiles, actor, kind, mod.session.local_cast.activeCastId,
                                 Platform::tick_count_ms());
    // The owner hand-off of the projectile presentation reads the local game's last own projectile.
    mod.magic_presentation.native_spawn_ms = Platform::tick_count_ms();
    mod.magic_presentation.native_spawn_spell = kind;
}

void ModSessionServices::clear_identity_request_table() { clear_local_projectile_tracking(mod_.local.projectiles); }

void on_local_projectile_end_play(VekNativeMod& mod, RC::Unreal::UObject* actor, std::int32_t) {
    note_local_spell_actor_end(mod.local.projectiles, actor, Platform::tick_count_ms());
}

}  // namespace VekMP
