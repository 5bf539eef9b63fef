// The door's current-step correction checks the door it is asked about: each part of the door
// must be that door's own, the door an ordinary one of a door class, and a query spends the use
// whether or not it corrects.
#include <functional>

#include "sim/content/door_content.hpp"
#include "tests/mod/world/mechanism_fixture.hpp"

namespace VekTest {
namespace {

// Sets an object property and gives back what puts the old value back.
std::function<void()> point(UObject* object, const char16_t* field, UObject* value) {
    // The old pointer is read before the write and captured by value, so the undo still works
    // after this call has returned; the object itself must still be alive then.
    UObject* old = E::fields(object).get<UObject*>(field);
    E::fields(object).set<UObject*>(field, value);
    return [object, field, old] { E::fields(object).set<UObject*>(field, old); };
}

// Starts from a setup in which the query is corrected, then breaks one condition at a time,
// expects no correction, undoes the change and expects the correction again.
TEST_F(Mechanisms, TheCurrentStepQueryIsCorrectedOnlyForTheDoorsOwnParts) {
    start_doors(kTwoDoors);
    // Revision 1 puts door_a at step 1. Once it is applied, a query that passes step 0 disagrees
    // with the server and has something to correct.
    receive(other_players_state("door_a", 1, 1));
    ASSERT_TRUE(tick_until([&] { return Policy.mech.records.at(door_id("door_a")).applied_revision == 1; }));
    AActor* a = find_actor(u"Door_A");
    AActor* b = find_actor(u"Door_B");
    const auto part = [](UObject* object, const char16_t* field) { return E::fields(object).get<UObject*>(field); };
    UObject* component = part(a, u"DoorInteractive");
    UObject* use_a = part(a, u"m_InteractiveComponent");
    UObject* use_b = part(b, u"m_InteractiveComponent");
    UObject* mesh_b = part(b, u"m_SkeletalMeshComponent");
    // Both doors get the same use count, so door B's component, when swapped in below, can't be
    // refused for its count.
    E::fields(use_a).set<int32>(u"m_NumUses", 1);
    E::fields(use_b).set<int32>(u"m_NumUses", 1);
    E::fields(anim_of(u"Door_B")).set<int32>(u"m_State", 1);  // door B's animation shows the server's step too
    // A component of door A that is not its door component.
    UObject* spare = NewObject(a, component->GetClassPrivate());
    // With door A's actor and extra data the spare matches the real component in class and links;
    // door A's DoorInteractive field just doesn't point to it.
    E::fields(spare).set<UObject*>(u"m_InteractiveActor", a);
    E::fields(spare).set<UObject*>(u"m_DoorExtraData", part(component, u"m_DoorExtraData"));
    UObject* component_b = part(b, u"DoorInteractive");

    const std::uint64_t id = door_id("door_a");
    // Looked up anew on each call, because one gate erases the record and puts it back, which
    // would leave a stored reference dangling.
    const auto record = [&]() -> VekMP::MechanismRecord& { return Policy.mech.records.at(id); };
    const auto corrected = [&](UObject* asked) {
        // Each query starts with its use unspent. The count check is for the gate that removes the
        // record, where at() would throw.
        if (Policy.mech.records.count(id)) record().query_corrected = false;
        return Policy.override_door_current_step(asked, 0).has_value();
    };
    // Without this baseline every refusal below could pass for an unrelated reason.
    ASSERT_TRUE(corrected(component));

    struct Gate {
        const char* what;
        std::function<std::function<void()>()> set;  // returns what undoes it
        UObject* asked;
    };
    // Gives a setter that saves the old value only when it runs and returns the undo. The field is
    // held by reference, so gates on the record call this inside their own lambda, when the record
    // is looked up afresh.
    const auto value = [](auto& field, auto changed) {
        return [&field, changed] {
            const auto old = field;
            field = changed;
            return std::function<void()>([&field, old] { field = old; });
        };
    };
    const Gate gates[] = {
        {"the policy disabled", value(Policy.settings.enabled, false), component},
        {"no state from the server", [&] { return value(record().last_state.revision, std::uint64_t{0})(); }, component},
        {"no record",
         [&] {
             // The copy is taken before the erase and travels inside the undo, which emplaces it
             // under the same id.
             const VekMP::MechanismRecord kept = record();
             Policy.mech.records.erase(id);
             return std::function<void()>([&, kept] { Policy.mech.records.emplace(id, kept); });
         },
         component},
        {"a record of another door",
         [&] { return value(record().actor, Policy.make_world_object_ref(b, Policy.current_world))(); }, component},
        {"a component of the door that is not its door component", [] { return std::function<void()>(); }, spare},
        {"the door component of another door",
         [&] {
             // Both links are changed, so door A and component_b point at each other and the
             // refusal can't come from a mismatch between these two fields.
             const auto back = point(a, u"DoorInteractive", component_b);
             const auto actor = point(component_b, u"m_InteractiveActor", a);
             return std::function<void()>([back, actor] { back(); actor(); });
         },
         component_b},
        {"an interactive component of another door",
         [&] {
             UObject* item_a = part(use_a, u"m_InteractItem");
             // Door B's interactive component also gets door A's item, so the item fits and only
             // the component is foreign.
             const auto use = point(a, u"m_InteractiveComponent", use_b);
             const auto item = point(use_b, u"m_InteractItem", item_a);
             return std::function<void()>([use, item] { use(); item(); });
         },
         component},
        {"a mesh of another door", [&] { return point(a, u"m_SkeletalMeshComponent", mesh_b); }, component},
        {"an animation of another mesh",
         [&] { return point(part(a, u"m_SkeletalMeshComponent"), u"AnimScriptInstance", anim_of(u"Door_B")); }, component},
        {"an item of another door", [&] { return point(use_a, u"m_InteractItem", part(use_b, u"m_InteractItem")); }, component},
        {"a door the game keeps from interaction",
         [&] {
             E::fields(use_a).set_bool(u"m_ForceDisableInteraction", true);
             return std::function<void()>([&] { E::fields(use_a).set_bool(u"m_ForceDisableInteraction", false); });
         },
         component},
    };
    for (const Gate& g : gates) {
        {
            const std::function<void()> undo = g.set();
            EXPECT_FALSE(corrected(g.asked)) << g.what;
            // The spare component's gate changes nothing and returns an empty function, which
            // would throw if called.
            if (undo) undo();
        }
        // Shows that the gate alone caused the refusal and that nothing leaks into the next one.
        EXPECT_TRUE(corrected(component)) << g.what << ": undone";
    }

    // A query that finds nothing to correct spends the use all the same.
    record().query_corrected = false;
    // Step 1 is already the server's step, so there is no correction. The flag isn't cleared in
    // between, so the next query with 0, which was corrected above, now gets nothing.
    EXPECT_FALSE(Policy.override_door_current_step(component, 1).has_value());
    EXPECT_FALSE(Policy.override_door_current_step(component, 0).has_value()) << "the use was spent";
}

// A mechanism of a class outside the door classes is never corrected, whatever it shows.
TEST_F(Mechanisms, TheCurrentStepQueryLeavesAMechanismOutsideTheDoorClasses) {
    AActor* actor = open_with_hatch();
    receive(other_players_state("hatch_a", 1, 1));
    ASSERT_TRUE(tick_until([&] { return Policy.mech.records.at(door_id("hatch_a")).applied_revision == 1; }))
        << read_file(Folder / "world-policy-audit.log");
    // Same conditions as for door_a above: server step 1 applied, one use, and a query passing 0.
    E::fields(E::fields(actor).get<UObject*>(u"m_InteractiveComponent")).set<int32>(u"m_NumUses", 1);
    EXPECT_FALSE(Policy.override_door_current_step(E::fields(actor).get<UObject*>(u"DoorInteractive"), 0).has_value());
}

}  // namespace
}  // namespace VekTest
