// The runtime's pipe client against a raw server end that writes and reads exactly what a case
// needs: bad lengths, messages of other types, a full inbound queue, a peer that stops reading or
// refuses writes, a link lost in the middle of a frame.

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "platform/pipe/pipe.hpp"
#include "protocol/pipe_frame.hpp"
#include "runtime/bridge/native_pipe_client.hpp"
#include "tests/runtime/bridge/pipe_test_support.hpp"

using namespace PipeTest;
using VekMP::Client::NativePipeClient;
using VekMP::Platform::PipeConnection;
using VekMP::Platform::PipeListener;
using VekMP::Platform::PipeStatus;

namespace RawServer {

const std::uint32_t kGamePid = static_cast<std::uint32_t>(::getpid());

// A message with the pipe header, `type`, `size` bytes in all; after the header a u32 index and
// then bytes that follow from the index, so a message cut from the wrong place shows.
std::vector<std::uint8_t> message(std::uint32_t index, std::size_t size, std::uint8_t type = 18) {
    std::vector<std::uint8_t> m(size, 0);
    std::memcpy(m.data(), "QAVO", 4);
    m[4] = 38;
    m[6] = type;
    for (std::size_t i = 7; i < size; ++i) {
        m[i] = i < 11 ? static_cast<std::uint8_t>(index >> (8 * (i - 7))) : static_cast<std::uint8_t>(index * 7 + i);
    }
    return m;
}

std::uint32_t index_of(const std::vector<std::uint8_t>& m) {
    std::uint32_t index = 0;
    for (std::size_t i = 0; i < 4 && 7 + i < m.size(); ++i) index |= std::uint32_t{m[7 + i]} << (8 * i);
    return index;
}

class RawPipeServerTest : public ::testing::Test {
protected:
    // Listens, lets the client connect and takes the link.
    void link() {
        ASSERT_TRUE(listener.create(kGamePid, temp.path));
        ASSERT_TRUE(wait_for([&] { return client.is_connected(); }, [&] { poll(); }));
        ASSERT_TRUE(wait_for([&] { return listener.accept(server) == PipeStatus::Ok; }));
    }
    void poll() {
        client.poll(now);
        now += 500;
    }
    void send(const std::vector<std::uint8_t>& bytes) {
        std::size_t offset = 0;
        ASSERT_TRUE(wait_for([&] {
            std::size_t put = 0;
            server.write(bytes.data() + offset, bytes.size() - offset, put);
            offset += put;
            return offset == bytes.size();
        }));
    }
    void send_frame(const std::vector<std::uint8_t>& m) { send(VekMP::Pipe::make_frame(m.data(), m.size())); }
    std::vector<std::vector<std::uint8_t>> pop_all() {
        std::vector<std::vector<std::uint8_t>> all;
        std::vector<std::uint8_t> m;
        while (client.pop_inbound(m)) all.push_back(m);
        return all;
    }
    // Reads what the server end has waiting and cuts it into messages; false on a corrupt length.
    bool server_read(std::vector<std::vector<std::uint8_t>>& messages) {
        std::uint8_t chunk[65536];
        std::size_t got = 0;
        while (server.read(chunk, sizeof(chunk), got) == PipeStatus::Ok) {
            if (server_frames.append(chunk, got) != VekMP::Pipe::PipeFrameReader::Result::Ok) return false;
            const auto cut = server_frames.cut([&](const std::uint8_t* m, std::size_t size) {
                messages.emplace_back(m, m + size);
            });
            if (cut != VekMP::Pipe::PipeFrameReader::Result::Ok) return false;
        }
        return true;
    }
    // Polls the client until `frames_sent` has not moved for 20 polls: the server's side is full.
    void poll_until_stalled() {
        std::uint64_t last = client.frames_sent();
        int still = 0;
        for (int i = 0; i < 2000 && still < 20; ++i) {
            poll();
            still = client.frames_sent() == last ? still + 1 : 0;
            last = client.frames_sent();
        }
    }

    TempFolder temp;
    NativePipeClient client{kGamePid, temp.path};
    PipeListener listener;
    PipeConnection server;
    VekMP::Pipe::PipeFrameReader server_frames;
    std::uint64_t now = 1000;
};

}  // namespace RawServer

using namespace RawServer;

// Type 18 of any size and type 17 of exactly 344 bytes are taken; every other message is dropped
// and the link stays.
TEST_F(RawPipeServerTest, MessagesFromTheModFollowTheReceiveRules) {
    link();
    auto old_version = message(6, 20);
    old_version[4] = 37;
    const std::vector<std::vector<std::uint8_t>> sent = {
        message(1, 7), message(2, 343, 17), message(3, 344, 17), message(4, 345, 17),
        message(5, 30, 19), old_version, message(7, 65536),
    };
    for (const auto& m : sent) send_frame(m);
    std::vector<std::uint32_t> taken;
    ASSERT_TRUE(wait_for([&] {
        for (const auto& m : pop_all()) taken.push_back(index_of(m));
        return taken.size() >= 3 && client.frames_received() >= 3;
    }, [&] { poll(); }));
    for (int i = 0; i < 5; ++i) poll();
    for (const auto& m : pop_all()) taken.push_back(index_of(m));
    EXPECT_EQ(taken, (std::vector<std::uint32_t>{0, 3, 7}));  // a 7-byte message has no index
    EXPECT_EQ(client.frames_received(), 3u);
    EXPECT_TRUE(client.is_connected());
    EXPECT_EQ(client.endpoint_generation(), 0u);
}

// 257 messages that nobody pops: the oldest is dropped, the newest 256 wait in order.
TEST_F(RawPipeServerTest, AFullInboundQueueDropsTheOldest) {
    link();
    std::vector<std::uint8_t> bytes;
    for (std::uint32_t i = 1; i <= 257; ++i) {
        const auto frame = VekMP::Pipe::make_frame(message(i, 16).data(), 16);
        bytes.insert(bytes.end(), frame.begin(), frame.end());
    }
    send(bytes);
    ASSERT_TRUE(wait_for([&] { return client.frames_received() == 257; }, [&] { poll(); }));
    const auto all = pop_all();
    ASSERT_EQ(all.size(), 256u);
    for (std::size_t i = 0; i < all.size(); ++i) ASSERT_EQ(index_of(all[i]), i + 2) << i;
}

// A length of 0 or above 65,536 closes the link at once; the frame before it was delivered.
TEST_F(RawPipeServerTest, ACorruptLengthDropsTheLink) {
    for (const std::uint32_t length : {0u, 65537u}) {
        SCOPED_TRACE(length);
        const std::uint64_t generation = client.endpoint_generation();
        link();
        auto bytes = VekMP::Pipe::make_frame(message(1, 12).data(), 12);
        const auto bad = frame_of_length(length);
        bytes.insert(bytes.end(), bad.begin(), bad.end());
        send(bytes);
        ASSERT_TRUE(wait_for([&] { return !client.is_connected(); }, [&] { client.poll(now); }));
        EXPECT_EQ(client.endpoint_generation(), generation + 1);
        const auto all = pop_all();
        ASSERT_EQ(all.size(), 1u);
        EXPECT_EQ(index_of(all[0]), 1u);
        std::uint8_t byte = 0;
        std::size_t got = 0;
        EXPECT_TRUE(wait_for([&] { return server.read(&byte, 1, got) == PipeStatus::Closed; }));
        server.close();
    }
}

// Half a frame read when the mod goes: the next link starts from an empty receive buffer.
TEST_F(RawPipeServerTest, ALostLinkForgetsTheHalfReadFrame) {
    link();
    const auto first = VekMP::Pipe::make_frame(message(1, 40).data(), 40);
    send({first.begin(), first.begin() + 10});
    for (int i = 0; i < 3; ++i) poll();
    server.close();
    ASSERT_TRUE(wait_for([&] { return !client.is_connected(); }, [&] { poll(); }));
    EXPECT_EQ(client.endpoint_generation(), 1u);
    link();
    send_frame(message(2, 40));
    send_frame(message(3, 40));
    std::vector<std::vector<std::uint8_t>> got;
    ASSERT_TRUE(wait_for([&] {
        for (auto& m : pop_all()) got.push_back(m);
        return got.size() >= 2 || !client.is_connected();
    }, [&] { poll(); }));
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], message(2, 40));
    EXPECT_EQ(got[1], message(3, 40));
    EXPECT_TRUE(client.is_connected());
}

// The mod's end stops taking bytes: the write fails and the link closes; the frames still queued
// wait for the next link.
TEST_F(RawPipeServerTest, AWriteTheModRefusesDropsTheLink) {
    link();
    ASSERT_EQ(::shutdown(server.fd(), SHUT_RD), 0);
    ASSERT_TRUE(client.queue_outbound(event_bytes("chat", "one")));
    ASSERT_TRUE(client.queue_outbound(event_bytes("chat", "two")));
    client.poll(now);
    EXPECT_FALSE(client.is_connected());
    EXPECT_EQ(client.endpoint_generation(), 1u);
    EXPECT_EQ(client.frames_sent(), 0u);
    EXPECT_EQ(client.outbound_size(), 1u);
}

// Large frames to a peer that reads late: each write call may take part of a frame; every frame
// arrives whole and in order, and only whole frames count as sent. A link lost while a frame is
// half written drops that frame: the next link starts on a frame boundary with the following one.
TEST_F(RawPipeServerTest, LargeFramesArriveWholeAcrossPartialWritesAndALostLink) {
    const std::uint32_t kFrames = 40;
    for (std::uint32_t i = 1; i <= kFrames; ++i) ASSERT_TRUE(client.queue_outbound(message(i, 65536)));
    link();
    poll_until_stalled();
    const std::uint64_t sent_before_loss = client.frames_sent();
    ASSERT_LT(sent_before_loss, kFrames);  // the server's side is full
    std::vector<std::vector<std::uint8_t>> first_link;
    ASSERT_TRUE(server_read(first_link));
    // What the first link carried in whole frames, without the frame in progress.
    EXPECT_EQ(first_link.size(), sent_before_loss);
    server.close();
    server_frames.clear();
    ASSERT_TRUE(wait_for([&] { return !client.is_connected(); }, [&] { client.poll(now); }));

    link();
    std::vector<std::vector<std::uint8_t>> second_link;
    ASSERT_TRUE(wait_for([&] {
        EXPECT_TRUE(server_read(second_link));
        return client.outbound_size() == 0 && client.frames_sent() + 1 == kFrames;
    }, [&] { poll(); }));
    for (int i = 0; i < 5; ++i) poll();
    ASSERT_TRUE(server_read(second_link));
    std::vector<std::vector<std::uint8_t>> all = first_link;
    all.insert(all.end(), second_link.begin(), second_link.end());
    ASSERT_EQ(all.size(), kFrames - 1);
    std::uint32_t expected = 1;
    for (const auto& m : all) {
        if (expected == sent_before_loss + 1) ++expected;  // the one dropped with the link
        ASSERT_EQ(m, message(expected, 65536)) << expected;
        ++expected;
    }
}
