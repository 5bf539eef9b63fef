// The two action queues and what each action does, a bounded number per tick.
#include <algorithm>

#include "mod/engine/engine_objects.hpp"
#include "mod/world/policy/policy_reflection.hpp"
#include "mod/world/world_policy.hpp"
#include "modhost/unreal.hpp"

namespace VekMP {

using namespace Policy;
using namespace RC::Unreal;

namespace {
// Inclusive range test on the numeric value, so it depends on the order of the category constants:
// a constant placed between the two ends counts as an actor category and has its object
// quarantined while it waits.
bool is_actor_category(std::uint8_t category) { return category >= kNpcVisual && category <= kAmbientItemSpawner; }

std::optional<bool> read_actor_bool(UObject* actor, std::u16string_view name) { return policy_read_bool(actor, name); }
}  // namespace

// Keeps at most one waiting action per object. The insert into queued_set comes last in the test,
// so an object that is not live or already done leaves no entry there. A repeated request is
// ignored whole: it neither changes the category nor raises the priority of the action already
// waiting.
void MultiplayerWorldPolicy::queue_policy_action(std::uint8_t category, UObject* object, bool priority, bool front) {
    if (!is_live_instance(object) || done_set.count(object) != 0 || !queued_set.insert(object).second) return;
    PolicyAction action{category, hold_object(object), static_cast<std::uint8_t>(priority ? 1 : 0), 0, 0};
    // Priority wins over front: a priority action goes to the back of its own queue whatever front
    // says.
    if (priority) {
        priority_queue.push_back(action);
    } else if (front) {
        actor_queue.push_front(action);
    } else {
        actor_queue.push_back(action);
    }
    // The removal may wait many ticks for its turn, so the actor is quarantined at once. Before
    // the save guard is applied this is skipped, and quarantine_pending_actor_actions makes up for
    // it later.
    if (!dry_run() && save_guard_applied && is_actor_category(category) && !is_protected_actor(object) && quarantine(object)) {
        ++counts[kPendingActorsQuarantined];
    }
    report_dirty = true;
}

// The three flags are read before quarantine_actor changes them, because protect_owned_object puts
// them back from this record. A flag that cannot be read keeps the record's default. When
// quarantine_actor fails no record is kept.
bool MultiplayerWorldPolicy::quarantine(UObject* actor) {
    QuarantineRecord record;
    record.actor = hold_object(actor);
    if (auto collision = read_actor_bool(actor, u"bActorEnableCollision")) record.collision = *collision;
    if (auto tick = read_actor_bool(actor, u"bTickEnabled")) record.tick = *tick;
    if (auto hidden = read_actor_bool(actor, u"bHidden")) record.hidden = *hidden;
    if (!quarantine_actor(actor)) return false;
    quarantined.emplace(actor, record);  // the first state seen is the one to restore
    return true;
}

// Returns how many actions were taken up, including failed ones and ones whose object is gone. The
// time given must be on the same clock as not_before.
std::uint32_t MultiplayerWorldPolicy::run_policy_actions(std::deque<PolicyAction>& queue, std::uint32_t budget, double at) {
    std::uint32_t ran = 0;
    while (ran < budget) {
        // Find a due action; actions that are not due go to the back without using the budget.
        std::size_t looked = 0;
        // The size is taken once, since actions that are not due are pushed back onto the same
        // queue and would otherwise be met again without end. With three actions and none due,
        // three rotations restore the original order and the function returns.
        const std::size_t searchable = queue.size();
        std::optional<PolicyAction> found;
        while (looked < searchable && !queue.empty()) {
            PolicyAction action = queue.front();
            queue.pop_front();
            ++looked;
            if (at < action.not_before) {
                queue.push_back(action);
                continue;
            }
            found = action;
            break;
        }
        if (!found) return ran;
        // Counted before the object is resolved, so stale entries use up budget too and a long run
        // of them cannot stretch one call.
        ++ran;
        PolicyAction action = *found;
        UObject* object = resolve_held(action.object);
        if (object == nullptr) {
            // The stored address is the key here, as the resolved pointer is null. Left in the
            // set, it would make queue_policy_action refuse a new object that gets the same
            // address.
            queued_set.erase(action.object.object);
            continue;
        }
        // While this is set, forget_actions_for returns at once for the object, so an end of play
        // during the action does not search the queues for it.
        running_action_object = object;
        const bool executed = execute_policy_action(action, object);
        running_action_object = nullptr;
        if (executed) {
            queued_set.erase(object);
            // Only an object that survived its action is remembered as done; the address of a
            // destroyed one may be reused by another object.
            if (is_live_object(object)) done_set.insert(object);
            continue;
        }
        ++counts[kActionsFailed];
        // The wait grows with each failure. An action failing at 1000 is due again at 1200;
        // failing then, at 1600; then at 2200. The fourth failure gives n = 4 and ends it. The
        // object stays in queued_set between tries, but once given up it is in neither set and may
        // be queued again.
        const std::uint8_t n = static_cast<std::uint8_t>(action.retries + 1);
        if (n < 4 && is_live_object(object)) {
            action.retries = n;
            action.not_before = at + n * 200.0;
            queue.push_back(action);
            ++counts[kActionRetriesQueued];
        } else {
            queued_set.erase(object);
            ++counts[kActionRetriesExhausted];
            add_policy_sample(policy_category_name(action.category), object, "retry-exhausted");
        }
    }
    return ran;
}

// True finishes the action, false sends it to the retry logic of run_policy_actions. A dry run
// succeeds for every category without touching the object, yet still raises the category's
// counter.
bool MultiplayerWorldPolicy::execute_policy_action(const PolicyAction& action, UObject* object) {
    const char* category = policy_category_name(action.category);
    if (dry_run()) add_policy_sample(category, object, "dry-run");
    bool ok = false;
    // One past the last counter stands for "no counter" and is tested before indexing; the default
    // case leaves it so.
    std::size_t counter = kPolicyCounterCount;
    switch (action.category) {
    case kSpawnRequest:
        counter = kSpawnRequestsDisabled;
        if (dry_run()) {
            ok = true;
        } else if (is_live_object(object) && !exempt(object)) {
            // Both results are stored before they are combined, so the second pointer is cleared
            // even when the first succeeded. One success is enough.
            const bool item = policy_clear_pointer(object, u"m_ItemDefinition");
            const bool spawning = policy_clear_pointer(object, u"m_SpawningDefinition");
            ok = item || spawning;
        }
        break;
    case kWorldPoint:
        counter = kWorldPointsDisabled;
        ok = dry_run() || disable_world_point(object);
        break;
    case kQuest:
        counter = kQuestsDisabled;
        ok = dry_run() || policy_write_byte(object, u"State", 0);
        break;
    case kQuestSubsystem:
        counter = kQuestSubsystemsDisabled;
        ok = dry_run() || disable_quest_ticking(object);
        break;
    case kNpcState:
        counter = kNpcStatesRemoved;
        ok = dry_run() || remove_npc_state(object);
        break;
    case kNpcVisual:
    case kWorldItem:
    case kContainer:
    case kAmbientItemSpawner:
        counter = action.category == kNpcVisual   ? kNpcVisualsRemoved
                  : action.category == kWorldItem ? kWorldItemsRemoved
                  : action.category == kContainer ? kContainersRemoved
                                                  : kAmbientSpawnersRemoved;
        ok = dry_run() || remove_policy_actor(object, action.category);
        break;
    default:
        ok = dry_run();
        break;
    }
    if (ok) {
        if (counter < kPolicyCounterCount) ++counts[counter];
        add_policy_sample(category, object, "ok");
    }
    return ok;
}

// True means there is nothing more to do, not that the actor was removed: one already gone or one
// that is protected also returns true, which keeps it from being retried.
bool MultiplayerWorldPolicy::remove_policy_actor(UObject* actor, std::uint8_t category) {
    if (!is_live_object(actor)) return true;
    if (exempt(actor) || protected_set.count(actor) != 0 || owned_set.count(actor) != 0 || is_mechanism_class(actor)) {
        ++counts[kProtectedSkipped];
        add_policy_sample(policy_category_name(category), actor, "protected");
        return true;
    }
    // Quarantine comes first so that an actor which then refuses to be destroyed is still left
    // quarantined, and that alone counts as success.
    const bool quarantined_now = quarantine(actor);
    const bool destroyed = is_live_object(actor) && destroy_actor(actor);
    return quarantined_now || destroyed;
}

bool MultiplayerWorldPolicy::remove_npc_state(UObject* state) {
    if (!is_live_object(state) || exempt(state)) return false;
    const bool flagged = policy_write_bool(state, u"bRemovedFromWorld", true);
    bool removed = false;
    // A state may itself be an actor and then also goes through remove_policy_actor with its
    // protection checks. An exception here is swallowed so that the flag written above still
    // decides the result.
    try {
        if (state->IsA(AActor::StaticClass())) removed = remove_policy_actor(state, kNpcState);
    } catch (...) {
    }
    return flagged || removed;
}

// The |= operator evaluates its right side each time, so every array is tried; a chain of || would
// stop at the first success. False, when no call succeeded, leads to a retry.
bool MultiplayerWorldPolicy::disable_world_point(UObject* object) {
    if (!is_live_object(object)) return false;
    bool any = false;
    any |= policy_empty_name_array(object, u"m_CreaturesToSpawn");
    any |= policy_empty_name_array(object, u"m_CreaturesSpawned");
    any |= policy_empty_name_array(object, u"m_ItemsToSpawn");
    any |= policy_empty_name_array(object, u"m_ItemsSpawned");
    any |= policy_empty_array(object, u"m_ItemsToDeInstantiate");
    any |= policy_empty_name_array(object, u"m_EventsToCall");
    any |= policy_empty_name_array(object, u"m_EventsAlreadyCalled");
    return any;
}

bool MultiplayerWorldPolicy::disable_quest_ticking(UObject* subsystem) {
    if (!is_live_object(subsystem)) return false;
    bool any = false;
    any |= policy_empty_array(subsystem, u"TickingQuestsWhenInStateNone");
    any |= policy_empty_array(subsystem, u"TickingQuestsWhenInStateRunning");
    any |= policy_empty_array(subsystem, u"TickingQuestsWhenInStateAvailable");
    return any;
}

// Catches up on actors queued before the save guard was applied, which queue_policy_action left
// alone. It walks actor_queue only, not priority_queue.
void MultiplayerWorldPolicy::quarantine_pending_actor_actions() {
    if (dry_run() || !save_guard_applied) return;
    for (const PolicyAction& action : actor_queue) {
        if (!is_actor_category(action.category)) continue;
        UObject* object = resolve_held(action.object);
        if (object == nullptr || is_protected_actor(object)) continue;
        if (quarantine(object)) ++counts[kPendingActorsQuarantined];
    }
    report_dirty = true;
}

// Leaves queued_set unchanged, and needs the object still in it: callers must erase the object
// from that set after this call, not before.
void MultiplayerWorldPolicy::forget_actions_for(UObject* object) {
    // Every queued action's object is in queued_set, one action each; the running one is off its
    // queue already.
    if (object == running_action_object || queued_set.count(object) == 0) return;
    // Compares the stored address without resolving it, so an entry is found even when its object
    // no longer resolves.
    const auto same = [object](const PolicyAction& action) { return action.object.object == object; };
    priority_queue.erase(std::remove_if(priority_queue.begin(), priority_queue.end(), same), priority_queue.end());
    actor_queue.erase(std::remove_if(actor_queue.begin(), actor_queue.end(), same), actor_queue.end());
}

}  // namespace VekMP
