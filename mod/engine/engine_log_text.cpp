#include "mod/engine/engine_log_text.hpp"

#include <cstdio>

#include "mod/engine/engine_objects.hpp"
#include "mod/engine/engine_players.hpp"
#include "mod/engine/engine_reflect_readers.hpp"
#include "protocol/received_checks.hpp"

namespace VekMP {

namespace {

std::u16string ascii_to_wide(std::string_view text) { return std::u16string(text.begin(), text.end()); }

std::u16string number_text(double value) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%g", value);
    return ascii_to_wide(buffer);
}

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

std::u16string object_full_name_or_marker(RC::Unreal::UObject* object) {
    try {
        if (!is_live_object(object)) return u"null";
        return object->GetFullName();
    } catch (...) {
        return u"invalid";
    }
}

std::u16string widen_utf8_text(std::string_view text) {
    auto wide = utf8_to_printable_wide(text);
    return wide ? *wide : std::u16string();
}

std::u16string format_optional_u8(std::optional<std::uint8_t> value) {
    return value ? ascii_to_wide(std::to_string(*value)) : u"null";
}

std::u16string format_slot_for_log(std::optional<std::int32_t> value) {
    return value ? ascii_to_wide(std::to_string(*value)) : u"null";
}

std::u16string vector_to_json(const void* vector) {
    if (vector == nullptr) return u"null";
    return u"{\"x\":" + number_text(read_vector_x(vector)) + u",\"y\":" + number_text(read_vector_y(vector)) + u",\"z\":" +
           number_text(read_vector_z(vector)) + u"}";
}

void format_indexed_name(IndexedNameContext& context, const void* element, std::int32_t index) {
    if (context.text == nullptr || !context.describe) return;
    std::u16string label = context.array_name + u"[" + ascii_to_wide(std::to_string(index)) + u"]";
    context.describe(*context.text, element, context.struct_type, label);
}

bool census_object_for_dump(ObjectCensus& census, RC::Unreal::UObject* object) {
    if (census.listed >= ObjectCensus::kLimit) return true;
    if (object == nullptr) return false;
    std::u16string name;
    try {
        name = object->GetFullName();
    } catch (...) {
        return false;
    }
    if (is_transient_widget_or_blueprint(name)) {
        auto blank = name.find(u' ');
        ++census.class_counts[blank == std::u16string::npos ? name : name.substr(0, blank)];
    }
    if (name.size() > 17 && name.find(u"/Engine/Transient.") != std::u16string::npos) {
        bool matched = false;
        for (const auto& filter : census.filters) {
            if (name.find(filter) != std::u16string::npos) {
                matched = true;
                break;
            }
        }
        if (matched) {
            census.out += name;
            census.out += u'\n';
            ++census.listed;
        }
    }
    return false;
}

}  // namespace VekMP
