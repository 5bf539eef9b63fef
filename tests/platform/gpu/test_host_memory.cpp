/*
 * Checks how much host memory heaps and textures take, by setting the device's own count beside
 * the pages the kernel holds resident. The software backend counts a heap's full size at once,
 * while its pages appear only when written. The Vulkan backend has no host bytes for the heap
 * tested here and counts only the texture placed in it.
 */
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <vector>

#include "platform/gpu/gpu.hpp"
#include "platform/gpu/vulkan.hpp"

using namespace VekMP::Gpu;

namespace {

// Null means no adapter or a failed creation, so callers assert on the result first.
std::shared_ptr<Device> device_of(Backend backend) {
    const auto adapters = backend_adapters(backend);
    if (adapters.empty()) return nullptr;
    std::shared_ptr<Device> d;
    if (failed(create_device(std::make_shared<Adapter>(adapters.front()), FeatureLevel::Level_11_0, d))) return nullptr;
    return d;
}

// mincore fills one byte per page, and its lowest bit says whether the page is in memory. It needs
// a page-aligned start: a misaligned pointer gives -1, which fails the comparisons too.
int resident_pages(const std::byte* p, std::size_t bytes) {
    const std::size_t page = std::size_t(sysconf(_SC_PAGESIZE));
    std::vector<unsigned char> in((bytes + page - 1) / page);
    if (mincore(const_cast<std::byte*>(p), bytes, in.data()) != 0) return -1;
    int n = 0;
    for (unsigned char c : in) n += c & 1;
    return n;
}

}  // namespace

TEST(HostMemory, AHeapIsResidentOnlyWhereWrittenAndCountedWhileAlive) {
    auto device = device_of(Backend::Software);
    ASSERT_TRUE(device);
    constexpr std::uint64_t kBytes = 4ull << 20;
    std::shared_ptr<Heap> heap;
    ASSERT_FALSE(failed(device->create_heap(kBytes, HeapType::Default, kHeapFlagNone, heap)));
    EXPECT_EQ(device->memory_bytes(), kBytes);
    EXPECT_EQ(resident_pages(heap->memory(), kBytes), 0) << "a fresh heap is zero pages never touched";
    heap->memory()[kBytes / 2] = std::byte{1};
    // The byte written 2 MiB into the heap may bring in its own page only.
    EXPECT_EQ(resident_pages(heap->memory(), kBytes), 1);
    EXPECT_EQ(heap->memory()[kBytes / 2 + 1], std::byte{0});

    std::shared_ptr<Resource> target;
    ASSERT_FALSE(failed(device->create_committed_resource(
        HeapType::Default, ResourceDesc::texture2d(Format::R8G8B8A8_UNorm, 512, 512, 1, kAllowRenderTarget),
        ResourceState::RenderTarget, nullptr, target)));
    // 4 MiB for the heap plus 512 * 512 * 4 = 1 MiB for the target.
    EXPECT_EQ(device->memory_bytes(), kBytes + 512 * 512 * 4);
    EXPECT_EQ(resident_pages(target->memory(), 512 * 512 * 4), 0);
    heap.reset();
    target.reset();
    EXPECT_EQ(device->memory_bytes(), 0u);
}

TEST(HostMemory, AVulkanHeapKeepsOnlyThePlacementsBookkeeping) {
    if (vulkan_adapters().empty()) GTEST_SKIP() << "no usable Vulkan device";
    auto device = device_of(Backend::Vulkan);
    ASSERT_TRUE(device);
    std::shared_ptr<Heap> heap;
    ASSERT_FALSE(failed(device->create_heap(4ull << 20, HeapType::Default, kDenyBuffers | kDenyRtDsTextures, heap)));
    EXPECT_EQ(heap->memory(), nullptr);
    EXPECT_EQ(device->memory_bytes(), 0u);
    std::shared_ptr<Resource> texture;
    ASSERT_FALSE(failed(device->create_placed_resource(
        heap, 0, ResourceDesc::texture2d(Format::R8G8B8A8_UNorm, 64, 64, 1, 0), ResourceState::Common, texture)));
    EXPECT_EQ(device->memory_bytes(), 64u * 64 * 4) << "a placed texture has Vulkan memory of its own";
    // The heap stays alive here, so releasing the texture alone must bring the count to 0.
    texture.reset();
    EXPECT_EQ(device->memory_bytes(), 0u);
}
