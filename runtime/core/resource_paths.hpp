#pragma once
// Which names and paths a resource catalog may use, which file types a resource may carry, and
// how a catalog entry maps into the revision folder of the cache without leaving it.
//
// Cache layout: <root>/<revision>/catalog.json and <root>/<revision>/resources/<name>/<path>;
// a file is written as "<target>.part" and renamed over the target.

#include <filesystem>
#include <string>
#include <string_view>

namespace VekMP::Client {

struct ResourceFileEntry;

// One "/"-free segment: 1..128 bytes of [A-Za-z0-9 -._], not ending in "." or a space, with a
// non-empty stem that is not a reserved device name (con, prn, aux, nul, com0-9, lpt0-9).
bool is_portable_name_segment(std::string_view segment);

// A relative "/"-separated path of portable segments, 1..512 bytes, no backslash or ":".
bool is_safe_relative_path(std::string_view path);
// The same test under the name the overlay and the script runtime use.
inline bool is_safe_resource_path(std::string_view path) { return is_safe_relative_path(path); }

// Every segment portable and the extension one of the 24 allowed resource file types.
bool is_allowed_resource_file(std::string_view path);

// The text from the last "." on, ASCII-lowered; empty when there is no ".".
std::string lower_extension(std::string_view path);

// One of the 15 extensions the overlay loads (documents, style sheets, images, fonts).
bool is_ui_loadable_extension(std::string_view path);

// Exactly 64 characters of 0-9 and a-f.
bool is_sha256_hex(std::string_view text);

// <revision_folder>/resources/<resource>/<path>, lexically normal. Throws std::runtime_error
// "Unsafe catalog path" when the name or path is not a safe relative path.
std::filesystem::path cache_path_for(const std::filesystem::path& revision_folder,
                                     const ResourceFileEntry& entry);

// Creates every missing folder from `root` down to `target`, refusing symbolic links on the way.
// Throws std::runtime_error "Resource path escapes the cache root", "Resource cache root is a
// reparse point" or "Resource cache path contains a reparse point", or
// std::filesystem::filesystem_error when a folder cannot be made.
void ensure_cache_directory(const std::filesystem::path& root, const std::filesystem::path& target);

// True when `path` itself (not followed) is a symbolic link.
bool is_link_without_following(const std::filesystem::path& path);

}  // namespace VekMP::Client
