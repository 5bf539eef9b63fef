// The mod's bridge thread and the runtime's pipe client, connected in one process.

#include <gtest/gtest.h>

#include <sys/ioctl.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "mod/bridge/bridge_services.hpp"
#include "platform/pipe/pipe.hpp"
#include "protocol/pipe_frame.hpp"
#include "runtime/bridge/native_pipe_client.hpp"
#include "tests/runtime/bridge/pipe_test_support.hpp"

using namespace PipeTest;
using VekMP::ClientPipeBridge;
using VekMP::Client::NativePipeClient;

namespace {

const std::uint32_t kOwnPid = static_cast<std::uint32_t>(::getpid());

class NativePipeTest : public ::testing::Test {
protected:
    void SetUp() override {
        bridge.game_pid = kOwnPid;
        bridge.folder = temp.path.string();
        ASSERT_TRUE(VekMP::start_client_pipe_bridge(bridge));
    }
    void TearDown() override { VekMP::stop_client_pipe_bridge(bridge); }

    std::uint64_t now() {
        return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                              std::chrono::steady_clock::now().time_since_epoch())
                                              .count());
    }
    bool connect(NativePipeClient& client) {
        return wait_for([&] { return client.is_connected() && VekMP::client_pipe_connected(&bridge); },
                        [&] { client.poll(now()); });
    }
    // A raw client that writes exactly the bytes given.
    VekMP::Platform::PipeConnection raw_connect() {
        VekMP::Platform::PipeConnection raw;
        wait_for([&] {
            return VekMP::Platform::connect_pipe(kOwnPid, raw, temp.path) == VekMP::Platform::PipeConnectResult::Connected;
        });
        return raw;
    }
    static void write_all(VekMP::Platform::PipeConnection& raw, const std::vector<std::uint8_t>& bytes) {
        std::size_t put = 0;
        ASSERT_EQ(raw.write(bytes.data(), bytes.size(), put), VekMP::Platform::PipeStatus::Ok);
        ASSERT_EQ(put, bytes.size());
    }
    std::vector<std::vector<std::uint8_t>> pop_all() {
        std::vector<std::vector<std::uint8_t>> all;
        std::vector<std::uint8_t> message;
        while (VekMP::pop_client_pipe_message(bridge, message)) all.push_back(message);
        return all;
    }

    TempFolder temp;
    ClientPipeBridge bridge;
};

}  // namespace

TEST_F(NativePipeTest, ResourceEventsTravelBothWays) {
    NativePipeClient client(kOwnPid, temp.path);
    ASSERT_TRUE(connect(client));
    ASSERT_TRUE(client.queue_outbound(event_bytes("chat", "say", {std::string("hi"), std::int64_t{7}})));
    const auto to_client = event_bytes("chat", "said", {true}, 1, 5);
    ASSERT_TRUE(VekMP::queue_client_pipe_message(bridge, to_client.data(), to_client.size()));

    std::vector<std::uint8_t> received;
    ASSERT_TRUE(wait_for([&] { return client.pop_inbound(received); }, [&] { client.poll(now()); }));
    EXPECT_EQ(received, to_client);
    std::vector<std::vector<std::uint8_t>> at_mod;
    ASSERT_TRUE(wait_for([&] {
        for (auto& m : pop_all()) at_mod.push_back(m);
        return !at_mod.empty();
    }, [&] { client.poll(now()); }));
    EXPECT_EQ(decode(at_mod[0]).event, "say");
    EXPECT_EQ(client.frames_sent(), 1u);
    EXPECT_EQ(client.frames_received(), 1u);

    // Only type 18 goes to the mod; the mod sends 18 and 17 of exactly 344 bytes.
    std::vector<std::uint8_t> catalog(344, 0);
    std::memcpy(catalog.data(), "QAVO", 4);
    catalog[4] = 38;
    catalog[6] = 17;
    EXPECT_FALSE(client.queue_outbound(catalog));
    EXPECT_TRUE(VekMP::queue_client_pipe_message(bridge, catalog.data(), catalog.size()));
    catalog.pop_back();
    EXPECT_FALSE(VekMP::queue_client_pipe_message(bridge, catalog.data(), catalog.size()));
    auto old_version = event_bytes("chat", "say");
    old_version[4] = 37;
    EXPECT_FALSE(client.queue_outbound(old_version));
}

TEST_F(NativePipeTest, SplitAndJoinedFramesAreCutWhole) {
    auto raw = raw_connect();
    ASSERT_TRUE(wait_for([&] { return VekMP::client_pipe_connected(&bridge); }));
    const auto first = event_bytes("chat", "one");
    const auto second = event_bytes("chat", "two");
    auto frame1 = VekMP::Pipe::make_frame(first.data(), first.size());
    auto frame2 = VekMP::Pipe::make_frame(second.data(), second.size());
    // The first frame in three pieces with pauses, then the second joined to nothing else.
    write_all(raw, {frame1.begin(), frame1.begin() + 2});
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    write_all(raw, {frame1.begin() + 2, frame1.begin() + 10});
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(pop_all().empty());
    std::vector<std::uint8_t> rest(frame1.begin() + 10, frame1.end());
    rest.insert(rest.end(), frame2.begin(), frame2.end());
    // A discarded message between them: wrong type, the link stays.
    auto bad = event_bytes("chat", "bad");
    bad[6] = 17;
    auto frame_bad = VekMP::Pipe::make_frame(bad.data(), bad.size());
    rest.insert(rest.end(), frame_bad.begin(), frame_bad.end());
    write_all(raw, rest);
    std::vector<std::string> names;
    ASSERT_TRUE(wait_for([&] {
        for (auto& m : pop_all()) names.push_back(decode(m).event);
        return names.size() >= 2;
    }));
    EXPECT_EQ(names, (std::vector<std::string>{"one", "two"}));
    EXPECT_EQ(VekMP::client_pipe_reset_count(bridge), 0u);
}

TEST_F(NativePipeTest, CorruptLengthsDropTheLink) {
    // A largest message of 65,536 bytes with a good header is accepted; 0 and 65,537 drop the link.
    std::vector<std::uint8_t> largest(65536, 0);
    std::memcpy(largest.data(), "QAVO", 4);
    largest[4] = 38;
    largest[6] = 18;
    {
        auto raw = raw_connect();
        auto frame = VekMP::Pipe::make_frame(largest.data(), largest.size());
        std::size_t offset = 0;
        ASSERT_TRUE(wait_for([&] {
            std::size_t put = 0;
            raw.write(frame.data() + offset, frame.size() - offset, put);
            offset += put;
            return offset == frame.size();
        }));
        ASSERT_TRUE(wait_for([&] { return !pop_all().empty(); }));
        EXPECT_EQ(VekMP::client_pipe_reset_count(bridge), 0u);
    }
    ASSERT_TRUE(wait_for([&] { return VekMP::client_pipe_reset_count(bridge) == 1; }));
    for (std::uint32_t length : {0u, 65537u}) {
        const std::uint64_t before = VekMP::client_pipe_reset_count(bridge);
        auto raw = raw_connect();
        auto bytes = frame_of_length(length);
        const auto after = event_bytes("chat", "after");
        auto frame = VekMP::Pipe::make_frame(after.data(), after.size());
        bytes.insert(bytes.end(), frame.begin(), frame.end());
        const auto sent = std::chrono::steady_clock::now();
        write_all(raw, bytes);
        ASSERT_TRUE(wait_for([&] { return VekMP::client_pipe_reset_count(bridge) == before + 1; })) << length;
        // Dropped for the length itself, not later by the 5 s limits of a silent client or of an
        // unfinished frame.
        EXPECT_LT(std::chrono::steady_clock::now() - sent, std::chrono::milliseconds(2500)) << length;
        EXPECT_TRUE(pop_all().empty()) << length;
    }
}

TEST_F(NativePipeTest, FullQueuesFollowEachSidesRule) {
    // The mod drops its oldest frame: a client connecting later gets the newest 256 in order.
    for (std::int64_t i = 0; i < 257; ++i) {
        const auto bytes = event_bytes("chat", "n", {i}, 1, static_cast<std::uint32_t>(i + 1));
        ASSERT_TRUE(VekMP::queue_client_pipe_message(bridge, bytes.data(), bytes.size()));
    }
    NativePipeClient client(kOwnPid, temp.path);
    std::vector<std::int64_t> values;
    ASSERT_TRUE(wait_for([&] { return values.size() == 256; }, [&] {
        client.poll(now());
        std::vector<std::uint8_t> m;
        while (client.pop_inbound(m)) values.push_back(std::get<std::int64_t>(decode(m).arguments[0]));
    }));
    EXPECT_EQ(values.front(), 1);
    EXPECT_EQ(values.back(), 256);

    // The mod's inbound queue, not popped by the game thread, also keeps the newest 256.
    ASSERT_TRUE(connect(client));
    for (std::int64_t i = 0; i < 260; ++i) {
        ASSERT_TRUE(wait_for([&] { return client.queue_outbound(event_bytes("chat", "in", {i})); },
                             [&] { client.poll(now()); }));
    }
    ASSERT_TRUE(wait_for([&] { return client.frames_sent() == 260; }, [&] { client.poll(now()); }));
    ASSERT_TRUE(wait_for([&] {
        std::lock_guard queued(bridge.inbound_mutex);
        return !bridge.inbound.empty() && std::get<std::int64_t>(decode(bridge.inbound.back()).arguments[0]) == 259;
    }));
    const auto inbound = pop_all();
    ASSERT_EQ(inbound.size(), 256u);
    EXPECT_EQ(std::get<std::int64_t>(decode(inbound.front()).arguments[0]), 4);

    // The runtime refuses the 257th and keeps the 256 it has.
    NativePipeClient idle(kOwnPid + 1, temp.path);  // nobody serves this pid
    const auto bytes = event_bytes("chat", "x");
    for (int i = 0; i < 256; ++i) ASSERT_TRUE(idle.queue_outbound(bytes));
    EXPECT_FALSE(idle.queue_outbound(bytes));
    EXPECT_EQ(idle.outbound_size(), 256u);
}

TEST_F(NativePipeTest, ClientRestartResetsAndPurgesCameraRequests) {
    const auto camera = event_bytes("__vekmp_internal", "cameraCommand:v1",
                                    {std::string("res"), std::int64_t{1}, std::int64_t{1}, std::string("{}")});
    const auto release = event_bytes("__vekmp_internal", "cameraRelease:v1", {std::string("res"), std::int64_t{1}});
    const auto world = event_bytes("__vekmp_internal", "worldObjectCommand:v1",
                                   {std::string("res"), std::int64_t{1}, std::int64_t{0}, std::string("{}")});
    const auto script = event_bytes("chat", "say");
    {
        NativePipeClient client(kOwnPid, temp.path);
        ASSERT_TRUE(connect(client));
        ASSERT_TRUE(client.queue_outbound(camera));
        ASSERT_TRUE(client.queue_outbound(script));
        ASSERT_TRUE(client.queue_outbound(release));
        ASSERT_TRUE(wait_for([&] { return client.frames_sent() == 3; }, [&] { client.poll(now()); }));
        ASSERT_TRUE(wait_for([&] {  // the bridge queues all three
            std::lock_guard queued(bridge.inbound_mutex);
            return bridge.inbound.size() == 3;
        }));
    }
    ASSERT_TRUE(wait_for([&] { return VekMP::client_pipe_reset_count(bridge) == 1; }));
    const auto left = pop_all();
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(decode(left[0]).event, "say");

    // The runtime side: a lost link drops queued camera and world-object requests only.
    NativePipeClient client(kOwnPid, temp.path);
    ASSERT_TRUE(connect(client));
    EXPECT_EQ(client.endpoint_generation(), 0u);
    std::vector<std::uint8_t> message;
    for (int i = 0; i < 50; ++i) {
        client.poll(now());
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_FALSE(client.pop_inbound(message));  // nothing of the previous client's frames
    VekMP::join_client_pipe_bridge(bridge);     // the mod's end goes away
    for (const auto& bytes : {camera, script, release, world}) ASSERT_TRUE(client.queue_outbound(bytes));
    ASSERT_TRUE(wait_for([&] { return !client.is_connected(); }, [&] { client.poll(now()); }));
    EXPECT_EQ(client.endpoint_generation(), 1u);
    EXPECT_EQ(client.outbound_size(), 1u);
}

// A client that reads nothing fills the pipe; what the bridge had not begun to write when it left
// goes to the next client, in order (only the frame in progress is lost).
TEST_F(NativePipeTest, FramesAClientLeftUnreadGoToTheNext) {
    constexpr std::int64_t kFrames = 200;
    {
        auto first = raw_connect();
        ASSERT_TRUE(wait_for([&] { return VekMP::client_pipe_connected(&bridge); }));
        const auto hello = event_bytes("chat", "hello");
        write_all(first, VekMP::Pipe::make_frame(hello.data(), hello.size()));
        for (std::int64_t i = 0; i < kFrames; ++i) {
            const auto bytes = event_bytes("chat", "n", {i, std::string(8000, 'x')});
            ASSERT_TRUE(VekMP::queue_client_pipe_message(bridge, bytes.data(), bytes.size()));
        }
        std::size_t queued = 0;
        ASSERT_TRUE(wait_for([&] {  // the pipe is full: the queue stops shrinking
            std::lock_guard guard(bridge.outbound_mutex);
            const std::size_t now_queued = bridge.outbound.size();
            const bool settled = now_queued == queued;
            queued = now_queued;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            return settled;
        }));
        ASSERT_GT(queued, 100u);
        EXPECT_EQ(VekMP::client_pipe_reset_count(bridge), 0u) << "a full pipe keeps the link";
    }
    ASSERT_TRUE(wait_for([&] { return VekMP::client_pipe_reset_count(bridge) == 1; }));
    NativePipeClient client(kOwnPid, temp.path);
    ASSERT_TRUE(connect(client));
    std::vector<std::int64_t> got;
    wait_for([&] {
        std::vector<std::uint8_t> message;
        while (client.pop_inbound(message)) got.push_back(std::get<std::int64_t>(decode(message).arguments.at(0)));
        return !got.empty() && got.back() == kFrames - 1;
    }, [&] { client.poll(now()); });
    ASSERT_GT(got.size(), 100u);
    for (std::size_t i = 1; i < got.size(); ++i) EXPECT_EQ(got[i], got[i - 1] + 1);
    EXPECT_EQ(got.back(), kFrames - 1);
}

// A frame the mod had half written when its client went is not finished on the next client: that
// one's stream starts with a whole frame (a torn one would make it drop the link).
TEST_F(NativePipeTest, AFrameHalfWrittenWhenTheClientGoesIsNotFinishedOnTheNext) {
    constexpr std::int64_t kFrames = 40;
    {
        auto first = raw_connect();
        ASSERT_TRUE(wait_for([&] { return VekMP::client_pipe_connected(&bridge); }));
        const auto hello = event_bytes("chat", "hello");
        write_all(first, VekMP::Pipe::make_frame(hello.data(), hello.size()));
        std::size_t frame_size = 0;
        for (std::int64_t i = 0; i < kFrames; ++i) {
            // Frames of 60 kB go to the socket in two parts, so the pipe can fill between them.
            const auto bytes = event_bytes("chat", "n", {i, std::string(30000, 'x'), std::string(30000, 'y')});
            frame_size = VekMP::Pipe::make_frame(bytes.data(), bytes.size()).size();
            ASSERT_TRUE(VekMP::queue_client_pipe_message(bridge, bytes.data(), bytes.size()));
        }
        const auto unread = [&] {
            int n = 0;
            return ::ioctl(first.fd(), FIONREAD, &n) == 0 ? static_cast<std::size_t>(n) : std::size_t{0};
        };
        const auto settle = [&] {  // the mod wrote what the pipe takes
            std::size_t last = unread();
            return wait_for([&] {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                const std::size_t now_unread = unread();
                const bool settled = now_unread == last && now_unread > 0;
                last = now_unread;
                return settled;
            });
        };
        ASSERT_TRUE(settle());
        // Reading part of a frame moves where the mod stops, until it stops inside a frame.
        std::size_t consumed = 0;
        std::vector<std::uint8_t> sink(20000);
        for (int i = 0; i < 12 && (consumed + unread()) % frame_size == 0; ++i) {
            std::size_t got = 0;
            ASSERT_EQ(first.read(sink.data(), sink.size(), got), VekMP::Platform::PipeStatus::Ok);
            consumed += got;
            ASSERT_TRUE(settle());
        }
        ASSERT_NE((consumed + unread()) % frame_size, 0u) << "no frame was left half written";
    }
    ASSERT_TRUE(wait_for([&] { return VekMP::client_pipe_reset_count(bridge) == 1; }));
    NativePipeClient client(kOwnPid, temp.path);
    ASSERT_TRUE(connect(client));
    std::vector<std::int64_t> got;
    wait_for([&] {
        std::vector<std::uint8_t> message;
        while (client.pop_inbound(message)) got.push_back(std::get<std::int64_t>(decode(message).arguments.at(0)));
        return !got.empty() && got.back() == kFrames - 1;
    }, [&] { client.poll(now()); });
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back(), kFrames - 1);
    for (std::size_t i = 1; i < got.size(); ++i) EXPECT_EQ(got[i], got[i - 1] + 1);
    EXPECT_EQ(VekMP::client_pipe_reset_count(bridge), 1u) << "the next client dropped the link";
}

TEST_F(NativePipeTest, ClientThatLeavesBeforeThePollDoesNotBlockTheNext) {
    for (int i = 0; i < 3; ++i) {
        auto raw = raw_connect();
        raw.close();
    }
    NativePipeClient client(kOwnPid, temp.path);
    ASSERT_TRUE(connect(client));
    ASSERT_TRUE(client.queue_outbound(event_bytes("chat", "late")));
    std::vector<std::vector<std::uint8_t>> got;
    ASSERT_TRUE(wait_for([&] {
        for (auto& m : pop_all()) got.push_back(m);
        return !got.empty();
    }, [&] { client.poll(now()); }));
    EXPECT_EQ(decode(got[0]).event, "late");
}

// A client that connects and stays silent, or leaves a frame unfinished, loses the one slot after a
// few seconds: the runtime connects after it and its messages reach the mod.
TEST_F(NativePipeTest, SilentOrUnfinishedClientsLoseTheSlot) {
    for (const bool unfinished : {false, true}) {
        SCOPED_TRACE(unfinished ? "unfinished frame" : "silent");
        auto squatter = raw_connect();
        ASSERT_TRUE(wait_for([&] { return VekMP::client_pipe_connected(&bridge); }));
        if (unfinished) {
            // A valid first message, then a frame that never ends.
            const auto first = event_bytes("chat", "first");
            auto bytes = VekMP::Pipe::make_frame(first.data(), first.size());
            bytes.insert(bytes.end(), {0x40, 0x00, 0x00, 0x00, 0x01, 0x02});
            write_all(squatter, bytes);
        }
        // A client that is not a runtime started for the game is turned away while the slot is
        // held (what it wrote is lost with that link): it connects once the squatter is gone.
        ASSERT_TRUE(wait_for([&] {
            std::size_t n = 0;
            return squatter.available(n) == VekMP::Platform::PipeStatus::Closed;
        }));
        NativePipeClient client(kOwnPid, temp.path);
        ASSERT_TRUE(connect(client));
        ASSERT_TRUE(client.queue_outbound(event_bytes("chat", "runtime")));
        std::vector<std::vector<std::uint8_t>> got;
        ASSERT_TRUE(wait_for([&] {
            for (auto& m : pop_all()) got.push_back(m);
            for (const auto& m : got)
                if (decode(m).event == "runtime") return true;
            return false;
        }, [&] { client.poll(now()); }));
    }
}

// Each frame's own age counts: a client whose every frame ends within a few seconds keeps the slot
// although its buffer is never empty (the next frame has begun when the last one ends).
TEST_F(NativePipeTest, FramesThatEachEndInTimeKeepTheSlot) {
    auto client = raw_connect();
    ASSERT_TRUE(wait_for([&] { return VekMP::client_pipe_connected(&bridge); }));
    std::vector<std::uint8_t> stream;
    for (int n = 0; n < 4; ++n) {
        const auto message = event_bytes("chat", "frame " + std::to_string(n));
        const auto frame = VekMP::Pipe::make_frame(message.data(), message.size());
        stream.insert(stream.end(), frame.begin(), frame.end());
    }
    // Three writes 2.5 s apart, each ending one frame and beginning the next: 7.5 s with a frame
    // always unfinished, none of them older than 2.5 s.
    const std::size_t frame_size = stream.size() / 4;
    std::size_t at = 0;
    for (int n = 0; n < 4; ++n) {
        const std::size_t end = n < 3 ? (static_cast<std::size_t>(n) + 1) * frame_size + frame_size / 2 : stream.size();
        write_all(client, std::vector<std::uint8_t>(stream.begin() + static_cast<std::ptrdiff_t>(at), stream.begin() + static_cast<std::ptrdiff_t>(end)));
        at = end;
        if (n < 3) std::this_thread::sleep_for(std::chrono::milliseconds(2500));
        std::size_t available = 0;
        ASSERT_NE(client.available(available), VekMP::Platform::PipeStatus::Closed) << "cut after write " << n;
    }
    std::vector<std::string> events;
    ASSERT_TRUE(wait_for([&] {
        for (auto& m : pop_all()) events.push_back(decode(m).event);
        return events.size() == 4;
    }));
    EXPECT_TRUE(VekMP::client_pipe_connected(&bridge));
}

// The bridge's thread sleeps while nothing happens, with no client and with an idle one (it looked
// every 2 to 5 ms before), and a frame queued while it sleeps wakes it: the client has it long before
// the thread's idle wait (5 s) would have ended.
TEST_F(NativePipeTest, TheThreadSleepsUntilWokenAndDeliversAtOnce) {
    const auto rounds_over = [&](int ms) {
        const std::uint64_t before = bridge.rounds.load();
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        return bridge.rounds.load() - before;
    };
    ASSERT_TRUE(wait_for([&] { return bridge.rounds.load() > 0; }));
    EXPECT_LE(rounds_over(300), 3u) << "no client";
    // Frames queued with no client wait for one without waking the thread (the game queues some
    // every tick).
    const std::uint64_t before_queue = bridge.rounds.load();
    for (std::int64_t i = 0; i < 30; ++i) {
        const auto bytes = event_bytes("chat", "early", {i}, 1, static_cast<std::uint32_t>(i + 1));
        ASSERT_TRUE(VekMP::queue_client_pipe_message(bridge, bytes.data(), bytes.size()));
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_LE(bridge.rounds.load() - before_queue, 3u) << "frames queued with no client";

    NativePipeClient client(kOwnPid, temp.path);
    ASSERT_TRUE(connect(client));
    ASSERT_TRUE(client.queue_outbound(event_bytes("chat", "hello")));  // proves the client
    ASSERT_TRUE(wait_for([&] { return !pop_all().empty(); }, [&] { client.poll(now()); }));
    std::vector<std::uint8_t> early;
    for (std::int64_t i = 0; i < 30; ++i) {  // the frames queued before it came
        ASSERT_TRUE(wait_for([&] { return client.pop_inbound(early); }, [&] { client.poll(now()); })) << i;
        EXPECT_EQ(std::get<std::int64_t>(decode(early).arguments[0]), i);
    }
    EXPECT_LE(rounds_over(300), 3u) << "an idle client";

    for (std::int64_t i = 0; i < 3; ++i) {
        const auto to_client = event_bytes("chat", "said", {i}, 1, static_cast<std::uint32_t>(i + 1));
        ASSERT_TRUE(VekMP::queue_client_pipe_message(bridge, to_client.data(), to_client.size()));
        const auto queued = std::chrono::steady_clock::now();
        std::vector<std::uint8_t> received;
        while (!client.pop_inbound(received) && std::chrono::steady_clock::now() - queued < std::chrono::seconds(3)) {
            client.poll(now());
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ASSERT_EQ(received, to_client) << i;
        EXPECT_LT(std::chrono::steady_clock::now() - queued, std::chrono::seconds(2)) << i;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));  // asleep again before the next
    }
}

// One connection attempt at most every 500 ms of the pass clock: a mod end that appears meanwhile
// is reached at the next attempt, not earlier.
TEST_F(NativePipeTest, ConnectionAttemptsComeAtMostEvery500Ms) {
    VekMP::stop_client_pipe_bridge(bridge);
    NativePipeClient client(kOwnPid, temp.path);
    client.poll(1000);  // nothing to connect to
    EXPECT_FALSE(client.is_connected());
    ASSERT_TRUE(VekMP::start_client_pipe_bridge(bridge));
    raw_connect();  // returns once the mod's end listens; the probe leaves at once
    for (std::uint64_t t = 1001; t < 1500; t += 50) client.poll(t);
    EXPECT_FALSE(client.is_connected());
    std::uint64_t t = 1500;
    EXPECT_TRUE(wait_for([&] { return client.is_connected(); }, [&] { client.poll(t); t += 500; }));
}
