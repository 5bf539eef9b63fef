// The local body's publication status and the customization stage lines of a player's entry.
#pragma once

#include <string>
#include <string_view>

namespace VekMP {

class CustomizationStateTable;
struct CustomizationEntry;

// Stores a changed publication status of the local customization entry and logs it.
void set_local_publish_status(CustomizationStateTable& table, CustomizationEntry& entry, std::u16string_view text);

// The customization stage lines of a player's entry, written when the stage changes: the main
// log and, through the table's event log, "event=customization ..." with the slot counts,
// revisions and incomplete marks of the body and head work.
void log_player_customization(const CustomizationStateTable& table, CustomizationEntry& entry, std::u16string_view stage);

}  // namespace VekMP
