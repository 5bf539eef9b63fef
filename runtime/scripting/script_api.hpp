#pragma once
// The script API as groups of functions, installed in a fixed order by
// ClientScriptRuntime::Impl::install_api. A new group (GUI, camera, world objects, key
// bindings, sound) is a function list in its own file, added at its place in install_api.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

extern "C" {
#include <lua.h>
}

#include "runtime/scripting/lua_binding.hpp"
#include "runtime/scripting/script_resource.hpp"

namespace VekMP::Client {

struct ScriptFunction {
    const char* name;
    lua_CFunction function;  // called with the resource's Impl as upvalue 1
};

using ScriptFunctionList = std::vector<ScriptFunction>;

// Once the running call has spent its budget, returning into the script raises the budget
// error again (a function that ran nested calls must not let the script go on).
template <int (*Function)(lua_State*, ClientScriptRuntime::Impl&)>
int api_entry(lua_State* L, ClientScriptRuntime::Impl& resource) {
    const int results = Function(L, resource);
    if (resource.budget_spent && resource.call_depth > 0) {
        lua_pushlstring(L, resource.budget_error.data(), resource.budget_error.size());
        return lua_error(L);
    }
    return results;
}

// A function of the API: receives the calling resource.
template <int (*Function)(lua_State*, ClientScriptRuntime::Impl&)>
constexpr lua_CFunction api_function() {
    return &Lua::bound<ClientScriptRuntime::Impl, &api_entry<Function>>;
}

// Groups, each in installation order.
const ScriptFunctionList& log_and_clock_functions();  // outputDebugString, print, getTickCount
const ScriptFunctionList& json_functions();           // toJSON, fromJSON
const ScriptFunctionList& world_objects_functions();  // fields of the WorldObjects table
const ScriptFunctionList& resource_functions();       // getThisResource, getResourceName
const ScriptFunctionList& event_functions();          // addEvent ... triggerServerEvent
const ScriptFunctionList& timer_functions();          // setTimer, killTimer, isTimer
const ScriptFunctionList& sound_functions();          // playSound ... setSound3DMinMaxDistance
const ScriptFunctionList& key_functions();            // bindKey, unbindKey
const ScriptFunctionList& mouse_functions();          // setMouseCapture, getMouseCaptureState
const ScriptFunctionList& gui_functions();            // guiLoadDocument ... guiSetInputActive
const ScriptFunctionList& camera_functions();         // SetCameraPos ... GetCameraState, both spellings

// A key name by the fixed rules (letters, digits, f1..f24, numpad0..9, the name table).
struct ResolvedKeyName {
    std::string name;  // canonical
    std::uint32_t virtual_key = 0;
};
std::optional<ResolvedKeyName> resolve_key_name(std::string text);

// The world-object command text: at most 4096 bytes of JSON that pass the command schema.
bool is_valid_world_object_request(const std::string& text);

// Sets each function of the list as a field of the table at table_index.
void install_functions(lua_State* L, int table_index, ClientScriptRuntime::Impl& resource,
                       const ScriptFunctionList& functions);

}  // namespace VekMP::Client
