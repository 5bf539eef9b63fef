#pragma once
// Spell casting of remote players: the cast profiles of the presentation (montage sections and
// asset columns of each castable spell), the 35 rune and scroll sequences, the shared magic asset
// caches with their paced preloads, and the cast state (type-21 layout) onto the proxy's action.

#include <array>
#include <cstdint>
#include <string>

#include "mod/engine/engine_objects.hpp"
#include "mod/session/remote_player_state.hpp"

namespace VekMP {

struct RemoteContext;

struct CastSection {
    float start = 0.0f, end = 0.0f;
    std::uint32_t ms = 0;
};

// Asset columns of a cast profile (the montage columns first and last).
enum CastColumn : int {
    kCastMontageColumn = 0, kHandEffect, kProjectileEffect, kImpactEffect, kExtraEffect, kCastInSound, kHoldSound, kLaunchSound,
    kProjectileSound, kImpactSound, kEndSound, kAlternateMontageColumn, kCastColumns
};

struct RemoteCastProfile {
    std::uint16_t spell;
    CastSection cast_in;
    std::uint8_t level_count;
    CastSection levels[4];
    CastSection release;
    CastSection alternate_release;
    double sync_cap_ms;
    const char16_t* columns[kCastColumns];  // object paths, null where the row names none
};
const RemoteCastProfile* find_remote_cast_profile(std::uint16_t spell);

inline constexpr int kRuneSequences = 35;
struct RuneSequenceRow {
    const char16_t* path;
    float length_s;
};
const RuneSequenceRow& rune_sequence_row(int row);
// The rune ready idle and the three fire bolt phases used without the fire bolt cast montage.
enum : int { kRuneReadyRow = 2, kFireboltInRow = 3, kFireboltChargeRow = 4, kFireboltLaunchRow = 5 };

// Shared by every remote player.
inline constexpr int kSpellSlots = 28;
struct MagicAssetCache {
    RC::Unreal::UObject* columns[kSpellSlots][kCastColumns] = {};
    std::uint32_t montage_ids[kSpellSlots] = {}, alternate_ids[kSpellSlots] = {};
    RC::Unreal::UObject* burn = nullptr;
    RC::Unreal::UObject* ice_block_piece = nullptr;
    RC::Unreal::UObject* rune_aura = nullptr;
    RC::Unreal::UObject* rune_trail = nullptr;
    bool assets_ready = false;
    std::uint64_t checked_tick = 0;  // the engine tick of the last check, and its answer
    bool checked_answer = false;
    std::uint32_t logged = 0;  // the preload lines already written
    double next_attempt_ms = 0.0;
    std::uint8_t row_cursor = 0, column_cursor = 0;
    // The rune and scroll sequences.
    RC::Unreal::UObject* runes[kRuneSequences] = {};
    std::uint32_t rune_ids[kRuneSequences] = {};
    std::uint8_t rune_cursor = 0;
    double rune_next_ms = 0.0;
    std::uint64_t runes_live_tick = 0;  // the engine tick whose check found every sequence live
};

// Per player.
struct CastPresentation {
    std::uint32_t transition_deferrals = 0;
    std::uint32_t last_terminal_cast = 0;
    std::uint32_t cast_in_sound_cast = 0, launch_sound_cast = 0;
    // The last cast state an unchained apply took (shown, deferred, held back or ended): the spell
    // pass shows the record's state again only when it differs, so a finished cast is not replayed.
    std::array<std::uint8_t, 96> applied_state{};
};

// The loaded sequence of a rune row, when it is live.
RC::Unreal::UObject* rune_sequence(const MagicAssetCache& cache, int row);

// The charge section a cast state reaches: its level, raised by its charge where the spell's
// levels are fewer than the profile's sections.
int cast_charge_section(const RemoteCastProfile& profile, std::uint16_t spell, std::uint8_t level, float charge);

// One step of each preload (at most one load per call, 35 ms apart, only with a bound local pawn).
bool preload_rune_cast_sequences(const RemoteContext& ctx);
bool preload_magic_assets(const RemoteContext& ctx);

// A cast state (type-21 layout) onto the player's current action; true when it was applied,
// deferred, held back or ended a cast.
bool apply_remote_cast_animation(const RemoteContext& ctx, RemotePlayerState& record, const std::uint8_t* state, bool chained);
// The spell pass's step: the record's cast state (this player's, with a cast id) when no unchained
// apply has taken it yet, e.g. one that arrived while its montage was not loaded or a hit
// reaction played.
void apply_pending_remote_cast_state(const RemoteContext& ctx, RemotePlayerState& record);
// The readied rune between casts: its idle looped as a combat stance.
bool apply_remote_rune_ready_animation(const RemoteContext& ctx, RemotePlayerState& record, RC::Unreal::UObject* mesh);

// The cast montage (or fire bolt fallback phase, or rune idle) of a path id, for the playback.
RC::Unreal::UObject* find_magic_animation(const MagicAssetCache& cache, std::uint32_t id);

}  // namespace VekMP
