// The server's authority over the local player through real programs: the devserver orders a
// sword onto Alice, her game equips it, two read-backs confirm it and her weapon report says so;
// the progression snapshot of her Welcome is written into her attribute sets; Bob sees her
// equipment change. The server then clears her weapons: the clear waits until she is steady,
// captures what she carries, unequips, detaches the carried visuals step by step and confirms;
// Bob's proxy of Alice no longer carries the sword. An inventory reset is swept and restored from the server's counts, a downed
// player's weapon orders fail, and a new pawn gets the whole progression again.

#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <string>

#include "tests/e2e/session/two_players.hpp"
#include "tests/e2e/session/world_dumps.hpp"

namespace {

using namespace VekE2E;

// Whether the newest dump of a game shows a proxy carrying the one-handed sword (1), a proxy
// without it (0), or no proxy yet (-1).
int proxy_carries_sword(DumpCache& dumps) {
    const nlohmann::json actors = dumps.dumps().empty() ? nlohmann::json::array() : dumps.dumps().back().actors;
    int seen = -1;
    for (const auto& actor : actors.is_array() ? actors : nlohmann::json::array()) {
        if (actor.value("class", "") != "/Script/Engine.Character" || !actor["attached"].is_array()) continue;
        seen = std::max(seen, 0);
        for (const auto& c : actor["attached"])
            if (c.value("visible", false) && asset_name(c["asset"]) == "SM_ItMw_1H_Sword_01") seen = 1;
    }
    return seen;
}

TEST(PlayerAuthority, AServerWeaponOrderIsEquippedConfirmedAndReportedAndProgressionIsWritten) {
    TwoPlayers session;
    ASSERT_TRUE(session.ready());
    const DevServer& server = session.server;
    const int control_port = session.control_port;
    const fs::path alice = session.home("Alice"), bob = session.home("Bob");
    const fs::path dumps_b = session.dumps("b");
    auto b = session.start("Bob", {"--seconds", "75", "--script-text", dump_script(dumps_b, 300, 4500, 30)}, {"-qavoDebugWrites=1"});
    ASSERT_TRUE(session.welcomed(1, "Bob"));
    // Alice writes her inventory and attributes once the server's sword order was confirmed.
    const fs::path go = session.root.path / "confirmed";
    auto a = session.start("Alice", {"--seconds", "75", "--script-text",
                                     hold_before(120, session.root.path / "a-ready.json", go) + "120 inventory;120 attributes"});
    ASSERT_TRUE(session.welcomed(2, "Alice"));
    // The observation reports come once a second once the read-back runs.
    ASSERT_TRUE(server.saw("event=weaponReport:v1 args=6 id=0 ok=1 reason=observation melee= ranged=", 30000)) << server.output();

    ASSERT_EQ(control(control_port, "player-control 2 set_weapon_v2 41 1h_sword_01").rfind("ok ", 0), 0u);
    const bool confirmed = server.saw("weaponReport:v1 args=6 id=41 ok=1 reason=confirmed melee=1h_sword_01 ranged=", 30000);
    write_text(go, "");
    // A key outside the weapon catalogue is refused by the event handler: no report.
    ASSERT_EQ(control(control_port, "player-control 2 set_weapon_v2 42 no_such_weapon").rfind("ok ", 0), 0u);
    const bool sim_done = wait_for([&] { return read_text(alice / "sim-output.txt").find("sim attributes") != std::string::npos; }, 40000);
    const std::string output = read_text(alice / "sim-output.txt");
    // Bob's proxy of Alice carries the sword; the server clears her weapons and the sword is gone.
    // B's proxy follows on B's frames: the waits are in them.
    DumpCache cache_b(dumps_b, monotonic_ms());
    const bool carried = wait_for_frames(cache_b, 60 * 20, [&] { return proxy_carries_sword(cache_b) == 1; });
    ASSERT_EQ(control(control_port, "player-control 2 set_weapon_v2 43 -").rfind("ok ", 0), 0u);
    const bool cleared = server.saw("weaponReport:v1 args=6 id=43 ok=1 reason=confirmed melee= ranged=", 30000);
    const bool gone = wait_for_frames(cache_b, 60 * 20, [&] { return proxy_carries_sword(cache_b) == 0; });
    const auto weapon_log = event_log(alice, "weapon-control.log");
    a->kill(SIGTERM);
    b->kill(SIGTERM);
    ASSERT_TRUE(confirmed) << server.output();
    EXPECT_EQ(server.output().find("id=42"), std::string::npos);
    // Two matching read-backs 50 ms apart: the result line follows a read-back that shows the sword.
    EXPECT_GT(count_of(weapon_log, "event=readback known=1 phase=0 queueEmpty=1 inventoryLive=1 life=0 combat=0 action=0 rawHand=0 hand=0 "
                                   "rangedHand=0 interaction=0 scriptedAnimation=0 reason=confirmed melee=1h_sword_01 ranged="),
              0u);
    EXPECT_GT(count_of(weapon_log, "event=result id=41 reason=confirmed"), 0u);
    // The clear: the capture of the sword's attachment, the unequip, the visual-clear stages.
    EXPECT_TRUE(carried);
    EXPECT_TRUE(cleared) << server.output();
    std::string clear_steps;
    for (const std::string& line : weapon_log)
        if (line.find("id=43") != std::string::npos) clear_steps += line.substr(line.find("event=")) + "\n";
    for (const char* step : {"event=clear-capture id=43 carry=", " inv=3 captured=1 ", "event=clear-call id=43 called=1 accepted=1",
                             "event=clear-visual id=43 stage=1 ready=0 failure=\n", "event=clear-visual id=43 stage=2 ready=0 failure=\n",
                             "event=clear-visual id=43 stage=3 ready=0 failure=\n", "event=clear-visual id=43 stage=4 ready=0 failure=\n",
                             "event=clear-visual id=43 stage=4 ready=1 failure=\n", "event=result id=43 reason=confirmed"})
        EXPECT_NE(clear_steps.find(step), std::string::npos) << step << "\n" << clear_steps;
    EXPECT_TRUE(gone) << "Bob's proxy of Alice still carries the sword";
    EXPECT_GT(count_of(main_log(alice), "weapon control queued id=41 key=1h_sword_01"), 0u);

    // The game's inventory holds the sword in its melee slot; the Welcome's progression snapshot
    // (health and mana full, level 1) is in the attribute sets.
    ASSERT_TRUE(sim_done) << output;
    EXPECT_NE(output.find("m_EquippedMelee=ItMw_1H_Sword_01"), std::string::npos) << output;
    for (const char* value : {"AttributeSet_Health.MaxHealth=100", "AttributeSet_Health.Health=100", "AttributeSet_Mana.MaxMana=50",
                              "AttributeSet_Mana.Mana=50", "AttributeSet_LevelProgression.Level=1"})
        EXPECT_NE(output.find(value), std::string::npos) << value << "\n" << output;
    // Bob's handlers got Alice's equipment with the sword.
    EXPECT_GT(count_of(event_log(bob, "equipment-presentation.log"), "stage=remote-equipment-receive player=2"), 0u);
    EXPECT_TRUE(sanitizer_clean(output));
}

TEST(PlayerAuthority, AnInventoryResetIsSweptAndRestoredAPawnSwapRequeuesAndADownedPlayerFailsItsRequests) {
    TwoPlayers session;
    ASSERT_TRUE(session.ready());
    const DevServer& server = session.server;
    const int control_port = session.control_port;
    const fs::path alice = session.home("Alice"), bob = session.home("Bob");
    auto b = session.start("Bob", {"--seconds", "90"});
    ASSERT_TRUE(session.welcomed(1, "Bob"));
    // Alice starts with her swords, a torch, a bow and a crossbow and writes her inventory; once
    // her mod has reconciled her inventory with the server's she writes it every second for five
    // seconds; once the server's last weapon order was carried out her pawn is replaced and her
    // attributes are written a second later.
    const fs::path& root = session.root.path;
    std::string script = "1 inventory;" + hold_before(120, root / "a-ready-1.json", root / "reconciled");
    for (int frame = 120; frame <= 360; frame += 60) script += std::to_string(frame) + " inventory;";
    script += hold_before(420, root / "a-ready-2.json", root / "equipped") + "420 pawn-remove;430 pawn-restore;490 attributes";
    auto a = session.start("Alice", {"--seconds", "90", "--script-text", script});
    ASSERT_TRUE(session.welcomed(2, "Alice"));
    ASSERT_TRUE(server.saw("reason=observation", 30000)) << server.output();

    // The server sets a count, resets her inventory and states two counts: every item class is
    // removed, then the counts are added back in key order while the read-back waits.
    for (const char* op : {"inventory_set itfo_apple 5", "inventory_reset", "inventory_adjust itfo_potion_beer 3", "inventory_set itfo_apple 2"})
        ASSERT_EQ(control(control_port, std::string("player-control 2 ") + op).rfind("ok ", 0), 0u) << op;
    wait_for([&] { return count_of(main_log(alice), "authoritative inventory reconciliation completed") > 0; }, 40000);
    write_text(root / "reconciled", "");
    const fs::path output_file = alice / "sim-output.txt";
    // The sweep removes the item classes of the catalogue; the game's light crossbow is not one.
    const std::string restored =
        "sim inventory ItFo_Apple=2 ItFo_Potion_Beer=3 ItRw_Crossbow_Light_01=1 m_EquippedMelee=none m_EquippedRanged=none";
    const bool swept = wait_for([&] { return read_text(output_file).find(restored) != std::string::npos; }, 40000);

    // Downed, a pending weapon order fails at once; alive again, the next one is carried out.
    const bool down = control(control_port, "life 2 1 1").rfind("ok", 0) == 0;
    ASSERT_EQ(control(control_port, "player-control 2 set_weapon_v2 51 1h_sword_01").rfind("ok ", 0), 0u);
    const bool failed = server.saw("id=51 ok=0 reason=character-changed-or-not-alive", 20000);
    const bool up = control(control_port, "life 2 0 2").rfind("ok", 0) == 0;
    ASSERT_EQ(control(control_port, "player-control 2 inventory_adjust 1h_sword_01 1").rfind("ok ", 0), 0u);
    ASSERT_EQ(control(control_port, "player-control 2 set_weapon_v2 52 1h_sword_01").rfind("ok ", 0), 0u);
    const bool equipped = server.saw("id=52 ok=1 reason=confirmed melee=1h_sword_01", 20000);
    write_text(root / "equipped", "");

    // The pawn swap queues the whole canonical progression again, written into the new pawn.
    const bool rebound = wait_for([&] { return read_text(output_file).find("sim attributes") != std::string::npos; }, 60000);
    const std::string output = read_text(output_file);
    const auto log = main_log(alice);
    const auto weapon_log = event_log(alice, "weapon-control.log");
    const auto trace = event_log(alice, "pickup-performance.log");
    a->kill(SIGTERM);
    b->kill(SIGTERM);
    ASSERT_TRUE(swept) << output;
    // The pickup trace holds its header and the inventory sets (forced spans: stage, start,
    // duration, object 0, revision 0, the item's id, the player, the count).
    ASSERT_FALSE(trace.empty());
    EXPECT_EQ(trace[0].rfind("pickup-trace-v1 monotonicUs=", 0), 0u) << trace[0];
    const std::string apple_set = "," + std::to_string(0x55934d78u) + ",2,5";
    std::size_t sets = 0;
    for (const std::string& line : trace) sets += line.rfind("inventory_set,", 0) == 0 && line.find(",0,0" + apple_set) != std::string::npos;
    EXPECT_EQ(sets, 1u);
    EXPECT_EQ(count_of(log, "authoritative inventory reconciliation completed"), 1u);
    EXPECT_LT(output.find("sim inventory add ItFo_Apple=2"), output.find("sim inventory add ItFo_Potion_Beer=3")) << output;
    // Before the reset she held her weapons; the read-back waited for the sweep.
    EXPECT_LT(output.find("sim inventory ItMw_1H_Sword_01=1 ItMw_1H_Torch=1 ItMw_2H_Sword_01=1 ItRw_Bow_Long_01=1"), output.find(restored))
        << output;
    EXPECT_GT(count_of(weapon_log, "reason=inventory-reconciliation-pending"), 0u);
    EXPECT_TRUE(down && up);
    EXPECT_TRUE(failed) << server.output();
    EXPECT_TRUE(equipped) << server.output();
    ASSERT_TRUE(rebound) << output;
    EXPECT_GT(count_of(log, "player progression target changed; authoritative state queued"), 0u);
    const std::string attributes = output.substr(output.find("sim attributes"));
    for (const char* value : {"AttributeSet_Mana.MaxMana=50", "AttributeSet_Mana.Mana=50", "AttributeSet_LevelProgression.Level=1"})
        EXPECT_NE(attributes.find(value), std::string::npos) << value << "\n" << attributes;
    // Bob saw Alice's equipment change with the sword.
    EXPECT_GT(count_of(event_log(bob, "equipment-presentation.log"), "stage=remote-equipment-receive player=2"), 0u);
    EXPECT_TRUE(sanitizer_clean(output));
}

}  // namespace
