/*
 * Turns an impact message into a collision-free ice block actor and looks after it until its time
 * is over. spawn_ice_block_pieces classifies the message, then either extends the piece already
 * standing for the same projectile and target or spawns a new one and enters it in the table.
 * Expiry is applied only by update_ice_block_pieces, so that has to run regularly, with times from
 * the same clock as the context's now_ms. Actors are destroyed through destroy_piece once they are
 * in the table, which also frees their entry.
 */
#include "mod/items/magic/ice_block.hpp"

#include <cmath>

#include "mod/engine/engine_assets.hpp"
#include "mod/engine/engine_objects.hpp"
#include "mod/engine/engine_property_writes.hpp"
#include "mod/engine/engine_wrappers.hpp"
#include "mod/items/combat/packet_fields.hpp"
#include "mod/engine/engine_pawn_pose.hpp"
#include "mod/engine/engine_actors.hpp"
#include "mod/engine/engine_deferred_spawn.hpp"
#include "mod/engine/engine_players.hpp"
#include "modhost/unreal.hpp"

namespace VekMP {

using namespace RC::Unreal;

namespace {

// The table's limit is longer than the Duration of 4.0 given to the actor. If the actor goes away
// earlier by itself, the upkeep sees that it is no longer live and frees the entry.
constexpr double kPieceLifeMs = 7000.0;
constexpr double kDegrees = 57.29577951308232;

void set_status(const IceBlockContext& c, std::u16string_view word) {
    if (c.status != nullptr) *c.status = word;
}
void fail(const IceBlockContext& c, std::u16string_view word) {
    if (c.failures != nullptr) ++*c.failures;
    set_status(c, word);
}

// The whole entry is reset, because a slot counts as free only when it is not in use and also
// holds no actor.
void destroy_piece(IceBlockPieceEntry& e) {
    if (is_live_object(e.actor)) destroy_actor_quietly(static_cast<AActor*>(e.actor));
    e = IceBlockPieceEntry{};
}

}  // namespace

// The fields are read at fixed offsets and no length is passed, so the caller must supply at least
// 65 bytes: the last field read is the four-byte float at 61.
IceBlockPieceKind ice_block_piece_kind(const std::uint8_t* d, std::uint32_t local_player) {
    if (packet_field<std::uint16_t>(d, 31) != 11) return IceBlockPieceKind::none;
    const std::uint32_t owner = packet_field<std::uint32_t>(d, 11), target = packet_field<std::uint32_t>(d, 15);
    const std::uint8_t kind = d[34];
    const std::uint16_t flags = packet_field<std::uint16_t>(d, 35);
    const float damage = packet_field<float>(d, 61);
    if (kind == 1 && target != 0 && (flags & 0x08) != 0) return IceBlockPieceKind::player;
    // A world piece needs both bits of 0x18 clear and practically no damage. With target 0 and
    // damage 0, flags 0x00 pass, while 0x08 or 0x10 gives none.
    if (kind == 2 && target == 0 && std::isfinite(damage) && std::fabs(damage) <= 0.001f && (flags & 0x18) == 0) {
        // The caster's own game shows its own world piece.
        return owner != 0 && owner == local_player ? IceBlockPieceKind::none : IceBlockPieceKind::world;
    }
    return IceBlockPieceKind::none;
}

bool spawn_ice_block_pieces(IceBlockPieces& pieces, const IceBlockContext& c, const std::uint8_t* d) {
    const IceBlockPieceKind kind = ice_block_piece_kind(d, c.local_player);
    if (kind == IceBlockPieceKind::none || !is_live_object(c.local_pawn)) return false;
    const std::uint32_t projectile = packet_field<std::uint32_t>(d, 7), target = packet_field<std::uint32_t>(d, 15);
    for (IceBlockPieceEntry& e : pieces) {
        // Projectile and target together identify a piece, so one projectile that strikes two
        // players gets two pieces.
        if (!e.in_use || e.projectile_id != projectile || e.target != target) continue;
        if (is_live_object(e.actor)) {
            // A repeated impact only prolongs the piece: one made at 1000 ends at 8000, and a
            // repeat at 3000 moves that to 10000. The maximum keeps the end from moving back.
            e.expiry_ms = std::max(e.expiry_ms, c.now_ms + kPieceLifeMs);
            return true;
        }
        // The actor has died, so the entry is freed and the code below spawns a replacement.
        e = IceBlockPieceEntry{};
    }
    UObject* cls = c.piece_class != nullptr ? *c.piece_class : nullptr;
    // The cached class is tested on each spawn because it can stop being live. A failed load is
    // stored as well, and the next impact tries again.
    if (!is_live_object(cls)) {
        cls = load_soft_object_path(u"/Game/Items/Magic/IceBlock/BP_IceBlockPiece.BP_IceBlockPiece_C");
        if (c.piece_class != nullptr) *c.piece_class = cls;
    }
    if (!is_live_object(cls) || !cls->IsA<UClass>()) {
        fail(c, u"ice-block-piece-class-unavailable");
        return false;
    }
    UObject* world = nullptr;
    try {
        world = c.local_pawn->GetWorld();
    } catch (...) {
    }
    if (!is_live_object(world)) {
        // A missing world sets the status only and does not raise the failure counter, unlike the
        // spawn failures.
        set_status(c, u"ice-block-world-unavailable");
        return false;
    }

    double x = packet_field<float>(d, 37), y = packet_field<float>(d, 41), z = packet_field<float>(d, 45);
    Vector3d normal{0, 0, 1};
    if (kind == IceBlockPieceKind::player) {
        UObject* actor = c.player_actor ? c.player_actor(target) : nullptr;
        // The struck player's current root position is preferred; the point in the message serves
        // when the actor or its pose cannot be had. The 90 units are taken off in both cases, so a
        // z of 190 becomes 100.
        if (const std::optional<LocalPose> at = actor != nullptr ? read_pawn_root_pose(actor) : std::nullopt) {
            x = at->x;
            y = at->y;
            z = at->z;
        }
        z -= 90.0;
    } else {
        const double nx = packet_field<float>(d, 49), ny = packet_field<float>(d, 53), nz = packet_field<float>(d, 57);
        const double length2 = nx * nx + ny * ny + nz * nz;
        // A normal of nearly no length cannot be scaled to 1, so the upward default stays. A
        // normal of (0, 0, 2) has a squared length of 4 and becomes (0, 0, 1).
        if (std::isfinite(length2) && length2 > 0.0001) {
            const double length = std::sqrt(length2);
            normal = {nx / length, ny / length, nz / length};
        }
    }
    if (!std::isfinite(x) || !std::isfinite(y) || !std::isfinite(z)) return false;
    const Vector3d at{x, y, z};
    // The order is pitch, yaw, roll. The upward normal gives a pitch of 90 and a yaw of 0; a wall
    // normal of (1, 0, 0) gives 0 for both.
    const Vector3d rotation{std::atan2(normal.z, std::hypot(normal.x, normal.y)) * kDegrees, std::atan2(normal.y, normal.x) * kDegrees, 0.0};

    // Spawned deferred: the piece takes its duration and normal before it begins play. While it is
    // finished the BeginPlay hook knows it for the mod's own piece, not the local game's ice block.
    UObject* actor = nullptr;
    try {
        actor = begin_deferred_actor_spawn(world, static_cast<UClass*>(cls), at, rotation);
        if (actor == nullptr) {
            fail(c, u"ice-block-piece-begin-deferred-failed");
            return false;
        }
        if (c.protect) c.protect(actor);
        set_actor_enable_collision(static_cast<AActor*>(actor), false);
        set_float_property_by_name(actor, u"Duration", 4.0);
        set_vector_property_by_name(actor, u"Normal", normal);
        // The flag must cover only the finishing call, so it is lowered right after it and again
        // in the catch block. Left raised, it would mark foreign ice blocks as the mod's own.
        if (c.finishing != nullptr) *c.finishing = true;
        UObject* finished = finish_deferred_actor_spawn(actor, at, rotation);
        if (c.finishing != nullptr) *c.finishing = false;
        // A null result is not taken as failure by itself: when the begun actor is live and in the
        // world, it is kept.
        if (finished == nullptr && !(is_live_object(actor) && is_object_in_world(actor, world))) {
            destroy_actor_quietly(static_cast<AActor*>(actor));
            fail(c, u"ice-block-piece-finish-failed");
            return false;
        }
        if (finished != nullptr) actor = finished;
        // Collision is switched off a second time because finishing the spawn runs the actor's own
        // start code, which can change it.
        set_actor_enable_collision(static_cast<AActor*>(actor), false);
        set_actor_hidden(static_cast<AActor*>(actor), false);
    } catch (...) {
        if (c.finishing != nullptr) *c.finishing = false;
        if (actor != nullptr) destroy_actor_quietly(static_cast<AActor*>(actor));
        fail(c, u"ice-block-piece-spawn-exception");
        return false;
    }

    IceBlockPieceEntry* slot = nullptr;
    for (IceBlockPieceEntry& e : pieces) {
        if (!e.in_use) {
            slot = &e;
            break;
        }
    }
    // In a full table the piece closest to its end gives way. This comes after the spawn, so a
    // failed spawn costs no existing piece.
    if (slot == nullptr) {
        slot = &pieces[0];
        for (IceBlockPieceEntry& e : pieces)
            if (e.expiry_ms < slot->expiry_ms) slot = &e;
        destroy_piece(*slot);
    }
    *slot = IceBlockPieceEntry{projectile, packet_field<std::uint32_t>(d, 19), target, actor, c.now_ms + kPieceLifeMs, true};
    const bool world_piece = kind == IceBlockPieceKind::world;
    set_status(c, world_piece ? u"ice-block-world-surface-spawned" : u"ice-block-piece-spawned");
    if (c.log) {
        c.log(std::string("magic: visual-only IceBlock piece spawned kind=") + (world_piece ? "world-miss" : "player") +
              " target=" + std::to_string(target) + " projectile=" + std::to_string(projectile) + " durationMs=4000");
    }
    return true;
}

void update_ice_block_pieces(IceBlockPieces& pieces, double now) {
    if (pieces.empty_now()) return;
    for (IceBlockPieceEntry& e : pieces) {
        if (!e.in_use) continue;
        if (now >= e.expiry_ms || !is_live_object(e.actor)) {
            destroy_piece(e);
            continue;
        }
        set_actor_enable_collision(static_cast<AActor*>(e.actor), false);
    }
}

void clear_ice_block_pieces(IceBlockPieces& pieces) {
    for (IceBlockPieceEntry& e : pieces)
        if (e.in_use) destroy_piece(e);
}

}  // namespace VekMP
