#pragma once
// A small software GPU with the shape of a modern explicit graphics API: adapters and devices,
// direct and copy queues running on their own thread, command allocators and lists, fences with
// events, descriptor heaps, committed and placed resources, root signatures and pipeline states
// whose shaders are C++ functions, and swap chains that present premultiplied ARGB into a window
// surface or into memory. Rasterisation is deterministic (top-left rule, 8 sub-pixel bits) and
// runs in horizontal bands on a pool of threads.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace VekMP::Gpu {

using HResult = std::uint32_t;
inline constexpr HResult kOk = 0;
inline constexpr HResult kFail = 0x80004005u;
inline constexpr HResult kInvalidArg = 0x80070057u;
inline constexpr HResult kOutOfMemory = 0x8007000Eu;
inline constexpr HResult kNotFound = 0x887A0002u;  // no adapter at that index
inline constexpr HResult kUnsupported = 0x80004001u;
inline bool failed(HResult hr) { return (hr & 0x80000000u) != 0; }

enum class Format : std::uint32_t {
    Unknown = 0,
    R32G32_Float = 16,
    R8G8B8A8_UNorm = 28,
    R32_UInt = 42,
    D24_UNorm_S8_UInt = 45,
    R24_UNorm_X8_Typeless = 46,
};
// Bytes per element of a format (0 for Unknown).
std::uint32_t format_size(Format format);

enum class HeapType : std::uint32_t { Default = 1, Upload = 2, Readback = 3 };
enum class Dimension : std::uint32_t { Buffer = 1, Texture2D = 3 };

enum ResourceFlags : std::uint32_t {
    kResourceFlagNone = 0,
    kAllowRenderTarget = 0x1,
    kAllowDepthStencil = 0x2,
    // Set by swap chains on their buffers: the picture is read by the processor after each present.
    kSwapChainBuffer = 0x100,
};

enum class ResourceState : std::uint32_t {
    Common = 0,
    Present = 0,
    VertexAndConstantBuffer = 0x1,
    IndexBuffer = 0x2,
    RenderTarget = 0x4,
    DepthWrite = 0x10,
    PixelShaderResource = 0x80,
    CopyDest = 0x400,
    CopySource = 0x800,
    ResolveDest = 0x1000,
    ResolveSource = 0x2000,
    GenericRead = 0xAC3,
};

struct SampleDesc {
    std::uint32_t count = 1;
    std::uint32_t quality = 0;
};

struct ResourceDesc {
    Dimension dimension = Dimension::Buffer;
    std::uint64_t alignment = 0;
    std::uint64_t width = 0;  // bytes for a buffer, pixels for a texture
    std::uint32_t height = 1;
    std::uint16_t depth_or_array_size = 1;
    std::uint16_t mip_levels = 1;
    Format format = Format::Unknown;
    SampleDesc sample;
    std::uint32_t flags = kResourceFlagNone;

    static ResourceDesc buffer(std::uint64_t bytes) {
        ResourceDesc d;
        d.width = bytes;
        return d;
    }
    static ResourceDesc texture2d(Format f, std::uint64_t w, std::uint32_t h, std::uint32_t samples = 1,
                                  std::uint32_t flags = kResourceFlagNone) {
        ResourceDesc d;
        d.dimension = Dimension::Texture2D;
        d.width = w;
        d.height = h;
        d.format = f;
        d.sample.count = samples;
        d.flags = flags;
        return d;
    }
};

struct ClearValue {
    Format format = Format::Unknown;
    float color[4] = {0, 0, 0, 0};
    float depth = 1.f;
    std::uint8_t stencil = 0;
};

class Device;
class Heap;
struct VulkanDevice;

// Zero-filled host memory of a resource or heap. Blocks of 256 KiB and more are anonymous pages,
// resident only once written: a texture heap is mostly free space, a target partly drawn.
class HostMemory {
public:
    HostMemory() = default;
    explicit HostMemory(std::uint64_t bytes);  // data() is nullptr when the memory could not be had
    ~HostMemory();
    HostMemory(HostMemory&& other) noexcept;
    HostMemory& operator=(HostMemory&& other) noexcept;
    std::byte* data() const { return data_; }

private:
    std::byte* data_ = nullptr;
    std::uint64_t bytes_ = 0;
    bool mapped_ = false;
};

// Bytes of the resources and heaps a device made and that are still alive.
using ByteCounter = std::shared_ptr<std::atomic<std::uint64_t>>;

// A buffer or a 2D texture. Texture memory is tightly packed rows of 4-byte elements, one plane of
// width x height per sample.
class Resource {
public:
    Resource(const ResourceDesc& desc, HeapType heap_type, std::byte* memory, std::uint64_t size,
             std::shared_ptr<Heap> heap);
    ~Resource();
    Resource(const Resource&) = delete;
    Resource& operator=(const Resource&) = delete;

    const ResourceDesc& desc() const { return desc_; }
    HeapType heap_type() const { return heap_type_; }
    std::uint64_t size() const { return size_; }
    // Address the GPU reads buffers from (constant, vertex and index buffers).
    std::uint64_t gpu_virtual_address() const { return reinterpret_cast<std::uintptr_t>(memory_); }
    // CPU pointer of an upload or readback buffer; nullptr for default-heap resources.
    std::byte* map();
    void unmap() {}
    std::byte* memory() const { return memory_; }
    std::uint32_t width() const { return std::uint32_t(desc_.width); }
    std::uint32_t height() const { return desc_.height; }
    std::uint32_t samples() const { return desc_.sample.count; }

    // State as the executing queue sees it (kept by the validation of barriers).
    std::atomic<ResourceState> tracked_state{ResourceState::Common};
    // The Vulkan buffer or image on a Vulkan device (a buffer's memory() is then its mapped memory).
    std::shared_ptr<void> native;

private:
    ResourceDesc desc_;
    HeapType heap_type_;
    std::byte* memory_;
    std::uint64_t size_;
    HostMemory owned_;
    std::shared_ptr<Heap> heap_;  // keeps a placed resource's heap alive
    ByteCounter counted_;         // the device's count, when this resource is in it
    friend class Device;
};

enum HeapFlags : std::uint32_t { kHeapFlagNone = 0, kDenyBuffers = 0x4, kDenyRtDsTextures = 0x40 };

class Heap {
public:
    // Without `host_memory` (a Vulkan device's heap: placed resources get Vulkan memory of their
    // own) the heap keeps only the placements' bookkeeping and memory() is nullptr.
    Heap(std::uint64_t size, HeapType type, std::uint32_t flags, bool host_memory = true);
    ~Heap();
    Heap(const Heap&) = delete;
    Heap& operator=(const Heap&) = delete;
    std::uint64_t size() const { return size_; }
    HeapType type() const { return type_; }
    std::uint32_t flags() const { return flags_; }
    std::byte* memory() const { return memory_.data(); }

private:
    std::uint64_t size_;
    HeapType type_;
    std::uint32_t flags_;
    HostMemory memory_;
    ByteCounter counted_;
    friend class Device;
};

// ---- descriptors ----

enum class DescriptorHeapType : std::uint32_t { CbvSrvUav = 0, Rtv = 2, Dsv = 3 };

struct Descriptor {
    enum Kind : std::uint32_t { Empty = 0, Srv, Rtv, Dsv };
    Kind kind = Empty;
    Format format = Format::Unknown;
    Resource* resource = nullptr;
};

struct CpuDescriptorHandle {
    std::uintptr_t ptr = 0;
    CpuDescriptorHandle offset(std::uint64_t bytes) const { return {ptr + bytes}; }
};
struct GpuDescriptorHandle {
    std::uint64_t ptr = 0;
    GpuDescriptorHandle offset(std::uint64_t bytes) const { return {ptr + bytes}; }
};

class DescriptorHeap {
public:
    DescriptorHeap(DescriptorHeapType type, std::uint32_t count, bool shader_visible);
    DescriptorHeapType type() const { return type_; }
    std::uint32_t count() const { return std::uint32_t(slots_.size()); }
    CpuDescriptorHandle cpu_start() const { return {reinterpret_cast<std::uintptr_t>(slots_.data())}; }
    // Zero for a heap that is not shader visible.
    GpuDescriptorHandle gpu_start() const {
        return {shader_visible_ ? reinterpret_cast<std::uintptr_t>(slots_.data()) : 0};
    }

private:
    DescriptorHeapType type_;
    bool shader_visible_;
    std::vector<Descriptor> slots_;
};

// ---- shaders, root signatures, pipelines ----

inline constexpr int kMaxVaryings = 16;
inline constexpr int kMaxSpan = 64;
inline constexpr int kMaxRegisters = 4;
inline constexpr int kMaxInputElements = 4;

enum class ShaderVisibility : std::uint32_t { All = 0, Vertex = 1, Pixel = 5 };

struct Sampler;

// A texture a shader reads: its element memory, size and samples (only sample 0 is read).
struct TextureView {
    const std::uint8_t* texels = nullptr;  // RGBA8 rows; nullptr when nothing is bound
    std::uint32_t width = 0, height = 0;
    bool depth = false;  // a depth-stencil resource seen through its depth plane
};

// What one shader stage sees of the root arguments: constant buffers and textures by register.
struct StageBindings {
    const std::byte* cbv[kMaxRegisters] = {};
    TextureView srv[kMaxRegisters] = {};
};

struct VsOutput {
    float position[4];
    float varyings[kMaxVaryings];
};

// in[i] holds input element i of the vertex as up to four floats (colours as 0..1).
using VertexShaderFn = void (*)(const float (*in)[4], const StageBindings& bindings, VsOutput& out);

// A run of up to kMaxSpan pixels of one row: varyings per pixel (structure of arrays), the
// varyings' step per pixel to the right (the shaders' ddx), and the outputs as 0..1 floats.
struct PixelSpan {
    int count = 0;
    int x = 0, y = 0;  // first pixel
    alignas(32) float varyings[kMaxVaryings][kMaxSpan];
    float ddx[kMaxVaryings];
    bool affine = true;  // varyings change linearly along the span
    alignas(32) float out[4][kMaxSpan];
};
using PixelShaderFn = void (*)(PixelSpan& span, const StageBindings& bindings);

// Bilinear sampling with wrap addressing (the linear static sampler of the pipelines).
void sample_linear_wrap(const TextureView& texture, float u, float v, float rgba[4]);
// Samples n pixels of a span at (u[i], v[i]) into out[channel][i]. When the coordinates are affine
// with steps (du, dv) and land on texel centres one texel apart, texels are fetched directly.
void sample_span_linear_wrap(const TextureView& texture, const float* u, const float* v, int n, bool affine,
                             float du, float dv, float (*out)[kMaxSpan]);

// SPIR-V words of a shader: what a Vulkan device runs. Constant buffer and texture bindings are
// numbered by root parameter (binding k: parameter k, descriptor set 0); vertex inputs by element.
struct ShaderCode {
    const std::uint32_t* words = nullptr;
    std::size_t bytes = 0;
};

struct VertexShader {
    VertexShaderFn fn = nullptr;
    int varying_count = 0;
    ShaderCode spirv;
};
struct PixelShader {
    PixelShaderFn fn = nullptr;
    std::uint32_t inputs = ~0u;  // varyings the shader reads (bit k: varying k); others are not interpolated
    ShaderCode spirv;
};

enum class RootParameterType : std::uint32_t { DescriptorTable = 0, Cbv = 2 };

struct RootParameter {
    RootParameterType type = RootParameterType::Cbv;
    std::uint32_t shader_register = 0;  // b register of a CBV, t register of a one-SRV table
    ShaderVisibility visibility = ShaderVisibility::All;
};

enum class Filter : std::uint32_t { MinMagMipLinear = 0x15, MinMagMipPoint = 0 };
enum class AddressMode : std::uint32_t { Wrap = 1, Clamp = 3 };

struct StaticSampler {
    Filter filter = Filter::MinMagMipLinear;
    AddressMode address_u = AddressMode::Wrap, address_v = AddressMode::Wrap, address_w = AddressMode::Wrap;
    std::uint32_t shader_register = 0;
    ShaderVisibility visibility = ShaderVisibility::Pixel;
};

enum RootSignatureFlags : std::uint32_t {
    kAllowInputAssemblerInputLayout = 0x1,
    kDenyHullShaderRootAccess = 0x4,
    kDenyDomainShaderRootAccess = 0x8,
    kDenyGeometryShaderRootAccess = 0x10,
};

struct RootSignatureDesc {
    std::vector<RootParameter> parameters;
    std::vector<StaticSampler> static_samplers;
    std::uint32_t flags = 0;
};

// The serialised form of a root signature description (what a pipeline's signature is made from).
std::vector<std::uint8_t> serialize_root_signature(const RootSignatureDesc& desc);

class RootSignature {
public:
    explicit RootSignature(RootSignatureDesc desc) : desc_(std::move(desc)) {}
    const RootSignatureDesc& desc() const { return desc_; }
    std::shared_ptr<void> native;  // the Vulkan layouts on a Vulkan device

private:
    RootSignatureDesc desc_;
};

enum class Blend : std::uint32_t { Zero = 1, One = 2, SrcAlpha = 5, InvSrcAlpha = 6, BlendFactor = 14, InvBlendFactor = 15 };
enum class BlendOp : std::uint32_t { Add = 1 };
enum class ComparisonFunc : std::uint32_t { Never = 1, Less = 2, Equal = 3, Always = 8 };
enum class StencilOp : std::uint32_t { Keep = 1, Zero = 2, Replace = 3, IncrSat = 4, Incr = 7 };
enum ColorWriteMask : std::uint8_t { kWriteNone = 0, kWriteAll = 0xF };

struct BlendDesc {
    bool enable = false;
    Blend src = Blend::One, dst = Blend::Zero;
    BlendOp op = BlendOp::Add;
    Blend src_alpha = Blend::One, dst_alpha = Blend::Zero;
    BlendOp op_alpha = BlendOp::Add;
    std::uint8_t write_mask = kWriteAll;
};

struct StencilOpDesc {
    StencilOp fail = StencilOp::Keep, depth_fail = StencilOp::Keep, pass = StencilOp::Keep;
    ComparisonFunc func = ComparisonFunc::Always;
};

struct DepthStencilDesc {
    bool depth_enable = false;
    bool stencil_enable = false;
    std::uint8_t stencil_read_mask = 0xFF, stencil_write_mask = 0xFF;
    StencilOpDesc front, back;
};

enum class CullMode : std::uint32_t { None = 1, Front = 2, Back = 3 };

struct RasterizerDesc {
    CullMode cull = CullMode::None;
    bool front_counter_clockwise = false;
    bool depth_clip = false;
    bool multisample = false;
};

struct InputElement {
    const char* semantic = "";
    Format format = Format::Unknown;
    std::uint32_t offset = 0;
};

enum class PrimitiveTopologyType : std::uint32_t { Triangle = 3 };
enum class PrimitiveTopology : std::uint32_t { Undefined = 0, TriangleList = 4 };

struct GraphicsPipelineDesc {
    const RootSignature* root_signature = nullptr;
    VertexShader vs;
    PixelShader ps;
    std::vector<InputElement> input_layout;
    BlendDesc blend;
    std::uint32_t sample_mask = 0xFFFFFFFFu;
    RasterizerDesc rasterizer;
    DepthStencilDesc depth_stencil;
    PrimitiveTopologyType topology_type = PrimitiveTopologyType::Triangle;
    std::uint32_t num_render_targets = 1;
    Format rtv_format = Format::R8G8B8A8_UNorm;
    Format dsv_format = Format::Unknown;
    SampleDesc sample;
};

class PipelineState {
public:
    explicit PipelineState(GraphicsPipelineDesc desc) : desc_(std::move(desc)) {}
    const GraphicsPipelineDesc& desc() const { return desc_; }
    std::shared_ptr<void> native;  // the Vulkan pipeline on a Vulkan device

private:
    GraphicsPipelineDesc desc_;
};

// ---- command recording ----

enum class CommandListType : std::uint32_t { Direct = 0, Copy = 3 };

struct Viewport {
    float x = 0, y = 0, width = 0, height = 0, min_depth = 0, max_depth = 1;
};
struct Rect {
    std::int32_t left = 0, top = 0, right = 0, bottom = 0;
};
struct VertexBufferView {
    std::uint64_t address = 0;
    std::uint32_t size = 0, stride = 0;
};
struct IndexBufferView {
    std::uint64_t address = 0;
    std::uint32_t size = 0;
    Format format = Format::R32_UInt;
};
struct Box {
    std::uint32_t left = 0, top = 0, front = 0, right = 0, bottom = 0, back = 1;
};
struct PlacedFootprint {
    std::uint64_t offset = 0;
    Format format = Format::Unknown;
    std::uint32_t width = 0, height = 0, depth = 1, row_pitch = 0;
};
struct TextureCopyLocation {
    Resource* resource = nullptr;
    bool is_footprint = false;  // a buffer seen through the footprint; else subresource 0
    PlacedFootprint footprint;
};

class CommandAllocator {
public:
    explicit CommandAllocator(CommandListType type) : type_(type) {}
    CommandListType type() const { return type_; }
    HResult reset();
    std::atomic<int> open_lists{0};
    // Commands of the lists closed on it since its last reset: their memory stays with the
    // allocator until then.
    std::atomic<std::uint64_t> held_commands{0};

private:
    CommandListType type_;
};

struct Command;
struct RecordState;

class GraphicsCommandList {
public:
    GraphicsCommandList(Device& device, CommandListType type);
    ~GraphicsCommandList();
    CommandListType type() const { return type_; }

    HResult reset(CommandAllocator* allocator, PipelineState* initial);
    HResult close();

    void transition(Resource* resource, ResourceState before, ResourceState after);
    void aliasing_barrier(Resource* before, Resource* after);
    void clear_render_target_view(CpuDescriptorHandle rtv, const float color[4], const Rect* rect = nullptr);
    void clear_depth_stencil_view(CpuDescriptorHandle dsv, bool clear_depth, bool clear_stencil, float depth,
                                  std::uint8_t stencil, const Rect* rect = nullptr);
    // dsv may be nullptr (no depth-stencil buffer).
    void set_render_targets(CpuDescriptorHandle rtv, const CpuDescriptorHandle* dsv);
    void set_viewport(const Viewport& viewport);
    void set_scissor_rect(const Rect& rect);
    void set_stencil_ref(std::uint32_t reference);
    void set_blend_factor(const float factor[4]);
    void set_pipeline_state(PipelineState* pipeline);
    void set_graphics_root_signature(RootSignature* signature);
    void set_descriptor_heaps(DescriptorHeap* shader_visible_heap);
    void set_graphics_root_cbv(std::uint32_t parameter, std::uint64_t address);
    void set_graphics_root_descriptor_table(std::uint32_t parameter, GpuDescriptorHandle table);
    void set_primitive_topology(PrimitiveTopology topology);
    void set_vertex_buffer(const VertexBufferView* view);  // nullptr unbinds
    void set_index_buffer(const IndexBufferView* view);
    void draw_indexed_instanced(std::uint32_t index_count, std::uint32_t instance_count, std::uint32_t start_index,
                                std::int32_t base_vertex, std::uint32_t start_instance);
    void copy_resource(Resource* destination, Resource* source);
    void copy_buffer_region(Resource* destination, std::uint64_t dst_offset, Resource* source,
                            std::uint64_t src_offset, std::uint64_t bytes);
    void copy_texture_region(const TextureCopyLocation& destination, std::uint32_t x, std::uint32_t y,
                             const TextureCopyLocation& source, const Box* source_box);
    void resolve_subresource(Resource* destination, Resource* source, Format format);

    // Internal: the recorded commands, shared with the queue that runs them.
    std::shared_ptr<const std::vector<Command>> recorded() const { return commands_; }
    bool is_closed() const { return closed_; }

private:
    [[maybe_unused]] Device& device_;
    CommandListType type_;
    bool closed_ = true;
    std::unique_ptr<RecordState> state_;
    std::shared_ptr<std::vector<Command>> commands_;
    CommandAllocator* allocator_ = nullptr;
};

// ---- synchronisation ----

// An auto-reset event.
class Event {
public:
    void set();
    // Waits until set (timeout_ms < 0: without limit); false on timeout.
    bool wait(int timeout_ms = -1);

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool signalled_ = false;
};

class Fence {
public:
    explicit Fence(std::uint64_t initial) : completed_(initial) {}
    std::uint64_t completed_value() const { return completed_.load(); }
    void signal(std::uint64_t value);  // from the CPU
    HResult set_event_on_completion(std::uint64_t value, Event* event);

private:
    std::mutex mutex_;
    std::atomic<std::uint64_t> completed_;
    std::vector<std::pair<std::uint64_t, Event*>> waiters_;
};

class SwapChain;

// Runs submitted command lists in order on its own thread.
class CommandQueue {
public:
    CommandQueue(Device& device, CommandListType type);
    ~CommandQueue();
    CommandListType type() const { return type_; }
    void execute_command_lists(GraphicsCommandList* const* lists, std::size_t count);
    HResult signal(Fence* fence, std::uint64_t value);
    // Internal: queues a present of a swap chain's buffer (region: its changed part, or nullptr).
    void queue_present(SwapChain* swap_chain, std::uint32_t buffer_index, const Rect* region);
    // Blocks until everything submitted so far has run (used by tests and tools).
    void flush();
    // Test hook: while held, the queue takes no new work.
    void hold(bool held);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    CommandListType type_;
};

// ---- device and adapters ----

enum class FeatureLevel : std::uint32_t { Level_11_0 = 0xb000 };

enum class Backend : std::uint32_t { Software = 0, Vulkan = 1 };

struct AdapterDesc {
    std::u16string description;
    std::uint64_t dedicated_video_memory = 0;
    bool software = false;  // a processor-only device (our rasteriser, or Vulkan's lavapipe)
    Backend backend = Backend::Software;
    std::uint32_t vulkan_index = 0;  // physical device index of a Vulkan adapter
};

class Adapter {
public:
    explicit Adapter(AdapterDesc desc) : desc_(std::move(desc)) {}
    const AdapterDesc& desc() const { return desc_; }

private:
    AdapterDesc desc_;
};

// Places where tests make the next matching call fail (a countdown: the n-th call fails, n >= 1).
enum class FailPoint : int {
    CreateDevice = 0,
    CreatePipelineState,
    CreateSwapChain,
    CreateCompositionDevice,
    CompositionCommit,
    CreateCommittedResource,
    CreateRootSignature,
    Count
};
void fail_on_call(FailPoint point, int nth);
void clear_failures();

class Factory {
public:
    // Adapters: index 0.. until kNotFound.
    HResult enum_adapters(std::uint32_t index, std::shared_ptr<Adapter>& out);
    // Whether presents may tear (always true here).
    bool allow_tearing() const { return true; }
};
HResult create_factory(std::shared_ptr<Factory>& out);
// The adapters the factory reports. Default: the Vulkan devices of the machine when there is one
// (VEK_GPU=software asks for our rasteriser instead), else our rasteriser as one hardware adapter
// and one software adapter. set_adapters replaces the list (tests); reset_adapters goes back to
// the default.
void set_adapters(std::vector<AdapterDesc> adapters);
void reset_adapters();
// The backend the default list uses (Vulkan when a Vulkan device exists and VEK_GPU does not say
// "software"); and the name of the first Vulkan device, empty without one.
Backend default_backend();
std::string vulkan_device_name();
// The adapters the default list holds for one backend (empty for Vulkan without a device).
std::vector<AdapterDesc> backend_adapters(Backend backend);

struct FootprintInfo {
    PlacedFootprint footprint;
    std::uint64_t total_bytes = 0;
};

struct AllocationInfo {
    std::uint64_t size = 0, alignment = 0;
};

// Validation messages the device collects (wrong resource states, bad draws); tests read them.
struct ValidationLog {
    std::mutex mutex;
    std::vector<std::string> messages;
    void add(std::string message);
    std::vector<std::string> take();
};

class Device {
public:
    explicit Device(std::shared_ptr<Adapter> adapter);
    ~Device();
    const Adapter* adapter() const { return adapter_.get(); }

    std::uint32_t descriptor_increment(DescriptorHeapType type) const;
    HResult check_multisample_quality_levels(Format format, std::uint32_t samples, std::uint32_t& levels) const;

    HResult create_command_queue(CommandListType type, std::shared_ptr<CommandQueue>& out);
    HResult create_command_allocator(CommandListType type, std::shared_ptr<CommandAllocator>& out);
    HResult create_command_list(CommandListType type, CommandAllocator* allocator, PipelineState* initial,
                                std::shared_ptr<GraphicsCommandList>& out);
    HResult create_fence(std::uint64_t initial, std::shared_ptr<Fence>& out);
    HResult create_descriptor_heap(DescriptorHeapType type, std::uint32_t count, bool shader_visible,
                                   std::shared_ptr<DescriptorHeap>& out);
    HResult create_committed_resource(HeapType heap, const ResourceDesc& desc, ResourceState initial,
                                      const ClearValue* clear, std::shared_ptr<Resource>& out);
    HResult create_heap(std::uint64_t size, HeapType type, std::uint32_t flags, std::shared_ptr<Heap>& out);
    HResult create_placed_resource(const std::shared_ptr<Heap>& heap, std::uint64_t offset, const ResourceDesc& desc,
                                   ResourceState initial, std::shared_ptr<Resource>& out);
    AllocationInfo resource_allocation_info(const ResourceDesc& desc) const;
    FootprintInfo copyable_footprint(const ResourceDesc& desc) const;
    HResult create_root_signature(const std::vector<std::uint8_t>& serialized, std::shared_ptr<RootSignature>& out);
    HResult create_graphics_pipeline_state(const GraphicsPipelineDesc& desc, std::shared_ptr<PipelineState>& out);

    void create_shader_resource_view(Resource* resource, Format format, CpuDescriptorHandle destination);
    void create_render_target_view(Resource* resource, Format format, CpuDescriptorHandle destination);
    void create_depth_stencil_view(Resource* resource, Format format, CpuDescriptorHandle destination);

    ValidationLog& validation() { return validation_; }
    // The Vulkan side of a device made on a Vulkan adapter; nullptr for our rasteriser.
    VulkanDevice* vulkan() const { return vulkan_.get(); }
    // Bytes held for the live resources of this device: committed resources and heaps, and on a
    // Vulkan device placed resources instead of heaps (they get memory of their own there).
    std::uint64_t memory_bytes() const { return memory_bytes_->load(); }

private:
    std::shared_ptr<Adapter> adapter_;
    ByteCounter memory_bytes_ = std::make_shared<std::atomic<std::uint64_t>>(0);
    ValidationLog validation_;
    std::shared_ptr<VulkanDevice> vulkan_;
    friend HResult create_device(std::shared_ptr<Adapter>, FeatureLevel, std::shared_ptr<Device>&);
};

// adapter nullptr: the default adapter (the first one).
HResult create_device(std::shared_ptr<Adapter> adapter, FeatureLevel level, std::shared_ptr<Device>& out);

// Worker threads that rasterise (default: the machine's cores, at most 16; VEK_GPU_THREADS sets it).
void set_raster_threads(int threads);
int raster_threads();

// ---- presentation ----

// Where a swap chain's pictures go: a window's surface, or memory. Called on the queue's thread with
// premultiplied ARGB pixels (0xAARRGGBB), rows top to bottom.
class PresentSurface {
public:
    virtual ~PresentSurface() = default;
    virtual void present(const std::uint32_t* argb, int width, int height) = 0;
    // Replaces `region` of the last picture, which has the same size (a swap chain calls it only
    // then): `argb` is the region's first pixel, its rows `stride` pixels apart.
    virtual void present_region(const std::uint32_t* argb, int stride, const Rect& region) = 0;
    // The window's client size (0 x 0 when unknown).
    virtual void client_size(int& width, int& height) = 0;
};

// Window surfaces by window handle (the window layer registers them; unknown windows present
// into memory only).
void register_window_surface(std::uintptr_t window, PresentSurface* surface);
void unregister_window_surface(std::uintptr_t window);
PresentSurface* find_window_surface(std::uintptr_t window);

// A surface that keeps the last picture; tests and tools read it.
class MemorySurface final : public PresentSurface {
public:
    MemorySurface(int client_width = 0, int client_height = 0) : client_w_(client_width), client_h_(client_height) {}
    void present(const std::uint32_t* argb, int width, int height) override;
    void present_region(const std::uint32_t* argb, int stride, const Rect& region) override;
    void client_size(int& width, int& height) override {
        width = client_w_;
        height = client_h_;
    }
    // Waits until at least `count` pictures arrived (false after timeout_ms).
    bool wait_for_presents(std::uint64_t count, int timeout_ms = 30000);
    std::uint64_t presents();
    // Presents that replaced a region only.
    std::uint64_t region_presents();
    std::vector<std::uint32_t> pixels(int& width, int& height);

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<std::uint32_t> pixels_;
    int width_ = 0, height_ = 0, client_w_, client_h_;
    std::uint64_t presents_ = 0, region_presents_ = 0;
};

enum class SwapEffect : std::uint32_t { FlipSequential = 3, FlipDiscard = 4 };
enum class AlphaMode : std::uint32_t { Unspecified = 0, Premultiplied = 1 };
inline constexpr std::uint32_t kSwapChainAllowTearing = 0x800;
inline constexpr std::uint32_t kPresentAllowTearing = 0x200;

// Present1's parameters: the rectangles that changed since the last present (none: all of it).
// Everything outside them must equal the last presented picture.
struct PresentParameters {
    std::uint32_t dirty_rects_count = 0;
    const Rect* dirty_rects = nullptr;
};

struct SwapChainDesc {
    std::uint32_t width = 0, height = 0;
    Format format = Format::R8G8B8A8_UNorm;
    bool stereo = false;
    SampleDesc sample;
    std::uint32_t buffer_count = 3;
    SwapEffect swap_effect = SwapEffect::FlipSequential;
    AlphaMode alpha_mode = AlphaMode::Unspecified;
    std::uint32_t flags = 0;
};

class SwapChain {
public:
    SwapChain(Device& device, CommandQueue& queue, const SwapChainDesc& desc, PresentSurface* surface);
    ~SwapChain();
    const SwapChainDesc& desc() const { return desc_; }
    HResult get_buffer(std::uint32_t index, std::shared_ptr<Resource>& out);
    std::uint32_t current_back_buffer_index() const { return current_; }
    HResult resize_buffers(std::uint32_t count, std::uint32_t width, std::uint32_t height, Format format,
                           std::uint32_t flags);
    HResult present(std::uint32_t sync_interval, std::uint32_t flags);
    // Only the dirty rectangles are read back and handed to the surface (their bounding box),
    // unless the surface has not got a picture of this size from this swap chain yet.
    HResult present1(std::uint32_t sync_interval, std::uint32_t flags, const PresentParameters& parameters);
    // The surface pictures go to; set by a committed composition or a window swap chain.
    void set_surface(PresentSurface* surface) { surface_.store(surface); }
    // Internal: run by the queue (region: the changed part, or nullptr for all of it).
    void deliver(std::uint32_t buffer_index, const Rect* region);

    std::uint32_t last_sync_interval = 0, last_present_flags = 0;
    std::uint64_t present_count = 0;

private:
    Device& device_;
    CommandQueue& queue_;
    SwapChainDesc desc_;
    std::vector<std::shared_ptr<Resource>> buffers_;
    std::uint32_t current_ = 0;
    std::atomic<PresentSurface*> surface_;
    std::vector<std::uint32_t> scratch_;
    // The surface and size of the last full picture delivered (queue thread only).
    PresentSurface* delivered_surface_ = nullptr;
    std::uint32_t delivered_width_ = 0, delivered_height_ = 0;
};

HResult create_swap_chain_for_composition(Device& device, CommandQueue& queue, const SwapChainDesc& desc,
                                          std::shared_ptr<SwapChain>& out);
HResult create_swap_chain_for_window(Device& device, CommandQueue& queue, std::uintptr_t window,
                                     const SwapChainDesc& desc, std::shared_ptr<SwapChain>& out);

// Composition of a swap chain into a window: device, target of a window, visual.
class CompositionVisual {
public:
    HResult set_content(SwapChain* swap_chain);
    SwapChain* content() const { return content_; }

private:
    SwapChain* content_ = nullptr;
};
class CompositionTarget {
public:
    explicit CompositionTarget(std::uintptr_t window) : window_(window) {}
    HResult set_root(CompositionVisual* visual);
    std::uintptr_t window() const { return window_; }
    CompositionVisual* root() const { return root_; }

private:
    std::uintptr_t window_;
    CompositionVisual* root_ = nullptr;
};
class CompositionDevice {
public:
    HResult create_target_for_window(std::uintptr_t window, bool topmost, std::shared_ptr<CompositionTarget>& out);
    HResult create_visual(std::shared_ptr<CompositionVisual>& out);
    HResult commit();
    HResult wait_for_commit_completion() { return kOk; }

private:
    std::vector<std::weak_ptr<CompositionTarget>> targets_;
};
HResult create_composition_device(std::shared_ptr<CompositionDevice>& out);

// ---- memory allocation (a general allocator and virtual blocks) ----

struct VirtualAllocation {
    std::uint64_t handle = 0;  // 0: none
};

// Sub-allocates a range of bytes that lives elsewhere (first fit, neighbours merged on free).
class VirtualBlock {
public:
    explicit VirtualBlock(std::uint64_t size);
    ~VirtualBlock();
    HResult allocate(std::uint64_t size, std::uint64_t alignment, VirtualAllocation& out, std::uint64_t& offset);
    void free(VirtualAllocation allocation);
    std::uint64_t size() const { return size_; }
    std::uint64_t free_bytes() const;
    std::uint64_t used_bytes() const { return size_ - free_bytes(); }
    std::uint64_t allocation_count() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    std::uint64_t size_;
};

class MemoryAllocation {
public:
    explicit MemoryAllocation(std::shared_ptr<Resource> resource) : resource_(std::move(resource)) {}
    Resource* resource() const { return resource_.get(); }
    const std::shared_ptr<Resource>& shared_resource() const { return resource_; }

private:
    std::shared_ptr<Resource> resource_;
};

class MemoryAllocator {
public:
    MemoryAllocator(std::shared_ptr<Device> device, std::shared_ptr<Adapter> adapter)
        : device_(std::move(device)), adapter_(std::move(adapter)) {}
    HResult create_resource(HeapType heap, const ResourceDesc& desc, ResourceState initial, const ClearValue* clear,
                            std::unique_ptr<MemoryAllocation>& out);

private:
    std::shared_ptr<Device> device_;
    std::shared_ptr<Adapter> adapter_;
};

}  // namespace VekMP::Gpu
