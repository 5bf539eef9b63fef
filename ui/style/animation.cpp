// Transitions and keyframe animations.
#include "ui/style/animation.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "ui/core/context_impl.hpp"

namespace Rml {
namespace Detail {

// Turns the transition and animation lists of an element into property values for the current
// frame. ApplyAnimations is the entry point: it parses the lists with ParseTransitions and
// ParseAnimations, builds RunningAnimation entries whose tracks hold keyed values, and samples the
// live ones through PositionOf, Sample and Interpolate. Its state stays with the element in
// ElementAnimations between calls. It has to run after the cascade has filled decl and before
// computed values are made, because it first compares the cascaded values and then points decl at
// the sampled ones.
struct AnimationTrack {
    PropertyId id;
    Vector<std::pair<float, Value>> keys;  // sorted positions 0..1
};

// One started transition or keyframe animation. Both kinds share one list, where a later entry
// wins over an earlier one for the same property. A transition has exactly one track, with keys at
// 0 and 1, and ApplyAnimations reads tracks[0] on that ground.
struct RunningAnimation {
    bool transition = false;
    Vector<AnimationTrack> tracks;
    // Seconds on the same clock as `now`. PositionOf subtracts in double, so small steps survive
    // when the clock value is large.
    double start = 0;
    float duration = 0, delay = 0;
    Tween tween = Tween::Linear;
    // A negative count runs without end; 0 is finished as soon as the delay is over.
    int iterations = 1;
    bool alternate = false, paused = false;
};

// What ApplyAnimations remembers for one element between calls. It is created on first need and
// dropped once no transition specs, no animation text and no running entry remain. While it
// exists, StyleShare in the cascade does not share the element's style.
struct ElementAnimations {
    String animation_text;  // the animation list the running keyframe animations came from
    bool started = false;   // the list was read once
    Vector<RunningAnimation> running;
    std::unordered_map<int, Value> last;  // transitioned properties: the value cascaded last
    // The caller's decl points into this vector after ApplyAnimations returns, so it must not
    // reallocate or be cleared until those values have been read.
    DeclarationList current;              // the values handed to the cascade this frame
    // The transition list read last, and for each property it names the transition that applies.
    String transition_text;
    Vector<TransitionSpec> transition_specs;
    // Pairs a property with the index of its entry in transition_specs, so the two vectors have to
    // be rebuilt together.
    Vector<std::pair<PropertyId, int>> watched;
};

namespace {

constexpr float kPiF = 3.14159265f;
// Transitions and keyframe animations count together toward this cap. One that would exceed it is
// not started, and the cascaded value shows instead.
constexpr size_t kMaxAnimationsPerElement = 32;

// The ease-in form of each family for t in 0..1; ApplyTween mirrors it to get the out and in-out
// forms. Results may leave 0..1: BackIn at 0.5 gives 0.25 * (1.35079 - 1.70158), about -0.088.
float EaseIn(Tween base, float t) {
    switch (base) {
        case Tween::QuadraticIn: return t * t;
        case Tween::CubicIn: return t * t * t;
        case Tween::QuarticIn: return t * t * t * t;
        case Tween::QuinticIn: return t * t * t * t * t;
        case Tween::SineIn: return 1 - std::cos(t * kPiF / 2);
        case Tween::CircularIn: return 1 - std::sqrt(std::max(0.f, 1 - t * t));
        // Without the test for 0 the curve would start at 2^-10, about 0.001.
        case Tween::ExponentialIn: return t <= 0 ? 0 : std::pow(2.f, 10 * (t - 1));
        case Tween::BackIn: return t * t * (2.70158f * t - 1.70158f);
        case Tween::ElasticIn:
            // The ends are returned as they are, since the sine term does not come out at exactly
            // 0 for t = 0.
            return t <= 0 || t >= 1 ? t : -std::pow(2.f, 10 * (t - 1)) * std::sin((t - 1.075f) * 2 * kPiF / 0.3f);
        case Tween::BounceIn: {
            // The bounce-out curve reversed.
            float u = 1 - t, v;
            // Four parabolas, each shifted to its own low point. For t = 0.5, u is 0.5 and falls
            // in the second: u becomes about -0.045, v is 0.765625 and the result is 0.234375.
            if (u < 1 / 2.75f) v = 7.5625f * u * u;
            else if (u < 2 / 2.75f) u -= 1.5f / 2.75f, v = 7.5625f * u * u + 0.75f;
            else if (u < 2.5f / 2.75f) u -= 2.25f / 2.75f, v = 7.5625f * u * u + 0.9375f;
            else u -= 2.625f / 2.75f, v = 7.5625f * u * u + 0.984375f;
            return 1 - v;
        }
        default: return t;
    }
}

// y of the curve through (0,0), (x1,y1), (x2,y2), (1,1) at x = t.
float CubicBezier(float x1, float y1, float x2, float y2, float t) {
    // One coordinate of the curve at parameter s. The end points are fixed at 0 and 1, so just the
    // two middle control values enter.
    auto at = [](float p1, float p2, float s) { return 3 * (1 - s) * (1 - s) * s * p1 + 3 * (1 - s) * s * s * p2 + s * s * s; };
    // x grows with s on [0, 1]: bisect for the parameter, then refine with Newton steps.
    float lo = 0, hi = 1, s = t;
    // At most 24 halvings, starting from s = t. With x1 = x2 = 0.25 and t = 0.5, s = 0.5 gives x =
    // 0.3125, which is too small, so lo rises to 0.5 and s moves to 0.75.
    for (int i = 0; i < 24; ++i) {
        const float x = at(x1, x2, s);
        if (std::fabs(x - t) < 1e-6f) break;
        (x < t ? lo : hi) = s;
        s = (lo + hi) / 2;
    }
    return at(y1, y2, s);
}

// Pairs a family name with its ease-in tween. ParseTween reaches the out and in-out forms by
// adding 1 and 2, so it depends on the order of the Tween enum.
struct TweenName {
    const char* name;
    Tween in;
};
const TweenName kTweens[] = {{"quadratic", Tween::QuadraticIn}, {"cubic", Tween::CubicIn},       {"quartic", Tween::QuarticIn},
                             {"quintic", Tween::QuinticIn},     {"sine", Tween::SineIn},         {"circular", Tween::CircularIn},
                             {"exponential", Tween::ExponentialIn}, {"back", Tween::BackIn},     {"elastic", Tween::ElasticIn},
                             {"bounce", Tween::BounceIn}};

// Reads a time with its unit into seconds, capped at a million. A number without a unit fails, and
// `seconds` is written on success alone, which ParseTransitions relies on for a unitless zero.
bool ParseTime(const String& word, float& seconds) {
    String w = ToLower(word);
    float scale = 1;
    // The ms suffix is tested before s because both end in s. "250ms" becomes 250 * 0.001 = 0.25.
    if (w.size() > 2 && w.compare(w.size() - 2, 2, "ms") == 0) scale = 0.001f, w.resize(w.size() - 2);
    else if (w.size() > 1 && w.back() == 's') w.pop_back();
    else return false;
    char* end = nullptr;
    const float v = std::strtof(w.c_str(), &end);
    // Rejects leftover characters, negative times, and the infinities and NaNs that strtof
    // accepts.
    if (!end || *end || w.empty() || !std::isfinite(v) || v < 0) return false;
    seconds = std::min(v * scale, 1e6f);
    return true;
}

// A unitless zero ("0", "0.0"), which sample sheets write for a transition's delay.
bool IsUnitlessZero(const String& word) {
    char* end = nullptr;
    const float v = std::strtof(word.c_str(), &end);
    // The character test keeps out other spellings that strtof reads as zero, such as "0x0" and
    // "0e5".
    return !word.empty() && end && !*end && v == 0 && word.find_first_not_of("+-0.") == String::npos;
}

// Asks Interpolate itself, so the two cannot disagree. Success depends on kinds, units and lists
// but not on t, so one probe at 0.5 answers for the whole range.
bool Interpolable(const Value& a, const Value& b) {
    Value scratch;
    return Interpolate(a, b, 0.5f, scratch);
}

// The value of a track at position t (0..1), eased per segment; a pair that does not
// interpolate switches halfway.
Value Sample(const AnimationTrack& track, float t, Tween tween) {
    const auto& k = track.keys;
    // Outside the keyed range the nearest end holds. These two tests also bound the search below:
    // after them t lies between the first and last key, so i stays in range. The track needs at
    // least one key.
    if (t <= k.front().first) return k.front().second;
    if (t >= k.back().first) return k.back().second;
    size_t i = 1;
    while (i < k.size() && k[i].first < t) ++i;
    const float span = k[i].first - k[i - 1].first;
    // The tween runs anew in each segment, not once over the track. With keys at 0, 0.5 and 1 and
    // t = 0.75, i is 2 and the eased input is 0.25 / 0.5 = 0.5.
    const float u = ApplyTween(tween, span > 0 ? (t - k[i - 1].first) / span : 1.f);
    Value out;
    if (Interpolate(k[i - 1].second, k[i].second, u, out)) return out;
    return u < 0.5f ? k[i - 1].second : k[i].second;
}

// Position of a running animation at `now`, or -1 before it starts; `done` once it has ended.
float PositionOf(const RunningAnimation& a, double now, bool& done) {
    done = false;
    const double local = now - a.start - double(a.delay);
    // During its delay a transition sits at its start value and so hides the new cascaded value,
    // while a keyframe animation has no effect yet.
    if (local < 0) return a.transition ? 0.f : -1.f;
    // Has to come before the division by the duration.
    if (a.duration <= 0) {
        done = true;
        return 1;
    }
    const double cycles = local / double(a.duration);
    if (a.iterations >= 0 && cycles >= double(a.iterations)) {
        done = true;
        return 1;
    }
    // With a duration of 2 and a local time of 3.5, cycles is 1.75, so t is 0.75 in the second
    // cycle. With `alternate`, that odd cycle runs backwards and t becomes 0.25.
    const double whole = std::floor(cycles);
    float t = float(cycles - whole);
    if (a.alternate && (long long)(whole) % 2 == 1) t = 1 - t;
    return t;
}

// Searches from the newest entry back, which matches ApplyAnimations, where later entries
// overwrite earlier ones in decl. Finished and not yet started entries are passed over. The result
// points at `storage`, so it lives as long as the caller's variable, or is null when no entry
// covers the property.
const Value* TrackValueAt(const ElementAnimations& anim, PropertyId id, double now, Value& storage) {
    for (auto it = anim.running.rbegin(); it != anim.running.rend(); ++it) {
        for (const AnimationTrack& tr : it->tracks) {
            if (tr.id != id) continue;
            bool done = false;
            const float t = PositionOf(*it, now, done);
            if (done || t < 0) continue;
            storage = Sample(tr, t, it->tween);
            return &storage;
        }
    }
    return nullptr;
}

// The value an animated property has when no rule sets it (null when it does not interpolate):
// the start or end of a transition and the ends of keyframe tracks.
const Value* InitialValue(PropertyId id) {
    struct Table {
        std::array<Value, kPropertyCount> value;
        std::array<bool, kPropertyCount> known{};
        Table() {
            using P = PropertyId;
            // Each initial text goes through the style parser, so the stored value has the kind
            // and unit a style sheet would give it and can meet cascaded values in Interpolate.
            for (size_t i = 0; i < kPropertyCount; ++i) {
                const P id = P(i);
                const char* text = nullptr;
                switch (id) {
                    case P::Opacity: case P::FlexShrink: text = "1"; break;
                    case P::FlexGrow: text = "0"; break;
                    case P::BackgroundColor: text = "transparent"; break;
                    case P::ImageColor: text = "white"; break;
                    default:
                        // Depends on the order of PropertyId: the ids within these two ranges are
                        // all taken to be lengths that start at 0px.
                        if ((id >= P::MarginTop && id <= P::BorderLeftWidth) || (id >= P::BorderTopLeftRadius && id <= P::BorderBottomLeftRadius))
                            text = "0px";
                }
                DeclarationList parsed;
                if (!text || !ParseDeclaration(PropertyName(id), text, false, String(), parsed, false) || parsed.empty()) continue;
                value[i] = parsed[0].value;
                known[i] = true;
            }
        }
    };
    // Built on the first call and kept, so the returned pointers stay valid between frames.
    static const Table table;
    return table.known[size_t(id)] ? &table.value[size_t(id)] : nullptr;
}

// A length in % of the parent's last laid-out content box (its height for the vertical
// properties, else its width) as pixels, so a transition between % and px can run; other values
// as they are.
Value PercentAsPixels(const Element* e, PropertyId id, const Value& v) {
    if (v.kind != Value::Kind::Length || v.unit != Unit::PERCENT) return v;
    const ElementState& st = S(e);
    // Without a parent the base is zero, and any percentage becomes 0px.
    const Vector2f base = st.parent ? S(st.parent).box.content : Vector2f();
    using P = PropertyId;
    const bool vertical = id == P::Height || id == P::MinHeight || id == P::MaxHeight || id == P::Top || id == P::Bottom;
    Value out = v;
    out.unit = Unit::PX;
    // 50% against a parent content width of 400 gives 200px.
    out.number = v.number / 100.f * (vertical ? base.y : base.x);
    return out;
}

}  // namespace

bool ParseTween(const String& word, Tween& out) {
    const String w = ToLower(word);
    // The comma expression stores the tween and then returns true. `out` stays untouched when no
    // name matches.
    if (w == "linear" || w == "linear-in" || w == "linear-out" || w == "linear-in-out") return out = Tween::Linear, true;
    // The web's names, mapped to the nearest curves.
    if (w == "ease") return out = Tween::Ease, true;
    if (w == "ease-in") return out = Tween::EaseIn, true;
    if (w == "ease-out") return out = Tween::EaseOut, true;
    if (w == "ease-in-out") return out = Tween::EaseInOut, true;
    for (const TweenName& t : kTweens) {
        const String base = t.name;
        if (w == base + "-in") return out = t.in, true;
        if (w == base + "-out") return out = Tween(int(t.in) + 1), true;
        if (w == base + "-in-out") return out = Tween(int(t.in) + 2), true;
    }
    return false;
}

float ApplyTween(Tween tween, float t) {
    // This bounds the input, not the result: back and elastic curves still overshoot.
    t = std::clamp(t, 0.f, 1.f);
    if (tween == Tween::Linear) return t;
    // Depends on the web curves being last in the enum, in the order of the kCurves rows.
    if (tween >= Tween::Ease) {
        static constexpr float kCurves[4][4] = {{0.25f, 0.1f, 0.25f, 1}, {0.42f, 0, 1, 1}, {0, 0, 0.58f, 1}, {0.42f, 0, 0.58f, 1}};
        const float* c = kCurves[int(tween) - int(Tween::Ease)];
        return CubicBezier(c[0], c[1], c[2], c[3], t);
    }
    // Each family is in, out, in-out in that order.
    const int offset = (int(tween) - 1) % 3;
    // CubicOut has the value 5, so offset is (5 - 1) % 3 = 1 and `in` is 4, CubicIn. At t = 0.5
    // the out form then gives 1 - 0.125 = 0.875.
    const Tween in = Tween(int(tween) - offset);
    if (offset == 0) return EaseIn(in, t);
    if (offset == 1) return 1 - EaseIn(in, 1 - t);
    // Two half-size curves joined at 0.5: the cubic gives 0.0625 at t = 0.25 and 0.9375 at t =
    // 0.75.
    return t < 0.5f ? EaseIn(in, 2 * t) / 2 : 1 - EaseIn(in, 2 - 2 * t) / 2;
}

// Writes one spec per named property, so an item with several names becomes several entries with
// the same timing. "none" succeeds with nothing added. A bad item returns false but leaves the
// items before it in `out`, and ApplyAnimations uses what is there.
bool ParseTransitions(const String& text, Vector<TransitionSpec>& out) {
    if (ToLower(Trim(text)) == "none") return true;
    for (const String& item : Split(text, ',')) {
        Vector<PropertyId> ids;
        bool all = false;
        TransitionSpec spec;
        int times = 0;
        bool tween = false;
        for (const String& word : Split(item, ' ')) {
            float seconds = 0;
            if (ParseTime(word, seconds) || IsUnitlessZero(word)) {
                if (times == 0) spec.duration = seconds;
                else if (times == 1) spec.delay = seconds;
                else return false;
                ++times;
            } else if (!tween && ParseTween(word, spec.tween)) {
                tween = true;
            } else if (ToLower(word) == "all") {
                all = true;
            } else {
                DeclarationList probe;
                // Finds out whether the word is a property name by parsing it as a declaration
                // with the value inherit.
                if (!ParseDeclaration(ToLower(word), "inherit", false, String(), probe, false) || probe.empty()) return false;
                for (const Declaration& d : probe) ids.push_back(d.id);  // shorthands name their parts
            }
        }
        if (times == 0 || (ids.empty() && !all)) return false;
        if (all) {
            spec.all = true;
            out.push_back(spec);
        }
        for (PropertyId id : ids) {
            // Needed when one item names both "all" and a property, since the flag is then already
            // set.
            spec.all = false;
            spec.id = id;
            out.push_back(spec);
        }
    }
    return !out.empty();
}

// Reads each item word by word, in nearly free order. "1s 2 alternate spin" gives a duration of 1,
// two iterations, the alternate flag and the name spin. As in ParseTransitions, a false result
// leaves earlier items in `out`.
bool ParseAnimations(const String& text, Vector<AnimationSpec>& out) {
    if (ToLower(Trim(text)) == "none") return true;
    for (const String& item : Split(text, ',')) {
        AnimationSpec spec;
        int times = 0;
        bool tween = false, count = false;
        for (const String& word : Split(item, ' ')) {
            const String w = ToLower(word);
            float seconds = 0;
            // Times are tried before counts, so "2s" is a time and "2" a count. A bare 0 is not a
            // time here and ends up as a count of 0.
            if (ParseTime(w, seconds)) {
                if (times == 0) spec.duration = seconds;
                else if (times == 1) spec.delay = seconds;
                else return false;
                ++times;
            } else if (!tween && ParseTween(w, spec.tween)) {
                tween = true;
            } else if (!count && w == "infinite") {
                spec.iterations = -1;
                count = true;
            } else if (!count && !w.empty() && std::isdigit(static_cast<unsigned char>(w[0]))) {
                char* end = nullptr;
                const long n = std::strtol(w.c_str(), &end, 10);
                if (!end || *end || n < 0) return false;
                // strtol gives LONG_MAX on overflow, so taking the minimum before the cast keeps
                // huge counts within int.
                spec.iterations = int(std::min(n, 1000000L));
                count = true;
            } else if (w == "alternate") {
                spec.alternate = true;
            } else if (w == "paused") {
                spec.paused = true;
            } else if (spec.name.empty()) {
                // Keeps the case as written, unlike the keywords. The keyword tests come first, so
                // a first "linear" is read as the tween and not as a name.
                spec.name = word;
            } else {
                return false;
            }
        }
        if (times == 0 || spec.name.empty()) return false;
        out.push_back(spec);
    }
    return !out.empty();
}

// Decides whether a cascaded value counts as changed. The transforms are held by shared pointer
// and compared by identity, so equal lists from two separate parses count as different.
bool SameValue(const Value& a, const Value& b) {
    return a.kind == b.kind && a.keyword == b.keyword && a.number == b.number && a.unit == b.unit && a.colour == b.colour &&
           a.string == b.string && a.transforms == b.transforms && a.filters == b.filters && a.shadows == b.shadows &&
           a.decorators == b.decorators;
}

// t may lie outside 0..1, because some tweens overshoot. `out` is not written when the result is
// false.
bool Interpolate(const Value& a, const Value& b, float t, Value& out) {
    if (a.kind != b.kind) return false;
    auto mix = [t](float x, float y) { return x + (y - x) * t; };
    switch (a.kind) {
        case Value::Kind::Length:
        case Value::Kind::Number:
            if (a.unit != b.unit && !(a.number == 0 || b.number == 0)) return false;
            // A zero fits any unit, so the unit comes from the other side: 0px to 50% at t = 0.5
            // gives 25%.
            out = a.number == 0 && a.unit != b.unit ? b : a;
            out.number = mix(a.number, b.number);
            return true;
        case Value::Kind::Colour: {
            // Premultiplied, so a transparent end adds no colour of its own.
            out = a;
            // Opaque red to fully transparent black at t = 0.5: alpha is 0.5 and the red channel
            // is 127.5 / 0.5 = 255, so the colour stays pure red while it fades. The test for
            // alpha > 0 avoids dividing by zero.
            const float aa = a.colour.alpha / 255.f, ba = b.colour.alpha / 255.f;
            const float alpha = mix(aa, ba);
            auto channel = [&](uint8_t x, uint8_t y) {
                const float v = alpha > 0 ? mix(x * aa, y * ba) / alpha : 0.f;
                return uint8_t(std::clamp(std::lround(v), 0L, 255L));
            };
            out.colour = {channel(a.colour.red, b.colour.red), channel(a.colour.green, b.colour.green),
                          channel(a.colour.blue, b.colour.blue), uint8_t(std::clamp(std::lround(alpha * 255), 0L, 255L))};
            return true;
        }
        case Value::Kind::Transforms: {
            if (!a.transforms || !b.transforms || a.transforms->size() != b.transforms->size()) return false;
            // Works on a copy, because the list of `a` is shared with the values it came from.
            // Operations must agree one by one in kind, count and unit; unlike plain lengths, a
            // zero in another unit does not pass.
            auto list = std::make_shared<Vector<TransformOp>>(*a.transforms);
            for (size_t i = 0; i < list->size(); ++i) {
                TransformOp& op = (*list)[i];
                const TransformOp& to = (*b.transforms)[i];
                if (op.kind != to.kind || op.count != to.count) return false;
                for (int k = 0; k < op.count; ++k) {
                    if (op.v[k].unit != to.v[k].unit) return false;
                    op.v[k].number = mix(op.v[k].number, to.v[k].number);
                }
            }
            out = a;
            out.transforms = list;
            return true;
        }
        default:
            return false;
    }
}

// Works in three steps: restart keyframe animations if their list changed, start transitions for
// changed cascaded values, then point decl at the sampled values. The change test must see decl
// before the last step, or each interpolated value would look like a new cascaded one and start
// another transition. The result tells ComputeStyle whether to list the element as animating.
bool ApplyAnimations(Element* e, std::array<const Value*, kPropertyCount>& decl, double now) {
    ElementState& st = S(e);
    const Value* transition = decl[size_t(PropertyId::Transition)];
    const Value* animation = decl[size_t(PropertyId::Animation)];
    const bool wants = (transition && transition->kind == Value::Kind::String) || (animation && animation->kind == Value::Kind::String);
    // An element whose lists are gone but which still has state goes on, so that the running
    // entries can end and the state can be released.
    if (!wants && !st.animations) return false;
    if (!st.animations) st.animations = std::make_shared<ElementAnimations>();
    ElementAnimations& anim = *st.animations;

    // Keyframe animations restart when the list changes.
    const String animation_text = animation && animation->kind == Value::Kind::String ? animation->string : String();
    if (!anim.started || animation_text != anim.animation_text) {
        anim.started = true;
        anim.animation_text = animation_text;
        // Transitions share this vector and must survive a change of the animation list.
        anim.running.erase(std::remove_if(anim.running.begin(), anim.running.end(), [](const RunningAnimation& r) { return !r.transition; }),
                           anim.running.end());
        Vector<AnimationSpec> specs;
        ParseAnimations(animation_text, specs);
        const StyleSheet* sheet = st.document ? S(st.document).style_sheet : nullptr;
        for (const AnimationSpec& spec : specs) {
            const Keyframes* frames = sheet ? sheet->FindKeyframes(spec.name) : nullptr;
            if (!frames || frames->empty() || anim.running.size() >= kMaxAnimationsPerElement) continue;
            RunningAnimation run;
            run.start = now;
            run.duration = spec.duration;
            run.delay = spec.delay;
            run.tween = spec.tween;
            run.iterations = spec.iterations;
            run.alternate = spec.alternate;
            run.paused = spec.paused;
            for (const Keyframe& k : *frames) {
                for (const Declaration& d : k.declarations) {
                    // Regroups the keyframes by property. They arrive sorted by position, so
                    // appending keeps each track's keys sorted, as Sample needs.
                    auto tr = std::find_if(run.tracks.begin(), run.tracks.end(), [&](const AnimationTrack& t) { return t.id == d.id; });
                    if (tr == run.tracks.end()) {
                        run.tracks.push_back({d.id, {}});
                        tr = run.tracks.end() - 1;
                    }
                    tr->keys.emplace_back(k.at, d.value);
                }
            }
            // Ends without a keyframe take the element's own value (or the property's initial
            // one), else hold the nearest keyframe's.
            for (AnimationTrack& tr : run.tracks) {
                const Value* base = decl[size_t(tr.id)];
                if (!base) base = InitialValue(tr.id);
                // A property set just at 0.5 ends up with keys at 0, 0.5 and 1, so it leaves the
                // element's own value and returns to it.
                if (tr.keys.front().first > 0) tr.keys.insert(tr.keys.begin(), {0.f, base ? *base : tr.keys.front().second});
                if (tr.keys.back().first < 1) tr.keys.emplace_back(1.f, base ? *base : tr.keys.back().second);
            }
            anim.running.push_back(std::move(run));
        }
    }

    // Transitions start when a listed property's cascaded value changes. The list is read again
    // only when it changes.
    static const String kNone;
    // kNone gives both branches an object that outlives the expression, so the reference needs no
    // copy.
    const String& transition_text = transition && transition->kind == Value::Kind::String ? transition->string : kNone;
    if (transition_text != anim.transition_text || (anim.transition_specs.empty() && !transition_text.empty())) {
        anim.transition_text = transition_text;
        anim.transition_specs.clear();
        anim.watched.clear();
        ParseTransitions(transition_text, anim.transition_specs);
        const Vector<TransitionSpec>& list = anim.transition_specs;
        for (size_t i = 0; i < kPropertyCount; ++i) {
            const PropertyId id = PropertyId(i);
            if (id == PropertyId::Transition || id == PropertyId::Animation) continue;
            // Searches from the end, so a later entry wins: with "all 1s, opacity 2s", opacity
            // gets index 1 and the other properties index 0.
            for (size_t k = list.size(); k-- > 0;)
                if (list[k].all || list[k].id == id) {
                    anim.watched.emplace_back(id, int(k));
                    break;
                }
        }
    }
    const Vector<TransitionSpec>& specs = anim.transition_specs;
    for (const auto& watched : anim.watched) {
        const PropertyId id = watched.first;
        const int spec_index = watched.second;
        const size_t i = size_t(id);
        const TransitionSpec* spec = &specs[size_t(spec_index)];
        // A property no rule sets starts (or ends) at its initial value.
        const Value* now_value = decl[i] ? decl[i] : InitialValue(id);
        auto last = anim.last.find(int(i));
        // With no value to compare, the old one is forgotten, so a value that appears later does
        // not start a transition from a stale one.
        if (!now_value) {
            if (last != anim.last.end()) anim.last.erase(last);
            continue;
        }
        // A property seen for the first time has no entry in `last`, so an element's first style
        // appears without a transition.
        if (last != anim.last.end() && !SameValue(last->second, *now_value)) {
            // From what shows now (a running transition's value) to the new value.
            Value from_storage;
            const Value* shown = TrackValueAt(anim, id, now, from_storage);
            Value from = shown ? *shown : last->second;
            Value to = *now_value;
            if (from.kind == Value::Kind::Length && to.kind == Value::Kind::Length && from.unit != to.unit) {
                from = PercentAsPixels(e, id, from);
                to = PercentAsPixels(e, id, to);
            }
            // The old transition of this property goes even if no new one can start. The value
            // then jumps to the new cascaded one, because decl still points at it.
            anim.running.erase(std::remove_if(anim.running.begin(), anim.running.end(),
                                              [&](const RunningAnimation& r) { return r.transition && r.tracks[0].id == id; }),
                               anim.running.end());
            if (spec->duration > 0 && Interpolable(from, to) && anim.running.size() < kMaxAnimationsPerElement) {
                RunningAnimation run;
                run.transition = true;
                run.start = now;
                run.duration = spec->duration;
                run.delay = spec->delay;
                run.tween = spec->tween;
                run.tracks.push_back({id, {{0.f, from}, {1.f, to}}});
                anim.running.push_back(std::move(run));
            }
        }
        if (last == anim.last.end()) anim.last.emplace(int(i), *now_value);
        else if (!SameValue(last->second, *now_value)) last->second = *now_value;
    }
    // Without a list no values are tracked, so a list added later starts from a fresh record.
    // Transitions already running go on to their end.
    if (specs.empty()) anim.last.clear();

    // The values at `now` override the cascade; finished animations end.
    anim.current.clear();
    // decl receives pointers into this vector below, so it must not grow past the reserved size;
    // the size test in the loop holds it to that.
    anim.current.reserve(kPropertyCount);
    bool running = false;
    for (auto it = anim.running.begin(); it != anim.running.end();) {
        bool done = false;
        // A paused animation shows its first key. It does not count as running, so by itself it
        // does not ask for further frames.
        const float t = it->paused ? 0.f : PositionOf(*it, now, done);
        // Once an entry ends, decl keeps its cascaded pointer, so the property returns to the
        // cascaded value.
        if (done) {
            it = anim.running.erase(it);
            continue;
        }
        running = running || !it->paused;
        if (t >= 0)
            for (const AnimationTrack& tr : it->tracks) {
                if (anim.current.size() >= kPropertyCount) break;
                anim.current.push_back({tr.id, false, Sample(tr, t, it->tween)});
                decl[size_t(tr.id)] = &anim.current.back().value;
            }
        ++it;
    }
    // With no running entry left, no value was added to `current`, so no pointer in decl refers to
    // the state released here.
    if (anim.running.empty() && specs.empty() && animation_text.empty()) st.animations.reset();
    return running;
}

}  // namespace Detail
}  // namespace Rml
