// The plain rules of the remote spell presentation: rune classes, the rune transition, the hand
// aura's scale and the floating rune's path.
#include <algorithm>
#include <cmath>

#include "mod/remote/magic/remote_spell.hpp"

namespace VekMP {

namespace {

constexpr double kPi = 3.14159265358979323846;

}  // namespace

// Ids 5 and 6 share one class, just as hand_aura_scale gives them one scale. An id that is not
// listed, 0 included, gets an empty view.
std::u16string_view rune_visual_class_path(std::uint16_t spell) {
    switch (spell) {
        case 1: return u"/Game/Items/Rune/BP_ItAr_Rune_Light_Visual.BP_ItAr_Rune_Light_Visual_C";
        case 2: return u"/Game/Items/Rune/BP_ItAr_Rune_FireBolt_Visual.BP_ItAr_Rune_FireBolt_Visual_C";
        case 4: return u"/Game/Items/Rune/BP_ItAr_Rune_FistOfWind_Visual.BP_ItAr_Rune_FistOfWind_Visual_C";
        case 5:
        case 6: return u"/Game/Items/Rune/BP_ItAr_Rune_FireBall_Visual.BP_ItAr_Rune_FireBall_Visual_C";
        case 7: return u"/Game/Items/Rune/BP_ItAr_Rune_IceBolt_Visual.BP_ItAr_Rune_IceBolt_Visual_C";
        case 11: return u"/Game/Items/Rune/BP_ItAr_Rune_IceBlock_Visual.BP_ItAr_Rune_IceBlock_Visual_C";
        case 12: return u"/Game/Items/Rune/BP_ItAr_Rune_BallLightning_Visual.BP_ItAr_Rune_BallLightning_Visual_C";
        default: return {};
    }
}

void begin_remote_rune_transition(RuneTransition& rune, std::uint8_t state, std::uint16_t spell, std::uint64_t start_ms) {
    rune.state = state;
    rune.spell = spell;
    rune.start_ms = start_ms;
    // A counter that wraps to 0 moves on to 1.
    if (++rune.revision == 0) rune.revision = 1;
}

std::u16string_view update_remote_rune_transition(RuneTransition& rune, std::uint64_t now) {
    // A start later than now counts as no time passed; the unsigned subtraction would otherwise
    // wrap to a huge value and end the transition at once.
    const std::uint64_t elapsed = now > rune.start_ms ? now - rune.start_ms : 0;
    if (rune.state == kRuneEquipping && elapsed >= 1333) {
        rune.state = kRuneReadied;
        rune.start_ms = now;
        return u"remote-rune-equip-to-ready";
    }
    if (rune.state == kRuneUnequipping && elapsed >= 1600) {
        rune.state = kRuneNone;
        rune.spell = 0;
        rune.start_ms = 0;
        // A second call in the same tick finds the state already kRuneNone and answers empty, so
        // this flag is what still tells the spell pass to tear down.
        rune.terminal = true;
        return u"remote-rune-unequip-complete";
    }
    return {};
}

float hand_aura_scale(std::uint16_t spell, std::uint8_t level, float charge) {
    if (spell == 2) return 1.15f;
    if (spell == 5 || spell == 6) return 1.5f;
    // A charge that is not finite counts as 0, since clamping would let a NaN through. Levels 0
    // and 1 add nothing; level 3 at charge 0.5 gives 0.95 + 0.175 + 0.16 = 1.285.
    const float c = std::isfinite(charge) ? std::clamp(charge, 0.0f, 1.0f) : 0.0f;
    const float l = static_cast<float>(std::max<int>(level, 1) - 1);
    return std::clamp(0.95f + 0.35f * c + 0.08f * l, 0.95f, 1.55f);
}

Vector3d floating_rune_position(const Vector3d& proxy, double yaw_degrees, double elapsed_ms, const Vector3d* hand) {
    const double s = std::clamp(elapsed_ms / 750.0, 0.0, 1.0);
    // Smoothstep easing: at 375 ms s and e are both 0.5 and the radius is 60.
    const double e = (3.0 - 2.0 * s) * s * s;
    // The angle falls by 400 degrees a second, one turn in 900 ms.
    const double angle = yaw_degrees * kPi / 180.0 - std::max(elapsed_ms, 0.0) / 1000.0 * 400.0 * kPi / 180.0;
    const double radius = 20.0 + 80.0 * e;
    Vector3d at{proxy.x + std::cos(angle) * radius, proxy.y + std::sin(angle) * radius, proxy.z + 45.0 + 10.0 * std::sin(2.0 * angle)};
    // At e = 0 the place is the hand itself. At 750 ms the blend has reached the orbit, so
    // dropping the hand then causes no jump.
    if (s < 1.0 && hand != nullptr) {
        at = {hand->x + (at.x - hand->x) * e, hand->y + (at.y - hand->y) * e, hand->z + (at.z - hand->z) * e};
    }
    return at;
}

}  // namespace VekMP
