// Texture memory (shared heaps for small textures, own memory for large ones), upload through the
// copy queue, render-target textures and release.

#include <cstring>

#include "runtime/overlay/renderer/dx12_state.hpp"

using namespace VekMP::Gpu;
using namespace VekMP::Render;

namespace VekMP::Render {

// Must run before the first texture is created: upload_pixels signals copy_fence, and staging is
// the upload buffer it reuses. The two view blocks are measured in bytes, not slots, so a range
// taken from them is an offset into a descriptor heap; the colour block holds exactly
// kLayerViewSlots views.
void create_texture_pool(RenderInterface_DX12::State& s) {
    TextureMemoryPool& p = s.textures;
    s.allocator->create_resource(HeapType::Upload, ResourceDesc::buffer(kStagingBytes), ResourceState::GenericRead,
                                 nullptr, p.staging);
    s.device->create_fence(0, p.copy_fence);
    p.rtv_block = std::make_unique<VirtualBlock>(std::uint64_t(kLayerViewSlots) * s.rtv_increment);
    p.dsv_block = std::make_unique<VirtualBlock>(8ull * s.dsv_increment);
}

void destroy_texture_pool(RenderInterface_DX12::State& s) {
    TextureMemoryPool& p = s.textures;
    // The copy queue is drained first, since a pending copy could still use the fence, heaps and
    // staging buffer released below.
    if (s.copy_queue) s.copy_queue->flush();
    p.copy_fence.reset();
    p.heaps.clear();
    // Emptied along with the heaps, so free_texture_now finds a later texture's heap_index out of
    // range and skips the heap.
    p.heap_blocks.clear();
    p.rtv_block.reset();
    p.dsv_block.reset();
    p.staging.reset();
}

}  // namespace VekMP::Render

namespace {

using State = RenderInterface_DX12::State;

// Takes one shader-resource descriptor under two nested budgets: images stop at 83 (128 - 13 -
// 32), all textures other than render targets at 115 (128 - 13). Render targets skip both checks,
// which leaves them the last 13. On failure no counter moves and srv_offset is kNoDescriptor,
// which tells free_texture_now that there is nothing to give back.
bool allocate_descriptor(State& s, TextureRecord& t) {
    if (t.image && s.image_descriptors >= kImageDescriptors) {
        t.srv_offset = kNoDescriptor;
        Rml::Log::Message(Rml::Log::LT_ERROR,
                          "DirectX-12: no free shader-resource descriptor for images (all %d for images in use).",
                          kImageDescriptors);
        return false;
    }
    if (!t.render_target && s.texture_descriptors >= kTextureDescriptors) {
        t.srv_offset = kNoDescriptor;
        Rml::Log::Message(Rml::Log::LT_ERROR,
                          "DirectX-12: no free shader-resource descriptor (all %d for textures in use).",
                          kTextureDescriptors);
        return false;
    }
    t.srv_record = s.descriptors->allocate(s.srv_increment);
    if (t.srv_record.offset == DescriptorOffsetAllocator::kNoSpace) {
        t.srv_offset = kNoDescriptor;
        Rml::Log::Message(Rml::Log::LT_ERROR, "DirectX-12: no free shader-resource descriptor (all 128 in use).");
        return false;
    }
    t.srv_offset = t.srv_record.offset;
    // Counted only after the allocation succeeded, and undone under the same conditions in
    // free_texture_now; the two must stay in step or the budgets drift.
    if (!t.render_target) ++s.texture_descriptors;
    if (t.image) ++s.image_descriptors;
    return true;
}

// Places a small texture in a shared heap.
bool place_texture(State& s, TextureRecord& t, const ResourceDesc& base) {
    ResourceDesc desc = base;
    // D3D12 lets a texture of at most 64 KB sit at 4 KB alignment instead of the default 64 KB,
    // which 0 asks for. A 128x128 texture is 65536 bytes and still gets the small alignment;
    // 129x128 does not.
    desc.alignment = std::uint64_t(desc.width) * desc.height * 4 <= 0x10000 ? 4096 : 0;
    const AllocationInfo info = s.device->resource_allocation_info(desc);
    auto& pool = s.textures;
    // Reserves a range in heap h, then creates the resource there. The record is written only once
    // both succeed, so after a failure heap_index is still -1 and no range is left reserved.
    auto try_heap = [&](std::size_t h) {
        std::uint64_t offset = 0;
        VirtualAllocation a;
        if (failed(pool.heap_blocks[h]->allocate(info.size, info.alignment, a, offset))) return false;
        std::shared_ptr<Resource> r;
        if (failed(s.device->create_placed_resource(pool.heaps[h], offset, desc, ResourceState::Common, r))) {
            pool.heap_blocks[h]->free(a);
            return false;
        }
        t.heap_index = std::int32_t(h);
        t.heap_offset = offset;
        t.size = info.size;
        t.allocation = a;
        t.resource = std::move(r);
        return true;
    };
    auto add_heap = [&]() {
        std::shared_ptr<Heap> heap;
        if (failed(s.device->create_heap(kTextureHeapBytes, HeapType::Default, kDenyBuffers | kDenyRtDsTextures, heap)))
            return false;
        // heaps and heap_blocks grow together, because a texture's heap_index is used for both.
        pool.heaps.push_back(std::move(heap));
        pool.heap_blocks.push_back(std::make_unique<VirtualBlock>(kTextureHeapBytes));
        return true;
    };
    // free_bytes is a total and may be split into pieces too small for this texture, so try_heap
    // can still fail and the search goes on. A new heap is added only when no existing one fits;
    // textures placed here are at most 1 MiB (512x512) against 4 MiB per heap.
    for (std::size_t h = 0; h < pool.heaps.size(); ++h)
        if (pool.heap_blocks[h]->free_bytes() >= info.size && try_heap(h)) return true;
    return add_heap() && try_heap(pool.heaps.size() - 1);
}

// Records the copy on the already open copy list, submits it and blocks until the GPU has
// finished. With null pixels no copy is recorded, but the view is still created and the list still
// submitted. Returns false only when the temporary buffer cannot be made, and then the list is
// still open.
bool upload_pixels(State& s, TextureRecord& t, const std::uint8_t* pixels) {
    const ResourceDesc& desc = t.resource->desc();
    const FootprintInfo fp = s.device->copyable_footprint(desc);
    Resource* staging = s.textures.staging ? s.textures.staging->resource() : nullptr;
    // Lives until the function returns, which is after the fence wait, so the GPU has finished
    // reading it by then.
    std::unique_ptr<MemoryAllocation> temporary;
    if (!staging || staging->size() < fp.total_bytes) {
        Rml::Log::Message(Rml::Log::LT_WARNING,
                          "! [DirectX 12]: you are trying to upload huge texture = %zu bytes (%zu MB), so if you can't "
                          "optimize its size for loading then ignore this message, otherwise we expect you to upload "
                          "using staging buffer from UploadResourceManager instance",
                          std::size_t(fp.total_bytes), std::size_t(fp.total_bytes >> 20));
        if (failed(s.allocator->create_resource(HeapType::Upload, ResourceDesc::buffer(fp.total_bytes),
                                                ResourceState::GenericRead, nullptr, temporary)))
            return false;
        staging = temporary->resource();
    }
    const std::uint32_t row = t.width * 4u;
    if (pixels) {
        std::byte* dst = staging->map();
        // Copied row by row because source rows are tightly packed while D3D12 pads footprint rows
        // to 256 bytes: a row 100 pixels wide has 400 bytes but starts every 512.
        for (int y = 0; y < t.height; ++y)
            std::memcpy(dst + std::size_t(y) * fp.footprint.row_pitch, pixels + std::size_t(y) * row, row);
        staging->unmap();
        TextureCopyLocation to{t.resource.get(), false, {}};
        TextureCopyLocation from{staging, true, fp.footprint};
        s.copy_list->copy_texture_region(to, 0, 0, from, nullptr);
    }
    s.device->create_shader_resource_view(t.resource.get(), Format::R8G8B8A8_UNorm, s.srv_cpu(t.srv_offset));
    s.copy_list->close();
    GraphicsCommandList* lists[] = {s.copy_list.get()};
    s.copy_queue->execute_command_lists(lists, 1);
    auto& p = s.textures;
    ++p.copy_fence_value;
    s.copy_queue->signal(p.copy_fence.get(), p.copy_fence_value);
    // This wait is what allows the next upload to overwrite the shared staging buffer and
    // create_texture to reset the copy allocator.
    if (p.copy_fence->completed_value() < p.copy_fence_value) {
        p.copy_fence->set_event_on_completion(p.copy_fence_value, &p.copy_event);
        p.copy_event.wait();
    }
    return true;
}

}  // namespace

TextureRecord* RenderInterface_DX12::State::create_texture(const std::uint8_t* pixels, int w, int h, bool render_target,
                                                           std::uint32_t samples, bool depth, bool image) {
    if (!device || !allocator) return nullptr;
    // Counted even if creation fails below, so the current frame is not taken for a repeat of the
    // presented one.
    ++calls.creations;
    auto t = std::make_unique<TextureRecord>();
    t->serial = ++next_serial;
    t->width = w;
    t->height = h;
    t->render_target = render_target;
    // A render target is never an image, so it cannot touch the image budget.
    t->image = image && !render_target;
    if (!allocate_descriptor(*this, *t)) return nullptr;
    if (render_target) {
        const Format f = depth ? Format::D24_UNorm_S8_UInt : Format::R8G8B8A8_UNorm;
        ClearValue clear;
        clear.format = f;
        const auto desc = ResourceDesc::texture2d(f, std::uint64_t(w), std::uint32_t(h), samples,
                                                  depth ? kAllowDepthStencil : kAllowRenderTarget);
        if (failed(allocator->create_resource(HeapType::Default, desc,
                                              depth ? ResourceState::DepthWrite : ResourceState::RenderTarget, &clear,
                                              t->own_memory))) {
            // The descriptor is already held here, so the record goes through free_texture_now
            // rather than being simply deleted.
            free_texture_now(t.release());
            return nullptr;
        }
        t->resource = t->own_memory->shared_resource();
        // Depth-stencil memory is read through a format that exposes only its 24 depth bits.
        device->create_shader_resource_view(t->resource.get(), depth ? Format::R24_UNorm_X8_Typeless : f,
                                            srv_cpu(t->srv_offset));
        return t.release();
    }
    const auto desc = ResourceDesc::texture2d(Format::R8G8B8A8_UNorm, std::uint64_t(w), std::uint32_t(h));
    const std::uint64_t bytes = std::uint64_t(w) * std::uint64_t(h) * 4;
    bool made;
    if (bytes <= kTexturePlacementLimit) {
        made = place_texture(*this, *t, desc);
    } else {
        made = !failed(allocator->create_resource(HeapType::Default, desc, ResourceState::Common, nullptr, t->own_memory));
        if (made) t->resource = t->own_memory->shared_resource();
    }
    if (!made) {
        free_texture_now(t.release());
        return nullptr;
    }
    copy_allocator->reset();
    copy_list->reset(copy_allocator.get(), nullptr);
    // A placed texture may reuse memory that a released one occupied; the barrier makes it the
    // active resource there before the copy writes to it.
    if (t->heap_index >= 0) copy_list->aliasing_barrier(nullptr, t->resource.get());
    if (!upload_pixels(*this, *t, pixels)) {
        // A list must be closed before it can be reset again, and a failed upload can leave it
        // open.
        if (!copy_list->is_closed()) copy_list->close();
        free_texture_now(t.release());
        return nullptr;
    }
    return t.release();
}

// Gives everything back at once without waiting for the GPU, so the caller must know that no
// submitted work still uses the texture. It also accepts half-built records: heap_index and
// srv_offset show which parts were obtained.
void RenderInterface_DX12::State::free_texture_now(TextureRecord* t) {
    if (!t) return;
    if (t->heap_index >= 0 && std::size_t(t->heap_index) < textures.heap_blocks.size())
        textures.heap_blocks[std::size_t(t->heap_index)]->free(t->allocation);
    if (t->srv_offset != kNoDescriptor && descriptors) {
        descriptors->free(t->srv_record);
        if (!t->render_target) --texture_descriptors;
        if (t->image) --image_descriptors;
    }
    t->resource.reset();
    t->own_memory.reset();
    delete t;
}

Rml::TextureHandle RenderInterface_DX12::LoadTexture(Rml::Vector2i&, const Rml::String&) { return 0; }

Rml::TextureHandle RenderInterface_DX12::GenerateTexture(Rml::Span<const Rml::byte> source, Rml::Vector2i size) {
    return s_->generate_texture(source, size, false);
}

Rml::TextureHandle RenderInterface_DX12::GenerateImageTexture(Rml::Span<const Rml::byte> source, Rml::Vector2i size) {
    return s_->generate_texture(source, size, true);
}

Rml::TextureHandle RenderInterface_DX12::State::generate_texture(Rml::Span<const Rml::byte> source, Rml::Vector2i size,
                                                                 bool image) {
    if (!device) return 0;
    if (size.x <= 0 || size.y <= 0 || size.x > kMaxTextureSide || size.y > kMaxTextureSide) {
        Rml::Log::Message(Rml::Log::LT_WARNING, "DirectX-12: texture size %dx%d refused (1 to %d pixels per axis).",
                          size.x, size.y, kMaxTextureSide);
        return 0;
    }
    // Computed in size_t: the largest accepted texture, 8192x8192, needs 268435456 bytes. An empty
    // source skips the size check and yields a texture with no pixels copied into it.
    const std::size_t expected = std::size_t(size.x) * std::size_t(size.y) * 4;
    if (!source.empty() && source.size() != expected) {
        Rml::Log::Message(Rml::Log::LT_WARNING,
                          "DirectX-12: texture of %dx%d refused: %zu pixel bytes given, %zu expected.", size.x, size.y,
                          source.size(), expected);
        return 0;
    }
    TextureRecord* t = create_texture(source.empty() ? nullptr : source.data(), size.x, size.y, false, 1, false, image);
    // A failed creation returns null, which becomes handle 0, the same result as a refused size.
    return reinterpret_cast<Rml::TextureHandle>(t);
}

void RenderInterface_DX12::ReleaseTexture(Rml::TextureHandle handle) {
    auto* t = reinterpret_cast<TextureRecord*>(handle);
    // The two reserved handles are markers, not addresses, and must never reach the deferred list,
    // whose entries are records to be freed.
    if (!t || handle == kTextureBound || handle == kTextureKeepPipeline) return;
    // A frame still on the GPU may read it: freed after this back buffer's fence (see PresentFrame).
    s_->deferred_textures[s_->frame].push_back(t);
}
