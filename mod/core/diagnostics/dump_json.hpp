#pragma once
// Building blocks of the mod's diagnostic dump files: one JSON object per file, each top-level key
// on a line of its own (two blanks of indentation), nested objects on the same line with their
// members separated by ", ". Texts are escaped; numbers are written in the default notation of a
// standard output stream, and a value that is not finite is written as null. A dump file is written
// only when its whole text is valid JSON, through a temporary sibling and a rename.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace RC::Unreal {
class UObject;
}

namespace VekMP::Diag {

// A number in stream notation; null when it is not finite.
std::string number(double value);
template <typename T>
    requires std::is_arithmetic_v<T>
std::string value_text(T value) {
    if constexpr (std::is_same_v<T, bool>) {
        return value ? "true" : "false";
    } else if constexpr (std::is_floating_point_v<T>) {
        return number(static_cast<double>(value));
    } else if constexpr (std::is_signed_v<T>) {
        return std::to_string(static_cast<long long>(value));
    } else {
        return std::to_string(static_cast<unsigned long long>(value));
    }
}
// The text between quotes, escaped (quote, backslash, control characters; malformed units
// replaced).
std::string quoted(std::u16string_view text);
std::string quoted_utf8(std::string_view text);
// The full name of a live object, else empty.
std::u16string live_full_name(const RC::Unreal::UObject* object);
// A JSON text kept by another diagnostic, inserted as it stands when it is valid JSON; null while
// it is empty; a quoted string when it is not JSON (so the dump stays readable).
std::string embedded_json(std::string_view text);
std::string embedded_json(std::u16string_view text);

// The members of one object, in the order they were added.
class Fields {
public:
    template <typename T>
        requires std::is_arithmetic_v<T>
    Fields& add(std::string_view key, T value) {
        return raw(key, value_text(value));
    }
    template <typename T>
        requires std::is_arithmetic_v<T>
    Fields& add(std::string_view key, const std::optional<T>& value) {
        return raw(key, value ? value_text(*value) : "null");
    }
    Fields& add(std::string_view key, std::u16string_view value) { return text(key, value); }
    Fields& add(std::string_view key, const std::u16string& value) { return text(key, value); }
    Fields& add(std::string_view key, const char16_t* value) { return text(key, value); }
    Fields& text(std::string_view key, std::u16string_view value) { return raw(key, quoted(value)); }
    Fields& text8(std::string_view key, std::string_view value) { return raw(key, quoted_utf8(value)); }
    Fields& null(std::string_view key) { return raw(key, "null"); }
    Fields& object(std::string_view key, const Fields& members) { return raw(key, members.inline_object()); }
    Fields& raw(std::string_view key, std::string value);

    // {"a": 1, "b": 2}
    std::string inline_object() const;
    // The members one per line, each indented, separated by a comma and a line feed.
    std::string lines(std::size_t indent) const;
    // The whole file: "{", the members one per line indented by two blanks, "}" and a line feed.
    std::string document() const;
    bool empty() const { return members_.empty(); }

private:
    std::vector<std::pair<std::string, std::string>> members_;
};

// Writes the text to the file (temporary sibling, then rename) when it is valid JSON; false when
// it is not or the write failed. The previous file stays as it was in both cases.
bool write_json_dump(const std::filesystem::path& path, const std::string& text);

// A dump written at most once a second: false while `last_ms` (the gate's own time) is under a
// second old; otherwise writes `text()` and answers true. A text that throws ends the attempt
// quietly; the next comes a second later.
template <class Text>
bool write_json_dump_once_a_second(double& last_ms, double now, const std::filesystem::path& path, Text text) {
    if (last_ms > 0 && now - last_ms < 1000.0) return false;
    last_ms = now;
    try {
        write_json_dump(path, text());
    } catch (...) {
    }
    return true;
}

}  // namespace VekMP::Diag
