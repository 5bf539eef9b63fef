// The global tables of a resource's state, the order in which the API groups are installed,
// and the functions that belong to no other group: outputDebugString, print, getTickCount,
// getThisResource and getResourceName.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <string_view>

#include "runtime/scripting/script_api.hpp"

namespace VekMP::Client {

namespace {

using Impl = ClientScriptRuntime::Impl;

// Leaves the new table on top of the stack for the caller to store. The second field holds a
// string copied by length when a name is given; with a null name it holds the number 0, so `root`
// becomes {type="root", id=0}.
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

// Everything up to 1 counts as an error, including 0 and negative levels; 3 and above is info.
const char* level_text(std::int32_t level) {
    if (level <= 1) return "error";
    if (level == 2) return "warning";
    return "info";
}

// A log message of a script is at most this long (the rest is cut and marked); the text is held
// on the native heap only while it is handed over, and counts against the resource's memory.
constexpr std::size_t kMaxLogMessageBytes = 16 * 1024;
// Added after the cap has been applied, so a cut line can reach 16384 + 14 bytes.
constexpr std::string_view kCutMark = " [message cut]";

// Appends at most what fits below the cap; false once the message is full.
bool append_capped(std::string& line, const char* text, std::size_t size) {
    // The inner min keeps the unsigned subtraction from wrapping when the line is already longer
    // than the cap. With 16380 bytes held and 10 offered, room is 4: four bytes are appended and
    // the result is false. A text that fits exactly still returns true.
    const std::size_t room = kMaxLogMessageBytes - std::min(line.size(), kMaxLogMessageBytes);
    line.append(text, std::min(size, room));
    return size <= room;
}

// Charges the line to the resource's memory while it is handed to the host.
void log_script_message(lua_State* L, Impl& resource, const char* level, std::string& line, bool complete) {
    if (!complete) line += kCutMark;
    // Capacity rather than length is charged, because that is what the string really holds on the
    // heap; it is read after the cut mark is added, since that append may reallocate.
    const std::uint64_t size = line.capacity();
    if (resource.memory_used + size > resource.memory_limit) {
        // luaL_error does not return and may leave by a jump that skips C++ destructors, so the
        // buffer is given up before it is raised.
        line.clear();
        line.shrink_to_fit();
        luaL_error(L, "not enough memory");
    }
    resource.memory_used += size;
    // The charge is undone on scope exit, also when the host call throws. The destructor stops at
    // 0 because memory_used is unsigned and would wrap if it had fallen below the charge in the
    // meantime.
    struct Release {
        Impl& resource;
        std::uint64_t size;
        ~Release() { resource.memory_used = size > resource.memory_used ? 0 : resource.memory_used - size; }
    } release{resource, size};
    resource.host.log_message(resource.name(), level, line);
}

int output_debug_string(lua_State* L, Impl& resource) {
    std::string message;
    bool complete = true;
    // Only a real string takes this path: its bytes are read in place with their length, so
    // embedded zero bytes survive and a huge string is never copied beyond the cap.
    if (lua_type(L, 1) == LUA_TSTRING) {
        std::size_t size = 0;
        const char* text = lua_tolstring(L, 1, &size);
        complete = append_capped(message, text, size);
    } else {
        message = Lua::arg_text(L, 1);
    }
    // Without a second argument the message is logged as info.
    std::int32_t level = 3;
    if (const auto given = Lua::arg_optional_integral(L, 2)) {
        // Only the low 32 bits of the integral value count.
        double low = std::fmod(*given, 4294967296.0);
        // fmod keeps the sign of its input, so negatives are shifted into the unsigned range
        // before the cast. -1 becomes 4294967295 and then level -1, an error; 4294967298 becomes
        // 2, a warning.
        if (low < 0) low += 4294967296.0;
        level = static_cast<std::int32_t>(static_cast<std::uint32_t>(low));
    }
    log_script_message(L, resource, level_text(level), message, complete);
    lua_pushboolean(L, 1);
    return 1;
}

int print(lua_State* L, Impl& resource) {
    const int count = lua_gettop(L);
    std::string line;
    bool complete = true;
    // Arguments are joined by tabs, and the loop stops at the first piece that does not fit. Nil
    // arguments count too, since the stack top is the number of values passed; no arguments gives
    // an empty line.
    for (int index = 1; index <= count && complete; ++index) {
        std::string piece = index > 1 ? "\t" : "";
        const int type = lua_type(L, index);
        switch (type) {
        case LUA_TSTRING: {
            std::size_t size = 0;
            const char* text = lua_tolstring(L, index, &size);
            // Strings go straight from Lua's buffer into the capped line instead of through
            // `piece`, so a large one is not copied whole first. The `continue` then skips the
            // shared append below the switch.
            complete = append_capped(line, piece.data(), piece.size()) && append_capped(line, text, size);
            continue;
        }
        case LUA_TNUMBER: {
            char buffer[64];
            // Six significant digits: 0.1 prints as 0.1, but 1234567 as 1.23457e+06.
            std::snprintf(buffer, sizeof buffer, "%.6g", static_cast<double>(lua_tonumber(L, index)));
            piece += buffer;
            break;
        }
        case LUA_TBOOLEAN:
            piece += lua_toboolean(L, index) != 0 ? "true" : "false";
            break;
        case LUA_TNIL:
            piece += "nil";
            break;
        default:
            // Other types show only their type name, such as <table>; their contents are not read
            // and no metamethod runs.
            piece += '<';
            piece += lua_typename(L, type);
            piece += '>';
            break;
        }
        complete = append_capped(line, piece.data(), piece.size());
    }
    log_script_message(L, resource, "info", line, complete);
    return 0;
}

int get_tick_count(lua_State* L, Impl&) {
    lua_pushnumber(L, static_cast<lua_Number>(steady_now_ms()));
    return 1;
}

// Reads the global at call time, so a script that assigns another value to `resource` gets that
// value back.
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
    // push_bound puts a value on the stack before the field is set, so a relative index would then
    // point at the wrong slot. With three values on the stack, -1 becomes 3. Pseudo-indices such
    // as LUA_GLOBALSINDEX do not move and are kept.
    if (table_index < 0 && table_index > LUA_REGISTRYINDEX) table_index = lua_gettop(L) + table_index + 1;
    for (const ScriptFunction& entry : functions) {
        Lua::push_bound(L, &resource, entry.function);
        lua_setfield(L, table_index, entry.name);
    }
}

// Built on the first call and kept for the life of the program, so the returned reference stays
// valid.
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

void Impl::install_globals() {
    lua_State* L = lua_state;
    new_identity_table(L, "root", "id", nullptr);
    lua_setfield(L, LUA_GLOBALSINDEX, "root");

    new_identity_table(L, "resource", "name", &script_set.name);
    // lua_setfield pops its value, so a second reference is pushed first. Both globals then name
    // the same table: they compare equal, and a field written through one shows through the other.
    // The same pattern is used for the two pairs below.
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
    install_functions(L, LUA_GLOBALSINDEX, *this, camera_functions());
    install_functions(L, LUA_GLOBALSINDEX, *this, mouse_functions());
    // The new table stays on top while its fields are set through index -1; storing it as a global
    // then pops it, leaving the stack balanced.
    lua_newtable(L);
    install_functions(L, -1, *this, world_objects_functions());
    lua_setfield(L, LUA_GLOBALSINDEX, "WorldObjects");
    install_functions(L, LUA_GLOBALSINDEX, *this, resource_functions());
    install_functions(L, LUA_GLOBALSINDEX, *this, key_functions());
    install_functions(L, LUA_GLOBALSINDEX, *this, event_functions());
    install_functions(L, LUA_GLOBALSINDEX, *this, timer_functions());
    install_functions(L, LUA_GLOBALSINDEX, *this, sound_functions());
    install_functions(L, LUA_GLOBALSINDEX, *this, gui_functions());
}

}  // namespace VekMP::Client
