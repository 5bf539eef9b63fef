// A server-ordered scripted animation through the real programs: the devserver orders player A to
// pray, looped, and later stops it. A's own character plays the montage on its anim instance from
// the order's server start (A's world dumps), A's proxy at B plays it too (B's world dumps), and
// the stop order ends it on A. A looped action with entry, loop and exit sections stays in its
// loop section on A's proxy at B. A work action with a prop (cutting a log) shows its axe in the
// hand of A's character and of A's proxy at B while it plays, and the axe goes when it ends. The
// devserver knocks A back and then defeats and revives A: A's own character plays the knockback
// (its loop ended at the release time), the fall, the defeated loop and the stand-up.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "sim/content/ambient_assets.hpp"
#include "tests/common/test_message.hpp"
#include "tests/e2e/session/world_dumps.hpp"

namespace {

using namespace VekE2E;
using json = nlohmann::json;

// The montage each dump shows on the character of the class (the dump's order kept).
std::vector<std::pair<int, std::string>> montages(const std::vector<WorldDump>& dumps, const std::string& actor_class, bool single_node) {
    std::vector<std::pair<int, std::string>> out;
    for (const WorldDump& dump : dumps) {
        std::string name = "-";
        for (const auto& actor : dump.actors) {
            if (actor.value("class", "") != actor_class || !actor["mesh"].is_object()) continue;
            const json& mesh = actor["mesh"];
            if (!single_node && mesh["montage"].is_object()) name = mesh["montage"].dump();
            if (single_node && mesh["animInstance"].is_object() && mesh["animInstance"]["variables"].is_object()) {
                const json& vars = mesh["animInstance"]["variables"];
                if (vars.contains("CurrentAsset") && vars["CurrentAsset"].is_string()) name = vars["CurrentAsset"];
            }
        }
        out.emplace_back(dump.frame, name);
    }
    return out;
}

bool any_contains(const std::vector<std::pair<int, std::string>>& list, const std::string& text) {
    return std::any_of(list.begin(), list.end(), [&](const auto& e) { return e.second.find(text) != std::string::npos; });
}

// The devserver with A (Alice, player 1) and B (Bob, player 2, standing apart), each dumping its
// world every few frames, once A's proxy is at B.
class LocalScriptedE2E : public ::testing::Test {
protected:
    // `script_a`: steps of A's own beside its dumps.
    // `options_a`: more options of A's game.
    void start(int seconds, int dump_every, const std::string& script_a = "", const std::vector<std::string>& options_a = {}) {
        ASSERT_TRUE(session.ready());
        const std::string run = std::to_string(seconds);
        const int last = 60 * (seconds - 5);
        std::vector<std::string> options{"--seconds", run, "--script-text", dump_script(dumps_a, 300, last, dump_every) + script_a};
        options.insert(options.end(), options_a.begin(), options_a.end());
        a = session.start("Alice", options);
        ASSERT_TRUE(session.welcomed(1, "Alice"));
        b = session.start("Bob", {"--seconds", run, "--script-text", "1 teleport 300 200 90;" + dump_script(dumps_b, 300, last, dump_every)});
        ASSERT_TRUE(session.welcomed(2, "Bob"));
        ASSERT_TRUE(session.knows("Bob", 1));
        pause_ms(3000);
    }
    std::string order(const std::string& command) { return session.control(command); }

    TwoPlayers session;
    const DevServer* server = &session.server;
    const fs::path dumps_a = session.dumps("a"), dumps_b = session.dumps("b");
    DumpCache cache_a{dumps_a}, cache_b{dumps_b};
    const fs::path home_a = session.home("Alice"), home_b = session.home("Bob");
    std::unique_ptr<Process> a, b;
};

TEST_F(LocalScriptedE2E, AnOrderedPrayPlaysOnAsCharacterAndOnItsProxyAtBAndStops) {
    start(55, 10);
    if (HasFatalFailure()) return;

    ASSERT_EQ(order("scripted 1 1 2 3"), "ok") << server->output();
    const fs::path events_a = home_a / "VekMultiplayer" / "runtime" / "scripted-animation.log";
    ASSERT_TRUE(wait_for([&] { return read_text(events_a).find("stage=visual-started scope=local") != std::string::npos; }, 10000))
        << read_text(events_a);
    // The stop is ordered once A's dumps show the pray for three seconds and B's its proxy's.
    const auto pray_frames = [](const std::vector<std::pair<int, std::string>>& list) {
        std::vector<int> frames;
        for (const auto& [frame, name] : list)
            if (name.find("Pray") != std::string::npos) frames.push_back(frame);
        return frames;
    };
    EXPECT_TRUE(wait_for(
        [&] {
            pause_ms(100);
            const std::vector<int> frames = pray_frames(montages(cache_a.dumps(), "/Script/Vek.ThalozPlayerCharacter", false));
            return !frames.empty() && frames.back() - frames.front() >= 60 * 3 &&
                   any_contains(montages(cache_b.dumps(), "/Script/Engine.Character", true), "Man_Ambient_Pray_Montage");
        },
        30000));
    ASSERT_EQ(order("scripted 1 2 0 0"), "ok") << server->output();
    ASSERT_TRUE(wait_for([&] { return read_text(events_a).find("stage=authoritative-stop scope=local revision=1") != std::string::npos; },
                         10000))
        << read_text(events_a);
    // Until A's dumps show the montage stopped.
    EXPECT_TRUE(wait_for(
        [&] {
            pause_ms(100);
            const auto local = montages(cache_a.dumps(), "/Script/Vek.ThalozPlayerCharacter", false);
            return !pray_frames(local).empty() && local.back().first > pray_frames(local).back() && local.back().second == "-";
        },
        20000));
    EXPECT_TRUE(stop_clean({a.get(), b.get()}));

    // A's own character: the pray montage until the stop, then none.
    const auto local = montages(cache_a.dumps(), "/Script/Vek.ThalozPlayerCharacter", false);
    std::string list;
    for (const auto& [frame, name] : local) list += std::to_string(frame) + " " + name + "\n";
    ASSERT_TRUE(any_contains(local, "Man_Ambient_Pray_Montage")) << list;
    const auto first = std::find_if(local.begin(), local.end(), [](const auto& e) { return e.second.find("Pray") != std::string::npos; });
    const auto last = std::find_if(local.rbegin(), local.rend(), [](const auto& e) { return e.second.find("Pray") != std::string::npos; });
    EXPECT_GE(last->first - first->first, 60 * 2) << "it plays until the stop\n" << list;
    EXPECT_EQ(local.back().second, "-") << "stopped\n" << list;
    EXPECT_NE(read_text(events_a).find("scripted animation local visual started revision=1 alias=pray looped=1"), std::string::npos)
        << read_text(events_a);
    // A's proxy at B.
    const auto proxy = montages(cache_b.dumps(), "/Script/Engine.Character", true);
    EXPECT_TRUE(any_contains(proxy, "Man_Ambient_Pray_Montage"));
}

// The proxy's montage position per dump of B while it shows the asset: (frame, seconds).
std::vector<std::pair<int, double>> proxy_positions(const std::vector<WorldDump>& dumps, const std::string& asset) {
    std::vector<std::pair<int, double>> out;
    for (const WorldDump& dump : dumps)
        for (const auto& actor : dump.actors) {
            if (actor.value("class", "") != "/Script/Engine.Character" || !actor["mesh"].is_object()) continue;
            const json& montage = actor["mesh"]["montage"];
            if (montage.is_object() && montage["asset"].is_string() && montage["asset"].get<std::string>().find(asset) != std::string::npos)
                out.emplace_back(dump.frame, montage.value("position", -1.0));
        }
    return out;
}

TEST_F(LocalScriptedE2E, ALoopedActionWithSectionsStaysInItsLoopOnAsProxyAtB) {
    start(50, 10);
    if (HasFatalFailure()) return;
    // Annotating goods (action 29, looped): entry 0..2 s, loop 2..5 s, exit 5..7 s; its catalogue
    // duration is 4 s, which a clip clock would wrap back to the start.
    ASSERT_EQ(order("scripted 1 1 29 3"), "ok") << server->output();
    const std::string asset = "Man_Ambient_Annotategoods_Montage";
    // Until B's dumps show the proxy in it for 9 s of B's frames.
    std::string list;
    const auto describe = [&] {
        list.clear();
        for (const auto& [frame, position] : proxy_positions(cache_b.dumps(), asset))
            list += std::to_string(frame) + "@" + std::to_string(position) + " ";
    };
    ASSERT_TRUE(wait_for_frames(cache_b, 60 * 30, [&] {
        const auto seen = proxy_positions(cache_b.dumps(), asset);
        return !seen.empty() && seen.back().first - seen.front().first >= 60 * 9;
    })) << (describe(), list);
    const auto seen = proxy_positions(cache_b.dumps(), asset);
    describe();
    // Past the entry the proxy plays the loop section and never goes back to the start.
    const auto past_entry = std::find_if(seen.begin(), seen.end(), [](const auto& e) { return e.second >= 2.0; });
    ASSERT_NE(past_entry, seen.end()) << list;
    int in_loop = 0;
    for (auto it = past_entry; it != seen.end(); ++it) {
        EXPECT_GE(it->second, 2.0 - 1e-3) << "frame " << it->first << ": back before the loop\n" << list;
        EXPECT_LE(it->second, 5.0 + 1e-3) << "frame " << it->first << ": past the loop\n" << list;
        if (it->second >= 2.0 && it->second <= 5.0) ++in_loop;
    }
    EXPECT_GE(in_loop, 10) << list;
    EXPECT_TRUE(stop_clean({a.get(), b.get()}));
}

// Per dump (by frame), whether the character of the class shows a visible attached component of
// the asset.
std::vector<std::pair<int, bool>> prop_shown(const std::vector<WorldDump>& dumps, const std::string& actor_class, const std::string& asset) {
    std::vector<std::pair<int, bool>> out;
    for (const WorldDump& dump : dumps) {
        bool shown = false;
        for (const auto& actor : dump.actors) {
            if (actor.value("class", "") != actor_class || !actor["attached"].is_array()) continue;
            for (const auto& c : actor["attached"])
                if (c["asset"].is_string() && c["asset"].get<std::string>().find(asset) != std::string::npos && c.value("visible", false))
                    shown = true;
        }
        out.emplace_back(dump.frame, shown);
    }
    return out;
}

// When a game's mod wrote the first line of an events file holding `text` (its tickMs, on the
// monotonic clock of the dumps' times), or -1.
double logged_at(const std::string& events, const std::string& text) {
    const std::size_t at = events.find(text);
    const std::size_t line = at == std::string::npos ? std::string::npos : events.rfind("tickMs=", at);
    return line == std::string::npos ? -1 : std::stod(events.substr(line + 7));
}

TEST_F(LocalScriptedE2E, AWorkActionShowsItsPropOnAsCharacterAndOnItsProxyAtBUntilItEnds) {
    start(65, 10);
    if (HasFatalFailure()) return;

    // Cutting a log (alias 41, one-shot): its sections last 7 s, the axe is in the right hand throughout.
    const fs::path events_a = home_a / "VekMultiplayer" / "runtime" / "scripted-animation.log";
    const fs::path events_b = home_b / "VekMultiplayer" / "runtime" / "scripted-animation.log";
    // A's proxy at B plays the work on the server's clock, and the axe shows from its second frame
    // there: a B that gets no frames while it runs (a starved game) skips it whole, as the game
    // would. B's dumps written between its start and its end at B tell: with two of them, B played
    // at least a dump interval of it and its later dumps must show the axe. With fewer the order
    // is given again (a new revision), at most three times.
    int revision = 0;
    int b_dumps_while_playing = 0;
    double b_end_ms = -1;  // when B ended the last work on A's proxy
    std::string b_windows;
    while (b_dumps_while_playing < 2 && revision < 3) {
        const std::string r = std::to_string(++revision);
        ASSERT_EQ(order("scripted 1 " + r + " 41 1"), "ok") << server->output();
        // The work plays on each game's own clock: the waits are in the frames of the game that plays it.
        ASSERT_TRUE(wait_for_frames(cache_a, 60 * 10,
                                    [&] { return read_text(events_a).find("local visual started revision=" + r + " ") != std::string::npos; }))
            << read_text(events_a);
        ASSERT_TRUE(wait_for_frames(cache_a, 60 * 30, [&] {
            return read_text(events_a).find("stage=presentation-completed scope=local revision=" + r + " ") != std::string::npos;
        })) << read_text(events_a);
        const std::string completed = "stage=one-shot-complete scope=remote player=1 revision=" + r + "\r";
        ASSERT_TRUE(wait_for_frames(cache_b, 60 * 30, [&] { return read_text(events_b).find(completed) != std::string::npos; }))
            << read_text(events_b);
        const std::string text = read_text(events_b);
        const double from = logged_at(text, "remote visual started player=1 revision=" + r + " "), to = logged_at(text, completed);
        ASSERT_GE(from, 0) << text;
        b_end_ms = to;
        const std::vector<WorldDump>& dumps = cache_b.dumps();
        b_dumps_while_playing = static_cast<int>(
            std::count_if(dumps.begin(), dumps.end(), [&](const WorldDump& d) { return d.at_ms > from && d.at_ms < to; }));
        b_windows += "revision " + r + ": " + std::to_string(static_cast<long long>(to - from)) + " ms at B, " +
                     std::to_string(b_dumps_while_playing) + " dumps of B;";
        // B's dumps around it: frame and ms from B's start of the work.
        for (const WorldDump& d : dumps)
            if (d.at_ms > from - 3000 && d.at_ms < to + 3000)
                b_windows += " " + std::to_string(d.frame) + "@" + std::to_string(static_cast<long long>(d.at_ms - from));
        b_windows += "\n";
    }
    ASSERT_GE(b_dumps_while_playing, 2) << "B's game had no frames for the work three times\n" << b_windows;
    // The props go within 2 s of the last update: until the last dumps of both show the axe gone.
    const auto gone = [](const std::vector<std::pair<int, bool>>& shown) {
        return std::any_of(shown.begin(), shown.end(), [](const auto& e) { return e.second; }) && !shown.back().second;
    };
    EXPECT_TRUE(wait_for_frames({&cache_a, &cache_b}, 60 * 20, [&] {
        return gone(prop_shown(cache_a.dumps(), "/Script/Vek.ThalozPlayerCharacter", "SM_Cutting_Axe")) &&
               gone(prop_shown(cache_b.dumps(), "/Script/Engine.Character", "SM_Cutting_Axe"));
    }));
    EXPECT_TRUE(stop_clean({a.get(), b.get()}));

    const auto check = [](const std::vector<std::pair<int, bool>>& shown, const std::string& who) {
        std::string list;
        for (const auto& [frame, on] : shown) list += std::to_string(frame) + (on ? " axe\n" : " -\n");
        EXPECT_TRUE(std::any_of(shown.begin(), shown.end(), [](const auto& e) { return e.second; })) << who << " shows the axe\n" << list;
        ASSERT_FALSE(shown.empty());
        EXPECT_FALSE(shown.back().second) << who << ": the axe is gone at the end\n" << list;
    };
    check(prop_shown(cache_a.dumps(), "/Script/Vek.ThalozPlayerCharacter", "SM_Cutting_Axe"), "A's character");
    check(prop_shown(cache_b.dumps(), "/Script/Engine.Character", "SM_Cutting_Axe"), "A's proxy at B\n" + b_windows + read_text(events_b));
    // The end of the work at B releases the axe at once, not when the props expire 2 s (120
    // frames) later: from 20 frames after B's first dump past the end, no dump of B shows it.
    const std::vector<WorldDump>& dumps_b_all = cache_b.dumps();
    const auto first_after = std::find_if(dumps_b_all.begin(), dumps_b_all.end(), [&](const WorldDump& d) { return d.at_ms > b_end_ms; });
    ASSERT_NE(first_after, dumps_b_all.end());
    const int end_frame = first_after->frame;
    std::string after_end;
    bool shown_late = false;
    for (const auto& [frame, on] : prop_shown(cache_b.dumps(), "/Script/Engine.Character", "SM_Cutting_Axe")) {
        if (frame < end_frame) continue;
        after_end += std::to_string(frame) + (on ? " axe\n" : " -\n");
        shown_late = shown_late || (on && frame >= end_frame + 20);
    }
    EXPECT_FALSE(shown_late) << "the axe on A's proxy at B after the work ended there (frame " << end_frame << ")\n" << after_end;
    EXPECT_EQ(read_text(events_a).find("stage=scripted-prop-failed"), std::string::npos) << read_text(events_a);
}

// A's character montage per dump: name and section.
std::vector<std::pair<int, std::string>> local_montages(const std::vector<WorldDump>& dumps) {
    std::vector<std::pair<int, std::string>> out;
    for (const WorldDump& dump : dumps) {
        std::string name = "-";
        for (const auto& actor : dump.actors) {
            if (actor.value("class", "") != "/Script/Vek.ThalozPlayerCharacter" || !actor["mesh"].is_object()) continue;
            const json& montage = actor["mesh"]["montage"];
            if (!montage.is_object() || !montage["asset"].is_string()) continue;
            const std::string path = montage["asset"];
            name = path.substr(path.rfind('.') + 1) + "@" + montage.value("section", "");
        }
        out.emplace_back(dump.frame, name);
    }
    return out;
}

TEST_F(LocalScriptedE2E, AKnockbackAndADefeatFromTheServerPlayOnAsOwnCharacter) {
    start(75, 8);
    if (HasFatalFailure()) return;
    const auto frames_since = [&](int from) {
        std::vector<std::pair<int, std::string>> out;
        for (const auto& e : local_montages(cache_a.dumps()))
            if (e.first >= from) out.push_back(e);
        return out;
    };
    const auto last_frame = [&] {
        const auto all = local_montages(cache_a.dumps());
        return all.empty() ? 0 : all.back().first;
    };
    const auto shows = [&](int from, const std::string& text) {
        for (const auto& e : frames_since(from))
            if (e.second.find(text) != std::string::npos) return true;
        return false;
    };
    const auto list = [&](int from) {
        std::string text;
        for (const auto& [frame, name] : frames_since(from)) text += std::to_string(frame) + " " + name + "\n";
        return text;
    };

    // Where A stands in A's newest dump, and where A's proxy stands in B's.
    const auto x_of = [](DumpCache& cache, const std::string& actor_class) -> std::optional<double> {
        const auto& dumps = cache.dumps();
        if (dumps.empty()) return std::nullopt;
        for (const auto& actor : dumps.back().actors)
            if (actor.value("class", "") == actor_class && actor["location"].is_array()) return actor["location"][0].get<double>();
        return std::nullopt;
    };
    const std::string character = "/Script/Vek.ThalozPlayerCharacter", proxy_class = "/Script/Engine.Character";
    std::optional<double> a_before, proxy_before;
    ASSERT_TRUE(wait_for(
        [&] {
            pause_ms(100);
            return (a_before = x_of(cache_a, character)) && (proxy_before = x_of(cache_b, proxy_class));
        },
        30000))
        << "A's dumps " << cache_a.dumps().size() << ", B's " << cache_b.dumps().size();

    // A knockback hit on A (reaction kind 2, forward, 5 s): the montage plays and its loop ends.
    // It pushes A 200 cm along +x from where A stands (a request id with bit 30 set bases the push
    // on A's own position), and B sees A's proxy pushed along with it.
    vektest::TestMessage hit(VekMP::MessageType::HitResult, 78);
    hit.put(7, std::uint32_t{2}).put(11, std::uint32_t{1}).put(15, std::uint32_t{0x40000007}).put(19, std::uint32_t{70});
    hit.put(31, std::uint8_t{1}).put(32, 5.0f).put(36, 80.0f).put(40, 100.0f).put(44, std::uint16_t{2});
    hit.put(46, std::uint8_t{2}).put(50, std::uint32_t{5000});
    hit.put(66, 1.0f).put(70, 0.0f).put(74, 200.0f);
    int from = last_frame();
    ASSERT_EQ(order("message 1 12 " + hit.hex(7)), "ok 78") << server->output();
    // The reactions play on A's own clock: the waits are in A's frames (B's for its proxy).
    ASSERT_TRUE(wait_for_frames(cache_a, 60 * 20, [&] { return shows(from, "A_Man_NWpn_Hit_Knockback_F_Montage@LoopEnd"); })) << list(from);
    std::optional<double> a_after, proxy_after;
    EXPECT_TRUE(wait_for_frames({&cache_a, &cache_b}, 60 * 20, [&] {
        a_after = x_of(cache_a, character);
        proxy_after = x_of(cache_b, proxy_class);
        return a_after && proxy_after && std::abs(*a_after - *a_before - 200) < 5 && std::abs(*proxy_after - *proxy_before - 200) < 10;
    }))
        << "A from " << *a_before << " to " << a_after.value_or(-1) << "; A's proxy at B from " << *proxy_before << " to "
        << proxy_after.value_or(-1);

    // Defeated: the fall, then the loop while A stays down; revived: the stand-up, then nothing.
    pause_ms(4000);
    from = last_frame();
    ASSERT_EQ(order("life 1 1 1"), "ok") << server->output();
    ASSERT_TRUE(wait_for_frames(cache_a, 60 * 20, [&] { return shows(from, "Defeated_Push_Humanoid_Loop_01_Montage"); })) << list(from);
    EXPECT_TRUE(shows(from, "Defeated_Push_Humanoid_F_In_Montage")) << list(from);
    pause_ms(2000);
    from = last_frame();
    ASSERT_EQ(order("life 1 0 2"), "ok") << server->output();
    ASSERT_TRUE(wait_for_frames(cache_a, 60 * 20, [&] { return shows(from, "Defeated_Push_Humanoid_Out_Montage"); })) << list(from);
    ASSERT_TRUE(wait_for_frames(cache_a, 60 * 20, [&] {
        const auto f = frames_since(from);
        return !f.empty() && f.back().second.find("Defeated") == std::string::npos &&
               std::any_of(f.begin(), f.end(), [](const auto& e) { return e.second.find("Out_Montage") != std::string::npos; });
    })) << list(from);
    // A's proxy at B shows the defeat too (B may show it later than A).
    const auto proxy_defeated = [&] { return any_contains(montages(cache_b.dumps(), "/Script/Engine.Character", true), "Defeated_Push_Humanoid_Loop_01"); };
    wait_for_frames(cache_b, 60 * 20, proxy_defeated);
    EXPECT_TRUE(stop_clean({a.get(), b.get()}));
    EXPECT_TRUE(proxy_defeated());
}

// A knockback followed at once by a defeat: the defeat takes over the root motion the knockback
// switched off. A's character ignores root motion (mode 1) through the defeated loop, long past
// the knockback's own end, and has it back (mode 0) once the stand-up has ended, for good.
TEST_F(LocalScriptedE2E, ADefeatDuringAKnockbackIgnoresRootMotionUntilTheStandUpEnds) {
    start(70, 8);
    if (HasFatalFailure()) return;
    // (frame, montage, root motion mode) of A's character per dump.
    struct Seen {
        int frame;
        std::string montage;
        int mode;
    };
    const auto seen_since = [&](int from) {
        std::vector<Seen> out;
        for (const WorldDump& dump : cache_a.dumps()) {
            if (dump.frame < from) continue;
            for (const auto& actor : dump.actors) {
                if (actor.value("class", "") != "/Script/Vek.ThalozPlayerCharacter" || !actor["mesh"].is_object()) continue;
                const json& mesh = actor["mesh"];
                std::string name = "-";
                if (mesh["montage"].is_object() && mesh["montage"]["asset"].is_string()) name = mesh["montage"]["asset"];
                int mode = -1;
                if (mesh["animInstance"].is_object()) mode = mesh["animInstance"]["variables"].value("RootMotionMode", -1);
                out.push_back({dump.frame, name, mode});
            }
        }
        return out;
    };
    const auto list = [&](int from) {
        std::string text;
        for (const Seen& e : seen_since(from)) text += std::to_string(e.frame) + " " + e.montage.substr(e.montage.rfind('.') + 1) + " " + std::to_string(e.mode) + "\n";
        return text;
    };
    const auto showing = [&](int from, const std::string& text) {
        for (const Seen& e : seen_since(from))
            if (e.montage.find(text) != std::string::npos) return e.frame;
        return -1;
    };
    const int from = cache_a.dumps().empty() ? 0 : cache_a.dumps().back().frame;
    ASSERT_EQ(seen_since(from).empty() ? 0 : seen_since(from).back().mode, 0) << list(from);

    // A knockback hit on A (reaction kind 2, 5 s: its root motion is owed back 5.15 s later).
    vektest::TestMessage hit(VekMP::MessageType::HitResult, 78);
    hit.put(7, std::uint32_t{2}).put(11, std::uint32_t{1}).put(15, std::uint32_t{7}).put(19, std::uint32_t{70});
    hit.put(31, std::uint8_t{1}).put(32, 5.0f).put(36, 80.0f).put(40, 100.0f).put(44, std::uint16_t{2});
    hit.put(46, std::uint8_t{2}).put(50, std::uint32_t{5000});
    ASSERT_EQ(order("message 1 12 " + hit.hex(7)), "ok 78") << server->output();
    ASSERT_TRUE(wait_for_frames(cache_a, 60 * 20, [&] { return showing(from, "Hit_Knockback_F_Montage") >= 0; })) << list(from);
    ASSERT_EQ(order("life 1 1 1"), "ok") << server->output();
    ASSERT_TRUE(wait_for_frames(cache_a, 60 * 20, [&] { return showing(from, "Defeated_Push_Humanoid_Loop_01_Montage") >= 0; }))
        << list(from);
    // Down for 8 s of A's frames after the knockback began: past its restore time.
    const int knocked = showing(from, "Hit_Knockback_F_Montage");
    wait_for_frames(cache_a, 60 * 20, [&] { return !seen_since(knocked + 60 * 8).empty(); });
    const int loop = showing(from, "Defeated_Push_Humanoid_Loop_01_Montage");
    ASSERT_GT(knocked, 0);
    ASSERT_TRUE(showing(knocked + 60 * 8, "Defeated_Push_Humanoid_Loop_01_Montage") >= 0) << "still down\n" << list(from);
    for (const Seen& e : seen_since(loop)) EXPECT_EQ(e.mode, 1) << "root motion ignored in the loop\n" << list(from);

    // Revived: the stand-up, then root motion back, and kept.
    const int revived = cache_a.dumps().back().frame;
    ASSERT_EQ(order("life 1 0 2"), "ok") << server->output();
    ASSERT_TRUE(wait_for_frames(cache_a, 60 * 20, [&] { return showing(revived, "Defeated_Push_Humanoid_Out_Montage") >= 0; }))
        << list(revived);
    int ended = -1;
    ASSERT_TRUE(wait_for_frames(cache_a, 60 * 20, [&] {
        const int up = showing(revived, "Defeated_Push_Humanoid_Out_Montage");
        for (const Seen& e : seen_since(up))
            if (e.montage.find("Defeated") == std::string::npos && ended < 0) ended = e.frame;
        return ended >= 0;
    })) << list(revived);
    wait_for_frames(cache_a, 60 * 20, [&] { return !seen_since(ended + 60 * 3).empty(); });
    EXPECT_TRUE(stop_clean({a.get(), b.get()}));
    const auto after = seen_since(ended + 30);
    ASSERT_FALSE(after.empty()) << list(revived);
    for (const Seen& e : after) EXPECT_EQ(e.mode, 0) << "root motion back after the stand-up\n" << list(revived);
}

// The tick time (ms) of the first line of A's scripted animation log that contains `text`; -1
// when none does.
long long tick_of(const fs::path& log, const std::string& text) {
    const std::string all = read_text(log);
    const std::size_t at = all.find(text);
    if (at == std::string::npos) return -1;
    const std::size_t line = all.rfind('\n', at) == std::string::npos ? 0 : all.rfind('\n', at) + 1;
    if (all.compare(line, 7, "tickMs=") != 0) return -1;
    return std::stoll(all.substr(line + 7));
}

// An order whose montage A's game does not have is retried with a growing wait (up to 2 s); a
// new order replaces it and plays at once, not after the old order's wait.
TEST_F(LocalScriptedE2E, ANewOrderAfterOneThatCannotLoadPlaysAtOnce) {
    const std::u16string_view missing = VekSim::kSimAmbientAssets[1].path;  // action 2
    start(45, 10, "", {"--missing-asset", std::string(missing.begin(), missing.end())});
    if (HasFatalFailure()) return;
    const fs::path events_a = home_a / "VekMultiplayer" / "runtime" / "scripted-animation.log";
    ASSERT_EQ(order("scripted 1 1 2 1"), "ok") << server->output();
    ASSERT_TRUE(wait_for([&] { return read_text(events_a).find("revision=1 totalAttempt=3 stageAttempt=3 retryMs=2000") != std::string::npos; },
                         20000))
        << read_text(events_a);
    ASSERT_EQ(order("scripted 1 2 3 1"), "ok") << server->output();
    ASSERT_TRUE(wait_for([&] { return tick_of(events_a, "stage=visual-started scope=local scripted animation local visual started revision=2") >= 0; },
                         20000))
        << read_text(events_a);
    // B's proxy of A shows the pray too.
    const auto proxy_prays = [&] { return any_contains(montages(cache_b.dumps(), "/Script/Engine.Character", true), "Man_Ambient_Pray_Montage"); };
    wait_for_frames(cache_b, 60 * 15, proxy_prays);
    EXPECT_TRUE(stop_clean({a.get(), b.get()}));
    const long long accepted = tick_of(events_a, "stage=packet-accepted scope=local scripted animation local state accepted player=1 revision=2");
    const long long started = tick_of(events_a, "stage=visual-started scope=local scripted animation local visual started revision=2");
    ASSERT_GE(accepted, 0) << read_text(events_a);
    EXPECT_LT(started - accepted, 1000) << "the old order's 2 s wait is not kept\n" << read_text(events_a);
    EXPECT_TRUE(proxy_prays());
}

// A draws a bow while a looped pray plays: the pray stops while the bow is in hand and plays again
// once A has sheathed it (A's own dumps and A's events).
TEST_F(LocalScriptedE2E, DrawingABowDuringALoopedPrayHoldsItUntilTheBowIsSheathed) {
    start(70, 10, "120 equip 7;900 draw;1500 sheathe;");
    if (HasFatalFailure()) return;
    const fs::path events_a = home_a / "VekMultiplayer" / "runtime" / "scripted-animation.log";
    ASSERT_TRUE(wait_for([&] { return !cache_a.dumps().empty() && cache_a.dumps().back().frame >= 310; }, 30000));
    ASSERT_EQ(order("scripted 1 1 2 3"), "ok") << server->output();
    // Until A's dumps reach well past the sheathe.
    ASSERT_TRUE(wait_for_frames(cache_a, 60 * 40, [&] { return !cache_a.dumps().empty() && cache_a.dumps().back().frame >= 1900; }));
    EXPECT_TRUE(stop_clean({a.get(), b.get()}));
    const auto local = montages(cache_a.dumps(), "/Script/Vek.ThalozPlayerCharacter", false);
    std::string list;
    for (const auto& [frame, name] : local) list += std::to_string(frame) + " " + (name.find("Pray") != std::string::npos ? "pray" : name) + "\n";
    const auto pray_in = [&](int from, int to) {
        return std::any_of(local.begin(), local.end(), [&](const auto& e) {
            return e.first >= from && e.first < to && e.second.find("Man_Ambient_Pray_Montage") != std::string::npos;
        });
    };
    const std::string events = read_text(events_a);
    ASSERT_TRUE(pray_in(310, 900)) << "the pray plays before the draw\n" << list << events;
    EXPECT_FALSE(pray_in(960, 1500)) << "no pray while the bow is in hand\n" << list << events;
    EXPECT_TRUE(pray_in(1560, 1910)) << "the pray plays again once the bow is sheathed\n" << list << events;
    EXPECT_NE(events.find("stage=deferred-higher-priority-visual scope=local revision=1"), std::string::npos) << events;
}

// An order that arrives while A is on a ladder, eating or casting waits until A is done: A's own
// dumps show the pray only once A has left that state, and then they show it.
struct BusyRow {
    const char* name;
    std::string enter;  // A's steps that put it into the state by frame 300
    std::string leave;  // A's steps that end it
    int left_frame;     // no pray before this frame of A's (A is still busy)
    // No pray in a dump written less than this long after A's dump of frame 300, which A writes
    // before its steps of that frame: a state that lasts its time on the game's clock, however
    // few frames a loaded game draws in it (less a little for the files' coarse times).
    double left_ms = 0;
};

class LocalScriptedBusyE2E : public LocalScriptedE2E, public ::testing::WithParamInterface<BusyRow> {};

TEST_P(LocalScriptedBusyE2E, AnOrderedPrayWaitsUntilAIsFree) {
    const BusyRow& row = GetParam();
    start(60, 10, row.enter + row.leave);
    if (HasFatalFailure()) return;
    // The order goes out once A's dumps show it past the frame it got busy.
    ASSERT_TRUE(wait_for([&] { return !cache_a.dumps().empty() && cache_a.dumps().back().frame >= 310; }, 30000));
    ASSERT_EQ(order("scripted 1 1 2 3"), "ok") << server->output();
    const fs::path events_a = home_a / "VekMultiplayer" / "runtime" / "scripted-animation.log";
    // A's frame and dump time of the first pray, none while no dump shows it.
    const auto first_pray = [&]() -> std::optional<std::pair<int, double>> {
        const std::vector<WorldDump>& dumps = cache_a.dumps();
        const auto shown = montages(dumps, "/Script/Vek.ThalozPlayerCharacter", false);  // one per dump, in order
        for (std::size_t i = 0; i < shown.size(); ++i)
            if (shown[i].second.find("Man_Ambient_Pray_Montage") != std::string::npos) return std::make_pair(dumps[i].frame, dumps[i].at_ms);
        return std::nullopt;
    };
    EXPECT_TRUE(wait_for_frames(cache_a, 60 * 40, [&] { return first_pray().has_value(); }))
        << row.name << "\n" << read_text(events_a);
    const auto pray = first_pray();
    const std::vector<WorldDump>& dumps = cache_a.dumps();
    const auto busy = std::find_if(dumps.begin(), dumps.end(), [](const WorldDump& d) { return d.frame == 300; });
    if (pray && busy != dumps.end()) {
        EXPECT_GE(pray->first, row.left_frame) << row.name << ": the pray showed while A was busy\n" << read_text(events_a);
        EXPECT_GE(pray->second - busy->at_ms, row.left_ms)
            << row.name << ": the pray showed at A's frame " << pray->first << " while A was busy\n" << read_text(events_a);
    }
    EXPECT_NE(busy, dumps.end()) << "no dump of A's frame 300";
    EXPECT_TRUE(stop_clean({a.get(), b.get()}));
}

INSTANTIATE_TEST_SUITE_P(Busy, LocalScriptedBusyE2E,
                         ::testing::Values(BusyRow{"ladder", "300 ladder 0;", "600 ladder-off;", 600},
                                           // the meal's task takes a second and a half
                                           BusyRow{"consume", "120 give 20 2;300 eat 20;", "", 300, 1500 - 20},
                                           BusyRow{"cast", "300 cast 5 3;", "540 cast 5 0;600 sheathe;", 600}),
                         [](const ::testing::TestParamInfo<BusyRow>& info) { return std::string(info.param.name); });

// Every action of the catalogue, ordered by the devserver one after the other (looped, each
// replacing the last): A's own character and A's proxy at B play its montage. The catalogue is
// played in three parts, each by its own pair of games.
class LocalScriptedCatalogueE2E : public LocalScriptedE2E, public ::testing::WithParamInterface<std::pair<int, int>> {};

TEST_P(LocalScriptedCatalogueE2E, EveryOrderedActionPlaysOnAAndOnItsProxyAtB) {
    const auto [first, last] = GetParam();
    start(170, 6);
    if (HasFatalFailure()) return;
    // The montage A's character and A's proxy show in the newest dumps.
    const auto shown = [](const fs::path& folder, const std::string& actor_class, bool single_node) {
        const std::vector<WorldDump> one{WorldDump{{}, 0, 0, newest_dump(folder)}};
        const auto list = montages(one, actor_class, single_node);
        return list.empty() ? std::string() : list.back().second;
    };
    std::uint32_t revision = 1;
    std::string missed;
    for (int id = first; id <= last; ++id) {
        const std::u16string_view path = VekSim::kSimAmbientAssets[static_cast<std::size_t>(id - 1)].path;
        const std::string name(path.begin() + static_cast<std::ptrdiff_t>(path.rfind(u'.') + 1), path.end());
        ASSERT_EQ(order("scripted 1 " + std::to_string(revision++) + " " + std::to_string(id) + " 3"), "ok") << server->output();
        bool local = false, remote = false;
        wait_for_frames({&cache_a, &cache_b}, 60 * 15, [&] {
            local = local || shown(dumps_a, "/Script/Vek.ThalozPlayerCharacter", false).find(name) != std::string::npos;
            remote = remote || shown(dumps_b, "/Script/Engine.Character", true).find(name) != std::string::npos;
            return local && remote;
        });
        if (!local || !remote) missed += std::to_string(id) + " " + name + (local ? "" : " not on A") + (remote ? "" : " not at B") + "\n";
    }
    EXPECT_EQ(missed, "") << read_text(home_a / "VekMultiplayer" / "runtime" / "scripted-animation.log");
    EXPECT_TRUE(stop_clean({a.get(), b.get()}));
}

INSTANTIATE_TEST_SUITE_P(Catalogue, LocalScriptedCatalogueE2E,
                         ::testing::Values(std::pair{1, 40}, std::pair{41, 80}, std::pair{81, 118}),
                         [](const ::testing::TestParamInfo<std::pair<int, int>>& info) {
                             return "Actions" + std::to_string(info.param.first) + "To" + std::to_string(info.param.second);
                         });

}  // namespace
