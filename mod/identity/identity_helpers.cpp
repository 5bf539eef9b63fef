#include "mod/identity/identity_helpers.hpp"

#include <cmath>
#include <cstring>
#include <unordered_map>
#include <vector>

#include "mod/engine/engine_calls.hpp"
#include "mod/engine/engine_properties.hpp"
#include "mod/engine/engine_reflect_readers.hpp"
#include "mod/engine/engine_wrappers.hpp"
#include "modhost/unreal.hpp"

namespace VekMP {

using namespace RC::Unreal;

UObject* find_actor_by_reference(UObject* world, WeakObjectHandle handle, std::u16string_view full_name) {
    return resolve_live_actor_in_world(world, handle, full_name);
}

std::optional<bool> read_property_text_safe(UObject* object, std::u16string_view name) {
    if (!is_live_object(object)) return std::nullopt;
    try {
        return read_bool_property_value(object, name);
    } catch (...) {
        return std::nullopt;
    }
}

std::optional<double> event_arg_number(const ScriptValueList& arguments, std::size_t index) {
    if (index >= arguments.size()) return std::nullopt;
    if (const auto* d = std::get_if<double>(&arguments[index])) return std::isfinite(*d) ? std::optional<double>(*d) : std::nullopt;
    if (const auto* i = std::get_if<std::int64_t>(&arguments[index])) return static_cast<double>(*i);
    return std::nullopt;
}

bool clear_object_reference_property(UObject* object, std::u16string_view name) {
    if (!is_live_object(object)) return false;
    try {
        FProperty* property = find_property_in_chain(object, name);
        if (property == nullptr || property->GetSize() != 8) return false;
        if (!property_fits_in_buffer(property, object->GetClassPrivate()->GetPropertiesSize())) return false;
        std::memset(reinterpret_cast<std::uint8_t*>(object) + property->GetOffset_Internal(), 0, 8);
        return true;
    } catch (...) {
        return false;
    }
}

namespace {

// The mesh found for each proxy, kept while it is live, still the proxy's and still named as found:
// the animation pass asks for it several times a tick for every remote player.
struct ProxyMesh {
    UObject* mesh = nullptr;
    FName name;
};
std::unordered_map<UObject*, ProxyMesh>& proxy_meshes() {
    static std::unordered_map<UObject*, ProxyMesh> meshes;
    return meshes;
}
constexpr std::size_t kMaxProxyMeshes = 512;

}  // namespace

UObject* find_remote_proxy_character_mesh(UObject* proxy_actor) {
    if (!is_live_object(proxy_actor)) return nullptr;
    auto& meshes = proxy_meshes();
    try {
        const auto kept = meshes.find(proxy_actor);
        if (kept != meshes.end()) {
            UObject* mesh = kept->second.mesh;
            if (is_live_object(mesh) && mesh->GetOuter() == proxy_actor && mesh->GetFName() == kept->second.name) return mesh;
            meshes.erase(kept);
        }
        UClass* mesh_class = UObjectGlobals::FindObject<UClass>(nullptr, nullptr, u"/Script/Engine.SkeletalMeshComponent");
        if (!is_live_object(mesh_class)) return nullptr;
        UObject* component = UObjectGlobals::FindObject(mesh_class, proxy_actor, std::u16string_view(u"CharacterMesh0"));
        if (!is_live_object(component) || component->GetOuter() != proxy_actor) return nullptr;
        if (component->GetFullName().find(u"CharacterMesh0") == std::u16string::npos) return nullptr;
        if (meshes.size() >= kMaxProxyMeshes) meshes.clear();
        meshes[proxy_actor] = ProxyMesh{component, component->GetFName()};
        return component;
    } catch (...) {
        return nullptr;
    }
}

UObject* find_skeletal_mesh_asset(std::u16string_view full_path, std::u16string_view short_name) {
    try {
        if (UObject* found = UObjectGlobals::FindObject(nullptr, nullptr, full_path)) return found;
        return UObjectGlobals::FindObject(std::u16string_view(u"SkeletalMesh"), short_name);
    } catch (...) {
        return nullptr;
    }
}

bool finish_add_component(UObject* actor, UObject* component, bool manual_attachment) {
    if (!is_live_object(actor) || !is_live_object(component)) return false;
    try {
        UFunction* function = actor->GetFunctionByNameInChain(u"FinishAddComponent");
        if (function == nullptr || function->GetParmsSize() < 1 || function->GetParmsSize() > 512) return false;
        std::vector<std::uint8_t> block(function->GetParmsSize(), 0);
        FProperty* target = find_function_parameter(function, u"Component", 8);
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

void reset_remote_presentation_slot(NockedArrowSlot& slot, const char16_t* status) {
    set_component_visible(static_cast<UObject*>(slot.visual_component), false);
    if (slot.visible) ++slot.transitions;
    slot.visible = false;
    slot.bound_generation = 0;
    slot.bound_ms = 0;
    slot.status = status != nullptr ? status : u"hidden";
}

MountPairState read_local_mount_pair_state(const LocalMountPairCache& cache) {
    return cache.last_valid ? cache.last : MountPairState{};
}

UObject* controller_of_pawn_or_mount(UObject* pawn, const LocalMountPairCache& cache) {
    const bool cached_pawn = pawn != nullptr && cache.cached_pawn.handle != 0 &&
                             resolve_weak_object_handle(cache.cached_pawn.handle) == pawn;
    if (cached_pawn && read_local_mount_pair_state(cache).state != 0) return resolve_weak_object_handle(cache.controller);
    return read_object_property(pawn, u"Controller");
}

void reset_local_mount_tracking(LocalMountPairCache& cache) { cache = LocalMountPairCache{}; }

}  // namespace VekMP
