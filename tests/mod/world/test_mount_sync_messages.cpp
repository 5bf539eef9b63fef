// The values of the mount sync events: strict types, the value ranges, the relayed state's owner
// and visibility.
#include <gtest/gtest.h>

#include <functional>

#include "mod/world/mounts/mount_sync_messages.hpp"

namespace {

using VekMP::Net::EventArgument;

// A valid observation while riding: id 5, revision 1, phase 2, locomotion 1. The few nonzero
// values differ from each other, so a value read from the wrong place shows up in the checks.
std::vector<EventArgument> observation() {
    std::vector<EventArgument> v{std::int64_t{5}, std::int64_t{1}, std::int64_t{2}, std::int64_t{1}};
    for (int i = 0; i < 18; ++i) v.emplace_back(double(i == 0 ? 1200.5 : 0.0));
    v.emplace_back(1.25);          // clock
    v.emplace_back(std::int64_t{1});  // variant
    for (int i = 0; i < 6; ++i) v.emplace_back(double(i == 2 ? 90.0 : 0.0));
    return v;
}

TEST(MountSyncMessages, Observations) {
    const auto good = VekMP::parse_mount_sync_arguments(observation());
    ASSERT_TRUE(good.valid);
    EXPECT_EQ(good.id, 5u);
    EXPECT_EQ(good.phase, 2);
    EXPECT_DOUBLE_EQ(good.pose[0], 1200.5);
    // The pose joins two stretches of the list: 0 to 17 come from indices 4 to 21, and 18 to 23
    // from indices 24 to 29, after clock and variant. Pose 20 is therefore index 26, where the
    // 90.0 sits.
    EXPECT_DOUBLE_EQ(good.pose[20], 90.0);
    EXPECT_DOUBLE_EQ(good.clock, 1.25);
    EXPECT_EQ(good.variant, 1);
    struct Case {
        const char* what;
        // Takes the whole list, since a case may change two values or shorten it.
        std::function<void(std::vector<EventArgument>&)> change;
        bool valid;
    };
    // Several rows differ only in what decides the outcome: variant 3 is refused in phase 2 but
    // accepted in phase 4. Index 10 is an offset from the mount, not a world position: 600 passes
    // although the mount stands at 1200.5.
    const Case cases[] = {
        {"an integer where a double belongs", [](auto& v) { v[4] = std::int64_t{3}; }, false},
        {"a double where an integer belongs", [](auto& v) { v[2] = 2.0; }, false},
        {"id 0", [](auto& v) { v[0] = std::int64_t{0}; }, false},
        {"revision 0", [](auto& v) { v[1] = std::int64_t{0}; }, false},
        {"phase 5", [](auto& v) { v[2] = std::int64_t{5}; }, false},
        {"locomotion 6", [](auto& v) { v[3] = std::int64_t{6}; }, false},
        {"variant 3 while riding", [](auto& v) { v[23] = std::int64_t{3}; }, false},
        {"variant 3 while petting", [](auto& v) { v[2] = std::int64_t{4}; v[23] = std::int64_t{3}; }, true},
        {"a rider 650 units from its mount", [](auto& v) { v[4 + 6] = 650.0; }, false},
        {"a rider 600 units from its mount", [](auto& v) { v[4 + 6] = 600.0; }, true},
        {"a negative clock", [](auto& v) { v[22] = -0.5; }, false},
        {"a root 151 units off the saddle", [](auto& v) { v[24] = 151.0; }, false},
        {"29 values", [](auto& v) { v.pop_back(); }, false},
        {"a string", [](auto& v) { v[10] = std::string("x"); }, false},
    };
    for (const Case& c : cases) {
        // A fresh list for each case, so that one change cannot spoil the next.
        auto v = observation();
        c.change(v);
        EXPECT_EQ(VekMP::parse_mount_sync_arguments(v).valid, c.valid) << c.what;
    }
}

TEST(MountSyncMessages, RelayedStates) {
    struct Case {
        const char* what;
        EventArgument owner;
        EventArgument visible;
        bool taken;
    };
    // 4294967295 is the largest unsigned 32-bit value and is still taken; one more is refused.
    // Visibility false is a valid value, not a reason to refuse.
    const Case cases[] = {
        {"owner 3, visible", std::int64_t{3}, true, true},
        {"owner 4294967295", std::int64_t{4294967295LL}, false, true},
        {"owner 0", std::int64_t{0}, true, false},
        {"owner above 32 bits", std::int64_t{4294967296LL}, true, false},
        {"owner as a double", 3.0, true, false},
        {"visibility not a bool", std::int64_t{3}, std::int64_t{1}, false},
    };
    for (const Case& c : cases) {
        auto v = observation();
        v.push_back(c.owner);
        v.push_back(c.visible);
        const auto state = VekMP::parse_mount_sync_state(v);
        EXPECT_EQ(state.has_value(), c.taken) << c.what;
        if (state) {
            EXPECT_EQ(state->sample.id, 5u);
        }
    }
    // Owner 3 and true were accepted above, so only the id of 0 can cause this refusal.
    auto broken = observation();
    broken[0] = std::int64_t{0};
    broken.push_back(std::int64_t{3});
    broken.push_back(true);
    EXPECT_FALSE(VekMP::parse_mount_sync_state(broken).has_value()) << "an invalid observation";
}

}  // namespace
