// Layers, filters (opacity, blur, drop shadow, colour matrices, mask images) and gradient shaders.

#include <cmath>
#include <cstring>

#include "runtime/overlay/renderer/dx12_state.hpp"
#include "ui/core.hpp"

using namespace VekMP::Gpu;
using namespace VekMP::Render;

namespace {

using State = RenderInterface_DX12::State;
// Runs the layer stack, the filters applied between layers, and the gradient and animated shaders.
// A push binds and clears a layer target; a composite copies that layer into postprocess target 0,
// lets each filter leave its result there, and draws it onto the destination layer. LayerOps holds
// these full-screen passes, which expect targets in the render-target state and return them to it.
// While recording, pushes, pops, composites and shader draws are stored as ops, and saving a layer
// flushes that record first. Filters and shaders are compiled from property dictionaries into
// plain records passed around as handles.
constexpr ResourceState kRT = ResourceState::RenderTarget;
constexpr ResourceState kPSR = ResourceState::PixelShaderResource;

Rml::CompiledGeometryHandle as_handle(GeometryRecord* g) { return reinterpret_cast<Rml::CompiledGeometryHandle>(g); }

// A filter in the frame's calls by what it does: the toolkit compiles its filters again each frame,
// and the same filter must not make an unchanged frame look changed.
void add_filter(FrameCalls& calls, const FilterRecord* f) {
    if (!f) {
        // A missing filter still leaves a mark, so a list with an empty entry differs from a
        // shorter one.
        calls.add(0);
        return;
    }
    std::uint32_t colour = 0;
    std::memcpy(&colour, &f->color, sizeof colour);
    // Type in the upper 32 bits, the four colour bytes in the lower.
    calls.add(std::uint64_t(std::uint32_t(f->type)) << 32 | colour);
    const float v[4] = {f->blend_factor, f->sigma, f->offset[0], f->offset[1]};
    calls.add_floats(v, 4);
    // Only type 4 uses the matrix, so other types leave it out.
    if (f->type == 4) calls.add_floats(f->color_matrix, 16);
}

}  // namespace

namespace VekMP::Render {
// The number of half-size steps before the blur proper. Sigma 12 gives int(8), halved to 4, 2 and
// 1, so level 3; sigma 3 gives 2 and level 1.
int blur_pass_level(float sigma) {
    // Halvings of int(sigma * 2/3) while above 1: values up to 1 give level 0.
    int v = int(sigma * 2.f / 3.f);
    int level = 0;
    while (v > 1) {
        v >>= 1;
        ++level;
    }
    return std::clamp(level, 0, 10);
}
GeometryRecord* compile_geometry(RenderInterface_DX12::State& s, const Rml::Vertex* v, std::size_t nv, const int* idx,
                                 std::size_t ni);
}

// Helpers of the full-screen passes, kept out of the public class.
struct LayerOps {
    RenderInterface_DX12& r;
    State& s;

    // Brings a layer into postprocess target 0, where the passes read it. An index out of range or
    // a missing target leaves target 0 as it was.
    void resolve_layer(int index) {
        if (index < 0 || index >= int(s.layers.layers.size())) return;
        RenderTarget* layer = s.layers.layers[std::size_t(index)].get();
        RenderTarget* primary = s.postprocess(0);
        if (!layer || !primary) return;
        Resource* src = layer->texture.resource.get();
        Resource* dst = primary->texture.resource.get();
        // A multisampled layer cannot be copied into a single-sampled texture, so it is resolved,
        // and always as a whole.
        if (s.msaa_in_effect) {
            s.list->transition(src, kRT, ResourceState::ResolveSource);
            s.list->transition(dst, kRT, ResourceState::ResolveDest);
            s.list->resolve_subresource(dst, src, Format::R8G8B8A8_UNorm);
            s.list->transition(src, ResourceState::ResolveSource, kRT);
            s.list->transition(dst, ResourceState::ResolveDest, kRT);
        } else {
            s.list->transition(src, kRT, ResourceState::CopySource);
            s.list->transition(dst, kRT, ResourceState::CopyDest);
            // Passes and the composite read the primary only inside the scissor.
            const Rect w = s.layer_window();
            // A window covering the full target takes the whole-resource copy; an empty window
            // copies nothing.
            if (w.left == 0 && w.top == 0 && w.right == s.width && w.bottom == s.height) {
                s.list->copy_resource(dst, src);
            } else if (w.right > w.left && w.bottom > w.top) {
                const TextureCopyLocation to{dst, false, {}}, from{src, false, {}};
                const Box box{std::uint32_t(w.left), std::uint32_t(w.top), 0, std::uint32_t(w.right),
                              std::uint32_t(w.bottom), 1};
                // The box's corner is also the destination position, so pixels stay where they
                // were in the layer.
                s.list->copy_texture_region(to, box.left, box.top, from, &box);
            }
            s.list->transition(src, ResourceState::CopySource, kRT);
            s.list->transition(dst, ResourceState::CopyDest, kRT);
        }
    }

    void bind_source(RenderTarget* t, std::uint32_t root = 0) {
        s.list->set_graphics_root_descriptor_table(root, s.srv_gpu(t->texture.srv_offset));
    }

    // Draws the screen-filling quad reading `source` (bound at root parameter 0 for the draw).
    void draw_source(RenderTarget* source, const ConstantBufferSlot* slot = nullptr, Rml::Vector2f offset = {0, 0},
                     Rml::Vector2f scale = {1, 1}) {
        // The source becomes readable only for this draw. The caller must have bound a different
        // target beforehand, because a texture cannot be read and rendered to at once.
        s.transition(source, kRT, kPSR);
        bind_source(source);
        draw_screen_quad(slot, offset, scale);
        s.transition(source, kPSR, kRT);
    }

    // Draws the screen-filling quad with the current pipeline (texture coordinates uv * scale + offset).
    void draw_screen_quad(const ConstantBufferSlot* slot, Rml::Vector2f offset = {0, 0}, Rml::Vector2f scale = {1, 1}) {
        GeometryRecord* quad = s.fullscreen_quad;
        // The shared quad serves the default coordinates; any other offset or scale needs a
        // temporary mesh with its own texture coordinates.
        const bool custom = offset != Rml::Vector2f(0, 0) || scale != Rml::Vector2f(1, 1);
        if (custom) {
            Rml::Mesh mesh;
            Rml::MeshUtilities::GenerateQuad(mesh, {-1, -1}, {2, 2}, {0, 0, 0, 255});
            for (auto& v : mesh.vertices) v.tex_coord = {v.tex_coord.x * scale.x + offset.x, v.tex_coord.y * scale.y + offset.y};
            quad = compile_geometry(s, mesh.vertices.data(), mesh.vertices.size(), mesh.indices.data(), mesh.indices.size());
        }
        // The shared quad borrows the slot and root numbers for one draw. They are put back below
        // so that a later pass does not bind these constants.
        const ConstantBufferSlot* saved = quad->slot;
        int saved_root[3] = {quad->root[0], quad->root[1], quad->root[2]};
        if (slot) {
            quad->slot = slot;
            quad->root[0] = quad->root[1] = quad->root[2] = -1;
            // Root 0 holds the source texture in these passes, so the constants go to root 1, and
            // for pipeline 21 to roots 1 and 2. The choice depends on current_pipeline, so the
            // pipeline must be selected before this call.
            if (s.current_pipeline == 19 || s.current_pipeline == 22) quad->root[0] = 1;
            if (s.current_pipeline == 21) quad->root[0] = 1, quad->root[1] = 2;
        }
        r.RenderGeometry(as_handle(quad), {0, 0}, kTextureKeepPipeline);
        quad->slot = saved;
        std::memcpy(quad->root, saved_root, sizeof saved_root);
        // Release only queues the temporary quad, so its buffers outlive the draw just written to
        // the list.
        if (custom) r.ReleaseGeometry(as_handle(quad));
    }

    // Copies a rectangle (bottom-up source pixels) into a rectangle (top-down destination pixels).
    void copy_region_with_quad(RenderTarget* src, RenderTarget* dst, Rml::Rectanglei from, Rml::Rectanglei to) {
        // The viewport is left at the size of dst; callers set the one they need afterwards.
        s.list->set_viewport({0, 0, float(dst->width), float(dst->height), 0, 1});
        s.select_pipeline(18);
        s.bind_target(dst, false);
        s.transition(src, kRT, kPSR);
        bind_source(src);
        const float dw = float(dst->width), dh = float(dst->height), sw = float(src->width), sh = float(src->height);
        // Maps top-down pixels to clip space, where y points up. On a 200 by 100 target, pixel
        // (50, 25) becomes (-0.5, 0.5).
        auto pos = [&](int X, int Y) { return Rml::Vector2f(float(X) / dw * 2 - 1, (dh - float(Y)) / dh * 2 - 1); };
        auto uv = [&](int x, int y) { return Rml::Vector2f(float(x) / sw, float(y) / sh); };
        const Rml::ColourbPremultiplied c{0, 0, 0, 255};
        // Corners are paired by name, p0 with p0 and p1 with p1, so a caller can mirror the copy
        // by giving a rectangle with its y values exchanged.
        Rml::Vertex v[4] = {{pos(to.p0.x, to.p1.y), c, uv(from.p0.x, from.p1.y)},
                            {pos(to.p1.x, to.p1.y), c, uv(from.p1.x, from.p1.y)},
                            {pos(to.p1.x, to.p0.y), c, uv(from.p1.x, from.p0.y)},
                            {pos(to.p0.x, to.p0.y), c, uv(from.p0.x, from.p0.y)}};
        const int idx[6] = {0, 1, 2, 0, 2, 3};
        GeometryRecord* g = compile_geometry(s, v, 4, idx, 6);
        r.RenderGeometry(as_handle(g), {0, 0}, kTextureKeepPipeline);
        r.ReleaseGeometry(as_handle(g));
        s.transition(src, kPSR, kRT);
    }

    // Blurs target t (result in t) inside window w (bottom-up pixels), using m as scratch.
    void blur_target(float sigma, RenderTarget* t, RenderTarget* m, Rml::Rectanglei w) {
        const int level = blur_pass_level(sigma);
        // Each halving also halves the sigma still needed: sigma 12 at level 3 leaves 1.5.
        float sp = sigma / float(1 << level);
        if (sp < 0) return;
        // The level rule already keeps this below 3, so the cap matters only once the level has
        // reached its maximum of 10.
        sp = std::min(sp, 3.f);
        // Leaves before any state is changed, so there is nothing to restore and t stays as it is.
        if (sp == 0) return;
        const Rml::Rectanglei saved = s.scissor.region;
        const bool saved_enabled = s.scissor.enabled;
        s.select_pipeline(18);
        Rml::Rectanglei sc = w;
        s.set_scissor(sc, true);
        const float tw = float(t->width), th = float(t->height);
        // Half size in the lower left corner. Since the window is counted from the bottom left,
        // halving its coordinates follows the shrinking image from pass to pass.
        s.list->set_viewport({0, th / 2, tw / 2, th / 2, 0, 1});
        // An odd size drops its last row or column, so that two source pixels fall on each target
        // pixel: a width of 101 gives a scale of 100/101.
        const Rml::Vector2f scale(t->width % 2 ? 1 - 1 / tw : 1, t->height % 2 ? 1 - 1 / th : 1);
        for (int i = 0; i < level; ++i) {
            // The lower edge rounds up and the upper edge down, which keeps the window inside the
            // halved content: 3 to 10 becomes 2 to 5. The max below stops a tiny window from
            // turning inside out.
            sc.p0 = {(sc.p0.x + 1) / 2, (sc.p0.y + 1) / 2};
            sc.p1 = {std::max(sc.p1.x / 2, sc.p0.x), std::max(sc.p1.y / 2, sc.p0.y)};
            // The two targets take turns as source and destination, starting from t.
            RenderTarget* from = i % 2 == 0 ? t : m;
            RenderTarget* to = i % 2 == 0 ? m : t;
            s.bind_target(to, false);
            s.transition(from, kRT, kPSR);
            bind_source(from);
            s.set_scissor(sc, true);
            draw_screen_quad(nullptr, {0, 0}, scale);
            s.transition(from, kPSR, kRT);
        }
        s.list->set_viewport({0, 0, tw, th, 0, 1});
        // The vertical pass reads m. After an even number of halvings, including none, the image
        // is in t and has to be copied over first.
        if (level % 2 == 0) {
            s.bind_target(m, false);
            draw_source(t);
        }
        float weights[4];
        // For a tiny sigma only the centre sample counts, which also avoids dividing by a value
        // near zero.
        if (std::fabs(sp) < 0.1f) {
            weights[0] = 1;
            weights[1] = weights[2] = weights[3] = 0;
        } else {
            for (int i = 0; i < 4; ++i)
                weights[i] = std::exp(-float(i * i) / (2 * sp * sp)) / (std::sqrt(2 * 3.14159265f) * sp);
        }
        // The centre is used once and the other three weights on both sides. At sigma 1 the sum is
        // about 0.9997; dividing by it makes the weights add up to 1, so the blur does not change
        // brightness.
        const float norm = weights[0] + 2 * (weights[1] + weights[2] + weights[3]);
        for (float& x : weights) x /= norm;
        // The limits are moved in by half a pixel, to the centres of the outermost pixels of the
        // small window.
        const float lo[2] = {(float(sc.p0.x) + 0.5f) / tw, (float(sc.p0.y) + 0.5f) / th};
        const float hi[2] = {(float(sc.p1.x) - 0.5f) / tw, (float(sc.p1.y) - 0.5f) / th};
        // Slot layout in bytes: matrix 0 to 63, translation 64 to 71 left at zero, sample step 72
        // to 79, weights 80 to 95, lower limit 96 to 103, upper limit 104 to 111.
        auto fill = [&](const ConstantBufferSlot* slot, float tx, float ty) {
            float buf[26] = {};
            Rml::Matrix4f identity;
            std::memcpy(buf, identity.data(), 64);
            buf[18] = tx;
            buf[19] = ty;
            std::memcpy(buf + 20, weights, 16);
            buf[24] = lo[0];
            buf[25] = lo[1];
            std::memcpy(slot->mapped, buf, sizeof buf);
            std::memcpy(slot->mapped + 104, hi, 8);
        };
        // Vertical pass: m -> t.
        s.select_pipeline(21);
        s.bind_target(t, false);
        // Each pass takes its own slot: both draws are still waiting in the list, so rewriting one
        // slot would change the first pass too.
        const ConstantBufferSlot* v_slot = s.acquire_constant_slot(s.frame);
        if (!v_slot) return;
        fill(v_slot, 0, 1.f / float(m->height));
        draw_source(m, v_slot);
        // Horizontal pass: t -> m.
        s.bind_target(m, false);
        {
            const int vw = s.width, vh = s.height;
            // m still holds pixels of earlier passes. A border one pixel wider than the window is
            // cleared too, so none of them adjoin the blurred image that is stretched next. With
            // height 100, bottom-up rows 10 to 20 clear rows 79 to 91 from the top.
            const Rml::Rectanglei td({sc.p0.x - 1, vh - sc.p1.y - 1}, {sc.p1.x + 1, vh - sc.p0.y + 1});
            const Rect clear{std::clamp(td.p0.x, 0, vw), std::clamp(td.p0.y, 0, vh), std::clamp(td.p1.x, 0, vw),
                             std::clamp(td.p1.y, 0, vh)};
            const float zero[4] = {0, 0, 0, 0};
            s.list->clear_render_target_view(m->view, zero, &clear);
        }
        s.set_scissor(sc, true);
        const ConstantBufferSlot* h_slot = s.acquire_constant_slot(s.frame);
        if (!h_slot) return;
        fill(h_slot, 1.f / tw, 0);
        draw_source(t, h_slot);
        // Upscale back into t.
        const int H = s.height;
        s.set_scissor(Rml::Rectanglei({w.p0.x, H - w.p1.y}, {w.p1.x, H - w.p0.y}), false);
        // The source rectangle is bottom-up and the destination top-down, so the y values of the
        // destination are given in reverse order to match the corners.
        copy_region_with_quad(m, t, sc, Rml::Rectanglei({w.p0.x, H - w.p0.y}, {w.p1.x, H - w.p1.y}));
        // copy_region_with_quad sets its own viewport, so the full one returns for the passes that
        // follow.
        s.list->set_viewport({0, 0, float(s.width), float(s.height), 0, 1});
        if (saved_enabled) {
            s.scissor.region = Rml::Rectanglei::MakeInvalid();
            s.set_scissor(saved, false);
        } else {
            // Switching off leaves region at the rectangle the blur set last, so the caller's
            // value is written back by hand.
            s.set_scissor(Rml::Rectanglei::MakeInvalid(), false);
            s.scissor.region = saved;
        }
    }

    // The scissor region is kept top-down, while blur_target wants rows counted from the bottom.
    // Height 100 turns rows 70 to 90 into 10 to 30.
    Rml::Rectanglei window_bottom_up() const {
        const auto& r = s.scissor.region;
        return Rml::Rectanglei({r.p0.x, s.height - r.p1.y}, {r.p1.x, s.height - r.p0.y});
    }

    // Exchanges the targets instead of copying pixels; what was just drawn into 1 becomes the
    // input of the next filter.
    void swap_primary() { std::swap(s.layers.postprocess[0], s.layers.postprocess[1]); }

    // Each filter reads postprocess target 0 and must leave its result there, either by blurring
    // in place or by drawing into target 1 and swapping.
    void apply_filters(Rml::Span<const Rml::CompiledFilterHandle> filters) {
        for (Rml::CompiledFilterHandle h : filters) {
            const auto* f = reinterpret_cast<const FilterRecord*>(h);
            if (!f) continue;
            // Fetched anew for each filter, because a swap changes which target stands at 0.
            RenderTarget* primary = s.postprocess(0);
            RenderTarget* secondary = s.postprocess(1);
            if (!primary || !secondary) return;
            switch (f->type) {
                case 0: Rml::Log::Message(Rml::Log::LT_WARNING, "Invalid (Unhandled) render filter: %d", f->type); break;
                case 1: {
                    s.bind_target(secondary, false);
                    // Colours are premultiplied, so alpha and the three colour channels take the
                    // same factor.
                    const float bf[4] = {f->blend_factor, f->blend_factor, f->blend_factor, f->blend_factor};
                    s.list->set_blend_factor(bf);
                    s.select_pipeline(14);
                    draw_source(primary);
                    swap_primary();
                    break;
                }
                case 2: {
                    RenderTarget* tertiary = s.postprocess(2);
                    (void)tertiary;
                    // The blur ends in its own target, so no swap follows.
                    blur_target(f->sigma, primary, secondary, window_bottom_up());
                    break;
                }
                case 3: {
                    // First the shadow alone goes into the secondary target, then it is blurred
                    // there, and finally the untouched primary is drawn over it.
                    s.select_pipeline(22);
                    s.bind_target(secondary, false);
                    const ConstantBufferSlot* slot = s.acquire_constant_slot(s.frame);
                    if (!slot) return;
                    const auto& r = s.scissor.region;
                    const float W = float(primary->width), H = float(primary->height);
                    const float buf[8] = {(float(r.p0.x) + 0.5f) / W, (float(r.p0.y) + 0.5f) / H,
                                          (float(r.p1.x) - 0.5f) / W, (float(r.p1.y) - 0.5f) / H,
                                          f->color.red / 255.f, f->color.green / 255.f, f->color.blue / 255.f,
                                          f->color.alpha / 255.f};
                    std::memcpy(slot->mapped, buf, sizeof buf);
                    // Moving the sampled coordinates left moves the shadow right. Offset (10, 5)
                    // on a 1000 by 500 target gives (-0.01, 0.01); y has the opposite sign because
                    // the texture coordinate runs against screen y here.
                    draw_source(primary, slot, {-f->offset[0] / float(s.width), f->offset[1] / float(s.height)}, {1, 1});
                    if (f->sigma >= 0.5f) {
                        RenderTarget* tertiary = s.postprocess(2);
                        // The primary is still needed for the last draw, so the scratch target is
                        // the tertiary one.
                        if (tertiary) blur_target(f->sigma, secondary, tertiary, window_bottom_up());
                    }
                    // The blur changes both pipeline and target, so both are set again before the
                    // content is drawn.
                    s.select_pipeline(13);
                    s.bind_target(secondary, false);
                    draw_source(primary);
                    swap_primary();
                    break;
                }
                case 4: {
                    // Selected before the draw because draw_screen_quad derives the root number of
                    // the matrix slot from it.
                    s.select_pipeline(19);
                    s.bind_target(secondary, false);
                    const ConstantBufferSlot* slot = s.acquire_constant_slot(s.frame);
                    if (!slot) return;
                    std::memcpy(slot->mapped, f->color_matrix, 64);
                    draw_source(primary, slot);
                    swap_primary();
                    break;
                }
                case 5: {
                    // Target 3 holds what SaveLayerAsMaskImage stored last.
                    RenderTarget* mask = s.postprocess(3);
                    if (!mask) return;
                    s.select_pipeline(20);
                    s.transition(mask, kRT, kPSR);
                    // Two textures are read at once, so the transitions and bindings are written
                    // out here instead of going through draw_source.
                    s.transition(primary, kRT, kPSR);
                    s.bind_target(secondary, false);
                    bind_source(primary, 0);
                    bind_source(mask, 1);
                    draw_screen_quad(nullptr);
                    s.transition(mask, kPSR, kRT);
                    s.transition(primary, kPSR, kRT);
                    swap_primary();
                    break;
                }
                default: Rml::Log::Message(Rml::Log::LT_WARNING, "Unknown render filter: %d", f->type);
            }
        }
    }
};

// Returns the index of the new layer. When recording, the push itself is put off, but the handle
// must be right at once because the caller uses it in its next calls.
Rml::LayerHandle RenderInterface_DX12::PushLayer() {
    State& s = *s_;
    if (!s.frame_open) return 0;
    s.calls.add(FrameCalls::Push);
    if (s.record.recording) {
        // The target the replay will push is made now, so that the handle is known.
        const int index = s.record.layer_depth;
        bool ready = index < kMaxLayerTargets;
        // Adds targets until the index exists, the shared depth-stencil first. The loop ends as
        // soon as one cannot be made.
        while (ready && int(s.layers.layers.size()) <= index) {
            ready = (s.layers.shared_depth_stencil || s.make_target(true, false, 0)) &&
                    s.make_target(false, false, int(s.layers.layers.size()));
        }
        if (ready) {
            FrameOp op;
            op.kind = FrameOp::PushLayer;
            s.record_op(op);
            return Rml::LayerHandle(index);
        }
        s.flush_record();  // the push below fails and says so
    }
    return s.push_layer_now();
}

// Binds the next layer target and clears it, or falls back to drawing into the current top layer.
Rml::LayerHandle RenderInterface_DX12::State::push_layer_now() {
    State& s = *this;
    // Read before the push, to tell a full stack from a target that could not be made.
    const bool too_deep = s.layers.layer_count >= kMaxLayerTargets;
    const int index = s.push_layer_target();
    if (index < 0) {
        // No target: the content is drawn into the current top layer, without the layer's effect
        // (its composite onto that same layer does nothing).
        if (!too_deep) {
            Rml::Log::Message(Rml::Log::LT_ERROR, "DirectX-12: could not create a layer render target.");
        } else if (!s.layers.depth_refusal_logged) {
            // Logged once only, since deep nesting would otherwise repeat the warning with every
            // such push.
            s.layers.depth_refusal_logged = true;
            Rml::Log::Message(Rml::Log::LT_WARNING,
                              "DirectX-12: layers nest deeper than %d; the deeper ones are drawn without their "
                              "effect (opacity, filter, blurred shadow).",
                              kMaxLayerTargets - 1);
        }
        // The matching pop must not remove a real layer; pop_layer_now works this count off first.
        ++s.layers.failed_pushes;
        return Rml::LayerHandle(std::max(0, s.layers.layer_count - 1));
    }
    RenderTarget* t = s.layers.layers[std::size_t(index)].get();
    s.bind_target(t, true);
    // Drawing into the layer, and its composite, stay inside the scissor it is pushed under.
    const Rect w = s.layer_window();
    s.layers.pushed_pixels += std::uint64_t(std::max(0, w.right - w.left)) * std::uint64_t(std::max(0, w.bottom - w.top));
    const float zero[4] = {0, 0, 0, 0};
    // Only the window is cleared to transparent. Pixels outside it keep old content, which the
    // scissored draws and copies do not reach.
    s.list->clear_render_target_view(t->view, zero, &w);
    return Rml::LayerHandle(index);
}

void RenderInterface_DX12::PopLayer() {
    State& s = *s_;
    if (!s.frame_open) return;
    s.calls.add(FrameCalls::Pop);
    if (s.record.recording) {
        FrameOp op;
        op.kind = FrameOp::PopLayer;
        s.record_op(op);
        return;
    }
    s.pop_layer_now();
}

void RenderInterface_DX12::State::pop_layer_now() {
    if (layers.failed_pushes > 0) {
        --layers.failed_pushes;
        return;
    }
    // The bottom layer is never popped, so top_layer stays available to bind.
    if (layers.layer_count > 1) --layers.layer_count;
    bind_target(top_layer(), true);
}

void RenderInterface_DX12::CompositeLayers(Rml::LayerHandle source, Rml::LayerHandle destination,
                                           Rml::BlendMode blend_mode,
                                           Rml::Span<const Rml::CompiledFilterHandle> filters) {
    State& s = *s_;
    if (!s.frame_open) return;
    // Source, destination, mode and filter count are noted before the filters, whose own entries
    // follow by content.
    s.calls.add(FrameCalls::Composite, source, destination, int(blend_mode), filters.size());
    for (const Rml::CompiledFilterHandle f : filters) add_filter(s.calls, reinterpret_cast<const FilterRecord*>(f));
    if (s.record.recording) {
        // The toolkit may release its filters before the replay: the record keeps copies.
        FrameOp op;
        op.kind = FrameOp::Composite;
        op.a = source;
        op.b = destination;
        op.value = int(blend_mode);
        op.first_filter = std::uint32_t(s.record.filters.size());
        for (const Rml::CompiledFilterHandle f : filters)
            if (f) s.record.filters.push_back(*reinterpret_cast<const FilterRecord*>(f));
        // Empty handles were left out above, so the count comes from the growth of the list and
        // not from filters.size().
        op.filter_count = std::uint32_t(s.record.filters.size()) - op.first_filter;
        s.record_op(op);
        return;
    }
    s.composite_now(int(source), int(destination), blend_mode, filters);
}

// Resolves src, runs the filters over it and draws the result onto dst. Handles outside the layer
// list are ignored.
void RenderInterface_DX12::State::composite_now(int src, int dst, Rml::BlendMode blend_mode,
                                                Rml::Span<const Rml::CompiledFilterHandle> filters) {
    State& s = *this;
    if (src < 0 || dst < 0 || src >= int(s.layers.layers.size()) || dst >= int(s.layers.layers.size())) return;
    // A layer onto itself: the push fell back to the layer below, which already holds the content.
    if (src == dst) return;
    LayerOps ops{*s.owner, s};
    ops.resolve_layer(src);
    ops.apply_filters(filters);
    s.wait_for_gpu();
    RenderTarget* d = s.layers.layers[std::size_t(dst)].get();
    s.bind_target(d, true);
    // 17 replaces the destination, 16 blends inside a drawn clip mask, and 15 blends without one.
    const int pipeline = blend_mode == Rml::BlendMode::Replace ? 17 : (s.clip_mask_enabled && s.clip_mask_drawn ? 16 : 15);
    s.select_pipeline(pipeline);
    // Asked for after the filters, because their swaps may have put another target at 0.
    RenderTarget* primary = s.postprocess(0);
    if (!primary) return;
    ops.draw_source(primary);
    // Later geometry belongs to the top layer, so that one is bound again when the destination was
    // a lower one.
    if (dst != s.layers.layer_count - 1) s.bind_target(s.top_layer(), true);
}

// The returned filter carries no image, only type 5. The pixels stay in postprocess target 3, so a
// second save replaces the mask that earlier handles refer to.
Rml::CompiledFilterHandle RenderInterface_DX12::SaveLayerAsMaskImage() {
    State& s = *s_;
    auto* f = new FilterRecord;
    ++s.calls.creations;
    f->type = 5;
    if (!s.frame_open) return reinterpret_cast<Rml::CompiledFilterHandle>(f);
    // Recorded draws have to reach the layer before it is read.
    s.flush_record();
    LayerOps ops{*this, s};
    ops.resolve_layer(s.layers.layer_count - 1);
    RenderTarget* primary = s.postprocess(0);
    RenderTarget* mask = s.postprocess(3);
    if (primary && mask) {
        s.select_pipeline(18);
        s.bind_target(mask, false);
        ops.draw_source(primary);
    }
    s.bind_target(s.top_layer(), true);
    return reinterpret_cast<Rml::CompiledFilterHandle>(f);
}

// Copies the scissor region of the top layer into a new texture of that size. Returns 0 outside a
// frame, for an empty region or when the texture cannot be made.
Rml::TextureHandle RenderInterface_DX12::SaveLayerAsTexture() {
    State& s = *s_;
    if (!s.frame_open) return 0;
    s.flush_record();
    // Taken before the scissor is switched off, and used at the end to switch it on again.
    const Rml::Rectanglei region = s.scissor.region;
    if (!region.Valid() || region.Width() <= 0 || region.Height() <= 0) return 0;
    const int w = region.Width(), h = region.Height();
    const Rml::TextureHandle handle = GenerateTexture({}, {w, h});
    if (!handle) return 0;
    auto* tex = reinterpret_cast<TextureRecord*>(handle);
    LayerOps ops{*this, s};
    ops.resolve_layer(s.layers.layer_count - 1);
    // Comes after the resolve, which copies just the scissor window, and before the quad, which
    // writes at the target's origin where the old scissor could cut it off.
    EnableScissorRegion(false);
    RenderTarget* primary = s.postprocess(0);
    RenderTarget* secondary = s.postprocess(1);
    if (primary && secondary) {
        const int H = s.height;
        // Moves the region to the top left corner of the secondary target, turning its rows as it
        // goes, so that a plain copy from (0, 0) fills the texture.
        ops.copy_region_with_quad(primary, secondary,
                                  Rml::Rectanglei({region.p0.x, H - region.p1.y}, {region.p1.x, H - region.p0.y}),
                                  Rml::Rectanglei({0, 0}, {w, h}));
        s.list->set_viewport({0, 0, float(s.width), float(s.height), 0, 1});
        s.transition(secondary, kRT, ResourceState::CopySource);
        // Relies on GenerateTexture leaving the new texture in the common state; it ends readable
        // by pixel shaders.
        s.list->transition(tex->resource.get(), ResourceState::Common, ResourceState::CopyDest);
        TextureCopyLocation dst{tex->resource.get(), false, {}};
        TextureCopyLocation src{secondary->texture.resource.get(), false, {}};
        const Box box{0, 0, 0, std::uint32_t(w), std::uint32_t(h), 1};
        s.list->copy_texture_region(dst, 0, 0, src, &box);
        s.transition(secondary, ResourceState::CopySource, kRT);
        s.list->transition(tex->resource.get(), ResourceState::CopyDest, kPSR);
    }
    s.set_scissor(region, false);
    s.bind_target(s.top_layer(), true);
    return handle;
}

namespace {

float get_float(const Rml::Dictionary& d, const char* key, float fallback) { return Rml::Get(d, key, fallback); }

// In a column-major 4 by 4 matrix the diagonal sits at 0, 5, 10 and 15. The last entry of 1 keeps
// alpha unchanged.
void set_diagonal(FilterRecord& f, float r, float g, float b) {
    std::memset(f.color_matrix, 0, sizeof f.color_matrix);
    f.color_matrix[0] = r;
    f.color_matrix[5] = g;
    f.color_matrix[10] = b;
    f.color_matrix[15] = 1;
}
// Row r, column c of the column-major matrix.
float& at(FilterRecord& f, int r, int c) { return f.color_matrix[c * 4 + r]; }

}  // namespace

// Builds a record from the filter's name and properties; a missing property takes the fallback
// given beside it. An unknown name is logged and gives 0.
Rml::CompiledFilterHandle RenderInterface_DX12::CompileFilter(const Rml::String& name, const Rml::Dictionary& p) {
    auto f = std::make_unique<FilterRecord>();
    if (name == "opacity") {
        f->type = 1;
        f->blend_factor = get_float(p, "value", 1);
    } else if (name == "blur") {
        f->type = 2;
        f->sigma = get_float(p, "sigma", 1);
    } else if (name == "drop-shadow") {
        f->type = 3;
        f->sigma = get_float(p, "sigma", 0);
        const Rml::Colourb c = Rml::Get(p, "color", Rml::Colourb{0, 0, 0, 255});
        // Premultiplies the shadow colour: red 200 with alpha 128 becomes 200 * 128 / 255 = 100.
        f->color = {Rml::byte(c.red * c.alpha / 255), Rml::byte(c.green * c.alpha / 255),
                    Rml::byte(c.blue * c.alpha / 255), c.alpha};
        const Rml::Vector2f o = Rml::Get(p, "offset", Rml::Vector2f(0, 0));
        f->offset[0] = o.x;
        f->offset[1] = o.y;
    } else if (name == "brightness") {
        f->type = 4;
        const float v = get_float(p, "value", 1);
        set_diagonal(*f, v, v, v);
    } else if (name == "contrast") {
        f->type = 4;
        const float v = get_float(p, "value", 1);
        set_diagonal(*f, v, v, v);
        // Keeps mid-grey fixed: at contrast 2 the offset is -0.5, so 0.5 maps to 2 * 0.5 - 0.5 =
        // 0.5, and 0.75 to 1.
        const float g = 0.5f - 0.5f * v;
        // Column 3 is multiplied by alpha, so it acts as an offset that suits premultiplied
        // colour.
        at(*f, 0, 3) = at(*f, 1, 3) = at(*f, 2, 3) = g;
    } else if (name == "invert") {
        f->type = 4;
        const float v = std::clamp(get_float(p, "value", 1), 0.f, 1.f);
        // Value 1 gives scale -1 and offset 1, the full inversion; value 0.5 gives scale 0, so
        // every colour turns mid-grey.
        const float i = 1 - 2 * v;
        set_diagonal(*f, i, i, i);
        at(*f, 0, 3) = at(*f, 1, 3) = at(*f, 2, 3) = v;
    } else if (name == "grayscale") {
        f->type = 4;
        const float v = get_float(p, "value", 1), r = 1 - v;
        // Brightness weights that add up to v. With the rest 1 - v on the diagonal, value 0 leaves
        // the image alone and value 1 makes the three rows equal, which is grey.
        const float w[3] = {0.2126f * v, 0.7152f * v, 0.0722f * v};
        set_diagonal(*f, 1, 1, 1);
        for (int row = 0; row < 3; ++row)
            for (int c = 0; c < 3; ++c) at(*f, row, c) = w[c] + (row == c ? r : 0);
    } else if (name == "sepia") {
        f->type = 4;
        const float v = get_float(p, "value", 1), r = 1 - v;
        // Blends between the identity at value 0 and the full sepia matrix at value 1.
        const float m[3][3] = {{0.393f * v + r, 0.769f * v, 0.189f * v},
                               {0.349f * v, 0.686f * v + r, 0.168f * v},
                               {0.272f * v, 0.534f * v, 0.131f * v + r}};
        set_diagonal(*f, 1, 1, 1);
        for (int row = 0; row < 3; ++row)
            for (int c = 0; c < 3; ++c) at(*f, row, c) = m[row][c];
    } else if (name == "hue-rotate") {
        f->type = 4;
        // The angle is in radians. At 0 the matrix is the identity, and each row adds up to 1 at
        // any angle, so greys keep their value.
        const float a = get_float(p, "value", 1), c = std::cos(a), s = std::sin(a);
        const float m[3][3] = {{0.213f + c * 0.787f - s * 0.213f, 0.715f - c * 0.715f - s * 0.715f, 0.072f - c * 0.072f + s * 0.928f},
                               {0.213f - c * 0.213f + s * 0.143f, 0.715f + c * 0.285f + s * 0.140f, 0.072f - c * 0.072f - s * 0.283f},
                               {0.213f - c * 0.213f - s * 0.787f, 0.715f - c * 0.715f + s * 0.715f, 0.072f + c * 0.928f + s * 0.072f}};
        set_diagonal(*f, 1, 1, 1);
        for (int row = 0; row < 3; ++row)
            for (int col = 0; col < 3; ++col) at(*f, row, col) = m[row][col];
    } else if (name == "saturate") {
        f->type = 4;
        const float v = get_float(p, "value", 1);
        // Value 1 is the identity and value 0 gives three equal rows, which is grey. Each row adds
        // up to 1, so greys stay as they are.
        const float m[3][3] = {{0.213f + 0.787f * v, 0.715f - 0.715f * v, 0.072f - 0.072f * v},
                               {0.213f - 0.213f * v, 0.715f + 0.285f * v, 0.072f - 0.072f * v},
                               {0.213f - 0.213f * v, 0.715f - 0.715f * v, 0.072f + 0.928f * v}};
        set_diagonal(*f, 1, 1, 1);
        for (int row = 0; row < 3; ++row)
            for (int col = 0; col < 3; ++col) at(*f, row, col) = m[row][col];
    } else {
        Rml::Log::Message(Rml::Log::LT_WARNING, "Unsupported filter type '%s'.", name.c_str());
        return 0;
    }
    return reinterpret_cast<Rml::CompiledFilterHandle>(f.release());
}

void RenderInterface_DX12::ReleaseFilter(Rml::CompiledFilterHandle filter) {
    // Can go at once, even with a composite still recorded, because CompositeLayers stores copies
    // of its filters.
    delete reinterpret_cast<FilterRecord*>(filter);
}

// Turns the properties into the numbers RenderShader copies into its constants. An unknown name is
// logged and gives 0.
Rml::CompiledShaderHandle RenderInterface_DX12::CompileShader(const Rml::String& name, const Rml::Dictionary& p) {
    auto sh = std::make_unique<ShaderRecord>();
    sh->serial = ++s_->next_serial;
    ++s_->calls.creations;
    const bool repeating = Rml::Get(p, "repeating", false);
    auto stops = [&]() {
        auto it = p.find("color_stop_list");
        if (it == p.end()) return;
        const Rml::ColorStopList list = it->second.Get<Rml::ColorStopList>();
        // Stops after 16, the number of colours that fit between bytes 96 and 352 of the
        // constants; further stops are dropped.
        for (std::size_t i = 0; i < list.size() && i < 16; ++i) {
            sh->stop_positions.push_back(list[i].position.number);
            const auto& c = list[i].color;
            sh->stop_colors.push_back({c.red / 255.f, c.green / 255.f, c.blue / 255.f, c.alpha / 255.f});
        }
    };
    if (name == "linear-gradient") {
        sh->type = 1;
        // Linear, radial and conic are 0, 1 and 2; the repeating forms are three higher.
        sh->function = repeating ? 3 : 0;
        const Rml::Vector2f p0 = Rml::Get(p, "p0", Rml::Vector2f(0, 0)), p1 = Rml::Get(p, "p1", Rml::Vector2f(0, 0));
        sh->p[0] = p0.x;
        sh->p[1] = p0.y;
        // v holds the vector from start to end, not the end point.
        sh->v[0] = p1.x - p0.x;
        sh->v[1] = p1.y - p0.y;
        stops();
    } else if (name == "radial-gradient") {
        sh->type = 1;
        sh->function = repeating ? 4 : 1;
        const Rml::Vector2f c = Rml::Get(p, "center", Rml::Vector2f(0, 0)), r = Rml::Get(p, "radius", Rml::Vector2f(1, 1));
        sh->p[0] = c.x;
        sh->p[1] = c.y;
        // Stored as reciprocals, unlike the centre: a radius of 50 becomes 0.02.
        sh->v[0] = 1.f / r.x;
        sh->v[1] = 1.f / r.y;
        stops();
    } else if (name == "conic-gradient") {
        sh->type = 1;
        sh->function = repeating ? 5 : 2;
        const Rml::Vector2f c = Rml::Get(p, "center", Rml::Vector2f(0, 0));
        const float a = Rml::Get(p, "angle", 0.f);
        sh->p[0] = c.x;
        sh->p[1] = c.y;
        // The start angle is passed on as its cosine and sine.
        sh->v[0] = std::cos(a);
        sh->v[1] = std::sin(a);
        stops();
    } else if (name == "shader" && Rml::Get(p, "value", Rml::String()) == "creation") {
        sh->type = 2;
        const Rml::Vector2f d = Rml::Get(p, "dimensions", Rml::Vector2f(0, 0));
        sh->dimensions[0] = d.x;
        sh->dimensions[1] = d.y;
    } else {
        Rml::Log::Message(Rml::Log::LT_WARNING, "Unsupported shader type '%s'.", name.c_str());
        return 0;
    }
    return reinterpret_cast<Rml::CompiledShaderHandle>(sh.release());
}

// Draws the geometry with pipeline 10 for gradients or 11 for the clock-driven shader. The texture
// argument is not used, and the clip mask does not affect the choice.
void RenderInterface_DX12::RenderShader(Rml::CompiledShaderHandle shader, Rml::CompiledGeometryHandle geometry,
                                        Rml::Vector2f translation, Rml::TextureHandle) {
    State& s = *s_;
    const auto* sh = reinterpret_cast<const ShaderRecord*>(shader);
    auto* g = reinterpret_cast<GeometryRecord*>(geometry);
    if (!sh || !g || !s.frame_open) return;
    s.calls.add(FrameCalls::Shader, shader, geometry);
    s.calls.add_floats(&translation.x, 2);
    if (sh->type == 2) s.calls.varies = true;  // animated by the clock
    if (s.record.recording) {
        FrameOp op;
        op.kind = FrameOp::Shader;
        op.a = shader;
        op.b = geometry;
        op.translation = translation;
        s.record_op(op);
        return;
    }
    if (sh->type == 0) {
        Rml::Log::Message(Rml::Log::LT_WARNING, "Unhandled render shader %d", sh->type);
        return;
    }
    if (sh->type != 1 && sh->type != 2) return;
    if (g->vertices.block < 0 || g->indices.block < 0) return;
    const int pipeline = sh->type == 1 ? 10 : 11;
    if (!s.pipelines[pipeline]) return;
    s.select_pipeline(pipeline);
    const ConstantBufferSlot* slot = s.acquire_constant_slot(s.frame);
    if (!slot) return;
    std::byte* m = slot->mapped;
    // Clears the whole slot first, so unused stops and fields do not show values from an earlier
    // use.
    std::memset(m, 0, kConstantSlotBytes);
    std::memcpy(m, s.transform.data(), 64);
    const float t[2] = {translation.x, translation.y};
    std::memcpy(m + 64, t, 8);
    if (sh->type == 1) {
        const int func = sh->function, n = int(sh->stop_colors.size());
        // After matrix and translation come the function at 72, the stop count at 76, p at 80 and
        // v at 88. Colours start at 96, 16 bytes each, and positions at 96 + 16 * 16 = 352. Stop 2
        // therefore lands at 128 and 360.
        std::memcpy(m + 72, &func, 4);
        std::memcpy(m + 76, &n, 4);
        std::memcpy(m + 80, sh->p, 8);
        std::memcpy(m + 88, sh->v, 8);
        for (int i = 0; i < n; ++i) {
            std::memcpy(m + 96 + i * 16, sh->stop_colors[std::size_t(i)].data(), 16);
            std::memcpy(m + 352 + i * 4, &sh->stop_positions[std::size_t(i)], 4);
        }
    } else {
        std::memcpy(m + 72, sh->dimensions, 8);
        // Without a system interface the time stays at 0 and the shader stands still.
        const float value = float(Rml::GetSystemInterface() ? Rml::GetSystemInterface()->GetElapsedTime() : 0.0);
        std::memcpy(m + 80, &value, 4);
    }
    // Transform and shader data share one slot, so both root parameters get the same address.
    s.list->set_graphics_root_cbv(0, slot->gpu_address);
    s.list->set_graphics_root_cbv(1, slot->gpu_address);
    if (!s.scissor.enabled) s.set_list_scissor({0, 0, s.width, s.height});
    s.list->set_primitive_topology(PrimitiveTopology::TriangleList);
    const VertexBufferView vb{s.upload_gpu(g->vertices), std::uint32_t(g->vertices.size), 20};
    const IndexBufferView ib{s.upload_gpu(g->indices), std::uint32_t(g->indices.size), Format::R32_UInt};
    s.list->set_vertex_buffer(&vb);
    s.list->set_index_buffer(&ib);
    s.list->draw_indexed_instanced(g->index_count, 1, 0, 0, 0);
}

void RenderInterface_DX12::ReleaseShader(Rml::CompiledShaderHandle shader) {
    // A recorded shader op keeps only the handle, not a copy, and the record is deleted right
    // after, without a deferred list.
    s_->flush_record();  // the record may draw with it
    delete reinterpret_cast<ShaderRecord*>(shader);
}
