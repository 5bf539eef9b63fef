#pragma once
// State of the local player and of the session that the message handlers keep: combat and hit
// results, local life and authoritative health, consumable intents, position commands, local
// progression, local scripted animation, armor authority, local casts, ranged and magic counters,
// world items. The session component owns one of each; other subsystems reach them through it.

#include <array>
#include <cstdint>
#include <deque>
#include <string>
#include <unordered_map>

#include "mod/items/local/consume_tracking.hpp"
#include "mod/session/remote_player_state.hpp"

namespace VekMP {

struct CombatState {
    // Last hit result.
    std::uint32_t attackerId = 0, targetId = 0, actionId = 0;
    std::uint8_t result = 0, reactionKind = 0, direction = 0, surface = 0, variant = 0;
    float damage = 0, targetHealthAfter = 0, targetMaxHealth = 0;
    std::uint32_t hitResultsReceived = 0, hitResultsAccepted = 0, knockdownsReceived = 0, bloodFxAttempts = 0;
    std::uint32_t localHitVisualAttempts = 0, localHitVisualStarts = 0;
    std::u16string hitVisualResult;
    float hitVisualDuration = 0;
    double hitVisualApplyMs = 0;
    // Blocked hits already shown: {attacker, target, action id}, at most 128.
    std::deque<std::array<std::uint32_t, 3>> blocked_hits;
    bool local_hit_pair_set = false;
    std::uint32_t local_hit_attacker = 0, local_hit_key = 0;
    // Action relay counters.
    std::uint32_t sent = 0, received = 0;
    std::u16string combat_stage;
};

struct AuthoritativeHealth {
    bool active = false;
    float target = 0, target_max = 0, readback = 0;
    std::uint32_t apply_attempts = 0, corrections = 0;
    double last_apply_ms = 0;
    float health = 0, maxHealth = 0;
    bool health_correction = false, max_health_correction = false;
    // the pair could not be confirmed at once: the local capture tries it again every 100 ms
    // (from `last_apply_ms`) until a read-back confirms it
    bool pending = false;
};

struct LocalLifeState {
    std::uint8_t lifeState = 0;
    std::uint32_t lifeStateRevision = 0;
    bool local_life_alive = true;
    bool lifeMovementLocked = false;
    std::uint8_t lifeVisualMode = 0;
    bool lifeVisualDirty = false, lifeVisualActive = false;
    std::u16string lifeVisualStage;
    std::uint64_t standup_control_locked_until_ms = 0;  // the controls stay locked for the stand-up
    std::uint64_t life_hold_until_ms = 0;               // the place is held after a life change
    std::uint64_t hit_hold_until_ms = 0;                // the hold after a hit (0 = none)
    std::uint8_t transientKnockdownDirection = 0;
};

struct ConsumableIntentSlot {
    std::array<std::uint8_t, 40> intent{};
    std::uint64_t last_send_ms = 0;
    std::uint8_t retries = 0;
    bool pending = false;
};

struct ConsumableAuthority {
    std::array<ConsumableIntentSlot, 16> slots{};
    bool pending = false;
    std::uint32_t pendingSequence = 0, pending_item = 0;
    std::uint8_t pending_visual = 0;
    std::uint8_t lastResult = 0, lastRejectReason = 0;
    std::uint16_t quantityRemaining = 0;
    std::uint32_t accepted = 0, rejected = 0, timeouts = 0, retryFailures = 0;
    std::uint64_t restore_at_ms = 0;
    bool forced_correction = false;
    float last_authoritative_mana = 0;
    // The intents the local player sends (the sequence is never reset) and their counters.
    std::uint32_t sequence = 0;
    std::uint64_t intent_ms = 0;
    float observed_before = 0, observed_after = 0, observed_maximum = 0;
    std::uint32_t intentsSent = 0, retriesSent = 0;
    // What the consumable detection follows (task, candidate item, category, source).
    ConsumeTracking tracking;
};

struct ServerPositionCommand {
    bool pending = false;
    bool is_spawn = false;
    std::uint32_t command_id = 0;
    std::uint32_t revision = 0;
    double x = 0, y = 0, z = 0, yaw = 0;
    std::uint64_t queued_ms = 0, next_attempt_ms = 0, last_log_ms = 0;
    std::uint32_t attempts = 0;
    std::uint8_t log_count = 0;
};

// Where the local pawn was placed on joining, apart from the players who joined before it.
struct JoinPlacement {
    bool placementApplied = false;
    const void* pawn = nullptr;  // the pawn it was applied to (compared, never used)
    std::uint32_t playerId = 0, attempts = 0;
    bool usedRemoteBase = false;
    double separationDistance = 0;
    double target[3] = {0, 0, 0};
    std::u16string placementStage = u"pending";
};

struct FreezeAnchor {
    bool valid = false;
    double x = 0, y = 0, z = 0, yaw = 0;
};

struct LocalProgression {
    std::uint32_t revision = 0;
    std::array<float, 59> stats{};
    std::uint64_t presentStatMask = 0;
    std::uint64_t skills[2] = {0, 0};
    std::uint8_t guildId = 0;
    std::array<float, 59> secondary_stats{};
    std::uint64_t secondary_stat_mask = 0;
    bool progression_received = false;
    std::array<float, 59> stat_targets{};
    std::uint64_t pendingStatMask = 0;
    std::uint64_t skill_targets[2] = {0, 0};
    std::uint64_t pending_skill_mask[2] = {0, 0};
    std::uint8_t guild_target = 0;
    bool guild_pending = false;
    std::uint32_t lastRequestId = 0;
};

// The health pair as the server states it: false (nothing stored) for a non-finite value or a
// maximum not above 0; else stored clamped as canonical (kinds 20 and 21) and queued as targets
// that the local authority writes into the game.
bool queue_health_pair(LocalProgression& progression, float health, float max_health);

struct LocalScriptedState {
    std::array<std::uint8_t, 31> message{};
    std::uint64_t received_ms = 0;
    std::u16string stage;
    std::uint32_t accepted = 0;
    std::uint32_t attempt_revision = 0, started_revision = 0;
};

struct ArmorAuthority {
    bool canonical_known = false;
    std::uint32_t revision = 0;
    std::uint8_t canonical = 0;
    bool flight = false;
    std::uint32_t sequence = 0;
    std::uint8_t flight_armor = 0;
    std::uint64_t flight_stamp_ms = 0, pending_stamp_ms = 0;
    bool pending = false, correction = false;
    std::uint32_t attempt = 0;
    std::uint64_t attempt_ms = 0;
    bool normalize_effects = false;
    bool armed = false;
    std::uint8_t observed_armor = 0;  // the canonical armor the observer was armed on
    // The authority step, the slot observer and the hook (mod/local/authority/armor_authority).
    std::uint8_t intent = 0;
    bool restore_in_progress = false;
    std::uint64_t next_step_ms = 0;
    std::uint32_t normalization_waits = 0;
    std::uint64_t inventory_handle = 0;
    std::uint64_t intent_generation = 0, sent_generation = 0, seen_generation = 0;
    std::uint32_t observer_revision = 0;
    std::uint8_t accepted_slot = 0, candidate_slot = 0, stable_count = 0;
    bool candidate_valid = false;
    std::uint64_t candidate_since_ms = 0, candidate_last_seen_ms = 0;
    std::uint16_t observed_slot = 0, hook_slot = 0;  // 257: the read failed; 258: no catalogue armor
    bool hook_correction = false;
    std::uint8_t identity_armor = 0, identity_slot_seen = 0;
    bool identity_armor_set = false, identity_slot_known = false;
    double identity_slot_change_ms = 0, last_sample_ms = 0;
};

struct LocalCastState {
    // Authoritative cast state of the local player.
    std::uint32_t player = 0, cast_id = 0;
    std::uint64_t server_ms = 0, start_server_ms = 0, end_server_ms = 0;
    std::uint16_t spell = 0;
    std::uint8_t phase = 0, level = 0;
    std::uint16_t flags = 0;
    std::uint32_t catalogue_check = 0;
    float mana = 0, maxMana = 0;
    // The capture's cast fields that a refusal touches.
    std::uint32_t activeCastId = 0;
    std::uint64_t repeatReadyMs = 0;
    std::uint32_t repeatRetries = 0;
    bool repeatPending = false, activeRepeat = false;
    // The launch seen (and when) and the Release sent: a refused Release marked for another try
    // sets the launch again and clears the release, so the capture sends it once more.
    bool launchObserved = false;
    std::uint64_t launchMs = 0;
    bool released = false, releaseObserved = false;
    std::uint8_t movement_action = 0;
    std::array<std::uint8_t, 67> state_sync{};  // last local StateSyncPacket
    std::u16string magic_stage;
    std::uint32_t statesReceived = 0, spawnsReceived = 0, snapshotsReceived = 0, despawnsReceived = 0;
    std::uint32_t impactsReceived = 0, impactBeforeVisual = 0;
    SpellProjectileSlots projectiles;  // the local player's own projectiles
    std::uint64_t controls_locked_until_ms = 0;
};

// A new session: the cast state the server stated and the capture's cast fields are forgotten
// (the stage becomes "none"); the counters, the projectile slots and the state copy stay.
inline void forget_cast_state(LocalCastState& c) {
    c.player = c.cast_id = 0;
    c.server_ms = c.start_server_ms = c.end_server_ms = 0;
    c.spell = 0;
    c.phase = c.level = 0;
    c.flags = 0;
    c.catalogue_check = 0;
    c.mana = c.maxMana = 0;
    c.activeCastId = 0;
    c.repeatReadyMs = 0;
    c.repeatRetries = 0;
    c.repeatPending = c.activeRepeat = false;
    c.launchObserved = false;
    c.launchMs = 0;
    c.released = c.releaseObserved = false;
    c.movement_action = 0;
    c.magic_stage = u"none";
}

struct RangedCounters {
    std::u16string ranged_stage;
    std::uint32_t statesReceived = 0, localRejectionsReceived = 0;
    std::uint8_t localLastRejectReason = 0;
    std::uint32_t projectilesReceived = 0, shotUpdatesReceived = 0, shotClearsReceived = 0, impactsReceived = 0;
};

struct WorldItemEntry {
    std::array<std::uint8_t, 63> state{};
    std::uint64_t visual_actor = 0;
    std::u16string visual_name;
    std::uint32_t visual_item = 0;  // the item the visual actor shows
    double earliest_spawn_ms = 0, vanished_ms = 0, last_request_ms = 0, spawned_ms = 0;
    bool request_due = false, request_sent = false;
    bool spawnPending = false, hidePending = false, removed = false;
};

// A level of the game has a few hundred pickups placed at once (loot, drops, quest items); every
// item is an actor spawned and watched by the mod, so more are refused.
inline constexpr std::size_t kMaxWorldItems = 1024;
// Spawns of world item visuals per tick: a burst of states spreads over ticks instead of one long one.
inline constexpr std::size_t kWorldItemSpawnsPerTick = 16;

struct WorldItems {
    std::unordered_map<std::uint64_t, WorldItemEntry> items;
    std::uint32_t world_item_states_accepted = 0;
    std::uint32_t drop_intent_sequence = 0, drop_intents_sent = 0, drop_intent_failures = 0;
    std::uint32_t pickup_request_sequence = 0, pickup_requests_sent = 0;
};

}  // namespace VekMP
