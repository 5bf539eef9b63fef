/*
 * Builds and moves what a remote player's spell looks like here: a rune actor in the hand, the
 * rune floating round the player during a cast with its Niagara effects, and a lasting light with
 * its orb. update_remote_spell_visuals drives one pass: it steps the rune transition, handles a
 * terminal reset or an appearance wait, then updates the rune visual, the cast animation, the
 * floating rune and the persistent light in that order. They share the player's
 * RemoteSpellPresentation, and the rune visual and floating rune take turns owning the actor's
 * root. Engine pointers are checked for life before use, and failed creations are retried later.
 */
#include "mod/remote/magic/remote_spell.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "mod/engine/engine_assets.hpp"
#include "mod/engine/engine_components.hpp"
#include "mod/base/line_fold.hpp"
#include "mod/base/text.hpp"
#include "mod/engine/engine_objects.hpp"
#include "mod/engine/engine_property_writes.hpp"
#include "mod/engine/engine_reflect_readers.hpp"
#include "mod/engine/engine_visuals.hpp"
#include "mod/engine/engine_wrappers.hpp"
#include "mod/items/catalogue/weapon_kinds.hpp"
#include "mod/items/combat/effect_calls.hpp"
#include "mod/items/magic/spell_visuals.hpp"
#include "mod/items/remote/component_attach.hpp"
#include "mod/engine/engine_actors.hpp"
#include "mod/local/ability_diagnostics.hpp"
#include "modhost/unreal.hpp"

namespace VekMP {

using namespace std::string_view_literals;

using namespace RC::Unreal;

namespace {

// Wait after a failed or just attempted class load, spawn or persistent light build; charge
// effects use the shorter wait below.
constexpr double kRetryMs = 500.0;
constexpr double kAuraRetryMs = 250.0;
// Where the rune rests on the mesh, and the point it flies back to after a cast.
constexpr std::u16string_view kHandSocket = u"weapon_rSocket";

// Copies bytes instead of casting the pointer because the message fields sit at odd offsets such
// as 7 and 11. There is no bounds check: the buffer must hold at + sizeof(T) bytes, and the value
// is taken in the machine's own byte order.
template <class T>
T read_field(const std::uint8_t* d, std::size_t at) {
    T v;
    std::memcpy(&v, d + at, sizeof v);
    return v;
}

void set_magic(const RemoteSpellContext& c, std::u16string_view word) {
    if (c.magic_status != nullptr) *c.magic_status = word;
}

// Folds null and dead objects into null, so callers need one test. The answer holds for the moment
// of the call, which is why stored pointers go through it again on every pass.
UObject* live(UObject* o) { return o != nullptr && is_live_object(o) ? o : nullptr; }

// Keeps the component where it stands in the world, so a rune leaving the hand does not jump when
// its parent changes.
bool attach_keep_world(UObject* component, UObject* parent, std::u16string_view socket) {
    return attach_component_to(component, parent, socket, AttachRule::keep_world);
}

// Moves the component onto the parent or socket, dropping the offset it had before.
bool attach_snap(UObject* component, UObject* parent, std::u16string_view socket) {
    return attach_component_to(component, parent, socket, AttachRule::snap);
}

// Reads the root's RelativeLocation as a world position, which holds while the root has no attach
// parent. Gives nullopt when there is no live root; callers then fall back to zero.
std::optional<Vector3d> actor_location(UObject* actor) {
    UObject* root = live(read_object_property(actor, u"RootComponent"));
    if (root == nullptr) return std::nullopt;
    return read_vector3d_property(root, u"RelativeLocation");
}

double actor_yaw(UObject* actor) {
    UObject* root = live(read_object_property(actor, u"RootComponent"));
    // The rotator is read as a vector in the order pitch, yaw, roll, so y is the yaw. An
    // unreadable rotation counts as yaw 0.
    const std::optional<Vector3d> rotation = root != nullptr ? read_vector3d_property(root, u"RelativeRotation") : std::nullopt;
    return rotation ? rotation->y : 0.0;
}

// Takes the pointer by reference and nulls it even when the component is already dead, so the
// owner's slot is left empty in either case.
void deactivate_and_destroy(UObject*& component) {
    if (UObject* c = live(component)) {
        call_ufunction_without_params(c, u"DeactivateSystem");
        call_ufunction_without_params(c, u"Deactivate");
        destroy_component(c);
    }
    component = nullptr;
}

// Leaves retry_ms and the counters alone, so a dropped effect still waits out its spawn delay in
// ensure_effect. The zeroed cast differs from any running cast, which makes the next component get
// configured afresh.
void drop_effect(ChargeEffect& e) {
    deactivate_and_destroy(e.component);
    e.active = false;
    e.cast = 0;
}

// An exception from GetWorld is treated like a missing world, so the caller has one failure to
// handle.
UObject* world_of(UObject* object) {
    try {
        UObject* world = object != nullptr ? object->GetWorld() : nullptr;
        return live(world);
    } catch (...) {
        return nullptr;
    }
}

// The parts of the record's received messages the pass reads.
struct CastView {
    std::uint32_t player = 0, cast = 0;
    std::uint16_t spell = 0;
    std::uint8_t phase = 0, status = 0, level = 1;
    float charge = 0.0f;
};
// Decodes fixed offsets of the stored cast message. The last read is four bytes at 44, so the
// record must hold at least 48 bytes. Nothing is validated here; cast_gate checks player, cast and
// spell before they are used.
CastView cast_view(const RemotePlayerState& r) {
    const std::uint8_t* d = r.spell_cast_state.data();
    CastView v;
    v.player = read_field<std::uint32_t>(d, 7);
    v.cast = read_field<std::uint32_t>(d, 11);
    v.spell = read_field<std::uint16_t>(d, 35);
    v.phase = d[37];
    v.status = d[38];
    v.level = d[41];
    v.charge = read_field<float>(d, 44);  // where the cast animation reads it too
    return v;
}

// The parts of the loadout message that tell whether the spell being cast is the one in hand; the
// last read ends at byte 29.
struct LoadoutView {
    std::uint32_t player = 0;
    std::uint16_t spell = 0, flags = 0;
};
LoadoutView loadout_view(const RemotePlayerState& r) {
    const std::uint8_t* d = r.weapon_loadout.data();
    return {read_field<std::uint32_t>(d, 7), read_field<std::uint16_t>(d, 23), read_field<std::uint16_t>(d, 27)};
}

// With reset true the system starts from the beginning; the periodic re-activation passes false.
bool niagara_activate(UObject* component, bool reset) {
    return call_ufunction_with_bool_params(component, u"Activate", u"bReset", reset);
}

// Auto-destroy is turned off because this code keeps the pointer and destroys the component
// itself. Scalability is turned off and the effect marked as a local player's so that Niagara does
// not cull it like a distant one. Called before activation.
void prepare_effect(UObject* component) {
    call_ufunction_with_bool_params(component, u"SetAutoDestroy", u"bInAutoDestroy", false);
    call_ufunction_with_bool_params(component, u"SetAllowScalability", u"bAllow", false);
    call_ufunction_with_bool_params(component, u"SetForceLocalPlayerEffect", u"bIsPlayerEffect", true);
    call_ufunction_with_bool_params(component, u"SetRenderingEnabled", u"bInRenderingEnabled", true);
    call_ufunction_with_bool_params(component, u"SetPaused", u"bInPaused", false);
}

}  // namespace

// Keeps loaded_class, class_spell, made_for and retry_ms, so equipping the same spell again can
// reuse the class without another load. The actor is hidden before it is destroyed, so it is out
// of sight whenever the engine finishes removing it.
void clear_remote_spell_orb(RemoteSpellPresentation& spell) {
    RuneVisual& v = spell.visual;
    if (UObject* actor = live(v.actor)) {
        set_actor_hidden(static_cast<AActor*>(actor), true);
        destroy_actor_quietly(static_cast<AActor*>(actor));
    }
    v.actor = v.root = v.attach_mesh = nullptr;
    v.visible = false;
    v.needs_attach = false;
}

// Drops the charge state outright and does not put the rune back in the hand, unlike
// finish_floating_rune. It suits teardowns where the rune actor goes too.
void clear_remote_charge_visuals(RemoteSpellPresentation& spell) {
    FloatingRune& f = spell.floating;
    drop_effect(f.hand);
    drop_effect(f.aura);
    drop_effect(f.trail);
    if (UObject* cue = live(f.legacy_cue)) destroy_actor_quietly(static_cast<AActor*>(cue));
    f.legacy_cue = nullptr;
    f.hand_mesh = nullptr;
    f.hand_spell = 0;
    f.floating = f.returning = false;
    f.cast = 0;
    f.start_ms = f.return_start_ms = 0;
    f.reactivate_ms = 0;
}

// Takes down the persistent light and orb. The end sound needs a sound record, a live orb, a live
// sound and a live mesh; callers that want a silent teardown pass nulls. The player's
// persistentSpell fields are not touched, so while they still ask for the light the next update
// builds it again.
void clear_remote_spell_visuals(RemoteSpellPresentation& spell, UObject* end_sound, UObject* mesh, PresentationSoundRecord* sound) {
    PersistentLight& p = spell.persistent;
    // Has to come before the orb is destroyed, since the live orb is the proof that there was
    // something to end. The sound plays on the mesh because the orb is about to go.
    if (sound != nullptr && live(p.orb) != nullptr && live(end_sound) != nullptr && live(mesh) != nullptr) {
        play_presentation_sound(*sound, end_sound, mesh, u"persistent-end-sound");
    }
    deactivate_and_destroy(p.orb);
    if (UObject* light = live(p.light)) {
        set_component_visible(light, false);
        destroy_component(light);
    }
    p.light = nullptr;
    p.mesh = nullptr;
    // With no wait left, update_remote_persistent_light can rebuild in the same pass, as it does
    // after a mesh change.
    p.retry_ms = 0;
}

// Full teardown without the end sound.
void clear_remote_spell_presentation(RemoteSpellPresentation& spell) {
    clear_remote_spell_orb(spell);
    clear_remote_charge_visuals(spell);
    clear_remote_spell_visuals(spell, nullptr, nullptr, nullptr);
}

// Looks the mesh up on first use and keeps the answer, null included, until mesh_pending is set
// again. Callers in one pass therefore compare against the same mesh and pay for a single search.
UObject* RemoteSpellContext::current_mesh() const {
    if (mesh_pending) {
        mesh_pending = false;
        mesh = proxy != nullptr ? find_remote_proxy_character_mesh(proxy) : nullptr;
    }
    return mesh;
}

namespace {

// A rune visual has an owner: a player with a loadout and a rune spell of a visual class, equipped.
bool rune_visual_owned(const RemotePlayerState& r, std::u16string_view path) {
    const RuneTransition& rune = r.items.spell.rune;
    return r.player_id != 0 && r.loadout_known && rune.spell != 0 && !path.empty() && rune.state != kRuneNone;
}

}  // namespace

// Brings the rune actor to the state the player's rune asks for, one stage at a time: owner,
// spell, proxy and mesh, class, actor, attachment, visibility. A stage that fails writes its
// status and returns false, and the next pass starts again from the top with whatever was already
// built. Returns true when the rune is shown.
bool update_remote_rune_visual(RemotePlayerState& r, const RemoteSpellContext& c) {
    RemoteSpellPresentation& sp = r.items.spell;
    RuneVisual& v = sp.visual;
    std::u16string& status = r.spell_visual_status[kVisualStatus];
    const std::u16string_view changed = update_remote_rune_transition(sp.rune, c.tick_ms);
    if (!changed.empty()) set_magic(c, changed);
    const std::u16string_view path = rune_visual_class_path(sp.rune.spell);
    if (!rune_visual_owned(r, path)) {
        if (v.actor != nullptr || v.root != nullptr) clear_remote_spell_orb(sp);
        // Cleared even without an actor, because remote_spell_visuals_idle refuses to rest while
        // either flag is set.
        v.visible = v.needs_attach = false;
        set_text(status, u"destroyed-no-presentation-owner"sv);
        return false;
    }
    // Visibility follows this flag alone. The actor is still built and attached while hidden, so
    // it is ready when the flag turns on.
    const bool visible = c.cast_presentation_active;
    // An actor belongs to one spell's class, so a change from spell 3 to spell 5 destroys it
    // instead of reusing it. made_for is updated at once, so the teardown runs once per change
    // even if the new actor takes several passes.
    if (sp.rune.spell != v.made_for) {
        clear_remote_spell_orb(sp);
        v.made_for = sp.rune.spell;
        status = u"spell-class-changed";
    }
    // The actor is kept while the proxy or mesh is missing. It is marked for attachment because
    // the mesh that comes back may be a different one.
    if (live(c.proxy) == nullptr || live(c.current_mesh()) == nullptr) {
        v.visible = false;
        v.needs_attach = true;
        status = live(c.proxy) == nullptr ? u"waiting-for-remote-proxy" : u"waiting-for-remote-mesh";
        return false;
    }
    const CastView cast = cast_view(r);
    // During a cast the root hangs on the proxy's root and update_remote_floating_rune moves it.
    // Without this test the code below would snap it back into the hand. Cast 0 means no cast and
    // never owns the rune.
    const bool floating_owns = sp.floating.floating && cast.cast != 0 && sp.floating.cast == cast.cast;
    if (!floating_owns && c.current_mesh() != v.attach_mesh) v.needs_attach = true;

    // The class.
    if (live(v.loaded_class) == nullptr || v.class_spell != sp.rune.spell) {
        v.loaded_class = nullptr;
        // The class load and the actor spawn share retry_ms. A class loaded at 1000 sets it to
        // 1500, so a missing actor is spawned in the first pass at or after 1500.
        if (v.retry_ms != 0 && c.now_ms < v.retry_ms) return false;
        // Set before the load, so a path that fails is not loaded again on every tick.
        v.retry_ms = c.now_ms + kRetryMs;
        UObject* cls = load_soft_object_path(path);
        if (live(cls) == nullptr || !cls->IsA<UClass>()) {
            status = u"rune-class-unavailable";
            return false;
        }
        v.loaded_class = cls;
        v.class_spell = sp.rune.spell;
    }

    // The actor.
    bool root_ok = false;
    try {
        // Being alive is not enough: the root must still belong to this actor. If the check
        // throws, root_ok stays false and the pair is replaced.
        root_ok = live(v.actor) != nullptr && live(v.root) != nullptr && v.root->GetOuterPrivate() == v.actor;
    } catch (...) {
    }
    if (!root_ok) {
        v.actor = v.root = v.attach_mesh = nullptr;
        v.visible = false;
        v.needs_attach = true;
        if (v.retry_ms != 0 && c.now_ms < v.retry_ms) return false;
        v.retry_ms = c.now_ms + kRetryMs;
        UObject* world = world_of(c.proxy);
        if (world == nullptr) {
            status = u"remote-world-unavailable";
            return false;
        }
        AActor* actor = nullptr;
        try {
            const std::optional<Vector3d> at = actor_location(c.proxy);
            // Starts at the proxy with its yaw, or at the origin when the proxy's location can't
            // be read; the attachment later sets the real place.
            const FVector location{at ? at->x : 0.0, at ? at->y : 0.0, at ? at->z : 0.0};
            const FRotator rotation{0.0, actor_yaw(c.proxy), 0.0};
            actor = static_cast<UWorld*>(world)->SpawnActor(static_cast<UClass*>(v.loaded_class), &location, &rotation);
        } catch (...) {
            actor = nullptr;
        }
        if (actor == nullptr) {
            status = u"rune-actor-spawn-failed";
            return false;
        }
        if (c.protect) c.protect(actor);
        set_actor_enable_collision(actor, false);
        // Hidden until it is attached, so it is not seen standing at the spawn point.
        set_actor_hidden(actor, true);
        UObject* root = live(read_object_property(actor, u"RootComponent"));
        if (root == nullptr) {
            // The actor is not stored in v yet, so it has to be destroyed here; no later cleanup
            // would find it.
            destroy_actor_quietly(actor);
            status = u"rune-root-unavailable";
            return false;
        }
        v.actor = actor;
        v.root = root;
        ++v.spawns;
        status = u"spawned-hidden";
    }

    auto* actor = static_cast<AActor*>(v.actor);
    // While the floating rune owns the root, needs_attach stays set and the snap waits until the
    // cast has let go.
    if (v.needs_attach && !floating_owns) {
        if (!attach_snap(v.root, c.current_mesh(), kHandSocket)) {
            ++v.attach_failures;
            v.visible = false;
            v.retry_ms = c.now_ms + kRetryMs;
            status = u"weapon-r-socket-attach-failed";
            set_actor_hidden(actor, true);
            return false;
        }
        v.attach_mesh = c.current_mesh();
        v.needs_attach = false;
        status = u"attached-to-weapon-r-socket";
        if (c.log) c.log("magic: remote rune visual attached player=" + std::to_string(r.player_id) + " spell=" + std::to_string(sp.rune.spell));
    }
    // Applied on every pass, not just on a change, so a state altered elsewhere is put right. Both
    // the actor flag and the root's flags with its children are written, since a component can be
    // hidden on its own.
    try {
        set_actor_enable_collision(actor, false);
        set_actor_hidden(actor, !visible);
        call_ufunction_with_bool_params(v.root, u"SetHiddenInGame", u"NewHidden", !visible, u"bPropagateToChildren", true);
        call_ufunction_with_bool_params(v.root, u"SetVisibility", u"bNewVisibility", visible, u"bPropagateToChildren", true);
    } catch (...) {
        // After an exception the pointers are no longer trusted and are forgotten, so the next
        // pass finds no root and goes to the spawn stage.
        v.actor = v.root = v.attach_mesh = nullptr;
        v.visible = false;
        status = u"visibility-update-exception";
        return false;
    }
    v.visible = visible;
    // A finished pass clears the wait, so an actor lost later can be replaced without delay.
    v.retry_ms = 0;
    if (!visible) status = sp.rune.state == kRuneEquipping ? u"hidden-before-equip-attach-gate" : u"hidden-after-unequip-detach-gate";
    return visible;
}

namespace {

// Ends the float: drops the three effects and gives the rune back to the hand. The root is
// attached again only if the rune had floated or was returning.
void finish_floating_rune(RemotePlayerState& r, const RemoteSpellContext& c) {
    RemoteSpellPresentation& sp = r.items.spell;
    FloatingRune& f = sp.floating;
    drop_effect(f.hand);
    drop_effect(f.aura);
    drop_effect(f.trail);
    f.hand_mesh = nullptr;
    f.hand_spell = 0;
    if (f.floating || f.returning) {
        RuneVisual& v = sp.visual;
        if (live(v.root) != nullptr && live(c.current_mesh()) != nullptr) {
            if (attach_snap(v.root, c.current_mesh(), kHandSocket)) {
                v.attach_mesh = c.current_mesh();
                v.needs_attach = false;
                r.spell_visual_status[kVisualStatus] = u"returned-to-weapon-r-socket";
            } else {
                ++f.attach_failures;
                // Leaves the attachment to update_remote_rune_visual, which tries it on a later
                // pass once floating below is false and the cast no longer owns the root.
                v.needs_attach = true;
            }
        } else {
            v.needs_attach = true;
        }
    }
    f.floating = f.returning = false;
    f.cast = 0;
    f.start_ms = f.return_start_ms = 0;
}

// A missing effect spawned at `at` at most every 250 ms.
UObject* ensure_effect(ChargeEffect& e, UObject* world_context, UObject* system, const Vector3d& at, double now) {
    // A live component is returned as it is, without moving it. Otherwise one spawn is tried and
    // the next is held back: tried at 1000, not again before 1250, whether or not it worked. Null
    // means there is nothing to configure in this pass.
    if (live(e.component) != nullptr) return e.component;
    e.component = nullptr;
    // A replacement component starts inactive, which makes the caller configure and activate it
    // even within the same cast.
    e.active = false;
    if (live(system) == nullptr || (e.retry_ms != 0 && now < e.retry_ms)) return nullptr;
    e.retry_ms = now + kAuraRetryMs;
    e.component = spawn_niagara_at_location(world_context, system, at, {0, 0, 0}, {1, 1, 1}, false, false);
    if (live(e.component) == nullptr) {
        e.component = nullptr;
        return nullptr;
    }
    ++e.spawns;
    return e.component;
}

}  // namespace

namespace {

// What the floating rune reads of the player's cast and loadout messages and its action.
struct CastGate {
    CastView cast;
    // Null unless the cast is the player's own and its spell has an entry. active implies a row,
    // so the charging branch reads it without a test.
    const SpellCastVisualEntry* row = nullptr;
    bool charging = false, releasing = false, cast_ok = false, rune_in_hand = false, active = false;
};

// Joins three sources that arrive separately: the cast message, the loadout message and the
// player's current action. All have to agree on player, spell and cast before the rune may float,
// so a message left from an earlier cast or another spell does not start it.
CastGate cast_gate(const RemotePlayerState& r) {
    CastGate g;
    const CastView& cast = g.cast = cast_view(r);
    const LoadoutView loadout = loadout_view(r);
    // The spell's row is looked up only for a cast of this player.
    const bool own_cast = r.player_id != 0 && cast.player == r.player_id && cast.cast != 0;
    g.row = own_cast && cast.spell < 28 ? find_spell_cast_visual(cast.spell) : nullptr;
    // Phases 2 to 4 charge and 5 and 6 release; for example phase 3 may float the rune, phase 5
    // sends it back, and phase 1 does neither.
    g.charging = cast.phase >= 2 && cast.phase <= 4;
    g.releasing = cast.phase == 5 || cast.phase == 6;
    g.cast_ok = own_cast && g.row != nullptr && cast.status != 2;
    g.rune_in_hand = r.loadout_known && loadout.player == r.player_id && loadout.spell == cast.spell && (loadout.flags & 0x2) != 0;
    // The action must carry this cast's id, so the rune does not leave the hand on the animation
    // of an earlier cast.
    const bool visual_started = r.actionType == kActionCast && (r.visualActive || r.visualPending) && r.visualEventId == cast.cast;
    g.active = g.cast_ok && g.charging && g.rune_in_hand && visual_started && !r.items.spell.rune.terminal;
    return g;
}

// The charge and aura status of a rune that does not float.
bool charge_at_rest_in_hand(const CastGate& g) { return !g.charging || g.rune_in_hand; }
// remote_spell_visuals_idle tests for these same two words; a new word here has to be added there,
// or the player never counts as idle.
std::u16string_view resting_charge_status(const CastGate& g) {
    return charge_at_rest_in_hand(g) ? u"inactive-phase"sv : u"spell-not-in-hand"sv;
}

}  // namespace

// Runs one of three branches: float the rune while the cast is active, fly it back to the hand
// after release, or finish and write the resting words. Returns true only while the rune is
// floating in an active cast, false during the return flight. It uses the root that
// update_remote_rune_visual made, and carries on with the effects alone if there is none.
bool update_remote_floating_rune(RemotePlayerState& r, const RemoteSpellContext& c) {
    RemoteSpellPresentation& sp = r.items.spell;
    FloatingRune& f = sp.floating;
    std::u16string& floating_status = r.spell_visual_status[kFloatingStatus];
    std::u16string& charge_status = r.spell_visual_status[kChargeStatus];
    std::u16string& aura_status = r.spell_visual_status[kAuraStatus];
    const CastGate gate = cast_gate(r);
    const CastView& cast = gate.cast;
    const SpellCastVisualEntry* row = gate.row;
    const bool releasing = gate.releasing, cast_ok = gate.cast_ok;
    const bool active = gate.active;

    if (UObject* cue = live(f.legacy_cue)) {
        if (r.orb_flag != 0) call_on_remove(cue);
        set_actor_enable_collision(static_cast<AActor*>(cue), false);
        set_actor_hidden(static_cast<AActor*>(cue), true);
        destroy_actor_quietly(static_cast<AActor*>(cue));
        f.legacy_cue = nullptr;
        r.spell_visual_status[kLegacyStatus] = u"legacy-cue-disabled";
    }

    UObject* root = live(sp.visual.root);
    const double now = c.now_ms;
    if (active) {
        // The proxy's root is needed as the rune's parent, so the start waits until proxy, local
        // pawn, mesh and root are all there.
        UObject* proxy_root = live(c.proxy) != nullptr ? live(read_object_property(c.proxy, u"RootComponent")) : nullptr;
        if (live(c.proxy) == nullptr || live(c.local_pawn) == nullptr || live(c.current_mesh()) == nullptr || proxy_root == nullptr) {
            charge_status = u"waiting-for-remote-visual-chain";
            return false;
        }
        // a. Effects made for another spell or no longer wanted go.
        if (f.hand_spell != 0 && f.hand_spell != cast.spell) drop_effect(f.hand);
        const bool rune_aura = row->native_rune_aura;
        if (!rune_aura) {
            drop_effect(f.aura);
            drop_effect(f.trail);
        }
        // Forgets components the engine has destroyed, so the status and re-activation below do
        // not count them as active.
        for (ChargeEffect* e : {&f.hand, &f.aura, &f.trail}) {
            if (e->component != nullptr && live(e->component) == nullptr) {
                e->component = nullptr;
                e->active = false;
            }
        }
        // b. Start.
        if (!f.floating || f.cast != cast.cast) {
            f.floating = true;
            f.returning = false;
            f.cast = cast.cast;
            f.start_ms = now;
            f.reactivate_ms = now + 1000.0;
            ++f.starts;
            floating_status = u"starting-native-floating-rune";
            // Keeps the world position, so the rune rises from the hand instead of jumping to the
            // player's root.
            if (root != nullptr && !attach_keep_world(root, proxy_root, {})) ++f.attach_failures;
            if (c.log) c.log("magic: remote floating rune started player=" + std::to_string(r.player_id) + " cast=" + std::to_string(cast.cast));
        }
        // c. Orbit.
        const std::optional<Vector3d> base = actor_location(c.proxy);
        const double elapsed = now - f.start_ms;
        const std::optional<Vector3d> hand = get_socket_location(c.current_mesh(), kHandSocket);
        // The path is computed from elapsed time, not step by step, so uneven ticks do not make it
        // drift. A missing socket is passed on as null.
        const Vector3d at = floating_rune_position(base.value_or(Vector3d{}), actor_yaw(c.proxy), elapsed, hand ? &*hand : nullptr);
        // Remembered for the release, which starts its flight from the last floating position.
        f.last[0] = at.x;
        f.last[1] = at.y;
        f.last[2] = at.z;
        if (root != nullptr) set_world_location(root, at);
        // d. Rune aura and trail.
        if (rune_aura) {
            for (auto [effect, system] : {std::pair{&f.aura, c.rune_aura_system}, std::pair{&f.trail, c.rune_trail_system}}) {
                UObject* component = ensure_effect(*effect, c.local_pawn, system, at, now);
                if (component == nullptr) continue;
                set_world_location(component, at);
                // Prepared and started once per cast. If activation fails, active stays false and
                // the next pass tries again, although the cast id already matches.
                if (!effect->active || effect->cast != cast.cast) {
                    prepare_effect(component);
                    effect->active = niagara_activate(component, true);
                    if (effect->active) ++effect->configurations;
                    effect->cast = cast.cast;
                }
            }
            aura_status = f.aura.active ? u"active-native-rune-aura" : u"native-rune-aura-pending";
        }
        // e. Hand aura.
        if (UObject* hand_aura = ensure_effect(f.hand, c.local_pawn, c.hand_aura_system, base.value_or(Vector3d{}), now)) {
            f.hand_spell = cast.spell;
            bool attached = true;
            if (f.hand_mesh != c.current_mesh()) {
                attached = attach_keep_world(hand_aura, c.current_mesh(), row->hand_socket);
                if (attached) {
                    f.hand_mesh = c.current_mesh();
                } else {
                    ++f.hand_attach_failures;
                    // An aura that can't be attached would stay behind in the world, so it is
                    // dropped; ensure_effect spawns another when its wait is over.
                    drop_effect(f.hand);
                    f.hand_mesh = nullptr;
                }
            }
            if (attached) {
                // Written on every pass because the charge can grow during the cast, while the
                // colour is part of the once per cast setup below.
                set_niagara_float(hand_aura, u"User.Scale_Multiplier", hand_aura_scale(cast.spell, cast.level, cast.charge));
                // Configured and activated once per cast.
                const std::array<float, 4>& color = row->hand_aura_color;
                configure_niagara_component({cast.cast, LinearColor{color[0], color[1], color[2], color[3]}}, hand_aura, f.hand.cast, f.hand.active,
                                            f.hand.configurations);
            }
        }
        // f. Re-activation every second.
        if (f.reactivate_ms != 0 && now >= f.reactivate_ms) {
            for (ChargeEffect* e : {&f.hand, &f.aura, &f.trail}) {
                if (e->active && live(e->component) != nullptr && niagara_activate(e->component, false)) ++f.reactivations;
            }
            // Counted from this pass, not from the time it was due: due at 2000 and run at 2300
            // gives 3300. A long pause therefore causes one re-activation and not a burst.
            f.reactivate_ms = now + 1000.0;
        }
        // g. Status.
        floating_status = elapsed < 750.0 ? u"native-rune-expanding" : u"native-rune-orbiting";
        charge_status = f.hand.active && f.aura.active && f.trail.active ? u"active-hand-aura-rune-trail" : u"native-charge-partially-active";
        return true;
    }

    // The return to the hand.
    if (cast_ok && (releasing || f.returning) && f.floating && f.cast == cast.cast && live(c.proxy) != nullptr &&
        live(c.current_mesh()) != nullptr && root != nullptr) {
        // Reached when the same cast releases, or when a return has begun and the cast is still
        // valid. floating stays true during the flight, so update_remote_rune_visual does not snap
        // the rune early. If the cast, proxy, mesh or root is lost midway, the flight is skipped
        // and finish_floating_rune runs at once.
        if (!f.returning) {
            f.returning = true;
            f.return_start_ms = now;
            std::copy(std::begin(f.last), std::end(f.last), std::begin(f.from));
            floating_status = u"returning-to-hand";
        }
        // Read again on every pass, so the flight ends at the hand even if the hand moves. Without
        // the socket the target is the starting point and the rune stays there until the time is
        // up.
        const Vector3d h = get_socket_location(c.current_mesh(), kHandSocket).value_or(Vector3d{f.from[0], f.from[1], f.from[2]});
        // The flight takes 180 ms, eased at both ends. After 45 ms u is 0.25 and w is (3 - 0.5) *
        // 0.0625 = 0.156; after 90 ms both are 0.5. The clamp stops a late pass from overshooting.
        const double u = std::clamp((now - f.return_start_ms) / 180.0, 0.0, 1.0);
        const double w = (3.0 - 2.0 * u) * u * u;
        const Vector3d at{f.from[0] + (h.x - f.from[0]) * w, f.from[1] + (h.y - f.from[1]) * w, f.from[2] + (h.z - f.from[2]) * w};
        set_world_location(root, at);
        if (UObject* aura = live(f.aura.component)) set_world_location(aura, at);
        if (UObject* trail = live(f.trail.component)) set_world_location(trail, at);
        f.last[0] = at.x;
        f.last[1] = at.y;
        f.last[2] = at.z;
        // The finished flight falls through to finish_floating_rune, which makes the real
        // attachment to the socket.
        if (u < 1.0) return false;
        ++f.returns;
    }
    if (f.floating || f.returning || f.hand.component != nullptr || f.aura.component != nullptr || f.trail.component != nullptr) {
        finish_floating_rune(r, c);
    }
    // The idle test requires 0 here and the resting words below; they are what lets a player
    // without a cast be skipped.
    f.reactivate_ms = 0;
    set_text(charge_status, resting_charge_status(gate));
    set_text(aura_status, charge_status);
    set_text(floating_status, u"inactive"sv);
    return false;
}

// Keeps a point light and a Niagara orb on the player while a persistent spell 1 is set, and takes
// them down at its expiry. The two are built independently, so one can exist while the other is
// still being retried. Returns true when both are there.
bool update_remote_persistent_light(RemotePlayerState& r, const RemoteSpellContext& c) {
    RemoteSpellPresentation& sp = r.items.spell;
    PersistentLight& p = sp.persistent;
    std::u16string& status = r.spell_visual_status[kPersistentStatus];
    // An expiry of 0 means none is set. This is tested before the mesh check, so the spell ends
    // even while the mesh is missing. Clearing the three fields makes it happen once.
    if (r.persistentExpiryMs != 0 && c.tick_ms >= r.persistentExpiryMs) {
        clear_remote_spell_visuals(sp, c.orb_end_sound, c.current_mesh(), c.sound);
        r.persistentSpell = 0;
        r.persistentCastId = 0;
        r.persistentExpiryMs = 0;
        set_magic(c, u"persistent-spell-expired");
        status = u"expired";
        return false;
    }
    const std::uint16_t spell = r.persistentSpell;
    if (spell == 0 || r.persistentCastId == 0 || spell != 1) return false;
    if (find_spell_cast_visual(spell) == nullptr) return false;
    if (live(c.current_mesh()) == nullptr) {
        status = u"waiting-for-current-mesh";
        return false;
    }
    if (p.orb != nullptr && live(p.orb) == nullptr) p.orb = nullptr;
    if (p.light != nullptr && live(p.light) == nullptr) p.light = nullptr;
    // The parts hang on the old mesh, so a mesh change removes both without the end sound, and the
    // code below rebuilds them on the new mesh in this same pass.
    if ((p.orb != nullptr || p.light != nullptr) && p.mesh != c.current_mesh()) clear_remote_spell_visuals(sp, nullptr, nullptr, nullptr);
    const bool wants_light = spell == 1;
    if (p.orb != nullptr && (!wants_light || p.light != nullptr)) {
        p.retry_ms = 0;
        status = u"active-orb-and-point-light";
        return true;
    }
    // The wait holds only while both parts are missing.
    if (p.retry_ms != 0 && c.now_ms < p.retry_ms && p.orb == nullptr && p.light == nullptr) return false;
    bool failed = false;

    // a. The light.
    if (wants_light && p.light == nullptr) {
        UClass* cls = find_class_by_path(u"/Script/Engine.PointLightComponent");
        UObject* light = cls != nullptr ? add_component_by_class(c.proxy, cls, true, true) : nullptr;
        bool ok = light != nullptr && light->GetOuterPrivate() == c.proxy;
        // The properties are written between adding the component and finish_add_component, so the
        // light has its values when it is finished. The chain stops at the first property that
        // can't be set, and the light then counts as failed.
        ok = ok && set_float_property_by_name(light, u"SourceRadius", 50.0) && set_float_property_by_name(light, u"AttenuationRadius", 1000.0) &&
             set_float_property_by_name(light, u"Intensity", 1536.0) && set_float_property_by_name(light, u"IndirectLightingIntensity", 5.0) &&
             set_float_property_by_name(light, u"VolumetricScatteringIntensity", 0.05);
        if (ok) {
            // In Unreal's mobility enum 2 is Movable, which a light that follows a moving
            // character needs.
            set_byte_property_by_name(light, u"Mobility", 2);
            set_bool_property_by_name(light, u"bAffectTranslucentLighting", false);
            set_bool_property_by_name(light, u"bAffectsWorld", true);
            set_vector_property_by_name(light, u"RelativeLocation", {0, 0, 225});
            ok = finish_add_component(c.proxy, light, true) && attach_snap(light, c.current_mesh(), {});
        }
        if (ok) {
            // Written a second time because the snap attachment has just reset the relative
            // location; without it the light would sit at the mesh's origin.
            set_vector_property_by_name(light, u"RelativeLocation", {0, 0, 225});
            set_component_visible(light, true);
            call_ufunction_without_params(light, u"MarkRenderTransformDirty");
            call_ufunction_without_params(light, u"MarkRenderStateDirty");
            call_ufunction_with_bool_params(light, u"Activate", u"bReset", true);
            p.light = light;
            p.mesh = c.current_mesh();
            ++p.successes;
        } else {
            // p.light is not set yet, so a half-built light has to be removed here or nothing
            // would own it.
            if (live(light) != nullptr) {
                set_component_visible(light, false);
                destroy_component(light);
            }
            ++p.failures;
            failed = true;
            status = cls != nullptr ? u"point-light-create-or-attach-failed" : u"point-light-class-unavailable";
        }
    }
    // b. The orb.
    if (p.orb == nullptr) {
        // An asset not yet loaded is not a failure: it sets no wait of its own, and the orb is
        // tried again on the next pass.
        if (live(c.orb_system) == nullptr) {
            status = u"waiting-for-light-orb-asset";
        } else if (const std::optional<Vector3d> socket = get_socket_location(c.current_mesh(), u"spine_03"); !socket) {
            ++p.failures;
            failed = true;
            status = u"light-orb-socket-unavailable";
        } else {
            // The socket's value is still in scope here, because a variable declared in an if
            // condition lives through its else branch as well.
            const Vector3d at{socket->x, socket->y, socket->z + 40.0};
            UObject* orb = spawn_niagara_at_location(c.local_pawn, c.orb_system, at, {0, 0, 0}, {1, 1, 1}, false, false);
            if (live(orb) == nullptr || !attach_keep_world(orb, c.current_mesh(), {})) {
                // Destroys an orb that spawned but couldn't be attached, so that failed tries do
                // not pile up in the world.
                if (UObject* o = live(orb)) destroy_component(o);
                ++p.failures;
                failed = true;
                status = u"light-orb-create-or-attach-failed";
            } else {
                set_vector_property_by_name(orb, u"RelativeLocation", {0, 0, 225});
                set_vector_property_by_name(orb, u"RelativeScale3D", {1, 1, 1});
                set_float_property_by_name(orb, u"BoundsScale", 10.0);
                // The user parameters and prepare_effect come before activation, so the system
                // starts with its colour and sizes in place.
                set_niagara_linear_color(orb, u"User.MateriaColor", LinearColor{0.2549020f, 0.4549020f, 1.0f, 1.0f});
                set_niagara_float(orb, u"User.Scale_Multiplier", 2.0f);
                set_niagara_float(orb, u"User.Scale_Ball", 1.0f);
                prepare_effect(orb);
                set_component_visible(orb, true);
                if (niagara_activate(orb, true)) {
                    // Stored only after activation worked, so a non-null p.orb means an orb that
                    // was started. The loop sound is played on the orb itself.
                    p.orb = orb;
                    p.mesh = c.current_mesh();
                    ++p.successes;
                    if (c.sound != nullptr && live(c.orb_loop_sound) != nullptr) {
                        play_presentation_sound(*c.sound, c.orb_loop_sound, orb, u"persistent-loop-sound");
                    }
                    if (c.log) c.log("magic: remote persistent light orb active player=" + std::to_string(r.player_id));
                } else {
                    UObject* dead = orb;
                    deactivate_and_destroy(dead);
                    ++p.failures;
                    failed = true;
                    status = u"light-orb-activation-failed";
                }
            }
        }
    }
    // Failure of either part at 1000 sets 1500; a pass without a failure clears the wait.
    p.retry_ms = failed ? c.now_ms + kRetryMs : 0;
    if (p.orb != nullptr && (!wants_light || p.light != nullptr)) {
        status = u"active-orb-and-point-light";
        set_magic(c, u"remote-persistent-light-active");
        return true;
    }
    return false;
}

namespace {

// True when `text` is `word`: compared in pieces of a known size, which the compiler does inline
// (the idle test below compares four resting words for every player every tick).
template <std::size_t N>
[[gnu::always_inline]] inline bool is_word(const std::u16string& text, const char16_t (&word)[N]) {
    // N counts the terminating zero, so u"inactive" gives 8 characters and 16 bytes. Words over 32
    // bytes are compared in two pieces: u"spell-not-in-hand" is 34 bytes, compared as 32 and 2.
    // The assert limits a word to 32 characters, the most the two pieces cover.
    constexpr std::size_t bytes = (N - 1) * sizeof(char16_t);
    static_assert(bytes <= 64);
    if (text.size() != N - 1) return false;
    const char* a = reinterpret_cast<const char*>(text.data());
    const char* b = reinterpret_cast<const char*>(word);
    if constexpr (bytes > 32)
        return std::memcmp(a, b, 32) == 0 && std::memcmp(a + 32, b + 32, bytes - 32) == 0;
    else
        return std::memcmp(a, b, bytes) == 0;
}

}  // namespace

// Tells whether a player's spell pass has nothing to do. The tests mirror the state and words the
// update functions leave at rest, so a change to those has to be made here too. The words are
// tested as well as the pointers so that a player whose statuses were never written still gets the
// pass that writes them.
bool remote_spell_visuals_idle(const RemotePlayerState& r, bool appearance_hold, double appearance_wait_until_ms) {
    const RemoteSpellPresentation& sp = r.items.spell;
    const RuneTransition& rune = sp.rune;
    // No transition to step, no teardown, no appearance wait to keep or end.
    if (rune.state == kRuneEquipping || rune.state == kRuneUnequipping || rune.terminal || appearance_hold || appearance_wait_until_ms > 0.0)
        return false;
    // The rune visual: no owner and nothing left of it, its status written.
    const RuneVisual& v = sp.visual;
    // Uses the same ownership test as update_remote_rune_visual, so a player whose rune should be
    // shown but has no actor yet is not taken for idle.
    if (rune_visual_owned(r, rune_visual_class_path(rune.spell)) || v.actor != nullptr || v.root != nullptr || v.visible || v.needs_attach ||
        !is_word(r.spell_visual_status[kVisualStatus], u"destroyed-no-presentation-owner"))
        return false;
    // The floating rune: nothing floats, returns, glows or waits to be re-activated, its statuses written.
    const FloatingRune& f = sp.floating;
    if (f.floating || f.returning || f.hand.component != nullptr || f.aura.component != nullptr || f.trail.component != nullptr ||
        f.legacy_cue != nullptr || f.reactivate_ms != 0)
        return false;
    // Decoded after the cheaper flag and pointer tests have passed.
    const CastGate gate = cast_gate(r);
    // The resting word of the charge and aura (resting_charge_status's).
    const bool in_hand = charge_at_rest_in_hand(gate);
    const auto resting = [&](const std::u16string& status) {
        return in_hand ? is_word(status, u"inactive-phase") : is_word(status, u"spell-not-in-hand");
    };
    if (gate.active || !resting(r.spell_visual_status[kChargeStatus]) || !resting(r.spell_visual_status[kAuraStatus]) ||
        !is_word(r.spell_visual_status[kFloatingStatus], u"inactive"))
        return false;
    // The persistent light: none wanted and no expiry to reach.
    return r.persistentExpiryMs == 0 && (r.persistentSpell != 1 || r.persistentCastId == 0);
}

// One pass for one player. The order matters: a terminal state is cleared first, an appearance
// wait ends the pass early, and the rune visual runs before the floating rune because the latter
// moves the root the former may just have replaced.
void update_remote_spell_visuals(RemotePlayerState& r, const RemoteSpellContext& c) {
    RemoteSpellPresentation& sp = r.items.spell;
    const std::u16string_view changed = update_remote_rune_transition(sp.rune, c.tick_ms);
    if (!changed.empty()) set_magic(c, changed);
    if (sp.rune.terminal) {
        clear_remote_spell_orb(sp);
        r.spell_visual_status[kVisualStatus] = u"destroyed-terminal-equipment-state";
        clear_remote_charge_visuals(sp);
        // Without this the old cast message would remain and could still be read as a running cast
        // after the reset. The persistent light is not part of the reset.
        reset_cast_record(r.spell_cast_state);
        // Cleared here so that the reset runs once; cast_gate also refuses to float a rune while
        // it is set.
        sp.rune.terminal = false;
        set_magic(c, u"remote-spell-presentation-reset");
    }
    double* wait = c.appearance_wait_until_ms;
    // While the appearance settles the mesh may still be replaced, so nothing is built or
    // attached. The pass returns early, which also puts off the persistent light's expiry until
    // the wait is over.
    if (c.appearance_hold || (wait != nullptr && c.now_ms < *wait)) {
        for (int slot : {kVisualStatus, kChargeStatus, kAuraStatus}) r.spell_visual_status[slot] = u"waiting-for-appearance-stabilization";
        PersistentLight& p = sp.persistent;
        // Light and orb may stay through the wait if they hang on the current mesh; otherwise they
        // are removed and rebuilt once the wait is over.
        if ((live(p.orb) != nullptr || live(p.light) != nullptr) && (c.current_mesh() == nullptr || p.mesh != c.current_mesh())) {
            clear_remote_spell_visuals(sp, nullptr, nullptr, nullptr);
            set_magic(c, u"persistent-spell-waiting-for-current-mesh");
        }
        return;
    }
    if (wait != nullptr && *wait > 0.0) {
        *wait = 0.0;
        // Reported once per wait, since the time has just been set to 0; the idle test also needs
        // it to be 0.
        set_magic(c, u"stable-on-current-mesh");
    }
    // The words before the update, kept in buffers of the game thread that keep their memory (and
    // mostly hold the same words already: the last player's).
    thread_local std::u16string before[3];
    // Taken after the early return and before the updates, so the comparison below sees the
    // changes made by this pass's updates.
    set_text(before[0], r.spell_visual_status[kVisualStatus]);
    set_text(before[1], r.spell_visual_status[kPersistentStatus]);
    set_text(before[2], r.spell_visual_status[kFloatingStatus]);
    update_remote_rune_visual(r, c);
    if (c.cast_animation) c.cast_animation();
    update_remote_floating_rune(r, c);
    update_remote_persistent_light(r, c);
    // One line per change of a status word.
    static constexpr const char* kNames[3] = {"runeVisual", "persistent", "floating"};
    static constexpr int kSlots[3] = {kVisualStatus, kPersistentStatus, kFloatingStatus};
    // kNames, kSlots and before share one order; a new entry has to be added at the same place in
    // all three.
    for (int i = 0; i < 3; ++i) {
        const std::u16string& now = r.spell_visual_status[kSlots[i]];
        // Compared as bytes: the text comparison goes character by character.
        if ((now.size() == before[i].size() && std::memcmp(now.data(), before[i].data(), now.size() * sizeof(char16_t)) == 0) || !c.log)
            continue;
        std::string text;
        // The log takes narrow text: ASCII passes unchanged and any other UTF-16 unit becomes '?'.
        for (char16_t ch : now) text.push_back(ch < 0x80 ? static_cast<char>(ch) : '?');
        // One line a second per word and status, whichever player it is: a status that flaps every
        // tick, and a flood of new players each reporting its first status, are folded alike.
        write_folded(std::string("remote-spell:") + kNames[i] + "=" + text,
                     "magic: remote spell presentation player=" + std::to_string(r.player_id) + " " + kNames[i] + "=" + text,
                     [&c](const std::string& line) { c.log(line); });
    }
}

}  // namespace VekMP
