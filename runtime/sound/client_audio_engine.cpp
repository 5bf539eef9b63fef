/*
 * Plays sounds for named resources and mixes them into one output device. A play request is
 * validated, its file admitted and proven by hash, then decoded, resampled if the rates differ and
 * added to the mixer as a voice. The caller gets a nonzero handle, and later calls on that sound
 * must give the same resource name. One mutex guards the sound table, the cache of proven files
 * and the error text, while the device pulls samples from the mixer through a callback that does
 * not take this mutex. A voice must therefore leave the mixer before its decoder and file are
 * destroyed.
 */
#include "runtime/sound/client_audio_engine.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include "runtime/sound/audio_file.hpp"
#include "runtime/sound/mixer.hpp"
#include "runtime/sound/resampling_source.hpp"
#include "runtime/sound/vorbis_decoder.hpp"

#include <samplerate.h>

namespace VekMP::Client {

namespace {

constexpr float max_position = 1000000.0f;
// These bounds apply both to the output device's rate and to the rate of each file.
constexpr std::uint32_t min_output_rate = 8000;
constexpr std::uint32_t max_output_rate = 384000;
// Each live sound holds an open file, and so does each cache entry, of which there can be 512.
constexpr std::uint64_t wanted_open_files = 4096;
constexpr const char* not_owned = "sound handle is not owned by this resource";
constexpr const char* not_3d = "sound is not a 3D sound";

bool valid_volume(float volume) { return std::isfinite(volume) && volume >= 0.0f && volume <= 1.0f; }

bool valid_position(float x, float y, float z) {
    for (const float v : {x, y, z}) {
        // The isfinite test is needed for NaN: comparing NaN with the limit gives false, so it
        // would otherwise pass.
        if (!std::isfinite(v) || std::fabs(v) > max_position) return false;
    }
    return true;
}

// The minimum must be strictly below the maximum: 5 and 5 is refused, 0.01 and 10000 is accepted.
bool valid_distances(float min_distance, float max_distance) {
    return std::isfinite(min_distance) && std::isfinite(max_distance) && min_distance >= 0.01f &&
           min_distance < max_distance && max_distance <= 10000.0f;
}

// Game axes (x forward, y right, z up) to the mixer's (x right, y up, -z forward).
Vec3 to_mixer_axes(float x, float y, float z) { return {y, z, -x}; }

// The name must have 1 to 255 bytes and no NUL byte.
bool valid_owner(const std::string& owner) {
    return !owner.empty() && owner.size() <= 255 && owner.find('\0') == std::string::npos;
}

std::string with_reason(const char* text, const std::string& reason) {
    return std::string(text) + ": " + (reason.empty() ? "unknown audio error" : reason);
}

}  // namespace

// One sound and its chain from file to decoder to optional resampler. Members are destroyed in
// reverse order, so each stage goes before the one it reads from.
struct PlayingSound {
    std::string owner;
    AudioFileHandle file;
    std::unique_ptr<VorbisDecoder> decoder;
    std::unique_ptr<ResamplingSource> resampler;
    // Not owned: points at the resampler if there is one, otherwise at the decoder.
    AudioSource* source = nullptr;
    Mixer::VoiceId voice = 0;
    // True while the voice is in the mixer, which tells release whether there is a voice to
    // remove.
    bool sound_ready = false;
    bool is_3d = false;
    bool looped = false;
    bool paused = false;
    // The volume that was asked for. It stays unchanged while a 3D sound is muted for lack of a
    // listener, so it can be restored later.
    float volume = 1.0f;
};

// Holds the state behind the public class. Its helpers do not lock: file_stage, release and owned
// expect the caller to hold the mutex already.
class ClientAudioEngine::Impl {
public:
    explicit Impl(AudioEngineOptions options);
    ~Impl();

    bool file_stage(const SoundPlayRequest& request, PlayingSound& sound, bool& remember, AudioFileIdentity& identity,
                    Sha256Digest& digest);
    void release(PlayingSound& sound);
    // The owner check; sets last_error when it fails.
    PlayingSound* owned(const std::string& resource, std::uint32_t handle);
    // Runs an operation on an owned sound under the mutex, after clearing last_error; refused
    // when the owner check fails.
    template <class Result, class Operation>
    Result on_owned(const std::string& resource, std::uint32_t handle, Result refused, Operation operation) {
        // The mutex is not recursive, so an operation passed in here must not call a public method
        // of the engine.
        std::lock_guard lock(mutex);
        last_error.clear();
        PlayingSound* sound = owned(resource, handle);
        return sound == nullptr ? refused : operation(*sound);
    }

    std::unique_ptr<Platform::Audio::Device> device;
    std::unique_ptr<Mixer> mixer;
    bool context_ready = false;
    bool engine_ready = false;
    // While this is false, 3D sounds are kept at volume 0 in the mixer.
    bool listener_ready = false;
    // Handle 0 is never given out, as play returns it for failure.
    std::uint32_t next_handle = 1;
    std::unordered_map<std::uint32_t, std::unique_ptr<PlayingSound>> sounds;
    VerifiedAudioFiles verified_files;
    std::mutex mutex;
    // Kept apart from last_error, which later calls clear, so that play can go on reporting why
    // the engine did not start.
    std::string init_error;
    std::string last_error;
};

// Opens the device, builds the mixer from the device's format and then starts playback. Failure
// does not throw: the object stays usable, with engine_ready false and the reason in init_error.
ClientAudioEngine::Impl::Impl(AudioEngineOptions options) {
    raise_open_file_limit(wanted_open_files);
    Platform::Audio::PlaybackOpener opener =
        options.open_playback ? std::move(options.open_playback) : Platform::Audio::sdl_playback_opener();
    Platform::Audio::PlaybackRequest request;
    // The callback keeps a pointer to this object, so the device must be gone before the object's
    // members are.
    request.render = [this](float* out, std::size_t frames) {
        // The device is opened before the mixer exists, since the mixer needs its rate and channel
        // count. A call in that gap is answered with zeros.
        if (mixer) {
            mixer->render(out, frames);
        } else {
            std::memset(out, 0, frames * sizeof(float));
        }
    };
    std::string reason;
    device = opener(request, reason);
    if (!device) {
        init_error = last_error = with_reason("audio context initialization failed", reason);
        return;
    }
    context_ready = true;
    const Platform::Audio::StreamFormat format = device->format();
    mixer = std::make_unique<Mixer>(format.sample_rate, format.channels);
    // The channel count is tested first, so a device reporting zero channels is not started.
    if (format.channels == 0 || !device->start(reason)) {
        init_error = last_error = with_reason("audio engine initialization failed", reason);
        return;
    }
    engine_ready = true;
    mixer->set_master_volume(master_headroom);
}

// Takes the voices out while the mixer still exists, then stops and destroys the device. The
// device must go here explicitly: the mixer is declared after it and would otherwise be destroyed
// first, with the callback still pointing at it.
ClientAudioEngine::Impl::~Impl() {
    {
        std::lock_guard lock(mutex);
        for (auto& [handle, sound] : sounds) release(*sound);
        sounds.clear();
    }
    if (device) device->stop();
    device.reset();
    verified_files.clear();
}

// Takes down a complete or half-built sound, so play can also use it when a step fails. It does
// not remove the sound from the table; callers do that.
void ClientAudioEngine::Impl::release(PlayingSound& sound) {
    // Out of the mix first: the device thread reads the resampler, decoder and file.
    if (sound.sound_ready) mixer->remove_voice(sound.voice);
    // Cleared so that a second call does not remove the same voice again.
    sound.sound_ready = false;
    sound.source = nullptr;
    // The resampler reads from the decoder and the decoder from the file, so they are taken down
    // in that order.
    sound.resampler.reset();
    sound.decoder.reset();
    sound.file.close();
}

// Zero, an unknown handle and another resource's handle all give the same error. The returned
// pointer stays valid until the entry is erased, as the table stores pointers and growing it does
// not move the sounds.
PlayingSound* ClientAudioEngine::Impl::owned(const std::string& resource, std::uint32_t handle) {
    if (handle != 0) {
        const auto found = sounds.find(handle);
        if (found != sounds.end() && found->second->owner == resource) return found->second.get();
    }
    last_error = not_owned;
    return nullptr;
}

// Builds the chain from file to source inside sound and leaves the mixer's voices alone. On false,
// last_error is set and sound may hold an open file or decoder, so the caller must release it.
// remember becomes true only for a file that was hashed just now and can be cached.
bool ClientAudioEngine::Impl::file_stage(const SoundPlayRequest& request, PlayingSound& sound, bool& remember,
                                         AudioFileIdentity& identity, Sha256Digest& digest) {
    remember = false;
    bool cacheable = false;
    if (!admit_audio_file(request, sound.file, identity, cacheable, digest, last_error)) return false;
    // A cached proof counts only for the same owner, identity and digest. Otherwise the whole file
    // is hashed.
    const bool known = cacheable && verified_files.find(request.owner, identity, digest);
    if (!known) {
        if (!verify_audio_sha256(sound.file, digest, last_error)) return false;
        if (cacheable) {
            AudioFileIdentity again;
            // The identity is read again after hashing. If it changed in the meantime, the proof
            // is not cached, though this play continues.
            cacheable = read_file_identity(sound.file.fd(), again) && again == identity;
        }
        remember = cacheable;
    }

    char signature[4] = {};
    if (::pread(sound.file.fd(), signature, sizeof signature, 0) != 4 || std::memcmp(signature, "OggS", 4) != 0) {
        last_error = "audio file is not an Ogg bitstream";
        return false;
    }
    sound.file.position = 0;
    const std::uint32_t output_rate = mixer->sample_rate();
    if (output_rate < min_output_rate || output_rate > max_output_rate) {
        last_error = "audio engine reported an invalid output sample rate";
        return false;
    }

    sound.decoder = std::make_unique<VorbisDecoder>();
    const AudioResult opened = sound.decoder->init(sound.file, request.is_3d);
    if (opened != AudioResult::success) {
        last_error = with_reason("Ogg Vorbis decoder rejected file", describe_audio_result(opened));
        return false;
    }
    const SourceFormat format = sound.decoder->data_format();
    // The same rate limits as for the output apply here, with 1 to 32 channels of 32-bit float.
    if (format.format != SampleFormat::f32 || format.channels < 1 || format.channels > 32 ||
        format.sample_rate < min_output_rate || format.sample_rate > max_output_rate) {
        // The length is fetched only to fill the error text and does not affect the decision.
        std::uint64_t frames = 0;
        const AudioResult length = sound.decoder->length(frames);
        last_error = "Ogg file does not contain a valid Vorbis audio stream (format=" +
                     std::to_string(static_cast<std::uint32_t>(format.format)) +
                     ", channels=" + std::to_string(format.channels) + ", rate=" + std::to_string(format.sample_rate) +
                     ", formatResult=0, lengthResult=" + std::to_string(static_cast<int>(length)) +
                     ", frames=" + std::to_string(frames) + ")";
        return false;
    }
    // A trial read of 16 frames, which takes 32 floats for stereo, shows that the stream really
    // decodes before a voice is made.
    std::vector<float> probe(static_cast<std::size_t>(format.channels) * 16);
    std::uint64_t probed = 0;
    const AudioResult first = sound.decoder->read(probe.data(), 16, probed);
    // at_end is accepted as long as at least one frame came, so very short sounds pass. The seek
    // back to 0 is needed because the trial read used up the first frames.
    if ((first != AudioResult::success && first != AudioResult::at_end) || probed == 0 ||
        sound.decoder->seek(0) != AudioResult::success) {
        last_error = "Ogg file failed Vorbis frame validation";
        return false;
    }
    sound.source = sound.decoder.get();
    // A 44100 Hz file on a 48000 Hz device gets a converter; with equal rates the mixer reads the
    // decoder directly.
    if (format.sample_rate != output_rate) {
        sound.resampler = std::make_unique<ResamplingSource>();
        const AudioResult made = sound.resampler->init(*sound.decoder, format.channels, format.sample_rate, output_rate);
        if (made != AudioResult::success) {
            last_error = with_reason("high-quality sample-rate converter initialization failed",
                                     describe_audio_result(made));
            const int code = sound.resampler->converter_error();
            // src_strerror returns null for codes it does not know, and a std::string must not be
            // built from null.
            if (code > 0 && src_strerror(code) != nullptr) last_error += std::string(" (") + src_strerror(code) + ")";
            return false;
        }
        sound.source = sound.resampler.get();
    }
    return true;
}

ClientAudioEngine::ClientAudioEngine(AudioEngineOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}

ClientAudioEngine::~ClientAudioEngine() = default;

// Returns a nonzero handle, or 0 with the reason in last_error. Parameters and limits are checked
// before any file is opened. The mutex is held throughout, so other calls wait while a file is
// hashed.
std::uint32_t ClientAudioEngine::play(const SoundPlayRequest& request) {
    Impl& e = *impl_;
    std::lock_guard lock(e.mutex);
    if (!e.engine_ready) {
        e.last_error = e.init_error.empty() ? "audio engine is unavailable" : e.init_error;
        return 0;
    }
    e.last_error.clear();
    if (!valid_owner(request.owner)) {
        e.last_error = "audio owner resource is invalid";
        return 0;
    }
    // The position is checked for plain sounds too, but the distances only for 3D ones.
    if (!valid_volume(request.volume) ||
        !valid_position(request.position[0], request.position[1], request.position[2]) ||
        (request.is_3d && !valid_distances(request.min_distance, request.max_distance))) {
        e.last_error = "audio playback parameters are invalid";
        return 0;
    }
    if (e.sounds.size() >= max_live_sounds) {
        e.last_error = "global sound limit reached";
        return 0;
    }
    std::size_t owned = 0;
    // Counts what is in the table, so a finished sound uses up the limit until it is stopped or
    // reaped.
    for (const auto& [handle, sound] : e.sounds) owned += sound->owner == request.owner ? 1 : 0;
    if (owned >= max_sounds_per_resource) {
        e.last_error = "resource sound limit reached";
        return 0;
    }

    // Created on the heap from the start: the decoder is given the file by reference, and that
    // address must hold when the pointer moves into the table.
    auto sound = std::make_unique<PlayingSound>();
    sound->owner = request.owner;
    sound->is_3d = request.is_3d;
    sound->looped = request.looped;
    sound->volume = request.volume;
    bool remember = false;
    AudioFileIdentity identity;
    Sha256Digest digest{};
    if (!e.file_stage(request, *sound, remember, identity, digest)) {
        e.release(*sound);
        return 0;
    }
    sound->voice = e.mixer->add_voice(*sound->source, sound->is_3d);
    // From here on release must also take the voice out of the mixer, so the flag is set right
    // after the voice is added.
    sound->sound_ready = true;
    e.mixer->set_looping(sound->voice, sound->looped);
    if (sound->is_3d) {
        // Game position (10, 2, 3) becomes (2, 3, -10) for the mixer.
        e.mixer->set_position(sound->voice, to_mixer_axes(request.position[0], request.position[1], request.position[2]));
        e.mixer->set_distances(sound->voice, request.min_distance, request.max_distance);
    }
    // Without a listener pose a 3D sound starts muted; set_listener_pose raises it to the stored
    // volume.
    e.mixer->set_volume(sound->voice, sound->is_3d && !e.listener_ready ? 0.0f : sound->volume);
    // Comes last, so the voice does not start with its looping, place or volume still unset.
    e.mixer->set_playing(sound->voice, true);

    std::uint32_t handle = 0;
    // Tries numbers in turn and skips 0 and handles still in use. After 4294967295 the counter
    // returns to 1, so a handle may be reused once its earlier sound is gone.
    for (std::uint32_t attempt = 0; attempt < 4294967295u; ++attempt) {
        const std::uint32_t candidate = e.next_handle;
        e.next_handle = e.next_handle == 4294967295u ? 1 : e.next_handle + 1;
        if (candidate != 0 && e.sounds.find(candidate) == e.sounds.end()) {
            handle = candidate;
            break;
        }
    }
    if (handle == 0) {
        e.last_error = "no sound handles are available";
        e.release(*sound);
        return 0;
    }
    // The proof is stored only now, when every step has succeeded. This must come before the move
    // below, which empties the sound pointer.
    if (remember) e.verified_files.remember(request.owner, identity, digest, sound->file.fd());
    e.sounds.emplace(handle, std::move(sound));
    return handle;
}

bool ClientAudioEngine::stop(const std::string& resource, std::uint32_t handle) {
    Impl& e = *impl_;
    return e.on_owned(resource, handle, false, [&](PlayingSound& sound) {
        e.release(sound);
        // Destroys the object that sound refers to, so it must not be used after this.
        e.sounds.erase(handle);
        return true;
    });
}

bool ClientAudioEngine::set_volume(const std::string& resource, std::uint32_t handle, float volume) {
    Impl& e = *impl_;
    std::lock_guard lock(e.mutex);
    e.last_error.clear();
    // Checked before ownership, so a bad volume is reported even if the handle is wrong as well.
    if (!valid_volume(volume)) {
        e.last_error = "sound volume must be between 0 and 1";
        return false;
    }
    PlayingSound* sound = e.owned(resource, handle);
    if (sound == nullptr) return false;
    sound->volume = volume;
    // A 3D sound without a listener stays muted; the new value is only stored and takes effect
    // with the next pose.
    e.mixer->set_volume(sound->voice, sound->is_3d && !e.listener_ready ? 0.0f : volume);
    return true;
}

// Gives the volume that was asked for, even while the mixer holds the sound at 0.
std::optional<float> ClientAudioEngine::volume_of(const std::string& resource, std::uint32_t handle) {
    return impl_->on_owned(resource, handle, std::optional<float>(),
                           [](PlayingSound& sound) { return std::optional<float>(sound.volume); });
}

bool ClientAudioEngine::set_paused(const std::string& resource, std::uint32_t handle, bool paused) {
    Impl& e = *impl_;
    return e.on_owned(resource, handle, false, [&](PlayingSound& sound) {
        // The mixer is told only about a real change; repeating the current state still returns
        // true.
        if (sound.paused != paused) e.mixer->set_playing(sound.voice, !paused);
        sound.paused = paused;
        return true;
    });
}

std::optional<bool> ClientAudioEngine::is_paused(const std::string& resource, std::uint32_t handle) {
    return impl_->on_owned(resource, handle, std::optional<bool>(),
                           [](PlayingSound& sound) { return std::optional<bool>(sound.paused); });
}

// False for a paused or finished sound and also for a failed owner check; only the last case sets
// last_error.
bool ClientAudioEngine::is_playing(const std::string& resource, std::uint32_t handle) {
    Impl& e = *impl_;
    return e.on_owned(resource, handle, false, [&](PlayingSound& sound) {
        if (sound.paused || !e.mixer->is_playing(sound.voice)) return false;
        return sound.source == nullptr || !e.mixer->at_end(sound.voice);
    });
}

bool ClientAudioEngine::set_looped(const std::string& resource, std::uint32_t handle, bool looped) {
    Impl& e = *impl_;
    return e.on_owned(resource, handle, false, [&](PlayingSound& sound) {
        // The flag is stored as well as passed to the mixer, because reap_finished_sounds reads it
        // to decide what to keep.
        sound.looped = looped;
        e.mixer->set_looping(sound.voice, looped);
        return true;
    });
}

bool ClientAudioEngine::set_3d_position(const std::string& resource, std::uint32_t handle, float x, float y,
                                        float z) {
    Impl& e = *impl_;
    std::lock_guard lock(e.mutex);
    e.last_error.clear();
    if (!valid_position(x, y, z)) {
        e.last_error = "3D sound position must be finite";
        return false;
    }
    PlayingSound* sound = e.owned(resource, handle);
    if (sound == nullptr) return false;
    // The handle is valid but the sound has no place in space, so this gets an error of its own.
    if (!sound->is_3d) {
        e.last_error = not_3d;
        return false;
    }
    e.mixer->set_position(sound->voice, to_mixer_axes(x, y, z));
    return true;
}

bool ClientAudioEngine::set_3d_distance(const std::string& resource, std::uint32_t handle, float min_distance,
                                        float max_distance) {
    Impl& e = *impl_;
    std::lock_guard lock(e.mutex);
    e.last_error.clear();
    if (!valid_distances(min_distance, max_distance)) {
        e.last_error = "3D sound distances must satisfy 0.01 <= min < max <= 10000";
        return false;
    }
    PlayingSound* sound = e.owned(resource, handle);
    if (sound == nullptr) return false;
    if (!sound->is_3d) {
        e.last_error = not_3d;
        return false;
    }
    e.mixer->set_distances(sound->voice, min_distance, max_distance);
    return true;
}

// Stops all sounds of the resource and drops its cached proofs, which closes their descriptors.
// Returns the number of sounds stopped; 0 is not an error.
std::size_t ClientAudioEngine::release_owned_by(const std::string& resource) {
    Impl& e = *impl_;
    std::lock_guard lock(e.mutex);
    e.last_error.clear();
    std::size_t released = 0;
    for (auto it = e.sounds.begin(); it != e.sounds.end();) {
        if (it->second->owner == resource) {
            e.release(*it->second);
            // erase returns the next valid position, so the iterator is advanced only when nothing
            // was removed.
            it = e.sounds.erase(it);
            ++released;
        } else {
            ++it;
        }
    }
    e.verified_files.forget_owner(resource);
    return released;
}

// Sounds that end by themselves stay in the table until this runs or they are stopped. It leaves
// last_error alone, so it does not wipe an error the caller has yet to read.
void ClientAudioEngine::reap_finished_sounds() {
    Impl& e = *impl_;
    std::lock_guard lock(e.mutex);
    for (auto it = e.sounds.begin(); it != e.sounds.end();) {
        PlayingSound& sound = *it->second;
        // Looped sounds are kept, and so are paused ones, whose handles must stay valid for
        // resuming.
        if (!sound.looped && !sound.paused && sound.source != nullptr && e.mixer->at_end(sound.voice)) {
            e.release(sound);
            it = e.sounds.erase(it);
        } else {
            ++it;
        }
    }
}

// The direction may have any length above 0.001 and is scaled to 1: (0, 3, 4) has length 5 and
// becomes (0, 0.6, 0.8). A refused pose leaves the previous one in force.
void ClientAudioEngine::set_listener_pose(const std::array<float, 3>& position, const std::array<float, 3>& forward) {
    Impl& e = *impl_;
    std::lock_guard lock(e.mutex);
    e.last_error.clear();
    const float squared = forward[0] * forward[0] + forward[1] * forward[1] + forward[2] * forward[2];
    // squared is tested as well because finite components can overflow when multiplied: 1e30
    // squared is infinite in a float.
    if (!e.engine_ready || !valid_position(position[0], position[1], position[2]) || !std::isfinite(forward[0]) ||
        !std::isfinite(forward[1]) || !std::isfinite(forward[2]) || !std::isfinite(squared) || squared <= 0.000001f) {
        e.last_error = "listener pose is invalid or audio is unavailable";
        return;
    }
    const float length = std::sqrt(squared);
    e.mixer->set_listener(to_mixer_axes(position[0], position[1], position[2]),
                          to_mixer_axes(forward[0] / length, forward[1] / length, forward[2] / length));
    e.listener_ready = true;
    // Brings back the 3D sounds that were muted while no listener was set.
    for (const auto& [handle, sound] : e.sounds) {
        if (sound->is_3d) e.mixer->set_volume(sound->voice, sound->volume);
    }
}

// Mutes the 3D sounds but keeps them and their stored volumes, so the next pose makes them audible
// again. The mixer surely exists if the table has sounds, since play refuses until the engine is
// ready.
void ClientAudioEngine::reset_listener() {
    Impl& e = *impl_;
    std::lock_guard lock(e.mutex);
    e.last_error.clear();
    e.listener_ready = false;
    for (const auto& [handle, sound] : e.sounds) {
        if (sound->is_3d) e.mixer->set_volume(sound->voice, 0.0f);
    }
}

bool ClientAudioEngine::has_listener_pose() {
    Impl& e = *impl_;
    std::lock_guard lock(e.mutex);
    return e.listener_ready;
}

bool ClientAudioEngine::has_3d_sounds() {
    Impl& e = *impl_;
    std::lock_guard lock(e.mutex);
    for (const auto& [handle, sound] : e.sounds) {
        if (sound->is_3d) return true;
    }
    return false;
}

bool ClientAudioEngine::is_available() {
    std::lock_guard lock(impl_->mutex);
    return impl_->listener_ready;
}

std::string ClientAudioEngine::last_error() {
    std::lock_guard lock(impl_->mutex);
    return impl_->last_error;
}

// Gives one line of text on the output, or the reason the engine did not start. The device is
// asked only after engine_ready is checked, as there may be none before that.
std::string ClientAudioEngine::describe_output() {
    Impl& e = *impl_;
    std::lock_guard lock(e.mutex);
    if (!e.engine_ready) {
        return e.init_error.empty() ? "Audio output unavailable" : "Audio output unavailable: " + e.init_error;
    }
    const Platform::Audio::StreamFormat format = e.device->format();
    const std::string backend = e.device->backend_name();
    char headroom[32];
    std::snprintf(headroom, sizeof headroom, "%.6f", static_cast<double>(e.mixer->master_volume()));
    return "Audio output role=console backend=" + (backend.empty() ? std::string("unknown") : backend) + " device=\"" +
           e.device->device_name() + "\" channels=" + std::to_string(format.channels) +
           " rate=" + std::to_string(format.sample_rate) + " format=" + e.device->sample_format_name() +
           " masterHeadroom=" + headroom;
}

// Includes paused sounds and finished ones that have not been reaped.
std::size_t ClientAudioEngine::live_sounds() {
    std::lock_guard lock(impl_->mutex);
    return impl_->sounds.size();
}

std::size_t ClientAudioEngine::verified_files() {
    std::lock_guard lock(impl_->mutex);
    return impl_->verified_files.entries().size();
}

// Any value is acceptable, since play skips 0 and handles in use: after 0 is set, the next sound
// gets 1 if that is free.
void ClientAudioEngine::set_next_handle(std::uint32_t handle) {
    std::lock_guard lock(impl_->mutex);
    impl_->next_handle = handle;
}

std::unique_ptr<ClientAudioEngine> make_audio_engine(AudioEngineOptions options) {
    return std::make_unique<ClientAudioEngine>(std::move(options));
}

// Runs the whole teardown and leaves the caller's pointer null; an already null pointer is fine.
void destroy_audio_engine(std::unique_ptr<ClientAudioEngine>& engine) { engine.reset(); }

// Raises the process's soft limit towards wanted but not above the hard limit, and does not lower
// it. With 4096 wanted, soft 1024 and hard 2048, the result is 2048. Returns the limit now in
// force, or 0 if it could not be read.
std::uint64_t raise_open_file_limit(std::uint64_t wanted) {
    struct rlimit limit {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
    if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < wanted) {
        struct rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max == RLIM_INFINITY ? wanted : std::min<rlim_t>(wanted, limit.rlim_max);
        // limit is updated only if the system accepted the change, so a refusal returns the old
        // value.
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
    }
    return limit.rlim_cur == RLIM_INFINITY ? UINT64_MAX : static_cast<std::uint64_t>(limit.rlim_cur);
}

}  // namespace VekMP::Client
