// Nameplates: the label gate, the view rule with its hysteresis, and a player's pass on the
// simulated game's proxy (created, named, held 250 ms before it shows, hidden when far).
#include <gtest/gtest.h>

#include <cmath>

#include <cstring>
#include <functional>
#include <string>

#include "mod/engine/engine_objects.hpp"
#include "mod/engine/engine_properties.hpp"
#include "mod/identity/nameplates.hpp"
#include "modhost/unreal.hpp"
#include "protocol/packet.hpp"
#include "sim/content/content.hpp"
#include "sim/sim_world.hpp"

using namespace RC::Unreal;
using namespace VekMP;
namespace E = RC::Unreal::Engine;

namespace {

PlayerLabelPacket label(std::uint16_t flags, const char* text) {
    auto p = make_message<PlayerLabelPacket>();
    p.player_id = 7;
    p.sequence = 1;
    p.flags = flags;
    std::memcpy(p.text, text, std::strlen(text));
    return p;
}

TEST(Nameplates, LabelTextPassesTheNameGate) {
    struct Case {
        const char* name;
        std::uint16_t flags;
        const char* text;
        std::optional<std::u16string> expected;
    };
    const Case cases[] = {
        {"no text flag", 1, "", std::nullopt},
        {"plain", 3, "Captain", u"Captain"},
        {"control character", 3, "Cap\x01tain", std::nullopt},
        {"direction override", 3, "Cap\xE2\x80\xAEtain", std::nullopt},
        {"zero-width space", 3, "Cap\xE2\x80\x8Btain", std::nullopt},
        {"invalid UTF-8", 3, "Cap\xC3", std::nullopt},
        {"markup", 3, "<b>", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(nameplate_label_text(label(c.flags, c.text)), c.expected);
    }
}

TEST(Nameplates, ViewRuleWithHysteresis) {
    struct Case {
        double dx, dy, yaw;
        bool visible, in_view;
    };
    const Case cases[] = {
        {250, 0, 180, false, true},   // behind, but within 250 cm
        {251, 0, 180, false, false},  // behind, beyond 250 cm
        {600, 0, 0, false, true},     // ahead
        {801, 0, 0, true, false},     // beyond 800 cm
        {0.5, 0, 180, false, true},   // on top of each other
    };
    for (const Case& c : cases) {
        double distance = 0, dot = 0;
        EXPECT_EQ(nameplate_in_view(c.dx, c.dy, c.yaw, c.visible, distance, dot), c.in_view) << c.dx << " " << c.yaw;
    }
    // A view dot of 0.25: kept while shown, not enough to show.
    const double yaw = std::acos(0.25) / 0.017453292519943295;
    double distance = 0, dot = 0;
    EXPECT_TRUE(nameplate_in_view(500, 0, yaw, true, distance, dot));
    EXPECT_FALSE(nameplate_in_view(500, 0, yaw, false, distance, dot));
    EXPECT_NEAR(dot, 0.25, 1e-9);
}

// Player 7's proxy 300 cm ahead of the pawn and its pass's context at 1000 ms ("Alice", a label
// with the show bit).
struct PlateScene {
    PlateScene() {
        world.load_map();
        proxy = world.spawn_actor(VekSim::find_class(u"/Script/Engine.Character"), {300, 0, 0}, {0, 0, 0});
        c.id = 7;
        c.proxy = proxy;
        c.visual_ready = true;
        c.display_name = &alice;
        c.label_complete = true;
        c.label = &shown;
        c.local_pawn = world.pawn();
        c.now = 1000;
        c.tick = 5000;
    }
    VekSim::SimWorld world{VekSim::WorldOptions{5, 1}};
    AActor* proxy = nullptr;
    const PlayerLabelPacket shown = label(1, "");
    const std::u16string alice = u"Alice";
    NameplateContext c;
};

TEST(Nameplates, PlayerPassNamesTheProxyAndHoldsVisibilityChanges) {
    PlateScene scene;
    AActor* proxy = scene.proxy;
    ASSERT_NE(proxy, nullptr);
    VekSim::SimWorld& world = scene.world;
    NameplateContext& c = scene.c;
    NameplateState state;
    // The pawn looks along +x at the proxy 300 cm away (after its own placement).
    E::fields(E::fields(world.pawn()).get<UObject*>(u"RootComponent")).set_vector(u"RelativeLocation", {0, 0, 0});
    E::fields(E::fields(world.pawn()).get<UObject*>(u"RootComponent")).set_vector(u"RelativeRotation", {0, 0, 0});

    EXPECT_TRUE(update_human_nameplate(state, c));
    ASSERT_TRUE(is_live_object(state.component));
    // The new component's widget is initialised again once its render flags are written.
    EXPECT_EQ(E::fields(state.component).get<int32>(u"InitWidgetCalls"), 2);
    EXPECT_EQ(read_bool_property_value(state.component, u"bDrawAtDesiredSize"), true);
    EXPECT_EQ(read_bool_property_value(state.component, u"bRenderInDepthPass"), true);
    // Above the head, layered by the player's id.
    EXPECT_EQ(E::fields(state.component).get_vector(u"RelativeLocation").Z, 110.0);
    EXPECT_EQ(E::fields(state.component).get<int32>(u"LayerZOrder"), 7 + 1000);
    EXPECT_EQ(VekSim::widget_component_text(state.component), u"Alice [ID: 7]");
    EXPECT_FALSE(state.visible);  // wanted, held first
    EXPECT_EQ(state.stage, u"name-set-and-hidden");
    c.now += 100;
    c.tick += 100;
    update_human_nameplate(state, c);
    EXPECT_FALSE(state.visible);
    c.now += 200;
    c.tick += 200;
    update_human_nameplate(state, c);
    EXPECT_TRUE(state.visible);
    EXPECT_EQ(state.stage, u"dedicated-name-and-id-shown");

    // Speaking adds the suffix; a label without the show bit hides it.
    c.speaking = [] { return true; };
    c.now += 100;
    update_human_nameplate(state, c);
    EXPECT_EQ(VekSim::widget_component_text(state.component), u"Alice [ID: 7] [VOICE]");
    const PlayerLabelPacket hidden = label(0, "");
    c.label = &hidden;
    c.now += 100;
    update_human_nameplate(state, c);
    c.now += 300;
    c.tick += 300;
    update_human_nameplate(state, c);
    EXPECT_FALSE(state.visible);
    EXPECT_EQ(state.stage, u"name-set-and-hidden");

    // Without a complete label record the nameplate is hidden and waits.
    c.label_complete = false;
    c.now += 300;
    EXPECT_FALSE(update_human_nameplate(state, c));
    EXPECT_EQ(state.stage, u"waiting-for-fresh-resolved-nameplate");
}

// A show the game does not confirm leaves a player's nameplate hidden and unapplied; the pass is
// tried again 250 ms later and shows it once the game confirms.
TEST(Nameplates, AnUnconfirmedShowIsTriedAgain) {
    PlateScene scene;
    VekSim::SimWorld& world = scene.world;
    NameplateContext& c = scene.c;
    NameplateState state;
    E::fields(E::fields(world.pawn()).get<UObject*>(u"RootComponent")).set_vector(u"RelativeLocation", {0, 0, 0});
    E::fields(E::fields(world.pawn()).get<UObject*>(u"RootComponent")).set_vector(u"RelativeRotation", {0, 0, 0});
    update_human_nameplate(state, c);
    ASSERT_TRUE(is_live_object(state.component));
    EXPECT_FALSE(state.visible);

    auto* set_visibility = static_cast<UFunction*>(UObjectGlobals::FindObject(nullptr, nullptr, u"/Script/Engine.SceneComponent:SetVisibility"));
    ASSERT_NE(set_visibility, nullptr);
    set_visibility->SetFailureMode(EFunctionFailure::Throw);
    c.now += 300;
    c.tick += 300;
    EXPECT_FALSE(update_human_nameplate(state, c));
    set_visibility->SetFailureMode(EFunctionFailure::None);
    EXPECT_EQ(state.stage, u"human-nameplate-visibility-unconfirmed");
    EXPECT_FALSE(state.visible);
    EXPECT_FALSE(state.applied);
    c.now += 100;
    c.tick += 100;
    update_human_nameplate(state, c);
    EXPECT_FALSE(state.visible) << "the next pass comes 250 ms later";
    c.now += 150;
    c.tick += 150;
    EXPECT_TRUE(update_human_nameplate(state, c));
    EXPECT_TRUE(state.visible);
    EXPECT_EQ(state.stage, u"dedicated-name-and-id-shown");
}

// The text is built again when any of its inputs changes between attempts.
TEST(Nameplates, TextFollowsEachOfItsInputs) {
    PlateScene scene;
    ASSERT_NE(scene.proxy, nullptr);
    NameplateContext& c = scene.c;
    NameplateState state;
    ASSERT_TRUE(update_human_nameplate(state, c));
    ASSERT_EQ(VekSim::widget_component_text(state.component), u"Alice [ID: 7]");
    const std::u16string alicia = u"Alicia";
    const PlayerLabelPacket no_id = label(5, "");
    const PlayerLabelPacket custom = label(3, "Captain");
    struct Step {
        const char* what;
        std::function<void()> change;
        std::u16string text;
    };
    const Step steps[] = {
        {"name", [&] { c.display_name = &alicia; }, u"Alicia [ID: 7]"},
        {"speaking", [&] { c.speaking = [] { return true; }; }, u"Alicia [ID: 7] [VOICE]"},
        {"id left out", [&] { c.label = &no_id; }, u"Alicia [VOICE]"},
        {"silent", [&] { c.speaking = nullptr; }, u"Alicia"},
        {"custom label", [&] { c.label = &custom; }, u"Captain [ID: 7]"},
        {"label gone", [&] { c.label = &scene.shown; }, u"Alicia [ID: 7]"},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        step.change();
        c.now += 100;
        update_human_nameplate(state, c);
        EXPECT_EQ(VekSim::widget_component_text(state.component), step.text);
        EXPECT_EQ(state.published_text, step.text);
    }
}

// The render flags and the name block's visibility are written only when they do not hold their
// values: another writer's change is put back by the next attempt.
TEST(Nameplates, AttemptRestoresRenderFlagsAndBlockVisibility) {
    PlateScene scene;
    ASSERT_NE(scene.proxy, nullptr);
    NameplateContext& c = scene.c;
    NameplateState state;
    ASSERT_TRUE(update_human_nameplate(state, c));
    UObject* widget = E::fields(state.component).get<UObject*>(u"Widget");
    ASSERT_NE(widget, nullptr);
    UObject* block = E::fields(widget).get<UObject*>(u"Text_CharacterName");
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(E::fields(block).get<uint8>(u"Visibility"), 3);
    struct Flag {
        const char16_t* name;
        bool value;
    };
    const Flag flags[] = {{u"bOwnerNoSee", false}, {u"bOnlyOwnerSee", false}, {u"bRenderInMainPass", true}, {u"bRenderInDepthPass", true}};
    for (int round = 0; round < 2; ++round) {
        for (const Flag& f : flags) E::fields(state.component).set_bool(f.name, !f.value);
        E::fields(block).set<uint8>(u"Visibility", 1);
        c.now += 100;
        update_human_nameplate(state, c);
        for (const Flag& f : flags) EXPECT_EQ(read_bool_property_value(state.component, f.name), f.value) << round;
        EXPECT_EQ(E::fields(block).get<uint8>(u"Visibility"), 3) << round;
    }
}

// The local pawn's location and yaw are read once an engine tick: the tick's later attempts take
// that reading, a new tick or another pawn is read again.
TEST(Nameplates, ViewerReadOncePerTickAndPawn) {
    PlateScene scene;
    ASSERT_NE(scene.proxy, nullptr);
    NameplateContext& c = scene.c;
    NameplateViewer viewer;
    c.viewer = &viewer;
    c.frame = 1;
    UObject* root = E::fields(scene.world.pawn()).get<UObject*>(u"RootComponent");
    const auto place = [&](FVector at, double yaw) {
        E::fields(root).set_vector(u"RelativeLocation", at);
        E::fields(root).set_vector(u"RelativeRotation", {0, yaw, 0});
    };
    const auto attempt = [&] {
        NameplateState state;  // a first attempt each time: the range is always measured
        update_human_nameplate(state, c);
        return state;
    };
    place({0, 0, 0}, 0);
    NameplateState first = attempt();
    EXPECT_NEAR(first.distance, 300, 1e-6);
    EXPECT_NEAR(first.view_dot, 1, 1e-6);

    place({-200, 0, 0}, 180);  // moved and turned within the tick: the tick's reading stands
    EXPECT_NEAR(attempt().distance, 300, 1e-6);

    c.frame = 2;  // the next tick sees the move and the turn
    NameplateState next = attempt();
    EXPECT_NEAR(next.distance, 500, 1e-6);
    EXPECT_NEAR(next.view_dot, -1, 1e-6);

    // Another pawn within the same tick is read at once.
    AActor* other = scene.world.spawn_actor(VekSim::find_class(u"/Script/Engine.Character"), {300, 400, 0}, {0, 0, 0});
    ASSERT_NE(other, nullptr);
    c.local_pawn = other;
    EXPECT_NEAR(attempt().distance, 400, 1e-6);
}

// Between attempts the pass changes nothing whatever the context says, so the mod object skips
// making it; a due attempt, a proxy gone or no id runs the pass.
TEST(Nameplates, WaitingAttemptChangesNothing) {
    PlateScene scene;
    AActor* proxy = scene.proxy;
    ASSERT_NE(proxy, nullptr);
    VekSim::SimWorld& world = scene.world;
    NameplateContext& c = scene.c;
    NameplateState state;
    update_remote_nameplate(state, c);
    ASSERT_TRUE(state.applied);
    ASSERT_EQ(state.next_attempt, 1100);

    // Any change of the context within the wait: the pass returns untouched.
    const auto unchanged = [&](const char* what, NameplateContext changed) {
        SCOPED_TRACE(what);
        changed.now = 1099;
        ASSERT_TRUE(nameplate_attempt_waits(state, changed.id, changed.proxy, changed.now));
        const NameplateState before = state;
        update_human_nameplate(state, changed);
        EXPECT_EQ(state.stage, before.stage);
        EXPECT_EQ(state.visible, before.visible);
        EXPECT_EQ(state.applied, before.applied);
        EXPECT_EQ(state.published_text, before.published_text);
        EXPECT_EQ(state.next_attempt, before.next_attempt);
        EXPECT_EQ(VekSim::widget_component_text(state.component), u"Alice [ID: 7]");
    };
    NameplateContext changed = c;
    changed.label_complete = false;
    unchanged("label incomplete", changed);
    changed = c;
    changed.display_name = nullptr;
    unchanged("name gone", changed);
    changed = c;
    const std::u16string bob = u"Bob";
    changed.display_name = &bob;
    unchanged("name changed", changed);
    changed = c;
    changed.id = -7;
    unchanged("not a player", changed);

    // A stage written by another writer (a stream reset) is traced at once.
    state.stage = u"network-stream-reset";
    EXPECT_FALSE(nameplate_attempt_waits(state, 7, proxy, 1050));
    std::string traced;
    c.trace = [&traced](std::string_view line) { traced = line; };
    c.now = 1050;
    update_remote_nameplate(state, c);
    EXPECT_NE(traced.find("stage=\"network-stream-reset\""), std::string::npos) << traced;
    EXPECT_TRUE(nameplate_attempt_waits(state, 7, proxy, 1050));

    EXPECT_FALSE(nameplate_attempt_waits(state, 7, proxy, 1100));  // due
    EXPECT_FALSE(nameplate_attempt_waits(state, 0, proxy, 1050));  // no id
    EXPECT_FALSE(nameplate_attempt_waits(NameplateState{}, 7, proxy, 1050));  // never ran
    c.display_name = &bob;
    c.now = 1100;
    update_human_nameplate(state, c);
    EXPECT_EQ(VekSim::widget_component_text(state.component), u"Bob [ID: 7]");
    world.destroy_actor(proxy);
    EXPECT_FALSE(nameplate_attempt_waits(state, 7, proxy, 1150));  // the proxy is gone
}

}  // namespace
