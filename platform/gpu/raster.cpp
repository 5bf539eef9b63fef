// Execution of recorded commands: barriers, clears, copies, resolves and draws. Consecutive draws
// into the same targets form a batch: vertices are shaded once, then the target is cut into bands
// of rows that threads rasterise independently, each band running every draw in order, so the
// result does not depend on the number of threads.

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include "platform/gpu/internal.hpp"
#include "platform/gpu/vulkan.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace VekMP::Gpu {

namespace {

// Executes a command list on the CPU, or passes the whole list to the Vulkan path when the device
// has one. execute_commands walks the list in order and groups neighbouring draws for run_draws,
// where prepare_draw checks state and turns vertices into clipped PTri records. Each band then
// calls raster_triangle_rows to solve the covered pixels of a row and shade_span to stencil,
// interpolate, shade and blend them. Barriers update the tracked_state of a resource, which
// require compares with what a command needs; a mismatch is reported and the command still runs.
constexpr int kSubBits = 8;
// A pixel is 256 fixed-point steps wide, so coverage is decided in exact integers.
constexpr std::int64_t kSub = 1 << kSubBits;
// Clamping to 2^20 pixels keeps fixed-point coordinates within 2^28, so differences stay within
// 2^29 and edge products within 2^58, well inside 64 bits.
constexpr float kCoordLimit = float(1 << 20);
// Bands share no rows, so threads write colour and stencil without locks.
constexpr int kBandRows = 16;

// C++ division truncates towards zero, which would be wrong left of or above the origin:
// floor_div(-1, 256) is -1, where -1 / 256 is 0.
inline std::int64_t floor_div(std::int64_t a, std::int64_t b) {  // b > 0
    return a >= 0 ? a / b : -((-a + b - 1) / b);
}

// NaN fails both comparisons and comes out as 0.
inline float clamp01(float x) { return x > 0.f ? (x < 1.f ? x : 1.f) : 0.f; }
// Adding a half before truncation rounds to nearest: 0.5 gives 127.5 + 0.5 = 128.
inline std::uint8_t to_unorm8(float x) { return std::uint8_t(clamp01(x) * 255.f + 0.5f); }

bool state_ok(const Resource* r, ResourceState need) {
    const ResourceState s = r->tracked_state.load(std::memory_order_relaxed);
    if (s == need) return true;
    // Buffers are accepted in whatever state they are tracked in.
    if (r->desc().dimension == Dimension::Buffer) return true;
    // Textures in the common state are promoted implicitly to read and copy states.
    return s == ResourceState::Common &&
           (need == ResourceState::PixelShaderResource || need == ResourceState::CopyDest ||
            need == ResourceState::CopySource);
}

const char* state_name(ResourceState s) {
    switch (s) {
        case ResourceState::Common: return "common";
        case ResourceState::VertexAndConstantBuffer: return "vertex-constant";
        case ResourceState::IndexBuffer: return "index";
        case ResourceState::RenderTarget: return "render-target";
        case ResourceState::DepthWrite: return "depth-write";
        case ResourceState::PixelShaderResource: return "pixel-shader-resource";
        case ResourceState::CopyDest: return "copy-dest";
        case ResourceState::CopySource: return "copy-source";
        case ResourceState::ResolveDest: return "resolve-dest";
        case ResourceState::ResolveSource: return "resolve-source";
        case ResourceState::GenericRead: return "generic-read";
    }
    return "?";
}

void require(Device& dev, const Resource* r, ResourceState need, const char* what) {
    // A null resource is ignored here; callers that need one test for it themselves.
    if (r && !state_ok(r, need))
        dev.validation().add(std::string(what) + ": resource in state " +
                             state_name(r->tracked_state.load()) + ", needs " + state_name(need));
}

// Standard sample positions in 1/16 pixel.
void sample_offset(std::uint32_t count, std::uint32_t s, std::int64_t& ox, std::int64_t& oy) {
    static const int p2[2][2] = {{4, 4}, {-4, -4}};
    static const int p4[4][2] = {{-2, -6}, {6, -2}, {-6, 2}, {2, 6}};
    static const int p8[8][2] = {{1, -3}, {-1, 3}, {5, 1}, {-3, -5}, {-5, 5}, {-7, -1}, {3, 7}, {7, -7}};
    // Counts other than 2, 4 and 8 keep a zero offset, which is the pixel centre.
    int x = 0, y = 0;
    if (count == 2) x = p2[s][0], y = p2[s][1];
    if (count == 4) x = p4[s][0], y = p4[s][1];
    if (count == 8) x = p8[s][0], y = p8[s][1];
    // One sixteenth of a pixel is 16 fixed-point steps, so a table value of -6 becomes -96, or
    // -0.375 pixel.
    ox = x * (kSub / 16);
    oy = y * (kSub / 16);
}

// ---- clears, copies, resolves ----

void clear_rtv(Device& dev, const Command& c) {
    Resource* r = c.view.resource;
    if (!r || c.view.kind != Descriptor::Rtv) {
        dev.validation().add("clear: not a render-target view");
        return;
    }
    require(dev, r, ResourceState::RenderTarget, "clear render target");
    std::uint8_t px[4];
    for (int i = 0; i < 4; ++i) px[i] = to_unorm8(c.color[i]);
    std::uint32_t value;
    // Copying the bytes keeps channel order in memory the same on either endianness, while the
    // fill can still write whole words.
    std::memcpy(&value, px, 4);
    const int w = int(r->width()), h = int(r->height());
    Rect rc{0, 0, w, h};
    // Clamping each side to the target makes a rectangle that lies outside it empty, which the
    // test below drops.
    if (c.has_rect) {
        rc.left = std::clamp(c.rect.left, 0, w);
        rc.right = std::clamp(c.rect.right, 0, w);
        rc.top = std::clamp(c.rect.top, 0, h);
        rc.bottom = std::clamp(c.rect.bottom, 0, h);
    }
    if (rc.left >= rc.right || rc.top >= rc.bottom) return;
    auto* base = reinterpret_cast<std::uint32_t*>(r->memory());
    // Samples are stored as whole images one after another, each w * h pixels, so a multisampled
    // clear covers every plane.
    const int planes = int(r->samples());
    // Rounds up, so 100 rows give two bands of 64 and 36 rows.
    const int bands = (rc.bottom - rc.top + 63) / 64;
    parallel_for(bands * planes, [&](int job) {
        // Jobs count through the bands of plane 0 first: with two bands, job 3 is band 1 of plane
        // 1.
        const int plane = job / bands, band = job % bands;
        const int y0 = rc.top + band * 64, y1 = std::min(rc.bottom, y0 + 64);
        for (int y = y0; y < y1; ++y) {
            std::uint32_t* row = base + std::size_t(plane) * w * h + std::size_t(y) * w;
            std::fill(row + rc.left, row + rc.right, value);
        }
    });
}

void clear_dsv(Device& dev, const Command& c) {
    Resource* r = c.view.resource;
    if (!r || c.view.kind != Descriptor::Dsv) {
        dev.validation().add("clear: not a depth-stencil view");
        return;
    }
    require(dev, r, ResourceState::DepthWrite, "clear depth-stencil");
    // Depth is held as a 24-bit integer in the low bits with stencil in the top byte; 1.0 becomes
    // 0xFFFFFF. The product is formed in double because float would lose low bits.
    const std::uint32_t depth = std::uint32_t(std::lround(double(clamp01(c.depth)) * 16777215.0));
    // Each word becomes (old & keep) | set. Clearing just stencil to 3 gives keep 0x00FFFFFF and
    // set 0x03000000, so depth survives.
    std::uint32_t keep = 0, set = 0;
    if (c.clear_depth) set |= depth; else keep |= 0x00FFFFFFu;
    if (c.clear_stencil) set |= std::uint32_t(c.stencil) << 24; else keep |= 0xFF000000u;
    auto* p = reinterpret_cast<std::uint32_t*>(r->memory());
    const int w = int(r->width()), h = int(r->height());
    if (c.has_rect) {
        // The lower bound of right is left, so an inverted rectangle yields an empty loop instead
        // of a negative width.
        const int left = std::clamp(c.rect.left, 0, w), right = std::clamp(c.rect.right, left, w);
        const int top = std::clamp(c.rect.top, 0, h), bottom = std::clamp(c.rect.bottom, top, h);
        for (std::uint32_t plane = 0; plane < r->samples(); ++plane)
            for (int y = top; y < bottom; ++y) {
                std::uint32_t* row = p + (std::size_t(plane) * std::size_t(h) + std::size_t(y)) * std::size_t(w);
                for (int x = left; x < right; ++x) row[x] = (row[x] & keep) | set;
            }
        return;
    }
    const std::size_t n = std::size_t(w) * std::size_t(h) * r->samples();
    // Without a rectangle every word gets the same treatment, so chunks may cross row and plane
    // borders.
    constexpr std::size_t kChunk = 1 << 16;
    parallel_for(int((n + kChunk - 1) / kChunk), [&](int job) {
        std::uint32_t* b = p + std::size_t(job) * kChunk;
        // The last chunk stops at n: 100000 words make two jobs, the second covering 65536 to
        // 99999.
        std::uint32_t* e = p + std::min(n, std::size_t(job + 1) * kChunk);
        // With both parts cleared nothing of the old value is kept, so memory need not be read.
        if (keep == 0) std::fill(b, e, set);
        else for (; b != e; ++b) *b = (*b & keep) | set;
    });
}

void copy_resource(Device& dev, const Command& c) {
    if (!c.a || !c.b) return;
    require(dev, c.a, ResourceState::CopyDest, "copy destination");
    require(dev, c.b, ResourceState::CopySource, "copy source");
    // The byte copy below relies on equal sizes and shapes; formats are not compared.
    if (c.a->size() != c.b->size() || c.a->desc().dimension != c.b->desc().dimension ||
        c.a->width() != c.b->width() || c.a->height() != c.b->height()) {
        dev.validation().add("copy resource: sizes differ");
        return;
    }
    const std::size_t n = c.a->size();
    constexpr std::size_t chunk = 1 << 18;
    const int jobs = int((n + chunk - 1) / chunk);
    parallel_for(jobs, [&](int j) {
        // Chunks are disjoint, and the last one copies just the n - off bytes that remain.
        const std::size_t off = std::size_t(j) * chunk;
        std::memcpy(c.a->memory() + off, c.b->memory() + off, std::min(chunk, n - off));
    });
}

void copy_buffer_region(Device& dev, const Command& c) {
    // Testing the offset first lets the length be compared with size - offset, which then cannot
    // wrap. With size 100 and offset 90, a length of 20 exceeds the remaining 10 and is refused.
    if (!c.a || !c.b || c.dst_offset > c.a->size() || c.bytes > c.a->size() - c.dst_offset ||
        c.src_offset > c.b->size() || c.bytes > c.b->size() - c.src_offset) {
        dev.validation().add("copy buffer region: out of range");
        return;
    }
    // Source and destination may be overlapping ranges of one buffer, which memcpy does not allow.
    std::memmove(c.a->memory() + c.dst_offset, c.b->memory() + c.src_offset, c.bytes);
}

void copy_texture_region(Device& dev, const Command& c) {
    Resource* dst = c.dst_loc.resource;
    Resource* src = c.src_loc.resource;
    // The destination must be a texture; the source may be a texture or a footprint laid over a
    // buffer.
    if (!dst || !src || c.dst_loc.is_footprint) {
        dev.validation().add("copy texture region: bad locations");
        return;
    }
    require(dev, dst, ResourceState::CopyDest, "copy destination");
    if (!c.src_loc.is_footprint) require(dev, src, ResourceState::CopySource, "copy source");
    std::uint32_t sw, sh, pitch;
    const std::byte* sbase;
    if (c.src_loc.is_footprint) {
        const auto& f = c.src_loc.footprint;
        sw = f.width;
        sh = f.height;
        pitch = f.row_pitch;
        // The last row needs just its texels, not a full pitch: 10 texels by 3 rows at pitch 256
        // need 2 * 256 + 40 = 552 bytes. The sh test keeps sh - 1 from wrapping for a footprint of
        // no rows.
        if (f.offset > src->size() || (sh && std::uint64_t(pitch) * (sh - 1) + sw * 4ull > src->size() - f.offset)) {
            dev.validation().add("copy texture region: footprint beyond buffer");
            return;
        }
        sbase = src->memory() + f.offset;
    } else {
        sw = src->width();
        sh = src->height();
        // Textures are tightly packed at four bytes per texel, unlike footprints, whose rows
        // follow their own pitch.
        pitch = sw * 4;
        sbase = src->memory();
    }
    Box box{0, 0, 0, sw, sh, 1};
    if (c.has_box) box = c.box;
    // A box that reaches past the source is trimmed, and one that starts past it becomes empty and
    // copies nothing.
    box.right = std::min(box.right, sw);
    box.bottom = std::min(box.bottom, sh);
    if (box.left >= box.right || box.top >= box.bottom) return;
    // The extent is also cut to the room right of dst_x. Comparing before subtracting gives 0, not
    // a huge unsigned number, when dst_x lies beyond the destination.
    const std::uint32_t w = std::min(box.right - box.left, dst->width() > c.dst_x ? dst->width() - c.dst_x : 0);
    const std::uint32_t h = std::min(box.bottom - box.top, dst->height() > c.dst_y ? dst->height() - c.dst_y : 0);
    for (std::uint32_t y = 0; y < h; ++y) {
        std::memcpy(dst->memory() + (std::size_t(c.dst_y + y) * dst->width() + c.dst_x) * 4,
                    sbase + std::size_t(box.top + y) * pitch + std::size_t(box.left) * 4, std::size_t(w) * 4);
    }
}

void resolve(Device& dev, const Command& c) {
    Resource* dst = c.a;
    Resource* src = c.b;
    if (!dst || !src || dst->width() != src->width() || dst->height() != src->height()) {
        dev.validation().add("resolve: sizes differ");
        return;
    }
    require(dev, dst, ResourceState::ResolveDest, "resolve destination");
    require(dev, src, ResourceState::ResolveSource, "resolve source");
    const std::uint32_t n = src->samples();
    // Bytes in one sample plane, and so also the distance between two samples of the same pixel.
    const std::size_t plane = std::size_t(src->width()) * src->height() * 4;
    const auto* s = reinterpret_cast<const std::uint8_t*>(src->memory());
    auto* d = reinterpret_cast<std::uint8_t*>(dst->memory());
    for (std::size_t i = 0; i < plane; ++i) {
        std::uint32_t sum = 0;
        for (std::uint32_t k = 0; k < n; ++k) sum += s[k * plane + i];
        // Averages each channel byte over the samples, rounding to nearest: 10, 10, 10 and 13 sum
        // to 43, and (43 + 2) / 4 gives 11.
        d[i] = std::uint8_t((sum + n / 2) / n);
    }
}

// ---- draws ----

struct PVert {
    float sx, sy;        // pixels
    std::int64_t fx, fy;  // fixed point
    // Zero marks a vertex at or behind the eye, and prepare_draw drops triangles that use one.
    float inv_w;
    float var[kMaxVaryings];
};

// A triangle ready for rasterising, wound so that its signed area is positive; the edge tests
// depend on that.
struct PTri {
    std::int64_t X[3], Y[3];
    // Inclusive pixel bounds, already cut to the draw's clip rectangle.
    std::int32_t minx, miny, maxx, maxy;
    // Facing as submitted, taken before any vertex swap; it selects the stencil face.
    bool front;
    // attribute planes a = c0 + cx * x + cy * y over pixel coordinates relative to the anchor
    // pixel (varyings, then 1/w): a triangle moved by whole pixels gets the same values
    float c0[kMaxVaryings + 1], cx[kMaxVaryings + 1], cy[kMaxVaryings + 1];
    // Anchor pixel, the one that holds the first vertex.
    std::int32_t ax = 0, ay = 0;
};

// Everything the bands need from one draw. It is written by prepare_draw and then read by many
// threads at once, so it must not change during rasterising.
struct Prepared {
    // Points into the recorded command, which has to outlive the batch.
    const DrawState* st = nullptr;
    const GraphicsPipelineDesc* pso = nullptr;
    StageBindings vsb, psb;
    std::vector<PTri> tris;
    int nvar = 0;
    // Set when shaded vertices differ in w; otherwise varyings are linear on screen and need no
    // division per pixel.
    bool perspective = false;
    Rect clip;  // scissor, viewport and target intersected
    std::int32_t miny = 0, maxy = -1;  // rows the triangles touch
    bool stencil = false;
    // First sample plane of the depth-stencil buffer; shade_span uses it when stencil is set.
    std::uint32_t* ds = nullptr;
};

struct BatchTarget {
    Resource* rt = nullptr;
    Resource* ds = nullptr;
};

void bind_stage(Device& dev, const DrawState& st, ShaderVisibility stage, StageBindings& out, bool& ok) {
    const auto& params = st.root_signature->desc().parameters;
    for (std::size_t p = 0; p < params.size(); ++p) {
        const RootParameter& rp = params[p];
        // Parameters meant for the other stage are skipped, so each stage sees its own registers.
        if (rp.visibility != ShaderVisibility::All && rp.visibility != stage) continue;
        // Arguments run parallel to the root parameters. The value is the data address for a
        // constant buffer and the address of a Descriptor for the other types.
        const std::uint64_t arg = st.root_args[p];
        if (rp.type == RootParameterType::Cbv) {
            out.cbv[rp.shader_register] = reinterpret_cast<const std::byte*>(std::uintptr_t(arg));
        } else if (arg) {
            const auto* d = reinterpret_cast<const Descriptor*>(std::uintptr_t(arg));
            if (d->kind != Descriptor::Srv || !d->resource) {
                dev.validation().add("draw: descriptor table without a shader-resource view");
                // The loop goes on after a bad table so that the remaining ones are reported as
                // well; the draw is refused afterwards.
                ok = false;
                continue;
            }
            require(dev, d->resource, ResourceState::PixelShaderResource, "shader resource");
            TextureView& v = out.srv[rp.shader_register];
            v.texels = reinterpret_cast<const std::uint8_t*>(d->resource->memory());
            v.width = d->resource->width();
            v.height = d->resource->height();
            // texels is a byte pointer for both layouts, so this flag tells the shader that the
            // words hold packed depth and stencil.
            v.depth = d->resource->desc().format == Format::D24_UNorm_S8_UInt;
        }
    }
}

void decode_element(const InputElement& e, const std::byte* src, float out[4]) {
    // Components the format lacks default to 0, 0, 0, 1, so a two-float position (3, 4) reads as
    // (3, 4, 0, 1).
    out[0] = out[1] = out[2] = 0;
    out[3] = 1;
    if (e.format == Format::R32G32_Float) {
        // memcpy places no alignment demand on the vertex stride or the element offset.
        std::memcpy(out, src + e.offset, 8);
    } else if (e.format == Format::R8G8B8A8_UNorm) {
        const auto* b = reinterpret_cast<const std::uint8_t*>(src + e.offset);
        for (int i = 0; i < 4; ++i) out[i] = float(b[i]) * (1.f / 255.f);
    }
}

// Returns false when the draw is to be skipped, with a validation message for bad state and
// silently when nothing would be visible. It may run on several pool threads at once, so its
// results go into p and its scratch storage is per thread.
bool prepare_draw(Device& dev, const Command& c, const BatchTarget& target, Prepared& p) {
    const DrawState& st = *c.state;
    p.st = &st;
    if (!st.pipeline) {
        dev.validation().add("draw: no pipeline state");
        return false;
    }
    p.pso = &st.pipeline->desc();
    if (!st.root_signature) {
        dev.validation().add("draw: no root signature");
        return false;
    }
    if (st.topology != PrimitiveTopology::TriangleList) {
        dev.validation().add("draw: topology is not a triangle list");
        return false;
    }
    // execute_commands forms a batch only with a render target bound, so rt is not null here.
    Resource* rt = target.rt;
    if (rt->samples() != p.pso->sample.count) {
        dev.validation().add("draw: pipeline sample count differs from the render target's");
        return false;
    }
    require(dev, rt, ResourceState::RenderTarget, "draw render target");
    // Draws change just the stencil byte of the buffer; the 24 depth bits pass through untouched.
    if (p.pso->dsv_format != Format::Unknown && p.pso->depth_stencil.stencil_enable) {
        if (!target.ds) {
            // The draw continues without a stencil test, whereas a buffer of the wrong shape is
            // refused because its rows and planes would be indexed with the target's size.
            dev.validation().add("draw: stencil pipeline without a depth-stencil view");
        } else if (target.ds->width() != rt->width() || target.ds->height() != rt->height() ||
                   target.ds->samples() != rt->samples()) {
            dev.validation().add("draw: depth-stencil buffer does not match the render target");
            return false;
        } else {
            require(dev, target.ds, ResourceState::DepthWrite, "draw depth-stencil");
            // A test that always passes and keeps every value changes nothing: skipped.
            auto inert = [](const StencilOpDesc& f) {
                return f.func == ComparisonFunc::Always && f.pass == StencilOp::Keep;
            };
            // One active face is enough to turn the test on, since facing is known per triangle.
            p.stencil = !inert(p.pso->depth_stencil.front) || !inert(p.pso->depth_stencil.back);
            p.ds = reinterpret_cast<std::uint32_t*>(target.ds->memory());
        }
    }
    bool ok = true;
    bind_stage(dev, st, ShaderVisibility::Vertex, p.vsb, ok);
    bind_stage(dev, st, ShaderVisibility::Pixel, p.psb, ok);
    if (!ok) return false;

    // Clip rectangle: scissor within viewport within target.
    const int w = int(rt->width()), h = int(rt->height());
    const Viewport& vp = st.viewport;
    // Rounding outwards keeps partly covered edge pixels: x 10.5 with width 20 gives columns 10 up
    // to, but not including, 31.
    Rect clip{std::max(0, int(std::floor(vp.x))), std::max(0, int(std::floor(vp.y))),
              std::min(w, int(std::ceil(vp.x + vp.width))), std::min(h, int(std::ceil(vp.y + vp.height)))};
    clip.left = std::max(clip.left, st.scissor.left);
    clip.top = std::max(clip.top, st.scissor.top);
    clip.right = std::min(clip.right, st.scissor.right);
    clip.bottom = std::min(clip.bottom, st.scissor.bottom);
    // An empty clip is a legal way to draw nothing, so no message is added.
    if (clip.left >= clip.right || clip.top >= clip.bottom) return false;
    p.clip = clip;

    // Indices and vertices.
    const auto& vb = st.vertex_buffer;
    const auto& ib = st.index_buffer;
    if (!vb.address || !vb.stride || !ib.address || ib.format != Format::R32_UInt) {
        dev.validation().add("draw: vertex or index buffer not bound");
        return false;
    }
    const std::uint64_t ib_count = ib.size / 4;
    // The sum is formed in 64 bits; in 32 bits a large start index could wrap and pass the test.
    if (std::uint64_t(c.start_index) + c.index_count > ib_count) {
        dev.validation().add("draw: indices beyond the index buffer");
        return false;
    }
    const auto* indices = reinterpret_cast<const std::uint32_t*>(std::uintptr_t(ib.address)) + c.start_index;
    // Counts complete strides, so a partial vertex at the end of the buffer cannot be addressed.
    const std::uint64_t vcount = vb.size / vb.stride;
    std::int64_t lo = INT64_MAX, hi = -1;
    for (std::uint32_t i = 0; i < c.index_count; ++i) {
        // base_vertex may be negative: index 5 with base -2 addresses vertex 3. Signed 64-bit
        // arithmetic keeps the sum exact.
        const std::int64_t v = std::int64_t(indices[i]) + c.base_vertex;
        lo = std::min(lo, v);
        hi = std::max(hi, v);
    }
    // Checking the extremes covers every index, so the loops below fetch without further tests.
    if (lo < 0 || hi >= std::int64_t(vcount)) {
        dev.validation().add("draw: index beyond the vertex buffer");
        return false;
    }
    const int nvar = p.pso->vs.varying_count;
    p.nvar = nvar;
    // Reused between draws of this thread: large fresh allocations would fault in new pages each frame.
    thread_local std::vector<PVert> verts;
    // Slot 0 holds vertex lo, so indices 100 to 103 take four slots. Each vertex in the range is
    // shaded once, however many triangles share it.
    verts.resize(std::size_t(hi - lo + 1));
    const auto* vbase = reinterpret_cast<const std::byte*>(std::uintptr_t(vb.address));
    const auto& layout = p.pso->input_layout;
    float in[kMaxInputElements][4];
    bool first = true;
    float w0 = 1;
    for (std::int64_t v = lo; v <= hi; ++v) {
        const std::byte* src = vbase + std::size_t(v) * vb.stride;
        for (std::size_t e = 0; e < layout.size(); ++e) decode_element(layout[e], src, in[e]);
        VsOutput o{};
        p.pso->vs.fn(in, p.vsb, o);
        PVert& pv = verts[std::size_t(v - lo)];
        const float cw = o.position[3];
        // A w of zero gives 0 instead of an infinity, and that also marks the vertex as unusable.
        pv.inv_w = cw != 0 ? 1.f / cw : 0.f;
        if (first) w0 = cw, first = false;
        else if (cw != w0) p.perspective = true;
        const float nx = o.position[0] * pv.inv_w, ny = o.position[1] * pv.inv_w;
        float sx = vp.x + (nx + 1.f) * 0.5f * vp.width;
        // Clip space points up and rows count down, so y is flipped: ny = 1 lands on the
        // viewport's top edge and ny = -1 on its bottom.
        float sy = vp.y + (1.f - ny) * 0.5f * vp.height;
        // NaN is the one value unequal to itself. It has to go before the clamp, which would let
        // it through to llround, whose result for NaN is unspecified.
        if (!(sx == sx)) sx = 0;
        if (!(sy == sy)) sy = 0;
        sx = std::clamp(sx, -kCoordLimit, kCoordLimit);
        sy = std::clamp(sy, -kCoordLimit, kCoordLimit);
        pv.sx = sx;
        pv.sy = sy;
        // Snaps to the nearest 1/256 pixel: 10.3 becomes 2636.8 and then 2637. Triangles sharing a
        // vertex get identical coordinates, which keeps common edges free of gaps.
        pv.fx = std::llround(double(sx) * kSub);
        pv.fy = std::llround(double(sy) * kSub);
        for (int k = 0; k < nvar; ++k) pv.var[k] = o.varyings[k];
        if (cw <= 0) pv.inv_w = 0;  // behind the eye: the triangle is dropped below
    }
    // Indices left over after the last full triple are ignored: 7 indices make two triangles.
    const std::uint32_t ntri = c.index_count / 3;
    p.tris.reserve(ntri);
    for (std::uint32_t t = 0; t < ntri; ++t) {
        const PVert* v[3];
        bool behind = false;
        for (int k = 0; k < 3; ++k) {
            v[k] = &verts[std::size_t(std::int64_t(indices[t * 3 + k]) + c.base_vertex - lo)];
            // One such vertex drops the whole triangle; nothing is clipped against the near plane.
            behind |= v[k]->inv_w <= 0;
        }
        if (behind) continue;
        // Twice the signed area. Rows grow downwards, so a positive value means clockwise on
        // screen: (0,0), (256,0), (0,256) gives 65536.
        std::int64_t area = (v[1]->fx - v[0]->fx) * (v[2]->fy - v[0]->fy) - (v[2]->fx - v[0]->fx) * (v[1]->fy - v[0]->fy);
        // A triangle that collapsed to a line after snapping covers no sample and would divide by
        // zero below.
        if (area == 0) continue;
        PTri tri;
        const bool cw_screen = area > 0;
        // Clockwise is front unless the pipeline declares counter-clockwise as front.
        tri.front = cw_screen != p.pso->rasterizer.front_counter_clockwise;
        if (p.pso->rasterizer.cull == CullMode::Back && !tri.front) continue;
        if (p.pso->rasterizer.cull == CullMode::Front && tri.front) continue;
        // Swapping two vertices makes the area positive. The pointers are swapped, so positions
        // and varyings stay paired.
        if (area < 0) std::swap(v[1], v[2]);
        for (int k = 0; k < 3; ++k) tri.X[k] = v[k]->fx, tri.Y[k] = v[k]->fy;
        const std::int64_t minx = std::min({tri.X[0], tri.X[1], tri.X[2]});
        const std::int64_t maxx = std::max({tri.X[0], tri.X[1], tri.X[2]});
        const std::int64_t miny = std::min({tri.Y[0], tri.Y[1], tri.Y[2]});
        const std::int64_t maxy = std::max({tri.Y[0], tri.Y[1], tri.Y[2]});
        // The bounds get a pixel of slack on each side and are then cut to the clip rectangle.
        // Later stages search only inside these bounds, so this is where scissor and viewport take
        // effect.
        tri.minx = std::int32_t(std::max<std::int64_t>(floor_div(minx, kSub) - 1, clip.left));
        tri.maxx = std::int32_t(std::min<std::int64_t>(floor_div(maxx, kSub) + 1, clip.right - 1));
        tri.miny = std::int32_t(std::max<std::int64_t>(floor_div(miny, kSub) - 1, clip.top));
        tri.maxy = std::int32_t(std::min<std::int64_t>(floor_div(maxy, kSub) + 1, clip.bottom - 1));
        if (tri.minx > tri.maxx || tri.miny > tri.maxy) continue;
        // Attribute planes from the snapped screen positions, relative to the first vertex's pixel.
        tri.ax = std::int32_t(floor_div(tri.X[0], kSub));
        tri.ay = std::int32_t(floor_div(tri.Y[0], kSub));
        // Position of the first vertex inside its anchor pixel, from 0 up to but not including 1.
        const double x0 = double(tri.X[0] - std::int64_t(tri.ax) * kSub) / kSub,
                     y0 = double(tri.Y[0] - std::int64_t(tri.ay) * kSub) / kSub;
        const double d1x = double(tri.X[1] - tri.X[0]) / kSub, d1y = double(tri.Y[1] - tri.Y[0]) / kSub,
                     d2x = double(tri.X[2] - tri.X[0]) / kSub, d2y = double(tri.Y[2] - tri.Y[0]) / kSub;
        const double det = d1x * d2y - d2x * d1y;
        if (det == 0) continue;
        // Solves for the plane through three values by Cramer's rule. With edges (10, 0) and (0,
        // 10) and values 0, 1, 0, dadx is 1 * 10 / 100 = 0.1 and dady is 0. c0 moves the origin
        // from the vertex to the corner of the anchor pixel.
        auto plane = [&](int k, double a0, double a1, double a2) {
            const double dadx = ((a1 - a0) * d2y - (a2 - a0) * d1y) / det;
            const double dady = ((a2 - a0) * d1x - (a1 - a0) * d2x) / det;
            tri.cx[k] = float(dadx);
            tri.cy[k] = float(dady);
            tri.c0[k] = float(a0 - dadx * x0 - dady * y0);
        };
        // Varyings are not linear on screen under perspective, but varying / w and 1 / w are. Both
        // are stored, with 1 / w in slot nvar, and shade_span divides them back per pixel.
        if (p.perspective) {
            for (int k = 0; k < nvar; ++k)
                plane(k, double(v[0]->var[k]) * v[0]->inv_w, double(v[1]->var[k]) * v[1]->inv_w,
                      double(v[2]->var[k]) * v[2]->inv_w);
            plane(nvar, v[0]->inv_w, v[1]->inv_w, v[2]->inv_w);
        } else {
            // Slot nvar stays unset here, and the affine path in shade_span does not read it.
            for (int k = 0; k < nvar; ++k) plane(k, v[0]->var[k], v[1]->var[k], v[2]->var[k]);
        }
        // The empty test makes the first triangle set the range, whatever its defaults are.
        if (p.tris.empty() || tri.miny < p.miny) p.miny = tri.miny;
        if (p.tris.empty() || tri.maxy > p.maxy) p.maxy = tri.maxy;
        p.tris.push_back(tri);
    }
    return !p.tris.empty();
}

inline std::uint32_t stencil_apply(StencilOp op, std::uint32_t value, std::uint32_t ref) {
    switch (op) {
        case StencilOp::Keep: return value;
        case StencilOp::Zero: return 0;
        case StencilOp::Replace: return ref & 0xFF;
        // At 255 the saturating form stays at 255, while Incr below wraps to 0.
        case StencilOp::IncrSat: return value < 255 ? value + 1 : 255;
        case StencilOp::Incr: return (value + 1) & 0xFF;
    }
    return value;
}

inline float factor(Blend b, int ch, const float* src, float src_a, float dst, const float* bf) {
    switch (b) {
        case Blend::Zero: return 0;
        case Blend::One: return 1;
        case Blend::SrcAlpha: return src_a;
        case Blend::InvSrcAlpha: return 1 - src_a;
        // Indexed by channel, so alpha uses the fourth component of the constant.
        case Blend::BlendFactor: return bf[ch];
        case Blend::InvBlendFactor: return 1 - bf[ch];
    }
    (void)src;
    (void)dst;
    return 1;
}

// True when any output of the span's n pixels is above zero. A float is above zero exactly when its
// bits, read as a signed integer, are.
bool any_above_zero(const PixelSpan& span, int n) {
    int i = 0;
#if defined(__SSE2__)
    __m128i acc = _mm_setzero_si128();
    const __m128i zero = _mm_setzero_si128();
    for (; i + 4 <= n; i += 4)
        for (int ch = 0; ch < 4; ++ch)
            acc = _mm_or_si128(acc, _mm_cmpgt_epi32(_mm_castps_si128(_mm_loadu_ps(span.out[ch] + i)), zero));
    // The groups of four are tested together once, after the loop; up to three leftover pixels are
    // checked one by one below.
    if (_mm_movemask_epi8(acc)) return true;
#endif
    for (; i < n; ++i)
        for (int ch = 0; ch < 4; ++ch)
            if (std::bit_cast<std::int32_t>(span.out[ch][i]) > 0) return true;
    return false;
}

// Premultiplied "over" of the span's output onto n destination pixels. A pixel with nothing to add
// keeps its value exactly; a span that adds nothing anywhere is not touched.
void blend_premultiplied(const PixelSpan& span, int n, std::uint8_t* dst) {
    // Zero colour with zero alpha leaves the destination as it is, so transparent spans need no
    // read or write.
    if (!any_above_zero(span, n)) return;
    int i = 0;
#if defined(__SSE2__)
    const __m128 zero = _mm_setzero_ps(), one = _mm_set1_ps(1.f), scale = _mm_set1_ps(255.f),
                 half = _mm_set1_ps(0.5f), inv255 = _mm_set1_ps(1.f / 255.f);
    const __m128i byte = _mm_set1_epi32(0xFF);
    auto clamp = [&](__m128 x) { return _mm_min_ps(_mm_max_ps(x, zero), one); };  // NaN gives 0
    for (; i + 4 <= n; i += 4) {
        const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(dst + i * 4));
        // Folds the 1/255 scale of the destination bytes into (1 - alpha), saving a multiplication
        // per channel.
        const __m128 inv = _mm_mul_ps(_mm_sub_ps(one, clamp(_mm_loadu_ps(span.out[3] + i))), inv255);
        __m128i packed = _mm_setzero_si128();
        for (int ch = 0; ch < 4; ++ch) {
            const __m128 dc = _mm_cvtepi32_ps(_mm_and_si128(_mm_srli_epi32(d, ch * 8), byte));
            const __m128 v = clamp(_mm_add_ps(clamp(_mm_loadu_ps(span.out[ch] + i)), _mm_mul_ps(dc, inv)));
            // Adds a half and truncates as to_unorm8 does, so a pixel rounds the same way here and
            // in the scalar tail.
            const __m128i u = _mm_cvttps_epi32(_mm_add_ps(_mm_mul_ps(v, scale), half));
            packed = _mm_or_si128(packed, _mm_slli_epi32(u, ch * 8));
        }
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i * 4), packed);
    }
#endif
    for (; i < n; ++i) {
        // With colour and alpha 0.2 over a byte of 100, the result is 0.2 * 255 + 0.8 * 100 = 131.
        const float inv = (1.f - clamp01(span.out[3][i])) * (1.f / 255.f);
        for (int ch = 0; ch < 4; ++ch)
            dst[i * 4 + ch] = to_unorm8(clamp01(span.out[ch][i]) + float(dst[i * 4 + ch]) * inv);
    }
}

// Target of one sample plane: both pointers already include the plane offset, so rows are indexed
// from y = 0.
struct SpanContext {
    const Prepared* p;
    std::uint8_t* color;  // plane base
    std::uint32_t* ds;    // plane base or nullptr
    int width;
};

// Stencil test (and update) of n pixels of a row; pass[i] tells which pixels go on. Returns how many passed.
int stencil_span(const Prepared& p, const StencilOpDesc& so, std::uint32_t* row, int n, bool* pass) {
    const GraphicsPipelineDesc& pso = *p.pso;
    const std::uint32_t rmask = pso.depth_stencil.stencil_read_mask, wmask = pso.depth_stencil.stencil_write_mask;
    // Reference and stored value are both masked before comparing, and the reference is the left
    // operand: Less passes for reference 1 against a stored 3.
    const std::uint32_t ref = p.st->stencil_ref & 0xFF, rr = ref & rmask;
    int passed = 0;
    switch (so.func) {
        case ComparisonFunc::Never:
            for (int i = 0; i < n; ++i) pass[i] = false;
            break;
        case ComparisonFunc::Always:
            for (int i = 0; i < n; ++i) pass[i] = true;
            passed = n;
            break;
        case ComparisonFunc::Equal:
            for (int i = 0; i < n; ++i) {
                pass[i] = ((row[i] >> 24) & rmask) == rr;
                passed += pass[i];
            }
            break;
        case ComparisonFunc::Less:
            for (int i = 0; i < n; ++i) {
                pass[i] = rr < ((row[i] >> 24) & rmask);
                passed += pass[i];
            }
            break;
    }
    // Nothing can change when both outcomes keep the value, so the row is not written.
    if (so.pass == StencilOp::Keep && so.fail == StencilOp::Keep) return passed;
    for (int i = 0; i < n; ++i) {
        const std::uint32_t v = row[i] >> 24;
        // Replace stores the unmasked reference; the read mask affects the comparison alone.
        const std::uint32_t nv = stencil_apply(pass[i] ? so.pass : so.fail, v, ref);
        // Bits outside the write mask keep their old value: 0x12 updated to 0xFF under mask 0x0F
        // becomes 0x1F. The low 24 depth bits are carried over.
        if (nv != v) row[i] = (row[i] & 0x00FFFFFFu) | (((v & ~wmask) | (nv & wmask)) & 0xFF) << 24;
    }
    return passed;
}

// Shades and writes the pixels [x0, x1) of row y of one triangle.
void shade_span(const SpanContext& sc, const PTri& tri, int y, int x0, int x1, float ox, float oy, PixelSpan& span) {
    const Prepared& p = *sc.p;
    const GraphicsPipelineDesc& pso = *p.pso;
    const DrawState& st = *p.st;
    const bool color_writes = pso.blend.write_mask != 0;
    const StencilOpDesc& so = tri.front ? pso.depth_stencil.front : pso.depth_stencil.back;
    // Bit k is set when the pixel shader reads varying k; the others are not interpolated.
    const std::uint32_t inputs = pso.ps.inputs;
    bool pass[kMaxSpan];
    // Long rows are cut into pieces of at most kMaxSpan pixels, the size of the arrays on this
    // stack.
    for (int xs = x0; xs < x1; xs += kMaxSpan) {
        const int n = std::min(kMaxSpan, x1 - xs);
        bool all = true;
        if (p.stencil) {
            const int passed = stencil_span(p, so, sc.ds + std::size_t(y) * sc.width + xs, n, pass);
            // With no pixel left there is nothing to shade, though stencil_span has already
            // applied the fail operation.
            if (!passed) continue;
            all = passed == n;
        }
        // This comes after the stencil step so that draws which write no colour still update
        // stencil.
        if (!color_writes) continue;
        span.count = n;
        span.x = xs;
        span.y = y;
        span.affine = !p.perspective;
        // Sample position relative to the anchor pixel: pixel 12 with anchor 10 and no offset
        // gives 2.5. Small numbers here preserve float precision far from the origin.
        const float px = float(xs - tri.ax) + 0.5f + ox, py = float(y - tri.ay) + 0.5f + oy;
        if (!p.perspective) {
            for (int k = 0; k < p.nvar; ++k) {
                if (!(inputs >> k & 1)) continue;
                const float base = tri.c0[k] + tri.cx[k] * px + tri.cy[k] * py, step = tri.cx[k];
                span.ddx[k] = step;
                float* out = span.varyings[k];
                // Computed from the base each time instead of accumulated, so rounding errors do
                // not build up along the span.
                for (int i = 0; i < n; ++i) out[i] = base + step * float(i);
            }
        } else {
            const int q = p.nvar;
            float invw[kMaxSpan];
            const float qb = tri.c0[q] + tri.cx[q] * px + tri.cy[q] * py;
            for (int i = 0; i < n; ++i) {
                const float d = qb + tri.cx[q] * float(i);
                // Recovers w from the interpolated 1 / w, with 0 standing in where the plane
                // crosses zero.
                invw[i] = d != 0 ? 1.f / d : 0.f;
            }
            for (int k = 0; k < p.nvar; ++k) {
                if (!(inputs >> k & 1)) continue;
                const float base = tri.c0[k] + tri.cx[k] * px + tri.cy[k] * py, step = tri.cx[k];
                for (int i = 0; i < n; ++i) span.varyings[k][i] = (base + step * float(i)) * invw[i];
                // The step is not constant under perspective, so the first two pixels stand for
                // the piece; a single pixel has no neighbour and gets 0.
                span.ddx[k] = n > 1 ? span.varyings[k][1] - span.varyings[k][0] : 0.f;
            }
        }
        // Shades every pixel of the piece, including those that failed the stencil test; pass
        // keeps them from being written.
        pso.ps.fn(span, p.psb);
        std::uint8_t* dst = sc.color + (std::size_t(y) * sc.width + xs) * 4;
        const BlendDesc& b = pso.blend;
        // Without a stencil test pass has not been filled in, and the blend loops below read it.
        if (all)
            for (int i = 0; i < n; ++i) pass[i] = true;
        if (!b.enable) {
            for (int i = 0; i < n; ++i) {
                if (!pass[i]) continue;
                for (int ch = 0; ch < 4; ++ch)
                    if (b.write_mask & (1 << ch)) dst[i * 4 + ch] = to_unorm8(span.out[ch][i]);
            }
        } else if (b.src == Blend::One && b.dst == Blend::InvSrcAlpha && b.src_alpha == Blend::One &&
                   b.dst_alpha == Blend::InvSrcAlpha && b.write_mask == kWriteAll) {
            if (all) {
                blend_premultiplied(span, n, dst);
                continue;
            }
            for (int i = 0; i < n; ++i) {
                if (!pass[i]) continue;
                const float sa = clamp01(span.out[3][i]);
                // Skipping a pixel that adds nothing keeps its bytes exact and avoids a round trip
                // through float.
                if (sa <= 0.f && span.out[0][i] <= 0.f && span.out[1][i] <= 0.f && span.out[2][i] <= 0.f) continue;
                const float inv = (1.f - sa) * (1.f / 255.f);
                for (int ch = 0; ch < 4; ++ch)
                    dst[i * 4 + ch] = to_unorm8(clamp01(span.out[ch][i]) + float(dst[i * 4 + ch]) * inv);
            }
        } else {
            for (int i = 0; i < n; ++i) {
                if (!pass[i]) continue;
                float src[4];
                // Sources are clamped before the factors apply, as the destination holds values
                // from 0 to 1.
                for (int ch = 0; ch < 4; ++ch) src[ch] = clamp01(span.out[ch][i]);
                for (int ch = 0; ch < 4; ++ch) {
                    if (!(b.write_mask & (1 << ch))) continue;
                    const float d = float(dst[i * 4 + ch]) * (1.f / 255.f);
                    // Alpha has its own pair of factors, separate from the three colour channels.
                    const Blend sf = ch < 3 ? b.src : b.src_alpha, df = ch < 3 ? b.dst : b.dst_alpha;
                    const float v = src[ch] * factor(sf, ch, src, src[3], d, st.blend_factor) +
                                    d * factor(df, ch, src, src[3], d, st.blend_factor);
                    dst[i * 4 + ch] = to_unorm8(v);
                }
            }
        }
    }
}

void raster_triangle_rows(const SpanContext& sc, const PTri& t, int y0, int y1, int cl, int cr, std::int64_t ox,
                          std::int64_t oy, PixelSpan& span) {
    // Edge setup: E(P) = dx * (Py - ay) - dy * (Px - ax), inside when >= 0 (> 0 off top-left edges).
    std::int64_t dx[3], dy[3], ax[3], ay[3], bias[3];
    // Each edge runs from one vertex to the next; with positive area the inside gives a positive
    // value on all three.
    for (int e = 0; e < 3; ++e) {
        const int a = e, b = (e + 1) % 3;
        dx[e] = t.X[b] - t.X[a];
        dy[e] = t.Y[b] - t.Y[a];
        ax[e] = t.X[a];
        ay[e] = t.Y[a];
        // With clockwise winding and rows growing downwards, a top edge runs right and a left edge
        // runs up.
        const bool top_left = (dy[e] == 0 && dx[e] > 0) || dy[e] < 0;
        // The edge function is an integer, so subtracting 1 turns >= 0 into > 0. A sample exactly
        // on an edge shared by two triangles then belongs to one of them, never to both or
        // neither.
        bias[e] = top_left ? 0 : -1;
    }
    for (int y = y0; y <= y1; ++y) {
        const std::int64_t Py = std::int64_t(y) * kSub + kSub / 2 + oy;
        std::int64_t lo = cl, hi = cr;  // inclusive
        for (int e = 0; e < 3 && lo <= hi; ++e) {
            // Change of the edge function for one pixel to the right.
            const std::int64_t A = -dy[e] * kSub;
            // Edge value at column 0 of this row, so column x is inside when K + A * x >= 0.
            const std::int64_t K = dx[e] * (Py - ay[e]) - dy[e] * (kSub / 2 + ox - ax[e]) + bias[e];
            // The first inside column is K / A negated and rounded up. With A = 256 and K = -600,
            // floor_div gives -3 and lo becomes 3: 768 - 600 is positive, while column 2 gives 512
            // - 600, which is negative.
            if (A > 0) lo = std::max(lo, -floor_div(K, A));
            else if (A < 0) hi = std::min(hi, floor_div(K, -A));
            else if (K < 0) hi = lo - 1;
        }
        if (lo > hi) continue;
        // hi is inclusive and shade_span takes an exclusive end. The offsets return to pixels for
        // interpolation.
        shade_span(sc, t, y, int(lo), int(hi) + 1, float(ox) / kSub, float(oy) / kSub, span);
    }
}

void run_draws(Device& dev, const std::vector<Command>& cmds, std::size_t begin, std::size_t end,
               const BatchTarget& target) {
    const std::size_t count = end - begin;
    // Kept between batches (one queue thread runs them) so triangle storage keeps its capacity.
    thread_local std::vector<Prepared> cache;
    // Lambdas below run on other threads: they must see this thread's cache, not their own.
    std::vector<Prepared>& prepared = cache;
    // Grows but does not shrink, so entries past count may hold data from earlier batches and must
    // not be read.
    if (prepared.size() < count) prepared.resize(count);
    for (std::size_t i = 0; i < count; ++i) {
        // The triangle storage is moved out around the reset, so every other field returns to its
        // default while the allocation survives.
        std::vector<PTri> keep = std::move(prepared[i].tris);
        keep.clear();
        prepared[i] = Prepared{};
        prepared[i].tris = std::move(keep);
    }
    // Bytes, because vector<bool> packs neighbours into one word and parallel writes to them would
    // race.
    std::vector<char> live(count, 0);
    auto prep = [&](int i) {
        live[std::size_t(i)] = prepare_draw(dev, cmds[begin + std::size_t(i)], target, prepared[std::size_t(i)]);
    };
    // Each draw writes its own slot, so preparation order does not matter. Fewer than eight draws
    // are prepared on this thread.
    if (count >= 8) parallel_for(int(count), prep);
    else for (std::size_t i = 0; i < count; ++i) prep(int(i));

    Resource* rt = target.rt;
    const int w = int(rt->width()), h = int(rt->height());
    const std::uint32_t samples = rt->samples();
    // Rounds up: 1080 rows give 68 bands, the last one 8 rows high.
    const int bands = (h + kBandRows - 1) / kBandRows;
    parallel_for(bands, [&](int band) {
        // Scratch for one band, so threads never share a span.
        auto span = std::make_unique<PixelSpan>();
        // Inclusive last row: band 2 covers rows 32 to 47.
        const int by0 = band * kBandRows, by1 = std::min(h, by0 + kBandRows) - 1;
        // Submission order is kept within the band, which blending and stencil depend on.
        for (std::size_t d = 0; d < count; ++d) {
            if (!live[d]) continue;
            const Prepared& p = prepared[d];
            const int y0c = std::max(by0, p.miny), y1c = std::min(by1, p.maxy);
            if (y0c > y1c) continue;
            // Every sample runs its own coverage, stencil, shading and blending on its own plane,
            // so cost grows with the sample count.
            for (std::uint32_t s = 0; s < samples; ++s) {
                std::int64_t ox, oy;
                sample_offset(samples, s, ox, oy);
                SpanContext sc{&p, reinterpret_cast<std::uint8_t*>(rt->memory()) + std::size_t(s) * w * h * 4,
                               p.ds ? p.ds + std::size_t(s) * w * h : nullptr, w};
                for (const PTri& t : p.tris) {
                    const int y0 = std::max(y0c, t.miny), y1 = std::min(y1c, t.maxy);
                    if (y0 > y1) continue;
                    raster_triangle_rows(sc, t, y0, y1, t.minx, t.maxx, ox, oy, *span);
                }
            }
        }
    });
}

}  // namespace

void track_transition(Device& dev, const Command& c) {
    if (!c.a) return;
    const ResourceState was = c.a->tracked_state.load();
    if (was != c.before)
        dev.validation().add(std::string("barrier: resource in state ") + state_name(was) + ", barrier says " +
                             state_name(c.before));
    // The new state is taken even after a mismatch, so one wrong barrier does not make every later
    // check fail too.
    c.a->tracked_state.store(c.after);
}

void execute_commands(Device& dev, const std::vector<Command>& cmds) {
    if (dev.vulkan()) {
        vulkan_execute(dev, cmds);
        return;
    }
    std::size_t i = 0;
    while (i < cmds.size()) {
        const Command& c = cmds[i];
        switch (c.kind) {
            case Command::Draw: {
                BatchTarget target{c.state->rtv.resource, c.state->dsv.resource};
                std::size_t j = i + 1;
                // Just the two target resources have to match; pipeline, bindings and scissor may
                // differ, as each draw carries its own state.
                while (j < cmds.size() && cmds[j].kind == Command::Draw && cmds[j].state->rtv.resource == target.rt &&
                       cmds[j].state->dsv.resource == target.ds)
                    ++j;
                // Reported once for the whole run of draws, which is then skipped.
                if (!target.rt) dev.validation().add("draw: no render target bound");
                else run_draws(dev, cmds, i, j, target);
                i = j;
                // i already points past the batch, so the increment at the loop's end must be
                // bypassed.
                continue;
            }
            case Command::Transition: track_transition(dev, c); break;
            case Command::Aliasing: break;
            case Command::ClearRtv: clear_rtv(dev, c); break;
            case Command::ClearDsv: clear_dsv(dev, c); break;
            case Command::CopyResource: copy_resource(dev, c); break;
            case Command::CopyBufferRegion: copy_buffer_region(dev, c); break;
            case Command::CopyTextureRegion: copy_texture_region(dev, c); break;
            case Command::Resolve: resolve(dev, c); break;
        }
        ++i;
    }
}

}  // namespace VekMP::Gpu
