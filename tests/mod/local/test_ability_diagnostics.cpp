// The ability system's diagnostic text and riding diagnostics, the TryActivateAbilityByClass frame
// check and the socket attachment, on the sim game's local character; the small text helpers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "mod/engine/engine_actors.hpp"
#include "mod/engine/engine_calls.hpp"
#include "mod/engine/engine_mount_diagnostics.hpp"
#include "mod/engine/engine_properties.hpp"
#include "mod/local/ability_diagnostics.hpp"
#include "mod/local/ability_system.hpp"
#include "modhost/script_set.hpp"
#include "sim/content/content.hpp"
#include "sim/sim_world.hpp"

using namespace RC::Unreal;
using namespace VekMP;
namespace E = RC::Unreal::Engine;

namespace {

// The newline is part of the search, so a hit must reach the end of its line: "count=1" is not
// found in "count=12\n". The start is not anchored, so text before the given line on the same row
// still matches, which is what lets a caller pass only the tail of a line.
bool has_line(const std::u16string& text, std::u16string_view line) {
    return text.find(std::u16string(line) + u"\n") != std::u16string::npos;
}
// Every line gets its newline, the last one too, because has_line needs one to match. No newline
// stands before the first line, so a search that begins with "\n" cannot match there.
std::u16string joined(const std::vector<std::u16string>& lines) {
    std::u16string all;
    for (const auto& l : lines) all += l + u"\n";
    return all;
}

// Each test runs against its own simulated world. The tests put specs into the component's array
// by hand, call the code under test, then compare either the text it appended to a string or the
// lines that reached Log through the sink.
class AbilityDiagnostics : public ::testing::Test {
protected:
    // The order matters: the pawn is taken once the map is loaded, the component is reached
    // through the pawn's character state, and Own is counted before any test grants something.
    void SetUp() override {
        World = std::make_unique<VekSim::SimWorld>(VekSim::WorldOptions{5, 1});
        World->load_map();
        Pawn = World->pawn();
        Component = E::fields(E::fields(Pawn).get<UObject*>(u"m_CharacterState")).get<UObject*>(u"AbilitySystemComponent");
        // The sink captures this fixture, so it may not outlive it; TearDown takes it out again.
        set_mount_diagnostics_log_sink([this](std::u16string_view line) { Log.emplace_back(line); });
        // The character's own abilities (the door abilities) come before those a test grants.
        E::Parms specs(VekSim::find_struct(u"/Script/GameplayAbilities.GameplayAbilitySpecContainer"),
                       Component->GetPropertyByNameInChain(u"ActivatableAbilities")->ContainerPtrToValuePtr<void>(Component));
        // Indices and counts in the expected lines are shifted by this number. With Own = 2, the
        // first ability a test grants is entry 2, and one grant makes the count 3.
        Own = specs.ref<FScriptArray>(u"Items").Num();
    }
    // "name[i]" / "name count=n" counted after the character's own abilities.
    std::u16string at(std::u16string_view name, int i) const { return std::u16string(name) + u"[" + num(Own + i) + u"] "; }
    // No space follows the number, unlike in at(), since the count ends its line and has_line puts
    // the newline directly after it.
    std::u16string count(std::u16string_view name, int n) const { return std::u16string(name) + u" count=" + num(Own + n); }
    // Digits and the minus sign are ASCII, so widening char by char gives correct UTF-16.
    static std::u16string num(int n) {
        const std::string s = std::to_string(n);
        return std::u16string(s.begin(), s.end());
    }
    // Runs before the members are destroyed, so nothing logged while the world goes down can reach
    // a Log that no longer exists.
    void TearDown() override { set_mount_diagnostics_log_sink(nullptr); }

    // Grants an ability of the class with its active count.
    UObject* grant(const char16_t* class_path, std::uint8_t active, bool pressed = false) {
        // The class is looked up by path, so a test that grants a class of its own has to build it
        // first.
        UClass* cls = VekSim::find_class(class_path);
        UObject* ability = NewObject<UObject>(Component, cls);
        UScriptStruct* spec = VekSim::find_struct(u"/Script/GameplayAbilities.GameplayAbilitySpec");
        // A typed view on the container inside the component, not a copy: what is added through it
        // is what the code under test reads.
        E::Parms specs(VekSim::find_struct(u"/Script/GameplayAbilities.GameplayAbilitySpecContainer"),
                       Component->GetPropertyByNameInChain(u"ActivatableAbilities")->ContainerPtrToValuePtr<void>(Component));
        auto& items = specs.ref<FScriptArray>(u"Items");
        // Add returns the index of the new element and may move the storage. The element's address
        // is therefore worked out afterwards, from GetData() plus index times element size; an
        // address taken earlier could dangle.
        const int32 at = items.Add(1, spec->GetStructureSize());
        E::Parms item(spec, static_cast<uint8*>(items.GetData()) + at * spec->GetStructureSize());
        item.set<UObject*>(u"Ability", ability);
        item.set<uint8>(u"ActiveCount", active);
        item.set_bool(u"InputPressed", pressed);
        return ability;
    }

    // Keeps the simulated world alive; the raw pointers below refer to objects in it and are valid
    // only as long as it is.
    std::unique_ptr<VekSim::SimWorld> World;
    UObject* Pawn = nullptr;
    UObject* Component = nullptr;
    // Lines from the sink in the order they came. Tests clear it between steps so that each
    // comparison sees the output of one call.
    std::vector<std::u16string> Log;
    // How many abilities the component held before the test granted any.
    int Own = 0;
};

// The four grants land at Own to Own + 3. The count line includes the skipped one, and the printed
// index is the position in the component's array rather than in the output: entry 1 is missing
// while 2 and 3 keep their numbers.
TEST_F(AbilityDiagnostics, SpecsEffectsAndAttributeSetsAsText) {
    grant(u"/Script/Angelscript.GA_Ride", 0);
    grant(u"/Script/Angelscript.GA_Sprint", 0);  // inactive and of no listed kind: skipped
    UObject* sprinting = grant(u"/Script/Angelscript.GA_Sprint", 2, true);
    // Built here because grant looks the class up by its path.
    E::ClassBuilder(u"/Script/Angelscript.GA_SwampWalk", VekSim::find_class(u"/Script/GameplayAbilities.GameplayAbility")).finish();
    UObject* swamp = grant(u"/Script/Angelscript.GA_SwampWalk", 0);  // inactive, but a swamp ability: listed
    std::u16string out;
    read_activatable_ability_specs(out, Component, u"local.abilities");
    EXPECT_TRUE(has_line(out, count(u"local.abilities", 4))) << std::string(out.begin(), out.end());
    EXPECT_TRUE(has_line(out, at(u"local.abilities", 3) + swamp->GetFullName() + u" active=0 inputPressed=false"));
    // An inactive ability is listed as well when it is a riding one; only its prefix is compared.
    EXPECT_NE(out.find(at(u"local.abilities", 0)), std::u16string::npos);
    EXPECT_EQ(out.find(at(u"local.abilities", 1)), std::u16string::npos);
    EXPECT_TRUE(has_line(out, at(u"local.abilities", 2) + sprinting->GetFullName() + u" active=2 inputPressed=true"));

    // Gives the effects list its one entry; the count=1 below also shows that the character had no
    // active effect before.
    ASSERT_TRUE(apply_gameplay_effect_to_self(Component, VekSim::find_class(u"/Script/Vek.GE_Skill_OneHanded")));
    out.clear();
    read_active_gameplay_effects(out, Component, u"local.effects");
    EXPECT_TRUE(has_line(out, u"local.effects count=1"));
    // The member names are searched from this position on, so they have to come after the start of
    // the entry. Their values are left open.
    const auto spec_at = out.find(u"local.effects[0] Def=");
    ASSERT_NE(spec_at, std::u16string::npos) << std::string(out.begin(), out.end());
    for (std::u16string_view member : {u" Duration=", u" Period=", u" Level=", u" StackCount="})
        EXPECT_NE(out.find(member, spec_at), std::u16string::npos);

    // Only the health set among the four is listed, with one line per attribute.
    out.clear();
    visit_spawned_attributes_array(out, Component, u"local.attributes");
    EXPECT_NE(out.find(u"local.attributes set="), std::u16string::npos);
    EXPECT_NE(out.find(u"local.attributes AttributeSet_Health.Health base=100"), std::u16string::npos);
    EXPECT_NE(out.find(u"AttributeSet_Health.DamageMultiplier"), std::u16string::npos);
    EXPECT_EQ(out.find(u"AttributeSet_Strength"), std::u16string::npos);
    // With the third member null the reader has no layout to go by, and it reports that under the
    // given prefix instead of reading values.
    AttributeSetContext unknown{&out, u"x", nullptr};
    out.clear();
    read_attribute_set_values(unknown, find_array_object_by_name(Component, u"SpawnedAttributes", u"Health"));
    EXPECT_TRUE(has_line(out, u"x attribute-layout-unavailable"));

    // A component whose containers have other layouts is refused without visiting anything.
    UClass* odd = E::ClassBuilder(u"/Script/Test.OddAbilityComponent", nullptr)
                      .add(E::Prop::Int(u"ActivatableAbilities"))
                      .add(E::Prop::Int(u"ActiveGameplayEffects"))
                      .finish();
    // The members have the expected names but are plain ints. Both readers append to the same
    // string, so comparing it whole shows that each wrote its one refusal line and nothing more.
    UObject* component = NewObject<UObject>(Pawn, odd);
    out.clear();
    read_activatable_ability_specs(out, component, u"p");
    read_active_gameplay_effects(out, component, u"p");
    EXPECT_EQ(out, u"p ability-layout-unavailable\np active-effects-layout-unavailable\n");
}

// Ride sits at Own and Sprint at Own + 1. Both are in the total of two, but only Ride is
// described, hence found=1 in the closing line, even though Sprint is the active one.
TEST_F(AbilityDiagnostics, RidingAbilitiesAndTheirPolicies) {
    UObject* ride = grant(u"/Script/Angelscript.GA_Ride", 0);
    grant(u"/Script/Angelscript.GA_Sprint", 1);
    UClass* mount = E::ClassBuilder(u"/Script/Angelscript.Test_Mount_Adult", nullptr).finish();
    // Set before the walk so that the mount definition has a class to name; the log is expected to
    // print the path of this class.
    E::fields(ride).set<UObject*>(u"m_MountClass", mount);
    E::fields(ride).set<uint8>(u"NetExecutionPolicy", 2);
    // With true passed, the log is also checked for the ability's class path, its properties and
    // its mount class. The calls that test the bounds pass false.
    find_riding_abilities(Component, true);
    const std::u16string log = joined(Log);
    EXPECT_TRUE(has_line(log, count(u"stage=abilities", 2))) << std::string(log.begin(), log.end());
    EXPECT_TRUE(has_line(log, u"stage=granted-riding-ability object=" + ride->GetFullName()));
    EXPECT_TRUE(has_line(log, u"tags=AbilityTags count=0"));
    EXPECT_TRUE(has_line(log, u"ability-policy=NetExecutionPolicy value=2"));
    EXPECT_TRUE(has_line(log, u"ability-triggers=0"));
    EXPECT_TRUE(has_line(log, u"stage=class path=/Script/Angelscript.GA_Ride"));
    // The leading newline ties the match to the start of a line. The size is that of a 64-bit
    // pointer; the offset is left open because it depends on how the class is laid out.
    EXPECT_NE(log.find(u"\nproperty=m_MountClass size=8 offset="), std::u16string::npos);
    EXPECT_TRUE(has_line(log, u"mount-definition=/Script/Angelscript.Test_Mount_Adult"));
    EXPECT_TRUE(has_line(log, u"stage=granted-riding-abilities found=1"));

    // 512 specs are walked; 513 are refused before any ability line; a dead component is named.
    Log.clear();
    // Own + 2 specs exist already, so the loop fills up to exactly 512. With Own = 2 it runs from
    // 4 to 511, which is 508 grants on top of 4.
    for (int i = Own + 2; i < 512; ++i) grant(u"/Script/Angelscript.GA_Sprint", 0);
    find_riding_abilities(Component, false);
    ASSERT_FALSE(Log.empty());
    EXPECT_EQ(Log.front(), u"stage=abilities count=512");
    Log.clear();
    // One more makes 513. The whole log is then the rejection line, so not even the count line is
    // written for a list that is too long.
    grant(u"/Script/Angelscript.GA_Sprint", 0);
    find_riding_abilities(Component, false);
    EXPECT_EQ(Log, std::vector<std::u16string>{u"stage=ability-count-rejected"});
    Log.clear();
    find_riding_abilities(nullptr, false);
    EXPECT_EQ(Log, std::vector<std::u16string>{u"stage=ability-system-unavailable"});
}

// Twenty abilities match, yet only 16 are described. The 17th is counted without a line and stops
// the walk, so the last three never enter the total; found=17 thus means "more than 16", not the
// real number.
TEST_F(AbilityDiagnostics, SeventeenRidingAbilitiesEndTheWalk) {
    for (int i = 0; i < 20; ++i) grant(u"/Script/Angelscript.GA_Ride", 1);
    find_riding_abilities(Component, false);
    int listed = 0;
    // The closing line starts with "stage=granted-riding-abilities", which differs from this
    // prefix, so it does not add to the count.
    for (const auto& line : Log) listed += line.starts_with(u"stage=granted-riding-ability ") ? 1 : 0;
    EXPECT_EQ(listed, 16);
    EXPECT_EQ(Log.back(), u"stage=granted-riding-abilities found=17");
}

// The lookup hands back the function without running it: the component's own activation counter is
// still 0 afterwards. The class default object has the same function but is no usable component,
// so it gives null.
TEST_F(AbilityDiagnostics, TryActivateFrameIsCheckedNotCalled) {
    UFunction* found = find_try_activate_ability_function(Component);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(E::fields(Component).get<int32>(u"AbilityActivations"), 0);
    EXPECT_EQ(find_try_activate_ability_function(Component->GetClassPrivate()->GetDefaultObject()), nullptr);

    // The same name in another class path, with a fourth parameter, or with an object instead of
    // a class: refused.
    UClass* base = VekSim::find_class(u"/Script/GameplayAbilities.AbilitySystemComponent");
    UClass* ability = VekSim::find_class(u"/Script/GameplayAbilities.GameplayAbility");
    struct Variant {
        const char* what;
        bool extra, object_param;
    };
    // Both variants derive from the real component class and declare the function again under the
    // same name. A lookup along the class chain meets this declaration before the inherited one,
    // so the refusal concerns the variant.
    for (const Variant v : {Variant{"fourth parameter", true, false}, Variant{"object parameter", false, true}}) {
        // The suffix keeps the two class paths apart, since both classes live in the same package
        // and world.
        UClass* cls = E::ClassBuilder(std::u16string(u"/Script/GameplayAbilities.Variant") + (v.extra ? u"A" : u"B"), base).finish();
        E::FunctionBuilder builder(cls, u"TryActivateAbilityByClass");
        builder.param(v.object_param ? E::Prop::Object(u"InAbilityToActivate", ability) : E::Prop::Class(u"InAbilityToActivate", ability))
            .param(E::Prop::Bool(u"bAllowRemoteActivation"));
        if (v.extra) builder.param(E::Prop::Int(u"Extra"));
        builder.ret(E::Prop::Bool(u"")).finish();
        EXPECT_EQ(find_try_activate_ability_function(NewObject<UObject>(Pawn, cls)), nullptr) << v.what;
    }
}

// The last argument decides about the relative location: true keeps it, false resets it to zero.
// The prop starts at (5, 6, 7) so that the two can be told apart: X stays 5 after the first
// attachment and is 0 after the second.
TEST_F(AbilityDiagnostics, AttachToComponentSocket) {
    UObject* mesh = E::fields(Pawn).get<UObject*>(u"Mesh");
    UClass* scene = VekSim::find_class(u"/Script/Engine.SceneComponent");
    UObject* prop = NewObject<UObject>(Pawn, scene);
    E::fields(prop).set_vector(u"RelativeLocation", {5, 6, 7});
    ASSERT_TRUE(attach_to_component_socket(prop, mesh, u"hand_r", true));
    EXPECT_EQ(E::fields(prop).get<UObject*>(u"AttachParent"), mesh);
    EXPECT_EQ(E::fields(prop).get<FName>(u"AttachSocketName").ToString(), u"hand_r");
    EXPECT_EQ(E::fields(prop).get_vector(u"RelativeLocation").X, 5);
    ASSERT_TRUE(attach_to_component_socket(prop, mesh, u"hand_l", false));
    EXPECT_EQ(E::fields(prop).get_vector(u"RelativeLocation").X, 0);
    EXPECT_FALSE(attach_to_component_socket(prop, nullptr, u"hand_r", true));
    EXPECT_FALSE(attach_to_component_socket(prop, mesh, u"", true));
    EXPECT_FALSE(attach_to_component_socket(Component, mesh, u"hand_r", true));  // no such function
    // The call runs but the engine refuses it (a component is not attached to itself).
    EXPECT_FALSE(attach_to_component_socket(prop, prop, u"hand_r", true));
    // The refused calls left the prop where the last successful one had put it.
    EXPECT_EQ(E::fields(prop).get<UObject*>(u"AttachParent"), mesh);
}

// The caller owns the stored generation, the configured flag and the counter, and passes the same
// three each time. A component is set up when its stored generation differs from that of the
// context; otherwise the call succeeds without touching it.
TEST_F(AbilityDiagnostics, NiagaraConfiguredOncePerGeneration) {
    UObject* fx = NewObject<UObject>(Pawn, VekSim::find_class(u"/Script/Niagara.NiagaraComponent"));
    E::fields(fx).set<bool>(u"bActive", false);
    std::uint32_t stored = 0, count = 0;
    bool configured = false;
    NiagaraConfigContext context{7, {1, 0, 0, 1}};
    ASSERT_TRUE(configure_niagara_component(context, fx, stored, configured, count));
    EXPECT_TRUE(E::fields(fx).get<bool>(u"bActive"));
    EXPECT_TRUE(E::fields(fx).get<bool>(u"bForceLocalPlayerEffect"));
    EXPECT_EQ(stored, 7u);
    // Switched off by hand as a probe: if the second call activated the component again, the flag
    // would be true afterwards. It stays false and the counter stays at 1, though the call still
    // returns true.
    E::fields(fx).set<bool>(u"bActive", false);
    EXPECT_TRUE(configure_niagara_component(context, fx, stored, configured, count));
    EXPECT_FALSE(E::fields(fx).get<bool>(u"bActive"));  // left alone
    EXPECT_EQ(count, 1u);
    // The stored generation is 7, so 8 counts as new: the component is set up a second time and
    // the counter goes to 2.
    context.generation = 8;
    EXPECT_TRUE(configure_niagara_component(context, fx, stored, configured, count));
    EXPECT_EQ(count, 2u);
    EXPECT_FALSE(configure_niagara_component(context, nullptr, stored, configured, count));
}

// What the walks refuse: an ability system whose entry container is not the engine's, a policy
// member wider than a byte, more than 32 triggers, the activation function of another class, and
// an effect component that cannot be activated.
TEST_F(AbilityDiagnostics, LayoutsAndBoundsTheWalksRefuse) {
    // Items has the right name but is an int instead of an array, so the walk must stop at the
    // schema check and not read four bytes as an array header.
    UScriptStruct* small = E::StructBuilder(u"/Script/Vek.TestSmallSpecContainer").add(E::Prop::Int(u"Items")).finish();
    UClass* odd_system =
        E::ClassBuilder(u"/Script/Vek.TestOddAbilitySystem", nullptr).add(E::Prop::Struct(u"ActivatableAbilities", small)).finish();
    find_riding_abilities(NewObject<UObject>(Pawn, odd_system), false);
    EXPECT_EQ(Log, std::vector<std::u16string>{u"stage=ability-schema-mismatch"});

    UClass* ability = VekSim::find_class(u"/Script/GameplayAbilities.GameplayAbility");
    // The policy has the expected name with a two-byte underlying type. Reading it as one byte
    // would give half a value, so no line is expected for it.
    UClass* wide = E::ClassBuilder(u"/Script/Angelscript.GA_TestWidePolicy", ability)
                       .add(E::Prop::Enum(u"InstancingPolicy", nullptr, E::Prop::Int16(u"")))
                       .finish();
    Log.clear();
    describe_ability_policy(NewObject<UObject>(Component, wide));
    for (const auto& line : Log) EXPECT_FALSE(line.starts_with(u"ability-policy=InstancingPolicy")) << "a two-byte policy";

    UObject* ride = NewObject<UObject>(Component, VekSim::find_class(u"/Script/Angelscript.GA_Ride"));
    UScriptStruct* trigger = VekSim::find_struct(u"/Script/GameplayAbilities.AbilityTriggerData");
    // This refers to the array header inside the ability, which stays in place when Add moves the
    // elements, so it can still be used for the 33rd trigger below.
    auto& triggers = E::fields(ride).ref<FScriptArray>(u"AbilityTriggers");
    triggers.Add(32, trigger->GetStructureSize());
    Log.clear();
    describe_ability_policy(ride);
    // All 32 triggers share one line with their count. The added elements were never filled in,
    // and they read as the name None and source 0, which the helper repeats 32 times.
    EXPECT_TRUE(has_line(joined(Log), u"ability-triggers=32" + [] {
                    std::u16string all;
                    for (int i = 0; i < 32; ++i) all += u" trigger=None source=0";
                    return all;
                }()));
    // The 33rd trigger passes the bound, and a rejection line takes the place of the list.
    triggers.Add(1, trigger->GetStructureSize());
    Log.clear();
    describe_ability_policy(ride);
    EXPECT_TRUE(has_line(joined(Log), u"ability-trigger-count-rejected"));

    // The right frame on a class that is no ability system component.
    UClass* look_alike = E::ClassBuilder(u"/Script/Vek.TestActivationLookAlike", nullptr).finish();
    // Class parameter, bool parameter and bool result are as in the real function, so the frame
    // alone would pass. What rules this one out is its owner, which does not derive from the
    // ability system component.
    E::FunctionBuilder(look_alike, u"TryActivateAbilityByClass")
        .param(E::Prop::Class(u"InAbilityToActivate", ability))
        .param(E::Prop::Bool(u"bAllowRemoteActivation"))
        .ret(E::Prop::Bool(u""))
        .finish();
    EXPECT_EQ(find_try_activate_ability_function(NewObject<UObject>(Pawn, look_alike)), nullptr);

    // A component without an Activate function is not counted as configured.
    UObject* inert = NewObject<UObject>(Pawn, VekSim::find_class(u"/Script/Engine.SceneComponent"));
    // All three start out unset, so the checks after the call show that a failed configuration
    // leaves the flag and the counter untouched.
    std::uint32_t stored = 0, count = 0;
    bool configured = false;
    EXPECT_FALSE(configure_niagara_component(NiagaraConfigContext{3, {1, 1, 1, 1}}, inert, stored, configured, count));
    EXPECT_FALSE(configured);
    EXPECT_EQ(count, 0u);
}

// The signature list: only riding functions unless all are asked for, parameters among the first 32
// properties of a function, locals left out, at most 512 functions and 512 class properties.
TEST_F(AbilityDiagnostics, SignatureListsAreFilteredAndBounded) {
    UClass* cls = E::ClassBuilder(u"/Script/Vek.TestRidingSignatures", nullptr).finish();
    // One parameter and one local in the same function: both are properties of it, and only the
    // parameter may show up in the signature.
    E::FunctionBuilder(cls, u"StartRide").param(E::Prop::Int(u"Seat")).local(E::Prop::Int(u"Scratch")).finish();
    E::FunctionBuilder(cls, u"Jump").param(E::Prop::Int(u"Height")).finish();
    E::FunctionBuilder late(cls, u"DismountLate");
    // The 32 locals use up the whole window of properties that is looked at, so the parameter
    // added after them is the 33rd and is not listed. Locals count towards the window although
    // they are never printed.
    for (int i = 0; i < 32; ++i) late.local(E::Prop::Int(u"L" + num(i)));
    late.param(E::Prop::Int(u"Past")).finish();
    log_ufunction_signatures(cls, false);
    std::u16string log = joined(Log);
    EXPECT_NE(log.find(u"function=/Script/Vek.TestRidingSignatures:StartRide parms="), std::u16string::npos) << std::string(log.begin(), log.end());
    EXPECT_NE(log.find(u"\n parameter=Seat size=4 offset="), std::u16string::npos) << std::string(log.begin(), log.end());
    EXPECT_EQ(log.find(u"parameter=Scratch"), std::u16string::npos) << "a local is no parameter";
    EXPECT_EQ(log.find(u"parameter=Past"), std::u16string::npos) << "past the first 32 properties";
    EXPECT_EQ(log.find(u":Jump"), std::u16string::npos) << "not a riding function";
    Log.clear();
    log_ufunction_signatures(cls, true);
    EXPECT_NE(joined(Log).find(u"function=/Script/Vek.TestRidingSignatures:Jump parms="), std::u16string::npos);

    UClass* many = E::ClassBuilder(u"/Script/Vek.TestManyFunctions", nullptr).finish();
    // Ride0 to Ride512 are all riding functions, one more than the bound. 512 are printed and the
    // last line says that the list was cut off.
    for (int i = 0; i < 513; ++i) E::FunctionBuilder(many, u"Ride" + num(i)).finish();
    Log.clear();
    log_ufunction_signatures(many, false);
    EXPECT_EQ(Log.back(), u"stage=function-enumeration-cap");
    EXPECT_EQ(std::count_if(Log.begin(), Log.end(), [](const std::u16string& l) { return l.starts_with(u"function="); }), 512);

    E::ClassBuilder wide(u"/Script/Vek.TestManyProperties", nullptr);
    // The same bound for the properties of a class: 513 members with a mount word in their names
    // give 512 lines.
    for (int i = 0; i < 513; ++i) wide.add(E::Prop::Int(u"Mount" + num(i)));
    Log.clear();
    log_ufunction_signatures(wide.finish(), false);
    EXPECT_EQ(std::count_if(Log.begin(), Log.end(), [](const std::u16string& l) { return l.starts_with(u"property="); }), 512);

    Log.clear();
    log_ufunction_signatures(nullptr, false);
    EXPECT_EQ(Log, std::vector<std::u16string>{u"stage=class-unavailable"});
}

// A tag container: its tags by name; more than 256 refused with the label; nothing without a block
// or for a property of another size.
TEST_F(AbilityDiagnostics, GameplayTagListsAreBounded) {
    UScriptStruct* container = VekSim::find_struct(u"/Script/GameplayTags.GameplayTagContainer");
    UScriptStruct* tag = VekSim::find_struct(u"/Script/GameplayTags.GameplayTag");
    UClass* holder_class = E::ClassBuilder(u"/Script/Vek.TestTagHolder", nullptr)
                               .add(E::Prop::Struct(u"Tags", container))
                               .add(E::Prop::Int(u"Small"))
                               .add(E::Prop::Struct(u"OneTag", tag))
                               .finish();
    UObject* holder = NewObject<UObject>(Pawn, holder_class);
    FProperty* property = holder->GetPropertyByNameInChain(u"Tags");
    // A typed view on the array inside the holder. It remains valid through both Add calls,
    // whereas the tag addresses below are taken fresh from GetData() after the elements exist.
    auto& items = E::Parms(container, property->ContainerPtrToValuePtr<void>(holder)).ref<FScriptArray>(u"GameplayTags");
    items.Add(2, tag->GetStructureSize());
    E::Parms(tag, items.GetData()).set<FName>(u"TagName", FName(u"Mount.Saddle", FNAME_Add));
    E::Parms(tag, static_cast<uint8*>(items.GetData()) + tag->GetStructureSize()).set<FName>(u"TagName", FName(u"Mount.Ride", FNAME_Add));
    // The size of the holder's property block, passed along with the block so that the property
    // can be checked against it.
    const std::int64_t size = holder_class->GetPropertiesSize();
    log_gameplay_tags(holder, property, size, u"Held");
    EXPECT_EQ(Log, (std::vector<std::u16string>{u"tags=Held count=2", u" tag=Mount.Saddle", u" tag=Mount.Ride"}));
    Log.clear();
    // Three silent refusals: no block, a four-byte int, and a struct that holds a single tag and
    // not a container. None of them writes even the label.
    log_gameplay_tags(nullptr, property, size, u"Held");
    log_gameplay_tags(holder, holder->GetPropertyByNameInChain(u"Small"), size, u"Small");
    log_gameplay_tags(holder, holder->GetPropertyByNameInChain(u"OneTag"), size, u"OneTag");
    EXPECT_TRUE(Log.empty());
    // 2 + 298 = 300 tags, over the limit. The line with the label is the whole output, so no part
    // of the list is printed first.
    items.Add(298, tag->GetStructureSize());
    log_gameplay_tags(holder, property, size, u"Held");
    EXPECT_EQ(Log, std::vector<std::u16string>{u"tag-count-rejected=Held"});
}

TEST(AbilityDiagnosticText, SmallHelpers) {
    const std::vector<Net::EventArgument> args{std::string("a"), std::int64_t{4}, std::string("")};
    EXPECT_EQ(get_string_entry_at(args, 0), "a");
    EXPECT_EQ(get_string_entry_at(args, 1), std::nullopt);  // an integer
    EXPECT_EQ(get_string_entry_at(args, 2), "");
    EXPECT_EQ(get_string_entry_at(args, 3), std::nullopt);  // past the end
    // The mount words are found inside longer names, behind prefixes such as GA_ or bIs and in
    // front of endings such as Socket or Class.
    for (std::u16string_view name : {u"GA_Ride", u"SaddleSocket", u"bIsRiding", u"OnPossessed", u"MountClass"})
        EXPECT_TRUE(is_mount_keyword(name)) << std::string(name.begin(), name.end());
    EXPECT_FALSE(is_mount_keyword(u"GA_Sprint"));
    // Both outputs start with leftover values, so the checks show that a null object clears them
    // and does not just leave them as they were.
    WeakObjectHandle handle = 5;
    std::u16string name = u"x";
    describe_object_identity(nullptr, handle, name);
    EXPECT_EQ(handle, 0u);
    EXPECT_TRUE(name.empty());
}

}  // namespace
