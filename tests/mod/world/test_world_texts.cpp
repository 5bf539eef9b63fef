// Server 3D texts: the checks of the upsert and destroy events, ownership and the client limit,
// and the text-render components on the simulated pawn (range, facing, rebuild, removal).
#include <gtest/gtest.h>

#include "mod/world/state/world_texts.hpp"
#include "sim/sim_world.hpp"

namespace {

using namespace VekMP;
using RC::Unreal::UObject;
namespace E = RC::Unreal::Engine;
using Args = std::vector<Net::EventArgument>;

// Fills the eleven upsert arguments in order: id, text, x, y, z, range, scale, then four colour
// integers starting with red. Positions and range are in metres. The id, scale and red are taken
// as EventArgument so that a case can pass a value of the wrong type, and the colours are spelled
// std::int64_t because a colour sent as a double is rejected.
Args text_args(Net::EventArgument id, double x = 0, double range = 10, Net::EventArgument scale = 1.0,
               Net::EventArgument red = std::int64_t{255}) {
    return {id, std::string("Gate"), x, 0.0, 0.0, range, scale, red, std::int64_t{255}, std::int64_t{255}, std::int64_t{255}};
}

class WorldTextsTest : public ::testing::Test {
protected:
    void upsert(const std::string& resource, const Args& args) {
        upsert_world_text(Texts, resource, args, [this](std::string_view line) { Lines.emplace_back(line); });
    }
    // An empty result means nothing was logged, which the case tables read as accepted. Lines has
    // to be cleared before each case, or an earlier rejection would be taken for the current one.
    std::string last_line() const { return Lines.empty() ? std::string() : Lines.back(); }
    WorldTexts Texts;
    std::vector<std::string> Lines;
};

TEST_F(WorldTextsTest, PayloadChecks) {
    const std::string invalid = "server Lua 3D text rejected: invalid payload";
    struct Case {
        const char* what;
        Args args;
        std::string line;  // empty: accepted
    };
    // Ids travel as decimal strings. 18446744073709551615 is the largest 64-bit value and is
    // accepted; one more has to be refused, not wrapped round to 0. Other cases sit just past a
    // limit, such as scale 5.01 or colour 256.
    const Case cases[] = {
        {"id 0", text_args(std::string("0")), invalid},
        {"id with a letter", text_args(std::string("007x")), invalid},
        {"empty id", text_args(std::string("")), invalid},
        {"21 digits", text_args(std::string("100000000000000000000")), invalid},
        {"2^64", text_args(std::string("18446744073709551616")), invalid},
        {"numeric id", text_args(std::int64_t{5}), invalid},
        {"colour as a double", text_args(std::string("1"), 0, 10, 1.0, 255.0), invalid},
        {"colour 256", text_args(std::string("1"), 0, 10, 1.0, std::int64_t{256}), invalid},
        {"colour -1", text_args(std::string("1"), 0, 10, 1.0, std::int64_t{-1}), invalid},
        {"range below 1 m", text_args(std::string("1"), 0, 0.5), invalid},
        {"scale above 5", text_args(std::string("1"), 0, 10, 5.01), invalid},
        {"x beyond 1000 km", text_args(std::string("1"), 1000001), invalid},
        {"2^64 - 1", text_args(std::string("18446744073709551615")), ""},
        {"leading zeros", text_args(std::string("007")), ""},
    };
    for (const auto& c : cases) {
        Lines.clear();
        upsert("labels", c.args);
        EXPECT_EQ(last_line(), c.line) << c.what;
    }
    // The cases share one Texts, so the count also proves that the rejected ones stored nothing:
    // only 2^64 - 1 and "007" remain, the latter under the number 7.
    EXPECT_EQ(Texts.records.size(), 2u);
    EXPECT_EQ(Texts.records.count(7), 1u);
    EXPECT_DOUBLE_EQ(Texts.records.at(7).range, 1000.0) << "metres into centimetres";

    // Index 1 is the text. The other arguments are valid, so the tab alone causes the rejection.
    Args control_char = text_args(std::string("8"));
    control_char[1] = std::string("a\tb");
    upsert("labels", control_char);
    EXPECT_EQ(last_line(), invalid);

    // The envelope: exactly 11 arguments and a resource name of 1..96 bytes.
    const std::string envelope = "server Lua 3D text rejected: invalid envelope";
    // The first eleven arguments are valid, which leaves the extra one as the only reason to
    // refuse.
    Args twelve = text_args(std::string("9"));
    twelve.emplace_back(std::int64_t{1});
    struct Envelope {
        const char* what;
        std::string resource;
        Args args;
        std::string line;
    };
    // The 96-byte and 97-byte names sit on either side of the length limit. The refused cases
    // built by text_args use id 9 and the accepted one uses id 10, so the two counts after the
    // loop tell them apart.
    const Envelope envelopes[] = {
        {"10 arguments", "labels", Args(10, std::string("1")), envelope},
        {"12 arguments", "labels", twelve, envelope},
        {"97-byte resource", std::string(97, 'r'), text_args(std::string("9")), envelope},
        {"empty resource", "", text_args(std::string("9")), envelope},
        {"96-byte resource", std::string(96, 'r'), text_args(std::string("10")), ""},
    };
    for (const auto& c : envelopes) {
        Lines.clear();
        upsert(c.resource, c.args);
        EXPECT_EQ(last_line(), c.line) << c.what;
    }
    EXPECT_EQ(Texts.records.count(9), 0u);
    EXPECT_EQ(Texts.records.count(10), 1u);
}

// An id is common to all resources and belongs to the one that created its record. A second
// resource can neither update nor destroy it.
TEST_F(WorldTextsTest, OwnersAndTheClientLimit) {
    upsert("labels", text_args(std::string("1")));
    upsert("other", text_args(std::string("1")));
    EXPECT_EQ(last_line(), "server Lua 3D text rejected: owner mismatch");
    Lines.clear();
    destroy_world_text(Texts, "other", {std::string("1")});
    EXPECT_FALSE(Texts.records.at(1).destroyed);
    EXPECT_TRUE(Lines.empty());
    // Destroying only marks the record; it stays in the map until a later component update removes
    // it.
    destroy_world_text(Texts, "labels", {std::string("1")});
    EXPECT_TRUE(Texts.records.at(1).destroyed);

    // Starts at 2 because the destroyed record 1 still takes a place: that one plus ids 2 to
    // kMaxWorldTexts fill the map exactly.
    for (std::size_t i = 2; i <= kMaxWorldTexts; ++i) upsert("labels", text_args(std::to_string(i)));
    ASSERT_EQ(Texts.records.size(), kMaxWorldTexts);
    Lines.clear();
    upsert("labels", text_args(std::to_string(kMaxWorldTexts + 1)));
    EXPECT_EQ(last_line(), "server Lua 3D text rejected: client limit reached");
    Lines.clear();
    upsert("labels", text_args(std::string("5"), 3.0));
    EXPECT_TRUE(Lines.empty()) << "an existing text is still updated at the limit";
    EXPECT_DOUBLE_EQ(Texts.records.at(5).x, 300.0);
}

// Calls the game sees: component creations and visibility writes.
RC::Unreal::UFunction* engine_function(const char16_t* path) {
    // The cast is unchecked, so the path has to name a function and not some other object.
    return static_cast<RC::Unreal::UFunction*>(RC::Unreal::UObjectGlobals::FindObject(nullptr, nullptr, path));
}
// Holds totals read from the engine functions' own counters. Tests take a baseline and compare
// differences, since earlier steps have already added to them.
struct TextCalls {
    int creations = 0;
    int visibility_writes = 0;
};

class WorldTextComponents : public WorldTextsTest {
protected:
    void SetUp() override {
        World = std::make_unique<VekSim::SimWorld>(VekSim::WorldOptions{});
        World->load_map();
    }
    TextCalls calls() const {
        return {static_cast<int>(engine_function(u"/Script/Engine.Actor:AddComponentByClass")->GetCallCount()),
                static_cast<int>(engine_function(u"/Script/Engine.SceneComponent:SetVisibility")->GetCallCount())};
    }
    // The failure mode sits on the engine's function object, not on the fixture, so it is put back
    // here even when a test ends early.
    void TearDown() override { add_component_function()->SetFailureMode(RC::Unreal::EFunctionFailure::None); }
    static RC::Unreal::UFunction* add_component_function() {
        return static_cast<RC::Unreal::UFunction*>(
            RC::Unreal::UObjectGlobals::FindObject(nullptr, nullptr, u"/Script/Engine.Actor:AddComponentByClass"));
    }
    // 60 ms is more than the 50 ms minimum between updates, so a call through this helper is not
    // skipped. The first one runs at 1060.
    void update() {
        Now += 60;
        update_world_text_components(Texts, World->pawn(), Now);
    }
    // Takes centimetres and writes the root component's field directly, whereas upserts take
    // metres: 2000 here matches x = 20 there.
    void move_pawn(double x, double y) {
        UObject* root = E::fields(World->pawn()).get<UObject*>(u"RootComponent");
        E::fields(root).set_vector(u"RelativeLocation", {x, y, 0});
    }
    // Throws if the record is gone, and gives null while no component exists. Check for null
    // before calling shown() or yaw(), which read the component's fields.
    UObject* component(std::uint64_t id) { return Texts.records.at(id).component; }
    bool shown(std::uint64_t id) { return E::fields(component(id)).get_bool(u"bVisible"); }
    // The rotation is read as a plain vector in the order pitch, yaw, roll, so Y is the yaw.
    double yaw(std::uint64_t id) { return E::fields(component(id)).get_vector(u"RelativeRotation").Y; }

    std::unique_ptr<VekSim::SimWorld> World;
    double Now = 1000;
};

TEST_F(WorldTextComponents, ShownWithinRangeAndTurnedToThePawn) {
    move_pawn(0, 0);
    upsert("labels", text_args(std::string("1"), 20));  // 20 m away, range 10 m
    update();
    ASSERT_NE(component(1), nullptr);
    EXPECT_EQ(component(1)->GetOuterPrivate(), World->pawn());
    EXPECT_FALSE(shown(1));
    // A scale of 1.0 gives a world size of 30; the text with scale 2.0 below gives 60.
    EXPECT_FLOAT_EQ(E::fields(component(1)).get<float>(u"WorldSize"), 30.0f);
    EXPECT_EQ(E::fields(component(1)).get_vector(u"RelativeLocation").X, 2000.0) << "placed at the text";

    // Size and colour come from the record.
    upsert("labels", text_args(std::string("3"), 20, 10, 2.0, std::int64_t{40}));
    update();
    ASSERT_NE(component(3), nullptr);
    EXPECT_FLOAT_EQ(E::fields(component(3)).get<float>(u"WorldSize"), 60.0f);
    E::Parms colour(E::color_struct(), E::fields(component(3)).value_ptr(u"TextRenderColor"));
    EXPECT_EQ(colour.get<RC::Unreal::uint8>(u"R"), 40);
    EXPECT_EQ(colour.get<RC::Unreal::uint8>(u"A"), 255);
    destroy_world_text(Texts, "labels", {std::string("3"), std::string("extra")});
    update();
    EXPECT_EQ(Texts.records.count(3), 1u) << "a destroy takes exactly one argument";
    // Removes text 3 at the next update, so that the map can be empty once text 1 is destroyed at
    // the end.
    destroy_world_text(Texts, "labels", {std::string("3")});

    // The text is at (2000, 0) and the pawn at (2000, 900): 900 cm is inside the range of 1000,
    // and the direction from text to pawn is straight along +Y, a yaw of 90 degrees.
    move_pawn(2000, 900);  // 9 m to the side of the text
    update();
    EXPECT_TRUE(shown(1));
    EXPECT_NEAR(yaw(1), 90.0, 1e-6);

    // An upsert rebuilds the component; a destroy removes it with the record.
    UObject* first = component(1);
    upsert("labels", text_args(std::string("1"), 21));
    update();
    EXPECT_NE(component(1), first);
    EXPECT_TRUE(first->IsGarbage());
    // The pointer is kept aside because the record, and with it component(1), is gone after the
    // update.
    UObject* second = component(1);
    destroy_world_text(Texts, "labels", {std::string("1")});
    update();
    EXPECT_TRUE(Texts.records.empty());
    EXPECT_TRUE(second->IsGarbage());
}

TEST_F(WorldTextComponents, RecordsOutliveThePawnAndGoWithTheConnection) {
    upsert("labels", text_args(std::string("1"), 2));
    upsert("labels", text_args(std::string("2"), 3));
    update();
    // Without a pawn an update clears the component pointer but keeps the record, which is what
    // lets the text be built again on the restored pawn.
    World->remove_pawn();
    update();
    EXPECT_EQ(Texts.records.size(), 2u);
    EXPECT_EQ(component(1), nullptr);
    World->restore_pawn();
    update();
    ASSERT_NE(component(1), nullptr);
    EXPECT_EQ(component(1)->GetOuterPrivate(), World->pawn());

    UObject* one = component(1);
    // This call only marks the records. The update after it removes them and their components.
    mark_world_texts_disconnected(Texts);
    update();
    EXPECT_TRUE(Texts.records.empty());
    EXPECT_TRUE(one->IsGarbage());
}

// Updates run at most every 50 ms, a failed creation is tried again after a second, and the
// visibility is written only when it changes.
TEST_F(WorldTextComponents, UpdatesCreationsAndVisibilityWritesAreBounded) {
    move_pawn(0, 0);
    upsert("labels", text_args(std::string("1"), 20));
    // Passes explicit times instead of using update(), so that the exact edges of the intervals
    // can be hit.
    update_world_text_components(Texts, World->pawn(), 1000);
    ASSERT_NE(component(1), nullptr);
    EXPECT_FALSE(shown(1));
    // Taken after the creation, so visibility writes made while building the component are not
    // counted.
    const int writes = calls().visibility_writes;

    // 500 cm from the text at 2000, well inside the range of 1000.
    move_pawn(1500, 0);  // within range now
    update_world_text_components(Texts, World->pawn(), 1040);
    EXPECT_FALSE(shown(1)) << "no update within 50 ms";
    // Exactly 50 ms after the update at 1000 is enough. The skipped call at 1040 must not restart
    // the interval, or this one would be skipped too.
    update_world_text_components(Texts, World->pawn(), 1050);
    EXPECT_TRUE(shown(1));
    EXPECT_EQ(calls().visibility_writes, writes + 1);
    for (double t : {1100.0, 1150.0, 1200.0}) update_world_text_components(Texts, World->pawn(), t);
    EXPECT_EQ(calls().visibility_writes, writes + 1) << "no change, no write";
    // Back to 2000 cm away, so the text is hidden again with one more write.
    move_pawn(0, 0);
    update_world_text_components(Texts, World->pawn(), 1250);
    EXPECT_FALSE(shown(1));
    EXPECT_EQ(calls().visibility_writes, writes + 2);

    // The game refuses to add the component: one attempt now, the next a second later.
    ASSERT_NE(add_component_function(), nullptr);
    add_component_function()->SetFailureMode(RC::Unreal::EFunctionFailure::Throw);
    upsert("labels", text_args(std::string("2"), 5));
    const int creations = calls().creations;
    // The refused call still counts as a creation, and its time, 2000, starts the one-second wait.
    update_world_text_components(Texts, World->pawn(), 2000);
    EXPECT_EQ(component(2), nullptr);
    EXPECT_EQ(calls().creations, creations + 1);
    // The function works again from here, so a component that is still null below is due to the
    // wait and not to another failure.
    add_component_function()->SetFailureMode(RC::Unreal::EFunctionFailure::None);
    for (double t : {2050.0, 2500.0, 2950.0}) update_world_text_components(Texts, World->pawn(), t);
    EXPECT_EQ(component(2), nullptr);
    EXPECT_EQ(calls().creations, creations + 1);
    // 3000 is exactly 1000 ms after the failed attempt. Text 2 is 500 cm from the pawn, so it is
    // shown as soon as it exists.
    update_world_text_components(Texts, World->pawn(), 3000);
    ASSERT_NE(component(2), nullptr);
    EXPECT_EQ(calls().creations, creations + 2);
    EXPECT_TRUE(shown(2));
}

}  // namespace
