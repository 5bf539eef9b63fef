/*
 * Shows the item a remote player holds while mining or consuming, as a static mesh component on
 * the proxy attached to a socket of the character mesh. Each update picks mesh, socket and
 * offsets, makes a component if the recorded one is gone, binds it again when something about the
 * binding changed, and last switches visibility. All state between calls lives in the caller's
 * RemoteHeldProp, whose engine pointers are checked against weak handles before use. A separate
 * calculation tells from the action's kind and elapsed time whether the item should be in the
 * hand.
 */
#include "mod/items/remote/held_item.hpp"

#include <string>

#include "mod/engine/engine_assets.hpp"
#include "mod/engine/engine_components.hpp"
#include "mod/engine/engine_properties.hpp"
#include "mod/engine/engine_property_writes.hpp"
#include "mod/engine/engine_reflect_readers.hpp"
#include "mod/engine/engine_visuals.hpp"
#include "mod/engine/engine_wrappers.hpp"
#include "mod/items/catalogue/item_catalogue.hpp"
#include "mod/items/catalogue/weapon_kinds.hpp"
#include "mod/engine/engine_actors.hpp"
#include "modhost/unreal.hpp"

namespace VekMP {

using namespace RC::Unreal;

namespace {

constexpr std::uint8_t kMining = 2;
// Both waits go into the same `retry_ms`, which is tested only when a component has to be made:
// this one runs from a creation attempt, the next from a failed bind.
constexpr double kCreateRetryMs = 1500.0;
constexpr double kAttachRetryMs = 500.0;

bool consume_kind(std::uint8_t kind) { return kind >= 4 && kind <= 6; }

std::string held_item_n(std::uint64_t v) { return std::to_string(v); }
// For log lines: each UTF-16 unit outside ASCII becomes one '?', so a surrogate pair gives two.
std::string held_item_narrow(std::u16string_view text) {
    std::string out;
    for (char16_t c : text) out.push_back(c < 0x80 ? static_cast<char>(c) : '?');
    return out;
}
// "%g" prints six significant digits, so even the largest double fits the buffer easily.
std::string num(double v) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%g", v);
    return buffer;
}

// The raw pointer may outlive its object, so it counts only while the weak handle still resolves
// to the same live object. Otherwise both are cleared, and the caller sees the same as for a prop
// never made.
UObject* resolve(UObject*& object, WeakObjectHandle& handle) {
    if (object == nullptr) return nullptr;
    UObject* resolved = resolve_weak_object_handle(handle);
    if (resolved != object || !is_live_object(resolved)) {
        object = nullptr;
        handle = 0;
        return nullptr;
    }
    return resolved;
}

// Tells whether the object was created under this proxy; an exception counts as no.
bool outer_is(UObject* object, UObject* outer) {
    try {
        return object != nullptr && outer != nullptr && object->GetOuterPrivate() == outer;
    } catch (...) {
        return false;
    }
}

// What one update wants to show; it is compared with the state in RemoteHeldProp to decide on a
// new bind.
struct Placement {
    UObject* mesh = nullptr;
    std::u16string_view socket;
    Vector3d location{0, 0, 0};
    Vector3d rotation{0, 0, 0};  // pitch, yaw, roll
    Vector3d scale{1, 1, 1};
    bool family_fallback = false;
};

// The family mesh of a consumable category with the family's hand offsets.
void take_family_fallback(Placement& p, std::uint8_t family, const HeldItemInputs& in) {
    // Everything is reset first because the catalogue offsets may already be filled in, and they
    // do not suit the family mesh. Families 3 and 5 keep the neutral placement; one outside 1 to 5
    // gets no mesh.
    p.family_fallback = true;
    p.location = {0, 0, 0};
    p.rotation = {0, 0, 0};
    p.scale = {1, 1, 1};
    p.mesh = family >= 1 && family <= 5 && in.family_mesh ? in.family_mesh(family) : nullptr;
    switch (family) {
        case 1: p.location = {0, 0, -2.026108}; break;
        case 2: p.location = {-0.782092, 0.270859, 3.03517}; break;
        case 4:
            p.location = {0.271642, 1.422525, 1.045587};
            p.rotation = {0.693349, 23.21054, -5.95239};
            p.scale = {0.901855, 0.901855, 0.901855};
            break;
        default: break;
    }
}

// Logs a reason once, not on every pass: the same code again is silent until another reason or a
// successful choice of mesh replaces it. The code is recorded even when nothing is logged.
void log_skip(RemoteHeldProp& prop, const HeldItemInputs& in, std::uint8_t code, const char* reason, std::uint8_t visual) {
    if (code == prop.last_skip) return;
    prop.last_skip = code;
    if (consume_kind(in.interaction) && in.log) {
        in.log(std::string("event=prop-skip reason=") + reason + " interaction=" + held_item_n(in.interaction) + " visual=" + held_item_n(visual) +
               " presentationItemId=" + held_item_n(in.item_id));
    }
}

void configure_bounds(UObject* component) {
    set_bool_property_by_name(component, u"bUseAttachParentBound", true);
    set_float_property_by_name(component, u"BoundsScale", 2.0);
}

}  // namespace

// Looks at the recorded pointers without asking whether they are live, so a prop whose objects
// died still counts as recorded.
bool held_prop_recorded(const RemoteHeldProp& prop) {
    return prop.component != nullptr || prop.prop_actor != nullptr || prop.attach_parent != nullptr;
}

// Hides the prop and, with `destroy`, also removes it and resets the record. Without `destroy` the
// component and its binding stay, so the next update can show it again without a new bind.
void release_remote_held_prop(RemoteHeldProp& prop, bool destroy, UObject* proxy) {
    UObject* component = resolve(prop.component, prop.component_handle);
    UObject* actor = resolve(prop.prop_actor, prop.prop_actor_handle);
    if (component != nullptr) set_component_visible_calls_first(component, false);
    if (actor != nullptr) {
        set_actor_hidden(static_cast<AActor*>(actor), true);
        set_actor_enable_collision(static_cast<AActor*>(actor), false);
    }
    prop.visible = false;
    if (!destroy) return;
    // A component created under another proxy is left alone; with no proxy given, ownership is not
    // checked.
    if (component != nullptr && (proxy == nullptr || outer_is(component, proxy))) destroy_component(component);
    if (actor != nullptr) destroy_actor_quietly(static_cast<AActor*>(actor));
    // These two survive the reset: the skip code so that a lasting failure is not logged anew on
    // each pass, and the pickaxe mesh found earlier.
    const std::uint8_t skip = prop.last_skip;
    UObject* pickaxe = prop.pickaxe_mesh;
    prop = RemoteHeldProp{};
    prop.last_skip = skip;
    prop.pickaxe_mesh = pickaxe;
}

// True also when the interaction calls for no prop, since removing it is then the whole job. False
// means the prop could not be presented in this call; the caller may simply call again with
// current inputs.
bool update_remote_held_item(RemoteHeldProp& prop, const HeldItemInputs& in) {
    const bool consume = consume_kind(in.interaction);
    if (in.interaction != kMining && !consume) {
        release_remote_held_prop(prop, true, in.proxy);
        return true;
    }
    if (!is_live_object(in.proxy) || !is_live_object(in.mesh)) {
        log_skip(prop, in, 1, "no-proxy-or-mesh", in.family_hint);
        release_remote_held_prop(prop, true, in.proxy);
        return false;
    }
    // Mining uses 0, which is also the number its mesh is asked for under.
    const std::uint8_t visual = consume ? coerce_hand_state_to_weapon_kind(in.interaction, in.family_hint) : 0;

    Placement p;
    std::uint32_t item = 0;
    bool skipped = false;  // a reason of this call was recorded; a later one does not replace it
    if (!consume) {
        p.mesh = in.family_mesh ? in.family_mesh(0) : nullptr;
        p.socket = u"weapon_rSocket";
    } else {
        item = in.item_id;
        const ConsumableEntry* entry = find_consumable_entry(in.item_id);
        const HeldItemVisualEntry* look = find_held_item_visual(in.item_id);
        // The item's category must agree with the visual kind of the action; an item that
        // disagrees is shown by the family mesh instead.
        if (in.item_id != 0 && entry != nullptr && look != nullptr && entry->category == visual) {
            // Reuses the bound mesh to avoid a load on every update. Not after a fallback, because
            // the recorded mesh is then the family's and not the item's.
            if (in.item_id == prop.item_id && !prop.family_fallback && is_live_object(prop.mesh_asset)) {
                p.mesh = prop.mesh_asset;
            } else {
                p.mesh = load_soft_object_path(look->static_mesh);
            }
            p.location = {look->location[0], look->location[1], look->location[2]};
            p.rotation = {look->rotation[0], look->rotation[1], look->rotation[2]};
            p.scale = {look->scale[0], look->scale[1], look->scale[2]};
            // Replaces the item's offsets along with its mesh.
            if (!is_live_object(p.mesh)) take_family_fallback(p, visual, in);
        } else if (in.item_id != 0) {
            take_family_fallback(p, visual, in);
            if (!is_live_object(p.mesh)) {
                log_skip(prop, in, 4, "family-mesh-missing", visual);
                skipped = true;
            }
        } else {
            // With no item id yet, nothing is shown rather than a family mesh that might turn out
            // wrong.
            p.mesh = nullptr;
            log_skip(prop, in, 5, "item-not-known-yet", visual);
            skipped = true;
        }
        // Visual kinds 1 to 5 go to the left hand, the rest to the right.
        p.socket = visual >= 1 && visual <= 5 ? u"hand_socket_l" : u"hand_socket_r";
    }
    if (!is_live_object(p.mesh) || p.socket.empty()) {
        // The more exact reason recorded above must stay: a second code would overwrite it, and
        // the two would then alternate in the log on each pass.
        if (skipped) {
            // already said why
        } else if (!p.socket.empty()) {
            log_skip(prop, in, 3, "mesh-not-loaded", visual);
        } else {
            log_skip(prop, in, 2, "no-socket", visual);
        }
        // Hides without destroying, so the component is ready once a mesh can be found.
        release_remote_held_prop(prop, false, in.proxy);
        return false;
    }
    // Clears the reason, so that the same failure is logged again if it returns later.
    prop.last_skip = 0;
    if (!consume) prop.pickaxe_mesh = p.mesh;

    UObject* component = resolve(prop.component, prop.component_handle);
    // The record is rebuilt without its binding fields, which forces a full bind of the new
    // component below. The prop actor is carried over so that a later release can still find and
    // destroy it.
    if (component == nullptr || !outer_is(component, in.proxy)) {
        RemoteHeldProp kept;
        kept.pickaxe_mesh = prop.pickaxe_mesh;
        kept.last_skip = prop.last_skip;
        kept.retry_ms = prop.retry_ms;
        kept.prop_actor = prop.prop_actor;
        kept.prop_actor_handle = prop.prop_actor_handle;
        prop = kept;
        // 0 means no wait is set. An attempt at 10000 stores 11500, and it is stored before the
        // creation so that a failed one waits as well.
        if (prop.retry_ms > 0 && in.now_ms < prop.retry_ms) return false;
        prop.retry_ms = in.now_ms + kCreateRetryMs;
        UClass* cls = find_class_by_path(u"/Script/Engine.StaticMeshComponent");
        component = cls != nullptr ? add_component_by_class(in.proxy, cls, true, false) : nullptr;
        if (!is_live_object(component)) return false;
        const WeakObjectHandle handle = make_weak_object_handle(component);
        // Without a handle `resolve` could not check the component on later passes, so it is
        // destroyed here instead of being left behind unrecorded.
        if (handle == 0) {
            destroy_component(component);
            return false;
        }
        prop.component = component;
        prop.component_handle = handle;
        make_component_visual_only(component, consume ? u"remote consumable item" : u"remote mining pickaxe");
        configure_bounds(component);
        // Stays hidden until mesh, socket and offsets are set, so it does not appear in the wrong
        // place first.
        set_component_visible_calls_first(component, false);
    }

    // The generation is compared too, so a new one forces a fresh bind even when the mesh pointer
    // is unchanged.
    const bool same = prop.attach_parent == in.mesh && prop.mesh_asset == p.mesh && prop.socket == p.socket &&
                      prop.visual_family == visual && prop.item_id == item && prop.family_fallback == p.family_fallback &&
                      prop.attached_generation == in.generation;
    if (!same) {
        const bool ok = set_static_mesh(component, p.mesh) && attach_to_component_socket(component, in.mesh, p.socket, false);
        if (!ok) {
            // The release resets the whole record, including `retry_ms`, so the wait must be set
            // after it.
            release_remote_held_prop(prop, true, in.proxy);
            prop.retry_ms = in.now_ms + kAttachRetryMs;
            return false;
        }
        // The offsets are relative to the attach parent, so they are written once the attachment
        // stands.
        set_vector_property_by_name(component, u"RelativeLocation", p.location);
        set_vector_property_by_name(component, u"RelativeRotation", p.rotation);
        set_vector_property_by_name(component, u"RelativeScale3D", p.scale);
        configure_bounds(component);
        prop.attach_parent = in.mesh;
        prop.mesh_asset = p.mesh;
        prop.socket = std::u16string(p.socket);
        prop.visual_family = visual;
        prop.item_id = item;
        prop.family_fallback = consume && p.family_fallback;
        prop.attached_generation = in.generation;
        if (consume && in.log) {
            // Read back from the component, so the log shows what the engine holds and not what
            // was asked for; -1 stands for an unreadable scale.
            const std::optional<bool> bounds = read_bool_property(component, u"bUseAttachParentBound");
            const std::optional<double> scale = read_float_property(component, u"BoundsScale");
            in.log("event=prop-rebind interaction=" + held_item_n(in.interaction) + " visual=" + held_item_n(visual) + " presentationItemId=" +
                   held_item_n(item) + " familyFallback=" + (p.family_fallback ? "1" : "0") + " socket=" + held_item_narrow(p.socket) +
                   " parentBounds=" + (bounds.value_or(false) ? "1" : "0") + " boundsScale=" + num(scale.value_or(-1.0)));
        }
    }

    // Engine calls and log lines happen on a change of visibility only; a steady state costs
    // nothing here.
    if (in.visible && !prop.visible) {
        set_component_visible_calls_first(component, true);
        if (consume && in.log) {
            const std::optional<bool> shown = read_bool_property(component, u"bVisible");
            // An unreadable flag is logged as hidden, the pessimistic answer.
            const std::optional<bool> hidden = read_bool_property(component, u"bHiddenInGame");
            in.log("event=prop-visible interaction=" + held_item_n(in.interaction) + " visual=" + held_item_n(visual) + " presentationItemId=" +
                   held_item_n(item) + " familyFallback=" + (prop.family_fallback ? "1" : "0") + " socket=" + held_item_narrow(p.socket) +
                   " visible=" + (shown.value_or(false) ? "1" : "0") + " hidden=" + (hidden.value_or(true) ? "1" : "0"));
        }
    } else if (!in.visible && prop.visible) {
        set_component_visible_calls_first(component, false);
        if (consume && in.log) {
            in.log("event=prop-hidden interaction=" + held_item_n(in.interaction) + " visual=" + held_item_n(visual) + " presentationItemId=" +
                   held_item_n(item) + " socket=" + held_item_narrow(p.socket));
        }
    }
    prop.visible = in.visible;
    return true;
}

// Depends on its arguments alone. Kinds outside 2 to 9 give the default request; mining is shown
// whatever the time, and the kinds that neither mine nor consume are interactions without a shown
// item.
HeldItemRequest held_item_request(std::uint8_t kind, std::uint32_t visual_kind, double elapsed_ms) {
    HeldItemRequest out;
    if (kind < 2 || kind > 9) return out;
    out.interaction = true;
    out.kind = kind;
    out.shown = kind == kMining;
    if (!consume_kind(kind)) return out;
    // A kind too large for a byte becomes 0 instead of being cut down, which would turn 257 into
    // 1.
    const std::uint8_t v = visual_kind <= 255 ? static_cast<std::uint8_t>(visual_kind) : 0;
    out.visual = coerce_hand_state_to_weapon_kind(kind, v);
    // Seconds since the action's start during which the hand holds the item, by visual kind.
    static constexpr double kWindow[6][2] = {{0, 0},           {0.607001, 2.035559}, {0.588841, 1.959241},
                                             {0.4, 1.650695}, {0.4, 1.648325},      {0.483531, 3.12426}};
    // Before the consume animation is bound and playing from a known start the hand holds
    // nothing: shown early, it would be hidden again once the window is known (a flicker).
    if (elapsed_ms < 0) return out;
    // The start is included and the end is not. For visual 1, 1000 ms gives 1.0, inside 0.607001
    // to 2.035559, so the item is shown; at 2100 ms it is gone. Row 0 is an empty window, so
    // visual 0 is not shown at any time. The table has six rows, so the visual must lie in 0 to 5.
    const double s = elapsed_ms / 1000.0;
    out.shown = s >= kWindow[out.visual][0] && s < kWindow[out.visual][1];
    return out;
}

}  // namespace VekMP
