// The local identity body through real programs. The devserver gives A a named body and head:
// A's dump shows its own body kept under a layered head showing the named character's prebaked
// mesh; the game swapping A's body is captured and the head follows, the body taken away is put
// back. A generic body then goes the authoritative-skin way: the pawn's instance regenerates the
// body, which is published once (the customization trace's publication revision goes up) and the
// layered head goes. B's game refuses the identity write (its visuals component reads back
// another face): B's identity stays in rebuild and no publication is opened.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tests/common/test_message.hpp"
#include "tests/e2e/identity/identity_messages.hpp"
#include "tests/e2e/session/world_dumps.hpp"

namespace {

using namespace VekE2E;
using VekMP::MessageType;
using Msg = vektest::TestMessage;
using json = nlohmann::json;

std::string customization(std::uint32_t player, std::uint32_t revision) {
    Msg m(MessageType::Customization, 31);
    m.put(7, player).put(11, revision).put(23, std::uint8_t{1});
    m.put(24, std::uint8_t{180}).put(25, std::uint8_t{120}).put(26, std::uint8_t{90}).put(27, std::uint16_t{0}).put(29, std::uint16_t{1});
    return m.hex();
}

// The local pawn of the newest dump in the folder.
json local_pawn(const fs::path& dumps) {
    const json world = newest_dump(dumps);
    for (const json& actor : world)
        if (actor.value("class", "") == "/Script/Vek.ThalozPlayerCharacter") return actor;
    return json();
}

std::string body_asset(const json& pawn) {
    if (!pawn.is_object() || !pawn["mesh"].is_object() || !pawn["mesh"]["asset"].is_string()) return {};
    return pawn["mesh"]["asset"].get<std::string>();
}

// The visible attached skeletal mesh component showing the prebaked head mesh.
bool shows_layered_head(const json& pawn, const std::string& face) {
    if (!pawn.is_object() || !pawn["attached"].is_array()) return false;
    for (const json& c : pawn["attached"])
        if (c.value("class", "") == "/Script/Engine.SkeletalMeshComponent" && c["asset"].is_string() &&
            c["asset"].get<std::string>().find("SK_" + face) != std::string::npos && c.value("visible", false))
            return true;
    return false;
}

std::string last_with(const std::vector<std::string>& lines, const std::string& text) {
    std::string found;
    for (const auto& line : lines)
        if (line.find(text) != std::string::npos) found = line;
    return found;
}

TEST(LocalIdentityE2E, NamedBodyKeepsTheGameBodyUnderALayeredHeadThenAGenericBodyIsPublished) {
    TwoPlayers session;
    ASSERT_TRUE(session.ready());
    const int control_port = session.control_port;
    const fs::path alice = session.home("Alice"), bob = session.home("Bob");
    const fs::path dumps = session.dumps("a");
    // Dumps every second; at frame 1500 the game puts a new body on A's pawn, at 2100 takes it away.
    auto a = session.start("Alice", {"--seconds", "150", "--script-text", "1500 body-swap 1;2100 body-swap 0;" + dump_script(dumps, 60, 9000, 60)});
    ASSERT_TRUE(session.welcomed(1, "Alice"));
    auto b = session.start("Bob", {"--seconds", "150", "--script-text", "1 identity-visuals-reset 1;"});
    ASSERT_TRUE(session.welcomed(2, "Bob"));

    const auto a_lines = [&](const std::string& text) { return count_of(main_log(alice), text); };
    const auto trace = [&](const fs::path& home) { return event_log(home, "remote-visual-trace.log"); };
    ASSERT_TRUE(wait_for([&] { return !body_asset(local_pawn(dumps)).empty(); }, 30000));
    const std::string game_body = body_asset(local_pawn(dumps));

    // A's customization, then a named body (Saturas, preset 11) and its named head (13).
    ASSERT_EQ(control(control_port, "send 1 " + customization(1, 1)), "ok");
    ASSERT_EQ(control(control_port, "send 1 " + body_head(1, 1, 11, 13)), "ok");
    ASSERT_TRUE(wait_for([&] { return a_lines("local prebaked identity overlay prepared face=NC_KDW_Saturas_600 body=11 head=13 ") == 1; }, 20000))
        << a->output();
    const auto identity_lines = [&](const fs::path& home) {
        std::string out;
        for (const auto& line : main_log(home))
            if (line.find("identity") != std::string::npos || line.find("head") != std::string::npos) out += line + "\n";
        return out;
    };
    ASSERT_TRUE(wait_for([&] { return a_lines("local player-body identity head overlay: layered-player-body-identity-head") >= 1; }, 20000))
        << identity_lines(alice);
    json pawn;
    ASSERT_TRUE(wait_for([&] {
        pawn = local_pawn(dumps);
        return shows_layered_head(pawn, "NC_KDW_Saturas_600");
    }, 20000)) << pawn.dump();
    EXPECT_EQ(body_asset(pawn), game_body);  // the game's own body stays under the head
    EXPECT_GE(a_lines("local identity retained render-proven body epoch="), 1u);
    EXPECT_EQ(a_lines("local identity body generation failed"), 0u);

    // The game swaps the body: captured (the next generation) and the head follows it.
    ASSERT_TRUE(wait_for([&] { return a_lines("local identity captured game-owned body mesh: ") >= 1; }, 60000));
    std::string swapped;
    ASSERT_TRUE(wait_for([&] {
        pawn = local_pawn(dumps);
        swapped = body_asset(pawn);
        return !swapped.empty() && swapped != game_body && shows_layered_head(pawn, "NC_KDW_Saturas_600");
    }, 20000)) << pawn.dump();
    // The body taken away is put back.
    ASSERT_TRUE(wait_for([&] { return a_lines("local identity restored game-owned body mesh: ") >= 1; }, 60000));
    ASSERT_TRUE(wait_for([&] {
        pawn = local_pawn(dumps);
        return body_asset(pawn) == swapped && shows_layered_head(pawn, "NC_KDW_Saturas_600");
    }, 20000)) << pawn.dump();

    // A generic body (80) with the native head: the authoritative skin regenerates the body on the
    // pawn's instance; the publication completes once and the layered head goes.
    const auto ready_lines = [&] { return count_of(trace(alice), "player=1 stage=\"body-publication-ready\""); };
    const std::size_t ready_before = ready_lines();
    ASSERT_EQ(control(control_port, "send 1 " + body_head(1, 2, 80, 0)), "ok");
    ASSERT_TRUE(wait_for([&] { return a_lines("local authoritative skin applied catalog=0 body=80 head=0 ") == 1; }, 20000))
        << a->output();
    ASSERT_TRUE(wait_for([&] { return ready_lines() == ready_before + 1; }, 20000));
    ASSERT_TRUE(wait_for([&] {
        pawn = local_pawn(dumps);
        return body_asset(pawn).find("MutableSkMesh-") != std::string::npos && body_asset(pawn) != swapped &&
               !shows_layered_head(pawn, "NC_KDW_Saturas_600");
    }, 20000)) << pawn.dump();
    const std::string ready = last_with(trace(alice), "player=1 stage=\"body-publication-ready\"");
    EXPECT_NE(ready.find(" publicationRevision="), std::string::npos) << ready;
    EXPECT_EQ(ready_lines(), ready_before + 1);

    // B: the same generic body, but its visuals component does not keep the face written.
    ASSERT_EQ(control(control_port, "send 2 " + customization(2, 1)), "ok");
    ASSERT_EQ(control(control_port, "send 2 " + body_head(2, 1, 80, 0)), "ok");
    ASSERT_TRUE(wait_for([&] { return count_of(main_log(bob), "local Mutable identity stage=identity-definition-readback-failed") >= 1; }, 20000))
        << b->output();
    // Several rebuild attempts later still no publication check and no applied identity.
    std::this_thread::sleep_for(std::chrono::milliseconds(2000));
    EXPECT_EQ(count_of(trace(bob), "stage=\"body-publication"), 0u);
    EXPECT_EQ(count_of(main_log(bob), "local authoritative skin applied"), 0u);

    EXPECT_TRUE(a->running()) << a->output();
    EXPECT_TRUE(b->running()) << b->output();
    EXPECT_TRUE(stop_clean({a.get(), b.get()}));
}

TEST(LocalIdentityE2E, AnArmorChangeUnderANamedBodyTakesTheBodyTheGameRenderedForIt) {
    TwoPlayers session;
    ASSERT_TRUE(session.ready());
    const int control_port = session.control_port;
    const fs::path alice = session.home("Alice");
    const fs::path dumps = session.dumps("a");
    // Dumps every second; held before frame 600 until the test says go, then the mercenary armor.
    auto a = session.start("Alice", {"--seconds", "150", "--script-text",
                                     hold_before(600, session.root.path / "a-ready.json", session.root.path / "go") + "600 armor 1;" +
                                         dump_script(dumps, 60, 9000, 60)});
    ASSERT_TRUE(session.welcomed(1, "Alice"));
    const auto a_lines = [&](const std::string& text) { return count_of(main_log(alice), text); };
    ASSERT_TRUE(wait_for([&] { return !body_asset(local_pawn(dumps)).empty(); }, 30000));
    const std::string game_body = body_asset(local_pawn(dumps));

    ASSERT_EQ(control(control_port, "send 1 " + customization(1, 1)), "ok");
    ASSERT_EQ(control(control_port, "send 1 " + body_head(1, 1, 11, 13)), "ok");
    ASSERT_TRUE(wait_for([&] { return a_lines("local prebaked identity overlay prepared face=NC_KDW_Saturas_600 body=11 head=13 armor=0 ") == 1; },
                         20000))
        << a->output();
    // The mod hooked the game's armor function before the armor goes on.
    ASSERT_TRUE(wait_for([&] { return count_of(event_log(alice, "armor-authority.log"), "optional-hook-installed") > 0; }, 60000));
    write_text(session.root.path / "go", "");
    ASSERT_TRUE(session.server.saw("armor-intent player=1 sequence=1 armor=1 accepted=1", 60000)) << session.server.output();

    // The identity is rebuilt for the armor, and its epoch ends on the game's new body.
    ASSERT_TRUE(wait_for([&] { return a_lines("local prebaked identity overlay prepared face=NC_KDW_Saturas_600 body=11 head=13 armor=1 ") == 1; },
                         20000))
        << a->output();
    std::string proven;
    ASSERT_TRUE(wait_for([&] {
        proven = last_with(main_log(alice), "local identity retained render-proven body epoch=");
        return proven.find(" armor=1 mesh=") != std::string::npos;
    }, 20000)) << proven;
    const std::string mesh = proven.substr(proven.find(" mesh=") + 6);
    EXPECT_NE(mesh.find("MutableSkMesh-"), std::string::npos) << proven;
    json pawn;
    ASSERT_TRUE(wait_for([&] {
        pawn = local_pawn(dumps);
        const std::string shown = body_asset(pawn);
        return !shown.empty() && shown != game_body && shown.ends_with(mesh.substr(mesh.rfind('.') + 1)) &&
               shows_layered_head(pawn, "NC_KDW_Saturas_600");
    }, 20000)) << pawn.dump() << "\n" << proven;
    // One epoch, ended once; a body the game rendered for the armor was at hand: no private one.
    std::size_t proven_lines = 0;
    for (const auto& line : main_log(alice))
        if (line.find("local identity retained render-proven body epoch=") != std::string::npos && line.find(" armor=1 mesh=") != std::string::npos)
            ++proven_lines;
    EXPECT_EQ(proven_lines, 1u);
    EXPECT_EQ(a_lines("local identity private body generation started"), 0u);
    EXPECT_EQ(a_lines("local identity body generation failed"), 0u);

    EXPECT_TRUE(a->running()) << a->output();
    EXPECT_TRUE(stop_clean({a.get()}));
}

}  // namespace
