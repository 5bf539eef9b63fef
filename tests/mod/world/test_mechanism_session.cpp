// The mechanism records and their session: catalog matches, the side lists filled by the sweep,
// the resets of a session and of a new world, the interaction code, and how intents leave and
// state messages settle a record.
#include "sim/content/door_content.hpp"
#include "tests/mod/world/mechanism_fixture.hpp"

namespace VekTest {
namespace {

using VekMP::MechanismRecord;

class MechanismRecords : public Mechanisms {};

// An actor is registered only under the row whose object path and class path are both its own.
TEST_F(MechanismRecords, ARowMatchesOnlyItsPathAndItsClass) {
    start(R"({"actors": [{"kind": "save", "name": "SaveData"}, )" + std::string(kTwoDoors) + "]}");
    write_catalog(catalog_line(door_path("door_a"), "/game/interactiveobjects/doors/io_prison_door.io_prison_door_c\t0\t0\t0\t1\n") +
                  catalog_line(door_path("door_b"), std::string(kDoorClass) + "\t0\t0\t0\t1\n"));
    open_session();
    EXPECT_EQ(Policy.mech.records.count(door_id("door_a")), 0u);
    EXPECT_EQ(Policy.mech.records.count(door_id("door_b")), 1u);
}

// An entry of the side lists found again under its object index is kept for the same object
// (with its place brought up to date) and starts afresh for another object.
TEST_F(MechanismRecords, SideListEntriesOfAnotherObjectStartAfresh) {
    start_doors(kTwoDoors);
    AActor* door = find_actor(u"Door_A");
    UObject* other = find_actor(u"Door_B");
    const auto entry_of = [&](auto& list, auto ref) -> decltype(list.front())& {
        for (auto& entry : list)
            if ((entry.*ref).index == door->GetInternalIndex()) return entry;
        throw std::runtime_error("no entry");
    };
    auto& candidate = entry_of(Policy.mech.door_close_candidates, &VekMP::DoorCloseCandidate::actor);
    candidate.disabled = true;
    candidate.location = {1, 2, 3};
    Policy.register_door_close_candidate(door);
    EXPECT_TRUE(candidate.disabled) << "the same door";
    EXPECT_EQ(candidate.location.x, 100);
    candidate.actor.object = other;
    Policy.register_door_close_candidate(door);
    EXPECT_FALSE(candidate.disabled) << "another object under the index";
    EXPECT_EQ(candidate.actor.object, door);

    auto& seen = entry_of(Policy.mech.interactive_objects, &VekMP::InteractiveObjectEntry::object);
    seen.observation = u"state";
    seen.location = {1, 2, 3};
    Policy.register_interactive_object(door);
    EXPECT_EQ(seen.observation, u"state");
    EXPECT_EQ(seen.location.x, 100);
    seen.object.object = other;
    Policy.register_interactive_object(door);
    EXPECT_TRUE(seen.observation.empty());

    ASSERT_FALSE(Policy.mech.stores.empty());
    auto& store = Policy.mech.stores.front();
    UObject* object = store.object.object;
    const bool ability = store.kind == 3;
    store.page_sequence = 5;
    Policy.register_mechanism_store(object, ability);
    EXPECT_EQ(store.page_sequence, 5u) << "the same store";
    store.object.object = other;
    Policy.register_mechanism_store(object, ability);
    EXPECT_EQ(store.page_sequence, 0u);
    EXPECT_EQ(store.object.object, object);
}

// A departing actor leaves the door-close candidates and the interactive objects; the
// door-close lines stop at 512 over the policy's life.
TEST_F(MechanismRecords, DepartingDoorsLeaveTheSideListsAndTheirLinesAreBounded) {
    start_doors(kTwoDoors);
    AActor* door = find_actor(u"Door_A");
    ASSERT_EQ(Policy.mech.door_close_candidates.size(), 2u);
    const std::size_t objects = Policy.mech.interactive_objects.size();
    Policy.on_actor_end_play(door);
    EXPECT_EQ(Policy.mech.door_close_candidates.size(), 1u);
    EXPECT_EQ(Policy.mech.interactive_objects.size(), objects - 1);
    for (int i = 0; i < 600; ++i) {
        Policy.register_door_close_candidate(door);
        Policy.forget_mechanism_side_entries(door);
    }
    EXPECT_EQ(count_prefix(audit(), "door-close-v3 "), 512u) << "the door-close lines share one bound";
}

// A new world keeps each record's last state only; a session's end also stops a running probe
// and marks the status as changed.
TEST_F(MechanismRecords, ANewWorldKeepsTheLastStateAndASessionEndStopsTheProbe) {
    start_doors(kTwoDoors);
    receive(other_players_state("door_a", 3, 1));
    MechanismRecord& record = Policy.mech.records.at(door_id("door_a"));
    record.stage = 4;
    record.claim_pending = true;
    Policy.reset_for_new_world(Policy.current_world);
    EXPECT_EQ(record.last_state.revision, 3u);
    EXPECT_EQ(record.stage, 0);
    EXPECT_FALSE(record.claim_pending);
    EXPECT_EQ(record.actor.object, nullptr) << "the new world's sweep registers it again";

    Policy.probe.phase = 3;
    Policy.report_dirty = false;
    Policy.end_mechanism_session();
    EXPECT_EQ(Policy.probe.phase, 0);
    EXPECT_TRUE(Policy.report_dirty);
}

// The interaction code is that of a native use with a pending claim, 7 to 9 only, in an open
// session of an enabled policy that is not in dry run; an apply-probe request likewise.
TEST_F(MechanismRecords, TheInteractionCodeAndTheProbeRequestNeedAnActivePolicy) {
    start_doors(R"({"kind": "door", "name": "Door_A", "x": 100})");
    MechanismRecord& record = Policy.mech.records.at(door_id("door_a"));
    struct Case {
        const char* what;
        bool use, claim;
        std::uint8_t code;
        bool dry_run;
        std::uint8_t read;
    };
    for (const Case& c : {Case{"door use", true, true, 7, false, 7}, Case{"door close", true, true, 8, false, 8},
                          Case{"no native use", false, true, 7, false, 0}, Case{"no claim", true, false, 7, false, 0},
                          Case{"another code", true, true, 6, false, 0}, Case{"code 10", true, true, 10, false, 0},
                          Case{"dry run", true, true, 7, true, 0}}) {
        record.native_use = c.use;
        record.claim_pending = c.claim;
        record.interaction_code = c.code;
        record.last_check_ms = Now;
        Policy.settings.dry_run = c.dry_run;
        EXPECT_EQ(Policy.recent_mechanism_interaction_code(), c.read) << c.what;
    }
    Policy.settings.dry_run = true;
    VekMP::request_mechanism_apply_probe(Policy, true);
    EXPECT_EQ(Policy.apply_probe_request, -1) << "dry run";
    Policy.settings.dry_run = false;
    Policy.settings.enabled = false;
    VekMP::request_mechanism_apply_probe(Policy, true);
    EXPECT_EQ(Policy.apply_probe_request, -1) << "disabled";
    Policy.settings.enabled = true;
    VekMP::request_mechanism_apply_probe(Policy, false);
    EXPECT_EQ(Policy.apply_probe_request, 0);
}

// Whose reply a state is decides what it does to the claim, the refusal, the applied revision,
// the use evidence and the motion.
TEST_F(MechanismRecords, AStateSettlesTheRecordByWhoseReplyItIs) {
    start_doors(R"({"kind": "door", "name": "Door_A", "x": 100})");
    MechanismRecord& record = Policy.mech.records.at(door_id("door_a"));
    ASSERT_TRUE(tick_until([&] { return record.mesh.object != nullptr; }, 20));
    const VekMP::WorldObjectRef mesh = record.mesh;
    struct Case {
        const char* what;
        std::uint64_t reply;
        std::uint8_t accepted;
        std::uint32_t source;
        bool bound;
        std::uint64_t applied_before;
        // after
        bool claim, rejected;
        std::uint64_t applied;
        bool evidence;
        std::uint64_t motion_seen;
        bool reset_done;
    };
    for (const Case& c : {Case{"own change accepted", 4, 1, 1, true, 1, true, false, 3, true, 3, true},
                          Case{"own change accepted, door not bound", 4, 1, 1, false, 1, true, false, 3, true, 3, false},
                          Case{"accepted for another player", 4, 1, 2, true, 1, false, false, 1, false, 0, false},
                          Case{"refused", 4, 0, 1, true, 1, false, true, 0, false, 3, false},
                          Case{"a newer state", 0, 1, 2, true, 1, false, false, 1, false, 0, false},
                          Case{"a state already shown", 0, 1, 2, true, 3, true, true, 3, true, 0, false}}) {
        record.last_state = other_players_state("door_a", 2, 0);
        record.in_flight_sequence = 4;
        record.claim_pending = true;
        record.rejected = true;
        record.use_evidence = true;
        record.applied_revision = c.applied_before;
        record.motion_seen = 0;
        record.snapshot_reset_done = false;
        record.mesh = c.bound ? mesh : VekMP::WorldObjectRef{};
        MechanismState s = other_players_state("door_a", 3, 1);
        s.reply_sequence = c.reply;
        s.accepted = c.accepted;
        s.source_player = c.source;
        s.motion_id = 3;
        s.motion_from_step = 0;
        s.motion_start_ms = 10;
        s.server_time_ms = 20;
        s.animate = 1;
        receive(s);
        EXPECT_EQ(record.in_flight_sequence, c.reply != 0 ? 0u : 4u) << c.what;
        EXPECT_EQ(record.claim_pending, c.claim) << c.what;
        EXPECT_EQ(record.rejected, c.rejected) << c.what;
        EXPECT_EQ(record.applied_revision, c.applied) << c.what;
        EXPECT_EQ(record.use_evidence, c.evidence) << c.what;
        EXPECT_EQ(record.motion_seen, c.motion_seen) << c.what;
        EXPECT_EQ(record.snapshot_reset_done, c.reset_done) << c.what;
        EXPECT_EQ(record.last_state.revision, 3u) << c.what;
    }
    record.mesh = mesh;
}

// A state of revision 0 (a refusal without server state) leaves the last state as it was; a new
// revision of the motion already stored keeps the motion's start.
TEST_F(MechanismRecords, ARevision0StateIsNotStoredAndAMotionKeepsItsStart) {
    start_doors(R"({"kind": "door", "name": "Door_A", "x": 100})");
    MechanismRecord& record = Policy.mech.records.at(door_id("door_a"));
    record.in_flight_sequence = 2;
    record.restore_step = 0;
    MechanismState refused;
    refused.epoch = 7;
    refused.mechanism_id = door_id("door_a");
    refused.reply_sequence = 2;
    refused.step = 1;
    refused.busy = 1;
    refused.owner_player = 1;
    receive(refused);
    EXPECT_EQ(record.last_state.step, 0);
    EXPECT_EQ(record.last_state.owner_player, 0u);
    EXPECT_EQ(record.stage, 1);

    MechanismState s = other_players_state("door_a", 1, 1);
    s.motion_id = 1;
    s.motion_start_ms = 600;
    s.server_time_ms = 1000;
    s.animate = 1;
    receive(s);
    EXPECT_EQ(record.motion_start_ms, Now - 400);
    s.revision = 2;
    s.server_time_ms = 1500;
    receive(s);
    EXPECT_EQ(record.motion_start_ms, Now - 400) << "the same motion";
}

// An intent carries the revision it builds on; a door's owner releases it at once, every other
// equal-step intent of a door, and any intent of a lever, waits 200 ms after the last.
TEST_F(MechanismRecords, IntentsCarryTheirBaseAndTheOwnersReleaseIsNotPaced) {
    start_doors(R"({"kind": "door", "name": "Door_A", "x": 100})");
    MechanismRecord& record = Policy.mech.records.at(door_id("door_a"));
    const VekMP::MechanismCatalogEntry door = *Policy.catalog_row(door_id("door_a"));
    VekMP::MechanismCatalogEntry lever = door;
    lever.class_path = u"/game/interactiveobjects/interactive_lever_orclever.interactive_lever_orclever_c";
    lever.door_path = 0;
    receive(other_players_state("door_a", 5, 1));
    struct Case {
        const char* what;
        const VekMP::MechanismCatalogEntry& row;
        std::uint32_t owner;
        int from, to, busy;
        bool at_once;
    };
    for (const Case& c : {Case{"owner's release", door, 1, 1, 1, 0, true}, Case{"release of another's door", door, 2, 1, 1, 0, false},
                          Case{"owner's refresh", door, 1, 1, 1, 1, false}, Case{"door step change", door, 2, 1, 0, 1, true},
                          Case{"lever step change", lever, 0, 1, 0, 0, false}, Case{"lever release", lever, 1, 1, 1, 0, false}}) {
        record.in_flight_sequence = 0;
        record.last_send_ms = Now;
        record.last_state.owner_player = c.owner;
        EXPECT_EQ(Policy.send_mechanism_intent(door_id("door_a"), record, c.row, Now, c.from, c.to, 2, c.busy, 0), c.at_once) << c.what;
        record.in_flight_sequence = 0;
        EXPECT_EQ(Policy.send_mechanism_intent(door_id("door_a"), record, c.row, Now + 199, c.from, c.to, 2, c.busy, 0), c.at_once)
            << c.what;
        record.in_flight_sequence = 0;
        EXPECT_TRUE(Policy.send_mechanism_intent(door_id("door_a"), record, c.row, Now + 200, c.from, c.to, 2, c.busy, 0)) << c.what;
        EXPECT_EQ(Sent.back().base_revision, 5u) << c.what;
    }
}

}  // namespace
}  // namespace VekTest
