/*
 * Decides whether an object or a read-back path is the asset that was asked for, by comparing path
 * text with letter case ignored. The base check is `find_customizable_object_for_character`;
 * `object_class_matches` adds a root-set pin to it, `find_identity_customizable_object` tries that
 * on two properties of a holder, and `check_generated_mesh_provenance` needs it to pass before it
 * judges a mesh by name. Nothing is remembered between calls.
 */
#include "mod/identity/identity_asset_paths.hpp"

#include "mod/engine/engine_assets.hpp"
#include "mod/engine/engine_objects.hpp"
#include "mod/engine/engine_properties.hpp"
#include "mod/engine/engine_wrappers.hpp"
#include "modhost/unreal.hpp"

namespace VekMP {

namespace {

// Changes A to Z only, so other letters that differ in case still count as different in the
// same-path test.
std::u16string fold_ascii(std::u16string_view text) {
    std::u16string out(text);
    for (auto& c : out)
        if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
    return out;
}

struct SplitPath {
    std::u16string_view package, object;
};
// Cuts at the first dot: "/Game/A/B.C" gives "/Game/A/B" and "C". Both views point into the
// caller's text, which must outlive the result.
std::optional<SplitPath> split_path(std::u16string_view path) {
    const auto dot = path.find(u'.');
    if (dot == std::u16string_view::npos) return std::nullopt;
    return SplitPath{path.substr(0, dot), path.substr(dot + 1)};
}

}  // namespace

bool readback_path_matches(const std::optional<std::u16string>& readback, std::u16string_view expected, bool allow_package_match) {
    if (!readback || !is_safe_game_asset_path(*readback) || !is_safe_game_asset_path(expected)) return false;
    if (fold_ascii(*readback) == fold_ascii(expected)) return true;
    if (!allow_package_match) return false;
    // Named strings, not temporaries, because the split views below point into them.
    const std::u16string have = lowercase_wide(*readback), want = lowercase_wide(std::u16string(expected));
    const auto a = split_path(have), b = split_path(want);
    // The "0" is accepted on the read-back side only: "/Game/A/B.0" matches "/Game/A/B.B", while
    // "/Game/A/B.C" does not.
    return a && b && a->package == b->package && a->object == u"0";
}

bool find_customizable_object_for_character(RC::Unreal::UObject* object, std::u16string_view expected, std::u16string& out) {
    out.clear();
    try {
        if (!is_live_object(object) || !is_safe_game_asset_path(expected)) return false;
        const std::u16string_view marker = u"customizableobject";
        if (lowercase_wide(object->GetFullName()).find(marker) == std::u16string::npos &&
            lowercase_wide(object->GetClassPrivate()->GetFullName()).find(marker) == std::u16string::npos)
            return false;
        const std::optional<std::u16string> actual = asset_path_of_object(object);
        if (!actual) return false;
        const std::u16string have = lowercase_wide(*actual), want = lowercase_wide(std::u16string(expected));
        const auto a = split_path(have), b = split_path(want);
        // Unlike `readback_path_matches`, the object name "0" needs no permission from the caller
        // here.
        if (!a || !b || a->package != b->package || (a->object != b->object && a->object != u"0")) return false;
        // The object's own spelling is handed out, not the lower-cased copy used to compare.
        out = *actual;
        return true;
    } catch (...) {
        out.clear();
        return false;
    }
}

std::u16string gender_mesh_prefixes(std::u16string_view name) {
    const std::u16string lower = lowercase_wide(std::u16string(name));
    const bool women = lower.find(u"_woc_") != std::u16string::npos || lower.find(u"_wsc_") != std::u16string::npos || lower.starts_with(u"female");
    return women ? u"MO_CharactersWomen" : u"MO_CharactersMen";
}

RC::Unreal::UObject* object_class_matches(RC::Unreal::UObject* object, std::u16string_view expected) {
    std::u16string actual;
    if (!find_customizable_object_for_character(object, expected, actual)) return nullptr;
    // Pinned only after the check, so a rejected object is not kept from garbage collection.
    return pin_object_in_root_set(object);
}

RC::Unreal::UObject* find_identity_customizable_object(RC::Unreal::UObject* holder, std::u16string_view expected) {
    if (!is_live_object(holder)) return nullptr;
    try {
        if (RC::Unreal::UObject* kept = object_class_matches(read_object_property(holder, u"m_LoadedCustomizableObject"), expected))
            return kept;
        void* slot = soft_object_property_value_ptr(holder, u"m_CustomizableObject");
        if (slot == nullptr) return nullptr;
        // A soft reference begins with a weak pointer to its object, so this reads that part and
        // starts no load; an asset not in memory gives null.
        return object_class_matches(static_cast<RC::Unreal::FWeakObjectPtr*>(slot)->Get(), expected);
    } catch (...) {
        return nullptr;
    }
}

bool check_generated_mesh_provenance(UObject* instance, UObject* mesh, UObject* object, std::u16string_view expected,
                                     std::u16string& object_path, std::u16string& mesh_path, std::u16string& status) {
    object_path.clear();
    mesh_path.clear();
    // Covers the plain liveness and path failures; each later test puts a narrower reason in its
    // place.
    status = u"identity-generated-mesh-invalid";
    if (!is_live_object(instance) || !is_live_object(mesh) || !is_live_object(object) || !is_safe_game_asset_path(expected)) return false;
    if (call_object_getter(instance, u"GetCustomizableObject") != object ||
        !find_customizable_object_for_character(object, expected, object_path)) {
        status = u"identity-generated-mutable-family-mismatch";
        return false;
    }
    try {
        mesh_path = path_from_full_name(mesh->GetFullName());
    } catch (...) {
        mesh_path.clear();
        status = u"identity-generated-mesh-name-read-failed";
        return false;
    }
    if (mesh_path.empty()) {
        status = u"identity-generated-mesh-name-empty";
        return false;
    }
    const std::u16string lower = lowercase_wide(mesh_path);
    // Tested before the family, so this mesh is refused with its own reason even if `expected`
    // names the player object.
    if (lower.find(u"mutableskmesh-mo_player") != std::u16string::npos) {
        status = u"identity-generated-mesh-player-fallback-rejected";
        return false;
    }
    const std::size_t dot = expected.rfind(u'.');
    // Only names with the 14-character marker are held to the family; others pass. For an expected
    // path ending in ".MO_CharactersMen" the mesh name must contain
    // "mutableskmesh-mo_charactersmen".
    if (lower.size() > 13 && lower.find(u"mutableskmesh-") != std::u16string::npos && dot != std::u16string_view::npos &&
        lower.find(u"mutableskmesh-" + lowercase_wide(std::u16string(expected.substr(dot + 1)))) == std::u16string::npos) {
        status = u"identity-generated-mesh-family-mismatch";
        return false;
    }
    status = u"identity-generated-mesh-provenance-ready";
    return true;
}

}  // namespace VekMP
