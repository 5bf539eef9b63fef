/*
 * Keeps the records of remote players, the choice of the current one, and the ids of those who
 * left. Records live behind unique_ptr in a map, so their addresses hold from creation until
 * removal, and selection and lookups hand out raw pointers to them. Creating or removing a record
 * raises generation_, which marks the sorted id list and its parallel record list as stale until
 * refresh_listed builds them again. The functions at the top give a new record its initial message
 * copies and feed its snapshot ring.
 */
#include "mod/session/player_registry.hpp"

#include <utility>
#include <algorithm>
#include <cstring>

#include "protocol/packet.hpp"

namespace VekMP {

namespace {

template <std::size_t N>
void fill_header(MessageCopy<N>& copy, MessageType type) {
    // The whole copy is zeroed here, so a caller must write its own fields after this call, not
    // before.
    copy.fill(0);
    const PacketHeader header = make_header(type);
    std::memcpy(copy.data(), &header, sizeof header);
}

template <std::size_t N, typename T>
void put(MessageCopy<N>& copy, std::size_t offset, T value) {
    static_assert(std::is_trivially_copyable_v<T>);
    // memcpy is used because offsets such as 75 are not aligned for the value's type. Nothing
    // checks the range at run time: offset plus size must stay within N.
    std::memcpy(copy.data() + offset, &value, sizeof value);
}

}  // namespace

void reset_ranged_record(MessageCopy<91>& copy) {
    fill_header(copy, MessageType::RangedState);
    copy[39] = 7;
    copy[45] = 0x80;
    put(copy, 75, 1.0f);
}

void reset_cast_record(MessageCopy<96>& copy) {
    fill_header(copy, MessageType::SpellCastState);
    copy[41] = 1;
    put(copy, 42, std::uint16_t{64});
    put(copy, 68, 1.0f);
}

RemotePlayerState::RemotePlayerState() { reset_stored_message_copies(*this); }

void reset_stored_message_copies(RemotePlayerState& r) {
    reset_ranged_record(r.ranged_state);
    reset_ranged_record(r.aim_start_state);
    for (auto& copy : r.bow_release_queue) reset_ranged_record(copy);
    fill_header(r.ranged_sync, MessageType::RangedSync);
    put(r.ranged_sync, 51, std::uint16_t{7});
    put(r.ranged_sync, 53, std::uint32_t{0x00800000});
    put(r.ranged_sync, 79, 1.0f);
    fill_header(r.state_sync, MessageType::StateSync);
    r.state_sync[52] = 1;
    r.state_sync[53] = 64;
    put(r.state_sync, 55, kCatalogueCheckValue);
    fill_header(r.scripted_message, MessageType::ScriptedAnimation);
    put(r.scripted_message, 23, std::uint64_t{1});
    reset_cast_record(r.spell_cast_state);
    reset_cast_record(r.deferred_visual_state);
    fill_header(r.weapon_loadout, MessageType::WeaponLoadout);
    put(r.weapon_loadout, 25, std::uint32_t{1});
    put(r.weapon_loadout, 29, kCatalogueCheckValue);
}

void init_player_state(RemotePlayerState& record, std::uint32_t player_id) {
    // Assigning a fresh record drops everything the old one held, and its constructor fills the
    // message copies again.
    record = RemotePlayerState{};
    record.player_id = player_id;
}

// The ring's oldest sample is at snapshot_head, and logical index i maps to slot (head + i) %
// size. snapshot_descents counts neighbouring pairs whose sample time goes down, updated per
// append instead of by a scan. Times 10, 30, 20 give one descent; it stays when 10 leaves and goes
// when 30 does.
void append_snapshot_sample(RemotePlayerState& r, const RemoteSnapshotSample& sample) {
    const auto slot = [&r](std::uint64_t i) { return static_cast<std::size_t>((r.snapshot_head + i) % kSnapshotRingSize); };
    const auto time = [&r, &slot](std::uint64_t i) { return r.snapshot_times[slot(i)].sample_ms; };
    const auto put = [&r, &sample](std::size_t at) {
        r.snapshots[at] = sample;
        // The times are mirrored in their own array, which the order checks read, so both arrays
        // must be written together.
        r.snapshot_times[at] = {sample.receive_ms, sample.sample_ms};
    };
    // Not at or after: a sample time that is NaN counts too.
    const auto descends = [](double earlier, double later) { return !(later >= earlier); };
    if (r.snapshot_count == 0) {
        r.snapshot_descents = 0;
    } else if (descends(time(r.snapshot_count - 1), sample.sample_ms)) {
        ++r.snapshot_descents;
    }
    if (r.snapshot_count < kSnapshotRingSize) {
        put(slot(r.snapshot_count));
        ++r.snapshot_count;
        return;
    }
    // The oldest sample leaves, and its pair with the next one with it.
    if (descends(time(0), time(1)) && r.snapshot_descents > 0) --r.snapshot_descents;
    // This must follow the descent check, which still reads the oldest time. The new sample takes
    // the oldest slot, and advancing the head makes that slot the last: with four slots and head
    // 1, slot 1 is written, head becomes 2, and index 3 maps to (2 + 3) % 4 = 1.
    put(slot(0));
    r.snapshot_head = (r.snapshot_head + 1) % kSnapshotRingSize;
}

std::size_t PlayerIdHash::operator()(std::uint32_t id) const noexcept {
    std::uint64_t h = 0xcbf29ce484222325ull;
    for (int i = 0; i < 4; ++i) {
        // Taking the bytes by shifts gives the same order on a machine of either endianness.
        h ^= static_cast<std::uint8_t>(id >> (8 * i));
        h *= 0x100000001b3ull;
    }
    return static_cast<std::size_t>(h);
}

PlayerRegistry::PlayerRegistry() = default;

void PlayerRegistry::ensure_local() {
    if (!local_filled_) {
        init_player_state(local_, 0);
        local_filled_ = true;
    }
}

bool PlayerRegistry::select_player_state(std::uint32_t id, bool create) {
    if (id == 0) {
        clear_player_selection();
        return false;
    }
    RemotePlayerState* record = find_player_state(id);
    if (record == nullptr && create) record = find_or_create_player_state(id);
    if (record == nullptr) {
        clear_player_selection();
        return false;
    }
    selected_ = record;
    selected_id_ = id;
    return true;
}

RemotePlayerState& PlayerRegistry::selected_player_state() {
    // Without a selection, callers get the local record, which is initialised on the first such
    // use. The peek variant returns the same record but leaves local_filled_ alone.
    if (selected_ != nullptr) return *selected_;
    ensure_local();
    return local_;
}

RemotePlayerState& PlayerRegistry::peek_selected_player_state() {
    return selected_ != nullptr ? *selected_ : local_;
}

void PlayerRegistry::clear_player_selection() {
    selected_ = nullptr;
    selected_id_ = 0;
}

RemotePlayerState* PlayerRegistry::find_or_create_player_state(std::uint32_t id) {
    if (id == 0) {
        ensure_local();
        return &local_;
    }
    auto it = players_.find(id);
    if (it != players_.end() && it->second) return it->second.get();
    // The cap is tested after the lookup, so a known id is still found in a full registry. A
    // refusal changes neither the map nor the generation.
    if (players_.size() >= kMaxRemotePlayers) {
        ++refused_records_;
        return nullptr;
    }
    auto record = std::make_unique<RemotePlayerState>();
    record->player_id = id;
    record->render_delay_ms = record->target_delay_ms = start_render_delay_ms_;
    RemotePlayerState* raw = record.get();
    players_[id] = std::move(record);
    ++generation_;
    return raw;
}

void PlayerRegistry::set_start_render_delay(double delay_ms) {
    start_render_delay_ms_ = delay_ms;
    // The local record is not in the map and keeps its delays.
    for (auto& [id, record] : players_) record->render_delay_ms = record->target_delay_ms = delay_ms;
}

RemotePlayerState* PlayerRegistry::find_player_state(std::uint32_t id) {
    // Id 0 stands for the local player, whom this lookup does not return, whereas
    // find_or_create_player_state does.
    if (id == 0) return nullptr;
    // The list is as of this generation: no record was created or removed since, so its record
    // pointers still own their ids.
    if (ids_generation_ == generation_ && !ids_.empty()) {
        if (cursor_ < ids_.size() && ids_[cursor_] == id) return listed_records_[cursor_];
        // With ids 3, 7, 9 and the cursor on 3, asking for 7 hits the next place; after 9 the walk
        // wraps to 3. A cursor left past the end of a shortened list also restarts at 0, and a
        // miss falls through to the map.
        const std::size_t next = cursor_ + 1 < ids_.size() ? cursor_ + 1 : 0;
        if (ids_[next] == id) {
            cursor_ = next;
            return listed_records_[next];
        }
    }
    auto it = players_.find(id);
    return it == players_.end() ? nullptr : it->second.get();
}

void PlayerRegistry::remove_player_state(std::uint32_t id) {
    if (id == 0) return;
    // The selection goes first, since erasing the record would leave selected_ pointing at freed
    // memory.
    if (selected_id_ == id) clear_player_selection();
    if (players_.erase(id) != 0) ++generation_;
}

void PlayerRegistry::refresh_listed() const {
    if (ids_generation_ == generation_) return;
    ids_.clear();
    ids_.reserve(players_.size());
    for (const auto& [id, record] : players_) {
        if (id != 0 && record) ids_.push_back(id);
    }
    std::sort(ids_.begin(), ids_.end());
    listed_records_.clear();
    listed_records_.reserve(ids_.size());
    // Filled in the order of the sorted ids, so the same index in both vectors names the same
    // player; find_player_state depends on that.
    for (std::uint32_t id : ids_) listed_records_.push_back(players_.find(id)->second.get());
    ids_generation_ = generation_;
}

std::vector<std::uint32_t> PlayerRegistry::list_remote_player_ids() const {
    refresh_listed();
    // The caller gets a copy and may therefore create or remove players while walking it.
    return ids_;
}

bool PlayerRegistry::is_remote_proxy_actor(const void* object) const {
    if (object == nullptr) return false;
    // The listed records are every record of the map (the local pawn checks ask this several times
    // a tick: a walk of a vector instead of the map's scattered nodes).
    refresh_listed();
    for (const RemotePlayerState* record : listed_records_) {
        if (record->proxy_actor == object) return true;
    }
    return false;
}

std::uint32_t PlayerRegistry::find_anim_instance_owner(const void* object) const {
    if (object == nullptr) return 0;
    for (const auto& [id, record] : players_) {
        if (record && record->remote_anim_instance == object) return id;
    }
    return 0;
}

std::uint32_t PlayerRegistry::find_ranged_shot_owner(std::uint32_t shot_id) const {
    // Zero is turned away before the search, so it cannot match a slot whose shot_id is zero.
    if (shot_id == 0) return 0;
    for (const auto& [id, record] : players_) {
        if (!record) continue;
        for (const auto& slot : std::as_const(record->ranged_shots)) {
            if (slot.shot_id == shot_id) return id;
        }
    }
    return 0;
}

std::uint32_t PlayerRegistry::find_spell_projectile_owner(std::uint32_t projectile_id) const {
    if (projectile_id == 0) return 0;
    for (const auto& [id, record] : players_) {
        if (!record) continue;
        for (const auto& slot : std::as_const(record->spell_projectiles)) {
            if (slot.projectile_id == projectile_id) return id;
        }
    }
    return 0;
}

void DepartedPlayers::insert(std::uint32_t id, std::uint64_t now_ms) {
    // The number tells repeated departures of one id apart. If id 5 leaves as number 0, is erased
    // on return and leaves again as number 3, the entry numbered 0 no longer matches and is popped
    // without touching the newer one.
    const std::uint64_t number = next_number_++;
    left_at_[id] = number;
    order_.push_back(Departure{id, number, now_ms});
    // Older departures of an id that left again, or came back, are dropped as they reach the front.
    while (!order_.empty()) {
        const Departure& oldest = order_.front();
        const auto it = left_at_.find(oldest.id);
        const bool current = it != left_at_.end() && it->second == oldest.number;
        // The walk stops at the first entry that is current, within the cap and young enough. The
        // subtraction is unsigned, so now_ms must not run backwards: a later at_ms would wrap to a
        // huge age.
        if (current && left_at_.size() <= kMax && now_ms - oldest.at_ms <= kAgeMs) break;
        if (current) left_at_.erase(it);
        order_.pop_front();
    }
    // Stale entries behind a current one are dropped in one pass now and then (amortised).
    if (order_.size() > 4 * kMax) {
        std::erase_if(order_, [this](const Departure& d) {
            const auto it = left_at_.find(d.id);
            return it == left_at_.end() || it->second != d.number;
        });
    }
}

void DepartedPlayers::clear() {
    // Both containers are emptied together, while next_number_ runs on.
    left_at_.clear();
    order_.clear();
}

}  // namespace VekMP
