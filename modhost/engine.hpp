// Engine side of the stand-in: what the simulated game and the tests use to build content and
// drive the engine. Mod code uses the RC::Unreal API (object.hpp, reflection.hpp, globals.hpp,
// hooks.hpp) and never this header.
#pragma once

#include <cstring>
#include <optional>
#include <vector>

#include "modhost/actor.hpp"
#include "modhost/hooks.hpp"

namespace RC::Unreal::Engine {

// Starts a fresh engine of the given version: every object of a previous run is destroyed (its
// memory stays, so old pointers probe as dead), hooks and assets are forgotten, the core classes
// (Object, Class, Struct, ScriptStruct, Function, Enum, Package, Actor-less core) and the core
// structs (Vector, Vector2D, Rotator, LinearColor, Color, Guid) are built for that version.
void boot(int32 major, int32 minor);

// Collects every object that is not rooted, not native content and not reachable through strong
// references (object and class properties, containers and structs holding them, outers, classes
// and the AddReferencedObjects hooks) from those. Objects marked as garbage are collected even when
// referenced, and references to them are cleared. Returns the number of objects collected.
int32 collect_garbage();
int32 live_object_count();

UPackage* find_or_create_package(StringViewType package_name);

// Core structs of the running version (vector components are floats before 5.0, doubles from 5.0).
UScriptStruct* vector_struct();
UScriptStruct* vector2d_struct();
UScriptStruct* rotator_struct();
UScriptStruct* linear_color_struct();
UScriptStruct* color_struct();
UScriptStruct* guid_struct();
// True when a struct's values (a function's parameter block) need nothing done at their start
// beyond the bytes left in `image` (empty: zeros) and nothing at their end, as its properties are now.
bool plain_values(const UStruct* layout, std::vector<uint8>& image);

struct PropertySpec {
    enum class Kind {
        Bool, Bitfield, Byte, Int8, Int16, UInt16, Int, UInt32, Int64, UInt64, Float, Double,
        Name, Str, Text, Object, Class, WeakObject, SoftObject, SoftClass, Struct, Enum, Array, Set, Map,
    };
    Kind kind = Kind::Int;
    StringType name;
    UClass* object_class = nullptr;
    UScriptStruct* structure = nullptr;
    UEnum* enumeration = nullptr;
    std::vector<PropertySpec> inner;  // array/set element; map key and value
    int32 array_dim = 1;
    EPropertyFlags flags = CPF_None;
};

// Property specs by kind. Consecutive Bitfield bools share one 32-bit field, one bit each.
namespace Prop {
PropertySpec Bool(StringViewType name);
PropertySpec Bitfield(StringViewType name);
PropertySpec Byte(StringViewType name, UEnum* e = nullptr);
PropertySpec Int8(StringViewType name);
PropertySpec Int16(StringViewType name);
PropertySpec UInt16(StringViewType name);
PropertySpec Int(StringViewType name);
PropertySpec UInt32(StringViewType name);
PropertySpec Int64(StringViewType name);
PropertySpec UInt64(StringViewType name);
PropertySpec Float(StringViewType name);
PropertySpec Double(StringViewType name);
PropertySpec Name(StringViewType name);
PropertySpec Str(StringViewType name);
PropertySpec Text(StringViewType name);
PropertySpec Object(StringViewType name, UClass* cls = nullptr);
PropertySpec Class(StringViewType name, UClass* meta_class = nullptr);
PropertySpec WeakObject(StringViewType name, UClass* cls = nullptr);
PropertySpec SoftObject(StringViewType name, UClass* cls = nullptr);
PropertySpec SoftClass(StringViewType name, UClass* meta_class = nullptr);
PropertySpec Struct(StringViewType name, UScriptStruct* s);
PropertySpec Enum(StringViewType name, UEnum* e, PropertySpec underlying);
PropertySpec Array(StringViewType name, PropertySpec inner);
PropertySpec Set(StringViewType name, PropertySpec element);
PropertySpec Map(StringViewType name, PropertySpec key, PropertySpec value);
// Copies with a fixed array dimension or extra flags.
PropertySpec Dim(PropertySpec spec, int32 array_dim);
PropertySpec Flags(PropertySpec spec, EPropertyFlags flags);
}  // namespace Prop

// Creates the field object of a spec (not yet owned by a struct).
FProperty* make_property(const PropertySpec& spec);

// Builds a class "/Script/Package.Name" (or any path "Package.Name") under its super class.
// Native content (built before the first tick) is never collected.
class ClassBuilder {
public:
    ClassBuilder(StringViewType path, UClass* super);
    // A class object that is an instance of `meta_class` (a class derived from UClass, such as a
    // blueprint's generated class), so it carries the meta class's properties.
    ClassBuilder(StringViewType path, UClass* super, UClass* meta_class);
    ClassBuilder& add(const PropertySpec& spec, EPropertyFlags flags = CPF_Edit | CPF_BlueprintVisible);
    ClassBuilder& hooks(const UClassNativeHooks& hooks);
    ClassBuilder& construct(std::function<void(UObject*)> fn);
    ClassBuilder& tick(std::function<void(UObject*, float)> fn);
    ClassBuilder& begin_play(std::function<void(UObject*)> fn);
    ClassBuilder& end_play(std::function<void(UObject*, EEndPlayReason)> fn);
    ClassBuilder& references(std::function<void(UObject*, const ReferenceVisitor&)> fn);
    ClassBuilder& begin_destroy(std::function<void(UObject*)> fn);
    // Lays the class out, links its properties for the running version and makes its default object.
    UClass* finish();
    UClass* get() const { return Class; }

private:
    UClass* Class;
};

class StructBuilder {
public:
    StructBuilder(StringViewType path, UScriptStruct* super = nullptr);
    StructBuilder& add(const PropertySpec& spec, EPropertyFlags flags = CPF_Edit | CPF_BlueprintVisible);
    UScriptStruct* get() const { return Struct; }
    UScriptStruct* finish();

private:
    UScriptStruct* Struct;
};

UEnum* make_enum(StringViewType path, const std::vector<std::pair<StringType, int64>>& names);

// Three components as the engine stores them: floats before 5.0, doubles from 5.0 (inline: the
// engine's own functions read and write them at fixed offsets).
using FVector = RC::Unreal::FVector;
inline int32 vector_component_size() { return Version::IsAtLeast(5, 0) ? 8 : 4; }
inline FVector read_vector(const void* data) {
    FVector v;
    if (vector_component_size() == 8) {
        std::memcpy(&v, data, sizeof(double) * 3);
    } else {
        float f[3];
        std::memcpy(f, data, sizeof(f));
        v = FVector{f[0], f[1], f[2]};
    }
    return v;
}
inline void write_vector(void* data, const FVector& value) {
    if (vector_component_size() == 8) {
        std::memcpy(data, &value, sizeof(double) * 3);
    } else {
        float f[3] = {static_cast<float>(value.X), static_cast<float>(value.Y), static_cast<float>(value.Z)};
        std::memcpy(data, f, sizeof(f));
    }
}

// View of a parameter block (or any struct value) by property name, for native bodies.
class Parms {
public:
    Parms(const UStruct* layout, void* data) : Layout(layout), Data(static_cast<uint8*>(data)) {}
    FProperty* property(StringViewType name) const;  // throws FEngineError when missing
    // Reference to a value whose property has exactly sizeof(T) bytes (throws otherwise).
    template <class T>
    T& ref(StringViewType name) const {
        return *static_cast<T*>(checked(name, static_cast<int32>(sizeof(T))));
    }
    template <class T>
    T get(StringViewType name) const {
        return ref<T>(name);
    }
    template <class T>
    void set(StringViewType name, const T& value) const {
        ref<T>(name) = value;
    }
    bool get_bool(StringViewType name) const;
    void set_bool(StringViewType name, bool value) const;
    FVector get_vector(StringViewType name) const;  // Vector or Rotator struct of either width
    void set_vector(StringViewType name, const FVector& value) const;
    UObject* get_object(StringViewType name) const { return ref<UObject*>(name); }
    StringType get_string(StringViewType name) const { return ref<FString>(name).ToStdString(); }
    void* value_ptr(StringViewType name) const;
    uint8* data() const { return Data; }

private:
    void* checked(StringViewType name, int32 size) const;
    const UStruct* Layout;
    uint8* Data;
};


// The properties of an object by name (throws FEngineError for a missing name or a size mismatch).
inline Parms fields(UObject* object) { return Parms(object->GetClassPrivate(), object); }

// Builds a function on a class. Parameters are laid out in order from offset 0 with their own
// alignment; ret() adds "ReturnValue". The body runs when ProcessEvent is called.
class FunctionBuilder {
public:
    FunctionBuilder(UClass* owner, StringViewType name);
    FunctionBuilder& param(const PropertySpec& spec);
    FunctionBuilder& out(const PropertySpec& spec);
    FunctionBuilder& ret(PropertySpec spec);
    // A property of the function that is not a parameter (a local).
    FunctionBuilder& local(const PropertySpec& spec);
    FunctionBuilder& flags(uint32 function_flags);
    FunctionBuilder& body(FNativeFunction body);
    // Convenience body: (self, parameters view).
    FunctionBuilder& body(std::function<void(UObject*, Parms&)> body);
    UFunction* finish();

private:
    UFunction* Function;
    UClass* Owner;
};

// Calls a function by name with a fresh block that `fill` may set; the result keeps the block.
struct CallResult {
    UFunction* function = nullptr;
    std::vector<uint8> block;
    CallResult() = default;
    CallResult(CallResult&& other) noexcept : function(std::exchange(other.function, nullptr)), block(std::move(other.block)) {}
    CallResult& operator=(CallResult&&) = delete;
    ~CallResult();  // destroys the block's values
    Parms parms() { return Parms(function, block.data()); }
};
CallResult call_function(UObject* object, StringViewType function_name, const std::function<void(Parms&)>& fill = {});

// Assets: a table of object paths ("/Game/Folder/Asset.Asset") and the factories that create
// them on first load (the package object is made for them). Every load request is counted.
using AssetFactory = std::function<UObject*(UPackage* package, FName object_name)>;
void register_asset(StringViewType object_path, AssetFactory factory);
// An asset that is a plain object of a class.
void register_asset(StringViewType object_path, UClass* cls);
bool has_asset(StringViewType object_path);
std::uint64_t asset_load_count();
const StringType& last_asset_load();
UObject* load_asset(StringViewType object_path);

// Hook dispatch (the engine's side of hooks.hpp).
void fire_engine_tick_pre(UEngine* engine, float delta);
void fire_engine_tick_post(UEngine* engine, float delta);
// Runs the actor's native tick, then the actor-tick post callbacks.
void tick_actor(AActor* actor, float delta);
// Runs the actor's native BeginPlay, then the BeginPlay post callbacks.
void begin_play(AActor* actor);
// Runs the EndPlay pre callbacks, then the actor's native EndPlay.
void end_play(AActor* actor, EEndPlayReason reason);

// Time spent in the mods' callbacks, for benchmarks (off unless switched on). A call into a mod is
// timed when it is the outermost one (the engine functions a mod calls, and the callbacks they
// fire, count as that mod's call). The ProcessEvent callbacks and script-function hooks of the
// engine's own calls are many and short: they are timed with the monotonic clock (a read through
// the vDSO); every other call with the thread's processor time (a system call, 1-3 µs here).
struct ModCallTime {
    double thread_cpu_us = 0;  // engine tick, actor tick, BeginPlay, EndPlay, construction, ModCallScope
    double event_us = 0;       // ProcessEvent callbacks and script-function hooks
    std::uint64_t thread_cpu_calls = 0;
    std::uint64_t event_calls = 0;
    // What a span with nothing inside reads on the monotonic clock (measured when timing is
    // switched on); the many event spans' total is taken less that much each.
    double event_span_overhead_us = 0;
    double event_net_us() const {
        const double net = event_us - static_cast<double>(event_calls) * event_span_overhead_us;
        return net > 0 ? net : 0;
    }
    double total_us() const { return thread_cpu_us + event_net_us(); }
};
void set_mod_call_timing(bool on);
ModCallTime mod_call_time();
void reset_mod_call_time();

// Marks a call into a mod (the host's callbacks, and a driver calling the mod object directly).
// The calls into mods open on this thread (a plain per-thread int, read at a fixed offset from the
// thread pointer): a call nested in another only counts up and down, inline.
extern __thread int mod_call_depth;
class ModCallScope {
public:
    enum class Clock { ThreadCpu, Monotonic };
    explicit ModCallScope(Clock clock = Clock::ThreadCpu) {
        if (!timing_on) return;
        counted_ = true;
        if (mod_call_depth++ == 0) begin(clock);
    }
    ~ModCallScope() {
        if (!counted_) return;
        --mod_call_depth;
        if (started_ >= 0) end();
    }
    ModCallScope(const ModCallScope&) = delete;
    ModCallScope& operator=(const ModCallScope&) = delete;

    // Defined in the host (engine.cpp), so the host, the mods and a driver share one switch.
    static bool timing_on;

private:
    // The outermost call's clock reading, and its span added to the totals.
    void begin(Clock clock);
    void end();
    Clock clock_ = Clock::ThreadCpu;
    double started_ = -1;  // the clock's reading when this call is the outermost timed one
    bool counted_ = false;  // this scope raised the nesting depth
};

// The game's actor spawning behind UWorld::SpawnActor (set by the world when its map loads).
using ActorSpawner = std::function<AActor*(UWorld* world, UClass* cls, const FVector& location, const FRotator& rotation)>;
void set_actor_spawner(ActorSpawner spawner);

// How texts display (identity by default); lets tests make stored text read back differently.
void set_text_display_transform(std::function<StringType(StringViewType)> transform);

// Marks objects built from now on as collectable content (native content before).
void end_native_phase();
bool is_native_phase();

}  // namespace RC::Unreal::Engine
