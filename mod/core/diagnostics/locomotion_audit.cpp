/*
 * Takes a point-in-time JSON snapshot of two characters, the local pawn and the selected remote
 * player's proxy, by reading engine properties by name. The writer applies the time limit and
 * contains exceptions, the text builder picks both actors and assembles the document, and the
 * setup dump renders one actor as a named section. Each section first resolves its actor into a
 * chain of live objects, then a small JSON builder turns every property read into one member.
 * Missing objects pass through all of this as null pointers, so an incomplete character still
 * gives a complete section. The state kept between calls is the time of the last audit in
 * mod.diagnostics.
 */
#include "mod/core/diagnostics/locomotion_audit.hpp"

#include <optional>

#include "mod/base/text.hpp"
#include "mod/core/diagnostics/dump_json.hpp"
#include "mod/core/diagnostics/mp_debug.hpp"
#include "mod/core/native_mod.hpp"
#include "mod/core/remote_link.hpp"
#include "mod/engine/engine_components.hpp"
#include "mod/engine/engine_diagnostics.hpp"
#include "mod/engine/engine_log_text.hpp"
#include "mod/engine/engine_objects.hpp"
#include "mod/engine/engine_properties.hpp"
#include "mod/remote/remote_scripted_props.hpp"
#include "mod/remote/remote_state.hpp"
#include "modhost/unreal.hpp"

namespace VekMP {

namespace {

using RC::Unreal::UObject;
using Diag::Fields;

// {"path":…,"class":…,"unreachable":…}, null for none (or a dead object), an error entry when
// the names cannot be read.
std::string object_entry(UObject* object) {
    // The null test runs before the liveness test, and a dead object is passed on as null, so a
    // stale pointer is never asked for its name or class. The entry arrives as UTF-16 and is
    // converted because the whole document is built as narrow text.
    return utf16_to_utf8_lossy(dump_object_json_entry(object != nullptr && is_live_object(object) ? object : nullptr));
}

// Compact members: "key":value without blanks.
class Group {
public:
    // The key gets quoted but the value is inserted as it stands, so it must already be valid
    // JSON. The comma goes in front of every member but the first, which leaves no trailing one:
    // raw("a", "1").raw("b", "null") gives "a":1,"b":null. Returning *this allows the chained
    // calls below.
    Group& raw(std::string_view key, const std::string& value) {
        if (!text_.empty()) text_ += ",";
        text_ += Diag::quoted_utf8(key) + ":" + value;
        return *this;
    }
    Group& entry(std::string_view key, UObject* object) { return raw(key, object_entry(object)); }
    // Like the typed readers after it, this tests the object only for null and not for liveness,
    // so callers must pass pointers that find_chain has filtered. A missing object and an
    // unreadable property both become null, which means that "false" is a value really read.
    Group& boolean(std::string_view key, UObject* object, std::u16string_view name) {
        const std::optional<bool> v = object != nullptr ? read_bool_property_value(object, name) : std::nullopt;
        return raw(key, v ? (*v ? "true" : "false") : "null");
    }
    Group& byte(std::string_view key, UObject* object, std::u16string_view name) {
        const std::optional<std::uint8_t> v = object != nullptr ? read_byte_property(object, name) : std::nullopt;
        return raw(key, utf16_to_utf8_lossy(format_optional_u8(v)));
    }
    Group& real(std::string_view key, UObject* object, std::u16string_view name) {
        const std::optional<double> v = object != nullptr ? read_float_property(object, name) : std::nullopt;
        return raw(key, utf16_to_utf8_lossy(format_optional_double(v)));
    }
    Group& vector(std::string_view key, UObject* object, std::u16string_view name) {
        const std::optional<Vector3d> v = object != nullptr ? read_vector3d_property(object, name) : std::nullopt;
        return raw(key, utf16_to_utf8_lossy(vector_to_json(v)));
    }
    // The three components come from the same reader as a vector and are relabelled by position,
    // following the pitch, yaw, roll order of an Unreal rotator. A stored (0, 90, 0) is written as
    // pitch 0, yaw 90, roll 0.
    Group& rotator(std::string_view key, UObject* object, std::u16string_view name) {
        const std::optional<Vector3d> v = object != nullptr ? read_vector3d_property(object, name) : std::nullopt;
        return raw(key, v ? "{\"pitch\":" + Diag::number(v->x) + ",\"yaw\":" + Diag::number(v->y) + ",\"roll\":" + Diag::number(v->z) + "}"
                          : "null");
    }
    // There is no null result here: a missing object and a missing value both give false. The
    // object entries in the "components" and "meshAnim" groups tell the two cases apart.
    Group& present(std::string_view key, UObject* object, std::u16string_view name) {
        return raw(key, object != nullptr && has_property_value(object, name) ? "true" : "false");
    }
    // The optional reaches the formatter unchanged, so an array that was read with zero elements
    // is not merged with one that could not be read.
    Group& count(std::string_view key, UObject* object, std::u16string_view name) {
        const std::optional<std::int32_t> v = object != nullptr ? read_array_property_count(object, name) : std::nullopt;
        return raw(key, utf16_to_utf8_lossy(format_slot_for_log(v)));
    }
    // The trajectory formatter already returns JSON text, so it is embedded rather than quoted;
    // quoting would turn the point list into one long string. The view refers to v, which has to
    // stay alive until the call ends.
    Group& points(std::string_view key, UObject* object, std::u16string_view name) {
        std::optional<std::u16string> v = object != nullptr ? format_trajectory_points_json(object, name) : std::nullopt;
        return raw(key, v ? Diag::embedded_json(std::u16string_view(*v)) : "null");
    }
    // Adds the braces to a copy and leaves the collected members untouched. A group without
    // members gives {}.
    std::string braced() const { return "{" + text_ + "}"; }

private:
    // Holds the members without their braces. Its emptiness is what tells raw() that no comma is
    // needed yet.
    std::string text_;
};

// Folds "dead" into "missing", so code that receives the result needs only a null test.
UObject* live_or_null(UObject* object) { return object != nullptr && is_live_object(object) ? object : nullptr; }

// The objects of one character that take part in its locomotion, each null when missing or dead.
// The pointers are borrowed from the engine and were checked only when the chain was resolved, so
// a chain is built afresh for each use and must not be kept across ticks.
struct Chain {
    UObject* actor = nullptr;
    UObject* mesh = nullptr;
    UObject* anim = nullptr;
    UObject* movement = nullptr;
    UObject* trajectory = nullptr;
    UObject* animation_component = nullptr;
    UObject* data_module = nullptr;
};

// Resolves everything from the actor outwards: components by class path and part of their name,
// the anim instance through the mesh, and the data module through a property of the actor. Each
// result is filtered for liveness, which is what the null-only tests in Group rely on.
Chain find_chain(UObject* actor) {
    Chain c;
    c.actor = live_or_null(actor);
    // Every other link is found through the actor, so without one the chain stays entirely null.
    if (c.actor == nullptr) return c;
    // A character can carry several skeletal mesh components. The name part selects the one that
    // Unreal's Character class creates as its main body mesh.
    c.mesh = live_or_null(find_component_with_name_parts(c.actor, u"/Script/Engine.SkeletalMeshComponent", {u"CharacterMesh0"}));
    if (c.mesh != nullptr) {
        c.anim = live_or_null(read_object_property(c.mesh, u"AnimScriptInstance"));
        // With no live main anim instance, the post-process instance takes its place. The dump
        // then shows the same object under both "animInstance" and "postProcessAnimInstance", and
        // the anim values further down are read from it.
        if (c.anim == nullptr) c.anim = live_or_null(read_object_property(c.mesh, u"PostProcessAnimInstance"));
    }
    // The class given here is the common base of all actor components, so the name part alone
    // decides the match. The two searches after this one work the same way.
    c.movement = live_or_null(find_component_with_name_parts(c.actor, u"/Script/Engine.ActorComponent", {u"CharMoveComp"}));
    c.trajectory = live_or_null(find_component_with_name_parts(c.actor, u"/Script/Engine.ActorComponent", {u"ThalozTrajectoryGenerator"}));
    c.animation_component = live_or_null(find_component_with_name_parts(c.actor, u"/Script/Engine.ActorComponent", {u"AnimComponent"}));
    c.data_module = live_or_null(read_object_property(c.actor, u"m_DataModule_Locomotion"));
    return c;
}

// Compares identity, not contents: the anim instance must point at the very object found on the
// actor. The pointer read from it is only compared and never followed. False also results when
// either side is missing, so it does not prove a mismatch by itself.
bool same_on_anim_side(UObject* on_actor, UObject* anim, std::u16string_view name) {
    return on_actor != nullptr && anim != nullptr && read_object_property(anim, name) == on_actor;
}

// Resolves its own chain from the actor, apart from the one used for the section dump. No value
// means that there is no live actor, mesh or anim instance, or that the array could not be read;
// zero means that the array is there but empty.
std::optional<std::int32_t> trajectory_count(UObject* actor) {
    const Chain c = find_chain(actor);
    if (c.anim == nullptr) return std::nullopt;
    return read_array_property_count(c.anim, u"m_CurrentTrajectory");
}

}  // namespace

std::string dump_character_animation_setup(VekNativeMod& mod, std::u16string_view label, UObject* actor) {
    const Chain c = find_chain(actor);
    // Each second string is finished JSON. A vector of pairs keeps the groups in the order they
    // are added, so the local and remote sections line up when compared.
    std::vector<std::pair<std::string, std::string>> groups;
    groups.emplace_back("actor", object_entry(c.actor));
    // The actor is tested before its properties are read, and each reference found then passes
    // through object_entry, so an owner or controller that has died is written as null.
    groups.emplace_back("actorRefs", Group()
                                         .entry("owner", c.actor != nullptr ? read_object_property(c.actor, u"Owner") : nullptr)
                                         .entry("controller", c.actor != nullptr ? read_object_property(c.actor, u"Controller") : nullptr)
                                         .entry("playerState", c.actor != nullptr ? read_object_property(c.actor, u"PlayerState") : nullptr)
                                         .braced());
    // The first three members are the actor's configured tick settings, not proof that it is
    // ticking now. The last one comes from the mod's configuration and is therefore the same in
    // both sections.
    groups.emplace_back("actorTick", Group()
                                         .boolean("bCanEverTick", c.actor, u"PrimaryActorTick.bCanEverTick")
                                         .boolean("bStartWithTickEnabled", c.actor, u"PrimaryActorTick.bStartWithTickEnabled")
                                         .boolean("bTickEvenWhenPaused", c.actor, u"PrimaryActorTick.bTickEvenWhenPaused")
                                         .raw("diagnosticProxyActorTickEnabled", mod.config.remote_proxy_actor_tick ? "true" : "false")
                                         .braced());
    // The post-process instance is read again from the mesh because c.anim may already be that
    // instance through the fallback in find_chain.
    groups.emplace_back(
        "meshAnim", Group()
                        .entry("mesh", c.mesh)
                        .entry("animInstance", c.anim)
                        .entry("postProcessAnimInstance", c.mesh != nullptr ? read_object_property(c.mesh, u"PostProcessAnimInstance") : nullptr)
                        .byte("animationMode", c.mesh, u"AnimationMode")
                        .boolean("bPauseAnims", c.mesh, u"bPauseAnims")
                        .boolean("bNoSkeletonUpdate", c.mesh, u"bNoSkeletonUpdate")
                        .boolean("bEnableUpdateRateOptimizations", c.mesh, u"bEnableUpdateRateOptimizations")
                        .byte("VisibilityBasedAnimTickOption", c.mesh, u"VisibilityBasedAnimTickOption")
                        .real("GlobalAnimRateScale", c.mesh, u"GlobalAnimRateScale")
                        .boolean("componentTickCanEver", c.mesh, u"PrimaryComponentTick.bCanEverTick")
                        .boolean("componentTickStartEnabled", c.mesh, u"PrimaryComponentTick.bStartWithTickEnabled")
                        .braced());
    groups.emplace_back("components", Group()
                                          .entry("movement", c.movement)
                                          .entry("trajectory", c.trajectory)
                                          .entry("animationComponent", c.animation_component)
                                          .entry("dataModule", c.data_module)
                                          .braced());
    auto flag = [](bool v) { return std::string(v ? "true" : "false"); };
    // Each flag asks whether the anim instance uses the same object that was found on the actor.
    // When one is false, the "components" and "animRefs" groups show the two sides: a null in
    // either explains it, and two different paths mean a real mismatch.
    groups.emplace_back(
        "chainEquality",
        Group()
            .raw("animDataModuleMatchesActor", flag(same_on_anim_side(c.data_module, c.anim, u"m_DataModule_Locomotion")))
            .raw("animMovementMatchesComponent", flag(same_on_anim_side(c.movement, c.anim, u"m_ThalozMovementComponent")))
            .raw("animAnimationMatchesComponent", flag(same_on_anim_side(c.animation_component, c.anim, u"m_ThalozAnimationComponent")))
            .raw("animTrajectoryMatchesComponent", flag(same_on_anim_side(c.trajectory, c.anim, u"m_TrajectoryGenerator")))
            .braced());
    // Reads a reference as the anim instance holds it, whether or not it agrees with the actor's
    // own component. With no anim instance all four entries are null.
    auto anim_ref = [&c](std::u16string_view name) { return c.anim != nullptr ? read_object_property(c.anim, name) : nullptr; };
    groups.emplace_back("animRefs", Group()
                                        .entry("m_DataModule_Locomotion", anim_ref(u"m_DataModule_Locomotion"))
                                        .entry("m_ThalozMovementComponent", anim_ref(u"m_ThalozMovementComponent"))
                                        .entry("m_ThalozAnimationComponent", anim_ref(u"m_ThalozAnimationComponent"))
                                        .entry("m_TrajectoryGenerator", anim_ref(u"m_TrajectoryGenerator"))
                                        .braced());
    groups.emplace_back("movementValues", Group()
                                              .vector("Velocity", c.movement, u"Velocity")
                                              .vector("ComponentVelocity", c.movement, u"ComponentVelocity")
                                              .vector("Acceleration", c.movement, u"Acceleration")
                                              .vector("CurrentAcceleration", c.movement, u"CurrentAcceleration")
                                              .vector("m_PrevMovementInput", c.movement, u"m_PrevMovementInput")
                                              .real("m_SpeedForCurve", c.movement, u"m_SpeedForCurve")
                                              .byte("MovementMode", c.movement, u"MovementMode")
                                              .braced());
    groups.emplace_back("dataModuleValues", Group()
                                                .real("m_MovementInputAmount", c.data_module, u"m_MovementInputAmount")
                                                .vector("m_LastMovementInput", c.data_module, u"m_LastMovementInput")
                                                .rotator("m_LastMovementInputRotation", c.data_module, u"m_LastMovementInputRotation")
                                                .byte("m_MovementState", c.data_module, u"m_MovementState")
                                                .byte("m_PrevMovementState", c.data_module, u"m_PrevMovementState")
                                                .byte("m_WalkSpeed", c.data_module, u"m_WalkSpeed")
                                                .byte("m_RequestedWalkSpeed", c.data_module, u"m_RequestedWalkSpeed")
                                                .byte("m_RotationMode", c.data_module, u"m_RotationMode")
                                                .braced());
    // Presence, count and points describe the same Trajectory array. Together they separate a
    // missing array from an empty one and from one whose points could not be formatted.
    groups.emplace_back("trajectoryValues", Group()
                                                .vector("InputVector", c.trajectory, u"InputVector")
                                                .vector("m_RepInputVector", c.trajectory, u"m_RepInputVector")
                                                .vector("CurrentInputVector", c.trajectory, u"CurrentInputVector")
                                                .present("m_CurrentInputProfilePresent", c.trajectory, u"m_CurrentInputProfile")
                                                .present("TrajectoryPresent", c.trajectory, u"Trajectory")
                                                .count("TrajectoryPointCount", c.trajectory, u"Trajectory")
                                                .points("TrajectoryPoints", c.trajectory, u"Trajectory")
                                                .braced());
    // These are the anim instance's own values. m_MovementState and m_WalkSpeed also appear in
    // "dataModuleValues", so the two groups can be compared to see whether a value has reached the
    // animation side.
    groups.emplace_back("animValues", Group()
                                          .real("m_Speed", c.anim, u"m_Speed")
                                          .real("CharacterSpeedCustom", c.anim, u"CharacterSpeedCustom")
                                          .boolean("bShouldMove", c.anim, u"bShouldMove")
                                          .boolean("m_bHasMovementInput", c.anim, u"m_bHasMovementInput")
                                          .boolean("m_HasControllerInput", c.anim, u"m_HasControllerInput")
                                          .vector("m_CharacterVelocity", c.anim, u"m_CharacterVelocity")
                                          .real("m_Direction", c.anim, u"m_Direction")
                                          .byte("m_MovementState", c.anim, u"m_MovementState")
                                          .byte("m_WalkSpeed", c.anim, u"m_WalkSpeed")
                                          .present("m_CurrentTrajectoryPresent", c.anim, u"m_CurrentTrajectory")
                                          .count("m_CurrentTrajectoryPointCount", c.anim, u"m_CurrentTrajectory")
                                          .points("m_CurrentTrajectoryPoints", c.anim, u"m_CurrentTrajectory")
                                          .present("DesiredTrajectoryPresent", c.anim, u"DesiredTrajectory")
                                          .count("DesiredTrajectoryPointCount", c.anim, u"DesiredTrajectory")
                                          .points("DesiredTrajectoryPoints", c.anim, u"DesiredTrajectory")
                                          .present("PoseHistoryPresent", c.anim, u"PoseHistory")
                                          .braced());
    // The result is a member, not a document: it starts with the quoted label and ends at the
    // closing brace without comma or newline. The caller supplies the indentation in front and the
    // separator behind.
    std::string out = Diag::quoted(label) + ": {\n";
    for (std::size_t i = 0; i < groups.size(); ++i) {
        if (i != 0) out += ",\n";
        out += "    " + Diag::quoted_utf8(groups[i].first) + ": " + groups[i].second;
    }
    return out + "\n  }";
}

// The moving flag is purely an output: it is overwritten on each call that gets as far as the
// speed tests, and the caller uses it to decide on the second file.
std::string locomotion_chain_audit_text(VekNativeMod& mod, UObject* local_pawn, bool& moving) {
    const RemotePlayerState& r = mod.session.selected_player_state();
    // The lookup can find no presentation record for the player. In that case movement is judged
    // by the snapshot speed alone and the sanitized speed is written as 0.
    const RemotePresentationRecord* p = remote_presentation_of(mod).find(r.player_id);
    const double local_speed = mod.local.movement.last_speed;
    // The limit is strict: a speed of exactly 35 counts as standing and 35.1 as moving.
    const bool local_moving = local_speed > 35.0;
    // Either source is enough for the remote side. A snapshot speed of 20 still counts as moving
    // when the presentation record has kin_moving set.
    const bool remote_moving = r.speed > 35.0 || (p != nullptr && p->kin_moving);
    moving = local_moving || remote_moving;
    UObject* proxy = static_cast<UObject*>(r.proxy_actor);
    // The stored proxy pointer can outlive its actor. A dead proxy is handled like none at all, so
    // the remote section is still written, with its links null.
    if (proxy != nullptr && !is_live_object(proxy)) proxy = nullptr;
    const std::optional<std::int32_t> local_count = trajectory_count(local_pawn);
    const std::optional<std::int32_t> remote_count = trajectory_count(proxy);

    std::string out = "{\n";
    out += "  \"stage\": \"LocalVsRemoteLocomotionChainAudit\",\n";
    out += "  \"tick\": " + std::to_string(mod.tick.load()) + ",\n";
    out += "  \"samplingHint\": " + Fields()
                                        .add("localMoving", local_moving)
                                        .add("remoteMoving", remote_moving)
                                        .add("localSpeed", local_speed)
                                        .add("remoteSnapshotSpeed", r.speed)
                                        .add("remoteSanitizedSpeed", p != nullptr ? p->sanitized_anim_speed : 0.0)
                                        .inline_object() +
           ",\n";
    out += "  " + dump_character_animation_setup(mod, u"local", local_pawn) + ",\n";
    out += "  " + dump_character_animation_setup(mod, u"remote", proxy) + ",\n";
    // The "missing" flag needs a local count of at least 1 and a remote count that is absent or 0.
    // Local 12 with remote 0 gives true; local 0 gives false whatever the remote side holds, since
    // there is nothing to compare with.
    out += "  \"diff\": " + Fields()
                                .add("localCurrentTrajectoryCount", local_count)
                                .add("remoteCurrentTrajectoryCount", remote_count)
                                .add("remoteMissingCurrentTrajectoryWhileLocalHasIt",
                                     local_count.has_value() && *local_count >= 1 && (!remote_count || *remote_count == 0))
                                .add("remoteAnimFeedEnabled", mod.config.remote_anim_feed)
                                .add("remoteProxyActorTickEnabled", mod.config.remote_proxy_actor_tick)
                                .inline_object() +
           "\n}\n";
    return out;
}

void write_locomotion_chain_audit(VekNativeMod& mod, UObject* local_pawn) {
    DiagnosticsState& d = mod.diagnostics;
    const double now = now_ms();
    // A stored time of 0 means that no audit has run, so the first call passes. After an audit at
    // 10000 ms, a call at 10400 is dropped and one at 10500 goes ahead, because the difference is
    // then no longer below 500.
    if (d.last_locomotion_audit_ms > 0 && now - d.last_locomotion_audit_ms < 500.0) return;
    // The time is stored before the work starts, so an audit that throws also waits out the
    // interval instead of failing again on the next call.
    d.last_locomotion_audit_ms = now;
    // Building the text and writing the files both happen inside the try block, so an exception in
    // this diagnostic does not reach the caller.
    try {
        bool moving = false;
        const std::string text = locomotion_chain_audit_text(mod, local_pawn, moving);
        const std::filesystem::path& folder = mod.config.runtime_folder;
        Diag::write_json_dump(folder / "locomotion-chain-audit.json", text);
        // Written only when one side moves, so an audit taken at rest leaves the last moving one
        // in place for comparison with the general file.
        if (moving) Diag::write_json_dump(folder / "locomotion-chain-audit-moving.json", text);
    } catch (...) {
        write_mp_debug(mod, "locomotion-chain-audit", "exception");
    }
}

}  // namespace VekMP
