// The classification of the local rider and mount pairing: on foot, riding, switching while the
// deadline runs, none otherwise; and the back-on-foot answer of a dismount.
#include <gtest/gtest.h>

#include <functional>

#include "mod/world/mounts/mount_pairing.hpp"

namespace {

using VekMP::ArmedMountPair;
using VekMP::MountPairSnapshot;

// Checks how a snapshot of the links between rider, controller and mount is turned into a state,
// using plain values and no game. The expected states are 0 for none, 1 for on foot, 2 for riding
// and 3 for a switch still inside its deadline. Two builders give consistent snapshots, and each
// table row changes one of them before it goes to the functions under test. The second test asks
// the stricter question of whether a dismount has fully finished, which also needs the attachment
// and unmounting reads.
constexpr std::uint64_t kRider = 11, kController = 22, kMount = 33, kWorld = 44;
// Shared and constant, so a test that needs an inactive pair copies it first and clears active on
// the copy.
const ArmedMountPair kArmed{kRider, kController, kMount, kWorld, 1};

// The controller names the rider as both its pawn and its acknowledged pawn, and the rider names
// the controller back. The mount's rider and controller links are not set here, but its world
// matches.
MountPairSnapshot on_foot() {
    MountPairSnapshot s;
    s.rider = kRider;
    s.controller = kController;
    s.controller_pawn = kRider;
    s.controller_acknowledged_pawn = kRider;
    s.world = kWorld;
    s.rider_controller = kController;
    s.mount_world = kWorld;
    s.valid = s.complete = s.local_player = 1;
    return s;
}

// Possession moves to the mount, so the rider's own controller link empties, while rider and mount
// name each other and the mount names the controller.
MountPairSnapshot riding() {
    MountPairSnapshot s = on_foot();
    s.controller_pawn = s.controller_acknowledged_pawn = kMount;
    s.rider_controller = 0;
    s.rider_mount_character = kMount;
    s.mount_rider_character = kRider;
    s.mount_controller = kController;
    return s;
}

TEST(MountPairing, Classification) {
    struct Case {
        const char* what;
        std::function<void(MountPairSnapshot&, ArmedMountPair&)> change;
        // A builder rather than a stored snapshot, so that no row sees the changes of another.
        MountPairSnapshot (*base)();
        std::uint32_t plain;
        std::uint32_t pending;  // with the deadline running
        std::uint32_t after;    // once the deadline has passed
    };
    // An emptied link and a wrong link are told apart. With mount_rider_character at 0 a riding
    // snapshot gives 0 without a deadline, 3 while it runs and 0 afterwards. With a link at 99 it
    // gives 0 even while the deadline runs, since a stranger is not a step of mounting or
    // dismounting.
    const Case cases[] = {
        {"on foot", [](MountPairSnapshot&, ArmedMountPair&) {}, on_foot, 1, 1, 1},
        {"on foot by the acknowledged pawn", [](MountPairSnapshot& s, ArmedMountPair&) { s.controller_pawn = 0; }, on_foot, 1, 1, 1},
        {"riding", [](MountPairSnapshot&, ArmedMountPair&) {}, riding, 2, 2, 2},
        {"riding but not armed", [](MountPairSnapshot&, ArmedMountPair& a) { a.active = 0; }, riding, 0, 0, 0},
        {"riding another mount", [](MountPairSnapshot& s, ArmedMountPair&) { s.controller_pawn = s.controller_acknowledged_pawn = 99; }, riding, 0, 0, 0},
        {"mount in another world", [](MountPairSnapshot& s, ArmedMountPair&) { s.mount_world = 55; }, riding, 0, 0, 0},
        {"dismounting: the rider link cleared, possession still on the mount",
         [](MountPairSnapshot& s, ArmedMountPair&) { s.mount_rider_character = 0; }, riding, 0, 3, 0},
        {"possession back on the rider, its own controller link still empty",
         [](MountPairSnapshot& s, ArmedMountPair&) { s.rider_controller = 0; }, on_foot, 0, 3, 0},
        {"mounting: nobody possessed", [](MountPairSnapshot& s, ArmedMountPair&) { s.controller_pawn = s.controller_acknowledged_pawn = 0; }, on_foot, 0, 3, 0},
        {"a link to a stranger", [](MountPairSnapshot& s, ArmedMountPair&) { s.mount_rider_character = 99; s.controller_pawn = s.controller_acknowledged_pawn = 0; },
         riding, 0, 0, 0},
        {"dismounting: the rider's controller link to a stranger",
         [](MountPairSnapshot& s, ArmedMountPair&) { s.mount_rider_character = 0; s.rider_controller = 99; }, riding, 0, 0, 0},
        {"dismounting: the mount's controller link to a stranger",
         [](MountPairSnapshot& s, ArmedMountPair&) { s.mount_rider_character = 0; s.mount_controller = 99; }, riding, 0, 0, 0},
        {"not the local player", [](MountPairSnapshot& s, ArmedMountPair&) { s.local_player = 0; }, on_foot, 0, 0, 0},
        {"the empty snapshot", [](MountPairSnapshot& s, ArmedMountPair&) { s = MountPairSnapshot{}; }, on_foot, 0, 0, 0},
    };
    for (const Case& c : cases) {
        MountPairSnapshot s = c.base();
        ArmedMountPair armed = kArmed;
        c.change(s, armed);
        EXPECT_EQ(VekMP::classify_mount_attachment(s, armed).state, c.plain) << c.what;
        // Time 1000 against a deadline of 1500 leaves 500 to run, the only call here that may
        // answer 3.
        const auto pending = VekMP::classify_mount_attachment_pending(s, armed, 1000, 1500);
        EXPECT_EQ(pending.state, c.pending) << c.what;
        // During a switch the rider and controller are still reported, but the pawn is 0 because
        // possession has not settled.
        if (pending.state == 3) {
            EXPECT_EQ(pending.rider, kRider);
            EXPECT_EQ(pending.pawn, 0u);
            EXPECT_EQ(pending.controller, kController);
        }
        // The deadline itself counts as passed: at 1500 of 1500 a switch is no longer pending.
        EXPECT_EQ(VekMP::classify_mount_attachment_pending(s, armed, 1500, 1500).state, c.after) << c.what;
        // A deadline of 0 means none is running, so the answer equals the one after expiry.
        EXPECT_EQ(VekMP::classify_mount_attachment_pending(s, armed, 1000, 0).state, c.after) << c.what << " (no deadline)";
    }
    // When riding, the possessed pawn is the mount, and the rider is reported separately.
    const auto ride = VekMP::classify_mount_attachment(riding(), kArmed);
    EXPECT_EQ(ride.pawn, kMount);
    EXPECT_EQ(ride.rider, kRider);
}

TEST(MountPairing, BackOnFootOnlyWhenEverythingLetGo) {
    // In order: attachment was read, root is detached, unmounting flag was read, still unmounting.
    // A failed read must not pass for a good answer, hence the separate read flags.
    const VekMP::MountDismountReads clear{true, true, true, false};
    EXPECT_TRUE(VekMP::mount_pair_back_on_foot(on_foot(), kArmed, clear));
    struct Case {
        const char* what;
        VekMP::MountDismountReads reads;
        std::function<void(MountPairSnapshot&)> change;
    };
    // Each row breaks one condition of an otherwise finished dismount. The row with
    // controller_pawn at 0 shows the difference from the classification, which accepts the
    // acknowledged pawn alone as on foot.
    const Case cases[] = {
        {"still unmounting", {true, true, true, true}, [](MountPairSnapshot&) {}},
        {"root still attached", {true, false, true, false}, [](MountPairSnapshot&) {}},
        {"attachment not read", {false, true, true, false}, [](MountPairSnapshot&) {}},
        {"unmounting flag not read", {true, true, false, false}, [](MountPairSnapshot&) {}},
        {"only the acknowledged pawn is the rider", clear, [](MountPairSnapshot& s) { s.controller_pawn = 0; }},
        {"the mount still names its rider", clear, [](MountPairSnapshot& s) { s.mount_rider_character = kRider; }},
        {"the mount still has the controller", clear, [](MountPairSnapshot& s) { s.mount_controller = kController; }},
        {"the mount in another world", clear, [](MountPairSnapshot& s) { s.mount_world = 55; }},
    };
    for (const Case& c : cases) {
        MountPairSnapshot s = on_foot();
        c.change(s);
        EXPECT_FALSE(VekMP::mount_pair_back_on_foot(s, kArmed, c.reads)) << c.what;
    }
    // Even a perfect snapshot gives false when the pair is not active.
    ArmedMountPair idle = kArmed;
    idle.active = 0;
    EXPECT_FALSE(VekMP::mount_pair_back_on_foot(on_foot(), idle, clear));
}

}  // namespace
