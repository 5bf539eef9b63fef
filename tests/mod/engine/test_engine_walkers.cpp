// Array walkers: status lines, limits, dead elements, element sizes.
#include "engine_fixture.hpp"
#include "mod/engine/engine_array_walkers.hpp"

using namespace VekTest;
using namespace VekMP;

namespace {

// Runs the array walkers over arrays held by engine objects and checks their two results: the
// status line appended to a text, and the elements handed to a callback. The fixture makes one
// pinned container; a test fills one of its arrays, walks it and compares both results. Text and
// Seen carry over from one walk to the next within a test, so a test either clears Text or expects
// the lines of several walks in order. The last test builds its own holder classes for the walkers
// with built-in limits.
struct Visits {
    std::vector<std::pair<UObject*, int32>> objects;
    std::vector<int32> indices;
    // Runs after the element is recorded, so a test can change the array in mid-walk. Left empty,
    // it is skipped, since calling an empty std::function throws.
    std::function<void()> on_visit;
};

class Walkers : public ::testing::Test, public EngineFixture {
protected:
    // The container is held only by a raw pointer; the root set keeps garbage collection from
    // taking it.
    void SetUp() override {
        boot();
        Container = make();
        pin_object_in_root_set(Container);
    }
    // Emptying first makes the new slots start at index 0. Add does not initialise them, so each
    // one is written here, nulls included.
    void set_items(const std::vector<UObject*>& items) {
        auto& array = fields(Container).ref<FScriptArray>(u"Items");
        array.Empty();
        array.Add(static_cast<int32>(items.size()), sizeof(UObject*));
        for (std::size_t i = 0; i < items.size(); ++i) static_cast<UObject**>(array.GetData())[i] = items[i];
    }
    int32 walk(int32 limit, std::u16string_view property = u"Items") {
        return walk_object_array(Text, Container, property, u"items", limit, Seen, [](Visits& v, UObject* o, int32 i) {
            v.objects.emplace_back(o, i);
            if (v.on_visit) v.on_visit();
        });
    }
    UObject* Container = nullptr;
    std::u16string Text;
    Visits Seen;
};

TEST_F(Walkers, ObjectArrayVisitsLiveElementsWithinTheLimit) {
    UObject* a = make(Item);
    UObject* b = make(Item);
    UObject* dead = make(Item);
    dead->MarkAsGarbage();
    set_items({a, nullptr, dead, b});
    // The result is the accepted element count, 4, not the number of visits: the null and the
    // garbage element count towards it but are skipped.
    EXPECT_EQ(walk(4), 4);
    EXPECT_EQ(Text, u"items count=4\n");
    ASSERT_EQ(Seen.objects.size(), 2u);
    // The callback gets the array index, so b reports 3 although it is the second visit.
    EXPECT_EQ(Seen.objects[1], std::make_pair(b, 3));

    Text.clear();
    // The limit rejects the whole array rather than cutting it short: 4 elements against 3 give no
    // visits and a result of 0.
    EXPECT_EQ(walk(3), 0);
    EXPECT_EQ(Text, u"items count-rejected=4\n");
    Text.clear();
    fields(Container).ref<FScriptArray>(u"Items").ArrayNum = -2;
    EXPECT_EQ(walk(3), 0);
    EXPECT_EQ(Text, u"items count-rejected=-2\n");
    fields(Container).ref<FScriptArray>(u"Items").ArrayNum = 0;
    Text.clear();
    EXPECT_EQ(walk(3), 0);
    EXPECT_EQ(Text, u"items count=0\n");

    Text.clear();
    // A property that is no array and a missing one give the same line; an array whose elements
    // are not objects gets its own.
    walk(3, u"Count");
    walk(3, u"Numbers");
    walk(3, u"Missing");
    EXPECT_EQ(Text, u"items array-unavailable\nitems inner-rejected\nitems array-unavailable\n");
}

TEST_F(Walkers, StatusLinesStopAtTheTextCap) {
    set_items({});
    const std::u16string line = u"items count=0";
    // Appended while text and line stay below 60,000 units (the line feed may reach it).
    Text.assign(59999 - line.size(), u'x');
    // The line has 13 units: 59,986 + 13 = 59,999 is still below the cap, and the line feed makes
    // 60,000.
    walk(3);
    EXPECT_EQ(Text.size(), 60000u);
    // One more unit of filler makes 60,000 with the line, so the line is dropped whole, not cut.
    Text.assign(60000 - line.size(), u'x');
    walk(3);
    EXPECT_EQ(Text.size(), 60000 - line.size());
}

TEST_F(Walkers, ObjectArrayGrowingDuringTheWalkStopsAtTheLimit) {
    UObject* a = make(Item);
    set_items({a, a});
    Seen.on_visit = [&] {  // each visit appends an element, as a misbehaving engine might
        auto& array = fields(Container).ref<FScriptArray>(u"Items");
        // Add may move the storage, so GetData is read only afterwards.
        int32 i = array.Add(1, sizeof(UObject*));
        static_cast<UObject**>(array.GetData())[i] = a;
    };
    walk(5);
    // Two elements at the start would give two visits if the count were read once. The growing
    // count is followed, and the limit of 5 ends the walk.
    EXPECT_EQ(Seen.objects.size(), 5u);
}

TEST_F(Walkers, StructArrayChecksTheStrideAndTheLimit) {
    auto& pairs = fields(Container).ref<FScriptArray>(u"Pairs");
    pairs.Add(3, Pair->GetPropertiesSize());
    // A Pair spans two int32 values, hence the step of 2; only the first is set, and only the
    // first is read by the visitor.
    for (int32 i = 0; i < 3; ++i) static_cast<int32*>(pairs.GetData())[i * 2] = 10 + i;
    FProperty* property = Probe->FindPropertyByName(FName(u"Pairs"));
    std::vector<int32> seen;
    auto visit = [](std::vector<int32>& out, void* element, int32) { out.push_back(*static_cast<int32*>(element)); };
    walk_struct_array(Text, Container, property, Probe->GetPropertiesSize(), Pair, u"pairs", 3, seen, visit);
    EXPECT_EQ(seen, (std::vector<int32>{10, 11, 12}));
    walk_struct_array(Text, Container, property, Probe->GetPropertiesSize(), Pair, u"pairs", 2, seen, visit);
    // Same array, but the expected struct has another size than the elements.
    walk_struct_array(Text, Container, property, Probe->GetPropertiesSize(), E::vector_struct(), u"pairs", 3, seen, visit);
    // The owner size given here ends 4 bytes into the property, so the array header would not fit
    // inside the owner.
    walk_struct_array(Text, Container, property, property->GetOffset_Internal() + 4, Pair, u"pairs", 3, seen, visit);
    walk_struct_array(Text, Container, Probe->FindPropertyByName(FName(u"Numbers")), Probe->GetPropertiesSize(), Pair, u"pairs", 3, seen, visit);
    walk_struct_array(Text, Container, Probe->FindPropertyByName(FName(u"Count")), Probe->GetPropertiesSize(), Pair, u"pairs", 3, seen, visit);
    EXPECT_EQ(Text, u"pairs count=3\npairs count-rejected=3\npairs stride-rejected\npairs struct-array-unavailable\npairs stride-rejected\n"
                    u"pairs struct-array-unavailable\n");
    EXPECT_EQ(seen.size(), 3u);

    // A negative count (garbage in the array header) is reported, not walked.
    int32& count = *reinterpret_cast<int32*>(reinterpret_cast<uint8*>(&pairs) + sizeof(void*));
    // Confirms that the value after the data pointer really is the count before it is overwritten.
    ASSERT_EQ(count, 3);
    count = -1;
    Text.clear();
    walk_struct_array(Text, Container, property, Probe->GetPropertiesSize(), Pair, u"pairs", 3, seen, visit);
    count = 3;
    EXPECT_EQ(Text, u"pairs count-rejected=-1\n");
    EXPECT_EQ(seen.size(), 3u);
}

}  // namespace

namespace {

// The named instances walk their own arrays up to their own limits.
TEST_F(Walkers, NamedInstancesKeepTheirLimits) {
    UClass* modules = E::ClassBuilder(u"/Script/Test.ModuleHolder", nullptr).add(E::Prop::Array(u"m_DataModules", E::Prop::Object(u"", Item))).finish();
    UClass* manager = E::ClassBuilder(u"/Script/Test.CameraManagerHolder", nullptr).add(E::Prop::Array(u"ModifierList", E::Prop::Object(u"", Item))).finish();
    // Fills the array with one repeated pointer, as only the count matters to these cases.
    const auto holder = [&](UClass* cls, const char16_t* property, int count) {
        UObject* object = make(cls);
        pin_object_in_root_set(object);
        auto& array = fields(object).ref<FScriptArray>(property);
        array.Add(count, sizeof(UObject*));
        for (int i = 0; i < count; ++i) static_cast<UObject**>(array.GetData())[i] = Container;
        return object;
    };
    struct Case {
        const char* name;
        UClass* cls;
        const char16_t* property;
        int count;
        std::u16string line;
    } cases[] = {
        {"modules at the limit", modules, u"m_DataModules", 128, u"m.modules count=128\n"},
        {"modules above it", modules, u"m_DataModules", 129, u"m.modules count-rejected=129\n"},
        {"modifiers at the limit", manager, u"ModifierList", 64, u"camera.modifiers count=64\n"},
        {"modifiers above it", manager, u"ModifierList", 65, u"camera.modifiers count-rejected=65\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::u16string text;
        UObject* object = holder(c.cls, c.property, c.count);
        if (c.cls == modules) {
            visit_data_modules_array(text, object, u"m.modules");
        } else {
            visit_camera_modifier_list(text, object, u"camera.modifiers");
        }
        // Only the leading status line is compared, so text written for the elements after it does
        // not matter.
        EXPECT_EQ(text.substr(0, c.line.size()), c.line);
    }
    std::u16string text;
    // A null object and an object without the property end in the same status.
    visit_data_modules_array(text, nullptr, u"m.modules");
    visit_camera_modifier_list(text, Container, u"camera.modifiers");
    EXPECT_EQ(text, u"m.modules array-unavailable\ncamera.modifiers array-unavailable\n");
}

}  // namespace
