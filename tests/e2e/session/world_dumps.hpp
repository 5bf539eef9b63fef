#pragma once
// Reading a folder of a game's world dumps (<frame>.json, an array of actors each): every dump
// read whole with when it was written, the newest one, and what a dump says of a character's
// animation. A dump still being written does not parse and is left out.

#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "tests/e2e/session/two_players.hpp"

namespace VekE2E {

struct WorldDump {
    fs::path path;
    int frame = 0;      // the frame in the file's name: the order of one game's dumps
    double at_ms = 0;   // when the file was written, on the monotonic clock of monotonic_ms()
    nlohmann::json actors;        // an array
};

// The world dumps of a folder (not what the game writes beside them, FILE.json.census.json ...),
// oldest first.
inline std::vector<WorldDump> world_dumps(const fs::path& folder) {
    std::vector<WorldDump> dumps;
    timespec real{}, mono{};
    clock_gettime(CLOCK_REALTIME, &real);
    clock_gettime(CLOCK_MONOTONIC, &mono);
    const double realtime_minus_monotonic = (real.tv_sec - mono.tv_sec) * 1000.0 + (real.tv_nsec - mono.tv_nsec) / 1e6;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(folder, error)) {
        if (entry.path().extension() != ".json" || entry.path().stem().has_extension()) continue;
        struct stat st {};
        if (::stat(entry.path().c_str(), &st) != 0) continue;
        WorldDump dump;
        dump.actors = nlohmann::json::parse(read_text(entry.path()), nullptr, false);
        if (!dump.actors.is_array()) continue;
        dump.path = entry.path();
        dump.frame = std::atoi(entry.path().stem().c_str());
        dump.at_ms = st.st_mtim.tv_sec * 1000.0 + st.st_mtim.tv_nsec / 1e6 - realtime_minus_monotonic;
        dumps.push_back(std::move(dump));
    }
    std::sort(dumps.begin(), dumps.end(), [](const WorldDump& a, const WorldDump& b) {
        return a.frame != b.frame ? a.frame < b.frame : a.at_ms < b.at_ms;
    });
    return dumps;
}

// The actors of the newest world dump of a folder (by its write time); null while there is none or
// it is still being written.
inline nlohmann::json newest_dump(const fs::path& folder) {
    fs::path newest;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(folder, error))
        if (entry.path().extension() == ".json" && !entry.path().stem().has_extension() &&
            (newest.empty() || fs::last_write_time(entry) > fs::last_write_time(newest)))
            newest = entry.path();
    if (newest.empty()) return nlohmann::json();
    nlohmann::json actors = nlohmann::json::parse(read_text(newest), nullptr, false);
    return actors.is_array() ? actors : nlohmann::json();
}

// The last part of an object path ("/Game/X/Y.Y" -> "Y"), empty for anything but a string.
inline std::string asset_name(const nlohmann::json& path) {
    if (!path.is_string()) return {};
    const std::string text = path.get<std::string>();
    return text.substr(text.rfind('.') + 1);
}

inline const std::string kOverlayClass = "/Game/VekMP/Animation/ABP_VekMPRemoteMeleeOverlay.ABP_VekMPRemoteMeleeOverlay_C";

// What a character's mesh plays in one dump.
struct Pose {
    double at_ms = 0;       // the dump's write time (monotonic)
    std::string asset;      // the single-node asset's name, "overlay:" and the melee overlay's upper-body
                            // sequence while it has weight, else empty
    double time = -1;       // that asset's clock
    double blend_x = -1, full_body = -1;  // the overlay's ground layer and full-body weight
    double string_x = 1;    // the bow string's X on an attached, animating anim instance; 1 without one
};

inline Pose pose_of(const nlohmann::json& actor, double at_ms) {
    Pose p;
    p.at_ms = at_ms;
    if (!actor["mesh"].is_object()) return p;
    const nlohmann::json& instance = actor["mesh"]["animInstance"];
    const std::string cls = instance.is_object() ? instance.value("class", "") : "";
    if (instance.is_object() && instance["variables"].is_object()) {
        const nlohmann::json& vars = instance["variables"];
        if (cls == "/Script/Engine.AnimSingleNodeInstance") {
            if (vars.contains("CurrentAsset")) p.asset = asset_name(vars["CurrentAsset"]);
            if (vars.contains("CurrentTime") && vars["CurrentTime"].is_number()) p.time = vars["CurrentTime"];
        } else if (cls == kOverlayClass) {
            if (vars.value("VekMPUpperBodyAlpha", 0.0) > 0.0 && vars.contains("VekMPUpperBodySequence") &&
                vars["VekMPUpperBodySequence"].is_string()) {
                p.asset = "overlay:" + asset_name(vars["VekMPUpperBodySequence"]);
                p.time = vars.value("VekMPUpperBodyTime", -1.0);
            }
            p.blend_x = vars.value("VekMPBlendX", -1.0);
            p.full_body = vars.value("VekMPFullBodyAlpha", -1.0);
        }
    }
    if (actor.contains("attached") && actor["attached"].is_array())
        for (const auto& c : actor["attached"]) {
            // A paused mesh (the bow's while its anim class is bound) shows none of its variables.
            if (!c.contains("animVariables") || !c["animVariables"].is_object() || c.value("paused", false)) continue;
            const nlohmann::json& vars = c["animVariables"];
            if (vars.contains("VekMPStringLocation") && vars["VekMPStringLocation"].is_array())
                p.string_x = vars["VekMPStringLocation"][0].get<double>();
        }
    return p;
}

// The poses of the characters (remote proxies) with a mesh in a folder of dumps, oldest first.
inline std::vector<Pose> proxy_poses(const fs::path& folder) {
    std::vector<Pose> poses;
    for (const WorldDump& dump : world_dumps(folder))
        for (const auto& actor : dump.actors)
            if (actor.value("class", "") == "/Script/Engine.Character" && actor["mesh"].is_object())
                poses.push_back(pose_of(actor, dump.at_ms));
    std::stable_sort(poses.begin(), poses.end(), [](const Pose& a, const Pose& b) { return a.at_ms < b.at_ms; });
    return poses;
}

// What the poses between two times played: the assets in order of appearance (repeats folded, "-"
// for none), each asset's smallest and largest clock, and the whole list for a failure message.
struct Played {
    std::vector<std::string> order;
    std::map<std::string, std::pair<double, double>> range;
    std::string all;
    long index(const std::string& name) const { return std::find(order.begin(), order.end(), name) - order.begin(); }
    bool has(const std::string& name) const { return range.count(name) != 0; }
};

inline Played played(const std::vector<Pose>& poses, double from_ms, double to_ms) {
    Played p;
    for (const Pose& f : poses) {
        if (f.at_ms < from_ms || f.at_ms > to_ms) continue;
        const std::string name = f.asset.empty() ? "-" : f.asset;
        p.all += std::to_string(static_cast<long>(f.at_ms - from_ms)) + " " + name + " " + std::to_string(f.time) + "\n";
        if (p.order.empty() || p.order.back() != name) p.order.push_back(name);
        auto [it, fresh] = p.range.try_emplace(name, f.time, f.time);
        it->second.first = std::min(it->second.first, f.time);
        it->second.second = std::max(it->second.second, f.time);
    }
    return p;
}

}  // namespace VekE2E
