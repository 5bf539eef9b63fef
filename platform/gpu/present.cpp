// Swap chains, composition into windows, window surfaces, virtual blocks and the memory allocator.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <unordered_map>

#include "platform/gpu/internal.hpp"
#include "platform/gpu/vulkan.hpp"

namespace VekMP::Gpu {

// ---- window surfaces ----

namespace {
// Guards the map alone. The surfaces stay owned by whoever registered them, and
// find_window_surface hands the raw pointer out after unlocking, so a surface must outlive its use
// by swap chains.
std::mutex g_surface_mutex;
// The map is built on first use, so registration also works while other static objects are still
// being constructed.
std::unordered_map<std::uintptr_t, PresentSurface*>& surfaces() {
    static std::unordered_map<std::uintptr_t, PresentSurface*> map;
    return map;
}
}  // namespace

void register_window_surface(std::uintptr_t window, PresentSurface* surface) {
    std::lock_guard lock(g_surface_mutex);
    // Registering a window again replaces its earlier surface.
    surfaces()[window] = surface;
}
void unregister_window_surface(std::uintptr_t window) {
    std::lock_guard lock(g_surface_mutex);
    // Ends lookups for this window; a swap chain that already stored the pointer keeps it.
    surfaces().erase(window);
}
PresentSurface* find_window_surface(std::uintptr_t window) {
    std::lock_guard lock(g_surface_mutex);
    auto it = surfaces().find(window);
    return it == surfaces().end() ? nullptr : it->second;
}

// Takes tightly packed rows, width pixels apart, and copies them, so the caller may reuse its
// buffer on return. The lock is released before the notify so a woken waiter can take it at once.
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

// Here argb points at the region's top-left pixel, not the picture's, and stride counts pixels,
// not bytes. An empty region reads nothing, so argb may then be null.
void MemorySurface::present_region(const std::uint32_t* argb, int stride, const Rect& region) {
    {
        std::lock_guard lock(mutex_);
        // A region reaching outside the stored picture is not copied, but both counters below
        // still advance so that waiters wake up.
        const bool inside = region.left >= 0 && region.top >= 0 && region.right <= width_ && region.bottom <= height_;
        for (int y = region.top; inside && y < region.bottom; ++y)
            std::memcpy(pixels_.data() + std::size_t(y) * std::size_t(width_) + std::size_t(region.left),
                        argb + std::size_t(y - region.top) * std::size_t(stride),
                        std::size_t(region.right - region.left) * 4);
        ++presents_;
        ++region_presents_;
    }
    cv_.notify_all();
}

std::uint64_t MemorySurface::region_presents() {
    std::lock_guard lock(mutex_);
    return region_presents_;
}

bool MemorySurface::wait_for_presents(std::uint64_t count, int timeout_ms) {
    std::unique_lock lock(mutex_);
    // The count is a total since the surface was made, not a number of further presents. If it is
    // already reached the call returns true at once; false means the timeout passed first.
    return cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return presents_ >= count; });
}

std::uint64_t MemorySurface::presents() {
    std::lock_guard lock(mutex_);
    return presents_;
}

// Copies the picture and its size under one lock, so the three values belong to the same present.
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

// present1 gives the queue a raw pointer to this object, so pending work is flushed before the
// buffers go away.
SwapChain::~SwapChain() { queue_.flush(); }

HResult SwapChain::get_buffer(std::uint32_t index, std::shared_ptr<Resource>& out) {
    if (index >= buffers_.size()) return kInvalidArg;
    // The caller shares ownership; while it keeps this reference, resize_buffers refuses to run.
    out = buffers_[index];
    return kOk;
}

HResult SwapChain::resize_buffers(std::uint32_t count, std::uint32_t width, std::uint32_t height, Format format,
                                  std::uint32_t flags) {
    // Both checks come before any change, so a refused resize leaves the old buffers and
    // description in place.
    for (const auto& b : buffers_)
        if (b.use_count() > 1) return kFail;  // the caller still holds a buffer
    if (count < 2 || count > 16 || format != Format::R8G8B8A8_UNorm) return kInvalidArg;
    // Queued presents name their buffer by index, so they have to run before buffers_ is cleared
    // and refilled.
    queue_.flush();
    desc_.buffer_count = count;
    // A zero dimension becomes one pixel: 0 x 600 turns into 1 x 600.
    desc_.width = std::max<std::uint32_t>(1, width);
    desc_.height = std::max<std::uint32_t>(1, height);
    desc_.flags = flags;
    buffers_.clear();
    for (std::uint32_t i = 0; i < count; ++i) {
        std::shared_ptr<Resource> r;
        // New buffers start in the Present state, which is the state deliver expects, so one that
        // was not drawn to can be presented as it is.
        const HResult hr = device_.create_committed_resource(
            HeapType::Default,
            ResourceDesc::texture2d(format, desc_.width, desc_.height, 1, kAllowRenderTarget | kSwapChainBuffer),
            ResourceState::Present, nullptr, r);
        if (failed(hr)) return hr;
        buffers_.push_back(std::move(r));
    }
    current_ = 0;
    return kOk;
}

HResult SwapChain::present(std::uint32_t sync_interval, std::uint32_t flags) {
    return present1(sync_interval, flags, PresentParameters{});
}

// Checks the arguments before touching any counter, reduces the dirty rectangles to one bounding
// box, queues the current buffer and moves on to the next. The pixels reach the surface later,
// through deliver.
HResult SwapChain::present1(std::uint32_t sync_interval, std::uint32_t flags, const PresentParameters& parameters) {
    if (parameters.dirty_rects_count && !parameters.dirty_rects) return kInvalidArg;
    // Tearing needs both a sync interval of 0 and a chain whose flags allow it.
    if ((flags & kPresentAllowTearing) && (sync_interval != 0 || !(desc_.flags & kSwapChainAllowTearing)))
        return kInvalidArg;
    last_sync_interval = sync_interval;
    last_present_flags = flags;
    ++present_count;
    // Starts inside out so that the first rectangle replaces every edge. For {10,10,20,20} and
    // {30,5,40,15} the loop ends with {10,5,40,20}.
    Rect bounds{INT32_MAX, INT32_MAX, INT32_MIN, INT32_MIN};
    for (std::uint32_t i = 0; i < parameters.dirty_rects_count; ++i) {
        const Rect& r = parameters.dirty_rects[i];
        bounds = {std::min(bounds.left, r.left), std::min(bounds.top, r.top), std::max(bounds.right, r.right),
                  std::max(bounds.bottom, r.bottom)};
    }
    // Without dirty rectangles a null region is passed, which deliver treats as the whole picture.
    queue_.queue_present(this, current_, parameters.dirty_rects_count ? &bounds : nullptr);
    current_ = (current_ + 1) % std::uint32_t(buffers_.size());
    return kOk;
}

// Brings one back buffer to the surface: it settles on the whole picture or a region, gets the
// pixels from a Vulkan readback or from the resource's memory, turns them into ARGB words if
// needed, and calls present or present_region.
void SwapChain::deliver(std::uint32_t index, const Rect* region) {
    if (index >= buffers_.size()) return;
    Resource* r = buffers_[index].get();
    // A wrong state is reported to the validation log, yet the picture is still delivered.
    if (r->tracked_state.load() != ResourceState::Present)
        device_.validation().add("present: back buffer is not in the present state");
    // Loaded once, because commit can set another surface; everything below must work with the
    // same pointer.
    PresentSurface* s = surface_.load();
    if (!s) return;
    const int w = int(r->width()), h = int(r->height());
    // A region replaces part of the surface's picture only when that picture came from here.
    const bool partial = region && s == delivered_surface_ && std::uint32_t(w) == delivered_width_ &&
                         std::uint32_t(h) == delivered_height_;
    // Starts as the whole picture; a partial present narrows it to the part of the region inside
    // the buffer. For a 100 x 100 buffer, {-5,90,50,120} becomes {0,90,50,100}.
    Rect rc{0, 0, w, h};
    if (partial) {
        rc = {std::clamp(region->left, 0, w), std::clamp(region->top, 0, h), std::clamp(region->right, 0, w),
              std::clamp(region->bottom, 0, h)};
        // Nothing visible changed, but the surface is still told of the present so that its count
        // moves on. A surface must therefore accept a null picture with an empty region.
        if (rc.left >= rc.right || rc.top >= rc.bottom) {
            rc = {0, 0, 0, 0};
            s->present_region(nullptr, w, rc);
            return;
        }
    }
    const bool opaque = desc_.alpha_mode != AlphaMode::Premultiplied;
    const int rows = rc.bottom - rc.top, cols = rc.right - rc.left;
    // Expects a pointer to pixel (0,0) of the full picture and adds the region's offset itself. A
    // whole present records surface and size, which is what allows a later region to be partial; a
    // partial one leaves the record alone since it already matches.
    const auto hand_over = [&](const std::uint32_t* picture, int stride) {
        if (partial) {
            s->present_region(picture + std::size_t(rc.top) * std::size_t(stride) + std::size_t(rc.left), stride, rc);
            return;
        }
        s->present(picture, w, h);
        delivered_surface_ = s;
        delivered_width_ = std::uint32_t(w);
        delivered_height_ = std::uint32_t(h);
    };
    // On Vulkan the target's bytes (B, G, R, A) are the surface's ARGB words: a premultiplied
    // picture is handed over where it lies, without a copy.
    const std::uint32_t* bgra = nullptr;
    int bgra_stride = 0;
    const std::uint8_t* rgba = nullptr;
    if (device_.vulkan()) {
        std::uint64_t pitch = 0;
        const auto* p = vulkan_read_target(device_, *r, partial ? &rc : nullptr, pitch);
        // The pitch is in bytes and is used below as a stride in 32-bit words, so it must divide
        // by 4. Without a readable picture nothing is delivered.
        if (!p || pitch % 4) return;
        bgra = reinterpret_cast<const std::uint32_t*>(p);
        bgra_stride = int(pitch / 4);
        // present has no stride parameter, so a whole picture can skip the copy only if its rows
        // are packed; present_region accepts any stride. Opaque pictures go through the conversion
        // to get their alpha set.
        if (!opaque && (partial || bgra_stride == w)) {
            hand_over(bgra, bgra_stride);
            return;
        }
    } else {
        rgba = reinterpret_cast<const std::uint8_t*>(r->memory());
    }
    // Sized for the full picture even when a region is converted, so pixels keep their
    // full-picture positions and hand_over can apply one offset rule to both sources.
    scratch_.resize(std::size_t(w) * std::size_t(h));
    // Combined with OR into each pixel: an opaque chain gets alpha 255 whatever was drawn, a
    // premultiplied one keeps its own.
    const std::uint32_t alpha = opaque ? 0xFF000000u : 0;
    auto convert = [&](int y0, int y1) {
        for (int y = y0; y < y1; ++y) {
            std::uint32_t* out = scratch_.data() + std::size_t(y) * std::size_t(w) + std::size_t(rc.left);
            if (bgra) {
                const std::uint32_t* in = bgra + std::size_t(y) * std::size_t(bgra_stride) + std::size_t(rc.left);
                for (int x = 0; x < cols; ++x) out[x] = in[x] | alpha;
                continue;
            }
            const std::uint8_t* in = rgba + (std::size_t(y) * std::size_t(w) + std::size_t(rc.left)) * 4;
            for (int x = 0; x < cols; ++x) {
                std::uint32_t v;  // bytes R, G, B, A: red in the low byte
                std::memcpy(&v, in + std::size_t(x) * 4, 4);
                // Swaps red and blue and leaves green and alpha in place. Bytes 11 22 33 44 load
                // as 0x44332211 and come out as 0x44112233.
                out[x] = (v & 0xFF00FF00u) | ((v & 0xFFu) << 16) | ((v >> 16) & 0xFFu) | alpha;
            }
        }
    };
    // A region is converted here (waking the raster threads costs more than it saves); a whole
    // picture in bands on the raster threads.
    const int band_rows = partial ? rows : std::max(1, (1 << 16) / std::max(1, cols));
    // Rounds up so the remaining rows get a band. At 1920 x 1080 a band is 65536 / 1920 = 34 rows,
    // which gives 32 bands, the last with 26 rows. A region counts as one band.
    const int bands = (rows + band_rows - 1) / band_rows;
    if (bands <= 1) convert(rc.top, rc.bottom);
    else
        parallel_for(bands, [&](int job) {
            // Bands cover separate rows of scratch_, so the jobs need no lock, and parallel_for
            // returns after all of them, before the picture is handed over.
            const int y0 = rc.top + job * band_rows;
            convert(y0, std::min(rc.bottom, y0 + band_rows));
        });
    hand_over(scratch_.data(), w);
}

// The chain starts with no surface, so its presents show nothing until CompositionDevice::commit
// attaches one. With no window to take a size from, a zero dimension is refused.
HResult create_swap_chain_for_composition(Device& device, CommandQueue& queue, const SwapChainDesc& desc,
                                          std::shared_ptr<SwapChain>& out) {
    if (should_fail(FailPoint::CreateSwapChain)) return kFail;
    if (desc.width == 0 || desc.height == 0) return kInvalidArg;
    // Premultiplied alpha is accepted only with the two flip swap effects.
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
    // One zero dimension is enough for both to be taken from the window's client area. If no
    // surface is registered, the size falls back to 1 x 1.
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
    // Stores a plain pointer without taking ownership. Nothing changes on screen until the next
    // commit reads it.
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
    // Commit has to lock this entry before using it, so the list does not keep a target alive; one
    // the caller has released is skipped.
    targets_.push_back(out);
    return kOk;
}

HResult CompositionDevice::create_visual(std::shared_ptr<CompositionVisual>& out) {
    out = std::make_shared<CompositionVisual>();
    return kOk;
}

// Connects the content of each live target's root visual to the surface registered for its window
// at this moment. A surface registered later needs another commit, and a window without one passes
// null, after which deliver shows nothing.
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

// Two-level segregated fit: free ranges sit in lists by size class (a power of two split into 16
// steps); two bitmaps find the first non-empty list that is large enough in constant time.
// Neighbouring free ranges merge on free.
struct VirtualBlock::Impl {
    // Class 0 holds sizes 0 to 15, one list per size. Sizes with top bit 4 to 63 use classes 1 to
    // 60, hence 61 classes.
    static constexpr int kSubBits = 4, kSub = 1 << kSubBits, kClasses = 64 - kSubBits + 1;
    static constexpr std::uint32_t kNone = ~0u;
    struct Range {
        std::uint64_t offset = 0, size = 0;
        // Links are indices rather than pointers because the vector may move its entries when it
        // grows.
        std::uint32_t prev = kNone, next = kNone;            // neighbours in address order
        std::uint32_t prev_free = kNone, next_free = kNone;  // size class list
        // Forms the upper half of a handle, so a handle kept after its range was freed and reused
        // can be told apart.
        std::uint32_t generation = 0;
        bool free = false, live = false;
    };
    std::vector<Range> ranges;
    std::vector<std::uint32_t> spare;  // unused entries of `ranges`
    // Bit f is set exactly when sub_bits[f] is not zero, and bit s there exactly when heads[f][s]
    // has an entry. insert_free and remove_free keep this true, and find relies on it.
    std::uint64_t top_bits = 0;
    std::uint32_t sub_bits[kClasses] = {};
    std::uint32_t heads[kClasses][kSub];
    std::uint64_t free_bytes = 0, used_count = 0;

    Impl() {
        for (auto& row : heads)
            for (auto& h : row) h = kNone;
    }

    // Rounds down to the class containing the size. For 100 the top bit is 6, so f = 3 and s =
    // (100 >> 2) - 16 = 9, a list covering 100 to 103.
    static void class_of(std::uint64_t size, int& f, int& s) {
        if (size < kSub) {
            f = 0;
            s = int(size);
            return;
        }
        const int log = 63 - __builtin_clzll(size);
        f = log - kSubBits + 1;
        s = int((size >> (log - kSubBits)) - kSub);
    }
    // The class whose every range holds at least `size`.
    static void class_at_least(std::uint64_t size, int& f, int& s) {
        if (size >= kSub) {
            const int log = 63 - __builtin_clzll(size);
            // Rounds up to the next class boundary first: 100 stays in (3,9), but 101 becomes 104
            // and lands in (3,10), because (3,9) may hold ranges of just 100. The addition is left
            // out where it would overflow.
            const std::uint64_t step = (std::uint64_t(1) << (log - kSubBits)) - 1;
            if (size <= ~std::uint64_t(0) - step) size += step;
        }
        class_of(size, f, s);
    }

    // May grow the vector, so references into ranges taken before this call must not be used after
    // it.
    std::uint32_t new_range() {
        if (!spare.empty()) {
            const std::uint32_t i = spare.back();
            spare.pop_back();
            // Carried over the reset and raised, so handles to the entry's former use stop
            // matching.
            const std::uint32_t g = ranges[i].generation + 1;
            ranges[i] = Range{};
            ranges[i].generation = g;
            ranges[i].live = true;
            return i;
        }
        ranges.push_back(Range{});
        ranges.back().live = true;
        return std::uint32_t(ranges.size() - 1);
    }
    // The entry stays in the vector, marked dead, so the indices of other ranges remain valid.
    void drop_range(std::uint32_t i) {
        ranges[i].live = false;
        spare.push_back(i);
    }

    // The range goes to the front of the list for its size. That size must not change while it is
    // listed, since remove_free works out the list from it again.
    void insert_free(std::uint32_t i) {
        Range& r = ranges[i];
        int f, s;
        class_of(r.size, f, s);
        r.free = true;
        r.prev_free = kNone;
        r.next_free = heads[f][s];
        if (r.next_free != kNone) ranges[r.next_free].prev_free = i;
        heads[f][s] = i;
        top_bits |= std::uint64_t(1) << f;
        sub_bits[f] |= 1u << s;
    }
    void remove_free(std::uint32_t i) {
        Range& r = ranges[i];
        int f, s;
        class_of(r.size, f, s);
        if (r.prev_free != kNone) ranges[r.prev_free].next_free = r.next_free;
        else heads[f][s] = r.next_free;
        if (r.next_free != kNone) ranges[r.next_free].prev_free = r.prev_free;
        // The list just became empty, so its bit is cleared, and the class bit too if this was its
        // last list.
        if (heads[f][s] == kNone) {
            sub_bits[f] &= ~(1u << s);
            if (!sub_bits[f]) top_bits &= ~(std::uint64_t(1) << f);
        }
        r.free = false;
        r.prev_free = r.next_free = kNone;
    }
    // The head of the first non-empty list at or above class (f, s).
    std::uint32_t find(int f, int s) const {
        // The class after the last one can be asked for when allocate steps past the end.
        if (f >= kClasses) return kNone;
        // Masks out the lists below s, whose ranges are too small; if none remain, the lowest list
        // of the next non-empty class is taken.
        std::uint32_t subs = s < kSub ? sub_bits[f] & (~0u << s) : 0;
        if (!subs) {
            // Guards against a shift by 64, which is undefined.
            const std::uint64_t tops = f + 1 < 64 ? top_bits & (~std::uint64_t(0) << (f + 1)) : 0;
            if (!tops) return kNone;
            f = __builtin_ctzll(tops);
            subs = sub_bits[f];
        }
        return heads[f][__builtin_ctz(subs)];
    }
    // Splits range i at `at` (inside it); the new range after the cut is returned.
    std::uint32_t split(std::uint32_t i, std::uint64_t at) {
        // Must come before the references below, because it can move the vector.
        const std::uint32_t j = new_range();
        Range& a = ranges[i];
        Range& b = ranges[j];
        b.offset = at;
        // Needs the old a.size, so it comes before the line that shortens a. Cutting offset 0,
        // size 100 at 16 leaves 16 bytes in a and gives b offset 16, size 84.
        b.size = a.offset + a.size - at;
        a.size = at - a.offset;
        b.prev = i;
        b.next = a.next;
        if (a.next != kNone) ranges[a.next].prev = j;
        a.next = j;
        return j;
    }
    // Merges range j into its address-order predecessor i (both already out of the lists).
    void merge(std::uint32_t i, std::uint32_t j) {
        Range& a = ranges[i];
        Range& b = ranges[j];
        a.size += b.size;
        a.next = b.next;
        if (b.next != kNone) ranges[b.next].prev = i;
        drop_range(j);
    }
    // Needs a nonzero alignment; 100 aligned to 64 gives 163 / 64 * 64 = 128. Near the top of the
    // range the sum can wrap, which fits detects as a start below the offset.
    static std::uint64_t align_up(std::uint64_t v, std::uint64_t a) { return (v + a - 1) / a * a; }
    bool fits(std::uint32_t i, std::uint64_t size, std::uint64_t alignment) const {
        const Range& r = ranges[i];
        const std::uint64_t start = align_up(r.offset, alignment);
        // The order matters: the gap is known to be no larger than the range before it is
        // subtracted, so the unsigned difference cannot wrap.
        return start >= r.offset && start - r.offset <= r.size && r.size - (start - r.offset) >= size;
    }
};

VirtualBlock::VirtualBlock(std::uint64_t size) : impl_(std::make_unique<Impl>()), size_(size) {
    // An empty block gets no range at all, and allocate turns down each request because its size
    // exceeds zero.
    if (size) {
        const std::uint32_t i = impl_->new_range();
        impl_->ranges[i].size = size;
        impl_->insert_free(i);
    }
    impl_->free_bytes = size;
}
VirtualBlock::~VirtualBlock() = default;

// Finds a large enough free range, takes it out of its list, cuts off the unused front and tail as
// free ranges and returns a handle to the middle.
HResult VirtualBlock::allocate(std::uint64_t size, std::uint64_t alignment, VirtualAllocation& out,
                               std::uint64_t& offset) {
    out = {};
    Impl& m = *impl_;
    if (size == 0 || size > size_) return kInvalidArg;
    // Zero or a value that is not a power of two is treated as no alignment.
    if (alignment == 0 || (alignment & (alignment - 1))) alignment = 1;
    // A range of size + alignment - 1 holds an aligned allocation wherever it starts.
    int f, s;
    // For 100 bytes aligned to 64 this asks for 163, whose class starts at 168. The largest gap is
    // 63, leaving at least 105 bytes.
    m.class_at_least(size + alignment - 1, f, s);
    std::uint32_t i = m.find(f, s);
    if (i == Impl::kNone && alignment > 1) {
        // Rare: only a range whose start happens to be aligned may fit; look through the lists of
        // the ranges large enough for the size alone.
        m.class_of(size, f, s);
        for (std::uint32_t k = m.find(f, s); k != Impl::kNone && i == Impl::kNone;) {
            for (std::uint32_t c = k; c != Impl::kNone; c = m.ranges[c].next_free)
                if (m.fits(c, size, alignment)) {
                    i = c;
                    break;
                }
            if (i != Impl::kNone) break;
            int kf, ks;
            // Continues with the list after the one just searched, moving to the next class after
            // sub-step 15.
            m.class_of(m.ranges[k].size, kf, ks);
            if (++ks == Impl::kSub) {
                ks = 0;
                ++kf;
            }
            k = m.find(kf, ks);
        }
    }
    // Tested again before anything is changed, as class_at_least skips its rounding for sizes near
    // the 64-bit limit.
    if (i == Impl::kNone || !m.fits(i, size, alignment)) return kOutOfMemory;
    // Must precede the splits, which change the size that tells remove_free which list to use.
    m.remove_free(i);
    const std::uint64_t start = Impl::align_up(m.ranges[i].offset, alignment);
    if (start > m.ranges[i].offset) {
        // The alignment gap before `start` stays free.
        const std::uint32_t j = m.split(i, start);
        m.insert_free(i);
        i = j;
    }
    // The tail goes back to the lists, so the allocated range is exactly size bytes; free later
    // adds that same amount back to free_bytes.
    if (m.ranges[i].size > size) m.insert_free(m.split(i, start + size));
    m.free_bytes -= size;
    ++m.used_count;
    ++m.ranges[i].generation;  // a handle of an earlier allocation of this record no longer matches
    // The generation sits in the upper 32 bits and the index plus one in the lower, so a zero
    // handle names nothing. Index 2 with generation 1 gives 0x0000000100000003.
    out.handle = (std::uint64_t(m.ranges[i].generation) << 32) | (std::uint64_t(i) + 1);
    offset = start;
    return kOk;
}

void VirtualBlock::free(VirtualAllocation allocation) {
    Impl& m = *impl_;
    const std::uint64_t low = allocation.handle & 0xFFFFFFFFu;
    if (low == 0 || low > m.ranges.size()) return;
    std::uint32_t i = std::uint32_t(low - 1);
    Impl::Range& r = m.ranges[i];
    // Ignores dropped entries, ranges that are already free and handles from an earlier
    // allocation, so freeing twice changes nothing.
    if (!r.live || r.free || r.generation != std::uint32_t(allocation.handle >> 32)) return;
    // Counted before merging, since a merge adds a neighbour's already free bytes to r.size.
    m.free_bytes += r.size;
    --m.used_count;
    // Neighbours leave their lists before merging because their sizes are about to change or their
    // entries to be dropped. Joining both sides means no two free ranges stay adjacent.
    if (r.next != Impl::kNone && m.ranges[r.next].free) {
        const std::uint32_t n = r.next;
        m.remove_free(n);
        m.merge(i, n);
    }
    if (const std::uint32_t p = m.ranges[i].prev; p != Impl::kNone && m.ranges[p].free) {
        m.remove_free(p);
        m.merge(p, i);
        // The predecessor absorbed the range and its entry was dropped, so the merged range is
        // listed under p.
        i = p;
    }
    m.insert_free(i);
}

// The total over all free ranges; an allocation of that size can still fail when the space is in
// pieces.
std::uint64_t VirtualBlock::free_bytes() const { return impl_->free_bytes; }
std::uint64_t VirtualBlock::allocation_count() const { return impl_->used_count; }

// Gives the allocation a committed resource of its own rather than a part of a shared heap. On
// failure out is left as it was.
HResult MemoryAllocator::create_resource(HeapType heap, const ResourceDesc& desc, ResourceState initial,
                                         const ClearValue* clear, std::unique_ptr<MemoryAllocation>& out) {
    std::shared_ptr<Resource> r;
    const HResult hr = device_->create_committed_resource(heap, desc, initial, clear, r);
    if (failed(hr)) return hr;
    out = std::make_unique<MemoryAllocation>(std::move(r));
    return kOk;
}

}  // namespace VekMP::Gpu
