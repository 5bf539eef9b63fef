#pragma once
// Ranged and cast states of player 7 and a fixture with ranged animations and magic assets loaded.

#include <gtest/gtest.h>

#include <utility>
#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <iterator>
#include <string>
#include "mod/items/catalogue/item_catalogue.hpp"
#include "mod/engine/engine_log_text.hpp"
#include "mod/items/catalogue/weapon_kinds.hpp"
#include "mod/remote/action/remote_action.hpp"
#include "mod/remote/action/remote_pose_samples.hpp"
#include "mod/remote/magic/remote_cast.hpp"
#include "mod/remote/magic/remote_spell.hpp"
#include "mod/remote/overlay/remote_overlay.hpp"
#include "mod/engine/engine_properties.hpp"
#include "mod/remote/ranged/ranged_visual.hpp"
#include "mod/remote/ranged/remote_ranged.hpp"
#include "mod/remote/ranged/remote_ranged_release.hpp"
#include "mod/engine/engine_objects.hpp"
#include "mod/engine/engine_actors.hpp"
#include "mod/engine/engine_assets.hpp"
#include "mod/engine/engine_anim_calls.hpp"
#include "mod/engine/engine_property_writes.hpp"
#include "mod/engine/engine_reflect_readers.hpp"
#include "mod/engine/engine_wrappers.hpp"
#include "mod/remote/remote_proxy.hpp"
#include "sim/content/content.hpp"
#include "tests/mod/remote/remote_test_support.hpp"

namespace RangedMagicTest {

using namespace RemoteTest;
using namespace VekMP;
using RC::Unreal::UObject;

template <std::size_t N, typename T>
void put(MessageCopy<N>& m, std::size_t at, T value) {
    std::memcpy(m.data() + at, &value, sizeof value);
}

// A ranged state of player 7 (type-41 layout).
inline MessageCopy<91> ranged_state(std::uint8_t weapon, std::uint8_t phase, std::uint32_t action, std::uint32_t shot = 0,
                             std::uint8_t kind = 1, std::uint64_t server_ms = 0) {
    MessageCopy<91> s{};
    reset_ranged_record(s);
    put(s, 7, std::uint32_t{7});
    put(s, 11, action);
    put(s, 15, shot);
    put(s, 27, server_ms);
    s[39] = weapon;
    s[40] = phase;
    s[41] = kind;
    return s;
}

// A cast state of player 7 (type-21 layout).
inline MessageCopy<96> cast_state(std::uint32_t cast, std::uint16_t spell, std::uint8_t phase, std::uint8_t level = 1, std::uint8_t status = 1) {
    MessageCopy<96> s{};
    reset_cast_record(s);
    put(s, 7, std::uint32_t{7});
    put(s, 11, cast);
    put(s, 35, spell);
    s[37] = phase;
    s[38] = status;
    s[41] = level;
    put(s, 44, 0.0f);
    return s;
}

class RangedMagicFixture : public RemoteFixture {
public:
    RangedMagicFixture() : RemoteFixture("enet") {
        ctx.local_pawn = world->pawn();
        // The 19 ranged animations, one preload step per 90 ms, and the magic assets.
        for (int i = 0; i < 60; ++i) {
            advance(100);
            preload_ranged_visual_classes(ctx, record);
            for (int k = 0; k < 3; ++k) {
                advance(40);
                preload_magic_assets(ctx);
            }
        }
        for (int slot = 0; slot < kRangedSlots; ++slot) EXPECT_NE(cached_ranged_anim(presentation.ranged_cache, slot), nullptr) << slot;
        for (int row = 0; row < kRuneSequences; ++row) EXPECT_NE(rune_sequence(presentation.magic_assets, row), nullptr) << row;
        EXPECT_NE(presentation.magic_assets.montage_ids[5], 0u);
        EXPECT_NE(presentation.magic_assets.alternate_ids[5], 0u);
    }
    bool apply(const MessageCopy<91>& s, bool transition = false) { return apply_remote_ranged_animation(ctx, record, s, transition); }
    bool cast(const MessageCopy<96>& s, bool chained = false) { return apply_remote_cast_animation(ctx, record, s.data(), chained); }
    RangedPresentation& ranged() { return presentation.of(7).ranged; }
    // The proxy placed by one snapshot and one tick: its character mesh (null without one).
    UObject* placed_mesh() {
        receive({{300, 0, 90}, {}, 0.0, 0, 1, "Idle"});
        tick(*this);
        return find_remote_proxy_character_mesh(static_cast<UObject*>(record.proxy_actor));
    }
    // The pass bound the pending visual: it plays from now.
    void bound() {
        record.visualPending = false;
        record.visualActive = true;
        record.actionStartMs = remote_tick_ms();
    }
};

// A's proxy placed in the fixture's world with a bow component on it (null when either is missing).
inline UObject* proxy_with_bow(RemoteFixture& f) {
    f.receive({{300, 0, 90}, {}, 0.0, 0, 1, "Idle"});
    tick(f);
    auto* proxy = static_cast<RC::Unreal::AActor*>(f.record.proxy_actor);
    if (proxy == nullptr) return nullptr;
    return add_component_by_class(proxy, VekSim::find_class(u"/Script/Engine.SkeletalMeshComponent"), false, false);
}

}  // namespace RangedMagicTest
