/*
 * Keeps the runtime connected to the mod's pipe and moves messages through two queues. poll() does
 * the transfer: it connects if needed, reads what is available, cuts it into messages for
 * `inbound_` and then continues the one frame held in `writing_`. An error at any of these stages
 * goes to close(), and a later poll() connects again. The queues outlive a connection, except for
 * requests tied to it.
 */
#include "runtime/bridge/native_pipe_client.hpp"

#include <cstring>

#include "protocol/packet.hpp"

namespace VekMP::Client {

using Platform::PipeStatus;

bool is_queued_native_request(const std::vector<std::uint8_t>& frame) {
    // Queued frames have four bytes in front of the message. The check keeps the subtraction below
    // from wrapping on a shorter frame.
    if (frame.size() < 4) return false;
    return Pipe::is_internal_event_named(frame.data() + 4, frame.size() - 4,
                                         {"cameraCommand:v1", "worldObjectCommand:v1", "cameraRelease:v1"});
}

NativePipeClient::NativePipeClient(std::uint32_t game_pid, std::filesystem::path folder,
                                   Platform::CredentialReader reader)
    : game_pid_(game_pid), folder_(std::move(folder)), reader_(std::move(reader)) {}

NativePipeClient::~NativePipeClient() { close(); }

bool NativePipeClient::connect(std::uint64_t now_ms) {
    if (now_ms < next_attempt_ms_) return false;
    // Set before the attempt, so failures are spaced as well: a try at 1000 ms blocks the next
    // until 1500. The wait also holds after a connection is lost.
    next_attempt_ms_ = now_ms + 500;
    const auto result = Platform::connect_pipe(game_pid_, connection_, folder_, reader_);
    if (result == Platform::PipeConnectResult::Refused) ++refused_servers_;
    return result == Platform::PipeConnectResult::Connected;
}

void NativePipeClient::close() {
    const bool held = connection_.is_open();
    connection_.close();
    // Partial input and a half-sent frame mean nothing to a new connection. The frame in
    // `writing_` is lost, whatever its kind, and is not queued again.
    reader_buffer_.clear();
    writing_.clear();
    written_ = 0;
    // Also called by the destructor with nothing open. The generation must rise only when a real
    // connection ended, since it tells callers that one was lost.
    if (!held) return;
    ++endpoint_generation_;
    // Camera and world-object requests belong to the old connection and are removed; other queued
    // frames wait for the next one.
    std::erase_if(outbound_, is_queued_native_request);
}

void NativePipeClient::poll(std::uint64_t now_ms) {
    if (!connection_.is_open() && !connect(now_ms)) return;
    std::uint8_t chunk[Pipe::kReadChunk];
    // The cap on reads keeps a busy sender from holding up the run loop; the rest is read in the
    // next poll.
    for (std::size_t n = 0; n < Pipe::kReadsPerCycle; ++n) {
        std::memset(chunk, 0, sizeof(chunk));
        std::size_t got = 0;
        const PipeStatus status = connection_.read(chunk, sizeof(chunk), got);
        if (status == PipeStatus::WouldBlock) break;
        if (status != PipeStatus::Ok) return close();
        if (reader_buffer_.append(chunk, got) != Pipe::PipeFrameReader::Result::Ok) return close();
    }
    const auto cut = reader_buffer_.cut([this](const std::uint8_t* message, std::size_t size) {
        if (!Pipe::runtime_accepts_message(message, size)) return;
        // When full, the oldest message makes way for the new one, unlike queue_outbound, which
        // refuses the new one. Displaced messages still count in `frames_received_`.
        if (inbound_.size() >= Pipe::kQueueLimit) inbound_.pop_front();
        inbound_.emplace_back(message, message + size);
        ++frames_received_;
    });
    if (cut != Pipe::PipeFrameReader::Result::Ok) return close();
    // A new frame is taken only after the previous one is completely written, so bytes of two
    // frames never mix.
    if (writing_.empty() && !outbound_.empty()) {
        writing_ = std::move(outbound_.front());
        outbound_.pop_front();
        written_ = 0;
    }
    if (writing_.empty()) return;
    std::size_t put = 0;
    const PipeStatus status = connection_.write(writing_.data() + written_, writing_.size() - written_, put);
    if (status == PipeStatus::WouldBlock) return;
    if (status != PipeStatus::Ok) return close();
    // A write may take only part: with 60 of 100 bytes written, the next poll sends the remaining
    // 40.
    written_ += put;
    if (written_ >= writing_.size()) {
        writing_.clear();
        written_ = 0;
        ++frames_sent_;
    }
}

// Works without a connection too; the frame then waits. The limit doesn't count the frame already
// moved to `writing_`.
bool NativePipeClient::queue_outbound(std::vector<std::uint8_t> message) {
    if (!Pipe::mod_accepts_message(message.data(), message.size())) return false;
    if (outbound_.size() >= Pipe::kQueueLimit) return false;
    outbound_.push_back(Pipe::make_frame(message.data(), message.size()));
    return true;
}

// Hands out the oldest message first and leaves `out` untouched when there is none.
bool NativePipeClient::pop_inbound(std::vector<std::uint8_t>& out) {
    if (inbound_.empty()) return false;
    out = std::move(inbound_.front());
    inbound_.pop_front();
    return true;
}

}  // namespace VekMP::Client
