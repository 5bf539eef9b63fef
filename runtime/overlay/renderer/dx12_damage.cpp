// Damaged-region frames: the frame's drawing calls are recorded, their draws compared with the
// last presented frame's, and the calls replayed limited to the rectangle where the two differ.

#include <algorithm>
#include <cmath>
#include <cstring>
#include <unordered_map>

#include "runtime/overlay/renderer/dx12_state.hpp"

using namespace VekMP::Gpu;
using namespace VekMP::Render;
using State = RenderInterface_DX12::State;

namespace VekMP::Render {
GeometryRecord* compile_geometry(RenderInterface_DX12::State& s, const Rml::Vertex* v, std::size_t nv, const int* idx,
                                 std::size_t ni);
}

namespace {

// Draws with the same texture and state are drawn as one: their vertices, each moved by its
// draw's translation, in one geometry made for the frame. The device's cost per draw is far above
// that of copying the vertices.
constexpr std::size_t kMaxBatchVertices = 1 << 16;
// How far ahead a batch looks for draws to take (the check against the draws it passes grows
// with the square of this).
constexpr std::size_t kBatchLookahead = 64;

std::uint64_t mix(std::uint64_t h, std::uint64_t v) {
    h ^= v + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2);
    return h * 0xff51afd7ed558ccdull;
}

std::uint64_t bits(Rml::Vector2f v) {
    return std::uint64_t(std::bit_cast<std::uint32_t>(v.x)) << 32 | std::bit_cast<std::uint32_t>(v.y);
}

std::uint64_t rect_bits(const Rect& r) {
    return mix(std::uint64_t(std::uint32_t(r.left)) << 32 | std::uint32_t(r.top),
               std::uint64_t(std::uint32_t(r.right)) << 32 | std::uint32_t(r.bottom));
}

// Pixels a geometry can cover on the screen, with a pixel's margin; the whole screen for a
// perspective transform.
Rect screen_bounds(const GeometryRecord& g, Rml::Vector2f t, const Rml::Matrix4f* m, int width, int height) {
    const Rect screen{0, 0, width, height};
    if (g.vertex_count == 0 || g.index_count == 0) return {};
    float x0 = g.min_x + t.x, y0 = g.min_y + t.y, x1 = g.max_x + t.x, y1 = g.max_y + t.y;
    if (m) {
        const float* e = m->data();  // column-major
        if (e[3] != 0 || e[7] != 0 || e[15] != 1) return screen;
        const float xs[2] = {x0, x1}, ys[2] = {y0, y1};
        x0 = y0 = INFINITY;
        x1 = y1 = -INFINITY;
        for (float x : xs)
            for (float y : ys) {
                const float sx = e[0] * x + e[4] * y + e[12], sy = e[1] * x + e[5] * y + e[13];
                x0 = std::min(x0, sx);
                x1 = std::max(x1, sx);
                y0 = std::min(y0, sy);
                y1 = std::max(y1, sy);
            }
    }
    if (!std::isfinite(x0) || !std::isfinite(y0) || !std::isfinite(x1) || !std::isfinite(y1)) return screen;
    const auto lo = [](float v, int limit) { return int(std::clamp(std::floor(v) - 1.f, 0.f, float(limit))); };
    const auto hi = [](float v, int limit) { return int(std::clamp(std::ceil(v) + 1.f, 0.f, float(limit))); };
    const Rect r{lo(x0, width), lo(y0, height), hi(x1, width), hi(y1, height)};
    return rect_empty(r) ? Rect{} : r;
}

// Pixels whose centres lie inside a solid quad's rectangle (positions on the rasteriser's 1/256
// grid; the top-left rule takes a centre on the left or top edge, not on the right or bottom).
Rect solid_pixels(const GeometryRecord& g, Rml::Vector2f t) {
    const auto first = [](float edge) {
        const double snapped = std::nearbyint(double(edge) * 256.0) / 256.0;
        return std::ceil(snapped - 0.5);
    };
    const double l = first(g.min_x + t.x), r = first(g.max_x + t.x), top = first(g.min_y + t.y),
                 b = first(g.max_y + t.y);
    if (!(std::abs(l) < 1e6 && std::abs(r) < 1e6 && std::abs(top) < 1e6 && std::abs(b) < 1e6)) return {};
    const Rect px{int(l), int(top), int(r), int(b)};
    return rect_empty(px) ? Rect{} : px;
}

bool contains(const Rect& outer, const Rect& inner) {
    return !rect_empty(outer) && inner.left >= outer.left && inner.top >= outer.top && inner.right <= outer.right &&
           inner.bottom <= outer.bottom;
}

bool touches(const Rect& a, const Rect& b) { return !rect_empty(rect_intersection(a, b)); }

Rect shifted(Rect r, int dy) {
    if (rect_empty(r)) return {};
    r.top += dy;
    r.bottom += dy;
    return r;
}

float y_of(std::uint64_t translation) { return std::bit_cast<float>(std::uint32_t(translation)); }

}  // namespace

void State::begin_record() {
    FrameRecord& r = record;
    r.ops.clear();
    r.items.clear();
    r.filters.clear();
    r.layered = false;
    r.layer_depth = layers.layer_count;
    r.clear_pending = false;
    r.scissor = scissor;
    r.has_matrix = false;
    r.transform = 0;
    r.clip_enabled = clip_mask_enabled;
    r.clip_mask = 0;
    r.moved = {};
    r.moved_dy = 0;
    // Without the GPU objects a frame runs as before (and draws nothing).
    r.recording = pipelines_ok && swap_chain && list;
}

void State::record_op(FrameOp op) {
    FrameRecord& r = record;
    const Rect screen{0, 0, width, height};
    const Rect scissor_rect = r.scissor.enabled ? r.scissor.rect : screen;
    switch (op.kind) {
    case FrameOp::Geometry:
    case FrameOp::Shader: {
        const auto* g = reinterpret_cast<const GeometryRecord*>(op.kind == FrameOp::Geometry ? op.a : op.b);
        DrawItem item;
        item.geometry = g->content;
        if (op.kind == FrameOp::Shader) item.source = reinterpret_cast<const ShaderRecord*>(op.a)->serial;
        else if (op.b == 0 || op.b == kTextureBound || op.b == kTextureKeepPipeline) item.source = op.b;
        else item.source = reinterpret_cast<const TextureRecord*>(op.b)->serial;
        item.translation = bits(op.translation);
        item.transform = r.transform;
        item.clip = r.clip_enabled ? r.clip_mask | 1 : 0;
        item.scissor = scissor_rect;
        item.bounds = rect_intersection(
            screen_bounds(*g, op.translation, r.has_matrix ? &r.matrix : nullptr, width, height), scissor_rect);
        item.plain = op.kind == FrameOp::Geometry && !r.has_matrix && item.clip == 0;
        if (item.plain && g->solid && op.b == 0)
            item.solid = rect_intersection(solid_pixels(*g, op.translation), scissor_rect);
        r.items.push_back(item);
        op.bounds = item.bounds;
        break;
    }
    case FrameOp::EnableScissor:
        if (!op.value) {
            Rect ignored;
            update_scissor(r.scissor, Rml::Rectanglei::MakeInvalid(), false, width, height, ignored);
        }
        break;
    case FrameOp::SetScissor: {
        Rect ignored;
        update_scissor(r.scissor, op.region, false, width, height, ignored);
        break;
    }
    case FrameOp::EnableClip: r.clip_enabled = op.value != 0; break;
    case FrameOp::ClipMask: {
        const auto* g = reinterpret_cast<const GeometryRecord*>(op.a);
        if (g)
            op.bounds = rect_intersection(
                screen_bounds(*g, op.translation, r.has_matrix ? &r.matrix : nullptr, width, height), scissor_rect);
        // Setting the mask starts it again; intersecting adds to what it was.
        std::uint64_t h = mix(op.value == 2 ? r.clip_mask : 0x51ull, std::uint64_t(op.value));
        h = mix(h, g ? g->content : 0);
        h = mix(h, bits(op.translation));
        h = mix(h, r.transform);
        r.clip_mask = mix(h, rect_bits(scissor_rect));
        break;
    }
    case FrameOp::Transform:
        r.has_matrix = op.value != 0;
        r.transform = 0;
        if (r.has_matrix) {
            r.matrix = op.matrix;
            std::uint64_t h = 0x7ull;
            for (int i = 0; i < 16; ++i) h = mix(h, std::bit_cast<std::uint32_t>(op.matrix.data()[i]));
            r.transform = h | 1;
        }
        break;
    case FrameOp::PushLayer:
        r.layered = true;
        ++r.layer_depth;
        break;
    case FrameOp::PopLayer:
        if (r.layer_depth > 1) --r.layer_depth;
        break;
    case FrameOp::Composite: break;
    }
    r.ops.push_back(op);
}

bool State::frame_region(Rect& region) {
    FrameRecord& r = record;
    const RenderTarget* base = top_layer();
    if (!options.transparent || msaa_in_effect || calls.varies || !r.presented_valid || r.layered || layers.layer_count != 1 ||
        !base || base->texture.serial != r.presented_base || r.presented_width != width ||
        r.presented_height != height || !back_buffers[frame])
        return false;
    // The draws before and after the run where the two frames differ are the same, in order.
    const std::vector<DrawItem>&now = r.items, &before = r.presented_items;
    std::size_t head = 0;
    while (head < now.size() && head < before.size() && now[head] == before[head]) ++head;
    std::size_t tail = 0;
    while (tail < now.size() - head && tail < before.size() - head &&
           now[now.size() - 1 - tail] == before[before.size() - 1 - tail])
        ++tail;
    Rect changed;
    for (std::size_t i = head; i < now.size() - tail; ++i) changed = rect_union(changed, now[i].bounds);
    for (std::size_t i = head; i < before.size() - tail; ++i) changed = rect_union(changed, before[i].bounds);
    region = changed;
    r.moved = {};
    r.moved_dy = 0;
    find_scroll(head, tail, region);
    return true;
}

// A scrolled box: the changed draws are, mostly, the last frame's draws moved by the same number of
// rows within one scissor rectangle. The picture there is then moved (a copy within the base layer)
// and only what the move cannot give is drawn: the rows scrolled in, and wherever a draw that did
// not move with the rest touches (the last frame's moved along with the picture). A draw of one
// colour over the whole box (its background) gives the same pixels wherever they are taken from.
void State::find_scroll(std::size_t head, std::size_t tail, Rect& region) {
    FrameRecord& r = record;
    const std::vector<DrawItem>&now = r.items, &before = r.presented_items;
    const std::size_t now_end = now.size() - tail, before_end = before.size() - tail;
    if (head >= now_end || head >= before_end) return;
    // The last frame's draws by what they draw and where: all but the row.
    const auto place = [](const DrawItem& d, float y) {
        std::uint64_t h = mix(d.geometry, d.source);
        h = mix(h, d.translation >> 32);  // x
        h = mix(h, rect_bits(d.scissor));
        return mix(h, std::bit_cast<std::uint32_t>(y));
    };
    const auto movable = [](const DrawItem& d) { return d.plain && !rect_empty(d.bounds); };
    std::unordered_map<std::uint64_t, std::vector<std::size_t>> by_place;
    for (std::size_t j = head; j < before_end; ++j)
        if (before[j].plain) by_place[place(before[j], y_of(before[j].translation))].push_back(j);
    // The last frame's draw that `d` is, moved by `step` rows, not yet taken: its index, or -1.
    std::vector<char> paired_before(before.size(), 0);
    const auto was = [&](const DrawItem& d, float step) -> std::ptrdiff_t {
        const auto it = by_place.find(place(d, y_of(d.translation) - step));
        if (it == by_place.end()) return -1;
        for (std::size_t j : it->second) {
            const DrawItem& b = before[j];
            if (!paired_before[j] && b.geometry == d.geometry && b.source == d.source &&
                b.translation >> 32 == d.translation >> 32 && DrawItem::same(b.scissor, d.scissor) &&
                y_of(d.translation) - y_of(b.translation) == step)
                return std::ptrdiff_t(j);
        }
        return -1;
    };
    // The shift: the first draw that moved decides it, among the last frame's draws like it (a few
    // shifts tried, the one that explains most of the changed draws taken).
    constexpr std::size_t kShiftsTried = 4, kDrawsTried = 8;
    Rect area;
    int dy = 0;
    std::size_t tried = 0;
    for (std::size_t i = head; i < now_end && dy == 0 && tried < kDrawsTried; ++i) {
        if (!movable(now[i])) continue;
        ++tried;
        std::vector<float> steps;
        for (std::size_t j = head; j < before_end && steps.size() < kShiftsTried; ++j) {
            const DrawItem& b = before[j];
            const float step = y_of(now[i].translation) - y_of(b.translation);
            const Rect& s = now[i].scissor;
            if (b.geometry != now[i].geometry || b.source != now[i].source || !b.plain ||
                b.translation >> 32 != now[i].translation >> 32 || !DrawItem::same(b.scissor, s) || step == 0 ||
                step != std::trunc(step) || std::abs(step) >= float(s.bottom - s.top) ||
                std::find(steps.begin(), steps.end(), step) != steps.end())
                continue;
            steps.push_back(step);
        }
        std::size_t best_count = 0;
        for (float step : steps) {
            std::size_t count = 0;
            for (std::size_t k = head; k < now_end; ++k)
                count += movable(now[k]) && DrawItem::same(now[k].scissor, now[i].scissor) && was(now[k], step) >= 0;
            if (count > best_count) {
                best_count = count;
                dy = int(step);
                area = now[i].scissor;
            }
        }
    }
    if (dy == 0) return;
    // Rows of the box whose picture can come from the last frame.
    const Rect moved = rect_intersection(area, shifted(area, dy));
    if (rect_empty(moved)) return;
    // Pair each changed draw with the last frame's draw it was, in the same order.
    std::vector<char> paired_now(now.size(), 0);
    std::size_t last_paired = 0;
    for (std::size_t i = head; i < now_end; ++i) {
        if (!movable(now[i]) || !DrawItem::same(now[i].scissor, area)) continue;
        const std::ptrdiff_t j = was(now[i], float(dy));
        if (j < 0) continue;
        if (std::size_t(j) < last_paired) return;  // the order changed: the picture is not a moved one
        paired_before[std::size_t(j)] = paired_now[i] = 1;
        last_paired = std::size_t(j);
    }
    Rect redraw = rect_subtract_rows(area, moved);
    const auto keeps = [&](const DrawItem& d, bool changed) { return !changed && contains(d.solid, area); };
    for (std::size_t i = 0; i < now.size(); ++i) {
        const DrawItem& d = now[i];
        const bool changed = i >= head && i < now_end;
        if (!touches(d.bounds, area)) {
            if (changed) redraw = rect_union(redraw, d.bounds);
            continue;
        }
        if (paired_now[i] || keeps(d, changed)) continue;
        // Drawn where the moved picture lands; and where it lies outside the box, if it changed.
        redraw = rect_union(redraw, rect_intersection(d.bounds, moved));
        if (changed && !contains(area, d.bounds)) redraw = rect_union(redraw, d.bounds);
    }
    for (std::size_t j = 0; j < before.size(); ++j) {
        const DrawItem& d = before[j];
        const bool changed = j >= head && j < before_end;
        if (!touches(d.bounds, area)) {
            if (changed) redraw = rect_union(redraw, d.bounds);
            continue;
        }
        if (paired_before[j] || keeps(d, changed)) continue;
        // Its pixels move with the picture.
        redraw = rect_union(redraw, rect_intersection(shifted(d.bounds, dy), moved));
        if (changed && !contains(area, d.bounds)) redraw = rect_union(redraw, d.bounds);
    }
    if (contains(redraw, area)) return;  // nothing to gain
    // The last presented back buffer holds the last picture (where it differs from the base layer
    // is empty): the moved rows are copied from there.
    const int last = r.presented_buffer;
    if (last < 0 || last == frame || !back_buffers[last] || !rect_empty(r.stale[last])) return;
    region = redraw;
    r.moved = moved;
    r.moved_dy = dy;
}

// Moves the picture within the scrolled box: the rows are copied from the last presented back
// buffer, which holds the last picture (a copy within the base layer could overlap).
void State::move_picture() {
    FrameRecord& r = record;
    RenderTarget* base = top_layer();
    if (rect_empty(r.moved) || !base) return;
    const Rect& to = r.moved;
    Resource* layer = base->texture.resource.get();
    Resource* last = back_buffers[r.presented_buffer].get();
    const TextureCopyLocation layer_at{layer, false, {}}, last_at{last, false, {}};
    const Box from{std::uint32_t(to.left), std::uint32_t(to.top - r.moved_dy), 0, std::uint32_t(to.right),
                   std::uint32_t(to.bottom - r.moved_dy), 1};
    list->transition(layer, ResourceState::RenderTarget, ResourceState::CopyDest);
    list->transition(last, ResourceState::Present, ResourceState::CopySource);
    list->copy_texture_region(layer_at, std::uint32_t(to.left), std::uint32_t(to.top), last_at, &from);
    list->transition(layer, ResourceState::CopyDest, ResourceState::RenderTarget);
    list->transition(last, ResourceState::CopySource, ResourceState::Present);
}

void State::replay(const Rect& region, bool limited) {
    FrameRecord& r = record;
    r.recording = false;
    r.region = region;
    r.limited = limited;
    calls.muted = true;
    set_list_scissor({0, 0, width, height});
    if (limited) move_picture();
    if (r.clear_pending) execute_clear();
    RenderInterface_DX12& self = *owner;
    const auto reaches = [&](const FrameOp& op) { return !rect_empty(rect_intersection(op.bounds, region)); };
    const auto batchable = [&](const FrameOp& op) {
        const auto* g = reinterpret_cast<const GeometryRecord*>(op.a);
        // A geometry the device would refuse is drawn alone, so that only it is missing.
        return op.kind == FrameOp::Geometry && g->vertices.block >= 0 && g->indices.block >= 0 && g->indices_valid;
    };
    std::vector<Rml::Vertex> vertices;
    std::vector<int> indices;
    std::vector<char> drawn(r.ops.size(), 0);  // drawn ahead of its place, in an earlier batch
    std::vector<std::size_t> batch;
    std::vector<Rect> passed;
    for (std::size_t i = 0; i < r.ops.size(); ++i) {
        if (drawn[i]) continue;
        const FrameOp& op = r.ops[i];
        // A draw that cannot reach the region is skipped.
        if ((op.kind == FrameOp::Geometry || op.kind == FrameOp::Shader) && !reaches(op)) continue;
        if (batchable(op)) {
            // The following draws with the same texture, up to the next change of state. A draw is
            // moved ahead of the draws it passes only where it shares no pixel with them (the bounds
            // hold every pixel a draw can touch), so the picture stays the same.
            batch.assign(1, i);
            passed.clear();
            std::size_t vertex_total = reinterpret_cast<const GeometryRecord*>(op.a)->vertex_count;
            for (std::size_t j = i + 1; j < r.ops.size() && j < i + kBatchLookahead; ++j) {
                const FrameOp& next = r.ops[j];
                if (next.kind != FrameOp::Geometry) break;
                if (drawn[j] || !reaches(next)) continue;
                const auto* g = reinterpret_cast<const GeometryRecord*>(next.a);
                const bool clear = std::none_of(passed.begin(), passed.end(), [&](const Rect& p) {
                    return !rect_empty(rect_intersection(p, next.bounds));
                });
                if (next.b == op.b && batchable(next) && clear && vertex_total + g->vertex_count <= kMaxBatchVertices) {
                    vertex_total += g->vertex_count;
                    batch.push_back(j);
                } else {
                    passed.push_back(next.bounds);
                }
            }
            if (batch.size() > 1) {
                vertices.clear();
                indices.clear();
                for (std::size_t j : batch) {
                    const FrameOp& part = r.ops[j];
                    drawn[j] = 1;
                    const auto* g = reinterpret_cast<const GeometryRecord*>(part.a);
                    const auto* v = reinterpret_cast<const Rml::Vertex*>(upload_cpu(g->vertices));
                    const auto* x = reinterpret_cast<const int*>(upload_cpu(g->indices));
                    const int base = int(vertices.size());
                    for (std::uint32_t k = 0; k < g->vertex_count; ++k) {
                        Rml::Vertex moved = v[k];
                        moved.position.x += part.translation.x;
                        moved.position.y += part.translation.y;
                        vertices.push_back(moved);
                    }
                    for (std::uint32_t k = 0; k < g->index_count; ++k) indices.push_back(x[k] + base);
                }
                GeometryRecord* merged =
                    compile_geometry(*this, vertices.data(), vertices.size(), indices.data(), indices.size());
                self.RenderGeometry(Rml::CompiledGeometryHandle(merged), {0, 0}, Rml::TextureHandle(op.b));
                deferred_geometry[frame].push_back(merged);  // freed when the GPU finished this frame
                continue;
            }
        }
        switch (op.kind) {
        case FrameOp::Geometry:
            self.RenderGeometry(Rml::CompiledGeometryHandle(op.a), op.translation, Rml::TextureHandle(op.b));
            break;
        case FrameOp::Shader:
            self.RenderShader(Rml::CompiledShaderHandle(op.a), Rml::CompiledGeometryHandle(op.b), op.translation, 0);
            break;
        case FrameOp::EnableScissor: self.EnableScissorRegion(op.value != 0); break;
        case FrameOp::SetScissor: self.SetScissorRegion(op.region); break;
        case FrameOp::EnableClip: self.EnableClipMask(op.value != 0); break;
        case FrameOp::ClipMask: {
            // The mask is cleared and its state set in any case; its shape only where it can matter.
            const bool reaches = !rect_empty(rect_intersection(op.bounds, region));
            self.RenderToClipMask(Rml::ClipMaskOperation(op.value), reaches ? Rml::CompiledGeometryHandle(op.a) : 0,
                                  op.translation);
            break;
        }
        case FrameOp::Transform: self.SetTransform(op.value ? &op.matrix : nullptr); break;
        case FrameOp::PushLayer: push_layer_now(); break;
        case FrameOp::PopLayer: pop_layer_now(); break;
        case FrameOp::Composite: {
            std::vector<Rml::CompiledFilterHandle> handles;
            for (std::uint32_t k = 0; k < op.filter_count; ++k)
                handles.push_back(reinterpret_cast<Rml::CompiledFilterHandle>(&r.filters[op.first_filter + k]));
            composite_now(int(op.a), int(op.b), Rml::BlendMode(op.value), handles);
            break;
        }
        }
    }
    r.ops.clear();
    calls.muted = false;
}

void State::flush_record() {
    if (!record.recording) return;
    replay({0, 0, width, height}, false);
}

void State::end_record(bool recorded) {
    FrameRecord& r = record;
    r.recording = false;
    r.ops.clear();
    r.filters.clear();
    const RenderTarget* base = layers.layers.empty() ? nullptr : layers.layers.front().get();
    // The draws of a layered frame do not describe its picture.
    r.presented_valid = recorded && base && !r.layered;
    if (!r.presented_valid) return;
    r.presented_items.swap(r.items);
    r.presented_base = base->texture.serial;
    r.presented_width = width;
    r.presented_height = height;
}
