// Swap chains, composition into windows, window surfaces, virtual blocks and the memory allocator.

#include <algorithm>
#include <cstring>
#include <map>
#include <unordered_map>

#include "platform/gpu/internal.hpp"

namespace VekMP::Gpu {

// ---- window surfaces ----

namespace {
std::mutex g_surface_mutex;
std::unordered_map<std::uintptr_t, PresentSurface*>& surfaces() {
    static std::unordered_map<std::uintptr_t, PresentSurface*> map;
    return map;
}
}  // namespace

void register_window_surface(std::uintptr_t window, PresentSurface* surface) {
    std::lock_guard lock(g_surface_mutex);
    surfaces()[window] = surface;
}
void unregister_window_surface(std::uintptr_t window) {
    std::lock_guard lock(g_surface_mutex);
    surfaces().erase(window);
}
PresentSurface* find_window_surface(std::uintptr_t window) {
    std::lock_guard lock(g_surface_mutex);
    auto it = surfaces().find(window);
    return it == surfaces().end() ? nullptr : it->second;
}

void MemorySurface::present(const std::uint32_t* argb, int width, int height) {
    {
        std::lock_guard lock(mutex_);
        pixels_.assign(argb, argb + std::size_t(width) * height);
        width_ = width;
        height_ = height;
        ++presents_;
    }
    cv_.notify_all();
}

bool MemorySurface::wait_for_presents(std::uint64_t count, int timeout_ms) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return presents_ >= count; });
}

std::uint64_t MemorySurface::presents() {
    std::lock_guard lock(mutex_);
    return presents_;
}

std::vector<std::uint32_t> MemorySurface::pixels(int& width, int& height) {
    std::lock_guard lock(mutex_);
    width = width_;
    height = height_;
    return pixels_;
}

// ---- swap chains ----

SwapChain::SwapChain(Device& device, CommandQueue& queue, const SwapChainDesc& desc, PresentSurface* surface)
    : device_(device), queue_(queue), desc_(desc), surface_(surface) {
    resize_buffers(desc.buffer_count, desc.width, desc.height, desc.format, desc.flags);
}

SwapChain::~SwapChain() { queue_.flush(); }

HResult SwapChain::get_buffer(std::uint32_t index, std::shared_ptr<Resource>& out) {
    if (index >= buffers_.size()) return kInvalidArg;
    out = buffers_[index];
    return kOk;
}

HResult SwapChain::resize_buffers(std::uint32_t count, std::uint32_t width, std::uint32_t height, Format format,
                                  std::uint32_t flags) {
    for (const auto& b : buffers_)
        if (b.use_count() > 1) return kFail;  // the caller still holds a buffer
    if (count < 2 || count > 16 || format != Format::R8G8B8A8_UNorm) return kInvalidArg;
    queue_.flush();
    desc_.buffer_count = count;
    desc_.width = std::max<std::uint32_t>(1, width);
    desc_.height = std::max<std::uint32_t>(1, height);
    desc_.flags = flags;
    buffers_.clear();
    for (std::uint32_t i = 0; i < count; ++i) {
        std::shared_ptr<Resource> r;
        const HResult hr = device_.create_committed_resource(
            HeapType::Default,
            ResourceDesc::texture2d(format, desc_.width, desc_.height, 1, kAllowRenderTarget),
            ResourceState::Present, nullptr, r);
        if (failed(hr)) return hr;
        buffers_.push_back(std::move(r));
    }
    current_ = 0;
    return kOk;
}

HResult SwapChain::present(std::uint32_t sync_interval, std::uint32_t flags) {
    if ((flags & kPresentAllowTearing) && (sync_interval != 0 || !(desc_.flags & kSwapChainAllowTearing)))
        return kInvalidArg;
    last_sync_interval = sync_interval;
    last_present_flags = flags;
    ++present_count;
    queue_.queue_present(this, current_);
    current_ = (current_ + 1) % std::uint32_t(buffers_.size());
    return kOk;
}

void SwapChain::deliver(std::uint32_t index) {
    if (index >= buffers_.size()) return;
    Resource* r = buffers_[index].get();
    if (r->tracked_state.load() != ResourceState::Present)
        device_.validation().add("present: back buffer is not in the present state");
    PresentSurface* s = surface_.load();
    if (!s) return;
    const std::size_t n = std::size_t(r->width()) * r->height();
    scratch_.resize(n);
    const auto* p = reinterpret_cast<const std::uint8_t*>(r->memory());
    const bool opaque = desc_.alpha_mode != AlphaMode::Premultiplied;
    constexpr std::size_t kChunk = 1 << 16;
    const std::uint32_t alpha = opaque ? 0xFF000000u : 0;
    parallel_for(int((n + kChunk - 1) / kChunk), [&](int job) {
        const std::size_t begin = std::size_t(job) * kChunk, end = std::min(n, begin + kChunk);
        std::uint32_t* out = scratch_.data();
        for (std::size_t i = begin; i < end; ++i) {
            std::uint32_t v;  // bytes R, G, B, A: red in the low byte
            std::memcpy(&v, p + i * 4, 4);
            out[i] = (v & 0xFF00FF00u) | ((v & 0xFFu) << 16) | ((v >> 16) & 0xFFu) | alpha;
        }
    });
    s->present(scratch_.data(), int(r->width()), int(r->height()));
}

HResult create_swap_chain_for_composition(Device& device, CommandQueue& queue, const SwapChainDesc& desc,
                                          std::shared_ptr<SwapChain>& out) {
    if (should_fail(FailPoint::CreateSwapChain)) return kFail;
    if (desc.width == 0 || desc.height == 0) return kInvalidArg;
    if (desc.alpha_mode == AlphaMode::Premultiplied && desc.swap_effect != SwapEffect::FlipSequential &&
        desc.swap_effect != SwapEffect::FlipDiscard)
        return kInvalidArg;
    auto sc = std::make_shared<SwapChain>(device, queue, desc, nullptr);
    if (sc->desc().buffer_count != desc.buffer_count) return kFail;
    out = std::move(sc);
    return kOk;
}

HResult create_swap_chain_for_window(Device& device, CommandQueue& queue, std::uintptr_t window,
                                     const SwapChainDesc& desc, std::shared_ptr<SwapChain>& out) {
    if (should_fail(FailPoint::CreateSwapChain)) return kFail;
    SwapChainDesc d = desc;
    PresentSurface* surface = find_window_surface(window);
    if (d.width == 0 || d.height == 0) {
        int w = 0, h = 0;
        if (surface) surface->client_size(w, h);
        d.width = std::uint32_t(std::max(1, w));
        d.height = std::uint32_t(std::max(1, h));
    }
    out = std::make_shared<SwapChain>(device, queue, d, surface);
    return kOk;
}

// ---- composition ----

HResult CompositionVisual::set_content(SwapChain* swap_chain) {
    content_ = swap_chain;
    return kOk;
}

HResult CompositionTarget::set_root(CompositionVisual* visual) {
    root_ = visual;
    return kOk;
}

HResult CompositionDevice::create_target_for_window(std::uintptr_t window, bool, std::shared_ptr<CompositionTarget>& out) {
    if (!window) return kInvalidArg;
    out = std::make_shared<CompositionTarget>(window);
    targets_.push_back(out);
    return kOk;
}

HResult CompositionDevice::create_visual(std::shared_ptr<CompositionVisual>& out) {
    out = std::make_shared<CompositionVisual>();
    return kOk;
}

HResult CompositionDevice::commit() {
    if (should_fail(FailPoint::CompositionCommit)) return kFail;
    for (auto& weak : targets_) {
        auto t = weak.lock();
        if (!t) continue;
        PresentSurface* surface = find_window_surface(t->window());
        if (t->root() && t->root()->content()) t->root()->content()->set_surface(surface);
    }
    return kOk;
}

HResult create_composition_device(std::shared_ptr<CompositionDevice>& out) {
    if (should_fail(FailPoint::CreateCompositionDevice)) return kFail;
    out = std::make_shared<CompositionDevice>();
    return kOk;
}

// ---- virtual blocks ----

struct VirtualBlock::Impl {
    std::map<std::uint64_t, std::uint64_t> free;  // offset -> size
    std::unordered_map<std::uint64_t, std::pair<std::uint64_t, std::uint64_t>> used;  // handle -> offset, size
    std::uint64_t next_handle = 1;
    std::uint64_t free_bytes = 0;
};

VirtualBlock::VirtualBlock(std::uint64_t size) : impl_(std::make_unique<Impl>()), size_(size) {
    if (size) impl_->free[0] = size;
    impl_->free_bytes = size;
}
VirtualBlock::~VirtualBlock() = default;

HResult VirtualBlock::allocate(std::uint64_t size, std::uint64_t alignment, VirtualAllocation& out,
                               std::uint64_t& offset) {
    out = {};
    if (size == 0) return kInvalidArg;
    if (alignment == 0 || (alignment & (alignment - 1))) alignment = 1;
    for (auto it = impl_->free.begin(); it != impl_->free.end(); ++it) {
        const std::uint64_t start = (it->first + alignment - 1) / alignment * alignment;
        const std::uint64_t end = it->first + it->second;
        if (start > end || end - start < size) continue;
        const std::uint64_t range_start = it->first;
        impl_->free.erase(it);
        if (start > range_start) impl_->free[range_start] = start - range_start;
        if (start + size < end) impl_->free[start + size] = end - (start + size);
        // The alignment gap before `start` stays free; only `size` bytes are used.
        const std::uint64_t h = impl_->next_handle++;
        impl_->used[h] = {start, size};
        impl_->free_bytes -= size;
        out.handle = h;
        offset = start;
        return kOk;
    }
    return kOutOfMemory;
}

void VirtualBlock::free(VirtualAllocation allocation) {
    auto it = impl_->used.find(allocation.handle);
    if (it == impl_->used.end()) return;
    std::uint64_t off = it->second.first, size = it->second.second;
    impl_->used.erase(it);
    impl_->free_bytes += size;
    auto next = impl_->free.lower_bound(off);
    if (next != impl_->free.end() && off + size == next->first) {
        size += next->second;
        next = impl_->free.erase(next);
    }
    if (next != impl_->free.begin()) {
        auto prev = std::prev(next);
        if (prev->first + prev->second == off) {
            prev->second += size;
            return;
        }
    }
    impl_->free[off] = size;
}

std::uint64_t VirtualBlock::free_bytes() const { return impl_->free_bytes; }
std::uint64_t VirtualBlock::allocation_count() const { return impl_->used.size(); }

HResult MemoryAllocator::create_resource(HeapType heap, const ResourceDesc& desc, ResourceState initial,
                                         const ClearValue* clear, std::unique_ptr<MemoryAllocation>& out) {
    std::shared_ptr<Resource> r;
    const HResult hr = device_->create_committed_resource(heap, desc, initial, clear, r);
    if (failed(hr)) return hr;
    out = std::make_unique<MemoryAllocation>(std::move(r));
    return kOk;
}

}  // namespace VekMP::Gpu
