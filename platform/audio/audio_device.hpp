#pragma once
// Audio devices: playback pulls interleaved 32-bit float frames from a render callback, capture
// pushes them into a capture callback. Callbacks run on the device's own thread.
// Implementations: SDL2 (real devices; the "dummy" and "disk" drivers work headless), a null
// sink that the caller pulls by hand, and capture sources that play a tone or a file.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace VekMP::Platform::Audio {

struct StreamFormat {
    std::uint32_t sample_rate = 0;
    std::uint32_t channels = 0;
};

// Fills frames × channels interleaved floats.
using RenderCallback = std::function<void(float* out, std::size_t frames)>;
// Receives frames × channels interleaved floats.
using CaptureCallback = std::function<void(const float* in, std::size_t frames)>;

class Device {
public:
    virtual ~Device() = default;
    virtual StreamFormat format() const = 0;
    virtual std::string backend_name() const = 0;
    virtual std::string device_name() const = 0;
    // "f32" for every device here.
    virtual std::string sample_format_name() const { return "f32"; }
    virtual bool start(std::string& error) = 0;
    // On return the callback is not running and is not called again until the next start.
    virtual void stop() = 0;
    // False once the device stopped on its own or vanished.
    virtual bool alive() const = 0;
    // The id of the device it opened: the default device's at the time it was opened.
    virtual std::string device_id() const = 0;
};

// What a look-up of the system's default device found.
enum class DefaultDevice { found, none, unsupported };
// Fills `id` with the current default device's id when one is found.
using DefaultDeviceQuery = std::function<DefaultDevice(std::string& id)>;

struct PlaybackRequest {
    StreamFormat format;                // zero fields: the device's native rate and channel count
    std::uint32_t period_frames = 480;  // hint
    RenderCallback render;
};

struct CaptureRequest {
    StreamFormat format{48000, 1};
    std::uint32_t period_frames = 480;
    CaptureCallback capture;
};

using PlaybackOpener =
    std::function<std::unique_ptr<Device>(const PlaybackRequest& request, std::string& error)>;
using CaptureOpener =
    std::function<std::unique_ptr<Device>(const CaptureRequest& request, std::string& error)>;

// SDL2 default devices. The driver comes from SDL_AUDIODRIVER as usual.
std::unique_ptr<Device> open_sdl_playback(const PlaybackRequest& request, std::string& error);
std::unique_ptr<Device> open_sdl_capture(const CaptureRequest& request, std::string& error);
PlaybackOpener sdl_playback_opener();
CaptureOpener sdl_capture_opener();
// SDL2's default device of each kind (its name); unsupported when the driver cannot tell.
DefaultDeviceQuery sdl_default_playback_query();
DefaultDeviceQuery sdl_default_capture_query();
// Frees what SDL keeps for the calling thread (its error text). A thread that SDL did not create
// and that opened or closed SDL devices calls it before it ends; SDL frees it only for its own.
void release_sdl_thread_state();

// Equal-power gains of a mono signal at pan -1 (left) .. +1 (right); 0.7071 each at the centre.
struct PanGains {
    float left = 0.0f;
    float right = 0.0f;
};
PanGains equal_power_pan(float pan);

}  // namespace VekMP::Platform::Audio
