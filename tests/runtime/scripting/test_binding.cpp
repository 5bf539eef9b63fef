// The binding layer on a plain Lua state: argument conventions, bound functions and their
// exceptions, userdata with metatables, registry references and protected calls.

#include <gtest/gtest.h>

#include <stdexcept>

extern "C" {
#include <lualib.h>
}

#include "runtime/scripting/lua_binding.hpp"

namespace VekMP::Client::Lua {
namespace {

// Checks the binding helpers against a fresh Lua state with the standard libraries, opened before
// each test and closed after it. Tests run Lua code through run and then read its results by stack
// index. Absolute indices such as 1 to 12 hold only if the stack was empty before, so tests pop or
// reset it between runs. The state is closed after the test body has returned, when the body's
// locals are already gone.
class LuaState : public ::testing::Test {
protected:
    void SetUp() override {
        L = luaL_newstate();
        luaL_openlibs(L);
    }
    void TearDown() override { lua_close(L); }
    // Runs code that returns values; leaves them on the stack.
    void run(const char* code, int results) {
        // A failed assertion leaves only this helper; the calling test goes on.
        ASSERT_EQ(luaL_loadstring(L, code), 0) << lua_tostring(L, -1);
        // The call consumes the loaded chunk, so only the requested results remain on the stack.
        CallResult result = protected_call(L, 0, results, false);
        ASSERT_TRUE(result.ok()) << result.error;
    }
    lua_State* L = nullptr;
};

TEST_F(LuaState, ArgumentConventions) {
    run("return 2.5, -2.5, '7.5', true, nil, {}, 0/0, 1/0, 2^63, -2^63, 'x7', 0.49999", 12);
    // Halves round away from zero: 2.5 gives 3 and -2.5 gives -3. The string '7.5' is converted
    // and then rounded to 8. NaN, infinity and 2^63 do not fit and give 0, while -2^63 is exactly
    // the smallest 64-bit integer and is kept.
    const std::int64_t integers[] = {3, -3, 8, 0, 0, 0, 0, 0, 0, std::numeric_limits<std::int64_t>::min(), 0, 0};
    for (int i = 0; i < 12; ++i) EXPECT_EQ(arg_integer(L, i + 1), integers[i]) << i;
    EXPECT_EQ(arg_integer(L, 13), 0);  // missing

    EXPECT_EQ(arg_text(L, 1), "2.5");
    EXPECT_EQ(arg_text(L, 3), "7.5");
    EXPECT_EQ(arg_text(L, 4), "");
    EXPECT_EQ(arg_text(L, 13), "");
    EXPECT_EQ(lua_type(L, 1), LUA_TNUMBER);  // converting did not change the argument

    EXPECT_TRUE(arg_flag(L, 1));
    EXPECT_FALSE(arg_flag(L, 5));
    EXPECT_FALSE(arg_flag(L, 13));

    EXPECT_EQ(arg_optional_text(L, 3), std::optional<std::string>("7.5"));
    EXPECT_EQ(arg_optional_text(L, 1), std::nullopt);
    // The optional form refuses a fraction instead of rounding it. It yields a double, so 2^63 is
    // accepted below although arg_integer turns it into 0.
    EXPECT_EQ(arg_optional_integral(L, 1), std::nullopt);
    EXPECT_EQ(arg_optional_integral(L, 3), std::nullopt);  // a numeric string is not a number
    EXPECT_EQ(arg_optional_integral(L, 9), std::optional<double>(9223372036854775808.0));
    EXPECT_EQ(arg_optional_integral(L, 7), std::nullopt);
}

// Native object handed to the bound functions by address, so it must outlive the calls made
// through them.
struct Counter {
    int calls = 0;
};

int count_call(lua_State* L, Counter& counter) {
    lua_pushinteger(L, ++counter.calls);
    return 1;
}
// The binding must turn this into a Lua error that pcall can catch, with the text of what() in it.
int throw_standard(lua_State*, Counter&) { throw std::runtime_error("broken"); }
// Not a std::exception, so there is no text to pass on and a fixed message is expected.
int throw_other(lua_State*, Counter&) { throw 42; }
int raise_lua(lua_State* L, Counter&) {
    std::string guard = "destructors run";  // unwound by the Lua error
    return luaL_error(L, "lua error %d", 7);
}

TEST_F(LuaState, BoundFunctionsAndTheirFailures) {
    Counter counter;
    // The function is a template argument and only the object's address is passed at run time. All
    // four closures share this one counter.
    push_bound(L, &counter, &bound<Counter, &count_call>);
    lua_setglobal(L, "count");
    push_bound(L, &counter, &bound<Counter, &throw_standard>);
    lua_setglobal(L, "standard");
    push_bound(L, &counter, &bound<Counter, &throw_other>);
    lua_setglobal(L, "other");
    push_bound(L, &counter, &bound<Counter, &raise_lua>);
    lua_setglobal(L, "raise");
    run("count() return count()", 1);
    EXPECT_EQ(lua_tointeger(L, -1), 2);
    // Clears the stack so that the three messages below land at indices 1 to 3.
    lua_pop(L, 1);
    run("local a, b = pcall(standard) local c, d = pcall(other) local e, f = pcall(raise)\n"
        "return b, d, f",
        3);
    EXPECT_STREQ(lua_tostring(L, 1), "native exception: broken");
    EXPECT_STREQ(lua_tostring(L, 2), "unknown native exception");
    EXPECT_NE(std::string(lua_tostring(L, 3)).find("lua error 7"), std::string::npos);
}

// Counts destructor runs in an int owned by the test, which must still exist when the object is
// destroyed.
struct Tracked {
    explicit Tracked(int* destroyed) : destroyed_(destroyed) {}
    ~Tracked() { ++*destroyed_; }
    int* destroyed_;
    int value = 5;
};

TEST_F(LuaState, UserdataHasAHiddenMetatableAndIsDestroyed) {
    int destroyed = 0;
    Tracked* object = push_userdata<Tracked>(L, "vek.Tracked", &destroyed);
    // The same name gives back the same pointer; another name gives null and raises no error.
    EXPECT_EQ(test_userdata<Tracked>(L, -1, "vek.Tracked"), object);
    EXPECT_EQ(test_userdata<Tracked>(L, -1, "vek.Other"), nullptr);
    lua_setglobal(L, "thing");
    run("return getmetatable(thing), pcall(setmetatable, thing, {})", 3);
    EXPECT_EQ(lua_type(L, 1), LUA_TBOOLEAN);  // __metatable hides the table
    EXPECT_FALSE(lua_toboolean(L, 2));
    lua_settop(L, 0);
    lua_pushnumber(L, 1);
    EXPECT_EQ(test_userdata<Tracked>(L, -1, "vek.Tracked"), nullptr);
    lua_pop(L, 1);
    // The global was the last reference, so the collector must run the destructor. Exactly 1 also
    // shows that the second collection does not destroy the object again. This has to happen
    // before the test returns, since destroyed is a local.
    run("thing = nil collectgarbage() collectgarbage()", 0);
    EXPECT_EQ(destroyed, 1);
}

TEST_F(LuaState, ReferencesKeepValuesAlive) {
    run("return {tag = 'kept'}", 1);
    // Taking a reference leaves the value on the stack, hence the pop that follows. After it only
    // the registry keeps the table from the collector.
    const int ref = make_ref(L, -1);
    lua_pop(L, 1);
    run("collectgarbage()", 0);
    push_ref(L, ref);
    lua_getfield(L, -1, "tag");
    EXPECT_STREQ(lua_tostring(L, -1), "kept");
    lua_pop(L, 2);
    drop_ref(L, ref);
    // Dropping LUA_NOREF must do nothing.
    drop_ref(L, LUA_NOREF);
}

TEST_F(LuaState, ProtectedCallWithTraceback) {
    ASSERT_EQ(luaL_loadstring(L, "local function inner() error('deep') end\nlocal function outer() inner() end\nouter()"), 0);
    // One less than the current height, because the call consumes the chunk. A failure must leave
    // no message behind, as the text moves into the result.
    const int top = lua_gettop(L) - 1;
    CallResult result = protected_call(L, 0, 0, true);
    EXPECT_FALSE(result.ok());
    EXPECT_TRUE(result.has_text);
    EXPECT_NE(result.error.find("deep"), std::string::npos);
    EXPECT_NE(result.traceback.find("stack traceback"), std::string::npos);
    EXPECT_NE(result.traceback.find("inner"), std::string::npos) << result.traceback;
    EXPECT_EQ(lua_gettop(L), top);

    ASSERT_EQ(luaL_loadstring(L, "return 1, 2"), 0);
    result = protected_call(L, 0, 2, true);
    EXPECT_TRUE(result.ok());
    // Exactly two more values: a helper for the traceback must not stay below the results.
    EXPECT_EQ(lua_gettop(L), top + 2);
    EXPECT_EQ(lua_tointeger(L, -1), 2);
    lua_settop(L, top);

    // The error value is a table, so there is no text to report.
    ASSERT_EQ(luaL_loadstring(L, "error({})"), 0);
    result = protected_call(L, 0, 0, false);
    EXPECT_FALSE(result.has_text);
}

TEST_F(LuaState, TextChunksOnly) {
    EXPECT_TRUE(load_text_chunk(L, "return 1", "=text"));
    lua_pop(L, 1);
    // A real precompiled chunk, as string.dump writes it.
    run("return string.dump(function() return 1 end)", 1);
    // The length is needed because bytecode can hold zero bytes. The bytes are copied before the
    // pop, after which Lua may free the string.
    std::size_t size = 0;
    const char* bytes = lua_tolstring(L, -1, &size);
    const std::string dumped(bytes, size);
    lua_pop(L, 1);
    // A refused chunk leaves its error message on the stack, so one value is popped here just as
    // after a successful load.
    EXPECT_FALSE(load_text_chunk(L, dumped, "=binary"));
    EXPECT_NE(std::string(lua_tostring(L, -1)).find("wrong mode"), std::string::npos);
    lua_pop(L, 1);
}

}  // namespace
}  // namespace VekMP::Client::Lua
