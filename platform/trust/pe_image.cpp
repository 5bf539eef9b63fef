/*
 * Finds the parts of a PE file that matter for its signature, using bounds-checked offsets into
 * the caller's bytes. parse_pe_layout walks from the DOS header to the optional header, the
 * directories and the section table, and checks each size before reading further. Its PeLayout is
 * the precondition for read_pe_certificate, which must get the same image and returns a view into
 * it.
 */
#include "platform/trust/pe_image.hpp"

#include <cstring>

namespace VekMP::Platform {
namespace {

// Reads little-endian, so 0B 02 gives 0x020B. The casts to unsigned keep bytes above 0x7F from
// being sign-extended. There is no range check: callers must have made sure the bytes exist.
std::uint16_t u16(std::string_view b, std::size_t at) {
    return static_cast<std::uint16_t>(static_cast<std::uint8_t>(b[at]) |
                                      (static_cast<std::uint8_t>(b[at + 1]) << 8));
}

std::uint32_t u32(std::string_view b, std::size_t at) {
    return static_cast<std::uint32_t>(u16(b, at)) | (static_cast<std::uint32_t>(u16(b, at + 2)) << 16);
}

constexpr std::size_t kCoffHeaderSize = 20;
constexpr std::size_t kSecurityDirectoryIndex = 4;
constexpr std::size_t kSectionHeaderSize = 40;

}  // namespace

std::optional<PeLayout> parse_pe_layout(std::string_view image) {
    if (image.size() < 0x40 || image[0] != 'M' || image[1] != 'Z') return std::nullopt;
    const std::uint32_t pe = u32(image, 0x3C);
    // The comparison with the size comes before the subtraction, which would otherwise wrap.
    if (pe < 0x40 || pe > image.size() || image.size() - pe < 4 + kCoffHeaderSize) return std::nullopt;
    if (std::memcmp(image.data() + pe, "PE\0\0", 4) != 0) return std::nullopt;

    const std::size_t coff = pe + 4;
    const std::uint16_t sections = u16(image, coff + 2);
    const std::uint16_t optional_size = u16(image, coff + 16);
    const std::size_t opt = coff + kCoffHeaderSize;
    if (image.size() - opt < optional_size || optional_size < 2) return std::nullopt;

    PeLayout layout;
    const std::uint16_t magic = u16(image, opt);
    std::size_t count_at = 0;
    std::size_t dirs_at = 0;
    if (magic == 0x10B) {
        count_at = 92;
        dirs_at = 96;
    } else if (magic == 0x20B) {
        layout.pe32_plus = true;
        count_at = 108;
        dirs_at = 112;
    } else {
        return std::nullopt;
    }
    if (optional_size < dirs_at) return std::nullopt;
    const std::uint32_t dir_count = u32(image, opt + count_at);
    if (dir_count <= kSecurityDirectoryIndex) return std::nullopt;
    // The declared count alone is not enough; the entries must also fit in the optional header.
    // For PE32+ with 240 bytes, (240 - 112) / 8 gives 16 entries, and at least 5 are needed.
    if ((optional_size - dirs_at) / 8 < kSecurityDirectoryIndex + 1) return std::nullopt;

    layout.checksum_offset = opt + 64;
    layout.cert_entry_offset = opt + dirs_at + kSecurityDirectoryIndex * 8;
    layout.size_of_headers = u32(image, opt + 60);

    const std::size_t section_table = opt + optional_size;
    const std::size_t headers_end = section_table + std::size_t{sections} * kSectionHeaderSize;
    // The declared header size must cover the section table and stay within the file.
    if (headers_end > image.size() || layout.size_of_headers < headers_end ||
        layout.size_of_headers > image.size()) {
        return std::nullopt;
    }

    layout.cert_table_offset = u32(image, layout.cert_entry_offset);
    layout.cert_table_size = u32(image, layout.cert_entry_offset + 4);
    if (layout.cert_table_size == 0) {
        layout.cert_table_offset = 0;
        return layout;
    }
    // Added in 64 bits, because two large 32-bit values could wrap and appear to match the file
    // size.
    const std::uint64_t table_end = std::uint64_t{layout.cert_table_offset} + layout.cert_table_size;
    if (layout.cert_table_offset < layout.size_of_headers || table_end != image.size()) {
        return std::nullopt;
    }
    return layout;
}

std::optional<PeCertificateEntry> read_pe_certificate(std::string_view image, const PeLayout& layout) {
    if (layout.cert_table_size < 8) return std::nullopt;
    const std::string_view table = image.substr(layout.cert_table_offset, layout.cert_table_size);
    const std::uint32_t length = u32(table, 0);
    if (length < 8 || length > table.size()) return std::nullopt;
    // Entries are 8-byte aligned; only zero padding may follow the single entry.
    if (table.size() - length >= 8) return std::nullopt;
    // At most seven bytes can be left here: a length of 1001 in a table of 1008 leaves seven,
    // which must be zero.
    for (std::size_t i = length; i < table.size(); ++i) {
        if (table[i] != '\0') return std::nullopt;
    }
    PeCertificateEntry entry;
    entry.revision = u16(table, 4);
    entry.type = u16(table, 6);
    // The stored length includes the 8-byte entry header, hence the subtraction.
    entry.data = table.substr(8, length - 8);
    return entry;
}

}  // namespace VekMP::Platform
