// The two entry points the mod host looks up in the mod library.

#include "mod/core/native_mod.hpp"

extern "C" __attribute__((visibility("default"))) RC::CppUserModBase* start_mod() {
    return new VekMP::VekNativeMod();
}

extern "C" __attribute__((visibility("default"))) void uninstall_mod(RC::CppUserModBase* mod) {
    delete mod;
}
