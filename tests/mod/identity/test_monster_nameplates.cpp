// A server monster's nameplate pass on the simulated game: the record it follows (throttle, text,
// id suffix, view rule, show flag, the proxy's own component) and its failures (waits, warnings
// written once, a new widget, a widget that takes no text, a directly written text shown again).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "mod/engine/engine_components.hpp"
#include "mod/engine/engine_objects.hpp"
#include "mod/identity/monster_proxies.hpp"
#include "modhost/engine.hpp"
#include "sim/content/content.hpp"
#include "sim/sim_world.hpp"

using namespace VekMP;

namespace {

// One monster's nameplate pass on the simulated game: at most every 100 ms, the text with or without
// the id, written only when it changes, shown by distance and view, hidden but kept without the show
// flag, and only a component of this very proxy taken from the record.
TEST(MonsterProxies, TheNameplatePassFollowsItsRecord) {
    namespace E = RC::Unreal::Engine;
    using RC::Unreal::UObject;
    VekSim::SimWorld world{VekSim::WorldOptions{}};
    world.load_map();
    UObject* pawn = world.pawn();
    auto pawn_root = E::fields(VekSim::root_component(pawn));
    pawn_root.set_vector(u"RelativeLocation", {0, 0, 0});
    pawn_root.set_vector(u"RelativeRotation", {0, 0, 0});
    UObject* actor = world.spawn_actor(VekSim::find_class(u"/Script/Engine.Character"), {200, 0, 0}, {0, 0, 0});
    UObject* other = world.spawn_actor(VekSim::find_class(u"/Script/Engine.Character"), {0, 200, 0}, {0, 0, 0});
    const MonsterKind& row = *find_monster_kind(6);
    ServerMonsterNameplate plate;
    plate.name = u"Wolf";
    auto label = [&](std::uint32_t revision, std::uint16_t flags) {
        std::memcpy(plate.message.data() + 15, &revision, 4);
        std::memcpy(plate.message.data() + 19, &flags, 2);
    };
    label(1, 1);
    ServerMonsterState r;
    std::vector<std::u16string> lines;
    const std::function<void(std::u16string_view)> log = [&](std::u16string_view t) { lines.emplace_back(t); };
    double now = 1000;
    update_server_monster_nameplate(r, &plate, 12345, actor, row, now, pawn, log);
    UObject* component = resolve_weak_object_handle(r.nameplate_handle);
    ASSERT_TRUE(is_live_object(component)) << (lines.empty() ? std::string() : std::string(lines.back().begin(), lines.back().end()));
    EXPECT_EQ(component->GetOuterPrivate(), actor);
    EXPECT_EQ(VekSim::widget_component_text(component), u"Wolf [ID: 12345]");
    EXPECT_TRUE(r.nameplate_visible);
    UObject* block = E::fields(E::fields(component).get<UObject*>(u"Widget")).get<UObject*>(u"Text_CharacterName");
    auto* set_text = block->GetFunctionByNameInChain(u"SetText");
    ASSERT_NE(set_text, nullptr);
    const auto writes = set_text->GetCallCount();

    // The same text is not written again; a new label waits for the next pass 100 ms on.
    update_server_monster_nameplate(r, &plate, 12345, actor, row, now += 100, pawn, log);
    EXPECT_EQ(set_text->GetCallCount(), writes);
    label(2, 3);  // shown, no id
    update_server_monster_nameplate(r, &plate, 12345, actor, row, now += 50, pawn, log);
    EXPECT_EQ(VekSim::widget_component_text(component), u"Wolf [ID: 12345]");
    update_server_monster_nameplate(r, &plate, 12345, actor, row, now += 50, pawn, log);
    EXPECT_EQ(VekSim::widget_component_text(component), u"Wolf");

    // Behind the pawn: shown within 250 cm, hidden beyond.
    pawn_root.set_vector(u"RelativeRotation", {0, 180, 0});
    update_server_monster_nameplate(r, &plate, 12345, actor, row, now += 100, pawn, log);
    EXPECT_TRUE(r.nameplate_visible);
    pawn_root.set_vector(u"RelativeLocation", {-100, 0, 0});
    update_server_monster_nameplate(r, &plate, 12345, actor, row, now += 100, pawn, log);
    EXPECT_FALSE(r.nameplate_visible);
    pawn_root.set_vector(u"RelativeRotation", {0, 0, 0});
    update_server_monster_nameplate(r, &plate, 12345, actor, row, now += 100, pawn, log);
    EXPECT_TRUE(r.nameplate_visible);

    // Without the show flag the nameplate is hidden and kept.
    label(3, 2);
    update_server_monster_nameplate(r, &plate, 12345, actor, row, now += 100, pawn, log);
    EXPECT_FALSE(r.nameplate_visible);
    EXPECT_EQ(resolve_weak_object_handle(r.nameplate_handle), component);
    EXPECT_FALSE(component->IsGarbage());

    // A recorded component of another proxy is not taken: this proxy gets its own.
    label(4, 1);
    ServerMonsterState elsewhere;
    update_server_monster_nameplate(elsewhere, &plate, 777, other, row, now, pawn, log);
    ASSERT_NE(elsewhere.nameplate_handle, 0u);
    r.nameplate_handle = elsewhere.nameplate_handle;
    r.nameplate_name = elsewhere.nameplate_name;
    update_server_monster_nameplate(r, &plate, 12345, actor, row, now += 100, pawn, log);
    UObject* own = resolve_weak_object_handle(r.nameplate_handle);
    ASSERT_TRUE(is_live_object(own));
    EXPECT_EQ(own->GetOuterPrivate(), actor);

    // A creation the game fails half-way leaves no component behind.
    ServerMonsterState fresh;
    auto* finish = static_cast<RC::Unreal::UFunction*>(
        RC::Unreal::UObjectGlobals::FindObject(nullptr, nullptr, u"/Script/Engine.Actor:FinishAddComponent"));
    ASSERT_NE(finish, nullptr);
    auto widget_components = [&] {
        int n = 0;
        RC::Unreal::UObjectGlobals::ForEachUObject([&](UObject* o, RC::Unreal::int32, RC::Unreal::int32) {
            if (o->GetOuterPrivate() == other && !o->IsGarbage() && o->GetClassPrivate()->GetName() == u"WidgetComponent") ++n;
            return RC::Unreal::LoopAction::Continue;
        });
        return n;
    };
    const int before = widget_components();
    finish->SetFailureMode(RC::Unreal::EFunctionFailure::Throw);
    update_server_monster_nameplate(fresh, &plate, 778, other, row, now, pawn, log);
    finish->SetFailureMode(RC::Unreal::EFunctionFailure::None);
    EXPECT_EQ(fresh.nameplate_handle, 0u);
    EXPECT_EQ(widget_components(), before);
    EXPECT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), u"server monster nameplate component registration failed");
}

// Failures of a monster's nameplate: a creation the game refuses waits 500 ms, a widget that cannot be
// had hides the nameplate and waits 250 ms, a widget that takes no text keeps it hidden; each kind of
// failure is written once until a text is written again, and a new widget gets the text anew.
TEST(MonsterProxies, NameplateFailuresWaitAndAreReportedOnce) {
    namespace E = RC::Unreal::Engine;
    using RC::Unreal::UObject;
    VekSim::SimWorld world{VekSim::WorldOptions{}};
    world.load_map();
    UObject* pawn = world.pawn();
    auto pawn_root = E::fields(VekSim::root_component(pawn));
    pawn_root.set_vector(u"RelativeLocation", {0, 0, 0});
    pawn_root.set_vector(u"RelativeRotation", {0, 0, 0});
    UObject* actor = world.spawn_actor(VekSim::find_class(u"/Script/Engine.Character"), {200, 0, 0}, {0, 0, 0});
    const MonsterKind& row = *find_monster_kind(6);
    ServerMonsterNameplate plate;
    plate.name = u"Wolf";
    const std::uint32_t revision = 1;
    const std::uint16_t flags = 3;  // shown, no id
    std::memcpy(plate.message.data() + 15, &revision, 4);
    std::memcpy(plate.message.data() + 19, &flags, 2);
    ServerMonsterState r;
    std::vector<std::u16string> lines;
    const std::function<void(std::u16string_view)> log = [&](std::u16string_view t) { lines.emplace_back(t); };
    const auto count = [&](std::u16string_view line) { return std::count(lines.begin(), lines.end(), line); };
    double now = 1000;
    const auto pass = [&](double at) { update_server_monster_nameplate(r, &plate, 12345, actor, row, now = at, pawn, log); };

    // A refused registration: tried again after 500 ms, written once.
    auto* finish = static_cast<RC::Unreal::UFunction*>(
        RC::Unreal::UObjectGlobals::FindObject(nullptr, nullptr, u"/Script/Engine.Actor:FinishAddComponent"));
    ASSERT_NE(finish, nullptr);
    finish->SetFailureMode(RC::Unreal::EFunctionFailure::Throw);
    const auto finishes = finish->GetCallCount();
    pass(1000);
    EXPECT_EQ(finish->GetCallCount(), finishes + 1);
    pass(1400);
    EXPECT_EQ(finish->GetCallCount(), finishes + 1);
    pass(1500);
    EXPECT_EQ(finish->GetCallCount(), finishes + 2);
    EXPECT_EQ(count(u"server monster nameplate component registration failed"), 1);
    finish->SetFailureMode(RC::Unreal::EFunctionFailure::None);
    pass(2000);
    UObject* component = resolve_weak_object_handle(r.nameplate_handle);
    ASSERT_TRUE(is_live_object(component));
    ASSERT_TRUE(r.nameplate_visible);
    ASSERT_EQ(VekSim::widget_component_text(component), u"Wolf");
    UObject* block = E::fields(E::fields(component).get<UObject*>(u"Widget")).get<UObject*>(u"Text_CharacterName");
    EXPECT_EQ(E::fields(block).get<std::uint8_t>(u"Visibility"), 3);

    // The widget is gone and no new one can be made: hidden, tried again only after 250 ms, written once.
    auto c = E::fields(component);
    UObject* widget_class = c.get<UObject*>(u"WidgetClass");
    c.set<UObject*>(u"WidgetClass", nullptr);
    c.set<UObject*>(u"Widget", nullptr);
    pass(2100);
    EXPECT_FALSE(r.nameplate_visible);
    EXPECT_FALSE(c.get_bool(u"bVisible"));
    const auto inits = c.get<std::int32_t>(u"InitWidgetCalls");
    pass(2300);
    EXPECT_EQ(c.get<std::int32_t>(u"InitWidgetCalls"), inits);
    pass(2350);
    EXPECT_GT(c.get<std::int32_t>(u"InitWidgetCalls"), inits);
    EXPECT_EQ(count(u"server monster nameplate widget unavailable"), 1);

    // A new widget gets the text again and is shown; the written text lets the next failure be written.
    c.set<UObject*>(u"WidgetClass", widget_class);
    pass(2600);
    EXPECT_EQ(VekSim::widget_component_text(component), u"Wolf");
    EXPECT_TRUE(r.nameplate_visible);
    EXPECT_TRUE(c.get_bool(u"bVisible"));
    c.set<UObject*>(u"WidgetClass", nullptr);
    c.set<UObject*>(u"Widget", nullptr);
    pass(2700);
    EXPECT_EQ(count(u"server monster nameplate widget unavailable"), 2);
    c.set<UObject*>(u"WidgetClass", widget_class);
    pass(2950);
    ASSERT_TRUE(r.nameplate_visible);

    // A widget that takes no text (no name block, no name property): hidden, written.
    c.set<UObject*>(u"Widget", RC::Unreal::NewObject<UObject>(component, VekSim::find_class(u"/Script/UMG.UserWidget")));
    pass(3050);
    EXPECT_FALSE(r.nameplate_text_applied);
    EXPECT_FALSE(r.nameplate_visible);
    EXPECT_FALSE(c.get_bool(u"bVisible"));
    EXPECT_EQ(count(u"server monster nameplate text write failed"), 1);
    c.set<UObject*>(u"Widget", nullptr);
    pass(3300);
    ASSERT_TRUE(r.nameplate_visible);

    // A block that refuses "SetText" gets its text property written, and the shown nameplate is
    // hidden and shown again so that the engine draws the new text.
    block = E::fields(E::fields(component).get<UObject*>(u"Widget")).get<UObject*>(u"Text_CharacterName");
    auto* set_text = block->GetFunctionByNameInChain(u"SetText");
    auto* set_visibility = component->GetFunctionByNameInChain(u"SetVisibility");
    ASSERT_NE(set_visibility, nullptr);
    const auto toggles = set_visibility->GetCallCount();
    plate.name = u"Wolf the Grey";
    set_text->SetFailureMode(RC::Unreal::EFunctionFailure::Throw);
    pass(3400);
    set_text->SetFailureMode(RC::Unreal::EFunctionFailure::None);
    EXPECT_EQ(VekSim::widget_component_text(component), u"Wolf the Grey");
    EXPECT_TRUE(r.nameplate_visible);
    EXPECT_EQ(set_visibility->GetCallCount(), toggles + 2);
}

}  // namespace
