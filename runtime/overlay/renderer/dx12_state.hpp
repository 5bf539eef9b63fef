#pragma once
// The renderer's private record and the helper structures its parts share.

#include <algorithm>
#include <array>
#include <bit>
#include <memory>
#include <vector>

#include "platform/gpu/gpu.hpp"
#include "runtime/overlay/renderer/descriptor_allocator.hpp"
#include "runtime/overlay/renderer/dx12_renderer.hpp"

namespace VekMP::Render {

inline constexpr int kFrames = 3;
inline constexpr int kPipelineCount = 22;
inline constexpr std::uint32_t kNoDescriptor = 0xFFFFFFFFu;
inline constexpr std::uint32_t kConstantSlotBytes = 416;
inline constexpr std::uint64_t kUploadBlockBytes = 0x200000;
inline constexpr std::uint64_t kTextureHeapBytes = 0x400000;
inline constexpr std::uint64_t kTexturePlacementLimit = kTextureHeapBytes / 4;
inline constexpr std::uint64_t kStagingBytes = 0x800000;
inline constexpr int kMaxTextureSide = 8192;
// Vertices and indices of the toolkit's live geometry (upload memory, which is never given back
// once taken): geometry past this is made without memory and draws nothing.
inline constexpr std::uint64_t kMaxGeometryBytes = 64ull << 20;
// The shader-visible heap's descriptors, and those kept for the frame's own targets (12 layer and
// post-process colour targets, the shared depth-stencil target): textures never take these, so
// however many are made before the first frame, the frame's targets get theirs.
inline constexpr int kShaderResourceDescriptors = 128;
inline constexpr int kTargetDescriptors = 13;
// The layer view slots: 12 colour targets, of which the four post-process targets (which every
// composite needs) always keep theirs: layers take at most the other eight, the base layer included.
inline constexpr int kLayerViewSlots = 12;
inline constexpr int kPostProcessTargets = 4;
inline constexpr int kMaxLayerTargets = kLayerViewSlots - kPostProcessTargets;
inline constexpr int kTextureDescriptors = kShaderResourceDescriptors - kTargetDescriptors;
// Of those, images never take the last kGeneratedReserve: the toolkit's glyph atlas pages (and
// layers saved as textures) keep them however many images a document shows.
inline constexpr int kGeneratedReserve = 32;
inline constexpr int kImageDescriptors = kTextureDescriptors - kGeneratedReserve;
// Texture handles the renderer uses itself.
inline constexpr Rml::TextureHandle kTextureBound = Rml::TextureHandle(-1);     // texture pipeline, no bind
inline constexpr Rml::TextureHandle kTextureKeepPipeline = Rml::TextureHandle(-2);  // full-screen passes

struct TextureRecord {
    std::int32_t heap_index = -1;
    std::uint64_t heap_offset = 0;
    std::uint64_t size = 0;
    Gpu::VirtualAllocation allocation;
    std::uint32_t srv_offset = kNoDescriptor;
    DescriptorOffsetAllocator::Allocation srv_record;
    std::shared_ptr<Gpu::Resource> resource;
    std::unique_ptr<Gpu::MemoryAllocation> own_memory;
    int width = 0, height = 0;
    bool render_target = false;  // holds one of the descriptors kept for the frame's targets
    bool image = false;          // an image (LoadTexture): counted against kImageDescriptors
    std::uint64_t serial = 0;  // never reused: tells a new texture from one at a released one's address
};

struct RenderTarget {
    bool depth_stencil = false;
    int width = 0, height = 0;
    int index = 0;
    TextureRecord texture;
    Gpu::CpuDescriptorHandle view;
    Gpu::VirtualAllocation view_slot;
    RenderTarget* shared_depth_stencil = nullptr;
};

struct LayerTargetStack {
    std::uint32_t sample_count = 1;
    int width = 0, height = 0;
    int layer_count = 0;
    std::vector<std::unique_ptr<RenderTarget>> layers;
    std::unique_ptr<RenderTarget> shared_depth_stencil;
    std::array<std::unique_ptr<RenderTarget>, kPostProcessTargets> postprocess;
    int failed_pushes = 0;  // pushes that could not make a target (drawing stays in the top layer)
    bool depth_refusal_logged = false;  // a push past kMaxLayerTargets was logged (once)
    // Pixels of the layers pushed since the stack was made: a layer is cleared, resolved and
    // composited only inside the scissor it was pushed under.
    std::uint64_t pushed_pixels = 0;
};

struct BufferAllocation {
    int block = -1;
    std::uint64_t offset = 0, size = 0;
    Gpu::VirtualAllocation handle;
};

struct ConstantBufferSlot {
    BufferAllocation allocation;
    std::byte* mapped = nullptr;
    std::uint64_t gpu_address = 0;
};

struct GeometryRecord {
    std::uint32_t vertex_count = 0, index_count = 0;
    int frame = 0;
    const ConstantBufferSlot* slot = nullptr;
    int root[3] = {-1, -1, -1};
    BufferAllocation vertices, indices;
    std::uint64_t serial = 0;
    // Hash of the vertices and indices: a geometry made again with the same content (the toolkit
    // does so after a layout) draws the same pixels.
    std::uint64_t content = 0;
    float min_x = 0, min_y = 0, max_x = 0, max_y = 0;  // bounds of the vertex positions
    bool indices_valid = true;  // every index names one of its vertices
    bool solid = false;  // two triangles filling its bounds' rectangle in one colour
    std::uint64_t counted_bytes = 0;  // its share of State::geometry_bytes (the toolkit's geometry)
};

struct FilterRecord {
    int type = 0;  // 1 opacity, 2 blur, 3 drop shadow, 4 colour matrix, 5 mask image
    float blend_factor = 0;
    float sigma = 0;
    float offset[2] = {0, 0};
    Rml::ColourbPremultiplied color{0, 0, 0, 255};
    float color_matrix[16] = {};
};

struct ShaderRecord {
    int type = 0;  // 1 gradient, 2 creation
    int function = 0;
    float p[2] = {0, 0};
    float v[2] = {0, 0};
    std::vector<float> stop_positions;
    std::vector<std::array<float, 4>> stop_colors;
    float dimensions[2] = {0, 0};
    std::uint64_t serial = 0;
};

struct UploadBufferPool {
    std::uint64_t block_size = kUploadBlockBytes;
    struct Block {
        std::unique_ptr<Gpu::MemoryAllocation> memory;
        std::byte* mapped = nullptr;
    };
    std::vector<Block> blocks;
    std::vector<std::unique_ptr<Gpu::VirtualBlock>> virtual_blocks;
};

struct TextureMemoryPool {
    std::vector<std::shared_ptr<Gpu::Heap>> heaps;
    std::vector<std::unique_ptr<Gpu::VirtualBlock>> heap_blocks;
    std::unique_ptr<Gpu::MemoryAllocation> staging;
    std::shared_ptr<Gpu::Fence> copy_fence;
    std::uint64_t copy_fence_value = 0;
    Gpu::Event copy_event;
    std::unique_ptr<Gpu::VirtualBlock> rtv_block, dsv_block;
};

// Number of half-size passes a blur of this sigma runs at (0..10); each pass halves sigma.
int blur_pass_level(float sigma);

// The drawing calls of the frame being recorded, kept to tell a frame that would draw the same
// picture as the last one presented: such a frame is neither run nor presented.
struct FrameCalls {
    enum Call : std::uint64_t {
        Frame = 1, Geometry, Transform, Scissor, ClipMaskEnable, ClipMask, Push, Pop, Composite, Shader,
    };
    std::vector<std::uint64_t> current, presented;
    // Records made so far: a new record can take a released one's address, and a new texture or
    // render target gets its pixels on the GPU. Filters are not counted: a composite names its
    // filters by what they do, not by their address.
    std::uint64_t creations = 0, creations_at_present = ~0ull;
    bool varies = false;  // this frame draws something its calls do not describe (time, saved layers)

    bool muted = false;   // calls replayed from the frame's record are not counted twice

    void begin(int width, int height) {
        current.clear();
        varies = false;
        muted = false;
        add(Frame, std::uint64_t(std::uint32_t(width)) << 32 | std::uint32_t(height));
    }
    template <class... W>
    void add(W... words) {
        if (!muted) (current.push_back(std::uint64_t(words)), ...);
    }
    void add_floats(const float* f, int n) {
        if (muted) return;
        for (int i = 0; i < n; i += 2)
            add(std::uint64_t(std::bit_cast<std::uint32_t>(f[i])) << 32 |
                (i + 1 < n ? std::bit_cast<std::uint32_t>(f[i + 1]) : 0u));
    }
    bool same_as_presented() const {
        return !varies && creations == creations_at_present && current == presented;
    }
    // Keeps the frame's calls as the last presented; the records made until the frame is
    // submitted are counted by the caller (creations_at_present).
    void mark_presented() { current.swap(presented); }
    void invalidate() { presented.clear(); }
};

struct ScissorState {
    bool enabled = false;
    Rml::Rectanglei region = Rml::Rectanglei::MakeInvalid();
    Gpu::Rect rect;  // the list's scissor while enabled
};

// Applies a scissor region (invalid: off) to `state`; true when the list's scissor must become `rect`.
bool update_scissor(ScissorState& state, Rml::Rectanglei region, bool flipped, int width, int height, Gpu::Rect& rect);

// A drawing call of the frame, kept until the frame knows where it must draw.
struct FrameOp {
    enum Kind : std::uint8_t {
        Geometry, Shader, EnableScissor, SetScissor, EnableClip, ClipMask, Transform, PushLayer, PopLayer, Composite
    };
    Kind kind = Geometry;
    int value = 0;  // enable flag, clip operation, whether a transform is set, blend mode
    std::uintptr_t a = 0, b = 0;  // geometry and texture, shader and geometry, source and destination layer
    std::uint32_t first_filter = 0, filter_count = 0;  // of a composite, in FrameRecord::filters
    Rml::Vector2f translation;
    Rml::Rectanglei region;
    Rml::Matrix4f matrix;
    Gpu::Rect bounds;  // of a draw: the pixels it can write
};

// What a draw reads and where on the screen it can write. Two frames whose draws are equal in
// order except for one run in the middle differ only within the bounds of that run's draws.
struct DrawItem {
    std::uint64_t geometry = 0, source = 0;  // geometry's content; serial of the texture or shader
    std::uint64_t translation = 0, transform = 0, clip = 0;
    Gpu::Rect scissor, bounds;
    Gpu::Rect solid;  // pixels it sets to one value whatever lies around them (an untextured quad)
    bool plain = false;  // textured or untextured geometry, without transform or clip mask
    bool operator==(const DrawItem& o) const {
        return geometry == o.geometry && source == o.source && translation == o.translation &&
               transform == o.transform && clip == o.clip && same(scissor, o.scissor) && same(bounds, o.bounds);
    }
    static bool same(const Gpu::Rect& a, const Gpu::Rect& b) {
        return a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom;
    }
};

// Damaged-region frames: a frame's calls are recorded, compared with the last presented frame's,
// and replayed with every clear, scissor, copy and the present limited to the changed rectangle;
// the base layer keeps the rest of the picture. A frame with layers is recorded too (so that an
// unchanged one is dropped unrun) and drawn whole. A call the record cannot defer (saved layers,
// releasing a shader) replays what was recorded at once and draws the whole frame.
struct FrameRecord {
    bool recording = false;
    bool clear_pending = false;
    std::vector<FrameOp> ops;
    std::vector<FilterRecord> filters;  // copies of the recorded composites' filters
    bool layered = false;               // a layer was pushed
    int layer_depth = 0;                // layers the replay will have pushed at this point
    // The state the recorded calls set, as the replay will see it.
    ScissorState scissor;
    bool has_matrix = false;
    Rml::Matrix4f matrix;
    std::uint64_t transform = 0;
    bool clip_enabled = false;
    std::uint64_t clip_mask = 0;
    std::vector<DrawItem> items, presented_items;
    bool presented_valid = false;     // presented_items describe the picture in the base layer
    std::uint64_t presented_base = 0;  // serial of the base layer's target they were drawn into
    int presented_width = 0, presented_height = 0;
    Gpu::Rect region;        // where the frame being replayed draws
    // A scrolled area: before the replay, the picture within `moved` is taken from `moved_dy` rows
    // above (negative: below) in the last frame's picture; the region is drawn after it.
    Gpu::Rect moved;
    int moved_dy = 0;
    int presented_buffer = -1;  // the back buffer presented last
    bool limited = false;    // region is less than the whole frame
    Gpu::Rect stale[kFrames];  // per back buffer: where it differs from the base layer
};

inline bool rect_empty(const Gpu::Rect& r) { return r.left >= r.right || r.top >= r.bottom; }
inline Gpu::Rect rect_union(const Gpu::Rect& a, const Gpu::Rect& b) {
    if (rect_empty(a)) return b;
    if (rect_empty(b)) return a;
    return {std::min(a.left, b.left), std::min(a.top, b.top), std::max(a.right, b.right), std::max(a.bottom, b.bottom)};
}
inline Gpu::Rect rect_intersection(const Gpu::Rect& a, const Gpu::Rect& b) {
    Gpu::Rect r{std::max(a.left, b.left), std::max(a.top, b.top), std::min(a.right, b.right), std::min(a.bottom, b.bottom)};
    return rect_empty(r) ? Gpu::Rect{} : r;
}

// The rows of `r` outside `rows` (which spans its width and lies at its top or bottom).
inline Gpu::Rect rect_subtract_rows(const Gpu::Rect& r, const Gpu::Rect& rows) {
    if (rect_empty(rows)) return r;
    if (rows.top <= r.top) return rows.bottom >= r.bottom ? Gpu::Rect{} : Gpu::Rect{r.left, rows.bottom, r.right, r.bottom};
    return {r.left, r.top, r.right, rows.top};
}

}  // namespace VekMP::Render

struct RenderInterface_DX12::State {
    using TextureRecord = VekMP::Render::TextureRecord;
    RenderInterface_DX12* owner = nullptr;
    std::uintptr_t window = 0;
    DX12RendererOptions options;

    std::shared_ptr<VekMP::Gpu::Adapter> adapter;
    std::shared_ptr<VekMP::Gpu::Device> device;
    std::shared_ptr<VekMP::Gpu::CommandQueue> direct_queue, copy_queue;
    std::shared_ptr<VekMP::Gpu::CommandAllocator> allocators[VekMP::Render::kFrames];
    std::shared_ptr<VekMP::Gpu::GraphicsCommandList> list;
    std::shared_ptr<VekMP::Gpu::CommandAllocator> copy_allocator;
    std::shared_ptr<VekMP::Gpu::GraphicsCommandList> copy_list;
    std::shared_ptr<VekMP::Gpu::Fence> fence;
    VekMP::Gpu::Event fence_event;
    std::uint64_t fence_values[VekMP::Render::kFrames] = {};
    int frame = 0;  // current back-buffer index

    std::shared_ptr<VekMP::Gpu::SwapChain> swap_chain;
    std::shared_ptr<VekMP::Gpu::Resource> back_buffers[VekMP::Render::kFrames];
    std::shared_ptr<VekMP::Gpu::CompositionDevice> composition;
    std::shared_ptr<VekMP::Gpu::CompositionTarget> composition_target;
    std::shared_ptr<VekMP::Gpu::CompositionVisual> composition_visual;

    std::shared_ptr<VekMP::Gpu::DescriptorHeap> rtv_heap, layer_rtv_heap, dsv_heap, layer_dsv_heap, srv_heap;
    std::uint32_t rtv_increment = 0, dsv_increment = 0, srv_increment = 0;
    std::unique_ptr<VekMP::Render::DescriptorOffsetAllocator> descriptors;

    std::unique_ptr<VekMP::Gpu::MemoryAllocator> allocator;
    std::unique_ptr<VekMP::Gpu::MemoryAllocation> depth_stencil;  // of the back buffers
    VekMP::Gpu::CpuDescriptorHandle depth_stencil_view;

    int width = 0, height = 0;
    Rml::Matrix4f projection, transform;
    VekMP::Render::LayerTargetStack layers;

    bool tearing_supported = false;
    bool msaa_in_effect = false;
    bool pipelines_ok = false;

    // drawing state
    VekMP::Render::ScissorState scissor;
    bool clip_mask_enabled = false;
    bool clip_mask_drawn = false;
    int clip_mask_operation = -1;
    std::uint32_t stencil_reference = 0;
    int current_pipeline = 0;
    bool frame_open = false;
    VekMP::Render::FrameCalls calls;
    VekMP::Render::FrameRecord record;
    std::uint64_t next_serial = 0;
    int texture_descriptors = 0;  // descriptors held by textures that are not render targets
    int image_descriptors = 0;    // of those, held by images
    std::uint64_t geometry_bytes = 0;  // the toolkit's geometry not yet freed, against kMaxGeometryBytes

    std::shared_ptr<VekMP::Gpu::RootSignature> root_signatures[VekMP::Render::kPipelineCount + 1];
    std::shared_ptr<VekMP::Gpu::PipelineState> pipelines[VekMP::Render::kPipelineCount + 1];

    VekMP::Render::UploadBufferPool upload;
    std::vector<VekMP::Render::ConstantBufferSlot> constant_slots[VekMP::Render::kFrames];
    std::size_t constant_counter[VekMP::Render::kFrames] = {};
    std::vector<VekMP::Render::GeometryRecord*> deferred_geometry[VekMP::Render::kFrames];
    std::vector<TextureRecord*> deferred_textures[VekMP::Render::kFrames];
    VekMP::Render::TextureMemoryPool textures;
    VekMP::Render::GeometryRecord* fullscreen_quad = nullptr;

    // Submissions to the direct queue, and the count the last wait for the GPU covered.
    std::uint64_t submissions = 0, submissions_waited = 0;

    // ---- operations shared by the parts ----
    void wait_for_gpu();  // returns at once when nothing was submitted since the last wait
    // The part of the layers that drawing reaches: the scissor while it is on, else all of them.
    VekMP::Gpu::Rect layer_window() const;
    void select_pipeline(int n);
    VekMP::Render::BufferAllocation upload_allocate(std::uint64_t size, std::uint64_t alignment);
    void upload_free(VekMP::Render::BufferAllocation& a);
    std::byte* upload_cpu(const VekMP::Render::BufferAllocation& a) const;
    std::uint64_t upload_gpu(const VekMP::Render::BufferAllocation& a) const;
    const VekMP::Render::ConstantBufferSlot* acquire_constant_slot(int frame_index);
    void set_scissor(Rml::Rectanglei region, bool vertically_flipped);
    // Sets the list's scissor, limited to the region the frame draws.
    void set_list_scissor(const VekMP::Gpu::Rect& rect);
    // Damaged-region frames (dx12_damage.cpp).
    void begin_record();
    void end_record(bool recorded);  // after a present: the frame's draws describe the base layer
    void record_op(VekMP::Render::FrameOp op);
    void flush_record();  // replays the record over the whole frame; the rest of the frame runs at once
    void replay(const VekMP::Gpu::Rect& region, bool limited);
    bool frame_region(VekMP::Gpu::Rect& region);  // false: draw all of it
    void find_scroll(std::size_t head, std::size_t tail, VekMP::Gpu::Rect& region);
    void move_picture();
    void execute_clear();
    void free_geometry_now(VekMP::Render::GeometryRecord* g);
    void free_deferred(int frame_index);
    void free_texture_now(TextureRecord* t);
    VekMP::Gpu::GpuDescriptorHandle srv_gpu(std::uint32_t offset) const;
    VekMP::Gpu::CpuDescriptorHandle srv_cpu(std::uint32_t offset) const;

    // layer target stack
    Rml::LayerHandle push_layer_now();
    void pop_layer_now();
    void composite_now(int source, int destination, Rml::BlendMode mode, Rml::Span<const Rml::CompiledFilterHandle> filters);
    VekMP::Render::RenderTarget* make_target(bool depth_stencil, bool postprocess, int index);
    void destroy_target(std::unique_ptr<VekMP::Render::RenderTarget>& t);
    void destroy_all_targets();
    int push_layer_target();  // -1 when no target could be made
    VekMP::Render::RenderTarget* postprocess(int n);
    VekMP::Render::RenderTarget* top_layer();
    void bind_target(VekMP::Render::RenderTarget* t, bool with_depth_stencil);
    void transition(VekMP::Render::RenderTarget* t, VekMP::Gpu::ResourceState before, VekMP::Gpu::ResourceState after);

    // textures
    TextureRecord* create_texture(const std::uint8_t* pixels, int width, int height, bool render_target,
                                  std::uint32_t samples, bool depth, bool image = false);
    Rml::TextureHandle generate_texture(Rml::Span<const Rml::byte> source, Rml::Vector2i size, bool image);
};
