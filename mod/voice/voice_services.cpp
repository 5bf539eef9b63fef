/*
 * Creates and destroys voice engines through unique ownership; the state report for the mod object
 * does nothing here.
 */
#include "mod/voice/voice_services.hpp"

namespace VekMP {

std::unique_ptr<VoiceEngine> create_voice_engine() { return std::make_unique<VoiceEngine>(); }
void stop_voice_session(VoiceEngine& voice) { voice.session_running = false; }
void destroy_voice_engine(std::unique_ptr<VoiceEngine> voice) { voice.reset(); }
void report_voice_state(VekNativeMod&) {}

}  // namespace VekMP
