// Key bindings by key name, the per-tick key poll, and the mouse capture functions.

#include <algorithm>
#include <cctype>
#include <unordered_map>

#include "platform/window/window.hpp"
#include "runtime/scripting/script_api.hpp"

namespace VekMP::Client {

namespace {

using Impl = ClientScriptRuntime::Impl;

// The limit applies to each resource, as key_bindings belongs to its Impl. Another bindKey call
// beyond it returns false.
constexpr std::size_t max_key_bindings = 1024;
constexpr std::size_t max_key_arguments = 32;

// The name is the canonical one, also under an alias: the entry for "esc" carries "escape".
// Bindings made under either spelling therefore compare equal.
struct ResolvedKey {
    std::string name;
    std::uint32_t virtual_key = 0;
};

// Built once, on the first lookup, and constant afterwards. Letters, digits, function keys and
// numpad digits are not in it; resolve_key_name computes those.
const std::unordered_map<std::string, ResolvedKey>& key_name_table() {
    static const std::unordered_map<std::string, ResolvedKey> table = [] {
        std::unordered_map<std::string, ResolvedKey> t;
        const std::pair<const char*, std::uint32_t> names[] = {
            {"tab", 9}, {"enter", 13}, {"space", 32}, {"escape", 27}, {"backspace", 8}, {"insert", 45},
            {"delete", 46}, {"home", 36}, {"end", 35}, {"pageup", 33}, {"pagedown", 34}, {"left", 37},
            {"right", 39}, {"up", 38}, {"down", 40}, {"shift", 16}, {"lshift", 160}, {"rshift", 161},
            {"ctrl", 17}, {"lctrl", 162}, {"rctrl", 163}, {"alt", 18}, {"lalt", 164}, {"ralt", 165},
            {"capslock", 20}, {"numlock", 144}, {"scrolllock", 145}, {"pause", 19}, {"printscreen", 44},
            {"mouse1", 1}, {"mouse2", 2}, {"mouse3", 4}, {"mouse4", 5}, {"mouse5", 6}, {"multiply", 106},
            {"add", 107}, {"subtract", 109}, {"decimal", 110}, {"divide", 111}, {"semicolon", 186},
            {"equals", 187}, {"comma", 188}, {"minus", 189}, {"period", 190}, {"slash", 191}, {"grave", 192},
            {"leftbracket", 219}, {"backslash", 220}, {"rightbracket", 221}, {"apostrophe", 222}};
        for (const auto& [name, key] : names) t[name] = ResolvedKey{name, key};
        const std::pair<const char*, const char*> aliases[] = {
            {"return", "enter"}, {"esc", "escape"}, {"pgup", "pageup"}, {"pgdn", "pagedown"}, {"control", "ctrl"}};
        // Must follow the loop over the names, because at() throws when the target is not in the
        // table yet.
        for (const auto& [alias, target] : aliases) t[alias] = t.at(target);
        return t;
    }();
    return table;
}

// Ignores case, so "Down" is accepted. Any other text, including the empty text that key_text
// gives for a missing argument, yields no state.
std::optional<KeyState> parse_state(std::string text) {
    // The cast to unsigned char is required: tolower has undefined behaviour for negative values
    // other than EOF, which a plain char can hold.
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (text == "down") return KeyState::down;
    if (text == "up") return KeyState::up;
    if (text == "both") return KeyState::both;
    return std::nullopt;
}

// A string argument, a number as its decimal text, anything else as "".
std::string key_text(lua_State* L, int index) {
    const int type = lua_type(L, index);
    if (type != LUA_TSTRING && type != LUA_TNUMBER) return {};
    std::size_t length = 0;
    // Works on a copy because lua_tolstring turns a number into a string in place. The caller's
    // argument keeps its type, and bindKey(5, ...) reaches the digit key "5".
    lua_pushvalue(L, index);
    const char* text = lua_tolstring(L, -1, &length);
    std::string out(text, length);
    lua_pop(L, 1);
    return out;
}

// Accepts functions and also tables or userdata whose metatable has a __call entry. The final pop
// removes both the metatable and the field, leaving the stack as it was.
bool is_callable(lua_State* L, int index) {
    const int type = lua_type(L, index);
    if (type == LUA_TFUNCTION) return true;
    if (type != LUA_TTABLE && type != LUA_TUSERDATA) return false;
    if (lua_getmetatable(L, index) == 0) return false;
    lua_getfield(L, -1, "__call");
    const bool callable = !lua_isnil(L, -1);
    lua_pop(L, 2);
    return callable;
}

bool any_delivered(const Impl& resource) {
    return std::any_of(resource.bound_keys.begin(), resource.bound_keys.end(),
                       [](const auto& entry) { return entry.second.delivered; });
}

// Tells the host that the resource is capturing while at least one of its bound keys has a
// delivered press. keys_capturing remembers the last report, so the host is called only on a
// change.
void refresh_key_capturing(Impl& resource) {
    const bool capturing = any_delivered(resource);
    if (capturing == resource.keys_capturing) return;
    resource.keys_capturing = capturing;
    resource.host.keys_set_capturing(resource.name(), capturing);
}

bool key_down(std::uint32_t virtual_key) { return Platform::window_system().async_key_down(static_cast<int>(virtual_key)); }

// Brings bound_keys and the host in line with key_bindings for one key name. It has to run after
// the binding list has changed. However many bindings share a name, there is one bound_keys entry
// and one host registration: the first binding adds them and the removal of the last takes them
// away.
void update_key_capture(Impl& resource, const std::string& name, std::uint32_t virtual_key) {
    const bool bound = std::any_of(resource.key_bindings.begin(), resource.key_bindings.end(),
                                   [&](const KeyBinding& b) { return b.key_name == name; });
    const auto it = resource.bound_keys.find(name);
    if (bound && it == resource.bound_keys.end()) {
        // Starts from the key's present state. A key already held while it is being bound is not
        // taken for a new press; it must be released and pressed again.
        resource.bound_keys[name] = BoundKey{virtual_key, key_down(virtual_key), false};
        resource.host.keys_bind_virtual_key(resource.name(), static_cast<std::uint16_t>(virtual_key), true);
    } else if (!bound && it != resource.bound_keys.end()) {
        resource.host.keys_bind_virtual_key(resource.name(), static_cast<std::uint16_t>(it->second.virtual_key), false);
        resource.bound_keys.erase(it);
        // The erased entry may have been the one with a delivered press, so the capturing state
        // has to be worked out again.
        refresh_key_capturing(resource);
    }
}

void drop_binding(lua_State* L, KeyBinding& binding) {
    Lua::drop_ref(L, binding.handler);
    for (int reference : binding.arguments) Lua::drop_ref(L, reference);
}

// Arguments are key, state, handler and values to pass on to the handler. A missing or nil
// handler, an unknown key or state, a limit or a duplicate returns false, whereas a handler that
// is present but not callable raises a Lua error. References are created only after these checks,
// so a refused call leaves none behind.
int bind_key(lua_State* L, Impl& resource) {
    const int top = lua_gettop(L);
    const auto key = resolve_key_name(key_text(L, 1));
    const auto state = parse_state(key_text(L, 2));
    if (lua_isnoneornil(L, 3)) {
        lua_pushboolean(L, 0);
        return 1;
    }
    if (!is_callable(L, 3)) return luaL_typerror(L, 3, "function");
    // Key, state and handler identity decide; the extra arguments are not compared. The same
    // function may be bound once for "down" and once for "both", and then runs twice on a press.
    const bool duplicate =
        key && state && std::any_of(resource.key_bindings.begin(), resource.key_bindings.end(), [&](const KeyBinding& b) {
            return b.key_name == key->name && b.state == *state && b.handler_identity == lua_topointer(L, 3);
        });
    // The first three arguments are not counted: a top of 35 gives 32 stored values and is
    // accepted, 36 is refused.
    if (!key || !state || resource.key_bindings.size() >= max_key_bindings ||
        static_cast<std::size_t>(std::max(top - 3, 0)) > max_key_arguments || duplicate) {
        lua_pushboolean(L, 0);
        return 1;
    }
    KeyBinding binding;
    binding.key_name = key->name;
    binding.virtual_key = key->virtual_key;
    binding.state = *state;
    binding.handler_identity = lua_topointer(L, 3);
    binding.handler = Lua::make_ref(L, 3);
    for (int index = 4; index <= top; ++index) binding.arguments.push_back(Lua::make_ref(L, index));
    resource.key_bindings.push_back(std::move(binding));
    update_key_capture(resource, key->name, key->virtual_key);
    lua_pushboolean(L, 1);
    return 1;
}

// Removes every binding of the key that matches the given filters and returns whether there was
// one. A state that is not a string, or a third argument that is not callable, does not filter. An
// unknown state string returns false without removing anything. The state must match exactly, so
// "down" leaves a "both" binding in place.
int unbind_key(lua_State* L, Impl& resource) {
    const auto key = resolve_key_name(key_text(L, 1));
    if (!key) {
        lua_pushboolean(L, 0);
        return 1;
    }
    std::optional<KeyState> state;
    if (lua_type(L, 2) == LUA_TSTRING) {
        state = parse_state(key_text(L, 2));
        if (!state) {
            lua_pushboolean(L, 0);
            return 1;
        }
    }
    const void* identity = is_callable(L, 3) ? lua_topointer(L, 3) : nullptr;
    std::size_t removed = 0;
    for (auto it = resource.key_bindings.begin(); it != resource.key_bindings.end();) {
        if (it->key_name == key->name && (!state || it->state == *state) &&
            (identity == nullptr || it->handler_identity == identity)) {
            // The registry references are released before the erase, as the binding holds their
            // only record.
            drop_binding(L, *it);
            it = resource.key_bindings.erase(it);
            ++removed;
        } else {
            ++it;
        }
    }
    if (removed != 0) update_key_capture(resource, key->name, key->virtual_key);
    lua_pushboolean(L, removed != 0 ? 1 : 0);
    return 1;
}

int set_mouse_capture(lua_State* L, Impl& resource) {
    const bool enable = lua_toboolean(L, 1) != 0;
    // Only a real boolean true asks for exclusive capture, while enable follows Lua truth, under
    // which the number 0 counts as true.
    const bool exclusive = lua_type(L, 2) == LUA_TBOOLEAN && lua_toboolean(L, 2) != 0;
    lua_pushboolean(L, resource.host.mouse_set_capture(resource.name(), enable, exclusive) ? 1 : 0);
    return 1;
}

int get_mouse_capture_state(lua_State* L, Impl& resource) {
    const std::string state = resource.host.mouse_capture_state(resource.name());
    lua_pushlstring(L, state.data(), state.size());
    return 1;
}

// Carries the arguments of dispatch_key through the untyped data pointer of run_native. The name
// is borrowed from dispatch_key's own frame, so it must not be kept beyond the call.
struct KeyDispatch {
    const std::string* name;
    KeyState state;
};

// First pushes each matching handler with its arguments, then calls them one by one. A binding for
// "both" matches either state. Each handler receives the key name, the state text and then the
// values stored by bindKey.
void run_key_handlers(Impl& resource, void* data) {
    const auto& dispatch = *static_cast<KeyDispatch*>(data);
    lua_State* L = resource.lua_state;
    // Handlers run from a copy: binding and unbinding meanwhile do not change this dispatch.
    std::vector<int> calls;  // argument counts, in binding order
    for (const KeyBinding& b : resource.key_bindings) {
        if (b.key_name != *dispatch.name || (b.state != KeyState::both && b.state != dispatch.state)) continue;
        lua_checkstack(L, static_cast<int>(b.arguments.size()) + 4);
        Lua::push_ref(L, b.handler);
        for (int reference : b.arguments) Lua::push_ref(L, reference);
        calls.push_back(static_cast<int>(b.arguments.size()));
    }
    // The handlers and their arguments are on the stack in binding order; call them from the first.
    int base = lua_gettop(L);
    // Walks back over one slot per handler plus its arguments. For two handlers with one and zero
    // arguments the stack holds h1, a1, h2; base ends just below h1, and at moves from h1 by two
    // slots to h2.
    for (int count : calls) base -= count + 1;
    const char* state_text = dispatch.state == KeyState::down ? "down" : "up";
    const std::string context = *dispatch.name + " " + state_text;
    int at = base + 1;
    for (int count : calls) {
        // Calls a copy, so the prepared slots below stay in place and the absolute positions in at
        // remain valid for the next handlers.
        lua_pushvalue(L, at);
        lua_pushlstring(L, dispatch.name->data(), dispatch.name->size());
        lua_pushstring(L, state_text);
        for (int a = 1; a <= count; ++a) lua_pushvalue(L, at + a);
        resource.call_protected(count + 2, CallContext{"key ", context});
        at += count + 1;
        // Leaves the remaining handlers uncalled once the budget is spent while call_depth is
        // still above zero.
        if (resource.budget_spent && resource.call_depth > 0) break;
    }
    lua_settop(L, base);
}

}  // namespace

// Ignores case and returns the canonical name with its virtual key code, or nothing for an unknown
// name. Letters use their upper-case character code: "a" gives 65. Since bindings are compared by
// the returned name, all spellings of a key must lead to the same one.
std::optional<ResolvedKeyName> resolve_key_name(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (text.size() == 1 && text[0] >= 'a' && text[0] <= 'z')
        return ResolvedKeyName{text, static_cast<std::uint32_t>(text[0] - 'a' + 'A')};
    if (text.size() == 1 && text[0] >= '0' && text[0] <= '9')
        return ResolvedKeyName{text, static_cast<std::uint32_t>(text[0])};
    if (text.size() >= 2 && text[0] == 'f' &&
        std::all_of(text.begin() + 1, text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        // Leading zeros are allowed, however many.
        const std::size_t first = std::min(text.find_first_not_of('0', 1), text.size());
        const std::string digits = text.substr(first);
        // Zeros are stripped first, so "f05" becomes "f5" with code 116. "f00" leaves no digits
        // and "f100" leaves three; both count as 0 and are refused, and stoul never sees an empty
        // or oversized number.
        const unsigned long n = digits.empty() || digits.size() > 2 ? 0 : std::stoul(digits);
        if (n >= 1 && n <= 24) return ResolvedKeyName{"f" + std::to_string(n), static_cast<std::uint32_t>(111 + n)};
        return std::nullopt;
    }
    // A prefix test followed by one digit: "numpad7" gives 96 + 7 = 103.
    if (text.size() == 7 && text.rfind("numpad", 0) == 0 && text[6] >= '0' && text[6] <= '9')
        return ResolvedKeyName{text, static_cast<std::uint32_t>(96 + (text[6] - '0'))};
    const auto& table = key_name_table();
    const auto it = table.find(text);
    if (it == table.end()) return std::nullopt;
    return ResolvedKeyName{it->second.name, it->second.virtual_key};
}

// Does nothing before start has finished or after release. A dispatch must name one edge, so
// "both" is refused here although it is valid for a binding.
bool Impl::dispatch_key(const std::string& key_name, const std::string& state_text) {
    if (!started || lua_state == nullptr) return false;
    const auto key = resolve_key_name(key_name);
    const auto state = parse_state(state_text);
    if (!key || !state || *state == KeyState::both) return false;
    KeyDispatch dispatch{&key->name, *state};
    const std::string context = key->name + (*state == KeyState::down ? " down" : " up");
    return run_native(&run_key_handlers, &dispatch, CallContext{"key ", context});
}

// Compares each bound key with its state at the previous poll and dispatches only the changes, so
// a held key does not repeat.
void Impl::poll_keys() {
    std::vector<std::string> names;
    for (const auto& [name, bound] : bound_keys) names.push_back(name);
    // Goes through a copy of the names, because handlers may bind or unbind keys and so change
    // bound_keys. Each name is looked up again and skipped if it has gone.
    for (const std::string& name : names) {
        auto it = bound_keys.find(name);
        if (it == bound_keys.end()) continue;
        const bool down = key_down(it->second.virtual_key);
        if (down == it->second.last_down) continue;
        it->second.last_down = down;
        if (down) {
            // last_down is already updated here, so a press made while input is unavailable is
            // used up. It is not delivered later while the key is still held, and its release is
            // not reported either.
            if (!host.keys_input_available(script_set.name)) continue;
            // Set before the handlers run, so the host learns of the capture first. The release is
            // later dispatched because of this mark, without asking again whether input is
            // available.
            it->second.delivered = true;
            refresh_key_capturing(*this);
            dispatch_key(name, "down");
        } else if (it->second.delivered) {
            dispatch_key(name, "up");
            // Looked up again because the "up" handlers may have unbound the key, which would
            // leave the earlier iterator invalid.
            it = bound_keys.find(name);
            if (it != bound_keys.end()) it->second.delivered = false;
            refresh_key_capturing(*this);
        }
    }
}

const ScriptFunctionList& key_functions() {
    static const ScriptFunctionList functions = {
        {"bindKey", api_function<&bind_key>()},
        {"unbindKey", api_function<&unbind_key>()},
    };
    return functions;
}

const ScriptFunctionList& mouse_functions() {
    static const ScriptFunctionList functions = {
        {"setMouseCapture", api_function<&set_mouse_capture>()},
        {"getMouseCaptureState", api_function<&get_mouse_capture_state>()},
    };
    return functions;
}

}  // namespace VekMP::Client
