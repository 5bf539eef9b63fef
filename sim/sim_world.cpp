/*
 * Builds a simulated engine world and runs it frame by frame. The constructor boots the engine and
 * registers content, load_map makes the objects that outlive a level (engine, game instance,
 * viewport, local player), and open_world makes the world, controller and pawn; travel retires
 * those and calls open_world again. A spawned actor goes onto the level's Actors array, and tick
 * works from copies of that array, so actors may come and go during a pass. Several members here
 * mirror links held in the objects' named fields, so both have to change together.
 */
#include "sim/sim_world.hpp"

#include <algorithm>
#include <cstring>
#include <vector>

#include "modhost/native_field.hpp"

namespace VekSim {

namespace {
FScriptArray& actor_list(UObject* level) { return E::fields(level).ref<FScriptArray>(u"Actors"); }

// The update event of an anim instance class, found once per class as the engine's own call
// site holds it (class and function memory is never reused), with its delta parameter and how
// its parameter block starts.
struct UpdateEvent {
    const UClass* cls = nullptr;
    UFunction* function = nullptr;  // nullptr: the class has no update event
    FProperty* delta = nullptr;
    bool plain = false;         // the block needs nothing done at its end
    std::vector<uint8> image;   // and starts as these bytes (empty: zeros)
};

// A small direct-mapped cache per thread: the class pointer picks one of 32 slots, and a class
// that lands on a taken slot overwrites it. The returned reference therefore describes this class
// only until another lookup on the thread reuses the slot.
const UpdateEvent& update_event_of(const UClass* cls) {
    static const FName update(u"BlueprintUpdateAnimation", FNAME_Add);
    static const FName delta(u"DeltaTimeX", FNAME_Add);
    constexpr unsigned kBits = 5;
    thread_local UpdateEvent slots[std::size_t{1} << kBits];
    // The product wraps at 64 bits, and the shift by 64 - 5 = 59 keeps its top five bits, an index
    // from 0 to 31.
    UpdateEvent& slot = slots[(reinterpret_cast<std::uintptr_t>(cls) * 0x9E3779B97F4A7C15ull) >> (64 - kBits)];
    if (slot.cls == cls && cls != nullptr) return slot;
    thread_local const UpdateEvent none{};
    if (cls == nullptr) return none;
    UFunction* function = cls->FindFunctionByNameInChain(update);
    slot = UpdateEvent{};
    slot.cls = cls;
    slot.function = function;
    // A class without the event is cached too, with a null function, so its chain isn't searched
    // again while the slot holds it.
    if (function == nullptr) return slot;
    FProperty* parameter = function->FindPropertyByName(delta);
    if (parameter == nullptr || parameter->GetSize() != static_cast<int32>(sizeof(float))) {
        // The slot is emptied before the throw, or the next lookup would hit a half-filled entry
        // that has a function but no delta.
        slot = UpdateEvent{};
        throw FEngineError("BlueprintUpdateAnimation without a float DeltaTimeX");
    }
    slot.delta = parameter;
    slot.plain = E::plain_values(function, slot.image);
    return slot;
}

// The engine's animation update: each live skeletal mesh's anim instance runs its blueprint's
// update event through ProcessEvent, so the event hooks see it as in the real game. The engine
// ticks its skeletal meshes from their own tick functions and never looks at the other components;
// so does this one: `meshes` keeps the skeletal meshes found in a copy of the component list it
// kept, and finds them again only when the actor's list differs from it (an object keeps its class
// and its memory is never reused, so the same pointers are the same meshes, whichever actor holds
// them).
void update_animations(AActor* actor, UClass* skeletal, float delta_seconds, AnimTickEntry& meshes) {
    static const E::NativeField components{u"InstanceComponents"}, anim_instance{u"AnimScriptInstance"};
    const auto& list = components.ref<FScriptArray>(actor);
    auto* const first = static_cast<UObject* const*>(list.GetData());
    const auto num = static_cast<std::size_t>(std::max<int32>(list.Num(), 0));
    // Sizes are compared first, so memcmp stays within the copy. An empty list skips it, as its
    // data pointer may be null.
    if (meshes.components.size() != num || (num != 0 && std::memcmp(meshes.components.data(), first, num * sizeof(UObject*)) != 0)) {
        meshes.components.assign(first, first + num);
        meshes.meshes.clear();
        for (UObject* component : meshes.components)
            if (component != nullptr && component->GetClassPrivate()->IsChildOf(skeletal)) meshes.meshes.push_back(component);
    }
    // The instances are taken before any update runs (an update may change the components).
    constexpr int32 kInline = 8;
    // Up to eight instances stay on the stack; with ten, those at index 8 and 9 go to more[0] and
    // more[1].
    UObject* inline_instances[kInline];
    std::vector<UObject*> more;
    int32 count = 0;
    for (UObject* component : meshes.meshes) {
        if (component->IsGarbage()) continue;
        UObject* instance = anim_instance.ref<UObject*>(component);
        if (instance == nullptr || instance->IsGarbage()) continue;
        if (count < kInline) inline_instances[count] = instance;
        else more.push_back(instance);
        ++count;
    }
    for (int32 i = 0; i < count; ++i) {
        UObject* instance = i < kInline ? inline_instances[i] : more[static_cast<std::size_t>(i - kInline)];
        // An update earlier in this loop may have turned this instance into garbage after it was
        // gathered.
        if (instance->IsGarbage()) continue;
        const UpdateEvent& event = update_event_of(instance->GetClassPrivate());
        if (event.function == nullptr) continue;
        // Copied out of the cache slot, which a lookup made while the event runs could overwrite.
        UFunction* function = event.function;
        FProperty* delta = event.delta;
        const bool plain = event.plain;
        const auto size = static_cast<std::size_t>(std::max<int32>(function->GetParmsSize(), 1));
        alignas(16) uint8 inline_block[256];
        std::vector<uint8> heap;
        uint8* block = inline_block;
        // A block of 256 bytes still fits the stack buffer; one of 257 goes to the heap.
        if (size > sizeof inline_block) {
            heap.resize(size);
            block = heap.data();
        }
        // For a plain block of 16 bytes with a 4-byte image, 4 bytes are copied and 12 zeroed. A
        // block that isn't plain is zeroed whole and then set up by InitializeStruct.
        const std::size_t copied = plain ? std::min(event.image.size(), size) : 0;
        if (copied != 0) std::memcpy(block, event.image.data(), copied);
        std::memset(block + copied, 0, size - copied);
        if (!plain) function->InitializeStruct(block);
        // Runs DestroyStruct on leaving the scope, also when ProcessEvent throws. It is declared
        // after heap, so the block's values are destroyed before their memory is released.
        struct Destroy {
            UFunction* function;
            uint8* block;
            ~Destroy() {
                if (function != nullptr) function->DestroyStruct(block);
            }
        } destroy{plain ? nullptr : function, block};
        *delta->ContainerPtrToValuePtr<float>(block) = delta_seconds;
        instance->ProcessEvent(function, block);
    }
}

// The data pointer is read after Add, since growing the array can move its storage.
void sim_world_append_object(FScriptArray& array, UObject* object) {
    int32 index = array.Add(1, sizeof(UObject*));
    static_cast<UObject**>(array.GetData())[index] = object;
}
}  // namespace

SimWorld::SimWorld(const WorldOptions& options) : Options(options) {
    E::boot(options.engine_major, options.engine_minor);
    clear_frame_callbacks();
    register_all_content();
    SkeletalMesh = find_class(u"/Script/Engine.SkeletalMeshComponent");
    E::end_native_phase();
}

void SimWorld::load_map() {
    UPackage* transient = E::find_or_create_package(u"/Engine/Transient");
    Engine = NewObject<UEngine>(transient, find_class(u"/Script/Engine.GameEngine"), FName(u"GameEngine_0"));
    // In the root set, so garbage collection keeps the engine object for the whole run, across
    // every travel.
    Engine->GetObjectItem()->SetRootSet();
    GameInstance = NewObject(Engine, find_class(u"/Script/Engine.GameInstance"), FName(u"GameInstance_0"));
    UObject* viewport = NewObject(Engine, find_class(u"/Script/Engine.GameViewportClient"), FName(u"GameViewportClient_0"));
    E::fields(Engine).set<UObject*>(u"GameInstance", GameInstance);
    E::fields(Engine).set<UObject*>(u"GameViewport", viewport);

    LocalPlayer = NewObject(Engine, find_class(u"/Script/Engine.LocalPlayer"), FName(u"LocalPlayer_0"));
    E::fields(LocalPlayer).set<UObject*>(u"ViewportClient", viewport);
    sim_world_append_object(E::fields(GameInstance).ref<FScriptArray>(u"LocalPlayers"), LocalPlayer);
    open_world();
}

void SimWorld::open_world() {
    UObject* viewport = E::fields(Engine).get<UObject*>(u"GameViewport");
    UPackage* map = E::find_or_create_package(Options.map_package);
    // The part after the last slash: "/Game/Maps/SimMap" has it at index 10, which leaves
    // "SimMap". Without a slash, npos + 1 wraps to 0 and the whole string is the name.
    std::u16string map_name = Options.map_package.substr(Options.map_package.rfind(u'/') + 1);
    World = NewObject(map, find_class(u"/Script/Engine.World"), FName(map_name));
    World->GetObjectItem()->SetRootSet();
    Level = NewObject(World, find_class(u"/Script/Engine.Level"), FName(u"PersistentLevel"));
    E::fields(World).set<UObject*>(u"PersistentLevel", Level);
    E::fields(World).set<UObject*>(u"OwningGameInstance", GameInstance);
    E::fields(Level).set<UObject*>(u"OwningWorld", World);
    E::fields(viewport).set<UObject*>(u"World", World);

    // Set before the first spawn, because finish_spawning begins play only in a world with this
    // flag.
    E::fields(World).set_bool(u"bBegunPlay", true);
    // Spawns without begin play so that on_character_spawned can add to a character first;
    // finish_spawning then starts it. A world other than the current one, such as one left by
    // travel, or a class that isn't an actor gets nullptr.
    E::set_actor_spawner([this](UWorld* world, UClass* cls, const E::FVector& location, const FRotator& rotation) -> AActor* {
        if (world != World || !cls->IsChildOf(find_class(u"/Script/Engine.Actor"))) return nullptr;
        AActor* actor = spawn_actor(cls, location, {rotation.Pitch, rotation.Yaw, rotation.Roll}, {}, false);
        if (on_character_spawned && actor->IsA(find_class(u"/Script/Engine.Character"))) on_character_spawned(actor);
        finish_spawning(actor);
        return actor;
    });
    set_actor_destroyer([this](AActor* actor) { destroy_actor(actor); });
    // The first half of a deferred spawn: the actor is already in the level's list but doesn't
    // begin play until the finish_spawning_hook below is called for it.
    deferred_actor_spawner() = [this](UObject* world, UClass* cls) -> AActor* {
        if (world != World || !cls->IsChildOf(find_class(u"/Script/Engine.Actor"))) return nullptr;
        return spawn_actor(cls, {}, {}, {}, false);
    };
    finish_spawning_hook() = [this](AActor* actor) { finish_spawning(actor); };
    // The controller must exist before restore_pawn runs, which returns at once without one.
    PlayerController = spawn_actor(find_class(u"/Script/Vek.ThalozPlayerController"), {}, {});
    UObject* camera = spawn_actor(find_class(u"/Script/Engine.PlayerCameraManager"), {}, {});
    E::fields(camera).set<UObject*>(u"PCOwner", PlayerController);
    E::fields(PlayerController).set<UObject*>(u"PlayerCameraManager", camera);
    E::fields(PlayerController).set<UObject*>(u"Player", LocalPlayer);
    E::fields(LocalPlayer).set<UObject*>(u"PlayerController", PlayerController);
    restore_pawn();
    if (on_world_opened) on_world_opened(*this);
}

void SimWorld::restore_pawn() {
    if (Pawn != nullptr || PlayerController == nullptr) return;
    // The pawn begins play inside this call, before the controller links below are set.
    Pawn = spawn_actor(find_class(Options.pawn_class), {0, 0, 90}, {0, 0, 0});
    E::fields(Pawn).set<UObject*>(u"Controller", PlayerController);
    auto pc = E::fields(PlayerController);
    pc.set<UObject*>(u"Pawn", Pawn);
    pc.set<UObject*>(u"AcknowledgedPawn", Pawn);
    if (Pawn->IsA(find_class(u"/Script/Engine.Character"))) pc.set<UObject*>(u"Character", Pawn);
}

void SimWorld::remove_pawn() {
    if (Pawn == nullptr) return;
    if (PlayerController != nullptr) {
        auto pc = E::fields(PlayerController);
        pc.set<UObject*>(u"Pawn", nullptr);
        pc.set<UObject*>(u"AcknowledgedPawn", nullptr);
        if (PlayerController->GetPropertyByNameInChain(u"Character") != nullptr) pc.set<UObject*>(u"Character", nullptr);
    }
    // destroy_actor also clears Pawn, which lets restore_pawn spawn a new one.
    destroy_actor(Pawn);
}

void SimWorld::travel(std::u16string_view map_package) {
    if (World == nullptr) return;
    // Play ends before anything is marked, since end_play_all skips garbage actors.
    end_play_all(EEndPlayReason::LevelTransition);
    for (AActor* actor : actors()) {
        if (actor == nullptr) continue;
        auto& components = E::fields(actor).ref<FScriptArray>(u"InstanceComponents");
        for (int32 i = 0; i < components.Num(); ++i) {
            if (UObject* c = static_cast<UObject**>(components.GetData())[i]) c->MarkAsGarbage();
        }
        actor->MarkAsGarbage();
    }
    // Out of the root set and marked, the old world no longer survives collection on its own
    // account; the engine, game instance and local player carry over to the next one.
    World->GetObjectItem()->UnsetRootSet();
    World->MarkAsGarbage();
    Level->MarkAsGarbage();
    // restore_pawn, reached through open_world, does nothing while Pawn is set, so the old pointer
    // has to go first.
    Pawn = nullptr;
    PlayerController = nullptr;
    Options.map_package = std::u16string(map_package);
    open_world();
}

AActor* SimWorld::spawn_actor(UClass* cls, const E::FVector& location, const E::FVector& rotation, std::u16string_view name,
                              bool begin) {
    if (Level == nullptr) throw FEngineError("spawn before the map is loaded");
    auto* actor = NewObject<AActor>(Level, cls, name.empty() ? FName() : FName(name));
    // An actor without a root component has nowhere to keep a transform, so location and rotation
    // are dropped.
    if (UObject* root = root_component(actor)) {
        E::fields(root).set_vector(u"RelativeLocation", location);
        E::fields(root).set_vector(u"RelativeRotation", rotation);
    }
    // Listed before it begins play, so code run by that can already find the actor in the level.
    sim_world_append_object(actor_list(Level), actor);
    if (begin) finish_spawning(actor);
    return actor;
}

void SimWorld::finish_spawning(AActor* actor) {
    if (E::fields(World).get_bool(u"bBegunPlay") && !E::fields(actor).get_bool(u"bActorHasBegunPlay")) E::begin_play(actor);
}

void SimWorld::destroy_actor(AActor* actor) {
    destroy_actor_in_level(actor);
    if (actor == Pawn) Pawn = nullptr;
}

std::vector<AActor*> SimWorld::actors() const {
    std::vector<AActor*> out;
    take_actors(out);
    return out;
}

// Fills the caller's buffer, so a reused one keeps its capacity. Null entries are copied as well,
// and callers have to skip them.
void SimWorld::take_actors(std::vector<AActor*>& out) const {
    out.clear();
    if (Level == nullptr) return;
    const FScriptArray& list = actor_list(Level);
    const auto* first = static_cast<AActor* const*>(list.GetData());
    out.assign(first, first + list.Num());
}

void SimWorld::tick(float delta_seconds) {
    ++Frame;
    run_frame_callbacks(Frame);
    E::fire_engine_tick_pre(Engine, delta_seconds);
    if (World != nullptr) {
        // Time advances before the actors tick, so they see this frame's time.
        E::fields(World).ref<double>(u"TimeSeconds") += delta_seconds;
        static const E::NativeField tick_enabled{u"bTickEnabled"};
        // The list as the pass starts (an actor's tick may spawn or destroy actors), in a buffer
        // kept between ticks.
        take_actors(TickList);
        for (AActor* actor : TickList) {
            if (actor != nullptr && !actor->IsGarbage() && tick_enabled.get_bool(actor->GetClassPrivate(), actor)) E::tick_actor(actor, delta_seconds);
        }
        // Taken again so that actors spawned during the tick pass get their animation update in
        // this same frame, though their own first tick waits for the next.
        take_actors(TickList);
        // Entries go by list position and the vector only grows. When another actor moves into a
        // place, the comparison in update_animations sees different components and rebuilds the
        // entry.
        if (AnimTicks.size() < TickList.size()) AnimTicks.resize(TickList.size());
        for (std::size_t i = 0; i < TickList.size(); ++i)
            if (AActor* actor = TickList[i]; actor != nullptr && !actor->IsGarbage())
                update_animations(actor, SkeletalMesh, delta_seconds, AnimTicks[i]);
    }
    E::fire_engine_tick_post(Engine, delta_seconds);
    SinceCollection += delta_seconds;
    // An interval of zero or less turns collection off. With the default 61 seconds and ticks of
    // 0.5, the 122nd tick collects; time beyond the interval isn't carried over.
    if (Options.gc_interval_seconds > 0 && SinceCollection >= Options.gc_interval_seconds) {
        SinceCollection = 0;
        E::collect_garbage();
    }
}

void SimWorld::end_play_all(EEndPlayReason reason) {
    for (AActor* actor : actors()) {
        if (actor != nullptr && !actor->IsGarbage()) E::end_play(actor, reason);
    }
}

}  // namespace VekSim
