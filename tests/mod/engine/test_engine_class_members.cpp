// Members of a class found by name once: kept per class, never used for an object of another
// class, a dead object or a class that was freed.
#include <vector>

#include "engine_fixture.hpp"
#include "mod/engine/engine_anim_calls.hpp"
#include "mod/engine/engine_class_members.hpp"
#include "mod/engine/engine_properties.hpp"
#include "mod/engine/engine_property_writes.hpp"

using namespace VekTest;
using namespace VekMP;

namespace {

class EngineClassMembers : public ::testing::Test, public EngineFixture {
protected:
    void SetUp() override { boot(); }
    // A class whose SetPositionWithPreviousTime notes its arguments; `padded` moves them along the block.
    UClass* seekable(std::u16string_view path, bool padded) {
        UClass* cls = E::ClassBuilder(path, nullptr).add(E::Prop::Int(u"Count")).finish();
        E::FunctionBuilder function(cls, u"SetPositionWithPreviousTime");
        if (padded) function.param(E::Prop::Int(u"Pad"));
        function.param(E::Prop::Float(u"InPosition"))
            .param(E::Prop::Float(u"InPreviousTime"))
            .param(E::Prop::Bool(u"bFireNotifies"))
            .body([this, cls](UObject* self, E::Parms& p) {
                Seen.push_back({cls, self, p.get<float>(u"InPosition"), p.get<float>(u"InPreviousTime"), p.get_bool(u"bFireNotifies")});
            })
            .finish();
        return cls;
    }
    struct Call {
        UClass* function_class;
        UObject* target;
        float position, previous;
        bool notifies;
    };
    std::vector<Call> Seen;
};

TEST_F(EngineClassMembers, AFunctionFoundOnceServesItsOwnClassOnly) {
    // Seeking is for single-node instances only: the class names say so.
    UClass* plain = seekable(u"/Script/Test.PlainAnimSingleNodeInstance", false);
    UClass* padded = seekable(u"/Script/Test.PaddedAnimSingleNodeInstance", true);
    UObject* a = make(plain);
    UObject* b = make(padded);
    for (int round = 0; round < 2; ++round) {  // the second round runs from the kept entries
        ASSERT_TRUE(set_single_node_position(a, 1.5f, 1.0f));
        ASSERT_TRUE(set_single_node_position(b, 2.5f, 2.0f));
    }
    ASSERT_EQ(Seen.size(), 4u);
    for (std::size_t i = 0; i < Seen.size(); ++i) {
        const bool first = i % 2 == 0;
        EXPECT_EQ(Seen[i].function_class, first ? plain : padded) << i;
        EXPECT_EQ(Seen[i].target, first ? a : b) << i;
        EXPECT_EQ(Seen[i].position, first ? 1.5f : 2.5f) << i;
        EXPECT_EQ(Seen[i].previous, first ? 1.0f : 2.0f) << i;
        EXPECT_FALSE(Seen[i].notifies) << i;
    }
    // A class without the function, and a dead target of a known class: nothing is called.
    EXPECT_FALSE(set_single_node_position(make(), 1.0f, 1.0f));
    UObject* dead = make(plain);
    dead->MarkAsGarbage();
    EXPECT_FALSE(set_single_node_position(dead, 1.0f, 1.0f));
    // An instance with the function that is not a single-node instance is not a target.
    EXPECT_FALSE(set_single_node_position(make(seekable(u"/Script/Test.Graph", false)), 1.0f, 1.0f));
    EXPECT_EQ(Seen.size(), 4u);
}

TEST_F(EngineClassMembers, CacheLooksUpOncePerClassAndForgetsAFreedClass) {
    ClassFunctionCache cache(u"SetPositionWithPreviousTime", {u"InPosition", u"InPreviousTime"});
    UClass* first = seekable(u"/Script/Test.First", false);
    UObject* one = make(first);
    UObject* two = make(first);
    const ClassFunction* entry = cache.find(one);
    ASSERT_NE(entry, nullptr);
    ASSERT_NE(entry->function, nullptr);
    EXPECT_EQ(cache.find(two), entry);
    EXPECT_EQ(cache.lookups(), 1u);
    ClassFunctionCache missing(u"SetPositionWithPreviousTime", {u"InPosition", u"NoSuchParameter"});
    ASSERT_NE(missing.find(one), nullptr);
    EXPECT_EQ(missing.find(one)->function, nullptr);

    // The class and its objects are freed and another class takes a slot: its own function is found.
    first->GetObjectItem()->UnsetRootSet();
    first->MarkAsGarbage();
    one->MarkAsGarbage();
    two->MarkAsGarbage();
    E::collect_garbage();
    EXPECT_EQ(cache.find(one), nullptr);
    UClass* second = seekable(u"/Script/Test.Second", true);
    const ClassFunction* other = cache.find(make(second));
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(other->key.cls, second);
    EXPECT_EQ(other->function, second->FindFunctionByName(FName(u"SetPositionWithPreviousTime", FNAME_Find)));
    EXPECT_EQ(cache.lookups(), 2u);
}

TEST_F(EngineClassMembers, PropertiesFoundByNameAreThoseOfTheObjectsClass) {
    UClass* narrow = E::ClassBuilder(u"/Script/Test.Narrow", nullptr).add(E::Prop::Float(u"Speed")).finish();
    UClass* wide = E::ClassBuilder(u"/Script/Test.Wide", nullptr).add(E::Prop::Int64(u"Big")).add(E::Prop::Float(u"Speed")).finish();
    UObject* a = make(narrow);
    UObject* b = make(wide);
    for (int round = 0; round < 2; ++round) {
        EXPECT_EQ(find_property_in_chain(a, u"Speed"), narrow->FindPropertyByName(FName(u"Speed", FNAME_Find)));
        EXPECT_EQ(find_property_in_chain(b, u"Speed"), wide->FindPropertyByName(FName(u"Speed", FNAME_Find)));
        EXPECT_EQ(find_property_in_chain(a, u"Big"), nullptr);
        // A name ends at its first NUL, as a C string would, also when its property is kept.
        EXPECT_EQ(find_property_in_chain(a, std::u16string_view(u"Speed\0Big", 9)), narrow->FindPropertyByName(FName(u"Speed", FNAME_Find)));
        EXPECT_EQ(find_property_in_chain(b, std::u16string_view(u"\0Speed", 6)), nullptr);
    }
    ASSERT_TRUE(set_float_property_by_name(b, u"Speed", 3.0));
    EXPECT_EQ(read_float_property(b, u"Speed"), 3.0);
    EXPECT_EQ(read_float_property(a, u"Speed"), 0.0);
}

// A table of properties found once is bound to the class of the object it is used on: an object
// of another class finds that class's own (at its own offsets), a name the class lacks stays
// null and fails the write, and a dead object leaves the table as it was.
TEST_F(EngineClassMembers, ClassPropertyTableFollowsTheObjectsClass) {
    UClass* narrow = E::ClassBuilder(u"/Script/Test.NarrowTable", nullptr).add(E::Prop::Float(u"Speed")).finish();
    UClass* wide =
        E::ClassBuilder(u"/Script/Test.WideTable", nullptr).add(E::Prop::Int64(u"Big")).add(E::Prop::Float(u"Speed")).add(E::Prop::Byte(u"Mode")).finish();
    static constexpr const char16_t* kNames[] = {u"Speed", u"Mode"};
    UObject* a = make(narrow);
    UObject* b = make(wide);
    ClassPropertyTable table;
    for (int round = 0; round < 2; ++round) {
        ASSERT_TRUE(bind_class_properties(table, a, kNames));
        EXPECT_TRUE(write_float_property(a, table.properties[0], 1.5 + round));
        EXPECT_FALSE(write_byte_property(a, table.properties[1], 1));  // the narrow class has no Mode
        ASSERT_TRUE(bind_class_properties(table, b, kNames));
        EXPECT_TRUE(write_float_property(b, table.properties[0], 4.0 + round));
        EXPECT_TRUE(write_byte_property(b, table.properties[1], 2));
        EXPECT_EQ(read_float_property(a, u"Speed"), 1.5 + round);
        EXPECT_EQ(read_float_property(b, u"Speed"), 4.0 + round);
        EXPECT_EQ(read_int_property(b, u"Big"), std::nullopt);  // an Int64: not read as 32 bits
        EXPECT_EQ(fields(b).get<int64>(u"Big"), 0);
        EXPECT_EQ(read_byte_property(b, u"Mode"), 2);
    }
    UObject* dead = make(narrow);
    E::collect_garbage();
    ASSERT_FALSE(is_live_object(dead));
    EXPECT_FALSE(bind_class_properties(table, dead, kNames));
    EXPECT_EQ(table.cls, wide);
}

}  // namespace

// A property read through a slot found once per class: each class's own offset, a class without
// it reads as absent, a dead object reads nothing, and a freed class is never answered from its
// entry.
TEST_F(EngineClassMembers, ClassPropertySlotReadsEachClassesOwnProperty) {
    UClass* narrow = E::ClassBuilder(u"/Script/Test.NarrowSlot", nullptr)
                         .add(E::Prop::Object(u"Instance", nullptr))
                         .add(E::Prop::Bool(u"bHidden"))
                         .finish();
    UClass* wide = E::ClassBuilder(u"/Script/Test.WideSlot", nullptr)
                       .add(E::Prop::Int64(u"Big"))
                       .add(E::Prop::Bool(u"Other"))
                       .add(E::Prop::Bool(u"bHidden"))
                       .add(E::Prop::Object(u"Instance", nullptr))
                       .finish();
    UClass* bare = E::ClassBuilder(u"/Script/Test.BareSlot", nullptr).add(E::Prop::Int64(u"Instance")).finish();
    UObject* a = make(narrow);
    UObject* b = make(wide);
    UObject* c = make(bare);
    UObject* target_a = make();
    UObject* target_b = make();
    fields(a).set<UObject*>(u"Instance", target_a);
    fields(b).set<UObject*>(u"Instance", target_b);
    fields(a).set_bool(u"bHidden", true);
    fields(b).set_bool(u"Other", true);
    fields(c).set<int64>(u"Instance", 77);
    ClassPropertySlot instance(u"Instance");
    ClassPropertySlot hidden(u"bHidden");
    ClassPropertySlot big(u"Big");
    fields(b).set<int64>(u"Big", 5);
    for (int round = 0; round < 2; ++round) {  // the second round runs from the kept entries
        EXPECT_EQ(instance.read_object(a), target_a);
        EXPECT_EQ(instance.read_object(b), target_b);
        EXPECT_EQ(instance.read_object(c), nullptr);  // an Int64 of that name is no object
        EXPECT_EQ(hidden.read_bool(a), std::optional<bool>(true));
        EXPECT_EQ(hidden.read_bool(b), std::optional<bool>(false));
        EXPECT_EQ(hidden.read_bool(c), std::nullopt);
        for (UObject* object : {a, b, c}) EXPECT_EQ(hidden.read_bool_value(object), read_bool_property_value(object, u"bHidden"));
        EXPECT_EQ(big.read_bool_value(b), std::optional<bool>(true));  // any other property: its first byte
        EXPECT_EQ(big.read_bool_value(a), std::nullopt);
    }
    EXPECT_EQ(instance.lookups(), 3u);
    EXPECT_EQ(hidden.lookups(), 3u);

    // The narrow class and its objects freed, another class in a slot: found again for it.
    narrow->GetObjectItem()->UnsetRootSet();
    narrow->MarkAsGarbage();
    a->MarkAsGarbage();
    E::collect_garbage();
    EXPECT_EQ(instance.read_object(a), nullptr);
    EXPECT_EQ(hidden.read_bool(a), std::nullopt);
    UClass* later = E::ClassBuilder(u"/Script/Test.LaterSlot", nullptr)
                        .add(E::Prop::Int64(u"Pad"))
                        .add(E::Prop::Object(u"Instance", nullptr))
                        .finish();
    UObject* d = make(later);
    fields(d).set<UObject*>(u"Instance", target_b);
    EXPECT_EQ(instance.read_object(d), target_b);
    EXPECT_EQ(instance.find(d), later->FindPropertyByName(FName(u"Instance", FNAME_Find)));
    EXPECT_EQ(instance.lookups(), 4u);
}
