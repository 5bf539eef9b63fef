/*
 * Spawns a rideable mount ahead of the local pawn through the game's own spawn call, recognises
 * the objects born from it and takes them down again. run_mount_spawn_trial is the poll: it either
 * works on a cleanup or takes the pending command and then checks the running spawn. Meanwhile
 * match_npc_birth_to_mount_request holds a new NPC state that fits the definition, and
 * check_spawn_request_birth confirms it only when the returned request yields a character with
 * that same state. is_mount_trial_object tells whether an object belongs to the trial. They share
 * the records behind mount_work() and mount_trial_requests(), where the cleanup flag links a
 * failed step to the later teardown.
 */
#include "mod/world/mounts/mount_spawn_trial.hpp"

#include <array>
#include <cmath>
#include <cstring>

#include "mod/engine/engine_calls.hpp"
#include "mod/engine/engine_diagnostics.hpp"
#include "mod/engine/engine_objects.hpp"
#include "mod/engine/engine_players.hpp"
#include "mod/engine/engine_properties.hpp"
#include "mod/world/mounts/mount_status.hpp"
#include "mod/world/mounts/native_riding.hpp"
#include "mod/engine/engine_world_call.hpp"
#include "mod/engine/engine_object_refs.hpp"
#include "mod/world/state/script_events.hpp"
#include "mod/world/world_policy.hpp"
#include "modhost/unreal.hpp"
#include "platform/time/time.hpp"

namespace VekMP {

using RC::Unreal::UObject;

namespace {

constexpr const char16_t* kTrialDefinition = u"/Script/Angelscript.SpawnAIAgentDefinition_ScavengerAdult_Rideable";
constexpr const char16_t* kTrialNpcState = u"/Script/Vek.ThalozNPCState";
constexpr const char16_t* kTrialAgentCharacter = u"/Script/Vek.AIAgentCharacter";

bool cleanup_flag() { return mount_trial_requests().mount_trial_cleanup_requested != 0; }
// The flag stays up until clean_up_mount_spawn_request has run to its end, so a cleanup that was
// put off is tried again.
void request_cleanup() { mount_trial_requests().mount_trial_cleanup_requested = 1; }

// The resolve guards against a new object that reuses the address of a stored one.
bool is_stored(const ObjectReference& ref, UObject* object) {
    return object != nullptr && ref.object == object && resolve_object_reference(ref) == object;
}

// A dead object and a throwing call both give null, which the callers treat as being in no
// matching world.
UObject* mount_spawn_trial_world_of(UObject* object) {
    try {
        return is_live_object(object) ? object->GetWorld() : nullptr;
    } catch (...) {
        return nullptr;
    }
}

// An empty window has handle 0 and counts as closed. A match or an ambiguous birth closes it
// before the deadline.
bool window_open(const MountBirthWindow& window, std::uint64_t now) {
    return window.world_handle != 0 && now < window.deadline && window.ambiguous == 0 && window.matched == 0;
}

UObject* character_state_of(UObject* object) { return get_object_property_by_name(object, u"m_CharacterState"); }

// The parameter of a prepared call, when it has exactly `size` bytes (element size x dimension).
std::uint8_t* parameter_at(ContractCall& call, const char16_t* name, std::int32_t size) {
    RC::Unreal::FProperty* p = find_function_parameter(call.function, name, size);
    // The whole parameter must lie inside the call block, since callers copy `size` bytes at the
    // returned address. They test call.function first, as it is used here unchecked.
    if (p == nullptr || static_cast<std::size_t>(p->GetOffset_Internal() + size) > call.block.size()) return nullptr;
    return call.block.data() + p->GetOffset_Internal();
}

// Each rejection before the call only logs and returns. Once the call has been made, a failure has
// to raise the cleanup flag, because something may have been spawned.
void spawn_rideable_mount(UObject* pawn, std::uint64_t now) {
    MountWork& w = mount_work();
    MountSpawnTrial& t = w.trial;
    // A second spawn would overwrite the references that the cleanup needs for the first one.
    if (resolve_object_reference(t.spawn_request) != nullptr || resolve_object_reference(t.npc_state) != nullptr || t.spawn_in_flight ||
        now < t.cooldown_until) {
        mount_spawn_log(u"spawn-rejected already-active-or-cooldown");
        return;
    }
    // Set before the checks below, so an attempt they reject costs the wait too: one at 50,000 ms
    // blocks the next until 60,000.
    t.cooldown_until = now + 10000;
    UObject* world = mount_spawn_trial_world_of(pawn);
    if (!is_player_character(pawn) || world == nullptr) {
        mount_spawn_log(u"spawn-rejected no-human-world");
        return;
    }
    // The dispatcher's pawn is the local player's: the pair is checked with the local flag set.
    if (resolve_pawn_controller_pair(pawn, read_object_property(pawn, u"Controller"), true).kind != 1) {
        mount_spawn_log(u"spawn-rejected not-on-foot");
        return;
    }
    UObject* definition = RC::Unreal::UObjectGlobals::FindObject(RC::Unreal::UClass::StaticClass(), nullptr, kTrialDefinition);
    if (!is_live_object(definition)) {
        mount_spawn_log(u"spawn-rejected definition-unavailable");
        return;
    }
    // The definition is a class, so its settings are read from its default object.
    UObject* defaults = static_cast<RC::Unreal::UClass*>(definition)->GetClassDefaultObject();
    UObject* config = get_class_property_by_name(defaults, u"AIAgentConfigClass");
    const std::optional<std::u16string> visual = read_soft_object_path_property(defaults, u"AIAgentCharacterClass");
    t.config_class = capture_object_reference(config);
    // Config class and visual path are what births are compared with later; without both, no birth
    // could match.
    if (resolve_object_reference(t.config_class) == nullptr || !visual || visual->empty()) {
        mount_spawn_log(u"spawn-rejected definition-identity-contract");
        return;
    }
    t.visual_class_path = *visual;
    mount_spawn_log(u"spawn-definition config=" + t.config_class.path_name + u" visual=" + t.visual_class_path);
    static constexpr std::array<ParameterContract, 4> contract{{
        {u"WorldContextObject", 18, kParamObject, 8, false},
        {u"spawnDef", 8, kParamClass, 8, false},
        {u"position", 8, kParamStruct, 24, false},
        {u"ReturnValue", 11, kParamObject, 8, true},
    }};
    ContractCall call = prepare_contract_call(find_class_default_object(u"/Script/Vek.AIScriptLibrary"), u"SpawnAIAgent",
                                              u"/Script/Vek.AIScriptLibrary:SpawnAIAgent", contract);
    Vector3d at;
    const bool located = get_actor_location_finite(pawn, at);
    // NaN stands for a yaw that could not be read: if the call throws, the finite test below
    // rejects the spawn.
    double yaw = NAN;
    try {
        yaw = RC::Unreal::ActorHelpers::K2_GetActorRotation(static_cast<RC::Unreal::AActor*>(pawn)).Yaw;
    } catch (...) {
    }
    if (!located || !std::isfinite(yaw)) {
        mount_spawn_log(u"spawn-rejected invalid-transform");
        return;
    }
    const double radians = yaw * 3.14159265358979323846 / 180.0;
    // A point 250 units ahead along the pawn's yaw, at its own height: from (100, 100, 0) with yaw
    // 90 it is about (100, 350, 0).
    const double position[3] = {at.x + 250.0 * std::cos(radians), at.y + 250.0 * std::sin(radians), at.z};
    // The sizes are those of the copies below: 8 for a pointer, 24 for three doubles.
    std::uint8_t* context = call.function != nullptr ? parameter_at(call, u"WorldContextObject", 8) : nullptr;
    std::uint8_t* spawn_def = call.function != nullptr ? parameter_at(call, u"spawnDef", 8) : nullptr;
    std::uint8_t* where = call.function != nullptr ? parameter_at(call, u"position", 24) : nullptr;
    if (context == nullptr || spawn_def == nullptr || where == nullptr) {
        mount_spawn_log(u"spawn-rejected native-frame-contract");
        return;
    }
    // Copies the pointer value itself into the block, not the object it points to.
    std::memcpy(context, &pawn, 8);
    std::memcpy(spawn_def, &definition, 8);
    std::memcpy(where, position, 24);
    // The world, the window and the in-flight mark are set before the call, so that a birth which
    // happens inside it already finds an open window.
    t.owner_pawn = capture_object_reference(pawn);
    t.world = capture_object_reference(world);
    t.spawn_deadline = now + 15000;
    t.next_check_at = now;
    // A fresh window also clears the held handle, the marks and the log count of an earlier
    // attempt.
    w.window = MountBirthWindow{t.world.handle, now + 15000, 0, 0, 0, 0};
    t.spawn_in_flight = true;
    const bool ran = try_process_event(call.target, call.function, call.block.data());
    UObject* request = ran ? contract_call_return_object(call) : nullptr;
    // Only a request of the expected class that names this very definition is kept; the rest of
    // the trial relies on it being the one for this spawn.
    if (request != nullptr && is_object_of_class_path(request, u"/Script/Vek.SpawningRequest_AIAgent") &&
        get_object_property_by_name(request, u"m_SpawningDefinition") == definition) {
        t.spawn_request = capture_object_reference(request);
        mount_spawn_log(u"spawn-invoked route=AIScriptLibrary exact-returned-request=" + t.spawn_request.path_name);
    } else {
        mount_spawn_log(std::u16string(u"spawn-rejected returned-request-contract invoked=") + (ran ? u"1" : u"0"));
        request_cleanup();
    }
}

// Has three outcomes: no entity yet, which changes nothing; a match, which fills npc_state and
// mount; or a failure, which asks for cleanup.
void check_spawn_request_birth(std::uint64_t now) {
    MountWork& w = mount_work();
    MountSpawnTrial& t = w.trial;
    UObject* request = resolve_object_reference(t.spawn_request);
    if (request == nullptr) {
        request_cleanup();
        return;
    }
    static constexpr std::array<ParameterContract, 1> contract{{{u"ReturnValue", 11, kParamObject, 8, true}}};
    ContractCall call = prepare_contract_call(request, u"GetSpawnedEntity", u"/Script/Vek.SpawningRequest:GetSpawnedEntity", contract);
    if (call.function == nullptr || !try_process_event(call.target, call.function, call.block.data())) {
        request_cleanup();
        return;
    }
    std::uint8_t* value = parameter_at(call, u"ReturnValue", 8);
    UObject* entity = nullptr;
    if (value != nullptr) std::memcpy(&entity, value, 8);
    // No entity yet is not an error; the poll asks again until the spawn deadline.
    if (entity == nullptr || !is_live_object(entity)) return;
    // An entity of another class leaves the state null and so ends as a mismatch.
    UObject* state = is_object_of_class_path(entity, kTrialAgentCharacter) ? character_state_of(entity) : nullptr;
    MountBirthWindow& b = w.window;
    // The birth must have been held before this point: an entity whose state was not seen by
    // match_npc_birth_to_mount_request is refused, even if its class is right.
    if (state != nullptr && state == t.held_npc_state.object && resolve_object_reference(t.held_npc_state) == state && window_open(b, now) &&
        b.held_state_handle == make_weak_object_handle(state)) {
        // Closes the window, so later births are ignored, and the held state becomes the confirmed
        // one.
        b.matched = 1;
        t.npc_state = t.held_npc_state;
        t.mount = capture_object_reference(entity);
        t.held_npc_state = {};
        t.held_npc_character = {};
        return;
    }
    mount_spawn_log(u"spawn-rejected request/state-birth-mismatch");
    request_cleanup();
}

}  // namespace

// An early return keeps the references and the flag, so the poll can repeat the whole cleanup
// later.
void clean_up_mount_spawn_request(MultiplayerWorldPolicy* policy) {
    if (!release_mount_trial()) return;
    MountWork& w = mount_work();
    MountSpawnTrial& t = w.trial;
    UObject* character = resolve_object_reference(t.mount);
    // Before the match is confirmed, the character may be known only as the held one.
    if (character == nullptr) character = resolve_object_reference(t.held_npc_character);
    if (character != nullptr) {
        UObject* component = get_object_property_by_name(character, u"ThalozMountComponentAS");
        UObject* controller = read_object_property(character, u"Controller");
        // A rider on the mount component or a player on its controller means the mount is in use.
        // Going on would deactivate it under the rider and forget the references.
        if ((component != nullptr && get_object_property_by_name(component, u"m_riderCharacter") != nullptr) ||
            (controller != nullptr && get_object_property_by_name(controller, u"Player") != nullptr)) {
            mount_spawn_log(u"cleanup-deferred native-rider-present; dismount-natively-first");
            return;
        }
    }
    UObject* request = resolve_object_reference(t.spawn_request);
    if (request != nullptr && resolve_object_reference(t.world) != nullptr) {
        static constexpr std::array<ParameterContract, 1> contract{{{u"Delay", 5, kParamFloat, 4, false}}};
        ContractCall call = prepare_contract_call(request, u"Deactivate", u"/Script/Vek.SpawningRequest:Deactivate", contract);
        const bool ran = call.function != nullptr && try_process_event(call.target, call.function, call.block.data());
        mount_spawn_log(ran ? u"cleanup exact-request-deactivated" : u"cleanup deactivate-contract-rejected; sanitizer-fallback");
    }
    // Copied before the fields are emptied. By the time the policy looks at these objects,
    // is_mount_trial_object no longer claims them as part of the trial.
    const std::array<ObjectReference, 5> kept{t.spawn_request, t.npc_state, t.mount, t.held_npc_state, t.held_npc_character};
    t.owner_pawn = t.world = t.spawn_request = t.npc_state = t.mount = t.held_npc_state = t.held_npc_character = t.config_class = {};
    t.visual_class_path.clear();
    MountTrialRequests& requests = mount_trial_requests();
    requests.spawn_trial_owner.clear();
    w.window = MountBirthWindow{};
    t.spawn_in_flight = false;
    // Lets the poll take commands again. It comes after the trial is emptied, so a new spawn
    // starts from a blank record.
    requests.mount_trial_cleanup_requested = 0;
    if (policy == nullptr) return;
    for (const ObjectReference& ref : kept) {
        if (UObject* object = resolve_object_reference(ref)) policy->classify_world_object(object, true);
    }
}

void run_mount_spawn_trial(UObject* pawn, bool connected, const std::filesystem::path& runtime_folder, MultiplayerWorldPolicy* policy) {
    set_mount_log_folder(runtime_folder);
    MountWork& w = mount_work();
    MountSpawnTrial& t = w.trial;
    MountTrialRequests& requests = mount_trial_requests();
    const std::uint64_t now = Platform::tick_count_ms();
    bool cleanup_gate = false;
    try {
        UObject* trial_world = resolve_object_reference(t.world);
        // While connected, a null pawn alone does not end the trial; a pawn in another world does.
        if (!connected || (pawn != nullptr && trial_world != nullptr && mount_spawn_trial_world_of(pawn) != trial_world)) {
            // Dropped together with the trial, so that an old command does not spawn a mount in
            // the next world.
            requests.pending_spawn_command.clear();
            request_cleanup();
            cleanup_gate = true;
        } else if (cleanup_flag()) {
            // A command that arrives during cleanup stays queued until the flag is down.
            cleanup_gate = true;
        } else {
            if (!requests.pending_spawn_command.empty()) {
                // Taken out before it runs, so a command that throws is not repeated on the next
                // call.
                const std::string command = std::exchange(requests.pending_spawn_command, {});
                if (command == "spawn") {
                    try {
                        spawn_rideable_mount(pawn, now);
                    } catch (...) {
                        // With the window closed, no later birth is held for the failed attempt.
                        w.window = MountBirthWindow{};
                        request_cleanup();
                        mount_spawn_log(u"spawn-exception cleanup-scheduled");
                    }
                } else {
                    describe_mount_spawn_status();
                }
            }
            if (!t.spawn_in_flight || now < t.next_check_at) return;
            t.next_check_at = now + 100;
            // The spawn above may have raised the flag in this same call; the next call then
            // starts the cleanup.
            if (cleanup_flag()) return;
            check_spawn_request_birth(now);
            if (resolve_object_reference(t.mount) == nullptr) {
                // The deadline is tested after the check, so a mount confirmed in the last poll
                // still counts.
                if (now >= t.spawn_deadline) {
                    describe_mount_spawn_status();
                    mount_spawn_log(u"spawn-timeout native-visual-not-created; no-world-spawn-policy-relaxation");
                    request_cleanup();
                }
                return;
            }
            // Stops the polling but keeps the references, which the cleanup and
            // is_mount_trial_object still need.
            t.spawn_in_flight = false;
            mount_spawn_log(u"spawn-ready native-rideable-visual-confirmed");
            describe_mount_spawn_status();
            const bool queued = request_mount_ride_trial(requests.spawn_trial_owner, "ride");
            mount_spawn_log(queued ? u"auto-ride queued; temporary-skill-after-native-validation" : u"auto-ride not-queued; use-mounttest-ride");
            return;
        }
    } catch (...) {
    }
    // At most one attempt a second, since a cleanup that is put off would otherwise repeat its
    // work and log line on each call.
    if (cleanup_gate && now >= t.next_cleanup_at) {
        t.next_cleanup_at = now + 1000;
        try {
            clean_up_mount_spawn_request(policy);
        } catch (...) {
        }
    }
}

// Only holds a candidate; whether it belongs to the spawn is decided later from the request. An
// actor that does not fit changes nothing but the log count.
void match_npc_birth_to_mount_request(UObject* actor) {
    MountWork& w = mount_work();
    MountSpawnTrial& t = w.trial;
    MountBirthWindow& b = w.window;
    const std::uint64_t now = Platform::tick_count_ms();
    if (cleanup_flag() || !window_open(b, now) || !is_live_object(actor)) return;
    try {
        UObject* world = resolve_object_reference(t.world);
        if (world == nullptr || mount_spawn_trial_world_of(actor) != world || !is_object_of_class_path(actor, kTrialNpcState)) return;
        UObject* config = get_object_property_by_name(actor, u"CharacterConfig");
        UObject* config_class = config != nullptr ? config->GetClassPrivate() : nullptr;
        // The classes must be identical, so a config of a derived class does not match.
        const bool config_match = config_class != nullptr && config_class == resolve_object_reference(t.config_class);
        const std::optional<std::u16string> visual = read_soft_object_path_property(actor, u"VisualCharacterClass");
        const bool visual_match = visual && !t.visual_class_path.empty() && *visual == t.visual_class_path;
        // Limits the log to eight lines for each window; matching goes on after that.
        if (++b.birth_log_count <= 8) {
            mount_spawn_log(u"npc-birth config=" + (config_class != nullptr ? config_class->GetPathName() : std::u16string(u"none")) +
                            u" visual=" + (visual ? *visual : std::u16string(u"unavailable")) + u" match=" +
                            (config_match && visual_match ? u"true" : u"false"));
        }
        const WeakObjectHandle handle = make_weak_object_handle(actor);
        // The window is tested again, so a match or ambiguity that came up during the reads above
        // still counts.
        if (handle == 0 || !window_open(b, now) || make_weak_object_handle(world) != b.world_handle || !config_match || !visual_match) return;
        // Two different states that both fit cannot be told apart, so the attempt is given up. The
        // same actor reported twice is fine.
        if (b.held_state_handle != 0 && b.held_state_handle != handle) {
            b.ambiguous = 1;
            request_cleanup();
            mount_spawn_log(u"birth-rejected ambiguous; cleanup-scheduled");
            return;
        }
        b.held_state_handle = handle;
        t.held_npc_state = capture_object_reference(actor);
        mount_spawn_log(u"birth-held awaiting-exact-request state=" + t.held_npc_state.path_name);
    } catch (...) {
        request_cleanup();
        mount_spawn_log(u"birth-contract-exception cleanup-scheduled");
    }
}

// Not a pure query: it also records a character whose state belongs to the trial, in mount when
// the state is confirmed and in held_npc_character while it is only held.
bool is_mount_trial_object(UObject* object) {
    if (!is_live_object(object)) return false;
    MountWork& w = mount_work();
    MountSpawnTrial& t = w.trial;
    try {
        if (is_stored(t.spawn_request, object) || is_stored(t.npc_state, object) || is_stored(t.mount, object)) return true;
        UObject* state = resolve_object_reference(t.npc_state);
        // A character carrying the confirmed state is adopted as the mount, even when another was
        // stored before.
        if (state != nullptr && is_object_of_class_path(object, kTrialAgentCharacter) && character_state_of(object) == state) {
            t.mount = capture_object_reference(object);
            return true;
        }
        // From here on the claims are provisional and need an open window, so they lapse at the
        // deadline, on ambiguity or when a cleanup is requested.
        if (cleanup_flag() || !window_open(w.window, Platform::tick_count_ms())) return false;
        if (is_stored(t.held_npc_state, object) || is_stored(t.held_npc_character, object)) return true;
        UObject* held = resolve_object_reference(t.held_npc_state);
        if (held != nullptr && is_object_of_class_path(object, kTrialAgentCharacter) && character_state_of(object) == held) {
            // Kept so that the cleanup can check this character for a rider even if the match is
            // never confirmed.
            t.held_npc_character = capture_object_reference(object);
            return true;
        }
    } catch (...) {
    }
    // An exception during the reads also ends here, and the object counts as not part of the
    // trial.
    return false;
}

}  // namespace VekMP
