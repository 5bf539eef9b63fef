// The sandboxed Lua state of a resource: its allocator under the memory limit, the cut-down
// standard library, the count hook and the one way into Lua, call_protected.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include <time.h>

extern "C" {
#include <lauxlib.h>
#include <lua.h>
#include <luajit.h>
#include <lualib.h>
}

#include "runtime/scripting/lua_binding.hpp"
#include "runtime/scripting/script_resource.hpp"

namespace VekMP::Client {

namespace {

using Impl = ClientScriptRuntime::Impl;

thread_local Impl* tls_current_resource = nullptr;
thread_local int tls_call_depth = 0;

void* script_allocate(void* user_data, void* block, std::size_t old_size, std::size_t new_size) {
    auto* resource = static_cast<Impl*>(user_data);
    std::uint64_t& used = resource->memory_used;
    if (new_size == 0) {
        if (block != nullptr) {
            used = old_size > used ? 0 : used - old_size;
            std::free(block);
        }
        return nullptr;
    }
    // While the bare state is built the limit is not enforced (checked right after).
    const std::uint64_t limit = resource->creating_state ? ~std::uint64_t{0} : resource->memory_limit;
    const std::uint64_t base = (block != nullptr && old_size <= used) ? used - old_size : used;
    if (new_size > limit || base > limit - new_size) return nullptr;
    void* grown = std::realloc(block, new_size);
    if (grown == nullptr) return nullptr;
    used = base + new_size;
    if (used > resource->memory_peak) resource->memory_peak = used;
    return grown;
}

int panic_handler(lua_State* L) {
    const char* text = lua_tostring(L, -1);
    std::fprintf(stderr, "Vek client runtime: unprotected Lua error: %s\n", text != nullptr ? text : "?");
    return 0;
}

[[noreturn]] void raise_budget_error(lua_State* L, Impl& resource, const char* message) {
    luaL_where(L, 0);
    lua_pushstring(L, message);
    lua_concat(L, 2);
    std::size_t size = 0;
    const char* text = lua_tolstring(L, -1, &size);
    resource.budget_spent = true;
    resource.budget_error.assign(text, size);
    lua_error(L);
    std::terminate();
}

void check_budget(lua_State* L, Impl& resource) {
    if (resource.instruction_count > resource.limits.instruction_limit) {
        raise_budget_error(L, resource, "script instruction limit exceeded");
    }
    if (steady_now_ms() > resource.call_deadline_ms) {
        raise_budget_error(L, resource, "script execution timeout");
    }
}

void count_hook(lua_State* L, lua_Debug*) {
    Impl* resource = tls_current_resource;
    // The hook stays installed between calls: only a call of the state's own resource is charged.
    void* owner = nullptr;
    lua_getallocf(L, &owner);
    if (resource == nullptr || owner != resource) return;
    resource->instruction_count += resource->limits.hook_interval;
    check_budget(L, *resource);
}

// The base library's pcall and xpcall, except that they do not stop the error of a spent budget.
int budget_pcall(lua_State* L, Impl& resource) {
    luaL_checkany(L, 1);
    const int status = lua_pcall(L, lua_gettop(L) - 1, LUA_MULTRET, 0);
    if (status != 0 && resource.budget_spent) return lua_error(L);
    lua_pushboolean(L, status == 0 ? 1 : 0);
    lua_insert(L, 1);
    return lua_gettop(L);
}

int budget_xpcall(lua_State* L, Impl& resource) {
    luaL_checkany(L, 2);
    // f, handler, args... -> handler, f, args...
    lua_pushvalue(L, 1);
    lua_pushvalue(L, 2);
    lua_replace(L, 1);
    lua_replace(L, 2);
    const int status = lua_pcall(L, lua_gettop(L) - 2, LUA_MULTRET, 1);
    if (status != 0 && resource.budget_spent) return lua_error(L);
    lua_pushboolean(L, status == 0 ? 1 : 0);
    lua_replace(L, 1);
    return lua_gettop(L);
}

int os_time(lua_State* L) {
    if (lua_gettop(L) > 0) {
        lua_pushliteral(L, "os.time() accepts no arguments in the multiplayer sandbox");
        return lua_error(L);
    }
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
    lua_pushnumber(L, static_cast<lua_Number>(seconds));
    return 1;
}

void open_library(lua_State* L, lua_CFunction opener, const char* name) {
    lua_pushcfunction(L, opener);
    lua_pushstring(L, name);
    lua_call(L, 1, 0);
}

constexpr const char* removed_globals[] = {
    "dofile", "load", "loadfile", "loadstring", "getfenv", "setfenv", "collectgarbage", "newproxy",
    "coroutine", "io", "os", "package", "debug", "jit", "ffi",
};

struct NativeSection {
    Impl* resource;
    Impl::NativeWork work;
    void* data;
};

int native_section_entry(lua_State* L) {
    auto* section = static_cast<NativeSection*>(lua_touserdata(L, 1));
    lua_settop(L, 0);
    section->work(*section->resource, section->data);
    return 0;
}

// Runs inside lua_cpcall so that a memory error while preparing the state is caught.
int prepare_state(lua_State* L) {
    auto* resource = static_cast<Impl*>(lua_touserdata(L, 1));
    lua_settop(L, 0);
    // Interpreter only: the count hook must fire in every loop.
    luaJIT_setmode(L, 0, LUAJIT_MODE_ENGINE | LUAJIT_MODE_OFF);
    open_library(L, luaopen_base, "");
    open_library(L, luaopen_table, LUA_TABLIBNAME);
    open_library(L, luaopen_string, LUA_STRLIBNAME);
    open_library(L, luaopen_math, LUA_MATHLIBNAME);
    for (const char* name : removed_globals) {
        lua_pushnil(L);
        lua_setfield(L, LUA_GLOBALSINDEX, name);
    }
    lua_getfield(L, LUA_GLOBALSINDEX, "string");
    if (lua_type(L, -1) == LUA_TTABLE) {
        lua_pushnil(L);
        lua_setfield(L, -2, "dump");
    }
    lua_pop(L, 1);
    install_pattern_functions(L, *resource);
    install_table_sort(L, *resource);
    Lua::push_bound(L, resource, &Lua::bound<Impl, &budget_pcall>);
    lua_setfield(L, LUA_GLOBALSINDEX, "pcall");
    Lua::push_bound(L, resource, &Lua::bound<Impl, &budget_xpcall>);
    lua_setfield(L, LUA_GLOBALSINDEX, "xpcall");
    resource->install_os_table();
    resource->install_globals();
    resource->install_api();
    lua_pushcfunction(L, &native_section_entry);
    resource->native_section_ref = luaL_ref(L, LUA_REGISTRYINDEX);
    lua_pushliteral(L, "source");
    resource->source_key_ref = luaL_ref(L, LUA_REGISTRYINDEX);
    lua_pushliteral(L, "sourceResource");
    resource->source_resource_key_ref = luaL_ref(L, LUA_REGISTRYINDEX);
    // Both source tables of an event from one Lua function: a table constructor copies its
    // template with the constant key and value in one step, where the same table built through
    // the C API costs a string lookup and an insertion per field. Kept in the registry only.
    static constexpr char kSourceTables[] =
        "local name = ... return {type = 'resource-root', name = name}, {type = 'resource', name = name}";
    if (luaL_loadbuffer(L, kSourceTables, sizeof kSourceTables - 1, "=source tables") != 0) lua_error(L);
    resource->source_tables_ref = luaL_ref(L, LUA_REGISTRYINDEX);
    // The strings of a source table, held by one registry table; their object pointers let the
    // dispatch compare keys and values without pushing anything.
    lua_createtable(L, 4, 0);
    const void** identities[] = {&resource->type_key_identity, &resource->name_key_identity,
                                 &resource->root_type_identity, &resource->resource_type_identity};
    const char* texts[] = {"type", "name", "resource-root", "resource"};
    for (int i = 0; i < 4; ++i) {
        lua_pushstring(L, texts[i]);
        *identities[i] = lua_topointer(L, -1);
        lua_rawseti(L, -2, i + 1);
    }
    resource->source_strings_ref = luaL_ref(L, LUA_REGISTRYINDEX);
    if (resource->type_key_identity == nullptr) {
        resource->name_key_identity = resource->root_type_identity = resource->resource_type_identity = nullptr;
    }
    return 0;
}

}  // namespace

std::uint64_t steady_now_ms() {
    const auto since = std::chrono::steady_clock::now().time_since_epoch();
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(since).count()) /
           1000000u;
}

Impl* current_script_resource() { return tls_current_resource; }

std::string CallContext::describe() const {
    std::string out(prefix);
    if (has_number) {
        out += std::to_string(number);
    } else {
        out += text;
    }
    return out;
}

void Impl::install_os_table() {
    lua_State* L = lua_state;
    lua_createtable(L, 0, 1);
    lua_pushcfunction(L, &os_time);
    lua_setfield(L, -2, "time");
    lua_setfield(L, LUA_GLOBALSINDEX, "os");
}

bool Impl::create_state() {
    memory_used = 0;
    memory_peak = 0;
    // LuaJIT does not survive an allocation refused in the middle of lua_newstate, so the few
    // kilobytes of the bare state are allocated first and measured against the limit after.
    creating_state = true;
    lua_state = lua_newstate(&script_allocate, this);
    creating_state = false;
    if (lua_state != nullptr && memory_used > memory_limit) {
        lua_close(lua_state);
        lua_state = nullptr;
    }
    if (lua_state == nullptr) {
        log("error", "cannot create Lua state within memory limit");
        return false;
    }
    lua_atpanic(lua_state, &panic_handler);
    const int status = lua_cpcall(lua_state, &prepare_state, this);
    if (status != 0) {
        const char* text = lua_tostring(lua_state, -1);
        log("error", status == LUA_ERRMEM ? std::string("cannot create Lua state within memory limit")
                                          : std::string("cannot create Lua state: ") +
                                                (text != nullptr ? text : "Unknown exception"));
        lua_close(lua_state);
        lua_state = nullptr;
        return false;
    }
    return true;
}

void Impl::spend_native_steps(lua_State* L, std::uint64_t steps) {
    // Outside a budgeted call (never for script code) there is nothing to charge.
    if (call_depth == 0) return;
    instruction_count += steps;
    check_budget(L, *this);
}

bool Impl::run_native(NativeWork work, void* data, const CallContext& context) {
    lua_State* L = lua_state;
    NativeSection section{this, work, data};
    // Outside any call the state has free slots, so this check allocates nothing there; inside
    // a call of this state it runs protected.
    lua_checkstack(L, 4);
    lua_rawgeti(L, LUA_REGISTRYINDEX, native_section_ref);
    lua_pushlightuserdata(L, &section);
    const int status = lua_pcall(L, 1, 0, 0);
    if (status == 0) return true;
    std::string text = context.describe() + ": ";
    if (lua_type(L, -1) == LUA_TSTRING) {
        std::size_t size = 0;
        const char* message = lua_tolstring(L, -1, &size);
        text.append(message, size);
    } else {
        text += "Unknown exception";
    }
    lua_pop(L, 1);
    log("error", text);
    return false;
}

bool Impl::call_protected(int nargs, const CallContext& context) {
    lua_State* L = lua_state;
    if (tls_call_depth >= max_call_depth) {
        lua_pop(L, nargs + 1);
        log("error", context.describe() + ": script call depth limit exceeded");
        return false;
    }
    // Only the outermost call of the resource starts a budget: a nested call (a handler that
    // raises an event in its own resource) spends what is left of it.
    if (call_depth == 0) {
        instruction_count = 0;
        const std::uint64_t now = steady_now_ms();
        std::uint64_t allowed = limits.call_timeout_ms;
        if (frame_time) {
            // What the resources' calls since the last tick left of the frame's time, the running
            // outer call (of another resource) included.
            if (tls_call_depth == 0) frame_time->outer_start_ms = now;
            const std::uint64_t used = frame_time->spent_ms + (now - frame_time->outer_start_ms);
            allowed = std::min(allowed, frame_time->budget_ms > used ? frame_time->budget_ms - used : std::uint64_t{0});
        }
        call_deadline_ms = now + allowed;
        budget_spent = false;
    }
    Impl* const previous_resource = tls_current_resource;
    // The count hook is only ever installed here, always with the count mask and this
    // resource's interval: finding it installed is enough.
    const lua_Hook previous_hook = lua_gethook(L);
    const bool replace_hook = previous_hook != &count_hook;
    const int previous_mask = replace_hook ? lua_gethookmask(L) : 0;
    const int previous_count = replace_hook ? lua_gethookcount(L) : 0;
    const int interval = static_cast<int>(limits.hook_interval);
    tls_current_resource = this;
    ++call_depth;
    ++tls_call_depth;
    if (replace_hook) lua_sethook(L, &count_hook, LUA_MASKCOUNT, interval);

    std::string failure;
    int status = 0;
    try {
        status = lua_pcall(L, nargs, 0, 0);
        if (status != 0) {
            if (lua_type(L, -1) == LUA_TSTRING) {
                std::size_t size = 0;
                const char* text = lua_tolstring(L, -1, &size);
                failure = ": ";
                failure.append(text, size);
            } else {
                failure = ": Unknown exception";
            }
            lua_pop(L, 1);
        }
    } catch (const std::exception& error) {
        status = -1;
        failure = std::string(": native exception: ") + error.what();
    } catch (...) {
        status = -1;
        failure = ": unknown native exception";
    }

    // Without a hook before, the count hook stays for the next call (it charges nothing outside
    // one); another hook is put back.
    if (replace_hook && previous_hook != nullptr) lua_sethook(L, previous_hook, previous_mask, previous_count);
    --tls_call_depth;
    --call_depth;
    if (frame_time && tls_call_depth == 0) frame_time->spent_ms += steady_now_ms() - frame_time->outer_start_ms;
    tls_current_resource = previous_resource;
    // Dropped memory counts against the budget until the collector frees it, and LuaJIT's own
    // collector waits until the heap has doubled since its last cycle: near the budget, a table
    // dropped (or left by a failed memory bomb) would make the next call's allocations fail. So
    // the end of every outermost call collects fully while more than half the budget is in use.
    if (call_depth == 0 && (memory_used > memory_limit / 2 || status == LUA_ERRMEM)) lua_gc(L, LUA_GCCOLLECT, 0);
    if (status != 0) {
        log("error", context.describe() + failure);
        return false;
    }
    return true;
}

}  // namespace VekMP::Client
