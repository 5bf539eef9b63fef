/*
 * Drives the local player's world item code against a simulated game and a live ENet connection. A
 * test writes raw state records into the link's session, runs the pickup pass or builds a drop
 * context at a time it chooses, then checks the spawned actors and the packets that arrived.
 * ItemWorld owns the world, the link and the pickup state; DropWorld adds the drop state and edits
 * the inventory of the same pawn. The map is loaded in the constructor, before the pawn is asked
 * for, and watch_spawns has to run before the pass whose spawns a test wants to see.
 */
#pragma once
// The simulated game with a local ENet peer, for the local player's world items: the pickups pass
// and the drop tracking.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "mod/engine/engine_objects.hpp"
#include "mod/local/world_item_drops.hpp"
#include "mod/local/world_item_pickups.hpp"
#include "modhost/engine.hpp"
#include "sim/content/content.hpp"
#include "sim/sim_world.hpp"
#include "tests/mod/local/enet_link.hpp"

namespace VekTest {

using namespace VekMP;
using namespace RC::Unreal;


constexpr std::uint32_t kApple = 0x55934d78u;
constexpr std::uint32_t kBeer = 1656995386u;

// Copies the bytes instead of casting the pointer, because message fields lie at unaligned offsets
// such as 7 or 15. The caller keeps offset + sizeof(T) within the message.
template <typename T>
T world_items_at(const std::vector<std::uint8_t>& m, std::size_t offset) {
    T v{};
    std::memcpy(&v, m.data() + offset, sizeof v);
    return v;
}

struct ItemWorld {
    VekSim::SimWorld world{VekSim::WorldOptions{5, 1}};
    Link link;
    WorldItemPickupState state;
    explicit ItemWorld(std::size_t channels = 3) : link(channels) { world.load_map(); }
    UObject* pawn() { return world.pawn(); }
    Engine::FVector pawn_at() { return Engine::fields(VekSim::root_component(pawn())).get_vector(u"RelativeLocation"); }
    // A visible state of an apple at the offset from the pawn.
    WorldItemEntry& place(std::uint64_t key, std::uint32_t revision, double dx, std::uint16_t flags = 5,
                          std::uint32_t item = kApple) {
        const Engine::FVector p = pawn_at();
        WorldItemEntry& e = link.session.world_items.items[key];
        // The argument's type decides how many bytes are written, hence the explicit float casts:
        // a double at 43 would run over the field at 47.
        auto put = [&](std::size_t offset, auto v) { std::memcpy(e.state.data() + offset, &v, sizeof v); };
        put(7, key);
        put(15, revision);
        put(27, item);
        put(31, std::uint32_t{1});
        put(43, static_cast<float>(p.X + dx));
        put(47, static_cast<float>(p.Y));
        put(51, static_cast<float>(p.Z));
        put(59, flags);
        // Bit 0 of the flags decides all three: the default 5 (binary 101) asks for a spawn, while
        // 4 marks the entry as removed with a hide pending.
        e.spawnPending = (flags & 1) != 0;
        e.hidePending = (flags & 1) == 0;
        e.removed = (flags & 1) == 0;
        return e;
    }
    void pass(double now) { update_world_item_pickups(link.session, state, pawn(), nullptr, now); }
    AActor* actor_of(const WorldItemEntry& e) { return static_cast<AActor*>(resolve_weak_object_handle(e.visual_actor)); }
    // The pickup requests that arrived; each must come reliably on channel 1.
    std::vector<std::vector<std::uint8_t>> requests() {
        std::vector<std::vector<std::uint8_t>> out;
        for (auto& p : link.received_packets(150)) {
            if (p.bytes.size() != 35 || p.bytes[6] != 50) continue;
            EXPECT_EQ(p.channel, 1u);
            EXPECT_TRUE(p.reliable);
            out.push_back(std::move(p.bytes));
        }
        return out;
    }
    // Every SpawnActor call of the pass (its location and rotation); `refuse` makes the game fail it.
    struct SpawnCall {
        Engine::FVector at;
        FRotator rotation;
    };
    std::vector<SpawnCall> spawns;
    bool refuse_spawns = false;
    bool watching = false;
    // The spawner installed by watch_spawns captures this, so it is taken out before the members
    // go. Without watch_spawns nothing was installed and nothing is cleared.
    ~ItemWorld() {
        if (watching) Engine::set_actor_spawner(nullptr);
    }
    void watch_spawns() {
        watching = true;
        Engine::set_actor_spawner([this](UWorld*, UClass* cls, const Engine::FVector& at, const FRotator& r) -> AActor* {
            // Recorded before the refusal, so a refused attempt counts as a spawn call too.
            spawns.push_back({at, r});
            if (refuse_spawns) return nullptr;
            AActor* actor = world.spawn_actor(cls, at, {r.Pitch, r.Yaw, r.Roll}, {}, false);
            world.finish_spawning(actor);
            return actor;
        });
    }
    bool collision(AActor* actor) { return Engine::fields(actor).get_bool(u"bActorEnableCollision"); }
};

struct DropWorld : ItemWorld {
    WorldItemDropState drops;
    // `channels`: fewer than 2 makes every intent's send fail on the connected peer.
    explicit DropWorld(std::size_t channels = 3) : ItemWorld(channels) {
        // 160 ticks of 1/60 s let about 2.7 simulated seconds pass before the test begins.
        for (int i = 0; i < 160; ++i) world.tick(1.0f / 60);
    }
    DropContext context(double now) {
        // Starts with the gameplay, inventory and pawn conditions met; a test changes the one it
        // is about.
        DropContext c{link.session, drops};
        c.local_pawn = pawn();
        c.gameplay_started = true;
        c.inventory_idle = true;
        c.now_ms = now;
        return c;
    }
    UObject* inventory() {
        const auto& list = Engine::fields(pawn()).ref<FScriptArray>(u"InstanceComponents");
        for (int32 i = 0; i < list.Num(); ++i) {
            UObject* c = static_cast<UObject**>(list.GetData())[i];
            if (c != nullptr && c->GetClassPrivate()->GetName() == u"InventoryComponent") return c;
        }
        return nullptr;
    }
    void set_apples(int count) {
        UClass* apple = VekSim::find_class(u"/Script/Angelscript.ItFo_Apple");
        auto& items = Engine::fields(inventory()).ref<FScriptArray>(u"m_Items");
        // Runs backwards because removing an element shifts the later ones down, which would make
        // a forward loop skip one.
        for (int32 i = items.Num() - 1; i >= 0; --i)
            if (static_cast<UObject**>(items.GetData())[i]->GetClassPrivate() == apple) items.Remove(i, 1, sizeof(UObject*));
        for (int n = 0; n < count; ++n) {
            const int32 i = items.Add(1, sizeof(UObject*));
            static_cast<UObject**>(items.GetData())[i] = NewObject(inventory(), apple);
        }
        world.tick(1.0f / 60);  // the game replicates the inventory
    }
    AActor* dropped_apple(double dx) {
        UClass* cls = static_cast<UClass*>(Engine::load_asset(u"/Game/Items/Food/BP_ItFo_Apple_World.BP_ItFo_Apple_World_C"));
        const Engine::FVector p = pawn_at();
        return world.spawn_actor(cls, {p.X + dx, p.Y, p.Z}, {}, {}, true);
    }
    std::vector<std::vector<std::uint8_t>> intents() {
        std::vector<std::vector<std::uint8_t>> out;
        // An intent is as long as a pickup request, 35 bytes; byte 6 tells them apart, 61 here and
        // 50 there.
        for (auto& m : link.received(150))
            if (m.size() == 35 && m[6] == 61) out.push_back(m);
        return out;
    }
};

}  // namespace VekTest
