// The host keeps the mod's callbacks for the life of the engine. After uninstall_mod and an
// unload of the library they must neither run into unmapped code nor touch the destroyed mod.

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <stdlib.h>

#include <filesystem>

#include "modhost/engine.hpp"
#include "modhost/unreal.hpp"

using namespace RC::Unreal;

namespace {

TEST(ModLibraryUnload, CallbacksSurviveUninstallAndUnload) {
    char pattern[] = "/tmp/vek-nativemod-unload-XXXXXX";
    const std::filesystem::path home = ::mkdtemp(pattern);
    ::setenv("XDG_DATA_HOME", home.c_str(), 1);

    Engine::boot(5, 1);
    UPackage* package = Engine::find_or_create_package(u"/Script/UnloadTest");
    auto* engine = static_cast<UEngine*>(NewObject<UObject>(package, UObject::StaticClass(), FName(u"Engine")));

    void* library = ::dlopen(VEK_MOD_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << ::dlerror();
    auto start = reinterpret_cast<RC::StartModFunction>(::dlsym(library, "start_mod"));
    auto uninstall = reinterpret_cast<RC::UninstallModFunction>(::dlsym(library, "uninstall_mod"));
    ASSERT_NE(start, nullptr);
    ASSERT_NE(uninstall, nullptr);

    // The two entry points are all it exports: the mod's own functions and those of the libraries
    // below it bind inside it.
    EXPECT_EQ(::dlsym(library, "_ZN5VekMP11held_clocksE"), nullptr);         // mod/base
    EXPECT_EQ(::dlsym(library, "_ZN5VekMP10wipe_bytesEPvm"), nullptr);        // common
    EXPECT_EQ(::dlsym(library, "_ZN5VekMP11hmac_sha256EPKvmS1_m"), nullptr);  // common

    uninstall(nullptr);  // ignored
    RC::CppUserModBase* mod = start();
    ASSERT_NE(mod, nullptr);
    mod->install_startup_hooks();
    for (int i = 0; i < 5; ++i) Engine::fire_engine_tick_post(engine, 0.016f);
    uninstall(mod);
    EXPECT_EQ(::dlclose(library), 0);

    // The library stays mapped, and its callbacks see no mod.
    void* again = ::dlopen(VEK_MOD_LIBRARY, RTLD_NOW | RTLD_NOLOAD);
    EXPECT_NE(again, nullptr);
    if (again != nullptr) ::dlclose(again);
    for (int i = 0; i < 5; ++i) {
        Engine::fire_engine_tick_pre(engine, 0.016f);
        Engine::fire_engine_tick_post(engine, 0.016f);
    }

    std::error_code ignored;
    std::filesystem::remove_all(home, ignored);
}

}  // namespace
