/*
 * Turns engine values into UTF-16 text for logs, with a marker word or an empty string in place of
 * a value that is absent or cannot be read. Integers go through the shared decimal helper and
 * floating-point values through one stream helper, so they look the same in single fields and in
 * vectors.
 */
#include "mod/engine/engine_log_text.hpp"

#include <cmath>
#include <sstream>
#include <string>

#include "mod/engine/engine_array_walkers.hpp"
#include "mod/engine/engine_objects.hpp"
#include "protocol/received_checks.hpp"

namespace VekMP {

namespace {

using engine_detail::decimal;

// JSON has no literal for infinity or NaN, hence "null". Default stream precision applies, so
// 1234567 comes out as 1.23457e+06.
std::u16string stream_number(double value) {
    if (!std::isfinite(value)) return u"null";
    std::ostringstream out;
    out << value;
    const std::string text = out.str();
    return std::u16string(text.begin(), text.end());
}

}  // namespace

std::u16string quote_log_value(std::u16string_view text) {
    std::u16string out(1, u'"');
    out.reserve(text.size() + 2);
    for (char16_t c : text) {
        // CR and LF are replaced one by one, so a CRLF pair gives two blanks; the value always
        // stays on one line.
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

std::u16string object_full_name_or_marker(const RC::Unreal::UObject* object) {
    try {
        if (!is_live_object(object)) return u"null";
        return object->GetFullName();
    } catch (...) {
        return u"invalid";
    }
}

// Rejected text and empty input both give an empty string, so the caller cannot tell them apart.
std::u16string widen_utf8_text(std::string_view text) { return utf8_to_printable_wide(text).value_or(std::u16string()); }

std::u16string format_optional_u8(std::optional<std::uint8_t> value) { return value ? decimal(*value) : u"null"; }

std::u16string format_slot_for_log(std::optional<std::int32_t> value) { return value ? decimal(*value) : u"null"; }

std::u16string format_optional_double(std::optional<double> value) { return value ? stream_number(*value) : u"null"; }

std::u16string vector_to_json(const std::optional<Vector3d>& vector) {
    if (!vector) return u"null";
    return u"{\"x\":" + stream_number(vector->x) + u",\"y\":" + stream_number(vector->y) + u",\"z\":" + stream_number(vector->z) + u"}";
}

// With array name Items and index 3 the label is Items[3]. A context without a text target or a
// `describe` function is skipped silently.
void format_indexed_name(IndexedNameContext& context, const void* element, std::int32_t index) {
    if (context.text == nullptr || !context.describe) return;
    std::u16string label = context.array_name + u"[" + decimal(index) + u"]";
    context.describe(*context.text, element, context.struct_type, label);
}

}  // namespace VekMP
