// Consume tracking and commit: the identity kept for 400 ms, world items, the commit times with
// and without the game's authored record, the vital chosen, and the presentation item's expiry.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mod/items/catalogue/item_catalogue.hpp"
#include "mod/items/local/consume_tracking.hpp"

using namespace VekMP;

namespace {

const std::uint32_t kApple = item_id_of_key("itfo_apple");          // food, commit 1
const std::uint32_t kMana = item_id_of_key("itfo_potion_mana_01");  // potion, acts on mana
const std::uint32_t kHaste = item_id_of_key("itfo_potion_haste_01");  // potion, not committed

struct Fixture {
    ConsumeTracking tracking;
    ConsumeAuthorityRecord authority;
    LocalConsumeContext local;
    std::vector<std::string> lines;
    struct Intent {
        std::uint32_t item;
        std::uint8_t category;
        float before, maximum;
    };
    std::vector<Intent> intents;
    bool intent_ok = true;
    Fixture() {
        local.action_state = 9;
        local.interaction_kind = 4;
        local.action_id = 40;
        local.action_start_ms = 10000;
        local.health = 60;
        local.max_health = 100;
        local.mana = 5;
        local.max_mana = 50;
        local.log = [this](std::string_view line) { lines.emplace_back(line); };
        local.build_intent = [this](std::uint32_t item, std::uint8_t category, float before, float, float maximum) {
            if (!intent_ok) return false;
            intents.push_back({item, category, before, maximum});
            return true;
        };
        authority.consumableActionId = 40;
    }
};

ConsumableObservation inventory_task(std::uint64_t handle, std::uint32_t item, std::uint8_t category, std::uint8_t stage = 6) {
    ConsumableObservation o;
    o.handle = handle;
    o.rawItemId = item;
    o.presentationItemId = item;
    o.stage = stage;
    o.visual = category;
    o.inventoryOwned = true;
    return o;
}

TEST(ConsumeTracking, IdentitySurvives400MsAndLogsOnlyChanges) {
    Fixture f;
    EXPECT_TRUE(observe_consume_item_task(f.tracking, f.authority, f.local, 1000, inventory_task(7, kApple, 1)));
    EXPECT_EQ(f.tracking.itemId, kApple);
    EXPECT_EQ(f.tracking.candidateItemId, kApple);
    ASSERT_EQ(f.lines.size(), 1u);
    EXPECT_EQ(f.lines[0].rfind("event=task-observed handle=7 ", 0), 0u) << f.lines[0];
    // The same task without its item: kept for 400 ms after the identification.
    observe_consume_item_task(f.tracking, f.authority, f.local, 1400, inventory_task(7, 0, 1));
    EXPECT_EQ(f.tracking.itemId, kApple);
    EXPECT_EQ(f.lines.size(), 1u) << "nothing changed, nothing logged";
    observe_consume_item_task(f.tracking, f.authority, f.local, 1401, inventory_task(7, 0, 1));
    EXPECT_EQ(f.tracking.itemId, 0u);
    EXPECT_EQ(f.lines.size(), 2u);
    // A category that does not match the tracked item does not keep it either.
    Fixture g;
    observe_consume_item_task(g.tracking, g.authority, g.local, 1000, inventory_task(7, kApple, 1));
    observe_consume_item_task(g.tracking, g.authority, g.local, 1100, inventory_task(7, 0, 3));
    EXPECT_EQ(g.tracking.itemId, 0u);
}

TEST(ConsumeTracking, WorldItemMarksTheIntentSent) {
    Fixture f;
    f.authority.authorityItemId = kApple;
    f.authority.authorityCallItemId = kApple;
    f.authority.authorityCallMs = 5;
    ConsumableObservation world = inventory_task(9, 0, 1);
    world.inventoryOwned = false;
    world.worldProvenance = true;
    EXPECT_TRUE(observe_consume_item_task(f.tracking, f.authority, f.local, 1000, world));
    EXPECT_TRUE(f.authority.intentSent);
    EXPECT_EQ(f.authority.authorityItemId, 0u);
    EXPECT_EQ(f.authority.authorityCallItemId, 0u);
    EXPECT_FALSE(consumable_commit_due(f.tracking, f.authority, f.local, 99999));
    EXPECT_TRUE(f.intents.empty());
}

TEST(ConsumeTracking, CommitTimesVitalsAndSuffix) {
    Fixture f;
    f.authority.authorityItemId = kApple;
    EXPECT_FALSE(consumable_commit_due(f.tracking, f.authority, f.local, 10000 + 1334));
    EXPECT_TRUE(consumable_commit_due(f.tracking, f.authority, f.local, 10000 + 1335));
    ASSERT_EQ(f.intents.size(), 1u);
    EXPECT_EQ(f.intents[0].category, 1);
    EXPECT_EQ(f.intents[0].before, 60.0f);
    EXPECT_FALSE(consumable_commit_due(f.tracking, f.authority, f.local, 20000)) << "once per action";
    EXPECT_EQ(f.tracking.source, "+AuthoredCommit");

    // With the game's authored record: at once, and a mana potion reports mana.
    Fixture m;
    m.local.interaction_kind = 5;
    m.authority.authorityItemId = kMana;
    m.authority.authorityCallItemId = kMana;
    m.authority.authorityCallActionId = 40;
    m.authority.authorityCallMs = 10000;
    m.tracking.source = "NativeASC.ActivatableAbilities+AuthoredCommit";
    EXPECT_TRUE(consumable_commit_due(m.tracking, m.authority, m.local, 10001));
    ASSERT_EQ(m.intents.size(), 1u);
    EXPECT_EQ(m.intents[0].before, 5.0f);
    EXPECT_EQ(m.intents[0].maximum, 50.0f);
    EXPECT_EQ(m.tracking.source, "NativeASC.ActivatableAbilities+AuthoredCommit") << "never doubled";

    // Refusals: an item that is not committed, an early presentation of another item, a failed
    // build that is retried later.
    Fixture h;
    h.local.interaction_kind = 5;
    h.authority.authorityItemId = kHaste;
    EXPECT_FALSE(consumable_commit_due(h.tracking, h.authority, h.local, 99999));
    Fixture e;
    e.authority.authorityItemId = kApple;
    e.authority.presentationItemId = kMana;
    EXPECT_FALSE(consumable_commit_due(e.tracking, e.authority, e.local, 99999));
    Fixture b;
    b.authority.authorityItemId = kApple;
    b.intent_ok = false;
    EXPECT_FALSE(consumable_commit_due(b.tracking, b.authority, b.local, 99999));
    EXPECT_FALSE(b.authority.intentSent);
    b.intent_ok = true;
    EXPECT_TRUE(consumable_commit_due(b.tracking, b.authority, b.local, 99999));
}

// The commit's gates on the action and the vital it reports: only a consume interaction (eating,
// drinking, smoking) of the action the authority tracks, of an item of the interaction's category,
// commits, and the current value is kept within 0 .. maximum.
TEST(ConsumeTracking, CommitGatesAndTheReportedVital) {
    struct Case {
        const char* what;
        std::uint8_t kind;
        std::uint32_t action;
        float health;
        bool authored;
        bool commits;
        float before;
        std::uint32_t item = kApple;
        std::uint32_t category = 0;  // the action's category parameter
    };
    const Case cases[] = {
        {"eating the tracked action", 4, 40, 60, false, true, 60},
        {"an interaction that is no consumption", 7, 40, 60, false, false, 0},
        {"the game's record of an interaction that is no consumption", 7, 40, 60, true, false, 0},
        {"another action", 4, 41, 60, false, false, 0},
        {"health above its maximum", 4, 40, 150, false, true, 100},
        {"health below 0", 4, 40, -5, false, true, 0},
        {"eating a potion", 4, 40, 60, false, false, 0, kMana},
        {"smoking, whatever the action's category says", 6, 40, 60, false, false, 0, kApple, 1},
    };
    for (const Case& c : cases) {
        Fixture f;
        f.authority.authorityItemId = c.item;
        if (c.authored) {
            f.authority.authorityCallItemId = c.item;
            f.authority.authorityCallActionId = c.action;
            f.authority.authorityCallMs = 10000;
        }
        f.local.interaction_kind = c.kind;
        f.local.action_id = c.action;
        f.local.health = c.health;
        f.local.action_category = c.category;
        EXPECT_EQ(consumable_commit_due(f.tracking, f.authority, f.local, 99999), c.commits) << c.what;
        if (c.commits) {
            ASSERT_EQ(f.intents.size(), 1u) << c.what;
            EXPECT_EQ(f.intents[0].before, c.before) << c.what;
        } else {
            EXPECT_TRUE(f.intents.empty()) << c.what;
        }
    }
}

// What an observation leaves alone and what it forgets: a presentation item of another category
// is not taken; an inactive task changes nothing but the tracked task; a changed task forgets the
// carried item it does not share and, without an item, the candidate; a world item marks the
// intent sent only for the action the authority tracks; a clear without a consumable in the hand
// forgets the candidate, with one keeps it.
TEST(ConsumeTracking, WhatObservationsAndClearsForget) {
    {
        Fixture f;
        ConsumableObservation o = inventory_task(7, kApple, 3);  // an apple shown while a potion is used
        EXPECT_TRUE(observe_consume_item_task(f.tracking, f.authority, f.local, 1000, o));
        EXPECT_EQ(f.tracking.presentationItemId, 0u);
        EXPECT_NE(f.lines.at(0).find(" presentationItemId=0 "), std::string::npos) << f.lines[0];
    }
    {
        Fixture f;  // a new stage alone is a change worth a line
        observe_consume_item_task(f.tracking, f.authority, f.local, 1000, inventory_task(7, kApple, 1, 6));
        observe_consume_item_task(f.tracking, f.authority, f.local, 1016, inventory_task(7, kApple, 1, 7));
        EXPECT_EQ(f.lines.size(), 2u);
    }
    {
        Fixture f;
        EXPECT_FALSE(observe_consume_item_task(f.tracking, f.authority, f.local, 1000, inventory_task(7, kApple, 1, 3)));
        EXPECT_EQ(f.tracking.handle, 7u);
        EXPECT_EQ(f.tracking.presentationItemId, 0u);
        EXPECT_EQ(f.tracking.candidateItemId, 0u);
        EXPECT_FALSE(f.tracking.taskObserved);
    }
    {
        Fixture f;
        observe_consume_item_task(f.tracking, f.authority, f.local, 1000, inventory_task(7, kApple, 1));
        f.tracking.carriedItemHandle = 99;
        EXPECT_TRUE(observe_consume_item_task(f.tracking, f.authority, f.local, 1100, inventory_task(8, kMana, 3)));
        EXPECT_EQ(f.tracking.carriedItemHandle, 0u) << "another item on a new task";
        EXPECT_EQ(f.tracking.candidateItemId, kMana);
        f.tracking.carriedItemHandle = 99;
        EXPECT_TRUE(observe_consume_item_task(f.tracking, f.authority, f.local, 1200, inventory_task(9, 0, 3)));
        EXPECT_EQ(f.tracking.carriedItemHandle, 0u) << "a new task without an item";
        EXPECT_EQ(f.tracking.candidateItemId, 0u);
    }
    {
        Fixture f;
        f.authority.authorityItemId = kApple;
        f.local.action_id = 41;  // the authority tracks action 40
        ConsumableObservation world = inventory_task(9, 0, 1);
        world.inventoryOwned = false;
        EXPECT_TRUE(observe_consume_item_task(f.tracking, f.authority, f.local, 1000, world));
        EXPECT_FALSE(f.authority.intentSent);
        EXPECT_EQ(f.authority.authorityItemId, kApple);
    }
    for (const bool in_hand : {false, true}) {
        Fixture f;
        observe_consume_item_task(f.tracking, f.authority, f.local, 1000, inventory_task(7, kApple, 1));
        f.tracking.physicalConsumable = in_hand;
        log_consume_task_clear(f.tracking, f.local, 1100);
        EXPECT_EQ(f.tracking.candidateItemId, in_hand ? kApple : 0u) << in_hand;
        EXPECT_EQ(f.tracking.detectorVisual, in_hand ? 1 : 0) << in_hand;
    }
}

TEST(ConsumeTracking, PresentationItemForgottenAfter1200MsOrBackwardsClock) {
    struct Case {
        std::uint64_t now;
        bool physical;
        bool kept;
    };
    const Case cases[] = {{2200, false, true}, {2201, false, false}, {999, false, false}, {5000, true, true}};
    for (const Case& c : cases) {
        Fixture f;
        observe_consume_item_task(f.tracking, f.authority, f.local, 1000, inventory_task(7, kApple, 1));
        ASSERT_EQ(f.tracking.presentationItemId, kApple);
        f.tracking.physicalConsumable = c.physical;
        log_consume_task_clear(f.tracking, f.local, c.now);
        EXPECT_EQ(f.tracking.presentationItemId != 0, c.kept) << c.now;
        EXPECT_EQ(f.tracking.stage, 255);
        EXPECT_FALSE(f.tracking.taskObserved);
    }
}

TEST(ConsumeTracking, MergeTakesTheExactInventoryPrior) {
    ConsumableObservation prior = inventory_task(1, kApple, 1);
    prior.exactIdentity = true;
    prior.abilityHandle = 5;
    prior.itemEvidence = "ActiveTasks.KindOfItem.stage6";
    ConsumableObservation candidate = inventory_task(2, 0, 2);
    candidate.abilityHandle = 5;
    const ConsumableObservation merged = merge_consumable_observation(&prior, candidate);
    EXPECT_EQ(merged.rawItemId, kApple);
    EXPECT_TRUE(merged.exactIdentity);
    EXPECT_EQ(merged.handle, 2u);
    candidate.abilityHandle = 6;
    EXPECT_EQ(merge_consumable_observation(&prior, candidate).rawItemId, 0u) << "another ability";
    candidate.abilityHandle = 5;
    candidate.visual = 3;
    EXPECT_EQ(merge_consumable_observation(&prior, candidate).rawItemId, 0u) << "incompatible category";
    EXPECT_EQ(merge_consumable_observation(nullptr, candidate).rawItemId, 0u);

    // What the merge carries over, and the priors and candidates it leaves alone.
    prior.attachedInventoryType = 5;
    candidate = inventory_task(2, 0, 2);
    candidate.abilityHandle = 0;
    const ConsumableObservation unknown_ability = merge_consumable_observation(&prior, candidate);
    EXPECT_EQ(unknown_ability.rawItemId, kApple) << "an ability handle of 0 matches any";
    EXPECT_EQ(unknown_ability.visual, 1);
    EXPECT_EQ(unknown_ability.itemEvidence, "ActiveTasks.KindOfItem.stage6");
    EXPECT_EQ(unknown_ability.attachedInventoryType, 5);
    EXPECT_TRUE(unknown_ability.activeMembership);
    struct Refused {
        const char* what;
        bool exact, candidate_inventory;
        std::uint8_t candidate_visual;
    } refused[] = {{"an inexact prior", false, true, 2}, {"a world candidate", true, false, 2}, {"a candidate without a category", true, true, 0}};
    for (const Refused& r : refused) {
        ConsumableObservation p = prior;
        p.exactIdentity = r.exact;
        ConsumableObservation k = inventory_task(2, 0, r.candidate_visual);
        k.inventoryOwned = r.candidate_inventory;
        const ConsumableObservation merged_r = merge_consumable_observation(&p, k);
        EXPECT_EQ(merged_r.rawItemId, 0u) << r.what;
        EXPECT_FALSE(merged_r.exactIdentity) << r.what;
    }
}

}  // namespace
