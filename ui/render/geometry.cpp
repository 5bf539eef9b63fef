// Geometry of an element compiled once: boxes, shadows, decorators and text.
#include <algorithm>
#include <cmath>

#include "ui/render/painter.hpp"
#include "ui/style/style_sheet.hpp"
#include "ui/text/font.hpp"

namespace Rml {
namespace Detail {

namespace {

// Filled by ResolveImage and copied whole for mirrored pieces, so a mirrored piece also takes over
// the size, texture and ok of its source.
struct ImagePiece {
    TextureHandle texture = 0;
    // With a flip uv0 holds the larger coordinate on that axis, so code that measures or cuts the
    // span must not assume that uv0 is below uv1.
    Vector2f uv0, uv1;  // flipped when the image is
    Vector2f size;      // drawn at this size by default
    Vector2f pixel;     // image pixels per texture coordinate unit
    // Kept although the coordinates are already swapped: the nine patch also has to move its cells
    // to the opposite side, which swapped coordinates alone do not tell it.
    bool flip_x = false, flip_y = false;
    bool ok = false;    // resolved; a piece that is not draws nothing and takes no room
};

// The radius of a blurred font effect (larger ones are drawn at this one).
constexpr float kMaxTextBlur = 32.f;

// Tiles one repeated image decorator draws at most.
constexpr int kMaxImageTiles = 4096;

// A sprite of the document's sheets, else an image file.
bool ResolveImage(const StyleSheet* sheet, const Element* document, const DecoratorImage& image, ImagePiece& out) {
    if (image.sprite.empty()) return false;  // `none`
    // The name is tried as a sprite first; when the sheet is missing or does not know it,
    // image.source is loaded as a file instead.
    const Sprite* sprite = sheet ? sheet->FindSprite(image.sprite) : nullptr;
    // A refused sprite ends the search here and does not fall back to the file.
    if (sprite && sprite->refused) return false;
    Vector2i image_dims;
    out.texture = GetImageTexture(sprite ? sprite->source : image.source, document, image_dims);
    // The dimensions are divisors below, so they must be positive. On this failure out.texture may
    // already be set, so callers go by the returned flag and not by the handle.
    if (!out.texture || image_dims.x <= 0 || image_dims.y <= 0) return false;
    const Vector2f dims{float(image_dims.x), float(image_dims.y)};
    out.pixel = dims;
    out.uv0 = {0, 0};
    out.uv1 = {1, 1};
    out.size = dims;
    if (sprite) {
        out.uv0 = {sprite->position.x / dims.x, sprite->position.y / dims.y};
        // A sprite at x 64, 32 wide, on a sheet 256 wide runs from 64/256 = 0.25 to 96/256 =
        // 0.375.
        out.uv1 = {(sprite->position.x + sprite->size.x) / dims.x, (sprite->position.y + sprite->size.y) / dims.y};
        // Sheet pixels become layout pixels here: a 64-pixel sprite of resolution 2 is 32 wide by
        // default.
        out.size = sprite->size * (1.f / sprite->resolution);
    }
    // Two flips cancel out: an image flipped by both the decorator and the sprite is drawn
    // unflipped.
    out.flip_x = image.flip_x != (sprite && sprite->flip_x);
    out.flip_y = image.flip_y != (sprite && sprite->flip_y);
    if (out.flip_x) std::swap(out.uv0.x, out.uv1.x);
    if (out.flip_y) std::swap(out.uv0.y, out.uv1.y);
    return true;
}

// Texture coordinates of an image drawn over `drawn` pixels: when it is stretched, they move in by
// half a texel on each side, so the filtered samples stay inside its own rectangle (no bleeding
// from the neighbours on a sprite sheet, no wrapping at the image edge; a stretched 1-px sprite
// is one flat colour).
void ClampSampling(Vector2f& uv0, Vector2f& uv1, Vector2f drawn, Vector2f texture_px) {
    // The axes are handled apart, since an image may be stretched across while it keeps its
    // natural height.
    for (int axis = 0; axis < 2; ++axis) {
        float& a = axis ? uv0.y : uv0.x;
        float& b = axis ? uv1.y : uv1.x;
        const float dims = axis ? texture_px.y : texture_px.x;
        if (dims <= 0) continue;
        // The absolute value is needed because a flipped image has b below a.
        const float texels = std::fabs(b - a) * dims;
        // Images drawn at their natural size or smaller keep their exact coordinates. With 32
        // texels, 32 pixels leave them alone, while 33 pixels pass 32.5 and move them in.
        if ((axis ? drawn.y : drawn.x) < texels + 0.5f) continue;
        // The inset is at most half the span, so the two ends can meet but not cross: one texel
        // gives 0.5 on both sides, and both land on its centre.
        const float half = std::min(0.5f, texels * 0.5f) / dims;
        if (a <= b) a += half, b -= half;
        else a -= half, b += half;
    }
}

// Splits `length` into a start, a stretched middle and an end; the ends shrink together when
// they do not fit.
void SplitSpan(float length, float start, float end, float out[4]) {
    // For a length of 100 with ends of 80 and 120 the sum is 200, so they shrink to 40 and 60; the
    // cuts are 0, 40, 40, 100 and the middle is empty. The test for a positive sum keeps the
    // division from running on zero.
    const float sum = start + end;
    if (sum > length && sum > 0) {
        start *= length / sum;
        end *= length / sum;
    }
    out[0] = 0;
    out[1] = start;
    out[2] = length - end;
    out[3] = length;
}

}  // namespace

// Resolves all the pieces first, then lays them out as a row or column of three, a box of nine, or
// a nine patch. Rectangles are worked out relative to the area's own corner and moved by `at` when
// the quads are made; the finished meshes go to `push` with their texture.
template <typename Push>
void AddTiledDecorator(const DecoratorOp& d, const StyleSheet* sheet, const Element* document, Vector2f at, Vector2f area,
                       const ComputedStyle& cs, Push& push) {
    const ColourbPremultiplied tint = ToPremultiplied(cs.image_color);
    // Pieces start with ok false and no size, which is what the layouts below count on for an
    // image that does not resolve.
    Vector<ImagePiece> pieces(d.images.size());
    // The order matters: a mirrored piece copies an entry with a lower index, which must have been
    // filled by then.
    for (size_t k = 0; k < d.images.size(); ++k) {
        if (d.images[k].mirror) {
            // The mirror image of the opposite piece, resolved before it.
            const bool box = d.kind == DecoratorOp::TiledBox;
            const bool across = box ? k % 3 == 2 : d.kind == DecoratorOp::TiledHorizontal;
            // Box pieces run row by row, 0 to 8. The right column (2, 5, 8) mirrors the left piece
            // of its row, two back; 6 and 7 mirror the top row, six back. Piece 8 copies 6, so
            // when 6 is itself a mirror of 0 it ends up turned both ways. For rows and columns of
            // three the source is piece 0.
            const size_t from = box ? (across ? k - 2 : k - 6) : 0;
            // The copy includes ok, so the mirror of an unresolved image is unresolved too.
            pieces[k] = pieces[from];
            if (across) std::swap(pieces[k].uv0.x, pieces[k].uv1.x);
            else std::swap(pieces[k].uv0.y, pieces[k].uv1.y);
            continue;
        }
        pieces[k].ok = ResolveImage(sheet, document, d.images[k], pieces[k]);
    }
    // The nine patch takes its texture and coordinates from piece 0 and cannot go on without it;
    // the tiled kinds carry on with whatever pieces they have.
    if (d.kind == DecoratorOp::NinePatch && !pieces[0].ok) return;
    auto draw = [&](const ImagePiece& p, Vector2f a, Vector2f b, Vector2f uv0, Vector2f uv1) {
        // Empty rectangles turn up in normal use, for example the middle piece when the ends have
        // used up the length.
        if (!p.ok || b.x - a.x <= 0 || b.y - a.y <= 0) return;
        // uv0 and uv1 are the lambda's own copies, so moving them in leaves the stored piece as it
        // was.
        ClampSampling(uv0, uv1, b - a, p.pixel);
        Mesh m;
        m.Quad(at + a, at + b, tint, uv0, uv1);
        push(m, p.texture);
    };
    if (d.kind == DecoratorOp::TiledHorizontal || d.kind == DecoratorOp::TiledVertical) {
        // The end images keep their ratio at the element's height (width); the middle one stretches.
        const bool h = d.kind == DecoratorOp::TiledHorizontal;
        auto along = [&](const ImagePiece& p) {
            // A 20 by 10 image in a row 30 high becomes 20 * 30 / 10 = 60 wide. An unresolved
            // image has size zero and takes no length, so the middle piece reaches to that end.
            return h ? (p.size.y > 0 ? p.size.x * area.y / p.size.y : 0) : (p.size.x > 0 ? p.size.y * area.x / p.size.x : 0);
        };
        float cut[4];
        // Pieces 0 and 2 are the ends and piece 1 is the middle, which gets what is left between
        // the cuts.
        SplitSpan(h ? area.x : area.y, along(pieces[0]), along(pieces[2]), cut);
        for (int k = 0; k < 3; ++k) {
            const Vector2f a = h ? Vector2f(cut[k], 0) : Vector2f(0, cut[k]);
            const Vector2f b = h ? Vector2f(cut[k + 1], area.y) : Vector2f(area.x, cut[k + 1]);
            draw(pieces[size_t(k)], a, b, pieces[size_t(k)].uv0, pieces[size_t(k)].uv1);
        }
        return;
    }
    if (d.kind == DecoratorOp::TiledBox) {
        // Every piece at its own size: corners in the corners (a pair that does not fit the side
        // shrinks together), edges stretched along between their corners, the centre between the
        // edges.
        auto size = [&](int k) { return pieces[size_t(k)].ok ? pieces[size_t(k)].size : Vector2f(0, 0); };
        float top[4], bottom[4], left[4], right[4];
        // The four sides are split apart from one another, so the top corners may shrink while the
        // bottom ones keep their size, and the cuts on opposite sides need not line up.
        SplitSpan(area.x, size(0).x, size(2).x, top);
        SplitSpan(area.x, size(6).x, size(8).x, bottom);
        SplitSpan(area.y, size(0).y, size(6).y, left);
        SplitSpan(area.y, size(2).y, size(8).y, right);
        float across[4], down[4];  // the edges' thickness, shrunk together when they do not fit
        SplitSpan(area.x, size(3).x, size(5).x, across);
        SplitSpan(area.y, size(1).y, size(7).y, down);
        // The third cut is a distance from the start, so it is subtracted from the whole to get
        // the thickness of the bottom and right edges.
        const float top_h = down[1], bottom_h = area.y - down[2];
        const float left_w = across[1], right_w = area.x - across[2];
        // Top-left and bottom-right of the pieces, in the same row order as their indices. In an
        // area of 100 by 60 with corners of 10 by 10 and edges 4 thick, piece 1 covers (10, 0) to
        // (90, 4) and the centre covers (4, 4) to (96, 56), under the inner parts of the corners.
        const Vector2f box[9][2] = {
            {{0, 0}, {top[1], left[1]}},
            {{top[1], 0}, {top[2], top_h}},
            {{top[2], 0}, {area.x, right[1]}},
            {{0, left[1]}, {left_w, left[2]}},
            {{left_w, top_h}, {area.x - right_w, area.y - bottom_h}},
            {{area.x - right_w, right[1]}, {area.x, right[2]}},
            {{0, left[2]}, {bottom[1], area.y}},
            {{bottom[1], area.y - bottom_h}, {bottom[2], area.y}},
            {{bottom[2], right[2]}, {area.x, area.y}},
        };
        // The centre leaves the corners drawn: a corner larger than its edges reaches into the
        // centre's rectangle, which is drawn in the cells around it.
        const auto draw_centre = [&] {
            const ImagePiece& centre = pieces[4];
            const Vector2f c0 = box[4][0], c1 = box[4][1];
            if (!centre.ok || c1.x - c0.x <= 0 || c1.y - c0.y <= 0) return;
            Vector2f uv0 = centre.uv0, uv1 = centre.uv1;
            // The inset is applied once to the whole centre, before it is cut, so that the image
            // runs on unbroken from cell to cell.
            ClampSampling(uv0, uv1, c1 - c0, centre.pixel);
            const int corners[4] = {0, 2, 6, 8};
            // Cut lines of the grid: the centre's own sides plus any corner side that falls
            // strictly inside it. With corners of 10 and edges of 4 in an area 100 wide, the
            // distinct lines across are 4, 10, 90 and 96.
            Vector<float> xs{c0.x, c1.x}, ys{c0.y, c1.y};
            for (int k : corners) {
                if (!pieces[size_t(k)].ok) continue;
                for (const Vector2f& v : box[k]) {
                    if (v.x > c0.x && v.x < c1.x) xs.push_back(v.x);
                    if (v.y > c0.y && v.y < c1.y) ys.push_back(v.y);
                }
            }
            // Corners of equal size add the same line twice; after sorting, the duplicates make
            // cells of no width, which the loop skips.
            std::sort(xs.begin(), xs.end());
            std::sort(ys.begin(), ys.end());
            const auto uv_at = [&](Vector2f p) {
                // Blends the coordinates linearly over the centre. The divisors are positive
                // because an empty centre has already returned.
                return Vector2f(uv0.x + (uv1.x - uv0.x) * (p.x - c0.x) / (c1.x - c0.x),
                                uv0.y + (uv1.y - uv0.y) * (p.y - c0.y) / (c1.y - c0.y));
            };
            Mesh m;
            for (size_t i = 0; i + 1 < xs.size(); ++i)
                for (size_t j = 0; j + 1 < ys.size(); ++j) {
                    const Vector2f a{xs[i], ys[j]}, b{xs[i + 1], ys[j + 1]};
                    if (b.x - a.x <= 0 || b.y - a.y <= 0) continue;
                    // Testing the midpoint is enough: the sides of the corners inside the centre
                    // are all cut lines, so a cell lies wholly inside a corner or wholly outside
                    // it.
                    const Vector2f mid = (a + b) * 0.5f;
                    bool covered = false;
                    for (int k : corners)
                        covered |= pieces[size_t(k)].ok && mid.x > box[k][0].x && mid.x < box[k][1].x && mid.y > box[k][0].y &&
                                   mid.y < box[k][1].y;
                    if (!covered) m.Quad(at + a, at + b, tint, uv_at(a), uv_at(b));
                }
            // The cells left over share one mesh, and so one cached item; nothing is pushed when
            // the corners cover the whole centre.
            if (!m.Empty()) push(m, centre.texture);
        };
        for (int k = 0; k < 9; ++k) {
            const ImagePiece& p = pieces[size_t(k)];
            if (k == 4) draw_centre();
            else draw(p, box[k][0], box[k][1], p.uv0, p.uv1);
        }
        return;
    }
    // Nine patch: the outer sprite cut along the inner one.
    const ImagePiece& outer = pieces[0];
    // The sprites are looked up again because the cuts need their positions on the sheet, which an
    // ImagePiece does not hold.
    const Sprite* so = sheet ? sheet->FindSprite(d.images[0].sprite) : nullptr;
    const Sprite* si = sheet ? sheet->FindSprite(d.images[1].sprite) : nullptr;
    // The inner sprite serves just as a rectangle that cuts the outer one, so the two must lie on
    // the same image for their positions to be comparable.
    if (!so || !si || so->refused || si->refused || so->source != si->source) return;
    // One resolution, the outer sprite's, scales the edges. With an outer sprite at x 0, 48 wide,
    // an inner one at 16, 16 wide, and a resolution of 2, the left and right edges are both 8.
    const float res = so->resolution;
    // Natural edge sizes (top right bottom left), in layout pixels.
    float natural[4] = {(si->position.y - so->position.y) / res,
                        (so->position.x + so->size.x - si->position.x - si->size.x) / res,
                        (so->position.y + so->size.y - si->position.y - si->size.y) / res,
                        (si->position.x - so->position.x) / res};
    float edge[4];
    for (int k = 0; k < 4; ++k) {
        // An inner sprite that reaches past the outer one would give a negative edge, which counts
        // as zero.
        natural[k] = std::max(0.f, natural[k]);
        const NumericValue& v = d.edges[k];
        // For a natural edge of 8, a plain number 2 gives 16, 50% gives 4 and 12px gives 12. Other
        // units keep the natural 8.
        if (v.unit == Unit::NUMBER) edge[k] = natural[k] * v.number;
        else if (v.unit == Unit::PERCENT) edge[k] = natural[k] * v.number / 100.f;
        else if (v.unit == Unit::PX || v.unit == Unit::DP) edge[k] = v.number;
        else edge[k] = natural[k];
    }
    float xs[4], ys[4];
    // Edges are stored top, right, bottom, left, hence 3 and 1 for the horizontal split and 0 and
    // 2 for the vertical one.
    SplitSpan(area.x, edge[3], edge[1], xs);
    SplitSpan(area.y, edge[0], edge[2], ys);
    // Texture coordinates of the cuts, following a flip of the outer sprite.
    const Vector2f tex_min{std::min(outer.uv0.x, outer.uv1.x), std::min(outer.uv0.y, outer.uv1.y)};
    // Taking the smaller and larger values undoes the swap of a flipped sprite, so the coordinates
    // start out in the same order as the columns and rows. The flip is then applied cell by cell
    // below.
    const Vector2f tex_max{std::max(outer.uv0.x, outer.uv1.x), std::max(outer.uv0.y, outer.uv1.y)};
    const float us[4] = {tex_min.x, si->position.x / outer.pixel.x, (si->position.x + si->size.x) / outer.pixel.x, tex_max.x};
    const float vs[4] = {tex_min.y, si->position.y / outer.pixel.y, (si->position.y + si->size.y) / outer.pixel.y, tex_max.y};
    for (int row = 0; row < 3; ++row)
        for (int col = 0; col < 3; ++col) {
            Vector2f uv0{us[col], vs[row]}, uv1{us[col + 1], vs[row + 1]};
            Vector2f a{xs[col], ys[row]}, b{xs[col + 1], ys[row + 1]};
            // A flipped outer sprite mirrors the whole patch.
            if (outer.flip_x) {
                // The cell moves to the opposite side and its coordinates are swapped as well.
                // With a width of 100 and a left edge of 10, column 0 goes from 0..10 to 90..100,
                // with its picture mirrored inside it.
                a.x = area.x - xs[col + 1], b.x = area.x - xs[col];
                std::swap(uv0.x, uv1.x);
            }
            if (outer.flip_y) {
                a.y = area.y - ys[row + 1], b.y = area.y - ys[row];
                std::swap(uv0.y, uv1.y);
            }
            // The sampling inset is applied per cell, so a stretched middle does not blend in
            // texels of the edges next to it.
            draw(outer, a, b, uv0, uv1);
        }
}

// Rebuilds the cached items of one element: text goes through its own branch and returns early,
// other elements get their layers box by box. Items are appended from the back layer to the front
// one, so moving a push changes what covers what.
void Painter::BuildGeometry(Element* e) {
    ElementState& st = S(e);
    GeometryCache& cache = st.geometry;
    const uint64_t version = FontEngine::Get().Version();
    // A new font engine version alone forces a rebuild, even when the element itself did not
    // change.
    if (cache.valid && !st.geometry_dirty && cache.font_version == version) return;
    // The old handles are given back before new ones are made, so that a rebuild does not leave
    // them behind.
    ReleaseElementGeometry(e, ri_, false);
    cache.font_version = version;
    const ComputedStyle& cs = st.style;
    // Returns whether an item was added. Callers that go on to edit cache.items.back() must check
    // it, as an empty mesh adds nothing and back() would then be an earlier layer.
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
        // Text without a font or fragments makes no items, yet is still marked valid below, so it
        // is not rebuilt on each call.
        if (font && !st.text_fragments.empty()) {
            const ColourbPremultiplied colour = ToPremultiplied(cs.color);
            // Font effects are drawn first, as copies of the glyphs: a shadow once, moved; an
            // outline as a ring of copies around each glyph; a glow as a ring of copies; a blur, a
            // blurred shadow or glow drawn through the blur filter (sigma half the radius).
            struct Pass {
                Vector2f offset;
                ColourbPremultiplied colour;
            };
            // The passes of a group are gathered into common meshes and blurred as one, so
            // overlapping copies of a glow blend before the blur.
            struct Group {
                Vector<Pass> passes;
                float blur = 0;
            };
            Vector<Group> groups;
            auto ring = [](Vector<Pass>& passes, Vector2f centre, float radius, Colourb c) {
                // A wider ring gets more copies, so the gaps between them stay small.
                const int steps = radius <= 1.5f ? 8 : 16;
                for (int k = 0; k < steps; ++k) {
                    const float a = 6.2831853f * float(k) / float(steps);
                    passes.push_back({centre + Vector2f(std::cos(a), std::sin(a)) * radius, ToPremultiplied(c)});
                }
            };
            if (cs.font_effects) {
                for (const FilterOp& fx : *cs.font_effects) {
                    const Vector2f off{fx.offset_x.number, fx.offset_y.number};
                    Group g;
                    if (fx.name == "shadow") {
                        g.passes.push_back({off, ToPremultiplied(fx.colour)});
                    } else if (fx.name == "outline") {
                        // Rings are one pixel apart so the outline is filled: a width of 3 makes
                        // radii 1, 2 and 3, with 8 + 16 + 16 = 40 copies. The added 0.01 allows
                        // for rounding in the width, and widths above 8 are cut to 8.
                        for (float r = 1; r <= std::min(fx.value.number, 8.f) + 0.01f; r += 1) ring(g.passes, {}, r, fx.colour);
                    } else if (fx.name == "glow" || fx.name == "blur" || fx.name == "drop-shadow") {
                        const float w = std::min(fx.value.number, 8.f);
                        for (float r = 1; r <= w + 0.01f; r += 1) ring(g.passes, off, r, fx.colour);
                        // Without a width there are no rings, so a single copy is added to give
                        // the blur something to work on.
                        if (w <= 0) g.passes.push_back({off, ToPremultiplied(fx.colour)});
                        g.blur = std::clamp(fx.blur.number, 0.f, kMaxTextBlur);
                    }
                    // An effect of another name leaves its group empty, and an empty group draws
                    // nothing.
                    groups.push_back(std::move(g));
                }
            }
            // The text itself must stay the last group: the address test, the copy count and the
            // erase below all find it by that place.
            groups.push_back({{{{}, colour}}, 0.f});
            // The quads are bounded (kMaxTextQuads): the font effects' copies go first, then the
            // glyphs past the bound.
            size_t glyphs = 0, copies = 0;
            // Counts characters, not bytes: UTF-8 continuation bytes (binary 10xxxxxx) are
            // skipped, and so are the space and control characters, which need no quad. A two-byte
            // letter counts once.
            for (const TextFragment& f : st.text_fragments)
                for (const char c : f.text) glyphs += (static_cast<unsigned char>(c) & 0xC0) != 0x80 && static_cast<unsigned char>(c) > ' ';
            for (size_t k = 0; k + 1 < groups.size(); ++k) copies += groups[k].passes.size();
            // The added 1 is the text itself: 1000 glyphs with 40 copies need 41000 quads.
            if (copies > 0 && glyphs * (copies + 1) > kMaxTextQuads) {
                Log::Message(Log::LT_WARNING,
                             "Text of %zu glyphs with %zu copies for its font effects passes %zu glyph quads; "
                             "it is drawn without its font effects.",
                             glyphs, copies, kMaxTextQuads);
                // Keeps the last group, the plain text.
                groups.erase(groups.begin(), groups.end() - 1);
            }
            if (glyphs > kMaxTextQuads)
                Log::Message(Log::LT_WARNING, "Text of %zu glyphs passes %zu glyph quads; only its first %zu are drawn.",
                             glyphs, kMaxTextQuads, kMaxTextQuads);
            // One budget for the whole element, shared by the groups, their passes and the
            // decoration lines.
            size_t quads = 0;
            Mesh deco;
            for (const Group& group : groups) {
                // Compares addresses, which works because the loop takes its groups by reference;
                // a copy would never match.
                const bool text_itself = &group == &groups.back();
                // One mesh per atlas page, because a cached item holds a single texture.
                std::map<int, Mesh> pages;
                for (const Pass& pass : group.passes)
                for (const TextFragment& f : st.text_fragments) {
                    float pen = f.position.x;
                    const float baseline = f.position.y + f.baseline;
                    // prev keeps pointing at the glyph of the previous step while the next one is
                    // fetched, so references returned by GetGlyph must outlive later calls. It
                    // starts null in each fragment, so there is no kerning across fragments.
                    const Glyph* prev = nullptr;
                    size_t i = 0;
                    char32_t cp;
                    while (quads < kMaxTextQuads && NextCodepoint(f.text, i, cp)) {
                        const Glyph& g = font->GetGlyph(cp);
                        if (prev) pen += font->Kerning(*prev, g);
                        // A glyph with a negative page has no quad but still moves the pen on.
                        if (g.page >= 0) {
                            ++quads;
                            const float inv = 1.f / float(AtlasPage::kSize);
                            // The drawn position is rounded while the pen keeps its fraction, so
                            // the error does not add up: a pen at 10.4 draws at 10, and after an
                            // advance of 5.3 it is 15.7 and draws at 16. The pass offset is added
                            // after rounding, which keeps the shape of a ring.
                            const Vector2f a = Vector2f(std::round(pen) + float(g.left), baseline - float(g.top)) + pass.offset;
                            pages[g.page].Quad(a, a + Vector2f(float(g.width), float(g.height)), pass.colour,
                                               {float(g.atlas_x) * inv, float(g.atlas_y) * inv},
                                               {float(g.atlas_x + g.width) * inv, float(g.atlas_y + g.height) * inv});
                        }
                        pen += g.advance + cs.letter_spacing;
                        prev = &g;
                    }
                    // Lines are drawn for the text itself and not for its effects. That group has
                    // one pass, so a fragment gets one line.
                    if (cs.text_decoration != TextDecoration::None && text_itself && quads < kMaxTextQuads) {
                        ++quads;
                        const float t = font->UnderlineThickness();
                        float y = baseline + font->UnderlinePosition();
                        // y is the middle of the line, which reaches half its thickness up and
                        // down. With an ascent of 20, a line-through sits 20 * 0.35 = 7 above the
                        // baseline.
                        if (cs.text_decoration == TextDecoration::Overline) y = baseline - font->Ascent();
                        else if (cs.text_decoration == TextDecoration::LineThrough) y = baseline - font->Ascent() * 0.35f;
                        deco.Quad({f.position.x, y - t / 2}, {f.position.x + f.width, y + t / 2}, colour);
                    }
                }
                for (auto& [page, mesh] : pages) {
                    const TextureHandle tex = font->PageTexture(page, ri_);
                    if (!tex) continue;  // without its atlas the text would draw as solid boxes
                    // Starts inside out, so the first vertex sets both corners. The bounds feed
                    // the blurred region below.
                    Vector2f lo{1e9f, 1e9f}, hi{-1e9f, -1e9f};
                    for (const Vertex& v : mesh.vertices) {
                        lo = {std::min(lo.x, v.position.x), std::min(lo.y, v.position.y)};
                        hi = {std::max(hi.x, v.position.x), std::max(hi.y, v.position.y)};
                    }
                    if (!push(mesh, tex)) continue;
                    GeometryCache::Item& item = cache.items.back();
                    item.is_text = true;
                    // Sigma is half the radius and the reach is three sigma. A blur of 8 gives a
                    // sigma of 4 and a reach of 12, so the region grows by 12 on each side and by
                    // 24 in all.
                    if (group.blur > 0) {
                        Dictionary d;
                        d["sigma"] = Variant(group.blur / 2.f);
                        item.blur = ri_->CompileFilter("blur", d);
                        item.blur_reach = group.blur * 1.5f;
                        item.region_pos = lo - Vector2f(item.blur_reach, item.blur_reach);
                        item.region_size = hi - lo + Vector2f(2 * item.blur_reach, 2 * item.blur_reach);
                    }
                }
            }
            // The lines of all fragments share one untextured mesh, pushed after the glyphs so
            // that they lie over them.
            push(deco, 0);
        }
        // Set here as well, because text returns before the end of the method.
        cache.valid = true;
        st.geometry_dirty = false;
        return;
    }

    const bool is_inline = cs.display == Display::Inline;
    Vector<std::pair<Vector2f, Vector2f>> boxes;  // border boxes relative to the origin
    // An inline element broken over lines has one box per fragment, and the layers below are built
    // for each; other elements have a single box at their own origin.
    if (is_inline) for (const InlineFragment& f : st.inline_fragments) boxes.push_back({f.position, f.size});
    else boxes.push_back({Vector2f(), Vector2f(st.box.BorderWidth(), st.box.BorderHeight())});

    // Decorators with the @decorator rules they name in their place.
    Vector<const DecoratorOp*> decorators;
    if (cs.decorators) {
        const StyleSheet* sheet = st.document ? S(st.document).style_sheet : nullptr;
        for (const DecoratorOp& d : *cs.decorators) {
            // A name that no rule defines adds nothing; a known one puts its decorators in at this
            // place, keeping the order of the list.
            if (d.kind != DecoratorOp::Named) decorators.push_back(&d);
            else if (const Vector<DecoratorOp>* named = sheet ? sheet->FindDecorator(d.sprite) : nullptr)
                for (const DecoratorOp& n : *named) decorators.push_back(&n);
        }
    }

    for (const auto& [pos, size] : boxes) {
        const BoxGeometry g = MakeBox(pos, st.box, cs, size);
        // Outer box shadows, last one lowest.
        if (cs.box_shadows) {
            for (auto it = cs.box_shadows->rbegin(); it != cs.box_shadows->rend(); ++it) {
                const ShadowOp& s = *it;
                // Inset shadows wait for a later loop, since they belong above the background and
                // the decorators.
                if (s.inset) continue;
                const float spread = Resolve(s.spread, 0, cs.font_size), blur = std::max(0.f, Resolve(s.blur, 0, cs.font_size));
                const Vector2f off{Resolve(s.x, 0, cs.font_size), Resolve(s.y, 0, cs.font_size)};
                float r[4];
                // Square corners stay square however large the spread is. A rounded one follows
                // it: a radius of 8 becomes 12 with a spread of 4, and 0 with a spread of -10.
                for (int k = 0; k < 4; ++k) r[k] = g.outer_r[k] > 0 ? std::max(0.f, g.outer_r[k] + spread) : 0;
                // The spread grows the box on all sides: 100 by 50 with a spread of 4 becomes 108
                // by 58, starting 4 further up and left before the offset.
                const Vector2f sp = g.border_pos + off - Vector2f(spread, spread);
                const Vector2f ss = g.border_size + Vector2f(2 * spread, 2 * spread);
                // A negative spread can use up the whole box, and then no shadow is left to draw.
                if (ss.x <= 0 || ss.y <= 0) continue;
                Mesh m;
                Vector<Vector2f> path;
                RoundedPath(sp, ss, r, path);
                FillPath(m, path, ToPremultiplied(s.colour), {}, false);
                // push comes first in the test because the filter is attached to the item it has
                // just added.
                if (push(m, 0) && blur > 0) {
                    GeometryCache::Item& item = cache.items.back();
                    Dictionary d;
                    d["sigma"] = Variant(blur / 2.f);
                    item.blur = ri_->CompileFilter("blur", d);
                    item.blur_reach = blur * 1.5f;
                    // The region is widened by the reach on each side, so the faded rim of the
                    // shadow fits in.
                    item.region_pos = sp - Vector2f(blur * 1.5f, blur * 1.5f);
                    item.region_size = ss + Vector2f(blur * 3, blur * 3);
                }
            }
        }
        // A fully transparent background makes no item at all.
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
                // The src is taken relative to the document's own address; without a document the
                // base is empty.
                const String base = st.document ? S(st.document).source_url : String();
                const TextureHandle tex = GetImageTexture(JoinPath(base, src->second.Get<String>()), st.document, dims);
                // Padding is stored top, right, bottom, left, so 3 and 0 step from the padding box
                // to the content corner.
                const Vector2f at = g.padding_pos + Vector2f(st.box.padding[3], st.box.padding[0]);
                if (tex && st.box.content.x > 0 && st.box.content.y > 0) {
                    Vector2f uv0{0, 0}, uv1{1, 1};
                    ClampSampling(uv0, uv1, st.box.content, {float(dims.x), float(dims.y)});
                    Mesh m;
                    m.Quad(at, at + st.box.content, ToPremultiplied(cs.image_color), uv0, uv1);
                    push(m, tex);
                }
            }
        }
        // Decorators paint over the background, inside the padding box (of each line box of an
        // inline element).
        if (!decorators.empty()) {
            // Goes through the list from the front, unlike the shadows, so a later decorator lies
            // over an earlier one.
            for (const DecoratorOp* decorator : decorators) {
                const DecoratorOp& d = *decorator;
                const Vector2f ps = g.padding_size;
                if (ps.x <= 0 || ps.y <= 0) continue;
                Mesh m;
                Vector<Vector2f> path;
                // This outline is used by the gradients at the end of the loop, which follow
                // rounded corners; the image kinds draw plain rectangles.
                if (HasRadius(g)) InnerPath(g, path);
                else path = {g.padding_pos, {g.padding_pos.x + ps.x, g.padding_pos.y},
                             g.padding_pos + ps, {g.padding_pos.x, g.padding_pos.y + ps.y}};
                const StyleSheet* sheet = st.document ? S(st.document).style_sheet : nullptr;
                // Relies on the order of the enum: every kind from TiledHorizontal upwards is sent
                // to AddTiledDecorator, so where a new kind is placed in it decides how it is
                // drawn.
                if (d.kind >= DecoratorOp::TiledHorizontal) {
                    Vector2f at = g.padding_pos, area = ps;
                    if (d.area == DecoratorOp::Area::Border) at = g.border_pos, area = g.border_size;
                    else if (d.area == DecoratorOp::Area::Content) {
                        at += Vector2f(st.box.padding[3], st.box.padding[0]);
                        // Takes both paddings off each axis. The area can drop to zero or below,
                        // which the next test catches.
                        area -= Vector2f(st.box.padding[1] + st.box.padding[3], st.box.padding[0] + st.box.padding[2]);
                    }
                    if (area.x > 0 && area.y > 0) AddTiledDecorator(d, sheet, st.document, at, area, cs, push);
                    continue;
                }
                if (d.kind == DecoratorOp::Image) {
                    // A sprite of the document's sheets, else an image file.
                    ImagePiece piece;
                    const DecoratorImage image{d.source, d.sprite, d.flip_x, d.flip_y, false};
                    // An image that does not resolve skips this decorator and leaves the others
                    // alone.
                    if (!ResolveImage(sheet, st.document, image, piece)) continue;
                    const TextureHandle tex = piece.texture;
                    Vector2f uv0 = piece.uv0, uv1 = piece.uv1;
                    const Vector2f dims = piece.size;
                    Vector2f size = ps, at = g.padding_pos;
                    const float ax = ps.x / dims.x, ay = ps.y / dims.y;
                    // For a padding box of 200 by 100 and an image of 50 by 50 the factors are 4
                    // and 2: contain gives 100 by 100, cover 200 by 200. scale-down stays at 50 by
                    // 50, since its factor does not go above 1.
                    if (d.fit == "contain" || d.fit == "cover") size = dims * (d.fit == "contain" ? std::min(ax, ay) : std::max(ax, ay));
                    else if (d.fit == "scale-none" || d.fit.compare(0, 6, "repeat") == 0) size = dims;
                    else if (d.fit == "scale-down") size = dims * std::min(1.f, std::min(ax, ay));
                    // Placed by its alignment (a length from the top-left corner, or a share of the room left).
                    auto align = [&](const NumericValue& v, float room) {
                        // The room is negative when the image is larger than the box, and
                        // percentages still work: 50% of -100 moves the image by -50, which
                        // centres it.
                        return v.unit == Unit::PERCENT ? room * v.number / 100.f : Resolve(v, 0, cs.font_size);
                    };
                    // fill already covers the padding box exactly, so its alignment is ignored.
                    if (d.fit != "fill")
                        at = g.padding_pos + Vector2f(align(d.pos_x, ps.x - size.x), align(d.pos_y, ps.y - size.y));
                    const ColourbPremultiplied tint = ToPremultiplied(cs.image_color);
                    if (d.fit.compare(0, 6, "repeat") == 0 && size.x > 0 && size.y > 0) {
                        // Tiles over the padding box along the repeated axes, cut at its edges; one
                        // image's worth of tiles is bounded.
                        const bool rx = d.fit != "repeat-y", ry = d.fit != "repeat-x";
                        const Vector2f lo = g.padding_pos, hi = g.padding_pos + ps;
                        // Steps by whole tiles to the last start at or before the left edge,
                        // keeping the alignment. With a placement 30 past the edge and tiles of
                        // 20, ceil(1.5) = 2 tiles back gives -10.
                        const float x0 = rx ? at.x - std::ceil((at.x - lo.x) / size.x) * size.x : at.x;
                        const float y0 = ry ? at.y - std::ceil((at.y - lo.y) / size.y) * size.y : at.y;
                        int tiles = 0;
                        // An axis that does not repeat has an end one tile past its start, so its
                        // loop runs once.
                        for (float y = y0; y < (ry ? hi.y : y0 + size.y) && tiles < kMaxImageTiles; y += size.y)
                            for (float x = x0; x < (rx ? hi.x : x0 + size.x) && tiles < kMaxImageTiles; x += size.x, ++tiles) {
                                const Vector2f a{std::max(x, lo.x), std::max(y, lo.y)};
                                const Vector2f b{std::min(x + size.x, hi.x), std::min(y + size.y, hi.y)};
                                if (b.x <= a.x || b.y <= a.y) continue;
                                auto uv = [&](float t0, float t1, float f) { return t0 + (t1 - t0) * f; };
                                // A tile cut by the edge shows the matching part of the image. One
                                // starting at -10 with a width of 20 is cut at 0, so its
                                // coordinates begin halfway, at f = 0.5.
                                const Vector2f t0{uv(uv0.x, uv1.x, (a.x - x) / size.x), uv(uv0.y, uv1.y, (a.y - y) / size.y)};
                                const Vector2f t1{uv(uv0.x, uv1.x, (b.x - x) / size.x), uv(uv0.y, uv1.y, (b.y - y) / size.y)};
                                m.Quad(a, b, tint, t0, t1);
                            }
                        // All tiles share one mesh and one texture, so even a large pattern is a
                        // single item.
                        push(m, tex);
                        continue;
                    }
                    ClampSampling(uv0, uv1, size, piece.pixel);
                    m.Quad(at, at + size, tint, uv0, uv1);
                    push(m, tex);
                    continue;
                }
                // The mesh is plain white because the colours come from the shader. The points
                // passed to the shader below are relative to the corner of the padding box.
                FillPath(m, path, ColourbPremultiplied{255, 255, 255, 255}, g.padding_pos, true);
                Dictionary params;
                ColorStopList stops;
                // Stays 1 for conic gradients, which have no length in pixels to measure their
                // stops against.
                float length = 1;
                String name;
                if (d.kind == DecoratorOp::LinearGradient) {
                    float angle = d.angle;
                    // Here the unit marks that the radius fields hold a direction towards a
                    // corner. Crossing width and height makes the middle line of the gradient run
                    // through the other two corners: towards (1, 1) on 200 by 100 the direction is
                    // (100, 200), at right angles to the diagonal (200, -100).
                    if (d.radius_x.unit == Unit::X) {
                        const float dx = d.radius_x.number * ps.y, dy = d.radius_y.number * ps.x;
                        angle = std::atan2(dx, -dy);
                    }
                    // Angle 0 points up and grows clockwise: a quarter turn gives (1, 0), to the
                    // right.
                    const Vector2f dir{std::sin(angle), -std::cos(angle)};
                    // Just long enough for the end colours to reach the corners. A box of 200 by
                    // 100 gives 200 at a quarter turn and about 212 at an eighth.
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
                        // Without a given radius the gradient reaches the farthest corner. Centred
                        // in 200 by 100, the distances are 100 and 50: the circle gets about
                        // 111.8, and the ellipse 141.4 by 70.7, the side distances times the
                        // square root of 2, which passes through the corner.
                        const float fx = std::max(c.x, ps.x - c.x), fy = std::max(c.y, ps.y - c.y);
                        if (d.circle) radius.x = radius.y = std::sqrt(fx * fx + fy * fy);
                        else radius = {fx * 1.41421356f, fy * 1.41421356f};
                    }
                    // Keeps both radii above zero, since the position along a radial gradient is a
                    // distance divided by them.
                    radius.x = std::max(radius.x, 0.001f);
                    radius.y = std::max(radius.y, 0.001f);
                    // Stops given as lengths are measured along the horizontal radius.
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
                // One position per stop is needed, in the same order, as the loop pairs them by
                // index.
                const Vector<float> pos = StopPositions(d.stops, length, cs.font_size);
                for (size_t k = 0; k < d.stops.size(); ++k)
                    stops.push_back({ToPremultiplied(d.stops[k].colour), {pos[k], Unit::NUMBER}});
                params["repeating"] = Variant(d.repeating);
                params["color_stop_list"] = Variant(stops);
                const CompiledShaderHandle shader = ri_->CompileShader(name, params);
                if (!shader) continue;
                // The shader belongs to the cached item once there is one. If nothing was pushed
                // no item would hold the handle, so it is released at once.
                if (push(m, 0)) cache.items.back().shader = shader;
                else ri_->ReleaseShader(shader);
            }
        }
        // Inset shadows: a frame around a hole, clipped to the padding box when drawn.
        if (cs.box_shadows && !is_inline && g.padding_size.x > 0 && g.padding_size.y > 0) {
            // Runs from the last shadow to the first, as for the outer ones, so the first in the
            // list ends up on top.
            for (auto it = cs.box_shadows->rbegin(); it != cs.box_shadows->rend(); ++it) {
                const ShadowOp& s = *it;
                if (!s.inset) continue;
                const float spread = Resolve(s.spread, 0, cs.font_size), blur = std::max(0.f, Resolve(s.blur, 0, cs.font_size));
                const Vector2f off{Resolve(s.x, 0, cs.font_size), Resolve(s.y, 0, cs.font_size)};
                // Here the spread works inwards: a positive one shrinks the hole and so thickens
                // the frame.
                const Vector2f hole_pos = g.padding_pos + off + Vector2f(spread, spread);
                // A spread of more than half the box closes the hole, and the shadow then fills
                // the whole padding box.
                const Vector2f hole_size{std::max(0.f, g.padding_size.x - 2 * spread), std::max(0.f, g.padding_size.y - 2 * spread)};
                float hr[4], zero[4] = {0, 0, 0, 0};
                int segs[4];
                for (int k = 0; k < 4; ++k) {
                    hr[k] = std::max(0.f, std::max(g.inner_rx[k], g.inner_ry[k]) - spread);
                    // The counts are taken once and given to both paths, so the outer edge gets as
                    // many points as the hole even though its corners are square. The quads below
                    // depend on that.
                    segs[k] = Segments(hr[k]);
                }
                ClampRadii(hr, hole_size);
                // Pushes the outer edge of the frame far enough out that neither the offset nor
                // the blur brings it into view. Offsets of 3 and 4, a spread of 2 and a blur of 10
                // give 3 + 4 + 2 + 15 + 1 = 25.
                const float margin = std::fabs(off.x) + std::fabs(off.y) + std::fabs(spread) + blur * 1.5f + 1;
                Vector<Vector2f> outer, hole;
                RoundedPath(g.padding_pos - Vector2f(margin, margin), g.padding_size + Vector2f(2 * margin, 2 * margin), zero, outer, segs);
                RoundedPath(hole_pos, hole_size, hr, hole, segs);
                Mesh m;
                const ColourbPremultiplied col = ToPremultiplied(s.colour);
                const int n = int(outer.size());
                // Joins point k of the outer path with point k of the hole into a ring of quads;
                // the modulo closes it. Both paths must have the same number of points in the same
                // order.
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
                // Unlike an outer shadow, the region is not widened by the blur: it is the padding
                // box, the area the shadow is clipped to.
                item.region_pos = g.padding_pos;
                item.region_size = g.padding_size;
                if (blur > 0) {
                    Dictionary d;
                    d["sigma"] = Variant(blur / 2.f);
                    item.blur = ri_->CompileFilter("blur", d);
                    item.blur_reach = blur * 1.5f;
                }
            }
        }
        ColourbPremultiplied colours[4];
        for (int k = 0; k < 4; ++k) colours[k] = ToPremultiplied(cs.border_colour[k]);
        Mesh border;
        // The border goes last in its box, over the background, decorators and inset shadows.
        // Without a visible border the mesh may be empty, and push then adds nothing.
        AddBorder(border, g, st.box.border, colours);
        push(border, 0);
    }
    // Marked valid after all boxes are done, together with clearing the dirty flag; the early
    // return at the top needs both.
    cache.valid = true;
    st.geometry_dirty = false;
}

}  // namespace Detail
}  // namespace Rml
