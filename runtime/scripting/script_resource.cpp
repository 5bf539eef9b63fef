// Life cycle of one resource's runtime: start, loading its scripts, stop and release.

#include "runtime/scripting/script_resource.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

extern "C" {
#include <lauxlib.h>
}

#include "common/sha256.hpp"
#include "platform/files/dir_walk.hpp"
#include "runtime/scripting/lua_binding.hpp"

namespace VekMP::Client {

namespace {

using Impl = ClientScriptRuntime::Impl;

// Recognises the reserved Windows device names, which apply regardless of case and extension:
// "CON.lua" is reduced to "con" and matches. For the numbered ports the stem must be exactly four
// characters, so "com1" matches and "com10" does not.
bool is_device_name(std::string_view element) {
    // The part before the first ".", lower-cased, without trailing spaces.
    std::string stem(element.substr(0, element.find('.')));
    while (!stem.empty() && stem.back() == ' ') stem.pop_back();
    for (char& c : stem) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    static constexpr const char* names[] = {"con", "prn", "aux", "nul", "clock$", "conin$", "conout$"};
    for (const char* name : names) {
        if (stem == name) return true;
    }
    return stem.size() == 4 && (stem.rfind("com", 0) == 0 || stem.rfind("lpt", 0) == 0) && stem[3] >= '0' &&
           stem[3] <= '9';
}

}  // namespace

// Accepts only relative paths with "/" between elements. Backslash, colon and non-ASCII bytes fail
// the character test; an empty element, as in "a//b", and the elements "." and ".." are refused.
bool is_safe_script_path(std::string_view path) {
    if (path.empty() || path.size() > 512 || path.front() == '/' || path.back() == '/') return false;
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        const std::string_view element = path.substr(start, end - start);
        if (element.empty() || element.size() > 128 || element == "." || element == "..") return false;
        // Windows drops trailing dots and spaces from names, so two different paths could
        // otherwise mean the same file there.
        if (element.back() == '.' || element.back() == ' ') return false;
        for (const char c : element) {
            const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                                 c == ' ' || c == '-' || c == '.' || c == '_';
            if (!allowed) return false;
        }
        if (is_device_name(element)) return false;
        // Steps past the separator. For "a/b.lua", of length 7, start takes the values 0, 2 and
        // then 8, which ends the loop.
        start = end + 1;
    }
    return true;
}

Impl::Impl(ResourceScriptSet set, const ScriptLimits& script_limits, ClientScriptHost& script_host)
    : script_set(std::move(set)), limits(script_limits), host(script_host) {
    // Keeps the interval at 1 or more, whatever the caller passed in.
    if (limits.hook_interval == 0) limits.hook_interval = 1;
    memory_limit = limits.memory_limit_bytes;
    last_event_name.reserve(max_event_name_bytes);
}

Impl::~Impl() { release(); }

void Impl::log(const char* level, const std::string& text) {
    host.log_message(script_set.name, level, text);
}

// Returns true at once if already started. If creating the state or loading a script fails,
// release undoes what was set up, including what earlier scripts did, and no stop event is sent.
// started stays false while the scripts load, so tick and dispatch_key do nothing until then.
bool Impl::start() {
    if (started) return true;
    if (!create_state()) {
        release();
        return false;
    }
    if (!load_scripts()) {
        release();
        return false;
    }
    started = true;
    dispatch_event("onClientResourceStart", {}, script_set.name);
    return true;
}

void Impl::stop() {
    if (lua_state == nullptr) return;
    // Sent while started is still set and the Lua state is open, because dispatching needs both.
    // Only then is everything released.
    if (started) dispatch_event("onClientResourceStop", {}, script_set.name);
    started = false;
    release();
}

// Reached from a failed start, from stop and from the destructor, so it must tolerate running
// twice or without a Lua state. The host gives up what it holds under this resource's name before
// the local records are cleared.
void Impl::release() {
    const std::string& name = script_set.name;
    host.camera_release_owned_by(name);
    host.world_objects_clear_owned_by(name);
    host.mouse_set_capture(name, false, false);
    host.sound_release_owned_by(name);
    if (keys_capturing) {
        keys_capturing = false;
        host.keys_set_capturing(name, false);
    }
    // Must come before bound_keys is cleared, since the codes to unregister are read from it.
    for (const auto& [key_name, bound] : bound_keys) {
        (void)key_name;
        host.keys_bind_virtual_key(name, static_cast<std::uint16_t>(bound.virtual_key), false);
    }
    bound_keys.clear();
    key_bindings.clear();
    timers.clear();
    handlers.clear();
    last_event_handlers = nullptr;
    remote_events.clear();
    handler_count = 0;
    // The references index the registry of the state closed below and would mean nothing in a new
    // one, so they are reset for a later start.
    native_section_ref = LUA_NOREF;
    source_key_ref = LUA_NOREF;
    source_resource_key_ref = LUA_NOREF;
    source_tables_ref = LUA_NOREF;
    source_root_table_ref = LUA_NOREF;
    source_resource_table_ref = LUA_NOREF;
    source_tables_text.clear();
    source_text_ref = LUA_NOREF;
    source_strings_ref = LUA_NOREF;
    type_key_identity = name_key_identity = root_type_identity = resource_type_identity = nullptr;
    source_text_identity = nullptr;
    if (lua_state != nullptr) {
        lua_close(lua_state);
        lua_state = nullptr;
    }
    started = false;
    next_timer_id = 1;
}

void Impl::tick(std::uint64_t now_ms) {
    if (!started) return;
    poll_keys();
    run_timers(now_ms);
}

// Checks, loads and runs the scripts one after another in ascending order. The first failure ends
// the loop, although earlier scripts have already run; start then releases everything.
bool Impl::load_scripts() {
    std::vector<ResourceFileEntry> ordered = script_set.scripts;
    // Equal orders keep the catalog's order.
    std::stable_sort(ordered.begin(), ordered.end(),
                     [](const ResourceFileEntry& a, const ResourceFileEntry& b) { return a.order < b.order; });
    for (const ResourceFileEntry& script : ordered) {
        const std::string& path = script.path;
        // Checked before the file system is touched. The extension is compared exactly, so ".LUA"
        // is refused.
        if (!is_safe_script_path(path) || std::filesystem::path(path).extension() != ".lua" ||
            script.size > max_script_bytes) {
            log("error", path + ": unsafe Lua script metadata");
            return false;
        }
        // Reached from the opened revision folder one name at a time: no link on the way is followed.
        const Platform::UniqueFd root = Platform::open_directory_nofollow(script_set.root);
        // O_NONBLOCK keeps the open from waiting on something like a FIFO without a writer; the
        // check for a regular file below then refuses it.
        const Platform::UniqueFd fd =
            root ? Platform::open_file_below(root.get(), std::filesystem::path("resources") / script_set.name / path,
                                             O_RDONLY | O_NONBLOCK)
                 : Platform::UniqueFd();
        if (!fd) {
            log("error", path + ": cannot open script");
            return false;
        }
        struct stat info {};
        // Asks the open descriptor, not the path, so the checks concern the very file that is read
        // afterwards.
        if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) ||
            static_cast<std::uint64_t>(info.st_size) != script.size || script.size > max_script_bytes) {
            log("error", path + ": script size mismatch");
            return false;
        }
        std::string content(static_cast<std::size_t>(script.size), '\0');
        std::size_t got = 0;
        while (got < content.size()) {
            const ssize_t n = ::read(fd.get(), content.data() + got, content.size() - got);
            // A read interrupted by a signal is repeated. End of file or another error leaves the
            // loop, and the length comparison below catches the shortfall.
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            got += static_cast<std::size_t>(n);
        }
        if (got != content.size()) {
            log("error", path + ": cannot read script");
            return false;
        }
        // The hash is taken over the bytes in memory, the same ones that are compiled, so a later
        // change on disk has no effect on this load.
        if (std::memchr(content.data(), 0, content.size()) != nullptr ||
            sha256_hex_of_string(content) != script.sha256) {
            log("error", path + ": script integrity mismatch");
            return false;
        }
        // Error positions name the resource's own file ("<resource>/<path>:<line>"): the cache
        // path would be cut to its revision folder's hash.
        const std::string chunk_name = "@" + script_set.name + "/" + path;
        if (!Lua::load_text_chunk(lua_state, content, chunk_name)) {
            // lua_tostring gives null when the error value is neither a string nor a number, hence
            // the substitute text.
            const char* text = lua_tostring(lua_state, -1);
            log("error", path + ": " + (text != nullptr ? text : "Unknown exception"));
            lua_pop(lua_state, 1);
            return false;
        }
        // The chunk is compiled by now, so the source text is freed before the script runs instead
        // of being held throughout.
        content.clear();
        content.shrink_to_fit();
        // Runs the chunk without arguments. A script that fails here fails the start of the whole
        // resource.
        if (!call_protected(0, CallContext{"", path})) return false;
    }
    return true;
}

}  // namespace VekMP::Client
