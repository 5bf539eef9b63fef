// A remote player's bow or crossbow on the proxy: the weapon (a skeletal mesh component) in the
// hand or on the back, the quiver with its arrows or bolts, and the arrow nocked on the bow string
// or drawn into the right hand after a release.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "mod/engine/engine_objects.hpp"
#include "mod/items/nocked_arrow.hpp"
#include "mod/items/remote/ranged_visual_state.hpp"
#include "mod/remote/remote_state.hpp"
#include "mod/session/remote_player_state.hpp"

namespace RC::Unreal {
class UObject;
}

namespace VekMP {

// The bow or crossbow the record shows: 7 or 8 (0 none), its item, held and in hand.
struct RangedShown {
    std::uint8_t kind = 0;
    std::uint32_t item = 0;
    bool shown = false, in_hand = false;
};

// What the ranged presentation reads of the world and of the proxy's animation.
struct RangedVisualContext {
    RC::Unreal::UObject* proxy = nullptr;
    RC::Unreal::UObject* mesh = nullptr;  // the overlay's bound mesh when live, else the proxy's character mesh
    double now_ms = 0;
    std::uint64_t tick_ms = 0;
    bool identity_stable = true;
    std::uint32_t identity_generation = 0;
    // The time (now_ms) until which a newly swapped mesh settles, 0 for none; once the look is
    // stable it is cleared, the identity status names it and the animation pass is asked again.
    double* stabilization_deadline_ms = nullptr;
    std::u16string* identity_status = nullptr;
    BowVisualBinding* bow = nullptr;  // the bow animation of the proxy's bow
    RC::Unreal::UObject* quiver_arrows = nullptr;  // the arrows in a bow's quiver
    RC::Unreal::UObject* nocked_arrow = nullptr;   // the arrow on the string
    RC::Unreal::UObject* bolts = nullptr;          // the bolts of a crossbow's quiver
    // The last shot the proxy's animation released, and when (tick ms); 0 for none.
    std::uint32_t last_shot = 0;
    std::uint64_t last_shot_ms = 0;
    std::function<void()> forget_last_shot;
    std::u16string* status = nullptr;  // the remote ranged status
    std::function<void(std::string_view)> log;  // equipment-presentation.log
    // The record's `ranged_shown` as the caller took it for this pass, else null (read here).
    const RangedShown* shown = nullptr;
};

RangedShown ranged_shown(RemotePlayerState& record, std::uint64_t tick_ms);
std::u16string_view ranged_weapon_socket(std::uint8_t kind, bool in_hand);

// True when the weapon is presented.
bool update_remote_ranged_visuals(RemotePlayerState& record, RemoteRangedVisual& visual, const RangedVisualContext& context);

// Where the nocked arrow goes: 0 hidden, 1 on the string, 2 in the right hand.
struct NockedArrowInputs {
    bool bow_drawn = false;
    std::uint8_t phase = 0;
    std::uint16_t arrows = 0;
    bool shot_recorded = false;  // a last shot id and time are known
    double since_shot_ms = 0;    // elapsed since it (0 when it lies ahead)
    bool in_flight = false;      // that shot's arrow flies
    bool release_pending = false;
};
std::uint8_t nocked_arrow_placement(const NockedArrowInputs& in, bool& available);
void update_remote_nocked_arrow(RemotePlayerState& record, const RemoteRangedVisual& visual, const RangedVisualContext& context);
// Hides the record's nocked arrow component now, with the status "hidden".
void hide_remote_nocked_arrow(RemotePlayerState& record);

// No bow or crossbow shown and nothing of one left (no part, no attachment, no draw or sheath,
// the look stable with no settling deadline), and the nocked arrow hidden with no shot to follow:
// `update_remote_ranged_visuals` would only write the ranged status ("ranged-visuals-hidden") and
// `update_remote_nocked_arrow` would change nothing. Reads `context.shown`, `identity_stable`, the
// deadline and the last shot only.
bool remote_ranged_visuals_at_rest(const RemotePlayerState& record, const RemoteRangedVisual& visual, const RangedVisualContext& context);
// With no bow component to bind: the binding at rest (no state, no mesh, no live instance, the
// string at rest, "inactive-rest"), which `rebind_remote_anim_instance` (remote_bow_visual.cpp) would leave as it is.
bool remote_bow_binding_at_rest(const BowVisualBinding& bow);

// Hides everything of the ranged presentation on the proxy and forgets it; with destroy the
// components whose direct outer is `proxy` are destroyed too (another owner's are only hidden).
void clear_remote_ranged_visuals(RemoteRangedVisual& visual, NockedArrowSlot& arrow, bool destroy, RC::Unreal::UObject* proxy);

// Before the proxy's body mesh is swapped: the four components (bow or crossbow, quiver,
// ammunition, nocked arrow) hidden, their bound generations and attachments forgotten and each
// marked to attach again; the components themselves are kept.
void hide_remote_ranged_for_mesh_swap(RemoteRangedVisual& visual, NockedArrowSlot& arrow);
// After the swap: the bound generations cleared, so each component attaches again to the new mesh.
void clear_remote_ranged_bound_generations(RemoteRangedVisual& visual, NockedArrowSlot& arrow);

}  // namespace VekMP
