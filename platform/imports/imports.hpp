#pragma once
// Loaded modules and their import slots: module lookup by name or address, the ELF import slot
// (GOT entry) through which an executable calls a function of a shared library, and an atomic,
// protection-aware swap of such a slot.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace VekMP::Platform {

struct ModuleRange {
    std::uintptr_t base = 0;  // load address (lowest mapped address of the image)
    std::uintptr_t end = 0;   // one past the highest mapped byte
    std::string path;         // as the dynamic loader knows it ("" for the main program)
    std::string name;         // the file name of path (for the main program: of /proc/self/exe)
    std::uintptr_t bias = 0;  // dlpi_addr: the value added to the image's virtual addresses
};

// The main program.
std::optional<ModuleRange> main_executable_module();
// The loaded module whose file name is `name` (for example "libvek_modhost.so").
std::optional<ModuleRange> find_module_by_name(std::string_view name);
// The loaded module whose image holds `address`.
std::optional<ModuleRange> module_containing(const void* address);

// True when the image starts with a valid ELF header of this machine's class.
bool image_header_valid(const ModuleRange& module);

// The address of a function exported by an already loaded library (by file name), or nullptr.
void* loaded_library_symbol(std::string_view library_name, const char* symbol);

// Keeps the module that holds `address` loaded until the process ends.
bool pin_module_containing(const void* address);

// The import slot of `symbol` in the module: the GOT entry of its PLT (jump slot) or GLOB_DAT
// relocation, found by walking the module's dynamic section with bounds checks. nullptr when the
// module does not import the symbol through a slot.
void** find_import_slot(const ModuleRange& module, std::string_view symbol);

// Makes the slot writable, compare-exchanges it from `expected` to `desired` and restores the
// page protection. True when the slot held `expected` and now holds `desired`.
bool swap_import_slot(void** slot, void* expected, void* desired);

}  // namespace VekMP::Platform
