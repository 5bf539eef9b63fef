/*
 * Keeps the timeline of one remote weapon draw or sheath: when it starts, when the weapon changes
 * place, when the sound is due and when it ends. An update with action id 0 starts a provisional
 * transition, and a later update with a real id takes it over without replaying it. The sound
 * itself is played elsewhere; this code only sets its time and the done flag.
 */
#include "mod/items/combat/draw_sheath.hpp"

#include "mod/items/catalogue/item_catalogue.hpp"

namespace VekMP {

namespace {

// All values are milliseconds from the start of the transition; kRows holds one row for each
// weapon kind from 1 to 6.
struct Row {
    std::uint32_t draw_duration, draw_switch, draw_sound, sheath_duration, sheath_switch, sheath_sound;
};
constexpr Row kRows[6] = {
    {1233, 300, 399, 2000, 500, 306}, {1800, 391, 468, 2367, 965, 787}, {1233, 266, 331, 2000, 500, 262},
    {1800, 376, 501, 2367, 1000, 704}, {1233, 266, 332, 2000, 500, 262}, {1800, 395, 527, 2367, 1003, 680},
};

std::u16string word(bool draw, std::u16string_view rest) { return (draw ? u"draw-" : u"sheath-") + std::u16string(rest); }

// Leaves active and sound_done alone, so each caller must set or keep them itself.
void draw_sheath_store(RemoteDrawTransition& r, bool draw, std::uint8_t kind, std::uint32_t item, std::uint32_t action,
           std::uint64_t start, const DrawTimings& t) {
    r.to_hand = draw;
    r.weapon_kind = kind;
    r.item_id = item;
    r.action_id = action;
    r.start_ms = start;
    r.end_ms = start + t.duration;
    r.hand_switch_ms = start + t.hand_switch;
    r.sound_ms = start + t.sound;
}

}  // namespace

DrawTimings draw_transition_timings(std::uint8_t weapon_kind, bool draw, bool torch) {
    // The torch is decided before the kind is checked, so it has timings whatever the kind. An
    // unknown kind yields zeros, which the update below ignores.
    if (torch) return draw ? DrawTimings{1233, 266, 0} : DrawTimings{2000, 500, 0};
    if (weapon_kind < 1 || weapon_kind > 6) return {};
    const Row& row = kRows[weapon_kind - 1];
    return draw ? DrawTimings{row.draw_duration, row.draw_switch, row.draw_sound}
                : DrawTimings{row.sheath_duration, row.sheath_switch, row.sheath_sound};
}

void update_authoritative_draw_sheath(RemoteDrawTransition& r, DrawTransitionOutputs& out, std::uint32_t item,
                                      bool draw, std::uint32_t action_id, std::uint64_t hint, std::uint8_t kind,
                                      std::uint64_t now) {
    const bool torch = item == kTorchItemId;
    const DrawTimings t = draw_transition_timings(kind, draw, torch);
    if (t.duration == 0 || t.hand_switch == 0 || (t.sound == 0 && !torch)) return;

    const bool same = r.to_hand == draw && r.weapon_kind == kind && r.item_id == item;
    if (r.active && r.action_id == 0 && action_id != 0 && same) {
        std::uint64_t start = now;
        // A hint up to 250 ms ahead is accepted but held to now. With now at 10000, a hint of
        // 10200 starts at 10000, 9800 starts at 9800, and 10300 is dropped for the provisional
        // start.
        if (hint != 0 && hint <= now + 250) {
            start = hint > now ? now : hint;
        } else if (r.start_ms != 0) {
            start = r.start_ms;
        }
        // Carried over so that a sound already played in the provisional phase is not played
        // again.
        const bool sound_was_done = r.sound_done;
        draw_sheath_store(r, draw, kind, item, action_id, start, t);
        r.sound_done = torch || sound_was_done;
        out.refresh = true;
        if (now < r.end_ms) {
            out.visual_stage = word(draw, u"transition-authoritative-promoted");
        } else {
            r.active = false;
            r.sound_done = true;
            if (!sound_was_done) out.audio_stage = word(draw, u"sound-expired-authoritative");
            out.visual_stage = word(draw, u"transition-authoritative-complete");
        }
        return;
    }
    // A repeat of the running action must not restart its timeline.
    if (r.active && action_id != 0 && action_id == r.action_id && same) return;
    // The action was over before it was first seen here, so it is recorded as finished, with no
    // motion or sound.
    if (action_id != 0 && hint != 0 && hint <= now && now - hint >= t.duration) {
        draw_sheath_store(r, draw, kind, item, action_id, hint, t);
        r.active = false;
        r.sound_done = true;
        out.refresh = true;
        out.audio_stage = word(draw, u"sound-expired-authoritative");
        out.visual_stage = word(draw, u"transition-authoritative-complete");
        return;
    }
    // A provisional hint may be at most 750 ms older than the duration: 1983 ms for a draw of kind
    // 1. Otherwise the transition starts now.
    const bool hint_usable = hint != 0 && hint <= now && (action_id != 0 || now - hint <= t.duration + 750);
    draw_sheath_store(r, draw, kind, item, action_id, hint_usable ? hint : now, t);
    r.active = true;
    r.sound_done = torch;
    out.refresh = true;
    out.visual_stage = word(draw, u"transition-started");
}

bool weapon_in_hand_at(const RemoteDrawTransition& r, bool in_hand, std::uint64_t now_ms) {
    if (!r.active) return in_hand;
    // Before the switch time the weapon is still where it came from: a kind 1 draw started at 5000
    // reports false until 5300.
    return now_ms >= r.hand_switch_ms ? r.to_hand : !r.to_hand;
}

}  // namespace VekMP
