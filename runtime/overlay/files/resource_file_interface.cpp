/*
 * Serves the UI library's file reads from memory: a path opens only if it is in an index built
 * from the downloaded resources and a fixed font list. set_resources fills that index and a map of
 * which resources own each folder; Open looks a path up, checks the file behind the descriptor,
 * reads it whole and keeps the content under a new handle. Read, Seek, Tell and Length work on
 * that copy, so a rebuilt index does not disturb files already open. Index and lookups meet
 * through overlay_path_key, so both sides must build their keys with it.
 */
#include "runtime/overlay/files/resource_file_interface.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>

#include "common/sha256.hpp"
#include "runtime/core/resource_paths.hpp"

namespace VekMP::Client {
namespace fs = std::filesystem;

namespace {

// Touches only the bytes A to Z, whatever the locale, so the bytes of non-ASCII UTF-8 names stay
// as they are.
std::string lower_ascii(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return s;
}

// Normalising keeps a trailing slash, which would make /a/b/ and /a/b two keys; it is cut here,
// while a lone / stays.
std::string directory_key(const fs::path& dir) {
    std::string k = overlay_path_key(dir.string());
    while (k.size() > 1 && k.back() == '/') k.pop_back();
    return k;
}

bool is_native_executable(const std::string& content) {
    if (content.size() >= 2 && content[0] == 'M' && content[1] == 'Z') return true;
    if (content.size() < 4) return false;
    const auto b = [&](size_t i) { return std::uint32_t(static_cast<unsigned char>(content[i])); };
    // Assembled from the first byte down, so the value does not depend on the host's byte order:
    // bytes 7F 45 4C 46 give 0x7F454C46.
    const std::uint32_t magic = (b(0) << 24) | (b(1) << 16) | (b(2) << 8) | b(3);
    return magic == 0x7F454C46u || magic == 0xCAFEBABEu || magic == 0xBEBAFECAu || magic == 0xFEEDFACEu ||
           magic == 0xCEFAEDFEu || magic == 0xFEEDFACFu || magic == 0xCFFAEDFEu;
}

// The path an open descriptor refers to, as the kernel resolved it.
std::string final_path_of(int fd) {
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    char buf[PATH_MAX + 1];
    const ssize_t n = readlink(link, buf, PATH_MAX);
    // readlink adds no terminator and truncates silently, so a result that fills the limit counts
    // as failure. Open treats the empty string as a refusal.
    if (n <= 0 || n >= PATH_MAX) return std::string();
    return std::string(buf, size_t(n));
}

}  // namespace

std::string overlay_path_key(const std::string& path) {
    if (path.empty()) return std::string();
    fs::path p(path);
    if (!p.is_absolute()) return std::string();
    // Purely textual, without touching the disk: /A/b/../C.rml becomes /a/c.rml.
    return lower_ascii(p.lexically_normal().generic_string());
}

const std::vector<std::string>& ResourceFileInterface::system_font_files() {
    // Substitutes for the Windows faces the overlay loads, from fonts-dejavu-core: Segoe UI
    // regular, bold, italic and bold italic, then Constantia regular and bold.
    static const std::vector<std::string> fonts = {
        "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf",
        "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf",
        "/usr/share/fonts/truetype/dejavu/DejaVuSans-Oblique.ttf",
        "/usr/share/fonts/truetype/dejavu/DejaVuSans-BoldOblique.ttf",
        "/usr/share/fonts/truetype/dejavu/DejaVuSerif.ttf",
        "/usr/share/fonts/truetype/dejavu/DejaVuSerif-Bold.ttf",
    };
    return fonts;
}

ResourceFileInterface::ResourceFileInterface() {
    // The empty hash makes Open skip the size and hash comparison for these entries.
    for (const std::string& f : system_font_files()) file_index_[overlay_path_key(f)] = {kSystemFontResource, "", 0, f};
}

ResourceFileInterface::~ResourceFileInterface() = default;

void ResourceFileInterface::set_resources(const DownloadedResources& resources, const fs::path& revision_folder) {
    for (auto it = file_index_.begin(); it != file_index_.end();) {
        // Font entries are added only by the constructor, so they must survive a rebuild. Pointers
        // that find returned for the erased entries are invalid from here on.
        if (it->second.resource_name != kSystemFontResource) it = file_index_.erase(it);
        else ++it;
    }
    directory_owners_.clear();
    // Resolved once: a link in the cache path must not make every file's final path differ.
    std::error_code ec;
    fs::path root = fs::weakly_canonical(revision_folder, ec);
    if (ec) root = revision_folder.lexically_normal();
    revision_folder_ = root;
    for (const ResourceFileEntry& e : resources.files) {
        if (e.kind != "file" || !is_ui_loadable_extension(e.path)) continue;
        fs::path cache;
        try {
            cache = cache_path_for(root, e);
        } catch (const std::exception&) {
            // An entry whose cache path cannot be formed is left out, and the others are still
            // indexed.
            continue;
        }
        // emplace keeps an existing entry, so among equal keys the first one wins and a font entry
        // is not replaced.
        file_index_.emplace(overlay_path_key(cache.string()), IndexedFile{e.resource, e.sha256, e.size, cache.string()});
        const fs::path resource_folder = (root / "resources" / e.resource).lexically_normal();
        // Marks the file's folder and its parents up to the resource folder. With root /c, a file
        // /c/resources/foo/ui/a.rml marks /c/resources/foo/ui and /c/resources/foo for foo. The
        // second test ends the walk at the filesystem root, which is its own parent.
        for (fs::path dir = cache.parent_path();; dir = dir.parent_path()) {
            directory_owners_[directory_key(dir)].insert(e.resource);
            if (dir == resource_folder || dir.parent_path() == dir) break;
        }
    }
}

const ResourceFileInterface::IndexedFile* ResourceFileInterface::find(const std::string& path) const {
    const std::string key = overlay_path_key(path);
    if (key.empty()) return nullptr;
    auto it = file_index_.find(key);
    return it == file_index_.end() ? nullptr : &it->second;
}

Rml::FileHandle ResourceFileInterface::Open(const Rml::String& path) {
    try {
        const IndexedFile* entry = find(path);
        if (!entry) return 0;
        // O_NOFOLLOW refuses a link as the last path component, and O_NONBLOCK keeps a FIFO from
        // blocking the open before fstat can reject it.
        const int fd = ::open(entry->path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
        if (fd < 0) return 0;
        struct Closer {
            int fd;
            ~Closer() { ::close(fd); }
        } closer{fd};
        struct stat st {};
        if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return 0;
        if (st.st_size < 0 || std::uint64_t(st.st_size) > kMaxOverlayFileBytes) return 0;
        const std::string final_path = final_path_of(fd);
        // Links in parent folders get past O_NOFOLLOW; they show up here as a different final
        // path.
        if (final_path.empty() || overlay_path_key(final_path) != overlay_path_key(path)) return 0;
        const std::uint64_t size = std::uint64_t(st.st_size);
        if (!entry->sha256.empty() && size != entry->size) return 0;
        std::string content(size, '\0');
        size_t got = 0;
        while (got < size) {
            // A read may return fewer bytes than asked, so the loop goes on; an error or early end
            // leaves got short and the open fails.
            const ssize_t n = ::read(fd, content.data() + got, size - got);
            if (n <= 0) break;
            got += size_t(n);
        }
        if (got != size) return 0;
        if (is_native_executable(content)) return 0;
        if (!entry->sha256.empty() && sha256_hex_of_string(content) != entry->sha256) return 0;
        // Handles count up from 1, because 0 is what Open returns for failure.
        const std::uint64_t handle = next_file_handle_++;
        auto file = std::make_unique<OpenFile>();
        file->content = std::move(content);
        open_files_[handle] = std::move(file);
        return Rml::FileHandle(handle);
    } catch (...) {
        return 0;
    }
}

void ResourceFileInterface::Close(Rml::FileHandle file) { open_files_.erase(file); }

size_t ResourceFileInterface::Read(void* buffer, size_t size, Rml::FileHandle file) {
    auto it = open_files_.find(file);
    if (it == open_files_.end() || !buffer) return 0;
    OpenFile& f = *it->second;
    // The subtraction cannot wrap, because Seek and Read keep position within the content size.
    const size_t n = size_t(std::min<std::uint64_t>(size, f.content.size() - f.position));
    std::memcpy(buffer, f.content.data() + f.position, n);
    f.position += n;
    bytes_read_ += n;
    return n;
}

bool ResourceFileInterface::Seek(Rml::FileHandle file, long offset, int origin) {
    auto it = open_files_.find(file);
    if (it == open_files_.end()) return false;
    OpenFile& f = *it->second;
    long long base;
    switch (origin) {
        case SEEK_SET: base = 0; break;
        case SEEK_CUR: base = (long long)f.position; break;
        case SEEK_END: base = (long long)f.content.size(); break;
        default: return false;
    }
    // On a 10-byte file, offset -4 from SEEK_END gives 6. A target equal to the size is allowed
    // and makes the next Read return 0.
    const long long target = base + offset;
    if (target < 0 || target > (long long)f.content.size()) return false;
    f.position = std::uint64_t(target);
    return true;
}

size_t ResourceFileInterface::Tell(Rml::FileHandle file) {
    auto it = open_files_.find(file);
    return it == open_files_.end() ? 0 : size_t(it->second->position);
}

size_t ResourceFileInterface::Length(Rml::FileHandle file) {
    auto it = open_files_.find(file);
    return it == open_files_.end() ? 0 : it->second->content.size();
}

bool ResourceFileInterface::is_join_allowed(const std::string& document_path, const std::string& joined_path) const {
    const IndexedFile* joined = find(joined_path);
    if (!joined) return false;
    // An indexed document may reach only files of its own resource.
    if (const IndexedFile* asking = find(document_path)) return asking->resource_name == joined->resource_name;
    if (document_path.empty() || (document_path.back() != '/' && document_path.back() != '\\')) return false;
    std::string key = overlay_path_key(document_path);
    while (key.size() > 1 && key.back() == '/') key.pop_back();
    auto it = directory_owners_.find(key);
    // For a folder as the asking path, the join passes only if a single resource owns that folder;
    // a shared folder cannot tell who is asking.
    return it != directory_owners_.end() && it->second.size() == 1 && *it->second.begin() == joined->resource_name;
}

}  // namespace VekMP::Client
