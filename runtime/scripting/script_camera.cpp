// The camera functions: each builds one camera command, has it checked and hands it to the host,
// which answers with a request id; the getters read the last state the game reported.

#include <cmath>

#include "runtime/scripting/script_api.hpp"

namespace VekMP::Client {

namespace {

using Impl = ClientScriptRuntime::Impl;
using Op = Camera::Operation;

// The order must match pose_field, since both are indexed together: 0 to 2 are the position, 3 to
// 5 the rotation, 6 the field of view. push_pose_triple relies on these ranges.
constexpr const char* kPoseKeys[] = {"x", "y", "z", "pitch", "yaw", "roll", "fov"};

// The index must be 0 to 6 and is not checked here. The pointer refers into the given pose and
// lives only as long as it does.
double* pose_field(Camera::Pose& pose, int index) {
    double* fields[] = {&pose.x, &pose.y, &pose.z, &pose.pitch, &pose.yaw, &pose.roll, &pose.fov};
    return fields[index];
}

// A Lua number or a numeric string; anything else counts as 0.
double arg_number(lua_State* L, int index) { return lua_isnumber(L, index) ? lua_tonumber(L, index) : 0.0; }

// Accepts 0 up to and including the maximum, whole values only: 1500 passes, 1500.5 does not. The
// range is tested before the cast because converting an out-of-range double to an unsigned integer
// is undefined.
std::optional<std::uint32_t> to_whole_milliseconds(double v) {
    if (!std::isfinite(v) || v < 0 || v > Camera::kMaxDurationMs || std::floor(v) != v) return std::nullopt;
    return static_cast<std::uint32_t>(v);
}

// Pushes table[key] (raw) and returns its Lua type; the caller pops it.
int raw_field(lua_State* L, int table, const char* key) {
    // The key is pushed before the table is used, so `table` must be an absolute index; -1 would
    // refer to the key itself.
    lua_pushstring(L, key);
    lua_rawget(L, table);
    return lua_type(L, -1);
}

// Absent or nil leaves `target`; a finite number is stored; anything else fails.
bool read_number_field(lua_State* L, int table, const char* key, double& target) {
    const int type = raw_field(L, table, key);
    bool ok = true;
    if (type == LUA_TNUMBER) {
        const double v = lua_tonumber(L, -1);
        // NaN and infinities fail and leave the target as it was.
        ok = std::isfinite(v);
        if (ok) target = v;
    } else {
        // The type itself is tested, so a numeric string such as "5" fails here, although
        // arg_number accepts it for plain arguments.
        ok = type == LUA_TNIL;
    }
    lua_pop(L, 1);
    return ok;
}

bool read_milliseconds_field(lua_State* L, int table, const char* key, std::uint32_t& target) {
    // Seeded with the current value, so an absent field yields the caller's default: a point
    // preset to 2000 stays at 2000.
    double v = target;
    if (!read_number_field(L, table, key, v)) return false;
    const auto ms = to_whole_milliseconds(v);
    if (!ms) return false;
    target = *ms;
    return true;
}

// Unlike read_number_field, an absent field is a failure, for values that have no sensible
// default.
bool read_required_number_field(lua_State* L, int table, const char* key, double& target) {
    const bool number = raw_field(L, table, key) == LUA_TNUMBER;
    const double v = number ? lua_tonumber(L, -1) : 0.0;
    lua_pop(L, 1);
    if (!number || !std::isfinite(v)) return false;
    target = v;
    return true;
}

// With require_all, a first pass demands that all seven fields be numbers before any is stored.
// Otherwise absent fields keep what the pose already holds. A failure in the second pass can leave
// earlier fields overwritten, so callers drop the pose when this returns false.
bool read_pose_fields(lua_State* L, int table, Camera::Pose& pose, bool require_all) {
    if (require_all) {
        for (const char* key : kPoseKeys) {
            const bool number = raw_field(L, table, key) == LUA_TNUMBER;
            lua_pop(L, 1);
            if (!number) return false;
        }
    }
    for (int i = 0; i < 7; ++i) {
        if (!read_number_field(L, table, kPoseKeys[i], *pose_field(pose, i))) return false;
    }
    return true;
}

// Folds "no state" and "state not ready yet" into one empty result, so callers need a single test
// before using the pose.
std::optional<CameraStreamState> ready_state(Impl& r) {
    auto state = r.host.camera_get_state(r.name());
    if (state && state->ready) return state;
    return std::nullopt;
}

Camera::Pose current_camera_pose(Impl& r) {
    const auto state = ready_state(r);
    return state ? state->pose : Camera::Pose{};
}

// Every command starts from the current pose, or the default pose when none is ready, so a
// function that sets one part carries the rest along: set_camera_fov replaces only pose.fov.
Camera::Command fresh(Op op, Impl& r) {
    Camera::Command c;
    c.op = op;
    c.pose = current_camera_pose(r);
    return c;
}

// Returning 1 hands only the top value to the script, so callers may bail out with other values
// still on the stack.
int push_false(lua_State* L) {
    lua_pushboolean(L, 0);
    return 1;
}

// The validator answers with a text, and an empty one means the command is valid. The script gets
// the host's request id as a number, or false when either the check or the host refuses.
int submit(lua_State* L, Impl& r, const Camera::Command& command) {
    if (!Camera::validate_camera_command(command).empty()) return push_false(L);
    const auto id = r.host.camera_submit_command(r.name(), command);
    if (!id) return push_false(L);
    lua_pushnumber(L, static_cast<lua_Number>(*id));
    return 1;
}

// An unknown name leaves the easing untouched.
bool read_easing(const std::string& text, Camera::Easing& easing) {
    const auto parsed = Camera::parse_camera_easing(text);
    if (!parsed) return false;
    easing = *parsed;
    return true;
}

// The option table at `index`; not a table counts as no options.
bool read_camera_options(lua_State* L, int index, Camera::Command& c, bool orbit) {
    if (lua_type(L, index) != LUA_TTABLE) return true;
    bool ok = true;
    const int type = raw_field(L, index, "easing");
    if (type == LUA_TSTRING) {
        // The string must be used before the pop below, because Lua may collect it once it is off
        // the stack.
        ok = read_easing(lua_tostring(L, -1), c.easing);
    } else {
        ok = type == LUA_TNIL;
    }
    lua_pop(L, 1);
    if (!ok) return false;
    // The type is kept in a variable so the value can be popped before the check that may return.
    // Nil keeps the command's default; any other non-boolean is refused.
    const int loop = raw_field(L, index, "loop");
    if (loop == LUA_TBOOLEAN) c.loop = lua_toboolean(L, -1) != 0;
    lua_pop(L, 1);
    if (loop != LUA_TBOOLEAN && loop != LUA_TNIL) return false;
    if (!read_milliseconds_field(L, index, "durationMs", c.durationMs)) return false;
    // The remaining fields apply only to orbits; for a path they are ignored rather than refused.
    if (!orbit) return true;
    return read_number_field(L, index, "radius", c.radius) && read_number_field(L, index, "height", c.height) &&
           read_number_field(L, index, "startAngle", c.startAngle) &&
           read_number_field(L, index, "sweepAngle", c.sweepAngle);
}

int set_camera_pos(lua_State* L, Impl& r) {
    Camera::Command c = fresh(Op::position, r);
    // Missing coordinates become 0, not the current position: a call with only x moves y and z to
    // 0.
    c.pose.x = arg_number(L, 1);
    c.pose.y = arg_number(L, 2);
    c.pose.z = arg_number(L, 3);
    return submit(L, r, c);
}

int set_camera_rot(lua_State* L, Impl& r) {
    Camera::Command c = fresh(Op::rotation, r);
    c.pose.pitch = arg_number(L, 1);
    c.pose.yaw = arg_number(L, 2);
    // Roll is stricter than the other two: the string "10" counts as 10 for pitch or yaw but as 0
    // here.
    c.pose.roll = lua_type(L, 3) == LUA_TNUMBER ? lua_tonumber(L, 3) : 0.0;
    return submit(L, r, c);
}

int set_camera_look_at(lua_State* L, Impl& r) {
    Camera::Command c = fresh(Op::look_at, r);
    c.focus = {arg_number(L, 1), arg_number(L, 2), arg_number(L, 3)};
    return submit(L, r, c);
}

int set_camera_fov(lua_State* L, Impl& r) {
    Camera::Command c = fresh(Op::fov, r);
    c.pose.fov = arg_number(L, 1);
    return submit(L, r, c);
}

// A wrong argument type raises a Lua error, while bad fields return false. The type check comes
// before the command is built because a Lua error may skip the destructors of C++ objects.
int set_camera_pose(lua_State* L, Impl& r) {
    luaL_checktype(L, 1, LUA_TTABLE);
    Camera::Command c = fresh(Op::pose, r);
    // Without a ready state there is no real pose to fill gaps from, so all seven fields are then
    // required.
    if (!read_pose_fields(L, 1, c.pose, !ready_state(r))) return push_false(L);
    return submit(L, r, c);
}

int move_camera_to(lua_State* L, Impl& r) {
    luaL_checktype(L, 1, LUA_TTABLE);
    Camera::Command c = fresh(Op::move, r);
    if (!read_pose_fields(L, 1, c.pose, !ready_state(r))) return push_false(L);
    // An absent or non-numeric duration reads as 0, which is valid; a negative or fractional one
    // makes the call return false.
    const auto ms = to_whole_milliseconds(arg_number(L, 2));
    if (!ms) return push_false(L);
    c.durationMs = *ms;
    const std::string easing = lua_type(L, 3) == LUA_TSTRING ? lua_tostring(L, 3) : "smooth";
    if (!read_easing(easing, c.easing)) return push_false(L);
    return submit(L, r, c);
}

int play_camera_path(lua_State* L, Impl& r) {
    luaL_checktype(L, 1, LUA_TTABLE);
    Camera::Command c = fresh(Op::path, r);
    // Decided once before the loop, so the rule for the first point does not change while the
    // points are read.
    const bool require_all = !ready_state(r);
    if (!read_camera_options(L, 2, c, false)) return push_false(L);
    const auto n = lua_objlen(L, 1);
    if (n < 1 || n > Camera::kMaxPathPoints) return push_false(L);
    // Each point inherits the fields it omits from the point before it, and the first from the
    // current pose. After {x=10}, a second point {y=5} gets x=10 and y=5. This is why only the
    // first point can be required to be complete.
    Camera::Pose previous = c.pose;
    for (std::size_t i = 1; i <= n; ++i) {
        lua_rawgeti(L, 1, static_cast<int>(i));
        if (lua_type(L, -1) != LUA_TTABLE) return push_false(L);
        // The point was just pushed, so the top is its absolute index, which raw_field needs.
        const int point_index = lua_gettop(L);
        Camera::PathPoint point;
        point.pose = previous;
        // Defaults for this point alone; unlike the pose, durations are not inherited from the
        // previous point.
        point.durationMs = 2000;
        point.holdMs = 0;
        if (!read_pose_fields(L, point_index, point.pose, require_all && i == 1) ||
            !read_milliseconds_field(L, point_index, "durationMs", point.durationMs) ||
            !read_milliseconds_field(L, point_index, "holdMs", point.holdMs))
            return push_false(L);
        lua_pop(L, 1);
        previous = point.pose;
        c.points.push_back(point);
    }
    return submit(L, r, c);
}

int orbit_camera(lua_State* L, Impl& r) {
    luaL_checktype(L, 1, LUA_TTABLE);
    Camera::Command c = fresh(Op::orbit, r);
    // The centre of the orbit must be given in full; it is not filled in from the camera's
    // position.
    if (!read_required_number_field(L, 1, "x", c.focus[0]) || !read_required_number_field(L, 1, "y", c.focus[1]) ||
        !read_required_number_field(L, 1, "z", c.focus[2]))
        return push_false(L);
    if (!read_camera_options(L, 2, c, true)) return push_false(L);
    return submit(L, r, c);
}

int stop_camera_movement(lua_State* L, Impl& r) { return submit(L, r, fresh(Op::stop, r)); }

int reset_camera_pos(lua_State* L, Impl& r) {
    Camera::Command c = fresh(Op::reset, r);
    // Only a true number counts; anything else, including a numeric string, gives a duration of 0.
    const auto ms = to_whole_milliseconds(lua_type(L, 1) == LUA_TNUMBER ? lua_tonumber(L, 1) : 0.0);
    if (!ms) return push_false(L);
    c.durationMs = *ms;
    return submit(L, r, c);
}

int request_camera_state(lua_State* L, Impl& r) { return submit(L, r, fresh(Op::query, r)); }

int update_camera_pose(lua_State* L, Impl& r) {
    luaL_checktype(L, 1, LUA_TTABLE);
    const auto state = r.host.camera_get_state(r.name());
    // Direct updates need a state that is both ready and active, so the pose that fills omitted
    // fields is a reported one.
    if (!state || !state->ready || !state->active) return push_false(L);
    Camera::Pose pose = state->pose;
    // This path bypasses submit and its command check, so the merged pose is validated here. The
    // result is a boolean and not a request id.
    if (!read_pose_fields(L, 1, pose, false) || !Camera::is_valid_camera_pose(pose)) return push_false(L);
    lua_pushboolean(L, r.host.camera_update_pose(r.name(), pose) ? 1 : 0);
    return 1;
}

// Expects the table on top of the stack. Pushing the value moves it to -2, and setting the field
// pops the value, so the table is on top again for the next call.
void set_number(lua_State* L, const char* key, double value) {
    lua_pushnumber(L, value);
    lua_setfield(L, -2, key);
}

void set_flag(lua_State* L, const char* key, bool value) {
    lua_pushboolean(L, value ? 1 : 0);
    lua_setfield(L, -2, key);
}

// A table of three pose fields from `first` on (x y z, or pitch yaw roll); false when not ready.
int push_pose_triple(lua_State* L, Impl& r, int first) {
    const auto state = ready_state(r);
    if (!state) return push_false(L);
    lua_createtable(L, 0, 3);
    // A copy is needed because pose_field takes a mutable reference and the state is const.
    Camera::Pose pose = state->pose;
    for (int i = first; i < first + 3; ++i) set_number(L, kPoseKeys[i], *pose_field(pose, i));
    return 1;
}

int get_camera_pos(lua_State* L, Impl& r) { return push_pose_triple(L, r, 0); }

int get_camera_rot(lua_State* L, Impl& r) { return push_pose_triple(L, r, 3); }

int get_camera_fov(lua_State* L, Impl& r) {
    const auto state = ready_state(r);
    if (!state) return push_false(L);
    lua_pushnumber(L, state->pose.fov);
    return 1;
}

int get_camera_state(lua_State* L, Impl& r) {
    const auto state = r.host.camera_get_state(r.name());
    // Readiness is not required here, unlike in the other getters: the table is returned with its
    // `ready` flag, so scripts must test that before relying on the pose.
    if (!state) return push_false(L);
    // Room for 14 fields: 7 of the pose, 3 of the player position, 3 flags and the sample time.
    lua_createtable(L, 0, 14);
    Camera::Pose pose = state->pose;
    for (int i = 0; i < 7; ++i) set_number(L, kPoseKeys[i], *pose_field(pose, i));
    set_number(L, "playerX", state->playerX);
    set_number(L, "playerY", state->playerY);
    set_number(L, "playerZ", state->playerZ);
    set_flag(L, "ready", state->ready);
    set_flag(L, "active", state->active);
    set_flag(L, "moving", state->moving);
    set_number(L, "sampleTimeMs", static_cast<double>(state->sampleTimeMs));
    return 1;
}

}  // namespace

const ScriptFunctionList& camera_functions() {
    static const ScriptFunctionList functions = [] {
        const std::pair<const char*, lua_CFunction> table[] = {
            {"SetCameraPos", api_function<&set_camera_pos>()},
            {"SetCameraRot", api_function<&set_camera_rot>()},
            {"SetCameraLookAt", api_function<&set_camera_look_at>()},
            {"SetCameraFOV", api_function<&set_camera_fov>()},
            {"SetCameraPose", api_function<&set_camera_pose>()},
            {"MoveCameraTo", api_function<&move_camera_to>()},
            {"PlayCameraPath", api_function<&play_camera_path>()},
            {"OrbitCamera", api_function<&orbit_camera>()},
            {"StopCameraMovement", api_function<&stop_camera_movement>()},
            {"ResetCameraPos", api_function<&reset_camera_pos>()},
            {"RequestCameraState", api_function<&request_camera_state>()},
            {"UpdateCameraPose", api_function<&update_camera_pose>()},
            {"GetCameraPos", api_function<&get_camera_pos>()},
            {"GetCameraRot", api_function<&get_camera_rot>()},
            {"GetCameraFOV", api_function<&get_camera_fov>()},
            {"GetCameraState", api_function<&get_camera_state>()},
        };
        // Each function under its PascalCase name and its camelCase name.
        static std::vector<std::string> camel_names;
        // The vector is static because the list keeps bare char pointers into its strings, which
        // must live as long as the list.
        camel_names.reserve(std::size(table));
        ScriptFunctionList list;
        for (const auto& [name, function] : table) {
            std::string camel = name;
            // Lowers the first letter only and assumes it is A to Z: SetCameraFOV becomes
            // setCameraFOV.
            camel[0] = static_cast<char>(camel[0] - 'A' + 'a');
            camel_names.push_back(camel);
            list.push_back({name, function});
        }
        // Runs after all names are stored, since a growing vector could move its strings and leave
        // earlier pointers dangling. The 16 functions give 32 entries, the PascalCase names first.
        for (std::size_t i = 0; i < std::size(table); ++i) list.push_back({camel_names[i].c_str(), table[i].second});
        return list;
    }();
    return functions;
}

}  // namespace VekMP::Client
