#pragma once
// Reading a folder of a game's world dumps (<frame>.json, an array of actors each): every dump
// read whole with when it was written, the newest one, and what a dump says of a character's
// animation. A dump still being written does not parse and is left out.

#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <initializer_list>
#include <map>
#include <set>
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

// A folder of world dumps read while the game writes it: each dump is parsed once (one still being
// written is left for a later call), so a test can poll the folder and read it whole later without
// parsing it all again. A cache made with a start time reads only the dumps written from then on:
// a condition on the latest dumps costs the test's process little while the games run.
class DumpCache {
public:
    explicit DumpCache(fs::path folder, double since_ms = 0) : folder_(std::move(folder)), since_ms_(since_ms) {}

    // Every dump read so far, the new ones read now; in the order of world_dumps().
    const std::vector<WorldDump>& dumps();

private:
    fs::path folder_;
    double since_ms_ = 0;
    std::set<std::string> read_;
    std::vector<WorldDump> dumps_;
};

// Polls (every 100 ms) until `done` holds or each game whose dumps a cache reads has dumped a frame
// `frames` past its newest one at the call: a wait as long as that many frames of the games' own
// time, for a step whose length is a game's (a montage's sections, a scripted timeline), however
// slowly a loaded machine runs them; a game that has not dumped yet counts from its first dump.
// Gives up when no cache gets a new dump for `stall_ms` (games that stopped or ended; four times as
// long before any first dump). The games must dump often enough to show the deadline's frame.
bool wait_for_frames(std::initializer_list<DumpCache*> caches, int frames, const std::function<bool()>& done, int stall_ms = 30000);
inline bool wait_for_frames(DumpCache& cache, int frames, const std::function<bool()>& done, int stall_ms = 30000) {
    return wait_for_frames({&cache}, frames, done, stall_ms);
}

// The world dumps of a folder (not what the game writes beside them, FILE.json.census.json ...),
// oldest first.
std::vector<WorldDump> world_dumps(const fs::path& folder);

// The actors of the newest world dump of a folder (by its write time); null while there is none or
// it is still being written.
nlohmann::json newest_dump(const fs::path& folder);

// The last part of an object path ("/Game/X/Y.Y" -> "Y"), empty for anything but a string.
std::string asset_name(const nlohmann::json& path);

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

Pose pose_of(const nlohmann::json& actor, double at_ms);

// The poses of the characters (remote proxies) with a mesh in a folder of dumps, oldest first.
std::vector<Pose> proxy_poses(const fs::path& folder);
// The same of dumps already read.
std::vector<Pose> proxy_poses(const std::vector<WorldDump>& dumps);

// What the poses between two times played: the assets in order of appearance (repeats folded, "-"
// for none), each asset's smallest and largest clock, and the whole list for a failure message.
struct Played {
    std::vector<std::string> order;
    std::map<std::string, std::pair<double, double>> range;
    std::string all;
    long index(const std::string& name) const { return std::find(order.begin(), order.end(), name) - order.begin(); }
    bool has(const std::string& name) const { return range.count(name) != 0; }
};

Played played(const std::vector<Pose>& poses, double from_ms, double to_ms);

}  // namespace VekE2E
