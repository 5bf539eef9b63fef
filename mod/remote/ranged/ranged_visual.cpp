/*
 * Keeps a remote player's bow or crossbow, quiver, quiver ammo and nocked arrow as components on
 * the proxy, in step with the player's hand state. The weapon pass picks a mesh, creates the
 * component, assigns the mesh and attaches it to a hand or back socket, then does the same for the
 * quiver and the ammo hung on it. The nocked arrow pass hangs its arrow on the weapon component,
 * so it relies on the weapon pass having recorded one. Cached pointers are checked through weak
 * handles before use, and the identity generation of the mesh decides when attachments are redone.
 */
#include "mod/remote/ranged/ranged_visual.hpp"

#include "mod/base/text.hpp"
#include <utility>
#include <algorithm>
#include <cstring>
#include <optional>

#include "mod/engine/engine_anim_calls.hpp"
#include "mod/engine/engine_assets.hpp"
#include "mod/engine/engine_components.hpp"
#include "mod/engine/engine_object_refs.hpp"
#include "mod/engine/engine_property_writes.hpp"
#include "mod/engine/engine_reflect_readers.hpp"
#include "mod/engine/engine_visuals.hpp"
#include "mod/engine/engine_wrappers.hpp"
#include "mod/items/catalogue/item_catalogue.hpp"
#include "mod/items/remote/component_attach.hpp"
#include "mod/items/remote/ranged_draw_transition.hpp"
#include "mod/local/action_lookups.hpp"
#include "mod/remote/ranged/remote_ranged_release.hpp"
#include "mod/items/catalogue/ranged_animations.hpp"
#include "mod/engine/engine_actors.hpp"
#include "modhost/unreal.hpp"
#include "protocol/wire_fields.hpp"

namespace VekMP {

using namespace std::string_view_literals;

using namespace RC::Unreal;

namespace {

// Wait after a failed weapon mesh load, component creation or mesh assignment; a failed socket
// attach waits the shorter time below. `kCheckMs` spaces the property reads that look for a weapon
// changed from outside.
constexpr double kRangedVisualRetryMs = 750.0;
constexpr double kRangedAttachRetryMs = 350.0;
constexpr double kCheckMs = 150.0;


void ranged_visual_set_status(const RangedVisualContext& c, std::u16string_view word) {
    if (c.status != nullptr) set_text(*c.status, word);
}

std::string number(std::uint64_t v) { return std::to_string(v); }

// The raw pointer is compared with what the handle resolves to, so a destroyed component is not
// used again. A mismatch resets the whole record, parent and generation included, and the caller
// then sees a part that still has to be created.
UObject* ranged_visual_resolve(RangedPart& p) {
    if (p.component == nullptr) return nullptr;
    UObject* resolved = resolve_weak_object_handle(p.handle);
    if (resolved != p.component || !is_live_object(resolved)) {
        p = RangedPart{};
        return nullptr;
    }
    return resolved;
}

// An exception while reading the outer counts as not owned, so callers treat such a component as
// foreign.
bool owned_by(UObject* component, UObject* proxy) {
    try {
        return component != nullptr && proxy != nullptr && component->GetOuterPrivate() == proxy;
    } catch (...) {
        return false;
    }
}

void hide(RangedPart& p) {
    if (UObject* c = ranged_visual_resolve(p)) set_component_visible(c, false);
}

// A new component of the class on the proxy, made visual-only and hidden; null on failure, with
// the failure's word in `failure` when given.
UObject* create_part(RangedPart& p, UObject* proxy, std::u16string_view class_path, std::u16string_view label,
                     std::u16string_view* failure = nullptr) {
    UClass* cls = find_class_by_path(class_path);
    UObject* component = cls != nullptr ? add_component_by_class(proxy, cls, true, false) : nullptr;
    // Set before the checks, so the word is also there after a success; it has a meaning for the
    // caller just when null is returned.
    if (failure != nullptr) *failure = u"weapon-component-create-failed";
    if (!owned_by(component, proxy)) return nullptr;
    const WeakObjectHandle handle = make_weak_object_handle(component);
    // Without a handle later passes could not tell whether the component is still alive, so it is
    // destroyed here rather than recorded.
    if (handle == 0) {
        destroy_component(component);
        if (failure != nullptr) *failure = u"weapon-component-handle-failed";
        return nullptr;
    }
    // The part stays hidden until the caller has given it a mesh and a socket; shown earlier it
    // could appear at the wrong place.
    make_component_visual_only(component, label);
    set_component_visible(component, false);
    p = RangedPart{};
    p.component = component;
    p.handle = handle;
    return component;
}

// The slot acts as a cache: a live object is returned without loading, a dead or failed one is
// loaded again on the next call.
UObject* load_once(UObject*& slot, std::u16string_view path) {
    if (!is_live_object(slot)) slot = load_soft_object_path(path);
    return is_live_object(slot) ? slot : nullptr;
}

// The mesh may sit under either property name; `SkinnedAsset` wins when both are set.
UObject* skeletal_asset_of(UObject* component) {
    UObject* asset = read_object_property(component, u"SkinnedAsset");
    return asset != nullptr ? asset : read_object_property(component, u"SkeletalMesh");
}

// Success means the mesh reads back from the component, not just that a call returned true. If the
// setter does not take, the two properties are written directly and checked in the same way.
bool assign_skeletal_mesh(UObject* component, UObject* asset) {
    if (set_skeletal_mesh_asset(component, asset) && skeletal_asset_of(component) == asset) return true;
    for (const char16_t* name : {u"SkinnedAsset", u"SkeletalMesh"}) {
        if (set_pointer_property_by_name(component, name, asset) && read_object_property(component, name) == asset) return true;
    }
    return false;
}

// The components stay for reuse; what goes is the record of where they hang. A zero check time
// makes the next weapon check due at once, and the refresh flags force new attachments.
void forget_attachments(RemoteRangedVisual& v) {
    v.weapon.parent = v.quiver.parent = v.ammo.parent = nullptr;
    v.weapon.generation = v.quiver.generation = v.ammo.generation = 0;
    v.next_check_ms = 0;
    v.refresh = v.quiver_refresh = true;
}

// `bad` is the value that means damage. A property that can't be read gives false, so an absent
// flag does not trigger a repair.
bool flag_is(UObject* component, std::u16string_view name, bool bad) {
    const std::optional<bool> value = read_bool_property(component, name);
    return value && *value == bad;
}

}  // namespace

// Kinds other than 7 (bow) and 8 (crossbow) leave the result at its defaults. Bit 0 is shown and
// bit 1 in hand, but in hand needs both: flags 0x3 give a drawn weapon, 0x2 alone gives nothing
// shown.
RangedShown ranged_shown(RemotePlayerState& r, std::uint64_t) {
    const RangedVisualState s = select_ranged_visual_state(r.player_id, r.ranged_state, r.ranged_sync, r.handStateKnown, r.handStateKind,
                                                           r.handStateEquipped ? 1 : 0, r.handStateInHand, r.handStateItemId);
    RangedShown out;
    if (s.kind != 7 && s.kind != 8) return out;
    out.kind = s.kind;
    out.item = s.value;
    out.shown = (s.flags & 0x1) != 0;
    out.in_hand = out.shown && (s.flags & 0x2) != 0;
    return out;
}

// A drawn crossbow sits in the right hand and a drawn bow in the left. Kinds other than 8 take the
// bow's sockets, so callers rule out unrelated kinds first.
std::u16string_view ranged_weapon_socket(std::uint8_t kind, bool in_hand) {
    if (kind == 8) return in_hand ? u"weapon_rSocket" : u"weapon_hold_back_down_Crossbow";
    return in_hand ? u"hand_socket_l" : u"weapon_hold_back_down_Bow";
}

namespace {

// Nothing held and nothing left of an earlier bow: no part recorded, no draw or sheath under way,
// the look stable with no settling deadline to clear, the attachments already forgotten. The
// hidden pass would leave all of it as it is.
bool settled_without_ranged_weapon(const RemotePlayerState& r, const RemoteRangedVisual& v, const RangedVisualContext& c) {
    // Without a given `shown` state the shortcut is refused, since the full pass has to work the
    // state out first.
    if (c.shown == nullptr || c.shown->shown || !c.identity_stable || r.socketTransitionActive) return false;
    if (c.stabilization_deadline_ms != nullptr && *c.stabilization_deadline_ms > 0.0) return false;
    for (const RangedPart* p : {&v.weapon, &v.quiver, &v.ammo})
        if (p->component != nullptr || p->parent != nullptr || p->generation != 0) return false;
    // These are the values `forget_attachments` leaves behind. A player whose weapon was merely
    // hidden still has components recorded and fails the loop above, so the shortcut fits those
    // who have none.
    return !v.last_in_hand && v.next_check_ms == 0 && v.refresh && v.quiver_refresh;
}

}  // namespace

bool remote_ranged_visuals_at_rest(const RemotePlayerState& r, const RemoteRangedVisual& v, const RangedVisualContext& c) {
    if (!settled_without_ranged_weapon(r, v, c) || (c.last_shot != 0 && c.last_shot_ms != 0)) return false;
    // What the nocked arrow's early hide would leave.
    const NockedArrowSlot& a = r.nocked_arrow;
    // Matches the fields `hide_arrow` writes with the status `hidden`, so skipping both passes for
    // such a player changes nothing. If that function writes more state, this test has to follow
    // it.
    return a.visual_component == nullptr && !a.available && !a.visible && a.placement == 0 && a.parent == nullptr &&
           a.bound_generation == 0 && a.retry_ms == 0 && same_text(a.status, u"hidden");
}

// Returns true when the weapon is left visible, even if the quiver is still pending, and false
// when it is hidden or the pass stopped early. An early stop leaves `refresh` set or the recorded
// attachment stale, which is how the next pass knows to pick the work up again.
bool update_remote_ranged_visuals(RemotePlayerState& r, RemoteRangedVisual& v, const RangedVisualContext& c) {
    if (settled_without_ranged_weapon(r, v, c)) {
        ranged_visual_set_status(c, u"ranged-visuals-hidden"sv);  // a status other players' passes write too
        return false;
    }
    // Resolving all three first clears dead records, so the component pointers read further down
    // belong to live objects.
    UObject* weapon = ranged_visual_resolve(v.weapon);
    ranged_visual_resolve(v.quiver);
    ranged_visual_resolve(v.ammo);
    RangedShown state = c.shown != nullptr ? *c.shown : ranged_shown(r, c.tick_ms);
    // A draw or sheath moves the weapon at its hand switch offset.
    RangedDrawTransition transition{r.socketTransitionActive, r.transitionInHand, r.transitionKind, r.transitionStartMs,
                                    r.transitionWindowMs, r.transitionAnimMs};
    // During a draw or sheath the transition decides the hand instead of the hand state, which
    // delays the socket change to the switch moment. It can't bring up a weapon that isn't shown.
    if (const std::optional<bool> hand = ranged_draw_transition_hand(transition, state.kind, c.tick_ms)) state.in_hand = state.shown && *hand;
    // The transition was worked on as a local copy, so its active flag has to be carried back to
    // the player.
    r.socketTransitionActive = transition.active;
    const std::uint8_t kind = state.kind;
    const std::uint32_t item = state.item;

    if (!c.identity_stable) {
        // While the body mesh is being rebuilt, a weapon that still matches is left where it hangs
        // to avoid a flicker. Item 0 on either side counts as a match: attached 12 with item 0
        // stays, attached 12 with item 15 is hidden. The refresh flags make the first stable pass
        // attach it again.
        if (state.shown && owned_by(weapon, c.proxy) && kind == v.weapon.kind &&
            (item == 0 || v.attached_item == 0 || item == v.attached_item)) {
            set_component_visible(weapon, true);
            v.refresh = v.quiver_refresh = true;
            ranged_visual_set_status(c, u"preserved-during-mutable-stabilization"sv);
            return true;
        }
        hide(v.weapon);
        hide(v.quiver);
        hide(v.ammo);
        v.refresh = v.quiver_refresh = true;
        ranged_visual_set_status(c, u"waiting-for-mutable-stabilization"sv);
        return false;
    }
    // Runs once per settling: zeroing the deadline keeps later passes from arming the animation
    // pass again.
    if (c.stabilization_deadline_ms != nullptr && *c.stabilization_deadline_ms > 0.0) {
        *c.stabilization_deadline_ms = 0.0;
        if (c.identity_status != nullptr) *c.identity_status = u"stable-on-current-mesh";
        r.animationPassArmed = true;
    }
    if (!state.shown) {
        // The components are hidden, not destroyed, so showing the weapon again needs no new ones.
        hide(v.weapon);
        hide(v.quiver);
        hide(v.ammo);
        v.last_in_hand = false;
        forget_attachments(v);
        ranged_visual_set_status(c, u"ranged-visuals-hidden"sv);
        return false;
    }
    if (!is_live_object(c.proxy) || !is_live_object(c.mesh)) {
        v.refresh = true;
        return false;
    }
    // Components of an earlier proxy are forgotten.
    for (RangedPart* p : {&v.weapon, &v.quiver, &v.ammo}) {
        if (p->component != nullptr && !owned_by(p->component, c.proxy)) *p = RangedPart{};
    }
    // Read again because the loop above may just have dropped the record the earlier pointer came
    // from.
    weapon = v.weapon.component;
    // A switch between bow and crossbow starts the presentation afresh: weapon, quiver, ammo and
    // the nocked arrow go, with the bow animation's binding.
    if (weapon != nullptr && (v.weapon.kind == 7 || v.weapon.kind == 8) && v.weapon.kind != kind) {
        // The string is written before the clear, while the old weapon component still exists; the
        // clear below destroys it.
        if (c.bow != nullptr) write_bow_string_location(*c.bow, false, true);
        clear_remote_ranged_visuals(v, r.nocked_arrow, true, c.proxy);
        weapon = nullptr;
        ++v.domain_resets;
        r.ranged_visual_status[0] = u"weapon-domain-switch-reset";
        if (c.log) c.log("stage=weapon-domain-switch-reset player=" + number(r.player_id) + " weapon=" + number(kind));
    }
    const RangedWeaponEntry* row = find_ranged_weapon_by_id(item);
    // An item of the other weapon type is ignored, so kind 8 with a bow's item id falls back to
    // the default crossbow mesh.
    if (row != nullptr && (row->crossbow != 0) != (kind == 8)) row = nullptr;
    // A new item or another weapon kind than the attached one (none attached yet is no change: a
    // failed first creation keeps its retry time).
    if (item != v.mesh_item_id || (v.weapon.kind != 0 && kind != v.weapon.kind)) {
        // Dropping the old item's asset and wait time lets the new item load in this same pass.
        v.mesh_asset = nullptr;
        v.mesh_item_id = item;
        v.retry_ms = 0;
        v.refresh = v.quiver_refresh = true;
    }
    UObject* fallback = kind == 8 ? load_once(v.fallback_crossbow, u"/Game/Assets/Items/Weapons/Ranged/SK_ItRw_Crossbow_01.SK_ItRw_Crossbow_01")
                                  : load_once(v.fallback_bow, u"/Game/Assets/Items/Weapons/Ranged/SK_ItRw_Bow_Small_01.SK_ItRw_Bow_Small_01");
    // The item's own mesh is tried first, then the fallback. Whichever is taken is kept while it
    // lives, so after a fallback the item's mesh is not looked up again until the asset is dropped
    // or dies. The wait starts only if both are null.
    if (!is_live_object(v.mesh_asset) && (v.retry_ms == 0 || c.now_ms >= v.retry_ms)) {
        UObject* asset = row != nullptr && !row->skeletal_mesh.empty() ? load_soft_object_path(row->skeletal_mesh) : nullptr;
        if (!is_live_object(asset)) asset = fallback;
        v.mesh_asset = asset;
        if (asset == nullptr) v.retry_ms = c.now_ms + kRangedVisualRetryMs;
    }
    if (!is_live_object(v.mesh_asset)) {
        ranged_visual_set_status(c, u"weapon-skeletal-mesh-pending"sv);
        return false;
    }

    // The weapon component.
    bool created = false;
    if (weapon == nullptr) {
        if (v.retry_ms != 0 && c.now_ms < v.retry_ms) return false;
        std::u16string_view failure;
        weapon = create_part(v.weapon, c.proxy, u"/Script/Engine.SkeletalMeshComponent", u"remote ranged weapon component", &failure);
        if (weapon == nullptr) {
            v.retry_ms = c.now_ms + kRangedVisualRetryMs;
            ranged_visual_set_status(c, failure);
            return false;
        }
        ++v.created;
        created = true;
        v.refresh = true;
    }
    // Tells a repair of the attached weapon from a change to another one. It has to be worked out
    // here, before the attach below overwrites the kind and item it compares.
    const bool same_weapon = !created && kind == v.weapon.kind && (item == 0 || v.attached_item == 0 || item == v.attached_item);
    bool moved = false, mesh_wrong = false, damaged = false;
    // Reading properties is limited to a pending refresh outside its wait, a new component, or the
    // 150 ms timer. On other passes the three flags stay false and the cheap comparisons below
    // decide alone.
    if ((v.refresh && (v.retry_ms == 0 || c.now_ms >= v.retry_ms)) || v.next_check_ms == 0 || c.now_ms >= v.next_check_ms || created) {
        v.next_check_ms = c.now_ms + kCheckMs;
        // Catches a weapon that was detached or hung elsewhere by something other than this pass,
        // which the recorded parent would not reveal.
        moved = read_object_property(weapon, u"AttachParent") != c.mesh;
        if (moved || c.mesh != v.weapon.parent || c.identity_generation != v.weapon.generation) v.refresh = true;
        mesh_wrong = skeletal_asset_of(weapon) != v.mesh_asset;
        if (mesh_wrong) v.refresh = true;
        damaged = flag_is(weapon, u"bHiddenInGame", true) || flag_is(weapon, u"bVisible", false) ||
                  flag_is(weapon, u"bRenderInMainPass", false) || flag_is(weapon, u"bOwnerNoSee", true) ||
                  flag_is(weapon, u"bOnlyOwnerSee", true);
    }
    // A failed attach leaves the item and kind of a changed weapon unrecorded, so this is true
    // again on the retry and the mesh is assigned once more.
    const bool reassign = created || item != v.attached_item || kind != v.weapon.kind || mesh_wrong;
    if (reassign) {
        if (!created && v.retry_ms != 0 && c.now_ms < v.retry_ms) {
            ranged_visual_set_status(c, u"weapon-skeletal-mesh-retry-backoff"sv);
            return false;
        }
        if (!assign_skeletal_mesh(weapon, v.mesh_asset)) {
            // Hidden because the component may still carry the previous weapon's mesh.
            set_component_visible(weapon, false);
            v.retry_ms = c.now_ms + kRangedVisualRetryMs;
            ranged_visual_set_status(c, u"weapon-skeletal-mesh-assign-failed"sv);
            return false;
        }
        // A new or switched weapon also has the wrong mesh at first; only a weapon that should
        // already have had it counts as repaired.
        if (mesh_wrong && same_weapon) {
            ++v.repairs;
            if (c.log) {
                c.log("stage=remote-ranged-weapon-mesh-repaired player=" + number(r.player_id) + " generation=" +
                      number(c.identity_generation) + " weapon=" + number(kind) + " itemId=" + number(item));
            }
        }
        v.retry_ms = 0;
        resume_remote_animation_mesh(weapon);
        refresh_component_bounds(weapon, u"MarkRenderStateDirty");
        // The string goes back to rest and the bow animation starts over (a new component ends its
        // back-off): a crossbow has none; a bow's new mesh is what it binds next.
        if (c.bow != nullptr) {
            write_bow_string_location(*c.bow, true, created);
            if (kind == 8) {
                c.bow->stage = u"crossbow-no-bow-anim-class";
            } else {
                c.bow->mesh = weapon;
                c.bow->stage = u"bow-mesh-bind-pending";
            }
        }
    }

    // The socket.
    const std::u16string_view socket = ranged_weapon_socket(kind, state.in_hand);
    // Taken before the attach overwrites the old parent and generation. It holds for an earlier
    // attachment that was lost or outdated, not for a first attachment or a plain move between
    // hand and back.
    const bool worth_logging = !created && (v.weapon.parent != nullptr || v.weapon.generation != 0) &&
                               (moved || c.mesh != v.weapon.parent || c.identity_generation != v.weapon.generation);
    // A change of `in_hand` alone is enough, and this is where a draw or sheath moves the weapon
    // to its other socket.
    const bool attach = v.refresh || c.mesh != v.weapon.parent || c.identity_generation != v.weapon.generation ||
                        state.in_hand != v.last_in_hand || reassign || moved;
    if (attach) {
        if (!created && v.retry_ms != 0 && c.now_ms < v.retry_ms) {
            ranged_visual_set_status(c, u"weapon-socket-attach-retry-backoff"sv);
            return false;
        }
        if (!attach_component_to(weapon, c.mesh, socket, AttachRule::snap)) {
            // A weapon that failed to attach would otherwise show at its old place. The parent,
            // hand and item records stay as they were, so the mismatch brings the next pass back
            // here after the 350 ms wait.
            set_component_visible(weapon, false);
            ++v.attach_failures;
            v.retry_ms = c.now_ms + kRangedAttachRetryMs;
            ranged_visual_set_status(c, u"weapon-socket-attach-failed"sv);
            return false;
        }
        // Recorded only after the attach succeeded, since these fields stand for what is really on
        // the mesh. `attached_item` and `kind` also feed the reassignment test of the next pass.
        v.weapon.parent = c.mesh;
        v.weapon.mesh = v.mesh_asset;
        v.weapon.kind = kind;
        v.weapon.generation = c.identity_generation;
        v.attached_item = item;
        v.last_in_hand = state.in_hand;
        v.socket = std::u16string(socket);
        if (worth_logging) {
            ++v.reattachments;
            if (c.log) {
                c.log("stage=remote-ranged-weapon-reattached player=" + number(r.player_id) + " generation=" +
                      number(c.identity_generation) + " weapon=" + number(kind) + " itemId=" + number(item) +
                      " socket=" + std::string(socket.begin(), socket.end()));
            }
        }
        resume_remote_animation_mesh(weapon);
        refresh_component_bounds(weapon, u"MarkRenderTransformDirty");
        call_ufunction_without_params(weapon, u"MarkRenderStateDirty");
    }
    // Runs on passes without a new attachment too, so a weapon hidden elsewhere comes back.
    set_component_visible_calls_first(weapon, true);
    if (attach) {
        call_ufunction_without_params(weapon, u"MarkRenderStateDirty");
        if (c.log) {
            c.log("stage=remote-ranged-weapon-published player=" + number(r.player_id) + " itemId=" + number(item) +
                  " socket=" + std::string(socket.begin(), socket.end()) + " created=" + (created ? "1" : "0"));
        }
    } else if (damaged && same_weapon) {
        // The visibility call above already went out; this adds fresh bounds and render state for
        // a weapon that was found hidden and did not need attaching.
        ++v.visibility_repairs;
        call_ufunction_without_params(weapon, u"UpdateBounds");
        call_ufunction_without_params(weapon, u"MarkRenderStateDirty");
        if (c.log) {
            c.log("stage=remote-ranged-weapon-visibility-repaired player=" + number(r.player_id) + " generation=" +
                  number(c.identity_generation) + " weapon=" + number(kind) + " itemId=" + number(item));
        }
    }

    // The quiver.
    UObject* quiver_mesh =
        kind == 8 ? load_once(v.crossbow_quiver, u"/Game/Assets/Characters/Humans/Clothes/Quiver/Models/SM_Quiver_Crossbow_02.SM_Quiver_Crossbow_02")
                  : load_once(v.bow_quiver, u"/Game/Assets/Characters/Humans/Clothes/Quiver/Models/SM_Quiver.SM_Quiver");
    bool quiver_shown = false;
    UObject* quiver = v.quiver.component;
    bool quiver_created = false;
    // Quiver trouble does not fail the pass: the weapon is already visible, and a missing quiver
    // is tried again on the next pass without a wait.
    if (quiver == nullptr && quiver_mesh != nullptr) {
        quiver = create_part(v.quiver, c.proxy, u"/Script/Engine.StaticMeshComponent", u"remote ranged quiver component");
        quiver_created = quiver != nullptr;
        if (quiver_created) v.quiver_refresh = true;
    }
    if (quiver != nullptr && quiver_mesh != nullptr) {
        quiver_shown = true;
        // The quiver is attached again only if its mesh, parent, generation or kind differs or a
        // refresh is due. The record changes on success alone, so a failed attempt still differs
        // next time.
        if (v.quiver_refresh || quiver_created || v.quiver.mesh != quiver_mesh || v.quiver.parent != c.mesh ||
            v.quiver.generation != c.identity_generation || v.quiver.kind != kind) {
            if (set_static_mesh(quiver, quiver_mesh) &&
                attach_component_to(quiver, c.mesh, kind == 8 ? u"boltHolder" : u"weapon_hold_back_up_quiver", AttachRule::snap)) {
                refresh_component_bounds(quiver, u"MarkRenderStateDirty");
                v.quiver.mesh = quiver_mesh;
                v.quiver.parent = c.mesh;
                v.quiver.kind = kind;
                v.quiver.generation = c.identity_generation;
            } else {
                quiver_shown = false;
            }
        }
        set_component_visible(quiver, quiver_shown);
    }

    // The arrows or bolts in the quiver.
    bool ammo_shown = false;
    // Ammo meshes come from the context and may not be loaded yet; the quiver is then shown empty
    // and the status stays pending.
    UObject* ammo_mesh = kind == 8 ? c.bolts : c.quiver_arrows;
    if (quiver_shown && is_live_object(ammo_mesh)) {
        UObject* ammo = v.ammo.component;
        bool ammo_created = false;
        if (ammo == nullptr) {
            ammo = create_part(v.ammo, c.proxy, u"/Script/Engine.StaticMeshComponent", u"remote ranged quiver ammo component");
            ammo_created = ammo != nullptr;
        }
        if (ammo != nullptr) {
            ammo_shown = true;
            // The parent compared here is the quiver component, not the body mesh, so a newly
            // created quiver takes its ammo with it.
            if (v.quiver_refresh || ammo_created || v.ammo.mesh != ammo_mesh || v.ammo.parent != quiver ||
                v.ammo.generation != c.identity_generation) {
                if (set_static_mesh(ammo, ammo_mesh) &&
                    attach_component_to(ammo, quiver, kind == 8 ? u"BoltsHolder" : u"", AttachRule::snap)) {
                    if (kind == 8) {
                        set_vector_property_by_name(ammo, u"RelativeLocation", {0, 0, 0});
                        set_vector_property_by_name(ammo, u"RelativeRotation", {0, 0, 0});
                    } else {
                        // The arrows need this fixed offset and rotation relative to the quiver,
                        // while bolts sit at zero on their own socket. Both are written after the
                        // attach, which would otherwise replace them by snapping.
                        set_vector_property_by_name(ammo, u"RelativeLocation", {-6.055, -7.873, 4.553});
                        set_vector_property_by_name(ammo, u"RelativeRotation", {65.441, 17.821, 16.627});
                    }
                    v.ammo.mesh = ammo_mesh;
                    v.ammo.parent = quiver;
                    v.ammo.generation = c.identity_generation;
                    refresh_component_bounds(ammo, u"MarkRenderStateDirty");
                } else {
                    ammo_shown = false;
                }
            }
            set_component_visible(ammo, ammo_shown);
        }
    }
    // Reached only once the weapon is in place; the early returns above skip it, so their refresh
    // survives.
    v.refresh = false;
    v.retry_ms = 0;
    if (quiver_shown && ammo_shown) {
        v.quiver_refresh = false;
        ranged_visual_set_status(c, u"weapon-and-quiver-visible"sv);
    } else {
        // Keeps forcing quiver and ammo to attach again until both are shown in one pass.
        v.quiver_refresh = true;
        ranged_visual_set_status(c, u"weapon-visible-quiver-pending"sv);
    }
    return true;
}

// Returns 0 for no arrow, 1 for the bow string and 2 for the right hand. In the 1500 ms after a
// shot the time decides: at 20 ms it is 1 unless the shot is in flight, at 100 ms 0, at 700 ms 2
// and at 1300 ms 1. Outside that window the phase decides.
std::uint8_t nocked_arrow_placement(const NockedArrowInputs& in, bool& available) {
    const bool in_window = in.shot_recorded && in.since_shot_ms < 1500.0;
    // Inside the window the arrow count is ignored and the earlier answer kept, so a count that
    // changes in the middle of the reload can't make the arrow blink. Lowering the bow clears it
    // for the rest of the window.
    if (!in_window) available = in.arrows != 0;
    available = in.bow_drawn && available;
    if (in.release_pending || !in.bow_drawn) return 0;
    if (in_window) {
        const double e = in.since_shot_ms;
        if (e < 38.0) return in.in_flight ? 0 : 1;
        // The caller passes whole milliseconds, so 1226 and 1227 are neighbours and the arrow goes
        // from hand to string without a gap.
        if (e >= 603.0 && e <= 1226.0 && available) return 2;
        if (e >= 1227.0 && e < 1500.0 && available) return 1;
        return 0;
    }
    if (!available) return 0;
    return (in.phase >= 3 && in.phase <= 9) || in.phase == 15 ? 1 : 0;
}

namespace {

// Unlike the weapon parts, a dead arrow loses only its pointer and handle; the counters, placement
// and status of the slot stay.
UObject* resolve_arrow(NockedArrowSlot& a) {
    auto* component = static_cast<UObject*>(a.visual_component);
    if (component == nullptr) return nullptr;
    UObject* resolved = resolve_weak_object_handle(a.handle);
    if (resolved != component || !is_live_object(resolved)) {
        a.visual_component = nullptr;
        a.handle = 0;
        return nullptr;
    }
    return resolved;
}

void hide_arrow(NockedArrowSlot& a, std::u16string_view status, double retry_ms) {
    if (UObject* component = resolve_arrow(a)) set_component_visible(component, false);
    // Counts a transition only if something was placed or visible, so repeated hiding does not
    // inflate the number.
    if (a.placement != 0 || a.visible) ++a.transitions;
    a.visible = false;
    a.placement = 0;
    // Without a parent and generation the next placement has to attach again. A `retry_ms` of 0
    // also lifts an earlier wait.
    a.parent = nullptr;
    a.bound_generation = 0;
    set_text(a.status, status);
    a.retry_ms = retry_ms;
}

}  // namespace

void hide_remote_nocked_arrow(RemotePlayerState& record) { hide_arrow(record.nocked_arrow, u"hidden"sv, 0); }

// Collects phase, arrow count and shot timing, lets `nocked_arrow_placement` choose the spot, then
// creates, attaches or hides the arrow to match.
void update_remote_nocked_arrow(RemotePlayerState& r, const RemoteRangedVisual& v, const RangedVisualContext& c) {
    NockedArrowSlot& a = r.nocked_arrow;
    UObject* component = resolve_arrow(a);
    const RangedShown state = c.shown != nullptr ? *c.shown : ranged_shown(r, c.tick_ms);
    const bool bow_drawn = state.kind == 7 && state.shown && state.in_hand;
    // No bow drawn and no shot to follow: nothing is placed whatever the phase, the arrows and the
    // shots say.
    if (!bow_drawn && c.identity_stable && (c.last_shot == 0 || c.last_shot_ms == 0)) {
        a.available = false;
        hide_arrow(a, u"hidden"sv, 0);
        return;
    }

    // Phase and arrows: the sync record, or the newer hand edge, or the ranged animation playing.
    const std::uint8_t* sync = r.ranged_sync.data();
    const std::uint8_t* edge = r.hand_edge_record.data();
    std::uint8_t phase = 0;
    std::uint16_t arrows = 0;
    // The record counts only if it names this player and a bow. If neither this nor the hand edge
    // qualifies, phase and arrows stay 0 and no arrow is placed outside the shot window.
    if (read_le<std::uint32_t>(sync, 7) == r.player_id && sync[51] == 7) {
        phase = sync[52];
        arrows = read_le<std::uint16_t>(sync, 57);
    }
    // The hand edge wins when its 64-bit value at offset 19 is at least the sync record's, so a
    // tie goes to the edge.
    if (read_le<std::uint32_t>(edge, 7) == r.player_id && edge[39] == 7 && edge[41] != 2 &&
        read_le<std::uint64_t>(edge, 19) >= read_le<std::uint64_t>(sync, 19)) {
        phase = edge[40];
        arrows = read_le<std::uint16_t>(edge, 59);
    }
    if ((r.visualPending || r.visualActive) && r.actionWeapon == 7) {
        // A playing bow animation replaces the phase with its slot, 0 to 17, but leaves the arrow
        // count from the records.
        const int slot = ranged_slot_of_id(r.montageId);
        if (slot >= 0 && slot < 18) phase = static_cast<std::uint8_t>(slot);
    }

    // The window after a release.
    NockedArrowInputs in;
    in.bow_drawn = bow_drawn;
    in.phase = phase;
    in.arrows = arrows;
    in.shot_recorded = c.last_shot != 0 && c.last_shot_ms != 0;
    // A shot stamped at or after the current tick counts as zero elapsed, which avoids an unsigned
    // wrap.
    in.since_shot_ms = in.shot_recorded && c.tick_ms > c.last_shot_ms ? static_cast<double>(c.tick_ms - c.last_shot_ms) : 0.0;
    // At 1500 ms the shot is forgotten and this same pass goes on with the phase and arrow count.
    // Lowering the bow ends the window early in the same way.
    if (in.shot_recorded && in.since_shot_ms >= 1500.0) {
        if (c.forget_last_shot) c.forget_last_shot();
        in.shot_recorded = false;
    } else if (in.shot_recorded && !bow_drawn) {
        if (c.forget_last_shot) c.forget_last_shot();
        in.shot_recorded = false;
        a.available = false;
    }
    // Only the front of the queue is looked at, and only if the count says there is one.
    const std::uint8_t* release = r.bow_release_count > 0 ? r.bow_release_queue[0].data() : nullptr;
    const std::uint32_t release_shot = release != nullptr ? read_le<std::uint32_t>(release, 15) : 0;
    const bool release_edge = release != nullptr && read_le<std::uint32_t>(release, 7) == r.player_id && release[39] == 7 && release[41] == 1 &&
                              release[40] >= 10 && release[40] <= 12 && read_le<std::uint32_t>(release, 11) != 0 && release_shot != 0;
    // The shots are looked at only for a recorded shot or a release edge.
    for (const RangedShotSlot& s : std::as_const(r.ranged_shots)) {
        if (!in.shot_recorded && !release_edge) break;
        if (!s.active || s.weapon_kind != 7 || s.owner_id != r.player_id) continue;
        // A live slot with the recorded shot means the arrow has left the string; one with the
        // queued release's shot means the release is still pending. Both lead to placement 0, the
        // first only in the opening 38 ms.
        if (in.shot_recorded && s.shot_id == c.last_shot) in.in_flight = true;
        if (release_edge && s.shot_id == release_shot) in.release_pending = true;
        if (in.in_flight && in.release_pending) break;
    }
    // The placement function reads and updates this value, so what it leaves has to go back into
    // the slot for the next pass.
    bool available = a.available;
    const std::uint8_t placement = nocked_arrow_placement(in, available);
    a.available = available;

    if (!c.identity_stable) {
        // Not before the new mesh has settled.
        const double deadline = c.stabilization_deadline_ms != nullptr ? *c.stabilization_deadline_ms : 0.0;
        // Comes after the placement so that the availability stays current while the arrow is
        // hidden. The wait is at least 100 ms, longer if the settling deadline lies further ahead.
        hide_arrow(a, u"appearance-rebind"sv, std::max(c.now_ms + 100.0, deadline));
        return;
    }
    if (placement == 0) {
        hide_arrow(a, u"hidden"sv, 0);
        return;
    }
    // Checked after the placement test, so an arrow that should vanish does so even during a wait.
    if (a.retry_ms > 0 && c.now_ms < a.retry_ms) return;
    UClass* cls = find_class_by_path(u"/Script/Engine.StaticMeshComponent");
    if (!is_live_object(c.proxy) || !is_live_object(c.nocked_arrow) || cls == nullptr) {
        hide_arrow(a, u"asset-or-owner-unavailable"sv, c.now_ms + 250.0);
        return;
    }
    UObject* bow = v.weapon.component;
    // On the string the arrow follows the weapon component; in the hand it hangs on the body mesh.
    UObject* parent = placement == 1 ? bow : c.mesh;
    // The weapon component must belong to this proxy, or the arrow would follow the bow of an
    // earlier one.
    if (parent == nullptr || !is_live_object(parent) || (placement == 1 && !owned_by(bow, c.proxy))) {
        hide_arrow(a, u"attach-parent-unavailable"sv, c.now_ms + 150.0);
        return;
    }
    bool created = false;
    // Also replaces an arrow left from an earlier proxy.
    if (component == nullptr || !owned_by(component, c.proxy)) {
        component = add_component_by_class(c.proxy, cls, true, false);
        const WeakObjectHandle handle = owned_by(component, c.proxy) ? make_weak_object_handle(component) : 0;
        if (handle == 0) {
            if (component != nullptr && is_live_object(component)) destroy_component(component);
            a.visual_component = nullptr;
            a.handle = 0;
            ++a.failures;
            a.retry_ms = c.now_ms + 750.0;
            return;
        }
        make_component_visual_only(component, u"remote bow nocked arrow component");
        set_component_visible(component, false);
        // The mesh is set at creation only, so a component without it is destroyed instead of
        // recorded.
        if (!set_static_mesh(component, c.nocked_arrow)) {
            destroy_component(component);
            a.visual_component = nullptr;
            a.handle = 0;
            ++a.failures;
            a.retry_ms = c.now_ms + 750.0;
            return;
        }
        a.visual_component = component;
        a.handle = handle;
        a.visible = false;
        created = true;
    }
    // A bow without a usable `StringSocket` has its arrow in the right hand while the placement
    // still says 1. Accepting that state avoids attaching anew on each pass. The status text is
    // the marker, so it must stay identical to the one set in the fallback below.
    const bool stable_fallback = a.placement == 1 && placement == 1 && a.parent == c.mesh &&
                                 a.bound_generation == static_cast<std::int32_t>(c.identity_generation) &&
                                 a.status == u"hand_socket_r (StringSocket fallback)";
    const bool parent_matches = a.parent == parent || stable_fallback;
    // The actual attach parent is compared with the recorded one as well, which catches an arrow
    // detached from outside.
    const bool attach = created || placement != a.placement || !parent_matches ||
                        read_object_property(component, u"AttachParent") != static_cast<UObject*>(a.parent) ||
                        a.bound_generation != static_cast<std::int32_t>(c.identity_generation);
    if (attach) {
        std::u16string_view socket = placement == 1 ? u"StringSocket" : u"hand_socket_r";
        UObject* target = parent;
        bool ok = attach_component_to(component, target, socket, AttachRule::snap);
        // Placement 2 has no fallback, as its first attempt already used the hand socket.
        if (!ok && placement == 1) {
            ++a.fallbacks;
            target = c.mesh;
            socket = u"hand_socket_r (StringSocket fallback)";
            ok = is_live_object(c.mesh) && attach_component_to(component, c.mesh, u"hand_socket_r", AttachRule::snap);
        }
        if (!ok) {
            // Clearing the placement makes the next attempt after the wait differ from the record
            // and attach again.
            set_component_visible(component, false);
            a.visible = false;
            a.placement = 0;
            a.status = u"attach-failed";
            ++a.failures;
            a.retry_ms = c.now_ms + 750.0;
            return;
        }
        set_vector_property_by_name(component, u"RelativeLocation", {0, 0, 0});
        set_vector_property_by_name(component, u"RelativeRotation", {0, 0, 0});
        refresh_component_bounds(component, u"MarkRenderTransformDirty");
        call_ufunction_without_params(component, u"MarkRenderStateDirty");
        // The real target is recorded, which after a fallback is the body mesh and not the bow;
        // the fallback test above depends on that.
        a.parent = target;
        a.bound_generation = static_cast<std::int32_t>(c.identity_generation);
        a.bound_ms = c.tick_ms;
        a.status = std::u16string(socket);
        set_component_visible(component, true);
        a.visible = true;
        ++a.transitions;
    } else if (!a.visible) {
        set_component_visible(component, true);
        a.visible = true;
        ++a.transitions;
    }
    a.placement = placement;
    a.retry_ms = 0;
}

// Hides what is still alive and forgets it. Destruction needs both `destroy` and the proxy as
// direct outer, so a component of another owner is merely hidden. The bow's own binding is not
// touched here; the caller resets it.
void clear_remote_ranged_visuals(RemoteRangedVisual& v, NockedArrowSlot& a, bool destroy, UObject* proxy) {
    for (RangedPart* p : {&v.weapon, &v.quiver, &v.ammo}) {
        if (UObject* component = ranged_visual_resolve(*p)) {
            set_component_visible(component, false);
            if (destroy && is_direct_outer_of(component, proxy)) destroy_component(component);
        }
        *p = RangedPart{};
    }
    forget_attachments(v);
    // With no asset kept, the next weapon pass has to choose a mesh again even for the same item.
    v.mesh_asset = nullptr;
    v.attached_item = 0;
    if (UObject* component = resolve_arrow(a)) {
        set_component_visible(component, false);
        if (destroy && is_direct_outer_of(component, proxy)) destroy_component(component);
    }
    a.visual_component = nullptr;
    a.handle = 0;
    a.parent = nullptr;
    a.placement = 0;
    a.visible = false;
}

// Components and their kinds are kept, so after the swap the same parts are attached to the new
// mesh instead of being created again.
void hide_remote_ranged_for_mesh_swap(RemoteRangedVisual& v, NockedArrowSlot& a) {
    for (RangedPart* p : {&v.weapon, &v.quiver, &v.ammo}) {
        if (UObject* component = ranged_visual_resolve(*p)) set_component_visible(component, false);
    }
    forget_attachments(v);
    if (UObject* component = resolve_arrow(a)) set_component_visible(component, false);
    a.visible = false;
    // The null parent is enough to force a new attachment, even though the placement is left as it
    // was.
    a.parent = nullptr;
    a.bound_generation = 0;
}

// Nothing is hidden or detached: a zero generation differs from the current one, so the next
// stable pass attaches the parts again.
void clear_remote_ranged_bound_generations(RemoteRangedVisual& v, NockedArrowSlot& a) {
    v.weapon.generation = v.quiver.generation = v.ammo.generation = 0;
    v.refresh = v.quiver_refresh = true;
    a.bound_generation = 0;
}

}  // namespace VekMP
