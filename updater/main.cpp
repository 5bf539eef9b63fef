// VekMP-Updater: installs a staged launcher update and starts the launcher again.

#include "updater/updater.hpp"

#include <string>
#include <vector>

#ifndef VEK_UPDATER_APPROVED_PUBLISHER
#error "VEK_UPDATER_APPROVED_PUBLISHER must name the approved publisher's certificate thumbprint"
#endif
#ifndef VEK_UPDATER_TRUST_FOLDER
#define VEK_UPDATER_TRUST_FOLDER "/etc/ssl/certs"
#endif
#ifndef VEK_UPDATER_LAUNCH_WITH
#define VEK_UPDATER_LAUNCH_WITH ""
#endif

int main(int argc, char** argv) {
    VekMP::Updater::UpdaterSettings settings;
    settings.approved_publishers = {VEK_UPDATER_APPROVED_PUBLISHER};
    settings.trust_folder = VEK_UPDATER_TRUST_FOLDER;
    settings.launch_with = VEK_UPDATER_LAUNCH_WITH;
    const std::vector<std::string> arguments(argv, argv + argc);
    return VekMP::Updater::run_updater(arguments, settings);
}
