// Levers and winches of the simulated game and its interactive subsystem (lever_content.cpp).
#pragma once

#include <optional>

#include "sim/content/content.hpp"

namespace VekSim {

// Makes a lever or winch actor usable: its root at `at` (when it has none), its interactive
// component, its persistent id, the door it drives (may be null), and its saved trigger state 0 in
// the world's interactive subsystem.
void build_lever(AActor* lever, const E::FVector& at, UObject* drives);
// The local player pulls a lever or turns a winch: its saved trigger state flips between 0 and 1
// and the door it drives moves to that step; false while it is in use.
bool use_lever(UObject* lever);
bool is_lever(UObject* actor);
// The interactive subsystem of the world `outer` belongs to, made on first use.
UObject* interactive_subsystem(UObject* world);
// An interactive object's saved trigger state, none when the subsystem holds none.
std::optional<int32> saved_trigger_state(UObject* actor);

}  // namespace VekSim
