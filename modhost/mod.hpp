// The native mod base class and what the host offers a mod library besides the engine.
//
// A mod library exports `start_mod` (returns a new CppUserModBase-derived object) and
// `uninstall_mod` (destroys it). The host calls install_startup_hooks once the engine is up and
// run_update_tick on every update, on the game thread.
#pragma once

#include <vector>

#include "modhost/types.hpp"

namespace RC {

namespace LuaMadeSimple {
class Lua;
}

class CppUserModBase {
public:
    StringType ModName;
    StringType ModVersion;
    StringType ModDescription;
    StringType ModAuthors;

    CppUserModBase();
    virtual ~CppUserModBase();  // slot 0
    virtual void run_update_tick() {}  // slot 1: per update
    virtual void install_startup_hooks() {}  // slot 2: the engine is initialised
    virtual void on_ui_init() {}
    virtual void on_program_start() {}
    virtual void on_lua_start(LuaMadeSimple::Lua&, LuaMadeSimple::Lua&, LuaMadeSimple::Lua&, LuaMadeSimple::Lua*) {}
    virtual void on_lua_start(StringViewType, LuaMadeSimple::Lua&, LuaMadeSimple::Lua&, LuaMadeSimple::Lua&, LuaMadeSimple::Lua*) {}
    virtual void on_lua_start(LuaMadeSimple::Lua&, LuaMadeSimple::Lua&, LuaMadeSimple::Lua&, std::vector<LuaMadeSimple::Lua*>&) {}
    virtual void on_lua_start(StringViewType, LuaMadeSimple::Lua&, LuaMadeSimple::Lua&, LuaMadeSimple::Lua&, std::vector<LuaMadeSimple::Lua*>&) {}
    virtual void on_lua_stop(LuaMadeSimple::Lua&, LuaMadeSimple::Lua&, LuaMadeSimple::Lua&, LuaMadeSimple::Lua*) {}
    virtual void on_lua_stop(StringViewType, LuaMadeSimple::Lua&, LuaMadeSimple::Lua&, LuaMadeSimple::Lua&, LuaMadeSimple::Lua*) {}
    virtual void on_lua_stop(LuaMadeSimple::Lua&, LuaMadeSimple::Lua&, LuaMadeSimple::Lua&, std::vector<LuaMadeSimple::Lua*>&) {}
    virtual void on_lua_stop(StringViewType, LuaMadeSimple::Lua&, LuaMadeSimple::Lua&, LuaMadeSimple::Lua&, std::vector<LuaMadeSimple::Lua*>&) {}
    virtual void on_dll_load(StringViewType) {}
    virtual void render_tab() {}
    virtual void on_cpp_mods_loaded() {}
};

using StartModFunction = CppUserModBase* (*)();
using UninstallModFunction = void (*)(CppUserModBase*);

// The process command line as the game was started (the host's GetCommandLineW).
const char16_t* GetCommandLineW();
void SetCommandLine(StringViewType command_line);

}  // namespace RC
