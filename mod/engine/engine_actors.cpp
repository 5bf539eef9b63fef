/*
 * Shows, hides, scales, destroys and attaches actors and components, mostly by filling a zeroed
 * parameter block for a reflected engine function and sending it through try_process_event. Two
 * caches spare repeated engine work: the proxies already shown, and the body mesh found for each
 * proxy. Both are keyed by address and check the object again before they trust an entry. Hiding
 * an actor drops it from the first cache, which makes the next show do its full work. Neither
 * cache takes a lock, so they must be used from one thread at a time.
 */
#include "mod/engine/engine_actors.hpp"

#include <atomic>
#include <cstring>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "mod/engine/engine_calls.hpp"
#include "mod/engine/engine_class_members.hpp"
#include "mod/engine/engine_objects.hpp"
#include "mod/engine/engine_properties.hpp"
#include "mod/engine/engine_wrappers.hpp"
#include "modhost/unreal.hpp"

namespace VekMP {

using namespace RC::Unreal;

namespace {
// Atomic, so the counter may be read on another thread than the one that spawns.
std::atomic<std::int32_t> g_own_spawns{0};
}  // namespace

std::int32_t own_spawn_counter() { return g_own_spawns.load(); }
// Scopes may nest: inside two of them the counter reads 2, and it returns to its earlier value
// once both have ended.
OwnSpawnScope::OwnSpawnScope() { g_own_spawns.fetch_add(1); }
OwnSpawnScope::~OwnSpawnScope() {
    std::int32_t value = g_own_spawns.load();
    // A failed exchange reloads value, so the test against 0 is repeated with the current count. 1
    // becomes 0, while 0 ends the loop untouched, which a plain subtraction would not guarantee.
    while (value > 0 && !g_own_spawns.compare_exchange_weak(value, value - 1)) {
    }
}

namespace {
// Proxies shown, with ticking off and unit scale, by show_proxy_untick since set_actor_hidden
// last touched them.
std::unordered_set<const void*>& shown_unticked_proxies() {
    static std::unordered_set<const void*> proxies;
    return proxies;
}
}  // namespace

bool set_actor_hidden(AActor* actor, bool hidden) {
    // Forgotten before the liveness check, so that even a call that fails makes show_proxy_untick
    // go through the engine again. Showing an actor here also forgets it, as ticking and scale are
    // not set by this function.
    shown_unticked_proxies().erase(actor);
    if (!is_live_object(actor)) return false;
    try {
        actor->SetActorHiddenInGame(hidden);
        return true;
    } catch (...) {
        return false;
    }
}

// Takes the short way only when the proxy was shown before and bHidden reads false now. An empty
// read does not equal false, so a dead proxy falls through to the full call.
bool show_proxy_untick(AActor* proxy) {
    auto& shown = shown_unticked_proxies();
    thread_local ClassPropertySlot hidden(u"bHidden");  // read for every remote player each tick
    // The read answers nothing for a proxy that is no longer live (its one liveness check).
    if (shown.count(proxy) != 0 && hidden.read_bool_value(proxy) == false) return true;
    // Removed before the engine calls and put back only after they succeed, so a failure is tried
    // again on the next call.
    shown.erase(proxy);
    if (!show_actor_untick(proxy)) return false;
    shown.insert(proxy);
    return true;
}

bool set_actor_unit_scale(AActor* actor) {
    if (!is_live_object(actor)) return false;
    try {
        RC::Unreal::UFunction* scale = actor->GetFunctionByNameInChain(u"SetActorScale3D");
        // Three doubles take 24 bytes from 5.0 on, three floats take 12 before.
        const std::size_t width = RC::Unreal::Version::IsAtLeast(5, 0) ? 24 : 12;
        // The lower bound makes room for the vector copied below. The upper one refuses a function
        // whose signature is not the expected small one.
        if (scale == nullptr || scale->GetParmsSize() < static_cast<std::int32_t>(width) || scale->GetParmsSize() > 64) return false;
        std::vector<std::uint8_t> block(static_cast<std::size_t>(scale->GetParmsSize()), 0);
        const EngineVector one = make_engine_vector(1, 1, 1);
        // The scale goes to the start of the block, which relies on it being the first parameter.
        // show_actor_untick looks the parameter up by name instead.
        std::memcpy(block.data(), one.bytes.data(), width);
        return try_process_event(actor, scale, block.data());
    } catch (...) {
        return false;
    }
}

// Hides the actor and turns its collision off first, so it is out of the way even when the destroy
// call cannot run. The result says only that the pointer was not null, not that the actor was
// destroyed.
bool destroy_actor_quietly(AActor* actor) {
    if (actor == nullptr) return false;
    set_actor_hidden(actor, true);
    set_actor_enable_collision(actor, false);
    try {
        // Checked again because the two calls above have run engine code in between.
        // K2_DestroyActor takes no parameters, hence the null block.
        if (is_live_object(actor)) {
            if (auto* destroy = actor->GetFunctionByNameInChain(u"K2_DestroyActor")) try_process_event(actor, destroy, nullptr);
        }
    } catch (...) {
    }
    return true;
}

bool destroy_component(UObject* component) {
    if (!is_live_object(component)) return false;
    // The engine wants to know who asks for the destruction and accepts the component itself, so
    // it is passed as its own argument.
    return call_ufunction_with_object_param(component, u"K2_DestroyComponent", u"Object", component);
}

// Twelve components, as doubles (12 * 8 = 96) or floats (12 * 4 = 48).
std::int32_t engine_transform_size() { return RC::Unreal::Version::IsAtLeast(5, 0) ? 96 : 48; }

// Finds each parameter by name, fills the block, runs the call and reads the new component from
// the return value. With deferred_finish the caller has to complete the component through
// finish_add_component.
UObject* add_component_by_class(UObject* actor, UClass* component_class, bool manual_attachment, bool deferred_finish) {
    if (!is_live_object(actor) || !is_live_object(component_class)) return nullptr;
    try {
        UFunction* function = actor->GetFunctionByNameInChain(u"AddComponentByClass");
        if (function == nullptr) return nullptr;
        const std::int32_t size = function->GetParmsSize();
        if (size < 1 || size > 512) return nullptr;
        std::vector<std::uint8_t> block(static_cast<std::size_t>(size), 0);
        // Answers null also when the parameter would run past the block, which keeps the copies
        // below inside it. With size 100, an offset of 8 and a width of 96 end at 104 and are
        // refused.
        auto param = [&](std::u16string_view name, std::int32_t width) -> RC::Unreal::FProperty* {
            for (auto* p = first_function_property(function); p != nullptr; p = next_function_property(p)) {
                if (p->GetName() == name && p->GetOffset_Internal() >= 0 && p->GetOffset_Internal() + width <= size) return p;
            }
            return nullptr;
        };
        auto* class_param = param(u"Class", 8);
        // The class parameter is accepted under either of two names.
        if (class_param == nullptr) class_param = param(u"ComponentClass", 8);
        if (class_param == nullptr) return nullptr;
        std::memcpy(block.data() + class_param->GetOffset_Internal(), &component_class, 8);
        if (!write_bool_parameter(function, block.data(), block.size(), u"bManualAttachment", manual_attachment)) return nullptr;
        const std::int32_t transform_size = engine_transform_size();
        // The transform must be written out: left at zero it would mean a scale of 0 and a
        // rotation that is no unit quaternion.
        auto* transform = param(u"RelativeTransform", transform_size);
        if (transform == nullptr) return nullptr;
        // Rotation quaternion (0,0,0,1), translation 0, scale 1, each padded to four components.
        std::uint8_t* at = block.data() + transform->GetOffset_Internal();
        if (transform_size == 96) {
            const double values[12] = {0, 0, 0, 1, 0, 0, 0, 0, 1, 1, 1, 0};
            std::memcpy(at, values, sizeof values);
        } else {
            const float values[12] = {0, 0, 0, 1, 0, 0, 0, 0, 1, 1, 1, 0};
            std::memcpy(at, values, sizeof values);
        }
        // The result is ignored on purpose: a function without this parameter is still called,
        // whereas a missing bManualAttachment ends the attempt above.
        write_bool_parameter(function, block.data(), block.size(), u"bDeferredFinish", deferred_finish);
        if (!try_process_event(actor, function, block.data())) return nullptr;
        UObject* created = read_object_return_value(function, block.data());
        return is_live_object(created) ? created : nullptr;
    } catch (...) {
        return nullptr;
    }
}

namespace {

// The mesh found for each proxy, kept while it is live, still the proxy's and still named as found:
// the animation pass asks for it several times a tick for every remote player.
struct ProxyMesh {
    UObject* mesh = nullptr;
    FName name;
};
struct ProxyMeshes {
    std::unordered_map<UObject*, ProxyMesh> by_proxy;
    // The entry answered last: the passes ask for one player's mesh several times in a row. Reset
    // with every removal from the map (its entries do not move otherwise).
    UObject* last_proxy = nullptr;
    ProxyMesh* last = nullptr;
    void forget_last() {
        last_proxy = nullptr;
        last = nullptr;
    }
};
ProxyMeshes& proxy_meshes() {
    static ProxyMeshes meshes;
    return meshes;
}
// When the map reaches this size it is emptied as a whole, and later requests fill it again. This
// bounds the entries of proxies that are gone.
constexpr std::size_t kMaxProxyMeshes = 512;

}  // namespace

// Tries the last answer, then the map, then a search by name. A kept mesh is returned only after
// its checks pass, and a mesh that is not found is not remembered, so the next call searches
// again.
UObject* find_remote_proxy_character_mesh(UObject* proxy_actor) {
    if (!is_live_object(proxy_actor)) return nullptr;
    ProxyMeshes& meshes = proxy_meshes();
    try {
        ProxyMesh* kept = nullptr;
        if (meshes.last != nullptr && meshes.last_proxy == proxy_actor) {
            kept = meshes.last;
        } else if (const auto found = meshes.by_proxy.find(proxy_actor); found != meshes.by_proxy.end()) {
            kept = &found->second;
        }
        if (kept != nullptr) {
            UObject* mesh = kept->mesh;
            // An address alone proves little, since the engine can reuse it for another object.
            // Liveness, outer and name together tie the entry to the mesh that was found.
            if (is_live_object(mesh) && mesh->GetOuter() == proxy_actor && mesh->GetFName() == kept->name) {
                meshes.last_proxy = proxy_actor;
                meshes.last = kept;
                return mesh;
            }
            meshes.forget_last();
            meshes.by_proxy.erase(proxy_actor);
        }
        UClass* mesh_class = UObjectGlobals::FindObject<UClass>(nullptr, nullptr, u"/Script/Engine.SkeletalMeshComponent");
        if (!is_live_object(mesh_class)) return nullptr;
        UObject* component = UObjectGlobals::FindObject(mesh_class, proxy_actor, std::u16string_view(u"CharacterMesh0"));
        // Only a mesh directly inside this proxy counts, which is also what the check of a kept
        // entry expects.
        if (!is_live_object(component) || component->GetOuter() != proxy_actor) return nullptr;
        if (component->GetFullName().find(u"CharacterMesh0") == std::u16string::npos) return nullptr;
        if (meshes.by_proxy.size() >= kMaxProxyMeshes) {
            meshes.forget_last();
            meshes.by_proxy.clear();
        }
        ProxyMesh& entry = meshes.by_proxy[proxy_actor];
        entry = ProxyMesh{component, component->GetFName()};
        meshes.last_proxy = proxy_actor;
        meshes.last = &entry;
        return component;
    } catch (...) {
        return nullptr;
    }
}

// Second half of add_component_by_class with deferred finishing. Pass the same actor and the same
// manual_attachment as in the first call.
bool finish_add_component(UObject* actor, UObject* component, bool manual_attachment) {
    if (!is_live_object(actor) || !is_live_object(component)) return false;
    try {
        UFunction* function = actor->GetFunctionByNameInChain(u"FinishAddComponent");
        if (function == nullptr || function->GetParmsSize() < 1 || function->GetParmsSize() > 512) return false;
        std::vector<std::uint8_t> block(function->GetParmsSize(), 0);
        FProperty* target = find_function_parameter(function, u"Component", 8);
        // Asked for with the 96 bytes of a transform made of doubles, since the identity below is
        // copied in at that size.
        FProperty* transform = find_function_parameter(function, u"RelativeTransform", 96);
        if (target == nullptr || transform == nullptr) return false;
        std::memcpy(block.data() + target->GetOffset_Internal(), &component, 8);
        if (!write_bool_parameter(function, block.data(), block.size(), u"bManualAttachment", manual_attachment)) return false;
        // Rotation (0, 0, 0, 1), translation 0, scale 1, as doubles.
        double identity[12] = {0, 0, 0, 1, 0, 0, 0, 0, 1, 1, 1, 0};
        std::memcpy(block.data() + transform->GetOffset_Internal(), identity, sizeof identity);
        return try_process_event(actor, function, block.data());
    } catch (...) {
        return false;
    }
}

// The argument must be an actor, as the static_cast does not check it. Visibility and ticking
// change before the scale is tried, so a false result can leave the actor shown and without a
// tick.
bool show_actor_untick(UObject* actor) {
    if (actor == nullptr) return false;
    try {
        auto* a = static_cast<AActor*>(actor);
        a->SetActorHiddenInGame(false);
        a->SetActorTickEnabled(false);
        UFunction* scale = actor->GetFunctionByNameInChain(u"SetActorScale3D");
        if (scale == nullptr) return false;
        std::vector<std::uint8_t> block(scale->GetParmsSize(), 0);
        const EngineVector one = make_engine_vector(1, 1, 1);
        FProperty* p = find_function_parameter(scale, u"NewScale3D", Version::IsAtLeast(5, 0) ? 24 : 12);
        if (p == nullptr) return false;
        std::memcpy(block.data() + p->GetOffset_Internal(), one.bytes.data(), Version::IsAtLeast(5, 0) ? 24 : 12);
        return try_process_event(actor, scale, block.data());
    } catch (...) {
        return false;
    }
}

// Snapping rotation and scale makes the component take them from the socket. Only the location can
// keep its present relative value.
bool attach_to_component_socket(UObject* component, UObject* parent, std::u16string_view socket, bool keep_relative_location) {
    if (!is_live_object(component) || parent == nullptr || socket.empty()) return false;
    try {
        UFunction* function = component->GetFunctionByNameInChain(u"K2_AttachToComponent");
        if (function == nullptr || !is_live_object(function)) return false;
        const std::int32_t size = function->GetParmsSize();
        if (size < 1 || size > 256) return false;
        std::vector<std::uint8_t> block(static_cast<std::size_t>(size), 0);
        constexpr std::uint8_t kKeepRelative = 0, kSnapToTarget = 2;
        // FNAME_Add registers the name if the engine does not know it yet, so the parameter is not
        // silently turned into None.
        const FName socket_name(std::u16string(socket).c_str(), FNAME_Add);
        // The chain stops at the first parameter that cannot be written, so the engine is not
        // called with a half-filled block.
        if (!(write_parameter(function, block, u"Parent", parent) && write_parameter(function, block, u"SocketName", socket_name) &&
              write_parameter(function, block, u"LocationRule", keep_relative_location ? kKeepRelative : kSnapToTarget) &&
              write_parameter(function, block, u"RotationRule", kSnapToTarget) && write_parameter(function, block, u"ScaleRule", kSnapToTarget) &&
              write_bool_parameter(function, block.data(), block.size(), u"bWeldSimulatedBodies", false) &&
              try_process_event(component, function, block.data())))
            return false;
        // An engine that refuses the attach says so in its return value.
        const std::optional<std::uint8_t> attached = read_return_value_byte(function, block.data());
        // No readable return value counts as success, because the call itself ran. A 0 gives false
        // and a 1 gives true.
        return !attached || *attached != 0;
    } catch (...) {
        return false;
    }
}

}  // namespace VekMP
