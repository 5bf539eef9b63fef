/*
 * Moves a RemoteFixture's player along +x by feeding it snapshots and ticks, and looks up the
 * character mesh of the proxy that those ticks maintain.
 */
#pragma once
// Walking a remote player's proxy and finding its character mesh.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <cstring>
#include <regex>
#include <vector>
#include "mod/base/state_resets.hpp"
#include "mod/engine/engine_actors.hpp"
#include "mod/engine/engine_components.hpp"
#include "mod/engine/engine_property_writes.hpp"
#include "mod/engine/engine_wrappers.hpp"
#include "mod/items/catalogue/action_tables.hpp"
#include "mod/local/pickup_trace.hpp"
#include "mod/remote/action/remote_action.hpp"
#include "mod/engine/engine_anim_calls.hpp"
#include "mod/remote/remote_animation_pass.hpp"
#include "mod/remote/remote_asset_preload.hpp"
#include "mod/remote/remote_diagnostics.hpp"
#include "mod/remote/remote_locomotion.hpp"
#include "mod/remote/remote_proxy.hpp"
#include "mod/remote/scripted_props/scripted_props.hpp"
#include "modhost/engine.hpp"
#include "sim/content/content.hpp"
#include "tests/mod/remote/remote_test_support.hpp"

namespace RemoteLocomotionTest {

using namespace RemoteTest;
using namespace VekMP;
using RC::Unreal::UObject;
namespace E = RC::Unreal::Engine;

// Walking along +x at the speed, a snapshot every third tick.
inline void walk(RemoteFixture& f, int ticks, double speed, double& x) {
    for (int i = 0; i < ticks; ++i) {
        // The 0.016 s equals tick's default of 16 ms, so position and velocity agree: at speed 300
        // the player moves 4.8 a tick and 14.4 between snapshots. The caller keeps x, so a second
        // walk goes on from there.
        x += speed * 0.016;
        if (i % 3 == 0) f.receive({{x, 0, 90}, {speed, 0, 0}, 0.0, 2, 1, speed >= 300 ? "Run" : "Walk"});
        tick(f);
    }
}

// The mesh is looked up anew on each call, so no pointer is kept across ticks.
inline UObject* mesh_of(RemoteFixture& f) { return find_remote_proxy_character_mesh(static_cast<UObject*>(f.record.proxy_actor)); }

}  // namespace RemoteLocomotionTest
