#pragma once
// The runtime of one resource: its sandboxed Lua state, event handlers, timers, key binding
// records and counters. Private to runtime/scripting; the script API files (events, timers,
// JSON, and the GUI, camera, world-object, key and sound functions that join them) work on it.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

extern "C" {
#include <lauxlib.h>
#include <lua.h>
}

#include "protocol/script_value.hpp"
#include "runtime/scripting/client_script_runtime.hpp"

namespace VekMP::Client {

// What one resource brings to its runtime.
struct ResourceScriptSet {
    std::string name;
    std::filesystem::path directory;          // resources_root / "resources" / name
    std::filesystem::path root;               // resources_root: files are reached from it by name
    std::vector<ResourceFileEntry> scripts;  // "client-script" and "shared-script", catalog order
    std::vector<ResourceFileEntry> files;    // "file", catalog order
};

struct EventHandler {
    int function = LUA_NOREF;         // registry reference to the handler value
    const void* identity = nullptr;   // the engine's pointer of the handler value
};

struct ScriptTimer {
    std::uint64_t id = 0;
    std::uint64_t due_ms = 0;
    std::uint32_t interval_ms = 0;
    std::int32_t remaining = 0;
    bool unlimited = false;
    bool killed = false;
    int function = LUA_NOREF;
    std::vector<int> arguments;  // registry references, at most 32
};

enum class KeyState : std::uint8_t { down = 0, up = 1, both = 2 };

struct KeyBinding {
    std::string key_name;  // canonical name
    std::uint32_t virtual_key = 0;
    KeyState state = KeyState::down;
    int handler = LUA_NOREF;
    const void* handler_identity = nullptr;
    std::vector<int> arguments;
};

struct BoundKey {
    std::uint32_t virtual_key = 0;
    bool last_down = false;
    bool delivered = false;
};

// What a protected call is running, for its log line: prefix followed by text or number.
struct CallContext {
    std::string_view prefix;
    std::string_view text;
    std::uint64_t number = 0;
    bool has_number = false;
    std::string describe() const;
};

// The keys and the two type values of an event source table, in this order.

// The resource path check with sub-folders allowed.
bool is_safe_script_path(std::string_view path);

// Fixed limits of events and timers.
inline constexpr std::size_t max_event_name_bytes = 128;
inline constexpr std::size_t max_handlers_per_event = 512;
inline constexpr std::size_t max_handlers_per_resource = 8192;
inline constexpr std::size_t max_remote_events = 4096;
inline constexpr std::size_t max_event_arguments = 32;
inline constexpr std::size_t max_argument_string_bytes = 32768;
inline constexpr std::size_t max_timers = 8192;
inline constexpr std::size_t max_timer_arguments = 32;
inline constexpr std::size_t max_timer_firings_per_tick = 256;
// Nested protected calls on the thread (a handler raising an event that raises an event ...).
inline constexpr int max_call_depth = 200;
inline constexpr std::uint64_t max_script_bytes = 134217728;

class ClientScriptRuntime::Impl {
public:
    Impl(ResourceScriptSet script_set, const ScriptLimits& limits, ClientScriptHost& host);
    ~Impl();
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;

    bool start();
    void stop();
    void release();
    void tick(std::uint64_t now_ms);

    // Sandbox and limits.
    bool create_state();
    // Calls the function below the nargs values on top of the stack; pops them all.
    bool call_protected(int nargs, const CallContext& context);
    // Charges work done inside a native function (pattern steps, sort comparisons) to the running
    // call's instruction budget and checks its deadline; raises the hook's limit error when spent.
    void spend_native_steps(lua_State* L, std::uint64_t steps);

    // Events.
    bool dispatch_event(const std::string& event_name, const ScriptValueList& arguments,
                        const std::string& source);
    bool deliver_remote_event(const std::string& event_name, const ScriptValueList& arguments);
    // The registrations of the name, or nullptr when it has none.
    std::vector<EventHandler>* find_handlers(const std::string& event_name);
    // Converts the stack values from index first to the top; logs and returns false on refusal.
    bool to_script_values(lua_State* L, int first, std::string_view context, ScriptValueList& out);
    // Pushes the values in order.
    void to_lua_values(lua_State* L, const ScriptValueList& values);

    bool load_scripts();

    // Runs native work on the state inside a protected call, so that a memory error raised
    // by the engine meanwhile is caught; a failure is logged under the context.
    using NativeWork = void (*)(Impl& resource, void* data);
    bool run_native(NativeWork work, void* data, const CallContext& context);

    // Script API installation.
    void install_os_table();
    void install_globals();
    void install_api();

    // Timer run of tick.
    void run_timers(std::uint64_t now_ms);
    // Key bindings: the per-tick poll of the bound keys and the dispatch of one key event.
    void poll_keys();
    bool dispatch_key(const std::string& key_name, const std::string& state_text);

    void log(const char* level, const std::string& text);
    const std::string& name() const { return script_set.name; }
    lua_State* state() const { return lua_state; }

    ResourceScriptSet script_set;
    ScriptLimits limits;
    ClientScriptHost& host;

    std::uint64_t memory_used = 0;
    std::uint64_t memory_peak = 0;
    std::uint64_t memory_limit = 0;
    bool creating_state = false;  // the allocator does not refuse while the bare state is built

    lua_State* lua_state = nullptr;

    std::unordered_map<std::string, std::vector<EventHandler>> handlers;
    std::unordered_set<std::string> remote_events;
    std::vector<ScriptTimer> timers;
    std::vector<KeyBinding> key_bindings;
    std::unordered_map<std::string, BoundKey> bound_keys;

    std::uint64_t next_timer_id = 1;
    std::uint64_t instruction_count = 0;
    std::uint64_t call_deadline_ms = 0;
    // The time all resources' calls share between two ticks; null: only this call's own limit.
    ScriptFrameTime* frame_time = nullptr;
    std::uint64_t handler_count = 0;
    bool started = false;
    bool keys_capturing = false;

    // Protected calls of this resource that are running; only the outermost one sets the
    // instruction budget and the deadline.
    int call_depth = 0;
    // Set when the count hook raised the instruction limit or the time-out in the running
    // outermost call; from then on the error is not stopped by the script's own pcall or by a
    // nested call, so the outermost call ends.
    bool budget_spent = false;
    std::string budget_error;
    // Registry references made when the state is prepared: the C function that runs native
    // sections, and the key strings of the two event source globals (kept alive so that
    // restoring them never has to create a string).
    int native_section_ref = LUA_NOREF;
    int source_key_ref = LUA_NOREF;
    int source_resource_key_ref = LUA_NOREF;
    // The function that builds the two event source tables for a source text (both new).
    int source_tables_ref = LUA_NOREF;
    // The source tables of the last event, handed to the next event of the same source while
    // both still hold only what they were built with (no other key, no metatable), and the
    // source text they were built with (held, so that its string stays the same object).
    int source_root_table_ref = LUA_NOREF;
    int source_resource_table_ref = LUA_NOREF;
    int source_text_ref = LUA_NOREF;
    std::string source_tables_text;
    // The engine's object pointers of the strings a kept source table holds: "type", "name",
    // "resource-root", "resource" (kept alive by a registry table) and the kept source text.
    // All null when the engine gives no pointer for strings: then the tables are never kept.
    const void* type_key_identity = nullptr;
    const void* name_key_identity = nullptr;
    const void* root_type_identity = nullptr;
    const void* resource_type_identity = nullptr;
    const void* source_text_identity = nullptr;
    int source_strings_ref = LUA_NOREF;
    // The handler list last found by name: a host raising the same event again skips the hash
    // lookup. Entries of the map stay where they are until release.
    std::string last_event_name;
    std::vector<EventHandler>* last_event_handlers = nullptr;
};

// Replaces the string library's pattern functions of a state with the budgeted matcher.
void install_pattern_functions(lua_State* L, ClientScriptRuntime::Impl& resource);
// Replaces table.sort of a state with one whose comparisons are charged to the budget.
void install_table_sort(lua_State* L, ClientScriptRuntime::Impl& resource);

// The resource whose protected call is running on this thread, or nullptr.
ClientScriptRuntime::Impl* current_script_resource();

}  // namespace VekMP::Client
