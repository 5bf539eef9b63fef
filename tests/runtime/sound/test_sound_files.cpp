// Admission of sound files (paths, folders, links, sizes, digests), the verified-file cache,
// and decoding through the resampler.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <thread>

#include "runtime/sound/audio_file.hpp"
#include "runtime/sound/resampling_source.hpp"
#include "runtime/sound/vorbis_decoder.hpp"
#include "tests/runtime/sound/sound_support.hpp"

namespace VekMP::Client::Testing {
namespace {

// The path limit counts the whole string: 1020 letters plus ".ogg" make 1024 bytes and pass, and
// one more letter makes 1025 and fails. The ".OGG" row shows that the extension is matched without
// regard to case. The last row gives its length, 6, explicitly, because a plain literal would end
// at the NUL and test just "a".
TEST(SoundFiles, SafePathRules) {
    const std::string long_ok = std::string(1020, 'a') + ".ogg";
    const struct {
        std::string path;
        bool safe;
    } cases[] = {
        {"a.ogg", true},     {"music/theme.OGG", true}, {long_ok, true},   {"a" + long_ok, false},
        {"a//b.ogg", false}, {"./a.ogg", false},        {"a/../b.ogg", false}, {"/a.ogg", false},
        {"a.ogg/", false},   {"a\\b.ogg", false},       {"c:a.ogg", false}, {"a.wav", false},
        {"", false},         {std::string("a\0.ogg", 6), false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_safe_audio_path(c.path), c.safe) << c.path.substr(0, 40);
}

// Each row breaks one thing in a request that would otherwise play, then expects id 0 and the
// exact message. The wording matters: it shows which check refused the request, not merely that
// one did.
TEST(SoundFiles, AdmissionRefusalsNameTheirRule) {
    SoundFolder folder;
    NullSinkEngine audio;
    const SoundPlayRequest good = folder.add_fixture("tone.ogg", "tone_440hz_48k_mono.ogg");
    // The link rows are built from these genuine bytes, so their size and digest fit the target
    // and the link itself is the one reason left to refuse them.
    const std::string tone = fixture_bytes("tone_440hz_48k_mono.ogg");
    std::filesystem::create_directories(folder.root() / "real");
    folder.write("real/inner.ogg", tone);
    std::filesystem::create_directory_symlink(folder.root() / "real", folder.root() / "linked");
    std::filesystem::create_symlink(folder.root() / "tone.ogg", folder.root() / "link.ogg");
    // This link lies beside the root, not inside it, so the root folder itself can be named
    // through a link.
    std::filesystem::create_directory_symlink(folder.root(), folder.base() / "root-link");
    // The folder's name ends in ".ogg" so that it gets past the path rule and reaches the file
    // type check.
    std::filesystem::create_directories(folder.root() / "dir.ogg");
    // A plain read-only open of a FIFO waits until someone opens it for writing, so admission has
    // to refuse it without such a wait or this test would hang.
    ASSERT_EQ(::mkfifo((folder.root() / "fifo.ogg").c_str(), 0600), 0);
    // Three bytes cannot hold the four-byte "OggS" mark. The row expects the size message although
    // its request is made from the same three bytes.
    folder.write("three.ogg", "Ogg");
    // The mark alone passes the Ogg check, so this file gets as far as the decoder and is refused
    // there.
    folder.write("oggs.ogg", "OggS");
    folder.write("riff.ogg", "RIFF....WAVE");

    using Change = std::function<void(SoundPlayRequest&)>;
    // Changes the path and keeps the good size and digest. The path is captured by copy because
    // the returned function outlives this call's parameter.
    const auto with_path = [&](const std::string& path) {
        return Change([path](SoundPlayRequest& r) { r.path = path; });
    };
    // Replaces the whole request with one made for the given bytes, so size and digest agree with
    // the file and a later rule must refuse it. The folder outlives the table and is captured by
    // reference; the strings are parameters and have to be copied.
    const auto with_file = [&](const std::string& path, const std::string& bytes) {
        return Change([&folder, path, bytes](SoundPlayRequest& r) { r = folder.request_for(path, bytes); });
    };
    const struct {
        const char* name;
        Change change;
        std::string error;
    } cases[] = {
        {"unsafe path", with_path("../tone.ogg"), "audio path must be a safe relative .ogg resource path"},
        {"relative root", [](SoundPlayRequest& r) { r.resource_root = "res"; }, "audio resource root must be absolute"},
        {"short digest", [](SoundPlayRequest& r) { r.expected_sha256.pop_back(); },
         "audio resource requires an exact SHA-256 catalog value"},
        {"digest with g", [](SoundPlayRequest& r) { r.expected_sha256[0] = 'g'; },
         "audio resource requires an exact SHA-256 catalog value"},
        {"missing root", [&](SoundPlayRequest& r) { r.resource_root = folder.base() / "missing"; },
         "audio resource root is inaccessible or a reparse point"},
        {"linked root", [&](SoundPlayRequest& r) { r.resource_root = folder.base() / "root-link"; },
         "audio resource root is inaccessible or a reparse point"},
        {"invalid UTF-8", with_path("\xff.ogg"), "audio path is not valid UTF-8"},
        {"linked folder part", with_file("linked/inner.ogg", tone), "audio path is missing or crosses a reparse point"},
        {"linked file", with_file("link.ogg", tone), "audio path is missing or crosses a reparse point"},
        {"missing file", with_path("absent.ogg"), "audio path is missing or crosses a reparse point"},
        {"folder as file", with_path("dir.ogg"), "audio resource path has an invalid file type"},
        {"file as folder", with_path("tone.ogg/x.ogg"), "audio resource path has an invalid file type"},
        {"fifo", with_path("fifo.ogg"), "audio resource path has an invalid file type"},
        {"wrong size", [](SoundPlayRequest& r) { r.expected_size += 1; },
         "audio file size does not match the resource catalog"},
        {"three bytes", with_file("three.ogg", "Ogg"), "audio file size does not match the resource catalog"},
        {"wrong hash", [](SoundPlayRequest& r) { r.expected_sha256 = std::string(64, '0'); },
         "audio file SHA-256 does not match the resource catalog"},
        {"last digest byte differs", [](SoundPlayRequest& r) {
             // Swaps the last digit for another valid one, so the digest keeps its form and a
             // comparison that stopped short of the end would miss the difference.
             char& last = r.expected_sha256.back();
             last = last == '0' ? '1' : '0';
         },
         "audio file SHA-256 does not match the resource catalog"},
        {"not Ogg", with_file("riff.ogg", "RIFF....WAVE"), "audio file is not an Ogg bitstream"},
        {"OggS only", with_file("oggs.ogg", "OggS"), "Ogg Vorbis decoder rejected file: Unknown error"},
    };
    for (const auto& c : cases) {
        // A fresh copy for each row keeps one row's damage out of the next.
        SoundPlayRequest request = good;
        c.change(request);
        EXPECT_EQ(audio.engine->play(request), 0u) << c.name;
        EXPECT_EQ(audio.engine->last_error(), c.error) << c.name;
    }
    EXPECT_EQ(audio.engine->live_sounds(), 0u);
    // The "OggS only" row is refused by the decoder and not by the digest check, yet it too must
    // leave no remembered file behind.
    EXPECT_EQ(audio.engine->verified_files(), 0u);

    // The good request, with the digest in upper case, plays.
    SoundPlayRequest upper = good;
    // The cast to unsigned char is needed because std::toupper is undefined for negative values
    // other than EOF, and char may be signed.
    for (char& c : upper.expected_sha256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_NE(audio.engine->play(upper), 0u) << audio.engine->last_error();
}

// Hashing is not observed directly. The number of remembered files stands in for it: it stays the
// same on a replay, grows for a new owner, and does not let changed content through.
TEST(SoundFiles, ReplaySkipsHashingUntilTheFileChanges) {
    SoundFolder folder;
    NullSinkEngine audio;
    const SoundPlayRequest request = folder.add_fixture("tone.ogg", "tone_440hz_48k_mono.ogg");
    ClientAudioEngine& engine = *audio.engine;

    const std::uint32_t first = engine.play(request);
    ASSERT_NE(first, 0u) << engine.last_error();
    EXPECT_EQ(engine.verified_files(), 1u);
    // A replay by the same resource finds the entry: nothing new is remembered.
    EXPECT_NE(engine.play(request), 0u);
    EXPECT_EQ(engine.verified_files(), 1u);
    // Another resource proves the file for itself.
    SoundPlayRequest other = request;
    // Path, size and digest stay the same, so the second entry can come from nothing but the
    // different owner.
    other.owner = "other";
    EXPECT_NE(engine.play(other), 0u);
    EXPECT_EQ(engine.verified_files(), 2u);

    // Nothing keeps the file from being rewritten here: a changed file is hashed again.
    std::string bytes = fixture_bytes("tone_440hz_48k_mono.ogg");
    // Flipping bits in the middle keeps the length and the leading "OggS", so the digest is the
    // one check left that can refuse the file. XOR with a value other than zero is certain to
    // change the byte.
    bytes[bytes.size() / 2] ^= 0x55;
    // The rewritten file has the same length, so the pause gives its modification time a chance to
    // differ even where the file clock moves in coarse steps.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    folder.write("tone.ogg", bytes);
    EXPECT_EQ(engine.play(request), 0u);
    EXPECT_EQ(engine.last_error(), "audio file SHA-256 does not match the resource catalog");
    // The refused play neither adds an entry nor takes one away.
    EXPECT_EQ(engine.verified_files(), 2u);

    // The return value counts the sounds released: "other" started one. Its remembered file goes
    // with it, which brings the count from 2 down to 1.
    EXPECT_EQ(engine.release_owned_by("other"), 1u);
    EXPECT_EQ(engine.verified_files(), 1u);
    EXPECT_EQ(engine.release_owned_by("nobody"), 0u);
}

// Runs the chain by hand in the order it depends on: admission opens the file, the decoder reads
// from that handle, and the resampler pulls from the decoder. Handle and decoder must therefore
// outlive the resampler's reads.
TEST(SoundFiles, DecodesThroughTheResamplerToTheOutputRate) {
    SoundFolder folder;
    const SoundPlayRequest request = folder.add_fixture("tone.ogg", "tone_440hz_44k_mono.ogg");
    AudioFileHandle file;
    AudioFileIdentity identity;
    bool cacheable = false;
    Sha256Digest digest{};
    std::string error;
    ASSERT_TRUE(admit_audio_file(request, file, identity, cacheable, digest, error)) << error;
    EXPECT_TRUE(cacheable);

    VorbisDecoder decoder;
    ASSERT_EQ(decoder.init(file, false), AudioResult::success);
    EXPECT_EQ(decoder.data_format().sample_rate, 44100u);
    std::uint64_t length = 0;
    ASSERT_EQ(decoder.length(length), AudioResult::success);
    // The length is in frames at the file's own rate, so 44100 means one second.
    EXPECT_EQ(length, 44100u);

    ResamplingSource resampler;
    // The arguments after the source are the channel count, the source rate and the output rate;
    // the first two must agree with what the decoder reports.
    ASSERT_EQ(resampler.init(decoder, 1, 44100, 48000), AudioResult::success);
    EXPECT_EQ(resampler.data_format().sample_rate, 48000u);
    // With one channel, 1000 floats hold exactly the 1000 frames asked for below.
    std::vector<float> block(1000);
    std::vector<float> all;
    for (;;) {
        std::uint64_t got = 0;
        const AudioResult result = resampler.read(block.data(), 1000, got);
        // Copies just the frames delivered, as the rest of the block may still hold samples of an
        // earlier read.
        all.insert(all.end(), block.begin(), block.begin() + static_cast<std::ptrdiff_t>(got));
        // The loop ends on a read without frames and not on the result code, so frames that arrive
        // together with at_end would still be collected.
        if (got == 0) {
            EXPECT_EQ(result, AudioResult::at_end);
            break;
        }
    }
    // One second stays one second: 44100 source frames * 48000 / 44100 = 48000 output frames, with
    // two frames of tolerance either way.
    EXPECT_NEAR(static_cast<double>(all.size()), 48000.0, 2.0);
    // The cursor counts frames at the output rate, so it ends near 48000 and not at the file's
    // 44100.
    EXPECT_EQ(resampler.cursor(), all.size());
    // Still a 440 Hz tone of the file's amplitude (0.5) at the new rate.
    std::vector<float> middle(all.begin() + 12000, all.begin() + 36000);
    // The slice runs from 0.25 s to 0.75 s, clear of both ends of the stream. Half a second holds
    // 220 whole periods of 440 Hz, so no partial cycle disturbs the measurement.
    EXPECT_NEAR(tone_amplitude(middle, 1, 0, 440.0), 0.5, 0.03);

    // Seeking replays from the start.
    ASSERT_EQ(resampler.seek(0), AudioResult::success);
    std::uint64_t again = 0;
    // The stream had reached its end, so a full block here shows that the seek also cleared the
    // end state, in the resampler and in the decoder behind it.
    EXPECT_EQ(resampler.read(block.data(), 1000, again), AudioResult::success);
    EXPECT_EQ(again, 1000u);
}

TEST(SoundFiles, StereoFileDecodesToMonoForPositionedSounds) {
    SoundFolder folder;
    const SoundPlayRequest request = folder.add_fixture("stereo.ogg", "tone_440hz_48k_stereo.ogg");
    // Each round admits the file again, so the second decoder starts on a fresh handle and not
    // where the first one stopped reading.
    for (const bool mono : {false, true}) {
        AudioFileHandle file;
        AudioFileIdentity identity;
        bool cacheable = false;
        Sha256Digest digest{};
        std::string error;
        ASSERT_TRUE(admit_audio_file(request, file, identity, cacheable, digest, error)) << error;
        VorbisDecoder decoder;
        ASSERT_EQ(decoder.init(file, mono), AudioResult::success);
        EXPECT_EQ(decoder.data_format().channels, mono ? 1u : 2u);
        // Sized for the wider case, 24000 frames of two channels; the mono round fills half of it.
        std::vector<float> samples(24000 * 2);
        std::uint64_t got = 0;
        decoder.read(samples.data(), 24000, got);
        EXPECT_EQ(got, 24000u);
        // Cuts the buffer to what was decoded. In the mono round the second half is still zeros,
        // which would otherwise be measured as silence and lower the amplitude.
        samples.resize(got * decoder.data_format().channels);
        // Both rounds expect 0.5, so folding two channels into one must not raise the level.
        EXPECT_NEAR(tone_amplitude(samples, decoder.data_format().channels, 0, 440.0), 0.5, 0.03);
    }
}

// A positioned sound is one channel: a stereo file is down-mixed, so both of its sides are heard.
TEST(SoundFiles, PositionedStereoSoundCarriesBothSides) {
    SoundFolder folder;
    NullSinkEngine audio;
    // The left side carries 440 Hz and the right side 1000 Hz, so each side can be recognised by
    // its tone after mixing.
    SoundPlayRequest request = folder.add_fixture("split.ogg", "tone_440l_1000r_48k_stereo.ogg");
    request.is_3d = true;
    request.position = {0.5f, 0.0f, 0.0f};
    audio.engine->set_listener_pose({0.0f, 0.0f, 0.0f}, {1.0f, 0.0f, 0.0f});
    ASSERT_NE(audio.engine->play(request), 0u) << audio.engine->last_error();
    const std::vector<float> out = audio.sink.pull(12000);
    const double left_tone = tone_amplitude(out, 2, 0, 440.0);
    // Both tones are looked for in output channel 0. Had the engine taken just the file's left
    // side, no 1000 Hz would be found there.
    const double right_tone = tone_amplitude(out, 2, 0, 1000.0);
    // This floor gives the next check its meaning: with silence both amplitudes would be 0 and
    // would count as equal.
    EXPECT_GT(left_tone, 0.1);
    EXPECT_NEAR(right_tone, left_tone, 0.2 * left_tone);
}

// A file that grows after admission is still read, sought and hashed only up to the admitted size.
TEST(SoundFiles, AdmittedSizeBoundsHashingReadsAndSeeks) {
    SoundFolder folder;
    const SoundPlayRequest request = folder.add_fixture("tone.ogg", "tone_440hz_48k_mono.ogg");
    AudioFileHandle file;
    AudioFileIdentity identity;
    bool cacheable = false;
    Sha256Digest digest{};
    std::string error;
    ASSERT_TRUE(admit_audio_file(request, file, identity, cacheable, digest, error)) << error;
    ASSERT_EQ(file.size, request.expected_size);
    // Appending keeps it the same file, so the open handle sees the growth. The temporary stream
    // closes at the end of the statement, which puts the bytes in the file before the checks
    // below.
    std::ofstream(folder.root() / "tone.ogg", std::ios::binary | std::ios::app) << std::string(5000, 'x');

    // Growth alone is enough to fail verification, although the admitted bytes are unchanged.
    EXPECT_FALSE(verify_audio_sha256(file, digest, error));
    EXPECT_EQ(error, "audio file changed while it was being verified");

    std::vector<char> block(4096);
    std::uint64_t total = 0;
    for (;;) {
        std::size_t got = 0;
        const AudioResult result = audio_file_read(file, block.data(), block.size(), got);
        // Added before the result is looked at, so bytes delivered together with at_end would
        // count too.
        total += got;
        if (result != AudioResult::success) {
            EXPECT_EQ(result, AudioResult::at_end);
            break;
        }
    }
    EXPECT_EQ(total, file.size);

    // Signed, because the table needs -size as an offset; negating the unsigned size would wrap
    // around.
    const auto size = static_cast<std::int64_t>(file.size);
    // The rows run in order on one handle. SEEK_END counts from the admitted size, so one byte
    // past it is refused although the file on disk is now 5000 bytes longer. The fifth row moves
    // to the start, which makes the step back by one in the sixth invalid.
    const struct {
        std::int64_t offset;
        int whence;
        AudioResult result;
    } seeks[] = {
        {size, SEEK_SET, AudioResult::success}, {size + 1, SEEK_SET, AudioResult::bad_seek},
        {0, SEEK_END, AudioResult::success},    {1, SEEK_END, AudioResult::bad_seek},
        {-size, SEEK_END, AudioResult::success}, {-1, SEEK_CUR, AudioResult::bad_seek},
    };
    for (const auto& s : seeks) {
        EXPECT_EQ(audio_file_seek(file, s.offset, s.whence), s.result) << s.offset << " from " << s.whence;
    }
    // The refused last seek must leave the position where the fifth row put it.
    EXPECT_EQ(file.position, 0u);
}

// A Vorbis stream without a single sample is refused before it plays.
TEST(SoundFiles, StreamWithoutSamplesFailsFrameValidation) {
    SoundFolder folder;
    NullSinkEngine audio;
    const SoundPlayRequest request = folder.add_fixture("empty.ogg", "empty_48k_mono.ogg");
    EXPECT_EQ(audio.engine->play(request), 0u);
    // The bare "OggS" file above gets the decoder's rejection instead; this stream opens and is
    // refused one step later, for having no frame to give.
    EXPECT_EQ(audio.engine->last_error(), "Ogg file failed Vorbis frame validation");
}

// A file of another sample rate is converted to the device's rate: its tone keeps its pitch.
TEST(SoundFiles, FileOfAnotherRateKeepsItsPitchOnTheDevice) {
    SoundFolder folder;
    NullSinkEngine audio;
    SoundPlayRequest request = folder.add_fixture("tone.ogg", "tone_440hz_44k_mono.ogg");
    ASSERT_NE(audio.engine->play(request), 0u) << audio.engine->last_error();
    const std::vector<float> out = audio.sink.pull(24000);
    // Played unconverted at 48000 Hz, the tone would rise to 440 * 48000 / 44100, about 479 Hz,
    // and little would be left at 440. The expected level is the file's 0.5 scaled by the engine's
    // master headroom.
    EXPECT_NEAR(tone_amplitude(out, 2, 0, 440.0), 0.5 * master_headroom, 0.04);
}

// A remembered file that changed under its descriptor is no longer trusted and its entry goes.
TEST(SoundFiles, VerifiedEntryOfAChangedFileIsDropped) {
    SoundFolder folder;
    // The cache does not decode, so any bytes will do.
    folder.write("a.ogg", "OggS-one");
    const int fd = ::open((folder.root() / "a.ogg").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    AudioFileIdentity proven;
    ASSERT_TRUE(read_file_identity(fd, proven));
    Sha256Digest digest{};
    VerifiedAudioFiles cache;
    // The caller's descriptor is closed right after this and the entry must still be found, so the
    // cache cannot depend on that descriptor staying open.
    cache.remember("a", proven, digest, fd);
    ::close(fd);
    ASSERT_TRUE(cache.find("a", proven, digest));
    std::ofstream(folder.root() / "a.ogg", std::ios::binary | std::ios::app) << "more";
    // The arguments are the same as in the successful lookup, so the refusal has to come from
    // looking at the file again and not from comparing the request.
    EXPECT_FALSE(cache.find("a", proven, digest));
    EXPECT_TRUE(cache.entries().empty());
}

// The verified-file cache: an entry serves only its owner, identity and digest; at 512 entries the
// one used longest ago makes room; forgetting an owner keeps the others.
TEST(SoundFiles, VerifiedCacheEvictsTheEntryUsedLongestAgo) {
    SoundFolder folder;
    std::vector<int> fds;
    std::vector<AudioFileIdentity> ids;
    // The bound is inclusive: 512 files fill the cache and one more forces an eviction.
    for (std::size_t i = 0; i <= max_verified_audio_files; ++i) {
        const std::string name = "f" + std::to_string(i) + ".ogg";
        folder.write(name, "OggS" + std::to_string(i));
        fds.push_back(::open((folder.root() / name).c_str(), O_RDONLY | O_CLOEXEC));
        ASSERT_GE(fds.back(), 0);
        ids.emplace_back();
        ASSERT_TRUE(read_file_identity(fds.back(), ids.back()));
    }
    Sha256Digest digest{};
    digest[0] = 1;
    Sha256Digest other_digest{};
    VerifiedAudioFiles cache;
    // Even entries go to "a" and odd ones to "b", 256 each, and are remembered in index order, so
    // entry 0 starts out as the oldest.
    for (std::size_t i = 0; i < max_verified_audio_files; ++i) cache.remember(i % 2 == 0 ? "a" : "b", ids[i], digest, fds[i]);
    EXPECT_TRUE(cache.find("a", ids[0], digest));  // entry 0 is now the newest use
    EXPECT_FALSE(cache.find("b", ids[0], digest)) << "another owner";
    EXPECT_FALSE(cache.find("a", ids[0], other_digest)) << "another digest";
    EXPECT_TRUE(cache.find("a", ids[2], digest));
    // A lookup by the wrong owner must not count as a use, or entry 1 would be refreshed here and
    // survive the eviction below.
    EXPECT_FALSE(cache.find("a", ids[1], digest)) << "entry 1 is b's";
    // Entries 0 and 2 were used again: entry 1 is now the one used longest ago.
    cache.remember("b", ids[max_verified_audio_files], digest, fds[max_verified_audio_files]);
    EXPECT_EQ(cache.entries().size(), max_verified_audio_files);
    EXPECT_FALSE(cache.find("b", ids[1], digest)) << "the entry used longest ago is evicted";
    EXPECT_TRUE(cache.find("a", ids[0], digest));
    // Entry 3 is the next oldest after entry 1, so finding it shows that a single entry made room.
    EXPECT_TRUE(cache.find("b", ids[3], digest));
    EXPECT_TRUE(cache.find("b", ids[max_verified_audio_files], digest));

    cache.forget_owner("a");
    // All 256 even entries of "a" go. "b" had 256, lost entry 1 and gained entry 512, so 256
    // remain.
    EXPECT_EQ(cache.entries().size(), max_verified_audio_files / 2);
    EXPECT_TRUE(cache.find("b", ids[5], digest));
    for (const auto& entry : cache.entries()) EXPECT_EQ(entry.owner, "b");
    for (const int fd : fds) ::close(fd);
}

}  // namespace
}  // namespace VekMP::Client::Testing
