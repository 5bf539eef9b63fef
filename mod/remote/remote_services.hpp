#pragma once
// Remote player presentation: the operations the mod core calls, on the player it selected in
// the registry.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mod/engine/engine_anim_calls.hpp"
#include "mod/remote/scripted_props/scripted_props.hpp"

namespace RC::Unreal {
class UObject;
class UFunction;
}  // namespace RC::Unreal

namespace VekMP {

class VekNativeMod;
struct RemotePlayerState;
struct RemoteContext;

// The presentation context of the mod object: its settings, clocks and presentation records.
const RemoteContext& remote_context(VekNativeMod& mod);

void update_remote_proxy(VekNativeMod& mod, RC::Unreal::UObject* local_pawn);
void run_remote_animation_pass(VekNativeMod& mod);
void log_remote_locomotion_heartbeat(VekNativeMod& mod, bool pass_ran);
void update_remote_melee_overlay(VekNativeMod& mod);
void update_remote_appearance_visual(VekNativeMod& mod);
void update_remote_identity_head_visual(VekNativeMod& mod);
void update_remote_customization(VekNativeMod& mod);
// Removes the identity head overlay from the player's proxy mesh.
bool clear_remote_identity_head_visual(VekNativeMod& mod, RemotePlayerState& record);
void play_local_defeated_push(VekNativeMod& mod);
void end_local_knockback_loop(VekNativeMod& mod);
void present_scripted_animation(VekNativeMod& mod);
// The local character's scripted animation: playing, and its stop (see local_scripted/).
bool local_scripted_animation_running(VekNativeMod& mod);
bool stop_local_scripted_animation(VekNativeMod& mod, double blend_s, bool keep_order, std::u16string_view reason);
void reset_local_scripted_progress(VekNativeMod& mod);
// A remote player's new order: its retry wait, attempts and the revision given up on start afresh.
void reset_remote_scripted_progress(VekNativeMod& mod, RemotePlayerState& record);
std::optional<double> pending_local_scripted_stop_blend(VekNativeMod& mod);
void tick_anim_asset_preload_slots();
void load_remote_bow_visual_class();
// The spell cast state the session stored for the player onto its proxy.
bool apply_remote_cast_animation(VekNativeMod& mod, RemotePlayerState& record, const std::uint8_t* cast_state96);
// May throw.
void append_anim_feed_trace(VekNativeMod& mod, std::u16string_view source, RC::Unreal::UObject* object,
                            RC::Unreal::UFunction* function);
// May throw.
void feed_remote_anim_instance(VekNativeMod& mod, RC::Unreal::UObject* anim_instance);

// Snapshot receivers (the record is the selected one).
void sample_remote_receive_interval(VekNativeMod& mod, RemotePlayerState& record, double interval_ms);
void update_remote_motion_kinematics(VekNativeMod& mod, RemotePlayerState& record);
// The action handlers end a remote action: the ground overlay stays resident when it can.
void restore_remote_ground_overlay(VekNativeMod& mod, RemotePlayerState& record);
// The session ends a remote action (a hit reaction over it, a ranged clear, the stream reset).
void reset_remote_action_state(VekNativeMod& mod, RemotePlayerState& record);
// The action relay's interaction of a player (a consumable kind shows its item), and its action
// messages into the player's melee timeline.
void apply_remote_interaction_animation(VekNativeMod& mod, RemotePlayerState& record, std::uint8_t kind, std::uint8_t phase, bool loop);
void log_melee_timeline(VekNativeMod& mod, RemotePlayerState& record, std::u16string_view stage, const std::uint8_t* message);
// A player leaves or the session resets: its proxy is destroyed and its presentation forgotten.
void remove_remote_player_visuals(VekNativeMod& mod, std::uint32_t id);
// The player's stream starts over: what its presentation keeps of the old stream is cleared.
void reset_remote_presentation_state(VekNativeMod& mod, RemotePlayerState& record);

// The scripted-animation prop sets and their release queue: scripted_props/scripted_props.hpp.

}  // namespace VekMP
