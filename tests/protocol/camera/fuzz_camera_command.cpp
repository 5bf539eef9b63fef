// Random and mutated bodies through the camera command reader; what it accepts must round-trip.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "protocol/camera_command.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace VekMP::Camera;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const ParsedCommand parsed = parse_camera_command_json(text);
    if (parsed.command) {
        const std::string body = write_camera_command_json(*parsed.command);
        const ParsedCommand again = parse_camera_command_json(body);
        if (!again.command || !(*again.command == *parsed.command)) __builtin_trap();
    }
    parse_camera_pose_sample(text);
    return 0;
}
