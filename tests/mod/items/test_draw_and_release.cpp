// Draw and sheath transitions of remote weapons.
#include <gtest/gtest.h>

#include <optional>
#include <utility>
#include <vector>

#include "mod/items/catalogue/item_catalogue.hpp"
#include "mod/items/combat/draw_sheath.hpp"
#include "mod/items/remote/ranged_draw_transition.hpp"

using namespace VekMP;

namespace {

// Any id serves as long as it differs from kTorchItemId; the promotion test adds 1 to get a
// different item. The offsets expected of it follow the kind argument: a draw under kind 1 lasts
// 1233 ms, one under kind 2 lasts 1800 ms.
constexpr std::uint32_t kSword = 0x1234;

TEST(DrawSheath, ProvisionalStartThenPromotion) {
    RemoteDrawTransition r;
    DrawTransitionOutputs out;
    // Action id 0 makes the start provisional. Kind 2 puts the hand switch 391 ms, the sound 468
    // ms and the end 1800 ms after the start of 10000.
    update_authoritative_draw_sheath(r, out, kSword, true, 0, 10000, 2, 10000);
    EXPECT_TRUE(r.active);
    EXPECT_EQ(r.start_ms, 10000u);
    EXPECT_EQ(r.hand_switch_ms, 10391u);
    EXPECT_EQ(r.sound_ms, 10468u);
    EXPECT_EQ(r.end_ms, 11800u);
    EXPECT_EQ(out.visual_stage, u"draw-transition-started");
    EXPECT_TRUE(out.refresh);
    // The outputs are cleared before each further call, so that a text left by the previous call
    // cannot satisfy the next expectation.
    out = {};
    // The action's own start replaces the provisional one and moves the end with it: 10020 + 1800
    // = 11820. The clock, 10100, is still before that end, so the transition stays active.
    update_authoritative_draw_sheath(r, out, kSword, true, 77, 10020, 2, 10100);
    EXPECT_EQ(r.action_id, 77u);
    EXPECT_EQ(r.start_ms, 10020u);
    EXPECT_EQ(r.end_ms, 11820u);
    EXPECT_TRUE(r.active);
    EXPECT_EQ(out.visual_stage, u"draw-transition-authoritative-promoted");
    // The same action again changes nothing.
    const RemoteDrawTransition before = r;
    out = {};
    update_authoritative_draw_sheath(r, out, kSword, true, 77, 10020, 2, 10200);
    EXPECT_EQ(r.start_ms, before.start_ms);
    EXPECT_TRUE(out.visual_stage.empty());
    // A promotion that finds the transition over: the unplayed sound is expired.
    RemoteDrawTransition late;
    update_authoritative_draw_sheath(late, out, kSword, true, 0, 10000, 2, 10000);
    out = {};
    // With the start moved to 10020 the end is 11820, already past at 12000. The promotion
    // therefore closes the transition at once and marks the sound done, which keeps it from being
    // played late.
    update_authoritative_draw_sheath(late, out, kSword, true, 78, 10020, 2, 12000);
    EXPECT_FALSE(late.active);
    EXPECT_TRUE(late.sound_done);
    EXPECT_EQ(out.audio_stage, u"draw-sound-expired-authoritative");
    EXPECT_EQ(out.visual_stage, u"draw-transition-authoritative-complete");
}

TEST(DrawSheath, LateActionsFutureHintsTorchAndIgnoredKinds) {
    // The inputs come first, then the expected record. The ignored kinds expect zeros and an empty
    // stage because the fresh record must come back untouched.
    struct Case {
        const char* what;
        bool draw;
        std::uint32_t action, item;
        std::uint64_t hint, now;
        std::uint8_t kind;
        bool active;
        std::uint64_t start, hand_switch, end;
        bool sound_done;
        const char16_t* stage;
    };
    // Under kind 1 a draw switches hands after 300 ms and ends after 1233, a sheath after 500 and
    // 2000. The unequip thus ends at 3000, before the clock of 3100. The hint of 5000 is 1000 ms
    // ahead, so the start becomes 4000 and the end 5233. The torch switches after 266 ms and has
    // its sound marked done from the start.
    const Case cases[] = {
        {"unequip 2100 ms after its start", false, 5, kSword, 1000, 3100, 1, false, 1000, 1500, 3000, true,
         u"sheath-transition-authoritative-complete"},
        {"future hint starts now", true, 6, kSword, 5000, 4000, 1, true, 4000, 4300, 5233, false, u"draw-transition-started"},
        {"stale provisional hint starts now", true, 0, kSword, 1000, 5000, 1, true, 5000, 5300, 6233, false,
         u"draw-transition-started"},
        {"torch under kind 5", true, 0, kTorchItemId, 100, 100, 5, true, 100, 366, 1333, true, u"draw-transition-started"},
        {"bow is ignored", true, 9, kSword, 100, 100, 7, false, 0, 0, 0, false, u""},
        {"kind 12 is ignored", true, 9, kSword, 100, 100, 12, false, 0, 0, 0, false, u""},
    };
    for (const Case& c : cases) {
        RemoteDrawTransition r;
        DrawTransitionOutputs out;
        // The call takes its arguments in another order than the table's fields. They are mostly
        // plain integers, so a swapped hint and clock would still compile.
        update_authoritative_draw_sheath(r, out, c.item, c.draw, c.action, c.hint, c.kind, c.now);
        EXPECT_EQ(r.active, c.active) << c.what;
        EXPECT_EQ(r.start_ms, c.start) << c.what;
        EXPECT_EQ(r.hand_switch_ms, c.hand_switch) << c.what;
        EXPECT_EQ(r.end_ms, c.end) << c.what;
        EXPECT_EQ(r.sound_done, c.sound_done) << c.what;
        EXPECT_EQ(out.visual_stage, c.stage) << c.what;
    }
}

TEST(DrawSheath, HandSwitchTime) {
    RemoteDrawTransition r;
    DrawTransitionOutputs out;
    // The draw starts at 1000 under kind 1, so the hand switch falls at 1300; that millisecond
    // itself already counts as in the hand.
    update_authoritative_draw_sheath(r, out, kSword, true, 0, 1000, 1, 1000);
    EXPECT_FALSE(weapon_in_hand_at(r, true, 1299)) << "still at the hip";
    EXPECT_TRUE(weapon_in_hand_at(r, true, 1300));
    // The same record is reused for a sheath from 3000, whose switch falls at 3500. Until then the
    // weapon stays in the hand although the state passed in is already false.
    update_authoritative_draw_sheath(r, out, kSword, false, 0, 3000, 1, 3000);
    EXPECT_TRUE(weapon_in_hand_at(r, false, 3499));
    EXPECT_FALSE(weapon_in_hand_at(r, false, 3500));
    r.active = false;
    // At 3100 an active sheath would still answer true, so false here can only come from the state
    // passed in.
    EXPECT_FALSE(weapon_in_hand_at(r, false, 3100)) << "no transition: the equipment state decides";
}

// The bow or crossbow changes hands at the hand switch offset of its ranged draw transition; a
// transition that does not apply (any more) is dropped.
TEST(RangedDrawTransition, HandBySwitchOffsetAndExpiry) {
    // An empty hand means that the transition gives no answer, which is distinct from false, the
    // weapon on the back. In this table every empty answer goes with an inactive transition.
    struct Case {
        const char* what;
        bool active, draw;
        std::uint8_t transition_kind, shown_kind;
        std::uint32_t duration;
        std::uint64_t now;
        std::optional<bool> hand;
        bool still_active;
    };
    // Start 10000, hand switch 871, duration 2433 (the bow's draw).
    const Case cases[] = {
        {"draw: on the back before the switch", true, true, 7, 7, 2433, 10870, false, true},
        {"draw: in the hand at the switch", true, true, 7, 7, 2433, 10871, true, true},
        {"draw: at its start", true, true, 7, 7, 2433, 10000, false, true},
        {"sheath: in the hand before the switch", true, false, 7, 7, 2433, 10870, true, true},
        {"sheath: on the back at the switch", true, false, 7, 7, 2433, 10871, false, true},
        {"crossbow draw", true, true, 8, 8, 2433, 11000, true, true},
        {"kept until 150 ms after its end", true, true, 7, 7, 2433, 12582, true, true},
        {"dropped 150 ms after its end", true, true, 7, 7, 2433, 12583, std::nullopt, false},
        {"another weapon kind shown", true, true, 7, 8, 2433, 10900, std::nullopt, false},
        {"no ranged weapon shown", true, true, 7, 0, 2433, 10900, std::nullopt, false},
        {"a start still ahead", true, true, 7, 7, 2433, 9999, std::nullopt, false},
        {"no duration", true, true, 7, 7, 0, 10900, std::nullopt, false},
        {"not active", false, true, 7, 7, 2433, 10900, std::nullopt, false},
    };
    for (const Case& c : cases) {
        // Initialised by position: active, draw, kind, start, hand switch offset, duration. The
        // offset and duration count from the start and are not clock times.
        RangedDrawTransition t{c.active, c.draw, c.transition_kind, 10000, 871, c.duration};
        // The call itself clears the active flag when it drops the transition, so the flag is
        // checked only afterwards.
        EXPECT_EQ(ranged_draw_transition_hand(t, c.shown_kind, c.now), c.hand) << c.what;
        EXPECT_EQ(t.active, c.still_active) << c.what;
    }
}

}  // namespace

// A provisional transition (kind 2, sword, started at 10,000 by the equipment state) meets the
// relayed action: which fields the action may move and which texts it writes.
TEST(DrawSheath, PromotionKeepsWhatTheActionMustNotChange) {
    struct Case {
        const char* what;
        std::uint32_t item;        // the record's item when the action arrives
        std::uint64_t hint, now;   // the action's start and its arrival
        bool sound_played;         // the weapon sounds played the provisional sound meanwhile
        std::uint64_t start;
        bool active, sound_done, refresh;
        const char16_t* visual;
        const char16_t* audio;
    };
    // The hint of 10400 is 300 ms ahead of its arrival at 10100, beyond the 250 allowed, so the
    // start stays 10000. From 10020 the end is 11820: an arrival at 10600 finds the transition
    // running, one at 12000 finds it over.
    const Case cases[] = {
        {"matching action", kSword, 10020, 10100, false, 10020, true, false, true,
         u"draw-transition-authoritative-promoted", u""},
        {"another item starts afresh", kSword + 1, 10020, 10100, false, 10020, true, false, true,
         u"draw-transition-started", u""},
        {"a hint beyond 250 ms ahead keeps the stored start", kSword, 10400, 10100, false, 10000, true, false, true,
         u"draw-transition-authoritative-promoted", u""},
        {"a played sound stays played", kSword, 10020, 10600, true, 10020, true, true, true,
         u"draw-transition-authoritative-promoted", u""},
        {"over with its sound played: nothing expires", kSword, 10020, 12000, true, 10020, false, true, true,
         u"draw-transition-authoritative-complete", u""},
        {"over with its sound unplayed: the sound expires", kSword, 10020, 12000, false, 10020, false, true, true,
         u"draw-transition-authoritative-complete", u"draw-sound-expired-authoritative"},
    };
    for (const Case& c : cases) {
        RemoteDrawTransition r;
        DrawTransitionOutputs out;
        update_authoritative_draw_sheath(r, out, kSword, true, 0, 10000, 2, 10000);
        // Set by hand in place of playback; a promotion must keep the flag, or the same sound
        // could be heard twice.
        r.sound_done = c.sound_played;
        out = {};
        update_authoritative_draw_sheath(r, out, c.item, true, 77, c.hint, 2, c.now);
        EXPECT_EQ(r.action_id, 77u) << c.what;
        EXPECT_EQ(r.start_ms, c.start) << c.what;
        EXPECT_EQ(r.active, c.active) << c.what;
        EXPECT_EQ(r.sound_done, c.sound_done) << c.what;
        EXPECT_EQ(out.refresh, c.refresh) << c.what;
        EXPECT_EQ(out.visual_stage, c.visual) << c.what;
        EXPECT_EQ(out.audio_stage, c.audio) << c.what;
    }
    // A late action refreshes the weapon like a start does.
    RemoteDrawTransition late;
    DrawTransitionOutputs out;
    // This sheath ended at 3000, before the action arrived at 3100, so it is never active, yet the
    // refresh is still requested.
    update_authoritative_draw_sheath(late, out, kSword, false, 5, 1000, 1, 3100);
    EXPECT_TRUE(out.refresh);
    // A provisional start trusts its hint up to 750 ms past the transition's length.
    for (const auto& [now, start] : {std::pair<std::uint64_t, std::uint64_t>{1000 + 1233 + 750, 1000}, {1000 + 1233 + 751, 1000 + 1233 + 751}}) {
        // A fresh record in each pass leaves only the hint to decide. At 2983 the hint of 1000 is
        // still taken; at 2984 it is too old and the start becomes the current time.
        RemoteDrawTransition r;
        update_authoritative_draw_sheath(r, out, kSword, true, 0, 1000, 1, now);
        EXPECT_EQ(r.start_ms, start) << "now " << now;
    }
}
