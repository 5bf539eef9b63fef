// The area banner and the chapter card: server requests taken from their queues, validated, shown
// by the mod's own instance of the game's widget class (created lazily, at most 3 attempts 500 ms
// apart), faded in and out by render opacity and removed when the request ends. The game's own area
// banner is kept invisible while the server connection is up.
#include "mod/world/story/notification_visuals.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <thread>
#include <unordered_set>

#include "mod/base/native_log.hpp"
#include "mod/engine/engine_assets.hpp"
#include "mod/engine/engine_calls.hpp"
#include "mod/engine/engine_objects.hpp"
#include "mod/engine/engine_players.hpp"
#include "mod/engine/engine_properties.hpp"
#include "mod/engine/engine_property_writes.hpp"
#include "mod/engine/engine_wrappers.hpp"
#include "mod/items/catalogue/text_validators.hpp"
#include "mod/engine/engine_world_call.hpp"
#include "mod/engine/engine_object_refs.hpp"
#include "mod/world/story/story_guards.hpp"
#include "mod/world/world_state.hpp"
#include "modhost/unreal.hpp"
#include "protocol/received_checks.hpp"

namespace VekMP {

using namespace RC::Unreal;

namespace {

// Serves two purposes: show_widget creates the mod's banner from this class, and
// mask_area_presentation_call compares the same text with a widget's class path to recognise the
// game's own banner. Changing it changes both.
constexpr const char16_t* kAreaWidgetClass =
    u"/Game/UI/Notifications/MediumNotifications/W_Notification_NewArea.W_Notification_NewArea_C";
constexpr const char16_t* kChapterWidgetClass =
    u"/Game/UI/Notifications/HighNotifications/W_Notification_NewChapter_2.W_Notification_NewChapter_2_C";
// The library's default object: Create is a static function, so it is called on this object rather
// than on an instance. It is only looked up, not loaded, and show_widget fails while it cannot be
// found.
constexpr const char16_t* kWidgetLibrary = u"/Script/UMG.Default__WidgetBlueprintLibrary";
constexpr const char16_t* kNotoFont = u"/Game/UI/Fonts/NotoSerif-Regular_Font.NotoSerif-Regular_Font";
constexpr const char16_t* kChapterPicture = u"/Game/UI/Textures/Notifications/T_ChapterImage_Ch1.T_ChapterImage_Ch1";
constexpr std::uint8_t kHitTestInvisible = 3;
// Bounds walk_widget_tree in three ways: nodes visited, children of one node, and nodes visited
// plus waiting.
constexpr std::size_t kMaxTreeWidgets = 128;

// An empty function means the real clock. The object is allocated once and never deleted, so a
// late call during process exit still finds it; the mask and the two visuals are kept the same
// way.
std::function<std::uint64_t()>& clock_override() {
    static auto* clock = new std::function<std::uint64_t()>();
    return *clock;
}

// A hash cut to 32 bits, useful only for testing equality against AreaMask::thread_id; it is not
// the operating system's thread number.
std::uint32_t current_thread_id() { return static_cast<std::uint32_t>(std::hash<std::thread::id>{}(std::this_thread::get_id())); }

// The masking's state: the game thread, whether armed, the world context and the counters.
struct AreaMask {
    // Refreshed on each update, so the thread that runs update_area_notification_visual is the one
    // on which masking is allowed.
    std::uint32_t thread_id = 0;
    bool armed = false;
    // The pawn of the last connected update, held weakly. Masking is limited to this pawn's world,
    // and a different pawn disarms the mask and resets the banner before arming again.
    ObjectRef context;
    // Counts a show call once, in its pre callback; hide calls and post callbacks mask without
    // counting.
    std::uint64_t masked_count = 0;
    std::uint64_t stage_calls = 0;
    std::uint64_t next_stage_log_ms = 0;
    // Keeps install from registering the engine callbacks twice, which would run the mask twice
    // per call.
    bool installed = false;
    // The names of the two functions masked, made with the mask (the filter of every engine call
    // compares them without a guarded static).
    FName show{u"OnShowNotification", FNAME_Add};
    FName hide{u"OnHideNotification", FNAME_Add};
};

AreaMask& area_mask() {
    static auto* mask = new AreaMask();
    return *mask;
}

// Copied byte for byte into 16-byte engine parameters and out of 16-byte results, so it must stay
// exactly two doubles, x first.
struct Vector2 {
    double x = 0, y = 0;
};
// Has the layout of the engine's anchors parameter: 32 bytes, minimum before maximum. Both the
// setter and the readback in show_widget depend on this order.
struct Anchors {
    Vector2 minimum, maximum;
};

bool live(UObject* object) { return object != nullptr && is_live_object(object); }

// A call of a widget function with a zeroed block of at most `max_block` bytes; `fill` sets the
// parameters and must succeed.
template <class Fill>
bool call_widget(UObject* widget, const char16_t* function, std::size_t max_block, Fill fill) {
    WorldCall call;
    if (!call.prepare(widget, function, max_block) || !fill(call)) return false;
    return call.run();
}

bool set_visibility(UObject* widget) {
    return call_ufunction_set_byte_param(widget, u"SetVisibility", u"InVisibility", kHitTestInvisible);
}

bool add_to_viewport(UObject* widget, std::int32_t z_order) {
    return call_widget(widget, u"AddToViewport", 128, [z_order](WorldCall& c) { return c.set(u"ZOrder", z_order); });
}

// A parameterless function that exists and runs.
bool call_parameterless(UObject* widget, const char16_t* name) {
    UFunction* function = live(widget) ? widget->GetFunctionByNameInChain(name) : nullptr;
    // The call passes a null parameter block, so a function that expects any parameter or returns
    // a value has to be refused; it would read or write through null.
    if (function == nullptr || function->GetParmsSize() != 0) return false;
    return try_process_event(widget, function, nullptr);
}

bool set_text(UObject* block, const std::u16string& text) {
    return live(block) && call_ufunction_with_text_param(block, u"SetText", u"InText", text);
}

// A missing value prints as -1.000000, which keeps the readback line's fields in place. A very
// large number is cut at 47 characters instead of overrunning the buffer.
std::string float_text(std::optional<double> value) {
    char buffer[48];
    std::snprintf(buffer, sizeof buffer, "%f", value ? *value : -1.0);
    return buffer;
}

}  // namespace

std::uint64_t notification_now_ms() {
    if (clock_override()) return clock_override()();
    using namespace std::chrono;
    // The steady clock does not jump when the system time is changed, so a running banner neither
    // expires early nor hangs.
    return static_cast<std::uint64_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

void set_notification_clock(std::function<std::uint64_t()> clock) { clock_override() = std::move(clock); }

float notification_opacity(std::uint64_t shown_at, std::uint64_t hide_at, std::uint64_t now) {
    // This test also protects the unsigned subtractions below, which would wrap to huge values
    // outside the interval.
    if (now < shown_at || now >= hide_at) return 0.0f;
    const double in = static_cast<double>(now - shown_at) / 300.0;
    const double out = static_cast<double>(hide_at - now) / 500.0;
    // The smallest of the three wins. Shown at 1000 and hidden at 6000: at 1150 the fade-in gives
    // 150/300 = 0.5, at 3000 the cap gives 1, at 5750 the fade-out gives 250/500 = 0.5.
    return static_cast<float>(std::min({1.0, in, out}));
}

float notification_playback_speed(std::uint64_t shown_at, std::uint64_t hide_at) {
    const double duration = hide_at > shown_at ? static_cast<double>(hide_at - shown_at) : 0.0;
    // Speeds the animation up for short requests and never slows it down: 2000 ms gives 3.25,
    // 10000 ms gives 1. An empty or reversed interval also gives 1, avoiding a division by zero.
    return static_cast<float>(duration > 0 ? std::max(1.0, 6500.0 / duration) : 1.0);
}

NotificationVisual& area_notification_visual() {
    static auto* visual = new NotificationVisual(NotificationKind::Area);
    return *visual;
}

NotificationVisual& chapter_screen_visual() {
    static auto* visual = new NotificationVisual(NotificationKind::Chapter);
    return *visual;
}

void NotificationVisual::log(std::string_view line) const {
    if (log_folder.empty()) return;
    append_tick_log_line(log_folder / (kind_ == NotificationKind::Area ? EventLogName::kAreaNotification : EventLogName::kChapterScreen), line);
}

// Null both when no widget was made and when the engine has since destroyed it. In the second case
// state.widget is still set, so callers that clean up test state.widget and not this result.
UObject* NotificationVisual::widget() const {
    if (state.widget.empty()) return nullptr;
    UObject* object = resolve_weak_object_path_entry(&state.widget);
    return live(object) ? object : nullptr;
}

// Ends the request only; the widget stays until advance or reset removes it. The raised revision
// no longer matches widget_revision, which marks that widget as outdated.
void NotificationVisual::end_current() {
    state.active = false;
    state.owner.clear();
    state.first_text.clear();
    state.second_text.clear();
    ++state.revision;
}

void NotificationVisual::reset() {
    end_current();
    remove_widget();
    // Clearing the attempts lets the next request create its widget at once, even if the previous
    // one had used up all three.
    state.create_attempts = 0;
    state.next_attempt_at = 0;
}

void NotificationVisual::take(const std::vector<AreaNotificationRequest>& requests, std::uint64_t now) {
    for (const AreaNotificationRequest& request : requests) {
        if (!request.show) {
            // Only the owner of the current request can end it. For the batch show A, show B, hide
            // A, the hide is ignored because B has replaced A by then. The empty check stops a
            // hide without an owner from matching an idle visual.
            if (request.owner_resource == state.owner && !state.owner.empty()) end_current();
            continue;
        }
        const std::size_t owner_length = request.owner_resource.size();
        // A request that fails any check is skipped whole, before state is touched, so the one
        // already showing carries on. The lower limit of 1000 ms also leaves room for the 300 ms
        // fade-in and 500 ms fade-out without overlap.
        if (owner_length < 1 || owner_length > 96 || !is_valid_display_utf8(request.first_text, 256, true) ||
            !is_valid_display_utf8(request.second_text, 512, false) || request.duration_ms < 1000 || request.duration_ms > 30000) {
            continue;
        }
        state.owner = request.owner_resource;
        state.first_text = request.first_text;
        state.second_text = request.second_text;
        // Raised even when the texts are unchanged, so advance replaces the widget and the
        // animation starts again with the new times.
        ++state.revision;
        state.shown_at = now;
        state.hide_at = now + request.duration_ms;
        state.active = true;
        state.create_attempts = 0;
        state.next_attempt_at = 0;
    }
}

// One tick of the visual. The order matters: expiry first, then removal of a widget that has no
// request or belongs to an older revision, then creation, then fading. This way a new request
// never reuses the old request's widget.
void NotificationVisual::advance(UObject* context, std::uint64_t now) {
    if (state.active && now >= state.hide_at) end_current();
    if (!state.active) {
        if (!state.widget.empty()) remove_widget();
        return;
    }
    if (!state.widget.empty() && state.widget_revision != state.revision) remove_widget();
    UObject* shown = widget();
    if (shown == nullptr && state.create_attempts < 3 && now >= state.next_attempt_at) {
        // Counted before the attempt and whatever its outcome. After failures at 0 and 500 ms the
        // last try comes at 1000 ms or the first tick after it; then nothing is shown until a new
        // request. A widget the engine destroys early is replaced from the same three attempts.
        ++state.create_attempts;
        state.next_attempt_at = now + 500;
        if (!show_widget(context)) {
            log(std::string(kind_ == NotificationKind::Area ? "stage=custom-area-create-failed attempt=" : "stage=custom-chapter-create-failed attempt=") +
                std::to_string(state.create_attempts));
        }
        // Looked up again through the weak reference, since show_widget reports only success and
        // its result lives in state.widget.
        shown = widget();
    }
    if (shown == nullptr) return;
    const float wanted = notification_opacity(state.shown_at, state.hide_at, now);
    bool apply = wanted != state.last_applied_opacity;
    if (kind_ == NotificationKind::Area) {
        // For the area banner the widget's real opacity is compared too, so a value changed by
        // something else, such as an animation, is corrected. The 0.01 tolerance avoids a write
        // for rounding between float and double. The chapter card relies on the last applied value
        // alone.
        const std::optional<double> current = read_float_property(shown, u"RenderOpacity");
        apply = apply || (current && std::fabs(*current - wanted) > 0.01);
    }
    // Recorded only when the call succeeded, so a failed write is tried again on the next tick.
    if (apply && set_render_opacity(shown, wanted)) state.last_applied_opacity = wanted;
    if (kind_ == NotificationKind::Area) read_back_custom_area_notification(shown, now);
}

void NotificationVisual::remove_widget() {
    if (!state.widget.empty()) {
        if (UObject* object = resolve_weak_object_path_entry(&state.widget)) {
            bool removed = false;
            if (live(object)) {
                call_parameterless(object, u"StopAllAnimations");
                // Makes the widget invisible first, so it does not stay on screen if
                // RemoveFromParent fails.
                set_render_opacity(object, 0.0f);
                removed = call_parameterless(object, u"RemoveFromParent");
            }
            if (!removed && kind_ == NotificationKind::Chapter) log("stage=custom-chapter-remove-failed");
            // Undoes only a root set by this class; a widget rooted elsewhere keeps its root.
            // Without this the widget could never be garbage collected. It runs even if the
            // removal above failed, because the reference is dropped below in either case.
            if (state.rooted_by_mod) object->GetObjectItem()->UnsetRootSet();
        }
    }
    state.widget = ObjectRef{};
    state.rooted_by_mod = false;
    state.widget_revision = 0;
    // Lies outside the range 0 to 1, so the first opacity computed for the next widget always
    // differs and gets written.
    state.last_applied_opacity = -1.0f;
    state.readback_samples = 0;
}

// Creates the widget through the engine's Create function, configures it in full while invisible,
// and starts its animation last. Any failure after creation goes through remove_widget, so no
// half-configured or still rooted widget is left behind and advance can simply try again.
bool NotificationVisual::show_widget(UObject* context) {
    const bool area = kind_ == NotificationKind::Area;
    UObject* controller = read_object_property(context, u"Controller");
    UObject* cls = try_load_soft_object_path(area ? kAreaWidgetClass : kChapterWidgetClass);
    UObject* library = UObjectGlobals::FindObject(nullptr, nullptr, kWidgetLibrary);
    // The loaded object must itself be a class, because it is passed to Create as the type of
    // widget to make.
    if (!live(controller) || !live(cls) || !live(library) || !cls->IsA(UClass::StaticClass())) return false;
    WorldCall create;
    if (!create.prepare(library, u"Create", 128) || !create.set_object(u"WorldContextObject", context) ||
        !create.set_object(u"WidgetType", cls) || !create.set_object(u"OwningPlayer", controller) || !create.run()) {
        return false;
    }
    UObject* made = read_object_return_value(create.function, create.block.data());
    if (!live(made)) return false;
    state.widget = make_object_ref_if_serial(made);
    // A zero handle means no weak reference could be made. The widget is given up here, before
    // rooting, since it could not be found again for removal.
    if (state.widget.handle == 0) {
        state.widget = ObjectRef{};
        return false;
    }
    // The state holds only a weak reference, which does not keep the widget from the garbage
    // collector; the root does. It is recorded as the mod's only if it was not set before.
    if (!made->GetObjectItem()->IsRootSet()) {
        made->GetObjectItem()->SetRootSet();
        state.rooted_by_mod = true;
    }
    set_bool_property_by_name(made, u"bIsFocusable", false);
    bool ok;
    if (area) {
        // The opacity is set to zero before the widget joins the viewport, so it does not flash at
        // full strength before advance starts the fade. The && chain stops at the first step that
        // fails.
        ok = set_render_opacity(made, 0.0f) && set_visibility(made) && add_to_viewport(made, 19) && place_in_viewport(made) &&
             set_visibility(made) && set_area_notification_label(made);
        if (ok) {
            const auto anchors = call_get_anchors_in_viewport(made);
            Anchors read{};
            if (anchors) std::memcpy(&read, anchors->data(), sizeof read);
            // Reads the anchors back to confirm that the layout took effect: x 1 and y 0 is the
            // top right corner. The exact comparison works because 0 and 1 are represented
            // exactly.
            if (!anchors || read.minimum.x != 1.0 || read.maximum.x != 1.0 || read.minimum.y != 0.0 || read.maximum.y != 0.0) {
                log("stage=custom-area-layout-readback-failed");
                ok = false;
            }
        }
    } else {
        // The texts are written twice because adding a widget to the viewport runs its Construct
        // event, which can set texts of its own. The z-order 20 puts the card above the area
        // banner's 19.
        ok = write_chapter_texts(made) && set_chapter_notification_image(made) && set_visibility(made) && set_render_opacity(made, 0.0f) &&
             add_to_viewport(made, 20) && write_chapter_texts(made);
    }
    ok = ok && play_show_animation(made);
    if (!ok) {
        remove_widget();
        return false;
    }
    // Ties the widget to the request it was built for; advance removes it as soon as the two
    // revisions differ.
    state.widget_revision = state.revision;
    if (area) {
        state.readback_samples = 0;
        // With the 700 ms step in the readback, the three samples fall at about 100, 800 and 1500
        // ms after creation.
        state.next_readback_at = notification_now_ms() + 100;
        log("stage=custom-area-configured revision=" + std::to_string(state.revision));
    } else {
        log("stage=custom-chapter-shown revision=" + std::to_string(state.revision));
    }
    return true;
}

bool NotificationVisual::place_in_viewport(UObject* widget) {
    auto vector_call = [widget](const char16_t* function, const char16_t* parameter, Vector2 value) {
        std::array<std::uint8_t, 16> bytes;
        std::memcpy(bytes.data(), &value, bytes.size());
        return call_ufunction_with_16byte_param(widget, function, parameter, bytes);
    };
    const Anchors anchors{{1.0, 0.0}, {1.0, 0.0}};
    // With the pivot at the banner's top right corner, the position puts its right edge 32 units
    // inside the screen's right edge and its top 150 units down; 520 wide, it spans -552 to -32
    // from that edge. The anchors must come last, because the position and size setters of UMG put
    // them back to the top left.
    return vector_call(u"SetPositionInViewport", u"Position", {-32.0, 150.0}) && vector_call(u"SetDesiredSizeInViewport", u"Size", {520.0, 130.0}) &&
           vector_call(u"SetAlignmentInViewport", u"Alignment", {1.0, 0.0}) &&
           call_widget(widget, u"SetAnchorsInViewport", 128, [&](WorldCall& c) { return c.set(u"Anchors", anchors); });
}

bool NotificationVisual::write_chapter_texts(UObject* widget) {
    const auto number = utf8_to_printable_wide(state.first_text);
    const auto name = utf8_to_printable_wide(state.second_text);
    // Both texts are converted before either is written, so a bad second text does not leave the
    // card half filled.
    if (!number || !name) return false;
    return set_text(read_object_property(widget, u"TextBlock_ChapterNumber"), *number) &&
           set_text(read_object_property(widget, u"TextBlock_ChapterName"), *name);
}

bool NotificationVisual::play_show_animation(UObject* widget) {
    UObject* animation = read_object_property(widget, u"Anim_Show");
    if (!live(animation)) return false;
    // Based on the request's times, not on the moment of creation, so a widget made at a later
    // attempt plays at the same speed.
    const float speed = notification_playback_speed(state.shown_at, state.hide_at);
    return call_widget(widget, u"PlayAnimation", 128, [&](WorldCall& c) {
        return c.set_object(u"InAnimation", animation) && c.set(u"StartAtTime", 0.0f) && c.set(u"NumLoopsToPlay", std::int32_t{1}) &&
               c.set_byte(u"PlayMode", 0) && c.set(u"PlaybackSpeed", speed) && c.set_bool(u"bRestoreState", false);
    });
}

bool set_render_opacity(UObject* widget, float opacity) {
    return live(widget) && call_widget(widget, u"SetRenderOpacity", 128, [opacity](WorldCall& c) { return c.set(u"InOpacity", opacity); });
}

// Finds a child widget by name: first as a property of the widget itself, then by a depth-first
// search from the tree's root. It returns null when the name is absent, and also when a call fails
// or a limit is reached, so null does not prove that the widget does not exist.
UObject* walk_widget_tree(UObject* widget, std::u16string_view name) {
    if (!live(widget)) return nullptr;
    if (UObject* direct = read_object_property(widget, name); live(direct)) return direct;
    UObject* tree = read_object_property(widget, u"WidgetTree");
    UObject* root = live(tree) ? read_object_property(tree, u"RootWidget") : nullptr;
    if (!live(root)) return nullptr;
    std::vector<ObjectRef> stack{make_object_ref_if_serial(root)};
    std::unordered_set<WeakObjectHandle> visited;
    while (!stack.empty() && visited.size() < kMaxTreeWidgets) {
        const ObjectRef ref = stack.back();
        stack.pop_back();
        UObject* node = resolve_weak_object_path_entry(&ref);
        // Skips nodes that have gone away and nodes already seen, so a repeated child or a cycle
        // cannot keep the loop running.
        if (node == nullptr || !visited.insert(ref.handle).second) continue;
        if (node->GetName() == name) return node;
        UFunction* count_function = node->GetFunctionByNameInChain(u"GetChildrenCount");
        UFunction* child_function = node->GetFunctionByNameInChain(u"GetChildAt");
        // A widget without these two functions is not a panel and has no children to add; the
        // search goes on with the rest of the stack.
        if (count_function == nullptr || child_function == nullptr) continue;
        // The count function must have room for its 32-bit result and nothing else. An unexpected
        // signature ends the whole search instead of risking a call with a wrong parameter block.
        if (count_function->GetParmsSize() != 4 || child_function->GetParmsSize() > 64) return nullptr;
        WorldCall count;
        if (!count.prepare(node, u"GetChildrenCount", 4) || !count.run()) return nullptr;
        const auto children = count.get<std::int32_t>(u"ReturnValue");
        if (!children || *children > static_cast<std::int32_t>(kMaxTreeWidgets)) return nullptr;
        for (std::int32_t i = 0; i < *children; ++i) {
            // Gives up instead of searching part of the tree: with 28 nodes visited and 100
            // waiting, the next child ends the search.
            if (stack.size() + visited.size() >= kMaxTreeWidgets) return nullptr;
            WorldCall child;
            // The check that ReturnValue is 8 bytes, the size of a pointer, is what permits the
            // unchecked dereference on the next line.
            if (!child.prepare(node, u"GetChildAt", 64) || !child.set(u"Index", i) || !child.param(u"ReturnValue", 8) || !child.run()) return nullptr;
            if (UObject* found = *child.get<UObject*>(u"ReturnValue")) stack.push_back(make_object_ref_if_serial(found));
        }
    }
    return nullptr;
}

// Swaps only the font asset of a text block. The block's current font structure is copied into the
// SetFont parameter and its FontObject pointer is replaced, so size, outline and the other
// settings survive.
bool set_text_block_font(UObject* text_block) {
    if (!live(text_block)) return false;
    auto* font = CastField<FStructProperty>(text_block->GetPropertyByNameInChain(u"Font"));
    UFunction* set_font = text_block->GetFunctionByNameInChain(u"SetFont");
    if (font == nullptr || set_font == nullptr || set_font->GetParmsSize() <= 0 || set_font->GetParmsSize() > 512) return false;
    auto* parameter = CastField<FStructProperty>(set_font->FindPropertyByName(FName(u"InFontInfo", FNAME_Find)));
    // Source and parameter must be the same structure type, since the value is copied whole from
    // one to the other and FontObject's offset is taken from the first.
    if (parameter == nullptr || parameter->GetStruct() != font->GetStruct()) return false;
    UScriptStruct* info = font->GetStruct();
    FProperty* member = info->FindPropertyByName(FName(u"FontObject", FNAME_Find));
    // Confirms that the pointer lies within the structure and the structure within the parameter
    // block; the raw copy below has no bounds check of its own.
    if (member == nullptr || member->GetSize() != 8 || member->GetOffset_Internal() < 0 ||
        member->GetOffset_Internal() + 8 > info->GetPropertiesSize() ||
        parameter->GetOffset_Internal() < 0 || parameter->GetOffset_Internal() + parameter->GetSize() > set_font->GetParmsSize()) {
        return false;
    }
    UObject* font_object = try_load_soft_object_path(kNotoFont);
    if (!live(font_object)) return false;
    std::vector<std::uint8_t> block(static_cast<std::size_t>(set_font->GetParmsSize()), 0);
    void* slot = block.data() + parameter->GetOffset_Internal();
    // The structure may hold members that own memory, so it is constructed before the copy and
    // destroyed after the call. DestroyValue has to run whether or not the call succeeded, so no
    // early return may be put between them.
    parameter->InitializeValue(slot);
    parameter->CopyCompleteValue(slot, font->ContainerPtrToValuePtr<void>(text_block));
    std::memcpy(static_cast<std::uint8_t*>(slot) + member->GetOffset_Internal(), &font_object, sizeof font_object);
    const bool ran = try_process_event(text_block, set_font, block.data());
    parameter->DestroyValue(slot);
    return ran;
}

bool set_area_notification_label(UObject* widget) {
    // Takes the texts from the area visual's state and not from an argument, so take must have
    // stored the request before this runs.
    const NotificationVisualState& s = area_notification_visual().state;
    const auto title = utf8_to_printable_wide(s.first_text);
    const auto name = utf8_to_printable_wide(s.second_text);
    if (!title || !name) return false;
    UObject* title_block = walk_widget_tree(widget, u"TextBlock_Title");
    UObject* name_block = walk_widget_tree(widget, u"TextBlock_AreaName");
    if (title_block == nullptr || name_block == nullptr) {
        area_notification_visual().log(std::string("stage=custom-area-label-missing title=") + (title_block ? "1" : "0") +
                                       " name=" + (name_block ? "1" : "0"));
        return false;
    }
    // The limit lies just past the extended Latin letters: é (U+00E9) keeps the widget's own font,
    // while Ж (U+0416) switches the area name to the Noto font. One such character is enough, and
    // surrogate halves count too.
    const bool wide_script = std::any_of(name->begin(), name->end(), [](char16_t c) { return c >= 0x0250; });
    if (wide_script && !set_text_block_font(name_block)) return false;
    return set_text(title_block, *title) && set_text(name_block, *name);
}

bool set_chapter_notification_image(UObject* widget) {
    UObject* cover = read_object_property(widget, u"Image_Cover");
    if (!live(cover)) return false;
    WorldCall get;
    // Gives the image a material instance of its own, so the texture set below does not change
    // other users of the base material.
    if (!get.prepare(cover, u"GetDynamicMaterial", 128) || !get.run()) return false;
    UObject* material = read_object_return_value(get.function, get.block.data());
    UObject* picture = try_load_soft_object_path(kChapterPicture);
    if (!live(material) || !live(picture)) return false;
    const FName parameter(u"Image", FNAME_Add);
    return call_widget(material, u"SetTextureParameterValue", 128,
                       [&](WorldCall& c) { return c.set(u"ParameterName", parameter) && c.set_object(u"Value", picture); });
}

// Diagnostic only: it logs what the engine reports for the banner and changes nothing but its own
// sample counters. Values that could not be read appear as -1.
void read_back_custom_area_notification(UObject* widget, std::uint64_t now) {
    NotificationVisualState& s = area_notification_visual().state;
    if (s.readback_samples >= 3 || now < s.next_readback_at) return;
    ++s.readback_samples;
    s.next_readback_at = now + 700;
    const auto anchors = call_get_anchors_in_viewport(widget);
    const auto size = call_ufunction_returning_16_bytes(widget, u"GetDesiredSize");
    const auto visibility = call_ufunction_returning_byte(widget, u"GetVisibility");
    bool in_viewport = false;
    const bool viewport_known = call_bool_getter(widget, u"IsInViewport", in_viewport);
    std::optional<double> anchor_x, anchor_y, width, height;
    if (anchors) {
        Anchors a;
        std::memcpy(&a, anchors->data(), sizeof a);
        anchor_x = a.minimum.x;
        anchor_y = a.minimum.y;
    }
    if (size) {
        Vector2 v;
        std::memcpy(&v, size->data(), sizeof v);
        width = v.x;
        height = v.y;
    }
    auto opacity_of = [](UObject* object) { return live(object) ? read_float_property(object, u"RenderOpacity") : std::nullopt; };
    area_notification_visual().log(
        "stage=custom-area-readback revision=" + std::to_string(s.widget_revision) + " sample=" + std::to_string(s.readback_samples) +
        " viewport=" + (viewport_known ? (in_viewport ? "1" : "0") : "-1") + " visibility=" + (visibility ? std::to_string(*visibility) : "-1") +
        " opacity=" + float_text(opacity_of(widget)) + " titleOpacity=" + float_text(opacity_of(walk_widget_tree(widget, u"TextBlock_Title"))) +
        " nameOpacity=" + float_text(opacity_of(walk_widget_tree(widget, u"TextBlock_AreaName"))) + " anchorX=" + float_text(anchor_x) +
        " anchorY=" + float_text(anchor_y) + " width=" + float_text(width) + " height=" + float_text(height));
}

std::uint64_t masked_area_notification_count() { return area_mask().masked_count; }

void reset_area_notification_mask() { area_mask() = AreaMask{}; }

// The first three calls log without limit, later ones at most every five seconds. Calls at 0, 1
// and 2 s are written, one at 4 s is dropped, and one at 7 s is written again. Dropped calls still
// count in stage_calls.
void log_presentation_mask_stage(std::u16string_view stage) {
    AreaMask& m = area_mask();
    ++m.stage_calls;
    const std::uint64_t now = notification_now_ms();
    if (m.stage_calls > 3 && now < m.next_stage_log_ms) return;
    m.next_stage_log_ms = now + 5000;
    std::string line = "stage=";
    for (char16_t c : stage) line.push_back(c < 0x80 ? static_cast<char>(c) : '?');
    area_notification_visual().log(line + " presentationMasked=" + std::to_string(m.masked_count));
}

namespace {

// The rest of the mask for a call of one of the two functions (out of line: the filter in front
// of it runs for every engine call and stays short).
[[gnu::noinline]] void mask_area_presentation_call(AreaMask& m, UObject* object, UFunction* function, int mode, FName name) {
    // The mask's state and the widget calls have no lock, so calls arriving on other threads are
    // left alone.
    if (current_thread_id() != m.thread_id) return;
    if (!live(function) || !live(object)) return;
    UObject* owner = resolve_weak_object_path_entry(&m.context);
    if (owner == nullptr || object->HasAnyFlags(static_cast<EObjectFlags>(0x30))) return;
    if (!is_object_in_world(object, live_world_of(owner))) return;
    try {
        UClass* cls = object->GetClassPrivate();
        // The path must match exactly, so a subclass of the banner is not masked. The check for a
        // return value makes sure the function has the expected form.
        if (!live(cls) || function->GetReturnProperty() != nullptr || cls->GetPathName() != kAreaWidgetClass) return;
        // The mod's banner is of the same class and would otherwise be made invisible by its own
        // mask.
        if (object == area_notification_visual().widget()) return;
        // Applied before and after both functions, because the function's body may set the opacity
        // itself. An engine call made from here carries another function name, so the filter turns
        // it away and the mask does not recurse.
        if (set_render_opacity(object, 0.0f) && mode == 0 && name == m.show) {
            ++m.masked_count;
            log_presentation_mask_stage(u"native-area-presentation-masked");
        }
    } catch (...) {
        // Nothing thrown by the checks may escape into the engine's event dispatch, which called
        // this callback; it is logged with the same rate limit.
        log_presentation_mask_stage(u"native-area-schema-check-failed");
    }
}

}  // namespace

void mask_native_area_presentation(UObject* object, UFunction* function, int mode) {
    AreaMask& m = area_mask();
    // Until update_area_notification_visual has armed the mask, each engine call costs only this
    // test.
    if (!m.armed || function == nullptr) return;
    // Runs for every engine call: the function's name first, the thread only for the two.
    const FName name = function->GetNamePrivate();
    if (name != m.show && name != m.hide) return;
    mask_area_presentation_call(m, object, function, mode, name);
}

namespace AreaNotificationVisual {
// The callbacks stay registered from here on; masking is switched on and off through the armed
// flag alone.
void install() {
    AreaMask& m = area_mask();
    if (m.installed) return;
    FName(u"OnShowNotification", FNAME_Add);
    FName(u"OnHideNotification", FNAME_Add);
    Hook::RegisterProcessEventPreCallback([](UObject* object, UFunction* function, void*) { mask_native_area_presentation(object, function, 0); });
    Hook::RegisterProcessEventPostCallback([](UObject* object, UFunction* function, void*) { mask_native_area_presentation(object, function, 1); });
    m.installed = true;
}
}  // namespace AreaNotificationVisual

void update_area_notification_visual(UObject* pawn, bool connected, const std::filesystem::path& runtime_folder) {
    AreaMask& m = area_mask();
    NotificationVisual& visual = area_notification_visual();
    m.thread_id = current_thread_id();
    visual.log_folder = runtime_folder;
    // Taken even without a connection or pawn, so that requests from such a time are discarded and
    // do not appear later.
    const std::vector<AreaNotificationRequest> requests = area_notification_queue().take_all();
    const bool is_live = connected && live(pawn);
    const bool same = !m.context.empty() && resolve_weak_object_path_entry(&m.context) == pawn;
    // Entered when the connection or pawn is gone, or when the pawn differs from the remembered
    // one. On a change from pawn A to pawn B the banner is reset and the code goes on to arm for B
    // in the same tick, so requests taken just now are still shown.
    if (!(is_live && (m.context.empty() || same))) {
        m.armed = false;
        visual.reset();
        m.context = ObjectRef{};
        if (!is_live) return;
    }
    if (m.context.empty()) {
        m.context = make_object_ref_if_serial(pawn);
        visual.log("stage=area-guard-armed; exact-class-only; runtime-hit-required");
    }
    // Stays unarmed if no weak reference to the pawn could be made, since the mask needs it to
    // find the world.
    m.armed = m.context.handle != 0;
    const std::uint64_t now = notification_now_ms();
    // Requests are applied before advancing, so a new banner is created, or an ended one removed,
    // in the same tick.
    visual.take(requests, now);
    visual.advance(pawn, now);
}

}  // namespace VekMP
