/*
 * Turns an audio result code into fixed text that the engine appends to its own error messages.
 */
#include "runtime/sound/audio_source.hpp"

namespace VekMP::Client {

const char* describe_audio_result(AudioResult result) {
    switch (result) {
    case AudioResult::success: return "No error";
    case AudioResult::error: return "Unknown error";
    case AudioResult::invalid_args: return "Invalid argument";
    case AudioResult::out_of_memory: return "Out of memory";
    case AudioResult::at_end: return "At end";
    case AudioResult::bad_seek: return "Bad seek";
    case AudioResult::not_implemented: return "Not implemented";
    }
    // Reached only when a number matching no enumerator was cast to the enum.
    return "unknown audio error";
}

}  // namespace VekMP::Client
