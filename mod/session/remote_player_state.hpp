#pragma once
// The per-player record of the remote player registry. Every subsystem that works on "the
// current player" reads and writes these fields through the registry's selection.

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>

#include "mod/identity/identity_records.hpp"
#include "mod/items/magic/projectile_visual_state.hpp"
#include "mod/items/magic/ranged_shot_visual.hpp"
#include "mod/items/nocked_arrow.hpp"
#include "mod/items/remote_items_state.hpp"

namespace VekMP {

// The motion of one sample of the snapshot ring, as the ring keeps it.
struct RemoteSnapshotMotion {
    double x = 0.0, y = 0.0, z = 0.0;
    double pitch = 0.0, yaw = 0.0, roll = 0.0;
    double velocity_x = 0.0, velocity_y = 0.0, velocity_z = 0.0;
    double speed = 0.0;
    std::uint8_t anim_state = 0;
    std::uint8_t gait = 0;  // LocomotionGait index
    std::uint16_t movement_flags = 0;
};

// The times of one sample: the ring keeps them apart from the motion, so the searches by time
// (the render time's bracket, the reference sample of a new snapshot) read a few lines instead of
// a 100-byte sample at each step.
struct RemoteSnapshotTimes {
    double receive_ms = 0.0;
    double sample_ms = 0.0;  // the sender's time mapped onto the local now_ms clock
};

// One sample of the snapshot ring (filled by the snapshot application). The presentation
// interpolates on sample_ms.
struct RemoteSnapshotSample : RemoteSnapshotMotion {
    double receive_ms = 0.0;
    double sample_ms = 0.0;
};

inline constexpr std::size_t kSnapshotRingSize = 32;

// Mapping of a sender's clock onto now_ms: the offset follows the smallest transit delay seen.
struct SenderClockMap {
    bool mapped = false;
    std::uint64_t last_sender_ms = 0;
    double offset_ms = 0.0;       // local minus sender time
    double last_mapped_ms = 0.0;  // last sample_ms produced
    std::uint32_t offset_steps = 0;
    std::uint32_t resyncs = 0;
};

// One item of a record's action trace: an action message or the state of its visual.
struct MeleeTimelineEntry {
    std::uint64_t sequence = 0, timeMs = 0;
    std::u16string stage;
    std::uint32_t playerId = 0, actionId = 0, durationMs = 0, attackId = 0, montageId = 0;
    std::uint64_t serverStartTimeMs = 0, actionAgeMs = 0, receiveToVisualMs = 0;
    float visualPosition = 0.0f;
    std::uint8_t type = 0, phase = 0, weapon = 0, combo = 0, visualInitPhase = 0;
    bool visualPending = false, visualActive = false;
};

// A stored copy of a message: header filled, body as given per type.
template <std::size_t N>
using MessageCopy = std::array<std::uint8_t, N>;

struct RemotePlayerState {
    std::uint32_t player_id = 0;
    void* proxy_actor = nullptr;

    // Presentation facts the dispatcher and the engine callbacks read.
    void* marker_actor = nullptr;
    bool visual_ready = false;
    bool presentation_confirmed = false;
    std::uint32_t animation_pass_count = 0;
    std::uint64_t last_animation_pass_ms = 0;
    void* remote_anim_instance = nullptr;  // the instance whose feed calls the hook watches
    bool anim_feed = false;
    bool spawning_ice_block = false;

    // Snapshot reception.
    bool snapshot_seen = false;
    bool snapshot_stale = false;
    bool waiting_for_snapshot = false;
    bool stationary = false;
    double last_sequence = -1.0;
    // The receive pass whose newest snapshot of this player waits at `newest_snapshot_slot` of the
    // session's table (0: none yet).
    std::uint64_t newest_snapshot_pass = 0;
    std::uint32_t newest_snapshot_slot = 0;
    double last_receive_ms = 0.0;
    std::uint64_t last_receive_tick = 0;
    std::uint64_t last_receive_engine_tick = 0;
    double last_receive_interval_ms = 0.0;
    double receive_interval_average_ms = 0.0;
    double jitter_average_ms = 0.0;
    std::uint64_t first_snapshot_tick = 0;
    std::uint64_t lifecycle_spawn_tick = 0;
    double sender_time_ms = 0.0;
    double position_x = 0.0, position_y = 0.0, position_z = 0.0;
    double pitch = 0.0, yaw = 0.0, roll = 0.0;
    double velocity_x = 0.0, velocity_y = 0.0, velocity_z = 0.0;
    double speed = 0.0;
    std::uint8_t anim_state = 1;
    std::uint16_t movement_flags = 0;
    std::uint8_t movement_action = 0;  // bits 5..8 of the movement flags
    std::uint8_t climb_type = 0;       // bits 9..12 of the movement flags
    std::uint8_t gait = 0;
    // Velocity reconstruction and its diagnostics.
    bool velocity_from_positions = false;
    bool velocity_derived = false;
    bool velocity_held = false;
    bool reference_found = false;
    bool motion_implausible = false;
    double reference_distance = 0.0, reference_speed = 0.0, reference_age_ms = 0.0;
    double planar_speed = 0.0, speed_mismatch = 0.0;
    double held_velocity_x = 0.0, held_velocity_y = 0.0, held_velocity_z = 0.0, held_speed = 0.0;
    std::uint64_t last_move_tick = 0;
    double last_moving_velocity_x = 0.0, last_moving_velocity_y = 0.0, last_moving_velocity_z = 0.0;
    double last_moving_speed = 0.0;
    double still_since_ms = 0.0;
    // The snapshot before the last one.
    bool previous_valid = false;
    double previous_receive_ms = 0.0;
    std::uint64_t previous_receive_tick = 0;
    double previous_position_x = 0.0, previous_position_y = 0.0, previous_position_z = 0.0;
    double previous_pitch = 0.0, previous_yaw = 0.0, previous_roll = 0.0;
    // The ring: newest sample at (head + count - 1) mod 32, its motion and its times at the same
    // place (written by `append_snapshot_sample` only).
    std::array<RemoteSnapshotMotion, kSnapshotRingSize> snapshots{};
    std::array<RemoteSnapshotTimes, kSnapshotRingSize> snapshot_times{};
    std::uint64_t snapshot_count = 0;
    std::uint64_t snapshot_head = 0;
    // Neighbouring samples of the ring whose later sample time is not at or after the earlier
    // one, kept by `append_snapshot_sample` (0: the ring is in time order).
    std::uint32_t snapshot_descents = 0;
    SenderClockMap sender_clock{};

    // Snapshot timing and sync distance.
    double render_delay_ms = 55.0;
    double target_delay_ms = 55.0;
    bool within_sync_distance = true;

    // Locomotion feed and overlays.
    std::string gait_name = "Idle";
    std::uint64_t last_feed_marker = ~0ull;
    std::uint64_t motion_markers[2] = {~0ull, ~0ull};
    std::uint64_t overlay_marker = ~0ull;
    float overlay_play_rate = 1.0f;
    std::uint32_t overlay_index_marker = 0xFFFFFFFFu;
    std::uint8_t overlay_status = 0xFF;
    std::u16string overlay_status_text = u"idle";

    // Animation pass bookkeeping.
    bool animationPassArmed = false;

    // Proxy lifecycle and identity (the nameplate's state is `identity.nameplate`).
    std::u16string proxy_status = u"pending";
    std::u16string identity_visual_status = u"not-received";
    std::uint32_t appearance_animation_marker = 0xFFFFFFFFu;
    std::uint16_t appearance_marker16 = 0xFFFF;
    std::uint8_t appearance_marker8 = 0xFF;
    std::uint8_t mesh_colour[3] = {0xFF, 0xFF, 0xFF};
    std::u16string appearance_status[2] = {u"idle", u"idle"};

    // Ranged and magic presentation.
    std::u16string ranged_visual_status[2] = {u"idle", u"hidden"};
    std::uint8_t ranged_animation_slot = 0xFF;
    RangedShotSlots ranged_shots;
    std::u16string spell_visual_status[6] = {u"not-created", u"not-created", u"inactive",
                                             u"inactive", u"inactive", u"inactive"};
    std::uint8_t orb_flag = 1;
    SpellProjectileSlots spell_projectiles;

    // Hand action, weapons.
    std::u16string hand_action_status = u"empty";
    std::deque<MeleeTimelineEntry> melee_timeline;
    std::uint64_t melee_timeline_sequence = 0;

    std::string mesh_description = "{}";

    // File exchange: tick of the last inbox read.
    std::int64_t last_inbox_read_tick = 0;

    // Stored message copies.
    MessageCopy<91> ranged_state{};      // last accepted RangedStatePacket (a reset record at first)
    MessageCopy<91> aim_start_state{};   // AimStart state of the current bow aim
    std::array<MessageCopy<91>, 4> bow_release_queue{};  // oldest first
    MessageCopy<95> ranged_sync{};
    MessageCopy<67> state_sync{};
    MessageCopy<31> scripted_message{};
    MessageCopy<96> spell_cast_state{};       // castState
    MessageCopy<96> deferred_visual_state{};  // deferred visual record
    MessageCopy<33> weapon_loadout{};

    // ---- action state (action relay, hit results, ranged and spell handlers) ----------------------
    std::uint8_t actionType = 0, phase = 0, actionWeapon = 0, actionStance = 0, actionAttackCount = 0;
    std::uint8_t actionInteraction = 0, hitReactionKind = 0, hitDirection = 0, hitSurface = 0;
    std::uint16_t actionFlags = 0;
    std::uint32_t actionId = 0, visualEventId = 0, durationMs = 0, actionItemId = 0, montageId = 0;
    std::uint32_t actionVisual = 0, actionAuxWord = 0;
    std::uint64_t actionServerMs = 0, actionStartMs = 0, actionReceivedMs = 0, consumableStartAgeMs = 0;
    std::uint64_t montageSampleMs = 0;
    float montageSamplePosition = 0.0f, montagePlayRate = 1.0f;
    bool montageSampled = false;
    float actionYaw = 0, actionAux1 = 0, actionAux2 = 0, actionAux3 = 0, renderedPosition = 0;
    bool visualPending = false, visualActive = false, actionMarker = false, visualLayeredWithLocomotion = false;
    bool endPhaseReached = false, recoveryToLocomotion = false, consumableStartFresh = false;
    bool scriptedVisualActive = false;
    // The window of the asset the action plays (none when end <= start + 0.001), a consumable
    // interaction's profile, and a scripted visual's ambient action and catalogue duration.
    float visualSegmentStart = 0.0f, visualSegmentEnd = 0.0f;
    // The two companions of consumableStartFresh: the interaction shows a consumable item, and its
    // start found the animation not yet loaded (such a start never ends early).
    bool consumableProfile = false, consumableStartedWithoutAsset = false;
    std::uint16_t scriptedActionId = 0;
    float scriptedDurationSeconds = 0.0f;
    std::uint32_t actionEventWatermark = 0;
    std::uint32_t lastSwingActionId = 0, swingSoundActionId = 0;
    std::uint8_t swingSoundWeapon = 0;
    std::uint64_t swingSoundAtMs = 0;
    std::uint32_t dodgeStartsReceived = 0, dodgeEndsReceived = 0, meleeDomainActionCancels = 0;
    std::uint32_t scriptedDeferrals = 0, scriptedStops = 0;
    void* playing_montage = nullptr;  // the presentation's playing montage object

    // ---- hit results --------------------------------------------------------------------------------
    std::uint32_t remoteHitReactionRestarts = 0;
    std::uint32_t hit_reaction_visuals = 0;
    std::uint64_t presentation_hold_ms = 0;
    std::uint32_t last_hit_attacker = 0, last_hit_key = 0;
    std::uint64_t impact_sound_key = 0;

    // ---- life state ---------------------------------------------------------------------------------
    std::uint8_t lifeState = 0;
    std::uint32_t lifeStateRevision = 0;
    std::uint64_t lifeStateServerTimeMs = 0, lifeReviveAtServerTimeMs = 0;
    std::uint8_t lifeVisualMode = 0;
    bool lifeVisualDirty = false;
    bool transientKnockdown = false;
    std::uint8_t transientKnockdownPhase = 0, transientKnockdownDirection = 0;
    std::uint64_t transientKnockdownEventKey = 0;

    // ---- progression (reported as revision, presentStatMask, guildId, stats, skills) -----------------
    std::uint32_t revision = 0;
    std::uint64_t presentStatMask = 0;
    std::uint8_t guildId = 0;
    std::array<float, 59> stats{};
    std::uint64_t skills[2] = {0, 0};

    // ---- scripted animation ---------------------------------------------------------------------------
    std::uint64_t scripted_received_ms = 0;
    std::u16string scripted_stage;
    std::uint32_t scripted_accepted = 0;
    std::uint32_t scripted_completed_revision = 0, scripted_started_revision = 0;

    // ---- equipment state --------------------------------------------------------------------------------
    std::uint32_t equipmentSequence = 0;
    std::uint8_t equipmentWeapon = 0, equippedWeapon = 0, equipmentStance = 0;
    bool equipmentInCombat = false, equipmentInHand = false, hasEquippedWeapon = false;
    std::uint32_t equipmentItemId = 0;
    float weaponDamageBase = 0.0f;
    bool animationDirty = false;
    // Hand-domain cancellations of the presentation.
    std::uint32_t meleeDomainTransitionCancels = 0;

    // ---- ranged ----------------------------------------------------------------------------------------
    std::uint64_t aimStartMs = 0;
    std::uint8_t bow_release_count = 0;
    std::uint32_t newestSeenShotId = 0, lastConsumedShotId = 0, overflowDrops = 0;
    std::uint32_t clearActionId = 0;
    std::uint64_t clearServerTimeMs = 0;
    std::uint32_t tombstoneRejects = 0;
    bool handStateKnown = false, handStateEquipped = false, handStateInHand = false;
    std::uint8_t handStateKind = 0;
    std::uint32_t handStateItemId = 0, duplicateHandObservations = 0;
    bool ranged_hand_refresh = false;
    bool weaponInHand = false, equipmentTransitionPending = false, socketTransitionActive = false;
    // The last draw or sheath edge of the ranged hand as a ranged state record, and its
    // transition (mod/local ranged hand edges).
    MessageCopy<91> hand_edge_record{};
    std::uint64_t handEdgeMs = 0;
    bool transitionInHand = false;
    std::uint8_t transitionKind = 0;
    std::uint64_t transitionStartMs = 0;
    std::uint32_t transitionWindowMs = 0, transitionAnimMs = 0;
    std::uint32_t handEdgeCounter = 0, handEdgesQueued = 0, handReentries = 0;
    // The last one-shot ranged animation (remote ranged presentation).
    std::uint32_t lastOneShotActionId = 0, lastOneShotShotId = 0;
    std::uint8_t lastOneShotPhase = 0;

    // ---- spells ------------------------------------------------------------------------------------------
    double castStateReceivedMs = 0;
    std::uint32_t lastAcceptedCastId = 0;
    std::uint64_t lastAcceptedCastServerMs = 0;
    std::uint32_t staleCastStatesRejected = 0;
    std::uint32_t persistentCastId = 0;
    std::uint16_t persistentSpell = 0;
    std::uint64_t persistentExpiryMs = 0;
    bool loadout_known = false;
    bool deferredVisualPending = false;
    std::uint32_t retiredCastId = 0;

    // Character identity as the server assigned it and as the proxy shows it (mod/identity).
    RemoteIdentityState identity;
    // The arrow on the bow of the remote ranged presentation (mod/items).
    NockedArrowSlot nocked_arrow;
    // Weapon, draw and sheath, sounds and impact effects of the item presentation (mod/items).
    RemoteItemsPresentation items;

    RemotePlayerState();
};

// Gives a record the defaults and the player id.
void init_player_state(RemotePlayerState& record, std::uint32_t player_id);

// Appends a sample to the record's ring (over the oldest when full) and keeps its descents.
void append_snapshot_sample(RemotePlayerState& record, const RemoteSnapshotSample& sample);

// The record's share of ending its current action: every action field back to its idle value.
// Only the full reset calls it (`reset_remote_action_state` of the remote presentation, which
// also releases what the action's visual holds on the proxy); every other code ends an action
// through that one (the session through `SessionServices::reset_remote_action_state`).
void clear_remote_action_fields(RemotePlayerState& record);

// Header and default body bytes of the stored message copies of a record.
void reset_stored_message_copies(RemotePlayerState& record);
// A reset ranged state record (weapon 7, flags 0x80, direction 1,0,0) and a reset cast state.
void reset_ranged_record(MessageCopy<91>& copy);
void reset_cast_record(MessageCopy<96>& copy);

}  // namespace VekMP
