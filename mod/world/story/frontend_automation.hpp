#pragma once
// The front-end automation: takes the game from its front end into play without the player's
// input (closes blocking pop-ups, advances the disclaimer, recovers a stale profile or saved-games
// page, presses the main menu's Continue for the save "Vek-281" of profile 2; never a new game).
// Game thread only; one step every fifth tick until the game has loaded.

#include <cstdint>
#include <functional>

namespace RC::Unreal {
class UObject;
}

namespace VekMP {

// What the automation keeps between steps (members of the mod object).
struct FrontEndAutomation {
    bool native_continue_triggered = false;
    bool native_disclaimer_advance_triggered = false;
    std::uint32_t frontend_recovery_attempts = 0;  // stops counting at 5
    std::int64_t last_menu_step_tick = 0;
    std::int64_t last_continue_tick = 0;  // 0 = never
    std::int64_t last_recovery_tick = 0;
};

// One tick's view of the mod for a step.
struct FrontEndStep {
    std::int64_t tick = 0;
    std::uint32_t startup_state = 0;  // 4: the game has loaded
    bool local_pawn_known = false;
    bool client_restart_seen = false;
    bool main_map_loaded_seen = false;
    std::function<void()> write_startup_status;
};

void step_native_menu(FrontEndAutomation& automation, const FrontEndStep& step);
bool find_frontend_menu_widgets(std::int64_t tick);
bool recover_frontend_page(FrontEndAutomation& automation, std::int64_t tick);
bool dispatch_main_menu_continue();
bool continue_disclaimer();
RC::Unreal::UObject* find_frontend_stack_widget();

// Points the menu's Continue cache at the save: the profile id by reflected name; the slot
// structure by its layout (the name an engine string as its first member at offset 0, the profile
// the integer at byte 140 of a structure of at least 144 bytes), refused and logged otherwise.
bool prepare_continue_profile(RC::Unreal::UObject* menu);
bool prepare_continue_save_slot(RC::Unreal::UObject* menu);

}  // namespace VekMP
