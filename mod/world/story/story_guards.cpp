// Story guards: while the server connection and a live local world context are up, the three
// story region actions are blocked on entry, and the game's story object loses its automatic
// chapter notification class (given back when the context resets). The chapter screen update
// arms the shared story context every tick.
#include <array>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "mod/base/native_log.hpp"
#include "mod/engine/engine_calls.hpp"
#include "mod/engine/engine_objects.hpp"
#include "mod/engine/engine_players.hpp"
#include "mod/engine/engine_properties.hpp"
#include "mod/session/script_requests.hpp"
#include "mod/engine/engine_object_refs.hpp"
#include "mod/world/story/notification_visuals.hpp"
#include "mod/world/story/story_guards.hpp"
#include "mod/world/world_state.hpp"
#include "modhost/unreal.hpp"

namespace VekMP {

using namespace RC::Unreal;

namespace {

// The one chapter widget class that is suppressed. A story holding another class, or none, is left
// as it is.
constexpr const char16_t* kGuardChapterWidgetClass =
    u"/Game/UI/Notifications/HighNotifications/W_Notification_NewChapter_2.W_Notification_NewChapter_2_C";
// Upper bound of remembered stories. Past it a new story keeps its class, because a class that is
// not remembered could not be given back.
constexpr std::size_t kMaxSuppressed = 8;

// One guarded action, matched by the trait's class name together with the name of the volume that
// owns it; the path then confirms the class. The two counters only throttle the log.
struct RegionGuardRule {
    const char16_t* trait_name;
    const char16_t* trait_path;
    const char16_t* volume_name;
    const char* stage;
    std::uint64_t blocked_count = 0;
    std::uint64_t next_log_ms = 0;
};

// The rules are one static array handed out by reference, so the counts written through it last
// between calls until `reset_story_guards` zeroes them.
std::array<RegionGuardRule, 3>& region_rules() {
    static std::array<RegionGuardRule, 3> rules{{
        {u"RegionTrait_Story_ChangeToChapter1", u"/Script/Angelscript.RegionTrait_Story_ChangeToChapter1",
         u"RegionVolume_UAID_2CF05D7A93555BBE02_1143888156", "chapter1-region-action-blocked"},
        {u"RegionTrait_Story_Cinematic_FireMages", u"/Script/Angelscript.RegionTrait_Story_Cinematic_FireMages",
         u"RegionVolume_UAID_047C16E8ECBE0A4A02_1342067407", "firemages-region-action-blocked"},
        {u"RegionTrait_Story_Quest_OrcEnclaveFight", u"/Script/Angelscript.RegionTrait_Story_Quest_OrcEnclaveFight",
         u"RegionVolume_UAID_2CF05D7A93559C0402_1522977185", "orc-enclave-fight-action-blocked"},
    }};
    return rules;
}

// Both halves of the soft class value are copied, so the restore writes back the same pair that
// was cleared.
struct SuppressedChapterClass {
    ObjectRef story;
    FWeakObjectPtr saved_weak;
    FSoftObjectPath saved_path;
};

struct StoryGuardState {
    const void* mod_object = nullptr;
    std::filesystem::path log_folder;
    std::vector<SuppressedChapterClass> suppressed;
    UFunction* story_hook_function = nullptr;
    std::int32_t story_hook_id = -1;
    std::uint64_t next_story_guard_ms = 0;
    std::uint64_t next_story_guard_call_ms = 0;
    bool region_guard_installed = false;
};

// Allocated once and not deleted, so no destructor runs at exit while an engine hook may still use
// it. A reset assigns a new value in place, which keeps references to it valid.
StoryGuardState& state() {
    static auto* s = new StoryGuardState();
    return *s;
}

// The hash is cut to 32 bits and is only good for comparing threads for equality.
std::uint32_t guard_thread_id() {
    return static_cast<std::uint32_t>(std::hash<std::thread::id>{}(std::this_thread::get_id()));
}

// Lines are dropped until the first chapter screen update has set the folder.
void chapter_log(const std::string& text) {
    if (state().log_folder.empty()) return;
    append_tick_log_line(state().log_folder / EventLogName::kChapterScreen, text);
}

bool is_default_or_archetype(const UObject* object) {
    return object->HasAnyFlags(static_cast<EObjectFlags>(0x10)) || object->HasAnyFlags(static_cast<EObjectFlags>(0x20));
}

// The soft class value of `ChapterNotificationWidgetClass`: {weak pointer, soft object path}.
struct ChapterClassValue {
    FWeakObjectPtr* weak;
    FSoftObjectPath* path;
};

// Registered as a pre-hook, so the class is cleared before the story's own request function runs
// and can read it.
void story_hook(UnrealScriptFunctionCallableContext& context, void*) {
    suppress_automatic_chapter_notification(context.Context);
}

}  // namespace

StoryContext& story_context() {
    static auto* context = new StoryContext();
    return *context;
}

void set_story_guard_mod_object(const void* mod) { state().mod_object = mod; }

// Returns an address inside the object, valid only as long as the object lives. The property's
// whole size must equal the expected slot size, since callers read and write the slot as a weak
// pointer and path; any other layout gives null.
void* find_chapter_notification_widget_class(UObject* object) {
    if (!is_live_object(object)) return nullptr;
    try {
        if (object->GetFullName().find(u"Default__") != std::u16string::npos) return nullptr;
        auto* property = CastField<FSoftClassProperty>(object->GetPropertyByNameInChain(u"ChapterNotificationWidgetClass"));
        if (property == nullptr) return nullptr;
        const std::int64_t size = static_cast<std::int64_t>(property->GetArrayDim()) * property->GetElementSize();
        if (size <= 0 || size != soft_object_path_slot_size()) return nullptr;
        return reinterpret_cast<std::uint8_t*>(object) + property->GetOffset_Internal();
    } catch (...) {
        return nullptr;
    }
}

namespace {

// The weak pointer starts at byte 0 of the slot and the path at byte 8. This holds only for a slot
// accepted by `find_chapter_notification_widget_class`.
ChapterClassValue chapter_value(void* slot) {
    auto* bytes = static_cast<std::uint8_t*>(slot);
    return {reinterpret_cast<FWeakObjectPtr*>(bytes), reinterpret_cast<FSoftObjectPath*>(bytes + 8)};
}

}  // namespace

// Reached both from the pre-hook and from the periodic guard, so it checks everything itself:
// armed, on the recorded thread, and a story in the same world as the context object. Repeating it
// is harmless, as a cleared path is null and returns early.
void suppress_automatic_chapter_notification(UObject* story) {
    StoryContext& context = story_context();
    if (!context.armed || guard_thread_id() != context.game_thread_id || state().mod_object == nullptr) return;
    UObject* owner = resolve_weak_object_path_entry(&context.context);
    if (owner == nullptr || !is_object_in_world(story, live_world_of(owner))) return;
    void* slot = find_chapter_notification_widget_class(story);
    if (slot == nullptr) return;
    const ChapterClassValue value = chapter_value(slot);
    try {
        if (value.path->IsNull() || value.path->ToString().View() != kGuardChapterWidgetClass) return;
    } catch (...) {
        return;
    }
    const ObjectRef ref = make_object_ref_if_serial(story);
    if (ref.handle == 0) return;
    auto& list = state().suppressed;
    bool known = false;
    for (const SuppressedChapterClass& entry : list) known = known || entry.story.handle == ref.handle;
    // The class is remembered before it is cleared. If the game sets it again on a known story, it
    // is cleared again but the first saved value stays, so a story has one entry.
    if (!known) {
        if (list.size() >= kMaxSuppressed) return;
        list.push_back({ref, *value.weak, *value.path});
    }
    // Both halves are cleared, because a weak pointer left behind could still lead to the class
    // without the path.
    value.weak->Reset();
    value.path->Reset();
    chapter_log("stage=automatic-chapter-notification-suppressed");
}

// Frees places in the bounded list, so stories that have gone do not keep new ones from being
// suppressed.
std::size_t compact_live_object_refs() {
    auto& list = state().suppressed;
    const std::size_t before = list.size();
    std::erase_if(list, [](const SuppressedChapterClass& entry) { return resolve_weak_object_path_entry(&entry.story) == nullptr; });
    return before - list.size();
}

void restore_suppressed_chapter_classes() {
    for (SuppressedChapterClass& entry : state().suppressed) {
        UObject* story = resolve_weak_object_path_entry(&entry.story);
        if (story == nullptr) continue;
        void* slot = find_chapter_notification_widget_class(story);
        if (slot == nullptr) continue;
        const ChapterClassValue value = chapter_value(slot);
        // A path the game has set since then wins over the saved one.
        if (!value.path->IsNull()) continue;
        *value.weak = entry.saved_weak;
        *value.path = entry.saved_path;
    }
    // Entries that could not be restored are forgotten too; there is no second try.
    state().suppressed.clear();
}

// Covers the case the hook can't: a main story whose class is set before any request is made. It
// asks the game for that story through `GetMainStory` on the class default object.
void update_story_guard(UObject* context_object, std::uint64_t now_ms) {
    StoryGuardState& s = state();
    if (now_ms < s.next_story_guard_ms) return;
    s.next_story_guard_ms = now_ms + 1000;
    compact_live_object_refs();
    // The stored function marks the hook as registered. Until the function is found, the search is
    // repeated on each run, about once a second.
    if (s.story_hook_function == nullptr) {
        auto* function = static_cast<UFunction*>(
            UObjectGlobals::FindObject(UFunction::StaticClass(), nullptr, u"/Script/Vek.GameStory:RequestChapterHUDNotification"));
        if (is_live_object(function)) {
            s.story_hook_id = function->RegisterPreHook(&story_hook, nullptr);
            s.story_hook_function = function;
            chapter_log("stage=automatic-chapter-guard-installed");
        }
    }
    UObject* defaults = UObjectGlobals::FindObject(nullptr, nullptr, u"/Script/Vek.Default__GameStory");
    if (!is_live_object(defaults)) return;
    UFunction* get_main = defaults->GetFunctionByNameInChain(u"GetMainStory");
    // The size limit bounds the parameter block allocated below; a function with a larger
    // signature is not called.
    if (!is_live_object(get_main) || get_main->GetParmsSize() > 128) return;
    FProperty* world_context = find_function_parameter(get_main, u"WorldContextObject", 8);
    if (world_context == nullptr) return;
    // The zeroed block stands for the function's parameters and return value. The context pointer
    // is copied to the offset reflection reports, and the story is read from the same block after
    // the call.
    std::vector<std::uint8_t> block(static_cast<std::size_t>(get_main->GetParmsSize()), 0);
    std::memcpy(block.data() + world_context->GetOffset_Internal(), &context_object, sizeof context_object);
    if (!try_process_event(defaults, get_main, block.data())) return;
    UObject* story = read_object_return_value(get_main, block.data());
    if (is_live_object(story)) suppress_automatic_chapter_notification(story);
}

namespace {

// The rest of the guard for a call of the region handler (out of line: the filter in front of it
// runs for every engine call and stays short).
[[gnu::noinline]] void block_region_handler_call(UObject* object, UFunction* function) {
    StoryContext& context = story_context();
    // `context_resolved` is false between a context reset and the next valid reference, so no
    // action is blocked in that time.
    if (guard_thread_id() != context.game_thread_id || !context.context_resolved || state().mod_object == nullptr) return;
    if (!is_live_object(object) || !is_live_object(function)) return;
    try {
        UClass* cls = object->GetClassPrivate();
        UObject* volume = object->GetOuterPrivate();
        if (!is_live_object(cls) || !is_live_object(volume)) return;
        RegionGuardRule* rule = nullptr;
        for (RegionGuardRule& candidate : region_rules()) {
            // The trait and volume names must both match, so the same trait in another volume runs
            // normally. The longer path comparisons come later, for a matched pair only.
            if (cls->GetName() == candidate.trait_name && volume->GetName() == candidate.volume_name) {
                rule = &candidate;
                break;
            }
        }
        if (rule == nullptr) return;
        UObject* owner = resolve_weak_object_path_entry(&context.context);
        if (owner == nullptr || !is_live_object(volume->GetClassPrivate())) return;
        if (is_default_or_archetype(object) || is_default_or_archetype(volume)) return;
        // Accepts only a handler with no return value and 8 bytes of parameters; a call of another
        // shape goes through, as skipping it could leave a caller without its result.
        if (function->GetReturnProperty() != nullptr || function->GetParmsSize() != 8) return;
        UObject* world = live_world_of(owner);
        if (world == nullptr || !is_object_in_world(volume, world)) return;
        if (!context.armed) return;
        if (volume->GetClassPrivate()->GetPathName() != u"/Script/Vek.RegionVolume") return;
        if (cls->GetPathName() != rule->trait_path) return;
        // Reached only after all checks have passed; each earlier return lets the engine's call
        // run as usual.
        Hook::PreventOriginalFunctionCall();
        ++rule->blocked_count;
        const std::uint64_t now = notification_now_ms();
        // The first three blocks are logged, then one per five seconds. With blocks at 1000, 1100
        // and 1200 ms the next log time is 6200, so a fourth at 1300 is counted but not written.
        if (rule->blocked_count <= 3 || now >= rule->next_log_ms) {
            rule->next_log_ms = now + 5000;
            chapter_log(std::string("stage=") + rule->stage + " count=" + std::to_string(rule->blocked_count));
        }
    } catch (...) {
    }
}

}  // namespace

void block_exact_story_region_action(UObject* object, UFunction* function) {
    // Runs for every engine call: the function's name first, the thread only for the handler.
    static const FName handler(u"BP_HandleCharacterEnteringRegion", FNAME_Add);
    // Names are compared as FName values, without building a string, which keeps the cost low for
    // the calls that are not the handler.
    if (function == nullptr || function->GetNamePrivate() != handler) return;
    block_region_handler_call(object, function);
}

namespace ChapterTriggerGuard {
// The flag keeps a second call from registering the callback twice, which would count each blocked
// action twice.
void install() {
    StoryGuardState& s = state();
    if (s.region_guard_installed) return;
    for (RegionGuardRule& rule : region_rules()) {
        FName(rule.trait_name, FNAME_Add);
        FName(rule.volume_name, FNAME_Add);
    }
    Hook::RegisterProcessEventPreCallback([](UObject* object, UFunction* function, void*) { block_exact_story_region_action(object, function); });
    s.region_guard_installed = true;
    write_native_debug_log("chapter1 region action pre-dispatch guard installed");
    write_native_debug_log("firemages region action pre-dispatch guard installed (BUILD93)");
    write_native_debug_log("orc enclave fight region action pre-dispatch guard installed (BUILD93)");
}
}  // namespace ChapterTriggerGuard

// Remembered classes are dropped here without being written back to their stories;
// `restore_suppressed_chapter_classes` is what gives them back.
void reset_story_guards() {
    state() = StoryGuardState{};
    story_context() = StoryContext{};
    for (RegionGuardRule& rule : region_rules()) rule.blocked_count = rule.next_log_ms = 0;
}

// The driver of the guards, and the place where they are armed and disarmed. The thread id is
// recorded before anything else, since the suppression and the region guard act only on the thread
// that last ran this.
void update_chapter_screen_visual(UObject* pawn, bool connected, const std::filesystem::path& runtime_folder) {
    StoryContext& context = story_context();
    StoryGuardState& s = state();
    NotificationVisual& card = chapter_screen_visual();
    context.game_thread_id = guard_thread_id();
    s.log_folder = runtime_folder;
    card.log_folder = runtime_folder;
    const std::uint64_t now = notification_now_ms();
    // The queue is emptied even when there is no connection or pawn, so requests from that time
    // are discarded and do not show up later.
    const std::vector<AreaNotificationRequest> requests = chapter_notification_queue().take_all();
    const bool live = connected && is_live_object(pawn);
    const bool same = !context.context.empty() && resolve_weak_object_path_entry(&context.context) == pawn;
    // Runs when play is not live or the pawn has changed. If pawn A is replaced by B while
    // connected, A's classes are given back, the context is emptied, and the code below takes B in
    // the same call.
    if (!(live && (context.context.empty() || same))) {
        context.context_resolved = false;
        card.reset();
        restore_suppressed_chapter_classes();
        context.context = ObjectRef{};
        // Lets the guard run for the new context without waiting out the rest of its second.
        s.next_story_guard_ms = 0;
        if (!live) {
            context.armed = false;
            return;
        }
    }
    context.armed = true;
    if (context.context.empty()) context.context = make_object_ref_if_serial(pawn);
    context.context_resolved = context.context.handle != 0;
    // The outer 50 ms limit and the guard's own one-second limit work together: normally the inner
    // one decides, but once a reset has zeroed it, the guard runs again within about 50 ms.
    if (now >= s.next_story_guard_call_ms) {
        s.next_story_guard_call_ms = now + 50;
        update_story_guard(pawn, now);
    }
    card.take(requests, now);
    card.advance(pawn, now);
}

}  // namespace VekMP
