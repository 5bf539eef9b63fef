/*
 * Reads the local character's combat state from the game and sends it to the server as fixed-size
 * packets for actions, equipment, hits and stats. send_combat_stats refreshes the read-back and
 * the attributes in LocalCombatState, and build_equipment_state later turns that shared state into
 * the equipment packet. The packets are byte arrays started by with_header, filled by put at fixed
 * offsets and handed to send_counted. The equipment, hit and stats sequences advance before the
 * send, so a failed send leaves a gap in the numbers.
 */
#include "mod/local/combat_messages.hpp"

#include <enet/enet.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "mod/engine/engine_assets.hpp"
#include "mod/engine/engine_calls.hpp"
#include "mod/engine/engine_objects.hpp"
#include "mod/items/catalogue/weapon_kinds.hpp"
#include "mod/items/combat/combat_anim_assets.hpp"
#include "mod/engine/engine_properties.hpp"
#include "mod/engine/engine_wrappers.hpp"
#include "mod/items/catalogue/action_catalogue.hpp"
#include "mod/items/catalogue/item_catalogue.hpp"
#include "mod/items/catalogue/table_checks.hpp"
#include "mod/items/catalogue/weapon_kinds.hpp"
#include "mod/local/ability_system.hpp"
#include "mod/local/authority/weapon_readback.hpp"
#include "mod/engine/engine_pawn_pose.hpp"
#include "mod/session/server_session.hpp"
#include "modhost/script_set.hpp"
#include "modhost/unreal.hpp"

namespace VekMP {

using namespace RC::Unreal;

namespace {

// Kept apart from the weapons: the read-back bars this id from the melee slot and reports it as
// kind 5 while torchInHand is set.
constexpr std::uint32_t kTorchItemId = 0xC57E7325u;

// Copies the value's bytes unconverted, so the type of the argument decides how many bytes are
// written; a literal such as 1.0f must therefore keep its suffix. Nothing here checks the offset:
// it and the size of T together must stay within N.
template <std::size_t N, typename T>
void put(std::array<std::uint8_t, N>& b, std::size_t offset, T value) {
    std::memcpy(b.data() + offset, &value, sizeof value);
}

// The array starts zeroed, so any byte that a builder does not write goes out as 0.
template <std::size_t N>
std::array<std::uint8_t, N> with_header(MessageType type) {
    std::array<std::uint8_t, N> b{};
    const PacketHeader header = make_header(type);
    std::memcpy(b.data(), &header, sizeof header);
    return b;
}

// Welcome received, a player id, the peer connected (and the combat switch where asked).
bool can_send(const ServerSession& session) {
    return session.combat_visual && session.connected && session.player_id != 0 && session.peer_connected();
}

// Reliable on channel 1 and flushed; the shared counters count either way.
template <std::size_t N>
bool send_counted(ServerSession& session, const std::array<std::uint8_t, N>& bytes) {
    ENetPacket* packet = enet_packet_create(bytes.data(), N, ENET_PACKET_FLAG_RELIABLE);
    // ENet takes over the packet once enet_peer_send succeeds. When it fails the packet still
    // belongs to the caller and has to be destroyed here.
    if (packet == nullptr || enet_peer_send(session.enet_peer, 1, packet) != 0) {
        if (packet != nullptr) enet_packet_destroy(packet);
        ++session.dropped_packets;
        return false;
    }
    ++session.packets_sent;
    enet_host_flush(session.enet_host);
    return true;
}

// NaN and both infinities become the lower bound, so +infinity gives `lo` and not `hi`. A NaN
// maximum health with bounds 1 and 100000 is sent as 1.
float clamp_finite(float v, float lo, float hi) { return std::isfinite(v) ? std::clamp(v, lo, hi) : lo; }

// Whether an item id fits a weapon kind: the ranged row's crossbow flag for 7 and 8, the melee
// kind of the id otherwise.
bool id_fits_kind(std::uint32_t id, std::uint8_t kind) {
    if (id == 0) return false;
    if (kind == 7 || kind == 8) {
        const RangedWeaponEntry* row = find_ranged_weapon_by_id(id);
        // A row with the crossbow flag set fits kind 8 and not 7, a row without it fits 7 and not
        // 8, and an id that has no ranged row fits neither.
        return row != nullptr && (row->crossbow != 0) == (kind == 8);
    }
    return weapon_kind_of_item_id(id) == kind;
}

// The id tables decide first; the object's full name is classified only when they give no kind and
// the object is live. The result is 0 when neither knows it.
std::uint8_t kind_of_object(UObject* object, std::uint32_t id) {
    if (std::uint8_t k = weapon_kind_of_item_id(id); k != 0) return k;
    return is_live_object(object) ? classify_weapon_kind_by_name(object->GetFullName()) : 0;
}

// Interactions 4 to 6 of the interact action carry an item id in the packet's value field and are
// written to the consumable log.
bool consuming_interact(const ActionMessage& m) { return m.action == kActionInteract && m.interaction >= 4 && m.interaction <= 6; }

}  // namespace

// Lays out the 92-byte action packet without touching the session, so equal arguments give equal
// bytes. The offsets are the wire format: moving one breaks whoever reads the packet.
std::array<std::uint8_t, 92> build_action_message(const LocalCombatState& s, const ActionMessage& m, std::uint32_t player_id,
                                                  std::uint64_t time, float yaw, std::optional<MontageSample> sample) {
    auto b = with_header<92>(MessageType::Action);
    put(b, 7, player_id);
    put(b, 11, m.actionId);
    put(b, 15, time);
    put(b, 31, std::min<std::uint32_t>(m.durationMs, 10000));
    b[35] = m.action;
    b[36] = m.phase;
    b[37] = std::min<std::uint8_t>(m.weaponKind > 9 ? s.activeHandKind : m.weaponKind, 9);
    // A weaponKind above 9 means "whatever the hand holds now". send_action_message resolves the
    // kind by the same test, so the montage row it looks up belongs to the kind sent here.
    b[38] = std::min<std::uint8_t>(s.combatStance, 3);
    b[39] = s.attackCount;
    b[40] = m.interaction;
    // Bits outside 0x2F are dropped, 0x10 is set in each packet, and 0x20 is forced on when there
    // is a montage. Input flags 0xC1 become 0x11, or 0x31 with a montage id.
    std::uint16_t flags = static_cast<std::uint16_t>((m.flags & 0x2F) | 0x10);
    if (m.montageId != 0) flags |= 0x20;
    put(b, 41, flags);
    // For a consuming interaction this field holds the presented item's id, or 0 when the carry
    // belongs to another action; for the rest it holds valueA.
    put(b, 43, consuming_interact(m) ? (m.carryOfOtherAction ? 0u : m.presentationItemId) : m.valueA);
    put(b, 47, m.montageId);
    put(b, 51, m.visual);
    put(b, 55, yaw);
    // Without a sample the packet says position 0, rate 1 and a 0 in byte 91; the 1 written there
    // below marks the position and rate as measured.
    put(b, 87, 1.0f);
    if (sample) {
        put(b, 83, sample->position);
        put(b, 87, sample->rate);
        b[91] = 1;
    }
    return b;
}

// Sends one action message. Ids, actions and phases of 0 are refused, while a montage that cannot
// be sampled just leaves the sample out and does not stop the message.
bool send_action_message(ServerSession& session, LocalCombatState& s, const ActionMessage& m, float yaw) {
    if (!can_send(session) || m.actionId == 0 || m.action == 0 || m.phase == 0) return false;
    const std::uint64_t time = session.services().tick_ms();
    std::optional<MontageSample> sample;
    const std::uint8_t kind = m.weaponKind > 9 ? s.activeHandKind : m.weaponKind;
    if (const AttackMontageEntry* row = find_attack_montage_entry(m.action, kind, m.montageId); row != nullptr && is_live_object(s.animInstance)) {
        // The instance's active montage, else the combat module's current attack.
        UObject* montage = read_current_attack_montage(s.animInstance, s.combatModule).montage;
        // The montage now playing may already be a different one, so its position is used only if
        // the hash of its path equals the message's montage id and the row accepts the position
        // and rate.
        if (is_live_object(montage) && hash_lower_wide_path(montage->GetPathName()) == m.montageId) {
            const auto position = call_montage_query(s.animInstance, montage, u"Montage_GetPosition");
            const auto rate = call_montage_query(s.animInstance, montage, u"Montage_GetPlayRate");
            if (position && rate && montage_sync_is_valid(*row, *position, *rate)) sample = MontageSample{*position, *rate};
        }
    }
    const auto message = build_action_message(s, m, session.player_id, time, yaw, sample);
    if (!send_counted(session, message)) return false;
    ++session.combat.sent;
    session.services().log_melee_timeline(*session.registry.find_or_create_player_state(0), u"send", message.data());
    if (consuming_interact(m)) {
        const ConsumeTracking& task = session.consumables.tracking;
        session.services().append_tick_log_line(
            "consumable-sync.log",
            "direction=send actionId=" + std::to_string(m.actionId) + " phase=" + std::to_string(m.phase) +
                " interaction=" + std::to_string(m.interaction) + " visual=" + std::to_string(m.visual) +
                " durationMs=" + std::to_string(std::min<std::uint32_t>(m.durationMs, 10000)) + " montageId=" +
                std::to_string(m.montageId) + " authorityItemId=" + std::to_string(m.authorityItemId) +
                " presentationItemId=" + std::to_string(m.presentationItemId) + " taskHandle=" + std::to_string(task.handle) +
                " taskStage=" + std::to_string(task.stage) + " taskActive=" + (task.active ? "1" : "0") +
                " physicalCarry=" + (task.physicalCarry ? "1" : "0") + " physicalConsumable=" +
                (task.physicalConsumable ? "1" : "0") + " source=" + task.source);
    }
    return true;
}

std::array<std::uint8_t, 36> build_equipment_state(const LocalCombatState& s, std::uint32_t player_id, std::uint32_t sequence,
                                                   std::uint64_t time) {
    // Kinds are capped at 9 and stances at 3 before they go into single bytes.
    std::uint8_t active = std::min<std::uint8_t>(s.activeHandKind, 9);
    std::uint8_t equipped = std::min<std::uint8_t>(s.readback.equippedWeaponKind, 9);
    const std::uint8_t stance = std::min<std::uint8_t>(s.combatStance, 3);
    bool presented;
    // A rune in the hand with a known spell overrides the tracked hand kind. Otherwise the hand
    // kind picks which flag says that the item is really out: the rune flag for 9, the equipment
    // flag for 7 and 8, the melee flag for the rest.
    if (s.runeInHand && s.readback.spellKind != 0) {
        active = 9;
        presented = true;
    } else {
        presented = active == 9 ? s.runeInHand : (active == 7 || active == 8) ? s.equipmentInHand : s.meleeDrawn;
    }
    std::uint16_t flags = 0;
    if (s.inCombatHold) flags |= 1;
    if (presented) flags |= 2;
    if (s.readback.equippedValid) flags |= 4;
    const float damage = clamp_finite(s.readback.weaponDamage, 0.0f, 10000.0f);
    // Nothing presented means an active kind of 0, while the equipped kind keeps its read-back
    // value. A presented weapon, in contrast, sets the equipped kind too: hand kind 7 over a
    // read-back of 2 is sent as active 7, equipped 7.
    if (!presented) active = 0;
    else if (active != 0 && active != 9) equipped = active;
    std::uint32_t item = s.readback.equippedItemId;
    // The kind may have just changed under the item id, so the pair is checked again. In the 7
    // over 2 case the melee id no longer fits, the ranged slot's id is tried, and 0 is sent if
    // that does not fit either.
    if ((flags & 4) != 0 && !id_fits_kind(item, equipped)) {
        const std::uint32_t candidate = (equipped == 7 || equipped == 8) ? s.readback.rangedItemId : s.readback.meleeItemId;
        item = id_fits_kind(candidate, equipped) ? candidate : 0;
    }
    auto b = with_header<36>(MessageType::EquipmentState);
    put(b, 7, player_id);
    put(b, 11, sequence);
    put(b, 15, time);
    b[23] = active;
    b[24] = equipped;
    b[25] = stance;
    put(b, 26, flags);
    put(b, 28, item);
    put(b, 32, damage);
    return b;
}

// Forgets the equipped ids and marks no equipment packet as sent. The next successful send is then
// logged as a change, and send_combat_stats uses its short interval again.
void reset_local_equipment_state(LocalCombatState& s) {
    s.readback.equippedItemId = s.readback.meleeItemId = s.readback.rangedItemId = 0;
    s.readback.equippedWeaponKind = 0;
    s.readback.equippedValid = false;
    s.equipmentSent.valid = false;
}

// Sends on each call whether or not anything changed; the comparison with the last packet decides
// only about the log line.
bool send_equipment_state(ServerSession& session, LocalCombatState& s) {
    if (!can_send(session)) return false;
    const std::uint64_t time = session.services().tick_ms();
    const auto b = build_equipment_state(s, session.player_id, ++s.equipmentSequence, time);
    if (!send_counted(session, b)) return false;
    EquipmentSent& last = s.equipmentSent;
    std::uint16_t flags = 0;
    // Flags and item id are read back from the packet, because the builder may have changed them
    // from what the state holds.
    std::uint32_t item = 0;
    std::memcpy(&flags, b.data() + 26, 2);
    std::memcpy(&item, b.data() + 28, 4);
    // A change of damage alone does not write a log line, although the damage is remembered below.
    if (!last.valid || ((last.flags ^ flags) & 7) != 0 || last.active != b[23] || last.equipped != b[24] || last.stance != b[25] ||
        last.item_id != item) {
        session.services().append_tick_log_line(
            "equipment-presentation.log",
            "stage=local-equipment-send sequence=" + std::to_string(s.equipmentSequence) + " active=" + std::to_string(b[23]) +
                " equipped=" + std::to_string(b[24]) + " flags=" + std::to_string(flags) + " itemId=" + std::to_string(item) +
                " rawPhysicalHand=" + (s.itemInHand ? "1" : "0") + " identityPending=" + (s.identityPending ? "1" : "0") +
                " identityRecovery=" + std::to_string(s.identityRecovery));
    }
    // Reached after a successful send only, so equipmentSent describes the last packet handed to
    // ENet and not a failed attempt.
    last.valid = true;
    last.player_id = session.player_id;
    last.active = b[23];
    last.equipped = b[24];
    last.stance = b[25];
    std::memcpy(&last.flags, b.data() + 26, 2);
    std::memcpy(&last.item_id, b.data() + 28, 4);
    std::memcpy(&last.damage, b.data() + 32, 4);
    last.time = time;
    ++s.equipmentSentCount;
    return true;
}

// The reach in game units for each hand kind. Kinds 7 to 9 give 0, which send_hit_intent takes as
// "no melee hit possible".
double melee_reach(std::uint8_t hand_kind) {
    switch (std::min<std::uint8_t>(hand_kind, 9)) {
    case 0: return 145;
    case 1: case 3: case 5: return 205;
    case 2: case 4: case 6: return 235;
    default: return 0;
    }
}

// Picks the nearest player or monster within reach, or an empty target. Since a later candidate
// must be strictly closer, a tie goes to the earlier one, and to a player over a monster. The
// monster pointer refers into the caller's span, so that storage must outlive the result.
HitTarget choose_hit_target(double x, double y, double z, double yaw_degrees, double reach,
                            std::span<const HitPlayerCandidate> players, std::span<const MonsterHitCandidate> monsters) {
    const double yaw = yaw_degrees * 0.017453292519943295;
    // Planar distance when the candidate is finite, level enough and in front beyond 70 units.
    auto distance = [&](double cx, double cy, double cz) -> std::optional<double> {
        const double dx = cx - x, dy = cy - y, dz = cz - z;
        const double d = std::sqrt(dx * dx + dy * dy);
        if (!std::isfinite(d) || std::fabs(dz) > 150) return std::nullopt;
        // Up to 70 units the direction is ignored, and this also keeps d = 0 out of the division.
        // Beyond that the cosine between view and target must not be negative: at yaw 0 a target
        // 100 units straight behind gives -1 and is dropped, while one 60 units behind still
        // counts.
        if (d > 70) {
            const double facing = std::sin(yaw) * dy / d + std::cos(yaw) * dx / d;
            if (!std::isfinite(facing) || facing < 0) return std::nullopt;
        }
        return d;
    };
    HitTarget target;
    double best = std::numeric_limits<double>::max();
    for (const HitPlayerCandidate& p : players) {
        const auto d = distance(p.x, p.y, p.z);
        if (d && *d <= reach && *d < best) {
            best = *d;
            target.player = p.id;
        }
    }
    for (const MonsterHitCandidate& m : monsters) {
        // Skips monsters without an id or a known kind, those in state 4, and those whose flags do
        // not have bit 0x01 set with 0x10 clear: flags 0x01 pass, 0x11 and 0x00 do not.
        if (m.id == 0 || !m.kind_known || (m.flags & 0x11) != 1 || m.state == 4) continue;
        const auto d = distance(m.x, m.y, m.z);
        // A monster's radius extends the reach. With reach 205 and radius 40, a monster at 240 is
        // hit, while a player at 240 is out of range.
        if (d && *d <= reach + m.hit_radius && *d < best) {
            best = *d;
            target.monster = &m;
            target.player = 0;
        }
    }
    return target;
}

// Chooses a target around the pawn's current pose and sends either a monster hit or a player hit,
// never both. False covers a failed send as well as the plain case of nobody in reach.
bool send_hit_intent(ServerSession& session, LocalCombatState& s, UObject* pawn, std::uint32_t action_id,
                     const MonsterCandidateSource& monster_source) {
    if (!session.combat_visual || !session.connected || !is_live_object(pawn) || session.player_id == 0 || action_id == 0 ||
        !session.peer_connected()) {
        return false;
    }
    const double reach = melee_reach(s.activeHandKind);
    if (reach <= 0) return false;
    try {
        const std::optional<LocalPose> at = read_pawn_root_pose(pawn);
        if (!at) return false;
        std::vector<HitPlayerCandidate> players;
        for (std::uint32_t id : session.list_remote_player_ids()) {
            RemotePlayerState* record = session.registry.find_player_state(id);
            auto* proxy = record != nullptr ? static_cast<UObject*>(record->proxy_actor) : nullptr;
            // A remote player without a live proxy or a readable pose is left out of the choice
            // and does not stop the hit.
            if (!is_live_object(proxy)) continue;
            if (const std::optional<LocalPose> there = read_pawn_root_pose(proxy)) players.push_back({id, there->x, there->y, there->z});
        }
        std::vector<MonsterHitCandidate> monsters;
        if (monster_source) monster_source(monsters);
        const HitTarget target = choose_hit_target(at->x, at->y, at->z, at->yaw, reach, players, monsters);
        const std::uint64_t now = session.services().tick_ms();
        if (target.monster != nullptr) {
            // Points into the local `monsters` vector, which must stay unchanged until the packet
            // has been built.
            const MonsterHitCandidate& m = *target.monster;
            auto b = with_header<51>(MessageType::MonsterHitIntent);
            put(b, 7, session.player_id);
            put(b, 11, ++s.monsterHitSequence);
            put(b, 15, now);
            put(b, 23, m.id);
            put(b, 31, action_id);
            b[35] = 1;
            b[36] = std::min<std::uint8_t>(s.activeHandKind, 6);
            put(b, 37, m.x);
            put(b, 41, m.y);
            put(b, 45, m.z);
            if (!send_counted(session, b)) return false;
            ++s.monsterHitsSent;
            s.hitStatus = u"monster-hit-intent-sent";
            return true;
        }
        if (target.player == 0) return false;
        auto b = with_header<31>(MessageType::HitRequest);
        put(b, 7, session.player_id);
        put(b, 11, target.player);
        put(b, 15, ++s.playerHitSequence);
        put(b, 19, action_id);
        put(b, 23, now);
        if (!send_counted(session, b)) return false;
        ++s.playerHitsSent;
        s.hitStatus = u"hit-request-sent";
        return true;
    } catch (...) {
        s.hitStatus = u"hit-request-client-validation-failed";
        return false;
    }
}

// Adds up the positive finite values of the weapon's m_DamageBase map and caps the sum at 10000.
// Values of 30, -5, NaN and 12 give 42. A weapon that is not live, lacks the map or has an
// unexpected layout gives 0.
float read_weapon_damage_base(UObject* weapon) {
    if (!is_live_object(weapon)) return 0;
    try {
        auto* map = CastField<FMapProperty>(find_property_in_chain(weapon, u"m_DamageBase"));
        // The values are copied as 4-byte floats, so the map's value size has to be 4 and the
        // property has to lie inside the object.
        if (map == nullptr || map->GetValueProp()->GetSize() != 4 || !property_fits_in_buffer(map, weapon->GetClassPrivate()->GetPropertiesSize()))
            return 0;
        FScriptMapHelper helper(map, map->ContainerPtrToValuePtr<void>(weapon));
        if (helper.Num() > 64 || helper.GetMaxIndex() > 256) return 0;
        float sum = 0;
        // Script maps can have holes, so the loop runs to the highest index and skips invalid
        // ones; stopping at Num() could miss the last entries.
        for (std::int32_t i = 0; i < helper.GetMaxIndex(); ++i) {
            if (!helper.IsValidIndex(i)) continue;
            float v;
            std::memcpy(&v, helper.GetValuePtr(i), 4);
            if (std::isfinite(v) && v > 0) sum += v;
        }
        return std::clamp(sum, 0.0f, 10000.0f);
    } catch (...) {
        return 0;
    }
}

namespace {

// Steps 2-6 of the report: what the hands and the inventory hold.
void read_back_equipment(LocalCombatState& s, UObject* pawn, std::int32_t life_revision, std::uint64_t now) {
    // These fields are rebuilt on each pass. The equipped item is not cleared here, because the
    // end of this function may decide to keep it.
    EquipmentReadback& r = s.readback;
    r.carryHasVisual = r.isPickaxe = false;
    r.carriedCategory = r.handKind = 0;
    UObject* definition = is_live_object(s.combatModule) ? call_ufunction_returning_object(s.combatModule, u"GetEquipedWeaponDefinition") : nullptr;
    UObject* carry = read_object_property(pawn, u"m_CarryComponent");
    // Stays true only if both the component and its visual came from their properties. A visual
    // obtained through the function fallbacks is still classified by name, but yields no
    // consumable id or handle.
    bool visual_is_property = is_live_object(carry);
    if (!is_live_object(carry)) carry = call_ufunction_returning_object(pawn, u"GetCarryComponent");
    UObject* visual = nullptr;
    if (is_live_object(carry)) {
        visual = read_object_property(carry, u"m_EquippedItem");
        if (!is_live_object(visual)) {
            visual_is_property = false;
            visual = call_ufunction_returning_object(carry, u"GetItemVisual");
        }
    }
    r.carryHasVisual = is_live_object(visual);
    r.carriedConsumableId = 0;
    r.carriedConsumableHandle = 0;
    if (r.carryHasVisual) {
        const std::u16string name = lowercase_wide(visual->GetFullName());
        r.isPickaxe = name.find(u"pickaxe") != std::u16string::npos;
        r.carriedCategory = classify_consumable_name(name);
        // The visual's item, when the carry holds it as its own property: a consumable by name.
        UObject* item = visual_is_property ? read_object_property(visual, u"Item") : nullptr;
        if (is_live_object(item)) {
            if (const std::uint8_t category = classify_consumable_name(lowercase_wide(item->GetFullName()))) {
                r.carriedCategory = category;
                r.carriedConsumableId = item_id_of_class(item);
                // Id and handle are set together or both left at 0, so a reader who finds one can
                // count on the other.
                r.carriedConsumableHandle = r.carriedConsumableId != 0 ? make_weak_object_handle(visual) : 0;
                if (r.carriedConsumableHandle == 0) r.carriedConsumableId = 0;
            }
        }
    }
    if (!is_live_object(definition) && is_live_object(carry)) definition = call_ufunction_returning_object(carry, u"GetEquippedItemDefinition");
    r.equippedDefinitionValid = is_live_object(definition);
    std::uint32_t definition_id = 0;
    std::uint8_t definition_kind = 0;
    if (r.equippedDefinitionValid) {
        const std::u16string name = lowercase_wide(definition->GetFullName());
        if (name.find(u"pickaxe") != std::u16string::npos) r.isPickaxe = true;
        if (std::uint8_t c = classify_consumable_name(name)) r.carriedCategory = c;
        definition_id = item_id_of_class(definition);
        definition_kind = kind_of_object(definition, definition_id);
        r.handKind = definition_kind;
        // A recognised rune makes the hand kind 9 and stamps the spell. A definition of kind 9
        // whose name is not recognised keeps the earlier spell, and any other kind clears it.
        if (std::uint16_t spell = classify_rune_visual(name)) {
            r.handKind = 9;
            r.spellKind = spell;
            r.spellKindMs = now;
        } else if (r.handKind != 9) {
            r.spellKind = 0;
        }
    }
    r.carriedItemId = s.torchInHand ? kTorchItemId : definition_id;

    UObject* inventory = call_ufunction_returning_object(pawn, u"GetInventory");
    const bool inventory_read = is_live_object(inventory);
    UObject* melee = nullptr;
    UObject* ranged = nullptr;
    if (inventory_read) {
        // The weapon read-back's reader, so that a bow the ranged query does not list is seen too.
        // Its texts are not wanted here; it keeps the resolved bow and crossbow classes between calls.
        static ReadbackDiagnostics definitions;
        // The result is not needed: after a failure the outputs still hold what was found, so a
        // melee weapon read before a failed ranged lookup is used, and a null counts as an empty
        // slot.
        read_equipped_weapon_definitions(inventory, definitions, melee, ranged);
    }
    const std::uint32_t melee_id = is_live_object(melee) ? item_id_of_class(melee) : 0;
    const std::uint32_t ranged_id = is_live_object(ranged) ? item_id_of_class(ranged) : 0;
    const std::uint8_t melee_kind = kind_of_object(melee, melee_id), ranged_kind = kind_of_object(ranged, ranged_id);
    const bool melee_usable = melee_id != 0 && melee_id != kTorchItemId && melee_kind != 0 && melee_kind != 9;
    const bool ranged_usable = ranged_id != 0 && (ranged_kind == 7 || ranged_kind == 8);
    // Saved before being overwritten, because the choice below tells a newly equipped weapon by
    // its changed id.
    const std::uint32_t previous_melee = r.meleeItemId, previous_ranged = r.rangedItemId;
    r.meleeItemId = melee_usable ? melee_id : 0;
    r.rangedItemId = ranged_usable ? ranged_id : 0;

    UObject* chosen = nullptr;
    std::uint32_t id = 0;
    std::uint8_t kind = 0;
    // Chooses the weapon to report, in falling priority: the torch in hand, the definition in the
    // hands while a visual is carried, then the inventory's melee slot, then its ranged slot. With
    // empty hands and both slots usable, the melee weapon is reported.
    if (s.torchInHand && r.carriedItemId == kTorchItemId) {
        id = kTorchItemId;
        kind = 5;
    } else if (r.carryHasVisual && r.equippedDefinitionValid && definition_id != kTorchItemId && definition_kind != 0 && definition_kind != 9) {
        // The kind in the hands selects the slot, and the inventory's own item of that slot is
        // preferred. A definition of kind 7 with a usable ranged slot reports the ranged slot's
        // item; without one the definition itself is reported.
        if ((definition_kind == 7 || definition_kind == 8) && ranged_usable) chosen = ranged, id = ranged_id, kind = ranged_kind;
        else if (definition_kind != 7 && definition_kind != 8 && melee_usable) chosen = melee, id = melee_id, kind = melee_kind;
        else chosen = definition, id = definition_id, kind = definition_kind;
    } else if (melee_usable && melee_id != previous_melee) {
        chosen = melee, id = melee_id, kind = melee_kind;
    } else if (ranged_usable && ranged_id != previous_ranged && !melee_usable) {
        chosen = ranged, id = ranged_id, kind = ranged_kind;
    } else if (melee_usable) {
        chosen = melee, id = melee_id, kind = melee_kind;
    } else if (ranged_usable) {
        chosen = ranged, id = ranged_id, kind = ranged_kind;
    }
    // The marker of a confirmed weapon clear holds while the character, its life and the empty
    // hands it was set for stay.
    LocalCombatState::ClearedWeapons& cleared = s.clearedWeapons;
    if (cleared.confirmed && (cleared.pawn != pawn || cleared.lifeRevision != life_revision || melee_usable || ranged_usable))
        cleared.confirmed = false;
    // With the marker still set both slots are known to be unusable, so a weapon chosen above came
    // from the hands. It is dropped, and a visual that lingers after the clear cannot bring the
    // weapon back into the report.
    if (cleared.confirmed && !s.torchInHand && kind != 9) {
        r.meleeItemId = r.rangedItemId = r.equippedItemId = 0;
        r.equippedWeaponKind = 0;
        r.equippedValid = false;
        r.weaponDamage = 0;
    } else if (id != 0 && kind != 0) {
        r.equippedItemId = id;
        r.equippedWeaponKind = kind;
        r.equippedValid = true;
        r.readbackMs = now;
        if (is_live_object(chosen)) r.weaponDamage = read_weapon_damage_base(chosen);
    } else if (r.equippedItemId != 0 && r.equippedItemId != kTorchItemId && r.equippedWeaponKind != 0 && r.equippedWeaponKind != 9) {
        r.equippedValid = true;
        ++r.keptReadbacks;
    } else if (inventory_read) {
        // Emptied only if the inventory could be read; with an unreadable one the previous fields
        // stay as they are.
        r.equippedItemId = 0;
        r.equippedWeaponKind = 0;
        r.equippedValid = false;
        r.weaponDamage = 0;
    }
}

// Copies the attribute values into the state. A missing component, set or attribute leaves the
// earlier value in place, so one unreadable attribute does not zero the report.
void read_attributes(ServerSession& session, LocalCombatState& s, UObject* pawn) {
    UObject* component = call_ufunction_returning_object(pawn, u"GetAbilitySystemComponent");
    if (!is_live_object(component)) return;
    UObject* health = find_array_object_by_name(component, u"SpawnedAttributes", u"AttributeSet_Health");
    UObject* strength = find_array_object_by_name(component, u"SpawnedAttributes", u"AttributeSet_Strength");
    UObject* dexterity = find_array_object_by_name(component, u"SpawnedAttributes", u"AttributeSet_Dexterity");
    UObject* armor = find_array_object_by_name(component, u"SpawnedAttributes", u"AttributeSet_Armor");
    const AuthoritativeHealth& pending = session.authoritative_health;
    // While the server's health waits to be confirmed, the report carries the server's pair.
    if (auto v = read_attribute_current_value(health, u"Health")) {
        // rawHealth keeps the game's own number beside the reported one: with 80 read and a
        // pending server target of 50, rawHealth is 80 and health is 50.
        s.rawHealth = *v;
        s.health = pending.pending ? pending.target : *v;
    }
    if (auto v = read_attribute_current_value(health, u"MaxHealth")) s.maxHealth = pending.pending ? pending.target_max : *v;
    auto take = [](float& field, std::optional<float> v) {
        if (v) field = *v;
    };
    take(s.damageMultiplier, read_attribute_current_value(health, u"DamageMultiplier"));
    take(s.strength, read_attribute_current_value(strength, u"Strength"));
    take(s.dexterity, read_attribute_current_value(dexterity, u"Dexterity"));
    take(s.resistBlunt, read_attribute_current_value(armor, u"Resistance_Blunt"));
    take(s.resistEdge, read_attribute_current_value(armor, u"Resistance_Edge"));
    take(s.resistPoint, read_attribute_current_value(armor, u"Resistance_Point"));
}

}  // namespace

// Refreshes the state and sends it, at most once per interval unless forced. A skipped call reads
// nothing, so the read-back behind build_equipment_state ages with it. Without a connection the
// refresh still happens before the call reports failure.
StatsSendResult send_combat_stats(ServerSession& session, LocalCombatState& s, UObject* pawn, bool force) {
    if (!is_live_object(pawn)) return StatsSendResult::failed;
    const std::uint64_t now = session.services().tick_ms();
    // Polls four times a second until an equipment packet has gone out and a valid weapon is
    // known, then once a second. A lastStatsSendMs of 0 means nothing was sent yet and skips the
    // wait.
    const std::uint64_t interval = s.equipmentSent.valid && s.readback.equippedValid ? 1000 : 250;
    if (!force && s.lastStatsSendMs != 0 && now - s.lastStatsSendMs < interval) return StatsSendResult::skipped;
    try {
        read_back_equipment(s, pawn, static_cast<std::int32_t>(session.local_life.lifeStateRevision), now);
        read_attributes(session, s, pawn);
        // The bounds are written back into the state, so other readers see the same numbers as the
        // packet. Maximum health is held at 1 or more.
        s.health = clamp_finite(s.health, 0, 100000);
        s.maxHealth = clamp_finite(s.maxHealth, 1, 100000);
        s.damageMultiplier = clamp_finite(s.damageMultiplier, 0, 10);
        for (float* v : {&s.strength, &s.dexterity, &s.resistBlunt, &s.resistEdge, &s.resistPoint}) *v = clamp_finite(*v, 0, 10000);
        if (!session.connected || session.player_id == 0 || !session.peer_connected()) return StatsSendResult::failed;
        auto b = with_header<55>(MessageType::CombatStats);
        put(b, 7, session.player_id);
        put(b, 11, ++s.statsSequence);
        put(b, 15, now);
        const float values[] = {s.health, s.maxHealth, s.damageMultiplier, s.strength, s.dexterity, s.resistBlunt, s.resistEdge, s.resistPoint};
        // Eight floats from offset 23 end at 23 + 32 = 55, exactly the packet's size; a ninth
        // value needs a larger packet.
        for (std::size_t i = 0; i < 8; ++i) put(b, 23 + 4 * i, values[i]);
        if (!send_counted(session, b)) return StatsSendResult::failed;
        // Set after a successful send only, so a failed one does not start the wait and the next
        // call may try again.
        s.lastStatsSendMs = now;
        ++s.statsSent;
        return StatsSendResult::sent;
    } catch (...) {
        s.combatStatus = u"combat-stats-read-or-send-failed";
        return StatsSendResult::failed;
    }
}

// Calls a function of the animation instance that takes a montage and returns a float, such as
// Montage_GetPosition. Empty means that the call could not be made, which is different from a
// returned 0.
std::optional<float> call_montage_query(UObject* instance, UObject* montage, std::u16string_view name) {
    if (!is_live_object(instance) || !is_live_object(montage)) return std::nullopt;
    try {
        UFunction* function = instance->GetFunctionByNameInChain(std::u16string(name).c_str());
        if (function == nullptr) return std::nullopt;
        const std::int32_t size = function->GetParmsSize();
        if (size < 1 || size > 128) return std::nullopt;
        std::vector<std::uint8_t> block(static_cast<std::size_t>(size), 0);
        FProperty* parameter = nullptr;
        // The parameter is found by its name and not by its position, then checked to leave room
        // for an 8-byte pointer in the block.
        for (auto* p = first_function_property(function); p != nullptr; p = next_function_property(p))
            if (p->GetName() == u"Montage") parameter = p;
        if (parameter == nullptr || parameter->GetOffset_Internal() < 0 || parameter->GetOffset_Internal() + 8 > size) return std::nullopt;
        std::memcpy(block.data() + parameter->GetOffset_Internal(), &montage, 8);
        if (!try_process_event(instance, function, block.data())) return std::nullopt;
        const auto raw = read_return_value_u32(function, block.data());
        if (!raw) return std::nullopt;
        float value = 0.0f;
        // The helper returns the 32 raw bits of the result; copying them gives back the float,
        // where a numeric conversion would change the value.
        std::memcpy(&value, &*raw, sizeof value);
        return value;
    } catch (...) {
        return std::nullopt;
    }
}

}  // namespace VekMP
