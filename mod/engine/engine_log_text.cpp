#include "mod/engine/engine_log_text.hpp"

#include <string>

namespace VekMP {

namespace {

std::u16string ascii_to_wide(std::string_view text) { return std::u16string(text.begin(), text.end()); }

}  // namespace

std::u16string quote_log_value(std::u16string_view text) {
    std::u16string out(1, u'"');
    out.reserve(text.size() + 2);
    for (char16_t c : text) {
        if (c == u'\r' || c == u'\n') {
            out.push_back(u' ');
        } else {
            if (c == u'"' || c == u'\\') out.push_back(u'\\');
            out.push_back(c);
        }
    }
    out.push_back(u'"');
    return out;
}

void format_indexed_name(IndexedNameContext& context, const void* element, std::int32_t index) {
    if (context.text == nullptr || !context.describe) return;
    std::u16string label = context.array_name + u"[" + ascii_to_wide(std::to_string(index)) + u"]";
    context.describe(*context.text, element, context.struct_type, label);
}

}  // namespace VekMP
