#include "mod/items/magic/ranged_shots.hpp"

#include <algorithm>
#include <cmath>

#include "mod/engine/engine_components.hpp"
#include "mod/engine/engine_objects.hpp"
#include "mod/engine/engine_property_writes.hpp"
#include "mod/engine/engine_wrappers.hpp"
#include "mod/remote/remote_proxy.hpp"
#include "modhost/unreal.hpp"

namespace VekMP {

using namespace RC::Unreal;

namespace {

constexpr double kDegrees = 57.29577951308232;

void set_status(const RangedShotContext& c, std::u16string_view word) {
    if (c.status != nullptr) *c.status = word;
}

UObject* live_actor(RangedShotSlot& s) {
    auto* actor = static_cast<UObject*>(s.actor);
    return actor != nullptr && is_live_object(actor) ? actor : nullptr;
}

void free_slot(RangedShotSlot& s) {
    s = RangedShotSlot{};
    s.weapon_kind = 7;
}

}  // namespace

ShotPlacement place_ranged_shot(const RangedShotSlot& s, double d) {
    const double g = s.gravity;
    const double vx = s.velocity[0], vy = s.velocity[1], vz = s.velocity[2];
    ShotPlacement out;
    out.at = {s.position[0] + vx * d, s.position[1] + vy * d, s.position[2] + vz * d + 0.5 * g * d * d};
    const double h = std::hypot(vx, vy);
    const double w = vz + g * d;
    const double speed = std::hypot(h, w);
    // An arrow's visual is placed by its tail, 90 units behind the tip.
    if (s.weapon_kind == 7 && speed > 0.01) {
        out.at.x -= vx / speed * 90.0;
        out.at.y -= vy / speed * 90.0;
        out.at.z -= w / speed * 90.0;
    }
    out.rotation = {h > 0.01 || std::fabs(w) > 0.01 ? std::atan2(w, h) * kDegrees : 0.0, h > 0.01 ? std::atan2(vy, vx) * kDegrees : 0.0,
                    0.0};
    return out;
}

void destroy_projectile_visual(RangedShotSlot& s) {
    if (UObject* actor = live_actor(s)) {
        auto* a = static_cast<AActor*>(actor);
        set_actor_hidden(a, true);
        set_actor_enable_collision(a, false);
        destroy_actor_quietly(a);
    }
    s.actor = nullptr;
    s.visual.mesh_component = nullptr;
}

bool update_projectile_visual(RangedShotSlot& s, const RangedShotContext& c) {
    if (!s.active || s.terminal || !is_live_object(c.local_pawn)) return false;
    UObject* mesh = s.weapon_kind == 8 ? c.bolt_mesh : c.arrow_mesh;
    UClass* actor_class = find_class_by_path(u"/Script/Engine.StaticMeshActor");
    if (!is_live_object(mesh) || actor_class == nullptr) return false;
    UObject* world = nullptr;
    try {
        world = c.local_pawn->GetWorld();
    } catch (...) {
    }
    if (!is_live_object(world)) return false;
    AActor* actor = nullptr;
    try {
        const ShotPlacement p = place_ranged_shot(s, 0.0);
        const FVector at{p.at.x, p.at.y, p.at.z};
        const FRotator rotation{p.rotation.x, p.rotation.y, 0.0};
        actor = static_cast<UWorld*>(world)->SpawnActor(actor_class, &at, &rotation);
        if (actor == nullptr) return false;
        set_actor_hidden(actor, true);
        set_actor_enable_collision(actor, false);
        actor->SetActorTickEnabled(false);
        s.actor = actor;
        UObject* shown = nullptr;
        for (UObject* component : list_components_of_class(actor, u"/Script/Engine.StaticMeshComponent")) {
            if (!set_static_mesh(component, mesh)) continue;
            shown = component;
            break;
        }
        if (shown == nullptr) {
            destroy_projectile_visual(s);
            return false;
        }
        set_vector_property_by_name(shown, u"RelativeScale3D", {1.35, 1.35, 1.35});
        set_float_property_by_name(shown, u"BoundsScale", 4.0);
        set_bool_property_by_name(shown, u"bHiddenInGame", false);
        set_bool_property_by_name(shown, u"bVisible", true);
        set_bool_property_by_name(shown, u"bRenderInMainPass", true);
        set_bool_property_by_name(shown, u"bRenderInDepthPass", true);
        call_ufunction_with_bool_params(shown, u"SetHiddenInGame", u"NewHidden", false, u"bPropagateToChildren", false);
        call_ufunction_with_bool_params(shown, u"SetVisibility", u"bNewVisibility", true, u"bPropagateToChildren", false);
        if (c.protect) c.protect(actor);
        set_actor_hidden(actor, false);
        s.visual.mesh_component = shown;
        s.spawn_pending = false;
        s.visual.retry_ms = 0;
        s.visual.spawned_ms = c.now_ms;
        set_status(c, u"projectile-visual-spawned");
        return true;
    } catch (...) {
        destroy_projectile_visual(s);
        ++s.visual.failures;
        set_status(c, u"projectile-visual-spawn-exception");
        return false;
    }
}

void update_remote_ranged_shots(std::array<RangedShotSlot, 32>& shots, const RangedShotContext& c) {
    const double t = c.now_ms;
    for (RangedShotSlot& s : shots) {
        if (!s.active) continue;
        if (!s.terminal && s.expires_at_ms > 0 && t >= s.expires_at_ms) {
            s.spawn_pending = false;
            s.terminal = true;
            s.visual.retry_ms = 0;
            s.expires_at_ms = t;
            s.fade_out_at_ms = t + 2000.0;
        }
        UObject* actor = live_actor(s);
        if (s.terminal) {
            if (actor == nullptr) {
                if (t >= s.fade_out_at_ms) {
                    destroy_projectile_visual(s);
                    free_slot(s);
                }
                continue;
            }
            if (t >= s.expires_at_ms) {
                destroy_projectile_visual(s);
                continue;
            }
        } else if (actor == nullptr) {
            const double retry = s.visual.retry_ms;
            destroy_projectile_visual(s);
            s.spawn_pending = true;
            if (retry == 0 || t >= retry) {
                s.visual.retry_ms = t + 250.0;
                if (!update_projectile_visual(s, c)) ++s.visual.failures;
            }
            actor = live_actor(s);
            if (actor == nullptr) continue;
        }
        const double d = s.terminal ? 0.0 : std::clamp((t - s.last_update_ms) / 1000.0, 0.0, 0.1);
        try {
            const ShotPlacement p = place_ranged_shot(s, d);
            auto* a = static_cast<AActor*>(actor);
            set_actor_hidden(a, false);
            set_actor_enable_collision(a, false);
            FHitResult hit{};
            bool moved = false;
            set_actor_location_checked(a, p.at, false, hit, true, moved);
            bool turned = false;
            set_actor_rotation_checked(a, p.rotation, false, turned);
        } catch (...) {
            destroy_projectile_visual(s);
            if (!s.terminal) {
                s.spawn_pending = true;
                s.visual.retry_ms = t + 500.0;
            }
            ++s.visual.failures;
        }
    }
}

}  // namespace VekMP
