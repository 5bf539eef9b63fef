/*
 * Keeps one flame actor per torch record spawned, attached to the torch's weapon component and
 * lit. Each update runs in stages: check the proxy, parent and world, spawn if the recorded actor
 * or root is unusable, attach if the link has changed, then write the fire's properties and show
 * it. A stage that fails returns false, so the later ones run only on valid objects. The state
 * between calls sits in the caller's RemoteTorchFire, except the fire class, which all records
 * share.
 */
#include "mod/items/remote/torch_fire.hpp"

#include "mod/base/text.hpp"
#include <optional>

#include "mod/engine/engine_assets.hpp"
#include "mod/engine/engine_players.hpp"
#include "mod/engine/engine_property_writes.hpp"
#include "mod/engine/engine_reflect_readers.hpp"
#include "mod/engine/engine_wrappers.hpp"
#include "mod/items/remote/component_attach.hpp"
#include "mod/engine/engine_actors.hpp"
#include "modhost/unreal.hpp"

namespace VekMP {

using namespace RC::Unreal;

namespace {

// Gap between spawn attempts on the now_ms clock: one made at 5000 blocks further ones until 6000.
constexpr double kSpawnRetryMs = 1000.0;
constexpr std::u16string_view kFireClassPath = u"/Game/Assets/VFX/Particles/FireExplosions/TorchFire_Actor.TorchFire_Actor_C";

UObject* torch_fire_live(UObject* o) { return o != nullptr && is_live_object(o) ? o : nullptr; }

// The fire class, kept once it is live and a class.
UObject*& fire_class_slot() {
    static UObject* cls = nullptr;
    return cls;
}

// The static pointer does not keep the class loaded, so it is tested for liveness on each use and
// loaded again when dead. The IsA test matters because the spawn casts the result to UClass.
UObject* fire_class() {
    UObject*& slot = fire_class_slot();
    if (torch_fire_live(slot) != nullptr) return slot;
    slot = nullptr;
    UObject* loaded = load_soft_object_path(kFireClassPath);
    if (torch_fire_live(loaded) != nullptr && loaded->IsA<UClass>()) slot = loaded;
    return slot;
}

UObject* torch_fire_world_of(UObject* object) {
    try {
        return torch_fire_live(object != nullptr ? object->GetWorld() : nullptr);
    } catch (...) {
        return nullptr;
    }
}

void refresh(RemoteTorchFire& f) {
    resolve_weak_handle(f.actor_handle, f.actor);
    resolve_weak_handle(f.root_handle, f.root);
}

// Hides the actor without touching its fire properties.
void hide_fire_actor(UObject* actor) {
    if (torch_fire_live(actor) == nullptr) return;
    try {
        set_actor_hidden(static_cast<AActor*>(actor), true);
        set_actor_enable_collision(static_cast<AActor*>(actor), false);
    } catch (...) {
    }
}

bool torch_fire_fail(RemoteTorchFire& f, std::u16string_view status, const TorchFireContext& c) {
    set_torch_fire_status(f, status, c);
    return false;
}

}  // namespace

bool torch_fire_recorded(const RemoteTorchFire& f) {
    return f.actor != nullptr || f.actor_handle != 0 || f.root != nullptr || f.root_handle != 0;
}

// An unchanged word returns before the log, so a state that persists is not logged again.
// Characters from 0x80 up are logged as '?'.
void set_torch_fire_status(RemoteTorchFire& f, std::u16string_view status, const TorchFireContext& c) {
    if (f.status == status) return;
    f.status = std::u16string(status);
    if (!c.log) return;
    std::string word;
    for (char16_t ch : status) word.push_back(ch < 0x80 ? static_cast<char>(ch) : '?');
    c.log("stage=torch-fire-" + word + " player=" + std::to_string(c.player_id) + " class=TorchFire_Actor_C relativeZ=52.5996");
}

// Without `destroy` the actor, root and attachment stay recorded, so the next update can relight
// the same actor without a spawn. The status is written directly here, which leaves these two
// words out of the log.
void hide_remote_torch_fire(RemoteTorchFire& f, bool destroy) {
    // A fire never recorded has no object to reach.
    if (torch_fire_recorded(f)) {
        refresh(f);
        if (UObject* actor = torch_fire_live(f.actor)) {
            try {
                set_bool_property_by_name(actor, u"Is Equipped", false);
                set_bool_property_by_name(actor, u"ToExtinguish", true);
                set_actor_hidden(static_cast<AActor*>(actor), true);
                set_actor_enable_collision(static_cast<AActor*>(actor), false);
            } catch (...) {
            }
        }
    }
    f.lit = false;
    if (!destroy) {
        set_text(f.status, u"hidden");
        return;
    }
    if (UObject* actor = torch_fire_live(f.actor)) destroy_actor_quietly(static_cast<AActor*>(actor));
    f.actor = f.root = nullptr;
    f.actor_handle = f.root_handle = 0;
    f.attached_parent = nullptr;
    f.attached = false;
    // Clearing the wait lets the next update spawn at once. A caller that destroys after a failed
    // setup must therefore set the wait again afterwards.
    f.spawn_retry_ms = 0;
    f.status = u"destroyed";
}

bool update_remote_torch_fire(RemoteTorchFire& f, UObject* parent, const TorchFireContext& c) {
    if (torch_fire_live(c.proxy) == nullptr || torch_fire_live(parent) == nullptr) {
        hide_remote_torch_fire(f, false);
        return torch_fire_fail(f, u"parent-unavailable", c);
    }
    UObject* world = torch_fire_world_of(c.proxy);
    if (world == nullptr) {
        hide_remote_torch_fire(f, false);
        return torch_fire_fail(f, u"world-unavailable", c);
    }
    refresh(f);
    // An actor left in another world, or one whose root is gone, counts as not ready and is
    // replaced.
    const bool ready = torch_fire_live(f.actor) != nullptr && is_object_in_world(f.actor, world) && torch_fire_live(f.root) != nullptr;
    if (!ready) {
        // This also zeroes the retry time, so the replacement can be spawned in this same call.
        if (torch_fire_live(f.actor) != nullptr) hide_remote_torch_fire(f, true);
        if (f.spawn_retry_ms > 0 && c.now_ms < f.spawn_retry_ms) return false;
        // Set before the attempt, so a missing class or a failed spawn waits too.
        f.spawn_retry_ms = c.now_ms + kSpawnRetryMs;
        UObject* cls = fire_class();
        if (cls == nullptr) return torch_fire_fail(f, u"class-unavailable", c);
        AActor* actor = nullptr;
        try {
            const FVector location = static_cast<AActor*>(c.proxy)->K2_GetActorLocation();
            const FRotator rotation = static_cast<AActor*>(c.proxy)->K2_GetActorRotation();
            actor = static_cast<UWorld*>(world)->SpawnActor(static_cast<UClass*>(cls), &location, &rotation);
        } catch (...) {
            actor = nullptr;
        }
        if (torch_fire_live(actor) == nullptr) return torch_fire_fail(f, u"spawn-failed", c);
        f.actor = actor;
        f.actor_handle = make_weak_object_handle(actor);
        if (f.actor_handle == 0) {
            hide_fire_actor(actor);
            destroy_actor_quietly(actor);
            f.actor = nullptr;
            return torch_fire_fail(f, u"actor-handle-failed", c);
        }
        try {
            if (c.protect) c.protect(actor);
            // The actor spawns at the proxy's own location, so it stays hidden until it is
            // attached and its fire properties are written.
            set_actor_hidden(actor, true);
            set_actor_enable_collision(actor, false);
            actor->SetActorTickEnabled(true);
            UObject* root = torch_fire_live(read_object_property(actor, u"RootComponent"));
            // A missing root and a root without a handle both give 0 and end in the same failure.
            const WeakObjectHandle handle = root != nullptr ? make_weak_object_handle(root) : 0;
            if (handle == 0) {
                hide_remote_torch_fire(f, true);
                f.spawn_retry_ms = c.now_ms + kSpawnRetryMs;
                return torch_fire_fail(f, u"root-unavailable", c);
            }
            f.root = root;
            f.root_handle = handle;
        } catch (...) {
            hide_remote_torch_fire(f, true);
            f.spawn_retry_ms = c.now_ms + kSpawnRetryMs;
            return torch_fire_fail(f, u"spawn-setup-exception", c);
        }
        // If the former actor died by itself, its attachment is still recorded; clearing it forces
        // the new root through the attach step.
        f.attached_parent = nullptr;
        f.attached = false;
        set_torch_fire_status(f, u"spawned-hidden", c);
    }

    // Comparing the engine's own AttachParent as well catches a root that was detached or moved
    // elsewhere while the record still says attached.
    const bool still_attached =
        f.attached && parent == f.attached_parent && read_object_property(f.root, u"AttachParent") == f.attached_parent;
    if (!still_attached) {
        // The actor is hidden but kept, so the next update goes straight to another attach without
        // the spawn wait.
        const auto drop = [&](std::u16string_view status) {
            hide_fire_actor(f.actor);
            f.attached_parent = nullptr;
            f.attached = false;
            f.lit = false;
            return torch_fire_fail(f, status, c);
        };
        if (!attach_component_to(f.root, parent, {}, AttachRule::snap)) return drop(u"attach-failed");
        // Written after the attach, because snapping places the root on the parent and would
        // discard an earlier offset.
        if (!set_vector_property_by_name(f.root, u"RelativeLocation", {0.0, 0.0, kTorchFireRelativeZ})) return drop(u"relative-offset-failed");
        set_vector_property_by_name(f.root, u"RelativeRotation", {0.0, 0.0, 0.0});
        f.attached_parent = parent;
        f.attached = true;
    }

    // Repeated on every update, since hiding writes the opposite flags. The first failed write
    // skips the rest, and the actor is hidden rather than shown half set.
    const bool written = set_float_property_by_name(f.actor, u"TargetBrightness", 5.0) &&
                         set_bool_property_by_name(f.actor, u"Is Equipped", true) &&
                         set_bool_property_by_name(f.actor, u"ToExtinguish", false);
    if (!written) {
        hide_fire_actor(f.actor);
        f.lit = false;
        return torch_fire_fail(f, u"state-write-failed", c);
    }
    auto* actor = static_cast<AActor*>(f.actor);
    set_actor_enable_collision(actor, false);
    actor->SetActorTickEnabled(true);
    set_actor_hidden(actor, false);
    set_component_visible(f.root, true);
    f.lit = true;
    // With no wait pending, a fire lost after this point is respawned on the next update.
    f.spawn_retry_ms = 0;
    set_torch_fire_status(f, u"active", c);
    return true;
}

}  // namespace VekMP
