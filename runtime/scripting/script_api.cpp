// The global tables of a resource's state, the order in which the API groups are installed,
// and the functions that belong to no other group: outputDebugString, print, getTickCount,
// getThisResource and getResourceName.

#include <cmath>
#include <cstdio>
#include <string>

#include "runtime/scripting/script_api.hpp"

namespace VekMP::Client {

namespace {

using Impl = ClientScriptRuntime::Impl;

void new_identity_table(lua_State* L, const char* type, const char* field, const std::string* name) {
    lua_createtable(L, 0, 2);
    lua_pushstring(L, type);
    lua_setfield(L, -2, "type");
    if (name != nullptr) {
        lua_pushlstring(L, name->data(), name->size());
    } else {
        lua_pushnumber(L, 0);
    }
    lua_setfield(L, -2, field);
}

const char* level_text(std::int32_t level) {
    if (level <= 1) return "error";
    if (level == 2) return "warning";
    return "info";
}

int output_debug_string(lua_State* L, Impl& resource) {
    const std::string message = Lua::arg_text(L, 1);
    std::int32_t level = 3;
    if (const auto given = Lua::arg_optional_integral(L, 2)) {
        // Only the low 32 bits of the integral value count.
        double low = std::fmod(*given, 4294967296.0);
        if (low < 0) low += 4294967296.0;
        level = static_cast<std::int32_t>(static_cast<std::uint32_t>(low));
    }
    resource.host.log_message(resource.name(), level_text(level), message);
    lua_pushboolean(L, 1);
    return 1;
}

int print(lua_State* L, Impl& resource) {
    const int count = lua_gettop(L);
    std::string line;
    for (int index = 1; index <= count; ++index) {
        if (index > 1) line += '\t';
        const int type = lua_type(L, index);
        switch (type) {
        case LUA_TSTRING: {
            std::size_t size = 0;
            const char* text = lua_tolstring(L, index, &size);
            line.append(text, size);
            break;
        }
        case LUA_TNUMBER: {
            char buffer[64];
            std::snprintf(buffer, sizeof buffer, "%.6g", static_cast<double>(lua_tonumber(L, index)));
            line += buffer;
            break;
        }
        case LUA_TBOOLEAN:
            line += lua_toboolean(L, index) != 0 ? "true" : "false";
            break;
        case LUA_TNIL:
            line += "nil";
            break;
        default:
            line += '<';
            line += lua_typename(L, type);
            line += '>';
            break;
        }
    }
    resource.host.log_message(resource.name(), "info", line);
    return 0;
}

int get_tick_count(lua_State* L, Impl&) {
    lua_pushnumber(L, static_cast<lua_Number>(steady_now_ms()));
    return 1;
}

int get_this_resource(lua_State* L, Impl&) {
    lua_getfield(L, LUA_GLOBALSINDEX, "resource");
    return 1;
}

int get_resource_name(lua_State* L, Impl& resource) {
    lua_pushlstring(L, resource.name().data(), resource.name().size());
    return 1;
}

}  // namespace

void install_functions(lua_State* L, int table_index, Impl& resource, const ScriptFunctionList& functions) {
    if (table_index < 0 && table_index > LUA_REGISTRYINDEX) table_index = lua_gettop(L) + table_index + 1;
    for (const ScriptFunction& entry : functions) {
        Lua::push_bound(L, &resource, entry.function);
        lua_setfield(L, table_index, entry.name);
    }
}

const ScriptFunctionList& log_and_clock_functions() {
    static const ScriptFunctionList functions = {
        {"outputDebugString", api_function<&output_debug_string>()},
        {"print", api_function<&print>()},
        {"getTickCount", api_function<&get_tick_count>()},
    };
    return functions;
}

const ScriptFunctionList& resource_functions() {
    static const ScriptFunctionList functions = {
        {"getThisResource", api_function<&get_this_resource>()},
        {"getResourceName", api_function<&get_resource_name>()},
    };
    return functions;
}

const ScriptFunctionList& world_objects_functions() {
    // WorldObjects.request joins here with the world-object relay.
    static const ScriptFunctionList functions;
    return functions;
}

void Impl::install_globals() {
    lua_State* L = lua_state;
    new_identity_table(L, "root", "id", nullptr);
    lua_setfield(L, LUA_GLOBALSINDEX, "root");

    new_identity_table(L, "resource", "name", &script_set.name);
    lua_pushvalue(L, -1);
    lua_setfield(L, LUA_GLOBALSINDEX, "resource");
    lua_setfield(L, LUA_GLOBALSINDEX, "sourceResource");

    new_identity_table(L, "resource-root", "name", &script_set.name);
    lua_pushvalue(L, -1);
    lua_setfield(L, LUA_GLOBALSINDEX, "resourceRoot");
    lua_setfield(L, LUA_GLOBALSINDEX, "source");

    new_identity_table(L, "player", "id", nullptr);
    lua_pushvalue(L, -1);
    lua_setfield(L, LUA_GLOBALSINDEX, "localPlayer");
    lua_setfield(L, LUA_GLOBALSINDEX, "client");
}

void Impl::install_api() {
    lua_State* L = lua_state;
    install_functions(L, LUA_GLOBALSINDEX, *this, log_and_clock_functions());
    install_functions(L, LUA_GLOBALSINDEX, *this, json_functions());
    // The camera functions (both spellings) and setMouseCapture / getMouseCaptureState join here.
    lua_newtable(L);
    install_functions(L, -1, *this, world_objects_functions());
    lua_setfield(L, LUA_GLOBALSINDEX, "WorldObjects");
    install_functions(L, LUA_GLOBALSINDEX, *this, resource_functions());
    // bindKey and unbindKey join here.
    install_functions(L, LUA_GLOBALSINDEX, *this, event_functions());
    install_functions(L, LUA_GLOBALSINDEX, *this, timer_functions());
    install_functions(L, LUA_GLOBALSINDEX, *this, sound_functions());
    // The seventeen gui functions join here.
}

}  // namespace VekMP::Client
