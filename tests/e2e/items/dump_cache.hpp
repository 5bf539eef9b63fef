#pragma once
// A folder of world dumps read while the game writes it: each dump is parsed once (one still being
// written is left for a later call), so a test can poll the folder and read it whole later without
// parsing it all again. A cache made with a start time reads only the dumps written from then on:
// a condition on the latest dumps costs the test's process little while the games run.

#include <sys/stat.h>

#include <algorithm>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "tests/e2e/session/world_dumps.hpp"

namespace VekE2E {

class DumpCache {
public:
    explicit DumpCache(fs::path folder, double since_ms = 0) : folder_(std::move(folder)), since_ms_(since_ms) {}

    // Every dump read so far, the new ones read now; in the order of world_dumps().
    const std::vector<WorldDump>& dumps() {
        timespec real{}, mono{};
        clock_gettime(CLOCK_REALTIME, &real);
        clock_gettime(CLOCK_MONOTONIC, &mono);
        const double realtime_minus_monotonic = (real.tv_sec - mono.tv_sec) * 1000.0 + (real.tv_nsec - mono.tv_nsec) / 1e6;
        bool added = false;
        std::error_code error;
        for (const auto& entry : fs::directory_iterator(folder_, error)) {
            if (entry.path().extension() != ".json" || entry.path().stem().has_extension()) continue;
            if (read_.count(entry.path().string()) != 0) continue;
            struct stat st {};
            if (::stat(entry.path().c_str(), &st) != 0) continue;
            const double at_ms = st.st_mtim.tv_sec * 1000.0 + st.st_mtim.tv_nsec / 1e6 - realtime_minus_monotonic;
            if (at_ms < since_ms_) {
                read_.insert(entry.path().string());
                continue;
            }
            WorldDump dump;
            dump.actors = nlohmann::json::parse(read_text(entry.path()), nullptr, false);
            if (!dump.actors.is_array()) continue;
            dump.path = entry.path();
            dump.frame = std::atoi(entry.path().stem().c_str());
            dump.at_ms = at_ms;
            read_.insert(entry.path().string());
            dumps_.push_back(std::move(dump));
            added = true;
        }
        if (added)
            std::sort(dumps_.begin(), dumps_.end(), [](const WorldDump& a, const WorldDump& b) {
                return a.frame != b.frame ? a.frame < b.frame : a.at_ms < b.at_ms;
            });
        return dumps_;
    }

private:
    fs::path folder_;
    double since_ms_ = 0;
    std::set<std::string> read_;
    std::vector<WorldDump> dumps_;
};

// proxy_poses() of dumps already read.
inline std::vector<Pose> proxy_poses(const std::vector<WorldDump>& dumps) {
    std::vector<Pose> poses;
    for (const WorldDump& dump : dumps)
        for (const auto& actor : dump.actors)
            if (actor.value("class", "") == "/Script/Engine.Character" && actor["mesh"].is_object())
                poses.push_back(pose_of(actor, dump.at_ms));
    std::stable_sort(poses.begin(), poses.end(), [](const Pose& a, const Pose& b) { return a.at_ms < b.at_ms; });
    return poses;
}

}  // namespace VekE2E
