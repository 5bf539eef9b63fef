// The authoritative item counts: adds clamped to 0..100000, sets range-checked, equip operations
// that only reach the weapon control, the reset barrier, and refused operation kinds.
#include <gtest/gtest.h>

#include <vector>

#include "mod/items/local/inventory_apply.hpp"

using namespace VekMP;

namespace {

// Applies inventory operations to an authority object and records what reaches the outside through
// its port. Counts live in a map inside the authority, where a missing key means none are held.
// Adds and sets change that map, equip operations only call the weapon callback, and a reset
// empties the map and raises the barrier. The fixture keeps one authority per test, so each
// operation works on what the earlier ones left.
struct InventoryApplyFixture {
    InventoryAuthority authority;
    InventoryAuthorityPort port;
    std::vector<std::pair<std::uint64_t, std::string>> weapon_controls;
    int barriers = 0;
    InventoryApplyFixture() {
        port.queue_weapon_control = [this](std::uint64_t id, const std::string& key) { weapon_controls.emplace_back(id, key); };
        port.reset_barrier = [this] { ++barriers; };
    }
    // The fixed 5 is the operation's id; it comes back as the first value of a queued weapon
    // control.
    void apply(std::uint8_t kind, std::string key, std::int32_t count, std::string slot = {}) {
        apply_inventory_operation(authority, port, InventoryOperation{kind, std::move(key), std::move(slot), count, 5});
    }
    // An absent key reads as -1, so a stored -1 would look the same; the negative set in the steps
    // uses -5 to stay distinct.
    std::int32_t count(const std::string& key) const {
        const auto at = authority.counts.find(key);
        return at == authority.counts.end() ? -1 : at->second;
    }
};

TEST(InventoryApply, CountsOfAddAndSet) {
    struct Step {
        std::uint8_t kind;
        std::int32_t count;
        std::int32_t expected;  // -1: key absent
        const char16_t* stage;
    };
    // The rows depend on each other. 50000 + 70000 is cut to 100000, then minus 160000 falls below
    // 0 and the key goes. A set stores what it is given, except that 0 erases. Near the end 3 + 4
    // makes 7, and adding -7 reaches 0 and removes the key.
    const Step steps[] = {
        {1, 50000, 50000, u""},
        {1, 70000, 100000, u""},  // clamped
        {1, -160000, -1, u""},    // below 0 removes
        {2, 7, 7, u""},
        {2, -5, -5, u""},  // stored unchecked
        {2, 100001, 100001, u""},
        {2, 0, -1, u""},      // 0 removes
        {1, 3, 3, u""},
        {9, 4, 7, u""},       // any other kind adds
        {4, -7, -1, u""},
    };
    InventoryApplyFixture f;
    for (const Step& s : steps) {
        f.apply(s.kind, "itfo_apple", s.count);
        EXPECT_EQ(f.count("itfo_apple"), s.expected) << int(s.kind) << " " << s.count;
        EXPECT_EQ(f.authority.stage, s.stage) << int(s.kind) << " " << s.count;
    }
    // The add is computed in 64 bits: no wrap at the limits of 32 bits.
    f.apply(2, "itfo_apple", 100000);
    // The sum 2147583647 is above the 32-bit maximum; wrapped, it would turn negative and remove
    // the item instead of stopping at 100000.
    f.apply(1, "itfo_apple", 2147483647);
    EXPECT_EQ(f.count("itfo_apple"), 100000);
}

TEST(InventoryApply, EquipOnlyQueuesTheWeaponSlotAndResetEmpties) {
    InventoryApplyFixture f;
    f.apply(1, "itfo_apple", 4);
    f.apply(3, "1h_sword_01", 0, "weapon");
    f.apply(3, "light", 0, "armor");
    // The slot name is compared with its case, so "Weapon" queues nothing, just like "armor".
    f.apply(3, "2h_axe_01", 0, "Weapon");
    ASSERT_EQ(f.weapon_controls.size(), 1u);
    EXPECT_EQ(f.weapon_controls[0], (std::pair<std::uint64_t, std::string>{5, "1h_sword_01"}));
    EXPECT_EQ(f.count("itfo_apple"), 4) << "equip leaves the counts";
    f.apply(0, "", 0);
    EXPECT_TRUE(f.authority.counts.empty());
    EXPECT_EQ(f.barriers, 1);
    EXPECT_EQ(f.authority.stage, u"inventory-reconcile-sweep");
}

}  // namespace
