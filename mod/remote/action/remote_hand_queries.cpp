// What a remote player holds ready, from the messages stored in its record: a readied rune (its
// weapon loadout) and a drawn bow or crossbow (its ranged sync).
#include <cstring>

#include "mod/items/catalogue/weapon_kinds.hpp"
#include "mod/remote/action/remote_action.hpp"

namespace VekMP {

namespace {

template <std::size_t N, typename T>
T field(const MessageCopy<N>& m, std::size_t at) {
    T value;
    std::memcpy(&value, m.data() + at, sizeof value);
    return value;
}

}  // namespace

bool remote_spell_cast_active(const RemotePlayerState& r) {
    const std::uint32_t player = field<33, std::uint32_t>(r.weapon_loadout, 7);
    return player != 0 && player == r.player_id && field<33, std::uint16_t>(r.weapon_loadout, 23) != 0 &&
           (field<33, std::uint16_t>(r.weapon_loadout, 27) & 0x2) != 0;
}

bool remote_ranged_hand_active(const RemotePlayerState& r) {
    // The hand state the ranged hand edges resolved decides; without one, the ranged sync.
    if (r.handStateKnown) return r.handStateInHand && (r.handStateKind == 7 || r.handStateKind == 8);
    const std::uint32_t player = field<95, std::uint32_t>(r.ranged_sync, 7);
    const std::uint8_t kind = r.ranged_sync[51], flags = r.ranged_sync[55];
    return player != 0 && player == r.player_id && (kind == 7 || kind == 8) && (flags & 0x2) != 0;
}

std::uint8_t remote_ranged_hand_kind(const RemotePlayerState& r) { return r.handStateKnown ? r.handStateKind : r.ranged_sync[51]; }

std::uint8_t current_weapon_kind(const RemotePlayerState& r) {
    if (remote_spell_cast_active(r)) return 9;
    if (remote_ranged_hand_active(r)) {
        const std::uint8_t kind = remote_ranged_hand_kind(r);
        if (kind == 7 || kind == 8) return kind;
    }
    return held_weapon_kind(r);
}

std::uint8_t remote_equipment_presentation_class(const RemotePlayerState& r) {
    return equipment_presentation_class(r.equipmentWeapon, r.equipmentInHand, remote_spell_cast_active(r), remote_ranged_hand_active(r),
                                        remote_ranged_hand_kind(r));
}

}  // namespace VekMP
