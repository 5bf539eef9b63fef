// Driver manifests: where the loader finds them, which drivers are probed last, which one is kept.

#include "platform/gpu/vulkan_drivers.hpp"

#include <dirent.h>
#include <fnmatch.h>

#include <algorithm>

namespace VekMP::Gpu {

namespace {

// `value` split at ':' (empty parts dropped); `fallback` when the variable is unset or empty.
std::vector<std::string> path_list(const char* value, const char* fallback) {
    // A null pointer and an empty string both take the fallback, so the result is empty only if
    // the chosen text holds nothing but colons.
    const std::string text = value && *value ? value : fallback;
    std::vector<std::string> out;
    std::size_t start = 0;
    // find gives npos after the last colon and min clamps it to the text's end, so the tail is
    // handled like any other part. For "/a::/b" the parts end at 2, 3 and 6: "/a" is kept, the
    // empty middle is dropped, "/b" is kept, and start becomes 7, past the size of 6, which ends
    // the loop.
    while (start <= text.size()) {
        const std::size_t end = std::min(text.find(':', start), text.size());
        if (end > start) out.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

}  // namespace

bool environment_chooses_drivers(const EnvironmentLookup& env) {
    for (const char* name : kDriverChoiceVariables) {
        const char* value = env(name);
        // A variable that is set but empty does not count as a choice.
        if (value && *value) return true;
    }
    return false;
}

std::vector<std::string> driver_manifest_folders(const EnvironmentLookup& env) {
    const char* home_value = env("HOME");
    const std::string home = home_value ? home_value : "";
    std::vector<std::string> bases;
    // With neither the XDG variable nor HOME the user's folder is left out; joining an empty home
    // would give "/.config" at the root.
    if (const char* config_home = env("XDG_CONFIG_HOME"); config_home && *config_home) bases.push_back(config_home);
    else if (!home.empty()) bases.push_back(home + "/.config");
    for (auto& dir : path_list(env("XDG_CONFIG_DIRS"), "/etc/xdg")) bases.push_back(dir);
    bases.push_back("/etc");
    if (const char* data_home = env("XDG_DATA_HOME"); data_home && *data_home) bases.push_back(data_home);
    else if (!home.empty()) bases.push_back(home + "/.local/share");
    for (auto& dir : path_list(env("XDG_DATA_DIRS"), "/usr/local/share:/usr/share")) bases.push_back(dir);
    std::vector<std::string> folders;
    for (const auto& base : bases) {
        std::string folder = base + "/vulkan/icd.d";
        // The first occurrence keeps its place, so a base listed twice, such as "/etc" in
        // XDG_CONFIG_DIRS, does not change the search order.
        if (std::find(folders.begin(), folders.end(), folder) == folders.end()) folders.push_back(std::move(folder));
    }
    return folders;
}

std::vector<std::string> driver_manifest_names(const std::vector<std::string>& folders) {
    std::vector<std::string> names;
    for (const auto& folder : folders) {
        DIR* dir = opendir(folder.c_str());
        // A folder that is absent or unreadable simply adds no names.
        if (!dir) continue;
        std::vector<std::string> here;
        while (const dirent* e = readdir(dir)) {
            const std::string name = e->d_name;
            // The size test also keeps the suffix compare in bounds, and a file called just
            // ".json" is passed over.
            if (name.size() > 5 && name.compare(name.size() - 5, 5, ".json") == 0) here.push_back(name);
        }
        closedir(dir);
        // readdir promises no order, so each folder is sorted by itself to give the same result on
        // every run. The folders' own order still comes first.
        std::sort(here.begin(), here.end());
        for (auto& name : here)
            if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(std::move(name));
    }
    return names;
}

// The patterns are case-sensitive and must match the whole file name: "lvp_icd.x86_64.json"
// matches the first one.
bool processor_driver_manifest(const std::string& name) {
    for (const char* pattern : {"lvp_icd.*", "*swiftshader*"})
        if (fnmatch(pattern, name.c_str(), 0) == 0) return true;
    return false;
}

bool has_preferred_device(const std::vector<DriverProbe>& probes) {
    for (const auto& p : probes)
        for (const auto& d : p.devices)
            if (!d.software && d.dedicated_video_memory > 0) return true;
    return false;
}

// Starting from zero with a strict comparison means a device without dedicated memory cannot
// become best, and a tie stays with the earlier probe. With hardware devices of 0, 8 and 8 GiB in
// probes 0, 1 and 2 the answer is 1. If no device qualifies, the first probe that lists any device
// is used, even a software one.
int chosen_driver(const std::vector<DriverProbe>& probes) {
    int best = -1, first = -1;
    std::uint64_t most = 0;
    for (std::size_t i = 0; i < probes.size(); ++i)
        for (const auto& d : probes[i].devices) {
            if (first < 0) first = int(i);
            if (!d.software && d.dedicated_video_memory > most) {
                most = d.dedicated_video_memory;
                best = int(i);
            }
        }
    return best >= 0 ? best : first;
}

}  // namespace VekMP::Gpu
