// The session's identity hooks, handed to mod/identity with the record's identity fields and the
// mod object's customization table and server monsters.
#include <span>

#include "mod/core/mod_session_services.hpp"
#include "mod/core/native_mod.hpp"
#include "mod/identity/customization_materials.hpp"
#include "mod/identity/identity_messages.hpp"
#include "mod/identity/remote_identity_mesh.hpp"
#include "mod/identity/monster_messages.hpp"

namespace VekMP {

namespace {

// The span views the caller's packet without copying it, so it is valid only while that packet
// lives; its length is sizeof(Packet), any padding included.
template <class Packet>
std::span<const std::uint8_t> bytes_of(const Packet& packet) {
    return {reinterpret_cast<const std::uint8_t*>(&packet), sizeof(Packet)};
}

// The trace callback holds the mod by reference, so a context must not outlive it. The player id
// is copied when the context is built, which is why each call makes a new one.
IdentityMessageContext trace_context(VekNativeMod& mod) {
    IdentityMessageContext context;
    context.trace = [&mod](std::string_view text) {
        append_tick_log_line(mod.config.runtime_folder / EventLogName::kRemoteVisualTrace, text);
    };
    context.local_player_id = mod.session.player_id;
    return context;
}

}  // namespace

// In these members the VekMP:: prefix is required: the unqualified name would find the member
// itself and hide the free function.
void ModSessionServices::mark_authoritative_identity_received(RemotePlayerState& record) {
    VekMP::mark_authoritative_identity_received(record.identity);
}

void ModSessionServices::apply_remote_skin_change(RemotePlayerState& record, const SkinPacket& packet) {
    VekMP::apply_remote_skin_change(record.identity, record.player_id, bytes_of(packet));
}

void ModSessionServices::apply_remote_body_head_change(RemotePlayerState& record, const BodyHeadPacket& packet) {
    VekMP::apply_remote_body_head_change(record.identity, record.player_id, bytes_of(packet));
}

// The pointer and size become a view, not a copy, so the bytes must stay readable for the whole
// call.
void ModSessionServices::apply_remote_armor_appearance(RemotePlayerState& record, const std::uint8_t* data,
                                                       std::size_t size) {
    VekMP::apply_remote_armor_appearance(record.identity, record.player_id, {data, size}, trace_context(mod_));
}

void ModSessionServices::apply_customization_packet(const std::uint8_t* data, std::size_t size) {
    // The table's holder is passed without a test for empty, unlike in the retire functions below,
    // which dereference it.
    VekMP::apply_customization_packet(mod_.customization_table, {data, size}, trace_context(mod_));
}

void retire_all_customization_ownership(VekNativeMod& mod, bool forget) {
    // Without a table, or off the game thread, this returns with nothing retired and no sign to
    // the caller.
    if (!mod.customization_table || current_thread_id() != mod.game_thread_id) return;
    // Passing the table instead of the mod selects the other overload, so this is not recursion.
    retire_all_customization_ownership(*mod.customization_table, forget);
}

// A leaving player: its customization slots given back, its identity meshes unpinned.
void ModSessionServices::retire_player_customization(std::uint32_t id) {
    if (current_thread_id() != mod_.game_thread_id) return;
    if (mod_.customization_table) VekMP::retire_player_customization(*mod_.customization_table, id);
    // This runs even without a customization table, but the record must still be in the registry;
    // an unknown id releases no meshes.
    if (RemotePlayerState* record = mod_.session.registry.find_player_state(id)) release_identity_mesh_cache(record->identity);
}

// The channel goes on unchanged beside the view of the bytes.
void ModSessionServices::apply_monster_state(const std::uint8_t* data, std::size_t size, std::uint8_t channel) {
    mod_.monster_messages.apply_monster_state({data, size}, channel);
}

void ModSessionServices::apply_monster_nameplate(const std::uint8_t* data, std::size_t size) {
    mod_.monster_messages.apply_monster_nameplate({data, size});
}

}  // namespace VekMP
