// The post-start pass of the mod object: two scans over the loaded objects (the census naming
// blocking user interface, then the book step) and the prompt's Continue.
#include <string>

#include "mod/base/native_log.hpp"
#include "mod/core/diagnostics/object_census.hpp"
#include "mod/core/native_mod.hpp"
#include "modhost/unreal.hpp"

namespace VekMP {

using namespace RC::Unreal;

// Counts the pass first, takes the census, closes book UI, tries the prompt, and enables the
// pawn's input only if one of the two steps did something. The due check requires a local pawn, so
// the input step has one.
void try_trigger_post_start_continue(VekNativeMod& mod) {
    PostStartAutomation& a = mod.post_start;
    const std::int64_t tick = mod.tick.load();
    if (!post_start_pass_due(a, tick, mod.startup_state, mod.local_pawn != nullptr)) return;
    // Stamped before the scans, so a pass that finds nothing or whose book scan throws still uses
    // up its turn.
    a.last_pass_tick = tick;
    ++a.passes;

    const ObjectCensus census =
        take_object_census(std::vector<std::u16string_view>(std::begin(kPostStartBlockingUi), std::end(kPostStartBlockingUi)));
    log_object_census("native post-start census", census);

    PostStartBookScan books;
    try {
        // Break ends the walk at the first object for which the book step returns true. After a
        // throw, the books closed so far still count below.
        UObjectGlobals::ForEachUObject([&books](UObject* object, int32, int32) {
            return close_post_start_book_ui(books, object) ? LoopAction::Break : LoopAction::Continue;
        });
    } catch (...) {
        write_native_debug_log("native post-start: book scan failed");
    }
    const bool continued = continue_post_start_prompt(census.out);
    if (books.closed == 0 && !continued) {
        if (a.passes == kPostStartPassLimit) write_native_debug_log("native post-start: no blocking UI found; scan ended");
        return;
    }
    // Set only after a closed book or a continued prompt.
    a.post_start_advance_triggered = true;
    write_native_debug_log("native post-start: advanced booksClosed=" + std::to_string(books.closed) +
                           " promptContinued=" + (continued ? "true" : "false"));
    a.post_start_input_enabled = enable_post_start_input(mod.local_pawn);
    write_native_debug_log(std::string("native post-start: input enabled=") + (a.post_start_input_enabled ? "true" : "false"));
    mod.write_startup_status();
}

}  // namespace VekMP
