/*
 * Turns the state of a character mesh component into diagnostic text: a JSON audit of one
 * component, and a plain report that lists the material slots of a body and a head side by side.
 * Both read through property lookups and getter calls, and an unreadable value becomes null, an
 * empty string, -1 or a placeholder, so a partly broken component still gives output. The audit
 * keeps no state between calls. The report passes through a process-wide list of keys under a
 * mutex, which stops the same situation from being logged on each attempt.
 */
#include "mod/identity/mesh_dump.hpp"

#include <algorithm>
#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>

#include "mod/engine/engine_log_text.hpp"
#include "mod/engine/engine_objects.hpp"
#include "mod/engine/engine_properties.hpp"
#include "mod/engine/engine_wrappers.hpp"
#include "mod/identity/mesh_sections.hpp"
#include "modhost/unreal.hpp"
#include "protocol/utf8.hpp"

namespace VekMP {

using RC::Unreal::UObject;

namespace {

std::string to_utf8(std::u16string_view text) { return encode_utf16_as_utf8(text); }

// A null or dead object gives an empty string rather than JSON null, so the name fields of the
// audit are always strings.
std::string full_name_or_empty(UObject* object) {
    if (!is_live_object(object)) return {};
    return to_utf8(object->GetFullName());
}

nlohmann::ordered_json optional_bool(std::optional<bool> value) { return value ? nlohmann::ordered_json(*value) : nullptr; }

// Nothing is written between the two reads, so "set" is false and "before" and "after" normally
// agree. A property that can't be read gives "found" false with both values null, which keeps it
// apart from a flag that is really false.
nlohmann::ordered_json flag_object(UObject* component, std::u16string_view name) {
    const auto before = read_bool_property_value(component, name);
    const auto after = read_bool_property_value(component, name);
    nlohmann::ordered_json flag;
    flag["found"] = after.has_value();
    flag["before"] = optional_bool(before);
    flag["set"] = false;
    flag["after"] = optional_bool(after);
    return flag;
}

// "found" tells a missing property, with a null value, from one that holds 0.
nlohmann::ordered_json byte_value(UObject* component, std::u16string_view name) {
    const auto value = read_byte_property(component, name);
    nlohmann::ordered_json out;
    out["found"] = value.has_value();
    out["value"] = value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
    return out;
}

// A float in the dumps' stream notation (six significant digits: 1, 0.75), null when not finite.
nlohmann::ordered_json float_number(double value) { return nlohmann::ordered_json::parse(to_utf8(format_optional_double(value))); }

nlohmann::ordered_json float_value(UObject* component, std::u16string_view name) {
    const auto value = read_float_property(component, name);
    nlohmann::ordered_json out;
    out["found"] = value.has_value();
    out["value"] = value ? float_number(*value) : nlohmann::ordered_json(nullptr);
    return out;
}

// Keys are added one at a time as each value is read, and the ordered JSON keeps that order. When
// a read throws, the keys added before it stay in the caller's object, so the last key present
// shows how far the audit came.
void fill_mesh_audit(nlohmann::ordered_json& out, UObject* component) {
    out["mode"] = "local-read";
    UObject* mesh = get_object_property_by_name(component, u"SkeletalMesh");
    UObject* skinned = get_object_property_by_name(component, u"SkinnedAsset");
    out["mesh"] = full_name_or_empty(mesh);
    out["skinnedAsset"] = full_name_or_empty(skinned);
    out["meshSkeleton"] = full_name_or_empty(is_live_object(mesh) ? get_object_property_by_name(mesh, u"Skeleton") : nullptr);
    out["skinnedAssetSkeleton"] =
        full_name_or_empty(is_live_object(skinned) ? get_object_property_by_name(skinned, u"Skeleton") : nullptr);
    UObject* anim_script = get_object_property_by_name(component, u"AnimScriptInstance");
    UObject* post_process = get_object_property_by_name(component, u"PostProcessAnimInstance");
    out["animClass"] = full_name_or_empty(get_object_property_by_name(component, u"AnimClass"));
    out["animScriptInstance"] = full_name_or_empty(anim_script);
    out["postProcessAnimInstance"] = full_name_or_empty(post_process);
    out["leaderPoseComponent"] = full_name_or_empty(leader_pose_component(component));
    out["masterPoseComponent"] = full_name_or_empty(resolve_weak_object_property(component, u"MasterPoseComponent"));
    for (const char16_t* flag : {u"bHiddenInGame", u"bVisible", u"bOwnerNoSee", u"bOnlyOwnerSee", u"bCastHiddenShadow"})
        out[to_utf8(flag)] = flag_object(component, flag);
    out["AnimationMode"] = byte_value(component, u"AnimationMode");
    for (const char16_t* flag : {u"bPauseAnims", u"bNoSkeletonUpdate", u"bEnableUpdateRateOptimizations"})
        out[to_utf8(flag)] = flag_object(component, flag);
    out["GlobalAnimRateScale"] = float_value(component, u"GlobalAnimRateScale");
    out["VisibilityBasedAnimTickOption"] = byte_value(component, u"VisibilityBasedAnimTickOption");
    // The script instance wins and the post-process instance stands in when there is none. With
    // neither alive the "animInstance" key is left out instead of being empty.
    UObject* instance = is_live_object(anim_script) ? anim_script : post_process;
    if (is_live_object(instance)) out["animInstance"] = full_name_or_empty(instance);
}

// The digits and the minus sign are ASCII, so widening them one char at a time gives correct
// UTF-16.
std::u16string decimal(std::int64_t value) {
    const std::string text = std::to_string(value);
    return std::u16string(text.begin(), text.end());
}

std::u16string cut(std::u16string text, std::size_t limit) {
    if (text.size() > limit) text.resize(limit);
    return text;
}

// A count of -1 means that the engine call failed, which differs from a real 0.
void append_component_report(std::u16string& report, UObject* component) {
    const auto count = get_num_materials(component);
    const auto lods = get_num_lods(component);
    const auto names = get_material_slot_names(component);
    report += u"\n mesh=" + object_name_or_unavailable(component) + u" materials=" + decimal(count ? *count : -1) +
              u" lods=" + decimal(lods ? *lods : -1);
    // The clamp bounds the report when the engine answers an odd count: a failed read or -5 lists
    // nothing, and 1000 lists the first 256.
    const std::int32_t listed = std::clamp(count ? *count : 0, 0, 256);
    for (std::int32_t i = 0; i < listed; ++i) {
        // The slot names come from a separate call and can be missing or fewer than the materials,
        // so the index is checked against both.
        const std::u16string slot = names && static_cast<std::size_t>(i) < names->size() ? cut((*names)[i], 128) : u"<unavailable>";
        UObject* material = get_material(component, i);
        UObject* parent = is_live_object(material) ? get_object_property_by_name(material, u"Parent") : nullptr;
        report += u"\n  " + decimal(i) + u" slot=" + slot + u" material=" +
                  std::u16string(last_name_component(object_name_or_unavailable(material))) + u" parent=" +
                  std::u16string(last_name_component(object_name_or_unavailable(parent)));
    }
}

}  // namespace

std::u16string object_name_or_unavailable(UObject* object) {
    // Reading the name can throw, and this function feeds log lines and keys, so the error becomes
    // text here instead of stopping the caller.
    try {
        if (!is_live_object(object)) return u"<unavailable>";
        return cut(object->GetFullName(), 512);
    } catch (...) {
        return u"<unreadable>";
    }
}

std::string dump_character_mesh_json(UObject* component) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    if (component == nullptr) {
        out["mesh"] = nullptr;
        return out.dump();
    }
    // The audit writes straight into `out`, so catching here keeps the part already read and only
    // marks it as incomplete.
    try {
        fill_mesh_audit(out, component);
    } catch (...) {
        out["exception"] = true;
    }
    // This runs outside the try. With the default handler a name with invalid UTF-8 would make
    // dump throw, while `replace` puts a substitute character in its place.
    return out.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

void log_identity_head_mask_diagnostic(UObject* body, UObject* head, std::uint8_t head_index, std::uint32_t generation,
                                       std::u16string_view stage, const std::function<void(std::u16string_view)>& log) {
    static std::mutex guard;
    static std::deque<std::u16string> reported;
    // The key is the body's weak handle, both skinned assets, the head index and the generation.
    // The stage is not part of it, so a situation first reported at one stage stays silent at the
    // others.
    const std::u16string key = decimal(static_cast<std::int64_t>(make_weak_object_handle(body))) + u":" +
                               object_name_or_unavailable(get_skinned_asset(body)) + u":" +
                               object_name_or_unavailable(get_skinned_asset(head)) + u":" + decimal(head_index) + u":" +
                               decimal(generation);
    {
        // The lock covers only the list. The engine reads and the `log` callback run after it is
        // released, so a slow callback doesn't block other threads here.
        std::lock_guard lock(guard);
        if (std::find(reported.begin(), reported.end(), key) != reported.end()) return;
        // With 128 keys stored the oldest goes before the new one is added, so the list never
        // exceeds 128 and a dropped situation can be reported again.
        if (reported.size() > 127) reported.pop_front();
        reported.push_back(key);
    }
    std::u16string report = u"identity-head-mask-diagnostic: " + std::u16string(stage) + u" binding=" + key;
    append_component_report(report, body);
    append_component_report(report, head);
    if (log) log(report);
}

}  // namespace VekMP
