#pragma once
// The census of the engine's transient objects: one step per object of the engine's object
// iteration lists the full names under "/Engine/Transient." that hold a filter text (at most 400,
// then the iteration stops) and counts the transient widget and blueprint classes ("W_", "BP_")
// met on the way. The post-start pass takes it with the texts naming blocking user interface and
// logs it. Game thread only.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace RC::Unreal {
class UObject;
}

namespace VekMP {

inline constexpr std::int32_t kCensusListLimit = 400;

struct ObjectCensus {
    std::int32_t listed = 0;
    std::map<std::u16string, std::int32_t> classes;  // class part of the full name -> objects met
    std::vector<std::u16string_view> filters;        // an empty text matches every name
    std::u16string out;                              // the listed full names, one per line
};

// One step of the iteration: true (stop) once 400 names are listed; a null object or one whose name
// cannot be read is skipped.
bool census_object_for_dump(ObjectCensus& census, RC::Unreal::UObject* object);

// The census over all engine objects with the given filters; an iteration that throws ends it with
// what it gathered.
ObjectCensus take_object_census(std::vector<std::u16string_view> filters);
// The census into the main log: "LABEL: listed=N classes=M", one "LABEL object: NAME" line per
// listed name and one "LABEL class: CLASS=COUNT" line per class.
void log_object_census(std::string_view label, const ObjectCensus& census);

}  // namespace VekMP
