// Remote proxies through the real programs: vekmp-devserver, player A and player B in
// vek-sim-game. A's movement reaches B as relayed snapshots (the test plays them through the
// devserver's control interface with A's id, along a scripted path); B's world dumps show A's
// proxy on that path, its animation values, and its removal when A quits.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <nlohmann/json.hpp>

#include "protocol/packet.hpp"
#include "tests/e2e/session/e2e_process.hpp"

namespace {

using namespace VekE2E;
using json = nlohmann::json;

class Control {
public:
    explicit Control(int port) : port_(port) {}
    ~Control() {
        if (fd_ >= 0) ::close(fd_);
    }
    std::string send(const std::string& line) {
        if (fd_ < 0) {
            fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in sa{};
            sa.sin_family = AF_INET;
            sa.sin_port = htons(static_cast<std::uint16_t>(port_));
            sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return "error connect";
        }
        const std::string text = line + "\n";
        if (::send(fd_, text.data(), text.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(text.size())) return "error send";
        std::string reply;
        char c = 0;
        while (::recv(fd_, &c, 1, 0) == 1 && c != '\n') reply += c;
        return reply;
    }

private:
    int port_;
    int fd_ = -1;
};

double monotonic_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000.0 + ts.tv_nsec / 1e6;
}
double realtime_ms() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return ts.tv_sec * 1000.0 + ts.tv_nsec / 1e6;
}

unsigned welcome_id(const fs::path& home) {
    const auto log = main_log(home);
    const std::size_t at = index_of(log, "ENet welcome player=");
    if (at == log.size()) return 0;
    return static_cast<unsigned>(std::strtoul(log[at].c_str() + log[at].find("player=") + 7, nullptr, 10));
}

std::string hex_of(const void* data, std::size_t size) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < size; ++i) {
        const auto b = static_cast<const std::uint8_t*>(data)[i];
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

// A's path: x(t) piecewise linear through the points the test sent, by monotonic time.
struct PathPoint {
    double at_ms;
    double x;
};
double path_x(const std::vector<PathPoint>& path, double at_ms) {
    if (at_ms <= path.front().at_ms) return path.front().x;
    for (std::size_t i = 1; i < path.size(); ++i) {
        if (at_ms <= path[i].at_ms) {
            const double f = (at_ms - path[i - 1].at_ms) / (path[i].at_ms - path[i - 1].at_ms);
            return path[i - 1].x + (path[i].x - path[i - 1].x) * f;
        }
    }
    return path.back().x;
}

struct Dump {
    double at_monotonic_ms = 0;
    std::vector<json> proxies;  // actors of the engine's plain character class
};

std::vector<Dump> read_dumps(const fs::path& folder, double realtime_minus_monotonic) {
    std::vector<Dump> dumps;
    for (const auto& entry : fs::directory_iterator(folder)) {
        if (entry.path().extension() != ".json") continue;
        struct stat st {};
        if (::stat(entry.path().c_str(), &st) != 0) continue;
        Dump dump;
        dump.at_monotonic_ms = st.st_mtim.tv_sec * 1000.0 + st.st_mtim.tv_nsec / 1e6 - realtime_minus_monotonic;
        const json actors = json::parse(read_text(entry.path()), nullptr, false);
        if (!actors.is_array()) continue;
        for (const auto& actor : actors)
            if (actor.value("class", "") == "/Script/Engine.Character") dump.proxies.push_back(actor);
        dumps.push_back(std::move(dump));
    }
    std::sort(dumps.begin(), dumps.end(), [](const Dump& a, const Dump& b) { return a.at_monotonic_ms < b.at_monotonic_ms; });
    return dumps;
}

class RemoteProxiesE2E : public ::testing::TestWithParam<const char*> {};

TEST_P(RemoteProxiesE2E, ProxyOfAFollowsItsPathInBsWorldAndGoesWhenAQuits) {
    TempFolder root;
    write_text(root.path / "password.txt", "correct horse\n");
    DevServer server(root.path, {"--port", "0", "--control", "0", "--password-file", (root.path / "password.txt").string()});
    const int port = server.port();
    const int control_port = server.port("control");
    ASSERT_GT(port, 0) << server.output();
    ASSERT_GT(control_port, 0) << server.output();

    // B dumps its world every 15 frames (4 per second) for 40 s.
    const fs::path dumps = root.path / "dumps";
    fs::create_directories(dumps);
    std::string script;
    for (int frame = 15; frame <= 60 * 40; frame += 15) script += std::to_string(frame) + " dump " + (dumps / (std::to_string(frame) + ".json")).string() + ";";

    const fs::path home_a = root.path / "Alice", home_b = root.path / "Bob";
    auto a = start_player(home_a, {"--seconds", "60"}, enet_options(port, "Alice"), protect_password(home_a, "correct horse"));
    auto b = start_player(home_b, {"--seconds", "60", "--engine-version", GetParam(), "--script-text", script},
                          enet_options(port, "Bob"), protect_password(home_b, "correct horse"));
    ASSERT_TRUE(wait_for([&] { return welcome_id(home_a) != 0 && welcome_id(home_b) != 0; }, 30000)) << server.output();
    const unsigned id_a = welcome_id(home_a), id_b = welcome_id(home_b);
    ASSERT_TRUE(wait_for([&] { return count_of(main_log(home_b), "remote player name player=" + std::to_string(id_a)) > 0; }, 20000));

    // A walks at 150 cm/s for 2 s, runs at 400 cm/s for 2 s, then stands; a snapshot every 50 ms.
    Control control(control_port);
    std::vector<PathPoint> path;
    const double y = 500, z = 90;
    double x = 1000;
    const double start = monotonic_ms();
    std::uint32_t sequence = 0;
    for (int step = 0; step < 120; ++step) {
        const double now = monotonic_ms();
        const double t = now - start;
        const double speed = t < 2000 ? 150 : t < 4000 ? 400 : 0;
        if (!path.empty()) x += speed * (now - path.back().at_ms) / 1000.0;
        path.push_back({now, x});
        auto s = VekMP::make_message<VekMP::RemoteSnapshotPacket>();
        s.player_id = id_a;
        s.sequence = ++sequence;
        s.sender_time_ms = static_cast<std::uint64_t>(now);
        s.position[0] = static_cast<float>(x);
        s.position[1] = static_cast<float>(y);
        s.position[2] = static_cast<float>(z);
        s.velocity[0] = static_cast<float>(speed);
        s.speed = static_cast<float>(speed);
        s.animation_state = 1;
        s.gait = speed == 0 ? 0 : speed < 300 ? 1 : 2;
        s.movement_flags = speed > 0 ? VekMP::kMoveMoving : 0;
        ASSERT_EQ(control.send("send-unreliable " + std::to_string(id_b) + " " + hex_of(&s, sizeof s)), "ok");
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    const double final_x = x;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    a->kill(SIGTERM);
    ASSERT_TRUE(wait_for([&] { return count_of(main_log(home_b), "remote player left registry player=" + std::to_string(id_a)) > 0; },
                         15000))
        << server.output();
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    b->kill(SIGTERM);

    const double realtime_minus_monotonic = realtime_ms() - monotonic_ms();
    const std::vector<Dump> all = read_dumps(dumps, realtime_minus_monotonic);
    ASSERT_FALSE(all.empty());
    // While A moved: one proxy on A's path, about one render delay (~75 ms for 50 ms snapshots)
    // behind; tolerance 30 cm for frame and scheduling jitter.
    std::vector<double> errors;
    bool saw_walk = false, saw_run = false;
    std::string seen;  // the proxies' anim instances, for a failure message
    const std::string overlay = "/Game/VekMP/Animation/ABP_VekMPRemoteMeleeOverlay.ABP_VekMPRemoteMeleeOverlay_C";
    for (const Dump& dump : all) {
        if (dump.at_monotonic_ms < start + 600 || dump.at_monotonic_ms > path.back().at_ms + 300) continue;
        ASSERT_EQ(dump.proxies.size(), 1u);
        const json& proxy = dump.proxies[0];
        const double px = proxy["location"][0], py = proxy["location"][1];
        EXPECT_NEAR(py, y, 0.5);
        errors.push_back(px - path_x(path, dump.at_monotonic_ms - 75.0));
        const json& instance = proxy["mesh"]["animInstance"];
        seen += std::to_string(static_cast<int>(dump.at_monotonic_ms - start)) + " " + instance.dump() + "\n";
        if (!instance.is_object() || instance.value("class", "") != overlay) continue;
        const double blend_y = instance["variables"].value("VekMPBlendY", 0.0);
        const double t = dump.at_monotonic_ms - start;
        if (t > 1200 && t < 1900 && std::abs(blend_y - 150) < 15) saw_walk = true;
        if (t > 3200 && t < 3900 && blend_y == 350 && instance["variables"].value("VekMPPlayRate", 0.0) > 1.1) saw_run = true;
    }
    ASSERT_GE(errors.size(), 8u);
    std::sort(errors.begin(), errors.end());
    EXPECT_LT(std::abs(errors[errors.size() / 2]), 30.0) << "median error";
    EXPECT_TRUE(saw_walk) << "walk values of the overlay class\n" << seen;
    EXPECT_TRUE(saw_run) << "run values of the overlay class\n" << seen;
    // After A stood still its proxy holds A's final position, shown.
    bool held = false;
    for (const Dump& dump : all) {
        if (dump.at_monotonic_ms < path.back().at_ms + 300 || dump.proxies.size() != 1) continue;
        EXPECT_NEAR(static_cast<double>(dump.proxies[0]["location"][0]), final_x, 1.0);
        EXPECT_FALSE(dump.proxies[0]["hidden"].get<bool>());
        held = true;
    }
    EXPECT_TRUE(held);
    // The last dump, after A quit: no proxy left.
    EXPECT_TRUE(all.back().proxies.empty());
    EXPECT_EQ(count_of(main_log(home_b), "mp remote proxy spawned"), 1u);
}

INSTANTIATE_TEST_SUITE_P(EngineVersions, RemoteProxiesE2E, ::testing::Values("5.1", "4.27"),
                         [](const auto& info) { return std::string(info.param[0] == '5' ? "Engine5" : "Engine4"); });

}  // namespace
