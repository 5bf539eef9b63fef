// table.sort of the sandbox: a heap sort whose comparisons are charged to the call's instruction
// budget, so sorting a huge table ends with the hook's own limit error instead of running for
// seconds inside one native call where the count hook never fires.

#include <cstdint>

extern "C" {
#include <lauxlib.h>
#include <lua.h>
}

#include "runtime/scripting/script_resource.hpp"

namespace VekMP::Client {

namespace {

using Impl = ClientScriptRuntime::Impl;

constexpr std::uint32_t kSortStepBatch = 1024;

struct Sorter {
    lua_State* L;
    Impl& resource;
    bool has_comparator;
    std::uint32_t steps = 0;

    void spend() {
        if (++steps >= kSortStepBatch) {
            resource.spend_native_steps(L, steps);
            steps = 0;
        }
    }
    // t[a] < t[b] by the comparator (argument 2) or the < operator.
    bool less(lua_Integer a, lua_Integer b) {
        spend();
        if (has_comparator) {
            lua_pushvalue(L, 2);
            lua_rawgeti(L, 1, static_cast<int>(a));
            lua_rawgeti(L, 1, static_cast<int>(b));
            lua_call(L, 2, 1);
            const bool result = lua_toboolean(L, -1) != 0;
            lua_pop(L, 1);
            return result;
        }
        lua_rawgeti(L, 1, static_cast<int>(a));
        lua_rawgeti(L, 1, static_cast<int>(b));
        const bool result = lua_lessthan(L, -2, -1) != 0;
        lua_pop(L, 2);
        return result;
    }
    void swap(lua_Integer a, lua_Integer b) {
        lua_rawgeti(L, 1, static_cast<int>(a));
        lua_rawgeti(L, 1, static_cast<int>(b));
        lua_rawseti(L, 1, static_cast<int>(a));
        lua_rawseti(L, 1, static_cast<int>(b));
    }
    // Moves element `root` down the max-heap of elements 1..end.
    void sift_down(lua_Integer root, lua_Integer end) {
        for (;;) {
            lua_Integer child = root * 2;
            if (child > end) return;
            if (child + 1 <= end && less(child, child + 1)) ++child;
            if (!less(root, child)) return;
            swap(root, child);
            root = child;
        }
    }
};

int table_sort(lua_State* L) {
    auto* resource = static_cast<Impl*>(lua_touserdata(L, lua_upvalueindex(1)));
    luaL_checktype(L, 1, LUA_TTABLE);
    const lua_Integer n = static_cast<lua_Integer>(lua_objlen(L, 1));
    const bool has_comparator = !lua_isnoneornil(L, 2);
    if (has_comparator) luaL_checktype(L, 2, LUA_TFUNCTION);
    lua_settop(L, 2);
    luaL_checkstack(L, 8, "table too big to sort");
    Sorter sorter{L, *resource, has_comparator};
    for (lua_Integer i = n / 2; i >= 1; --i) sorter.sift_down(i, n);
    for (lua_Integer end = n; end > 1; --end) {
        sorter.swap(1, end);
        sorter.sift_down(1, end - 1);
    }
    if (sorter.steps > 0) resource->spend_native_steps(L, sorter.steps);
    return 0;
}

}  // namespace

void install_table_sort(lua_State* L, Impl& resource) {
    lua_getfield(L, LUA_GLOBALSINDEX, "table");
    if (lua_type(L, -1) == LUA_TTABLE) {
        lua_pushlightuserdata(L, &resource);
        lua_pushcclosure(L, &table_sort, 1);
        lua_setfield(L, -2, "sort");
    }
    lua_pop(L, 1);
}

}  // namespace VekMP::Client
