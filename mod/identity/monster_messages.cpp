/*
 * Checks monster state and nameplate messages and keeps the accepted ones in two maps under the
 * monster's 64-bit key. Each handler validates the message and compares its sequence with the
 * stored one before it writes, so a refused message leaves the kept entry unchanged. The raw bytes
 * are stored, and the accessors decode fields from them at fixed offsets. Accepting a message
 * clears the monster's settled flag, which tells the proxy pass to update it. State refusals are
 * logged through a line folder that needs regular flushing.
 */
#include "mod/identity/monster_messages.hpp"

#include <cmath>
#include <cstring>

#include "mod/engine/engine_calls.hpp"
#include "mod/identity/identity_services.hpp"
#include "protocol/received_checks.hpp"
#include "protocol/session_checks.hpp"

namespace VekMP {

namespace {

// Copies the bytes because fields sit at unaligned offsets such as 7 and 15, where a pointer cast
// would be undefined. It checks no bounds, so callers test the message size first, and it takes
// the bytes in the host's order.
template <class T>
T monster_messages_le(const std::uint8_t* data, std::size_t at) {
    T v;
    std::memcpy(&v, data + at, sizeof(T));
    return v;
}

bool finite_at_most(float v, float limit) { return std::isfinite(v) && std::fabs(v) <= limit; }

// Expects exactly kMonsterStateSize bytes, since it reads up to the last one.
bool state_is_valid(const std::uint8_t* m) {
    if (monster_messages_le<std::uint64_t>(m, 7) == 0 || monster_messages_le<std::uint32_t>(m, 15) == 0) return false;
    if (find_monster_kind(monster_messages_le<std::uint16_t>(m, 27)) == nullptr) return false;
    if (m[29] > 4 || m[30] > 4) return false;
    const auto flags = monster_messages_le<std::uint16_t>(m, 31);
    // Bit 1 must be set and only bits 0 to 4 may be used: 3 passes, 1 and 32 fail.
    if ((flags & 2u) == 0 || flags >= 32) return false;
    for (std::size_t at : {45, 49, 53})
        if (!finite_at_most(monster_messages_le<float>(m, at), 1e8f)) return false;
    // The limit is a speed of 5000, compared squared: 3000, 4000, 0 gives 25000000 and just
    // passes. Summing in double keeps large finite floats from overflowing.
    double speed_sq = 0;
    for (std::size_t at : {57, 61, 65}) {
        const float v = monster_messages_le<float>(m, at);
        if (!std::isfinite(v)) return false;
        speed_sq += static_cast<double>(v) * v;
    }
    if (speed_sq > 25000000.0) return false;
    const float yaw = monster_messages_le<float>(m, 69), health = monster_messages_le<float>(m, 73), maximum = monster_messages_le<float>(m, 77);
    // A NaN maximum would slip through the range test below, as comparisons with NaN are false, so
    // finiteness comes first.
    if (!std::isfinite(yaw) || !std::isfinite(health) || !std::isfinite(maximum)) return false;
    if (maximum <= 0.0f || maximum > 1000000.0f) return false;
    return health >= 0.0f && health <= maximum + 0.01f;
}

// Clearing the lowest set bit leaves 0 only for a power of two: 8 & 7 is 0, 6 & 5 is 4.
bool is_power_of_two(std::uint64_t v) { return v != 0 && (v & (v - 1)) == 0; }

}  // namespace

// The clock is qualified because the member now_ms hides the function of the same name.
ServerMonsters::ServerMonsters()
    : now_ms([] { return VekMP::now_ms(); }), main_log([](std::u16string_view line) { write_engine_main_log(line); }) {}

std::uint16_t ServerMonsterState::kind() const { return monster_messages_le<std::uint16_t>(current.data(), 27); }
std::uint32_t ServerMonsterState::sequence() const { return monster_messages_le<std::uint32_t>(current.data(), 15); }
std::uint16_t ServerMonsterState::flags() const { return monster_messages_le<std::uint16_t>(current.data(), 31); }
std::uint32_t ServerMonsterState::action_target() const { return monster_messages_le<std::uint32_t>(current.data(), 37); }
std::uint8_t ServerMonsterState::action_code() const { return current[29]; }
// The axis is not checked: 0 to 2 map to offsets 45, 49 and 53, and 3 would already read the
// velocity.
float ServerMonsterState::position(int axis) const { return monster_messages_le<float>(current.data(), 45 + 4 * static_cast<std::size_t>(axis)); }
float ServerMonsterState::velocity(int axis) const { return monster_messages_le<float>(current.data(), 57 + 4 * static_cast<std::size_t>(axis)); }
float ServerMonsterState::yaw() const { return monster_messages_le<float>(current.data(), 69); }
std::uint32_t ServerMonsterNameplate::revision() const { return monster_messages_le<std::uint32_t>(message.data(), 15); }
std::uint16_t ServerMonsterNameplate::flags() const { return monster_messages_le<std::uint16_t>(message.data(), 19); }

void clear_visual_capture_record(ServerMonsterState& r) {
    r.nameplate_handle = r.widget_handle = 0;
    r.nameplate_name.clear();
    r.widget_name.clear();
    r.published_text.clear();
    r.published_revision = 0;
    r.nameplate_text_applied = r.nameplate_visible = false;
}

// The kept messages and the placement stay as well; only what belongs to the captured components
// and the animation starts over.
void clear_visual_capture_slot(ServerMonsterState& r) {
    clear_visual_capture_record(r);
    r.mesh_handle = r.movement_handle = 0;
    r.mesh_name.clear();
    r.movement_name.clear();
    r.applied_mesh_yaw = r.next_mesh_yaw_attempt = r.next_ground_trace = r.next_play_rate_update = r.next_nameplate_time = 0;
    r.smoothed_speed = 0;
    r.animation_event = r.playing_event = 0;
    r.last_animation_attempt = -1;
    r.next_animation_attempt = 0;
    r.play_rate = 1.0f;
    r.animation_slot = r.playing_slot = 255;
    r.animation_state = 0;
    r.ground_valid = r.collision_enabled = r.mesh_yaw_applied = r.mesh_yaw_warning = false;
    // Marks the held event as already played, so a reset proxy does not repeat it. Its target_id
    // stays, so a state that repeats the id does not start it again either.
    r.action.sound_played = r.action.blood_spawned = false;
    r.nameplate_warning = false;
    r.settled = false;
}

void ServerMonsters::log_folded(std::u16string_view line) {
    const std::string text(line.begin(), line.end());  // the refusal lines are ASCII
    log_fold_.write(text, text, std::uint64_t(now_ms ? now_ms() : 0.0), [this](const std::string& out) {
        if (main_log) main_log(std::u16string(out.begin(), out.end()));
    });
}

void ServerMonsters::flush_logs() {
    log_fold_.flush(std::uint64_t(now_ms ? now_ms() : 0.0), [this](const std::string& out) {
        if (main_log) main_log(std::u16string(out.begin(), out.end()));
    });
}

void ServerMonsters::log_state_rejection(std::u16string_view line) { log_folded(line); }

void ServerMonsters::log_cap_refusal() {
    const std::string cap = std::to_string(kMaxMonsters);
    log_folded(u"server monster refused: cap of " + std::u16string(cap.begin(), cap.end()) + u" monsters reached");
}

bool ServerMonsters::apply_monster_state(std::span<const std::uint8_t> message, std::uint8_t channel) {
    // Has to precede the field checks, which read at fixed offsets.
    if (message.size() != kMonsterStateSize) return false;
    const std::uint8_t* m = message.data();
    if (!state_is_valid(m)) {
        log_state_rejection(u"authoritative monster state rejected");
        return false;
    }
    const auto key = monster_messages_le<std::uint64_t>(m, 7);
    const auto sequence = monster_messages_le<std::uint32_t>(m, 15);
    const auto flags = monster_messages_le<std::uint16_t>(m, 31);
    const auto kind = monster_messages_le<std::uint16_t>(m, 27);
    const bool present = (flags & 1u) != 0;
    const double now = now_ms ? now_ms() : 0.0;

    auto it = states.find(key);
    const bool is_new = it == states.end();
    if (is_new) {
        // An unknown key gets a record only from a present state on channel 1; a late despawn or
        // another channel is ignored without a log line.
        if (!present || channel != 1) return false;
        if (states.size() >= kMaxMonsters) {
            log_cap_refusal();
            return false;
        }
    } else {
        ServerMonsterState& known = it->second;
        // With 10 stored, 9 is dropped while 10 and 11 go on, unless the record awaits a new
        // session's numbering.
        if (sequence < known.sequence() && !known.awaiting_state) return false;
        // At an equal sequence only channel 1 may flip the presence bit.
        if (sequence == known.sequence() && ((known.flags() ^ flags) & 1u) != 0 && channel != 1) return false;
        if (known.kind() != 0 && known.kind() != kind) {
            log_state_rejection(u"monster identity mutation rejected");
            return false;
        }
    }
    // Inserting only after the refusals keeps a rejected message from leaving an empty record.
    ServerMonsterState& state = is_new ? states[key] : it->second;
    const std::uint32_t target = monster_messages_le<std::uint32_t>(m, 37);
    const std::uint8_t action_state = m[29];
    if (is_new) {
        // The first state fills both slots, so previous never holds zeros as if they were a
        // placement.
        std::memcpy(state.previous.data(), m, kMonsterStateSize);
        state.previous_receipt_ms = now;
    } else {
        state.previous = state.current;
        state.previous_receipt_ms = state.current_receipt_ms;
    }
    // An event starts only when its id is new to the record: id 7 sent in several states starts
    // once, then id 8 replaces it. Codes 0 and 1 start nothing.
    if (target != 0 && (is_new || target != state.action.target_id) && action_state >= 2 && action_state <= 4) {
        state.action = MonsterActionEvent{target, action_state, flags, false, false, now + 6000.0};
    }
    std::memcpy(state.current.data(), m, kMonsterStateSize);
    state.current_receipt_ms = now;
    state.settled = false;
    state.awaiting_state = false;
    if (present) {
        // A present state also cancels a pending despawn, and an actor that still exists is kept.
        state.needs_spawn = state.actor_handle == 0;
        if (is_new) state.next_spawn_attempt = 0;
        state.despawn_pending = state.despawn_requested = false;
    } else {
        // The record stays in the map because it holds the actor handle; only the nameplate goes
        // at once.
        state.despawn_pending = true;
        state.needs_spawn = false;
        state.despawn_requested = true;
        nameplates.erase(key);
    }
    ++accepted_states;
    return true;
}

void ServerMonsters::refresh_for_new_session() {
    nameplates.clear();
    for (auto& [key, state] : states) state.settled = false;
}

void ServerMonsters::mark_states_pending() {
    refresh_for_new_session();
    // Lifts only the older-sequence check: with 500 kept, a state numbered 1 is taken and clears
    // the mark. The kind must still match.
    for (auto& [key, state] : states) state.awaiting_state = true;
}

bool ServerMonsters::apply_monster_nameplate(std::span<const std::uint8_t> message) {
    auto refuse = [this] {
        ++rejected_nameplates;
        // Logs refusals 1, 2, 3, 4, 8, 16 and so on, while the counter takes them all.
        if ((rejected_nameplates <= 3 || is_power_of_two(rejected_nameplates)) && main_log)
            main_log(u"authoritative monster nameplate state rejected");
        return false;
    };
    if (message.size() != kMonsterNameplateSize) return refuse();
    const std::uint8_t* m = message.data();
    const auto key = monster_messages_le<std::uint64_t>(m, 7);
    const auto sequence = monster_messages_le<std::uint32_t>(m, 15);
    if (key == 0 || sequence == 0 || monster_messages_le<std::uint16_t>(m, 19) >= 4 || m[121] != 0) return refuse();
    // The name field is 96 bytes and must contain a terminator, so a name has at most 95 bytes.
    const void* nul = std::memchr(m + 25, 0, 96);
    if (nul == nullptr) return refuse();
    const std::size_t length = static_cast<const std::uint8_t*>(nul) - (m + 25);
    // Bytes after the terminator must be zero, which leaves one encoding per name for the
    // duplicate comparison below.
    for (std::size_t i = length; i < 96; ++i)
        if (m[25 + i] != 0) return refuse();
    std::u16string name;
    if (length > 0) {
        auto wide = utf8_to_printable_wide(m + 25, length);
        if (!wide || wide->empty()) return refuse();
        // A monster's name is shown like a player's label: it passes the same gate (no control,
        // markup, direction-override or zero-width characters).
        if (!is_valid_label_text(std::string_view(reinterpret_cast<const char*>(m + 25), length), false)) return refuse();
        name = std::move(*wide);
    }
    auto it = nameplates.find(key);
    if (it == nameplates.end()) {
        // The cap stops new keys only; known ones still update when the map is full.
        if (nameplates.size() >= kMaxNameplates) return refuse();
    } else {
        const auto stored = monster_messages_le<std::uint32_t>(it->second.message.data(), 15);
        if (sequence < stored) return false;
        if (sequence == stored) {
            // An identical resend is ignored without counting, but the same sequence with other
            // content is a refusal.
            if (std::memcmp(it->second.message.data(), m, kMonsterNameplateSize) == 0) return false;
            return refuse();
        }
    }
    ServerMonsterNameplate& entry = nameplates[key];
    std::memcpy(entry.message.data(), m, kMonsterNameplateSize);
    entry.name = std::move(name);
    // A nameplate may arrive before its monster; it is then just kept, and a new record starts
    // unsettled anyway.
    if (auto monster = states.find(key); monster != states.end()) monster->second.settled = false;
    ++received_nameplates;
    if (!nameplate_received_logged_) {
        nameplate_received_logged_ = true;
        if (main_log) main_log(u"authoritative monster nameplate state received");
    }
    return true;
}

}  // namespace VekMP
