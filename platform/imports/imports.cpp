/*
 * Finds the ELF modules loaded in this process and locates and replaces the pointers through which
 * a module calls its imported functions. The three lookups fill a Search and let dl_iterate_phdr
 * run visit over the modules until one matches. The resulting ModuleRange goes to
 * find_import_slot, which walks the module's headers, dynamic section and relocations in memory,
 * bounds-checking them against that range. The slot it returns goes to swap_import_slot, which
 * changes the pointer atomically. A range is a snapshot, so the module must stay loaded while the
 * range or a slot from it is in use; pin_module_containing can ensure that.
 */
#include "platform/imports/imports.hpp"

#include <climits>
#include <cstdio>
#include <cstring>
#include <dlfcn.h>
#include <elf.h>
#include <link.h>
#include <sys/mman.h>
#include <unistd.h>

namespace VekMP::Platform {
namespace {

std::string file_name_of(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string main_program_path() {
    char buf[PATH_MAX];
    // readlink adds no terminator, so the string is built from the returned length. A failure
    // gives an empty path.
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return {};
    return std::string(buf, static_cast<std::size_t>(n));
}

ModuleRange range_of(const dl_phdr_info* info, bool main_program) {
    ModuleRange r;
    std::uintptr_t lo = UINTPTR_MAX;
    std::uintptr_t hi = 0;
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)& ph = info->dlpi_phdr[i];
        if (ph.p_type != PT_LOAD) continue;
        const std::uintptr_t start = info->dlpi_addr + ph.p_vaddr;
        // Rounds the start down to the segment's alignment: 0x7001e10 with alignment 0x1000 gives
        // 0x7001000. An alignment of 0 leaves the address as it is.
        lo = std::min(lo, start & ~static_cast<std::uintptr_t>(ph.p_align ? ph.p_align - 1 : 0));
        // The memory size is used rather than the file size, so zero-filled data at the end of a
        // segment is included.
        hi = std::max(hi, start + ph.p_memsz);
    }
    // Without a loadable segment the range becomes empty, and find_import_slot turns it down.
    if (lo == UINTPTR_MAX) lo = hi = 0;
    r.base = lo;
    r.end = hi;
    // The bias is what gets added to addresses written in the file, while base is the lowest
    // mapped address. They differ in a program linked at a fixed address, where the bias is 0 and
    // base is not.
    r.bias = info->dlpi_addr;
    r.path = (info->dlpi_name != nullptr) ? info->dlpi_name : "";
    // The loader gives the main program an empty name, so its file name comes from /proc/self/exe.
    // Its path stays empty, and other functions here use that to recognise it.
    r.name = file_name_of(main_program ? main_program_path() : r.path);
    return r;
}

struct Search {
    enum class Kind { Main, Name, Address } kind;
    std::string_view name;
    std::uintptr_t address = 0;
    std::optional<ModuleRange> found;
    bool first = true;
};

// Called once per module; a nonzero return ends the walk. The main program is reported first,
// which is the only way it is told apart from the others.
int visit(dl_phdr_info* info, std::size_t, void* data) {
    auto* s = static_cast<Search*>(data);
    const bool main_program = s->first;
    s->first = false;
    switch (s->kind) {
        case Search::Kind::Main:
            s->found = range_of(info, true);
            return 1;
        case Search::Kind::Name: {
            if (main_program) {
                ModuleRange r = range_of(info, true);
                if (r.name == s->name) { s->found = r; return 1; }
                return 0;
            }
            // Modules without a name cannot match. Names are compared without their folder and
            // must be equal in full, so "libfoo.so" does not find "libfoo.so.1".
            if (info->dlpi_name == nullptr || info->dlpi_name[0] == '\0') return 0;
            if (file_name_of(info->dlpi_name) != s->name) return 0;
            s->found = range_of(info, false);
            return 1;
        }
        case Search::Kind::Address: {
            ModuleRange r = range_of(info, main_program);
            // The segments are tested one by one, because the range from base to end can contain
            // gaps that do not belong to the module.
            for (int i = 0; i < info->dlpi_phnum; ++i) {
                const ElfW(Phdr)& ph = info->dlpi_phdr[i];
                if (ph.p_type != PT_LOAD) continue;
                const std::uintptr_t start = info->dlpi_addr + ph.p_vaddr;
                if (s->address >= start && s->address < start + ph.p_memsz) {
                    s->found = r;
                    return 1;
                }
            }
            return 0;
        }
    }
    return 0;
}

// Bounds of an image address range: [p, p + size) inside [module.base, module.end).
bool inside(const ModuleRange& m, std::uintptr_t p, std::size_t size) {
    // Comparing size with the room left avoids computing p + size, which could wrap. With end at
    // 0x3000 and p at 0x2ff8, a size of 8 fits and 9 does not.
    return p >= m.base && p < m.end && size <= m.end - p;
}

// Dynamic-section pointers may already have been relocated by the loader; accept both forms.
std::uintptr_t dyn_address(const ModuleRange& m, ElfW(Addr) value) {
    const auto v = static_cast<std::uintptr_t>(value);
    // A value already inside the module is taken as relocated; otherwise the bias is added and the
    // sum tested. Zero means that neither form fits, and the table then counts as absent.
    if (v >= m.base && v < m.end) return v;
    const std::uintptr_t relocated = m.bias + v;
    if (relocated >= m.base && relocated < m.end) return relocated;
    return 0;
}

#if defined(__x86_64__)
// Jump slots hold the targets of calls through the procedure linkage table; the other kind holds
// addresses the code loads from the global offset table.
constexpr std::uint32_t kJumpSlot = R_X86_64_JUMP_SLOT;
constexpr std::uint32_t kGlobDat = R_X86_64_GLOB_DAT;
#elif defined(__aarch64__)
constexpr std::uint32_t kJumpSlot = R_AARCH64_JUMP_SLOT;
constexpr std::uint32_t kGlobDat = R_AARCH64_GLOB_DAT;
#else
#error "import slots: unsupported machine"
#endif

// Page protection of the mapping holding `address`, read from /proc/self/maps; -1 if unknown.
int protection_of(std::uintptr_t address) {
    FILE* f = std::fopen("/proc/self/maps", "re");
    if (f == nullptr) return -1;
    char line[512];
    int prot = -1;
    while (std::fgets(line, sizeof line, f) != nullptr) {
        unsigned long lo = 0, hi = 0;
        char perms[5] = {};
        // Passes over text that does not begin with a range and permissions, such as the remainder
        // of a path too long for the buffer.
        if (std::sscanf(line, "%lx-%lx %4s", &lo, &hi, perms) != 3) continue;
        if (address < lo || address >= hi) continue;
        // PROT_NONE is 0, so a mapping without any access is still distinct from the -1 for an
        // unknown address.
        prot = PROT_NONE;
        if (perms[0] == 'r') prot |= PROT_READ;
        if (perms[1] == 'w') prot |= PROT_WRITE;
        if (perms[2] == 'x') prot |= PROT_EXEC;
        break;
    }
    std::fclose(f);
    return prot;
}

}  // namespace

std::optional<ModuleRange> main_executable_module() {
    Search s{Search::Kind::Main, {}, 0, std::nullopt, true};
    dl_iterate_phdr(visit, &s);
    return s.found;
}

std::optional<ModuleRange> find_module_by_name(std::string_view name) {
    if (name.empty()) return std::nullopt;
    Search s{Search::Kind::Name, name, 0, std::nullopt, true};
    dl_iterate_phdr(visit, &s);
    return s.found;
}

std::optional<ModuleRange> module_containing(const void* address) {
    Search s{Search::Kind::Address, {}, reinterpret_cast<std::uintptr_t>(address), std::nullopt, true};
    dl_iterate_phdr(visit, &s);
    return s.found;
}

bool image_header_valid(const ModuleRange& module) {
    // The whole header must lie in the range before any of it is read.
    if (!inside(module, module.base, sizeof(ElfW(Ehdr)))) return false;
    const auto* eh = reinterpret_cast<const ElfW(Ehdr)*>(module.base);
    if (std::memcmp(eh->e_ident, ELFMAG, SELFMAG) != 0) return false;
#if defined(__LP64__)
    return eh->e_ident[EI_CLASS] == ELFCLASS64;
#else
    return eh->e_ident[EI_CLASS] == ELFCLASS32;
#endif
}

void* loaded_library_symbol(std::string_view library_name, const char* symbol) {
    const std::optional<ModuleRange> m = find_module_by_name(library_name);
    if (!m || m->path.empty()) return nullptr;
    // RTLD_NOLOAD yields a handle only for a library that is already loaded, so asking for a
    // symbol never brings one in. That handle is released again before returning, so the address
    // is good only while something else keeps the library loaded.
    void* handle = ::dlopen(m->path.c_str(), RTLD_LAZY | RTLD_NOLOAD);
    if (handle == nullptr) return nullptr;
    void* fn = ::dlsym(handle, symbol);
    ::dlclose(handle);
    return fn;
}

bool pin_module_containing(const void* address) {
    Dl_info info{};
    if (::dladdr(address, &info) == 0 || info.dli_fname == nullptr) return false;
    // dladdr confirms that the address belongs to a loaded object; the module's path is then taken
    // from the loader's own list, so that dlopen is given the name it was loaded under.
    const std::optional<ModuleRange> m = module_containing(address);
    if (!m) return false;
    if (m->path.empty()) return true;  // the main program is never unloaded
    // RTLD_NODELETE on an already loaded object keeps it loaded; the reference is kept on purpose.
    return ::dlopen(m->path.c_str(), RTLD_LAZY | RTLD_NOLOAD | RTLD_NODELETE) != nullptr;
}

void** find_import_slot(const ModuleRange& module, std::string_view symbol) {
    if (symbol.empty() || module.end <= module.base) return nullptr;
    if (!image_header_valid(module)) return nullptr;
    const auto* eh = reinterpret_cast<const ElfW(Ehdr)*>(module.base);
    // The table is indexed as an array of this structure, so the entry size has to agree.
    if (eh->e_phentsize != sizeof(ElfW(Phdr))) return nullptr;
    // e_phoff is an offset in the file. It works from base because the segment mapped there begins
    // with the file's header, which image_header_valid has just confirmed.
    const std::uintptr_t phdrs = module.base + eh->e_phoff;
    if (!inside(module, phdrs, static_cast<std::size_t>(eh->e_phnum) * sizeof(ElfW(Phdr)))) return nullptr;

    // The dynamic section.
    std::uintptr_t dynamic = 0;
    std::size_t dynamic_size = 0;
    for (unsigned i = 0; i < eh->e_phnum; ++i) {
        const auto* ph = reinterpret_cast<const ElfW(Phdr)*>(phdrs) + i;
        if (ph->p_type == PT_DYNAMIC) {
            dynamic = module.bias + ph->p_vaddr;
            dynamic_size = ph->p_memsz;
        }
    }
    if (dynamic == 0 || !inside(module, dynamic, dynamic_size)) return nullptr;

    std::uintptr_t symtab = 0, strtab = 0, jmprel = 0, rela = 0;
    // The entry sizes start at the expected values, so a module that omits these tags passes the
    // check below, while one that states another size is rejected.
    std::size_t strsz = 0, pltrelsz = 0, relasz = 0, syment = sizeof(ElfW(Sym)), relaent = sizeof(ElfW(Rela));
    long pltrel = 0;
    const auto* dyn = reinterpret_cast<const ElfW(Dyn)*>(dynamic);
    const std::size_t count = dynamic_size / sizeof(ElfW(Dyn));
    // Tags come in no fixed order, so all of them are collected before any table is used. The walk
    // ends at DT_NULL or at the end of the segment.
    for (std::size_t i = 0; i < count && dyn[i].d_tag != DT_NULL; ++i) {
        switch (dyn[i].d_tag) {
            case DT_SYMTAB: symtab = dyn_address(module, dyn[i].d_un.d_ptr); break;
            case DT_STRTAB: strtab = dyn_address(module, dyn[i].d_un.d_ptr); break;
            case DT_STRSZ: strsz = dyn[i].d_un.d_val; break;
            case DT_SYMENT: syment = dyn[i].d_un.d_val; break;
            case DT_JMPREL: jmprel = dyn_address(module, dyn[i].d_un.d_ptr); break;
            case DT_PLTRELSZ: pltrelsz = dyn[i].d_un.d_val; break;
            case DT_PLTREL: pltrel = static_cast<long>(dyn[i].d_un.d_val); break;
            case DT_RELA: rela = dyn_address(module, dyn[i].d_un.d_ptr); break;
            case DT_RELASZ: relasz = dyn[i].d_un.d_val; break;
            case DT_RELAENT: relaent = dyn[i].d_un.d_val; break;
            default: break;
        }
    }
    // The symbol table has no size tag, so only its address is tested here; scan checks each
    // symbol's own address instead.
    if (symtab == 0 || strtab == 0 || strsz == 0 || syment != sizeof(ElfW(Sym)) ||
        relaent != sizeof(ElfW(Rela)) || !inside(module, strtab, strsz)) {
        return nullptr;
    }

    // Returns the first slot whose relocation has the wanted type and names the symbol. An entry
    // that fails a check is skipped, and the search goes on with the next.
    auto scan = [&](std::uintptr_t table, std::size_t size, std::uint32_t wanted) -> void** {
        if (table == 0 || size == 0 || !inside(module, table, size)) return nullptr;
        const auto* rel = reinterpret_cast<const ElfW(Rela)*>(table);
        for (std::size_t i = 0; i < size / sizeof(ElfW(Rela)); ++i) {
            if (ELF64_R_TYPE(rel[i].r_info) != wanted) continue;
            const std::size_t index = ELF64_R_SYM(rel[i].r_info);
            // Index 0 is the reserved undefined symbol, which has no name.
            if (index == 0) continue;
            const std::uintptr_t sym_address = symtab + index * sizeof(ElfW(Sym));
            // The first test catches an address that wrapped round.
            if (sym_address < symtab || !inside(module, sym_address, sizeof(ElfW(Sym)))) continue;
            const auto* sym = reinterpret_cast<const ElfW(Sym)*>(sym_address);
            if (sym->st_name >= strsz) continue;
            const char* name = reinterpret_cast<const char*>(strtab + sym->st_name);
            const std::size_t room = strsz - sym->st_name;
            const std::size_t len = ::strnlen(name, room);
            // A length equal to the room left means no terminator was found inside the string
            // table, so the name is not used.
            if (len == room || std::string_view(name, len) != symbol) continue;
            // r_offset is an address as written in the file, so it needs the bias and not base.
            const std::uintptr_t slot = module.bias + rel[i].r_offset;
            if (slot % sizeof(void*) != 0 || !inside(module, slot, sizeof(void*))) continue;
            return reinterpret_cast<void**>(slot);
        }
        return nullptr;
    };

    // The jump slot table may hold either relocation layout, and it is read only if the module
    // declares the one scan understands. It is searched first, so a symbol with both kinds of slot
    // yields its jump slot.
    if (pltrel == DT_RELA) {
        if (void** slot = scan(jmprel, pltrelsz, kJumpSlot)) return slot;
    }
    return scan(rela, relasz, kGlobDat);
}

// expected should be the value just read from the slot: under lazy binding it may still point at
// the resolver stub instead of the function. If the loader or another thread changes the slot in
// between, nothing is written and the result is false.
bool swap_import_slot(void** slot, void* expected, void* desired) {
    if (slot == nullptr) return false;
    const auto address = reinterpret_cast<std::uintptr_t>(slot);
    const long page = ::sysconf(_SC_PAGESIZE);
    // The page size is a power of two, so the mask clears the offset in the page: 0x5012f8 with
    // 4096 byte pages gives 0x501000.
    const std::uintptr_t page_start = address & ~static_cast<std::uintptr_t>(page - 1);
    // A slot never straddles pages: it is 8-byte aligned.
    const int old_prot = protection_of(address);
    // Without knowing the old protection it could not be restored, so the slot is left alone.
    if (old_prot < 0) return false;
    const bool writable = (old_prot & PROT_WRITE) != 0;
    if (!writable &&
        ::mprotect(reinterpret_cast<void*>(page_start), static_cast<std::size_t>(page),
                   PROT_READ | PROT_WRITE) != 0) {
        return false;
    }
    void* want = expected;
    // One atomic exchange means a thread calling through the slot meanwhile sees either the old or
    // the new pointer, not a mixture.
    const bool swapped = __atomic_compare_exchange_n(slot, &want, desired, false, __ATOMIC_SEQ_CST,
                                                     __ATOMIC_SEQ_CST);
    // Runs whether or not the exchange succeeded, so a page that was read-only before the call
    // gets its old protection back.
    if (!writable) {
        ::mprotect(reinterpret_cast<void*>(page_start), static_cast<std::size_t>(page), old_prot);
    }
    return swapped;
}

}  // namespace VekMP::Platform
