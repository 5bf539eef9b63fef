// The server's authority over the local player through real programs: the devserver orders a
// sword onto Alice, her game equips it, two read-backs confirm it and her weapon report says so;
// the progression snapshot of her Welcome is written into her attribute sets; Bob sees her
// equipment change.

#include <gtest/gtest.h>

#include <string>

#include "tests/e2e/session/e2e_process.hpp"

namespace {

using namespace VekE2E;

TEST(PlayerAuthority, AServerWeaponOrderIsEquippedConfirmedAndReportedAndProgressionIsWritten) {
    TempFolder root;
    DevServer server(root.path, {"--port", "0", "--control", "0"});
    const int port = server.port();
    const int control_port = server.port("control");
    ASSERT_GT(port, 0) << server.output();
    const fs::path alice = root.path / "Alice";
    const fs::path bob = root.path / "Bob";
    std::vector<std::string> bob_options = enet_options(port, "Bob");
    bob_options.push_back("-qavoDebugWrites=1");
    auto b = start_player(bob, {"--seconds", "60"}, bob_options);
    ASSERT_TRUE(server.saw("welcome player=1 name=Bob", 30000)) << server.output();
    auto a = start_player(alice, {"--seconds", "60", "--script-text", "1200 inventory;1200 attributes"}, enet_options(port, "Alice"));
    ASSERT_TRUE(server.saw("welcome player=2 name=Alice", 30000)) << server.output();
    // The observation reports come once a second once the read-back runs.
    ASSERT_TRUE(server.saw("event=weaponReport:v1 args=6 id=0 ok=1 reason=observation melee= ranged=", 30000)) << server.output();

    ASSERT_EQ(control(control_port, "player-control 2 set_weapon_v2 41 1h_sword_01").rfind("ok ", 0), 0u);
    const bool confirmed = server.saw("weaponReport:v1 args=6 id=41 ok=1 reason=confirmed melee=1h_sword_01 ranged=", 30000);
    // A key outside the weapon catalogue is refused by the event handler: no report.
    ASSERT_EQ(control(control_port, "player-control 2 set_weapon_v2 42 no_such_weapon").rfind("ok ", 0), 0u);
    const bool sim_done = wait_for([&] { return read_text(alice / "sim-output.txt").find("sim attributes") != std::string::npos; }, 40000);
    const std::string output = read_text(alice / "sim-output.txt");
    const auto weapon_log = event_log(alice, "weapon-control.log");
    a->kill(SIGTERM);
    b->kill(SIGTERM);
    ASSERT_TRUE(confirmed) << server.output();
    EXPECT_EQ(server.output().find("id=42"), std::string::npos);
    // Two matching read-backs 50 ms apart: the result line follows a read-back that shows the sword.
    EXPECT_GT(count_of(weapon_log, "event=readback known=1 phase=0 life=0 reason=confirmed melee=1h_sword_01 ranged="), 0u);
    EXPECT_GT(count_of(weapon_log, "event=result id=41 reason=confirmed"), 0u);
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

}  // namespace
