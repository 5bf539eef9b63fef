/*
 * Sets up a fresh simulated world for the item tests, with a second character besides the local
 * pawn and the combat assets loaded. The order matters: the map has to be loaded before the
 * character is spawned, and its mesh component is looked up on the spawned actor. If the assets
 * fail to load, set-up ends with a fatal failure and the test body does not run. The two helpers
 * read engine objects by property name, so tests can look at components and running effects
 * without their C++ types.
 */
#pragma once
// A simulated world with its local pawn and the item presentation context over it.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include "mod/engine/engine_actors.hpp"
#include "mod/engine/engine_assets.hpp"
#include "mod/engine/engine_mount_diagnostics.hpp"
#include "mod/engine/engine_objects.hpp"
#include "mod/engine/engine_properties.hpp"
#include "mod/engine/engine_visuals.hpp"
#include "mod/engine/engine_wrappers.hpp"
#include "mod/items/catalogue/action_catalogue.hpp"
#include "mod/items/catalogue/item_catalogue.hpp"
#include "mod/items/combat/effect_calls.hpp"
#include "mod/items/combat/hit_blood.hpp"
#include "mod/items/combat/impact_effects.hpp"
#include "mod/base/line_fold.hpp"
#include "mod/items/combat/presentation_assets.hpp"
#include "mod/items/local/carried_items.hpp"
#include "mod/items/magic/ice_block.hpp"
#include "mod/items/magic/projectile_visuals.hpp"
#include "mod/items/magic/ranged_shots.hpp"
#include "mod/items/magic/spell_visuals.hpp"
#include "mod/items/remote/held_item.hpp"
#include "mod/items/remote/presentation_predicates.hpp"
#include "mod/items/remote/remote_weapon.hpp"
#include "mod/items/items_services.hpp"
#include "sim/content/content.hpp"
#include "sim/sim_world.hpp"

namespace ItemsInSimTest {

using namespace RC::Unreal;
using namespace VekMP;
namespace E = RC::Unreal::Engine;

class ItemsInSim : public ::testing::Test {
protected:
    void SetUp() override {
        // The main log's fold is the process's: an earlier case's lines hold none of this one's back.
        main_log_fold().flush_all([](const std::string&) {});
        World = std::make_unique<VekSim::SimWorld>(VekSim::WorldOptions{5, 1});
        World->load_map();
        Proxy = World->spawn_actor(VekSim::find_class(u"/Script/Engine.Character"), {500, 0, 90}, {});
        ProxyMesh = component_named(Proxy, u"CharacterMesh0");
        ASSERT_TRUE(load_combat_presentation_assets(Assets, 0));
    }
    // Gives the first component whose name matches exactly, or null when there is none. Empty
    // entries in the list are skipped.
    static UObject* component_named(UObject* actor, std::u16string_view name) {
        const auto& list = E::fields(actor).ref<FScriptArray>(u"InstanceComponents");
        for (int32 i = 0; i < list.Num(); ++i) {
            UObject* c = static_cast<UObject**>(list.GetData())[i];
            if (c != nullptr && c->GetName() == name) return c;
        }
        return nullptr;
    }
    // The effect actors of the world whose system is `asset`.
    std::vector<AActor*> effects_of(UObject* asset) {
        std::vector<AActor*> out;
        for (AActor* a : World->actors()) {
            // Destroyed effects can still be in the list, so they are left out before their class
            // is read. The class name must match exactly.
            if (a == nullptr || a->IsGarbage() || a->GetClassPrivate()->GetName() != u"NiagaraActor") continue;
            // The system an effect plays is stored on its root component, not on the actor.
            if (E::fields(VekSim::root_component(a)).get<UObject*>(u"Asset") == asset) out.push_back(a);
        }
        return out;
    }
    // Owns the world, whose actors the raw pointers below refer to.
    std::unique_ptr<VekSim::SimWorld> World;
    AActor* Proxy = nullptr;
    UObject* ProxyMesh = nullptr;
    CombatPresentationAssets Assets;
};

}  // namespace ItemsInSimTest
