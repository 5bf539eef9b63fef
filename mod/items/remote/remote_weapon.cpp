#include "mod/items/remote/remote_weapon.hpp"

#include <string>

#include "mod/engine/engine_assets.hpp"
#include "mod/engine/engine_components.hpp"
#include "mod/engine/engine_properties.hpp"
#include "mod/engine/engine_property_writes.hpp"
#include "mod/engine/engine_reflect_readers.hpp"
#include "mod/engine/engine_wrappers.hpp"
#include "mod/items/catalogue/item_catalogue.hpp"
#include "mod/items/catalogue/weapon_kinds.hpp"
#include "mod/local/ability_system.hpp"
#include "mod/remote/remote_proxy.hpp"
#include "modhost/unreal.hpp"

namespace VekMP {

using namespace RC::Unreal;

namespace {

constexpr double kCheckIntervalMs = 150.0;
constexpr double kRetryMs = 2000.0;

bool melee(std::uint8_t kind) { return kind >= 1 && kind <= 6; }
bool two_handed(std::uint8_t kind) { return kind == 2 || kind == 4 || kind == 6; }

std::uint8_t presentation_class(const RemoteWeaponInputs& in) {
    if (in.spell_cast) return 4;
    if (in.ranged_hand && (in.ranged_kind == 7 || in.ranged_kind == 8)) return 3;
    if (!in.in_hand) return 0;
    if (melee(in.active_kind)) return 2;
    if (in.active_kind == 7 || in.active_kind == 8) return 3;
    return in.active_kind == 9 ? 4 : 1;
}

std::uint8_t presented_kind(const RemoteWeaponInputs& in) {
    if (in.spell_cast) return 9;
    if (in.ranged_hand && (in.ranged_kind == 7 || in.ranged_kind == 8)) return in.ranged_kind;
    return in.in_hand ? in.active_kind : 0;
}

std::string number(std::uint64_t v) { return std::to_string(v); }

// The component when its handle still names it.
UObject* resolve_component(RemoteWeaponVisual& v) {
    if (v.component == nullptr) return nullptr;
    UObject* resolved = resolve_weak_object_handle(v.component_handle);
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
    const bool two = row.key.size() >= 3 && row.key.substr(0, 3) == "2h_";
    return u"/Game/Assets/Items/Weapons/" + std::u16string(two ? u"2Handed/" : u"1Handed/") + name + u"." + name;
}

void hide_component(UObject* component) {
    if (!is_live_object(component)) return;
    set_bool_property_by_name(component, u"bHiddenInGame", true);
    set_bool_property_by_name(component, u"bVisible", false);
    call_ufunction_with_bool_params(component, u"SetHiddenInGame", u"NewHidden", true, u"bPropagateToChildren", false);
    call_ufunction_with_bool_params(component, u"SetVisibility", u"bNewVisibility", false, u"bPropagateToChildren", false);
}

}  // namespace

WeaponPresentation decide_weapon_presentation(const RemoteDrawTransition& t, const RemoteWeaponInputs& in) {
    const std::uint64_t now = in.tick_ms;
    const std::uint8_t c = presentation_class(in);
    const std::uint8_t p = presented_kind(in);
    const bool matches = melee_presentation_matches(t.to_hand, t.weapon_kind, in.active_kind, in.in_hand, in.equipped_kind,
                                                    in.weapon_equipped, in.spell_cast, in.ranged_hand, in.ranged_kind);
    const bool early = t.to_hand ? (c == 0 || (c == 1 && now <= t.start_ms + 250)) : (c == 2 && p == t.weapon_kind);
    const bool torch_sheath = t.item_id == kTorchItemId && t.weapon_kind == 5 && !t.to_hand && now < t.end_ms &&
                              !in.spell_cast && !in.ranged_hand;
    const bool presented = t.active && now < t.end_ms && melee(t.weapon_kind) && (matches || early || torch_sheath);
    const bool hand_by_time = t.to_hand ? now >= t.hand_switch_ms : now < t.hand_switch_ms;

    WeaponPresentation out;
    out.torch = presented ? t.item_id == kTorchItemId && t.weapon_kind == 5
                          : in.item_id == kTorchItemId && in.in_hand && in.active_kind == 5 && !in.spell_cast && !in.ranged_hand;
    out.kind = presented ? t.weapon_kind : melee(p) ? p : melee(in.equipped_kind) ? in.equipped_kind : 0;
    out.in_hand = presented ? hand_by_time : melee(p);
    out.show = out.torch ? out.in_hand : presented || out.in_hand || (in.weapon_equipped && melee(in.equipped_kind));
    out.socket = out.in_hand ? u"weapon_rSocket" : two_handed(out.kind) ? u"weapon_hold_back_up" : u"sword_holder_02Socket";
    return out;
}

bool update_remote_weapon_component(RemoteWeaponVisual& v, const RemoteDrawTransition& t, const RemoteWeaponInputs& in) {
    UObject* component = resolve_component(v);
    if (!is_live_object(in.proxy) || !is_live_object(in.mesh)) {
        destroy_remote_visual_actors(v, true, in.proxy, in.weapon_equipped || in.in_hand);
        v.status = u"proxy-or-mesh-unavailable";
        return false;
    }
    const WeaponPresentation want = decide_weapon_presentation(t, in);
    const bool due = v.refresh || v.next_check_ms == 0 || in.now_ms >= v.next_check_ms;
    if (due) v.next_check_ms = in.now_ms + kCheckIntervalMs;
    if (want.show && (want.in_hand != v.last_in_hand || want.socket != v.socket)) v.refresh = true;

    // Only a component of this proxy is used.
    bool owned = false;
    try {
        owned = component != nullptr && component->GetOuterPrivate() == in.proxy;
    } catch (...) {
    }
    if (!owned) {
        component = nullptr;
        v.component = nullptr;
        v.component_handle = 0;
        v.configured = false;
        v.shown = false;
        v.last_in_hand = false;
        v.attach_parent = nullptr;
        v.socket.clear();
        v.refresh = true;
    }

    if (!want.show) {
        if (v.shown || due) hide_component(component);
        v.shown = false;
        v.refresh = false;
        v.status = u"hidden-no-equipped-melee-weapon";
        return false;
    }

    if (component != nullptr && due) {
        if (read_object_property(component, u"AttachParent") != in.mesh || v.attach_parent != in.mesh) v.refresh = true;
        if (is_live_object(v.mesh_asset) && read_object_property(component, u"StaticMesh") != v.mesh_asset) {
            v.configured = false;
            v.refresh = true;
            v.status = u"static-mesh-integrity-repair";
        }
    }

    // The mesh: the torch's, the catalogued weapon's, else the fallback sword of the hand class.
    UObject* asset = nullptr;
    std::uint32_t mesh_item = 0;
    if (want.torch) {
        mesh_item = kTorchItemId;
        asset = v.mesh_item_id == kTorchItemId && is_live_object(v.mesh_asset)
                    ? v.mesh_asset
                    : load_mesh(u"/Game/Assets/Items/Misc/SM_ItLs_Torchburned.SM_ItLs_Torchburned");
    } else {
        const ItemKeyClassEntry* row = find_melee_weapon_by_id(in.item_id);
        if (row != nullptr && weapon_kind_of_item_key(row->key) == want.kind) {
            mesh_item = in.item_id;
            asset = v.mesh_item_id == in.item_id && is_live_object(v.mesh_asset) ? v.mesh_asset : load_mesh(weapon_mesh_path(*row));
        }
        if (!is_live_object(asset)) {
            mesh_item = 0;
            UObject*& slot = two_handed(want.kind) ? v.fallback_2h : v.fallback_1h;
            if (!is_live_object(slot)) {
                slot = load_mesh(two_handed(want.kind)
                                     ? u"/Game/Assets/Items/Weapons/2Handed/SM_ItMw_2H_Sword_Old_01.SM_ItMw_2H_Sword_Old_01"
                                     : u"/Game/Assets/Items/Weapons/1Handed/SM_ItMw_1H_Sword_Old_01.SM_ItMw_1H_Sword_Old_01");
            }
            asset = slot;
        }
    }
    if (!is_live_object(asset)) {
        (two_handed(want.kind) ? v.fallback_2h : v.fallback_1h) = nullptr;
        v.create_retry_ms = in.now_ms + kRetryMs;
        v.status = u"mesh-asset-unavailable";
        return false;
    }
    if (asset != v.mesh_asset || mesh_item != v.mesh_item_id || want.kind != v.mesh_weapon_kind) {
        v.mesh_asset = asset;
        v.mesh_item_id = mesh_item;
        v.mesh_weapon_kind = want.kind;
        v.configured = false;
        v.refresh = true;
    }

    if (component == nullptr) {
        if (v.create_retry_ms > 0 && in.now_ms < v.create_retry_ms) return false;
        v.create_retry_ms = in.now_ms + kRetryMs;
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
        v.configured = false;
        v.refresh = true;
    }

    if (v.refresh) {
        const bool mesh_ok = v.configured || set_static_mesh(component, asset);
        const bool attach_ok = mesh_ok && attach_to_component_socket(component, in.mesh, want.socket, false);
        if (!v.configured && mesh_ok) {
            call_ufunction_with_byte_param(component, u"SetCollisionEnabled", u"NewType", 0);
            call_ufunction_with_bool_params(component, u"SetGenerateOverlapEvents", u"bInGenerateOverlapEvents", false, {}, false);
        }
        if (!attach_ok) {
            hide_component(component);
            v.shown = false;
            v.create_retry_ms = in.now_ms + kRetryMs;
            v.status = mesh_ok ? u"socket-attach-failed" : u"set-static-mesh-failed";
            return false;
        }
        v.configured = true;
        v.last_in_hand = want.in_hand;
        v.attach_parent = in.mesh;
        v.socket = std::u16string(want.socket);
        v.status = want.in_hand ? u"attached-in-hand" : u"attached-holstered";
        if (in.log) {
            in.log("stage=remote-weapon-attached player=" + number(in.player_id) + " weapon=" + number(want.kind) +
                   " itemId=" + number(in.item_id) + " socket=" + std::string(want.in_hand ? "weapon_rSocket" :
                                                                             two_handed(want.kind) ? "weapon_hold_back_up"
                                                                                                   : "sword_holder_02Socket"));
        }
    }

    bool damaged = false;
    if (due) {
        const auto flag = [&](std::u16string_view name, bool bad) {
            const std::optional<bool> value = read_bool_property(component, name);
            return value && *value == bad;
        };
        damaged = flag(u"bHiddenInGame", true) || flag(u"bVisible", false) || flag(u"bRenderInMainPass", false) ||
                  flag(u"bOwnerNoSee", true) || flag(u"bOnlyOwnerSee", true);
    }
    if (!v.shown || damaged) {
        if (v.shown && damaged) {
            ++v.visibility_repairs;
            if (in.log) in.log("stage=remote-weapon-visibility-repaired player=" + number(in.player_id) + " weapon=" + number(want.kind) +
                               " itemId=" + number(in.item_id));
        }
        set_component_visible(component, true);
    }
    v.shown = true;
    v.refresh = false;
    v.create_retry_ms = 0;
    return true;
}

void destroy_remote_visual_actors(RemoteWeaponVisual& v, bool destroy, UObject* proxy, bool equipped) {
    UObject* component = resolve_component(v);
    if (component != nullptr) set_component_visible(component, false);
    if (!destroy) {
        v.shown = false;
        return;
    }
    try {
        if (component != nullptr && proxy != nullptr && component->GetOuterPrivate() == proxy) destroy_component(component);
    } catch (...) {
    }
    v.component = nullptr;
    v.component_handle = 0;
    v.attach_parent = nullptr;
    v.next_check_ms = 0;
    v.shown = v.last_in_hand = v.configured = false;
    v.mesh_item_id = 0;
    v.socket.clear();
    v.refresh = equipped;
    v.create_retry_ms = 0;
    v.status = u"visual-destroyed";
}

void update_remote_weapon_sounds(RemoteWeaponVisual& v, RemoteDrawTransition& t, PresentationSoundRecord& sound,
                                 SwingSoundRequest& swing, const WeaponSoundEvents& events, UObject* mesh, std::uint64_t now) {
    UObject* component = resolve_component(v);
    UObject* target = component != nullptr ? component : mesh;
    if (t.active) {
        const bool hand_by_time = t.to_hand ? now >= t.hand_switch_ms : now < t.hand_switch_ms;
        if (hand_by_time != v.last_in_hand) v.refresh = true;
        if (!t.sound_done && now >= t.sound_ms) {
            const int hand = two_handed(t.weapon_kind) ? 1 : 0;
            if (now > t.sound_ms + 600) {
                sound.stage = t.to_hand ? u"draw-sound-expired" : u"sheath-sound-expired";
            } else {
                play_presentation_sound(sound, t.to_hand ? events.draw[hand] : events.sheath[hand], target,
                                        t.to_hand ? u"draw-sound" : u"sheath-sound");
            }
            t.sound_done = true;
        }
        if (now >= t.end_ms) {
            t.active = false;
            v.refresh = true;
            v.status = t.to_hand ? u"draw-transition-complete" : u"sheath-transition-complete";
        }
    }
    if (swing.id != 0 && now >= swing.due_ms) {
        if (now > swing.due_ms + 500) {
            sound.stage = u"swing-sound-expired";
        } else {
            play_presentation_sound(sound, events.swing[two_handed(swing.weapon_kind) ? 1 : 0], target, u"swing-sound");
        }
        swing = SwingSoundRequest{};
    }
}

}  // namespace VekMP
