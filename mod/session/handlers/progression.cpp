// Progression delta (type 15) and snapshot (type 16) into the local or a remote record.

#include <cmath>
#include <cstring>

#include "mod/session/handlers/body.hpp"
#include "mod/session/handlers/handlers.hpp"
#include "mod/session/server_session.hpp"

namespace VekMP {

using namespace handlers;

namespace {

// Guild ids run from 0 to 13. Both handlers drop a message with a higher id before it can touch a
// record.
constexpr std::uint8_t kGuildCount = 14;
// Stats fit one 64-bit mask with a bit each. In a snapshot they take 59 * 4 = 236 bytes, so the
// block at 31 ends exactly where the skills begin, at 267.
constexpr std::size_t kStatCount = 59;
// Skill ids 0 to 70 exist, so the first skill word is full and the second uses its low 7 bits.
constexpr unsigned kDefinedSkills = 71;

// The record a progression message is about: the local group or the selected remote record.
struct Target {
    // Points at the counter inside the session or the remote record, so accept_revision updates
    // the owner directly.
    std::uint32_t* revision = nullptr;
    bool local = false;
    // Set only for another player. It stays null when local is true, so test local before using
    // it.
    RemotePlayerState* remote = nullptr;
};

// Finds where a message is to be written. For another player this also changes the session's
// current selection, which stays changed after the handler returns.
bool select_target(ServerSession& session, std::uint32_t id, Target& t) {
    if (id == session.player_id) {
        t.revision = &session.progression.revision;
        t.local = true;
        return true;
    }
    // A record is made when needed, not for a departed player.
    if (!session.select_remote(id, session.departed_player_ids.count(id) == 0)) return false;
    t.remote = &session.selected_player_state();
    t.revision = &t.remote->revision;
    return true;
}

// A revision of 0 never resets the stored one (older revisions would slip in after it).
bool accept_revision(std::uint32_t* stored, std::uint32_t revision) {
    // An unnumbered message is let through whatever the stored revision is.
    if (revision == 0) return true;
    // Equal revisions pass, so several messages can share one. With 5 stored, 4 is refused while 5
    // and 6 are taken.
    if (revision < *stored) return false;
    *stored = revision;
    return true;
}

bool is_health_or_mana(std::uint16_t id) { return id == 20 || id == 21 || id == 35 || id == 36; }

}  // namespace

// Applies one changed stat, skill or guild, chosen by kind 0, 1 or 2. A remote record just takes
// the value. The local player also gets a target and a pending mark, which record what still has
// to be corrected.
void apply_progression_delta(ServerSession& session, const std::uint8_t* d) {
    const std::uint32_t id = u32(d, 7), revision = u32(d, 15);
    const std::uint16_t key = u16(d, 27);
    const std::uint8_t kind = d[29], flags = d[30];
    const float value = f32(d, 31), second = f32(d, 35);
    // Both floats must be finite whatever the kind, and bit 2 of the flags must be set. This runs
    // before select_target, so a refused message neither changes the selection nor advances a
    // revision.
    if (id == 0 || (flags & 2) == 0 || !std::isfinite(value) || !std::isfinite(second)) return;
    if (kind == 2 && (key & 0xFF) >= kGuildCount) return;
    Target t;
    if (!select_target(session, id, t) || !accept_revision(t.revision, revision)) return;
    LocalProgression& p = session.progression;
    // The snapshot handler reads this to tell a first snapshot from a later one.
    if (t.local) p.progression_received = true;
    if (kind == 0) {
        if (key >= kStatCount) return;
        const std::uint64_t bit = 1ull << key;
        if (t.local) {
            p.stats[key] = value;
            p.presentStatMask |= bit;
            p.secondary_stats[key] = second;
            p.secondary_stat_mask |= bit;
            p.stat_targets[key] = value;
            // The stat is marked for correction. Health and mana ids trigger that correction at
            // once, while other stats just stay in the mask.
            p.pendingStatMask |= bit;
            if (is_health_or_mana(key)) session.services().apply_pending_progression_corrections("progression-delta");
        } else {
            t.remote->stats[key] = value;
            t.remote->presentStatMask |= bit;
        }
    } else if (kind == 1) {
        // The skills are two 64-bit words, so 127 is the last key that indexes inside them.
        if (key > 127) return;
        const std::uint64_t bit = 1ull << (key % 64);
        const bool learned = (flags & 1) != 0;
        std::uint64_t* skills = t.local ? p.skills : t.remote->skills;
        // Key 70 selects word 1, bit 6. Learning sets that bit, unlearning clears it, and its
        // neighbours keep their state.
        skills[key / 64] = learned ? skills[key / 64] | bit : skills[key / 64] & ~bit;
        if (t.local) {
            p.skill_targets[key / 64] = learned ? p.skill_targets[key / 64] | bit : p.skill_targets[key / 64] & ~bit;
            // The pending bit is set for unlearning too. Pending with a zero target bit means the
            // skill is to be removed, which the target alone could not tell from "no change".
            p.pending_skill_mask[key / 64] |= bit;
        }
    } else if (kind == 2) {
        const std::uint8_t guild = static_cast<std::uint8_t>(key & 0xFF);
        if (t.local) {
            p.guildId = guild;
            p.guild_target = guild;
            p.guild_pending = true;
        } else {
            t.remote->guildId = guild;
        }
    }
}

// Replaces a whole progression record. Everything is validated before the target is selected, so a
// bad snapshot leaves no half-written state. The local path then compares old and new values to
// decide which skills and guild need correcting.
void apply_progression_snapshot(ServerSession& session, const std::uint8_t* d) {
    // Layout: 7 player id, 11 revision, 23 stat mask, 31 stats[59], 267 skills (16 bytes),
    // 283 guild, 284 flags, 285 second values[59].
    const std::uint32_t id = u32(d, 7), revision = u32(d, 11);
    const std::uint64_t mask = u64(d, 23);
    const std::uint8_t guild = d[283], flags = d[284];
    if (id == 0 || (flags & 2) == 0 || guild >= kGuildCount) return;
    for (std::size_t i = 0; i < kStatCount; ++i) {
        // Only stats whose mask bit is set have to be finite, in both value blocks.
        if ((mask >> i) & 1) {
            if (!std::isfinite(f32(d, 31 + 4 * i)) || !std::isfinite(f32(d, 285 + 4 * i))) return;
        }
    }
    std::uint64_t skills[2] = {u64(d, 267), u64(d, 275)};
    Target t;
    if (!select_target(session, id, t)) return;
    if (t.local) {
        LocalProgression& p = session.progression;
        // An all-zero snapshot with revision 0 carries nothing before real progression has
        // arrived. Taking it would set progression_received and overwrite the local values with
        // zeros.
        if (!p.progression_received && revision == 0 && mask == 0 && guild == 0 && skills[0] == 0 && skills[1] == 0) return;
    }
    if (!accept_revision(t.revision, revision)) return;
    if (!t.local) {
        RemotePlayerState& r = *t.remote;
        // All 59 values are copied, and presentStatMask tells which of them count.
        for (std::size_t i = 0; i < kStatCount; ++i) r.stats[i] = f32(d, 31 + 4 * i);
        r.presentStatMask = mask;
        r.skills[0] = skills[0];
        r.skills[1] = skills[1];
        r.guildId = guild;
        return;
    }
    LocalProgression& p = session.progression;
    // The old values must be saved before the writes below, because the skill and guild
    // comparisons further down need them.
    const bool was_received = p.progression_received;
    const std::uint8_t old_guild = p.guildId;
    const std::uint64_t old_skills[2] = {p.skills[0], p.skills[1]};
    p.progression_received = true;
    for (std::size_t i = 0; i < kStatCount; ++i) {
        p.stats[i] = p.stat_targets[i] = f32(d, 31 + 4 * i);
        p.secondary_stats[i] = f32(d, 285 + 4 * i);
    }
    p.presentStatMask = p.secondary_stat_mask = mask;
    // Added with OR so that stats still pending from earlier deltas stay pending.
    p.pendingStatMask |= mask;
    p.skills[0] = skills[0];
    p.skills[1] = skills[1];
    p.guildId = guild;
    session.services().apply_pending_progression_corrections("progression-snapshot");
    for (int w = 0; w < 2; ++w) {
        p.skill_targets[w] = skills[w];
        // XOR marks just the skills that differ. Old bits 0110 and new bits 0011 add 0101 to the
        // mask.
        p.pending_skill_mask[w] |= old_skills[w] ^ skills[w];
    }
    // On the first numbered snapshot every defined skill is marked, changed or not. The second
    // word gets (1 << 7) - 1 = 0x7F, which covers skills 64 to 70.
    if (!was_received && revision != 0) {
        p.pending_skill_mask[0] = ~0ull;
        p.pending_skill_mask[1] |= (1ull << (kDefinedSkills - 64)) - 1;
    }
    // An unchanged guild needs no correction, except on the first snapshot, where it is posted
    // even if the stored id already matches.
    if (was_received && old_guild == guild) return;
    p.guild_target = guild;
    p.guild_pending = true;
}

}  // namespace VekMP
