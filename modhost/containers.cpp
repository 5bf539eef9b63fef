/*
 * Implements the engine-layout containers on raw memory from FMemory. FScriptArray grows and
 * closes gaps by moving bytes, and FScriptSet builds on it: elements sit in a sparse array, a bit
 * array tells live slots from holes, and buckets chain the live ones by index. ScriptSetOps knows
 * no element type, so callers pass a layout plus hash, match and destroy callbacks, which the map
 * and set helpers take from their properties. An insertion runs in a fixed order: find, take a
 * slot, construct the value, link it into its bucket. FString has its own buffer, while copies of
 * an FText share one counted block.
 */
#include <algorithm>
#include <atomic>
#include <cstring>

#include "modhost/engine.hpp"
#include "modhost/script_set.hpp"

namespace RC::Unreal {

// Returns the old count, which is the index of the first new element. ArrayNum is raised last, so
// a throw from Reserve leaves the array unchanged.
int32 FScriptArray::Add(int32 count, int32 element_size) {
    if (count < 0) throw FEngineError("FScriptArray::Add: negative count");
    int32 old = ArrayNum;
    if (count == 0) return old;
    Reserve(ArrayNum + count, element_size);
    std::memset(static_cast<uint8*>(Data) + static_cast<std::size_t>(old) * element_size, 0,
                static_cast<std::size_t>(count) * element_size);
    ArrayNum += count;
    return old;
}

// Grows by half, but at least to 4 and to count: from 0 a request for 1 gives 4, then 5 gives 6
// and 7 gives 9. Elements move as raw bytes, so pointers into the array must be taken again
// afterwards.
void FScriptArray::Reserve(int32 count, int32 element_size) {
    if (count <= ArrayMax) return;
    int32 grown = std::max(count, ArrayMax < 4 ? 4 : ArrayMax + ArrayMax / 2);
    void* fresh = FMemory::Realloc(Data, static_cast<std::size_t>(grown) * element_size);
    // Data is replaced only after this check, since a failed realloc leaves the old block
    // allocated and still owned here.
    if (fresh == nullptr) throw FEngineError("FScriptArray: out of memory");
    Data = fresh;
    ArrayMax = grown;
}

// With 5 elements, Remove(1, 2) moves the 2 elements at index 3 down to index 1 and leaves 3.
// Capacity stays as it was.
void FScriptArray::Remove(int32 index, int32 count, int32 element_size) {
    if (index < 0 || count < 0 || index + count > ArrayNum) throw FEngineError("FScriptArray::Remove: out of range");
    if (count == 0) return;
    auto* base = static_cast<uint8*>(Data);
    std::memmove(base + static_cast<std::size_t>(index) * element_size, base + static_cast<std::size_t>(index + count) * element_size,
                 static_cast<std::size_t>(ArrayNum - index - count) * element_size);
    ArrayNum -= count;
}

void FScriptArray::Empty() {
    FMemory::Free(Data);
    Data = nullptr;
    ArrayNum = 0;
    ArrayMax = 0;
}

// FString

FString::FString(const TCHAR* text) { Assign(text != nullptr ? StringViewType(text) : StringViewType()); }
FString::FString(StringViewType text) { Assign(text); }
FString::FString(const FString& other) { Assign(other.View()); }
// The source is left a valid empty string, so its destructor has no buffer to free.
FString::FString(FString&& other) noexcept
    : Data(std::exchange(other.Data, nullptr)), ArrayNum(std::exchange(other.ArrayNum, 0)), ArrayMax(std::exchange(other.ArrayMax, 0)) {}
FString& FString::operator=(const FString& other) {
    if (this != &other) Assign(other.View());
    return *this;
}
FString& FString::operator=(FString&& other) noexcept {
    if (this != &other) {
        Empty();
        Data = std::exchange(other.Data, nullptr);
        ArrayNum = std::exchange(other.ArrayNum, 0);
        ArrayMax = std::exchange(other.ArrayMax, 0);
    }
    return *this;
}
FString::~FString() { Empty(); }

void FString::Assign(StringViewType text) {
    StringType copy(text);  // text may point into our own buffer
    Empty();
    // Empty text is stored as null Data with ArrayNum 0, not as a lone terminator.
    if (copy.empty()) return;
    int32 n = static_cast<int32>(copy.size()) + 1;
    Data = static_cast<TCHAR*>(FMemory::Malloc(sizeof(TCHAR) * static_cast<std::size_t>(n)));
    std::memcpy(Data, copy.data(), sizeof(TCHAR) * copy.size());
    Data[n - 1] = u'\0';
    ArrayNum = n;
    ArrayMax = n;
}

void FString::Empty() {
    FMemory::Free(Data);
    Data = nullptr;
    ArrayNum = 0;
    ArrayMax = 0;
}

// Folding changes only A to Z, so accented letters still differ by case.
bool FString::Equals(const FString& other, bool case_sensitive) const {
    if (case_sensitive) return View() == other.View();
    return FoldCase(View()) == FoldCase(other.View());
}

// Folds A to Z just as FoldCase does, so strings that Equals treats as the same by default get the
// same hash. The two foldings must change together.
uint32 HashStringCaseInsensitive(StringViewType text) {
    uint32 h = 2166136261u;
    for (char16_t c : text) {
        if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
        h = (h ^ static_cast<uint32>(c)) * 16777619u;
    }
    return h;
}

// FText

struct FText::Data {
    // Starts at 1 for the FText that creates the block; each copy of that text adds one.
    std::atomic<int32> References{1};
    StringType Text;
};

namespace {
// Allocated once and not destroyed, so it stays usable while other static objects are torn down.
std::function<StringType(StringViewType)>& text_transform() {
    static auto* fn = new std::function<StringType(StringViewType)>();
    return *fn;
}
// fetch_sub returns the count before the decrement, so 1 means this was the last reference.
void release(FText::Data* d) {
    if (d != nullptr && d->References.fetch_sub(1) == 1) delete d;
}
}  // namespace

void Engine::set_text_display_transform(std::function<StringType(StringViewType)> transform) {
    text_transform() = std::move(transform);
}

FText::FText() = default;
FText::FText(StringViewType text) : TextData(new Data{}) { TextData->Text = StringType(text); }
FText::FText(const FString& text) : FText(text.View()) {}
FText::FText(const FText& other) : TextData(other.TextData), Flags(other.Flags) {
    if (TextData != nullptr) TextData->References.fetch_add(1);
}
FText::FText(FText&& other) noexcept : TextData(std::exchange(other.TextData, nullptr)), Flags(other.Flags) {}
FText& FText::operator=(const FText& other) {
    if (this != &other) {
        // The new reference is taken before the old one is dropped; if both texts share a block,
        // its count goes, say, 2, 3, 2.
        if (other.TextData != nullptr) other.TextData->References.fetch_add(1);
        release(TextData);
        TextData = other.TextData;
        Flags = other.Flags;
    }
    return *this;
}
FText& FText::operator=(FText&& other) noexcept {
    if (this != &other) {
        release(TextData);
        TextData = std::exchange(other.TextData, nullptr);
        Flags = other.Flags;
    }
    return *this;
}
FText::~FText() { release(TextData); }

StringType FText::SourceString() const { return TextData != nullptr ? TextData->Text : StringType(); }

// The transform works on a copy at each call, so the stored text stays as it is and a newly set
// transform also affects existing texts.
FString FText::ToString() const {
    StringType text = SourceString();
    if (text_transform()) text = text_transform()(text);
    return FString(text);
}

// Compares source text, so neither the display transform nor Flags matter; a text without data
// equals one whose text is empty.
bool FText::IdenticalTo(const FText& other) const { return SourceString() == other.SourceString(); }

// Bit array

void FScriptBitArray::Set(int32 index, bool value) {
    // Index 37 is bit 5 of word 1. The index must lie below MaxBits.
    uint32& word = Words()[index / 32];
    uint32 bit = 1u << (index % 32);
    word = value ? (word | bit) : (word & ~bit);
}

// The first 128 bits need no allocation, because 4 words fit in InlineData. The 129th bit moves
// the flags to an 8-word heap block, and later growth doubles that.
void FScriptBitArray::Add(bool value) {
    if (NumBits == MaxBits) {
        int32 words = std::max(4, (MaxBits / 32) * 2);
        if (words > 4) {
            auto* fresh = static_cast<uint32*>(FMemory::Malloc(sizeof(uint32) * static_cast<std::size_t>(words)));
            std::memset(fresh, 0, sizeof(uint32) * static_cast<std::size_t>(words));
            // Words() still returns the old storage here, inline or heap, so the copy must come
            // before SecondaryData is freed and replaced.
            std::memcpy(fresh, Words(), sizeof(uint32) * static_cast<std::size_t>((NumBits + 31) / 32));
            FMemory::Free(SecondaryData);
            SecondaryData = fresh;
        }
        MaxBits = words * 32;
    }
    Set(NumBits++, value);
}

void FScriptBitArray::Empty() {
    FMemory::Free(SecondaryData);
    SecondaryData = nullptr;
    std::memset(InlineData, 0, sizeof(InlineData));
    NumBits = 0;
    MaxBits = 0;
}

// Set and map layouts

FScriptSetLayout FScriptSet::GetScriptLayout(int32 element_size, int32 element_alignment) {
    // A 5-byte element with alignment 1 gets HashNextId at 8, HashIndex at 12 and Size 16. The two
    // int32 fields need alignment 4 even when the element needs less.
    FScriptSetLayout layout;
    layout.Alignment = std::max(element_alignment, 4);
    layout.HashNextIdOffset = AlignUp(element_size, 4);
    layout.HashIndexOffset = layout.HashNextIdOffset + 4;
    layout.Size = std::max(AlignUp(layout.HashIndexOffset + 4, layout.Alignment), 8);
    return layout;
}

// 3 elements use 1 bucket; 4 ask for 10 and get 16; 20 ask for 18 and get 32. A power of two lets
// a bucket be picked with hash & (buckets - 1).
int32 FScriptSet::GetNumberOfHashBuckets(int32 num_hashed_elements) {
    if (num_hashed_elements < 4) return 1;
    int32 wanted = num_hashed_elements / 2 + 8;
    int32 buckets = 1;
    while (buckets < wanted) buckets <<= 1;
    return buckets;
}

// The key is at offset 0. A 4-byte key and an 8-byte value aligned to 8 put the value at 8, making
// the pair 16 bytes and the set element 24.
FScriptMapLayout FScriptMap::GetScriptLayout(int32 key_size, int32 key_alignment, int32 value_size, int32 value_alignment) {
    FScriptMapLayout layout;
    layout.ValueOffset = AlignUp(key_size, value_alignment);
    int32 pair_alignment = std::max(key_alignment, value_alignment);
    int32 pair_size = AlignUp(layout.ValueOffset + value_size, pair_alignment);
    layout.SetLayout = FScriptSet::GetScriptLayout(pair_size, pair_alignment);
    return layout;
}

// Set operations

namespace {
// Overlays the first 8 bytes of a removed slot and links the holes into a list of indices that
// ends with INDEX_NONE.
struct FreeLink {
    int32 Prev;
    int32 Next;
};
int32& hash_next(uint8* element, const FScriptSetLayout& layout) { return *reinterpret_cast<int32*>(element + layout.HashNextIdOffset); }
int32& hash_index(uint8* element, const FScriptSetLayout& layout) { return *reinterpret_cast<int32*>(element + layout.HashIndexOffset); }
}  // namespace

// Plain address arithmetic that doesn't tell whether the slot is live; the pointer lasts until the
// element array is reallocated.
uint8* ScriptSetOps::Element(const FScriptSet& set, const FScriptSetLayout& layout, int32 index) {
    return static_cast<uint8*>(set.Elements.Data.Data) + static_cast<std::size_t>(index) * layout.Size;
}

// Walks one bucket's chain and lets match decide, since different values can share a bucket. The
// hash must come from the function used when linking.
int32 ScriptSetOps::Find(const FScriptSet& set, const FScriptSetLayout& layout, uint32 hash, const Matcher& match) {
    if (set.Num() == 0 || set.HashSize <= 0) return INDEX_NONE;
    // Caps the walk at one more than the slot count, so a chain that loops back on itself still
    // ends.
    int32 guard = set.GetMaxIndex() + 1;
    for (int32 id = set.Buckets()[hash & static_cast<uint32>(set.HashSize - 1)]; id != INDEX_NONE && guard-- > 0;) {
        uint8* element = Element(set, layout, id);
        if (match(element)) return id;
        id = hash_next(element, layout);
    }
    return INDEX_NONE;
}

// Reuses the most recently freed slot before growing the array. The slot then counts in Num() but
// is in no bucket: the caller must construct the value and then call Link.
int32 ScriptSetOps::AddUninitialized(FScriptSet& set, const FScriptSetLayout& layout) {
    auto& sparse = set.Elements;
    int32 index;
    if (sparse.NumFreeIndices > 0) {
        index = sparse.FirstFreeIndex;
        auto* link = reinterpret_cast<FreeLink*>(Element(set, layout, index));
        sparse.FirstFreeIndex = link->Next;
        --sparse.NumFreeIndices;
        if (sparse.NumFreeIndices > 0) reinterpret_cast<FreeLink*>(Element(set, layout, sparse.FirstFreeIndex))->Prev = INDEX_NONE;
        sparse.AllocationFlags.Set(index, true);
    } else {
        index = sparse.Data.Add(1, layout.Size);
        sparse.AllocationFlags.Add(true);
    }
    std::memset(Element(set, layout, index), 0, static_cast<std::size_t>(layout.Size));
    return index;
}

// Rebuilds the chains from the live elements, so each must be constructed by now, including one
// just added. Elements keep their slots; only the buckets and the two hash fields change.
void ScriptSetOps::Rehash(FScriptSet& set, const FScriptSetLayout& layout, const Hasher& hasher) {
    int32 buckets = FScriptSet::GetNumberOfHashBuckets(set.Num());
    FMemory::Free(set.HashSecondary);
    set.HashSecondary = nullptr;
    set.HashInline = INDEX_NONE;
    if (buckets > 1) {
        set.HashSecondary = static_cast<int32*>(FMemory::Malloc(sizeof(int32) * static_cast<std::size_t>(buckets)));
    }
    set.HashSize = buckets;
    for (int32 i = 0; i < buckets; ++i) set.Buckets()[i] = INDEX_NONE;
    for (int32 i = 0; i < set.GetMaxIndex(); ++i) {
        if (!set.IsValidIndex(i)) continue;
        uint8* element = Element(set, layout, i);
        int32 bucket = static_cast<int32>(hasher(element) & static_cast<uint32>(buckets - 1));
        hash_index(element, layout) = bucket;
        hash_next(element, layout) = set.Buckets()[bucket];
        set.Buckets()[bucket] = i;
    }
}

void ScriptSetOps::Link(FScriptSet& set, const FScriptSetLayout& layout, int32 index, uint32 hash, const Hasher& hasher) {
    // Num() already includes the new element, so the fourth one raises the bucket count from 1 to
    // 16, and a new set with HashSize 0 also lands here. Rehash links the new element with the
    // rest, so linking it again below would corrupt the chain.
    if (FScriptSet::GetNumberOfHashBuckets(set.Num()) > set.HashSize) {
        Rehash(set, layout, hasher);
        return;
    }
    uint8* element = Element(set, layout, index);
    int32 bucket = static_cast<int32>(hash & static_cast<uint32>(set.HashSize - 1));
    hash_index(element, layout) = bucket;
    hash_next(element, layout) = set.Buckets()[bucket];
    set.Buckets()[bucket] = index;
}

// The order matters: FreeLink overwrites the start of the element, which for a 4-byte value
// includes HashNextId, so the chain is repaired before the slot joins the free list.
void ScriptSetOps::RemoveAt(FScriptSet& set, const FScriptSetLayout& layout, int32 index, const Destroyer& destroy) {
    if (!set.IsValidIndex(index)) return;
    uint8* element = Element(set, layout, index);
    int32 bucket = hash_index(element, layout);
    if (set.HashSize > 0 && bucket >= 0 && bucket < set.HashSize) {
        // link points at the index leading to the current element, either a bucket or a
        // HashNextId, so the head and the middle of a chain are handled alike.
        int32* link = &set.Buckets()[bucket];
        while (*link != INDEX_NONE) {
            if (*link == index) {
                *link = hash_next(element, layout);
                break;
            }
            link = &hash_next(Element(set, layout, *link), layout);
        }
    }
    if (destroy) destroy(element);
    auto& sparse = set.Elements;
    auto* free_link = reinterpret_cast<FreeLink*>(element);
    if (sparse.NumFreeIndices > 0) reinterpret_cast<FreeLink*>(Element(set, layout, sparse.FirstFreeIndex))->Prev = index;
    free_link->Prev = INDEX_NONE;
    free_link->Next = sparse.NumFreeIndices > 0 ? sparse.FirstFreeIndex : INDEX_NONE;
    sparse.FirstFreeIndex = index;
    ++sparse.NumFreeIndices;
    sparse.AllocationFlags.Set(index, false);
}

// Values are destroyed while the flags still show which slots are live. Afterwards HashSize is 0,
// which makes the next Link build buckets afresh.
void ScriptSetOps::Empty(FScriptSet& set, const FScriptSetLayout& layout, const Destroyer& destroy) {
    if (destroy) {
        for (int32 i = 0; i < set.GetMaxIndex(); ++i) {
            if (set.IsValidIndex(i)) destroy(Element(set, layout, i));
        }
    }
    set.Elements.Data.Empty();
    set.Elements.AllocationFlags.Empty();
    set.Elements.FirstFreeIndex = INDEX_NONE;
    set.Elements.NumFreeIndices = 0;
    FMemory::Free(set.HashSecondary);
    set.HashSecondary = nullptr;
    set.HashInline = INDEX_NONE;
    set.HashSize = 0;
}

// Map helper

FScriptMapHelper::FScriptMapHelper(const FMapProperty* property, void* map) : Property(property), Map(static_cast<FScriptMap*>(map)) {}
int32 FScriptMapHelper::Num() const { return Map->Num(); }
int32 FScriptMapHelper::GetMaxIndex() const { return Map->Pairs.GetMaxIndex(); }
bool FScriptMapHelper::IsValidIndex(int32 index) const { return Map->Pairs.IsValidIndex(index); }
// The index must be a live slot; a hole holds free-list links instead of a pair.
uint8* FScriptMapHelper::GetPairPtr(int32 index) const {
    return ScriptSetOps::Element(Map->Pairs, Property->GetMapLayout().SetLayout, index);
}
uint8* FScriptMapHelper::GetValuePtr(int32 index) const { return GetPairPtr(index) + Property->GetMapLayout().ValueOffset; }

// The key opens the pair, so the pair pointer can be passed to Identical as a key.
int32 FScriptMapHelper::FindMapIndexWithKey(const void* key) const {
    auto* key_prop = Property->GetKeyProp();
    return ScriptSetOps::Find(Map->Pairs, Property->GetMapLayout().SetLayout, key_prop->GetValueTypeHash(key),
                              [&](const void* pair) { return key_prop->Identical(pair, key); });
}

uint8* FScriptMapHelper::FindValueFromKey(const void* key) const {
    int32 index = FindMapIndexWithKey(key);
    return index == INDEX_NONE ? nullptr : GetValuePtr(index);
}

// An existing value is returned untouched, a new one only initialised for the caller to fill. The
// pointer holds until a later insertion reallocates the pairs.
uint8* FScriptMapHelper::FindOrAdd(const void* key) {
    if (uint8* existing = FindValueFromKey(key)) return existing;
    const auto& layout = Property->GetMapLayout();
    auto* key_prop = Property->GetKeyProp();
    int32 index = ScriptSetOps::AddUninitialized(Map->Pairs, layout.SetLayout);
    uint8* pair = GetPairPtr(index);
    key_prop->InitializeValue(pair);
    key_prop->CopyCompleteValue(pair, key);
    Property->GetValueProp()->InitializeValue(pair + layout.ValueOffset);
    // Linking comes last because Rehash may hash this pair through the callback. Rehash replaces
    // buckets, not pairs, so pair stays usable.
    ScriptSetOps::Link(Map->Pairs, layout.SetLayout, index, key_prop->GetValueTypeHash(key),
                       [key_prop](const void* p) { return key_prop->GetValueTypeHash(p); });
    return pair + layout.ValueOffset;
}

// The key is used only for the lookup, so it may point into the pair being removed.
bool FScriptMapHelper::RemovePair(const void* key) {
    int32 index = FindMapIndexWithKey(key);
    if (index == INDEX_NONE) return false;
    const auto& layout = Property->GetMapLayout();
    ScriptSetOps::RemoveAt(Map->Pairs, layout.SetLayout, index, [&](void* pair) {
        Property->GetKeyProp()->DestroyValue(pair);
        Property->GetValueProp()->DestroyValue(static_cast<uint8*>(pair) + layout.ValueOffset);
    });
    return true;
}

void FScriptMapHelper::EmptyValues() {
    const auto& layout = Property->GetMapLayout();
    ScriptSetOps::Empty(Map->Pairs, layout.SetLayout, [&](void* pair) {
        Property->GetKeyProp()->DestroyValue(pair);
        Property->GetValueProp()->DestroyValue(static_cast<uint8*>(pair) + layout.ValueOffset);
    });
}

// With 4 slots and slot 1 removed the result is 0, 2, 3. Removing pairs while walking it doesn't
// shift the other indices.
std::vector<int32> FScriptMapHelper::ValidIndices() const {
    std::vector<int32> out;
    for (int32 i = 0; i < GetMaxIndex(); ++i) {
        if (IsValidIndex(i)) out.push_back(i);
    }
    return out;
}

// Set helper

FScriptSetHelper::FScriptSetHelper(const FSetProperty* property, void* set) : Property(property), Set(static_cast<FScriptSet*>(set)) {}
int32 FScriptSetHelper::Num() const { return Set->Num(); }
bool FScriptSetHelper::IsValidIndex(int32 index) const { return Set->IsValidIndex(index); }
uint8* FScriptSetHelper::GetElementPtr(int32 index) const { return ScriptSetOps::Element(*Set, Property->GetSetLayout(), index); }

int32 FScriptSetHelper::FindElementIndex(const void* element) const {
    auto* prop = Property->GetElementProp();
    return ScriptSetOps::Find(*Set, Property->GetSetLayout(), prop->GetValueTypeHash(element),
                              [&](const void* e) { return prop->Identical(e, element); });
}

// Returns the index of an equal element without overwriting it, or else that of the new copy.
int32 FScriptSetHelper::AddElement(const void* element) {
    int32 found = FindElementIndex(element);
    if (found != INDEX_NONE) return found;
    auto* prop = Property->GetElementProp();
    int32 index = ScriptSetOps::AddUninitialized(*Set, Property->GetSetLayout());
    uint8* slot = GetElementPtr(index);
    prop->InitializeValue(slot);
    prop->CopyCompleteValue(slot, element);
    ScriptSetOps::Link(*Set, Property->GetSetLayout(), index, prop->GetValueTypeHash(element),
                       [prop](const void* e) { return prop->GetValueTypeHash(e); });
    return index;
}

bool FScriptSetHelper::RemoveElement(const void* element) {
    int32 index = FindElementIndex(element);
    if (index == INDEX_NONE) return false;
    ScriptSetOps::RemoveAt(*Set, Property->GetSetLayout(), index, [&](void* e) { Property->GetElementProp()->DestroyValue(e); });
    return true;
}

// Slots come in ascending order, which need not be insertion order because freed slots are reused.
std::vector<int32> FScriptSetHelper::ValidIndices() const {
    std::vector<int32> out;
    for (int32 i = 0; i < Set->GetMaxIndex(); ++i) {
        if (IsValidIndex(i)) out.push_back(i);
    }
    return out;
}

}  // namespace RC::Unreal
