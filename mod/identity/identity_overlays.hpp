// Identity head overlays and armor layers: their records and stage reports, and their removal,
// which gives the body back its hidden sections and overridden material slots after the
// customization slots of the overlay were given back.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "mod/engine/engine_objects.hpp"
#include "mod/identity/hidden_sections.hpp"

namespace RC::Unreal {
class UObject;
}

namespace VekMP {

class CustomizationStateTable;

// What the settled-head test of every player and tick reads (the handle, the head and the stage)
// comes first.
struct IdentityOverlayRecord {
    RC::Unreal::UObject* overlay = nullptr;
    WeakObjectHandle handle = 0;
    std::uint8_t head_index = 255;
    std::uint32_t generation = 0;
    std::u16string stage = u"cleared";
    RC::Unreal::UObject* mesh = nullptr;
    RC::Unreal::UObject* parent = nullptr;
    RC::Unreal::UObject* parent_asset = nullptr;
    double deadline_ms = 0;
    std::uint64_t overridden_slots = 0;
    HiddenSectionSet hidden_sections;
};

// Stores a changed stage and writes "<label>: <stage>" to the main log.
void label_identity_head_overlay(IdentityOverlayRecord& record, std::u16string_view label, std::u16string_view stage);
void label_identity_armor_layer(IdentityOverlayRecord& record, std::u16string_view label, std::u16string_view stage);

// Shows again the sections of `hidden` (levels the component lacks are cleared) and marks the
// render state dirty; true when no bit remains.
bool reveal_hidden_material_sections(RC::Unreal::UObject* component, HiddenSectionSet& hidden);
// "SetMaterial" none for every slot of the mask, then "MarkRenderStateDirty"; a slot leaves the mask
// only when its override reads back empty (all slots of a component that is gone leave it); true
// when the mask is empty.
bool clear_override_material_slots(RC::Unreal::UObject* component, std::uint64_t& mask);

// Gives back the customization slots of the player's head work on `component` (compared by
// identity only). True when nothing is owned there.
bool retire_head_customization_ownership(CustomizationStateTable* table, std::uint32_t player_id, RC::Unreal::UObject* component);

using OverlayGiveBack = std::function<bool(RC::Unreal::UObject* overlay)>;
// The give-back of a head overlay: refused off the game thread while a customization table exists.
OverlayGiveBack head_customization_give_back(CustomizationStateTable* table, std::uint32_t player_id, bool on_game_thread);
// Removes the overlay for good: true when it is gone and the body is restored; otherwise the
// record waits 150 ms in a pending stage.
bool restore_identity_owned_sections(RC::Unreal::UObject* actor, RC::Unreal::UObject* default_body, IdentityOverlayRecord& record,
                                     const OverlayGiveBack& give_back);

}  // namespace VekMP
