#pragma once
// The proxy character of a remote player: spawning and configuring it, reaching it safely,
// placing it from the snapshots every tick, making it visible, invalidating and removing it.
// Each operation works on one player's RemotePlayerState (selected by the caller) and its
// presentation record in the context.

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mod/engine/engine_actors.hpp"
#include "mod/engine/engine_components.hpp"  // list_components_of_class, find_component_with_name_parts
#include "mod/remote/remote_state.hpp"

namespace VekMP {

inline constexpr const char16_t* kProxyCharacterClass = u"/Script/Engine.Character";
inline constexpr const char16_t* kProxyMeshPath = u"/Game/Assets/Characters/Humans/TierA/NH/Prebaked_NH.Prebaked_NH";
inline constexpr double kProxySpawnOffsetX = 180.0;
inline constexpr double kProxySpawnOffsetY = 120.0;
// Spawn retries after a failure: 250 ms, doubling up to this.
inline constexpr double kProxySpawnRetryMaxMs = 4000.0;

// ---- placement (every tick)
// Returns the proxy's location as read back after this update placed it (none when the update
// stopped before placing it).
std::optional<Vector3d> update_remote_proxy(const RemoteContext& ctx, RemotePlayerState& record, RC::Unreal::UObject* local_pawn);
double yaw_from_planar_vector(double x, double y);

// ---- spawn and access
bool spawn_remote_proxy(const RemoteContext& ctx, RemotePlayerState& record, RC::Unreal::UObject* local_pawn);
// True while a failed spawn's back-off runs (spawn_remote_proxy then attempts nothing).
bool proxy_spawn_backing_off(const RemotePresentationRecord& state);
// The local pawn's world (null when the pawn is not live; the world as found, live or not). A live
// world is kept for the engine tick and pawn: later calls in the tick check only that both still live
// (a world found dead forgets the kept one, so a kept world of this tick was found live).
RC::Unreal::UObject* local_pawn_world(const RemoteContext& ctx, RC::Unreal::UObject* local_pawn);
RC::Unreal::AActor* resolve_current_remote_proxy_actor(const RemoteContext& ctx, RemotePlayerState& record,
                                                       RC::Unreal::UObject* world);
// The proxy's body mesh ("CharacterMesh0"): found once a tick for a proxy this tick resolved
// (`resolve_current_remote_proxy_actor`), later calls in the tick check only that both still live.
RC::Unreal::UObject* resolve_current_remote_proxy_mesh(const RemoteContext& ctx, RemotePlayerState& record, RC::Unreal::AActor* proxy);
// `get_anim_instance` of a live mesh, read again only in another engine tick, for another mesh or
// after a call of the mod that can give a mesh another instance (`anim_instance_generation`): the
// binding check, the ground overlay and the heartbeat of one tick share one read. The mesh must be
// live (each caller has just found it so).
RC::Unreal::UObject* remote_mesh_anim_instance(const RemoteContext& ctx, RemotePresentationRecord& state, RC::Unreal::UObject* mesh);
void configure_remote_proxy_pawn(RC::Unreal::UObject* pawn);
void configure_proxy_collision(const RemoteContext& ctx, RemotePlayerState& record, RC::Unreal::AActor* proxy);

// ---- components
std::optional<double> actor_forward_yaw(RC::Unreal::UObject* actor);

// ---- lifecycle and visibility
void log_proxy_spawn_result(const RemoteContext& ctx, RemotePlayerState& record, std::u16string_view text, bool success);
// A main log line of a proxy's spawn: within a second of the last line of its kind it is left
// out, and the next one written says how many were.
void write_spawn_line(const RemoteContext& ctx, std::string_view kind, std::u16string text);
void invalidate_remote_proxy(const RemoteContext& ctx, RemotePlayerState& record, std::u16string_view reason = {});
// Destroys the player's proxy and forgets its presentation; the caller removes the record.
void remove_remote_player_visuals(const RemoteContext& ctx, RemotePlayerState& record);
// The stream of the player starts over: the ground overlay takes the proxy back (or the action
// binding starts over), the bow is released, the ranged, cast and scripted memories and the placement
// start from the next snapshot. The proxy and the loaded assets stay.
void reset_remote_presentation_state(const RemoteContext& ctx, RemotePlayerState& record);
bool refresh_remote_proxy_render(const RemoteContext& ctx, RemotePlayerState& record, RC::Unreal::AActor* proxy,
                                 RC::Unreal::UObject* mesh);
void report_proxy_component_visibility(const RemoteContext& ctx, RemotePlayerState& record, RC::Unreal::AActor* proxy);
// Shows the proxy with ticking off and unit scale; an engine call that fails is reported as the
// dump request "force_proxy_visible" / "exception".
bool show_remote_proxy(const RemoteContext& ctx, RC::Unreal::AActor* proxy, bool once_while_shown = true);
// Applies the hit displacement to a position (now: tick count ms).
void remote_correction_progress(RemotePresentationRecord& state, Vector3d& position, std::uint64_t now_tick_ms);
void clear_presentation_state(RemotePlayerState& record, RemotePresentationRecord& state);

}  // namespace VekMP
