/*
 * Works out whether a local player is on foot, riding a given mount or in between.
 * find_local_rider_and_mount reads the live objects into a snapshot of weak handles, and the other
 * functions only compare such a snapshot with the armed pair, without touching the engine. State 1
 * means on foot, 2 riding, 3 a change still under way, and 0 that none of these is established.
 */
#include "mod/world/mounts/mount_pairing.hpp"

#include "mod/engine/engine_diagnostics.hpp"
#include "mod/engine/engine_objects.hpp"
#include "mod/engine/engine_players.hpp"
#include "mod/engine/engine_properties.hpp"
#include "modhost/unreal.hpp"

namespace VekMP {

using RC::Unreal::UObject;

namespace {

// The acknowledged pawn stands in only while the controller has no pawn of its own.
WeakObjectHandle possessed_pawn(const MountPairSnapshot& s) { return s.controller_pawn != 0 ? s.controller_pawn : s.controller_acknowledged_pawn; }

bool usable(const MountPairSnapshot& s) { return s.valid != 0 && s.complete != 0 && s.local_player != 0; }

// Zero means a link that is not set, which is tolerable during a change; a link to some third
// object is not.
bool zero_or(WeakObjectHandle value, WeakObjectHandle expected) { return value == 0 || value == expected; }

// The world of an object: its GetWorld, for a world itself the world.
UObject* world_of(UObject* object) {
    // A throw counts as having no world, so the world comparison in find_local_rider_and_mount
    // fails and yields an empty snapshot.
    try {
        UObject* world = object->GetWorld();
        return world != nullptr ? world : nullptr;
    } catch (...) {
        return nullptr;
    }
}

}  // namespace

MountPairState classify_mount_attachment(const MountPairSnapshot& s, const ArmedMountPair& armed) {
    if (!usable(s) || s.rider == 0 || s.controller == 0 || s.world == 0) return {};
    const WeakObjectHandle pawn = possessed_pawn(s);
    // On foot needs no armed pair, so it is recognised even when nothing is armed.
    if (pawn == s.rider && s.rider_controller == s.controller) return {1, s.rider, s.rider, s.controller};
    // Riding requires the links to agree from both sides: rider to mount, mount to rider, and the
    // controller with its pawn. One stale or missing link gives state 0.
    const bool riding = armed.active != 0 && armed.mount != 0 && armed.mount != s.rider && s.rider == armed.rider &&
                        s.controller == armed.controller && s.world == armed.world && pawn == armed.mount &&
                        s.rider_mount_character == armed.mount && s.mount_rider_character == s.rider && s.mount_controller == s.controller &&
                        s.mount_world == s.world;
    if (riding) return {2, s.rider, armed.mount, s.controller};
    return {};
}

// Adds state 3 to the plain classification for the time in which the links change one by one. A
// settled result wins at once, whatever the deadline.
MountPairState classify_mount_attachment_pending(const MountPairSnapshot& s, const ArmedMountPair& armed, std::uint64_t now_ms,
                                                 std::uint64_t deadline_ms) {
    const MountPairState plain = classify_mount_attachment(s, armed);
    if (plain.state != 0) return plain;
    // A deadline of 0 means no waiting. With a deadline of 5000, state 3 is possible at 4999 but
    // no longer at 5000.
    if (deadline_ms == 0 || now_ms >= deadline_ms) return {};
    if (armed.active == 0 || armed.mount == 0 || armed.mount == armed.rider || !usable(s)) return {};
    // Who takes part must match exactly even during the change; only the links between them may
    // still be unset.
    if (s.rider == 0 || s.controller == 0 || s.world == 0 || s.rider != armed.rider || s.controller != armed.controller || s.world != armed.world ||
        armed.world != s.mount_world) {
        return {};
    }
    const WeakObjectHandle pawn = possessed_pawn(s);
    // For example, no pawn yet, the rider already naming the mount and the mount without a
    // controller passes as pending.
    if (pawn != 0 && pawn != armed.rider && pawn != armed.mount) return {};
    if (!zero_or(s.rider_controller, s.controller) || !zero_or(s.rider_mount_character, armed.mount) ||
        !zero_or(s.mount_rider_character, armed.rider) || !zero_or(s.mount_controller, s.controller)) {
        return {};
    }
    // The third value is 0 because the pawn is not settled; states 1 and 2 put the rider or the
    // mount there.
    return {3, armed.rider, 0, armed.controller};
}

// Stricter than state 1: the controller's own pawn must be the rider, the mount must have let go
// of both rider and controller, and the attachment and unmounting reads must have succeeded. A
// failed read is thus not mistaken for a finished dismount.
bool mount_pair_back_on_foot(const MountPairSnapshot& s, const ArmedMountPair& armed, const MountDismountReads& reads) {
    return armed.active != 0 && s.rider == armed.rider && s.controller == armed.controller && armed.world == s.world && armed.world == s.mount_world &&
           s.controller_pawn == s.rider && classify_mount_attachment(s, armed).state == 1 && s.mount_rider_character == 0 &&
           armed.controller != s.mount_controller && reads.attach_parent_read && reads.attach_parent_null && reads.unmounting_read && !reads.unmounting;
}

MountPairSnapshot find_local_rider_and_mount(const LocalMountPair& pair) {
    UObject* rider = resolve_object_reference(pair.rider);
    UObject* controller = resolve_object_reference(pair.controller);
    UObject* mount = resolve_object_reference(pair.mount);
    UObject* world = resolve_object_reference(pair.world);
    // All four stored objects must still resolve, since a partial snapshot could look like a link
    // that was cleared.
    if (rider == nullptr || controller == nullptr || mount == nullptr || world == nullptr || !is_player_character(rider)) return {};
    if (world_of(rider) != world || world_of(mount) != world || world_of(controller) != world) return {};
    // A stored object keeps its stored handle; anything else gets a fresh one.
    auto handle = [&](UObject* object) -> WeakObjectHandle {
        if (object == nullptr) return 0;
        for (const ObjectReference* ref : {&pair.rider, &pair.controller, &pair.mount, &pair.world}) {
            // Reusing the stored handle lets the classifiers compare handles directly with those
            // of the armed pair.
            if (ref->object == object && resolve_object_reference(*ref) == object) return ref->handle;
        }
        return make_weak_object_handle(object);
    };
    UObject* rider_component = get_object_property_by_name(rider, u"Rider Component");
    UObject* mount_component = get_object_property_by_name(mount, u"ThalozMountComponentAS");
    UObject* player = get_object_property_by_name(controller, u"Player");
    MountPairSnapshot s;
    s.rider = handle(rider);
    s.controller = handle(controller);
    s.controller_pawn = handle(get_object_property_by_name(controller, u"Pawn"));
    s.controller_acknowledged_pawn = handle(get_object_property_by_name(controller, u"AcknowledgedPawn"));
    s.world = handle(world);
    s.rider_controller = handle(get_object_property_by_name(rider, u"Controller"));
    // Without the component the link reads as 0, the same as a component that names no mount.
    s.rider_mount_character = handle(rider_component != nullptr ? get_object_property_by_name(rider_component, u"m_mountCharacter") : nullptr);
    s.mount_rider_character = handle(mount_component != nullptr ? get_object_property_by_name(mount_component, u"m_riderCharacter") : nullptr);
    s.mount_controller = handle(get_object_property_by_name(mount, u"Controller"));
    s.mount_world = handle(world_of(mount));
    // These say that the reading was carried out, not that the links are set; those may still be
    // 0.
    s.valid = 1;
    s.complete = 1;
    // A player controller can also belong to a network connection, so the class of its player
    // decides whether it is local.
    s.local_player = player != nullptr && is_object_of_class_path(player, u"/Script/Engine.LocalPlayer") ? 1 : 0;
    return s;
}

}  // namespace VekMP
