#pragma once
// Reading a proxy's place and visibility, and walking a remote player along x.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <regex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>
#include "mod/base/crash_context.hpp"
#include "mod/engine/engine_actors.hpp"
#include "mod/engine/engine_properties.hpp"
#include "mod/engine/engine_wrappers.hpp"
#include "mod/engine/engine_anim_calls.hpp"
#include "mod/items/catalogue/weapon_kinds.hpp"
#include "mod/items/remote/held_item.hpp"
#include "mod/remote/remote_animation_pass.hpp"
#include "mod/remote/remote_crouch.hpp"
#include "mod/remote/remote_failure_reports.hpp"
#include "mod/remote/remote_proxy.hpp"
#include "mod/remote/remote_world_transition.hpp"
#include "mod/remote/remote_snapshot_view.hpp"
#include "modhost/engine.hpp"
#include "modhost/globals.hpp"
#include "modhost/hooks.hpp"
#include "platform/time/time.hpp"
#include "sim/content/content.hpp"
#include "tests/mod/remote/remote_test_support.hpp"

namespace RemoteProxyTest {

using namespace RemoteTest;
using namespace VekMP;
using RC::Unreal::AActor;
using RC::Unreal::UClass;
using RC::Unreal::UObject;
namespace E = RC::Unreal::Engine;

inline E::FVector location_of(UObject* actor) { return E::fields(VekSim::root_component(actor)).get_vector(u"RelativeLocation"); }

inline bool hidden(UObject* actor) { return E::fields(actor).get_bool(u"bHidden"); }

// One tick of the mod: placement, then the animation pass when placement armed it on ENet.
inline void placement_tick(RemoteFixture& f) {
    ++f.ctx.mod_tick;
    ++f.ctx.engine_tick;
    update_remote_proxy(f.ctx, f.record, f.world->pawn());
    if (f.record.animationPassArmed && f.ctx.settings.enet()) run_remote_animation_pass(f.ctx, f.record, f.world->pawn());
}

// Player 7 walks along +x, a snapshot every 50 ms, the mod ticking every 10 ms.
inline void walk_along_x(RemoteFixture& f, int steps) {
    for (int step = 0; step < steps; ++step) {
        if (step % 5 == 0) f.receive({{1000 + step * 4.0, 0, 90}, {200, 0, 0}, 0.0, 3, 1, "Walk"});
        f.advance(10);
        placement_tick(f);
    }
}

}  // namespace RemoteProxyTest
