#pragma once
// A small binding layer over the plain Lua C API: argument conversions of the script API,
// registry references, functions bound to a native context, userdata with metatables, and
// protected calls with an optional traceback.
//
// Lua errors unwind as foreign exceptions through C++ frames, so destructors run; a native
// exception thrown by a bound function becomes a Lua error instead of leaving the call.

#include <cstdint>
#include <cxxabi.h>
#include <exception>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

extern "C" {
#include <lauxlib.h>
#include <lua.h>
}

namespace VekMP::Client::Lua {

// ---- argument conventions ---------------------------------------------------------------

// A number (or a numeric string) rounded half away from zero; anything else, a NaN, an
// infinity or a value outside the signed 64-bit range reads as 0.
std::int64_t arg_integer(lua_State* L, int index);
// A string as its bytes, a number as its Lua text form, anything else as empty text.
std::string arg_text(lua_State* L, int index);
// False for nil, false or a missing argument; true for everything else.
bool arg_flag(lua_State* L, int index);
// Counts only when the argument is a string.
std::optional<std::string> arg_optional_text(lua_State* L, int index);
// Counts only when the argument is a number with an integral value (returned as a double so
// that values beyond 64 bits keep their low bits for callers that need them).
std::optional<double> arg_optional_integral(lua_State* L, int index);

// ---- registry references ----------------------------------------------------------------

// Makes a registry reference to the value at index (the value stays on the stack). May raise
// a memory error, so call it inside a protected call.
int make_ref(lua_State* L, int index);
void drop_ref(lua_State* L, int ref);
inline void push_ref(lua_State* L, int ref) { lua_rawgeti(L, LUA_REGISTRYINDEX, ref); }

// ---- functions bound to a native context -------------------------------------------------

namespace detail {
[[noreturn]] void raise_text(lua_State* L, const std::string& text);
}

// A bound function receives the context that was given as its first upvalue. A native
// exception becomes a Lua error: "native exception: " and the text for a standard exception,
// "unknown native exception" for any other. Lua errors pass through untouched.
template <class Context, int (*Function)(lua_State*, Context&)>
int bound(lua_State* L) {
    std::string failure;
    try {
        auto* context = static_cast<Context*>(lua_touserdata(L, lua_upvalueindex(1)));
        return Function(L, *context);
    } catch (const std::exception& error) {
        failure = std::string("native exception: ") + error.what();
    } catch (...) {
        // A Lua error travels as a foreign exception: it has no C++ type and must go on.
        if (abi::__cxa_current_exception_type() == nullptr) throw;
        failure = "unknown native exception";
    }
    detail::raise_text(L, failure);
}

// Pushes a closure of function with the context as its upvalue.
inline void push_bound(lua_State* L, void* context, lua_CFunction function) {
    lua_pushlightuserdata(L, context);
    lua_pushcclosure(L, function, 1);
}

// ---- userdata with metatables -------------------------------------------------------------

namespace detail {
template <class T>
int destroy_userdata(lua_State* L) {
    auto* object = static_cast<T*>(lua_touserdata(L, 1));
    if (object != nullptr) object->~T();
    return 0;
}
}  // namespace detail

// Registers (once per state) the metatable of a userdata type under type_name, with __gc
// running the destructor and __metatable hiding the table from scripts. Leaves it on the stack.
template <class T>
void push_userdata_metatable(lua_State* L, const char* type_name) {
    if (luaL_newmetatable(L, type_name) != 0) {
        lua_pushcfunction(L, &detail::destroy_userdata<T>);
        lua_setfield(L, -2, "__gc");
        lua_pushboolean(L, 0);
        lua_setfield(L, -2, "__metatable");
    }
}

// Constructs a T in a new userdata with the type's metatable and leaves it on the stack.
template <class T, class... Args>
T* push_userdata(lua_State* L, const char* type_name, Args&&... args) {
    void* memory = lua_newuserdata(L, sizeof(T));
    T* object = new (memory) T(std::forward<Args>(args)...);
    push_userdata_metatable<T>(L, type_name);
    lua_setmetatable(L, -2);
    return object;
}

// The T at index when it is a userdata of this type, else nullptr.
template <class T>
T* test_userdata(lua_State* L, int index, const char* type_name) {
    void* memory = lua_touserdata(L, index);
    if (memory == nullptr || lua_type(L, index) != LUA_TUSERDATA) return nullptr;
    if (lua_getmetatable(L, index) == 0) return nullptr;
    luaL_getmetatable(L, type_name);
    const bool same = lua_rawequal(L, -1, -2) != 0;
    lua_pop(L, 2);
    return same ? static_cast<T*>(memory) : nullptr;
}

// ---- loading -------------------------------------------------------------------------------

// Compiles text as a chunk under chunk_name and pushes the function; a precompiled chunk (one
// that begins with the bytecode signature) is refused. On failure pushes the error message.
bool load_text_chunk(lua_State* L, std::string_view text, const std::string& chunk_name);

// ---- protected calls ----------------------------------------------------------------------

struct CallResult {
    int status = 0;         // 0 on success, else the Lua error code
    bool has_text = false;  // the error value was a string
    std::string error;      // the error text when it was a string
    std::string traceback;  // filled on failure when a traceback was asked for
    bool ok() const { return status == 0; }
};

// Calls the function below its nargs arguments in protected mode and leaves nresults results
// on success (nothing on failure). With want_traceback, the stack at the point of a runtime
// error is recorded in the result; the error value itself is unchanged.
CallResult protected_call(lua_State* L, int nargs, int nresults, bool want_traceback);

}  // namespace VekMP::Client::Lua
