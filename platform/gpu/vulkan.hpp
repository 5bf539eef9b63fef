#pragma once
// The Vulkan side of the GPU layer: devices made on a Vulkan adapter keep buffers, images,
// pipelines and layouts as Vulkan objects, and their queues run recorded command lists as Vulkan
// command buffers (one submission per list, finished before the queue moves on).

#include <memory>
#include <string>
#include <vector>

#include "platform/gpu/internal.hpp"

namespace VekMP::Gpu {

// The machine's Vulkan devices that can run our pipelines (Vulkan 1.3 with push descriptors);
// empty without a loader, a driver or such a device. Enumerated once.
const std::vector<AdapterDesc>& vulkan_adapters();
// File name of the one driver manifest the process opened (see vulkan_drivers.hpp); empty when the
// loader opened every driver (the user chose them, or they could not be probed one by one).
const std::string& vulkan_driver_manifest();

HResult vulkan_create_device(const AdapterDesc& adapter, std::shared_ptr<VulkanDevice>& out);
bool vulkan_supports_samples(const VulkanDevice& device, Format format, std::uint32_t samples);
// A host-visible buffer: `mapped` is what the resource's memory() returns.
HResult vulkan_create_buffer(const std::shared_ptr<VulkanDevice>& device, std::uint64_t bytes,
                             std::shared_ptr<void>& native, std::byte*& mapped);
// A device image, cleared to zero before its first use.
HResult vulkan_create_image(const std::shared_ptr<VulkanDevice>& device, const ResourceDesc& desc,
                            std::shared_ptr<void>& native);
HResult vulkan_create_root_signature(const std::shared_ptr<VulkanDevice>& device, RootSignature& signature);
HResult vulkan_create_pipeline(const std::shared_ptr<VulkanDevice>& device, PipelineState& pipeline);
void vulkan_execute(Device& device, const std::vector<Command>& commands);
// The texels of a render target as B, G, R, A bytes (premultiplied ARGB words), rows `row_pitch`
// bytes apart; at least `region` (all of it without one) is current. Read in place where the
// target is in host-visible memory, else copied into a read-back buffer. Valid until the target
// is next drawn or read.
const std::uint8_t* vulkan_read_target(Device& device, Resource& target, const Rect* region, std::uint64_t& row_pitch);

// Tracks a barrier's states as our rasteriser does (validation messages on a mismatch).
void track_transition(Device& device, const Command& command);

}  // namespace VekMP::Gpu
