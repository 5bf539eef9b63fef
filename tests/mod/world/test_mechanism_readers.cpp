// The guarded readers of the mechanism code and its validated script-function calls, on classes
// built here: a reader returns nothing unless the property has the expected kind and shape, and a
// call is made only when the function is the expected one with exactly the expected parameters.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <limits>
#include <string>
#include <vector>

#include "mod/world/mechanisms/mechanism_engine.hpp"
#include "mod/world/mechanisms/mechanism_records.hpp"
#include "modhost/engine.hpp"
#include "modhost/unreal.hpp"

namespace VekTest {
namespace {

using namespace RC::Unreal;
namespace E = RC::Unreal::Engine;
namespace Mech = VekMP::Mech;

// The outer is a package shared by all objects made here, so the object has no owning actor or
// container. Tests that depend on an outer chain call NewObject themselves with the outer they
// need.
UObject* make(UClass* cls) { return NewObject(E::find_or_create_package(u"/Game/T"), cls); }

// A name the struct does not have gives no property. The lambda `put` below dereferences the
// result unchecked, so it may be given only names of its own layout.
FProperty* property_named(const UStruct* s, const char16_t* name) { return s->FindPropertyByName(FName(name)); }

// Builds the eight bytes of a weak reference: the index in the low 32 bits, the serial in the high
// 32. Index 5 with serial 2 gives 0x0000000200000005.
std::uint64_t weak_value(std::int32_t index, std::int32_t serial) {
    // Both halves pass through uint32 before they are widened. Without that, index -1 would be
    // sign-extended to 64 ones and wipe out the serial; with it, only the low half becomes
    // 0xFFFFFFFF.
    return static_cast<std::uint32_t>(index) | (static_cast<std::uint64_t>(static_cast<std::uint32_t>(serial)) << 32);
}

// A block holds references of every kind the reader meets; it names each reading and returns the
// object only for a live strong value or a weak value whose slot still has that serial.
TEST(MechanismReaders, ReferencesOfABlockReadByKindAndShape) {
    E::boot(5, 1);
    // One property of each kind the reader must tell apart: a weak and two strong references, an
    // integer as wide as a pointer, one that is too narrow, and a fixed array of two.
    UScriptStruct* layout = E::StructBuilder(u"/Script/Test.ReferenceBlock")
                                .add(E::Prop::Int(u"Small"))
                                .add(E::Prop::WeakObject(u"Weak"))
                                .add(E::Prop::Object(u"Strong"))
                                .add(E::Prop::Class(u"Kind"))
                                .add(E::Prop::Int64(u"Wide"))
                                .add(E::Prop::Dim(E::Prop::Object(u"Pair"), 2))
                                .finish();
    UClass* target_class = E::ClassBuilder(u"/Script/Test.Referenced", nullptr).finish();
    UObject* target = make(target_class);
    UObject* other = make(target_class);
    // A slot has no serial until one is allocated, so `target` gets one here and `other`
    // deliberately gets none. The two cases on `other` need it to stay that way.
    const std::int32_t serial = FUObjectArray::AllocateSerialNumber(target->GetInternalIndex());
    ASSERT_GE(serial, 1);
    // The block is plain memory laid out by the struct, not an object. Properties are therefore
    // addressed by their offset from its first byte.
    std::vector<std::uint8_t> block(static_cast<std::size_t>(layout->GetPropertiesSize()), 0);
    // Copies as many bytes as the argument has, whatever the size of the property. The cases pass
    // a uint64, so a property narrower than eight bytes must not be written through it.
    const auto put = [&](const char16_t* name, auto value) {
        std::memcpy(block.data() + property_named(layout, name)->GetOffset_Internal(), &value, sizeof value);
    };
    const auto size = static_cast<std::int64_t>(block.size());

    // property_fits_block: the property must end inside the block, exactly at its end at most.
    FProperty* strong = property_named(layout, u"Strong");
    // The 8 is the size of an object pointer, so this is the first byte after the property. A
    // block of exactly that size passes and one a byte shorter does not, which pins the comparison
    // on both sides.
    const std::int64_t strong_end = strong->GetOffset_Internal() + 8;
    EXPECT_TRUE(Mech::property_fits_block(strong, strong_end));
    EXPECT_FALSE(Mech::property_fits_block(strong, strong_end - 1));
    // The block is large enough for both elements, so the refusal comes from the array dimension
    // and not from a lack of room.
    EXPECT_FALSE(Mech::property_fits_block(property_named(layout, u"Pair"), size)) << "ArrayDim 2";
    EXPECT_FALSE(Mech::property_fits_block(nullptr, size));

    // One reading: the value placed in the block, the size the reader is told, and the two results
    // it must give. `object` is null in each row whose reason does not end in "-ok".
    struct Case {
        const char* what;
        const char16_t* property;
        std::uint64_t value;  // written at the property's offset
        std::int64_t block_size;
        UObject* object;
        const char* reason;
    };
    const std::int32_t index = target->GetInternalIndex();
    // Turns an object into the same 64-bit form as `weak_value`, so that one `value` field serves
    // strong and weak rows alike.
    const auto pointer = [](UObject* o) { return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(o)); };
    for (const Case& c : {
             Case{"weak, slot with that serial", u"Weak", weak_value(index, serial), size, target, "weak-registry-ok"},
             Case{"weak, serial 0", u"Weak", weak_value(index, 0), size, nullptr, "weak-null/stale"},
             Case{"weak, index -1", u"Weak", weak_value(-1, serial), size, nullptr, "weak-null/stale"},
             Case{"weak, slot with another serial", u"Weak", weak_value(index, serial + 1), size, nullptr, "weak-null/stale"},
             Case{"weak, slot of an object without a serial", u"Weak", weak_value(other->GetInternalIndex(), serial), size, nullptr,
                  "weak-null/stale"},
             Case{"weak, serial 0 to a slot without a serial", u"Weak", weak_value(other->GetInternalIndex(), 0), size, nullptr,
                  "weak-null/stale"},
             Case{"strong, live", u"Strong", pointer(target), size, target, "strong-ok"},
             Case{"strong, null", u"Strong", 0, size, nullptr, "strong-null/stale"},
             Case{"class property, live class", u"Kind", pointer(target_class), size, target_class, "strong-ok"},
             Case{"8-byte integer", u"Wide", pointer(target), size, nullptr, "unsupported-reference-type"},
             Case{"4 bytes", u"Small", 0, size, nullptr, "missing/reference-schema"},
             Case{"ArrayDim 2", u"Pair", pointer(target), size, nullptr, "missing/reference-schema"},
             Case{"block shorter than the property", u"Strong", pointer(target), strong_end - 1, nullptr, "missing/reference-schema"},
         }) {
        // The rows share one block, so it is zeroed first; otherwise a reference left by an
        // earlier row could be what a later row reads.
        std::fill(block.begin(), block.end(), 0);
        // "Small" is four bytes wide and `put` would copy eight, running over into the property
        // after it. Its row expects a refusal by size, so its content does not matter.
        if (std::u16string_view(c.property) != u"Small") put(c.property, c.value);
        // A value the reader does not use. If some path returned without giving a reason, the
        // comparison below would show "unset".
        std::string reason = "unset";
        EXPECT_EQ(Mech::read_object_reference(property_named(layout, c.property), block.data(), c.block_size, reason), c.object) << c.what;
        EXPECT_EQ(reason, c.reason) << c.what;
    }
    std::string reason;
    // The property and the size are both good here, so the null block alone causes the refusal. It
    // shares its reason with the shape errors, and a caller cannot tell them apart by the text.
    EXPECT_EQ(Mech::read_object_reference(strong, nullptr, size, reason), nullptr);
    EXPECT_EQ(reason, "missing/reference-schema") << "no block";
}

// An object property of a usable object gives its live value; weak references, fixed arrays,
// dead values and class default objects give nothing.
TEST(MechanismReaders, PolicyObjectPropertyTakesOnlyStrongSingleValuesOfAUsableObject) {
    E::boot(5, 1);
    // The two properties that may be read come first, followed by three that may not: a weak
    // reference, a fixed array and a plain integer.
    UClass* holder_class = E::ClassBuilder(u"/Script/Test.Holder", nullptr)
                               .add(E::Prop::Object(u"Strong"))
                               .add(E::Prop::Class(u"Kind"))
                               .add(E::Prop::WeakObject(u"Weak"))
                               .add(E::Prop::Dim(E::Prop::Object(u"Pair"), 2))
                               .add(E::Prop::Int64(u"Wide"))
                               .finish();
    UObject* holder = make(holder_class);
    UObject* value = make(holder_class);
    E::fields(holder).set<UObject*>(u"Strong", value);
    E::fields(holder).set<UObject*>(u"Kind", holder_class);
    *static_cast<FWeakObjectPtr*>(E::fields(holder).value_ptr(u"Weak")) = value;
    // The first array element and the integer hold the bytes of a live pointer. The nulls expected
    // below can then come only from the kind of the property, not from an empty value.
    std::memcpy(E::fields(holder).value_ptr(u"Pair"), &value, sizeof value);
    std::memcpy(E::fields(holder).value_ptr(u"Wide"), &value, sizeof value);

    EXPECT_EQ(Mech::read_policy_object_property(holder, u"Strong"), value);
    EXPECT_EQ(Mech::read_policy_object_property(holder, u"Kind"), holder_class) << "a class property is an object property";
    // "Missing" is a name the class does not have: an unknown property reads as null, just like
    // one of the wrong kind.
    for (const char16_t* name : {u"Weak", u"Pair", u"Wide", u"Missing"}) {
        // The message needs a narrow string, so the char16_t name is copied character by
        // character. That works because these names are plain ASCII.
        EXPECT_EQ(Mech::read_policy_object_property(holder, name), nullptr) << std::string(name, name + std::char_traits<char16_t>::length(name));
    }
    // The default object is given the same live value in the same property as `holder`, so only
    // the object it is read from differs from the first check.
    UObject* defaults = holder_class->GetClassDefaultObject();
    E::fields(defaults).set<UObject*>(u"Strong", value);
    EXPECT_EQ(Mech::read_policy_object_property(defaults, u"Strong"), nullptr) << "a class default object is not usable";
}

// The class walk compares at most 16 classes, starting with the object's own.
TEST(MechanismReaders, TheClassWalkStopsAfterSixteenClasses) {
    E::boot(5, 1);
    UClass* cls = nullptr;
    // Each class becomes the parent of the next, so Level00 is the root and Level17 the most
    // derived. Eighteen levels leave two classes, Level00 and Level01, beyond the reach of a walk
    // of sixteen.
    for (int level = 0; level < 18; ++level) {
        // Two digits for each level, tens first: level 7 gives "07" and level 17 gives "17". A
        // single character could not number the levels past 9.
        const std::u16string digits{static_cast<char16_t>(u'0' + level / 10), static_cast<char16_t>(u'0' + level % 10)};
        cls = E::ClassBuilder(u"/Script/Test.Level" + digits, cls)
                  .finish();
    }
    UObject* object = make(cls);  // its class is Level17; the 16th compared is Level02
    EXPECT_TRUE(Mech::is_instance_of_path(object, u"/script/test.level17"));
    // Counting Level17 as the first, Level02 is number 17 - 2 + 1 = 16 and is still compared.
    // Level01 would be number 17, which the next line expects to be missed.
    EXPECT_TRUE(Mech::is_instance_of_path(object, u"/script/test.level02"));
    EXPECT_FALSE(Mech::is_instance_of_path(object, u"/script/test.level01"));
    EXPECT_FALSE(Mech::is_instance_of_path(object, u"/Script/Test.Level17")) << "paths are compared in lower case";
    EXPECT_FALSE(Mech::is_instance_of_path(cls->GetClassDefaultObject(), u"/script/test.level17")) << "the object must be usable";
}

// An actor's place is the relative location of its unattached root, when all three values are finite.
TEST(MechanismReaders, TheRootLocationNeedsAnUnattachedRootAndAFiniteVector) {
    E::boot(5, 1);
    // Three doubles named X, Y and Z under another struct name. Only the name gives the reader a
    // reason to refuse it, since the members look like those of a vector.
    UScriptStruct* not_vector = E::StructBuilder(u"/Script/Test.Triple")
                                    .add(E::Prop::Double(u"X"))
                                    .add(E::Prop::Double(u"Y"))
                                    .add(E::Prop::Double(u"Z"))
                                    .finish();
    UClass* root_class = E::ClassBuilder(u"/Script/Test.Root", nullptr)
                             .add(E::Prop::Object(u"AttachParent"))
                             .add(E::Prop::Struct(u"RelativeLocation", E::vector_struct()))
                             .finish();
    // The same two properties as the ordinary root, with only the struct type of the location
    // exchanged.
    UClass* odd_root_class = E::ClassBuilder(u"/Script/Test.OddRoot", nullptr)
                                 .add(E::Prop::Object(u"AttachParent"))
                                 .add(E::Prop::Struct(u"RelativeLocation", not_vector))
                                 .finish();
    UClass* actor_class = E::ClassBuilder(u"/Script/Test.Placed", nullptr).add(E::Prop::Object(u"RootComponent")).finish();
    UObject* actor = make(actor_class);
    UObject* root = make(root_class);
    UObject* parent = make(root_class);
    UObject* odd_root = make(odd_root_class);
    const double nan = std::numeric_limits<double>::quiet_NaN();

    // `at` is written into the root's location before the reading, and `read` tells whether the
    // reader must give a place at all.
    struct Case {
        const char* what;
        UObject* root;
        UObject* attach_parent;
        E::FVector at;
        bool read;
    };
    for (const Case& c : {Case{"unattached", root, nullptr, {1, -2, 3.5}, true}, Case{"attached", root, parent, {1, -2, 3.5}, false},
                          Case{"x not finite", root, nullptr, {nan, 0, 0}, false}, Case{"z not finite", root, nullptr, {0, 0, INFINITY}, false},
                          Case{"a struct not named Vector", odd_root, nullptr, {1, 2, 3}, false}}) {
        // The rows reuse one actor and its roots, so the root, its parent and the location are all
        // written again on each pass. Without that, the parent set by the "attached" row would
        // also refuse the rows after it.
        E::fields(actor).set<UObject*>(u"RootComponent", c.root);
        E::fields(c.root).set<UObject*>(u"AttachParent", c.attach_parent);
        // The raw copy of three doubles fits both struct types, so the odd root can be filled the
        // same way as the ordinary one.
        double raw[3] = {c.at.X, c.at.Y, c.at.Z};
        std::memcpy(E::fields(c.root).value_ptr(u"RelativeLocation"), raw, sizeof raw);
        const auto at = Mech::read_root_relative_location(actor);
        ASSERT_EQ(at.has_value(), c.read) << c.what;
        if (at) {
            // The expected numbers are those of the "unattached" row, the only one that is read.
            // Another readable row would need the same location or a comparison with `c.at`.
            EXPECT_EQ(at->x, 1);
            EXPECT_EQ(at->y, -2);
            EXPECT_EQ(at->z, 3.5);
        }
    }
}

// A call is made only through the expected function with exactly the expected parameters; each
// case builds the engine's component class with one shape of the function.
TEST(MechanismReaders, AValidatedCallIsMadeOnlyWhenTheFunctionMatchesItsContract) {
    // The object the call is made on: an instance of the engine class, an instance of a subclass
    // with its own function of the same name, or the engine class's default object.
    enum class Target { component, subclass, defaults };
    // `shape` adds the parameters to the function under construction, and `made` is both the
    // expected result and the expected number of calls where the call does not fail by itself.
    struct Case {
        const char* what;
        std::function<void(E::FunctionBuilder&)> shape;
        Target target;
        EFunctionFailure failure;
        bool made;
    };
    // The accepted shape: a single bool named bEnabled, with nothing else in the parameter block.
    // Each refused shape below differs from it in one respect.
    const auto good = [](E::FunctionBuilder& f) { f.param(E::Prop::Bool(u"bEnabled")); };
    for (const Case& c : {
             Case{"the contract's shape", good, Target::component, EFunctionFailure::None, true},
             Case{"a function of the same name in another class", good, Target::subclass, EFunctionFailure::None, false},
             Case{"a class default object", good, Target::defaults, EFunctionFailure::None, false},
             Case{"a call that throws", good, Target::component, EFunctionFailure::Throw, false},
             Case{"another parameter name", [](E::FunctionBuilder& f) { f.param(E::Prop::Bool(u"bEnable")); }, Target::component,
                  EFunctionFailure::None, false},
             Case{"a larger parameter block", [](E::FunctionBuilder& f) { f.param(E::Prop::Bool(u"bEnabled")).local(E::Prop::Int(u"Scratch")); },
                  Target::component, EFunctionFailure::None, false},
             Case{"a byte instead of a bool", [](E::FunctionBuilder& f) { f.param(E::Prop::Byte(u"bEnabled")); }, Target::component,
                  EFunctionFailure::None, false},
             Case{"an out parameter", [](E::FunctionBuilder& f) { f.out(E::Prop::Bool(u"bEnabled")); }, Target::component,
                  EFunctionFailure::None, false},
             Case{"a reference parameter", [](E::FunctionBuilder& f) { f.param(E::Prop::Flags(E::Prop::Bool(u"bEnabled"), CPF_ReferenceParm)); },
                  Target::component, EFunctionFailure::None, false},
             Case{"a return value", [](E::FunctionBuilder& f) { f.param(E::Prop::Bool(u"bEnabled")).ret(E::Prop::Bool(u"")); },
                  Target::component, EFunctionFailure::None, false},
         }) {
        // Every row builds the same class paths with another form of the function, so each starts
        // from a newly booted engine.
        E::boot(5, 1);
        UClass* component_class = E::ClassBuilder(u"/Script/Engine.ActorComponent", nullptr).add(E::Prop::Int(u"Calls")).finish();
        // Both variables are captured by reference in the function's body, so that function must
        // not be called after this pass of the loop has ended.
        int calls = 0;
        bool seen = false;
        // Builds the function on the class it is given, with the shape of this row and a body that
        // notes the call. It serves both the engine class and the subclass, so the two functions
        // differ only in their owner.
        const auto build = [&](UClass* owner) {
            E::FunctionBuilder f(owner, u"SetComponentTickEnabled");
            c.shape(f);
            f.body([&](UObject*, E::Parms& p) {
                ++calls;
                // One row has no parameter called bEnabled. The body could not read it there, but
                // that row expects the body not to run.
                seen = p.get_bool(u"bEnabled");
            });
            return f.finish();
        };
        UFunction* function = build(component_class);
        // Only the engine class's function gets the failure mode. The subclass's own function
        // keeps the default, and the row that uses it expects a refusal before any call.
        function->SetFailureMode(c.failure);
        UClass* subclass = E::ClassBuilder(u"/Script/Test.OwnComponent", component_class).finish();
        // The subclass now has a function with the right name and parameters but another path. A
        // lookup starting at the object's class finds this one first, and the call must be refused
        // because of its owner.
        build(subclass);
        UObject* target = c.target == Target::component ? make(component_class)
                          : c.target == Target::subclass ? make(subclass)
                                                         : component_class->GetClassDefaultObject();
        EXPECT_EQ(Mech::set_mesh_component_tick_enabled(target, true), c.made) << c.what;
        // For the throwing function only the result is checked, not the count: this test leaves
        // open whether the body ran before the failure.
        if (c.failure == EFunctionFailure::None) EXPECT_EQ(calls, c.made ? 1 : 0) << c.what;
        // Shows that the `true` given to the caller arrived in the parameter block, which the call
        // count alone would not tell.
        if (c.made) EXPECT_TRUE(seen) << c.what;
    }
}

// A contract with an upper bound still counts the parameters, and a return value is read only
// from a call that succeeded.
TEST(MechanismReaders, ParameterCountAndReturnValueOfValidatedCalls) {
    E::boot(5, 1);
    UClass* primitive = E::ClassBuilder(u"/Script/Engine.PrimitiveComponent", nullptr).finish();
    UObject* actor = make(primitive);
    int ignored_calls = 0;
    // An object pointer and two bools take 8 + 1 + 1 = 10 bytes, which is below the bound of 16.
    // The size check alone would let this function through, so the parameters must be counted as
    // well.
    E::FunctionBuilder(primitive, u"IgnoreActorWhenMoving")
        .param(E::Prop::Object(u"Actor"))
        .param(E::Prop::Bool(u"bShouldIgnore"))
        .param(E::Prop::Bool(u"bExtra"))
        .body([&](UObject*, E::Parms&) { ++ignored_calls; })
        .finish();
    EXPECT_FALSE(Mech::stop_ignoring_actor_when_moving(make(primitive), actor)) << "a third parameter inside the 16-byte bound";
    EXPECT_EQ(ignored_calls, 0);

    // The engine is booted again so that the same class path can be built with a second shape. The
    // counter is kept from the first half and must still be zero at the end.
    E::boot(5, 1);
    primitive = E::ClassBuilder(u"/Script/Engine.PrimitiveComponent", nullptr).finish();
    // The names, types and number of the parameters are right and only their order is exchanged. A
    // caller that filled the block by fixed offsets would put the actor's pointer where the bool
    // lies.
    E::FunctionBuilder(primitive, u"IgnoreActorWhenMoving")
        .param(E::Prop::Bool(u"bShouldIgnore"))
        .param(E::Prop::Object(u"Actor"))
        .body([&](UObject*, E::Parms&) { ++ignored_calls; })
        .finish();
    EXPECT_FALSE(Mech::stop_ignoring_actor_when_moving(make(primitive), make(primitive))) << "parameters at other offsets";
    EXPECT_EQ(ignored_calls, 0);

    // Shapes of the position getter that must not be called: a missing parameter, a return value
    // without its flag, a parameter carrying the return flag.
    struct Shape {
        const char* what;
        std::function<void(E::FunctionBuilder&)> build;
    };
    // In the first row the block holds only the float. The second has both values but nothing
    // marked as the result, and the third marks the montage parameter as a result too.
    for (const Shape& shape : {
             Shape{"no montage parameter", [](E::FunctionBuilder& f) { f.ret(E::Prop::Float(u"")); }},
             Shape{"a return value without the return flag",
                   [](E::FunctionBuilder& f) { f.param(E::Prop::Object(u"Montage")).param(E::Prop::Float(u"ReturnValue")); }},
             Shape{"a parameter with the return flag",
                   [](E::FunctionBuilder& f) { f.param(E::Prop::Flags(E::Prop::Object(u"Montage"), CPF_ReturnParm)).ret(E::Prop::Float(u"")); }},
         }) {
        E::boot(5, 1);
        UClass* anim_class = E::ClassBuilder(u"/Script/Engine.AnimInstance", nullptr).finish();
        int calls = 0;
        E::FunctionBuilder f(anim_class, u"Montage_GetPosition");
        shape.build(f);
        f.body([&](UObject*, E::Parms&) { ++calls; });
        f.finish();
        // An empty result is also what a bad position gives, so the call count on the next line is
        // needed to show that the function was refused and not merely its answer.
        EXPECT_EQ(Mech::read_montage_position(make(anim_class), make(anim_class)), std::nullopt) << shape.what;
        EXPECT_EQ(calls, 0) << shape.what;
    }

    E::boot(5, 1);
    // The body reads this variable through a reference at the time of each call. The test changes
    // the position the function reports by assigning it, without building the function again.
    float returned = 1.5f;
    UClass* anim_class = E::ClassBuilder(u"/Script/Engine.AnimInstance", nullptr).finish();
    UFunction* position = E::FunctionBuilder(anim_class, u"Montage_GetPosition")
                              .param(E::Prop::Object(u"Montage"))
                              .ret(E::Prop::Float(u""))
                              .body([&](UObject*, E::Parms& p) { p.set<float>(u"ReturnValue", returned); })
                              .finish();
    UObject* anim = make(anim_class);
    UObject* montage = make(anim_class);
    EXPECT_EQ(Mech::read_montage_position(anim, montage), std::optional<float>(1.5f));
    // Zero is the start of the montage and a valid position, so it must come back as a value. It
    // is the lower edge of the accepted range, as the negative one below shows.
    returned = 0.0f;
    EXPECT_EQ(Mech::read_montage_position(anim, montage), std::optional<float>(0.0f));
    returned = -0.25f;
    EXPECT_EQ(Mech::read_montage_position(anim, montage), std::nullopt) << "a negative position";
    // Back to a position that was accepted before, so the empty result below can be due only to
    // the failure of the call.
    returned = 1.5f;
    position->SetFailureMode(EFunctionFailure::Throw);
    EXPECT_EQ(Mech::read_montage_position(anim, montage), std::nullopt) << "a failed call has no position";
}

// After an engine call the record is taken again only when the session is the one before the call
// and the record is still there: a reset inside the call leaves nothing to write into, and no
// record is made for the new session.
TEST(MechanismReaders, ARecordIsTakenAgainOnlyFromTheSameSession) {
    VekMP::MechanismSync mech;
    mech.epoch = 4;
    // Indexing the map creates record 7. The stage serves as a mark by which the test recognises
    // the same record when it is handed out again.
    mech.records[7].stage = 14;
    // The first argument is the epoch noted before the engine call and the second is the record's
    // key. Both match here, so the stored record itself is returned.
    ASSERT_NE(mech.record_after_call(4, 7), nullptr);
    EXPECT_EQ(mech.record_after_call(4, 7)->stage, 14);
    EXPECT_EQ(mech.record_after_call(4, 8), nullptr) << "a record that is gone";
    // The lookup must not use the map's index operator, which would insert an empty record 8 and
    // bring back something that had been removed.
    EXPECT_EQ(mech.records.count(8), 0u) << "and none made for it";
    // Record 7 is still in the map, so the null below comes from the epoch alone. A record with
    // the same key in a new session is not the one the caller was working on.
    mech.epoch = 5;
    EXPECT_EQ(mech.record_after_call(4, 7), nullptr) << "the session was reset during the call";
}

// A door clip is taken only for a two-step door, a known target and knob side, and only when the
// loaded object is the sequence at the path of that motion with a length within 0.1 to 5 s.
TEST(MechanismReaders, ADoorClipIsTheSequenceOfItsMotionWithAUsableLength) {
    E::boot(5, 1);
    UClass* anim_class = E::ClassBuilder(u"/Script/Vek.DoorAnimInstance", nullptr).add(E::Prop::Int(u"m_Type")).finish();
    UClass* sequence = E::ClassBuilder(u"/Script/Engine.AnimSequence", nullptr).add(E::Prop::Float(u"SequenceLength")).finish();
    UClass* montage = E::ClassBuilder(u"/Script/Engine.AnimMontage", nullptr).add(E::Prop::Float(u"SequenceLength")).finish();
    // Creates a clip whose package and object have the same last name, which gives a path of the
    // form ".../A_X.A_X". The resolver compares that whole path, so both parts matter.
    const auto clip = [&](UClass* cls, const char16_t* name, float length) {
        const std::u16string package = std::u16string(u"/Game/AnimLibrary/Humanoid/Man/Actions/Door/") + name;
        UObject* o = NewObject<UObject>(E::find_or_create_package(package), cls, FName(name, FNAME_Add), RF_Public);
        E::fields(o).set<float>(u"SequenceLength", length);
        return o;
    };
    UObject* anim = make(anim_class);
    UObject* open_left = clip(sequence, u"A_DoorStandar_Open_KnobLeft", 2.0f);
    // The lengths 5.0 and 0.1 on these two clips are the limits of the accepted range. Both are
    // expected to resolve, so the limits themselves belong to it.
    UObject* close_right = clip(sequence, u"A_DoorStandar_Close_KnobRight", 5.0f);
    UObject* close_left = clip(sequence, u"A_DoorStandar_Close_KnobLeft", 0.1f);
    // This montage lies at the path where the right-knob opening is looked for and has a usable
    // length, so only its class can refuse it.
    UObject* open_right_montage = clip(montage, u"A_DoorStandar_Open_KnobRight", 1.0f);
    // The mismatch reasons quote the path found, in lower case, hence the lower-case folder
    // although the packages are created with capitals.
    const std::string door = "/game/animlibrary/humanoid/man/actions/door/";
    // `type` goes into the door's animation object; `target` and `side` are the arguments that
    // pick the motion. Target 1 opens and 0 closes; side 2 takes the left knob, sides 0 and 1 the
    // right one.
    struct Case {
        const char* what;
        std::int32_t type, target, side;
        UObject* clip;
        float length;  // written into the clip first (0: left as it is)
        std::string reason;
        bool resolved;
    };
    // The order of the rows matters. The last three overwrite the length of `open_left` and do not
    // put it back, so a row that needs that clip with its 2 s must stand before them.
    for (const Case& c : {
             Case{"open, back side: left knob", 0, 1, 2, open_left, 0, "validated-registry-asset", true},
             Case{"close, side 1: right knob at 5 s", 0, 0, 1, close_right, 0, "validated-registry-asset", true},
             Case{"close, side 0: right knob", 0, 0, 0, close_right, 0, "validated-registry-asset", true},
             Case{"close, back side: left knob at 0.1 s", 0, 0, 2, close_left, 0, "validated-registry-asset", true},
             Case{"door type 1", 1, 1, 2, open_left, 0, "unsupported-type/target/direction", false},
             Case{"knob side 3", 0, 1, 3, open_left, 0, "unsupported-type/target/direction", false},
             Case{"knob side -1", 0, 1, -1, open_left, 0, "unsupported-type/target/direction", false},
             Case{"target 2", 0, 2, 2, open_left, 0, "unsupported-type/target/direction", false},
             Case{"no clip", 0, 1, 2, nullptr, 0, "loaded-asset-unavailable", false},
             Case{"the right knob for the back side", 0, 0, 2, close_right, 0,
                  "asset-class/path-mismatch:" + door + "a_doorstandar_close_knobright.a_doorstandar_close_knobright", false},
             Case{"the opening for a close", 0, 0, 2, open_left, 0,
                  "asset-class/path-mismatch:" + door + "a_doorstandar_open_knobleft.a_doorstandar_open_knobleft", false},
             Case{"a montage at the path", 0, 1, 0, open_right_montage, 0,
                  "asset-class/path-mismatch:" + door + "a_doorstandar_open_knobright.a_doorstandar_open_knobright", false},
             Case{"0.09 s", 0, 1, 2, open_left, 0.09f, "sequence-length-schema/range", false},
             Case{"5.01 s", 0, 1, 2, open_left, 5.01f, "sequence-length-schema/range", false},
             Case{"NaN", 0, 1, 2, open_left, std::numeric_limits<float>::quiet_NaN(), "sequence-length-schema/range", false},
         }) {
        // Written on every pass because the animation object is shared: the 1 set by the "door
        // type 1" row would otherwise refuse all later rows.
        E::fields(anim).set<int32>(u"m_Type", c.type);
        // A NaN compares unequal to 0, so the NaN row does write its value, and a zero leaves the
        // clip's length as it stands.
        if (c.length != 0) E::fields(c.clip).set<float>(u"SequenceLength", c.length);
        std::string reason;
        const Mech::DoorClip resolved = Mech::resolve_door_clip(anim, c.clip, c.target, c.side, reason);
        EXPECT_EQ(reason, c.reason) << c.what;
        EXPECT_EQ(resolved.clip, c.resolved ? c.clip : nullptr) << c.what;
        // The resolved length must be the clip's own value as it is now, because the player later
        // measures the start time against it.
        if (c.resolved) EXPECT_EQ(resolved.length, E::fields(c.clip).get<float>(u"SequenceLength")) << c.what;
    }
}

// The clip's class is looked for at most 16 classes up its chain: a sequence 15 classes above the
// clip's class is found, one 16 above is not.
TEST(MechanismReaders, ADoorClipsClassChainIsWalkedSixteenDeep) {
    // The clip's own class is the first one compared. With 15 classes below it the sequence class
    // is the 16th and is found; with 16 it would be the 17th.
    for (const int levels : {15, 16}) {
        E::boot(5, 1);
        UClass* anim_class = E::ClassBuilder(u"/Script/Vek.DoorAnimInstance", nullptr).add(E::Prop::Int(u"m_Type")).finish();
        UClass* cls = E::ClassBuilder(u"/Script/Engine.AnimSequence", nullptr).add(E::Prop::Float(u"SequenceLength")).finish();
        // Each step derives a class from the one before, named by a letter: "a" to "o" for 15
        // levels, "a" to "p" for 16.
        for (int i = 0; i < levels; ++i)
            cls = E::ClassBuilder(u"/Script/Test.DeepSequence_" + std::u16string(1, static_cast<char16_t>(u'a' + i)), cls).finish();
        const std::u16string name = u"A_DoorStandar_Open_KnobLeft";
        // The path is the right one for an opening with the left knob, and the length below is in
        // range. The depth of the class chain is then the only thing that can decide the outcome.
        UObject* clip = NewObject<UObject>(E::find_or_create_package(u"/Game/AnimLibrary/Humanoid/Man/Actions/Door/" + name), cls,
                                           FName(name.c_str(), FNAME_Add), RF_Public);
        E::fields(clip).set<float>(u"SequenceLength", 2.0f);
        UObject* anim = make(anim_class);
        E::fields(anim).set<int32>(u"m_Type", 0);
        std::string reason;
        const Mech::DoorClip resolved = Mech::resolve_door_clip(anim, clip, 1, 2, reason);
        EXPECT_EQ(resolved.clip, levels == 15 ? clip : nullptr) << levels;
        // Searching backwards from position 0 finds the text only at the very start, so this is a
        // test for a prefix. The mismatch reason goes on with the clip's path, which is not
        // compared here.
        EXPECT_EQ(reason.rfind(levels == 15 ? "validated-registry-asset" : "asset-class/path-mismatch:", 0), 0u) << reason;
    }
}

// The clip is played once in the default slot from the start time with the fixed blends, and
// stopped with a 0.05 s blend; a start at or past the clip's end, or a call of another shape, is
// never made.
TEST(MechanismReaders, ADoorClipIsPlayedOnceFromItsStartAndStoppedWithAShortBlend) {
    // 0: the game's shape; 1: a float loop count (a wrong type); 2: no blend-out trigger (one short).
    for (const int shape : {0, 1, 2}) {
        const bool float_loop = shape == 1;
        E::boot(5, 1);
        UClass* anim_class = E::ClassBuilder(u"/Script/Engine.AnimInstance", nullptr).finish();
        int calls = 0;
        std::vector<std::string> seen;
        // The builder is kept in a variable because one parameter is added only under a condition.
        // The function does not exist on the class until `finish` is called further down.
        E::FunctionBuilder play(anim_class, u"PlaySlotAnimationAsDynamicMontage");
        play.param(E::Prop::Object(u"Asset"))
            .param(E::Prop::Name(u"SlotNodeName"))
            .param(E::Prop::Float(u"BlendInTime"))
            .param(E::Prop::Float(u"BlendOutTime"))
            .param(E::Prop::Float(u"InPlayRate"))
            .param(float_loop ? E::Prop::Float(u"LoopCount") : E::Prop::Int(u"LoopCount"))
            .param(E::Prop::Float(shape == 2 ? u"InTimeToStartMontageAt" : u"BlendOutTriggerTime"));
        // With shape 2 the seventh parameter already has the name of the eighth, and the eighth is
        // left out. The function then has seven parameters, each with a known name, and lacks only
        // BlendOutTriggerTime.
        if (shape != 2) play.param(E::Prop::Float(u"InTimeToStartMontageAt"));
        play
            .ret(E::Prop::Object(u""))
            .body([&](UObject* self, E::Parms& p) {
                // The body notes the slot, then the five floats, then the loop count. The expected
                // list below is written in that order, not in the order of the parameters.
                ++calls;
                const std::u16string slot = p.get<FName>(u"SlotNodeName").ToString();
                seen.push_back(std::string(slot.begin(), slot.end()));
                for (const char16_t* name : {u"BlendInTime", u"BlendOutTime", u"InPlayRate", u"BlendOutTriggerTime", u"InTimeToStartMontageAt"}) {
                    seen.push_back(std::to_string(p.get<float>(name)));
                }
                seen.push_back(std::to_string(p.get<int32>(u"LoopCount")));
                // Hands back the animation object as the montage, simply because it is a live
                // object the test can recognise. Without an asset the result would be null.
                p.set<UObject*>(u"ReturnValue", p.get<UObject*>(u"Asset") != nullptr ? self : nullptr);
            });
        play.finish();
        // A blend time the stop does not use, so that the 0.05 checked at the end must have come
        // from the call.
        float blend_out = -1;
        UObject* stopped = nullptr;
        E::FunctionBuilder(anim_class, u"Montage_Stop")
            .param(E::Prop::Float(u"InBlendOutTime"))
            .param(E::Prop::Object(u"Montage"))
            .body([&](UObject*, E::Parms& p) {
                blend_out = p.get<float>(u"InBlendOutTime");
                stopped = p.get<UObject*>(u"Montage");
            })
            .finish();
        UObject* anim = make(anim_class);
        // An ordinary object is enough as the clip. Its class and path are the concern of
        // `resolve_door_clip`; this call gets the clip and its length as already resolved.
        UObject* clip = make(anim_class);
        std::string reason;
        if (shape != 0) {
            EXPECT_EQ(Mech::play_door_clip_as_dynamic_montage(anim, {clip, 2.0f}, 0.5f, reason), nullptr);
            EXPECT_EQ(calls, 0) << shape;
            // A parameter of the wrong type keeps the first reason; only a missing one is the arity's.
            EXPECT_EQ(reason, float_loop ? "function-path/parms/phase" : "arity/missing-parameter");
            // The remaining checks need a function that can be called, so the two refused shapes
            // end here.
            continue;
        }
        // For a clip of 2 s the start must lie from 0 up to, but not including, 2. The three
        // values are the excluded end itself, a time before the beginning, and a NaN, which no
        // comparison would place in the range.
        for (const float start : {2.0f, -0.1f, std::numeric_limits<float>::quiet_NaN()}) {
            EXPECT_EQ(Mech::play_door_clip_as_dynamic_montage(anim, {clip, 2.0f}, start, reason), nullptr) << start;
            EXPECT_EQ(reason, "function-path/parms/phase") << start;
        }
        EXPECT_EQ(Mech::play_door_clip_as_dynamic_montage(anim, {nullptr, 2.0f}, 0.5f, reason), nullptr);
        // Covers the three bad starts and the missing clip together: none of these four attempts
        // reached the function.
        EXPECT_EQ(calls, 0);
        EXPECT_EQ(Mech::play_door_clip_as_dynamic_montage(anim, {clip, 2.0f}, 1.25f, reason), anim);
        // The reason has this text even though the call succeeded. The returned montage therefore
        // tells success from failure, and the reason is of use only when the result is null.
        EXPECT_EQ(reason, "native-call/null-result");
        // In order: the slot, a blend-in of 0, a blend-out of 0.08, the normal rate of 1, a
        // blend-out trigger of -1, the start asked for, and a loop count of 1. The floats are
        // compared as six-decimal text, formatted the same way on both sides.
        EXPECT_EQ(seen, (std::vector<std::string>{"DefaultSlot", std::to_string(0.0f), std::to_string(0.08f), std::to_string(1.0f),
                                                  std::to_string(-1.0f), std::to_string(1.25f), "1"}));
        // The second argument is passed on as the montage to stop. The test uses the clip for it
        // because the function's body only notes which object it was given.
        EXPECT_TRUE(Mech::stop_door_montage(anim, clip));
        EXPECT_EQ(blend_out, 0.05f);
        EXPECT_EQ(stopped, clip);
    }
}

// The door mesh animates every frame while it is driven and gets its own settings back afterwards,
// except those the game changed meanwhile; a mesh whose settings cannot be told is left alone.
TEST(MechanismReaders, TheDoorMeshTickOverrideKeepsTheFirstSettingsAndWhatTheGameChanged) {
    E::boot(5, 1);
    // The tick interval lies inside a nested struct and not on the mesh itself, so the code has to
    // go through PrimaryComponentTick to reach it.
    UScriptStruct* tick = E::StructBuilder(u"/Script/Engine.ActorComponentTickFunction").add(E::Prop::Float(u"TickInterval")).finish();
    UClass* mesh_class = E::ClassBuilder(u"/Script/Engine.SkeletalMeshComponent", nullptr)
                             .add(E::Prop::Bool(u"bPauseAnims"))
                             .add(E::Prop::Bool(u"bNoSkeletonUpdate"))
                             .add(E::Prop::Bool(u"bEnableUpdateRateOptimizations"))
                             .add(E::Prop::Float(u"GlobalAnimRateScale"))
                             .add(E::Prop::Byte(u"VisibilityBasedAnimTickOption"))
                             .add(E::Prop::Struct(u"PrimaryComponentTick", tick))
                             .finish();
    UObject* mesh = make(mesh_class);
    auto f = E::fields(mesh);
    // Returns a reference into the mesh's memory, so the same lambda serves to read the interval
    // and to set it.
    const auto interval = [&]() -> float& {
        return *static_cast<float*>(E::Parms(tick, f.value_ptr(u"PrimaryComponentTick")).value_ptr(u"TickInterval"));
    };
    // Sets the whole state the override deals with. One argument drives all three flags, which is
    // enough because the checks below print each flag separately.
    const auto put = [&](bool pause, float rate, std::uint8_t visibility, float seconds) {
        f.set_bool(u"bPauseAnims", pause);
        f.set_bool(u"bNoSkeletonUpdate", pause);
        f.set_bool(u"bEnableUpdateRateOptimizations", pause);
        f.set<float>(u"GlobalAnimRateScale", rate);
        f.set<uint8>(u"VisibilityBasedAnimTickOption", visibility);
        interval() = seconds;
    };
    // The state as one line: three flag digits, the rate, the visibility and the interval, for
    // instance "111 0.500000 2 0.250000". A mismatch then shows every setting at once.
    const auto state = [&] {
        return std::to_string(f.get_bool(u"bPauseAnims")) + std::to_string(f.get_bool(u"bNoSkeletonUpdate")) +
               std::to_string(f.get_bool(u"bEnableUpdateRateOptimizations")) + " " + std::to_string(f.get<float>(u"GlobalAnimRateScale")) +
               " " + std::to_string(f.get<uint8>(u"VisibilityBasedAnimTickOption")) + " " + std::to_string(interval());
    };
    using Mode = Mech::MeshTickMode;
    // One record serves all the steps below. Each successful apply has to be followed by a
    // restore, or the next step would still hold the settings of the one before.
    VekMP::MeshTickOverride saved;

    // Applied twice: the first settings stay saved; the restore gives them back, interval included.
    put(true, 0.5f, 2, 0.25f);
    ASSERT_TRUE(Mech::override_mesh_anim_tick(mesh, saved, Mode::apply));
    // The override clears the three flags and sets the rate to 1 and the visibility to 0. It
    // leaves the interval at 0.25; changing that is a separate step, reported through
    // `interval_changed`.
    EXPECT_EQ(state(), "000 " + std::to_string(1.0f) + " 0 " + std::to_string(0.25f));
    EXPECT_EQ(Mech::describe_mesh_tick_options(mesh), " interval=0.250000 pause=0 noSkeleton=0 uro=0 rate=1.000000 visibility=0");
    // The mesh now shows the override's own values. If this second call saved them, the restore
    // would give back "000", a rate of 1 and visibility 0 in place of the first settings.
    ASSERT_TRUE(Mech::override_mesh_anim_tick(mesh, saved, Mode::apply));
    // The test plays the separate step that zeroes the interval, and sets the flag by hand.
    // Without the flag the restore would leave the interval at 0.
    interval() = 0;
    saved.interval_changed = true;
    ASSERT_TRUE(Mech::override_mesh_anim_tick(mesh, saved, Mode::restore));
    EXPECT_EQ(state(), "111 " + std::to_string(0.5f) + " 2 " + std::to_string(0.25f));
    EXPECT_EQ(Mech::describe_mesh_tick_options(mesh), " interval=0.250000 pause=1 noSkeleton=1 uro=1 rate=0.500000 visibility=2");
    EXPECT_FALSE(saved.saved) << "emptied by the restore";
    // With nothing saved a restore succeeds and writes nothing, as the unchanged state on the next
    // line shows, so it may be called more than once.
    EXPECT_TRUE(Mech::override_mesh_anim_tick(mesh, saved, Mode::restore)) << "nothing to put back";
    EXPECT_EQ(state(), "111 " + std::to_string(0.5f) + " 2 " + std::to_string(0.25f));

    // What the game set while the door was driven stays: a rate, a flag, a visibility, an interval.
    put(false, 0.5f, 2, 0.25f);
    ASSERT_TRUE(Mech::override_mesh_anim_tick(mesh, saved, Mode::apply));
    // From here the test acts as the game. The restore can tell these changes because the values
    // are no longer the ones the override left: rate 1, flag off, visibility 0 and interval 0.
    f.set<float>(u"GlobalAnimRateScale", 0.75f);
    f.set_bool(u"bPauseAnims", true);
    f.set<uint8>(u"VisibilityBasedAnimTickOption", 3);
    interval() = 0.2f;
    saved.interval_changed = true;
    ASSERT_TRUE(Mech::override_mesh_anim_tick(mesh, saved, Mode::restore));
    // All four changed values stay. The two flags the game did not touch return to their saved
    // value, which was off, so the flags read "100".
    EXPECT_EQ(state(), "100 " + std::to_string(0.75f) + " 3 " + std::to_string(0.2f));

    // Without the interval-changed flag the interval is not touched; an interval past 60 s is not saved.
    for (const float seconds : {0.25f, 61.0f}) {
        put(false, 1.0f, 0, seconds);
        ASSERT_TRUE(Mech::override_mesh_anim_tick(mesh, saved, Mode::apply));
        // An interval out of range does not refuse the whole override: the apply above succeeded,
        // and only the interval is left out of the record.
        EXPECT_EQ(saved.interval_saved, seconds <= 60.0f) << seconds;
        // Zero differs from both starting values, so a restore that wrote the interval back would
        // be seen.
        interval() = 0;
        if (seconds > 60.0f) saved.interval_changed = true;
        ASSERT_TRUE(Mech::override_mesh_anim_tick(mesh, saved, Mode::restore));
        EXPECT_EQ(interval(), 0.0f) << seconds;
    }

    // A visibility option of 5 or a rate that is not a number: refused, nothing written or saved.
    for (const auto& [rate, visibility] : {std::pair{1.0f, std::uint8_t{5}}, std::pair{std::numeric_limits<float>::quiet_NaN(), std::uint8_t{2}}}) {
        // The flags are on and valid in themselves. If the override wrote them before it had
        // checked the other settings, bPauseAnims would be off below.
        put(true, rate, visibility, 0.25f);
        EXPECT_FALSE(Mech::override_mesh_anim_tick(mesh, saved, Mode::apply));
        EXPECT_FALSE(saved.saved);
        EXPECT_TRUE(f.get_bool(u"bPauseAnims"));
    }
}

// A tag is read only from a "GameplayTag" struct of a live instance: another struct with the same
// member, or the class default object, gives no tag, so the default interaction reads 2.
TEST(MechanismReaders, TheDefaultInteractionIsReadOnlyFromAGameplayTagOfAnInstance) {
    E::boot(5, 1);
    // The two structs have the same single member and differ only in their name and package, so a
    // reader that looked only for TagName would accept both.
    UScriptStruct* tag = E::StructBuilder(u"/Script/GameplayTags.GameplayTag").add(E::Prop::Name(u"TagName")).finish();
    UScriptStruct* other = E::StructBuilder(u"/Script/Test.OtherTag").add(E::Prop::Name(u"TagName")).finish();
    UClass* item_class = E::ClassBuilder(u"/Script/Test.Item", nullptr).add(E::Prop::Struct(u"m_DefaultInteraction", tag)).finish();
    UClass* odd_class = E::ClassBuilder(u"/Script/Test.OddItem", nullptr).add(E::Prop::Struct(u"m_DefaultInteraction", other)).finish();
    // Writes the name straight into the struct's memory inside the object, for either struct type.
    // FNAME_Add creates the name if the table does not have it yet.
    const auto set_tag = [](UObject* o, UScriptStruct* s, const char16_t* text) {
        E::Parms(s, E::fields(o).value_ptr(u"m_DefaultInteraction")).set<FName>(u"TagName", FName(text, FNAME_Add));
    };
    UObject* item = make(item_class);
    UObject* odd = make(odd_class);
    UObject* defaults = item_class->GetDefaultObject();
    ASSERT_NE(defaults, nullptr);
    // The instance and the default object get the same tag, so the different results below depend
    // only on which of the two is read.
    for (UObject* o : {item, defaults}) set_tag(o, tag, u"Action.Close.Door");
    set_tag(odd, other, u"Action.Close.Door");
    // The closing action reads as 1. The 2 expected further down is the answer when no tag could
    // be read, so the caller gets a number in both cases.
    EXPECT_EQ(Mech::read_default_interaction(item), 1);
    EXPECT_EQ(Mech::read_gameplay_tag_name(odd, u"m_DefaultInteraction"), nullptr);
    EXPECT_EQ(Mech::read_default_interaction(odd), 2);
    EXPECT_EQ(Mech::read_gameplay_tag_name(defaults, u"m_DefaultInteraction"), nullptr);
    EXPECT_EQ(Mech::read_default_interaction(defaults), 2);
}

// An object lies inside a container met within 16 outers; a door snapshot whose state fields are
// not all readable is all zero.
TEST(MechanismReaders, OuterChainsEndAfterSixteenStepsAndAPartialSnapshotIsEmpty) {
    E::boot(5, 1);
    UClass* plain = E::ClassBuilder(u"/Script/Test.Plain", nullptr).finish();
    UObject* container = make(plain);
    // The container is element 0, and each new object has the last one as its outer. Element i
    // therefore meets the container as its i-th outer, which lets the indices below be read as
    // distances.
    std::vector<UObject*> chain{container};
    for (int i = 0; i < 17; ++i) chain.push_back(NewObject(chain.back(), plain));
    EXPECT_TRUE(Mech::is_inside_outer_chain(chain[16], container)) << "the container is the 16th outer";
    EXPECT_FALSE(Mech::is_inside_outer_chain(chain[17], container)) << "the 17th outer";
    // The walk begins with the object's outer and not with the object, so a container does not lie
    // inside itself.
    EXPECT_FALSE(Mech::is_inside_outer_chain(container, container));

    // The component lacks m_NumUses on purpose. The other fields are present and set to nonzero
    // values below, so a snapshot filled before the missing field was noticed would show them.
    UClass* component_class = E::ClassBuilder(u"/Script/Test.Interaction", nullptr)
                                  .add(E::Prop::Bool(u"m_CanBeUsed"))
                                  .add(E::Prop::Bool(u"m_IsBeingUsed"))
                                  .finish();
    UClass* anim_class =
        E::ClassBuilder(u"/Script/Test.DoorAnim", nullptr).add(E::Prop::Int(u"m_State")).add(E::Prop::Int(u"m_ForceState")).finish();
    UObject* component = make(component_class);
    UObject* anim = make(anim_class);
    E::fields(component).set_bool(u"m_CanBeUsed", true);
    E::fields(anim).set<int32>(u"m_State", 1);
    E::fields(anim).set<int32>(u"m_ForceState", 1);
    // The two objects in the middle are null and are not needed for this check. The animation
    // object is complete, and its steps must still read 0 because the component is not.
    const Mech::DoorStateSnapshot s = Mech::read_door_state_snapshot(component, nullptr, nullptr, anim);
    EXPECT_FALSE(s.can_be_used) << "no m_NumUses: nothing is read";
    EXPECT_EQ(s.step, 0);
    EXPECT_EQ(s.force_step, 0);
    EXPECT_FALSE(s.ordinary);
}

// A door with its interaction component and item, built here: the writers check everything
// before they write.
struct BuiltDoor {
    // The actor is the outer of the component and the item, and the writers rely on that to tell
    // that both belong to this door. The animation object has no such tie.
    UObject* actor = nullptr;
    UObject* component = nullptr;  // with `m_CanBeUsed` unless built without it
    UObject* item = nullptr;
    UObject* anim = nullptr;
    // The item stores its action inside this struct, so the struct is needed to find TagName
    // within the item's memory.
    UScriptStruct* tag = nullptr;
    // Reads the item's present action as text, so that a test can tell whether a writer has
    // changed it.
    std::u16string action() const {
        return E::Parms(tag, E::fields(item).value_ptr(u"m_DefaultInteraction")).get<FName>(u"TagName").ToString();
    }
};

// Builds a door in a known state: the action "Action.Door", the use flag off, m_State 1 and the
// other two states 0. The class paths are fixed, and each test boots the engine and then builds a
// single door.
BuiltDoor build_door(bool component_can_be_used) {
    BuiltDoor d;
    d.tag = E::StructBuilder(u"/Script/GameplayTags.GameplayTag").add(E::Prop::Name(u"TagName")).finish();
    UClass* actor_class = E::ClassBuilder(u"/Script/Test.DoorActor", nullptr).finish();
    UClass* item_class = E::ClassBuilder(u"/Script/Test.DoorItem", nullptr).add(E::Prop::Struct(u"m_DefaultInteraction", d.tag)).finish();
    // The builder is kept in a variable because the use flag is added only on request. Without it
    // the component is one that cannot be armed.
    E::ClassBuilder component_builder(u"/Script/Test.DoorInteraction", nullptr);
    component_builder.add(E::Prop::Object(u"m_InteractItem"));
    if (component_can_be_used) component_builder.add(E::Prop::Bool(u"m_CanBeUsed"));
    UClass* component_class = component_builder.finish();
    UClass* anim_class = E::ClassBuilder(u"/Script/Test.DoorPose", nullptr)
                             .add(E::Prop::Int(u"m_State"))
                             .add(E::Prop::Int(u"m_CurrentState"))
                             .add(E::Prop::Int(u"m_ForceState"))
                             .finish();
    d.actor = make(actor_class);
    // Created with the actor as outer, unlike the objects from `make`. The arming code looks for
    // the actor in this chain.
    d.component = NewObject(d.actor, component_class);
    d.item = NewObject(d.actor, item_class);
    d.anim = make(anim_class);
    // The component must name the item as its own. Together with the outer chain this is the link
    // between the three objects that the arming code gets.
    E::fields(d.component).set<UObject*>(u"m_InteractItem", d.item);
    E::Parms(d.tag, E::fields(d.item).value_ptr(u"m_DefaultInteraction")).set<FName>(u"TagName", FName(u"Action.Door", FNAME_Add));
    // A value other than that of the closed pose, so that an early write by `arm_door_closed`
    // would change it.
    E::fields(d.anim).set<int32>(u"m_State", 1);
    return d;
}

// The closed pose is not written for a component whose use flag cannot be set.
TEST(MechanismReaders, TheClosedPoseIsWrittenOnlyWhenTheDoorCanBeArmed) {
    E::boot(5, 1);
    const BuiltDoor d = build_door(false);
    EXPECT_FALSE(Mech::arm_door_closed(d.anim, d.item, d.component, d.actor));
    // The door refuses to be armed only because its component lacks m_CanBeUsed. The pose must
    // still be the one it was built with, so the check has to come before the first write.
    EXPECT_EQ(E::fields(d.anim).get<int32>(u"m_State"), 1);
    EXPECT_EQ(E::fields(d.anim).get<int32>(u"m_CurrentState"), 0);
}

// In a game that never made the name "Action.Close.Door" the closing action is not armed (the
// name table is the process's, so this runs in a process of its own).
TEST(MechanismReadersDeathTest, TheClosingActionIsArmedOnlyWhenTheGameHasItsName) {
    // The "threadsafe" style starts the test program anew for the child. A plain fork would
    // inherit the name table of this process, in which other tests may already have made
    // "Action.Close.Door".
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child reports by its exit code. It is 0 only if the closing was refused with the action
    // and the flag untouched, and the opening then succeeded and set the flag. Nothing in the
    // block may create the closing name, which is why `build_door` uses only "Action.Door".
    EXPECT_EXIT(
        {
            E::boot(5, 1);
            const BuiltDoor d = build_door(true);
            const bool closing = Mech::arm_door_interaction(d.item, d.component, d.actor, true);
            const bool untouched = d.action() == u"Action.Door" && !E::fields(d.component).get_bool(u"m_CanBeUsed");
            const bool opening = Mech::arm_door_interaction(d.item, d.component, d.actor, false);
            std::exit(!closing && untouched && opening && E::fields(d.component).get_bool(u"m_CanBeUsed") ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// A plain lock needs its lock name; an outer chain through a dead outer does not count.
TEST(MechanismReaders, APlainLockHasALockNameAndADeadOuterEndsTheChain) {
    E::boot(5, 1);
    // Builds a lock class with or without m_Lock; the other four properties are the same in both.
    // The two results below can then differ only because of the name.
    const auto lock_class = [](const char16_t* path, bool with_name) {
        E::ClassBuilder b(path, nullptr);
        if (with_name) b.add(E::Prop::Name(u"m_Lock"));
        b.add(E::Prop::Int(u"m_LockDifficulty"))
            .add(E::Prop::Bool(u"m_ConsumeKeys"))
            .add(E::Prop::Array(u"m_Keys", E::Prop::Name(u"")))
            .add(E::Prop::Array(u"m_PuzzleKeys", E::Prop::Name(u"")));
        return b.finish();
    };
    EXPECT_TRUE(Mech::is_plain_lock(make(lock_class(u"/Script/Test.NamedLock", true))));
    EXPECT_FALSE(Mech::is_plain_lock(make(lock_class(u"/Script/Test.NamelessLock", false))));

    UClass* plain = E::ClassBuilder(u"/Script/Test.Holder", nullptr).finish();
    UObject* container = make(plain);
    UObject* middle = NewObject(container, plain);
    UObject* inner = NewObject(middle, plain);
    // Shows first that the chain holds while every object in it is live, so the failure below is
    // due to the middle one dying.
    ASSERT_TRUE(Mech::is_inside_outer_chain(inner, container));
    // The outer pointers still lead from `inner` through `middle` to `container`. The walk must
    // look at the state of each object on the way and not only follow the pointers.
    middle->MarkAsGarbage();
    EXPECT_FALSE(Mech::is_inside_outer_chain(inner, container));
}

// The component's item is armed only when it lies inside the door actor.
TEST(MechanismReaders, AnItemOutsideTheDoorActorIsNotArmed) {
    E::boot(5, 1);
    const BuiltDoor d = build_door(true);
    // A second actor of the same class as the door's, so the class of the owner gives no hint that
    // the item is foreign.
    UObject* stranger = make(d.actor->GetClassPrivate());
    UObject* foreign = NewObject(stranger, d.item->GetClassPrivate());
    // The foreign item has the same class and action as the door's own, and the next line makes
    // the component point to it. Only its outer is wrong.
    E::Parms(d.tag, E::fields(foreign).value_ptr(u"m_DefaultInteraction")).set<FName>(u"TagName", FName(u"Action.Door", FNAME_Add));
    E::fields(d.component).set<UObject*>(u"m_InteractItem", foreign);
    EXPECT_FALSE(Mech::arm_door_interaction(foreign, d.component, d.actor, false));
    // The refusal must come before the use flag is written; otherwise the door could be used with
    // an item that is not its own.
    EXPECT_FALSE(E::fields(d.component).get_bool(u"m_CanBeUsed"));
    E::fields(d.component).set<UObject*>(u"m_InteractItem", d.item);
    // The same call with the door's own item succeeds. This shows that the door was otherwise
    // ready and that the refusal was due to the item's owner.
    EXPECT_TRUE(Mech::arm_door_interaction(d.item, d.component, d.actor, false));
}

// The door's collision stops ignoring the other party: the call names the actor and clears the flag.
TEST(MechanismReaders, TheDoorStopsIgnoringTheActorWhenMoving) {
    E::boot(5, 1);
    UClass* primitive = E::ClassBuilder(u"/Script/Engine.PrimitiveComponent", nullptr).finish();
    UObject* seen = nullptr;
    // Starts at -1, a value the body cannot produce, so a 0 at the end means that the function ran
    // and was given false.
    int ignore = -1;
    E::FunctionBuilder(primitive, u"IgnoreActorWhenMoving")
        .param(E::Prop::Object(u"Actor", nullptr))
        .param(E::Prop::Bool(u"bShouldIgnore"))
        .body([&](UObject*, E::Parms& p) {
            seen = p.get<UObject*>(u"Actor");
            ignore = p.get_bool(u"bShouldIgnore") ? 1 : 0;
        })
        .finish();
    // Both objects are of the component class; the function only notes which one it receives as
    // the actor. They are separate objects so that a mix-up of the two would show.
    UObject* component = make(primitive);
    UObject* actor = make(primitive);
    ASSERT_TRUE(Mech::stop_ignoring_actor_when_moving(component, actor));
    EXPECT_EQ(seen, actor);
    EXPECT_EQ(ignore, 0);
}

// The door graph counts the node properties after its one state machine; a node struct's ancestry
// is read at most 16 structs deep. A struct 14 levels below the machine reaches the node base (a
// second machine: no graph); 15 levels below, the base is the 17th struct and the property is not a node.
TEST(MechanismReaders, TheNodeStructWalkStopsAfterSixteenStructs) {
    E::boot(5, 1);
    UScriptStruct* node = E::StructBuilder(u"/Script/Engine.AnimNode_Base").add(E::Prop::Int(u"NodeId")).finish();
    // A state machine node is itself a node, since it derives from the base. Any struct derived
    // from it therefore counts as a machine as soon as the walk gets that far.
    UScriptStruct* machine =
        E::StructBuilder(u"/Script/Engine.AnimNode_StateMachine", node).add(E::Prop::Int(u"StateMachineIndexInClass")).finish();
    UScriptStruct* baked_state = E::StructBuilder(u"/Script/Engine.BakedAnimationState").add(E::Prop::Name(u"StateName")).finish();
    UScriptStruct* baked_machine = E::StructBuilder(u"/Script/Engine.BakedAnimationStateMachine")
                                       .add(E::Prop::Name(u"MachineName"))
                                       .add(E::Prop::Array(u"States", E::Prop::Struct(u"", baked_state)))
                                       .finish();
    // Derived from the class of classes, so that a class built with it as its metaclass has
    // BakedStateMachines as a field of its own. The baked data thus belongs to the class and not
    // to its instances.
    UClass* generated = E::ClassBuilder(u"/Script/Engine.AnimBlueprintGeneratedClass", UClass::StaticClass())
                            .add(E::Prop::Array(u"BakedStateMachines", E::Prop::Struct(u"", baked_machine)))
                            .finish();
    // With 14 levels the walk sees 14 structs, the machine as the 15th and the base as the 16th.
    // With 15 levels the machine is the 16th and the base is out of reach.
    for (const auto& [levels, graph] : {std::pair<int, std::int32_t>{14, -1}, {15, 1}}) {
        // The engine is booted once for both passes, so the struct and class names carry the
        // number of levels to keep the paths of the two passes apart.
        const std::u16string tag = levels == 14 ? u"14" : u"15";
        UScriptStruct* deep = machine;
        for (int i = 0; i < levels; ++i) {
            const std::u16string name = u"/Script/Test.DeepNode" + tag + u"_" + std::u16string(1, static_cast<char16_t>(u'a' + i));
            deep = E::StructBuilder(name, deep).finish();
        }
        // "Slot" is the one ordinary node after the machine. With 15 levels "Deep" is not counted,
        // so the graph is 1.
        UClass* cls = E::ClassBuilder(u"/Script/Test.DeepGraph" + tag + u"_C", nullptr, generated)
                          .add(E::Prop::Struct(u"Machine", machine))
                          .add(E::Prop::Struct(u"Slot", node))
                          .add(E::Prop::Struct(u"Deep", deep))
                          .finish();
        auto& machines = E::fields(cls).ref<FScriptArray>(u"BakedStateMachines");
        // `Add` on the raw array only makes room and does not construct elements, so each one is
        // initialised before its fields are set. The data pointer is fetched afterwards, because
        // growing the array can move it.
        machines.Add(1, baked_machine->GetPropertiesSize());
        auto* entry = static_cast<std::uint8_t*>(machines.GetData());
        baked_machine->InitializeStruct(entry);
        E::Parms m(baked_machine, entry);
        m.set<FName>(u"MachineName", FName(u"Movement"));
        auto& states = m.ref<FScriptArray>(u"States");
        // The raw array does not know its element type. The size of the struct is the distance
        // from one state to the next, here and in the loop below.
        const int32 stride = baked_state->GetPropertiesSize();
        states.Add(2, stride);
        for (int i = 0; i < 2; ++i) {
            auto* state = static_cast<std::uint8_t*>(states.GetData()) + i * stride;
            baked_state->InitializeStruct(state);
            E::Parms(baked_state, state).set<FName>(u"StateName", FName(i == 0 ? u"Idle_0" : u"Idle_1"));
        }
        // The 2 is the number of steps, and the class holds an idle state for each of them, Idle_0
        // and Idle_1. The machine index was not set and keeps the zero of a new object.
        EXPECT_EQ(Mech::find_door_motion_graph(make(cls), 2), graph) << levels;
    }
}

// The state machine's index is read only from inside its node: an index property placed before
// the node (a negative offset) leaves the door without a graph.
TEST(MechanismReaders, AMachineIndexBeforeItsNodeGivesNoGraph) {
    // The first pass builds the same graph with the index in its usual place and must find it. The
    // second differs only in that offset, so the offset alone explains its refusal.
    for (const bool skewed : {false, true}) {
        E::boot(5, 1);
        UScriptStruct* node = E::StructBuilder(u"/Script/Engine.AnimNode_Base").add(E::Prop::Int(u"NodeId")).finish();
        UScriptStruct* machine = nullptr;
        if (skewed) {
            E::StructBuilder builder(u"/Script/Engine.AnimNode_StateMachine", node);
            // Offset -4 puts the index four bytes ahead of the node's own memory.
            builder.get()->AddPropertyAt(E::make_property(E::Prop::Int(u"StateMachineIndexInClass")), -4);
            machine = builder.finish();
        } else {
            machine = E::StructBuilder(u"/Script/Engine.AnimNode_StateMachine", node).add(E::Prop::Int(u"StateMachineIndexInClass")).finish();
        }
        UScriptStruct* baked_state = E::StructBuilder(u"/Script/Engine.BakedAnimationState").add(E::Prop::Name(u"StateName")).finish();
        UScriptStruct* baked_machine = E::StructBuilder(u"/Script/Engine.BakedAnimationStateMachine")
                                           .add(E::Prop::Name(u"MachineName"))
                                           .add(E::Prop::Array(u"States", E::Prop::Struct(u"", baked_state)))
                                           .finish();
        UClass* generated = E::ClassBuilder(u"/Script/Engine.AnimBlueprintGeneratedClass", UClass::StaticClass())
                                .add(E::Prop::Array(u"BakedStateMachines", E::Prop::Struct(u"", baked_machine)))
                                .finish();
        UClass* cls = E::ClassBuilder(u"/Script/Test.DoorGraph_C", nullptr, generated)
                          .add(E::Prop::Int(u"Before"))
                          .add(E::Prop::Struct(u"Machine", machine))
                          .add(E::Prop::Struct(u"Slot", node))
                          .finish();
        auto& machines = E::fields(cls).ref<FScriptArray>(u"BakedStateMachines");
        machines.Add(1, baked_machine->GetPropertiesSize());
        auto* entry = static_cast<std::uint8_t*>(machines.GetData());
        baked_machine->InitializeStruct(entry);
        E::Parms m(baked_machine, entry);
        m.set<FName>(u"MachineName", FName(u"Movement"));
        auto& states = m.ref<FScriptArray>(u"States");
        const int32 stride = baked_state->GetPropertiesSize();
        states.Add(2, stride);
        for (int i = 0; i < 2; ++i) {
            auto* state = static_cast<std::uint8_t*>(states.GetData()) + i * stride;
            baked_state->InitializeStruct(state);
            E::Parms(baked_state, state).set<FName>(u"StateName", FName(i == 0 ? u"Idle_0" : u"Idle_1"));
        }
        EXPECT_EQ(Mech::find_door_motion_graph(make(cls), 2), skewed ? -1 : 1) << skewed;
    }
}

// The door graph is the one "Movement" machine of index 0, baked alone, holding an idle state for
// every step; any other shape leaves the door without a graph.
TEST(MechanismReaders, OnlyTheOneMovementMachineWithEveryIdleStateIsTheDoorGraph) {
    // `index` goes into the node of the instance, while the name, the states and the number of
    // machines go into the baked data of the class. `graph` is the expected result, with -1 for
    // none.
    struct Case {
        const char* what;
        std::int32_t index;
        const char16_t* machine_name;
        std::vector<const char16_t*> states;
        int baked;
        std::int32_t graph;
    };
    for (const Case& c : {
             Case{"the door's shape", 0, u"Movement", {u"Idle_0", u"Idle_1"}, 1, 1},
             Case{"machine index 1", 1, u"Movement", {u"Idle_0", u"Idle_1"}, 1, -1},
             Case{"another machine name", 0, u"Locomotion", {u"Idle_0", u"Idle_1"}, 1, -1},
             Case{"no idle state for step 1", 0, u"Movement", {u"Idle_0", u"0_to_1_Front"}, 1, -1},
             Case{"two baked machines", 0, u"Movement", {u"Idle_0", u"Idle_1"}, 2, -1},
         }) {
        E::boot(5, 1);
        UScriptStruct* node = E::StructBuilder(u"/Script/Engine.AnimNode_Base").add(E::Prop::Int(u"NodeId")).finish();
        UScriptStruct* machine =
            E::StructBuilder(u"/Script/Engine.AnimNode_StateMachine", node).add(E::Prop::Int(u"StateMachineIndexInClass")).finish();
        UScriptStruct* baked_state = E::StructBuilder(u"/Script/Engine.BakedAnimationState").add(E::Prop::Name(u"StateName")).finish();
        UScriptStruct* baked_machine = E::StructBuilder(u"/Script/Engine.BakedAnimationStateMachine")
                                           .add(E::Prop::Name(u"MachineName"))
                                           .add(E::Prop::Array(u"States", E::Prop::Struct(u"", baked_state)))
                                           .finish();
        UClass* generated = E::ClassBuilder(u"/Script/Engine.AnimBlueprintGeneratedClass", UClass::StaticClass())
                                .add(E::Prop::Array(u"BakedStateMachines", E::Prop::Struct(u"", baked_machine)))
                                .finish();
        UClass* cls = E::ClassBuilder(u"/Script/Test.DoorGraph_C", nullptr, generated)
                          .add(E::Prop::Struct(u"Machine", machine))
                          .add(E::Prop::Struct(u"Slot", node))
                          .finish();
        auto& machines = E::fields(cls).ref<FScriptArray>(u"BakedStateMachines");
        // Room for all the baked machines is made in one step, so the element addresses worked out
        // in the loop stay valid while it fills them.
        machines.Add(c.baked, baked_machine->GetPropertiesSize());
        for (int k = 0; k < c.baked; ++k) {
            auto* entry = static_cast<std::uint8_t*>(machines.GetData()) + k * baked_machine->GetPropertiesSize();
            baked_machine->InitializeStruct(entry);
            E::Parms m(baked_machine, entry);
            // Every baked machine gets the same name and the same states. In the row with two of
            // them each would pass by itself, and only their number is wrong.
            m.set<FName>(u"MachineName", FName(c.machine_name, FNAME_Add));
            auto& states = m.ref<FScriptArray>(u"States");
            const int32 stride = baked_state->GetPropertiesSize();
            states.Add(static_cast<int32>(c.states.size()), stride);
            for (std::size_t i = 0; i < c.states.size(); ++i) {
                auto* state = static_cast<std::uint8_t*>(states.GetData()) + i * stride;
                baked_state->InitializeStruct(state);
                E::Parms(baked_state, state).set<FName>(u"StateName", FName(c.states[i], FNAME_Add));
            }
        }
        UObject* anim = make(cls);
        // The index is part of the node struct inside the object, so it is written on the instance
        // and after the instance has been made.
        E::Parms(machine, E::fields(anim).value_ptr(u"Machine")).set<int32>(u"StateMachineIndexInClass", c.index);
        EXPECT_EQ(Mech::find_door_motion_graph(anim, 2), c.graph) << c.what;
    }
}

// The current state is asked only of machines 0 to 255.
TEST(MechanismReaders, TheCurrentStateIsAskedOnlyOfMachinesUpTo255) {
    E::boot(5, 1);
    UClass* anim_class = E::ClassBuilder(u"/Script/Engine.AnimInstance", nullptr).finish();
    // Notes each index that reaches the function, so the test can tell a refused request from one
    // that was made and gave no name.
    std::vector<std::int32_t> asked;
    E::FunctionBuilder(anim_class, u"GetCurrentStateName")
        .param(E::Prop::Int(u"MachineIndex"))
        .ret(E::Prop::Name(u""))
        .body([&](UObject*, E::Parms& p) {
            asked.push_back(p.get<int32>(u"MachineIndex"));
            // The function would answer "Idle_1" for any index. An empty result for 256 or -1 must
            // then come from the range check before the call.
            p.set<FName>(u"ReturnValue", FName(u"Idle_1", FNAME_Add));
        })
        .finish();
    UObject* anim = make(anim_class);
    EXPECT_EQ(Mech::read_current_state_name(anim, 255), std::optional<std::u16string>(u"Idle_1"));
    EXPECT_EQ(Mech::read_current_state_name(anim, 256), std::nullopt);
    EXPECT_EQ(Mech::read_current_state_name(anim, -1), std::nullopt);
    // The single entry shows that the upper limit itself is passed on and that neither index
    // outside the range reached the function.
    EXPECT_EQ(asked, std::vector<std::int32_t>{255});
}

// The mesh's tick cooldown is reset to no interval at all.
TEST(MechanismReaders, TheTickCooldownIsResetToNoInterval) {
    E::boot(5, 1);
    UClass* component = E::ClassBuilder(u"/Script/Engine.ActorComponent", nullptr).finish();
    // A list and not a single value, so the comparison at the end covers both the number of calls
    // and the interval passed.
    std::vector<float> intervals;
    E::FunctionBuilder(component, u"SetComponentTickIntervalAndCooldown")
        .param(E::Prop::Float(u"TickInterval"))
        .body([&](UObject*, E::Parms& p) { intervals.push_back(p.get<float>(u"TickInterval")); })
        .finish();
    // The function belongs to the component base class, and the object is an instance of that very
    // class, so path and parameters match and the call goes through.
    ASSERT_TRUE(Mech::reset_component_tick_interval(make(component)));
    EXPECT_EQ(intervals, std::vector<float>{0.0f});
}

}  // namespace
}  // namespace VekTest
