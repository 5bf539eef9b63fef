// Player nameplates through real programs: B's game puts a display-name widget over A's proxy
// with A's name and id (B's dump shows the text), shown while B is near; B moved far away hides
// it (B's trace and dump).

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

#include "tests/e2e/session/world_dumps.hpp"

namespace {

using namespace VekE2E;
using json = nlohmann::json;

// The nameplate widget component attached to A's proxy in the newest dump: {text, visible}.
json proxy_nameplate(const fs::path& dumps) {
    const json world = newest_dump(dumps);
    for (const json& actor : world) {
        if (actor.value("class", "") != "/Script/Engine.Character" || !actor["attached"].is_array()) continue;
        for (const json& c : actor["attached"])
            if (c.value("class", "") == "/Script/UMG.WidgetComponent") return c;
    }
    return json();
}

TEST(NameplatesE2E, BSeesAsNameOverAsProxyOnlyWhenNear) {
    TwoPlayers session;
    ASSERT_TRUE(session.ready());
    const fs::path bob = session.home("Bob");
    const fs::path dumps = session.dumps("b");
    // B stays near A, then at frame 1800 (30 s or later) jumps 50 m away.
    auto a = session.start("Alice", {"--seconds", "110"});
    ASSERT_TRUE(session.welcomed(1, "Alice"));
    auto b = session.start("Bob", {"--seconds", "110", "--script-text", "1800 teleport 5000 5000 0;" + dump_script(dumps, 60, 6000, 30)});
    ASSERT_TRUE(session.welcomed(2, "Bob"));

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
    EXPECT_TRUE(stop_clean({a.get(), b.get()}));
}

}  // namespace
