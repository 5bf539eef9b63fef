// Transitions and keyframe animations, driven by the context's frame clock: each frame the
// running values are interpolated and override the element's cascaded declarations.
#pragma once

#include <array>

#include "ui/style/properties.hpp"

namespace Rml {
class Element;
namespace Detail {

// One keyframe block of an @keyframes rule: its position (0..1) and declarations.
struct Keyframe {
    float at = 0;
    DeclarationList declarations;
};
using Keyframes = Vector<Keyframe>;  // sorted by position

enum class Tween : uint8_t {
    Linear, QuadraticIn, QuadraticOut, QuadraticInOut, CubicIn, CubicOut, CubicInOut, QuarticIn, QuarticOut, QuarticInOut,
    QuinticIn, QuinticOut, QuinticInOut, SineIn, SineOut, SineInOut, CircularIn, CircularOut, CircularInOut,
    ExponentialIn, ExponentialOut, ExponentialInOut, BackIn, BackOut, BackInOut, ElasticIn, ElasticOut, ElasticInOut,
    BounceIn, BounceOut, BounceInOut,
    Ease, EaseIn, EaseOut, EaseInOut  // the web's cubic Bézier curves
};
bool ParseTween(const String& word, Tween& out);
float ApplyTween(Tween tween, float t);

struct TransitionSpec {
    bool all = false;
    PropertyId id = PropertyId::Count;
    float duration = 0, delay = 0;
    Tween tween = Tween::Linear;
};
// "none" or a list of "<property>... <duration> [<tween>] [<delay>]" (times in s or ms).
bool ParseTransitions(const String& text, Vector<TransitionSpec>& out);

struct AnimationSpec {
    String name;
    float duration = 0, delay = 0;
    Tween tween = Tween::Linear;
    int iterations = 1;  // -1: infinite
    bool alternate = false, paused = false;
};
// "none" or a list of "<duration> [<delay>] [<tween>] [<count> | infinite] [alternate] [paused] <name>".
bool ParseAnimations(const String& text, Vector<AnimationSpec>& out);

// Interpolates two values of one property; false when they do not interpolate (keywords, other
// units, different transform lists). Colours mix premultiplied.
bool Interpolate(const Value& a, const Value& b, float t, Value& out);
bool SameValue(const Value& a, const Value& b);

// Starts transitions for changed values and animations for a changed animation list, and points
// decl at the values running at `now`. True while something runs.
bool ApplyAnimations(Element* e, std::array<const Value*, kPropertyCount>& decl, double now);

}  // namespace Detail
}  // namespace Rml
