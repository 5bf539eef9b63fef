// Random and mutated bytes through the pipe's frame reader and message checks.
#include <cstddef>
#include <cstdint>

#include "protocol/pipe_frame.hpp"
#include "protocol/resource_event.hpp"

// Cuts the input into chunks and pushes them through one reader, so frame boundaries fall anywhere
// relative to the appends. A run ends quietly when append or cut reports anything but Ok; only a
// broken rule between the checks traps.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace VekMP;
    Pipe::PipeFrameReader reader;
    // Feed in uneven pieces, as reads would deliver them.
    std::size_t offset = 0;
    // The first byte picks the starting size, 1 to 13: a byte of 20 gives 8, and the later pieces
    // are 25, then 76.
    std::size_t piece = size > 0 ? (data[0] % 13) + 1 : 1;
    while (offset < size) {
        const std::size_t n = std::min(piece, size - offset);
        if (reader.append(data + offset, n) != Pipe::PipeFrameReader::Result::Ok) break;
        offset += n;
        // The + 1 keeps the piece between 1 and 4097, so the loop always advances.
        piece = piece * 3 % 4097 + 1;
        const auto result = reader.cut([](const std::uint8_t* message, std::size_t length) {
            const bool mod = Pipe::mod_accepts_message(message, length);
            const bool runtime = Pipe::runtime_accepts_message(message, length);
            // Whatever the mod accepts the runtime must accept too; the reverse is allowed.
            if (mod && !runtime) __builtin_trap();
            Pipe::is_internal_event_named(message, length, {"cameraCommand:v1", "cameraRelease:v1"});
            Net::ResourceEventMessage event;
            if (mod && Net::decode_resource_event_message(message, length, event)) {
                std::vector<std::uint8_t> again;
                // An event that decoded must also encode; the bytes are not compared with the
                // input.
                if (!Net::encode_resource_event_message(event, again)) __builtin_trap();
            }
        });
        if (result != Pipe::PipeFrameReader::Result::Ok) break;
    }
    return 0;
}
