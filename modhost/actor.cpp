/*
 * Runs an actor's reflected functions by name and hands their results back as plain values. The
 * two location helpers use a function cached per actor class and a parameter block that sits on
 * the stack when it fits, while the other helpers pass their names through one general call. On
 * both paths the parameters are written, the function runs, and results are read while the block
 * still exists. The AActor methods only forward to these helpers. Spawning is separate: it hands
 * over to a callback that must be set beforehand, and gives null without one.
 */
#include "modhost/actor.hpp"

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <vector>

#include "modhost/object_system.hpp"

namespace RC::Unreal {

namespace {

using namespace std::string_view_literals;

// The uncached path: fill writes the parameters before the function runs, and the returned result
// holds the block from which callers read ReturnValue. Functions without parameters leave fill
// empty.
Engine::CallResult call(AActor* actor, StringViewType name, const std::function<void(Engine::Parms&)>& fill = {}) {
    if (actor == nullptr) RaiseStructuredException(actor, "actor helper on a null actor");
    return Engine::call_function(actor, name, fill);
}

// Reads the three components in the order pitch, yaw, roll, so (10, 90, 0) becomes pitch 10, yaw
// 90, roll 0. The rotation setter packs its vector in the same order, and the two must stay
// matched.
FRotator as_rotator(const FVector& v) { return FRotator{v.X, v.Y, v.Z}; }

// The helpers called every tick for every proxy find their function and its parameters once per
// actor class (object memory is never reused, so a class pointer names one class for good) and
// run it on a parameter block on the stack, as the host's helpers do with their static structs.
struct CachedFunction {
    const UClass* cls = nullptr;
    UFunction* function = nullptr;
    std::array<FProperty*, 5> params{};
    std::array<FBoolProperty*, 5> bools{};  // the parameters that are bools, cast once
    bool fixed = false;        // the parameters need nothing done at their end
    std::vector<uint8> image;  // and start as these bytes (empty: zeros)
};

// One helper's functions by class: the local pawn's class and the proxies' fit side by side.
struct HelperCache {
    std::array<CachedFunction, 4> entries;
    std::size_t next = 0;
};

// Looks up the entry for the actor's class and resolves it on a miss. Entries are matched by class
// alone, not by function name, so each helper needs a cache of its own; sharing one would return
// another helper's function. The order of params fixes the indexes callers use later. The returned
// reference points into the cache, where a later miss can overwrite its slot.
const CachedFunction& cached_function(HelperCache& cache, AActor* actor, StringViewType name,
                                      std::initializer_list<StringViewType> params) {
    if (actor == nullptr) RaiseStructuredException(actor, "actor helper on a null actor");
    UClass* cls = actor->GetClassPrivate();
    for (const CachedFunction& entry : cache.entries) {
        // Unused entries have a null cls, so without the null test an actor with no class would
        // match one of them. An entry whose function is no longer live is passed over and resolved
        // anew.
        if (entry.cls == cls && cls != nullptr && ObjectSystem::IsLive(entry.function)) return entry;
    }
    // Built in a local and stored only at the end, so a throw on the way leaves the cache as it
    // was.
    CachedFunction found;
    found.function = cls != nullptr ? cls->FindFunctionByNameInChain(FName(name, FNAME_Find)) : nullptr;
    if (found.function == nullptr) throw FEngineError("no function of that name");
    std::size_t i = 0;
    for (StringViewType param : params) {
        // The array holds five parameters; at() throws on a sixth name instead of writing past the
        // end.
        found.params.at(i) = Engine::Parms(found.function, nullptr).property(param);
        // Null for a parameter that is not a bool, which set_bool and get_bool turn into an error
        // when it is used as one.
        found.bools.at(i) = CastField<FBoolProperty>(found.params.at(i));
        ++i;
    }
    found.cls = cls;
    found.fixed = ObjectSystem::FixedValues(found.function, found.image);
    // Slots are replaced in turn, with no regard to how recently they were used: the first four
    // misses fill slots 0 to 3 and the fifth overwrites slot 0.
    CachedFunction& entry = cache.entries[cache.next++ % cache.entries.size()];
    entry = found;
    return entry;
}

// A function's parameter block: on the stack when it fits, its values built and destroyed (fixed
// ones are copied from their starting bytes and left as they are).
class ParameterBlock {
public:
    // A null function_ marks a block with fixed values, for which the constructor skips
    // InitializeStruct and the destructor skips DestroyStruct. The two must always be skipped or
    // run together.
    explicit ParameterBlock(const CachedFunction& call) : function_(call.fixed ? nullptr : call.function) {
        const auto size = static_cast<std::size_t>(std::max<int32>(call.function->GetParmsSize(), 1));
        // The starting bytes may be shorter than the block, and the remainder must be zero. With
        // size 40 and an image of 24 bytes, bytes 24 to 39 are zeroed here and bytes 0 to 23 are
        // copied in below.
        const std::size_t copied = function_ == nullptr ? std::min(call.image.size(), size) : 0;
        // A block of exactly 512 bytes still fits inline; from 513 on it moves to the heap, where
        // assign has already zeroed it all.
        if (size > sizeof inline_) {
            heap_.assign(size, 0);
            data_ = heap_.data();
        } else if (copied < size) {
            std::memset(inline_ + copied, 0, size - copied);
        }
        if (function_ != nullptr) {
            function_->InitializeStruct(data_);
        } else if (copied != 0) {
            std::memcpy(data_, call.image.data(), copied);
        }
    }
    ~ParameterBlock() {
        if (function_ != nullptr) function_->DestroyStruct(data_);
    }
    // data_ may point into the object's own inline_ array, so a copy would keep pointing at the
    // original's bytes and would also destroy the same values twice.
    ParameterBlock(const ParameterBlock&) = delete;
    ParameterBlock& operator=(const ParameterBlock&) = delete;
    uint8* value(FProperty* p) { return p->ContainerPtrToValuePtr<uint8>(data_); }
    uint8* data() { return data_; }

private:
    UFunction* function_;
    // Left uninitialised on purpose of the constructor's own filling, which touches just the bytes
    // the function needs rather than all 512.
    alignas(16) uint8 inline_[512];
    std::vector<uint8> heap_;
    uint8* data_ = inline_;
};

void set_bool(ParameterBlock& block, const CachedFunction& call, std::size_t index, bool value) {
    FBoolProperty* b = call.bools[index];
    if (b == nullptr) throw FEngineError("not a bool property");
    b->SetPropertyValue(block.value(b), value);
}
bool get_bool(ParameterBlock& block, const CachedFunction& call, std::size_t index) {
    FBoolProperty* b = call.bools[index];
    if (b == nullptr) throw FEngineError("not a bool property");
    return b->GetPropertyValue(block.value(b));
}
uint8* vector_value(ParameterBlock& block, FProperty* p) {
    // Checks that the property is as wide as the engine's vector before its bytes are used as one:
    // 12 bytes with 4-byte components, 24 with 8-byte ones.
    if (p->GetSize() != 3 * Engine::vector_component_size()) throw FEngineError("property size differs from the value's");
    return block.value(p);
}

}  // namespace

namespace ActorHelpers {

bool K2_SetActorLocation(AActor* actor, const FVector& location, bool sweep, FHitResult& hit, bool teleport) {
    // One cache per thread, so lookups and slot replacement need no lock.
    thread_local HelperCache cache;
    const CachedFunction& call =
        cached_function(cache, actor, u"K2_SetActorLocation"sv, {u"NewLocation"sv, u"bSweep"sv, u"bTeleport"sv, u"SweepHitResult"sv, u"ReturnValue"sv});
    ParameterBlock block(call);
    Engine::write_vector(vector_value(block, call.params[0]), location);
    set_bool(block, call, 1, sweep);
    set_bool(block, call, 2, teleport);
    actor->ProcessEvent(call.function, block.data());
    FProperty* hit_property = call.params[3];
    // Copies no more than the smaller of the two sizes, so neither buffer is overrun when the
    // engine's hit result and hit.Data differ. Bytes of hit.Data beyond that keep their earlier
    // content.
    std::size_t n = std::min<std::size_t>(hit.Data.size(), static_cast<std::size_t>(hit_property->GetSize()));
    std::memcpy(hit.Data.data(), block.value(hit_property), n);
    return get_bool(block, call, 4);
}

bool K2_SetActorRotation(AActor* actor, const FRotator& rotation, bool teleport_physics) {
    auto result = call(actor, u"K2_SetActorRotation", [&](Engine::Parms& p) {
        // The rotation travels as a plain vector in pitch, yaw, roll order, the reverse of
        // as_rotator.
        p.set_vector(u"NewRotation", FVector{rotation.Pitch, rotation.Yaw, rotation.Roll});
        p.set_bool(u"bTeleportPhysics", teleport_physics);
    });
    return result.parms().get_bool(u"ReturnValue");
}

FVector K2_GetActorLocation(AActor* actor) {
    thread_local HelperCache cache;
    const CachedFunction& call = cached_function(cache, actor, u"K2_GetActorLocation"sv, {u"ReturnValue"sv});
    ParameterBlock block(call);
    actor->ProcessEvent(call.function, block.data());
    return Engine::read_vector(vector_value(block, call.params[0]));
}
FRotator K2_GetActorRotation(AActor* actor) { return as_rotator(call(actor, u"K2_GetActorRotation").parms().get_vector(u"ReturnValue")); }
FVector GetActorForwardVector(AActor* actor) { return call(actor, u"GetActorForwardVector").parms().get_vector(u"ReturnValue"); }
void SetActorHiddenInGame(AActor* actor, bool hidden) {
    call(actor, u"SetActorHiddenInGame", [&](Engine::Parms& p) { p.set_bool(u"bNewHidden", hidden); });
}
void SetActorEnableCollision(AActor* actor, bool enable) {
    call(actor, u"SetActorEnableCollision", [&](Engine::Parms& p) { p.set_bool(u"bNewActorEnableCollision", enable); });
}
void SetActorTickEnabled(AActor* actor, bool enabled) {
    call(actor, u"SetActorTickEnabled", [&](Engine::Parms& p) { p.set_bool(u"bEnabled", enabled); });
}

}  // namespace ActorHelpers

bool AActor::K2_SetActorLocation(const FVector& location, bool sweep, FHitResult& hit, bool teleport) {
    return ActorHelpers::K2_SetActorLocation(this, location, sweep, hit, teleport);
}
bool AActor::K2_SetActorRotation(const FRotator& rotation, bool teleport_physics) {
    return ActorHelpers::K2_SetActorRotation(this, rotation, teleport_physics);
}
FVector AActor::K2_GetActorLocation() { return ActorHelpers::K2_GetActorLocation(this); }
FRotator AActor::K2_GetActorRotation() { return ActorHelpers::K2_GetActorRotation(this); }
FVector AActor::GetActorForwardVector() { return ActorHelpers::GetActorForwardVector(this); }
void AActor::SetActorHiddenInGame(bool hidden) { ActorHelpers::SetActorHiddenInGame(this, hidden); }
void AActor::SetActorEnableCollision(bool enable) { ActorHelpers::SetActorEnableCollision(this, enable); }
void AActor::SetActorTickEnabled(bool enabled) { ActorHelpers::SetActorTickEnabled(this, enabled); }

// Replaces any spawner set before; passing an empty one makes SpawnActor return null again.
void Engine::set_actor_spawner(ActorSpawner spawner) { ObjectSystem::Hooks().spawner = std::move(spawner); }

AActor* UWorld::SpawnActor(UClass* cls, const FVector* location, const FRotator* rotation) {
    // A world that is not live raises an error, while a missing spawner or a null or dead class
    // just gives null, so callers must check the result.
    if (!ObjectSystem::IsLive(this)) RaiseStructuredException(this, "SpawnActor on a world that is not live");
    auto& spawner = ObjectSystem::Hooks().spawner;
    if (!spawner || cls == nullptr || !ObjectSystem::IsLive(cls)) return nullptr;
    // A null location or rotation is replaced by a default-constructed value, so the spawner
    // always receives both.
    return spawner(this, cls, location != nullptr ? *location : FVector{}, rotation != nullptr ? *rotation : FRotator{});
}

}  // namespace RC::Unreal
