#pragma once
// After the game has started: the reading UI a load left open (the animated intro book) is closed
// and a live continue prompt is continued, so play is not blocked. The pass that finds them is
// the mod object's (`try_trigger_post_start_continue`); this is the world side of it. Game thread
// only; every action goes to the main log.

#include <cstdint>
#include <string_view>

namespace RC::Unreal {
class UObject;
}

namespace VekMP {

// What the post-start pass keeps between its passes (a member of the mod object).
struct PostStartAutomation {
    bool post_start_advance_triggered = false;  // a book closed or a prompt continued
    bool post_start_input_enabled = false;      // the local pawn's input enabled after that
    std::int64_t last_pass_tick = 0;            // 0 = never
    std::uint32_t passes = 0;
};

inline constexpr std::uint32_t kPostStartPassLimit = 10;
inline constexpr std::int64_t kPostStartPassInterval = 30;  // ticks between passes

// The texts naming user interface that blocks play (the census filter of the post-start pass).
inline constexpr std::u16string_view kPostStartBlockingUi[] = {u"Cinematic", u"Book", u"Prompt", u"Hint", u"Loading", u"Dialogue"};

// True when a pass is due: gameplay has started (state 4 and the local pawn known), nothing was
// advanced yet, fewer than 10 passes ran and 30 ticks passed since the last one.
bool post_start_pass_due(const PostStartAutomation& automation, std::int64_t tick, std::uint32_t startup_state, bool local_pawn_known);

struct PostStartBookScan {
    std::int32_t closed = 0;
};
// The per-object step of the post-start scan: a live transient book widget (class
// "W_AnimatedBookUI...", never a class default or archetype) is closed through its close delegate. Result:
// stop the scan (never; every open book is closed).
bool close_post_start_book_ui(PostStartBookScan& scan, RC::Unreal::UObject* object);

// Takes the full names a census listed (one per line, "Class /Path"), and presses Continue on the
// first live prompt among them (a class part holding "Prompt", never a class default or archetype). True when
// the prompt's handler ran.
bool continue_post_start_prompt(std::u16string_view listed_names);

// The pawn's input enabled for its controller ("EnableInput"); false without a live controller.
bool enable_post_start_input(RC::Unreal::UObject* pawn);

}  // namespace VekMP
