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

class EngineDiagnostics : public ::testing::Test, public EngineFixture {
protected:
    void SetUp() override { boot(); }
    std::u16string text_of(UObject* o, std::u16string_view name) {
        return property_value_text(o, Probe->FindPropertyByNameInChain(FName(name, FNAME_Find)), Probe->GetPropertiesSize());
    }
};

TEST_F(EngineDiagnostics, ValueTextByKind) {
    UObject* o = make(nullptr, u"Subject");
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
    EXPECT_EQ(text_of(o, u"bThird"), u"false");
    fields(o).set<FName>(u"Tag", FName(u"Walk"));
    EXPECT_EQ(text_of(o, u"Tag"), u"Walk");
    EXPECT_EQ(text_of(o, u"Target"), u"none");
    fields(o).set<UObject*>(u"Target", o);
    EXPECT_EQ(text_of(o, u"Target"), u"Probe /Game/Test.Subject");
    EXPECT_EQ(text_of(o, u"Location"), u"not-scalar");
    EXPECT_EQ(text_of(o, u"Big"), u"not-scalar");
    FProperty* count = Probe->FindPropertyByName(FName(u"Count"));
    EXPECT_EQ(property_value_text(o, count, count->GetOffset_Internal() + 3), u"unavailable");
    EXPECT_EQ(property_value_text(o, nullptr, 100), u"unavailable");

    std::u16string text;
    format_object_property_dump(text, o, u"probe", {u"Count", u"Missing", u"Level"});
    EXPECT_EQ(text, u"probe object=Probe /Game/Test.Subject\nprobe Count=-12 Missing=unavailable Level=200\n");
    o->MarkAsGarbage();
    text.clear();
    format_object_property_dump(text, o, u"probe", {u"Count"});
    EXPECT_EQ(text, u"probe object=none\n");
}

TEST_F(EngineDiagnostics, FunctionEntryParametersAndTheirCap) {
    std::vector<std::u16string> lines;
    set_mount_diagnostics_log_sink([&](std::u16string_view l) { lines.emplace_back(l); });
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
        name.push_back(static_cast<char16_t>(0x100 + i));
        many.param(E::Prop::Byte(name));
    }
    many.finish();
    describe_function_entry_parameters(o, u"Many");
    EXPECT_EQ(lines.size(), 34u);
    EXPECT_EQ(lines.back(), u"entry-parameter-cap");
    lines.clear();
    describe_function_entry_parameters(o, u"Nope");
    EXPECT_EQ(lines, std::vector<std::u16string>{u"entry-unavailable=Nope"});
    set_mount_diagnostics_log_sink({});
}

TEST_F(EngineDiagnostics, TrajectoryJsonAndCameraModifier) {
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
    auto* raw = static_cast<uint8*>(points.GetData());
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
    std::memcpy(raw + 32 + 24, &inf, sizeof(inf));
    EXPECT_EQ(format_trajectory_points_json(o, u"Trajectory"),
              u"[{\"x\":1.5,\"y\":-2,\"z\":0.125,\"rotZ\":90},{\"x\":null,\"y\":0,\"z\":0,\"rotZ\":null}]");
    points.ArrayNum = 17;
    EXPECT_FALSE(format_trajectory_points_json(o, u"Trajectory").has_value());
    points.ArrayNum = 2;
    EXPECT_FALSE(format_trajectory_points_json(nullptr, u"Trajectory").has_value());

    std::u16string text;
    WalkerTextContext context{&text, u"camera"};
    UClass* modifier = E::ClassBuilder(u"/Script/Test.CameraModifier", nullptr)
                           .add(E::Prop::Bool(u"bDisabled"))
                           .add(E::Prop::Float(u"Alpha"))
                           .add(E::Prop::Struct(u"Offset", E::vector_struct()))
                           .finish();
    UObject* m = make(modifier, u"Shake");
    fields(m).set<float>(u"Alpha", 0.5f);
    describe_camera_modifiers(context, m, 3);
    EXPECT_EQ(text, u"camera.modifier[3] object=CameraModifier /Game/Test.Shake\n"
                    u"camera.modifier[3] bDisabled=false bPendingDisable=unavailable Alpha=0.500000 AlphaInTime=unavailable AlphaOutTime=unavailable "
                    u"Priority=unavailable\n"
                    u"camera.modifier bDisabled=false\ncamera.modifier Alpha=0.500000\n");
}

TEST(EngineEscapes, TraceText) {
    std::u16string trace = u"x\u0007\"\u00e9\t";
    EXPECT_EQ(escape_trace_text(trace.data(), trace.size()), u"x?\\\"\u00e9\\t");
}

// A class path is found on the object's own class and at most 31 steps above it (32 classes), never
// on a class default object.
TEST_F(EngineDiagnostics, ClassPathWalksAtMost32Classes) {
    std::vector<UClass*> chain{E::ClassBuilder(u"/Script/Test.Chain0", nullptr).finish()};
    for (int i = 1; i <= 32; ++i) {
        const std::string n = std::to_string(i);
        chain.push_back(E::ClassBuilder(u"/Script/Test.Chain" + std::u16string(n.begin(), n.end()), chain.back()).finish());
    }
    UObject* o = make(chain.back(), u"Deep");
    EXPECT_TRUE(is_object_of_class_path(o, u"/Script/Test.Chain32"));
    EXPECT_TRUE(is_object_of_class_path(o, u"/Script/Test.Chain1")) << "31 steps above";
    EXPECT_FALSE(is_object_of_class_path(o, u"/Script/Test.Chain0")) << "32 steps above: the 33rd class";
    EXPECT_FALSE(is_object_of_class_path(chain.back()->GetDefaultObject(), u"/Script/Test.Chain32"));
}

}  // namespace
