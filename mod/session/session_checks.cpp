/*
 * Rewrites raw bytes as printable ASCII in a single stateless pass.
 */
#include "mod/session/session_checks.hpp"

namespace VekMP::session_checks {

std::string escape_log_text(std::string_view bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size());
    // Unsigned, so bytes from 0x80 up cannot give a negative index into digits.
    for (unsigned char c : bytes) {
        if (c >= 0x20 && c < 0x7F && c != '\\') {
            out += static_cast<char>(c);
        } else {
            out += "\\x";
            // High nibble first: a newline, 0x0A, becomes \x0a.
            out += digits[c >> 4];
            out += digits[c & 15];
        }
    }
    return out;
}

}  // namespace VekMP::session_checks
