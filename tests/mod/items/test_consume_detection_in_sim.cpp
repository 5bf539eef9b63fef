// Consumption detection against the simulated game's ability system: the ability, task and montage
// readers on a running quick consume (exact identity, ambiguity, stages, montage mismatches), the
// hand evidence readers, and the detection pass of the capture (what it follows, the probe lines
// and their repeat rule, the fallback when the known tasks are too many, the authority binding).
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "mod/engine/engine_objects.hpp"
#include "mod/items/catalogue/item_catalogue.hpp"
#include "mod/items/local/consume_readers.hpp"
#include "mod/local/consume_detection.hpp"
#include "modhost/script_set.hpp"
#include "sim/content/content.hpp"
#include "sim/content/local_ranged_magic.hpp"
#include "sim/sim_world.hpp"

using namespace RC::Unreal;
using namespace VekMP;
namespace E = RC::Unreal::Engine;

namespace {

// Item ids are computed from their catalogue keys when the program starts, so the expectations
// follow the catalogue's own mapping instead of repeating numbers. The matching item classes come
// from item_class(), and a test passes when a reader turns such a class back into the same id.
const std::uint32_t kApple = item_id_of_key("itfo_apple");
const std::uint32_t kBeer = item_id_of_key("itfo_potion_beer");
// The readers sort montages into numbered categories. In these tests this montage gives category 1
// and the drink montage below gives 4, so pairing an item with the other path is how a mismatch
// between item and animation is made.
constexpr const char16_t* kFood = u"/Game/AnimLibrary/Humanoid/Man/Actions/Consume/A_Man_ConsumeFood_Montage.A_Man_ConsumeFood_Montage";
constexpr const char16_t* kDrink =
    u"/Game/AnimLibrary/Humanoid/Man/Actions/Consume/A_Man_Consume_Drink_Montage.A_Man_Consume_Drink_Montage";

// Reads one object property by its name. Calls are nested to follow a chain, as in pawn, then
// m_CharacterState, then AbilitySystemComponent. The pointer returned is borrowed from the
// simulated world.
UObject* object_of(UObject* owner, const char16_t* name) { return E::fields(owner).get<UObject*>(name); }

// Replaces the whole content of a reflected object array in place, which is how the tests decide
// what the readers find in ActiveTasks or KnownTasks. Null values are stored as given, and the
// order of the list matters because the later entries count as the newer tasks.
void set_objects(UObject* owner, const char16_t* array, std::vector<UObject*> values) {
    auto& list = E::fields(owner).ref<FScriptArray>(array);
    list.Empty();
    for (UObject* value : values) {
        // Add returns the index of the new element and may move the storage, so the data pointer
        // is fetched again after it on each round. The element size has to stay that of a pointer,
        // since the script array knows nothing of its element type.
        const int32 at = list.Add(1, sizeof(UObject*));
        static_cast<UObject**>(list.GetData())[at] = value;
    }
}

// Gives each test its own simulated world and follows one consumption through it. consume() starts
// an ability and stores its instance and tasks, the tests then bend single properties of those
// objects, and either call a reader with context() or run a whole pass with detect(). State,
// Tracking, Authority and Local live as long as the test, so successive passes build on each
// other, and what the pass logs is gathered in Lines.
class ConsumeDetectionInSim : public ::testing::Test {
protected:
    // The map is loaded before the pawn is read, and the ability system is reached through the
    // pawn's character state, the same link that a later test cuts to make the ability system
    // disappear.
    void SetUp() override {
        World = std::make_unique<VekSim::SimWorld>(VekSim::WorldOptions{5, 1});
        World->load_map();
        Pawn = World->pawn();
        Asc = object_of(object_of(Pawn, u"m_CharacterState"), u"AbilitySystemComponent");
        // The readers are handed the classes they should recognise instead of looking them up
        // themselves. That lets a test copy this set and put another class in place of one of
        // them, as the test with the ability class without flags does.
        Classes.montage_task = VekSim::find_class(u"/Script/Vek.AbilityTask_PlayMontage_Extended");
        Classes.consume_task = VekSim::find_class(u"/Script/Vek.AbilityTask_ConsumeItem");
        Classes.quick = VekSim::find_class(u"/Script/Vek.GameplayAbilityConsumeQuick");
        Classes.eat = VekSim::find_class(u"/Script/Vek.GameplayAbilityEatItem");
        // The line arrives as a string view, so it is copied into an owned string: the text behind
        // the view need not outlive the call. The lambda holds the fixture's address, which is
        // valid for as long as Local is.
        Local.log = [this](std::string_view line) { Lines.emplace_back(line); };
    }
    // Any name other than apple gives code 21, which the tests use as the beer.
    UClass* item_class(const char16_t* name) { return VekSim::item_class_of_code(name == std::u16string_view(u"apple") ? 20 : 21); }
    // The game consumes `item` with `montage`; the hand shows it when `carried`.
    void consume(UClass* item, const char16_t* montage, bool carried = true) {
        // With carried false the hands are left as they are, not emptied. A test that needs empty
        // hands after an earlier carried consume has to clear m_EquippedItem itself, or the old
        // item still serves as evidence.
        if (carried) {
            UObject* carry = object_of(Pawn, u"m_CarryComponent");
            UObject* visual = NewObject(carry, VekSim::find_class(u"/Script/Vek.ItemVisual"));
            E::fields(visual).set<UObject*>(u"Item", item);
            E::fields(carry).set<UObject*>(u"m_EquippedItem", visual);
        }
        VekSim::begin_consume_ability(Pawn, item, E::load_asset(montage));
        // The ability and its tasks are read back from the ability system after the start. Entry 0
        // of ActiveTasks is the montage task and entry 1 the consume task, and much of this file
        // relies on that order. After the ability is ended and started again, the three pointers
        // refer to the new objects.
        Instance = object_of(Asc, u"SimConsumeAbility");
        const auto& tasks = E::fields(Instance).ref<FScriptArray>(u"ActiveTasks");
        MontageTask = static_cast<UObject**>(tasks.GetData())[0];
        ConsumeTask = static_cast<UObject**>(tasks.GetData())[1];
    }
    // Builds a context with empty reason and detail. A reader keeps the first reason it finds in
    // the context, so a test that checks a reason text takes a new context for that call instead
    // of reusing one that may already hold an earlier text.
    ConsumeReadContext context() { return ConsumeReadContext{Pawn, Asc, &Classes, {}, {}}; }
    // Stays null unless a test sets it. The spec probe test puts an object here to choose which
    // ability system the probe line describes.
    UObject* AnimInstance = nullptr;
    // Runs one pass at the time now, in milliseconds. No real time passes, so the time rules are
    // tested by the numbers alone: 3000 and 6000 are exactly the 3 s of the repeat rule apart.
    void detect(std::uint64_t now) { detect_local_consumption(State, {Pawn, AnimInstance, Tracking, Authority, Local, now}); }
    // The same pass with another pawn, which may be null, while the followed task and the
    // remembered log texts carry over from the earlier passes.
    void detect_for(UObject* pawn, std::uint64_t now) { detect_local_consumption(State, {pawn, AnimInstance, Tracking, Authority, Local, now}); }
    // The hands carry `item` without any consumption running.
    void carry(UClass* item) {
        // Passing null stores a null visual, which empties the hands. Any other item gets a newly
        // made visual, so carrying the same item twice gives two different visual objects with one
        // item id.
        UObject* carry = object_of(Pawn, u"m_CarryComponent");
        UObject* visual = nullptr;
        if (item != nullptr) {
            visual = NewObject(carry, VekSim::find_class(u"/Script/Vek.ItemVisual"));
            E::fields(visual).set<UObject*>(u"Item", item);
        }
        E::fields(carry).set<UObject*>(u"m_EquippedItem", visual);
    }
    // Returns whole lines in the order they were logged, so a test can count them or compare the
    // full text.
    std::vector<std::string> lines_with(std::string_view part) const {
        std::vector<std::string> out;
        for (const auto& l : Lines)
            if (l.find(part) != std::string::npos) out.push_back(l);
        return out;
    }

    // Declared before the raw pointers and the detection records, so it is destroyed after them.
    // The object pointers below are borrowed from this world and are not released by the fixture.
    std::unique_ptr<VekSim::SimWorld> World;
    AActor* Pawn = nullptr;
    UObject* Asc = nullptr;
    UObject* Instance = nullptr;
    UObject* MontageTask = nullptr;
    UObject* ConsumeTask = nullptr;
    ConsumeClasses Classes;
    // The detection's own memory from one pass to the next. Tracking, below it, holds what is
    // being followed, and some tests overwrite that record by hand to put the next pass into a
    // chosen starting position.
    ConsumeDetectionState State;
    ConsumeTracking Tracking;
    ConsumeAuthorityRecord Authority;
    LocalConsumeContext Local;
    std::vector<std::string> Lines;
};

// Reads the same running consumption from three sides: from the ability, from its tasks and from
// the montage the ability system is playing. The sources agree on the apple but differ in the
// evidence they name and in how they form the handle, and these tests tell them apart by those
// texts.
TEST_F(ConsumeDetectionInSim, AbilityTaskAndMontageSourcesOfARunningQuickConsume) {
    consume(item_class(u"apple"), kFood);
    ConsumeReadContext c = context();
    auto ability = resolve_active_consume_ability(c, Instance, 2);
    ASSERT_TRUE(ability.has_value()) << c.reason << " " << c.detail;
    EXPECT_EQ(ability->rawItemId, kApple);
    EXPECT_EQ(ability->visual, 1);
    EXPECT_TRUE(ability->exactIdentity && ability->montageTask && ability->inventoryOwned);
    EXPECT_EQ(ability->itemEvidence, "ActiveTasks.KindOfItem.stage6");
    // When the ability's own montage task is accepted, its address is the handle of the
    // observation. If that task is refused, the handle is derived from the ability instead, as the
    // next test shows.
    EXPECT_EQ(ability->handle, static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(MontageTask)));

    auto task = inspect_consume_ability_task(Pawn, Asc, Classes, ConsumeTask);
    ASSERT_TRUE(task.has_value());
    EXPECT_EQ(task->source, "NativeAbilityTask_ConsumeItem");
    EXPECT_EQ(task->stage, 6);
    EXPECT_EQ(task->rawItemId, kApple);
    // The montage task yields its item from the hands, as the evidence text says, whereas the
    // consume task is identified through its own item. This is why emptying the hands further down
    // costs the montage task its item.
    auto montage_task = inspect_consume_ability_task(Pawn, Asc, Classes, MontageTask);
    ASSERT_TRUE(montage_task.has_value());
    EXPECT_TRUE(montage_task->montageTask);
    EXPECT_EQ(montage_task->itemEvidence, "m_EquippedItem.Item");

    ConsumeReadContext m = context();
    auto from_montage = resolve_consume_montage_from_asc(m);
    ASSERT_TRUE(from_montage.has_value()) << m.reason;
    EXPECT_EQ(from_montage->source, "NativeASC.LocalAnimMontageInfo");
    EXPECT_EQ(from_montage->rawItemId, kApple);
    // The montage record offers no task whose address could serve as the handle, so it is formed
    // from the ability's handle and the play instance id.
    EXPECT_EQ(from_montage->handle, derived_consume_handle(from_montage->abilityHandle, from_montage->playInstanceId));

    // An ability without its own carry component reads the character's; hands without the item leave
    // the montage task with the montage's category alone.
    E::fields(Instance).set<UObject*>(u"m_CarryComponent", nullptr);
    auto from_character = inspect_consume_ability_task(Pawn, Asc, Classes, MontageTask);
    ASSERT_TRUE(from_character.has_value());
    EXPECT_EQ(from_character->rawItemId, kApple);
    EXPECT_EQ(from_character->itemEvidence, "m_EquippedItem.Item");
    carry(nullptr);
    // The task is still recognised with empty hands. It reports item 0 and the evidence text for
    // presentation only, so a caller must not take a returned observation as proof that an item is
    // known.
    auto bare = inspect_consume_ability_task(Pawn, Asc, Classes, MontageTask);
    ASSERT_TRUE(bare.has_value());
    EXPECT_EQ(bare->rawItemId, 0u);
    EXPECT_EQ(bare->itemEvidence, "presentation-only");

    // A task that is not among the ability's active ones is not the ability's.
    EXPECT_EQ(ability_task_membership(Instance, ConsumeTask), 1);
    // The membership has three answers: 1 when the task is in the list, 2 when the list was read
    // and does not hold it, and 0 when nothing can be said. Taking the consume task off the list
    // changes 1 to 2, and the task reader then refuses it although none of the task's own fields
    // changed.
    set_objects(Instance, u"ActiveTasks", {MontageTask});
    EXPECT_EQ(ability_task_membership(Instance, ConsumeTask), 2);
    EXPECT_FALSE(inspect_consume_ability_task(Pawn, Asc, Classes, ConsumeTask).has_value());
    EXPECT_EQ(ability_task_membership(nullptr, ConsumeTask), 0);
}

// The ability's flags and its own montage task, and what the membership answers for lists it cannot
// trust.
TEST_F(ConsumeDetectionInSim, AbilityFlagsOwnerTaskAndMembership) {
    consume(item_class(u"apple"), kFood);
    ConsumeReadContext c = context();
    // The two flags are changed one at a time and put back in between, so each refusal has a
    // single cause.
    E::fields(Instance).set_bool(u"bIsActive", false);
    EXPECT_FALSE(resolve_active_consume_ability(c, Instance, 0).has_value()) << "not active";
    E::fields(Instance).set_bool(u"bIsActive", true);
    E::fields(Instance).set_bool(u"bIsAbilityEnding", true);
    EXPECT_FALSE(resolve_active_consume_ability(c, Instance, 0).has_value()) << "ending";
    E::fields(Instance).set_bool(u"bIsAbilityEnding", false);

    // The montage task of another ability, or one outside the active tasks, is not the owner task.
    E::fields(MontageTask).set<UObject*>(u"Ability", Pawn);
    auto other_ability = resolve_active_consume_ability(c, Instance, 0);
    ASSERT_TRUE(other_ability.has_value());
    EXPECT_FALSE(other_ability->montageTask);
    // The ability is still observed, but without an owner task its handle changes from the task's
    // address to one derived from the ability's handle and play id 0.
    EXPECT_EQ(other_ability->handle, derived_consume_handle(other_ability->abilityHandle, 0));
    // The back link is repaired before the list is changed, so the next refusal of the owner task
    // can come only from its absence in ActiveTasks.
    E::fields(MontageTask).set<UObject*>(u"Ability", Instance);
    set_objects(Instance, u"ActiveTasks", {ConsumeTask});
    auto outside = resolve_active_consume_ability(c, Instance, 0);
    ASSERT_TRUE(outside.has_value());
    EXPECT_FALSE(outside->montageTask);

    // Without a current montage the montage to play counts only from the ability's own task.
    E::fields(Instance).set<UObject*>(u"m_CurrentMontage", nullptr);
    // The ability can name its montage under either property, so both are cleared. ActiveTasks
    // still holds just the consume task at this point, which leaves no accepted montage task to
    // supply the montage and gives the text none.
    E::fields(Instance).set<UObject*>(u"CurrentMontage", nullptr);
    auto no_montage = resolve_active_consume_ability(c, Instance, 0);
    ASSERT_TRUE(no_montage.has_value());
    EXPECT_EQ(no_montage->montage, u"none");
    // Listing the montage task again is enough to bring the montage back, because the task's
    // montage to play now counts, while both montage properties of the ability are still null.
    set_objects(Instance, u"ActiveTasks", {MontageTask, ConsumeTask});
    EXPECT_NE(resolve_active_consume_ability(c, Instance, 0).value_or(ConsumableObservation{}).montage, u"none");

    // A second montage task of the ability that is not its own task is no source.
    UObject* second = NewObject(Instance, Classes.montage_task);
    // This task names the same ability, ability system and montage as the first one and is listed
    // among the active tasks. What it lacks is being the montage task the ability holds as its
    // own, so the refusal below rests on that alone.
    E::fields(second).set<UObject*>(u"Ability", Instance);
    E::fields(second).set<UObject*>(u"AbilitySystemComponent", Asc);
    E::fields(second).set<UObject*>(u"MontageToPlay", E::load_asset(kFood));
    set_objects(Instance, u"ActiveTasks", {MontageTask, ConsumeTask, second});
    EXPECT_TRUE(inspect_consume_ability_task(Pawn, Asc, Classes, MontageTask).has_value());
    EXPECT_FALSE(inspect_consume_ability_task(Pawn, Asc, Classes, second).has_value());

    // The list really contains a null entry here, yet asking for a null task answers 2. A plain
    // search for the pointer would answer 1.
    set_objects(Instance, u"ActiveTasks", {ConsumeTask, nullptr});
    EXPECT_EQ(ability_task_membership(Instance, nullptr), 2) << "no task is in no list";
    EXPECT_EQ(ability_task_membership(Pawn, ConsumeTask), 0) << "no ActiveTasks";
    // The wanted task fills the list from the first entry on, so a search that stopped at the
    // bound would still find it. The answer 0 shows that an oversized list is rejected as a whole.
    set_objects(Instance, u"ActiveTasks", std::vector<UObject*>(129, ConsumeTask));
    EXPECT_EQ(ability_task_membership(Instance, ConsumeTask), 0) << "more than 128 entries";
}

TEST_F(ConsumeDetectionInSim, ActiveTaskStagesAmbiguityAndMontageMismatch) {
    // Each row changes the consume task in one way and names what the two readers make of it. The
    // expected evidence also tells whether the identity is exact, so the table has no separate
    // column for that.
    struct Case {
        const char* what;
        std::uint8_t stage;
        int second_task;       // 0 none, 1 another of this ability, 2 one of another ability
        bool foreign_asc;      // the consume task names another ability system
        const char* evidence;  // of the ability source
        bool task_result;      // the task source's verdict on the consume task
    };
    // The readers accept different stages. The ability source takes the task's item at 6 and 8 but
    // not at 3 or 9, while the task source accepts the task at 3 and 6 but not at 8 or 9. A change
    // to one range must therefore not be carried over to the other.
    const Case cases[] = {
        {"stage 6", 6, 0, false, "ActiveTasks.KindOfItem.stage6", true},
        {"stage 8", 8, 0, false, "ActiveTasks.KindOfItem.stage8", false},
        {"stage 9", 9, 0, false, "m_EquippedItem.Item", false},
        {"stage 3", 3, 0, false, "m_EquippedItem.Item", true},
        {"two tasks", 6, 1, false, "m_EquippedItem.Item", true},
        {"a task of another ability beside", 6, 2, false, "ActiveTasks.KindOfItem.stage6", true},
        {"a task of another ability system", 6, 0, true, "m_EquippedItem.Item", false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        // Each row ends the previous consumption and starts a new one, so changes made to the old
        // tasks cannot reach the next row and the stored pointers refer to the tasks just created.
        VekSim::end_consume_ability(Pawn);
        consume(item_class(u"apple"), kFood);
        E::fields(ConsumeTask).set<uint8>(u"Stage", k.stage);
        if (k.foreign_asc) E::fields(ConsumeTask).set<UObject*>(u"AbilitySystemComponent", Pawn);
        // The extra task stands at stage 5 and is listed among the active tasks. It makes the item
        // ambiguous when it names this ability, but is passed over when its Ability points
        // elsewhere, even though it is in the same list.
        if (k.second_task != 0) {
            UObject* other = NewObject(Instance, Classes.consume_task);
            E::fields(other).set<UObject*>(u"Ability", k.second_task == 1 ? Instance : Pawn);
            E::fields(other).set<UObject*>(u"AbilitySystemComponent", Asc);
            E::fields(other).set<uint8>(u"Stage", 5);
            set_objects(Instance, u"ActiveTasks", {MontageTask, ConsumeTask, other});
        }
        ConsumeReadContext c = context();
        auto ability = resolve_active_consume_ability(c, Instance, 0);
        ASSERT_TRUE(ability.has_value());
        // Without an exact identity the carried item stands in (the ambiguity is then overwritten).
        EXPECT_EQ(ability->itemEvidence, k.evidence);
        // Searching backwards from position 0 tests whether the text begins with the prefix. For
        // the evidence with stage6 the result is 0 and the identity must be exact; for
        // m_EquippedItem.Item nothing is found and it must not be.
        EXPECT_EQ(ability->exactIdentity, std::string(k.evidence).rfind("ActiveTasks.KindOfItem", 0) == 0);
        EXPECT_EQ(inspect_consume_ability_task(Pawn, Asc, Classes, ConsumeTask).has_value(), k.task_result);
    }
    // Ambiguity shows when the hands carry nothing.
    VekSim::end_consume_ability(Pawn);
    // The last row left an apple in the hands, and consume() with carried false does not remove
    // it. Without this line the hand's item would replace the ambiguity the test wants to see.
    E::fields(object_of(Pawn, u"m_CarryComponent")).set<UObject*>(u"m_EquippedItem", nullptr);
    consume(item_class(u"apple"), kFood, false);
    UObject* other = NewObject(Instance, Classes.consume_task);
    E::fields(other).set<UObject*>(u"Ability", Instance);
    E::fields(other).set<UObject*>(u"AbilitySystemComponent", Asc);
    // Stage 4 counts as active beside the first task's stage 6. With two active tasks neither item
    // is chosen: the id stays 0, although the first task still names the apple.
    E::fields(other).set<uint8>(u"Stage", 4);
    set_objects(Instance, u"ActiveTasks", {MontageTask, ConsumeTask, other});
    ConsumeReadContext c = context();
    auto ability = resolve_active_consume_ability(c, Instance, 0);
    ASSERT_TRUE(ability.has_value()) << c.reason;
    EXPECT_EQ(ability->itemEvidence, "ActiveTasks.ambiguous");
    EXPECT_EQ(ability->rawItemId, 0u);
    EXPECT_FALSE(ability->exactIdentity);

    // A carried item that is no consumable is no evidence.
    VekSim::end_consume_ability(Pawn);
    consume(item_class(u"apple"), kFood);
    // At stage 3 the task gives the ability source no identity, so the result depends on the hands
    // alone. In the rows above, the apple in the hands stepped in at this stage; the rune and the
    // box do not.
    E::fields(ConsumeTask).set<uint8>(u"Stage", 3);
    carry(VekSim::find_class(u"/Script/Angelscript.ItAr_Rune_FireBall"));
    ConsumeReadContext r = context();
    auto rune = resolve_active_consume_ability(r, Instance, 0);
    ASSERT_TRUE(rune.has_value()) << r.reason;
    EXPECT_EQ(rune->itemEvidence, "ActiveTasks.no-active-consume-task");
    EXPECT_EQ(rune->rawItemId, 0u);
    UClass* box = VekSim::find_class(u"/Script/Angelscript.ItAI_Box");
    // Makes sure the box has an id, so that its rejection below comes from its kind and not from
    // an item the catalogue does not know.
    ASSERT_NE(catalog_item_id_of_object(box), 0u) << "a catalogued item";
    carry(box);
    ConsumeReadContext w = context();
    auto carried_box = resolve_active_consume_ability(w, Instance, 0);
    ASSERT_TRUE(carried_box.has_value()) << w.reason;
    EXPECT_EQ(carried_box->itemEvidence, "ActiveTasks.no-active-consume-task") << "a catalogued box is no consumable";
    EXPECT_EQ(carried_box->presentationItemId, 0u);

    // An apple with the drink montage: the item is dropped (ability, montage) or the task refused.
    VekSim::end_consume_ability(Pawn);
    consume(item_class(u"apple"), kDrink);
    ConsumeReadContext earlier = context();
    earlier.reason = "earlier";
    ASSERT_TRUE(resolve_active_consume_ability(earlier, Instance, 0).has_value());
    EXPECT_EQ(earlier.reason, "earlier") << "the first reason stays";
    // The context above already holds a reason and would hide the one expected here, so a new one
    // is used.
    ConsumeReadContext d = context();
    auto mismatched = resolve_active_consume_ability(d, Instance, 0);
    ASSERT_TRUE(mismatched.has_value());
    EXPECT_EQ(mismatched->rawItemId, 0u);
    // Montage and item are judged separately. The category 4 comes from the drink montage and
    // survives, while the apple, a food of category 1, is dropped and leaves id 0.
    EXPECT_EQ(mismatched->visual, 4) << "the montage's category stays";
    EXPECT_EQ(mismatched->itemEvidence, "m_EquippedItem.Item") << "the task's food is no candidate for a drink";
    EXPECT_EQ(d.reason, "active-consume-catalog-montage-mismatch");
    EXPECT_FALSE(inspect_consume_ability_task(Pawn, Asc, Classes, MontageTask).has_value());
    // The montage source acts like the ability source here: it still returns an observation
    // without the item and reports a reason text of its own. The task reader above returns nothing
    // for the same mismatch.
    ConsumeReadContext m = context();
    auto montage = resolve_consume_montage_from_asc(m);
    ASSERT_TRUE(montage.has_value());
    EXPECT_EQ(montage->rawItemId, 0u);
    EXPECT_EQ(m.reason, "native-consume-catalog-montage-mismatch");
}

// A montage no consume category names: the ability takes the classified current montage instead of
// its own; the montage source refuses it.
TEST_F(ConsumeDetectionInSim, AnUnclassifiedMontage) {
    // A real montage of the game that has nothing to do with consuming, so the refusal concerns
    // its category and not a missing asset.
    const char16_t* door = u"/Game/AnimLibrary/Humanoid/Man/Actions/Door/Man_CloseDoor_Left_Montage.Man_CloseDoor_Left_Montage";
    consume(item_class(u"apple"), door);
    ConsumeReadContext m = context();
    EXPECT_FALSE(resolve_consume_montage_from_asc(m).has_value());
    EXPECT_EQ(m.reason, "native-consume-montage-unclassified");

    UObject* food = E::load_asset(kFood);
    // The ability now has a montage with a known category under CurrentMontage. The observation
    // names this food montage and takes category 1 from it, so one unknown montage does not hide a
    // known one.
    E::fields(Instance).set<UObject*>(u"CurrentMontage", food);
    ConsumeReadContext c = context();
    auto ability = resolve_active_consume_ability(c, Instance, 0);
    ASSERT_TRUE(ability.has_value()) << c.reason;
    EXPECT_EQ(ability->montage, std::u16string(food->GetName()));
    EXPECT_EQ(ability->visual, 1);
}

// Eating an item from the world: its item is shown, never reported as one taken from the inventory.
TEST_F(ConsumeDetectionInSim, AnEatAbilityTakesTheWorldItemForPresentationOnly) {
    UClass* world_class = E::ClassBuilder(u"/Script/Vek.TestWorldItem", nullptr)
                              .add(E::Prop::Array(u"Tags", E::Prop::Object(u"", nullptr)))
                              .add(E::Prop::Object(u"m_WorldItemDefinition", nullptr))
                              .finish();
    UObject* world = NewObject(Pawn, world_class);
    E::fields(world).set<UObject*>(u"m_WorldItemDefinition", item_class(u"apple"));
    UObject* food = E::load_asset(kFood);
    // This ability is built by hand, without consume(), and has no tasks. What the reader reports
    // can therefore come only from its class, its flag, its montage and the actor it interacts
    // with.
    UObject* eat = NewObject(Asc, Classes.eat);
    E::fields(eat).set_bool(u"bIsActive", true);
    E::fields(eat).set<UObject*>(u"CurrentMontage", food);
    // The item is found by going from the ability to m_InteractiveActor and from there to
    // m_WorldItemDefinition. It ends up in presentationItemId, while rawItemId stays 0 because
    // nothing leaves the inventory. Code that removes or reports an inventory item must look at
    // the second field.
    E::fields(eat).set<UObject*>(u"m_InteractiveActor", world);
    ConsumeReadContext c = context();
    auto ability = resolve_active_consume_ability(c, eat, 0);
    ASSERT_TRUE(ability.has_value()) << c.reason;
    EXPECT_EQ(ability->rawItemId, 0u);
    EXPECT_EQ(ability->presentationItemId, kApple);
    EXPECT_EQ(ability->itemEvidence, "m_WorldItemDefinition");
    EXPECT_TRUE(ability->worldProvenance);

    // Eating with neither a world item nor a classified montage is still eating: a food.
    E::fields(eat).set<UObject*>(u"m_InteractiveActor", nullptr);
    E::fields(eat).set<UObject*>(u"CurrentMontage",
                                 E::load_asset(u"/Game/AnimLibrary/Humanoid/Man/Actions/Door/Man_CloseDoor_Left_Montage.Man_CloseDoor_Left_Montage"));
    ConsumeReadContext bare = context();
    auto unknown = resolve_active_consume_ability(bare, eat, 0);
    ASSERT_TRUE(unknown.has_value()) << bare.reason;
    // The category 1 follows from the ability's class, since the door montage has none. The item
    // id stays 0, so a known category does not imply a known item.
    EXPECT_EQ(unknown->visual, 1);
    EXPECT_EQ(unknown->presentationItemId, 0u);
    E::fields(eat).set<UObject*>(u"m_InteractiveActor", world);
    E::fields(eat).set<UObject*>(u"CurrentMontage", food);

    // This is a view of the ability system's own montage record, so the two writes below are what
    // the montage source reads. The ability is stored as a weak pointer, and it is what leads the
    // reader to the world item.
    E::Parms montage_info = VekSim::local_montage_info(Asc);
    montage_info.set<UObject*>(u"AnimMontage", food);
    montage_info.ref<FWeakObjectPtr>(u"AnimatingAbility") = eat;
    ConsumeReadContext m = context();
    auto from_montage = resolve_consume_montage_from_asc(m);
    ASSERT_TRUE(from_montage.has_value()) << m.reason;
    EXPECT_EQ(from_montage->rawItemId, 0u);
    EXPECT_EQ(from_montage->presentationItemId, kApple);
}

// A handle of 0 means that nothing is followed, so a derived one must not be 0. For the step with
// play id 0 and for three times the step with play id 2, the ability's handle comes back
// unchanged. The product wraps at 64 bits, which is well defined for unsigned numbers.
TEST(ConsumeHandles, ADerivedHandleIsNeverZero) {
    constexpr std::uint64_t kStep = 0x9E3779B97F4A7C15ull;
    EXPECT_EQ(derived_consume_handle(kStep, 0), kStep);
    EXPECT_EQ(derived_consume_handle(kStep * 3, 2), kStep * 3);
    EXPECT_NE(derived_consume_handle(kStep, 1), 0u);
}

TEST_F(ConsumeDetectionInSim, HandEvidenceSlotsAndAttachedVisuals) {
    // The readers find members by name, so this struct needs the names and types they ask for. Its
    // size is then taken from the finished struct wherever elements are addressed, not written as
    // a number.
    UScriptStruct* slot = E::StructBuilder(u"/Script/Vek.SlotInfo")
                              .add(E::Prop::Object(u"m_SlotVisual", nullptr))
                              .add(E::Prop::Object(u"m_SlotDef", nullptr))
                              .add(E::Prop::Byte(u"m_SlotInvType"))
                              .finish();
    UClass* carrier_class = E::ClassBuilder(u"/Script/Vek.TestHandCarrier", nullptr)
                                .add(E::Prop::Array(u"m_SlotsInfo", E::Prop::Struct(u"", slot)))
                                .add(E::Prop::Map(u"m_VisualAttachedItems", E::Prop::Byte(u""), E::Prop::Object(u"", nullptr)))
                                .finish();
    UClass* visual_class = VekSim::find_class(u"/Script/Vek.ItemVisual");
    // Makes a new visual on each call, so two hands can show the same item through two different
    // objects.
    const auto visual_of = [&](UObject* owner, UClass* item) {
        UObject* v = NewObject(owner, visual_class);
        E::fields(v).set<UObject*>(u"Item", item);
        return v;
    };
    UClass* apple = item_class(u"apple");
    UClass* beer = item_class(u"beer");
    UClass* cheese = VekSim::find_class(u"/Script/Angelscript.ItFo_Cheese");
    UClass* booze = VekSim::find_class(u"/Script/Angelscript.ItFo_Potion_Booze");
    // Rebuilds the slot list from nothing, so visuals of an earlier call are gone. The tests put
    // visuals at index 1 and 2, the two hands, and leave index 0 empty.
    const auto hands = [&](UObject* carrier, int count, std::vector<std::pair<int, UObject*>> shown) {
        auto& list = E::fields(carrier).ref<FScriptArray>(u"m_SlotsInfo");
        list.Empty();
        list.Add(count, slot->GetStructureSize());
        // Adding to a raw script array does not initialise the new elements. Clearing them makes
        // the slots without a visual read as null instead of leftover memory.
        std::memset(list.GetData(), 0, static_cast<std::size_t>(count * slot->GetStructureSize()));
        for (auto [index, visual] : shown) {
            E::Parms element(slot, static_cast<uint8*>(list.GetData()) + index * slot->GetStructureSize());
            element.set<UObject*>(u"m_SlotVisual", visual);
            element.set<uint8>(u"m_SlotInvType", 1);
        }
    };
    // Writes into the map through the helper, because its layout depends on the key and value
    // types of the property. The key is passed by address and must be a single byte like the map's
    // key. Using a key again replaces its visual.
    const auto attach = [&](UObject* carrier, std::uint8_t key, UObject* visual) {
        auto* map = CastField<FMapProperty>(carrier->GetPropertyByNameInChain(u"m_VisualAttachedItems"));
        FScriptMapHelper helper(map, map->ContainerPtrToValuePtr<void>(carrier));
        *reinterpret_cast<UObject**>(helper.FindOrAdd(&key)) = visual;
    };

    // One hand shows the apple: its item; the other hand shows the beer as well: nothing.
    UObject* carrier = NewObject(Pawn, carrier_class);
    hands(carrier, 3, {{1, visual_of(carrier, apple)}});
    auto found = read_attached_item_visuals(carrier, 1);
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->item, kApple);
    EXPECT_EQ(found->evidence, "m_SlotsInfo.m_SlotVisual.Item");
    EXPECT_FALSE(read_attached_item_visuals(carrier, 3).has_value()) << "a food is no potion";
    // The wanted category is applied before the count of different items. Apple and beer together
    // still give the apple when a food is asked for, whereas apple and cheese are two foods and
    // give nothing.
    hands(carrier, 3, {{1, visual_of(carrier, apple)}, {2, visual_of(carrier, beer)}});
    EXPECT_EQ(read_attached_item_visuals(carrier, 1).value_or(ConsumableEvidence{}).item, kApple) << "the drink is no food";
    hands(carrier, 3, {{1, visual_of(carrier, apple)}, {2, visual_of(carrier, cheese)}});
    EXPECT_FALSE(read_attached_item_visuals(carrier, 1).has_value()) << "two foods in the hands";
    // Ambiguity is about items, not about visuals: these are two separate objects that name one
    // item, and the answer stands.
    hands(carrier, 3, {{1, visual_of(carrier, beer)}, {2, visual_of(carrier, beer)}});
    EXPECT_TRUE(read_attached_item_visuals(carrier, 4).has_value()) << "the same item in both hands";

    // Two hand slots are too few: the attached visuals decide; the same item under 3 and 5
    // answers with key 5 and its visual.
    UObject* second = NewObject(Pawn, carrier_class);
    hands(second, 2, {{1, visual_of(second, apple)}});
    // Kept in a variable because the result must point at exactly this visual. The one under key 3
    // has the same item and would pass a check of the item id alone.
    UObject* under5 = visual_of(second, beer);
    attach(second, 3, visual_of(second, beer));
    attach(second, 5, under5);
    auto attached = read_attached_item_visuals(second, 4);
    ASSERT_TRUE(attached.has_value());
    EXPECT_EQ(attached->item, kBeer);
    EXPECT_EQ(attached->inventory_type, 5);
    EXPECT_EQ(attached->visual, make_weak_object_handle(under5));
    EXPECT_EQ(attached->evidence, "m_VisualAttachedItems.Item");
    EXPECT_EQ(read_attached_item_visuals(second, 1).value_or(ConsumableEvidence{}).item, 0u) << "no food attached";
    // A third visual under another key names a different drink. Now the attached visuals disagree
    // on the item, so the reader gives no answer rather than preferring one key.
    attach(second, 7, visual_of(second, booze));
    EXPECT_FALSE(read_attached_item_visuals(second, 4).has_value()) << "two drinks attached";
    EXPECT_FALSE(read_attached_item_visuals(nullptr, 1).has_value());
    EXPECT_FALSE(read_attached_item_visuals(second, 0).has_value());
}

TEST_F(ConsumeDetectionInSim, TheDetectionPassFollowsTheTaskLogsProbesAndBindsTheAction) {
    // Nothing consumed, nothing carried: no probe line, nothing followed.
    detect(1000);
    EXPECT_TRUE(Lines.empty());
    EXPECT_EQ(Tracking.handle, 0u);

    consume(item_class(u"beer"), kDrink);
    detect(2000);
    EXPECT_TRUE(Tracking.physicalCarry && Tracking.physicalConsumable);
    // Both tasks are known, and the pass follows the consume task rather than the montage task.
    // The handle is the task's address, so a new task object means a new handle even for the same
    // item.
    EXPECT_EQ(Tracking.handle, static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(ConsumeTask)));
    EXPECT_EQ(Tracking.itemId, kBeer);
    EXPECT_EQ(Tracking.source, "NativeAbilityTask_ConsumeItem");
    EXPECT_TRUE(Tracking.active);
    ASSERT_FALSE(Lines.empty());
    EXPECT_NE(Lines.back().find("event=task-observed"), std::string::npos) << Lines.back();

    // The consume action binds the detected item.
    Authority.consumableActionId = 12;
    // The item was identified at 2000. Binding at 2100 is 100 ms later and succeeds, while 2401 is
    // 401 ms later and just past the limit. The records below are fresh ones, so the earlier
    // binding cannot influence their results.
    EXPECT_TRUE(bind_consume_authority_item(Authority, Tracking, 2100, 12));
    EXPECT_EQ(Authority.authorityItemId, kBeer);
    ConsumeAuthorityRecord late;
    late.consumableActionId = 12;
    EXPECT_FALSE(bind_consume_authority_item(late, Tracking, 2401, 12)) << "identified more than 400 ms ago";
    ConsumeAuthorityRecord other;
    other.consumableActionId = 13;
    EXPECT_FALSE(bind_consume_authority_item(other, Tracking, 2100, 12)) << "not the authority's action";

    // A probe text is repeated only after 3 s.
    const auto probes = [this] {
        // Counts both kinds of probe line together. The checks compare this number before and
        // after a pass, so they do not depend on which of the two was written.
        std::size_t n = 0;
        for (const auto& l : Lines) n += l.find("event=asc-montage-probe") != std::string::npos || l.find("event=asc-spec-probe") != std::string::npos;
        return n;
    };
    // Takes the montage away from the ability and its task while the consumption goes on, which
    // changes what the probes have to say and so produces a new text.
    E::fields(Instance).set<UObject*>(u"CurrentMontage", nullptr);
    E::fields(Instance).set<UObject*>(u"m_CurrentMontage", nullptr);
    E::fields(MontageTask).set<UObject*>(u"MontageToPlay", nullptr);
    const std::size_t before = probes();
    detect(3000);
    const std::size_t first = probes();
    EXPECT_GT(first, before) << "the montage lost its back link";
    // The text was written at 3000. At 4000 only 1 s has passed and it is held back; at 6000
    // exactly 3 s have passed and it may be written again, so the limit itself already counts as
    // elapsed.
    detect(4000);
    EXPECT_EQ(probes(), first);
    detect(6000);
    EXPECT_GT(probes(), first);

    // More than 128 known tasks: the walk is skipped and the montage or ability entry decides.
    std::vector<UObject*> many(129, ConsumeTask);
    // The list holds nothing but the followed consume task, 129 times. If the walk took place it
    // would find that task, so the change of source proves that it was skipped.
    set_objects(Asc, u"KnownTasks", many);
    detect(7000);
    EXPECT_NE(Tracking.source, "NativeAbilityTask_ConsumeItem");
    EXPECT_EQ(Tracking.source, "NativeASC.ActivatableAbilities");

    // The consumption ends: the task is cleared.
    VekSim::end_consume_ability(Pawn);
    // The carried item is a property of the pawn's carry component and is cleared here separately,
    // so the last pass finds neither an ability nor an item in the hands.
    E::fields(object_of(Pawn, u"m_CarryComponent")).set<UObject*>(u"m_EquippedItem", nullptr);
    detect(8000);
    EXPECT_EQ(Tracking.handle, 0u);
    EXPECT_NE(Lines.back().find("event=task-clear"), std::string::npos) << Lines.back();
}

// The spec probe's line: only with an active consume entry or a carried consumable; its text
// again at once when it changed or after it was forgotten, else after 3 s.
TEST_F(ConsumeDetectionInSim, TheSpecProbeLineAndItsForgetRule) {
    // An animation instance that names an ability system without ability entries.
    UClass* bare = E::ClassBuilder(u"/Script/Vek.TestBareAbilitySystem", nullptr).finish();
    // The probe takes the ability system from the animation instance when there is one. Pointing
    // this property at different objects lets the test change the probe's result while the pawn
    // stays the same.
    UClass* anim = E::ClassBuilder(u"/Script/Vek.TestConsumeAnimInstance", nullptr).add(E::Prop::Object(u"m_AbilitySystemComponent")).finish();
    AnimInstance = NewObject(Pawn, anim);
    E::fields(AnimInstance).set<UObject*>(u"m_AbilitySystemComponent", NewObject(Pawn, bare));
    detect(1000);
    EXPECT_TRUE(lines_with("event=asc-spec-probe").empty()) << "nothing carried, no active consume";

    carry(item_class(u"apple"));
    detect(1100);
    // The whole line is compared, including spacing and field order. The count of -1 says that the
    // entries could not be read at all, which is different from a readable list with 0 entries,
    // and the candidate is the apple in the hands.
    const std::string missing = "event=asc-spec-probe result=activatable-abilities-property-missing specs=-1 activeNativeConsumeSpecs=0 "
                                "physicalConsumable=1 candidateItemId=" + std::to_string(kApple);
    ASSERT_EQ(lines_with("event=asc-spec-probe"), std::vector<std::string>{missing});
    detect(1200);
    EXPECT_EQ(lines_with("event=asc-spec-probe").size(), 1u) << "unchanged within 3 s";

    // The game's own ability system: another text, written at once.
    E::fields(AnimInstance).set<UObject*>(u"m_AbilitySystemComponent", Asc);
    // Only 200 ms after the first line, but the text differs, and the 3 s rule holds back just an
    // unchanged text.
    detect(1300);
    ASSERT_EQ(lines_with("event=asc-spec-probe").size(), 2u);
    EXPECT_NE(Lines.back().find("result=no-active-native-consume-spec specs="), std::string::npos) << Lines.back();

    // The hands empty: the text is forgotten; the same text comes back at once.
    carry(nullptr);
    detect(1400);
    EXPECT_EQ(lines_with("event=asc-spec-probe").size(), 2u);
    carry(item_class(u"apple"));
    detect(1500);
    EXPECT_EQ(lines_with("event=asc-spec-probe").size(), 3u) << "a forgotten text is new again";
}

// A dead pawn or a pawn without an ability system clears what the detection followed; 128 known
// tasks are still walked.
TEST_F(ConsumeDetectionInSim, WhatClearsTheFollowedTaskAndTheKnownTaskBound) {
    consume(item_class(u"beer"), kDrink);
    detect(2000);
    ASSERT_NE(Tracking.handle, 0u);
    // A null pawn must clear the carry flags too, not just the handle. Otherwise the record would
    // go on claiming that an item is in the hands of a pawn that is gone.
    detect_for(nullptr, 2100);
    EXPECT_EQ(Tracking.handle, 0u);
    EXPECT_FALSE(Tracking.physicalCarry || Tracking.physicalConsumable);

    // The consumption itself never stopped, so a pass with the real pawn follows it again. This
    // also sets up the next case, which needs a followed task to clear.
    detect(2200);
    ASSERT_NE(Tracking.handle, 0u);
    UObject* state = object_of(Pawn, u"m_CharacterState");
    // The ability system is reached through this object, so removing the link makes it unavailable
    // although it still exists. The saved pointer is put back so that the last case can run.
    E::fields(Pawn).set<UObject*>(u"m_CharacterState", nullptr);
    detect(2300);
    EXPECT_EQ(Tracking.handle, 0u) << "no ability system";
    E::fields(Pawn).set<UObject*>(u"m_CharacterState", state);

    set_objects(Asc, u"KnownTasks", std::vector<UObject*>(128, ConsumeTask));
    detect(2400);
    EXPECT_EQ(Tracking.source, "NativeAbilityTask_ConsumeItem") << "128 tasks are walked";
}

// The known-task walk: the newest consume task of the followed ability wins; a task of another
// ability is dropped while the ability entry names its own; a finishing task (stage 7) keeps the
// entry's candidate only when it is the followed task with its item.
TEST_F(ConsumeDetectionInSim, TheKnownTaskWalk) {
    consume(item_class(u"beer"), kDrink);
    // Builds a consume task at stage 6 with its item, but enters it in no list. The caller has to
    // add it to the ability's ActiveTasks, or the membership check refuses it, and to KnownTasks,
    // or the walk does not see it.
    const auto task_of = [&](UObject* ability, UClass* item) {
        UObject* task = NewObject(ability, Classes.consume_task);
        E::fields(task).set<UObject*>(u"Ability", ability);
        E::fields(task).set<UObject*>(u"AbilitySystemComponent", Asc);
        E::fields(task).set<uint8>(u"Stage", 6);
        E::fields(task).set<UObject*>(u"KindOfItem", item);
        return task;
    };
    // Turns an object's address into the form used for handles, so that Tracking.handle can be
    // compared with a task.
    const auto handle_of = [](UObject* o) { return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(o)); };

    // A second consume task of the same ability, newer: it is followed.
    UObject* newer = task_of(Instance, item_class(u"beer"));
    // The new task has to be in both lists, and its place at the end of KnownTasks is what makes
    // it the newest. Taking it out again in the next step sends the pass back to the first consume
    // task.
    set_objects(Instance, u"ActiveTasks", {MontageTask, ConsumeTask, newer});
    set_objects(Asc, u"KnownTasks", {MontageTask, ConsumeTask, newer});
    detect(2000);
    EXPECT_EQ(Tracking.handle, handle_of(newer)) << "the newest consume task";
    set_objects(Instance, u"ActiveTasks", {MontageTask, ConsumeTask});
    set_objects(Asc, u"KnownTasks", {MontageTask, ConsumeTask});
    detect(2100);
    ASSERT_EQ(Tracking.handle, handle_of(ConsumeTask));

    // Another active consume ability without an ability entry: its task is not followed.
    UObject* other = NewObject(Asc, Classes.quick);
    E::fields(other).set_bool(u"bIsActive", true);
    UObject* foreign = task_of(other, item_class(u"apple"));
    set_objects(other, u"ActiveTasks", {foreign});
    // The foreign task stands last and would win as the newest. It is a valid member of its own
    // active ability, so what rules it out is that the ability entry names another instance.
    set_objects(Asc, u"KnownTasks", {MontageTask, ConsumeTask, foreign});
    detect(2200);
    EXPECT_EQ(Tracking.handle, handle_of(ConsumeTask)) << "a task of another ability";
    set_objects(Asc, u"KnownTasks", {MontageTask, ConsumeTask});

    // Only the montage task known: it takes the ability entry's exact item.
    set_objects(Asc, u"KnownTasks", {MontageTask});
    detect(2250);
    // The part after the plus sign names where the item came from: the task followed is the
    // montage task, but the beer is the exact item of the ability entry. The combined text is
    // compared as a whole, so both parts must keep their spelling.
    EXPECT_EQ(Tracking.source, "NativeAbilityTask_PlayMontage_Extended+ActiveTasks.KindOfItem");
    EXPECT_EQ(Tracking.itemId, kBeer);

    // The consume task reaches its last stage; only it is known.
    struct Case {
        const char* what;
        bool same_item, active;
        bool finishing;  // followed as the finishing task
    } const cases[] = {
        {"the followed task with its item", true, true, true},
        {"another item", false, true, false},
        {"nothing active", true, false, false},
    };
    // Each row first follows the task normally at stage 6, then moves it to stage 7 and leaves it
    // as the only known task. The montage task has to leave the list, or the walk would have a
    // second candidate.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        VekSim::set_consume_task_stage(Pawn, 6);
        set_objects(Asc, u"KnownTasks", {MontageTask, ConsumeTask});
        detect(2300);
        ASSERT_EQ(Tracking.handle, handle_of(ConsumeTask));
        ASSERT_TRUE(Tracking.active);
        VekSim::set_consume_task_stage(Pawn, 7);
        set_objects(Asc, u"KnownTasks", {ConsumeTask});
        // Tracking is changed by hand to pretend that the followed task had another item or was no
        // longer active. The game's objects are the same in the three rows, so the different
        // outcomes come from this record alone.
        if (!c.same_item) Tracking.itemId = kApple;
        if (!c.active) Tracking.active = false;
        detect(2400);
        // A finishing task with the entry's exact identity at stage 6 follows the entry; without one
        // the montage decides.
        EXPECT_EQ(Tracking.source == "NativeASC.ActivatableAbilities", c.finishing) << Tracking.source << " stage " << int(Tracking.stage);
        EXPECT_NE(Tracking.source, "NativeAbilityTask_ConsumeItem");
    }
}

// Too many known tasks: the montage the ability system plays decides, merged with the ability
// entry's exact item.
TEST_F(ConsumeDetectionInSim, TheMontageFallbackTakesTheEntrysExactItem) {
    consume(item_class(u"apple"), kFood);
    // One more than the bound, so the walk is skipped although the exact task is in the list. The
    // montage is then the first source, and the ability entry still adds the exact apple, as the
    // joined source text shows.
    set_objects(Asc, u"KnownTasks", std::vector<UObject*>(129, ConsumeTask));
    detect(2000);
    EXPECT_EQ(Tracking.source, "NativeASC.LocalAnimMontageInfo+ActiveTasks.KindOfItem");
    EXPECT_EQ(Tracking.itemId, kApple);
}

// The ability entry probe: an active consume entry gives its instance's candidate; an inactive
// entry is not counted; an active entry whose instance yields nothing says so.
TEST_F(ConsumeDetectionInSim, TheAbilityEntryProbe) {
    consume(item_class(u"beer"), kDrink);
    // Takes a new context per call, so a reason from one probe cannot hide that of the next. The
    // counts belong to the caller and are not reset here, which is why the tests clear them before
    // a repeated call.
    const auto probe = [&](SpecProbe& counts, std::string& reason) {
        ConsumeReadContext c = context();
        auto found = probe_consume_ability_specs(c, counts, false);
        reason = c.reason;
        return found;
    };
    // An active entry of another ability is not counted.
    UObject* other = NewObject(Asc, VekSim::find_class(u"/Script/GameplayAbilities.GameplayAbility"));
    // This entry is active, but its instance has the base ability class, which is none of the
    // consume classes. The count of 1 below therefore stands for the quick consume alone.
    VekSim::grant_ability_entry(Asc, other);
    VekSim::set_ability_entry_active(Asc, other, true);
    SpecProbe counts;
    std::string reason;
    auto found = probe(counts, reason);
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->rawItemId, kBeer);
    EXPECT_EQ(counts.active_consume_specs, 1);
    EXPECT_GE(counts.specs, 1);
    EXPECT_EQ(reason, "");

    VekSim::set_ability_entry_active(Asc, Instance, false);
    counts = {};
    EXPECT_FALSE(probe(counts, reason).has_value());
    EXPECT_EQ(counts.active_consume_specs, 0) << "an inactive entry";

    // The entry and its instance each have their own active state. Here the entry is active and
    // the instance is not, so the entry is counted but yields no candidate, and the reason tells
    // this apart from having no active entry.
    VekSim::set_ability_entry_active(Asc, Instance, true);
    E::fields(Instance).set_bool(u"bIsActive", false);
    counts = {};
    EXPECT_FALSE(probe(counts, reason).has_value());
    EXPECT_EQ(counts.active_consume_specs, 1);
    EXPECT_EQ(reason, "active-native-consume-instance-missing");

    // The instance listed among the replicated instances is found there.
    E::fields(Instance).set_bool(u"bIsActive", true);
    // The entries are structs inside a raw array, so they are reached by index times the struct's
    // size. The loop moves the instance from one list of its own entry to the other, and the entry
    // stays active.
    UScriptStruct* spec = VekSim::find_struct(u"/Script/GameplayAbilities.GameplayAbilitySpec");
    E::Parms container(VekSim::find_struct(u"/Script/GameplayAbilities.GameplayAbilitySpecContainer"),
                       E::fields(Asc).value_ptr(u"ActivatableAbilities"));
    auto& items = container.ref<FScriptArray>(u"Items");
    for (int32 i = 0; i < items.Num(); ++i) {
        E::Parms item(spec, static_cast<uint8*>(items.GetData()) + i * spec->GetStructureSize());
        auto& local = item.ref<FScriptArray>(u"NonReplicatedInstances");
        // Picks out the entry whose single local instance is the quick consume. The entry of the
        // other ability granted above is passed over and keeps its lists.
        if (local.Num() != 1 || static_cast<UObject**>(local.GetData())[0] != Instance) continue;
        local.Empty();
        auto& replicated = item.ref<FScriptArray>(u"ReplicatedInstances");
        const int32 at = replicated.Add(1, sizeof(UObject*));
        static_cast<UObject**>(replicated.GetData())[at] = Instance;
    }
    counts = {};
    found = probe(counts, reason);
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->rawItemId, kBeer);
}

// A consume task and a montage task of two different consume abilities, with no ability entry
// naming either: the montage task is followed unless it already is; neither followed gives the
// montage task without its item; the newest montage task is the one taken.
TEST_F(ConsumeDetectionInSim, TwoConsumeAbilitiesInTheKnownTasks) {
    consume(item_class(u"beer"), kDrink);
    // With its entry inactive, no ability entry says which of the two abilities is meant, and the
    // pass has to decide from the known tasks and from what it already follows.
    VekSim::set_ability_entry_active(Asc, Instance, false);
    UObject* other = NewObject(Asc, Classes.quick);
    E::fields(other).set_bool(u"bIsActive", true);
    UObject* other_montage = NewObject(other, Classes.montage_task);
    E::fields(other_montage).set<UObject*>(u"Ability", other);
    E::fields(other_montage).set<UObject*>(u"AbilitySystemComponent", Asc);
    E::fields(other_montage).set<UObject*>(u"MontageToPlay", E::load_asset(kDrink));
    // The second ability is wired completely: the task names its ability and ability system, the
    // ability names the task as its own, and the list below holds it. Without the last two links
    // the task would be refused, as the earlier test on the owner task shows.
    E::fields(other).set<UObject*>(u"m_AnimTask", other_montage);
    set_objects(other, u"ActiveTasks", {other_montage});
    const auto handle_of = [](UObject* o) { return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(o)); };

    set_objects(Asc, u"KnownTasks", {MontageTask, ConsumeTask});
    detect(2000);
    ASSERT_EQ(Tracking.handle, handle_of(ConsumeTask)) << Tracking.source;

    // The other ability's montage task is the newest known task; this ability's own montage task is
    // older and does not replace it.
    set_objects(Asc, u"KnownTasks", {MontageTask, ConsumeTask, other_montage});
    detect(2100);
    EXPECT_EQ(Tracking.handle, handle_of(other_montage)) << "the consume task was followed: the montage task";
    // The handle moves to the other ability's task, but the item stays the beer, which is still in
    // the hands.
    EXPECT_EQ(Tracking.itemId, kBeer);
    // Nothing in the game changed between the two passes. The choice flips because it depends on
    // what the previous pass followed, so the same lists can give different results.
    detect(2200);
    EXPECT_EQ(Tracking.handle, handle_of(ConsumeTask)) << "the montage task was followed: the consume task";

    // An empty record makes the pass start as if nothing had been followed. The beer is still in
    // the hands, but it is not reported as long as neither task has been followed before.
    Tracking = ConsumeTracking{};
    detect(2300);
    EXPECT_EQ(Tracking.handle, handle_of(other_montage)) << "neither followed";
    EXPECT_EQ(Tracking.itemId, 0u) << "no inventory item while neither is followed";
    EXPECT_EQ(Tracking.candidateItemId, 0u);
}

// Too many known tasks, and the montage played by another ability than the ability entry's: the
// entry's item enriches an inventory montage of a compatible kind only.
TEST_F(ConsumeDetectionInSim, TheMontageFallbackEnrichedByAnotherAbilitysEntry) {
    // In each row the ability entry belongs to a beer's quick consume, while a second ability
    // plays the montage. The rows vary that second ability's class and montage, and the
    // expectation says whether the entry's beer may be added.
    struct Case {
        const char* what;
        bool eat;                   // the montage's ability eats (no inventory item)
        const char16_t* montage;    // the montage it plays
        bool enriched;
    } const cases[] = {
        {"a drink of a quick consume", false, kDrink, true},
        {"a drink of an eat ability", true, kDrink, false},
        {"a food of a quick consume", false, kFood, false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        VekSim::end_consume_ability(Pawn);
        consume(item_class(u"beer"), kDrink);
        // With empty hands the beer can come only from the ability entry, so an item id in the
        // result proves the enrichment.
        carry(nullptr);
        set_objects(Asc, u"KnownTasks", std::vector<UObject*>(129, ConsumeTask));
        // This ability gets no entry of its own. It is connected to the ability system just
        // through the montage record below, which makes it differ from the ability the entry
        // names.
        UObject* playing = NewObject(Asc, k.eat ? Classes.eat : Classes.quick);
        E::fields(playing).set_bool(u"bIsActive", true);
        E::fields(playing).set<UObject*>(u"CurrentMontage", E::load_asset(k.montage));
        E::Parms info = VekSim::local_montage_info(Asc);
        info.set<UObject*>(u"AnimMontage", E::load_asset(k.montage));
        info.ref<FWeakObjectPtr>(u"AnimatingAbility") = playing;
        // Drops what the previous row followed, since the pass takes the followed task into
        // account.
        Tracking = ConsumeTracking{};
        detect(2000);
        EXPECT_EQ(Tracking.source, k.enriched ? "NativeASC.LocalAnimMontageInfo+ActivatableAbilities" : "NativeASC.LocalAnimMontageInfo");
        EXPECT_EQ(Tracking.itemId, k.enriched ? kBeer : 0u);
        // Compares the pointers, not the texts. This works because the rows use the constant
        // kDrink itself; a row with an equal path written out would be taken for a food.
        EXPECT_EQ(Tracking.detectorVisual, k.montage == kDrink ? 4 : 1);
    }
}

// The ability entry walk: the entries and instances it reads at most, the newest instance first,
// an inventory candidate of a later entry over an earlier one without, and the first failure text.
TEST_F(ConsumeDetectionInSim, TheAbilityEntryWalkBoundsOrderAndFallback) {
    UObject* eat = NewObject(Asc, Classes.eat);
    E::fields(eat).set_bool(u"bIsActive", true);
    E::fields(eat).set<UObject*>(u"CurrentMontage", E::load_asset(kFood));
    // Granted before the quick consume starts, so that its entry comes first in the list. The
    // order is the point of the first check: the walk must go on past a usable candidate to find
    // one with an inventory item.
    VekSim::grant_ability_entry(Asc, eat);
    VekSim::set_ability_entry_active(Asc, eat, true);
    consume(item_class(u"beer"), kDrink);
    const auto handle_of = [](UObject* o) { return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(o)); };
    const auto probe = [&](SpecProbe& counts, std::string& reason) {
        ConsumeReadContext c = context();
        auto found = probe_consume_ability_specs(c, counts, false);
        reason = c.reason;
        return found;
    };
    SpecProbe counts;
    std::string reason;
    auto found = probe(counts, reason);
    ASSERT_TRUE(found.has_value()) << reason;
    EXPECT_EQ(found->rawItemId, kBeer) << "the eating entry comes first but has no inventory item";
    // Both active entries are counted, also the one whose candidate was only held back as the
    // fallback.
    EXPECT_EQ(counts.active_consume_specs, 2);

    // With the quick consume inactive, no later entry offers an inventory item, and the held
    // candidate is returned after all. Its ability handle is the address of the eating ability.
    VekSim::set_ability_entry_active(Asc, Instance, false);
    counts = {};
    found = probe(counts, reason);
    ASSERT_TRUE(found.has_value()) << "the held candidate without an inventory item";
    EXPECT_EQ(found->abilityHandle, handle_of(eat));
    EXPECT_TRUE(found->worldProvenance);
    VekSim::set_ability_entry_active(Asc, eat, false);
    VekSim::set_ability_entry_active(Asc, Instance, true);

    // The quick entry's instances: a second quick consume of an apple after the beer's instance.
    UScriptStruct* spec = VekSim::find_struct(u"/Script/GameplayAbilities.GameplayAbilitySpec");
    E::Parms container(VekSim::find_struct(u"/Script/GameplayAbilities.GameplayAbilitySpecContainer"),
                       E::fields(Asc).value_ptr(u"ActivatableAbilities"));
    auto& items = container.ref<FScriptArray>(u"Items");
    int32 quick_entry = -1;
    // Looks for the entry by its single instance instead of assuming its position, because other
    // entries come before it.
    for (int32 i = 0; i < items.Num(); ++i) {
        E::Parms item(spec, static_cast<uint8*>(items.GetData()) + i * spec->GetStructureSize());
        const auto& local = item.ref<FScriptArray>(u"NonReplicatedInstances");
        if (local.Num() == 1 && static_cast<UObject**>(local.GetData())[0] == Instance) quick_entry = i;
    }
    ASSERT_GE(quick_entry, 0);
    // This view points into the storage of the entry list. It is used to change the instances
    // before the list is padded below; adding entries may move the storage, and the view must not
    // be used after that.
    E::Parms entry(spec, static_cast<uint8*>(items.GetData()) + quick_entry * spec->GetStructureSize());
    UObject* second = NewObject(Asc, Classes.quick);
    E::fields(second).set_bool(u"bIsActive", true);
    UObject* apple_task = NewObject(second, Classes.consume_task);
    E::fields(apple_task).set<UObject*>(u"Ability", second);
    E::fields(apple_task).set<UObject*>(u"AbilitySystemComponent", Asc);
    // A stage 6 task with an apple gives the second instance an exact item of its own. The item in
    // the result therefore tells which of the two instances was read first.
    E::fields(apple_task).set<uint8>(u"Stage", 6);
    E::fields(apple_task).set<UObject*>(u"KindOfItem", item_class(u"apple"));
    set_objects(second, u"ActiveTasks", {apple_task});
    const auto instances = [&](std::vector<UObject*> list) {
        auto& local = entry.ref<FScriptArray>(u"NonReplicatedInstances");
        local.Empty();
        for (UObject* o : list) {
            const int32 at = local.Add(1, sizeof(UObject*));
            static_cast<UObject**>(local.GetData())[at] = o;
        }
    };
    instances({Instance, second});
    counts = {};
    found = probe(counts, reason);
    ASSERT_TRUE(found.has_value()) << reason;
    EXPECT_EQ(found->rawItemId, kApple) << "the last instance first";

    // The bound counts list positions, not different objects: the same instance repeated 16 times
    // is accepted and 17 times is not, although it would be found in the first place looked at.
    instances(std::vector<UObject*>(16, Instance));
    counts = {};
    EXPECT_TRUE(probe(counts, reason).has_value()) << "16 instances are read";
    instances(std::vector<UObject*>(17, Instance));
    counts = {};
    EXPECT_FALSE(probe(counts, reason).has_value());
    EXPECT_EQ(reason, "gameplay-ability-instance-count-invalid") << "the first failure stays";
    // Returns to one valid instance, so that a refusal in the next part can come only from the
    // number of entries.
    instances({Instance});

    // 1024 entries are walked, 1025 are not.
    const int32 granted = items.Num();
    // Appends blank entries until the list has n of them. They are cleared because the array does
    // not initialise new elements, and an entry of zeros names no ability, so it adds to the entry
    // count without adding a consume entry.
    const auto pad_to = [&](int32 n) {
        const int32 from = items.Num();
        items.Add(n - from, spec->GetStructureSize());
        std::memset(static_cast<uint8*>(items.GetData()) + from * spec->GetStructureSize(), 0,
                    static_cast<std::size_t>((n - from) * spec->GetStructureSize()));
    };
    pad_to(1024);
    counts = {};
    found = probe(counts, reason);
    EXPECT_TRUE(found.has_value()) << reason;
    EXPECT_EQ(counts.specs, 1024);
    pad_to(1025);
    counts = {};
    EXPECT_FALSE(probe(counts, reason).has_value());
    // The count is reported even though the walk was refused, so the log can show how large the
    // list was.
    EXPECT_EQ(counts.specs, 1025);
    EXPECT_EQ(reason, "gameplay-ability-spec-count-invalid");
    items.Remove(granted, 1025 - granted, spec->GetStructureSize());
}

// An ability entry whose instance shows no consumable at all: the probe line carries the detail.
TEST_F(ConsumeDetectionInSim, TheSpecProbeLineCarriesTheInstanceDetail) {
    const char16_t* door = u"/Game/AnimLibrary/Humanoid/Man/Actions/Door/Man_CloseDoor_Left_Montage.Man_CloseDoor_Left_Montage";
    consume(item_class(u"apple"), door, false);
    // Every source of an item or a category is removed: the door montage has no category, the
    // hands are empty and the consume task is not listed. The entry itself is still active, which
    // is what makes the probe write a line.
    set_objects(Instance, u"ActiveTasks", {MontageTask});
    detect(1000);
    const auto lines = lines_with("event=asc-spec-probe");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("result=active-consume-presentation-evidence-missing specs="), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find(" detail={ability=GA_ConsumeQuick montage=Man_CloseDoor_Left_Montage "), std::string::npos) << lines[0];
    // The detail closes the line, so the last character must be its closing brace. The middle of
    // the detail is not compared.
    EXPECT_EQ(lines[0].back(), '}');
}

// The item the HUD shows selected: the inventory screen's last clicked entry while it is open, else
// the quick slot wheel's, else the crossbar's; entries that are empty, of another type, unusable or
// past the list's end give nothing.
TEST_F(ConsumeDetectionInSim, TheHudSelectionInventoryScreenAndQuickSlots) {
    UScriptStruct* entry_type = VekSim::find_struct(u"/Script/Vek.ItemVirtualData");
    UScriptStruct* item_slot = VekSim::find_struct(u"/Script/Vek.ItemSlot");
    UScriptStruct* quick_slot = E::StructBuilder(u"/Script/Vek.TestQuickSlotData")
                                    .add(E::Prop::Bool(u"m_IsEmpty"))
                                    .add(E::Prop::Int(u"m_Amount"))
                                    .add(E::Prop::Bool(u"m_CanBeUsedByPlayer"))
                                    .add(E::Prop::Int(u"m_Pos"))
                                    .add(E::Prop::Byte(u"m_InventoryType"))
                                    .finish();
    UClass* list_class = E::ClassBuilder(u"/Script/Vek.TestInventoryList", nullptr)
                             .add(E::Prop::Array(u"FilteredInventory", E::Prop::Struct(u"", entry_type)))
                             .finish();
    UClass* slots_class = E::ClassBuilder(u"/Script/Vek.TestQuickSlot", nullptr)
                              .add(E::Prop::Array(u"m_SlotsData", E::Prop::Struct(u"", quick_slot)))
                              .add(E::Prop::Object(u"m_InventoryBase"))
                              .add(E::Prop::Int(u"SelectedItemPos"))
                              .add(E::Prop::Int(u"CurrentSlotId"))
                              .finish();
    UClass* screen_class = E::ClassBuilder(u"/Script/Vek.TestInventoryScreen", nullptr)
                               .add(E::Prop::Bool(u"bIsActive"))
                               .add(E::Prop::Int(u"LastItemClicked"))
                               .add(E::Prop::Object(u"InventoryBase"))
                               .finish();
    UClass* main_class =
        E::ClassBuilder(u"/Script/Vek.TestManagementMain", nullptr).add(E::Prop::Object(u"W_Inventory_Main")).finish();
    UClass* management_class =
        E::ClassBuilder(u"/Script/Vek.TestHudManagement", nullptr).add(E::Prop::Object(u"m_ManagementMain")).finish();
    // The screen and the quick slots are both reached from this controller. One path goes through
    // the management controller and its main widget to the inventory screen, the other leads
    // straight to the quick slots.
    UClass* controller_class = E::ClassBuilder(u"/Script/Vek.TestQuickSlotController", nullptr)
                                   .add(E::Prop::Object(u"m_HUDManagementController"))
                                   .add(E::Prop::Object(u"m_QuickSlot"))
                                   .finish();
    // Derived from the quick consume class, so the owner is accepted as a consume ability at the
    // end of the test, with the controller link added for the selection reader.
    UClass* owner_class =
        E::ClassBuilder(u"/Script/Vek.TestQuickConsumeWithHud", Classes.quick).add(E::Prop::Object(u"m_QuickSlotController")).finish();

    // The filtered list: apple (bag 1, 2 of them), beer (bag 2), an apple entry without items, and a
    // removed apple entry behind the end.
    UObject* list = NewObject(Pawn, list_class);
    auto& entries = E::fields(list).ref<FScriptArray>(u"FilteredInventory");
    // Appends one entry and fills its type, item and count. The item and the count lie in a nested
    // struct, which is reached through a second view on m_SlotData, so they are not members of the
    // entry itself.
    const auto add_entry = [&](UClass* item, std::uint8_t type, int32 count) {
        const int32 at = entries.Add(1, entry_type->GetStructureSize());
        E::Parms e(entry_type, static_cast<uint8*>(entries.GetData()) + at * entry_type->GetStructureSize());
        e.set<uint8>(u"m_InventoryType", type);
        E::Parms data(item_slot, e.value_ptr(u"m_SlotData"));
        data.set<UObject*>(u"m_ItemDefinition", item);
        data.set<int32>(u"m_ItemCount", count);
    };
    add_entry(item_class(u"apple"), 1, 2);
    add_entry(item_class(u"beer"), 2, 1);
    add_entry(item_class(u"apple"), 1, 0);
    add_entry(item_class(u"apple"), 1, 1);
    // The list now has 3 entries, with valid indices 0 to 2. The fourth was a usable apple, so a
    // reader that ignored the count might still find one at index 3.
    entries.Remove(3, 1, entry_type->GetStructureSize());

    struct FilteredCase {
        const char* what;
        std::int32_t index;
        // A required type of 255 accepts an entry of any bag, other values must equal the entry's
        // own type: the beer has type 2, so 2 finds it and 1 does not. The kind is the category
        // wanted, and 0 matches nothing.
        std::uint8_t required, kind;
        std::uint32_t item;
    } const filtered[] = {
        {"apple", 0, 255, 1, kApple},
        {"beer of any bag", 1, 255, 4, kBeer},
        {"beer of its bag", 1, 2, 4, kBeer},
        {"beer of another bag", 1, 1, 4, 0},
        {"an apple is no drink", 0, 255, 4, 0},
        {"no apples left", 2, 255, 1, 0},
        {"past the end", 3, 255, 1, 0},
        {"negative index", -1, 255, 1, 0},
        {"no kind", 0, 255, 0, 0},
    };
    for (const FilteredCase& k : filtered) {
        SCOPED_TRACE(k.what);
        auto e = read_filtered_inventory(list, k.index, k.required, k.kind, "evidence");
        EXPECT_EQ(e.value_or(ConsumableEvidence{}).item, k.item);
        if (e) EXPECT_EQ(e->evidence, "evidence");
    }

    // The quick slots: slot 0 points at the apple, slot 1 at the beer.
    UObject* slots = NewObject(Pawn, slots_class);
    E::fields(slots).set<UObject*>(u"m_InventoryBase", list);
    auto& slot_data = E::fields(slots).ref<FScriptArray>(u"m_SlotsData");
    slot_data.Add(2, quick_slot->GetStructureSize());
    const auto slot = [&](int32 at) { return E::Parms(quick_slot, static_cast<uint8*>(slot_data.GetData()) + at * quick_slot->GetStructureSize()); };
    // Sets every member of a slot, because the two slots were added without being initialised. The
    // position is an index into the filtered list, and the type must agree with the entry found
    // there.
    const auto fill = [&](int32 at, int32 pos, std::uint8_t type) {
        E::Parms s = slot(at);
        s.set_bool(u"m_IsEmpty", false);
        s.set<int32>(u"m_Amount", 1);
        s.set_bool(u"m_CanBeUsedByPlayer", true);
        s.set<int32>(u"m_Pos", pos);
        s.set<uint8>(u"m_InventoryType", type);
    };
    fill(0, 0, 1);
    fill(1, 1, 2);
    // One member of slot 0 is changed per row, starting from a slot that works. In the last row
    // the slot says type 2 while the entry at position 0 is the apple of type 1, so the two
    // disagree and nothing is returned.
    struct SlotCase {
        const char* what;
        const char16_t* member;  // changed in slot 0
        int value;
        std::uint32_t item;
    } const slot_cases[] = {
        {"a usable slot", nullptr, 0, kApple},
        {"an empty slot", u"m_IsEmpty", 1, 0},
        {"no amount", u"m_Amount", 0, 0},
        {"not usable", u"m_CanBeUsedByPlayer", 0, 0},
        {"a bag the entry is not of", u"m_InventoryType", 2, 0},
    };
    for (const SlotCase& k : slot_cases) {
        SCOPED_TRACE(k.what);
        // Restores the working slot first, so a change from the previous row cannot cause the
        // refusal of this one.
        fill(0, 0, 1);
        if (k.member != nullptr) {
            // The setter has to match the type of the property, since the value is written into
            // the struct's memory: an integer for the amount, a byte for the bag and a bool for
            // the two flags.
            if (std::u16string_view(k.member) == u"m_Amount") slot(0).set<int32>(k.member, k.value);
            else if (std::u16string_view(k.member) == u"m_InventoryType") slot(0).set<uint8>(k.member, static_cast<uint8>(k.value));
            else slot(0).set_bool(k.member, k.value != 0);
        }
        EXPECT_EQ(read_inventory_slot(slot_data.GetData(), quick_slot, list, 1, "slot").value_or(ConsumableEvidence{}).item, k.item);
    }
    fill(0, 0, 1);

    // The owner: a quick consume whose HUD names the screen and the quick slots.
    UObject* screen = NewObject(Pawn, screen_class);
    E::fields(screen).set<UObject*>(u"InventoryBase", list);
    E::fields(screen).set<int32>(u"LastItemClicked", 1);
    UObject* main = NewObject(Pawn, main_class);
    E::fields(main).set<UObject*>(u"W_Inventory_Main", screen);
    UObject* management = NewObject(Pawn, management_class);
    E::fields(management).set<UObject*>(u"m_ManagementMain", main);
    UObject* controller = NewObject(Pawn, controller_class);
    E::fields(controller).set<UObject*>(u"m_HUDManagementController", management);
    E::fields(controller).set<UObject*>(u"m_QuickSlot", slots);
    UObject* owner = NewObject(Asc, owner_class);
    E::fields(owner).set<UObject*>(u"m_QuickSlotController", controller);

    // The last click stays on the beer in all rows. In the first row both quick slot numbers point
    // at the apple, so the beer can come only from the open screen. In the last row they do so
    // again with the screen closed, and nothing is found for a drink. A selected position of 2
    // lies past the two slots and leads on to the crossbar.
    struct HudCase {
        const char* what;
        bool screen_open;
        int selected, current;
        std::uint8_t kind;
        std::uint32_t item;
        const char* evidence;
    } const hud[] = {
        {"the screen's click", true, 0, 0, 4, kBeer, "InventoryMain.LastItemClicked"},
        {"the wheel while the screen is closed", false, 1, 0, 4, kBeer, "QuickSlot.Wheel.SelectedItemPos"},
        {"the crossbar when the wheel shows no drink", false, 0, 1, 4, kBeer, "QuickSlot.Crossbar.CurrentSlotId"},
        {"a wheel position past the slots", false, 2, 0, 1, kApple, "QuickSlot.Crossbar.CurrentSlotId"},
        {"nothing of the kind", false, 0, 0, 4, 0, ""},
    };
    for (const HudCase& k : hud) {
        SCOPED_TRACE(k.what);
        E::fields(screen).set_bool(u"bIsActive", k.screen_open);
        E::fields(slots).set<int32>(u"SelectedItemPos", k.selected);
        E::fields(slots).set<int32>(u"CurrentSlotId", k.current);
        auto e = read_hud_item_selection(owner, k.kind);
        EXPECT_EQ(e.value_or(ConsumableEvidence{}).item, k.item);
        if (e) EXPECT_EQ(e->evidence, k.evidence);
    }

    // A quick consume with nothing in its tasks or hands shows the HUD's selection.
    E::fields(screen).set_bool(u"bIsActive", false);
    // Position 1 of the wheel is the beer, which fits the drink montage set below. The owner has
    // no tasks and nothing was put into the hands, so the selection is the evidence that remains.
    E::fields(slots).set<int32>(u"SelectedItemPos", 1);
    E::fields(owner).set_bool(u"bIsActive", true);
    E::fields(owner).set<UObject*>(u"CurrentMontage", E::load_asset(kDrink));
    ConsumeReadContext c = context();
    auto ability = resolve_active_consume_ability(c, owner, 0);
    ASSERT_TRUE(ability.has_value()) << c.reason;
    EXPECT_EQ(ability->presentationItemId, kBeer);
    // A selection in the HUD does not show that the item is being consumed, so it fills the
    // presentation id and leaves the inventory id at 0.
    EXPECT_EQ(ability->rawItemId, 0u);
    EXPECT_EQ(ability->itemEvidence, "QuickSlot.Wheel.SelectedItemPos");
}

// Smoking takes the left hand (slot 2) first; class defaults and archetypes are never read as
// running abilities; a montage is the one to play only from a montage task.
TEST_F(ConsumeDetectionInSim, SmokeHandOrderDefaultsAndTheMontageTaskClass) {
    UScriptStruct* slot = find_script_struct(u"/Script/Vek.SlotInfo");
    // The struct may already be registered by the test of the hand slots when both run in one
    // process, so it is looked up first and built only if it is missing.
    if (slot == nullptr) {
        slot = E::StructBuilder(u"/Script/Vek.SlotInfo")
                   .add(E::Prop::Object(u"m_SlotVisual", nullptr))
                   .add(E::Prop::Object(u"m_SlotDef", nullptr))
                   .add(E::Prop::Byte(u"m_SlotInvType"))
                   .finish();
    }
    UClass* hands_class = E::ClassBuilder(u"/Script/Vek.TestSmokeHands", nullptr)
                              .add(E::Prop::Array(u"m_SlotsInfo", E::Prop::Struct(u"", slot)))
                              .finish();
    UClass* joint = VekSim::find_class(u"/Script/Angelscript.ItMi_Joint_01");
    ASSERT_NE(joint, nullptr);
    UObject* hands = NewObject(Pawn, hands_class);
    auto& list = E::fields(hands).ref<FScriptArray>(u"m_SlotsInfo");
    list.Add(3, slot->GetStructureSize());
    UObject* visuals[3] = {};
    // Both hands get the same item, so the item id could not tell them apart. The separate visuals
    // and the types 1 and 2 show which hand the answer came from.
    for (int32 i = 1; i <= 2; ++i) {
        visuals[i] = NewObject(hands, VekSim::find_class(u"/Script/Vek.ItemVisual"));
        E::fields(visuals[i]).set<UObject*>(u"Item", joint);
        E::Parms element(slot, static_cast<uint8*>(list.GetData()) + i * slot->GetStructureSize());
        element.set<UObject*>(u"m_SlotVisual", visuals[i]);
        element.set<uint8>(u"m_SlotInvType", static_cast<uint8>(i));
    }
    auto smoke = read_attached_item_visuals(hands, 5);
    ASSERT_TRUE(smoke.has_value());
    EXPECT_EQ(smoke->visual, make_weak_object_handle(visuals[2]));
    EXPECT_EQ(smoke->inventory_type, 2);

    consume(item_class(u"apple"), kFood);
    UObject* archetype = NewObject(Asc, Classes.quick, FName(u"ConsumeArchetype"), RF_ArchetypeObject);
    // The archetype is active and has a food montage, so it would pass the other checks. Its
    // object flag is what excludes it, and the running instance is accepted right after with the
    // same context.
    E::fields(archetype).set_bool(u"bIsActive", true);
    E::fields(archetype).set<UObject*>(u"m_CurrentMontage", E::load_asset(kFood));
    ConsumeReadContext c = context();
    EXPECT_FALSE(resolve_active_consume_ability(c, archetype, 0).has_value()) << "an archetype";
    EXPECT_TRUE(resolve_active_consume_ability(c, Instance, 0).has_value());

    UObject* food = E::load_asset(kFood);
    EXPECT_TRUE(is_montage_to_play(food, MontageTask, Classes));
    // Has a property of the same name and holds the same montage as the real task, but is not
    // derived from the montage task class. A check that looked just for the property would accept
    // it.
    UClass* look_alike = E::ClassBuilder(u"/Script/Vek.TestMontageLookAlike", nullptr).add(E::Prop::Object(u"MontageToPlay")).finish();
    UObject* other = NewObject(Instance, look_alike);
    E::fields(other).set<UObject*>(u"MontageToPlay", food);
    EXPECT_FALSE(is_montage_to_play(food, other, Classes)) << "not a montage task";
}

// An ability class without the active flag counts as active; a quick consume of the item it took
// from the world is no inventory consumption.
TEST_F(ConsumeDetectionInSim, AnUnreadableFlagAndAQuickConsumeOfAWorldItem) {
    UClass* bare_quick = E::ClassBuilder(u"/Script/Vek.TestQuickWithoutFlags", VekSim::find_class(u"/Script/GameplayAbilities.GameplayAbility"))
                             .add(E::Prop::Object(u"CurrentMontage", nullptr))
                             .finish();
    // A copy, so the fixture's own classes stay as they are for the second half of the test. The
    // context keeps the address of this copy, which therefore has to live as long as the context
    // is used.
    ConsumeClasses classes = Classes;
    classes.quick = bare_quick;
    UObject* bare = NewObject(Asc, bare_quick);
    E::fields(bare).set<UObject*>(u"CurrentMontage", E::load_asset(kFood));
    ConsumeReadContext c{Pawn, Asc, &classes, {}, {}};
    auto found = resolve_active_consume_ability(c, bare, 0);
    ASSERT_TRUE(found.has_value()) << c.reason;
    EXPECT_EQ(found->visual, 1);

    UClass* world_class = E::ClassBuilder(u"/Script/Vek.TestQuickWorldItem", nullptr).add(E::Prop::Object(u"m_WorldItemDefinition", nullptr)).finish();
    UClass* quick_from_world =
        E::ClassBuilder(u"/Script/Vek.TestQuickFromWorld", Classes.quick).add(E::Prop::Object(u"m_InteractiveActor", nullptr)).finish();
    UObject* world = NewObject(Pawn, world_class);
    E::fields(world).set<UObject*>(u"m_WorldItemDefinition", item_class(u"apple"));
    UObject* ability = NewObject(Asc, quick_from_world);
    E::fields(ability).set_bool(u"bIsActive", true);
    E::fields(ability).set<UObject*>(u"m_InteractiveActor", world);
    UObject* task = NewObject(ability, Classes.consume_task);
    E::fields(task).set<UObject*>(u"Ability", ability);
    E::fields(task).set<UObject*>(u"AbilitySystemComponent", Asc);
    E::fields(task).set<uint8>(u"Stage", 6);
    // The task and the world actor name the same item, and that match decides. The apple is then
    // shown but not counted as taken from the inventory. Once the actor names the beer, the same
    // task reports the apple as an inventory item.
    E::fields(task).set<UObject*>(u"KindOfItem", item_class(u"apple"));
    set_objects(ability, u"ActiveTasks", {task});
    auto observed = inspect_consume_ability_task(Pawn, Asc, Classes, task);
    ASSERT_TRUE(observed.has_value());
    EXPECT_EQ(observed->rawItemId, 0u);
    EXPECT_EQ(observed->presentationItemId, kApple);
    EXPECT_FALSE(observed->inventoryOwned);
    EXPECT_TRUE(observed->worldProvenance);
    // Another item from the world leaves the task's own item an inventory item.
    E::fields(world).set<UObject*>(u"m_WorldItemDefinition", item_class(u"beer"));
    observed = inspect_consume_ability_task(Pawn, Asc, Classes, task);
    ASSERT_TRUE(observed.has_value());
    EXPECT_EQ(observed->rawItemId, kApple);
    EXPECT_TRUE(observed->inventoryOwned);
}

// The carry identifies the item during consume action 12; action 13 starting 100 ms later must
// not take it (its intent would name the previous action's item).
TEST_F(ConsumeDetectionInSim, AnItemIdentifiedDuringOneActionDoesNotBindTheNext) {
    // The action is set before the pass runs, because the pass stores the current action id
    // together with the item it detects. That stored id is what the binding compares later.
    Local.action_state = 9;
    Local.action_id = 12;
    consume(item_class(u"apple"), kFood);
    detect(2000);
    ASSERT_EQ(Tracking.candidateItemId, kApple);
    ASSERT_EQ(Tracking.detectionActionId, 12u);
    ConsumeAuthorityRecord next;
    next.consumableActionId = 13;
    // At 2100 the item is 100 ms old and well inside the 400 ms limit, and the record's action
    // equals the one asked for. The refusal therefore comes from the item having been detected
    // during action 12.
    EXPECT_FALSE(bind_consume_authority_item(next, Tracking, 2100, 13));
    EXPECT_EQ(next.authorityItemId, 0u);
    ConsumeAuthorityRecord same;
    same.consumableActionId = 12;
    EXPECT_TRUE(bind_consume_authority_item(same, Tracking, 2100, 12));
    EXPECT_EQ(same.authorityItemId, kApple);
}

// The function returns true when a candidate settles the search and false when the search should
// go on. In the second case it may keep the candidate as the fallback. The handles 9, 10 and 11
// show which candidate is being kept.
TEST(ConsumeSpecCandidates, InventoryCandidatesWinOthersBecomeTheFallback) {
    std::optional<ConsumableObservation> fallback;
    ConsumableObservation world;
    world.worldProvenance = true;
    EXPECT_FALSE(accept_spec_candidate(fallback, world));
    ASSERT_TRUE(fallback.has_value());
    // An active member outranks the world candidate stored before it, so the fallback's handle
    // becomes 9. The plain candidate that follows has neither mark and must leave it alone.
    ConsumableObservation member;
    member.activeMembership = true;
    member.handle = 9;
    EXPECT_FALSE(accept_spec_candidate(fallback, member));
    EXPECT_EQ(fallback->handle, 9u) << "a member replaces a fallback that is none";
    ConsumableObservation plain;
    plain.handle = 10;
    EXPECT_FALSE(accept_spec_candidate(fallback, plain));
    EXPECT_EQ(fallback->handle, 9u);
    // Marked as owned by the inventory but with item id 0. It neither ends the search nor
    // displaces the member already kept.
    ConsumableObservation owned_without_item;
    owned_without_item.inventoryOwned = true;
    owned_without_item.handle = 11;
    EXPECT_FALSE(accept_spec_candidate(fallback, owned_without_item)) << "an inventory candidate needs its item";
    EXPECT_EQ(fallback->handle, 9u);
    ConsumableObservation owned;
    owned.inventoryOwned = true;
    owned.rawItemId = kApple;
    // Ownership together with a known item ends the search at once, whatever fallback is held.
    EXPECT_TRUE(accept_spec_candidate(fallback, owned));
}

}  // namespace
