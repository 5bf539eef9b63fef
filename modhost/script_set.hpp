// Engine-side operations on set and map storage (the engine's own code, independent of any mod
// code that walks the same memory by offset).
#pragma once

#include <functional>
#include <vector>

#include "modhost/reflection.hpp"

namespace RC::Unreal {

struct ScriptSetOps {
    using Hasher = std::function<uint32(const void* element)>;
    using Matcher = std::function<bool(const void* element)>;
    using Destroyer = std::function<void(void* element)>;

    static uint8* Element(const FScriptSet& set, const FScriptSetLayout& layout, int32 index);
    static int32 Find(const FScriptSet& set, const FScriptSetLayout& layout, uint32 hash, const Matcher& match);
    // Claims a slot (a free one first, else a new one at the end), zeroed; not yet hashed.
    static int32 AddUninitialized(FScriptSet& set, const FScriptSetLayout& layout);
    // Hashes a new element in, rebuilding the buckets when there are too few for the count.
    static void Link(FScriptSet& set, const FScriptSetLayout& layout, int32 index, uint32 hash, const Hasher& hasher);
    static void Rehash(FScriptSet& set, const FScriptSetLayout& layout, const Hasher& hasher);
    static void RemoveAt(FScriptSet& set, const FScriptSetLayout& layout, int32 index, const Destroyer& destroy);
    static void Empty(FScriptSet& set, const FScriptSetLayout& layout, const Destroyer& destroy);
};

// A map property's value seen through its key and value properties.
class FScriptMapHelper {
public:
    FScriptMapHelper(const FMapProperty* property, void* map);
    int32 Num() const;
    int32 GetMaxIndex() const;
    bool IsValidIndex(int32 index) const;
    uint8* GetPairPtr(int32 index) const;
    uint8* GetKeyPtr(int32 index) const { return GetPairPtr(index); }
    uint8* GetValuePtr(int32 index) const;
    int32 FindMapIndexWithKey(const void* key) const;
    uint8* FindValueFromKey(const void* key) const;
    // The value of the key, adding the pair (key copied, value default) when it is absent.
    uint8* FindOrAdd(const void* key);
    bool RemovePair(const void* key);
    void EmptyValues();
    std::vector<int32> ValidIndices() const;

private:
    const FMapProperty* Property;
    FScriptMap* Map;
};

class FScriptSetHelper {
public:
    FScriptSetHelper(const FSetProperty* property, void* set);
    int32 Num() const;
    bool IsValidIndex(int32 index) const;
    uint8* GetElementPtr(int32 index) const;
    int32 FindElementIndex(const void* element) const;
    int32 AddElement(const void* element);
    bool RemoveElement(const void* element);
    std::vector<int32> ValidIndices() const;

private:
    const FSetProperty* Property;
    FScriptSet* Set;
};

}  // namespace RC::Unreal
