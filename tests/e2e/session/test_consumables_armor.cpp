// The server's authority over what the local player eats and wears, through real programs: Alice
// eats an apple with the game; her capture starts a consuming interaction, her mod reports the
// consumption once as a consumable intent, the devserver's result makes her health canonical
// again and the game's local effect is overwritten; Bob is told of her interaction. Alice puts on
// an armor: after it stayed on for 250 ms her mod sends the intent and the server's echo
// acknowledges it, Bob sees her new armor, and the game's own armor effects are stripped; a change
// the server refuses is undone. Alice drinks a
// beer whose consume call comes before her interaction shows: her mod finds the drink in the
// game's ability system and commits it once the drink has run long enough. Alice eats an apple
// through the game's ability alone (no interaction movement action): the consume task makes it an
// interaction whose consume call is reported once.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/e2e/session/two_players.hpp"

namespace {

using namespace VekE2E;

constexpr std::uint32_t kApple = 0x55934d78u;
constexpr std::uint32_t kBeer = 0x62c3be3au;

// The recorded action messages of a player: (action, phase, interaction, visual) of each.
struct ActionSeen {
    int action, phase, interaction;
    std::uint32_t visual, id;
};
std::vector<ActionSeen> actions_of(int control_port, int player) {
    std::vector<ActionSeen> out;
    for (const auto& m : messages_of(control(control_port, "messages " + std::to_string(player) + " 8")))
        if (m.size() == 92) out.push_back({m[35], m[36], m[40], field<std::uint32_t>(m, 51), field<std::uint32_t>(m, 11)});
    return out;
}

// The first intent's result as Alice's mod logged it (empty when missing). Its source carries
// "+AuthoredCommit" once the commit rule sent an intent; an intent the consume call sent itself
// leaves the rule nothing to send.
std::string first_result(const std::vector<std::string>& detection) {
    for (const auto& line : detection)
        if (line.find("event=intent-result sequence=1 ") != std::string::npos) return line;
    return {};
}

// Bob joins, then Alice, held at her start until Bob knows her and her mod has hooked the game's
// functions, plays `script` (given the item, consuming it, held again until her mod has the
// server's result, then writing her attributes and what `done` names) until the devserver saw her
// intent for the item, Bob was told of her interaction and her game printed `done` after her
// attributes. Her recorded action messages, her
// exit and her game's output are kept for the test.
struct Consumption {
    bool reported = false, written = false;
    int alice_exit = -1;
    std::vector<ActionSeen> actions;
    std::string output;
    // The consuming interaction's start and end messages (actions.end() when not seen).
    std::vector<ActionSeen>::const_iterator start() const {
        return std::find_if(actions.begin(), actions.end(), [](const ActionSeen& s) { return s.action == 9 && s.phase == 20; });
    }
    std::vector<ActionSeen>::const_iterator end() const {
        const auto from = start();
        return from == actions.end() ? from : std::find_if(from, actions.end(), [](const ActionSeen& s) { return s.action == 9 && s.phase != 20; });
    }
};
// Script steps: Alice held until `go` before frame 120 (after a dump to ready), given the item
// and consuming it with `consume`, held until `answered` before frame 420, then `after`.
std::string consumption_script(TwoPlayers& session, const std::string& consume, const std::string& after) {
    return hold_before(120, session.root.path / "a-ready-1.json", session.root.path / "go") + consume + ";" +
           hold_before(420, session.root.path / "a-ready-2.json", session.root.path / "answered") + after;
}
Consumption consume(TwoPlayers& session, const std::string& script, std::uint32_t item, int visual, int interaction,
                    const std::string& done) {
    Consumption c;
    // Both games run long enough for a loaded machine (each may run slower than the other); the
    // case ends them once it has seen what it checks.
    auto b = session.start("Bob", {"--seconds", "120"}, {"-qavoDebugWrites=1"});
    if (!session.welcomed(1, "Bob")) return c;
    auto a = session.start("Alice", {"--seconds", "120", "--script-text", script}, {"-qavoDebugWrites=1"});
    if (!session.welcomed(2, "Alice")) return c;
    // Bob has Alice in his registry and her mod has hooked the game's consume and hand-visual
    // functions (the game loads them a few seconds in) before she acts.
    const bool known = session.knows("Bob", 2);
    const bool hooked = wait_for(
        [&] { return count_of(event_log(session.home("Alice"), "consumable-sync.log"), "consumable authority hooks=") > 0 &&
                     count_of(event_log(session.home("Alice"), "consumable-sync.log"), " mask=7 ") > 0; },
        60000);
    write_text(session.root.path / "go", "");
    if (!known || !hooked) return c;
    c.reported = session.server.saw("consumable-intent player=2 sequence=1 item=" + std::to_string(item) +
                                        " visual=" + std::to_string(visual),
                                    60000);
    // Her mod took the server's result: the attributes after it show the server's health.
    wait_for([&] { return count_of(event_log(session.home("Alice"), "consumable-detection.log"), "event=intent-result sequence=1 ") > 0; },
             60000);
    write_text(session.root.path / "answered", "");
    const fs::path output_file = session.home("Alice") / "sim-output.txt";
    c.written = wait_for(
        [&] {
            const std::string text = read_text(output_file);
            const auto at = text.find("sim attributes");
            return at != std::string::npos && text.find(done, at) != std::string::npos;
        },
        60000);
    // Bob was told of her interaction (the test checks it).
    wait_for(
        [&] {
            return count_of(event_log(session.home("Bob"), "consumable-sync.log"),
                            "direction=receive playerId=2 actionId=") > 0 &&
                   count_of(event_log(session.home("Bob"), "consumable-sync.log"),
                            " phase=20 interaction=" + std::to_string(interaction) + " visual=" + std::to_string(visual)) > 0;
        },
        30000);
    c.actions = actions_of(session.control_port, 2);
    a->kill(SIGTERM);
    c.alice_exit = a->wait(0);
    b->kill(SIGTERM);
    c.output = read_text(output_file);
    return c;
}

TEST(ConsumablesE2E, AnEatenAppleIsReportedOnceAndTheServersHealthReplacesTheGamesEffect) {
    TwoPlayers session;
    ASSERT_TRUE(session.ready());
    const fs::path alice = session.home("Alice"), bob = session.home("Bob");
    // Alice is given two apples and eats one two seconds later; her attributes are written two
    // seconds after her mod took the server's result (the game's effect came half a second into
    // the meal), then her inventory.
    const Consumption c =
        consume(session, consumption_script(session, "120 give 20 2;240 eat 20", "540 attributes;600 inventory"), kApple, 1, 4,
                " m_EquippedRanged=");
    ASSERT_TRUE(c.reported) << session.server.output();
    ASSERT_TRUE(c.written) << c.output;
    EXPECT_EQ(c.alice_exit, 0);
    // One intent: the server answered it, so nothing was resent.
    EXPECT_EQ(count_of(session.server.output(), "consumable-intent player=2"), 1u) << session.server.output();

    // The consuming interaction: started with the eating kind and the food category, ended as
    // consumed with the same id.
    const auto start = c.start(), end = c.end();
    ASSERT_NE(start, c.actions.end());
    EXPECT_EQ(start->interaction, 4);
    EXPECT_EQ(start->visual, 1u);
    ASSERT_NE(end, c.actions.end());
    EXPECT_EQ(end->phase, 21);
    EXPECT_EQ(end->id, start->id);

    // Alice's logs: the hand visual of the owned action, the consumption accepted as authority.
    const auto sync = event_log(alice, "consumable-sync.log");
    EXPECT_EQ(count_of(sync, "event=consume-presentation-early itemId=" + std::to_string(kApple) + " visual=1 actionId=" +
                                 std::to_string(start->id)),
              1u);
    EXPECT_EQ(count_of(sync, "event=consume-authority fn=\"Multicast_ConsumeItem\" itemId=" + std::to_string(kApple) +
                                 " visual=1 actionId=" + std::to_string(start->id)),
              1u);
    EXPECT_GT(count_of(event_log(alice, "consumable-trace.log"), "event=rpc fn=\"Multicast_ConsumeItem\""), 0u);
    EXPECT_GT(count_of(event_log(alice, "consumable-detection.log"), "event=intent-sent sequence=1"), 0u);
    // The consume call sent the intent itself, not the commit rule.
    const std::string result = first_result(event_log(alice, "consumable-detection.log"));
    ASSERT_FALSE(result.empty());
    EXPECT_EQ(result.find("+AuthoredCommit"), std::string::npos) << result;
    // The game put the health at 125; the server's 100 replaced it.
    const std::string& output = c.output;
    EXPECT_NE(output.find("sim eat ItFo_Apple"), std::string::npos) << output;
    EXPECT_NE(output.find("AttributeSet_Health.Health=100 "), std::string::npos) << output;
    EXPECT_NE(output.find("ItFo_Apple=1"), std::string::npos) << output;
    // Bob was told of Alice's interaction.
    EXPECT_GT(count_of(event_log(bob, "consumable-sync.log"), "direction=receive playerId=2 actionId=" + std::to_string(start->id) +
                                                                  " phase=20 interaction=4 visual=1"),
              0u);
    EXPECT_TRUE(sanitizer_clean(output));
}

TEST(ConsumablesE2E, ADrinkSeenInTheAbilitySystemIsCommittedOnce) {
    TwoPlayers session;
    ASSERT_TRUE(session.ready());
    const fs::path alice = session.home("Alice"), bob = session.home("Bob");
    // Alice is given a beer and drinks it two seconds later: the game consumes it at once, the
    // drinking interaction lasts three seconds; it is over by the time the attributes are written
    // (at least five seconds later, and two after her mod took the server's result).
    const Consumption c =
        consume(session, consumption_script(session, "120 give 21 1;240 drink 21", "540 attributes"), kBeer, 4, 5, "\n");
    ASSERT_TRUE(c.reported) << session.server.output();
    ASSERT_TRUE(c.written) << c.output;
    EXPECT_EQ(c.alice_exit, 0);
    EXPECT_EQ(count_of(session.server.output(), "consumable-intent player=2"), 1u) << session.server.output();

    // The drinking interaction: kind 5 with the drink category, ended as consumed.
    const auto start = c.start();
    ASSERT_NE(start, c.actions.end());
    EXPECT_EQ(start->interaction, 5);
    EXPECT_EQ(start->visual, 4u);
    ASSERT_NE(c.end(), c.actions.end());
    EXPECT_EQ(c.end()->phase, 21);

    // The game's call came before the interaction: accepted with no action, nothing sent by it.
    const auto sync = event_log(alice, "consumable-sync.log");
    EXPECT_EQ(count_of(sync, "event=consume-authority fn=\"Multicast_ConsumeItem\" itemId=" + std::to_string(kBeer) + " visual=4 actionId=0"),
              1u);
    // The ability system showed the consume task with the beer; the intent was committed from it.
    const auto detection = event_log(alice, "consumable-detection.log");
    const std::size_t observed = index_of(detection, "event=task-observed");
    ASSERT_LT(observed, detection.size());
    const std::string& seen = detection[observed];
    EXPECT_NE(seen.find(" rawItemId=" + std::to_string(kBeer) + " "), std::string::npos) << seen;
    EXPECT_NE(seen.find(" stage=6 active=1 visual=4 inventoryOwned=1 "), std::string::npos) << seen;
    EXPECT_NE(seen.find(" source=NativeAbilityTask_ConsumeItem "), std::string::npos) << seen;
    const std::size_t sent = index_of(detection, "event=intent-sent sequence=1 actionId=" + std::to_string(start->id), observed);
    ASSERT_LT(sent, detection.size());
    EXPECT_NE(detection[sent].find(" itemId=" + std::to_string(kBeer) + " visual=4 "), std::string::npos) << detection[sent];
    EXPECT_NE(detection[sent].find(" taskStage=6 source=NativeAbilityTask_ConsumeItem"), std::string::npos) << detection[sent];
    EXPECT_LT(index_of(detection, "event=intent-result sequence=1 itemId=" + std::to_string(kBeer), sent), detection.size());
    EXPECT_NE(first_result(detection).find("+AuthoredCommit"), std::string::npos) << first_result(detection);
    EXPECT_LT(index_of(detection, "event=task-clear", sent), detection.size()) << "the task ends with the drink";
    // Bob was told of Alice's drinking.
    EXPECT_GT(count_of(event_log(bob, "consumable-sync.log"), "direction=receive playerId=2 actionId=" + std::to_string(start->id) +
                                                                  " phase=20 interaction=5 visual=4"),
              0u);
    EXPECT_TRUE(sanitizer_clean(c.output));
}

// Alice eats an apple through the game's quick-consume ability: the consume task, the hand visual
// and the consume call, but no interaction movement action; once as the quick slot does it after
// reaching for the apple (the task runs with an empty hand first: no interaction yet, so the hand
// visual comes while no action runs).
TEST(ConsumablesE2E, AnAppleEatenThroughTheAbilityAloneIsAnInteractionReportedOnce) {
    for (const std::string verb : {"quick-eat", "quick-eat-reach"}) {
        SCOPED_TRACE(verb);
        const bool reach = verb == "quick-eat-reach";
        TwoPlayers session;
        ASSERT_TRUE(session.ready());
        const fs::path alice = session.home("Alice");
        const Consumption c =
            consume(session, consumption_script(session, "120 give 20 2;240 " + verb + " 20", "540 attributes;600 inventory"), kApple, 1,
                    4, " m_EquippedRanged=");
        ASSERT_TRUE(c.reported) << session.server.output();
        ASSERT_TRUE(c.written) << c.output;
        EXPECT_EQ(c.alice_exit, 0);
        EXPECT_EQ(count_of(session.server.output(), "consumable-intent player=2"), 1u) << session.server.output();
        // The followed consume task made it an eating interaction, which owned the game's consume call.
        const auto start = c.start();
        ASSERT_NE(start, c.actions.end());
        EXPECT_EQ(start->interaction, 4);
        EXPECT_EQ(start->visual, 1u);
        ASSERT_NE(c.end(), c.actions.end());
        EXPECT_EQ(c.end()->id, start->id);
        const auto sync = event_log(alice, "consumable-sync.log");
        EXPECT_EQ(count_of(sync, "event=consume-authority fn=\"Multicast_ConsumeItem\" itemId=" + std::to_string(kApple) +
                                     " visual=1 actionId=" + std::to_string(start->id)),
                  1u);
        EXPECT_EQ(count_of(sync, "event=consume-authority fn=\"Multicast_ConsumeItem\" itemId=" + std::to_string(kApple) + " visual=1 actionId=0"),
                  0u)
            << "a consume call no action owned";
        // The reach was no interaction: the hand visual came while no action ran.
        if (reach) {
            EXPECT_EQ(count_of(sync, "event=consume-presentation-early-skip reason=no-owned-action itemId=" + std::to_string(kApple) +
                                         " activeActionId=0"),
                      1u);
        }
        const auto detection = event_log(alice, "consumable-detection.log");
        EXPECT_EQ(count_of(detection, "event=intent-sent sequence=1 actionId=" + std::to_string(start->id)), 1u);
        const std::string result = first_result(detection);
        EXPECT_FALSE(result.empty());
        EXPECT_EQ(result.find("+AuthoredCommit"), std::string::npos) << result;
        // The apple left the inventory and the server's health stands.
        EXPECT_NE(c.output.find("sim eat ItFo_Apple"), std::string::npos) << c.output;
        EXPECT_NE(c.output.find("AttributeSet_Health.Health=100 "), std::string::npos) << c.output;
        EXPECT_NE(c.output.find("ItFo_Apple=1"), std::string::npos) << c.output;
        EXPECT_TRUE(sanitizer_clean(c.output));
    }
}

TEST(ArmorE2E, AnArmorChangeIsAcknowledgedAndARefusedOneIsPutBack) {
    TwoPlayers session;
    ASSERT_TRUE(session.ready());
    const DevServer& server = session.server;
    const int control_port = session.control_port;
    const fs::path alice = session.home("Alice"), bob = session.home("Bob");
    auto b = session.start("Bob", {"--seconds", "120"});  // ended by the case, as Alice's game
    ASSERT_TRUE(session.welcomed(1, "Bob"));
    // Alice, once Bob knows her, puts on the mercenary armor; once the server refuses her next
    // change she writes her armor and puts on the guard armor; once the refused change was put
    // back she writes her armor again, two seconds later.
    const fs::path& root = session.root.path;
    const std::string script = hold_before(120, root / "a-ready-1.json", root / "go") + "120 armor 1;" +
                               hold_before(300, root / "a-ready-2.json", root / "rejecting") + "300 armor-worn;360 armor 3;" +
                               hold_before(480, root / "a-ready-3.json", root / "restored") + "600 armor-worn";
    auto a = session.start("Alice", {"--seconds", "120", "--script-text", script});
    ASSERT_TRUE(session.welcomed(2, "Alice"));
    // Bob knows Alice and her mod has hooked the game's armor function (loaded two seconds in).
    const bool known = session.knows("Bob", 2) &&
                       wait_for([&] { return count_of(event_log(alice, "armor-authority.log"), "optional-hook-installed") > 0; }, 60000);
    write_text(root / "go", "");
    const bool accepted = server.saw("armor-intent player=2 sequence=1 armor=1 accepted=1 revision=2", 60000);
    ASSERT_EQ(control(control_port, "armor-reject 2 1"), "ok");
    write_text(root / "rejecting", "");
    const bool refused = server.saw("armor-intent player=2 sequence=2 armor=3 accepted=0 revision=3", 60000);
    wait_for(
        [&] {
            // The restore that follows the refusal (the Welcome's comes before the acknowledgement).
            const auto log = event_log(alice, "armor-authority.log");
            const std::size_t acknowledged = index_of(log, "armor-authority ack-accepted");
            return index_of(log, "armor-authority canonical-restored-observer-armed",
                            index_of(log, "armor-authority server-force-or-reject-reset", acknowledged)) < log.size();
        },
        60000);
    write_text(root / "restored", "");
    const fs::path output_file = alice / "sim-output.txt";
    const bool written_again = wait_for([&] { return count_of(read_text(output_file), "sim armor worn=") >= 2; }, 60000);
    const auto bob_trace = [&] { return event_log(bob, "remote-visual-trace.log"); };
    const bool bob_saw = wait_for(
        [&] { return count_of(bob_trace(), "event=appearance-packet player=2 result=accepted") > 0 && count_of(bob_trace(), "armorIndex=1 ") > 0; },
        30000);
    a->kill(SIGTERM);
    const int a_exit = a->wait(0);
    b->kill(SIGTERM);
    EXPECT_TRUE(known);
    EXPECT_TRUE(written_again);
    EXPECT_TRUE(bob_saw);
    ASSERT_TRUE(accepted) << server.output();
    ASSERT_TRUE(refused) << server.output();
    EXPECT_EQ(a_exit, 0);
    EXPECT_EQ(count_of(server.output(), "armor-intent player=2"), 2u) << server.output();

    // Alice's armor authority: the stable slot became the intent, the echo acknowledged it; the
    // refused change began a restore that put the mercenary armor back and armed the observer.
    const auto log = event_log(alice, "armor-authority.log");
    const std::size_t queued = index_of(log, "armor-authority stable-inventory-edge-queued");
    const std::size_t sent = index_of(log, "armor-authority intent-sent", queued);
    const std::size_t acknowledged = index_of(log, "armor-authority ack-accepted", sent);
    const std::size_t reset = index_of(log, "armor-authority server-force-or-reject-reset", acknowledged);
    const std::size_t restored = index_of(log, "armor-authority canonical-restored-observer-armed", reset);
    ASSERT_LT(restored, log.size()) << "queued=" << queued << " sent=" << sent << " ack=" << acknowledged << " reset=" << reset;
    EXPECT_NE(log[acknowledged].find(" canonical=1 "), std::string::npos) << log[acknowledged];
    const std::string output = read_text(alice / "sim-output.txt");
    const auto first = output.find("sim armor worn=");
    ASSERT_NE(first, std::string::npos) << output;
    EXPECT_EQ(output.substr(first, 24), "sim armor worn=Sld_Armor");
    EXPECT_NE(output.rfind("sim armor worn=Sld_Armor"), first) << "the refused guard armor was taken off again\n" << output;
    // The game's own armor effects are gone each time: only the server's attribute profile applies.
    EXPECT_EQ(count_of(output, "sim armor worn=Sld_Armor effects=0"), 2u) << output;
    // Bob saw Alice's accepted armor as her appearance.
    EXPECT_GT(count_of(event_log(bob, "remote-visual-trace.log"), "event=appearance-packet player=2 result=accepted"), 0u);
    EXPECT_GT(count_of(event_log(bob, "remote-visual-trace.log"), "armorIndex=1 "), 0u);
    EXPECT_TRUE(sanitizer_clean(output));
}

}  // namespace
