/*
 * Tests how one Vulkan driver is picked from the installed ones and how its manifest is found. The
 * choice and the folder search run on made-up probes and environment variables, so they need no
 * graphics hardware. Manifest listing uses real files in a temporary folder. The last test looks
 * at the running process itself, and skips when the environment already names drivers or no Vulkan
 * device is usable.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include <unistd.h>

#include "platform/gpu/vulkan.hpp"
#include "platform/gpu/vulkan_drivers.hpp"

using namespace VekMP::Gpu;

namespace {

// Stands in for getenv: an unset name gives null, a set but empty one gives an empty string. The
// returned pointers belong to the map inside the lambda, so they last only as long as the lookup
// object.
EnvironmentLookup lookup(std::map<std::string, std::string> vars) {
    return [vars = std::move(vars)](const char* name) -> const char* {
        auto it = vars.find(name);
        return it == vars.end() ? nullptr : it->second.c_str();
    };
}

AdapterDesc device(bool software, std::uint64_t memory) {
    AdapterDesc d;
    d.software = software;
    d.dedicated_video_memory = memory;
    d.backend = Backend::Vulkan;
    return d;
}

}  // namespace

TEST(VulkanDrivers, KeepsTheDriverOfTheDeviceTheRendererChooses) {
    const AdapterDesc cpu = device(true, 0), small = device(false, 1ull << 30), big = device(false, 8ull << 30),
                      no_memory = device(false, 0);
    // chosen is an index into probes, or -1 when no driver has a device. preferred is true only
    // when a hardware device with dedicated memory is present.
    struct Case {
        const char* what;
        std::vector<DriverProbe> probes;
        int chosen;
        bool preferred;
    };
    // The drivers compete by their best device: in the dedicated memory case "b" wins with 8 GiB
    // against 1 GiB, although it lists a processor device first. In the last case no device has
    // dedicated memory, so the first driver with a device is taken, even a processor one.
    const Case cases[] = {
        {"none", {}, -1, false},
        {"drivers without devices", {{"a", {}}, {"b", {}}}, -1, false},
        {"processor device alone", {{"a", {}}, {"lvp", {cpu}}}, 1, false},
        {"hardware before a processor device listed first", {{"lvp", {cpu}}, {"b", {small}}}, 1, true},
        {"most dedicated memory", {{"a", {small}}, {"b", {cpu, big}}, {"c", {small}}}, 1, true},
        {"the first on a tie", {{"a", {big}}, {"b", {big}}}, 0, true},
        {"hardware without dedicated memory: the first device", {{"lvp", {cpu}}, {"b", {no_memory}}}, 0, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(chosen_driver(c.probes), c.chosen) << c.what;
        EXPECT_EQ(has_preferred_device(c.probes), c.preferred) << c.what;
    }
}

TEST(VulkanDrivers, SearchesTheLoaderFoldersAndLeavesAUserChoiceAlone) {
    // With only HOME set, the standard default folders are expected, configuration before data and
    // the user's own before the system's.
    EXPECT_EQ(driver_manifest_folders(lookup({{"HOME", "/h"}})),
              (std::vector<std::string>{"/h/.config/vulkan/icd.d", "/etc/xdg/vulkan/icd.d", "/etc/vulkan/icd.d",
                                        "/h/.local/share/vulkan/icd.d", "/usr/local/share/vulkan/icd.d",
                                        "/usr/share/vulkan/icd.d"}));
    // Each variable replaces its default. The empty entry between the two colons is dropped, and
    // /etc appears once although it is also a fixed folder in the list above.
    EXPECT_EQ(driver_manifest_folders(lookup({{"HOME", "/h"},
                                              {"XDG_CONFIG_HOME", "/c"},
                                              {"XDG_CONFIG_DIRS", "/x::/etc"},
                                              {"XDG_DATA_HOME", "/d"},
                                              {"XDG_DATA_DIRS", "/opt/share:/usr/share"}})),
              (std::vector<std::string>{"/c/vulkan/icd.d", "/x/vulkan/icd.d", "/etc/vulkan/icd.d", "/d/vulkan/icd.d",
                                        "/opt/share/vulkan/icd.d", "/usr/share/vulkan/icd.d"}));

    // A loader variable that does not select drivers is no choice, and neither is a selecting one
    // left empty.
    EXPECT_FALSE(environment_chooses_drivers(lookup({{"HOME", "/h"}, {"VK_LOADER_DEBUG", "all"}})));
    EXPECT_FALSE(environment_chooses_drivers(lookup({{"VK_DRIVER_FILES", ""}})));
    for (const char* name : kDriverChoiceVariables)
        EXPECT_TRUE(environment_chooses_drivers(lookup({{name, "x.json"}}))) << name;
}

TEST(VulkanDrivers, ListsEachManifestNameOnce) {
    // The process id keeps test runs at the same time out of each other's folder.
    const auto root = std::filesystem::temp_directory_path() / ("vek-icd-" + std::to_string(::getpid()));
    std::filesystem::create_directories(root / "one");
    std::filesystem::create_directories(root / "two");
    for (const char* f : {"one/b.json", "one/a.json", "one/notes.txt", "two/b.json", "two/c.json", "two/.json"})
        std::ofstream(root / f) << "{}";
    // b.json is in both folders but listed once. The missing folder is passed over, and notes.txt
    // and the bare .json do not count as manifests.
    EXPECT_EQ(driver_manifest_names({(root / "one").string(), (root / "missing").string(), (root / "two").string()}),
              (std::vector<std::string>{"a.json", "b.json", "c.json"}));
    std::filesystem::remove_all(root);
}

// Of the installed drivers, only the chosen one is mapped into the process, and the selection
// variables it set for the loader are gone again (child processes must not inherit them).
TEST(VulkanDrivers, OnlyTheChosenDriverIsLoaded) {
    const EnvironmentLookup env = [](const char* name) { return std::getenv(name); };
    if (environment_chooses_drivers(env)) GTEST_SKIP() << "the environment chooses the Vulkan drivers";
    // This query has to run before the checks below, which look at what it left in the environment
    // and in the process.
    if (vulkan_adapters().empty()) GTEST_SKIP() << "no usable Vulkan device";
    EXPECT_EQ(std::getenv("VK_LOADER_DRIVERS_SELECT"), nullptr);
    EXPECT_EQ(std::getenv("VK_LOADER_DRIVERS_DISABLE"), nullptr);
    ASSERT_FALSE(vulkan_driver_manifest().empty());

    std::ifstream maps_file("/proc/self/maps");
    std::stringstream maps;
    maps << maps_file.rdbuf();
    std::map<std::string, std::string> library_of;  // manifest name -> its library's file name
    for (const auto& folder : driver_manifest_folders(env))
        for (const auto& name : driver_manifest_names({folder})) {
            std::ifstream in(folder + "/" + name);
            std::stringstream text;
            text << in.rdbuf();
            const std::string s = text.str();
            // A plain text search is enough here: the value is the first quoted string after the
            // key's colon, and only its file name is kept. "/usr/lib/libx.so" becomes libx.so.
            const auto key = s.find("\"library_path\"");
            if (key == std::string::npos) continue;
            const auto open = s.find('"', s.find(':', key) + 1), close = s.find('"', open + 1);
            // emplace keeps the first entry, so a manifest name found in two folders stands for
            // the earlier one.
            library_of.emplace(name, std::filesystem::path(s.substr(open + 1, close - open - 1)).filename().string());
        }
    ASSERT_TRUE(library_of.count(vulkan_driver_manifest()));
    int mapped = 0;
    for (const auto& [name, library] : library_of) {
        // Each mapped file's path ends its line, so the slash and the newline force a match on the
        // whole name: libx.so does not match libx.so.1.
        const bool in_maps = maps.str().find("/" + library + "\n") != std::string::npos;
        mapped += in_maps;
        if (name == vulkan_driver_manifest()) EXPECT_TRUE(in_maps) << library;
        else EXPECT_FALSE(in_maps) << library << " is loaded beside " << vulkan_driver_manifest();
    }
    EXPECT_EQ(mapped, 1);
}
