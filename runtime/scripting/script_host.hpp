#pragma once
// The host interface through which client scripts reach the rest of the client runtime, and the
// records its operations carry. The script runtime holds the host by reference and calls it on
// the run loop's thread only; every operation runs synchronously.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "protocol/camera_command.hpp"
#include "protocol/script_value.hpp"

namespace VekMP::Client {

// The camera command record and its names are shared with the mod (protocol/camera_command.hpp).
namespace Camera = ::VekMP::Camera;

// The latest camera pose sample the game reported for one resource.
struct CameraStreamState {
    Camera::Pose pose;
    double playerX = 0.0;
    double playerY = 0.0;
    double playerZ = 0.0;
    bool ready = false;
    bool active = false;
    bool moving = false;
    std::uint64_t sampleTimeMs = 0;
};

// A script's request to play one sound file of its resource.
struct SoundPlayRequest {
    std::string owner;
    std::filesystem::path resource_root;
    std::string path;
    std::uint64_t expected_size = 0;
    std::string expected_sha256;
    bool is_3d = false;
    std::array<float, 3> position{0.0f, 0.0f, 0.0f};
    bool looped = false;
    float volume = 1.0f;
    float min_distance = 0.0f;
    float max_distance = 0.0f;
};

// Every operation accepts any resource name, also one that holds nothing.
class ClientScriptHost {
public:
    virtual ~ClientScriptHost() = default;

    // Queues a resource event for the server; true when queued.
    virtual bool trigger_server_event(const std::string& resource, const std::string& event_name,
                                      const ScriptValueList& arguments) = 0;
    // level is "error", "warning" or "info".
    virtual void log_message(const std::string& resource, const std::string& level,
                             const std::string& text) = 0;

    // User-interface documents, elements and chat; forwarded to the overlay with the calling
    // resource, which acts only on that resource's documents, chat registration and input.
    virtual std::uint64_t gui_load_document(const std::string& resource,
                                            const std::filesystem::path& resource_directory,
                                            const std::string& relative_path) = 0;
    virtual bool gui_show_document(const std::string& resource, std::uint64_t document) = 0;
    virtual bool gui_hide_document(const std::string& resource, std::uint64_t document) = 0;
    virtual bool gui_close_document(const std::string& resource, std::uint64_t document) = 0;
    virtual bool gui_set_value(const std::string& resource, std::uint64_t document,
                               const std::string& element, const std::string& value) = 0;
    virtual std::string gui_get_value(const std::string& resource, std::uint64_t document,
                                      const std::string& element) = 0;
    virtual bool gui_set_inner_rml(const std::string& resource, std::uint64_t document,
                                   const std::string& element, const std::string& rml) = 0;
    virtual bool gui_append_text(const std::string& resource, std::uint64_t document,
                                 const std::string& list_element, const std::string& text,
                                 const std::string& class_names, const std::string& colour) = 0;
    virtual bool gui_focus(const std::string& resource, std::uint64_t document,
                           const std::string& element) = 0;
    virtual bool gui_set_class(const std::string& resource, std::uint64_t document,
                               const std::string& element, const std::string& class_name,
                               bool on) = 0;
    virtual bool gui_set_attribute(const std::string& resource, std::uint64_t document,
                                   const std::string& element, const std::string& name,
                                   const std::string& value) = 0;
    virtual std::string gui_get_attribute(const std::string& resource, std::uint64_t document,
                                          const std::string& element, const std::string& name) = 0;
    virtual bool gui_remove_attribute(const std::string& resource, std::uint64_t document,
                                      const std::string& element, const std::string& name) = 0;
    virtual bool gui_set_disabled(const std::string& resource, std::uint64_t document,
                                  const std::string& element, bool disabled) = 0;
    virtual bool gui_register_chat(const std::string& resource, std::uint64_t document,
                                   const std::string& panel_element,
                                   const std::string& input_element) = 0;
    virtual bool gui_set_chat_active(const std::string& resource, bool open) = 0;
    virtual bool gui_set_input_active(const std::string& resource, std::uint64_t document,
                                      bool active, const std::string& focus_element) = 0;

    // Sounds; a handle of 0 names no sound.
    virtual std::uint32_t sound_play(const SoundPlayRequest& request) = 0;
    virtual bool sound_stop(const std::string& resource, std::uint32_t handle) = 0;
    virtual bool sound_set_volume(const std::string& resource, std::uint32_t handle, double volume) = 0;
    virtual std::optional<double> sound_get_volume(const std::string& resource, std::uint32_t handle) = 0;
    virtual bool sound_set_paused(const std::string& resource, std::uint32_t handle, bool paused) = 0;
    virtual std::optional<bool> sound_is_paused(const std::string& resource, std::uint32_t handle) = 0;
    virtual bool sound_is_playing(const std::string& resource, std::uint32_t handle) = 0;
    virtual bool sound_set_looped(const std::string& resource, std::uint32_t handle, bool looped) = 0;
    virtual bool sound_set_3d_position(const std::string& resource, std::uint32_t handle, float x,
                                       float y, float z) = 0;
    virtual bool sound_set_3d_distance(const std::string& resource, std::uint32_t handle,
                                       double min_distance, double max_distance) = 0;
    virtual void sound_release_owned_by(const std::string& resource) = 0;

    // Camera relay.
    virtual std::optional<std::uint64_t> camera_submit_command(const std::string& resource,
                                                               const Camera::Command& command) = 0;
    virtual std::optional<CameraStreamState> camera_get_state(const std::string& resource) = 0;
    virtual void camera_release_owned_by(const std::string& resource) = 0;
    virtual bool camera_update_pose(const std::string& resource, const Camera::Pose& pose) = 0;

    // World objects of the game.
    virtual std::optional<std::uint64_t> world_objects_request(const std::string& resource,
                                                               const std::string& json) = 0;
    virtual void world_objects_clear_owned_by(const std::string& resource) = 0;

    // Mouse and key input.
    virtual bool mouse_set_capture(const std::string& resource, bool capture, bool exclusive) = 0;
    virtual std::string mouse_capture_state(const std::string& resource) = 0;
    virtual void keys_set_capturing(const std::string& resource, bool capturing) = 0;
    virtual void keys_bind_virtual_key(const std::string& resource, std::uint16_t virtual_key,
                                       bool bound) = 0;
    virtual bool keys_input_available(const std::string& resource) = 0;
};

}  // namespace VekMP::Client
