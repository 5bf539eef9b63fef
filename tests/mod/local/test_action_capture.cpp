// The local action capture on the simulated game: the driver plays the character, the capture
// runs every frame of a stepped clock and a local ENet peer collects the action (type 8) and
// equipment (type 9) messages it sends.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "mod/engine/engine_mount_diagnostics.hpp"
#include "mod/engine/engine_objects.hpp"
#include "mod/engine/engine_pawn_pose.hpp"
#include "mod/engine/engine_wrappers.hpp"
#include "mod/items/catalogue/item_catalogue.hpp"
#include "mod/items/catalogue/table_checks.hpp"
#include "mod/local/action_capture.hpp"
#include "mod/local/action_lifecycle.hpp"
#include "mod/local/action_lookups.hpp"
#include "mod/local/hit_root_motion.hpp"
#include "mod/session/handlers/handlers.hpp"
#include "mod/local/archery.hpp"
#include "mod/local/consumable_hook.hpp"
#include "mod/local/replicated_inventory.hpp"
#include "mod/local/local_projectiles.hpp"
#include "modhost/engine.hpp"
#include "sim/content/content.hpp"
#include "sim/content/local_ranged_magic.hpp"
#include "sim/driver.hpp"
#include "sim/sim_world.hpp"
#include "tests/mod/local/enet_link.hpp"

using namespace VekMP;
using namespace RC::Unreal;
using VekSim::find_class;
namespace E = RC::Unreal::Engine;

namespace {

template <typename T>
T action_capture_at(const std::vector<std::uint8_t>& m, std::size_t offset) {
    T v{};
    std::memcpy(&v, m.data() + offset, sizeof v);
    return v;
}

struct Action {
    std::uint32_t id;
    std::uint8_t action, phase, kind, interaction;
    std::uint16_t flags;
    std::uint32_t montage, duration, visual;
    float length;  // value A: the montage length
};

std::uint32_t montage_id(std::u16string_view path) { return hash_lower_wide_path(path); }

struct CaptureWorld {
    VekSim::SimWorld world{VekSim::WorldOptions{5, 1}};
    VekTest::Link link;
    LocalCombatState combat;
    ActionCaptureState capture;
    LocalArcheryState ranged;
    LocalMagicState magic;
    LocalSpellCastState spell;
    LocalProjectiles projectiles;
    RangedMagicRecords hands{ranged, magic, spell, projectiles};
    std::uint64_t frame = 0;
    std::vector<Action> actions;
    std::vector<std::vector<std::uint8_t>> equipment;
    std::uint8_t mechanism = 0;  // the world policy's recent mechanism interaction

    CaptureWorld() {
        VekSim::register_local_player_verbs();
        world.load_map();
        link.session.combat_visual = true;
    }
    UObject* pawn() { return world.pawn(); }
    UObject* anim() { return E::fields(E::fields(pawn()).get<UObject*>(u"Mesh")).get<UObject*>(u"AnimScriptInstance"); }
    // Plays the script (frame numbers counted from now) for `frames` frames of about 17 ms.
    void play(const std::string& script, int frames) {
        VekSim::Driver driver = VekSim::Driver::parse(script);
        for (int i = 1; i <= frames; ++i) {
            driver.apply(world, static_cast<std::uint64_t>(i));
            world.tick(1.0f / 60);
            link.services.tick += 17;
            capture_local_combat(link.session, combat, capture, 0.0, pawn(), {}, &hands, [this] { return mechanism; });
            ++frame;
        }
    }
    std::vector<std::vector<std::uint8_t>> raw;  // every message collected, in order
    void collect() {
        for (auto& m : link.received(200)) {
            raw.push_back(m);
            if (m.size() == 92 && m[6] == 8) {
                actions.push_back({action_capture_at<std::uint32_t>(m, 11), m[35], m[36], m[37], m[40], action_capture_at<std::uint16_t>(m, 41), action_capture_at<std::uint32_t>(m, 47),
                                   action_capture_at<std::uint32_t>(m, 31), action_capture_at<std::uint32_t>(m, 51), action_capture_at<float>(m, 43)});
            }
            if (m.size() == 36 && m[6] == 9) equipment.push_back(m);
        }
    }
    std::vector<Action> of(std::uint8_t action) const {
        std::vector<Action> out;
        for (const Action& a : actions)
            if (a.action == action) out.push_back(a);
        return out;
    }
    // Plays the script for `ms` of wall-clock time (the game times its meals on the clock), the
    // capture's clock keeping the game's pace; `each` sees the time since the start after every capture.
    void play_on_clock(const std::string& script, int ms, const std::function<void(long)>& each = {},
                       const MechanismCodeSource& mechanism_code = {}) {
        VekSim::Driver driver = VekSim::Driver::parse(script);
        const auto started = std::chrono::steady_clock::now();
        auto last = started;
        for (int i = 1; last - started < std::chrono::milliseconds(ms); ++i) {
            driver.apply(world, static_cast<std::uint64_t>(i));
            world.tick(1.0f / 60);
            const auto now = std::chrono::steady_clock::now();
            link.services.tick += static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now - last).count());
            last = now;
            capture_local_combat(link.session, combat, capture, 0.0, pawn(), {}, &hands, mechanism_code);
            ++frame;
            if (each) each(static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(now - started).count()));
            std::this_thread::sleep_for(std::chrono::milliseconds(4));
        }
    }
    std::size_t lines_with(const std::string& text) const {
        return static_cast<std::size_t>(std::count_if(link.services.event_lines.begin(), link.services.event_lines.end(),
                                                      [&](const std::string& l) { return l.find(text) != std::string::npos; }));
    }
};

// The drawn sword holds the combat stance: announced with flags 8 and 900 ms, ended (22) by each
// action and begun again after it, ended for good once the sheath's hold is over.
TEST(ActionCapture, TheDrawnHandIsACombatStanceAroundEachAction) {
    CaptureWorld w;
    w.play("1 equip 1;2 draw", 40);
    w.play("1 attack", 90);
    w.play("1 sheathe", 120);
    w.collect();
    const auto stances = w.of(2);
    ASSERT_GE(stances.size(), 4u);
    EXPECT_EQ(stances[0].phase, 2);
    EXPECT_EQ(stances[0].flags & 0x0F, 9);  // in-combat hold + stance
    EXPECT_EQ(stances[0].duration, 900u);
    EXPECT_EQ(stances[0].montage, 0u);
    EXPECT_EQ(stances[1].phase, 22);
    EXPECT_EQ(stances[1].id, stances[0].id);
    const auto attack = w.of(3);
    ASSERT_GE(attack.size(), 4u);
    EXPECT_EQ(attack.front().phase, 3);
    EXPECT_GT(attack.front().id, stances[0].id);
    EXPECT_EQ(attack.back().phase, 6);
    // After the attack: a new stance, ended with 22 once the sheathe took the hold away.
    EXPECT_GT(stances[2].id, attack.front().id);
    EXPECT_EQ(stances[2].phase, 2);
    EXPECT_EQ(stances.back().phase, 22);
    EXPECT_EQ(w.capture.currentAction, 0);
    EXPECT_FALSE(w.combat.inCombatHold);
    // The draw and the sheath with the one-handed montages.
    const auto equip = w.of(1);
    ASSERT_EQ(equip.size(), 2u);
    EXPECT_EQ(equip[0].phase, 1);
    EXPECT_EQ(equip[0].duration, 1233u);
    EXPECT_EQ(equip[0].montage, montage_id(u"/Game/AnimLibrary/Humanoid/Man/Items/Sword1H/Draw/Untrained/A_Man_S1H_Un_Draw_Montage."
                                           u"A_Man_S1H_Un_Draw_Montage"));
    EXPECT_EQ(equip[1].phase, 7);
    EXPECT_EQ(equip[1].duration, 2000u);
}

// With the combat visuals switched off the hands are not captured: no action, no equipment state.
TEST(ActionCapture, NothingIsCapturedWithTheCombatVisualsOff) {
    CaptureWorld w;
    w.link.session.combat_visual = false;
    w.play("1 equip 1;2 draw", 40);
    w.play("1 attack", 60);
    w.collect();
    EXPECT_TRUE(w.actions.empty());
    EXPECT_TRUE(w.equipment.empty());
    EXPECT_EQ(w.capture.currentAction, 0);
}

// The capture of a draw sends its changed equipment state, and the draw then sends the state once
// more right before the Equip it announces.
TEST(ActionCapture, ADrawFollowsTheCapturesEquipmentStateAndItsOwn) {
    CaptureWorld w;
    w.play("1 equip 1", 30);
    w.link.received(200);
    w.play("1 draw", 10);
    std::size_t states_before_draw = 0;
    bool draw_seen = false;
    for (const auto& m : w.link.received(200)) {
        if (m.size() == 92 && m[6] == 8 && m[35] == 1 && m[36] == 1) {
            draw_seen = true;
            break;
        }
        if (m.size() == 36 && m[6] == 9 && m[23] == 1) ++states_before_draw;
    }
    ASSERT_TRUE(draw_seen);
    EXPECT_EQ(states_before_draw, 2u);
}

// A draw whose equipment state cannot be sent is not announced, even when the link is up again
// by the time its montage would load.
TEST(ActionCapture, ADrawIsNotAnnouncedWithoutItsEquipmentState) {
    CaptureWorld w;
    w.play("1 equip 1", 30);
    w.collect();
    static ServerSession* reconnect = nullptr;
    static int loads = 0;
    reconnect = &w.link.session;
    loads = 0;
    E::register_asset(u"/Game/AnimLibrary/Humanoid/Man/Items/Sword1H/Draw/Untrained/A_Man_S1H_Un_Draw_Montage.A_Man_S1H_Un_Draw_Montage",
                      [](UPackage* package, FName name) {
                          ++loads;
                          if (reconnect != nullptr) reconnect->connected = true;
                          UObject* m = NewObject(package, find_class(u"/Script/Engine.AnimMontage"), name, RF_Public);
                          E::fields(m).set<float>(u"SequenceLength", 1.2333333f);
                          return m;
                      });
    w.link.session.connected = false;
    w.play("1 draw", 10);
    reconnect = nullptr;
    w.collect();
    EXPECT_TRUE(w.of(1).empty());
    EXPECT_EQ(loads, 0);
    // Once the link is up the next draw loads its montage and is announced.
    w.link.session.connected = true;
    w.play("1 sheathe", 200);
    w.play("1 draw", 40);
    w.collect();
    ASSERT_FALSE(w.of(1).empty());
    EXPECT_EQ(loads, 1);
}

// The torch taken into the hand is drawn with its own montage; letting it go logs one release,
// puts it away with the torch's montage before the equipment state, and the guard keeps the
// still-carried torch from being drawn again.
TEST(ActionCapture, AReleasedTorchIsShelvedOnceAndGuarded) {
    CaptureWorld w;
    w.play("", 4);
    w.play("1 torch 1", 40);
    ASSERT_TRUE(w.combat.torchInHand);
    ASSERT_EQ(w.combat.activeHandKind, 5);
    w.play("1 torch 0", 10);
    EXPECT_EQ(w.capture.torchReleaseCount, 1u);
    EXPECT_GT(w.capture.torchGuardUntilMs, 0u);
    w.play("", 90);
    w.collect();
    EXPECT_EQ(w.lines_with("equipment-presentation.log: stage=local-torch-released throwing=1 guardUntilMs="), 1u);
    const auto equip = w.of(1);
    std::string seen;
    for (const Action& a : w.actions) seen += std::to_string(a.action) + "/" + std::to_string(a.phase) + "/" + std::to_string(a.kind) + " ";
    ASSERT_EQ(equip.size(), 2u) << "one draw, one sheath: " << seen;
    EXPECT_EQ(equip[0].kind, 5);
    EXPECT_EQ(equip[0].montage, montage_id(u"/Game/AnimLibrary/Humanoid/Man/Items/Torch1H/Draw/A_Man_T1H_Draw.A_Man_T1H_Draw"));
    EXPECT_EQ(equip[1].phase, 7);
    EXPECT_EQ(equip[1].kind, 5);
    EXPECT_EQ(equip[1].montage, montage_id(u"/Game/AnimLibrary/Humanoid/Man/Items/Torch1H/Draw/A_Man_T1H_Shelve.A_Man_T1H_Shelve"));
    // The equipment state held back with the release follows the sheath at once.
    for (std::size_t i = 0; i < w.raw.size(); ++i) {
        const auto& m = w.raw[i];
        if (!(m.size() == 92 && m[6] == 8 && m[35] == 1 && m[36] == 7)) continue;
        ASSERT_LT(i + 1, w.raw.size());
        EXPECT_TRUE(w.raw[i + 1].size() == 36 && w.raw[i + 1][6] == 9 && w.raw[i + 1][23] == 0) << "the state after the sheath";
    }
    // The last equipment state: nothing presented.
    ASSERT_FALSE(w.equipment.empty());
    EXPECT_EQ(w.equipment.back()[23], 0);
    EXPECT_EQ(action_capture_at<std::uint16_t>(w.equipment.back(), 26) & 2, 0);
    EXPECT_FALSE(w.combat.meleeDrawn);
}

// A sheath while a consumable is shown (the weapon put away to eat) announces no Unequip.
TEST(ActionCapture, NoSheathIsAnnouncedWhileAConsumableIsShown) {
    CaptureWorld w;
    w.play("1 equip 1;2 draw", 40);
    w.collect();
    w.actions.clear();
    UObject* carry = E::fields(w.pawn()).get<UObject*>(u"m_CarryComponent");
    UObject* visual = NewObject(carry, find_class(u"/Script/Vek.ItemVisual"), FName(u"BP_ItFo_Apple_World"));
    E::fields(visual).set<UObject*>(u"Item", find_class(u"/Script/Angelscript.ItFo_Apple"));
    E::fields(carry).set<UObject*>(u"m_EquippedItem", visual);
    w.play("1 sheathe", 10);
    ASSERT_FALSE(w.combat.meleeDrawn) << "the sword went away";
    w.collect();
    for (const Action& a : w.of(1)) EXPECT_NE(a.phase, 7) << "an Unequip while the apple is shown";
}

// The animation shows an item in hand with no weapon kind: pending at first, the readback's kind
// after 350 ms; with the hand already drawn the kind in hand stays at once.
TEST(ActionCapture, AnItemInHandWithoutKindIsRecoveredFromTheReadback) {
    for (const bool drawn_first : {false, true}) {
        SCOPED_TRACE(drawn_first);
        CaptureWorld w;
        w.play(drawn_first ? "1 equip 1;2 draw" : "1 equip 1", 40);
        // The hand reports an item, but neither the animation config nor the carry shows it.
        auto a = E::fields(w.anim());
        a.set<bool>(u"bHasItemInHand", true);
        a.set<UObject*>(u"m_CurrentAnimConfig", nullptr);
        UObject* carry = E::fields(w.pawn()).get<UObject*>(u"m_CarryComponent");
        E::fields(carry).set<UObject*>(u"m_EquippedItem", nullptr);
        E::fields(carry).set<UObject*>(u"m_EquippedItemDefinition", nullptr);
        E::fields(E::fields(w.anim()).get<UObject*>(u"m_DataModule_Combat")).set<UObject*>(u"m_EquippedWeaponDefinition", nullptr);
        w.play("", 4);
        if (drawn_first) {
            EXPECT_EQ(w.combat.identityRecovery, 1);
            EXPECT_EQ(w.combat.activeHandKind, 1);
        } else {
            EXPECT_TRUE(w.combat.identityPending);
            EXPECT_EQ(w.combat.activeHandKind, 0);
            EXPECT_FALSE(w.combat.meleeDrawn);
            // While the identity is pending the hands are read back (and the stats sent) every capture.
            const auto sent = w.combat.statsSent;
            w.play("", 8);
            EXPECT_TRUE(w.combat.identityPending);
            EXPECT_GE(w.combat.statsSent - sent, 3u);
        }
        w.play("", 30);
        EXPECT_EQ(w.combat.identityRecovery, 2);
        EXPECT_EQ(w.combat.activeHandKind, 1);
        EXPECT_TRUE(w.combat.meleeDrawn);
        EXPECT_GE(w.capture.identityPendingCount, 1u);
    }
}

// A new animation instance (a respawn) forgets the hand and sends a fresh equipment state; the
// action ids go on counting.
TEST(ActionCapture, ANewAnimationInstanceResetsAndReBaselines) {
    CaptureWorld w;
    w.play("1 equip 1;2 draw", 40);
    w.collect();
    const std::size_t sent_before = w.equipment.size();
    const std::uint32_t ids_before = w.capture.actionIdCounter;
    ASSERT_TRUE(w.combat.meleeDrawn);
    ASSERT_NE(w.capture.currentAction, 0);
    w.play("1 anim-reinit", 2);
    EXPECT_FALSE(w.combat.meleeDrawn);
    EXPECT_EQ(w.capture.currentAction, 0);
    EXPECT_EQ(w.combat.activeHandKind, 0);
    EXPECT_TRUE(w.capture.firstCaptureDone);
    w.play("1 draw", 40);
    w.collect();
    ASSERT_GT(w.equipment.size(), sent_before);
    EXPECT_EQ(w.equipment[sent_before][23], 0) << "the baseline after the new instance: nothing in hand";
    const auto equip = w.of(1);
    ASSERT_FALSE(equip.empty());
    EXPECT_GT(equip.back().id, ids_before);
}

// An interaction whose consumable presentation changes is announced again under the same id; a
// consumption the game made after the action's intent begins the consume action again.
TEST(ActionCapture, AConsumeIsCorrectedAndRestartedUnderItsInteraction) {
    CaptureWorld w;
    // The game's consumption as the capture sees it: the locomotion action 7 with the food montage
    // and the apple in the carry.
    auto food = [&w] {
        E::fields(E::fields(w.anim()).get<UObject*>(u"m_DataModule_Locomotion")).set<uint8>(u"m_MovementAction", 7);
        UObject* carry = E::fields(w.pawn()).get<UObject*>(u"m_CarryComponent");
        UObject* visual = NewObject(carry, find_class(u"/Script/Vek.ItemVisual"), FName(u"BP_ItFo_Apple_World"));
        E::fields(visual).set<UObject*>(u"Item", find_class(u"/Script/Angelscript.ItFo_Apple"));
        E::fields(carry).set<UObject*>(u"m_EquippedItem", visual);
    };
    w.play("", 4);
    food();
    w.play("", 6);
    ASSERT_EQ(w.capture.currentAction, 9);
    const std::uint32_t first = w.capture.currentActionId;
    EXPECT_EQ(w.capture.interactionKind, 4);
    EXPECT_NE(w.capture.interactionRecheckAtMs, 0u);
    // The hand visual of the consumption arrives: the presentation is corrected once.
    const std::uint32_t apple = catalog_item_id_of_object(find_class(u"/Script/Angelscript.ItFo_Apple"));
    ASSERT_NE(apple, 0u);
    w.capture.consume.presentationItemId = apple;
    w.capture.consume.presentationDirty = true;
    w.play("", 10);
    EXPECT_EQ(w.capture.interactionCorrectionCount, 1u);
    EXPECT_EQ(w.capture.currentActionId, first);
    if (w.capture.consume.authorityItemId != 0) EXPECT_EQ(w.capture.interactionRecheckAtMs, 0u) << "settled: the re-check stops";
    // A second consumption deferred by the authority restarts the action with a new id; a restart
    // whose message cannot be sent leaves the action as it was.
    const std::uint64_t started = w.capture.actionStartMs;
    const std::uint32_t carried_by = w.capture.carryConsumeActionId;
    w.capture.consume.intentSent = true;
    w.capture.consume.deferredItemId = apple;
    w.link.session.connected = false;
    w.play("", 2);
    w.link.session.connected = true;
    EXPECT_EQ(w.capture.consumeRestartCount, 0u);
    EXPECT_EQ(w.capture.currentActionId, first);
    EXPECT_EQ(w.capture.actionStartMs, started);
    EXPECT_EQ(w.capture.consume.deferredItemId, 0u);
    EXPECT_EQ(w.lines_with("event=consume-action-restart"), 0u);
    const std::uint64_t before_restart = w.link.services.tick;
    w.capture.consume.intentSent = true;
    w.capture.consume.deferredItemId = apple;
    // The consumption took the apple out of the hand.
    E::fields(E::fields(w.pawn()).get<UObject*>(u"m_CarryComponent")).set<UObject*>(u"m_EquippedItem", nullptr);
    w.play("", 2);
    EXPECT_EQ(w.capture.consumeRestartCount, 1u);
    EXPECT_GT(w.capture.currentActionId, first);
    EXPECT_GT(w.capture.actionStartMs, before_restart) << "the restarted action starts now";
    ASSERT_NE(carried_by, 0u);
    EXPECT_NE(w.capture.carryConsumeActionId, carried_by) << "the carry is free for the restarted action";
    EXPECT_EQ(w.capture.consume.deferredItemId, 0u);
    EXPECT_FALSE(w.capture.consume.intentSent);
    EXPECT_EQ(w.capture.consume.authorityItemId, apple);
    EXPECT_EQ(w.lines_with("consumable-sync.log: tickMs="), 1u);
    EXPECT_EQ(w.lines_with("event=consume-action-restart itemId=" + std::to_string(apple)), 1u);
    w.collect();
    const auto interact = w.of(9);
    ASSERT_GE(interact.size(), 3u);
    EXPECT_EQ(interact[0].phase, 20);
    EXPECT_EQ(interact[0].interaction, 4);
    EXPECT_EQ(interact[1].phase, 20);
    EXPECT_EQ(interact[1].id, first);
    EXPECT_EQ(interact[2].phase, 20);
    EXPECT_EQ(interact[2].id, w.capture.currentActionId);
    // The restarted action ends still presenting the apple as its own (value A).
    const std::uint32_t restarted = w.capture.currentActionId;
    E::fields(E::fields(w.anim()).get<UObject*>(u"m_DataModule_Locomotion")).set<uint8>(u"m_MovementAction", 0);
    w.play("", 30);
    w.collect();
    std::optional<Action> end;
    for (const Action& a : w.of(9))
        if (a.id == restarted && a.phase != 20) end = a;
    ASSERT_TRUE(end.has_value());
    std::uint32_t presented = 0;
    std::memcpy(&presented, &end->length, sizeof presented);
    EXPECT_EQ(presented, apple);
}

// A consume action that follows one whose intent was sent starts with a fresh record: the
// consumable the detection follows is bound to it (a kept intent mark would refuse the binding).
TEST(ActionCapture, AConsumeActionAfterAReportedOneBindsTheFollowedConsumable) {
    CaptureWorld w;
    const std::uint32_t apple = catalog_item_id_of_object(find_class(u"/Script/Angelscript.ItFo_Apple"));
    ASSERT_NE(apple, 0u);
    LocalCombatState s;
    ActionCaptureState c;
    s.readback.carriedCategory = 1;
    c.currentAction = 9;
    c.currentActionId = c.actionIdCounter = 5;
    c.interactionKind = 4;
    c.consume.consumableActionId = 5;
    c.consume.authorityItemId = apple;
    c.consume.intentSent = true;
    LifecycleTick t;
    t.now = w.link.services.tick;
    run_action_lifecycle(w.link.session, s, c, nullptr, nullptr, {}, t);  // the reported one ends
    ASSERT_EQ(c.currentAction, 0);
    ConsumeTracking& followed = w.link.session.consumables.tracking;
    followed.candidateItemId = apple;
    followed.active = true;
    followed.handle = 7;
    t.now += 100;
    followed.identifiedAtMs = t.now;
    t.action = 9;
    run_action_lifecycle(w.link.session, s, c, nullptr, nullptr, {}, t);
    ASSERT_EQ(c.interactionKind, 4);
    EXPECT_EQ(c.currentActionId, 6u);
    EXPECT_EQ(c.consume.consumableActionId, 6u);
    EXPECT_FALSE(c.consume.intentSent);
    EXPECT_EQ(c.consume.authorityItemId, apple);
}

// A changed presentation is announced once: the re-check that goes on (nothing bound yet) does
// not announce it again.
TEST(ActionCapture, AChangedPresentationIsAnnouncedOnce) {
    CaptureWorld w;
    LocalCombatState s;
    ActionCaptureState c;
    s.readback.carriedCategory = 1;
    LifecycleTick t;
    t.now = w.link.services.tick;
    t.action = 9;
    c.currentAction = 9;
    c.currentActionId = c.actionIdCounter = 5;
    c.lastActionSeenMs = c.actionStartMs = t.now - 100;
    c.interactionKind = 4;
    c.handCode = 1;
    c.interactionRecheckAtMs = t.now;
    c.consume.consumableActionId = 5;
    c.consume.presentationItemId = catalog_item_id_of_object(find_class(u"/Script/Angelscript.ItFo_Apple"));
    c.consume.presentationDirty = true;
    for (int i = 0; i < 3; ++i, t.now += 120) run_action_lifecycle(w.link.session, s, c, nullptr, nullptr, {}, t);
    EXPECT_NE(c.interactionRecheckAtMs, 0u) << "nothing bound: the re-check goes on";
    EXPECT_EQ(c.interactionCorrectionCount, 1u);
    EXPECT_FALSE(c.consume.presentationDirty);
}

// The re-check of an interaction ends 2200 ms after its start: a presentation arriving later is
// not announced again.
TEST(ActionCapture, TheInteractionReCheckEnds2200MsAfterTheStart) {
    CaptureWorld w;
    w.play("", 4);
    E::fields(E::fields(w.anim()).get<UObject*>(u"m_DataModule_Locomotion")).set<uint8>(u"m_MovementAction", 7);
    UObject* carry = E::fields(w.pawn()).get<UObject*>(u"m_CarryComponent");
    UObject* visual = NewObject(carry, find_class(u"/Script/Vek.ItemVisual"), FName(u"BP_ItFo_Apple_World"));
    E::fields(visual).set<UObject*>(u"Item", find_class(u"/Script/Angelscript.ItFo_Apple"));
    E::fields(carry).set<UObject*>(u"m_EquippedItem", visual);
    w.play("", 6);
    ASSERT_EQ(w.capture.currentAction, 9);
    ASSERT_NE(w.capture.interactionRecheckAtMs, 0u);
    const std::uint32_t id = w.capture.currentActionId;
    w.play("", 135);  // 2295 ms
    ASSERT_EQ(w.capture.currentActionId, id);
    w.capture.consume.presentationItemId = catalog_item_id_of_object(find_class(u"/Script/Angelscript.ItFo_Apple"));
    w.capture.consume.presentationDirty = true;
    w.play("", 10);
    EXPECT_EQ(w.capture.interactionCorrectionCount, 0u);
}

// A restart request that arrives with a change of action is dropped with it.
TEST(ActionCapture, ARestartRequestIsDroppedWhenTheActionChanges) {
    CaptureWorld w;
    w.play("1 equip 1;2 draw", 40);
    w.play("", 4);
    w.capture.consume.deferredItemId = catalog_item_id_of_object(find_class(u"/Script/Angelscript.ItFo_Apple"));
    ASSERT_NE(w.capture.consume.deferredItemId, 0u);
    const std::uint8_t before = w.capture.currentAction;
    w.play("1 attack", 1);
    ASSERT_NE(w.capture.currentAction, before) << "the action changed in this capture";
    EXPECT_EQ(w.capture.consume.deferredItemId, 0u);
    EXPECT_EQ(w.capture.consumeRestartCount, 0u);
}

// Early end of an unconsumed consume: 22; after its intent went out: 21.
TEST(ActionCapture, AConsumeEndsCancelledUnlessConsumed) {
    for (const bool consumed : {false, true}) {
        SCOPED_TRACE(consumed);
        CaptureWorld w;
        auto loco = [&w](std::uint8_t action) {
            E::fields(E::fields(w.anim()).get<UObject*>(u"m_DataModule_Locomotion")).set<uint8>(u"m_MovementAction", action);
        };
        UObject* carry = E::fields(w.pawn()).get<UObject*>(u"m_CarryComponent");
        UObject* visual = NewObject(carry, find_class(u"/Script/Vek.ItemVisual"), FName(u"BP_ItFo_Apple_World"));
        E::fields(visual).set<UObject*>(u"Item", find_class(u"/Script/Angelscript.ItFo_Apple"));
        E::fields(carry).set<UObject*>(u"m_EquippedItem", visual);
        loco(7);
        w.play("", 10);
        ASSERT_EQ(w.capture.currentAction, 9);
        if (consumed) w.capture.consume.intentSent = true;
        loco(0);
        E::fields(carry).set<UObject*>(u"m_EquippedItem", nullptr);
        w.play("", 30);
        w.collect();
        const auto interact = w.of(9);
        ASSERT_GE(interact.size(), 2u);
        EXPECT_EQ(interact.back().phase, consumed ? 21 : 22);
    }
}

// An apple held in the hand with no consume task and no interaction movement action is no
// consumption: nothing begins an interaction.
TEST(ActionCapture, AConsumableHeldWithoutAConsumeTaskIsNoInteraction) {
    CaptureWorld w;
    UObject* carry = E::fields(w.pawn()).get<UObject*>(u"m_CarryComponent");
    UObject* visual = NewObject(carry, find_class(u"/Script/Vek.ItemVisual"), FName(u"BP_ItFo_Apple_World"));
    E::fields(visual).set<UObject*>(u"Item", find_class(u"/Script/Angelscript.ItFo_Apple"));
    E::fields(carry).set<UObject*>(u"m_EquippedItem", visual);
    w.play("", 40);
    ASSERT_NE(w.combat.readback.carriedCategory, 0) << "the apple is seen in the hand";
    EXPECT_FALSE(w.link.session.consumables.tracking.active);
    EXPECT_NE(w.capture.currentAction, 9);
    w.collect();
    EXPECT_TRUE(w.of(9).empty()) << "an interaction began for an apple only held";
}

// The apple in the hand is the carried consumable, with the carry visual's handle; once the hand
// is empty it stays through the consumable hold and is then forgotten.
TEST(ActionCapture, TheCarriedConsumableIsForgottenOnceTheHandIsEmptyAndTheHoldOver) {
    CaptureWorld w;
    UObject* carry = E::fields(w.pawn()).get<UObject*>(u"m_CarryComponent");
    UObject* visual = NewObject(carry, find_class(u"/Script/Vek.ItemVisual"), FName(u"BP_ItFo_Apple_World"));
    E::fields(visual).set<UObject*>(u"Item", find_class(u"/Script/Angelscript.ItFo_Apple"));
    E::fields(carry).set<UObject*>(u"m_EquippedItem", visual);
    w.play("", 10);
    const std::uint32_t apple = w.capture.carryItemId;
    ASSERT_NE(apple, 0u);
    EXPECT_EQ(w.capture.carriedHandle, make_weak_object_handle(visual));
    EXPECT_EQ(w.capture.carriedHandleMs, w.link.services.tick);
    EXPECT_EQ(w.capture.carryHandleConsumeActionId, 0u) << "no interaction under way";
    E::fields(carry).set<UObject*>(u"m_EquippedItem", nullptr);
    w.play("", 4);  // 68 ms: the consumable hold (300 ms) lasts
    EXPECT_EQ(w.capture.carryItemId, apple);
    w.play("", 40);
    EXPECT_EQ(w.capture.carryItemId, 0u) << "kept after the hand was empty and the hold over";
    EXPECT_EQ(w.capture.carriedHandle, 0u);
    EXPECT_EQ(w.capture.carriedHandleMs, 0u);
}

// An interaction that ends while a carried handle is known (no carried item id) takes the carry
// as its own: the next action's message marks it as another action's.
TEST(ActionCapture, AnInteractionEndingWithACarriedHandleTakesTheCarry) {
    CaptureWorld w;
    auto loco = [&w](std::uint8_t action) {
        E::fields(E::fields(w.anim()).get<UObject*>(u"m_DataModule_Locomotion")).set<uint8>(u"m_MovementAction", action);
    };
    // Something that is no consumable in the hand, so the carry is neither refreshed nor forgotten.
    UObject* carry = E::fields(w.pawn()).get<UObject*>(u"m_CarryComponent");
    E::fields(carry).set<UObject*>(u"m_EquippedItem", NewObject(carry, find_class(u"/Script/Vek.ItemVisual"), FName(u"BP_Stick_World")));
    loco(7);
    w.play("", 10);
    ASSERT_EQ(w.capture.currentAction, 9);
    const std::uint32_t interaction = w.capture.currentActionId;
    ASSERT_EQ(w.capture.carryItemId, 0u);
    w.capture.carriedHandle = 77;
    loco(0);
    w.play("", 30);
    ASSERT_NE(w.capture.currentAction, 9);
    EXPECT_EQ(w.capture.carryConsumeActionId, interaction);
}

// A committed consume (its item bound, no intent yet) within its last 300 ms waits 300 ms before
// it ends, and then ends as consumed (21); the same consume ended early is Cancelled.
TEST(ActionCapture, ACommittedConsumeNearItsEndWaitsAndEndsConsumed) {
    for (const int eaten_ms : {400, 1200}) {
        SCOPED_TRACE(eaten_ms);
        CaptureWorld w;
        auto loco = [&w](std::uint8_t action) {
            E::fields(E::fields(w.anim()).get<UObject*>(u"m_DataModule_Locomotion")).set<uint8>(u"m_MovementAction", action);
        };
        UObject* carry = E::fields(w.pawn()).get<UObject*>(u"m_CarryComponent");
        UObject* visual = NewObject(carry, find_class(u"/Script/Vek.ItemVisual"), FName(u"BP_ItFo_Apple_World"));
        E::fields(visual).set<UObject*>(u"Item", find_class(u"/Script/Angelscript.ItFo_Apple"));
        E::fields(carry).set<UObject*>(u"m_EquippedItem", visual);
        loco(7);
        w.play("", 4);
        ASSERT_EQ(w.capture.currentAction, 9);
        ASSERT_NE(w.capture.consume.authorityItemId, 0u) << "the carried apple is bound to the action";
        w.play("", eaten_ms / 17);
        loco(0);
        w.play("", 8);  // about 136 ms: past the 90 ms grace
        const bool near_end = eaten_ms + 300 >= 1335;  // the food's consume time
        EXPECT_EQ(w.capture.currentAction, near_end ? 9 : 0);
        w.play("", 20);
        EXPECT_EQ(w.capture.currentAction, 0);
        w.collect();
        const auto interact = w.of(9);
        ASSERT_GE(interact.size(), 2u);
        EXPECT_EQ(interact.back().phase, near_end ? 21 : 22);
    }
}

// The world policy's mechanism interaction (a door) makes the interaction kind 7 with the
// mechanism's window as its duration, announced with flags 2; kind 9 also carries flag 8.
TEST(ActionCapture, AMechanismInteractionTakesTheWorldPolicysCode) {
    for (const std::uint8_t kind : {std::uint8_t{7}, std::uint8_t{9}}) {
        SCOPED_TRACE(static_cast<int>(kind));
        CaptureWorld w;
        w.play("", 4);
        w.mechanism = kind;
        w.play("", 6);
        ASSERT_EQ(w.capture.currentAction, 9);
        EXPECT_EQ(w.capture.interactionKind, kind);
        EXPECT_EQ(w.capture.interactionRecheckAtMs, 0u);
        w.mechanism = 0;
        w.play("", 12);
        w.collect();
        const auto interact = w.of(9);
        ASSERT_GE(interact.size(), 2u);
        EXPECT_EQ(interact[0].interaction, kind);
        EXPECT_EQ(interact[0].flags & 0x0F, kind == 9 ? 10 : 2);
        EXPECT_EQ(interact[0].duration, mechanism_action_window(kind, 20, false).duration_ms);
        EXPECT_EQ(interact.back().phase, 21);
    }
}

// Two rises of the firing flag within 180 ms with the bow ready make one logged fast edge.
TEST(ActionCapture, FiringTwiceWithin180MsIsOneFastReleaseEdge) {
    CaptureWorld w;
    w.play("1 equip 7;2 draw;10 aim 1", 60);
    ASSERT_TRUE(w.combat.equipmentInHand);
    w.ranged.phaseOwnsHand = true;
    w.ranged.domainBlocked = false;
    w.ranged.weapon = 7;
    auto fire = [&w](bool on) {
        E::fields(w.anim()).set<bool>(u"m_IsFiring", on);
        w.link.services.tick += 5;
        capture_local_combat(w.link.session, w.combat, w.capture, 0.0, w.pawn(), {}, nullptr);
    };
    // Without the bow records the edge is not looked at; with them it is, once per 180 ms.
    fire(true);
    fire(false);
    EXPECT_EQ(w.capture.releaseEdgeCount, 0u);
    auto fire_with_hands = [&w](bool on) {
        E::fields(w.anim()).set<bool>(u"m_IsFiring", on);
        w.link.services.tick += 5;
        w.capture.lastCaptureMs = static_cast<double>(w.link.services.tick);  // the throttle holds the full capture back
        capture_local_combat(w.link.session, w.combat, w.capture, 0.0, w.pawn(), {}, &w.hands);
    };
    fire_with_hands(true);
    fire_with_hands(false);
    fire_with_hands(true);
    EXPECT_EQ(w.capture.releaseEdgeCount, 1u);
    EXPECT_TRUE(w.ranged.releaseProbePending);
    EXPECT_EQ(w.ranged.releaseProbeWeapon, 7);
    EXPECT_EQ(w.ranged.releaseProbeProofFlags, 2);
    EXPECT_EQ(w.lines_with("ranged-sync.log: stage=local-release-fast-edge weapon=7 raw=255 proofFlags=2"), 1u);
}

// The sword draw and sheath carry the loaded montage's id and length (value A), one-handed and
// two-handed; the torch and the fists carry the path's id without loading (length 0).
TEST(ActionCapture, DrawAndSheathCarryTheLoadedMontagesAndTheirLengths) {
    struct Case {
        int code;
        std::u16string_view draw, sheath;
        std::uint32_t draw_ms, sheath_ms;
        float draw_s, sheath_s;
    };
    const Case cases[] = {
        {1, u"/Game/AnimLibrary/Humanoid/Man/Items/Sword1H/Draw/Untrained/A_Man_S1H_Un_Draw_Montage.A_Man_S1H_Un_Draw_Montage",
         u"/Game/AnimLibrary/Humanoid/Man/Items/Sword1H/Draw/Untrained/A_Man_S1H_Un_Shelve.A_Man_S1H_Un_Shelve", 1233, 2000, 1.2333333f, 2.0f},
        {2, u"/Game/AnimLibrary/Humanoid/Man/Items/Sword2H/Draw/Untrained/A_Man_S2H_Un_DrawBack_Montage.A_Man_S2H_Un_DrawBack_Montage",
         u"/Game/AnimLibrary/Humanoid/Man/Items/Sword2H/Draw/Untrained/A_Man_S2H_Un_ShelveBack_Montage.A_Man_S2H_Un_ShelveBack_Montage", 1800,
         2367, 1.8f, 2.3666667f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        CaptureWorld w;
        w.play("1 equip " + std::to_string(c.code) + ";2 draw", 40);
        w.play("1 sheathe", 200);
        w.play("1 draw", 40);
        w.collect();
        const auto equip = w.of(1);
        ASSERT_EQ(equip.size(), 3u);
        EXPECT_EQ(equip[0].phase, 1);
        EXPECT_EQ(equip[0].montage, montage_id(c.draw));
        EXPECT_EQ(equip[0].duration, c.draw_ms);
        EXPECT_FLOAT_EQ(equip[0].length, c.draw_s);
        EXPECT_EQ(equip[1].phase, 7);
        // Each draw and sheath under an id of its own.
        EXPECT_GT(equip[1].id, equip[0].id);
        EXPECT_GT(equip[2].id, equip[1].id);
        for (const Action& a : w.actions)
            if (a.action != 1) EXPECT_NE(a.id, equip[1].id) << "the sheath shares the id of action " << int(a.action);
        EXPECT_EQ(equip[1].montage, montage_id(c.sheath));
        EXPECT_EQ(equip[1].duration, c.sheath_ms);
        EXPECT_FLOAT_EQ(equip[1].length, c.sheath_s);
        // The second draw takes the cached asset: the same id and length.
        EXPECT_EQ(equip[2].montage, equip[0].montage);
        EXPECT_FLOAT_EQ(equip[2].length, c.draw_s);
        EXPECT_NE(w.capture.drawAssets[c.code == 2 ? 1 : 0].object, nullptr);
    }
    // The torch: its path's id, no asset, length 0.
    CaptureWorld w;
    w.play("", 4);
    w.play("1 torch 1", 40);
    w.collect();
    const auto equip = w.of(1);
    ASSERT_FALSE(equip.empty());
    EXPECT_EQ(equip[0].montage, montage_id(u"/Game/AnimLibrary/Humanoid/Man/Items/Torch1H/Draw/A_Man_T1H_Draw.A_Man_T1H_Draw"));
    EXPECT_EQ(equip[0].length, 0.0f);
}

// A cast ends by what happened to its spell: released by the spell pass and announced by the
// capture, silently; released but not announced, with CastRelease (14); never released, with
// CastCancel (15).
TEST(ActionCapture, ACastEndsByWhetherItsSpellWasReleased) {
    struct Case {
        const char* name;
        bool spell_released, announced;
        std::vector<int> phases;  // of the cast's id after its start
        bool prepared_again = false;  // the hands go back to 12 and to 13 again within the cast
    };
    const Case cases[] = {{"released and announced", true, true, {14}},
                          {"released, announcement lost", true, false, {14}},
                          {"never released", false, true, {14, 15}},
                          {"released, announced once through a second release edge", true, true, {14}, true}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        CaptureWorld w;
        LifecycleTick t;
        t.now = 1000;
        const auto step = [&](std::uint8_t action, std::uint8_t movement, bool released) {
            t.now += 25;
            t.action = action;
            t.previousMovementAction = t.movementAction;
            t.movementAction = movement;
            t.spellReleased = released;
            run_action_lifecycle(w.link.session, w.combat, w.capture, nullptr, nullptr, {}, t);
        };
        step(6, 12, false);
        ASSERT_EQ(w.capture.currentAction, 6);
        const std::uint32_t id = w.capture.currentActionId;
        if (!k.announced) w.link.session.connected = false;  // the release's send fails
        step(6, 13, false);
        w.link.session.connected = true;
        EXPECT_EQ(w.capture.castReleaseSent, k.announced);
        if (k.prepared_again) {
            step(6, 12, false);
            step(6, 13, false);
        }
        step(6, 13, k.spell_released);
        EXPECT_EQ(w.capture.castReleased, k.spell_released);
        for (int i = 0; i < 6; ++i) step(0, 0, false);  // past the 90 ms grace
        EXPECT_EQ(w.capture.currentAction, 0);
        EXPECT_FALSE(w.capture.castReleased);
        EXPECT_FALSE(w.capture.castReleaseSent);
        w.collect();
        std::vector<int> after_start;
        for (const Action& a : w.of(6))
            if (a.id == id && a.phase != 12) after_start.push_back(a.phase);
        EXPECT_EQ(after_start, k.phases);
    }
}

// The dump's dodge counters count the starts and ends that were sent, not the ones a dropped
// link lost.
TEST(ActionCapture, DodgeCountersCountSentMessagesOnly) {
    struct Case {
        const char* name;
        bool start_sent, end_sent;
    };
    const Case cases[] = {{"both sent", true, true}, {"start lost", false, true}, {"end lost", true, false}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        CaptureWorld w;
        LifecycleTick t;
        t.now = 1000;
        const auto step = [&](std::uint8_t action) {
            t.now += 25;
            t.action = action;
            run_action_lifecycle(w.link.session, w.combat, w.capture, nullptr, nullptr, {}, t);
        };
        w.link.session.connected = k.start_sent;
        step(5);
        ASSERT_EQ(w.capture.currentAction, 5);
        w.link.session.connected = k.end_sent;
        for (int i = 0; i < 6; ++i) step(0);  // past the 90 ms grace
        w.link.session.connected = true;
        EXPECT_EQ(w.capture.currentAction, 0);
        EXPECT_EQ(w.capture.dodgeStartCount, k.start_sent ? 1u : 0u);
        EXPECT_EQ(w.capture.dodgeEndCount, k.end_sent ? 1u : 0u);
    }
}

// The root motion a hit reaction switched off comes back on the capture call at which it is due
// (the throttle does not hold it), once; a second reaction on the same instance keeps the mode
// from before the first; a new instance takes the override over and gives the old one its mode.
TEST(ActionCapture, HitRootMotionComesBackWhenDue) {
    CaptureWorld w;
    w.play("", 4);
    UObject* instance = w.anim();
    HitRootMotionOverride& r = w.combat.hitRootMotion;
    E::fields(instance).set<uint8>(u"RootMotionMode", 2);
    ASSERT_TRUE(suppress_hit_root_motion(r, instance));
    ASSERT_TRUE(suppress_hit_root_motion(r, instance));
    EXPECT_EQ(E::fields(instance).get<uint8>(u"RootMotionMode"), 1);
    EXPECT_EQ(r.savedMode, 2);
    EXPECT_EQ(r.suppressions, 2u);
    const std::uint64_t due = w.link.services.tick + 300;
    schedule_hit_root_motion_restore(r, instance, due);
    w.play("", 10);  // 170 ms
    EXPECT_TRUE(r.active);
    EXPECT_EQ(E::fields(instance).get<uint8>(u"RootMotionMode"), 1);
    // The call that reaches the due time restores even when the full capture is throttled.
    w.link.services.tick = due;
    w.capture.lastCaptureMs = static_cast<double>(due);
    capture_local_combat(w.link.session, w.combat, w.capture, 0.0, w.pawn(), {}, &w.hands);
    EXPECT_EQ(E::fields(instance).get<uint8>(u"RootMotionMode"), 2);
    EXPECT_FALSE(r.active);
    EXPECT_EQ(r.restores, 1u);
    w.play("", 30);
    EXPECT_EQ(r.restores, 1u);

    // Another instance takes it over: the first gets its mode back at once.
    UObject* other = NewObject(w.pawn(), find_class(u"/Script/Vek.ThalozAnimInstance"), FName(u"OtherInstance"));
    ASSERT_TRUE(suppress_hit_root_motion(r, instance));
    ASSERT_TRUE(suppress_hit_root_motion(r, other));
    EXPECT_EQ(E::fields(instance).get<uint8>(u"RootMotionMode"), 2);
    EXPECT_EQ(r.restores, 2u);
    EXPECT_EQ(E::fields(other).get<uint8>(u"RootMotionMode"), 1);
    // A failed play gives the mode back at once; an instance gone by the due time is forgotten.
    restore_hit_root_motion_now(r, u"failed");
    EXPECT_EQ(E::fields(other).get<uint8>(u"RootMotionMode"), 0);
    EXPECT_FALSE(r.active);
    ASSERT_TRUE(suppress_hit_root_motion(r, other));
    schedule_hit_root_motion_restore(r, other, w.link.services.tick + 20);
    other->MarkAsGarbage();
    w.play("", 3);
    EXPECT_FALSE(r.active);
    EXPECT_EQ(r.restores, 3u);
}

// The server's health that could not be confirmed at once is tried again by the capture every
// 100 ms until the read-back confirms it; while it waits the combat stats report the server's
// pair, afterwards the health read; a disconnect forgets it.
TEST(ActionCapture, TheDeferredAuthoritativeHealthIsRetriedUntilConfirmed) {
    CaptureWorld w;
    w.play("", 4);
    ServerSession& session = w.link.session;
    const AuthoritativeHealth& h = session.authoritative_health;
    w.link.services.health_answer = SessionServices::HealthRead::set_unavailable;
    EXPECT_FALSE(apply_authoritative_health(session, 50, 100));
    EXPECT_TRUE(h.pending);
    // The pair is queued for the authority's write into the game (nothing else writes it).
    LocalProgression& p = session.progression;
    constexpr std::uint64_t kPair = (1ull << 20) | (1ull << 21);
    EXPECT_EQ(p.pendingStatMask & kPair, kPair);
    EXPECT_FLOAT_EQ(p.stat_targets[20], 50.0f);
    EXPECT_FLOAT_EQ(p.stat_targets[21], 100.0f);
    p.pendingStatMask = 0;  // written
    const std::uint32_t attempts = h.apply_attempts;
    w.play("", 3);  // 51 ms: not yet
    EXPECT_EQ(h.apply_attempts, attempts);
    w.play("", 4);  // past 100 ms: one more try, still not confirmed
    EXPECT_EQ(h.apply_attempts, attempts + 1);
    EXPECT_TRUE(h.pending);
    // The combat stats report the server's pair while it waits.
    send_combat_stats(session, w.combat, w.pawn(), true);
    EXPECT_FLOAT_EQ(w.combat.health, 50.0f);
    EXPECT_FLOAT_EQ(w.combat.maxHealth, 100.0f);
    // The attributes reach the pair: the next try confirms it and the retries stop.
    w.link.services.health_answer = SessionServices::HealthRead::ok;
    w.link.services.health_read = 50;
    w.link.services.max_health_read = 100;
    w.play("", 8);
    EXPECT_FALSE(h.pending);
    EXPECT_EQ(session.combat.combat_stage, u"authoritative-health-pair-confirmed");
    p.pendingStatMask = 0;
    EXPECT_TRUE(apply_authoritative_health(session, 50, 100));
    EXPECT_EQ(p.pendingStatMask, 0u) << "a confirmed pair is not written again";
    const std::uint32_t confirmed_at = h.apply_attempts;
    w.play("", 20);
    EXPECT_EQ(h.apply_attempts, confirmed_at);
    // No longer pending: the report carries the health the game shows.
    send_combat_stats(session, w.combat, w.pawn(), true);
    EXPECT_FLOAT_EQ(w.combat.health, w.combat.rawHealth);
    // A pair still waiting when the link drops is not tried in the next session.
    w.link.services.health_answer = SessionServices::HealthRead::set_unavailable;
    apply_authoritative_health(session, 40, 100);
    ASSERT_TRUE(h.pending);
    session.reset_session_on_disconnect();
    EXPECT_FALSE(h.pending);
}

// The marker of a confirmed weapon clear keeps the equipment read-back empty while the carry still
// shows the weapon's visual (the game keeps it after the unequip), for its pawn and life only.
TEST(ActionCapture, TheClearedWeaponsMarkerKeepsTheReadBackEmptyForItsPawnAndLife) {
    CaptureWorld w;
    w.play("1 equip 1;2 draw", 40);
    ServerSession& session = w.link.session;
    LocalCombatState& combat = w.combat;
    send_combat_stats(session, combat, w.pawn(), true);
    const std::uint32_t sword = combat.readback.equippedItemId;
    ASSERT_NE(sword, 0u);
    // The inventory lists no weapon any more; the visual in the hand alone still reads as the sword.
    UObject* inventory = call_ufunction_returning_object(w.pawn(), u"GetInventory");
    ASSERT_TRUE(is_live_object(inventory));
    E::fields(inventory).set<UObject*>(u"m_EquippedMelee", nullptr);
    send_combat_stats(session, combat, w.pawn(), true);
    EXPECT_EQ(combat.readback.equippedItemId, sword);

    const auto life = static_cast<std::int32_t>(session.local_life.lifeStateRevision);
    combat.clearedWeapons = {true, life, w.pawn()};
    send_combat_stats(session, combat, w.pawn(), true);
    EXPECT_TRUE(combat.clearedWeapons.confirmed);
    EXPECT_EQ(combat.readback.equippedItemId, 0u);
    EXPECT_EQ(combat.readback.equippedWeaponKind, 0);
    EXPECT_FALSE(combat.readback.equippedValid);

    // Set for another pawn, or in an earlier life: forgotten, and the visual reads as the sword again.
    for (const auto& marker : {LocalCombatState::ClearedWeapons{true, life, nullptr},
                               LocalCombatState::ClearedWeapons{true, life - 1, w.pawn()}}) {
        combat.clearedWeapons = marker;
        send_combat_stats(session, combat, w.pawn(), true);
        EXPECT_FALSE(combat.clearedWeapons.confirmed);
        EXPECT_EQ(combat.readback.equippedItemId, sword);
    }
}

// A read-back that finds no weapon (the inventory lists none and nothing is in the hand) keeps the
// weapon read before it, still valid, and counts the kept read-back.
TEST(ActionCapture, AReadBackWithoutAWeaponKeepsThePreviousOne) {
    CaptureWorld w;
    w.play("1 equip 1", 40);
    ServerSession& session = w.link.session;
    LocalCombatState& combat = w.combat;
    send_combat_stats(session, combat, w.pawn(), true);
    const std::uint32_t sword = combat.readback.equippedItemId;
    ASSERT_NE(sword, 0u);
    ASSERT_TRUE(combat.readback.equippedValid);
    UObject* inventory = call_ufunction_returning_object(w.pawn(), u"GetInventory");
    ASSERT_TRUE(is_live_object(inventory));
    E::fields(inventory).set<UObject*>(u"m_EquippedMelee", nullptr);
    const std::uint32_t kept = combat.readback.keptReadbacks;
    send_combat_stats(session, combat, w.pawn(), true);
    EXPECT_EQ(combat.readback.equippedItemId, sword);
    EXPECT_TRUE(combat.readback.equippedValid);
    EXPECT_EQ(combat.readback.keptReadbacks, kept + 1);
}

// The stats report's values are kept in their bounds: a maximum health of at least 1, a damage
// multiplier of at most 10.
TEST(ActionCapture, TheStatsReportKeepsItsValuesInBounds) {
    CaptureWorld w;
    w.play("", 2);
    UObject* asc = call_ufunction_returning_object(w.pawn(), u"GetAbilitySystemComponent");
    ASSERT_TRUE(is_live_object(asc));
    VekSim::set_attribute_current_value(asc, u"MaxHealth", 0.0f);
    VekSim::set_attribute_current_value(asc, u"DamageMultiplier", 50.0f);
    send_combat_stats(w.link.session, w.combat, w.pawn(), true);
    EXPECT_FLOAT_EQ(w.combat.maxHealth, 1.0f);
    EXPECT_FLOAT_EQ(w.combat.damageMultiplier, 10.0f);
}

TEST(RangedHandState, PresentedSuppressedAndInferredKinds) {
    struct Case {
        const char* name;
        RangedHandInputs in;
        std::uint32_t expected;
    };
    auto make = [](auto fill) {
        RangedHandInputs in;
        fill(in);
        return in;
    };
    const Case cases[] = {
        {"drawn bow", make([](RangedHandInputs& i) { i.animKind = 7; i.drawn = true; }), 7u | 1u << 8},
        {"bow off the ground", make([](RangedHandInputs& i) { i.animKind = 7; i.drawn = true; i.nonGround = true; }), 7u},
        {"bow with a torch", make([](RangedHandInputs& i) { i.animKind = 7; i.drawn = true; i.torch = true; }), 7u | 1u << 16},
        {"crossbow inferred from the item while aiming", make([](RangedHandInputs& i) { i.rangedItemKind = 8; i.aim = true; }),
         8u | 1u << 8 | 1u << 24},
        {"drawn sword, bow in the inventory", make([](RangedHandInputs& i) { i.animKind = 1; i.rangedItemKind = 7; i.drawn = true; }),
         7u | 1u << 16},
        {"archery state 24 is not read", make([](RangedHandInputs& i) { i.handKind = 7; i.archeryState = 5; }), 7u},
        {"archery state in 3..23", make([](RangedHandInputs& i) { i.handKind = 7; i.archeryState = 5; i.archeryStateValid = true; }),
         7u | 1u << 8 | 1u << 24},
        {"nothing", RangedHandInputs{}, 0u},
    };
    for (const Case& c : cases) EXPECT_EQ(resolve_ranged_hand_state(c.in), c.expected) << c.name;
}

// An attack announced before the game plays its montage names the untrained swing; the game's
// montage, once it plays within 400 ms, replaces it with the phase reached.
TEST(ActionCapture, TheGamesLateAttackMontageReplacesTheAnnouncedOne) {
    CaptureWorld w;
    w.play("1 equip 1;2 draw", 40);
    w.collect();
    w.actions.clear();
    VekSim::Driver driver = VekSim::Driver::parse("1 attack");
    UObject* held = nullptr;
    for (int i = 1; i <= 60; ++i) {
        driver.apply(w.world, static_cast<std::uint64_t>(i));
        w.world.tick(1.0f / 60);
        w.link.services.tick += 17;
        // The game's montage shows only from the third frame of the swing.
        if (i <= 2) {
            if (UObject* playing = E::fields(w.anim()).get<UObject*>(u"SimMontage")) held = playing;
            E::fields(w.anim()).set<UObject*>(u"SimMontage", nullptr);
        } else if (i == 3 && held != nullptr) {
            E::fields(w.anim()).set<UObject*>(u"SimMontage", held);
        }
        capture_local_combat(w.link.session, w.combat, w.capture, 0.0, w.pawn(), {}, &w.hands);
    }
    w.collect();
    ASSERT_NE(held, nullptr);
    const auto attack = w.of(3);
    ASSERT_GE(attack.size(), 2u);
    EXPECT_EQ(attack[0].phase, 3);
    const std::uint32_t untrained = attack[0].id % 2 == 1 ? montage_id(u"/Game/AnimLibrary/Humanoid/Man/Items/Sword1H/Attacks/Untrained/"
                                                                        u"A_Man_S1H_Un_A_R01_Montage.A_Man_S1H_Un_A_R01_Montage")
                                                          : montage_id(u"/Game/AnimLibrary/Humanoid/Man/Items/Sword1H/Attacks/Untrained/"
                                                                        u"A_Man_S1H_Un_A_L01_Montage.A_Man_S1H_Un_A_L01_Montage");
    EXPECT_EQ(attack[0].montage, untrained);
    EXPECT_EQ(attack[1].id, attack[0].id);
    EXPECT_EQ(attack[1].phase, 3) << "sent again in the phase reached";
    EXPECT_EQ(attack[1].montage, montage_id(u"/Game/AnimLibrary/Humanoid/Man/Items/Sword1H/Attacks/Master/A_01/"
                                            u"A_Man_S1H_Ma_A_B01_Montage.A_Man_S1H_Ma_A_B01_Montage"));
    EXPECT_NEAR(attack[1].duration, 2800.0, 1.0);
    for (std::size_t i = 2; i < attack.size(); ++i) EXPECT_EQ(attack[i].montage, attack[1].montage) << i;
}

// A consume call's slot position names an item only in the first container of its inventory type:
// a slot past that container's end (or an empty first container) finds nothing, even when a later
// container of the same type holds that many slots.
TEST(ReplicatedInventory, TheSlotPositionIsLookedUpInTheFirstContainerOfItsTypeOnly) {
    CaptureWorld w;
    VekSim::register_world_item_verbs();
    w.play("1 give 20 1", 170);
    UObject* module = find_inventory_data_module(w.pawn());
    ASSERT_NE(module, nullptr);
    UClass* apple = VekSim::item_class_of_code(20);
    UClass* beer = VekSim::item_class_of_code(21);
    ASSERT_NE(apple, nullptr);
    ASSERT_NE(beer, nullptr);
    const std::uint32_t apple_id = catalog_item_id_of_object(apple), beer_id = catalog_item_id_of_object(beer);
    ASSERT_NE(apple_id, 0u);
    ASSERT_NE(beer_id, 0u);
    UScriptStruct* map = find_script_struct(u"/Script/Vek.ReplicatedInventoryMap");
    UScriptStruct* values = find_script_struct(u"/Script/Vek.ContainerVirtualDataArray");
    UScriptStruct* container = find_script_struct(u"/Script/Vek.ContainerVirtualData");
    UScriptStruct* item = find_script_struct(u"/Script/Vek.ItemVirtualData");
    UScriptStruct* slot = find_script_struct(u"/Script/Vek.ItemSlot");
    ASSERT_TRUE(map && values && container && item && slot);
    auto& items = E::Parms(values, E::Parms(map, E::fields(module).value_ptr(u"m_Inventory")).value_ptr(u"m_Values")).ref<FScriptArray>(u"Items");
    // Containers (inventory type, items of its slots), in order.
    const auto lay_out = [&](const std::vector<std::pair<std::uint8_t, std::vector<UClass*>>>& layout) {
        const int32 size = container->GetPropertiesSize(), item_size = item->GetPropertiesSize();
        for (int32 c = 0; c < items.Num(); ++c)
            E::Parms(container, static_cast<uint8*>(items.GetData()) + c * size).ref<FScriptArray>(u"m_Slots").Empty();
        items.Empty();
        items.Add(static_cast<int32>(layout.size()), size);
        std::int32_t id = 500;
        for (std::size_t c = 0; c < layout.size(); ++c) {
            E::Parms bag(container, static_cast<uint8*>(items.GetData()) + c * size);
            bag.set<uint8>(u"m_InventoryType", layout[c].first);
            auto& slots = bag.ref<FScriptArray>(u"m_Slots");
            if (!layout[c].second.empty()) slots.Add(static_cast<int32>(layout[c].second.size()), item_size);
            for (std::size_t i = 0; i < layout[c].second.size(); ++i) {
                E::Parms entry(item, static_cast<uint8*>(slots.GetData()) + i * item_size);
                entry.set<int32>(u"m_Id", id++);
                E::Parms data(slot, entry.value_ptr(u"m_SlotData"));
                data.set<UObject*>(u"m_ItemDefinition", layout[c].second[i]);
                data.set<int32>(u"m_ItemCount", 1);
            }
        }
    };
    struct Query {
        std::uint8_t type;
        std::int32_t slot;
        std::uint32_t expected;
    };
    lay_out({{2, {beer, beer, beer}}, {1, {apple}}, {1, {beer, beer, beer}}});
    for (const Query& q : {Query{1, 0, apple_id}, Query{1, 2, 0}, Query{2, 2, beer_id}, Query{3, 0, 0}, Query{0, 0, 0},
                           Query{15, 0, 0}, Query{1, -1, 0}})
        EXPECT_EQ(find_replicated_item_by_slot(module, q.type, q.slot), q.expected) << int(q.type) << " " << q.slot;
    lay_out({{1, {}}, {1, {beer}}});
    EXPECT_EQ(find_replicated_item_by_slot(module, 1, 0), 0u) << "the first container of type 1 is empty";
    // The entry ids still reach every container.
    EXPECT_EQ(find_replicated_item_by_entry_id(module, 500), beer_id);
}

// The game's quick consumption through its ability alone (no interaction movement action): the
// followed consume task makes it an interaction, whose consume call is reported once and only then
// restored over; a consume call no action owns sends nothing and restores nothing; with every
// intent slot busy the intent leaves untracked and is restored over; an intent whose send fails
// arms no restore (the interaction's commit reports the consumption later).
TEST(ActionCapture, AnAbilityConsumptionIsAnInteractionAndOnlyAReportedOneIsRestored) {
    struct Case {
        const char* name;
        bool owned, slots_busy, send_fails;
        std::size_t intents;
        bool link_down = false;  // the call comes while the link is down: nothing of it is taken
    };
    for (const Case& k : {Case{"owned by the interaction", true, false, false, 1}, Case{"no action owns the call", false, false, false, 1},
                          Case{"every intent slot busy: sent untracked", true, true, false, 1},
                          Case{"the intent's send fails", true, false, true, 1},
                          Case{"the link down during the call", true, false, false, 1, true}}) {
        SCOPED_TRACE(k.name);
        const bool owned = k.owned;
        CaptureWorld w;
        VekSim::register_world_item_verbs();
        w.play("1 give 20 1", 170);  // the game's consume functions load at frame 150
        if (k.slots_busy)
            for (ConsumableIntentSlot& slot : w.link.session.consumables.slots) slot.pending = true;
        UObject* container = find_inventory_data_module(w.pawn());
        ASSERT_NE(container, nullptr);
        auto* consume = static_cast<UFunction*>(container->GetFunctionByNameInChain(u"Multicast_ConsumeItem"));
        ASSERT_NE(consume, nullptr);
        // What the consume hook saw right after each call: the action, the intent, the restore.
        std::vector<std::tuple<std::uint32_t, bool, std::uint64_t>> calls;
        const std::int32_t hook = consume->RegisterPreHook([&](UnrealScriptFunctionCallableContext& context, void*) {
            ConsumableCallContext c{w.link.session, w.capture.consume, w.pawn(), owned ? w.capture.currentActionId : 0,
                                    w.capture.actionStartMs};
            // A send that fails: the link is up, its host takes nothing.
            ENetHost* host = w.link.session.enet_host;
            if (k.send_fails) w.link.session.enet_host = nullptr;
            if (k.link_down) w.link.session.connected = false;
            on_consumable_authority_call(c, context.Context, consume, context.Params);
            w.link.session.enet_host = host;
            w.link.session.connected = true;
            calls.emplace_back(c.action_id, w.capture.consume.intentSent, w.link.session.consumables.restore_at_ms);
        });
        bool interacted = false;
        std::uint8_t kind = 0;
        // The game times its meal on the wall clock: frames until the meal is over.
        VekSim::Driver driver = VekSim::Driver::parse("1 quick-eat 20");
        const auto started = std::chrono::steady_clock::now();
        auto last = started;
        for (int i = 1; last - started < std::chrono::milliseconds(1800); ++i) {
            driver.apply(w.world, static_cast<std::uint64_t>(i));
            w.world.tick(1.0f / 60);
            // The capture's clock keeps the game's pace.
            const auto now = std::chrono::steady_clock::now();
            w.link.services.tick += static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now - last).count());
            last = now;
            capture_local_combat(w.link.session, w.combat, w.capture, 0.0, w.pawn(), {}, &w.hands);
            if (w.capture.currentAction == 9 && !interacted) interacted = true, kind = w.capture.interactionKind;
            std::this_thread::sleep_for(std::chrono::milliseconds(4));
        }
        consume->UnregisterHook(hook);
        EXPECT_TRUE(interacted);
        EXPECT_EQ(kind, 4);
        ASSERT_EQ(calls.size(), 1u);
        if (k.link_down) {
            EXPECT_EQ(w.lines_with("consumable-trace.log: tickMs="), 0u) << "not even traced";
            EXPECT_EQ(std::get<2>(calls[0]), 0u) << "no restore";
            EXPECT_FALSE(std::get<1>(calls[0])) << "no intent from the call";
            continue;
        }
        EXPECT_EQ(w.lines_with("consumable-trace.log: tickMs="), 1u) << "each call traced, debug writes or not";
        EXPECT_EQ(w.lines_with(" event=rpc fn=\"Multicast_ConsumeItem\""), 1u);
        const auto [action, intent, restore] = calls[0];
        if (k.send_fails) {
            EXPECT_NE(action, 0u);
            EXPECT_FALSE(intent);
            EXPECT_EQ(restore, 0u) << "restored over a consumption whose intent was not sent";
        } else if (owned) {
            // The call's own intent (untracked when every slot is busy), and the restore after it.
            EXPECT_NE(action, 0u);
            EXPECT_TRUE(intent);
            EXPECT_NE(restore, 0u);
        } else {
            EXPECT_EQ(restore, 0u) << "restored over a consumption no intent reported";
        }
        // Reported once (without the call, by the interaction's commit).
        std::size_t intents = 0;
        for (const auto& m : w.link.received(200))
            if (m.size() == 40 && m[6] == 29) ++intents;
        EXPECT_EQ(intents, k.intents);
    }
}

// A second swing within one attack count (the hit window opens again) is a combo swing: a new
// action id announced with AttackStart, then its own hit window and recovery.
TEST(ActionCapture, AChainedSwingWithinOneAttackCountIsANewAttack) {
    CaptureWorld w;
    w.play("1 equip 1;2 draw", 40);
    const std::uint8_t count_before = E::fields(E::fields(w.anim()).get<UObject*>(u"m_DataModule_Combat")).get<uint8>(u"m_AttackCount");
    w.play("1 attack;20 chain", 130);
    EXPECT_EQ(E::fields(E::fields(w.anim()).get<UObject*>(u"m_DataModule_Combat")).get<uint8>(u"m_AttackCount"), count_before + 1);
    w.collect();
    std::vector<std::uint32_t> starts;
    for (const Action& a : w.of(3))
        if (a.phase == 3) starts.push_back(a.id);
    ASSERT_EQ(starts.size(), 2u);
    EXPECT_GT(starts[1], starts[0]);
    for (const std::uint32_t id : starts) {
        std::vector<int> phases;
        for (const Action& a : w.of(3))
            if (a.id == id) phases.push_back(a.phase);
        EXPECT_NE(std::find(phases.begin(), phases.end(), 4), phases.end()) << "hit window of " << id;
        EXPECT_NE(std::find(phases.begin(), phases.end(), 5), phases.end()) << "recovery of " << id;
    }
    EXPECT_EQ(w.capture.comboRestartCount, 1u);
    EXPECT_EQ(w.capture.rapidHitWindows, 1u);

    // A chained swing whose start cannot be sent stays the attack it was.
    CaptureWorld cut;
    cut.play("1 equip 1;2 draw", 40);
    cut.play("1 attack", 19);
    ASSERT_TRUE(cut.capture.hitWindowSent);
    cut.link.session.connected = false;
    cut.play("1 chain", 111);
    EXPECT_EQ(cut.capture.comboRestartCount, 0u);
}

// The hit window is announced right after an equipment state.
TEST(ActionCapture, TheHitWindowFollowsAnEquipmentState) {
    CaptureWorld w;
    w.play("1 equip 1;2 draw", 40);
    w.link.received(200);
    w.play("1 attack", 60);
    const auto got = w.link.received(200);
    std::size_t windows = 0;
    for (std::size_t i = 0; i < got.size(); ++i) {
        const auto& m = got[i];
        if (!(m.size() == 92 && m[6] == 8 && m[35] == 3 && m[36] == 4)) continue;
        ++windows;
        ASSERT_GT(i, 0u);
        EXPECT_TRUE(got[i - 1].size() == 36 && got[i - 1][6] == 9) << "the message before the hit window";
    }
    EXPECT_EQ(windows, 1u);
}

// A lower attack count during an attack (the game restarting its count) is a new swing with a
// weapon in hand; with the fists it is not, only a count that went up is.
TEST(ActionCapture, ALoweredAttackCountIsANewSwingOnlyWithAWeapon) {
    struct Case {
        const char* name;
        const char* setup;
        std::size_t starts;
    };
    const Case cases[] = {{"sword", "1 equip 1;2 draw", 2}, {"fists", "", 1}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        CaptureWorld w;
        w.play(k.setup, 40);
        w.play("1 attack", 6);
        auto& count = E::fields(E::fields(w.anim()).get<UObject*>(u"m_DataModule_Combat")).ref<uint8>(u"m_AttackCount");
        ASSERT_GT(count, 0);
        --count;
        w.play("", 6);
        w.collect();
        std::size_t starts = 0, ends = 0;
        for (const Action& a : w.of(3)) {
            if (a.phase == 3) ++starts;
            if (a.phase == 6) ++ends;
        }
        EXPECT_EQ(starts, k.starts);
        EXPECT_EQ(ends, 0u) << "the swing that goes on is not ended";
    }
}

// The capture keeps the stances and the aggressive flag it reads, finds the data modules through
// the pawn's data module component when the animation instance names none, and drops the aim
// hold when the archery tracker goes idle.
TEST(ActionCapture, ReadingsModulesFromTheComponentAndTheIdleArcheryReset) {
    CaptureWorld w;
    UObject* combat = E::fields(w.anim()).get<UObject*>(u"m_DataModule_Combat");
    UObject* locomotion = E::fields(w.anim()).get<UObject*>(u"m_DataModule_Locomotion");
    // The modules only in the pawn's data module component.
    UObject* holder = NewObject(w.pawn(), find_class(u"/Script/Vek.DataModuleComponent"), FName(u"DataModuleComponent"));
    auto& modules = E::fields(holder).ref<FScriptArray>(u"m_DataModules");
    for (UObject* module : {locomotion, combat}) {
        const int32 at = modules.Add(1, sizeof(UObject*));
        static_cast<UObject**>(modules.GetData())[at] = module;
    }
    auto& components = E::fields(w.pawn()).ref<FScriptArray>(u"InstanceComponents");
    const int32 slot = components.Add(1, sizeof(UObject*));
    static_cast<UObject**>(components.GetData())[slot] = holder;
    E::fields(w.anim()).set<UObject*>(u"m_DataModule_Combat", nullptr);
    E::fields(w.anim()).set<UObject*>(u"m_DataModule_Locomotion", nullptr);
    // Blocking, crouched and aggressive (the game is not ticked: its own parts use the fields).
    E::fields(combat).set<uint8>(u"m_Stance", 1);
    E::fields(combat).set<uint8>(u"m_DesiredStance", 1);
    E::fields(locomotion).set<uint8>(u"m_Stance", 1);
    E::fields(locomotion).set<uint8>(u"m_RequestedStance", 1);
    E::fields(w.anim()).set<bool>(u"m_IsAggressive", true);
    const auto capture = [&w](int times) {
        for (int i = 0; i < times; ++i) {
            w.link.services.tick += 30;
            capture_local_combat(w.link.session, w.combat, w.capture, 0.0, w.pawn(), {}, &w.hands);
        }
    };
    capture(4);
    EXPECT_EQ(w.combat.combatModule, combat);
    EXPECT_EQ(w.combat.locomotionModule, locomotion);
    EXPECT_TRUE(w.capture.isAggressive);
    EXPECT_EQ(w.capture.desiredStance, 1);
    EXPECT_EQ(w.capture.locomotionStance, 1);
    EXPECT_EQ(w.capture.requestedStance, 1);
    EXPECT_EQ(w.capture.currentAction, 4) << "the block, read from the component's combat module";
    // A stale aim hold and ranged hand flags go with the idle tracker (no bow in hand).
    w.capture.aimSignalHoldUntilMs = w.link.services.tick + 100000;
    w.capture.identityRecovered = true;
    capture(1);
    EXPECT_EQ(w.capture.aimSignalHoldUntilMs, 0u);
    EXPECT_FALSE(w.capture.identityRecovered);
    EXPECT_FALSE(w.combat.equipmentInHand);
}

// A drawn sword with a bow equipped: the archery pass still follows the bow (the ranged hand
// decision's kind), without taking it into the hands.
TEST(ActionCapture, TheArcheryPassFollowsTheEquippedBowBehindADrawnSword) {
    CaptureWorld w;
    w.play("1 equip 1;2 equip 7;3 draw", 40);
    ASSERT_EQ(w.combat.activeHandKind, 1) << "the sword is in the hand";
    ASSERT_NE(w.combat.readback.rangedItemId, 0u) << "the bow is equipped";
    EXPECT_EQ(w.ranged.weapon, 7);
    EXPECT_FALSE(w.combat.equipmentInHand);
}

// A native projectile spawn of the held spell caps its charge level at the spawn's level; a spawn
// that reports no level (0) caps nothing (it used to count as level 1 and cap a charged Fire Ball).
TEST(SpellCast, ASpawnWithoutLevelCapsNothing) {
    for (const std::uint8_t spawn_level : {0, 1}) {
        SCOPED_TRACE(static_cast<int>(spawn_level));
        CaptureWorld w;
        w.spell.spell_kind = 5;  // Fire Ball, charged
        w.spell.kind_seen_ms = w.link.services.tick;
        MagicContext magic{w.link.session, w.magic, w.spell, true};
        const auto step = [&](std::uint8_t action, int ms) {
            w.link.services.tick += static_cast<std::uint64_t>(ms);
            track_local_spell_cast(magic, w.pawn(), action);
        };
        step(0, 20);
        step(12, 20);
        ASSERT_TRUE(w.spell.cast_started);
        for (int i = 0; i < 30; ++i) step(12, 100);  // held three seconds: the top level
        ASSERT_EQ(w.magic.observedLevel, 3);
        w.spell.spawned_kind = 5;
        w.spell.spawned_level = spawn_level;
        w.spell.spawn_ms = w.link.services.tick;
        w.spell.spawn_serial.fetch_add(1);
        step(12, 20);
        EXPECT_EQ(w.magic.spawnConsumed, 1u);
        // The level the cast's charge is computed with from now on (the Release's).
        EXPECT_EQ(w.magic.levelCap, spawn_level == 0 ? 0 : 1);
    }
}

}  // namespace

// The game's quick slot reaches for the item before the consumption's item is in the hand: the
// ability, its montage and its consume task run, and the detection follows the task, but the
// action becomes an interaction (a consuming kind) only once the carry holds the item; that
// interaction owns the game's consume call and reports it once.
TEST(ActionCapture, AConsumeTaskIsAnInteractionOnlyWithItsItemInTheHand) {
    CaptureWorld w;
    VekSim::register_world_item_verbs();
    w.play("1 give 20 1", 170);  // the game's consume functions load at frame 150
    UObject* carry = E::fields(w.pawn()).get<UObject*>(u"m_CarryComponent");
    int reaching = 0, interacting = 0;
    bool was_in_hand = false;
    w.play_on_clock("1 quick-eat-reach 20", 2200, [&](long) {
        const bool in_hand = E::fields(carry).get<UObject*>(u"m_EquippedItem") != nullptr;
        was_in_hand = was_in_hand || in_hand;
        const bool followed = w.link.session.consumables.tracking.active;
        if (followed && !was_in_hand) {
            ++reaching;
            EXPECT_EQ(w.capture.currentAction, 0) << "an interaction before the item is in the hand";
        }
        if (in_hand && w.capture.currentAction == 9) {
            ++interacting;
            EXPECT_EQ(w.capture.interactionKind, 4);
        }
    });
    EXPECT_GT(reaching, 3) << "the consume task is followed while the hand reaches for the item";
    EXPECT_GT(interacting, 3);
    std::size_t intents = 0;
    for (const auto& m : w.link.received(200))
        if (m.size() == 40 && m[6] == 29) ++intents;
    EXPECT_EQ(intents, 1u);
}

// A consume task the detection follows counts as a consumable in the hands before the item is
// in the hand: a bow just lowered as the quick slot reaches for the item loses its aim hold (the
// ranged dump's "aimSignalHoldUntilMs" is 0) although the carry shows no consumable yet.
TEST(ActionCapture, AConsumeTaskDropsTheAimHoldBeforeTheItemIsInTheHand) {
    CaptureWorld w;
    VekSim::register_world_item_verbs();
    w.play("1 give 20 1;2 equip 7;3 draw;10 aim 1", 170);
    ASSERT_NE(w.capture.aimSignalHoldUntilMs, 0u) << "the bow aims";
    int reaching = 0;
    std::uint64_t hold = 0;
    bool was_in_hand = false;
    w.play_on_clock("1 quick-eat-reach 20;2 aim 0", 380, [&](long) {
        was_in_hand = was_in_hand || w.combat.readback.carriedCategory != 0;
        if (was_in_hand || !w.link.session.consumables.tracking.active) return;
        ++reaching;
        hold = w.capture.aimSignalHoldUntilMs;
    });
    ASSERT_GT(reaching, 3) << "the consume task is followed while the hand reaches for the item";
    EXPECT_EQ(hold, 0u) << "the aim hold outlived the reach for the item";
}

// A consume task counts as a consumable in the hands for the first ranged decision too, before
// the item is in the hand: with the bow lowered as the quick slot reaches for the item (the
// animation shows no weapon and no item in the hand; the carry still holds the bow), the bow is
// not inferred into the hand early, so the drawn hand's hold is a combat stance; had the bow been
// inferred, the hold would be the ranged hand's and no action would be announced.
TEST(ActionCapture, AConsumeTaskKeepsTheFirstRangedDecisionFromInferringTheBow) {
    CaptureWorld w;
    VekSim::register_world_item_verbs();
    w.play("1 give 20 1;2 equip 7;3 draw;10 aim 1", 170);
    ASSERT_EQ(w.combat.activeHandKind, 7) << "the bow aims";
    auto a = E::fields(w.anim());
    a.set<UObject*>(u"m_CurrentAnimConfig", nullptr);
    a.set<bool>(u"bHasItemInHand", false);
    int reaching = 0, stance = 0;
    bool was_in_hand = false;
    w.play_on_clock("1 quick-eat-reach 20;2 aim 0", 380, [&](long) {
        was_in_hand = was_in_hand || w.combat.readback.carriedCategory != 0;
        if (was_in_hand || !w.link.session.consumables.tracking.active) return;
        ++reaching;
        if (w.capture.currentAction == 2) ++stance;
    });
    ASSERT_GT(reaching, 3) << "the consume task is followed while the hand reaches for the item";
    EXPECT_GT(stance, reaching / 2) << "the drawn hand's hold while the hand reaches";
    EXPECT_EQ(w.combat.activeHandKind, 7);
}

// A rune taken up for a cast enters the hand (its status says so) and the sheathe puts it away at
// once, also while its carry visual is still shown.
TEST(ActionCapture, ARuneEntersTheHandWithACastAndTheSheatheTakesItAway) {
    CaptureWorld w;
    w.play("", 4);
    w.play("1 cast 1 1", 20);
    ASSERT_TRUE(w.combat.runeInHand);
    EXPECT_EQ(w.capture.runeStatus, u"local-rune-entered-hand");
    send_combat_stats(w.link.session, w.combat, w.pawn(), true);
    EXPECT_EQ(w.combat.readback.handKind, 9) << "the rune's read-back is a spell";
    EXPECT_NE(w.combat.readback.spellKind, 0) << "with the spell it casts";
    w.play("1 cast 1 0", 40);
    EXPECT_TRUE(w.combat.runeInHand);
    w.play("1 sheathe", 3);
    EXPECT_FALSE(w.combat.runeInHand);
    EXPECT_EQ(w.capture.runeStatus, u"local-rune-left-hand");
}

// An engine call that throws inside a capture drops the bindings and the capture's state and
// leaves the status; the next capture binds the instance afresh and sends a new baseline.
TEST(ActionCapture, AThrowingCaptureForgetsItsBindingsAndTheNextOneReBaselines) {
    CaptureWorld w;
    w.play("1 equip 1;2 draw", 40);
    ASSERT_TRUE(w.combat.meleeDrawn);
    ASSERT_TRUE(w.capture.firstCaptureDone);
    w.collect();
    const std::size_t states_before = w.equipment.size();
    w.link.services.tick += 30;
    capture_local_combat(w.link.session, w.combat, w.capture, 0.0, w.pawn(), {}, &w.hands,
                         []() -> std::uint8_t { throw std::runtime_error("engine call failed"); });
    EXPECT_EQ(w.combat.combatStatus, u"local-detector-exception");
    EXPECT_EQ(w.combat.animInstance, nullptr);
    EXPECT_FALSE(w.capture.firstCaptureDone);
    EXPECT_FALSE(w.combat.meleeDrawn);
    w.play("", 4);
    EXPECT_EQ(w.combat.animInstance, w.anim());
    EXPECT_TRUE(w.capture.firstCaptureDone);
    w.collect();
    EXPECT_GT(w.equipment.size(), states_before);
}

// An action that is no longer classified ends only 90 ms after it was last seen; one seen again
// within them goes on under its id.
TEST(ActionCapture, AnActionEndsNinetyMsAfterItWasLastSeen) {
    CaptureWorld w;
    LifecycleTick t;
    t.now = 1000;
    const auto step = [&](std::uint64_t after_ms, std::uint8_t action) {
        t.now += after_ms;
        t.action = action;
        run_action_lifecycle(w.link.session, w.combat, w.capture, nullptr, nullptr, {}, t);
    };
    step(0, 4);
    const std::uint32_t id = w.capture.currentActionId;
    ASSERT_EQ(w.capture.currentAction, 4);
    step(40, 0);
    step(40, 0);  // 80 ms without a block
    EXPECT_EQ(w.capture.currentAction, 4);
    step(5, 4);  // seen again
    step(85, 0);
    EXPECT_EQ(w.capture.currentAction, 4);
    EXPECT_EQ(w.capture.currentActionId, id);
    step(10, 0);  // 95 ms
    EXPECT_EQ(w.capture.currentAction, 0);
    w.collect();
    std::vector<int> phases;
    for (const Action& a : w.of(4)) phases.push_back(a.phase);
    EXPECT_EQ(phases, (std::vector<int>{8, 9}));
}

// A sheathe holds the drawn latch off: drawing again within 2200 ms draws nothing until the
// hold is over, then the draw goes out.
TEST(ActionCapture, ASheatheKeepsTheHandFromBeingDrawnAgainFor2200Ms) {
    CaptureWorld w;
    w.play("1 equip 1;2 draw", 40);
    ASSERT_TRUE(w.combat.meleeDrawn);
    w.play("1 sheathe", 30);
    ASSERT_FALSE(w.combat.meleeDrawn);
    const std::uint64_t sheathed_at = w.link.services.tick;
    w.play("1 draw", 30);  // about 500 ms after the sheathe
    EXPECT_FALSE(w.combat.meleeDrawn);
    w.collect();
    EXPECT_EQ(w.of(1).size(), 2u);  // the first draw and the sheath
    while (w.link.services.tick < sheathed_at + 2300) w.play("", 1);
    EXPECT_TRUE(w.combat.meleeDrawn);
    w.collect();
    const auto equip = w.of(1);
    ASSERT_EQ(equip.size(), 3u);
    EXPECT_EQ(equip[2].phase, 1);
}

// A dead pawn's action is Death whatever else the animation shows (a dodge here).
TEST(ActionCapture, ADeadPawnIsDeadWhateverItDoes) {
    CaptureWorld w;
    w.play("", 4);
    w.play("1 die;2 dodge", 10);
    EXPECT_EQ(w.capture.currentAction, 8);
    w.collect();
    EXPECT_TRUE(w.of(5).empty());
    ASSERT_FALSE(w.of(8).empty());
    EXPECT_EQ(w.of(8).front().phase, 18);
}

// An attack's hit window asks the server for one hit: the intent is not sent again while the
// window stays open.
TEST(ActionCapture, AnAttackSendsOneHitIntent) {
    CaptureWorld w;
    w.play("", 4);
    const std::optional<LocalPose> at = read_pawn_root_pose(w.pawn());
    ASSERT_TRUE(at.has_value());
    const MonsterCandidateSource monsters = [&](std::vector<MonsterHitCandidate>& out) {
        MonsterHitCandidate m;
        m.id = 77;
        m.kind_known = true;
        m.flags = 1;
        m.x = static_cast<float>(at->x + 50);  // within 70 units: no facing test
        m.y = static_cast<float>(at->y);
        m.z = static_cast<float>(at->z);
        out.push_back(m);
    };
    w.combat.activeHandKind = 1;
    LifecycleTick t;
    t.now = 1000;
    t.weaponKind = 1;
    t.action = 3;
    for (std::uint8_t attack_state : {0, 1, 1, 1, 1, 2}) {
        t.now += 25;
        t.previousAttackState = t.attackState;
        t.attackState = attack_state;
        run_action_lifecycle(w.link.session, w.combat, w.capture, w.anim(), w.pawn(), monsters, t);
    }
    EXPECT_TRUE(w.capture.hitIntentsSent);
    std::size_t intents = 0;
    for (const auto& m : w.link.received(200))
        if (m.size() == 51 && m[6] == 52) ++intents;
    EXPECT_EQ(intents, 1u);
}

// A torch let go puts the hand away in the same capture: the torch's sheath goes to the server
// before the equipment state that shows the empty hand.
TEST(ActionCapture, TheTorchsSheathGoesBeforeTheEmptyHandsEquipmentState) {
    CaptureWorld w;
    w.play("", 4);
    w.play("1 torch 1", 40);
    ASSERT_TRUE(w.combat.meleeDrawn);
    w.link.received(200);
    w.play("1 torch 0", 3);
    int sheath_at = -1, empty_state_at = -1, i = 0;
    for (const auto& m : w.link.received(200)) {
        if (m.size() == 92 && m[6] == 8 && m[35] == 1 && m[36] == 7 && sheath_at < 0) sheath_at = i;
        if (m.size() == 36 && m[6] == 9 && (action_capture_at<std::uint16_t>(m, 26) & 2) == 0 && empty_state_at < 0) empty_state_at = i;
        ++i;
    }
    ASSERT_GE(sheath_at, 0);
    ASSERT_GE(empty_state_at, 0);
    EXPECT_LT(sheath_at, empty_state_at);
}

// A rune that briefly shows no evidence in the hand stays in hand for 250 ms, then leaves it.
TEST(ActionCapture, ARuneWithoutEvidenceStaysInHandFor250Ms) {
    CaptureWorld w;
    w.play("", 4);
    w.play("1 cast 1 1", 20);
    w.play("1 cast 1 0", 40);
    ASSERT_TRUE(w.combat.runeInHand);
    E::fields(w.anim()).set<bool>(u"bHasItemInHand", false);
    UObject* carry = E::fields(w.pawn()).get<UObject*>(u"m_CarryComponent");
    E::fields(carry).set<UObject*>(u"m_EquippedItem", nullptr);
    w.play("", 4);  // about 70 ms
    EXPECT_TRUE(w.combat.runeInHand);
    w.play("", 20);
    EXPECT_FALSE(w.combat.runeInHand);
}

// A drawn bow is no combat stance: the hold that announces one with a melee weapon stays silent
// while a ranged weapon is in the hands.
TEST(ActionCapture, ADrawnBowAnnouncesNoCombatStance) {
    CaptureWorld w;
    w.play("", 4);
    w.play("1 equip 7;2 draw", 40);
    ASSERT_EQ(w.combat.activeHandKind, 7);
    w.collect();
    EXPECT_TRUE(w.of(2).empty());
    EXPECT_TRUE(w.of(1).empty()) << "a bow is no melee draw";
    EXPECT_EQ(w.capture.currentAction, 0);
}
