// Painting: paint order, stacking contexts, clipping, transforms and filter layers.
#include <algorithm>
#include <cmath>
#include <limits>

#include "ui/controls/scrollbar.hpp"
#include "ui/layout/layout.hpp"
#include "ui/render/painter.hpp"
#include "ui/text/font.hpp"

namespace Rml {
namespace Detail {

// Clamped in floating point first: huge, infinite or NaN coordinates must not reach an int.
static int PixelIn(float v, int lo, int hi) {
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

void Painter::ApplyScissorOverride(const Rectanglei& r) {
    if (!scissor_on_ || scissor_applied_ != r) {
        ri_->EnableScissorRegion(true);
        ri_->SetScissorRegion(r);
        scissor_on_ = true;
        scissor_applied_ = r;
    }
}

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
    ri_->SetTransform(has ? &transform_ : nullptr);
    transform_set_ = true;
}

// How far an element's box shadows and filters draw beyond its border box.
static float InkReach(const ComputedStyle& cs) {
    float reach = 0;
    if (cs.box_shadows)
        for (const ShadowOp& s : *cs.box_shadows)
            if (!s.inset)
                reach = std::max(reach, std::fabs(s.x.number) + std::fabs(s.y.number) + s.blur.number * 1.5f + s.spread.number);
    if (cs.filters)
        for (const FilterOp& f : *cs.filters) {
            if (f.name == "blur") reach += f.value.number * 3;
            else if (f.name == "drop-shadow")
                reach += f.blur.number * 1.5f + std::max(std::fabs(f.offset_x.number), std::fabs(f.offset_y.number));
        }
    return std::max(0.f, reach);
}

// Union of the ink of the visible descendants: their border boxes grown by their shadows and
// filters. False when a descendant has a transform: its ink is not bounded by its box.
static bool InkBounds(Element* e, Vector2f& lo, Vector2f& hi) {
    for (auto& c : S(e).children) {
        const ElementState& cs = S(c.get());
        if (cs.style.display == Display::None || !cs.has_layout) continue;
        if (!cs.is_text && cs.style.transforms && !cs.style.transforms->empty()) return false;
        const Vector2f size{cs.box.BorderWidth(), cs.box.BorderHeight()};
        const float r = cs.is_text ? 0.f : InkReach(cs.style);
        const Vector2f pos = AbsolutePosition(cs.owner);
        lo = {std::min(lo.x, pos.x - r), std::min(lo.y, pos.y - r)};
        hi = {std::max(hi.x, pos.x + size.x + r), std::max(hi.y, pos.y + size.y + r)};
        if (cs.style.overflow_x == Overflow::Visible && cs.style.overflow_y == Overflow::Visible && !InkBounds(c.get(), lo, hi))
            return false;
    }
    return true;
}

// The pixels that the rectangle lo..hi covers under the current (affine) transform, grown by
// `grow` pixels on the screen; the whole viewport where the corners overflow the floats.
Rectanglei Painter::TransformedRegion(Vector2f lo, Vector2f hi, float grow) const {
    Vector2f a = lo, b = hi;
    if (has_transform_) {
        const Matrix4f& m = transform_;
        a = {std::numeric_limits<float>::max(), std::numeric_limits<float>::max()};
        b = {-a.x, -a.y};
        for (const Vector2f p : {lo, Vector2f(hi.x, lo.y), Vector2f(lo.x, hi.y), hi}) {
            const Vector2f q{m(0, 0) * p.x + m(0, 1) * p.y + m(0, 3), m(1, 0) * p.x + m(1, 1) * p.y + m(1, 3)};
            a = {std::min(a.x, q.x), std::min(a.y, q.y)};
            b = {std::max(b.x, q.x), std::max(b.y, q.y)};
        }
        grow += 1;  // edges drawn with their anti-aliasing
    }
    if (!std::isfinite(a.x) || !std::isfinite(a.y) || !std::isfinite(b.x) || !std::isfinite(b.y) ||
        !std::isfinite(b.x - a.x) || !std::isfinite(b.y - a.y))
        return Region({0, 0}, {float(viewport_.x), float(viewport_.y)});
    Rectanglei r = Region(a - Vector2f(grow, grow), b - a + Vector2f(2 * grow, 2 * grow));
    if (has_transform_) {
        // On a grid from the screen's origin, as a blur's reduced passes over the whole screen see it.
        constexpr int kGrid = 16;
        r.p0 = {r.p0.x / kGrid * kGrid, r.p0.y / kGrid * kGrid};
        r.p1 = {std::min(viewport_.x, (r.p1.x + kGrid - 1) / kGrid * kGrid), std::min(viewport_.y, (r.p1.y + kGrid - 1) / kGrid * kGrid)};
    }
    return r;
}

Painter::Clip Painter::PaddingClip(Element* e) {
    ElementState& st = S(e);
    const BoxGeometry g = MakeBox(Vector2f(), st.box, st.style);
    Clip c;
    if (HasRadius(g) || has_transform_) {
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
        c.translation = AbsolutePosition(st.owner);
        c.has_transform = has_transform_;
        c.transform = transform_;
    } else {
        c.rect = Region(AbsolutePosition(st.owner) + g.padding_pos, g.padding_size);
    }
    return c;
}

void Painter::PaintOwn(Element* e) {
    ElementState& st = S(e);
    for (const GeometryCache::Item& it : st.geometry.items) {
        if (it.is_text) FontEngine::Get().Touch(st.font);
        if (it.inset) {
            clips_.push_back(PaddingClip(e));
            ApplyClip();
        }
        if (it.shader) {
            ri_->RenderShader(it.shader, it.geometry, AbsolutePosition(st.owner), 0);
        } else if (it.blur) {
            // Blurred shadow or text effect: draw into a layer and composite it back through the blur filter.
            const Rectanglei outer = CurrentScissor();
            const Vector2f pos = AbsolutePosition(st.owner) + it.region_pos;
            // The blur reaches as far on the screen as the region's margin in the element's space.
            Rectanglei r = TransformedRegion(pos, pos + it.region_size, has_transform_ ? it.blur_reach : 0.f);
            if (outer.Valid()) {
                r.p0.x = std::max(r.p0.x, outer.p0.x); r.p0.y = std::max(r.p0.y, outer.p0.y);
                r.p1.x = std::max(r.p0.x, std::min(r.p1.x, outer.p1.x)); r.p1.y = std::max(r.p0.y, std::min(r.p1.y, outer.p1.y));
            }
            if (r.Width() > 0 && r.Height() > 0) {
                ApplyScissorOverride(r);
                const LayerHandle shadow = ri_->PushLayer();
                ri_->RenderGeometry(it.geometry, AbsolutePosition(st.owner), it.texture);
                const CompiledFilterHandle filters[1] = {it.blur};
                ri_->CompositeLayers(shadow, layer_, BlendMode::Blend, Span<const CompiledFilterHandle>(filters, 1));
                ri_->PopLayer();
                ApplyClip();
            }
        } else {
            ri_->RenderGeometry(it.geometry, AbsolutePosition(st.owner), it.texture);
        }
        if (it.inset) {
            clips_.pop_back();
            ApplyClip();
        }
    }
}

// Painted by its stacking context: positioned, or given a z-index (which the dialect applies to
// every box).
static bool IsPositioned(const ElementState& st) {
    return !st.is_text && (st.style.position != Position::Static || !st.style.z_auto);
}

static bool CreatesStackingContext(const ElementState& st) {
    const ComputedStyle& cs = st.style;
    if (st.is_text) return false;
    return st.is_document || !cs.z_auto || cs.opacity < 1 ||
           (cs.filters && !cs.filters->empty()) || (cs.backdrop_filters && !cs.backdrop_filters->empty()) ||
           (cs.transforms && !cs.transforms->empty());
}

static bool Clips(const ComputedStyle& cs) { return cs.overflow_x != Overflow::Visible || cs.overflow_y != Overflow::Visible; }

// Positioned descendants that belong to the stacking context of root, in tree order.
static void CollectPositioned(Element* e, Vector<Element*>& out) {
    for (auto& child : S(e).children) {
        Element* c = child.get();
        const ElementState& cs = S(c);
        if (cs.is_text || cs.style.display == Display::None) continue;
        if (IsPositioned(cs)) out.push_back(c);
        if (!CreatesStackingContext(cs)) CollectPositioned(c, out);
    }
}

// In-flow children; positioned ones are painted by their stacking context.
void Painter::PaintChildren(Element* e) {
    // Children whose ink lies wholly outside the scissor are skipped (long scrolled lists).
    Rectanglei clip = has_transform_ ? Rectanglei::MakeInvalid() : CurrentScissor();
    if (!has_transform_ && !clip.Valid()) clip = Rectanglei({0, 0}, viewport_);  // nothing draws outside the viewport
    const ElementState& st = S(e);
    size_t first = 0, last = st.children.size();
    if (clip.Valid()) {
        const float base = AbsolutePosition(e).y - st.scroll.y;
        FlowChildrenInRange(e, float(clip.p0.y) - base, float(clip.p1.y) - base, first, last);
    }
    for (size_t i = first; i < last; ++i) {
        const ElementPtr& child = st.children[i];
        const ElementState& c = S(child.get());
        if (IsPositioned(c)) continue;
        if (!c.is_text && c.has_layout) EnsureInk(child.get());
        if (clip.Valid() && !c.is_text && !c.ink_unbounded && c.has_layout) {
            const Vector2f abs = AbsolutePosition(c.owner);
            const Vector2f lo = abs + c.ink_lo, hi = abs + c.ink_hi;
            if (hi.y < float(clip.p0.y) || lo.y > float(clip.p1.y) || hi.x < float(clip.p0.x) || lo.x > float(clip.p1.x))
                continue;
        }
        Paint(child.get());
    }
}

// A positioned element painted out of tree order keeps the clips of the ancestors between it
// and its stacking context.
// Whether ancestor a's overflow clips e: an absolutely positioned box escapes the clips of
// ancestors outside its containing-block chain (a drop-down that leaves a scrolling list).
static bool ClipsDescendant(Element* a, Element* e) {
    const ElementState& st = S(e);
    if (st.style.position == Position::Fixed) return false;
    if (st.style.position != Position::Absolute) return true;
    Element* cb = st.containing_block;
    return !cb || a == cb || a->Contains(cb);
}

void Painter::PaintHoisted(Element* root, Element* e) {
    Vector<Element*> clippers;
    const bool fixed = S(e).style.position == Position::Fixed;
    for (Element* a = S(e).parent; a && !fixed; a = S(a).parent) {
        if (a != root && Clips(S(a).style) && ClipsDescendant(a, e)) clippers.push_back(a);
        if (a == root) break;
    }
    const size_t depth = clips_.size();
    for (auto it = clippers.rbegin(); it != clippers.rend(); ++it) clips_.push_back(PaddingClip(*it));
    if (!clippers.empty()) ApplyClip();
    Paint(e);
    if (clips_.size() != depth) {
        clips_.resize(depth);
        ApplyClip();
    }
}

void Painter::Paint(Element* e) {
    ElementState& st = S(e);
    const ComputedStyle& cs = st.style;
    if (cs.display == Display::None || !st.has_layout) return;

    const bool had_transform = has_transform_;
    const Matrix4f saved_transform = transform_;
    if (cs.transforms && !cs.transforms->empty() && !st.is_text) {
        const Matrix4f local = LocalTransform(st);
        SetTransform(true, had_transform ? saved_transform * local : local);
    }

    const Vector2f border_size{st.box.BorderWidth(), st.box.BorderHeight()};
    if (cs.opacity <= 0) {  // fully transparent: nothing of the element or its content shows
        SetTransform(had_transform, saved_transform);
        return;
    }
    // Filters and opacity render the element into a layer.
    Vector<CompiledFilterHandle> filters;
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
            const Rectanglei r = Region(AbsolutePosition(st.owner), border_size);
            if (r.Width() > 0 && r.Height() > 0) {
                ApplyScissorOverride(r);
                const LayerHandle copy = ri_->PushLayer();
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
        float shadow_extent = 0;
        if (cs.box_shadows)
            for (const ShadowOp& s : *cs.box_shadows)
                shadow_extent = std::max(shadow_extent, std::fabs(s.x.number) + std::fabs(s.y.number) + s.blur.number * 1.5f + s.spread.number);
        const float grow = extent + shadow_extent;
        // The filter window: a scissor around the ink of the element and its descendants while
        // they are drawn into the layer.
        Vector2f lo = AbsolutePosition(st.owner), hi = AbsolutePosition(st.owner) + border_size;
        Clip window;
        if (!InkBounds(e, lo, hi)) {
            window.rect = Region({0, 0}, {float(viewport_.x), float(viewport_.y)});
        } else if (has_transform_) {
            // Shadows turn with the element; the filters work on the screen's pixels.
            const Vector2f s(shadow_extent, shadow_extent);
            window.rect = TransformedRegion(lo - s, hi + s, extent);
        } else {
            window.rect = Region(lo - Vector2f(grow, grow), hi - lo + Vector2f(2 * grow, 2 * grow));
        }
        clips_.push_back(window);
        ApplyClip();
        layer_ = ri_->PushLayer();
    }

    BuildGeometry(e);
    if (cs.visibility == Visibility::Visible) PaintOwn(e);

    // Stacking context: positioned descendants paint by z-index around the in-flow content.
    static const Vector<Element*> kNone;
    const bool stacking = CreatesStackingContext(st);
    if (stacking && st.stacked_epoch != StackingEpoch()) {
        st.stacked.clear();
        CollectPositioned(e, st.stacked);
        std::stable_sort(st.stacked.begin(), st.stacked.end(), [](Element* a, Element* b) {
            const ComputedStyle &x = S(a).style, &y = S(b).style;
            return (x.z_auto ? 0 : x.z_index) < (y.z_auto ? 0 : y.z_index);
        });
        st.stacked_epoch = StackingEpoch();
    }
    // A copy: painting may not change the tree, but keep the loop independent of the cache.
    const Vector<Element*> positioned = stacking ? st.stacked : kNone;
    size_t first_non_negative = 0;
    while (first_non_negative < positioned.size() && !S(positioned[first_non_negative]).style.z_auto &&
           S(positioned[first_non_negative]).style.z_index < 0)
        ++first_non_negative;
    const bool self_clips = !st.is_text && Clips(cs);
    auto paint_range = [&](size_t from, size_t to) {
        for (size_t i = from; i < to; ++i) {
            // Fixed boxes are placed against the viewport and escape their ancestors' clips.
            const bool clip = self_clips && ClipsDescendant(e, positioned[i]);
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
        const Clip c = PaddingClip(e);
        clips_.push_back(c);
        clipped = true;
        ApplyClip();
    }
    PaintChildren(e);
    // Drawing of the element's own on top of its content (caret and selection of text fields).
    if (cs.visibility == Visibility::Visible && !st.is_text) Access::Render(e, ri_);
    if (st.scrollbar && cs.visibility == Visibility::Visible && PlaceScrollBar(e)) {
        for (Element* part : {st.scrollbar->track.get(), st.scrollbar->bar.get()}) {
            BuildGeometry(part);
            PaintOwn(part);
        }
    }
    if (clipped) {
        clips_.pop_back();
        ApplyClip();
    }
    paint_range(first_non_negative, positioned.size());

    if (!filters.empty()) {
        ri_->CompositeLayers(layer_, outer_layer, BlendMode::Blend, Span<const CompiledFilterHandle>(filters.data(), filters.size()));
        ri_->PopLayer();
        layer_ = outer_layer;
        for (CompiledFilterHandle h : filters) ri_->ReleaseFilter(h);
        clips_.pop_back();
        ApplyClip();
    }
    SetTransform(had_transform, saved_transform);
}


void RenderDocument(ElementDocument* doc, RenderInterface* ri, Vector2i viewport) {
    Painter p(ri, viewport);
    p.Paint(doc);
    p.Finish();
}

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
    if (st.scrollbar) {
        ReleaseElementGeometry(st.scrollbar->track.get(), ri, false);
        ReleaseElementGeometry(st.scrollbar->bar.get(), ri, false);
    }
    if (recursive)
        for (auto& c : st.children) ReleaseElementGeometry(c.get(), ri, true);
}

}  // namespace Detail
}  // namespace Rml
