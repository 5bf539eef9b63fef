// VekMP-Updater: installs a staged launcher update and starts the launcher again.

#include "updater/updater.hpp"

#include <cstdio>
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
    if (argc == 2 && (std::string(argv[1]) == "--help" || std::string(argv[1]) == "-h")) {
        std::fputs("usage: VekMP-Updater --wait-pid PID --target LAUNCHER.exe --staged STAGED.exe --sha256 HEX64\n"
                   "                     --version VERSION\n"
                   "Waits for the launcher process to exit, verifies the staged launcher (SHA-256 digest and\n"
                   "signature by the approved publisher), replaces the installed one (keeping a backup) and\n"
                   "starts it again with --updated-from VERSION. Appends to updater.log beside the staged file.\n",
                   stdout);
        return 0;
    }
    VekMP::Updater::UpdaterSettings settings;
    settings.approved_publishers = {VEK_UPDATER_APPROVED_PUBLISHER};
    settings.trust_folder = VEK_UPDATER_TRUST_FOLDER;
    settings.launch_with = VEK_UPDATER_LAUNCH_WITH;
    const std::vector<std::string> arguments(argv, argv + argc);
    return VekMP::Updater::run_updater(arguments, settings);
}
