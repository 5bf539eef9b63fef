/*
 * Decides when the post-start pass may run and carries out its three actions on engine objects:
 * closing a book widget, continuing a prompt and enabling a pawn's input. Each action first turns
 * away null, class defaults and archetypes, then calls a named engine function through the
 * reflection helpers. No state is kept here: the tick and pass count are only read by the due
 * check, so the caller has to update them after a pass.
 */
#include "mod/world/story/post_start.hpp"

#include <string>

#include "mod/base/native_log.hpp"
#include "mod/engine/engine_invoke.hpp"
#include "mod/engine/engine_properties.hpp"
#include "modhost/unreal.hpp"

namespace VekMP {

using namespace RC::Unreal;

namespace {

constexpr std::u16string_view kPostStartTransient = u"/Engine/Transient.";

// Not a class default or an archetype (the calls themselves refuse objects that are going away).
bool post_start_instance(UObject* object) {
    return object != nullptr && !object->HasAnyFlags(RF_ClassDefaultObject) && !object->HasAnyFlags(RF_ArchetypeObject);
}

bool post_start_contains(std::u16string_view text, std::u16string_view part) { return text.find(part) != std::u16string_view::npos; }

// Without a space `find` gives npos and the whole text comes back, so a bare name counts as its
// own class part.
std::u16string_view post_start_class_part(std::u16string_view full_name) { return full_name.substr(0, full_name.find(u' ')); }

}  // namespace

bool post_start_pass_due(const PostStartAutomation& a, std::int64_t tick, std::uint32_t startup_state, bool local_pawn_known) {
    if (startup_state != 4 || !local_pawn_known) return false;
    if (a.post_start_advance_triggered || a.passes >= kPostStartPassLimit) return false;
    // A last tick of 0 means no wait for the first pass; after a pass at tick 100 the next is due
    // at tick 130.
    return a.last_pass_tick == 0 || tick - a.last_pass_tick >= kPostStartPassInterval;
}

bool close_post_start_book_ui(PostStartBookScan& scan, UObject* object) {
    if (object == nullptr) return false;
    std::u16string name;
    try {
        name = object->GetFullName();
    } catch (...) {
        return false;
    }
    if (!post_start_contains(name, kPostStartTransient) || !post_start_contains(post_start_class_part(name), u"W_AnimatedBookUI")) return false;
    if (!post_start_instance(object)) return false;
    write_native_debug_log_prefixed(u"native post-start reading UI: ", name);
    if (invoke_zero_arg(object, u"OnCloseBook__DelegateSignature", u"post-start W_AnimatedBookUI close delegate")) ++scan.closed;
    return false;
}

bool continue_post_start_prompt(std::u16string_view listed) {
    while (!listed.empty()) {
        const std::size_t end = listed.find(u'\n');
        const std::u16string_view line = listed.substr(0, end);
        // The last line may lack a newline. Then the rest must become empty: npos + 1 wraps to 0,
        // so the plain substr would return the same text and the loop would not end.
        listed = end == std::u16string_view::npos ? std::u16string_view{} : listed.substr(end + 1);
        const std::size_t blank = line.find(u' ');
        if (blank == std::u16string_view::npos || !post_start_contains(line.substr(0, blank), u"Prompt")) continue;
        UObject* prompt = UObjectGlobals::FindObject(nullptr, nullptr, line.substr(blank + 1));
        if (!post_start_instance(prompt)) continue;
        write_native_debug_log_prefixed(u"native post-start prompt: ", line);
        // A prompt whose call fails does not end the search; the next listed line is tried.
        if (invoke_zero_arg(prompt, u"Continue", u"post-start prompt Continue")) return true;
    }
    return false;
}

bool enable_post_start_input(UObject* pawn) {
    if (!post_start_instance(pawn)) return false;
    UObject* controller = read_object_property(pawn, u"Controller");
    if (!post_start_instance(controller)) return false;
    return invoke_object_arg(pawn, u"EnableInput", controller, u"post-start EnableInput");
}

}  // namespace VekMP
