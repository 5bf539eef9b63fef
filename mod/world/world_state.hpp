#pragma once
// World state, mounts and story guards: the operations and records the mod core calls and
// touches (the mounts' operations come from mounts/).

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "mod/engine/engine_wrappers.hpp"
#include "mod/world/mounts/mount_spawn_trial.hpp"
#include "mod/world/mounts/mount_status.hpp"
#include "mod/world/mounts/mount_sync.hpp"
#include "mod/world/mounts/native_riding.hpp"
#include "mod/world/mounts/remote_mounts.hpp"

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

// The world policy's exemption filter: the mount trial's objects.
bool is_policy_exempt_object(RC::Unreal::UObject* object);
void update_chapter_screen_visual(RC::Unreal::UObject* pawn, bool connected, const std::filesystem::path& runtime_folder);
void update_area_notification_visual(RC::Unreal::UObject* pawn, bool connected,
                                     const std::filesystem::path& runtime_folder);
void apply_world_environment(VekNativeMod& mod);
// The mod object's cache of the local rider and mount pairing, filled from the armed pair.
void track_local_mount_pair(VekNativeMod& mod);
void apply_weather_audio(VekNativeMod& mod);
void update_world_text_components(VekNativeMod& mod);

namespace ChapterTriggerGuard {
void install();
}
// The mod object the story guards act for (set at start-up, null once it is gone): without it
// they block no story action and take no chapter class away.
void set_story_guard_mod_object(const void* mod);
namespace AreaNotificationVisual {
void install();
}

// The engine names of the two captured subsystems, added once and kept.
const RC::Unreal::FName& game_time_subsystem_name();
const RC::Unreal::FName& weather_subsystem_name();

}  // namespace VekMP
