// Reflection: field classes, properties of every kind at byte offsets, structs, classes,
// functions with parameter blocks, enums.
//
// Properties are linked two ways, chosen by the engine version when a struct is finished:
// from 4.25 on through the field chain (UStruct::GetChildProperties, FField::GetNextFFieldUnsafe),
// before 4.25 through the UField chain (UStruct::GetChildren, UField::GetNext). The other chain is
// left empty, so code that walks the wrong one for the running version sees no properties.
#pragma once

#include <functional>
#include <unordered_map>
#include <vector>

#include "modhost/object.hpp"

namespace RC::Unreal {

// Describes typed memory at run time, so that objects, structs and parameter blocks can be handled
// as raw bytes without their C++ types. A struct is built first: properties are created, added to
// it and laid out by Finish, and a function then also needs FinishParameters. After that, access
// runs from a container address through ContainerPtrToValuePtr to the accessors of the property's
// kind. Construction, copying, comparison, hashing and reference visiting go through virtual
// per-element methods, which arrays, sets, maps and structs build on for what they hold. Kinds are
// told apart by FFieldClass pointers, not by C++ RTTI.
class UEnum;
class UScriptStruct;

class FFieldClass {
public:
    FFieldClass(const TCHAR* name, FFieldClass* super);
    const StringType& GetName() const { return Name; }
    FFieldClass* GetSuperClass() const { return Super; }
    bool IsChildOf(const FFieldClass* other) const;

private:
    StringType Name;
    FFieldClass* Super;
};

// Link of the pre-4.25 property chain.
class UField {
public:
    UField* GetNext() const { return NextUField; }

protected:
    UField* NextUField = nullptr;
    friend class UStruct;
};

using ReferenceVisitor = std::function<void(UObject*& reference)>;

// Carries both links, NextUField from its base and Next of its own, so one object can sit in
// either chain. UField has no virtual functions while this class does, so the two subobjects need
// not share an address: go from UField* to FField* with static_cast, never reinterpret_cast, and
// do not delete a field through a UField*.
class FField : public UField {
public:
    virtual ~FField() = default;
    static FFieldClass* StaticClass();

    FFieldClass* GetClass() const { return ClassPrivate; }
    // A field without a class matches nothing, so a null ClassPrivate gives false instead of a
    // crash.
    bool IsA(const FFieldClass* cls) const { return ClassPrivate != nullptr && ClassPrivate->IsChildOf(cls); }
    template <class T>
    bool IsA() const {
        return IsA(T::StaticClass());
    }
    FName GetFName() const { return NamePrivate; }
    StringType GetName() const { return NamePrivate.ToString(); }
    // Next field of the 4.25+ chain (null before 4.25).
    FField* GetNextFFieldUnsafe() const { return Next; }
    UStruct* GetOwnerStruct() const { return Owner; }

protected:
    // A new field is unlinked and has no owner. UStruct is a friend so that it can set Next and
    // Owner directly, since no setter exists for them.
    FField(FFieldClass* cls, FName name) : ClassPrivate(cls), NamePrivate(name) {}
    FFieldClass* ClassPrivate;
    FField* Next = nullptr;
    FName NamePrivate;
    UStruct* Owner = nullptr;
    friend class UStruct;
    friend struct PropertyFactory;
};

// Checked downcast: a null field or one of another kind gives null, so the result must be tested
// before use. The static_cast is valid only because IsA has matched the runtime class first, which
// makes T::StaticClass the sole guard.
template <class T>
T* CastField(FField* field) {
    return field != nullptr && field->IsA(T::StaticClass()) ? static_cast<T*>(field) : nullptr;
}
template <class T>
const T* CastField(const FField* field) {
    return field != nullptr && field->IsA(T::StaticClass()) ? static_cast<const T*>(field) : nullptr;
}

class FProperty : public FField {
public:
    static FFieldClass* StaticClass();

    int32 GetOffset_Internal() const { return Offset_Internal; }
    int32 GetElementSize() const { return ElementSize; }
    int32 GetArrayDim() const { return ArrayDim; }
    // Covers the whole static array: an int32 property with ArrayDim 4 takes 4 * 4 = 16 bytes.
    // GetElementSize is the stride of one element.
    int32 GetSize() const { return ElementSize * ArrayDim; }
    int32 GetMinAlignment() const { return MinAlignment; }
    EPropertyFlags GetPropertyFlags() const { return PropertyFlags; }
    bool HasAnyPropertyFlags(EPropertyFlags f) const { return (PropertyFlags & f) != 0; }

    // Turns a container address into the address of one element: with Offset_Internal 16 and
    // ElementSize 4, index 2 lies at container + 16 + 8 = container + 24. Neither argument is
    // checked, so container must be non-null and index below ArrayDim. Passing an address that is
    // already a value address would add the offset twice.
    template <class T = void>
    T* ContainerPtrToValuePtr(void* container, int32 index = 0) const {
        return reinterpret_cast<T*>(static_cast<uint8*>(container) + Offset_Internal + index * ElementSize);
    }
    template <class T = void>
    const T* ContainerPtrToValuePtr(const void* container, int32 index = 0) const {
        return reinterpret_cast<const T*>(static_cast<const uint8*>(container) + Offset_Internal + index * ElementSize);
    }

    // Whole-value operations over all ArrayDim elements at `dest` (a value address, not a container).
    void InitializeValue(void* dest) const;
    void DestroyValue(void* dest) const;
    void CopyCompleteValue(void* dest, const void* src) const;
    // Takes two value addresses, like the other whole-value operations, so apply
    // ContainerPtrToValuePtr to both containers first.
    bool Identical(const void* a, const void* b, uint32 port_flags = 0) const;
    uint32 GetValueTypeHash(const void* src) const;
    void VisitReferences(void* value, const ReferenceVisitor& visit) const;

    // Per-element behaviour of a property kind.
    virtual void InitializeElement(void* dest) const { std::memset(dest, 0, static_cast<std::size_t>(ElementSize)); }
    // Does nothing by default, which suits kinds whose bytes own no resource. A kind whose
    // InitializeElement builds an owning object, such as FStrProperty, must override this along
    // with CopyElement.
    virtual void DestroyElement(void*) const {}
    // Copies raw bytes, and memmove keeps overlapping or identical addresses valid. For an owning
    // value this would leave two copies holding the same buffer, so such kinds override it with an
    // assignment; that in turn requires dest to be initialised already.
    virtual void CopyElement(void* dest, const void* src) const { std::memmove(dest, src, static_cast<std::size_t>(ElementSize)); }
    // Compares every byte of the element, padding included. Kinds whose equal values can differ in
    // their bytes, such as strings, bools and floating-point numbers, need their own version.
    virtual bool IdenticalElement(const void* a, const void* b) const { return std::memcmp(a, b, static_cast<std::size_t>(ElementSize)) == 0; }
    // Must agree with IdenticalElement: two elements that compare equal have to hash equal,
    // because a set or map lookup uses the hash together with a match test and would otherwise
    // miss an existing key.
    virtual uint32 HashElement(const void* v) const;
    // Calls visit with the reference slot itself, not a copy of the pointer. Override it together
    // with HasReferences, as containers pass on the answer of their inner property.
    virtual void VisitElementReferences(void*, const ReferenceVisitor&) const {}
    virtual bool HasReferences() const { return false; }

protected:
    // A property starts as a single element at offset 0. Value addresses computed from it mean
    // nothing until a struct has placed it and set its real offset.
    FProperty(FFieldClass* cls, FName name, int32 element_size, int32 alignment)
        : FField(cls, name), ElementSize(element_size), MinAlignment(alignment) {}
    int32 ArrayDim = 1;
    int32 ElementSize;
    EPropertyFlags PropertyFlags = CPF_None;
    int32 Offset_Internal = 0;
    int32 MinAlignment;
    friend struct PropertyFactory;
    friend class UStruct;
};

// Access to a number without knowing its C++ type. The data argument of each accessor is a value
// address, not a container. Check IsFloatingPoint or IsInteger first to pick an accessor that does
// not lose information.
class FNumericProperty : public FProperty {
public:
    static FFieldClass* StaticClass();
    virtual bool IsFloatingPoint() const = 0;
    virtual bool IsInteger() const = 0;
    // The signed and unsigned overloads make a plain int argument ambiguous, so callers must pass
    // an int64 or uint64, for example static_cast<int64>(5).
    virtual void SetIntPropertyValue(void* data, int64 value) const = 0;
    virtual void SetIntPropertyValue(void* data, uint64 value) const = 0;
    virtual void SetFloatingPointPropertyValue(void* data, double value) const = 0;
    virtual int64 GetSignedIntPropertyValue(const void* data) const = 0;
    virtual uint64 GetUnsignedIntPropertyValue(const void* data) const = 0;
    virtual double GetFloatingPointPropertyValue(const void* data) const = 0;
    // Null means the number has no enum attached. FByteProperty overrides this, and its result can
    // be null as well.
    virtual UEnum* GetIntPropertyEnum() const { return nullptr; }

protected:
    using FProperty::FProperty;
};

// Implements the accessors by casting to and from T. It declares no StaticClass, so T::StaticClass
// on this template finds the one of FNumericProperty: a CastField to TNumericProperty<float> would
// accept an int32 property too. Cast to a named class such as FFloatProperty instead.
template <class T>
class TNumericProperty : public FNumericProperty {
public:
    bool IsFloatingPoint() const override { return std::is_floating_point_v<T>; }
    bool IsInteger() const override { return std::is_integral_v<T>; }
    // Narrows without a range check: 300 written to an int8 property is stored as 44, because only
    // the low 8 bits remain. Callers that need to detect overflow must compare before the call.
    void SetIntPropertyValue(void* data, int64 value) const override { *static_cast<T*>(data) = static_cast<T>(value); }
    void SetIntPropertyValue(void* data, uint64 value) const override { *static_cast<T*>(data) = static_cast<T>(value); }
    // For an integer T the fraction is cut off toward zero, so 3.9 becomes 3 and -3.9 becomes -3.
    // A NaN or a value outside T's range is undefined behaviour in this cast, so check the range
    // beforehand.
    void SetFloatingPointPropertyValue(void* data, double value) const override { *static_cast<T*>(data) = static_cast<T>(value); }
    int64 GetSignedIntPropertyValue(const void* data) const override { return static_cast<int64>(*static_cast<const T*>(data)); }
    // A negative stored value wraps: -1 in an int8 property reads as 18446744073709551615. Use the
    // signed getter for signed kinds.
    uint64 GetUnsignedIntPropertyValue(const void* data) const override { return static_cast<uint64>(*static_cast<const T*>(data)); }
    // A double holds integers exactly only up to 2^53, so a large 64-bit value may be rounded:
    // 9007199254740993 reads as 9007199254740992.
    double GetFloatingPointPropertyValue(const void* data) const override { return static_cast<double>(*static_cast<const T*>(data)); }
    // Compares as numbers instead of bytes, which matters for floating point: 0.0 equals -0.0
    // although their bits differ, and a NaN is not equal even to itself.
    bool IdenticalElement(const void* a, const void* b) const override { return *static_cast<const T*>(a) == *static_cast<const T*>(b); }
    T GetPropertyValue(const void* data) const { return *static_cast<const T*>(data); }
    void SetPropertyValue(void* data, T value) const { *static_cast<T*>(data) = value; }

protected:
    TNumericProperty(FFieldClass* cls, FName name) : FNumericProperty(cls, name, sizeof(T), alignof(T)) {}
};

// Each expansion declares its own StaticClass, which hides the inherited one, so the constructor
// tags the field with the exact kind and IsA can tell the kinds apart. The macro only declares
// that function; every new kind also needs a definition.
#define VEK_DECLARE_NUMERIC_PROPERTY(Name, Type)                                 \
    class Name : public TNumericProperty<Type> {                                 \
    public:                                                                      \
        static FFieldClass* StaticClass();                                       \
        explicit Name(FName name) : TNumericProperty<Type>(StaticClass(), name) {} \
    };
VEK_DECLARE_NUMERIC_PROPERTY(FInt8Property, int8)
VEK_DECLARE_NUMERIC_PROPERTY(FInt16Property, int16)
VEK_DECLARE_NUMERIC_PROPERTY(FUInt16Property, uint16)
VEK_DECLARE_NUMERIC_PROPERTY(FIntProperty, int32)
VEK_DECLARE_NUMERIC_PROPERTY(FUInt32Property, uint32)
VEK_DECLARE_NUMERIC_PROPERTY(FInt64Property, int64)
VEK_DECLARE_NUMERIC_PROPERTY(FUInt64Property, uint64)
VEK_DECLARE_NUMERIC_PROPERTY(FFloatProperty, float)
VEK_DECLARE_NUMERIC_PROPERTY(FDoubleProperty, double)
#undef VEK_DECLARE_NUMERIC_PROPERTY

class FByteProperty : public TNumericProperty<uint8> {
public:
    static FFieldClass* StaticClass();
    FByteProperty(FName name, UEnum* e = nullptr) : TNumericProperty<uint8>(StaticClass(), name), Enum(e) {}
    UEnum* GetIntPropertyEnum() const override { return Enum; }
    // Null for a plain number; otherwise the enum whose values the byte holds.
    UEnum* Enum;
};

// A bool: native (byte mask 1, field mask 0xFF) or a bitfield bit sharing a byte with others.
class FBoolProperty : public FProperty {
public:
    static FFieldClass* StaticClass();
    // field_size serves as both element size and alignment. For a flag in bit 2 of the second byte
    // of a 4-byte field, pass field_size 4, byte_offset 1 and 0x04 for both masks.
    FBoolProperty(FName name, uint8 field_size, uint8 byte_offset, uint8 byte_mask, uint8 field_mask)
        : FProperty(StaticClass(), name, field_size, field_size),
          FieldSize(field_size), ByteOffset(byte_offset), ByteMask(byte_mask), FieldMask(field_mask) {}
    uint8 GetFieldSize() const { return FieldSize; }
    uint8 GetByteOffset() const { return ByteOffset; }
    uint8 GetByteMask() const { return ByteMask; }
    uint8 GetFieldMask() const { return FieldMask; }
    bool IsNativeBool() const { return FieldMask == 0xFF; }
    // `data` is the property's value address (container + offset).
    bool GetPropertyValue(const void* data) const { return (static_cast<const uint8*>(data)[ByteOffset] & FieldMask) != 0; }
    // Clears the bits of FieldMask, then sets ByteMask, leaving the other bits alone. With both
    // masks 0x04, writing false to 0xA5 gives 0xA1 and writing true gives 0xA5 again. For a native
    // bool the mask 0xFF clears the whole byte, so the result is exactly 0 or 1. This reads the
    // byte before writing it, so concurrent writers of neighbouring bits can lose updates.
    void SetPropertyValue(void* data, bool value) const {
        uint8* byte = static_cast<uint8*>(data) + ByteOffset;
        *byte = static_cast<uint8>((*byte & ~FieldMask) | (value ? ByteMask : 0));
    }
    // The inherited version would zero ElementSize bytes from dest and so wipe the other bools
    // that share the field.
    void InitializeElement(void* dest) const override;
    // Goes through the accessors so that only this bool's bit changes; a byte copy would also
    // overwrite its neighbours with those of src.
    void CopyElement(void* dest, const void* src) const override { SetPropertyValue(dest, GetPropertyValue(src)); }
    // Compares truth values, so different neighbouring bits do not matter, and native bytes 1 and
    // 2 both count as true. HashElement uses the same reading and therefore agrees.
    bool IdenticalElement(const void* a, const void* b) const override { return GetPropertyValue(a) == GetPropertyValue(b); }
    uint32 HashElement(const void* v) const override { return GetPropertyValue(v) ? 1u : 0u; }

private:
    uint8 FieldSize, ByteOffset, ByteMask, FieldMask;
};

// Has no accessors for the number itself: read and write it through GetUnderlyingProperty, passing
// the value address of this property. Copying and comparing use the inherited byte operations.
class FEnumProperty : public FProperty {
public:
    static FFieldClass* StaticClass();
    FEnumProperty(FName name, UEnum* e, FNumericProperty* underlying);
    FNumericProperty* GetUnderlyingProperty() const { return UnderlyingProp; }
    UEnum* GetEnum() const { return Enum; }

private:
    UEnum* Enum;
    FNumericProperty* UnderlyingProp;
};

// Keeps the inherited byte-wise operations, so a name is copied and compared as its raw bytes, and
// a new value is all zero.
class FNameProperty : public FProperty {
public:
    static FFieldClass* StaticClass();
    explicit FNameProperty(FName name) : FProperty(StaticClass(), name, sizeof(FName), alignof(FName)) {}
};

class FStrProperty : public FProperty {
public:
    static FFieldClass* StaticClass();
    explicit FStrProperty(FName name) : FProperty(StaticClass(), name, sizeof(FString), alignof(FString)) {}
    // Placement new treats dest as raw memory. Calling it on a live string would drop its buffer
    // without freeing it, so pair every call with one DestroyElement.
    void InitializeElement(void* dest) const override { new (dest) FString(); }
    void DestroyElement(void* dest) const override { static_cast<FString*>(dest)->~FString(); }
    // Assigns to an existing string, so dest must already hold a constructed FString; on raw
    // memory the assignment would work on garbage.
    void CopyElement(void* dest, const void* src) const override { *static_cast<FString*>(dest) = *static_cast<const FString*>(src); }
    bool IdenticalElement(const void* a, const void* b) const override { return *static_cast<const FString*>(a) == *static_cast<const FString*>(b); }
    uint32 HashElement(const void* v) const override { return HashStringCaseInsensitive(static_cast<const FString*>(v)->View()); }
};

class FTextProperty : public FProperty {
public:
    static FFieldClass* StaticClass();
    explicit FTextProperty(FName name) : FProperty(StaticClass(), name, sizeof(FText), alignof(FText)) {}
    void InitializeElement(void* dest) const override { new (dest) FText(); }
    void DestroyElement(void* dest) const override { static_cast<FText*>(dest)->~FText(); }
    void CopyElement(void* dest, const void* src) const override { *static_cast<FText*>(dest) = *static_cast<const FText*>(src); }
    // Equality is whatever FText::IdenticalTo defines, since comparing bytes would look at the
    // internals of the object instead.
    bool IdenticalElement(const void* a, const void* b) const override { return static_cast<const FText*>(a)->IdenticalTo(*static_cast<const FText*>(b)); }
};

class FObjectPropertyBase : public FProperty {
public:
    static FFieldClass* StaticClass();
    UClass* GetPropertyClass() const { return PropertyClass; }
    // The object a value refers to (weak and soft values: their cached object, when valid).
    virtual UObject* GetObjectPropertyValue(const void* data) const = 0;
    // Does not compare the object's class with PropertyClass in the direct kinds below, so a
    // caller must check the type before storing.
    virtual void SetObjectPropertyValue(void* data, UObject* value) const = 0;

protected:
    FObjectPropertyBase(FFieldClass* cls, FName name, int32 size, int32 align, UClass* property_class)
        : FProperty(cls, name, size, align), PropertyClass(property_class) {}
    UClass* PropertyClass;
};

class FObjectProperty : public FObjectPropertyBase {
public:
    static FFieldClass* StaticClass();
    // Delegates to the protected constructor, which takes the field class as an argument so that a
    // derived kind such as FClassProperty can pass its own.
    FObjectProperty(FName name, UClass* property_class) : FObjectProperty(StaticClass(), name, property_class) {}
    UObject* GetObjectPropertyValue(const void* data) const override { return *static_cast<UObject* const*>(data); }
    void SetObjectPropertyValue(void* data, UObject* value) const override { *static_cast<UObject**>(data) = value; }
    // The slot is passed even when it holds null, so visitors must cope with that. Since it is a
    // reference, a visitor can also clear or replace the pointer in place.
    void VisitElementReferences(void* v, const ReferenceVisitor& visit) const override { visit(*static_cast<UObject**>(v)); }
    bool HasReferences() const override { return true; }

protected:
    FObjectProperty(FFieldClass* cls, FName name, UClass* property_class)
        : FObjectPropertyBase(cls, name, sizeof(void*), alignof(void*), property_class) {}
};

class FClassProperty : public FObjectProperty {
public:
    static FFieldClass* StaticClass();
    FClassProperty(FName name, UClass* meta_class);
    UClass* GetMetaClass() const { return MetaClass; }

private:
    UClass* MetaClass;
};

// Leaves HasReferences false and visits nothing, so the object it points to is not reported as
// referenced by this value. Callers must expect a null result from GetObjectPropertyValue.
class FWeakObjectProperty : public FObjectPropertyBase {
public:
    static FFieldClass* StaticClass();
    FWeakObjectProperty(FName name, UClass* property_class)
        : FObjectPropertyBase(StaticClass(), name, sizeof(FWeakObjectPtr), alignof(FWeakObjectPtr), property_class) {}
    void InitializeElement(void* dest) const override { new (dest) FWeakObjectPtr(); }
    UObject* GetObjectPropertyValue(const void* data) const override { return static_cast<const FWeakObjectPtr*>(data)->Get(); }
    void SetObjectPropertyValue(void* data, UObject* value) const override { *static_cast<FWeakObjectPtr*>(data) = value; }
};

// Value: an 8-byte weak pointer to the loaded object, then the soft object path.
class FSoftObjectProperty : public FObjectPropertyBase {
public:
    static FFieldClass* StaticClass();
    FSoftObjectProperty(FName name, UClass* property_class) : FSoftObjectProperty(StaticClass(), name, property_class) {}
    void InitializeElement(void* dest) const override;
    void DestroyElement(void* dest) const override;
    void CopyElement(void* dest, const void* src) const override;
    bool IdenticalElement(const void* a, const void* b) const override;
    // Reads only the weak pointer at the start of the value, so it loads nothing; null can simply
    // mean that the object is not loaded, with the path still set.
    UObject* GetObjectPropertyValue(const void* data) const override { return static_cast<const FWeakObjectPtr*>(data)->Get(); }
    // Stores the object and its path.
    void SetObjectPropertyValue(void* data, UObject* value) const override;

protected:
    FSoftObjectProperty(FFieldClass* cls, FName name, UClass* property_class);
};

// The meta class is stored as the property class, so read it with GetPropertyClass; FClassProperty
// in contrast has a separate GetMetaClass.
class FSoftClassProperty : public FSoftObjectProperty {
public:
    static FFieldClass* StaticClass();
    FSoftClassProperty(FName name, UClass* meta_class) : FSoftObjectProperty(StaticClass(), name, meta_class) {}
};

// UScriptStruct is still an incomplete type here, so methods that use the members of Struct cannot
// have their bodies inside this class.
class FStructProperty : public FProperty {
public:
    static FFieldClass* StaticClass();
    FStructProperty(FName name, UScriptStruct* s);
    UScriptStruct* GetStruct() const { return Struct; }
    void InitializeElement(void* dest) const override;
    void DestroyElement(void* dest) const override;
    void CopyElement(void* dest, const void* src) const override;
    bool IdenticalElement(const void* a, const void* b) const override;
    uint32 HashElement(const void* v) const override;
    void VisitElementReferences(void* v, const ReferenceVisitor& visit) const override;
    bool HasReferences() const override;

private:
    UScriptStruct* Struct;
};

// Value: FScriptArray of Inner elements.
class FArrayProperty : public FProperty {
public:
    static FFieldClass* StaticClass();
    FArrayProperty(FName name, FProperty* inner);
    FProperty* GetInner() const { return Inner; }
    // Builds an empty array in raw memory. No Inner element exists yet, so Inner is not involved
    // until elements are added.
    void InitializeElement(void* dest) const override { new (dest) FScriptArray(); }
    // The elements need destroying through Inner before their storage is released, because the
    // array value itself is untyped.
    void DestroyElement(void* dest) const override;
    void CopyElement(void* dest, const void* src) const override;
    bool IdenticalElement(const void* a, const void* b) const override;
    void VisitElementReferences(void* v, const ReferenceVisitor& visit) const override;
    // Asks the inner property, so nesting resolves by recursion: an array of arrays of objects is
    // true, an array of int32 false. Inner must not be null.
    bool HasReferences() const override { return Inner->HasReferences(); }

private:
    FProperty* Inner;
};

// Value: FScriptSet of ElementProp values.
class FSetProperty : public FProperty {
public:
    static FFieldClass* StaticClass();
    FSetProperty(FName name, FProperty* element);
    FProperty* GetElementProp() const { return ElementProp; }
    // The operations of ScriptSetOps take this layout beside the set. Always pass the layout of
    // the property that owns the value, as a different one would give wrong element positions.
    const FScriptSetLayout& GetSetLayout() const { return SetLayout; }
    void InitializeElement(void* dest) const override { new (dest) FScriptSet(); }
    void DestroyElement(void* dest) const override;
    void CopyElement(void* dest, const void* src) const override;
    bool IdenticalElement(const void* a, const void* b) const override;
    void VisitElementReferences(void* v, const ReferenceVisitor& visit) const override;
    bool HasReferences() const override { return ElementProp->HasReferences(); }

private:
    FProperty* ElementProp;
    FScriptSetLayout SetLayout;
};

// Value: FScriptMap of (KeyProp, ValueProp) pairs.
class FMapProperty : public FProperty {
public:
    static FFieldClass* StaticClass();
    FMapProperty(FName name, FProperty* key, FProperty* value);
    FProperty* GetKeyProp() const { return KeyProp; }
    FProperty* GetValueProp() const { return ValueProp; }
    // Describes how a key and value pair is stored. The key sits at the start of the pair, which
    // is why FScriptMapHelper::GetKeyPtr simply returns the pair pointer, while the value needs
    // its own offset.
    const FScriptMapLayout& GetMapLayout() const { return MapLayout; }
    void InitializeElement(void* dest) const override { new (dest) FScriptMap(); }
    void DestroyElement(void* dest) const override;
    void CopyElement(void* dest, const void* src) const override;
    bool IdenticalElement(const void* a, const void* b) const override;
    void VisitElementReferences(void* v, const ReferenceVisitor& visit) const override;
    // One side is enough: a map from names to objects has references although its keys have none.
    bool HasReferences() const override { return KeyProp->HasReferences() || ValueProp->HasReferences(); }

private:
    FProperty* KeyProp;
    FProperty* ValueProp;
    FScriptMapLayout MapLayout;
};

// Owns the layout of a block of memory. To build one, add the properties in the order they should
// be laid out and then call Finish; before that the chains are not linked. GetOwnProperties works
// independently of the engine version, so prefer it to walking a chain by hand.
class UStruct : public UObject {
public:
    static UClass* StaticClass();

    UStruct* GetSuperStruct() const { return SuperStruct; }
    int32 GetPropertiesSize() const { return PropertiesSize; }
    int32 GetMinAlignment() const { return MinAlignment; }
    // Heads of the two property chains; only the one of the running version is linked.
    FField* GetChildProperties() const { return ChildProperties; }
    UField* GetChildren() const { return Children; }
    // Own properties in declaration order (whatever the version).
    const std::vector<FProperty*>& GetOwnProperties() const { return Properties; }
    void ForEachProperty(const std::function<LoopAction(FProperty*)>& visit) const;
    void ForEachPropertyInChain(const std::function<LoopAction(FProperty*)>& visit) const;
    FProperty* FindPropertyByName(FName name) const;
    FProperty* FindPropertyByNameInChain(FName name) const;
    bool IsChildOf(const UStruct* other) const;

    // Struct values: construct, destroy, copy and compare every property in the chain.
    void InitializeStruct(void* dest, int32 array_dim = 1) const;
    void DestroyStruct(void* dest, int32 array_dim = 1) const;
    // dest must already be initialised, because strings and similar properties are copied by
    // assignment. For raw memory call InitializeStruct first, and DestroyStruct once the value is
    // no longer needed.
    void CopyScriptStruct(void* dest, const void* src, int32 array_dim = 1) const;
    bool CompareScriptStruct(const void* a, const void* b) const;
    void VisitStructReferences(void* data, const ReferenceVisitor& visit) const;

    // Building (engine side): adds a property laid out after the existing ones.
    FProperty* AddProperty(FProperty* property, EPropertyFlags flags = CPF_None, int32 array_dim = 1);
    // Adds a property at a fixed offset (bitfield bools sharing a field).
    FProperty* AddPropertyAt(FProperty* property, int32 offset, EPropertyFlags flags = CPF_None);
    void SetNativeSize(int32 native_size) { NativeSize = native_size; }
    // Finalises the layout and links the property chain for the running version.
    void Finish();
    int32 GetNativeSize() const { return NativeSize; }

protected:
    UStruct* SuperStruct = nullptr;
    FField* ChildProperties = nullptr;
    UField* Children = nullptr;
    int32 PropertiesSize = 0;
    // Starts at 1, not 0, so that even a struct without properties has a valid alignment.
    int32 MinAlignment = 1;
    int32 NativeSize = 0;  // bytes of the C++ object in front of the reflected storage
    std::vector<FProperty*> Properties;
    bool Finished = false;
    friend struct ObjectSystem;
};

class UScriptStruct : public UStruct {
public:
    static UClass* StaticClass();
    int32 GetStructureSize() const { return PropertiesSize; }
};

class UEnum : public UObject {
public:
    static UClass* StaticClass();
    const std::vector<std::pair<FName, int64>>& GetEnumNames() const { return Names; }
    FName GetNameByValue(int64 value) const;
    // An entry whose own value is INDEX_NONE looks the same as a missing name; search GetEnumNames
    // when the difference matters.
    int64 GetValueByName(FName name) const;  // INDEX_NONE when absent
    // Appends without looking for duplicates, so the same name or value can occur more than once,
    // and the list keeps the order of the calls.
    void AddName(FName name, int64 value) { Names.emplace_back(name, value); }

private:
    std::vector<std::pair<FName, int64>> Names;
};

// Native behaviour of a class; the engine calls each hook of the class chain.
struct UClassNativeHooks {
    std::function<void(UObject*)> Construct;          // after property defaults, base first
    // Reports objects held in native members. These have no FProperty, so visiting the properties
    // of the class cannot find them.
    std::function<void(UObject*, const ReferenceVisitor&)> AddReferencedObjects;
    std::function<void(UObject*)> BeginDestroy;       // when collected, derived first
    std::function<void(UObject*, float)> Tick;        // actor tick (most derived one runs)
    std::function<void(UObject*)> BeginPlay;          // most derived one runs
    std::function<void(UObject*, EEndPlayReason)> EndPlay;
};

class UClass : public UStruct {
public:
    static UClass* StaticClass();

    // The unchecked cast relies on the super of a class being a class itself. At the root the null
    // pointer stays null.
    UClass* GetSuperClass() const { return static_cast<UClass*>(SuperStruct); }
    UObject* GetDefaultObject() const { return ClassDefaultObject; }
    UObject* GetClassDefaultObject() const { return ClassDefaultObject; }
    uint32 GetClassFlags() const { return ClassFlags; }
    UFunction* FindFunctionByName(FName name) const;          // own functions
    UFunction* FindFunctionByNameInChain(FName name) const;  // the class and its supers
    const std::vector<UFunction*>& GetOwnFunctions() const { return Functions; }
    UClassNativeHooks& NativeHooks() { return Hooks; }
    const UClassNativeHooks& NativeHooks() const { return Hooks; }
    // Appends without a check for an existing function of the same name.
    void AddFunction(UFunction* function) { Functions.push_back(function); }
    // Builds the C++ object of an instance in its memory (engine side; UObject for data classes).
    using CppPlacement = UObject* (*)(void* memory);
    CppPlacement GetCppPlacement() const { return Placement; }
    void SetCppPlacement(CppPlacement placement, int32 native_size);

    // The native hooks of the class chain, most derived first.
    template <class F>
    const F* FindNativeHook(F UClassNativeHooks::*member) const {
        // Walks from this class toward the root and stops at the first hook that is set. If C
        // derives from B and B from A, and only A sets Tick, the lookup on C returns A's Tick.
        for (const UClass* c = this; c != nullptr; c = c->GetSuperClass()) {
            // An unset std::function converts to false, so a class without this hook falls through
            // to its super. The returned pointer refers into the class that holds the hook, so it
            // must not outlive that class.
            if (c->Hooks.*member) return &(c->Hooks.*member);
        }
        // No class in the chain sets the hook; callers must test for null before calling.
        return nullptr;
    }

private:
    UObject* ClassDefaultObject = nullptr;
    uint32 ClassFlags = 0;
    std::vector<UFunction*> Functions;
    UClassNativeHooks Hooks;
    CppPlacement Placement = nullptr;
    friend struct ObjectSystem;
};

struct UnrealScriptFunctionCallableContext {
    UObject* Context = nullptr;
    UFunction* TheFunction = nullptr;
    void* Params = nullptr;
    // Reinterprets the parameter block with no check of size or type. T must match the function's
    // parameter layout, including padding and the return value, and Params must not be null.
    template <class T>
    T& GetParams() {
        return *static_cast<T*>(Params);
    }
};
using UnrealScriptFunctionCallable = std::function<void(UnrealScriptFunctionCallableContext& context, void* custom_data)>;

// Native body of a function: the object it runs on and its parameter block.
using FNativeFunction = std::function<void(UObject* context, void* parms, UFunction* function)>;

enum class EFunctionFailure { None, Throw, Fault };

// Parameters are the properties inherited from UStruct, and their offsets count from the start of
// the parameter block. The return value lies in the same block, at ReturnValueOffset.
class UFunction : public UStruct {
public:
    static UClass* StaticClass();

    uint32 GetFunctionFlags() const { return FunctionFlags; }
    uint8 GetNumParms() const { return NumParms; }
    uint16 GetParmsSize() const { return ParmsSize; }
    uint16 GetReturnValueOffset() const { return ReturnValueOffset; }
    // Check for null before use, since a function need not have a return value.
    FProperty* GetReturnProperty() const;

    // Keep the returned id, as it is the only handle for UnregisterHook. custom_data is a raw
    // pointer, so whatever it points to must stay alive for as long as the hook is registered.
    int32 RegisterPreHook(const UnrealScriptFunctionCallable& callback, void* custom_data = nullptr);
    int32 RegisterPostHook(const UnrealScriptFunctionCallable& callback, void* custom_data = nullptr);
    // Receives just an id and not whether it belongs to a pre or a post hook, so the ids must be
    // distinct across both lists.
    void UnregisterHook(int32 hook_id);

    // Engine side.
    void SetNativeFunction(FNativeFunction body) { Body = std::move(body); }
    const FNativeFunction& GetNativeFunction() const { return Body; }
    // Makes every following call throw a host exception or raise a fault, or behave again.
    void SetFailureMode(EFunctionFailure mode) { Failure = mode; }
    EFunctionFailure GetFailureMode() const { return Failure; }
    void SetFunctionFlags(uint32 flags) { FunctionFlags = flags; }
    // Overrides the parameter size computed from the parameters (to model odd engine data).
    void SetParmsSize(uint16 size) { ParmsSize = size; }
    uint64 GetCallCount() const { return CallCount; }
    // Recomputes the parameter counts after the parameters were added.
    void FinishParameters();

    struct HookEntry {
        int32 Id;
        UnrealScriptFunctionCallable Callback;
        void* CustomData;
    };

private:
    uint32 FunctionFlags = 0;
    uint8 NumParms = 0;
    // Held in 16 bits, so a parameter block can be described only up to 65535 bytes.
    uint16 ParmsSize = 0;
    // Starts at 0xFFFF because 0 is a usable offset: a function with no parameters but a return
    // value has it at the start of the block.
    uint16 ReturnValueOffset = 0xFFFF;
    FNativeFunction Body;
    EFunctionFailure Failure = EFunctionFailure::None;
    std::vector<HookEntry> PreHooks;
    std::vector<HookEntry> PostHooks;
    uint64 CallCount = 0;
    friend class UObject;
};

// Adds no state to UObject; its own StaticClass is what lets a package be told apart from other
// objects.
class UPackage : public UObject {
public:
    static UClass* StaticClass();
};

}  // namespace RC::Unreal
