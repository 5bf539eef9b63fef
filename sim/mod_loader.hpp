// Loads a mod library the way the host does: dlopen, then its exported start_mod and
// uninstall_mod. The library stays loaded for the life of the process (hooks may point into it).
#pragma once

#include <string>

#include "modhost/mod.hpp"

namespace VekSim {

class ModLibrary {
public:
    // Throws std::runtime_error with the loader's message when the library or an export is missing.
    explicit ModLibrary(const std::string& path);
    ModLibrary(const ModLibrary&) = delete;
    ModLibrary& operator=(const ModLibrary&) = delete;
    ~ModLibrary();

    RC::CppUserModBase* start();
    void uninstall();
    RC::CppUserModBase* mod() const { return Mod; }

private:
    void* Handle = nullptr;
    RC::StartModFunction Start = nullptr;
    RC::UninstallModFunction Uninstall = nullptr;
    RC::CppUserModBase* Mod = nullptr;
};

}  // namespace VekSim
