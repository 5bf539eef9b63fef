/*
 * Turns the current mount state into log text: a spawn status, a riding status, a paced ride
 * snapshot and a report on riding abilities. The riding status ends by asking for a ride snapshot,
 * which dumps the human and then the mount into one block and appends that block in a single
 * write. The ability report runs only for a pending request, and serving one also opens the period
 * in which snapshots may include key states. The pacing times sit in the shared
 * RideSnapshotLimiter, so all callers of the snapshot draw on the same allowance.
 */
#include "mod/world/mounts/mount_status.hpp"

#include <chrono>
#include <cstdio>
#include <unistd.h>

#include "mod/base/text.hpp"
#include "mod/bridge/controller_camera_state.hpp"
#include "mod/engine/engine_array_walkers.hpp"
#include "mod/engine/engine_diagnostics.hpp"
#include "mod/engine/engine_mount_diagnostics.hpp"
#include "mod/engine/engine_objects.hpp"
#include "mod/engine/engine_players.hpp"
#include "mod/engine/engine_properties.hpp"
#include "mod/local/ability_diagnostics.hpp"
#include "mod/world/mounts/mount_state.hpp"
#include "mod/world/mounts/native_riding.hpp"
#include "mod/engine/engine_object_refs.hpp"
#include "mod/world/state/script_events.hpp"
#include "modhost/unreal.hpp"
#include "platform/time/time.hpp"
#include "platform/window/window.hpp"

namespace VekMP {

using RC::Unreal::UObject;

namespace {

std::u16string mount_status_number(std::uint64_t value) { return widen_ascii(std::to_string(value)); }

// Resolves the reference on each call instead of using a kept pointer; a reference that yields no
// object is written as "none".
std::u16string path_or_none(const ObjectReference& ref) {
    UObject* object = resolve_object_reference(ref);
    return object != nullptr ? object->GetPathName() : std::u16string(u"none");
}

RideSnapshotLimiter& limiter() { return mount_work().ride_snapshots; }

// The keyboard state is written only within 10 s of a served diagnostics request.
std::uint64_t& keys_until() { return mount_work().ride_snapshots.keys_until; }

}  // namespace

// One call writes under several log names: the spawn lines go to the spawn log, the riding status
// to the riding log and, with an armed pair, a snapshot to the ride diagnostics log. The last two
// spawn lines appear only if the held NPC state or the mount still resolves.
void describe_mount_spawn_status() {
    const MountWork& w = mount_work();
    const MountSpawnTrial& t = w.trial;
    mount_spawn_log(u"status request=" + path_or_none(t.spawn_request) + u" entity=" + path_or_none(t.npc_state) + u" visual=" +
                    path_or_none(t.mount) + u" waiting=" + (t.spawn_in_flight ? u"true" : u"false"));
    describe_mount_riding_status();
    if (UObject* held = resolve_object_reference(t.held_npc_state)) {
        if (const std::optional<std::uint8_t> state = read_byte_property(held, u"SpawnState"))
            mount_spawn_log(u"pending-npc-state=" + held->GetPathName() + u" native-spawn-state=" + mount_status_number(*state));
    }
    if (UObject* mount = resolve_object_reference(t.mount)) {
        UObject* component = get_object_property_by_name(mount, u"ThalozMountComponentAS");
        mount_spawn_log(u"mount-component=" + (is_live_object(component) ? component->GetFullName() : std::u16string(u"unavailable")));
    }
}

// Without an armed pair this writes the inactive line and stops, so no snapshot is taken. With
// one, the line combines three sources: the links found from the stored references, the pair
// state, and the flags in the shared record.
void describe_mount_riding_status() {
    const ArmedMountPair armed = armed_mount_pair();
    if (armed.active == 0) {
        mount_riding_log(u"status riding-trial=inactive");
        return;
    }
    const LocalMountPair pair = local_mount_pair();
    const MountPairSnapshot s = find_local_rider_and_mount(pair);
    const MountPairState state = read_local_mount_pair_state();
    const MountWork& w = mount_work();
    mount_riding_log(u"status role=" + mount_status_number(state.state) + u" human=" + mount_status_number(s.rider) + u" controller=" + mount_status_number(s.controller) +
                     u" controlled=" + mount_status_number(s.controller_pawn) + u" riderMount=" + mount_status_number(s.rider_mount_character) + u" mountRider=" +
                     mount_status_number(s.mount_rider_character) + u" mountController=" + mount_status_number(s.mount_controller) + u" native-foot-restored=" +
                     (read_local_mount_attachment(s) ? u"true" : u"false") + u" own-skill=" +
                     (w.riding.skill_granted_by_mod ? u"true" : u"false") + u" releasing=" + (w.native.releasing ? u"true" : u"false"));
    // Forcing detail does not get past the snapshot's 500 ms gate. If a ride snapshot was written
    // 200 ms earlier, the status line above still appears but no new snapshot follows it.
    log_ride_input_snapshot(resolve_object_reference(pair.rider), resolve_object_reference(pair.mount), resolve_object_reference(pair.controller),
                            u"status", true);
}

namespace {

// A "/Script/CoreUObject.Vector" struct property; any other struct reads as absent.
std::optional<Vector3d> read_core_vector_property(UObject* object, std::u16string_view name) {
    try {
        auto* property = RC::Unreal::CastField<RC::Unreal::FStructProperty>(find_property_in_chain(object, name));
        const RC::Unreal::UScriptStruct* layout = property != nullptr ? property->GetStruct() : nullptr;
        // The struct's path is compared before the value is read, so a property of the same name
        // with another layout is not taken for three coordinates.
        if (layout == nullptr || layout->GetPathName() != u"/Script/CoreUObject.Vector") return std::nullopt;
        return read_vector3d_value(property, object);
    } catch (...) {
        return std::nullopt;
    }
}

}  // namespace

// Writes one actor's lines, each prefixed with the label so that human and mount can be told apart
// in the same block. The ability part is reached from the actor through m_CharacterState to its
// AbilitySystemComponent. The detail flag adds only the active effects and the ability specs, and
// only if that component is live.
void dump_character_movement_state(std::u16string& block, UObject* actor, std::u16string_view label, bool detail) {
    const std::u16string l(label);
    std::u16string text;
    format_object_property_dump(text, actor, l, {u"Controller", u"m_CharacterState", u"CustomTimeDilation"});
    UObject* root = get_object_property_by_name(actor, u"RootComponent");
    format_object_property_dump(text, root, l + u".root", {u"AttachParent", u"AttachSocketName"});
    UObject* movement = get_object_property_by_name(actor, u"CharacterMovement");
    format_object_property_dump(text, movement, l + u".movement",
                                {u"MaxWalkSpeed", u"MaxWalkSpeedCrouched", u"MaxFlySpeed", u"m_NewMaxSpeed", u"m_SpeedForCurve",
                                 u"AnalogInputModifier", u"MovementMode", u"CustomMovementMode", u"MaxAcceleration", u"bWantsToCrouch"});
    append_capped_line(block, text);
    Vector3d at;
    // The class check comes before the location read because the caller passes a plain UObject. If
    // a check fails, the location line is left out, whereas a missing velocity or acceleration
    // below is written as unavailable.
    if (is_live_object(actor) && is_object_of_class_path(actor, u"/Script/Engine.Actor") && get_actor_location_finite(actor, at)) {
        char line[160];
        std::snprintf(line, sizeof line, ".location-cm=%f,%f,%f", at.x, at.y, at.z);
        append_capped_line(block, l + widen_ascii(line));
    }
    for (const char16_t* name : {u"Velocity", u"Acceleration"}) {
        const std::optional<Vector3d> v = read_core_vector_property(movement, name);
        std::u16string value = u"=unavailable";
        if (v) value = u"=" + real_value_text(v->x) + u"," + real_value_text(v->y) + u"," + real_value_text(v->z);
        append_capped_line(block, l + u"." + name + value);
    }
    std::u16string more_text;
    format_object_property_dump(more_text, get_object_property_by_name(movement, u"m_WalkSpeedModifierComponent"), l + u".speed-modifier",
                                {u"m_SelectedClass", u"m_SelectedWalkSpeed"});
    UObject* state = get_object_property_by_name(actor, u"m_CharacterState");
    visit_data_modules_array(more_text, get_object_property_by_name(state, u"DataModuleComponent"), l + u".modules");
    UObject* asc = get_object_property_by_name(state, u"AbilitySystemComponent");
    format_object_property_dump(more_text, asc, l + u".asc", {u"OwnerActor", u"AvatarActor"});
    visit_spawned_attributes_array(more_text, asc, l + u".attributes");
    append_capped_line(block, more_text);
    // These two lists are kept for detailed snapshots, so the regular ones stay shorter.
    if (detail && is_live_object(asc)) {
        std::u16string more;
        read_active_gameplay_effects(more, asc, l + u".effects");
        read_activatable_ability_specs(more, asc, l + u".abilities");
        append_capped_line(block, more);
    }
}

// Passes the time gate, decides on detail, then collects everything into one block and writes it
// at the end. The gate and the counters are updated before any engine object is read, so a
// snapshot that throws still uses up its turn and its number.
void log_ride_input_snapshot(UObject* rider, UObject* mount, UObject* controller, std::u16string_view phase, bool force_detail) {
    RideSnapshotLimiter& s = limiter();
    const std::uint64_t now = Platform::tick_count_ms();
    // A call that comes too early returns before last_phase is touched. A phase change seen 100 ms
    // after a snapshot is therefore not lost: if the new phase still holds at the next admitted
    // call, it still differs from last_phase and brings detail.
    if (now < s.next_snapshot_at) return;
    const bool detail = force_detail || phase != s.last_phase || now >= s.next_detail_at;
    // Any detailed snapshot restarts the five seconds, whatever caused it. After a phase change at
    // tick 12000, detail on time alone is next due at 17000.
    if (detail) s.next_detail_at = now + 5000;
    s.next_snapshot_at = now + 500;
    s.last_phase = std::u16string(phase);
    const std::uint64_t count = ++s.snapshot_count;
    const auto started = std::chrono::steady_clock::now();
    std::u16string block;
    try {
        append_capped_line(block, u"snapshot=" + mount_status_number(count) + u" phase=" + std::u16string(phase) + u" detail=" + (detail ? u"true" : u"false") +
                          u" tickMs=" + mount_status_number(now) + u" walkSpeedEnum=0:walk,1:run,2:sprint");
        Platform::WindowSystem& windows = Platform::window_system();
        // The game counts as being in front when the foreground window belongs to this process.
        // Without this test, keys typed into another program could be recorded.
        const bool foreground = windows.window_owner(windows.foreground_window()).process_id == static_cast<std::uint32_t>(::getpid());
        append_capped_line(block, std::u16string(u"input foreground-game=") + (foreground ? u"true" : u"false"));
        // The keyboard state is personal: written only while diagnostics are requested.
        if (foreground && now < keys_until()) {
            std::u16string keys = u"input W,A,S,D,Shift,Ctrl,Space=";
            // The order of the codes must match the names in the label above, because the values
            // are written as bare 1s and 0s. W and Shift held gives "1 0 0 0 1 0 0".
            for (int key : {0x57, 0x41, 0x53, 0x44, 0x10, 0x11, 0x20}) keys += windows.async_key_down(key) ? u"1 " : u"0 ";
            append_capped_line(block, keys);
        }
        dump_character_movement_state(block, rider, u"human", detail);
        dump_character_movement_state(block, mount, u"mount", detail);
        UObject* saddle = get_object_property_by_name(mount, u"ThalozMountComponentAS");
        std::u16string text;
        format_object_property_dump(text, saddle, u"saddle",
                                    {u"m_IsUnmounting", u"m_mountCharacter", u"m_riderCharacter", u"m_PlayerController", u"m_AIMountController",
                                     u"m_AlcoholEffect", u"m_SwampWeedEffect"});
        if (detail) {
            if (is_live_object(saddle)) {
                RC::Unreal::UClass* cls = saddle->GetClassPrivate();
                const RC::Unreal::UScriptStruct* spec = find_script_struct(u"/Script/GameplayAbilities.GameplayEffectSpec");
                // Both effect stacks are read with the same struct description, looked up once
                // above. The class size is passed along with each, or 0 if the component's class
                // is not live.
                for (const char16_t* stack : {u"m_MountEffectStack", u"m_RiderEffectStack"})
                    visit_mount_struct_array(text, saddle, find_property_in_chain(saddle, stack), is_live_object(cls) ? cls->GetPropertiesSize() : 0,
                                             spec, stack, describe_gameplay_effect_spec);
            }
            describe_controller_camera_state(text, controller);
        } else {
            // The short form keeps only the stick axes and the move-input flag in place of the
            // full camera state.
            format_object_property_dump(text, controller, u"controller.input", {u"m_LeftStickXAxis", u"m_LeftStickYAxis", u"IgnoreMoveInput"});
        }
        append_capped_line(block, text);
        const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
        // Repeats the number from the first line, so a reader can see that the block ran to its
        // end, and gives the time spent reading.
        append_capped_line(block, u"snapshot-end=" + mount_status_number(count) + u" readElapsedMs=" + mount_status_number(static_cast<std::uint64_t>(elapsed)));
    } catch (...) {
        // Replaces the partly filled block, so the log gets this one line instead of a snapshot
        // that stops midway.
        block = u"snapshot-exception phase=" + std::u16string(phase);
    }
    const MountWork& w = mount_work();
    if (!w.logs.runtime_folder.empty()) w.logs.append(EventLogName::kMountRideDiagnostics, block);
}

// Takes the pending request flags, checks whether a report may be made now, and then logs function
// signatures and the riding abilities found on the pawn's ability system. The preflight flag only
// extends a report that was requested; it does not start one.
void diagnose_mount_abilities(UObject* pawn, bool connected, const std::filesystem::path& runtime_folder) {
    std::uint64_t& next_report_at = mount_work().ride_snapshots.next_diagnostics_at;
    MountTrialRequests& requests = mount_trial_requests();
    // The flag is cleared as it is read, before the checks below. A request made while
    // disconnected, without a live pawn or within the ten-second limit is dropped, not kept for
    // later.
    const bool requested = std::exchange(requests.mount_diagnostics_requested, std::uint8_t{0}) != 0;
    const bool prepare = requested && std::exchange(requests.mount_preflight_requested, std::uint8_t{0}) != 0;
    // The exchange above is skipped when no report was requested, so the flag is cleared here too.
    // Otherwise an old preflight request would attach itself to a later report.
    if (!requested) requests.mount_preflight_requested = 0;
    const std::uint64_t now = Platform::tick_count_ms();
    if (!requested || !connected || !is_live_object(pawn) || now < next_report_at) return;
    next_report_at = now + 10000;
    set_mount_log_folder(runtime_folder);
    // Has the same length as the pause between reports. A report served at tick 50000 allows key
    // states up to tick 59999, and the next report can be served from 60000.
    keys_until() = now + 10000;
    mount_diagnostics_log(std::u16string(u"stage=begin mode=read-only nativeActivation=disabled prepare=") + (prepare ? u"true" : u"false"));
    try {
        mount_diagnostics_log(u"local-pawn=" + pawn->GetFullName());
        log_ufunction_signatures(pawn->GetClassPrivate(), false);
        UObject* controller = read_object_property(pawn, u"Controller");
        if (is_live_object(controller)) log_ufunction_signatures(controller->GetClassPrivate(), false);
        UObject* owner = get_object_property_by_name(pawn, u"PlayerState");
        // The ability system is looked up on the player state first; the character state is the
        // fallback when the pawn has no live player state.
        if (!is_live_object(owner)) owner = get_object_property_by_name(pawn, u"m_CharacterState");
        UObject* asc = get_object_property_by_name(owner, u"AbilitySystemComponent");
        find_riding_abilities(asc, prepare);
        if (prepare) {
            mount_diagnostics_log(std::u16string(u"human-avatar-class=") + (is_player_character(pawn) ? u"confirmed" : u"rejected"));
            // Only compared with the expected frame, never run.
            mount_diagnostics_log(std::u16string(u"activation-frame-contract=") +
                                  (find_try_activate_ability_function(asc) != nullptr ? u"accepted" : u"rejected"));
            describe_function_entry_parameters(asc, u"TryActivateAbilityByClass");
            describe_function_entry_parameters(asc, u"BP_SendGameplayEvent");
            UObject* rider = get_object_property_by_name(pawn, u"Rider Component");
            mount_diagnostics_log(u"human-rider-component=" + (is_live_object(rider) ? rider->GetFullName() : std::u16string(u"unavailable")));
            if (is_live_object(rider)) {
                for (const char16_t* link : {u"m_Character", u"m_mountCharacter"}) {
                    UObject* linked = get_object_property_by_name(rider, link);
                    mount_diagnostics_log(u"rider-link=" + std::u16string(link) + u" object=" +
                                          (is_live_object(linked) ? linked->GetFullName() : std::u16string(u"none")));
                }
            }
            for (const char16_t* library : {u"/Script/Vek.SpawningBlueprintUtils", u"/Script/GameplayAbilities.AbilitySystemBlueprintLibrary"})
                log_ufunction_signatures(RC::Unreal::UObjectGlobals::FindObject(nullptr, nullptr, library), true);
        }
        for (const char16_t* path : {u"/Script/Vek.GameplayAbilityRide", u"/Script/Vek.GameplayAbilityEndRiding", u"/Script/Vek.ThalozRiderComponent",
                                     u"/Script/Vek.ThalozMountComponent", u"/Script/Angelscript.ThalozMountComponentAS",
                                     u"/Script/Angelscript.Scavenger_Adult"}) {
            // Written before the lookup, so if the lookup or the listing throws, the last path in
            // the log shows how far the report came.
            mount_diagnostics_log(u"lookup=" + std::u16string(path));
            log_ufunction_signatures(RC::Unreal::UObjectGlobals::FindObject(nullptr, nullptr, path), false);
        }
        mount_diagnostics_log(u"stage=complete nativeActivation=disabled runtime-ride-not-tested");
    } catch (...) {
        // An exception ends the report early but stays inside this function; the lines already
        // written remain in the log.
        mount_diagnostics_log(u"stage=probe-exception nativeActivation=disabled");
    }
}

}  // namespace VekMP
