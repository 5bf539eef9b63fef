/*
 * Turns values into JSON text and joins them into one object. Fields stores each member as
 * finished JSON, so nesting an object or embedding another dump is plain string joining. Nothing
 * is checked while the text is built; write_json_dump parses the whole and refuses to write it if
 * any piece was malformed.
 */
#include "mod/core/diagnostics/dump_json.hpp"

#include <cmath>
#include <nlohmann/json.hpp>
#include <sstream>

#include "mod/base/object_access.hpp"
#include "mod/base/text.hpp"
#include "mod/core/status_files.hpp"
#include "mod/engine/engine_objects.hpp"

namespace VekMP::Diag {

std::string number(double value) {
    if (!std::isfinite(value)) return "null";
    std::ostringstream out;
    // The stream's default precision keeps six significant digits: 1234567 is written as
    // 1.23457e+06.
    out << value;
    return out.str();
}

std::string quoted(std::u16string_view text) { return "\"" + json_escape_utf8(utf16_to_utf8_lossy(text)) + "\""; }

std::string quoted_utf8(std::string_view text) { return "\"" + json_escape_utf8(text) + "\""; }

std::u16string live_full_name(const RC::Unreal::UObject* object) {
    if (object == nullptr || !is_live_object(object)) return {};
    return ObjectAccess::full_name(object);
}

std::string embedded_json(std::string_view text) {
    if (text.empty()) return "null";
    if (nlohmann::json::accept(text)) return std::string(text);
    return quoted_utf8(text);
}

std::string embedded_json(std::u16string_view text) { return embedded_json(std::string_view(utf16_to_utf8_lossy(text))); }

Fields& Fields::raw(std::string_view key, std::string value) {
    // The value must already be JSON text, and a repeated key is appended, not replaced.
    members_.emplace_back(std::string(key), std::move(value));
    return *this;
}

std::string Fields::inline_object() const {
    std::string out = "{";
    for (std::size_t i = 0; i < members_.size(); ++i) {
        if (i != 0) out += ", ";
        out += quoted_utf8(members_[i].first) + ": " + members_[i].second;
    }
    return out + "}";
}

std::string Fields::lines(std::size_t indent) const {
    const std::string pad(indent, ' ');
    std::string out;
    for (std::size_t i = 0; i < members_.size(); ++i) {
        if (i != 0) out += ",\n";
        out += pad + quoted_utf8(members_[i].first) + ": " + members_[i].second;
    }
    // Ends without a comma or line feed, which lets document close the object directly.
    return out;
}

std::string Fields::document() const { return "{\n" + lines(2) + "\n}\n"; }

bool write_json_dump(const std::filesystem::path& path, const std::string& text) {
    if (!nlohmann::json::accept(text)) return false;
    return write_utf8_file(path, std::string_view(text));
}

}  // namespace VekMP::Diag
