// Object array, serial numbers, collection, root set and faults of the engine stand-in.
#include <gtest/gtest.h>

#include "modhost/engine.hpp"
#include "platform/sanitizer/sanitizer.hpp"
#include "modhost/unreal.hpp"

using namespace RC::Unreal;
using RC::StringType;
using RC::StringViewType;
namespace E = RC::Unreal::Engine;

namespace {

// Boots a fresh engine for each test and registers one small class in it. Tests make objects of
// that class, collect garbage or boot again, then probe the old pointers with live() to see what
// the object array still says about them.
class ObjectArrayTest : public ::testing::Test {
protected:
    // The boot comes first because it kills the objects and classes of an earlier one; the class
    // pointer is therefore set anew for each test.
    void SetUp() override {
        E::boot(5, 1);
        thing = E::ClassBuilder(u"/Script/Test.Thing", nullptr)
                    .add(E::Prop::Int(u"Count"))
                    .add(E::Prop::Object(u"Other"))
                    .add(E::Prop::Str(u"Label"))
                    .finish();
        E::find_or_create_package(u"/Game/Test");
        E::end_native_phase();
    }
    // Without a name the engine picks a unique one beginning with "Thing_". A name already taken
    // in the package throws.
    UObject* make(StringViewType name = {}) {
        return NewObject(E::find_or_create_package(u"/Game/Test"), thing, name.empty() ? FName() : FName(name));
    }
    // Comparing the item's object with the pointer matters because a collected object's slot may
    // be empty or already belong to another object.
    static bool live(UObject* o) {
        FUObjectItem* item = o->GetObjectItem();
        return item != nullptr && item->GetUObject() == o && item->IsValid() && !o->HasAnyFlags(RF_BeginDestroyed | RF_FinishDestroyed);
    }
    UClass* thing = nullptr;
};

TEST_F(ObjectArrayTest, CollectedObjectProbesAsDeadAndItsSlotIsReusedWithANewSerial) {
    // Nothing refers to this object and it is not in the root set, so the collection below takes
    // it.
    UObject* old = make(u"Old");
    E::fields(old).set<FString>(u"Label", FString(u"some text to free"));
    int32 index = old->GetInternalIndex();
    // A serial number is given out on request. The weak pointer relies on index and serial
    // together to recognise its object.
    int32 serial = FUObjectArray::AllocateSerialNumber(index);
    EXPECT_GT(serial, 0);
    EXPECT_EQ(FUObjectArray::AllocateSerialNumber(index), serial);  // allocated once
    FWeakObjectPtr weak(old);
    ASSERT_TRUE(live(old));

    EXPECT_GE(E::collect_garbage(), 1);
    // The header stays readable: the old pointer answers, and says it is not live.
    EXPECT_FALSE(live(old));
    EXPECT_TRUE(old->HasAnyFlags(RF_BeginDestroyed));
    EXPECT_TRUE(old->HasAnyFlags(RF_FinishDestroyed));
    EXPECT_EQ(weak.Get(), nullptr);
    EXPECT_EQ(FUObjectArray::IndexToObject(index)->GetUObject(), nullptr);
    // Zero means that no serial is allocated for the slot.
    EXPECT_EQ(FUObjectArray::IndexToObject(index)->GetSerialNumber(), 0);

    UObject* next = make(u"Next");
    EXPECT_EQ(next->GetInternalIndex(), index);
    EXPECT_NE(next, old);
    EXPECT_FALSE(live(old));
    // The slot is occupied again under the same index, but its serial is higher than the one the
    // weak pointer knows, so the weak pointer stays null instead of finding the new object.
    int32 fresh = FUObjectArray::AllocateSerialNumber(index);
    EXPECT_GT(fresh, serial);
    EXPECT_EQ(weak.Get(), nullptr);
}

// A mod that reads a property of a collected object must fail the sanitizer build; the header
// stays readable, and the object that takes the freed slot has storage of its own.
TEST_F(ObjectArrayTest, CollectedObjectsPropertiesArePoisonedForTheSanitizer) {
    if (!VEK_ASAN) GTEST_SKIP() << "needs AddressSanitizer";
    UObject* old = make(u"Old");
    E::fields(old).set<int32>(u"Count", 7);
    // The address is taken while the object is alive, and volatile keeps the compiler from
    // dropping the read in the death test.
    volatile int32* count = &E::fields(old).ref<int32>(u"Count");
    const std::size_t storage = static_cast<std::size_t>(thing->GetPropertiesSize()) - sizeof(UObject);
    ASSERT_GE(storage, sizeof(int32));
    EXPECT_EQ(*count, 7);
    ASSERT_GE(E::collect_garbage(), 1);

    // The read runs in a child process, so the test goes on after the expected crash.
    EXPECT_DEATH((void)*count, "AddressSanitizer: use-after-poison");
#if VEK_ASAN
    // The whole reflected storage, and none of the header.
    auto* bytes = reinterpret_cast<uint8*>(old);
    // Steps by 8 because AddressSanitizer tracks memory in units of 8 bytes.
    for (std::size_t offset = sizeof(UObject); offset < sizeof(UObject) + storage; offset += 8)
        EXPECT_TRUE(__asan_address_is_poisoned(bytes + offset)) << "offset " << offset;
    // Null means that no byte of the region is poisoned.
    EXPECT_EQ(__asan_region_is_poisoned(bytes, sizeof(UObject)), nullptr);
#endif
    EXPECT_TRUE(old->HasAnyFlags(RF_FinishDestroyed));

    UObject* next = make(u"Next");
    ASSERT_EQ(next->GetInternalIndex(), old->GetInternalIndex());
    E::fields(next).set<int32>(u"Count", 9);
    E::fields(next).set<FString>(u"Label", FString(u"readable"));
    EXPECT_EQ(E::fields(next).get<int32>(u"Count"), 9);
#if VEK_ASAN
    EXPECT_EQ(__asan_region_is_poisoned(next, sizeof(UObject) + storage), nullptr);
#endif
}

// Builds the chain root, child, doomed, with loose outside it. Being referenced saves child, but
// the garbage mark on doomed outweighs the reference from child.
TEST_F(ObjectArrayTest, RootSetAndStrongReferencesKeepObjectsGarbageMarksDoNot) {
    UObject* root = make(u"Root");
    UObject* child = make(u"Child");
    UObject* loose = make(u"Loose");
    UObject* doomed = make(u"Doomed");
    root->GetObjectItem()->SetRootSet();
    E::fields(root).set<UObject*>(u"Other", child);
    E::fields(child).set<UObject*>(u"Other", doomed);
    doomed->MarkAsGarbage();

    E::collect_garbage();
    EXPECT_TRUE(live(root));
    EXPECT_TRUE(live(child));
    EXPECT_FALSE(live(loose));
    EXPECT_FALSE(live(doomed));
    EXPECT_EQ(E::fields(child).get<UObject*>(u"Other"), nullptr);  // reference to garbage cleared

    // Child was held only through root, so both go once root leaves the root set.
    root->GetObjectItem()->UnsetRootSet();
    E::collect_garbage();
    EXPECT_FALSE(live(root));
    EXPECT_FALSE(live(child));
}

TEST_F(ObjectArrayTest, ForeignPointerRaisesAFaultThatOnlyACatchAllEnds) {
    // The memory is aligned and readable, so a plain read would not crash: the fault has to come
    // from the engine's own check of the pointer.
    alignas(16) static unsigned char not_an_object[64] = {};
    auto* bogus = reinterpret_cast<UObject*>(not_an_object);
    bool caught_as_host_exception = false;
    bool caught_as_fault = false;
    // The inner handler would catch a standard exception first. The fault reaches the outer one
    // because it is not derived from std::exception.
    try {
        try {
            (void)bogus->GetObjectItem();
        } catch (const std::exception&) {
            caught_as_host_exception = true;
        }
    } catch (const FStructuredException& fault) {
        caught_as_fault = true;
        EXPECT_EQ(fault.Code, EXCEPTION_ACCESS_VIOLATION);
    }
    EXPECT_FALSE(caught_as_host_exception);
    EXPECT_TRUE(caught_as_fault);
    // A pointer into the middle of a live object is not an object either.
    UObject* o = make();
    EXPECT_THROW((void)reinterpret_cast<UObject*>(reinterpret_cast<uint8*>(o) + 8)->GetInternalIndex(), FStructuredException);
}

TEST_F(ObjectArrayTest, NamesPathsAndLookups) {
    UObject* a = make(u"Alpha");
    EXPECT_EQ(a->GetPathName(), u"/Game/Test.Alpha");
    EXPECT_EQ(a->GetFullName(), u"Thing /Game/Test.Alpha");
    EXPECT_EQ(UObjectGlobals::FindObject(nullptr, nullptr, u"/game/test.ALPHA"), a);
    EXPECT_EQ(UObjectGlobals::FindObject(thing, E::find_or_create_package(u"/Game/Test"), u"Alpha"), a);
    // The path exists, but Alpha is not a class, so the class filter turns it down.
    EXPECT_EQ(UObjectGlobals::FindObject(UClass::StaticClass(), nullptr, u"/Game/Test.Alpha"), nullptr);
    EXPECT_EQ(UObjectGlobals::FindObject(u"Thing", u"Alpha"), a);
    EXPECT_EQ(UObjectGlobals::FindObject(nullptr, nullptr, u"/Script/Test.Thing"), thing);
    EXPECT_EQ(thing->GetDefaultObject()->GetFullName(), u"Thing /Script/Test.Default__Thing");

    std::vector<UObject*> all;
    UObjectGlobals::FindAllOf(u"Thing", all);
    ASSERT_EQ(all.size(), 1u);  // the class default object is left out
    EXPECT_EQ(all[0], a);
    all.clear();
    // Searching by a base class name also finds instances of derived classes.
    UObjectGlobals::FindAllOf(u"Object", all);
    EXPECT_FALSE(all.empty());
    // Class and object names match whatever their case; a name never seen matches nothing and is
    // not added to the name table.
    all.clear();
    UObjectGlobals::FindAllOf(u"tHING", all);
    EXPECT_EQ(all, std::vector<UObject*>{a});
    EXPECT_EQ(UObjectGlobals::FindObject(u"THING", u"alpha"), a);
    // Measured before the lookups of unknown names, so any entry they added would show in the
    // comparison below.
    const uint32 names_before = FName::TableSize();
    all.clear();
    UObjectGlobals::FindAllOf(u"NoClassIsCalledThis", all);
    EXPECT_TRUE(all.empty());
    EXPECT_EQ(UObjectGlobals::FindObject(u"Thing", u"NoObjectIsCalledThis"), nullptr);
    EXPECT_EQ(UObjectGlobals::FindObject(u"None", u"Alpha"), nullptr);
    EXPECT_EQ(FName::TableSize(), names_before);

    EXPECT_THROW(make(u"Alpha"), FEngineError);
    UObject* unnamed = make();
    // rfind with position 0 tests only the start of the name.
    EXPECT_EQ(unnamed->GetName().rfind(u"Thing_", 0), 0u);
}

TEST_F(ObjectArrayTest, NamesAddAndFindIgnoringCase) {
    // The name table lives as long as the process (booting again keeps it): a name of this run's own.
    static int run = 0;
    // The counter keeps the name new when the test is repeated in one process; otherwise the first
    // lookup would find the name added by the earlier run.
    const std::string digits = std::to_string(++run);
    const std::u16string name = u"NeverSeenBeforeName" + std::u16string(digits.begin(), digits.end());
    std::u16string lower = name;
    for (char16_t& c : lower) c = c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c - u'A' + u'a') : c;
    // This lookup has to come before the add, since it expects None for an unknown name.
    FName missing(name, FNAME_Find);
    EXPECT_TRUE(missing.IsNone());
    FName added(name, FNAME_Add);
    EXPECT_FALSE(added.IsNone());
    EXPECT_EQ(FName(lower, FNAME_Find), added);
    // The name keeps the spelling it was added with, even when it is found through the lower-case
    // form.
    EXPECT_EQ(FName(lower, FNAME_Find).ToString(), name);
}

TEST_F(ObjectArrayTest, BootingAgainKillsEveryOldObject) {
    UObject* a = make(u"Alpha");
    UClass* old_class = thing;
    E::boot(4, 27);
    // The old pointers can still be probed after the second boot; they answer that they are dead.
    EXPECT_FALSE(live(a));
    EXPECT_FALSE(live(old_class));
    EXPECT_EQ(UObjectGlobals::FindObject(nullptr, nullptr, u"/Game/Test.Alpha"), nullptr);
    EXPECT_EQ(Version::Major, 4);
}

}  // namespace
