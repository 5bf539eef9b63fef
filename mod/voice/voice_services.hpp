#pragma once
// Voice chat: the operations the mod core calls. Until voice lands the engine holds no
// session and reports nothing.

#include <memory>

namespace VekMP {

class VekNativeMod;

class VoiceEngine {
public:
    bool session_running = false;
};

std::unique_ptr<VoiceEngine> create_voice_engine();
void stop_voice_session(VoiceEngine& voice);
void destroy_voice_engine(std::unique_ptr<VoiceEngine> voice);
void report_voice_state(VekNativeMod& mod);

}  // namespace VekMP
