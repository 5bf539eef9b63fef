// The local character's bow and spells as the game plays them: the archery component's state
// machine ("m_CurrentArcheryState", the arrow in hand, the string alpha), the quiver's arrows,
// the spell slots with their runes and the cast timeline of the animation instance (movement
// action 12 while the spell charges, 13 while it leaves the hand), and the spell projectiles
// the game spawns, which fly a short way and end play where they hit.
#include "sim/content/local_ranged_magic.hpp"

#include <cmath>
#include <string>
#include <unordered_map>
#include <vector>

#include "sim/driver.hpp"
#include "sim/sim_world.hpp"

namespace VekSim {

namespace {

// Archery states of the game's archery component (the values the game writes).
enum : int32 { kNone = 0, kRelaxed = 2, kAimStart = 5, kNotched = 6, kNotchStart = 7, kRelease = 9, kRecovery = 14,
               // The numbers are not the play order: a shot runs 5, 7, 6, 15, 16, then 9 and 14
               // for a bow or 21 and 22 for a crossbow, and returns to 7.
               kDrawStart = 15, kDrawHold = 16, kCrossbowRelease = 21, kCrossbowRecovery = 22 };

// An actor in the air. It flies level, since only X and Y change, and is destroyed when its frame
// count runs out.
struct Flight {
    AActor* actor = nullptr;
    // Units per second; tick_flights divides by 60 for the step of one frame.
    double vx = 0, vy = 0;
    int frames = 0;
};

// The verbs write aiming and release; tick_ranged owns the rest and copies it to the game's fields
// each frame.
struct RangedPlay {
    bool aiming = false, release = false;
    int32 state = kNone;
    int frames = 0;  // frames left in the current state (0: held)
    // Runs from 0 to 1 during the draw, keeps its value through the release and drops to 0 when
    // the recovery begins.
    float alpha = 0;
    // The nocked arrow belongs to this struct until a release hands it to the flights or
    // drop_arrow destroys it.
    AActor* arrow = nullptr;
};

struct CastPlay {
    std::uint16_t spell = 0;
    int level = 0;
    int stage = 0;  // 0 idle, 1 charging, 2 launching
    // Counts down in stage 2; a charge has no time limit and waits for the verb.
    int frames = 0;
};

struct LocalRangedMagicPlay {
    RangedPlay ranged;
    CastPlay cast;
    std::vector<Flight> flights;
};

// Null until the first verb runs, because the tick functions are not given the world. Every spawn
// and destroy therefore checks it first.
SimWorld* g_world = nullptr;

// One entry per character, created idle on first access. Adding another character does not move
// existing entries, so references to them stay valid.
std::unordered_map<UObject*, LocalRangedMagicPlay>& local_ranged_magic_plays() {
    static std::unordered_map<UObject*, LocalRangedMagicPlay> map;
    return map;
}

UObject* local_ranged_magic_anim_of(UObject* pawn) {
    UObject* mesh = E::fields(pawn).get<UObject*>(u"Mesh");
    return mesh != nullptr ? E::fields(mesh).get<UObject*>(u"AnimScriptInstance") : nullptr;
}

const char16_t* rune_class_of(std::uint16_t spell) {
    switch (spell) {
    case 1: return u"/Script/Angelscript.ItAr_Rune_Light";
    case 2: return u"/Script/Angelscript.ItAr_Rune_FireBolt";
    case 5: return u"/Script/Angelscript.ItAr_Rune_FireBall";
    case 7: return u"/Script/Angelscript.ItAr_Rune_IceBolt";
    default: return nullptr;
    }
}

// The class of the projectile the game spawns for a spell at a charge level.
const char16_t* projectile_class_of(std::uint16_t spell, int level) {
    // Spell 1 has a rune but no projectile: launch returns on the null class, and the cast still
    // plays its timeline to the end.
    switch (spell) {
    case 2: return u"/Game/Spells/BP_FireBolt.BP_FireBolt_C";
    case 7: return u"/Game/Spells/BP_IceBolt.BP_IceBolt_C";
    case 5:
        switch (level) {
        case 3: return u"/Game/Spells/BP_FireBall_Lvl3.BP_FireBall_Lvl3_C";
        case 2: return u"/Game/Spells/BP_FireBall_Lvl2.BP_FireBall_Lvl2_C";
        // Level 1 and any unexpected level share this class.
        default: return u"/Game/Spells/BP_FireBall_Lvl1.BP_FireBall_Lvl1_C";
        }
    default: return nullptr;
    }
}

UObject* archery_component(UObject* pawn) {
    UObject* anim = local_ranged_magic_anim_of(pawn);
    return anim != nullptr ? E::fields(anim).get<UObject*>(u"m_ArcheryComponent") : nullptr;
}

E::FVector location_of(UObject* actor) {
    UObject* root = root_component(actor);
    return root != nullptr ? E::fields(root).get_vector(u"RelativeLocation") : E::FVector{};
}
// Rotations are stored as pitch, yaw, roll, so Y is the yaw, in degrees.
double yaw_of(UObject* actor) {
    UObject* root = root_component(actor);
    return root != nullptr ? E::fields(root).get_vector(u"RelativeRotation").Y : 0.0;
}

// Where the hand holds a nocked arrow: in front of the chest, a little to the right.
E::FVector hand_point(UObject* pawn) {
    const E::FVector at = location_of(pawn);
    const double yaw = yaw_of(pawn) * M_PI / 180.0;
    // The offset of 30 forward and 12 right is turned by the yaw: at yaw 0 it adds (30, 12), at
    // yaw 90 it adds (-12, 30). The height of 60 does not depend on the yaw.
    return {at.X + 30 * std::cos(yaw) - 12 * std::sin(yaw), at.Y + 30 * std::sin(yaw) + 12 * std::cos(yaw), at.Z + 60};
}

void set_movement_action(UObject* pawn, uint8 action) {
    UObject* anim = local_ranged_magic_anim_of(pawn);
    if (anim == nullptr) return;
    // The action is kept in two places, the animation instance and its locomotion module, and both
    // must agree.
    E::fields(anim).set<uint8>(u"m_MovementAction", action);
    if (UObject* locomotion = E::fields(anim).get<UObject*>(u"m_DataModule_Locomotion"))
        E::fields(locomotion).set<uint8>(u"m_MovementAction", action);
}

// Speed is in units per second and frames is the life of the flight: 1500 over 30 frames covers
// 1500 / 60 * 30 = 750 units.
void launch(LocalRangedMagicPlay& play, UObject* pawn, const char16_t* cls, double speed, int frames) {
    if (g_world == nullptr || cls == nullptr) return;
    const E::FVector from = hand_point(pawn);
    const double yaw = yaw_of(pawn);
    AActor* actor = g_world->spawn_actor(find_class(cls), from, {0, yaw, 0});
    play.flights.push_back({actor, speed * std::cos(yaw * M_PI / 180.0), speed * std::sin(yaw * M_PI / 180.0), frames});
}

// Clears both references to the arrow along with it, so neither the play nor the component points
// at a destroyed actor.
void drop_arrow(RangedPlay& r, UObject* component) {
    if (r.arrow != nullptr && g_world != nullptr) g_world->destroy_actor(r.arrow);
    r.arrow = nullptr;
    if (component != nullptr) E::fields(component).set<UObject*>(u"m_ArrowInHand", nullptr);
}

void enter(RangedPlay& r, int32 state, int frames) {
    r.state = state;
    r.frames = frames;
}

// One frame of the archery state machine.
void tick_ranged(LocalRangedMagicPlay& play, UObject* pawn) {
    RangedPlay& r = play.ranged;
    UObject* anim = local_ranged_magic_anim_of(pawn);
    UObject* component = archery_component(pawn);
    if (anim == nullptr || component == nullptr) return;
    auto a = E::fields(anim);
    const bool crossbow = a.get<bool>(u"m_IsUsingCrossBow");
    UObject* config = a.get<UObject*>(u"m_CurrentAnimConfig");
    // A find result of 0 means the name starts with the prefix; a match further inside the name
    // does not count.
    const bool ranged_in_hand =
        config != nullptr && (config->GetName().find(u"AnimConfig_Bow") == 0 || config->GetName().find(u"AnimConfig_Crossbow") == 0);
    UObject* combat = a.get<UObject*>(u"m_DataModule_Combat");
    // Cleared at the start of each frame, so the flag stays true for just the one frame in which a
    // shot is loosed.
    a.set<bool>(u"m_IsFiring", false);
    if (!ranged_in_hand) {
        if (r.state != kNone) drop_arrow(r, component);
        // The reset also forgets aiming and release, so after switching back to a ranged weapon
        // "aim 1" must be given again.
        r = RangedPlay{};
        a.set<bool>(u"m_IsAiming", false);
    } else if (!r.aiming) {
        // The state test limits the drop to the frame in which the bow is lowered; afterwards the
        // state is already relaxed.
        if (r.state != kRelaxed) drop_arrow(r, component);
        enter(r, kRelaxed, 0);
        r.alpha = 0;
    } else {
        // The countdown below already runs in this frame. Counting it as frame 1, notching starts
        // on frame 10, the arrow is notched on 20, the draw starts on 28 and is held from 58.
        if (r.state == kRelaxed || r.state == kNone) enter(r, kAimStart, 10);
        // A release given before the draw stays pending and fires on the first frame after the
        // draw has started.
        if (r.release && (r.state == kDrawStart || r.state == kDrawHold)) {
            r.release = false;
            enter(r, crossbow ? kCrossbowRelease : kRelease, 6);
            a.set<bool>(u"m_IsFiring", true);
            if (r.arrow != nullptr) {
                const double yaw = yaw_of(pawn) * M_PI / 180.0;
                // The same actor goes from the hand to the flights, covering 3000 / 60 * 20 = 1000
                // units. Clearing r.arrow afterwards keeps drop_arrow from destroying it in
                // mid-air.
                play.flights.push_back({r.arrow, 3000 * std::cos(yaw), 3000 * std::sin(yaw), 20});
                r.arrow = nullptr;
                E::fields(component).set<UObject*>(u"m_ArrowInHand", nullptr);
            }
            // The quiver pays at the release, not at the notch, so an arrow dropped by lowering
            // the bow costs nothing.
            auto& arrows = E::fields(pawn).ref<int32>(u"m_QuiverArrows");
            if (arrows > 0) --arrows;
        } else if (r.frames > 0 && --r.frames == 0) {
            // Reached in the frame the count hits zero. Held states have a count of 0 and do not
            // get here.
            switch (r.state) {
            case kAimStart: enter(r, kNotchStart, 10); break;
            case kNotchStart: enter(r, kNotched, 8); break;
            case kNotched: enter(r, kDrawStart, 30); break;
            case kDrawStart: enter(r, kDrawHold, 0); break;
            case kRelease: enter(r, kRecovery, 20); break;
            case kCrossbowRelease: enter(r, kCrossbowRecovery, 20); break;
            default: enter(r, kNotchStart, 10); break;  // after the recovery, the next arrow
            }
            // Runs on the frame that enters the notch start. With an empty quiver no arrow
            // appears, but the states go on as usual.
            if (r.state == kNotchStart && r.arrow == nullptr && g_world != nullptr && E::fields(pawn).get<int32>(u"m_QuiverArrows") > 0) {
                r.arrow = g_world->spawn_actor(find_class(u"/Script/Vek.Arrow"), hand_point(pawn), {0, yaw_of(pawn), 0});
                E::fields(component).set<UObject*>(u"m_ArrowInHand", r.arrow);
            }
            if (r.state == kRecovery || r.state == kCrossbowRecovery) r.alpha = 0;
        }
        // The frame that enters the draw counts too, so its 30 frames add 30 * 1/30 and reach 1
        // just before the hold. The min absorbs rounding.
        if (r.state == kDrawStart) r.alpha = std::min(1.0f, r.alpha + 1.0f / 30.0f);
        // A nocked arrow is not attached to the character, so it is moved to the hand point each
        // frame.
        if (r.arrow != nullptr) {
            if (UObject* root = root_component(r.arrow)) E::fields(root).set_vector(u"RelativeLocation", hand_point(pawn));
        }
    }
    a.set<float>(u"m_DrawingStringAlpha", r.alpha);
    a.set<bool>(u"m_IsAiming", ranged_in_hand && r.aiming);
    E::fields(component).set<int32>(u"m_CurrentArcheryState", r.state);
    // 0 without a ranged weapon in hand, 1 with one lowered, 2 while aiming.
    if (combat != nullptr) E::fields(combat).set<uint8>(u"m_CurrentRangedState", !ranged_in_hand ? 0 : r.aiming ? 2 : 1);
}

void tick_cast(LocalRangedMagicPlay& play, UObject* pawn) {
    CastPlay& c = play.cast;
    if (c.stage == 2 && c.frames > 0) {
        --c.frames;
        // The count starts at 12, so the projectile leaves on the third frame and the remaining
        // nine finish the gesture.
        if (c.frames == 9) launch(play, pawn, projectile_class_of(c.spell, c.level), 1500, 30);
        if (c.frames == 0) {
            c.stage = 0;
            set_movement_action(pawn, 0);
        }
    }
}

void tick_flights(LocalRangedMagicPlay& play) {
    for (auto it = play.flights.begin(); it != play.flights.end();) {
        UObject* root = root_component(it->actor);
        if (root != nullptr) {
            E::FVector at = E::fields(root).get_vector(u"RelativeLocation");
            E::fields(root).set_vector(u"RelativeLocation", {at.X + it->vx / 60.0, at.Y + it->vy / 60.0, at.Z});
        }
        // The last step is taken before the actor is removed. The end comes from the count alone,
        // with no collision test; erase returns the next flight, so the iterator is not advanced
        // here.
        if (--it->frames <= 0) {
            if (g_world != nullptr) g_world->destroy_actor(it->actor);  // it hit the level
            it = play.flights.erase(it);
        } else {
            ++it;
        }
    }
}

// Finds the first slot whose rune is exactly of the spell's class and, as a side effect, makes it
// the active slot that "loadout" reads. If none matches, the active slot stays as it was.
UObject* rune_item(UObject* pawn, std::uint16_t spell) {
    const char16_t* path = rune_class_of(spell);
    if (path == nullptr) return nullptr;
    auto& slots = E::fields(pawn).ref<FScriptArray>(u"m_SpellSlots");
    for (int32 i = 0; i < slots.Num(); ++i) {
        UObject* rune = static_cast<UObject**>(slots.GetData())[i];
        if (rune != nullptr && rune->GetClassPrivate() == find_class(path)) {
            E::fields(pawn).set<int32>(u"m_ActiveSpellSlot", i);
            return rune;
        }
    }
    return nullptr;
}

}  // namespace

void register_ranged_magic_content() {
    // Entries are keyed by object address, so old ones must go before a new character could be
    // given the same address.
    local_ranged_magic_plays().clear();
    UClass* component = find_class(u"/Script/Engine.ActorComponent");
    // Must be finished before the bow and crossbow classes below, which derive from it.
    UClass* archery = E::ClassBuilder(u"/Script/Vek.ArcheryComponent", component)
                          .add(E::Prop::Int(u"m_CurrentArcheryState"))
                          .add(E::Prop::Object(u"m_ArrowInHand", nullptr))
                          .finish();
    E::ClassBuilder(u"/Script/Vek.BowComponent", archery).finish();
    E::ClassBuilder(u"/Script/Vek.CrossbowComponent", archery).finish();
    UClass* actor = find_class(u"/Script/Engine.Actor");
    // Arrows and spell projectiles are placed by a scene root.
    const auto with_root = [](UObject* self) {
        // The class default object is a template that is not placed in the world, so it gets no
        // root.
        if (self->HasAnyFlags(RF_ClassDefaultObject)) return;
        E::fields(self).set<UObject*>(u"RootComponent", create_component(self, find_class(u"/Script/Engine.SceneComponent"), u"DefaultSceneRoot"));
    };
    E::ClassBuilder(u"/Script/Vek.Arrow", actor).construct(with_root).finish();
    // These paths must match projectile_class_of, which launch uses to look the classes up by
    // name.
    for (const char16_t* path : {u"/Game/Spells/BP_FireBolt.BP_FireBolt_C", u"/Game/Spells/BP_IceBolt.BP_IceBolt_C",
                                 u"/Game/Spells/BP_FireBall_Lvl1.BP_FireBall_Lvl1_C", u"/Game/Spells/BP_FireBall_Lvl2.BP_FireBall_Lvl2_C",
                                 u"/Game/Spells/BP_FireBall_Lvl3.BP_FireBall_Lvl3_C"}) {
        E::ClassBuilder(path, actor).construct(with_root).finish();
    }
    UClass* definition = find_class(u"/Script/Vek.ItemDefinition");
    // Each number here needs a path in rune_class_of, and build_ranged_magic_parts relies on the
    // same four.
    for (std::uint16_t spell : {1, 2, 5, 7}) E::ClassBuilder(rune_class_of(spell), definition).finish();
}

void build_ranged_magic_parts(UObject* pawn) {
    UObject* bow = create_component(pawn, find_class(u"/Script/Vek.BowComponent"), u"BowComponent");
    UObject* anim = local_ranged_magic_anim_of(pawn);
    // tick_ranged finds the component through this field and does nothing while it is null.
    if (anim != nullptr) E::fields(anim).set<UObject*>(u"m_ArcheryComponent", bow);
    E::fields(pawn).set<int32>(u"m_QuiverArrows", 20);
    auto& slots = E::fields(pawn).ref<FScriptArray>(u"m_SpellSlots");
    // The order sets the slot numbers: spell 5 is in slot 0, 2 in slot 1, 7 in slot 2 and 1 in
    // slot 3 when the array starts empty.
    for (std::uint16_t spell : {5, 2, 7, 1}) {
        const int32 at = slots.Add(1, sizeof(UObject*));
        // The data pointer is read after each Add, since growing the array may move its storage.
        static_cast<UObject**>(slots.GetData())[at] = NewObject(pawn, find_class(rune_class_of(spell)));
    }
}

// Time is counted in calls, not by the delta, at 60 frames a second. Flights come last, so an
// arrow or projectile launched in this frame already makes its first step.
void tick_ranged_magic(UObject* pawn, float) {
    LocalRangedMagicPlay& play = local_ranged_magic_plays()[pawn];
    tick_ranged(play, pawn);
    tick_cast(play, pawn);
    tick_flights(play);
}

void register_ranged_magic_verbs() {
    // Wraps a verb so that it stores the world for the ticks and then runs only for a player
    // character with an animation instance; otherwise the verb does nothing.
    auto on_pawn = [](std::function<void(UObject* pawn, LocalRangedMagicPlay& play, const std::vector<double>& a)> fn) {
        return [fn](SimWorld& world, const std::vector<double>& a) {
            g_world = &world;
            AActor* pawn = world.pawn();
            if (pawn != nullptr && local_ranged_magic_anim_of(pawn) != nullptr && pawn->IsA(find_class(u"/Script/Vek.ThalozPlayerCharacter")))
                fn(pawn, local_ranged_magic_plays()[pawn], a);
        };
    };
    // aim 1|0: raise or lower the drawn bow; release: loose the nocked arrow once drawing.
    register_driver_verb("aim", 1, on_pawn([](UObject*, LocalRangedMagicPlay& play, const std::vector<double>& a) {
                             play.ranged.aiming = a[0] != 0;
                             // Lowering the bow cancels a pending release, which would otherwise
                             // fire during the next draw.
                             if (!play.ranged.aiming) play.ranged.release = false;
                         }));
    // Just sets the request; tick_ranged carries it out once the state allows it.
    register_driver_verb("release", 0, on_pawn([](UObject*, LocalRangedMagicPlay& play, const std::vector<double>&) { play.ranged.release = true; }));
    // cast SPELL LEVEL: the rune of the spell in hand, charging towards LEVEL (1-3) until
    // "cast SPELL 0" lets it go.
    register_driver_verb("cast", 2, on_pawn([](UObject* pawn, LocalRangedMagicPlay& play, const std::vector<double>& a) {
                             const auto spell = static_cast<std::uint16_t>(a[0]);
                             const int level = static_cast<int>(a[1]);
                             CastPlay& c = play.cast;
                             if (level > 0) {
                                 UObject* rune = rune_item(pawn, spell);
                                 if (rune == nullptr) return;
                                 present_item_in_hand(pawn, rune);
                                 // Starting again replaces a cast in progress, whether charging or
                                 // launching. The level is capped, so 5 becomes 3.
                                 c = CastPlay{spell, std::min(level, 3), 1, 0};
                                 set_movement_action(pawn, 12);
                             } else if (c.stage == 1) {
                                 // The spell and level stored at the charge are the ones launched;
                                 // the SPELL given with level 0 is not looked at.
                                 c.stage = 2;
                                 c.frames = 12;
                                 set_movement_action(pawn, 13);
                             }
                         }));
    // loadout: the game refreshes the spell loadout (the active slot's rune shown afresh).
    register_driver_verb("loadout", 0, on_pawn([](UObject* pawn, LocalRangedMagicPlay&, const std::vector<double>&) {
                             auto& slots = E::fields(pawn).ref<FScriptArray>(u"m_SpellSlots");
                             const int32 at = E::fields(pawn).get<int32>(u"m_ActiveSpellSlot");
                             // The range check covers a slot index that does not fit the array;
                             // nothing is shown then.
                             if (at >= 0 && at < slots.Num()) present_item_in_hand(pawn, static_cast<UObject**>(slots.GetData())[at]);
                         }));
}

}  // namespace VekSim
