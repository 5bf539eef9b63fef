// The local character's ability system as the door code reads it: the close-door evidence and the
// native-close bridge, the scan of ability specs for trigger stores, and the store discovery file.
#include <set>

#include <nlohmann/json.hpp>

#include "common/sha256.hpp"
#include "mod/world/mechanisms/mechanism_engine.hpp"
#include "mod/world/mechanisms/reflected_value_json.hpp"
#include "sim/content/content.hpp"
#include "sim/content/door_content.hpp"
#include "sim/content/lever_content.hpp"
#include "tests/mod/world/mechanism_peer.hpp"
#include "tests/mod/world/world_fixture.hpp"

namespace VekTest {
namespace {

using VekMP::MechanismIntent;
using VekMP::MechanismState;

// Goes into the third column of the catalog row written by the native-close test, after the path
// hash and the path.
constexpr const char* kMechanismAbilitiesDoorClass = "/game/interactiveobjects/doors/io_xt_door.io_xt_door_c";
// A door montage that is not the close montage. Playing it shows that the evidence compares the
// exact montage and does not accept just any door animation.
constexpr const char16_t* kOpenMontage =
    u"/Game/AnimLibrary/Humanoid/Man/Actions/Door/Man_OpenDoor_Left_Montage.Man_OpenDoor_Left_Montage";

// Nothing is folded here, so callers pass the name in lower case already: "door_a" gives
// "/game/maps/simmap.simmap:persistentlevel.door_a", although the actor itself is spawned as
// Door_A.
std::string mechanism_abilities_door_path(const std::string& name) { return "/game/maps/simmap.simmap:persistentlevel." + name; }
// Widens the path one char at a time before hashing, which is correct only while the names are
// plain ASCII.
std::uint64_t mechanism_abilities_door_id(const std::string& name) {
    const std::string path = mechanism_abilities_door_path(name);
    return VekMP::mechanism_id_of_path(std::u16string(path.begin(), path.end()));
}

// Each test starts from a fresh world with one pawn, two doors and an ability component holding
// two specs, the second of which carries the trigger instance. The helpers look the objects up
// again on each call, so they follow whatever pointers a test has changed. Tests that clear those
// pointers keep their own copies first.
class MechanismAbilities : public WorldPolicyFixture {
protected:
    // Door_A is the door the close ability is bound to in these tests. Door_B serves as the wrong
    // door or as a foreign owner.
    void SetUp() override {
        start(R"({"actors": [{"kind": "save", "name": "SaveData"},
          {"kind": "door", "name": "Door_A", "x": 100}, {"kind": "door", "name": "Door_B", "x": -100}]})");
        // A still clock: the stores' 3 ms dump budget would cut a write short on a loaded machine.
        VekMP::set_reflected_json_clock([] { return 0.0; });
        arm();
    }
    // The clock is installed through a free function, not through the fixture's own policy object,
    // so it has to be taken out here or it would stay in force for later tests.
    void TearDown() override {
        VekMP::set_reflected_json_clock({});
        WorldPolicyFixture::TearDown();
    }
    // Follows the character state's pointer. The anim instance holds a second pointer of its own
    // in m_AbilitySystemComponent, and the tests clear the two separately to see which one the
    // code under test reads. While the character state's pointer is null this returns null, and
    // specs() and add_empty_specs() cannot be used.
    UObject* component() {
        UObject* state = E::fields(World->pawn()).get<UObject*>(u"m_CharacterState");
        return E::fields(state).get<UObject*>(u"AbilitySystemComponent");
    }
    UObject* close_ability() { return E::fields(component()).get<UObject*>(u"SimDoorAbility"); }
    // A view onto the component's own memory, not a copy: what a test writes through it is what
    // the next scan reads.
    E::Parms spec_container() {
        return E::Parms(VekSim::find_struct(u"/Script/GameplayAbilities.GameplayAbilitySpecContainer"),
                        E::fields(component()).value_ptr(u"ActivatableAbilities"));
    }
    // The live array. Entries are addressed by hand as GetData() plus index times the struct size,
    // and adding specs may move the storage, so entry addresses must be worked out again after
    // add_empty_specs().
    FScriptArray& specs() { return spec_container().ref<FScriptArray>(u"Items"); }
    // Adds `n` inactive specs without instances.
    void add_empty_specs(int n) {
        UScriptStruct* spec = VekSim::find_struct(u"/Script/GameplayAbilities.GameplayAbilitySpec");
        // The element size has to be the spec struct's size, the same stride used to address
        // entries elsewhere. The world starts with two specs, so adding 98 gives 100.
        for (int i = 0; i < n; ++i) specs().Add(1, spec->GetStructureSize());
    }
    // Hands the fixture's Cursor to the search, which advances it. Repeated calls in one test
    // therefore continue the fallback scan, and a test that wants a scan from the first spec sets
    // Cursor to 0 first.
    bool evidence(const char16_t* door, std::string& reason) {
        return VekMP::Mech::find_close_door_evidence(World->pawn(), find_actor(door), Cursor, reason);
    }
    // Counts specs examined so far and is not reduced to an index: it grows past the length of the
    // list, and the search does the wrapping.
    std::uint64_t Cursor = 0;
};

// Each step changes one thing and then puts it back, so that a refusal can have only one cause.
// The reason text is checked as well as the result, because a refusal at the wrong stage would
// also return false.
TEST_F(MechanismAbilities, CloseEvidenceNamesTheFirstFailingStageOrTheMatch) {
    std::string reason;
    // No montage is playing yet, so the search stops at its first stage and has no path to print.
    EXPECT_FALSE(evidence(u"Door_A", reason));
    EXPECT_EQ(reason, "not-current-close montage=<invalid>");

    // Another montage playing: whatever the abilities hold.
    VekSim::begin_door_close_ability(World->pawn(), find_actor(u"Door_A"));
    E::register_asset(kOpenMontage, VekSim::find_class(u"/Script/Engine.AnimMontage"));
    E::Parms info(VekSim::find_struct(u"/Script/GameplayAbilities.GameplayAbilityLocalAnimMontage"),
                  E::fields(component()).value_ptr(u"LocalAnimMontageInfo"));
    // Kept both to restore the playing montage and to serve as the back-link target for the
    // montage task further down.
    UObject* close_montage = info.get<UObject*>(u"AnimMontage");
    info.set<UObject*>(u"AnimMontage", E::load_asset(kOpenMontage));
    EXPECT_FALSE(evidence(u"Door_A", reason));
    EXPECT_EQ(reason, "not-current-close montage=/game/animlibrary/humanoid/man/actions/door/man_opendoor_left_montage.man_opendoor_left_montage");
    // Without this each later check would stop at the montage stage and not reach the abilities.
    info.set<UObject*>(u"AnimMontage", close_montage);

    EXPECT_TRUE(evidence(u"Door_A", reason));
    EXPECT_EQ(reason, "direct/weak-registry-ok");

    // Bound to the other door: the direct candidate is examined, then the fallback scan.
    EXPECT_FALSE(evidence(u"Door_B", reason));
    EXPECT_NE(reason.find("direct/weak-registry-ok candidate="), std::string::npos) << reason;
    // Only sameDoor is 0 while the other two flags are 1, so the door alone is what refuses the
    // candidate.
    EXPECT_NE(reason.find("target=strong-ok sameDoor=0 notEnded=1 montageBacklink=1"), std::string::npos) << reason;

    // An ended ability is refused in both modes.
    E::fields(close_ability()).set_bool(u"m_AbilityEnded", true);
    EXPECT_FALSE(evidence(u"Door_A", reason));
    EXPECT_NE(reason.find("sameDoor=1 notEnded=0 montageBacklink=1"), std::string::npos) << reason;
    E::fields(close_ability()).set_bool(u"m_AbilityEnded", false);

    // The back-link through the ability's montage task, then none at all.
    UObject* task = NewObject(close_ability(), VekSim::find_class(u"/Script/Vek.AbilityTask_PlayMontage_Extended"));
    // The task is created inside the ability and points at the playing montage. CurrentMontage is
    // cleared below, so the task is the only link left when the evidence is expected to hold.
    E::fields(task).set<UObject*>(u"MontageToPlay", close_montage);
    E::fields(close_ability()).set<UObject*>(u"m_CharMontageTask_Door", task);
    E::fields(close_ability()).set<UObject*>(u"CurrentMontage", nullptr);
    EXPECT_TRUE(evidence(u"Door_A", reason));
    E::fields(close_ability()).set<UObject*>(u"m_CharMontageTask_Door", nullptr);
    EXPECT_FALSE(evidence(u"Door_A", reason));
    EXPECT_NE(reason.find("montageBacklink=0"), std::string::npos) << reason;

    // Not the animating ability: refused directly, found by the ability entry scan.
    E::fields(close_ability()).set<UObject*>(u"CurrentMontage", close_montage);
    // With the weak pointer empty the direct mode has no candidate at all. The ability is still
    // active in the spec list, so the fallback has to find it there.
    info.ref<FWeakObjectPtr>(u"AnimatingAbility").Reset();
    EXPECT_TRUE(evidence(u"Door_A", reason));
    // rfind with position 0 can match only at the start, so this is a prefix test; the candidate's
    // details after it are left open.
    EXPECT_EQ(reason.rfind("active-spec-fallback direct=weak-null/stale candidate=", 0), 0u) << reason;

    // No ability system on the character's anim instance.
    UObject* anim = E::fields(E::fields(World->pawn()).get<UObject*>(u"Mesh")).get<UObject*>(u"AnimScriptInstance");
    // The character state still points at the component, yet the evidence is refused: the search
    // takes the component from the anim instance of the pawn's mesh and does not fall back to the
    // character state.
    E::fields(anim).set<UObject*>(u"m_AbilitySystemComponent", nullptr);
    EXPECT_FALSE(evidence(u"Door_A", reason));
    EXPECT_EQ(reason, "no-local-ASC");
}

// The weak pointer is empty and the ability has ended, so neither mode can match. Each call then
// runs on until its own bound, which is what the cursor shows.
TEST_F(MechanismAbilities, TheFallbackScanIsBoundedAndContinuesWhereItStopped) {
    VekSim::begin_door_close_ability(World->pawn(), find_actor(u"Door_A"));
    E::Parms info(VekSim::find_struct(u"/Script/GameplayAbilities.GameplayAbilityLocalAnimMontage"),
                  E::fields(component()).value_ptr(u"LocalAnimMontageInfo"));
    info.ref<FWeakObjectPtr>(u"AnimatingAbility").Reset();
    E::fields(close_ability()).set_bool(u"m_AbilityEnded", true);
    add_empty_specs(98);  // 100 specs
    std::string reason;
    std::uint64_t before = 0;
    // A call may examine as little as one spec but no more than 32. Five calls can reach 5 * 32 =
    // 160, enough to pass the 100 specs and show the wrap.
    for (int call = 0; call < 5; ++call) {
        EXPECT_FALSE(evidence(u"Door_A", reason));
        EXPECT_GE(Cursor, before + 1);
        EXPECT_LE(Cursor, before + 32) << "at most 32 specs a call";
        before = Cursor;
    }
    EXPECT_GT(Cursor, 100u) << "the cursor wraps around the list";

    // 100 + 925 = 1025. The list is now refused for its length, and the reason names the count in
    // place of a candidate.
    add_empty_specs(925);  // 1025 specs
    EXPECT_FALSE(evidence(u"Door_A", reason));
    EXPECT_EQ(reason, "direct/weak-null/stale fallback/spec-count-bounds");
}

// The audit line doubles as the report under test: it gives the number of specs and the number of
// trigger stores held. It is written again only when its text changes, so the steps below alter a
// number before they look at the last line.
TEST_F(MechanismAbilities, TheSpecScanRegistersTriggerInstancesOfTheComponentAndReportsOnChange) {
    Policy.scan_local_ability_specs(World->pawn());
    // The second scan finds the same two specs and the same trigger, so it must add neither an
    // audit line nor a second store.
    Policy.scan_local_ability_specs(World->pawn());
    const auto lines = audit();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "mechanism-store-v1 ASC: scanning local ASC specs=2 retained trigger instances=1"), 1);
    std::size_t triggers = 0;
    for (const auto& store : Policy.mech.stores) triggers += store.kind == 3 ? 1 : 0;
    EXPECT_EQ(triggers, 1u);

    // A pooled trigger (not inside the component) is not taken.
    Policy.mech.stores.clear();
    // The outer is the pawn, not the component. It replaces the real trigger in the second spec,
    // so ownership is the only thing that can keep the store list free of kind 3.
    UObject* pooled = NewObject(World->pawn(), VekSim::find_class(u"/Script/Vek.GameplayAbilityTrigger"));
    UScriptStruct* spec = VekSim::find_struct(u"/Script/GameplayAbilities.GameplayAbilitySpec");
    // The second spec starts one struct size after the first.
    E::Parms second(spec, static_cast<uint8*>(specs().GetData()) + spec->GetStructureSize());
    static_cast<UObject**>(second.ref<FScriptArray>(u"NonReplicatedInstances").GetData())[0] = pooled;
    Policy.scan_local_ability_specs(World->pawn());
    for (const auto& store : Policy.mech.stores) EXPECT_NE(store.kind, 3);
    EXPECT_EQ(audit().back(), "mechanism-store-v1 ASC: scanning local ASC specs=2 retained trigger instances=0");

    // 2 + 1998 = 2000, over the limit, so the report names the count and scans nothing.
    add_empty_specs(1998);
    Policy.scan_local_ability_specs(World->pawn());
    EXPECT_EQ(audit().back(), "mechanism-store-v1 ASC: spec count unavailable/out of bounds: 2000");
}

// With more than 64 specs a scan examines at most 64 and the next one continues where it stopped:
// a trigger in spec 70 of 100 is found by a later scan, never by the first.
TEST_F(MechanismAbilities, TheSpecScanContinuesPastSixtyFourSpecs) {
    UScriptStruct* spec = VekSim::find_struct(u"/Script/GameplayAbilities.GameplayAbilitySpec");
    // Works out the entry's address on each call, so it stays right after the array has grown. The
    // reference it returns points into the live entry.
    const auto instances = [&](int index) -> FScriptArray& {
        E::Parms at(spec, static_cast<uint8*>(specs().GetData()) + static_cast<std::size_t>(index) * spec->GetStructureSize());
        return at.ref<FScriptArray>(u"NonReplicatedInstances");
    };
    add_empty_specs(98);  // 100 specs; the trigger moves from spec 1 to spec 70
    UObject* trigger = static_cast<UObject**>(instances(1).GetData())[0];
    ASSERT_NE(trigger, nullptr);
    // The trigger must be gone from spec 1, or the first scan would already find it there.
    instances(1).Empty();
    instances(70).Add(1, sizeof(UObject*));
    static_cast<UObject**>(instances(70).GetData())[0] = trigger;
    const auto triggers = [&] {
        std::size_t n = 0;
        for (const auto& store : Policy.mech.stores) n += store.kind == 3 ? 1 : 0;
        return n;
    };
    // Forget what was registered while the world was starting and begin at spec 0. The first scan
    // can then reach index 63 at most, short of index 70.
    Policy.mech.stores.clear();
    Policy.store_scan_cursor = 0;
    Policy.scan_local_ability_specs(World->pawn());
    EXPECT_LE(Policy.store_scan_cursor, 64u);
    EXPECT_EQ(triggers(), 0u) << "spec 70 is past the first scan";
    // A scan may stop before 64 specs, so the loop allows up to 20 scans and ends as soon as the
    // trigger is found. Each scan is held to the bound on its own.
    for (int scan = 0; scan < 20 && triggers() == 0; ++scan) {
        const std::uint64_t before = Policy.store_scan_cursor;
        Policy.scan_local_ability_specs(World->pawn());
        EXPECT_LE(Policy.store_scan_cursor - before, 64u);
    }
    EXPECT_EQ(triggers(), 1u);
    // The cursor counts examined specs. Index 70 is the 71st, so a cursor above 70 shows that the
    // scan got there by moving forward from where it stopped.
    EXPECT_GT(Policy.store_scan_cursor, 70u);
    EXPECT_EQ(audit().back(), "mechanism-store-v1 ASC: scanning local ASC specs=100 retained trigger instances=1");
}

// The back-link of an ability to the close montage (its door task or one of at most 32 active
// montage tasks, each inside the ability), and the candidate rules of the two modes.
TEST_F(MechanismAbilities, TheBackLinkAndTheCandidateRulesOfEachMode) {
    VekSim::begin_door_close_ability(World->pawn(), find_actor(u"Door_A"));
    UObject* ability = close_ability();
    auto a = E::fields(ability);
    UObject* montage = a.get<UObject*>(u"CurrentMontage");
    // The ability's own montage field would be a link by itself, so it is cleared until the task
    // cases are done.
    a.set<UObject*>(u"CurrentMontage", nullptr);
    UClass* task_class = VekSim::find_class(u"/Script/Vek.AbilityTask_PlayMontage_Extended");
    // Has the same MontageToPlay field but does not derive from the montage task class, so a check
    // that only looked for the field would wrongly accept it.
    UClass* other_class =
        E::ClassBuilder(u"/Script/Test.OtherMontageTask", UObject::StaticClass()).add(E::Prop::Object(u"MontageToPlay", nullptr)).finish();
    // The montage is right in each task made here. Only the outer or the class can therefore make
    // a case fail.
    const auto task = [&](UObject* outer, UClass* cls) {
        UObject* t = NewObject(outer, cls);
        E::fields(t).set<UObject*>(u"MontageToPlay", montage);
        return t;
    };
    UObject* inside = task(ability, task_class);
    UObject* outside = task(World->pawn(), task_class);
    UObject* other = task(ability, other_class);
    // Puts the real task last, behind null entries. Nulls count towards the bound: 31 nulls plus
    // the task are 32 entries and link, 32 nulls plus the task are 33 and do not.
    const auto with_filler = [&](std::size_t nulls, UObject* last) {
        std::vector<UObject*> tasks(nulls, nullptr);
        tasks.push_back(last);
        return tasks;
    };
    struct Case {
        const char* what;
        UObject* door_task;
        std::vector<UObject*> active;
        bool linked;
    };
    const Case cases[] = {{"door task", inside, {}, true},
                          {"door task outside the ability", outside, {}, false},
                          {"active task", nullptr, {inside}, true},
                          {"active task outside the ability", nullptr, {outside}, false},
                          {"active task of another class", nullptr, {other}, false},
                          {"32 active tasks", nullptr, with_filler(31, inside), true},
                          {"33 active tasks", nullptr, with_filler(32, inside), false}};
    for (const Case& c : cases) {
        a.set<UObject*>(u"m_CharMontageTask_Door", c.door_task);
        auto& tasks = a.ref<FScriptArray>(u"ActiveTasks");
        // The list is rebuilt for each case, so that no task of an earlier case can supply the
        // link.
        tasks.Empty();
        tasks.Add(static_cast<int32>(c.active.size()), sizeof(UObject*));
        for (std::size_t i = 0; i < c.active.size(); ++i) static_cast<UObject**>(tasks.GetData())[i] = c.active[i];
        EXPECT_EQ(VekMP::Mech::has_montage_backlink(ability, montage), c.linked) << c.what;
    }
    // From here on the link comes from CurrentMontage again, and no leftover task can help a
    // candidate.
    a.ref<FScriptArray>(u"ActiveTasks").Empty();
    a.set<UObject*>(u"m_CharMontageTask_Door", nullptr);
    a.set<UObject*>(u"CurrentMontage", montage);

    using VekMP::Mech::CloseEvidenceMode;
    // The search holds the montage, the door, the component and the animating ability. The last is
    // what the direct mode compares with, and it is swapped for another object below.
    VekMP::Mech::CloseEvidenceSearch search{montage, find_actor(u"Door_A"), component(), ability};
    // A marker text, so that a candidate refused before anything is described can be told from one
    // that was examined and refused.
    std::string candidate = "untouched";
    // An object of another class with the same fields is no candidate and leaves the text.
    UClass* look_alike = E::ClassBuilder(u"/Script/Test.LookAlikeAbility", UObject::StaticClass())
                             .add(E::Prop::Object(u"m_InteractiveActor", nullptr))
                             .add(E::Prop::Bool(u"m_AbilityEnded"))
                             .add(E::Prop::Object(u"CurrentMontage", nullptr))
                             .finish();
    // Created inside the component, with the right door and the right montage, so only its class
    // can rule it out.
    UObject* fake = NewObject(component(), look_alike);
    E::fields(fake).set<UObject*>(u"m_InteractiveActor", find_actor(u"Door_A"));
    E::fields(fake).set<UObject*>(u"CurrentMontage", montage);
    EXPECT_FALSE(VekMP::Mech::match_close_door_candidate(fake, CloseEvidenceMode::fallback, search, candidate));
    EXPECT_EQ(candidate, "untouched");
    EXPECT_TRUE(VekMP::Mech::match_close_door_candidate(ability, CloseEvidenceMode::direct, search, candidate)) << candidate;
    // An ability outside the ability system: not taken directly even as the animating one, taken by the scan.
    UObject* stray = NewObject(World->pawn(), ability->GetClassPrivate());
    E::fields(stray).set<UObject*>(u"m_InteractiveActor", find_actor(u"Door_A"));
    E::fields(stray).set<UObject*>(u"CurrentMontage", montage);
    E::fields(stray).set_bool(u"m_AbilityEnded", false);
    search.animating = stray;
    EXPECT_FALSE(VekMP::Mech::match_close_door_candidate(stray, CloseEvidenceMode::direct, search, candidate));
    EXPECT_TRUE(VekMP::Mech::match_close_door_candidate(stray, CloseEvidenceMode::fallback, search, candidate)) << candidate;
    // The opposite case: this ability is inside the component and matched directly before, but
    // search.animating now names the other one.
    EXPECT_FALSE(VekMP::Mech::match_close_door_candidate(ability, CloseEvidenceMode::direct, search, candidate)) << "not the animating one";

    // The character's mesh and anim instance must be its own.
    UObject* pawn = World->pawn();
    UObject* mesh = E::fields(pawn).get<UObject*>(u"Mesh");
    UObject* anim = E::fields(mesh).get<UObject*>(u"AnimScriptInstance");
    // The foreign mesh and its anim instance lead to the real component, so following the pointers
    // alone would succeed. Only the check of who owns each object can refuse them.
    UObject* foreign_mesh = NewObject(find_actor(u"Door_B"), mesh->GetClassPrivate());
    UObject* foreign_anim = NewObject(foreign_mesh, anim->GetClassPrivate());
    E::fields(foreign_anim).set<UObject*>(u"m_AbilitySystemComponent", component());
    E::fields(foreign_mesh).set<UObject*>(u"AnimScriptInstance", foreign_anim);
    std::string reason;
    E::fields(pawn).set<UObject*>(u"Mesh", foreign_mesh);
    EXPECT_FALSE(evidence(u"Door_A", reason));
    EXPECT_EQ(reason, "no-local-ASC") << "a mesh of another actor";
    // The pawn has its own mesh back, and now that mesh points at an anim instance created inside
    // the foreign one. This tests the second ownership check by itself.
    E::fields(pawn).set<UObject*>(u"Mesh", mesh);
    E::fields(mesh).set<UObject*>(u"AnimScriptInstance", foreign_anim);
    EXPECT_FALSE(evidence(u"Door_A", reason));
    EXPECT_EQ(reason, "no-local-ASC") << "an anim instance of another mesh";
    E::fields(mesh).set<UObject*>(u"AnimScriptInstance", anim);
    // With both pointers restored the evidence holds again, which shows that the two refusals came
    // from the swaps and not from some other change in this test.
    EXPECT_TRUE(evidence(u"Door_A", reason)) << reason;
}

// The scan of ability entries starts at the cursor, looks only at active entries and skips an
// instance list of more than eight.
TEST_F(MechanismAbilities, TheFallbackScanStartsAtTheCursorAndTakesOnlyActiveEntries) {
    VekSim::begin_door_close_ability(World->pawn(), find_actor(u"Door_A"));
    E::Parms info(VekSim::find_struct(u"/Script/GameplayAbilities.GameplayAbilityLocalAnimMontage"),
                  E::fields(component()).value_ptr(u"LocalAnimMontageInfo"));
    // Shuts off the direct mode, so a match can come only from the spec list.
    info.ref<FWeakObjectPtr>(u"AnimatingAbility").Reset();
    UObject* ability = close_ability();
    add_empty_specs(98);  // 100 specs; the close ability moves to spec 70
    UScriptStruct* spec = VekSim::find_struct(u"/Script/GameplayAbilities.GameplayAbilitySpec");
    const auto entry = [&](int index) {
        return E::Parms(spec, static_cast<uint8*>(specs().GetData()) + static_cast<std::size_t>(index) * spec->GetStructureSize());
    };
    // The ability is taken out of whichever entry holds it. If a second reference stayed in one of
    // the first specs, the first call would find it and the cursor test would mean nothing.
    for (int i = 0; i < 100; ++i) {
        auto& instances = entry(i).ref<FScriptArray>(u"NonReplicatedInstances");
        for (int j = 0; j < instances.Num(); ++j) {
            if (static_cast<UObject**>(instances.GetData())[j] == ability) static_cast<UObject**>(instances.GetData())[j] = nullptr;
        }
    }
    // Rebuilds the instance list of spec 70 with the ability behind the given number of nulls, and
    // marks the entry active or not. The list length is nulls + 1.
    const auto place = [&](std::size_t nulls, bool active) {
        auto& instances = entry(70).ref<FScriptArray>(u"NonReplicatedInstances");
        instances.Empty();
        instances.Add(static_cast<int32>(nulls + 1), sizeof(UObject*));
        for (std::size_t i = 0; i < nulls; ++i) static_cast<UObject**>(instances.GetData())[i] = nullptr;
        static_cast<UObject**>(instances.GetData())[nulls] = ability;
        entry(70).set<uint8>(u"ActiveCount", active ? 1 : 0);
    };
    // Starts at spec 0 on each use. At 32 specs a call the third call covers indexes 64 to 95 and
    // so spec 70; the caller's 40 calls leave room for calls that stop earlier.
    const auto found_within = [&](int calls) {
        std::string reason;
        Cursor = 0;
        for (int call = 0; call < calls; ++call) {
            if (evidence(u"Door_A", reason)) return true;
        }
        return false;
    };
    struct Case {
        std::size_t nulls;
        bool active, found;
    };
    // Instance lists of 1 and 8 entries are read and one of 9 is skipped, although the ability is
    // in it. The last case has a good list in an entry that is not active.
    for (const Case& c : {Case{0, true, true}, Case{7, true, true}, Case{8, true, false}, Case{0, false, false}}) {
        place(c.nulls, c.active);
        EXPECT_FALSE(found_within(1)) << "spec 70 lies past the first call";
        EXPECT_EQ(found_within(40), c.found) << c.nulls << " " << c.active;
    }
}

// Without an ability system on the mesh, the player state's is used before the character
// state's; one of another world is not.
TEST_F(MechanismAbilities, TheSpecScanTakesThePlayerStatesComponentAndOnlyOfTheCurrentWorld) {
    UObject* pawn = World->pawn();
    UObject* anim = E::fields(E::fields(pawn).get<UObject*>(u"Mesh")).get<UObject*>(u"AnimScriptInstance");
    // Kept in a local because component() returns null once the character state's pointer is
    // cleared.
    UObject* asc = component();
    UObject* state = E::fields(pawn).get<UObject*>(u"m_CharacterState");
    // Uses the character state's class because that class has the AbilitySystemComponent field the
    // scan reads.
    UObject* player_state = NewObject(World->level(), state->GetClassPrivate(), FName(u"PlayerStateForTest"));
    E::fields(player_state).set<UObject*>(u"AbilitySystemComponent", asc);
    E::fields(pawn).set<UObject*>(u"PlayerState", player_state);
    E::fields(anim).set<UObject*>(u"m_AbilitySystemComponent", nullptr);
    E::fields(state).set<UObject*>(u"AbilitySystemComponent", nullptr);
    Policy.mech.stores.clear();
    Policy.scan_local_ability_specs(pawn);
    std::size_t triggers = 0;
    for (const auto& store : Policy.mech.stores) triggers += store.kind == 3 ? 1 : 0;
    EXPECT_EQ(triggers, 1u) << audit().back();
    // add_empty_specs() below goes through component(), which needs this pointer.
    E::fields(state).set<UObject*>(u"AbilitySystemComponent", asc);
    // Only the ability triggers are counted: a store of another kind is not.
    UClass* messages = E::ClassBuilder(u"/Script/Vek.SavedMessages", UObject::StaticClass()).finish();
    Policy.register_mechanism_store(NewObject(World->level(), messages, FName(u"Messages")), false);
    // One more spec changes the text of the report. With the same numbers as before no new line
    // would be written, and the last audit line would prove nothing.
    add_empty_specs(1);
    Policy.scan_local_ability_specs(pawn);
    EXPECT_EQ(audit().back(), "mechanism-store-v1 ASC: scanning local ASC specs=3 retained trigger instances=1");
    // 1024 entries are scanned, 1025 are not.
    add_empty_specs(1021);
    Policy.scan_local_ability_specs(pawn);
    EXPECT_EQ(audit().back(), "mechanism-store-v1 ASC: scanning local ASC specs=1024 retained trigger instances=1");
    add_empty_specs(1);
    Policy.scan_local_ability_specs(pawn);
    EXPECT_EQ(audit().back(), "mechanism-store-v1 ASC: spec count unavailable/out of bounds: 1025");
    // Cuts the list back to the two original specs by count alone; the added entries held no
    // instances.
    specs().ArrayNum = 2;
    E::fields(state).set<UObject*>(u"AbilitySystemComponent", asc);
    E::fields(pawn).set<UObject*>(u"PlayerState", nullptr);

    UObject* world = Policy.current_world;
    // Any object other than the component's world will do: the scan compares against current_world
    // and must refuse the component although it is otherwise complete.
    Policy.current_world = NewObject(World->level(), UObject::StaticClass(), FName(u"AnotherWorld"));
    Policy.scan_local_ability_specs(pawn);
    EXPECT_EQ(audit().back(), "mechanism-store-v1 ASC: ASC unavailable/current-world mismatch");
    Policy.current_world = world;
}

TEST_F(MechanismAbilities, TheStoreDiscoveryWritesEachStoreWithItsSchemaOnceAndStopsAtItsBounds) {
    const fs::path file = Folder / "mechanism-stores.jsonl";
    // 130 ticks of 50 ms are 6.5 s: long enough for a first write and one repeat after 5 s, too
    // short for a second repeat at 10 s.
    for (int i = 0; i < 130; ++i) tick(50);
    const auto lines = lines_of(read_file(file));
    ASSERT_FALSE(lines.empty());
    std::map<std::string, int> schemas, written;
    for (const auto& line : lines) {
        const auto json = nlohmann::json::parse(line);
        EXPECT_EQ(json["trace"], "mechanism-store-v1");
        // Lines are counted by object name, with and without a schema, so that a repeat can be
        // told from a first write.
        written[json["object"]]++;
        if (json.contains("schema")) schemas[json["object"]]++;
        if (json["kind"] != 3) {
            EXPECT_TRUE(json["triggerConfig"].is_null()) << line;
        } else {
            EXPECT_TRUE(json["triggerConfig"].is_object()) << line;
        }
    }
    // An unchanged store is written again after 5 s, with the next page and without the schema.
    const std::string trigger =
        "GameplayAbilityTrigger /Game/Maps/SimMap.SimMap:PersistentLevel.ThalozPlayerCharacter_0.CharacterState.AbilitySystem.GA_Trigger_Lever";
    EXPECT_EQ(written[trigger], 2) << read_file(file);
    EXPECT_EQ(schemas[trigger], 1);
    // The schema rule holds for each store that was written, not just for the trigger.
    for (const auto& [object, count] : schemas) EXPECT_EQ(count, 1) << object;

    // A trigger of another character is never written.
    Policy.reset_store_discovery();
    // Removed together with the reset, so that the lines read below were written after the
    // trigger's character was changed.
    fs::remove(file);
    UScriptStruct* spec = VekSim::find_struct(u"/Script/GameplayAbilities.GameplayAbilitySpec");
    E::Parms second(spec, static_cast<uint8*>(specs().GetData()) + spec->GetStructureSize());
    UObject* instance = static_cast<UObject**>(second.ref<FScriptArray>(u"NonReplicatedInstances").GetData())[0];
    // The instance stays inside the local component and in its spec list. Only the m_Character
    // field now names something other than the local pawn.
    E::fields(instance).set<UObject*>(u"m_Character", find_actor(u"Door_A"));
    for (int i = 0; i < 40; ++i) tick(50);
    for (const auto& line : lines_of(read_file(file))) EXPECT_NE(nlohmann::json::parse(line)["kind"], 3) << line;
}

// One pass per 250 ms, every store in turn, none in dry run; 512 lines; a file at 16 MiB (its size
// read once) or a line that would pass it stops the discovery until its state is reset.
TEST_F(MechanismAbilities, TheStoreDiscoveryIsPacedAndStopsAtItsLineAndFileBounds) {
    const fs::path file = Folder / "mechanism-stores.jsonl";
    auto& d = Policy.mech.discovery;
    const auto lines = [&] { return lines_of(read_file(file)).size(); };
    Policy.reset_store_discovery();
    fs::remove(file);
    const std::uint64_t pass = d.pass;
    ticks(50);  // one second
    // A tick is 20 ms here, so 50 ticks give 1000 / 250 = 4 passes. One more or less is allowed
    // for where the first pass falls.
    EXPECT_NEAR(static_cast<double>(d.pass - pass), 4.0, 1.0);
    std::set<std::string> objects;
    for (const auto& line : lines_of(read_file(file))) objects.insert(nlohmann::json::parse(line)["object"].get<std::string>());
    EXPECT_EQ(objects.size(), Policy.mech.stores.size()) << "every store in turn";

    // A store of another kind carries no trigger configuration even with the field; one whose class
    // no longer gives its kind is not written; each line of a store has the next page.
    UClass* messages = E::ClassBuilder(u"/Script/Vek.SavedMessages", UObject::StaticClass()).finish();
    // Derives from the messages class, so it gets that class's kind, and adds the field that a
    // trigger would have. The field is set to an actor, so a null triggerConfig can only come from
    // the kind.
    UClass* with_extra = E::ClassBuilder(u"/Script/Test.MessagesWithExtra", messages).add(E::Prop::Object(u"m_TriggerExtraData", nullptr)).finish();
    UObject* store = NewObject(World->level(), with_extra, FName(u"Messages"));
    E::fields(store).set<UObject*>(u"m_TriggerExtraData", find_actor(u"Door_A"));
    UObject* changed = NewObject(World->level(), messages, FName(u"ChangedKind"));
    Policy.register_mechanism_store(store, false);
    Policy.register_mechanism_store(changed, false);
    // Must come straight after the registration, since it relies on the changed store being the
    // last in the list. The stored kind now disagrees with what the class gives.
    Policy.mech.stores.back().kind = 1;
    fs::remove(file);
    // 300 ticks of 25 ms are 7.5 s, so a store gets its first line and one repeat after 5 s. That
    // is the two lines expected below.
    ticks(300, 25);  // 7.5 s
    std::map<std::string, std::vector<std::uint64_t>> pages;
    for (const auto& line : lines_of(read_file(file))) {
        const auto json = nlohmann::json::parse(line);
        pages[json["object"].get<std::string>()].push_back(json["pageSequence"].get<std::uint64_t>());
        if (json["kind"] != 3) EXPECT_TRUE(json["triggerConfig"].is_null()) << line;
        EXPECT_EQ(json["object"].get<std::string>().find("ChangedKind"), std::string::npos) << line;
    }
    ASSERT_EQ(pages["MessagesWithExtra /Game/Maps/SimMap.SimMap:PersistentLevel.Messages"].size(), 2u) << read_file(file);
    for (const auto& [object, seen] : pages) {
        for (std::size_t i = 1; i < seen.size(); ++i) EXPECT_GT(seen[i], seen[i - 1]) << object;
    }
    Policy.reset_store_discovery();
    fs::remove(file);
    // 20 ticks are 0.4 s, enough for at least one pass, so the file has lines again before they
    // are counted.
    ticks(20);

    // The pass counter itself has to stand still. Looking at the file alone would not tell a
    // skipped pass from one that found nothing due.
    Policy.settings.dry_run = true;
    const std::size_t before = lines();
    const std::uint64_t dry = d.pass;
    ticks(50);
    EXPECT_EQ(d.pass, dry) << "dry run";
    Policy.settings.dry_run = false;

    // Leaves room for a single line, without writing 511 of them first.
    d.line_count = 511;
    // Makes the stores due at once. Otherwise the 5 s repeat time could hold lines back, and the
    // line bound would not be what stops them.
    for (auto& store : Policy.mech.stores) store.last_write_ms = -1e9;  // due again
    ticks(100);
    EXPECT_EQ(lines(), before + 1) << "the 512th line, then none";

    // A file of 16 MiB: its size is read once, and nothing more is written.
    Policy.reset_store_discovery();
    std::ofstream(file, std::ios::binary | std::ios::trunc) << std::string(16u * 1024 * 1024, 'x');
    ticks(50);
    EXPECT_EQ(fs::file_size(file), 16u * 1024 * 1024);
    // A file just under the bound: a line that would pass it stops the discovery.
    Policy.reset_store_discovery();
    // Ten bytes of room are fewer than any store line needs, so the file must keep its exact size
    // and not receive part of a line.
    fs::resize_file(file, 16u * 1024 * 1024 - 10);
    ticks(50);
    EXPECT_EQ(fs::file_size(file), 16u * 1024 * 1024 - 10);
    // Stopping is recorded by setting the line count to its limit of 512, although no line was
    // written. The same count then keeps later passes from writing.
    EXPECT_EQ(d.line_count, 512u);
    Policy.reset_store_discovery();
    fs::remove(file);

    // Without any store the line is written once.
    Policy.reset_store_discovery();
    // Takes the component away from both the anim instance and the character state, so the ability
    // scan can supply no trigger store.
    E::fields(E::fields(E::fields(World->pawn()).get<UObject*>(u"Mesh")).get<UObject*>(u"AnimScriptInstance"))
        .set<UObject*>(u"m_AbilitySystemComponent", nullptr);
    E::fields(E::fields(World->pawn()).get<UObject*>(u"m_CharacterState")).set<UObject*>(u"AbilitySystemComponent", nullptr);
    // One second covers several passes, so a count of one shows that the notice is not repeated on
    // each of them.
    ticks(50);
    const auto audit_lines = audit();
    EXPECT_EQ(std::count(audit_lines.begin(), audit_lines.end(),
                         "mechanism-store-v1: no matching stores discovered; NOT an empty native state"),
              1);
}

// At most six stores of one kind are kept; a store of another kind still finds room.
TEST_F(MechanismAbilities, StoresOfOneKindStopAtSix) {
    Policy.mech.stores.clear();
    UClass* triggers = VekSim::find_class(u"/Script/Vek.GameplayAbilityTrigger");
    // Seven different objects of one kind, so the seventh is turned away by the limit and not as a
    // duplicate.
    for (int i = 0; i < 7; ++i) Policy.register_mechanism_store(NewObject(World->pawn(), triggers), true);
    std::size_t of_kind = 0;
    for (const auto& store : Policy.mech.stores) of_kind += store.kind == 3 ? 1 : 0;
    EXPECT_EQ(of_kind, 6u);
    // Brings the total to seven, which shows that the limit of six applies to a kind and not to
    // the whole list.
    Policy.register_mechanism_store(VekSim::interactive_subsystem(World->world()), false);
    EXPECT_EQ(Policy.mech.stores.size(), 7u);
    EXPECT_EQ(Policy.mech.stores.back().kind, 0);
}

TEST_F(MechanismAbilities, AnEmptyReportFolderWritesTheStoreFileInTheWorkingDirectory) {
    // The working directory belongs to the whole process, so it is saved here and put back at the
    // end for the tests that follow.
    const fs::path here = fs::current_path();
    fs::create_directories(Folder / "cwd");
    fs::current_path(Folder / "cwd");
    Policy.report_folder.clear();
    Policy.reset_store_discovery();
    for (int i = 0; i < 20; ++i) tick(50);
    // Checked while the directory is still changed, so Folder has to be an absolute path. This is
    // an EXPECT and not an ASSERT, so that a failure still reaches the line that restores the
    // directory.
    EXPECT_TRUE(fs::exists(Folder / "cwd" / "mechanism-stores.jsonl"));
    fs::current_path(here);
}

// The local player closes a door another player opened: the close montage's ability is the
// evidence, and the close goes to the server as a step from 1 to 0.
TEST_F(MechanismAbilities, ANativeCloseOfADoorAnotherPlayerOpenedIsBridgedIntoAnIntent) {
    const std::string path = mechanism_abilities_door_path("door_a");
    // The row begins with the first 16 hex digits of the path's SHA-256. The stream is a
    // temporary, so the file is flushed and closed at the end of this statement, before the
    // catalog is loaded.
    std::ofstream(Folder / "mechanism-catalog.tsv") << VekMP::sha256_hex_of_string(path).substr(0, 16) + "\t" + path + "\t" +
                                                            kMechanismAbilitiesDoorClass + "\t0\t0\t0\t1\n";
    Policy.load_mechanism_catalog();
    std::vector<MechanismIntent> sent;
    // Stands in for the network: each 52-byte message is decoded and kept, and true is returned to
    // the policy.
    Policy.mechanism_intent_sender = [&](const std::uint8_t* message) {
        MechanismIntent intent;
        VekTest::decode_mechanism_intent(message, 52, intent);
        sent.push_back(intent);
        return true;
    };
    Policy.reset_for_new_world(Policy.current_world);
    arm();
    // The 7 here is the epoch that the state message below carries.
    Policy.begin_mechanism_session(7, 1);
    MechanismState opened;
    opened.epoch = 7;
    // Revision 1 with step 1 of 2 is the open door. The source player is 2, so the opening does
    // not come from the local player.
    opened.mechanism_id = mechanism_abilities_door_id("door_a");
    opened.revision = 1;
    opened.step = 1;
    opened.step_count = 2;
    opened.source_player = 2;
    opened.accepted = 1;
    const auto bytes = VekTest::encode_mechanism_state(opened);
    Policy.apply_mechanism_state_message(bytes.data(), bytes.size(), 0);
    const std::string id = std::to_string(mechanism_abilities_door_id("door_a"));
    // Applying the state takes some ticks. The loop waits until the record shows revision 1,
    // because the close can be a step from 1 to 0 only once the open step is in place.
    for (int i = 0; i < 400 && Policy.mech.records.at(mechanism_abilities_door_id("door_a")).applied_revision != 1; ++i) tick();
    ASSERT_EQ(Policy.mech.records.at(mechanism_abilities_door_id("door_a")).applied_revision, 1u) << read_file(Folder / "world-policy-audit.log");

    // The game asks the door component for its step, which still says closed; the mod's post-hook
    // on that query (this policy-only test stands in for it) gives the open step the door shows.
    UFunction* query = VekSim::find_class(u"/Script/Vek.DoorInteractiveComponent")->FindFunctionByNameInChain(FName(u"GetCurrentStep", FNAME_Find));
    ASSERT_NE(query, nullptr);
    // The query's result is read and replaced as an int32 in its parameter block. It is
    // overwritten only when the policy returns a step; otherwise the door's own answer stands.
    const int32 hook = query->RegisterPostHook([this](RC::Unreal::UnrealScriptFunctionCallableContext& call, void*) {
        if (const auto step = Policy.override_door_current_step(call.Context, call.GetParams<int32>())) call.GetParams<int32>() = *step;
    });
    const bool used = VekSim::use_door_by(find_actor(u"Door_A"), World->pawn());
    // Removed before the assertion on purpose: ASSERT_TRUE leaves the test at once, and a hook
    // still registered would hold a pointer to a fixture that no longer exists.
    query->UnregisterHook(hook);
    ASSERT_TRUE(used);
    for (int i = 0; i < 30 && sent.empty(); ++i) tick();
    const auto lines = audit();
    // The evidence matched in direct mode, so the ability was found as the animating one and the
    // fallback scan was not needed.
    EXPECT_NE(std::find(lines.begin(), lines.end(), "door-sync105 close-evidence id=" + id + " match=1 direct/weak-registry-ok"), lines.end())
        << read_file(Folder / "world-policy-audit.log");
    EXPECT_NE(std::find(lines.begin(), lines.end(), "door-sync105 native-close bridge id=" + id), lines.end());
    ASSERT_FALSE(sent.empty());
    // From 1 to 0 although the door component itself says closed: the step before the close comes
    // from the shared state, not from the component.
    EXPECT_EQ(sent[0].from_step, 1);
    EXPECT_EQ(sent[0].to_step, 0);
}

}  // namespace
}  // namespace VekTest

namespace VekTest {
namespace {

// A store whose line would pass 256 KiB is not written: the discovery stops there.
TEST_F(MechanismAbilities, AStoreLineOverItsBoundStopsTheDiscovery) {
    const fs::path file = Folder / "mechanism-stores.jsonl";
    UClass* messages = E::ClassBuilder(u"/Script/Vek.SavedMessages", UObject::StaticClass()).finish();
    // A schema of 128 properties named with 2200 characters each: a line of about 290 KB.
    E::ClassBuilder big(u"/Script/Test.BigMessages", messages);
    // Two letters after the P keep the names different: i = 27 gives "PBB", i = 127 gives "PXE".
    // The names alone come to 128 * 2203 = 281,984 characters, already over the bound of 262,144
    // bytes.
    for (int i = 0; i < 128; ++i) big.add(E::Prop::Int(u"P" + std::u16string(1, static_cast<char16_t>(u'A' + i % 26)) + std::u16string(1, static_cast<char16_t>(u'A' + i / 26)) + std::u16string(2200, u'x')));
    UObject* store = NewObject(World->level(), big.finish(), FName(u"BigStore"));
    Policy.reset_store_discovery();
    fs::remove(file);
    Policy.register_mechanism_store(store, false);
    ticks(100);
    // Other stores may have been written before the big one came up, so the file need not be
    // empty. What counts is that no line is over the bound and none names the big store.
    for (const auto& line : lines_of(read_file(file))) {
        EXPECT_LE(line.size(), 262144u);
        EXPECT_EQ(line.find("BigStore"), std::string::npos) << line.size();
    }
    // As with the file bound, the stop shows as a line count set to 512, far more than the lines
    // written in these two seconds.
    EXPECT_EQ(Policy.mech.discovery.line_count, 512u) << "stopped";
}

}  // namespace
}  // namespace VekTest
