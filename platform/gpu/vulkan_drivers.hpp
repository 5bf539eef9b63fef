#pragma once
// Which installed Vulkan driver the process opens. The loader opens every driver it finds (their
// libraries stay mapped while the instance lives, and a driver's own libraries, such as a shader
// compiler, may never be unmapped), so each driver manifest is probed in an instance of its own
// through the loader's driver selection (`VK_LOADER_DRIVERS_SELECT`, matched against the
// manifest's file name), and only the instance of the driver the renderer's adapter choice lands
// on is kept.

#include <functional>
#include <string>
#include <vector>

#include "platform/gpu/gpu.hpp"

namespace VekMP::Gpu {

using EnvironmentLookup = std::function<const char*(const char*)>;

// The variables by which the user chooses the drivers; while one is set the loader is left to them.
inline constexpr const char* kDriverChoiceVariables[] = {"VK_DRIVER_FILES", "VK_ICD_FILENAMES", "VK_ADD_DRIVER_FILES",
                                                         "VK_LOADER_DRIVERS_SELECT", "VK_LOADER_DRIVERS_DISABLE"};
bool environment_chooses_drivers(const EnvironmentLookup& env);

// The folders the loader searches for driver manifests on Linux, in its order: the user's and the
// system's configuration folders, then the user's and the system's data folders (XDG variables,
// else their defaults), each with "vulkan/icd.d".
std::vector<std::string> driver_manifest_folders(const EnvironmentLookup& env);

// File names of the ".json" files in those folders, each name once, in folder order.
std::vector<std::string> driver_manifest_names(const std::vector<std::string>& folders);

// Drivers known to list only processor devices (lavapipe, SwiftShader): probed only when no other
// driver has a device the renderer would prefer, so their libraries are not loaded beside a
// graphics card's driver.
bool processor_driver_manifest(const std::string& name);

struct DriverProbe {
    std::string manifest;              // the manifest's file name
    std::vector<AdapterDesc> devices;  // its usable devices
};

// True when one of `probes` has a device the renderer takes before any processor device: a hardware
// device with dedicated memory.
bool has_preferred_device(const std::vector<DriverProbe>& probes);

// The probe holding the device the renderer chooses (a hardware device with the most dedicated
// memory, the first on a tie; without one, the first device), or -1 when no probe has a device.
int chosen_driver(const std::vector<DriverProbe>& probes);

}  // namespace VekMP::Gpu
