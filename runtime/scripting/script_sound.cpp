// The sound functions: a resource plays its own join-time ".ogg" files and controls the sounds
// by handle through the host. Refusals return false; play refusals are logged as warnings.

#include <cmath>
#include <optional>

#include "common/ascii.hpp"
#include "runtime/scripting/script_api.hpp"

namespace VekMP::Client {

namespace {

using Impl = ClientScriptRuntime::Impl;

// Largest absolute value valid_position accepts for each coordinate; exactly 1000000.0 still
// passes.
constexpr double max_position = 1000000.0;

// A number, or a text Lua converts to one; anything else reads as 0.
double sound_arg_number(lua_State* L, int index) {
    // lua_isnumber also accepts text such as "12.5", so numeric text works here, while nil, a
    // missing argument, a boolean or a table gives 0.
    if (lua_isnumber(L, index) == 0) return 0.0;
    return static_cast<double>(lua_tonumber(L, index));
}

// Rounded half away from zero and cut to 32 bits.
std::uint32_t arg_handle(lua_State* L, int index) {
    // std::round moves halves away from zero: 2.5 becomes 3 and -2.5 becomes -3.
    const double value = std::round(sound_arg_number(L, index));
    // NaN and infinity must leave here, because converting them to an integer is undefined; 0 is
    // also the handle play treats as "no sound".
    if (!std::isfinite(value)) return 0;
    // fmod keeps the sign of its input, so a negative remainder is shifted up by 2^32 to fit the
    // cast: -1 becomes 4294967295, and 4294967297 wraps to 1.
    double low = std::fmod(value, 4294967296.0);
    if (low < 0) low += 4294967296.0;
    return static_cast<std::uint32_t>(low);
}

// Only a real Lua boolean counts. A number, text, nil or missing argument gives an empty result,
// so the caller's default applies.
std::optional<bool> optional_boolean(lua_State* L, int index) {
    if (lua_type(L, index) != LUA_TBOOLEAN) return std::nullopt;
    return lua_toboolean(L, index) != 0;
}

// Stricter than sound_arg_number: the text "0.5" gives an empty result here instead of being
// converted, so the caller falls back to its default.
std::optional<double> optional_number(lua_State* L, int index) {
    if (lua_type(L, index) != LUA_TNUMBER) return std::nullopt;
    return static_cast<double>(lua_tonumber(L, index));
}

// Both ends are allowed: 0.0 and 1.0 pass, NaN does not.
bool valid_volume(double volume) { return std::isfinite(volume) && volume >= 0.0 && volume <= 1.0; }

bool valid_position(double x, double y, double z) {
    for (const double v : {x, y, z}) {
        if (!std::isfinite(v) || std::fabs(v) > max_position) return false;
    }
    return true;
}

// The minimum must be strictly below the maximum, so an equal pair such as 5 and 5 is refused;
// 0.01 and 10000 themselves are allowed.
bool valid_distances(double min_distance, double max_distance) {
    return std::isfinite(min_distance) && std::isfinite(max_distance) && min_distance >= 0.01 &&
           min_distance < max_distance && max_distance <= 10000.0;
}

// The extension of the last part, from its last '.'; a part whose only '.' leads has none.
std::string last_extension(const std::string& path) {
    // Only the part after the last '/' is searched, so a dot in a folder name is not taken for an
    // extension: "a.b/song" has none.
    const std::size_t slash = path.rfind('/');
    const std::string part = slash == std::string::npos ? path : path.substr(slash + 1);
    const std::size_t dot = part.rfind('.');
    // A file named just ".ogg" has its dot at position 0, gets an empty extension and is therefore
    // refused by admit_script_audio_path.
    if (dot == std::string::npos || dot == 0) return {};
    return ascii_lowercase(part.substr(dot));
}

// Returns the catalog entry for a path, or nullptr after logging one warning with the first reason
// that applied. The pointer refers into resource.script_set.files, so it holds only while that
// list is unchanged.
const ResourceFileEntry* admit_script_audio_path(Impl& resource, const std::string& path) {
    const char* refusal = nullptr;
    const ResourceFileEntry* found = nullptr;
    if (!is_safe_script_path(path)) {
        refusal = "audio path rejected: unsafe relative path";
    } else if (last_extension(path) != ".ogg") {
        refusal = "audio path rejected: only .ogg is supported";
    } else {
        for (const ResourceFileEntry& entry : resource.script_set.files) {
            // The path is compared exactly, although the extension check above ignores case:
            // "Music/A.OGG" passes the extension test but does not match an entry "Music/A.ogg".
            if (entry.kind == "file" && entry.download == "join" && entry.path == path) {
                found = &entry;
                break;
            }
        }
        if (found == nullptr) refusal = "audio path rejected: file is not a join-time <file> entry owned by this resource";
    }
    if (refusal != nullptr) resource.log("warning", refusal);
    return found;
}

// Shared body of playSound and playSound3D. It pushes the host's handle, or false on refusal. The
// path is checked before the numbers, so a call wrong in both logs only the path warning.
int play(lua_State* L, Impl& resource, bool is_3d) {
    const std::string path = Lua::arg_text(L, 1);
    double x = 0.0, y = 0.0, z = 0.0;
    bool looped = false;
    double volume = 1.0, min_distance = 1.0, max_distance = 50.0;
    if (is_3d) {
        x = sound_arg_number(L, 2);
        y = sound_arg_number(L, 3);
        z = sound_arg_number(L, 4);
        looped = optional_boolean(L, 5).value_or(false);
        // An option of the wrong type takes its default instead of failing the call: a volume of
        // "0.5" as text plays at 1.0, while a real number 1.5 is kept and refused below.
        volume = optional_number(L, 6).value_or(1.0);
        min_distance = optional_number(L, 7).value_or(1.0);
        max_distance = optional_number(L, 8).value_or(50.0);
    } else {
        looped = optional_boolean(L, 2).value_or(false);
        volume = optional_number(L, 3).value_or(1.0);
    }
    const ResourceFileEntry* entry = admit_script_audio_path(resource, path);
    if (entry == nullptr) {
        lua_pushboolean(L, 0);
        return 1;
    }
    // Position and distances are checked only for 3D sounds; a 2D request carries the defaults set
    // above. The checks run on the doubles, before they are narrowed to float.
    if (!valid_volume(volume) || (is_3d && (!valid_position(x, y, z) || !valid_distances(min_distance, max_distance)))) {
        resource.log("warning", "audio request rejected: invalid numeric option");
        lua_pushboolean(L, 0);
        return 1;
    }
    SoundPlayRequest request;
    request.owner = resource.name();
    // The resource's own folder, not script_set.root, since the catalog path is relative to it.
    request.resource_root = resource.script_set.directory;
    request.path = path;
    // Size and hash come from the catalog entry rather than from the script, so the host receives
    // the values recorded for exactly the admitted file.
    request.expected_size = entry->size;
    request.expected_sha256 = entry->sha256;
    request.is_3d = is_3d;
    request.position = {static_cast<float>(x), static_cast<float>(y), static_cast<float>(z)};
    request.looped = looped;
    request.volume = static_cast<float>(volume);
    request.min_distance = static_cast<float>(min_distance);
    request.max_distance = static_cast<float>(max_distance);
    const std::uint32_t handle = resource.host.sound_play(request);
    // Handle 0 means the host started nothing, and the script gets false instead of a number.
    if (handle == 0) {
        lua_pushboolean(L, 0);
    } else {
        lua_pushnumber(L, static_cast<lua_Number>(handle));
    }
    return 1;
}

int play_sound(lua_State* L, Impl& resource) { return play(L, resource, false); }
int play_sound_3d(lua_State* L, Impl& resource) { return play(L, resource, true); }

// As in the other control functions, the resource name goes to the host along with the handle,
// telling it which resource is asking.
int stop_sound(lua_State* L, Impl& resource) {
    lua_pushboolean(L, resource.host.sound_stop(resource.name(), arg_handle(L, 1)) ? 1 : 0);
    return 1;
}

// An out-of-range volume returns false without reaching the host. A missing volume reads as 0,
// which is in range, so it asks for silence and not for the 1.0 that play defaults to.
int set_sound_volume(lua_State* L, Impl& resource) {
    const double volume = sound_arg_number(L, 2);
    const bool done = valid_volume(volume) && resource.host.sound_set_volume(resource.name(), arg_handle(L, 1), volume);
    lua_pushboolean(L, done ? 1 : 0);
    return 1;
}

int get_sound_volume(lua_State* L, Impl& resource) {
    const std::optional<double> volume = resource.host.sound_get_volume(resource.name(), arg_handle(L, 1));
    // A volume of 0 is returned as a number, which Lua treats as true, so scripts can tell a muted
    // sound from the false given when the host has no volume.
    if (volume) {
        lua_pushnumber(L, *volume);
    } else {
        lua_pushboolean(L, 0);
    }
    return 1;
}

int set_sound_paused(lua_State* L, Impl& resource) {
    const bool done = resource.host.sound_set_paused(resource.name(), arg_handle(L, 1), Lua::arg_flag(L, 2));
    lua_pushboolean(L, done ? 1 : 0);
    return 1;
}

int is_sound_paused(lua_State* L, Impl& resource) {
    const std::optional<bool> paused = resource.host.sound_is_paused(resource.name(), arg_handle(L, 1));
    // No answer from the host is reported as false, the same result as for a sound that is not
    // paused.
    lua_pushboolean(L, paused.value_or(false) ? 1 : 0);
    return 1;
}

int is_sound_playing(lua_State* L, Impl& resource) {
    lua_pushboolean(L, resource.host.sound_is_playing(resource.name(), arg_handle(L, 1)) ? 1 : 0);
    return 1;
}

int set_sound_looped(lua_State* L, Impl& resource) {
    const bool done = resource.host.sound_set_looped(resource.name(), arg_handle(L, 1), Lua::arg_flag(L, 2));
    lua_pushboolean(L, done ? 1 : 0);
    return 1;
}

// Coordinates left out read as 0, so a call with only x moves the sound to (x, 0, 0). The range
// check comes first, and the host is not called when it fails.
int set_sound_3d_position(lua_State* L, Impl& resource) {
    const double x = sound_arg_number(L, 2), y = sound_arg_number(L, 3), z = sound_arg_number(L, 4);
    const bool done = valid_position(x, y, z) &&
                      resource.host.sound_set_3d_position(resource.name(), arg_handle(L, 1), static_cast<float>(x),
                                                          static_cast<float>(y), static_cast<float>(z));
    lua_pushboolean(L, done ? 1 : 0);
    return 1;
}

// Unlike in play, missing distances have no defaults here: they read as 0, which valid_distances
// refuses, so both must be given.
int set_sound_3d_min_max_distance(lua_State* L, Impl& resource) {
    const double min_distance = sound_arg_number(L, 2), max_distance = sound_arg_number(L, 3);
    const bool done = valid_distances(min_distance, max_distance) &&
                      resource.host.sound_set_3d_distance(resource.name(), arg_handle(L, 1), min_distance, max_distance);
    lua_pushboolean(L, done ? 1 : 0);
    return 1;
}

}  // namespace

const ScriptFunctionList& sound_functions() {
    // Built on the first call and kept until the program ends, so the returned reference stays
    // usable. The text in each pair is the name paired with the native function.
    static const ScriptFunctionList functions = {
        {"playSound", api_function<&play_sound>()},
        {"playSound3D", api_function<&play_sound_3d>()},
        {"stopSound", api_function<&stop_sound>()},
        {"setSoundVolume", api_function<&set_sound_volume>()},
        {"getSoundVolume", api_function<&get_sound_volume>()},
        {"setSoundPaused", api_function<&set_sound_paused>()},
        {"isSoundPaused", api_function<&is_sound_paused>()},
        {"isSoundPlaying", api_function<&is_sound_playing>()},
        {"setSoundLooped", api_function<&set_sound_looped>()},
        {"setSound3DPosition", api_function<&set_sound_3d_position>()},
        {"setSound3DMinMaxDistance", api_function<&set_sound_3d_min_max_distance>()},
    };
    return functions;
}

}  // namespace VekMP::Client
