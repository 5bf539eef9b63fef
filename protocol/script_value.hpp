#pragma once
// One event argument as scripts, the runtime and the resource event codec see it.
// The alternatives are in tag order: nil, boolean, signed 64-bit integer, double, byte string.

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace VekMP {

using ScriptValue = std::variant<std::monostate, bool, std::int64_t, double, std::string>;
using ScriptValueList = std::vector<ScriptValue>;

namespace Net {
// The wire form of an event argument is the same tagged value.
using EventArgument = ScriptValue;
}  // namespace Net

}  // namespace VekMP
