// Player nameplates (see nameplates.hpp).
#include "mod/identity/nameplates.hpp"

#include <array>
#include <cmath>
#include <cstring>
#include <sstream>

#include "mod/base/text.hpp"
#include "mod/engine/engine_assets.hpp"
#include "mod/engine/engine_class_members.hpp"
#include "mod/engine/engine_components.hpp"
#include "mod/engine/engine_properties.hpp"
#include "mod/engine/engine_property_writes.hpp"
#include "mod/engine/engine_wrappers.hpp"
#include "mod/identity/identity_helpers.hpp"
#include "mod/identity/layered_overlays.hpp"
#include "mod/engine/engine_actors.hpp"
#include "mod/items/remote/proxy_visibility.hpp"
#include "modhost/unreal.hpp"
#include "protocol/received_checks.hpp"
#include "protocol/session_checks.hpp"

namespace VekMP {

using RC::Unreal::AActor;
using RC::Unreal::UObject;

namespace {

constexpr std::u16string_view kWidgetComponentClass = u"/Script/UMG.WidgetComponent";

// The decimal digits are ASCII, so widening each char by itself gives the right UTF-16 text.
std::u16string nameplates_num(std::uint64_t v) {
    const std::string text = std::to_string(v);
    return {text.begin(), text.end()};
}

// Tries the kept `Widget` property first and calls the component's getter only when that gives no
// live object. Null means the component has no usable widget yet, which the pass answers with one
// `InitWidget`.
UObject* nameplates_user_widget_of(UObject* component) {
    thread_local ClassPropertySlot widget_slot(u"Widget");
    UObject* widget = widget_slot.read_object(component);
    if (is_live_object(widget)) return widget;
    widget = call_object_getter(component, u"GetUserWidgetObject");
    return is_live_object(widget) ? widget : nullptr;
}

// A zero handle never matches, even against a null object, and any status other than 1 counts as
// no match. The pointer comparison comes last, so a live but different object is also refused.
bool handle_resolves_to(WeakObjectHandle handle, UObject* object) {
    UObject* resolved = nullptr;
    return handle != 0 && resolve_object_handle_status(handle, resolved) == 1 && resolved == object;
}

// Writes the four flags without reading them, for a component that has just been built;
// `keep_render_flags` holds the same values on later attempts, so the two lists must agree.
void write_render_flags(UObject* component) {
    set_bool_property_by_name(component, u"bOwnerNoSee", false);
    set_bool_property_by_name(component, u"bOnlyOwnerSee", false);
    set_bool_property_by_name(component, u"bRenderInMainPass", true);
    set_bool_property_by_name(component, u"bRenderInDepthPass", true);
}

// The label text of these inputs: built again only when one of them changed since the last build.
const std::u16string& nameplate_text(NameplateText& built, const std::u16string& name, std::uint32_t id, bool hide_id, bool speaking) {
    // `built.built` covers the first call, when the default fields could happen to equal the
    // inputs. The result refers to `built.text`, so it holds only until the next build with the
    // same `NameplateText`.
    if (built.built && built.id == id && built.hide_id == hide_id && built.speaking == speaking && same_text(built.name, name))
        return built.text;
    built.built = true;
    built.name = name;
    built.id = id;
    built.hide_id = hide_id;
    built.speaking = speaking;
    // The parts are added in a fixed order: name "Ann" with id 7 while speaking gives "Ann [ID: 7]
    // [VOICE]", and with `hide_id` set it gives "Ann [VOICE]".
    built.text = name;
    if (!hide_id) built.text += u" [ID: " + nameplates_num(id) + u"]";
    if (speaking) built.text += u" [VOICE]";
    return built.text;
}

// The render flags of every attempt: each is read through its kept property and written by name
// only when it does not hold its value (or cannot be read).
void keep_render_flags(UObject* component) {
    struct Flag {
        ClassPropertySlot slot;
        bool value;
    };
    thread_local std::array<Flag, 4> flags{{{ClassPropertySlot(u"bOwnerNoSee"), false},
                                            {ClassPropertySlot(u"bOnlyOwnerSee"), false},
                                            {ClassPropertySlot(u"bRenderInMainPass"), true},
                                            {ClassPropertySlot(u"bRenderInDepthPass"), true}}};
    // Runs parallel to `flags`: entry i here must name the same property as slot i, or the loop
    // would read one flag and write another.
    constexpr std::array<std::u16string_view, 4> names{u"bOwnerNoSee", u"bOnlyOwnerSee", u"bRenderInMainPass", u"bRenderInDepthPass"};
    for (std::size_t i = 0; i < flags.size(); ++i) {
        if (flags[i].slot.read_bool(component) != std::optional<bool>(flags[i].value))
            set_bool_property_by_name(component, names[i], flags[i].value);
    }
}

// A byte (or byte enum) property read through its kept property; none when it cannot be read.
std::optional<std::uint8_t> read_byte_slot(ClassPropertySlot& slot, UObject* object) {
    if (!is_live_object(object)) return std::nullopt;
    try {
        RC::Unreal::UClass* cls = object->GetClassPrivate();
        RC::Unreal::FProperty* property = is_live_object(cls) ? slot.find(object) : nullptr;
        // The value is read straight from the object's memory below, so the property must be one
        // byte wide and lie within the class's property size before its offset is used.
        if (property == nullptr || property->GetElementSize() != 1 || !property_fits_in_buffer(property, cls->GetPropertiesSize()))
            return std::nullopt;
        // One byte of width is not proof enough, since other property types can be that small;
        // only byte and enum properties pass.
        if (RC::Unreal::CastField<RC::Unreal::FByteProperty>(property) == nullptr &&
            RC::Unreal::CastField<RC::Unreal::FEnumProperty>(property) == nullptr)
            return std::nullopt;
        return reinterpret_cast<const std::uint8_t*>(object)[property->GetOffset_Internal()];
    } catch (...) {
        return std::nullopt;
    }
}

// The name block's visibility (3, shown and not hit-testable): set when it reads otherwise.
void keep_block_visibility(UObject* block) {
    thread_local ClassPropertySlot visibility(u"Visibility");
    // An unreadable value is an empty optional and differs from 3, so in that case `SetVisibility`
    // is called on every pass that gets here.
    if (read_byte_slot(visibility, block) == std::optional<std::uint8_t>(3)) return;
    call_ufunction_set_byte_param(block, u"SetVisibility", u"InVisibility", 3);
}

// Default stream formatting keeps six significant digits, so 123.456789 is traced as 123.457.
std::string trace_number(double v) {
    std::ostringstream out;
    out << v;
    return out.str();
}

std::string ascii(std::u16string_view text) {
    std::string out;
    for (char16_t c : text) out.push_back(c >= 0x20 && c < 0x7F && c != u'"' ? static_cast<char>(c) : '?');
    return out;
}

// The local pawn's location and yaw: read again for a new engine tick or another pawn, else the
// tick's first reading (nothing the passes run between two players moves the local pawn).
const NameplateViewer& read_viewer(const NameplateContext& c, NameplateViewer& scratch) {
    // Without a shared viewer the reading goes into `scratch`, and the returned reference points
    // there, so the caller's `scratch` must outlive its use of the result.
    NameplateViewer& v = c.viewer != nullptr ? *c.viewer : scratch;
    // `v.read` is part of the test, so a failed reading is not reused: the next nameplate in the
    // same frame tries again.
    if (c.viewer != nullptr && v.read && v.pawn == c.local_pawn && v.frame == c.frame) return v;
    v = NameplateViewer{c.local_pawn, c.frame};
    try {
        const auto at = RC::Unreal::ActorHelpers::K2_GetActorLocation(static_cast<AActor*>(c.local_pawn));
        v.yaw = RC::Unreal::ActorHelpers::K2_GetActorRotation(static_cast<AActor*>(c.local_pawn)).Yaw;
        v.x = at.X;
        v.y = at.Y;
        // Set last, once both location and yaw are in, so an exception from either engine call
        // cannot mark a half-filled viewer as read.
        v.read = true;
    } catch (...) {
    }
    return v;
}

}  // namespace

std::optional<std::u16string> nameplate_label_text(const PlayerLabelPacket& packet) {
    // Bit 2 of the flags says that the packet carries a custom name; without it the text field is
    // not looked at.
    if ((packet.flags & 2u) == 0) return std::nullopt;
    // The same gate as every label the session accepts (printable UTF-8, no control,
    // direction-override or zero-width characters).
    if (!validate_player_label_packet(packet)) return std::nullopt;
    // The length is bounded by the field size, so text that fills the field without a terminator
    // is not read past its end.
    const std::size_t length = strnlen(packet.text, sizeof packet.text);
    auto text = utf8_to_printable_wide(packet.text, length);
    if (!text || text->empty()) return std::nullopt;
    return text;
}

// Works in the horizontal plane only; a height difference does not count. Both outputs are written
// on every path, with `view_dot` at -1 when the proxy is out of range.
bool nameplate_in_view(double dx, double dy, double yaw_degrees, bool visible, double& distance, double& view_dot) {
    distance = std::sqrt(dx * dx + dy * dy);
    view_dot = -1;
    // Written as a negated comparison so that a NaN distance, for which every comparison is false,
    // also counts as out of range.
    if (!(distance <= 800.0)) return false;
    // At one centimetre or less the direction means nothing and the division below could be by
    // zero, so the proxy counts as straight ahead.
    if (distance <= 1.0) {
        view_dot = 1;
        return true;
    }
    const double yaw = yaw_degrees * 0.017453292519943295;
    // Dot product of the viewer's forward vector (cos, sin) with the unit vector to the proxy. Yaw
    // 90 with dx 0 and dy 400 gives 1, straight ahead; dy -400 gives -1, behind.
    view_dot = (std::sin(yaw) * dy + std::cos(yaw) * dx) / distance;
    // Within 250 cm the direction does not matter. Beyond that a hidden plate needs 0.3 (about
    // 72.5 degrees off centre) to appear, while a visible one stays down to 0.22 (about 77
    // degrees). A dot of 0.25 therefore keeps the present state, which stops flicker at the edge.
    return distance <= 250.0 || view_dot >= (visible ? 0.21999999999999997 : 0.3);
}

// One attempt at bringing the nameplate up to date, in the order label, range, component, widget,
// text, visibility. For a positive id a change to the component or text first needs a confirmed
// hide, and a failed confirmation ends the attempt; a negative id takes a looser path that goes on
// without it. Returns whether the text is applied.
bool update_human_nameplate(NameplateState& s, const NameplateContext& c) {
    const bool player = c.id > 0;
    const double now = c.now;
    // Ends an attempt: records why in `stage`, allows the next one 250 ms later and returns false,
    // so callers can return its result directly.
    const auto retry = [&](std::u16string_view stage) {
        s.stage = stage;
        s.next_attempt = now + 250;
        return false;
    };
    const auto hide = [&]() { return set_component_visibility_confirmed(s.component, false, player, &s.visible); };
    // This exit sets no `next_attempt`, so the pass looks again on its next call. Id 0 stands for
    // no known player and is refused here, before the sign of the id decides anything.
    if (!is_live_object(c.proxy) || c.id == 0) {
        s.widget = 0;
        s.widget_valid = s.applied = s.visible = false;
        s.distance = 0;
        s.view_dot = -1;
        s.stage = u"proxy-or-player-unavailable";
        return false;
    }
    const bool component_live = is_live_object(s.component);
    if (player) {
        if (!c.label_complete) {
            // The wait is tested before hiding, so the hide call is repeated at the retry pace and
            // not on every tick.
            if (s.next_attempt > now) return false;
            const bool hidden = !component_live || hide();
            s.applied = false;
            // Clearing the published text together with `applied` makes the later text step write
            // again, even when the new label equals the old one.
            s.published_text.clear();
            return retry(hidden ? u"waiting-for-fresh-resolved-nameplate" : u"human-nameplate-hide-unconfirmed");
        }
        // A player's component whose text is not confirmed must stay hidden while the rest of the
        // attempt works on it, or an old name could be seen.
        if (!s.applied && component_live) {
            if (s.next_attempt > now) return false;
            if (!hide()) return retry(u"human-nameplate-hide-unconfirmed");
        }
    }
    if (!c.display_name || c.display_name->empty()) {
        if (s.next_attempt > 0 && s.next_attempt > now) return false;
        if (player && component_live && !hide()) return retry(u"human-nameplate-hide-unconfirmed");
        // For a negative id the result of the hide is not checked; `visible` is simply set to
        // false below.
        if (!player && component_live && s.visible) hide();
        s.widget_valid = component_live;
        s.applied = false;
        if (!player) s.visible = false;
        s.published_text.clear();
        return retry(u"waiting-for-authoritative-identity");
    }
    // While waiting, the answer of the last completed attempt stands.
    if (s.next_attempt > 0 && s.next_attempt > now) return s.applied;

    // Label.
    bool show = true, hide_id = false;
    const std::u16string* name = c.display_name;
    std::optional<std::u16string> custom;
    if (c.label != nullptr) {
        // Bit 1 shows the plate, bit 2 brings a custom name and bit 4 hides the id. Flags 5 show
        // the display name without its id; with no label at all the plate is shown with name and
        // id.
        show = (c.label->flags & 1u) != 0;
        hide_id = (c.label->flags & 4u) != 0;
        if ((c.label->flags & 2u) != 0) {
            custom = nameplate_label_text(*c.label);
            if (custom) {
                // `custom` is declared outside this block because `name` keeps pointing into it
                // until the text is built.
                name = &*custom;
            } else if (player) {
                // A player whose custom name fails the checks is hidden rather than shown under
                // the display name; a negative id keeps the display name and goes on.
                const bool hidden = !component_live || hide();
                s.applied = false;
                return retry(hidden ? u"resolved-custom-name-invalid" : u"human-nameplate-hide-unconfirmed");
            }
        }
    }

    // Range.
    s.distance = 0;
    s.view_dot = -1;
    bool in_view = false;
    if (is_live_object(c.local_pawn) && c.visual_ready && !c.stale) {
        NameplateViewer scratch;
        const NameplateViewer& pawn_at = read_viewer(c, scratch);
        if (pawn_at.read) {
            try {
                const auto proxy_at = RC::Unreal::ActorHelpers::K2_GetActorLocation(static_cast<AActor*>(c.proxy));
                // The current `s.visible` selects the looser or stricter angle, and the measured
                // distance and dot are kept in the state for the trace line.
                in_view = nameplate_in_view(proxy_at.X - pawn_at.x, proxy_at.Y - pawn_at.y, pawn_at.yaw, s.visible, s.distance, s.view_dot);
            } catch (...) {
                in_view = false;
            }
        }
    }

    // Component.
    bool fresh = false;
    // `finish_pending` marks a component that was added but not yet finished. A later attempt then
    // resumes with that component instead of adding a second one to the proxy.
    if (!is_live_object(s.component) || s.finish_pending) {
        if (!is_live_object(s.component)) {
            RC::Unreal::UClass* cls = find_class_by_path(kWidgetComponentClass);
            if (!is_live_object(cls)) {
                s.widget_valid = s.applied = false;
                return retry(u"nameplate-component-class-unavailable");
            }
            UObject* component = add_component_by_class(c.proxy, cls, true, true);
            if (!is_live_object(component)) {
                s.widget_valid = s.applied = false;
                return retry(u"nameplate-component-create-failed");
            }
            s.component = component;
            s.finish_pending = true;
        }
        if (!hide() && player) {
            s.applied = false;
            return retry(u"deferred-nameplate-hide-unconfirmed");
        }
        UObject* widget_class = load_soft_object_path(kDisplayNameWidgetClass);
        if (!is_live_object(widget_class)) widget_class = find_class_by_path(kDisplayNameWidgetClass);
        // The class has to be in place before `InitWidget`, which creates the widget from it.
        if (!is_live_object(widget_class) || !set_pointer_property_by_name(s.component, u"WidgetClass", widget_class)) {
            s.widget_valid = s.applied = false;
            return retry(u"nameplate-widget-class-write-failed");
        }
        set_byte_property_by_name(s.component, u"Space", 1);
        set_bool_property_by_name(s.component, u"bDrawAtDesiredSize", true);
        set_bool_property_by_name(s.component, u"bReceiveHardwareInput", false);
        // Gives a layer from 1000 to 10999: id 12345 becomes 3345. The cast to unsigned comes
        // first so that a negative id cannot give a negative remainder; -1 becomes 8295.
        set_int_property_by_name(s.component, u"LayerZOrder", static_cast<std::int32_t>(static_cast<std::uint32_t>(c.id) % 10000u + 1000u));
        if (!finish_add_component(c.proxy, s.component, true)) {
            s.widget_valid = s.applied = false;
            return retry(u"nameplate-component-finish-failed");
        }
        s.finish_pending = false;
        UObject* root = read_object_property(c.proxy, u"RootComponent");
        // Attached before the offset is written, because `RelativeLocation` is measured from the
        // parent: 110 cm above the proxy's root.
        if (is_live_object(root)) attach_to_body(s.component, root);
        set_vector_property_by_name(s.component, u"RelativeLocation", {0, 0, 110});
        set_bool_property_by_name(s.component, u"bDrawAtDesiredSize", true);
        set_bool_property_by_name(s.component, u"bReceiveHardwareInput", false);
        set_byte_property_by_name(s.component, u"Space", 1);
        set_bool_property_by_name(s.component, u"PrimaryComponentTick.bCanEverTick", false);
        set_bool_property_by_name(s.component, u"PrimaryComponentTick.bStartWithTickEnabled", false);
        if (player && !hide()) {
            s.applied = false;
            return retry(u"registered-nameplate-hide-unconfirmed");
        }
        call_ufunction_without_params(s.component, u"InitWidget");
        s.published_text.clear();
        s.stage = u"dedicated-nameplate-component-created";
        write_render_flags(s.component);
        call_ufunction_without_params(s.component, u"InitWidget");
        // Forces the visibility call at the end of this attempt, even when the wanted state equals
        // the recorded one.
        fresh = true;
        s.widget = 0;
        s.widget_valid = s.applied = false;
        if (!player) s.visible = false;
    }
    keep_render_flags(s.component);

    // Widget.
    UObject* widget = nameplates_user_widget_of(s.component);
    if (widget == nullptr) {
        if (player && !hide()) {
            s.applied = false;
            return retry(u"missing-widget-hide-unconfirmed");
        }
        // One try at creating the missing widget, followed by a second read; if there is still
        // none, the next attempt starts over after 250 ms.
        call_ufunction_without_params(s.component, u"InitWidget");
        widget = nameplates_user_widget_of(s.component);
    }
    if (widget == nullptr) {
        s.widget = 0;
        s.widget_valid = s.applied = false;
        return retry(u"overhead-widget-unavailable");
    }
    const WeakObjectHandle widget_handle = make_weak_object_handle(widget);
    // Compares handles and not bare pointers, so a new widget that reuses an old address is still
    // noticed. A replaced widget does not carry the published text, so the record of it is dropped
    // and the text is written again.
    if (widget_handle == 0 || widget_handle != s.widget || !handle_resolves_to(s.widget, widget)) {
        if (player && !hide()) {
            s.applied = false;
            return retry(u"replaced-widget-hide-unconfirmed");
        }
        s.applied = false;
        s.published_text.clear();
    }
    s.widget = widget_handle;
    s.widget_valid = true;

    // Text.
    const std::u16string& text = nameplate_text(s.label, *name, static_cast<std::uint32_t>(c.id), hide_id, c.speaking && c.speaking());
    thread_local ClassPropertySlot block_slot(u"Text_CharacterName");
    UObject* block = block_slot.read_object(widget);
    if (!is_live_object(block)) block = nullptr;
    bool write = !(s.applied && text == s.published_text);
    // The text block can be replaced while its widget stays the same; the recorded handle shows
    // this, and the text is then written to the new block.
    if (player && block != nullptr && !handle_resolves_to(s.text_block, block)) write = true;
    if (player && write && !hide()) {
        s.applied = false;
        return retry(u"text-publication-hide-unconfirmed");
    }
    // `result` means the text went in through `SetText`, `written` that it went in by some route,
    // and `direct` that only the property was written. Only `result` makes the state applied.
    bool result = false, written = false, direct = false;
    if (block != nullptr) {
        // With nothing to write, the earlier success carries over; `write` is false only when
        // `s.applied` is true.
        result = write ? call_ufunction_with_text_param(block, u"SetText", u"InText", text) : s.applied;
        written = result;
        if (!player && write && !result) {
            written = set_text_property_by_name(block, u"Text", text);
            direct = written;
        }
        keep_block_visibility(block);
    } else if (!player && write) {
        // Without a text block `result` stays false, so this route is never recorded as applied
        // and the name is written again on each later attempt until a block is found.
        written = set_text_property_by_name(widget, u"CharacterName", text);
        direct = written;
    }

    // Visibility, held 250 ms before it changes.
    bool wanted = in_view && show;
    if (wanted == s.visible) {
        // 2 stands for no pending change, as it equals neither false (0) nor true (1); the next
        // differing wish then starts a new wait.
        s.pending_visibility = 2;
        s.visibility_change_since = 0;
    } else {
        if (s.pending_visibility != static_cast<std::uint8_t>(wanted)) {
            s.pending_visibility = static_cast<std::uint8_t>(wanted);
            s.visibility_change_since = c.tick;
        }
        // A change first wanted at tick 5000 is held through 5249 and let through at 5250. A start
        // time of 0 or one later than the current tick also holds the present state.
        if (s.visibility_change_since == 0 || s.visibility_change_since > c.tick || c.tick - s.visibility_change_since < 250)
            wanted = s.visible;
    }
    // `show` is tested again for players because `wanted` may have been put back to the present
    // visibility: a label that turns the plate off hides it at once, while leaving range or view
    // waits out the hold.
    const bool shown = player ? (c.label_complete && result && wanted && show) : (written && wanted);
    // A direct property write goes past `SetText`, so a plate already on screen is hidden and
    // shown again. `s.visible` is not passed, as it ends where it began.
    if (direct && shown && s.visible) {
        set_component_visibility_confirmed(s.component, false, false);
        set_component_visibility_confirmed(s.component, true, false);
    } else if (fresh || shown != s.visible) {
        // An unconfirmed change ends the attempt for a player, while a negative id takes the
        // requested state as reached.
        if (!set_component_visibility_confirmed(s.component, shown, player, &s.visible)) {
            if (player) {
                s.applied = false;
                return retry(u"human-nameplate-visibility-unconfirmed");
            }
        }
        s.visible = shown;
    }
    s.published_text = text;
    s.applied = result;
    s.text_block = result && block != nullptr ? make_weak_object_handle(block) : 0;
    s.stage = !written ? u"dedicated-name-write-failed" : wanted ? u"dedicated-name-and-id-shown" : u"name-set-and-hidden";
    // An applied plate is looked at again after 100 ms, so range, view and speech stay current;
    // one that is not applied waits 250 ms.
    s.next_attempt = now + (s.applied ? 100 : 250);
    return s.applied;
}

bool nameplate_attempt_waits(const NameplateState& s, std::int32_t id, UObject* proxy, double now) {
    // Each early return of the pass below for a live proxy of a known id tests `next_attempt > now`.
    return id != 0 && s.next_attempt > now && s.visible == s.traced_visible && same_text(s.stage, s.traced_stage) && is_live_object(proxy);
}

void update_remote_nameplate(NameplateState& s, const NameplateContext& c) {
    update_human_nameplate(s, c);
    if (same_text(s.stage, s.traced_stage) && s.visible == s.traced_visible) return;
    // Recorded even without a trace callback, because `nameplate_attempt_waits` compares against
    // these values and would otherwise not report a wait.
    s.traced_stage = s.stage;
    s.traced_visible = s.visible;
    if (!c.trace) return;
    const auto flag = [](bool b) { return b ? "1" : "0"; };
    // The id is printed unsigned, so -1 appears as 4294967295, and `component` only says that a
    // pointer is held, not that the object is live.
    c.trace("event=nameplate player=" + std::to_string(static_cast<std::uint32_t>(c.id)) + " visible=" + flag(s.visible) +
            " stage=\"" + ascii(s.stage) + "\" applied=" + flag(s.applied) + " widgetValid=" + flag(s.widget_valid) +
            " component=" + flag(s.component != nullptr) + " animInstance=" + flag(c.anim_instance) + " mounted=" + flag(c.mounted) +
            " distanceCm=" + trace_number(s.distance) + " viewDot=" + trace_number(s.view_dot) + " visualReady=" + flag(c.visual_ready) +
            " stale=" + flag(c.stale) + " inSyncRange=" + flag(c.in_sync_range));
}

}  // namespace VekMP
