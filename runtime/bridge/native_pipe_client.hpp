#pragma once
// The client runtime's end of the pipe the mod serves. All work happens in poll(), once per
// pass of the run loop, on that one thread.

#include <cstdint>
#include <deque>
#include <filesystem>
#include <vector>

#include "platform/pipe/pipe.hpp"
#include "protocol/pipe_frame.hpp"

namespace VekMP::Client {

class NativePipeClient {
public:
    // `folder` overrides the per-user pipe folder (tests); `reader` the peer credential source.
    explicit NativePipeClient(std::uint32_t game_pid, std::filesystem::path folder = {},
                              Platform::CredentialReader reader = {});
    ~NativePipeClient();
    NativePipeClient(const NativePipeClient&) = delete;
    NativePipeClient& operator=(const NativePipeClient&) = delete;

    // Connects when needed (at most every 500 ms), reads, cuts frames and writes one frame.
    void poll(std::uint64_t now_ms);
    // Queues a type-18 message for the mod; false (message discarded) when it fails the send
    // rules or 256 frames are already queued.
    bool queue_outbound(std::vector<std::uint8_t> message);
    bool pop_inbound(std::vector<std::uint8_t>& out);

    bool is_connected() const { return connection_.is_open(); }
    std::uint64_t endpoint_generation() const { return endpoint_generation_; }
    std::uint64_t frames_sent() const { return frames_sent_; }
    std::uint64_t frames_received() const { return frames_received_; }
    // Connections refused because the server was not the game process of this user.
    std::uint64_t refused_servers() const { return refused_servers_; }
    std::size_t outbound_size() const { return outbound_.size(); }

private:
    bool connect(std::uint64_t now_ms);
    void close();

    std::uint32_t game_pid_;
    std::filesystem::path folder_;
    Platform::CredentialReader reader_;
    Platform::PipeConnection connection_;
    std::uint64_t next_attempt_ms_ = 0;
    std::uint64_t frames_sent_ = 0;
    std::uint64_t frames_received_ = 0;
    std::uint64_t endpoint_generation_ = 0;
    std::uint64_t refused_servers_ = 0;
    Pipe::PipeFrameReader reader_buffer_;
    std::deque<std::vector<std::uint8_t>> outbound_;
    std::deque<std::vector<std::uint8_t>> inbound_;
    std::vector<std::uint8_t> writing_;
    std::size_t written_ = 0;
};

// The frame is a queued request that belongs to one connection of the mod (camera commands and
// releases, world-object commands).
bool is_queued_native_request(const std::vector<std::uint8_t>& frame);

}  // namespace VekMP::Client
