/*
 * Converts between UTF-8, UTF-16 and ASCII and prepares text for logs and JSON. UTF-8 input passes
 * through decode_utf8, which replaces bad bytes instead of failing, so utf8_to_utf16 and
 * sanitize_utf8_text treat malformed text alike. json_escape_utf8 builds on the sanitised result.
 * In the other direction the caller chooses between a strict conversion that can fail and a lossy
 * one.
 */
#include "mod/base/text.hpp"

#include "protocol/utf8.hpp"

#include <cstdint>

namespace VekMP {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Decodes one UTF-8 sequence at text[i]; advances i. Invalid input yields U+FFFD and one byte.
char32_t decode_utf8(std::string_view text, std::size_t& i) {
    const auto b0 = static_cast<unsigned char>(text[i]);
    if (b0 < 0x80) { ++i; return b0; }
    int len = 0;
    char32_t cp = 0;
    char32_t min = 0;
    // The lead byte gives the length and the first payload bits. `min` is the smallest code point
    // that needs this length, used below to refuse overlong forms.
    if ((b0 & 0xE0) == 0xC0) { len = 2; cp = b0 & 0x1F; min = 0x80; }
    else if ((b0 & 0xF0) == 0xE0) { len = 3; cp = b0 & 0x0F; min = 0x800; }
    else if ((b0 & 0xF8) == 0xF0) { len = 4; cp = b0 & 0x07; min = 0x10000; }
    else { ++i; return kReplacement; }
    if (i + static_cast<std::size_t>(len) > text.size()) { ++i; return kReplacement; }
    for (int k = 1; k < len; ++k) {
        const auto b = static_cast<unsigned char>(text[i + static_cast<std::size_t>(k)]);
        if ((b & 0xC0) != 0x80) { ++i; return kReplacement; }
        cp = (cp << 6) | (b & 0x3F);
    }
    // The bytes C0 80 decode to 0, which is below 0x80 and so refused. Only C0 is skipped; 80 is
    // then read as a bad lead byte, giving two replacements in all.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) { ++i; return kReplacement; }
    i += static_cast<std::size_t>(len);
    return cp;
}

// Strict UTF-16 to UTF-8: false at an unpaired surrogate.
bool utf16_to_utf8_strict(std::u16string_view text, std::string& out) {
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char32_t u = text[i];
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
            text[i + 1] <= 0xDFFF) {
            // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. The extra step of `i`
            // skips the low half, which would otherwise look unpaired.
            u = 0x10000 + ((u - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            ++i;
        } else if (u >= 0xD800 && u <= 0xDFFF) {
            // `out` already holds the text before the bad unit, so the caller must discard it.
            return false;
        }
        append_utf8(u, out);
    }
    return true;
}

}  // namespace

std::u16string utf8_to_utf16(std::string_view text) {
    std::u16string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const char32_t cp = decode_utf8(text, i);
        if (cp >= 0x10000) {
            // The reverse split: 0x1F600 less 0x10000 is 0xF600, whose upper bits 0x3D give D83D
            // and lower ten bits 0x200 give DE00.
            out.push_back(static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(cp));
        }
    }
    return out;
}

std::optional<std::string> utf16_to_utf8(std::u16string_view text) {
    std::string out;
    if (!utf16_to_utf8_strict(text, out)) return std::nullopt;
    return out;
}

std::string utf16_to_utf8_lossy(std::u16string_view text) { return encode_utf16_as_utf8(text); }

std::string wide_to_ascii(std::u16string_view text) {
    std::string out(text.size(), '?');
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] < 0x80) out[i] = static_cast<char>(text[i]);
    }
    return out;
}

void append_capped_line(std::u16string& buffer, std::u16string_view text) {
    // A line that does not fit is dropped whole, not cut, and a shorter one may still be added
    // later.
    if (buffer.size() + text.size() >= 60000) return;
    buffer.append(text);
    buffer.push_back(u'\n');
}

std::string sanitize_utf8_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) append_utf8(decode_utf8(text, i), out);
    return out;
}

std::string json_escape_utf8(std::string_view text) {
    // After this, bytes from 0x80 up belong to well-formed sequences and can be copied unchanged.
    const std::string clean = sanitize_utf8_text(text);
    std::string out;
    out.reserve(clean.size() + 16);
    for (const char ch : clean) {
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            default:
                if (c < 0x20) {
                    out += "\\u00";
                    out.push_back("0123456789abcdef"[c >> 4]);
                    out.push_back("0123456789abcdef"[c & 0xF]);
                } else {
                    out.push_back(ch);
                }
        }
    }
    return out;
}

}  // namespace VekMP
