// Player nameplates through real programs: B's game puts a display-name widget over A's proxy
// with A's name and id (B's dump shows the text), shown while B is near; B moved far away hides
// it (B's trace and dump).

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

#include "tests/e2e/session/e2e_process.hpp"

namespace {

using namespace VekE2E;
using json = nlohmann::json;

// The nameplate widget component attached to A's proxy in the newest dump: {text, visible}.
json proxy_nameplate(const fs::path& dumps) {
    fs::path newest;
    for (const auto& entry : fs::directory_iterator(dumps))
        if (entry.path().extension() == ".json" && !entry.path().string().ends_with(".census.json") &&
            (newest.empty() || fs::last_write_time(entry) > fs::last_write_time(newest)))
            newest = entry.path();
    if (newest.empty()) return json();
    const json world = json::parse(read_text(newest), nullptr, false);
    if (!world.is_array()) return json();
    for (const json& actor : world) {
        if (actor.value("class", "") != "/Script/Engine.Character" || !actor["attached"].is_array()) continue;
        for (const json& c : actor["attached"])
            if (c.value("class", "") == "/Script/UMG.WidgetComponent") return c;
    }
    return json();
}

TEST(NameplatesE2E, BSeesAsNameOverAsProxyOnlyWhenNear) {
    TempFolder root;
    DevServer server(root.path, {"--port", "0", "--control", "0"});
    const int port = server.port();
    ASSERT_GT(port, 0) << server.output();

    const fs::path alice = root.path / "Alice";
    const fs::path bob = root.path / "Bob";
    const fs::path dumps = root.path / "dumps-b";
    fs::create_directories(dumps);
    // B stays near A, then at frame 1800 (30 s or later) jumps 50 m away.
    std::string script = "1800 teleport 5000 5000 0;";
    for (int frame = 60; frame <= 6000; frame += 30)
        script += std::to_string(frame) + " dump " + (dumps / (std::to_string(frame) + ".json")).string() + ";";
    auto a = start_player(alice, {"--seconds", "110"}, enet_options(port, "Alice"));
    ASSERT_TRUE(server.saw("welcome player=1 name=Alice", 30000)) << server.output();
    auto b = start_player(bob, {"--seconds", "110", "--script-text", script}, enet_options(port, "Bob"));
    ASSERT_TRUE(server.saw("welcome player=2 name=Bob", 30000)) << server.output();

    const auto trace = [&] { return event_log(bob, "remote-visual-trace.log"); };
    ASSERT_TRUE(wait_for([&] { return count_of(trace(), "event=nameplate player=1 visible=1 stage=\"dedicated-name-and-id-shown\"") >= 1; },
                         30000))
        << [&] {
               std::string out;
               for (const auto& line : trace())
                   if (line.find("event=nameplate") != std::string::npos) out += line + "\n";
               return out;
           }();
    json plate;
    ASSERT_TRUE(wait_for([&] {
        plate = proxy_nameplate(dumps);
        return plate.is_object() && plate.value("text", "") == "Alice [ID: 1]" && plate.value("visible", false);
    }, 20000)) << plate.dump();

    // Far away: hidden (after the 250 ms hold), the text kept.
    ASSERT_TRUE(wait_for([&] {
        const auto lines = trace();
        const std::size_t shown = index_of(lines, "event=nameplate player=1 visible=1 ");
        return shown < lines.size() &&
               index_of(lines, "event=nameplate player=1 visible=0 stage=\"name-set-and-hidden\"", shown + 1) < lines.size();
    }, 90000));
    ASSERT_TRUE(wait_for([&] {
        plate = proxy_nameplate(dumps);
        return plate.is_object() && plate.value("text", "") == "Alice [ID: 1]" && !plate.value("visible", true);
    }, 20000)) << plate.dump();

    EXPECT_TRUE(a->running()) << a->output();
    EXPECT_TRUE(b->running()) << b->output();
    a->kill(SIGTERM);
    b->kill(SIGTERM);
    EXPECT_TRUE(sanitizer_clean(b->output())) << b->output();
}

}  // namespace
