// Basic types of the engine stand-in: integer aliases, object and property flags, faults.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace RC {
using StringType = std::u16string;
using StringViewType = std::u16string_view;
}  // namespace RC

namespace RC::Unreal {

using int8 = std::int8_t;
using int16 = std::int16_t;
using int32 = std::int32_t;
using int64 = std::int64_t;
using uint8 = std::uint8_t;
using uint16 = std::uint16_t;
using uint32 = std::uint32_t;
using uint64 = std::uint64_t;
using TCHAR = char16_t;

constexpr int32 INDEX_NONE = -1;

enum EObjectFlags : int32 {
    RF_NoFlags = 0,
    RF_Public = 0x1,
    RF_Standalone = 0x2,
    RF_MarkAsNative = 0x4,
    RF_Transactional = 0x8,
    RF_ClassDefaultObject = 0x10,
    RF_ArchetypeObject = 0x20,
    RF_Transient = 0x40,
    RF_MarkAsRootSet = 0x80,
    RF_BeginDestroyed = 0x8000,
    RF_FinishDestroyed = 0x10000,
    RF_MirroredGarbage = 0x40000000,
};
constexpr EObjectFlags operator|(EObjectFlags a, EObjectFlags b) {
    return static_cast<EObjectFlags>(static_cast<int32>(a) | static_cast<int32>(b));
}
constexpr EObjectFlags operator&(EObjectFlags a, EObjectFlags b) {
    return static_cast<EObjectFlags>(static_cast<int32>(a) & static_cast<int32>(b));
}

// Flags of an object-array slot.
enum class EInternalObjectFlags : int32 {
    None = 0,
    Native = 1 << 25,  // created with the native content: never collected
    Unreachable = 1 << 28,
    PendingKill = 1 << 29,
    RootSet = 1 << 30,
};

enum EFindName : int32 { FNAME_Find = 0, FNAME_Add = 1 };

enum class EEndPlayReason : int32 { Destroyed = 0, LevelTransition = 1, EndPlayInEditor = 2, RemovedFromWorld = 3, Quit = 4 };

enum class LoopAction { Continue, Break };

using EPropertyFlags = uint64;
constexpr EPropertyFlags CPF_None = 0;
constexpr EPropertyFlags CPF_Edit = 0x1;
constexpr EPropertyFlags CPF_ConstParm = 0x2;
constexpr EPropertyFlags CPF_BlueprintVisible = 0x4;
constexpr EPropertyFlags CPF_Parm = 0x80;
constexpr EPropertyFlags CPF_OutParm = 0x100;
constexpr EPropertyFlags CPF_ZeroConstructor = 0x200;
constexpr EPropertyFlags CPF_ReturnParm = 0x400;
constexpr EPropertyFlags CPF_ReferenceParm = 0x8000000;

constexpr uint32 EXCEPTION_ACCESS_VIOLATION = 0xC0000005u;

// A processor fault inside the engine (a read through a stale or foreign pointer, a crashing
// function body). It does not derive from std::exception: code that catches only the host's
// exceptions (std::exception) lets it pass, a catch-all guard (`catch (...)`, the counterpart of a
// structured exception handler that accepts every exception) ends it.
struct FStructuredException {
    uint32 Code = EXCEPTION_ACCESS_VIOLATION;
    const void* Address = nullptr;
    const char* Reason = "";
};

[[noreturn]] void RaiseStructuredException(const void* address, const char* reason,
                                           uint32 code = EXCEPTION_ACCESS_VIOLATION);

// Errors the host reports by throwing (bad arguments, failed lookups that must not be ignored).
class FEngineError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The engine's allocator for container storage.
struct FMemory {
    static void* Malloc(std::size_t size, std::size_t alignment = 16);
    static void* Realloc(void* ptr, std::size_t size, std::size_t alignment = 16);
    static void Free(void* ptr);
    // The bytes an allocation of `size` really gets (the allocator's granularity).
    static std::size_t QuantizeSize(std::size_t size, std::size_t alignment = 16);
};

constexpr int32 AlignUp(int32 value, int32 alignment) {
    return alignment <= 1 ? value : (value + alignment - 1) / alignment * alignment;
}

// The running engine version; set once per run (the sim's --engine-version, or Engine::boot).
struct Version {
    static int32 Major;
    static int32 Minor;
    static bool IsAtLeast(int32 major, int32 minor) { return Major > major || (Major == major && Minor >= minor); }
    static bool IsBelow(int32 major, int32 minor) { return !IsAtLeast(major, minor); }
};

}  // namespace RC::Unreal
