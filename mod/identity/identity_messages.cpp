/*
 * Checks identity messages byte by byte at fixed offsets and writes the accepted ones into the
 * player's record or the customization table. The armor, skin and body/head handlers each keep
 * their own last sequence, so one kind of change cannot make another stale. An accepted change
 * forgets the resolved look, marks the record dirty and leaves rebind and hide requests as flags
 * for later steps; no engine object is touched in these handlers. Customization packets are
 * instead stored whole per player under a wrapping revision, with both roles marked dirty.
 * Handlers change nothing in the record or table until their checks have passed.
 */
#include "mod/identity/identity_messages.hpp"

#include <cstring>
#include <string>

namespace VekMP {

namespace {

// A field that does not lie wholly inside the message reads as zero, so a short message fails the
// later player or version check instead of being read past its end. The bytes are copied in the
// host's order, which matches the wire on a little-endian machine.
template <class T>
T identity_messages_le(std::span<const std::uint8_t> m, std::size_t at) {
    T v{};
    if (at + sizeof(T) <= m.size()) std::memcpy(&v, m.data() + at, sizeof(T));
    return v;
}

// The header is seven bytes: four letters, a 16-bit 38 and the type. The size test must come first
// because memcmp and m[6] read without a check of their own.
bool header_is(std::span<const std::uint8_t> m, std::uint8_t type) {
    return m.size() >= 7 && std::memcmp(m.data(), "QAVO", 4) == 0 && identity_messages_le<std::uint16_t>(m, 4) == 38 && m[6] == type;
}

// Shared by armor, skin and body/head changes.
void invalidate_identity(RemoteIdentityState& r) {
    r.dirty = true;
    r.appearance_asset = nullptr;
    r.resolved_catalog_index = r.resolved_body_catalog_index = r.resolved_head_catalog_index = kNoCatalogIndex;
    r.asset_path.clear();
    // Forgetting both the requested and the ready index keeps a mutable result made for the old
    // look from passing as the answer for the new one.
    r.mutable_requested_catalog_index = r.mutable_ready_catalog_index = kNoCatalogIndex;
    // Zero drops the wait left from an earlier failed attempt, so the new look can be tried at
    // once.
    r.appearance_retry_at_ms = 0;
}

// Sets the stage and both pending requests under one label. The armor indexes that go with these
// requests are left as they are; the armor handler sets those itself.
void request_rebind_and_hide(RemoteIdentityState& r, std::u16string_view stage) {
    r.stage = stage;
    r.appearance_rebind_pending = true;
    r.appearance_rebind_stage = stage;
    r.equipment_hide_before_swap_pending = true;
    r.equipment_hide_stage = stage;
}

// Skin and body/head changes drop the cached mesh records; an armor change keeps them.
void reset_mesh_cache(RemoteIdentityState& r) {
    for (auto& record : r.identity_mesh_cache) reset_identity_visual_record(record);
}

std::string identity_messages_num(std::uint64_t v) { return std::to_string(v); }

}  // namespace

std::string_view apply_remote_armor_appearance(RemoteIdentityState& r, std::uint32_t record_player_id,
                                               std::span<const std::uint8_t> m, const IdentityMessageContext& context) {
    const auto player = identity_messages_le<std::uint32_t>(m, 7);
    const auto sequence = identity_messages_le<std::uint32_t>(m, 11);
    const std::uint8_t armor = m.size() > 23 ? m[23] : 0;
    const std::uint8_t flags = m.size() > 24 ? m[24] : 0;
    const auto version = identity_messages_le<std::uint16_t>(m, 25);
    // Returns ahead of the trace, so a message with player 0 leaves no line in the log.
    if (player == 0) return "zero-player";
    std::string_view result = "accepted";
    if (player != record_player_id) {
        result = "context-mismatch";
    } else if (sequence <= r.remote_sequence) {
        result = "stale-sequence";
    } else if (version != 1) {
        result = "catalog-version";
    } else if (armor > 24) {
        result = "armor-index-range";
    } else if ((flags & ~1u) != 0) {
        result = "flag-mask";
    } else if (((flags & 1u) != 0) != (armor != 0)) {
        // Bit 0 must agree with the index: armor 5 needs flags 1, and armor 0 needs flags 0.
        result = "flag-armor-mismatch";
    }
    // Traced before the record changes, so lastSequence and currentArmorIndex show the values from
    // before this message.
    if (context.trace) {
        context.trace("event=appearance-packet player=" + identity_messages_num(player) + " result=" + std::string(result) +
                      " sequence=" + identity_messages_num(sequence) + " lastSequence=" + identity_messages_num(r.remote_sequence) + " armorIndex=" + identity_messages_num(armor) +
                      " currentArmorIndex=" + identity_messages_num(r.remote_armor_catalog_index) + " appliedArmorIndex=" +
                      identity_messages_num(r.applied_catalog_index) + " flags=" + identity_messages_num(flags) + " contextPlayer=" + identity_messages_num(record_player_id));
    }
    if (result != "accepted") return result;
    r.remote_sequence = sequence;
    r.remote_known = true;
    // The sequence has been taken by now, but a look that is both requested and applied already
    // needs no rebuild. Had it been requested and not yet applied, the change would be started
    // again.
    if (armor == r.remote_armor_catalog_index && armor == r.applied_catalog_index) return result;
    r.remote_armor_catalog_index = armor;
    invalidate_identity(r);
    r.material_overrides_before_clear = r.material_overrides_cleared = 0;
    r.material_override_array_found = r.material_override_clear_succeeded = false;
    r.stage = u"received";
    r.appearance_rebind_pending = true;
    r.appearance_rebind_armor_index = armor;
    r.appearance_rebind_stage = u"appearance-change-received";
    r.equipment_hide_before_swap_pending = true;
    r.equipment_hide_armor_index = armor;
    r.equipment_hide_stage = u"appearance-change-received";
    return result;
}

bool apply_remote_skin_change(RemoteIdentityState& r, std::uint32_t record_player_id, std::span<const std::uint8_t> m) {
    const auto player = identity_messages_le<std::uint32_t>(m, 7);
    const auto sequence = identity_messages_le<std::uint32_t>(m, 11);
    // The 0xFF defaults lie outside the accepted values, so a missing byte is refused rather than
    // read as skin 0 with no flags.
    const std::uint8_t skin = m.size() > 23 ? m[23] : 0xFF;
    const std::uint8_t flags = m.size() > 24 ? m[24] : 0xFF;
    if (player == 0 || player != record_player_id || sequence <= r.remote_skin_sequence ||
        identity_messages_le<std::uint16_t>(m, 25) != 1 || skin > 32 || flags != 0)
        return false;
    r.remote_skin_sequence = sequence;
    r.remote_skin_known = true;
    r.remote_skin_catalog_index = skin;
    // There is no shortcut for an unchanged skin here: a newer sequence with the same index also
    // forgets the applied skin and starts a rebind.
    r.applied_skin_catalog_index = kNoCatalogIndex;
    invalidate_identity(r);
    request_rebind_and_hide(r, u"skin-change-received");
    reset_mesh_cache(r);
    return true;
}

bool apply_remote_body_head_change(RemoteIdentityState& r, std::uint32_t record_player_id, std::span<const std::uint8_t> m) {
    const auto player = identity_messages_le<std::uint32_t>(m, 7);
    const auto sequence = identity_messages_le<std::uint32_t>(m, 11);
    const std::uint8_t body = m.size() > 23 ? m[23] : 0xFF;
    const std::uint8_t head = m.size() > 24 ? m[24] : 0xFF;
    const std::uint8_t flags = m.size() > 25 ? m[25] : 0xFF;
    // Flags and version sit one byte later than in the skin message, because byte 24 holds the
    // head here.
    if (player == 0 || player != record_player_id || sequence <= r.remote_body_head_sequence ||
        identity_messages_le<std::uint16_t>(m, 26) != 5 || flags != 0 || body > 154 || head > 76)
        return false;
    // Until a first message has been accepted the stored indexes mean nothing, so body and head
    // both count as changed even when the numbers happen to match.
    const bool body_changed = !r.remote_player_appearance_known || body != r.remote_body_catalog_index;
    const bool head_changed = !r.remote_player_appearance_known || head != r.remote_head_catalog_index;
    r.remote_body_head_sequence = sequence;
    r.remote_player_appearance_known = true;
    r.remote_body_catalog_index = body;
    r.remote_head_catalog_index = head;
    // A repeat still advances the sequence and returns true, but keeps the resolved look and the
    // mesh cache.
    if (!body_changed && !head_changed) return true;
    r.applied_body_catalog_index = r.applied_head_catalog_index = kNoCatalogIndex;
    invalidate_identity(r);
    // When both changed, the stage names the body.
    request_rebind_and_hide(r, body_changed ? u"body-change-received" : u"head-change-received");
    reset_mesh_cache(r);
    return true;
}

// The remote indexes and sequences stay, since they are what the new proxy is dressed from; just
// the resolved and applied results are dropped. The mesh cache is kept as well.
bool mark_identity_for_proxy_respawn(RemoteIdentityState& r) {
    if (!r.remote_known) return false;
    r.dirty = true;
    r.appearance_asset = nullptr;
    r.asset_path.clear();
    r.resolved_catalog_index = r.resolved_body_catalog_index = r.resolved_head_catalog_index = kNoCatalogIndex;
    r.applied_catalog_index = r.applied_body_catalog_index = r.applied_head_catalog_index = r.applied_skin_catalog_index = kNoCatalogIndex;
    request_rebind_and_hide(r, u"proxy-respawn-rebind");
    // Must follow request_rebind_and_hide, which writes its own label into the stage; the rebind
    // and hide stages keep that label.
    r.stage = u"proxy-respawn-reapply";
    return true;
}

void mark_identity_respawn_required(RemoteIdentityState& r) {
    if (r.remote_known) r.stage = u"proxy-respawn-required";
}

// Clears the applied mark, the published text and the wait, so the nameplate is due again even if
// the name has not changed.
void mark_authoritative_identity_received(RemoteIdentityState& r) {
    r.nameplate.next_attempt = 0;
    r.nameplate.applied = false;
    r.nameplate.published_text.clear();
    r.nameplate.stage = u"authoritative-identity-received";
}

// Starts as a well-formed type 64 header with revision 0 and colour 255, 255, 255. Revision 0
// counts as nothing stored yet, so the first accepted packet is newer whatever its number.
CustomizationEntry::CustomizationEntry() {
    std::memcpy(packet.data(), "QAVO", 4);
    packet[4] = 38;
    packet[6] = 64;
    packet[24] = packet[25] = packet[26] = 255;
}

std::uint32_t CustomizationEntry::revision() const { return identity_messages_le<std::uint32_t>(packet, 11); }

// 64-bit FNV-1a over the four bytes of the id, lowest byte first, so the result does not depend on
// the host's byte order.
std::size_t PlayerIdFnvHash::operator()(std::uint32_t id) const noexcept {
    std::uint64_t h = 14695981039346656037ull;
    for (int i = 0; i < 4; ++i) h = (h ^ ((id >> (8 * i)) & 0xFFu)) * 1099511628211ull;
    return static_cast<std::size_t>(h);
}

std::string_view apply_customization_packet(std::unique_ptr<CustomizationStateTable>& table, std::span<const std::uint8_t> m,
                                            const IdentityMessageContext& context) {
    const auto player = identity_messages_le<std::uint32_t>(m, 7);
    const auto revision = identity_messages_le<std::uint32_t>(m, 11);
    const std::uint8_t flags = m.size() > 23 ? m[23] : 0xFF;
    const std::uint8_t red = m.size() > 24 ? m[24] : 0, green = m.size() > 25 ? m[25] : 0, blue = m.size() > 26 ? m[26] : 0;
    const auto preset = identity_messages_le<std::uint16_t>(m, 27);
    const auto version = identity_messages_le<std::uint16_t>(m, 29);
    const bool tattoo = (flags & 2u) != 0;
    // A preset other than 0 needs the tattoo bit: preset 5 passes with flags 2 or 3 and is refused
    // with flags 0 or 1. Revision 0 is refused because the table uses it for an entry without a
    // packet.
    const bool valid = m.size() == kCustomizationPacketSize && header_is(m, 64) && player != 0 && revision != 0 &&
                       version == 1 && flags < 4 && preset < 12 && (preset == 0 || tattoo);

    auto* entry_table = table.get();
    // A full table turns away new players only; one who already has an entry can still update it.
    const bool full = valid && entry_table != nullptr && entry_table->entries.size() >= CustomizationStateTable::kMaxEntries &&
                      entry_table->entries.find(player) == entry_table->entries.end();
    const std::string_view result = !valid ? "invalid-payload" : full ? "table-full" : "accepted";
    if (context.trace) {
        context.trace("event=customization-packet player=" + identity_messages_num(player) + " result=" + std::string(result) +
                      " revision=" + identity_messages_num(revision) + " tattooEnabled=" + identity_messages_num(tattoo ? 1 : 0) + " preset=" + identity_messages_num(preset) +
                      " skinEnabled=" + identity_messages_num(flags & 1u) + " skinR=" + identity_messages_num(red) + " skinG=" + identity_messages_num(green) +
                      " skinB=" + identity_messages_num(blue) + " flags=" + identity_messages_num(flags) + " catalogVersion=" + identity_messages_num(version) +
                      " localPlayer=" + identity_messages_num(context.local_player_id));
    }
    if (result != "accepted") return result;
    if (!table) table = std::make_unique<CustomizationStateTable>();
    table->trace = context.trace;
    // May create the entry. A new one holds revision 0 and the incoming revision is not 0, so the
    // stale return below is reached just for entries that already had a packet.
    CustomizationEntry& entry = table->entries[player];
    const std::uint32_t stored = entry.revision();
    // The order wraps: with 4294967295 stored, 1 is newer because the difference is 2, while 5
    // after 5 is stale.
    if (!is_newer_wrapping_sequence(revision, stored)) {
        if (context.trace) {
            context.trace("event=customization-packet player=" + identity_messages_num(player) + " result=stale-revision revision=" +
                          identity_messages_num(revision) + " haveRevision=" + identity_messages_num(stored) + " preset=" + identity_messages_num(preset) + " skinR=" + identity_messages_num(red) +
                          " skinG=" + identity_messages_num(green) + " skinB=" + identity_messages_num(blue));
        }
        return "stale-revision";
    }
    std::memcpy(entry.packet.data(), m.data(), kCustomizationPacketSize);
    entry.retired = false;
    // Body and head are both marked for work and their earlier results dropped, since the packet
    // is not compared with the old one to see which part changed.
    entry.role_dirty[0] = entry.role_dirty[1] = true;
    entry.body_result = entry.head_result = false;
    entry.status.clear();
    return result;
}

}  // namespace VekMP
