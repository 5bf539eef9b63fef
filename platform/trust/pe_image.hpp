#pragma once
// Layout of a PE (Portable Executable) image as far as code signing needs it: where the checksum
// field, the certificate-table directory entry and the certificate table lie, and the image digest
// computed over everything else.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace VekMP::Platform {

struct PeLayout {
    bool pe32_plus = false;
    std::size_t checksum_offset = 0;        // file offset of the 4-byte checksum field
    std::size_t cert_entry_offset = 0;      // file offset of the 8-byte certificate-table entry
    std::size_t size_of_headers = 0;
    std::uint32_t cert_table_offset = 0;    // 0 when the image carries no certificate table
    std::uint32_t cert_table_size = 0;
};

// Reads the headers; nullopt when the bytes are not a well-formed PE32 or PE32+ image. The
// certificate table, when present, must lie after the headers and end exactly at the end of the
// file (so nothing escapes the digest).
std::optional<PeLayout> parse_pe_layout(std::string_view image);

// One certificate entry of the table: revision and type as stored, and the bytes after the
// 8-byte entry header.
struct PeCertificateEntry {
    std::uint16_t revision = 0;
    std::uint16_t type = 0;
    std::string_view data;
};

inline constexpr std::uint16_t kPeCertRevision2 = 0x0200;
inline constexpr std::uint16_t kPeCertTypePkcsSignedData = 0x0002;

// The first (and for signed launchers only) entry of the certificate table; nullopt when the
// table is empty or malformed, or when it holds bytes other than that entry and its zero padding.
std::optional<PeCertificateEntry> read_pe_certificate(std::string_view image, const PeLayout& layout);

// Feeds the signed parts of the image to `sink`: the whole file except the checksum field, the
// certificate-table entry and the certificate table itself, in file order.
template <typename Sink>
void for_each_signed_range(std::string_view image, const PeLayout& layout, Sink&& sink) {
    const std::size_t end = layout.cert_table_size != 0 ? layout.cert_table_offset : image.size();
    sink(image.substr(0, layout.checksum_offset));
    sink(image.substr(layout.checksum_offset + 4, layout.cert_entry_offset - layout.checksum_offset - 4));
    sink(image.substr(layout.cert_entry_offset + 8, end - layout.cert_entry_offset - 8));
}

}  // namespace VekMP::Platform
