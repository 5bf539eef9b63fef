/*
 * Runs a small state machine for each entry of the session's world item table, driven by flags
 * that the per-tick pass, the end-play observer and the reset share. The observer and the reset
 * only change entries; the pass does the hiding, requesting and spawning, and erases entries that
 * are finished. A hidden actor moves to the retired queue, where a later spawn of the same item
 * can take it back before the scan at the end of the pass destroys it. Actors are held as a weak
 * handle plus full name, and the pass resolves both against the pawn's world before use, since the
 * engine may destroy an actor between ticks.
 */
#include "mod/local/world_item_pickups.hpp"

#include <enet/enet.h>

#include <cmath>
#include <cstring>

#include "mod/base/state_resets.hpp"
#include "mod/engine/engine_actors.hpp"
#include "mod/engine/engine_assets.hpp"
#include "mod/engine/engine_calls.hpp"
#include "mod/engine/engine_objects.hpp"
#include "mod/engine/engine_reflect_readers.hpp"
#include "mod/engine/engine_wrappers.hpp"
#include "mod/items/catalogue/item_catalogue.hpp"
#include "mod/local/pickup_trace.hpp"
#include "mod/local/wire_send.hpp"
#include "mod/session/server_session.hpp"
#include "mod/engine/engine_object_refs.hpp"
#include "modhost/unreal.hpp"

namespace VekMP {

using namespace RC::Unreal;

namespace {

// Copies bytes instead of casting a pointer because the record is packed: the 64-bit key at offset
// 7, for example, is not aligned. The caller must keep offset + sizeof(T) within the 63 bytes;
// nothing here checks it.
template <typename T>
T field(const std::array<std::uint8_t, 63>& state, std::size_t offset) {
    T v{};
    std::memcpy(&v, state.data() + offset, sizeof v);
    return v;
}

std::uint8_t world_item_pickups_stage(std::string_view name) { return pickup_trace_stage_of(name); }

// The order is key, revision, item, player, flags, the same order the retire span fills in by
// hand.
PickupTraceEvent details_of(const WorldItemEntry& e, std::uint32_t player) {
    return {field<std::uint64_t>(e.state, 7), field<std::uint32_t>(e.state, 15), field<std::uint32_t>(e.state, 27), player,
            field<std::uint16_t>(e.state, 59)};
}

// Bit 0 of the flags at offset 59 marks an item to be shown; bit 1 of the same field is the raised
// placement used by spawn_entry.
bool visible(const WorldItemEntry& e) { return (field<std::uint16_t>(e.state, 59) & 1u) != 0; }

// Gives an empty string for a dead object or a throwing lookup, which spawn_entry treats as a
// failed spawn.
std::u16string full_name_of(UObject* object) {
    try {
        return is_live_object(object) ? object->GetFullName() : std::u16string{};
    } catch (...) {
        return {};
    }
}

// Hiding and disabling collision come first, so an actor whose destroy function is not found is at
// least invisible and out of the way. Exceptions end here, and the caller is not told of a
// failure.
void destroy_quietly(AActor* actor) {
    if (!is_live_object(actor)) return;
    try {
        actor->SetActorHiddenInGame(true);
        actor->SetActorEnableCollision(false);
        if (UFunction* destroy = actor->GetFunctionByNameInChain(u"K2_DestroyActor")) try_process_event(actor, destroy, nullptr);
    } catch (...) {
    }
}

// Type 50, reliable on channel 1, left for the session's next host service.
bool send_pickup_request(ServerSession& session, std::uint64_t key, std::uint32_t revision) {
    if (!session.connected || session.enet_peer == nullptr || !session.peer_connected() || session.player_id == 0 || key == 0 ||
        revision == 0) {
        return false;
    }
    WorldItems& items = session.world_items;
    // The sequence number is taken before the send, so a failed send leaves a gap and the next
    // request still gets a new number.
    OutgoingRecord<MessageType::WorldItemPickupRequest> m;
    m.put(7, session.player_id).put(11, ++items.pickup_request_sequence).put(15, session.services().tick_ms());
    m.put(23, key).put(31, revision);
    ENetPacket* packet = enet_packet_create(m.bytes.data(), m.bytes.size(), ENET_PACKET_FLAG_RELIABLE);
    if (packet == nullptr) {
        ++session.dropped_packets;
        return false;
    }
    // ENet takes ownership of the packet only when the send succeeds; after a failure it must be
    // destroyed here or it leaks.
    if (enet_peer_send(session.enet_peer, 1, packet) != 0) {
        enet_packet_destroy(packet);
        ++session.dropped_packets;
        return false;
    }
    ++session.packets_sent;
    ++items.pickup_requests_sent;
    return true;
}

// The world can be set while valid is false, when the pawn's location could not be read. Visuals
// are then still resolved and hidden, but no request is sent and nothing is spawned.
struct PawnPlace {
    UObject* world = nullptr;
    Vector3d at{};
    bool valid = false;
};

PawnPlace read_pawn_place(UObject* pawn) {
    PawnPlace p;
    try {
        p.world = live_world_of(pawn);
        if (p.world != nullptr) p.valid = get_actor_location_finite(pawn, p.at);
    } catch (...) {
        p.world = nullptr;
        p.valid = false;
    }
    return p;
}

// Step 5: the hide branch. True when the entry stays (the item comes back as a fresh visual).
bool hide_entry(ServerSession& session, WorldItemPickupState& state, WorldItemEntry& e, UObject* actor, double now) {
    ScopedPickupTraceSpan span(world_item_pickups_stage("hide"), details_of(e, session.player_id), true);
    try {
        if (actor != nullptr) {
            bool tick = true;
            // When the getter fails, ticking is assumed to be on, so a reused actor is not left
            // frozen.
            if (!call_bool_getter(actor, u"IsActorTickEnabled", tick)) tick = true;
            const std::u16string name = e.visual_name;
            const std::uint64_t handle = e.visual_actor;
            // The entry lets go of the actor before the engine calls below, so an end-play report
            // for it no longer matches this entry and cannot arm a pickup request.
            e.visual_actor = 0;
            e.visual_name.clear();
            auto* a = static_cast<AActor*>(actor);
            a->SetActorHiddenInGame(true);
            a->SetActorEnableCollision(false);
            a->SetActorTickEnabled(false);
            RetiredItemVisual r;
            r.key = field<std::uint64_t>(e.state, 7);
            r.revision = field<std::uint32_t>(e.state, 15);
            // The item comes from the visual, not from the state, which may already name another
            // one. If the state went from item 5 to item 9, the actor is queued as 5 and the spawn
            // for 9 passes over it.
            r.item = r.reuse_item = e.visual_item;
            r.player = session.player_id;
            r.flags = field<std::uint16_t>(e.state, 59);
            r.actor = handle;
            r.actor_name = name;
            r.retired_ms = now;
            r.tick_enabled = tick;
            state.retired.push_back(std::move(r));
            ++state.visuals_retired;
        }
    } catch (...) {
    }
    e.visual_actor = 0;
    e.visual_name.clear();
    e.hidePending = false;
    // An entry still wanted is spawned again, possibly later in the same pass and with the actor
    // just retired. For a removed or invisible one the false result makes the caller erase it.
    if (!e.removed && visible(e)) {
        e.spawnPending = true;
        return true;
    }
    return false;
}

// Steps 6.6 to 6.10 for one entry whose visual must be (re)created.
void spawn_entry(ServerSession& session, WorldItemPickupState& state, WorldItemEntry& e, const PawnPlace& place,
                 const ProtectOwnedActor& protect_owned, double now) {
    const std::uint32_t item = field<std::uint32_t>(e.state, 27);
    if (find_catalog_entry_by_id(item) == nullptr) {
        // spawnPending stays set on each early return, so the spawn is retried after the delay: 5
        // s for an unknown item, missing class or bad position, 1 s when no live actor came out.
        e.earliest_spawn_ms = now + 5000;
        return;
    }
    AActor* actor = nullptr;
    bool reused = false, tick = true;
    // The queue is searched from its oldest end, and records whose actor no longer resolves in
    // this world are dropped on the way. The tick setting is copied before the erase, which
    // invalidates the iterator.
    for (auto it = state.retired.begin(); it != state.retired.end();) {
        UObject* live = resolve_live_actor_in_world(place.world, it->actor, it->actor_name);
        if (live == nullptr) {
            it = state.retired.erase(it);
            continue;
        }
        if (it->reuse_item == item) {
            actor = static_cast<AActor*>(live);
            tick = it->tick_enabled;
            reused = true;
            state.retired.erase(it);
            ++state.visuals_reused;
            break;
        }
        ++it;
    }
    UClass* cls = nullptr;
    if (!reused) {
        cls = find_item_definition_by_id(state, item);
        if (cls == nullptr) {
            e.earliest_spawn_ms = now + 5000;
            return;
        }
    }
    const float x = field<float>(e.state, 43), y = field<float>(e.state, 47), z = field<float>(e.state, 51);
    const float yaw = field<float>(e.state, 55);
    const bool raised = (field<std::uint16_t>(e.state, 59) & 2u) != 0;
    // Only finite positions inside the world reach a transform.
    if (!is_finite_bounded_vector(x, y, z) || !std::isfinite(yaw)) {
        e.earliest_spawn_ms = now + 5000;
        return;
    }
    try {
        // A raised item starts 250 units above its position so that the downward sweep below has
        // room to find the floor.
        const FVector at{x, y, raised ? z + 250.0 : static_cast<double>(z)};
        // Brings the yaw into -180 to 180 degrees: 270 becomes -90 and 450 becomes 90.
        const FRotator rotation{0, std::remainder(static_cast<double>(yaw), 360.0), 0};
        if (!reused) {
            ScopedPickupTraceSpan span(world_item_pickups_stage("spawn"), details_of(e, session.player_id), true);
            OwnSpawnScope own;
            actor = static_cast<UWorld*>(place.world)->SpawnActor(cls, &at, &rotation);
        }
        if (!is_live_object(actor)) {
            e.earliest_spawn_ms = now + 1000;
            return;
        }
        if (protect_owned) protect_owned(actor);
        FHitResult hit;
        // A reused actor still stands where it was hidden with its tick switched off, so it is
        // moved without a sweep while it is hidden.
        if (reused) {
            actor->SetActorTickEnabled(tick);
            actor->K2_SetActorLocation(at, false, hit, true);
            actor->K2_SetActorRotation(rotation, true);
        }
        actor->SetActorHiddenInGame(false);
        // Collision must be on before the raised branch, because its sweep needs it to stop at the
        // floor.
        actor->SetActorEnableCollision(true);
        if (raised) {
            // Drops the actor with a sweep towards 1000 units below the item. With z = 100 it
            // starts at 350 and aims for -900; if it ends at -899 or lower, nothing stopped it,
            // and it is put at 18 (z - 82) instead.
            actor->K2_SetActorLocation({x, y, z - 1000.0}, true, hit, true);
            Vector3d landed{};
            if (!get_actor_location_finite(actor, landed) || landed.z <= z - 1000.0 + 1.0)
                actor->K2_SetActorLocation({x, y, z - 82.0}, false, hit, true);
        }
        e.visual_actor = make_weak_object_handle(actor);
        e.visual_name = full_name_of(actor);
        e.visual_item = item;
        e.spawned_ms = now;
        // Without both handle and name later passes could not find this actor again, so it is
        // destroyed and another attempt is made after 1 s.
        if (e.visual_actor == 0 || e.visual_name.empty()) {
            e.spawnPending = true;
            e.earliest_spawn_ms = now + 1000;
            e.visual_actor = 0;
            e.visual_name.clear();
            destroy_quietly(actor);
        } else {
            e.spawnPending = false;
            e.earliest_spawn_ms = 0;
        }
    } catch (...) {
        e.visual_actor = 0;
        e.visual_name.clear();
        e.spawnPending = true;
    }
}

// Looks at the queue at most once every 50 ms and destroys at most one actor per scan, which
// spreads the cost when many items vanish together.
void retire_scan(ServerSession& session, WorldItemPickupState& state, UObject* world, double now) {
    if (state.retired.empty() || now < state.next_scan_ms) return;
    state.next_scan_ms = now + 50;
    const std::uint32_t player = session.player_id;
    for (auto it = state.retired.begin(); it != state.retired.end();) {
        UObject* live = resolve_live_actor_in_world(world, it->actor, it->actor_name);
        if (live == nullptr) {
            it = state.retired.erase(it);
            continue;
        }
        if (it->retired_ms + retired_visual_linger_ms(player, it->actor, it->reuse_item) <= now) {
            ScopedPickupTraceSpan span(world_item_pickups_stage("retire"), {it->key, it->revision, it->item, it->player, it->flags}, true);
            // The record goes before the actor is destroyed, and the loop ends because the
            // iterator is no longer valid.
            state.retired.erase(it);
            destroy_quietly(static_cast<AActor*>(live));
            break;
        }
        ++it;
    }
    // Back to 0, so the next actor retired is looked at without waiting for an old deadline.
    if (state.retired.empty()) state.next_scan_ms = 0;
}

}  // namespace

double retired_visual_linger_ms(std::uint32_t player, std::uint64_t actor, std::uint32_t reuse_item) {
    // Depends only on its arguments, so a record gets the same delay at each scan while different
    // actors spread out. Player 0, actor 12 and item 5 give 12 xor 5 = 9, 9 mod 5 = 4, and 125 + 4
    // * 35 = 265 ms.
    const std::uint64_t mixed = (std::uint64_t{player} * 0x9E3779B97F4A7C15ull) ^ actor ^ std::uint64_t{reuse_item};
    return 125.0 + 35.0 * static_cast<double>(mixed % 5);
}

UClass* find_item_definition_by_id(WorldItemPickupState& state, std::uint32_t item) {
    const ItemCatalogEntry* row = find_catalog_entry_by_id(item);
    if (row == nullptr) return nullptr;
    // The cache holds weak handles, so a class that was unloaded is noticed here and loaded again.
    // Only objects that passed the UClass check below are stored, which is what allows the plain
    // cast.
    if (auto it = state.class_cache.find(item); it != state.class_cache.end()) {
        UObject* cached = resolve_weak_object_handle(it->second);
        if (is_live_object(cached)) return static_cast<UClass*>(cached);
    }
    UObject* loaded = nullptr;
    try {
        loaded = load_soft_object_path(row->world_actor_class);
    } catch (...) {
        loaded = nullptr;
    }
    if (!is_live_object(loaded) || !loaded->IsA<UClass>()) {
        // Failures are not cached: the next call loads again, and spawn_entry spaces those calls 5
        // s apart.
        state.class_cache.erase(item);
        return nullptr;
    }
    state.class_cache[item] = make_weak_object_handle(loaded);
    return static_cast<UClass*>(loaded);
}

void update_world_item_pickups(ServerSession& session, WorldItemPickupState& state, UObject* pawn,
                               const ProtectOwnedActor& protect_owned, double now) {
    thread_local std::uint64_t previous_us = 0;
    const std::uint64_t now_us = pickup_trace_clock_us();
    // Traces a pause of 25 ms or more between passes while full recording is on. The first pass
    // has no predecessor, and the order test keeps the unsigned difference from wrapping.
    if (previous_us != 0 && previous_us <= now_us && now_us - previous_us >= 25000 &&
        now_us < pickup_trace_ring().record_everything_until_us) {
        PickupTraceRecord gap;
        gap.at_us = static_cast<std::int64_t>(now_us);
        gap.duration_us = static_cast<std::int64_t>(now_us - previous_us);
        gap.stage = world_item_pickups_stage("frame_gap");
        push_pickup_trace_record(gap);
    }
    previous_us = now_us;
    ScopedPickupTraceSpan update(world_item_pickups_stage("update"), {}, false);

    const PawnPlace place = read_pawn_place(pawn);
    auto& items = session.world_items.items;
    std::size_t spawns = 0;
    // Another world (or none): every settled item is looked at again this tick.
    const bool check_all = place.world != state.last_world;
    state.last_world = place.world;
    const std::size_t settled_before = state.settled_count;
    // The cursor only grows and is reduced by the settled count of the previous pass, which stands
    // in for the count of this pass until the loop has finished.
    const std::size_t first_turn = settled_before == 0 ? 0 : state.settled_cursor % settled_before;
    std::size_t settled = 0;
    for (auto it = items.begin(); it != items.end();) {
        WorldItemEntry& e = it->second;
        if (e.visual_actor != 0 && !e.hidePending && !e.request_due && !e.request_sent && !e.spawnPending && !e.removed) {
            const std::size_t index = settled++;
            // Distance from the first turn, wrapping at the end. With 40 settled items and a
            // cursor of 32, indexes 32 to 39 get turns 0 to 7 and indexes 0 to 7 get turns 8 to
            // 15, so these 16 are checked; the next pass starts at 48 mod 40 = 8.
            const std::size_t turn = index >= first_turn ? index - first_turn : index + settled_before - first_turn;
            if (!check_all && settled_before != 0 && turn >= kSettledWorldItemChecksPerTick) {
                ++it;
                continue;
            }
        }
        UObject* actor = nullptr;
        try {
            actor = resolve_live_actor_in_world(place.world, e.visual_actor, e.visual_name);
        } catch (...) {
            actor = nullptr;
        }
        // A newer state that names another item: the visual shown goes and the new item's comes.
        if (actor != nullptr && e.visual_item != field<std::uint32_t>(e.state, 27)) e.hidePending = true;
        if (e.hidePending) {
            if (!hide_entry(session, state, e, actor, now)) {
                it = items.erase(it);
                continue;
            }
            actor = nullptr;
        }
        if (!visible(e)) {
            it = items.erase(it);
            continue;
        }
        // A request still open after 1500 ms becomes due again and must pass the reach test anew.
        // While the player stays in reach it is repeated; otherwise the visual comes back.
        if (e.request_sent && now - e.last_request_ms >= 1500) {
            e.request_due = true;
            e.request_sent = false;
        }
        if (e.request_due) {
            const double dx = place.at.x - field<float>(e.state, 43), dy = place.at.y - field<float>(e.state, 47),
                         dz = place.at.z - field<float>(e.state, 51);
            bool sent = false;
            // Compares squared distances to the position in the server's state. Offsets of 200,
            // 150 and 100 give 72500, within 78400; with 150 as the last one the sum is 85000 and
            // no request goes out.
            if (place.valid && dx * dx + dy * dy + dz * dz <= kPickupReachSquared) {
                const std::uint64_t key = field<std::uint64_t>(e.state, 7);
                const std::uint32_t revision = field<std::uint32_t>(e.state, 15);
                ScopedPickupTraceSpan span(world_item_pickups_stage("intent"), {key, revision, 0, session.player_id, 0}, true);
                sent = send_pickup_request(session, key, revision);
            }
            if (sent) {
                e.request_due = false;
                e.request_sent = true;
                e.last_request_ms = now;
                ++it;
                continue;
            }
            // Out of reach or not sent: the item is still in the table, so its visual is brought
            // back after 500 ms.
            e.request_due = false;
            e.spawnPending = true;
            e.earliest_spawn_ms = now + 500;
        }
        if (actor != nullptr) {
            e.spawnPending = false;
            ++it;
            continue;
        }
        // The actor went without a report the observer accepted, so this does not count as a
        // pickup: the stale handle is dropped and the visual respawned after 500 ms.
        if (e.visual_actor != 0) {
            e.visual_actor = 0;
            e.visual_name.clear();
            e.spawnPending = true;
            e.earliest_spawn_ms = now + 500;
        }
        if (e.spawnPending && place.valid && now >= e.earliest_spawn_ms && spawns < kWorldItemSpawnsPerTick) {
            // Counted before the attempt, so failed spawns use up the tick's budget too.
            ++spawns;
            spawn_entry(session, state, e, place, protect_owned, now);
        }
        ++it;
    }
    state.settled_count = settled;
    state.settled_cursor += kSettledWorldItemChecksPerTick;
    // Runs after the loop so that spawns of this pass get first pick of retired actors whose time
    // is up.
    retire_scan(session, state, place.world, now);
}

void observe_world_item_end_play(ServerSession& session, UObject* actor, std::int32_t reason, double now) {
    // Other end-play reasons, such as a level transition or quitting, say nothing about a pickup
    // and leave the entry alone.
    if (actor == nullptr || (reason != 0 && reason != 3)) return;  // Destroyed, RemovedFromWorld
    for (auto& [key, e] : session.world_items.items) {
        if (e.visual_actor == 0 || resolve_weak_object_handle(e.visual_actor) != actor) continue;
        PickupTraceEvent event = details_of(e, session.player_id);
        // In this trace event the flags slot carries the end-play reason instead of the item's
        // flags.
        event.flags = static_cast<std::uint32_t>(reason);
        record_pickup_trace_event(world_item_pickups_stage("endplay_observe"), event);
        e.visual_actor = 0;
        e.visual_name.clear();
        if (visible(e) && !e.removed) {
            // Only arms the request; the next pass tests the distance and sends it. If it cannot
            // send, it replaces the 1500 ms respawn delay set here with its own 500 ms.
            e.request_due = true;
            e.vanished_ms = now;
            e.earliest_spawn_ms = now + 1500;
        }
        return;
    }
}

// Handles and names are kept on purpose: the next pass needs them to find and retire the actors.
// hidePending also takes each entry out of the settled rotation, so that one pass handles them
// all, and removed makes hide_entry report them for erasure.
void reset_world_item_entries(WorldItems& items) {
    for (auto& [key, e] : items.items) {
        e.hidePending = true;
        e.removed = true;
        e.spawnPending = false;
        e.request_due = e.request_sent = false;
    }
    items.pickup_request_sequence = 0;
}

}  // namespace VekMP
