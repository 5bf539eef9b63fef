/*
 * Finds loaded ELF modules and redirects a function the test program imports from a small fixture
 * library. Module lookups by name and by address must agree with each other and with dlsym. The
 * swap test exchanges the pointer in the program's import slot, sees the effect through an
 * ordinary call, and puts the pointer back.
 */
#include "platform/imports/imports.hpp"

#include <gtest/gtest.h>

#include <dlfcn.h>

extern "C" int vek_fixture_cursor(int value);
extern "C" int vek_fixture_other(int value);

using namespace VekMP::Platform;

namespace {

// The call goes through this program's import slot, so its result tells what the slot holds: 5
// gives 1005 from the library and -5 from the replacement.
[[gnu::noinline]] int call_cursor(int v) { return vek_fixture_cursor(v); }

int replacement(int value) { return -value; }

}  // namespace

TEST(Modules, MainProgramAndLibrariesAreFound) {
    const auto exe = main_executable_module();
    ASSERT_TRUE(exe.has_value());
    // This is the executable's file name, so renaming the test target breaks the check.
    EXPECT_EQ(exe->name, "test_platform_imports");
    EXPECT_TRUE(image_header_valid(*exe));
    EXPECT_LT(exe->base, exe->end);

    const auto here = module_containing(reinterpret_cast<const void*>(&replacement));
    ASSERT_TRUE(here.has_value());
    EXPECT_EQ(here->base, exe->base);

    const auto lib = find_module_by_name("libvek_imports_fixture.so");
    ASSERT_TRUE(lib.has_value());
    EXPECT_TRUE(image_header_valid(*lib));
    const auto holder = module_containing(reinterpret_cast<const void*>(&vek_fixture_other));
    ASSERT_TRUE(holder.has_value());
    EXPECT_EQ(holder->name, "libvek_imports_fixture.so");

    EXPECT_FALSE(find_module_by_name("libnot-loaded.so").has_value());
    EXPECT_FALSE(module_containing(nullptr).has_value());
    EXPECT_EQ(loaded_library_symbol("libvek_imports_fixture.so", "vek_fixture_cursor"),
              ::dlsym(RTLD_DEFAULT, "vek_fixture_cursor"));
    // A library that is not loaded must give null.
    EXPECT_EQ(loaded_library_symbol("libnot-loaded.so", "vek_fixture_cursor"), nullptr);
    EXPECT_TRUE(pin_module_containing(reinterpret_cast<const void*>(&vek_fixture_other)));
}

TEST(ImportSlot, SwapRoutesCallsAndRestores) {
    EXPECT_EQ(call_cursor(1), 1001);  // binds the slot if binding is lazy
    const auto exe = main_executable_module();
    ASSERT_TRUE(exe.has_value());
    void** slot = find_import_slot(*exe, "vek_fixture_cursor");
    ASSERT_NE(slot, nullptr);
    void* real = ::dlsym(RTLD_DEFAULT, "vek_fixture_cursor");
    EXPECT_EQ(*slot, real);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(slot) % sizeof(void*), 0u);

    // The second argument is the value the slot must still hold. The slot holds real, so this swap
    // is refused and leaves it alone, which the next swap relies on.
    EXPECT_FALSE(swap_import_slot(slot, reinterpret_cast<void*>(&replacement), real));  // wrong expectation
    ASSERT_TRUE(swap_import_slot(slot, real, reinterpret_cast<void*>(&replacement)));
    EXPECT_EQ(call_cursor(5), -5);
    // The slot serves the whole program, so it must be restored for later calls.
    ASSERT_TRUE(swap_import_slot(slot, reinterpret_cast<void*>(&replacement), real));
    EXPECT_EQ(call_cursor(5), 1005);
}

TEST(ImportSlot, AbsentImportsAndBadModules) {
    const auto exe = main_executable_module();
    ASSERT_TRUE(exe.has_value());
    EXPECT_EQ(find_import_slot(*exe, "vek_fixture_never_imported"), nullptr);
    EXPECT_EQ(find_import_slot(*exe, ""), nullptr);
    // The library defines the function; it does not import it.
    const auto lib = find_module_by_name("libvek_imports_fixture.so");
    ASSERT_TRUE(lib.has_value());
    EXPECT_EQ(find_import_slot(*lib, "vek_fixture_cursor"), nullptr);
    // A default range describes no module.
    ModuleRange bogus;
    EXPECT_EQ(find_import_slot(bogus, "vek_fixture_cursor"), nullptr);
    ModuleRange not_elf = *exe;
    not_elf.base += 64;  // no ELF header there
    EXPECT_EQ(find_import_slot(not_elf, "vek_fixture_cursor"), nullptr);
    EXPECT_FALSE(swap_import_slot(nullptr, nullptr, nullptr));
}
