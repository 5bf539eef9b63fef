/*
 * Creates, names, finds, garbage-collects and tears down engine objects, and runs their functions
 * with the hooks around them. Memory comes from an arena that records object starts, so a pointer
 * can be tested before its header is read. Construct joins the parts: it allocates, writes the
 * header, takes an array slot, fills property values, records the path and then runs the class
 * hooks. Collect marks from the rooted and native slots, then destroys and releases what was not
 * reached. These parts share one process-wide State and the static slot array, and the slot index
 * stored in the object header links them.
 */
#include <algorithm>
#include <array>
#include <bit>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>
#include <unordered_set>

#include "modhost/object_system.hpp"
#include "platform/sanitizer/sanitizer.hpp"

#if VEK_ASAN
#define VEK_POISON(addr, size) ASAN_POISON_MEMORY_REGION(addr, size)
#else
// Still evaluates both arguments, so variables used only for poisoning do not become unused in a
// build without the sanitizer.
#define VEK_POISON(addr, size) ((void)(addr), (void)(size))
#endif

namespace RC::Unreal {

namespace {

// 4 MiB, used as both the size and the alignment of a chunk: clearing the low 22 bits of an
// address inside a chunk gives the chunk's base. It must stay a power of two.
constexpr std::size_t kArenaChunk = std::size_t(4) << 20;
// The counter is incremented before use, so the first serial handed out is 1001. Zero is reserved
// for a slot without a serial.
constexpr int32 kFirstSerial = 1000;
constexpr std::size_t kGranule = 16;  // object starts are 16-byte aligned
// 262,144 granules, which makes the start bitmap of one chunk 4,096 words, or 32 KiB.
constexpr std::size_t kGranulesPerChunk = kArenaChunk / kGranule;

// One bit per 16-byte granule of an arena chunk: set where an object starts.
struct ArenaStarts {
    uintptr_t base = 0;  // 0: a free slot of the table
    std::unique_ptr<uint64[]> bits;
};

// Reset clears the slots, the lookups, the core classes and the hooks but leaves the arena, its
// start bits and the serial counter, because old object headers must stay readable and old serials
// must not come back.
struct State {
    // arena (chunks kept for the life of the process)
    std::vector<void*> arena_chunks;
    // Null until the first chunk is allocated. It points at the free part of the current chunk,
    // which object_size also uses as the end of that chunk's last object.
    uint8* arena_cursor = nullptr;
    std::size_t arena_left = 0;
    // Objects too big for an arena chunk, by address, with their sizes.
    std::unordered_map<uintptr_t, uint32> large_objects;
    // Object starts of the arena chunks (chunks aligned to their size), open-addressed by chunk
    // number. Object memory is never reused, so a start stays one, and an arena object's size runs
    // to the next start (or the chunk's free part).
    std::vector<ArenaStarts> arena_starts = std::vector<ArenaStarts>(64);
    // Occupied entries of arena_starts. Kept to at most half the table, so that a probe meets a
    // free entry and ends.
    std::size_t arena_start_count = 0;
    // object array (its chunks and size are FUObjectArray's)
    int32 chunk_count = 0;
    // Indexes of emptied slots, reused last in, first out before the array grows.
    std::vector<int32> free_slots;
    // Survives Reset, so a weak pointer taken before a reset cannot match an object created after
    // it.
    int32 serial_counter = kFirstSerial;
    // lookups
    // folded path -> index, sized from the start for the objects a level of a game holds, so a
    // game that makes and drops objects for hours never stalls a tick growing it
    std::unordered_map<StringType, int32, FoldedHash, FoldedEqual> by_path = [] {
        std::unordered_map<StringType, int32, FoldedHash, FoldedEqual> table;
        table.reserve(kLevelObjects);
        return table;
    }();
    // The next number to try for an unnamed object of the class, shared by all outers.
    std::unordered_map<const UClass*, int32> name_counters;
    CoreClasses core;
    HookRegistry hooks;
    // While set, new slots get the Native flag, and Collect treats those as roots.
    bool native_phase = true;
};

[[gnu::always_inline]] inline State& state() {
    static auto* s = new State();  // lives as long as the process, like object memory
    return *s;
}

FUObjectItem* item_at(int32 index) { return FUObjectArray::IndexToObject(index); }

// Visits the properties of the topmost struct first and those of s last. The chain is gathered up
// front because the super links lead only upwards.
template <class F>
void for_each_property_in_chain(const UStruct* s, F&& f) {
    std::vector<const UStruct*> chain;
    for (const UStruct* c = s; c != nullptr; c = c->GetSuperStruct()) chain.push_back(c);
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
        for (FProperty* p : (*it)->GetOwnProperties()) f(p);
    }
}

// The key form of by_path. Writers and erasers of the table must both go through it, or an entry
// would be missed on release.
StringType path_of(const UObject* o) { return FoldCase(o->GetPathName()); }

// The mask replaces a modulo and works only for a power-of-two table size, which holds because the
// table starts at 64 and doubles.
std::size_t arena_slot_of(const std::vector<ArenaStarts>& table, uintptr_t base) {
    return static_cast<std::size_t>(base / kArenaChunk) & (table.size() - 1);
}

// Probes linearly from the chunk's home slot. For address 0x12345670 the base is 0x12000000, the
// chunk number 72 and the home slot 72 & 63 = 8. The result points into the table, so it is valid
// only until add_arena_chunk grows it.
const ArenaStarts* arena_chunk_of(const State& s, uintptr_t address) {
    const uintptr_t base = address & ~(uintptr_t{kArenaChunk} - 1);
    const std::size_t mask = s.arena_starts.size() - 1;
    for (std::size_t i = arena_slot_of(s.arena_starts, base);; i = (i + 1) & mask) {
        const ArenaStarts& chunk = s.arena_starts[i];
        if (chunk.base == base) return &chunk;
        if (chunk.base == 0) return nullptr;
    }
}

// Takes ownership of the chunk's bitmap. With 64 entries, the 33rd chunk triggers growth (33 * 2 >
// 64). Home slots depend on the table size, so the old entries are inserted again rather than
// copied across.
void add_arena_chunk(State& s, ArenaStarts chunk) {
    if ((s.arena_start_count + 1) * 2 > s.arena_starts.size()) {
        std::vector<ArenaStarts> old = std::exchange(s.arena_starts, std::vector<ArenaStarts>(s.arena_starts.size() * 2));
        // The recursive calls below count each moved entry again. They cannot trigger another
        // growth, since the old entries fill at most a quarter of the doubled table.
        s.arena_start_count = 0;
        for (ArenaStarts& c : old) {
            if (c.base != 0) add_arena_chunk(s, std::move(c));
        }
    }
    const std::size_t mask = s.arena_starts.size() - 1;
    std::size_t i = arena_slot_of(s.arena_starts, chunk.base);
    while (s.arena_starts[i].base != 0) i = (i + 1) & mask;
    s.arena_starts[i] = std::move(chunk);
    ++s.arena_start_count;
}

// The bytes given to an object: a large object's recorded size; in an arena chunk, up to the next
// object's start, else up to the chunk's free part (the current chunk) or its end.
uint32 object_size(const State& s, const void* object) {
    const auto address = reinterpret_cast<uintptr_t>(object);
    if (auto large = s.large_objects.find(address); large != s.large_objects.end()) return large->second;
    const ArenaStarts* chunk = arena_chunk_of(s, address);
    // Zero tells release_object that there is nothing to poison.
    if (chunk == nullptr) return 0;
    const uintptr_t used = reinterpret_cast<uintptr_t>(s.arena_cursor) - chunk->base;  // wraps outside the chunk
    // An offset of zero means the cursor is at this chunk's base, as when a full chunk lies
    // directly before it. This chunk is then searched to its end, like one the cursor is outside
    // of.
    const std::size_t end = used != 0 && used <= kArenaChunk ? used / kGranule : kGranulesPerChunk;
    // Starts one granule after the object, so its own bit is not found. Example: an object at
    // granule 3 with the next start at granule 70 skips the rest of word 0, finds bit 6 of word 1,
    // and gets (70 - 3) * 16 = 1072 bytes.
    std::size_t granule = (address - chunk->base) / kGranule + 1;
    while (granule < end) {
        const uint64 word = chunk->bits[granule / 64] >> (granule % 64);
        if (word != 0) {
            granule += static_cast<std::size_t>(std::countr_zero(word));
            break;
        }
        // Nothing is left in this word, so go on at the first granule of the next one. This can
        // step past end, which is why the result is clamped below.
        granule = (granule / 64 + 1) * 64;
    }
    // The size can exceed what was asked for: the last object of a chunk that was left behind also
    // covers the unused tail.
    return static_cast<uint32>((std::min(granule, end) * kGranule) - (address - chunk->base));
}

}  // namespace

CoreClasses& ObjectSystem::Core() { return state().core; }
HookRegistry& ObjectSystem::Hooks() { return state().hooks; }
bool& ObjectSystem::NativePhase() { return state().native_phase; }
// One flag per thread. ProcessEvent clears it before the pre callbacks and reads it after them; a
// callback sets it to stop the call.
bool& ObjectSystem::PreventCurrentCall() {
    thread_local bool prevent = false;
    return prevent;
}

// Returns zeroed memory with its start recorded, so header accessors accept the address at once.
// The memory is not given back, even when the construction that asked for it fails.
void* ObjectSystem::Allocate(std::size_t size) {
    auto& s = state();
    // At least a header, rounded up to whole granules: 100 bytes become 112. The rounding keeps
    // the cursor on a granule, and so each arena object start representable by one bit.
    size = (std::max<std::size_t>(size, sizeof(UObjectBase)) + 15) / 16 * 16;
    uint8* memory;
    // Sizes above 1 MiB get a block of their own, so moving to a new chunk leaves less than 1 MiB
    // unused in the old one.
    if (size > kArenaChunk / 4) {
        void* m = std::aligned_alloc(16, size);
        if (m == nullptr) throw FEngineError("object memory exhausted");
        s.arena_chunks.push_back(m);
        memory = static_cast<uint8*>(m);
        s.large_objects[reinterpret_cast<uintptr_t>(memory)] = static_cast<uint32>(size);
    } else {
        if (s.arena_left < size) {
            // Aligned to its own size, which arena_chunk_of relies on to find the base by masking.
            void* m = std::aligned_alloc(kArenaChunk, kArenaChunk);
            if (m == nullptr) throw FEngineError("object memory exhausted");
            s.arena_chunks.push_back(m);
            add_arena_chunk(s, ArenaStarts{reinterpret_cast<uintptr_t>(m), std::make_unique<uint64[]>(kGranulesPerChunk / 64)});
            s.arena_cursor = static_cast<uint8*>(m);
            s.arena_left = kArenaChunk;
        }
        memory = s.arena_cursor;
        s.arena_cursor += size;
        s.arena_left -= size;
    }
    std::memset(memory, 0, size);
    // Looked up only now because add_arena_chunk may have moved the table. A large block lies in
    // no arena chunk, so it is known through large_objects alone.
    if (const ArenaStarts* chunk = arena_chunk_of(s, reinterpret_cast<uintptr_t>(memory))) {
        const std::size_t granule = (reinterpret_cast<uintptr_t>(memory) - chunk->base) / kGranule;
        chunk->bits[granule / 64] |= uint64{1} << (granule % 64);
    }
    return memory;
}

// Runs on every field read. The real engine reads the field through the pointer (one load; a
// stale pointer faults there); here a search among the few arena chunks and one bit test, with
// the hash lookup only for an address outside them (a large object, garbage).
bool ObjectSystem::IsObjectStart(const void* address) {
    auto& s = state();
    const auto key = reinterpret_cast<uintptr_t>(address);
    // Null and misaligned addresses are turned away before the table search. Start bits are not
    // cleared on release, so a true result says that an object began here, not that it is still
    // alive.
    if (key == 0 || key % kGranule != 0) return false;
    if (const ArenaStarts* chunk = arena_chunk_of(s, key)) {
        const std::size_t granule = (key - chunk->base) / kGranule;
        return (chunk->bits[granule / 64] >> (granule % 64) & 1) != 0;
    }
    return s.large_objects.count(key) != 0;
}

bool ObjectSystem::RememberObjectStart(const UObjectBase* object) {
    if (!IsObjectStart(object)) return false;
    const auto key = reinterpret_cast<uintptr_t>(object);
    // An entry evicted by another address with the same slot costs only another slow check.
    // Relaxed order is enough because the entry is one word and publishes no other data.
    UObjectBase::CheckedStarts[UObjectBase::CheckedSlot(key)].store(key + 1, std::memory_order_relaxed);
    return true;
}

// Gives the object a clean slot and writes the index into its header. The serial starts at zero
// and is assigned when first requested.
int32 ObjectSystem::AddToArray(UObjectBase* object) {
    auto& s = state();
    int32 index;
    if (!s.free_slots.empty()) {
        index = s.free_slots.back();
        s.free_slots.pop_back();
    } else {
        index = FUObjectArray::NumElements;
        // chunk_count is not lowered by Reset, so chunks from before a reset are used again. Index
        // 65536 is the first to need the second chunk.
        if (index / FUObjectArray::ItemsPerChunk >= s.chunk_count) {
            if (s.chunk_count == FUObjectArray::MaxChunks) throw FEngineError("object array full");
            FUObjectArray::Chunks[s.chunk_count++] = new FUObjectItem[FUObjectArray::ItemsPerChunk]();
        }
        // Must come before item_at below, which returns null for an index not less than
        // NumElements.
        ++FUObjectArray::NumElements;
    }
    FUObjectItem* item = item_at(index);
    *item = FUObjectItem{};
    item->Object = object;
    if (s.native_phase) item->SetFlags(EInternalObjectFlags::Native);
    object->InternalIndex = index;
    return index;
}

// Overwrites an existing entry for the same path without a check. The object must already have its
// name, outer and slot index.
void ObjectSystem::Index(UObject* object) { state().by_path[path_of(object)] = object->InternalIndex; }

// Accepts an object marked as garbage, so its path stays taken until it is collected. An object
// flagged unreachable is not returned, even while its entry is still in the table.
UObject* ObjectSystem::FindByPath(StringViewType path) {
    auto& s = state();
    auto it = s.by_path.find(path);
    if (it == s.by_path.end()) return nullptr;
    FUObjectItem* item = item_at(it->second);
    if (item == nullptr || item->Object == nullptr || !item->IsValid(true)) return nullptr;
    return item->GetUObject();
}

// Throws for a missing or dead class and for a path already held by an object that FindByPath
// returns. A None name asks for a generated one.
UObject* ObjectSystem::Construct(UClass* cls, UObject* outer, FName name, EObjectFlags flags, UObject* template_object) {
    auto& s = state();
    if (cls == nullptr || !IsLive(cls)) throw FEngineError("StaticConstructObject: no class");
    if (cls->HasAnyFlags(RF_ClassDefaultObject)) throw FEngineError("StaticConstructObject: bad class");
    if (name.IsNone()) {
        StringType base = cls->GetName();
        for (;;) {
            // The counter advances with each attempt and does not go back when an object dies: a
            // class Foo gives Foo_0, then Foo_1, even if Foo_0 has been collected in between.
            int32 n = s.name_counters[cls]++;
            FName candidate(base + u"_" + [&] {
                std::string digits = std::to_string(n);
                return StringType(digits.begin(), digits.end());
            }());
            StringType path = (outer != nullptr ? outer->GetPathName() + u"." : StringType()) + candidate.ToString();
            if (FindByPath(path) == nullptr) {
                name = candidate;
                break;
            }
        }
    }
    // The block must hold both the reflected properties and the native C++ part, whichever reaches
    // further.
    std::size_t size = static_cast<std::size_t>(std::max(cls->GetPropertiesSize(), cls->GetNativeSize()));
    void* memory = Allocate(size);
    UClass::CppPlacement placement = nullptr;
    // The nearest class in the chain with a placement function decides which C++ type is built.
    // Without one, a plain UObject is.
    for (const UClass* c = cls; c != nullptr && placement == nullptr; c = c->GetSuperClass()) placement = c->GetCppPlacement();
    UObject* object = placement != nullptr ? placement(memory) : new (memory) UObject();
    // The header comes first because path_of below reads the name and outer from it, and
    // AddToArray then fills in the index.
    SetHeader(object, cls, outer, name, flags);
    AddToArray(object);
    StringType path = path_of(object);
    if (s.by_path.count(path) != 0 && FindByPath(path) != nullptr) {
        // Undoes the slot by hand. No property has been initialized and the path entry still
        // belongs to the other object, so there is nothing else to destroy or erase. The flags
        // mark the abandoned memory as a destroyed object.
        object->ObjectFlags = object->ObjectFlags | RF_BeginDestroyed | RF_FinishDestroyed;
        FUObjectItem* item = item_at(object->InternalIndex);
        item->Object = nullptr;
        s.free_slots.push_back(object->InternalIndex);
        throw FEngineError("StaticConstructObject: an object with this name already exists in the outer");
    }
    // Storage is initialized before the copy below, so copying assigns to a constructed value
    // rather than to raw bytes.
    for_each_property_in_chain(cls, [&](FProperty* p) { p->InitializeValue(p->ContainerPtrToValuePtr<void>(object)); });
    UObject* defaults = template_object != nullptr ? template_object : cls->GetDefaultObject();
    // The source must be an instance of cls, so that the properties being copied exist in it at
    // the same offsets. A template of another class is ignored without an error and the
    // initialized values remain.
    if (defaults != nullptr && defaults != object && IsLive(defaults) && defaults->IsA(cls)) {
        for_each_property_in_chain(cls, [&](FProperty* p) {
            p->CopyCompleteValue(p->ContainerPtrToValuePtr<void>(object), p->ContainerPtrToValuePtr<void>(defaults));
        });
    }
    // Recorded before the hooks run, so a Construct hook can already find the object by its path.
    s.by_path[path] = object->InternalIndex;
    std::vector<const UClass*> chain;
    for (const UClass* c = cls; c != nullptr; c = c->GetSuperClass()) chain.push_back(c);
    // Base class hooks run first, so a derived hook sees what its bases have set up.
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
        if ((*it)->NativeHooks().Construct) (*it)->NativeHooks().Construct(object);
    }
    return object;
}

// The visitor returns false to stop. The array size is read again at each step, so objects added
// at the end during the walk are visited too, while one placed in a freed slot already passed is
// not.
void ObjectSystem::ForEachLive(const std::function<bool(UObject*, int32)>& visit) {
    for (int32 i = 0; i < FUObjectArray::NumElements; ++i) {
        FUObjectItem* item = item_at(i);
        if (item->Object == nullptr || !item->IsValid(true)) continue;
        if (!visit(item->GetUObject(), i)) return;
    }
}

// Includes objects marked as garbage that have not been collected yet.
int32 ObjectSystem::LiveCount() {
    int32 n = 0;
    ForEachLive([&](UObject*, int32) {
        ++n;
        return true;
    });
    return n;
}

namespace {

// Takes the object out of the engine: destroys its property values, poisons its reflected
// storage, frees its slot and forgets its path. The header stays readable.
void destroy_object(UObject* object, bool run_hooks) {
    UClass* cls = object->GetClassPrivate();
    object->SetFlags(RF_BeginDestroyed);
    if (run_hooks && cls != nullptr) {
        // Derived classes go first, the reverse of the Construct hooks, so a derived hook still
        // finds its bases' state in place.
        for (const UClass* c = cls; c != nullptr; c = c->GetSuperClass()) {
            if (c->NativeHooks().BeginDestroy) c->NativeHooks().BeginDestroy(object);
        }
    }
    object->SetFlags(RF_FinishDestroyed);
}

// Run after destroy_object has finished for the whole batch. Destroys the values, removes the
// path, empties the slot and poisons the storage, in that order, since the earlier steps still
// read what the later ones give up.
void release_object(UObject* object) {
    auto& s = state();
    UClass* cls = object->GetClassPrivate();
    if (cls != nullptr) {
        for_each_property_in_chain(cls, [&](FProperty* p) { p->DestroyValue(p->ContainerPtrToValuePtr<void>(object)); });
    }
    auto path = s.by_path.find(path_of(object));
    // The path may by now belong to a newer object, for example one built under the same name by a
    // BeginDestroy hook while this one was unreachable. Comparing the index keeps that entry.
    if (path != s.by_path.end() && path->second == object->GetInternalIndex()) s.by_path.erase(path);
    int32 index = object->GetInternalIndex();
    FUObjectItem* item = item_at(index);
    item->Object = nullptr;
    item->Flags = 0;
    // A weak pointer holds a nonzero serial, so zero here makes it fail even before the slot is
    // reused.
    item->SerialNumber = 0;
    item->ClusterRootIndex = 0;
    s.free_slots.push_back(index);
    const uint32 size = object_size(s, object);
    // The native part, at least the UObject header, stays readable so that stale pointers can
    // still be asked for their index and flags. With 112 bytes in all and 40 native, the last 72
    // are poisoned.
    int32 native = cls != nullptr ? std::max<int32>(cls->GetNativeSize(), static_cast<int32>(sizeof(UObject))) : static_cast<int32>(sizeof(UObject));
    native = AlignUp(native, 8);
    if (static_cast<int32>(size) > native) VEK_POISON(reinterpret_cast<uint8*>(object) + native, size - static_cast<uint32>(native));
}

}  // namespace

// Returns the number of objects destroyed. The reachable table is sized once, so the reference
// visitors and AddReferencedObjects hooks must not grow the object array during marking.
int32 ObjectSystem::Collect() {
    std::vector<uint8> reachable(static_cast<std::size_t>(FUObjectArray::NumElements), 0);
    std::vector<UObject*> work;
    auto mark = [&](UObject* o) {
        if (o == nullptr) return;
        int32 i = o->GetInternalIndex();
        // Marked when queued rather than when processed, so an object enters the work list at most
        // once and reference cycles end.
        if (reachable[static_cast<std::size_t>(i)] != 0) return;
        reachable[static_cast<std::size_t>(i)] = 1;
        work.push_back(o);
    };
    for (int32 i = 0; i < FUObjectArray::NumElements; ++i) {
        FUObjectItem* item = item_at(i);
        if (item->Object == nullptr) continue;
        if (item->IsRootSet() || item->HasAnyFlags(EInternalObjectFlags::Native)) mark(item->GetUObject());
    }
    // Handles references held in properties and by hooks. One to a dead or garbage object is set
    // to null in its holder, unless the target is rooted. The address is tested before its index
    // is read, because the accessor faults on anything that is not an object start.
    ReferenceVisitor visit_ref = [&](UObject*& ref) {
        if (ref == nullptr) return;
        if (!IsLive(ref) || ref->IsGarbage()) {
            FUObjectItem* item = IsObjectStart(ref) ? item_at(ref->GetInternalIndex()) : nullptr;
            bool rooted = item != nullptr && item->Object == ref && item->IsRootSet();
            if (!rooted) {
                ref = nullptr;
                return;
            }
        }
        mark(ref);
    };
    while (!work.empty()) {
        UObject* o = work.back();
        work.pop_back();
        UObject* cls = o->GetClassPrivate();
        // Class and outer go straight to mark rather than through visit_ref: a live object keeps
        // them even if they are marked as garbage, and its header links are not cleared.
        mark(cls);
        mark(o->GetOuterPrivate());
        if (o->IsA(UStruct::StaticClass())) mark(static_cast<UStruct*>(o)->GetSuperStruct());
        if (o->IsA(UClass::StaticClass())) {
            auto* cls = static_cast<UClass*>(o);
            mark(cls->GetDefaultObject());
            for (UFunction* f : cls->GetOwnFunctions()) mark(f);
        }
        if (o->IsA(UStruct::StaticClass())) {
            // Types that the struct's properties name stay as long as the struct does.
            std::function<void(const FProperty*)> mark_types = [&](const FProperty* p) {
                if (const auto* obj = CastField<FObjectPropertyBase>(p)) mark(obj->GetPropertyClass());
                if (const auto* cls = CastField<FClassProperty>(p)) mark(cls->GetMetaClass());
                if (const auto* st = CastField<FStructProperty>(p)) mark(st->GetStruct());
                // Container properties name their types through inner properties, so the recursion
                // also reaches, say, the class named by the values of a map.
                if (const auto* arr = CastField<FArrayProperty>(p)) mark_types(arr->GetInner());
                if (const auto* set = CastField<FSetProperty>(p)) mark_types(set->GetElementProp());
                if (const auto* map = CastField<FMapProperty>(p)) {
                    mark_types(map->GetKeyProp());
                    mark_types(map->GetValueProp());
                }
            };
            for (const FProperty* p : static_cast<UStruct*>(o)->GetOwnProperties()) mark_types(p);
        }
        UClass* c = o->GetClassPrivate();
        for_each_property_in_chain(c, [&](FProperty* p) {
            if (p->HasReferences()) p->VisitReferences(p->ContainerPtrToValuePtr<void>(o), visit_ref);
        });
        for (const UClass* k = c; k != nullptr; k = k->GetSuperClass()) {
            if (k->NativeHooks().AddReferencedObjects) k->NativeHooks().AddReferencedObjects(o, visit_ref);
        }
    }
    std::vector<UObject*> dead;
    // The dead are listed and flagged before any hook runs. Path lookups and weak pointers used in
    // a BeginDestroy hook therefore return null for the whole batch, whatever the order of
    // destruction.
    for (int32 i = 0; i < FUObjectArray::NumElements; ++i) {
        FUObjectItem* item = item_at(i);
        if (item->Object == nullptr || reachable[static_cast<std::size_t>(i)] != 0) continue;
        item->SetFlags(EInternalObjectFlags::Unreachable);
        dead.push_back(item->GetUObject());
    }
    // Two passes: all the hooks run while the property values of the whole batch are still intact,
    // and only then are values destroyed. Objects a hook creates are not in the list and survive
    // this collection.
    for (UObject* o : dead) destroy_object(o, true);
    for (UObject* o : dead) release_object(o);
    return static_cast<int32>(dead.size());
}

// Takes down all objects, rooted and native ones included, without running BeginDestroy hooks, and
// returns the engine to the state in which core classes are registered.
void ObjectSystem::Reset() {
    auto& s = state();
    std::vector<UObject*> all;
    for (int32 i = 0; i < FUObjectArray::NumElements; ++i) {
        FUObjectItem* item = item_at(i);
        if (item->Object != nullptr) all.push_back(item->GetUObject());
    }
    for (UObject* o : all) {
        item_at(o->GetInternalIndex())->SetFlags(EInternalObjectFlags::Unreachable);
        destroy_object(o, false);
    }
    // Property values first (they may need their classes), then the slots.
    for (UObject* o : all) release_object(o);
    // Only after the releases: item_at finds no slot once the count is zero.
    FUObjectArray::NumElements = 0;
    s.free_slots.clear();
    s.by_path.clear();
    s.name_counters.clear();
    s.core = CoreClasses{};
    s.hooks = HookRegistry{};
    s.native_phase = true;
}

// FUObjectItem / FUObjectArray

FUObjectItem* FUObjectArray::Chunks[FUObjectArray::MaxChunks] = {};
int32 FUObjectArray::NumElements = 0;

// Once assigned, a serial stays until the slot is released, so all weak pointers to one occupant
// carry the same number.
int32 FUObjectArray::AllocateSerialNumber(int32 index) {
    FUObjectItem* item = item_at(index);
    if (item == nullptr) throw FEngineError("AllocateSerialNumber: invalid object index");
    if (item->SerialNumber == 0) item->SerialNumber = ++state().serial_counter;
    return item->SerialNumber;
}


// UObjectBase

std::atomic<std::uintptr_t> UObjectBase::CheckedStarts[UObjectBase::CheckedStartCount] = {};

// Reached on a first access, after another address took the cache entry, or for a bad pointer.
// Only the last one raises.
void UObjectBase::CheckAddressSlow() const {
    if (!ObjectSystem::RememberObjectStart(this)) RaiseStructuredException(this, "read through a pointer that is not an engine object");
}

// Compares class pointers up the super chain, so a class counts as its own base. A null cls gives
// false, but the object's address is checked first.
bool UObjectBase::IsA(const UClass* cls) const {
    CheckAddress();
    if (cls == nullptr) return false;
    for (const UStruct* c = ClassPrivate; c != nullptr; c = c->GetSuperStruct()) {
        if (c == cls) return true;
    }
    return false;
}

// UObject

UClass* UObject::StaticClass() { return ObjectSystem::Core().Object; }

void UObject::SetFlags(EObjectFlags flags) {
    CheckAddress();
    ObjectFlags = ObjectFlags | flags;
}
void UObject::ClearFlags(EObjectFlags flags) {
    CheckAddress();
    ObjectFlags = static_cast<EObjectFlags>(static_cast<int32>(ObjectFlags) & ~static_cast<int32>(flags));
}

StringType UObject::GetName() const { return GetNamePrivate().ToString(); }

namespace {

// The path built into one string, outermost first: "." between names, ":" after an object whose
// outer is a package (when the object itself is none).
void append_path_name(const UObject* object, const UObject* stop_outer, const UClass* package, StringType& out) {
    // Recurses to the outermost object, then appends on the way back. An actor in a level in a
    // world gives "/Game/Map.World:Level.Actor": only Level gets the colon, because its outer,
    // World, sits directly in a package. With World as stop_outer the result is "Level.Actor".
    const UObject* outer = object->GetOuterPrivate();
    if (outer != nullptr && outer != stop_outer) {
        append_path_name(outer, stop_outer, package, out);
        const UObject* outer_outer = outer->GetOuterPrivate();
        const bool sub = outer->GetClassPrivate() != package && outer_outer != nullptr && outer_outer->GetClassPrivate() == package;
        out += sub ? u':' : u'.';
    }
    object->GetNamePrivate().AppendString(out);
}

}  // namespace

StringType UObject::GetPathName(const UObject* stop_outer) const {
    CheckAddress();
    StringType result;
    // A starting capacity that lets paths of common length be built without growing the string
    // again.
    result.reserve(96);
    append_path_name(this, stop_outer, UPackage::StaticClass(), result);
    return result;
}

StringType UObject::GetFullName(const UObject* stop_outer) const {
    CheckAddress();
    StringType result;
    result.reserve(128);
    if (ClassPrivate != nullptr)
        ClassPrivate->GetNamePrivate().AppendString(result);
    else
        result += u"None";
    result += u' ';
    append_path_name(this, stop_outer, UPackage::StaticClass(), result);
    return result;
}

// An object without an outer is its own outermost.
UObject* UObject::GetOutermost() const {
    const UObject* o = this;
    while (o->GetOuterPrivate() != nullptr) o = o->GetOuterPrivate();
    return const_cast<UObject*>(o);
}

UObject* UObject::GetWorld() const {
    CheckAddress();
    // A class default object belongs to no world, even if its outer chain would lead to one.
    if (HasAnyFlags(RF_ClassDefaultObject)) return nullptr;
    UClass* world = UWorld::StaticClass();
    if (world == nullptr) return nullptr;
    // Each object of the outer chain is checked once, then read directly.
    for (const UObject* o = this; o != nullptr; o = o->OuterPrivate) {
        if (o != this) o->CheckAddress();
        // The search begins with the object itself, so a world returns itself.
        for (const UStruct* c = o->ClassPrivate; c != nullptr; c = c->GetSuperStruct()) {
            if (c == world) return const_cast<UObject*>(o);
        }
    }
    return nullptr;
}

FProperty* UObject::GetPropertyByName(const TCHAR* name) const {
    UClass* cls = GetClassPrivate();
    // FNAME_Find looks for an existing name without adding one, so asking for unknown names does
    // not fill the name table.
    return cls != nullptr ? cls->FindPropertyByName(FName(name, FNAME_Find)) : nullptr;
}
FProperty* UObject::GetPropertyByNameInChain(const TCHAR* name) const {
    UClass* cls = GetClassPrivate();
    return cls != nullptr ? cls->FindPropertyByNameInChain(FName(name, FNAME_Find)) : nullptr;
}
void* UObject::GetValuePtrByPropertyName(const TCHAR* name) {
    FProperty* p = GetPropertyByName(name);
    return p != nullptr ? p->ContainerPtrToValuePtr<void>(this) : nullptr;
}
void* UObject::GetValuePtrByPropertyNameInChain(const TCHAR* name) {
    FProperty* p = GetPropertyByNameInChain(name);
    return p != nullptr ? p->ContainerPtrToValuePtr<void>(this) : nullptr;
}
UFunction* UObject::GetFunctionByName(const TCHAR* name) const {
    UClass* cls = GetClassPrivate();
    return cls != nullptr ? cls->FindFunctionByName(FName(name, FNAME_Find)) : nullptr;
}
UFunction* UObject::GetFunctionByNameInChain(const TCHAR* name) const {
    UClass* cls = GetClassPrivate();
    return cls != nullptr ? cls->FindFunctionByNameInChain(FName(name, FNAME_Find)) : nullptr;
}

namespace {

// The callbacks registered when the dispatch began; one registered meanwhile waits for the next
// call. A registration may move the list but not the callbacks: each is read from the list again.
// One timed span covers them all (the mods' callbacks run back to back, with nothing of the
// engine's between them).
void run_callbacks_registered_before(const std::vector<std::unique_ptr<const Hook::ProcessEventCallback>>& callbacks, UObject* object, UFunction* function,
                                     void* parms) {
    const std::size_t count = callbacks.size();
    Engine::ModCallScope in_mod(Engine::ModCallScope::Clock::Monotonic);
    // The count taken above leaves out callbacks added during the run, and the size test stops the
    // loop if the list has become shorter.
    for (std::size_t i = 0; i < count && i < callbacks.size(); ++i) (*callbacks[i])(object, function, parms);
}

}  // namespace

// Liveness and parameters are checked before any callback sees the call. Pre callbacks can cancel
// it; the function's own pre hooks cannot do so through the prevent flag, which has been read by
// then.
void UObject::ProcessEvent(UFunction* function, void* parms) {
    if (!ObjectSystem::IsLive(this)) RaiseStructuredException(this, "ProcessEvent on an object that is not live");
    if (function == nullptr || !ObjectSystem::IsLive(function)) RaiseStructuredException(function, "ProcessEvent with a function that is not live");
    if (function->GetParmsSize() > 0 && parms == nullptr) RaiseStructuredException(nullptr, "ProcessEvent without a parameter block");
    auto& hooks = ObjectSystem::Hooks();
    if (!hooks.process_event_pre.empty()) {
        bool& prevent = ObjectSystem::PreventCurrentCall();
        // A callback may itself call ProcessEvent on this thread and so share the flag. Saving and
        // restoring it keeps a nested call from cancelling the outer one, or from wiping out a
        // cancellation already requested there.
        const bool outer = prevent;
        prevent = false;
        run_callbacks_registered_before(hooks.process_event_pre, this, function, parms);
        const bool prevented = prevent;
        prevent = outer;
        // A cancelled call skips the script hooks, the body, the call count and the post
        // callbacks.
        if (prevented) return;
    }
    UnrealScriptFunctionCallableContext context{this, function, parms};
    // Hooks run from copies (a hook may register or remove hooks); most functions have none.
    if (!function->PreHooks.empty()) {
        auto pre = function->PreHooks;
        for (auto& h : pre) {
            Engine::ModCallScope in_mod(Engine::ModCallScope::Clock::Monotonic);
            h.Callback(context, h.CustomData);
        }
    }
    // Counted before the failure switch, so a call that throws or faults counts as well. Such a
    // call has run its pre hooks but reaches neither the body nor the post hooks.
    ++function->CallCount;
    switch (function->Failure) {
    case EFunctionFailure::Throw:
        throw FEngineError("script function raised an error");
    case EFunctionFailure::Fault:
        RaiseStructuredException(parms, "script function faulted");
    case EFunctionFailure::None:
        break;
    }
    if (function->Body) function->Body(this, parms, function);
    // Read after the body, so a post hook registered by a pre hook or by the body already runs for
    // this call.
    if (!function->PostHooks.empty()) {
        auto post = function->PostHooks;
        for (auto& h : post) {
            Engine::ModCallScope in_mod(Engine::ModCallScope::Clock::Monotonic);
            h.Callback(context, h.CustomData);
        }
    }
    if (!hooks.process_event_post.empty()) run_callbacks_registered_before(hooks.process_event_post, this, function, parms);
}

// Sets two marks with different readers: the object flag is what IsGarbage and the collector's
// reference visitor test, while the slot flag makes weak pointers return null at once.
void UObject::MarkAsGarbage() {
    SetFlags(RF_MirroredGarbage);
    GetObjectItem()->SetFlags(EInternalObjectFlags::PendingKill);
}

bool UObject::IsGarbage() const { return HasAnyFlags(RF_MirroredGarbage); }

// FWeakObjectPtr

FWeakObjectPtr& FWeakObjectPtr::operator=(const UObject* object) {
    if (object == nullptr) {
        Reset();
        return *this;
    }
    // Keeps only the slot index and serial, so the pointer does not hold the object alive. The
    // first weak pointer to an object is what gives its slot a serial.
    ObjectIndex = object->GetInternalIndex();
    ObjectSerialNumber = FUObjectArray::AllocateSerialNumber(ObjectIndex);
    return *this;
}

UObject* FWeakObjectPtr::Get() const {
    // Catches the unset state without touching the array.
    if (ObjectSerialNumber == 0 || ObjectIndex < 0) return nullptr;
    FUObjectItem* item = item_at(ObjectIndex);
    // A null slot occurs when the array has shrunk in a reset, and a different serial when the
    // slot was emptied or reused. IsValid without an argument also rejects an object marked as
    // garbage but not yet collected.
    if (item == nullptr || item->SerialNumber != ObjectSerialNumber || !item->IsValid()) return nullptr;
    return item->GetUObject();
}

}  // namespace RC::Unreal
