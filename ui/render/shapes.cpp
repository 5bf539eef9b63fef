// Geometry of boxes: rounded paths, backgrounds, borders, transforms and gradient stops.
#include <algorithm>
#include <cmath>

#include "ui/render/shapes.hpp"

namespace Rml {
namespace Detail {

// Corner radii clamped so that adjacent radii fit the sides.
void ClampRadii(float r[4], Vector2f size) {
    // One factor shrinks all four radii, so their proportions survive. Radii of 30 and 30 on a
    // side of 40 give 40 / 60, and each becomes 20. The tightest side decides, and f starts at 1,
    // so radii are never enlarged.
    float f = 1;
    auto fit = [&](float a, float b, float side) {
        if (a + b > side && a + b > 0) f = std::min(f, side / (a + b));
    };
    fit(r[0], r[1], size.x);
    fit(r[3], r[2], size.x);
    fit(r[0], r[3], size.y);
    fit(r[1], r[2], size.y);
    for (int i = 0; i < 4; ++i) r[i] = std::max(0.f, r[i] * f);
}

// Zero, negative and NaN radii yield 0, a single corner point. Testing for 32 before the cast
// keeps huge or infinite radii out of the int conversion. In between it is about one segment per
// two units: 5 gives 3, and 1 is raised to 2.
int Segments(float r) { return !(r > 0) ? 0 : r >= 32.f ? 16 : std::clamp(int(std::ceil(r / 2.f)), 2, 16); }

// Points of a rounded rectangle, clockwise from the top-left corner. Each corner has its arc
// points; ellipse radii per corner allow the inner edge of unequal borders.
void RoundedPath(Vector2f pos, Vector2f size, const float radii[4], Vector<Vector2f>& out, const int segs[4]) {
    const float rr[4] = {radii[0], radii[1], radii[2], radii[3]};
    const Corner corners[4] = {
        {{pos.x + rr[0], pos.y + rr[0]}, rr[0], rr[0]},
        {{pos.x + size.x - rr[1], pos.y + rr[1]}, rr[1], rr[1]},
        {{pos.x + size.x - rr[2], pos.y + size.y - rr[2]}, rr[2], rr[2]},
        {{pos.x + rr[3], pos.y + size.y - rr[3]}, rr[3], rr[3]},
    };
    for (int c = 0; c < 4; ++c) {
        // A caller that pairs two paths point by point passes segs, so both get the same number of
        // points whatever their radii.
        const int n = segs ? segs[c] : Segments(rr[c]);
        // With y pointing down, angle pi is the leftmost point of the arc, so the top-left corner
        // runs from its left end to its top end and each later corner starts a quarter turn
        // further on.
        const float a0 = kPi * (1.f + 0.5f * float(c));
        for (int i = 0; i <= n; ++i) {
            const float a = a0 + (n ? 0.5f * kPi * float(i) / float(n) : 0);
            out.push_back({corners[c].centre.x + std::cos(a) * corners[c].rx, corners[c].centre.y + std::sin(a) * corners[c].ry});
        }
    }
}

// Builds a triangle fan around the average of the points, which suits convex outlines such as the
// box paths here. Fewer than three points add nothing. Texture coordinates are plain offsets from
// tex_origin, not scaled to the texture's size.
void FillPath(Mesh& m, const Vector<Vector2f>& path, ColourbPremultiplied colour, Vector2f tex_origin, bool tex) {
    if (path.size() < 3) return;
    Vector2f centre;
    for (const Vector2f& p : path) centre += p;
    centre = centre * (1.f / float(path.size()));
    // Indices are offset by the vertices already present, so several shapes can share one mesh.
    const int base = int(m.vertices.size());
    auto tc = [&](Vector2f p) { return tex ? p - tex_origin : Vector2f(); };
    m.vertices.push_back({centre, colour, tc(centre)});
    for (const Vector2f& p : path) m.vertices.push_back({p, colour, tc(p)});
    const int n = int(path.size());
    for (int i = 0; i < n; ++i) {
        m.indices.push_back(base);
        m.indices.push_back(base + 1 + i);
        // The modulo closes the fan: with four points the last triangle uses points 3 and 0.
        m.indices.push_back(base + 1 + (i + 1) % n);
    }
}


BoxGeometry MakeBox(Vector2f origin, const BoxModel& b, const ComputedStyle& cs, Vector2f size_override) {
    BoxGeometry g;
    g.border_pos = origin;
    // A negative override width selects the box's own border size.
    g.border_size = size_override.x >= 0 ? size_override : Vector2f(b.BorderWidth(), b.BorderHeight());
    const float* bw = b.border;
    // Widths are ordered top, right, bottom, left, so the padding box is shifted by the left and
    // top ones.
    g.padding_pos = origin + Vector2f(bw[3], bw[0]);
    g.padding_size = {std::max(0.f, g.border_size.x - bw[1] - bw[3]), std::max(0.f, g.border_size.y - bw[0] - bw[2])};
    const float base = std::min(g.border_size.x, g.border_size.y);
    for (int i = 0; i < 4; ++i) g.outer_r[i] = cs.radius[i].Resolve(base);
    // Must precede the inner radii, which are derived from the clamped outer ones.
    ClampRadii(g.outer_r, g.border_size);
    // Inner radii: tl uses left/top widths, tr right/top, br right/bottom, bl left/bottom.
    const int hx[4] = {3, 1, 1, 3}, vy[4] = {0, 0, 2, 2};
    for (int i = 0; i < 4; ++i) {
        // An outer radius of 10 with a left border of 4 and a top border of 2 leaves an inner
        // ellipse of 6 by 8. A border at least as wide as the radius gives 0.
        g.inner_rx[i] = std::max(0.f, g.outer_r[i] - bw[hx[i]]);
        g.inner_ry[i] = std::max(0.f, g.outer_r[i] - bw[vy[i]]);
    }
    return g;
}

bool HasRadius(const BoxGeometry& g) { return g.outer_r[0] > 0 || g.outer_r[1] > 0 || g.outer_r[2] > 0 || g.outer_r[3] > 0; }

void InnerPath(const BoxGeometry& g, Vector<Vector2f>& out, const int* segs) {
    const Vector2f p = g.padding_pos, s = g.padding_size;
    const Corner corners[4] = {
        {{p.x + g.inner_rx[0], p.y + g.inner_ry[0]}, g.inner_rx[0], g.inner_ry[0]},
        {{p.x + s.x - g.inner_rx[1], p.y + g.inner_ry[1]}, g.inner_rx[1], g.inner_ry[1]},
        {{p.x + s.x - g.inner_rx[2], p.y + s.y - g.inner_ry[2]}, g.inner_rx[2], g.inner_ry[2]},
        {{p.x + g.inner_rx[3], p.y + s.y - g.inner_ry[3]}, g.inner_rx[3], g.inner_ry[3]},
    };
    for (int c = 0; c < 4; ++c) {
        // The larger of the two radii sets the smoothness, since the inner corner may be an
        // ellipse.
        const int n = segs ? segs[c] : Segments(std::max(g.inner_rx[c], g.inner_ry[c]));
        const float a0 = kPi * (1.f + 0.5f * float(c));
        for (int i = 0; i <= n; ++i) {
            const float a = a0 + (n ? 0.5f * kPi * float(i) / float(n) : 0);
            out.push_back({corners[c].centre.x + std::cos(a) * corners[c].rx, corners[c].centre.y + std::sin(a) * corners[c].ry});
        }
    }
}

// Covers the padding box only, so the background does not run under the border. Square boxes need
// just a quad instead of a fan.
void AddBackground(Mesh& m, const BoxGeometry& g, ColourbPremultiplied colour) {
    if (!HasRadius(g)) {
        m.Quad(g.padding_pos, g.padding_pos + g.padding_size, colour);
        return;
    }
    Vector<Vector2f> path;
    InnerPath(g, path);
    FillPath(m, path, colour, {}, false);
}

// Joins the outer and inner paths with one quad per path step, each coloured by the side it
// belongs to.
void AddBorder(Mesh& m, const BoxGeometry& g, const float bw[4], const ColourbPremultiplied colours[4]) {
    if (bw[0] <= 0 && bw[1] <= 0 && bw[2] <= 0 && bw[3] <= 0) return;
    int segs[4];
    // A square corner on a box with rounded ones still gets one segment, while a box without radii
    // uses one point per corner and so exactly four mitred quads.
    for (int c = 0; c < 4; ++c) segs[c] = std::max(Segments(g.outer_r[c]), 1);
    if (!HasRadius(g)) for (int& s : segs) s = 0;
    Vector<Vector2f> outer, inner;
    // Both paths must use the same segs, because the loop below pairs outer and inner points by
    // index.
    RoundedPath(g.border_pos, g.border_size, g.outer_r, outer, segs);
    InnerPath(g, inner, segs);
    // Side colour of each segment: corner c spans side (c+3)%4 (first half) then side c.
    // Sides in path order: top = 0, right = 1, bottom = 2, left = 3. Corner 0 (top-left)
    // goes from the left side to the top side.
    const int n = int(outer.size());
    int index = 0;
    for (int c = 0; c < 4; ++c) {
        const int count = segs[c] + 1;
        for (int i = 0; i < count; ++i, ++index) {
            // The last point connects back to the first, closing the ring.
            const int next = (index + 1) % n;
            int side;
            if (i == count - 1) side = c;  // straight edge after the corner
            else side = (2 * i < segs[c]) ? (c + 3) % 4 : c;
            // Skipping a side leaves a gap in the ring, but index still advances in the loop
            // header, so later quads stay aligned.
            if (bw[side] <= 0 || colours[side].alpha == 0) continue;
            const int base = int(m.vertices.size());
            const ColourbPremultiplied col = colours[side];
            m.vertices.push_back({outer[size_t(index)], col, {}});
            m.vertices.push_back({outer[size_t(next)], col, {}});
            m.vertices.push_back({inner[size_t(next)], col, {}});
            m.vertices.push_back({inner[size_t(index)], col, {}});
            for (int k : {0, 1, 2, 0, 2, 3}) m.indices.push_back(base + k);
        }
    }
}

// 50% of a base of 200 gives 100 and 1.5em at font size 16 gives 24; other units return their
// number unchanged.
float Resolve(const NumericValue& v, float base, float font_size) {
    switch (v.unit) {
        case Unit::PERCENT: return v.number * base / 100.f;
        case Unit::EM: return v.number * font_size;
        default: return v.number;
    }
}

// The transform of an element around its origin, in context coordinates.
Matrix4f LocalTransform(const ElementState& st) {
    // The transform list is dereferenced below without a check, so callers must ensure it is set,
    // as Paint does.
    const ComputedStyle& cs = st.style;
    const Vector2f size{st.box.BorderWidth(), st.box.BorderHeight()};
    const Vector2f origin = AbsolutePosition(st.owner) + Vector2f(cs.transform_origin_x.Resolve(size.x), cs.transform_origin_y.Resolve(size.y));
    // Moving to the origin here and back in the return value keeps that point fixed under scaling,
    // rotation and skewing.
    Matrix4f m = Matrix4f::Translate(origin.x, origin.y);
    // Each operation is multiplied on the right, so the last one listed acts on a point first:
    // translate by 10 then scale by 2 takes an offset of 5 to 20.
    for (const TransformOp& op : *cs.transforms) {
        const float fs = cs.font_size;
        switch (op.kind) {
            case TransformOp::Translate:
                m = m * Matrix4f::Translate(Resolve(op.v[0], size.x, fs), op.count > 1 ? Resolve(op.v[1], size.y, fs) : 0);
                break;
            case TransformOp::TranslateX: m = m * Matrix4f::Translate(Resolve(op.v[0], size.x, fs), 0); break;
            case TransformOp::TranslateY: m = m * Matrix4f::Translate(0, Resolve(op.v[0], size.y, fs)); break;
            // A single factor scales both axes, whereas a missing second value of Translate or
            // Skew counts as 0.
            case TransformOp::Scale: m = m * Matrix4f::Scale(op.v[0].number, op.count > 1 ? op.v[1].number : op.v[0].number); break;
            case TransformOp::ScaleX: m = m * Matrix4f::Scale(op.v[0].number, 1); break;
            case TransformOp::ScaleY: m = m * Matrix4f::Scale(1, op.v[0].number); break;
            case TransformOp::Rotate: m = m * Matrix4f::RotateZ(op.v[0].number); break;
            case TransformOp::Skew: m = m * Matrix4f::Skew(op.v[0].number, op.count > 1 ? op.v[1].number : 0); break;
            case TransformOp::SkewX: m = m * Matrix4f::Skew(op.v[0].number, 0); break;
            case TransformOp::SkewY: m = m * Matrix4f::Skew(0, op.v[0].number); break;
            case TransformOp::Matrix: {
                Matrix4f t;
                // The six values go column by column: x axis, y axis, then translation.
                t(0, 0) = op.v[0].number; t(1, 0) = op.v[1].number; t(0, 1) = op.v[2].number;
                t(1, 1) = op.v[3].number; t(0, 3) = op.v[4].number; t(1, 3) = op.v[5].number;
                m = m * t;
                break;
            }
        }
    }
    return m * Matrix4f::Translate(-origin.x, -origin.y);
}

Vector<float> StopPositions(const Vector<GradientStop>& stops, float length, float font_size) {
    // Here -1 marks a stop without a position. The list must not be empty, since front and back
    // are read below.
    Vector<float> pos(stops.size(), -1);
    for (size_t i = 0; i < stops.size(); ++i)
        if (stops[i].has_position)
            pos[i] = stops[i].position.unit == Unit::PERCENT ? stops[i].position.number / 100.f
                                                             : (length > 0 ? Resolve(stops[i].position, 0, font_size) / length : 0);
    if (pos.front() < 0) pos.front() = 0;
    // Filling the last entry also guarantees that the search for the next placed stop ends inside
    // the vector.
    if (pos.back() < 0) pos.back() = 1;
    for (size_t i = 1; i < pos.size(); ++i) {
        // Positions may not run backwards: 0.4 after 0.6 becomes 0.6.
        if (pos[i] >= 0) { pos[i] = std::max(pos[i], pos[i - 1]); continue; }
        size_t j = i;
        while (pos[j] < 0) ++j;
        // Spreads a run of unplaced stops evenly between its neighbours: two of them between 0 and
        // 0.9 land on 0.3 and 0.6.
        for (size_t k = i; k < j; ++k) pos[k] = pos[i - 1] + (pos[j] - pos[i - 1]) * float(k - i + 1) / float(j - i + 1);
        // The loop's increment then lands on j, which is still compared with the stop before it.
        i = j - 1;
    }
    return pos;
}

}  // namespace Detail
}  // namespace Rml
