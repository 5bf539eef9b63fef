// A scripted level with doors and their catalog rows, an open mechanism session with a recording
// sender, and the helpers the mechanism tests share.
#pragma once

#include <algorithm>
#include <fstream>
#include <functional>

#include "common/sha256.hpp"
#include "sim/content/door_content.hpp"
#include "tests/mod/world/mechanism_peer.hpp"
#include "tests/mod/world/world_fixture.hpp"

namespace VekTest {
namespace {

using VekMP::MechanismCatalogEntry;
using VekMP::MechanismIntent;
using VekMP::MechanismState;

constexpr const char* kDoorClass = "/game/interactiveobjects/doors/io_xt_door.io_xt_door_c";

std::string door_path(const std::string& name) { return "/game/maps/simmap.simmap:persistentlevel." + name; }
std::uint64_t door_id(const std::string& name) {
    const std::string path = door_path(name);
    return VekMP::mechanism_id_of_path(std::u16string(path.begin(), path.end()));
}

// A state another player's intent produced: step, not busy.
inline MechanismState other_players_state(const std::string& door, std::uint64_t revision, std::uint8_t step) {
    MechanismState s;
    s.epoch = 7;
    s.mechanism_id = door_id(door);
    s.revision = revision;
    s.step = step;
    s.step_count = 2;
    s.source_player = 2;
    s.accepted = 1;
    return s;
}

// A motion by another player from `from` to `to` that starts now on the server clock.
inline MechanismState motion_state(const std::string& door, std::uint64_t revision, std::uint8_t from, std::uint8_t to,
                                   std::uint8_t direction) {
    MechanismState s = other_players_state(door, revision, to);
    s.animate = 1;
    s.motion_id = revision;
    s.motion_from_step = from;
    s.direction = direction;
    s.motion_start_ms = 500;
    s.server_time_ms = 500;
    return s;
}

// A catalog file line: the path's id, the path, then `rest` (class path, x, y, z, door flag).
std::string catalog_line(const std::string& path, const std::string& rest) {
    return VekMP::sha256_hex_of_string(path).substr(0, 16) + "\t" + path + "\t" + rest;
}

std::size_t count_prefix(const std::vector<std::string>& lines, const std::string& prefix) {
    return static_cast<std::size_t>(std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; }));
}

// A level with doors, their catalog rows, and an open mechanism session with a recording sender.
class Mechanisms : public WorldPolicyFixture {
protected:
    void start_doors(const std::string& doors, VekMP::WorldPolicySettings settings = {}) {
        start(R"({"actors": [{"kind": "save", "name": "SaveData"},)" + doors + "]}", settings);
        std::string rows;
        for (const char* name : {"door_a", "door_b"}) rows += catalog_line(door_path(name), std::string(kDoorClass) + "\t0\t0\t0\t1\n");
        write_catalog(rows);
        open_session();
    }
    // The recording sender, the initial sweep and an open session.
    void open_session() {
        Policy.mechanism_intent_sender = [this](const std::uint8_t* message) {
            MechanismIntent intent;
            VekTest::decode_mechanism_intent(message, 52, intent);
            Sent.push_back(intent);
            return SenderWorks;
        };
        arm();
        Policy.begin_mechanism_session(7, 1);
    }
    void write_catalog(const std::string& rows) {
        std::ofstream(Folder / "mechanism-catalog.tsv") << rows;
        Policy.load_mechanism_catalog();
    }
    void receive(MechanismState s) {
        const auto bytes = VekTest::encode_mechanism_state(s);
        Policy.apply_mechanism_state_message(bytes.data(), bytes.size(), 0);
    }
    bool tick_until(const std::function<bool()>& done, int limit = 2000) {
        for (int i = 0; i < limit; ++i) {
            if (done()) return true;
            tick();
        }
        return done();
    }
    bool audit_has(const std::string& line) { return contains(audit(), line); }
    static bool contains(const std::vector<std::string>& lines, const std::string& line) {
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }
    UObject* anim_of(const char16_t* door) {
        UObject* mesh = E::fields(find_actor(door)).get<UObject*>(u"m_SkeletalMeshComponent");
        return E::fields(mesh).get<UObject*>(u"AnimScriptInstance");
    }

    // A mechanism of a class outside the door classes ("Hatch_A", built as a door) that the catalog
    // puts on a door's path, with the session open.
    AActor* open_with_hatch() {
        start(R"({"actors": [{"kind": "save", "name": "SaveData"}]})");
        UClass* hatch = E::ClassBuilder(u"/Game/InteractiveObjects/Hatch.Hatch_C",
                                        VekSim::find_class(u"/Game/InteractiveObjects/Doors/IO_XT_Door.IO_XT_Door_C"))
                            .finish();
        AActor* actor = World->spawn_actor(hatch, {100, 0, 0}, {}, u"Hatch_A", false);
        VekSim::DoorOptions options;
        options.at = {100, 0, 0};
        VekSim::build_door(actor, options);
        World->finish_spawning(actor);
        write_catalog(catalog_line(door_path("hatch_a"), "/game/interactiveobjects/hatch.hatch_c\t0\t0\t0\t1\n"));
        open_session();
        return actor;
    }

    std::vector<MechanismIntent> Sent;
    bool SenderWorks = true;
};

constexpr const char* kTwoDoors =
    R"({"kind": "door", "name": "Door_A", "x": 100}, {"kind": "door", "name": "Door_B", "x": -100, "stuck": true})";

}  // namespace
}  // namespace VekTest
