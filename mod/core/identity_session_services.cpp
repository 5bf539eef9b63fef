// The session's identity hooks, handed to mod/identity with the record's identity fields.
#include <span>

#include "mod/core/mod_session_services.hpp"
#include "mod/identity/identity_messages.hpp"

namespace VekMP {

namespace {

template <class Packet>
std::span<const std::uint8_t> bytes_of(const Packet& packet) {
    return {reinterpret_cast<const std::uint8_t*>(&packet), sizeof(Packet)};
}

}  // namespace

void ModSessionServices::mark_authoritative_identity_received(RemotePlayerState& record) {
    VekMP::mark_authoritative_identity_received(record.identity);
}

void ModSessionServices::apply_remote_skin_change(RemotePlayerState& record, const SkinPacket& packet) {
    VekMP::apply_remote_skin_change(record.identity, record.player_id, bytes_of(packet));
}

void ModSessionServices::apply_remote_body_head_change(RemotePlayerState& record, const BodyHeadPacket& packet) {
    VekMP::apply_remote_body_head_change(record.identity, record.player_id, bytes_of(packet));
}

}  // namespace VekMP
