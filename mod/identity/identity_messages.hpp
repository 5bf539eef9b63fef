// The identity messages of the server link: a remote player's armor appearance (type 33), skin
// (53) and body and head (54) into its record, and any player's customization (64) into the
// customization table. Bodies arrive with their size already checked; nothing is answered.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <span>
#include <string_view>
#include <unordered_map>

#include "mod/engine/engine_objects.hpp"
#include "mod/identity/customization_records.hpp"
#include "mod/identity/identity_records.hpp"

namespace VekMP {

// Where the handlers write: `trace` takes the text of one "remote-visual-trace.log" line after
// its tick stamp (the event log adds "tickMs=").
struct IdentityMessageContext {
    std::function<void(std::string_view text)> trace;
    std::uint32_t local_player_id = 0;
};

// Wrap-around order of customization revisions: newer when it differs from the stored one and the stored
// one is 0 or the signed difference is positive.
constexpr bool is_newer_wrapping_sequence(std::uint32_t incoming, std::uint32_t stored) {
    return incoming != stored && (stored == 0 || static_cast<std::int32_t>(incoming - stored) > 0);
}

// Result word of an armor appearance; "accepted" when applied.
std::string_view apply_remote_armor_appearance(RemoteIdentityState& record, std::uint32_t record_player_id,
                                               std::span<const std::uint8_t> message, const IdentityMessageContext& context);
bool apply_remote_skin_change(RemoteIdentityState& record, std::uint32_t record_player_id,
                              std::span<const std::uint8_t> message);
bool apply_remote_body_head_change(RemoteIdentityState& record, std::uint32_t record_player_id,
                                   std::span<const std::uint8_t> message);
void mark_authoritative_identity_received(RemoteIdentityState& record);
// A new proxy for a player whose appearance is known: the resolved and applied look is forgotten and
// the appearance marked dirty ("proxy-respawn-rebind", "proxy-respawn-reapply"), so the new proxy
// is dressed again. False (nothing changed) while the appearance is not known.
bool mark_identity_for_proxy_respawn(RemoteIdentityState& record);
// The proxy was given up: the appearance waits for the next one ("proxy-respawn-required").
void mark_identity_respawn_required(RemoteIdentityState& record);

inline constexpr std::size_t kCustomizationPacketSize = 31;

// The publication of a new local body to the customization layer: opened by the local identity
// steps, completed once the body on the pawn is stable.
struct BodyPublication {
    bool pending = false;
    bool mutable_source = false;  // waits for the customizable object instance below
    ObjectRef source;
    std::uint32_t body_head_sequence = 0, skin_sequence = 0;          // when opened
    std::uint32_t applied_body_head_sequence = 0, applied_skin_sequence = 0;  // last seen
    std::uint64_t revision = 0;
    // The stability tracker, armed per revision.
    std::uint64_t key = 0;
    WeakObjectHandle last_handle = 0;
    double first_stable_ms = 0, next_check_ms = 0;
    bool armed = false, awaiting = false, first_check = false, stable_seen = false;
    // Arms the tracker for `revision` (a tracker armed for it already is left alone).
    void arm(std::uint64_t for_revision);
};

struct CustomizationEntry {
    std::array<std::uint8_t, kCustomizationPacketSize> packet{};
    double next_inspection_ms[2] = {0, 0};  // body, head
    bool role_dirty[2] = {true, true};
    bool role_deferred[2] = {false, false};
    std::u16string publication_status;  // the local body's publication
    bool body_result = false;
    bool head_result = false;
    std::u16string status;  // the last logged customization stage
    bool retired = false;
    CustomizationWork work[2];             // body, head
    CustomizationRetryState retry[2];      // body, head
    BodyPublication publication;

    std::uint32_t revision() const;
    CustomizationEntry();
};

struct PlayerIdFnvHash {
    std::size_t operator()(std::uint32_t id) const noexcept;
};

class CustomizationStateTable {
public:
    static constexpr std::size_t kMaxEntries = 1024;
    std::unordered_map<std::uint32_t, CustomizationEntry, PlayerIdFnvHash> entries;
    std::uint64_t created_materials = 0;
    // Root leases of the original and recovery materials of owned slots.
    RootedObjectRegistry leases;
    // The next sweep of retired entries (`now_ms`).
    double next_sweep_ms = 0;
    // The "remote-visual-trace.log" writer, set from the message context.
    std::function<void(std::string_view text)> trace;
};

// Result word: "accepted", "invalid-payload", "stale-revision" or "table-full". The table is
// created on the first valid message.
std::string_view apply_customization_packet(std::unique_ptr<CustomizationStateTable>& table,
                                            std::span<const std::uint8_t> message, const IdentityMessageContext& context);

}  // namespace VekMP
