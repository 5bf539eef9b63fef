/*
 * Shows a remote player's melee weapon or torch on the proxy's character mesh, in the hand or
 * holstered. An update decides from the draw transition and the player's state what should be
 * seen, then verifies the objects it holds, picks a mesh, creates what is absent, attaches it and
 * makes it visible. The visual record carries the state between updates: refresh asks for a new
 * attachment, next_check_ms spaces the integrity checks and create_retry_ms holds off creation.
 * The sound step also ends the transition and sets refresh, so a following update settles the
 * weapon in its final place.
 */
#include "mod/items/remote/remote_weapon.hpp"

#include "mod/base/text.hpp"
#include <array>
#include <cstring>
#include <string>

#include "mod/engine/engine_assets.hpp"
#include "mod/engine/engine_calls.hpp"
#include "mod/engine/engine_visuals.hpp"
#include "mod/engine/engine_components.hpp"
#include "mod/engine/engine_properties.hpp"
#include "mod/engine/engine_property_writes.hpp"
#include "mod/engine/engine_reflect_readers.hpp"
#include "mod/engine/engine_wrappers.hpp"
#include "mod/items/catalogue/item_catalogue.hpp"
#include "mod/items/catalogue/weapon_kinds.hpp"
#include "mod/engine/engine_actors.hpp"
#include "modhost/unreal.hpp"

namespace VekMP {

using namespace std::string_view_literals;

using namespace RC::Unreal;

namespace {

// Spaces the read-backs from the engine. A change of hand or socket does not wait for it, because
// the wanted presentation is decided anew in each full update.
constexpr double kCheckIntervalMs = 150.0;
// The wait is set before a creation attempt and cleared once the weapon is shown, so failed
// attempts are at least this far apart.
constexpr double kRemoteWeaponRetryMs = 2000.0;

bool melee(std::uint8_t kind) { return kind >= 1 && kind <= 6; }
bool remote_weapon_two_handed(std::uint8_t kind) { return kind == 2 || kind == 4 || kind == 6; }

// Classes: 0 empty hand, 1 something in the hand of no known kind, 2 melee, 3 ranged, 4 spell.
// Spell and ranged hand are tested before in_hand, so they win over a melee weapon the state still
// names. An active kind of 0 in the hand gives 1.
std::uint8_t presentation_class(const RemoteWeaponInputs& in) {
    if (in.spell_cast) return 4;
    if (in.ranged_hand && (in.ranged_kind == 7 || in.ranged_kind == 8)) return 3;
    if (!in.in_hand) return 0;
    if (melee(in.active_kind)) return 2;
    if (in.active_kind == 7 || in.active_kind == 8) return 3;
    return in.active_kind == 9 ? 4 : 1;
}

// Keeps the same order of tests as presentation_class so that the two agree. With a sword of kind
// 1 in the hand during a spell cast the result is 9, which is no melee kind, and the sword does
// not count as held.
std::uint8_t presented_kind(const RemoteWeaponInputs& in) {
    if (in.spell_cast) return 9;
    if (in.ranged_hand && (in.ranged_kind == 7 || in.ranged_kind == 8)) return in.ranged_kind;
    return in.in_hand ? in.active_kind : 0;
}

std::string remote_weapon_number(std::uint64_t v) { return std::to_string(v); }

std::string ascii(std::u16string_view text) {
    std::string out;
    for (char16_t c : text) out.push_back(c < 0x80 ? static_cast<char>(c) : '?');
    return out;
}

// The component when its handle still names it.
UObject* resolve_component(RemoteWeaponVisual& v) {
    if (v.component == nullptr) return nullptr;
    UObject* resolved = resolve_weak_object_handle(v.component_handle);
    // The handle has to lead back to the very pointer that was kept, otherwise a new object at a
    // reused address could pass for the old component. A mismatch clears both fields, so the stale
    // pointer is not tried again.
    if (resolved != v.component || !is_live_object(resolved)) {
        v.component = nullptr;
        v.component_handle = 0;
        return nullptr;
    }
    return resolved;
}

UObject* load_mesh(std::u16string_view path) { return load_soft_object_path(path); }

// The mesh of a catalogued weapon: "/Game/Assets/Items/Weapons/<1Handed|2Handed>/SM_<class>.SM_<class>".
std::u16string weapon_mesh_path(const ItemKeyClassEntry& row) {
    const std::u16string name = u"SM_" + std::u16string(row.class_name);
    // The folder follows the key's prefix, not the weapon kind: a key starting with 2h_ goes to
    // the 2Handed folder, any other key to 1Handed.
    const bool two = row.key.size() >= 3 && row.key.substr(0, 3) == "2h_";
    return make_asset_object_path(two ? u"/Game/Assets/Items/Weapons/2Handed/" : u"/Game/Assets/Items/Weapons/1Handed/", name);
}

// Children are left out of both calls, so this does not hide the torch fire; callers do that
// through hide_remote_torch_fire.
void hide_component(UObject* component) {
    if (!is_live_object(component)) return;
    set_bool_property_by_name(component, u"bHiddenInGame", true);
    set_bool_property_by_name(component, u"bVisible", false);
    call_ufunction_with_bool_params(component, u"SetHiddenInGame", u"NewHidden", true, u"bPropagateToChildren", false);
    call_ufunction_with_bool_params(component, u"SetVisibility", u"bNewVisibility", false, u"bPropagateToChildren", false);
}

}  // namespace

// Depends only on its two arguments and changes neither. While the transition is in force, its
// weapon kind and the clock decide; otherwise the player's recorded state does. An equipped kind 2
// with an empty hand and no transition gives show true, in_hand false and the socket
// weapon_hold_back_up.
WeaponPresentation decide_weapon_presentation(const RemoteDrawTransition& t, const RemoteWeaponInputs& in) {
    WeaponPresentation out;
    // No transition, nothing in the hand and nothing equipped: nothing is shown, at the socket of
    // the last equipped melee kind (a spell or a bow is no melee kind in the hand).
    if (!t.active && !in.in_hand && !in.weapon_equipped) {
        out.kind = melee(in.equipped_kind) ? in.equipped_kind : 0;
        out.socket = remote_weapon_two_handed(out.kind) ? u"weapon_hold_back_up"sv : u"sword_holder_02Socket"sv;
        return out;
    }
    // The transition runs on tick_ms, while the check and retry times of the visual run on now_ms;
    // the two clocks must not be mixed.
    const std::uint64_t now = in.tick_ms;
    const std::uint8_t c = presentation_class(in);
    const std::uint8_t p = presented_kind(in);
    const bool matches = melee_presentation_matches(t.to_hand, t.weapon_kind, in.active_kind, in.in_hand, in.equipped_kind,
                                                    in.weapon_equipped, in.spell_cast, in.ranged_hand, in.ranged_kind);
    // Lets the transition show while the player's state still lags behind it. A draw accepts an
    // empty hand, or for its first 250 ms an unknown kind: started at 1000, that holds up to and
    // including 1250. A sheath accepts the same melee weapon still being in the hand.
    const bool early = t.to_hand ? (c == 0 || (c == 1 && now <= t.start_ms + 250)) : (c == 2 && p == t.weapon_kind);
    // A torch being put away keeps its transition even when the state matches neither test above,
    // unless a spell or a ranged weapon has taken the hand.
    const bool torch_sheath = t.item_id == kTorchItemId && t.weapon_kind == 5 && !t.to_hand && now < t.end_ms &&
                              !in.spell_cast && !in.ranged_hand;
    // The end is exclusive, so at end_ms the recorded state takes over even if the active flag has
    // not been cleared yet.
    const bool presented = t.active && now < t.end_ms && melee(t.weapon_kind) && (matches || early || torch_sheath);
    const bool hand_by_time = weapon_in_hand_at(t, melee(p), now);

    out.torch = presented ? t.item_id == kTorchItemId && t.weapon_kind == 5
                          : in.item_id == kTorchItemId && in.in_hand && in.active_kind == 5 && !in.spell_cast && !in.ranged_hand;
    // The order matters: the transition's weapon, then the melee weapon in the hand, then the
    // equipped one for the holster. With a bow in the hand and a sword equipped, the sword's kind
    // is used and it is shown holstered.
    out.kind = presented ? t.weapon_kind : melee(p) ? p : melee(in.equipped_kind) ? in.equipped_kind : 0;
    out.in_hand = presented ? hand_by_time : melee(p);
    // An ordinary weapon stays visible through its whole transition, on the back or in the hand; a
    // torch is seen only during the part spent in the hand.
    out.show = out.torch ? out.in_hand : presented || out.in_hand || (in.weapon_equipped && melee(in.equipped_kind));
    // The torch is never holstered: an equipped torch that is not in the hand is hidden.
    if (!out.torch && !out.in_hand && in.item_id == kTorchItemId && out.kind == 5) out.show = false;
    out.socket = out.in_hand ? u"weapon_rSocket"sv : remote_weapon_two_handed(out.kind) ? u"weapon_hold_back_up"sv : u"sword_holder_02Socket"sv;
    return out;
}

namespace {

UObject* resolve_actor(RemoteWeaponVisual& v) {
    // Only a pair with both fields empty returns early; a handle left without its pointer goes on
    // to the check below and is cleared there.
    if (v.actor == nullptr && v.actor_handle == 0) return nullptr;
    UObject* resolved = resolve_weak_object_handle(v.actor_handle);
    if (resolved != v.actor || !is_live_object(resolved)) {
        v.actor = nullptr;
        v.actor_handle = 0;
        return nullptr;
    }
    return resolved;
}

// The fire goes first, while the weapon it was lit on still exists. The component fields are not
// touched, so a caller must have dropped the component before.
void forget_actor(RemoteWeaponVisual& v) {
    hide_remote_torch_fire(v.fire, true);
    if (UObject* actor = resolve_actor(v)) destroy_actor_quietly(static_cast<AActor*>(actor));
    v.actor = nullptr;
    v.actor_handle = 0;
}

// Collision goes off together with visibility, so that an unseen weapon cannot block anything.
void hide_actor(UObject* actor) {
    if (actor == nullptr) return;
    try {
        set_actor_hidden(static_cast<AActor*>(actor), true);
        set_actor_enable_collision(static_cast<AActor*>(actor), false);
    } catch (...) {
    }
}

// The actor's static mesh component, else its root; only one with a weak handle.
UObject* component_of_actor(UObject* actor) {
    UObject* found = find_component_with_name_parts(actor, u"/Script/Engine.StaticMeshComponent", {});
    if (!is_live_object(found)) found = read_object_property(actor, u"RootComponent");
    // A component without a handle could not be recognised again by resolve_component on the next
    // update.
    return is_live_object(found) && make_weak_object_handle(found) != 0 ? found : nullptr;
}

bool remote_weapon_outer_is(UObject* object, UObject* outer) {
    try {
        return object != nullptr && outer != nullptr && object->GetOuterPrivate() == outer;
    } catch (...) {
        return false;
    }
}

std::string head(const RemoteWeaponInputs& in) {
    return " player=" + remote_weapon_number(in.player_id) + " generation=" + remote_weapon_number(in.identity_generation);
}

// The word, compared where it is read: the size, then one memcmp.
template <std::size_t N>
bool holds_word(const std::u16string& text, const char16_t (&word)[N]) {
    // N counts the terminating zero: for the word hidden N is 7, so 6 characters or 12 bytes are
    // compared.
    return text.size() == N - 1 && std::memcmp(text.data(), word, (N - 1) * sizeof(char16_t)) == 0;
}

}  // namespace

// A shortcut for players with no weapon out, which stands in for update_remote_weapon_component.
// It may answer true only if the full update would change nothing but the check time, so a field
// that the update starts to write has to join the condition here. The status it looks for is
// written by the full update's hiding branch, which therefore has to run once first. False means
// that nothing was done.
bool rest_remote_weapon_component(RemoteWeaponVisual& v, const RemoteDrawTransition& t, bool in_hand, bool weapon_equipped,
                                  UObject* proxy, UObject* mesh, double now_ms) {
    // What the whole tick decides and writes for it: nothing shown, no actor or component to
    // resolve, hide or recover, the fire hidden, the statuses as they are.
    const bool at_rest = !t.active && !in_hand && !weapon_equipped && v.actor == nullptr && v.actor_handle == 0 &&
                         v.component == nullptr && v.component_handle == 0 && !v.configured && !v.shown && !v.refresh &&
                         !v.last_in_hand && v.attach_parent == nullptr && v.attached_generation == 0 && v.socket.empty() &&
                         !v.fire.lit && !torch_fire_recorded(v.fire) && holds_word(v.fire.status, u"hidden") &&
                         holds_word(v.status, u"hidden-no-equipped-melee-weapon") && is_live_object(proxy) && is_live_object(mesh);
    if (!at_rest) return false;
    // The check time moves on just as in the full update, so switching between the two paths does
    // not bring a check forward.
    if (v.next_check_ms == 0 || now_ms >= v.next_check_ms) v.next_check_ms = now_ms + kCheckIntervalMs;
    return true;
}

bool update_remote_weapon_component(RemoteWeaponVisual& v, const RemoteDrawTransition& t, const RemoteWeaponInputs& in) {
    // Both references are resolved before anything else, so the rest of the update works with live
    // objects or null.
    UObject* actor = resolve_actor(v);
    UObject* component = resolve_component(v);
    if (!is_live_object(in.proxy) || !is_live_object(in.mesh)) {
        // The refresh flag stays set if a weapon is equipped or in the hand, so it is built again
        // once a proxy is back. The status follows the call because the call writes its own.
        destroy_remote_visual_actors(v, true, in.proxy, in.weapon_equipped || in.in_hand);
        v.status = u"proxy-or-mesh-unavailable";
        return false;
    }
    const auto log = [&](const std::string& line) {
        if (in.log) in.log(line);
    };

    const WeaponPresentation want = decide_weapon_presentation(t, in);
    // A fire left from a torch is destroyed as soon as another weapon is wanted; a torch that is
    // merely hidden keeps its fire for later, through the hiding branch below.
    if (!want.torch && torch_fire_recorded(v.fire)) hide_remote_torch_fire(v.fire, true);
    // Taken before the next test can set refresh, so a mere change of hand or socket leads to a
    // new attachment without the integrity reads.
    const bool due = v.refresh || v.next_check_ms == 0 || in.now_ms >= v.next_check_ms;
    if (due) v.next_check_ms = in.now_ms + kCheckIntervalMs;
    if (want.show && (want.in_hand != v.last_in_hand || want.socket != v.socket)) v.refresh = true;

    // Only a component of this proxy or of the weapon actor is used; a lost one is taken back from
    // the live weapon actor.
    const bool owned = component != nullptr && (remote_weapon_outer_is(component, in.proxy) || (actor != nullptr && remote_weapon_outer_is(component, actor)));
    if (!owned) {
        component = nullptr;
        v.component = nullptr;
        v.component_handle = 0;
        v.configured = false;
        if (actor != nullptr) {
            if (UObject* recovered = component_of_actor(actor)) {
                component = recovered;
                v.component = recovered;
                v.component_handle = make_weak_object_handle(recovered);
                // Clearing shown makes the last part of this update switch the recovered component
                // visible, and configured is already false, so its mesh is set again as well.
                v.shown = false;
                v.refresh = true;
                ++v.recoveries;
                v.status = u"component-recovered-from-live-actor";
                log("stage=remote-weapon-component-recovered" + head(in) + " itemId=" + remote_weapon_number(in.item_id));
            } else {
                // An actor with no usable component is of no more use. Dropping it opens the
                // creation path below, in this same update if no retry wait is running.
                forget_actor(v);
                actor = nullptr;
            }
        }
        if (component == nullptr) {
            // With parent, generation and configured all cleared, the next attachment counts as a
            // first one and not as a reattachment.
            v.shown = false;
            v.last_in_hand = false;
            v.attach_parent = nullptr;
            v.attached_generation = 0;
            v.socket.clear();
            v.refresh = true;
        }
    }

    if (!want.show) {
        hide_remote_torch_fire(v.fire, false);
        // The objects are hidden and kept, ready for the next draw. Hiding is repeated at each due
        // check, so a weapon that something else made visible disappears again.
        if (v.shown || due) {
            hide_actor(actor);
            hide_component(component);
        }
        v.shown = false;
        v.refresh = false;
        set_text(v.status, u"hidden-no-equipped-melee-weapon");
        return false;
    }

    // Integrity: the attachment and the mesh the component shows.
    bool parent_moved = false;
    if (component != nullptr && due) {
        // The parent is read from the engine, since a detach done elsewhere does not show in the
        // record. A changed identity generation asks for a new attachment even when the parent is
        // the same component.
        parent_moved = read_object_property(component, u"AttachParent") != in.mesh;
        if (parent_moved || v.attach_parent != in.mesh) {
            v.refresh = true;
        } else if (in.identity_generation != v.attached_generation) {
            v.refresh = true;
        }
        // A mesh that differs from the recorded one is set again through configured. It counts as
        // a repair only if it had been configured before, so a first setup does not raise the
        // number.
        if (is_live_object(v.mesh_asset) && read_object_property(component, u"StaticMesh") != v.mesh_asset) {
            const bool was_configured = v.configured;
            v.configured = false;
            v.refresh = true;
            v.status = u"static-mesh-integrity-repair";
            if (was_configured) {
                ++v.mesh_repairs;
                log("stage=remote-weapon-mesh-repair" + head(in) + " weapon=" + remote_weapon_number(want.kind) + " itemId=" + remote_weapon_number(in.item_id));
            }
        }
    }

    // The mesh: the torch's, the catalogued weapon's, else the fallback sword of the hand class.
    UObject* asset = nullptr;
    std::uint32_t mesh_item = 0;
    if (want.torch) {
        mesh_item = kTorchItemId;
        // The mesh kept from the last update is reused while it is live and belongs to this item,
        // which avoids a load per update.
        asset = v.mesh_item_id == kTorchItemId && is_live_object(v.mesh_asset)
                    ? v.mesh_asset
                    : load_mesh(u"/Game/Assets/Items/Misc/SM_ItLs_Torchburned.SM_ItLs_Torchburned");
    } else {
        const ItemKeyClassEntry* row = find_melee_weapon_by_id(in.item_id);
        // During a transition the shown kind can differ from the kind of the item the state now
        // names. The item's mesh is then not used, and the fallback sword of the right hand class
        // stands in.
        if (row != nullptr && weapon_kind_of_item_key(row->key) == want.kind) {
            mesh_item = in.item_id;
            asset = v.mesh_item_id == in.item_id && is_live_object(v.mesh_asset) ? v.mesh_asset : load_mesh(weapon_mesh_path(*row));
        }
        if (!is_live_object(asset)) {
            mesh_item = 0;
            // The slot is a reference, so a loaded fallback stays in the record, one for each hand
            // class. If the load fails the slot stays without a live mesh and the next update
            // tries again.
            UObject*& slot = remote_weapon_two_handed(want.kind) ? v.fallback_2h : v.fallback_1h;
            if (!is_live_object(slot)) {
                slot = load_mesh(remote_weapon_two_handed(want.kind)
                                     ? u"/Game/Assets/Items/Weapons/2Handed/SM_ItMw_2H_Sword_Old_01.SM_ItMw_2H_Sword_Old_01"
                                     : u"/Game/Assets/Items/Weapons/1Handed/SM_ItMw_1H_Sword_Old_01.SM_ItMw_1H_Sword_Old_01");
            }
            asset = slot;
        }
    }
    if (!is_live_object(asset)) {
        (remote_weapon_two_handed(want.kind) ? v.fallback_2h : v.fallback_1h) = nullptr;
        v.create_retry_ms = in.now_ms + kRemoteWeaponRetryMs;
        v.status = u"mesh-asset-unavailable";
        return false;
    }
    // The kind is compared too, because different kinds can share one fallback mesh: kinds 2 and 4
    // both use the two-handed sword.
    if (asset != v.mesh_asset || mesh_item != v.mesh_item_id || want.kind != v.mesh_weapon_kind) {
        if (actor != nullptr && component == nullptr) {
            forget_actor(v);
            actor = nullptr;
            v.create_retry_ms = 0;
        }
        v.mesh_asset = asset;
        v.mesh_item_id = mesh_item;
        v.mesh_weapon_kind = want.kind;
        v.configured = false;
        v.refresh = true;
    }

    if (actor == nullptr && component == nullptr) {
        if (v.create_retry_ms > 0 && in.now_ms < v.create_retry_ms) return false;
        // Set before the attempt, so that each way of failing below waits. After a failure at
        // 10000, updates before 12000 return without trying.
        v.create_retry_ms = in.now_ms + kRemoteWeaponRetryMs;
        // The game's own prop actor at the socket first, else a component of the proxy.
        UObject* spawned = spawn_actor_mesh_in_socket(in.proxy, in.mesh, asset, u"VekMP_RemoteWeapon", want.socket);
        if (spawned != nullptr) {
            const WeakObjectHandle handle = make_weak_object_handle(spawned);
            // An actor without a weak handle could not be followed across updates, so it is
            // destroyed at once and the component fallback is tried.
            if (handle == 0) {
                destroy_actor_quietly(static_cast<AActor*>(spawned));
            } else {
                actor = spawned;
                v.actor = spawned;
                v.actor_handle = handle;
                set_actor_enable_collision(static_cast<AActor*>(spawned), false);
                try {
                    static_cast<AActor*>(spawned)->SetActorTickEnabled(false);
                } catch (...) {
                }
                if (in.protect) in.protect(spawned);
                component = component_of_actor(spawned);
                if (component != nullptr) {
                    v.component = component;
                    v.component_handle = make_weak_object_handle(component);
                }
                v.status = u"vek-native-actor-created";
                ++v.spawns;
            }
        }
        // Reached when the game's spawn function gave no usable actor. The component then belongs
        // to the proxy, which the ownership test at the next update accepts.
        if (actor == nullptr) {
            v.actor = nullptr;
            v.actor_handle = 0;
            UClass* cls = find_class_by_path(u"/Script/Engine.StaticMeshComponent");
            component = cls != nullptr ? add_component_by_class(in.proxy, cls, true, false) : nullptr;
            if (!is_live_object(component)) {
                v.status = u"native-and-component-create-failed";
                return false;
            }
            const WeakObjectHandle handle = make_weak_object_handle(component);
            if (handle == 0) {
                destroy_component(component);
                v.status = u"component-fallback-handle-failed";
                return false;
            }
            v.component = component;
            v.component_handle = handle;
            v.status = u"component-fallback-created";
            ++v.spawns;
        }
        // The new object goes straight through the mesh and attachment step below, in this same
        // update.
        v.configured = false;
        v.refresh = true;
    }

    if (v.refresh && component != nullptr) {
        // A configured component keeps its mesh and is only attached again. Without a mesh the
        // attachment is not tried, and the status below tells the two failures apart.
        const bool mesh_ok = v.configured || set_static_mesh(component, asset);
        const bool attach_ok = mesh_ok && attach_to_component_socket(component, in.mesh, want.socket, false);
        if (!v.configured && mesh_ok) make_component_visual_only(component, u"remote sword visual");
        // A weapon that is not at its socket would be drawn in the wrong place, so it is hidden.
        // The refresh flag is still set, and the next update tries the attachment again on the
        // same component.
        if (!attach_ok) {
            if (mesh_ok) ++v.attach_failures;
            hide_remote_torch_fire(v.fire, false);
            hide_component(component);
            hide_actor(actor);
            v.shown = false;
            v.create_retry_ms = in.now_ms + kRemoteWeaponRetryMs;
            v.status = mesh_ok ? u"socket-attach-failed" : u"set-static-mesh-failed";
            return false;
        }
        // Both values are worked out before the record is overwritten below. A first attachment
        // has no earlier parent, generation or configuration and is therefore not counted.
        const bool attached_before = v.configured || v.attach_parent != nullptr || v.attached_generation != 0;
        const bool changed = parent_moved || v.attach_parent != in.mesh || v.attached_generation != in.identity_generation;
        v.configured = true;
        v.last_in_hand = want.in_hand;
        v.attach_parent = in.mesh;
        v.attached_generation = in.identity_generation;
        if (attached_before && changed) {
            ++v.reattachments;
            log("stage=remote-weapon-reattached" + head(in) + " weapon=" + remote_weapon_number(want.kind) + " itemId=" + remote_weapon_number(in.item_id) +
                " socket=" + ascii(want.socket));
        }
        // The component takes the character mesh's bounds, so it is culled together with the
        // character. The bounds are updated after the flag is set, because that is when the flag
        // is read.
        set_bool_property_by_name(component, u"bUseAttachParentBound", true);
        call_ufunction_without_params(component, u"UpdateBounds");
        call_ufunction_without_params(component, u"MarkRenderTransformDirty");
        call_ufunction_without_params(component, u"MarkRenderStateDirty");
        v.socket = std::u16string(want.socket);
        v.status = want.in_hand ? u"attached-in-hand" : u"attached-holstered";
    } else if (v.refresh) {
        // The actor carries the mesh itself.
        v.configured = true;
        v.last_in_hand = want.in_hand;
        v.socket = std::u16string(want.socket);
        v.status = want.in_hand ? u"attached-in-hand" : u"attached-holstered";
    }

    // Repeated at each due check, so an actor that was hidden or given collision from outside is
    // put right.
    if (actor != nullptr && (!v.shown || due)) {
        set_actor_hidden(static_cast<AActor*>(actor), false);
        set_actor_enable_collision(static_cast<AActor*>(actor), false);
    }
    if (component != nullptr) {
        bool damaged = false;
        if (due) {
            const auto flag = [&](std::u16string_view name, bool bad) {
                // A flag that cannot be read does not count as damage; otherwise an absent
                // property would cause a repair at each check.
                const std::optional<bool> value = read_bool_property(component, name);
                return value && *value == bad;
            };
            damaged = flag(u"bHiddenInGame", true) || flag(u"bVisible", false) || flag(u"bRenderInMainPass", false) ||
                      flag(u"bOwnerNoSee", true) || flag(u"bOnlyOwnerSee", true);
        }
        if (!v.shown || damaged) {
            // Only a weapon that had already been shown counts as repaired; a first show passes
            // through here without being logged.
            if (v.shown && damaged) {
                ++v.visibility_repairs;
                log("stage=remote-weapon-visibility-repaired" + head(in) + " weapon=" + remote_weapon_number(want.kind) + " itemId=" +
                    remote_weapon_number(in.item_id));
            }
            set_component_visible(component, true);
        }
    }
    v.shown = true;
    v.refresh = false;
    v.create_retry_ms = 0;

    if (want.torch && want.in_hand && component != nullptr) {
        TorchFireContext fire;
        fire.player_id = in.player_id;
        fire.proxy = in.proxy;
        fire.now_ms = in.now_ms;
        fire.protect = in.protect;
        fire.log = in.log;
        // The fire comes last, when the torch is attached and visible. If it is not ready only the
        // status says so; the torch itself still counts as shown.
        if (!update_remote_torch_fire(v.fire, component, fire)) v.status = u"torch-fire-pending";
    }
    return true;
}

// Without destroy the objects are hidden and kept, and shown is the only field changed here. With
// destroy the objects go and the attachment state is reset, while the fallback meshes stay loaded
// in their slots.
void destroy_remote_visual_actors(RemoteWeaponVisual& v, bool destroy, UObject* proxy, bool equipped) {
    hide_remote_torch_fire(v.fire, destroy);
    UObject* actor = resolve_actor(v);
    UObject* component = resolve_component(v);
    if (component != nullptr) set_component_visible(component, false);
    hide_actor(actor);
    if (!destroy) {
        v.shown = false;
        return;
    }
    // Destroying the actor takes its components along, so a component is destroyed by itself only
    // when there is no actor and the proxy owns it.
    if (actor != nullptr) {
        destroy_actor_quietly(static_cast<AActor*>(actor));
    } else if (component != nullptr && proxy != nullptr && remote_weapon_outer_is(component, proxy)) {
        destroy_component(component);
    }
    v.actor = nullptr;
    v.actor_handle = 0;
    v.component = nullptr;
    v.component_handle = 0;
    v.attach_parent = nullptr;
    v.attached_generation = 0;
    v.next_check_ms = 0;
    v.shown = v.last_in_hand = v.configured = false;
    // With the item id at 0 the kept mesh pointer no longer matches a catalogued item or the
    // torch, so the mesh is looked up anew.
    v.mesh_item_id = 0;
    v.socket.clear();
    v.refresh = equipped;
    v.create_retry_ms = 0;
    v.status = u"visual-destroyed";
}

// Calls the game's reflected spawn function on its class default object. Parameters are found by
// name and written at their reflected offsets, so their order does not matter. Null is returned
// for a dead or empty argument, an absent class, function or parameter, a failed call or an
// exception.
UObject* spawn_actor_mesh_in_socket(UObject* world_context, UObject* mesh_component, UObject* static_mesh, std::u16string_view prop_name,
                                    std::u16string_view socket_name) {
    if (!is_live_object(world_context) || !is_live_object(mesh_component) || !is_live_object(static_mesh) || prop_name.empty() ||
        socket_name.empty()) {
        return nullptr;
    }
    try {
        UClass* cls = find_class_by_path(u"/Script/Vek.EditorFunctionsLibrary");
        UObject* defaults = cls != nullptr ? cls->GetDefaultObject() : nullptr;
        UFunction* function = defaults != nullptr ? defaults->GetFunctionByNameInChain(u"SpawnActorMeshInSocket") : nullptr;
        if (function == nullptr) return nullptr;
        const std::int32_t size = function->GetParmsSize();
        // The parameter block has a fixed 512 bytes; a function that needs more is refused, since
        // the call would run past its end.
        if (size < 1 || size > 512) return nullptr;
        alignas(16) std::array<std::uint8_t, 512> block{};
        // Each of the five values is copied as eight bytes, an object pointer or a name. One
        // parameter that is not found gives up the whole call before it is made.
        const auto put = [&](std::u16string_view name, const void* value) {
            FProperty* p = find_function_parameter(function, name, 8);
            if (p == nullptr) return false;
            std::memcpy(block.data() + p->GetOffset_Internal(), value, 8);
            return true;
        };
        const FName prop(std::u16string(prop_name).c_str(), FNAME_Add);
        const FName socket(std::u16string(socket_name).c_str(), FNAME_Add);
        if (!put(u"WorldContextObject", &world_context) || !put(u"MeshComp", &mesh_component) || !put(u"StaticMeshToSpawn", &static_mesh) ||
            !put(u"PropName", &prop) || !put(u"SocketName", &socket)) {
            return nullptr;
        }
        if (!try_process_event(defaults, function, block.data())) return nullptr;
        // The function writes its result into the same block, so it can be read only after the
        // call.
        UObject* spawned = read_object_return_value(function, block.data());
        return is_live_object(spawned) ? spawned : nullptr;
    } catch (...) {
        return nullptr;
    }
}

void update_remote_weapon_sounds(RemoteWeaponVisual& v, RemoteDrawTransition& t, PresentationSoundRecord& sound,
                                 SwingSoundRequest& swing, const WeaponSoundEvents& events, UObject* mesh, std::uint64_t now) {
    UObject* component = resolve_component(v);
    // Without a weapon component the sound plays at the character mesh instead.
    UObject* target = component != nullptr ? component : mesh;
    if (t.active) {
        const bool hand_by_time = weapon_in_hand_at(t, v.last_in_hand, now);
        // When the clock passes the hand switch, refresh makes the next update move the weapon to
        // its other socket.
        if (hand_by_time != v.last_in_hand) v.refresh = true;
        if (!t.sound_done && now >= t.sound_ms) {
            const int hand = remote_weapon_two_handed(t.weapon_kind) ? 1 : 0;
            // A sound that is more than 600 ms late is dropped, not played out of step. Due at
            // 5000, it still plays at 5600 and has expired at 5601; either way it is marked done
            // and not tried again.
            if (now > t.sound_ms + 600) {
                sound.stage = t.to_hand ? u"draw-sound-expired" : u"sheath-sound-expired";
            } else {
                play_presentation_sound(sound, t.to_hand ? events.draw[hand] : events.sheath[hand], target,
                                        t.to_hand ? u"draw-sound" : u"sheath-sound");
            }
            t.sound_done = true;
        }
        // Handled after the sound, so a late call that covers both moments still deals with the
        // sound before the transition ends.
        if (now >= t.end_ms) {
            t.active = false;
            v.refresh = true;
            v.status = t.to_hand ? u"draw-transition-complete" : u"sheath-transition-complete";
        }
    }
    // An id of 0 means that no swing is waiting. The request is cleared whether it was played or
    // came more than 500 ms late, so one swing gives at most one sound.
    if (swing.id != 0 && now >= swing.due_ms) {
        if (now > swing.due_ms + 500) {
            sound.stage = u"swing-sound-expired";
        } else {
            play_presentation_sound(sound, events.swing[remote_weapon_two_handed(swing.weapon_kind) ? 1 : 0], target, u"swing-sound");
        }
        swing = SwingSoundRequest{};
    }
}

}  // namespace VekMP
