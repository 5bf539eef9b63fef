#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <ctime>

#include "modhost/native_field.hpp"
#include "modhost/object_system.hpp"

namespace RC::Unreal {

namespace {

template <class T>
UObject* place(void* memory) {
    return new (memory) T();
}

std::pair<StringType, StringType> split_object_path(StringViewType path) {
    auto dot = path.rfind(u'.');
    if (dot == StringViewType::npos || dot == 0 || dot + 1 >= path.size()) throw FEngineError("object path needs a package and a name");
    return {StringType(path.substr(0, dot)), StringType(path.substr(dot + 1))};
}

EObjectFlags content_flags() {
    return Engine::is_native_phase() ? (RF_Public | RF_Standalone | RF_MarkAsNative) : (RF_Public | RF_Standalone);
}

// Layout state of one struct being built: consecutive bitfield bools share a byte, as the game's
// `uint8 bFlag:1` members do (each property is one byte wide).
struct BitfieldCursor {
    int32 offset = -1;
    int32 next_bit = 8;
};

void add_spec(UStruct* owner, const Engine::PropertySpec& spec, EPropertyFlags flags, BitfieldCursor& bits) {
    using Kind = Engine::PropertySpec::Kind;
    if (spec.kind == Kind::Bitfield && spec.array_dim == 1) {
        if (bits.next_bit >= 8) {
            auto* first = new FBoolProperty(FName(spec.name), 1, 0, 1, 1);
            owner->AddProperty(first, flags | spec.flags);
            bits.offset = first->GetOffset_Internal();
            bits.next_bit = 1;
            return;
        }
        uint8 mask = static_cast<uint8>(1u << bits.next_bit);
        auto* next = new FBoolProperty(FName(spec.name), 1, 0, mask, mask);
        owner->AddPropertyAt(next, bits.offset, flags | spec.flags);
        ++bits.next_bit;
        return;
    }
    bits.next_bit = 8;
    owner->AddProperty(Engine::make_property(spec), flags | spec.flags, spec.array_dim);
}

// Property specs of a builder are remembered so bitfields can share.
std::unordered_map<const UStruct*, BitfieldCursor>& cursors() {
    static auto* map = new std::unordered_map<const UStruct*, BitfieldCursor>();
    return *map;
}

UScriptStruct* core_struct(StringViewType name, const std::vector<Engine::PropertySpec>& props) {
    Engine::StructBuilder b(StringType(u"/Script/CoreUObject.") + StringType(name));
    for (const auto& p : props) b.add(p);
    return b.finish();
}

}  // namespace

void ObjectSystem::SetStructSizes(UStruct* s, int32 native_size) {
    s->NativeSize = native_size;
    s->PropertiesSize = native_size;
}

void ObjectSystem::BootCore() {
    auto& core = Core();
    auto raw = [](std::size_t size, UObject* (*placement)(void*)) {
        UObject* o = placement(Allocate(size));
        AddToArray(o);
        return o;
    };
    core.Class = static_cast<UClass*>(raw(sizeof(UClass), &place<UClass>));
    core.Object = static_cast<UClass*>(raw(sizeof(UClass), &place<UClass>));
    core.Struct = static_cast<UClass*>(raw(sizeof(UClass), &place<UClass>));
    core.ScriptStruct = static_cast<UClass*>(raw(sizeof(UClass), &place<UClass>));
    core.Function = static_cast<UClass*>(raw(sizeof(UClass), &place<UClass>));
    core.Enum = static_cast<UClass*>(raw(sizeof(UClass), &place<UClass>));
    core.Package = static_cast<UClass*>(raw(sizeof(UClass), &place<UClass>));
    auto* package = static_cast<UPackage*>(raw(sizeof(UPackage), &place<UPackage>));
    EObjectFlags flags = RF_Public | RF_Standalone | RF_MarkAsNative;
    SetHeader(package, core.Package, nullptr, FName(u"/Script/CoreUObject"), RF_Public);
    struct Def {
        UClass* cls;
        const char16_t* name;
        UClass* super;
        UClass::CppPlacement placement;
        int32 size;
    };
    const Def defs[] = {
        {core.Object, u"Object", nullptr, &place<UObject>, sizeof(UObject)},
        {core.Struct, u"Struct", core.Object, &place<UStruct>, sizeof(UStruct)},
        {core.ScriptStruct, u"ScriptStruct", core.Struct, &place<UScriptStruct>, sizeof(UScriptStruct)},
        {core.Class, u"Class", core.Struct, &place<UClass>, sizeof(UClass)},
        {core.Function, u"Function", core.Struct, &place<UFunction>, sizeof(UFunction)},
        {core.Enum, u"Enum", core.Object, &place<UEnum>, sizeof(UEnum)},
        {core.Package, u"Package", core.Object, &place<UPackage>, sizeof(UPackage)},
    };
    for (const auto& d : defs) {
        SetHeader(d.cls, core.Class, package, FName(d.name), flags);
        SetSuper(d.cls, d.super);
        d.cls->SetCppPlacement(d.placement, d.size);
        d.cls->Finish();
    }
    Index(package);
    for (const auto& d : defs) Index(d.cls);
    for (const auto& d : defs) {
        UObject* cdo = Construct(d.cls, package, FName(StringType(u"Default__") + d.name), RF_Public | RF_ClassDefaultObject | RF_ArchetypeObject, nullptr);
        SetClassDefaultObject(d.cls, cdo);
    }
    using namespace Engine;
    bool wide = Version::IsAtLeast(5, 0);
    auto real = [wide](StringViewType n) { return wide ? Prop::Double(n) : Prop::Float(n); };
    core.Vector = core_struct(u"Vector", {real(u"X"), real(u"Y"), real(u"Z")});
    core.Vector2D = core_struct(u"Vector2D", {real(u"X"), real(u"Y")});
    core.Rotator = core_struct(u"Rotator", {real(u"Pitch"), real(u"Yaw"), real(u"Roll")});
    core.LinearColor = core_struct(u"LinearColor", {Prop::Float(u"R"), Prop::Float(u"G"), Prop::Float(u"B"), Prop::Float(u"A")});
    core.Color = core_struct(u"Color", {Prop::Byte(u"B"), Prop::Byte(u"G"), Prop::Byte(u"R"), Prop::Byte(u"A")});
    core.Guid = core_struct(u"Guid", {Prop::Int(u"A"), Prop::Int(u"B"), Prop::Int(u"C"), Prop::Int(u"D")});
}

namespace Engine {

void boot(int32 major, int32 minor) {
    ObjectSystem::Reset();
    cursors().clear();
    Version::Major = major;
    Version::Minor = minor;
    ObjectSystem::BootCore();
}

int32 collect_garbage() { return ObjectSystem::Collect(); }
int32 live_object_count() { return ObjectSystem::LiveCount(); }
void end_native_phase() { ObjectSystem::NativePhase() = false; }
bool is_native_phase() { return ObjectSystem::NativePhase(); }

UPackage* find_or_create_package(StringViewType package_name) {
    if (UObject* existing = ObjectSystem::FindByPath(package_name)) {
        if (existing->IsA(UPackage::StaticClass())) return static_cast<UPackage*>(existing);
        throw FEngineError("a package name is taken by another object");
    }
    return static_cast<UPackage*>(ObjectSystem::Construct(UPackage::StaticClass(), nullptr, FName(package_name), RF_Public, nullptr));
}

UScriptStruct* vector_struct() { return ObjectSystem::Core().Vector; }
UScriptStruct* vector2d_struct() { return ObjectSystem::Core().Vector2D; }
UScriptStruct* rotator_struct() { return ObjectSystem::Core().Rotator; }
UScriptStruct* linear_color_struct() { return ObjectSystem::Core().LinearColor; }
UScriptStruct* color_struct() { return ObjectSystem::Core().Color; }
UScriptStruct* guid_struct() { return ObjectSystem::Core().Guid; }
bool plain_values(const UStruct* layout, std::vector<uint8>& image) { return ObjectSystem::FixedValues(layout, image); }

namespace Prop {
namespace {
PropertySpec spec(PropertySpec::Kind kind, StringViewType name) {
    PropertySpec s;
    s.kind = kind;
    s.name = StringType(name);
    return s;
}
// Object-like kinds carry the class their values must be of.
PropertySpec classed(PropertySpec::Kind kind, StringViewType name, UClass* cls) {
    PropertySpec s = spec(kind, name);
    s.object_class = cls;
    return s;
}
}  // namespace
using K = PropertySpec::Kind;
PropertySpec Bool(StringViewType n) { return spec(K::Bool, n); }
PropertySpec Bitfield(StringViewType n) { return spec(K::Bitfield, n); }
PropertySpec Byte(StringViewType n, UEnum* e) {
    auto s = spec(K::Byte, n);
    s.enumeration = e;
    return s;
}
PropertySpec Int8(StringViewType n) { return spec(K::Int8, n); }
PropertySpec Int16(StringViewType n) { return spec(K::Int16, n); }
PropertySpec UInt16(StringViewType n) { return spec(K::UInt16, n); }
PropertySpec Int(StringViewType n) { return spec(K::Int, n); }
PropertySpec UInt32(StringViewType n) { return spec(K::UInt32, n); }
PropertySpec Int64(StringViewType n) { return spec(K::Int64, n); }
PropertySpec UInt64(StringViewType n) { return spec(K::UInt64, n); }
PropertySpec Float(StringViewType n) { return spec(K::Float, n); }
PropertySpec Double(StringViewType n) { return spec(K::Double, n); }
PropertySpec Name(StringViewType n) { return spec(K::Name, n); }
PropertySpec Str(StringViewType n) { return spec(K::Str, n); }
PropertySpec Text(StringViewType n) { return spec(K::Text, n); }
PropertySpec Object(StringViewType n, UClass* cls) { return classed(K::Object, n, cls); }
PropertySpec Class(StringViewType n, UClass* meta) { return classed(K::Class, n, meta); }
PropertySpec WeakObject(StringViewType n, UClass* cls) { return classed(K::WeakObject, n, cls); }
PropertySpec SoftObject(StringViewType n, UClass* cls) { return classed(K::SoftObject, n, cls); }
PropertySpec SoftClass(StringViewType n, UClass* meta) { return classed(K::SoftClass, n, meta); }
PropertySpec Struct(StringViewType n, UScriptStruct* st) {
    auto s = spec(K::Struct, n);
    s.structure = st;
    return s;
}
PropertySpec Enum(StringViewType n, UEnum* e, PropertySpec underlying) {
    auto s = spec(K::Enum, n);
    s.enumeration = e;
    s.inner.push_back(std::move(underlying));
    return s;
}
PropertySpec Array(StringViewType n, PropertySpec inner) {
    auto s = spec(K::Array, n);
    s.inner.push_back(std::move(inner));
    return s;
}
PropertySpec Set(StringViewType n, PropertySpec element) {
    auto s = spec(K::Set, n);
    s.inner.push_back(std::move(element));
    return s;
}
PropertySpec Map(StringViewType n, PropertySpec key, PropertySpec value) {
    auto s = spec(K::Map, n);
    s.inner.push_back(std::move(key));
    s.inner.push_back(std::move(value));
    return s;
}
PropertySpec Dim(PropertySpec s, int32 array_dim) {
    s.array_dim = array_dim;
    return s;
}
PropertySpec Flags(PropertySpec s, EPropertyFlags flags) {
    s.flags |= flags;
    return s;
}
}  // namespace Prop

FProperty* make_property(const PropertySpec& spec) {
    using K = PropertySpec::Kind;
    FName name(spec.name.empty() ? StringViewType(u"Inner") : StringViewType(spec.name));
    UClass* object = spec.object_class != nullptr ? spec.object_class : UObject::StaticClass();
    switch (spec.kind) {
    case K::Bool:
    case K::Bitfield:
        return new FBoolProperty(name, 1, 0, 1, 0xFF);
    case K::Byte:
        return new FByteProperty(name, spec.enumeration);
    case K::Int8:
        return new FInt8Property(name);
    case K::Int16:
        return new FInt16Property(name);
    case K::UInt16:
        return new FUInt16Property(name);
    case K::Int:
        return new FIntProperty(name);
    case K::UInt32:
        return new FUInt32Property(name);
    case K::Int64:
        return new FInt64Property(name);
    case K::UInt64:
        return new FUInt64Property(name);
    case K::Float:
        return new FFloatProperty(name);
    case K::Double:
        return new FDoubleProperty(name);
    case K::Name:
        return new FNameProperty(name);
    case K::Str:
        return new FStrProperty(name);
    case K::Text:
        return new FTextProperty(name);
    case K::Object:
        return new FObjectProperty(name, object);
    case K::Class:
        return new FClassProperty(name, object);
    case K::WeakObject:
        return new FWeakObjectProperty(name, object);
    case K::SoftObject:
        return new FSoftObjectProperty(name, object);
    case K::SoftClass:
        return new FSoftClassProperty(name, object);
    case K::Struct:
        if (spec.structure == nullptr) throw FEngineError("struct property without a struct");
        return new FStructProperty(name, spec.structure);
    case K::Enum: {
        if (spec.inner.size() != 1) throw FEngineError("enum property needs an underlying property");
        auto* underlying = CastField<FNumericProperty>(make_property(spec.inner[0]));
        if (underlying == nullptr) throw FEngineError("enum property needs a numeric underlying property");
        return new FEnumProperty(name, spec.enumeration, underlying);
    }
    case K::Array:
        if (spec.inner.size() != 1) throw FEngineError("array property needs an inner property");
        return new FArrayProperty(name, make_property(spec.inner[0]));
    case K::Set:
        if (spec.inner.size() != 1) throw FEngineError("set property needs an element property");
        return new FSetProperty(name, make_property(spec.inner[0]));
    case K::Map:
        if (spec.inner.size() != 2) throw FEngineError("map property needs key and value properties");
        return new FMapProperty(name, make_property(spec.inner[0]), make_property(spec.inner[1]));
    }
    throw FEngineError("unknown property kind");
}

// Builders

ClassBuilder::ClassBuilder(StringViewType path, UClass* super) : ClassBuilder(path, super, UClass::StaticClass()) {}

ClassBuilder::ClassBuilder(StringViewType path, UClass* super, UClass* meta_class) {
    auto [package_name, name] = split_object_path(path);
    UPackage* package = find_or_create_package(package_name);
    if (meta_class == nullptr || !meta_class->IsChildOf(UClass::StaticClass())) throw FEngineError("ClassBuilder: bad meta class");
    Class = static_cast<UClass*>(ObjectSystem::Construct(meta_class, package, FName(name), content_flags(), nullptr));
    UClass* parent = super != nullptr ? super : UObject::StaticClass();
    ObjectSystem::SetSuper(Class, parent);
    Class->SetNativeSize(parent->GetNativeSize());
}

ClassBuilder& ClassBuilder::add(const PropertySpec& spec, EPropertyFlags flags) {
    add_spec(Class, spec, flags, cursors()[Class]);
    return *this;
}
ClassBuilder& ClassBuilder::hooks(const UClassNativeHooks& h) {
    Class->NativeHooks() = h;
    return *this;
}
ClassBuilder& ClassBuilder::construct(std::function<void(UObject*)> fn) {
    Class->NativeHooks().Construct = std::move(fn);
    return *this;
}
ClassBuilder& ClassBuilder::tick(std::function<void(UObject*, float)> fn) {
    Class->NativeHooks().Tick = std::move(fn);
    return *this;
}
ClassBuilder& ClassBuilder::begin_play(std::function<void(UObject*)> fn) {
    Class->NativeHooks().BeginPlay = std::move(fn);
    return *this;
}
ClassBuilder& ClassBuilder::end_play(std::function<void(UObject*, EEndPlayReason)> fn) {
    Class->NativeHooks().EndPlay = std::move(fn);
    return *this;
}
ClassBuilder& ClassBuilder::references(std::function<void(UObject*, const ReferenceVisitor&)> fn) {
    Class->NativeHooks().AddReferencedObjects = std::move(fn);
    return *this;
}
ClassBuilder& ClassBuilder::begin_destroy(std::function<void(UObject*)> fn) {
    Class->NativeHooks().BeginDestroy = std::move(fn);
    return *this;
}

UClass* ClassBuilder::finish() {
    if (Class->GetDefaultObject() != nullptr) return Class;
    Class->Finish();
    cursors().erase(Class);
    UObject* cdo = ObjectSystem::Construct(Class, Class->GetOuterPrivate(), FName(u"Default__" + Class->GetName()),
                                           RF_Public | RF_ClassDefaultObject | RF_ArchetypeObject, nullptr);
    ObjectSystem::SetClassDefaultObject(Class, cdo);
    return Class;
}

StructBuilder::StructBuilder(StringViewType path, UScriptStruct* super) {
    auto [package_name, name] = split_object_path(path);
    UPackage* package = find_or_create_package(package_name);
    Struct = static_cast<UScriptStruct*>(ObjectSystem::Construct(UScriptStruct::StaticClass(), package, FName(name), content_flags(), nullptr));
    ObjectSystem::SetSuper(Struct, super);
}

StructBuilder& StructBuilder::add(const PropertySpec& spec, EPropertyFlags flags) {
    add_spec(Struct, spec, flags, cursors()[Struct]);
    return *this;
}

UScriptStruct* StructBuilder::finish() {
    Struct->Finish();
    cursors().erase(Struct);
    return Struct;
}

UEnum* make_enum(StringViewType path, const std::vector<std::pair<StringType, int64>>& names) {
    auto [package_name, name] = split_object_path(path);
    UPackage* package = find_or_create_package(package_name);
    auto* e = static_cast<UEnum*>(ObjectSystem::Construct(UEnum::StaticClass(), package, FName(name), content_flags(), nullptr));
    for (const auto& [n, v] : names) e->AddName(FName(n), v);
    return e;
}

FunctionBuilder::FunctionBuilder(UClass* owner, StringViewType name) : Owner(owner) {
    if (owner == nullptr) throw FEngineError("function without a class");
    Function = static_cast<UFunction*>(ObjectSystem::Construct(UFunction::StaticClass(), owner, FName(name), content_flags(), nullptr));
}
FunctionBuilder& FunctionBuilder::param(const PropertySpec& spec) {
    add_spec(Function, spec, CPF_Parm, cursors()[Function]);
    return *this;
}
FunctionBuilder& FunctionBuilder::out(const PropertySpec& spec) {
    add_spec(Function, spec, CPF_Parm | CPF_OutParm, cursors()[Function]);
    return *this;
}
FunctionBuilder& FunctionBuilder::ret(PropertySpec spec) {
    spec.name = u"ReturnValue";
    add_spec(Function, spec, CPF_Parm | CPF_OutParm | CPF_ReturnParm, cursors()[Function]);
    return *this;
}
FunctionBuilder& FunctionBuilder::local(const PropertySpec& spec) {
    add_spec(Function, spec, CPF_None, cursors()[Function]);
    return *this;
}
FunctionBuilder& FunctionBuilder::flags(uint32 function_flags) {
    Function->SetFunctionFlags(function_flags);
    return *this;
}
FunctionBuilder& FunctionBuilder::body(FNativeFunction fn) {
    Function->SetNativeFunction(std::move(fn));
    return *this;
}
FunctionBuilder& FunctionBuilder::body(std::function<void(UObject*, Parms&)> fn) {
    Function->SetNativeFunction([fn = std::move(fn)](UObject* self, void* parms, UFunction* f) {
        Parms view(f, parms);
        fn(self, view);
    });
    return *this;
}
UFunction* FunctionBuilder::finish() {
    Function->FinishParameters();
    cursors().erase(Function);
    Owner->AddFunction(Function);
    return Function;
}

// A game function's native body reads its parameters at fixed offsets; here they are found by
// name, so the lookups already made are kept per layout and spelling (a parameter list does not
// change once its function is built).
FProperty* Parms::property(StringViewType name) const {
    struct Entry {
        const UStruct* layout;
        uint32 size;
        char16_t text[28];
        FProperty* property;
    };
    constexpr std::size_t kEntries = 256;  // a power of two
    thread_local Entry cache[kEntries];
    const std::uint64_t mixed = (reinterpret_cast<std::uintptr_t>(Layout) >> 4) * 0x9E3779B97F4A7C15ull ^
                                reinterpret_cast<std::uintptr_t>(name.data()) * 0xC2B2AE3D27D4EB4Full ^ name.size();
    Entry& entry = cache[static_cast<std::size_t>(mixed >> 56) & (kEntries - 1)];
    const std::size_t bytes = name.size() * sizeof(char16_t);
    if (entry.layout == Layout && Layout != nullptr && entry.size == name.size() && std::memcmp(entry.text, name.data(), bytes) == 0) {
        return entry.property;
    }
    FProperty* p = Layout != nullptr ? Layout->FindPropertyByNameInChain(FName(name, FNAME_Find)) : nullptr;
    if (p == nullptr) throw FEngineError("no property of that name");
    if (name.size() <= std::size(entry.text)) {
        entry.layout = Layout;
        entry.size = static_cast<uint32>(name.size());
        std::memcpy(entry.text, name.data(), bytes);
        entry.property = p;
    }
    return p;
}

void* Parms::value_ptr(StringViewType name) const { return property(name)->ContainerPtrToValuePtr<void>(Data); }

void* Parms::checked(StringViewType name, int32 size) const {
    FProperty* p = property(name);
    if (p->GetSize() != size) throw FEngineError("property size differs from the value's");
    return p->ContainerPtrToValuePtr<void>(Data);
}

bool Parms::get_bool(StringViewType name) const {
    auto* p = CastField<FBoolProperty>(property(name));
    if (p == nullptr) throw FEngineError("not a bool property");
    return p->GetPropertyValue(p->ContainerPtrToValuePtr<void>(Data));
}

void Parms::set_bool(StringViewType name, bool value) const {
    auto* p = CastField<FBoolProperty>(property(name));
    if (p == nullptr) throw FEngineError("not a bool property");
    p->SetPropertyValue(p->ContainerPtrToValuePtr<void>(Data), value);
}

FVector Parms::get_vector(StringViewType name) const { return read_vector(checked(name, 3 * vector_component_size())); }
void Parms::set_vector(StringViewType name, const FVector& value) const { write_vector(checked(name, 3 * vector_component_size()), value); }

FProperty* NativeField::slow(const UStruct* layout) const {
    if (layout == nullptr) throw FEngineError("no property of that name");
    std::lock_guard lock(Lock);
    const Found* found = nullptr;
    for (const auto& entry : All) {
        if (entry->layout == layout) found = entry.get();
    }
    if (found == nullptr) {
        FProperty* p = layout->FindPropertyByNameInChain(FName(Name, FNAME_Find));
        if (p == nullptr) throw FEngineError("no property of that name");
        All.push_back(std::make_unique<Found>(Found{layout, p}));
        found = All.back().get();
    }
    Slots[slot_of(layout)].store(found, std::memory_order_release);
    return found->property;
}

bool NativeField::get_bool(const UStruct* layout, void* data) const {
    auto* p = CastField<FBoolProperty>(in(layout));
    if (p == nullptr) throw FEngineError("not a bool property");
    return p->GetPropertyValue(p->ContainerPtrToValuePtr<void>(data));
}

void NativeField::set_bool(const UStruct* layout, void* data, bool value) const {
    auto* p = CastField<FBoolProperty>(in(layout));
    if (p == nullptr) throw FEngineError("not a bool property");
    p->SetPropertyValue(p->ContainerPtrToValuePtr<void>(data), value);
}

CallResult call_function(UObject* object, StringViewType function_name, const std::function<void(Parms&)>& fill) {
    CallResult result;
    UClass* cls = object->GetClassPrivate();
    result.function = cls != nullptr ? cls->FindFunctionByNameInChain(FName(function_name, FNAME_Find)) : nullptr;
    if (result.function == nullptr) throw FEngineError("no function of that name");
    result.block.assign(std::max<std::size_t>(result.function->GetParmsSize(), 1), 0);
    result.function->InitializeStruct(result.block.data());
    Parms view = result.parms();
    if (fill) fill(view);
    object->ProcessEvent(result.function, result.block.data());
    return result;
}

CallResult::~CallResult() {
    if (function != nullptr && !block.empty()) function->DestroyStruct(block.data());
}

// Time in the mods' callbacks

namespace {

ModCallTime mod_call_totals;

double clock_us(ModCallScope::Clock clock) {
    timespec ts{};
    clock_gettime(clock == ModCallScope::Clock::ThreadCpu ? CLOCK_THREAD_CPUTIME_ID : CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}

// The reading of an empty span on the monotonic clock, the median of a few batches.
double empty_event_span_us() {
    constexpr int kBatches = 9;
    constexpr int kSpans = 2000;
    std::array<double, kBatches> batches{};
    for (double& batch : batches) {
        double sum = 0;
        for (int i = 0; i < kSpans; ++i) {
            const double start = clock_us(ModCallScope::Clock::Monotonic);
            sum += clock_us(ModCallScope::Clock::Monotonic) - start;
        }
        batch = sum / kSpans;
    }
    std::sort(batches.begin(), batches.end());
    return batches[kBatches / 2];
}

}  // namespace

void set_mod_call_timing(bool on) {
    if (on && !ModCallScope::timing_on) mod_call_totals.event_span_overhead_us = empty_event_span_us();
    ModCallScope::timing_on = on;
}
ModCallTime mod_call_time() { return mod_call_totals; }
void reset_mod_call_time() {
    const double overhead = mod_call_totals.event_span_overhead_us;
    mod_call_totals = {};
    mod_call_totals.event_span_overhead_us = overhead;
}

__thread int mod_call_depth = 0;
bool ModCallScope::timing_on = false;

void ModCallScope::begin(Clock clock) {
    clock_ = clock;
    started_ = clock_us(clock);
}

void ModCallScope::end() {
    const double spent = clock_us(clock_) - started_;
    if (clock_ == Clock::ThreadCpu) {
        mod_call_totals.thread_cpu_us += spent;
        ++mod_call_totals.thread_cpu_calls;
    } else {
        mod_call_totals.event_us += spent;
        ++mod_call_totals.event_calls;
    }
}

// Hook dispatch

void fire_engine_tick_pre(UEngine* engine, float delta) {
    auto& h = ObjectSystem::Hooks();
    if (!h.engine_tick_hooked) return;
    auto callbacks = h.engine_tick_pre;
    for (auto& cb : callbacks) {
        ModCallScope in_mod;
        cb(engine, delta);
    }
}

void fire_engine_tick_post(UEngine* engine, float delta) {
    auto& h = ObjectSystem::Hooks();
    if (!h.engine_tick_hooked) return;
    auto callbacks = h.engine_tick_post;
    for (auto& cb : callbacks) {
        ModCallScope in_mod;
        cb(engine, delta);
    }
}

void tick_actor(AActor* actor, float delta) {
    if (const auto* tick = actor->GetClassPrivate()->FindNativeHook(&UClassNativeHooks::Tick)) (*tick)(actor, delta);
    auto& h = ObjectSystem::Hooks();
    if (!h.actor_tick_hooked || !ObjectSystem::IsLive(actor)) return;
    auto callbacks = h.actor_tick_post;
    for (auto& cb : callbacks) {
        ModCallScope in_mod;
        cb(actor, delta);
    }
}

void begin_play(AActor* actor) {
    if (const auto* fn = actor->GetClassPrivate()->FindNativeHook(&UClassNativeHooks::BeginPlay)) (*fn)(actor);
    auto callbacks = ObjectSystem::Hooks().begin_play_post;
    for (auto& cb : callbacks) {
        ModCallScope in_mod;
        cb(actor);
    }
}

void end_play(AActor* actor, EEndPlayReason reason) {
    auto& h = ObjectSystem::Hooks();
    if (h.end_play_hooked) {
        auto callbacks = h.end_play_pre;
        for (auto& cb : callbacks) {
            ModCallScope in_mod;
            cb(actor, reason);
        }
    }
    if (const auto* fn = actor->GetClassPrivate()->FindNativeHook(&UClassNativeHooks::EndPlay)) (*fn)(actor, reason);
}

}  // namespace Engine
}  // namespace RC::Unreal
