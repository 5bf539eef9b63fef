/*
 * Keeps typed byte values in one text file that is parsed whole on each read, write or delete. A
 * write or delete takes the FileLock, loads the entries, changes the map and saves it; the lock
 * has to cover the whole sequence, or two writers could start from the same contents and the later
 * save would drop the other's change. Reads take no lock. A line that does not parse fails the
 * load, so an update stops before it would overwrite contents it could not understand.
 */
#include "platform/registry/registry.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <sstream>
#include <utility>

#include "platform/files/files.hpp"
#include "platform/registry/user_data.hpp"

namespace VekMP::Platform {

namespace {

// One line per value: key TAB name TAB type TAB hex bytes. Key paths and names never hold tabs or
// line feeds (write_value refuses them).
using Entries = std::map<std::pair<std::string, std::string>,
                         std::pair<RegistryValueType, std::vector<std::uint8_t>>>;

bool valid_text(const std::string& text) {
    return !text.empty() && text.find_first_of("\t\n\r") == std::string::npos;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

bool load(const std::filesystem::path& file, Entries& out, bool& missing) {
    std::string text;
    missing = false;
    std::error_code ec;
    if (!std::filesystem::exists(file, ec)) {
        // No file yet means an empty store, not a failure, so that the first write can create it.
        missing = true;
        return true;
    }
    if (!read_file(file, text)) return false;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty()) continue;
        const auto t1 = line.find('\t');
        // npos is carried along: once a tab is missing, the later positions stay npos and the
        // single test of t3 catches it. For key K and name N with a one-digit type, the tabs are
        // at 1, 3 and 5.
        const auto t2 = t1 == std::string::npos ? t1 : line.find('\t', t1 + 1);
        const auto t3 = t2 == std::string::npos ? t2 : line.find('\t', t2 + 1);
        if (t3 == std::string::npos) return false;
        std::string key = line.substr(0, t1);
        std::string name = line.substr(t1 + 1, t2 - t1 - 1);
        const std::string type_text = line.substr(t2 + 1, t3 - t2 - 1);
        const std::string hex = line.substr(t3 + 1);
        // Three digits hold the type to 999 at most, so the sum below cannot overflow; the number
        // is not checked against the named types. Empty hex is valid and gives an empty value.
        if (hex.size() % 2 != 0 || type_text.empty() || type_text.size() > 3) return false;
        std::uint32_t type = 0;
        for (char c : type_text) {
            if (c < '0' || c > '9') return false;
            type = type * 10 + static_cast<std::uint32_t>(c - '0');
        }
        std::vector<std::uint8_t> bytes;
        bytes.reserve(hex.size() / 2);
        for (std::size_t i = 0; i < hex.size(); i += 2) {
            const int hi = hex_value(hex[i]);
            const int lo = hex_value(hex[i + 1]);
            // hex_value takes just the lower-case digits that save writes: "af" gives 10 * 16 + 15
            // = 175, while "AF" fails the whole load.
            if (hi < 0 || lo < 0) return false;
            bytes.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
        }
        // A repeated key and name is no error; the later line wins.
        out[{key, name}] = {static_cast<RegistryValueType>(type), std::move(bytes)};
    }
    return true;
}

bool save(const std::filesystem::path& file, const Entries& entries) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (const auto& [id, value] : entries) {
        text += id.first;
        text += '\t';
        text += id.second;
        text += '\t';
        text += std::to_string(static_cast<std::uint32_t>(value.first));
        text += '\t';
        for (std::uint8_t b : value.second) {
            text += digits[b >> 4];
            text += digits[b & 15];
        }
        text += '\n';
    }
    if (!ensure_private_folder(file.parent_path())) return false;
    if (!replace_file_contents(file, text)) return false;
    return ::chmod(file.c_str(), 0600) == 0;
}

// Serialises writers of the same store across processes.
class FileLock {
public:
    // Blocks until the lock is free. A constructor cannot return a failure, so callers must test
    // held() before they touch the store.
    explicit FileLock(const std::filesystem::path& file) {
        if (!ensure_private_folder(file.parent_path())) return;
        // The lock sits on a file of its own because the store's contents are replaced while it is
        // held.
        const std::string lock = file.string() + ".lock";
        fd_ = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd_ >= 0 && ::flock(fd_, LOCK_EX) != 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~FileLock() {
        if (fd_ >= 0) ::close(fd_);
    }
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    bool held() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

}  // namespace

RegistryStore::RegistryStore(std::filesystem::path file) : file_(std::move(file)) {
    if (file_.empty()) {
        const auto folder = user_data_folder();
        // Without a user data folder file_ stays empty; reads then return error, and writes and
        // deletes return false.
        if (!folder.empty()) file_ = folder / "registry.txt";
    }
}

RegistryValue RegistryStore::read_value(const std::string& key, const std::string& name,
                                        std::size_t max_size) const {
    RegistryValue result;
    if (file_.empty()) return result;
    Entries entries;
    bool missing = false;
    if (!load(file_, entries, missing)) return result;
    bool key_seen = false;
    for (const auto& [id, value] : entries) {
        // Keys have no record of their own: a key exists while at least one value lies under it,
        // so deleting its last value turns later reads from file_not_found to path_not_found.
        if (id.first == key) key_seen = true;
    }
    const auto it = entries.find({key, name});
    if (it == entries.end()) {
        result.status = key_seen ? RegistryStatus::file_not_found : RegistryStatus::path_not_found;
        return result;
    }
    result.type = it->second.first;
    if (it->second.second.size() > max_size) {
        // The type is already set but data stays empty; a value of exactly max_size bytes still
        // passes.
        result.status = RegistryStatus::more_data;
        return result;
    }
    result.data = it->second.second;
    result.status = RegistryStatus::ok;
    return result;
}

bool RegistryStore::write_value(const std::string& key, const std::string& name,
                                RegistryValueType type, const std::vector<std::uint8_t>& data) {
    if (file_.empty() || !valid_text(key) || !valid_text(name)) return false;
    FileLock lock(file_);
    if (!lock.held()) return false;
    Entries entries;
    bool missing = false;
    if (!load(file_, entries, missing)) return false;
    entries[{key, name}] = {type, data};
    return save(file_, entries);
}

bool RegistryStore::delete_value(const std::string& key, const std::string& name) {
    if (file_.empty()) return false;
    FileLock lock(file_);
    if (!lock.held()) return false;
    Entries entries;
    bool missing = false;
    if (!load(file_, entries, missing)) return false;
    // Deleting what is not there counts as success and leaves the store file unwritten.
    if (entries.erase({key, name}) == 0) return true;
    return save(file_, entries);
}

std::vector<std::uint8_t> RegistryStore::encode_string(const std::u16string& text) {
    std::vector<std::uint8_t> bytes;
    bytes.reserve((text.size() + 1) * 2);
    for (char16_t c : text) {
        // Low byte first: U+20AC gives AC 20, and "A" with its terminator gives 41 00 00 00.
        bytes.push_back(static_cast<std::uint8_t>(c & 0xFF));
        bytes.push_back(static_cast<std::uint8_t>(c >> 8));
    }
    bytes.push_back(0);
    bytes.push_back(0);
    return bytes;
}

}  // namespace VekMP::Platform
