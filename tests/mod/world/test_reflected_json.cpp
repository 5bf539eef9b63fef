// The JSON of reflected objects: the reflected value dump (every value kind, containers in slices,
// status objects, the budget) and the state dump of the mechanism diagnostics; every text is
// parsed back as JSON.
#include <cmath>
#include <cstring>

#include <nlohmann/json.hpp>

#include "mod/world/mechanisms/reflected_value_json.hpp"
#include "mod/world/policy/reflected_json.hpp"
#include "tests/mod/world/world_fixture.hpp"

namespace VekTest {
namespace {

using nlohmann::json;
using VekMP::ReflectedJsonBudget;

std::string narrow(const std::u16string& text) {
    std::string out;
    for (char16_t c : text) {
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else {
            out += "?";
        }
    }
    return out;
}

std::u16string u16(const std::string& text) { return {text.begin(), text.end()}; }

json parsed(const std::u16string& text) {
    json value = json::parse(narrow(text), nullptr, false);
    EXPECT_FALSE(value.is_discarded()) << narrow(text);
    return value;
}

// A class with one field of every kind the dump knows, named from its allow-list, and one that is
// not on the list.
class ReflectedJson : public WorldPolicyFixture {
protected:
    void SetUp() override {
        start(R"({"actors": [{"kind": "save", "name": "SaveData"}]})");
        // A still clock: the 3 ms time budget would cut a dump short on a loaded machine.
        VekMP::set_reflected_json_clock([this] { return ClockMs; });
        UScriptStruct* other = E::StructBuilder(u"/Script/Test.OtherStruct").add(E::Prop::Int(u"m_NumSteps")).finish();
        UScriptStruct* generic = E::StructBuilder(u"/Script/Test.GenericData")
                                     .add(E::Prop::Int(u"m_NumSteps"))
                                     .add(E::Prop::Int(u"NotListed"))
                                     .finish();
        Class = E::ClassBuilder(u"/Script/Test.ReflectedSample", UObject::StaticClass())
                    .add(E::Prop::Bool(u"m_Saved"))
                    .add(E::Prop::Int(u"m_NumSteps"))
                    .add(E::Prop::Name(u"m_StateName"))
                    .add(E::Prop::Byte(u"m_WinchState"))
                    .add(E::Prop::Float(u"m_Magnitude"))
                    .add(E::Prop::Double(u"m_DefaultStep"))
                    .add(E::Prop::Object(u"m_Character", nullptr))
                    .add(E::Prop::Array(u"m_DoorsOpen", E::Prop::Int(u"")))
                    .add(E::Prop::Map(u"m_IntData", E::Prop::Name(u""), E::Prop::Int(u"")))
                    .add(E::Prop::Struct(u"m_SaveData", E::guid_struct()))
                    .add(E::Prop::Struct(u"m_GenericData", generic))
                    .add(E::Prop::Struct(u"m_TriggerExtraData", other))
                    .add(E::Prop::Str(u"m_UniqueName"))
                    .add(E::Prop::Int(u"NotListed"))
                    .finish();
        Object = NewObject(World->level(), Class, FName(u"Sample"));
        Object->GetObjectItem()->SetRootSet();
        auto f = E::fields(Object);
        f.set_bool(u"m_Saved", true);
        f.set<int32>(u"m_NumSteps", -3);
        f.set<FName>(u"m_StateName", FName(u"Idle_\t\"1\"\\"));
        f.set<uint8>(u"m_WinchState", 200);
        f.set<float>(u"m_Magnitude", std::nanf(""));
        f.set<double>(u"m_DefaultStep", 2.5);
        f.set<UObject*>(u"m_Character", Object);
        auto& doors = f.ref<FScriptArray>(u"m_DoorsOpen");
        doors.Add(130, 4);
        for (int i = 0; i < 130; ++i) static_cast<int32*>(doors.GetData())[i] = i;
        std::uint8_t* guid = static_cast<std::uint8_t*>(f.value_ptr(u"m_SaveData"));
        // Two different nibbles in every byte: the order of the digits shows.
        for (int i = 0; i < 16; ++i) guid[i] = static_cast<std::uint8_t>(i * 16 + (i + 1) % 16);
        E::Parms(generic, f.value_ptr(u"m_GenericData")).set<int32>(u"m_NumSteps", 7);
        FScriptMapHelper map(CastField<FMapProperty>(Object->GetPropertyByNameInChain(u"m_IntData")), f.value_ptr(u"m_IntData"));
        for (const char16_t* key : {u"SaveData.Interactive.Trigger.State", u"Other"}) {
            const FName name(key);
            *reinterpret_cast<int32*>(map.FindOrAdd(&name)) = 4;
        }
    }
    json dump(std::uint64_t window = 0) {
        ReflectedJsonBudget budget;
        budget.start_ms = VekMP::reflected_json_clock_ms();
        budget.window = window;
        const std::u16string text =
            VekMP::write_reflected_struct_json(budget, Class, Object, static_cast<std::size_t>(Class->GetPropertiesSize()), 0);
        EXPECT_FALSE(budget.exhausted);
        return parsed(text);
    }
    void TearDown() override {
        VekMP::set_reflected_json_clock({});
        WorldPolicyFixture::TearDown();
    }
    UClass* Class = nullptr;
    UObject* Object = nullptr;
    double ClockMs = 5000;
};

TEST_F(ReflectedJson, EveryValueKindIsValidJson) {
    const json j = dump();
    EXPECT_EQ(j["m_Saved"], true);
    EXPECT_EQ(j["m_NumSteps"], -3);
    EXPECT_EQ(j["m_StateName"], "Idle_\t\"1\"\\") << "escaped and read back";
    EXPECT_EQ(j["m_WinchState"], 200);
    EXPECT_TRUE(j["m_Magnitude"].is_null()) << "NaN";
    EXPECT_EQ(j["m_DefaultStep"], 2.5);
    EXPECT_EQ(j["m_Character"], "ReflectedSample /Game/Maps/SimMap.SimMap:PersistentLevel.Sample");
    EXPECT_EQ(j["m_SaveData"]["guidBytes"], "0112233445566778899aabbccddeeff0");
    EXPECT_EQ(j["m_GenericData"], json({{"m_NumSteps", 7}})) << "a known struct, its listed fields only";
    EXPECT_EQ(j["m_TriggerExtraData"], json({{"status", "unsupported-struct"}, {"type", "OtherStruct"}}));
    EXPECT_EQ(j["m_UniqueName"], json({{"status", "unsupported-type"}}));
    EXPECT_FALSE(j.contains("NotListed"));
    EXPECT_EQ(j["m_IntData"]["count"], 2);
    EXPECT_EQ(j["m_IntData"]["extent"], 2);
    EXPECT_EQ(j["m_IntData"]["entries"][0]["key"], "SaveData.Interactive.Trigger.State");
    EXPECT_EQ(j["m_IntData"]["entries"][0]["value"], 4);
}

TEST_F(ReflectedJson, LongArraysAreWrittenInSlicesByWindow) {
    struct Case {
        std::uint64_t window;
        int start, entries;
    };
    for (const Case& c : {Case{0, 0, 64}, Case{1, 64, 64}, Case{2, 128, 2}, Case{3, 0, 64}}) {
        const json doors = dump(c.window)["m_DoorsOpen"];
        EXPECT_EQ(doors["count"], 130);
        EXPECT_EQ(doors["start"], c.start) << c.window;
        ASSERT_EQ(doors["entries"].size(), static_cast<std::size_t>(c.entries)) << c.window;
        EXPECT_EQ(doors["entries"][0], c.start);
    }
    auto& doors = E::fields(Object).ref<FScriptArray>(u"m_DoorsOpen");
    doors.Add(5000 - 130, 4);
    EXPECT_EQ(dump()["m_DoorsOpen"], json({{"status", "array-schema-or-capacity"}}));
    doors.ArrayNum = 0;
    EXPECT_EQ(dump()["m_DoorsOpen"], json({{"count", 0}, {"start", 0}, {"entries", json::array()}}));
}

TEST_F(ReflectedJson, BudgetsAndBoundsGiveStatusObjects) {
    FProperty* steps = Object->GetPropertyByNameInChain(u"m_NumSteps");
    ReflectedJsonBudget deep;
    deep.start_ms = VekMP::reflected_json_clock_ms();
    EXPECT_EQ(narrow(VekMP::write_reflected_value_json(deep, steps, E::fields(Object).value_ptr(u"m_NumSteps"), 7)),
              R"({"status":"budget"})");
    EXPECT_TRUE(deep.exhausted);
    // A block too short for the later fields: those report their bounds.
    ReflectedJsonBudget budget;
    budget.start_ms = VekMP::reflected_json_clock_ms();
    const json j = parsed(VekMP::write_reflected_struct_json(budget, Class, Object, static_cast<std::size_t>(steps->GetOffset_Internal() + 4), 0));
    EXPECT_EQ(j["m_NumSteps"], -3);
    EXPECT_EQ(j["m_StateName"], json({{"status", "field-bounds"}}));
    // The 1025th value of one dump is refused, and so is everything after it.
    ReflectedJsonBudget many;
    many.start_ms = VekMP::reflected_json_clock_ms();
    many.values = 1024;
    EXPECT_EQ(parsed(VekMP::write_reflected_struct_json(many, Class, Object, static_cast<std::size_t>(Class->GetPropertiesSize()), 0))["m_Saved"],
              json({{"status", "budget"}}));
    EXPECT_TRUE(many.exhausted);
    // More than 3 ms after the start, nothing more is written.
    ReflectedJsonBudget late;
    late.start_ms = VekMP::reflected_json_clock_ms();
    ClockMs += 3.5;
    EXPECT_EQ(parsed(VekMP::write_reflected_struct_json(late, Class, Object, static_cast<std::size_t>(Class->GetPropertiesSize()), 0))["m_Saved"],
              json({{"status", "budget"}}));
    EXPECT_TRUE(late.exhausted);
}

// An object reference is named only while it is a live instance: a class default object is null.
TEST_F(ReflectedJson, ObjectThatIsNoLiveInstanceIsNull) {
    UObject* defaults = Class->GetDefaultObject();
    ASSERT_NE(defaults, nullptr);
    E::fields(Object).set<UObject*>(u"m_Character", defaults);
    EXPECT_TRUE(dump()["m_Character"].is_null());
}

// Maps: free slots are skipped; a map whose slots run past 8192 or whose layout disagrees with
// its key and value is refused whole.
TEST_F(ReflectedJson, MapsSkipFreeSlotsAndRefuseBadExtentsAndLayouts) {
    auto* property = CastField<FMapProperty>(Object->GetPropertyByNameInChain(u"m_IntData"));
    FScriptMapHelper map(property, E::fields(Object).value_ptr(u"m_IntData"));
    const FName first(u"SaveData.Interactive.Trigger.State");
    ASSERT_TRUE(map.RemovePair(&first));
    const json one = dump()["m_IntData"];
    EXPECT_EQ(one["count"], 1);
    EXPECT_EQ(one["extent"], 2);
    ASSERT_EQ(one["entries"].size(), 1u) << one.dump();
    EXPECT_EQ(one["entries"][0]["index"], 1);
    EXPECT_EQ(one["entries"][0]["key"], "Other");

    // Slots up to 8192 are written while at most 4096 hold pairs; one slot more and the map is refused.
    std::vector<FName> keys;
    for (int i = 0; i < 8192; ++i) keys.emplace_back(u"K" + u16(std::to_string(i)));
    const auto add = [&](std::size_t from, std::size_t to) {
        for (std::size_t i = from; i < to; ++i) *reinterpret_cast<int32*>(map.FindOrAdd(&keys[i])) = 1;
    };
    const auto remove_first = [&] {
        for (std::size_t i = 0; i < 4193; ++i) ASSERT_TRUE(map.RemovePair(&keys[i]));
    };
    add(0, 8191);  // slot 0 is used again: 8192 slots
    remove_first();
    const json full = dump()["m_IntData"];
    EXPECT_EQ(full["extent"], 8192) << full.dump().substr(0, 200);
    EXPECT_EQ(full["count"], 3999);
    add(0, 4193);  // the free slots are filled again
    add(8191, 8192);
    remove_first();
    ASSERT_EQ(map.Num(), 4000);
    EXPECT_EQ(dump()["m_IntData"], json({{"status", "map-capacity"}}));

    auto& layout = const_cast<FScriptMapLayout&>(property->GetMapLayout());
    layout.ValueOffset += 4;
    EXPECT_EQ(dump()["m_IntData"], json({{"status", "map-layout"}}));
    layout.ValueOffset -= 4;
}

// One struct's walk stops after 128 properties, listed or not.
TEST_F(ReflectedJson, StructWalkStopsAfter128Properties) {
    E::ClassBuilder builder(u"/Script/Test.WideSample", UObject::StaticClass());
    for (int i = 0; i < 127; ++i) builder.add(E::Prop::Int(u"Filler" + u16(std::to_string(i))));
    builder.add(E::Prop::Int(u"m_Loop")).add(E::Prop::Int(u"m_Event"));
    UClass* wide = builder.finish();
    UObject* object = NewObject(World->level(), wide, FName(u"Wide"));
    object->GetObjectItem()->SetRootSet();
    ReflectedJsonBudget budget;
    budget.start_ms = VekMP::reflected_json_clock_ms();
    const json j = parsed(VekMP::write_reflected_struct_json(budget, wide, object, static_cast<std::size_t>(wide->GetPropertiesSize()), 0));
    EXPECT_TRUE(j.contains("m_Loop")) << "the 128th property";
    EXPECT_FALSE(j.contains("m_Event")) << "the 129th property";
}

TEST(ReflectedJsonText, EscapesAndCuts) {
    struct Case {
        std::u16string text;
        std::string json;
    };
    for (const Case& c : {Case{u"a\tb", "\"a\\tb\""}, Case{u"a\x01"
                                                           u"b",
                                                           "\"ab\""},
                          Case{u"q\"\\", "\"q\\\"\\\\\""}, Case{u"line\r\n", "\"line\\r\\n\""},
                          Case{std::u16string(513, u'x'), "\"" + std::string(512, 'x') + "[truncated]\""}}) {
        EXPECT_EQ(narrow(VekMP::quote_json_text(c.text)), c.json);
    }
}

TEST_F(ReflectedJson, TheStateDumpOfADoorIsValidJson) {
    Level = std::make_unique<VekSim::ScriptedLevel>(VekSim::ScriptedLevel::parse(R"({"actors": [{"kind": "door", "name": "Door_A"}]})"));
    Level->place(*World);
    AActor* door = find_actor(u"Door_A");
    UObject* mesh = E::fields(door).get<UObject*>(u"m_SkeletalMeshComponent");
    UObject* anim = E::fields(mesh).get<UObject*>(u"AnimScriptInstance");
    const json state = parsed(VekMP::dump_object_state_json(anim));
    EXPECT_EQ(state["values"]["m_State"], 0);
    EXPECT_EQ(state["values"]["m_ForceState"], -1);
    EXPECT_EQ(state["values"]["m_Direction"], 0);
    UObject* item = E::fields(E::fields(door).get<UObject*>(u"m_InteractiveComponent")).get<UObject*>(u"m_InteractItem");
    const json item_state = parsed(VekMP::dump_object_state_json(item));
    EXPECT_EQ(item_state["values"]["m_Lock"], "None");
    EXPECT_EQ(item_state["values"]["m_Keys"], json::array());
    auto& keys = E::fields(item).ref<FScriptArray>(u"m_Keys");
    keys.Add(17, sizeof(FName));
    EXPECT_FALSE(parsed(VekMP::dump_object_state_json(item))["values"].contains("m_Keys")) << "17 names are too many";
    keys.ArrayNum = 0;
    EXPECT_TRUE(parsed(VekMP::dump_class_schema_json(anim->GetClassPrivate()))["properties"].is_array());
}

}  // namespace
}  // namespace VekTest
