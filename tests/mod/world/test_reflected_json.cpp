// The JSON of reflected objects: the reflected value dump (every value kind, containers in slices,
// status objects, the budget) and the state dump of the mechanism diagnostics; every text is
// parsed back as JSON.
#include <cmath>
#include <cstring>

#include <nlohmann/json.hpp>

#include "mod/world/mechanisms/reflected_value_json.hpp"
#include "mod/world/policy/policy_reflection.hpp"
#include "mod/world/policy/reflected_json.hpp"
#include "tests/mod/world/world_fixture.hpp"

namespace VekTest {
namespace {

using nlohmann::json;
using VekMP::ReflectedJsonBudget;

// Expected strings in these tests are plain char literals, so the UTF-16 output is narrowed one
// code unit at a time. A unit of 0x80 or above becomes "?", so the length stays the same but such
// text can no longer be told apart; a surrogate pair gives two marks.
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

// Widens byte by byte without decoding UTF-8, so pass ASCII only. The tests use it for numbered
// names such as K12 or Filler7.
std::u16string u16(const std::string& text) { return {text.begin(), text.end()}; }

// Passing false as the third argument makes the parser return a discarded value instead of
// throwing. The EXPECT then reports the offending text and the test goes on, so a later lookup in
// the result can fail as well.
json parsed(const std::u16string& text) {
    json value = json::parse(narrow(text), nullptr, false);
    EXPECT_FALSE(value.is_discarded()) << narrow(text);
    return value;
}

// A class with one field of every kind the dump knows, named from its allow-list, and one that is
// not on the list.
class ReflectedJson : public WorldPolicyFixture {
protected:
    // The fixture's world must be started first, since the sample object is created in its level.
    // The clock is then replaced by one that moves only when a test changes ClockMs.
    void SetUp() override {
        start(R"({"actors": [{"kind": "save", "name": "SaveData"}]})");
        // A still clock: the 3 ms time budget would cut a dump short on a loaded machine.
        VekMP::set_reflected_json_clock([this] { return ClockMs; });
        // Both structs hold the listed name m_NumSteps, so the different results for them come
        // from the struct and not from its members: OtherStruct is refused whole, while
        // GenericData is written without its NotListed member.
        UScriptStruct* other = E::StructBuilder(u"/Script/Test.OtherStruct").add(E::Prop::Int(u"m_NumSteps")).finish();
        UScriptStruct* generic = E::StructBuilder(u"/Script/Test.GenericData")
                                     .add(E::Prop::Int(u"m_NumSteps"))
                                     .add(E::Prop::Int(u"NotListed"))
                                     .finish();
        // The order of the add calls matters to the bounds test, which cuts the block right after
        // m_NumSteps and expects m_StateName, added next, to fall outside it.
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
        // The object is rooted because the raw pointer held by the fixture does not keep it alive
        // through a garbage collection.
        Object = NewObject(World->level(), Class, FName(u"Sample"));
        Object->GetObjectItem()->SetRootSet();
        auto f = E::fields(Object);
        f.set_bool(u"m_Saved", true);
        f.set<int32>(u"m_NumSteps", -3);
        // Tab, quotes and backslash are the characters that would break the JSON if the name were
        // written unescaped.
        f.set<FName>(u"m_StateName", FName(u"Idle_\t\"1\"\\"));
        f.set<uint8>(u"m_WinchState", 200);
        f.set<float>(u"m_Magnitude", std::nanf(""));
        f.set<double>(u"m_DefaultStep", 2.5);
        // The object refers to itself. The dump is expected to write its full name as a string and
        // not to walk into it again.
        f.set<UObject*>(u"m_Character", Object);
        // The script array is untyped, so Add is given the element size, 4 bytes for an int32,
        // along with the count. Each element equals its index, which lets the first entry of a
        // slice show where that slice began.
        auto& doors = f.ref<FScriptArray>(u"m_DoorsOpen");
        doors.Add(130, 4);
        for (int i = 0; i < 130; ++i) static_cast<int32*>(doors.GetData())[i] = i;
        // Byte i holds i in its high digit and i + 1, modulo 16, in its low one: byte 0 is 01,
        // byte 1 is 12 and byte 15 is f0. The expected text lists the bytes in memory order.
        std::uint8_t* guid = static_cast<std::uint8_t*>(f.value_ptr(u"m_SaveData"));
        // Two different nibbles in every byte: the order of the digits shows.
        for (int i = 0; i < 16; ++i) guid[i] = static_cast<std::uint8_t>(i * 16 + (i + 1) % 16);
        E::Parms(generic, f.value_ptr(u"m_GenericData")).set<int32>(u"m_NumSteps", 7);
        // FindOrAdd takes the key by address and returns the address of the value, so the key
        // needs a named variable and the result a cast. The keys go in as slot 0 and slot 1, an
        // order that the map tests below rely on.
        FScriptMapHelper map(CastField<FMapProperty>(Object->GetPropertyByNameInChain(u"m_IntData")), f.value_ptr(u"m_IntData"));
        for (const char16_t* key : {u"SaveData.Interactive.Trigger.State", u"Other"}) {
            const FName name(key);
            *reinterpret_cast<int32*>(map.FindOrAdd(&name)) = 4;
        }
    }
    // Every call starts a fresh budget at the present clock reading, so dumps in one test do not
    // use up each other's allowance. The window picks the slice of long arrays. A dump that runs
    // out of budget fails here, before its missing fields could confuse the caller.
    json dump(std::uint64_t window = 0) {
        ReflectedJsonBudget budget;
        budget.start_ms = VekMP::reflected_json_clock_ms();
        budget.window = window;
        const std::u16string text =
            VekMP::write_reflected_struct_json(budget, Class, Object, static_cast<std::size_t>(Class->GetPropertiesSize()), 0);
        EXPECT_FALSE(budget.exhausted);
        return parsed(text);
    }
    // The clock function holds a pointer to this fixture, so it is replaced by an empty one before
    // the fixture goes away. Otherwise a later test reading the clock would call into a destroyed
    // object.
    void TearDown() override {
        VekMP::set_reflected_json_clock({});
        WorldPolicyFixture::TearDown();
    }
    UClass* Class = nullptr;
    UObject* Object = nullptr;
    // Milliseconds returned by the replaced clock. The starting value is arbitrary, as only the
    // distance from a budget's start_ms counts.
    double ClockMs = 5000;
};

// Looks at one field of each kind from a single dump. Kinds that the dump does not support still
// appear under their name with a status object, whereas a field off the allow-list is absent
// altogether.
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
    // The count is the number of pairs and the extent the number of slots, free ones included.
    // They agree here because nothing has been removed yet.
    EXPECT_EQ(j["m_IntData"]["extent"], 2);
    EXPECT_EQ(j["m_IntData"]["entries"][0]["key"], "SaveData.Interactive.Trigger.State");
    EXPECT_EQ(j["m_IntData"]["entries"][0]["value"], 4);
}

TEST_F(ReflectedJson, LongArraysAreWrittenInSlicesByWindow) {
    struct Case {
        std::uint64_t window;
        int start, entries;
    };
    // With 64 entries to a slice, 130 elements make three slices: 0 to 63, 64 to 127 and the last
    // two from 128. Window 3 wraps round to the first slice, so a caller can keep counting up
    // without knowing the length.
    for (const Case& c : {Case{0, 0, 64}, Case{1, 64, 64}, Case{2, 128, 2}, Case{3, 0, 64}}) {
        const json doors = dump(c.window)["m_DoorsOpen"];
        EXPECT_EQ(doors["count"], 130);
        EXPECT_EQ(doors["start"], c.start) << c.window;
        ASSERT_EQ(doors["entries"].size(), static_cast<std::size_t>(c.entries)) << c.window;
        EXPECT_EQ(doors["entries"][0], c.start);
    }
    auto& doors = E::fields(Object).ref<FScriptArray>(u"m_DoorsOpen");
    // Add appends to the 130 elements already there, giving 5000. An array that large is refused
    // as a whole, with no count and no slice.
    doors.Add(5000 - 130, 4);
    EXPECT_EQ(dump()["m_DoorsOpen"], json({{"status", "array-schema-or-capacity"}}));
    // Setting the count to zero empties the array without freeing its memory. An empty array is a
    // normal result with all three keys, not a status object.
    doors.ArrayNum = 0;
    EXPECT_EQ(dump()["m_DoorsOpen"], json({{"count", 0}, {"start", 0}, {"entries", json::array()}}));
}

// Covers four separate limits: nesting depth, size of the memory block, number of values and
// elapsed time. Each part uses its own budget object, because an exhausted budget would spoil the
// parts that follow.
TEST_F(ReflectedJson, BudgetsAndBoundsGiveStatusObjects) {
    FProperty* steps = Object->GetPropertyByNameInChain(u"m_NumSteps");
    ReflectedJsonBudget deep;
    deep.start_ms = VekMP::reflected_json_clock_ms();
    // The last argument is the nesting depth. At 7 even a plain integer is refused, and the budget
    // is marked exhausted.
    EXPECT_EQ(narrow(VekMP::write_reflected_value_json(deep, steps, E::fields(Object).value_ptr(u"m_NumSteps"), 7)),
              R"({"status":"budget"})");
    EXPECT_TRUE(deep.exhausted);
    // A block too short for the later fields: those report their bounds.
    ReflectedJsonBudget budget;
    budget.start_ms = VekMP::reflected_json_clock_ms();
    // The block size passed in ends exactly behind the four bytes of m_NumSteps. That field still
    // fits and is written, while m_StateName lies beyond the end and must be reported without
    // being read.
    const json j = parsed(VekMP::write_reflected_struct_json(budget, Class, Object, static_cast<std::size_t>(steps->GetOffset_Internal() + 4), 0));
    EXPECT_EQ(j["m_NumSteps"], -3);
    EXPECT_EQ(j["m_StateName"], json({{"status", "field-bounds"}}));
    // The 1025th value of one dump is refused, and so is everything after it.
    ReflectedJsonBudget many;
    many.start_ms = VekMP::reflected_json_clock_ms();
    // Presetting the counter to 1024 makes the very next value, m_Saved, the 1025th, which saves
    // building an object with that many fields.
    many.values = 1024;
    EXPECT_EQ(parsed(VekMP::write_reflected_struct_json(many, Class, Object, static_cast<std::size_t>(Class->GetPropertiesSize()), 0))["m_Saved"],
              json({{"status", "budget"}}));
    EXPECT_TRUE(many.exhausted);
    // More than 3 ms after the start, nothing more is written.
    ReflectedJsonBudget late;
    late.start_ms = VekMP::reflected_json_clock_ms();
    // The start time was taken at the old clock value, so 3.5 ms have now passed against a limit
    // of 3. Moving the clock before start_ms is read would leave nothing elapsed.
    ClockMs += 3.5;
    EXPECT_EQ(parsed(VekMP::write_reflected_struct_json(late, Class, Object, static_cast<std::size_t>(Class->GetPropertiesSize()), 0))["m_Saved"],
              json({{"status", "budget"}}));
    EXPECT_TRUE(late.exhausted);
}

// An object reference is named only while it is a live instance: a class default object is null.
TEST_F(ReflectedJson, ObjectThatIsNoLiveInstanceIsNull) {
    UObject* defaults = Class->GetDefaultObject();
    ASSERT_NE(defaults, nullptr);
    // The default object has the same class as the sample, so it is refused for what it is and not
    // for its type.
    E::fields(Object).set<UObject*>(u"m_Character", defaults);
    EXPECT_TRUE(dump()["m_Character"].is_null());
}

// Maps: free slots are skipped; a map whose slots run past 8192 or whose layout disagrees with
// its key and value is refused whole.
TEST_F(ReflectedJson, MapsSkipFreeSlotsAndRefuseBadExtentsAndLayouts) {
    auto* property = CastField<FMapProperty>(Object->GetPropertyByNameInChain(u"m_IntData"));
    FScriptMapHelper map(property, E::fields(Object).value_ptr(u"m_IntData"));
    const FName first(u"SaveData.Interactive.Trigger.State");
    // Frees slot 0 while the other pair stays in slot 1. The extent therefore remains 2 with a
    // count of 1, and the entry's index is its slot number, not its position in the output.
    ASSERT_TRUE(map.RemovePair(&first));
    const json one = dump()["m_IntData"];
    EXPECT_EQ(one["count"], 1);
    EXPECT_EQ(one["extent"], 2);
    ASSERT_EQ(one["entries"].size(), 1u) << one.dump();
    EXPECT_EQ(one["entries"][0]["index"], 1);
    EXPECT_EQ(one["entries"][0]["key"], "Other");

    // Slots up to 8192 are written while at most 4096 hold pairs; one slot more and the map is refused.
    std::vector<FName> keys;
    // The keys live in a vector because adding and removing both take a key's address, and the
    // same names are used in several rounds.
    for (int i = 0; i < 8192; ++i) keys.emplace_back(u"K" + u16(std::to_string(i)));
    const auto add = [&](std::size_t from, std::size_t to) {
        for (std::size_t i = from; i < to; ++i) *reinterpret_cast<int32*>(map.FindOrAdd(&keys[i])) = 1;
    };
    // Taking away 4193 pairs brings a full map below the limit on pairs while its slots still
    // count towards the extent. An ASSERT inside a lambda only leaves the lambda, so the test
    // itself goes on after a failure.
    const auto remove_first = [&] {
        for (std::size_t i = 0; i < 4193; ++i) ASSERT_TRUE(map.RemovePair(&keys[i]));
    };
    // Together with the remaining pair "Other" the map now holds 8192 pairs. Removing 4193 of them
    // leaves 3999 in 8192 slots, so the extent sits exactly on its limit and the count is under
    // its own.
    add(0, 8191);  // slot 0 is used again: 8192 slots
    remove_first();
    const json full = dump()["m_IntData"];
    EXPECT_EQ(full["extent"], 8192) << full.dump().substr(0, 200);
    EXPECT_EQ(full["count"], 3999);
    // Refilling the holes first is what makes the next key open a new slot. Without this step
    // K8191 would go into a free slot and the extent would stay at 8192.
    add(0, 4193);  // the free slots are filled again
    add(8191, 8192);
    remove_first();
    // 8193 pairs less 4193 leave 4000, below the limit of 4096. This makes certain that the
    // refusal below comes from the 8193rd slot and not from too many pairs.
    ASSERT_EQ(map.Num(), 4000);
    EXPECT_EQ(dump()["m_IntData"], json({{"status", "map-capacity"}}));

    // The layout belongs to the property and is shared by whatever reads the map through it, hence
    // the const_cast to reach it. The offset is put back afterwards so that later use of the map
    // finds its values in the right place.
    auto& layout = const_cast<FScriptMapLayout&>(property->GetMapLayout());
    layout.ValueOffset += 4;
    EXPECT_EQ(dump()["m_IntData"], json({{"status", "map-layout"}}));
    layout.ValueOffset -= 4;
}

// One struct's walk stops after 128 properties, listed or not.
TEST_F(ReflectedJson, StructWalkStopsAfter128Properties) {
    // The 127 fillers are not on the allow-list and so are not written, yet they use up the walk.
    // That leaves room for m_Loop as number 128 and none for m_Event.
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

// The quoting function returns the text with its surrounding quotes. Tab, carriage return, line
// feed, quote and backslash are escaped, and the control character 0x01 is dropped.
TEST(ReflectedJsonText, EscapesAndCuts) {
    struct Case {
        std::u16string text;
        std::string json;
    };
    // The literal with \x01 is split in two because a hex escape takes in every hex digit after
    // it, and the b would become part of the number. In the last case 513 characters are cut to
    // 512, with the marker placed inside the quotes.
    for (const Case& c : {Case{u"a\tb", "\"a\\tb\""}, Case{u"a\x01"
                                                           u"b",
                                                           "\"ab\""},
                          Case{u"q\"\\", "\"q\\\"\\\\\""}, Case{u"line\r\n", "\"line\\r\\n\""},
                          Case{std::u16string(513, u'x'), "\"" + std::string(512, 'x') + "[truncated]\""}}) {
        EXPECT_EQ(narrow(VekMP::quote_json_text(c.text)), c.json);
    }
}

// Runs the state dump on objects the simulated level builds for a door, first the animation
// instance and then the interaction item, to check it on more than hand-made classes.
TEST_F(ReflectedJson, TheStateDumpOfADoorIsValidJson) {
    // This replaces the level script that SetUp started with and places the door into the world
    // that is already running.
    Level = std::make_unique<VekSim::ScriptedLevel>(VekSim::ScriptedLevel::parse(R"({"actors": [{"kind": "door", "name": "Door_A"}]})"));
    Level->place(*World);
    AActor* door = find_actor(u"Door_A");
    // The animation instance is reached from the door through its skeletal mesh component; the
    // door's state fields are read from that instance and not from the actor.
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
    // One name more than the 16 that are allowed. The field is then left out of the values
    // entirely, neither cut short nor given a status.
    keys.Add(17, sizeof(FName));
    EXPECT_FALSE(parsed(VekMP::dump_object_state_json(item))["values"].contains("m_Keys")) << "17 names are too many";
    keys.ArrayNum = 0;
    EXPECT_TRUE(parsed(VekMP::dump_class_schema_json(anim->GetClassPrivate()))["properties"].is_array());
}


// The state dump's fixed fields, written in the list's order with their value rules, its maps and
// its two engine structs; the class schema with its bounds; the text escaper; the map layout rule.
struct OffsetOf : FProperty {
    // A derived struct may name a protected member of its base, and the result is still a pointer
    // to a member of FProperty. It can thus be applied to an existing property to change its
    // offset, and no OffsetOf object is needed.
    static constexpr int32 FProperty::*offset = &OffsetOf::Offset_Internal;
};

// Holds helpers for building objects and maps by name. Unlike the fixture above it has no sample
// class of its own, so each test declares the fields it needs, and it leaves the clock alone.
class ReflectedObjectJson : public WorldPolicyFixture {
protected:
    void SetUp() override { start(R"({"actors": [{"kind": "save", "name": "SaveData"}]})"); }
    // Creates the object in the running level and roots it, so the raw pointer given back stays
    // valid if garbage is collected during the test.
    UObject* make(UClass* cls, const char16_t* name) {
        UObject* object = NewObject(World->level(), cls, FName(name));
        object->GetObjectItem()->SetRootSet();
        return object;
    }
    // Expects the array to be empty: Add appends, but the names are filled in from index 0. The
    // first is A and the others are B, so a count of 2 gives A, B.
    static void set_names(E::Parms f, const char16_t* field, int count) {
        auto& names = f.ref<FScriptArray>(field);
        names.Add(count, sizeof(FName));
        for (int i = 0; i < count; ++i) static_cast<FName*>(names.GetData())[i] = FName(i == 0 ? u"A" : u"B");
    }
    // Adds the keys from up to but not including to, each with its own number as value: 0 to 3
    // gives K0=0, K1=1 and K2=2. Free slots are used again before the map grows.
    static void add_keys(UObject* object, const char16_t* field, int from, int to) {
        FScriptMapHelper map(CastField<FMapProperty>(object->GetPropertyByNameInChain(field)), E::fields(object).value_ptr(field));
        for (int i = from; i < to; ++i) {
            const FName key(u"K" + u16(std::to_string(i)));
            *reinterpret_cast<int32*>(map.FindOrAdd(&key)) = i;
        }
    }
    // The range is half open here too. The freed slots still count towards the map's extent, which
    // is how the tests get many slots with few pairs. A key that is not there passes unnoticed.
    static void remove_keys(UObject* object, const char16_t* field, int from, int to) {
        FScriptMapHelper map(CastField<FMapProperty>(object->GetPropertyByNameInChain(field)), E::fields(object).value_ptr(field));
        for (int i = from; i < to; ++i) {
            const FName key(u"K" + u16(std::to_string(i)));
            map.RemovePair(&key);
        }
    }
};

// The fields are declared in another order than the expected output, and several carry a listed
// name with a type or shape the dump does not accept. Those must vanish without disturbing their
// neighbours.
TEST_F(ReflectedObjectJson, TheStateDumpWritesTheListedFieldsInOrderWithTheirValueRules) {
    UEnum* tick_option = E::make_enum(u"/Script/Test.SampleTickOption", {{u"Always", 0}, {u"OnlyMontages", 3}});
    UClass* base = E::ClassBuilder(u"/Script/Test.StateSampleBase", UObject::StaticClass()).add(E::Prop::Int(u"m_DefaultStep")).finish();
    // Other lies between listed members and is set to 5 below; it must not show up in the
    // structure.
    UScriptStruct* body = E::StructBuilder(u"/Script/Test.SampleBody")
                              .add(E::Prop::Byte(u"CollisionEnabled"))
                              .add(E::Prop::Int(u"Other"))
                              .add(E::Prop::Name(u"CollisionProfileName"))
                              .add(E::Prop::Byte(u"ObjectType"))
                              .finish();
    // bCanEverTick is declared in the base struct, so the dump has to look through inherited
    // members to find it. In the derived struct bTickEvenWhenPaused is a double, and it is missing
    // from the expected text.
    UScriptStruct* tick_base = E::StructBuilder(u"/Script/Test.SampleTickBase").add(E::Prop::Bool(u"bCanEverTick")).finish();
    UScriptStruct* tick = E::StructBuilder(u"/Script/Test.SampleTick", tick_base)
                              .add(E::Prop::Float(u"TickInterval"))
                              .add(E::Prop::Double(u"bTickEvenWhenPaused"))
                              .finish();
    // Among the fields expected to be left out are m_Loop as a double, m_Direction as an array of
    // integers, m_DoorType as an enum stored in an int, and the three fixed arrays. m_DefaultStep
    // comes from the base class and is still written first.
    UClass* cls = E::ClassBuilder(u"/Script/Test.StateSample", base)
                      .add(E::Prop::Double(u"m_Loop"))
                      .add(E::Prop::Float(u"CustomTimeDilation"))
                      .add(E::Prop::Enum(u"VisibilityBasedAnimTickOption", tick_option, E::Prop::Byte(u"")))
                      .add(E::Prop::Float(u"GlobalAnimRateScale"))
                      .add(E::Prop::Bitfield(u"bIsActive"))
                      .add(E::Prop::Bitfield(u"bVisible"))
                      .add(E::Prop::Byte(u"m_WinchState"))
                      .add(E::Prop::Array(u"m_ConsumeKeys", E::Prop::Name(u"")))
                      .add(E::Prop::Array(u"m_PuzzleKeys", E::Prop::Name(u"")))
                      .add(E::Prop::Array(u"m_Keys", E::Prop::Name(u"")))
                      .add(E::Prop::Array(u"m_Direction", E::Prop::Int(u"")))
                      .add(E::Prop::Name(u"m_Lock"))
                      .add(E::Prop::Dim(E::Prop::Int(u"m_Model"), 2))
                      .add(E::Prop::Dim(E::Prop::Bool(u"m_BackToStart"), 2))
                      .add(E::Prop::Dim(E::Prop::Array(u"m_SendTrigger", E::Prop::Name(u"")), 2))
                      .add(E::Prop::Enum(u"m_DoorType", tick_option, E::Prop::Int(u"")))
                      .add(E::Prop::Int(u"m_NumSteps"))
                      .add(E::Prop::Int(u"NotListed"))
                      .add(E::Prop::Map(u"m_PuzzlePositions", E::Prop::Name(u""), E::Prop::Int(u"")))
                      .add(E::Prop::Map(u"m_LocalPuzzlePositions", E::Prop::Name(u""), E::Prop::Float(u"")))
                      .add(E::Prop::Map(u"m_UserIdStep", E::Prop::Name(u""), E::Prop::Int(u"")))
                      .add(E::Prop::Struct(u"PrimaryComponentTick", tick))
                      .add(E::Prop::Struct(u"BodyInstance", body))
                      .finish();
    UObject* object = make(cls, u"State");
    auto f = E::fields(object);
    f.set<int32>(u"m_DefaultStep", 1);
    f.set<int32>(u"m_NumSteps", -3);
    f.set<int32>(u"NotListed", 9);
    f.set<FName>(u"m_Lock", FName(u"L\t\x01\"\\"));
    set_names(f, u"m_Keys", 2);
    // With 17 names this array is over the limit and is left out, whereas m_ConsumeKeys, which
    // stays empty, is written as [].
    set_names(f, u"m_PuzzleKeys", 17);
    {
        // A fixed array of two name arrays: the first one holds a name.
        auto* first = reinterpret_cast<FScriptArray*>(reinterpret_cast<uint8*>(object) + object->GetPropertyByNameInChain(u"m_SendTrigger")->GetOffset_Internal());
        first->Add(1, sizeof(FName));
        static_cast<FName*>(first->GetData())[0] = FName(u"A");
    }
    f.ref<FScriptArray>(u"m_Direction").Add(1, 4);
    f.set<uint8>(u"m_WinchState", 200);
    // Only one of the two bit flags is set, so a dump that ignored the bit masks would risk giving
    // both the same value.
    f.set_bool(u"bVisible", true);
    f.set<float>(u"GlobalAnimRateScale", 2.5f);
    f.set<uint8>(u"VisibilityBasedAnimTickOption", 3);
    // NaN has no JSON form. This dump leaves the field out, unlike the reflected value dump above,
    // which writes null.
    f.set<float>(u"CustomTimeDilation", std::nanf(""));
    // Removing K1 leaves a hole between two used slots. The dump must step over it and still
    // report both K0 and K2, with a count of 2.
    add_keys(object, u"m_UserIdStep", 0, 3);
    remove_keys(object, u"m_UserIdStep", 1, 2);
    // 65 pairs are one more than the dump writes, so this map gives a capacity status and none of
    // its entries.
    add_keys(object, u"m_PuzzlePositions", 0, 65);
    E::Parms b(body, f.value_ptr(u"BodyInstance"));
    b.set<uint8>(u"CollisionEnabled", 1);
    b.set<int32>(u"Other", 5);
    b.set<FName>(u"CollisionProfileName", FName(u"Door"));
    b.set<uint8>(u"ObjectType", 2);
    E::Parms t(tick, f.value_ptr(u"PrimaryComponentTick"));
    t.set_bool(u"bCanEverTick", true);
    t.set<float>(u"TickInterval", 0.5f);
    const std::string name = narrow(VekMP::Policy::object_full_name(object));
    // Compared as raw text because a parsed json object sorts its keys, which would hide the order
    // of the fields. It would also hide the number format, such as 2.5 written as 2.500000.
    EXPECT_EQ(narrow(VekMP::dump_object_state_json(object)),
              R"({"object":")" + name +
                  R"(","values":{"m_DefaultStep":1,"m_NumSteps":-3,"m_Lock":"L\t\"\\","m_Keys":["A","B"],"m_ConsumeKeys":[],)"
                  R"("m_WinchState":200,"bIsActive":false,"bVisible":true,"GlobalAnimRateScale":2.500000,"VisibilityBasedAnimTickOption":3},)"
                  R"("maps":{"m_UserIdStep":{"status":"ok","count":2,"entries":[{"key":"K0","value":0},{"key":"K2","value":2}]},)"
                  R"("m_LocalPuzzlePositions":{"status":"unsupported-type"},"m_PuzzlePositions":{"status":"capacity"}},)"
                  R"("structures":{"BodyInstance":{"CollisionEnabled":1,"CollisionProfileName":"Door","ObjectType":2},)"
                  R"("PrimaryComponentTick":{"TickInterval":0.500000,"bCanEverTick":true}}})");

    // An empty optional, not an error text, tells the caller that the property is no single value
    // and should be skipped.
    EXPECT_FALSE(VekMP::format_scalar_property_json(object->GetPropertyByNameInChain(u"m_Model"), object).has_value()) << "a fixed array";
    EXPECT_FALSE(VekMP::format_scalar_property_json(object->GetPropertyByNameInChain(u"m_BackToStart"), object).has_value())
        << "a fixed array of bools";
    EXPECT_EQ(VekMP::format_scalar_property_json(object->GetPropertyByNameInChain(u"m_NumSteps"), object), std::optional<std::u16string>(u"-3"));
    // Struct members are read only inside their struct; a struct that is gone gives {}.
    FProperty* interval = nullptr;
    // The own properties of the derived struct are enough for this search, since TickInterval is
    // declared there and not in the base.
    for (FProperty* p : tick->GetOwnProperties()) {
        if (p->GetName() == u"TickInterval") interval = p;
    }
    ASSERT_NE(interval, nullptr);
    const int32 at = interval->*OffsetOf::offset;
    // A four-byte float starting three bytes before the end reaches one byte past the struct. Only
    // that member may be dropped; bCanEverTick keeps its valid offset and is still written.
    interval->*OffsetOf::offset = tick->GetPropertiesSize() - 3;
    FProperty* tick_property = object->GetPropertyByNameInChain(u"PrimaryComponentTick");
    EXPECT_EQ(narrow(VekMP::dump_struct_fields_json(object, tick_property)), R"({"bCanEverTick":true})");
    // The offset is restored before the next check, so that the empty result there can come only
    // from the struct being marked as going away.
    interval->*OffsetOf::offset = at;
    tick->SetFlags(RF_BeginDestroyed);
    EXPECT_EQ(narrow(VekMP::dump_struct_fields_json(object, tick_property)), "{}");
    tick->ClearFlags(RF_BeginDestroyed);
}

// A name-to-integer map: 64 entries are written, 65 or more than 256 slots are not; another layout
// or value type is refused; the layout rule of the save-data reader.
TEST_F(ReflectedObjectJson, NameIntegerMapsAndTheirLayout) {
    UClass* cls = E::ClassBuilder(u"/Script/Test.MapSample", UObject::StaticClass())
                      .add(E::Prop::Map(u"m_UserIdStep", E::Prop::Name(u""), E::Prop::Int(u"")))
                      .add(E::Prop::Map(u"m_Second", E::Prop::Name(u""), E::Prop::Int(u"")))
                      .add(E::Prop::Map(u"m_ByteKeys", E::Prop::Byte(u""), E::Prop::Double(u"")))
                      .add(E::Prop::Map(u"m_IntKeys", E::Prop::Int(u""), E::Prop::Byte(u"")))
                      .add(E::Prop::Map(u"m_Int64Values", E::Prop::Name(u""), E::Prop::Int64(u"")))
                      .finish();
    UObject* object = make(cls, u"Maps");
    FProperty* property = object->GetPropertyByNameInChain(u"m_UserIdStep");
    const auto status = [&] { return parsed(VekMP::dump_name_int_map_json(object, property)); };
    // Exactly 64 pairs, the largest number that is still written. Key and value carry the same
    // number, so the last entry shows that the pairs were not mixed up.
    add_keys(object, u"m_UserIdStep", 0, 64);
    json j = status();
    EXPECT_EQ(j["status"], "ok");
    EXPECT_EQ(j["count"], 64);
    EXPECT_EQ(j["entries"].size(), 64u);
    EXPECT_EQ(j["entries"][63], json({{"key", "K63"}, {"value", 63}}));
    add_keys(object, u"m_UserIdStep", 64, 65);
    EXPECT_EQ(status(), json({{"status", "capacity"}}));
    // Slots 0 to 256 are now in use. Removing the first 250 keys leaves K250 to K256, which is far
    // below 64 pairs, so the number of slots alone causes the refusal.
    add_keys(object, u"m_UserIdStep", 65, 257);
    remove_keys(object, u"m_UserIdStep", 0, 250);
    EXPECT_EQ(status(), json({{"status", "capacity"}})) << "7 pairs in 257 slots";
    // A second map is needed because the first already has more slots than allowed, and removing
    // pairs does not bring that number down.
    FProperty* second = object->GetPropertyByNameInChain(u"m_Second");
    add_keys(object, u"m_Second", 0, 256);
    remove_keys(object, u"m_Second", 0, 255);
    EXPECT_EQ(parsed(VekMP::dump_name_int_map_json(object, second)),
              json({{"status", "ok"}, {"count", 1}, {"entries", json::array({{{"key", "K255"}, {"value", 255}}})}}))
        << "1 pair in 256 slots";
    // The map is empty, so the refusal comes from its value type and not from anything stored in
    // it.
    EXPECT_EQ(parsed(VekMP::dump_name_int_map_json(object, object->GetPropertyByNameInChain(u"m_Int64Values"))),
              json({{"status", "unsupported-type"}}));

    // The four maps mix key and value sizes, for instance a one-byte key before an eight-byte
    // double, so the rule has to allow for alignment padding and not just add up the sizes.
    for (const char16_t* name : {u"m_UserIdStep", u"m_ByteKeys", u"m_IntKeys", u"m_Int64Values"}) {
        EXPECT_TRUE(VekMP::is_map_layout_consistent(object->GetPropertyByNameInChain(name))) << narrow(name);
    }
    // The two parts of the layout are disturbed one at a time, the size first and then the value
    // offset. Each is restored before the next step, so each refusal has one cause.
    auto& layout = const_cast<FScriptMapLayout&>(CastField<FMapProperty>(property)->GetMapLayout());
    layout.SetLayout.Size += 4;
    EXPECT_FALSE(VekMP::is_map_layout_consistent(property));
    EXPECT_EQ(status(), json({{"status", "unsupported-layout"}}));
    layout.SetLayout.Size -= 4;
    layout.ValueOffset += 4;
    EXPECT_FALSE(VekMP::is_map_layout_consistent(property));
    EXPECT_EQ(status(), json({{"status", "unsupported-layout"}}));
    layout.ValueOffset -= 4;
    // The class has no property of this name. The rule answers false for the failed lookup, so
    // callers may pass its result straight on.
    EXPECT_FALSE(VekMP::is_map_layout_consistent(object->GetPropertyByNameInChain(u"m_NotThere")));
}

// The schema: inherited functions and properties, at most 64 functions, 16 parameters each (the
// function's other properties are not parameters) and 128 properties; the type labels.
TEST_F(ReflectedObjectJson, TheClassSchemaIsBoundedAndLabelsEveryKind) {
    UEnum* e = E::make_enum(u"/Script/Test.SchemaEnum", {{u"A", 0}});
    UScriptStruct* s = E::StructBuilder(u"/Script/Test.SchemaStruct").add(E::Prop::Int(u"X")).finish();
    E::ClassBuilder base_builder(u"/Script/Test.SchemaBase", UObject::StaticClass());
    // Three int32 elements under one property: the schema must report 12 bytes, not the 4 of a
    // single element.
    base_builder.add(E::Prop::Dim(E::Prop::Int(u"Triple"), 3));
    UClass* base = base_builder.finish();
    // Scratch is a local variable of the function. It is a property of the function like Value,
    // but must not be listed among the parameters.
    E::FunctionBuilder(base, u"BaseFunction").param(E::Prop::Int(u"Value")).local(E::Prop::Int(u"Scratch")).finish();
    E::ClassBuilder builder(u"/Script/Test.SchemaSample", base);
    for (int i = 0; i < 200; ++i) builder.add(E::Prop::Int(u"P" + u16(std::to_string(i))));
    UClass* cls = builder.finish();
    // 20 parameters against a limit of 16. The last one listed is A15, at offset 15 * 4 = 60.
    E::FunctionBuilder wide(cls, u"Wide");
    for (int i = 0; i < 20; ++i) wide.param(E::Prop::Int(u"A" + u16(std::to_string(i))));
    wide.local(E::Prop::Int(u"Local"));
    UFunction* wide_function = wide.finish();
    const json one = parsed(VekMP::dump_class_schema_json(cls));
    EXPECT_EQ(one["kind"], "schema");
    // The functions of the class itself come before those of its base, so Wide is entry 0 and
    // BaseFunction entry 1.
    ASSERT_EQ(one["functions"].size(), 2u) << one["functions"].dump();
    const json& params = one["functions"][0]["params"];
    ASSERT_EQ(params.size(), 16u);
    EXPECT_EQ(params[15], json({{"name", "A15"}, {"type", "int32"}, {"offset", 60}, {"bytes", 4}}));
    // The byte size is that of the whole parameter block, including the four parameters cut from
    // the list.
    EXPECT_EQ(one["functions"][0]["bytes"], wide_function->GetParmsSize());
    EXPECT_EQ(one["functions"][1]["params"], json::array({{{"name", "Value"}, {"type", "int32"}, {"offset", 0}, {"bytes", 4}}}));
    EXPECT_EQ(one["properties"].size(), 128u);
    EXPECT_EQ(parsed(VekMP::dump_class_schema_json(base))["properties"],
              json::array({{{"name", "Triple"}, {"type", "int32"}, {"bytes", 12}}})) << "element size times ArrayDim";
    // With these, 72 functions can be reached: the 70 new ones, Wide and the inherited
    // BaseFunction. The list stops at 64.
    for (int i = 0; i < 70; ++i) E::FunctionBuilder(cls, u"F" + u16(std::to_string(i))).finish();
    EXPECT_EQ(parsed(VekMP::dump_class_schema_json(cls))["functions"].size(), 64u);
    // A class small enough to stay under the limits, so the inherited property is visible: Own
    // comes first and Triple from the base after it.
    UClass* few = E::ClassBuilder(u"/Script/Test.SchemaFew", base).add(E::Prop::Int(u"Own")).finish();
    const json inherited = parsed(VekMP::dump_class_schema_json(few));
    ASSERT_EQ(inherited["functions"].size(), 1u);
    ASSERT_EQ(inherited["properties"].size(), 2u);
    EXPECT_EQ(inherited["properties"][1]["name"], "Triple");

    E::ClassBuilder kinds(u"/Script/Test.SchemaKinds", UObject::StaticClass());
    // Weak, class and soft references share the label of a plain object reference. A byte keeps
    // its label even when it has an enum attached, while an enum property gets its own. Kinds
    // without a label, such as float, string, set and int64, give "other".
    const std::pair<E::PropertySpec, const char*> labels[] = {
        {E::Prop::Bool(u"a"), "bool"},        {E::Prop::Bitfield(u"b"), "bool"},
        {E::Prop::Int(u"c"), "int32"},        {E::Prop::Name(u"d"), "name"},
        {E::Prop::Object(u"e"), "object"},    {E::Prop::WeakObject(u"f"), "object"},
        {E::Prop::Class(u"g"), "object"},     {E::Prop::SoftObject(u"h"), "object"},
        {E::Prop::Array(u"i", E::Prop::Int(u"")), "array"},
        {E::Prop::Map(u"j", E::Prop::Name(u""), E::Prop::Int(u"")), "map"},
        {E::Prop::Struct(u"k", s), "struct"}, {E::Prop::Enum(u"l", e, E::Prop::Byte(u"")), "enum"},
        {E::Prop::Byte(u"m", e), "byte"},     {E::Prop::Byte(u"n"), "byte"},
        {E::Prop::Float(u"o"), "other"},      {E::Prop::Str(u"p"), "other"},
        {E::Prop::Set(u"q", E::Prop::Int(u"")), "other"}, {E::Prop::Int64(u"r"), "other"}};
    for (const auto& [spec, label] : labels) kinds.add(spec);
    UClass* kinds_class = kinds.finish();
    // The labels are read from the finished class through its default object, so each check runs
    // on a real property and not on the specification it was built from.
    for (const auto& [spec, label] : labels) {
        EXPECT_STREQ(VekMP::property_type_label(kinds_class->GetDefaultObject()->GetPropertyByNameInChain(std::u16string(spec.name).c_str())), label)
            << narrow(std::u16string(spec.name));
    }
}

// This function only escapes; it adds no surrounding quotes, which separates it from the quoting
// function tested earlier.
TEST(ReflectedObjectJsonText, TheEscaperKeepsTextButControlCharacters) {
    struct Case {
        std::u16string text, escaped;
    };
    // The characters 0x01 and 0x1f are removed, while the space at 0x20 and everything tested
    // above it, including 0x7f and non-Latin letters, pass unchanged. The comparison is made in
    // UTF-16, as narrowing would turn those letters into question marks.
    for (const Case& c : {Case{u"a\tb\nc\rd", u"a\\tb\\nc\\rd"}, Case{u"q\"\\", u"q\\\"\\\\"}, Case{u"x\x01y\x1fz", u"xyz"},
                          Case{u" \x7f\u00e9\u4e2d", u" \x7f\u00e9\u4e2d"}}) {
        EXPECT_EQ(VekMP::escape_json_text(c.text), c.escaped);
    }
}

}  // namespace
}  // namespace VekTest
