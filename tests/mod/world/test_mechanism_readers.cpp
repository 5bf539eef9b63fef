// The guarded readers of the mechanism code and its validated script-function calls, on classes
// built here: a reader returns nothing unless the property has the expected kind and shape, and a
// call is made only when the function is the expected one with exactly the expected parameters.
#include <gtest/gtest.h>

#include <cmath>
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

UObject* make(UClass* cls) { return NewObject(E::find_or_create_package(u"/Game/T"), cls); }

FProperty* property_named(const UStruct* s, const char16_t* name) { return s->FindPropertyByName(FName(name)); }

std::uint64_t weak_value(std::int32_t index, std::int32_t serial) {
    return static_cast<std::uint32_t>(index) | (static_cast<std::uint64_t>(static_cast<std::uint32_t>(serial)) << 32);
}

// A block holds references of every kind the reader meets; it names each reading and returns the
// object only for a live strong value or a weak value whose slot still has that serial.
TEST(MechanismReaders, ReferencesOfABlockReadByKindAndShape) {
    E::boot(5, 1);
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
    const std::int32_t serial = FUObjectArray::AllocateSerialNumber(target->GetInternalIndex());
    ASSERT_GE(serial, 1);
    std::vector<std::uint8_t> block(static_cast<std::size_t>(layout->GetPropertiesSize()), 0);
    const auto put = [&](const char16_t* name, auto value) {
        std::memcpy(block.data() + property_named(layout, name)->GetOffset_Internal(), &value, sizeof value);
    };
    const auto size = static_cast<std::int64_t>(block.size());

    // property_fits_block: the property must end inside the block, exactly at its end at most.
    FProperty* strong = property_named(layout, u"Strong");
    const std::int64_t strong_end = strong->GetOffset_Internal() + 8;
    EXPECT_TRUE(Mech::property_fits_block(strong, strong_end));
    EXPECT_FALSE(Mech::property_fits_block(strong, strong_end - 1));
    EXPECT_FALSE(Mech::property_fits_block(property_named(layout, u"Pair"), size)) << "ArrayDim 2";
    EXPECT_FALSE(Mech::property_fits_block(nullptr, size));

    struct Case {
        const char* what;
        const char16_t* property;
        std::uint64_t value;  // written at the property's offset
        std::int64_t block_size;
        UObject* object;
        const char* reason;
    };
    const std::int32_t index = target->GetInternalIndex();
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
        std::fill(block.begin(), block.end(), 0);
        if (std::u16string_view(c.property) != u"Small") put(c.property, c.value);
        std::string reason = "unset";
        EXPECT_EQ(Mech::read_object_reference(property_named(layout, c.property), block.data(), c.block_size, reason), c.object) << c.what;
        EXPECT_EQ(reason, c.reason) << c.what;
    }
    std::string reason;
    EXPECT_EQ(Mech::read_object_reference(strong, nullptr, size, reason), nullptr);
    EXPECT_EQ(reason, "missing/reference-schema") << "no block";
}

// An object property of a usable object gives its live value; weak references, fixed arrays,
// dead values and class default objects give nothing.
TEST(MechanismReaders, PolicyObjectPropertyTakesOnlyStrongSingleValuesOfAUsableObject) {
    E::boot(5, 1);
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
    std::memcpy(E::fields(holder).value_ptr(u"Pair"), &value, sizeof value);
    std::memcpy(E::fields(holder).value_ptr(u"Wide"), &value, sizeof value);

    EXPECT_EQ(Mech::read_policy_object_property(holder, u"Strong"), value);
    EXPECT_EQ(Mech::read_policy_object_property(holder, u"Kind"), holder_class) << "a class property is an object property";
    for (const char16_t* name : {u"Weak", u"Pair", u"Wide", u"Missing"}) {
        EXPECT_EQ(Mech::read_policy_object_property(holder, name), nullptr) << std::string(name, name + std::char_traits<char16_t>::length(name));
    }
    UObject* defaults = holder_class->GetClassDefaultObject();
    E::fields(defaults).set<UObject*>(u"Strong", value);
    EXPECT_EQ(Mech::read_policy_object_property(defaults, u"Strong"), nullptr) << "a class default object is not usable";
}

// The class walk compares at most 16 classes, starting with the object's own.
TEST(MechanismReaders, TheClassWalkStopsAfterSixteenClasses) {
    E::boot(5, 1);
    UClass* cls = nullptr;
    for (int level = 0; level < 18; ++level) {
        const std::u16string digits{static_cast<char16_t>(u'0' + level / 10), static_cast<char16_t>(u'0' + level % 10)};
        cls = E::ClassBuilder(u"/Script/Test.Level" + digits, cls)
                  .finish();
    }
    UObject* object = make(cls);  // its class is Level17; the 16th compared is Level02
    EXPECT_TRUE(Mech::is_instance_of_path(object, u"/script/test.level17"));
    EXPECT_TRUE(Mech::is_instance_of_path(object, u"/script/test.level02"));
    EXPECT_FALSE(Mech::is_instance_of_path(object, u"/script/test.level01"));
    EXPECT_FALSE(Mech::is_instance_of_path(object, u"/Script/Test.Level17")) << "paths are compared in lower case";
    EXPECT_FALSE(Mech::is_instance_of_path(cls->GetClassDefaultObject(), u"/script/test.level17")) << "the object must be usable";
}

// An actor's place is the relative location of its unattached root, when all three values are finite.
TEST(MechanismReaders, TheRootLocationNeedsAnUnattachedRootAndAFiniteVector) {
    E::boot(5, 1);
    UScriptStruct* not_vector = E::StructBuilder(u"/Script/Test.Triple")
                                    .add(E::Prop::Double(u"X"))
                                    .add(E::Prop::Double(u"Y"))
                                    .add(E::Prop::Double(u"Z"))
                                    .finish();
    UClass* root_class = E::ClassBuilder(u"/Script/Test.Root", nullptr)
                             .add(E::Prop::Object(u"AttachParent"))
                             .add(E::Prop::Struct(u"RelativeLocation", E::vector_struct()))
                             .finish();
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
        E::fields(actor).set<UObject*>(u"RootComponent", c.root);
        E::fields(c.root).set<UObject*>(u"AttachParent", c.attach_parent);
        double raw[3] = {c.at.X, c.at.Y, c.at.Z};
        std::memcpy(E::fields(c.root).value_ptr(u"RelativeLocation"), raw, sizeof raw);
        const auto at = Mech::read_root_relative_location(actor);
        ASSERT_EQ(at.has_value(), c.read) << c.what;
        if (at) {
            EXPECT_EQ(at->x, 1);
            EXPECT_EQ(at->y, -2);
            EXPECT_EQ(at->z, 3.5);
        }
    }
}

// A call is made only through the expected function with exactly the expected parameters; each
// case builds the engine's component class with one shape of the function.
TEST(MechanismReaders, AValidatedCallIsMadeOnlyWhenTheFunctionMatchesItsContract) {
    enum class Target { component, subclass, defaults };
    struct Case {
        const char* what;
        std::function<void(E::FunctionBuilder&)> shape;
        Target target;
        EFunctionFailure failure;
        bool made;
    };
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
        E::boot(5, 1);
        UClass* component_class = E::ClassBuilder(u"/Script/Engine.ActorComponent", nullptr).add(E::Prop::Int(u"Calls")).finish();
        int calls = 0;
        bool seen = false;
        const auto build = [&](UClass* owner) {
            E::FunctionBuilder f(owner, u"SetComponentTickEnabled");
            c.shape(f);
            f.body([&](UObject*, E::Parms& p) {
                ++calls;
                seen = p.get_bool(u"bEnabled");
            });
            return f.finish();
        };
        UFunction* function = build(component_class);
        function->SetFailureMode(c.failure);
        UClass* subclass = E::ClassBuilder(u"/Script/Test.OwnComponent", component_class).finish();
        build(subclass);
        UObject* target = c.target == Target::component ? make(component_class)
                          : c.target == Target::subclass ? make(subclass)
                                                         : component_class->GetClassDefaultObject();
        EXPECT_EQ(Mech::set_mesh_component_tick_enabled(target, true), c.made) << c.what;
        if (c.failure == EFunctionFailure::None) EXPECT_EQ(calls, c.made ? 1 : 0) << c.what;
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
    E::FunctionBuilder(primitive, u"IgnoreActorWhenMoving")
        .param(E::Prop::Object(u"Actor"))
        .param(E::Prop::Bool(u"bShouldIgnore"))
        .param(E::Prop::Bool(u"bExtra"))
        .body([&](UObject*, E::Parms&) { ++ignored_calls; })
        .finish();
    EXPECT_FALSE(Mech::stop_ignoring_actor_when_moving(make(primitive), actor)) << "a third parameter inside the 16-byte bound";
    EXPECT_EQ(ignored_calls, 0);

    E::boot(5, 1);
    primitive = E::ClassBuilder(u"/Script/Engine.PrimitiveComponent", nullptr).finish();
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
        EXPECT_EQ(Mech::read_montage_position(make(anim_class), make(anim_class)), std::nullopt) << shape.what;
        EXPECT_EQ(calls, 0) << shape.what;
    }

    E::boot(5, 1);
    UClass* anim_class = E::ClassBuilder(u"/Script/Engine.AnimInstance", nullptr).finish();
    UFunction* position = E::FunctionBuilder(anim_class, u"Montage_GetPosition")
                              .param(E::Prop::Object(u"Montage"))
                              .ret(E::Prop::Float(u""))
                              .body([](UObject*, E::Parms& p) { p.set<float>(u"ReturnValue", 1.5f); })
                              .finish();
    UObject* anim = make(anim_class);
    UObject* montage = make(anim_class);
    EXPECT_EQ(Mech::read_montage_position(anim, montage), std::optional<float>(1.5f));
    position->SetFailureMode(EFunctionFailure::Throw);
    EXPECT_EQ(Mech::read_montage_position(anim, montage), std::nullopt) << "a failed call has no position";
}

// After an engine call the record is taken again only when the session is the one before the call
// and the record is still there: a reset inside the call leaves nothing to write into, and no
// record is made for the new session.
TEST(MechanismReaders, ARecordIsTakenAgainOnlyFromTheSameSession) {
    VekMP::MechanismSync mech;
    mech.epoch = 4;
    mech.records[7].stage = 14;
    ASSERT_NE(mech.record_after_call(4, 7), nullptr);
    EXPECT_EQ(mech.record_after_call(4, 7)->stage, 14);
    EXPECT_EQ(mech.record_after_call(4, 8), nullptr) << "a record that is gone";
    EXPECT_EQ(mech.records.count(8), 0u) << "and none made for it";
    mech.epoch = 5;
    EXPECT_EQ(mech.record_after_call(4, 7), nullptr) << "the session was reset during the call";
}

// The door graph counts the node properties after its one state machine; a node struct's ancestry
// is read at most 16 structs deep. A struct 14 levels below the machine reaches the node base (a
// second machine: no graph); 15 levels below, the base is the 17th struct and the property is not a node.
TEST(MechanismReaders, TheNodeStructWalkStopsAfterSixteenStructs) {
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
    for (const auto& [levels, graph] : {std::pair<int, std::int32_t>{14, -1}, {15, 1}}) {
        const std::u16string tag = levels == 14 ? u"14" : u"15";
        UScriptStruct* deep = machine;
        for (int i = 0; i < levels; ++i) {
            const std::u16string name = u"/Script/Test.DeepNode" + tag + u"_" + std::u16string(1, static_cast<char16_t>(u'a' + i));
            deep = E::StructBuilder(name, deep).finish();
        }
        UClass* cls = E::ClassBuilder(u"/Script/Test.DeepGraph" + tag + u"_C", nullptr, generated)
                          .add(E::Prop::Struct(u"Machine", machine))
                          .add(E::Prop::Struct(u"Slot", node))
                          .add(E::Prop::Struct(u"Deep", deep))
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
        EXPECT_EQ(Mech::find_door_motion_graph(make(cls), 2), graph) << levels;
    }
}

}  // namespace
}  // namespace VekTest
