// A small mod library for the end-to-end run of vek-sim-game: it registers the engine hooks and
// writes every callback it receives, in order, to the file named by -vekTestLog= on the game's
// command line.
#include <cstdio>
#include <cstring>
#include <string>

#include "modhost/unreal.hpp"

using namespace RC::Unreal;

namespace {

// Keeps the log plain ASCII: each UTF-16 unit from 128 up becomes one '?', so a character stored
// as a surrogate pair gives two.
std::string narrow(std::u16string_view text) {
    std::string out;
    for (char16_t c : text) out.push_back(c < 128 ? static_cast<char>(c) : '?');
    return out;
}

class TestMod;
// The hook callbacks capture nothing and reach the mod through this pointer. It is null before the
// hooks are installed and after the mod is destroyed, and the callbacks then do nothing.
TestMod* g_active = nullptr;

class TestMod : public RC::CppUserModBase {
public:
    TestMod() {
        ModName = u"VekSimTestMod";
        ModVersion = u"1";
        ModDescription = u"Records the host callbacks it receives.";
        std::u16string line = RC::GetCommandLineW();
        auto at = line.find(u"-vekTestLog=");
        if (at != std::u16string::npos) {
            // 12 is the length of "-vekTestLog=". The value runs to the next blank or, when there
            // is none, to the end of the line.
            auto start = at + 12;
            auto end = line.find(u' ', start);
            Log = std::fopen(narrow(line.substr(start, end == std::u16string::npos ? std::u16string::npos : end - start)).c_str(), "w");
        }
        // Has to follow the opening of the log, or the first line would be lost.
        write("start_mod");
    }
    ~TestMod() override {
        write("uninstall_mod");
        // Cleared just when it points at this object, so destroying one mod does not silence
        // another that has taken over.
        if (g_active == this) g_active = nullptr;
        if (Log != nullptr) std::fclose(Log);
    }

    void install_startup_hooks() override {
        g_active = this;
        write("install_startup_hooks");
        Hook::RegisterEngineTickPreCallback([](UEngine*, float) {
            // The count goes up before it is written, so the first tick is 1 and the post callback
            // of the same tick reports the same number.
            if (g_active) g_active->write("tick_pre " + std::to_string(++g_active->Ticks));
        });
        Hook::RegisterEngineTickPostCallback([](UEngine*, float) {
            if (g_active) g_active->on_tick_post();
        });
        Hook::HookEngineTick();
        Hook::RegisterAActorTickPostCallback([](AActor* actor, float) {
            if (g_active) g_active->write("actor_tick " + narrow(actor->GetName()));
        });
        Hook::HookAActorTick();
        Hook::RegisterBeginPlayPostCallback([](AActor* actor) {
            if (g_active) g_active->write("begin_play " + narrow(actor->GetName()));
        });
        Hook::RegisterEndPlayPreCallback([](AActor* actor, EEndPlayReason) {
            if (g_active) g_active->write("end_play " + narrow(actor->GetName()));
        });
        Hook::HookEndPlay();
    }

    void run_update_tick() override { write("update"); }

    void write(const std::string& line) {
        // Without the option, or when the file cannot be opened, the mod runs on and records
        // nothing.
        if (Log == nullptr) return;
        std::fprintf(Log, "%s\n", line.c_str());
        // Flushed line by line, so the log is complete up to the last callback even if the game
        // dies.
        std::fflush(Log);
    }

private:
    void on_tick_post() {
        std::string line = "tick_post " + std::to_string(Ticks);
        UObject* pawn = UObjectGlobals::FindFirstOf(u"ThalozPlayerCharacter");
        UFunction* fn = pawn != nullptr ? pawn->GetFunctionByNameInChain(u"K2_GetActorLocation") : nullptr;
        if (fn != nullptr) {
            // ProcessEvent takes the parameters and the return value in one block, so it is sized
            // from the function itself and the result is read at the return property's offset.
            std::string block(fn->GetParmsSize(), '\0');
            pawn->ProcessEvent(fn, block.data());
            FProperty* ret = fn->GetReturnProperty();
            double x = 0;
            // A vector of three doubles takes 24 bytes and one of three floats takes 12; x comes
            // first in both.
            if (ret->GetSize() == 24) std::memcpy(&x, block.data() + ret->GetOffset_Internal(), sizeof(double));
            if (ret->GetSize() == 12) {
                float f = 0;
                std::memcpy(&f, block.data() + ret->GetOffset_Internal(), sizeof(float));
                x = f;
            }
            // Writes hundredths as an integer, rounded to the nearest: 2.0 gives 200, and -1.236
            // gives -124. Adding the half with the sign of x is needed because the cast cuts
            // towards zero.
            line += " x=" + std::to_string(static_cast<int>(x * 100 + (x < 0 ? -0.5 : 0.5))) + " size=" + std::to_string(ret->GetSize());
        }
        write(line);
    }

    std::FILE* Log = nullptr;
    int Ticks = 0;
};

}  // namespace

// C linkage keeps the two names unmangled so that they can be looked up in the library. The object
// is created and deleted on this side of the boundary, so both use the same allocator.
extern "C" __attribute__((visibility("default"))) RC::CppUserModBase* start_mod() { return new TestMod(); }
extern "C" __attribute__((visibility("default"))) void uninstall_mod(RC::CppUserModBase* mod) { delete mod; }
