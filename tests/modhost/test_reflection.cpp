// Properties, containers, functions, hooks and assets of the engine stand-in.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "modhost/engine.hpp"
#include "modhost/native_field.hpp"
#include "modhost/script_set.hpp"
#include "modhost/unreal.hpp"

using namespace RC::Unreal;
using RC::StringType;
using RC::StringViewType;
namespace E = RC::Unreal::Engine;

namespace {

// Bitfields added one after another share a byte and take its bits in turn, while a native bool
// has a byte to itself. The test reads the masks first, then checks with real writes that setting
// one flag leaves its neighbours alone.
TEST(Reflection, BitfieldBoolsShareAFieldAndChangeOnlyTheirBit) {
    E::boot(5, 1);
    UClass* cls = E::ClassBuilder(u"/Script/Test.Flags", nullptr)
                      .add(E::Prop::Bool(u"bNative"))
                      .add(E::Prop::Bitfield(u"bA"))
                      .add(E::Prop::Bitfield(u"bB"))
                      .add(E::Prop::Bitfield(u"bC"))
                      .finish();
    auto* a = CastField<FBoolProperty>(cls->FindPropertyByName(FName(u"bA")));
    auto* c = CastField<FBoolProperty>(cls->FindPropertyByName(FName(u"bC")));
    auto* native = CastField<FBoolProperty>(cls->FindPropertyByName(FName(u"bNative")));
    ASSERT_TRUE(a && c && native);
    EXPECT_EQ(a->GetOffset_Internal(), c->GetOffset_Internal());
    EXPECT_EQ(a->GetSize(), 1) << "one byte, like the game's uint8 flag members";
    // bC is the third bitfield, so its mask is the third bit, 0x04, and bB has 0x02. The native
    // bool owns its whole byte, so its field mask is 0xFF although it stores just 0x01.
    EXPECT_EQ(c->GetFieldMask(), 0x04);
    EXPECT_EQ(native->GetFieldMask(), 0xFF);
    EXPECT_EQ(native->GetByteMask(), 0x01);
    UObject* o = NewObject(E::find_or_create_package(u"/Game/T"), cls);
    // One flag is set by name and the other through its property. Both paths must read the shared
    // byte, change one bit and write it back, because storing a whole byte would lose the other
    // flag.
    E::fields(o).set_bool(u"bB", true);
    c->SetPropertyValue(c->ContainerPtrToValuePtr<void>(o), true);
    EXPECT_FALSE(E::fields(o).get_bool(u"bA"));
    EXPECT_TRUE(E::fields(o).get_bool(u"bB"));
    // 0x02 for bB plus 0x04 for bC gives 0x06, and bA's bit stays clear.
    EXPECT_EQ(*static_cast<uint8*>(a->ContainerPtrToValuePtr<void>(o)), 0x06);
}

TEST(Reflection, VectorWidthAndSoftPathSizeFollowTheEngineVersion) {
    struct Case {
        int32 major, minor, vector_size, soft_size;
    };
    // A vector is three floats (12 bytes) in 4.27 and three doubles (24 bytes) in 5.1. Each case
    // boots again because sizes follow the booted version, so the structs and the class have to be
    // fetched or built after that boot.
    for (const Case& c : {Case{4, 27, 12, 24}, Case{5, 1, 24, 32}}) {
        E::boot(c.major, c.minor);
        EXPECT_EQ(E::vector_struct()->GetPropertiesSize(), c.vector_size);
        EXPECT_EQ(E::rotator_struct()->GetPropertiesSize(), c.vector_size);
        EXPECT_EQ(FSoftObjectPath::StaticSize(), c.soft_size);
        UClass* cls = E::ClassBuilder(u"/Script/Test.Holder", nullptr)
                          .add(E::Prop::Struct(u"Location", E::vector_struct()))
                          .add(E::Prop::SoftObject(u"Asset"))
                          .finish();
        UObject* o = NewObject(E::find_or_create_package(u"/Game/T"), cls);
        // These numbers are exact in float as well as in double, so the equality checks below hold
        // for both widths.
        E::fields(o).set_vector(u"Location", {1.5, -2, 3});
        auto v = E::fields(o).get_vector(u"Location");
        EXPECT_EQ(v.X, 1.5);
        EXPECT_EQ(v.Z, 3);
        // The property is 8 bytes larger than the path it holds: 8 + 24 = 32 in 4.27 and 8 + 32 =
        // 40 in 5.1.
        EXPECT_EQ(cls->FindPropertyByName(FName(u"Asset"))->GetSize(), 8 + c.soft_size);
        // The part after the colon names a subobject. It has to come back from ToString() together
        // with the package and asset parts.
        FSoftObjectPath path(u"/Game/A/B.B:Sub.Object");
        EXPECT_EQ(path.ToString().ToStdString(), u"/Game/A/B.B:Sub.Object");
    }
}

TEST(Reflection, PropertyChainDependsOnTheVersion) {
    // 4.24 and 4.25 lie on either side of the engine's change from UField properties to FField
    // properties. Code that walks parameters must choose the chain by version.
    for (int32 minor : {24, 25}) {
        E::boot(4, minor);
        UClass* cls = E::ClassBuilder(u"/Script/Test.Chain", nullptr).finish();
        UFunction* fn = E::FunctionBuilder(cls, u"Do").param(E::Prop::Int(u"A")).param(E::Prop::Float(u"B")).ret(E::Prop::Bool(u"")).finish();
        int32 walked = 0;
        if (minor >= 25) {
            // The chain that the version does not use must be null, so that a walk along the wrong
            // one finds nothing instead of objects of another type.
            EXPECT_EQ(fn->GetChildren(), nullptr);
            for (FField* f = fn->GetChildProperties(); f != nullptr; f = f->GetNextFFieldUnsafe()) ++walked;
        } else {
            EXPECT_EQ(fn->GetChildProperties(), nullptr);
            for (UField* f = fn->GetChildren(); f != nullptr; f = f->GetNext()) ++walked;
        }
        // The return value is a parameter too: A, B and the unnamed bool make three.
        EXPECT_EQ(walked, 3);
        EXPECT_EQ(fn->GetNumParms(), 3);
        EXPECT_EQ(fn->GetParmsSize(), 12);  // int, float, bool, aligned to 4
        FProperty* ret = fn->GetReturnProperty();
        ASSERT_NE(ret, nullptr);
        EXPECT_TRUE(ret->HasAnyPropertyFlags(CPF_ReturnParm | CPF_OutParm));
        // A takes bytes 0 to 3 and B bytes 4 to 7, so the return bool is at 8. It ends at 9, and
        // the alignment of 4 brings the block to the 12 checked above.
        EXPECT_EQ(ret->GetOffset_Internal(), 8);
        EXPECT_EQ(fn->GetPathName(), u"/Script/Test.Chain:Do");
    }
}

// One call records the order in which the global callback, the function's own hooks and its body
// run. The failure modes are then tried on the same function and object, so Total shows whether a
// failed call still ran the body.
TEST(Reflection, ProcessEventRunsHooksAroundTheBodyAndCanThrowOrFault) {
    E::boot(5, 1);
    UClass* cls = E::ClassBuilder(u"/Script/Test.Caller", nullptr).add(E::Prop::Int(u"Total")).finish();
    // The body and the hooks hold this vector by reference, so it must outlive every call made to
    // the function below.
    std::vector<std::string> order;
    UFunction* fn = E::FunctionBuilder(cls, u"Add")
                        .param(E::Prop::Int(u"Amount"))
                        .ret(E::Prop::Int(u""))
                        .body([&](UObject* self, E::Parms& p) {
                            order.push_back("body");
                            // This is a reference into the object's own memory, so the sum stays
                            // there from one call to the next.
                            auto& total = E::fields(self).ref<int32>(u"Total");
                            total += p.get<int32>(u"Amount");
                            p.set<int32>(u"ReturnValue", total);
                        })
                        .finish();
    UObject* o = NewObject(E::find_or_create_package(u"/Game/T"), cls);
    // This callback is not tied to one function, hence the comparison with fn before it records
    // anything.
    Hook::RegisterProcessEventPreCallback([&](UObject*, UFunction* f, void*) {
        if (f == fn) order.push_back("pe-pre");
    });
    // Just the address of marker matters. It is handed over with the pre hook and must come back
    // unchanged as its data pointer.
    int marker = 0;
    fn->RegisterPreHook([&](UnrealScriptFunctionCallableContext& ctx, void* data) {
        EXPECT_EQ(data, &marker);
        EXPECT_EQ(ctx.Context, o);
        order.push_back("pre");
    }, &marker);
    fn->RegisterPostHook([&](UnrealScriptFunctionCallableContext& ctx, void*) {
        // Amount fills the first four bytes of the parameter block, so the int32 return value
        // starts at byte 4. Reading it here shows that the post hook sees what the body wrote.
        order.push_back("post=" + std::to_string(*reinterpret_cast<int32*>(static_cast<uint8*>(ctx.Params) + 4)));
    });
    auto result = E::call_function(o, u"Add", [](E::Parms& p) { p.set<int32>(u"Amount", 5); });
    EXPECT_EQ(result.parms().get<int32>(u"ReturnValue"), 5);
    EXPECT_EQ(order, (std::vector<std::string>{"pe-pre", "pre", "body", "post=5"}));

    // This is the same layout built by hand: block[0] is Amount and block[1] is the return value.
    int32 block[2] = {1, 0};
    // Throw and Fault must surface as different exception types, so that callers can tell an
    // engine error from a hardware-style fault.
    fn->SetFailureMode(EFunctionFailure::Throw);
    EXPECT_THROW(o->ProcessEvent(fn, block), FEngineError);
    fn->SetFailureMode(EFunctionFailure::Fault);
    EXPECT_THROW(o->ProcessEvent(fn, block), FStructuredException);
    fn->SetFailureMode(EFunctionFailure::None);
    o->ProcessEvent(fn, block);
    // Total was 5 after the first call and this one adds 1. A body run during either failed call
    // would have made it 7 or more.
    EXPECT_EQ(block[1], 6);
}

// The game's K2_SetActorLocation parameters with a test's body.
void add_set_actor_location(UClass* cls, UScriptStruct* vec, UScriptStruct* hit, const std::function<void(UObject*, E::Parms&)>& body) {
    // The order of the parameters fixes their offsets in the block. The two structs come from the
    // caller because each boot has its own.
    E::FunctionBuilder(cls, u"K2_SetActorLocation")
        .param(E::Prop::Struct(u"NewLocation", vec))
        .param(E::Prop::Bool(u"bSweep"))
        .out(E::Prop::Struct(u"SweepHitResult", hit))
        .param(E::Prop::Bool(u"bTeleport"))
        .ret(E::Prop::Bool(u""))
        .body(body)
        .finish();
}

// The location helpers find the function of each actor's own class (a subclass may override it)
// and a fresh boot's classes, never a function kept from another class.
TEST(Reflection, ActorLocationHelpersRunTheFunctionOfTheActorsClass) {
    // The second boot builds classes with the same paths but another offset, 2000 instead of 1000.
    // A function kept from the first boot would give itself away in the X values.
    for (int boot = 0; boot < 2; ++boot) {
        E::boot(5, 1);
        UScriptStruct* vec = E::vector_struct();
        // The struct has a single int, so its value is the first thing in the hit result, and the
        // test can follow it from the body back to the caller.
        UScriptStruct* hit = E::StructBuilder(u"/Script/Test.Hit").add(E::Prop::Int(u"FaceIndex")).finish();
        UClass* base = E::ClassBuilder(u"/Script/Test.Mover", nullptr).add(E::Prop::Struct(u"At", vec)).finish();
        UClass* derived = E::ClassBuilder(u"/Script/Test.FarMover", base).finish();
        const double offset = 1000.0 * (boot + 1);
        E::FunctionBuilder(base, u"K2_GetActorLocation")
            .ret(E::Prop::Struct(u"", vec))
            .body([](UObject* self, E::Parms& p) { p.set_vector(u"ReturnValue", E::fields(self).get_vector(u"At")); })
            .finish();
        // The derived class overrides the getter alone. Its setter is the one added to the base,
        // which has to be found through the parent class.
        E::FunctionBuilder(derived, u"K2_GetActorLocation")
            .ret(E::Prop::Struct(u"", vec))
            .body([offset](UObject* self, E::Parms& p) {
                FVector at = E::fields(self).get_vector(u"At");
                at.X += offset;
                p.set_vector(u"ReturnValue", at);
            })
            .finish();
        add_set_actor_location(base, vec, hit, [](UObject* self, E::Parms& p) {
            E::fields(self).set_vector(u"At", p.get_vector(u"NewLocation"));
            // FaceIndex is at the start of the struct, so the parameter can be written as an
            // int32. The 7 must arrive in the caller's hit_result.Data[0].
            p.ref<int32>(u"SweepHitResult") = 7;
            // The result depends on both bools in different ways, so exchanging them would show.
            // The near actor passes sweep false and teleport true and gets true, and the far actor
            // passes true for both and gets false.
            p.set_bool(u"ReturnValue", p.get_bool(u"bTeleport") && !p.get_bool(u"bSweep"));
        });
        auto* near_actor = static_cast<AActor*>(NewObject(E::find_or_create_package(u"/Game/T"), base));
        auto* far_actor = static_cast<AActor*>(NewObject(E::find_or_create_package(u"/Game/T"), derived));
        // Calls alternate between the two classes, so a lookup kept from the previous call would
        // belong to the wrong class each time.
        for (int round = 0; round < 3; ++round) {
            FHitResult hit_result;
            EXPECT_TRUE(near_actor->K2_SetActorLocation(FVector{1.0 + round, 2, 3}, false, hit_result, true));
            EXPECT_EQ(hit_result.Data[0], 7);
            EXPECT_FALSE(far_actor->K2_SetActorLocation(FVector{-1.0 - round, 2, 3}, true, hit_result, true));
            EXPECT_EQ(near_actor->K2_GetActorLocation().X, 1.0 + round);
            // For example, in the first boot's last round the setter stores X = -3 and the derived
            // getter returns 1000 - 3 = 997.
            EXPECT_EQ(far_actor->K2_GetActorLocation().X, offset - 1.0 - round);
        }
    }
}

// The location helper's bools are bools of the function found: a class whose "bSweep" is a number
// is refused before its function runs, on every call.
TEST(Reflection, ActorLocationHelperRefusesAParameterOfAnotherKind) {
    E::boot(5, 1);
    UScriptStruct* vec = E::vector_struct();
    UScriptStruct* hit = E::StructBuilder(u"/Script/Test.OddHit").add(E::Prop::Int(u"FaceIndex")).finish();
    UClass* cls = E::ClassBuilder(u"/Script/Test.OddMover", nullptr).finish();
    int runs = 0;
    // The function matches the expected one in names and order. Just the kind of bSweep differs,
    // so a check by name alone would let it through.
    E::FunctionBuilder(cls, u"K2_SetActorLocation")
        .param(E::Prop::Struct(u"NewLocation", vec))
        .param(E::Prop::Int(u"bSweep"))
        .out(E::Prop::Struct(u"SweepHitResult", hit))
        .param(E::Prop::Bool(u"bTeleport"))
        .ret(E::Prop::Bool(u""))
        .body([&runs](UObject*, E::Parms&) { ++runs; })
        .finish();
    auto* actor = static_cast<AActor*>(NewObject(E::find_or_create_package(u"/Game/T"), cls));
    // The second call could reuse what the first one looked up, and it must be refused all the
    // same.
    for (int round = 0; round < 2; ++round) {
        FHitResult hit_result;
        EXPECT_THROW(actor->K2_SetActorLocation(FVector{1, 2, 3}, false, hit_result, true), FEngineError);
    }
    // The refusal has to come before the call. An exception thrown after the body had run would
    // leave a count here.
    EXPECT_EQ(runs, 0);
}

// The location helpers build each parameter block as the engine does: a weak reference in it
// starts unset (not as zeros, which name slot 0), and a string in it is destroyed after the call
// (the leak check fails otherwise).
TEST(Reflection, ActorLocationHelpersBuildAndDestroyTheirParameters) {
    E::boot(5, 1);
    UScriptStruct* vec = E::vector_struct();
    // The weak reference is the struct's only member, so its object index is the first int32 of
    // the out parameter.
    UScriptStruct* hit = E::StructBuilder(u"/Script/Test.WeakHit").add(E::Prop::WeakObject(u"HitObject")).finish();
    UClass* cls = E::ClassBuilder(u"/Script/Test.NotedMover", nullptr).finish();
    std::vector<int32> seen_index;
    add_set_actor_location(cls, vec, hit, [&seen_index](UObject*, E::Parms& p) {
        // The index is read before the body writes anything to the parameter, so it shows how the
        // helper prepared the block. memcpy reads the bytes without needing a type for the struct.
        int32 index = 0;
        std::memcpy(&index, p.value_ptr(u"SweepHitResult"), sizeof index);
        seen_index.push_back(index);
        p.set_bool(u"ReturnValue", true);
    });
    // The return value is declared first and a string follows it, so a helper that took the last
    // parameter as the result would read the string instead.
    E::FunctionBuilder(cls, u"K2_GetActorLocation")
        .ret(E::Prop::Struct(u"", vec))
        .param(E::Prop::Str(u"Note"))
        .body([](UObject*, E::Parms& p) {
            // The assignment leaves the string's memory owned by the parameter block, and the
            // helper's caller never sees it. Nobody but the helper can free it.
            p.ref<FString>(u"Note") = FString(u"a note long enough to live on the heap, not in the string itself");
            p.set_vector(u"ReturnValue", FVector{4, 5, 6});
        })
        .finish();
    auto* actor = static_cast<AActor*>(NewObject(E::find_or_create_package(u"/Game/T"), cls));
    for (int round = 0; round < 2; ++round) {
        FHitResult hit_result;
        EXPECT_TRUE(actor->K2_SetActorLocation(FVector{1, 2, 3}, false, hit_result, true));
        EXPECT_EQ(actor->K2_GetActorLocation().Z, 6.0);
    }
    // There is one entry per round, since the getter's body records nothing. A block filled with
    // zeros would have given 0 instead of INDEX_NONE.
    EXPECT_EQ(seen_index, (std::vector<int32>{INDEX_NONE, INDEX_NONE}));
}

// A native field is found once per layout and read at that layout's own offset: objects of
// classes with the member elsewhere (more of them than the field's table holds, alternating) and
// a function's parameter block each get their own; a missing name or a size mismatch throws.
TEST(Reflection, NativeFieldsReadEachLayoutAtItsOwnOffset) {
    E::boot(5, 1);
    // The fields are static, so what each has found stays with it from one use to the next, and
    // the same two serve every layout below.
    static const E::NativeField at{u"At"}, flag{u"bFlag"};
    UScriptStruct* vec = E::vector_struct();
    std::vector<UObject*> objects;
    for (int i = 0; i < 12; ++i) {  // more layouts than the table has slots
        E::ClassBuilder builder(u"/Script/Test.Placed" + StringType(1, static_cast<char16_t>(u'A' + i)), nullptr);
        // Class i gets i ints in front of At: none for the first class, Pada to Padc for the
        // fourth. At therefore moves further back as i grows.
        for (int pad = 0; pad < i; ++pad) builder.add(E::Prop::Int(u"Pad" + StringType(1, static_cast<char16_t>(u'a' + pad))));
        UClass* cls = builder.add(E::Prop::Struct(u"At", vec)).add(E::Prop::Bitfield(u"bFlag")).finish();
        objects.push_back(NewObject(E::find_or_create_package(u"/Game/T"), cls));
    }
    for (int round = 0; round < 3; ++round) {
        // All objects are written before any is read. A write at another class's offset then shows
        // as a wrong value or a changed pad.
        for (std::size_t i = 0; i < objects.size(); ++i) at.set_vector(objects[i], {double(i), double(round), 0});
        for (std::size_t i = 0; i < objects.size(); ++i) {
            // One component is read by name and the other through the field, so the field's offset
            // is checked against an independent lookup.
            EXPECT_EQ(E::fields(objects[i]).get_vector(u"At").X, double(i));
            EXPECT_EQ(at.get_vector(objects[i]).Y, double(round));
            // The first class has no pads, so there is nothing to check for i = 0.
            if (i > 0) EXPECT_EQ(E::fields(objects[i]).get<int32>(u"Pada"), 0);  // nothing written over
        }
    }
    // Here the layout belongs to the function, not to a class. The calls below therefore pass the
    // function along with the raw block, and offsets count from the start of that block.
    UFunction* fn = E::FunctionBuilder(objects[0]->GetClassPrivate(), u"Place")
                        .param(E::Prop::Int(u"Before"))
                        .param(E::Prop::Struct(u"At", vec))
                        .param(E::Prop::Bool(u"bFlag"))
                        .finish();
    // Zeroed bytes are a valid start for an int, a vector and a bool, so this block needs no
    // construction and no destruction.
    std::vector<uint8> block(fn->GetParmsSize(), 0);
    at.set_vector(fn, block.data(), {4, 5, 6});
    flag.set_bool(fn, block.data(), true);
    // The view reads the same bytes by name, which checks what the two fields wrote.
    E::Parms view(fn, block.data());
    EXPECT_EQ(view.get_vector(u"At").Z, 6.0);
    EXPECT_TRUE(view.get_bool(u"bFlag"));
    EXPECT_EQ(view.get<int32>(u"Before"), 0);
    EXPECT_TRUE(flag.get_bool(fn, block.data()));
    static const E::NativeField missing{u"Missing"};
    EXPECT_THROW(missing.ref<int32>(objects[1]), FEngineError);
    // The name exists, but At is a 24-byte vector in 5.1 and an int32 has 4 bytes, so the access
    // must throw instead of returning part of the vector.
    EXPECT_THROW(at.ref<int32>(objects[1]), FEngineError);
}

// A ProcessEvent callback registered by a callback runs from the next call on, not in this one.
TEST(Reflection, ProcessEventCallbacksRegisteredDuringACallWaitForTheNext) {
    E::boot(5, 1);
    UClass* cls = E::ClassBuilder(u"/Script/Test.Pinged", nullptr).finish();
    UFunction* fn = E::FunctionBuilder(cls, u"Ping").finish();
    UObject* o = NewObject(E::find_or_create_package(u"/Game/T"), cls);
    std::vector<std::string> order;
    bool registered = false;
    for (int i = 0; i < 8; ++i) {  // enough registrations to move the list
        Hook::RegisterProcessEventPreCallback([&order, &registered, i](UObject*, UFunction*, void*) {
            order.push_back("pre" + std::to_string(i));
            // Without the flag, the last callback would add eight more on the second call too.
            if (i == 7 && !registered) {
                registered = true;
                // The list grows while this lambda is running, and the lambda still reads its own
                // captures for each new registration. The running callback must therefore stay
                // alive and in place until it returns.
                for (int k = 0; k < 8; ++k) Hook::RegisterProcessEventPreCallback([&order](UObject*, UFunction*, void*) { order.push_back("late"); });
            }
        });
    }
    Hook::RegisterProcessEventPostCallback([&](UObject*, UFunction*, void*) { order.push_back("post"); });
    o->ProcessEvent(fn, nullptr);
    // Eight pre callbacks and one post callback make 9, so none of the late ones ran in this call.
    EXPECT_EQ(order.size(), 9u);
    EXPECT_EQ(order.back(), "post");
    order.clear();
    o->ProcessEvent(fn, nullptr);
    EXPECT_EQ(std::count(order.begin(), order.end(), "late"), 8);
    // Now it is 8 pre, 8 late and 1 post callback. The late ones were registered once, by the
    // first call.
    EXPECT_EQ(order.size(), 17u);
}

TEST(Reflection, MapAndSetKeepTheEngineLayout) {
    E::boot(5, 1);
    UClass* cls = E::ClassBuilder(u"/Script/Test.Maps", nullptr)
                      .add(E::Prop::Map(u"Labels", E::Prop::Str(u""), E::Prop::Str(u"")))
                      .add(E::Prop::Map(u"Scores", E::Prop::Int(u""), E::Prop::Double(u"")))
                      .add(E::Prop::Set(u"Tags", E::Prop::Name(u"")))
                      .finish();
    auto* labels = CastField<FMapProperty>(cls->FindPropertyByName(FName(u"Labels")));
    auto* scores = CastField<FMapProperty>(cls->FindPropertyByName(FName(u"Scores")));
    ASSERT_TRUE(labels && scores);
    EXPECT_EQ(labels->GetSize(), 80);
    // A string key takes 16 bytes, so the value follows at 16 and the pair is 32 long. Two int32
    // hash links after the pair make 40.
    EXPECT_EQ(labels->GetMapLayout().ValueOffset, 16);
    EXPECT_EQ(labels->GetMapLayout().SetLayout.Size, 40);
    // The int key ends at 4, but the double needs alignment 8 and starts there. The pair ends at
    // 16, where the hash links begin, and the element is 24 bytes long.
    EXPECT_EQ(scores->GetMapLayout().ValueOffset, 8);
    EXPECT_EQ(scores->GetMapLayout().SetLayout.HashNextIdOffset, 16);
    EXPECT_EQ(scores->GetMapLayout().SetLayout.Size, 24);

    UObject* o = NewObject(E::find_or_create_package(u"/Game/T"), cls);
    // The helper works directly on the map's memory inside the object, so it is valid only while
    // the object is.
    FScriptMapHelper map(scores, scores->ContainerPtrToValuePtr<void>(o));
    // Keys are passed by address, and the result points at the value's storage, which the test
    // fills itself: key 7 gets 3.5.
    for (int32 k = 0; k < 40; ++k) *reinterpret_cast<double*>(map.FindOrAdd(&k)) = k * 0.5;
    EXPECT_EQ(map.Num(), 40);
    auto* raw = scores->ContainerPtrToValuePtr<FScriptMap>(o);
    EXPECT_EQ(raw->Pairs.HashSize, 32);  // 40 / 2 + 8 rounded up to a power of two
    // Removing the 20 even keys leaves holes in the element array, which stay on a free list and
    // are not closed up.
    for (int32 k = 0; k < 40; k += 2) EXPECT_TRUE(map.RemovePair(&k));
    EXPECT_EQ(raw->Pairs.Elements.NumFreeIndices, 20);
    int32 key = 7;
    // An odd key must still be found after its neighbours in the hash chains were removed.
    ASSERT_NE(map.FindValueFromKey(&key), nullptr);
    EXPECT_EQ(*reinterpret_cast<double*>(map.FindValueFromKey(&key)), 3.5);
    // Key 100 is not in the map, so FindOrAdd has to add a pair, and that takes one of the 20
    // holes.
    key = 100;
    map.FindOrAdd(&key);
    EXPECT_EQ(raw->Pairs.Elements.NumFreeIndices, 19);  // a free slot is reused first

    FScriptMapHelper strings(labels, labels->ContainerPtrToValuePtr<void>(o));
    // The hash has to ignore case as well as the comparison, or the two spellings could land in
    // different buckets and never meet.
    FString k1(u"Key"), k2(u"KEY");
    *reinterpret_cast<FString*>(strings.FindOrAdd(&k1)) = FString(u"v");
    EXPECT_EQ(strings.FindValueFromKey(&k2), strings.FindValueFromKey(&k1));  // engine strings compare without case

    auto* tags = CastField<FSetProperty>(cls->FindPropertyByName(FName(u"Tags")));
    FScriptSetHelper set(tags, tags->ContainerPtrToValuePtr<void>(o));
    FName t1(u"One"), t2(u"Two");
    set.AddElement(&t1);
    set.AddElement(&t2);
    // Adding a name that is already in the set must leave it as it is, so the count stays at 2.
    set.AddElement(&t1);
    EXPECT_EQ(set.Num(), 2);
    EXPECT_NE(set.FindElementIndex(&t2), INDEX_NONE);

    UObject* copy = NewObject(E::find_or_create_package(u"/Game/T"), cls, FName(), RF_NoFlags);
    // The source now holds 21 pairs, the 20 odd keys and 100, and has 19 free slots. The copy has
    // to cope with an array that has holes.
    scores->CopyCompleteValue(scores->ContainerPtrToValuePtr<void>(copy), scores->ContainerPtrToValuePtr<void>(o));
    EXPECT_TRUE(scores->Identical(scores->ContainerPtrToValuePtr<void>(copy), scores->ContainerPtrToValuePtr<void>(o)));
}

TEST(Reflection, HooksRunOnlyOnceTheEngineHooksAreInstalled) {
    E::boot(5, 1);
    UClass* actor = E::ClassBuilder(u"/Script/Engine.Actor", nullptr).finish();
    int pre = 0, post = 0, constructed = 0;
    Hook::RegisterEngineTickPreCallback([&](UEngine*, float) { ++pre; });
    Hook::RegisterEngineTickPostCallback([&](UEngine*, float) { ++post; });
    Hook::FCallbackOptions options;
    options.bReadonly = true;
    options.OwnerModName = u"Test";
    Hook::RegisterStaticConstructObjectPostCallback(
        [&](Hook::TCallbackIterationData<UObject*>& data, const FStaticConstructObjectParameters& params) {
            // A post callback runs once the object exists, so the return value can already be
            // checked against the requested class.
            EXPECT_EQ(data.GetReturnValue()->GetClassPrivate(), params.Class);
            ++constructed;
        },
        options);
    // The callbacks are registered but the hooks are not installed, so neither this tick nor the
    // new object may reach them.
    E::fire_engine_tick_pre(nullptr, 0.016f);
    NewObject(E::find_or_create_package(u"/Game/T"), actor);
    EXPECT_EQ(pre + constructed, 0);
    // Installing the hooks brings the earlier registrations to life, and nothing has to be
    // registered again.
    Hook::HookEngineTick();
    Hook::HookStaticConstructObject();
    E::fire_engine_tick_pre(nullptr, 0.016f);
    E::fire_engine_tick_post(nullptr, 0.016f);
    NewObject(E::find_or_create_package(u"/Game/T"), actor);
    EXPECT_EQ(pre, 1);
    EXPECT_EQ(post, 1);
    EXPECT_EQ(constructed, 1);
    EXPECT_EQ(AActor::StaticClass(), actor);
}

// The time in the mods' calls counts each outermost call once, with the engine calls a callback
// makes inside it, and a call that throws still ends its span.
TEST(Reflection, ModCallTimingCountsOutermostCallsOnce) {
    E::boot(5, 1);
    UClass* cls = E::ClassBuilder(u"/Script/Test.Timed", nullptr).finish();
    int bodies = 0;
    E::FunctionBuilder(cls, u"Step").body([&](UObject*, E::Parms&) { ++bodies; }).finish();
    UObject* o = NewObject(E::find_or_create_package(u"/Game/T"), cls);
    int pre_callbacks = 0;
    Hook::RegisterProcessEventPreCallback([&](UObject*, UFunction*, void*) { ++pre_callbacks; });
    bool throw_now = false;
    Hook::RegisterEngineTickPostCallback([&](UEngine*, float) {
        // Each call also sets off the ProcessEvent callback above, now nested inside the tick
        // callback. That is the case which must not be counted twice.
        E::call_function(o, u"Step", {});
        E::call_function(o, u"Step", {});
        // The throw comes after both calls, so a failing tick adds to the body and callback totals
        // like any other.
        if (throw_now) throw FEngineError("callback failed");
        // Two milliseconds of this thread's processor time inside the call.
        timespec start{}, now{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &start);
        // A busy loop is needed because the thread's processor clock stands still while the thread
        // sleeps.
        do clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
        while ((now.tv_sec - start.tv_sec) * 1000000000L + (now.tv_nsec - start.tv_nsec) < 2000000L);
    });
    Hook::HookEngineTick();

    E::fire_engine_tick_post(nullptr, 0.016f);  // timing off: nothing counted
    EXPECT_EQ(E::mod_call_time().thread_cpu_calls + E::mod_call_time().event_calls, 0u);

    E::set_mod_call_timing(true);
    // The reset makes the exact counts below independent of anything timed earlier.
    E::reset_mod_call_time();
    E::fire_engine_tick_post(nullptr, 0.016f);
    E::ModCallTime t = E::mod_call_time();
    EXPECT_EQ(t.thread_cpu_calls, 1u);  // the ProcessEvent callbacks inside it are part of it
    EXPECT_EQ(t.event_calls, 0u);
    EXPECT_GE(t.thread_cpu_us, 2000.0);
    EXPECT_GT(t.event_span_overhead_us, 0.0);

    E::call_function(o, u"Step", {});  // the engine's own call: its callback is an event span
    t = E::mod_call_time();
    EXPECT_EQ(t.event_calls, 1u);
    EXPECT_LE(t.event_net_us(), t.event_us);

    throw_now = true;
    EXPECT_THROW(E::fire_engine_tick_post(nullptr, 0.016f), FEngineError);
    throw_now = false;
    // If the throw had left the tick's span open, this callback would count as nested and
    // event_calls would stay at 1.
    E::call_function(o, u"Step", {});  // outermost again after the throw
    t = E::mod_call_time();
    EXPECT_EQ(t.thread_cpu_calls, 2u);
    EXPECT_EQ(t.event_calls, 2u);
    E::set_mod_call_timing(false);
    // Three ticks with two calls each make 6, including the untimed and the throwing one, and the
    // two direct calls bring it to 8.
    EXPECT_EQ(pre_callbacks, 8);
    EXPECT_EQ(bodies, 8);
}

TEST(Reflection, AssetsLoadFromThePathTableOnly) {
    E::boot(5, 1);
    UClass* mesh = E::ClassBuilder(u"/Script/Engine.StaticMesh", nullptr).finish();
    // The table ties a path to the class that an object loaded from it will have.
    E::register_asset(u"/Game/Meshes/Rock.Rock", mesh);
    FSoftObjectPath path(u"/Game/Meshes/Rock.Rock");
    UObject* rock = path.TryLoad();
    ASSERT_NE(rock, nullptr);
    EXPECT_EQ(rock->GetFullName(), u"StaticMesh /Game/Meshes/Rock.Rock");
    // Loading the same path again must return the object that already exists, not a second one.
    EXPECT_EQ(path.TryLoad(), rock);
    FAssetData data;
    // Asset data holds the package and the asset as separate names. Together they stand for
    // /Game/Meshes/Rock.Rock, so the same object must come back.
    data.SetPackageName(FName(u"/Game/Meshes/Rock"));
    data.SetAssetName(FName(u"Rock"));
    EXPECT_EQ(UAssetRegistryHelpers::GetAsset(data), rock);
    EXPECT_EQ(FSoftObjectPath(u"/Game/Meshes/Missing.Missing").TryLoad(), nullptr);
    // A failed load is recorded as well, so a test can see which path was asked for.
    EXPECT_EQ(E::last_asset_load(), u"/Game/Meshes/Missing.Missing");
}

TEST(Reflection, StructValuesStartAsTheirKindsWantAndEndCleanly) {
    E::boot(5, 1);
    // Three structs are nested to check that start values reach inner members. This one has only
    // kinds that start as zeros, the next adds a weak reference and the last adds members that own
    // memory.
    UScriptStruct* plain = E::StructBuilder(u"/Script/Test.PlainValues")
                               .add(E::Prop::Int(u"Count"))
                               .add(E::Prop::Name(u"Label"))
                               .add(E::Prop::Object(u"Target"))
                               .add(E::Prop::Bitfield(u"bOn"))
                               .finish();
    UScriptStruct* weak = E::StructBuilder(u"/Script/Test.WeakValues")
                              .add(E::Prop::Int(u"Count"))
                              .add(E::Prop::WeakObject(u"Seen"))
                              .add(E::Prop::Struct(u"Inner", plain))
                              .finish();
    UScriptStruct* owning = E::StructBuilder(u"/Script/Test.OwningValues")
                                .add(E::Prop::Struct(u"Inner", weak))
                                .add(E::Prop::Str(u"Text"))
                                .add(E::Prop::Array(u"Numbers", E::Prop::Int(u"")))
                                .finish();
    for (int round = 0; round < 2; ++round) {  // the second round takes the kept layouts
        // The block starts as 0xAB, not zero, so a byte that InitializeStruct fails to set shows
        // up in the checks below.
        std::vector<uint8> block(static_cast<std::size_t>(owning->GetPropertiesSize()), 0xAB);
        owning->InitializeStruct(block.data());
        E::Parms values(owning, block.data());
        EXPECT_EQ(values.ref<FString>(u"Text").Len(), 0);
        const int32 inner = owning->FindPropertyByName(FName(u"Inner"))->GetOffset_Internal();
        const int32 seen = weak->FindPropertyByName(FName(u"Seen"))->GetOffset_Internal();
        const int32 count = weak->FindPropertyByName(FName(u"Count"))->GetOffset_Internal();
        // Each variable starts with a value the checks would reject, so the results can only come
        // from the block.
        int32 weak_index = 0, weak_count = 1;
        std::memcpy(&weak_index, block.data() + inner + seen, sizeof weak_index);
        std::memcpy(&weak_count, block.data() + inner + count, sizeof weak_count);
        EXPECT_EQ(weak_index, -1);  // a weak reference starts unset, not zeroed
        EXPECT_EQ(weak_count, 0);
        const int32 nested = weak->FindPropertyByName(FName(u"Inner"))->GetOffset_Internal();
        // The innermost struct sits at the sum of two offsets. Every byte of it must be zero, so
        // none of the 0xAB filling may remain.
        EXPECT_TRUE(std::all_of(block.begin() + inner + nested, block.begin() + inner + nested + plain->GetPropertiesSize(),
                                [](uint8 b) { return b == 0; }));
        values.ref<FString>(u"Text") = FString(u"kept until the end");  // freed by DestroyStruct (the leak check sees it)
        owning->DestroyStruct(block.data());
    }
}

}  // namespace
