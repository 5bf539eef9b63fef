// Objects and the global object array.
//
// Every object lives in a slot of the object array: the slot holds the object pointer, its internal
// flags (root set, unreachable, pending kill) and a serial number that is handed out on request and
// is new for every occupant. Object memory is never given back while the process lives: after
// collection an object's header stays readable (its slot index and the destroyed flags), the rest
// is poisoned for AddressSanitizer, and the slot is reused with a new serial number.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <vector>

#include "modhost/containers.hpp"
#include "modhost/name.hpp"

namespace RC::Unreal {

class UObject;
class UObjectBase;
class UClass;
class UStruct;
class UFunction;
class FProperty;
class FField;

struct FUObjectItem {
    UObjectBase* Object = nullptr;
    int32 Flags = 0;
    int32 ClusterRootIndex = 0;
    int32 SerialNumber = 0;

    UObject* GetUObject() const;
    int32 GetSerialNumber() const { return SerialNumber; }
    bool HasAnyFlags(EInternalObjectFlags f) const { return (Flags & static_cast<int32>(f)) != 0; }
    void SetFlags(EInternalObjectFlags f) { Flags |= static_cast<int32>(f); }
    void ClearFlags(EInternalObjectFlags f) { Flags &= ~static_cast<int32>(f); }
    bool IsUnreachable() const { return HasAnyFlags(EInternalObjectFlags::Unreachable); }
    bool IsPendingKill() const { return HasAnyFlags(EInternalObjectFlags::PendingKill); }
    bool IsRootSet() const { return HasAnyFlags(EInternalObjectFlags::RootSet); }
    void SetRootSet() { SetFlags(EInternalObjectFlags::RootSet); }
    void UnsetRootSet() { ClearFlags(EInternalObjectFlags::RootSet); }
    // An occupied slot whose object is reachable (and not pending kill unless asked to accept it).
    bool IsValid(bool even_if_pending_kill = false) const {
        return Object != nullptr && !IsUnreachable() && (even_if_pending_kill || !IsPendingKill());
    }
};
static_assert(sizeof(FUObjectItem) == 24);

// Chunks of 65,536 slots that never move, like the engine's chunked array: a slot is found with
// two loads.
class FUObjectArray {
public:
    static constexpr int32 ItemsPerChunk = 65536;
    static constexpr int32 MaxChunks = 1024;

    // The slot at an index, or null outside the array.
    [[gnu::always_inline]] static FUObjectItem* IndexToObject(int32 index) {
        if (index < 0 || index >= NumElements) return nullptr;
        return &Chunks[index / ItemsPerChunk][index % ItemsPerChunk];
    }
    // The slot's serial number; a slot without one gets the next serial number now.
    static int32 AllocateSerialNumber(int32 index);
    static int32 GetObjectArrayNum() { return NumElements; }

private:
    static FUObjectItem* Chunks[MaxChunks];
    static int32 NumElements;
    friend struct ObjectSystem;
};

// Object header, laid out like the engine's (40 bytes: a table pointer, flags, index, class,
// name, outer); reflected property values follow it at their offsets.
class UObjectBase {
public:
    // These check that `this` is the start of an engine object and raise an access-violation fault
    // (FStructuredException) for any other address; a collected object still answers them.
    [[gnu::always_inline]] FUObjectItem* GetObjectItem() const {
        CheckAddress();
        return FUObjectArray::IndexToObject(InternalIndex);
    }
    [[gnu::always_inline]] int32 GetInternalIndex() const {
        CheckAddress();
        return InternalIndex;
    }
    [[gnu::always_inline]] UClass* GetClassPrivate() const {
        CheckAddress();
        return ClassPrivate;
    }
    [[gnu::always_inline]] FName GetNamePrivate() const {
        CheckAddress();
        return NamePrivate;
    }
    [[gnu::always_inline]] UObject* GetOuterPrivate() const {
        CheckAddress();
        return OuterPrivate;
    }
    [[gnu::always_inline]] EObjectFlags GetObjectFlags() const {
        CheckAddress();
        return ObjectFlags;
    }
    bool IsA(const UClass* cls) const;
    template <class T>
    bool IsA() const {
        return IsA(T::StaticClass());
    }

protected:
    // Raises the fault unless `this` is an object start. Most checks are answered inline by a
    // direct-mapped cache of addresses that passed (stored plus one, so the empty entry matches no
    // address, null included); an object start stays one, so an entry never goes stale. The
    // accessors are always inlined, as the engine's plain loads are: the check is a few
    // instructions inline, twice that as a call.
    [[gnu::always_inline]] void CheckAddress() const {
        const auto key = reinterpret_cast<std::uintptr_t>(this);
        if (CheckedStarts[CheckedSlot(key)].load(std::memory_order_relaxed) != key + 1) CheckAddressSlow();
    }
    [[gnu::cold]] void CheckAddressSlow() const;
    static constexpr int CheckedStartBits = 12;
    static constexpr std::size_t CheckedStartCount = std::size_t{1} << CheckedStartBits;
    // Objects of one size sit at a fixed stride in the arena: their low address bits alone would
    // fill a few slots only, so the slot is taken from a multiplicative hash of the address.
    static std::size_t CheckedSlot(std::uintptr_t key) {
        return static_cast<std::size_t>((static_cast<std::uint64_t>(key) * 0x9E3779B97F4A7C15ull) >> (64 - CheckedStartBits));
    }
    static std::atomic<std::uintptr_t> CheckedStarts[CheckedStartCount];

    void* VTableSlot = nullptr;
    EObjectFlags ObjectFlags = RF_NoFlags;
    int32 InternalIndex = INDEX_NONE;
    UClass* ClassPrivate = nullptr;
    FName NamePrivate;
    UObject* OuterPrivate = nullptr;

    friend struct ObjectSystem;
};

class UObject : public UObjectBase {
public:
    static UClass* StaticClass();

    [[gnu::always_inline]] bool HasAnyFlags(EObjectFlags flags) const {
        CheckAddress();
        return (static_cast<int32>(ObjectFlags) & static_cast<int32>(flags)) != 0;
    }
    bool HasAllFlags(EObjectFlags flags) const {
        CheckAddress();
        return (static_cast<int32>(ObjectFlags) & static_cast<int32>(flags)) == static_cast<int32>(flags);
    }
    void SetFlags(EObjectFlags flags);
    void ClearFlags(EObjectFlags flags);

    UClass* GetClass() const { return GetClassPrivate(); }
    UObject* GetOuter() const { return GetOuterPrivate(); }
    FName GetFName() const { return GetNamePrivate(); }
    StringType GetName() const;
    // "Class /Path/To.Object", the path without the outers up to stop_outer.
    StringType GetFullName(const UObject* stop_outer = nullptr) const;
    StringType GetPathName(const UObject* stop_outer = nullptr) const;
    // The world this object belongs to (its first outer that is a World), or null.
    UObject* GetWorld() const;
    UObject* GetOutermost() const;

    // Property lookups by name: own class only, or the class and its supers.
    FProperty* GetPropertyByName(const TCHAR* name) const;
    FProperty* GetPropertyByNameInChain(const TCHAR* name) const;
    // Address of the named property's value inside this object, or null; the type is not looked at.
    void* GetValuePtrByPropertyName(const TCHAR* name);
    void* GetValuePtrByPropertyNameInChain(const TCHAR* name);
    template <class T>
    T* GetValuePtrByPropertyNameInChain(const TCHAR* name) {
        return static_cast<T*>(GetValuePtrByPropertyNameInChain(name));
    }
    UFunction* GetFunctionByName(const TCHAR* name) const;
    UFunction* GetFunctionByNameInChain(const TCHAR* name) const;

    // Runs the function on this object: ProcessEvent pre callbacks, script pre hooks, the body,
    // script post hooks. A body may throw (host exception) or fault (FStructuredException).
    void ProcessEvent(UFunction* function, void* parms);

    // Marks the object as garbage; the next collection destroys it unless it is rooted.
    void MarkAsGarbage();
    bool IsGarbage() const;
};

inline UObject* FUObjectItem::GetUObject() const { return static_cast<UObject*>(Object); }

// {ObjectIndex, ObjectSerialNumber}; unset: index -1, serial 0.
class FWeakObjectPtr {
public:
    FWeakObjectPtr() = default;
    FWeakObjectPtr(const UObject* object) { *this = object; }
    FWeakObjectPtr& operator=(const UObject* object);
    // The object when its slot still carries the serial and the object is valid, else null.
    UObject* Get() const;
    bool IsValid() const { return Get() != nullptr; }
    void Reset() {
        ObjectIndex = INDEX_NONE;
        ObjectSerialNumber = 0;
    }
    int32 GetObjectIndex() const { return ObjectIndex; }
    int32 GetSerialNumber() const { return ObjectSerialNumber; }
    bool operator==(const FWeakObjectPtr& o) const { return ObjectIndex == o.ObjectIndex && ObjectSerialNumber == o.ObjectSerialNumber; }

private:
    int32 ObjectIndex = INDEX_NONE;
    int32 ObjectSerialNumber = 0;
};
static_assert(sizeof(FWeakObjectPtr) == 8);

// Views of common engine classes (no state of their own).
struct FVector;
struct FRotator;
struct FHitResult;
class AActor : public UObject {
public:
    static UClass* StaticClass();
    // The host's actor helpers (see actor.hpp).
    bool K2_SetActorLocation(const FVector& location, bool sweep, FHitResult& hit, bool teleport);
    bool K2_SetActorRotation(const FRotator& rotation, bool teleport_physics);
    FVector K2_GetActorLocation();
    FRotator K2_GetActorRotation();
    FVector GetActorForwardVector();
    void SetActorHiddenInGame(bool hidden);
    void SetActorEnableCollision(bool enable);
    void SetActorTickEnabled(bool enabled);
};
class UEngine : public UObject {};
class UWorld : public UObject {
public:
    static UClass* StaticClass();
    // Spawns an actor of the class into this world at the location and rotation (null: zero);
    // null when the engine cannot spawn it there.
    AActor* SpawnActor(UClass* cls, const FVector* location, const FRotator* rotation);
};

}  // namespace RC::Unreal
