// What reading a catalog costs in memory: every allocation of this test program is counted (the
// global allocation functions are replaced here), and the peak of live bytes while a flat catalog
// of many files is read must stay within a small multiple of the catalog's text.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <stdexcept>

#include "catalog_builder.hpp"
#include "runtime/core/resource_catalog.hpp"

namespace {

std::atomic<std::size_t> g_live{0};
std::atomic<std::size_t> g_peak{0};
constexpr std::size_t kHeader = 16;  // keeps the block's size; 16 keeps the alignment

void* counted_alloc(std::size_t size) {
    void* block = std::malloc(size + kHeader);
    if (block == nullptr) throw std::bad_alloc();
    *static_cast<std::size_t*>(block) = size;
    const std::size_t live = g_live.fetch_add(size) + size;
    std::size_t peak = g_peak.load();
    while (live > peak && !g_peak.compare_exchange_weak(peak, live)) {
    }
    return static_cast<char*>(block) + kHeader;
}

void counted_free(void* pointer) {
    if (pointer == nullptr) return;
    void* block = static_cast<char*>(pointer) - kHeader;
    g_live.fetch_sub(*static_cast<std::size_t*>(block));
    std::free(block);
}

}  // namespace

void* operator new(std::size_t size) { return counted_alloc(size); }
void* operator new[](std::size_t size) { return counted_alloc(size); }
void operator delete(void* pointer) noexcept { counted_free(pointer); }
void operator delete[](void* pointer) noexcept { counted_free(pointer); }
void operator delete(void* pointer, std::size_t) noexcept { counted_free(pointer); }
void operator delete[](void* pointer, std::size_t) noexcept { counted_free(pointer); }

namespace {

using namespace VekMP::Testing;

// Peak bytes held above what was live before `read` started.
template <typename F>
std::size_t peak_during(F&& read) {
    const std::size_t before = g_live.load();
    g_peak.store(before);
    read();
    return g_peak.load() - before;
}

TEST(CatalogMemory, AFlatCatalogCostsASmallMultipleOfItsText) {
    TestResource flat{"flat", {}};
    for (int i = 0; i < 20000; ++i) {
        TestFile f;
        f.path = "ui/part-" + std::to_string(i) + ".rml";
        f.order = static_cast<std::uint64_t>(i);
        f.size = 10;
        flat.files.push_back(f);
    }
    const std::vector<TestResource> resources{flat};
    const std::uint64_t total = total_of(resources);
    const std::string good = served_text(resources, total, VekMP::sha256_hex_of_string(canonical_text(resources, total)));
    const std::string bad = served_text(resources, total, std::string(64, 'a'));
    flat.files.clear();

    const std::size_t accepted_peak = peak_during([&] {
        const auto catalog = VekMP::Client::parse_resource_catalog(good);
        ASSERT_EQ(catalog.files.size(), 20000u);
    });
    const std::size_t refused_peak = peak_during([&] {
        EXPECT_THROW(VekMP::Client::parse_resource_catalog(bad), std::runtime_error);
    });
    std::printf("catalog %zu bytes: peak %zu bytes accepted, %zu refused\n", good.size(), accepted_peak, refused_peak);
    EXPECT_LT(accepted_peak, 4 * good.size()) << "text " << good.size() << " bytes";
    EXPECT_LT(refused_peak, 4 * bad.size()) << "text " << bad.size() << " bytes";
}

}  // namespace
