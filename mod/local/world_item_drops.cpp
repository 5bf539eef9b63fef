/*
 * Recognises items dropped by the local player by pairing two signs: a world item actor appearing
 * near the pawn, and a later fall of that item's count in the replicated inventory. Observing an
 * actor only queues a candidate, with the count from the last inventory sample as its expected
 * value. The sending pass takes a new sample, sends the missing quantity as an intent and makes
 * that sample the next baseline. Both share one state bound to one pawn, and the pass must run
 * regularly, because a baseline older than 250 ms admits no candidates.
 */
#include "mod/local/world_item_drops.hpp"

#include <enet/enet.h>

#include "mod/engine/engine_objects.hpp"
#include "mod/engine/engine_properties.hpp"
#include "mod/engine/engine_mount_diagnostics.hpp"
#include "mod/items/catalogue/item_catalogue.hpp"
#include "mod/local/replicated_inventory.hpp"
#include "mod/local/wire_send.hpp"
#include "mod/session/server_session.hpp"
#include "mod/engine/engine_object_refs.hpp"
#include "modhost/unreal.hpp"

namespace VekMP {

using namespace RC::Unreal;

namespace {

constexpr std::size_t kMaxCandidates = 16;
// Limits the age of the baseline a candidate may rest on, and also the time within which another
// sighting is merged into an existing candidate.
constexpr double kFreshSampleMs = 250;
constexpr double kCandidateLifeMs = 1500;

bool session_ready(const ServerSession& s) {
    return s.transport == "enet" && s.connected && s.enet_peer != nullptr && s.peer_connected() && s.player_id > 0;
}

// Counts outside 1 to 100000 become 0, which stands for unknown: 100000 is kept, 100001 is not.
std::int32_t plausible(std::int32_t count) { return count >= 1 && count <= 100000 ? count : 0; }

std::string world_item_drops_narrow(std::u16string_view text) {
    std::string out;
    for (char16_t ch : text) out.push_back(ch < 0x80 ? static_cast<char>(ch) : '?');
    return out;
}

UClass* item_visual_world_class() {
    static UClass* cls = nullptr;
    // The cached class is checked on each call and looked up again once it is no longer live.
    if (cls == nullptr || !is_live_object(cls)) {
        UObject* found = UObjectGlobals::FindObject(UClass::StaticClass(), nullptr, u"/Script/Vek.ItemVisualWorld");
        cls = is_live_object(found) ? static_cast<UClass*>(found) : nullptr;
    }
    return cls;
}

void clear_all(WorldItemDropState& s) {
    s.candidates.clear();
    s.baseline.clear();
    s.baseline_valid = false;
    s.sample_ms = 0;
    s.baseline_pawn = 0;
}

// Type 61, reliable on channel 1, left for the session's next host service.
bool send_drop(ServerSession& session, std::uint32_t item, std::int32_t quantity, std::int32_t expected) {
    WorldItems& w = session.world_items;
    OutgoingRecord<MessageType::WorldItemDropIntent> m;
    // The sequence number is raised before the send, so a failed attempt uses one up as well. Each
    // put writes as many bytes as its argument's type has, which makes the types part of the
    // layout: the item at 23 and the quantity at 27 take four bytes each.
    m.put(7, session.player_id).put(11, ++w.drop_intent_sequence).put(15, session.services().tick_ms());
    m.put(23, item).put(27, quantity).put(31, expected);
    ENetPacket* packet = enet_packet_create(m.bytes.data(), m.bytes.size(), ENET_PACKET_FLAG_RELIABLE);
    if (packet == nullptr || enet_peer_send(session.enet_peer, 1, packet) != 0) {
        if (packet != nullptr) enet_packet_destroy(packet);
        ++session.dropped_packets;
        ++w.drop_intent_failures;
        return false;
    }
    ++session.packets_sent;
    ++w.drop_intents_sent;
    return true;
}

}  // namespace

void reset_world_item_drop_tracking(WorldItemDropState& state) { clear_all(state); }

// Reads the item and count twice, from the actor's own properties and from its replicated struct,
// so that the caller can compare them. A missing or unexpected struct leaves only the replicated
// values at 0 and does not fail the read.
WorldItemActorInfo read_world_item_actor_info(UObject* actor) {
    WorldItemActorInfo info;
    if (!is_live_object(actor)) return info;
    try {
        info.definition = catalog_item_id_of_object(get_class_property_by_name(actor, u"m_WorldItemDefinition"));
        info.count = read_int_property(actor, u"m_ItemCount").value_or(0);
        static UScriptStruct* replicated = nullptr;
        if (replicated == nullptr || !is_live_object(replicated)) replicated = find_script_struct(u"/Script/Vek.ReplicatedWorldData");
        const FProperty* data = find_property_in_chain(actor, u"m_ReplicatedWorldData");
        // The struct is read from raw memory by offset, so the property must lie within the actor
        // and have exactly the size of the expected struct.
        if (replicated != nullptr && data != nullptr && data->IsA<FStructProperty>() &&
            property_fits_in_buffer(data, actor->GetClassPrivate()->GetPropertiesSize()) &&
            data->GetElementSize() * data->GetArrayDim() == replicated->GetPropertiesSize()) {
            const auto* value = reinterpret_cast<const std::uint8_t*>(actor) + data->GetOffset_Internal();
            info.replicated_definition = catalog_item_id_of_object(read_struct_class_property(value, replicated, u"m_WorldItemDefinition"));
            info.replicated_count = read_struct_int32_property(value, replicated, u"m_ItemCount").value_or(0);
        }
        info.ok = true;
    } catch (...) {
        // Values read before the exception are thrown away, so a failed read never returns half a
        // result.
        info = {};
    }
    return info;
}

// Turns a world item actor into a drop candidate, or refreshes one that already exists. Nothing is
// sent here, because the inventory may not show the loss yet.
void observe_world_item_drop_candidate(DropContext& c, UObject* actor) {
    try {
        WorldItemDropState& s = c.state;
        // While own_spawns is above 0 no actor is considered, which keeps such spawns from being
        // taken for a drop.
        if (c.own_spawns > 0 || !is_live_object(actor) || !is_live_object(c.local_pawn)) return;
        if (!session_ready(c.session) || !c.gameplay_started || !c.inventory_idle) return;
        const double now = c.now_ms;
        // The baseline must come from the present pawn; another pawn's counts say nothing about
        // this inventory.
        if (!s.baseline_valid || s.baseline_pawn == 0 || s.baseline_pawn != make_weak_object_handle(c.local_pawn)) return;
        if (!(s.sample_ms > 0 && s.sample_ms <= now && now - s.sample_ms <= kFreshSampleMs)) return;
        // Class default objects and archetypes are templates, not items placed in the world.
        if (actor->HasAnyFlags(static_cast<EObjectFlags>(RF_ClassDefaultObject | RF_ArchetypeObject))) return;
        UClass* world_item = item_visual_world_class();
        if (world_item == nullptr || !actor->IsA(world_item)) return;
        UObject* world = live_world_of(c.local_pawn);
        if (world == nullptr || live_world_of(actor) != world) return;
        Vector3d a{}, p{};
        if (!get_actor_location_finite(actor, a) || !get_actor_location_finite(c.local_pawn, p)) return;
        const double dx = a.x - p.x, dy = a.y - p.y, dz = a.z - p.z;
        // 78400 is 280 squared, so the item must be within 280 units of the pawn. Offsets of 200,
        // 150 and 100 give 72500 and pass.
        if (dx * dx + dy * dy + dz * dz > 78400.0) return;
        const WorldItemActorInfo info = read_world_item_actor_info(actor);
        if (!info.ok) return;
        // Only two known definitions can contradict each other; if one is 0, the other is used.
        if (info.definition != 0 && info.replicated_definition != 0 && info.definition != info.replicated_definition) {
            c.session.services().log("world item drop candidate rejected: definition mismatch");
            return;
        }
        const std::uint32_t item = info.definition != 0 ? info.definition : info.replicated_definition;
        const ItemCatalogEntry* row = find_catalog_entry_by_id(item);
        if (row == nullptr) return;
        const auto held = s.baseline.find(item);
        // An item the pawn did not hold in the last sample cannot have been dropped from it.
        if (held == s.baseline.end() || plausible(held->second) == 0) return;
        const std::int32_t expected = held->second;
        const std::u16string name = actor->GetFullName();
        // A repeated sighting with the same item and expected count refreshes the candidate
        // instead of adding one, since both would claim the same inventory loss.
        for (DropCandidate& candidate : s.candidates) {
            if (candidate.item == item && candidate.expected == expected && candidate.observed_ms <= now &&
                now - candidate.observed_ms <= kFreshSampleMs) {
                candidate.actor_count = plausible(info.count);
                candidate.replicated_count = plausible(info.replicated_count);
                candidate.observed_ms = now;
                candidate.actor_name = name;
                return;
            }
        }
        if (s.candidates.size() >= kMaxCandidates) {
            c.session.services().log("world item drop candidate rejected: queue full");
            return;
        }
        DropCandidate candidate;
        candidate.item = item;
        candidate.expected = expected;
        candidate.actor_count = plausible(info.count);
        candidate.replicated_count = plausible(info.replicated_count);
        candidate.observed_ms = now;
        candidate.actor_name = name;
        s.candidates.push_back(candidate);
        c.session.services().log("world item drop candidate: key=" + std::string(row->alias_key) + " itemId=" + std::to_string(item) +
                                 " expectedInventory=" + std::to_string(expected) + " actorCount=" + std::to_string(candidate.actor_count) +
                                 " replicatedCount=" + std::to_string(candidate.replicated_count));
    } catch (...) {
    }
}

// Takes one inventory sample per call and checks each waiting candidate against it. At most one
// intent is sent per call.
void send_world_item_drop_intent(DropContext& c, UObject* pawn) {
    WorldItemDropState& s = c.state;
    const std::uint64_t handle = is_live_object(pawn) ? make_weak_object_handle(pawn) : 0;
    if (!is_live_object(pawn) || pawn != c.local_pawn || !session_ready(c.session) || !c.gameplay_started || !c.inventory_idle ||
        handle == 0) {
        // Without these conditions sampling stops, and old counts must not be compared with later
        // ones, so tracking starts over.
        clear_all(s);
        return;
    }
    // A new pawn clears the baseline too, so the sample below becomes its first one.
    if (s.baseline_pawn != 0 && s.baseline_pawn != handle) reset_world_item_drop_tracking(s);
    InventoryCounts sample = read_replicated_inventory_counts(pawn);
    // A failed read keeps the candidates and the old baseline. An empty result must not pass for
    // an empty inventory, which would look like everything had been dropped.
    if (!sample.ok) return;
    const double now = c.now_ms;
    if (!s.baseline_valid) {
        s.baseline = std::move(sample.counts);
        s.baseline_valid = true;
        s.baseline_pawn = handle;
        s.sample_ms = now;
        return;
    }
    ServerSession& session = c.session;
    // The index moves on only when an entry stays; after an erase the next candidate is already at
    // the same position.
    for (std::size_t i = 0; i < s.candidates.size();) {
        DropCandidate& d = s.candidates[i];
        if (now < d.observed_ms || now - d.observed_ms > kCandidateLifeMs) {
            session.services().log("world item drop candidate expired: itemId=" + std::to_string(d.item) +
                                   " expectedInventory=" + std::to_string(d.expected));
            s.candidates.erase(s.candidates.begin() + static_cast<std::ptrdiff_t>(i));
            continue;
        }
        const auto found = sample.counts.find(d.item);
        // An item missing from the sample counts as 0, so dropping a whole stack of 5 gives a
        // delta of 5. With 3 left the delta is 2.
        const std::int32_t observed = found != sample.counts.end() ? found->second : 0;
        const std::int32_t delta = d.expected - observed;
        // The loss has not reached the replicated inventory yet, so the candidate waits until it
        // expires.
        if (delta < 1) {
            ++i;
            continue;
        }
        if (delta > 1000) {
            session.services().log("world item drop candidate rejected: inventory delta out of range");
            s.candidates.erase(s.candidates.begin() + static_cast<std::ptrdiff_t>(i));
            continue;
        }
        if (now < d.next_attempt_ms) {
            ++i;
            continue;
        }
        const ItemCatalogEntry* row = find_catalog_entry_by_id(d.item);
        // The delta exceeds the expected count only if the observed count is negative, and such a
        // sample is not sent.
        const bool sendable = session_ready(session) && d.item != 0 && delta <= d.expected && d.expected <= 100000 && row != nullptr;
        if (sendable && send_drop(session, d.item, delta, d.expected)) {
            session.services().log("world item drop intent sent: key=" + (row != nullptr ? std::string(row->alias_key) : std::string("unknown")) +
                                   " itemId=" + std::to_string(d.item) + " quantity=" + std::to_string(delta) +
                                   " expectedInventory=" + std::to_string(d.expected) + " observedInventory=" + std::to_string(observed) +
                                   " actorCount=" + std::to_string(d.actor_count) + " replicatedCount=" + std::to_string(d.replicated_count) +
                                   " actor=" + world_item_drops_narrow(d.actor_name));
            // Copied first, because d refers into the vector and the erasing below invalidates it.
            // Going backwards keeps the remaining indexes valid. Further candidates of this item
            // from here on would report the same loss again.
            const std::uint32_t item = d.item;
            for (std::size_t j = s.candidates.size(); j-- > i;)
                if (s.candidates[j].item == item) s.candidates.erase(s.candidates.begin() + static_cast<std::ptrdiff_t>(j));
            break;
        }
        // The candidate stays for another try after 250 ms, as long as it has not expired.
        d.next_attempt_ms = now + 250;
        ++i;
    }
    // The baseline can be replaced while candidates wait, because each carries its own expected
    // count from before the drop.
    s.baseline = std::move(sample.counts);
    s.baseline_pawn = handle;
    s.sample_ms = now;
}

}  // namespace VekMP
