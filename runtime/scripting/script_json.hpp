#pragma once
// The JSON bridge of the scripts: Lua values to JSON text and back, under fixed limits.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

extern "C" {
#include <lua.h>
}

namespace VekMP::Client {

struct JsonLimits {
    std::uint64_t max_bytes = 1048576;  // input text, encoded text and string values
    std::uint64_t max_depth = 64;       // deepest nesting level of a value
    std::uint64_t max_entries = 65536;  // entries in one call; also the highest array index
};

inline constexpr JsonLimits json_limits{};

struct JsonEncodeResult {
    bool ok = false;
    std::string text;   // the JSON text on success
    std::string error;  // the message on failure
};

// The script error raised for a string or key that is not UTF-8.
inline constexpr std::string_view kJsonNotUtf8 = "a string or key is not valid UTF-8 text (JSON holds only UTF-8)";

// Encodes the Lua value at index as compact JSON. A string or key that is not valid UTF-8 raises
// the script error kJsonNotUtf8 (a Lua error, not the failure value).
JsonEncodeResult encode_to_json(lua_State* L, int index, const JsonLimits& limits = json_limits);

// Decodes text and pushes the value on success (nothing on failure); returns the error
// message on failure.
std::optional<std::string> decode_from_json(lua_State* L, const std::string& text,
                                            const JsonLimits& limits = json_limits);

}  // namespace VekMP::Client
