/*
 * Turns the various spellings of an asset reference into one canonical
 * "/Game/Folder/Package.Object" path and loads assets by it. Text is first normalised and then
 * passed through the path gate, so a path read from an object and one that arrives as text can be
 * compared directly. The pinning loaders root what they load and turn standard exceptions into
 * null, while the plain loader does neither. The only lasting effect is that root flag, which
 * nothing here clears.
 */
#include "mod/engine/engine_assets.hpp"

#include <cstring>
#include <cwctype>

#include "mod/engine/engine_objects.hpp"

namespace VekMP {

using namespace RC::Unreal;

// A package-only path is refused, so normalise first. In "/Game/A/B.B" the last slash is at 7 and
// the dot at 9, which leaves at least one character for the package name and one for the object
// name.
bool is_safe_game_asset_path(std::u16string_view path) {
    if (path.size() < 8 || path.size() > 512) return false;
    if (path.substr(0, 6) != u"/Game/") return false;
    if (path.find(u"..") != std::u16string_view::npos) return false;
    if (path.find_first_of(u"\\'\":") != std::u16string_view::npos) return false;
    auto slash = path.rfind(u'/');
    auto dot = path.find(u'.', slash);
    if (dot == std::u16string_view::npos) return false;
    return dot > slash + 1 && dot + 1 < path.size();
}

// For example "Texture2D'/Game/A/B.B:C'" loses its outer quote, then its class prefix, then ":C",
// giving "/Game/A/B.B"; "/Game/A/B" gains its object name and gives the same.
std::u16string normalize_game_object_path(std::u16string text) {
    auto trimmed = [](char16_t c) { return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n' || c == u'\''; };
    std::size_t begin = 0, end = text.size();
    while (begin < end && trimmed(text[begin])) ++begin;
    while (end > begin && trimmed(text[end - 1])) --end;
    text = text.substr(begin, end - begin);
    if (text.empty()) return {};
    auto game = text.find(u"/Game/");
    if (game == std::u16string::npos) return {};
    text.erase(0, game);
    // Cut only after the class prefix is gone, because the opening quote stands before "/Game/"
    // and would otherwise end the text there.
    auto quote = text.find_first_of(u"'\"");
    if (quote != std::u16string::npos) text.resize(quote);
    auto colon = text.find(u':');
    if (colon != std::u16string::npos) text.resize(colon);
    auto slash = text.rfind(u'/');
    if (slash == std::u16string::npos || slash + 1 == text.size()) return {};
    if (text.find(u'.', slash) == std::u16string::npos) {
        std::u16string last = text.substr(slash + 1);
        text += u'.';
        text += last;
    }
    return text;
}

// An object outside "/Game/", such as a native class, normalises to an empty text, which the gate
// refuses.
std::optional<std::u16string> asset_path_of_object(UObject* object) {
    if (!is_live_object(object)) return std::nullopt;
    try {
        std::u16string path = normalize_game_object_path(path_from_full_name(object->GetFullName()));
        if (!is_safe_game_asset_path(path)) return std::nullopt;
        return path;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// The comparison is exact and case-sensitive, so the path must already be in canonical form.
bool object_has_asset_path(UObject* object, std::u16string_view path) {
    if (!is_live_object(object) || !is_safe_game_asset_path(path)) return false;
    try {
        return normalize_game_object_path(path_from_full_name(object->GetFullName())) == path;
    } catch (const std::exception&) {
        return false;
    }
}

std::u16string make_asset_object_path(std::u16string_view folder, std::u16string_view asset_name) {
    std::u16string path(folder);
    path += asset_name;
    path += u'.';
    path += asset_name;
    return path;
}

namespace {
// A soft object path in a zeroed 40-byte buffer, destroyed on every way out.
struct LocalSoftPath {
    alignas(8) unsigned char buffer[40];
    bool set = false;
    LocalSoftPath() { std::memset(buffer, 0, sizeof(buffer)); }
    ~LocalSoftPath() {
        if (set) path().~FSoftObjectPath();
    }
    FSoftObjectPath& path() { return *reinterpret_cast<FSoftObjectPath*>(buffer); }
    UObject* load(std::u16string_view text) {
        if (FSoftObjectPath::StaticSize() < 1 || FSoftObjectPath::StaticSize() > 40) throw std::runtime_error("Unsupported soft object path layout");
        FString engine_text(text);
        // Set before SetPath, so that the destructor also releases the path when SetPath or
        // TryLoad throws.
        set = true;
        path().SetPath(engine_text);
        return path().TryLoad();
    }
};

// Rooting keeps the garbage collector from freeing an asset that only the mod refers to.
UObject* pin_if_live(UObject* object) {
    if (!is_live_object(object)) return nullptr;
    FUObjectItem* item = object->GetObjectItem();
    if (!item->IsRootSet()) item->SetRootSet();
    return object;
}
}  // namespace

UObject* try_load_soft_object_path(std::u16string_view path) {
    LocalSoftPath local;
    return local.load(path);
}

UObject* load_soft_object_path(std::u16string_view path) {
    if (path.empty()) return nullptr;
    try {
        LocalSoftPath local;
        return pin_if_live(local.load(path));
    } catch (const std::exception&) {
        return nullptr;
    }
}

UObject* load_registry_asset(std::u16string_view package_name, std::u16string_view asset_name) {
    if (package_name.empty() || asset_name.empty()) return nullptr;
    try {
        FAssetData data;
        // FNAME_Add, since the names of an asset not loaded yet may be unknown to the name table
        // and a find would give None.
        data.SetPackageName(FName(package_name, FNAME_Add));
        data.SetAssetName(FName(asset_name, FNAME_Add));
        return pin_if_live(UAssetRegistryHelpers::GetAsset(data));
    } catch (const std::exception&) {
        return nullptr;
    }
}

// Works unit by unit, so the length stays the same.
std::u16string lowercase_wide(std::u16string text) {
    for (auto& c : text) c = static_cast<char16_t>(std::towlower(static_cast<wint_t>(c)));
    return text;
}

}  // namespace VekMP
