/*
 * Walks UTF-16 text once and builds an escaped copy to stand between JSON quotes, which the caller
 * adds; surrogate pairs pass through, as both halves are above 31.
 */
#include "mod/world/policy/reflected_json.hpp"

namespace VekMP {

std::u16string escape_json_text(std::u16string_view text) {
    std::u16string out;
    out.reserve(text.size());
    for (char16_t c : text) {
        switch (c) {
        case u'\t': out += u"\\t"; break;
        case u'\n': out += u"\\n"; break;
        case u'\r': out += u"\\r"; break;
        case u'"': out += u"\\\""; break;
        case u'\\': out += u"\\\\"; break;
        default:
            if (c >= 32) out.push_back(c);
            break;
        }
    }
    return out;
}

}  // namespace VekMP
