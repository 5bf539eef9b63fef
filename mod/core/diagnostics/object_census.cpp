/*
 * Gathers a snapshot of engine objects by name and writes it to the log. One ObjectCensus carries
 * the filters in and the results out: take_object_census walks the objects, census_object_for_dump
 * updates the record for one object and says when to stop, and log_object_census reads the
 * finished record.
 */
#include "mod/core/diagnostics/object_census.hpp"

#include "mod/base/text.hpp"
#include "mod/base/native_log.hpp"
#include "mod/engine/engine_players.hpp"
#include "mod/items/catalogue/weapon_kinds.hpp"
#include "modhost/unreal.hpp"

namespace VekMP {

namespace {

constexpr std::u16string_view kTransient = u"/Engine/Transient.";

}  // namespace

bool census_object_for_dump(ObjectCensus& census, RC::Unreal::UObject* object) {
    // Tested first, so the walk ends on the object after the 400th listed name; class counts stop
    // there too and are then partial.
    if (census.listed >= kCensusListLimit) return true;
    if (object == nullptr) return false;
    std::u16string name;
    try {
        name = object->GetFullName();
    } catch (...) {
        return false;
    }
    if (is_transient_widget_or_blueprint(name)) {
        // A full name is the class, a blank, then the path, so "W_Menu_C /Engine/..." counts under
        // "W_Menu_C".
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

void log_object_census(std::string_view label, const ObjectCensus& census) {
    write_native_debug_log(std::string(label) + ": listed=" + std::to_string(census.listed) + " classes=" + std::to_string(census.classes.size()));
    std::u16string_view out = census.out;
    while (!out.empty()) {
        const std::size_t end = out.find(u'\n');
        write_native_debug_log(std::string(label) + " object: " + utf16_to_utf8_lossy(out.substr(0, end)));
        // Without a final newline the rest becomes empty, which ends the loop.
        out = end == std::u16string_view::npos ? std::u16string_view{} : out.substr(end + 1);
    }
    for (const auto& [name, count] : census.classes)
        write_native_debug_log(std::string(label) + " class: " + utf16_to_utf8_lossy(name) + "=" + std::to_string(count));
}

}  // namespace VekMP
