/*
 * Turns the local player's bow or crossbow handling into network messages. Each tick finds the
 * archery component, decides whether the ranged weapon owns the hands, reduces the game's state to
 * a working state and then to a phase, and asks the shot tracker whether an arrow or bolt was just
 * released. Phase changes and releases go out reliably, and the aim goes out as an unreliable
 * stream. LocalArcheryState carries ids, charge, the muzzle sample and the previous phase from
 * tick to tick, so the order of reads and writes within a tick matters.
 */
#include "mod/local/archery.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "mod/engine/engine_components.hpp"
#include "mod/engine/engine_objects.hpp"
#include "mod/engine/engine_properties.hpp"
#include "mod/items/catalogue/item_catalogue.hpp"
#include "mod/local/combat_messages.hpp"
#include "mod/engine/engine_pawn_pose.hpp"
#include "mod/local/wire_send.hpp"
#include "mod/session/progression_tables.hpp"
#include "mod/session/received_values.hpp"
#include "mod/session/server_session.hpp"
#include "modhost/unreal.hpp"

namespace VekMP {

using namespace RC::Unreal;

namespace {

// States that prepare or hold a shot; seeing one arms the tracker. State 12 is left out here and
// in the two tests below, because the tracker handles it as a cancel that resets the token.
bool is_hold_state(std::uint8_t s) {
    return (s >= 3 && s <= 8) || s == 11 || s == 13 || (s >= 15 && s <= 18) || s == 20;
}
bool is_release_state(std::uint8_t kind, std::uint8_t s) { return kind == 8 ? s == 21 : (s == 9 || s == 10); }
// States that come after a shot. They matter because a release state can pass between two ticks,
// so a jump from a hold state straight to one of these is taken as a release.
bool is_follow_state(std::uint8_t kind, std::uint8_t s) { return kind == 8 ? (s == 22 || s == 23) : (s == 14 || s == 19); }

// Zero means "no id" to the senders, so a counter that wraps skips it and goes from the highest
// value to 1.
std::uint32_t next_id(std::uint32_t& counter) {
    if (++counter == 0) counter = 1;
    return counter;
}

// The position of the key in kSkillKeys is its bit number in the 64-bit skill words: position 70
// is bit 6 of word 1. A key that is not in the table counts as not known.
bool knows_skill(const ServerSession& session, std::string_view key) {
    for (std::size_t i = 0; i < kSkillKeys.size(); ++i) {
        if (kSkillKeys[i] == key) return ((session.progression.skills[i / 64] >> (i % 64)) & 1u) != 0;
    }
    return false;
}

std::string number(double v) {
    char text[32];
    std::snprintf(text, sizeof text, "%.6g", v);
    return text;
}

void ranged_log(ServerSession& session, const std::string& line) {
    session.services().append_tick_log_line("ranged-sync.log", line);
}

// The view direction: the controller's rotation when it is readable (and, when `finite_only`,
// finite), else the pawn's.
struct Aim {
    double dir[3] = {1, 0, 0};
};
// Always returns a value, so the callers dereference it directly. The rotation's x is pitch and
// its y is yaw, both in degrees: pitch 0 and yaw 90 give a direction of about (0, 1, 0).
std::optional<Aim> view_direction(UObject* pawn, const LocalPose& pose, bool finite_only) {
    double pitch = pose.pitch, yaw = pose.yaw;
    UObject* controller = read_object_property(pawn, u"Controller");
    if (is_live_object(controller)) {
        if (const auto rotation = read_vector3d_property(controller, u"ControlRotation")) {
            if (!finite_only || (std::isfinite(rotation->x) && std::isfinite(rotation->y))) {
                pitch = rotation->x;
                yaw = rotation->y;
            }
        }
    }
    const double p = pitch * M_PI / 180.0, y = yaw * M_PI / 180.0;
    Aim aim;
    aim.dir[0] = std::cos(p) * std::cos(y);
    aim.dir[1] = std::cos(p) * std::sin(y);
    aim.dir[2] = std::sin(p);
    return aim;
}

// Collects the other players' proxies as aim points. The lift raises each point above the actor's
// root, so that the aim test and the corrected direction work on the body and not on the root
// position. Proxies that are gone or have no readable pose are left out.
std::vector<AimCandidate> proxy_candidates(ServerSession& session, double lift) {
    std::vector<AimCandidate> out;
    for (std::uint32_t id : session.list_remote_player_ids()) {
        RemotePlayerState* record = session.registry.find_player_state(id);
        auto* proxy = record != nullptr ? static_cast<UObject*>(record->proxy_actor) : nullptr;
        if (!is_live_object(proxy)) continue;
        const std::optional<LocalPose> at = read_pawn_root_pose(proxy);
        // A proxy stands where the server's snapshots put it: only a sane position is aimed at.
        if (at && within_world(at->x, at->y, at->z)) out.push_back({id, at->x, at->y, at->z + lift});
    }
    return out;
}

// Falls back to the equipped item only when the catalogue lists it as the same sort of weapon:
// with weapon 7 in use, an equipped crossbow gives 0 and not the crossbow's id.
std::uint32_t ranged_item_id(const LocalCombatState& combat, std::uint8_t weapon) {
    if (combat.readback.rangedItemId != 0) return combat.readback.rangedItemId;
    const std::uint32_t id = combat.readback.equippedItemId;
    const RangedWeaponEntry* row = id != 0 ? find_ranged_weapon_by_id(id) : nullptr;
    return row != nullptr && (row->crossbow != 0) == (weapon == 8) ? id : 0;
}

// The raw state goes to 255, outside the 0 to 23 of real archery states, so an empty probe can't
// be read as one.
void clear_probe(LocalArcheryState& s) {
    s.releaseProbePending = false;
    s.releaseProbeRawState = 255;
    s.releaseProbeProofFlags = 0;
    s.releaseProbeWeapon = 0;
    s.releaseProbeObservedMs = 0;
}

}  // namespace

// An unknown phase gives "None" and not a null pointer, so callers can walk or append the text
// without a check.
const char* ranged_phase_name(std::uint8_t phase) {
    static const char* names[] = {"None", "Equipped", "Relaxed", "AimStart", "Aiming", "NotchStart", "Notched",
                                  "DrawStart", "Drawing", "DrawHold", "Release", "QuickRelease", "Recovery",
                                  "ReloadStart", "Reloading", "Loaded", "Cancelled", "Unequipped"};
    return phase < 18 ? names[phase] : "None";
}

// Starts a fresh token but keeps the generation, so shot numbers go on counting across resets. A
// pending release is carried over only for the same weapon kind; it stops a release state that is
// still showing after the reset from being reported a second time.
bool reset_release_tracker(ShotToken& token, std::uint8_t weapon_kind, bool keep_pending) {
    const bool carried = keep_pending && token.carriedReleasePending && token.weaponKind == weapon_kind;
    const std::uint64_t generation = token.shotGeneration;
    token = ShotToken{};
    token.shotGeneration = generation;
    token.weaponKind = weapon_kind;
    token.shotTokenRequiresPreparation = true;
    token.eligible = true;
    token.carriedReleasePending = carried;
    return carried;
}

// Advances the shot tracker by one sample and returns 0 for no release, 1 for a release state seen
// directly and 2 for a release inferred from the state after it. A hold state arms the token, a
// release consumes it, and a consumed token gives no further edge until it is armed again or
// reset. A bow firing through states 16, 9, 9, 19 therefore gives 0, 1, 0, 0, and the 19 arms the
// next shot.
std::uint8_t update_ranged_action_state(ShotToken& t, const RangedTickInput& in) {
    if (in.reset) {
        reset_release_tracker(t, in.weaponKind, true);
    } else if (t.weaponKind != 0 && t.weaponKind != in.weaponKind) {
        reset_release_tracker(t, in.weaponKind, false);
    }
    const std::uint8_t s = in.state;
    const bool ranged = in.weaponKind == 7 || in.weaponKind == 8;
    // Outside an owned, active ranged state the token starts over. States 0 to 2 also drop a
    // carried release, while 12 keeps it and clears eligible, so a release state right after a
    // cancel is not taken for a shot whose hold was missed.
    if (!ranged || !in.aimOwnsHands || s < 3 || s > 23 || s == 12) {
        reset_release_tracker(t, in.weaponKind, ranged && s > 2);
        t.observing = true;
        t.shotTokenRawState = s;
        t.eligible = s != 12;
        if (in.componentLive) {
            t.shotToken = in.arrow;
            t.shotTokenPointerSampleKnown = true;
        }
        return 0;
    }
    // Read before observing is set below: an inferred release needs an earlier sample to compare
    // with.
    const bool was_seen = t.observing;
    // The arrow's address serves only as an identity. It says nothing until one sample has been
    // stored, so the first one never counts as a change.
    const bool new_id = in.componentLive && t.shotTokenPointerSampleKnown && in.arrow != t.shotToken;
    t.observing = true;
    t.weaponKind = in.weaponKind;
    const bool bow = in.weaponKind == 7;
    const bool hold = is_hold_state(s);
    const std::uint8_t last = t.shotTokenRawState;
    const auto count = [&t] {
        if (++t.shotGeneration == 0) t.shotGeneration = 1;
    };
    const auto arm = [&t] {
        t.shotTokenArmed = true;
        t.shotTokenConsumed = false;
        t.shotTokenRequiresPreparation = false;
        t.shotTokenRecoveryCandidate = false;
        t.carriedReleasePending = false;
        t.eligible = true;
    };

    std::uint8_t edge = 0;
    // The release state was missed between two samples. A bow seen in 16 and then in 19 must have
    // fired in between. State 3 is excluded as the previous state, since it maps to the relaxed
    // phase and not to a drawn or loaded weapon.
    if (is_follow_state(in.weaponKind, s) && was_seen && t.shotTokenArmed && !t.shotTokenConsumed && last != s &&
        is_hold_state(last) && last != 3) {
        edge = 2;
    } else if (is_release_state(in.weaponKind, s) && !t.shotTokenConsumed) {
        if (t.shotTokenArmed) {
            // No hold state has given this shot a generation, so it is counted here. A carried
            // release blocks this path, because it may still be the shot already reported.
            edge = 1;
        } else if (t.shotTokenRequiresPreparation && t.eligible && !t.carriedReleasePending) {
            // A release whose hold states were never seen.
            count();
            edge = 1;
        }
    }
    // Consuming the token is what keeps a release state that lasts several ticks from firing again
    // on each of them.
    if (edge != 0) {
        t.shotTokenArmed = false;
        t.shotTokenConsumed = true;
        t.shotTokenRequiresPreparation = true;
        t.carriedReleasePending = true;
        t.eligible = false;
        t.shotTokenRecoveryCandidate = edge == 2 && in.componentLive && in.arrow != 0;
        t.shotTokenRawState = s;
        if (in.componentLive) {
            t.shotToken = in.arrow;
            t.shotTokenPointerSampleKnown = true;
        }
        // Stored before the bow branch below counts up, so the signal names the shot just fired
        // and not the one being prepared.
        t.shotTokenSignalGeneration = t.shotGeneration;
        t.shotTokenSignal = edge;
        if (edge == 2 && bow) {
            // The bow's recovery already prepares the next shot.
            count();
            arm();
        }
        return edge;
    }

    // After a directly seen release the bow's follow state opens the next shot. Arming clears both
    // flags tested here, so staying in the follow state counts only once. A crossbow waits for a
    // hold state instead.
    if (bow && is_follow_state(in.weaponKind, s) && (t.shotTokenConsumed || t.carriedReleasePending)) {
        count();
        arm();
    } else if (hold) {
        // The first hold state after a reset or a release opens a new generation. While the token
        // stays armed, only a change from one arrow to another opens a further one.
        const bool armed = t.shotTokenArmed && !t.shotTokenConsumed && !t.shotTokenRequiresPreparation;
        if (!armed) {
            count();
            arm();
        } else if (new_id && in.arrow != 0 && t.shotToken != 0) {
            count();
        }
    } else if (new_id && t.shotTokenRequiresPreparation) {
        t.shotTokenRecoveryCandidate = true;
    }
    t.shotTokenRawState = s;
    if (in.componentLive) {
        // A null arrow during a hold keeps the last known address. Otherwise arrow A, null, arrow
        // B would be compared as null against B, and the change of arrow would go uncounted.
        if (!(hold && in.arrow == 0 && t.shotToken != 0)) t.shotToken = in.arrow;
        t.shotTokenPointerSampleKnown = true;
    }
    return 0;
}

// Picks the candidate closest to the aim line and returns the unit direction to it, or nothing
// when none is near enough. The direction passed in must have unit length, because the projection
// on it is used as a distance.
std::optional<AimTarget> choose_ranged_aim_target(const double origin[3], const double dir[3],
                                                  std::span<const AimCandidate> candidates) {
    std::optional<AimTarget> best;
    double best_miss = 0, best_along = 0;
    for (const AimCandidate& c : candidates) {
        const double v[3] = {c.x - origin[0], c.y - origin[1], c.z - origin[2]};
        const double k = v[0] * v[0] + v[1] * v[1] + v[2] * v[2];
        const double along = v[0] * dir[0] + v[1] * dir[1] + v[2] * dir[2];
        // Written as negated comparisons so that a candidate with a NaN distance is dropped too.
        // What stays lies in front of the origin, more than 1 unit away and at most 20000 units
        // along the line.
        if (!(k > 1.0) || !(along > 0.0) || along > 20000.0) continue;
        // The squared distance from the aim line, by Pythagoras; the max absorbs a slightly
        // negative rounding result.
        const double miss = std::max(k - along * along, 0.0);
        // The allowed miss widens with distance up to a cap: 3000 units out it is 30 + 62 = 92,
        // and from 5500 units on it stays at 117.
        const double reach = std::min(0.01 * along, 55.0) + 62.0;
        if (miss > reach * reach) continue;
        // Misses are squared values here. Two within 1.0 of each other count as equal, and the
        // nearer candidate wins.
        const bool wins = !best || (std::fabs(miss - best_miss) <= 1.0 ? along < best_along : miss < best_miss);
        if (!wins) continue;
        const double length = std::sqrt(k);
        best = AimTarget{c.id, v[0] / length, v[1] / length, v[2] / length};
        best_miss = miss;
        best_along = along;
    }
    return best;
}

// Sends one phase change, release or refresh. It returns false without sending when archery is
// off, the session is not connected, an id is missing or the pose is unreadable. The weapon comes
// from the state, so s.weapon must already hold 7 or 8.
bool send_ranged_release(ServerSession& session, LocalArcheryState& s, const LocalCombatState& combat, UObject* pawn,
                         std::uint8_t phase, std::uint32_t action_id, std::uint32_t shot_id, float charge, bool aim_owns_hands) {
    if (!s.enabled || !is_live_object(pawn) || action_id == 0 || phase == 0 || (s.weapon != 7 && s.weapon != 8) ||
        !session.connected || session.player_id == 0 || !session.peer_connected()) {
        return false;
    }
    const std::optional<LocalPose> pose = read_pawn_root_pose(pawn);
    if (!pose) return false;
    std::optional<Aim> aim = view_direction(pawn, *pose, true);
    // The pawn's own rotation is the fallback and is not tested for finite values, so the
    // resulting vector is checked before it is divided by its length.
    const double length = std::sqrt(aim->dir[0] * aim->dir[0] + aim->dir[1] * aim->dir[1] + aim->dir[2] * aim->dir[2]);
    if (!std::isfinite(length) || length < 0.5) return false;
    double dir[3] = {aim->dir[0] / length, aim->dir[1] / length, aim->dir[2] / length};
    // The default origin lies 28 units along the view and 68 above the pawn's root. A release
    // replaces it when a usable muzzle sample exists.
    double origin[3] = {pose->x + 28 * dir[0], pose->y + 28 * dir[1], pose->z + 68};
    const std::uint64_t now = session.services().tick_ms();
    bool hand = false;
    if (phase == kRangedRelease || phase == kRangedQuickRelease) {
        const double dx = s.muzzleX - pose->x, dy = s.muzzleY - pose->y, dz = s.muzzleZ - pose->z;
        // The sample must be at most 1000 ms old and within 250 units of where the pawn is now
        // (250 squared is 62500), so a sample left behind by a teleport is not used.
        if (s.muzzleSampleValid && now >= s.muzzleSampleMs && now - s.muzzleSampleMs <= 1000 && std::isfinite(dx) &&
            std::isfinite(dy) && std::isfinite(dz) && dx * dx + dy * dy + dz * dz <= 62500.0) {
            origin[0] = s.muzzleX;
            origin[1] = s.muzzleY;
            origin[2] = s.muzzleZ;
            hand = true;
        } else {
            ++s.muzzleFallbacks;
        }
    }
    // The target is chosen after the origin is settled, so the corrected direction runs from the
    // very point that is sent.
    const auto candidates = proxy_candidates(session, 55.0);
    const std::optional<AimTarget> target = choose_ranged_aim_target(origin, dir, candidates);
    if (target) {
        dir[0] = target->dx;
        dir[1] = target->dy;
        dir[2] = target->dz;
    }
    std::uint16_t flags = 0;
    if (phase != kRangedUnequipped) flags |= 0x01;
    if (aim_owns_hands) flags |= 0x02;
    if (phase == kRangedAimStart || phase == kRangedAiming || phase == kRangedDrawing || phase == kRangedDrawHold) flags |= 0x04;
    if (s.crossbowLoaded) flags |= 0x08;
    if (phase == kRangedQuickRelease) flags |= 0x10;
    if (target) flags |= 0x20;
    // The sequence advances even when the send below fails, so the receiver may see gaps but no
    // number is used twice before the counter wraps.
    const std::uint32_t sequence = ++s.releaseSequence;
    OutgoingRecord<MessageType::RangedRelease> m;
    // Only the two release phases carry a shot id; in every other phase the field is 0.
    m.put(7, session.player_id).put(11, action_id).put(15, (phase == kRangedRelease || phase == kRangedQuickRelease) ? shot_id : 0u);
    m.put(19, sequence).put(23, now).put(31, s.weapon).put(32, phase).put(33, s.skillTier).put(35, flags);
    m.put(37, ranged_item_id(combat, s.weapon)).put(45, target ? target->id : 0u);
    for (int i = 0; i < 3; ++i) {
        m.put(49 + 4 * i, static_cast<float>(origin[i]));
        m.put(61 + 4 * i, static_cast<float>(dir[i]));
    }
    // A charge that is not finite becomes 0 before the clamp, which would let a NaN through.
    m.put(73, std::isfinite(charge) ? std::clamp(charge, 0.0f, 1.0f) : 0.0f);
    // The time of the last message moves only after a successful send, so a refresh that failed is
    // due again on the next tick.
    if (!send_reliable_counted(session, m.bytes.data(), m.bytes.size())) return false;
    ++s.intentsSent;
    s.lastReleaseMessageMs = now;
    std::u16string& stage = session.ranged.ranged_stage;
    stage = u"local-intent-";
    for (const char* c = ranged_phase_name(phase); *c != 0; ++c) stage += static_cast<char16_t>(*c);
    if (phase == kRangedRelease || phase == kRangedQuickRelease) {
        ranged_log(session, "stage=local-release-packet actionId=" + std::to_string(action_id) + " shotId=" +
                                std::to_string(shot_id) + " phase=" + ranged_phase_name(phase) + " sequence=" +
                                std::to_string(sequence) + " charge=" + number(charge) +
                                " origin=" + (hand ? "hand" : "actor-fallback") +
                                " targetPlayerId=" + std::to_string(target ? target->id : 0u));
    }
    return true;
}

// Sends one sample of the aim stream for the current action. It starts from the fixed offset at
// the pawn and not from the muzzle sample, and a read that throws ends as false, so a failed
// sample doesn't interrupt the tick.
bool send_ranged_aim(ServerSession& session, LocalArcheryState& s, UObject* pawn, float charge) {
    if (!s.enabled || !is_live_object(pawn) || s.actionId == 0 || !session.connected || session.player_id == 0 ||
        !session.peer_connected()) {
        return false;
    }
    try {
        const std::optional<LocalPose> pose = read_pawn_root_pose(pawn);
        if (!pose) return false;
        const std::optional<Aim> aim = view_direction(pawn, *pose, false);
        double dir[3] = {aim->dir[0], aim->dir[1], aim->dir[2]};
        const double origin[3] = {pose->x + 28 * dir[0], pose->y + 28 * dir[1], pose->z + 68};
        const auto candidates = proxy_candidates(session, 55.0);
        const std::optional<AimTarget> target = choose_ranged_aim_target(origin, dir, candidates);
        if (target) {
            dir[0] = target->dx;
            dir[1] = target->dy;
            dir[2] = target->dz;
        }
        const std::uint64_t now = session.services().tick_ms();
        // The starting bits are those the release message uses for owned hands and for aiming,
        // since the stream runs only in the phases from aiming to loaded.
        std::uint16_t flags = 0x06;
        if (s.crossbowLoaded) flags |= 0x08;
        if (target) flags |= 0x20;
        OutgoingRecord<MessageType::RangedAim> m;
        m.put(7, session.player_id).put(11, s.actionId).put(15, ++s.aimSequence).put(19, now);
        m.put(27, target ? target->id : 0u);
        for (int i = 0; i < 3; ++i) {
            m.put(31 + 4 * i, static_cast<float>(origin[i]));
            m.put(43 + 4 * i, static_cast<float>(dir[i]));
        }
        m.put(55, std::isfinite(charge) ? std::clamp(charge, 0.0f, 1.0f) : 0.0f).put(59, flags);
        // A lost sample is not repeated; the next one carries the full aim again.
        if (!send_unreliable_counted(session, m.bytes.data(), m.bytes.size())) return false;
        ++s.aimUpdatesSent;
        s.lastAimMessageMs = now;
        return true;
    } catch (...) {
        return false;
    }
}

// Runs one tick of the tracking. It returns true when no ranged weapon is in use and the state has
// been idled, and false when a ranged tick was carried through. Readers of the previous phase,
// state and charge come before the lines that overwrite them near the end.
bool track_local_archery(ServerSession& session, LocalArcheryState& s, const LocalCombatState& combat, const ArcheryTick& in) {
    const std::uint64_t now = session.services().tick_ms();
    s.rangedStateHint = in.rangedStateHint;
    s.rawItemInHand = in.rangedItemInHand;
    s.domainBlocked = in.offGround || in.handConflict;

    // Not a bow or crossbow: one Unequipped for an action still open, then idle.
    if (!s.enabled || (in.weaponKind != 7 && in.weaponKind != 8)) {
        // Must come before the reset below, since the sender refuses a weapon other than 7 or 8.
        // Clearing actionActive afterwards keeps the next idle tick from sending it again.
        if (s.actionActive && s.actionId != 0 && s.phase != kRangedUnequipped) {
            send_ranged_release(session, s, combat, in.pawn, kRangedUnequipped, s.actionId, 0, 0.0f, false);
        }
        // The action and shot ids are not cleared, so a weapon drawn later goes on with new
        // numbers and doesn't reuse old ones.
        s.component = nullptr;
        s.actionActive = false;
        s.archeryState = 255;
        s.phaseOwnsHand = false;
        s.weapon = 0;
        s.phase = 0;
        s.crossbowLoaded = false;
        s.charge01 = 0;
        s.arrowInHand = nullptr;
        s.muzzleSampleValid = false;
        s.lastReleaseEdgeMs = 0;
        clear_probe(s);
        s.arrowSampleKnown = false;
        s.lastPreciseStateMs = 0;
        s.componentSource = 0;
        s.preciseStateAvailable = s.preciseHandLatched = s.componentGapBridged = s.domainBlocked = false;
        s.reentryGuardUntilMs = 0;
        reset_release_tracker(s.token, 0, true);
        return true;
    }
    const bool bow = in.weaponKind == 7;
    // A direct swap between bow and crossbow skips the idle branch, so what was latched for the
    // old weapon has to be dropped here.
    const bool weapon_changed = s.weapon != 0 && s.weapon != in.weaponKind;
    if (weapon_changed) {
        s.preciseHandLatched = false;
        s.lastPreciseStateMs = 0;
    }
    s.weapon = in.weaponKind;

    // The archery component.
    UObject* component = is_live_object(in.character) ? read_object_property(in.character, u"m_ArcheryComponent") : nullptr;
    std::uint8_t source = 1;
    if (!is_live_object(component)) {
        component = nullptr;
        // The component of the last tick is reused when the property can't be read, but not after
        // a weapon swap, when it may belong to the other weapon. Searching the pawn by class comes
        // last.
        if (!weapon_changed && is_live_object(s.component)) {
            component = s.component;
            source = 2;
        } else {
            component = find_component_with_name_parts(in.pawn, bow ? u"/Script/Vek.BowComponent" : u"/Script/Vek.CrossbowComponent", {});
            source = bow ? 3 : 4;
            if (!is_live_object(component)) {
                component = find_component_with_name_parts(in.pawn, u"/Script/Vek.ArcheryComponent", {});
                source = 5;
            }
            if (!is_live_object(component)) {
                component = nullptr;
                source = 0;
            }
        }
    }
    // An arrow address or muzzle position from another component can't be compared with the new
    // one. The tracker starts over too, but keeps a pending release of the same weapon, so the
    // switch doesn't report that shot again.
    if (component != s.component) {
        s.arrowInHand = nullptr;
        s.muzzleSampleValid = false;
        reset_release_tracker(s.token, in.weaponKind, true);
        s.arrowSampleKnown = false;
    }
    s.component = component;
    s.componentSource = source;
    const bool component_live = component != nullptr;

    // The game's archery state.
    std::optional<std::uint32_t> precise;
    if (component_live) {
        // The cast to unsigned turns a negative value into a very large one, so the single upper
        // bound rejects it as well.
        if (const auto value = read_int_property(component, u"m_CurrentArcheryState"); value && static_cast<std::uint32_t>(*value) <= 23)
            precise = static_cast<std::uint32_t>(*value);
    }
    s.preciseStateAvailable = precise.has_value();
    if (precise) s.lastPreciseStateMs = now;

    const bool hint_held = in.rangedStateHint == 1 || in.rangedStateHint == 2;
    const bool engaged = in.rangedItemInHand || hint_held || (precise && *precise >= 3) || s.preciseHandLatched;
    // While the weapon is engaged but doesn't own the hands yet, the guard is pushed forward. A
    // bow engaged at 10000 ms ignores shelve signals until 13833. Once the hands are owned it is
    // no longer extended, so a lasting shelve signal takes effect when it runs out.
    if (!s.domainBlocked && !s.phaseOwnsHand && engaged)
        s.reentryGuardUntilMs = std::max(s.reentryGuardUntilMs, now + (bow ? 3833 : 2450));

    bool stood_down = false;
    // Being off the ground or a hand conflict stands the weapon down at once. A shelve signal does
    // so only when nothing shows the weapon in use or the guard has run out.
    if (s.domainBlocked || (in.shelveSignal && (!engaged || now >= s.reentryGuardUntilMs))) {
        stood_down = true;
        s.domainBlocked = true;
        if (in.offGround || in.handConflict || !engaged) s.reentryGuardUntilMs = 0;
        s.preciseHandLatched = s.componentGapBridged = false;
        s.phaseOwnsHand = false;
    } else {
        if (in.shelveSignal) ++s.shelveConflictsSuppressed;
        s.domainBlocked = false;
        if (precise) {
            // A state of 0 to 2 clears the latch only if neither the item nor the hint says the
            // weapon is held. States 3 and 6 need such support to set it, while 4, 5 and
            // everything from 7 up are proof enough alone.
            if (*precise <= 2 && !in.rangedItemInHand && !hint_held) {
                s.preciseHandLatched = false;
            } else if (*precise >= 3 && (in.rangedItemInHand || hint_held || *precise == 4 || *precise == 5 || *precise >= 7 ||
                                         s.preciseHandLatched)) {
                s.preciseHandLatched = true;
            }
            s.componentGapBridged = false;
        } else {
            // A state that was readable within the last 400 ms bridges a short gap, so one failed
            // read doesn't make the weapon look put away and end the action.
            const bool recent = s.lastPreciseStateMs != 0 && s.lastPreciseStateMs <= now && now - s.lastPreciseStateMs <= 400;
            if (!in.rangedItemInHand && !hint_held && !recent) s.preciseHandLatched = false;
            s.componentGapBridged = s.preciseHandLatched && recent;
        }
        s.phaseOwnsHand = in.rangedItemInHand || hint_held || (precise && *precise >= 3 && s.preciseHandLatched) || s.componentGapBridged;
    }

    // The working state.
    const bool aim_wish = in.aimSignal || in.rangedStateHint == 2;
    std::uint32_t working;
    if (precise) {
        working = *precise;
        // The game still reports an idle state while the hint says the weapon is held, so the hint
        // raises it to the relaxed state 3.
        if (working <= 2 && !stood_down && in.rangedStateHint == 1) working = 3;
    } else if (s.componentGapBridged && s.archeryState < 24) {
        // The bridged gap repeats the last working state. The test for less than 24 rules out 255,
        // the value left by idling.
        working = s.archeryState;
    } else if (!s.phaseOwnsHand) {
        working = 2;
    } else if (read_bool_property_value(in.character, u"m_IsFiring").value_or(false)) {
        // With no readable state, the firing flag stands in for the weapon's own release state.
        working = bow ? 9 : 21;
    } else {
        working = aim_wish ? 4 : 3;
    }
    working = std::min<std::uint32_t>(working, 23);
    // Whatever was read, hands that are not owned give state 2. The tracker then resets and the
    // phase becomes Equipped.
    if (!s.phaseOwnsHand) working = 2;

    // The fast release probe of the capture.
    std::uint8_t proof_flags = 0;
    std::uint64_t probe_age = 0;
    bool probe_applied = false;
    // The probe counts for 180 ms and only for the weapon it was taken with. If it is valid but
    // the hands are not owned yet, it is kept for a later tick; in every other case it is cleared.
    if (s.releaseProbePending && s.releaseProbeObservedMs != 0 && now >= s.releaseProbeObservedMs &&
        now - s.releaseProbeObservedMs <= 180 && s.releaseProbeWeapon == in.weaponKind && !stood_down) {
        if (s.phaseOwnsHand) {
            probe_applied = true;
            if (bow) {
                // The probe's own release state goes first, then one the game shows now. State 19
                // becomes the quick release 10, and anything else becomes 9.
                working = (s.releaseProbeRawState == 9 || s.releaseProbeRawState == 10) ? s.releaseProbeRawState
                          : (working == 9 || working == 10)                             ? working
                          : working == 19                                               ? 10
                                                                                        : 9;
            } else {
                working = 21;
            }
            proof_flags = s.releaseProbeProofFlags;
            probe_age = now - s.releaseProbeObservedMs;
        }
    } else {
        clear_probe(s);
    }

    // Skill tier.
    s.skillTier = knows_skill(session, bow ? "bow2" : "cb2") ? 2 : knows_skill(session, bow ? "bow1" : "cb1") ? 1 : 0;

    // Phase of the working state.
    std::uint8_t phase;
    // Some states mean different phases for the two weapons: 6 is Notched on a bow and Loaded on a
    // crossbow. After the clamp, the default takes only the states listed beside it.
    switch (working) {
    case 0: phase = s.phaseOwnsHand ? kRangedRelaxed : kRangedEquipped; break;
    case 1: case 2: phase = kRangedEquipped; break;
    case 3: phase = kRangedRelaxed; break;
    case 4: phase = bow ? kRangedAiming : kRangedLoaded; break;
    case 5: case 11: phase = kRangedAimStart; break;
    case 6: phase = bow ? kRangedNotched : kRangedLoaded; break;
    case 12: phase = kRangedCancelled; break;
    case 14: case 19: phase = bow ? kRangedRecovery : kRangedReloadStart; break;
    case 15: phase = kRangedDrawStart; break;
    case 16: phase = kRangedDrawHold; break;
    case 22: case 23: phase = kRangedRecovery; break;
    case 9: case 21: phase = kRangedRelease; break;
    case 10: phase = kRangedQuickRelease; break;
    default: phase = bow ? kRangedNotchStart : kRangedReloadStart; break;  // 7, 8, 13, 17, 18, 20
    }
    // With no readable state, a hint of 1 speaks only for a held weapon, so an aiming or drawing
    // phase is lowered. A bridged state 16 is sent as Relaxed and not as DrawHold.
    if (!precise && s.phaseOwnsHand && in.rangedStateHint == 1 &&
        ((phase >= kRangedAimStart && phase <= kRangedDrawHold) || phase == kRangedLoaded)) {
        phase = kRangedRelaxed;
    }
    // The aim wish runs ahead of the bow's own state. From Relaxed the first tick gives AimStart,
    // and the next one gives Aiming because the stored phase is then AimStart. State 5 is left out
    // since it already maps to AimStart.
    if (bow && s.phaseOwnsHand && aim_wish && working <= 6 && working != 5) {
        const bool start = !s.actionActive || s.phase == kRangedNone || s.phase == kRangedEquipped || s.phase == kRangedRelaxed ||
                           s.phase == kRangedNotched || s.phase == kRangedCancelled;
        const std::uint8_t forced = start ? kRangedAimStart : kRangedAiming;
        if (forced != phase && (forced != s.phase || !s.actionActive)) ++(start ? s.readyForcedAimStart : s.readyForcedAiming);
        phase = forced;
    } else if (!s.phaseOwnsHand) {
        phase = kRangedEquipped;
    }

    // Muzzle sample: the arrow in hand near the pawn.
    UObject* arrow = component_live ? read_object_property(component, u"m_ArrowInHand") : nullptr;
    if (!is_live_object(arrow)) arrow = nullptr;
    if (arrow != nullptr) {
        const std::optional<LocalPose> a = read_pawn_root_pose(arrow);
        const std::optional<LocalPose> p = read_pawn_root_pose(in.pawn);
        if (a && p && within_world(a->x, a->y, a->z) && within_world(p->x, p->y, p->z)) {
            const double dx = a->x - p->x, dy = a->y - p->y, dz = a->z - p->z;
            // Only an arrow within 250 units of the pawn is sampled. The sample outlives the arrow
            // in hand, so a release seen after the arrow has gone can still start from its last
            // position.
            if (dx * dx + dy * dy + dz * dz <= 62500.0) {
                s.muzzleSampleValid = true;
                s.muzzleX = static_cast<float>(a->x);
                s.muzzleY = static_cast<float>(a->y);
                s.muzzleZ = static_cast<float>(a->z);
                s.muzzleSampleMs = now;
                ++s.muzzleSamples;
            }
        }
    }

    // Release decision.
    RangedTickInput input;
    input.weaponKind = in.weaponKind;
    input.state = static_cast<std::uint8_t>(working);
    input.arrow = arrow != nullptr ? reinterpret_cast<std::uintptr_t>(arrow) : 0;
    input.componentLive = component_live;
    input.aimOwnsHands = s.phaseOwnsHand;
    const std::uint8_t edge = update_ranged_action_state(s.token, input);
    bool released = false;
    if (edge != 0) {
        // A second edge within 160 ms of the last accepted one is the same shot seen twice: after
        // one at 5000, an edge at 5160 is dropped and one at 5161 counts. A clock that ran
        // backwards is treated as a duplicate as well.
        if (s.lastReleaseEdgeMs != 0 && (now < s.lastReleaseEdgeMs || now - s.lastReleaseEdgeMs <= 160)) {
            ++s.releaseDuplicatesSuppressed;
            ranged_log(session, "stage=local-release-duplicate-suppressed weapon=" + std::to_string(in.weaponKind) +
                                    " raw=" + std::to_string(working) + " generation=" +
                                    std::to_string(s.token.shotTokenSignalGeneration) + " proofFlags=" + std::to_string(proof_flags));
        } else {
            released = true;
            // An inferred release is seen in a state that maps to a recovery or reload phase, so
            // the phase is replaced to make the message a release.
            if (edge == 2) {
                phase = kRangedRelease;
                ++s.inferredReleases;
                proof_flags |= 4;
            } else {
                proof_flags |= 8;
            }
        }
    }
    // Cleared once used, so one probe forces the working state for a single tick.
    if (probe_applied) clear_probe(s);

    // Charge.
    float base = s.charge01;
    if (const auto alpha = read_float_property(in.character, u"m_DrawingStringAlpha"); alpha && std::isfinite(*alpha))
        base = static_cast<float>(*alpha);
    base = std::clamp(base, 0.0f, 1.0f);
    float charge = base;
    if (phase == kRangedDrawing || phase == kRangedDrawHold || working == 15 || working == 16) {
        const double held = s.actionStartMs != 0 && now >= s.actionStartMs ? static_cast<double>(now - s.actionStartMs) : 0.0;
        // The charge also grows with the time since the last recorded phase change and is full
        // after 900 ms, so 450 ms gives at least 0.5 even when the string value reads lower.
        charge = std::max(base, static_cast<float>(std::clamp(held / 900.0, 0.0, 1.0)));
    }
    if (phase == kRangedEquipped || phase == kRangedRelaxed || phase == kRangedUnequipped) charge = 0;
    if (released) {
        // The string may already have sprung back on this tick. s.charge01 still holds the
        // previous tick's charge, so the shot keeps the higher of the two; a normal bow release
        // gets at least 0.08.
        charge = std::max(s.charge01, charge);
        if (bow && phase == kRangedRelease) charge = std::max(charge, 0.08f);
    }

    // Action and shot ids.
    const bool new_action = !s.actionActive || phase != s.phase || weapon_changed;
    if (new_action) {
        s.actionStartMs = now;
        // Only phases that open a new stretch of handling take a new id. AimStart may get 12, and
        // the Aiming, DrawHold and Release that follow keep 12, which ties the shot to its aim.
        if (s.actionId == 0 || phase == kRangedEquipped || phase == kRangedAimStart || phase == kRangedNotchStart ||
            phase == kRangedDrawStart || phase == kRangedReloadStart) {
            next_id(s.actionId);
        }
    }
    if (released) {
        next_id(s.shotId);
        s.lastReleaseEdgeMs = now;
    }
    // Set before the sends below, because both messages read it for their loaded flag.
    s.crossbowLoaded = !bow && (phase == kRangedDrawing || phase == kRangedDrawHold || phase == kRangedLoaded);
    s.charge01 = charge;

    // The release message: every phase change, every release, a refresh every 900 ms.
    const bool release_phase = phase == kRangedRelease || phase == kRangedQuickRelease;
    // A release phase is sent only on the tick that decided it. Later ticks in the same state and
    // suppressed duplicates send nothing, not even the refresh.
    if (!release_phase || released) {
        const bool due = s.lastReleaseMessageMs == 0 || now < s.lastReleaseMessageMs || now - s.lastReleaseMessageMs >= 900;
        if (new_action || released || due) {
            const bool held_muzzle = s.muzzleSampleValid;
            const bool sent = send_ranged_release(session, s, combat, in.pawn, phase, s.actionId,
                                                  release_phase ? s.shotId : 0, charge, s.phaseOwnsHand);
            if (released) {
                ranged_log(session, "stage=local-release-send actionId=" + std::to_string(s.actionId) + " shotId=" +
                                        std::to_string(s.shotId) + " phase=" + ranged_phase_name(phase) + " weapon=" +
                                        std::to_string(in.weaponKind) + " raw=" + std::to_string(working) + " generation=" +
                                        std::to_string(s.token.shotTokenSignalGeneration) + " proofFlags=" +
                                        std::to_string(proof_flags) + " probeAgeMs=" + std::to_string(probe_age) +
                                        " charge=" + number(charge) + " sent=" + (sent ? "1" : "0") +
                                        " muzzleSample=" + (held_muzzle ? "1" : "0"));
                // The sample is used up by this shot, so the next one can't start from an old hand
                // position.
                s.muzzleSampleValid = false;
            }
        }
    }
    // The aim stream while drawing.
    if (phase == kRangedAimStart || phase == kRangedAiming || phase == kRangedNotched || phase == kRangedDrawStart ||
        phase == kRangedDrawing || phase == kRangedDrawHold || phase == kRangedLoaded) {
        // At most one aim sample every 50 ms, or about 20 a second. A time of 0 means that none
        // was sent yet.
        if (s.lastAimMessageMs == 0 || now < s.lastAimMessageMs || now - s.lastAimMessageMs >= 50) send_ranged_aim(session, s, in.pawn, charge);
    }
    // Stored last, because the phase, the new-action test and the gap bridging above compare
    // against the previous tick's values.
    s.actionActive = true;
    s.archeryState = static_cast<std::uint8_t>(working);
    s.phase = phase;
    s.arrowInHand = arrow;
    s.arrowSampleKnown = component_live;
    return false;
}

}  // namespace VekMP
