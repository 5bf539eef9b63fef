// Usable world objects (fires, torches, beds, other usables): tracked by a key every client
// computes alike, reported to the server when first seen and on change, set by the server.
#include <cstring>

#include "mod/engine/engine_objects.hpp"
#include "mod/world/policy/policy_reflection.hpp"
#include "mod/world/world_policy.hpp"
#include "modhost/unreal.hpp"

namespace VekMP {

using namespace Policy;
using namespace RC::Unreal;

namespace {

// The defaults are what an object without readable components shows: usable, without fire, not
// lit.
struct CurrentState {
    bool can_be_used = true;
    bool has_fire = false;
    bool lit = false;
};

UObject* first_component_of(UObject* actor, UClass* cls) {
    if (!is_live_object(cls)) return nullptr;
    for (UObject* component : policy_read_object_array(actor, u"InstanceComponents", 4096)) {
        if (is_live_instance_of(component, cls)) return component;
    }
    return nullptr;
}

// Resolves both held components anew at each call, so a component that has gone falls back to the
// defaults. Of the record only has_fire is updated; the last seen values stay, because the callers
// compare the result with them.
CurrentState read_state(TrackedWorldObject& record) {
    CurrentState state;
    UObject* interactive = resolve_held(record.interactive_component);
    if (interactive != nullptr) {
        if (auto value = policy_read_kept_bool(interactive, u"m_CanBeUsed")) state.can_be_used = *value;
    }
    UObject* fire = resolve_held(record.fire_component);
    state.has_fire = fire != nullptr;
    record.has_fire = state.has_fire;
    if (fire != nullptr) {
        // The getter tells whether the fire burns now. The start flag is used only when the getter
        // gives no value, and if neither answers the fire counts as not lit.
        if (auto on = policy_call_bool_getter(fire, u"IsFireOn")) {
            state.lit = *on;
        } else if (auto active = policy_read_bool(fire, u"m_StartActive")) {
            state.lit = *active;
        }
    }
    return state;
}

std::uint64_t packet_key(const std::uint8_t* packet) {
    std::uint64_t key = 0;
    // The key fills bytes 23 to 30, an offset not aligned for a 64-bit read, hence the copy.
    // Callers must pass a full packet.
    std::memcpy(&key, packet + 23, 8);
    return key;
}

}  // namespace

// This is 64-bit FNV-1a over each UTF-16 unit widened to four bytes, low byte first: the letter a
// feeds 0x61, 0, 0, 0. The zero bytes change the hash too, so leaving them out would give keys
// that other clients do not share. The path must already be in lower case.
std::uint64_t world_object_key(std::u16string_view lower_path) {
    std::uint64_t hash = 0xcbf29ce484222325ull;
    for (char16_t unit : lower_path) {
        const std::uint8_t bytes[4] = {static_cast<std::uint8_t>(unit & 0xFF), static_cast<std::uint8_t>(unit >> 8), 0, 0};
        for (std::uint8_t b : bytes) {
            hash ^= b;
            hash *= 0x100000001b3ull;
        }
    }
    // Key 0 marks an emptied slot and is refused in packets, so a hash of 0 becomes 1.
    return hash == 0 ? 1 : hash;
}

// The pointer names a slot, not a lasting record: remove_at can move another record into it, so it
// must not be kept across changes to the list.
TrackedWorldObject* TrackedWorldObjects::find(std::uint64_t key) {
    const auto it = by_key_.find(key);
    return it != by_key_.end() ? &records_[it->second] : nullptr;
}

// A key already known keeps its first record and the new one is discarded. The index entry is made
// before the push, when the size still equals the position the record will get.
TrackedWorldObject& TrackedWorldObjects::insert(const TrackedWorldObject& record) {
    if (TrackedWorldObject* known = find(record.key)) return *known;
    by_key_.emplace(record.key, records_.size());
    records_.push_back(record);
    return records_.back();
}

// Leaves an empty slot with key 0 instead of closing the gap, so the positions of the other
// records stay valid even during a pass. observe_world_objects removes the slot later.
void TrackedWorldObjects::erase(std::uint64_t key) {
    const auto it = by_key_.find(key);
    if (it == by_key_.end()) return;
    records_[it->second] = TrackedWorldObject{};
    by_key_.erase(it);
}

// Fills the gap with the last record instead of shifting: removing position 1 of 5 moves the
// record from position 4 to 1 and points its key there. A loop must therefore look at the same
// position again.
void TrackedWorldObjects::remove_at(std::size_t position) {
    if (position >= records_.size()) return;
    TrackedWorldObject& record = records_[position];
    // A slot emptied by erase has key 0, which world_object_key does not return, so no index entry
    // is found for it. The position test protects an entry that points to another slot.
    if (const auto it = by_key_.find(record.key); it != by_key_.end() && it->second == position) by_key_.erase(it);
    if (position + 1 != records_.size()) {
        record = records_.back();
        if (const auto it = by_key_.find(record.key); it != by_key_.end()) it->second = position;
    }
    records_.pop_back();
}

void TrackedWorldObjects::clear() {
    records_.clear();
    by_key_.clear();
}

// An actor can have several keys in this map, so only the pair with this key goes. The loop ends
// at once because erasing makes the iterator invalid.
void MultiplayerWorldPolicy::forget_tracked_world_object_key(UObject* actor, std::uint64_t key) {
    auto [first, last] = tracked_world_object_keys.equal_range(actor);
    for (auto it = first; it != last; ++it) {
        if (it->second == key) {
            tracked_world_object_keys.erase(it);
            return;
        }
    }
}

// Takes the object's present state as the baseline and then applies a server state that arrived
// before the object did. If another actor already holds the same key, the first record stays and
// the newcomer is only sampled.
void MultiplayerWorldPolicy::register_world_object(UObject* actor, std::uint8_t kind) {
    if (!is_live_object(actor) || kind == kNotUsable) return;
    const std::uint64_t key = world_object_key(lowercase_object_path(actor));
    if (const TrackedWorldObject* known = tracked_world_objects.find(key)) {
        if (known->actor.object != actor) add_policy_sample("world-object", actor, "duplicate-id");
        return;
    }
    TrackedWorldObject record;
    record.key = key;
    record.kind = kind;
    record.actor = hold_object(actor);
    UObject* interactive = policy_read_object(actor, u"m_InteractiveComponent");
    record.interactive_component = hold_object(interactive);
    UObject* fire = interactive != nullptr ? policy_read_object(interactive, u"m_FireVisualComponent") : nullptr;
    // The fire named by the interactive component wins; the component list is searched only when
    // that gives none.
    if (fire == nullptr) fire = first_component_of(actor, classes[kFireVisualComponent]);
    record.fire_component = hold_object(fire);
    const CurrentState state = read_state(record);
    // The baseline is set but reported stays false, so the first observation pass sends this state
    // even if nothing has changed.
    record.last_lit = state.lit;
    record.last_can_be_used = state.can_be_used;
    TrackedWorldObject& stored = tracked_world_objects.insert(record);
    tracked_world_object_keys.emplace(actor, key);
    ++counts[kUsableObjectsPreserved];
    ++counts[kWorldObjectsRegistered];
    report_dirty = true;
    add_policy_sample("world-object", actor, "preserved");
    if (auto known = authoritative_states.find(key); known != authoritative_states.end()) {
        apply_world_object_state(stored, known->second);
    }
}

void MultiplayerWorldPolicy::observe_world_objects(double at) {
    // A pass runs at most once in 200 milliseconds, and at once after a reset has set the time to
    // 0.
    if (last_observation_at != 0 && at - last_observation_at < 200) return;
    last_observation_at = at;
    constexpr std::size_t kAhead = 8;  // records whose engine objects are fetched ahead
    for (std::size_t position = 0; position < tracked_world_objects.slots();) {
        if (position + kAhead < tracked_world_objects.slots()) {
            // Only the addresses are handed to the processor; nothing is read through them here.
            const TrackedWorldObject& next = tracked_world_objects.at(position + kAhead);
            __builtin_prefetch(next.actor.object);
            __builtin_prefetch(next.interactive_component.object);
            __builtin_prefetch(next.fire_component.object);
        }
        TrackedWorldObject& record = tracked_world_objects.at(position);
        if (record.key == 0) {  // erased while tracked
            // The position is not advanced, because the last record may now lie in this slot and
            // still needs its turn.
            tracked_world_objects.remove_at(position);
            continue;
        }
        if (resolve_held(record.actor) == nullptr) {
            // This must come before remove_at, which overwrites or drops the record that supplies
            // both arguments.
            forget_tracked_world_object_key(record.actor.object, record.key);
            tracked_world_objects.remove_at(position);
            continue;
        }
        ++position;
        if (!record.authoritative_applied) {
            if (auto known = authoritative_states.find(record.key); known != authoritative_states.end()) {
                apply_world_object_state(record, known->second);
            }
        }
        const CurrentState state = read_state(record);
        const bool unchanged = state.lit == record.last_lit && state.can_be_used == record.last_can_be_used;
        // Without a sender the record stays unreported and is due again later. If the last state
        // was unlit and the fire now burns, the record is sent with flag 0 true and flag 2 false,
        // since it is not a first sighting.
        if ((record.reported && unchanged) || !observation_sender) continue;
        WorldObjectObservation observation;
        observation.object_key = record.key;
        observation.kind = record.kind;
        observation.flags[0] = state.lit;
        observation.flags[1] = state.can_be_used;
        observation.flags[2] = !record.reported;
        bool sent = false;
        try {
            sent = observation_sender(observation);
        } catch (...) {
            append_policy_audit_line("world object state sink failed");
            sent = false;
        }
        // Only a successful send moves the baseline. After a failed one the next pass finds the
        // same difference and tries again.
        if (sent) {
            if (record.reported) ++counts[kWorldObjectChangesObserved];
            record.last_lit = state.lit;
            record.last_can_be_used = state.can_be_used;
            record.reported = true;
            report_dirty = true;
        }
    }
}

void MultiplayerWorldPolicy::apply_world_policy_packet(const std::uint8_t* data, std::size_t size) {
    if (data == nullptr || size != 33) return;
    const std::uint64_t key = packet_key(data);
    const std::uint8_t kind = data[31];
    const std::uint8_t flags = data[32];
    // The flags need bit 8 and nothing above 15: 11 (8 + 2 + 1) passes as usable and lit, while 3
    // and 16 are dropped.
    if (key == 0 || kind == 0 || flags >= 16 || (flags & 8) == 0) return;
    // The server's states are capped: a new key beyond the cap is refused.
    if (authoritative_states.size() >= kMaxAuthoritativeStates && authoritative_states.count(key) == 0) {
        // The first refusal is logged and then each thousandth, so a flood of new keys does not
        // fill the log.
        if (++refused_authoritative_states == 1 || refused_authoritative_states % 1000 == 0) {
            append_policy_audit_line("world object state refused: authoritative state limit reached count=" +
                                     std::to_string(refused_authoritative_states));
        }
        return;
    }
    std::array<std::uint8_t, 33> packet{};
    std::memcpy(packet.data(), data, 33);
    // Stored even when the object is not tracked yet, so that register_world_object can apply it
    // later.
    authoritative_states[key] = packet;
    if (TrackedWorldObject* record = tracked_world_objects.find(key)) apply_world_object_state(*record, packet);
}

// Changes only what differs from the wanted state, first through the engine's own function and, if
// that call fails, by writing the field. Returns false when the actor is gone, the key does not
// match or the change did not show.
bool MultiplayerWorldPolicy::apply_world_object_state(TrackedWorldObject& record, const std::array<std::uint8_t, 33>& packet) {
    UObject* actor = resolve_held(record.actor);
    if (actor == nullptr || record.key != packet_key(packet.data())) return false;
    CurrentState state = read_state(record);
    const bool want_lit = (packet[32] & 1) != 0;
    const bool want_usable = (packet[32] & 2) != 0;
    UObject* fire = resolve_held(record.fire_component);
    if (state.has_fire && fire != nullptr && want_lit != state.lit) {
        if (!policy_call_with_bools(fire, want_lit ? u"StartLit" : u"EndLit", {{u"check", false}, {u"isPlayer", false}})) {
            policy_write_bool(fire, u"m_StartActive", want_lit);
        }
    }
    UObject* interactive = resolve_held(record.interactive_component);
    if (interactive != nullptr && want_usable != state.can_be_used) {
        if (!policy_call_with_bools(interactive, u"SetCanBeUsed", {{u"Value", want_usable}, {u"save", false}, {u"withNotification", false}})) {
            policy_write_bool(interactive, u"m_CanBeUsed", want_usable);
        }
    }
    // Only a state the engine shows afterwards counts as applied; a refused change is retried by
    // the next observation pass.
    state = read_state(record);
    // A missing component cannot show the wanted value and counts as agreement. Otherwise an
    // object without fire would fail and be retried in each pass.
    const bool lit_ok = !state.has_fire || state.lit == want_lit;
    const bool usable_ok = interactive == nullptr || state.can_be_used == want_usable;
    report_dirty = true;
    if (!lit_ok || !usable_ok) {
        ++counts[kActionsFailed];
        record.authoritative_applied = false;
        return false;
    }
    // Taking the server's values as last seen and reported keeps the next pass from sending them
    // back as a local change.
    record.last_lit = want_lit;
    record.last_can_be_used = want_usable;
    record.reported = true;
    record.authoritative_applied = true;
    ++counts[kWorldObjectStatesApplied];
    return true;
}

// Forgets the server's states but keeps tracking the objects. With reported cleared, each
// remaining object goes out again as a first sighting once a sender is set.
void MultiplayerWorldPolicy::end_world_object_session() {
    authoritative_states.clear();
    for (std::size_t position = 0; position < tracked_world_objects.slots(); ++position) {
        TrackedWorldObject& record = tracked_world_objects.at(position);
        record.reported = false;
        record.authoritative_applied = false;
    }
}

}  // namespace VekMP
