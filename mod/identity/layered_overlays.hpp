// Layered identity components over a body component: the identity head overlay (the identity
// mesh showing only its head, the body's head hidden) and the identity armor layer (the identity
// mesh without its head over a base that keeps only its head). Each setup is a transaction that
// either completes and reads back, or removes what it made and gives the body its sections back.
#pragma once

#include <cstdint>
#include <string_view>

#include "mod/identity/identity_overlays.hpp"

namespace RC::Unreal {
class UObject;
}

namespace VekMP {

// The binding's storage is the caller's record; `class_slot` caches the component class.
struct LayerRequest {
    RC::Unreal::UObject* actor = nullptr;
    RC::Unreal::UObject* body = nullptr;           // the body (leader) or base component
    RC::Unreal::UObject* identity_mesh = nullptr;  // none for a head without a layer
    std::uint8_t head = 0;
    std::uint32_t generation = 0;
    RC::Unreal::UObject** class_slot = nullptr;
    std::u16string_view label;
    OverlayGiveBack give_back;  // the ownership callback run before a layer is removed
};

// True when the overlay is published (or, for a head without one, none remains).
bool ensure_identity_head_component(IdentityOverlayRecord& binding, const LayerRequest& request);
// True when the layer is ready (or, for a head without one, none remains).
bool ensure_identity_armor_layer(IdentityOverlayRecord& binding, const LayerRequest& request);
// Rebinds an intact head overlay to a new body component or mesh; true when it started a rebind.
bool repair_layered_identity_head(IdentityOverlayRecord& binding, const LayerRequest& request);
// Makes the overlay follow the body and refreshes its visibility; true when it reads visible.
bool publish_layered_head_follower(RC::Unreal::UObject* component, RC::Unreal::UObject* body, std::u16string_view label);
// Clears the section mask when the body component it belongs to is gone.
bool forget_dead_body_section_mask(RC::Unreal::UObject* body, HiddenSectionSet& mask);
// Attaches the component to `body` without a socket ("K2_AttachToComponent", snapping to it).
bool attach_to_body(RC::Unreal::UObject* component, RC::Unreal::UObject* body);
// A head that is drawn by a layered overlay (1..76 with its preset flag).
bool is_named_identity_head(std::uint8_t head);

}  // namespace VekMP
