#pragma once
// Internal: the two compression functions behind sha256_compress, exposed for tests and
// benchmarks that compare them.

#include <cstddef>
#include <cstdint>

namespace VekMP::detail {

// Portable C++ compression of `blocks` 64-byte blocks.
void sha256_compress_portable(std::uint32_t state[8], const std::uint8_t* data, std::size_t blocks);

// True when the CPU has the SHA extensions (and the build can use them).
bool sha256_has_accelerated();

// Compression with the SHA extensions; call only when sha256_has_accelerated() is true.
void sha256_compress_accelerated(std::uint32_t state[8], const std::uint8_t* data, std::size_t blocks);

}  // namespace VekMP::detail
