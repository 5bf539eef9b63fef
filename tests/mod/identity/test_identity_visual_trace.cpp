// The identity visual trace: off, signatures per scope and player, generator fields, escaping and
// what the signature holds.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "mod/engine/engine_objects.hpp"
#include "mod/identity/identity_visual_trace.hpp"
#include "modhost/engine.hpp"
#include "sim/content/content.hpp"
#include "sim/sim_world.hpp"

using namespace VekMP;

namespace {

// Each test starts with an enabled trace whose folder is empty. It appends through
// append_identity_visual_trace and then reads the file back with lines(), so the checks see what
// reached the disk and not some state in memory. googletest builds a new fixture for each test, so
// the trace is new each time as well.
class VisualTrace : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps test processes that run at the same time out of each other's
        // folder. Tests in one process share the name, which is why the folder is emptied before
        // use as well as in TearDown.
        folder = std::filesystem::temp_directory_path() / ("vek-identity-trace-" + std::to_string(::getpid()));
        std::filesystem::remove_all(folder);
        std::filesystem::create_directories(folder);
        trace.folder = folder;
        trace.enabled = true;
    }
    void TearDown() override { std::filesystem::remove_all(folder); }
    // A file that does not exist gives an empty vector, because getline fails at once on a stream
    // that did not open. A test must therefore check the line count before it indexes the result.
    std::vector<std::string> lines() const {
        std::ifstream in(folder / kIdentityVisualTraceFile);
        std::vector<std::string> out;
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }
    std::filesystem::path folder;
    IdentityVisualTrace trace;
};

TEST_F(VisualTrace, WritesAChangedSignatureOncePerScopeAndPlayer) {
    // The values come out in this order: player 4, skin 1, body 11, head 2, armor 3, then the
    // stage text. That text carries a quote and a control character on purpose: the quote must
    // come out with a backslash, and the \x01 as a question mark.
    IdentityTraceSubject remote{4, 1, 11, 2, 3, u"applied \"now\"\x01"};
    append_identity_visual_trace(trace, remote, "remote", "mesh-ready", nullptr, nullptr, nullptr, nullptr, 1234567.8, 9);
    // Only the time and the tick differ from the call before, and no line comes of it. Neither is
    // part of the signature, so calling this on every tick does not fill the file.
    append_identity_visual_trace(trace, remote, "remote", "mesh-ready", nullptr, nullptr, nullptr, nullptr, 2000000, 10);
    append_identity_visual_trace(trace, remote, "local", "mesh-ready", nullptr, nullptr, nullptr, nullptr, 2000000, 10);
    remote.armor = 4;
    // Armor 3 became 4, so the remote signature differs and a line is due, although the same
    // player had a local line in between.
    append_identity_visual_trace(trace, remote, "remote", "mesh-ready", nullptr, nullptr, nullptr, nullptr, 2000000, 11);
    // An empty scope and an empty stage are each written as "unknown", and that pair counts as a
    // scope of its own.
    append_identity_visual_trace(trace, remote, "", "", nullptr, nullptr, nullptr, nullptr, 2000000, 11);
    const auto written = lines();
    // Five calls leave four lines, since the second one is dropped. ASSERT ends the test here on a
    // wrong count, before the indexing below could run past the end.
    ASSERT_EQ(written.size(), 4u);
    // The time in six significant digits; text escaped; the addresses (0 for none).
    EXPECT_EQ(written[0].rfind("{\"timeMs\":1.23457e+06,\"tick\":9,\"scope\":\"remote\",\"stage\":\"mesh-ready\",\"playerId\":4,"
                               "\"skinCatalog\":1,\"bodyCatalog\":11,\"headCatalog\":2,\"armorCatalog\":3,"
                               "\"appearanceStage\":\"applied \\\"now\\\"?\",\"generatorPtr\":\"0x0\",",
                               0),
              0u)
        << written[0];
    // Without a generator the flag is null, not false. The closing brace in the pattern also pins
    // isPlayer as the last field of the line.
    EXPECT_NE(written[0].find("\"isPlayer\":null}"), std::string::npos) << written[0];
    EXPECT_NE(written[1].find("\"scope\":\"local\""), std::string::npos);
    EXPECT_NE(written[2].find("\"armorCatalog\":4"), std::string::npos);
    EXPECT_NE(written[3].find("\"scope\":\"unknown\",\"stage\":\"unknown\""), std::string::npos);
}

TEST_F(VisualTrace, OffWritesNothingAndOnKeepsWhatTheFileHeld) {
    trace.enabled = false;
    append_identity_visual_trace(trace, {}, "local", "applied-prebaked", nullptr, nullptr, nullptr, nullptr, 5, 1);
    EXPECT_FALSE(std::filesystem::exists(folder / kIdentityVisualTraceFile));
    // The file only grows: a large one is appended to, never moved aside.
    const std::filesystem::path path = folder / kIdentityVisualTraceFile;
    // The temporary stream closes at the end of this statement, so the text is on disk before the
    // trace opens the file. 0x80001 is 524289 characters, one more than 512 KiB.
    std::ofstream(path) << std::string(0x80001, 'x') << "\n";
    trace.enabled = true;
    // These are the same arguments as in the call made while the trace was off. That the line is
    // written now shows that the disabled call did not remember its signature; otherwise this one
    // would be dropped as a repeat.
    append_identity_visual_trace(trace, {}, "local", "applied-prebaked", nullptr, nullptr, nullptr, nullptr, 5, 1);
    const auto written = lines();
    ASSERT_EQ(written.size(), 2u);
    EXPECT_EQ(written[0].size(), 0x80001u);
    EXPECT_EQ(written[1].rfind("{\"timeMs\":5,", 0), 0u) << written[1];
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(path.string() + ".prev")));
}

// The generator's fields: names of what it is bound to, its face name (escaped), its paths; the
// signature holds the face name and the generated mesh but not the prebaked name or the paths, and
// each scope and player keeps its own.
TEST_F(VisualTrace, GeneratorFieldsAndWhatTheSignatureHolds) {
    VekSim::SimWorld world(VekSim::WorldOptions{5, 1});
    world.load_map();
    namespace E = RC::Unreal::Engine;
    using RC::Unreal::UObject;
    RC::Unreal::UClass* visuals = E::ClassBuilder(u"/Script/Test.TraceVisualsComponent", nullptr)
                          .add(E::Prop::Str(u"m_faceName"))
                          .add(E::Prop::Str(u"m_PrebakedMeshName"))
                          .add(E::Prop::Bool(u"m_IsPlayer"))
                          .add(E::Prop::Object(u"m_charDef", nullptr))
                          .add(E::Prop::Object(u"m_currentVisualsDefinition", nullptr))
                          .add(E::Prop::Object(u"m_CustomizableObjectInstance", nullptr))
                          .add(E::Prop::SoftObject(u"m_CustomizableObject"))
                          .add(E::Prop::SoftObject(u"m_gtoPtr"))
                          .add(E::Prop::SoftObject(u"m_BakedSkeletalMesh"))
                          .finish();
    UObject* object = RC::Unreal::NewObject(E::find_or_create_package(u"/Game/Mutable/MO_Trace"),
                                            VekSim::find_class(u"/Script/CustomizableObject.CustomizableObject"), RC::Unreal::FName(u"MO_Trace"));
    UObject* instance = RC::Unreal::NewObject(E::find_or_create_package(u"/Engine/Transient"),
                                              VekSim::find_class(u"/Script/CustomizableObject.CustomizableObjectInstance"));
    // The generator's own m_CustomizableObjectInstance and m_CustomizableObject stay unset, so the
    // boundMutablePath expected below can only be found through this link on the instance passed
    // as an argument.
    E::fields(instance).set<UObject*>(u"CustomizableObject", object);
    UObject* generator = RC::Unreal::NewObject(E::find_or_create_package(u"/Engine/Transient"), visuals);
    ASSERT_TRUE(set_string_property(generator, u"m_faceName", u"Face \"A\""));
    ASSERT_TRUE(set_string_property(generator, u"m_PrebakedMeshName", u"SK_One"));
    RC::Unreal::UClass* mesh_class = VekSim::find_class(u"/Script/Engine.SkeletalMesh");
    UObject* mesh = RC::Unreal::NewObject(E::find_or_create_package(u"/Game/Generated/SK_Trace"), mesh_class, RC::Unreal::FName(u"SK_Trace"));
    const IdentityTraceSubject player{3, 0, 80, 0, 0, u"applied"};
    // Scope, stage, time and tick are fixed here, so a new line can only come from the subject,
    // the shown mesh or a property changed on the generator.
    const auto append = [&](const IdentityTraceSubject& who, UObject* shown) {
        append_identity_visual_trace(trace, who, "remote", "applied", generator, instance, nullptr, shown, 5, 1);
    };
    append(player, mesh);
    // Another prebaked name or GTO path alone: the same signature.
    ASSERT_TRUE(set_string_property(generator, u"m_PrebakedMeshName", u"SK_Two"));
    ASSERT_TRUE(set_soft_object_reference_property_by_name(generator, u"m_gtoPtr", object, u"/Game/Mutable/MO_Trace.MO_Trace"));
    append(player, mesh);
    ASSERT_TRUE(set_string_property(generator, u"m_faceName", u"Face B"));
    // The new face name makes a line due, and that line reads all fields afresh: it also carries
    // SK_Two and the GTO path, whose own change wrote nothing.
    append(player, mesh);
    append(IdentityTraceSubject{4, 0, 80, 0, 0, u"applied"}, mesh);
    // The pointer stays non-null, but an object marked as garbage is treated as no mesh. That
    // changes player 3's signature, so the next call writes a line with empty mesh fields.
    mesh->MarkAsGarbage();
    append(player, mesh);
    const auto written = lines();
    // Five appends give four lines: the first, Face B, player 4 and the lost mesh. The one after
    // the prebaked name and GTO path changed is missing.
    ASSERT_EQ(written.size(), 4u);
    EXPECT_NE(written[0].find("\"faceName\":\"Face \\\"A\\\"\",\"prebakedName\":\"SK_One\""), std::string::npos) << written[0];
    EXPECT_NE(written[0].find("\"generatedMeshPath\":\"/Game/Generated/SK_Trace.SK_Trace\""), std::string::npos) << written[0];
    EXPECT_NE(written[0].find("\"boundMutablePath\":\"/Game/Mutable/MO_Trace.MO_Trace\""), std::string::npos) << written[0];
    // m_IsPlayer was never set, so a generator that has the property reports false, unlike the
    // null written when there is no generator.
    EXPECT_NE(written[0].find("\"isPlayer\":false}"), std::string::npos) << written[0];
    EXPECT_NE(written[1].find("\"faceName\":\"Face B\",\"prebakedName\":\"SK_Two\""), std::string::npos) << written[1];
    EXPECT_NE(written[1].find("\"gtoPath\":\"/Game/Mutable/MO_Trace.MO_Trace\""), std::string::npos) << written[1];
    EXPECT_NE(written[2].find("\"playerId\":4"), std::string::npos) << written[2];
    EXPECT_NE(written[3].find("\"generatedMesh\":\"\",\"generatedMeshPath\":\"\""), std::string::npos) << written[3];
}

}  // namespace
