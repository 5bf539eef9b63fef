#pragma once
// World state, mounts and story guards: the operations and records the mod core calls and
// touches. Until the subsystem lands, each step does nothing and reports its neutral result;
// the world object registry, its records and the reference check already work, since the
// registry upkeep runs every tick.

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "mod/engine/engine_wrappers.hpp"

namespace RC::Unreal {
class UObject;
class FName;
}

namespace VekMP {

class VekNativeMod;
class MultiplayerWorldPolicy;

// The live object when the handle carries a serial number, resolves to the stored pointer and
// the object still has the stored path; else null.
RC::Unreal::UObject* resolve_weak_object_path_ref(const ObjectReference& reference);

// One world object of a client resource.
struct WorldObjectRecord {
    ObjectReference actor;
    ObjectReference component;
    std::string id;
    std::string mesh;
    std::string state;
};
struct WorldObjectOwner {
    std::int64_t generation = 0;
    std::uint64_t lease_deadline_ms = 0;
    std::map<std::string, WorldObjectRecord> objects;
};
struct WorldObjectRegistry {
    std::map<std::string, WorldObjectOwner> owners;  // by owner resource name
    ObjectReference world;                           // the world the objects were made in
};
WorldObjectRegistry& world_object_registry();
// Destroys the record's spawned actor and clears it.
void reset_world_object_record(WorldObjectRecord& record);
// Resets every object of every owner and forgets the remembered world.
void clear_world_object_registry();

// A synchronised mount of a remote player.
struct RemoteMountRecord {
    std::uint64_t mount_handle = 0;
    RC::Unreal::UObject* mount_pointer = nullptr;
    std::u16string mount_path;
    std::uint32_t owner_id = 0;
    bool active = false;
};
std::vector<RemoteMountRecord>& remote_mount_records();

bool is_local_pawn_mount_riding(RC::Unreal::UObject* pawn);
bool is_policy_exempt_object(RC::Unreal::UObject* object);
bool is_player_on_synced_mount(std::uint32_t player_id);
void confirm_native_riding(RC::Unreal::UObject* pawn, bool connected, const std::filesystem::path& runtime_folder,
                           bool movement_allowed);
void update_chapter_screen_visual(RC::Unreal::UObject* pawn, bool connected, const std::filesystem::path& runtime_folder);
void update_area_notification_visual(RC::Unreal::UObject* pawn, bool connected,
                                     const std::filesystem::path& runtime_folder);
void diagnose_mount_abilities(RC::Unreal::UObject* pawn, bool connected, const std::filesystem::path& runtime_folder);
void run_mount_spawn_trial(RC::Unreal::UObject* pawn, bool connected, const std::filesystem::path& runtime_folder,
                           MultiplayerWorldPolicy* policy);
void update_mount_sync(RC::Unreal::UObject* pawn, bool connected, std::uint32_t player_id, std::int64_t pass_count);
void apply_world_environment(VekNativeMod& mod);
void apply_weather_audio(VekNativeMod& mod);
void update_world_text_components(VekNativeMod& mod);
void match_npc_birth_to_mount_request(RC::Unreal::UObject* actor);

namespace ChapterTriggerGuard {
void install();
}
namespace AreaNotificationVisual {
void install();
}

// The engine names of the two captured subsystems, added once and kept.
const RC::Unreal::FName& game_time_subsystem_name();
const RC::Unreal::FName& weather_subsystem_name();

}  // namespace VekMP
