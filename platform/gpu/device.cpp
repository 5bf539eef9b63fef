// Devices, adapters, resources, descriptor heaps, command recording and synchronisation objects.

#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

#include <sys/mman.h>

#include "platform/gpu/internal.hpp"
#include "platform/gpu/vulkan.hpp"

namespace VekMP::Gpu {

// Bytes per texel. Unknown yields 0, and so does a value outside the enumerators, through the
// return after the switch. valid_desc relies on this: it accepts textures of exactly 4 bytes per
// texel, which rules out Unknown and R32G32_Float.
std::uint32_t format_size(Format format) {
    switch (format) {
        case Format::R8G8B8A8_UNorm:
        case Format::R32_UInt:
        case Format::D24_UNorm_S8_UInt:
        case Format::R24_UNorm_X8_Typeless: return 4;
        case Format::R32G32_Float: return 8;
        case Format::Unknown: return 0;
    }
    return 0;
}

// ---- failure injection ----

namespace {
// One countdown per fail point. Zero means disarmed; a positive value is the number of calls left
// up to and including the one that fails.
std::atomic<int> g_fail_countdown[int(FailPoint::Count)];
}  // namespace

// Counts one call and tells whether it is the one to fail. After fail_on_call(point, 3) the calls
// see 3, 2 and 1, so the third returns true and later ones return false.
bool should_fail(FailPoint point) {
    auto& c = g_fail_countdown[int(point)];
    int v = c.load();
    while (v > 0) {
        // A failed exchange reloads v with the current value, so threads calling at once each take
        // a different count and just one of them sees 1.
        if (c.compare_exchange_weak(v, v - 1)) return v == 1;
    }
    return false;
}

namespace {
std::mutex g_adapter_mutex;

std::vector<AdapterDesc> default_adapters() { return backend_adapters(default_backend()); }

// The list is built on first use, which is also when VEK_GPU is read; a later change of the
// variable takes effect through reset_adapters. The function returns a reference to shared data,
// so callers hold g_adapter_mutex for as long as they use it.
std::vector<AdapterDesc>& adapter_list() {
    static std::vector<AdapterDesc> list = default_adapters();
    return list;
}
}  // namespace

Backend default_backend() {
    const char* env = std::getenv("VEK_GPU");
    if (env && std::string(env) == "software") return Backend::Software;
    // VEK_GPU=vulkan insists: without a Vulkan device there is then no adapter at all.
    if (env && std::string(env) == "vulkan") return Backend::Vulkan;
    // Reached when VEK_GPU is unset or holds another value: Vulkan is chosen if it has at least
    // one adapter.
    return vulkan_adapters().empty() ? Backend::Software : Backend::Vulkan;
}

std::vector<AdapterDesc> backend_adapters(Backend backend) {
    if (backend == Backend::Vulkan) return vulkan_adapters();
    return {
        {u"Vek Software Rasteriser", 2ull << 30, false},
        {u"Vek Basic Render Driver", 0, true},
    };
}

std::string vulkan_device_name() {
    const auto& list = vulkan_adapters();
    std::string out;
    if (!list.empty())
        for (char16_t c : list.front().description) out.push_back(c < 0x80 ? char(c) : '?');
    return out;
}

void reset_adapters() {
    std::lock_guard lock(g_adapter_mutex);
    adapter_list() = default_adapters();
}

// Arms a fail point so that the nth following call fails, counted from 1. Zero disarms it, and a
// negative value has the same effect because should_fail acts on positive counts alone.
void fail_on_call(FailPoint point, int nth) { g_fail_countdown[int(point)].store(nth); }
void clear_failures() {
    for (auto& c : g_fail_countdown) c.store(0);
}

void set_adapters(std::vector<AdapterDesc> adapters) {
    std::lock_guard lock(g_adapter_mutex);
    adapter_list() = std::move(adapters);
}

HResult Factory::enum_adapters(std::uint32_t index, std::shared_ptr<Adapter>& out) {
    std::lock_guard lock(g_adapter_mutex);
    const auto& list = adapter_list();
    // An index past the end is how a caller learns that the enumeration is over: with two
    // adapters, index 2 returns kNotFound and leaves `out` as it was.
    if (index >= list.size()) return kNotFound;
    out = std::make_shared<Adapter>(list[index]);
    return kOk;
}

HResult create_factory(std::shared_ptr<Factory>& out) {
    out = std::make_shared<Factory>();
    return kOk;
}

// Builds a device on the given adapter, or on the first listed one when the adapter is null. The
// adapter's backend decides whether a Vulkan device is attached, and vulkan_ being set is what the
// other Device methods branch on. `out` is assigned last, so a failure leaves the caller's pointer
// unchanged.
HResult create_device(std::shared_ptr<Adapter> adapter, FeatureLevel, std::shared_ptr<Device>& out) {
    if (should_fail(FailPoint::CreateDevice)) return kUnsupported;
    if (!adapter) {
        Factory f;
        if (failed(f.enum_adapters(0, adapter))) return kNotFound;
    }
    auto device = std::make_shared<Device>(std::move(adapter));
    if (device->adapter()->desc().backend == Backend::Vulkan) {
        const HResult hr = vulkan_create_device(device->adapter()->desc(), device->vulkan_);
        if (failed(hr)) return hr;
    }
    out = std::move(device);
    return kOk;
}

// ---- resources ----

namespace {
constexpr std::uint64_t kMappedBytes = 256 * 1024;
}

// Allocates zeroed memory in two ways: blocks from 256 KiB up come from mmap, whose anonymous
// pages start as zero, and smaller ones from a value-initialising new. Neither throws on
// exhaustion; data_ stays null, and the creating methods turn that into kOutOfMemory.
HostMemory::HostMemory(std::uint64_t bytes) : bytes_(bytes) {
    if (bytes >= kMappedBytes) {
        void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p != MAP_FAILED) {
            data_ = static_cast<std::byte*>(p);
            mapped_ = true;
        }
    } else {
        data_ = new (std::nothrow) std::byte[bytes]();
    }
}

HostMemory::~HostMemory() {
    if (!data_) return;
    // The block has to be released by the method that obtained it, and munmap also needs the
    // original size. This is why bytes_ and mapped_ travel with data_ in the moves.
    if (mapped_) munmap(data_, bytes_);
    else delete[] data_;
}

// The source keeps its size and flag but loses its pointer, and the destructor returns early on a
// null pointer, so the block is freed once.
HostMemory::HostMemory(HostMemory&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), bytes_(other.bytes_), mapped_(other.mapped_) {}

HostMemory& HostMemory::operator=(HostMemory&& other) noexcept {
    if (this != &other) {
        // `old` takes over the present block and frees it at the end of this scope, using the old
        // size and flag before they are lost to the assignments below.
        HostMemory old(std::move(*this));
        data_ = std::exchange(other.data_, nullptr);
        bytes_ = other.bytes_;
        mapped_ = other.mapped_;
    }
    return *this;
}

Heap::Heap(std::uint64_t size, HeapType type, std::uint32_t flags, bool host_memory)
    : size_(size), type_(type), flags_(flags), memory_(host_memory ? HostMemory(size) : HostMemory()) {}

Heap::~Heap() {
    // counted_ is set by create_heap only after the size has been added to the total. A heap that
    // failed to allocate, or one without host memory, therefore subtracts nothing.
    if (counted_) *counted_ -= size_;
}

Resource::Resource(const ResourceDesc& desc, HeapType heap_type, std::byte* memory, std::uint64_t size,
                   std::shared_ptr<Heap> heap)
    : desc_(desc), heap_type_(heap_type), memory_(memory), size_(size), heap_(std::move(heap)) {}

Resource::~Resource() {
    if (counted_) *counted_ -= size_;
}

std::byte* Resource::map() {
    // Default heaps cannot be mapped. For the other types this is the host pointer, which is still
    // null for a texture on the Vulkan backend, because no mapping is made for images.
    return heap_type_ == HeapType::Default ? nullptr : memory_;
}

static std::uint64_t resource_bytes(const ResourceDesc& d) {
    if (d.dimension == Dimension::Buffer) return d.width;
    // Tightly packed size with a full texel per sample and no row padding: 1920 x 1080 with 4
    // samples and 4 bytes per texel is 33,177,600 bytes. The max treats a sample count of 0 as 1.
    return d.width * d.height * std::max<std::uint32_t>(1, d.sample.count) * format_size(d.format);
}

static bool valid_desc(const ResourceDesc& d) {
    // These limits also keep resource_bytes within 64 bits: a buffer is at most 2^34 bytes, and
    // the largest texture takes 2^14 * 2^14 * 32 * 4 = 2^35 bytes.
    if (d.dimension == Dimension::Buffer) return d.width > 0 && d.width <= (1ull << 34);
    if (d.width == 0 || d.height == 0 || d.width > 16384 || d.height > 16384) return false;
    if (format_size(d.format) != 4) return false;
    const auto s = d.sample.count;
    return s >= 1 && s <= 32;
}

DescriptorHeap::DescriptorHeap(DescriptorHeapType type, std::uint32_t count, bool shader_visible)
    : type_(type), shader_visible_(shader_visible), slots_(count) {}

Device::Device(std::shared_ptr<Adapter> adapter) : adapter_(std::move(adapter)) {}
Device::~Device() = default;

// Handles are addresses of Descriptor objects, as write_descriptor shows, so the step between
// neighbouring slots is the object size whatever the heap type.
std::uint32_t Device::descriptor_increment(DescriptorHeapType) const { return sizeof(Descriptor); }

HResult Device::check_multisample_quality_levels(Format format, std::uint32_t samples, std::uint32_t& levels) const {
    // Set first so that a refusal leaves 0 levels and not a stale value. Without Vulkan, 4 samples
    // give kOk with 1 level, while 3 or 16 give kFail with 0.
    levels = 0;
    if (format != Format::R8G8B8A8_UNorm && format != Format::D24_UNorm_S8_UInt) return kInvalidArg;
    if (vulkan_) {
        if (!vulkan_supports_samples(*vulkan_, format, samples)) return kFail;
        levels = 1;
        return kOk;
    }
    if (samples == 1 || samples == 2 || samples == 4 || samples == 8) {
        levels = 1;
        return kOk;
    }
    return kFail;
}

HResult Device::create_command_queue(CommandListType type, std::shared_ptr<CommandQueue>& out) {
    out = std::make_shared<CommandQueue>(*this, type);
    return kOk;
}

HResult Device::create_command_allocator(CommandListType type, std::shared_ptr<CommandAllocator>& out) {
    out = std::make_shared<CommandAllocator>(type);
    return kOk;
}

HResult Device::create_command_list(CommandListType type, CommandAllocator* allocator, PipelineState* initial,
                                    std::shared_ptr<GraphicsCommandList>& out) {
    if (!allocator || allocator->type() != type) return kInvalidArg;
    out = std::make_shared<GraphicsCommandList>(*this, type);
    // The list is handed over already recording: reset opens it and counts it in the allocator's
    // open_lists. The caller has to close it before it can be reset again.
    return out->reset(allocator, initial);
}

HResult Device::create_fence(std::uint64_t initial, std::shared_ptr<Fence>& out) {
    out = std::make_shared<Fence>(initial);
    return kOk;
}

HResult Device::create_descriptor_heap(DescriptorHeapType type, std::uint32_t count, bool shader_visible,
                                       std::shared_ptr<DescriptorHeap>& out) {
    if (count == 0) return kInvalidArg;
    // CbvSrvUav is the one heap type that may be shader visible here.
    if (shader_visible && type != DescriptorHeapType::CbvSrvUav) return kInvalidArg;
    out = std::make_shared<DescriptorHeap>(type, count, shader_visible);
    return kOk;
}

// Creates a resource with memory of its own. The argument checks come before the allocation, and
// the byte total is raised only once the resource exists, together with counted_, so that its
// destructor takes off exactly what was added.
HResult Device::create_committed_resource(HeapType heap, const ResourceDesc& desc, ResourceState initial,
                                          const ClearValue* clear, std::shared_ptr<Resource>& out) {
    if (should_fail(FailPoint::CreateCommittedResource)) return kOutOfMemory;
    if (!valid_desc(desc)) return kInvalidArg;
    const std::uint64_t bytes = resource_bytes(desc);
    if (vulkan_) {
        // Buffers live in host-visible Vulkan memory (memory() is its mapping); textures are
        // device images without a copy in memory().
        std::shared_ptr<void> native;
        std::byte* mapped = nullptr;
        const HResult hr = desc.dimension == Dimension::Buffer ? vulkan_create_buffer(vulkan_, bytes, native, mapped)
                                                               : vulkan_create_image(vulkan_, desc, native);
        if (failed(hr)) return hr;
        auto r = std::make_shared<Resource>(desc, heap, mapped, bytes, nullptr);
        r->native = std::move(native);
        r->tracked_state = initial;
        r->counted_ = memory_bytes_;
        *memory_bytes_ += bytes;
        out = std::move(r);
        return kOk;
    }
    HostMemory memory(bytes);
    if (!memory.data()) return kOutOfMemory;
    auto r = std::make_shared<Resource>(desc, heap, memory.data(), bytes, nullptr);
    // Moving a HostMemory hands over the block without relocating it, so the pointer given to the
    // Resource constructor above stays valid.
    r->owned_ = std::move(memory);
    r->tracked_state = initial;
    r->counted_ = memory_bytes_;
    *memory_bytes_ += bytes;
    (void)clear;
    out = std::move(r);
    return kOk;
}

HResult Device::create_heap(std::uint64_t size, HeapType type, std::uint32_t flags, std::shared_ptr<Heap>& out) {
    if (size == 0) return kInvalidArg;
    auto heap = std::make_shared<Heap>(size, type, flags, !vulkan_);
    // On Vulkan the heap has no host memory and is not counted, as its placed resources allocate
    // and count their own. Otherwise the heap counts its whole size and placed resources add
    // nothing, so no byte is counted twice.
    if (!vulkan_) {
        if (!heap->memory()) return kOutOfMemory;
        heap->counted_ = memory_bytes_;
        *memory_bytes_ += size;
    }
    out = std::move(heap);
    return kOk;
}

HResult Device::create_placed_resource(const std::shared_ptr<Heap>& heap, std::uint64_t offset,
                                       const ResourceDesc& desc, ResourceState initial,
                                       std::shared_ptr<Resource>& out) {
    if (!heap || !valid_desc(desc)) return kInvalidArg;
    if (desc.dimension == Dimension::Buffer && (heap->flags() & kDenyBuffers)) return kInvalidArg;
    if ((desc.flags & (kAllowRenderTarget | kAllowDepthStencil)) && (heap->flags() & kDenyRtDsTextures))
        return kInvalidArg;
    const std::uint64_t bytes = resource_bytes(desc);
    // Testing the offset first keeps the subtraction from wrapping, and subtracting avoids an
    // overflow in offset + bytes. In a heap of 1,048,576 bytes, offset 983,040 leaves 65,536: a
    // buffer of that size fits, and one byte more is refused.
    if (offset > heap->size() || bytes > heap->size() - offset) return kInvalidArg;
    if (vulkan_) {
        // The heap keeps the placement's bookkeeping; the resource gets Vulkan memory of its own.
        std::shared_ptr<void> native;
        std::byte* mapped = nullptr;
        const HResult hr = desc.dimension == Dimension::Buffer ? vulkan_create_buffer(vulkan_, bytes, native, mapped)
                                                               : vulkan_create_image(vulkan_, desc, native);
        if (failed(hr)) return hr;
        auto r = std::make_shared<Resource>(desc, heap->type(), mapped, bytes, heap);
        r->native = std::move(native);
        r->tracked_state = initial;
        r->counted_ = memory_bytes_;
        *memory_bytes_ += bytes;
        out = std::move(r);
        return kOk;
    }
    // The resource points straight into the heap's block, so it is also given the heap itself.
    // counted_ is left unset because create_heap has already counted these bytes.
    auto r = std::make_shared<Resource>(desc, heap->type(), heap->memory() + offset, bytes, heap);
    r->tracked_state = initial;
    out = std::move(r);
    return kOk;
}

AllocationInfo Device::resource_allocation_info(const ResourceDesc& desc) const {
    AllocationInfo info;
    info.alignment = desc.alignment ? desc.alignment : 65536;
    const std::uint64_t bytes = resource_bytes(desc);
    // Rounds up to a multiple of the alignment: 100,000 bytes at 65,536 become (100,000 + 65,535)
    // / 65,536 = 2 units, or 131,072 bytes.
    info.size = (bytes + info.alignment - 1) / info.alignment * info.alignment;
    return info;
}

FootprintInfo Device::copyable_footprint(const ResourceDesc& desc) const {
    FootprintInfo f;
    f.footprint.format = desc.format;
    f.footprint.width = std::uint32_t(desc.width);
    f.footprint.height = desc.height;
    const std::uint32_t row = std::uint32_t(desc.width) * format_size(desc.format);
    // Rows in a buffer start at multiples of 256 bytes. For a 100-texel row of 4-byte texels, 400
    // bytes become a pitch of 512.
    f.footprint.row_pitch = (row + 255) / 256 * 256;
    // The last row is counted without its padding: 10 rows with a pitch of 512 and 400 bytes of
    // data need 512 * 9 + 400 = 5,008 bytes.
    f.total_bytes = desc.height ? std::uint64_t(f.footprint.row_pitch) * (desc.height - 1) + row : 0;
    return f;
}

// Writes the description as a flat run of 32-bit words, three per parameter and six per sampler,
// each list preceded by its length. create_root_signature reads the same words in the same order,
// so a change here needs the matching change there.
std::vector<std::uint8_t> serialize_root_signature(const RootSignatureDesc& desc) {
    std::vector<std::uint8_t> out;
    auto put = [&out](std::uint32_t v) {
        // Lowest byte first, independent of the host: 0x01020304 is stored as 04 03 02 01.
        for (int i = 0; i < 4; ++i) out.push_back(std::uint8_t(v >> (8 * i)));
    };
    put(0x56524f54u);
    put(desc.flags);
    put(std::uint32_t(desc.parameters.size()));
    for (const auto& p : desc.parameters) {
        put(std::uint32_t(p.type));
        put(p.shader_register);
        put(std::uint32_t(p.visibility));
    }
    put(std::uint32_t(desc.static_samplers.size()));
    for (const auto& s : desc.static_samplers) {
        put(std::uint32_t(s.filter));
        put(std::uint32_t(s.address_u));
        put(std::uint32_t(s.address_v));
        put(std::uint32_t(s.address_w));
        put(s.shader_register);
        put(std::uint32_t(s.visibility));
    }
    return out;
}

HResult Device::create_root_signature(const std::vector<std::uint8_t>& blob, std::shared_ptr<RootSignature>& out) {
    if (should_fail(FailPoint::CreateRootSignature)) return kFail;
    std::size_t pos = 0;
    bool ok = true;
    // Reading past the end yields 0 and clears `ok` without advancing, so later reads fail too.
    // Callers can thus read several words and test `ok` once afterwards.
    auto get = [&]() -> std::uint32_t {
        if (pos + 4 > blob.size()) {
            ok = false;
            return 0;
        }
        std::uint32_t v = 0;
        for (int i = 0; i < 4; ++i) v |= std::uint32_t(blob[pos + i]) << (8 * i);
        pos += 4;
        return v;
    };
    if (get() != 0x56524f54u) return kInvalidArg;
    RootSignatureDesc d;
    d.flags = get();
    const std::uint32_t n = get();
    // The count is checked before the loop, so a corrupt length cannot drive it. Eight is also the
    // number of root argument slots that the command list setters accept.
    if (!ok || n > 8) return kInvalidArg;
    for (std::uint32_t i = 0; i < n; ++i) {
        RootParameter p;
        p.type = RootParameterType(get());
        p.shader_register = get();
        p.visibility = ShaderVisibility(get());
        if (p.shader_register >= kMaxRegisters) return kInvalidArg;
        d.parameters.push_back(p);
    }
    const std::uint32_t ns = get();
    if (!ok || ns > 4) return kInvalidArg;
    for (std::uint32_t i = 0; i < ns; ++i) {
        StaticSampler s;
        s.filter = Filter(get());
        s.address_u = AddressMode(get());
        s.address_v = AddressMode(get());
        s.address_w = AddressMode(get());
        s.shader_register = get();
        s.visibility = ShaderVisibility(get());
        d.static_samplers.push_back(s);
    }
    // Catches a blob that ended within the samplers, whose missing fields were read as 0.
    if (!ok) return kInvalidArg;
    auto signature = std::make_shared<RootSignature>(std::move(d));
    if (vulkan_) {
        const HResult hr = vulkan_create_root_signature(vulkan_, *signature);
        if (failed(hr)) return hr;
    }
    out = std::move(signature);
    return kOk;
}

HResult Device::create_graphics_pipeline_state(const GraphicsPipelineDesc& desc, std::shared_ptr<PipelineState>& out) {
    if (should_fail(FailPoint::CreatePipelineState)) return kFail;
    // Both shader functions are required on either backend, and these checks run before the Vulkan
    // pipeline is built, so that step sees a description within the limits.
    if (!desc.root_signature || !desc.vs.fn || !desc.ps.fn) return kInvalidArg;
    if (desc.vs.varying_count < 0 || desc.vs.varying_count > kMaxVaryings) return kInvalidArg;
    if (desc.input_layout.size() > kMaxInputElements) return kInvalidArg;
    if (desc.sample.count == 0) return kInvalidArg;
    auto pipeline = std::make_shared<PipelineState>(desc);
    if (vulkan_) {
        const HResult hr = vulkan_create_pipeline(vulkan_, *pipeline);
        if (failed(hr)) return hr;
    }
    out = std::move(pipeline);
    return kOk;
}

static void write_descriptor(CpuDescriptorHandle h, Descriptor::Kind kind, Resource* r, Format f) {
    // A null handle is ignored. Otherwise the pointer must address a live Descriptor, which is
    // overwritten in place. The resource is stored as a plain reference without a share in its
    // ownership.
    if (!h.ptr) return;
    auto* d = reinterpret_cast<Descriptor*>(h.ptr);
    d->kind = kind;
    d->resource = r;
    d->format = f;
}

void Device::create_shader_resource_view(Resource* r, Format f, CpuDescriptorHandle h) {
    write_descriptor(h, Descriptor::Srv, r, f);
}
void Device::create_render_target_view(Resource* r, Format f, CpuDescriptorHandle h) {
    write_descriptor(h, Descriptor::Rtv, r, f);
}
void Device::create_depth_stencil_view(Resource* r, Format f, CpuDescriptorHandle h) {
    write_descriptor(h, Descriptor::Dsv, r, f);
}

void ValidationLog::add(std::string message) {
    std::lock_guard lock(mutex);
    // Holds at most 1,000 messages; further ones are dropped until take empties the log.
    if (messages.size() < 1000) messages.push_back(std::move(message));
}
std::vector<std::string> ValidationLog::take() {
    std::lock_guard lock(mutex);
    return std::exchange(messages, {});
}

// ---- command recording ----

HResult CommandAllocator::reset() {
    // Refused while a list is still recording from this allocator. open_lists rises in
    // GraphicsCommandList::reset and falls in close, or in the destructor of a list that was never
    // closed.
    if (open_lists.load() > 0) return kFail;
    held_commands.store(0);
    return kOk;
}

GraphicsCommandList::GraphicsCommandList(Device& device, CommandListType type)
    : device_(device), type_(type), state_(std::make_unique<RecordState>()),
      commands_(std::make_shared<std::vector<Command>>()) {}
GraphicsCommandList::~GraphicsCommandList() {
    // A closed list has already given back its count in close. The allocator is held by raw
    // pointer, so it has to outlive a list that is still open.
    if (!closed_ && allocator_) allocator_->open_lists.fetch_sub(1);
}

HResult GraphicsCommandList::reset(CommandAllocator* allocator, PipelineState* initial) {
    // A list must be closed before it can be reset; a second reset during recording would raise
    // open_lists twice for a single close.
    if (!closed_ || !allocator) return kFail;
    closed_ = false;
    allocator_ = allocator;
    allocator_->open_lists.fetch_add(1);
    const std::size_t previous = commands_->size();
    commands_ = std::make_shared<std::vector<Command>>();  // the queue may still hold the old one
    // The length of the last recording is taken as the likely length of this one, which saves
    // regrowth when similar frames are recorded again.
    commands_->reserve(previous);
    // State does not carry over from the previous recording: targets, bindings and viewport return
    // to their defaults, and just the pipeline is preset.
    state_->draw = DrawState{};
    state_->draw.pipeline = initial;
    return kOk;
}

HResult GraphicsCommandList::close() {
    if (closed_) return kFail;
    closed_ = true;
    if (allocator_) {
        allocator_->open_lists.fetch_sub(1);
        // held_commands grows by the length of each closed recording, and CommandAllocator::reset
        // sets it back to zero.
        allocator_->held_commands.fetch_add(commands_->size());
    }
    return kOk;
}

void GraphicsCommandList::transition(Resource* r, ResourceState before, ResourceState after) {
    Command c;
    c.kind = Command::Transition;
    // Recording stores the pointer and touches neither the resource nor its tracked_state. The
    // command does not own the resource.
    c.a = r;
    c.before = before;
    c.after = after;
    commands_->push_back(std::move(c));
}

void GraphicsCommandList::aliasing_barrier(Resource*, Resource*) {}

void GraphicsCommandList::clear_render_target_view(CpuDescriptorHandle rtv, const float color[4], const Rect* rect) {
    Command c;
    c.kind = Command::ClearRtv;
    // The descriptor is copied while recording, so the caller may rewrite the slot afterwards
    // without changing this command. A null handle leaves the command's default view.
    if (rtv.ptr) c.view = *reinterpret_cast<const Descriptor*>(rtv.ptr);
    std::memcpy(c.color, color, sizeof c.color);
    if (rect) {
        c.has_rect = true;
        c.rect = *rect;
    }
    commands_->push_back(std::move(c));
}

void GraphicsCommandList::clear_depth_stencil_view(CpuDescriptorHandle dsv, bool clear_depth, bool clear_stencil,
                                                   float depth, std::uint8_t stencil, const Rect* rect) {
    Command c;
    if (rect) {
        c.has_rect = true;
        c.rect = *rect;
    }
    c.kind = Command::ClearDsv;
    if (dsv.ptr) c.view = *reinterpret_cast<const Descriptor*>(dsv.ptr);
    c.clear_depth = clear_depth;
    c.clear_stencil = clear_stencil;
    c.depth = depth;
    c.stencil = stencil;
    commands_->push_back(std::move(c));
}

void GraphicsCommandList::set_render_targets(CpuDescriptorHandle rtv, const CpuDescriptorHandle* dsv) {
    auto& d = state_->draw;
    // Targets are copied by value, like the views of the clear commands. A null handle, or no dsv,
    // replaces the earlier target with an empty descriptor and so unbinds it.
    d.rtv = rtv.ptr ? *reinterpret_cast<const Descriptor*>(rtv.ptr) : Descriptor{};
    d.dsv = (dsv && dsv->ptr) ? *reinterpret_cast<const Descriptor*>(dsv->ptr) : Descriptor{};
}
void GraphicsCommandList::set_viewport(const Viewport& v) { state_->draw.viewport = v; }
void GraphicsCommandList::set_scissor_rect(const Rect& r) { state_->draw.scissor = r; }
void GraphicsCommandList::set_stencil_ref(std::uint32_t v) { state_->draw.stencil_ref = v; }
void GraphicsCommandList::set_blend_factor(const float f[4]) { std::memcpy(state_->draw.blend_factor, f, 16); }
void GraphicsCommandList::set_pipeline_state(PipelineState* p) { state_->draw.pipeline = p; }
void GraphicsCommandList::set_graphics_root_signature(RootSignature* s) {
    auto& d = state_->draw;
    // Arguments belong to the parameter layout of one signature, so they are zeroed when another
    // is set. Setting the same signature again keeps them.
    if (d.root_signature != s) std::fill(std::begin(d.root_args), std::end(d.root_args), 0);
    d.root_signature = s;
}
void GraphicsCommandList::set_descriptor_heaps(DescriptorHeap*) {}
void GraphicsCommandList::set_graphics_root_cbv(std::uint32_t p, std::uint64_t address) {
    // Buffer addresses and table handles share the eight slots by parameter index, so the later
    // call for an index wins. An index of 8 or more is ignored.
    if (p < 8) state_->draw.root_args[p] = address;
}
void GraphicsCommandList::set_graphics_root_descriptor_table(std::uint32_t p, GpuDescriptorHandle t) {
    if (p < 8) state_->draw.root_args[p] = t.ptr;
}
void GraphicsCommandList::set_primitive_topology(PrimitiveTopology t) { state_->draw.topology = t; }
void GraphicsCommandList::set_vertex_buffer(const VertexBufferView* v) {
    state_->draw.vertex_buffer = v ? *v : VertexBufferView{};
}
void GraphicsCommandList::set_index_buffer(const IndexBufferView* v) {
    state_->draw.index_buffer = v ? *v : IndexBufferView{};
}

void GraphicsCommandList::draw_indexed_instanced(std::uint32_t index_count, std::uint32_t instance_count,
                                                 std::uint32_t start_index, std::int32_t base_vertex,
                                                 std::uint32_t) {
    // A draw without indices or instances is dropped and leaves no command behind.
    if (instance_count == 0 || index_count == 0) return;
    Command c;
    c.kind = Command::Draw;
    // Reuse the previous draw's snapshot when the state is unchanged.
    const auto& cur = state_->draw;
    // Looks back past clears, copies and barriers to the latest draw and compares with that one
    // alone. The comparison is bytewise, so a difference that does not matter merely costs another
    // snapshot. Sharing relies on snapshots being const: a hundred draws with one state hold a
    // single DrawState.
    for (auto it = commands_->rbegin(); it != commands_->rend(); ++it) {
        if (it->kind != Command::Draw) continue;
        if (std::memcmp(it->state.get(), &cur, sizeof(DrawState)) == 0) c.state = it->state;
        break;
    }
    if (!c.state) c.state = std::make_shared<const DrawState>(cur);
    c.index_count = index_count;
    c.start_index = start_index;
    c.base_vertex = base_vertex;
    commands_->push_back(std::move(c));
}

void GraphicsCommandList::copy_resource(Resource* dst, Resource* src) {
    Command c;
    c.kind = Command::CopyResource;
    c.a = dst;
    c.b = src;
    commands_->push_back(std::move(c));
}

void GraphicsCommandList::copy_buffer_region(Resource* dst, std::uint64_t dst_offset, Resource* src,
                                             std::uint64_t src_offset, std::uint64_t bytes) {
    Command c;
    c.kind = Command::CopyBufferRegion;
    c.a = dst;
    c.b = src;
    c.dst_offset = dst_offset;
    c.src_offset = src_offset;
    c.bytes = bytes;
    commands_->push_back(std::move(c));
}

void GraphicsCommandList::copy_texture_region(const TextureCopyLocation& dst, std::uint32_t x, std::uint32_t y,
                                              const TextureCopyLocation& src, const Box* box) {
    Command c;
    c.kind = Command::CopyTextureRegion;
    // Both locations and the box are copied into the command, so the caller's structures may be
    // gone by the time it is executed. Without a box has_box keeps its default.
    c.dst_loc = dst;
    c.src_loc = src;
    c.dst_x = x;
    c.dst_y = y;
    if (box) {
        c.has_box = true;
        c.box = *box;
    }
    commands_->push_back(std::move(c));
}

void GraphicsCommandList::resolve_subresource(Resource* dst, Resource* src, Format) {
    Command c;
    c.kind = Command::Resolve;
    c.a = dst;
    c.b = src;
    commands_->push_back(std::move(c));
}

// ---- synchronisation ----

void Event::set() {
    {
        // The flag changes under the mutex, so a waiter cannot test it and then miss the
        // notification that follows.
        std::lock_guard lock(mutex_);
        signalled_ = true;
    }
    cv_.notify_all();
}

bool Event::wait(int timeout_ms) {
    std::unique_lock lock(mutex_);
    // A negative timeout waits without limit, and 0 just polls. The predicate guards against
    // spurious wake-ups and returns at once if the event was set before the wait began.
    if (timeout_ms < 0) {
        cv_.wait(lock, [this] { return signalled_; });
    } else if (!cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [this] { return signalled_; })) {
        return false;
    }
    // A successful wait consumes the signal, so one set releases one waiter, and the next wait
    // needs another set.
    signalled_ = false;
    return true;
}

void Fence::signal(std::uint64_t value) {
    std::vector<Event*> ready;
    {
        std::lock_guard lock(mutex_);
        // The value is stored under the same mutex that set_event_on_completion holds while it
        // compares and registers. A waiter is therefore either seen by this loop or sees the new
        // value itself.
        completed_.store(value);
        for (auto it = waiters_.begin(); it != waiters_.end();) {
            // Waiters at or below the value are taken out, so each registration fires once. With
            // waiters for 5 and 7, signal(5) releases the first and keeps the second.
            if (it->first <= value) {
                ready.push_back(it->second);
                it = waiters_.erase(it);
            } else {
                ++it;
            }
        }
    }
    // Events are set after the fence's mutex is released, so a woken thread can use the fence at
    // once. They are raw pointers and must stay alive until then.
    for (Event* e : ready) e->set();
}

HResult Fence::set_event_on_completion(std::uint64_t value, Event* event) {
    if (!event) return kInvalidArg;
    {
        std::lock_guard lock(mutex_);
        // A value already reached is not queued; the event is set directly below, outside the
        // lock.
        if (completed_.load() < value) {
            waiters_.emplace_back(value, event);
            return kOk;
        }
    }
    event->set();
    return kOk;
}

}  // namespace VekMP::Gpu
