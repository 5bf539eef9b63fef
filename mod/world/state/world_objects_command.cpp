/*
 * Carries out the JSON commands with which client scripts create, change, delete and pick placed
 * world objects. A command passes the envelope check, the parser and validator, and the owner's
 * generation check before its op is dispatched; create and update both end in
 * set_actor_world_object_state. Owners and their objects live in the shared registry, where each
 * accepted command renews the lease that the upkeep pass enforces. Ops that touch the engine also
 * need the three support objects found by the upkeep scan, and fail until these are there. A
 * request id above zero gets one result message.
 */
#include "mod/world/state/world_objects_command.hpp"

#include <cmath>
#include <cstring>

#include "mod/bridge/bridge_services.hpp"
#include "mod/bridge/camera_services.hpp"
#include "mod/base/object_access.hpp"
#include "mod/world/state/world_object_upkeep.hpp"
#include "mod/engine/engine_calls.hpp"
#include "mod/engine/engine_objects.hpp"
#include "mod/engine/engine_reflect_readers.hpp"
#include "mod/engine/engine_wrappers.hpp"
#include "mod/engine/engine_world_call.hpp"
#include "mod/world/world_policy.hpp"
#include "modhost/unreal.hpp"
#include "platform/time/time.hpp"
#include "platform/window/window.hpp"

namespace VekMP {

using namespace RC::Unreal;
using nlohmann::json;

namespace {

// Checked before parsing, so an oversized text costs no parser work.
constexpr std::size_t kMaxCommandBytes = 4096;
constexpr std::size_t kMaxCallBlock = 8192;

// Used for owner names (1 to 96 characters) and object ids (1 to 64). The explicit ASCII ranges
// keep the answer independent of the locale.
bool name_chars_ok(std::string_view text, std::size_t min, std::size_t max) {
    if (text.size() < min || text.size() > max) return false;
    for (char c : text) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
        if (!ok) return false;
    }
    return true;
}

// Accepts only an object path below /Game/ with one dot that is not the last character.
// "/Game/Props/Crate.Crate" passes, while "/Game/Props/Crate" has no dot and "/Game/A.B.C" has
// two. Because only ASCII gets through, spawn_world_object_mesh can widen the path character by
// character.
bool mesh_ok(std::string_view mesh) {
    if (mesh.size() < 6 || mesh.size() > 512 || mesh.rfind("/Game/", 0) != 0) return false;
    if (mesh.find("..") != std::string_view::npos) return false;
    std::size_t dots = 0;
    for (char c : mesh) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' || c == '/';
        if (!ok) return false;
        dots += c == '.' ? 1 : 0;
    }
    return dots == 1 && mesh.back() != '.';
}

// Both limits are inclusive. A missing key or a value that isn't a number fails here, which is
// what lets num read the same key later without a check.
bool number_in(const json& object, const char* key, double low, double high) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_number()) return false;
    const double v = it->get<double>();
    return std::isfinite(v) && v >= low && v <= high;
}

// Tests that the key holds a boolean, not that it is true.
bool world_objects_command_boolean(const json& object, const char* key) {
    auto it = object.find(key);
    return it != object.end() && it->is_boolean();
}

// Throws on a missing key or a wrong type, so it is meant for keys that validation has already
// passed.
double num(const json& object, const char* key) { return object.at(key).get<double>(); }

// A reference that carries the slot's serial, so it later proves the very same object.
ObjectReference capture_with_serial(UObject* object) {
    if (!is_live_object(object)) return {};
    try {
        // The engine gives a slot its serial number only on demand. Without one, a later object in
        // the same slot could not be told from this one.
        FUObjectArray::AllocateSerialNumber(object->GetInternalIndex());
    } catch (...) {
        return {};
    }
    return capture_object_reference(object);
}

// The support references are kept in the mod core's handle form.
UObject* resolve_support(const EngineSupportReference& reference) {
    // The same test as in the upkeep code, but it hands back the object. A stale reference gives
    // null until the scan has replaced it.
    if ((reference.handle >> 32) == 0) return nullptr;
    UObject* object = ObjectAccess::resolve_handle(reference.handle);
    return object != nullptr && ObjectAccess::handle_matches_name(object, reference.handle, reference.full_name) ? object : nullptr;
}

// All three are required together, even for an op that uses only some of them.
bool dependencies_ready() {
    const EngineSupportReferences& refs = engine_support_references();
    return resolve_support(refs.static_mesh_actor_class) != nullptr && resolve_support(refs.system_library_defaults) != nullptr &&
           resolve_support(refs.gameplay_statics_defaults) != nullptr;
}

// Writes {rotation quaternion, translation, scale} into a transform struct member by member.
bool write_transform(WorldCall& call, const char16_t* name, const double location[3], const double rotation[3]) {
    auto* p = CastField<FStructProperty>(call.param(name));
    if (p == nullptr || p->GetStruct() == nullptr) return false;
    UScriptStruct* type = p->GetStruct();
    std::uint8_t* base = call.at(p);
    constexpr double kRad = 3.14159265358979323846 / 180.0;
    // Quaternions are built from half angles, hence the division by 2 after the change from
    // degrees to radians.
    const double cp = std::cos(rotation[0] * kRad / 2), sp = std::sin(rotation[0] * kRad / 2);
    const double cy = std::cos(rotation[1] * kRad / 2), sy = std::sin(rotation[1] * kRad / 2);
    const double cr = std::cos(rotation[2] * kRad / 2), sr = std::sin(rotation[2] * kRad / 2);
    // In the order x, y, z, w and with the signs of the engine's own rotator conversion. A yaw of
    // 90 with no pitch or roll gives {0, 0, 0.7071, 0.7071}.
    const double quat[4] = {cr * sp * sy - sr * cp * cy, -cr * sp * cy - sr * cp * sy, cr * cp * sy - sr * sp * cy,
                            cr * cp * cy + sr * sp * sy};
    // The actor is spawned at scale 1; the requested scale is applied afterwards by
    // set_actor_world_object_state.
    const double one[3] = {1, 1, 1};
    // Members are located by name, so the code doesn't depend on the struct's order or padding.
    auto member = [&](const char16_t* m) { return type->FindPropertyByName(FName(m, FNAME_Find)); };
    FProperty* rot = member(u"Rotation");
    FProperty* at = member(u"Translation");
    FProperty* scale = member(u"Scale3D");
    if (rot == nullptr || at == nullptr || scale == nullptr) return false;
    // 24 bytes means three doubles. The width found for the translation is used for the scale as
    // well, while the rotation is judged by its own size.
    const bool wide = at->GetSize() == 24;
    // Each member must end inside the struct, since the writes below go straight into the call's
    // block.
    if (rot->GetOffset_Internal() + rot->GetSize() > p->GetSize() || at->GetOffset_Internal() + at->GetSize() > p->GetSize() ||
        scale->GetOffset_Internal() + scale->GetSize() > p->GetSize()) {
        return false;
    }
    for (int i = 0; i < 4; ++i) {
        // 32 bytes are four doubles; any other size is written as four floats.
        if (rot->GetSize() == 32) {
            std::memcpy(base + rot->GetOffset_Internal() + 8 * i, &quat[i], 8);
        } else {
            const float f = static_cast<float>(quat[i]);
            std::memcpy(base + rot->GetOffset_Internal() + 4 * i, &f, 4);
        }
    }
    WorldCall::write_vector(base + at->GetOffset_Internal(), location, wide);
    WorldCall::write_vector(base + scale->GetOffset_Internal(), one, wide);
    return true;
}

// `base` must point at the start of a struct of the given type. Float vectors are widened to
// double, and a member of any size other than 12 or 24 bytes gives nullopt.
std::optional<std::array<double, 3>> read_struct_vector(const std::uint8_t* base, UScriptStruct* type, const char16_t* name) {
    FProperty* p = type->FindPropertyByName(FName(name, FNAME_Find));
    if (p == nullptr || (p->GetSize() != 24 && p->GetSize() != 12)) return std::nullopt;
    std::array<double, 3> out{};
    for (int i = 0; i < 3; ++i) {
        if (p->GetSize() == 24) {
            std::memcpy(&out[i], base + p->GetOffset_Internal() + 8 * i, 8);
        } else {
            float f;
            std::memcpy(&f, base + p->GetOffset_Internal() + 4 * i, 4);
            out[i] = f;
        }
    }
    return out;
}

std::vector<std::uint8_t> encode_result(const std::string& owner, std::int64_t generation, std::int64_t request_id, bool ok,
                                        const std::string& error, const std::string& result) {
    Net::ResourceEventMessage answer;
    answer.player_id = 0;
    // The sequence keeps only the low 32 bits, so request 4294967297 goes out as sequence 1. The
    // full id is among the arguments.
    answer.sequence = static_cast<std::uint32_t>(static_cast<std::uint64_t>(request_id) & 0xFFFFFFFFu);
    answer.flags = 0;
    answer.resource = std::string(Net::kInternalResourceName);
    answer.event = "worldObjectResult:v1";
    answer.arguments = {ScriptValue(owner), ScriptValue(generation), ScriptValue(request_id), ScriptValue(ok),
                        ScriptValue(error), ScriptValue(result)};
    std::vector<std::uint8_t> bytes;
    // A message that can't be encoded becomes an empty vector, and the caller then sends nothing.
    if (!Net::encode_resource_event_message(answer, bytes)) bytes.clear();
    return bytes;
}

// Each record is reset before the map drops it, because the reset is what deals with the actor in
// the world.
void clear_owner_objects(WorldObjectOwner& owner) {
    for (auto& [id, record] : owner.objects) reset_world_object_record(record);
    owner.objects.clear();
}

}  // namespace

// Checks shape and ranges for each op, so the code behind it can read the keys without testing
// them again. Apart from clear and lease, extra keys are tolerated.
bool validate_world_object_command(const json& c) {
    if (!c.is_object()) return false;
    auto op_it = c.find("op");
    if (op_it == c.end() || !op_it->is_string()) return false;
    const std::string op = op_it->get<std::string>();
    // Nothing but the op itself may be present: a lease command with an id is refused.
    if (op == "clear" || op == "lease") return c.size() == 1;
    // A pick takes its ray from the cursor, so no other key matters.
    if (op == "pick") return true;
    constexpr double kPos = 100000;
    if (op == "raycast") {
        for (const char* k : {"x", "y", "z", "tx", "ty", "tz"}) {
            if (!number_in(c, k, -kPos, kPos)) return false;
        }
        const double dx = num(c, "tx") - num(c, "x"), dy = num(c, "ty") - num(c, "y"), dz = num(c, "tz") - num(c, "z");
        // Start and end may be at most 1000 metres apart. From (0, 0, 0) to (600, 800, 0) is
        // exactly 1000 and passes.
        return std::sqrt(dx * dx + dy * dy + dz * dz) <= 1000;
    }
    auto id = c.find("id");
    if (id == c.end() || !id->is_string() || !name_chars_ok(id->get<std::string>(), 1, 64)) return false;
    // Deleting needs only the id; the checks below are for ops that carry a full state.
    if (op == "delete") return true;
    if (op != "update" && op != "create") return false;
    for (const char* k : {"x", "y", "z"}) {
        if (!number_in(c, k, -kPos, kPos)) return false;
    }
    for (const char* k : {"pitch", "yaw", "roll"}) {
        if (!number_in(c, k, -36000, 36000)) return false;
    }
    for (const char* k : {"sx", "sy", "sz"}) {
        // The lower limit rules out zero and negative scales.
        if (!number_in(c, k, 0.01, 100)) return false;
    }
    for (const char* k : {"hidden", "collision", "selected"}) {
        if (!world_objects_command_boolean(c, k)) return false;
    }
    // Only create names a mesh. An update can't change it, and a mesh key in one is ignored.
    if (op == "create") {
        auto mesh = c.find("mesh");
        if (mesh == c.end() || !mesh->is_string() || !mesh_ok(mesh->get<std::string>())) return false;
    }
    return true;
}

std::optional<json> parse_world_object_command(std::string_view text) {
    if (text.size() > kMaxCommandBytes) return std::nullopt;
    // With exceptions turned off, broken JSON comes back as a discarded value and not as a throw.
    json parsed = json::parse(text.begin(), text.end(), nullptr, false);
    if (parsed.is_discarded() || !validate_world_object_command(parsed)) return std::nullopt;
    return parsed;
}

// Processes one command from envelope to answer. The send callback is called at most once, after
// the command has finished or failed.
void handle_world_objects_command(const Net::ResourceEventMessage& message, const LocalPlayerSample& sample,
                                  MultiplayerWorldPolicy* policy, bool connected,
                                  const std::function<void(const std::vector<std::uint8_t>&)>& send) {
    const auto& a = message.arguments;
    // The arguments are owner name, generation, request id and the command text. A malformed
    // envelope is dropped without an answer, as there may be no usable owner or request id to
    // address one to.
    if (a.size() != 4 || !connected || !std::holds_alternative<std::string>(a[0]) ||
        !std::holds_alternative<std::int64_t>(a[1]) || !std::holds_alternative<std::int64_t>(a[2]) ||
        !std::holds_alternative<std::string>(a[3])) {
        return;
    }
    const std::string& owner_name = std::get<std::string>(a[0]);
    const std::int64_t generation = std::get<std::int64_t>(a[1]);
    const std::int64_t request_id = std::get<std::int64_t>(a[2]);
    if (!name_chars_ok(owner_name, 1, 96) || generation < 1 || request_id < 0) return;

    // This error stands unless a later step replaces it, so a command that fails to parse is
    // reported with it.
    std::string error = "invalid-command";
    bool ok = false;
    std::string result = "{}";
    WorldObjectRegistry& registry = world_object_registry();
    try {
        // The loop body runs once. Each break leaves for the shared answer below with `error` and
        // `ok` as they are at that point.
        do {
            const std::optional<json> command = parse_world_object_command(std::get<std::string>(a[3]));
            if (!command) break;
            // Tested before the lookup below, which would create the entry. An owner that is
            // already registered gets through even when the registry is full.
            if (registry.owners.size() >= kMaxWorldObjectOwners && registry.owners.count(owner_name) == 0) {
                error = "owner-limit";
                break;
            }
            WorldObjectOwner& owner = registry.owners[owner_name];
            // With generation 3 stored, a command of generation 2 is refused, 3 goes on, and 4
            // first removes the objects of the earlier generation.
            if (generation < owner.generation) {
                error = "stale-generation";
                break;
            }
            if (generation > owner.generation) {
                clear_owner_objects(owner);
                owner.generation = generation;
            }
            // Renewed before the op is carried out, so a command that fails further down keeps the
            // owner alive too.
            owner.lease_deadline_ms = Platform::tick_count_ms() + kWorldObjectLeaseMs;

            const std::string op = command->at("op").get<std::string>();
            // Handled ahead of the world checks, so an owner can renew its lease or clear its
            // objects while no world is ready.
            if (op == "clear" || op == "lease") {
                if (op == "clear") clear_owner_objects(owner);
                ok = true;
                error.clear();
                break;
            }
            if (!sample.ready || sample.world == nullptr || sample.controller == nullptr) {
                error = "world-not-ready";
                break;
            }
            // The owner is registered by now, so the upkeep pass keeps searching for the missing
            // objects and the same command can succeed later.
            if (!dependencies_ready()) {
                error = "native-dependencies-pending";
                break;
            }
            // Records the world the objects are placed in. The upkeep pass compares it with the
            // current one and resets everything when they differ.
            if (resolve_weak_object_path_ref(registry.world) == nullptr) registry.world = capture_with_serial(sample.world);

            if (op == "pick" || op == "raycast") {
                // No value means the trace could not be made. A trace that hits nothing is still a
                // success and reports "hit": false.
                if (auto hit = world_object_pick(*command, sample, owner)) {
                    ok = true;
                    error.clear();
                    result = hit->dump();
                } else {
                    error = "raycast-unavailable";
                    result = "null";
                }
                break;
            }
            const std::string id = command->at("id").get<std::string>();
            // Set before the outcome is known, so a failed create, update or delete names its
            // object as well.
            result = json{{"id", id}}.dump();
            auto found = owner.objects.find(id);
            if (op == "delete") {
                // Deleting an unknown id also succeeds, so the command can be repeated without an
                // error.
                if (found != owner.objects.end()) {
                    reset_world_object_record(found->second);
                    owner.objects.erase(found);
                }
                ok = true;
            } else if (op == "update") {
                ok = found != owner.objects.end() && set_actor_world_object_state(found->second, command->dump());
                if (!ok) error = "object-invalid-or-transform-failed";
            } else if (found != owner.objects.end()) {
                // An existing object is never replaced by a create; the script has to delete it
                // first or use update.
                error = "id-already-exists";
            } else {
                WorldObjectRecord record;
                record.id = id;
                ok = spawn_world_object_mesh(record, *command, sample, policy);
                if (ok) {
                    // The record enters the registry only once its actor is complete, so a failed
                    // create leaves its id free.
                    owner.objects.emplace(id, std::move(record));
                } else {
                    error = "mesh-load-or-spawn-failed";
                }
            }
            if (ok) error.clear();
        } while (false);
    } catch (...) {
        // Whatever the command did before the exception, it is not reported as done.
        error = "native-exception";
        ok = false;
    }
    // Request id 0 asks for no answer. Its failures aren't logged either.
    if (request_id > 0) {
        const std::vector<std::uint8_t> bytes = encode_result(owner_name, generation, request_id, ok, ok ? std::string() : error, result);
        if (!bytes.empty()) send(bytes);
        if (!ok) write_engine_main_log(u"WorldObjects: operation rejected (details in client result)");
    }
}

// Binds the command to the client pipe. The lambda may dereference the bridge because a null
// bridge counts as not connected, and the other overload then returns before it can send.
void handle_world_objects_command(const Net::ResourceEventMessage& message, const LocalPlayerSample& sample,
                                  MultiplayerWorldPolicy* policy, ClientPipeBridge* bridge) {
    handle_world_objects_command(message, sample, policy, bridge != nullptr && client_pipe_connected(bridge),
                                 [bridge](const std::vector<std::uint8_t>& bytes) {
                                     queue_client_pipe_message(*bridge, bytes.data(), bytes.size());
                                 });
}

// Loads the mesh, spawns the actor deferred, gives its component the mesh, finishes the spawn and
// then applies the state as an update would. Once the actor is recorded, a failure of any later
// step removes it through the reset at the end.
bool spawn_world_object_mesh(WorldObjectRecord& record, const json& command, const LocalPlayerSample& sample,
                             MultiplayerWorldPolicy* policy) {
    const std::string id = record.id;
    record = WorldObjectRecord{};
    record.id = id;
    const std::string mesh_path = command.at("mesh").get<std::string>();
    std::u16string wide(mesh_path.begin(), mesh_path.end());
    UObject* mesh = nullptr;
    try {
        FSoftObjectPath path;
        path.SetPath(RC::StringViewType(wide));
        // Loads the asset synchronously if it isn't in memory, so a create can hold up the calling
        // thread.
        mesh = path.TryLoad();
    } catch (...) {
        mesh = nullptr;
    }
    // The class name must match exactly, so an object of a derived class is refused along with any
    // other asset type.
    if (!is_live_object(mesh) || mesh->GetClassPrivate()->GetName() != u"StaticMesh") return false;
    FUObjectItem* item = mesh->GetObjectItem();
    // Only a root flag set here is taken off again. A mesh that was rooted before keeps its flag.
    const bool rooted_here = !item->IsRootSet();
    // Keeps the garbage collector from taking the mesh before the new component refers to it.
    if (rooted_here) item->SetRootSet();
    struct Unroot {
        FUObjectItem* item;
        bool active;
        // Runs on every way out of the function, the early returns and exceptions included.
        ~Unroot() {
            if (active) item->UnsetRootSet();
        }
    } unroot{item, rooted_here};

    const EngineSupportReferences& refs = engine_support_references();
    UObject* actor_class = resolve_support(refs.static_mesh_actor_class);
    UObject* statics = resolve_support(refs.gameplay_statics_defaults);
    if (actor_class == nullptr || statics == nullptr) return false;
    // Metres to centimetres, as in set_actor_world_object_state, which later compares the actor's
    // position with the same values.
    const double location[3] = {num(command, "x") * 100, num(command, "y") * 100, num(command, "z") * 100};
    const double rotation[3] = {num(command, "pitch"), num(command, "yaw"), num(command, "roll")};

    bool spawned_ok = false;
    try {
        WorldCall begin;
        // The deferred spawn returns an actor whose construction is not finished, which leaves
        // room to set mobility and mesh before FinishSpawningActor. A failure here has left
        // nothing in the record to undo.
        if (!begin.prepare(statics, u"BeginDeferredActorSpawnFromClass", kMaxCallBlock) ||
            !begin.set_object(u"WorldContextObject", sample.pawn) || !begin.set_object(u"ActorClass", actor_class) ||
            !write_transform(begin, u"SpawnTransform", location, rotation) || !begin.set_byte(u"CollisionHandlingOverride", 1) ||
            !begin.set_object(u"Owner", nullptr) || !begin.run()) {
            return false;
        }
        UObject* actor = read_object_return_value(begin.function, begin.block.data());
        if (!is_live_object(actor)) return false;
        // Recorded at once, so that the cleanup at the end can find the actor if any later step
        // fails.
        record.actor = capture_with_serial(actor);
        if (policy != nullptr) policy->protect_owned_object(actor);
        // Collision stays off during the setup; the final state turns it on if the command asks
        // for it.
        static_cast<AActor*>(actor)->SetActorEnableCollision(false);
        UObject* component = nullptr;
        // The pointer is copied straight out of the object, so the property must be exactly
        // pointer-sized.
        if (FProperty* p = actor->GetPropertyByNameInChain(u"StaticMeshComponent"); p != nullptr && p->GetSize() == 8) {
            std::memcpy(&component, reinterpret_cast<std::uint8_t*>(actor) + p->GetOffset_Internal(), 8);
        }
        bool finished = false;
        if (is_live_object(component)) {
            record.component = capture_with_serial(component);
            record.mesh = mesh_path;
            WorldCall mobility;
            UObject* set_mesh = nullptr;
            // Mobility comes before the mesh, and each call runs only if the one before it
            // succeeded. The mesh is then read back from the component, because the comparison
            // below decides whether it was really taken.
            if (mobility.prepare(component, u"SetMobility", 127) && mobility.set_byte(u"NewMobility", 2) && mobility.run() &&
                set_static_mesh(component, mesh)) {
                FProperty* p = component->GetPropertyByNameInChain(u"StaticMesh");
                if (p != nullptr && p->GetSize() == 8) std::memcpy(&set_mesh, reinterpret_cast<std::uint8_t*>(component) + p->GetOffset_Internal(), 8);
            }
            WorldCall finish;
            // The spawn is finished with the same transform it was begun with.
            if (set_mesh == mesh && finish.prepare(statics, u"FinishSpawningActor", kMaxCallBlock) &&
                finish.set_object(u"Actor", actor) && write_transform(finish, u"SpawnTransform", location, rotation) && finish.run()) {
                static_cast<AActor*>(actor)->SetActorTickEnabled(false);
                finished = true;
            }
        }
        // Finishing the spawn runs the actor's construction, so the actor is looked up again
        // before it is used.
        if (finished && resolve_weak_object_path_ref(record.actor) != nullptr) {
            // The whole command serves as the state JSON; its op, id and mesh keys are not read
            // there. This call applies the scale, visibility and collision and confirms the
            // position.
            spawned_ok = set_actor_world_object_state(record, command.dump());
        }
    } catch (...) {
        spawned_ok = false;
    }
    // A half-made object is removed with its actor.
    if (!spawned_ok) {
        reset_world_object_record(record);
        record.id = id;
    }
    return spawned_ok;
}

namespace {

// The cursor in client coordinates of the game window that has the focus, itself or through the
// overlay window over it; nullopt when the focus is elsewhere or the cursor is outside.
std::optional<std::array<float, 2>> cursor_in_game_client() {
    Platform::WindowSystem& windows = Platform::window_system();
    const std::uint32_t pid = Platform::current_process_id();
    Platform::WindowHandle target = windows.foreground_window();
    if (target == 0) return std::nullopt;
    // A foreground window of another process counts only if it is the overlay, by its class name,
    // and carries this process's id in its property. The search then goes on with the window that
    // owns the overlay.
    if (windows.window_owner(target).process_id != pid) {
        if (windows.class_name(target, 64) != u"VekMP-RmlUi-DX12-Overlay" ||
            windows.get_property(target, u"VekMP.GuiCursor.GameProcess.v1") != pid) {
            return std::nullopt;
        }
        target = windows.owner_window(target);
    }
    // Tested again because the target may have been changed to the overlay's owner, which must
    // belong to this process and be on screen.
    if (target == 0 || windows.window_owner(target).process_id != pid || !windows.is_window_visible(target) ||
        windows.is_iconic(target)) {
        return std::nullopt;
    }
    int cx = 0, cy = 0, x = 0, y = 0, width = 0, height = 0;
    if (!windows.cursor_position(cx, cy) || !windows.client_rect(target, x, y, width, height)) return std::nullopt;
    // From screen to client coordinates: a cursor at 500 over a client area that starts at 100
    // gives 400.
    cx -= x;
    cy -= y;
    // The right and bottom edges are exclusive. At a width of 1920 the last valid column is 1919.
    if (cx < 0 || cy < 0 || cx >= width || cy >= height) return std::nullopt;
    return std::array<float, 2>{static_cast<float>(cx), static_cast<float>(cy)};
}

// Reads a vector that the function has written into its own parameter block, so it is used after
// run. Floats are widened to double.
std::optional<std::array<double, 3>> read_call_vector(WorldCall& call, const char16_t* name) {
    FProperty* p = call.param(name);
    if (p == nullptr || (p->GetSize() != 24 && p->GetSize() != 12)) return std::nullopt;
    std::array<double, 3> out{};
    for (int i = 0; i < 3; ++i) {
        if (p->GetSize() == 24) {
            std::memcpy(&out[i], call.at(p) + 8 * i, 8);
        } else {
            float f;
            std::memcpy(&f, call.at(p) + 4 * i, 4);
            out[i] = f;
        }
    }
    return out;
}

// The segment from the screen point into the world, 100,000 units along the controller's view ray.
bool deproject_cursor(UObject* controller, const std::array<float, 2>& screen, double start[3], double end[3]) {
    WorldCall call;
    if (!call.prepare(controller, u"DeprojectScreenPositionToWorld", kMaxCallBlock) ||
        !call.set(u"ScreenX", screen[0]) || !call.set(u"ScreenY", screen[1])) {
        return false;
    }
    // Looked up before the call, so a function without a boolean result is not run at all. A false
    // result means the point could not be projected.
    auto* ret = CastField<FBoolProperty>(call.param(u"ReturnValue"));
    if (ret == nullptr || !call.run() || !ret->GetPropertyValue(call.at(ret))) return false;
    const auto location = read_call_vector(call, u"WorldLocation");
    const auto direction = read_call_vector(call, u"WorldDirection");
    if (!location || !direction) return false;
    for (int i = 0; i < 3; ++i) {
        start[i] = (*location)[i];
        // 100,000 units are 1000 metres, the same reach that validation allows a raycast.
        end[i] = (*location)[i] + (*direction)[i] * 100000.0;
    }
    return true;
}

}  // namespace

// Traces a line and describes what it met. It gives nullopt when the line could not be built or
// traced, {"hit": false} for a miss, and point, normal and object id for a hit.
std::optional<json> world_object_pick(const json& command, const LocalPlayerSample& sample, const WorldObjectOwner& owner) {
    double start[3];
    double end[3];
    const std::string op = command.at("op").get<std::string>();
    if (op == "pick") {
        // From the cursor over the game window's client area into the world.
        const auto cursor = cursor_in_game_client();
        if (!cursor || !deproject_cursor(sample.controller, *cursor, start, end)) return std::nullopt;
    } else {
        // The command gives metres; the trace works in centimetres.
        start[0] = num(command, "x") * 100;
        start[1] = num(command, "y") * 100;
        start[2] = num(command, "z") * 100;
        end[0] = num(command, "tx") * 100;
        end[1] = num(command, "ty") * 100;
        end[2] = num(command, "tz") * 100;
    }

    const EngineSupportReferences& refs = engine_support_references();
    UObject* library = resolve_support(refs.system_library_defaults);
    UObject* statics = resolve_support(refs.gameplay_statics_defaults);
    WorldCall trace;
    // The complex trace tests against the mesh's triangles and not its simple collision shapes.
    // Ignoring self refers to the context object, so the player's own pawn doesn't block the line.
    if (library == nullptr || !trace.prepare(library, u"LineTraceSingle", kMaxCallBlock) ||
        !trace.set_object(u"WorldContextObject", sample.pawn) || !trace.set_vector(u"Start", start) || !trace.set_vector(u"End", end) ||
        !trace.set_byte(u"TraceChannel", 0) || !trace.set_byte(u"DrawDebugType", 0) || !trace.set_bool(u"bTraceComplex", true) ||
        !trace.set_bool(u"bIgnoreSelf", true)) {
        return std::nullopt;
    }
    auto* out_hit = CastField<FStructProperty>(trace.param(u"OutHit"));
    auto* ret = CastField<FBoolProperty>(trace.param(u"ReturnValue"));
    if (out_hit == nullptr || ret == nullptr || !trace.run()) return std::nullopt;
    if (!ret->GetPropertyValue(trace.at(ret))) return json{{"hit", false}};
    UScriptStruct* hit_type = out_hit->GetStruct();
    const auto point = read_struct_vector(trace.at(out_hit), hit_type, u"ImpactPoint");
    const auto normal = read_struct_vector(trace.at(out_hit), hit_type, u"ImpactNormal");
    if (!point || !normal) return std::nullopt;
    // The point goes back to metres, while the normal is a direction and stays unscaled. The id
    // remains empty unless the actor proves to be one of this owner's objects.
    json hit = {{"hit", true},
                {"x", (*point)[0] / 100},
                {"y", (*point)[1] / 100},
                {"z", (*point)[2] / 100},
                {"nx", (*normal)[0]},
                {"ny", (*normal)[1]},
                {"nz", (*normal)[2]},
                {"id", ""}};
    WorldCall split;
    // The actor is taken from the hit through the engine's own function, so the code needn't know
    // how the struct stores it. If any step here fails, the hit is still reported, with an empty
    // id.
    if (statics != nullptr && split.prepare(statics, u"BreakHitResult", kMaxCallBlock)) {
        auto* hit_param = CastField<FStructProperty>(split.param(u"Hit"));
        FProperty* actor_param = split.param(u"HitActor", 8);
        // Both structs must have the same size, since the hit is copied over byte for byte.
        if (hit_param != nullptr && actor_param != nullptr && hit_param->GetSize() == out_hit->GetSize()) {
            std::memcpy(split.at(hit_param), trace.at(out_hit), static_cast<std::size_t>(out_hit->GetSize()));
            if (split.run()) {
                UObject* hit_actor = nullptr;
                std::memcpy(&hit_actor, split.at(actor_param), 8);
                for (const auto& [id, record] : owner.objects) {
                    // Only this owner's objects are searched, so another script's object yields an
                    // empty id. The null test matters because a record whose actor is gone
                    // resolves to null and would otherwise match a hit without an actor.
                    if (hit_actor != nullptr && resolve_weak_object_path_ref(record.actor) == hit_actor) {
                        hit["id"] = id;
                        break;
                    }
                }
            }
        }
    }
    return hit;
}

}  // namespace VekMP
