/*
 * Spawns an actor in two script calls on the gameplay statics' default object, which leaves the
 * caller room to write to the actor between them. Each half fills its own WorldCall by parameter
 * name, shares the transform writer, and reads the returned object out of the block after the call
 * has run. The actor from the first half is the input of the second.
 */
#include "mod/engine/engine_deferred_spawn.hpp"

#include <cmath>
#include <cstring>

#include "mod/engine/engine_calls.hpp"
#include "mod/engine/engine_components.hpp"
#include "mod/engine/engine_objects.hpp"
#include "mod/engine/engine_world_call.hpp"

namespace VekMP {

namespace {

using RC::Unreal::UObject;

constexpr std::size_t kMaxSpawnBlock = 4096;

// The engine transform: the rotation as a quaternion, the translation, scale 1; each member must
// lie inside the parameter.
bool write_spawn_transform(WorldCall& call, const Vector3d& location, const Vector3d& rotation_deg) {
    using namespace RC::Unreal;
    auto* p = CastField<FStructProperty>(call.param(u"SpawnTransform"));
    if (p == nullptr || p->GetStruct() == nullptr) return false;
    UScriptStruct* type = p->GetStruct();
    // FNAME_Find looks a name up without adding it to the engine's name table.
    auto member = [&](const char16_t* m) { return type->FindPropertyByName(FName(m, FNAME_Find)); };
    FProperty* rotation = member(u"Rotation");
    FProperty* translation = member(u"Translation");
    FProperty* scale = member(u"Scale3D");
    if (rotation == nullptr || translation == nullptr || scale == nullptr) return false;
    // The offsets come from the loaded struct, so each member is checked against the parameter
    // before anything is written into the block.
    for (FProperty* m : {rotation, translation, scale})
        if (m->GetOffset_Internal() < 0 || m->GetOffset_Internal() + m->GetSize() > p->GetSize()) return false;
    // Quaternions take half angles, so degrees are multiplied by pi / 360 rather than pi / 180.
    constexpr double kHalfRadians = 3.141592653589793 / 360.0;
    const double sp = std::sin(rotation_deg.x * kHalfRadians), cp = std::cos(rotation_deg.x * kHalfRadians);
    const double sy = std::sin(rotation_deg.y * kHalfRadians), cy = std::cos(rotation_deg.y * kHalfRadians);
    const double sr = std::sin(rotation_deg.z * kHalfRadians), cr = std::cos(rotation_deg.z * kHalfRadians);
    // In the order X, Y, Z, W. A yaw of 90 alone gives sy = cy = 0.7071 and sp = sr = 0, so the
    // result is (0, 0, 0.7071, 0.7071).
    const double quat[4] = {cr * sp * sy - sr * cp * cy, -cr * sp * cy - sr * cp * sy, cr * cp * sy - sr * sp * cy,
                            cr * cp * cy + sr * sp * sy};
    std::uint8_t* base = call.at(p);
    // 32 bytes are four doubles; otherwise four floats are written.
    const bool wide_rotation = rotation->GetSize() == 32;
    for (int i = 0; i < 4; ++i) {
        if (wide_rotation) {
            std::memcpy(base + rotation->GetOffset_Internal() + 8 * i, &quat[i], 8);
        } else {
            const float f = static_cast<float>(quat[i]);
            std::memcpy(base + rotation->GetOffset_Internal() + 4 * i, &f, 4);
        }
    }
    // 24 bytes are three doubles. The translation's width is used for the scale too.
    const bool wide = translation->GetSize() == 24;
    const double at[3] = {location.x, location.y, location.z};
    const double one[3] = {1, 1, 1};
    WorldCall::write_vector(base + translation->GetOffset_Internal(), at, wide);
    WorldCall::write_vector(base + scale->GetOffset_Internal(), one, wide);
    return true;
}

// The spawn functions are static, but a script call still needs an object to run on, and the class
// default object serves as one. Null when the class is not loaded.
UObject* gameplay_statics() {
    RC::Unreal::UClass* statics = find_class_by_path(u"/Script/Engine.GameplayStatics");
    return is_live_object(statics) ? statics->GetClassDefaultObject() : nullptr;
}

}  // namespace

UObject* begin_deferred_actor_spawn(UObject* world_context, RC::Unreal::UClass* cls, const Vector3d& location,
                                    const Vector3d& rotation_deg) {
    WorldCall begin;
    // The chain stops at the first step that fails, so the call runs only with every parameter in
    // place. `prepare` comes before the setters because they write into the block it sets up.
    if (!is_live_object(world_context) || !is_live_object(cls) ||
        !begin.prepare(gameplay_statics(), u"BeginDeferredActorSpawnFromClass", kMaxSpawnBlock) ||
        !begin.set_object(u"WorldContextObject", world_context) || !begin.set_object(u"ActorClass", cls) ||
        !write_spawn_transform(begin, location, rotation_deg) || !begin.set_byte(u"CollisionHandlingOverride", 1) ||
        !begin.set_object(u"Owner", nullptr) || !begin.run()) {
        return nullptr;
    }
    return read_object_return_value(begin.function, begin.block.data());
}

UObject* finish_deferred_actor_spawn(UObject* actor, const Vector3d& location, const Vector3d& rotation_deg) {
    WorldCall finish;
    // This call has a SpawnTransform parameter of its own, so the transform is written again
    // rather than carried over from the first half.
    if (!is_live_object(actor) || !finish.prepare(gameplay_statics(), u"FinishSpawningActor", kMaxSpawnBlock) ||
        !finish.set_object(u"Actor", actor) || !write_spawn_transform(finish, location, rotation_deg) || !finish.run()) {
        return nullptr;
    }
    return read_object_return_value(finish.function, finish.block.data());
}

}  // namespace VekMP
