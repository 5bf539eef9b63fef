// Authoritative health, life state (type 36) and state sync (type 27).

#include <algorithm>
#include <cmath>

#include "mod/session/handlers/body.hpp"
#include "mod/session/handlers/handlers.hpp"
#include "mod/session/server_session.hpp"

namespace VekMP {

using namespace handlers;

namespace {

// Keeps health and life state in step with the server for the local player and for remote ones.
// Life states are ordered by revision, so repeats and older ones are dropped, and each accepted
// one picks the visual mode from the step between up and down. Local health is stored at once,
// then compared with what the pawn reads back, and queued for writing unless the two agree. State
// sync keeps the message bytes for the player concerned and corrects local mana only while no
// consumable result is awaited.
std::uint8_t next_visual_mode(bool alive, bool was_down, std::uint8_t mode) {
    if (alive) return was_down ? 3 : 0;
    if (!was_down) return 1;
    // Someone already down keeps mode 1 or 2, so going from downed to dead does not start the fall
    // again; 0 and 3 become 2.
    return mode == 0 || mode == 3 ? 2 : mode;
}

// Used both for the control lock after standing up and for holding the place after a change of
// life.
constexpr std::uint64_t kLifeHoldMs = 5600;

}  // namespace

void reset_local_life_for_new_session(ServerSession& session) {
    // Any one of the three signs is enough, since the state, the alive flag and the running visual
    // can disagree for a while.
    LocalLifeState& l = session.local_life;
    // A player down (or still in its defeat presentation) stands up; anyone else is simply alive.
    const bool was_down = l.lifeState != 0 || !l.local_life_alive || l.lifeVisualActive;
    l.lifeState = 0;
    // Zero lets the new session's numbering start afresh; a higher revision kept from the old one
    // would block its first messages.
    l.lifeStateRevision = 0;
    l.local_life_alive = true;
    l.lifeMovementLocked = false;
    l.transientKnockdownDirection = 0;
    l.life_hold_until_ms = 0;
    l.hit_hold_until_ms = 0;
    l.lifeVisualMode = was_down ? 3 : 0;
    l.lifeVisualDirty = was_down;
    l.lifeVisualStage = was_down ? u"local-defeated-standup-after-reconnect" : u"local-life-alive";
    session.freeze_anchor.valid = false;
}

bool apply_authoritative_health(ServerSession& session, float health, float max_health) {
    AuthoritativeHealth& h = session.authoritative_health;
    // Saved before the marks are raised, so that a confirmed pair can put them back. A correction
    // already outstanding before this call thus stays marked.
    const bool marks[2] = {h.health_correction, h.max_health_correction};
    if (!std::isfinite(health) || !std::isfinite(max_health) || max_health <= 0.0f) return false;
    const float max_clamped = std::clamp(max_health, 1.0f, 100000.0f);
    const float health_clamped = std::clamp(health, 0.0f, max_clamped);
    h.target = h.health = health_clamped;
    h.target_max = h.maxHealth = max_clamped;
    h.active = true;
    session.local_life.local_life_alive = health_clamped > 0.0f;
    h.health_correction = h.max_health_correction = true;
    h.last_apply_ms = session.services().now_ms();
    ++h.apply_attempts;
    h.pending = true;  // until the read-back below confirms the pair

    // Unless the read-back below confirms the pair, the local authority writes it.
    const auto queue_write = [&] { queue_health_pair(session.progression, health_clamped, max_clamped); };
    float read_health = 0, read_max = 0;
    // True is returned only for a confirmed pair. Without a pawn or its health set the values stay
    // stored and queued, with h.pending still raised.
    switch (session.services().read_local_health(read_health, read_max)) {
    case SessionServices::HealthRead::pawn_unavailable:
        session.combat.combat_stage = u"authoritative-health-pawn-unavailable";
        queue_write();
        return false;
    case SessionServices::HealthRead::set_unavailable:
        session.combat.combat_stage = u"authoritative-health-set-unavailable";
        queue_write();
        return false;
    case SessionServices::HealthRead::ok:
        h.readback = read_health;
        // Both values must agree within 0.01: 99.995 against 100 is confirmed, 99.9 is not.
        if (std::isfinite(read_health) && std::isfinite(read_max) && std::fabs(read_health - h.target) <= 0.01f &&
            std::fabs(read_max - h.target_max) <= 0.01f) {
            h.health_correction = marks[0];
            h.max_health_correction = marks[1];
            h.pending = false;
            session.combat.combat_stage = u"authoritative-health-pair-confirmed";
            return true;
        }
        break;
    case SessionServices::HealthRead::read_failed:
        h.readback = 0;
        break;
    }
    // Counts mismatches and failed reads, but not the cases where there was nothing to read.
    ++h.corrections;
    queue_write();
    session.combat.combat_stage = u"authoritative-health-pair-queued";
    return false;
}

void apply_life_state(ServerSession& session, const std::uint8_t* d) {
    const std::uint32_t id = u32(d, 7), revision = u32(d, 11);
    const std::uint8_t state = d[39], flags = d[40];
    // States run from 0 to 2 and only the three lowest flag bits may be set. Anything else is
    // dropped before it can use up a revision.
    if (id == 0 || revision == 0 || state > 2 || (flags & ~0x7u) != 0 || !std::isfinite(f32(d, 31)) ||
        !std::isfinite(f32(d, 35))) {
        return;
    }
    const bool alive = state == 0;
    if (id == session.player_id) {
        LocalLifeState& l = session.local_life;
        // Equal revisions are dropped too, so a repeated message cannot extend the holds or
        // restart the visual.
        if (revision <= l.lifeStateRevision) return;
        const bool was_down = l.lifeState != 0;
        if (!alive || was_down) l.transientKnockdownDirection = 0;
        l.lifeStateRevision = revision;
        const std::uint64_t hold_until = session.services().tick_ms() + kLifeHoldMs;
        // Taking the later time means a new lock never shortens one already running.
        if (alive && was_down) l.standup_control_locked_until_ms = std::max(l.standup_control_locked_until_ms, hold_until);
        // A change of life holds the place a while; the hold anchors anew where the pawn stands.
        if (state != l.lifeState) l.life_hold_until_ms = std::max(l.life_hold_until_ms, hold_until);
        session.freeze_anchor.valid = false;
        // Kept for the visual decision below, because the alive flag is overwritten twice before
        // then.
        const bool was_alive = l.local_life_alive;
        l.lifeState = state;
        l.lifeMovementLocked = (flags & 1) != 0;
        l.local_life_alive = alive;
        // The maximum already held is reused, raised to at least 1 so the call does not refuse it.
        // Health of 150 against a held maximum of 100 is stored as 100.
        apply_authoritative_health(session, std::clamp(f32(d, 31), 0.0f, 100000.0f),
                                   std::max(session.authoritative_health.maxHealth, 1.0f));
        // Written again because the health call derives the flag from the health: state 0 with
        // zero health would otherwise leave the player marked dead.
        l.local_life_alive = alive;
        l.lifeVisualMode = next_visual_mode(alive, was_down, l.lifeVisualMode);
        // A visual is due when life flipped, or when an earlier fall has not been shown yet and
        // the player is still down.
        if (was_alive != alive || (l.lifeVisualDirty && !alive)) {
            l.lifeVisualDirty = true;
            l.lifeVisualActive = false;
        } else {
            l.lifeVisualDirty = false;
        }
        l.lifeVisualStage = alive ? (was_down ? u"local-defeated-standup-pending" : u"local-life-alive")
                                  : (was_down ? u"local-defeated-loop-owned" : u"local-defeated-entry-pending");
        session.combat.combat_stage = alive        ? u"authoritative-life-alive"
                                      : state == 1 ? u"authoritative-life-downed"
                                                   : u"authoritative-life-dead";
        return;
    }
    // A remote player: the pump selected (or made) its record.
    if (session.registry.selected_player_id() != id) return;
    RemotePlayerState& r = session.selected_player_state();
    if (revision <= r.lifeStateRevision) return;
    const bool was_down = r.lifeState != 0;
    r.transientKnockdown = false;
    // A passing knockdown gives way to the life state, so its phase and key are cleared with it.
    r.transientKnockdownPhase = r.transientKnockdownDirection = 0;
    r.transientKnockdownEventKey = 0;
    r.lifeStateRevision = revision;
    r.lifeStateServerTimeMs = u64(d, 15);
    r.lifeReviveAtServerTimeMs = u64(d, 23);
    r.lifeState = state;
    r.lifeVisualMode = next_visual_mode(alive, was_down, r.lifeVisualMode);
    // True exactly when the player crossed between up and down: down and now alive, or up and now
    // not alive. Downed to dead gives false.
    r.lifeVisualDirty = was_down == alive;
    session.combat.combat_stage = state == 0   ? u"remote-life-revive-pending"
                                  : state == 1 ? u"remote-life-downed-pending"
                                               : u"remote-life-dead-pending";
}

void apply_state_sync(ServerSession& session, const std::uint8_t* d) {
    const std::uint32_t id = u32(d, 7);
    // A sync built on a different catalogue value is ignored whole, before any of it is stored.
    if (!session.magic_replication || id == 0 || u32(d, 55) != kCatalogueCheckValue) return;
    if (id == session.player_id) {
        std::memcpy(session.local_cast.state_sync.data(), d, session.local_cast.state_sync.size());
        session.local_cast.magic_stage = u"local-state-sync";
        const float mana = f32(d, 59), max_mana = f32(d, 63);
        // While a consumable intent waits, its own result will set the mana, and a sync might
        // still carry the value from before it. The message itself has been stored either way.
        if (!session.consumables.pending && std::isfinite(mana) && std::isfinite(max_mana) && max_mana > 0.0f) {
            session.services().apply_mana_correction(mana, max_mana, "magic-state-sync");
        }
        return;
    }
    if (session.registry.selected_player_id() != id) return;
    RemotePlayerState& r = session.selected_player_state();
    std::memcpy(r.state_sync.data(), d, r.state_sync.size());
    session.local_cast.magic_stage = u"remote-state-sync";
}

}  // namespace VekMP
