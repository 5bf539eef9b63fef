// WorldObjects.request: a command table, checked against the command schema and sent as JSON.

#include <cmath>
#include <nlohmann/json.hpp>

#include "runtime/scripting/script_api.hpp"
#include "runtime/scripting/script_json.hpp"

namespace VekMP::Client {

namespace {

using Impl = ClientScriptRuntime::Impl;
using json = nlohmann::json;

// Limit on the encoded JSON text in bytes, not on the Lua table; exactly 4096 is accepted.
constexpr std::size_t max_command_bytes = 4096;

// A missing key or a value that is not a JSON number, such as "5" in quotes, fails; both bounds
// are inclusive.
bool number_in_range(const json& object, const char* key, double low, double high) {
    const auto it = object.find(key);
    if (it == object.end() || !it->is_number()) return false;
    const double value = it->get<double>();
    return std::isfinite(value) && value >= low && value <= high;
}

bool numbers_in_range(const json& object, std::initializer_list<const char*> keys, double low, double high) {
    for (const char* key : keys)
        if (!number_in_range(object, key, low, high)) return false;
    return true;
}

bool valid_id(const json& object) {
    const auto it = object.find("id");
    if (it == object.end() || !it->is_string()) return false;
    const auto& id = it->get_ref<const std::string&>();
    if (id.empty() || id.size() > 64) return false;
    for (char c : id)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-')) return false;
    return true;
}

bool valid_mesh(const json& object) {
    const auto it = object.find("mesh");
    if (it == object.end() || !it->is_string()) return false;
    const auto& mesh = it->get_ref<const std::string&>();
    if (mesh.size() < 6 || mesh.size() > 512 || mesh.rfind("/Game/", 0) != 0) return false;
    if (mesh.find("..") != std::string::npos) return false;
    std::size_t dots = 0;
    for (char c : mesh) {
        if (c == '.') ++dots;
        else if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '/' || c == '_')) return false;
    }
    // Exactly one dot, and not at the end: "/Game/Props/Box.Box" passes, while "/Game/Props/Box"
    // and "/Game/Props/Box." fail.
    return dots == 1 && mesh.back() != '.';
}

// All three flags must be present as booleans; none has a default.
bool flags_present(const json& object) {
    for (const char* key : {"hidden", "collision", "selected"}) {
        const auto it = object.find(key);
        if (it == object.end() || !it->is_boolean()) return false;
    }
    return true;
}

// The table is encoded first and the resulting text is then parsed for checking, so the checks see
// exactly the text the host receives. The script gets the host's request id, or false if encoding,
// checking or the host refuses.
int request(lua_State* L, Impl& resource) {
    const JsonEncodeResult encoded = encode_to_json(L, 1);
    if (!encoded.ok || !is_valid_world_object_request(encoded.text)) {
        lua_pushboolean(L, 0);
        return 1;
    }
    const auto id = resource.host.world_objects_request(resource.name(), encoded.text);
    if (!id) {
        lua_pushboolean(L, 0);
        return 1;
    }
    lua_pushnumber(L, static_cast<lua_Number>(*id));
    return 1;
}

bool is_valid_world_object_command(const json& command) {
    if (!command.is_object()) return false;
    const auto op_it = command.find("op");
    if (op_it == command.end() || !op_it->is_string()) return false;
    const std::string& op = op_it->get_ref<const std::string&>();
    // These two take no parameters: any key besides "op" makes the size differ from 1 and refuses
    // the command.
    if (op == "clear" || op == "lease") return command.size() == 1;
    if (op == "pick") return true;
    if (op == "raycast") {
        if (!numbers_in_range(command, {"x", "y", "z", "tx", "ty", "tz"}, -100000, 100000)) return false;
        // The range check above must come first: indexing a const json object with a missing key
        // is undefined, and get<double> needs a number.
        const double dx = command["tx"].get<double>() - command["x"].get<double>();
        const double dy = command["ty"].get<double>() - command["y"].get<double>();
        const double dz = command["tz"].get<double>() - command["z"].get<double>();
        // Compares squared lengths, so a ray may be at most 1000 units long: from (0, 0, 0) to
        // (600, 800, 0) gives 360000 + 640000, which is just allowed.
        return dx * dx + dy * dy + dz * dz <= 1'000'000.0;
    }
    if (op != "delete" && op != "update" && op != "create") return false;
    if (!valid_id(command)) return false;
    // A delete needs only a valid id; update and create continue to the transform and flag checks.
    if (op == "delete") return true;
    // An update must carry the full position, rotation, scale and flags, not just the values that
    // change.
    if (!numbers_in_range(command, {"x", "y", "z"}, -100000, 100000) ||
        !numbers_in_range(command, {"pitch", "yaw", "roll"}, -36000, 36000) ||
        !numbers_in_range(command, {"sx", "sy", "sz"}, 0.01, 100) || !flags_present(command))
        return false;
    // Only create has to name a mesh.
    return op == "update" || valid_mesh(command);
}

}  // namespace

bool is_valid_world_object_request(const std::string& text) {
    if (text.size() > max_command_bytes) return false;
    // With exceptions turned off, malformed text gives a discarded value instead of throwing, and
    // the next line turns that into false. The size is checked first, so oversized text is not
    // parsed.
    const json command = json::parse(text, nullptr, false);
    return !command.is_discarded() && is_valid_world_object_command(command);
}

const ScriptFunctionList& world_objects_functions() {
    static const ScriptFunctionList functions = {
        {"request", api_function<&request>()},
    };
    return functions;
}

}  // namespace VekMP::Client
