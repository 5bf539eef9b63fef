// Reading a folder of a game's world dumps.

#include "tests/e2e/session/world_dumps.hpp"

namespace VekE2E {

// Turns a folder of JSON dumps into dumps ordered by frame, and those into poses and a summary of
// what was played. DumpCache::dumps() does the incremental reading; wait_for_frames() polls it to
// measure a wait in game frames, and world_dumps() uses it once for a whole folder. proxy_poses()
// picks the characters out of the dumps and runs pose_of() on each, and played() condenses the
// result for a time window. The returned reference shows the cache's own list, which a later call
// may extend and reorder.
const std::vector<WorldDump>& DumpCache::dumps() {
    timespec real{}, mono{};
    clock_gettime(CLOCK_REALTIME, &real);
    clock_gettime(CLOCK_MONOTONIC, &mono);
    // File times are on the realtime clock, so this offset moves them to the monotonic one. With
    // realtime at 1000 s and monotonic at 400 s it is 600000 ms, and a file written at 990 s gets
    // 390000 ms.
    const double realtime_minus_monotonic = (real.tv_sec - mono.tv_sec) * 1000.0 + (real.tv_nsec - mono.tv_nsec) / 1e6;
    bool added = false;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(folder_, error)) {
        // A name such as 12.json.census.json also ends in .json, but its stem still has an
        // extension.
        if (entry.path().extension() != ".json" || entry.path().stem().has_extension()) continue;
        if (read_.count(entry.path().string()) != 0) continue;
        struct stat st {};
        if (::stat(entry.path().c_str(), &st) != 0) continue;
        const double at_ms = st.st_mtim.tv_sec * 1000.0 + st.st_mtim.tv_nsec / 1e6 - realtime_minus_monotonic;
        if (at_ms < since_ms_) {
            // Marked as read without being parsed, so later calls pass over it before the stat.
            read_.insert(entry.path().string());
            continue;
        }
        WorldDump dump;
        dump.actors = nlohmann::json::parse(read_text(entry.path()), nullptr, false);
        // With exceptions off, an incomplete file parses to a discarded value, which is no array.
        // Its path stays out of read_, so the next call tries it again.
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
            // Directory order is unspecified, and wait_for_frames() takes the last element as the
            // newest frame. Comparing numbers puts 9 before 10.
            return a.frame != b.frame ? a.frame < b.frame : a.at_ms < b.at_ms;
        });
    return dumps_;
}

bool wait_for_frames(std::initializer_list<DumpCache*> caches, int frames, const std::function<bool()>& done, int stall_ms) {
    // The newest frame dumped, -1 before the first dump.
    const auto newest = [](DumpCache* cache) {
        const std::vector<WorldDump>& dumps = cache->dumps();
        return dumps.empty() ? -1 : dumps.back().frame;
    };
    // Each game's deadline counts from its newest dump at the call, or from its first one when it
    // has not dumped yet (a game still starting).
    std::vector<int> deadline, last;
    for (DumpCache* cache : caches) {
        last.push_back(newest(cache));
        // With the newest dump at 120 and 60 frames to wait, the deadline is 180; -1 marks a game
        // whose deadline is set at its first dump.
        deadline.push_back(last.back() < 0 ? -1 : last.back() + frames);
    }
    double last_new_ms = monotonic_ms();
    while (true) {
        if (done()) return true;
        bool all_past = true;
        std::size_t k = 0;
        for (DumpCache* cache : caches) {
            const int now = newest(cache);
            if (deadline[k] < 0 && now >= 0) deadline[k] = now + frames;
            all_past = all_past && deadline[k] >= 0 && now >= deadline[k];
            // The stall clock is shared: progress in one game keeps the wait alive for the others.
            if (now != last[k]) last_new_ms = monotonic_ms();
            last[k++] = now;
        }
        // A game still starting gets four times as long for its first dump.
        const bool started = std::any_of(last.begin(), last.end(), [](int frame) { return frame >= 0; });
        // done() is asked once more, because the dumps just read may have fulfilled it. The
        // default stall limit of 30 s becomes 120 s while no cache has a dump.
        if (all_past || monotonic_ms() - last_new_ms > (started ? stall_ms : 4.0 * stall_ms)) return done();
        pause_ms(100);
    }
}

std::vector<WorldDump> world_dumps(const fs::path& folder) {
    DumpCache cache(folder);
    // Returns a copy, as the cache ends with this call.
    return cache.dumps();
}

nlohmann::json newest_dump(const fs::path& folder) {
    fs::path newest;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(folder, error))
        if (entry.path().extension() == ".json" && !entry.path().stem().has_extension() &&
            (newest.empty() || fs::last_write_time(entry) > fs::last_write_time(newest)))
            newest = entry.path();
    if (newest.empty()) return nlohmann::json();
    nlohmann::json actors = nlohmann::json::parse(read_text(newest), nullptr, false);
    // An unfinished newest dump gives null; there is no fallback to an older one.
    return actors.is_array() ? actors : nlohmann::json();
}

std::string asset_name(const nlohmann::json& path) {
    if (!path.is_string()) return {};
    const std::string text = path.get<std::string>();
    // Without a dot, rfind returns npos, and adding 1 wraps to 0, so the whole text is returned.
    return text.substr(text.rfind('.') + 1);
}

Pose pose_of(const nlohmann::json& actor, double at_ms) {
    Pose p;
    p.at_ms = at_ms;
    // A null mesh leaves the defaults, but the "mesh" key itself must be present, as operator[] on
    // a const object requires it.
    if (!actor["mesh"].is_object()) return p;
    const nlohmann::json& instance = actor["mesh"]["animInstance"];
    const std::string cls = instance.is_object() ? instance.value("class", "") : "";
    if (instance.is_object() && instance["variables"].is_object()) {
        const nlohmann::json& vars = instance["variables"];
        if (cls == "/Script/Engine.AnimSingleNodeInstance") {
            if (vars.contains("CurrentAsset")) p.asset = asset_name(vars["CurrentAsset"]);
            if (vars.contains("CurrentTime") && vars["CurrentTime"].is_number()) p.time = vars["CurrentTime"];
        } else if (cls == kOverlayClass) {
            // At zero weight the asset stays empty and the time -1, while the blend values below
            // are still read.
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
            // If several attached meshes have a string location, the last one wins.
            const nlohmann::json& vars = c["animVariables"];
            if (vars.contains("VekMPStringLocation") && vars["VekMPStringLocation"].is_array())
                p.string_x = vars["VekMPStringLocation"][0].get<double>();
        }
    return p;
}

std::vector<Pose> proxy_poses(const fs::path& folder) { return proxy_poses(world_dumps(folder)); }

std::vector<Pose> proxy_poses(const std::vector<WorldDump>& dumps) {
    std::vector<Pose> poses;
    for (const WorldDump& dump : dumps)
        for (const auto& actor : dump.actors)
            if (actor.value("class", "") == "/Script/Engine.Character" && actor["mesh"].is_object())
                poses.push_back(pose_of(actor, dump.at_ms));
    // The dumps come ordered by frame, but poses are wanted by write time. The stable sort keeps
    // characters of one dump in their order.
    std::stable_sort(poses.begin(), poses.end(), [](const Pose& a, const Pose& b) { return a.at_ms < b.at_ms; });
    return poses;
}

Played played(const std::vector<Pose>& poses, double from_ms, double to_ms) {
    Played p;
    for (const Pose& f : poses) {
        if (f.at_ms < from_ms || f.at_ms > to_ms) continue;
        const std::string name = f.asset.empty() ? "-" : f.asset;
        p.all += std::to_string(static_cast<long>(f.at_ms - from_ms)) + " " + name + " " + std::to_string(f.time) + "\n";
        // Only neighbouring repeats fold: A, A, -, A becomes A, -, A.
        if (p.order.empty() || p.order.back() != name) p.order.push_back(name);
        // The first pose of a name sets both ends of its range and later ones widen it: times 0.2,
        // 0.9, 0.5 give 0.2 to 0.9.
        auto [it, fresh] = p.range.try_emplace(name, f.time, f.time);
        it->second.first = std::min(it->second.first, f.time);
        it->second.second = std::max(it->second.second, f.time);
    }
    return p;
}

}  // namespace VekE2E
