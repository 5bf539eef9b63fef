// Renderer device, queues, swap chain, frames, layer targets and destruction.

#include <cstdio>
#include <string>

#include "runtime/overlay/renderer/dx12_state.hpp"

namespace VekMP::Render {
// The constructor calls these helpers only after the device, heaps, memory allocator and fence
// have been set up in State, so they may count on those members being filled in.
// destroy_texture_pool is called by the destructor while the memory allocator still exists.
bool create_pipelines(RenderInterface_DX12::State& s);
void create_texture_pool(RenderInterface_DX12::State& s);
void destroy_texture_pool(RenderInterface_DX12::State& s);
void create_constant_ring(RenderInterface_DX12::State& s);
// Returns a record that the caller must free. The constructor keeps the one for the fullscreen
// quad in State, and the destructor hands it back through free_geometry_now.
GeometryRecord* compile_geometry(RenderInterface_DX12::State& s, const Rml::Vertex* v, std::size_t nv, const int* idx,
                                 std::size_t ni);
}  // namespace VekMP::Render

using namespace VekMP::Gpu;
using namespace VekMP::Render;

namespace {

std::string narrow(const std::u16string& s) {
    std::string out;
    for (char16_t c : s) out.push_back(c < 0x80 ? char(c) : '?');
    return out;
}

// Leaves s.swap_chain null on any failure, which HasDevice then reports as false. A failed
// transparent setup does not fall back to an opaque chain.
void create_swap_chain(RenderInterface_DX12::State& s) {
    SwapChainDesc d;
    // Clamping at 0 before the cast keeps a negative size from wrapping: -1 would become
    // 4294967295.
    d.width = std::uint32_t(std::max(0, s.width));
    d.height = std::uint32_t(std::max(0, s.height));
    d.format = Format::R8G8B8A8_UNorm;
    d.buffer_count = kFrames;
    if (s.options.transparent) {
        // FlipSequential keeps a buffer's pixels after it is presented. PresentFrame relies on
        // that when it copies only the stale part of a transparent frame into a buffer.
        d.swap_effect = SwapEffect::FlipSequential;
        d.alpha_mode = AlphaMode::Premultiplied;
        // A composition swap chain has no window to take its size from, so zero is not allowed
        // here. The client size of the window is used instead, and at least 1x1 if the window has
        // no surface or no area.
        if (d.width == 0 || d.height == 0) {
            int w = 0, h = 0;
            if (PresentSurface* surface = find_window_surface(s.window)) surface->client_size(w, h);
            d.width = std::uint32_t(std::max(1, w));
            d.height = std::uint32_t(std::max(1, h));
        }
        std::shared_ptr<SwapChain> chain;
        // Each step runs only if all before it succeeded, so hr ends up holding the first failure.
        // The order follows the ownership of the tree: chain into visual, visual into target, then
        // commit, without which none of it would be applied.
        HResult hr = create_swap_chain_for_composition(*s.device, *s.direct_queue, d, chain);
        if (!failed(hr)) hr = create_composition_device(s.composition);
        if (!failed(hr)) hr = s.composition->create_target_for_window(s.window, true, s.composition_target);
        if (!failed(hr)) hr = s.composition->create_visual(s.composition_visual);
        if (!failed(hr)) hr = s.composition_visual->set_content(chain.get());
        if (!failed(hr)) hr = s.composition_target->set_root(s.composition_visual.get());
        if (!failed(hr)) hr = s.composition->commit();
        if (failed(hr)) {
            Rml::Log::Message(Rml::Log::LT_ERROR,
                              "DirectX-12: failed to initialize transparent DirectComposition swapchain (HRESULT 0x%08lx).",
                              static_cast<unsigned long>(hr));
            // The half-built tree is dropped, because the destructor takes a non-null
            // s.composition to mean that the visual and the target exist too. The chain itself is
            // released when the local pointer goes out of scope.
            s.composition_visual.reset();
            s.composition_target.reset();
            s.composition.reset();
            return;
        }
        s.swap_chain = std::move(chain);
    } else {
        d.swap_effect = SwapEffect::FlipDiscard;
        d.alpha_mode = AlphaMode::Unspecified;
        std::shared_ptr<Factory> factory;
        // Tearing has to be asked for when the chain is created, or presents may not use it later.
        // The flag is kept in the chain's description, from which ResizeViewport passes it on, and
        // tearing_supported tells PresentFrame to request it.
        if (!failed(create_factory(factory)) && factory->allow_tearing()) {
            s.tearing_supported = true;
            d.flags = kSwapChainAllowTearing;
        }
        std::shared_ptr<SwapChain> chain;
        if (!failed(create_swap_chain_for_window(*s.device, *s.direct_queue, s.window, d, chain)))
            s.swap_chain = std::move(chain);
    }
}

// Needs a swap chain and the RTV heap. Buffer i gets descriptor slot i, and execute_clear and
// PresentFrame compute the same offset from s.frame, so the three must stay in step. With an
// increment of 32, buffer 2 has its view 64 bytes after the heap start.
void make_back_buffer_views(RenderInterface_DX12::State& s) {
    for (int i = 0; i < kFrames; ++i) {
        s.back_buffers[i].reset();
        // A buffer that cannot be fetched leaves its entry null, and execute_clear and
        // PresentFrame test for that before they use it.
        if (failed(s.swap_chain->get_buffer(std::uint32_t(i), s.back_buffers[i]))) continue;
        s.device->create_render_target_view(s.back_buffers[i].get(), Format::R8G8B8A8_UNorm,
                                            s.rtv_heap->cpu_start().offset(std::uint64_t(i) * s.rtv_increment));
    }
}

void create_back_buffer_depth_stencil(RenderInterface_DX12::State& s) {
    // Only the opaque present draws with it: a transparent frame's layer is copied to the back
    // buffer, and a buffer of the window's size nothing reads would be memory for nothing.
    if (s.options.transparent) return;
    ClearValue clear;
    clear.format = Format::D24_UNorm_S8_UInt;
    // The same depth that execute_clear clears to. Direct3D 12 clears fastest when the clear
    // matches the value given at creation.
    clear.depth = 1.f;
    const auto desc = ResourceDesc::texture2d(Format::D24_UNorm_S8_UInt, std::uint64_t(s.width),
                                              std::uint32_t(s.height), 1, kAllowDepthStencil);
    if (failed(s.allocator->create_resource(HeapType::Default, desc, ResourceState::DepthWrite, &clear, s.depth_stencil)))
        return;
    // The view is set only once the buffer exists. When creation fails depth_stencil stays null,
    // and the opaque paths test that pointer rather than the view.
    s.depth_stencil_view = s.dsv_heap->cpu_start();
    s.device->create_depth_stencil_view(s.depth_stencil->resource(), Format::D24_UNorm_S8_UInt, s.depth_stencil_view);
}

}  // namespace

// May stop early: without a device it returns with only the window, options and adapter set, and
// the destructor and ResizeViewport check for that. A missing swap chain or pipeline does not stop
// it, but HasDevice stays false and PrepareFrame never opens a frame.
RenderInterface_DX12::RenderInterface_DX12(std::uintptr_t window, const DX12RendererOptions& options)
    : s_(std::make_unique<State>()) {
    State& s = *s_;
    s.owner = this;
    s.window = window;
    s.options = options;

    // Adapter: the hardware adapter with the most dedicated memory; the first wins a tie.
    std::shared_ptr<Factory> factory;
    if (!failed(create_factory(factory))) {
        std::uint64_t best = 0;
        std::shared_ptr<Adapter> adapter;
        for (std::uint32_t i = 0; !failed(factory->enum_adapters(i, adapter)); ++i) {
            const AdapterDesc& d = adapter->desc();
            if (d.software) continue;
            std::shared_ptr<Device> test;
            // An adapter counts only if a device can really be created on it, so a larger card
            // that lacks the feature level cannot win over a smaller one that has it.
            if (failed(create_device(adapter, FeatureLevel::Level_11_0, test))) continue;
            test.reset();
            // The strict comparison lets the first of equals win. With cards of 8, 12 and 12 GB,
            // the second replaces the first and the third changes nothing. As best starts at 0, an
            // adapter reporting no dedicated memory is never chosen here.
            if (d.dedicated_video_memory > best) {
                best = d.dedicated_video_memory;
                s.adapter = adapter;
                const double bytes = double(d.dedicated_video_memory);
                char name[128];
                std::snprintf(name, sizeof name, "%s", narrow(d.description).c_str());
                Rml::Log::Message(Rml::Log::LT_INFO, "Monitor[%s]\n VideoMemory[%f Bytes][%f Mbs][%f Gbs]\n", name,
                                  bytes, bytes / 1024 / 1024, bytes / 1024 / 1024 / 1024);
            }
        }
    }
    if (failed(create_device(s.adapter, FeatureLevel::Level_11_0, s.device))) {
        s.device.reset();
        return;
    }
    std::uint32_t max_samples = 1;
    // Counting down makes the first accepted sample count the largest one; if none is accepted,
    // max_samples keeps its 1.
    for (std::uint32_t n = 64; n >= 1; --n) {
        std::uint32_t levels = 0;
        if (!failed(s.device->check_multisample_quality_levels(Format::R8G8B8A8_UNorm, n, levels))) {
            max_samples = n;
            break;
        }
        if (n == 1) break;
    }
    s.msaa_in_effect = options.msaa_sample_count <= max_samples && options.msaa_sample_count != 1;

    s.device->create_command_queue(CommandListType::Direct, s.direct_queue);
    s.device->create_command_queue(CommandListType::Copy, s.copy_queue);
    create_swap_chain(s);

    s.device->create_descriptor_heap(DescriptorHeapType::Rtv, 3, false, s.rtv_heap);
    s.device->create_descriptor_heap(DescriptorHeapType::Rtv, 12, false, s.layer_rtv_heap);
    s.device->create_descriptor_heap(DescriptorHeapType::Dsv, 1, false, s.dsv_heap);
    s.device->create_descriptor_heap(DescriptorHeapType::Dsv, 8, false, s.layer_dsv_heap);
    s.device->create_descriptor_heap(DescriptorHeapType::CbvSrvUav, kShaderResourceDescriptors, true, s.srv_heap);
    s.rtv_increment = s.device->descriptor_increment(DescriptorHeapType::Rtv);
    s.dsv_increment = s.device->descriptor_increment(DescriptorHeapType::Dsv);
    s.srv_increment = s.device->descriptor_increment(DescriptorHeapType::CbvSrvUav);
    // The chain decides which buffer comes first. s.frame must follow its index, since it selects
    // the allocator, fence value and back buffer of the coming frame.
    if (s.swap_chain) {
        s.frame = int(s.swap_chain->current_back_buffer_index());
        make_back_buffer_views(s);
    }

    for (auto& a : s.allocators) s.device->create_command_allocator(CommandListType::Direct, a);
    s.device->create_command_list(CommandListType::Direct, s.allocators[s.frame].get(), nullptr, s.list);
    // A Direct3D 12 command list is created open. It is closed here because PrepareFrame starts by
    // resetting it, and a list may be reset only when closed; the copy list below is treated the
    // same way.
    s.list->close();
    s.allocator = std::make_unique<MemoryAllocator>(s.device, s.adapter);
    s.device->create_fence(0, s.fence);
    s.device->create_command_allocator(CommandListType::Copy, s.copy_allocator);
    s.device->create_command_list(CommandListType::Copy, s.copy_allocator.get(), nullptr, s.copy_list);
    s.copy_list->close();

    // This allocator works in bytes, not descriptors, hence the factor.
    // UsedShaderResourceDescriptors divides by the same increment to get back to a count.
    s.descriptors = std::make_unique<DescriptorOffsetAllocator>(kShaderResourceDescriptors * s.srv_increment);
    create_texture_pool(s);
    s.layers.sample_count = options.msaa_sample_count ? options.msaa_sample_count : 1;
    create_constant_ring(s);
    s.pipelines_ok = create_pipelines(s);
    if (!s.pipelines_ok)
        Rml::Log::Message(Rml::Log::LT_ERROR, "DirectX-12: could not create the pipeline states.");

    Rml::Mesh quad;
    // Starting at -1 with a size of 2, the quad reaches from -1 to 1 on both axes, which is the
    // whole of clip space. PresentFrame draws it to put the finished picture on an opaque back
    // buffer.
    Rml::MeshUtilities::GenerateQuad(quad, {-1, -1}, {2, 2}, {0, 0, 0, 255});
    s.fullscreen_quad = compile_geometry(s, quad.vertices.data(), quad.vertices.size(), quad.indices.data(),
                                         quad.indices.size());
    s.projection = Rml::Matrix4f::Identity();
    s.transform = s.projection;
}

// The order matters: first the GPU must be finished, then everything placed in pools or heaps is
// released, then the pools and the allocator, and the device last. Without a device nothing else
// was created, so there is nothing to undo.
RenderInterface_DX12::~RenderInterface_DX12() {
    State& s = *s_;
    if (!s.device) return;
    s.wait_for_gpu();
    s.direct_queue->flush();
    // Must come before destroy_texture_pool, because destroy_target returns view slots to the
    // pool's blocks.
    s.destroy_all_targets();
    // The deferred lists of all frames can be emptied at once, as no submitted work is left that
    // could still use their contents.
    for (int f = 0; f < kFrames; ++f) s.free_deferred(f);
    for (auto& list : s.constant_slots)
        for (auto& slot : list) s.upload_free(slot.allocation);
    s.depth_stencil.reset();
    for (auto& p : s.pipelines) p.reset();
    for (auto& r : s.root_signatures) r.reset();
    // Freed while the upload blocks still exist; the two lines below discard them.
    if (s.fullscreen_quad) s.free_geometry_now(s.fullscreen_quad);
    s.upload.blocks.clear();
    s.upload.virtual_blocks.clear();
    destroy_texture_pool(s);
    s.descriptors.reset();
    s.list.reset();
    s.copy_list.reset();
    for (auto& a : s.allocators) a.reset();
    s.fence.reset();
    s.allocator.reset();
    for (auto& b : s.back_buffers) b.reset();
    if (s.composition) {
        // The visual and the target let go of the chain and the tree before any of them is
        // released. Such changes take effect only on commit, and waiting for its completion
        // ensures that the compositor no longer holds the chain when it is destroyed below.
        s.composition_visual->set_content(nullptr);
        s.composition_target->set_root(nullptr);
        s.composition->commit();
        s.composition->wait_for_commit_completion();
    }
    if (s.swap_chain) s.swap_chain->set_surface(nullptr);
    s.composition_visual.reset();
    s.composition_target.reset();
    s.composition.reset();
    s.swap_chain.reset();
    s.direct_queue.reset();
    s.copy_queue.reset();
    s.device.reset();
    Rml::Log::Message(Rml::Log::LT_INFO, "Backend DirectX 12 is destroyed!");
}

bool RenderInterface_DX12::HasDevice() const {
    // Without a swap chain or without its pipelines the renderer cannot draw a frame.
    return s_->device && s_->swap_chain && s_->pipelines_ok;
}

VekMP::Gpu::Device* RenderInterface_DX12::device() const { return s_->device.get(); }
VekMP::Gpu::SwapChain* RenderInterface_DX12::swap_chain() const { return s_->swap_chain.get(); }
// Flushes the direct queue only. Unlike wait_for_gpu it leaves the fence values and the submission
// count alone.
void RenderInterface_DX12::WaitForIdle() {
    if (s_->direct_queue) s_->direct_queue->flush();
}
// Computed from the bytes still free. With an increment of 32 and 320 bytes handed out, the result
// is 10.
int RenderInterface_DX12::UsedShaderResourceDescriptors() const {
    if (!s_->descriptors) return 0;
    return int((kShaderResourceDescriptors * s_->srv_increment - s_->descriptors->free_bytes()) / s_->srv_increment);
}

int RenderInterface_DX12::FreeTextureDescriptors() const {
    return s_->descriptors ? kTextureDescriptors - s_->texture_descriptors : 0;
}

// An image has to fit both limits, so the tighter one decides: with 100 texture and 40 image
// descriptors left the answer is 40, with 25 and 40 it is 25. Before the descriptor allocator
// exists both are 0.
int RenderInterface_DX12::FreeImageDescriptors() const {
    return std::min(FreeTextureDescriptors(), s_->descriptors ? kImageDescriptors - s_->image_descriptors : 0);
}

// Blocks until the direct queue has done everything submitted so far. If nothing was submitted
// since the last wait it returns at once, so repeated calls cost nothing.
void RenderInterface_DX12::State::wait_for_gpu() {
    if (!direct_queue || !fence || submissions_waited == submissions) return;
    submissions_waited = submissions;
    direct_queue->signal(fence.get(), fence_values[frame]);
    fence->set_event_on_completion(fence_values[frame], &fence_event);
    fence_event.wait();
    // The value just signalled is used up. Raising it keeps the next signal for this frame higher,
    // as a wait on a value already reached would return at once.
    ++fence_values[frame];
}

// Ignores empty and unchanged sizes. The layer targets are not touched here: PrepareFrame notices
// the new size and rebuilds them.
void RenderInterface_DX12::ResizeViewport(int width, int height) {
    State& s = *s_;
    if (width < 1 || height < 1 || (width == s.width && height == s.height)) return;
    if (!s.device) return;
    // The back buffers and the depth-stencil buffer are released below, and the GPU may still be
    // using them for the last frame.
    s.wait_for_gpu();
    s.calls.invalidate();
    s.record.presented_valid = false;  // new back buffers: the next frame is drawn whole
    // Each back buffer is marked as differing everywhere, so the first copy into it covers the
    // whole new size.
    for (Rect& stale : s.record.stale) stale = {0, 0, width, height};
    s.depth_stencil.reset();
    s.width = width;
    s.height = height;
    float m[16] = {};
    // Maps pixels with the origin at the top left to clip space, in column-major order: x' =
    // 2x/width - 1 and y' = 1 - 2y/height. At 1920x1080 the point (960, 270) becomes (0, 0.5), and
    // y = 1080 becomes -1.
    m[0] = 2.f / float(width);
    m[5] = -2.f / float(height);
    m[10] = 0.0001f;
    m[12] = -1;
    m[13] = 1;
    m[15] = 1;
    s.projection = Rml::Matrix4f::FromColumnMajor(m);
    s.transform = s.projection;
    if (!s.swap_chain) return;
    // DXGI refuses to resize a chain while references to its buffers are held, so they go first
    // and make_back_buffer_views fetches the new ones.
    for (auto& b : s.back_buffers) b.reset();
    // After the wait no buffer has work pending, and the next index may be any of them. Giving all
    // the current value stops a frame from later signalling an older, lower one.
    for (auto& v : s.fence_values) v = s.fence_values[s.frame];
    const SwapChainDesc d = s.swap_chain->desc();
    // Passing the chain's own format and flags back keeps them unchanged; the tearing flag in
    // particular must not be dropped on a resize.
    if (failed(s.swap_chain->resize_buffers(kFrames, std::uint32_t(width), std::uint32_t(height), d.format, d.flags)))
        Rml::Log::Message(Rml::Log::LT_ERROR, "DirectX-12: could not resize the swap chain.");
    s.frame = int(s.swap_chain->current_back_buffer_index());
    make_back_buffer_views(s);
    create_back_buffer_depth_stencil(s);
}

// Opens a frame: starts the list, sets the state a fresh list lacks and pushes the base layer.
// Does nothing if a frame is already open, so each opened frame needs a PresentFrame before the
// next.
void RenderInterface_DX12::PrepareFrame() {
    State& s = *s_;
    if (!HasDevice() || s.frame_open) return;
    // An allocator may be reset only when the GPU has finished the lists recorded from it.
    // PresentFrame ensures this by waiting on the fence of the buffer it moves to; a frame dropped
    // as unchanged never ran at all.
    s.allocators[s.frame]->reset();
    if (!s.list) return;
    s.list->reset(s.allocators[s.frame].get(), nullptr);
    // Set before the base layer is pushed, because make_target records a clear of a new colour
    // target only while a frame is open.
    s.frame_open = true;
    s.calls.begin(s.width, s.height);
    s.stencil_reference = 0;
    s.scissor.enabled = false;
    SetTransform(nullptr);
    // Targets of the old size are freed at once, not deferred. That works because the size changes
    // only in ResizeViewport, which has waited for the GPU.
    if (s.layers.width != s.width || s.layers.height != s.height) {
        s.layers.width = s.width;
        s.layers.height = s.height;
        s.destroy_all_targets();
    }
    // Only the count goes back to 0. The targets stay in the vector and are used again by this
    // frame's pushes.
    s.layers.layer_count = 0;
    s.layers.failed_pushes = 0;
    const int base = s.push_layer_target();
    if (base >= 0) s.bind_target(s.layers.layers[std::size_t(base)].get(), true);
    s.list->set_descriptor_heaps(s.srv_heap.get());
    s.list->set_viewport({0, 0, float(s.width), float(s.height), 0, 1});
    s.record.limited = false;
    s.list->set_scissor_rect({0, 0, s.width, s.height});
    s.list->set_stencil_ref(0);
    s.current_pipeline = 0;
    s.clip_mask_drawn = false;
    // Comes last, after the fixed setup above; from then on ClearFrame checks whether the frame is
    // being recorded.
    s.begin_record();
}

void RenderInterface_DX12::ClearFrame() {
    State& s = *s_;
    if (!s.frame_open) return;
    // While recording, it is not yet known how much of the picture changed; PresentFrame finds
    // that out. The clear is therefore only noted here, and execute_clear resets the note.
    if (s.record.recording) s.record.clear_pending = true;
    else s.execute_clear();
}

void RenderInterface_DX12::State::execute_clear() {
    record.clear_pending = false;
    Resource* back = back_buffers[frame].get();
    if (!back || (!depth_stencil && !options.transparent)) return;
    // Leaves the back buffer as a render target, the state PresentFrame starts from when it
    // changes it for the copy and finally back to Present. It may run only once per frame, since a
    // second run would name the wrong starting state.
    list->transition(back, ResourceState::Present, ResourceState::RenderTarget);
    // Only the opaque present draws with the back buffer's depth-stencil buffer (made only there).
    if (depth_stencil && !record.limited) list->clear_depth_stencil_view(depth_stencil_view, true, true, 1.f, 0);
    const float transparent[4] = {0, 0, 0, 0}, black[4] = {0, 0, 0, 1};
    const CpuDescriptorHandle rtv = rtv_heap->cpu_start().offset(std::uint64_t(frame) * rtv_increment);
    RenderTarget* top = top_layer();
    // A transparent frame's layer is copied over the back buffer at present.
    if (!options.transparent || !top) list->clear_render_target_view(rtv, options.transparent ? transparent : black);
    // In a limited frame only the changed region is cleared, so that the layer keeps last frame's
    // pixels around it.
    if (top) list->clear_render_target_view(top->view, transparent, record.limited ? &record.region : nullptr);
}

// Ends the frame in one of two ways: if the picture is the same the list is thrown away, otherwise
// the recorded calls are replayed, the base layer goes to the back buffer and the frame is
// submitted. Only the second way moves on to another back buffer.
void RenderInterface_DX12::PresentFrame() {
    State& s = *s_;
    if (!s.frame_open) return;
    const bool recorded = s.record.recording;
    bool unchanged = s.calls.same_as_presented();
    Rect region{0, 0, s.width, s.height};
    bool limited = false;
    if (recorded && !unchanged) {
        limited = s.frame_region(region);
        unchanged = limited && rect_empty(region) && rect_empty(s.record.moved);  // none that draws differs
    }
    if (unchanged) {
        // The surface still shows this picture: the recorded list is dropped unrun.
        s.list->close();
        s.frame_open = false;
        if (s.layers.layer_count > 0) --s.layers.layer_count;
        // The dropped list never reaches the GPU, so its constant slots can be used again straight
        // away. The fence value and s.frame also stay, and the next frame reuses this allocator.
        s.constant_counter[s.frame] = 0;
        if (recorded) {
            s.calls.mark_presented();
            s.calls.creations_at_present = s.calls.creations;
            s.end_record(true);
        }
        return;
    }
    if (recorded) s.replay(region, limited);
    // What differs from the last picture: what was drawn, and a scrolled box's moved picture.
    if (limited) region = rect_union(region, s.record.moved);
    s.calls.mark_presented();
    Resource* back = s.back_buffers[s.frame].get();
    RenderTarget* top = s.top_layer();
    RenderTarget* primary = s.options.transparent ? nullptr : s.postprocess(0);
    const CpuDescriptorHandle rtv = s.rtv_heap->cpu_start().offset(std::uint64_t(s.frame) * s.rtv_increment);
    // Where this back buffer differs from the base layer: what changed since it was last presented.
    const Rect copy = rect_union(s.record.stale[s.frame], region);
    for (int f = 0; f < kFrames; ++f) s.record.stale[f] = f == s.frame ? Rect{} : rect_union(s.record.stale[f], region);
    if (top && back && s.options.transparent) {
        // The back buffer holds nothing but its transparent clear, and its stencil passes: blending
        // the layer over it gives the layer itself, so it is copied (or resolved) in one step.
        Resource* layer = top->texture.resource.get();
        // A multisampled layer cannot be copied to a single-sample buffer, so it is resolved. The
        // resolve covers the whole surface even in a limited frame, which includes the stale part.
        const bool resolve = s.msaa_in_effect;
        s.list->transition(layer, ResourceState::RenderTarget,
                           resolve ? ResourceState::ResolveSource : ResourceState::CopySource);
        s.list->transition(back, ResourceState::RenderTarget, resolve ? ResourceState::ResolveDest : ResourceState::CopyDest);
        if (resolve) {
            s.list->resolve_subresource(back, layer, Format::R8G8B8A8_UNorm);
        } else if (limited) {
            const TextureCopyLocation dst{back, false, {}}, src{layer, false, {}};
            // A box's right, bottom and back are exclusive, so a depth range of 0 to 1 selects the
            // single slice of a 2D texture. Source and destination use the same corner, as both
            // have the window's size.
            const Box box{std::uint32_t(copy.left), std::uint32_t(copy.top), 0, std::uint32_t(copy.right),
                          std::uint32_t(copy.bottom), 1};
            s.list->copy_texture_region(dst, box.left, box.top, src, &box);
        } else {
            s.list->copy_resource(back, layer);
        }
        s.list->transition(layer, resolve ? ResourceState::ResolveSource : ResourceState::CopySource,
                           ResourceState::RenderTarget);
        s.list->transition(back, resolve ? ResourceState::ResolveDest : ResourceState::CopyDest,
                           ResourceState::RenderTarget);
    } else if (top && primary && back && s.depth_stencil) {
        // The layer first goes to the single-sample postprocess target 0, which the quad's shader
        // can read. The layer returns to the render target state and the copy becomes a shader
        // resource until the quad is drawn.
        if (s.msaa_in_effect) {
            s.list->transition(top->texture.resource.get(), ResourceState::RenderTarget, ResourceState::ResolveSource);
            s.list->transition(primary->texture.resource.get(), ResourceState::RenderTarget, ResourceState::ResolveDest);
            s.list->resolve_subresource(primary->texture.resource.get(), top->texture.resource.get(),
                                        Format::R8G8B8A8_UNorm);
            s.list->transition(top->texture.resource.get(), ResourceState::ResolveSource, ResourceState::RenderTarget);
            s.list->transition(primary->texture.resource.get(), ResourceState::ResolveDest,
                               ResourceState::PixelShaderResource);
        } else {
            s.list->transition(top->texture.resource.get(), ResourceState::RenderTarget, ResourceState::CopySource);
            s.list->transition(primary->texture.resource.get(), ResourceState::RenderTarget, ResourceState::CopyDest);
            s.list->copy_resource(primary->texture.resource.get(), top->texture.resource.get());
            s.list->transition(top->texture.resource.get(), ResourceState::CopySource, ResourceState::RenderTarget);
            s.list->transition(primary->texture.resource.get(), ResourceState::CopyDest,
                               ResourceState::PixelShaderResource);
        }
        s.list->set_render_targets(rtv, &s.depth_stencil_view);
        s.list->set_viewport({0, 0, float(s.width), float(s.height), 0, 1});
        s.list->set_scissor_rect({0, 0, s.width, s.height});
        // The back buffer's stencil was cleared to 0: compare against 0, whatever the clip mask left.
        s.list->set_stencil_ref(0);
        // Must precede the descriptor table: select_pipeline sets the root signature, and changing
        // that discards tables bound before it.
        s.select_pipeline(12);
        s.list->set_graphics_root_descriptor_table(0, s.srv_gpu(primary->texture.srv_offset));
        // kTextureKeepPipeline stands in for a texture here, so that the draw uses the pipeline
        // and table set just above.
        RenderGeometry(reinterpret_cast<Rml::CompiledGeometryHandle>(s.fullscreen_quad), {0, 0}, kTextureKeepPipeline);
        s.list->transition(primary->texture.resource.get(), ResourceState::PixelShaderResource,
                           ResourceState::RenderTarget);
    }
    // Takes off the base layer that PrepareFrame pushed.
    if (s.layers.layer_count > 0) --s.layers.layer_count;
    if (back) s.list->transition(back, ResourceState::RenderTarget, ResourceState::Present);
    s.list->close();
    s.frame_open = false;
    s.calls.creations_at_present = s.calls.creations;  // with the targets this frame made
    GraphicsCommandList* lists[] = {s.list.get()};
    s.direct_queue->execute_command_lists(lists, 1);
    ++s.submissions;
    // DXGI accepts the tearing flag only with a sync interval of 0, so it is left out when vsync
    // is on.
    const std::uint32_t flags = (s.tearing_supported && !s.options.vsync) ? kPresentAllowTearing : 0;
    PresentParameters dirty;
    if (limited) {
        dirty.dirty_rects_count = 1;
        // Points to the local variable, which must therefore stay alive and unchanged until
        // present1 returns.
        dirty.dirty_rects = &region;
    }
    s.swap_chain->present1(s.options.vsync ? 1 : 0, flags, dirty);
    // Has to be stored before s.frame moves on to the next buffer below.
    s.record.presented_buffer = s.frame;
    s.end_record(recorded);
    const std::uint64_t signalled = s.fence_values[s.frame];
    // Signalled after the present, so reaching this value means that the frame's list is finished.
    s.direct_queue->signal(s.fence.get(), signalled);
    s.constant_counter[s.frame] = 0;
    s.frame = int(s.swap_chain->current_back_buffer_index());
    // Waits only if the next buffer's own last frame is still running. Say this frame signalled 7
    // and the next buffer holds 5: with the fence at 4 it waits, with 5 or 6 it goes on. That
    // buffer then gets 8, so values keep rising across buffers.
    if (s.fence->completed_value() < s.fence_values[s.frame]) {
        s.fence->set_event_on_completion(s.fence_values[s.frame], &s.fence_event);
        s.fence_event.wait();
    }
    // Everything released while this back buffer was last in use is now finished on the GPU.
    s.free_deferred(s.frame);
    s.fence_values[s.frame] = signalled + 1;
}

// ---- layer targets ----

RenderTarget* RenderInterface_DX12::State::make_target(bool depth, bool post, int index) {
    auto t = std::make_unique<RenderTarget>();
    t->depth_stencil = depth;
    t->width = layers.width;
    t->height = layers.height;
    t->index = index;
    // A postprocess target always has one sample, since it receives resolves. Layers and their
    // shared depth-stencil buffer need equal sample counts, as they are bound together.
    const std::uint32_t samples = post ? 1 : layers.sample_count;
    TextureRecord* tex = create_texture(nullptr, layers.width, layers.height, true, samples, depth);
    if (!tex) return nullptr;
    // The record's contents move into the target and the emptied shell is deleted. Freeing goes
    // the other way: free_texture_now takes a heap record, so the contents are moved into a new
    // one, here on failure and in destroy_target.
    t->texture = std::move(*tex);
    delete tex;
    VirtualBlock* block = depth ? textures.dsv_block.get() : textures.rtv_block.get();
    const std::uint32_t inc = depth ? dsv_increment : rtv_increment;
    std::uint64_t offset = 0;
    if (!block || failed(block->allocate(inc, 1, t->view_slot, offset))) {
        Rml::Log::Message(Rml::Log::LT_ERROR, "DirectX-12: no free %s slot for a layer target.", depth ? "DSV" : "RTV");
        free_texture_now(new TextureRecord(std::move(t->texture)));
        return nullptr;
    }
    if (depth) {
        t->view = layer_dsv_heap->cpu_start().offset(offset);
        device->create_depth_stencil_view(t->texture.resource.get(), Format::D24_UNorm_S8_UInt, t->view);
    } else {
        t->view = layer_rtv_heap->cpu_start().offset(offset);
        device->create_render_target_view(t->texture.resource.get(), Format::R8G8B8A8_UNorm, t->view);
        // New texture memory has undefined contents, so a colour target starts out transparent.
        // Outside a frame the list is closed and cannot take the clear.
        if (frame_open) {
            const float zero[4] = {0, 0, 0, 0};
            list->clear_render_target_view(t->view, zero);
        }
    }
    ++calls.creations;
    RenderTarget* raw = t.get();
    if (depth) {
        layers.shared_depth_stencil = std::move(t);
    } else if (post) {
        layers.postprocess[std::size_t(index)] = std::move(t);
    } else {
        // All layers point to the same depth-stencil target without owning it, so it must exist
        // before the first layer is made and outlive the last. push_layer_target and
        // destroy_all_targets keep that order.
        raw->shared_depth_stencil = layers.shared_depth_stencil.get();
        layers.layers.push_back(std::move(t));
    }
    return raw;
}

// Frees the view slot and the texture immediately, so the GPU must be done with the target. The
// pointer is null afterwards, which makes a second call harmless.
void RenderInterface_DX12::State::destroy_target(std::unique_ptr<RenderTarget>& t) {
    if (!t) return;
    VirtualBlock* block = t->depth_stencil ? textures.dsv_block.get() : textures.rtv_block.get();
    if (block) block->free(t->view_slot);
    free_texture_now(new TextureRecord(std::move(t->texture)));
    t.reset();
}

void RenderInterface_DX12::State::destroy_all_targets() {
    for (auto& l : layers.layers) destroy_target(l);
    layers.layers.clear();
    // The postprocess entries stay in place as null pointers, and postprocess makes each again
    // when it is next asked for.
    for (auto& p : layers.postprocess) destroy_target(p);
    destroy_target(layers.shared_depth_stencil);
}

// Returns the new layer's index, or -1 with the count unchanged when the limit is reached or
// creation fails. With three targets kept and two in use, it returns 2 without creating anything;
// the push after that makes a fourth.
int RenderInterface_DX12::State::push_layer_target() {
    if (layers.layer_count >= int(layers.layers.size())) {
        if (int(layers.layers.size()) >= kMaxLayerTargets) return -1;
        if (!layers.shared_depth_stencil && !make_target(true, false, 0)) return -1;
        if (!make_target(false, false, int(layers.layers.size()))) return -1;
    }
    return layers.layer_count++;
}

// Made on first use and then kept until the targets are destroyed. Null means that creation
// failed, and the next call tries again. The index n is not checked.
RenderTarget* RenderInterface_DX12::State::postprocess(int n) {
    auto& t = layers.postprocess[std::size_t(n)];
    if (!t) make_target(false, true, n);
    return t.get();
}

// Null when no layer is pushed, as happens when the base layer could not be made; callers must
// test for it.
RenderTarget* RenderInterface_DX12::State::top_layer() {
    if (layers.layer_count <= 0 || layers.layer_count > int(layers.layers.size())) return nullptr;
    return layers.layers[std::size_t(layers.layer_count - 1)].get();
}

void RenderInterface_DX12::State::bind_target(RenderTarget* t, bool with_depth_stencil) {
    if (!t) return;
    // Postprocess targets have no shared depth-stencil buffer, so they are bound without one even
    // when it is asked for.
    if (with_depth_stencil && t->shared_depth_stencil)
        list->set_render_targets(t->view, &t->shared_depth_stencil->view);
    else
        list->set_render_targets(t->view, nullptr);
}

void RenderInterface_DX12::State::transition(RenderTarget* t, ResourceState before, ResourceState after) {
    if (t) list->transition(t->texture.resource.get(), before, after);
}

// Pipelines are numbered from 1 to kPipelineCount, and 0 stands for none. The number is remembered
// even when there is nothing to bind, and in that case the list keeps its previous pipeline.
void RenderInterface_DX12::State::select_pipeline(int n) {
    current_pipeline = n;
    if (n <= 0 || n > kPipelineCount || !pipelines[n]) return;
    list->set_pipeline_state(pipelines[n].get());
    list->set_graphics_root_signature(root_signatures[n].get());
    list->set_descriptor_heaps(srv_heap.get());
}

// The offset is in bytes from the heap start. The same offset gives both handles of a descriptor:
// this one for binding tables on a list, and srv_cpu's for access from the CPU.
VekMP::Gpu::GpuDescriptorHandle RenderInterface_DX12::State::srv_gpu(std::uint32_t offset) const {
    return srv_heap->gpu_start().offset(offset);
}
VekMP::Gpu::CpuDescriptorHandle RenderInterface_DX12::State::srv_cpu(std::uint32_t offset) const {
    return srv_heap->cpu_start().offset(offset);
}
