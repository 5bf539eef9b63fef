// The world sweeps and the classifier that decides what the policy does with each object.
#include <algorithm>
#include <string>
#include <vector>

#include "mod/engine/engine_objects.hpp"
#include "mod/world/policy/policy_reflection.hpp"
#include "mod/world/world_policy.hpp"
#include "modhost/unreal.hpp"

namespace VekMP {

using namespace Policy;
using namespace RC::Unreal;

namespace {

// Classes of the game's doors, levers, winches and puzzles (lower-case class paths).
constexpr const char16_t* kMechanismClasses[] = {
    u"/game/animlibrary/humanoid/man/actions/door/orc_town_inner_door/orc_town_inner_door.orc_town_inner_door_c",
    u"/game/animlibrary/humanoid/man/actions/door/stronghold_secret_door/secretdoor.secretdoor_c",
    u"/game/animlibrary/humanoid/man/actions/door/stronghold_secret_door/secretdoor_button.secretdoor_button_c",
    u"/game/animlibrary/humanoid/man/actions/levers/orcdoor/orc_door_bp.orc_door_bp_c",
    u"/game/animlibrary/humanoid/man/actions/levers/statuepuzzle/cryptex_info.cryptex_info_c",
    u"/game/blueprints/puzzleprototypes/puzzle_03/bp_lost_winch.bp_lost_winch_c",
    u"/game/blueprints/puzzleprototypes/puzzle_03/bp_winch.bp_winch_c",
    u"/game/blueprints/puzzleprototypes/puzzle_03/bp_winch_enabler.bp_winch_enabler_c",
    u"/game/blueprints/puzzleprototypes/puzzle_05/bp_lever.bp_lever_c",
    u"/game/blueprints/puzzleprototypes/puzzle_05/bp_winch_blood.bp_winch_blood_c",
    u"/game/blueprints/puzzleprototypes/puzzle_06/bp_door_puzzle.bp_door_puzzle_c",
    u"/game/blueprints/puzzleprototypes/puzzle_08/bp_lava_door_winch_simple.bp_lava_door_winch_simple_c",
    u"/game/blueprints/puzzleprototypes/puzzle_08/bp_lava_lever.bp_lava_lever_c",
    u"/game/blueprints/puzzleprototypes/puzzle_09/bp_demon_lever.bp_demon_lever_c",
    u"/game/blueprints/puzzles/icegolemdoor/bp_icegolemdoor_v2.bp_icegolemdoor_v2_c",
    u"/game/blueprints/puzzles/xardastower/bp_xardastowerdoor.bp_xardastowerdoor_c",
    u"/game/interactiveobjects/arrowswitch/puzzle_arrowswitch.puzzle_arrowswitch_c",
    u"/game/interactiveobjects/doors/abandoned_mine_door.abandoned_mine_door_c",
    u"/game/interactiveobjects/doors/column_egg.column_egg_c",
    u"/game/interactiveobjects/doors/fencedoor.fencedoor_c",
    u"/game/interactiveobjects/doors/fencedoor_abandoned.fencedoor_abandoned_c",
    u"/game/interactiveobjects/doors/first_zone_door.first_zone_door_c",
    u"/game/interactiveobjects/doors/focusstone_door.focusstone_door_c",
    u"/game/interactiveobjects/doors/folding_screen_door.folding_screen_door_c",
    u"/game/interactiveobjects/doors/goblin_cave_door.goblin_cave_door_c",
    u"/game/interactiveobjects/doors/ground_door.ground_door_c",
    u"/game/interactiveobjects/doors/io_merchant_door.io_merchant_door_c",
    u"/game/interactiveobjects/doors/io_mf_room_door.io_mf_room_door_c",
    u"/game/interactiveobjects/doors/io_nc_mages_door.io_nc_mages_door_c",
    u"/game/interactiveobjects/doors/io_oc_room_door.io_oc_room_door_c",
    u"/game/interactiveobjects/doors/io_oc_room_door_test.io_oc_room_door_test_c",
    u"/game/interactiveobjects/doors/io_prison_door.io_prison_door_c",
    u"/game/interactiveobjects/doors/io_prison_door_02.io_prison_door_02_c",
    u"/game/interactiveobjects/doors/io_xt_door.io_xt_door_c",
    u"/game/interactiveobjects/doors/maindoor_fencedoor.maindoor_fencedoor_c",
    u"/game/interactiveobjects/doors/mountainfortress_secretdoor.mountainfortress_secretdoor_c",
    u"/game/interactiveobjects/doors/orc_puzzle_door.orc_puzzle_door_c",
    u"/game/interactiveobjects/doors/orctownsecretdoor.orctownsecretdoor_c",
    u"/game/interactiveobjects/doors/pushbell.pushbell_c",
    u"/game/interactiveobjects/doors/secret_cellar_wall.secret_cellar_wall_c",
    u"/game/interactiveobjects/doors/secretdoor_wall.secretdoor_wall_c",
    u"/game/interactiveobjects/doors/st_generic_door_missingwinch.st_generic_door_missingwinch_c",
    u"/game/interactiveobjects/doors/stonehenge_entrance_door.stonehenge_entrance_door_c",
    u"/game/interactiveobjects/doors/trollcanyon_door.trollcanyon_door_c",
    u"/game/interactiveobjects/interactive_lever_bookshelf.interactive_lever_bookshelf_c",
    u"/game/interactiveobjects/interactive_lever_ground_waterpuzzle.interactive_lever_ground_waterpuzzle_c",
    u"/game/interactiveobjects/interactive_lever_orclever.interactive_lever_orclever_c",
    u"/game/interactiveobjects/interactive_lever_putorclever.interactive_lever_putorclever_c",
    u"/game/interactiveobjects/interactive_lever_wal.interactive_lever_wal_c",
    u"/game/interactiveobjects/interactive_lever_wallsecretdoor.interactive_lever_wallsecretdoor_c",
    u"/game/interactiveobjects/interactive_winch.interactive_winch_c",
    u"/game/interactiveobjects/interactive_winch_cryptex.interactive_winch_cryptex_c",
    u"/game/interactiveobjects/interactive_winch_orcmachine.interactive_winch_orcmachine_c",
    u"/game/interactiveobjects/interactive_winch_puzzle.interactive_winch_puzzle_c",
    u"/game/interactiveobjects/maindoor_abandoned_mine_door_puzzle.maindoor_abandoned_mine_door_puzzle_c",
    u"/game/interactiveobjects/maindoor_ancient_monastery_door.maindoor_ancient_monastery_door_c",
    u"/game/interactiveobjects/maindoor_castle_oldcamp.maindoor_castle_oldcamp_c",
    u"/game/interactiveobjects/maindoor_doublegate_door.maindoor_doublegate_door_c",
    u"/game/interactiveobjects/maindoor_entrance_freemine.maindoor_entrance_freemine_c",
    u"/game/interactiveobjects/maindoor_entrance_oldcamp.maindoor_entrance_oldcamp_c",
    u"/game/interactiveobjects/maindoor_newcamp.maindoor_newcamp_c",
    u"/game/interactiveobjects/maindoor_ore_mountain.maindoor_ore_mountain_c",
    u"/game/interactiveobjects/maindoor_southgate_oldcamp.maindoor_southgate_oldcamp_c",
    u"/game/interactiveobjects/stronghold_entrance_door.stronghold_entrance_door_c",
    u"/game/interactiveobjects/puzzles/bp_demon_lord_door_manager.bp_demon_lord_door_manager_c",
    u"/game/interactiveobjects/puzzles/bp_ruushk_door_manager.bp_ruushk_door_manager_c",
    u"/game/interactiveobjects/puzzles/puzzle_orc_graveyard_entrance_pulley_l.puzzle_orc_graveyard_entrance_pulley_l_c",
    u"/game/interactiveobjects/puzzles/puzzle_orc_graveyard_entrance_pulley_r.puzzle_orc_graveyard_entrance_pulley_r_c",
    u"/game/interactiveobjects/puzzles/puzzle_orc_graveyard_entrance_skull_jaw.puzzle_orc_graveyard_entrance_skull_jaw_c",
    u"/game/interactiveobjects/puzzles/sunken/sunken_door_01.sunken_door_01_c",
    u"/game/interactiveobjects/puzzles/sunken/sunken_door_02.sunken_door_02_c",
    u"/game/interactiveobjects/puzzles/sunken/sunkentower_door_02_altar.sunkentower_door_02_altar_c",
    u"/game/interactiveobjects/puzzles/tower/bp_walldooractivation.bp_walldooractivation_c",
    u"/game/interactiveobjects/stonehenge_door/puzzle_stonehenge_arrowbutton.puzzle_stonehenge_arrowbutton_c",
    u"/game/interactiveobjects/stonehenge_door/stonehenge_door.stonehenge_door_c",
};
// Adding or removing a path stops the build until this number is changed with it.
static_assert(std::size(kMechanismClasses) == 75);

// Sorted on first use, because class_verdict looks paths up by binary search, which needs
// ascending order; the array above may therefore be in any order. The views point at string
// literals and the vector is never freed, so the result stays valid until the process ends.
const std::vector<std::u16string_view>& mechanism_table() {
    static const auto* table = [] {
        auto* rows = new std::vector<std::u16string_view>(std::begin(kMechanismClasses), std::end(kMechanismClasses));
        std::sort(rows->begin(), rows->end());
        return rows;
    }();
    return *table;
}

// Letter case must match exactly here, unlike in contains_lower.
bool policy_sweep_contains(std::u16string_view text, std::u16string_view part) { return text.find(part) != std::u16string_view::npos; }

// Only A to Z are changed; other characters, accented letters included, pass through as they are.
char16_t ascii_lower(char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c + (u'a' - u'A')) : c; }

// A part given in lower case found in the text, ignoring the letter case of the text.
bool contains_lower(std::u16string_view text, std::u16string_view part) {
    if (part.size() > text.size()) return false;
    // The last start tried is text.size() - part.size(), which keeps text[at + i] in range. An
    // empty part is found at once.
    for (std::size_t at = 0; at + part.size() <= text.size(); ++at) {
        std::size_t i = 0;
        while (i < part.size() && ascii_lower(text[at + i]) == part[i]) ++i;
        if (i == part.size()) return true;
    }
    return false;
}

// A word of a path (letters and digits only) equal to a word given in lower case.
bool word_is(std::u16string_view word, std::u16string_view lower_word) {
    // Equal length makes this a whole-word test: "bedrock" is not "bed". It also keeps the index
    // below within both views.
    if (word.size() != lower_word.size()) return false;
    for (std::size_t i = 0; i < word.size(); ++i) {
        if (ascii_lower(word[i]) != lower_word[i]) return false;
    }
    return true;
}

// The words of an object path: runs of letters or of digits, split also where a lower-case letter
// meets a capital ("TorchHolder" is torch, holder); each handed to the visitor in order, compared
// without letter case.
template <class Visit>
void for_each_path_word(std::u16string_view path, Visit&& visit) {
    std::size_t start = 0, length = 0;
    // Hands over the open word, if there is one, and closes it. Several separators in a row
    // therefore never produce an empty word.
    auto flush = [&] {
        if (length != 0) visit(path.substr(start, length));
        length = 0;
    };
    char16_t previous = 0;
    for (std::size_t i = 0; i < path.size(); ++i) {
        const char16_t c = path[i];
        const bool upper = c >= u'A' && c <= u'Z';
        const bool letter = upper || (c >= u'a' && c <= u'z');
        const bool digit = c >= u'0' && c <= u'9';
        if (!letter && !digit) {
            flush();
        } else {
            const bool prev_lower = previous >= u'a' && previous <= u'z';
            const bool prev_digit = previous >= u'0' && previous <= u'9';
            // "BP_Bed02Old" gives BP, Bed, 02, Old: the underscore, the change to digits and the
            // change back to letters each end a word. A run of capitals is not split, so "NPCBed"
            // stays one word and does not count as bed.
            if ((upper && prev_lower) || (digit != prev_digit && length != 0)) flush();
            if (length == 0) start = i;
            ++length;
        }
        previous = (letter || digit) ? c : 0;
    }
    // The last word has no separator after it to close it.
    flush();
}

bool any_word_is(std::u16string_view word, std::initializer_list<std::u16string_view> wanted) {
    for (auto want : wanted) {
        if (word_is(word, want)) return true;
    }
    return false;
}

// The usable kinds a path's words name, in one walk over them.
struct PathWordMarks {
    // The marks are independent and one path can set several; usable_world_object_kind decides
    // which of them wins.
    bool not_usable = false, ladder = false, fire = false, torch = false, bed = false, usable = false;
};

// Remembers the word before the current one, so that names written as two words are recognised as
// well. The words are views into the given path, which must outlive the call.
PathWordMarks path_word_marks(std::u16string_view path) {
    PathWordMarks marks;
    std::u16string_view previous;
    for_each_path_word(path, [&](std::u16string_view w) {
        if (any_word_is(w, {u"chest", u"chests", u"container", u"containers", u"loot", u"corpse", u"corpses"})) marks.not_usable = true;
        if (any_word_is(w, {u"ladder", u"climbable"})) marks.ladder = true;
        // "Campfire" is one word, while "CampFire" and "camp_fire" arrive as camp followed by
        // fire; the three forms give the same mark. The pair must be adjacent and in this order.
        if (any_word_is(w, {u"campfire", u"fireplace"}) || (word_is(previous, u"camp") && word_is(w, u"fire")) ||
            (word_is(previous, u"fire") && word_is(w, u"place")))
            marks.fire = true;
        if (word_is(w, u"torch")) marks.torch = true;
        if (any_word_is(w, {u"bed", u"sleep"})) marks.bed = true;
        if (any_word_is(w, {u"usable", u"use", u"interact", u"interactive", u"interaction", u"interactable"})) marks.usable = true;
        previous = w;
    });
    return marks;
}

// The full name of an object, built once and shared by the name tests of one classification.
struct FullName {
    const UObject* object;
    std::u16string text;
    // A separate flag is used because an empty text could also be the result of a finished build.
    bool built = false;
    // The view points into this struct's own text, so it must not be used after the struct is
    // gone.
    std::u16string_view get() {
        if (!built) {
            text = object_full_name(object);
            built = true;
        }
        return text;
    }
};

}  // namespace

// The category number is the index into the table, so the order of the names has to follow the
// numbering of the categories. A number past the end gives "unknown".
const char* policy_category_name(std::uint8_t category) {
    static constexpr const char* kNames[] = {"spawn-request", "world-point", "quest",     "quest-subsystem",     "npc-state",
                                             "npc-visual",    "world-item",  "container", "ambient-item-spawner"};
    return category < std::size(kNames) ? kNames[category] : "unknown";
}

namespace {
// Object-array slots examined per tick; the objects kept are classified at the rate of the
// deferred BeginPlay inspection (the larger of 64 and 8 x the actor budget per tick).
constexpr std::int32_t kSweepSlotsPerTick = 256;
}  // namespace

// Runs one slice of a sweep per call and returns true only on the call that finishes it. The first
// phase walks the object array and holds what belongs to the current world; the second classifies
// the held objects. Progress lives in the sweep member between calls. At 256 slots a call, an
// array of 100,000 slots takes 391 calls to walk, and the last of these already begins to
// classify.
bool MultiplayerWorldPolicy::sweep_current_world(bool reconciliation) {
    if (!sweep.active) {
        resolve_policy_classes();
        ++counts[kScans];
        if (reconciliation) ++counts[kReconciliationScans];
        // Begins again with each sweep, while the first-sight counts are left to go on adding up.
        spawn_state_latest = {};
        sweep = SweepProgress{};
        sweep.active = true;
        sweep.reconciliation = reconciliation;
        sweep.started_at = now();
        sweep.kept.reserve(8192);
    }

    if (!sweep.walked) {
        // Save holders, game modes and world settings are taken as they are found, so that the
        // save guard holds before anything is classified.
        const bool guarding = !dry_run() && !save_guard_applied;
        const bool suppressing = settings.ai_spawn_suppression && is_live_object(classes[kWorldSettings]);
        try {
            // Read again for every slice, since the array can grow between calls.
            const std::int32_t total = FUObjectArray::GetObjectArrayNum();
            const std::int32_t end = std::min(total, sweep.next_index + kSweepSlotsPerTick);
            for (; sweep.next_index < end; ++sweep.next_index) {
                ObjectSlot slot = read_object_slot(sweep.next_index);
                if (!slot.valid || !is_live_instance(slot.object) || !is_in_current_world(slot.object)) continue;
                // Classification may come many ticks later, when the object may be gone. A held
                // reference is kept so that it can be checked again at that time.
                sweep.kept.push_back(hold_object(slot.object));
                ++counts[kObjectsScanned];
                if (guarding) {
                    if (is_class(slot.object, kPersistentDataSubsystem)) {
                        remember_world_object_ref(save_holders, slot.object);
                    } else if (is_class(slot.object, kCooperativeGameMode)) {
                        remember_world_object_ref(game_modes, slot.object);
                    }
                }
                if (suppressing && is_class(slot.object, kWorldSettings)) {
                    remember_world_object_ref(world_settings, slot.object);
                    suppress_ai_spawn_sources(slot.object);
                }
            }
            if (sweep.next_index >= total) sweep.walked = true;
        } catch (...) {
            // The walk counts as finished after an exception. Otherwise the next call would resume
            // at the very slot that threw. What was kept up to then is still classified.
            append_policy_audit_line("initial UObject sweep threw an exception");
            sweep.walked = true;
        }
        if (!sweep.walked) return false;
        // Reached once per sweep, on the call that ends the walk. It has to precede
        // classification, because NPC states are flagged as removed only while the guard holds.
        if (guarding) save_guard_applied = apply_save_guard();
    }

    // An actor budget of 20 gives 160 objects per call; a budget of 4 would give 32 and is raised
    // to 64.
    const std::size_t budget = std::max<std::size_t>(64, 8 * settings.actor_budget);
    const std::size_t end = std::min(sweep.kept.size(), sweep.classified + budget);
    for (; sweep.classified < end; ++sweep.classified) {
        // An object that no longer resolves is passed over but still uses up a place in the
        // budget.
        if (UObject* object = resolve_held(sweep.kept[sweep.classified])) classify_world_object(object, false);
    }
    if (sweep.classified < sweep.kept.size()) return false;

    // The sweep is of the kind it started as, whoever drives its later slices.
    last_sweep_duration_ms = now() - sweep.started_at;
    if (!sweep.reconciliation) initial_sweep_duration_ms = last_sweep_duration_ms;
    // Clears the active flag, so the next call begins a new sweep, and drops the held references.
    // The start time goes with it, which is why the duration is taken first.
    sweep = SweepProgress{};
    report_dirty = true;
    return true;
}

// Can be called repeatedly: it returns early until the sweep reports completion, and only then
// sets the flags and the timers that follow from it.
void MultiplayerWorldPolicy::run_initial_sweep() {
    if (!sweep_current_world(false)) return;
    // A dry run sets the flag without writing to any object. Otherwise a guard that did not take
    // hold after the walk gets another attempt, now with the save holders that classification has
    // added.
    save_guard_applied = save_guard_applied || dry_run() || apply_save_guard();
    last_save_guard_at = now();
    if (!dry_run() && save_guard_applied) quarantine_pending_actor_actions();
    initial_sweep_complete = true;
    // The delay counts from the end of the sweep, not from its start.
    npc_state_destroy_at = last_save_guard_at + settings.npc_state_destroy_delay_ms;
    reconciliation_sweep_index = 0;
    next_reconciliation_sweep_ms = last_save_guard_at + 1000;
    report_dirty = true;
    // The sweep counts as complete even if the guard failed; the line then says BLOCKED.
    append_policy_audit_line("initial sweep complete durationMs=" +
                             std::to_string(static_cast<std::int64_t>(initial_sweep_duration_ms)) +
                             " saveGuard=" + (save_guard_applied ? "applied" : "BLOCKED") +
                             " pendingActions=" + std::to_string(priority_queue.size() + actor_queue.size()));
}

// Drives the sweep slice by slice and sets the next time only when a pass ends. The gaps widen: a
// first pass that ends at 10000 puts the second at 14000, and the second puts the third 12000 ms
// after its own end. From the third pass on, 0 is stored instead of a time.
void MultiplayerWorldPolicy::run_reconciliation_sweep(double at) {
    if (!sweep_current_world(true)) return;
    ++reconciliation_sweep_index;
    if (reconciliation_sweep_index == 1) {
        next_reconciliation_sweep_ms = at + 4000;
    } else if (reconciliation_sweep_index == 2) {
        next_reconciliation_sweep_ms = at + 12000;
    } else {
        next_reconciliation_sweep_ms = 0;
    }
    append_policy_audit_line("reconciliation sweep complete pass=" + std::to_string(reconciliation_sweep_index) +
                             " pendingActions=" + std::to_string(priority_queue.size() + actor_queue.size()));
}

// Sorts one object into the first category that fits, so the order of the tests is part of the
// behaviour. Subsystems, managers, quests and NPC states come first, as the later tests accept
// only actors. Among actors, mechanisms and protected ones are taken out before anything can be
// queued for removal. The sweep calls this with from_play false; the value is passed on with the
// actor actions.
void MultiplayerWorldPolicy::classify_world_object(UObject* object, bool from_play) {
    if (!is_live_instance(object) || !is_in_current_world(object)) return;
    // What the class alone decides is kept per class; only the store classes are registered.
    const ClassVerdict* verdict = class_verdict(object);
    // Both answers are copied now, since the verdict may lie in the shared uncached slot, which a
    // later lookup can overwrite.
    const bool known = verdict != nullptr, mechanism = known && verdict->mechanism;
    // Comes before the exemption test, so an exempt object can still be registered as a store. If
    // the class gave no verdict, registration is attempted as well.
    if (!known || verdict->store_kind >= 0) register_mechanism_store(object, false);
    if (exempt(object)) return;

    if (is_class(object, kPersistentDataSubsystem)) {
        remember_world_object_ref(save_holders, object);
        report_dirty = true;
        return;
    }
    // There is no return in this branch: a game mode goes on through the tests below.
    if (is_class(object, kCooperativeGameMode)) {
        remember_world_object_ref(game_modes, object);
        report_dirty = true;
    }
    if (is_class(object, kWorldSettings)) {
        remember_world_object_ref(world_settings, object);
        if (settings.ai_spawn_suppression) suppress_ai_spawn_sources(object);
        return;
    }
    if (is_class(object, kSpawningManager)) {
        remember_world_object_ref(spawning_managers, object);
        if (disable_spawn_sources()) queue_spawning_manager_requests(object);
        return;
    }
    if (is_class(object, kSpawningRequest)) {
        if (disable_spawn_sources()) queue_policy_action(kSpawnRequest, object, true, false);
        return;
    }
    if (is_class(object, kWorldPointScript)) {
        remember_world_object_ref(world_points, object);
        if (disable_spawn_sources()) queue_policy_action(kWorldPoint, object, true, false);
        return;
    }
    if (is_class(object, kQuestSubsystemClass)) {
        remember_world_object_ref(quest_subsystems, object);
        if (disable_quests()) queue_policy_action(kQuestSubsystem, object, true, false);
        return;
    }
    if (is_class(object, kQuestClass)) {
        if (disable_quests()) queue_policy_action(kQuest, object, true, false);
        return;
    }
    if (is_class(object, kNpcStateClass)) {
        if (!remove_npcs()) return;
        // Read before the flagging below, so the pass that flags a state still treats it as new
        // for the first-sight count and the destroy list.
        const bool already = flagged_npc_state_set.count(object) != 0;
        // The state enters the set only if the write succeeds, so one met before the guard holds
        // can be flagged in a later sweep.
        if (!already && !dry_run() && save_guard_applied && policy_write_bool(object, u"bRemovedFromWorld", true)) {
            flagged_npc_state_set.insert(object);
            ++counts[kNpcStatesFlagged];
        }
        if (is_live_object(object)) {
            if (auto state = policy_read_byte(object, u"SpawnState")) {
                // Slot 15 collects the value 15 and everything above it: a state byte of 200 is
                // counted there instead of running past the end.
                const std::size_t slot = std::min<std::size_t>(*state, 15);
                ++spawn_state_latest[slot];
                if (!already) ++spawn_state_first_sight[slot];
                report_dirty = true;
            }
            if (auto significance = policy_read_real(object, u"ForcedSignificanceOverride")) {
                // The first value read sets both the minimum and the maximum; later ones can only
                // widen the range.
                if (!forced_significance_min || *significance < *forced_significance_min) forced_significance_min = significance;
                if (!forced_significance_max || *significance > *forced_significance_max) forced_significance_max = significance;
                report_dirty = true;
            }
        }
        if (settings.destroy_npc_states && !already) npc_state_destroy_list.push_back(hold_object(object));
        return;
    }
    if (!object->IsA(AActor::StaticClass())) return;
    // Without a verdict the class is looked up once more, as the first attempt may have failed for
    // a passing reason.
    if (known ? mechanism : is_mechanism_class(object)) {
        // Door and mechanism synchronisation takes these over; the policy leaves them alone.
        register_mechanism_actor(object);
        ++counts[kProtectedSkipped];
        return;
    }
    if (is_protected_actor(object)) {
        ++counts[kProtectedSkipped];
        return;
    }
    FullName name{object, {}};
    // Comes before the NPC, item and container tests, so an actor whose path contains the word
    // torch is registered as usable and never queued as a world item.
    if (const std::uint8_t kind = usable_world_object_kind(object, name.get()); kind != kNotUsable) {
        register_world_object(object, kind);
        return;
    }
    bool npc = is_class(object, kAiAgentCharacter) || is_class(object, kAmbientCharacter);
    if (!npc) {
        const std::u16string_view text = name.get();
        // Both names are 16 characters long, so a shorter text cannot contain either. The name is
        // consulted only when the class test has failed, and the counter shows how often it
        // decided.
        if (text.size() >= 16 && (contains_lower(text, u"aiagentcharacter") || contains_lower(text, u"ambientcharacter"))) {
            npc = true;
            ++counts[kFallbackNpcVisualsDetected];
        }
    }
    if (npc) {
        // Returns even when NPCs are to stay, so that an NPC is not tested as an item or a
        // container afterwards.
        if (remove_npcs()) queue_policy_action(kNpcVisual, object, false, from_play);
        return;
    }
    bool item = is_class(object, kItemVisualWorld);
    if (!item && is_fallback_world_item(name.get())) {
        item = true;
        ++counts[kFallbackWorldItemsDetected];
    }
    if (item) {
        if (remove_world_items()) queue_policy_action(kWorldItem, object, false, from_play);
        return;
    }
    if (is_class(object, kAmbientItemSpawnerClass)) {
        if (disable_spawn_sources()) queue_policy_action(kAmbientItemSpawner, object, false, from_play);
        return;
    }
    // The setting is asked first, which spares the walk through the data modules when containers
    // are kept.
    if (remove_containers() && is_container_actor(object, name.get())) {
        queue_policy_action(kContainer, object, false, from_play);
        return;
    }
    if (from_play) report_dirty = true;
}

// Gives the cached answer for the object's class, or works it out and stores it. Null means that
// no answer could be had: the object is not live, its class could not be held, or something threw.
// A returned pointer may refer to the single uncached slot, so read it before asking about another
// object.
const MultiplayerWorldPolicy::ClassVerdict* MultiplayerWorldPolicy::class_verdict(UObject* object) {
    if (!is_live_instance(object)) return nullptr;
    try {
        UClass* cls = object->GetClassPrivate();
        if (auto hit = class_verdicts.find(cls); hit != class_verdicts.end()) {
            if (resolve_held(hit->second.cls) == cls) return &hit->second;
            class_verdicts.erase(hit);  // another class took the address
        }
        ClassVerdict verdict;
        verdict.cls = hold_object(cls);
        // A class that cannot be held is not cached, because the check above could never confirm
        // its entry later.
        if (verdict.cls.object == nullptr) return nullptr;
        // Judged from this one object, but kept as the answer for its whole class.
        verdict.store_kind = classify_store_class(object);
        const auto& table = mechanism_table();
        UStruct* at = cls;
        // Looks at the class itself and up to seven of its parents, so a class derived from a
        // listed door counts as a mechanism too. The path is put in lower case to match the table.
        for (int step = 0; step < 8 && at != nullptr && is_live_object(at); ++step) {
            const std::u16string path = lowercase_object_path(at);
            if (std::binary_search(table.begin(), table.end(), std::u16string_view(path))) {
                verdict.mechanism = true;
                break;
            }
            at = at->GetSuperStruct();
        }
        // A full cache keeps what it holds; the answer for this class is given uncached.
        if (class_verdicts.size() >= kMaxClassVerdicts) {
            // There is only one such slot; the next class that finds the cache full overwrites it.
            uncached_verdict = verdict;
            return &uncached_verdict;
        }
        return &class_verdicts.emplace(cls, verdict).first->second;
    } catch (...) {
        return nullptr;
    }
}

// A class without a verdict counts as no mechanism here, so callers cannot tell a failed lookup
// from a plain no.
bool MultiplayerWorldPolicy::is_mechanism_class(UObject* actor) {
    const ClassVerdict* verdict = class_verdict(actor);
    return verdict != nullptr && verdict->mechanism;
}

// The two sets name single actors, while the mechanism test covers whole classes; any one of the
// three is enough.
bool MultiplayerWorldPolicy::is_protected_actor(UObject* actor) {
    return protected_set.count(actor) != 0 || owned_set.count(actor) != 0 || is_mechanism_class(actor);
}

// For callers that do not have the full name at hand; it is built anew on each call.
std::uint8_t MultiplayerWorldPolicy::usable_world_object_kind(UObject* actor) const {
    return usable_world_object_kind(actor, object_full_name(actor));
}

// Judges by the words of the path, from the most specific kind to the most general. In "BP_Bed_C
// /Game/Camp/Torch_1" the part before the blank is dropped, so bed is not seen, and the words
// Game, Camp, Torch, 1 give kTorch.
std::uint8_t MultiplayerWorldPolicy::usable_world_object_kind(UObject* actor, std::u16string_view full_name) const {
    std::u16string_view path = full_name;
    if (const auto blank = path.find(u' '); blank != std::u16string_view::npos) path.remove_prefix(blank + 1);
    const PathWordMarks marks = path_word_marks(path);
    // Overrides the other marks. "Interactive_Chest" also has the word interactive, yet it must
    // come out as not usable, or classify_world_object would register it before its container
    // test.
    if (marks.not_usable) return kNotUsable;
    if (is_class(actor, kLadderObject)) return kOtherUsable;
    if (marks.ladder) return kOtherUsable;
    if (marks.fire) return kFire;
    if (marks.torch) return kTorch;
    if (marks.bed) return kBed;
    // The general words come last, so "Interactive_Torch" is a torch and not merely something
    // usable.
    if (marks.usable) return kOtherUsable;
    return kNotUsable;
}

bool MultiplayerWorldPolicy::is_container_actor(UObject* actor) const { return is_container_actor(actor, object_full_name(actor)); }

// Either of two chest names settles it. Otherwise the actor must be an interactive object whose
// component lists a container data module.
bool MultiplayerWorldPolicy::is_container_actor(UObject* actor, std::u16string_view full_name) const {
    if (policy_sweep_contains(full_name, u"Interactive_Chest") || policy_sweep_contains(full_name, u"InteractiveChest")) return true;
    // While the container module class is not live there is nothing to compare modules with, so
    // only the name can decide.
    if (!is_class(actor, kInteractiveObjectActor) || !is_live_object(classes[kContainerDataModule])) return false;
    UObject* component = policy_read_object(actor, u"m_DataModuleComponent");
    // The component is looked for under two property names, the second only if the first gives
    // nothing.
    if (component == nullptr) component = policy_read_object(actor, u"DataModuleComponent");
    if (component == nullptr) return false;
    // The read is limited to 128 modules.
    for (UObject* module : policy_read_object_array(component, u"m_DataModules", 128)) {
        if (is_class(module, kContainerDataModule)) return true;
    }
    return false;
}

bool MultiplayerWorldPolicy::is_fallback_world_item(UObject* actor) const { return is_fallback_world_item(object_full_name(actor)); }

bool MultiplayerWorldPolicy::is_fallback_world_item(std::u16string_view full_name) const {
    // Both "bp_it" and "_world" must be present, in any position: "BP_ItFo_Apple_World_C" matches,
    // "BP_ItFo_Apple_C" does not. Each of the other names is enough alone. The whole name is
    // searched, including any class name in front of the path.
    return contains_lower(full_name, u"itemvisualworld") ||
           (contains_lower(full_name, u"bp_it") && contains_lower(full_name, u"_world")) || contains_lower(full_name, u"orenugget") ||
           contains_lower(full_name, u"ore_nugget") || contains_lower(full_name, u"itmi_ore");
}

// Called both when a manager is classified and at each spawn refresh, so the same requests turn up
// repeatedly. Those already done or already queued are left out, and the report is marked only
// when something new was added.
void MultiplayerWorldPolicy::queue_spawning_manager_requests(UObject* manager) {
    for (UObject* request : policy_read_object_array(manager, u"m_SpawningRequests", 8192)) {
        if (!is_class(request, kSpawningRequest) || done_set.count(request) != 0) continue;
        // The insert tests and marks in one step, so a request listed twice in the array is queued
        // once.
        if (!queued_set.insert(request).second) continue;
        priority_queue.push_back(PolicyAction{kSpawnRequest, hold_object(request), 1, 0, 0});
        report_dirty = true;
    }
}

}  // namespace VekMP
