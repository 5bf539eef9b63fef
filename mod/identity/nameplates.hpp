// Player nameplates: a screen-space widget component on each remote proxy showing the game's
// display-name widget with the player's name (or accepted label), the id suffix and " [VOICE]"
// while the player speaks; shown only to a local player who is near and looks towards it, each
// hide confirmed by reading the engine state back, each visibility change held 250 ms first.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "mod/engine/engine_objects.hpp"
#include "protocol/packet.hpp"

namespace RC::Unreal {
class UObject;
}

namespace VekMP {

// The label text last built and what it was built from.
struct NameplateText {
    bool built = false;
    std::u16string name;  // the display name or the accepted label text
    std::uint32_t id = 0;
    bool hide_id = false;
    bool speaking = false;
    std::u16string text;
};

// What the wait between attempts reads every tick (the attempt time, the shown and traced flags and
// stages) comes first, in two cache lines.
struct NameplateState {
    double next_attempt = 0;
    bool visible = false;
    bool traced_visible = false;
    std::u16string stage = u"not-applied";
    std::u16string traced_stage;
    bool applied = false;
    RC::Unreal::UObject* component = nullptr;
    bool finish_pending = false;
    double distance = 0;
    std::uint64_t visibility_change_since = 0;
    std::uint8_t pending_visibility = 2;  // 0 hide, 1 show, 2 none
    std::u16string published_text;
    WeakObjectHandle text_block = 0;
    double view_dot = -1;
    WeakObjectHandle widget = 0;
    bool widget_valid = false;
    NameplateText label;
};

// The local pawn's location and yaw as the nameplate passes of one engine tick read them: the first
// attempt of a tick reads them, the later ones of the same tick and pawn take them from here.
struct NameplateViewer {
    RC::Unreal::UObject* pawn = nullptr;
    std::int64_t frame = -1;
    bool read = false;  // both reads answered
    double x = 0, y = 0, yaw = 0;
};

// What a pass reads of the player's record, the session and the mod.
struct NameplateContext {
    std::int32_t id = 0;  // positive for players, negative for other records
    RC::Unreal::UObject* proxy = nullptr;
    bool visual_ready = false;
    bool stale = false;
    bool in_sync_range = false;
    bool anim_instance = false;
    bool mounted = false;
    // The display name (null while the session has none for the id); the session's own text.
    const std::u16string* display_name = nullptr;
    // Players: the label record is complete (id valid, name received, label accepted).
    bool label_complete = false;
    const PlayerLabelPacket* label = nullptr;
    // Whether the player is heard now; asked only when the text is built.
    std::function<bool()> speaking;
    RC::Unreal::UObject* local_pawn = nullptr;
    // The mod's viewer record and its engine tick; without one the pawn is read on every attempt.
    NameplateViewer* viewer = nullptr;
    std::int64_t frame = 0;
    double now = 0;         // `now_ms`
    std::uint64_t tick = 0;  // GetTickCount64-like milliseconds
    // One "remote-visual-trace.log" line (the event log stamps it).
    std::function<void(std::string_view text)> trace;
};

inline constexpr std::u16string_view kDisplayNameWidgetClass =
    u"/Game/UI/Crosshair/W_DisplayName_ThalozFont.W_DisplayName_ThalozFont_C";

// One pass over a player's nameplate; the applied flag after it.
bool update_human_nameplate(NameplateState& state, const NameplateContext& context);
// The pass and its trace line when the stage or the visibility changed.
void update_remote_nameplate(NameplateState& state, const NameplateContext& context);
// True while the next attempt of a live proxy's pass is not due and the stage and visibility are
// the ones last traced (another writer, e.g. a stream reset, may have changed them): every path of
// the pass then returns before it writes anything and no trace line is due, so the mod object
// need not make its context.
bool nameplate_attempt_waits(const NameplateState& state, std::int32_t id, RC::Unreal::UObject* proxy, double now);
// The label text of a label packet when it is present, printable and passes the name gate.
std::optional<std::u16string> nameplate_label_text(const PlayerLabelPacket& packet);
// Whether a nameplate at (dx, dy) from a pawn facing `yaw_degrees` is in view (the caller's
// visibility decides the view-dot threshold); writes the distance and the view dot.
bool nameplate_in_view(double dx, double dy, double yaw_degrees, bool visible, double& distance, double& view_dot);

}  // namespace VekMP
