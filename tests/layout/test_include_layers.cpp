// The folder order holds in the source tree: no folder includes one after it on its chain.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "tests/mod/base/test_helpers.hpp"
#include "tests/layout/include_layers.hpp"

namespace {

// The rule looks only at the text of the two paths, so none of these files has to exist.
TEST(IncludeLayers, RuleTable) {
    struct Case {
        const char* from;
        const char* target;
        bool upwards;
    };
    // The last row is decided by rank alone: "corex" is a subsystem of rank 5 and core has rank 6.
    // The "newsub" rows meet another subsystem at the same rank 5, so there the missing position
    // decides.
    const Case cases[] = {
        {"mod/remote/a.cpp", "mod/core/native_mod.hpp", true},
        {"mod/remote/action/a.cpp", "mod/core/combat_debug.hpp", true},
        {"mod/world/state/a.cpp", "mod/core/world_objects.hpp", true},
        {"mod/base/a.cpp", "mod/engine/engine_calls.hpp", true},
        {"mod/base/a.cpp", "mod/session/server_session.hpp", true},
        {"mod/engine/a.cpp", "mod/local/local_services.hpp", true},
        {"platform/time/a.cpp", "modhost/unreal.hpp", true},
        {"protocol/a.cpp", "mod/base/native_log.hpp", true},
        {"mod/core/a.cpp", "mod/exports.hpp", true},
        {"ui/core/a.cpp", "runtime/host/host.hpp", true},
        {"mod/core/a.cpp", "mod/session/server_session.hpp", false},
        {"mod/remote/a.cpp", "mod/items/items_services.hpp", false},  // items is below remote
        {"mod/items/catalogue/a.cpp", "mod/remote/remote_proxy.hpp", true},
        {"mod/items/a.cpp", "mod/session/server_session.hpp", true},
        {"mod/session/a.cpp", "mod/identity/identity_records.hpp", false},
        {"mod/local/a.cpp", "mod/remote/remote_proxy.hpp", true},
        {"mod/world/state/a.cpp", "mod/local/local_services.hpp", false},
        {"mod/bridge/a.cpp", "mod/world/world_policy.hpp", true},
        {"mod/remote/action/a.cpp", "mod/remote/remote_proxy.hpp", false},  // its own folder
        {"mod/newsub/a.cpp", "mod/items/items_services.hpp", true},  // a folder outside the order includes no subsystem
        {"mod/world/a.cpp", "mod/newsub/a.hpp", true},                 // and no subsystem includes it
        {"mod/remote/a.cpp", "mod/base/native_log.hpp", false},
        {"mod/exports.cpp", "mod/core/native_mod.hpp", false},
        {"mod/engine/a.cpp", "modhost/unreal.hpp", false},
        {"runtime/host/a.cpp", "ui/core/document.hpp", false},
        {"runtime/host/a.cpp", "protocol/packet.hpp", false},  // other chains are not ordered here
        {"tools/devserver/a.cpp", "mod/core/native_mod.hpp", false},
        {"mod/corex/a.cpp", "mod/core/native_mod.hpp", true},  // a folder named like core is a subsystem
    };
    for (const Case& c : cases) {
        EXPECT_EQ(VekTest::includes_upwards(c.from, c.target), c.upwards) << c.from << " -> " << c.target;
    }
}

TEST(IncludeLayers, ScannerFindsAnUpwardIncludeAndItsLine) {
    VekTest::TempDir root;
    std::filesystem::create_directories(root.path() / "mod/remote");
    // The stream is a temporary that closes at the end of the statement, so the text is on disk
    // before the scan reads it.
    std::ofstream(root.path() / "mod/remote/a.cpp") << "// x\n#include <vector>\n  #include \"mod/base/native_log.hpp\"\n"
                                                       "#include \"mod/core/native_mod.hpp\"\n";
    // The same upward include in a .txt file must be passed over because of its extension.
    std::ofstream(root.path() / "mod/remote/notes.txt") << "#include \"mod/core/native_mod.hpp\"\n";
    const auto found = VekTest::find_layer_violations(root.path(), {"mod"});
    // An assertion that stops the test here keeps found[0] from being read in an empty list.
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].file, "mod/remote/a.cpp");
    EXPECT_EQ(found[0].line, 4);
    EXPECT_EQ(found[0].target, "mod/core/native_mod.hpp");
}

TEST(IncludeLayers, SourceTreeKeepsTheOrder) {
    // These are the top folders that layer_of can place. Adding another one, such as tools, would
    // report nothing until layer_of gives it a layer.
    const auto found = VekTest::find_layer_violations(VEK_SOURCE_DIR, {"platform", "modhost", "protocol", "common", "mod", "ui", "runtime"});
    // Each violation becomes its own failure, so a single run lists them all.
    for (const auto& v : found) ADD_FAILURE() << v.file << ":" << v.line << " includes " << v.target;
}

}  // namespace
