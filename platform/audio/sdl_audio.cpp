// SDL2 playback and capture on the default devices, 32-bit float. The audio subsystem is
// initialised per open device (SDL counts the references).

#include <SDL2/SDL.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <mutex>

#include "platform/audio/audio_device.hpp"

namespace VekMP::Platform::Audio {

namespace {

// One lock for the process, built on first use. It serialises subsystem start-up and shutdown,
// opening, closing and default look-ups; start, stop, alive and the audio callback do not take it.
std::mutex& sdl_mutex() {
    static std::mutex mutex;
    return mutex;
}

// The default device's name; SDL's audio subsystem must be initialised. Under the SDL lock.
DefaultDevice default_device_name(bool capture, std::string& id) {
    SDL_AudioSpec spec{};
    char* name = nullptr;
    if (SDL_GetDefaultAudioInfo(&name, &spec, capture ? 1 : 0) != 0) {
        // The return value is non-zero both for a driver that cannot tell and for a missing
        // device, so the error text decides. It is copied at once because SDL may reuse its buffer
        // on a later call.
        const std::string error = SDL_GetError();
        return error.find("not supported") != std::string::npos ? DefaultDevice::unsupported : DefaultDevice::none;
    }
    id = name != nullptr ? name : "";
    // SDL allocates the name for the caller, who has to free it after copying.
    SDL_free(name);
    return DefaultDevice::found;
}

DefaultDevice query_default_device(bool capture, std::string& id) {
    std::lock_guard lock(sdl_mutex());
    // The query takes its own subsystem reference, so it works with no device open and its quit
    // below does not shut down audio under an open one.
    if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) return DefaultDevice::unsupported;
    const DefaultDevice found = default_device_name(capture, id);
    SDL_QuitSubSystem(SDL_INIT_AUDIO);
    return found;
}

// One opened device. SDL keeps this object's address as callback data, so it must stay in place
// from open until the destructor has closed the device.
class SdlDevice final : public Device {
public:
    // Also cleans up after a failed open: the id and the flag show how far it got. The device must
    // be closed before the subsystem reference is given back.
    ~SdlDevice() override {
        std::lock_guard lock(sdl_mutex());
        if (device_ != 0) SDL_CloseAudioDevice(device_);
        if (subsystem_) SDL_QuitSubSystem(SDL_INIT_AUDIO);
    }

    bool open(bool capture, StreamFormat wanted, std::uint32_t period, std::string& error) {
        std::lock_guard lock(sdl_mutex());
        if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) {
            error = std::string("SDL audio initialization failed: ") + SDL_GetError();
            return false;
        }
        // Recorded straight after the initialization, so the destructor releases the reference
        // even when a later step fails.
        subsystem_ = true;
        capture_ = capture;
        // Each zero field is filled on its own: a request of rate 0 and 1 channel takes the native
        // rate but stays mono. If SDL cannot tell, 48000 Hz and 2 channels are used.
        if (wanted.sample_rate == 0 || wanted.channels == 0) {
            SDL_AudioSpec native{};
            char* name = nullptr;
            const bool known = SDL_GetDefaultAudioInfo(&name, &native, capture ? 1 : 0) == 0;
            SDL_free(name);
            if (wanted.sample_rate == 0) wanted.sample_rate = known && native.freq > 0 ? native.freq : 48000;
            if (wanted.channels == 0) wanted.channels = known && native.channels > 0 ? native.channels : 2;
        }
        SDL_AudioSpec want{};
        want.freq = static_cast<int>(wanted.sample_rate);
        want.format = AUDIO_F32SYS;
        want.channels = static_cast<Uint8>(std::clamp<std::uint32_t>(wanted.channels, 1, 8));
        // Clamped before the narrowing cast, which would wrap: a period of 70000 becomes 8192
        // here, not 4464.
        want.samples = static_cast<Uint16>(std::clamp<std::uint32_t>(period, 64, 8192));
        want.callback = &SdlDevice::trampoline;
        want.userdata = this;
        SDL_AudioSpec have{};
        // With no changes allowed, SDL converts between the hardware's format and the requested
        // one, so the callback can rely on float samples. The device opens paused; no callback
        // comes before start.
        device_ = SDL_OpenAudioDevice(nullptr, capture ? 1 : 0, &want, &have, 0);
        if (device_ == 0) {
            error = std::string("SDL could not open the audio device: ") + SDL_GetError();
            return false;
        }
        format_ = {static_cast<std::uint32_t>(have.freq), have.channels};
        const char* driver = SDL_GetCurrentAudioDriver();
        backend_ = driver != nullptr ? driver : "unknown";
        const char* device_name = SDL_GetAudioDeviceName(0, capture ? 1 : 0);
        name_ = device_name != nullptr ? device_name : "default";
        // A driver that cannot name its default still gets an id, the name found above.
        if (default_device_name(capture, id_) != DefaultDevice::found) id_ = name_;
        return true;
    }

    StreamFormat format() const override { return format_; }
    std::string backend_name() const override { return backend_; }
    std::string device_name() const override { return name_; }
    bool start(std::string&) override {
        SDL_PauseAudioDevice(device_, 0);
        return true;
    }
    void stop() override {
        // Pausing waits for a running callback: SDL holds the device lock around it.
        SDL_PauseAudioDevice(device_, 1);
        // The empty lock and unlock is a barrier: the lock is free only between callbacks, which
        // keeps the promise that none is running when stop returns.
        SDL_LockAudioDevice(device_);
        SDL_UnlockAudioDevice(device_);
    }
    // A paused device still counts as alive; SDL reports the stopped state for one that is closed
    // or lost.
    bool alive() const override { return SDL_GetAudioDeviceStatus(device_) != SDL_AUDIO_STOPPED; }
    std::string device_id() const override { return id_; }

    RenderCallback render;
    CaptureCallback capture;

private:
    // SDL takes a plain function pointer, so this static function finds the object through the
    // user data and hands the block to the callback for its direction.
    static void trampoline(void* self_pointer, Uint8* stream, int bytes) {
        auto* self = static_cast<SdlDevice*>(self_pointer);
        const std::size_t channels = std::max<std::uint32_t>(self->format_.channels, 1);
        // A frame is one float per channel: 3840 bytes at 2 channels are 480 frames.
        const std::size_t frames = static_cast<std::size_t>(bytes) / (sizeof(float) * channels);
        if (self->capture_) {
            if (self->capture) self->capture(reinterpret_cast<const float*>(stream), frames);
            return;
        }
        // SDL does not clear the buffer itself, so without this a missing callback, or one that
        // fills only part of it, would play leftover data.
        std::memset(stream, 0, static_cast<std::size_t>(bytes));
        if (self->render) self->render(reinterpret_cast<float*>(stream), frames);
    }

    SDL_AudioDeviceID device_ = 0;
    bool subsystem_ = false;
    bool capture_ = false;
    StreamFormat format_;
    std::string backend_;
    std::string name_;
    std::string id_;
};

}  // namespace

std::unique_ptr<Device> open_sdl_playback(const PlaybackRequest& request, std::string& error) {
    auto device = std::make_unique<SdlDevice>();
    // Set before open, since SDL's thread reads it without this file's lock once the device runs.
    device->render = request.render;
    if (!device->open(false, request.format, request.period_frames, error)) return nullptr;
    return device;
}

std::unique_ptr<Device> open_sdl_capture(const CaptureRequest& request, std::string& error) {
    auto device = std::make_unique<SdlDevice>();
    device->capture = request.capture;
    if (!device->open(true, request.format, request.period_frames, error)) return nullptr;
    return device;
}

void release_sdl_thread_state() { SDL_TLSCleanup(); }

PlaybackOpener sdl_playback_opener() { return &open_sdl_playback; }
CaptureOpener sdl_capture_opener() { return &open_sdl_capture; }
DefaultDeviceQuery sdl_default_playback_query() {
    return [](std::string& id) { return query_default_device(false, id); };
}
DefaultDeviceQuery sdl_default_capture_query() {
    return [](std::string& id) { return query_default_device(true, id); };
}

}  // namespace VekMP::Platform::Audio
