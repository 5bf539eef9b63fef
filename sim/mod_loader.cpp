/*
 * Opens a mod's shared library, resolves its two entry points, and keeps at most one started mod,
 * which the destructor uninstalls if that hasn't happened yet.
 */
#include "sim/mod_loader.hpp"

#include <dlfcn.h>

#include <stdexcept>

namespace VekSim {

ModLibrary::ModLibrary(const std::string& path) {
    Handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (Handle == nullptr) {
        const char* error = dlerror();
        throw std::runtime_error(std::string("cannot load mod library: ") + (error != nullptr ? error : path));
    }
    Start = reinterpret_cast<RC::StartModFunction>(dlsym(Handle, "start_mod"));
    Uninstall = reinterpret_cast<RC::UninstallModFunction>(dlsym(Handle, "uninstall_mod"));
    if (Start == nullptr || Uninstall == nullptr) throw std::runtime_error("mod library lacks start_mod or uninstall_mod: " + path);
}

ModLibrary::~ModLibrary() { uninstall(); }

RC::CppUserModBase* ModLibrary::start() {
    if (Mod == nullptr) Mod = Start();
    return Mod;
}

void ModLibrary::uninstall() {
    if (Mod == nullptr) return;
    RC::CppUserModBase* mod = Mod;
    // Cleared before the call, so a repeated or nested uninstall, or the destructor, finds nothing
    // left to do.
    Mod = nullptr;
    Uninstall(mod);
}

}  // namespace VekSim
