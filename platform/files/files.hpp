#pragma once
// File operations with the durability the system relies on: append-only writes, and whole-file
// replacement through a temporary sibling that is flushed and renamed over the target.

#include <filesystem>
#include <string>
#include <string_view>

namespace VekMP::Platform {

// Appends bytes to the file, creating it (mode 0644) when missing. Returns false on any failure.
bool append_file(const std::filesystem::path& path, std::string_view bytes);

// Writes bytes to "<path>.tmp-<pid>-<n>" beside the target, flushes it, renames it over the
// target and flushes the folder. A reader never sees a half-written target. Returns false on any
// failure (the temporary file is removed).
bool replace_file_contents(const std::filesystem::path& path, std::string_view bytes);

// The same replacement without the flushes, for files that are rewritten often and may lose
// their newest version in a crash (diagnostic dumps): a reader still never sees a half-written
// target.
bool replace_file_contents_unflushed(const std::filesystem::path& path, std::string_view bytes);

// Renames `from` over `to` (same file system) and flushes both the file and the folder, the
// counterpart of a write-through move. Returns false on failure; `error` gets the reason.
bool move_file_write_through(const std::filesystem::path& from, const std::filesystem::path& to,
                             std::string* error = nullptr);

// The same write-through move, reporting why it failed: 0 on success, else the errno value of
// the step that failed (opening `from` or the rename).
int move_file_write_through_errno(const std::filesystem::path& from, const std::filesystem::path& to);

// Copies `from` to `to` (replacing it) through a temporary sibling and a write-through rename.
bool copy_file_write_through(const std::filesystem::path& from, const std::filesystem::path& to,
                             std::string* error = nullptr);

// Writes every byte to an open descriptor, retrying short and interrupted writes.
bool write_all(int fd, const char* data, std::size_t size);

// Reads a whole file; returns false when it cannot be opened or read.
bool read_file(const std::filesystem::path& path, std::string& out);

// Flushes a folder's entries to disk.
bool sync_directory(const std::filesystem::path& dir);

}  // namespace VekMP::Platform
