#include <algorithm>
#include <atomic>
#include <cstring>
#include <unordered_map>
#include <vector>

#include "modhost/globals.hpp"
#include "modhost/object_system.hpp"
#include "modhost/script_set.hpp"

namespace RC::Unreal {

FFieldClass::FFieldClass(const TCHAR* name, FFieldClass* super) : Name(name), Super(super) {}

bool FFieldClass::IsChildOf(const FFieldClass* other) const {
    for (const FFieldClass* c = this; c != nullptr; c = c->Super) {
        if (c == other) return true;
    }
    return false;
}

#define VEK_FIELD_CLASS(Type, Super)                                   \
    FFieldClass* Type::StaticClass() {                                 \
        static auto* cls = new FFieldClass(u## #Type, Super::StaticClass()); \
        return cls;                                                    \
    }

FFieldClass* FField::StaticClass() {
    static auto* cls = new FFieldClass(u"FField", nullptr);
    return cls;
}
VEK_FIELD_CLASS(FProperty, FField)
VEK_FIELD_CLASS(FNumericProperty, FProperty)
VEK_FIELD_CLASS(FInt8Property, FNumericProperty)
VEK_FIELD_CLASS(FInt16Property, FNumericProperty)
VEK_FIELD_CLASS(FUInt16Property, FNumericProperty)
VEK_FIELD_CLASS(FIntProperty, FNumericProperty)
VEK_FIELD_CLASS(FUInt32Property, FNumericProperty)
VEK_FIELD_CLASS(FInt64Property, FNumericProperty)
VEK_FIELD_CLASS(FUInt64Property, FNumericProperty)
VEK_FIELD_CLASS(FFloatProperty, FNumericProperty)
VEK_FIELD_CLASS(FDoubleProperty, FNumericProperty)
VEK_FIELD_CLASS(FByteProperty, FNumericProperty)
VEK_FIELD_CLASS(FBoolProperty, FProperty)
VEK_FIELD_CLASS(FEnumProperty, FProperty)
VEK_FIELD_CLASS(FNameProperty, FProperty)
VEK_FIELD_CLASS(FStrProperty, FProperty)
VEK_FIELD_CLASS(FTextProperty, FProperty)
VEK_FIELD_CLASS(FObjectPropertyBase, FProperty)
VEK_FIELD_CLASS(FObjectProperty, FObjectPropertyBase)
VEK_FIELD_CLASS(FClassProperty, FObjectProperty)
VEK_FIELD_CLASS(FWeakObjectProperty, FObjectPropertyBase)
VEK_FIELD_CLASS(FSoftObjectProperty, FObjectPropertyBase)
VEK_FIELD_CLASS(FSoftClassProperty, FSoftObjectProperty)
VEK_FIELD_CLASS(FStructProperty, FProperty)
VEK_FIELD_CLASS(FArrayProperty, FProperty)
VEK_FIELD_CLASS(FSetProperty, FProperty)
VEK_FIELD_CLASS(FMapProperty, FProperty)
#undef VEK_FIELD_CLASS

// FProperty

void FProperty::InitializeValue(void* dest) const {
    for (int32 i = 0; i < ArrayDim; ++i) InitializeElement(static_cast<uint8*>(dest) + i * ElementSize);
}
void FProperty::DestroyValue(void* dest) const {
    for (int32 i = 0; i < ArrayDim; ++i) DestroyElement(static_cast<uint8*>(dest) + i * ElementSize);
}
void FProperty::CopyCompleteValue(void* dest, const void* src) const {
    if (dest == src) return;
    for (int32 i = 0; i < ArrayDim; ++i) CopyElement(static_cast<uint8*>(dest) + i * ElementSize, static_cast<const uint8*>(src) + i * ElementSize);
}
bool FProperty::Identical(const void* a, const void* b, uint32) const {
    if (a == nullptr || b == nullptr) return a == b;
    for (int32 i = 0; i < ArrayDim; ++i) {
        if (!IdenticalElement(static_cast<const uint8*>(a) + i * ElementSize, static_cast<const uint8*>(b) + i * ElementSize)) return false;
    }
    return true;
}
uint32 FProperty::GetValueTypeHash(const void* src) const {
    uint32 h = 0;
    for (int32 i = 0; i < ArrayDim; ++i) h = h * 31 + HashElement(static_cast<const uint8*>(src) + i * ElementSize);
    return h;
}
void FProperty::VisitReferences(void* value, const ReferenceVisitor& visit) const {
    for (int32 i = 0; i < ArrayDim; ++i) VisitElementReferences(static_cast<uint8*>(value) + i * ElementSize, visit);
}
uint32 FProperty::HashElement(const void* v) const {
    uint32 h = 2166136261u;
    for (int32 i = 0; i < ElementSize; ++i) h = (h ^ static_cast<const uint8*>(v)[i]) * 16777619u;
    return h;
}

void FBoolProperty::InitializeElement(void* dest) const { SetPropertyValue(dest, false); }

FEnumProperty::FEnumProperty(FName name, UEnum* e, FNumericProperty* underlying)
    : FProperty(StaticClass(), name, underlying->GetElementSize(), underlying->GetMinAlignment()), Enum(e), UnderlyingProp(underlying) {}

FClassProperty::FClassProperty(FName name, UClass* meta_class)
    : FObjectProperty(StaticClass(), name, UClass::StaticClass()), MetaClass(meta_class) {}

// Soft object values: weak pointer, then the soft object path.

FSoftObjectProperty::FSoftObjectProperty(FFieldClass* cls, FName name, UClass* property_class)
    : FObjectPropertyBase(cls, name, static_cast<int32>(sizeof(FWeakObjectPtr)) + FSoftObjectPath::StaticSize(), 8, property_class) {}

namespace {
FSoftObjectPath* soft_path(void* value) { return reinterpret_cast<FSoftObjectPath*>(static_cast<uint8*>(value) + sizeof(FWeakObjectPtr)); }
const FSoftObjectPath* soft_path(const void* value) {
    return reinterpret_cast<const FSoftObjectPath*>(static_cast<const uint8*>(value) + sizeof(FWeakObjectPtr));
}
}  // namespace

void FSoftObjectProperty::InitializeElement(void* dest) const {
    std::memset(dest, 0, static_cast<std::size_t>(ElementSize));
    new (dest) FWeakObjectPtr();
}
void FSoftObjectProperty::DestroyElement(void* dest) const { soft_path(dest)->Reset(); }
void FSoftObjectProperty::CopyElement(void* dest, const void* src) const {
    *static_cast<FWeakObjectPtr*>(dest) = *static_cast<const FWeakObjectPtr*>(src);
    soft_path(dest)->SetPath(soft_path(src)->ToString());
}
bool FSoftObjectProperty::IdenticalElement(const void* a, const void* b) const {
    return soft_path(a)->ToString().Equals(soft_path(b)->ToString());
}
void FSoftObjectProperty::SetObjectPropertyValue(void* data, UObject* value) const {
    *static_cast<FWeakObjectPtr*>(data) = value;
    soft_path(data)->SetPath(value != nullptr ? value->GetPathName() : StringType());
}

// Structs

FStructProperty::FStructProperty(FName name, UScriptStruct* s)
    : FProperty(StaticClass(), name, s->GetPropertiesSize(), s->GetMinAlignment()), Struct(s) {}
void FStructProperty::InitializeElement(void* dest) const { Struct->InitializeStruct(dest); }
void FStructProperty::DestroyElement(void* dest) const { Struct->DestroyStruct(dest); }
void FStructProperty::CopyElement(void* dest, const void* src) const { Struct->CopyScriptStruct(dest, src); }
bool FStructProperty::IdenticalElement(const void* a, const void* b) const { return Struct->CompareScriptStruct(a, b); }
uint32 FStructProperty::HashElement(const void* v) const {
    uint32 h = 0;
    Struct->ForEachPropertyInChain([&](FProperty* p) {
        h = h * 31 + p->GetValueTypeHash(p->ContainerPtrToValuePtr<void>(v));
        return LoopAction::Continue;
    });
    return h;
}
void FStructProperty::VisitElementReferences(void* v, const ReferenceVisitor& visit) const { Struct->VisitStructReferences(v, visit); }
bool FStructProperty::HasReferences() const {
    bool any = false;
    Struct->ForEachPropertyInChain([&](FProperty* p) {
        any = any || p->HasReferences();
        return any ? LoopAction::Break : LoopAction::Continue;
    });
    return any;
}

// Arrays

FArrayProperty::FArrayProperty(FName name, FProperty* inner)
    : FProperty(StaticClass(), name, sizeof(FScriptArray), alignof(FScriptArray)), Inner(inner) {}

void FArrayProperty::DestroyElement(void* dest) const {
    auto* array = static_cast<FScriptArray*>(dest);
    for (int32 i = 0; i < array->Num(); ++i) Inner->DestroyValue(static_cast<uint8*>(array->GetData()) + i * Inner->GetSize());
    array->Empty();
}
void FArrayProperty::CopyElement(void* dest, const void* src) const {
    auto* to = static_cast<FScriptArray*>(dest);
    const auto* from = static_cast<const FScriptArray*>(src);
    DestroyElement(to);
    int32 size = Inner->GetSize();
    to->Add(from->Num(), size);
    for (int32 i = 0; i < from->Num(); ++i) {
        uint8* d = static_cast<uint8*>(to->GetData()) + i * size;
        Inner->InitializeValue(d);
        Inner->CopyCompleteValue(d, static_cast<const uint8*>(from->GetData()) + i * size);
    }
}
bool FArrayProperty::IdenticalElement(const void* a, const void* b) const {
    const auto* x = static_cast<const FScriptArray*>(a);
    const auto* y = static_cast<const FScriptArray*>(b);
    if (x->Num() != y->Num()) return false;
    int32 size = Inner->GetSize();
    for (int32 i = 0; i < x->Num(); ++i) {
        if (!Inner->Identical(static_cast<const uint8*>(x->GetData()) + i * size, static_cast<const uint8*>(y->GetData()) + i * size)) return false;
    }
    return true;
}
void FArrayProperty::VisitElementReferences(void* v, const ReferenceVisitor& visit) const {
    auto* array = static_cast<FScriptArray*>(v);
    for (int32 i = 0; i < array->Num(); ++i) Inner->VisitReferences(static_cast<uint8*>(array->GetData()) + i * Inner->GetSize(), visit);
}

// Sets

FSetProperty::FSetProperty(FName name, FProperty* element)
    : FProperty(StaticClass(), name, sizeof(FScriptSet), alignof(FScriptSet)),
      ElementProp(element), SetLayout(FScriptSet::GetScriptLayout(element->GetSize(), element->GetMinAlignment())) {}

void FSetProperty::DestroyElement(void* dest) const {
    ScriptSetOps::Empty(*static_cast<FScriptSet*>(dest), SetLayout, [&](void* e) { ElementProp->DestroyValue(e); });
}
void FSetProperty::CopyElement(void* dest, const void* src) const {
    DestroyElement(dest);
    FScriptSetHelper to(this, dest);
    FScriptSetHelper from(this, const_cast<void*>(src));
    for (int32 i : from.ValidIndices()) to.AddElement(from.GetElementPtr(i));
}
bool FSetProperty::IdenticalElement(const void* a, const void* b) const {
    FScriptSetHelper x(this, const_cast<void*>(a));
    FScriptSetHelper y(this, const_cast<void*>(b));
    if (x.Num() != y.Num()) return false;
    for (int32 i : x.ValidIndices()) {
        if (y.FindElementIndex(x.GetElementPtr(i)) == INDEX_NONE) return false;
    }
    return true;
}
void FSetProperty::VisitElementReferences(void* v, const ReferenceVisitor& visit) const {
    FScriptSetHelper set(this, v);
    for (int32 i : set.ValidIndices()) ElementProp->VisitReferences(set.GetElementPtr(i), visit);
}

// Maps

FMapProperty::FMapProperty(FName name, FProperty* key, FProperty* value)
    : FProperty(StaticClass(), name, sizeof(FScriptMap), alignof(FScriptMap)),
      KeyProp(key), ValueProp(value),
      MapLayout(FScriptMap::GetScriptLayout(key->GetSize(), key->GetMinAlignment(), value->GetSize(), value->GetMinAlignment())) {}

void FMapProperty::DestroyElement(void* dest) const { FScriptMapHelper(this, dest).EmptyValues(); }
void FMapProperty::CopyElement(void* dest, const void* src) const {
    DestroyElement(dest);
    FScriptMapHelper to(this, dest);
    FScriptMapHelper from(this, const_cast<void*>(src));
    for (int32 i : from.ValidIndices()) ValueProp->CopyCompleteValue(to.FindOrAdd(from.GetKeyPtr(i)), from.GetValuePtr(i));
}
bool FMapProperty::IdenticalElement(const void* a, const void* b) const {
    FScriptMapHelper x(this, const_cast<void*>(a));
    FScriptMapHelper y(this, const_cast<void*>(b));
    if (x.Num() != y.Num()) return false;
    for (int32 i : x.ValidIndices()) {
        uint8* other = y.FindValueFromKey(x.GetKeyPtr(i));
        if (other == nullptr || !ValueProp->Identical(x.GetValuePtr(i), other)) return false;
    }
    return true;
}
void FMapProperty::VisitElementReferences(void* v, const ReferenceVisitor& visit) const {
    FScriptMapHelper map(this, v);
    for (int32 i : map.ValidIndices()) {
        KeyProp->VisitReferences(map.GetKeyPtr(i), visit);
        ValueProp->VisitReferences(map.GetValuePtr(i), visit);
    }
}

// UStruct

UClass* UStruct::StaticClass() { return ObjectSystem::Core().Struct; }
UClass* UScriptStruct::StaticClass() { return ObjectSystem::Core().ScriptStruct; }
UClass* UClass::StaticClass() { return ObjectSystem::Core().Class; }
UClass* UFunction::StaticClass() { return ObjectSystem::Core().Function; }
UClass* UEnum::StaticClass() { return ObjectSystem::Core().Enum; }
UClass* UPackage::StaticClass() { return ObjectSystem::Core().Package; }
namespace {
// The class at a path, kept while it lives (a class path names one class at a time).
UClass* class_at(std::atomic<UClass*>& kept, StringViewType path) {
    UClass* cls = kept.load(std::memory_order_relaxed);
    if (cls != nullptr && ObjectSystem::IsLive(cls)) return cls;
    cls = static_cast<UClass*>(ObjectSystem::FindByPath(path));
    kept.store(cls, std::memory_order_relaxed);
    return cls;
}
std::atomic<UClass*> g_actor_class{nullptr};
std::atomic<UClass*> g_world_class{nullptr};
}  // namespace

// View literals: the path's length is not counted on every call.
UClass* AActor::StaticClass() {
    using namespace std::string_view_literals;
    return class_at(g_actor_class, u"/Script/Engine.Actor"sv);
}
UClass* UWorld::StaticClass() {
    using namespace std::string_view_literals;
    return class_at(g_world_class, u"/Script/Engine.World"sv);
}

void UStruct::ForEachProperty(const std::function<LoopAction(FProperty*)>& visit) const {
    for (FProperty* p : Properties) {
        if (visit(p) == LoopAction::Break) return;
    }
}

void UStruct::ForEachPropertyInChain(const std::function<LoopAction(FProperty*)>& visit) const {
    for (const UStruct* s = this; s != nullptr; s = s->SuperStruct) {
        for (FProperty* p : s->Properties) {
            if (visit(p) == LoopAction::Break) return;
        }
    }
}

FProperty* UStruct::FindPropertyByName(FName name) const {
    if (name.IsNone()) return nullptr;
    for (FProperty* p : Properties) {
        if (p->GetFName() == name) return p;
    }
    return nullptr;
}

FProperty* UStruct::FindPropertyByNameInChain(FName name) const {
    for (const UStruct* s = this; s != nullptr; s = s->SuperStruct) {
        if (FProperty* p = s->FindPropertyByName(name)) return p;
    }
    return nullptr;
}

bool UStruct::IsChildOf(const UStruct* other) const {
    for (const UStruct* s = this; s != nullptr; s = s->SuperStruct) {
        if (s == other) return true;
    }
    return false;
}

namespace {

std::size_t chain_property_count(const UStruct* s) {
    std::size_t count = 0;
    for (; s != nullptr; s = s->GetSuperStruct()) count += s->GetOwnProperties().size();
    return count;
}

// How a struct's values are built and destroyed when every property in its chain is a number, bool,
// name, enum, strong object or class reference, weak object reference or a struct of such: they
// need nothing done at their end, and they start as zeroed memory or as a fixed image (a weak
// reference starts unset). Decided once per struct for the number of properties it had then
// (struct memory is never reused; properties are only added while a struct is built).
struct ValueLayout {
    std::size_t properties = 0;
    bool fixed = false;             // built from zeros or the image, destroyed by doing nothing
    std::vector<uint8> image;       // empty: zeros
};

bool fixed_property(const FProperty* p, bool& zero);

bool fixed_struct(const UStruct* s, bool& zero) {
    for (const UStruct* c = s; c != nullptr; c = c->GetSuperStruct()) {
        for (const FProperty* p : c->GetOwnProperties()) {
            if (!fixed_property(p, zero)) return false;
        }
    }
    return true;
}

bool fixed_property(const FProperty* p, bool& zero) {
    if (const auto* inner = CastField<FStructProperty>(p)) return inner->GetStruct() != nullptr && fixed_struct(inner->GetStruct(), zero);
    if (p->IsA<FWeakObjectProperty>()) {
        zero = false;
        return true;
    }
    return p->IsA<FNumericProperty>() || p->IsA<FBoolProperty>() || p->IsA<FNameProperty>() || p->IsA<FEnumProperty>() ||
           p->IsA<FObjectProperty>();
}

}  // namespace

namespace {

void initialize_properties(const UStruct* s, uint8* base) {
    for (const UStruct* c = s; c != nullptr; c = c->GetSuperStruct()) {
        for (FProperty* p : c->GetOwnProperties()) p->InitializeValue(p->ContainerPtrToValuePtr<void>(base));
    }
}

const ValueLayout& value_layout(const UStruct* s) {
    thread_local std::unordered_map<const UStruct*, ValueLayout> layouts;
    const std::size_t properties = chain_property_count(s);
    ValueLayout& layout = layouts[s];
    if (layout.properties == properties && properties != 0) return layout;
    layout = ValueLayout{};
    layout.properties = properties;
    bool zero = true;
    layout.fixed = fixed_struct(s, zero);
    if (layout.fixed && !zero) {
        layout.image.assign(static_cast<std::size_t>(std::max<int32>(s->GetPropertiesSize(), 0)), 0);
        initialize_properties(s, layout.image.data());
    }
    return layout;
}

}  // namespace

bool ObjectSystem::FixedValues(const UStruct* s, std::vector<uint8>& image) {
    const ValueLayout& layout = value_layout(s);
    image = layout.image;
    return layout.fixed;
}

void UStruct::InitializeStruct(void* dest, int32 array_dim) const {
    const ValueLayout& layout = value_layout(this);
    for (int32 i = 0; i < array_dim; ++i) {
        uint8* base = static_cast<uint8*>(dest) + i * PropertiesSize;
        if (layout.fixed && !layout.image.empty()) {
            std::memcpy(base, layout.image.data(), layout.image.size());
            continue;
        }
        std::memset(base, 0, static_cast<std::size_t>(PropertiesSize));
        if (!layout.fixed) initialize_properties(this, base);
    }
}

void UStruct::DestroyStruct(void* dest, int32 array_dim) const {
    if (value_layout(this).fixed) return;
    for (int32 i = 0; i < array_dim; ++i) {
        uint8* base = static_cast<uint8*>(dest) + i * PropertiesSize;
        for (const UStruct* c = this; c != nullptr; c = c->SuperStruct) {
            for (FProperty* p : c->Properties) p->DestroyValue(p->ContainerPtrToValuePtr<void>(base));
        }
    }
}

void UStruct::CopyScriptStruct(void* dest, const void* src, int32 array_dim) const {
    for (int32 i = 0; i < array_dim; ++i) {
        uint8* d = static_cast<uint8*>(dest) + i * PropertiesSize;
        const uint8* s = static_cast<const uint8*>(src) + i * PropertiesSize;
        ForEachPropertyInChain([&](FProperty* p) {
            p->CopyCompleteValue(p->ContainerPtrToValuePtr<void>(d), p->ContainerPtrToValuePtr<void>(s));
            return LoopAction::Continue;
        });
    }
}

bool UStruct::CompareScriptStruct(const void* a, const void* b) const {
    bool same = true;
    ForEachPropertyInChain([&](FProperty* p) {
        same = p->Identical(p->ContainerPtrToValuePtr<void>(a), p->ContainerPtrToValuePtr<void>(b));
        return same ? LoopAction::Continue : LoopAction::Break;
    });
    return same;
}

void UStruct::VisitStructReferences(void* data, const ReferenceVisitor& visit) const {
    ForEachPropertyInChain([&](FProperty* p) {
        if (p->HasReferences()) p->VisitReferences(p->ContainerPtrToValuePtr<void>(data), visit);
        return LoopAction::Continue;
    });
}

FProperty* UStruct::AddProperty(FProperty* property, EPropertyFlags flags, int32 array_dim) {
    if (Finished) throw FEngineError("UStruct::AddProperty after Finish");
    if (array_dim < 1) throw FEngineError("UStruct::AddProperty: array dimension below 1");
    int32 end = PropertiesSize;
    if (Properties.empty() && SuperStruct != nullptr) end = SuperStruct->GetPropertiesSize();
    if (end < NativeSize) end = NativeSize;
    property->ArrayDim = array_dim;
    property->PropertyFlags |= flags;
    property->Offset_Internal = AlignUp(end, property->GetMinAlignment());
    property->Owner = this;
    Properties.push_back(property);
    PropertiesSize = property->Offset_Internal + property->GetSize();
    MinAlignment = std::max(MinAlignment, property->GetMinAlignment());
    return property;
}

FProperty* UStruct::AddPropertyAt(FProperty* property, int32 offset, EPropertyFlags flags) {
    if (Finished) throw FEngineError("UStruct::AddPropertyAt after Finish");
    property->ArrayDim = 1;
    property->PropertyFlags |= flags;
    property->Offset_Internal = offset;
    property->Owner = this;
    Properties.push_back(property);
    PropertiesSize = std::max(PropertiesSize, offset + property->GetSize());
    MinAlignment = std::max(MinAlignment, property->GetMinAlignment());
    return property;
}

void UStruct::Finish() {
    if (Finished) return;
    if (SuperStruct != nullptr) MinAlignment = std::max(MinAlignment, SuperStruct->GetMinAlignment());
    int32 start = std::max(NativeSize, SuperStruct != nullptr ? SuperStruct->GetPropertiesSize() : 0);
    if (Properties.empty()) PropertiesSize = start;
    PropertiesSize = AlignUp(std::max(PropertiesSize, start), MinAlignment);
    ChildProperties = nullptr;
    Children = nullptr;
    bool field_chain = Version::IsAtLeast(4, 25);
    for (std::size_t i = 0; i < Properties.size(); ++i) {
        FProperty* next = i + 1 < Properties.size() ? Properties[i + 1] : nullptr;
        if (field_chain) {
            Properties[i]->Next = next;
        } else {
            Properties[i]->NextUField = next;
        }
    }
    if (!Properties.empty()) {
        if (field_chain) {
            ChildProperties = Properties.front();
        } else {
            Children = Properties.front();
        }
    }
    Finished = true;
}

void UClass::SetCppPlacement(CppPlacement placement, int32 native_size) {
    Placement = placement;
    NativeSize = native_size;
    if (PropertiesSize < native_size) PropertiesSize = native_size;
}

UFunction* UClass::FindFunctionByName(FName name) const {
    if (name.IsNone()) return nullptr;
    for (UFunction* f : Functions) {
        if (f->GetFName() == name) return f;
    }
    return nullptr;
}

UFunction* UClass::FindFunctionByNameInChain(FName name) const {
    for (const UClass* c = this; c != nullptr; c = c->GetSuperClass()) {
        if (UFunction* f = c->FindFunctionByName(name)) return f;
    }
    return nullptr;
}

// UFunction

FProperty* UFunction::GetReturnProperty() const {
    for (FProperty* p : Properties) {
        if (p->HasAnyPropertyFlags(CPF_ReturnParm)) return p;
    }
    return nullptr;
}

int32 UFunction::RegisterPreHook(const UnrealScriptFunctionCallable& callback, void* custom_data) {
    int32 id = ObjectSystem::Hooks().next_script_hook_id++;
    PreHooks.push_back({id, callback, custom_data});
    return id;
}

int32 UFunction::RegisterPostHook(const UnrealScriptFunctionCallable& callback, void* custom_data) {
    int32 id = ObjectSystem::Hooks().next_script_hook_id++;
    PostHooks.push_back({id, callback, custom_data});
    return id;
}

void UFunction::UnregisterHook(int32 hook_id) {
    auto drop = [hook_id](std::vector<HookEntry>& v) {
        v.erase(std::remove_if(v.begin(), v.end(), [&](const HookEntry& e) { return e.Id == hook_id; }), v.end());
    };
    drop(PreHooks);
    drop(PostHooks);
}

void UFunction::FinishParameters() {
    Finish();
    NumParms = 0;
    ReturnValueOffset = 0xFFFF;
    for (FProperty* p : Properties) {
        if (!p->HasAnyPropertyFlags(CPF_Parm)) continue;
        ++NumParms;
        if (p->HasAnyPropertyFlags(CPF_ReturnParm)) ReturnValueOffset = static_cast<uint16>(p->GetOffset_Internal());
    }
    ParmsSize = static_cast<uint16>(std::min(PropertiesSize, 0xFFFF));
}

// UEnum

FName UEnum::GetNameByValue(int64 value) const {
    for (const auto& [name, v] : Names) {
        if (v == value) return name;
    }
    return FName();
}

int64 UEnum::GetValueByName(FName name) const {
    for (const auto& [n, v] : Names) {
        if (n == name) return v;
    }
    return INDEX_NONE;
}

}  // namespace RC::Unreal
