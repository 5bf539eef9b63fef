// A booted engine with one probe class holding a property of every kind.
#pragma once

#include <gtest/gtest.h>

#include "modhost/engine.hpp"
#include "modhost/script_set.hpp"
#include "modhost/unreal.hpp"

namespace VekTest {

using namespace RC::Unreal;
namespace E = RC::Unreal::Engine;

// Meant as a second base beside ::testing::Test, from which it does not derive. Nothing is set up
// by construction: a test has to call boot() before make() or any of the pointers below can be
// used.
class EngineFixture {
protected:
    // Starts the engine as version 5.1 unless told otherwise. Item and Pair are finished before
    // Probe because its Items and Pairs arrays take them as element types.
    void boot(int32 major = 5, int32 minor = 1) {
        E::boot(major, minor);
        E::set_text_display_transform({});
        Item = E::ClassBuilder(u"/Script/Test.Item", nullptr).add(E::Prop::Int(u"Weight")).finish();
        Pair = E::StructBuilder(u"/Script/Test.Pair").add(E::Prop::Int(u"A")).add(E::Prop::Int(u"B")).finish();
        Probe = E::ClassBuilder(u"/Script/Test.Probe", nullptr)
                    .add(E::Prop::Byte(u"Level"))
                    .add(E::Prop::Bitfield(u"bFirst"))
                    .add(E::Prop::Bitfield(u"bSecond"))
                    .add(E::Prop::Bitfield(u"bThird"))
                    .add(E::Prop::Bool(u"bNative"))
                    .add(E::Prop::Int(u"Count"))
                    .add(E::Prop::Int64(u"Big"))
                    .add(E::Prop::Float(u"Speed"))
                    .add(E::Prop::Double(u"Precise"))
                    .add(E::Prop::Name(u"Tag"))
                    .add(E::Prop::Str(u"Label"))
                    .add(E::Prop::Text(u"Caption"))
                    .add(E::Prop::Object(u"Target", nullptr))
                    .add(E::Prop::Class(u"TargetClass", nullptr))
                    .add(E::Prop::Struct(u"Location", E::vector_struct()))
                    .add(E::Prop::Int(u"AfterLocation"))
                    .add(E::Prop::Struct(u"Tint", E::color_struct()))
                    .add(E::Prop::Array(u"Items", E::Prop::Object(u"", Item)))
                    .add(E::Prop::Array(u"Pairs", E::Prop::Struct(u"", Pair)))
                    .add(E::Prop::Array(u"Numbers", E::Prop::Int(u"")))
                    .add(E::Prop::Map(u"Notes", E::Prop::Str(u""), E::Prop::Str(u"")))
                    .add(E::Prop::Map(u"Scores", E::Prop::Int(u""), E::Prop::Int(u"")))
                    .add(E::Prop::WeakObject(u"Watched", nullptr))
                    .add(E::Prop::SoftObject(u"Asset", nullptr))
                    .finish();
        Package = E::find_or_create_package(u"/Game/Test");
        // Comes after the classes, the struct and the package above. Classes that a derived
        // fixture builds after boot() are therefore created once the native phase has ended.
        E::end_native_phase();
    }
    // A null class means Probe, and an empty name passes a default FName. The object is created
    // inside Package, so boot() must have run.
    UObject* make(UClass* cls = nullptr, std::u16string_view name = {}) {
        return NewObject(Package, cls != nullptr ? cls : Probe, name.empty() ? FName() : FName(name));
    }
    static E::Parms fields(UObject* o) { return E::fields(o); }

    // Null until boot() assigns them, and assigned anew by another boot(). The fixture holds plain
    // pointers and deletes nothing.
    UClass* Probe = nullptr;
    UClass* Item = nullptr;
    UScriptStruct* Pair = nullptr;
    UPackage* Package = nullptr;
};

}  // namespace VekTest
