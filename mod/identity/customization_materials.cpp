/*
 * Puts private dynamic materials with a player's skin colour and tattoo on the body and head
 * meshes, and later gives the original materials back. restore_customization_defaults drives this
 * per player: it decides when a role is due and calls inspect_player_customization, which compares
 * the mesh with the recorded work, releases what is out of date and publishes new materials slot
 * by slot. CustomizationWork records what is owned on a mesh, and CustomizationRetryState paces
 * the attempts. The original and a recovery copy are leased before a working material is
 * installed, and the leases are released once the slot is restored or no longer ours. A slot that
 * cannot be settled keeps its record for a later attempt.
 */
#include "mod/identity/customization_materials.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

#include "mod/base/crash_context.hpp"
#include "mod/engine/engine_assets.hpp"
#include "mod/engine/engine_calls.hpp"
#include "mod/engine/engine_checked_call.hpp"
#include "mod/engine/engine_containers.hpp"
#include "mod/engine/engine_object_refs.hpp"
#include "mod/engine/engine_objects.hpp"
#include "mod/engine/engine_properties.hpp"
#include "mod/identity/identity_messages.hpp"
#include "mod/identity/identity_services.hpp"
#include "mod/identity/local_identity.hpp"
#include "mod/identity/mesh_sections.hpp"
#include "platform/time/time.hpp"
#include "modhost/unreal.hpp"

namespace VekMP {

using namespace RC::Unreal;
using engine_detail::Call;

namespace {

// The flags tell for which body regions a mask texture exists. tattoo_mask_path answers an empty
// path for a false flag, so setting one without the matching texture makes that slot fail to load.
struct PresetRow {
    const char16_t* folder;
    const char16_t* name;
    bool head, torso, legs;
};
// Index 0 is "none".
constexpr std::array<PresetRow, 12> kPresets = {{{nullptr, nullptr, false, false, false},
                                                 {u"Novice", u"Novice1", false, true, true},
                                                 {u"Novice", u"Novice2", true, true, false},
                                                 {u"Novice", u"Novice3", true, true, false},
                                                 {u"Novice", u"Novice4", true, true, false},
                                                 {u"Novice", u"Lester", true, true, false},
                                                 {u"Templar", u"Templar1", true, true, false},
                                                 {u"Templar", u"Templar2", true, true, false},
                                                 {u"Templar", u"Templar3", true, true, false},
                                                 {u"Guru", u"Guru", true, true, false},
                                                 {u"Guru", u"YBerion", true, false, false},
                                                 {u"Guru", u"CorKalom", true, false, false}}};

constexpr LinearColor kTattooColour{0.015996f, 0.035601f, 0.036889f, 1.0f};

std::string num(std::uint64_t v) { return std::to_string(v); }

// Copies the bytes instead of casting the pointer, because packet fields sit at odd offsets such
// as 7 and 27. There is no bounds check, and the bytes are taken in the host's own order.
template <class T>
T le(const std::uint8_t* data, std::size_t at) {
    T v;
    std::memcpy(&v, data + at, sizeof(T));
    return v;
}

std::u16string lower(std::u16string text) { return lowercase_wide(std::move(text)); }

bool contains(std::u16string_view text, std::u16string_view part) { return text.find(part) != std::u16string_view::npos; }

UObject* parent_of(UObject* material) {
    UObject* parent = read_object_property(material, u"Parent");
    return is_live_object(parent) ? parent : nullptr;
}

// Compares the exact class name, so an instance of a derived class does not count as dynamic.
bool is_dynamic_instance(UObject* material) {
    return is_live_object(material) && material->GetClassPrivate()->GetName() == u"MaterialInstanceDynamic";
}

// Tests the material itself and then its parents. The limit of 8 materials ends the walk if the
// parent links form a loop.
bool descends_from_skin_master(UObject* material) {
    UObject* current = material;
    for (int i = 0; i < 8 && is_live_object(current); ++i) {
        if (object_has_asset_path(current, kSkinMasterMaterialPath)) return true;
        current = parent_of(current);
    }
    return false;
}


// A zero handle matches nothing, not even another zero. Serials are compared only when both sides
// have one: index 5 without a serial matches index 5 with serial 12, while serials 11 and 12 on
// index 5 do not match.
bool same_handle(WeakObjectHandle a, WeakObjectHandle b) {
    if (handle_low(a) == 0 || handle_low(a) != handle_low(b)) return false;
    return !handle_has_serial(a) || !handle_has_serial(b) || handle_serial(a) == handle_serial(b);
}

// Gives up the leases on the original and, if there is one, on the recovery copy. It does not
// touch the mesh, so any material that should go back must be written before this call.
void release_slot(CustomizationStateTable& table, const OwnedMaterialSlot& slot) {
    release_rooted_object(table.leases, slot.original, slot.original_lease);
    if (slot.recovery_lease != 0) release_rooted_object(table.leases, slot.recovery, slot.recovery_lease);
}

void log_event(const CustomizationStateTable& table, const std::string& text) {
    write_engine_main_log(std::u16string(text.begin(), text.end()));
    if (table.trace) table.trace(text);
}

// An "event=" line: the main log's copy starts with its own tick; the event log's writer adds its own.
void log_stamped_event(const CustomizationStateTable& table, const std::string& text) {
    const std::string stamped = "tickMs=" + num(Platform::tick_count_ms()) + " " + text;
    write_engine_main_log(std::u16string(stamped.begin(), stamped.end()));
    if (table.trace) table.trace(text);
}

std::string role_name(std::uint8_t role) { return role == 1 ? "head" : "body"; }

// Reports why a slot could not be restored, at most once in 5000 ms per work. The limit is shared
// by all slots of the work: after a line at 10000, another slot's problem at 12000 is dropped, and
// the next line can appear at 15000.
void restore_pending(CustomizationStateTable& table, CustomizationWork& work, const OwnedMaterialSlot& slot, std::string_view reason) {
    const double now = now_ms();
    if (work.next_pending_log_ms > now) return;
    work.next_pending_log_ms = now + 5000;
    UObject* ignored = nullptr;
    // Limits an object name to 256 characters and replaces anything outside printable ASCII with a
    // question mark, so that a name cannot break the log line.
    const auto cut = [](const std::u16string& text) {
        std::string out;
        for (char16_t c : text.substr(0, 256)) out.push_back(c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '?');
        return out;
    };
    const std::string text = "event=customization-restore-pending reason=" + std::string(reason) + " player=" + num(work.player_id) +
                             " role=" + role_name(work.role) + " revision=" + num(work.revision) + " armorSequence=" +
                             num(work.armor_sequence) + " appearanceSequence=" + num(work.appearance_sequence) + " skinSequence=" +
                             num(work.skin_sequence) + " armorIndex=" + num(work.armor_index) + " componentHandle=" +
                             num(work.component.handle) + " assetHandle=" + num(work.mesh_asset.handle) + " midHandle=" +
                             num(slot.working.handle) + " originalHandle=" + num(slot.original.handle) + " recoveryHandle=" +
                             num(slot.recovery.handle) + " recoveryLease=" + num(slot.recovery_lease) + " originalLife=" +
                             num(static_cast<std::uint64_t>(resolve_tracked_object(slot.original, ignored))) + " recoveryLife=" +
                             num(static_cast<std::uint64_t>(resolve_tracked_object(slot.recovery, ignored))) + " slot=" +
                             std::to_string(slot.index) + " lease=" + num(slot.original_lease) + " component=" +
                             cut(work.component.full_name) + " original=" + cut(slot.original.full_name);
    log_stamped_event(table, text);
}

// Starts afresh for a new combination of component, asset and revision. Clearing the attempts and
// the stand-down gives that combination its full number of tries, whatever happened to the one
// before.
void begin_epoch(CustomizationRetryState& retry, WeakObjectHandle component, WeakObjectHandle asset, std::uint32_t revision) {
    retry.observed_component = component;
    retry.observed_asset = asset;
    retry.observed_revision = revision;
    retry.contest_attempts = 0;
    retry.next_retry_ms = 0;
    retry.backoff_delay_ms = 0;
    retry.stood_down = false;
    retry.retry_kind = CustomizationRetryState::kNone;
    retry.status_text.clear();
}

// Drops the pending retry but keeps the observed handles and revision, so the next inspection
// still recognises the same epoch.
void settle(CustomizationRetryState& retry) {
    retry.retry_kind = CustomizationRetryState::kNone;
    retry.contest_attempts = 0;
    retry.next_retry_ms = 0;
    retry.backoff_delay_ms = 0;
    retry.stood_down = false;
}

}  // namespace

// Builds the path from the preset's row and the slot class, 1 for head, 2 for torso and 3 for
// legs. Preset 6 with class 2 gives the texture T_SC_Tattoos_Templar1_Torso_MASK in the Templar
// folder. Preset 1 with class 1 gives an empty path, as that row has no head mask, and so do
// numbers outside the table.
std::u16string tattoo_mask_path(std::uint16_t preset, int slot_class) {
    if (preset == 0 || preset >= kPresets.size() || slot_class < 1 || slot_class > 3) return {};
    const PresetRow& row = kPresets[preset];
    const bool has = slot_class == 1 ? row.head : slot_class == 2 ? row.torso : row.legs;
    if (!has) return {};
    const std::u16string region = slot_class == 1 ? u"Head" : slot_class == 2 ? u"Torso" : u"Legs";
    const std::u16string name = u"T_SC_Tattoos_" + std::u16string(row.name) + u"_" + region + u"_MASK";
    return make_asset_object_path(u"/Game/Assets/Characters/Humans/Tattos/" + std::u16string(row.folder) + u"/", name);
}

// Material parameters take linear colour, so the packet's bytes are converted with the sRGB curve.
// Bytes up to 10 fall on its straight part (10 gives about 0.003); above that the power applies,
// and 128 gives about 0.216 and not 0.5.
float srgb_byte_to_linear(std::uint8_t value) {
    const double c = value / 255.0;
    return static_cast<float>(c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4));
}

// Logs a role's status only when it differs from the last one. Inspections repeat, so a lasting
// problem would otherwise write the same line each time. The stored text is prefixed with the
// role, as in "head-customization-contested".
void match_identity_slot_key(CustomizationStateTable& table, CustomizationEntry& entry, int role, std::u16string_view reason) {
    const std::u16string key = (role == 1 ? u"head-" : u"body-") + std::u16string(reason);
    CustomizationRetryState& retry = entry.retry[role];
    if (retry.status_text == key) return;
    retry.status_text = key;
    log_player_customization(table, entry, key);
}

double schedule_retry_backoff(CustomizationRetryState& retry, std::uint32_t kind, double now) {
    retry.retry_kind = kind;
    if (kind == CustomizationRetryState::kContested) {
        // The counter stops at 41, the first value that sets the stand-down: 40 contested rounds
        // are retried and the next one gives up until the epoch changes or the state is settled.
        if (retry.contest_attempts <= 40) ++retry.contest_attempts;
        retry.stood_down = retry.contest_attempts > 40;
    }
    const double base = kind == CustomizationRetryState::kContested ? 750.0 : 5000.0;
    // Doubles the last delay and keeps it between the base and 15000. Contested retries wait 750,
    // 1500, 3000, 6000, 12000 and then 15000 ms, the others 5000, 10000 and 15000. The delay is
    // shared between kinds, so an incomplete apply after a 750 ms wait gets max(1500, 5000) =
    // 5000.
    double delay = retry.backoff_delay_ms == 0 ? base : retry.backoff_delay_ms * 2;
    delay = std::min(std::max(delay, base), 15000.0);
    retry.backoff_delay_ms = delay;
    retry.next_retry_ms = now + delay;
    return retry.next_retry_ms;
}

// Creates a dynamic material that looks like the source. A source that is itself dynamic cannot
// serve as the parent here, so its parent is used and its parameter overrides are copied over
// afterwards. Any other source becomes the parent directly.
UObject* create_customization_material(UObject* component, UObject* source, std::uint64_t number, std::uint64_t& created) {
    if (!is_live_object(component) || !is_live_object(source)) return nullptr;
    try {
        const bool source_dynamic = is_dynamic_instance(source);
        UObject* parent = source_dynamic ? parent_of(source) : source;
        if (!is_live_object(parent) || is_dynamic_instance(parent)) return nullptr;
        UObject* library = UObjectGlobals::FindObject(nullptr, nullptr, u"/Script/Engine.Default__KismetMaterialLibrary");
        if (!is_live_object(library)) return nullptr;
        auto call = Call::open(library, u"CreateDynamicMaterialInstance", 1, 256, true);
        if (!call) return nullptr;
        const std::string text = std::to_string(number);
        // The caller raises the number before each creation, which keeps the requested object
        // names distinct.
        const std::u16string name = u"VekMP_Customization_" + std::u16string(text.begin(), text.end());
        if (!call->put_object(u"WorldContextObject", component) || !call->put_object(u"Parent", parent) ||
            !call->put_name(u"OptionalName", name) || !call->put_value<std::uint8_t>(u"CreationFlags", 1) || !call->slot(u"ReturnValue", 8) ||
            !call->run())
            return nullptr;
        UObject* result = call->get<UObject*>(u"ReturnValue").value_or(nullptr);
        // Accepts the result only if it is a dynamic instance with exactly the requested parent.
        if (!is_dynamic_instance(result) || parent_of(result) != parent) return nullptr;
        // Counted before the overrides are copied, so the log also includes a material that was
        // created but then given up.
        ++created;
        if (source_dynamic) {
            auto copy = Call::open(result, u"CopyParameterOverrides", 1, 128);
            if (!copy || !copy->put_object(u"MaterialInstance", source) || !copy->run()) return nullptr;
        }
        return result;
    } catch (...) {
        return nullptr;
    }
}

// The two layers mean different things: nullopt is a failed read, while a null pointer inside the
// optional is a slot that was read and has no material. Callers must test both.
std::optional<UObject*> get_slot_material(UObject* component, std::int32_t index) {
    if (index < 0 || index > 255) return std::nullopt;
    try {
        auto call = Call::open(component, u"GetMaterial", 1, 128);
        if (!call || !call->put_value<std::int32_t>(u"ElementIndex", index) || !call->slot(u"ReturnValue", 8) || !call->run())
            return std::nullopt;
        return call->get<UObject*>(u"ReturnValue").value_or(nullptr);
    } catch (...) {
        return std::nullopt;
    }
}

// Null is allowed and is how read_override_materials clears a slot. A dead material is refused.
// True says only that the call ran, so callers that depend on the result read the slot again.
bool set_slot_material(UObject* component, std::int32_t index, UObject* material) {
    if (index < 0 || index > 255 || (material != nullptr && !is_live_object(material))) return false;
    try {
        auto call = Call::open(component, u"SetMaterial", 1, 128);
        return call && call->put_value<std::int32_t>(u"ElementIndex", index) && call->put_object(u"Material", material) && call->run();
    } catch (...) {
        return false;
    }
}

// Writes the colour, reads it back and accepts a difference of up to 0.0001 per channel. The
// separate finite test is needed because a comparison with NaN is false and would let it through.
bool set_vector_parameter_verified(UObject* material, std::u16string_view name, const LinearColor& value) {
    if (!call_set_vector_parameter(material, name, value)) return false;
    const auto back = call_get_vector_parameter(material, name);
    if (!back) return false;
    const float written[4] = {value.r, value.g, value.b, value.a};
    const float read[4] = {back->r, back->g, back->b, back->a};
    for (int i = 0; i < 4; ++i)
        if (!std::isfinite(read[i]) || std::fabs(read[i] - written[i]) > 1e-4f) return false;
    return true;
}

bool set_scalar_parameter_verified(UObject* material, std::u16string_view name, float value) {
    if (!std::isfinite(value) || !call_set_scalar_parameter(material, name, value)) return false;
    const auto back = call_get_scalar_parameter(material, u"K2_GetScalarParameterValue", name);
    return back && std::isfinite(*back) && std::fabs(*back - value) <= 1e-4f;
}

int classify_customization_slot(std::u16string_view slot_name, UObject* material) {
    if (!is_live_object(material)) return 0;
    const std::u16string key = lower(std::u16string(slot_name) + u" " + material->GetName());
    // The excluded words must be tested first, since some contain accepted ones: "armor" contains
    // "arm" and would otherwise be taken for skin of class 2. Slot name and material name are
    // joined, so an excluded word in either one rules the slot out.
    for (std::u16string_view excluded : {u"eye", u"hair", u"brow", u"lash", u"teeth", u"tongue", u"beard", u"armor", u"cloth", u"boot", u"pant"})
        if (contains(key, excluded)) return 0;
    int slot_class = 0;
    // The first match wins, so a key with both "head" and "body" is class 1.
    if (contains(key, u"head") || contains(key, u"face")) {
        slot_class = 1;
    } else if (contains(key, u"torso") || contains(key, u"body") || contains(key, u"arm") || contains(key, u"hand")) {
        slot_class = 2;
    } else if (contains(key, u"leg")) {
        slot_class = 3;
    }
    // A fitting name is not enough: the material must also lead back to the skin master, because
    // the parameters written later are looked up by name. The parent walk comes last, so it runs
    // only for slots that passed the name test.
    return slot_class != 0 && descends_from_skin_master(material) ? slot_class : 0;
}

// Looks for the tattoo switch from the material upwards through its parents, and the first
// override found decides. Reaching the skin master without one answers false. nullopt means the
// chain or the layout could not be read, and the caller then retries the slot instead of calling
// tattoos unsupported.
std::optional<bool> read_tattoo_static_switches(UObject* material) {
    try {
        const char16_t* structs[] = {u"/Script/Engine.StaticParameterSetRuntimeData", u"/Script/Engine.StaticSwitchParameter",
                                     u"/Script/Engine.StaticParameterBase", u"/Script/Engine.MaterialParameterInfo"};
        UScriptStruct* found[4] = {};
        for (int i = 0; i < 4; ++i) {
            found[i] = static_cast<UScriptStruct*>(UObjectGlobals::FindObject(nullptr, nullptr, structs[i]));
            if (!is_live_object(found[i])) return std::nullopt;
        }
        UScriptStruct* runtime_struct = found[0];
        UScriptStruct* switch_struct = found[1];
        UScriptStruct* info_struct = found[3];
        auto* switches = CastField<FArrayProperty>(runtime_struct->FindPropertyByNameInChain(FName(u"StaticSwitchParameters", FNAME_Find)));
        auto* info = CastField<FStructProperty>(switch_struct->FindPropertyByNameInChain(FName(u"ParameterInfo", FNAME_Find)));
        auto* override_flag = CastField<FBoolProperty>(switch_struct->FindPropertyByNameInChain(FName(u"bOverride", FNAME_Find)));
        auto* value = CastField<FBoolProperty>(switch_struct->FindPropertyByNameInChain(FName(u"Value", FNAME_Find)));
        auto* name = info_struct->FindPropertyByNameInChain(FName(u"Name", FNAME_Find));
        // The layout is checked in full before any raw memory is read. Entry names are read
        // directly as FName, which is why the name property must be exactly 8 bytes wide.
        if (switches == nullptr || info == nullptr || override_flag == nullptr || value == nullptr || name == nullptr ||
            CastField<FNameProperty>(name) == nullptr || name->GetSize() != 8 || CastField<FStructProperty>(switches->GetInner()) == nullptr)
            return std::nullopt;
        const FName wanted(u"Add Tatto", FNAME_Find);
        UObject* current = material;
        for (int i = 0; i < 8; ++i) {
            if (!is_live_object(current)) return std::nullopt;
            if (object_has_asset_path(current, kSkinMasterMaterialPath)) return false;
            auto* runtime = CastField<FStructProperty>(current->GetClassPrivate()->FindPropertyByNameInChain(FName(u"StaticParametersRuntime", FNAME_Find)));
            // The array offset was taken from this very struct, so it may be applied only to a
            // property of the same struct type.
            if (runtime != nullptr && runtime->GetStruct() == runtime_struct) {
                const auto* array = reinterpret_cast<const FScriptArray*>(static_cast<const std::uint8_t*>(runtime->ContainerPtrToValuePtr<void>(current)) +
                                                                          switches->GetOffset_Internal());
                if (array->Num() < 0 || array->Num() > 512) return std::nullopt;
                const int32 stride = switch_struct->GetPropertiesSize();
                for (int32 e = 0; e < array->Num(); ++e) {
                    // Elements lie one struct size apart, so with a stride of 24 element 3 starts
                    // at byte 72. The name's address then adds the offset of the parameter info
                    // and that of the name inside it.
                    const auto* element = static_cast<const std::uint8_t*>(array->GetData()) + static_cast<std::size_t>(e) * static_cast<std::size_t>(stride);
                    const auto* entry_name = reinterpret_cast<const FName*>(element + info->GetOffset_Internal() + name->GetOffset_Internal());
                    // An entry whose override flag is off does not decide anything, and the search
                    // goes on through the array and then the parent.
                    if (entry_name->Equals(wanted) && override_flag->GetPropertyValue(element + override_flag->GetOffset_Internal()))
                        return value->GetPropertyValue(element + value->GetOffset_Internal());
                }
            }
            current = read_object_property(current, u"Parent");
        }
        return std::nullopt;
    } catch (...) {
        return std::nullopt;
    }
}

// Stays silent when no material was created and no slot was written, so inspections that change
// nothing leave no line.
void log_customization_material_work(const CustomizationStateTable& table, const CustomizationWork& work, std::u16string_view reason,
                                     std::uint32_t created, std::uint32_t publish_calls, std::uint32_t published,
                                     std::uint32_t restore_calls, std::uint32_t restored) {
    if (created == 0 && publish_calls == 0 && restore_calls == 0) return;
    std::string why;
    for (char16_t c : reason) why.push_back(static_cast<char>(c));
    const std::string text = "event=customization-material-work player=" + num(work.player_id) + " role=" + role_name(work.role) +
                             " revision=" + num(work.revision) + " reason=" + why + " created=" + num(created) + " publishCalls=" +
                             num(publish_calls) + " published=" + num(published) + " restoreCalls=" + num(restore_calls) +
                             " restored=" + num(restored);
    log_stamped_event(table, text);
}

// Clears the component's material overrides and then empties the array. The counters describe
// partial work: if the third of five slots fails, found is 5, cleared is 2 and succeeded stays
// false. A missing array property leaves array_found false.
OverrideClearResult read_override_materials(UObject* component) {
    OverrideClearResult result;
    if (!is_live_object(component)) return result;
    try {
        auto* property = CastField<FArrayProperty>(component->GetClassPrivate()->FindPropertyByNameInChain(FName(u"OverrideMaterials", FNAME_Find)));
        if (property == nullptr) return result;
        result.array_found = true;
        auto* array = property->ContainerPtrToValuePtr<FScriptArray>(component);
        result.found = array->Num();
        if (array->Num() < 0 || array->Num() > 256) return result;
        for (std::int32_t i = 0; i < result.found; ++i) {
            // Each slot is cleared through the engine's own call while the array still has its
            // entries. Shrinking the array first would drop the pointers without the component
            // hearing of it.
            if (!set_slot_material(component, i, nullptr)) return result;
            ++result.cleared;
        }
        array->ArrayNum = 0;
        result.succeeded = resize_pointer_array(*array, 0) && array->Num() == 0;
    } catch (...) {
        result.succeeded = false;
    }
    return result;
}

void log_customization_restore_pending(CustomizationStateTable& table, CustomizationWork& work, std::string_view reason) {
    if (!work.slots.empty()) restore_pending(table, work, work.slots.front(), reason);
}

// Gives slots back to their original materials and answers true when nothing is left to restore.
// With only_unpublished set, published slots stay installed and recorded, and the work itself is
// kept. On false the unsettled slots and their leases stay in the work, so the call can be
// repeated.
bool retire_customization_ownership(CustomizationStateTable& table, CustomizationWork& work, bool only_unpublished) {
    if (work.slots.empty()) {
        if (!only_unpublished) work.clear();
        return true;
    }
    UObject* component = nullptr;
    const int status = resolve_tracked_object(work.component, component);
    // The component is gone for good, so there is no mesh to write to. Only the leases need
    // releasing, and that counts as success.
    if (status == 2) {
        log_event(table, "customization ownership retired player=" + num(work.player_id) + " role=" + role_name(work.role) +
                             " reason=component-retired slots=" + num(work.slots.size()));
        for (const auto& slot : work.slots) release_slot(table, slot);
        work.clear();
        return true;
    }
    // Anything but a confirmed live component leaves the question open. Releasing the leases now
    // could lose the originals of a mesh that still exists, so the slots are kept.
    if (status != 1) {
        restore_pending(table, work, work.slots.front(), "component-lifetime-readback-unavailable");
        return false;
    }
    push_crash_breadcrumb("customization-restore-inspect", component, static_cast<UObject*>(nullptr), 0);
    // Every exit from here on closes the inspection.
    struct CloseInspection {
        UObject* component;
        ~CloseInspection() { push_crash_breadcrumb("returned", component, static_cast<UObject*>(nullptr), 0); }
    } close_inspection{component};
    const ObjectRef asset = make_verified_object_ref(get_skinned_asset(component));
    if (asset.handle == 0) {
        restore_pending(table, work, work.slots.front(), "mesh-asset-readback-unavailable");
        return false;
    }
    // On another mesh asset the recorded slot numbers no longer refer to the same surfaces.
    // Writing the old originals would put them on the wrong parts, so the slots are released
    // without a write. Both name and handle must agree for the asset to count as the same.
    if (asset.full_name != work.mesh_asset.full_name || !same_handle(asset.handle, work.mesh_asset.handle)) {
        log_stamped_event(table, "event=customization-ownership-retired player=" + num(work.player_id) + " role=" + role_name(work.role) +
                             " reason=mesh-asset-replaced slots=" + num(work.slots.size()) + " componentHandle=" + num(work.component.handle) +
                             " oldAssetHandle=" + num(work.mesh_asset.handle) + " newAssetHandle=" + num(asset.handle) +
                             " armorSequence=" + num(work.armor_sequence));
        for (const auto& slot : work.slots) release_slot(table, slot);
        work.clear();
        return true;
    }
    const auto count = get_num_materials(component);
    // A count outside 1 to 256 is taken as a mesh that cannot be judged right now. Without this
    // stop a count of 0 would make every slot index look out of range, and the loop below would
    // release the slots unrestored.
    const char* count_problem = !count ? "material-count-readback-unavailable"
                                : *count == 0 ? "live-material-count-zero"
                                : *count < 0 ? "live-material-count-negative"
                                : *count > 256 ? "live-material-count-over-limit"
                                               : nullptr;
    if (count_problem != nullptr) {
        restore_pending(table, work, work.slots.front(), count_problem);
        return false;
    }
    std::uint32_t writes = 0, restored = 0, from_snapshot = 0;
    bool all_restored = true;
    std::vector<OwnedMaterialSlot> kept;
    for (OwnedMaterialSlot& slot : work.slots) {
        // A published slot that is to stay is carried over without affecting the result.
        if (only_unpublished && slot.published) {
            kept.push_back(slot);
            continue;
        }
        // The mesh has fewer slots than when this one was recorded, so there is nowhere to write
        // the original. With a count of 4, index 4 is dropped and index 3 is still handled.
        if (slot.index < 0 || slot.index >= *count) {
            write_engine_main_log(u"customization: slot index " + std::u16string(u"") +
                                  [&] {
                                      const std::string t = std::to_string(slot.index) + " is outside the live mesh material count " +
                                                            std::to_string(*count) + "; dropping it unwritten";
                                      return std::u16string(t.begin(), t.end());
                                  }());
            release_slot(table, slot);
            continue;
        }
        UObject* installed = resolve_tracked_object_or_null(slot.working);
        const auto current = get_slot_material(component, slot.index);
        if (!current) {
            restore_pending(table, work, slot, "current-material-readback-unavailable");
            all_restored = false;
            kept.push_back(slot);
            continue;
        }
        bool is_installed = installed != nullptr && *current == installed;
        // The working material no longer resolves, yet the slot shows something. Comparing
        // pointers is not possible, so name and handle decide whether that is still the recorded
        // working material.
        if (installed == nullptr && *current != nullptr) {
            const ObjectRef now_ref = make_verified_object_ref(*current);
            if (now_ref.handle == 0) {
                restore_pending(table, work, slot, "current-material-identity-unavailable");
                all_restored = false;
                kept.push_back(slot);
                continue;
            }
            is_installed = now_ref.full_name == slot.working.full_name && same_handle(now_ref.handle, slot.working.handle);
        }
        // Something else has replaced the working material, or the slot is empty. Writing the
        // original now would overwrite that newer choice, so only the leases are released.
        if (!is_installed) {
            release_slot(table, slot);
            continue;
        }
        UObject* original = resolve_tracked_object_or_null(slot.original);
        UObject* recovery = slot.recovery_lease != 0 ? resolve_tracked_object_or_null(slot.recovery) : nullptr;
        // The original itself is preferred. The recovery copy made from it stands in only if the
        // original no longer resolves.
        UObject* write = original != nullptr ? original : recovery;
        bool called = false;
        std::optional<UObject*> readback;
        if (write != nullptr) {
            push_crash_breadcrumb("customization-restore-material", component, write, 0);
            ++writes;
            called = set_slot_material(component, slot.index, write);
            push_crash_breadcrumb("returned", component, write, 0);
            if (called) readback = get_slot_material(component, slot.index);
        }
        // Success needs proof on the mesh: the slot must now show the written material and must
        // have changed from what it showed before. A call that merely returned true is not enough
        // to release the leases.
        if (readback && *readback != *current && *readback == write) {
            ++restored;
            if (write == recovery && original == nullptr) ++from_snapshot;
            release_slot(table, slot);
            continue;
        }
        all_restored = false;
        kept.push_back(slot);
        restore_pending(table, work, slot,
                        write == nullptr  ? "original-material-unavailable"
                        : !called         ? "material-restore-write-failed"
                        : !readback       ? "restored-material-readback-unavailable"
                        : *readback == *current ? "owned-material-still-installed"
                                                : "restored-material-mismatch");
    }
    work.slots = std::move(kept);
    log_customization_material_work(table, work, only_unpublished ? u"retry-unconfigured-slot" : u"release-owned-slots", 0, 0, 0, writes,
                                    restored);
    if (from_snapshot != 0)
        log_stamped_event(table, "event=customization-material-recovery player=" + num(work.player_id) + " role=" + role_name(work.role) +
                             " revision=" + num(work.revision) + " restoredFromSnapshot=" + num(from_snapshot));
    // The work's component, asset and revision are forgotten only after a full, successful
    // release. Otherwise they are needed to find the same mesh again.
    if (all_restored && !only_unpublished) work.clear();
    return all_restored;
}

// Brings one role of a player in line with the packet. True means that nothing is left to do for
// now; false means waiting, failed or stood down, with the retry state saying when to try again.
// The steps are: identify the mesh, check what is already published, decide whether an attempt is
// due, release outdated slots and publish missing ones.
bool inspect_player_customization(CustomizationStateTable& table, CustomizationEntry& entry, int role, UObject* actor, UObject* component) {
    CustomizationWork& work = entry.work[role];
    CustomizationRetryState& retry = entry.retry[role];
    const std::uint8_t* packet = entry.packet.data();
    const std::uint32_t revision = entry.revision();
    const std::uint8_t flags = packet[23];
    const std::uint32_t player = le<std::uint32_t>(packet, 7);
    const auto status = [&](std::u16string_view reason) {
        match_identity_slot_key(table, entry, role, reason);
        return false;
    };
    ObjectRef component_ref = make_verified_object_ref(component);
    if (component != nullptr && component_ref.handle == 0) return status(u"customization-component-unreadable");
    // Without a component owned by this actor, the old work is given back. A body is required
    // whenever customization is on, so its absence is reported and answers false. A missing head
    // is acceptable, and the result is then just whether its old slots could be released.
    if (component == nullptr || !is_live_object(actor) || component->GetOuterPrivate() != actor) {
        const bool given_back = retire_customization_ownership(table, work, false);
        if (role == 0 && flags != 0) {
            log_player_customization(table, entry, u"player-body-not-ready");
            return false;
        }
        return given_back;
    }
    UObject* asset = get_skinned_asset(component);
    if (!is_live_object(asset)) return status(u"customization-asset-unreadable");
    push_crash_breadcrumb("customization-inspect", component, asset, 0);
    const double now = now_ms();
    const ObjectRef asset_ref = make_verified_object_ref(asset);
    const bool names_changed = component_ref.full_name != retry.observed_component_name || asset_ref.full_name != retry.observed_asset_name;
    bool new_epoch = false;
    if (component_ref.handle != 0 && asset_ref.handle != 0) {
        // Same names, matching handles and the same revision mean the epoch goes on and its retry
        // delays still apply. Any difference starts a new epoch, which may act at once. Nothing is
        // decided if one of the two handles is zero.
        if (!names_changed && same_handle(component_ref.handle, retry.observed_component) && same_handle(asset_ref.handle, retry.observed_asset) &&
            revision == retry.observed_revision) {
            // A handle observed without a serial matches on its index alone. Storing the newer one
            // makes later comparisons stricter as soon as a serial exists.
            if (!handle_has_serial(retry.observed_component)) retry.observed_component = component_ref.handle;
            if (!handle_has_serial(retry.observed_asset)) retry.observed_asset = asset_ref.handle;
        } else {
            begin_epoch(retry, component_ref.handle, asset_ref.handle, revision);
            new_epoch = true;
        }
    }
    retry.observed_component_name = component_ref.full_name;
    retry.observed_asset_name = asset_ref.full_name;

    UObject* work_component = nullptr;
    UObject* work_asset = nullptr;
    // The recorded work counts only if it was made for this very component, mesh asset and
    // revision. Otherwise its slots are not checked but released in full further down.
    const bool matches = resolve_tracked_object(work.component, work_component) == 1 && work_component == component &&
                         resolve_tracked_object(work.mesh_asset, work_asset) == 1 && work_asset == asset && work.revision == revision;
    bool contested = false;
    if (matches) {
        for (const OwnedMaterialSlot& slot : work.slots) {
            if (!slot.published) continue;
            const auto current = get_slot_material(component, slot.index);
            if (!current) return status(u"customization-material-unreadable");
            // An empty slot where a working material was published means that something else
            // changed it, which counts as contested just like a foreign material.
            if (*current == nullptr) {
                contested = true;
                continue;
            }
            const ObjectRef current_ref = make_verified_object_ref(*current);
            if (current_ref.handle == 0) return status(u"customization-material-unreadable");
            if (current_ref.full_name != slot.working.full_name || !same_handle(current_ref.handle, slot.working.handle)) contested = true;
        }
        if (!contested && !work.incomplete && !work.no_verified_slots) {
            settle(retry);
            retry.status_text.clear();
            return true;
        }
    }
    // An attempt is made when defaults are wanted, when the epoch is new, or when the retry time
    // has come and the role has not stood down. Going back to defaults must not wait, so a zero
    // flags byte passes even after a stand-down.
    if (!(flags == 0 || new_epoch || (!retry.stood_down && now >= retry.next_retry_ms)))
        return status(retry.stood_down ? u"customization-stood-down" : u"customization-retry-wait");
    if (contested) {
        schedule_retry_backoff(retry, CustomizationRetryState::kContested, now);
        match_identity_slot_key(table, entry, role, retry.stood_down ? u"customization-stood-down" : u"customization-contested");
        // After too many contested rounds the mesh is left as it is, so that two writers do not
        // keep replacing each other's materials.
        if (retry.stood_down && flags != 0) return false;
    }
    std::u16string_view mode;
    if (matches && !contested && flags != 0) {
        mode = u"complete-missing-slots";
        // The recorded work still fits and only some slots are missing. Slots already published
        // keep their materials, and only leftovers of failed attempts are cleaned up before the
        // slot loop tries again.
        if (!retire_customization_ownership(table, work, true)) {
            schedule_retry_backoff(retry, CustomizationRetryState::kApplyIncomplete, now);
            return false;
        }
    } else {
        mode = u"apply-current-epoch";
        if (!retire_customization_ownership(table, work, false)) {
            // A contested pass has scheduled its retry above. Scheduling a second time in the same
            // pass would double the delay again and replace the kind.
            if (!contested) schedule_retry_backoff(retry, CustomizationRetryState::kOwnershipNotReleased, now);
            return false;
        }
    }
    // With no customization wanted, releasing the slots was the whole task.
    if (flags == 0) {
        settle(retry);
        return true;
    }
    const auto count = get_num_materials(component);
    const auto names = get_material_slot_names(component);
    // The loop below indexes the names with the slot number, so there must be at least as many
    // names as materials.
    if (!count || *count < 1 || *count > 256 || !names || static_cast<std::int32_t>(names->size()) < *count) {
        if (!contested) schedule_retry_backoff(retry, CustomizationRetryState::kOwnershipNotReleased, now);
        return status(u"customization-material-layout-unreadable");
    }
    // A fresh work for this epoch (slots kept from "complete-missing-slots" stay).
    work.component = component_ref;
    work.mesh_asset = asset_ref;
    work.revision = revision;
    work.player_id = player;
    work.role = static_cast<std::uint8_t>(role);
    work.incomplete = false;
    work.no_verified_slots = false;
    work.tattoo_unsupported = false;
    const bool skin_on = (flags & 1u) != 0;
    const bool tattoo_on = (flags & 2u) != 0;
    const std::uint16_t preset = le<std::uint16_t>(packet, 27);
    std::uint32_t seen = 0, created = 0, publish_calls = 0, published = 0, restore_calls = 0, restored = 0;
    const auto slot_line = [&](std::u16string_view stage) { log_player_customization(table, entry, stage); };
    for (std::int32_t i = 0; i < *count; ++i) {
        // These slots were kept from an earlier attempt. They count as seen, so that a mesh whose
        // skin slots are all published is not reported as having none.
        if (std::any_of(work.slots.begin(), work.slots.end(), [&](const OwnedMaterialSlot& s) { return s.index == i && s.published; })) {
            ++seen;
            continue;
        }
        const auto original_read = get_slot_material(component, i);
        if (!original_read) {
            work.incomplete = true;
            continue;
        }
        UObject* original = *original_read;
        if (original == nullptr) continue;
        const int slot_class = classify_customization_slot((*names)[static_cast<std::size_t>(i)], original);
        // The head mesh takes only head slots, while the body mesh takes head, torso and leg slots
        // alike.
        if (slot_class == 0 || (role == 1 && slot_class != 1)) continue;
        ++seen;
        const std::u16string mask = tattoo_mask_path(tattoo_on ? preset : 0, slot_class);
        bool switch_on = true;
        // The switch matters only where a mask would be shown. A region without a mask gets the
        // black texture at zero intensity below, so its slot is not held up by an unreadable
        // switch.
        if (tattoo_on && !mask.empty()) {
            const auto sw = read_tattoo_static_switches(original);
            if (!sw) {
                work.incomplete = true;
                slot_line(u"tattoo-static-permutation-unreadable");
                continue;
            }
            switch_on = *sw;
        }
        if (tattoo_on && !switch_on) {
            work.tattoo_unsupported = true;
            slot_line(u"tattoo-static-permutation-unsupported");
            // Skin colour does not depend on the tattoo switch, so the slot goes on if that is
            // wanted. With only a tattoo requested there is nothing to publish here.
            if (!skin_on) continue;
        }
        const bool tattoo_here = tattoo_on && switch_on;
        UObject* texture = nullptr;
        if (tattoo_here) {
            const std::u16string path = mask.empty() ? std::u16string(kBlackTexturePath) : mask;
            texture = load_soft_object_path(path);
            if (!is_live_object(texture) || !object_has_asset_path(texture, path) || texture->GetClassPrivate()->GetName() != u"Texture2D") {
                work.incomplete = true;
                slot_line(u"tattoo-texture-not-ready");
                continue;
            }
        }
        OwnedMaterialSlot slot;
        slot.index = i;
        slot.original = make_verified_object_ref(original);
        // Once the working material is installed, the mesh may hold the last reference to the
        // original no longer. The lease keeps it alive until it is written back.
        slot.original_lease = retain_rooted_object(table.leases, original);
        if (slot.original_lease == 0) {
            work.incomplete = true;
            continue;
        }
        std::uint64_t made = 0;
        // Takes an untouched copy of the original's look before anything is changed; a restore
        // falls back on it if the original is lost. Without a leased copy the slot is not
        // customized in this pass, and the original's lease is returned.
        UObject* recovery = create_customization_material(component, original, ++table.created_materials, made);
        slot.recovery = make_verified_object_ref(recovery);
        if (recovery != nullptr && slot.recovery.handle != 0) slot.recovery_lease = retain_rooted_object(table.leases, recovery);
        created += static_cast<std::uint32_t>(made);
        if (slot.recovery_lease == 0) {
            release_rooted_object(table.leases, slot.original, slot.original_lease);
            work.incomplete = true;
            slot_line(u"pristine-material-snapshot-pending");
            continue;
        }
        push_crash_breadcrumb("customization-create-mid", component, original, 0);
        made = 0;
        UObject* working = create_customization_material(component, original, ++table.created_materials, made);
        created += static_cast<std::uint32_t>(made);
        push_crash_breadcrumb("returned", component, working, 0);
        bool ok = is_live_object(working);
        if (ok && skin_on) {
            // The packet has only three colour bytes, so the alpha already in the material is read
            // first and written back unchanged.
            const auto current = call_get_vector_parameter(working, u"Change Diffuse color");
            ok = current && std::isfinite(current->a) &&
                 set_vector_parameter_verified(working, u"Change Diffuse color",
                                               {srgb_byte_to_linear(packet[24]), srgb_byte_to_linear(packet[25]), srgb_byte_to_linear(packet[26]),
                                                current->a});
        }
        if (ok && tattoo_here) {
            // A region without a mask still has its tattoo parameters written, with both
            // intensities at 0, so that no earlier tattoo on the source shows through.
            const float intensity = mask.empty() ? 0.0f : 0.8f;
            const float normal = mask.empty() ? 0.0f : 1.0f;
            // The texture comes first, and the chain stops at the first value that does not read
            // back as written. The working material is not on the mesh yet, so a failure here is
            // not visible.
            ok = call_set_texture_parameter(working, u"Tatto Map", texture) && call_get_texture_parameter(working, u"Tatto Map") == texture &&
                 set_vector_parameter_verified(working, u"Tatto Color", kTattooColour) &&
                 set_scalar_parameter_verified(working, u"Tatto Color Intensity", intensity) &&
                 set_scalar_parameter_verified(working, u"Tatto Normal Intensity", normal) &&
                 set_scalar_parameter_verified(working, u"Tatto Subsurface Opcaity Multiplier", 1.0f);
        }
        slot.working = make_verified_object_ref(working);
        if (ok) {
            const auto before = get_slot_material(component, i);
            // Looks once more just before publishing, because the steps above call into the
            // engine. If the slot was read and shows another material, or the component has
            // changed its mesh, publishing would overwrite something newer.
            ok = slot.working.handle != 0 && resolve_tracked_object_or_null(slot.working) == working && (!before || *before == original) &&
                 get_skinned_asset(component) == asset;
            if (ok) {
                push_crash_breadcrumb("customization-publish-material", component, working, 0);
                ++publish_calls;
                const auto after = set_slot_material(component, i, working) ? get_slot_material(component, i) : std::nullopt;
                ok = after && *after == working;
            }
            if (ok) {
                // Marked and recorded only after the slot was read back with the working material
                // in it.
                slot.published = true;
                work.slots.push_back(slot);
                ++published;
                continue;
            }
        }
        // The slot could not be published: roll it back where it shows the working material.
        const auto now_there = get_slot_material(component, i);
        if (working == nullptr) {
            release_slot(table, slot);
        } else {
            // Only a slot that really shows the working material is written back. If publishing
            // failed before reaching the mesh, it still has its own material and needs no call.
            if (now_there && *now_there == working) {
                push_crash_breadcrumb("customization-rollback-material", component, original, 0);
                ++restore_calls;
                if (set_slot_material(component, i, original)) {
                    const auto back = get_slot_material(component, i);
                    if (back && *back == original) ++restored;
                }
            }
            const auto verified = get_slot_material(component, i);
            // Once the slot is known to show something else, the leases can go. If it still shows
            // the working material or cannot be read, the slot is recorded as unpublished, and the
            // next attempt's cleanup tries the restore again.
            if (slot.working.handle == 0 || (verified && *verified != working)) {
                release_slot(table, slot);
            } else {
                slot.published = false;
                work.slots.push_back(slot);
            }
        }
        work.incomplete = true;
        slot_line(u"private-material-apply-readback-failed");
    }
    if (seen == 0) {
        // Finding no skin slot counts as unfinished and not as success, because the mesh may get
        // its proper materials later. The role is therefore tried again after a delay.
        work.no_verified_slots = true;
        log_player_customization(table, entry, u"no-verified-skin-slots");
    }
    log_customization_material_work(table, work, mode, created, publish_calls, published, restore_calls, restored);
    if (work.incomplete || work.no_verified_slots) {
        if (!contested) schedule_retry_backoff(retry, CustomizationRetryState::kApplyIncomplete, now);
        return false;
    }
    return true;
}

// Runs the inspections that are due for one player, body first and then head, and logs the overall
// state once both have succeeded. It does nothing for unknown or retired players. Although its
// name speaks of defaults, it is also the path by which customization is applied.
void restore_customization_defaults(CustomizationStateTable& table, std::uint32_t player_id, UObject* actor, UObject* body, UObject* head,
                                    double now, bool body_busy, bool head_busy) {
    auto it = table.entries.find(player_id);
    if (it == table.entries.end() || it->second.retired) return;
    CustomizationEntry& entry = it->second;
    UObject* components[2] = {body, head};
    const bool busy[2] = {body_busy, head_busy};
    bool* results[2] = {&entry.body_result, &entry.head_result};
    for (int role = 0; role < 2; ++role) {
        if (busy[role]) {
            // A busy role is not touched, only noted. On the first call after that it is marked
            // dirty, so it is inspected at once instead of waiting for its next turn.
            entry.role_deferred[role] = true;
            continue;
        }
        if (entry.role_deferred[role]) {
            entry.role_deferred[role] = false;
            entry.role_dirty[role] = true;
        }
        if (entry.role_dirty[role] || now >= entry.next_inspection_ms[role]) {
            entry.role_dirty[role] = false;
            // Sets the next routine check 750 ms ahead before inspecting. An inspection at 1000 is
            // repeated at 1750 unless the role becomes dirty earlier; the longer retry delays are
            // applied inside the inspection itself.
            entry.next_inspection_ms[role] = now + 750;
            *results[role] = inspect_player_customization(table, entry, role, actor, components[role]);
        }
    }
    // The stored results may come from earlier calls, so body and head need not have been
    // inspected in the same one. Both must be true before an overall state is logged.
    if (body_busy || head_busy || !entry.body_result || !entry.head_result) return;
    for (const CustomizationWork& work : entry.work)
        if (work.incomplete || work.no_verified_slots) return;
    const std::uint8_t flags = entry.packet[23];
    log_player_customization(table, entry,
                             flags == 0 ? u"native-defaults-restored"
                             : entry.work[0].tattoo_unsupported || entry.work[1].tattoo_unsupported ? u"partially-applied-unsupported-tattoo"
                                                                                                    : u"applied");
}

// Releases both roles and forgets the player once nothing is left to restore. The two calls stand
// on separate lines so that the head is released even if the body fails.
void retire_player_customization(CustomizationStateTable& table, std::uint32_t player_id) {
    auto it = table.entries.find(player_id);
    if (it == table.entries.end()) return;
    CustomizationEntry& entry = it->second;
    const bool body = retire_customization_ownership(table, entry.work[0], false);
    const bool head = retire_customization_ownership(table, entry.work[1], false);
    if (body && head) {
        table.entries.erase(it);
        return;
    }
    // Slots are still unsettled, so the entry and its leases must stay. Zero flags mean that no
    // customization is wanted any more, and the retired mark makes restore_customization_defaults
    // pass over the entry; a later retire call can finish the release.
    std::memset(entry.packet.data() + 11, 0, 4);
    entry.packet[23] = 0;
    entry.retired = true;
    entry.role_dirty[0] = entry.role_dirty[1] = true;
}

// Releases the work of all players and resets their timers and results, so that the next pass
// inspects each role at once. With forget set, entries without remaining slots are erased, and the
// others are kept as retired with zero flags. Without it, entries keep their packet and can be
// applied again.
void retire_all_customization_ownership(CustomizationStateTable& table, bool forget) {
    for (auto it = table.entries.begin(); it != table.entries.end();) {
        CustomizationEntry& entry = it->second;
        retire_customization_ownership(table, entry.work[0], false);
        retire_customization_ownership(table, entry.work[1], false);
        entry.role_dirty[0] = entry.role_dirty[1] = true;
        entry.role_deferred[0] = entry.role_deferred[1] = false;
        entry.next_inspection_ms[0] = entry.next_inspection_ms[1] = 0;
        entry.body_result = entry.head_result = false;
        entry.status.clear();
        entry.publication_status.clear();
        if (forget && entry.work[0].slots.empty() && entry.work[1].slots.empty()) {
            // Erasing invalidates the current iterator, so the loop continues from the one
            // returned and skips the increment at its end.
            it = table.entries.erase(it);
            continue;
        }
        if (forget) {
            std::memset(entry.packet.data() + 11, 0, 4);
            entry.packet[23] = 0;
            entry.retired = true;
        }
        ++it;
    }
}

}  // namespace VekMP
