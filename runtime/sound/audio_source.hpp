#pragma once
// Result codes and the pull interface shared by the decoder, the resampler and the mixer.

#include <cstdint>

namespace VekMP::Client {

enum class AudioResult : int {
    success = 0,
    error = -1,
    invalid_args = -2,
    out_of_memory = -4,
    at_end = -17,
    bad_seek = -25,
    not_implemented = -29,
};

const char* describe_audio_result(AudioResult result);

// Numbering of sample formats; only f32 is produced here.
enum class SampleFormat : std::uint32_t { unknown = 0, u8 = 1, s16 = 2, s24 = 3, s32 = 4, f32 = 5 };

struct SourceFormat {
    SampleFormat format = SampleFormat::unknown;
    std::uint32_t channels = 0;
    std::uint32_t sample_rate = 0;
};

// Interleaved 32-bit float frames. Called from one thread at a time.
class AudioSource {
public:
    virtual ~AudioSource() = default;
    // Reads up to frames; at_end when nothing more came.
    virtual AudioResult read(float* out, std::uint64_t frames, std::uint64_t& frames_read) = 0;
    virtual AudioResult seek(std::uint64_t frame) = 0;
    virtual SourceFormat data_format() const = 0;
    virtual std::uint64_t cursor() const = 0;
    virtual AudioResult length(std::uint64_t& frames) const = 0;
};

}  // namespace VekMP::Client
