/*
 * Decides which catalog names and paths are acceptable, maps accepted ones to locations in the
 * cache, and creates the folders leading there. The path checks split on "/" and hand each piece
 * to one segment rule, so whole paths and single names obey the same character, length and
 * reserved-name limits. These checks look at text alone; the folder creation and link tests touch
 * the disk. Mapping an entry creates nothing, so its folders have to be made separately before a
 * file can be written.
 */
#include "runtime/core/resource_paths.hpp"

#include <array>
#include <stdexcept>
#include <sys/stat.h>

#include "common/ascii.hpp"
#include "runtime/core/resource_catalog.hpp"

namespace VekMP::Client {
namespace {

constexpr std::size_t kMaxSegment = 128;
constexpr std::size_t kMaxPath = 512;

// Entries need the leading dot and lower case, because they are compared exactly with a lowered
// extension. Keep the array size equal to the number of entries: a spare slot would be an empty
// view, which equals the extension of a path without a dot and would let it through.
constexpr std::array<std::string_view, 15> kUiExtensions = {
    ".rml", ".html", ".rcss", ".css", ".png", ".webp", ".tga", ".jpg",
    ".jpeg", ".bmp", ".svg", ".ttf", ".otf", ".woff", ".woff2"};
constexpr std::array<std::string_view, 9> kOtherExtensions = {
    ".lua", ".ogg", ".wav", ".mp3", ".flac", ".json", ".xml", ".txt", ".csv"};
constexpr std::array<std::string_view, 4> kReservedStems = {"con", "prn", "aux", "nul"};

bool is_segment_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == ' ' ||
           c == '-' || c == '.' || c == '_';
}

// Expects a lower-case stem without its extension. Digits count only in a four-character stem, so
// "com1" is reserved while "com10" is not.
bool is_reserved_stem(const std::string& stem) {
    for (std::string_view reserved : kReservedStems) {
        if (stem == reserved) return true;
    }
    if (stem == "clock$" || stem == "conin$" || stem == "conout$") return true;
    return stem.size() == 4 && (stem.compare(0, 3, "com") == 0 || stem.compare(0, 3, "lpt") == 0) &&
           stem[3] >= '0' && stem[3] <= '9';
}

// Stops at the first segment that fails. Empty segments are passed to the test too: "a//b" yields
// "a", "" and "b", and "a/" ends with "", so the test must reject them.
template <typename F>
bool every_segment(std::string_view path, F&& test) {
    std::size_t start = 0;
    for (;;) {
        const std::size_t slash = path.find('/', start);
        const std::string_view segment =
            path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        if (!test(segment)) return false;
        if (slash == std::string_view::npos) return true;
        start = slash + 1;
    }
}

template <std::size_t N>
bool contains(const std::array<std::string_view, N>& list, std::string_view value) {
    for (std::string_view item : list) {
        if (item == value) return true;
    }
    return false;
}

// lstat-based: true when the path exists and is a symbolic link.
bool lstat_is_link(const std::filesystem::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return false;
    return S_ISLNK(st.st_mode);
}

}  // namespace

bool is_portable_name_segment(std::string_view segment) {
    if (segment.empty() || segment.size() > kMaxSegment) return false;
    if (segment.back() == '.' || segment.back() == ' ') return false;
    for (char c : segment) {
        if (!is_segment_char(c)) return false;
    }
    // The stem ends at the first dot, so "NUL.tar.txt" is tested as "nul". Trailing spaces are
    // then dropped, which makes "con .txt" reserved as well. A name such as ".png" has an empty
    // stem and is refused.
    std::string stem = ascii_lowercase(segment.substr(0, segment.find('.')));
    while (!stem.empty() && stem.back() == ' ') stem.pop_back();
    if (stem.empty()) return false;
    return !is_reserved_stem(stem);
}

bool is_safe_relative_path(std::string_view path) {
    if (path.empty() || path.size() > kMaxPath) return false;
    if (path.front() == '/' || path.back() == '/') return false;
    if (path.find('\\') != std::string_view::npos || path.find(':') != std::string_view::npos) return false;
    return every_segment(path, [](std::string_view segment) {
        if (segment.empty() || segment == "." || segment == ".." || segment.size() > kMaxSegment) return false;
        if (segment.back() == '.' || segment.back() == ' ') return false;
        return is_portable_name_segment(segment);
    });
}

bool is_allowed_resource_file(std::string_view path) {
    if (path.empty() || path.size() > kMaxPath || path.back() == '/') return false;
    if (!every_segment(path, [](std::string_view segment) { return is_portable_name_segment(segment); })) {
        return false;
    }
    // The last dot may lie in a folder name: "v1.2/readme" gives ".2/readme", which matches no
    // entry, so the file is refused.
    const std::string extension = lower_extension(path);
    return contains(kUiExtensions, extension) || contains(kOtherExtensions, extension);
}

std::string lower_extension(std::string_view path) {
    const std::size_t dot = path.rfind('.');
    if (dot == std::string_view::npos) return {};
    return ascii_lowercase(path.substr(dot));
}

bool is_ui_loadable_extension(std::string_view path) {
    return contains(kUiExtensions, lower_extension(path));
}

bool is_sha256_hex(std::string_view text) {
    if (text.size() != 64) return false;
    for (char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

std::filesystem::path cache_path_for(const std::filesystem::path& revision_folder,
                                     const ResourceFileEntry& entry) {
    // Check before joining, since appending an absolute path would replace the folder on the left,
    // and ".." would climb out during normalisation.
    if (!is_safe_relative_path(entry.resource) || !is_safe_relative_path(entry.path)) {
        throw std::runtime_error("Unsafe catalog path");
    }
    return (revision_folder / "resources" / entry.resource / entry.path).lexically_normal();
}

bool is_link_without_following(const std::filesystem::path& path) { return lstat_is_link(path); }

void ensure_cache_directory(const std::filesystem::path& root, const std::filesystem::path& target) {
    const std::filesystem::path abs_root = std::filesystem::absolute(root).lexically_normal();
    const std::filesystem::path abs_target = std::filesystem::absolute(target).lexically_normal();
    const std::filesystem::path relative = abs_target.lexically_relative(abs_root);
    // With root "/c", target "/c/r/x" becomes "r/x", while "/d" becomes "../d" and is refused
    // before anything is created.
    if (relative.empty() || *relative.begin() == "..") {
        throw std::runtime_error("Resource path escapes the cache root");
    }

    // A link is refused before and after creation, so a dangling one reads as a link too.
    if (lstat_is_link(abs_root)) throw std::runtime_error("Resource cache root is a reparse point");
    std::filesystem::create_directories(abs_root);
    if (lstat_is_link(abs_root)) throw std::runtime_error("Resource cache root is a reparse point");

    std::filesystem::path current = abs_root;
    for (const std::filesystem::path& element : relative) {
        // A target equal to the root gives ".", leaving nothing more to create.
        if (element.empty() || element == ".") continue;
        current /= element;
        if (lstat_is_link(current)) throw std::runtime_error("Resource cache path contains a reparse point");
        std::error_code ec;
        const auto state = std::filesystem::status(current, ec);
        // Folders are made singly so that each parent has passed the link test before anything is
        // created inside it.
        if (ec || !std::filesystem::exists(state)) std::filesystem::create_directory(current);
        if (lstat_is_link(current)) throw std::runtime_error("Resource cache path contains a reparse point");
    }
}

}  // namespace VekMP::Client
