/*
 * Converts text between UTF-8, UTF-16 and code points, with a strict decoder and a lenient
 * encoder. Malformed UTF-8 is refused as a whole, whereas a broken surrogate in UTF-16 is replaced
 * and the conversion goes on. The code points the decoder returns are scalar values, which is what
 * the UTF-16 conversion relies on, as it checks nothing itself.
 */
#include "protocol/utf8.hpp"

#include <cstdint>

namespace VekMP {

std::optional<std::u32string> decode_utf8_strict(std::string_view text) {
    std::u32string out;
    out.reserve(text.size());
    const auto* p = reinterpret_cast<const std::uint8_t*>(text.data());
    const std::size_t n = text.size();
    std::size_t i = 0;
    while (i < n) {
        const std::uint8_t b0 = p[i];
        // Each pass handles one sequence. For E2 82 AC the lead byte gives 2, the next makes it
        // 0x82 and the last 0x20AC, so U+20AC is stored and `i` moves on by 3.
        if (b0 < 0x80) {
            out.push_back(b0);
            ++i;
            continue;
        }
        std::size_t extra = 0;
        std::uint8_t lo = 0x80, hi = 0xBF;  // allowed range of the second byte
        char32_t cp = 0;
        if (b0 >= 0xC2 && b0 <= 0xDF) {
            extra = 1;
            cp = b0 & 0x1F;
        } else if (b0 >= 0xE0 && b0 <= 0xEF) {
            extra = 2;
            cp = b0 & 0x0F;
            if (b0 == 0xE0) lo = 0xA0;       // no overlong forms
            if (b0 == 0xED) hi = 0x9F;       // no surrogates
        } else if (b0 >= 0xF0 && b0 <= 0xF4) {
            extra = 3;
            cp = b0 & 0x07;
            if (b0 == 0xF0) lo = 0x90;       // no overlong forms
            if (b0 == 0xF4) hi = 0x8F;       // nothing above U+10FFFF
        } else {
            // Reached by stray continuation bytes, by C0 and C1, which could only start overlong
            // forms, and by F5 and above, which would exceed U+10FFFF.
            return std::nullopt;
        }
        // Must come before the loop, which reads `extra` bytes without a bounds check. The
        // subtraction can't wrap because `i < n`.
        if (n - i - 1 < extra) return std::nullopt;
        for (std::size_t k = 1; k <= extra; ++k) {
            const std::uint8_t b = p[i + k];
            // Only the second byte has a narrowed range; later ones take the full 80..BF.
            const std::uint8_t min = k == 1 ? lo : 0x80;
            const std::uint8_t max = k == 1 ? hi : 0xBF;
            if (b < min || b > max) return std::nullopt;
            cp = (cp << 6) | (b & 0x3F);
        }
        out.push_back(cp);
        i += extra + 1;
    }
    return out;
}

std::u16string code_points_to_utf16(std::u32string_view code_points) {
    std::u16string out;
    out.reserve(code_points.size());
    for (char32_t cp : code_points) {
        if (cp >= 0x10000) {
            // The 20 bits left after the subtraction are split in halves: U+1F600 becomes 0xF600,
            // giving D83D and DE00.
            cp -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(cp));
        }
    }
    return out;
}

// Picks the shortest form by range and does no checking: a surrogate passed in would come out as
// three bytes that decode_utf8_strict refuses.
void append_utf8(char32_t cp, std::string& out) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

std::string encode_utf16_as_utf8(std::u16string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char32_t cp = text[i];
        // The test for a next unit comes before reading it, so a high surrogate at the end of the
        // text falls through to the replacement.
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
            // `++i` consumes the low surrogate, so the loop doesn't meet it again as an unpaired
            // one. D83D DE00 gives 0x10000 + 0xF400 + 0x200 = U+1F600.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (text[++i] - 0xDC00);
        } else if (cp >= 0xD800 && cp <= 0xDFFF) {
            cp = 0xFFFD;
        }
        append_utf8(cp, out);
    }
    return out;
}

}  // namespace VekMP
