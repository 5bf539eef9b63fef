// The devserver's doors and mechanisms: it keeps one state per mechanism id, decides each
// player's intent (a step at a time, from the current step, while nobody else holds the
// mechanism) and sends the new state to every player, the answer to the sender; a player who
// joins later gets every state that exists.

#include <cstring>
#include <string>

#include "protocol/packet.hpp"
#include "tools/devserver/game_server.hpp"
#include "protocol/wire_fields.hpp"

namespace VekMP::DevServer {

namespace {

// The message offsets are odd and unaligned, so the value is copied bytewise, in the host's byte
// order; the caller keeps offset plus size within the buffer.
template <typename T>
void write_at(std::uint8_t* data, std::size_t offset, T value) {
    std::memcpy(data + offset, &value, sizeof value);
}

// Fills from the last digit backwards, so leading zeros stay: 0x1f becomes 000000000000001f.
std::string hex_id(std::uint64_t id) {
    static const char* digits = "0123456789abcdef";
    std::string out(16, '0');
    for (int i = 15; i >= 0; --i, id >>= 4) out[static_cast<std::size_t>(i)] = digits[id & 15];
    return out;
}

}  // namespace

// The reply field carries the intent's sequence in the answer to its sender, and 0 in states sent
// unasked.
std::vector<std::uint8_t> GameServer::mechanism_state_message(const MechanismServerState& s, std::uint64_t reply,
                                                               bool accepted) const {
    std::vector<std::uint8_t> m(86, 0);
    const PacketHeader header = make_header(MessageType::MechanismState);
    std::memcpy(m.data(), &header, sizeof header);
    write_at(m.data(), 7, epoch_);
    write_at(m.data(), 15, reply);
    write_at(m.data(), 23, s.id);
    write_at(m.data(), 31, s.revision);
    write_at(m.data(), 39, s.linked_id);
    write_at(m.data(), 47, s.source_player);
    write_at(m.data(), 51, s.owner_player);
    m[55] = s.step;
    m[56] = s.step_count;
    m[57] = s.owner_player != 0 ? 1 : 0;
    m[58] = accepted ? 1 : 0;
    write_at(m.data(), 59, s.motion_id);
    write_at(m.data(), 67, s.motion_start_ms);
    // Same clock as motion_start_ms, so the difference between the two is how long the motion has
    // run.
    write_at(m.data(), 75, now_ms());
    m[83] = s.motion_from_step;
    m[84] = s.direction;
    m[85] = s.motion_id != 0 ? 1 : 0;
    return m;
}

// A malformed or stale-epoch intent is dropped without an answer; a well-formed one that loses to
// the current state is answered with accepted 0 and that state.
void GameServer::on_mechanism_intent(Client& client, const std::uint8_t* data, std::size_t size) {
    const PacketHeader header = make_header(MessageType::MechanismIntent);
    // The size test comes first: it keeps the compare and the fixed offsets below, up to 51,
    // inside the data.
    if (size != 52 || std::memcmp(data, &header, sizeof header) != 0) return;
    const std::uint64_t epoch = read_le<std::uint64_t>(data, 7);
    const std::uint64_t sequence = read_le<std::uint64_t>(data, 15);
    const std::uint64_t id = read_le<std::uint64_t>(data, 23);
    const std::uint64_t linked = read_le<std::uint64_t>(data, 39);
    const std::uint8_t from = data[47], to = data[48], count = data[49], busy = data[50], direction = data[51];
    // A step may move by one at most: 2 to 3 passes, 2 to 4 is dropped. Equal steps pass, which
    // lets an intent change only the busy hold.
    if (epoch != epoch_ || count < 2 || count > 32 || from >= count || to >= count || busy > 1 || direction > 2 ||
        (to > from ? to - from : from - to) > 1) {
        return;
    }
    // At the cap, new ids are dropped while known ones keep working.
    if (mechanisms_.size() >= 4096 && mechanisms_.count(id) == 0) return;
    MechanismServerState& s = mechanisms_[id];
    s.id = id;
    // A new entry has revision 0 and no owner, so its first intent sets the step from any
    // position. Later, with step 1 stored, an intent from step 0 is refused.
    const bool accepted = (s.revision == 0 || from == s.step) && (s.owner_player == 0 || s.owner_player == client.id);
    if (accepted) {
        // The motion id equals the revision this change ends with: at revision 4 it becomes 5, as
        // does the revision below. A two-step intent without movement leaves the last motion in
        // place.
        if (to != from && count == 2) {
            s.motion_id = s.revision + 1;
            s.motion_start_ms = now_ms();
            s.motion_from_step = from;
            s.direction = direction;
        } else if (count != 2) {
            s.motion_id = 0;
        }
        s.step = to;
        s.step_count = count;
        // An accepted intent with busy 0 releases the hold.
        s.owner_player = busy != 0 ? client.id : 0;
        s.source_player = client.id;
        s.linked_id = linked;
        ++s.revision;
    }
    events_("mechanism player=" + std::to_string(client.id) + " id=" + hex_id(id) + " step=" + std::to_string(s.step) +
            " busy=" + std::to_string(busy) + " revision=" + std::to_string(s.revision) + " accepted=" + (accepted ? "1" : "0") +
            (linked != 0 ? " linked=" + hex_id(linked) : std::string()));
    const auto answer = mechanism_state_message(s, sequence, accepted);
    send_to(client, answer.data(), answer.size());
    if (accepted) {
        const auto state = mechanism_state_message(s, 0, true);
        broadcast(client, state.data(), state.size(), true);
    }
}

void GameServer::send_mechanism_states(Client& client) {
    for (const auto& [id, s] : mechanisms_) {
        if (s.revision == 0) continue;
        const auto state = mechanism_state_message(s, 0, true);
        send_to(client, state.data(), state.size());
    }
}

}  // namespace VekMP::DevServer
