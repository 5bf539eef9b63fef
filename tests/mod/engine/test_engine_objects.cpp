// Liveness, weak handles, object references, cached classes and root-set pins.
#include "engine_fixture.hpp"
#include "mod/engine/engine_objects.hpp"

using namespace VekTest;
using namespace VekMP;

namespace {

class EngineObjects : public ::testing::Test, public EngineFixture {
protected:
    void SetUp() override { boot(); }
};

TEST_F(EngineObjects, LivenessRefusesNullStaleDestroyedGarbageAndForeignPointers) {
    UObject* a = make();
    EXPECT_TRUE(is_live_object(a));
    EXPECT_FALSE(is_live_object(nullptr));

    UObject* begun = make();
    begun->SetFlags(RF_BeginDestroyed);
    EXPECT_FALSE(is_live_object(begun));
    UObject* finished = make();
    finished->SetFlags(RF_FinishDestroyed);
    EXPECT_FALSE(is_live_object(finished));
    UObject* garbage = make();
    garbage->MarkAsGarbage();
    EXPECT_FALSE(is_live_object(garbage));

    alignas(16) static unsigned char foreign[128] = {1, 2, 3};
    EXPECT_FALSE(is_live_object(reinterpret_cast<UObject*>(foreign)));
    EXPECT_FALSE(is_live_object(reinterpret_cast<UObject*>(reinterpret_cast<uint8*>(a) + 16)));

    UObject* stale = make();
    E::collect_garbage();  // nothing roots the objects above
    EXPECT_FALSE(is_live_object(stale));
    UObject* occupant = make();  // takes a freed slot
    EXPECT_FALSE(is_live_object(stale));
    EXPECT_TRUE(is_live_object(occupant));
    // Memory of a freed object may hold anything, flags that look alive included: the slot it names
    // holding another object is enough to refuse it.
    auto slot_taken = [&] { return FUObjectArray::IndexToObject(stale->GetInternalIndex())->GetUObject() != nullptr; };
    for (int i = 0; i < 64 && !slot_taken(); ++i) make();
    ASSERT_TRUE(slot_taken());
    stale->ClearFlags(RF_BeginDestroyed | RF_FinishDestroyed | RF_MirroredGarbage);
    EXPECT_FALSE(is_live_object(stale));
    EXPECT_EQ(make_weak_object_handle(stale), 0u);  // it would name the slot's new object
}

// An object being destroyed (or already destroyed, or garbage) resolves to nothing through its handle.
TEST_F(EngineObjects, HandlesOfObjectsBeingDestroyedResolveToNothing) {
    for (EObjectFlags flag : {RF_BeginDestroyed, RF_FinishDestroyed, RF_MirroredGarbage}) {
        SCOPED_TRACE(static_cast<int>(flag));
        UObject* object = make();
        const WeakObjectHandle handle = make_weak_object_handle(object);
        UObject* out = nullptr;
        ASSERT_EQ(resolve_object_handle_status(handle, out), 1);
        object->SetFlags(flag);
        EXPECT_EQ(resolve_object_handle_status(handle, out), 2);
        EXPECT_EQ(out, nullptr);
    }
}

TEST_F(EngineObjects, HandlesCarryASerialAndAReusedSlotResolvesToNothing) {
    UObject* first = make(nullptr, u"First");
    WeakObjectHandle with_serial = make_weak_object_handle(first);
    EXPECT_EQ(handle_low(with_serial), static_cast<uint32>(first->GetInternalIndex() + 1));
    EXPECT_GT(handle_serial(with_serial), 0);  // the maker allocates the slot's serial
    ObjectRef ref = make_object_ref(first);
    EXPECT_EQ(ref.handle, with_serial);
    EXPECT_EQ(ref.full_name, u"Probe /Game/Test.First");
    EXPECT_EQ(resolve_weak_object_handle(with_serial), first);
    // A handle without a serial (made by hand) names nothing, even while its slot holds an object.
    const WeakObjectHandle bare = handle_low(with_serial);
    UObject* out = nullptr;
    EXPECT_EQ(resolve_weak_object_handle(bare), nullptr);
    EXPECT_EQ(resolve_object_handle_status(bare, out), 2);
    EXPECT_EQ(resolve_object_handle_status(with_serial, out), 1);
    EXPECT_EQ(out, first);

    E::collect_garbage();
    UObject* second = make(nullptr, u"Second");
    ASSERT_EQ(second->GetInternalIndex(), first->GetInternalIndex());
    EXPECT_EQ(resolve_weak_object_handle(bare), nullptr);
    EXPECT_EQ(resolve_object_handle_status(bare, out), 2);
    EXPECT_EQ(resolve_weak_object_handle(with_serial), nullptr);
    EXPECT_EQ(resolve_object_handle_status(with_serial, out), 2);
    EXPECT_EQ(resolve_tracked_object(ref, out), 2);
    EXPECT_EQ(out, nullptr);

    EXPECT_EQ(resolve_weak_object_handle(0), nullptr);
    EXPECT_EQ(resolve_weak_object_handle((WeakObjectHandle{0x80000000u} << 32) | handle_low(bare)), nullptr);
    EXPECT_EQ(resolve_object_handle_status((WeakObjectHandle{0x80000000u} << 32) | 1u, out), 0);
    EXPECT_EQ(resolve_object_handle_status(0x80000001u, out), 0);
    EXPECT_EQ(resolve_object_handle_status(WeakObjectHandle{5} << 32, out), 2);
}

TEST_F(EngineObjects, RefMakersAndTrackedObjects) {
    UObject* a = make(nullptr, u"Tracked");
    ObjectRef serial = make_object_ref_if_serial(a);
    ObjectRef indexed = make_object_ref_if_indexed(a);
    ObjectRef verified = make_verified_object_ref(a);
    EXPECT_EQ(serial.handle, indexed.handle);
    EXPECT_EQ(verified.handle, serial.handle);
    UObject* out = nullptr;
    EXPECT_EQ(resolve_tracked_object(verified, out), 1);
    EXPECT_EQ(out, a);
    ObjectRef renamed = verified;
    renamed.full_name = u"Probe /Game/Test.Other";
    EXPECT_EQ(resolve_tracked_object(renamed, out), 2);
    EXPECT_TRUE(make_object_ref(nullptr).empty());
    a->MarkAsGarbage();
    EXPECT_TRUE(make_verified_object_ref(a).empty());
}

TEST_F(EngineObjects, PinnedObjectsSurviveCollectionUntilUnpinned) {
    UObject* kept = make();
    EXPECT_EQ(pin_object_in_root_set(kept), kept);
    EXPECT_EQ(pin_object_in_root_set(kept), kept);  // a flag, not a count
    E::collect_garbage();
    EXPECT_TRUE(is_live_object(kept));
    UObject* slot = kept;
    unpin_object_from_root_set(slot);
    EXPECT_EQ(slot, nullptr);
    E::collect_garbage();
    EXPECT_FALSE(is_live_object(kept));

    // A stale pointer whose slot holds a new, rooted object leaves that object rooted.
    UObject* occupant = make();
    ASSERT_EQ(occupant->GetInternalIndex(), kept->GetInternalIndex());
    pin_object_in_root_set(occupant);
    UObject* stale = kept;
    unpin_object_from_root_set(stale);
    EXPECT_TRUE(occupant->GetObjectItem()->IsRootSet());
    EXPECT_EQ(pin_object_in_root_set(kept), nullptr);
}

TEST_F(EngineObjects, TrackClassNeedsARootedClassWithTheExactPath) {
    UClass* cls = E::ClassBuilder(u"/Game/Anim/ABP_Test.ABP_Test_C", nullptr).finish();
    const std::u16string path = u"/Game/Anim/ABP_Test.ABP_Test_C";
    CachedClassRef ref;
    cls->GetObjectItem()->UnsetRootSet();
    EXPECT_EQ(track_class(ref, cls, path), nullptr);  // not rooted
    EXPECT_EQ(ref.class_ptr, nullptr);
    pin_object_in_root_set(cls);
    EXPECT_EQ(track_class(ref, cls, u"/Game/Anim/abp_test.ABP_Test_C"), nullptr);  // letter case
    EXPECT_EQ(ref.handle, 0u);
    EXPECT_EQ(track_class(ref, cls, path), cls);
    EXPECT_TRUE(handle_has_serial(ref.handle));
    EXPECT_EQ(track_class(ref, cls, path), cls);
    EXPECT_TRUE(is_rooted_handle_of(ref, cls));
    cls->GetObjectItem()->UnsetRootSet();
    EXPECT_FALSE(is_rooted_handle_of(ref, cls));
    EXPECT_EQ(resolve_tracked_class(ref, path), nullptr);
    EXPECT_EQ(ref.class_ptr, nullptr);
}

TEST_F(EngineObjects, RegistryCountsRetainsAndUnrootsOnlyWhatItRooted) {
    RootedObjectRegistry registry;
    UObject* mine = make();
    uint64 g1 = retain_rooted_object(registry, mine);
    uint64 g2 = retain_rooted_object(registry, mine);
    EXPECT_NE(g1, 0u);
    EXPECT_EQ(g1, g2);
    EXPECT_TRUE(mine->GetObjectItem()->IsRootSet());
    ObjectRef ref = make_verified_object_ref(mine);
    release_rooted_object(registry, ref, g1 + 1);  // wrong generation: nothing
    release_rooted_object(registry, ref, g1);
    EXPECT_TRUE(mine->GetObjectItem()->IsRootSet());
    release_rooted_object(registry, ref, g1);
    EXPECT_FALSE(mine->GetObjectItem()->IsRootSet());
    EXPECT_TRUE(registry.entries.empty());

    UObject* theirs = make();
    theirs->GetObjectItem()->SetRootSet();
    uint64 g3 = retain_rooted_object(registry, theirs);
    EXPECT_GT(g3, g1);
    EXPECT_FALSE(registry.entries.begin()->second.rooted_by_mod);
    release_rooted_object(registry, make_verified_object_ref(theirs), g3);
    EXPECT_TRUE(theirs->GetObjectItem()->IsRootSet());

    // The game lets go of its root between two retains: the later retain roots the object, so the
    // last release unroots it.
    UObject* dropped = make();
    dropped->GetObjectItem()->SetRootSet();
    const uint64 g4 = retain_rooted_object(registry, dropped);
    dropped->GetObjectItem()->UnsetRootSet();
    EXPECT_EQ(retain_rooted_object(registry, dropped), g4);
    EXPECT_TRUE(dropped->GetObjectItem()->IsRootSet());
    release_rooted_object(registry, make_verified_object_ref(dropped), g4);
    release_rooted_object(registry, make_verified_object_ref(dropped), g4);
    EXPECT_FALSE(dropped->GetObjectItem()->IsRootSet());

    // A use count at its largest value refuses the retain instead of wrapping.
    UObject* busy = make();
    EXPECT_NE(retain_rooted_object(registry, busy), 0u);
    RootedObjectEntry& busy_entry = registry.entries.at(handle_low(make_verified_object_ref(busy).handle));
    busy_entry.use_count = std::numeric_limits<uint64>::max();
    EXPECT_EQ(retain_rooted_object(registry, busy), 0u);
    EXPECT_EQ(busy_entry.use_count, std::numeric_limits<uint64>::max());

    registry.last_generation = std::numeric_limits<uint64>::max();
    UObject* late = make();
    EXPECT_EQ(retain_rooted_object(registry, late), 0u);
    EXPECT_FALSE(late->GetObjectItem()->IsRootSet());  // the failed retain undid its root flag
}

TEST_F(EngineObjects, ADeadLeasedObjectsSlotCanBeLeasedAgain) {
    RootedObjectRegistry registry;
    UObject* first = make(nullptr, u"Leased");
    const uint64 g1 = retain_rooted_object(registry, first);
    ASSERT_NE(g1, 0u);
    // The object dies while leased (destroyed, its slot freed) and a new object takes the slot.
    first->GetObjectItem()->UnsetRootSet();
    E::collect_garbage();
    UObject* second = make(nullptr, u"Newcomer");
    ASSERT_EQ(second->GetInternalIndex(), first->GetInternalIndex());
    const uint64 g2 = retain_rooted_object(registry, second);
    EXPECT_GT(g2, g1);
    EXPECT_TRUE(second->GetObjectItem()->IsRootSet());
    // The stale token changes nothing; the new one gives the lease back.
    release_rooted_object(registry, make_verified_object_ref(second), g1);
    EXPECT_TRUE(second->GetObjectItem()->IsRootSet());
    release_rooted_object(registry, make_verified_object_ref(second), g2);
    EXPECT_FALSE(second->GetObjectItem()->IsRootSet());
    EXPECT_TRUE(registry.entries.empty());
}

// Token 0 gives nothing back; the last lease of an object that died meanwhile forgets the entry
// without touching the object.
TEST_F(EngineObjects, LastLeaseOfADeadObjectLeavesItAlone) {
    RootedObjectRegistry registry;
    UObject* leased = make();
    const uint64 token = retain_rooted_object(registry, leased);
    ASSERT_NE(token, 0u);
    const ObjectRef ref = make_verified_object_ref(leased);
    release_rooted_object(registry, ref, 0);  // token 0 names no lease
    ASSERT_EQ(registry.entries.size(), 1u);
    leased->MarkAsGarbage();
    release_rooted_object(registry, ref, token);
    EXPECT_TRUE(registry.entries.empty());
    EXPECT_TRUE(leased->GetObjectItem()->IsRootSet());
}

TEST(EngineNames, PathFromFullName) {
    EXPECT_EQ(path_from_full_name(u"Class /Script/Engine.Actor"), u"/Script/Engine.Actor");
    EXPECT_EQ(path_from_full_name(u"NoBlank"), u"NoBlank");
    EXPECT_EQ(path_from_full_name(u"Trailing "), u"Trailing ");
    EXPECT_EQ(full_name_or_none(nullptr), u"none");
}

}  // namespace
