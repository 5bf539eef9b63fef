#include "runtime/scripting/lua_binding.hpp"

#include <cmath>

namespace VekMP::Client::Lua {

namespace {

constexpr double two_pow_63 = 9223372036854775808.0;

// Message handler of protected_call: keeps the error value, records the traceback in the
// CallResult given as upvalue.
int traceback_handler(lua_State* L) {
    auto* result = static_cast<CallResult*>(lua_touserdata(L, lua_upvalueindex(1)));
    luaL_traceback(L, L, nullptr, 1);
    std::size_t size = 0;
    const char* text = lua_tolstring(L, -1, &size);
    if (text != nullptr) result->traceback.assign(text, size);
    lua_pop(L, 1);
    return 1;  // the original error value
}

}  // namespace

std::int64_t arg_integer(lua_State* L, int index) {
    if (lua_isnumber(L, index) == 0) return 0;  // also a missing argument
    const double value = std::round(static_cast<double>(lua_tonumber(L, index)));
    if (!std::isfinite(value) || value < -two_pow_63 || value >= two_pow_63) return 0;
    return static_cast<std::int64_t>(value);
}

std::string arg_text(lua_State* L, int index) {
    const int type = lua_type(L, index);
    if (type == LUA_TSTRING) {
        std::size_t size = 0;
        const char* text = lua_tolstring(L, index, &size);
        return std::string(text, size);
    }
    if (type == LUA_TNUMBER) {
        // Convert a copy so the argument itself stays a number.
        lua_pushvalue(L, index);
        std::size_t size = 0;
        const char* text = lua_tolstring(L, -1, &size);
        std::string out(text, size);
        lua_pop(L, 1);
        return out;
    }
    return std::string();
}

bool arg_flag(lua_State* L, int index) { return lua_toboolean(L, index) != 0; }

std::optional<std::string> arg_optional_text(lua_State* L, int index) {
    if (lua_type(L, index) != LUA_TSTRING) return std::nullopt;
    std::size_t size = 0;
    const char* text = lua_tolstring(L, index, &size);
    return std::string(text, size);
}

std::optional<double> arg_optional_integral(lua_State* L, int index) {
    if (lua_type(L, index) != LUA_TNUMBER) return std::nullopt;
    const double value = static_cast<double>(lua_tonumber(L, index));
    if (!std::isfinite(value) || std::trunc(value) != value) return std::nullopt;
    return value;
}

int make_ref(lua_State* L, int index) {
    lua_pushvalue(L, index);
    return luaL_ref(L, LUA_REGISTRYINDEX);
}

void drop_ref(lua_State* L, int ref) {
    if (ref != LUA_NOREF && ref != LUA_REFNIL) luaL_unref(L, LUA_REGISTRYINDEX, ref);
}

bool load_text_chunk(lua_State* L, std::string_view text, const std::string& chunk_name) {
    // Mode "t": the loader itself refuses a chunk that starts with the bytecode signature.
    return luaL_loadbufferx(L, text.data(), text.size(), chunk_name.c_str(), "t") == 0;
}

namespace detail {
void raise_text(lua_State* L, const std::string& text) {
    lua_pushlstring(L, text.data(), text.size());
    lua_error(L);
    std::terminate();  // lua_error does not return
}
}  // namespace detail

CallResult protected_call(lua_State* L, int nargs, int nresults, bool want_traceback) {
    CallResult result;
    int handler_index = 0;
    if (want_traceback) {
        const int function_index = lua_gettop(L) - nargs;
        lua_pushlightuserdata(L, &result);
        lua_pushcclosure(L, &traceback_handler, 1);
        lua_insert(L, function_index);
        handler_index = function_index;
    }
    result.status = lua_pcall(L, nargs, nresults, handler_index);
    if (result.status != 0) {
        if (lua_type(L, -1) == LUA_TSTRING) {
            std::size_t size = 0;
            const char* text = lua_tolstring(L, -1, &size);
            result.has_text = true;
            result.error.assign(text, size);
        }
        lua_pop(L, 1);
    }
    if (want_traceback) lua_remove(L, handler_index);  // the results follow the handler
    return result;
}

}  // namespace VekMP::Client::Lua
