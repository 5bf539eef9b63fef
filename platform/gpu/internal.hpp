#pragma once
// Recorded commands and the execution side of the software GPU.

#include <functional>

#include "platform/gpu/gpu.hpp"

namespace VekMP::Gpu {

struct DrawState {
    PipelineState* pipeline = nullptr;
    RootSignature* root_signature = nullptr;
    std::uint64_t root_args[8] = {};
    Descriptor rtv;
    Descriptor dsv;
    Viewport viewport;
    Rect scissor;
    std::uint32_t stencil_ref = 0;
    float blend_factor[4] = {1, 1, 1, 1};
    VertexBufferView vertex_buffer;
    IndexBufferView index_buffer;
    PrimitiveTopology topology = PrimitiveTopology::Undefined;
};

struct RecordState {
    DrawState draw;
};

struct Command {
    enum Kind : std::uint8_t {
        Transition,
        Aliasing,
        ClearRtv,
        ClearDsv,
        Draw,
        CopyResource,
        CopyBufferRegion,
        CopyTextureRegion,
        Resolve,
    };
    Kind kind = Draw;
    // transitions, copies, resolves
    Resource* a = nullptr;  // destination / transitioned resource
    Resource* b = nullptr;  // source
    ResourceState before = ResourceState::Common, after = ResourceState::Common;
    // clears
    Descriptor view;
    float color[4] = {};
    bool has_rect = false;
    Rect rect;
    bool clear_depth = false, clear_stencil = false;
    float depth = 1.f;
    std::uint8_t stencil = 0;
    // copies
    TextureCopyLocation dst_loc, src_loc;
    std::uint32_t dst_x = 0, dst_y = 0;
    bool has_box = false;
    Box box;
    std::uint64_t dst_offset = 0, src_offset = 0, bytes = 0;
    // draws
    std::shared_ptr<const DrawState> state;
    std::uint32_t index_count = 0, start_index = 0;
    std::int32_t base_vertex = 0;
};

// True when a test asked this call to fail.
bool should_fail(FailPoint point);

// Runs a closed list's commands (on the queue's thread).
void execute_commands(Device& device, const std::vector<Command>& commands);

// Runs fn(i) for i in [0, n) on the raster threads and the calling thread; returns when all ran.
void parallel_for(int n, const std::function<void(int)>& fn);

}  // namespace VekMP::Gpu
