/*
 * Provides process-wide basics: memory allocation, ASCII case folding, the name table behind
 * FName, and the command line text. Constructing an FName first checks a small cache of the
 * calling thread, then the shared table under its lock, and adds an entry only when asked to. A
 * name holds just an index, so turning it back into text takes the same lock.
 */
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "modhost/mod.hpp"
#include "modhost/name.hpp"
#include "modhost/object_system.hpp"

namespace RC::Unreal {

int32 Version::Major = 5;
int32 Version::Minor = 1;

void RaiseStructuredException(const void* address, const char* reason, uint32 code) {
    throw FStructuredException{code, address, reason};
}

// Size 0 becomes 1, so success gives a real block. aligned_alloc gets a multiple of the alignment:
// 100 bytes at 64 become 128. Free releases blocks from either path.
void* FMemory::Malloc(std::size_t size, std::size_t alignment) {
    if (size == 0) size = 1;
    if (alignment <= alignof(std::max_align_t)) return std::malloc(size);
    return std::aligned_alloc(alignment, (size + alignment - 1) / alignment * alignment);
}

void* FMemory::Realloc(void* ptr, std::size_t size, std::size_t alignment) {
    if (alignment <= alignof(std::max_align_t)) return std::realloc(ptr, size == 0 ? 1 : size);
    // std::realloc guarantees only the default alignment, so a moved block could lose a stricter
    // one.
    throw FEngineError("FMemory::Realloc: over-aligned reallocation");
}

void FMemory::Free(void* ptr) { std::free(ptr); }

// Rounds up to the granule: 20 gives 32 at the minimum of 16, and 100 gives 128 at alignment 64.
std::size_t FMemory::QuantizeSize(std::size_t size, std::size_t alignment) {
    const std::size_t granule = alignment < 16 ? 16 : alignment;
    return (size + granule - 1) / granule * granule;
}

StringType FoldCase(StringViewType text) {
    StringType out(text);
    for (auto& c : out) {
        if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
    }
    return out;
}

namespace {
// Sized from the start for a level's objects, so making names for hours never stalls a tick
// growing the table.
struct NameTable {
    NameTable() {
        entries.reserve(kLevelObjects);
        by_folded.reserve(kLevelObjects);
        // Index 0 belongs to None, which leaves 0 free to mark an unused entry in recent_names.
        entries.emplace_back(u"None");
        by_folded.emplace(u"none", 0);
    }
    std::mutex lock;
    std::vector<StringType> entries;
    std::unordered_map<StringType, uint32, FoldedHash, FoldedEqual> by_folded;
};
NameTable& names() {
    static auto* table = new NameTable();  // lives as long as the process
    return *table;
}
}  // namespace

namespace {
// Texts already looked up, direct-mapped by where they are (mostly literals) and compared by
// content: an entry of the table never changes its index.
struct RecentName {
    const char16_t* where;
    uint32 size;
    uint32 index;
    char16_t text[28];
};
constexpr std::size_t kRecentNames = 512;  // a power of two
thread_local RecentName recent_names[kRecentNames];
}  // namespace

FName::FName(StringViewType text, EFindName find_type) {
    const std::uint64_t mixed = reinterpret_cast<std::uintptr_t>(text.data()) * 0x9E3779B97F4A7C15ull ^ text.size();
    // The shift leaves 9 bits, 0 to 511, matching kRecentNames; a larger table needs a smaller
    // shift to be used in full.
    RecentName& recent = recent_names[static_cast<std::size_t>(mixed >> 55) & (kRecentNames - 1)];
    const std::size_t bytes = text.size() * sizeof(char16_t);
    // The characters are compared too, because the buffer at this address may have been reused.
    // Equal sizes keep memcmp inside recent.text, as longer texts aren't remembered.
    if (recent.where == text.data() && recent.size == text.size() && recent.index != 0 &&
        std::memcmp(recent.text, text.data(), bytes) == 0) {
        ComparisonIndex = recent.index;
        return;
    }
    const auto remember = [&] {
        if (text.size() > std::size(recent.text) || text.empty()) return;
        recent.where = text.data();
        recent.size = static_cast<uint32>(text.size());
        recent.index = ComparisonIndex;
        std::memcpy(recent.text, text.data(), bytes);
    };
    auto& t = names();
    std::lock_guard guard(t.lock);
    auto it = t.by_folded.find(text);
    if (it != t.by_folded.end()) {
        ComparisonIndex = it->second;
        remember();
        return;
    }
    // A failed find isn't remembered, so a later add of the same text takes effect.
    if (find_type != FNAME_Add || text.empty()) return;
    ComparisonIndex = static_cast<uint32>(t.entries.size());
    t.entries.emplace_back(text);
    // The entry keeps the first spelling and the key is folded: after "Door" is added, "door" gets
    // its index and prints as "Door".
    t.by_folded.emplace(FoldCase(text), ComparisonIndex);
    remember();
}

FName::FName(const TCHAR* text, EFindName find_type)
    : FName(text != nullptr ? StringViewType(text) : StringViewType(), find_type) {}

void FName::AppendString(StringType& out) const {
    auto& t = names();
    std::lock_guard guard(t.lock);
    out += ComparisonIndex < t.entries.size() ? StringViewType(t.entries[ComparisonIndex]) : StringViewType(u"None");
}

// Returns a copy made under the lock, since an add on another thread may reallocate entries.
StringType FName::ToString() const {
    auto& t = names();
    std::lock_guard guard(t.lock);
    if (ComparisonIndex >= t.entries.size()) return u"None";
    return t.entries[ComparisonIndex];
}

uint32 FName::TableSize() {
    auto& t = names();
    std::lock_guard guard(t.lock);
    return static_cast<uint32>(t.entries.size());
}

}  // namespace RC::Unreal

namespace RC {

namespace {
StringType& command_line() {
    static auto* text = new StringType();
    return *text;
}
}  // namespace

CppUserModBase::CppUserModBase() = default;
CppUserModBase::~CppUserModBase() = default;

const char16_t* GetCommandLineW() { return command_line().c_str(); }
// Pointers from earlier GetCommandLineW calls must not be kept across this.
void SetCommandLine(StringViewType text) { command_line() = StringType(text); }

}  // namespace RC
