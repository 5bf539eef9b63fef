// Events: conversion of arguments between ScriptValue and Lua, the handler registry and its
// five script functions, and the dispatch of one event inside one resource.

#include <cmath>
#include <string>
#include <string_view>

#include "runtime/scripting/script_api.hpp"

namespace VekMP::Client {

namespace {

using Impl = ClientScriptRuntime::Impl;

constexpr double two_pow_63 = 9223372036854775808.0;

bool valid_event_name(const std::string& name) {
    return !name.empty() && name.size() <= max_event_name_bytes;
}

// One Lua value as a ScriptValue; false when the value cannot travel as an event argument.
bool lua_to_script_value(lua_State* L, int index, ScriptValue& out) {
    switch (lua_type(L, index)) {
    case LUA_TNONE:
    case LUA_TNIL:
        out = std::monostate{};
        return true;
    case LUA_TBOOLEAN:
        out = lua_toboolean(L, index) != 0;
        return true;
    case LUA_TNUMBER: {
        const double value = static_cast<double>(lua_tonumber(L, index));
        if (!std::isfinite(value)) return false;
        if (value >= -two_pow_63 && value < two_pow_63 && std::trunc(value) == value) {
            out = static_cast<std::int64_t>(value);
        } else {
            out = value;
        }
        return true;
    }
    case LUA_TSTRING: {
        std::size_t size = 0;
        const char* text = lua_tolstring(L, index, &size);
        if (size > max_argument_string_bytes) return false;
        out = std::string(text, size);
        return true;
    }
    default:
        return false;
    }
}

struct DispatchFrame {
    const std::string* event_name;
    const ScriptValueList* arguments;
    const std::string* source;
    const std::vector<EventHandler>* handlers;
    bool any_succeeded = false;
};

void raw_set_global(lua_State* L, int key_index, int value_index) {
    lua_pushvalue(L, key_index);
    lua_pushvalue(L, value_index);
    lua_rawset(L, LUA_GLOBALSINDEX);
}

// True when the table at the index holds exactly {type = type, name = the kept source text} and
// has no metatable. Keys and values are compared by the engine's object pointers, which are the
// same for equal strings while the kept strings live (a number gives no pointer).
bool is_pristine_source_table(lua_State* L, const Impl& resource, int index, const void* type) {
    if (resource.source_text_identity == nullptr) return false;
    if (lua_getmetatable(L, index) != 0) {
        lua_pop(L, 1);
        return false;
    }
    lua_pushnil(L);
    for (int keys = 0;; ++keys) {
        if (lua_next(L, index) == 0) return keys == 2;
        const void* key = lua_topointer(L, -2);
        const void* value = lua_topointer(L, -1);
        lua_pop(L, 1);
        const bool fits = keys < 2 && ((key == resource.type_key_identity && value == type) ||
                                       (key == resource.name_key_identity && value == resource.source_text_identity));
        if (!fits) {
            lua_pop(L, 1);
            return false;
        }
    }
}

// Pushes {type = "resource-root", name = source} and {type = "resource", name = source} at 5 and
// 6 (dispatch_section holds four values below them): the last event's tables when its source
// was the same and neither was changed since (a script sees only values of its own event), else
// new ones, kept for the next event.
void push_source_tables(lua_State* L, Impl& resource, const std::string& source) {
    if (resource.source_root_table_ref != LUA_NOREF && resource.source_tables_text == source) {
        Lua::push_ref(L, resource.source_root_table_ref);
        Lua::push_ref(L, resource.source_resource_table_ref);
        if (is_pristine_source_table(L, resource, 5, resource.root_type_identity) &&
            is_pristine_source_table(L, resource, 6, resource.resource_type_identity)) {
            return;
        }
        lua_pop(L, 2);
    }
    // Forgotten before anything new is made: a failure on the way leaves no stale pair.
    for (int* ref : {&resource.source_root_table_ref, &resource.source_resource_table_ref, &resource.source_text_ref}) {
        Lua::drop_ref(L, *ref);
        *ref = LUA_NOREF;
    }
    resource.source_tables_text.clear();
    resource.source_text_identity = nullptr;
    lua_pushlstring(L, source.data(), source.size());
    const int text = 5;
    Lua::push_ref(L, resource.source_tables_ref);
    lua_pushvalue(L, text);
    lua_call(L, 1, 2);
    if (resource.type_key_identity != nullptr) {
        resource.source_text_ref = Lua::make_ref(L, text);
        resource.source_root_table_ref = Lua::make_ref(L, text + 1);
        resource.source_resource_table_ref = Lua::make_ref(L, text + 2);
        resource.source_tables_text = source;
        resource.source_text_identity = lua_topointer(L, text);
    }
    lua_remove(L, text);
}

// One event in a native section. Stack: 1 and 2 the keys "source" and "sourceResource", 3 and
// 4 their values before the event, 5 and 6 the event's tables, then the arguments and the
// handler list as it is now (handlers removed meanwhile still run, handlers added meanwhile
// wait for the next event). Everything that may raise comes before the globals are set, so
// they are always put back.
void dispatch_section(Impl& resource, void* data) {
    auto& frame = *static_cast<DispatchFrame*>(data);
    lua_State* L = resource.lua_state;
    Lua::push_ref(L, resource.source_key_ref);
    Lua::push_ref(L, resource.source_resource_key_ref);
    lua_pushvalue(L, 1);
    lua_rawget(L, LUA_GLOBALSINDEX);
    lua_pushvalue(L, 2);
    lua_rawget(L, LUA_GLOBALSINDEX);
    if (lua_isnil(L, 3) || lua_isnil(L, 4)) {
        // A key may be missing from the globals: writing the value it has makes the key, so
        // that setting the event's tables below allocates nothing.
        raw_set_global(L, 1, 3);
        raw_set_global(L, 2, 4);
    }
    push_source_tables(L, resource, *frame.source);

    const std::vector<EventHandler>& handlers = *frame.handlers;
    const int argument_count = static_cast<int>(frame.arguments->size());
    const int handler_count = static_cast<int>(handlers.size());
    // A C function starts with LUA_MINSTACK free slots; only more needs the check.
    const int slots = argument_count + handler_count + argument_count + 4;
    if (6 + slots > LUA_MINSTACK && lua_checkstack(L, slots) == 0) {
        luaL_error(L, "too many handlers and arguments for the Lua stack");
    }
    const int first_argument = 7;
    resource.to_lua_values(L, *frame.arguments);
    const int first_handler = first_argument + argument_count;
    for (const EventHandler& handler : handlers) Lua::push_ref(L, handler.function);

    raw_set_global(L, 1, 5);
    raw_set_global(L, 2, 6);
    const CallContext context{"event ", *frame.event_name};
    for (int h = 0; h < handler_count; ++h) {
        lua_pushvalue(L, first_handler + h);
        for (int a = 0; a < argument_count; ++a) lua_pushvalue(L, first_argument + a);
        if (resource.call_protected(argument_count, context)) frame.any_succeeded = true;
        // Nested in a call whose budget is spent: that call ends, so the rest would fail too.
        if (resource.budget_spent && resource.call_depth > 0) break;
    }
    raw_set_global(L, 1, 3);
    raw_set_global(L, 2, 4);
    lua_settop(L, 0);
}

// ---- script functions ----------------------------------------------------------------------

int add_event(lua_State* L, Impl& resource) {
    const std::string name = Lua::arg_text(L, 1);
    if (!valid_event_name(name)) {
        lua_pushboolean(L, 0);
        return 1;
    }
    if (lua_type(L, 2) == LUA_TBOOLEAN && lua_toboolean(L, 2) != 0) {
        if (resource.remote_events.size() >= max_remote_events && resource.remote_events.count(name) == 0) {
            lua_pushboolean(L, 0);
            return 1;
        }
        resource.remote_events.insert(name);
    }
    lua_pushboolean(L, 1);
    return 1;
}

int add_event_handler(lua_State* L, Impl& resource) {
    const std::string name = Lua::arg_text(L, 1);
    if (!valid_event_name(name) || lua_isnoneornil(L, 3) ||
        resource.handler_count >= max_handlers_per_resource) {
        lua_pushboolean(L, 0);
        return 1;
    }
    auto& list = resource.handlers[name];
    if (list.size() >= max_handlers_per_event) {
        lua_pushboolean(L, 0);
        return 1;
    }
    const int reference = Lua::make_ref(L, 3);
    list.push_back(EventHandler{reference, lua_topointer(L, 3)});
    ++resource.handler_count;
    lua_pushboolean(L, 1);
    return 1;
}

int remove_event_handler(lua_State* L, Impl& resource) {
    const std::string name = Lua::arg_text(L, 1);
    const auto found = resource.handlers.find(name);
    if (found == resource.handlers.end() || lua_isnoneornil(L, 3)) {
        lua_pushboolean(L, 0);
        return 1;
    }
    const void* identity = lua_topointer(L, 3);
    auto& list = found->second;
    std::size_t removed = 0;
    std::size_t kept = 0;
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (list[i].identity == identity) {
            Lua::drop_ref(L, list[i].function);
            ++removed;
        } else {
            list[kept++] = list[i];
        }
    }
    list.resize(kept);
    resource.handler_count -= removed;
    lua_pushboolean(L, removed > 0 ? 1 : 0);
    return 1;
}

int trigger_event(lua_State* L, Impl& resource) {
    const std::string name = Lua::arg_text(L, 1);
    ScriptValueList values;
    if (!valid_event_name(name) || !resource.to_script_values(L, 3, "triggerEvent", values)) {
        lua_pushboolean(L, 0);
        return 1;
    }
    const bool delivered = resource.dispatch_event(name, values, resource.name());
    lua_pushboolean(L, delivered ? 1 : 0);
    return 1;
}

int trigger_server_event(lua_State* L, Impl& resource) {
    const std::string name = Lua::arg_text(L, 1);
    ScriptValueList values;
    if (!valid_event_name(name) || !resource.to_script_values(L, 3, "triggerServerEvent", values)) {
        lua_pushboolean(L, 0);
        return 1;
    }
    const bool queued = resource.host.trigger_server_event(resource.name(), name, values);
    lua_pushboolean(L, queued ? 1 : 0);
    return 1;
}

}  // namespace

bool Impl::to_script_values(lua_State* L, int first, std::string_view context, ScriptValueList& out) {
    const int top = lua_gettop(L);
    const int count = top >= first ? top - first + 1 : 0;
    if (static_cast<std::size_t>(count) > max_event_arguments) {
        log("error", std::string(context) + " supports at most " + std::to_string(max_event_arguments) +
                         " arguments");
        return false;
    }
    out.clear();
    out.reserve(static_cast<std::size_t>(count));
    for (int index = first; index <= top; ++index) {
        ScriptValue value;
        if (!lua_to_script_value(L, index, value)) {
            log("error", std::string(context) + " supports only nil, boolean, number and string");
            return false;
        }
        out.push_back(std::move(value));
    }
    return true;
}

void Impl::to_lua_values(lua_State* L, const ScriptValueList& values) {
    for (const ScriptValue& value : values) {
        switch (value.index()) {
        case 0:
            lua_pushnil(L);
            break;
        case 1:
            lua_pushboolean(L, std::get<bool>(value) ? 1 : 0);
            break;
        case 2:
            // Beyond 2^53 the nearest double arrives.
            lua_pushnumber(L, static_cast<lua_Number>(std::get<std::int64_t>(value)));
            break;
        case 3:
            lua_pushnumber(L, std::get<double>(value));
            break;
        default: {
            const std::string& text = std::get<std::string>(value);
            lua_pushlstring(L, text.data(), text.size());
            break;
        }
        }
    }
}

std::vector<EventHandler>* Impl::find_handlers(const std::string& event_name) {
    if (last_event_handlers != nullptr && last_event_name == event_name) return last_event_handlers;
    const auto found = handlers.find(event_name);
    if (found == handlers.end()) return nullptr;
    // Registered names fit the capacity reserved at construction: the copy allocates nothing.
    last_event_handlers = nullptr;
    last_event_name = event_name;
    last_event_handlers = &found->second;
    return last_event_handlers;
}

bool Impl::dispatch_event(const std::string& event_name, const ScriptValueList& arguments,
                          const std::string& source) {
    if (!started || lua_state == nullptr) return false;
    const std::vector<EventHandler>* list = find_handlers(event_name);
    if (list == nullptr || list->empty()) return false;
    DispatchFrame frame{&event_name, &arguments, &source, list};
    run_native(&dispatch_section, &frame, CallContext{"event ", event_name});
    return frame.any_succeeded;
}

bool Impl::deliver_remote_event(const std::string& event_name, const ScriptValueList& arguments) {
    if (remote_events.count(event_name) == 0) return false;
    static const std::string server_source = "server";
    return dispatch_event(event_name, arguments, server_source);
}

const ScriptFunctionList& event_functions() {
    static const ScriptFunctionList functions = {
        {"addEvent", api_function<&add_event>()},
        {"addEventHandler", api_function<&add_event_handler>()},
        {"removeEventHandler", api_function<&remove_event_handler>()},
        {"triggerEvent", api_function<&trigger_event>()},
        {"triggerServerEvent", api_function<&trigger_server_event>()},
    };
    return functions;
}

}  // namespace VekMP::Client
