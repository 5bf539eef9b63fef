/*
 * Pulls single values out of JSON text and hands the inbox snapshot to a caller's function.
 * find_value locates the quoted key and passes the position after its colon to a matcher, which
 * returns the raw value text or nothing; the field readers differ mainly in that matcher. Nesting
 * is not tracked, so the first occurrence with a fitting value wins, at whatever depth it stands.
 */
#include "mod/session/json_fields.hpp"

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>

namespace VekMP {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Positions right after `"key"\s*:\s*`, for each occurrence of the quoted key from the left.
template <typename Match>
std::optional<std::string> find_value(std::string_view text, std::string_view key, Match&& match) {
    std::string needle;
    needle.reserve(key.size() + 2);
    needle += '"';
    needle.append(key);
    needle += '"';
    // An occurrence without a colon is passed over, so looking for hp in {"a":"hp","hp":5} skips
    // the value and finds the key.
    for (std::size_t at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + 1)) {
        std::size_t p = at + needle.size();
        while (p < text.size() && is_space(text[p])) ++p;
        if (p >= text.size() || text[p] != ':') continue;
        ++p;
        while (p < text.size() && is_space(text[p])) ++p;
        // A value of the wrong kind does not end the search either: after "hp":null a later "hp":3
        // still yields 3.
        if (auto value = match(text, p)) return value;
    }
    return std::nullopt;
}

// -?(?:[0-9]+(?:\.[0-9]*)?|\.[0-9]+)(?:[eE][+-]?[0-9]+)?
std::optional<std::string> match_number(std::string_view text, std::size_t p) {
    const std::size_t begin = p;
    if (p < text.size() && text[p] == '-') ++p;
    if (p < text.size() && is_digit(text[p])) {
        while (p < text.size() && is_digit(text[p])) ++p;
        if (p < text.size() && text[p] == '.') {
            ++p;
            while (p < text.size() && is_digit(text[p])) ++p;
        }
    } else if (p + 1 < text.size() && text[p] == '.' && is_digit(text[p + 1])) {
        p += 2;
        while (p < text.size() && is_digit(text[p])) ++p;
    } else {
        return std::nullopt;
    }
    if (p < text.size() && (text[p] == 'e' || text[p] == 'E')) {
        // The exponent is read ahead with q and taken only if it has a digit, so "2e+" yields "2"
        // and "2e+3" is taken whole.
        std::size_t q = p + 1;
        if (q < text.size() && (text[q] == '+' || text[q] == '-')) ++q;
        if (q < text.size() && is_digit(text[q])) {
            while (q < text.size() && is_digit(text[q])) ++q;
            p = q;
        }
    }
    return std::string(text.substr(begin, p - begin));
}

// Body between a quote and the next quote, or a brace and the first closing brace.
std::optional<std::string> match_delimited(std::string_view text, std::size_t p, char open, char close) {
    if (p >= text.size() || text[p] != open) return std::nullopt;
    const std::size_t end = text.find(close, p + 1);
    if (end == std::string_view::npos) return std::nullopt;
    // The body is returned as it stands, with no escapes decoded. An empty pair gives an empty
    // string, which is a found value and not nullopt.
    return std::string(text.substr(p + 1, end - p - 1));
}

}  // namespace

std::optional<double> json_number_field(std::string_view text, std::string_view key) {
    const auto group = find_value(text, key, match_number);
    if (!group) return std::nullopt;
    // strtod sets errno on a range error but does not clear it on success, so an old ERANGE would
    // otherwise reject a good number. "1e999" is refused this way.
    errno = 0;
    char* end = nullptr;
    const double value = std::strtod(group->c_str(), &end);
    if (end == group->c_str() || errno == ERANGE) return std::nullopt;
    return value;
}

std::optional<double> json_object_number_field(std::string_view text, std::string_view object_key,
                                               std::string_view field_key) {
    const auto body = find_value(text, object_key, [](std::string_view t, std::size_t p) {
        return match_delimited(t, p, '{', '}');
    });
    if (!body) return std::nullopt;
    // The second search sees only the object's body, so a field of the same name outside it cannot
    // match.
    return json_number_field(*body, field_key);
}

std::optional<std::string> json_string_field(std::string_view text, std::string_view key) {
    return find_value(text, key, [](std::string_view t, std::size_t p) { return match_delimited(t, p, '"', '"'); });
}

bool read_inbox_remote_snapshot(const std::filesystem::path& runtime_folder,
                                const std::function<bool(const std::string&)>& apply) {
    const auto path = runtime_folder / "inbox" / "remote_snapshot.json";
    std::string text;
    std::ifstream in(path, std::ios::binary);
    if (in) text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    // A file that cannot be opened still reaches apply, as empty text; only an empty function
    // object skips the call and gives false.
    return apply ? apply(text) : false;
}

}  // namespace VekMP
