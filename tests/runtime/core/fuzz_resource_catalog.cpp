// Catalog validation and the resource path tests must refuse any input without crashing, and an
// accepted catalog must only hold entries that map inside the cache.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <string_view>

#include "runtime/core/resource_catalog.hpp"
#include "runtime/core/resource_paths.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    (void)VekMP::Client::is_safe_relative_path(text);
    (void)VekMP::Client::is_allowed_resource_file(text);
    try {
        const auto catalog = VekMP::Client::parse_resource_catalog(text);
        for (const auto& entry : catalog.files) {
            const auto path = VekMP::Client::cache_path_for("/cache/rev", entry);
            const auto rel = path.lexically_relative("/cache/rev/resources");
            if (rel.empty() || *rel.begin() == "..") std::abort();
        }
    } catch (const std::exception&) {
    }
    return 0;
}
