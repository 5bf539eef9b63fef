#pragma once
// Ogg Vorbis decoding (stb_vorbis) reading through an admitted file's positional I/O.

#include <cstdint>
#include <cstdio>
#include <vector>

#include "runtime/sound/audio_file.hpp"
#include "runtime/sound/audio_source.hpp"

struct stb_vorbis;

namespace VekMP::Client {

class VorbisDecoder final : public AudioSource {
public:
    VorbisDecoder() = default;
    ~VorbisDecoder() override;
    VorbisDecoder(const VorbisDecoder&) = delete;
    VorbisDecoder& operator=(const VorbisDecoder&) = delete;

    // mono_output mixes every channel of the file down to one. The file must outlive the decoder.
    AudioResult init(AudioFileHandle& file, bool mono_output);

    AudioResult read(float* out, std::uint64_t frames, std::uint64_t& frames_read) override;
    AudioResult seek(std::uint64_t frame) override;
    SourceFormat data_format() const override;
    std::uint64_t cursor() const override { return cursor_; }
    AudioResult length(std::uint64_t& frames) const override;
    // Result of the length query made at init.
    AudioResult length_result() const { return length_result_; }

private:
    std::FILE* stream_ = nullptr;
    stb_vorbis* vorbis_ = nullptr;
    std::uint32_t file_channels_ = 0;
    std::uint32_t channels_ = 0;
    std::uint32_t sample_rate_ = 0;
    std::uint64_t length_ = 0;
    AudioResult length_result_ = AudioResult::not_implemented;
    std::uint64_t cursor_ = 0;
    // The decoded frame not yet handed out.
    float** frame_ = nullptr;
    int frame_samples_ = 0;
    int frame_offset_ = 0;
    bool failed_ = false;
};

}  // namespace VekMP::Client
