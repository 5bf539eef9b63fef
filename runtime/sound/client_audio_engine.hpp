#pragma once
// The client runtime's sound engine: plays the verified Ogg Vorbis files of client resources,
// flat or positioned around the listener, on one playback device. Scripts hold 32-bit handles;
// every handle operation names the resource that asks and reaches only that resource's sounds.
// Never throws for an audio reason: failures return false/0/empty and leave their text in
// last_error().

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/audio/audio_device.hpp"
#include "runtime/scripting/script_host.hpp"

namespace VekMP::Client {

struct AudioEngineOptions {
    // The playback device; SDL2's default device when empty.
    Platform::Audio::PlaybackOpener open_playback;
};

inline constexpr std::size_t max_live_sounds = 512;
inline constexpr std::size_t max_sounds_per_resource = 128;
inline constexpr float master_headroom = 0.9f;

class ClientAudioEngine {
public:
    explicit ClientAudioEngine(AudioEngineOptions options = {});
    ~ClientAudioEngine();
    ClientAudioEngine(const ClientAudioEngine&) = delete;
    ClientAudioEngine& operator=(const ClientAudioEngine&) = delete;

    std::uint32_t play(const SoundPlayRequest& request);
    bool stop(const std::string& resource, std::uint32_t handle);
    bool set_volume(const std::string& resource, std::uint32_t handle, float volume);
    std::optional<float> volume_of(const std::string& resource, std::uint32_t handle);
    bool set_paused(const std::string& resource, std::uint32_t handle, bool paused);
    std::optional<bool> is_paused(const std::string& resource, std::uint32_t handle);
    bool is_playing(const std::string& resource, std::uint32_t handle);
    bool set_looped(const std::string& resource, std::uint32_t handle, bool looped);
    bool set_3d_position(const std::string& resource, std::uint32_t handle, float x, float y, float z);
    bool set_3d_distance(const std::string& resource, std::uint32_t handle, float min_distance, float max_distance);
    std::size_t release_owned_by(const std::string& resource);
    void reap_finished_sounds();
    // Game axes (x forward, y right, z up), metres.
    void set_listener_pose(const std::array<float, 3>& position, const std::array<float, 3>& forward);
    void reset_listener();
    // Whether a listener pose from the game is in effect (positional sounds are silent until then).
    bool has_listener_pose();
    bool has_3d_sounds();
    bool is_available();
    std::string last_error();
    std::string describe_output();

    // Live sounds and remembered verified files (for tests and diagnostics).
    std::size_t live_sounds();
    std::size_t verified_files();
    // Tests: the next handle to try. The counter itself comes back to a live sound's handle only
    // after 2^32 - 1 plays.
    void set_next_handle(std::uint32_t handle);

    class Impl;

private:
    std::unique_ptr<Impl> impl_;
};

std::unique_ptr<ClientAudioEngine> make_audio_engine(AudioEngineOptions options = {});
void destroy_audio_engine(std::unique_ptr<ClientAudioEngine>& engine);

// Raises the soft limit of open descriptors so that every live sound and every remembered file
// can hold one (512 + 512 and the rest of the process). Returns the soft limit in force.
std::uint64_t raise_open_file_limit(std::uint64_t wanted);

}  // namespace VekMP::Client
