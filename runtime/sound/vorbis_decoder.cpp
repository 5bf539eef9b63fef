/*
 * Decodes Ogg Vorbis with stb_vorbis, which reads through a stdio stream whose callbacks work on
 * the caller's AudioFileHandle. read() copies out of the decoder's current block, and
 * frame_offset_ and frame_samples_ remember what is left of it between calls. init() comes first,
 * and the file handle has to outlive the decoder because the stream keeps a pointer to it.
 */
#include "runtime/sound/vorbis_decoder.hpp"

#include <algorithm>
#include <climits>

#define STB_VORBIS_HEADER_ONLY
#include <stb_vorbis.h>

namespace VekMP::Client {

namespace {

// Follows the fopencookie contract: -1 is an error and 0 the end of the file, so results other
// than error simply pass the byte count through.
ssize_t cookie_read(void* cookie, char* buffer, size_t size) {
    std::size_t got = 0;
    const AudioResult result = audio_file_read(*static_cast<AudioFileHandle*>(cookie), buffer, size, got);
    if (result == AudioResult::error) return -1;
    return static_cast<ssize_t>(got);
}

// The stream expects the resulting absolute position back in offset, whichever whence was used,
// hence the copy from file.position.
int cookie_seek(void* cookie, off64_t* offset, int whence) {
    auto& file = *static_cast<AudioFileHandle*>(cookie);
    if (audio_file_seek(file, *offset, whence) != AudioResult::success) return -1;
    *offset = static_cast<off64_t>(file.position);
    return 0;
}

int cookie_close(void*) { return 0; }  // the handle belongs to the sound

}  // namespace

// The decoder goes first because it uses the stream. The two are checked separately since a failed
// init() can leave a stream without a decoder.
VorbisDecoder::~VorbisDecoder() {
    if (vorbis_ != nullptr) stb_vorbis_close(vorbis_);
    if (stream_ != nullptr) std::fclose(stream_);
}

AudioResult VorbisDecoder::init(AudioFileHandle& file, bool mono_output) {
    file.position = 0;
    cookie_io_functions_t functions{};
    functions.read = &cookie_read;
    functions.seek = &cookie_seek;
    functions.close = &cookie_close;
    stream_ = fopencookie(&file, "rb", functions);
    if (stream_ == nullptr) return AudioResult::out_of_memory;
    int error = 0;
    // The 0 tells stb_vorbis not to close the stream, which stays with this object and is closed
    // in the destructor.
    vorbis_ = stb_vorbis_open_file(stream_, 0, &error, nullptr);
    if (vorbis_ == nullptr) {
        return error == VORBIS_outofmem ? AudioResult::out_of_memory : AudioResult::error;
    }
    const stb_vorbis_info info = stb_vorbis_get_info(vorbis_);
    file_channels_ = info.channels > 0 ? static_cast<std::uint32_t>(info.channels) : 0;
    channels_ = mono_output ? 1 : file_channels_;
    sample_rate_ = info.sample_rate;
    // Zero means the length could not be found. That does not fail init(), as the file may still
    // play; only length() reports it.
    const unsigned int samples = stb_vorbis_stream_length_in_samples(vorbis_);
    if (samples > 0) {
        length_ = samples;
        length_result_ = AudioResult::success;
    } else {
        length_result_ = AudioResult::error;
    }
    return AudioResult::success;
}

// Blocks rarely match the request. With blocks of 1024 samples and requests of 480, the calls take
// 480, 480, then 64 from the first block and 416 from the next.
AudioResult VorbisDecoder::read(float* out, std::uint64_t frames, std::uint64_t& frames_read) {
    frames_read = 0;
    if (vorbis_ == nullptr || channels_ == 0) return AudioResult::invalid_args;
    while (frames_read < frames) {
        if (frame_offset_ >= frame_samples_) {
            if (failed_) break;
            int file_channels = 0;
            // frame_ then points into the decoder's own memory, which is valid only until its next
            // decode or seek.
            const int got = stb_vorbis_get_frame_float(vorbis_, &file_channels, &frame_);
            frame_offset_ = 0;
            frame_samples_ = got;
            if (got <= 0) {
                frame_samples_ = 0;
                // No samples can mean the end or an error, and only the error code tells them
                // apart. failed_ then blocks further decoding until a seek.
                if (stb_vorbis_get_error(vorbis_) != VORBIS__no_error) failed_ = true;
                break;
            }
            // The copy below indexes frame_ by file_channels_, so a changed channel count must
            // stop decoding before it reads past the channel array.
            if (static_cast<std::uint32_t>(file_channels) != file_channels_) {
                failed_ = true;
                frame_samples_ = 0;
                break;
            }
        }
        const auto available = static_cast<std::uint64_t>(frame_samples_ - frame_offset_);
        const std::uint64_t take = std::min(available, frames - frames_read);
        float* target = out + frames_read * channels_;
        for (std::uint64_t i = 0; i < take; ++i) {
            const int sample = frame_offset_ + static_cast<int>(i);
            if (channels_ == 1 && file_channels_ > 1) {
                float sum = 0.0f;
                for (std::uint32_t c = 0; c < file_channels_; ++c) sum += frame_[c][sample];
                // Averaging keeps the mono mix in the range of its inputs: 0.6 and 0.2 give 0.4.
                target[i] = sum / static_cast<float>(file_channels_);
            } else {
                for (std::uint32_t c = 0; c < channels_; ++c) target[i * channels_ + c] = frame_[c][sample];
            }
        }
        frame_offset_ += static_cast<int>(take);
        frames_read += take;
    }
    cursor_ += frames_read;
    // Frames decoded before a failure are delivered as success; failed_ stays set, so the next
    // call returns the error.
    if (frames_read > 0) return AudioResult::success;
    return failed_ ? AudioResult::error : AudioResult::at_end;
}

AudioResult VorbisDecoder::seek(std::uint64_t frame) {
    if (vorbis_ == nullptr) return AudioResult::invalid_args;
    // stb_vorbis takes an unsigned int, and the cast would turn 4294967296 into 0.
    if (frame > UINT_MAX) return AudioResult::bad_seek;
    const int done = frame == 0 ? stb_vorbis_seek_start(vorbis_)
                                : stb_vorbis_seek(vorbis_, static_cast<unsigned int>(frame));
    // The rest of the old block belongs to the previous position, so it is dropped even when the
    // seek fails. Clearing failed_ lets a stream that hit an error be tried again, while cursor_
    // moves only on success.
    frame_samples_ = 0;
    frame_offset_ = 0;
    failed_ = false;
    if (done == 0) return AudioResult::bad_seek;
    cursor_ = frame;
    return AudioResult::success;
}

SourceFormat VorbisDecoder::data_format() const {
    return {SampleFormat::f32, channels_, sample_rate_};
}

AudioResult VorbisDecoder::length(std::uint64_t& frames) const {
    frames = length_;
    return length_result_;
}

}  // namespace VekMP::Client
