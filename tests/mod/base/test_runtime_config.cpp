/*
 * Checks how a command line becomes a RuntimeConfig, and which runtime folder the environment
 * gives by default. For the options, read() parses one line with callbacks that record what they
 * are told, and the tests inspect that record; each read() starts from a new config, so table rows
 * do not affect one another. The folder checks need a new process instead: fresh_process_check()
 * runs this same program again with a chosen environment, hands it the expected folder in a
 * variable, and takes the exit code as the result.
 */
#include "mod/base/runtime_config.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

using VekMP::RuntimeConfig;

namespace {

// Test stand-ins for the name and server id checks of the session code.
std::optional<std::string> check_name(const std::string& name) {
    // The length is counted in bytes and both ends are allowed, so "Player" (6) and "Red Wolf" (8)
    // pass while "x!" (2) fails here, before its '!' is looked at.
    if (name.size() < 3 || name.size() > 16) return std::nullopt;
    for (char c : name) {
        // The cast matters: isalnum on a negative char, as a UTF-8 byte can be, is undefined.
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != ' ' && c != '_' && c != '-') return std::nullopt;
    }
    return name;
}

// Accepts exactly 24 hex digits and gives them back in lower case, so an id typed in capitals
// compares equal to the same id in small letters. An empty id fails the length check.
std::optional<std::string> check_server_id(const std::string& id) {
    if (id.size() != 24) return std::nullopt;
    std::string out;
    for (char c : id) {
        if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
        out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    }
    return out;
}

// What one parse left behind: the resulting config and the callback calls in the order they came.
// Vectors rather than single values let a test tell "not called" from "called once with the
// default".
struct Read {
    RuntimeConfig config;
    std::vector<std::u16string> log;
    std::vector<std::pair<double, bool>> render_delays;
    std::vector<std::string> server_ids_seen;
};

// The lambdas hold references to the local r, so they are good only during this call. services is
// declared after r and is therefore destroyed before it.
Read read(const std::u16string& line) {
    Read r;
    VekMP::RuntimeConfigServices services;
    services.validate_player_name = check_name;
    services.normalize_server_id = check_server_id;
    services.after_server_id = [&](const std::string& id) { r.server_ids_seen.push_back(id); };
    services.set_render_delay = [&](double d, bool fixed) { r.render_delays.emplace_back(d, fixed); };
    // The text arrives as a view, so emplace_back makes an owned string that outlasts the
    // callback.
    services.log = [&](std::u16string_view text) { r.log.emplace_back(text); };
    // The program name goes in front so that the parser gets a whole command line; with an empty
    // line it still sees "game.exe ".
    VekMP::read_runtime_options(r.config, u"game.exe " + line, services);
    return r;
}

// Compares whole messages, so a changed word in a log text fails the tests that look for it. Other
// messages and their order do not matter.
bool logged(const Read& r, std::u16string_view text) {
    for (const auto& l : r.log) {
        if (l == text) return true;
    }
    return false;
}

// The check returns void because the ASSERT macros need that. A failed ASSERT leaves just that
// row's lambda, and the loop goes on to the next row.
struct ConfigCase {
    const char16_t* line;
    std::function<void(const Read&)> check;
};

}  // namespace

TEST(RuntimeConfig, DefaultsBeforeAnyKey) {
    const Read r = read(u"");
    const RuntimeConfig& c = r.config;
    EXPECT_EQ(c.transport, "file");
    EXPECT_EQ(c.server_host, "127.0.0.1");
    EXPECT_EQ(c.server_port, 7777);
    EXPECT_EQ(c.sync_distance, 15000.0);
    EXPECT_EQ(c.player_name, "Player");
    EXPECT_FALSE(c.native_udp);
    EXPECT_TRUE(c.remote_collision);
    EXPECT_FALSE(c.debug_writes);
    EXPECT_TRUE(c.combat_visual);
    EXPECT_TRUE(c.magic_replication);
    EXPECT_TRUE(c.world_policy_enabled);
    EXPECT_TRUE(c.ai_spawn_suppression);
    EXPECT_TRUE(c.destroy_npc_states);
    EXPECT_TRUE(c.remote_warmup);
    EXPECT_EQ(c.packet_budget, 64);
    EXPECT_EQ(c.world_policy_budget, 12);
    EXPECT_FALSE(c.fixed_render_delay);
    EXPECT_FALSE(c.render_delay_ms.has_value());
    EXPECT_TRUE(c.disconnect_status_path.empty());
    // The exact folder depends on the environment of the test run, so here it only has to be
    // non-empty; the UserFolders test pins the value.
    EXPECT_FALSE(c.runtime_folder.empty());
    EXPECT_TRUE(r.render_delays.empty());
    EXPECT_TRUE(logged(r, u"missing qavoServerId; network authentication disabled"));
    // after_server_id runs once even when no id is given, and then receives an empty string.
    ASSERT_EQ(r.server_ids_seen.size(), 1u);
    EXPECT_EQ(r.server_ids_seen[0], "");
}

TEST(RuntimeConfig, KeyTable) {
    const ConfigCase cases[] = {
        // Port: integer read like stoi, error value 7777, only 1..65535 accepted.
        {u"-qavoPort= 1234", [](const Read& r) { EXPECT_EQ(r.config.server_port, 7777); }},
        {u"-qavoPort=abc", [](const Read& r) { EXPECT_EQ(r.config.server_port, 7777); }},
        {u"-qavoPort=80x", [](const Read& r) { EXPECT_EQ(r.config.server_port, 80); }},
        {u"-qavoPort=65535", [](const Read& r) { EXPECT_EQ(r.config.server_port, 65535); }},
        {u"-qavoPort=1", [](const Read& r) { EXPECT_EQ(r.config.server_port, 1); }},
        {u"-qavoPort=70000", [](const Read& r) {
             // An out-of-range port falls back to 7777 instead of being clamped to 65535, unlike
             // the budgets below, where 1000 becomes 512.
             EXPECT_EQ(r.config.server_port, 7777);
             EXPECT_TRUE(logged(r, u"invalid qavoPort ignored; using 7777"));
         }},
        {u"-qavoPort=0", [](const Read& r) { EXPECT_EQ(r.config.server_port, 7777); }},
        {u"-qavoPort=-80", [](const Read& r) { EXPECT_EQ(r.config.server_port, 7777); }},
        {u"-qavoPort=99999999999", [](const Read& r) { EXPECT_EQ(r.config.server_port, 7777); }},
        {u"-qavoPort=' 8080'", [](const Read& r) { EXPECT_EQ(r.config.server_port, 8080); }},
        {u"--qavoPort=9000", [](const Read& r) { EXPECT_EQ(r.config.server_port, 9000); }},
        {u"-qavoPort=1000 -qavoPort=2000", [](const Read& r) { EXPECT_EQ(r.config.server_port, 1000); }},
        // Packet budget 16..512, error 64; world policy budget 1..64, error 12.
        {u"-qavoPacketBudget=5", [](const Read& r) { EXPECT_EQ(r.config.packet_budget, 16); }},
        {u"-qavoPacketBudget=1000", [](const Read& r) { EXPECT_EQ(r.config.packet_budget, 512); }},
        {u"-qavoPacketBudget=x", [](const Read& r) { EXPECT_EQ(r.config.packet_budget, 64); }},
        {u"-qavoPacketBudget=100", [](const Read& r) { EXPECT_EQ(r.config.packet_budget, 100); }},
        {u"-qavoWorldPolicyBudget=0", [](const Read& r) { EXPECT_EQ(r.config.world_policy_budget, 1); }},
        {u"-qavoWorldPolicyBudget=99", [](const Read& r) { EXPECT_EQ(r.config.world_policy_budget, 64); }},
        {u"-qavoWorldPolicyBudget=?", [](const Read& r) { EXPECT_EQ(r.config.world_policy_budget, 12); }},
        // Reals: clamped; parse errors give the error value.
        {u"-qavoSyncDistance=100", [](const Read& r) { EXPECT_EQ(r.config.sync_distance, 500.0); }},
        {u"-qavoSyncDistance=1e9", [](const Read& r) { EXPECT_EQ(r.config.sync_distance, 200000.0); }},
        {u"-qavoSyncDistance=2500.5m", [](const Read& r) { EXPECT_EQ(r.config.sync_distance, 2500.5); }},
        {u"-qavoSyncDistance=far", [](const Read& r) { EXPECT_EQ(r.config.sync_distance, 15000.0); }},
        {u"-qavoSyncDistance=1e999", [](const Read& r) { EXPECT_EQ(r.config.sync_distance, 15000.0); }},
        {u"-qavoSyncDistance=nan", [](const Read& r) { EXPECT_EQ(r.config.sync_distance, 15000.0); }},
        {u"-qavoRenderDelayMs=500", [](const Read& r) {
             // 500 is clamped to 200 but still counts as a fixed delay, since a number was read.
             // The callback gets the clamped value, not the typed one.
             EXPECT_EQ(r.config.render_delay_ms, 200.0);
             EXPECT_TRUE(r.config.fixed_render_delay);
             // ASSERT, not EXPECT: indexing an empty vector on the next line would be undefined.
             ASSERT_EQ(r.render_delays.size(), 1u);
             EXPECT_EQ(r.render_delays[0], std::make_pair(200.0, true));
         }},
        {u"-qavoRenderDelayMs=abc", [](const Read& r) {
             // Unreadable text gives 55 and leaves the delay unfixed, yet the callback still runs.
             // Without the key there is no value and no call, as the defaults test shows.
             EXPECT_EQ(r.config.render_delay_ms, 55.0);
             EXPECT_FALSE(r.config.fixed_render_delay);
             ASSERT_EQ(r.render_delays.size(), 1u);
             EXPECT_EQ(r.render_delays[0], std::make_pair(55.0, false));
         }},
        {u"-qavoRenderDelayMs=5", [](const Read& r) { EXPECT_EQ(r.config.render_delay_ms, 20.0); }},
        // Default-off diagnostic switches: on for anything but the off words.
        {u"-qavoDebugWrites=yes -qavoRemoteAnimFeed=on", [](const Read& r) {
             EXPECT_TRUE(r.config.debug_writes);
             EXPECT_TRUE(r.config.remote_anim_feed);
         }},
        {u"-qavoDebugWrites=no -qavoRemoteAnimFeed=off", [](const Read& r) {
             EXPECT_FALSE(r.config.debug_writes);
             EXPECT_FALSE(r.config.remote_anim_feed);
         }},
        {u"-qavoDebugWrites=FALSE -qavoRemoteAnimFeed=False", [](const Read& r) {
             EXPECT_FALSE(r.config.debug_writes);
             EXPECT_FALSE(r.config.remote_anim_feed);
         }},
        {u"-qavoDebugWrites=0 -qavoRemoteAnimFeed=OFF", [](const Read& r) {
             EXPECT_FALSE(r.config.debug_writes);
             EXPECT_FALSE(r.config.remote_anim_feed);
         }},
        // Opt-in: only 1, true, True.
        {u"-qavoAnimAudit=yes -qavoActorTickHook=TRUE -qavoMagicDebug=1 -qavoRangedDebug=True",
         [](const Read& r) {
             // "yes" and "TRUE" turn nothing on here, although "yes" turned qavoDebugWrites on
             // above: these switches match a short list of on words, and case counts.
             EXPECT_FALSE(r.config.anim_audit);
             EXPECT_FALSE(r.config.actor_tick_hook);
             EXPECT_TRUE(r.config.magic_debug);
             EXPECT_TRUE(r.config.ranged_debug);
         }},
        {u"-qavoRemoteProxyActorTick=true -qavoAnimHookDebug=1 -qavoAnimFeedTrace=1 -qavoIdentityTrace=1 "
         u"-qavoMmNodeContextWrite=1 -qavoMotionRecorderWrite=1 -qavoWorldPolicyDryRun=true",
         [](const Read& r) {
             EXPECT_TRUE(r.config.remote_proxy_actor_tick);
             EXPECT_TRUE(r.config.anim_hook_debug);
             EXPECT_TRUE(r.config.anim_feed_trace);
             EXPECT_TRUE(r.config.identity_trace);
             EXPECT_TRUE(r.config.mm_node_context_write);
             EXPECT_TRUE(r.config.motion_recorder_write);
             EXPECT_TRUE(r.config.world_policy_dry_run);
         }},
        // Opt-out: off only for 0, false, False.
        {u"-qavoCombatVisual=FALSE -qavoMagicReplication=false -qavoRemoteCollision=0", [](const Read& r) {
             // "FALSE" in capitals is not an off word for this group, so the feature stays on,
             // while the same word turns qavoDebugWrites off.
             EXPECT_TRUE(r.config.combat_visual);
             EXPECT_FALSE(r.config.magic_replication);
             EXPECT_FALSE(r.config.remote_collision);
         }},
        {u"-qavoWorldPolicy=False -qavoAiSpawnSuppression=0 -qavoDestroyNpcStates=false -qavoRemoteWarmup=0",
         [](const Read& r) {
             EXPECT_FALSE(r.config.world_policy_enabled);
             EXPECT_FALSE(r.config.ai_spawn_suppression);
             EXPECT_FALSE(r.config.destroy_npc_states);
             EXPECT_FALSE(r.config.remote_warmup);
         }},
        // Text keys.
        {u"-qavoServer=\"10.1.2.3\"", [](const Read& r) { EXPECT_EQ(r.config.server_host, "10.1.2.3"); }},
        {u"-qavoServer=\"10.1.2.3 -x", [](const Read& r) { EXPECT_EQ(r.config.server_host, "10.1.2.3 -x"); }},
        {u"-qavoServer=h\u00e9st", [](const Read& r) { EXPECT_EQ(r.config.server_host, "h?st"); }},
        {u"-qavoServerId=abc", [](const Read& r) {
             // qavoServer is a prefix of qavoServerId, so the host must keep its default: the key
             // name has to match as a whole.
             EXPECT_EQ(r.config.server_host, "127.0.0.1");
             EXPECT_EQ(r.config.server_id, "");
             EXPECT_TRUE(logged(r, u"invalid qavoServerId; network authentication disabled"));
         }},
        {u"-qavoServerId=0123456789ABCDEF01234567", [](const Read& r) {
             EXPECT_EQ(r.config.server_id, "0123456789abcdef01234567");
             // The callback sees the id after normalizing, in lower case, and sees it once.
             ASSERT_EQ(r.server_ids_seen.size(), 1u);
             EXPECT_EQ(r.server_ids_seen[0], "0123456789abcdef01234567");
         }},
        {u"-qavoPlayerName='Red Wolf'", [](const Read& r) { EXPECT_EQ(r.config.player_name, "Red Wolf"); }},
        {u"-qavoPlayerName=x!", [](const Read& r) {
             EXPECT_EQ(r.config.player_name, "Player");
             EXPECT_TRUE(logged(r, u"invalid player name argument; using Player"));
         }},
        {u"-qavoRuntime=/srv/vek/run", [](const Read& r) {
             EXPECT_EQ(r.config.runtime_folder, std::filesystem::path("/srv/vek/run"));
             EXPECT_TRUE(logged(r, u"runtime override: /srv/vek/run"));
         }},
        {u"-qavoDisconnectStatus=relative/disconnect-a.json", [](const Read& r) {
             // A relative path is dropped and the setting stays empty; it is not resolved against
             // the current folder.
             EXPECT_TRUE(r.config.disconnect_status_path.empty());
             EXPECT_TRUE(logged(r, u"invalid qavoDisconnectStatus path ignored"));
         }},
        // Transport resolution.
        {u"-qavoNativeUdp=1", [](const Read& r) {
             // With no transport key, the UDP switch alone selects "rawudp".
             EXPECT_EQ(r.config.transport, "rawudp");
             EXPECT_TRUE(r.config.native_udp);
         }},
        {u"-qavoNativeUdp=1 -qavoTransport=enet", [](const Read& r) {
             // An explicit transport wins over the switch, and native_udp then follows the
             // transport: it ends up false although the switch said 1.
             EXPECT_EQ(r.config.transport, "enet");
             EXPECT_FALSE(r.config.native_udp);
         }},
        {u"-qavoTransport=rawudp", [](const Read& r) { EXPECT_TRUE(r.config.native_udp); }},
        {u"-qavoNativeUdp=yes", [](const Read& r) {
             EXPECT_EQ(r.config.transport, "file");
             EXPECT_FALSE(r.config.native_udp);
         }},
        // A key inside another option's value is not read.
        {u"-qavoPlayerName='Red -qavoServer=6.6.6.6' -qavoServer=10.0.0.2", [](const Read& r) {
             // The first of two equal keys wins (1000 over 2000 above), so a search that looked
             // inside the quotes would return 6.6.6.6.
             EXPECT_EQ(r.config.server_host, "10.0.0.2");
         }},
        {u"-qavoPlayerName=\"-qavoPort=1\"", [](const Read& r) { EXPECT_EQ(r.config.server_port, 7777); }},
    };
    for (const ConfigCase& c : cases) {
        // Names the failing row in the output. Both views cover the same literal, so their
        // iterators form one range; each unit is narrowed to a char, which is good enough for a
        // message.
        SCOPED_TRACE(std::string(std::u16string_view(c.line).begin(), std::u16string_view(c.line).end()));
        c.check(read(c.line));
    }
}

TEST(RuntimeConfig, WorldPolicySettingsFollowTheKeys) {
    const Read r = read(u"-qavoWorldPolicy=0 -qavoWorldPolicyDryRun=1 -qavoWorldPolicyBudget=30");
    const VekMP::WorldPolicySettings s = VekMP::world_policy_settings(r.config);
    // The settings are carried over independently: dry_run and the budget of 30 (within 1..64)
    // come through even though the policy is off.
    EXPECT_FALSE(s.enabled);
    EXPECT_TRUE(s.dry_run);
    EXPECT_EQ(s.actor_budget, 30u);
    // None of the three keys given above touches the values from here on.
    EXPECT_EQ(s.npc_state_destroy_delay_ms, 20000u);
    EXPECT_EQ(s.npc_state_destroys_per_tick, 64u);
    EXPECT_EQ(s.property_budget, 256u);
    for (bool b : {s.remove_world_items, s.remove_containers, s.remove_npcs, s.disable_quests, s.disable_spawn_sources}) EXPECT_TRUE(b);
}

#include "mod/base/native_log.hpp"
#include "mod/base/user_folders.hpp"

#include <cstdlib>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// The default folders are fixed at first use, so each case runs in a fresh copy of this program.
int fresh_process_check(const char* xdg, const char* home, const char* expected) {
    // The exec after the fork is what resets the folders: a forked child alone would inherit those
    // the parent had already fixed. The environment changes happen in the child, so the parent's
    // stays as it was.
    const pid_t pid = ::fork();
    if (pid == 0) {
        // A null argument means the variable is absent, which is a different case from set but
        // empty.
        if (xdg) ::setenv("XDG_DATA_HOME", xdg, 1); else ::unsetenv("XDG_DATA_HOME");
        if (home) ::setenv("HOME", home, 1); else ::unsetenv("HOME");
        ::setenv("VEK_EXPECT_RUNTIME", expected, 1);
        ::execl("/proc/self/exe", "test_mod_core", "--gtest_also_run_disabled_tests",
                "--gtest_filter=UserFoldersChild.DISABLED_DefaultRuntimeFolder", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // The exit code is 0 when the child's test passed, 1 when it failed and 127 when the exec did
    // not work. A child ended by a signal gives -1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

// Runs only in the processes started by the test below.
TEST(UserFoldersChild, DISABLED_DefaultRuntimeFolder) {
    const char* expected = std::getenv("VEK_EXPECT_RUNTIME");
    // Run by hand without the variable, the test stops here instead of building a path from a null
    // pointer.
    ASSERT_NE(expected, nullptr);
    EXPECT_EQ(VekMP::default_runtime_folder(), std::filesystem::path(expected));
    EXPECT_EQ(RuntimeConfig().runtime_folder, std::filesystem::path(expected));
    // The filter runs this test alone, so no other test has set a log path in the process and the
    // default is what gets compared.
    EXPECT_EQ(VekMP::native_debug_log_path(), std::filesystem::path(expected) / "native-debug.log");
}

TEST(UserFolders, RuntimeFolderAndMainLogFollowXdg) {
    // An absolute XDG_DATA_HOME wins over HOME.
    EXPECT_EQ(fresh_process_check("/srv/xdg", "/home/tester", "/srv/xdg/VekMultiplayer/runtime"), 0);
    // A relative XDG_DATA_HOME counts as unset, so the folder falls back to .local/share below
    // HOME.
    EXPECT_EQ(fresh_process_check("relative/ignored", "/home/tester",
                                  "/home/tester/.local/share/VekMultiplayer/runtime"),
              0);
    // With neither variable the folder lands below /tmp.
    EXPECT_EQ(fresh_process_check(nullptr, nullptr, "/tmp/VekMultiplayer/runtime"), 0);
}
