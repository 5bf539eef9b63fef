// Remote identity meshes through real programs: the devserver gives A an armor, a body and a
// head, a skin colour and a tattoo; B generates A's body on its customizable-character system
// (main log lines of the generation and the published asset), B's dump shows A's proxy with the
// generated mesh and private skin materials carrying the colour and the tattoo, a new armor
// regenerates it, the first armor comes back from the cache, and after ten body
// changes holds no more pinned customization objects (generated meshes, instances, visuals
// components, dynamic materials) than after the first. B changing level twice while A stays: each
// new proxy of A wears A's generated body again within seconds, and B's identity trace shows the
// steps of the generation. A player of the women's body family: B builds A's body from the women's
// customizable object, which A's character definition names only by its family.

#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cmath>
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

TEST(IdentityMeshesE2E, BGeneratesAsBodyForEachArmorAndKeepsPinsBounded) {
    TwoPlayers session;
    ASSERT_TRUE(session.ready());
    const int control_port = session.control_port;
    const fs::path bob = session.home("Bob");
    const fs::path dumps = session.dumps("b");
    auto a = session.start("Alice", {"--seconds", "120"});
    ASSERT_TRUE(session.welcomed(1, "Alice"));
    auto b = session.start("Bob", {"--seconds", "120", "--script-text", dump_script(dumps, 60, 7200, 60)});
    ASSERT_TRUE(session.welcomed(2, "Bob"));
    ASSERT_TRUE(wait_for([&] { return count_of(main_log(bob), "remote player joined registry player=1") > 0; }, 20000));

    const auto lines = [&](const std::string& text) { return count_of(main_log(bob), text); };
    // A generic body (75) and head, then armor 4: one generation for armor 4, published.
    ASSERT_EQ(control(control_port, "send 2 " + body_head(1, 1, 80, 0)), "ok");
    ASSERT_EQ(control(control_port, "inject 1 " + armor_intent(1, 3, 4)), "ok");
    ASSERT_TRUE(wait_for([&] { return lines("remote armor asset ready: /Engine/Transient.MutableSkMesh-MO_CharactersMen_") >= 1; }, 20000))
        << b->output();
    const auto started = main_log(bob);
    std::string start_line;
    for (const auto& line : started)
        if (line.find("remote armor Mutable generation started catalog=4 ") != std::string::npos) start_line = line;
    ASSERT_FALSE(start_line.empty());
    EXPECT_NE(start_line.find(" body=80 head=0 face=Male06 "), std::string::npos) << start_line;
    EXPECT_NE(start_line.find(" class=Stt_Armor "), std::string::npos) << start_line;
    EXPECT_NE(start_line.find(" armorOption=Stt_Armor_Body armorReadback=Stt_Armor_Body"), std::string::npos) << start_line;
    EXPECT_NE(start_line.find(" headOption=Head_01 "), std::string::npos) << start_line;

    // A skin colour and tattoo preset 2: B's dump shows A's proxy wearing the generated mesh with
    // private skin materials carrying the colour and the tattoo.
    Msg customization(MessageType::Customization, 31);
    customization.put(7, std::uint32_t{1}).put(11, std::uint32_t{2}).put(23, std::uint8_t{3});
    customization.put(24, std::uint8_t{180}).put(25, std::uint8_t{120}).put(26, std::uint8_t{90}).put(27, std::uint16_t{2}).put(29, std::uint16_t{1});
    ASSERT_EQ(control(control_port, "send 2 " + customization.hex()), "ok");
    const auto proxy_mesh = [&]() -> json {
        for (const json& actor : newest_dump(dumps))
            if (actor.value("class", "") == "/Script/Engine.Character" && actor["mesh"].is_object()) return actor["mesh"];
        return json();
    };
    const auto skin_slot = [](const json& mesh, const std::string& slot) -> json {
        if (!mesh.is_object() || !mesh["materials"].is_array()) return json();
        for (const json& m : mesh["materials"])
            if (m.value("slot", "") == slot) return m;
        return json();
    };
    json mesh;
    ASSERT_TRUE(wait_for([&] {
        mesh = proxy_mesh();
        const json head = skin_slot(mesh, "Head");
        return head.is_object() && head.value("material", "").find("VekMP_Customization_") != std::string::npos &&
               mesh.value("asset", "").find("MutableSkMesh-MO_CharactersMen_") != std::string::npos;
    }, 20000)) << mesh.dump();
    const std::string first_mesh = mesh.value("asset", "");
    const double linear_r = std::pow((180 / 255.0 + 0.055) / 1.055, 2.4), linear_g = std::pow((120 / 255.0 + 0.055) / 1.055, 2.4);
    for (const char* slot : {"Head", "Torso", "Legs"}) {
        const json m = skin_slot(mesh, slot);
        ASSERT_TRUE(m["vectors"].is_object()) << m.dump();
        EXPECT_NEAR(m["vectors"]["Change Diffuse color"][0].get<double>(), linear_r, 1e-4) << slot;
        EXPECT_NEAR(m["vectors"]["Change Diffuse color"][1].get<double>(), linear_g, 1e-4) << slot;
        EXPECT_EQ(m["parent"], "/Game/Assets/Characters/Humans/Materials/MI_Skin_" + std::string(slot) + ".MI_Skin_" + slot) << m.dump();
    }
    // Preset 2 has head and torso masks; the legs get the black texture without intensity.
    EXPECT_EQ(skin_slot(mesh, "Head")["textures"]["Tatto Map"],
              "/Game/Assets/Characters/Humans/Tattos/Novice/T_SC_Tattoos_Novice2_Head_MASK.T_SC_Tattoos_Novice2_Head_MASK");
    EXPECT_NEAR(skin_slot(mesh, "Torso")["scalars"]["Tatto Color Intensity"].get<double>(), 0.8, 1e-4);
    EXPECT_EQ(skin_slot(mesh, "Legs")["textures"]["Tatto Map"], "/Game/WeatherPlugins/FluidNinjaLive/Core/Assets/T_Black.T_Black");
    EXPECT_NEAR(skin_slot(mesh, "Legs")["scalars"]["Tatto Color Intensity"].get<double>(), 0.0, 1e-4);
    EXPECT_TRUE(skin_slot(mesh, "Eyes")["material"].get<std::string>().find("VekMP_") == std::string::npos);  // never touched
    EXPECT_GE(count_of(event_log(bob, "remote-visual-trace.log"), "event=customization player=1 stage=\"applied\""), 1u);

    // Another armor regenerates; the first armor again is taken from the cache.
    ASSERT_EQ(control(control_port, "inject 1 " + armor_intent(1, 4, 7)), "ok");
    ASSERT_TRUE(wait_for([&] { return lines("remote armor Mutable mesh ready: ") >= 2 && lines("remote armor asset ready: ") >= 2; }, 20000));
    EXPECT_EQ(lines("remote armor Mutable generation started catalog=7 "), 1u);
    // The new mesh is on the proxy with the customization applied again.
    ASSERT_TRUE(wait_for([&] {
        mesh = proxy_mesh();
        const json head = skin_slot(mesh, "Head");
        return mesh.value("asset", first_mesh) != first_mesh && head.is_object() &&
               head.value("material", "").find("VekMP_Customization_") != std::string::npos;
    }, 20000)) << mesh.dump();
    EXPECT_TRUE(skin_slot(mesh, "Cloth_Armor").value("material", "").find("MI_Kdf_Armor_H_Body") != std::string::npos) << mesh.dump();
    ASSERT_EQ(control(control_port, "inject 1 " + armor_intent(1, 5, 4)), "ok");
    ASSERT_TRUE(wait_for([&] { return lines("remote armor asset ready: ") >= 3; }, 20000));
    EXPECT_EQ(lines("remote armor Mutable generation started catalog=4 "), 1u);
    EXPECT_EQ(lines("remote armor Mutable mesh ready: "), 2u);

    // Ten body changes in a row: each regenerates; the pinned objects stay where the first left them.
    // The newest census read whole (the game may be writing the very newest).
    const auto census = [&]() -> json {
        std::vector<std::pair<fs::file_time_type, fs::path>> files;
        for (const auto& entry : fs::directory_iterator(dumps))
            if (entry.path().string().ends_with(".census.json")) files.emplace_back(fs::last_write_time(entry), entry.path());
        std::sort(files.rbegin(), files.rend());
        for (const auto& file : files) {
            json parsed = json::parse(read_text(file.second), nullptr, false);
            if (parsed.is_object()) return parsed;
        }
        return json();
    };
    std::uint32_t sequence = 2;
    int rooted_after_first = -1;
    for (int change = 0; change < 10; ++change) {
        const std::size_t ready_before = lines("remote armor Mutable mesh ready: ");
        ASSERT_EQ(control(control_port, "send 2 " + body_head(1, sequence++, static_cast<std::uint8_t>(90 + change), 0)), "ok");
        ASSERT_TRUE(wait_for([&] { return lines("remote armor Mutable mesh ready: ") > ready_before; }, 20000)) << change;
        // Two dumps later the census shows the state after this change (B's dumps may come seldom).
        const auto ready_at = fs::file_time_type::clock::now();
        ASSERT_TRUE(wait_for(
            [&] {
                int later = 0;
                for (const auto& entry : fs::directory_iterator(dumps))
                    if (entry.path().string().ends_with(".census.json") && fs::last_write_time(entry) > ready_at) ++later;
                return later >= 2;
            },
            30000))
            << change;
        const json now = census();
        ASSERT_TRUE(now.is_object());
        if (change == 0) rooted_after_first = now.value("rootedCustomization", -1);
        else EXPECT_EQ(now.value("rootedCustomization", -2), rooted_after_first) << change;
    }
    EXPECT_GT(rooted_after_first, 0);
    EXPECT_TRUE(a->running()) << a->output();
    EXPECT_TRUE(b->running()) << b->output();
    EXPECT_TRUE(stop_clean({a.get(), b.get()}));
}

// A's proxy at B after B changes level twice while A stays: each time B spawns a new proxy, and
// B's dumps show it in A's generated body within a few seconds, not in the neutral body.
TEST(IdentityMeshesE2E, AProxySpawnedAgainAfterBChangesLevelWearsAsGeneratedBody) {
    TwoPlayers session;
    ASSERT_TRUE(session.ready());
    const fs::path bob = session.home("Bob");
    const fs::path dumps = session.dumps("b");
    const fs::path marks = session.dumps("marks");
    const auto ready = [&](int n) { return marks / ("ready-" + std::to_string(n) + ".json"); };
    const auto go = [&](int n) { return marks / ("go-" + std::to_string(n)); };
    auto a = session.start("Alice", {"--seconds", "150"});
    ASSERT_TRUE(session.welcomed(1, "Alice"));
    const std::string travels = hold_before(600, ready(1), go(1)) + "600 travel 1;" + hold_before(1200, ready(2), go(2)) + "1200 travel 2;";
    auto b = session.start("Bob", {"--seconds", "150", "--script-text", dump_script(dumps, 60, 9000, 30) + travels}, {"-qavoIdentityTrace=1"});
    ASSERT_TRUE(session.welcomed(2, "Bob"));
    ASSERT_TRUE(session.knows("Bob", 1));
    ASSERT_EQ(session.control("send 2 " + body_head(1, 1, 80, 0)), "ok");
    ASSERT_EQ(session.control("inject 1 " + armor_intent(1, 3, 4)), "ok");

    // The first dump of B after `frame` that shows A's proxy, and the first that shows it in A's
    // generated body (null while none does).
    const auto generated = [](const json& actor) {
        return actor["mesh"].value("asset", "").find("MutableSkMesh-MO_CharactersMen_") != std::string::npos;
    };
    DumpCache cache(dumps);
    const auto first_after = [&](int frame, bool dressed) -> const WorldDump* {
        for (const WorldDump& dump : cache.dumps()) {
            if (dump.frame <= frame) continue;
            for (const json& actor : dump.actors)
                if (actor.value("class", "") == "/Script/Engine.Character" && actor["mesh"].is_object() && (!dressed || generated(actor)))
                    return &dump;
        }
        return nullptr;
    };
    // B's steps are in its frames: every wait is too, read from B's dumps.
    ASSERT_TRUE(wait_for_frames(cache, 60 * 30, [&] { return first_after(0, true) != nullptr; }));
    // The identity trace follows the generation's steps in order.
    const std::string trace = read_text(bob / "VekMultiplayer" / "runtime" / "identity-visual-trace.jsonl");
    std::size_t at = 0;
    for (const char* stage : {"generator-ready", "instance-ready", "vek-init-ready", "generation-started", "mesh-ready"}) {
        const std::size_t found = trace.find("\"stage\":\"" + std::string(stage) + "\"", at);
        EXPECT_NE(found, std::string::npos) << stage << "\n" << trace.substr(0, 4000);
        if (found != std::string::npos) at = found;
    }
    for (const int frame : {600, 1200}) {
        const int travel = frame / 600;
        ASSERT_TRUE(wait_for_frames(cache, 60 * 20, [&] { return fs::exists(ready(travel)); })) << travel;
        const std::size_t respawns = count_of(event_log(bob, "remote-visual-trace.log"), "event=appearance-respawn player=1 ");
        write_text(go(travel), "go");
        // The new proxy in B's new level, then its look within a few seconds.
        ASSERT_TRUE(wait_for_frames(cache, 60 * 30, [&] { return first_after(frame, false) != nullptr; })) << travel;
        const WorldDump spawned = *first_after(frame, false);
        ASSERT_TRUE(wait_for_frames(cache, 60 * 20, [&] { return first_after(frame, true) != nullptr; }))
            << "after travel " << travel << " the proxy keeps the neutral body\n"
            << read_text(bob / "VekMultiplayer" / "runtime" / "remote-visual-trace.log");
        // Within 8 s of the dumps' time, or of B's frames when a loaded B draws fewer than 60 a second.
        const WorldDump& dressed = *first_after(frame, true);
        EXPECT_TRUE(dressed.at_ms - spawned.at_ms <= 8000.0 || dressed.frame - spawned.frame <= 60 * 8)
            << travel << ": dressed " << dressed.at_ms - spawned.at_ms << " ms and " << dressed.frame - spawned.frame << " frames after the spawn";
        EXPECT_GT(count_of(event_log(bob, "remote-visual-trace.log"), "event=appearance-respawn player=1 "), respawns) << travel;
    }
    EXPECT_TRUE(a->running()) << a->output();
    EXPECT_TRUE(b->running()) << b->output();
    EXPECT_TRUE(stop_clean({a.get(), b.get()}));
}

TEST(IdentityMeshesE2E, APlayerOfTheWomensFamilyIsBuiltFromTheWomensCustomizableObject) {
    TwoPlayers session;
    ASSERT_TRUE(session.ready());
    const fs::path bob = session.home("Bob");
    auto a = session.start("Alice", {"--seconds", "90"});
    ASSERT_TRUE(session.welcomed(1, "Alice"));
    const fs::path dumps = session.dumps("b");
    auto b = session.start("Bob", {"--seconds", "90", "--script-text", dump_script(dumps, 60, 5400, 30)}, {"-qavoIdentityTrace=1"});
    ASSERT_TRUE(session.welcomed(2, "Bob"));
    ASSERT_TRUE(session.knows("Bob", 1));
    // Syra (body 49, of the women's family) in armor 4.
    ASSERT_EQ(session.control("send 2 " + body_head(1, 1, 49, 0)), "ok");
    ASSERT_EQ(session.control("inject 1 " + armor_intent(1, 3, 4)), "ok");

    // B's trace of the identity applied to A's proxy names the customizable object it is bound to.
    const fs::path trace = bob / "VekMultiplayer" / "runtime" / "identity-visual-trace.jsonl";
    json applied;
    ASSERT_TRUE(wait_for([&] {
        const std::string text = read_text(trace);
        for (std::size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
            const json line = json::parse(text.substr(at, end - at), nullptr, false);
            if (line.is_object() && line.value("scope", "") == "remote" && line.value("playerId", 0) == 1 &&
                line.value("stage", "") == "applied" && line.value("faceName", "") == "OC_WOC_Syra_109")
                applied = line;
        }
        return applied.is_object();
    }, 40000)) << read_text(trace).substr(0, 6000);
    EXPECT_EQ(applied.value("mutablePath", ""), "/Game/Mutable/MO_CharactersWomen.MO_CharactersWomen") << applied.dump();
    // B's dump shows A's proxy in a body generated from that customizable object.
    std::string body;
    EXPECT_TRUE(wait_for([&] {
        for (const json& actor : newest_dump(dumps))
            if (actor.value("class", "") == "/Script/Engine.Character" && actor["mesh"].is_object()) body = actor["mesh"].value("asset", "");
        return body.find("MutableSkMesh-MO_CharactersWomen_") != std::string::npos;
    }, 20000)) << body;

    EXPECT_TRUE(a->running()) << a->output();
    EXPECT_TRUE(b->running()) << b->output();
    EXPECT_TRUE(stop_clean({a.get(), b.get()}));
}

}  // namespace
