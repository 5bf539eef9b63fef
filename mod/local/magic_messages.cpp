// The magic messages of the local player: the charge model and cast profiles, the cast intent
// (type 20), the weapon loadout (type 19) and the world impact request (type 28).

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <optional>

#include "mod/engine/engine_components.hpp"
#include "mod/engine/engine_objects.hpp"
#include "mod/engine/engine_properties.hpp"
#include "mod/engine/engine_visuals.hpp"
#include "mod/items/catalogue/action_catalogue.hpp"
#include "mod/local/magic.hpp"
#include "mod/engine/engine_pawn_pose.hpp"
#include "mod/local/wire_send.hpp"
#include "mod/session/received_values.hpp"
#include "mod/session/server_session.hpp"
#include "modhost/unreal.hpp"

namespace VekMP {

using namespace RC::Unreal;

namespace {

// Each row holds a spell id, the socket its casts start from, the number of charge sections and
// each section's start and end in seconds. The count must match the pairs listed, because
// compute_spell_charge indexes up to count - 1 and unlisted pairs are zero.
constexpr std::array<SpellCastProfile, 8> kCastProfiles{{
    {2, u"Hand_R", 1, {{{0.8667f, 1.2f}}}},
    {7, u"Hand_R", 1, {{{1.0f, 1.8333f}}}},
    {5, u"Hand_R", 3, {{{1.3333f, 1.5f}, {1.8f, 2.5f}, {2.9f, 3.5f}}}},
    {6, u"Hand_R", 3, {{{1.3333f, 1.5f}, {1.8f, 2.5f}, {2.9f, 3.5f}}}},
    {12, u"Hand_R", 4, {{{2.0667f, 3.0667f}, {3.0723f, 4.1056f}, {4.0999f, 5.1332f}, {5.1333f, 6.1667f}}}},
    {11, u"Hand_R", 1, {{{1.5f, 1.8333f}}}},
    {1, u"Hand_R", 1, {{{1.8667f, 2.0f}}}},
    {4, u"Hand_R", 1, {{{0.7333f, 0.8667f}}}},
}};

// Used for log text only: "%g" keeps six significant digits, while the messages carry the numbers
// themselves.
std::string magic_messages_number(double v) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", v);
    return text;
}

// The gate of send_weapon_loadout. The cast intent and the impact request test the same session
// conditions inline, so a change here has to be repeated there.
bool magic_link_ready(const ServerSession& session) {
    return session.magic_replication && session.connected && session.player_id != 0 && session.peer_connected();
}

// Copies char by char, which is right only for ASCII; the phase names are.
std::u16string magic_messages_widen(std::string_view text) { return std::u16string(text.begin(), text.end()); }

}  // namespace

// The table has entries for 0 to 8, so the bound has to move with it. A larger phase reads as
// "None" instead of running past the end.
const char* magic_phase_name(std::uint8_t phase) {
    static const char* names[] = {"None", "Equip", "CastStart", "Charging", "Channeling", "Release", "Recovery", "Cancel", "Completed"};
    return phase <= 8 ? names[phase] : "None";
}

// Returns a pointer into the constant table, or null for a spell without a row. Callers then fall
// back to plain time thresholds or to the offset origin.
const SpellCastProfile* find_spell_cast_profile(std::uint16_t spell_id) {
    for (const SpellCastProfile& row : kCastProfiles)
        if (row.spell_id == spell_id) return &row;
    return nullptr;
}

// The level is the highest threshold reached, the charge a linear ramp that is then squeezed into
// its level's band so the two agree. For spell 5 with a base of 0 and three charge levels, 2000 ms
// held passes 1800 but not 2900, so the level is 2. The ramp ends at 3500, so the charge is 2000 /
// 3500 = 0.571, inside the level 2 band of 0.5 to just under 1.
SpellCharge compute_spell_charge(std::uint16_t spell_id, std::uint64_t cast_start, std::uint64_t now, std::uint8_t level_cap) {
    const SpellEntry* spell = find_spell_by_id(spell_id);
    if (spell == nullptr || (spell->flags & kSpellChargeable) == 0) return {1, 0.0f};
    // The subtraction is unsigned, so a start later than now would wrap into an enormous hold;
    // such a start, or an unset 0, counts as no time held.
    const double held = cast_start != 0 && now >= cast_start ? static_cast<double>(now - cast_start) : 0.0;
    const int n = std::max<int>(spell->charge_levels, 1);
    const double base = spell->charge_base_ms;
    const SpellCastProfile* profile = find_spell_cast_profile(spell_id);
    const int c = profile != nullptr ? profile->level_count : 0;
    int level = 1;
    for (int i = 2; i <= n; ++i) {
        // Without a profile the levels come 500 ms apart: with a base of 200, level 2 needs 700 ms
        // and level 3 needs 1200.
        double threshold = (i - 1) * 500.0 + base;
        if (c > 0) {
            // Level i takes section i - 1, level 1 having no threshold. With fewer levels than
            // sections the top level takes the last section, so three levels over four sections
            // use indexes 1 and 3. With more levels than sections the index stops at the last one.
            const int k = std::min((i == n && n < c) ? c - 1 : i - 1, c - 1);
            // Section times are stored in seconds as floats; thresholds are whole milliseconds.
            const double start = std::round(1000.0 * profile->levels[static_cast<std::size_t>(k)][0]);
            // A section start can only delay a level, not bring it forward.
            if (std::isfinite(start) && start > 0) threshold = std::max(threshold, start);
        }
        if (threshold <= held) level = i;
    }
    // A cap of 0 means uncapped. It is applied before the band below, so a cap of 1 with three
    // levels also keeps the charge under 0.5 however long the cast is held.
    if (level_cap != 0) level = std::min<int>(level, std::min<int>(level_cap, n));
    // The ramp reaches 1 at least a second after the base, or later when the last section ends
    // later; with fewer levels than sections, that section's start counts instead.
    double full = base + 1000.0;
    if (c > 0) {
        const auto& last = profile->levels[static_cast<std::size_t>(c - 1)];
        full = std::max(full, std::round(1000.0 * (n < c ? last[0] : last[1])));
    }
    const double span = full > base ? full - base : 1.0;
    float charge = static_cast<float>(std::clamp((held > base ? held - base : 0.0) / span, 0.0, 1.0));
    if (n > 1) {
        if (level < n) {
            const float low = static_cast<float>(level - 1) / static_cast<float>(n - 1);
            // The next float below the upper bound keeps the charge out of the next level's band,
            // so with several levels only the top one reports 1.
            const float high = std::nextafter(static_cast<float>(level) / static_cast<float>(n - 1), 0.0f);
            charge = std::clamp(charge, low, high);
        } else {
            charge = 1.0f;
        }
    }
    return {static_cast<std::uint8_t>(level), std::clamp(charge, 0.0f, 1.0f)};
}

// Collects pose, aim, charge, origin and target in that order, since each step uses the ones
// before, then sends one message. False means nothing was sent; the lock and the last sent values
// change only after a successful send.
bool send_magic_cast_intent(MagicContext& ctx, UObject* pawn, std::uint8_t phase, std::uint32_t cast_id, bool repeat) {
    ServerSession& session = ctx.session;
    LocalMagicState& m = ctx.magic;
    const std::uint16_t spell_id = ctx.spell.spell_kind;
    if (!session.magic_replication || !is_live_object(pawn) || spell_id == 0 || cast_id == 0 || phase == 0 ||
        !session.connected || session.player_id == 0 || !session.peer_connected()) {
        return false;
    }
    const std::optional<LocalPose> pose = read_pawn_root_pose(pawn);
    if (!pose) return false;
    const std::uint64_t now = session.services().tick_ms();
    // Aim from the controller when its rotation is finite, else from the pawn.
    double pitch = pose->pitch, yaw = pose->yaw;
    bool control = false;
    UObject* controller = read_object_property(pawn, u"Controller");
    if (is_live_object(controller)) {
        // The rotation is read as a vector whose x is the pitch and y the yaw.
        if (const auto r = read_vector3d_property(controller, u"ControlRotation"); r && std::isfinite(r->x) && std::isfinite(r->y)) {
            pitch = r->x;
            yaw = r->y;
            control = true;
        }
    }
    const double p = pitch * M_PI / 180.0, y = yaw * M_PI / 180.0;
    // Unit direction from the angles in radians: pitch 0 and yaw 90 give (0, 1, 0).
    double aim[3] = {std::cos(p) * std::cos(y), std::cos(p) * std::sin(y), std::sin(p)};

    const SpellEntry* spell = find_spell_by_id(spell_id);
    const bool charged = spell != nullptr && (spell->flags & kSpellChargeable) != 0;
    std::uint8_t level = 1;
    float charge = 0.0f;
    // A spell without charging reports a full charge on release and 0 in the other phases.
    if (phase == kMagicRelease && !charged) charge = 1.0f;
    if (charged && (phase == kMagicCharging || phase == kMagicRelease)) {
        const SpellCharge c = compute_spell_charge(spell_id, m.castStartMs, now, m.levelCap);
        // Taking the larger of the new and last sent values means level and charge do not drop
        // below what the last charging message reported.
        level = std::max(c.level, m.lastSentLevel);
        charge = std::max(c.charge, m.lastSentCharge);
        // The observed level also feeds send_weapon_loadout.
        m.observedLevel = level;
        m.observedCharge = charge;
    }

    // Origin: beside and above the pawn, or the hand socket when it is near.
    const double face = (pose->forward_yaw ? *pose->forward_yaw : pose->yaw) * M_PI / 180.0;
    // 55 units ahead, 24 to the side and 105 up, turned by the facing: at yaw 0 this is (x + 55, y
    // + 24), at yaw 90 (x - 24, y + 55).
    double origin[3] = {pose->x + 55 * std::cos(face) - 24 * std::sin(face), pose->y + 55 * std::sin(face) + 24 * std::cos(face),
                        pose->z + 105};
    if (const SpellCastProfile* profile = find_spell_cast_profile(spell_id)) {
        UObject* mesh = find_component_with_name_parts(pawn, u"/Script/Engine.SkeletalMeshComponent", {u"CharacterMesh0"});
        if (is_live_object(mesh)) {
            if (const auto socket = get_socket_location(mesh, profile->hand_socket)) {
                const double dx = socket->x - pose->x, dy = socket->y - pose->y, dz = socket->z - pose->z;
                // 90000 is 300 squared, so a socket more than 300 units from the pawn is ignored
                // and the offset origin stays.
                if (std::isfinite(dx) && std::isfinite(dy) && std::isfinite(dz) && dx * dx + dy * dy + dz * dz <= 90000.0) {
                    origin[0] = socket->x;
                    origin[1] = socket->y;
                    origin[2] = socket->z;
                }
            }
        }
    }
    const double range = spell != nullptr && spell->range > 0 ? spell->range : 5000.0;
    double target[3] = {origin[0] + range * aim[0], origin[1] + range * aim[1], origin[2] + range * aim[2]};

    // Target assist.
    const bool targeted = spell_id == 11 || (spell != nullptr && (spell->flags & kSpellCastCaptureFlag) != 0);
    std::uint32_t target_player = 0;
    bool assisted = false;
    double v_found[3] = {0, 0, 0};
    // A targeted spell picks its player at the cast start and afterwards uses only that lock;
    // without one it keeps the plain aim. Other spells search again in each phase.
    if (targeted && phase != kMagicCastStart) {
        if (m.lockedCastId == cast_id && m.lockedPlayerId != 0) {
            target_player = m.lockedPlayerId;
            // The locked point is the fallback when the player's proxy is gone or out of the
            // world; a live proxy replaces it, so the target follows the player.
            double point[3] = {m.lockedPoint[0], m.lockedPoint[1], m.lockedPoint[2]};
            if (RemotePlayerState* r = session.registry.find_player_state(target_player)) {
                if (auto* proxy = static_cast<UObject*>(r->proxy_actor); is_live_object(proxy)) {
                    if (const auto at = read_pawn_root_pose(proxy); at && within_world(at->x, at->y, at->z)) {
                        point[0] = at->x;
                        point[1] = at->y;
                        point[2] = at->z + 90;
                    }
                }
            }
            assisted = true;
            for (int i = 0; i < 3; ++i) {
                target[i] = point[i];
                v_found[i] = point[i] - origin[i];
            }
        }
    } else {
        // A cosine of 0.95 is a cone of about 18 degrees around the aim. Raising the bound with
        // each hit selects the player nearest the aim line, not the closest one.
        double best = 0.95;
        for (std::uint32_t id : session.list_remote_player_ids()) {
            RemotePlayerState* r = session.registry.find_player_state(id);
            auto* proxy = r != nullptr ? static_cast<UObject*>(r->proxy_actor) : nullptr;
            if (!is_live_object(proxy)) continue;
            const auto at = read_pawn_root_pose(proxy);
            if (!at || !within_world(at->x, at->y, at->z)) continue;
            const double v[3] = {at->x - origin[0], at->y - origin[1], at->z + 90 - origin[2]};
            const double k = v[0] * v[0] + v[1] * v[1] + v[2] * v[2];
            // Written as a negated comparison so that a NaN distance is rejected too; it also
            // keeps the square root below from dividing by almost zero.
            if (!(k > 1.0) || k > range * range) continue;
            const double cosine = (v[0] * aim[0] + v[1] * aim[1] + v[2] * aim[2]) / std::sqrt(k);
            if (cosine < best) continue;
            best = cosine;
            target_player = id;
            assisted = true;
            for (int i = 0; i < 3; ++i) {
                v_found[i] = v[i];
                target[i] = origin[i] + v[i];
            }
        }
    }
    // The aim is turned to the target only now, because the search above measures against the
    // original aim. At one unit or less the direction is meaningless and the old aim stays.
    if (assisted) {
        const double length = std::sqrt(v_found[0] * v_found[0] + v_found[1] * v_found[1] + v_found[2] * v_found[2]);
        if (length > 1.0)
            for (int i = 0; i < 3; ++i) aim[i] = v_found[i] / length;
    }
    // Bit 0x02 is set in each intent; an assisted, chargeable cast gives 0x02 + 0x04 + 0x08 =
    // 0x0E.
    std::uint16_t flags = 0x02;
    if (assisted) flags |= 0x04;
    if (charged) flags |= 0x08;
    if (spell != nullptr && (spell->flags & 0x0008) != 0) flags |= 0x10;
    if (repeat) flags |= 0x80;
    // Zero is skipped when the counter wraps. A failed send still uses up its number.
    if (++m.intentSequence == 0) m.intentSequence = 1;
    OutgoingRecord<MessageType::MagicCastIntent> w;
    w.put(7, session.player_id).put(11, cast_id).put(15, m.intentSequence).put(19, now).put(27, spell_id).put(29, phase);
    w.put(30, static_cast<std::uint8_t>(assisted ? 4 : spell != nullptr ? spell->targeting : 2));
    w.put(31, std::max<std::uint8_t>(level, 1)).put(32, flags).put(34, kCatalogHash).put(38, target_player);
    for (int i = 0; i < 3; ++i) {
        w.put(42 + 4 * i, static_cast<float>(origin[i]));
        w.put(54 + 4 * i, static_cast<float>(aim[i]));
        w.put(66 + 4 * i, static_cast<float>(target[i]));
    }
    w.put(78, charge);
    if (!send_reliable_counted(session, w.bytes.data(), w.bytes.size())) return false;
    ++m.intentsSent;
    // The cast start stores the lock that later phases of the same cast id read. Finding nobody
    // clears it, so an older lock cannot carry over.
    if (phase == kMagicCastStart && targeted) {
        m.lockedCastId = target_player != 0 ? cast_id : 0;
        m.lockedPlayerId = target_player;
        for (int i = 0; i < 3; ++i) m.lockedPoint[i] = static_cast<float>(target[i]);
    }
    if (phase == kMagicCharging) {
        m.lastChargingMs = now;
        m.lastSentLevel = level;
        m.lastSentCharge = charge;
    }
    session.local_cast.magic_stage = u"intent-" + magic_messages_widen(magic_phase_name(phase));
    session.services().log("magic intent: cast=" + std::to_string(cast_id) + " phase=" + magic_phase_name(phase) +
                           " level=" + std::to_string(level) + " charge=" + magic_messages_number(charge) + " repeat=" +
                           (repeat ? "true" : "false") + " targetAssist=" + (assisted ? "true" : "false") +
                           " aimSource=" + (control ? "control" : "actor") + " targetPlayer=" + std::to_string(target_player) +
                           " origin=(" + magic_messages_number(origin[0]) + "," + magic_messages_number(origin[1]) + "," + magic_messages_number(origin[2]) + ")" +
                           " aim=(" + magic_messages_number(aim[0]) + "," + magic_messages_number(aim[1]) + "," + magic_messages_number(aim[2]) + ")" + " target=(" +
                           magic_messages_number(target[0]) + "," + magic_messages_number(target[1]) + "," + magic_messages_number(target[2]) + ")");
    return true;
}

// Sends on a change, when forced, or as a repeat once a second. True can also mean that nothing
// needed sending.
bool send_weapon_loadout(MagicContext& ctx, bool forced) {
    ServerSession& session = ctx.session;
    LocalMagicState& m = ctx.magic;
    if (!magic_link_ready(session)) return false;
    const std::uint16_t spell_id = ctx.spell.spell_kind;
    // No spell gives 0, a selected spell 1, and one held in hand 3.
    const std::uint16_t flags = spell_id == 0 ? 0 : static_cast<std::uint16_t>(0x01 | (ctx.spellInHand ? 0x02 : 0));
    const SpellEntry* spell = spell_id != 0 ? find_spell_by_id(spell_id) : nullptr;
    const std::uint8_t level = spell != nullptr ? clamp_to_optional_limit(*spell, m.observedLevel) : 1;
    const std::uint64_t now = session.services().tick_ms();
    const bool changed = spell_id != m.lastLoadoutSpell || flags != m.lastLoadoutFlags || level != m.lastLoadoutLevel;
    // A clock that went backwards counts as due, since the unsigned difference would be wrong.
    const bool due = !m.loadoutSent || now < m.lastLoadoutMs || now - m.lastLoadoutMs >= 1000;
    if (!forced && !changed && !due) return true;
    // With no spell now or in the last message, the periodic repeat stays quiet.
    if (!forced && spell_id == 0 && m.lastLoadoutSpell == 0) return true;
    if (++m.loadoutSequence == 0) m.loadoutSequence = 1;
    OutgoingRecord<MessageType::WeaponLoadout> w;
    w.put(7, session.player_id).put(11, m.loadoutSequence).put(15, now).put(23, spell_id).put(25, level);
    w.put(27, flags).put(29, kCatalogHash);
    if (!send_reliable_counted(session, w.bytes.data(), w.bytes.size())) return false;
    ++m.equipmentSent;
    // Stored only after the send succeeded, so a change that failed to go out still counts as a
    // change on the next call.
    m.lastLoadoutSpell = spell_id;
    m.lastLoadoutFlags = flags;
    m.lastLoadoutLevel = level;
    m.lastLoadoutMs = now;
    m.loadoutSent = true;
    session.local_cast.magic_stage = u"equipment-sent";
    return true;
}

// Asks once per projectile, and only for a tracked one owned by this player. The flag behind
// impact_requested is the latch: it is set after a successful send, so a failed one can be tried
// again.
bool send_world_impact_request(ServerSession& session, LocalMagicState& m, const LocalProjectileRef& p, float x, float y, float z) {
    if (!session.magic_replication || !p.tracked || p.owner_id != session.player_id || p.projectile_id == 0 || p.cast_id == 0 ||
        p.impact_requested == nullptr || *p.impact_requested || !std::isfinite(x) || !std::isfinite(y) || !std::isfinite(z) ||
        !session.connected || session.player_id == 0 || !session.peer_connected()) {
        return false;
    }
    if (++m.impactSequence == 0) m.impactSequence = 1;
    OutgoingRecord<MessageType::WorldImpactRequest> w;
    w.put(7, session.player_id).put(11, m.impactSequence).put(15, p.projectile_id).put(19, p.cast_id);
    // The last three floats are the constants 0, 0, 1; only the position comes from the caller.
    w.put(23, session.services().tick_ms()).put(31, x).put(35, y).put(39, z).put(43, 0.0f).put(47, 0.0f).put(51, 1.0f);
    if (!send_reliable_counted(session, w.bytes.data(), w.bytes.size())) return false;
    *p.impact_requested = true;
    ++m.worldImpactRequestsSent;
    session.local_cast.magic_stage = u"world-impact-request-sent";
    session.services().log("magic: world impact request projectile=" + std::to_string(p.projectile_id) + " cast=" +
                           std::to_string(p.cast_id) + " pos=(" + magic_messages_number(x) + "," + magic_messages_number(y) + "," + magic_messages_number(z) + ")");
    return true;
}

}  // namespace VekMP
