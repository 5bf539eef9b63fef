/*
 * Answers three independent questions from plain values and stored message bytes, keeping no state
 * between calls. The ranged choice and the weapon kind both read the raw ranged state and sync
 * records through the fixed offsets below, since the same field sits at a different place in each
 * of the two layouts.
 */
#include "mod/local/action_lookups.hpp"

#include <bit>
#include <cstring>

#include "mod/session/handlers/body.hpp"
#include "mod/session/remote_player_state.hpp"

namespace VekMP {

namespace {

using handlers::get;

bool ranged_kind(std::uint8_t kind) { return kind == 7 || kind == 8; }

// Offsets of the two stored messages.
constexpr std::size_t kStateKind = 39, kStateDisposition = 41, kStateFlags = 45, kStateItem = 47;
constexpr std::size_t kSyncKind = 51, kSyncFlags = 55, kSyncItem = 59;
constexpr std::uint8_t kRefused = 2;

}  // namespace

MechanismActionWindow mechanism_action_window(std::uint8_t kind, std::uint8_t state, bool loop) {
    const bool late = state == 21 || state == 22;
    if (kind == 9) {
        // The window ends are given as exact float bits, and the duration is the window's length
        // in whole milliseconds. These bits are about 40.133 and 42.133 seconds, hence 2000; the
        // looping window runs from 19.0 to about 23.133, hence 4133.
        if (late) return {std::bit_cast<float>(0x42208885u), std::bit_cast<float>(0x42288885u), 2000, 0};
        if (loop) return {19.0f, std::bit_cast<float>(0x41B91111u), 4133, 1};
        return {0.0f, std::bit_cast<float>(0x3FF77777u), 1933, 0};
    }
    if (late) return {};
    if (kind == 7) return {0.0f, 3.0f, 3000, 0};
    if (kind == 8) return {0.0f, 1.5f, 1500, 0};
    return {};
}

RangedVisualState select_ranged_visual_state(std::uint32_t player_id, const std::array<std::uint8_t, 91>& state,
                                             const std::array<std::uint8_t, 95>& sync, bool prefer_local, std::uint8_t local_kind,
                                             std::uint16_t local_flags, bool local_extra, std::uint32_t local_value) {
    // A player id of 0 is turned away first, because a record whose id bytes are still zero would
    // otherwise match it.
    const bool from_state = player_id != 0 && get<std::uint32_t>(state.data(), 7) == player_id &&
                            ranged_kind(state[kStateKind]) && state[kStateDisposition] != kRefused;
    const bool from_sync = player_id != 0 && get<std::uint32_t>(sync.data(), 7) == player_id && ranged_kind(sync[kSyncKind]);
    const bool local = prefer_local && ranged_kind(local_kind);
    RangedVisualState r;
    // The state goes before the sync, but a preferred local kind must agree with it. With local
    // kind 8, a stored state of kind 7 is passed over and a sync of kind 8 is used.
    if (from_state && (!local || state[kStateKind] == local_kind)) {
        const std::uint8_t* b = state.data();
        r = {state[kStateKind], get<std::uint16_t>(b, kStateFlags), get<std::uint32_t>(b, kStateItem),
             get<std::uint64_t>(b, 19), kRangedFromState};
        if (r.value == 0 && from_sync && sync[kSyncKind] == r.kind) r.value = get<std::uint32_t>(sync.data(), kSyncItem);
    } else if (from_sync && (!local || sync[kSyncKind] == local_kind)) {
        const std::uint8_t* b = sync.data();
        r = {sync[kSyncKind], get<std::uint16_t>(b, kSyncFlags), get<std::uint32_t>(b, kSyncItem),
             get<std::uint64_t>(b, 19), kRangedFromSync};
    } else if (local) {
        r.kind = local_kind;
        r.value = local_value;
        r.source = kRangedFromLocal;
    }
    // The caller's own values replace only the two low flag bits; the higher bits stay as the
    // chosen message had them.
    if (local && r.kind == local_kind) {
        r.flags = static_cast<std::uint16_t>(r.flags & ~0x3u);
        if (local_flags != 0) r.flags |= 1;
        if (local_flags != 0 && local_extra) r.flags |= 2;
        if (r.value == 0) r.value = local_value;
    }
    return r;
}

std::uint8_t record_weapon_kind(const RemotePlayerState* r, bool spell_cast_active, bool ranged_hand_active) {
    if (r == nullptr) return 0;
    if (spell_cast_active) return 9;
    if (ranged_hand_active) {
        // The sync's kind once one was stored for the player, else the ranged state's.
        const bool sync_received = get<std::uint32_t>(r->ranged_sync.data(), 7) != 0;
        const std::uint8_t kind = sync_received ? r->ranged_sync[kSyncKind] : r->ranged_state[kStateKind];
        if (ranged_kind(kind)) return kind;
    }
    // An equipment sequence of 0 means no equipment state was stored, so the kind is 0.
    return r->equipmentSequence != 0 ? r->equippedWeapon : 0;
}

}  // namespace VekMP
