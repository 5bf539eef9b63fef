#pragma once
// The mod's own area banner and chapter card, shown on server request: one implementation with
// the differences of the two as settings (widget class, z-order, layout, labels, picture, readback,
// log). The game's own area banner is masked while the server connection is up. Game thread only;
// the request queues (mod/session/script_requests) are the only locked state.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "mod/engine/engine_objects.hpp"
#include "mod/session/script_requests.hpp"

namespace RC::Unreal {
class UObject;
class UFunction;
}  // namespace RC::Unreal

namespace VekMP {

enum class NotificationKind { Area, Chapter };

// The request being shown and the mod's widget for it.
struct NotificationVisualState {
    std::string owner;
    std::string first_text;   // title / chapter number text
    std::string second_text;  // area name / chapter name
    std::uint64_t revision = 0;
    std::uint64_t shown_at = 0;
    std::uint64_t hide_at = 0;
    bool active = false;
    std::uint32_t create_attempts = 0;
    std::uint64_t next_attempt_at = 0;
    ObjectRef widget;
    bool rooted_by_mod = false;
    std::uint64_t widget_revision = 0;
    float last_applied_opacity = -1.0f;
    std::uint32_t readback_samples = 0;  // area banner only
    std::uint64_t next_readback_at = 0;
};

class NotificationVisual {
public:
    explicit NotificationVisual(NotificationKind kind) : kind_(kind) {}

    NotificationVisualState state;
    std::filesystem::path log_folder;

    // Drops the current request and the widget; creation starts afresh.
    void reset();
    // Applies a batch of requests in queue order (a later one overrides an earlier one).
    void take(const std::vector<AreaNotificationRequest>& requests, std::uint64_t now);
    // Expiry, lazy creation (at most 3 attempts, 500 ms apart), fading and removal.
    void advance(RC::Unreal::UObject* context, std::uint64_t now);
    bool show_widget(RC::Unreal::UObject* context);
    void remove_widget();
    RC::Unreal::UObject* widget() const;
    void log(std::string_view line) const;

private:
    void end_current();
    bool place_in_viewport(RC::Unreal::UObject* widget);
    bool write_chapter_texts(RC::Unreal::UObject* widget);
    bool play_show_animation(RC::Unreal::UObject* widget);
    NotificationKind kind_;
};

NotificationVisual& area_notification_visual();
NotificationVisual& chapter_screen_visual();

// The clock of both visuals and the story guards (GetTickCount64-like ms); tests may replace it.
std::uint64_t notification_now_ms();
void set_notification_clock(std::function<std::uint64_t()> clock);

// min(1, since show / 300 ms, until hide / 500 ms) while shown, else 0.
float notification_opacity(std::uint64_t shown_at, std::uint64_t hide_at, std::uint64_t now);
// max(1, 6500 / duration).
float notification_playback_speed(std::uint64_t shown_at, std::uint64_t hide_at);

bool set_render_opacity(RC::Unreal::UObject* widget, float opacity);
RC::Unreal::UObject* walk_widget_tree(RC::Unreal::UObject* widget, std::u16string_view name);
bool set_text_block_font(RC::Unreal::UObject* text_block);
bool set_area_notification_label(RC::Unreal::UObject* widget);
bool set_chapter_notification_image(RC::Unreal::UObject* widget);
void read_back_custom_area_notification(RC::Unreal::UObject* widget, std::uint64_t now);

// The masking of the game's own banner: body of both ProcessEvent callbacks (mode 0 pre, 1 post).
void mask_native_area_presentation(RC::Unreal::UObject* object, RC::Unreal::UFunction* function, int mode);
// How often the game's banner was masked; the rate-limited stage line of the masking.
std::uint64_t masked_area_notification_count();
void log_presentation_mask_stage(std::u16string_view stage);
// Forgets the masking (installed, armed, counts), as at the mod's start: for tests, whose every
// case boots a fresh engine without the old hooks.
void reset_area_notification_mask();

}  // namespace VekMP
