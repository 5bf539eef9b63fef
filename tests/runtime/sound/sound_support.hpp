#pragma once
// Test support: a resource folder holding sound fixtures, requests for them, an engine on a null
// sink, and tone amplitude measurement.

#include <unistd.h>

#include <cmath>
#include <complex>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "common/sha256.hpp"
#include "platform/audio/null_sink.hpp"
#include "runtime/sound/client_audio_engine.hpp"

namespace VekMP::Client::Testing {

inline std::string fixture_bytes(const std::string& name) {
    std::ifstream in(std::filesystem::path(VEK_SOURCE_DIR) / "tests/fixtures/audio" / name, std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

// A temporary folder standing for one resource's folder in the verified cache.
class SoundFolder {
public:
    SoundFolder() {
        std::string pattern = (std::filesystem::temp_directory_path() / "vek-sound-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) std::abort();
        base_ = pattern;
        root_ = base_ / "res";
        std::filesystem::create_directories(root_);
    }
    ~SoundFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(base_, ignored);
    }
    SoundFolder(const SoundFolder&) = delete;
    SoundFolder& operator=(const SoundFolder&) = delete;

    void write(const std::string& path, const std::string& bytes) {
        const auto file = root_ / path;
        std::filesystem::create_directories(file.parent_path());
        std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
    }
    // Copies a fixture to path and returns the request that plays it (owner "res").
    SoundPlayRequest add_fixture(const std::string& path, const std::string& fixture) {
        const std::string bytes = fixture_bytes(fixture);
        write(path, bytes);
        return request_for(path, bytes);
    }
    SoundPlayRequest request_for(const std::string& path, const std::string& bytes) const {
        SoundPlayRequest request;
        request.owner = "res";
        request.resource_root = root_;
        request.path = path;
        request.expected_size = bytes.size();
        request.expected_sha256 = sha256_hex_of_string(bytes);
        request.min_distance = 1.0f;
        request.max_distance = 50.0f;
        return request;
    }
    const std::filesystem::path& base() const { return base_; }
    const std::filesystem::path& root() const { return root_; }

private:
    std::filesystem::path base_;
    std::filesystem::path root_;
};

struct NullSinkEngine {
    Platform::Audio::NullSink sink{{48000, 2}};
    std::unique_ptr<ClientAudioEngine> engine = make_audio_engine({sink.opener()});
};

// Amplitude of the sine at frequency in channel of interleaved samples (whole cycles assumed).
inline double tone_amplitude(const std::vector<float>& samples, std::size_t channels, std::size_t channel,
                             double frequency, double rate = 48000.0) {
    const std::size_t frames = samples.size() / channels;
    std::complex<double> sum = 0.0;
    for (std::size_t i = 0; i < frames; ++i) {
        const double phase = 2.0 * M_PI * frequency * static_cast<double>(i) / rate;
        sum += static_cast<double>(samples[i * channels + channel]) * std::complex<double>(std::cos(phase), -std::sin(phase));
    }
    return 2.0 * std::abs(sum) / static_cast<double>(frames);
}

}  // namespace VekMP::Client::Testing
