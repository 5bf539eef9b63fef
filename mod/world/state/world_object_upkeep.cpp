// Upkeep of the world objects that client scripts place through the client bridge.

#include "mod/world/state/world_object_upkeep.hpp"

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstring>
#include <vector>

#include "mod/bridge/bridge_services.hpp"
#include "mod/engine/engine_properties.hpp"
#include "mod/engine/engine_reflect_readers.hpp"
#include "mod/base/object_access.hpp"
#include "mod/items/catalogue/item_catalogue.hpp"
#include "mod/items/items_services.hpp"
#include "modhost/unreal.hpp"
#include "platform/time/time.hpp"
#include "protocol/resource_event.hpp"

namespace VekMP {

using namespace RC::Unreal;

namespace {

// prepare_call refuses a function whose parameters take more bytes than this, before any block is
// allocated for it.
constexpr std::size_t kMaxWorldObjectParms = 8192;

// A default reference has handle 0 and fails on the upper half of the handle without a lookup.
// Otherwise the handle must resolve to an object that also still matches the stored full name, so
// a handle alone is not enough to pass.
bool reference_valid(const EngineSupportReference& reference) {
    if ((reference.handle >> 32) == 0) return false;
    UObject* object = ObjectAccess::resolve_handle(reference.handle);
    return object != nullptr && ObjectAccess::handle_matches_name(object, reference.handle, reference.full_name);
}

// Only a stale reference is wiped. Its handle goes back to 0, which is the mark the scan uses for
// a slot that still has to be found.
void clear_reference(EngineSupportReference& reference) {
    if (!reference_valid(reference)) reference = EngineSupportReference{};
}

struct ParamBlock {
    UFunction* function = nullptr;
    std::vector<std::uint8_t> block;
};

// The block is sized from the function itself and filled with zeros, so a parameter that a caller
// doesn't write reaches the engine as zero, null or false.
bool prepare_call(UObject* object, const char16_t* function_name, ParamBlock& out) {
    out.function = object->GetFunctionByNameInChain(function_name);
    if (out.function == nullptr || out.function->GetParmsSize() > kMaxWorldObjectParms) return false;
    out.block.assign(out.function->GetParmsSize(), 0);
    return true;
}

// Finds a parameter only if it is a single value of exactly the expected size and lies inside the
// block. The writers below rely on this check before they copy bytes. FNAME_Find looks the name up
// without adding it to the engine's name table.
FProperty* parameter(const ParamBlock& call, const char16_t* name, int32 size) {
    FProperty* property = call.function->FindPropertyByName(FName(name, FNAME_Find));
    if (property == nullptr || property->GetArrayDim() != 1 || property->GetSize() != size ||
        property->GetOffset_Internal() < 0 ||
        static_cast<std::size_t>(property->GetOffset_Internal() + size) > call.block.size()) {
        return nullptr;
    }
    return property;
}

// Needs a parameter of 24 bytes, three doubles side by side. One of 12 bytes, three floats, is not
// matched and gives false.
bool write_doubles(ParamBlock& call, const char16_t* name, const double values[3]) {
    FProperty* property = parameter(call, name, 24);
    if (property == nullptr) return false;
    std::memcpy(call.block.data() + property->GetOffset_Internal(), values, 24);
    return true;
}

// Writes through the bool property instead of storing a raw byte, because a bool property may
// occupy only some bits of its byte.
bool write_bool(ParamBlock& call, const char16_t* name, bool value) {
    auto* property = CastField<FBoolProperty>(parameter(call, name, 1));
    if (property == nullptr) return false;
    property->SetPropertyValue(call.block.data() + property->GetOffset_Internal(), value);
    return true;
}

bool run(UObject* object, ParamBlock& call) {
    return process_event_with_param_block(object, call.function, call.block.data(), call.block.data() + call.block.size());
}

// Calls a function with one vector parameter of either width.
void call_with_vector(UObject* object, const char16_t* function_name, const char16_t* name, const double values[3]) {
    ParamBlock call;
    if (!prepare_call(object, function_name, call)) return;
    // Engine vectors hold doubles from version 5.0 on and floats before it, so the parameter must
    // be 24 or 12 bytes long.
    const int32 width = Version::IsAtLeast(5, 0) ? 8 : 4;
    FProperty* property = parameter(call, name, width * 3);
    if (property == nullptr) return;
    std::uint8_t* value = call.block.data() + property->GetOffset_Internal();
    for (int i = 0; i < 3; ++i) {
        if (width == 8) {
            std::memcpy(value + i * 8, &values[i], 8);
        } else {
            const auto f = static_cast<float>(values[i]);
            std::memcpy(value + i * 4, &f, 4);
        }
    }
    run(object, call);
}

// An absent property and an exception both become false, and `out` is written only on success.
bool read_relative_location(UObject* component, double out[3]) {
    std::optional<Vector3d> location;
    try {
        location = read_vector3d_property(component, u"RelativeLocation");
    } catch (...) {
        return false;
    }
    if (!location) return false;
    out[0] = location->x;
    out[1] = location->y;
    out[2] = location->z;
    return true;
}

}  // namespace

// Allocated once and never deleted, so the references stay usable while other statics are
// destroyed at process exit.
EngineSupportReferences& engine_support_references() {
    static auto* references = new EngineSupportReferences();
    return *references;
}

// Runs in a fixed order: without a connection the registry is dropped silently, after a world
// change it is dropped with a notice to each owner, and otherwise the engine support search
// advances and expired owners are removed.
void update_world_object_registry(const LocalPlayerSample& sample, ClientPipeBridge* bridge) {
    WorldObjectRegistry& registry = world_object_registry();
    if (bridge == nullptr || !client_pipe_connected(bridge)) {
        clear_world_object_registry();
        return;
    }
    // Until a command has recorded a world there is nothing to compare with, so only a sample that
    // isn't ready triggers the reset.
    const bool world_known = registry.world.handle != 0 || registry.world.object != nullptr;
    if (!sample.ready || (world_known && resolve_weak_object_path_ref(registry.world) != sample.world)) {
        for (const auto& [name, owner] : registry.owners) {
            Net::ResourceEventMessage message;
            message.player_id = 0;
            message.sequence = 1;
            message.flags = 0;
            message.resource = std::string(Net::kInternalResourceName);
            message.event = "worldObjectResult:v1";
            // The same six positions as a command's answer: owner, generation, request id,
            // success, error, result. Request id 0 marks a notice nobody asked for, since commands
            // with id 0 get no answer.
            message.arguments = {ScriptValue(name), ScriptValue(std::int64_t{owner.generation}),
                                 ScriptValue(std::int64_t{0}), ScriptValue(false), ScriptValue(std::string("world-reset")),
                                 ScriptValue(std::string("{}"))};
            std::vector<std::uint8_t> bytes;
            if (Net::encode_resource_event_message(message, bytes)) {
                queue_client_pipe_message(*bridge, bytes.data(), bytes.size());
            }
        }
        // Cleared after the loop, because the notices are built from the owners' names and
        // generations.
        clear_world_object_registry();
        return;
    }
    // The search costs nothing until a script has registered as an owner. A command refused for
    // missing engine objects has already registered its owner, so it sets this search going.
    if (!registry.owners.empty()) scan_world_object_engine_support();
    const std::uint64_t now = Platform::tick_count_ms();
    for (auto it = registry.owners.begin(); it != registry.owners.end();) {
        // A deadline of 5000 still holds at tick 5000 and has run out at 5001. The records are
        // reset before the owner is erased, and no message is sent.
        if (it->second.lease_deadline_ms < now) {
            for (auto& [id, record] : it->second.objects) reset_world_object_record(record);
            it->second.objects.clear();
            it = registry.owners.erase(it);
        } else {
            ++it;
        }
    }
}

// Spreads the search of the engine's object array over several calls. With 100,000 objects and
// 4096 per call, a full round takes 25 calls. `slots` and `kNames` run in parallel, so their order
// must stay the same.
void scan_world_object_engine_support() {
    EngineSupportReferences& refs = engine_support_references();
    EngineSupportReference* slots[3] = {&refs.static_mesh_actor_class, &refs.system_library_defaults,
                                        &refs.gameplay_statics_defaults};
    static constexpr const char16_t* kNames[3] = {u"StaticMeshActor", u"Default__KismetSystemLibrary",
                                                  u"Default__GameplayStatics"};
    bool all_valid = true;
    for (auto* slot : slots) {
        if (!reference_valid(*slot)) all_valid = false;
    }
    if (all_valid) return;
    // Found slots that are still good survive this, so a single lost object doesn't restart the
    // search for the other two.
    for (auto* slot : slots) clear_reference(*slot);

    const std::int32_t count = FUObjectArray::GetObjectArrayNum();
    // The array may have become shorter than the cursor since the last call.
    if (refs.scan_cursor >= static_cast<std::uint32_t>(std::max(count, 0))) refs.scan_cursor = 0;
    for (std::int32_t step = 0; step < kSupportScanStep && refs.scan_cursor < static_cast<std::uint32_t>(count); ++step) {
        const auto index = static_cast<std::int32_t>(refs.scan_cursor);
        for (int i = 0; i < 3; ++i) {
            if (slots[i]->handle != 0) continue;
            UObject* object = find_object_by_index_and_names(index, kNames[i], u"/Script/Engine");
            if (object != nullptr) {
                // Handle and full name are stored together, because reference_valid tests both on
                // later calls.
                slots[i]->handle = ObjectAccess::make_handle(object);
                slots[i]->full_name = ObjectAccess::full_name(object);
            }
        }
        ++refs.scan_cursor;
    }
    // At the end of the array the next call starts over, so objects created later at low indices
    // are found too. From cursor 98,304 with 100,000 objects, this call covers 1,696 entries and
    // goes back to 0.
    if (refs.scan_cursor >= static_cast<std::uint32_t>(std::max(count, 0))) refs.scan_cursor = 0;
}

// Reads the whole state before it touches the actor, so bad JSON changes nothing. After that the
// actor is moved, and a failure may leave it moved without the new scale and flags.
bool set_actor_world_object_state(WorldObjectRecord& record, std::string_view state_json) {
    UObject* actor = resolve_weak_object_path_ref(record.actor);
    UObject* component = resolve_weak_object_path_ref(record.component);
    if (actor == nullptr || component == nullptr) return false;

    double location[3];
    double rotation[3];
    double scale[3];
    bool hidden = false;
    bool collision = false;
    bool selected = false;
    try {
        const nlohmann::json state = nlohmann::json::parse(state_json);
        // A missing key, a wrong type and a value that isn't finite all throw, and the surrounding
        // catch turns each of them into false.
        auto number = [&state](const char* key) {
            const auto& value = state.at(key);
            if (!value.is_number()) throw std::invalid_argument(key);
            const double v = value.get<double>();
            if (!std::isfinite(v)) throw std::invalid_argument(key);
            return v;
        };
        auto boolean = [&state](const char* key) {
            const auto& value = state.at(key);
            if (!value.is_boolean()) throw std::invalid_argument(key);
            return value.get<bool>();
        };
        // Metres become engine units of one centimetre: 1.5 gives 150.
        location[0] = number("x") * 100.0;
        location[1] = number("y") * 100.0;
        location[2] = number("z") * 100.0;
        // Pitch, yaw, roll is the member order of the engine's rotator, which write_doubles fills
        // as one run of bytes.
        rotation[0] = number("pitch");
        rotation[1] = number("yaw");
        rotation[2] = number("roll");
        scale[0] = number("sx");
        scale[1] = number("sy");
        scale[2] = number("sz");
        hidden = boolean("hidden");
        collision = boolean("collision");
        selected = boolean("selected");
    } catch (...) {
        return false;
    }

    try {
        ParamBlock call;
        if (!prepare_call(actor, u"K2_SetActorLocationAndRotation", call)) return false;
        // Without a sweep the move isn't stopped by obstacles on the way.
        if (!write_doubles(call, u"NewLocation", location) || !write_doubles(call, u"NewRotation", rotation) ||
            !write_bool(call, u"bSweep", false) || !write_bool(call, u"bTeleport", true)) {
            return false;
        }
        // Only the presence of the return value is checked. Whether the move worked is decided by
        // the read-back below.
        if (parameter(call, u"ReturnValue", 1) == nullptr) return false;
        if (!run(actor, call)) return false;

        double read_back[3];
        if (!read_relative_location(component, read_back)) return false;
        for (int i = 0; i < 3; ++i) {
            // Allows 0.1 units per axis: for a target of 150, 150.05 passes and 150.2 fails. The
            // negated comparison also refuses NaN.
            if (!(std::fabs(read_back[i] - location[i]) <= 0.1)) return false;
        }

        // Scale, visibility, collision and custom depth are not read back, so short of an
        // exception they can't turn the result into false.
        call_with_vector(actor, u"SetActorScale3D", u"NewScale3D", scale);
        call_bool_setter_ufunction(actor, u"SetActorHiddenInGame", u"bNewHidden", hidden);
        // A hidden object doesn't collide, even when the state asks for collision.
        call_bool_setter_ufunction(actor, u"SetActorEnableCollision", u"bNewActorEnableCollision", collision && !hidden);
        call_bool_setter_ufunction(component, u"SetRenderCustomDepth", u"bValue", selected);
        return true;
    } catch (...) {
        return false;
    }
}

}  // namespace VekMP
