// The front-end automation: every decision and action goes to the main log; after each successful
// action the start-up status file is written again.
#include "mod/world/story/frontend_automation.hpp"

#include <algorithm>
#include <cstring>
#include <exception>
#include <string>
#include <unordered_set>
#include <vector>

#include "mod/base/native_log.hpp"
#include "mod/engine/engine_invoke.hpp"
#include "mod/engine/engine_objects.hpp"
#include "mod/engine/engine_properties.hpp"
#include "modhost/unreal.hpp"

namespace VekMP {

using namespace RC::Unreal;

namespace {

// A full name must contain this for the widget to count as a running instance. Names with
// "Default__" belong to class default objects, which the menu and stack searches skip.
constexpr const char16_t* kTransient = u"/Engine/Transient.";
// Matched as substrings of the full name. A widget that matches here is never treated as a popup,
// even when its name also holds a popup keyword.
constexpr const char16_t* kKnownWidgets[] = {u"W_MainMenu_C", u"W_MainMenuButton", u"W_FrontEndStack", u"W_SavedGamesPage_C", u"W_SaveSlot_C",
                                             u"W_ProfileSelectionPage_C"};
constexpr const char16_t* kPopupKeywords[] = {u"Change", u"Changelog", u"ChangeLog", u"Patch", u"Version", u"Release", u"History", u"News", u"Update"};
constexpr const char16_t* kCloseButtons[] = {u"Button_Close", u"ButtonClose", u"CloseButton", u"Button_Back", u"Button_Cancel"};
constexpr std::pair<const char16_t*, const char16_t*> kCloseFunctions[] = {
    {u"CloseWidget", u"frontend modal CloseWidget"},       {u"Close", u"frontend modal Close"},
    {u"RequestClose", u"frontend modal RequestClose"},     {u"OnCloseClicked", u"frontend modal OnCloseClicked"},
    {u"RemoveFromParent", u"frontend modal RemoveFromParent"}};
// The four-byte profile at 140 ends at byte 144, hence the minimum size below.
constexpr std::int32_t kSlotProfileOffset = 140;
constexpr std::int32_t kSlotMinimumSize = 144;
constexpr const char16_t* kDisclaimers[] = {u"W_Disclaimer_Demo_C", u"W_Disclaimer_2_de_C"};

bool frontend_automation_contains(const std::u16string& text, std::u16string_view part) { return text.find(part) != std::u16string::npos; }

// An exception becomes an empty name, which fails every marker test, so callers pass over the
// object instead of stopping the scan.
std::u16string full_name(UObject* object) {
    try {
        return object->GetFullName();
    } catch (...) {
        return {};
    }
}

void log(std::u16string_view prefix, const std::u16string& name) { write_native_debug_log_prefixed(prefix, name); }

// Refuses objects that the garbage collector has marked, which may still be found or referenced
// although they are on their way out.
bool reachable(UObject* object) { return object != nullptr && !object->GetObjectItem()->IsUnreachable() && !object->IsGarbage(); }

// Every distinct user widget and widget.
std::vector<UObject*> all_widgets() {
    std::vector<UObject*> found;
    UObjectGlobals::FindAllOf(u"UserWidget", found);
    UObjectGlobals::FindAllOf(u"Widget", found);
    // Both searches can return the same object; the set keeps its first occurrence and the order
    // of finding.
    std::vector<UObject*> out;
    std::unordered_set<UObject*> seen;
    for (UObject* w : found) {
        if (w != nullptr && seen.insert(w).second) out.push_back(w);
    }
    return out;
}

}  // namespace

// Closes at most one popup per call: true means that a close call was dispatched, not that the
// popup has been seen to go. A candidate needs a popup keyword in its name and none of the known
// widget names.
bool find_frontend_menu_widgets(std::int64_t tick) {
    bool sampled = false;
    for (UObject* widget : all_widgets()) {
        const std::u16string name = full_name(widget);
        if (!frontend_automation_contains(name, kTransient) || frontend_automation_contains(name, u"Default__")) continue;
        bool known = false, keyword = false;
        for (const char16_t* k : kKnownWidgets) known = known || frontend_automation_contains(name, k);
        for (const char16_t* k : kPopupKeywords) keyword = keyword || frontend_automation_contains(name, k);
        if (!known && keyword) {
            log(u"native frontend modal candidate: ", name);
            for (const char16_t* property : kCloseButtons) {
                UObject* button = read_object_property(widget, property);
                if (button == nullptr) continue;
                log(u"native frontend modal close button candidate: ", full_name(button));
                // OnClicked is tried with a byte argument of 0 and then without arguments; the
                // first call that succeeds ends the scan.
                if (invoke_byte_arg(button, u"OnClicked", 0, u"frontend modal close button OnClicked(left)") ||
                    invoke_zero_arg(button, u"OnClicked", u"frontend modal close button OnClicked")) {
                    write_native_debug_log("native frontend modal: close button dispatched");
                    return true;
                }
            }
            // Reached only when no close button could be used. RemoveFromParent comes last because
            // it takes the widget off the screen without going through a close function of its
            // own.
            for (const auto& [function, label] : kCloseFunctions) {
                if (invoke_zero_arg(widget, function, label)) {
                    write_native_debug_log("native frontend modal: closed by widget function");
                    return true;
                }
            }
        } else if (!known && !keyword && !sampled && tick % 120 == 0) {
            // At most one unmatched name per scan, and only on a tick divisible by 120, so that
            // the log does not fill with every widget.
            sampled = true;
            log(u"native frontend modal scan sample: ", name);
        }
    }
    return false;
}

// Returns the page that is active inside Stack_FrontEnd, not the W_FrontEndStack_C widget around
// it. The first stack with a reachable active page wins; null means there is none.
UObject* find_frontend_stack_widget() {
    std::vector<UObject*> stacks;
    UObjectGlobals::FindAllOf(u"W_FrontEndStack_C", stacks);
    for (UObject* stack_widget : stacks) {
        if (!reachable(stack_widget)) continue;
        const std::u16string name = full_name(stack_widget);
        if (!frontend_automation_contains(name, kTransient) || frontend_automation_contains(name, u"Default__")) continue;
        UObject* stack = read_object_property(stack_widget, u"Stack_FrontEnd");
        if (!reachable(stack)) continue;
        UObject* active = nullptr;
        // An exception counts as no active page, and the search goes on with the next stack.
        try {
            active = invoke_object_return(stack, u"GetActiveWidget", u"frontend Stack_FrontEnd.GetActiveWidget");
        } catch (...) {
            active = nullptr;
        }
        if (reachable(active)) return active;
    }
    return nullptr;
}

// Returns true whenever the profile or saved-games page is active, even if this call did nothing.
// That keeps step_native_menu from trying Continue or the disclaimer while such a page is in
// front.
bool recover_frontend_page(FrontEndAutomation& a, std::int64_t tick) {
    UObject* page = find_frontend_stack_widget();
    if (!reachable(page)) return false;
    const std::u16string name = full_name(page);
    if (!frontend_automation_contains(name, u"W_ProfileSelectionPage_C") && !frontend_automation_contains(name, u"W_SavedGamesPage_C")) return false;
    // Attempts are at least 20 ticks apart: after one at tick 100, calls up to 119 only report the
    // page and 120 may act.
    if (tick - a.last_recovery_tick < 20) return true;
    // An attempt is counted whether or not the call succeeds. After four, the branch below logs
    // the limit once and moves the counter to 5, so later calls neither act nor log.
    if (a.frontend_recovery_attempts < 4) {
        a.last_recovery_tick = tick;
        ++a.frontend_recovery_attempts;
        log(u"native menu recovery: deactivating stale frontend page ", name);
        if (invoke_zero_arg(page, u"DeactivateWidget", u"frontend recovery DeactivateWidget")) {
            // Lets Continue be dispatched again, but the new tick delays it: a page deactivated at
            // tick 200 allows Continue from 231.
            a.native_continue_triggered = false;
            a.last_continue_tick = tick;
            write_native_debug_log("native menu recovery: page deactivated; native Continue remains the sole startup owner");
        } else {
            write_native_debug_log("native menu recovery: DeactivateWidget unavailable; waiting for a safe retry");
        }
    } else if (a.frontend_recovery_attempts == 4) {
        log(u"native menu recovery: bounded retry limit reached on ", name);
        a.frontend_recovery_attempts = 5;
    }
    return true;
}

bool prepare_continue_profile(UObject* menu) {
    // The type and size are checked because the value is copied in as four raw bytes.
    // prepare_continue_save_slot writes the same number into the slot, so the two literals belong
    // together.
    auto* profile = CastField<FIntProperty>(menu->GetPropertyByNameInChain(u"m_MostRecentProfileId"));
    if (profile == nullptr || profile->GetSize() != 4) return false;
    const std::int32_t value = 2;
    std::memcpy(profile->ContainerPtrToValuePtr<void>(menu), &value, sizeof value);
    return true;
}

bool prepare_continue_save_slot(UObject* menu) {
    auto* slot = CastField<FStructProperty>(menu->GetPropertyByNameInChain(u"m_MostRecentSlotData"));
    if (slot == nullptr || slot->GetStruct() == nullptr || slot->GetArrayDim() != 1) {
        write_native_debug_log("native menu: Continue cache slot refused reason=missing");
        return false;
    }
    // The slot's name is the structure's first member, an engine string at offset 0; the profile
    // is the 32-bit integer at byte 140.
    const UScriptStruct* layout = slot->GetStruct();
    // Takes the smaller of the property's size and the structure's size, so the write at bytes 140
    // to 143 has to fit within both.
    const std::int32_t size = std::min(slot->GetSize(), layout->GetStructureSize());
    if (size < kSlotMinimumSize) {
        write_native_debug_log("native menu: Continue cache slot refused reason=size " + std::to_string(size) + " below " +
                               std::to_string(kSlotMinimumSize));
        return false;
    }
    FProperty* first = nullptr;
    // Finds the member with the lowest offset by visiting all of them, so the result does not
    // depend on the order in which they are listed.
    layout->ForEachPropertyInChain([&first](FProperty* p) {
        if (first == nullptr || p->GetOffset_Internal() < first->GetOffset_Internal()) first = p;
        return LoopAction::Continue;
    });
    auto* name = CastField<FStrProperty>(first);
    // The name is written through a raw FString pointer at offset 0; with any other type there,
    // the assignment would corrupt the structure.
    if (name == nullptr || name->GetOffset_Internal() != 0 || name->GetSize() != static_cast<std::int32_t>(sizeof(FString))) {
        write_native_debug_log("native menu: Continue cache slot refused reason=first-member-not-a-string");
        return false;
    }
    // Both writes go into the menu's own copy of the structure. The name is assigned as an FString
    // so that the string manages its buffer, while the profile is plain bytes.
    auto* data = static_cast<std::uint8_t*>(slot->ContainerPtrToValuePtr<void>(menu));
    *reinterpret_cast<FString*>(data) = FString(u"Vek-281");
    const std::int32_t value = 2;
    std::memcpy(data + kSlotProfileOffset, &value, sizeof value);
    return true;
}

// Needs the main menu as the active page, a Continue widget, both cached values prepared and the
// handler function found. If one is lacking it returns false and never starts a new game instead.
bool dispatch_main_menu_continue() {
    UObject* menu = find_frontend_stack_widget();
    if (menu == nullptr) return false;
    const std::u16string menu_name = full_name(menu);
    if (!frontend_automation_contains(menu_name, u"W_MainMenu_C")) return false;
    UObject* button = nullptr;
    // The widget only proves that a Continue entry exists. It is not clicked; the handler is
    // called on the menu itself further down.
    for (UObject* widget : all_widgets()) {
        const std::u16string name = full_name(widget);
        if (frontend_automation_contains(name, kTransient) && frontend_automation_contains(name, u".Continue")) {
            button = widget;
            log(u"native continue button: ", name);
            break;
        }
    }
    if (frontend_automation_contains(menu_name, kTransient)) log(u"native menu candidate: ", menu_name);
    if (button == nullptr) {
        write_native_debug_log("native menu: continue button not found; refusing new-game fallback");
        return false;
    }
    if (!frontend_automation_contains(menu_name, kTransient)) {
        write_native_debug_log("native menu: continue direct button path had no callable functions");
        return false;
    }
    // Both steps run before either result is tested, so the log shows both outcomes. What one step
    // wrote stays in the menu even when the other fails.
    const bool profile_ok = prepare_continue_profile(menu);
    const bool save_ok = prepare_continue_save_slot(menu);
    write_native_debug_log(std::string("native menu: prepared Continue cache profile=") + (profile_ok ? "true" : "false") +
                           " saveCache=" + (save_ok ? "true" : "false"));
    auto* function = static_cast<UFunction*>(UObjectGlobals::FindObject(nullptr, nullptr, u"/Script/Vek.MainMenuWidget:OnContinueClicked"));
    if (profile_ok && save_ok && function != nullptr) {
        write_native_debug_log("native menu: dispatching static MainMenuWidget.OnContinueClicked for Vek-281");
        try {
            // The handler is given no parameter block, which fits only a function without
            // parameters.
            menu->ProcessEvent(function, nullptr);
            write_native_debug_log("native menu: W_MainMenu.OnContinueClicked dispatched for Vek-281; waiting for game-load");
            return true;
        } catch (const std::exception& error) {
            write_native_debug_log(std::string("native menu: static OnContinueClicked exception ") + error.what());
        } catch (...) {
            write_native_debug_log("native menu: static OnContinueClicked unknown exception");
        }
    }
    write_native_debug_log("native menu: Continue cache incomplete or OnContinueClicked unavailable; waiting on main menu");
    return false;
}

// Stops at the first disclaimer that accepts the call, so two open ones take two steps of the
// menu.
bool continue_disclaimer() {
    for (const char16_t* cls : kDisclaimers) {
        std::vector<UObject*> found;
        UObjectGlobals::FindAllOf(cls, found);
        std::unordered_set<UObject*> seen;
        for (UObject* disclaimer : found) {
            if (disclaimer == nullptr || !seen.insert(disclaimer).second) continue;
            const std::u16string name = full_name(disclaimer);
            if (!frontend_automation_contains(name, kTransient)) continue;
            log(u"native disclaimer candidate: ", name);
            if (invoke_zero_arg(disclaimer, u"ContinueWasClicked__DelegateSignature", u"disclaimer ContinueWasClicked")) return true;
        }
    }
    return false;
}

// Takes at most one successful action per step, in a fixed order: close a popup, leave a leftover
// page, dispatch Continue, pass the disclaimer. Returning after each gives the front end time to
// change before the widgets are looked up again.
void step_native_menu(FrontEndAutomation& a, const FrontEndStep& step) {
    if (step.local_pawn_known || step.startup_state == 4) return;
    // The lookups walk all widgets, so they run at most once in 5 ticks, counted from the last
    // step whether or not it achieved something.
    if (step.tick - a.last_menu_step_tick < 5) return;
    a.last_menu_step_tick = step.tick;
    if (step.client_restart_seen || step.main_map_loaded_seen) return;
    // The callback is optional; calling an empty std::function would throw.
    auto status = [&step] {
        if (step.write_startup_status) step.write_startup_status();
    };
    if (find_frontend_menu_widgets(step.tick)) {
        write_native_debug_log("native menu: blocking frontend modal closed; waiting before retry");
        status();
        return;
    }
    if (recover_frontend_page(a, step.tick)) {
        status();
        return;
    }
    // A last_continue_tick of 0 means no attempt yet and no wait. After an attempt at tick 100,
    // the next is possible from 131.
    if (!a.native_continue_triggered && (a.last_continue_tick == 0 || step.tick - a.last_continue_tick > 30)) {
        a.native_continue_triggered = true;
        a.last_continue_tick = step.tick;
        if (dispatch_main_menu_continue()) {
            write_native_debug_log("native menu: continue/load command dispatched once; waiting for LoadSave or real game-load marker");
            status();
            return;
        }
        // Cleared only on failure, so that Continue is retried after the wait. After a success the
        // flag stays set, and only recover_frontend_page clears it.
        a.native_continue_triggered = false;
    }
    // Also reached when Continue is waiting or has just failed, as happens while a disclaimer is
    // in front of the main menu.
    if (continue_disclaimer()) {
        a.native_disclaimer_advance_triggered = true;
        write_native_debug_log("native menu: disclaimer continue triggered");
        status();
    }
}

}  // namespace VekMP
