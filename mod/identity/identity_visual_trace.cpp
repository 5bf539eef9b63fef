// The identity visual trace (see identity_visual_trace.hpp).
#include "mod/identity/identity_visual_trace.hpp"

#include <cmath>
#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>

#include "mod/base/text.hpp"
#include "mod/engine/engine_assets.hpp"
#include "mod/engine/engine_diagnostics.hpp"
#include "mod/engine/engine_objects.hpp"
#include "mod/engine/engine_properties.hpp"
#include "mod/engine/engine_wrappers.hpp"
#include "mod/engine/engine_object_refs.hpp"
#include "modhost/unreal.hpp"

namespace VekMP {

using RC::Unreal::UObject;

namespace {

// Copies char by char without decoding, so it is right for ASCII text only.
std::u16string widen(std::string_view text) { return {text.begin(), text.end()}; }

std::u16string identity_visual_trace_num(std::uint64_t v) { return widen(std::to_string(v)); }

// Formats the pointer value without reading the object, so a dead object can be shown too; null
// gives "0x0".
std::u16string address(const UObject* object) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "0x%llx", static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(object)));
    return widen(buffer);
}

// An object that fails the live test gives an empty text instead of being asked for its name.
std::u16string live_name(UObject* object) { return is_live_object(object) ? object_full_name_or_placeholder(object) : std::u16string(); }

// "key":"escaped text"
std::u16string text_field(std::u16string_view key, std::u16string_view value) {
    // Only the value is escaped; the key goes in as it is and must need no escaping.
    return u"\"" + std::u16string(key) + u"\":\"" + escape_trace_text(value.data(), value.size()) + u"\"";
}

std::u16string number_field(std::u16string_view key, std::uint64_t value) { return u"\"" + std::u16string(key) + u"\":" + identity_visual_trace_num(value); }

// A number in the stream's default form (six significant digits).
std::u16string default_number(double v) {
    // For example 1234567.8 becomes 1.23457e+06, which is still a valid JSON number but no longer
    // tells single milliseconds apart.
    std::ostringstream out;
    out << v;
    return widen(out.str());
}

}  // namespace

void append_identity_visual_trace(IdentityVisualTrace& trace, const IdentityTraceSubject& subject, std::string_view scope,
                                  std::string_view stage, UObject* generator, UObject* instance, UObject* definition, UObject* mesh,
                                  double now_ms, std::uint64_t tick) {
    if (!trace.enabled) return;
    // The handler at the end swallows whatever is thrown in here, so a failing trace doesn't
    // disturb the identity pass that called it; the line is then simply lost.
    try {
        const std::u16string scope_text = scope.empty() ? u"unknown" : widen(scope);
        const std::u16string stage_text = stage.empty() ? u"unknown" : widen(stage);
        const bool generator_live = is_live_object(generator);
        const bool mesh_live = is_live_object(mesh);
        // The getter is called only on a live instance, and its result is tested again before a
        // name or path is read from it.
        UObject* bound = is_live_object(instance) ? call_object_getter(instance, u"GetCustomizableObject") : nullptr;
        if (!is_live_object(bound)) bound = nullptr;
        const std::u16string generated_mesh = live_name(mesh);
        const std::u16string bound_path = bound != nullptr ? asset_path_of_object(bound).value_or(u"") : u"";
        // This reader and the two after it return empty text when the generator is dead or the
        // property can't be read, so a line keeps the same set of keys in either case.
        const auto text_of = [&](std::u16string_view name) {
            return generator_live ? read_string_property(generator, name).value_or(u"") : std::u16string();
        };
        const auto soft_of = [&](std::u16string_view name) {
            return generator_live ? read_soft_object_path_property(generator, name).value_or(u"") : std::u16string();
        };
        const auto object_of = [&](std::u16string_view name) {
            return generator_live ? live_name(read_object_property(generator, name)) : std::u16string();
        };
        // Read before the comparison because the face is part of the signature; the other
        // generator properties are read only once a line is really due.
        const std::u16string face = text_of(u"m_faceName");

        // Scope and player together pick the slot, for example "remote:3", so local and remote
        // lines of the same player id don't suppress each other.
        const std::u16string key = scope_text + u":" + identity_visual_trace_num(subject.player_id);
        // Time and tick stay out, or each call would count as a change. The appearance stage,
        // prebaked name and soft paths are also left out, so a change in those alone writes no
        // line. The addresses reveal an object that was replaced by another of the same name.
        const std::u16string signature = stage_text + u"|" + address(generator) + u"|" + address(instance) + u"|" + address(definition) +
                                         u"|" + address(mesh) + u"|" + identity_visual_trace_num(subject.skin) + u"|" + identity_visual_trace_num(subject.body) + u"|" +
                                         identity_visual_trace_num(subject.head) + u"|" + identity_visual_trace_num(subject.armor) + u"|" + face + u"|" + generated_mesh + u"|" +
                                         bound_path;
        // A first call finds an empty string here, which can't equal a signature because that
        // contains separators, so it goes on to write. Only the latest signature is kept: stages
        // A, B, A give three lines.
        std::u16string& stored = trace.signatures[key];
        if (stored == signature) return;
        stored = signature;

        std::u16string line = u"{\"timeMs\":" + default_number(now_ms) + u"," +
                              number_field(u"tick", tick) + u"," + text_field(u"scope", scope_text) + u"," +
                              text_field(u"stage", stage_text) + u"," + number_field(u"playerId", subject.player_id) + u"," +
                              number_field(u"skinCatalog", subject.skin) + u"," + number_field(u"bodyCatalog", subject.body) + u"," +
                              number_field(u"headCatalog", subject.head) + u"," + number_field(u"armorCatalog", subject.armor) + u"," +
                              text_field(u"appearanceStage", subject.appearance_stage) + u"," + text_field(u"generatorPtr", address(generator)) +
                              u"," + text_field(u"instancePtr", address(instance)) + u"," + text_field(u"definitionPtr", address(definition)) +
                              u"," + text_field(u"meshPtr", address(mesh)) + u"," + text_field(u"generator", live_name(generator)) + u"," +
                              text_field(u"instance", live_name(instance)) + u"," + text_field(u"visualDefinition", live_name(definition)) +
                              u"," + text_field(u"generatedMesh", generated_mesh) + u"," +
                              text_field(u"generatedMeshPath", mesh_live ? path_from_full_name(generated_mesh) : u"") + u"," +
                              text_field(u"boundMutableObject", bound != nullptr ? live_name(bound) : u"") + u"," +
                              text_field(u"boundMutablePath", bound_path) + u"," +
                              text_field(u"boundCharacterDefinition", object_of(u"m_charDef")) + u"," +
                              text_field(u"boundVisualDefinition", object_of(u"m_currentVisualsDefinition")) + u"," +
                              text_field(u"boundInstance", object_of(u"m_CustomizableObjectInstance")) + u"," +
                              text_field(u"faceName", face) + u"," + text_field(u"prebakedName", text_of(u"m_PrebakedMeshName")) + u"," +
                              text_field(u"mutablePath", soft_of(u"m_CustomizableObject")) + u"," +
                              text_field(u"gtoPath", soft_of(u"m_gtoPtr")) + u"," + text_field(u"prebakedPath", soft_of(u"m_BakedSkeletalMesh"));
        // Three outcomes: true, false, or null when the generator is dead or the property can't be
        // read.
        const std::optional<bool> is_player = generator_live ? read_bool_property_value(generator, u"m_IsPlayer") : std::nullopt;
        line += u",\"isPlayer\":" + std::u16string(is_player ? (*is_player ? u"true" : u"false") : u"null") + u"}\n";

        const std::filesystem::path path = trace.folder / kIdentityVisualTraceFile;
        // Binary mode keeps the line end a single "\n" on Windows too, and append mode keeps
        // earlier lines. The stream closes at the end of the call, so no file stays open between
        // lines.
        std::ofstream out(path, std::ios::binary | std::ios::app);
        if (!out) return;
        const std::string bytes = utf16_to_utf8_lossy(line);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    } catch (...) {
    }
}

}  // namespace VekMP
