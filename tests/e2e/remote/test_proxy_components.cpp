// The components on A's proxy in B's game: B's game puts its own components on every character it
// spawns in play (a hidden enemy health bar, a decoration mesh, a body mesh seen by its owner
// only). The mod shows the proxy's body to everyone, keeps the health bar hidden but renderable,
// hides the decoration, and leaves its own nameplate shown (B's dumps); the mod's report of the
// proxy counts what it found (B's debug dump).

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

#include "tests/e2e/session/two_players.hpp"
#include "tests/e2e/session/world_dumps.hpp"

namespace {

using namespace VekE2E;
using json = nlohmann::json;

json attached_named(const json& actor, const std::string& name) {
    if (!actor["attached"].is_array()) return json();
    for (const json& c : actor["attached"])
        if (c.value("name", "") == name) return c;
    return json();
}

TEST(ProxyComponentsE2E, BShowsAsBodyHidesTheGamesStrayComponentsAndKeepsTheNameplate) {
    TwoPlayers session;
    ASSERT_TRUE(session.ready());
    const fs::path level = session.root.path / "extras.json";
    write_text(level, R"({"actors": [{"kind": "character-extras", "name": "Extras"}]})");
    const fs::path dumps = session.dumps("b");
    auto a = session.start("Alice", {"--seconds", "90"});
    ASSERT_TRUE(session.welcomed(1, "Alice"));
    auto b = session.start("Bob", {"--seconds", "90", "--level", level.string(), "--script-text", dump_script(dumps, 60, 5400, 30)},
                           {"-qavoDebugWrites=1"});
    ASSERT_TRUE(session.welcomed(2, "Bob"));

    json proxy;
    const auto settled = [&] {
        for (const json& actor : newest_dump(dumps)) {
            if (actor.value("class", "") != "/Script/Engine.Character" || !actor["mesh"].is_object()) continue;
            proxy = actor;
            const json& mesh = actor["mesh"];
            const json bar = attached_named(actor, "EnemyHealthBar"), decoration = attached_named(actor, "BodyDecoration");
            return mesh.value("visible", false) && !mesh.value("hiddenInGame", true) && !mesh.value("onlyOwnerSee", true) &&
                   !mesh.value("ownerNoSee", true) && bar.is_object() && !bar.value("ownerNoSee", true) &&
                   decoration.is_object() && !decoration.value("visible", true);
        }
        return false;
    };
    ASSERT_TRUE(wait_for(settled, 40000)) << proxy.dump();
    // The health bar stays hidden but renders once shown; the decoration renders nowhere.
    const json bar = attached_named(proxy, "EnemyHealthBar"), decoration = attached_named(proxy, "BodyDecoration");
    EXPECT_FALSE(bar.value("visible", true)) << bar.dump();
    EXPECT_TRUE(bar.value("renderInMainPass", false)) << bar.dump();
    EXPECT_FALSE(decoration.value("renderInMainPass", true)) << decoration.dump();
    EXPECT_TRUE(decoration.value("ownerNoSee", false)) << decoration.dump();

    // The mod's own nameplate on the proxy is not a stray component: it shows A's name.
    json plate;
    ASSERT_TRUE(wait_for([&] {
        for (const json& actor : newest_dump(dumps)) {
            if (actor.value("class", "") != "/Script/Engine.Character" || !actor["attached"].is_array()) continue;
            for (const json& c : actor["attached"])
                if (c.value("class", "") == "/Script/UMG.WidgetComponent" && c.value("name", "") != "EnemyHealthBar") plate = c;
        }
        return plate.is_object() && plate.value("text", "") == "Alice [ID: 1]" && plate.value("visible", false);
    }, 30000)) << plate.dump();

    // B's report of the proxy counts the body seen by its owner only and the health bar.
    json audit;
    ASSERT_TRUE(wait_for([&] {
        const json mp = json::parse(read_text(session.home("Bob") / "VekMultiplayer" / "runtime" / "native-mp-debug.json"), nullptr, false);
        if (mp.is_discarded() || !mp.is_object()) return false;
        audit = mp.value("proxyVisibilityAudit", json());
        return audit.is_object() && audit.contains("ownerOnlyBefore");
    }, 30000)) << audit.dump();
    EXPECT_EQ(audit.value("ownerOnlyBefore", 0), 1) << audit.dump();
    EXPECT_EQ(audit.value("skeletalComponents", 0), 1) << audit.dump();
    EXPECT_EQ(audit.value("primitiveComponents", 0), 2) << "the body and the health bar: " << audit.dump();

    EXPECT_TRUE(a->running()) << a->output();
    EXPECT_TRUE(b->running()) << b->output();
    EXPECT_TRUE(stop_clean({a.get(), b.get()}));
}

}  // namespace
