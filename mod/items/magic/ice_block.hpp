// The visual-only ice block pieces of the ice block spell: spawned where the server reports its
// impact (on a struck player, or on the world surface for another player's cast), kept 7 s after
// the last impact of the same projectile and target, at most 12 per player.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "mod/items/magic/slot_table.hpp"

namespace RC::Unreal {
class UObject;
}

namespace VekMP {

struct IceBlockPieceEntry {
    std::uint32_t projectile_id = 0;
    std::uint32_t impact_sequence = 0;
    std::uint32_t target = 0;
    RC::Unreal::UObject* actor = nullptr;
    double expiry_ms = 0;
    bool in_use = false;
};
// Free: not in use and no actor (the upkeep acts on pieces in use; the world policy lists the actors).
inline bool slot_free(const IceBlockPieceEntry& entry) { return !entry.in_use && entry.actor == nullptr; }
using IceBlockPieces = SlotTable<IceBlockPieceEntry, 12>;

enum class IceBlockPieceKind { none, player, world };
// What an impact message asks for: a player piece, a world piece, or nothing.
IceBlockPieceKind ice_block_piece_kind(const std::uint8_t* impact, std::uint32_t local_player);

struct IceBlockContext {
    RC::Unreal::UObject* local_pawn = nullptr;
    std::uint32_t local_player = 0;
    double now_ms = 0;
    RC::Unreal::UObject** piece_class = nullptr;  // loaded once
    std::uint32_t* failures = nullptr;           // visualSpawnFailures
    std::u16string* status = nullptr;            // the magic status text
    bool* finishing = nullptr;                   // set while the piece begins play
    std::function<RC::Unreal::UObject*(std::uint32_t player)> player_actor;
    std::function<void(RC::Unreal::UObject* actor)> protect;
    std::function<void(std::string_view)> log;  // main log
};

// True when a piece exists for the impact.
bool spawn_ice_block_pieces(IceBlockPieces& pieces, const IceBlockContext& context, const std::uint8_t* impact);
// Destroys the pieces whose time is over or that died; keeps the others out of collision.
void update_ice_block_pieces(IceBlockPieces& pieces, double now_ms);
void clear_ice_block_pieces(IceBlockPieces& pieces);

}  // namespace VekMP
