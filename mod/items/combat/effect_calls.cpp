/*
 * Plays FMOD events and spawns Niagara systems or particle emitters by calling engine library
 * functions through reflection. Each call follows the same path: check the objects, get the
 * library's default object, open the function, fill its parameters by name, then run it. A failure
 * at any step ends in false or null. Sound outcomes are also written to a record, and a small
 * budget type limits how often effects may run.
 */
#include "mod/items/combat/effect_calls.hpp"

#include "mod/engine/engine_checked_call.hpp"
#include "mod/engine/engine_components.hpp"

namespace VekMP {

using namespace RC::Unreal;
using engine_detail::Call;

namespace {

// The class default object of a function library class, the class kept while it lives.
UObject* library_default_object(UClass*& cached, std::u16string_view path) {
    try {
        // The class is looked up again whenever the kept pointer is no longer live, so a stale
        // class is not used after the engine has dropped it.
        if (!is_live_object(cached)) cached = find_class_by_path(path);
        if (!is_live_object(cached)) return nullptr;
        UObject* cdo = cached->GetClassDefaultObject();
        return is_live_object(cdo) ? cdo : nullptr;
    } catch (...) {
        return nullptr;
    }
}

// One kept class per library, passed by reference to library_default_object, which fills it on
// first use.
UClass* g_fmod_statics = nullptr;
UClass* g_niagara_library = nullptr;
UClass* g_gameplay_statics = nullptr;

}  // namespace

bool play_fmod_event_attached(UObject* event, UObject* component) {
    try {
        if (!is_live_object(event) || !is_live_object(component)) return false;
        UObject* statics = library_default_object(g_fmod_statics, u"/Script/FMODStudio.FMODBlueprintStatics");
        if (statics == nullptr) return false;
        std::optional<Call> call = Call::open(statics, u"PlayEventAttached", 1, 512);
        if (!call) return false;
        const std::uint8_t location_type = 0;
        // The chain stops at the first parameter that is refused, and the call then does not run
        // with a partly filled block.
        const bool filled = call->put_object(u"Event", event) && call->put_object(u"AttachToComponent", component) &&
                            call->put_name(u"AttachPointName", u"") &&
                            call->put_vector(u"Location", Vector3d{}) &&
                            call->put_value(u"LocationType", location_type) &&
                            call->put_bool(u"bStopWhenAttachedToDestroyed", true) && call->put_bool(u"bAutoPlay", true) &&
                            call->put_bool(u"bAutoDestroy", true);
        // True says that the engine function ran. Its return value is not read, so this does not
        // prove that a sound is audible.
        return filled && call->run();
    } catch (...) {
        return false;
    }
}

bool play_presentation_sound(PresentationSoundRecord& record, UObject* event, UObject* component, std::u16string_view label) {
    // Checked here as well as in the play function so that missing objects are recorded as
    // unavailable and a refused call as failed. Both raise the failure counter. With the label
    // impact, the stages are impact, impact-failed and impact-unavailable.
    if (is_live_object(event) && is_live_object(component)) {
        if (play_fmod_event_attached(event, component)) {
            ++record.weaponSoundsPlayed;
            record.stage = label.empty() ? u"played" : std::u16string(label);
            return true;
        }
        ++record.weaponSoundFailures;
        record.stage = label.empty() ? u"play-failed" : std::u16string(label) + u"-failed";
        return false;
    }
    ++record.weaponSoundFailures;
    record.stage = label.empty() ? u"sound-unavailable" : std::u16string(label) + u"-unavailable";
    return false;
}

bool PerSecondBudget::take(std::uint64_t now_ms, std::uint32_t per_second) {
    // The window is fixed, not sliding: opened at 5000, it lasts until 6000. A clock that moves
    // backwards also opens a new one, because the unsigned difference would otherwise be huge.
    if (used == 0 || now_ms < window_ms || now_ms - window_ms >= 1000) {
        window_ms = now_ms;
        used = 0;
    }
    // Refused uses are not counted and do not extend the window. With a limit of 32, the 33rd use
    // in a window is refused; a limit of 0 refuses every use.
    if (used >= per_second) return false;
    ++used;
    return true;
}

UObject* spawn_niagara_at_location(UObject* world_context, UObject* system, const Vector3d& location, const Vector3d& rotation,
                                   const Vector3d& scale, bool auto_destroy, bool auto_activate) {
    try {
        if (!is_live_object(world_context) || !is_live_object(system)) return nullptr;
        UObject* library = library_default_object(g_niagara_library, u"/Script/Niagara.NiagaraFunctionLibrary");
        if (library == nullptr) return nullptr;
        std::optional<Call> call = Call::open(library, u"SpawnSystemAtLocation", 1, 512);
        if (!call) return nullptr;
        const std::uint8_t pooling = 0;
        const bool filled = call->put_object(u"WorldContextObject", world_context) &&
                            call->put_object(u"SystemTemplate", system) && call->put_vector(u"Location", location) &&
                            call->put_vector(u"Rotation", rotation) && call->put_vector(u"Scale", scale) &&
                            call->put_bool(u"bAutoDestroy", auto_destroy) && call->put_bool(u"bAutoActivate", auto_activate) &&
                            call->put_value(u"PoolingMethod", pooling) && call->put_bool(u"bPreCullCheck", false);
        // The return value may be read only after a successful run, and it lives in the parameter
        // block of the call, so call must still exist at that point.
        if (!filled || !call->run()) return nullptr;
        UObject* spawned = read_object_return_value(call->function(), call->data());
        return is_live_object(spawned) ? spawned : nullptr;
    } catch (...) {
        return nullptr;
    }
}

UObject* spawn_emitter_at_location(UObject* world_context, UObject* emitter, const Vector3d& location, const Vector3d& rotation,
                                   const Vector3d& scale, bool auto_destroy, bool auto_activate) {
    try {
        if (!is_live_object(world_context) || !is_live_object(emitter)) return nullptr;
        UObject* statics = library_default_object(g_gameplay_statics, u"/Script/Engine.GameplayStatics");
        if (statics == nullptr) return nullptr;
        std::optional<Call> call = Call::open(statics, u"SpawnEmitterAtLocation", 1, 512);
        if (!call) return nullptr;
        // The auto-activate flag is tried under two parameter names, and one of them must be
        // accepted. This stands outside the chain below because a refusal of the first name is not
        // yet a failure.
        if (!call->put_bool(u"bAutoActivateSystem", auto_activate) && !call->put_bool(u"bAutoActivate", auto_activate)) {
            return nullptr;
        }
        const std::uint8_t pooling = 0;
        const bool filled = call->put_object(u"WorldContextObject", world_context) &&
                            call->put_object(u"EmitterTemplate", emitter) && call->put_vector(u"Location", location) &&
                            call->put_vector(u"Rotation", rotation) && call->put_vector(u"Scale", scale) &&
                            call->put_bool(u"bAutoDestroy", auto_destroy) && call->put_value(u"PoolingMethod", pooling);
        if (!filled || !call->run()) return nullptr;
        UObject* spawned = read_object_return_value(call->function(), call->data());
        // The function can run and still produce no component, so callers must expect null here
        // too.
        return is_live_object(spawned) ? spawned : nullptr;
    } catch (...) {
        return nullptr;
    }
}

}  // namespace VekMP
