// The mechanism interaction windows, the choice of a player's ranged weapon state and the weapon
// kind of a player record.
#include <gtest/gtest.h>

#include <bit>
#include <cstring>

#include "mod/local/action_lookups.hpp"
#include "mod/session/remote_player_state.hpp"

using namespace VekMP;

namespace {

// The argument's type sets how many bytes are written, so callers pass exactly sized integers or
// floats. memcpy is needed because offsets such as 7, 19 and 47 are unaligned for their types.
// There is no bounds check: offset plus size must stay within N.
template <std::size_t N, typename T>
void put(std::array<std::uint8_t, N>& b, std::size_t offset, T value) {
    std::memcpy(b.data() + offset, &value, sizeof value);
}

// Start and end are seconds compared by bit pattern, so even a last-bit rounding change fails. The
// duration is their difference in milliseconds: kind 9, state 20 with loop runs from 19.0 to about
// 23.1333, giving 4133. That row alone expects the loop flag; kind 9, state 22 also passes loop as
// true yet expects 0. Combinations with no window expect all zeros.
TEST(ActionLookups, MechanismActionWindows) {
    struct Case {
        std::uint8_t kind, state;
        bool loop;
        std::uint32_t start_bits, end_bits, duration;
        std::uint8_t loop_flag;
    };
    const std::uint32_t zero = 0, three = std::bit_cast<std::uint32_t>(3.0f), one_half = std::bit_cast<std::uint32_t>(1.5f);
    const Case cases[] = {
        {9, 21, false, 0x42208885, 0x42288885, 2000, 0}, {9, 22, true, 0x42208885, 0x42288885, 2000, 0},
        {9, 20, true, std::bit_cast<std::uint32_t>(19.0f), 0x41B91111, 4133, 1}, {9, 20, false, zero, 0x3FF77777, 1933, 0},
        {7, 20, true, zero, three, 3000, 0},  {8, 20, false, zero, one_half, 1500, 0},
        {7, 21, false, zero, zero, 0, 0},     {8, 22, true, zero, zero, 0, 0},
        {4, 20, false, zero, zero, 0, 0},
    };
    for (const Case& c : cases) {
        const MechanismActionWindow w = mechanism_action_window(c.kind, c.state, c.loop);
        // The int casts make the message print numbers, since a uint8_t would be streamed as a
        // character.
        EXPECT_EQ(std::bit_cast<std::uint32_t>(w.start), c.start_bits) << int(c.kind) << "/" << int(c.state);
        EXPECT_EQ(std::bit_cast<std::uint32_t>(w.end), c.end_bits) << int(c.kind) << "/" << int(c.state);
        EXPECT_EQ(w.duration_ms, c.duration) << int(c.kind) << "/" << int(c.state);
        EXPECT_EQ(w.loop, c.loop_flag) << int(c.kind) << "/" << int(c.state);
    }
}

// A ranged state (type 41: weapon at 39, disposition at 41, flags at 45, item at 47) and a ranged
// sync (type 48: weapon at 51, flags at 55, item at 59), both with the time at 19.
std::array<std::uint8_t, 91> state_of(std::uint32_t player, std::uint8_t kind, std::uint8_t disposition, std::uint16_t flags,
                                      std::uint32_t item) {
    // Zero filling matters because bytes not written below must read as zero. The differing times,
    // 1111 here and 2222 in sync_of, let a test tell which buffer a result came from.
    std::array<std::uint8_t, 91> s{};
    put(s, 7, player);
    put(s, 19, std::uint64_t{1111});
    s[39] = kind;
    s[41] = disposition;
    put(s, 45, flags);
    put(s, 47, item);
    put(s, 51, 0.5f);  // a float of the state where the sync keeps its weapon
    return s;
}
std::array<std::uint8_t, 95> sync_of(std::uint32_t player, std::uint8_t kind, std::uint16_t flags, std::uint32_t item) {
    std::array<std::uint8_t, 95> s{};
    put(s, 7, player);
    put(s, 19, std::uint64_t{2222});
    s[51] = kind;
    put(s, 55, flags);
    put(s, 59, item);
    return s;
}

// Expected values run kind, flags, item, time, source. Source is 0x101 for the state, 0x102 for
// the sync, 0x103 for local values alone and 0 for no result. A buffer counts only if its player
// matches the requested one, and a state also needs an accepting disposition: 1 passes, 2 does
// not.
TEST(ActionLookups, RangedVisualStateChoice) {
    struct Case {
        const char* what;
        std::array<std::uint8_t, 91> state;
        std::array<std::uint8_t, 95> sync;
        bool prefer_local;
        std::uint8_t local_kind;
        std::uint16_t local_flags;
        bool local_extra;
        RangedVisualState expected;
    };
    // With prefer_local, the low two flag bits come from the local side and the rest from the
    // chosen buffer. In the row with local kind 8, the sync's 0x80 gains bit 0 from local flags 1
    // and bit 1 from local_extra, giving 0x83. With local flags 0, local_extra adds nothing, so
    // 0x83 drops to 0x80.
    const Case cases[] = {
        {"the state first", state_of(5, 7, 1, 0x83, 70), sync_of(5, 7, 0x81, 71), false, 0, 0, false, {7, 0x83, 70, 1111, 0x101}},
        {"a state without item takes the sync's", state_of(5, 7, 1, 0x83, 0), sync_of(5, 7, 0x81, 71), false, 0, 0, false,
         {7, 0x83, 71, 1111, 0x101}},
        {"a state without item ignores the item of a sync of the other kind", state_of(5, 7, 1, 0x83, 0), sync_of(5, 8, 0x81, 71), false, 0, 0,
         false, {7, 0x83, 0, 1111, 0x101}},
        {"another player's state is ignored", state_of(6, 7, 1, 0x83, 70), sync_of(5, 8, 0x81, 71), false, 0, 0, false,
         {8, 0x81, 71, 2222, 0x102}},
        {"a refused state is ignored", state_of(5, 7, 2, 0x83, 70), sync_of(5, 7, 0x81, 71), false, 0, 0, false, {7, 0x81, 71, 2222, 0x102}},
        {"a state of the other kind yields to the local kind", state_of(5, 7, 1, 0x83, 70), sync_of(5, 8, 0x80, 71), true, 8, 1, true,
         {8, 0x83, 71, 2222, 0x102}},
        {"local values alone", state_of(5, 0, 1, 0, 0), sync_of(0, 7, 0, 0), true, 7, 1, false, {7, 0x01, 99, 0, 0x103}},
        {"local flags replace bits 0 and 1", state_of(5, 7, 1, 0x83, 0), sync_of(5, 8, 0, 0), true, 7, 0, true, {7, 0x80, 99, 1111, 0x101}},
        {"nothing", state_of(0, 7, 1, 0x83, 70), sync_of(0, 7, 0, 0), false, 7, 1, false, {0, 0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        // The final 99 is the local item, expected only where prefer_local is set and no usable
        // buffer supplies an item.
        const RangedVisualState r = select_ranged_visual_state(5, c.state, c.sync, c.prefer_local, c.local_kind, c.local_flags, c.local_extra, 99);
        EXPECT_EQ(r.kind, c.expected.kind) << c.what;
        EXPECT_EQ(r.flags, c.expected.flags) << c.what;
        EXPECT_EQ(r.value, c.expected.value) << c.what;
        EXPECT_EQ(r.value64, c.expected.value64) << c.what;
        EXPECT_EQ(r.source, c.expected.source) << c.what;
    }
    // Player 0 must never match, otherwise a zeroed buffer would pass as that player's data.
    EXPECT_EQ(select_ranged_visual_state(0, state_of(0, 7, 1, 0, 1), sync_of(0, 7, 0, 1), false, 0, 0, false, 0).source, 0);
}

// The steps build on one record, so their order matters: each expectation relies on the fields set
// before it.
TEST(ActionLookups, RecordWeaponKind) {
    auto record = std::make_unique<RemotePlayerState>();
    init_player_state(*record, 5);
    EXPECT_EQ(record_weapon_kind(nullptr, true, true), 0);
    record->equippedWeapon = 2;
    EXPECT_EQ(record_weapon_kind(record.get(), false, false), 0);  // no equipment state yet
    record->equipmentSequence = 3;
    EXPECT_EQ(record_weapon_kind(record.get(), false, false), 2);
    // The second argument wins over the ranged hand and the equipped weapon, giving 9.
    EXPECT_EQ(record_weapon_kind(record.get(), true, true), 9);
    // The ranged hand: the ranged state's kind until a sync was stored, then the sync's.
    record->ranged_state = state_of(5, 8, 1, 0x83, 1);
    EXPECT_EQ(record_weapon_kind(record.get(), false, true), 8);
    record->ranged_sync = sync_of(5, 7, 0x81, 1);
    EXPECT_EQ(record_weapon_kind(record.get(), false, true), 7);
    // A stored sync of kind 0 still overrides the ranged state, so the result falls back to
    // equipped weapon 2 and not to the 8 still held in ranged_state.
    record->ranged_sync = sync_of(5, 0, 0x80, 0);  // the clear form
    EXPECT_EQ(record_weapon_kind(record.get(), false, true), 2);
}

}  // namespace
