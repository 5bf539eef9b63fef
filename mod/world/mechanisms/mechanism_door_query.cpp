// The door's current-step query: for a door that another player moved, the step the door's
// animation shows replaces the step the game's component reports, once per local use.
#include "mod/world/mechanisms/mechanism_engine.hpp"
#include "mod/world/policy/policy_reflection.hpp"
#include "mod/world/world_policy.hpp"
#include "modhost/unreal.hpp"

namespace VekMP {

using namespace Policy;
using RC::Unreal::UObject;

// Returning nullopt leaves the reported step as it is, and that is the outcome of each failed
// check below. A step comes back only when the door's record, its objects and its animation agree.
// Example: native is 0, the animation's m_State is 1 and the recorded last step is 1, so the
// answer is 1.
std::optional<std::int32_t> MultiplayerWorldPolicy::override_door_current_step(UObject* component, std::int32_t native) {
    if (mech.epoch == 0 || !settings.enabled || dry_run() || !is_live_instance(component)) return std::nullopt;
    UObject* actor = Mech::read_object_property(component, u"m_InteractiveActor");
    if (!is_live_instance(actor) || !is_in_current_world(actor)) return std::nullopt;
    const MechanismCatalogEntry* row = find_catalog_mechanism(lowercase_object_path(actor), Mech::lower_class_path(actor));
    if (row == nullptr || !is_door_class(row->class_path)) return std::nullopt;
    const auto found = mech.records.find(row->id);
    if (found == mech.records.end()) return std::nullopt;
    MechanismRecord& r = found->second;
    // A record without a state yet, one whose last state came from this very player, and a
    // rejected one are left alone. With no applied revision, the stage must have reached 4.
    if (r.last_state.revision == 0 || r.last_state.source_player == mech.player_id || r.rejected || r.stage == 7 ||
        (r.applied_revision == 0 && r.stage < 4)) {
        return std::nullopt;
    }
    // The record was found by path and class, so its stored reference must still resolve to this
    // same actor object.
    if (resolve_world_object_ref_of_class(r.actor, RC::Unreal::UObject::StaticClass()) != actor) return std::nullopt;
    if (Mech::read_object_property(actor, u"DoorInteractive") != component || !Mech::is_inside_outer_chain(component, actor)) {
        return std::nullopt;
    }
    UObject* interactive = Mech::read_object_property(actor, u"m_InteractiveComponent");
    UObject* item = Mech::read_object_property(interactive, u"m_InteractItem");
    UObject* mesh = Mech::read_object_property(actor, u"m_SkeletalMeshComponent");
    UObject* anim = Mech::read_object_property(mesh, u"AnimScriptInstance");
    UObject* extra = Mech::read_object_property(component, u"m_DoorExtraData");
    if (!Mech::is_inside_outer_chain(interactive, actor) || !Mech::is_inside_outer_chain(mesh, actor) ||
        !Mech::is_inside_outer_chain(anim, mesh) || !Mech::is_interact_item_of(item, actor, interactive) ||
        Mech::lower_class_path(anim) !=
            u"/game/animlibrary/humanoid/man/actions/door/doorstandard_right_animbp.doorstandard_right_animbp_c" ||
        !Mech::read_door_state_snapshot(interactive, item, extra, anim).ordinary) {
        return std::nullopt;
    }
    const auto uses = Mech::read_int_field(interactive, u"m_NumUses");
    // The use count has to be exactly 1, and query_corrected must still be clear.
    if (!uses || *uses != 1 || r.query_corrected) return std::nullopt;
    const auto state = Mech::read_int_field(anim, u"m_State");
    if (!state) return std::nullopt;
    // The flag is set before the steps are compared, so a query that gets this far uses up the
    // correction even if it returns nullopt.
    r.query_corrected = true;
    const bool two_step = (native == 0 || native == 1) && (*state == 0 || *state == 1);
    if (two_step && *state == r.last_state.step && *state != native) return *state;
    return std::nullopt;
}

}  // namespace VekMP
