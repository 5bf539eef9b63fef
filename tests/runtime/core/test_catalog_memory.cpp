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

// A catalog's text with no blanks: a server's shortest form, where the records weigh most
// against the text.
std::string compact_text(const std::vector<TestResource>& resources, std::uint64_t total, const std::string& revision) {
    std::string out = "{\"version\":1,\"revision\":\"" + revision + "\",\"resources\":[";
    for (std::size_t i = 0; i < resources.size(); ++i) {
        out += (i ? ",{\"name\":\"" : "{\"name\":\"") + resources[i].name + "\",\"files\":[";
        for (std::size_t j = 0; j < resources[i].files.size(); ++j) {
            const TestFile& f = resources[i].files[j];
            out += std::string(j ? "," : "") + "{\"url\":\"" + url_of(f) + "\",\"size\":" + std::to_string(f.size) +
                   ",\"sha256\":\"" + f.sha256 + "\",\"path\":\"" + f.path + "\",\"order\":" + std::to_string(f.order) +
                   ",\"kind\":\"" + f.kind + "\",\"download\":\"" + f.download + "\",\"cache\":true}";
        }
        out += "]}";
    }
    return out + "],\"totalBytes\":" + std::to_string(total) + ",\"schema\":\"vekmp-resource-catalog\"}";
}

TEST(CatalogMemory, ACatalogCostsUnderFourTimesItsText) {
    // The peak of live bytes while the catalog is read, above the text itself: for the served form
    // and for the shortest entries a server can write, where the records weigh most.
    const struct Case {
        const char* what;
        bool compact;
        int resources;
        const char* path_prefix;
    } cases[] = {
        {"served form, one resource", false, 1, "ui/part-"},
        {"short entries, one resource", true, 1, ""},
        {"short entries, a resource per 10 files", true, 2000, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<TestResource> resources;
        for (int r = 0; r < c.resources; ++r) resources.push_back({"r" + std::to_string(r), {}});
        for (int i = 0; i < 20000; ++i) {
            TestFile f;
            f.path = c.path_prefix + std::to_string(i) + ".rml";
            f.url = "/" + std::to_string(i);
            f.order = static_cast<std::uint64_t>(i);
            f.size = 10;
            resources[std::size_t(i % c.resources)].files.push_back(f);
        }
        const std::uint64_t total = total_of(resources);
        const std::string revision = VekMP::sha256_hex_of_string(canonical_text(resources, total));
        const std::string good = c.compact ? compact_text(resources, total, revision) : served_text(resources, total, revision);
        const std::string bad = c.compact ? compact_text(resources, total, std::string(64, 'a'))
                                          : served_text(resources, total, std::string(64, 'a'));
        resources.clear();

        const std::size_t accepted_peak = peak_during([&] {
            const auto catalog = VekMP::Client::parse_resource_catalog(good);
            ASSERT_EQ(catalog.files.size(), 20000u);
        });
        const std::size_t refused_peak = peak_during([&] {
            EXPECT_THROW(VekMP::Client::parse_resource_catalog(bad), std::runtime_error);
        });
        std::printf("%s: catalog %zu bytes, peak %.2f times its size accepted, %.2f refused\n", c.what, good.size(),
                    double(accepted_peak) / double(good.size()), double(refused_peak) / double(bad.size()));
        EXPECT_LT(accepted_peak, 4 * good.size()) << "text " << good.size() << " bytes";
        EXPECT_LT(refused_peak, 4 * bad.size()) << "text " << bad.size() << " bytes";
    }
}

}  // namespace
