// The mechanism apply probe: a server-requested test of how the game takes a door step written
// from outside. It drives the nearest supported door or main gate within 12 m through the game's
// collision calls and animation state, one phase per tick, logging each phase; afterwards, and on
// every abort after it changed something, it puts the door back and hands it to the
// synchronisation, so this client's door does not stay different from the other players'.
#include <cmath>
#include <cstdio>
#include <cstring>

#include "mod/engine/engine_objects.hpp"
#include "mod/world/mechanisms/mechanism_engine.hpp"
#include "mod/world/policy/policy_reflection.hpp"
#include "mod/world/policy/reflected_json.hpp"
#include "mod/world/world_policy.hpp"
#include "modhost/unreal.hpp"

namespace VekMP {

using namespace Policy;
using namespace RC::Unreal;

namespace {

// The class paths are in lower case because they are compared with the result of lower_class_path.
constexpr const char16_t* kProbeMainGateClass = u"/game/interactiveobjects/maindoor_entrance_oldcamp.maindoor_entrance_oldcamp_c";
constexpr const char16_t* kDoorAnimClass =
    u"/game/animlibrary/humanoid/man/actions/door/doorstandard_right_animbp.doorstandard_right_animbp_c";
constexpr const char16_t* kMainGateAnimClass =
    u"/game/animlibrary/humanoid/man/actions/levers/maindoormachine/maindoor_entrance_oldcamp/"
    u"maindoor_entrance_oldcamp_animbp.maindoor_entrance_oldcamp_animbp_c";
// Unreal units are centimetres, so this is 12 m.
constexpr double kProbeRange = 1200;

bool same_ref(const WorldObjectRef& a, const WorldObjectRef& b) {
    // A reference without a serial matches nothing, not even itself. A component whose identity
    // cannot be proved thus counts as replaced.
    return a.object != nullptr && a.object == b.object && a.index == b.index && a.world == b.world && a.serial > 0 && a.serial == b.serial;
}

// One part of the saved-data summary: names and floats of two parallel arrays.
std::u16string saved_pair(UObject* state, const char16_t* names_field, const char16_t* values_field, const char16_t* label) {
    // The arrays are read straight from the object's memory, so their layout is proved first:
    // single properties of 16 bytes, names of 8 and floats of 4. Anything else gives an empty text
    // instead of a wrong read.
    FProperty* names = state->GetPropertyByNameInChain(names_field);
    FProperty* values = state->GetPropertyByNameInChain(values_field);
    auto* name_array = CastField<FArrayProperty>(names);
    auto* value_array = CastField<FArrayProperty>(values);
    if (name_array == nullptr || value_array == nullptr || names->GetArrayDim() != 1 || values->GetArrayDim() != 1 ||
        names->GetSize() != 16 || values->GetSize() != 16 || CastField<FNameProperty>(name_array->GetInner()) == nullptr ||
        name_array->GetInner()->GetSize() != 8 || CastField<FFloatProperty>(value_array->GetInner()) == nullptr ||
        value_array->GetInner()->GetSize() != 4) {
        return {};
    }
    const auto* n = reinterpret_cast<const FScriptArray*>(reinterpret_cast<const std::uint8_t*>(state) + names->GetOffset_Internal());
    const auto* v = reinterpret_cast<const FScriptArray*>(reinterpret_cast<const std::uint8_t*>(state) + values->GetOffset_Internal());
    // Names and values belong together by index, so both arrays must have the same length. The
    // limit of 4096 and the null checks keep a damaged header from being followed.
    if (n->Num() < 0 || n->Num() > 4096 || n->Num() != v->Num() || (n->Num() > 0 && (n->GetData() == nullptr || v->GetData() == nullptr))) {
        return {};
    }
    // The label is followed by the full count, but the list stops at 512 entries. With 600 entries
    // the text says 600 and shows the first 512.
    std::u16string out = std::u16string(label);
    for (char c : std::to_string(n->Num())) out.push_back(static_cast<char16_t>(c));
    out += u" [";
    for (std::int32_t i = 0; i < n->Num() && i < 512; ++i) {
        char buffer[64];
        std::snprintf(buffer, sizeof buffer, "%g", static_cast<double>(static_cast<const float*>(v->GetData())[i]));
        out += u"{\"name\":\"" + escape_json_text(static_cast<const FName*>(n->GetData())[i].ToString()) + u"\",\"value\":";
        for (const char* c = buffer; *c != 0; ++c) out.push_back(static_cast<char16_t>(*c));
        out += u"},";
    }
    return out + u"]";
}

}  // namespace

// Gives the saved and the temporary values of the game state as one text. The probe logs it before
// and after driving the door, and the watch in run_mechanism_apply_probe compares it to notice
// changes. An exception becomes the same text as a missing game state.
std::u16string MultiplayerWorldPolicy::describe_native_saved_data(UObject* world) {
    UObject* state = Mech::read_object_property(world, u"GameState");
    if (!is_live_instance(state)) return u"unavailable";
    try {
        return saved_pair(state, u"m_GenericDataName", u"m_GenericDataFloat", u" saved=") +
               saved_pair(state, u"m_TempGenericDataName", u"m_TempGenericDataFloat", u" temporary=");
    } catch (...) {
        return u"unavailable";
    }
}

// Used for the choice of the target and again in every phase, so an actor that was unloaded or has
// left the current world ends the probe.
bool MultiplayerWorldPolicy::is_probe_target_actor(UObject* actor) {
    if (!is_live_instance_of(actor, AActor::StaticClass()) || !is_in_current_world(actor)) return false;
    const std::u16string cls = Mech::lower_class_path(actor);
    return is_door_class(cls) || cls == kProbeMainGateClass;
}

void MultiplayerWorldPolicy::abort_mechanism_apply_probe(const std::string& reason) {
    // The phase is cleared first, so the probe is over whatever the restoring does. An abort
    // before phase 1 changed anything restores nothing.
    probe.phase = 0;
    append_policy_audit_line("mechanism-apply-probe aborted: " + reason);
    restore_probed_door();
}

void MultiplayerWorldPolicy::keep_probed_door() {
    // A completed probe leaves the door as it drove it, for the visual check.
    probe.restore_step = -1;
    probe.collision_touched = false;
}

void MultiplayerWorldPolicy::restore_probed_door() {
    // The notes on what was changed are copied and cleared at once, so a door is put back at most
    // once. With neither a step nor a touched collision there is nothing to do.
    const std::int32_t step = probe.restore_step;
    const bool touched = probe.collision_touched;
    probe.restore_step = -1;
    probe.collision_touched = false;
    if (step < 0 && !touched) return;
    UObject* actor = resolve_world_object_ref_of_class(probe.target, AActor::StaticClass());
    if (actor == nullptr) return;
    const MechanismCatalogEntry* row = find_catalog_mechanism(lowercase_object_path(actor), Mech::lower_class_path(actor));
    MechanismRecord* record = nullptr;
    if (row != nullptr) {
        if (auto it = mech.records.find(row->id); it != mech.records.end()) record = &it->second;
    }
    if (record != nullptr && record->last_state.revision != 0) {
        // The server has a state for it: the apply stages bring the door back to it.
        record->applied_revision = 0;
        // The apply stages begin a new run only from stage 0 and only for a revision above the
        // applied one, hence both resets. Clearing snapshot_reset_done also makes them reset the
        // mesh before they judge the pose.
        record->stage = 0;
        record->snapshot_reset_done = false;
        append_policy_audit_line("mechanism-apply-probe handed back to the server state step=" +
                                 std::to_string(record->last_state.step));
        return;
    }
    // Without a server state nobody else would bring the door back, so it is done here from the
    // noted step. The components are read again from the actor, as those of the phases may have
    // been replaced.
    UObject* door = Mech::read_object_property(actor, u"DoorInteractive");
    UObject* mesh = Mech::read_object_property(actor, u"m_SkeletalMeshComponent");
    UObject* anim = Mech::read_object_property(mesh, u"AnimScriptInstance");
    UObject* extra = Mech::read_object_property(door, u"m_DoorExtraData");
    const auto steps = Mech::read_int_field(extra, u"m_NumSteps");
    const std::int32_t back = step >= 0 ? step : Mech::read_int_field(anim, u"m_State").value_or(0);
    bool ok = true;
    if (step >= 0) {
        // The old step is written back and -1 releases the forced one, so the game's own animation
        // logic takes over again.
        ok = Mech::write_int_field(anim, u"m_State", back) && Mech::write_int_field(anim, u"m_ForceState", -1) && ok;
    }
    UObject* pawn = probe_pawn;
    // The same rule as in the apply stages: solid on all steps but the last. A gate with 5 steps
    // is solid at 3 and open at 4. If the number of steps cannot be read, only step 0 is solid.
    const bool enable = steps ? back < *steps - 1 : back == 0;
    // The call stands before ok, so the navigation call below is made even if this one failed, and
    // as much as possible is restored.
    ok = Mech::set_door_collision(door, Mech::DoorCollision::player, enable, pawn) && ok;
    ok = Mech::set_door_collision(anim, Mech::DoorCollision::navigation, enable, pawn) && ok;
    append_policy_audit_line("mechanism-apply-probe restored step=" + std::to_string(back) + (ok ? "" : " (incomplete)"));
}

void MultiplayerWorldPolicy::run_mechanism_apply_probe(double now_ms, UObject* pawn) {
    if (dry_run() || !is_live_instance(pawn)) return;
    // Clears probe_pawn on every way out of this function. restore_probed_door needs the pawn
    // during an abort, but the pointer must not outlive the tick.
    struct PawnScope {
        UObject*& slot;
        ~PawnScope() { slot = nullptr; }
    } scope{probe_pawn};
    probe_pawn = pawn;
    // A watch that works without a running probe: it reads the saved data at most once a second,
    // logs it only when the text changed and stops after 64 lines.
    if (probe.saved_data_log_count < 64 && now_ms - probe.saved_data_last_ms >= 1000) {
        probe.saved_data_last_ms = now_ms;
        std::u16string text = describe_native_saved_data(current_world);
        if (text != probe.saved_data_text) {
            probe.saved_data_text = text;
            ++probe.saved_data_log_count;
            append_policy_audit_line("mechanism-native-saved-data time=" + std::to_string(static_cast<std::uint64_t>(now_ms)) + ":" +
                                     to_utf8(text));
        }
    }

    if (probe.phase == 0 && apply_probe_request >= 0) {
        // Zero or more is a waiting request, and 1 means open. It is consumed before the cooldown
        // is checked, so a refused request does not start by itself later. One that arrives during
        // a probe waits until the phase is 0 again.
        const bool open = apply_probe_request == 1;
        apply_probe_request = -1;
        if (now_ms < probe.cooldown_until_ms) {
            append_policy_audit_line("mechanism-apply-probe cooldown; wait 10 seconds");
            return;
        }
        // The cooldown starts before a door is looked for, so a request that finds none also costs
        // the 10 s.
        probe.cooldown_until_ms = now_ms + 10000;
        const auto at = Mech::read_root_relative_location(pawn);
        if (!at) {
            append_policy_audit_line("mechanism-apply-probe no player position");
            return;
        }
        // Starting with the range makes one comparison serve for both the limit and the nearest
        // door. An actor at exactly 1200 is left out, and of two at the same distance the first
        // one stays.
        double best = kProbeRange;
        InteractiveObjectEntry* chosen = nullptr;
        UObject* chosen_actor = nullptr;
        for (InteractiveObjectEntry& entry : mech.interactive_objects) {
            UObject* actor = resolve_world_object_ref_of_class(entry.object, AActor::StaticClass());
            if (actor == nullptr || !is_probe_target_actor(actor)) continue;
            const auto location = Mech::read_root_relative_location(actor);
            if (!location) continue;
            const double dx = location->x - at->x, dy = location->y - at->y, dz = location->z - at->z;
            const double d = std::sqrt(dx * dx + dy * dy + dz * dz);
            if (d < best) {
                best = d;
                chosen = &entry;
                chosen_actor = actor;
            }
        }
        if (chosen == nullptr) {
            append_policy_audit_line("mechanism-apply-probe no supported door/main gate within 12m");
            return;
        }
        probe.target = chosen->object;
        probe.is_door = is_door_class(Mech::lower_class_path(chosen_actor));
        // Open means the last step: 1 for a door with 2 steps, 4 for the main gate with 5. The
        // configuration check below demands exactly these step counts.
        probe.target_step = open ? (probe.is_door ? 1 : 4) : 0;
        probe.start_ms = probe.next_ms = now_ms;
        probe.phase = 1;
        // Nothing has been changed yet. With these values an abort before phase 1 leaves the door
        // alone.
        probe.restore_step = -1;
        probe.collision_touched = false;
        append_policy_audit_line("mechanism-apply-probe selected target=" + std::to_string(probe.target_step) + ": " +
                                 to_utf8(object_full_name(chosen_actor)));
    }
    if (probe.phase == 0 || now_ms < probe.next_ms) return;

    // Limits the whole run to 15 s, well above its planned waits of 3.5 s and 200 ms. A clock that
    // runs backwards also counts as a timeout.
    if (now_ms < probe.start_ms || now_ms - probe.start_ms > 15000) return abort_mechanism_apply_probe("timeout");
    UObject* actor = resolve_world_object_ref_of_class(probe.target, AActor::StaticClass());
    if (actor == nullptr || !is_probe_target_actor(actor)) return abort_mechanism_apply_probe("actor unloaded/replaced");
    // The components are read from the actor again in every phase rather than kept as pointers
    // between ticks. The checks below prove that they belong to each other and that the animation
    // class is the expected one before anything is written.
    UObject* door = Mech::read_object_property(actor, u"DoorInteractive");
    UObject* mesh = Mech::read_object_property(actor, u"m_SkeletalMeshComponent");
    UObject* interactive = Mech::read_object_property(actor, u"m_InteractiveComponent");
    UObject* anim = Mech::read_object_property(mesh, u"AnimScriptInstance");
    UObject* item = Mech::read_object_property(interactive, u"m_InteractItem");
    UObject* extra = Mech::read_object_property(door, u"m_DoorExtraData");
    if (!Mech::is_inside_outer_chain(door, actor) || !Mech::is_inside_outer_chain(mesh, actor) ||
        !Mech::is_inside_outer_chain(interactive, actor) || !Mech::is_inside_outer_chain(anim, mesh) ||
        !Mech::is_interact_item_of(item, actor, interactive) || Mech::read_object_property(door, u"m_InteractiveActor") != actor ||
        Mech::read_object_property(door, u"m_InteractiveComponent") != interactive ||
        Mech::lower_class_path(anim) != (probe.is_door ? kDoorAnimClass : kMainGateAnimClass)) {
        return abort_mechanism_apply_probe("binding/class mismatch");
    }
    const auto uses = Mech::read_int_field(interactive, u"m_NumUses");
    const auto used = Mech::read_bool_field(interactive, u"m_IsBeingUsed");
    const auto no_ui = Mech::read_bool_field(interactive, u"m_ForceDisableUI");
    const auto no_use = Mech::read_bool_field(interactive, u"m_ForceDisableInteraction");
    // A field that cannot be read counts like a door in use. As this runs in every phase, a player
    // who starts to use the door in the middle of the probe also ends it.
    if (!uses || *uses != 0 || !used || *used || !no_ui || *no_ui || !no_use || *no_use) {
        return abort_mechanism_apply_probe("busy or forced disabled");
    }
    // Objects with a lock, a key or a puzzle key are left out, so the test does not open what the
    // player has yet to unlock.
    const auto difficulty = Mech::read_int_field(item, u"m_LockDifficulty");
    if (!Mech::is_name_field_none(item, u"m_Lock") || !difficulty || *difficulty != 0 || !Mech::is_name_array_empty(item, u"m_Keys") ||
        !Mech::is_name_array_empty(item, u"m_PuzzleKeys")) {
        return abort_mechanism_apply_probe("key/lock-defined object excluded from forced test");
    }
    const auto steps = Mech::read_int_field(extra, u"m_NumSteps");
    const auto multiple = Mech::read_bool_field(extra, u"m_OpenMultiple");
    // Objects tied to an event or a unique object are excluded too. The step count must be 2 for a
    // door and 5 for the gate, otherwise the chosen target would not be the last step.
    if (!Mech::is_name_field_none(item, u"m_ActiveUntilEvent") || !Mech::is_name_field_none(item, u"m_DisabledUntilEvent") ||
        !Mech::is_name_field_none(item, u"m_RequiredUniqueObject") || !steps || *steps != (probe.is_door ? 2 : 5) || !multiple ||
        !*multiple || (probe.is_door && !Mech::read_door_state_snapshot(interactive, item, extra, anim).ordinary)) {
        return abort_mechanism_apply_probe("unsupported configuration");
    }
    const WorldObjectRef refs[4] = {make_world_object_ref_with_serial(door, current_world), make_world_object_ref_with_serial(mesh, current_world),
                                    make_world_object_ref_with_serial(interactive, current_world),
                                    make_world_object_ref_with_serial(anim, current_world)};
    WorldObjectRef* stored[4] = {&probe.door, &probe.mesh, &probe.interactive, &probe.anim};
    for (int i = 0; i < 4; ++i) {
        if (refs[i].object == nullptr) return abort_mechanism_apply_probe("component replaced");
        // Phase 1 stores the four references and later phases must find the same objects. The
        // animation instance, index 3, is exempt in phase 7, because the mesh reset at the end of
        // phase 4 may have created a new one.
        if (probe.phase != 1 && !(i == 3 && probe.phase == 7) && !same_ref(refs[i], *stored[i])) {
            return abort_mechanism_apply_probe("component replaced");
        }
        *stored[i] = refs[i];
    }
    // Both step fields and both collision functions must exist before phase 1 changes anything, so
    // the probe does not stop halfway for lack of one.
    const auto state = Mech::read_int_field(anim, u"m_State");
    if (!state || !Mech::read_int_field(anim, u"m_ForceState") ||
        Mech::find_door_collision_function(door, Mech::DoorCollision::player) == nullptr ||
        Mech::find_door_collision_function(anim, Mech::DoorCollision::navigation) == nullptr) {
        return abort_mechanism_apply_probe("reflection ABI mismatch");
    }
    // The door is to be solid only when the probe closes it. The open targets are the last steps,
    // so this agrees with the rule in restore_probed_door.
    const bool collision = probe.target_step == 0;
    switch (probe.phase) {
    case 1:
        append_policy_audit_line("mechanism-apply-probe before native saved steps:" + to_utf8(describe_native_saved_data(current_world)));
        probe.phase = 2;
        // The step and the touched mark are noted before the first collision call, so that a call
        // which fails partway is undone as well.
        probe.restore_step = *state;
        probe.collision_touched = true;
        if (!Mech::set_door_collision(door, Mech::DoorCollision::player, collision, pawn)) {
            probe.phase = 0;
            append_policy_audit_line("mechanism-apply-probe player collision call failed");
            restore_probed_door();
        }
        return;
    case 2:
        // The navigation half has a tick of its own. If it fails, the player collision changed in
        // phase 1 is put back too.
        probe.phase = 3;
        if (!Mech::set_door_collision(anim, Mech::DoorCollision::navigation, collision, pawn)) {
            probe.phase = 0;
            append_policy_audit_line("mechanism-apply-probe nav collision call failed");
            restore_probed_door();
        }
        return;
    case 3:
        // Both fields get the target, so the forced step holds the pose during the 3.5 s until
        // phase 4 looks at the result.
        Mech::write_int_field(anim, u"m_State", probe.target_step);
        Mech::write_int_field(anim, u"m_ForceState", probe.target_step);
        probe.phase = 4;
        probe.next_ms = now_ms + 3500;
        append_policy_audit_line("mechanism-apply-probe pose requested; not a runtime PASS");
        return;
    case 4:
        append_policy_audit_line("mechanism-apply-probe after native saved steps:" + to_utf8(describe_native_saved_data(current_world)));
        append_policy_audit_line("mechanism-apply-probe observed anim=" + to_utf8(dump_object_state_json(anim)) +
                                 " door=" + to_utf8(dump_object_state_json(door)));
        // Shows whether the game kept the step. If it wrote another value in the meantime, the
        // probe aborts and the door is put back.
        if (*state != probe.target_step) return abort_mechanism_apply_probe("native state did not retain requested step");
        // The gate and an opened door are finished here. Only a closed door goes on to phase 7,
        // since it has to be armed for its next use.
        if (!probe.is_door || probe.target_step != 0) {
            probe.phase = 0;
            append_policy_audit_line("mechanism-apply-probe completed; visual/collision verification REQUIRED");
            keep_probed_door();
            return;
        }
        // Phase and waiting time are set before the reset, so a successful call needs no more work
        // here. The 200 ms give the mesh time before the closed door is armed, as in the apply
        // stages.
        probe.phase = 7;
        probe.next_ms = now_ms + 200;
        if (!Mech::reset_animation_mode_with_component(mesh, interactive)) {
            probe.phase = 0;
            append_policy_audit_line("mechanism-apply-probe closed mesh reset failed");
            restore_probed_door();
        }
        return;
    case 7:
        probe.phase = 0;
        // Arming is the last step for a closed door. If it succeeds, the restore notes are dropped
        // and the door stays as driven; if not, it goes back to its earlier step.
        if (Mech::arm_door_closed(anim, item, interactive, actor)) {
            append_policy_audit_line("mechanism-apply-probe closed door rearmed; visual/collision verification REQUIRED");
            keep_probed_door();
        } else {
            append_policy_audit_line("mechanism-apply-probe closed door rearm failed");
            restore_probed_door();
        }
        return;
    default:
        return;
    }
}

}  // namespace VekMP
