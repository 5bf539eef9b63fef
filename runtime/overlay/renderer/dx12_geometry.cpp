// Upload memory, geometry, per-draw constants, transforms, scissor and the stencil clip mask.

#include <algorithm>
#include <bit>
#include <cstring>

#include "runtime/overlay/renderer/dx12_state.hpp"

using namespace VekMP::Gpu;
using namespace VekMP::Render;

namespace VekMP::Render {

namespace {
// Sub-allocates geometry and constants from mapped upload blocks and turns draw, transform,
// scissor and clip-mask calls into command-list work. A mesh is copied into upload memory once,
// kept as a GeometryRecord, and freed through a per-frame deferred list. The public calls first
// note themselves in the frame's calls; while recording they only store a FrameOp, otherwise they
// act on State and the list at once. A draw chooses its pipeline from the texture argument and the
// clip-mask state, writes transform and translation into a fresh constant slot, then binds and
// draws.
bool create_upload_block(RenderInterface_DX12::State& s, std::uint64_t size) {
    UploadBufferPool::Block block;
    if (failed(s.allocator->create_resource(HeapType::Upload, ResourceDesc::buffer(size), ResourceState::GenericRead,
                                            nullptr, block.memory)))
        return false;
    // The block stays mapped: upload_cpu adds offsets to this pointer, and the constant slots keep
    // pointers into it.
    block.mapped = block.memory->resource()->map();
    s.upload.blocks.push_back(std::move(block));
    // blocks and virtual_blocks run in parallel: BufferAllocation::block indexes both, so they
    // must grow together and in the same order.
    s.upload.virtual_blocks.push_back(std::make_unique<VirtualBlock>(size));
    return true;
}
}  // namespace

namespace {

// Folds the data eight bytes at a time into a 64-bit hash. Equal vertices and indices give equal
// hashes, but equal hashes do not prove equal data.
std::uint64_t content_hash(const Rml::Vertex* v, std::size_t nv, const int* idx, std::size_t ni) {
    // Both counts go into the seed, so moving bytes from one array to the other changes the start
    // value. Four vertices and six indices contribute 0x0000000400000006.
    std::uint64_t h = 0x243f6a8885a308d3ull ^ (std::uint64_t(nv) << 32 | ni);
    const auto eat = [&h](const void* data, std::size_t bytes) {
        const auto* p = static_cast<const unsigned char*>(data);
        std::size_t i = 0;
        for (; i + 8 <= bytes; i += 8) {
            std::uint64_t w;
            std::memcpy(&w, p + i, 8);
            h = (h ^ w) * 0x9fb21c651e98df25ull;
            h ^= h >> 29;
        }
        // The zero to seven bytes left over are padded with zeros. Three 20-byte vertices are 60
        // bytes: seven whole words and a tail of four. The length is mixed in too, so the padding
        // cannot pass for real zero bytes.
        std::uint64_t w = 0;
        std::memcpy(&w, p + i, bytes - i);
        h = (h ^ w ^ bytes) * 0x9fb21c651e98df25ull;
        h ^= h >> 32;
    };
    if (nv) eat(v, nv * sizeof(Rml::Vertex));
    if (ni) eat(idx, ni * sizeof(int));
    return h;
}

// Four vertices of one colour on the corners of their bounds, drawn as the two halves of the
// rectangle on either side of one diagonal.
bool solid_quad(const GeometryRecord& g, const Rml::Vertex* v, const int* idx) {
    // indices_valid has to be settled before this call, because the indices are used below to read
    // corner_of without another range check.
    if (g.vertex_count != 4 || g.index_count != 6 || !g.indices_valid) return false;
    // Strict comparisons turn away quads without area, and bounds that are NaN.
    if (!(g.min_x < g.max_x && g.min_y < g.max_y)) return false;
    int corner_of[4];
    unsigned corners = 0;
    for (int i = 0; i < 4; ++i) {
        const Rml::Vertex& x = v[i];
        if (std::memcmp(&x.colour, &v[0].colour, sizeof x.colour) != 0) return false;
        // Exact float comparison works here because the bounds were copied from these same
        // positions, not computed.
        const bool right = x.position.x == g.max_x, bottom = x.position.y == g.max_y;
        if ((!right && x.position.x != g.min_x) || (!bottom && x.position.y != g.min_y)) return false;
        // Bit 0 means right and bit 1 means bottom: 0 is top left, 1 top right, 2 bottom left, 3
        // bottom right.
        corner_of[i] = int(right) | int(bottom) << 1;
        corners |= 1u << corner_of[i];
    }
    // 15 has all four corner bits set; two vertices on the same corner would leave one clear.
    if (corners != 15) return false;
    // Each triangle leaves out one corner; the two left out must be opposite (0 and 3, or 1 and 2).
    int missing[2];
    // With vertices at top left, top right, bottom right, bottom left and indices 0 1 2, 0 2 3,
    // the triangles use corners 0 1 3 and 0 3 2. They leave out 2 and 1, and 2 ^ 1 is 3, so the
    // quad passes.
    for (int t = 0; t < 2; ++t) {
        unsigned used = 0;
        for (int k = 0; k < 3; ++k) used |= 1u << corner_of[idx[t * 3 + k]];
        // Fewer than three distinct corners means a triangle that has collapsed to a line or a
        // point.
        if (std::popcount(used) != 3) return false;
        missing[t] = std::countr_zero(~used & 15u);
    }
    return (missing[0] ^ missing[1]) == 3;
}

}  // namespace

// Returns a new record even when the upload fails; its block is then negative and the draw calls
// skip it. The bytes are not added to geometry_bytes here: CompileGeometry does that, while the
// temporary quads of the layer passes stay uncounted.
GeometryRecord* compile_geometry(RenderInterface_DX12::State& s, const Rml::Vertex* v, std::size_t nv, const int* idx,
                                 std::size_t ni) {
    auto* g = new GeometryRecord;
    ++s.calls.creations;
    g->vertex_count = std::uint32_t(nv);
    g->index_count = std::uint32_t(ni);
    if (nv) {
        g->vertices = s.upload_allocate(nv * sizeof(Rml::Vertex), 0);
        if (g->vertices.block >= 0) std::memcpy(s.upload_cpu(g->vertices), v, nv * sizeof(Rml::Vertex));
    }
    if (ni) {
        g->indices = s.upload_allocate(ni * 4, 0);
        if (g->indices.block >= 0) std::memcpy(s.upload_cpu(g->indices), idx, ni * 4);
    }
    g->frame = s.frame;
    g->serial = ++s.next_serial;
    for (std::size_t i = 0; i < ni; ++i)
        if (idx[i] < 0 || std::size_t(idx[i]) >= nv) g->indices_valid = false;
    // Bounds start from the first vertex, so they need at least one; an empty mesh keeps the
    // record's defaults.
    if (nv) {
        g->min_x = g->max_x = v[0].position.x;
        g->min_y = g->max_y = v[0].position.y;
        for (std::size_t i = 1; i < nv; ++i) {
            g->min_x = std::min(g->min_x, v[i].position.x);
            g->max_x = std::max(g->max_x, v[i].position.x);
            g->min_y = std::min(g->min_y, v[i].position.y);
            g->max_y = std::max(g->max_y, v[i].position.y);
        }
    }
    g->content = content_hash(v, nv, idx, ni);
    // Must come last: solid_quad reads the counts, the bounds and indices_valid set above.
    g->solid = solid_quad(*g, v, idx);
    return g;
}

// Fills each frame's list with 512 slots up front. A slot whose allocation failed stays in the
// list, and acquire_constant_slot tries it again when its turn comes.
void create_constant_ring(RenderInterface_DX12::State& s) {
    for (auto& list : s.constant_slots) {
        list.resize(512);
        for (auto& slot : list) {
            // Direct3D 12 needs constant buffer addresses on 256-byte boundaries.
            slot.allocation = s.upload_allocate(kConstantSlotBytes, 256);
            slot.mapped = s.upload_cpu(slot.allocation);
            slot.gpu_address = s.upload_gpu(slot.allocation);
        }
    }
}

}  // namespace VekMP::Render

// Looks for room in the existing blocks first and adds a block when none fits. Failure, a zero
// size or a missing allocator gives back a default BufferAllocation, which callers recognise by
// its negative block.
BufferAllocation RenderInterface_DX12::State::upload_allocate(std::uint64_t size, std::uint64_t alignment) {
    BufferAllocation out;
    if (!allocator || size == 0) return out;
    // Rounds up to a multiple of the alignment: 300 bytes at 256 become (300 + 255) / 256 * 256 =
    // 512.
    if (alignment) size = (size + alignment - 1) / alignment * alignment;
    // Runs after the rounding, and keeps the zero that geometry passes from reaching the block
    // allocator.
    if (alignment == 0 || (alignment & 1 && alignment != 1)) alignment = 1;
    auto try_block = [&](std::size_t b) {
        std::uint64_t offset = 0;
        VirtualAllocation handle;
        // out is written only after success, so a failed attempt leaves it in its empty state for
        // the next block or the caller.
        if (failed(upload.virtual_blocks[b]->allocate(size, alignment, handle, offset))) return false;
        out.block = int(b);
        out.offset = offset;
        out.size = size;
        out.handle = handle;
        return true;
    };
    auto grow = [&]() {
        // The larger size is kept, so blocks added later are at least this big as well.
        if (size > upload.block_size) upload.block_size = size;
        return create_upload_block(*this, upload.block_size);
    };
    int tries = 0;
    for (std::size_t b = 0; b < upload.virtual_blocks.size(); ++b) {
        // A cheap filter only: the free bytes may be scattered, so try_block can still fail on a
        // block that passes.
        if (upload.virtual_blocks[b]->free_bytes() < size) continue;
        if (try_block(b)) return out;
        if (++tries >= 15) return out;
    }
    // The new block was appended to both lists, so it is the last index.
    if (grow() && try_block(upload.virtual_blocks.size() - 1)) return out;
    return out;
}

// Clearing the allocation makes a second call on it do nothing. The range goes back to its block
// at once, so the GPU must be done with it.
void RenderInterface_DX12::State::upload_free(BufferAllocation& a) {
    if (a.block >= 0 && std::size_t(a.block) < upload.virtual_blocks.size())
        upload.virtual_blocks[std::size_t(a.block)]->free(a.handle);
    a = BufferAllocation{};
}

// Null stands for a failed allocation; callers test the block or the pointer before they write.
std::byte* RenderInterface_DX12::State::upload_cpu(const BufferAllocation& a) const {
    if (a.block < 0) return nullptr;
    return upload.blocks[std::size_t(a.block)].mapped + a.offset;
}

std::uint64_t RenderInterface_DX12::State::upload_gpu(const BufferAllocation& a) const {
    if (a.block < 0) return 0;
    return upload.blocks[std::size_t(a.block)].memory->resource()->gpu_virtual_address() + a.offset;
}

// Hands out the next unused slot of frame f, so draws of one frame do not overwrite each other's
// constants. Returns null when the slot has no mapped memory.
const ConstantBufferSlot* RenderInterface_DX12::State::acquire_constant_slot(int f) {
    auto& list = constant_slots[f];
    if (constant_counter[f] >= list.size())
        for (auto& l : constant_slots) l.emplace_back();
    ConstantBufferSlot& slot = list[constant_counter[f]];
    if (slot.allocation.block < 0) {
        slot.allocation = upload_allocate(kConstantSlotBytes, 256);
        slot.mapped = upload_cpu(slot.allocation);
        slot.gpu_address = upload_gpu(slot.allocation);
    }
    // Advances even when the slot turns out unusable, so the next call tries another one.
    ++constant_counter[f];
    return slot.mapped ? &slot : nullptr;
}

// Gives back exactly the bytes CompileGeometry counted. Call it only when no GPU work can still
// read the buffers.
void RenderInterface_DX12::State::free_geometry_now(GeometryRecord* g) {
    geometry_bytes -= g->counted_bytes;
    upload_free(g->vertices);
    upload_free(g->indices);
    delete g;
}

// The GPU must have finished frame f before this runs, since everything released during that frame
// is destroyed here.
void RenderInterface_DX12::State::free_deferred(int f) {
    for (GeometryRecord* g : deferred_geometry[f]) free_geometry_now(g);
    deferred_geometry[f].clear();
    for (TextureRecord* t : deferred_textures[f]) free_texture_now(t);
    deferred_textures[f].clear();
}

Rml::CompiledGeometryHandle RenderInterface_DX12::CompileGeometry(Rml::Span<const Rml::Vertex> vertices,
                                                                  Rml::Span<const int> indices) {
    State& s = *s_;
    const std::uint64_t bytes = vertices.size() * sizeof(Rml::Vertex) + indices.size() * sizeof(int);
    // Checked before anything is allocated, so a refused mesh costs no upload memory and adds
    // nothing to geometry_bytes.
    if (s.geometry_bytes + bytes > kMaxGeometryBytes) {
        // A record without memory: its draws are skipped, its release is the usual one.
        Rml::Log::Message(Rml::Log::LT_WARNING,
                          "VekMP: geometry of %zu bytes refused: %llu bytes of geometry in use (at most %llu).",
                          std::size_t(bytes), static_cast<unsigned long long>(s.geometry_bytes),
                          static_cast<unsigned long long>(kMaxGeometryBytes));
        auto* g = new GeometryRecord;
        g->serial = ++s.next_serial;
        return reinterpret_cast<Rml::CompiledGeometryHandle>(g);
    }
    GeometryRecord* g = compile_geometry(s, vertices.data(), vertices.size(), indices.data(), indices.size());
    // Stored per record so that the release subtracts the same amount. It is counted even if the
    // upload failed.
    g->counted_bytes = bytes;
    s.geometry_bytes += bytes;
    return reinterpret_cast<Rml::CompiledGeometryHandle>(g);
}

void RenderInterface_DX12::ReleaseGeometry(Rml::CompiledGeometryHandle handle) {
    auto* g = reinterpret_cast<GeometryRecord*>(handle);
    if (!g) return;
    // With no device there is no GPU work to wait for, so the record goes at once instead of
    // through the deferred list.
    if (!s_->device) {
        s_->geometry_bytes -= g->counted_bytes;
        delete g;
        return;
    }
    // Freed once the GPU finished every frame that may have drawn it (see PresentFrame).
    s_->deferred_geometry[s_->frame].push_back(g);
}

// A texture of 0 means an untextured draw. kTextureBound draws textured with the descriptor the
// caller has already bound, and kTextureKeepPipeline leaves pipeline, constants and bindings to
// the caller.
void RenderInterface_DX12::RenderGeometry(Rml::CompiledGeometryHandle handle, Rml::Vector2f translation,
                                          Rml::TextureHandle texture) {
    State& s = *s_;
    auto* g = reinterpret_cast<GeometryRecord*>(handle);
    if (!g || !s.frame_open) return;
    s.calls.add(FrameCalls::Geometry, handle, texture);
    s.calls.add_floats(&translation.x, 2);
    if (s.record.recording) {
        FrameOp op;
        op.kind = FrameOp::Geometry;
        op.a = handle;
        op.b = texture;
        op.translation = translation;
        s.record_op(op);
        return;
    }
    // Without its vertices or indices a draw would read another geometry's buffers.
    if (g->vertices.block < 0 || g->indices.block < 0) return;
    int pipeline = s.current_pipeline;
    if (texture == kTextureKeepPipeline) {
    } else if (texture != 0) {
        // Textured draws use 9 without a clip mask, 8 once a mask has been drawn, and 7 when
        // clipping is on but no mask exists yet.
        pipeline = !s.clip_mask_enabled ? 9 : (s.clip_mask_drawn ? 8 : 7);
    } else if (s.clip_mask_operation == -1) {
        // The same three cases for untextured draws: 6, 2 and 1.
        pipeline = !s.clip_mask_enabled ? 6 : (s.clip_mask_drawn ? 2 : 1);
    } else if (s.clip_mask_enabled) {
        // RenderToClipMask sets the operation around its own draw, which selects the mask-writing
        // pipelines 3, 4 and 5 for operations 0, 1 and 2.
        pipeline = s.clip_mask_operation == 0 ? 3 : (s.clip_mask_operation == 1 ? 4 : 5);
    }
    if (pipeline <= 0 || pipeline > kPipelineCount || !s.pipelines[pipeline]) return;
    // With kTextureKeepPipeline both tests are false, so the root bindings made by the caller
    // survive until the draw.
    if (pipeline != s.current_pipeline || texture != kTextureKeepPipeline) s.select_pipeline(pipeline);

    const ConstantBufferSlot* slot = g->slot;
    int roots[3] = {g->root[0], g->root[1], g->root[2]};
    if (texture != kTextureKeepPipeline) {
        // A record normally has no slot of its own; it gets a fresh one, bound at root 0 only.
        // draw_screen_quad lends a slot and root numbers for one draw.
        if (!slot) {
            slot = s.acquire_constant_slot(s.frame);
            roots[0] = 0;
            roots[1] = roots[2] = -1;
        }
        if (!slot) return;
        // Slot layout: the matrix in bytes 0 to 63, the translation in bytes 64 to 71.
        std::memcpy(slot->mapped, s.transform.data(), 64);
        const float t[2] = {translation.x, translation.y};
        std::memcpy(slot->mapped + 64, t, 8);
        if (texture != 0 && texture != kTextureBound) {
            auto* tex = reinterpret_cast<TextureRecord*>(texture);
            // A texture without a descriptor has nothing to bind, so the draw is dropped.
            if (tex->srv_offset == kNoDescriptor) return;
            s.list->set_graphics_root_descriptor_table(1, s.srv_gpu(tex->srv_offset));
        }
    }
    // The list may still hold an older rectangle, so full size is set again; set_list_scissor
    // still cuts it to a limited record's region.
    if (!s.scissor.enabled) s.set_list_scissor({0, 0, s.width, s.height});
    if (slot)
        for (int r : roots)
            if (r >= 0) s.list->set_graphics_root_cbv(std::uint32_t(r), slot->gpu_address);
    s.list->set_primitive_topology(PrimitiveTopology::TriangleList);
    // 20 is the vertex stride in bytes and has to match the size of Rml::Vertex.
    const VertexBufferView vb{s.upload_gpu(g->vertices), std::uint32_t(g->vertices.size), 20};
    const IndexBufferView ib{s.upload_gpu(g->indices), std::uint32_t(g->indices.size), Format::R32_UInt};
    s.list->set_vertex_buffer(&vb);
    s.list->set_index_buffer(&ib);
    s.list->draw_indexed_instanced(g->index_count, 1, 0, 0, 0);
}

void RenderInterface_DX12::SetTransform(const Rml::Matrix4f* m) {
    s_->calls.add(FrameCalls::Transform, m != nullptr);
    if (m) s_->calls.add_floats(m->data(), 16);
    if (s_->record.recording) {
        FrameOp op;
        op.kind = FrameOp::Transform;
        op.value = m != nullptr;
        if (m) op.matrix = *m;
        s_->record_op(op);
        return;
    }
    // The projection is multiplied in here once, so draws copy a finished matrix. A null pointer
    // returns to the plain projection.
    s_->transform = m ? s_->projection * *m : s_->projection;
}

bool VekMP::Render::update_scissor(ScissorState& scissor, Rml::Rectanglei r, bool flipped, int width, int height,
                                   Gpu::Rect& rect) {
    // Turns a requested region into a list rectangle and updates the scissor state. Returns true
    // when rect was written and the list must take it.
    const bool valid = r.Left() <= r.Right() && r.Top() <= r.Bottom();
    const bool was_valid = scissor.region.Valid();
    // Switching off clears enabled but leaves region at its last rectangle.
    if (valid != was_valid && !valid) {
        scissor.enabled = false;
        rect = {0, 0, width, height};
        return true;
    }
    if (!valid && !was_valid) {
        scissor.region = r;
        return false;
    }
    int left = r.Left(), right = r.Right(), top = r.Top(), bottom = r.Bottom();
    // Flipped input counts rows from the bottom: with height 100, rows 10 to 30 become 70 to 90
    // from the top.
    if (flipped) {
        const int t = height - bottom, b = height - top;
        top = t;
        bottom = b;
    }
    // Clamping follows the flip, so rect stays inside the target, while region below keeps the
    // unclamped values, top-down.
    left = std::clamp(left, 0, width);
    right = std::clamp(right, 0, width);
    top = std::clamp(top, 0, height);
    bottom = std::clamp(bottom, 0, height);
    rect = {left, top, right, bottom};
    scissor.rect = rect;
    scissor.enabled = true;
    scissor.region = Rml::Rectanglei({r.Left(), flipped ? height - r.Bottom() : r.Top()},
                                     {r.Right(), flipped ? height - r.Top() : r.Bottom()});
    return true;
}

void RenderInterface_DX12::State::set_scissor(Rml::Rectanglei r, bool flipped) {
    flush_record();  // a direct change of the list's state: the record runs first
    Rect rect;
    // update_scissor runs first in the condition, so the state changes even with no open frame;
    // only the list call is left out.
    if (update_scissor(scissor, r, flipped, width, height, rect) && list && frame_open) set_list_scissor(rect);
}

// The scissor as a rectangle inside the target. Right and bottom are clamped to at least left and
// top, so its size is never negative.
Rect RenderInterface_DX12::State::layer_window() const {
    if (!scissor.enabled) return {0, 0, width, height};
    const Rect& r = scissor.rect;
    const int left = std::clamp(r.left, 0, width), top = std::clamp(r.top, 0, height);
    return {left, top, std::clamp(r.right, left, width), std::clamp(r.bottom, top, height)};
}

void RenderInterface_DX12::State::set_list_scissor(const Rect& rect) {
    // A limited record may touch only its own region, so each rectangle passed through here is cut
    // to it.
    list->set_scissor_rect(record.limited ? rect_intersection(rect, record.region) : rect);
}

void RenderInterface_DX12::EnableScissorRegion(bool enable) {
    s_->calls.add(FrameCalls::Scissor, enable);
    if (s_->record.recording) {
        FrameOp op;
        op.kind = FrameOp::EnableScissor;
        op.value = enable;
        s_->record_op(op);
        return;
    }
    // Enabling alone changes nothing here; the scissor comes on when SetScissorRegion supplies a
    // rectangle.
    if (!enable) s_->set_scissor(Rml::Rectanglei::MakeInvalid(), false);
}

void RenderInterface_DX12::SetScissorRegion(Rml::Rectanglei region) {
    // The 2 keeps this entry apart from EnableScissorRegion's 0 and 1. Casting to 32 bits first
    // stops a negative bottom from spreading its sign into the half that holds right.
    s_->calls.add(FrameCalls::Scissor, 2, std::uint32_t(region.Left()), std::uint32_t(region.Top()),
                  std::uint64_t(std::uint32_t(region.Right())) << 32 | std::uint32_t(region.Bottom()));
    if (s_->record.recording) {
        FrameOp op;
        op.kind = FrameOp::SetScissor;
        op.region = region;
        s_->record_op(op);
        return;
    }
    s_->set_scissor(region, false);
}

void RenderInterface_DX12::EnableClipMask(bool enable) {
    State& s = *s_;
    s.calls.add(FrameCalls::ClipMaskEnable, enable);
    if (s.record.recording) {
        FrameOp op;
        op.kind = FrameOp::EnableClip;
        op.value = enable;
        s.record_op(op);
        return;
    }
    s.clip_mask_enabled = enable;
    // Pipeline choice reads clip_mask_enabled at the next draw, but the stencil reference lives in
    // the list and has to be set now.
    if (s.frame_open) s.list->set_stencil_ref(enable ? s.stencil_reference : 0);
}

void RenderInterface_DX12::RenderToClipMask(Rml::ClipMaskOperation operation, Rml::CompiledGeometryHandle geometry,
                                            Rml::Vector2f translation) {
    State& s = *s_;
    if (!s.frame_open) return;
    const int op = int(operation);
    if (op < 0 || op > 2) return;
    s.calls.add(FrameCalls::ClipMask, op);
    if (s.record.recording) {
        // The direct path notes the geometry inside RenderGeometry; when recording, that call is
        // not reached, so it is noted here.
        s.calls.add(FrameCalls::Geometry, geometry, 0);
        s.calls.add_floats(&translation.x, 2);
        FrameOp rec;
        rec.kind = FrameOp::ClipMask;
        rec.value = op;
        rec.a = geometry;
        rec.translation = translation;
        s.record_op(rec);
        return;
    }
    // Operations 0 and 1 start a new mask from stencil 0; operation 2 narrows the present one and
    // must not clear it.
    if (op == 0 || op == 1) {
        if (RenderTarget* top = s.top_layer(); top && top->shared_depth_stencil)
            s.list->clear_depth_stencil_view(top->shared_depth_stencil->view, true, true, 1.f, 0,
                                             s.record.limited ? &s.record.region : nullptr);
    }
    if (op == 0) {
        s.clip_mask_operation = 0;
        s.stencil_reference = 1;
    } else if (op == 1) {
        s.clip_mask_operation = 1;
        s.stencil_reference = 0;
    } else {
        s.clip_mask_operation = 2;
        // Each intersection raises the reference by one: operation 0 followed by two intersections
        // ends at 3.
        s.stencil_reference += 1;
    }
    // The mask itself is drawn with reference 1; the value that later draws test against is set
    // after it.
    s.list->set_stencil_ref(1);
    RenderGeometry(geometry, translation, 0);
    s.clip_mask_drawn = true;
    // Must return to -1, otherwise the next untextured draw would again pick a mask-writing
    // pipeline.
    s.clip_mask_operation = -1;
    s.list->set_stencil_ref(s.stencil_reference);
}
