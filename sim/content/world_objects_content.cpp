// What world objects of client resources need: static mesh actors with collision, deferred
// spawning through the gameplay statics, line traces against them, and a few meshes.
#include <algorithm>
#include <cmath>

#include "sim/content/content.hpp"

namespace VekSim {

namespace {

// The half extent of a unit mesh (a 1 m cube) before the actor's scale.
constexpr double kHalfExtent = 50.0;

// An actor without a root counts as unscaled, so its trace box keeps the full kHalfExtent on each
// axis instead of shrinking to a point at scale 0.
E::FVector component_scale(UObject* root) {
    return root != nullptr ? E::fields(root).get_vector(u"RelativeScale3D") : E::FVector{1, 1, 1};
}

// Segment against an axis-aligned box: the entry fraction and the face normal, when it hits.
bool segment_hits_box(const E::FVector& a, const E::FVector& b, const E::FVector& lo, const E::FVector& hi, double& t_hit,
                      E::FVector& normal) {
    // Slab test: each axis cuts the segment down to the part between that axis's two faces, and
    // whatever survives all three cuts lies inside the box. For X from -200 to 200 against faces
    // at -50 and 50, d is 400, near is 150/400 = 0.375 and far is 250/400 = 0.625, so the segment
    // enters at 0.375 through the low face with normal (-1, 0, 0).
    const double start[3] = {a.X, a.Y, a.Z}, end[3] = {b.X, b.Y, b.Z};
    const double low[3] = {lo.X, lo.Y, lo.Z}, high[3] = {hi.X, hi.Y, hi.Z};
    // The interval starts as the whole segment. If the start is already inside the box, no near
    // value exceeds 0, axis stays -1, and the result is a hit at fraction 0 with a zero normal.
    double t0 = 0, t1 = 1;
    int axis = -1;
    double sign = 0;
    for (int i = 0; i < 3; ++i) {
        const double d = end[i] - start[i];
        // A segment parallel to these faces would divide by almost zero. It is either between them
        // for its whole length, which leaves the interval alone, or misses the box. A zero-length
        // segment takes this branch on all three axes and hits only if its point is in the box.
        if (std::fabs(d) < 1e-12) {
            if (start[i] < low[i] || start[i] > high[i]) return false;
            continue;
        }
        double near = (low[i] - start[i]) / d, far = (high[i] - start[i]) / d;
        double s = -1;
        // Travelling towards lower values meets the high face first, so the fractions come out
        // reversed and the normal points to the positive side. From 200 to -200, near is 0.625 and
        // far 0.375 before the swap.
        if (near > far) {
            std::swap(near, far);
            s = 1;
        }
        // The segment is inside only once it has entered every slab, so the latest entry decides
        // the face. On an exact tie, as on an edge, the earlier axis keeps it.
        if (near > t0) {
            t0 = near;
            axis = i;
            sign = s;
        }
        t1 = std::min(t1, far);
        // Leaving one slab before entering another means a miss. The same check rejects a box
        // behind the start, where far is negative, and one past the end, where near is above 1. A
        // mere touch, with both equal, still counts.
        if (t0 > t1) return false;
    }
    t_hit = t0;
    normal = {axis == 0 ? sign : 0, axis == 1 ? sign : 0, axis == 2 ? sign : 0};
    return true;
}

}  // namespace

void register_world_objects_content() {
    UClass* actor = find_class(u"/Script/Engine.Actor");
    UClass* static_mesh_component = find_class(u"/Script/Engine.StaticMeshComponent");
    UClass* primitive = find_class(u"/Script/Engine.PrimitiveComponent");
    UScriptStruct* vec = E::vector_struct();
    UScriptStruct* rot = E::rotator_struct();
    UScriptStruct* hit = find_struct(u"/Script/Engine.HitResult");

    // Transform's Rotation property takes the finished Quat struct, so Quat has to be built first.
    // The spawn body below reads these members as doubles, so the property types and those reads
    // must change together.
    UScriptStruct* quat = E::StructBuilder(u"/Script/CoreUObject.Quat")
                              .add(E::Prop::Double(u"X"))
                              .add(E::Prop::Double(u"Y"))
                              .add(E::Prop::Double(u"Z"))
                              .add(E::Prop::Double(u"W"))
                              .finish();
    UScriptStruct* transform = E::StructBuilder(u"/Script/CoreUObject.Transform")
                                   .add(E::Prop::Struct(u"Rotation", quat))
                                   .add(E::Prop::Struct(u"Translation", vec))
                                   .add(E::Prop::Struct(u"Scale3D", vec))
                                   .finish();

    E::ClassBuilder(u"/Script/Engine.StaticMeshActor", actor)
        .add(E::Prop::Object(u"StaticMeshComponent", static_mesh_component))
        .construct([static_mesh_component](UObject* self) {
            // The class default object has no component of its own (spawned actors copy its fields).
            if (self->HasAnyFlags(RF_ClassDefaultObject)) return;
            UObject* mesh = create_component(self, static_mesh_component, u"StaticMeshComponent0");
            E::fields(self).set<UObject*>(u"StaticMeshComponent", mesh);
            // The mesh is also the root, so moving or scaling the actor changes the same component
            // that StaticMeshComponent points to.
            E::fields(self).set<UObject*>(u"RootComponent", mesh);
        })
        .finish();
    E::FunctionBuilder(static_mesh_component, u"SetMobility")
        .param(E::Prop::Byte(u"NewMobility"))
        .body([](UObject* self, E::Parms& p) { E::fields(self).set<uint8>(u"Mobility", p.get<uint8>(u"NewMobility")); })
        .finish();
    // Accepts the call and changes nothing.
    E::FunctionBuilder(primitive, u"SetRenderCustomDepth")
        .param(E::Prop::Bool(u"bValue"))
        .body([](UObject*, E::Parms&) {})
        .finish();
    // Writes the root's relative fields directly, with no sweep along the way, and returns false
    // when there is no root to move.
    E::FunctionBuilder(actor, u"K2_SetActorLocationAndRotation")
        .param(E::Prop::Struct(u"NewLocation", vec))
        .param(E::Prop::Struct(u"NewRotation", rot))
        .param(E::Prop::Bool(u"bSweep"))
        .out(E::Prop::Struct(u"SweepHitResult", hit))
        .param(E::Prop::Bool(u"bTeleport"))
        .ret(E::Prop::Bool(u""))
        .body([](UObject* self, E::Parms& p) {
            UObject* root = root_component(self);
            if (root != nullptr) {
                E::fields(root).set_vector(u"RelativeLocation", p.get_vector(u"NewLocation"));
                E::fields(root).set_vector(u"RelativeRotation", p.get_vector(u"NewRotation"));
            }
            p.set_bool(u"ReturnValue", root != nullptr);
        })
        .finish();
    // The scale stored here is what LineTraceSingle later multiplies into the actor's box. Without
    // a root the call does nothing.
    E::FunctionBuilder(actor, u"SetActorScale3D")
        .param(E::Prop::Struct(u"NewScale3D", vec))
        .body([](UObject* self, E::Parms& p) {
            if (UObject* root = root_component(self)) E::fields(root).set_vector(u"RelativeScale3D", p.get_vector(u"NewScale3D"));
        })
        .finish();

    UClass* statics = E::ClassBuilder(u"/Script/Engine.GameplayStatics", nullptr).finish();
    // First half of a two-step spawn: the caller gets the placed actor back, can set its fields,
    // and then passes it to FinishSpawningActor. A null context, world, class or spawner gives a
    // null return.
    E::FunctionBuilder(statics, u"BeginDeferredActorSpawnFromClass")
        .param(E::Prop::Object(u"WorldContextObject", nullptr))
        .param(E::Prop::Class(u"ActorClass", nullptr))
        .param(E::Prop::Struct(u"SpawnTransform", transform))
        .param(E::Prop::Byte(u"CollisionHandlingOverride"))
        .param(E::Prop::Object(u"Owner", nullptr))
        .ret(E::Prop::Object(u"", nullptr))
        .body([](UObject*, E::Parms& p) {
            UObject* context = p.get<UObject*>(u"WorldContextObject");
            auto* cls = static_cast<UClass*>(p.get<UObject*>(u"ActorClass"));
            UObject* world = context != nullptr ? context->GetWorld() : nullptr;
            AActor* spawned = nullptr;
            if (world != nullptr && cls != nullptr) {
                // The actor's setup runs first; it begins play when spawning finishes.
                spawned = deferred_actor_spawner() ? deferred_actor_spawner()(world, cls) : nullptr;
            }
            // Placed at the spawn transform: its translation and its rotation (a quaternion).
            if (UObject* root = spawned != nullptr ? root_component(spawned) : nullptr) {
                // Both wrappers are views into the call's own parameter memory: first the
                // transform, then the quaternion nested in it.
                E::Parms xf(find_struct(u"/Script/CoreUObject.Transform"), p.value_ptr(u"SpawnTransform"));
                E::Parms q(find_struct(u"/Script/CoreUObject.Quat"), xf.value_ptr(u"Rotation"));
                const double x = q.get<double>(u"X"), y = q.get<double>(u"Y"), z = q.get<double>(u"Z"), w = q.get<double>(u"W");
                constexpr double kDeg = 57.29577951308232;
                // Rounding can push the sine slightly past 1, where asin would return NaN, hence
                // the clamp. With y = -0.5, w = 0.866 and the rest 0, the sine is 0.866 and pitch
                // is 60 degrees.
                const double pitch = std::asin(std::clamp(2.0 * (z * x - w * y), -1.0, 1.0)) * kDeg;
                // For a pure turn with z = w = 0.7071 this is atan2(1, 0), a yaw of 90 degrees,
                // while pitch and roll stay 0.
                const double yaw = std::atan2(2.0 * (w * z + x * y), 1.0 - 2.0 * (y * y + z * z)) * kDeg;
                const double roll = std::atan2(-2.0 * (w * x + y * z), 1.0 - 2.0 * (x * x + y * y)) * kDeg;
                E::fields(root).set_vector(u"RelativeLocation", xf.get_vector(u"Translation"));
                // The order must be pitch, yaw, roll, as in the rotator's own fields.
                E::fields(root).set_vector(u"RelativeRotation", {pitch, yaw, roll});
            }
            p.set<UObject*>(u"ReturnValue", spawned);
        })
        .finish();
    E::FunctionBuilder(statics, u"FinishSpawningActor")
        .param(E::Prop::Object(u"Actor", nullptr))
        .param(E::Prop::Struct(u"SpawnTransform", transform))
        .ret(E::Prop::Object(u"", nullptr))
        .body([](UObject*, E::Parms& p) {
            auto* spawned = static_cast<AActor*>(p.get<UObject*>(u"Actor"));
            // The hook is optional: without one the actor is still returned. Placement was already
            // done by the first half, so SpawnTransform is not read here.
            if (spawned != nullptr && finish_spawning_hook()) finish_spawning_hook()(spawned);
            p.set<UObject*>(u"ReturnValue", spawned);
        })
        .finish();
    E::FunctionBuilder(statics, u"BreakHitResult")
        .param(E::Prop::Struct(u"Hit", hit))
        .out(E::Prop::Object(u"HitActor", nullptr))
        .body([](UObject*, E::Parms& p) {
            E::Parms hit_value(find_struct(u"/Script/Engine.HitResult"), p.value_ptr(u"Hit"));
            // The hit holds its actor weakly, so an actor destroyed since the trace comes back as
            // null.
            p.set<UObject*>(u"HitActor", hit_value.ref<FWeakObjectPtr>(u"Actor").Get());
        })
        .finish();

    UClass* system = E::ClassBuilder(u"/Script/Engine.KismetSystemLibrary", nullptr).finish();
    // Tests the segment against the box of each eligible static mesh actor in the persistent level
    // and keeps the nearest entry. The cost grows with the number of actors in the level.
    E::FunctionBuilder(system, u"LineTraceSingle")
        .param(E::Prop::Object(u"WorldContextObject", nullptr))
        .param(E::Prop::Struct(u"Start", vec))
        .param(E::Prop::Struct(u"End", vec))
        .param(E::Prop::Byte(u"TraceChannel"))
        .param(E::Prop::Bool(u"bTraceComplex"))
        .param(E::Prop::Array(u"ActorsToIgnore", E::Prop::Object(u"", nullptr)))
        .param(E::Prop::Byte(u"DrawDebugType"))
        .out(E::Prop::Struct(u"OutHit", hit))
        .param(E::Prop::Bool(u"bIgnoreSelf"))
        .param(E::Prop::Float(u"DrawTime"))
        .ret(E::Prop::Bool(u""))
        .body([](UObject*, E::Parms& p) {
            UObject* context = p.get<UObject*>(u"WorldContextObject");
            UObject* world = context != nullptr ? context->GetWorld() : nullptr;
            const E::FVector a = p.get_vector(u"Start"), b = p.get_vector(u"End");
            // Hit fractions lie between 0 and 1, so 2 lets the first hit win, even one at the very
            // end of the segment. Later hits must be strictly nearer, so on a tie the earlier
            // actor in the list stays.
            double best = 2;
            AActor* best_actor = nullptr;
            E::FVector best_normal{};
            UObject* level = world != nullptr ? E::fields(world).get<UObject*>(u"PersistentLevel") : nullptr;
            if (level != nullptr) {
                auto& list = E::fields(level).ref<FScriptArray>(u"Actors");
                for (int32 i = 0; i < list.Num(); ++i) {
                    auto* candidate = static_cast<AActor**>(list.GetData())[i];
                    // The context object is skipped, so an actor tracing from inside its own box
                    // does not hit itself.
                    if (candidate == nullptr || candidate->IsGarbage() || candidate == context) continue;
                    if (!candidate->IsA(find_class(u"/Script/Engine.StaticMeshActor"))) continue;
                    if (!E::fields(candidate).get_bool(u"bActorEnableCollision") || E::fields(candidate).get_bool(u"bHidden")) continue;
                    UObject* root = root_component(candidate);
                    const E::FVector at = root != nullptr ? E::fields(root).get_vector(u"RelativeLocation") : E::FVector{};
                    const E::FVector s = component_scale(root);
                    // The box is centred on the root's location and follows its scale but not its
                    // rotation. At X = 1000 with X scale 2 it spans 900 to 1100.
                    const E::FVector lo{at.X - kHalfExtent * s.X, at.Y - kHalfExtent * s.Y, at.Z - kHalfExtent * s.Z};
                    const E::FVector hi{at.X + kHalfExtent * s.X, at.Y + kHalfExtent * s.Y, at.Z + kHalfExtent * s.Z};
                    double t = 0;
                    E::FVector normal;
                    if (segment_hits_box(a, b, lo, hi, t, normal) && t < best) {
                        best = t;
                        best_actor = candidate;
                        best_normal = normal;
                    }
                }
            }
            // On a miss OutHit is not written, so callers must check the return value before using
            // it.
            if (best_actor == nullptr) {
                p.set_bool(u"ReturnValue", false);
                return;
            }
            E::Parms out(find_struct(u"/Script/Engine.HitResult"), p.value_ptr(u"OutHit"));
            // Turns the fraction back into a position: from X = 0 to X = 1000 with best at 0.25,
            // the point is at X = 250.
            const E::FVector point{a.X + (b.X - a.X) * best, a.Y + (b.Y - a.Y) * best, a.Z + (b.Z - a.Z) * best};
            // A line has no thickness, so the impact point and the trace's own location are the
            // same.
            out.set_vector(u"ImpactPoint", point);
            out.set_vector(u"Location", point);
            out.set_vector(u"ImpactNormal", best_normal);
            out.set_vector(u"Normal", best_normal);
            out.set_bool(u"bBlockingHit", true);
            out.ref<FWeakObjectPtr>(u"Actor") = best_actor;
            p.set_bool(u"ReturnValue", true);
        })
        .finish();

    UClass* static_mesh = find_class(u"/Script/Engine.StaticMesh");
    E::register_asset(u"/Game/Props/Crate.Crate", static_mesh);
    E::register_asset(u"/Game/Props/Barrel.Barrel", static_mesh);
    // This path resolves to something other than a static mesh, so a successful load alone does
    // not prove that the asset is a mesh.
    E::register_asset(u"/Game/Props/NotAMesh.NotAMesh", find_class(u"/Script/Engine.Actor"));
}

}  // namespace VekSim
