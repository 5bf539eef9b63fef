// Spell messages: cast state (21), loadout (19), projectile spawn (23), snapshot (24), despawn (25)
// and impact (26).

#include <algorithm>
#include <cmath>
#include <cstring>

#include "mod/engine/engine_object_refs.hpp"
#include "mod/session/handlers/body.hpp"
#include "mod/session/handlers/handlers.hpp"
#include "mod/session/received_values.hpp"
#include "mod/session/server_session.hpp"

namespace VekMP {

using namespace handlers;

namespace {

// Applies the server's spell messages to the local cast state and to the selected remote player's
// record; every handler returns at once while magic_replication is off. The loadout holds the
// spell a remote player has readied, and cast states are checked against it, so a cast of another
// spell is retired. A projectile spawn claims a slot, snapshots move it, and a despawn or a final
// impact gives it a short time until expiry. An impact on a player is also rebuilt as a hit result
// and passed to apply_hit_result. Remote cast states, loadouts and spawns need their player to be
// selected beforehand.
enum : std::uint8_t { kCastStart = 2, kSpellRelease = 5, kSpellRecovery = 6, kCancel = 7, kCompleted = 8 };

// The phase byte is the index, so the order of the names must agree with the constants above:
// entry 5 is Release, like kSpellRelease. Values of 9 and up give "None" and do not read past the
// table.
const char* magic_phase_name(std::uint8_t p) {
    static const char* names[] = {"None", "Equip", "CastStart", "Charging", "Channeling", "Release", "Recovery",
                                  "Cancel", "Completed"};
    return p < 9 ? names[p] : "None";
}

const char* reason_name(std::uint8_t r) {
    static const char* names[] = {"None", "ServerDisabled", "CatalogMismatch", "InvalidSpell", "NotImplemented",
                                  "NotGranted", "CircleTooLow", "NotEnoughMana", "Cooldown", "InvalidPhase",
                                  "DuplicateCast", "RateLimited", "InvalidOrigin", "InvalidAim", "InvalidTarget",
                                  "OutOfRange", "StaleSnapshot"};
    return r < 17 ? names[r] : "None";
}

// Spells 5 and 6 count as one spell; all other numbers must be equal. Spell checks in this code
// use this instead of a plain comparison, so a 5 in the loadout accepts a cast of 6.
bool same_spell(std::uint16_t a, std::uint16_t b) {
    const auto norm = [](std::uint16_t s) { return s == 6 ? std::uint16_t{5} : s; };
    return norm(a) == norm(b);
}

void magic_log(ServerSession& session, const std::string& line) { session.log_limited("magic-debug", line); }

// Retires a remote cast that its player's loadout no longer holds. The held cast state is reset only
// when it is this player's state of that cast and spell.
void retire_cast(ServerSession& session, RemotePlayerState& r, std::uint32_t cast, std::uint16_t spell) {
    // The running action is ended only if it belongs to this very cast; an action that has
    // replaced it since keeps playing.
    if (r.actionType == 6 && r.actionWeapon == 9 && r.actionId == cast) {
        session.services().restore_remote_ground_overlay(r);
        r.actionType = 0;
        r.visualEventId = r.montageId = 0;
        r.actionFlags = 0;
        r.endPhaseReached = true;
    }
    const std::uint8_t* held = r.spell_cast_state.data();
    if (u32(held, 7) == r.player_id && u32(held, 11) == cast && same_spell(u16(held, 35), spell)) {
        reset_cast_record(r.spell_cast_state);
        r.castStateReceivedMs = 0;
        session.services().clear_remote_spell_projectiles(r);
    }
    // A deferred copy of the same cast is dropped as well, while one for another cast stays.
    if (r.deferredVisualPending && u32(r.deferred_visual_state.data(), 11) == cast) {
        reset_cast_record(r.deferred_visual_state);
        r.deferredVisualPending = false;
    }
    // Recorded even when none of the state above belonged to the cast.
    r.retiredCastId = cast;
}

// The live flag is tested along with the id, because a slot that is no longer live can still hold
// its old id. Returns null when no live slot matches.
SpellProjectileSlot* live_slot(SpellProjectileSlots& slots, std::uint32_t id) {
    for (auto& s : slots) {
        if (s.live && s.projectile_id == id) return &s;
    }
    return nullptr;
}

// The slot a projectile message is about: the local player's own first, then the selected record's.
SpellProjectileSlot* find_slot(ServerSession& session, std::uint32_t id) {
    if (SpellProjectileSlot* own = live_slot(session.local_cast.projectiles, id)) return own;
    if (session.registry.selected_player_id() == 0) return nullptr;
    return live_slot(session.selected_player_state().spell_projectiles, id);
}

}  // namespace

// The local player's packet updates local_cast and may retry or end the active cast. For a remote
// player the packet passes the stale checks, the persistent light timing and the loadout check
// before it is stored and animated.
void receive_spell_cast_state(ServerSession& session, const std::uint8_t* d) {
    if (!session.magic_replication) return;
    LocalCastState& local = session.local_cast;
    ++local.statesReceived;
    SessionServices& services = session.services();
    const std::uint32_t id = u32(d, 7), cast = u32(d, 11);
    const std::uint64_t server_ms = u64(d, 15), start_ms = u64(d, 23);
    const std::uint16_t spell = u16(d, 35), flags = u16(d, 42);
    const std::uint8_t phase = d[37], status = d[38], reason = d[39];
    if (id == 0) return;
    if (id == session.player_id) {
        local.player = id;
        local.cast_id = cast;
        local.server_ms = server_ms;
        local.start_server_ms = start_ms;
        // Bytes 31 to 34 hold a duration, so the end lies on the server's clock: start 5000 and
        // duration 1200 give 6200.
        local.end_server_ms = start_ms + u32(d, 31);
        local.spell = spell;
        local.phase = phase;
        local.level = d[41];
        local.flags = flags;
        local.catalogue_check = kCatalogueCheckValue;
        const float mana = f32(d, 48), max_mana = f32(d, 52);
        // Each value is checked on its own: one that is not finite leaves the last good value in
        // place, and a negative one becomes 0. The correction below needs both to be finite and a
        // maximum above 0.
        if (std::isfinite(mana)) local.mana = std::max(mana, 0.0f);
        if (std::isfinite(max_mana)) local.maxMana = std::max(max_mana, 0.0f);
        if (std::isfinite(mana) && std::isfinite(max_mana) && max_mana > 0.0f) {
            services.apply_mana_correction(mana, max_mana, "spell-cast-state");
        }
        if (status == 2) {
            local.magic_stage = wide(std::string("local-rejected-") + reason_name(reason));
            // A rejection of an earlier cast must not disturb the one now active, so only the
            // stage text and the fields above reflect it.
            if (cast != local.activeCastId) return;
            const std::uint64_t now = services.tick_ms();
            // By the table in reason_name these are Cooldown, InvalidPhase and DuplicateCast. They
            // lead to a retry only when the packet also carries the bit 0x80; otherwise the
            // rejection ends the cast.
            const bool retry = (flags & 0x80) != 0 && (reason == 8 || reason == 9 || reason == 10);
            if (retry && (phase == kSpellRelease || (phase == kCastStart && local.movement_action == 12))) {
                if (phase == kSpellRelease) {
                    // The Release goes out again: launched now, not yet released.
                    local.launchObserved = local.releaseObserved = true;
                    local.released = false;
                    local.launchMs = now;
                } else {
                    // The cast is dropped; a repeat starts it over once it is ready.
                    local.activeCastId = 0;
                    local.launchObserved = local.releaseObserved = false;
                    local.released = true;
                    local.repeatPending = true;
                    local.activeRepeat = false;
                    local.launchMs = 0;
                }
                // Both kinds of retry wait 75 ms from now, so a rejection handled at 1000 is ready
                // again at 1075.
                local.repeatReadyMs = now + 75;
                ++local.repeatRetries;
            } else {
                services.reset_local_cast_state(u"local-cast-rejected-terminal");
            }
            return;
        }
        local.magic_stage = wide(std::string("local-authoritative-") + magic_phase_name(phase));
        // A terminal state resets only the cast it names, so a late Completed for the previous
        // cast does not end the current one.
        if ((phase == kCancel || phase == kCompleted || status == 3 || status == 4) && cast == local.activeCastId) {
            services.reset_local_cast_state(u"local-cast-authoritative-terminal");
        }
        return;
    }
    if (session.registry.selected_player_id() != id) return;
    RemotePlayerState& r = session.selected_player_state();
    // The signed difference keeps the order right when ids wrap. After 10, cast 8 gives -2 and is
    // stale; after 0xFFFFFFFE, cast 1 gives 3 and is newer.
    if (r.lastAcceptedCastId != 0 && static_cast<std::int32_t>(cast - r.lastAcceptedCastId) < 0) {
        ++r.staleCastStatesRejected;
        local.magic_stage = u"remote-stale-older-cast-rejected";
        return;
    }
    // Within one cast the server time must not go back, so a delayed CastStart cannot undo a
    // Release. Equal times pass, and a time of 0 on either side skips the check.
    if (cast == r.lastAcceptedCastId && cast != 0 && server_ms != 0 && r.lastAcceptedCastServerMs != 0 &&
        server_ms < r.lastAcceptedCastServerMs) {
        ++r.staleCastStatesRejected;
        local.magic_stage = u"remote-stale-cast-phase-rejected";
        return;
    }
    if (status == 1 && services.is_persistent_light_spell(spell) && (phase == kSpellRelease || phase == kSpellRecovery || phase == kCompleted)) {
        const std::uint64_t elapsed = server_ms > start_ms ? server_ms - start_ms : 0;
        // Only spell 1 has a duration here, 300000 ms. If 20000 ms have passed on the server,
        // 280000 remain from now; any other spell has 0 left and goes to the clearing branch.
        const std::uint64_t lasts = spell == 1 ? 300000 : 0;
        const std::uint64_t left = elapsed >= lasts ? 0 : lasts - elapsed;
        const std::uint64_t now = services.tick_ms();
        if (left > 0) {
            const std::uint64_t expiry = now + left;
            // A repeated state of the same cast can shorten the expiry but never extend it, so
            // late packets do not keep the light alive longer. A new cast sets its own expiry.
            r.persistentExpiryMs = r.persistentCastId == cast ? std::min(r.persistentExpiryMs, expiry) : expiry;
            r.persistentSpell = spell;
            r.persistentCastId = cast;
        } else if (r.persistentCastId == cast) {
            services.clear_remote_spell_visuals(r);
            r.persistentCastId = 0;
            r.persistentSpell = 0;
            r.persistentExpiryMs = 0;
        }
    }
    // Noted before the loadout check, so even a cast retired below counts as the latest and older
    // states stay rejected.
    r.lastAcceptedCastId = cast;
    r.lastAcceptedCastServerMs = std::max(r.lastAcceptedCastServerMs, server_ms);
    const std::uint8_t* loadout = r.weapon_loadout.data();
    const bool readied = r.loadout_known && u16(loadout, 23) != 0 && (u16(loadout, 27) & 2) != 0;
    // Only phases 2 to 6 are compared with the loadout. Cancel and Completed pass even with
    // another spell readied, because they end a cast.
    if (status == 1 && phase >= kCastStart && phase <= kSpellRecovery && readied && !same_spell(u16(loadout, 23), spell)) {
        retire_cast(session, r, cast, spell);
        ++r.staleCastStatesRejected;
        local.magic_stage = u"remote-cast-equipment-spell-mismatch-retired";
        return;
    }
    const std::uint8_t* held = r.spell_cast_state.data();
    // A Completed that arrives while the release of the same cast still shows does not replace the
    // stored state, which keeps its Release or Recovery phase. Spell 2 is excluded and always
    // stores the Completed. The animation call at the end gets the new packet either way.
    const bool keep_release = phase == kCompleted && spell != 2 && u32(held, 7) == id && u32(held, 11) == cast &&
                              same_spell(u16(held, 35), spell) && held[38] == 1 &&
                              (held[37] == kSpellRelease || held[37] == kSpellRecovery) && r.actionType == 6 &&
                              r.phase == 12 && r.actionId == cast && (r.visualPending || r.visualActive);
    if (!keep_release) std::memcpy(r.spell_cast_state.data(), d, 96);
    r.castStateReceivedMs = services.now_ms();
    local.magic_stage = wide(std::string("remote-authoritative-") + magic_phase_name(phase));
    if (session.debug_writes) {
        services.append_tick_log_line("remote-visual-trace.log",
                                      "event=remote-cast-state player=" + std::to_string(id) + " cast=" +
                                          std::to_string(cast) + " spell=" + std::to_string(spell) +
                                          " phase=" + magic_phase_name(phase) + " status=" + std::to_string(status));
    }
    services.apply_remote_cast_animation(r, d);
}

void receive_remote_loadout(ServerSession& session, const std::uint8_t* d) {
    if (!session.magic_replication) return;
    const std::uint32_t id = u32(d, 7), sequence = u32(d, 11);
    if (session.registry.selected_player_id() != id || id == 0) return;
    RemotePlayerState& r = session.selected_player_state();
    const std::uint8_t* old = r.weapon_loadout.data();
    // The first loadout is accepted with any sequence; after that the sequence must rise. A packet
    // with a different catalogue check value is ignored.
    if (u32(d, 29) != kCatalogueCheckValue || (r.loadout_known && sequence <= u32(old, 11))) return;
    const std::uint16_t spell = u16(d, 23), flags = u16(d, 27);
    const bool readied = spell != 0 && (flags & 2) != 0;
    const bool had = r.loadout_known;
    // The pointer to the old loadout refers to the buffer that the copy below overwrites, so every
    // old value has to be read before it.
    const std::uint16_t old_spell = u16(old, 23), old_flags = u16(old, 27);
    const bool was_readied = had && old_spell != 0 && (old_flags & 2) != 0;
    std::memcpy(r.weapon_loadout.data(), d, 33);
    r.loadout_known = true;
    SessionServices& services = session.services();
    const std::uint64_t now = services.tick_ms();
    // The packet's server time on the local clock starts an equip or unequip transition.
    const PacketTimeContext stamp{session.server_clock_known, session.server_clock_offset_ms, u64(d, 15), now};
    bool retired = false;
    // With no earlier loadout there is no change to play from the packet's time, so the state is
    // set as of now: kind 2 with the spell if one is readied, kind 0 if not.
    if (!had) {
        services.begin_remote_rune_transition(r, readied ? 2 : 0, readied ? spell : 0, now);
    } else if (!was_readied && readied) {
        services.begin_remote_rune_transition(r, 1, spell, estimate_packet_local_time(stamp, 1333));
    } else if (was_readied && readied && !same_spell(old_spell, spell)) {
        services.begin_remote_rune_transition(r, 2, spell, now);
        const std::uint8_t* held = r.spell_cast_state.data();
        // A stored cast of the replaced spell is retired along with the change. Nothing happens
        // here if the stored cast is already one of the new spell.
        if (u32(held, 7) == id && u32(held, 11) != 0 && !same_spell(u16(held, 35), spell)) {
            retire_cast(session, r, u32(held, 11), u16(held, 35));
            session.local_cast.magic_stage = u"remote-rune-replacement-retired-old-cast";
            retired = true;
        }
    } else if (was_readied && !readied) {
        services.begin_remote_rune_transition(r, 3, old_spell, estimate_packet_local_time(stamp, 1600));
    }
    if (!had || old_spell != spell || old_flags != flags) r.animationPassArmed = true;
    // Keeps the stage text written by the retirement from being overwritten.
    if (!retired) session.local_cast.magic_stage = u"remote-equipment-received";
}

void receive_spell_projectile_spawn(ServerSession& session, const std::uint8_t* d) {
    if (!session.magic_replication) return;
    LocalCastState& local = session.local_cast;
    SessionServices& services = session.services();
    const std::uint32_t projectile = u32(d, 7), owner = u32(d, 11), cast = u32(d, 15);
    const std::uint16_t spell = u16(d, 27);
    const std::uint8_t max_level = services.spell_projectile_max_level(spell);
    // Zero ids, spells outside 1 to 27 and spells with no projectile level are dropped before a
    // slot is used.
    if (projectile == 0 || owner == 0 || spell < 1 || spell > 27 || max_level == 0) return;
    // A spawn is placed only where the world can be: finite and within its bounds.
    if (!within_world(f32(d, 33), f32(d, 37), f32(d, 41))) {
        local.magic_stage = u"projectile-spawn-origin-rejected";
        return;
    }
    const bool own = owner == session.player_id;
    if (!own && session.registry.selected_player_id() != owner) return;
    auto& slots = own ? local.projectiles : session.selected_player_state().spell_projectiles;
    // A repeated spawn reuses the slot that already has this id, so one projectile never takes
    // two. Only a newly claimed slot is cleared completely; a reused one keeps fields not assigned
    // below, such as its actor.
    SpellProjectileSlot* slot = live_slot(slots, projectile);
    if (slot == nullptr) {
        for (auto& s : slots) {
            if (!s.live) {
                s = SpellProjectileSlot{};
                s.live = true;
                s.projectile_id = projectile;
                slot = &s;
                break;
            }
        }
    }
    // With every slot live the spawn is dropped; no projectile in flight is replaced to make room.
    if (slot == nullptr) {
        local.magic_stage = u"projectile-capacity-reached";
        return;
    }
    const double now = services.now_ms();
    const bool velocity_ok = within_world(f32(d, 45), f32(d, 49), f32(d, 53));
    slot->owner_id = owner;
    slot->cast_id = cast;
    slot->spell_id = spell;
    // Held between 1 and the spell's highest level: with a maximum of 3, a byte of 9 becomes 3 and
    // a byte of 0 becomes 1.
    slot->level = static_cast<std::uint8_t>(std::min<int>(std::max<int>(d[29], 1), std::max<int>(max_level, 1)));
    // Starts the sequence over, so the first snapshot needs a number of at least 1.
    slot->snapshot_sequence = 0;
    slot->last_update_ms = now;
    const float lifetime = f32(d, 61);
    // The lifetime arrives in seconds and is kept between 250 and 10000 ms: 2.5 gives 2500, 0.1
    // gives 250 and 60 gives 10000. A value that is not finite gives 250.
    slot->expires_at_ms =
        now + (std::isfinite(lifetime) ? std::clamp(static_cast<double>(lifetime) * 1000.0, 250.0, 10000.0) : 250.0);
    // An unusable velocity becomes zero without costing the spawn, whose origin has already been
    // checked.
    for (int i = 0; i < 3; ++i) {
        slot->position[i] = slot->launch_origin[i] = f32(d, 33 + 4 * i);
        slot->velocity[i] = slot->launch_velocity[i] = velocity_ok ? f32(d, 45 + 4 * i) : 0.0f;
    }
    const float radius = f32(d, 57);
    // The radius is held between 4 and 100, or up to 500 for spell 12: a radius of 150 becomes 100
    // for other spells and stays 150 for that one. A value that is not finite gives 24.
    slot->scale = std::isfinite(radius) ? std::clamp(radius, 4.0f, spell == 12 ? 500.0f : 100.0f) : 24.0f;
    slot->impacted = slot->despawned = slot->impact_requested = false;
    // The local game's own projectile of this cast shows: the mod shows none of its own.
    const bool suppressed = own && services.bind_local_spell_projectile(spell, cast, projectile);
    slot->owner_visual_suppressed = suppressed;
    slot->spawn_pending = !suppressed;
    // Only the player's own projectile, when the game's one could not be bound, gets a limit of
    // 180 ms for its visual to start.
    if (own && !suppressed) slot->visual_start_deadline_ms = now + 180.0;
    ++local.spawnsReceived;
    local.magic_stage = suppressed ? u"projectile-owner-visual-suppressed" : u"projectile-spawn-pending";
    magic_log(session, "magic: projectile spawn received id=" + std::to_string(projectile) + " owner=" +
                           std::to_string(owner) + " spell=" + std::to_string(spell) + " level=" +
                           std::to_string(slot->level) + " remoteVisual=" + (suppressed ? "suppressed-owner" : "pending"));
}

void receive_spell_projectile_snapshot(ServerSession& session, const std::uint8_t* d) {
    if (!session.magic_replication) return;
    SpellProjectileSlot* slot = find_slot(session, u32(d, 7));
    const std::uint32_t sequence = u32(d, 11);
    // Once impacted, the slot keeps its impact position, because later snapshots are ignored.
    // Repeated and older sequences are dropped too.
    if (slot == nullptr || slot->impacted || sequence <= slot->snapshot_sequence) return;
    slot->snapshot_sequence = sequence;
    slot->last_update_ms = session.services().now_ms();
    // Position and velocity are taken separately. If one is unusable its last value stays, yet the
    // sequence and update time have already moved on.
    if (within_world(f32(d, 23), f32(d, 27), f32(d, 31))) {
        for (int i = 0; i < 3; ++i) slot->position[i] = f32(d, 23 + 4 * i);
    }
    if (finite3(d, 35)) {
        for (int i = 0; i < 3; ++i) slot->velocity[i] = f32(d, 35 + 4 * i);
    }
    ++session.local_cast.snapshotsReceived;
    session.local_cast.magic_stage = u"projectile-snapshot";
}

void receive_spell_projectile_despawn(ServerSession& session, const std::uint8_t* d) {
    if (!session.magic_replication) return;
    SpellProjectileSlot* slot = find_slot(session, u32(d, 7));
    if (slot == nullptr) return;
    slot->despawned = true;
    const bool visual = slot->visual_started || slot->actor != nullptr;
    // The slot stays live until it expires: 90 ms when its visual has started or has an actor, 450
    // ms when nothing shows yet.
    slot->expires_at_ms = session.services().now_ms() + (visual ? 90.0 : 450.0);
    ++session.local_cast.despawnsReceived;
    session.local_cast.magic_stage = u"projectile-despawn";
}

// Settles the projectile, selects the remote player concerned, shows the effects and then passes a
// player hit on as a hit result. The slot search must come before the selection changes, since it
// looks in the record selected on entry.
void receive_spell_impact(ServerSession& session, const std::uint8_t* d) {
    if (!session.magic_replication) return;
    LocalCastState& local = session.local_cast;
    SessionServices& services = session.services();
    ++local.impactsReceived;
    const std::uint32_t projectile = u32(d, 7), owner = u32(d, 11), target = u32(d, 15), cast = u32(d, 19);
    const std::uint16_t spell = u16(d, 31), flags = u16(d, 35);
    const std::uint8_t effect = d[33], kind = d[34];
    const float damage = f32(d, 61);
    const bool position_ok = within_world(f32(d, 37), f32(d, 41), f32(d, 45));
    if (SpellProjectileSlot* slot = find_slot(session, projectile)) {
        const bool area = spell == 4 || spell == 11 || spell == 12;
        const bool world_no_target = kind == 2 && target == 0;
        // Spells 4, 11 and 12 can hit and fly on. They do so after a player hit (kind 1) or a
        // world impact without a target that deals damage, say 12. With flag 0x10 and without flag
        // 4 the damage does not matter, and spell 11 also goes on with about zero damage and flag
        // 4. For other spells the first impact is final.
        const bool keeps_flying =
            area && (kind == 1 ||
                     (world_no_target && ((std::isfinite(damage) && damage > 0.0f) || ((flags & 0x10) != 0 && (flags & 4) == 0))) ||
                     (spell == 11 && world_no_target && std::isfinite(damage) && std::fabs(damage) <= 0.001f && (flags & 4) != 0));
        if (!keeps_flying) {
            const double now = services.now_ms();
            if (position_ok) {
                for (int i = 0; i < 3; ++i) slot->impact_position[i] = slot->position[i] = f32(d, 37 + 4 * i);
            }
            for (float& v : slot->velocity) v = 0;
            slot->last_update_ms = slot->impact_ms = now;
            slot->impacted = true;
            const bool visual = slot->actor != nullptr;
            // The impact can arrive before the projectile was ever shown. The slot then stays
            // pending and is marked to spawn at the impact.
            if (!visual) {
                slot->spawn_pending = slot->spawn_at_impact = true;
                ++local.impactBeforeVisual;
            } else {
                slot->spawn_pending = false;
            }
            slot->despawned = true;
            const double tail = slot->fade > 0 ? slot->fade + 360.0 : visual ? now + 260.0 : now + 520.0;
            // With now at 1000 and no fade, a slot with an actor expires at 1260 and one without
            // at 1520. A fade of 1500 gives 1860, while an old fade of 800 would give 1160 and is
            // raised to 1260.
            slot->expires_at_ms = std::max(now + 260.0, tail);
        }
    }
    const auto is_remote = [&](std::uint32_t id) { return id != 0 && id != session.player_id; };
    // Made when missing, except for an entity (negative id) or a departed player.
    const auto select_making = [&](std::uint32_t id) {
        return session.select_remote(id, session.departed_player_ids.count(id) == 0);
    };
    if (target != 0 && target == session.player_id) session.freeze_anchor.valid = false;
    // The target is preferred and the owner is the fallback. If neither can be selected the
    // selection is cleared, so the calls below do not work on a player left over from an earlier
    // message.
    if (!(is_remote(target) && select_making(target)) && !(is_remote(owner) && select_making(owner))) {
        session.clear_player_selection();
    }
    SessionServices::SpellImpactEffects effects;
    bool ice_block = false;
    if (position_ok) {
        effects = services.spawn_spell_impact(projectile, target, spell, effect, kind, f32(d, 37), f32(d, 41), f32(d, 45));
        ice_block = services.spawn_ice_block_pieces(d);
    }
    local.magic_stage = target != 0 && target == session.player_id ? u"impact-local-authoritative" : u"impact-received";
    magic_log(session, "magic: impact received projectile=" + std::to_string(projectile) + " owner=" +
                           std::to_string(owner) + " target=" + std::to_string(target) + " kind=" + std::to_string(kind) +
                           " damage=" + std::to_string(damage) + " hp=" + std::to_string(f32(d, 65)) + "/" +
                           std::to_string(f32(d, 69)) + " impactVfx=" + (effects.impact_spawned ? "spawned" : "failed") +
                           " burnVfx=" + (effects.burn_active ? "active" : "not-applicable") +
                           " iceBlockVfx=" + (ice_block ? "active" : "not-applicable"));
    // Effects are done for every kind of impact; only a player hit with a target goes on to become
    // a hit result.
    if (kind != 1 || target == 0) return;
    // The buffer ends with the float at byte 74: 74 + 4 = 78. It starts zeroed, so fields not
    // written below are sent on as 0.
    std::array<std::uint8_t, 78> hit{};
    const PacketHeader header = make_header(MessageType::HitResult);
    std::memcpy(hit.data(), &header, sizeof header);
    std::uint8_t* h = hit.data();
    // Sets the top bit of the projectile id, so projectile 5 gives request 0x80000005. The same
    // number feeds the calculation below.
    const std::uint32_t request = projectile | 0x80000000u;
    put(h, 7, owner);
    put(h, 11, target);
    put(h, 15, request);
    put(h, 19, cast);
    put(h, 23, u64(d, 23));
    h[31] = 1;
    put(h, 32, damage);
    put(h, 36, f32(d, 65));
    put(h, 40, f32(d, 69));
    put(h, 44, static_cast<std::uint16_t>((flags & 1) != 0 ? 1 : 0));
    for (int i = 0; i < 3; ++i) put(h, 54 + 4 * i, f32(d, 37 + 4 * i));
    put(h, 66, f32(d, 49));
    put(h, 70, f32(d, 53));
    if ((flags & 0x10) != 0) {
        h[46] = 2;
        put(h, 74, 200.0f);
        // Gives a value from 3800 to 6800 that depends only on cast and request, so the same
        // impact always yields the same one. The unsigned products may wrap, which is well
        // defined.
        put(h, 50, 3800u + ((cast * 1664525u) ^ (request * 1013904223u)) % 3001u);
    } else {
        put(h, 50, std::uint32_t{1633});
    }
    if ((flags & 8) != 0 && target == session.player_id) {
        // Locks the local player's controls for 4000 ms from now; taking the larger value means a
        // lock that already lasts longer is not shortened.
        local.controls_locked_until_ms = std::max(local.controls_locked_until_ms, services.tick_ms() + 4000);
    }
    magic_log(session, "magic: player impact bridged to authoritative health and hit reaction");
    // Goes through the same function as a type 12 message, so spell hits and other hits share one
    // path for health and reactions.
    apply_hit_result(session, h);
}

}  // namespace VekMP
