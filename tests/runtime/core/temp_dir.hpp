/*
 * Gives the tests a private scratch folder and small helpers to fill it, read it back and describe
 * it as a map. A test builds its tree with write_text and compares two snapshot_tree results to
 * see whether anything was added, removed, changed or turned into a link. The folder lives exactly
 * as long as its TempDir object.
 */
#pragma once
// A fresh folder below the system temp folder, removed with everything in it at the end.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <sys/stat.h>

namespace VekMP::Testing {

class TempDir {
public:
    TempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "vek-rtcore-XXXXXX").string();
        // mkdtemp replaces the six X characters inside the string's own buffer, so the string has
        // to be writable and holds the real folder name afterwards.
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~TempDir() {
        // The error code overload reports a failed removal here instead of throwing out of a
        // destructor.
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& rel) const { return path_ / rel; }

private:
    std::filesystem::path path_;
};

inline void write_text(const std::filesystem::path& path, const std::string& bytes) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

inline std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Every entry below `root` (not following links): "d" for folders, "l:<target>" for links,
// "f:<content>" for files.
inline std::map<std::string, std::string> snapshot_tree(const std::filesystem::path& root) {
    std::map<std::string, std::string> out;
    if (!std::filesystem::exists(std::filesystem::symlink_status(root))) return out;
    for (auto it = std::filesystem::recursive_directory_iterator(root); it != std::filesystem::recursive_directory_iterator(); ++it) {
        const auto rel = it->path().lexically_relative(root).generic_string();
        const auto status = it->symlink_status();
        // The link check comes first and uses the unfollowed status, so a link to a folder is
        // stored with its target rather than as "d".
        if (std::filesystem::is_symlink(status)) out[rel] = "l:" + std::filesystem::read_symlink(it->path()).string();
        else if (std::filesystem::is_directory(status)) out[rel] = "d";
        else out[rel] = "f:" + read_text(it->path());
    }
    return out;
}

}  // namespace VekMP::Testing
