// Painting: boxes, borders, shadows, decorators and text turned into render interface calls,
// with scissor and clip-mask clipping, transforms and filter layers.
#include <algorithm>
#include <cmath>

#include "ui/font.hpp"

namespace Rml {
namespace Detail {

namespace {

constexpr float kPi = 3.14159265f;

// Vertices and indices gathered on the CPU, so that several shapes sharing a texture can go to the
// renderer as one piece of geometry.
struct Mesh {
    Vector<Vertex> vertices;
    Vector<int> indices;
    void Quad(Vector2f a, Vector2f b, ColourbPremultiplied c, Vector2f ta = {}, Vector2f tb = {}) {
        // Indices are offset by the vertices already present, which lets quads and paths be
        // appended to the same mesh in any order. The corners run clockwise from a, the top-left
        // one, to form two triangles.
        const int base = int(vertices.size());
        vertices.push_back({{a.x, a.y}, c, {ta.x, ta.y}});
        vertices.push_back({{b.x, a.y}, c, {tb.x, ta.y}});
        vertices.push_back({{b.x, b.y}, c, {tb.x, tb.y}});
        vertices.push_back({{a.x, b.y}, c, {ta.x, tb.y}});
        for (int i : {0, 1, 2, 0, 2, 3}) indices.push_back(base + i);
    }
    bool Empty() const { return indices.empty(); }
};

// Corner radii clamped so that adjacent radii fit the sides.
void ClampRadii(float r[4], Vector2f size) {
    // One factor applies to all corners, which keeps their proportions. Radii of 80 on a box of
    // 100 by 200 need 160 along the top, so the factor is 100 / 160 and each radius becomes 50.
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

// Line segments per corner arc: one for every two pixels of radius, between 2 and 16, so a radius
// of 10 gets 5. The negated test turns NaN into 0, and large radii return before the conversion to
// int, where they might not fit.
int Segments(float r) { return !(r > 0) ? 0 : r >= 32.f ? 16 : std::clamp(int(std::ceil(r / 2.f)), 2, 16); }

// Points of a rounded rectangle, clockwise from the top-left corner. Each corner has its arc
// points; ellipse radii per corner allow the inner edge of unequal borders.
struct Corner { Vector2f centre; float rx, ry; };
// A corner with n segments adds n + 1 points, so a square one adds a single point. Passing segs
// fixes the counts; two paths built with the same counts can then be joined point by point, as
// borders and inset shadows do.
void RoundedPath(Vector2f pos, Vector2f size, const float radii[4], Vector<Vector2f>& out, const int segs[4] = nullptr) {
    const float rr[4] = {radii[0], radii[1], radii[2], radii[3]};
    const Corner corners[4] = {
        {{pos.x + rr[0], pos.y + rr[0]}, rr[0], rr[0]},
        {{pos.x + size.x - rr[1], pos.y + rr[1]}, rr[1], rr[1]},
        {{pos.x + size.x - rr[2], pos.y + size.y - rr[2]}, rr[2], rr[2]},
        {{pos.x + rr[3], pos.y + size.y - rr[3]}, rr[3], rr[3]},
    };
    for (int c = 0; c < 4; ++c) {
        const int n = segs ? segs[c] : Segments(rr[c]);
        // Corner 0 starts at half a turn, pointing left, and sweeps a quarter turn up to the top;
        // each further corner starts a quarter turn later. As y grows downwards, this runs
        // clockwise on screen.
        const float a0 = kPi * (1.f + 0.5f * float(c));
        for (int i = 0; i <= n; ++i) {
            const float a = a0 + (n ? 0.5f * kPi * float(i) / float(n) : 0);
            out.push_back({corners[c].centre.x + std::cos(a) * corners[c].rx, corners[c].centre.y + std::sin(a) * corners[c].ry});
        }
    }
}

// Fills the path as a fan of triangles around the average of its points, which suits convex
// outlines such as the rounded boxes here. With tex set, texture coordinates are pixel distances
// from tex_origin, not fractions of an image.
void FillPath(Mesh& m, const Vector<Vector2f>& path, ColourbPremultiplied colour, Vector2f tex_origin, bool tex) {
    if (path.size() < 3) return;
    Vector2f centre;
    for (const Vector2f& p : path) centre += p;
    centre = centre * (1.f / float(path.size()));
    const int base = int(m.vertices.size());
    auto tc = [&](Vector2f p) { return tex ? p - tex_origin : Vector2f(); };
    m.vertices.push_back({centre, colour, tc(centre)});
    for (const Vector2f& p : path) m.vertices.push_back({p, colour, tc(p)});
    const int n = int(path.size());
    for (int i = 0; i < n; ++i) {
        m.indices.push_back(base);
        m.indices.push_back(base + 1 + i);
        m.indices.push_back(base + 1 + (i + 1) % n);
    }
}

// Corner arrays run clockwise from the top-left. Side arrays run top, right, bottom, left, so
// index 3 is the left side and index 0 the top.
struct BoxGeometry {
    Vector2f border_pos, border_size, padding_pos, padding_size;
    float outer_r[4];
    float inner_rx[4], inner_ry[4];
};

// A negative override width selects the size from the box model. Inline elements pass the size of
// a single fragment instead.
BoxGeometry MakeBox(Vector2f origin, const BoxModel& b, const ComputedStyle& cs, Vector2f size_override = {-1, -1}) {
    BoxGeometry g;
    g.border_pos = origin;
    g.border_size = size_override.x >= 0 ? size_override : Vector2f(b.BorderWidth(), b.BorderHeight());
    const float* bw = b.border;
    g.padding_pos = origin + Vector2f(bw[3], bw[0]);
    // Borders wider than the box leave an empty padding box, not one with a negative size.
    g.padding_size = {std::max(0.f, g.border_size.x - bw[1] - bw[3]), std::max(0.f, g.border_size.y - bw[0] - bw[2])};
    // Percentage radii refer to the shorter side of the border box.
    const float base = std::min(g.border_size.x, g.border_size.y);
    for (int i = 0; i < 4; ++i) g.outer_r[i] = cs.radius[i].Resolve(base);
    ClampRadii(g.outer_r, g.border_size);
    // Inner radii: tl uses left/top widths, tr right/top, br right/bottom, bl left/bottom.
    const int hx[4] = {3, 1, 1, 3}, vy[4] = {0, 0, 2, 2};
    for (int i = 0; i < 4; ++i) {
        // The inner radius shrinks by the border on each axis separately: a radius of 10 with a
        // left border of 4 and a top border of 12 leaves 6 across and 0 down, which is a square
        // inner corner.
        g.inner_rx[i] = std::max(0.f, g.outer_r[i] - bw[hx[i]]);
        g.inner_ry[i] = std::max(0.f, g.outer_r[i] - bw[vy[i]]);
    }
    return g;
}

bool HasRadius(const BoxGeometry& g) { return g.outer_r[0] > 0 || g.outer_r[1] > 0 || g.outer_r[2] > 0 || g.outer_r[3] > 0; }

// Traces the padding edge in the same corner order as RoundedPath, so that equal segs make point i
// here the partner of point i on the outer path.
void InnerPath(const BoxGeometry& g, Vector<Vector2f>& out, const int* segs = nullptr) {
    const Vector2f p = g.padding_pos, s = g.padding_size;
    const Corner corners[4] = {
        {{p.x + g.inner_rx[0], p.y + g.inner_ry[0]}, g.inner_rx[0], g.inner_ry[0]},
        {{p.x + s.x - g.inner_rx[1], p.y + g.inner_ry[1]}, g.inner_rx[1], g.inner_ry[1]},
        {{p.x + s.x - g.inner_rx[2], p.y + s.y - g.inner_ry[2]}, g.inner_rx[2], g.inner_ry[2]},
        {{p.x + g.inner_rx[3], p.y + s.y - g.inner_ry[3]}, g.inner_rx[3], g.inner_ry[3]},
    };
    for (int c = 0; c < 4; ++c) {
        const int n = segs ? segs[c] : Segments(std::max(g.inner_rx[c], g.inner_ry[c]));
        const float a0 = kPi * (1.f + 0.5f * float(c));
        for (int i = 0; i <= n; ++i) {
            const float a = a0 + (n ? 0.5f * kPi * float(i) / float(n) : 0);
            out.push_back({corners[c].centre.x + std::cos(a) * corners[c].rx, corners[c].centre.y + std::sin(a) * corners[c].ry});
        }
    }
}

// Fills the padding box only; the background doesn't reach under the border.
void AddBackground(Mesh& m, const BoxGeometry& g, ColourbPremultiplied colour) {
    if (!HasRadius(g)) {
        m.Quad(g.padding_pos, g.padding_pos + g.padding_size, colour);
        return;
    }
    Vector<Vector2f> path;
    InnerPath(g, path);
    FillPath(m, path, colour, {}, false);
}

// Builds a ring of quads between the outer and inner outline, each in the colour of its side.
void AddBorder(Mesh& m, const BoxGeometry& g, const float bw[4], const ColourbPremultiplied colours[4]) {
    if (bw[0] <= 0 && bw[1] <= 0 && bw[2] <= 0 && bw[3] <= 0) return;
    int segs[4];
    // If any corner is round, even the square ones get a segment, so that a corner has a part for
    // each of its two sides. With no radius at all, zero segments leave four quads, one per side,
    // that meet on the diagonal from outer to inner corner.
    for (int c = 0; c < 4; ++c) segs[c] = std::max(Segments(g.outer_r[c]), 1);
    if (!HasRadius(g)) for (int& s : segs) s = 0;
    Vector<Vector2f> outer, inner;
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
            const int next = (index + 1) % n;
            int side;
            if (i == count - 1) side = c;  // straight edge after the corner
            else side = (2 * i < segs[c]) ? (c + 3) % 4 : c;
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

// Percentages refer to base and em to the font size; other units give the bare number. Callers for
// which a percentage has no meaning, such as shadows, pass a base of 0.
float Resolve(const NumericValue& v, float base, float font_size) {
    switch (v.unit) {
        case Unit::PERCENT: return v.number * base / 100.f;
        case Unit::EM: return v.number * font_size;
        default: return v.number;
    }
}

// The transform of an element around its origin, in context coordinates.
Matrix4f LocalTransform(const ElementState& st) {
    const ComputedStyle& cs = st.style;
    const Vector2f size{st.box.BorderWidth(), st.box.BorderHeight()};
    const Vector2f origin = st.absolute + Vector2f(cs.transform_origin_x.Resolve(size.x), cs.transform_origin_y.Resolve(size.y));
    Matrix4f m = Matrix4f::Translate(origin.x, origin.y);
    // The operations are multiplied on the right, so the last one listed acts on a point first.
    // The translations before and after the loop move the origin to zero and back. The list is
    // dereferenced without a test; Paint calls this only when it exists.
    for (const TransformOp& op : *cs.transforms) {
        const float fs = cs.font_size;
        switch (op.kind) {
            case TransformOp::Translate:
                // Percentages refer to the border box: 50% on a box 200 wide moves it by 100. A
                // missing second value means no vertical move, whereas a scale with one value
                // applies it to both axes.
                m = m * Matrix4f::Translate(Resolve(op.v[0], size.x, fs), op.count > 1 ? Resolve(op.v[1], size.y, fs) : 0);
                break;
            case TransformOp::TranslateX: m = m * Matrix4f::Translate(Resolve(op.v[0], size.x, fs), 0); break;
            case TransformOp::TranslateY: m = m * Matrix4f::Translate(0, Resolve(op.v[0], size.y, fs)); break;
            case TransformOp::Scale: m = m * Matrix4f::Scale(op.v[0].number, op.count > 1 ? op.v[1].number : op.v[0].number); break;
            case TransformOp::ScaleX: m = m * Matrix4f::Scale(op.v[0].number, 1); break;
            case TransformOp::ScaleY: m = m * Matrix4f::Scale(1, op.v[0].number); break;
            case TransformOp::Rotate: m = m * Matrix4f::RotateZ(op.v[0].number); break;
            case TransformOp::Skew: m = m * Matrix4f::Skew(op.v[0].number, op.count > 1 ? op.v[1].number : 0); break;
            case TransformOp::SkewX: m = m * Matrix4f::Skew(op.v[0].number, 0); break;
            case TransformOp::SkewY: m = m * Matrix4f::Skew(0, op.v[0].number); break;
            case TransformOp::Matrix: {
                Matrix4f t;
                t(0, 0) = op.v[0].number; t(1, 0) = op.v[1].number; t(0, 1) = op.v[2].number;
                t(1, 1) = op.v[3].number; t(0, 3) = op.v[4].number; t(1, 3) = op.v[5].number;
                m = m * t;
                break;
            }
        }
    }
    return m * Matrix4f::Translate(-origin.x, -origin.y);
}

// Turns the stops into fractions of the gradient's length, with -1 standing for a position still
// to be filled in. There must be at least one stop, since the first and last are read directly.
Vector<float> StopPositions(const Vector<GradientStop>& stops, float length, float font_size) {
    Vector<float> pos(stops.size(), -1);
    for (size_t i = 0; i < stops.size(); ++i)
        if (stops[i].has_position)
            pos[i] = stops[i].position.unit == Unit::PERCENT ? stops[i].position.number / 100.f
                                                             : (length > 0 ? Resolve(stops[i].position, 0, font_size) / length : 0);
    if (pos.front() < 0) pos.front() = 0;
    if (pos.back() < 0) pos.back() = 1;
    for (size_t i = 1; i < pos.size(); ++i) {
        // A stop can't lie before the previous one: 0.5 followed by 0.2 becomes 0.5 and 0.5.
        if (pos[i] >= 0) { pos[i] = std::max(pos[i], pos[i - 1]); continue; }
        size_t j = i;
        while (pos[j] < 0) ++j;
        // Unset stops are spaced evenly between their set neighbours: 0, unset, unset, 0.9 gives
        // 0, 0.3, 0.6, 0.9. The search for j ends in time because the last position was filled in
        // above.
        for (size_t k = i; k < j; ++k) pos[k] = pos[i - 1] + (pos[j] - pos[i - 1]) * float(k - i + 1) / float(j - i + 1);
        i = j - 1;
    }
    return pos;
}

}  // namespace

// ---------------------------------------------------------------------------------------------

namespace {

// Walks the element tree and issues the draw calls. Clips, transform and target layer are kept
// here next to what the renderer was last told, so that only changes are sent. Paint changes this
// state on the way down and puts it back on the way up; Finish has to come last to undo what
// remains in the renderer.
class Painter {
public:
    Painter(RenderInterface* ri, Vector2i viewport) : ri_(ri), viewport_(viewport) {}
    void Paint(Element* e);
    void Finish() {
        clips_.clear();
        ApplyClip();
        if (transform_set_) ri_->SetTransform(nullptr);
    }

private:
    // Either a screen rectangle, applied as scissor, or a mask shape together with the position
    // and transform in force when it was made. Only one kind is filled in, as told by mask.
    struct Clip {
        bool mask = false;
        Rectanglei rect;
        CompiledGeometryHandle geometry = 0;
        Vector2f translation;
        bool has_transform = false;
        Matrix4f transform;
    };
    void BuildGeometry(Element* e);
    void PaintOwn(Element* e);
    struct Clip;
    Clip PaddingClip(Element* e);
    void PaintChildren(Element* e);
    void PaintHoisted(Element* root, Element* e);
    void ApplyClip();
    void SetTransform(bool has, const Matrix4f& m);
    Rectanglei Region(Vector2f pos, Vector2f size) const;
    Rectanglei CurrentScissor() const;
    void ApplyScissorOverride(const Rectanglei& r);

    RenderInterface* ri_;
    Vector2i viewport_;
    // The clips in force, outermost first. The scissor and mask members below describe what the
    // renderer has been told, which can lag behind this list until ApplyClip runs.
    Vector<Clip> clips_;
    bool scissor_on_ = false;
    Rectanglei scissor_applied_;
    size_t masks_applied_ = 0;
    bool mask_on_ = false;
    bool has_transform_ = false;
    // Stays true once a transform call has been made, so Finish knows whether it has something to
    // reset.
    bool transform_set_ = false;
    Matrix4f transform_;
    // The layer now being drawn into; filters make it a pushed layer for the length of an element.
    LayerHandle layer_ = 0;
};

// Clamped in floating point first: huge, infinite or NaN coordinates must not reach an int.
static int PixelIn(float v, int lo, int hi) {
    // Written as a negation so that NaN, which fails every comparison, ends up at the lower bound.
    if (!(v > float(lo))) return lo;
    if (v >= float(hi)) return hi;
    return int(v);
}

Rectanglei Painter::Region(Vector2f pos, Vector2f size) const {
    Rectanglei r;
    r.p0.x = PixelIn(std::floor(pos.x), 0, viewport_.x);
    r.p0.y = PixelIn(std::floor(pos.y), 0, viewport_.y);
    r.p1.x = PixelIn(std::ceil(pos.x + size.x), r.p0.x, viewport_.x);
    r.p1.y = PixelIn(std::ceil(pos.y + size.y), r.p0.y, viewport_.y);
    return r;
}

// Intersects the rectangle clips with the viewport and leaves the masks to ApplyClip. Without any
// rectangle the result is an invalid one, which means no scissor, as opposed to an empty one,
// which hides everything.
Rectanglei Painter::CurrentScissor() const {
    Rectanglei r({0, 0}, viewport_);
    bool any = false;
    for (const Clip& c : clips_) {
        if (c.mask) continue;
        any = true;
        r.p0.x = std::max(r.p0.x, c.rect.p0.x);
        r.p0.y = std::max(r.p0.y, c.rect.p0.y);
        r.p1.x = std::max(r.p0.x, std::min(r.p1.x, c.rect.p1.x));
        r.p1.y = std::max(r.p0.y, std::min(r.p1.y, c.rect.p1.y));
    }
    return any ? r : Rectanglei::MakeInvalid();
}

// Sets a scissor that clips_ knows nothing about. The caller has to run ApplyClip afterwards to
// bring back the regular one.
void Painter::ApplyScissorOverride(const Rectanglei& r) {
    if (!scissor_on_ || scissor_applied_ != r) {
        ri_->EnableScissorRegion(true);
        ri_->SetScissorRegion(r);
        scissor_on_ = true;
        scissor_applied_ = r;
    }
}

// Brings the renderer's scissor and clip mask in line with clips_. It has to follow each push or
// pop before anything is drawn.
void Painter::ApplyClip() {
    const Rectanglei s = CurrentScissor();
    if (s.Valid()) {
        ApplyScissorOverride(s);
    } else if (scissor_on_) {
        ri_->EnableScissorRegion(false);
        scissor_on_ = false;
    }
    size_t masks = 0;
    for (const Clip& c : clips_) masks += c.mask ? 1 : 0;
    // Masks are compared by number only. Swapping one mask for another between two calls would go
    // unnoticed, which is why callers apply after the pop as well as after the push.
    if (masks == masks_applied_ && mask_on_ == (masks > 0)) return;
    if (masks == 0) {
        if (mask_on_) ri_->EnableClipMask(false);
        mask_on_ = false;
        masks_applied_ = 0;
        return;
    }
    if (!mask_on_) ri_->EnableClipMask(true);
    mask_on_ = true;
    const bool had = has_transform_;
    const Matrix4f saved = transform_;
    bool first = true;
    // An intersection can't be taken back, so after a pop the remaining masks are drawn anew: the
    // first replaces the old content and the others narrow it. Each is drawn under the transform
    // it was made with, and the current one is restored afterwards.
    for (const Clip& c : clips_) {
        if (!c.mask) continue;
        SetTransform(c.has_transform, c.transform);
        ri_->RenderToClipMask(first ? ClipMaskOperation::Set : ClipMaskOperation::Intersect, c.geometry, c.translation);
        first = false;
    }
    SetTransform(had, saved);
    masks_applied_ = masks;
}

void Painter::SetTransform(bool has, const Matrix4f& m) {
    if (has == has_transform_ && (!has || m == transform_)) return;
    has_transform_ = has;
    transform_ = m;
    // The renderer gets a pointer to the member, not to the argument, which may be a temporary.
    ri_->SetTransform(has ? &transform_ : nullptr);
    transform_set_ = true;
}

// Fills the element's geometry cache, which PaintOwn then draws in the order of its items. A
// rebuild happens when there is no valid cache, the element was marked dirty or the font engine's
// version has changed. Positions are relative to the element, so moving it needs no rebuild.
void Painter::BuildGeometry(Element* e) {
    ElementState& st = S(e);
    GeometryCache& cache = st.geometry;
    const uint64_t version = FontEngine::Get().Version();
    if (cache.valid && !st.geometry_dirty && cache.font_version == version) return;
    ReleaseElementGeometry(e, ri_, false);
    cache.font_version = version;
    const ComputedStyle& cs = st.style;
    // Compiles a mesh into a cache item and tells whether there was anything to add. Callers
    // attach a filter or shader to the last item only on true; otherwise they would change an
    // earlier item.
    auto push = [&](Mesh& m, TextureHandle tex) {
        if (m.Empty()) return false;
        GeometryCache::Item it;
        it.geometry = ri_->CompileGeometry(Span<const Vertex>(m.vertices.data(), m.vertices.size()),
                                           Span<const int>(m.indices.data(), m.indices.size()));
        it.texture = tex;
        cache.items.push_back(it);
        return true;
    };

    if (st.is_text) {
        FontInstance* font = st.font;
        if (font && !st.text_fragments.empty()) {
            const ColourbPremultiplied colour = ToPremultiplied(cs.color);
            // One mesh per atlas page, since a draw call takes a single texture.
            std::map<int, Mesh> pages;
            Mesh deco;
            for (const TextFragment& f : st.text_fragments) {
                float pen = f.position.x;
                const float baseline = f.position.y + f.baseline;
                const Glyph* prev = nullptr;
                size_t i = 0;
                char32_t cp;
                while (NextCodepoint(f.text, i, cp)) {
                    const Glyph& g = font->GetGlyph(cp);
                    // Kerning and letter spacing go between two glyphs, so nothing is added before
                    // the first one.
                    if (prev) pen += font->Kerning(*prev, g) + cs.letter_spacing;
                    if (g.page >= 0) {
                        const float inv = 1.f / float(AtlasPage::kSize);
                        // The pen is rounded only for drawing and keeps its exact value, so
                        // rounding errors don't add up along the line. A glyph without a page
                        // draws nothing but still advances the pen.
                        const Vector2f a{std::round(pen) + float(g.left), baseline - float(g.top)};
                        pages[g.page].Quad(a, a + Vector2f(float(g.width), float(g.height)), colour,
                                           {float(g.atlas_x) * inv, float(g.atlas_y) * inv},
                                           {float(g.atlas_x + g.width) * inv, float(g.atlas_y + g.height) * inv});
                    }
                    pen += g.advance;
                    prev = &g;
                }
                if (cs.text_decoration != TextDecoration::None) {
                    const float t = font->UnderlineThickness();
                    float y = baseline + font->UnderlinePosition();
                    if (cs.text_decoration == TextDecoration::Overline) y = baseline - font->Ascent();
                    else if (cs.text_decoration == TextDecoration::LineThrough) y = baseline - font->Ascent() * 0.35f;
                    deco.Quad({f.position.x, y - t / 2}, {f.position.x + f.width, y + t / 2}, colour);
                }
            }
            for (auto& [page, mesh] : pages) {
                const TextureHandle tex = font->PageTexture(page, ri_);
                if (!tex) continue;  // without its atlas the text would draw as solid boxes
                if (push(mesh, tex)) cache.items.back().is_text = true;
            }
            push(deco, 0);
        }
        cache.valid = true;
        st.geometry_dirty = false;
        return;
    }

    const bool is_inline = cs.display == Display::Inline;
    Vector<std::pair<Vector2f, Vector2f>> boxes;  // border boxes relative to the origin
    // An inline element broken over several lines has one box per fragment, and each gets its own
    // background, shadows and border. Any other element has exactly one box.
    if (is_inline) for (const InlineFragment& f : st.inline_fragments) boxes.push_back({f.position, f.size});
    else boxes.push_back({Vector2f(), Vector2f(st.box.BorderWidth(), st.box.BorderHeight())});

    for (const auto& [pos, size] : boxes) {
        const BoxGeometry g = MakeBox(pos, st.box, cs, size);
        // Outer box shadows, last one lowest.
        if (cs.box_shadows) {
            for (auto it = cs.box_shadows->rbegin(); it != cs.box_shadows->rend(); ++it) {
                const ShadowOp& s = *it;
                if (s.inset) continue;
                const float spread = Resolve(s.spread, 0, cs.font_size), blur = std::max(0.f, Resolve(s.blur, 0, cs.font_size));
                const Vector2f off{Resolve(s.x, 0, cs.font_size), Resolve(s.y, 0, cs.font_size)};
                float r[4];
                // Square corners stay square however large the spread is; only round ones grow
                // with it.
                for (int k = 0; k < 4; ++k) r[k] = g.outer_r[k] > 0 ? std::max(0.f, g.outer_r[k] + spread) : 0;
                const Vector2f sp = g.border_pos + off - Vector2f(spread, spread);
                const Vector2f ss = g.border_size + Vector2f(2 * spread, 2 * spread);
                if (ss.x <= 0 || ss.y <= 0) continue;
                Mesh m;
                Vector<Vector2f> path;
                RoundedPath(sp, ss, r, path);
                FillPath(m, path, ToPremultiplied(s.colour), {}, false);
                if (push(m, 0) && blur > 0) {
                    GeometryCache::Item& item = cache.items.back();
                    Dictionary d;
                    // The blur length is twice the sigma, and the region grows by three sigmas a
                    // side: a blur of 8 gives a sigma of 4 and 12 extra pixels on each side.
                    d["sigma"] = Variant(blur / 2.f);
                    item.blur = ri_->CompileFilter("blur", d);
                    item.region_pos = sp - Vector2f(blur * 1.5f, blur * 1.5f);
                    item.region_size = ss + Vector2f(blur * 3, blur * 3);
                }
            }
        }
        if (cs.background_color.alpha > 0) {
            Mesh m;
            AddBackground(m, g, ToPremultiplied(cs.background_color));
            push(m, 0);
        }
        // An <img> draws its image over its content box.
        if (st.tag == "img" && !is_inline) {
            auto src = st.attributes.find("src");
            if (src != st.attributes.end()) {
                Vector2i dims;
                const String base = st.document ? S(st.document).source_url : String();
                const TextureHandle tex = GetImageTexture(JoinPath(base, src->second.Get<String>()), dims);
                const Vector2f at = g.padding_pos + Vector2f(st.box.padding[3], st.box.padding[0]);
                if (tex && st.box.content.x > 0 && st.box.content.y > 0) {
                    Mesh m;
                    m.Quad(at, at + st.box.content, ToPremultiplied(cs.image_color), {0, 0}, {1, 1});
                    push(m, tex);
                }
            }
        }
        // Decorators paint over the background, inside the padding box.
        if (cs.decorators && !is_inline) {
            for (const DecoratorOp& d : *cs.decorators) {
                const Vector2f ps = g.padding_size;
                if (ps.x <= 0 || ps.y <= 0) continue;
                Mesh m;
                Vector<Vector2f> path;
                if (HasRadius(g)) InnerPath(g, path);
                else path = {g.padding_pos, {g.padding_pos.x + ps.x, g.padding_pos.y},
                             g.padding_pos + ps, {g.padding_pos.x, g.padding_pos.y + ps.y}};
                if (d.kind == DecoratorOp::Image) {
                    Vector2i dims;
                    const TextureHandle tex = GetImageTexture(d.source, dims);
                    if (!tex || dims.x <= 0 || dims.y <= 0) continue;
                    Vector2f size = ps, at = g.padding_pos;
                    const float ax = ps.x / float(dims.x), ay = ps.y / float(dims.y);
                    if (d.fit == "contain" || d.fit == "cover") {
                        // A 100 by 50 image in a 200 by 200 box has factors of 2 and 4. "contain"
                        // takes 2 and gives 200 by 100, centred with 50 above and below; "cover"
                        // takes 4. Any other value except "scale-none" stretches the image to the
                        // box.
                        const float s = d.fit == "contain" ? std::min(ax, ay) : std::max(ax, ay);
                        size = {float(dims.x) * s, float(dims.y) * s};
                        at = g.padding_pos + (ps - size) * 0.5f;
                    } else if (d.fit == "scale-none") {
                        size = {float(dims.x), float(dims.y)};
                        at = g.padding_pos + (ps - size) * 0.5f;
                    }
                    m.Quad(at, at + size, ToPremultiplied(cs.image_color), {0, 0}, {1, 1});
                    push(m, tex);
                    continue;
                }
                // Gradients are drawn as the padding shape in white, with pixel coordinates from
                // the padding corner as texture coordinates. The points and lengths handed to the
                // shader below use the same coordinates.
                FillPath(m, path, ColourbPremultiplied{255, 255, 255, 255}, g.padding_pos, true);
                Dictionary params;
                ColorStopList stops;
                float length = 1;
                String name;
                if (d.kind == DecoratorOp::LinearGradient) {
                    float angle = d.angle;
                    if (d.radius_x.unit == Unit::X) {
                        // Here radius_x and radius_y serve as a direction towards a corner. Each
                        // is multiplied by the opposite side, so that the middle colour runs
                        // through the other two corners: for 200 by 100 and direction (1, -1) the
                        // angle is atan2(100, 200), about 27 degrees.
                        const float dx = d.radius_x.number * ps.y, dy = d.radius_y.number * ps.x;
                        angle = std::atan2(dx, -dy);
                    }
                    const Vector2f dir{std::sin(angle), -std::cos(angle)};
                    // The box's extent along the gradient direction, so that the first and last
                    // colours just reach its corners. Angle 0 in a box of 200 by 100 gives a
                    // length of 100, from the middle of the bottom edge to the middle of the top.
                    length = std::fabs(ps.x * dir.x) + std::fabs(ps.y * dir.y);
                    const Vector2f c = ps * 0.5f;
                    params["angle"] = Variant(angle);
                    params["p0"] = Variant(c - dir * (length / 2));
                    params["p1"] = Variant(c + dir * (length / 2));
                    params["length"] = Variant(length);
                    name = "linear-gradient";
                } else if (d.kind == DecoratorOp::RadialGradient) {
                    const Vector2f c{Resolve(d.pos_x, ps.x, cs.font_size), Resolve(d.pos_y, ps.y, cs.font_size)};
                    Vector2f radius;
                    if (d.radius_x.unit != Unit::UNKNOWN && d.radius_x.unit != Unit::X) {
                        radius = {Resolve(d.radius_x, ps.x, cs.font_size), Resolve(d.radius_y, ps.y, cs.font_size)};
                    } else {
                        // Without given radii the gradient reaches the farthest corner. A circle
                        // takes the distance to it; an ellipse takes the farthest sides times the
                        // square root of 2, which makes it pass through that corner.
                        const float fx = std::max(c.x, ps.x - c.x), fy = std::max(c.y, ps.y - c.y);
                        if (d.circle) radius.x = radius.y = std::sqrt(fx * fx + fy * fy);
                        else radius = {fx * 1.41421356f, fy * 1.41421356f};
                    }
                    // Keeps the radii above zero, as positions along the gradient are divided by
                    // them.
                    radius.x = std::max(radius.x, 0.001f);
                    radius.y = std::max(radius.y, 0.001f);
                    length = radius.x;
                    params["center"] = Variant(c);
                    params["radius"] = Variant(radius);
                    name = "radial-gradient";
                } else {
                    const Vector2f c{Resolve(d.pos_x, ps.x, cs.font_size), Resolve(d.pos_y, ps.y, cs.font_size)};
                    params["center"] = Variant(c);
                    params["angle"] = Variant(d.angle - kPi / 2);
                    name = "conic-gradient";
                }
                const Vector<float> pos = StopPositions(d.stops, length, cs.font_size);
                for (size_t k = 0; k < d.stops.size(); ++k)
                    stops.push_back({ToPremultiplied(d.stops[k].colour), {pos[k], Unit::NUMBER}});
                params["repeating"] = Variant(d.repeating);
                params["color_stop_list"] = Variant(stops);
                const CompiledShaderHandle shader = ri_->CompileShader(name, params);
                if (!shader) continue;
                // The cache item owns the shader from here on, and ReleaseElementGeometry frees
                // it. If no item was added, nobody else would, so it is released at once.
                if (push(m, 0)) cache.items.back().shader = shader;
                else ri_->ReleaseShader(shader);
            }
        }
        // Inset shadows: a frame around a hole, clipped to the padding box when drawn.
        if (cs.box_shadows && !is_inline && g.padding_size.x > 0 && g.padding_size.y > 0) {
            for (auto it = cs.box_shadows->rbegin(); it != cs.box_shadows->rend(); ++it) {
                const ShadowOp& s = *it;
                if (!s.inset) continue;
                const float spread = Resolve(s.spread, 0, cs.font_size), blur = std::max(0.f, Resolve(s.blur, 0, cs.font_size));
                const Vector2f off{Resolve(s.x, 0, cs.font_size), Resolve(s.y, 0, cs.font_size)};
                const Vector2f hole_pos = g.padding_pos + off + Vector2f(spread, spread);
                const Vector2f hole_size{std::max(0.f, g.padding_size.x - 2 * spread), std::max(0.f, g.padding_size.y - 2 * spread)};
                float hr[4], zero[4] = {0, 0, 0, 0};
                int segs[4];
                for (int k = 0; k < 4; ++k) {
                    // The counts are taken before the radii are clamped and are handed to both
                    // paths, as the two must have equally many points. The outer rectangle has no
                    // radii, so its corner points simply repeat.
                    hr[k] = std::max(0.f, std::max(g.inner_rx[k], g.inner_ry[k]) - spread);
                    segs[k] = Segments(hr[k]);
                }
                ClampRadii(hr, hole_size);
                // Puts the frame's outer rim far enough outside the padding box that neither
                // offset, spread nor blur can bring it into view. An offset of (2, 3), no spread
                // and a blur of 4 give 2 + 3 + 6 + 1 = 12.
                const float margin = std::fabs(off.x) + std::fabs(off.y) + std::fabs(spread) + blur * 1.5f + 1;
                Vector<Vector2f> outer, hole;
                RoundedPath(g.padding_pos - Vector2f(margin, margin), g.padding_size + Vector2f(2 * margin, 2 * margin), zero, outer, segs);
                RoundedPath(hole_pos, hole_size, hr, hole, segs);
                Mesh m;
                const ColourbPremultiplied col = ToPremultiplied(s.colour);
                const int n = int(outer.size());
                for (int k = 0; k < n; ++k) {
                    const int next = (k + 1) % n, base = int(m.vertices.size());
                    m.vertices.push_back({outer[size_t(k)], col, {}});
                    m.vertices.push_back({outer[size_t(next)], col, {}});
                    m.vertices.push_back({hole[size_t(next)], col, {}});
                    m.vertices.push_back({hole[size_t(k)], col, {}});
                    for (int q : {0, 1, 2, 0, 2, 3}) m.indices.push_back(base + q);
                }
                if (!push(m, 0)) continue;
                GeometryCache::Item& item = cache.items.back();
                item.inset = true;
                item.region_pos = g.padding_pos;
                item.region_size = g.padding_size;
                if (blur > 0) {
                    Dictionary d;
                    d["sigma"] = Variant(blur / 2.f);
                    item.blur = ri_->CompileFilter("blur", d);
                }
            }
        }
        ColourbPremultiplied colours[4];
        for (int k = 0; k < 4; ++k) colours[k] = ToPremultiplied(cs.border_colour[k]);
        Mesh border;
        // Added last, so the border lies on top of the background, decorators and inset shadows.
        AddBorder(border, g, st.box.border, colours);
        push(border, 0);
    }
    cache.valid = true;
    st.geometry_dirty = false;
}


// Union of the border boxes of the visible descendants (transforms not applied).
void InkBounds(Element* e, Vector2f& lo, Vector2f& hi) {
    // lo and hi must already hold a box, since they are only widened here. A child that clips its
    // overflow stands for its whole subtree, so the walk doesn't go deeper there.
    for (auto& c : S(e).children) {
        const ElementState& cs = S(c.get());
        if (cs.style.display == Display::None || !cs.has_layout) continue;
        const Vector2f size{cs.box.BorderWidth(), cs.box.BorderHeight()};
        lo = {std::min(lo.x, cs.absolute.x), std::min(lo.y, cs.absolute.y)};
        hi = {std::max(hi.x, cs.absolute.x + size.x), std::max(hi.y, cs.absolute.y + size.y)};
        if (cs.style.overflow_x == Overflow::Visible && cs.style.overflow_y == Overflow::Visible) InkBounds(c.get(), lo, hi);
    }
}

// A plain box becomes a scissor rectangle. Rounded corners or a transform need a mask, because a
// scissor is an upright rectangle in screen pixels.
Painter::Clip Painter::PaddingClip(Element* e) {
    ElementState& st = S(e);
    const BoxGeometry g = MakeBox(Vector2f(), st.box, st.style);
    Clip c;
    if (HasRadius(g) || has_transform_) {
        // Compiled on first use and kept until ReleaseElementGeometry frees it. The shape is
        // relative to the element, so the position goes into the translation.
        if (!st.geometry.clip) {
            Mesh m;
            Vector<Vector2f> path;
            InnerPath(g, path);
            FillPath(m, path, ColourbPremultiplied{255, 255, 255, 255}, {}, false);
            st.geometry.clip = ri_->CompileGeometry(Span<const Vertex>(m.vertices.data(), m.vertices.size()),
                                                    Span<const int>(m.indices.data(), m.indices.size()));
        }
        c.mask = true;
        c.geometry = st.geometry.clip;
        c.translation = st.absolute;
        c.has_transform = has_transform_;
        c.transform = transform_;
    } else {
        c.rect = Region(st.absolute + g.padding_pos, g.padding_size);
    }
    return c;
}

// Draws the cached items, so BuildGeometry has to run first.
void Painter::PaintOwn(Element* e) {
    ElementState& st = S(e);
    for (const GeometryCache::Item& it : st.geometry.items) {
        if (it.inset) {
            // The frame of an inset shadow reaches far outside the element; the clip leaves only
            // what falls into the padding box.
            clips_.push_back(PaddingClip(e));
            ApplyClip();
        }
        if (it.shader) {
            ri_->RenderShader(it.shader, it.geometry, st.absolute, 0);
        } else if (it.blur) {
            // Blurred shadow: draw into a layer and composite it back through the blur filter.
            const Rectanglei outer = CurrentScissor();
            // Under a transform the region on screen isn't worked out, so the whole viewport is
            // used.
            Rectanglei r = has_transform_ ? Region({0, 0}, {float(viewport_.x), float(viewport_.y)})
                                          : Region(st.absolute + it.region_pos, it.region_size);
            if (outer.Valid()) {
                r.p0.x = std::max(r.p0.x, outer.p0.x); r.p0.y = std::max(r.p0.y, outer.p0.y);
                r.p1.x = std::max(r.p0.x, std::min(r.p1.x, outer.p1.x)); r.p1.y = std::max(r.p0.y, std::min(r.p1.y, outer.p1.y));
            }
            if (r.Width() > 0 && r.Height() > 0) {
                ApplyScissorOverride(r);
                // The scissor is set before the push, so that drawing and filtering stay within
                // the region. The plain ApplyClip at the end replaces this scissor with the
                // regular one.
                const LayerHandle shadow = ri_->PushLayer();
                ri_->RenderGeometry(it.geometry, st.absolute, 0);
                const CompiledFilterHandle filters[1] = {it.blur};
                ri_->CompositeLayers(shadow, layer_, BlendMode::Blend, Span<const CompiledFilterHandle>(filters, 1));
                ri_->PopLayer();
                ApplyClip();
            }
        } else {
            ri_->RenderGeometry(it.geometry, st.absolute, it.texture);
        }
        if (it.inset) {
            clips_.pop_back();
            ApplyClip();
        }
    }
}

bool IsPositioned(const ElementState& st) { return !st.is_text && st.style.position != Position::Static; }

// Such an element sorts its positioned descendants itself, so none of them can move above or below
// it on their own. A positioned element with an automatic z-index doesn't count, but opacity,
// filters and transforms count even without positioning.
bool CreatesStackingContext(const ElementState& st) {
    const ComputedStyle& cs = st.style;
    if (st.is_text) return false;
    return st.is_document || (cs.position != Position::Static && !cs.z_auto) || cs.opacity < 1 ||
           (cs.filters && !cs.filters->empty()) || (cs.backdrop_filters && !cs.backdrop_filters->empty()) ||
           (cs.transforms && !cs.transforms->empty());
}

bool Clips(const ComputedStyle& cs) { return cs.overflow_x != Overflow::Visible || cs.overflow_y != Overflow::Visible; }

// Positioned descendants that belong to the stacking context of root, in tree order.
void CollectPositioned(Element* e, Vector<Element*>& out) {
    for (auto& child : S(e).children) {
        Element* c = child.get();
        const ElementState& cs = S(c);
        if (cs.is_text || cs.style.display == Display::None) continue;
        if (IsPositioned(cs)) out.push_back(c);
        // A stacking context is listed but not entered, as it paints its own descendants. Below
        // other elements the search goes on, so a positioned child of a positioned element with
        // automatic z-index lands in the same list.
        if (!CreatesStackingContext(cs)) CollectPositioned(c, out);
    }
}

// In-flow children; positioned ones are painted by their stacking context.
void Painter::PaintChildren(Element* e) {
    for (auto& child : S(e).children)
        if (!IsPositioned(S(child.get()))) Paint(child.get());
}

// A positioned element painted out of tree order keeps the clips of the ancestors between it
// and its stacking context.
void Painter::PaintHoisted(Element* root, Element* e) {
    Vector<Element*> clippers;
    const bool fixed = S(e).style.position == Position::Fixed;
    // Elements between e and root are no stacking contexts and so have no transform; the current
    // transform thus fits their clips as well. The clip of root itself is left to the caller. A
    // fixed element takes none of them.
    for (Element* a = S(e).parent; a && !fixed; a = S(a).parent) {
        if (a != root && Clips(S(a).style)) clippers.push_back(a);
        if (a == root) break;
    }
    const size_t depth = clips_.size();
    // The list was gathered from the inside out, so it is pushed in reverse to keep clips_ ordered
    // from the outermost.
    for (auto it = clippers.rbegin(); it != clippers.rend(); ++it) clips_.push_back(PaddingClip(*it));
    if (!clippers.empty()) ApplyClip();
    Paint(e);
    if (clips_.size() != depth) {
        clips_.resize(depth);
        ApplyClip();
    }
}

// Paints an element and its subtree in this order: backdrop filters, own boxes, positioned
// descendants with negative z-index, in-flow children, remaining positioned descendants. Filters
// and opacity wrap all but the backdrop in a layer. Transform, clips and layer are the same on
// return as on entry, which callers rely on.
void Painter::Paint(Element* e) {
    ElementState& st = S(e);
    const ComputedStyle& cs = st.style;
    if (cs.display == Display::None || !st.has_layout) return;

    const bool had_transform = has_transform_;
    const Matrix4f saved_transform = transform_;
    if (cs.transforms && !cs.transforms->empty() && !st.is_text) {
        const Matrix4f local = LocalTransform(st);
        // The element's own transform applies inside the one inherited from its ancestors.
        SetTransform(true, had_transform ? saved_transform * local : local);
    }

    const Vector2f border_size{st.box.BorderWidth(), st.box.BorderHeight()};
    if (cs.opacity <= 0) {  // fully transparent: nothing of the element or its content shows
        SetTransform(had_transform, saved_transform);
        return;
    }
    // Filters and opacity render the element into a layer.
    Vector<CompiledFilterHandle> filters;
    // How far filters spread the image beyond the element. A blur is taken to fade out after three
    // sigmas; a drop shadow adds its larger offset to that.
    float extent = 0;
    if (!st.is_text) {
        if (cs.filters)
            for (const FilterOp& f : *cs.filters) {
                Dictionary d;
                if (f.name == "blur") {
                    const float sigma = f.value.number;
                    d["sigma"] = Variant(sigma);
                    extent = std::max(extent, sigma * 3);
                } else if (f.name == "drop-shadow") {
                    const float sigma = f.blur.number / 2.f;
                    d["sigma"] = Variant(sigma);
                    d["color"] = Variant(f.colour);
                    d["offset"] = Variant(Vector2f(f.offset_x.number, f.offset_y.number));
                    extent = std::max(extent, sigma * 3 + std::max(std::fabs(f.offset_x.number), std::fabs(f.offset_y.number)));
                } else {
                    d["value"] = Variant(f.value.number);
                }
                if (const CompiledFilterHandle h = ri_->CompileFilter(f.name, d)) filters.push_back(h);
            }
        if (cs.opacity < 1) {
            Dictionary d;
            d["value"] = Variant(cs.opacity);
            // Added after the element's own filters, so it ends the list. Filters compiled here
            // live for one paint only and are released below, unlike those in the geometry cache.
            if (const CompiledFilterHandle h = ri_->CompileFilter("opacity", d)) filters.push_back(h);
        }
    }

    // Backdrop filters: filter what lies behind the element, inside its border box.
    if (!st.is_text && cs.backdrop_filters && cs.visibility == Visibility::Visible) {
        Vector<CompiledFilterHandle> backdrop;
        for (const FilterOp& f : *cs.backdrop_filters) {
            Dictionary d;
            if (f.name == "blur") d["sigma"] = Variant(f.value.number);
            else if (f.name == "drop-shadow") {
                d["sigma"] = Variant(f.blur.number / 2.f);
                d["color"] = Variant(f.colour);
                d["offset"] = Variant(Vector2f(f.offset_x.number, f.offset_y.number));
            } else d["value"] = Variant(f.value.number);
            if (const CompiledFilterHandle h = ri_->CompileFilter(f.name, d)) backdrop.push_back(h);
        }
        if (!backdrop.empty()) {
            const Rectanglei r = Region(st.absolute, border_size);
            if (r.Width() > 0 && r.Height() > 0) {
                ApplyScissorOverride(r);
                const LayerHandle copy = ri_->PushLayer();
                // The background is filtered into a second layer and then copied back unfiltered.
                // The scissor confines both steps to the border box, so the rest of the layer
                // keeps its content.
                ri_->CompositeLayers(layer_, copy, BlendMode::Replace,
                                     Span<const CompiledFilterHandle>(backdrop.data(), backdrop.size()));
                ri_->CompositeLayers(copy, layer_, BlendMode::Replace, Span<const CompiledFilterHandle>());
                ri_->PopLayer();
                ApplyClip();
            }
            for (CompiledFilterHandle h : backdrop) ri_->ReleaseFilter(h);
        }
    }

    const LayerHandle outer_layer = layer_;
    if (!filters.empty()) {
        // InkBounds measures border boxes, which leave out box shadows, so their reach is added.
        // An offset of (0, 4) with a blur of 8 reaches 4 + 12 = 16; with a blur filter of sigma 2
        // the window grows by 16 + 6 = 22.
        float shadow_extent = 0;
        if (cs.box_shadows)
            for (const ShadowOp& s : *cs.box_shadows)
                shadow_extent = std::max(shadow_extent, std::fabs(s.x.number) + std::fabs(s.y.number) + s.blur.number * 1.5f + s.spread.number);
        const float grow = extent + shadow_extent;
        // The filter window: a scissor around the ink of the element and its descendants while
        // they are drawn into the layer.
        Vector2f lo = st.absolute, hi = st.absolute + border_size;
        InkBounds(e, lo, hi);
        Clip window;
        window.rect = has_transform_ ? Region({0, 0}, {float(viewport_.x), float(viewport_.y)})
                                     : Region(lo - Vector2f(grow, grow), hi - lo + Vector2f(2 * grow, 2 * grow));
        clips_.push_back(window);
        ApplyClip();
        layer_ = ri_->PushLayer();
    }

    // This must come before PaddingClip is called for this element, since a rebuild frees the
    // cached clip shape. A hidden element skips only its own drawing; its children are still
    // visited because they can be visible themselves.
    BuildGeometry(e);
    if (cs.visibility == Visibility::Visible) PaintOwn(e);

    // Stacking context: positioned descendants paint by z-index around the in-flow content.
    Vector<Element*> positioned;
    const bool stacking = CreatesStackingContext(st);
    if (stacking) {
        CollectPositioned(e, positioned);
        // The stable sort keeps tree order among equal values, and an automatic z-index counts as
        // 0.
        std::stable_sort(positioned.begin(), positioned.end(), [](Element* a, Element* b) {
            const ComputedStyle &x = S(a).style, &y = S(b).style;
            return (x.z_auto ? 0 : x.z_index) < (y.z_auto ? 0 : y.z_index);
        });
    }
    // Splits the sorted list: z-indexes of -1, auto, 0 and 2 give 1, so one element goes below the
    // in-flow content and three go above it.
    size_t first_non_negative = 0;
    while (first_non_negative < positioned.size() && !S(positioned[first_non_negative]).style.z_auto &&
           S(positioned[first_non_negative]).style.z_index < 0)
        ++first_non_negative;
    const bool self_clips = !st.is_text && Clips(cs);
    // PaintHoisted leaves out the clip of the root, so it is added here for each element in turn.
    auto paint_range = [&](size_t from, size_t to) {
        for (size_t i = from; i < to; ++i) {
            // Fixed boxes are placed against the viewport and escape their ancestors' clips.
            const bool clip = self_clips && S(positioned[i]).style.position != Position::Fixed;
            if (clip) {
                clips_.push_back(PaddingClip(e));
                ApplyClip();
            }
            PaintHoisted(e, positioned[i]);
            if (clip) {
                clips_.pop_back();
                ApplyClip();
            }
        }
    };
    paint_range(0, first_non_negative);

    // Clip the children to the padding box when overflow is not visible.
    bool clipped = false;
    if (!st.is_text && (cs.overflow_x != Overflow::Visible || cs.overflow_y != Overflow::Visible)) {
        // The own boxes are already drawn at this point, so border and outer shadows aren't cut
        // off by the element's own clip.
        const Clip c = PaddingClip(e);
        clips_.push_back(c);
        clipped = true;
        ApplyClip();
    }
    PaintChildren(e);
    if (clipped) {
        clips_.pop_back();
        ApplyClip();
    }
    paint_range(first_non_negative, positioned.size());

    if (!filters.empty()) {
        // The filter window is still in force while the layer is merged into the outer one, which
        // limits the work to that area. layer_ is reset before anything else is drawn.
        ri_->CompositeLayers(layer_, outer_layer, BlendMode::Blend, Span<const CompiledFilterHandle>(filters.data(), filters.size()));
        ri_->PopLayer();
        layer_ = outer_layer;
        for (CompiledFilterHandle h : filters) ri_->ReleaseFilter(h);
        clips_.pop_back();
        ApplyClip();
    }
    // Reached on the normal way out; the early return for fully transparent elements restores the
    // transform by itself.
    SetTransform(had_transform, saved_transform);
}

}  // namespace

void RenderDocument(ElementDocument* doc, RenderInterface* ri, Vector2i viewport) {
    Painter p(ri, viewport);
    p.Paint(doc);
    p.Finish();
}

// Frees the compiled geometry, shaders and filters of an element and marks it for rebuilding at
// the next paint. Textures aren't freed here. With a null ri the handles are forgotten without
// being released.
void ReleaseElementGeometry(Element* e, RenderInterface* ri, bool recursive) {
    ElementState& st = S(e);
    if (ri) {
        for (const GeometryCache::Item& it : st.geometry.items) {
            if (it.geometry) ri->ReleaseGeometry(it.geometry);
            if (it.shader) ri->ReleaseShader(it.shader);
            if (it.blur) ri->ReleaseFilter(it.blur);
        }
    }
    if (ri && st.geometry.clip) ri->ReleaseGeometry(st.geometry.clip);
    st.geometry.clip = 0;
    st.geometry.items.clear();
    st.geometry.valid = false;
    st.geometry_dirty = true;
    if (recursive)
        for (auto& c : st.children) ReleaseElementGeometry(c.get(), ri, true);
}

}  // namespace Detail
}  // namespace Rml
