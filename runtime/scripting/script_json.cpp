// toJSON and fromJSON: the mapping between Lua values and JSON values, with the limits on
// size, nesting and entry count.

#include "runtime/scripting/script_json.hpp"

#include <algorithm>
#include <cmath>
#include <unordered_set>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "runtime/scripting/lua_binding.hpp"
#include "runtime/scripting/script_api.hpp"

namespace VekMP::Client {

namespace {

using Json = nlohmann::json;
using Impl = ClientScriptRuntime::Impl;

// The largest integer below which a double represents every whole number exactly, 2^53 - 1. Whole
// numbers up to this magnitude are encoded as JSON integers, larger ones as floating-point
// numbers.
constexpr double max_exact_integer = 9007199254740991.0;
// Counted in bytes, not characters. Both directions apply it, so a key refused by the encoder for
// its length is refused by the decoder too.
constexpr std::size_t max_key_bytes = 256;

// Shared by the whole recursion of one encode call. The entry count therefore covers the tree and
// not a single table: {1, {2, 3}} costs two entries for the outer table and two for the inner one,
// four in all. The first failing level sets error and the callers above pass the false result on
// unchanged.
struct JsonEncodeState {
    JsonLimits limits;
    std::uint64_t entries = 0;
    // Holds the tables on the path from the root to the current value, not all tables seen so far.
    // A table that refers back to one of these is a cycle.
    std::unordered_set<const void*> active_tables;
    std::string error;
};

// Declared ahead because the two encoders call each other: a table encodes its members through
// this function, which hands nested tables back to table_to_json.
bool lua_value_to_json(lua_State* L, int index, std::uint64_t depth, JsonEncodeState& state, Json& out);

// Works in two passes. The first walks the table, counts its entries and collects its keys; the
// second reads the values by sorted key and encodes them. The kind of keys found decides between
// object and array. The index must be absolute, because values are pushed while it is in use. On
// failure out may hold a partial value.
bool table_to_json(lua_State* L, int index, std::uint64_t depth, JsonEncodeState& state, Json& out) {
    const void* identity = lua_topointer(L, index);
    if (!state.active_tables.insert(identity).second) {
        state.error = "cyclic Lua table cannot be encoded as JSON";
        return false;
    }
    // Takes the table off the active path on each return, including the failing ones. Without it,
    // a table used twice side by side, as in {a = t, b = t}, would be reported as a cycle instead
    // of being encoded twice.
    struct Leave {
        JsonEncodeState& state;
        const void* identity;
        ~Leave() { state.active_tables.erase(identity); }
    } leave{state, identity};

    lua_checkstack(L, 4);
    std::vector<std::string> string_keys;
    std::vector<std::uint64_t> index_keys;
    lua_pushnil(L);
    while (lua_next(L, index) != 0) {
        // Counted before recursing, so an oversized table stops during its own walk. The pop of
        // two removes the key and value that lua_next left on the stack.
        if (++state.entries > state.limits.max_entries) {
            state.error = "JSON table entry limit exceeded";
            lua_pop(L, 2);
            return false;
        }
        const int key_type = lua_type(L, -2);
        // The type is tested before lua_tolstring, which converts a number in place. Changing a
        // number key to a string here would confuse the following lua_next.
        if (key_type == LUA_TSTRING) {
            std::size_t size = 0;
            const char* key = lua_tolstring(L, -2, &size);
            if (size == 0 || size > max_key_bytes) {
                state.error = "JSON object key is empty or too long";
                lua_pop(L, 2);
                return false;
            }
            string_keys.emplace_back(key, size);
        } else if (key_type == LUA_TNUMBER) {
            const double key = static_cast<double>(lua_tonumber(L, -2));
            // The finite and range tests come before the cast to an unsigned integer. Keys such as
            // 0, -1 and 1.5 are refused, and so is any index above max_entries, which could not
            // belong to a gapless array within the limit.
            if (!std::isfinite(key) || key < 1.0 || std::trunc(key) != key ||
                key > static_cast<double>(state.limits.max_entries)) {
                state.error = "JSON array keys must be contiguous positive integers";
                lua_pop(L, 2);
                return false;
            }
            index_keys.push_back(static_cast<std::uint64_t>(key));
        } else {
            state.error = "JSON table keys must be strings or positive integers";
            lua_pop(L, 2);
            return false;
        }
        // Removes the value and keeps the key, which lua_next needs to find the next entry.
        lua_pop(L, 1);
    }

    // A table without any number keys becomes an object, so an empty table is encoded as {} and
    // not as [].
    if (index_keys.empty()) {
        out = Json::object();
        // Lua's iteration order is unspecified; sorting makes the order in which members are
        // visited, and thus the first error reported, independent of it.
        std::sort(string_keys.begin(), string_keys.end());
        for (const std::string& key : string_keys) {
            lua_pushlstring(L, key.data(), key.size());
            // Raw access, like lua_next, reads the stored entry without running an __index
            // metamethod.
            lua_rawget(L, index);
            Json member;
            const bool ok = lua_value_to_json(L, lua_gettop(L), depth + 1, state, member);
            lua_pop(L, 1);
            if (!ok) return false;
            out[key] = std::move(member);
        }
        return true;
    }
    if (!string_keys.empty()) {
        state.error = "mixed Lua tables cannot be encoded as JSON";
        return false;
    }
    // lua_next may deliver array keys in any order, so they are sorted before the check for gaps.
    // Keys 1, 2, 4 fail when expected is 3 and the key is 4; a table starting at 2 fails at once.
    std::sort(index_keys.begin(), index_keys.end());
    out = Json::array();
    std::uint64_t expected = 1;
    for (const std::uint64_t key : index_keys) {
        if (key != expected) {
            state.error = "sparse Lua tables cannot be encoded as JSON arrays";
            return false;
        }
        ++expected;
        lua_rawgeti(L, index, static_cast<int>(key));
        Json element;
        const bool ok = lua_value_to_json(L, lua_gettop(L), depth + 1, state, element);
        lua_pop(L, 1);
        if (!ok) return false;
        out.push_back(std::move(element));
    }
    return true;
}

bool lua_value_to_json(lua_State* L, int index, std::uint64_t depth, JsonEncodeState& state, Json& out) {
    // The root has depth 0 and each table adds one. With max_depth 64, a value inside 64 nested
    // tables is still accepted, and one level further is refused.
    if (depth > state.limits.max_depth) {
        state.error = "JSON nesting limit exceeded";
        return false;
    }
    switch (lua_type(L, index)) {
    case LUA_TNONE:
    case LUA_TNIL:
        out = nullptr;
        return true;
    case LUA_TBOOLEAN:
        out = lua_toboolean(L, index) != 0;
        return true;
    case LUA_TNUMBER: {
        const double value = static_cast<double>(lua_tonumber(L, index));
        if (!std::isfinite(value)) {
            state.error = "JSON does not support non-finite numbers";
            return false;
        }
        // Lua 3.0 is written as 3, while 0.5 and 1e300 stay floating point. The magnitude test
        // also keeps the cast to int64 within range.
        if (std::trunc(value) == value && std::fabs(value) <= max_exact_integer) {
            out = static_cast<std::int64_t>(value);
        } else {
            out = value;
        }
        return true;
    }
    case LUA_TSTRING: {
        std::size_t size = 0;
        const char* text = lua_tolstring(L, index, &size);
        if (size > state.limits.max_bytes) {
            state.error = "JSON string exceeds the byte limit";
            return false;
        }
        out = std::string(text, size);
        return true;
    }
    case LUA_TTABLE:
        return table_to_json(L, index, depth, state, out);
    // Functions, userdata and threads end up here and fail the whole call; they are not skipped or
    // replaced by null.
    default:
        state.error = "JSON supports only nil, boolean, number, string and table values";
        return false;
    }
}

// The decoding counterpart of the encoder's state: one entry count for all arrays and objects of
// the document, and the first error.
struct JsonDecodeState {
    JsonLimits limits;
    std::uint64_t entries = 0;
    std::string error;
};

// Pushes the Lua value of the JSON value; on failure pushes nothing and sets the error.
bool json_value_to_lua(lua_State* L, const Json& value, std::uint64_t depth, JsonDecodeState& state) {
    if (depth > state.limits.max_depth) {
        state.error = "JSON nesting limit exceeded";
        return false;
    }
    // Each open level leaves its table, and for objects also the pending key, on the Lua stack
    // while its members are decoded, so every level asks for room again.
    lua_checkstack(L, 4);
    switch (value.type()) {
    case Json::value_t::null:
        lua_pushnil(L);
        return true;
    case Json::value_t::boolean:
        lua_pushboolean(L, value.get<bool>() ? 1 : 0);
        return true;
    case Json::value_t::string: {
        const auto& text = value.get_ref<const std::string&>();
        if (text.size() > state.limits.max_bytes) {
            state.error = "JSON string exceeds the byte limit";
            return false;
        }
        lua_pushlstring(L, text.data(), text.size());
        return true;
    }
    case Json::value_t::number_integer:
        lua_pushnumber(L, static_cast<lua_Number>(value.get<std::int64_t>()));
        return true;
    case Json::value_t::number_unsigned:
        lua_pushnumber(L, static_cast<lua_Number>(value.get<std::uint64_t>()));
        return true;
    case Json::value_t::number_float: {
        const double number = value.get<double>();
        if (!std::isfinite(number)) {
            state.error = "JSON contains a non-finite number";
            return false;
        }
        lua_pushnumber(L, number);
        return true;
    }
    case Json::value_t::array: {
        // The size is only a preallocation hint, capped at 65536 because the entry limit is not
        // checked until the loop runs. A longer array would still grow as needed.
        lua_createtable(L, static_cast<int>(std::min<std::size_t>(value.size(), 1u << 16)), 0);
        const int table = lua_gettop(L);
        int key = 0;
        for (const Json& element : value) {
            ++key;
            if (++state.entries > state.limits.max_entries) {
                state.error = "JSON entry limit exceeded";
                // Cuts the stack back to below the new table, which drops the partial result and
                // keeps the rule that a failure pushes nothing.
                lua_settop(L, table - 1);
                return false;
            }
            if (!json_value_to_lua(L, element, depth + 1, state)) {
                lua_settop(L, table - 1);
                return false;
            }
            // The key counter has already advanced, so later elements keep their positions:
            // [1,null,3] fills keys 1 and 3. Encoding that table again fails as sparse.
            if (lua_isnil(L, -1)) {
                lua_pop(L, 1);  // a null element leaves its key unset
            } else {
                lua_rawseti(L, table, key);
            }
        }
        return true;
    }
    case Json::value_t::object: {
        lua_createtable(L, 0, static_cast<int>(std::min<std::size_t>(value.size(), 1u << 16)));
        const int table = lua_gettop(L);
        for (const auto& [key, member] : value.items()) {
            if (++state.entries > state.limits.max_entries || key.size() > max_key_bytes) {
                state.error = "JSON object entry limit exceeded";
                lua_settop(L, table - 1);
                return false;
            }
            // Member names stay strings even when they look like numbers: {"1":true} sets the key
            // "1", not the index 1. The key is pushed first because lua_rawset expects the key
            // below the value.
            lua_pushlstring(L, key.data(), key.size());
            if (!json_value_to_lua(L, member, depth + 1, state)) {
                lua_settop(L, table - 1);
                return false;
            }
            if (lua_isnil(L, -1)) {
                lua_pop(L, 2);  // a null member leaves its key unset
            } else {
                lua_rawset(L, table);
            }
        }
        return true;
    }
    default:
        state.error = "unsupported JSON value";
        return false;
    }
}

// Returns the text and nil, or false and a message. Setting the top to 1 drops extra arguments and
// turns a missing one into nil, which is encoded as null.
int to_json(lua_State* L, Impl&) {
    lua_settop(L, 1);
    JsonEncodeResult result = encode_to_json(L, 1);
    if (!result.ok) {
        lua_pushboolean(L, 0);
        lua_pushlstring(L, result.error.data(), result.error.size());
        return 2;
    }
    lua_pushlstring(L, result.text.data(), result.text.size());
    lua_pushnil(L);
    return 2;
}

// Returns the decoded value and nil, or false and a message. The JSON text false also gives false
// first, so a script tells the two apart by the second result.
int from_json(lua_State* L, Impl&) {
    const std::string text = Lua::arg_text(L, 1);
    lua_settop(L, 0);
    if (const auto error = decode_from_json(L, text)) {
        lua_pushboolean(L, 0);
        lua_pushlstring(L, error->data(), error->size());
        return 2;
    }
    lua_pushnil(L);
    return 2;
}

}  // namespace

JsonEncodeResult encode_to_json(lua_State* L, int index, const JsonLimits& limits) {
    // Makes a relative index absolute, since the recursion pushes values that would shift its
    // meaning: with three values on the stack, -1 becomes 3. Pseudo-indices at or below
    // LUA_REGISTRYINDEX are left as they are.
    if (index < 0 && index > LUA_REGISTRYINDEX) index = lua_gettop(L) + index + 1;
    JsonEncodeResult result;
    JsonEncodeState state;
    state.limits = limits;
    Json value;
    if (!lua_value_to_json(L, index, 0, state, value)) {
        result.error = std::move(state.error);
        return result;
    }
    // A string that is not UTF-8 makes the writer throw: that reaches the script as a script
    // error, not the failure value, in plain words rather than the writer's own text.
    bool not_utf8 = false;
    try {
        result.text = value.dump();
    } catch (const Json::type_error& error) {
        // 316 is the JSON library's id for invalid UTF-8. Other type errors are passed on.
        if (error.id != 316) throw;
        not_utf8 = true;
    }
    if (not_utf8) {
        value = Json();
        Lua::detail::raise_text(L, std::string(kJsonNotUtf8));
    }
    // The check on single strings does not cover the whole text. A string of exactly max_bytes
    // passes there but fails here, because its quotes add two bytes.
    if (result.text.size() > limits.max_bytes) {
        result.text.clear();
        result.error = "encoded JSON exceeds the byte limit";
        return result;
    }
    result.ok = true;
    return result;
}

std::optional<std::string> decode_from_json(lua_State* L, const std::string& text, const JsonLimits& limits) {
    if (text.empty() || text.size() > limits.max_bytes) return std::string("JSON input is empty or too large");
    // The text is parsed strictly first (a text that is not JSON is refused as such, however deep
    // it goes); the nesting and entry limits apply to the parsed value, so members sharing one name
    // count once. The byte limit above bounds what the parser can build.
    Json value;
    try {
        // Accepts exactly one JSON value; anything but whitespace after it is a parse error.
        value = Json::parse(text);
    } catch (const Json::out_of_range& error) {
        // The parser refuses a number literal beyond the double range (1e400) itself.
        if (error.id == 406) return std::string("JSON contains a non-finite number");
        return std::string("invalid JSON: ") + error.what();
    } catch (const Json::exception& error) {
        return std::string("invalid JSON: ") + error.what();
    }
    JsonDecodeState state;
    state.limits = limits;
    if (!json_value_to_lua(L, value, 0, state)) return std::move(state.error);
    return std::nullopt;
}

const ScriptFunctionList& json_functions() {
    static const ScriptFunctionList functions = {
        {"toJSON", api_function<&to_json>()},
        {"fromJSON", api_function<&from_json>()},
    };
    return functions;
}

}  // namespace VekMP::Client
