// The guarded animation call wrappers: what they refuse before the engine is called, what they pass,
// when they report success, their logged failures, and how an animation asset is resolved by path.
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "engine_fixture.hpp"
#include "mod/engine/engine_anim_calls.hpp"
#include "mod/engine/engine_calls.hpp"

using namespace VekTest;
using namespace VekMP;

namespace {

// One engine call as a function body saw it. The members are shared between functions: f1 is the
// blend time for Montage_Stop and the play rate for Montage_Play. Whatever a function does not
// record keeps its zero value.
struct Call {
    std::u16string function;
    float f1 = 0, f2 = 0;
    std::uint8_t byte = 0;
    bool flag = false;
    UObject* object = nullptr;
};

// Replaces the engine's animation functions with bodies that record their parameters in Calls. A
// wrapper that refuses its input before reaching the engine therefore leaves Calls empty, and that
// is how the tests tell a refusal from a failed call.
class AnimCalls : public ::testing::Test, public EngineFixture {
protected:
    void SetUp() override {
        boot();
        // The sink captures this fixture and is installed globally, so TearDown has to remove it
        // before the fixture is destroyed.
        set_main_log_sink([this](std::u16string_view line) { MainLog.emplace_back(line); });
        // Montage and Sequence both carry SequenceLength, so that property alone cannot tell them
        // apart; they differ in their class.
        Montage = E::ClassBuilder(u"/Script/Engine.AnimMontage", nullptr).add(E::Prop::Float(u"SequenceLength")).finish();
        Sequence = E::ClassBuilder(u"/Script/Engine.AnimSequence", nullptr).add(E::Prop::Float(u"SequenceLength")).finish();
        Texture = E::ClassBuilder(u"/Script/Engine.Texture2D", nullptr).finish();
        Anim = E::ClassBuilder(u"/Script/Test.AnimProbe", nullptr).finish();
        E::FunctionBuilder(Anim, u"Montage_Stop")
            .param(E::Prop::Float(u"InBlendOutTime"))
            .param(E::Prop::Object(u"Montage", Montage))
            .body([this](UObject*, E::Parms& p) { Calls.push_back({u"Montage_Stop", p.get<float>(u"InBlendOutTime"), 0, 0, false, p.get_object(u"Montage")}); })
            .finish();
        E::FunctionBuilder(Anim, u"Montage_Play")
            .param(E::Prop::Object(u"MontageToPlay", Montage))
            .param(E::Prop::Float(u"InPlayRate"))
            .param(E::Prop::Byte(u"ReturnValueType"))
            .param(E::Prop::Float(u"InTimeToStartMontageAt"))
            .param(E::Prop::Bool(u"bStopAllMontages"))
            .ret(E::Prop::Float(u""))
            .body([this](UObject*, E::Parms& p) {
                Calls.push_back({u"Montage_Play", p.get<float>(u"InPlayRate"), p.get<float>(u"InTimeToStartMontageAt"),
                                 p.get<std::uint8_t>(u"ReturnValueType"), p.get_bool(u"bStopAllMontages"), p.get_object(u"MontageToPlay")});
                // Read at the time of each call, so a test can change PlayLength between two plays
                // without building the function again.
                p.set<float>(u"ReturnValue", PlayLength);
            })
            .finish();
        E::FunctionBuilder(Anim, u"Montage_JumpToSection")
            .param(E::Prop::Name(u"SectionName"))
            .param(E::Prop::Object(u"Montage", Montage))
            .body([this](UObject*, E::Parms& p) { Calls.push_back({u"Montage_JumpToSection", 0, 0, 0, false, p.get_object(u"Montage")}); })
            .finish();
        // Answers true every time and records nothing, so any other result comes from the wrapper
        // itself.
        E::FunctionBuilder(Anim, u"Montage_IsPlaying")
            .param(E::Prop::Object(u"Montage", Montage))
            .ret(E::Prop::Bool(u""))
            .body([](UObject*, E::Parms& p) { p.set_bool(u"ReturnValue", true); })
            .finish();
        // A mesh whose "SetAnimationMode" lacks the force-init flag.
        E::FunctionBuilder(Anim, u"SetAnimationMode")
            .param(E::Prop::Byte(u"InAnimationMode"))
            .body([this](UObject*, E::Parms& p) { Calls.push_back({u"SetAnimationMode", 0, 0, p.get<std::uint8_t>(u"InAnimationMode")}); })
            .finish();
        E::FunctionBuilder(Anim, u"SetRootMotionMode")
            .param(E::Prop::Byte(u"Value"))
            .body([this](UObject*, E::Parms& p) { Calls.push_back({u"SetRootMotionMode", 0, 0, p.get<std::uint8_t>(u"Value")}); })
            .finish();
        E::FunctionBuilder(Anim, u"SetComponentTickEnabled")
            .param(E::Prop::Bool(u"bEnabled"))
            .body([this](UObject*, E::Parms& p) { Calls.push_back({u"SetComponentTickEnabled", 0, 0, 0, p.get_bool(u"bEnabled")}); })
            .finish();
        // The same functions with a parameter block above 64 bytes, and without their parameter.
        Big = E::ClassBuilder(u"/Script/Test.BigProbe", nullptr).finish();
        Bare = E::ClassBuilder(u"/Script/Test.BareProbe", nullptr).finish();
        for (const char16_t* name : {u"SetRootMotionMode", u"SetComponentTickEnabled", u"Montage_Stop"}) {
            // The pad is 8 doubles, 64 bytes, and the other parameters push the block above that.
            // The parameters the wrappers look for are all present, so size is the only reason to
            // refuse this class.
            E::FunctionBuilder(Big, name)
                .param(E::Prop::Byte(u"Value"))
                .param(E::Prop::Bool(u"bEnabled"))
                .param(E::Prop::Float(u"InBlendOutTime"))
                .param(E::Prop::Object(u"Montage", Montage))
                .param(E::Prop::Dim(E::Prop::Double(u"Pad"), 8))
                .body([this, name](UObject*, E::Parms&) { Calls.push_back({name}); })
                .finish();
            // The opposite case: a small block whose single parameter has a name no wrapper asks
            // for, so the lookup fails and not the size check.
            E::FunctionBuilder(Bare, name)
                .param(E::Prop::Int(u"Other"))
                .body([this, name](UObject*, E::Parms&) { Calls.push_back({name}); })
                .finish();
        }
        Instance = make(Anim);
        AMontage = make(Montage);
        ASequence = make(Sequence);
    }
    void TearDown() override { set_main_log_sink(nullptr); }
    // Compares whole lines, so a message with the wrong label or extra text does not count.
    bool logged(const std::u16string& line) const {
        for (const auto& l : MainLog)
            if (l == line) return true;
        return false;
    }

    UClass *Montage = nullptr, *Sequence = nullptr, *Texture = nullptr, *Anim = nullptr, *Big = nullptr, *Bare = nullptr;
    UObject *Instance = nullptr, *AMontage = nullptr, *ASequence = nullptr;
    std::vector<Call> Calls;
    std::vector<std::u16string> MainLog;
    float PlayLength = 1.5f;
};

TEST_F(AnimCalls, MontageStopClampsItsBlendAndRefusesNonFinite) {
    struct Case {
        double blend;
        bool called;
        // The blend time is held between 0 and 2 seconds: 5 is passed as 2, -1 as 0, and 0.3 goes
        // through unchanged. NaN and infinity are refused outright rather than clamped.
        float passed;
    } cases[] = {{5, true, 2}, {-1, true, 0}, {0.3, true, 0.3f}, {std::nan(""), false, 0}, {std::numeric_limits<double>::infinity(), false, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.blend);
        Calls.clear();
        EXPECT_EQ(montage_stop(Instance, AMontage, c.blend), c.called);
        // Stops the test before Calls[0] is read from an empty list.
        ASSERT_EQ(Calls.size(), c.called ? 1u : 0u);
        if (c.called) {
            EXPECT_FLOAT_EQ(Calls[0].f1, c.passed);
            EXPECT_EQ(Calls[0].object, AMontage);
        }
    }
    Calls.clear();
    EXPECT_FALSE(montage_stop(Instance, nullptr, 0.2));
    // This object's function does have a montage and a blend parameter, so the refusal is about
    // the block size alone.
    EXPECT_FALSE(montage_stop(make(Big), AMontage, 0.2)) << "a block above 64 bytes";
    EXPECT_TRUE(Calls.empty());
}

TEST_F(AnimCalls, MontagePlayPassesItsParametersAndNeedsAPositiveLength) {
    // Starts at a value the engine never returns here, so the 1.5 below must have been written by
    // the wrapper.
    float length = -1;
    EXPECT_TRUE(montage_play(Instance, AMontage, 1.25f, 0.4f, true, length));
    EXPECT_FLOAT_EQ(length, 1.5f);
    ASSERT_EQ(Calls.size(), 1u);
    EXPECT_EQ(Calls[0].object, AMontage);
    EXPECT_FLOAT_EQ(Calls[0].f1, 1.25f);
    EXPECT_FLOAT_EQ(Calls[0].f2, 0.4f);
    EXPECT_EQ(Calls[0].byte, 0);
    EXPECT_TRUE(Calls[0].flag);
    EXPECT_TRUE(montage_play(Instance, AMontage, 1.0f, 0.0f, false, length));
    // The list was not cleared after the first play, so the second call is at index 1.
    EXPECT_FALSE(Calls[1].flag);
    // A length of 0 or one that is not finite is a failure with length 0.
    for (float bad : {0.0f, -1.0f, std::numeric_limits<float>::quiet_NaN()}) {
        PlayLength = bad;
        // Preset to 9 so that the check for 0 proves the wrapper resets its output on failure. In
        // this loop the engine is called, and it is the returned length that is rejected; a NaN
        // must fail along with 0 and -1.
        length = 9;
        EXPECT_FALSE(montage_play(Instance, AMontage, 1.0f, 0.0f, true, length)) << bad;
        EXPECT_EQ(length, 0.0f);
    }
    // A sequence is never played as a montage: the engine is not called.
    Calls.clear();
    length = 9;
    // Both classes are animation assets, so the wrapper has to check the class of the object and
    // not just that it is present.
    EXPECT_FALSE(montage_play(Instance, ASequence, 1.0f, 0.0f, true, length));
    EXPECT_EQ(length, 0.0f);
    EXPECT_TRUE(Calls.empty());
}

TEST_F(AnimCalls, SectionJumpModeAndIsPlayingGuards) {
    EXPECT_FALSE(montage_jump_to_section(Instance, AMontage, u""));
    EXPECT_TRUE(Calls.empty());
    EXPECT_TRUE(montage_jump_to_section(Instance, AMontage, u"Loop"));
    EXPECT_EQ(Calls.size(), 1u);
    // Without "bForceInitAnimScriptInstance" the mode is still set.
    Calls.clear();
    EXPECT_TRUE(set_animation_mode(Instance, 1));
    ASSERT_EQ(Calls.size(), 1u);
    EXPECT_EQ(Calls[0].byte, 1);
    // The result has three states: true or false is the engine's answer, and an empty optional
    // means that it could not be asked. Callers must not read the empty one as "not playing".
    EXPECT_EQ(montage_is_playing(Instance, AMontage), std::optional<bool>(true));
    EXPECT_EQ(montage_is_playing(Instance, nullptr), std::nullopt);
    EXPECT_EQ(montage_is_playing(make(Bare), AMontage), std::nullopt) << "no such function";
}

TEST_F(AnimCalls, RootMotionAndTickSwitchLogTheirFailuresWithTheLabel) {
    EXPECT_TRUE(set_root_motion_mode(Instance, 1, u"L"));
    EXPECT_TRUE(set_component_tick_enabled(Instance, true, u"L"));
    ASSERT_EQ(Calls.size(), 2u);
    EXPECT_EQ(Calls[0].byte, 1);
    EXPECT_TRUE(Calls[1].flag);
    EXPECT_TRUE(MainLog.empty());
    Calls.clear();
    // The two objects fail for different reasons: one has a parameter block that is too large, the
    // other lacks the named parameter. Each reason has its own message, and the caller's label
    // follows the colon.
    UObject* big = make(Big);
    UObject* bare = make(Bare);
    EXPECT_FALSE(set_root_motion_mode(big, 1, u"big root"));
    EXPECT_FALSE(set_root_motion_mode(bare, 1, u"bare root"));
    EXPECT_FALSE(set_component_tick_enabled(big, true, u"big tick"));
    EXPECT_FALSE(set_component_tick_enabled(bare, true, u"bare tick"));
    // All four refusals happen before the engine is reached. A block of the wrong shape is never
    // handed to it.
    EXPECT_TRUE(Calls.empty());
    EXPECT_TRUE(logged(u"SetRootMotionMode invalid parameter size: big root"));
    EXPECT_TRUE(logged(u"SetRootMotionMode Value missing: bare root"));
    EXPECT_TRUE(logged(u"SetComponentTickEnabled invalid parameter size: big tick"));
    EXPECT_TRUE(logged(u"SetComponentTickEnabled bEnabled missing: bare tick"));
}

TEST_F(AnimCalls, ResolvedAssetDurationFromItsLength) {
    // Returns a factory for an asset of the given class and length. Both values are captured by
    // copy because the factory is used later, when the path is resolved.
    auto with_length = [](UClass* cls, float seconds) {
        return [cls, seconds](UPackage* package, FName name) {
            UObject* o = NewObject(package, cls, name);
            E::fields(o).set<float>(u"SequenceLength", seconds);
            return o;
        };
    };
    E::register_asset(u"/Game/Anim/Short.Short", with_length(Montage, 0.04f));
    E::register_asset(u"/Game/Anim/Long.Long", with_length(Montage, 25.0f));
    E::register_asset(u"/Game/Anim/Mid.Mid", with_length(Sequence, 1.2345f));
    E::register_asset(u"/Game/Anim/Tiny.Tiny", with_length(Sequence, 0.06f));
    E::register_asset(u"/Game/Tex/Stone.Stone", Texture);
    struct Case {
        const char16_t* path;
        bool object;
        // The expected time in milliseconds. 0.04 s is too short to be believed and gives the
        // fallback 777, 0.06 s is raised to 100, 25 s is capped at 10000, and 1.2345 s comes back
        // as 1234. A missing asset gives the fallback, but an asset of another class gives 900
        // whatever fallback was passed.
        std::int32_t duration;
    } cases[] = {
        {u"/Game/Anim/Short.Short", true, 777}, {u"/Game/Anim/Long.Long", true, 10000}, {u"/Game/Anim/Mid.Mid", true, 1234},
        {u"/Game/Anim/Tiny.Tiny", true, 100},   {u"/Game/Tex/Stone.Stone", false, 900}, {u"/Game/Anim/None.None", false, 777},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.path, c.path + std::char_traits<char16_t>::length(c.path)));
        const ResolvedAnimAsset r = resolve_anim_asset(c.path, 777);
        EXPECT_EQ(r.object != nullptr, c.object);
        EXPECT_EQ(r.duration_ms, c.duration);
        // An id of 0 marks an unresolved asset, so the id, the object and the full name are either
        // all set or all empty.
        EXPECT_EQ(r.path_id != 0, c.object);
        EXPECT_EQ(r.full_name.empty(), !c.object);
        if (c.object) {
            // The id is computed from the path text, so the same path gives the same id without
            // loading the asset.
            EXPECT_EQ(r.path_id, hash_object_path_id(c.path));
            EXPECT_TRUE(r.object->GetObjectItem()->IsRootSet()) << "kept from collection";
        }
    }
    // The loop above already resolved this path, so the null result comes from the flag and not
    // from a missing asset. The same call with true finds the object.
    EXPECT_EQ(load_object_by_soft_path_if_allowed(u"/Game/Anim/Mid.Mid", false), nullptr);
    EXPECT_NE(load_object_by_soft_path_if_allowed(u"/Game/Anim/Mid.Mid", true), nullptr);
}

}  // namespace
