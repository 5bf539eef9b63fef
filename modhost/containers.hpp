// Engine containers with the engine's memory layouts: TArray (and the untyped FScriptArray),
// FString (UTF-16, count includes the terminator), FText, and the sparse-array based
// FScriptSet / FScriptMap that back TSet and TMap properties.
#pragma once

#include <cstring>
#include <new>
#include <type_traits>
#include <utility>

#include "modhost/types.hpp"

namespace RC::Unreal {

// {Data, ArrayNum, ArrayMax}: 16 bytes.
struct FScriptArray {
    void* Data = nullptr;
    int32 ArrayNum = 0;
    int32 ArrayMax = 0;

    void* GetData() const { return Data; }
    int32 Num() const { return ArrayNum; }
    int32 Max() const { return ArrayMax; }
    bool IsValidIndex(int32 i) const { return i >= 0 && i < ArrayNum; }
    // Grows by count elements (uninitialised, zeroed); returns the first new index.
    int32 Add(int32 count, int32 element_size);
    void Reserve(int32 count, int32 element_size);
    // Removes elements (no destructors run) and closes the gap.
    void Remove(int32 index, int32 count, int32 element_size);
    void Empty();
};
static_assert(sizeof(FScriptArray) == 16);

template <class T>
class TArray {
public:
    TArray() = default;
    TArray(const TArray& other) { *this = other; }
    TArray(TArray&& other) noexcept { swap(other); }
    ~TArray() {
        Empty();
        FMemory::Free(Data);
    }
    TArray& operator=(const TArray& other) {
        if (this != &other) {
            Empty();
            Reserve(other.ArrayNum);
            for (int32 i = 0; i < other.ArrayNum; ++i) Add(other.Data[i]);
        }
        return *this;
    }
    TArray& operator=(TArray&& other) noexcept {
        if (this != &other) {
            TArray tmp(std::move(other));
            swap(tmp);
        }
        return *this;
    }

    int32 Num() const { return ArrayNum; }
    int32 Max() const { return ArrayMax; }
    T* GetData() { return Data; }
    const T* GetData() const { return Data; }
    bool IsValidIndex(int32 i) const { return i >= 0 && i < ArrayNum; }
    T& operator[](int32 i) { return Data[i]; }
    const T& operator[](int32 i) const { return Data[i]; }
    T* begin() { return Data; }
    T* end() { return Data + ArrayNum; }
    const T* begin() const { return Data; }
    const T* end() const { return Data + ArrayNum; }

    void Reserve(int32 count) {
        if (count <= ArrayMax) return;
        T* fresh = static_cast<T*>(FMemory::Malloc(sizeof(T) * static_cast<std::size_t>(count), alignof(T) < 16 ? 16 : alignof(T)));
        for (int32 i = 0; i < ArrayNum; ++i) {
            new (fresh + i) T(std::move(Data[i]));
            Data[i].~T();
        }
        FMemory::Free(Data);
        Data = fresh;
        ArrayMax = count;
    }
    template <class... Args>
    int32 Emplace(Args&&... args) {
        if (ArrayNum == ArrayMax) Reserve(ArrayMax < 4 ? 4 : ArrayMax * 2);
        new (Data + ArrayNum) T(std::forward<Args>(args)...);
        return ArrayNum++;
    }
    int32 Add(const T& value) { return Emplace(value); }
    int32 Add(T&& value) { return Emplace(std::move(value)); }
    void RemoveAt(int32 index) {
        if (!IsValidIndex(index)) return;
        for (int32 i = index; i + 1 < ArrayNum; ++i) Data[i] = std::move(Data[i + 1]);
        Data[--ArrayNum].~T();
    }
    void Empty() {
        for (int32 i = 0; i < ArrayNum; ++i) Data[i].~T();
        ArrayNum = 0;
    }

private:
    void swap(TArray& other) noexcept {
        std::swap(Data, other.Data);
        std::swap(ArrayNum, other.ArrayNum);
        std::swap(ArrayMax, other.ArrayMax);
    }
    T* Data = nullptr;
    int32 ArrayNum = 0;
    int32 ArrayMax = 0;
};
static_assert(sizeof(TArray<int>) == 16);

// UTF-16 engine string: {Data, ArrayNum (characters + terminator, 0 when empty), ArrayMax}.
class FString {
public:
    FString() = default;
    FString(const TCHAR* text);
    FString(StringViewType text);
    FString(const FString& other);
    FString(FString&& other) noexcept;
    FString& operator=(const FString& other);
    FString& operator=(FString&& other) noexcept;
    ~FString();

    // The characters, never null ("" when empty).
    const TCHAR* operator*() const { return Data != nullptr ? Data : u""; }
    int32 Len() const { return ArrayNum > 0 ? ArrayNum - 1 : 0; }
    bool IsEmpty() const { return Len() == 0; }
    StringType ToStdString() const { return StringType(**this, static_cast<std::size_t>(Len())); }
    StringViewType View() const { return StringViewType(**this, static_cast<std::size_t>(Len())); }
    TCHAR* GetCharArray() { return Data; }
    int32 GetArrayNum() const { return ArrayNum; }
    int32 GetArrayMax() const { return ArrayMax; }
    // Case-insensitive like the engine's FString comparison.
    bool Equals(const FString& other, bool case_sensitive = false) const;
    bool operator==(const FString& other) const { return Equals(other); }
    void Empty();

private:
    void Assign(StringViewType text);
    TCHAR* Data = nullptr;
    int32 ArrayNum = 0;
    int32 ArrayMax = 0;
};
static_assert(sizeof(FString) == 16);

uint32 HashStringCaseInsensitive(StringViewType text);

// Localised text: a shared reference to its text data and flags (24 bytes).
class FText {
public:
    FText();
    explicit FText(StringViewType text);
    explicit FText(const FString& text);
    FText(const FText& other);
    FText(FText&& other) noexcept;
    FText& operator=(const FText& other);
    FText& operator=(FText&& other) noexcept;
    ~FText();

    // The display string (after the engine's display transform, see Engine::set_text_display_transform).
    FString ToString() const;
    StringType SourceString() const;
    bool IdenticalTo(const FText& other) const;
    static int32 StaticSize() { return static_cast<int32>(sizeof(FText)); }

    struct Data;

private:
    Data* TextData = nullptr;
    [[maybe_unused]] void* SharedReferenceCount = nullptr;
    uint32 Flags = 0;
};
static_assert(sizeof(FText) == 24);

// Sparse array behind TSet/TMap: elements with free-list holes and an allocation bit array.
struct FScriptBitArray {
    uint32 InlineData[4] = {};
    uint32* SecondaryData = nullptr;
    int32 NumBits = 0;
    int32 MaxBits = 0;

    const uint32* Words() const { return SecondaryData != nullptr ? SecondaryData : InlineData; }
    uint32* Words() { return SecondaryData != nullptr ? SecondaryData : InlineData; }
    bool Get(int32 index) const { return (Words()[index / 32] >> (index % 32)) & 1u; }
    void Set(int32 index, bool value);
    void Add(bool value);
    void Empty();
};
static_assert(sizeof(FScriptBitArray) == 32);

struct FScriptSparseArray {
    FScriptArray Data;
    FScriptBitArray AllocationFlags;
    int32 FirstFreeIndex = INDEX_NONE;
    int32 NumFreeIndices = 0;

    int32 Num() const { return Data.ArrayNum - NumFreeIndices; }
    int32 GetMaxIndex() const { return Data.ArrayNum; }
    bool IsAllocated(int32 index) const { return index >= 0 && index < Data.ArrayNum && AllocationFlags.Get(index); }
};
static_assert(sizeof(FScriptSparseArray) == 56);

// Element of a set: the value, then HashNextId and HashIndex (int32 each).
struct FScriptSetLayout {
    int32 HashNextIdOffset = 0;
    int32 HashIndexOffset = 0;
    int32 Size = 0;
    int32 Alignment = 4;
};
struct FScriptMapLayout {
    int32 ValueOffset = 0;
    FScriptSetLayout SetLayout;
};

struct FScriptSet {
    FScriptSparseArray Elements;
    int32 HashInline = INDEX_NONE;  // bucket storage when HashSize is 1
    int32 HashPad = 0;
    int32* HashSecondary = nullptr;  // bucket storage when HashSize is above 1
    int32 HashSize = 0;
    int32 Pad = 0;

    const int32* Buckets() const { return HashSecondary != nullptr ? HashSecondary : &HashInline; }
    int32* Buckets() { return HashSecondary != nullptr ? HashSecondary : &HashInline; }
    int32 Num() const { return Elements.Num(); }
    int32 GetMaxIndex() const { return Elements.GetMaxIndex(); }
    bool IsValidIndex(int32 index) const { return Elements.IsAllocated(index); }

    static FScriptSetLayout GetScriptLayout(int32 element_size, int32 element_alignment);
    // Buckets for a number of hashed elements: 1 below 4 elements, else the power of two
    // at or above count / 2 + 8.
    static int32 GetNumberOfHashBuckets(int32 num_hashed_elements);
};
static_assert(sizeof(FScriptSet) == 80);

struct FScriptMap {
    FScriptSet Pairs;
    int32 Num() const { return Pairs.Num(); }
    static FScriptMapLayout GetScriptLayout(int32 key_size, int32 key_alignment, int32 value_size, int32 value_alignment);
};
static_assert(sizeof(FScriptMap) == 80);

}  // namespace RC::Unreal
