// Object reference helpers: stored references that must prove the very same live object, finite
// actor locations, class defaults and outers, identity asset paths and the local time of a server
// time stamp.
#include <gtest/gtest.h>

#include <cmath>

#include "mod/engine/engine_diagnostics.hpp"
#include "mod/engine/engine_objects.hpp"
#include "mod/engine/engine_object_refs.hpp"
#include "mod/engine/engine_wrappers.hpp"
#include "modhost/engine.hpp"
#include "sim/sim_world.hpp"

namespace {

using namespace VekMP;
using RC::Unreal::UObject;
using RC::Unreal::UClass;
namespace E = RC::Unreal::Engine;

ObjectRef ref_of(UObject* object) {
    RC::Unreal::FUObjectArray::AllocateSerialNumber(object->GetInternalIndex());
    return {make_weak_object_handle(object), object->GetFullName()};
}

TEST(ObjectRefs, WeakPathReferencesProveTheSameLiveObject) {
    VekSim::SimWorld world{VekSim::WorldOptions{}};
    world.load_map();
    UClass* cls = VekSim::find_class(u"/Script/Engine.StaticMeshActor");
    auto* first = world.spawn_actor(cls, {}, {}, u"Marker");
    const ObjectRef ref = ref_of(first);
    EXPECT_EQ(resolve_weak_object_path_ref(ref), first);
    EXPECT_EQ(resolve_tracked_object_or_null(ref), first);

    ObjectRef no_serial = ref;
    no_serial.handle &= 0xFFFFFFFFu;
    EXPECT_EQ(resolve_weak_object_path_member(no_serial), nullptr);
    ObjectRef other_name = ref;
    other_name.full_name += u"_";
    EXPECT_EQ(resolve_weak_object_path_entry(&other_name), nullptr);
    EXPECT_EQ(resolve_tracked_object_or_null(other_name), nullptr);

    // The object dies and a new one with the same full name takes its slot: the serial differs.
    world.destroy_actor(first);
    E::collect_garbage();
    auto* second = world.spawn_actor(cls, {}, {}, u"Marker");
    ASSERT_EQ(second->GetFullName(), ref.full_name);
    EXPECT_EQ(resolve_weak_object_path_ref(ref), nullptr);
    EXPECT_EQ(resolve_tracked_object_or_null(ref), nullptr);

    EXPECT_EQ(object_full_name_or_placeholder(second), ref.full_name);
    EXPECT_EQ(object_full_name_or_placeholder(first), u"");
    EXPECT_TRUE(is_direct_outer_of(second, world.level()));
    EXPECT_FALSE(is_direct_outer_of(second, world.world()));
    UObject* defaults = find_class_default_object(u"/Script/Engine.StaticMeshActor");
    ASSERT_NE(defaults, nullptr);
    EXPECT_TRUE(defaults->HasAnyFlags(RC::Unreal::RF_ClassDefaultObject));
    EXPECT_EQ(find_class_default_object(u"/Script/Engine.NoSuchClass"), nullptr);

    Vector3d at;
    E::fields(E::fields(second).get<UObject*>(u"RootComponent")).set_vector(u"RelativeLocation", {1, NAN, 3});
    EXPECT_FALSE(get_actor_location_finite(second, at));
    EXPECT_EQ(at.x, 1.0) << "the location is filled in even when it is not finite";
    E::fields(E::fields(second).get<UObject*>(u"RootComponent")).set_vector(u"RelativeLocation", {1, 2, 3});
    EXPECT_TRUE(get_actor_location_finite(second, at));
    EXPECT_FALSE(get_actor_location_finite(nullptr, at));

    // A reference by pointer and path needs both to match.
    ObjectReference by_path = capture_object_reference(second);
    EXPECT_EQ(resolve_object_reference(by_path), second);
    by_path.path_name += u"_";
    EXPECT_EQ(resolve_object_reference(by_path), nullptr);
}

TEST(ObjectRefs, PacketLocalTimeAndIdentityPaths) {
    struct Case {
        const char* what;
        PacketTimeContext context;
        std::uint32_t max_age;
        std::uint64_t expected;
    };
    const Case cases[] = {
        {"clock unknown", {false, 0, 9000, 10000}, 1333, 10000},
        {"stamp 0", {true, 500, 0, 10000}, 1333, 10000},
        {"in the window", {true, 500, 9000, 10000}, 1333, 9500},
        {"300 ms ahead", {true, 1300, 9000, 10000}, 1333, 10000},
        {"200 ms ahead", {true, 1200, 9000, 10000}, 1333, 10200},
        {"90 ms old, small age limit raised to 100", {true, 910, 9000, 10000}, 20, 9910},
        {"150 ms old, beyond 100", {true, 850, 9000, 10000}, 20, 10000},
    };
    for (const auto& c : cases) EXPECT_EQ(estimate_packet_local_time(c.context, c.max_age), c.expected) << c.what;

    EXPECT_EQ(normalize_identity_asset_path(u"/Game/Heads", u"SK_Head"), normalize_identity_asset_path(u"/Game/Heads/", u"SK_Head"));
    EXPECT_FALSE(normalize_identity_asset_path(u"/Game/Heads", u"SK_Head").empty());
    EXPECT_EQ(normalize_identity_asset_path(u"", u"SK_Head"), u"");
    // A name that is already a game path is taken as it is, with or without a folder.
    EXPECT_EQ(normalize_identity_asset_path(u"/Game/Heads", u"/Game/Other/SK_Head"), u"/Game/Other/SK_Head.SK_Head");
    EXPECT_EQ(normalize_identity_asset_path(u"", u"/Game/Other/SK_Head"), u"/Game/Other/SK_Head.SK_Head");
}

// Only a class has a default object: the path of a struct, an instance or a function gives none.
TEST(ObjectRefs, ADefaultObjectOnlyForAClassPath) {
    VekSim::SimWorld world{VekSim::WorldOptions{}};
    world.load_map();
    auto* marker = world.spawn_actor(VekSim::find_class(u"/Script/Engine.StaticMeshActor"), {}, {}, u"Marker");
    for (const std::u16string& path : {std::u16string(u"/Script/CoreUObject.Color"), marker->GetPathName(),
                                       std::u16string(u"/Script/Engine.Actor:K2_GetActorLocation")}) {
        ASSERT_NE(RC::Unreal::UObjectGlobals::FindObject(nullptr, nullptr, path), nullptr) << std::string(path.begin(), path.end());
        EXPECT_EQ(find_class_default_object(path), nullptr) << std::string(path.begin(), path.end());
    }
}

// The class path test takes instances only and looks at most 32 classes up, the object's own first.
TEST(ObjectRefs, ClassPathOfInstancesWithinThirtyTwoClasses) {
    VekSim::SimWorld world{VekSim::WorldOptions{}};
    world.load_map();
    auto* marker = world.spawn_actor(VekSim::find_class(u"/Script/Engine.StaticMeshActor"), {}, {}, u"Marker");
    EXPECT_TRUE(is_object_of_class_path(marker, u"/Script/Engine.StaticMeshActor"));
    EXPECT_TRUE(is_object_of_class_path(marker, u"/Script/Engine.Actor"));
    UObject* defaults = find_class_default_object(u"/Script/Engine.StaticMeshActor");
    ASSERT_NE(defaults, nullptr);
    EXPECT_FALSE(is_object_of_class_path(defaults, u"/Script/Engine.StaticMeshActor"));

    // Rung32 derives from Rung31 ... from Rung0: Rung1 is 31 classes above, Rung0 the 33rd of the chain.
    UClass* rung = nullptr;
    for (int i = 0; i <= 32; ++i) {
        const std::string name = "/Script/RefTest.Rung" + std::to_string(i);
        rung = E::ClassBuilder(std::u16string(name.begin(), name.end()), rung).finish();
    }
    UObject* top = RC::Unreal::NewObject<UObject>(world.level(), rung);
    ASSERT_NE(top, nullptr);
    EXPECT_TRUE(is_object_of_class_path(top, u"/Script/RefTest.Rung32"));
    EXPECT_TRUE(is_object_of_class_path(top, u"/Script/RefTest.Rung1"));
    EXPECT_FALSE(is_object_of_class_path(top, u"/Script/RefTest.Rung0"));
}

}  // namespace
