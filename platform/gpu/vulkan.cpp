// Vulkan devices: instance and device set-up, buffers and images, pipelines, and the execution of
// recorded command lists as Vulkan command buffers.

#include "platform/gpu/vulkan.hpp"
#include "platform/gpu/vulkan_drivers.hpp"

#include <vulkan/vulkan.h>

// Vulkan structures are filled as {sType, pNext} followed by the fields that matter.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

namespace VekMP::Gpu {

namespace {

// Twenty seconds, counted in nanoseconds as vkWaitForFences expects. Running out counts as a
// failure in submit_and_wait, which then marks the device lost, so the next call gives up at once
// instead of waiting again.
constexpr std::uint64_t kWaitNs = 20'000'000'000ull;  // a lost device fails a wait instead of hanging
// A root constant buffer is bound for its first 4 KiB (the shaders read a few hundred bytes; a
// longer range would be copied by drivers that snapshot constants per draw).
constexpr std::uint64_t kRootConstantBufferBytes = 4096;

// The process-wide Vulkan instance with the devices found through it. devices and adapters run in
// parallel: entry k of one describes entry k of the other, and AdapterDesc::vulkan_index carries
// that k back to vulkan_create_device. The two lists must therefore be filled, moved and replaced
// together.
struct Instance {
    VkInstance instance = VK_NULL_HANDLE;
    std::vector<VkPhysicalDevice> devices;
    std::vector<AdapterDesc> adapters;
    std::string driver;  // manifest of the one driver opened; empty when the loader opened them all
};

// Decides whether a physical device can run this backend: Vulkan 1.3, the push descriptor
// extension and dynamic rendering are all required. draw pushes its descriptors straight into the
// command buffer and ensure_rendering opens passes without render pass objects, so a device
// lacking either could not execute a command list.
bool usable(VkPhysicalDevice pd) {
    VkPhysicalDeviceProperties props;
    vkGetPhysicalDeviceProperties(pd, &props);
    // Checked before the feature query below, because the Vulkan 1.3 feature structure may be
    // chained only for a device that knows that version.
    if (props.apiVersion < VK_API_VERSION_1_3) return false;
    std::uint32_t n = 0;
    vkEnumerateDeviceExtensionProperties(pd, nullptr, &n, nullptr);
    std::vector<VkExtensionProperties> ext(n);
    vkEnumerateDeviceExtensionProperties(pd, nullptr, &n, ext.data());
    bool push = false;
    // The result is accumulated with |=, so one match anywhere in the list is enough and later
    // names cannot undo it.
    for (const auto& e : ext) push |= std::strcmp(e.extensionName, VK_KHR_PUSH_DESCRIPTOR_EXTENSION_NAME) == 0;
    VkPhysicalDeviceVulkan13Features f13{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_3_FEATURES};
    VkPhysicalDeviceFeatures2 f{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2, &f13};
    vkGetPhysicalDeviceFeatures2(pd, &f);
    return push && f13.dynamicRendering;
}

// Appends the usable devices of `vk` and their adapters (numbered by their place in `devices`).
void list_usable(VkInstance vk, std::vector<VkPhysicalDevice>& devices, std::vector<AdapterDesc>& adapters) {
    // The usual two-call pattern: the first call yields the count, the second fills the array. n
    // is passed again and may come back smaller, which is why the loop runs to n and not to
    // all.size().
    std::uint32_t n = 0;
    vkEnumeratePhysicalDevices(vk, &n, nullptr);
    std::vector<VkPhysicalDevice> all(n);
    vkEnumeratePhysicalDevices(vk, &n, all.data());
    for (std::uint32_t k = 0; k < n; ++k) {
        if (!usable(all[k])) continue;
        VkPhysicalDeviceProperties props;
        vkGetPhysicalDeviceProperties(all[k], &props);
        VkPhysicalDeviceMemoryProperties mem;
        vkGetPhysicalDeviceMemoryProperties(all[k], &mem);
        AdapterDesc d;
        // The driver's name is widened byte by byte up to its terminating zero. Going through
        // unsigned char keeps bytes above 127 from being sign-extended into values such as 0xFFE9.
        for (const char* c = props.deviceName; *c; ++c) d.description.push_back(char16_t(static_cast<unsigned char>(*c)));
        d.software = props.deviceType == VK_PHYSICAL_DEVICE_TYPE_CPU;
        // The largest device-local heap counts, not the sum: heaps of 256 MiB and 8 GiB report 8
        // GiB. A processor device is left at the descriptor's default, since its memory is the
        // machine's own.
        if (!d.software)
            for (std::uint32_t h = 0; h < mem.memoryHeapCount; ++h)
                if (mem.memoryHeaps[h].flags & VK_MEMORY_HEAP_DEVICE_LOCAL_BIT)
                    d.dedicated_video_memory = std::max<std::uint64_t>(d.dedicated_video_memory, mem.memoryHeaps[h].size);
        d.backend = Backend::Vulkan;
        // Taken before the push_back, so the first device listed gets 0, the second 1, and the
        // number equals its position in devices.
        d.vulkan_index = std::uint32_t(devices.size());
        devices.push_back(all[k]);
        adapters.push_back(std::move(d));
    }
}

// Creates a bare instance for API 1.3 without layers or extensions. The loader reads its driver
// filter variables from the environment during this call, so open_chosen_driver sets them just
// before it. A null result means that no instance could be made.
VkInstance create_instance() {
    VkApplicationInfo app{VK_STRUCTURE_TYPE_APPLICATION_INFO};
    app.pApplicationName = "vekmp";
    app.apiVersion = VK_API_VERSION_1_3;
    VkInstanceCreateInfo ci{VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO};
    ci.pApplicationInfo = &app;
    VkInstance vk = VK_NULL_HANDLE;
    if (vkCreateInstance(&ci, nullptr, &vk) != VK_SUCCESS) return VK_NULL_HANDLE;
    return vk;
}

// Opens the driver of the device the renderer will choose, and no other: each installed manifest
// in an instance of its own, the chosen driver's instance kept, the others destroyed (which
// unloads their drivers). False, with nothing kept, where that cannot be done: the user chooses the
// drivers, no manifest was found, or a driver outside the folders searched has devices.
bool open_chosen_driver(Instance& out) {
    const EnvironmentLookup env = [](const char* name) { return std::getenv(name); };
    // Where the environment already picks the drivers, the filters set below would interfere with
    // that choice, so the caller falls back to a plain instance.
    if (environment_chooses_drivers(env)) return false;
    std::vector<std::string> names = driver_manifest_names(driver_manifest_folders(env));
    if (names.empty()) return false;
    // Hardware drivers are moved ahead of the processor ones, each group keeping its order. The
    // loop below can then skip a processor driver once a preferred device has turned up, which
    // works only if the hardware drivers were probed first.
    std::stable_partition(names.begin(), names.end(), [](const std::string& n) { return !processor_driver_manifest(n); });
    struct Open {
        VkInstance instance;
        std::vector<VkPhysicalDevice> devices;
    };
    // open and probes grow together: entry i of both belongs to the same driver. chosen_driver
    // returns an index into probes that is then used on open.
    std::vector<Open> open;
    std::vector<DriverProbe> probes;
    for (const auto& name : names) {
        if (processor_driver_manifest(name) && has_preferred_device(probes)) continue;
        // Restricts the loader to this one manifest for the instance created next. The value is
        // overwritten on each pass and removed after the loop, so later instances in the process
        // are not filtered by it.
        setenv("VK_LOADER_DRIVERS_SELECT", name.c_str(), 1);
        const VkInstance probe = create_instance();
        if (!probe) continue;
        Open o{probe, {}};
        DriverProbe p{name, {}};
        list_usable(probe, o.devices, p.devices);
        // A driver without a usable device is closed again at once and enters neither list, which
        // keeps their indices aligned.
        if (p.devices.empty()) {
            vkDestroyInstance(probe, nullptr);
            continue;
        }
        open.push_back(std::move(o));
        probes.push_back(std::move(p));
    }
    unsetenv("VK_LOADER_DRIVERS_SELECT");
    // A driver whose manifest lies elsewhere (a folder set when the loader was built) is not left out.
    std::string all;
    // Builds a comma-separated list, for example a.json,b.json from two names, with no comma in
    // front of the first. The next instance is created with all these drivers disabled.
    for (const auto& name : names) all += (all.empty() ? "" : ",") + name;
    setenv("VK_LOADER_DRIVERS_DISABLE", all.c_str(), 1);
    bool missed = false;
    if (const VkInstance rest = create_instance()) {
        std::uint32_t n = 0;
        vkEnumeratePhysicalDevices(rest, &n, nullptr);
        // Any device that still appears comes from a driver that was not probed. Its mere presence
        // is enough, usable or not, because choosing among the probed ones could then overlook it.
        missed = n > 0;
        vkDestroyInstance(rest, nullptr);
    }
    unsetenv("VK_LOADER_DRIVERS_DISABLE");
    // With -1 no index matches in the loop below, so each probe instance is destroyed and the
    // caller starts over with the full loader.
    const int chosen = missed ? -1 : chosen_driver(probes);
    for (int i = 0; i < int(open.size()); ++i)
        if (i != chosen) vkDestroyInstance(open[std::size_t(i)].instance, nullptr);
    if (missed || open.empty()) return false;
    // The device handles belong to the instance they were enumerated from, so the two are handed
    // over together. The adapters were numbered within this one driver, which keeps their
    // vulkan_index valid for out.devices.
    out.instance = open[std::size_t(chosen)].instance;
    out.devices = std::move(open[std::size_t(chosen)].devices);
    out.adapters = std::move(probes[std::size_t(chosen)].devices);
    out.driver = probes[std::size_t(chosen)].manifest;
    return true;
}

// Opens Vulkan on first use and returns the same object from then on. A function-local static is
// initialised once even when several threads arrive together. The object is never deleted, so its
// handles remain valid for devices that are torn down late in the program's exit.
Instance& instance() {
    static Instance* inst = [] {
        auto* i = new Instance;
        // lavapipe rasterises on the thread that runs the submission unless told otherwise: frames
        // are drawn by damaged region, a few thousand pixels, where waking its raster threads and
        // waiting for them costs more than the pixels. Read when its device is made, here.
        setenv("LP_NUM_THREADS", "0", 0);
        // The preferred way is a single driver in its own instance. When that returns false it has
        // destroyed what it opened, and the lines below open all drivers instead, leaving the
        // driver name empty.
        if (open_chosen_driver(*i)) return i;
        i->instance = create_instance();
        // Without an instance both lists stay empty, so there are no adapters to offer and
        // vulkan_create_device answers kNotFound.
        if (i->instance) list_usable(i->instance, i->devices, i->adapters);
        return i;
    }();
    return *inst;
}

// Translates a resource or vertex format. Both depth-stencil names map to the format the caller
// passes, because the device picks one of two at creation. VK_FORMAT_UNDEFINED comes back for
// Unknown and for values outside the enumeration.
VkFormat vk_format(Format f, VkFormat depth) {
    switch (f) {
        case Format::R8G8B8A8_UNorm: return VK_FORMAT_R8G8B8A8_UNORM;
        case Format::R32G32_Float: return VK_FORMAT_R32G32_SFLOAT;
        case Format::R32_UInt: return VK_FORMAT_R32_UINT;
        case Format::D24_UNorm_S8_UInt:
        case Format::R24_UNorm_X8_Typeless: return depth;
        case Format::Unknown: break;
    }
    return VK_FORMAT_UNDEFINED;
}

// Colour render targets are kept as B, G, R, A bytes, the order of the windows' ARGB words: a
// picture is presented as it lies in memory. Sampling and rendering see the same colours either way.
constexpr VkFormat kTargetFormat = VK_FORMAT_B8G8R8A8_UNORM;

}  // namespace

// One logical device with its queue and the single command buffer that all work is recorded into.
// Buffers, images, signatures and pipelines hold a shared_ptr to it, so it is destroyed only after
// the last of them. Lock order: objects_mutex may be taken while mutex is held, as find_buffer and
// prepare_fresh_images do, so code holding objects_mutex must release it before taking mutex.
struct VulkanDevice {
    VkPhysicalDevice physical = VK_NULL_HANDLE;
    VkDevice device = VK_NULL_HANDLE;
    VkQueue queue = VK_NULL_HANDLE;
    VkPhysicalDeviceProperties props{};
    VkPhysicalDeviceMemoryProperties memory{};
    VkFormat depth_format = VK_FORMAT_UNDEFINED;
    PFN_vkCmdPushDescriptorSetKHR push_descriptors = nullptr;

    std::mutex mutex;  // one recording and submission at a time
    VkCommandPool pool = VK_NULL_HANDLE;
    VkCommandBuffer cmd = VK_NULL_HANDLE;
    VkFence fence = VK_NULL_HANDLE;
    // Set by submit_and_wait on a failed submission or wait and not reset afterwards. begin
    // refuses to record from then on.
    bool lost = false;

    // Guards the buffer map, the fresh image list and the sampler cache. It is separate from mutex
    // so that resources can be created and registered while another thread waits for a submission.
    std::mutex objects_mutex;
    std::map<std::uintptr_t, struct VkBufferRecord*> buffers;  // by mapped address
    std::vector<struct VkImageRecord*> fresh_images;           // cleared before their first use
    std::map<std::uint32_t, VkSampler> samplers;
    std::shared_ptr<void> blank;  // 1 x 1 transparent texture for unbound tables

    // The order matters. The device must be idle before its objects go, and the blank texture must
    // be released while the device still exists, because its record destroys its own handles
    // through it. Nothing is done when device creation never succeeded.
    ~VulkanDevice() {
        if (!device) return;
        vkDeviceWaitIdle(device);
        blank.reset();
        for (auto& [key, s] : samplers) vkDestroySampler(device, s, nullptr);
        // Fence and pool are tested because creation may have failed before they were made. The
        // command buffer needs no call of its own, since it is freed with its pool.
        if (fence) vkDestroyFence(device, fence, nullptr);
        if (pool) vkDestroyCommandPool(device, pool, nullptr);
        vkDestroyDevice(device, nullptr);
    }

    // Returns the first memory type that the resource accepts and that has all the wanted
    // properties, or -1. Bit i of bits stands for type i: with bits 0b0110 types 1 and 2 are
    // considered and type 0 is passed over even if its properties fit.
    int memory_type(std::uint32_t bits, VkMemoryPropertyFlags want) const {
        for (std::uint32_t i = 0; i < memory.memoryTypeCount; ++i)
            if ((bits & (1u << i)) && (memory.memoryTypes[i].propertyFlags & want) == want) return int(i);
        return -1;
    }
    // Returns a shared sampler for the given filter and address modes. These are folded into three
    // bits, so at most eight samplers exist per device: point filtering with clamping in both
    // directions is 1 + 2 + 4 = 7, linear and wrapping is 0. The device owns them and destroys
    // them last, since descriptor set layouts embed them as immutable samplers.
    VkSampler sampler(const StaticSampler& s) {
        const std::uint32_t key = (s.filter == Filter::MinMagMipPoint ? 1u : 0u) |
                                  (s.address_u == AddressMode::Clamp ? 2u : 0u) |
                                  (s.address_v == AddressMode::Clamp ? 4u : 0u);
        std::lock_guard lock(objects_mutex);
        if (auto it = samplers.find(key); it != samplers.end()) return it->second;
        VkSamplerCreateInfo ci{VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO};
        ci.magFilter = ci.minFilter = (key & 1) ? VK_FILTER_NEAREST : VK_FILTER_LINEAR;
        ci.mipmapMode = VK_SAMPLER_MIPMAP_MODE_NEAREST;
        ci.addressModeU = (key & 2) ? VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE : VK_SAMPLER_ADDRESS_MODE_REPEAT;
        ci.addressModeV = (key & 4) ? VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE : VK_SAMPLER_ADDRESS_MODE_REPEAT;
        ci.addressModeW = VK_SAMPLER_ADDRESS_MODE_REPEAT;
        // Images are created with a single mip level, so sampling is held to level 0.
        ci.maxLod = 0;
        VkSampler out = VK_NULL_HANDLE;
        vkCreateSampler(device, &ci, nullptr, &out);
        samplers[key] = out;
        return out;
    }
};

// A host-visible buffer that stays mapped for its whole life. The address at which it is mapped
// doubles as the address command lists use: find_buffer turns it back into this record.
struct VkBufferRecord {
    std::shared_ptr<VulkanDevice> owner;  // keeps the device alive while the buffer is
    VkBuffer buffer = VK_NULL_HANDLE;
    VkDeviceMemory memory = VK_NULL_HANDLE;
    std::byte* mapped = nullptr;
    std::uint64_t size = 0;
    ~VkBufferRecord() {
        VulkanDevice& d = *owner;
        {
            // Removed from the map first, so that find_buffer can no longer return a buffer that
            // is about to go. The block releases objects_mutex before mutex is taken, which keeps
            // the lock order of the device.
            std::lock_guard lock(d.objects_mutex);
            d.buffers.erase(reinterpret_cast<std::uintptr_t>(mapped));
        }
        std::lock_guard lock(d.mutex);  // not while a submission may read it
        if (buffer) vkDestroyBuffer(d.device, buffer, nullptr);
        // Freeing the memory also ends its mapping, so no separate unmap is needed.
        if (memory) vkFreeMemory(d.device, memory, nullptr);
    }
};

// A two-dimensional image with its views and, where the processor reads it, either a direct
// mapping or a read-back buffer. Creation fills the record step by step, and the destructor tests
// each handle, so a half-built record can simply be dropped.
struct VkImageRecord {
    // Used by the destructor instead of owner, because owner is empty for the blank texture, which
    // is destroyed from within the device's own destructor.
    VulkanDevice* dev = nullptr;
    std::shared_ptr<VulkanDevice> owner;  // empty for the device's own blank texture
    VkImage image = VK_NULL_HANDLE;
    VkDeviceMemory memory = VK_NULL_HANDLE;
    VkImageView view = VK_NULL_HANDLE;        // every aspect: attachments, colour sampling
    VkImageView depth_view = VK_NULL_HANDLE;  // the depth plane of a depth-stencil image
    bool depth = false;
    VkFormat format = VK_FORMAT_UNDEFINED;
    std::uint32_t width = 0, height = 0, samples = 1;
    // A swap chain buffer in linear host-visible memory: its texels read in place.
    const std::uint8_t* host = nullptr;
    std::uint64_t row_pitch = 0;
    // Read-back copy of the texels.
    VkBuffer readback = VK_NULL_HANDLE;
    VkDeviceMemory readback_memory = VK_NULL_HANDLE;
    std::uint8_t* readback_mapped = nullptr;
    ~VkImageRecord() {
        VulkanDevice& d = *dev;
        {
            std::lock_guard lock(d.objects_mutex);
            // An image destroyed before any command buffer was begun is still waiting to be
            // cleared. Its pointer must leave the list, or prepare_fresh_images would follow it
            // later.
            std::erase(d.fresh_images, this);
        }
        std::lock_guard lock(d.mutex);
        // Holding mutex means that no submission is running that could still use the image. Views
        // go before the image and the image before the memory it is bound to.
        if (readback) vkDestroyBuffer(d.device, readback, nullptr);
        if (readback_memory) vkFreeMemory(d.device, readback_memory, nullptr);
        if (depth_view) vkDestroyImageView(d.device, depth_view, nullptr);
        if (view) vkDestroyImageView(d.device, view, nullptr);
        if (image) vkDestroyImage(d.device, image, nullptr);
        if (host) vkUnmapMemory(d.device, memory);
        if (memory) vkFreeMemory(d.device, memory, nullptr);
    }
    // The aspects for barriers, clears, copies and the attachment view. Depth and stencil go
    // together here; sampling needs a single aspect and uses depth_view.
    VkImageAspectFlags aspects() const {
        return depth ? VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT : VK_IMAGE_ASPECT_COLOR_BIT;
    }
};

// The Vulkan side of a root signature. The parameters are copied so that draw can tell a constant
// buffer from a texture table when it builds the writes for each binding.
struct VkSignatureRecord {
    std::shared_ptr<VulkanDevice> owner;
    VkDescriptorSetLayout set_layout = VK_NULL_HANDLE;
    VkPipelineLayout layout = VK_NULL_HANDLE;
    std::vector<RootParameter> parameters;
    ~VkSignatureRecord() {
        if (layout) vkDestroyPipelineLayout(owner->device, layout, nullptr);
        if (set_layout) vkDestroyDescriptorSetLayout(owner->device, set_layout, nullptr);
    }
};

// A compiled pipeline together with the signature it was built from. draw reaches the layout and
// the parameter types through this signature pointer.
struct VkPipelineRecord {
    std::shared_ptr<VulkanDevice> owner;
    std::shared_ptr<void> signature;  // keeps the layout alive
    VkPipeline pipeline = VK_NULL_HANDLE;
    ~VkPipelineRecord() {
        if (pipeline) vkDestroyPipeline(owner->device, pipeline, nullptr);
    }
};

namespace {

// Returns the image record of a resource, or null for no resource, a buffer, or an image without a
// native object. native is a type-erased pointer, so the dimension check is what makes the cast
// correct.
VkImageRecord* image_of(const Resource* r) {
    return r && r->desc().dimension == Dimension::Texture2D ? static_cast<VkImageRecord*>(r->native.get()) : nullptr;
}
// The counterpart for buffers; a texture yields null. Callers use the two results to find out
// which kind of copy they were given.
VkBufferRecord* buffer_of(const Resource* r) {
    return r && r->desc().dimension == Dimension::Buffer ? static_cast<VkBufferRecord*>(r->native.get()) : nullptr;
}

// Allocates memory for one resource. Device-local is only a preference: without such a type any
// type the resource accepts is taken. Other properties are demands, since memory that cannot be
// mapped would be useless to a caller that asked for host-visible memory.
bool allocate_memory(VulkanDevice& d, const VkMemoryRequirements& req, VkMemoryPropertyFlags want,
                     VkDeviceMemory& out) {
    int type = d.memory_type(req.memoryTypeBits, want);
    if (type < 0 && (want & VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT)) type = d.memory_type(req.memoryTypeBits, 0);
    if (type < 0) return false;
    VkMemoryAllocateInfo ai{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
    ai.allocationSize = req.size;
    ai.memoryTypeIndex = std::uint32_t(type);
    return vkAllocateMemory(d.device, &ai, nullptr, &out) == VK_SUCCESS;
}

// Creates, binds and maps a buffer. On failure the handles made so far stay in the caller's
// arguments, which are members of a record whose destructor releases them. Because the memory is
// coherent, processor writes and reads need no flush or invalidate calls.
bool create_host_buffer(VulkanDevice& d, std::uint64_t bytes, VkBufferUsageFlags usage, VkBuffer& buffer,
                        VkDeviceMemory& memory, void*& mapped) {
    VkBufferCreateInfo ci{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
    ci.size = bytes;
    ci.usage = usage;
    if (vkCreateBuffer(d.device, &ci, nullptr, &buffer) != VK_SUCCESS) return false;
    VkMemoryRequirements req;
    vkGetBufferMemoryRequirements(d.device, buffer, &req);
    if (!allocate_memory(d, req, VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT, memory))
        return false;
    if (vkBindBufferMemory(d.device, buffer, memory, 0) != VK_SUCCESS) return false;
    return vkMapMemory(d.device, memory, 0, VK_WHOLE_SIZE, 0, &mapped) == VK_SUCCESS;
}

// Makes all earlier writes visible to all later commands, whatever the stage. It is a global
// barrier without image transitions, which suffices because images stay in the general layout once
// they have been prepared. It must be recorded outside a render pass.
void full_barrier(VkCommandBuffer cmd) {
    VkMemoryBarrier b{VK_STRUCTURE_TYPE_MEMORY_BARRIER};
    b.srcAccessMask = VK_ACCESS_MEMORY_WRITE_BIT;
    b.dstAccessMask = VK_ACCESS_MEMORY_READ_BIT | VK_ACCESS_MEMORY_WRITE_BIT;
    vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, 0, 1, &b, 0,
                         nullptr, 0, nullptr);
}

// Fresh images: out of the undefined layout into the general one (the only layout used), zeroed.
void prepare_fresh_images(VulkanDevice& d, VkCommandBuffer cmd) {
    std::vector<VkImageRecord*> fresh;
    {
        std::lock_guard lock(d.objects_mutex);
        // The list is taken over under the lock and worked on without it. The pointers stay valid
        // because the caller holds the device mutex: a record destroyed meanwhile waits for that
        // mutex in its destructor.
        fresh.swap(d.fresh_images);
    }
    if (fresh.empty()) return;
    std::vector<VkImageMemoryBarrier> barriers;
    for (VkImageRecord* r : fresh) {
        VkImageMemoryBarrier b{VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER};
        // There is nothing to wait for: an image leaving the undefined layout has no content to
        // keep and no earlier access. Only the clear that follows must come after the transition.
        b.srcAccessMask = 0;
        b.dstAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
        b.oldLayout = VK_IMAGE_LAYOUT_UNDEFINED;
        b.newLayout = VK_IMAGE_LAYOUT_GENERAL;
        b.srcQueueFamilyIndex = b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
        b.image = r->image;
        b.subresourceRange = {r->aspects(), 0, 1, 0, 1};
        barriers.push_back(b);
    }
    // One call carries the transitions of all fresh images, which needs no more synchronisation
    // than a single image would.
    vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT, 0, 0, nullptr, 0,
                         nullptr, std::uint32_t(barriers.size()), barriers.data());
    for (VkImageRecord* r : fresh) {
        const VkImageSubresourceRange range{r->aspects(), 0, 1, 0, 1};
        // Depth-stencil images have a clear command of their own; the colour clear does not accept
        // them. Both paths write zeros, so depth starts at 0 and not at the far value 1.
        if (r->depth) {
            const VkClearDepthStencilValue v{0.f, 0};
            vkCmdClearDepthStencilImage(cmd, r->image, VK_IMAGE_LAYOUT_GENERAL, &v, 1, &range);
        } else {
            const VkClearColorValue v{};
            vkCmdClearColorImage(cmd, r->image, VK_IMAGE_LAYOUT_GENERAL, &v, 1, &range);
        }
    }
    // The clears are transfer writes. Without this barrier a first draw or copy in the same
    // command buffer might not see them.
    full_barrier(cmd);
}

// Starts the device's command buffer afresh. The caller must hold the device mutex and have let
// the previous submission finish, which submit_and_wait does by blocking. False means that nothing
// may be recorded or submitted.
bool begin(VulkanDevice& d) {
    if (d.lost) return false;
    vkResetCommandBuffer(d.cmd, 0);
    VkCommandBufferBeginInfo bi{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
    bi.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    if (vkBeginCommandBuffer(d.cmd, &bi) != VK_SUCCESS) return false;
    // Runs ahead of the caller's commands, so an image is in the general layout and zeroed before
    // anything in the list touches it.
    prepare_fresh_images(d, d.cmd);
    return true;
}

// Ends, submits and waits, so when it returns normally the results are complete and the command
// buffer can be reused. Failures are not returned but added to the device's validation messages; a
// failed submission or wait also marks the device lost.
void submit_and_wait(Device& dev, VulkanDevice& d) {
    if (vkEndCommandBuffer(d.cmd) != VK_SUCCESS) {
        dev.validation().add("vulkan: command buffer could not be recorded");
        return;
    }
    VkSubmitInfo si{VK_STRUCTURE_TYPE_SUBMIT_INFO};
    si.commandBufferCount = 1;
    si.pCommandBuffers = &d.cmd;
    // The fence is still signalled from the previous submission. Without the reset the wait would
    // return at once, before the new work was done.
    vkResetFences(d.device, 1, &d.fence);
    VkResult r = vkQueueSubmit(d.queue, 1, &si, d.fence);
    if (r == VK_SUCCESS) r = vkWaitForFences(d.device, 1, &d.fence, VK_TRUE, kWaitNs);
    if (r != VK_SUCCESS) {
        d.lost = true;
        dev.validation().add("vulkan: submission failed (" + std::to_string(int(r)) + ")");
    }
}

// Records one command list.
class Recorder {
public:
    // Expects that begin has already opened the command buffer. A recorder serves one list only:
    // its members start with nothing bound, which matches a freshly begun command buffer.
    Recorder(Device& dev, VulkanDevice& d) : dev_(dev), d_(d), cmd_(d.cmd) {}

    // Walks the list in order and translates each command. Synchronisation is lazy: transitions
    // and copies only set barrier_pending_, and the barrier is recorded when the next real command
    // arrives. Three transitions followed by a draw thus give one barrier.
    void run(const std::vector<Command>& commands) {
        for (const Command& c : commands) {
            // Barriers with nothing between them are one barrier.
            if (barrier_pending_ && c.kind != Command::Transition && c.kind != Command::Aliasing) {
                full_barrier(cmd_);
                barrier_pending_ = false;
            }
            switch (c.kind) {
                case Command::Draw: draw(c); break;
                case Command::Transition:
                    // Transitions are tracked at recording time, in list order. vulkan_execute
                    // makes the same call when it cannot record, so the tracking advances either
                    // way.
                    track_transition(dev_, c);
                    barrier();
                    break;
                case Command::Aliasing: break;
                case Command::ClearRtv: clear_rtv(c); break;
                case Command::ClearDsv: clear_dsv(c); break;
                case Command::CopyResource: copy_resource(c); break;
                case Command::CopyBufferRegion: copy_buffer_region(c); break;
                case Command::CopyTextureRegion: copy_texture_region(c); break;
                case Command::Resolve: resolve(c); break;
            }
        }
        end_rendering();
        // What the list wrote is visible to the processor once the submission finished.
        VkMemoryBarrier host{VK_STRUCTURE_TYPE_MEMORY_BARRIER};
        host.srcAccessMask = VK_ACCESS_MEMORY_WRITE_BIT;
        host.dstAccessMask = VK_ACCESS_HOST_READ_BIT | VK_ACCESS_MEMORY_READ_BIT | VK_ACCESS_MEMORY_WRITE_BIT;
        vkCmdPipelineBarrier(cmd_, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT,
                             VK_PIPELINE_STAGE_ALL_COMMANDS_BIT | VK_PIPELINE_STAGE_HOST_BIT, 0, 1, &host, 0, nullptr,
                             0, nullptr);
        // The closing barrier covers at least what a pending one would have, so the pending one is
        // dropped.
        barrier_pending_ = false;
    }

private:
    // Closes the open pass, if there is one. Barriers, copies and resolves are not allowed inside
    // dynamic rendering, so the methods that record them come through here first. The bound
    // pipeline and other state survive, which is why only the attachments are forgotten.
    void end_rendering() {
        if (!open_) return;
        vkCmdEndRendering(cmd_);
        open_ = false;
        rt_ = ds_ = nullptr;
    }
    // Requests a barrier without recording it. The pass is closed right away, so the next draw
    // opens a new one after run has recorded the barrier.
    void barrier() {
        end_rendering();
        barrier_pending_ = true;
    }

    // Makes sure that a pass with exactly these attachments is open, reusing the current one when
    // they match so that consecutive draws share it. Returns false when a given resource is not an
    // image or when neither is given. On success extent_ holds the renderable size, which the
    // clears and the scissor rely on.
    bool ensure_rendering(Resource* rt, Resource* ds) {
        if (open_ && rt == rt_ && ds == ds_) return true;
        end_rendering();
        VkImageRecord* c = image_of(rt);
        VkImageRecord* z = image_of(ds);
        if ((rt && !c) || (ds && !z) || (!c && !z)) return false;
        extent_ = {c ? c->width : z->width, c ? c->height : z->height};
        // Rendering must stay inside both attachments: a colour image of 800 x 600 with a depth
        // image of 1024 x 512 gives 800 x 512.
        if (c && z) extent_ = {std::min(c->width, z->width), std::min(c->height, z->height)};
        VkRenderingAttachmentInfo color{VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO};
        VkRenderingAttachmentInfo depth{VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO};
        VkRenderingInfo ri{VK_STRUCTURE_TYPE_RENDERING_INFO};
        ri.renderArea = {{0, 0}, extent_};
        ri.layerCount = 1;
        if (c) {
            color.imageView = c->view;
            color.imageLayout = VK_IMAGE_LAYOUT_GENERAL;
            // The old contents are always loaded, because a pass may be interrupted by a barrier
            // and resumed later. Clears are recorded as commands inside the pass instead.
            color.loadOp = VK_ATTACHMENT_LOAD_OP_LOAD;
            color.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
            ri.colorAttachmentCount = 1;
            ri.pColorAttachments = &color;
        }
        if (z) {
            depth.imageView = z->view;
            depth.imageLayout = VK_IMAGE_LAYOUT_GENERAL;
            depth.loadOp = VK_ATTACHMENT_LOAD_OP_LOAD;
            depth.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
            ri.pDepthAttachment = &depth;
            // The same attachment serves depth and stencil, since both live in one image and its
            // view covers both aspects.
            ri.pStencilAttachment = &depth;
        }
        vkCmdBeginRendering(cmd_, &ri);
        open_ = true;
        rt_ = rt;
        ds_ = ds;
        return true;
    }

    // Turns the optional rectangle of a clear into one within the render area; without a rectangle
    // the whole area is cleared. It reads extent_, so a pass must be open first.
    VkClearRect clear_rect(const Command& c) const {
        VkClearRect r{{{0, 0}, extent_}, 0, 1};
        if (c.has_rect) {
            const int l = std::clamp(c.rect.left, 0, int(extent_.width)), t = std::clamp(c.rect.top, 0, int(extent_.height));
            // The lower bound is the clamped left or top edge, so the size cannot become negative.
            // With an area 800 wide, left 50 and right 20 give rr = 50 and a width of 0, which the
            // callers skip.
            const int rr = std::clamp(c.rect.right, l, int(extent_.width)), b = std::clamp(c.rect.bottom, t, int(extent_.height));
            r.rect = {{l, t}, {std::uint32_t(rr - l), std::uint32_t(b - t)}};
        }
        return r;
    }

    void clear_rtv(const Command& c) {
        // An open pass that already renders to this target is kept whatever its depth attachment,
        // so a clear between draws does not split the pass. Otherwise a pass with the colour
        // target alone is opened.
        if (!(open_ && rt_ == c.view.resource) && !ensure_rendering(c.view.resource, nullptr)) return;
        VkClearAttachment a{VK_IMAGE_ASPECT_COLOR_BIT, 0, {}};
        std::memcpy(a.clearValue.color.float32, c.color, 16);
        const VkClearRect r = clear_rect(c);
        // An empty rectangle is not a valid clear in Vulkan, so it is dropped here.
        if (r.rect.extent.width && r.rect.extent.height) vkCmdClearAttachments(cmd_, 1, &a, 1, &r);
    }

    // Works as clear_rtv does, for the depth-stencil image. Depth and stencil are cleared together
    // or singly, according to the flags of the command.
    void clear_dsv(const Command& c) {
        if (!(open_ && ds_ == c.view.resource) && !ensure_rendering(nullptr, c.view.resource)) return;
        VkClearAttachment a{};
        if (c.clear_depth) a.aspectMask |= VK_IMAGE_ASPECT_DEPTH_BIT;
        if (c.clear_stencil) a.aspectMask |= VK_IMAGE_ASPECT_STENCIL_BIT;
        // A clear that selects neither plane records nothing, as Vulkan does not accept an empty
        // aspect mask.
        if (!a.aspectMask) return;
        a.clearValue.depthStencil = {c.depth, c.stencil};
        const VkClearRect r = clear_rect(c);
        if (r.rect.extent.width && r.rect.extent.height) vkCmdClearAttachments(cmd_, 1, &a, 1, &r);
    }

    // The buffer holding `address` and the offset of the address in it.
    VkBufferRecord* find_buffer(std::uint64_t address, std::uint64_t& offset) {
        std::lock_guard lock(d_.objects_mutex);
        // upper_bound finds the first buffer that starts after the address, so the one before it
        // is the only candidate. With a buffer of 0x100 bytes at 0x1000, address 0x1080 gives
        // offset 0x80, while 0x1100 lies just past the end and gives null.
        auto it = d_.buffers.upper_bound(std::uintptr_t(address));
        if (it == d_.buffers.begin()) return nullptr;
        --it;
        if (address >= it->first + it->second->size) return nullptr;
        offset = address - it->first;
        // The record is used after the lock is released. It cannot vanish during recording,
        // because its destructor waits for the device mutex that the executing thread holds.
        return it->second;
    }

    // Checks the whole draw first and records only afterwards, so a rejected draw leaves a
    // validation message and no commands. Then it opens the pass and sets just the state that
    // differs from what the command buffer already has.
    void draw(const Command& c) {
        const DrawState& st = *c.state;
        if (!st.pipeline || !st.pipeline->native) {
            dev_.validation().add("draw: no pipeline state");
            return;
        }
        const GraphicsPipelineDesc& pd = st.pipeline->desc();
        auto* pipeline = static_cast<VkPipelineRecord*>(st.pipeline->native.get());
        auto* sig = static_cast<VkSignatureRecord*>(pipeline->signature.get());
        if (!st.rtv.resource) {
            dev_.validation().add("draw: no render target bound");
            return;
        }
        VkImageRecord* target = image_of(st.rtv.resource);
        if (!target || target->samples != pd.sample.count) {
            dev_.validation().add("draw: pipeline sample count differs from the render target's");
            return;
        }
        // The depth-stencil image is attached only for pipelines built with a depth-stencil
        // format. The attachments of a pass must agree with the formats declared in the pipeline,
        // so a view left bound from an earlier draw is ignored.
        Resource* ds = pd.dsv_format != Format::Unknown ? st.dsv.resource : nullptr;
        if (pd.dsv_format != Format::Unknown && !ds) {
            dev_.validation().add("draw: stencil pipeline without a depth-stencil view");
            return;
        }
        std::uint64_t vb_offset = 0, ib_offset = 0;
        VkBufferRecord* vb = find_buffer(st.vertex_buffer.address, vb_offset);
        VkBufferRecord* ib = find_buffer(st.index_buffer.address, ib_offset);
        if (!vb || !ib || !st.vertex_buffer.stride || st.index_buffer.format != Format::R32_UInt) {
            dev_.validation().add("draw: vertex or index buffer not bound");
            return;
        }
        // Every index must name a vertex of the bound buffer (the device would read past it).
        const std::uint64_t ib_count = std::min<std::uint64_t>(st.index_buffer.size, ib->size - ib_offset) / 4;
        // The sum is formed in 64 bits, so a large start index plus a large count cannot wrap
        // around to a small number that passes.
        if (std::uint64_t(c.start_index) + c.index_count > ib_count) {
            dev_.validation().add("draw: indices beyond the index buffer");
            return;
        }
        // The number of whole vertices within both the bound view and the buffer itself: 1000
        // bytes at a stride of 24 hold 41, so index 41 is already too high. The stride was found
        // non-zero above.
        const std::uint64_t vcount =
            std::min<std::uint64_t>(st.vertex_buffer.size, vb->size - vb_offset) / st.vertex_buffer.stride;
        // The indices are read by the processor from the mapped buffer, so a draw costs time in
        // proportion to its index count before anything is recorded.
        const auto* indices = reinterpret_cast<const std::uint32_t*>(ib->mapped + ib_offset) + c.start_index;
        // These starting values let a draw without indices pass the test below: lo stays positive
        // and hi stays under any vertex count.
        std::int64_t lo = INT64_MAX, hi = -1;
        for (std::uint32_t i = 0; i < c.index_count; ++i) {
            // Signed 64-bit arithmetic lets a negative base vertex show up as such: index 2 with
            // base -3 gives -1 and is rejected, where 32-bit unsigned arithmetic would give a huge
            // index.
            const std::int64_t v = std::int64_t(indices[i]) + c.base_vertex;
            lo = std::min(lo, v);
            hi = std::max(hi, v);
        }
        if (lo < 0 || hi >= std::int64_t(vcount)) {
            dev_.validation().add("draw: index beyond the vertex buffer");
            return;
        }
        // Descriptors, one per root parameter.
        VkWriteDescriptorSet writes[8];
        // The writes point into these two arrays, so they must stay in place until the descriptors
        // have been pushed further down. One slot is used per parameter, with room for eight.
        VkDescriptorBufferInfo buffers[8];
        VkDescriptorImageInfo images[8];
        std::uint32_t n = 0;
        for (std::size_t p = 0; p < sig->parameters.size() && p < 8; ++p) {
            VkWriteDescriptorSet& w = writes[n];
            w = VkWriteDescriptorSet{VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
            // The binding number is the parameter's position, just as vulkan_create_root_signature
            // numbered the layout. The two must change together.
            w.dstBinding = std::uint32_t(p);
            w.descriptorCount = 1;
            if (sig->parameters[p].type == RootParameterType::Cbv) {
                std::uint64_t offset = 0;
                VkBufferRecord* b = find_buffer(st.root_args[p], offset);
                if (!b) {
                    dev_.validation().add("draw: constant buffer not bound");
                    return;
                }
                // The range is the smallest of what remains in the buffer, the device limit and
                // kRootConstantBufferBytes. An address 256 bytes into a buffer of 1024 gives 768;
                // far from the end of a large buffer it is 4096.
                buffers[n] = {b->buffer, offset, std::min<std::uint64_t>({b->size - offset, d_.props.limits.maxUniformBufferRange, kRootConstantBufferBytes})};
                w.descriptorType = VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER;
                w.pBufferInfo = &buffers[n];
            } else {
                // For a table the root argument is the processor address of a Descriptor, not of
                // buffer memory, so it is read directly while recording.
                const auto* desc = reinterpret_cast<const Descriptor*>(st.root_args[p]);
                VkImageRecord* img = desc ? image_of(desc->resource) : nullptr;
                // A binding that a shader may read must not be left empty, so a missing table or
                // resource is replaced by the blank texture.
                if (!img) img = static_cast<VkImageRecord*>(d_.blank.get());
                // A sampled view may show only one aspect of a depth-stencil image, hence the
                // separate view. The test of depth_view keeps the ordinary view for colour images,
                // the blank texture among them.
                const bool depth_plane = desc && desc->format == Format::R24_UNorm_X8_Typeless && img->depth_view;
                // No sampler is given because it is built into the set layout as an immutable one.
                images[n] = {VK_NULL_HANDLE, depth_plane ? img->depth_view : img->view, VK_IMAGE_LAYOUT_GENERAL};
                w.descriptorType = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
                w.pImageInfo = &images[n];
            }
            ++n;
        }
        // Placed after the checks, so a rejected draw neither ends the current pass nor opens a
        // new one. It also sets extent_, which the scissor below is clamped to.
        if (!ensure_rendering(st.rtv.resource, ds)) return;
        const Viewport& v = st.viewport;
        const int l = std::clamp(st.scissor.left, 0, int(extent_.width)), t = std::clamp(st.scissor.top, 0, int(extent_.height));
        const int r = std::clamp(st.scissor.right, l, int(extent_.width)), b = std::clamp(st.scissor.bottom, t, int(extent_.height));
        // An empty scissor lets no pixel through, so the draw ends here and the cached state stays
        // as it is.
        if (r == l || b == t) return;
        // State is set only where it changed: the driver revalidates on every change.
        if (pipeline_ != pipeline->pipeline) {
            vkCmdBindPipeline(cmd_, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline->pipeline);
            pipeline_ = pipeline->pipeline;
        }
        // Rows top to bottom, as the pipelines' clip space expects.
        const VkViewport vp{v.x, v.y + v.height, v.width, -v.height, v.min_depth, v.max_depth};
        // Until dynamic_set_ is true the cached values are only defaults that were never recorded,
        // so the first draw must set all four states even if its values happen to equal them.
        if (!dynamic_set_ || std::memcmp(&vp, &viewport_, sizeof vp) != 0) {
            vkCmdSetViewport(cmd_, 0, 1, &vp);
            viewport_ = vp;
        }
        const VkRect2D sc{{l, t}, {std::uint32_t(r - l), std::uint32_t(b - t)}};
        if (!dynamic_set_ || std::memcmp(&sc, &scissor_, sizeof sc) != 0) {
            vkCmdSetScissor(cmd_, 0, 1, &sc);
            scissor_ = sc;
        }
        if (!dynamic_set_ || st.stencil_ref != stencil_ref_) {
            vkCmdSetStencilReference(cmd_, VK_STENCIL_FACE_FRONT_AND_BACK, st.stencil_ref);
            stencil_ref_ = st.stencil_ref;
        }
        if (!dynamic_set_ || std::memcmp(st.blend_factor, blend_, sizeof blend_) != 0) {
            vkCmdSetBlendConstants(cmd_, st.blend_factor);
            std::memcpy(blend_, st.blend_factor, sizeof blend_);
        }
        dynamic_set_ = true;
        // Descriptors: pushed again when the layout or any of them changed.
        bool same = layout_ == sig->layout && pushed_count_ == n;
        for (std::uint32_t i = 0; same && i < n; ++i) {
            const Pushed now{writes[i].pBufferInfo ? writes[i].pBufferInfo->buffer : VK_NULL_HANDLE,
                             writes[i].pBufferInfo ? writes[i].pBufferInfo->offset : 0,
                             writes[i].pImageInfo ? writes[i].pImageInfo->imageView : VK_NULL_HANDLE};
            same = now.buffer == pushed_[i].buffer && now.offset == pushed_[i].offset && now.view == pushed_[i].view;
        }
        // One difference pushes the whole set again. A signature without parameters has nothing to
        // push, and an empty push would not be valid.
        if (!same && n) {
            d_.push_descriptors(cmd_, VK_PIPELINE_BIND_POINT_GRAPHICS, sig->layout, 0, n, writes);
            layout_ = sig->layout;
            pushed_count_ = n;
            for (std::uint32_t i = 0; i < n; ++i)
                pushed_[i] = {writes[i].pBufferInfo ? writes[i].pBufferInfo->buffer : VK_NULL_HANDLE,
                              writes[i].pBufferInfo ? writes[i].pBufferInfo->offset : 0,
                              writes[i].pImageInfo ? writes[i].pImageInfo->imageView : VK_NULL_HANDLE};
        }
        const VkDeviceSize stride = st.vertex_buffer.stride;
        const VkDeviceSize offset = vb_offset;
        // The stride belongs to the comparison because it is dynamic state here, supplied with the
        // buffer and not fixed in the pipeline.
        if (vb->buffer != vertex_buffer_ || offset != vertex_offset_ || stride != vertex_stride_) {
            vkCmdBindVertexBuffers2(cmd_, 0, 1, &vb->buffer, &offset, nullptr, &stride);
            vertex_buffer_ = vb->buffer;
            vertex_offset_ = offset;
            vertex_stride_ = stride;
        }
        if (ib->buffer != index_buffer_ || ib_offset != index_offset_) {
            vkCmdBindIndexBuffer(cmd_, ib->buffer, ib_offset, VK_INDEX_TYPE_UINT32);
            index_buffer_ = ib->buffer;
            index_offset_ = ib_offset;
        }
        // The device adds base_vertex to each index it fetches, which is the same sum that was
        // checked above. One instance is drawn.
        vkCmdDrawIndexed(cmd_, c.index_count, 1, c.start_index, c.base_vertex, 0);
    }

    // Copies b into a. Two buffers are copied up to the shorter size, two images over their common
    // area, starting at the top left: 800 x 600 into 640 x 700 copies 640 x 600. A buffer paired
    // with an image, or differing sample counts, is reported.
    void copy_resource(const Command& c) {
        end_rendering();
        if (VkBufferRecord *dst = buffer_of(c.a), *src = buffer_of(c.b); dst && src) {
            const VkBufferCopy region{0, 0, std::min(dst->size, src->size)};
            vkCmdCopyBuffer(cmd_, src->buffer, dst->buffer, 1, &region);
        } else if (VkImageRecord *di = image_of(c.a), *si = image_of(c.b); di && si && di->samples == si->samples) {
            copy_image(*si, *di, 0, 0, 0, 0, std::min(di->width, si->width), std::min(di->height, si->height));
        } else {
            dev_.validation().add("copy resource: sizes differ");
        }
        barrier();
    }

    // A copy between a render target and a texture changes the byte order: a blit converts.
    void copy_image(const VkImageRecord& si, const VkImageRecord& di, std::uint32_t sx, std::uint32_t sy,
                    std::uint32_t dx, std::uint32_t dy, std::uint32_t w, std::uint32_t h) {
        // Equal formats allow a plain texel copy, which also works for depth-stencil and
        // multisampled images. Going by the formats instead of the resource kinds means that
        // target to target and texture to texture both take this path.
        if (si.format == di.format) {
            VkImageCopy region{};
            region.srcSubresource = {si.aspects(), 0, 0, 1};
            region.dstSubresource = {di.aspects(), 0, 0, 1};
            region.srcOffset = {std::int32_t(sx), std::int32_t(sy), 0};
            region.dstOffset = {std::int32_t(dx), std::int32_t(dy), 0};
            region.extent = {w, h, 1};
            vkCmdCopyImage(cmd_, si.image, VK_IMAGE_LAYOUT_GENERAL, di.image, VK_IMAGE_LAYOUT_GENERAL, 1, &region);
            return;
        }
        // A blit handles single-sampled images only, so there is no conversion for multisampled
        // ones.
        if (si.samples != 1 || di.samples != 1) {
            dev_.validation().add("copy: multisampled images of different formats");
            return;
        }
        VkImageBlit blit{};
        blit.srcSubresource = blit.dstSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
        blit.srcOffsets[0] = {std::int32_t(sx), std::int32_t(sy), 0};
        // Source and destination boxes have the same size, so the blit does not scale and nearest
        // filtering reproduces each texel. Colour channels are matched by meaning: the bytes 10 20
        // 30 FF of an R, G, B, A texel arrive as 30 20 10 FF in a render target.
        blit.srcOffsets[1] = {std::int32_t(sx + w), std::int32_t(sy + h), 1};
        blit.dstOffsets[0] = {std::int32_t(dx), std::int32_t(dy), 0};
        blit.dstOffsets[1] = {std::int32_t(dx + w), std::int32_t(dy + h), 1};
        vkCmdBlitImage(cmd_, si.image, VK_IMAGE_LAYOUT_GENERAL, di.image, VK_IMAGE_LAYOUT_GENERAL, 1, &blit,
                       VK_FILTER_NEAREST);
    }

    void copy_buffer_region(const Command& c) {
        end_rendering();
        VkBufferRecord *dst = buffer_of(c.a), *src = buffer_of(c.b);
        // Each offset is checked before it is subtracted, so the remaining size cannot wrap
        // around. From a buffer of 256 bytes at offset 200, 56 bytes remain and a copy of 100 is
        // refused. Zero bytes are refused too, as Vulkan requires a non-empty region.
        if (dst && src && c.src_offset <= src->size && c.bytes <= src->size - c.src_offset &&
            c.dst_offset <= dst->size && c.bytes <= dst->size - c.dst_offset && c.bytes) {
            const VkBufferCopy region{c.src_offset, c.dst_offset, c.bytes};
            vkCmdCopyBuffer(cmd_, src->buffer, dst->buffer, 1, &region);
        } else {
            dev_.validation().add("copy buffer region: out of range");
        }
        barrier();
    }

    // Copies a rectangle between two images or between an image and a footprint, which is a
    // picture laid out in a buffer with its own offset and row pitch. The source rectangle is
    // settled first, and the kinds of the two locations then select the branch. Footprint texels
    // are taken as 4 bytes each.
    void copy_texture_region(const Command& c) {
        end_rendering();
        const TextureCopyLocation &dst = c.dst_loc, &src = c.src_loc;
        VkImageRecord* di = dst.is_footprint ? nullptr : image_of(dst.resource);
        VkImageRecord* si = src.is_footprint ? nullptr : image_of(src.resource);
        std::uint32_t x0 = 0, y0 = 0, w = 0, h = 0;
        if (src.is_footprint) {
            w = src.footprint.width;
            h = src.footprint.height;
        } else if (si) {
            w = si->width;
            h = si->height;
        }
        if (c.has_box) {
            x0 = c.box.left;
            y0 = c.box.top;
            // Edges in the wrong order give 0 instead of a huge unsigned difference, and the test
            // below then ends the copy.
            w = c.box.right > c.box.left ? c.box.right - c.box.left : 0;
            h = c.box.bottom > c.box.top ? c.box.bottom - c.box.top : 0;
        }
        if (w == 0 || h == 0) return;
        // A buffer copy moves bytes unchanged. Render targets hold B, G, R, A while the other
        // colour images hold R, G, B, A, so red and blue would come out exchanged.
        if ((di && src.is_footprint && di->format == kTargetFormat) ||
            (si && dst.is_footprint && si->format == kTargetFormat)) {
            dev_.validation().add("copy texture region: render targets are not copied through buffers");
            return;
        }
        if (di && src.is_footprint) {
            VkBufferRecord* b = buffer_of(src.resource);
            const std::uint64_t pitch = src.footprint.row_pitch;
            // Address of the first texel in the buffer: with offset 0, a pitch of 256 and the box
            // starting at x 3, y 2, it is 2 * 256 + 3 * 4 = 524.
            const std::uint64_t start = src.footprint.offset + y0 * pitch + x0 * 4ull;
            // The last row is counted only up to its last texel, not to the full pitch, so a
            // buffer that ends right after the picture is accepted: 3 rows of 10 texels at a pitch
            // of 256 need 2 * 256 + 40 = 552 bytes.
            if (!b || pitch % 4 || x0 + w > src.footprint.width || y0 + h > src.footprint.height ||
                c.dst_x + w > di->width || c.dst_y + h > di->height || start + (h - 1) * pitch + w * 4ull > b->size) {
                dev_.validation().add("copy texture region: footprint beyond buffer");
                return;
            }
            VkBufferImageCopy region{};
            region.bufferOffset = start;
            // Vulkan measures the row length in texels, so a pitch of 256 bytes becomes 64. This
            // is why a pitch that is not a multiple of 4 was refused above.
            region.bufferRowLength = std::uint32_t(pitch / 4);
            region.imageSubresource = {di->aspects(), 0, 0, 1};
            region.imageOffset = {std::int32_t(c.dst_x), std::int32_t(c.dst_y), 0};
            region.imageExtent = {w, h, 1};
            vkCmdCopyBufferToImage(cmd_, b->buffer, di->image, VK_IMAGE_LAYOUT_GENERAL, 1, &region);
        } else if (si && dst.is_footprint) {
            VkBufferRecord* b = buffer_of(dst.resource);
            const std::uint64_t pitch = dst.footprint.row_pitch;
            // In this direction the destination position lies in the buffer, so dst_x and dst_y go
            // into the byte offset, while the box gives the position in the image.
            const std::uint64_t start = dst.footprint.offset + c.dst_y * pitch + c.dst_x * 4ull;
            if (!b || pitch % 4 || x0 + w > si->width || y0 + h > si->height || start + (h - 1) * pitch + w * 4ull > b->size) {
                dev_.validation().add("copy texture region: footprint beyond buffer");
                return;
            }
            VkBufferImageCopy region{};
            region.bufferOffset = start;
            region.bufferRowLength = std::uint32_t(pitch / 4);
            region.imageSubresource = {si->aspects(), 0, 0, 1};
            region.imageOffset = {std::int32_t(x0), std::int32_t(y0), 0};
            region.imageExtent = {w, h, 1};
            vkCmdCopyImageToBuffer(cmd_, si->image, VK_IMAGE_LAYOUT_GENERAL, b->buffer, 1, &region);
        } else if (si && di && si->samples == di->samples) {
            if (x0 + w > si->width || y0 + h > si->height || c.dst_x + w > di->width || c.dst_y + h > di->height) {
                dev_.validation().add("copy texture region: footprint beyond buffer");
                return;
            }
            // Goes through copy_image, so images of different byte order are converted here as
            // well.
            copy_image(*si, *di, x0, y0, c.dst_x, c.dst_y, w, h);
        } else {
            dev_.validation().add("copy texture region: bad locations");
            return;
        }
        barrier();
    }

    // Averages a multisampled colour image b into the single-sampled image a, over their common
    // area. Depth images are refused, since vkCmdResolveImage is for colour.
    void resolve(const Command& c) {
        end_rendering();
        VkImageRecord *di = image_of(c.a), *si = image_of(c.b);
        if (!di || !si || di->samples != 1 || si->depth || di->depth) {
            dev_.validation().add("resolve: sizes differ");
            return;
        }
        // The resolve command demands a multisampled source, so a single-sampled one is copied
        // instead. copy_resource requests the barrier itself.
        if (si->samples == 1) {
            copy_resource(c);
            return;
        }
        VkImageResolve region{};
        region.srcSubresource = region.dstSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
        region.extent = {std::min(di->width, si->width), std::min(di->height, si->height), 1};
        vkCmdResolveImage(cmd_, si->image, VK_IMAGE_LAYOUT_GENERAL, di->image, VK_IMAGE_LAYOUT_GENERAL, 1, &region);
        barrier();
    }

    // What was last pushed for one binding. A constant buffer leaves view null and a texture
    // leaves buffer null, so a single comparison serves both kinds.
    struct Pushed {
        VkBuffer buffer = VK_NULL_HANDLE;
        VkDeviceSize offset = 0;
        VkImageView view = VK_NULL_HANDLE;
    };

    Device& dev_;
    VulkanDevice& d_;
    VkCommandBuffer cmd_;
    // What the command buffer has bound (state outlives render passes within one command buffer).
    bool dynamic_set_ = false;
    VkViewport viewport_{};
    VkRect2D scissor_{};
    std::uint32_t stencil_ref_ = 0;
    float blend_[4] = {};
    VkPipelineLayout layout_ = VK_NULL_HANDLE;
    std::uint32_t pushed_count_ = 0;
    // Holds as many entries as the descriptor arrays in draw; only the first pushed_count_ are
    // meaningful.
    Pushed pushed_[8];
    VkBuffer vertex_buffer_ = VK_NULL_HANDLE, index_buffer_ = VK_NULL_HANDLE;
    VkDeviceSize vertex_offset_ = 0, vertex_stride_ = 0, index_offset_ = 0;
    bool open_ = false;
    // Set by barrier and resolved in run, either by recording the barrier before the next command
    // or by the closing one.
    bool barrier_pending_ = false;
    // The attachments of the open pass, compared by address in ensure_rendering. They mean
    // something only while open_ is true.
    Resource *rt_ = nullptr, *ds_ = nullptr;
    VkExtent2D extent_{};
    VkPipeline pipeline_ = VK_NULL_HANDLE;
};

}  // namespace

// The first call, here or in one of the functions below, opens the drivers and may take noticeably
// longer than later ones. The reference stays valid for the life of the process.
const std::vector<AdapterDesc>& vulkan_adapters() { return instance().adapters; }
const std::string& vulkan_driver_manifest() { return instance().driver; }

// Builds a complete device or none: out is assigned only at the end, and on an early return the
// destructor of VulkanDevice releases what had been made so far.
HResult vulkan_create_device(const AdapterDesc& adapter, std::shared_ptr<VulkanDevice>& out) {
    Instance& inst = instance();
    if (adapter.vulkan_index >= inst.devices.size()) return kNotFound;
    auto d = std::make_shared<VulkanDevice>();
    d->physical = inst.devices[adapter.vulkan_index];
    vkGetPhysicalDeviceProperties(d->physical, &d->props);
    vkGetPhysicalDeviceMemoryProperties(d->physical, &d->memory);

    std::uint32_t nq = 0;
    vkGetPhysicalDeviceQueueFamilyProperties(d->physical, &nq, nullptr);
    std::vector<VkQueueFamilyProperties> families(nq);
    vkGetPhysicalDeviceQueueFamilyProperties(d->physical, &nq, families.data());
    // nq is one past the last family and serves as the mark for none found; the loop stops at the
    // first family with graphics. Such a family also accepts transfer commands, so one queue is
    // enough for draws and copies.
    std::uint32_t family = nq;
    for (std::uint32_t i = 0; i < nq && family == nq; ++i)
        if (families[i].queueFlags & VK_QUEUE_GRAPHICS_BIT) family = i;
    if (family == nq) return kUnsupported;

    // A depth-stencil format with 8 stencil bits that can be an attachment.
    for (VkFormat f : {VK_FORMAT_D24_UNORM_S8_UINT, VK_FORMAT_D32_SFLOAT_S8_UINT}) {
        VkFormatProperties fp;
        vkGetPhysicalDeviceFormatProperties(d->physical, f, &fp);
        if (fp.optimalTilingFeatures & VK_FORMAT_FEATURE_DEPTH_STENCIL_ATTACHMENT_BIT) {
            // The first format that qualifies wins, so the 24-bit one is preferred and the 32-bit
            // float one is the fallback. Images and pipelines both read this field, which keeps
            // their formats equal.
            d->depth_format = f;
            break;
        }
    }
    if (d->depth_format == VK_FORMAT_UNDEFINED) return kUnsupported;

    const float priority = 1.f;
    VkDeviceQueueCreateInfo qci{VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO};
    qci.queueFamilyIndex = family;
    qci.queueCount = 1;
    qci.pQueuePriorities = &priority;
    VkPhysicalDeviceVulkan13Features f13{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_3_FEATURES};
    // A feature must be enabled here as well as supported; usable has already checked that the
    // device offers it.
    f13.dynamicRendering = VK_TRUE;
    const char* extensions[] = {VK_KHR_PUSH_DESCRIPTOR_EXTENSION_NAME};
    VkDeviceCreateInfo dci{VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO, &f13};
    dci.queueCreateInfoCount = 1;
    dci.pQueueCreateInfos = &qci;
    dci.enabledExtensionCount = 1;
    dci.ppEnabledExtensionNames = extensions;
    if (vkCreateDevice(d->physical, &dci, nullptr, &d->device) != VK_SUCCESS) {
        // Keeps the handle null after a failed call, so that the destructor returns without
        // touching a device that does not exist.
        d->device = VK_NULL_HANDLE;
        return kUnsupported;
    }
    vkGetDeviceQueue(d->device, family, 0, &d->queue);
    // The command belongs to an extension, so its address is asked from the device. draw calls it
    // through this pointer, hence the refusal when it is missing.
    d->push_descriptors =
        reinterpret_cast<PFN_vkCmdPushDescriptorSetKHR>(vkGetDeviceProcAddr(d->device, "vkCmdPushDescriptorSetKHR"));
    if (!d->push_descriptors) return kUnsupported;

    VkCommandPoolCreateInfo pci{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
    // Permits resetting a single command buffer, which begin does before each recording.
    pci.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
    pci.queueFamilyIndex = family;
    if (vkCreateCommandPool(d->device, &pci, nullptr, &d->pool) != VK_SUCCESS) return kUnsupported;
    VkCommandBufferAllocateInfo cai{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
    cai.commandPool = d->pool;
    cai.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    cai.commandBufferCount = 1;
    if (vkAllocateCommandBuffers(d->device, &cai, &d->cmd) != VK_SUCCESS) return kUnsupported;
    VkFenceCreateInfo fci{VK_STRUCTURE_TYPE_FENCE_CREATE_INFO};
    if (vkCreateFence(d->device, &fci, nullptr, &d->fence) != VK_SUCCESS) return kUnsupported;

    // Being a fresh image, the texture is zeroed by the first begin, which makes it transparent.
    // Everything the image code needs from the device must be in place by now, so this comes last.
    if (failed(vulkan_create_image(d, ResourceDesc::texture2d(Format::R8G8B8A8_UNorm, 1, 1), d->blank)))
        return kUnsupported;
    // The record would otherwise hold a shared_ptr to the device that holds the record, and
    // neither would ever be freed.
    static_cast<VkImageRecord*>(d->blank.get())->owner.reset();  // the device owns it
    out = std::move(d);
    return kOk;
}

// Tells whether images of this kind can be rendered with the given sample count. A Vulkan sample
// flag has the value of its count, so a power of two can be tested directly against the mask: 4 &
// 3 is 0 and passes on to the mask, 6 & 5 is 4 and is refused. Zero is refused, and a
// depth-stencil image needs both planes to support the count.
bool vulkan_supports_samples(const VulkanDevice& d, Format format, std::uint32_t samples) {
    const VkSampleCountFlags flags = format == Format::D24_UNorm_S8_UInt
                                         ? d.props.limits.framebufferStencilSampleCounts &
                                               d.props.limits.framebufferDepthSampleCounts
                                         : d.props.limits.framebufferColorSampleCounts;
    return samples && (samples & (samples - 1)) == 0 && (flags & samples);
}

HResult vulkan_create_buffer(const std::shared_ptr<VulkanDevice>& device, std::uint64_t bytes,
                             std::shared_ptr<void>& native, std::byte*& mapped) {
    // The record owns what is created from here on, so an early return releases it. The erase in
    // its destructor finds no entry then, which is harmless.
    auto rec = std::make_shared<VkBufferRecord>();
    rec->owner = device;
    rec->size = bytes;
    void* p = nullptr;
    if (!create_host_buffer(*device, bytes,
                            VK_BUFFER_USAGE_VERTEX_BUFFER_BIT | VK_BUFFER_USAGE_INDEX_BUFFER_BIT |
                                VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT | VK_BUFFER_USAGE_TRANSFER_SRC_BIT |
                                VK_BUFFER_USAGE_TRANSFER_DST_BIT,
                            rec->buffer, rec->memory, p))
        return kOutOfMemory;
    rec->mapped = static_cast<std::byte*>(p);
    // New memory has undefined content; buffers start zeroed, as images do.
    std::memset(rec->mapped, 0, bytes);
    {
        std::lock_guard lock(device->objects_mutex);
        // Registered only once it is mapped, because the mapped address is the key. From here on
        // draws can find the buffer by any address inside it.
        device->buffers[reinterpret_cast<std::uintptr_t>(rec->mapped)] = rec.get();
    }
    mapped = rec->mapped;
    // The shared_ptr to void remembers the record's real destructor. The mapped pointer given to
    // the caller is borrowed and ends with the last reference to native.
    native = std::move(rec);
    return kOk;
}

namespace {

// Whether images like `ci` can be rendered into, copied and sampled with linear tiling.
bool linear_targets(VulkanDevice& d, const VkImageCreateInfo& ci) {
    // The query asks about linear tiling whatever ci.tiling says, so the caller can pass its
    // description before changing it. The usage must be supported as a whole, and the extent and a
    // single sample must fit within the limits.
    VkImageFormatProperties props{};
    if (vkGetPhysicalDeviceImageFormatProperties(d.physical, ci.format, ci.imageType, VK_IMAGE_TILING_LINEAR, ci.usage,
                                                 0, &props) != VK_SUCCESS)
        return false;
    return props.maxExtent.width >= ci.extent.width && props.maxExtent.height >= ci.extent.height &&
           (props.sampleCounts & VK_SAMPLE_COUNT_1_BIT);
}

}  // namespace

HResult vulkan_create_image(const std::shared_ptr<VulkanDevice>& device, const ResourceDesc& desc,
                            std::shared_ptr<void>& native) {
    VulkanDevice& d = *device;
    // On any failure below the record is dropped and its destructor releases the handles made so
    // far.
    auto rec = std::make_shared<VkImageRecord>();
    rec->dev = device.get();
    rec->owner = device;
    rec->depth = desc.format == Format::D24_UNorm_S8_UInt || desc.format == Format::R24_UNorm_X8_Typeless;
    rec->width = std::uint32_t(desc.width);
    rec->height = desc.height;
    // A count of 0 is treated as a single sample.
    rec->samples = std::max<std::uint32_t>(1, desc.sample.count);
    if (!vulkan_supports_samples(d, rec->depth ? Format::D24_UNorm_S8_UInt : Format::R8G8B8A8_UNorm, rec->samples))
        return kInvalidArg;
    // Only colour images flagged as render targets take kTargetFormat. Other textures keep their
    // own format, which is what allows them to be filled from buffers.
    const bool target = !rec->depth && (desc.flags & kAllowRenderTarget);
    const VkFormat format = target ? kTargetFormat : vk_format(desc.format, d.depth_format);
    rec->format = format;
    VkImageCreateInfo ci{VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
    ci.imageType = VK_IMAGE_TYPE_2D;
    ci.format = format;
    ci.extent = {rec->width, rec->height, 1};
    ci.mipLevels = 1;
    ci.arrayLayers = 1;
    ci.samples = VkSampleCountFlagBits(rec->samples);
    ci.tiling = VK_IMAGE_TILING_OPTIMAL;
    // Transfer destination is needed by every image, not only by those copied into, because
    // prepare_fresh_images zeroes them with a transfer clear.
    ci.usage = VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT;
    ci.usage |= rec->depth ? VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT : VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;
    ci.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    // A swap chain buffer is read by the processor after each present: where the device can render
    // into linear host-visible memory (a processor device always can), it is kept there and read in
    // place, without a copy into a read-back buffer.
    if (target && rec->samples == 1 && (desc.flags & kSwapChainBuffer) && linear_targets(d, ci)) {
        ci.tiling = VK_IMAGE_TILING_LINEAR;
        VkMemoryRequirements req;
        if (vkCreateImage(d.device, &ci, nullptr, &rec->image) == VK_SUCCESS) {
            vkGetImageMemoryRequirements(d.device, rec->image, &req);
            void* p = nullptr;
            const VkMemoryPropertyFlags host = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
            // Each step depends on the one before, and a failure at any of them is no error: the
            // attempt is undone and the image is made again with optimal tiling below.
            if (d.memory_type(req.memoryTypeBits, host) >= 0 && allocate_memory(d, req, host, rec->memory) &&
                vkBindImageMemory(d.device, rec->image, rec->memory, 0) == VK_SUCCESS &&
                vkMapMemory(d.device, rec->memory, 0, VK_WHOLE_SIZE, 0, &p) == VK_SUCCESS) {
                const VkImageSubresource sub{VK_IMAGE_ASPECT_COLOR_BIT, 0, 0};
                VkSubresourceLayout layout{};
                vkGetImageSubresourceLayout(d.device, rec->image, &sub, &layout);
                // The driver decides where the texels start and how far apart the rows are. Rows
                // may be padded, so a reader has to step by row_pitch and not by width * 4.
                rec->host = static_cast<const std::uint8_t*>(p) + layout.offset;
                rec->row_pitch = layout.rowPitch;
            } else {
                if (p) vkUnmapMemory(d.device, rec->memory);
                if (rec->memory) vkFreeMemory(d.device, rec->memory, nullptr);
                vkDestroyImage(d.device, rec->image, nullptr);
                // The handles are set to null because the test below uses image to see whether an
                // image is still needed, and so that the destructor does not release them a second
                // time.
                rec->memory = VK_NULL_HANDLE;
                rec->image = VK_NULL_HANDLE;
            }
        }
        // Back to optimal tiling for the ordinary path, which uses the same ci if the linear
        // attempt did not succeed.
        ci.tiling = VK_IMAGE_TILING_OPTIMAL;
    }
    if (!rec->image) {
        if (vkCreateImage(d.device, &ci, nullptr, &rec->image) != VK_SUCCESS) {
            rec->image = VK_NULL_HANDLE;
            return kOutOfMemory;
        }
        VkMemoryRequirements req;
        vkGetImageMemoryRequirements(d.device, rec->image, &req);
        // Device-local memory is asked for but not insisted on, see allocate_memory.
        if (!allocate_memory(d, req, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT, rec->memory) ||
            vkBindImageMemory(d.device, rec->image, rec->memory, 0) != VK_SUCCESS)
            return kOutOfMemory;
    }
    VkImageViewCreateInfo vi{VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
    vi.image = rec->image;
    vi.viewType = VK_IMAGE_VIEW_TYPE_2D;
    vi.format = format;
    vi.subresourceRange = {rec->aspects(), 0, 1, 0, 1};
    if (vkCreateImageView(d.device, &vi, nullptr, &rec->view) != VK_SUCCESS) return kOutOfMemory;
    if (rec->depth) {
        // The same description with the aspect narrowed to depth. It is the view draw uses when a
        // descriptor asks for the depth plane.
        vi.subresourceRange.aspectMask = VK_IMAGE_ASPECT_DEPTH_BIT;
        if (vkCreateImageView(d.device, &vi, nullptr, &rec->depth_view) != VK_SUCCESS) return kOutOfMemory;
    }
    {
        std::lock_guard lock(d.objects_mutex);
        // Queued only when complete. The next begin moves the image to the general layout and
        // zeroes it, before any command uses it.
        d.fresh_images.push_back(rec.get());
    }
    native = std::move(rec);
    return kOk;
}

// Turns the root parameters into one descriptor set layout, binding i for parameter i, and a
// pipeline layout around it. A constant buffer parameter becomes a uniform buffer, any other a
// texture combined with its sampler.
HResult vulkan_create_root_signature(const std::shared_ptr<VulkanDevice>& device, RootSignature& signature) {
    VulkanDevice& d = *device;
    const RootSignatureDesc& desc = signature.desc();
    auto rec = std::make_shared<VkSignatureRecord>();
    rec->owner = device;
    rec->parameters = desc.parameters;
    std::vector<VkDescriptorSetLayoutBinding> bindings;
    // Sized in full beforehand, because the bindings keep pointers to its elements until the
    // layout is created. Growing it in the loop could move the elements and leave those pointers
    // dangling.
    std::vector<VkSampler> samplers(desc.parameters.size(), VK_NULL_HANDLE);
    for (std::size_t i = 0; i < desc.parameters.size(); ++i) {
        const RootParameter& p = desc.parameters[i];
        VkDescriptorSetLayoutBinding b{};
        b.binding = std::uint32_t(i);
        b.descriptorCount = 1;
        b.stageFlags = p.visibility == ShaderVisibility::Vertex  ? VK_SHADER_STAGE_VERTEX_BIT
                       : p.visibility == ShaderVisibility::Pixel ? VK_SHADER_STAGE_FRAGMENT_BIT
                                                                 : VK_SHADER_STAGE_ALL_GRAPHICS;
        if (p.type == RootParameterType::Cbv) {
            b.descriptorType = VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER;
        } else {
            b.descriptorType = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
            StaticSampler s;  // linear and wrapping unless the signature names one
            for (const StaticSampler& candidate : desc.static_samplers) s = candidate;
            // The sampler comes from the device's cache and is owned there, so the layout record
            // does not destroy it.
            samplers[i] = d.sampler(s);
            b.pImmutableSamplers = &samplers[i];
        }
        bindings.push_back(b);
    }
    VkDescriptorSetLayoutCreateInfo sci{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO};
    // Marks the layout for push descriptors: its contents are recorded into the command buffer by
    // draw, and no descriptor pool or set is ever allocated.
    sci.flags = VK_DESCRIPTOR_SET_LAYOUT_CREATE_PUSH_DESCRIPTOR_BIT_KHR;
    sci.bindingCount = std::uint32_t(bindings.size());
    sci.pBindings = bindings.data();
    if (vkCreateDescriptorSetLayout(d.device, &sci, nullptr, &rec->set_layout) != VK_SUCCESS) return kInvalidArg;
    VkPipelineLayoutCreateInfo lci{VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
    lci.setLayoutCount = 1;
    lci.pSetLayouts = &rec->set_layout;
    if (vkCreatePipelineLayout(d.device, &lci, nullptr, &rec->layout) != VK_SUCCESS) return kInvalidArg;
    signature.native = std::move(rec);
    return kOk;
}

namespace {

// The two BlendFactor values refer to the constant colour, which is dynamic state that draw sets
// from blend_factor. The return after the switch is for values outside the enumeration.
VkBlendFactor vk_blend(Blend b) {
    switch (b) {
        case Blend::Zero: return VK_BLEND_FACTOR_ZERO;
        case Blend::One: return VK_BLEND_FACTOR_ONE;
        case Blend::SrcAlpha: return VK_BLEND_FACTOR_SRC_ALPHA;
        case Blend::InvSrcAlpha: return VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA;
        case Blend::BlendFactor: return VK_BLEND_FACTOR_CONSTANT_COLOR;
        case Blend::InvBlendFactor: return VK_BLEND_FACTOR_ONE_MINUS_CONSTANT_COLOR;
    }
    return VK_BLEND_FACTOR_ONE;
}
// Covers the comparison functions named in the switch; any other value compares as always passing.
VkCompareOp vk_compare(ComparisonFunc f) {
    switch (f) {
        case ComparisonFunc::Never: return VK_COMPARE_OP_NEVER;
        case ComparisonFunc::Less: return VK_COMPARE_OP_LESS;
        case ComparisonFunc::Equal: return VK_COMPARE_OP_EQUAL;
        case ComparisonFunc::Always: return VK_COMPARE_OP_ALWAYS;
    }
    return VK_COMPARE_OP_ALWAYS;
}
// IncrSat stops at the largest stencil value, while Incr wraps: from 255 in an 8-bit stencil the
// first stays at 255 and the second goes to 0. Unlisted values keep the stencil unchanged.
VkStencilOp vk_stencil(StencilOp o) {
    switch (o) {
        case StencilOp::Keep: return VK_STENCIL_OP_KEEP;
        case StencilOp::Zero: return VK_STENCIL_OP_ZERO;
        case StencilOp::Replace: return VK_STENCIL_OP_REPLACE;
        case StencilOp::IncrSat: return VK_STENCIL_OP_INCREMENT_AND_CLAMP;
        case StencilOp::Incr: return VK_STENCIL_OP_INCREMENT_AND_WRAP;
    }
    return VK_STENCIL_OP_KEEP;
}
// Builds the state for one face. The masks come from the common description, so front and back
// share them. The reference value is left at 0 because it is dynamic and draw supplies it.
VkStencilOpState vk_stencil_state(const StencilOpDesc& s, const DepthStencilDesc& d) {
    VkStencilOpState out{};
    out.failOp = vk_stencil(s.fail);
    out.passOp = vk_stencil(s.pass);
    out.depthFailOp = vk_stencil(s.depth_fail);
    out.compareOp = vk_compare(s.func);
    out.compareMask = d.stencil_read_mask;
    out.writeMask = d.stencil_write_mask;
    return out;
}

}  // namespace

// Compiles a graphics pipeline from the description. The root signature must have been given its
// native object first, since the layout comes from it. What is fixed here has to match what draw
// and ensure_rendering do later: attachment formats, sample count and the list of dynamic states.
HResult vulkan_create_pipeline(const std::shared_ptr<VulkanDevice>& device, PipelineState& pipeline) {
    VulkanDevice& d = *device;
    const GraphicsPipelineDesc& desc = pipeline.desc();
    if (!desc.vs.spirv.words || !desc.ps.spirv.words || !desc.root_signature->native) return kInvalidArg;
    if (!vulkan_supports_samples(d, Format::R8G8B8A8_UNorm, desc.sample.count)) return kInvalidArg;
    auto rec = std::make_shared<VkPipelineRecord>();
    rec->owner = device;
    // Shared, not borrowed: the layout must outlive the pipeline for as long as draws push
    // descriptors through it.
    rec->signature = desc.root_signature->native;
    auto* sig = static_cast<VkSignatureRecord*>(rec->signature.get());

    VkShaderModule modules[2] = {VK_NULL_HANDLE, VK_NULL_HANDLE};
    const ShaderCode* code[2] = {&desc.vs.spirv, &desc.ps.spirv};
    VkPipelineShaderStageCreateInfo stages[2];
    for (int i = 0; i < 2; ++i) {
        VkShaderModuleCreateInfo mci{VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO};
        mci.codeSize = code[i]->bytes;
        mci.pCode = code[i]->words;
        if (vkCreateShaderModule(d.device, &mci, nullptr, &modules[i]) != VK_SUCCESS) {
            // When the second stage fails, the module of the first already exists and has no
            // owner, so it is destroyed by hand.
            if (modules[0]) vkDestroyShaderModule(d.device, modules[0], nullptr);
            return kInvalidArg;
        }
        stages[i] = VkPipelineShaderStageCreateInfo{VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO};
        stages[i].stage = i == 0 ? VK_SHADER_STAGE_VERTEX_BIT : VK_SHADER_STAGE_FRAGMENT_BIT;
        stages[i].module = modules[i];
        stages[i].pName = "main";
    }

    // One interleaved vertex buffer at binding 0. The stride given here has no effect, because the
    // stride is declared dynamic below and draw passes the real one with the buffer.
    VkVertexInputBindingDescription binding{0, 20, VK_VERTEX_INPUT_RATE_VERTEX};
    std::vector<VkVertexInputAttributeDescription> attributes;
    // The shader location of an element is its position in the input layout, so the order of the
    // layout has to match the vertex shader's inputs.
    for (std::size_t i = 0; i < desc.input_layout.size(); ++i)
        attributes.push_back({std::uint32_t(i), 0, vk_format(desc.input_layout[i].format, VK_FORMAT_UNDEFINED),
                              desc.input_layout[i].offset});
    VkPipelineVertexInputStateCreateInfo vin{VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO};
    vin.vertexBindingDescriptionCount = 1;
    vin.pVertexBindingDescriptions = &binding;
    vin.vertexAttributeDescriptionCount = std::uint32_t(attributes.size());
    vin.pVertexAttributeDescriptions = attributes.data();
    VkPipelineInputAssemblyStateCreateInfo ia{VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO};
    ia.topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
    VkPipelineViewportStateCreateInfo vps{VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO};
    // Only the counts are fixed; the viewport and scissor themselves are dynamic.
    vps.viewportCount = vps.scissorCount = 1;
    VkPipelineRasterizationStateCreateInfo rs{VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO};
    rs.polygonMode = VK_POLYGON_MODE_FILL;
    rs.cullMode = desc.rasterizer.cull == CullMode::Front  ? VK_CULL_MODE_FRONT_BIT
                  : desc.rasterizer.cull == CullMode::Back ? VK_CULL_MODE_BACK_BIT
                                                           : VK_CULL_MODE_NONE;
    // The viewport flips rows, which turns the winding around.
    rs.frontFace = desc.rasterizer.front_counter_clockwise ? VK_FRONT_FACE_CLOCKWISE : VK_FRONT_FACE_COUNTER_CLOCKWISE;
    rs.lineWidth = 1.f;
    VkPipelineMultisampleStateCreateInfo ms{VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO};
    ms.rasterizationSamples = VkSampleCountFlagBits(desc.sample.count);
    // Vulkan takes the mask by pointer, so it needs a variable that lives until the pipeline is
    // created.
    const VkSampleMask mask = desc.sample_mask;
    ms.pSampleMask = &mask;
    VkPipelineDepthStencilStateCreateInfo dss{VK_STRUCTURE_TYPE_PIPELINE_DEPTH_STENCIL_STATE_CREATE_INFO};
    // Only the stencil test is configured. The depth test and depth writes stay off, as the
    // structure is otherwise zero, so draws leave the depth plane alone.
    dss.stencilTestEnable = desc.depth_stencil.stencil_enable;
    dss.front = vk_stencil_state(desc.depth_stencil.front, desc.depth_stencil);
    dss.back = vk_stencil_state(desc.depth_stencil.back, desc.depth_stencil);
    VkPipelineColorBlendAttachmentState att{};
    att.blendEnable = desc.blend.enable;
    att.srcColorBlendFactor = vk_blend(desc.blend.src);
    att.dstColorBlendFactor = vk_blend(desc.blend.dst);
    att.colorBlendOp = VK_BLEND_OP_ADD;
    att.srcAlphaBlendFactor = vk_blend(desc.blend.src_alpha);
    att.dstAlphaBlendFactor = vk_blend(desc.blend.dst_alpha);
    att.alphaBlendOp = VK_BLEND_OP_ADD;
    // Vulkan numbers the channels R 1, G 2, B 4, A 8 and takes no other bits. A mask of 0x7 writes
    // the colours and keeps the alpha of the target.
    att.colorWriteMask = desc.blend.write_mask & 0xF;
    VkPipelineColorBlendStateCreateInfo cb{VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO};
    cb.attachmentCount = desc.num_render_targets ? 1 : 0;
    cb.pAttachments = &att;
    // The pipeline carries no values for these states, so draw must have recorded each of them
    // before its first draw call. A state added here needs a matching command there.
    const VkDynamicState dynamic[] = {VK_DYNAMIC_STATE_VIEWPORT, VK_DYNAMIC_STATE_SCISSOR,
                                      VK_DYNAMIC_STATE_STENCIL_REFERENCE, VK_DYNAMIC_STATE_BLEND_CONSTANTS,
                                      VK_DYNAMIC_STATE_VERTEX_INPUT_BINDING_STRIDE};
    VkPipelineDynamicStateCreateInfo dyn{VK_STRUCTURE_TYPE_PIPELINE_DYNAMIC_STATE_CREATE_INFO};
    dyn.dynamicStateCount = std::uint32_t(std::size(dynamic));
    dyn.pDynamicStates = dynamic;
    const VkFormat color_format = kTargetFormat;
    // Takes the place of a render pass object: it names the formats of the attachments the
    // pipeline will meet. Colour is always kTargetFormat, the format in which vulkan_create_image
    // makes render targets.
    VkPipelineRenderingCreateInfo rendering{VK_STRUCTURE_TYPE_PIPELINE_RENDERING_CREATE_INFO};
    rendering.colorAttachmentCount = desc.num_render_targets ? 1 : 0;
    rendering.pColorAttachmentFormats = &color_format;
    // Left undefined without a depth-stencil format; draw then opens its pass without that
    // attachment.
    if (desc.dsv_format != Format::Unknown) rendering.depthAttachmentFormat = rendering.stencilAttachmentFormat = d.depth_format;

    VkGraphicsPipelineCreateInfo gci{VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO, &rendering};
    gci.stageCount = 2;
    gci.pStages = stages;
    gci.pVertexInputState = &vin;
    gci.pInputAssemblyState = &ia;
    gci.pViewportState = &vps;
    gci.pRasterizationState = &rs;
    gci.pMultisampleState = &ms;
    gci.pDepthStencilState = &dss;
    gci.pColorBlendState = &cb;
    gci.pDynamicState = &dyn;
    gci.layout = sig->layout;
    const VkResult r = vkCreateGraphicsPipelines(d.device, VK_NULL_HANDLE, 1, &gci, nullptr, &rec->pipeline);
    // The modules are needed only while the pipeline is being created, so they go whether or not
    // that succeeded.
    for (VkShaderModule m : modules) vkDestroyShaderModule(d.device, m, nullptr);
    if (r != VK_SUCCESS) {
        rec->pipeline = VK_NULL_HANDLE;
        return kFail;
    }
    pipeline.native = std::move(rec);
    return kOk;
}

// Runs a command list and returns when the device has finished it. The mutex is held throughout,
// so lists from several threads run one after the other and no buffer or image is destroyed while
// in use.
void vulkan_execute(Device& dev, const std::vector<Command>& commands) {
    VulkanDevice& d = *dev.vulkan();
    std::lock_guard lock(d.mutex);
    if (!begin(d)) {
        // Nothing is drawn when recording cannot start, but the resource states still follow the
        // list, so later lists do not see transitions that seem to have been skipped.
        for (const Command& c : commands)
            if (c.kind == Command::Transition) track_transition(dev, c);
        return;
    }
    Recorder(dev, d).run(commands);
    submit_and_wait(dev, d);
}

// Returns the pixels of a render target as B, G, R, A bytes, with the distance between rows in
// row_pitch. The pointer is to the whole picture even when a region is given, and it belongs to
// the image, so it must not outlive it. Null is returned for anything but a single-sampled render
// target, and when the device is lost or the copy cannot be made.
const std::uint8_t* vulkan_read_target(Device& dev, Resource& target, const Rect* region, std::uint64_t& row_pitch) {
    VulkanDevice& d = *dev.vulkan();
    VkImageRecord* img = image_of(&target);
    if (!img || img->format != kTargetFormat || img->samples != 1) return nullptr;
    std::lock_guard lock(d.mutex);
    // Read in place: the lists that drew it have finished (each submission is waited for).
    if (img->host) {
        row_pitch = img->row_pitch;
        return d.lost ? nullptr : img->host;
    }
    // The read-back buffer has no padding between rows: an image 800 wide has a pitch of 3200
    // bytes.
    row_pitch = std::uint64_t(img->width) * 4;
    // Made on the first read and kept with the image, so repeated reads only pay for the copy.
    if (!img->readback) {
        void* p = nullptr;
        if (!create_host_buffer(d, std::uint64_t(img->width) * img->height * 4, VK_BUFFER_USAGE_TRANSFER_DST_BIT,
                                img->readback, img->readback_memory, p))
            return nullptr;
        img->readback_mapped = static_cast<std::uint8_t*>(p);
    }
    // A region lands where it lies in the picture (rows of the image's width).
    VkBufferImageCopy copy{};
    copy.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    copy.imageExtent = {img->width, img->height, 1};
    // A missing, empty or inverted region leaves the copy set to the whole image.
    if (region && region->left < region->right && region->top < region->bottom) {
        // The region may reach beyond the image and is cut to it. Right and bottom are clamped to
        // no less than left and top, so the unsigned differences below cannot wrap.
        const std::uint32_t left = std::uint32_t(std::clamp<std::int32_t>(region->left, 0, std::int32_t(img->width)));
        const std::uint32_t top = std::uint32_t(std::clamp<std::int32_t>(region->top, 0, std::int32_t(img->height)));
        const std::uint32_t right = std::uint32_t(std::clamp<std::int32_t>(region->right, std::int32_t(left), std::int32_t(img->width)));
        const std::uint32_t bottom = std::uint32_t(std::clamp<std::int32_t>(region->bottom, std::int32_t(top), std::int32_t(img->height)));
        // No texel is asked for, so nothing is submitted and the buffer is returned with what
        // earlier reads left in it.
        if (right == left || bottom == top) return img->readback_mapped;  // outside the image
        // Offset of the region's first texel in the full picture: with a width of 800, top 10 and
        // left 20 it is (10 * 800 + 20) * 4 = 32080. The rest of the buffer keeps its earlier
        // contents, so a caller should look only inside the region it asked for.
        copy.bufferOffset = (std::uint64_t(top) * img->width + left) * 4;
        copy.bufferRowLength = img->width;
        copy.imageOffset = {std::int32_t(left), std::int32_t(top), 0};
        copy.imageExtent = {right - left, bottom - top, 1};
    }
    if (!begin(d)) return nullptr;
    // Orders the copy after whatever was written to the image before, including the clear of a
    // fresh image.
    full_barrier(d.cmd);
    vkCmdCopyImageToBuffer(d.cmd, img->image, VK_IMAGE_LAYOUT_GENERAL, img->readback, 1, &copy);
    VkMemoryBarrier host{VK_STRUCTURE_TYPE_MEMORY_BARRIER};
    host.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
    // Makes the copied bytes visible to the processor. Waiting for the fence alone does not
    // guarantee that, even with coherent memory.
    host.dstAccessMask = VK_ACCESS_HOST_READ_BIT;
    vkCmdPipelineBarrier(d.cmd, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_HOST_BIT, 0, 1, &host, 0, nullptr, 0,
                         nullptr);
    submit_and_wait(dev, d);
    return d.lost ? nullptr : img->readback_mapped;
}

}  // namespace VekMP::Gpu
