// Checks of identity asset paths: a read-back path against the one asked for (same path, or with
// a package match the same package and the object name "0").
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace VekMP {

bool readback_path_matches(const std::optional<std::u16string>& readback, std::u16string_view expected, bool allow_package_match);

}  // namespace VekMP
