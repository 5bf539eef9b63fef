#pragma once
// Admission of a resource's sound file: a safe catalog path, opened inside the resource's
// folder without following links, checked for size, identity and SHA-256; and the cache of
// files already proven per resource.

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/sha256.hpp"
#include "runtime/scripting/script_host.hpp"
#include "runtime/sound/audio_source.hpp"

namespace VekMP::Client {

class AudioFileHandle {
public:
    AudioFileHandle() = default;
    ~AudioFileHandle() { close(); }
    AudioFileHandle(const AudioFileHandle&) = delete;
    AudioFileHandle& operator=(const AudioFileHandle&) = delete;

    void reset(int fd, std::uint64_t size);
    void close();
    bool is_open() const { return fd_ >= 0; }
    int fd() const { return fd_; }

    std::uint64_t size = 0;
    std::uint64_t position = 0;

private:
    int fd_ = -1;
};

// What identifies the bytes of an open file: it changes with every write.
struct AudioFileIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::int64_t size = 0;
    std::int64_t allocation = 0;
    std::int64_t modified_ns = 0;
    std::int64_t changed_ns = 0;
    std::uint32_t mode = 0;
    bool operator==(const AudioFileIdentity&) const = default;
};

bool is_safe_audio_path(std::string_view path);
bool read_file_identity(int fd, AudioFileIdentity& identity);

// The final path of an open descriptor, without trailing '/'; empty when unknown.
std::string final_path_of(int fd);

// Opens request.path under request.resource_root into target. cacheable is true when the
// identity was read; digest receives the catalog digest.
bool admit_audio_file(const SoundPlayRequest& request, AudioFileHandle& target, AudioFileIdentity& identity,
                      bool& cacheable, Sha256Digest& digest, std::string& error);
bool verify_audio_sha256(AudioFileHandle& file, const Sha256Digest& expected, std::string& error);

// Decoder I/O over the handle: positional reads, so other holders of the file never interfere.
AudioResult audio_file_read(AudioFileHandle& file, void* buffer, std::size_t bytes, std::size_t& bytes_read);
// whence: SEEK_SET or SEEK_CUR, and SEEK_END (the stdio layer of the decoder asks for it).
AudioResult audio_file_seek(AudioFileHandle& file, std::int64_t offset, int whence);

struct VerifiedAudioFile {
    std::string owner;
    AudioFileIdentity identity;
    Sha256Digest digest{};
    int fd = -1;
    std::uint64_t stamp = 0;
};

inline constexpr std::size_t max_verified_audio_files = 512;

class VerifiedAudioFiles {
public:
    VerifiedAudioFiles() = default;
    ~VerifiedAudioFiles() { clear(); }
    VerifiedAudioFiles(const VerifiedAudioFiles&) = delete;
    VerifiedAudioFiles& operator=(const VerifiedAudioFiles&) = delete;

    // A live entry of the owner for this identity and digest whose own descriptor still shows
    // the same identity; marks it used. An entry whose file changed is dropped.
    bool find(const std::string& owner, const AudioFileIdentity& identity, const Sha256Digest& digest);
    void remember(const std::string& owner, const AudioFileIdentity& identity, const Sha256Digest& digest, int fd);
    void forget_owner(const std::string& owner);
    void clear();
    const std::vector<VerifiedAudioFile>& entries() const { return entries_; }

private:
    void erase(std::size_t index);
    std::vector<VerifiedAudioFile> entries_;
    std::uint64_t stamp_ = 0;
};

}  // namespace VekMP::Client
