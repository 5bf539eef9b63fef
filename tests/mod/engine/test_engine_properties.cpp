// Reads and writes by property name: kinds, sizes, bit masks, vector widths, text and maps.
#include <cmath>
#include <cstring>

#include "engine_fixture.hpp"
#include "mod/engine/engine_objects.hpp"
#include "mod/engine/engine_properties.hpp"
#include "mod/engine/engine_property_writes.hpp"

using namespace VekTest;
using namespace VekMP;

namespace {

// Checks the helpers that read and write reflected properties by name, using objects of the
// fixture's Probe class. A value usually goes in through one side, a helper or the fixture's
// direct field access, and is checked through the other, so a mistake shared by a matching reader
// and writer still shows. Refusals are tested against values stored beforehand, which must survive
// them. Layouts that Probe lacks come from small classes built inside the test. SetUp boots the
// engine before a test body makes its objects, and a second fixture repeats the vector checks
// under two engine versions.
class EngineProperties : public ::testing::Test, public EngineFixture {
protected:
    void SetUp() override { boot(); }
};

TEST_F(EngineProperties, BitfieldBoolWriteChangesOnlyItsBit) {
    UObject* o = make();
    // The three named bits share one byte, so the test takes that byte's address through bSecond's
    // property and checks it whole after each write.
    auto* second = CastField<FBoolProperty>(Probe->FindPropertyByName(FName(u"bSecond")));
    uint8* field = static_cast<uint8*>(second->ContainerPtrToValuePtr<void>(o));
    *field = 0xFD;  // every bit but bSecond's
    // 0xFD lacks just the bit 0x02, so setting it must give 0xFF. A writer that stored a plain 1
    // over the byte would leave 0x01 and clear the neighbours.
    EXPECT_TRUE(set_bool_property_by_name(o, u"bSecond", true));
    EXPECT_EQ(*field, 0xFF);
    // Clearing takes away bit 0x01 and nothing else: 0xFF becomes 0xFE.
    EXPECT_TRUE(set_bool_property_by_name(o, u"bFirst", false));
    EXPECT_EQ(*field, 0xFE);
    EXPECT_EQ(read_bool_property_value(o, u"bFirst"), false);
    EXPECT_EQ(read_bool_property_value(o, u"bThird"), true);
    EXPECT_TRUE(set_bool_property_by_name(o, u"bNative", true));
    EXPECT_EQ(read_bool_property_value(o, u"bNative"), true);
    // A byte property of that name takes a raw 1 or 0.
    EXPECT_TRUE(set_bool_property_by_name(o, u"Level", true));
    EXPECT_EQ(read_byte_property(o, u"Level"), 1);
    // The bool reader is stricter than the bool writer: the writer accepted Level just above, yet
    // reading it as a bool gives no value.
    EXPECT_FALSE(read_bool_property_value(o, u"Level").has_value()) << "a byte property is not a bool";
    EXPECT_FALSE(read_bool_property_value(o, u"Missing").has_value());
}

TEST_F(EngineProperties, ReadersAndWritersCheckKindSizeAndLiveness) {
    UObject* o = make();
    // These known values are the control for the refused writes below: a writer that reported
    // false but still stored something would change them.
    fields(o).set<float>(u"Speed", 2.5f);
    fields(o).set<int32>(u"Count", 7);
    // A writer never stores a value of another width into a property.
    EXPECT_FALSE(set_int_property_by_name(o, u"Speed", 1));
    EXPECT_FALSE(set_float_property_by_name(o, u"Count", 1.0));
    EXPECT_FALSE(set_int_property_by_name(o, u"Big", 1));
    EXPECT_FALSE(set_byte_property_by_name(o, u"Count", 1));
    EXPECT_FALSE(set_pointer_property_by_name(o, u"Label", o));
    // A colour takes four bytes while a vector takes three floats or doubles, so storing one as
    // the other would run over the properties that follow.
    EXPECT_FALSE(set_vector_property_by_name(o, u"Tint", {1, 2, 3}));
    EXPECT_FALSE(set_color_property_by_name(o, u"Location", 1, 2, 3, 4));
    // An integer 1 stored over Speed's bytes would read back as about 1.4e-45, so an exact 2.5
    // shows that the refused write left no trace.
    EXPECT_EQ(fields(o).get<float>(u"Speed"), 2.5f);
    EXPECT_EQ(fields(o).get<int32>(u"Count"), 7);
    // Readers refuse another kind instead of reinterpreting its bytes.
    EXPECT_FALSE(read_int_property(o, u"Speed").has_value());
    EXPECT_FALSE(read_float_property(o, u"Count").has_value());
    EXPECT_FALSE(read_string_property(o, u"Items").has_value());
    EXPECT_FALSE(read_array_property_count(o, u"Label").has_value());
    EXPECT_FALSE(read_vector3d_property(o, u"Tint").has_value());
    // The pointer reader has no separate "absent" result: null stands for a property of another
    // kind as well as for an empty reference.
    EXPECT_EQ(read_object_property(o, u"Watched"), nullptr);
    EXPECT_EQ(read_int_property(o, u"Count"), 7);
    EXPECT_EQ(read_float_property(o, u"Speed"), 2.5);
    EXPECT_TRUE(set_int_property_by_name(o, u"Count", -4));
    EXPECT_TRUE(set_pointer_property_by_name(o, u"Target", o));
    // For a live target the two getters agree. They part once the target is marked as garbage,
    // which ReadersAndWritersAtTheirEdges checks.
    EXPECT_EQ(read_object_property(o, u"Target"), o);
    EXPECT_EQ(get_object_property_by_name(o, u"Target"), o);

    // A dead object is never touched (its storage is poisoned after collection).
    UObject* dead = make();
    E::collect_garbage();
    // Without this the refusals below would prove nothing, as they are meant to come from the
    // object being dead and not from a wrong name or kind.
    ASSERT_FALSE(is_live_object(dead));
    EXPECT_FALSE(read_int_property(dead, u"Count").has_value());
    EXPECT_FALSE(read_bool_property_value(dead, u"bFirst").has_value());
    EXPECT_FALSE(read_string_property(dead, u"Label").has_value());
    EXPECT_FALSE(set_int_property_by_name(dead, u"Count", 1));
    EXPECT_FALSE(set_bool_property_by_name(dead, u"bFirst", true));
    EXPECT_FALSE(set_float_property_by_name(dead, u"Speed", 1));
    EXPECT_FALSE(set_string_map_entry(dead, u"Notes", u"k", u"v"));
    EXPECT_EQ(read_object_property(dead, u"Target"), nullptr);
}

TEST_F(EngineProperties, StringsArraysWeakAndSoftValues) {
    UObject* o = make();
    // An unset string is present and empty, which differs from the missing value given for a
    // property of another kind.
    EXPECT_EQ(read_string_property(o, u"Label"), std::u16string());
    fields(o).set<FString>(u"Label", FString(u"hello"));
    EXPECT_EQ(read_string_property(o, u"Label"), u"hello");

    // The test overwrites the array's header in place and allocates nothing, so the reader has to
    // judge the two numbers without touching elements.
    auto& numbers = fields(o).ref<FScriptArray>(u"Numbers");
    struct Case {
        int32 num, max;
        bool accepted;
    };
    // Both numbers are judged. 511 of 511 passes, 10 of 1024 is refused for its capacity although
    // the count is small, 10 of 9 has more elements than room, and -1 is no count at all.
    for (const Case& c : {Case{511, 511, true}, Case{0, 0, true}, Case{512, 600, false}, Case{10, 1024, false}, Case{10, 9, false}, Case{-1, 4, false}}) {
        numbers.ArrayNum = c.num;
        numbers.ArrayMax = c.max;
        auto count = read_array_property_count(o, u"Numbers");
        EXPECT_EQ(count.has_value(), c.accepted) << c.num << " " << c.max;
    }
    // The header must be empty again before the object is collected or destroyed, because no
    // storage stands behind the faked counts.
    numbers.ArrayNum = 0;
    numbers.ArrayMax = 0;

    EXPECT_EQ(resolve_weak_object_property(o, u"Watched"), nullptr);  // unset: index -1
    UObject* watched = make();
    // A weak reference does not keep its target alive, so nothing here protects the watched object
    // from the collection below.
    fields(o).ref<FWeakObjectPtr>(u"Watched") = watched;
    EXPECT_EQ(resolve_weak_object_property(o, u"Watched"), watched);
    // The owner has to outlive the collection, or the last read would return null because of a
    // dead owner and not because of the lost target.
    pin_object_in_root_set(o);
    E::collect_garbage();
    EXPECT_EQ(resolve_weak_object_property(o, u"Watched"), nullptr);

    EXPECT_EQ(soft_object_path_slot_size(), 40);
    EXPECT_EQ(read_soft_object_path_property(o, u"Asset"), std::u16string());
    // The path starts 8 bytes into the value, after the weak pointer part, which leaves 32 of the
    // slot's 40 bytes for the path itself.
    auto* asset = reinterpret_cast<FSoftObjectPath*>(static_cast<uint8*>(soft_object_property_value_ptr(o, u"Asset")) + 8);
    // A package path given without an asset name reads back with the package's last part appended:
    // Rock becomes Rock.Rock.
    asset->SetPath(u"/Game/Meshes/Rock");
    EXPECT_EQ(read_soft_object_path_property(o, u"Asset"), u"/Game/Meshes/Rock.Rock");
}

// Only a soft object property of exactly one path slot gives its value.
TEST_F(EngineProperties, SoftObjectValueOnlyOfOneSoftObjectSlot) {
    // One fits a single slot. Two is the right kind but spans 2 * 40 = 80 bytes. Forty spans 5 * 8
    // = 40 bytes, the right size in the wrong kind, so neither size nor kind is enough alone.
    UClass* cls = E::ClassBuilder(u"/Script/Test.SoftSlots", nullptr)
                      .add(E::Prop::SoftObject(u"One", nullptr))
                      .add(E::Prop::Dim(E::Prop::SoftObject(u"Two", nullptr), 2))
                      .add(E::Prop::Dim(E::Prop::Int64(u"Forty"), 5))
                      .finish();
    UObject* o = make(cls);
    // Forty imitates a soft object slot by size only while the slot is 40 bytes, so the test stops
    // if that changes.
    ASSERT_EQ(soft_object_path_slot_size(), 40);
    EXPECT_NE(soft_object_property_value_ptr(o, u"One"), nullptr);
    EXPECT_EQ(soft_object_property_value_ptr(o, u"Two"), nullptr) << "two slots";
    EXPECT_EQ(soft_object_property_value_ptr(o, u"Forty"), nullptr) << "40 bytes of another kind";
    EXPECT_EQ(soft_object_property_value_ptr(o, u"Missing"), nullptr);
}

// What each reader and writer gives back at the edges: a string up to its terminator, an object
// reference that is gone, a class property holding something else, floats and null pointers.
TEST_F(EngineProperties, ReadersAndWritersAtTheirEdges) {
    UObject* o = make();
    // The explicit length of 5 carries the embedded zero into the string. Built from the bare
    // literal, it would already end after "ab" and the reader would have nothing to cut.
    fields(o).set<FString>(u"Label", FString(std::u16string(u"ab\0cd", 5)));
    EXPECT_EQ(read_string_property(o, u"Label"), u"ab");

    UObject* gone = make();
    fields(o).set<UObject*>(u"Target", gone);
    // Marking without collecting leaves the memory in place, so the pointer can still be compared
    // while the object no longer counts as live.
    gone->MarkAsGarbage();
    EXPECT_EQ(get_object_property_by_name(o, u"Target"), nullptr);
    // A caller of this reader must check the object before using it, whereas the getter above has
    // already turned the dead reference into null.
    EXPECT_EQ(read_object_property(o, u"Target"), gone) << "the stored pointer, unproved";

    // Writing through the raw field skips the engine's type rules, which lets a plain object sit
    // where a class is expected. The getter must look at what is stored and not trust the
    // property's declared type.
    fields(o).set<UObject*>(u"TargetClass", o);  // an object that is not a class
    EXPECT_EQ(get_class_property_by_name(o, u"TargetClass"), nullptr);
    fields(o).set<UObject*>(u"TargetClass", Item);
    EXPECT_EQ(get_class_property_by_name(o, u"TargetClass"), Item);

    // 1.25 is exact in both float and double, so the narrowing loses nothing and plain equality is
    // a fair check.
    EXPECT_TRUE(set_float_property_by_name(o, u"Speed", 1.25));
    EXPECT_EQ(fields(o).get<float>(u"Speed"), 1.25f);
    fields(o).set<UObject*>(u"Target", o);
    // Null is refused and not stored, so this writer cannot clear a reference. Target is filled
    // first so that a stored null would be noticed.
    EXPECT_FALSE(set_pointer_property_by_name(o, u"Target", nullptr));
    EXPECT_EQ(fields(o).get<UObject*>(u"Target"), o);

    // The key kind is right and the value kind is wrong, so a check of the key alone would let the
    // write through.
    UClass* tally = E::ClassBuilder(u"/Script/Test.Tally", nullptr).add(E::Prop::Map(u"Counts", E::Prop::Str(u""), E::Prop::Int(u""))).finish();
    UObject* counted = make(tally);
    EXPECT_FALSE(set_string_map_entry(counted, u"Counts", u"k", u"v")) << "values that are not strings";
    auto* counts = CastField<FMapProperty>(tally->FindPropertyByName(FName(u"Counts")));
    // The kinds must be checked before a pair is added, or a failed call would leave a stray key
    // behind.
    EXPECT_EQ(FScriptMapHelper(counts, counts->ContainerPtrToValuePtr<void>(counted)).Num(), 0) << "nothing added";
}

// The guard destroys only a value it was told is initialised.
TEST_F(EngineProperties, StructGuardLeavesAnUninitialisedValueAlone) {
    // A string member makes destruction visible, since it owns memory that destroying the struct
    // gives back.
    UScriptStruct* named = E::StructBuilder(u"/Script/Test.Named").add(E::Prop::Str(u"Name")).finish();
    std::vector<uint8> block(static_cast<std::size_t>(named->GetPropertiesSize()));
    // The vector supplies plain bytes and runs no destructor for the struct in them, so the string
    // is released by the second guard below.
    named->InitializeStruct(block.data(), 1);
    E::Parms(named, block.data()).set<FString>(u"Name", FString(u"kept"));
    // The flag says false although the block does hold a value, which shows that the guard follows
    // the flag and does not inspect the bytes.
    bool initialised = false;
    const UStruct* type = named;
    void* buffer = block.data();
    { StructBufferGuard guard(initialised, type, buffer); }
    EXPECT_EQ(E::Parms(named, block.data()).get_string(u"Name"), u"kept");
    initialised = true;
    { StructBufferGuard guard(initialised, type, buffer); }
    // The guard clears the caller's flag after destroying the value, so a later guard on the same
    // flag will not destroy it twice.
    EXPECT_FALSE(initialised);
}

TEST_F(EngineProperties, NumericColourAndTextWriters) {
    UObject* o = make();
    // Halves round away from zero: 2.5 gives 3 and -2.5 gives -3. Cutting off the fraction, or
    // rounding to even, would give 2 and -2.
    EXPECT_TRUE(set_numeric_property_by_name(o, u"Count", 2.5));
    EXPECT_EQ(fields(o).get<int32>(u"Count"), 3);
    EXPECT_TRUE(set_numeric_property_by_name(o, u"Count", -2.5));
    EXPECT_EQ(fields(o).get<int32>(u"Count"), -3);
    // Neither NaN nor infinity has an integer value, and converting them is undefined in C++, so
    // they must be refused before the cast. The earlier -3 stays.
    EXPECT_FALSE(set_numeric_property_by_name(o, u"Count", std::nan("")));
    EXPECT_FALSE(set_numeric_property_by_name(o, u"Count", INFINITY));
    EXPECT_EQ(fields(o).get<int32>(u"Count"), -3);
    EXPECT_TRUE(set_numeric_property_by_name(o, u"Precise", 0.125));
    EXPECT_EQ(fields(o).get<double>(u"Precise"), 0.125);
    EXPECT_FALSE(set_numeric_property_by_name(o, u"Label", 1));

    EXPECT_TRUE(set_color_property_by_name(o, u"Tint", 1, 2, 3, 4));
    const uint8* tint = static_cast<const uint8*>(fields(o).value_ptr(u"Tint"));
    // The bytes lie in the order blue, green, red, alpha, so red 1, green 2, blue 3 and alpha 4
    // are stored as 3, 2, 1, 4.
    EXPECT_EQ((std::vector<uint8>(tint, tint + 4)), (std::vector<uint8>{3, 2, 1, 4}));
    // Each channel keeps its low byte and is not clamped: 257 becomes 1, -1 becomes 255 and 256
    // becomes 0, which in stored order reads 0, 255, 1, 0.
    EXPECT_TRUE(set_color_property_by_name(o, u"Tint", 257, -1, 0, 256));
    EXPECT_EQ((std::vector<uint8>(tint, tint + 4)), (std::vector<uint8>{0, 255, 1, 0}));

    EXPECT_TRUE(set_text_property_by_name(o, u"Caption", u"Hello"));
    EXPECT_EQ(fields(o).ref<FText>(u"Caption").ToString().ToStdString(), u"Hello");
    EXPECT_FALSE(set_text_property_by_name(o, u"Label", u"Hello"));
    // With this transform, displayed text comes out in capitals. The writer compares what it reads
    // back with what it was asked to store, so "Hello" against "HELLO" counts as a failure.
    E::set_text_display_transform([](std::u16string_view t) {
        std::u16string upper(t);
        for (auto& c : upper) c = (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - 32) : c;
        return upper;
    });
    EXPECT_FALSE(set_text_property_by_name(o, u"Caption", u"Hello"));  // stored, reads back otherwise
    // The transform belongs to the engine and not to this object, so it has to be removed or it
    // would change text in whatever runs next.
    E::set_text_display_transform({});
}

TEST_F(EngineProperties, StringMapWrittenByTheModReadsBackThroughTheEngine) {
    UObject* o = make();
    auto* notes = CastField<FMapProperty>(Probe->FindPropertyByName(FName(u"Notes")));
    // This helper works on the same storage the mod writes to, so it sees those writes at once.
    FScriptMapHelper engine_map(notes, notes->ContainerPtrToValuePtr<void>(o));
    // Enough pairs to grow the element array, the allocation bits past their inline words and
    // the buckets several times.
    for (int i = 0; i < 200; ++i) {
        // The two letters encode i: 0 gives keyAa, 26 gives keyAb and 199 gives keyRh. The 200
        // keys are therefore distinct, even if case is ignored.
        std::u16string key(u"key");
        key.push_back(static_cast<char16_t>(u'A' + i % 26));
        key.push_back(static_cast<char16_t>(u'a' + i / 26));
        std::u16string value(u"value-");
        value.append(key);
        ASSERT_TRUE(set_string_map_entry(o, u"Notes", key, value)) << i;
    }
    EXPECT_TRUE(set_string_map_entry(o, u"Notes", u"keyAa", u"changed"));
    // Writing an existing key replaces its value, so the count stays at 200.
    EXPECT_EQ(engine_map.Num(), 200);
    FString probe_key(u"keyAa");
    ASSERT_NE(engine_map.FindValueFromKey(&probe_key), nullptr);
    EXPECT_EQ(reinterpret_cast<FString*>(engine_map.FindValueFromKey(&probe_key))->ToStdString(), u"changed");
    int found = 0;
    for (int32 i : engine_map.ValidIndices()) {
        auto* key = reinterpret_cast<FString*>(engine_map.GetKeyPtr(i));
        auto* value = reinterpret_cast<FString*>(engine_map.GetValuePtr(i));
        EXPECT_EQ(engine_map.FindMapIndexWithKey(key), i);  // the mod linked it into the right bucket
        // This pair was overwritten above and no longer follows the value pattern.
        if (key->ToStdString() != u"keyAa") {
            std::u16string expected(u"value-");
            expected.append(key->View());
            EXPECT_EQ(value->ToStdString(), expected);
        }
        ++found;
    }
    // Guards against a walk that skips slots, as the checks inside the loop would pass even if it
    // visited nothing.
    EXPECT_EQ(found, 200);

    // Free slots left by the engine are reused by the mod first.
    FString removed(u"keyBa");
    ASSERT_TRUE(engine_map.RemovePair(&removed));
    // Read after the removal, so the hole just made is included and the next insertion must lower
    // the number by one.
    int32 free_before = notes->ContainerPtrToValuePtr<FScriptMap>(o)->Pairs.Elements.NumFreeIndices;
    EXPECT_TRUE(set_string_map_entry(o, u"Notes", u"fresh", u"v"));
    EXPECT_EQ(notes->ContainerPtrToValuePtr<FScriptMap>(o)->Pairs.Elements.NumFreeIndices, free_before - 1);

    // 256 pairs still take one more; 257 refuse before looking.
    engine_map.EmptyValues();
    // The engine's helper does the filling, so the limit is tested apart from the mod's own
    // insertion. Each key is one different character from 0x100 up.
    for (int i = 0; i < 256; ++i) {
        std::u16string text(u"n");
        text.push_back(static_cast<char16_t>(0x100 + i));
        FString key(text);
        *reinterpret_cast<FString*>(engine_map.FindOrAdd(&key)) = FString(u"x");
    }
    EXPECT_TRUE(set_string_map_entry(o, u"Notes", u"extra", u"y"));
    EXPECT_EQ(engine_map.Num(), 257);
    EXPECT_FALSE(set_string_map_entry(o, u"Notes", u"more", u"z"));
    EXPECT_FALSE(set_string_map_entry(o, u"Scores", u"k", u"v"));  // not a map of strings
    EXPECT_FALSE(set_string_map_entry(o, u"Notes", u"", u"v"));
}

TEST_F(EngineProperties, LayoutCheckedLookupsAndIdentity) {
    UObject* a = make();
    UObject* b = make();
    EXPECT_NE(find_class_property_checked(a, u"Count"), nullptr);
    EXPECT_EQ(find_class_property_checked(a, u"Nope"), nullptr);
    FProperty* location = Probe->FindPropertyByName(FName(u"Location"));
    // The third argument is the size of the block the property must lie in, and the last is the
    // struct type it must hold.
    EXPECT_NE(struct_property_data(a, location, Probe->GetPropertiesSize(), E::vector_struct()), nullptr);
    EXPECT_EQ(struct_property_data(a, location, Probe->GetPropertiesSize(), E::color_struct()), nullptr);
    // The block ends 8 bytes into the vector, which is longer than that in either width, so the
    // type matches but the value is cut off.
    EXPECT_EQ(struct_property_data(a, location, location->GetOffset_Internal() + 8, E::vector_struct()), nullptr);
    // The property may end exactly at the end of the buffer; one byte less is refused.
    EXPECT_TRUE(property_fits_in_buffer(location, location->GetOffset_Internal() + location->GetSize()));
    EXPECT_FALSE(property_fits_in_buffer(location, location->GetOffset_Internal() + location->GetSize() - 1));
    EXPECT_FALSE(property_fits_in_buffer(location, 65537));

    // The two strings are built separately, so the comparison has to look at the text and not at
    // where it is stored.
    fields(a).set<FString>(u"Label", FString(u"same"));
    fields(b).set<FString>(u"Label", FString(u"same"));
    EXPECT_TRUE(property_values_identical(a, b, u"Label"));
    fields(b).set<FString>(u"Label", FString(u"other"));
    EXPECT_FALSE(property_values_identical(a, b, u"Label"));
    UClass* other = E::ClassBuilder(u"/Script/Test.Other", nullptr).add(E::Prop::Int64(u"Label")).finish();
    EXPECT_FALSE(property_values_identical(a, make(other), u"Label"));
    // The same kind of property as a static array on one side only.
    UClass* single = E::ClassBuilder(u"/Script/Test.Single", nullptr).add(E::Prop::Int(u"N")).add(E::Prop::Int(u"Pad")).finish();
    // Two ints in a row in Single take the same 8 bytes as the two-element N here, so only the
    // array length tells the properties apart.
    UClass* twice = E::ClassBuilder(u"/Script/Test.Twice", nullptr).add(E::Prop::Dim(E::Prop::Int(u"N"), 2)).finish();
    EXPECT_FALSE(property_values_identical(make(single), make(twice), u"N"));
    EXPECT_TRUE(property_values_identical(make(single), make(single), u"N"));

    bool initialised = true;
    const UStruct* type = Pair;
    std::vector<uint8> block(Pair->GetPropertiesSize());
    void* buffer = block.data();
    { StructBufferGuard guard(initialised, type, buffer); }
    EXPECT_FALSE(initialised);
}

// Vector values follow the engine version: floats before 5.0, doubles from 5.0.
class EngineVectorWidth : public ::testing::TestWithParam<std::pair<int, int>>, public EngineFixture {
protected:
    // The version must be chosen at boot, because the fixture's classes are laid out for it.
    void SetUp() override { boot(GetParam().first, GetParam().second); }
};

TEST_P(EngineVectorWidth, VectorReadsAndWritesUseTheEngineWidth) {
    UObject* o = make();
    // This marker follows the vector. Writing three doubles (24 bytes) into a vector of floats (12
    // bytes) would overwrite it.
    fields(o).set<int32>(u"AfterLocation", 0x5A5A5A5A);
    // These numbers are exact as floats too, so the same equality checks hold in both versions.
    EXPECT_TRUE(set_vector_property_by_name(o, u"Location", {1.5, -2.25, 1e3}));
    auto v = read_vector3d_property(o, u"Location");
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(v->x, 1.5);
    EXPECT_EQ(v->y, -2.25);
    EXPECT_EQ(v->z, 1000);
    EXPECT_EQ(fields(o).get<int32>(u"AfterLocation"), 0x5A5A5A5A);  // the next property is untouched
    // Looking at the raw bytes catches a reader and a writer that agree with each other on the
    // wrong width.
    const void* raw = fields(o).value_ptr(u"Location");
    if (Version::IsAtLeast(5, 0)) {
        double d[3];
        std::memcpy(d, raw, sizeof(d));
        EXPECT_EQ(d[2], 1000.0);
        EXPECT_EQ(soft_object_path_slot_size(), 40);
    } else {
        float f[3];
        std::memcpy(f, raw, sizeof(f));
        EXPECT_EQ(f[1], -2.25f);
        EXPECT_EQ(soft_object_path_slot_size(), 32);
    }
}

// One version on each side of the switch to doubles, so both branches above are run.
INSTANTIATE_TEST_SUITE_P(Versions, EngineVectorWidth, ::testing::Values(std::pair{4, 27}, std::pair{5, 1}));

}  // namespace
