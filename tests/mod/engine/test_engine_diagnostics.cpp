// Diagnostic text of reflected values, describers, function parameter listings and escapers.
#include <cmath>
#include <string>
#include <vector>

#include "engine_fixture.hpp"
#include "mod/engine/engine_calls.hpp"
#include "mod/engine/engine_diagnostics.hpp"
#include "mod/engine/engine_objects.hpp"

using namespace VekTest;
using namespace VekMP;

namespace {

// Builds small reflected classes, structs and functions at run time, fills objects or raw bytes
// with known values, and compares the exact text that the diagnostic functions make of them. That
// text arrives in three ways: as a returned string, appended to a caller's buffer (directly or
// through a context that points to it), or line by line through the log sink. Buffers are only
// appended to, so a test that dumps twice clears its text in between. A sink that captures a local
// vector is reset before that vector goes out of scope.
class EngineDiagnostics : public ::testing::Test, public EngineFixture {
protected:
    void SetUp() override { boot(); }
    // The class's full property size is the bound here, so a property of Probe always fits.
    // FNAME_Find does not create names: a misspelt name finds no property, and the result is
    // "unavailable" instead of a crash.
    std::u16string text_of(UObject* o, std::u16string_view name) {
        return property_value_text(o, Probe->FindPropertyByNameInChain(FName(name, FNAME_Find)), Probe->GetPropertiesSize());
    }
};

TEST_F(EngineDiagnostics, ValueTextByKind) {
    UObject* o = make(nullptr, u"Subject");
    // A non-finite number gets a fixed word, so the text does not depend on how the C library
    // prints NaN.
    fields(o).set<float>(u"Speed", std::nanf(""));
    EXPECT_EQ(text_of(o, u"Speed"), u"NONFINITE");
    fields(o).set<float>(u"Speed", 1.5f);
    EXPECT_EQ(text_of(o, u"Speed"), u"1.500000");
    fields(o).set<uint8>(u"Level", 200);
    EXPECT_EQ(text_of(o, u"Level"), u"200");
    fields(o).set<int32>(u"Count", -12);
    EXPECT_EQ(text_of(o, u"Count"), u"-12");
    fields(o).set_bool(u"bSecond", true);
    EXPECT_EQ(text_of(o, u"bSecond"), u"true");
    // Only bSecond was set: its neighbour must still read false, so one flag's value must not show
    // up in another's.
    EXPECT_EQ(text_of(o, u"bThird"), u"false");
    fields(o).set<FName>(u"Tag", FName(u"Walk"));
    EXPECT_EQ(text_of(o, u"Tag"), u"Walk");
    // A null reference is a valid value and reads "none"; "unavailable" is kept for a value that
    // cannot be read at all.
    EXPECT_EQ(text_of(o, u"Target"), u"none");
    fields(o).set<UObject*>(u"Target", o);
    EXPECT_EQ(text_of(o, u"Target"), u"Probe /Game/Test.Subject");
    // The property exists and fits, but its kind has no one-value text. The word differs from
    // "unavailable" so that a reader of the log can tell the two cases apart.
    EXPECT_EQ(text_of(o, u"Location"), u"not-scalar");
    EXPECT_EQ(text_of(o, u"Big"), u"not-scalar");
    FProperty* count = Probe->FindPropertyByName(FName(u"Count"));
    // The bound is the size of the block from its start, and the whole value must lie inside it.
    // An int32 takes 4 bytes, so a block that ends 3 bytes after the property's offset cuts off
    // the last one.
    EXPECT_EQ(property_value_text(o, count, count->GetOffset_Internal() + 3), u"unavailable");
    EXPECT_EQ(property_value_text(o, nullptr, 100), u"unavailable");

    std::u16string text;
    // A name the class lacks keeps its place in the line as "unavailable", and the names after it
    // are still read.
    format_object_property_dump(text, o, u"probe", {u"Count", u"Missing", u"Level"});
    EXPECT_EQ(text, u"probe object=Probe /Game/Test.Subject\nprobe Count=-12 Missing=unavailable Level=200\n");
    o->MarkAsGarbage();
    text.clear();
    // A garbage object ends the dump after its first line: Count is not read, although the memory
    // is still there.
    format_object_property_dump(text, o, u"probe", {u"Count"});
    EXPECT_EQ(text, u"probe object=none\n");
}

TEST_F(EngineDiagnostics, FunctionEntryParametersAndTheirCap) {
    std::vector<std::u16string> lines;
    set_mount_diagnostics_log_sink([&](std::u16string_view l) { lines.emplace_back(l); });
    // The class pointer takes bytes 0 to 7 and the bool byte 8. That makes 9 bytes, rounded up to
    // the pointer's alignment of 8, hence parms=16. The return value is built without a name and
    // is listed as ReturnValue.
    E::FunctionBuilder(Probe, u"Activate").param(E::Prop::Class(u"AbilityClass", nullptr)).ret(E::Prop::Bool(u"")).finish();
    UObject* o = make();
    describe_function_entry_parameters(o, u"Activate");
    EXPECT_EQ(lines, (std::vector<std::u16string>{u"entry=/Script/Test.Probe:Activate parms=16",
                                                  u" entry-parameter=AbilityClass offset=0 size=8 fits=true",
                                                  u" entry-parameter=ReturnValue offset=8 size=1 fits=true"}));
    lines.clear();
    E::FunctionBuilder many(Probe, u"Many");
    for (int i = 0; i < 33; ++i) {
        std::u16string name(u"B");
        // A different last character for each i gives 33 distinct parameter names.
        name.push_back(static_cast<char16_t>(0x100 + i));
        many.param(E::Prop::Byte(name));
    }
    many.finish();
    describe_function_entry_parameters(o, u"Many");
    // One line for the entry, 32 for parameters and one for the cap: 1 + 32 + 1 = 34. The 33rd
    // parameter is replaced by the cap line, so a cut listing can be told from a complete one.
    EXPECT_EQ(lines.size(), 34u);
    EXPECT_EQ(lines.back(), u"entry-parameter-cap");
    lines.clear();
    describe_function_entry_parameters(o, u"Nope");
    EXPECT_EQ(lines, std::vector<std::u16string>{u"entry-unavailable=Nope"});
    // The sink holds a reference to the local vector, so it must be gone before the test returns.
    // The checks above are EXPECTs, which do not return early and so cannot skip this.
    set_mount_diagnostics_log_sink({});
}

TEST_F(EngineDiagnostics, TrajectoryJsonAndCameraModifier) {
    // This struct only proves the layout used below: three doubles fill bytes 0 to 23 and the
    // float starts at 24. The array itself holds the raw 32-byte sample.
    UScriptStruct* point = E::StructBuilder(u"/Script/Test.TrajectoryPoint")
                               .add(E::Prop::Struct(u"Position", E::vector_struct()))
                               .add(E::Prop::Float(u"RotZ"))
                               .finish();
    // Pad the point to 32 bytes as the engine's trajectory sample is.
    ASSERT_LE(point->GetPropertiesSize(), 32);
    UScriptStruct* sample = E::StructBuilder(u"/Script/Test.TrajectorySample")
                                .add(E::Prop::Dim(E::Prop::Byte(u"Raw"), 32))
                                .finish();
    UClass* holder = E::ClassBuilder(u"/Script/Test.Mover", nullptr).add(E::Prop::Array(u"Trajectory", E::Prop::Struct(u"", sample))).finish();
    UObject* o = make(holder);
    auto& points = fields(o).ref<FScriptArray>(u"Trajectory");
    points.Add(2, 32);
    // The data pointer is taken after Add, since growing the array may move its memory. The second
    // sample is never written before the first check, which expects it to read as zeros.
    auto* raw = static_cast<uint8*>(points.GetData());
    // These values are exact in binary, so the shortest decimal text can be compared character for
    // character.
    double p0[3] = {1.5, -2, 0.125};
    std::memcpy(raw, p0, sizeof(p0));
    float yaw = 90;
    std::memcpy(raw + 24, &yaw, 4);
    EXPECT_EQ(format_trajectory_points_json(o, u"Trajectory"),
              u"[{\"x\":1.5,\"y\":-2,\"z\":0.125,\"rotZ\":90},{\"x\":0,\"y\":0,\"z\":0,\"rotZ\":0}]");
    // Garbage that is not a finite number still gives valid JSON.
    const double nan = std::nan("");
    const float inf = INFINITY;
    std::memcpy(raw + 32, &nan, sizeof(nan));
    // The second sample starts at byte 32, so its rotation is at 32 + 24 = 56. JSON has no NaN or
    // infinity; only the two damaged fields become null and the rest of the point is kept.
    std::memcpy(raw + 32 + 24, &inf, sizeof(inf));
    EXPECT_EQ(format_trajectory_points_json(o, u"Trajectory"),
              u"[{\"x\":1.5,\"y\":-2,\"z\":0.125,\"rotZ\":90},{\"x\":null,\"y\":0,\"z\":0,\"rotZ\":null}]");
    const int32 capacity = points.ArrayMax;
    // Only the header is changed. Seventeen samples would span 544 bytes while two, 64 bytes, were
    // added, so the refusal has to come before any element is read.
    points.ArrayNum = 17;
    points.ArrayMax = 32;  // a capacity that would allow it: the count alone refuses
    EXPECT_FALSE(format_trajectory_points_json(o, u"Trajectory").has_value());
    // The true count and capacity go back in, so whatever handles the array later does not act on
    // the forged ones.
    points.ArrayNum = 2;
    points.ArrayMax = capacity;
    EXPECT_FALSE(format_trajectory_points_json(nullptr, u"Trajectory").has_value());

    std::u16string text;
    WalkerTextContext context{&text, u"camera"};
    // The class has just two of the fixed names the describer asks for, plus a struct, so found,
    // missing and non-scalar properties all occur in one dump.
    UClass* modifier = E::ClassBuilder(u"/Script/Test.CameraModifier", nullptr)
                           .add(E::Prop::Bool(u"bDisabled"))
                           .add(E::Prop::Float(u"Alpha"))
                           .add(E::Prop::Struct(u"Offset", E::vector_struct()))
                           .finish();
    UObject* m = make(modifier, u"Shake");
    fields(m).set<float>(u"Alpha", 0.5f);
    describe_camera_modifiers(context, m, 3);
    // The index 3 appears only in the label of the first two lines. The fixed names share one line
    // with gaps shown as "unavailable"; then the class's own properties follow, one per line, and
    // the Offset struct is left out there.
    EXPECT_EQ(text, u"camera.modifier[3] object=CameraModifier /Game/Test.Shake\n"
                    u"camera.modifier[3] bDisabled=false bPendingDisable=unavailable Alpha=0.500000 AlphaInTime=unavailable AlphaOutTime=unavailable "
                    u"Priority=unavailable\n"
                    u"camera.modifier bDisabled=false\ncamera.modifier Alpha=0.500000\n");
}

TEST_F(EngineDiagnostics, DoublesAndLocalsAndParametersPastTheBlock) {
    UObject* o = make(nullptr, u"Subject");
    fields(o).set<double>(u"Precise", 0.125);
    EXPECT_EQ(text_of(o, u"Precise"), u"0.125000");
    fields(o).set<double>(u"Precise", std::nan(""));
    EXPECT_EQ(text_of(o, u"Precise"), u"NONFINITE");

    std::vector<std::u16string> lines;
    set_mount_diagnostics_log_sink([&](std::u16string_view l) { lines.emplace_back(l); });
    // The local sits between the two parameters to show that it is passed over without ending the
    // listing: three lines come out, the entry and two parameters.
    UFunction* f = E::FunctionBuilder(Probe, u"Mount").param(E::Prop::Int(u"Slot")).local(E::Prop::Int(u"Scratch")).param(E::Prop::Int(u"Last")).finish();
    // Slot ends at byte 4 and still fits in 6. Last cannot start before byte 4, so it ends at 8 or
    // later. It is still listed, marked as not fitting.
    f->SetParmsSize(6);  // "Last" no longer fits
    describe_function_entry_parameters(o, u"Mount");
    // Reset before the ASSERT below, which would leave the test on failure with the sink still
    // pointing at the local vector.
    set_mount_diagnostics_log_sink({});
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[1], u" entry-parameter=Slot offset=0 size=4 fits=true");
    // The first 27 characters stop inside the word "offset", so the test does not depend on where
    // the builder places Last after a local.
    EXPECT_EQ(lines[2].substr(0, 27), u" entry-parameter=Last offse");
    EXPECT_EQ(lines[2].substr(lines[2].size() - 11), u" fits=false");
}

// The locomotion module's values and its speeds: only for the module's class, at most 16 floats.
TEST_F(EngineDiagnostics, LocomotionModuleAndItsSpeeds) {
    UClass* module = E::ClassBuilder(u"/Script/Vek.DataModule_Locomotion", nullptr)
                         .add(E::Prop::Float(u"m_WalkSpeed"))
                         .add(E::Prop::Byte(u"m_Stance"))
                         .add(E::Prop::Array(u"m_MaxSpeeds", E::Prop::Float(u"")))
                         .finish();
    UClass* other = E::ClassBuilder(u"/Script/Vek.DataModule_Other", nullptr).add(E::Prop::Array(u"m_MaxSpeeds", E::Prop::Int(u""))).finish();
    UObject* m = make(module, u"Loco");
    fields(m).set<float>(u"m_WalkSpeed", 2.5f);
    auto& speeds = fields(m).ref<FScriptArray>(u"m_MaxSpeeds");
    speeds.Add(2, 4);
    static_cast<float*>(speeds.GetData())[0] = 150.0f;
    static_cast<float*>(speeds.GetData())[1] = 600.0f;
    std::u16string text;
    WalkerTextContext context{&text, u"module[0]"};
    dump_locomotion_data_module(context, m, 0);
    EXPECT_NE(text.find(u"module[0].locomotion object=DataModule_Locomotion /Game/Test.Loco\n"), std::u16string::npos) << std::string(text.begin(), text.end());
    EXPECT_NE(text.find(u"module[0].locomotion m_RequestedWalkSpeed=unavailable m_WalkSpeed=2.500000 m_Stance=0 "), std::u16string::npos);
    EXPECT_NE(text.find(u"module[0].maxSpeed[0]=150.000000\nmodule[0].maxSpeed[1]=600.000000\n"), std::u16string::npos);
    // Seventeen speeds are not listed at all.
    speeds.Add(15, 4);
    // The dump appends, so without this the speed lines of the first dump would still be found.
    // The array now holds 2 + 15 = 17 entries, one over the limit, and the list is dropped whole,
    // not cut to 16.
    text.clear();
    dump_locomotion_data_module(context, m, 0);
    EXPECT_EQ(text.find(u"maxSpeed["), std::u16string::npos);
    // Another class: nothing.
    UObject* o = make(other, u"Other");
    // The array has an entry, so the empty text comes from the class check and not from having
    // nothing to list.
    fields(o).ref<FScriptArray>(u"m_MaxSpeeds").Add(1, 4);
    text.clear();
    dump_locomotion_data_module(context, o, 0);
    EXPECT_TRUE(text.empty());
}

// A module class with integer speeds lists its values but no speeds.
TEST_F(EngineDiagnostics, LocomotionSpeedsOnlyOfFloats) {
    // An int32 is as wide as a float, so the element size cannot tell them apart. The element's
    // type has to be checked, or integer bits would be printed as speeds.
    UClass* module = E::ClassBuilder(u"/Script/Vek.DataModule_Locomotion", nullptr).add(E::Prop::Array(u"m_MaxSpeeds", E::Prop::Int(u""))).finish();
    UObject* m = make(module, u"Loco");
    fields(m).ref<FScriptArray>(u"m_MaxSpeeds").Add(1, 4);
    std::u16string text;
    WalkerTextContext context{&text, u"module[0]"};
    dump_locomotion_data_module(context, m, 0);
    EXPECT_NE(text.find(u"module[0].locomotion object="), std::u16string::npos);
    EXPECT_EQ(text.find(u"maxSpeed["), std::u16string::npos);
}

// An active effect's entry is handed on only when the element's "Spec" member has its struct's size;
// its inhibited flag follows.
TEST_F(EngineDiagnostics, ActiveEffectSpecAndInhibitedFlag) {
    UScriptStruct* spec = E::StructBuilder(u"/Script/GameplayAbilities.GameplayEffectSpec").add(E::Prop::Float(u"Level")).finish();
    UScriptStruct* small = E::StructBuilder(u"/Script/Test.SmallSpec").add(E::Prop::Byte(u"B")).finish();
    UScriptStruct* element = E::StructBuilder(u"/Script/GameplayAbilities.ActiveGameplayEffect")
                                 .add(E::Prop::Struct(u"Spec", spec))
                                 .add(E::Prop::Bool(u"bIsInhibited"))
                                 .finish();
    // The entry is plain memory laid out by the struct, with no object around it; offsets are
    // taken from the reflected properties.
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(element->GetPropertiesSize()), 0);
    bytes[static_cast<std::size_t>(element->FindPropertyByName(FName(u"bIsInhibited"))->GetOffset_Internal())] = 1;
    std::u16string text;
    std::vector<std::pair<const void*, std::u16string>> described;
    // The callback copies the label into a string of its own, because a view need not outlive the
    // call. It writes nothing to the text, so the text checked below holds only the inhibited
    // line.
    ActiveEffectContext context{element, spec, &text, u"effects",
                                [&](const void* s, const UStruct*, std::u16string_view label) { described.emplace_back(s, std::u16string(label)); }};
    describe_active_gameplay_effect(context, bytes.data(), 3);
    ASSERT_EQ(described.size(), 1u);
    EXPECT_EQ(described[0].first, bytes.data() + element->FindPropertyByName(FName(u"Spec"))->GetOffset_Internal());
    EXPECT_EQ(described[0].second, u"effects[3]");
    EXPECT_EQ(text, u"effects inhibited=true\n");
    // The element's Spec holds a float of 4 bytes while this struct has a single byte. On a
    // mismatch the callback still runs, but with a null pointer, so a describer must accept null.
    context.spec_struct = small;
    describe_active_gameplay_effect(context, bytes.data(), 4);
    ASSERT_EQ(described.size(), 2u);
    EXPECT_EQ(described[1].first, nullptr) << "a spec of another size";
}

TEST_F(EngineDiagnostics, TrajectoryCapacityBounds) {
    UScriptStruct* sample = E::StructBuilder(u"/Script/Test.TrajectorySample").add(E::Prop::Dim(E::Prop::Byte(u"Raw"), 32)).finish();
    UClass* holder = E::ClassBuilder(u"/Script/Test.Mover", nullptr).add(E::Prop::Array(u"Trajectory", E::Prop::Struct(u"", sample))).finish();
    UObject* o = make(holder);
    auto& points = fields(o).ref<FScriptArray>(u"Trajectory");
    points.Add(2, 32);
    const int32 max = points.ArrayMax;
    points.ArrayMax = 1;
    EXPECT_FALSE(format_trajectory_points_json(o, u"Trajectory").has_value()) << "capacity below the count";
    points.ArrayMax = 65;
    EXPECT_FALSE(format_trajectory_points_json(o, u"Trajectory").has_value()) << "capacity above 64";
    // The accepted end of the range. Only the header says 64; reading goes by the count of 2, so
    // the smaller real allocation is not overrun.
    points.ArrayMax = 64;
    EXPECT_TRUE(format_trajectory_points_json(o, u"Trajectory").has_value());
    points.ArrayMax = max;
}

TEST_F(EngineDiagnostics, CameraModifierWalksAtMost96Properties) {
    E::ClassBuilder builder(u"/Script/Test.BusyModifier", nullptr);
    for (int i = 0; i < 100; ++i) {
        std::u16string name(u"F");
        name.push_back(static_cast<char16_t>(0x100 + i));
        builder.add(E::Prop::Float(name));
    }
    UObject* m = make(builder.finish(), u"Busy");
    std::u16string text;
    WalkerTextContext context{&text, u"camera"};
    describe_camera_modifiers(context, m, 0);
    std::size_t lines = 0;
    // The leading newline ties a match to the start of a line, and the blank after "modifier"
    // leaves out the indexed "camera.modifier[0]" lines. Only the lines of the property walk are
    // counted: 96 of the 100 floats.
    for (std::size_t at = text.find(u"\ncamera.modifier "); at != std::u16string::npos; at = text.find(u"\ncamera.modifier ", at + 1)) ++lines;
    EXPECT_EQ(lines, 96u);
}

TEST(EngineEscapes, TraceText) {
    std::u16string trace = u"x\u0007\"\u00e9\t";
    // Five characters become seven: the bell control character turns into a question mark, the
    // quote and the tab each become a backslash pair, and the accented letter passes unchanged.
    EXPECT_EQ(escape_trace_text(trace.data(), trace.size()), u"x?\\\"\u00e9\\t");
}

// A class path is found on the object's own class and at most 31 steps above it (32 classes), never
// on a class default object.
TEST_F(EngineDiagnostics, ClassPathWalksAtMost32Classes) {
    std::vector<UClass*> chain{E::ClassBuilder(u"/Script/Test.Chain0", nullptr).finish()};
    // Each class derives from the one before it, which gives 33 classes. Seen from Chain32, Chain1
    // is the 32nd class visited and Chain0 the 33rd, so the two checks below stand on either side
    // of the limit.
    for (int i = 1; i <= 32; ++i) {
        const std::string n = std::to_string(i);
        chain.push_back(E::ClassBuilder(u"/Script/Test.Chain" + std::u16string(n.begin(), n.end()), chain.back()).finish());
    }
    UObject* o = make(chain.back(), u"Deep");
    EXPECT_TRUE(is_object_of_class_path(o, u"/Script/Test.Chain32"));
    EXPECT_TRUE(is_object_of_class_path(o, u"/Script/Test.Chain1")) << "31 steps above";
    EXPECT_FALSE(is_object_of_class_path(o, u"/Script/Test.Chain0")) << "32 steps above: the 33rd class";
    // The path is that of the default object's own class, so the walk's length plays no part in
    // this refusal.
    EXPECT_FALSE(is_object_of_class_path(chain.back()->GetDefaultObject(), u"/Script/Test.Chain32"));
}

}  // namespace
