// Resource start order, script order, load checks and the stop/release sequence.

#include <gtest/gtest.h>

#include <algorithm>

#include "tests/runtime/scripting/scripting_support.hpp"

namespace VekMP::Client::Testing {
namespace {

// Builds a script whose two handlers report the start and stop of a resource through
// triggerServerEvent, which the recording host keeps. Argument 0 of the report is the tag,
// argument 1 the name of the event's source. The tag is pasted as it is between single quotes in
// Lua, so it must hold no quote, backslash or line break.
std::string start_logger(const std::string& tag) {
    return "addEventHandler('onClientResourceStart', root, function() triggerServerEvent('started', root, '" + tag +
           "', source.name) end)\n"
           "addEventHandler('onClientResourceStop', root, function() triggerServerEvent('stopped', root, '" + tag +
           "', source.name) end)\n";
}

// Takes argument 0 of each event and keeps the recorded order, which is what the order checks
// compare. An event without arguments makes at(0) throw, and an argument that is no string makes
// std::get throw, so either one fails the calling test.
std::vector<std::string> first_strings(const std::vector<ServerEvent>& events) {
    std::vector<std::string> out;
    for (const auto& event : events) out.push_back(std::get<std::string>(event.arguments.at(0)));
    return out;
}

// The resources are added as beta, Zulu, alpha, so neither the order of adding nor a sort that
// ignores case could give the expected result. "Z" is byte 0x5A and "a" is 0x61, which puts Zulu
// first.
TEST(ScriptLifecycle, ResourcesStartInByteOrderAndStopInReverse) {
    RecordingHost host;
    ResourceSet set;
    set.add("beta", "b.lua", start_logger("beta"));
    set.add("Zulu", "z.lua", start_logger("Zulu"));  // "Z" sorts before "a" byte-wise
    set.add("alpha", "a.lua", start_logger("alpha"));
    set.add("files", "sound.ogg", "OggS", 0, "file");  // no script: no Lua state
    ClientScriptRuntime runtime(set.catalog(), set.root(), test_limits(), host);

    ASSERT_TRUE(runtime.start());
    EXPECT_EQ(runtime.started_resources(), (std::vector<std::string>{"Zulu", "alpha", "beta"}));
    // The runtime's own list is not enough: this shows that the start handlers ran in the same
    // order.
    EXPECT_EQ(first_strings(host.events_named("started")), (std::vector<std::string>{"Zulu", "alpha", "beta"}));
    // source of the start event is the resource itself
    for (const auto& event : host.events_named("started")) {
        EXPECT_EQ(std::get<std::string>(event.arguments.at(1)), event.resource);
    }
    EXPECT_TRUE(runtime.start());  // second start changes nothing
    // Three loggers send one event each. A second start that ran the handlers again would leave 6.
    EXPECT_EQ(host.events_named("started").size(), 3u);

    runtime.stop();
    EXPECT_EQ(first_strings(host.events_named("stopped")), (std::vector<std::string>{"beta", "alpha", "Zulu"}));
    EXPECT_TRUE(runtime.started_resources().empty());
    // alpha is still in the catalog, but a stopped resource takes no events.
    EXPECT_FALSE(runtime.deliver_event("alpha", "x", {}, "s"));

    // It can start again.
    ASSERT_TRUE(runtime.start());
    // The host keeps its events over a stop, so these are 3 from the first start and 3 from this
    // one.
    EXPECT_EQ(host.events_named("started").size(), 6u);
}

// An event for a resource by name reaches that resource only; an unknown name reaches none.
TEST(ScriptLifecycle, EventsForAResourceReachOnlyThatResource) {
    RecordingHost host;
    ResourceSet set;
    // Both resources run the same script, so an event that went to the wrong one would still be
    // reported, and event.resource would show it.
    const std::string script = "addEvent('ping', true)\n"
                               "addEventHandler('ping', root, function() triggerServerEvent('pinged', root) end)\n";
    set.add("alpha", "a.lua", script);
    set.add("beta", "b.lua", script);
    ClientScriptRuntime runtime(set.catalog(), set.root(), test_limits(), host);
    ASSERT_TRUE(runtime.start());
    EXPECT_FALSE(runtime.deliver_event("gamma", "ping", {}, "x"));
    EXPECT_FALSE(runtime.deliver_server_event("gamma", "ping", {}));
    // Must come before the two deliveries to beta, because the host only adds to its record.
    EXPECT_TRUE(host.events_named("pinged").empty());
    EXPECT_TRUE(runtime.deliver_event("beta", "ping", {}, "x"));
    EXPECT_TRUE(runtime.deliver_server_event("beta", "ping", {}));
    const auto pinged = host.events_named("pinged");
    // One event from deliver_event and one from deliver_server_event: both ways in reach the
    // handler.
    ASSERT_EQ(pinged.size(), 2u);
    for (const auto& event : pinged) EXPECT_EQ(event.resource, "beta");
}

// The order is that of the numbers, not of the paths or of their text. Sorting by path would give
// 7, 10, 2, and comparing the numbers as text would put 10 before 2. The shared script takes its
// place among the others by the same number.
TEST(ScriptLifecycle, ScriptsRunInAscendingOrder) {
    RecordingHost host;
    ResourceSet set;
    set.add("r", "ten.lua", "triggerServerEvent('ran', root, 10)", 10);
    set.add("r", "two.lua", "triggerServerEvent('ran', root, 2)", 2);
    set.add("r", "sub/seven.lua", "triggerServerEvent('ran', root, 7)", 7, "shared-script");
    ClientScriptRuntime runtime(set.catalog(), set.root(), test_limits(), host);
    ASSERT_TRUE(runtime.start());
    std::vector<std::int64_t> order;
    // A whole Lua number reaches the host as std::int64_t; std::get throws if it arrives as
    // another type.
    for (const auto& event : host.events_named("ran")) order.push_back(std::get<std::int64_t>(event.arguments.at(0)));
    EXPECT_EQ(order, (std::vector<std::int64_t>{2, 7, 10}));
}

// A catalog that holds files but no script is a valid one: start succeeds with nothing started,
// and ticks and events after it do nothing.
TEST(ScriptLifecycle, EmptyCatalogStartsNothing) {
    RecordingHost host;
    ResourceSet set;
    set.add("files", "a.png", "png", 0, "file");
    ClientScriptRuntime runtime(set.catalog(), set.root(), test_limits(), host);
    EXPECT_TRUE(runtime.start());
    EXPECT_TRUE(runtime.started_resources().empty());
    runtime.tick(steady_now_ms());
    EXPECT_FALSE(runtime.broadcast_event("x", {}));
    EXPECT_FALSE(runtime.deliver_event("files", "x", {}, "s"));
    // Checked while the runtime still lives, so it covers start, the tick and both refused events,
    // but not the release when the runtime is freed.
    EXPECT_TRUE(host.calls.empty());
}

// Start works through a, b, c. It runs a and b1, fails at b2, and then stops what had already
// started, so a gets its stop event. c comes after the failure and appears in neither list. The
// check of a file is made when its turn comes, not for the whole resource beforehand, which is why
// b1 has run.
TEST(ScriptLifecycle, TamperedScriptFailsStartAfterEarlierResourcesStopped) {
    RecordingHost host;
    ResourceSet set;
    set.add("a", "a.lua", start_logger("a"));
    set.add("b", "b1.lua", "triggerServerEvent('ran', root, 'b1')", 1);
    set.add("b", "b2.lua", "triggerServerEvent('ran', root, 'b2')", 2);
    set.add("c", "c.lua", start_logger("c"));
    set.overwrite("b", "b2.lua", "triggerServerEvent('ran', root, 'XX')");  // same size, other digest
    ClientScriptRuntime runtime(set.catalog(), set.root(), test_limits(), host);

    EXPECT_FALSE(runtime.start());
    EXPECT_TRUE(runtime.started_resources().empty());
    EXPECT_EQ(first_strings(host.events_named("started")), (std::vector<std::string>{"a"}));
    EXPECT_EQ(first_strings(host.events_named("stopped")), (std::vector<std::string>{"a"}));
    EXPECT_EQ(first_strings(host.events_named("ran")), (std::vector<std::string>{"b1"}));  // b1 ran, b2 never
    EXPECT_TRUE(host.logged("error", "b2.lua: script integrity mismatch"));
    // The check above looks at level and text; this loop adds that the line is logged under the
    // resource that owns the script.
    for (const auto& line : host.logs) {
        if (line.text == "b2.lua: script integrity mismatch") {
            EXPECT_EQ(line.resource, "b");
        }
    }
}

// Each case prepares one resource "r" with a single fault. Start must return false, and the last
// log line must be an error of "r" that begins with the expected text.
TEST(ScriptLifecycle, LoadChecksRefuseBadScripts) {
    struct Case {
        const char* name;
        std::function<void(ResourceSet&)> setup;
        // Only the beginning of the line: for compile and runtime errors Lua's own message follows
        // the file name.
        std::string log;
    };
    const std::vector<Case> cases = {
        {"capital extension", [](ResourceSet& s) { s.add("r", "main.LUA", "x = 1"); }, "main.LUA: unsafe Lua script metadata"},
        {"parent element",
         [](ResourceSet& s) {
             // add returns a reference to the catalog entry, as the size cases below use it. Here
             // it is copied, so the good entry stays and the changed one is added beside it with
             // the same size and digest. Only the path can then be the reason for the refusal.
             ResourceFileEntry entry = s.add("r", "ok.lua", "x = 1");
             entry.path = "../ok.lua";
             s.add_entry(entry);
         },
         "../ok.lua: unsafe Lua script metadata"},
        {"backslash", [](ResourceSet& s) { s.add_entry("r", "a\\b.lua", 1, "x"); },
         "a\\b.lua: unsafe Lua script metadata"},
        {"device name", [](ResourceSet& s) { s.add_entry("r", "sub/con.lua", 1, "x"); },
         "sub/con.lua: unsafe Lua script metadata"},
        {"too large in catalog",
         [](ResourceSet& s) { s.add("r", "big.lua", "x = 1").size = 134217729; },
         "big.lua: unsafe Lua script metadata"},
        {"missing file",
         [](ResourceSet& s) { s.add_entry("r", "gone.lua", 1, "x"); },
         "gone.lua: cannot open script"},
        {"size differs", [](ResourceSet& s) { s.add("r", "s.lua", "x = 1").size = 4; }, "s.lua: script size mismatch"},
        {"zero byte with matching digest",
         [](ResourceSet& s) { s.add("r", "z.lua", std::string("x = 1\0", 6)); },
         "z.lua: script integrity mismatch"},
        {"folder that is a link",
         [](ResourceSet& s) {
             // The same script through a linked folder: identical bytes, never read.
             ResourceFileEntry entry = s.add("r", "real/l.lua", "x = 1");
             // Size and digest still fit the real file, so following the link would let the script
             // pass. The refusal has to come from opening it.
             entry.path = "link/l.lua";
             s.add_entry(entry);
             // The target comes first, then the link. Without an error_code argument this throws
             // when the system does not allow the link, so the case fails instead of testing a
             // file that is merely absent.
             std::filesystem::create_directory_symlink(s.root() / "resources" / "r" / "real",
                                                       s.root() / "resources" / "r" / "link");
         },
         "link/l.lua: cannot open script"},
        {"script that is a link",
         [](ResourceSet& s) {
             ResourceFileEntry entry = s.add("r", "t.lua", "x = 1");
             // As with the folder, the entry describes the linked file correctly; here the last
             // part of the path is the link.
             entry.path = "u.lua";
             s.add_entry(entry);
             std::filesystem::create_symlink(s.root() / "resources" / "r" / "t.lua", s.root() / "resources" / "r" / "u.lua");
         },
         "u.lua: cannot open script"},
        {"compile error", [](ResourceSet& s) { s.add("r", "c.lua", "x = = 1"); }, "c.lua: "},
        {"runtime error", [](ResourceSet& s) { s.add("r", "e.lua", "error('boom')"); }, "e.lua: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new host and set for each case, so a log line of an earlier case cannot satisfy a
        // later one.
        RecordingHost host;
        ResourceSet set;
        c.setup(set);
        ClientScriptRuntime runtime(set.catalog(), set.root(), test_limits(), host);
        EXPECT_FALSE(runtime.start());
        // back() on an empty vector is undefined, so this has to end the test.
        ASSERT_FALSE(host.logs.empty());
        EXPECT_EQ(host.logs.back().level, "error");
        EXPECT_EQ(host.logs.back().resource, "r");
        // rfind with position 0 can match only at the start, which makes it a prefix test: "c.lua:
        // " accepts any compile message after it.
        EXPECT_EQ(host.logs.back().text.rfind(c.log, 0), 0u) << host.logs.back().text;
    }
}

// A script that does not compile is logged with its file and line: the resource's own file, not
// the cache path (cut to its hash folder).
TEST(ScriptLifecycle, ACompileErrorNamesTheFileAndLineOfTheFailingScript) {
    RecordingHost host;
    ResourceSet set;
    // An error in a start handler does not stop the start, so b is still loaded. It does log an
    // error line, under resource a, which the search below must pass over.
    set.add("a", "a.lua", "addEventHandler('onClientResourceStart', root, function() error('handler') end)");
    // A second decoy: same resource and level as the compile error, but without the "b2.lua: "
    // prefix.
    set.add("b", "b1.lua", "outputDebugString('a script line at level error', 1)", 1);
    // The doubled "=" stands on the third line, hence the ":3:" expected below.
    set.add("b", "b2.lua", "x = 1\ny = 2\nz = = 3\n", 2);
    ClientScriptRuntime runtime(set.catalog(), set.root(), test_limits(), host);
    EXPECT_FALSE(runtime.start());
    const auto compile_error = std::find_if(host.logs.begin(), host.logs.end(), [](const auto& l) {
        return l.resource == "b" && l.level == "error" && l.text.rfind("b2.lua: ", 0) == 0;
    });
    ASSERT_NE(compile_error, host.logs.end());
    // First the runtime's prefix "b2.lua: ", then Lua's position, made of resource, file and line.
    EXPECT_EQ(compile_error->text.rfind("b2.lua: b/b2.lua:3: ", 0), 0u) << compile_error->text;
}

TEST(ScriptLifecycle, ScriptAtTheSizeLimitPassesTheSizeChecks) {
    // A comment of exactly 128 MiB: the checks accept it and it compiles.
    std::string content(134217728, ' ');
    // Two dashes and no line break turn the whole content into one line comment. 134217728 is 128
    // * 1024 * 1024; one byte more is refused as unsafe metadata in the load checks above.
    content[0] = '-';
    content[1] = '-';
    RecordingHost host;
    ResourceSet set;
    set.add("r", "big.lua", content);
    // clear keeps the capacity; shrink_to_fit asks for the 128 MiB to be given back before the
    // runtime reads the file.
    content.clear();
    content.shrink_to_fit();
    ScriptLimits limits = test_limits();
    // Four times the size of the script, so the state's memory budget does not end the start
    // before the size checks have been shown to pass.
    limits.memory_limit_bytes = 512ull * 1024 * 1024;
    ClientScriptRuntime runtime(set.catalog(), set.root(), limits, host);
    EXPECT_TRUE(runtime.start());
}

TEST(ScriptLifecycle, PrecompiledChunkIsRefused) {
    // Bytecode signature without a zero byte, so only the loader can refuse it.
    RecordingHost host;
    ResourceSet set;
    // The hex escapes end before "L" and "r" because these are not hex digits. A letter from a to
    // f in their place would become part of the escape and change the bytes.
    set.add("r", "bc.lua", "\x1bLJ\x02\x01rest of a chunk");
    ClientScriptRuntime runtime(set.catalog(), set.root(), test_limits(), host);
    EXPECT_FALSE(runtime.start());
    ASSERT_FALSE(host.logs.empty());
    EXPECT_NE(host.logs.back().text.find("bc.lua: "), std::string::npos);
    // LuaJIT reports a wrong mode when bytecode is given to a load that accepts only text, before
    // it reads the chunk itself.
    EXPECT_NE(host.logs.back().text.find("wrong mode"), std::string::npos) << host.dump();
}

TEST(ScriptLifecycle, ReleaseTellsTheHostInOrder) {
    RecordingHost host;
    ResourceSet set;
    set.add("r", "main.lua", "x = 1");
    ClientScriptRuntime runtime(set.catalog(), set.root(), test_limits(), host);
    ASSERT_TRUE(runtime.start());
    runtime.stop();
    // Freeing the stopped runtime releases once more, which only repeats the host calls.
    const std::vector<std::string> release = {"camera_release_owned_by r", "world_objects_clear_owned_by r",
                                              "mouse_set_capture r false false", "sound_release_owned_by r"};
    ASSERT_GE(host.calls.size(), release.size());
    // Comparing from the very first call also shows that loading and starting this script made no
    // recorded call. The 4 must follow the size of the list above.
    EXPECT_EQ(std::vector<std::string>(host.calls.begin(), host.calls.begin() + 4), release);
}

// An error in either handler is logged under the name of its event and goes no further: the
// resource counts as started, and stop still completes.
TEST(ScriptLifecycle, HandlersOfStartAndStopMayFail) {
    SingleScript s(
        "addEventHandler('onClientResourceStart', root, function() error('start failed') end)\n"
        "addEventHandler('onClientResourceStop', root, function() error('stop failed') end)\n");
    ASSERT_TRUE(s.started);
    EXPECT_TRUE(s.host.logged_containing("event onClientResourceStart: "));
    s.runtime->stop();
    EXPECT_TRUE(s.host.logged_containing("event onClientResourceStop: "));
    EXPECT_TRUE(s.runtime->started_resources().empty());
}

// The handler is already registered when the script's last line triggers the event, yet
// triggerEvent returns false, because the script is still loading. The same handler answers once
// the start is over.
TEST(ScriptLifecycle, EventsDuringLoadingReachNoHandler) {
    SingleScript s(report_prelude +
                   "addEventHandler('ping', root, function() report('handled') end)\n"
                   "report('during load', triggerEvent('ping', root))\n");
    ASSERT_TRUE(s.started);
    ASSERT_EQ(s.reports().size(), 1u);  // triggerServerEvent already sends while loading
    EXPECT_EQ(s.reports()[0].arguments.at(1), ScriptValue(false));
    EXPECT_TRUE(s.runtime->deliver_event("test", "ping", {}, "x"));
    EXPECT_EQ(s.reports().size(), 2u);
}

}  // namespace
}  // namespace VekMP::Client::Testing
