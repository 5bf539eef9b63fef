#include "mod/core/diagnostics/object_census.hpp"

#include "mod/base/text.hpp"
#include "mod/core/native_mod.hpp"
#include "mod/core/status_files.hpp"
#include "mod/engine/engine_players.hpp"
#include "mod/items/catalogue/weapon_kinds.hpp"
#include "modhost/unreal.hpp"

namespace VekMP {

namespace {

constexpr std::u16string_view kTransient = u"/Engine/Transient.";

}  // namespace

bool census_object_for_dump(ObjectCensus& census, RC::Unreal::UObject* object) {
    if (census.listed >= kCensusListLimit) return true;
    if (object == nullptr) return false;
    std::u16string name;
    try {
        name = object->GetFullName();
    } catch (...) {
        return false;
    }
    if (is_transient_widget_or_blueprint(name)) {
        const std::size_t blank = name.find(u' ');
        ++census.classes[blank == std::u16string::npos ? name : name.substr(0, blank)];
    }
    if (name.size() > 17 && name.find(kTransient) != std::u16string::npos && wide_contains_any(name, census.filters)) {
        census.out += name;
        census.out += u'\n';
        ++census.listed;
    }
    return false;
}

ObjectCensus take_object_census(std::vector<std::u16string_view> filters) {
    ObjectCensus census;
    census.filters = std::move(filters);
    try {
        RC::Unreal::UObjectGlobals::ForEachUObject([&census](RC::Unreal::UObject* object, RC::Unreal::int32, RC::Unreal::int32) {
            return census_object_for_dump(census, object) ? RC::Unreal::LoopAction::Break : RC::Unreal::LoopAction::Continue;
        });
    } catch (...) {
    }
    return census;
}

std::string object_census_text(const ObjectCensus& census) {
    std::string text = "# Transient object census listed=" + std::to_string(census.listed) + "\n";
    text += utf16_to_utf8_lossy(census.out);
    text += "\n[classes]\n";
    for (const auto& [name, count] : census.classes) text += utf16_to_utf8_lossy(name) + "=" + std::to_string(count) + "\n";
    return text;
}

void write_object_census_dump(VekNativeMod& mod) {
    if (!mod.config.debug_writes) return;
    write_utf8_file(mod.config.runtime_folder / "native-object-census.txt", std::string_view(object_census_text(take_object_census({u""}))));
}

}  // namespace VekMP
