#pragma once
// The overlay's file interface: only user-interface files of the verified resource cache and a
// fixed set of system fonts open, each checked again on open (no link, at most 256 MiB, the
// final path is the path asked for, not a native executable, the catalog's SHA-256).

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "runtime/core/resource_catalog.hpp"
#include "ui/interfaces.hpp"

namespace VekMP::Client {

inline constexpr std::uint64_t kMaxOverlayFileBytes = 268435456;
inline constexpr const char* kSystemFontResource = "@system-font";
inline constexpr const char* kDeniedResourcePath = "__vekmp_denied_resource_path__";

// The text under which paths compare: absolute, lexically normal, forward slashes, ASCII
// letters lowered; empty for a relative path.
std::string overlay_path_key(const std::string& path);

class ResourceFileInterface : public Rml::FileInterface {
public:
    struct IndexedFile {
        std::string resource_name;
        std::string sha256;  // empty for system fonts
        std::uint64_t size = 0;
        std::string path;    // the file on disk (the requested path may differ in letter case)
    };

    ResourceFileInterface();
    ~ResourceFileInterface() override;

    // Rebuilds the index from the verified resource set; open files stay open.
    void set_resources(const DownloadedResources& resources, const std::filesystem::path& revision_folder);

    Rml::FileHandle Open(const Rml::String& path) override;
    void Close(Rml::FileHandle file) override;
    size_t Read(void* buffer, size_t size, Rml::FileHandle file) override;
    bool Seek(Rml::FileHandle file, long offset, int origin) override;
    size_t Tell(Rml::FileHandle file) override;
    size_t Length(Rml::FileHandle file) override;

    // Whether a path joined from `document_path` stays within the asking document's resource.
    bool is_join_allowed(const std::string& document_path, const std::string& joined_path) const;
    // The indexed entry of a path, or null.
    const IndexedFile* find(const std::string& path) const;
    // The folder the current index was built for, resolved once (links in the cache path).
    const std::filesystem::path& revision_folder() const { return revision_folder_; }
    // Bytes handed out by Read so far (what a document load read: its file, style sheets,
    // templates).
    std::uint64_t bytes_read() const { return bytes_read_; }

    // System font files: the fonts the overlay's documents ask for by name map to these.
    static const std::vector<std::string>& system_font_files();

private:
    struct OpenFile {
        std::string content;
        std::uint64_t position = 0;
    };
    std::map<std::string, IndexedFile> file_index_;
    std::map<std::string, std::set<std::string>> directory_owners_;
    std::map<std::uint64_t, std::unique_ptr<OpenFile>> open_files_;
    std::uint64_t next_file_handle_ = 1;
    std::uint64_t bytes_read_ = 0;
    std::filesystem::path revision_folder_;
};

}  // namespace VekMP::Client
