#pragma once
// Story guards: the story context that the chapter screen update arms every tick, the region
// action guard and the chapter notification suppression. Game thread only.

#include <cstddef>
#include <cstdint>

#include "mod/engine/engine_objects.hpp"

namespace RC::Unreal {
class UObject;
class UFunction;
}  // namespace RC::Unreal

namespace VekMP {

struct StoryContext {
    std::uint32_t game_thread_id = 0;  // the thread of the last chapter screen update
    bool armed = false;                // server connection up and a live world context
    ObjectRef context;                 // the world context object (the local pawn)
    bool context_resolved = false;
};
StoryContext& story_context();

// The ProcessEvent pre-callback: stops the three guarded story region actions while armed.
void block_exact_story_region_action(RC::Unreal::UObject* object, RC::Unreal::UFunction* function);
// At most once a second: hooks the story's chapter request and suppresses the main story's class.
void update_story_guard(RC::Unreal::UObject* context_object, std::uint64_t now_ms);
void suppress_automatic_chapter_notification(RC::Unreal::UObject* story);
// The story's `ChapterNotificationWidgetClass` value ({weak pointer, soft path}), or null.
void* find_chapter_notification_widget_class(RC::Unreal::UObject* object);
// Drops remembered stories that no longer resolve; the number dropped.
std::size_t compact_live_object_refs();
// Gives every remembered chapter class back (when the story still has none) and forgets them.
void restore_suppressed_chapter_classes();
// Forgets everything the guards keep (hooks installed, clocks, counts, remembered classes), as
// at the mod's start: for tests, whose every case boots a fresh engine without the old hooks.
void reset_story_guards();

}  // namespace VekMP
