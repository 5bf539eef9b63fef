#pragma once
// Frames of the local pipe between the mod and the client runtime: a u32 little-endian length L
// and L message bytes, the message starting with the PacketHeader. Both ends cut frames from
// their receive buffer with PipeFrameReader and apply the same header checks.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <initializer_list>
#include <string_view>
#include <vector>

namespace VekMP::Pipe {

inline constexpr std::size_t kMaxMessage = 65536;
inline constexpr std::size_t kMinMessage = 7;
inline constexpr std::size_t kReceiveBufferLimit = 262144;
inline constexpr std::size_t kQueueLimit = 256;
inline constexpr std::size_t kReadChunk = 4096;
inline constexpr std::size_t kReadsPerCycle = 8;
inline constexpr std::size_t kCatalogMetadataSize = 344;

// Size 7..65,536 with the magic and version of the PacketHeader.
bool pipe_header_ok(const std::uint8_t* message, std::size_t size) noexcept;
// The mod accepts type 18 from the runtime.
bool mod_accepts_message(const std::uint8_t* message, std::size_t size) noexcept;
// The runtime accepts type 18, and type 17 of exactly 344 bytes, from the mod.
bool runtime_accepts_message(const std::uint8_t* message, std::size_t size) noexcept;

// The frame of a message: its length, then a copy of it.
std::vector<std::uint8_t> make_frame(const std::uint8_t* message, std::size_t size);

// The resource event is an internal event (resource "__vekmp_internal", origin 0, flags 0)
// with one of the given names.
bool is_internal_event_named(const std::uint8_t* message, std::size_t size,
                             std::initializer_list<std::string_view> names) noexcept;

// Receive buffer of one end: bytes read and not yet cut into frames.
class PipeFrameReader {
public:
    enum class Result { Ok, Corrupt, Overflow };

    PipeFrameReader() { buffer_.reserve(kMaxMessage + 4); }

    // Appends read bytes; Overflow (nothing appended) when the buffer would pass 262,144 bytes.
    Result append(const std::uint8_t* data, std::size_t size);
    // Cuts every complete frame off the front and hands its message to `sink`. Corrupt when a
    // length is 0 or above 65,536: the link must be dropped (frames before it were delivered).
    template <typename Sink>
    Result cut(Sink&& sink) {
        std::size_t offset = 0;
        Result result = Result::Ok;
        while (buffer_.size() - offset >= 4) {
            const std::uint32_t length = read_length(buffer_.data() + offset);
            if (length == 0 || length > kMaxMessage) {
                result = Result::Corrupt;
                break;
            }
            if (buffer_.size() - offset < std::size_t{length} + 4) break;
            sink(buffer_.data() + offset + 4, std::size_t{length});
            offset += std::size_t{length} + 4;
        }
        buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(offset));
        return result;
    }
    void clear() { buffer_.clear(); }
    std::size_t buffered() const { return buffer_.size(); }

private:
    static std::uint32_t read_length(const std::uint8_t* p) {
        return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
    }
    std::vector<std::uint8_t> buffer_;
};

// A bounded FIFO of byte vectors; what happens when it is full is the caller's rule.
using MessageQueue = std::deque<std::vector<std::uint8_t>>;

}  // namespace VekMP::Pipe
