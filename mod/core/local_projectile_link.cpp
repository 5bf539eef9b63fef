// The mod object's hooks of the local player's spell projectiles, on its local records.
#include <string>

#include "mod/base/native_log.hpp"
#include "mod/core/mod_session_services.hpp"
#include "mod/core/native_mod.hpp"
#include "mod/items/catalogue/action_catalogue.hpp"
#include "mod/items/catalogue/action_tables.hpp"
#include "mod/items/magic/projectile_motion.hpp"
#include "mod/local/local_services.hpp"
#include "platform/time/time.hpp"

namespace VekMP {

// Follows the local player's spell projectiles from spawn to end of play. The spawn hook files the
// actor under the active cast and notes the time and spell for the presentation; the bind step
// later ties a cast and projectile id to the tracked records and tells the caller whether the
// game's own projectile is already showing. The end hook turns a published end into stage text and
// a throttled log line. The times compared here all come from Platform::tick_count_ms and must
// stay on that clock.
void track_spawned_spell_actor(VekNativeMod& mod, RC::Unreal::UObject* actor, std::uint16_t kind) {
    if (actor == nullptr || !mod.config.magic_replication) return;
    const SpellEntry* spell = find_spell_by_id(kind);
    // A spell that is unknown or does not track its actors also leaves the last native spawn as it
    // was.
    if (spell == nullptr || !spell_tracks_spawned_actors(*spell)) return;
    const std::uint64_t now = Platform::tick_count_ms();
    note_local_spell_actor_begin(mod.local.projectiles, actor, kind, mod.session.local_cast.activeCastId, now);
    // The owner hand-off of the projectile presentation reads the local game's last own projectile.
    mod.magic_presentation.native_spawn_ms = now;
    // Only the latest spawn is remembered: after two quick spawns of different spells, the bind
    // step compares with the second.
    mod.magic_presentation.native_spawn_spell = kind;
}

void ModSessionServices::clear_identity_request_table() { clear_local_projectile_tracking(mod_.local.projectiles); }

void on_local_projectile_end_play(VekNativeMod& mod, RC::Unreal::UObject* actor, std::int32_t reason) {
    LocalProjectiles& projectiles = mod.local.projectiles;
    const std::uint64_t now = Platform::tick_count_ms();
    const LocalProjectileEndGate gate{mod.config.magic_replication, reason, projectiles.ice_surface_cast};
    const LocalProjectileEndResult end = note_local_spell_actor_end(projectiles, actor, gate, now);
    if (end.outcome != LocalProjectileEnd::published) return;
    mod.session.local_cast.magic_stage = u"local-projectile-endplay-impact";
    // Zero means nothing logged yet. After a line at 10000 an end at 10400 is silent and one at
    // 10500 is logged; the stage above is set either way.
    if (projectiles.last_end_log_ms != 0 && now - projectiles.last_end_log_ms < 500) return;
    projectiles.last_end_log_ms = now;
    write_native_debug_log("magic lifecycle[endplay]: spell=" + std::to_string(end.actor.spell) + " cast=" +
                           std::to_string(end.actor.cast_id) + " projectile=" + std::to_string(end.actor.projectile_id) +
                           " lifetimeMs=" + std::to_string(end.lifetime_ms));
}

bool bind_local_spell_projectile(VekNativeMod& mod, std::uint16_t spell, std::uint32_t cast_id, std::uint32_t projectile_id) {
    const std::uint64_t now = Platform::tick_count_ms();
    if (!bind_local_spell_projectile(mod.local.projectiles, spell, cast_id, projectile_id, now)) return false;
    // The local game's own projectile of this spell is showing: the mod shows none.
    MagicPresentation& magic = mod.magic_presentation;
    // The spawn must lie at most 3000 ms back: one at 5000 still counts at 8000, not at 8001. The
    // test against now comes before the subtraction, which could otherwise wrap.
    const bool shows = magic.native_spawn_ms != 0 && magic.native_spawn_ms <= now && now - magic.native_spawn_ms <= 3000 &&
                       spells_match(magic.native_spawn_spell, spell);
    if (shows) ++magic.projectiles.ownerNativeSuppressions;
    return shows;
}

}  // namespace VekMP
