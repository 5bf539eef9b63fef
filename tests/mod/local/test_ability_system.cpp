// Class resolution with its caches, the ability system lookups and calls, gameplay tags and
// attribute reads, on the sim game's local character.
#include <gtest/gtest.h>

#include "mod/engine/engine_objects.hpp"
#include "mod/local/ability_system.hpp"
#include "mod/local/authority/progression_authority.hpp"
#include "mod/session/server_session.hpp"
#include "modhost/script_set.hpp"
#include "platform/time/time.hpp"
#include "sim/content/content.hpp"
#include "sim/sim_world.hpp"
#include "tests/mod/session/neutral_services.hpp"

using namespace RC::Unreal;
using namespace VekMP;
namespace E = RC::Unreal::Engine;

namespace {

// Pawn, character state and ability system component of one simulated character, with a fake clock
// in place of the real one so that the retry window of the class caches can be stepped to the
// millisecond.
class AbilitySystem : public ::testing::Test {
protected:
    void SetUp() override {
        // The caches outlast a single test. Without this, a test could be answered with a class of
        // an earlier world or with a miss that an earlier test recorded.
        reset_class_resolution_caches();
        World = std::make_unique<VekSim::SimWorld>(VekSim::WorldOptions{5, 1});
        World->load_map();
        Pawn = World->pawn();
        State = E::fields(Pawn).get<UObject*>(u"m_CharacterState");
        Component = E::fields(State).get<UObject*>(u"AbilitySystemComponent");
    }
    // Counts the entries in the component's own effects container, so the tests see what a call
    // did to the game state and not just what it returned.
    int32 active_effects() {
        auto* p = Component->GetPropertyByNameInChain(u"ActiveGameplayEffects");
        E::Parms container(VekSim::find_struct(u"/Script/GameplayAbilities.ActiveGameplayEffectsContainer"),
                           p->ContainerPtrToValuePtr<void>(Component));
        return container.ref<FScriptArray>(u"GameplayEffects_Internal").Num();
    }
    // Declared before UseClock, which refers to it, and before World: members are destroyed in
    // reverse order, so the world goes first while the fake clock is still in place.
    Platform::FakeClock Clock;
    Platform::ScopedClock UseClock{Clock};
    std::unique_ptr<VekSim::SimWorld> World;
    UObject* Pawn = nullptr;
    UObject* State = nullptr;
    UObject* Component = nullptr;
};

TEST_F(AbilitySystem, ClassResolutionByModuleOrderAndPath) {
    // The same short name in both modules, so that the preference decides the answer: true gives
    // the Angelscript class, false the Vek one.
    E::ClassBuilder(u"/Script/Angelscript.Dual", nullptr).finish();
    E::ClassBuilder(u"/Script/Vek.Dual", nullptr).finish();
    struct Case {
        const char16_t* name;
        bool prefer_script;
        const char16_t* found;  // path name, or null for none
    };
    const Case cases[] = {
        {u"GE_Guild_Militia", true, u"/Script/Angelscript.GE_Guild_Militia"},
        {u"GE_Guild_Militia", false, u"/Script/Angelscript.GE_Guild_Militia"},  // second candidate
        {u"GE_Skill_OneHanded", true, u"/Script/Vek.GE_Skill_OneHanded"},
        {u"Dual", true, u"/Script/Angelscript.Dual"},
        {u"Dual", false, u"/Script/Vek.Dual"},  // a separate cache key
        {u"/Script/Vek.GE_Skill_OneHanded", true, u"/Script/Vek.GE_Skill_OneHanded"},
        {u"/Script/Vek.Dual", true, u"/Script/Vek.Dual"},
        {u"/Vek.Dual", true, nullptr},  // a path is looked up unchanged
        {u"", true, nullptr},
    };
    // Both passes expect the same table. The clock does not move in between, so misses are still
    // inside their window and a mixed-up cache key, for example one that ignores the preference,
    // would show here.
    for (int pass = 0; pass < 2; ++pass) {  // the second pass answers from the caches
        for (const Case& c : cases) {
            UClass* cls = resolve_prefixed_class(c.name, c.prefer_script);
            if (c.found == nullptr) {
                EXPECT_EQ(cls, nullptr) << pass;
            } else {
                ASSERT_NE(cls, nullptr) << pass;
                EXPECT_EQ(cls->GetPathName(), c.found) << pass;
            }
        }
    }
}

// A miss is remembered for 2000 ms per name and preference. At 1999 ms the class exists but the
// old miss still answers; one millisecond later the search runs again and finds it.
TEST_F(AbilitySystem, MissesAreRetriedAfterTwoSecondsAndDeadHitsAreDropped) {
    EXPECT_EQ(resolve_prefixed_class(u"LateEffect", false), nullptr);
    E::ClassBuilder(u"/Script/Vek.LateEffect", nullptr).finish();  // loaded after the miss
    Clock.advance_ms(1999);
    EXPECT_EQ(resolve_prefixed_class(u"LateEffect", false), nullptr) << "still inside the miss window";
    // The preference is part of the key, so this lookup starts a search of its own and finds the
    // class through its second candidate.
    EXPECT_NE(resolve_prefixed_class(u"LateEffect", true), nullptr) << "the other key has no miss";
    Clock.advance_ms(1);
    UClass* late = resolve_prefixed_class(u"LateEffect", false);
    ASSERT_NE(late, nullptr);
    // Marking and collecting takes the class away while the cache still has an entry for it. The
    // next lookup must notice that and must not hand out the dead pointer.
    late->MarkAsGarbage();
    E::collect_garbage();
    EXPECT_EQ(resolve_prefixed_class(u"LateEffect", false), nullptr) << "an unloaded class is searched again";
}

// Only a class answers a name, and a found class stays cached while it lives: a class of the
// preferred module loaded later does not replace it until it is unloaded.
TEST_F(AbilitySystem, OnlyClassesAnswerAndAFoundClassStaysCached) {
    UObject* plain = NewObject<UObject>(E::find_or_create_package(u"/Script/Angelscript"), UObject::StaticClass(), FName(u"Thing"));
    // The case only means something if the object has exactly the path that the resolver tries
    // first, so this is made certain before going on.
    ASSERT_EQ(plain->GetPathName(), u"/Script/Angelscript.Thing");
    E::ClassBuilder(u"/Script/Vek.Thing", nullptr).finish();
    UClass* thing = resolve_prefixed_class(u"Thing", true);
    ASSERT_NE(thing, nullptr) << "the object of the preferred module is no class";
    EXPECT_EQ(thing->GetPathName(), u"/Script/Vek.Thing");

    // Records a miss under the key used below. The clock then moves on by the full 2000 ms, as
    // otherwise this miss would hide the class built next.
    UClass* first = resolve_prefixed_class(u"Cached", true);
    EXPECT_EQ(first, nullptr);
    Clock.advance_ms(2000);
    UClass* game = E::ClassBuilder(u"/Script/Vek.Cached", nullptr).finish();
    EXPECT_EQ(resolve_prefixed_class(u"Cached", true), game);
    // From here on a fresh search with this preference would pick the Angelscript class. Getting
    // the Vek one shows that no search took place.
    E::ClassBuilder(u"/Script/Angelscript.Cached", nullptr).finish();
    EXPECT_EQ(resolve_prefixed_class(u"Cached", true), game) << "answered from the cache";
}

// The character state and the ability system are found through their fallbacks: the state's
// "PlayerState" first, else "m_CharacterState", else "GetCharacterState"; the pawn's own
// "GetAbilitySystemComponent" when no state holds one.
TEST_F(AbilitySystem, TheCharacterStateAndAbilitySystemFallbacks) {
    UClass* holder = E::ClassBuilder(u"/Script/Vek.TestStateHolder", nullptr)
                         .add(E::Prop::Object(u"PlayerState"))
                         .add(E::Prop::Object(u"m_CharacterState"))
                         .finish();
    // Both members are still null and the class has no GetCharacterState function, so every
    // fallback comes up empty at first. The members are then filled from the weaker to the
    // stronger one.
    UObject* pawn = NewObject<UObject>(State, holder);
    EXPECT_EQ(find_character_state(pawn), nullptr);
    E::fields(pawn).set<UObject*>(u"m_CharacterState", State);
    EXPECT_EQ(find_character_state(pawn), State);
    // Any object will do as the player state, since only its identity is compared.
    // m_CharacterState stays set, so both candidates are present and the order decides.
    UObject* player_state = NewObject<UObject>(State, holder);
    E::fields(pawn).set<UObject*>(u"PlayerState", player_state);
    EXPECT_EQ(find_character_state(pawn), player_state) << "the player state comes first";

    // Static so that the function bodies below can use it without a capture. It is changed between
    // the calls to choose what both getters return.
    static UObject* answer = nullptr;
    UClass* caller = E::ClassBuilder(u"/Script/Vek.TestStateCaller", nullptr).finish();
    E::FunctionBuilder(caller, u"GetCharacterState").ret(E::Prop::Object(u"")).body([](UObject*, E::Parms& p) {
        p.set<UObject*>(u"ReturnValue", answer);
    }).finish();
    E::FunctionBuilder(caller, u"GetAbilitySystemComponent").ret(E::Prop::Object(u"")).body([](UObject*, E::Parms& p) {
        p.set<UObject*>(u"ReturnValue", answer);
    }).finish();
    UObject* called = NewObject<UObject>(State, caller);
    answer = State;
    EXPECT_EQ(find_character_state(called), State);
    // Both getters now return the component, so the "state" that is found is the component itself
    // and the answer has to come from the pawn's own getter.
    answer = Component;
    EXPECT_EQ(find_ability_system_component(called), Component) << "the pawn's own component";
    answer = nullptr;
    EXPECT_EQ(find_ability_system_component(called), nullptr);
}

// The effect calls check the game function's layout before they call it: its parameter block
// within the limit and every parameter present; the values written are the documented ones.
TEST_F(AbilitySystem, EffectCallsCheckTheFunctionLayoutAndWriteTheirValues) {
    // The function bodies record here what they were given. Statics keep their values between
    // cases, so the counter and the values a refusal must leave at zero are reset in each round.
    static int calls = 0;
    static float level = 0;
    static int32 stacks = 0;
    static UObject* instigator = nullptr;
    // Parameters that are absent are not read (the case without them refuses before the call).
    const auto applied = [](UObject*, E::Parms& p) {
        ++calls;
        level = p.get<float>(u"Level");
    };
    const auto removed = [](UObject*, E::Parms& p) {
        ++calls;
        stacks = p.get<int32>(u"StacksToRemove");
        instigator = p.get<UObject*>(u"InstigatorAbilitySystemComponent");
    };
    const auto guilded = [](UObject*, E::Parms&) { ++calls; };
    // The two faults are kept apart: the oversized case has every parameter, and the case with a
    // missing parameter stays within the limit, so each refusal has one cause.
    struct Case {
        const char* what;
        bool pad;         // a parameter block past the limit
        bool all_params;  // every parameter the call writes
        bool ok;
    };
    const Case cases[] = {
        {"as declared", false, true, true},
        {"a parameter block past the limit", true, true, false},
        {"a parameter missing", false, false, false},
    };
    UClass* militia = resolve_prefixed_class(u"GE_Guild_Militia", true);
    ASSERT_NE(militia, nullptr);
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Gives TestEffectTargetA, B and C: the classes of earlier cases still exist, so each case
        // needs a path of its own.
        const std::u16string name = u"/Script/Vek.TestEffectTarget" + std::u16string(1, static_cast<char16_t>(u'A' + n++));
        UClass* cls = E::ClassBuilder(name, nullptr).finish();
        E::FunctionBuilder apply(cls, u"BP_ApplyGameplayEffectToSelf");
        apply.param(E::Prop::Class(u"GameplayEffectClass"));
        if (c.all_params) apply.param(E::Prop::Float(u"Level"));
        // The three functions have different limits, so each pad is sized for its own. The sums
        // leave out alignment: an int64 after 8 + 4 bytes may start at 16, which makes 520 instead
        // of 516, over 512 either way.
        if (c.pad) apply.param(E::Prop::Dim(E::Prop::Int64(u"Pad"), 63));  // 8 + 4 + 504 > 512
        apply.body(applied).finish();
        E::FunctionBuilder remove(cls, u"RemoveActiveGameplayEffectBySourceEffect");
        remove.param(E::Prop::Class(u"GameplayEffect")).param(E::Prop::Object(u"InstigatorAbilitySystemComponent"));
        if (c.all_params) remove.param(E::Prop::Int(u"StacksToRemove"));
        if (c.pad) remove.param(E::Prop::Dim(E::Prop::Int64(u"Pad"), 31));  // 8 + 8 + 4 + 248 > 256
        remove.body(removed).finish();
        E::FunctionBuilder guild(cls, u"SetTrueGuild");
        // In the case with the missing parameter this function takes none at all.
        if (c.all_params) guild.param(E::Prop::Class(u"GuildEffectClass"));
        if (c.pad) guild.param(E::Prop::Dim(E::Prop::Int64(u"Pad"), 16));  // 8 + 128 > 128
        guild.body(guilded).finish();
        UObject* target = NewObject<UObject>(State, cls);
        calls = 0;
        level = 0;
        stacks = 0;
        EXPECT_EQ(apply_gameplay_effect_to_self(target, militia), c.ok);
        EXPECT_EQ(remove_gameplay_effect_by_source(target, militia), c.ok);
        EXPECT_EQ(set_true_guild(target, militia), c.ok);
        // One call for each of the three functions when the layout fits. A refusal has to come
        // before the game function runs, so the count stays 0 then.
        EXPECT_EQ(calls, c.ok ? 3 : 0) << "refused without a call";
        if (!c.ok) continue;
        EXPECT_EQ(level, 1.0f);
        EXPECT_EQ(stacks, -1) << "every stack";
        EXPECT_EQ(instigator, nullptr);
    }
}

// The character state, the pawn and the component property all lead to the same component, and a
// null pawn leads to none.
TEST_F(AbilitySystem, LookupsEffectsAndTheTrueGuild) {
    EXPECT_EQ(find_character_state(Pawn), State);
    EXPECT_EQ(find_ability_system_component(Pawn), Component);
    EXPECT_EQ(find_pawn_ability_system_component(Pawn), Component);
    EXPECT_EQ(read_ability_system_component_property(State), Component);
    EXPECT_EQ(find_ability_system_component(nullptr), nullptr);

    UClass* militia = resolve_prefixed_class(u"GE_Guild_Militia", true);
    ASSERT_NE(militia, nullptr);
    EXPECT_TRUE(apply_gameplay_effect_to_self(Component, militia));
    // Applying the same class twice gives two active entries, so that the single removal below has
    // more than one to take away.
    EXPECT_TRUE(apply_gameplay_effect_to_self(Component, militia));
    EXPECT_EQ(active_effects(), 2);
    EXPECT_TRUE(remove_gameplay_effect_by_source(Component, militia));  // every stack
    EXPECT_EQ(active_effects(), 0);
    EXPECT_FALSE(apply_gameplay_effect_to_self(Component, nullptr));
    EXPECT_FALSE(apply_gameplay_effect_to_self(State, militia)) << "no such function on the character state";
    EXPECT_FALSE(remove_gameplay_effect_by_source(nullptr, militia));

    EXPECT_TRUE(set_true_guild(State, militia));
    EXPECT_EQ(E::fields(State).get<UObject*>(u"m_TrueGuildEffect"), militia);
    // Null means different things here: set_true_guild takes it as a value and clears the member,
    // while apply_gameplay_effect_to_self refuses it because there would be nothing to apply.
    EXPECT_TRUE(set_true_guild(State, nullptr)) << "a null class is the guild \"none\"";
    EXPECT_EQ(E::fields(State).get<UObject*>(u"m_TrueGuildEffect"), nullptr);
    EXPECT_FALSE(set_true_guild(nullptr, militia));
}

// Gone objects get no call and give nothing; a call that fails is a failure.
TEST_F(AbilitySystem, GoneObjectsAndFailedCallsGiveNothing) {
    UClass* militia = resolve_prefixed_class(u"GE_Guild_Militia", true);
    ASSERT_NE(militia, nullptr);
    UFunction* apply = Component->GetFunctionByNameInChain(u"BP_ApplyGameplayEffectToSelf");
    // The function is found and its layout fits, so this false comes from the call itself. The
    // mode is set back afterwards so that later refusals cannot be put down to it.
    apply->SetFailureMode(EFunctionFailure::Throw);
    EXPECT_FALSE(apply_gameplay_effect_to_self(Component, militia)) << "the call failed";
    apply->SetFailureMode(EFunctionFailure::None);
    // Marked as garbage but not collected, so the pointer can still be examined; the calls have to
    // check the mark and not only for null.
    UClass* gone = E::ClassBuilder(u"/Script/Vek.GE_TestGone", militia).finish();
    gone->MarkAsGarbage();
    UFunction* remove = Component->GetFunctionByNameInChain(u"RemoveActiveGameplayEffectBySourceEffect");
    UFunction* guild = State->GetFunctionByNameInChain(u"SetTrueGuild");
    // Taken after the failed call above, so that one is part of the baseline. Equal counts at the
    // end prove that no game function was entered with a gone object, which the false results
    // alone would not show.
    const uint64 applies = apply->GetCallCount(), removes = remove->GetCallCount(), guilds = guild->GetCallCount();
    EXPECT_FALSE(remove_gameplay_effect_by_source(Component, gone));
    Component->MarkAsGarbage();
    State->MarkAsGarbage();
    EXPECT_FALSE(apply_gameplay_effect_to_self(Component, militia));
    EXPECT_FALSE(set_true_guild(State, militia));
    EXPECT_EQ(apply->GetCallCount(), applies);
    EXPECT_EQ(remove->GetCallCount(), removes);
    EXPECT_EQ(guild->GetCallCount(), guilds);
}

// A gone pawn has no character state and no ability system, though both still are.
TEST_F(AbilitySystem, AGonePawnHasNoStateAndNoAbilitySystem) {
    // Only the pawn is marked. Its members still point to a live state and component, so the
    // lookup has to stop at the pawn and not follow them.
    Pawn->MarkAsGarbage();
    EXPECT_EQ(find_character_state(Pawn), nullptr);
    EXPECT_EQ(find_ability_system_component(Pawn), nullptr);
}

// The server's guild "none" clears the character's true guild.
TEST_F(AbilitySystem, TheGuildNoneClearsTheTrueGuild) {
    VekTest::NeutralSessionServices services;
    ServerSession session(services);
    // A guild is set first, as otherwise the null member checked below could have been null from
    // the start.
    ASSERT_TRUE(set_true_guild(State, resolve_prefixed_class(u"GE_Guild_Militia", true)));
    // Guild id 0 is "none". It reaches the character as a null effect class, and the session's
    // progression ends up with the same id.
    EXPECT_TRUE(apply_set_guild_mutation(session, Pawn, 0));
    EXPECT_EQ(E::fields(State).get<UObject*>(u"m_TrueGuildEffect"), nullptr);
    EXPECT_EQ(session.progression.guildId, 0);
}

// The answer has two parts: ok says whether the question could be asked at all, has whether the
// tag is present. A known tag the character lacks gives ok without has; an unknown tag or an
// object that is no component gives no ok.
TEST_F(AbilitySystem, LooseTagsAndAttributes) {
    EXPECT_TRUE(has_gameplay_tag_exact(Component, u"Skill.Riding").ok);
    EXPECT_FALSE(has_gameplay_tag_exact(Component, u"Skill.Riding").has);
    // The call takes no tag name: true adds Skill.Riding and false removes it. State.RidingBlocked
    // is not set along with it.
    EXPECT_TRUE(set_loose_gameplay_tag(Component, true));
    EXPECT_TRUE(has_gameplay_tag_exact(Component, u"Skill.Riding").has);
    EXPECT_FALSE(has_gameplay_tag_exact(Component, u"State.RidingBlocked").has);
    EXPECT_TRUE(set_loose_gameplay_tag(Component, false));
    EXPECT_FALSE(has_gameplay_tag_exact(Component, u"Skill.Riding").has);
    EXPECT_FALSE(has_gameplay_tag_exact(Component, u"No.Such.Tag.Name").ok) << "a tag the game never named";
    EXPECT_FALSE(has_gameplay_tag_exact(Pawn, u"Skill.Riding").ok) << "not a component";

    // The sets are picked by name from the component's array of spawned attribute sets; a set the
    // character does not have gives null.
    UObject* health = find_array_object_by_name(Component, u"SpawnedAttributes", u"AttributeSet_Health");
    UObject* armor = find_array_object_by_name(Component, u"SpawnedAttributes", u"AttributeSet_Armor");
    ASSERT_NE(health, nullptr);
    ASSERT_NE(armor, nullptr);
    EXPECT_EQ(find_array_object_by_name(Component, u"SpawnedAttributes", u"AttributeSet_Oxygen"), nullptr);
    EXPECT_EQ(read_attribute_current_value(health, u"Health"), 100.0f);
    // Changed behind the reader's back: the second read returns 55.5 from the same set object, so
    // the value is read afresh and not remembered.
    VekSim::set_attribute_current_value(Component, u"Health", 55.5f);
    EXPECT_EQ(read_attribute_current_value(health, u"Health"), 55.5f);
    EXPECT_EQ(read_attribute_current_value(armor, u"Resistance_Edge"), 5.0f);
    // The component does have a Health attribute, but in another set; the read looks only at the
    // set it is given.
    EXPECT_EQ(read_attribute_current_value(armor, u"Health"), std::nullopt);
    // A 4-byte property is no attribute.
    UObject* effect = VekSim::find_class(u"/Script/GameplayAbilities.GameplayEffect")->GetDefaultObject();
    EXPECT_EQ(read_attribute_current_value(effect, u"DurationMagnitude"), std::nullopt);
}

}  // namespace
