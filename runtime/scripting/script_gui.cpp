// The gui functions: thin bindings that convert their arguments and call the host's gui_*
// operations with the calling resource; the overlay checks everything and acts only on that
// resource's documents. Failures come back as 0, false or empty text, never as script errors.
// Each call checks the running call's deadline before it reaches the host: a loop of GUI calls
// runs few VM instructions between them, so the count hook alone would let it pass the time-out.

#include "runtime/scripting/script_api.hpp"

namespace VekMP::Client {

namespace {

using Impl = ClientScriptRuntime::Impl;
using Lua::arg_flag;
using Lua::arg_optional_text;
using Lua::arg_text;

// A document id: the argument rounded; a negative or non-numeric one names no document.
std::uint64_t arg_document(lua_State* L, int index) {
    const std::int64_t value = Lua::arg_integer(L, index);
    return value > 0 ? static_cast<std::uint64_t>(value) : 0;
}

int push_flag(lua_State* L, bool value) {
    lua_pushboolean(L, value ? 1 : 0);
    return 1;
}

int push_text(lua_State* L, const std::string& text) {
    lua_pushlstring(L, text.data(), text.size());
    return 1;
}

int load_document(lua_State* L, Impl& r) {
    const std::uint64_t id = r.host.gui_load_document(r.name(), r.script_set.directory, arg_text(L, 1));
    lua_pushnumber(L, static_cast<lua_Number>(id));
    return 1;
}
int show(lua_State* L, Impl& r) { return push_flag(L, r.host.gui_show_document(r.name(), arg_document(L, 1))); }
int hide(lua_State* L, Impl& r) { return push_flag(L, r.host.gui_hide_document(r.name(), arg_document(L, 1))); }
int close(lua_State* L, Impl& r) { return push_flag(L, r.host.gui_close_document(r.name(), arg_document(L, 1))); }
int set_value(lua_State* L, Impl& r) {
    return push_flag(L, r.host.gui_set_value(r.name(), arg_document(L, 1), arg_text(L, 2), arg_text(L, 3)));
}
int get_value(lua_State* L, Impl& r) {
    return push_text(L, r.host.gui_get_value(r.name(), arg_document(L, 1), arg_text(L, 2)));
}
int set_inner_rml(lua_State* L, Impl& r) {
    return push_flag(L, r.host.gui_set_inner_rml(r.name(), arg_document(L, 1), arg_text(L, 2), arg_text(L, 3)));
}
int append_text(lua_State* L, Impl& r) {
    return push_flag(L, r.host.gui_append_text(r.name(), arg_document(L, 1), arg_text(L, 2), arg_text(L, 3),
                                               arg_optional_text(L, 4).value_or(std::string()),
                                               arg_optional_text(L, 5).value_or(std::string())));
}
int focus(lua_State* L, Impl& r) {
    return push_flag(L, r.host.gui_focus(r.name(), arg_document(L, 1), arg_text(L, 2)));
}
int set_class(lua_State* L, Impl& r) {
    return push_flag(L, r.host.gui_set_class(r.name(), arg_document(L, 1), arg_text(L, 2), arg_text(L, 3),
                                             arg_flag(L, 4)));
}
int set_attribute(lua_State* L, Impl& r) {
    return push_flag(L, r.host.gui_set_attribute(r.name(), arg_document(L, 1), arg_text(L, 2), arg_text(L, 3),
                                                 arg_text(L, 4)));
}
int get_attribute(lua_State* L, Impl& r) {
    return push_text(L, r.host.gui_get_attribute(r.name(), arg_document(L, 1), arg_text(L, 2), arg_text(L, 3)));
}
int remove_attribute(lua_State* L, Impl& r) {
    return push_flag(L, r.host.gui_remove_attribute(r.name(), arg_document(L, 1), arg_text(L, 2), arg_text(L, 3)));
}
int set_disabled(lua_State* L, Impl& r) {
    return push_flag(L, r.host.gui_set_disabled(r.name(), arg_document(L, 1), arg_text(L, 2), arg_flag(L, 3)));
}
int register_chat(lua_State* L, Impl& r) {
    return push_flag(L, r.host.gui_register_chat(r.name(), arg_document(L, 1), arg_text(L, 2), arg_text(L, 3)));
}
int set_chat_active(lua_State* L, Impl& r) { return push_flag(L, r.host.gui_set_chat_active(r.name(), arg_flag(L, 1))); }
int set_input_active(lua_State* L, Impl& r) {
    return push_flag(L, r.host.gui_set_input_active(r.name(), arg_document(L, 1), arg_flag(L, 2),
                                                    arg_optional_text(L, 3).value_or(std::string())));
}

// A gui function: the running call's deadline and instruction budget are checked first (one
// step each), so no host work starts once the call has spent its time.
template <int (*Function)(lua_State*, Impl&)>
int checked(lua_State* L, Impl& r) {
    r.spend_native_steps(L, 1);
    return Function(L, r);
}

template <int (*Function)(lua_State*, Impl&)>
constexpr lua_CFunction gui_function() {
    return api_function<&checked<Function>>();
}

}  // namespace

const ScriptFunctionList& gui_functions() {
    static const ScriptFunctionList list = {
        {"guiLoadDocument", gui_function<&load_document>()},
        {"guiShow", gui_function<&show>()},
        {"guiHide", gui_function<&hide>()},
        {"guiClose", gui_function<&close>()},
        {"guiSetValue", gui_function<&set_value>()},
        {"guiGetValue", gui_function<&get_value>()},
        {"guiSetInnerRML", gui_function<&set_inner_rml>()},
        {"guiAppendText", gui_function<&append_text>()},
        {"guiFocus", gui_function<&focus>()},
        {"guiSetClass", gui_function<&set_class>()},
        {"guiSetAttribute", gui_function<&set_attribute>()},
        {"guiGetAttribute", gui_function<&get_attribute>()},
        {"guiRemoveAttribute", gui_function<&remove_attribute>()},
        {"guiSetDisabled", gui_function<&set_disabled>()},
        {"guiRegisterChat", gui_function<&register_chat>()},
        {"guiSetChatActive", gui_function<&set_chat_active>()},
        {"guiSetInputActive", gui_function<&set_input_active>()},
    };
    return list;
}

}  // namespace VekMP::Client
