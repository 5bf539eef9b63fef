/*
 * Drives montages, single-node animation and mesh ticking through reflected engine functions, and
 * resolves animation assets from soft paths. A typical call opens a parameter block for a named
 * function, writes the arguments by name with size checks, runs it and, where needed, reads the
 * result from the same block. Failures come back as false, null or an empty optional. Facts needed
 * every tick are cached: property slots and one function per class, and the single-node answer per
 * object. Pausing and resuming a mesh are counterparts that set the same pause flag and tick
 * switch.
 */
#include "mod/engine/engine_anim_calls.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <cwctype>
#include <unordered_map>
#include <vector>

#include "mod/engine/engine_assets.hpp"
#include "mod/engine/engine_calls.hpp"
#include "mod/engine/engine_class_members.hpp"
#include "mod/engine/engine_property_writes.hpp"

namespace VekMP {

using RC::Unreal::FProperty;
using RC::Unreal::UFunction;
using RC::Unreal::UObject;

namespace {

// Asks the object's slot in the engine's object table whether garbage collection has marked it
// unreachable. A missing slot or an exception counts as unreachable, so callers then refuse the
// object.
bool slot_unreachable(const UObject* object) {
    try {
        auto* item = object->GetObjectItem();
        return item == nullptr || item->IsUnreachable();
    } catch (...) {
        return true;
    }
}

FProperty* function_parameter(UFunction* function, std::u16string_view name) {
    // FNAME_Find does not register the name. If the engine has never seen it, the key is None and
    // no property can carry it, so the walk is skipped.
    const RC::Unreal::FName key(name, RC::Unreal::FNAME_Find);  // names compare as the engine's do
    if (key.IsNone()) return nullptr;
    for (FProperty* p = first_function_property(function); p != nullptr; p = next_function_property(p)) {
        // The parameter flag leaves out local variables, which a function can list among its
        // properties too.
        if (p->HasAnyPropertyFlags(kCpfParm) && p->GetFName() == key) return p;
    }
    return nullptr;
}

// A zero-filled parameter block of the function's own size, within a limit (0: no limit beyond
// the function's size being positive).
struct CallBlock {
    UObject* target = nullptr;
    UFunction* function = nullptr;
    std::vector<std::uint8_t> block;

    // Has to succeed before write, write_bool or call is used, since they need the function and
    // the sized block. The limit refuses a function with an unexpectedly large signature.
    bool open(UObject* object, const char16_t* name, std::int32_t limit) {
        target = object;
        try {
            function = object->GetFunctionByNameInChain(name);
        } catch (...) {
            function = nullptr;
        }
        if (function == nullptr) return false;
        const std::int32_t size = function->GetParmsSize();
        if (size < 1 || (limit > 0 && size > limit)) return false;
        block.assign(static_cast<std::size_t>(size), 0);
        return true;
    }
    // Answers only for a property that is at least width bytes wide and lies wholly inside the
    // block. The end is computed in 64 bits so the sum cannot overflow. In a block of 16 bytes,
    // offset 12 with width 8 ends at 20 and is refused.
    FProperty* parameter(std::u16string_view name, std::int32_t width) {
        FProperty* property = function_parameter(function, name);
        if (property == nullptr || property->GetSize() < width) return nullptr;
        const std::int64_t end = static_cast<std::int64_t>(property->GetOffset_Internal()) + width;
        if (property->GetOffset_Internal() < 0 || end > static_cast<std::int64_t>(block.size())) return nullptr;
        return property;
    }
    // Copies the raw bytes of the value, so T must match the engine's type for the parameter. A
    // double offered for a float is refused, as the property's 4 bytes are fewer than 8. An
    // integer offered for a float of equal size would not be noticed.
    template <class T>
    bool write(std::u16string_view name, const T& value) {
        FProperty* property = parameter(name, static_cast<std::int32_t>(sizeof(T)));
        if (property == nullptr) return false;
        std::memcpy(block.data() + property->GetOffset_Internal(), &value, sizeof(T));
        return true;
    }
    bool write_bool(std::u16string_view name, bool value) {
        return write_bool_parameter(function, block.data(), block.size(), name, value);
    }
    // The engine writes its return value into this same block, so results are read from it after
    // the call.
    bool call() { return try_process_event(target, function, block.data()); }
};

}  // namespace

// A 32-bit FNV-1a hash over the lowercased path, so paths that differ only in letter case get the
// same id. The text goes through path_from_full_name first, which is why resolve_anim_asset can
// pass a full name.
std::uint32_t hash_object_path_id(std::u16string_view text) {
    const std::u16string path = path_from_full_name(text);
    std::uint32_t hash = 2166136261u;
    for (char16_t unit : path) {
        const auto lower = static_cast<char16_t>(std::towlower(static_cast<wint_t>(unit)));
        // Each UTF-16 unit goes in as two bytes, low byte first, whatever the machine's byte
        // order. An "A" becomes "a" and feeds 0x61, then 0x00.
        for (int shift = 0; shift < 16; shift += 8) {
            hash ^= static_cast<std::uint8_t>(lower >> shift);
            hash *= 16777619u;
        }
    }
    // 0 is kept out of the results, so no path hashes to it; such a path gets 1.
    return hash == 0 ? 1u : hash;
}

bool set_montage_position(UObject* instance, UObject* montage, float position_s) {
    if (!is_live_object(instance) || !is_live_object(montage) || !std::isfinite(position_s)) return false;
    CallBlock call;
    if (!call.open(instance, u"Montage_SetPosition", 128)) return false;
    if (!call.write(u"Montage", montage) || !call.write(u"NewPosition", position_s)) return false;
    return call.call();
}

// A loaded object is pinned in the root set, so garbage collection does not take it while only the
// mod refers to it. Null means an empty path, a failed load or an exception.
UObject* load_object_by_soft_path(std::u16string_view path) {
    if (path.empty()) return nullptr;
    try {
        UObject* object = load_soft_object_path(path);
        if (!is_live_object(object)) return nullptr;
        return pin_object_in_root_set(object);
    } catch (...) {
        return nullptr;
    }
}

UObject* load_object_by_soft_path_if_allowed(std::u16string_view path, bool allowed) {
    if (!allowed || path.data() == nullptr || path.empty()) return nullptr;
    return load_object_by_soft_path(path);
}

// The object is set only for a montage or a sequence, so callers can tell success by it. The
// duration depends on how far the steps get: the fallback when nothing loads, 900 when the asset
// is of another class, and the asset's own length when it has a usable one.
ResolvedAnimAsset resolve_anim_asset(std::u16string_view path, std::int32_t fallback_duration_ms) {
    ResolvedAnimAsset result;
    result.duration_ms = fallback_duration_ms;
    UObject* object = load_object_by_soft_path(path);
    if (object == nullptr) return result;
    result.duration_ms = 900;
    try {
        const std::u16string name = object->GetFullName();
        // A full name begins with the class name and a space, so the prefix tests for exactly
        // these two classes.
        if (!name.starts_with(u"AnimMontage ") && !name.starts_with(u"AnimSequence ")) return result;
        result.object = object;
        result.path_id = hash_object_path_id(name);
        result.full_name = name;
        result.duration_ms = fallback_duration_ms;
        // Seconds become milliseconds, held between 100 and 10000: 2.5 gives 2500, 0.06 gives 100
        // and 12 gives 10000. A length of 0.02 is taken as unset and leaves the fallback in place.
        if (auto length = read_float_property(object, u"SequenceLength"); length && std::isfinite(*length) && *length > 0.05)
            result.duration_ms = static_cast<std::int32_t>(std::clamp(*length * 1000.0, 100.0, 10000.0));
    } catch (...) {
        // Drops everything gathered so far, so an object is not handed out without its id and
        // name.
        result = ResolvedAnimAsset{};
    }
    return result;
}

// The mesh's main instance comes first. The post-process instance is only the substitute when
// there is no main one.
UObject* get_anim_instance(UObject* mesh) {
    if (mesh == nullptr) return nullptr;
    // Read for every remote player several times a tick: the two properties found once per class.
    thread_local ClassPropertySlot script_instance(u"AnimScriptInstance");
    thread_local ClassPropertySlot post_process_instance(u"PostProcessAnimInstance");
    if (UObject* instance = script_instance.read_object(mesh)) return instance;
    return post_process_instance.read_object(mesh);
}

namespace {

// The answer for an object, kept while its class and every link of its outer chain (each with its
// name) are the ones it was computed for: the full name is made of exactly these names.
struct KnownNameChain {
    // An object nested deeper than this is not cached; its name is simply built again on each
    // request.
    static constexpr int kLinks = 8;
    const UObject* cls = nullptr;
    RC::Unreal::FName class_name;
    std::array<const UObject*, kLinks> links{};
    std::array<RC::Unreal::FName, kLinks> names{};
    int count = 0;
    bool single_node = false;

    // Records the class and the chain from the object up to its outermost outer. False means the
    // record is incomplete and must not be stored: eight links fit, a ninth ends the capture.
    bool capture(const UObject* object) {
        cls = object->GetClassPrivate();
        if (cls == nullptr) return false;
        class_name = cls->GetNamePrivate();
        count = 0;
        for (const UObject* at = object; at != nullptr; at = at->GetOuterPrivate()) {
            if (count == kLinks) return false;
            links[count] = at;
            names[count++] = at->GetNamePrivate();
        }
        return true;
    }
    bool same(const UObject* object) const {
        // The class pointers are compared first, so the stored one is read only once it is known
        // to be the object's present class. The stored links are compared as addresses and not
        // read.
        if (object->GetClassPrivate() != cls || cls->GetNamePrivate() != class_name) return false;
        const UObject* at = object;
        for (int i = 0; i < count; ++i, at = at->GetOuterPrivate()) {
            if (at != links[i] || at->GetNamePrivate() != names[i]) return false;
        }
        // After the recorded links the chain has to end as well. Otherwise the object now sits
        // under a further outer and its full name is a different one.
        return at == nullptr;
    }
};

std::unordered_map<const UObject*, KnownNameChain>& single_node_answers() {
    static std::unordered_map<const UObject*, KnownNameChain> answers;
    return answers;
}

}  // namespace

// Building a full name is costly for something asked so often, so the kept answer is used while
// the name chain is unchanged. Otherwise the answer is worked out anew and replaces the old entry.
bool is_single_node_instance(UObject* object) {
    if (!is_live_object(object)) return false;
    try {
        auto& answers = single_node_answers();
        if (const auto kept = answers.find(object); kept != answers.end() && kept->second.same(object)) return kept->second.single_node;
        KnownNameChain known;
        // Searches the whole full name, outers included, so a renamed outer could change the
        // answer. That is why the record covers the entire chain and not just the object.
        known.single_node = object->GetFullName().find(u"AnimSingleNodeInstance") != std::u16string::npos;
        if (known.capture(object)) {
            // Emptied as a whole at 1024 entries, which keeps objects long gone from piling up.
            // The cost is one new name search for each object still in use.
            if (answers.size() >= 1024) answers.clear();
            answers[object] = known;
        }
        return known.single_node;
    } catch (...) {
        return false;
    }
}

// An empty result means the question could not be asked, which is not the same as false, the
// engine's answer that the montage is not playing.
std::optional<bool> montage_is_playing(UObject* instance, UObject* montage) {
    if (!is_live_object(instance) || !is_live_object(montage)) return std::nullopt;
    CallBlock call;
    if (!call.open(instance, u"Montage_IsPlaying", 64) || !call.write(u"Montage", montage) || !call.call()) return std::nullopt;
    FProperty* result = function_parameter(call.function, u"ReturnValue");
    auto* boolean = RC::Unreal::CastField<RC::Unreal::FBoolProperty>(result);
    if (boolean == nullptr || !property_fits_in_buffer(boolean, static_cast<std::int64_t>(call.block.size()))) return std::nullopt;
    // Read through the property and not as a plain byte, because an engine bool may be a single
    // bit within its byte.
    return boolean->GetPropertyValue(call.block.data() + boolean->GetOffset_Internal());
}

bool montage_jump_to_section(UObject* instance, UObject* montage, std::u16string_view section) {
    if (!is_live_object(instance) || !is_live_object(montage) || section.empty()) return false;
    CallBlock call;
    if (!call.open(instance, u"Montage_JumpToSection", 64)) return false;
    // Registers the section name when it is new. Whether the montage has such a section is left to
    // the engine, so true means only that the call ran.
    const RC::Unreal::FName name(section, RC::Unreal::FNAME_Add);
    return call.write(u"SectionName", name) && call.write(u"Montage", montage) && call.call();
}

// Succeeds only when the engine reports a positive length. length_out is zeroed first, so it holds
// 0 after every failure.
bool montage_play(UObject* instance, UObject* montage, float play_rate, float start_s, bool stop_all, float& length_out) {
    length_out = 0.0f;
    if (!is_live_object(instance) || !is_live_object(montage)) return false;
    try {
        if (!montage->GetFullName().starts_with(u"AnimMontage ")) return false;
    } catch (...) {
        return false;
    }
    CallBlock call;
    if (!call.open(instance, u"Montage_Play", 128)) return false;
    // A ReturnValueType of 0 asks the engine for the montage's length, which is what the code
    // after the call reads as a float.
    if (!call.write(u"MontageToPlay", montage) || !call.write(u"InPlayRate", play_rate) ||
        !call.write(u"ReturnValueType", std::uint8_t{0}) || !call.write(u"InTimeToStartMontageAt", start_s) ||
        !call.write_bool(u"bStopAllMontages", stop_all) || !call.call())
        return false;
    FProperty* result = call.parameter(u"ReturnValue", 4);
    if (result == nullptr) return false;
    float length = 0.0f;
    std::memcpy(&length, call.block.data() + result->GetOffset_Internal(), sizeof length);
    // The engine answers 0 when it could not start the montage, so a call that ran can still be a
    // failure here.
    if (!std::isfinite(length) || length <= 0.0f) return false;
    length_out = length;
    return true;
}

bool montage_stop(UObject* instance, UObject* montage, double blend_out_s) {
    if (!is_live_object(instance) || !is_live_object(montage) || !std::isfinite(blend_out_s)) return false;
    CallBlock call;
    if (!call.open(instance, u"Montage_Stop", 64)) return false;
    // The blend time is held between 0 and 2 seconds: -1 becomes 0 and 5 becomes 2. NaN and
    // infinities were turned away above.
    const float blend = static_cast<float>(std::clamp(blend_out_s, 0.0, 2.0));
    return call.write(u"InBlendOutTime", blend) && call.write(u"Montage", montage) && call.call();
}

bool single_node_play(UObject* mesh, bool looping) {
    if (!is_live_object(mesh)) return false;
    CallBlock call;
    return call.open(mesh, u"Play", 64) && call.write_bool(u"bLooping", looping) && call.call();
}

bool single_node_set_animation(UObject* mesh, UObject* asset) {
    if (!is_live_object(mesh) || !is_live_object(asset)) return false;
    // Noted before the attempt, so the change is recorded even if the call fails after the engine
    // has begun it.
    note_anim_instance_change();
    CallBlock call;
    return call.open(mesh, u"SetAnimation", 64) && call.write(u"NewAnimToPlay", asset) && call.call();
}

// Refuses a mesh by its object table slot and not by is_live_object. Like
// single_node_set_animation, it notes the change before calling, because a new mode can replace
// the mesh's instance.
bool set_animation_mode(UObject* mesh, std::uint8_t mode) {
    if (mesh == nullptr || slot_unreachable(mesh)) return false;
    note_anim_instance_change();
    CallBlock call;
    if (!call.open(mesh, u"SetAnimationMode", 64) || !call.write(u"InAnimationMode", mode)) return false;
    call.write_bool(u"bForceInitAnimScriptInstance", true);  // skipped where the engine lacks it
    return call.call();
}

// The engine vector is written at the start of a zero-filled block of the function's own size.
bool set_blend_space_position(UObject* instance, const Vector3d& position) {
    if (instance == nullptr || slot_unreachable(instance)) return false;
    CallBlock call;
    // Limit 0 accepts a function of any positive size. The check of the width below then makes
    // sure that the vector fits.
    if (!call.open(instance, u"SetBlendSpacePosition", 0)) return false;
    const EngineVector vector = make_engine_vector(position.x, position.y, position.z);
    const std::size_t width = static_cast<std::size_t>(RC::Unreal::Version::IsAtLeast(5, 0) ? 24 : 12);
    if (call.block.size() < width) return false;
    std::memcpy(call.block.data(), vector.bytes.data(), width);
    return call.call();
}

// The rate is written as the first float of a zero-filled block of the function's own size.
bool single_node_set_play_rate(UObject* instance, float rate) {
    if (instance == nullptr || slot_unreachable(instance)) return false;
    CallBlock call;
    // The size test comes second, once open has sized the block. It keeps the copy of the rate
    // inside it.
    if (!call.open(instance, u"SetPlayRate", 0) || call.block.size() < sizeof rate) return false;
    std::memcpy(call.block.data(), &rate, sizeof rate);
    return call.call();
}

// Does the work of CallBlock::open by hand, so that each kind of failure can be logged with the
// caller's label. A class without the function gives false with no log line.
bool set_root_motion_mode(UObject* instance, std::uint8_t mode, std::u16string_view label) {
    if (!is_live_object(instance)) return false;
    CallBlock call;
    try {
        call.function = instance->GetFunctionByNameInChain(u"SetRootMotionMode");
    } catch (...) {
        return false;
    }
    if (call.function == nullptr) return false;
    const std::int32_t size = call.function->GetParmsSize();
    if (size <= 0 || size > 64) {
        write_engine_main_log(std::u16string(u"SetRootMotionMode invalid parameter size: ") + std::u16string(label));
        return false;
    }
    call.target = instance;
    call.block.assign(static_cast<std::size_t>(size), 0);
    // Looked up before the write only to tell a missing parameter from one that does not fit,
    // since write answers false for both.
    if (function_parameter(call.function, u"Value") == nullptr) {
        write_engine_main_log(std::u16string(u"SetRootMotionMode Value missing: ") + std::u16string(label));
        return false;
    }
    if (!call.write(u"Value", mode)) {
        write_engine_main_log(std::u16string(u"SetRootMotionMode Value out of bounds: ") + std::u16string(label));
        return false;
    }
    if (!call.call()) {
        write_engine_main_log(std::u16string(u"SetRootMotionMode exception: ") + std::u16string(label));
        return false;
    }
    return true;
}

// Follows the same steps as set_root_motion_mode. Pausing and resuming rely on its result to know
// whether the tick really was switched.
bool set_component_tick_enabled(UObject* component, bool enabled, std::u16string_view label) {
    if (!is_live_object(component)) return false;
    CallBlock call;
    try {
        call.function = component->GetFunctionByNameInChain(u"SetComponentTickEnabled");
    } catch (...) {
        return false;
    }
    if (call.function == nullptr) return false;
    const std::int32_t size = call.function->GetParmsSize();
    if (size <= 0 || size > 64) {
        write_engine_main_log(std::u16string(u"SetComponentTickEnabled invalid parameter size: ") + std::u16string(label));
        return false;
    }
    call.target = component;
    call.block.assign(static_cast<std::size_t>(size), 0);
    if (!call.write_bool(u"bEnabled", enabled)) {
        write_engine_main_log(std::u16string(u"SetComponentTickEnabled bEnabled missing: ") + std::u16string(label));
        return false;
    }
    if (!call.call()) {
        write_engine_main_log(std::u16string(u"SetComponentTickEnabled exception: ") + std::u16string(label));
        return false;
    }
    return true;
}

bool set_single_node_position(UObject* instance, float position_s, float previous_s) {
    // is_single_node_instance also refuses null and dead objects, so no separate liveness check is
    // needed.
    if (!std::isfinite(position_s) || !std::isfinite(previous_s) || !is_single_node_instance(instance)) return false;
    // Runs for every acting proxy each tick: the function and its parameters are found once per class.
    static ClassFunctionCache cache(u"SetPositionWithPreviousTime", {u"InPosition", u"InPreviousTime", u"bFireNotifies"});
    const ClassFunction* found = cache.find(instance);
    // The block below is a fixed array of 64 bytes, so a larger function must be refused before
    // anything is copied.
    if (found == nullptr || found->function == nullptr || found->parms_size > 64) return false;
    FProperty* position = found->parameters[0];
    FProperty* previous = found->parameters[1];
    auto* notifies = RC::Unreal::CastField<RC::Unreal::FBoolProperty>(found->parameters[2]);
    // Both times are copied as 4-byte floats, so narrower properties are refused. The notify flag
    // must be a real bool for its zeroed byte to mean false.
    if (position->GetSize() < 4 || previous->GetSize() < 4 || notifies == nullptr) return false;
    std::array<std::uint8_t, 64> block{};  // bFireNotifies stays false in the zeroed block
    std::memcpy(block.data() + position->GetOffset_Internal(), &position_s, sizeof position_s);
    std::memcpy(block.data() + previous->GetOffset_Internal(), &previous_s, sizeof previous_s);
    return try_process_event(instance, found->function, block.data());
}

// Both steps run even if the first fails, since each on its own already reduces the mesh's work.
// True needs both.
bool pause_remote_animation_mesh(UObject* mesh) {
    if (!is_live_object(mesh)) return false;
    const bool paused = set_bool_property_by_name(mesh, u"bPauseAnims", true);
    const bool ticking_off = set_component_tick_enabled(mesh, false, u"quiesce remote animation mesh");
    return paused && ticking_off;
}

// Undoes the settings that let the engine skip or thin out animation updates. The results are
// ignored, so a property that a mesh lacks does not stop the others from being written.
void write_full_rate_animation_tick(UObject* mesh) {
    set_bool_property_by_name(mesh, u"bNoSkeletonUpdate", false);
    set_bool_property_by_name(mesh, u"bEnableUpdateRateOptimizations", false);
    set_float_property_by_name(mesh, u"GlobalAnimRateScale", 1.0);
    // 0 is the engine's option to tick the pose and refresh the bones always, so the mesh keeps
    // animating while it is out of view.
    set_byte_property_by_name(mesh, u"VisibilityBasedAnimTickOption", 0);
}

// Does what resume_remote_animation_mesh does for callers that need no result and bring their own
// log label. The mesh is unpaused before its tick starts.
void run_mesh_animation(UObject* mesh, std::u16string_view tick_label) {
    set_bool_property_by_name(mesh, u"bPauseAnims", false);
    write_full_rate_animation_tick(mesh);
    set_component_tick_enabled(mesh, true, tick_label);
}

// Counterpart of pause_remote_animation_mesh. The full-rate settings are written before the tick
// comes back on, so the first update already uses them. True needs both the tick and the pause
// flag to have been set.
bool resume_remote_animation_mesh(UObject* mesh) {
    if (!is_live_object(mesh)) return false;
    write_full_rate_animation_tick(mesh);
    const bool ticking = set_component_tick_enabled(mesh, true, u"resume remote animation mesh");
    const bool unpaused = set_bool_property_by_name(mesh, u"bPauseAnims", false);
    return ticking && unpaused;
}

}  // namespace VekMP
