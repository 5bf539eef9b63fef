/*
 * Turns events sent by the server's scripts into local work. handle_server_script_event checks the
 * origin, wraps the log so that repeated lines are folded, and chooses a branch by event name.
 * Many branches only leave a request for other code to pick up: in the inventory queue, the mount
 * trial slots or the progression counters. Player control events are split again by their first
 * argument, and the operations that need the pawn come after a check that it is live. The
 * inventory queue has its own mutex, so filling and emptying it may happen on different threads.
 */
#include "mod/world/state/script_events.hpp"

#include <cmath>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "mod/base/line_fold.hpp"
#include "mod/engine/engine_calls.hpp"
#include "mod/engine/engine_objects.hpp"
#include "mod/engine/engine_assets.hpp"
#include "mod/engine/engine_reflect_readers.hpp"
#include "mod/items/catalogue/item_catalogue.hpp"
#include "mod/items/catalogue/text_validators.hpp"
#include "mod/local/ability_diagnostics.hpp"
#include "mod/session/script_requests.hpp"
#include "mod/engine/engine_object_refs.hpp"
#include "mod/identity/identity_helpers.hpp"
#include "mod/world/state/world_texts.hpp"
#include "mod/world/story/notification_visuals.hpp"
#include "mod/world/world_policy.hpp"
#include "modhost/unreal.hpp"
#include "platform/time/time.hpp"

namespace VekMP {

namespace {

using Args = std::vector<Net::EventArgument>;

constexpr std::size_t kInventoryQueueLimit = 4096;

// Created on first use and never destroyed, like the queue below, so both stay valid for calls
// that arrive while the process shuts down.
std::mutex& inventory_mutex() {
    static auto* m = new std::mutex();
    return *m;
}
std::deque<AuthoritativeInventoryOperation>& inventory_queue() {
    static auto* q = new std::deque<AuthoritativeInventoryOperation>();
    return *q;
}

void say(ScriptEventContext& c, std::string_view line) {
    if (c.log) c.log(line);
}



// Records the outcome of one grant. kind selects the counter pair: 0 mana potions, 1 armors, 2
// weapons, 3 runes. apply runs only when accepted is true, which is what lets the callers' lambdas
// read their optional count without testing it again.
void grant(ScriptEventContext& c, int kind, bool accepted, const char16_t* ok_text, const char* ok_log,
           const char16_t* bad_text, const char* bad_log, const std::function<void()>& apply) {
    ProgressionGrantRequests& g = progression_grant_requests();
    if (accepted) {
        apply();
        ++g.queued[kind];
        g.last_result = ok_text;
        say(c, ok_log);
    } else {
        ++g.rejected[kind];
        g.last_result = bad_text;
        say(c, bad_log);
    }
}

// The first argument names the operation and the rest depend on it. Inventory, equipment and
// position operations need no pawn, since they are only queued or handed to a callback. With a
// live pawn, an unknown operation falls through to the end without a log line.
void player_control(ScriptEventContext& c, const Net::ResourceEventMessage& m) {
    const Args& a = m.arguments;
    const std::optional<std::string> op = get_string_entry_at(a, 0);
    if (!op) {
        say(c, "server Lua player control rejected: operation unavailable");
        return;
    }
    if (*op == "inventory_reset") {
        if (c.reset_local_equipment) c.reset_local_equipment();
        // The first field selects the work: 0 resets, 1 changes a count by a delta, 2 sets a count
        // and 3 changes equipment. The reset takes its place in the queue, behind changes that
        // were queued earlier, whereas the equipment callback above has already run.
        queue_authoritative_inventory_operation({0, {}, {}, 0, 0});
        say(c, "server authoritative inventory reset queued");
        return;
    }
    if (*op == "inventory_adjust") {
        const std::optional<std::string> key = get_string_entry_at(a, 1);
        const auto delta = event_arg_integer(a, 2);
        // The presence tests come first because the later ones read the values. The range is
        // tested before the narrowing cast, which would otherwise wrap: 4294967297 would end up as
        // 1. A negative delta is allowed.
        if (!key || !delta || *delta < std::numeric_limits<std::int32_t>::min() ||
            *delta > std::numeric_limits<std::int32_t>::max() || resolve_item_class_name(*key).empty()) {
            say(c, "server Lua inventory adjustment failed");
            return;
        }
        queue_authoritative_inventory_operation({1, *key, {}, static_cast<std::int32_t>(*delta), 0});
        return;
    }
    if (*op == "inventory_set") {
        const std::optional<std::string> key = get_string_entry_at(a, 1);
        const auto count = event_arg_integer(a, 2);
        // Both ends are allowed, so 0 is a valid count and 100000 the largest.
        if (!key || !count || *count < 0 || *count > 100000 || resolve_item_class_name(*key).empty()) {
            say(c, "server Lua absolute inventory update failed");
            return;
        }
        queue_authoritative_inventory_operation({2, *key, {}, static_cast<std::int32_t>(*count), 0});
        return;
    }
    if (*op == "set_equipment") {
        const std::optional<std::string> slot = get_string_entry_at(a, 1);
        const std::optional<std::string> key = get_string_entry_at(a, 2);
        if (!slot || !key || (*slot != "armor" && *slot != "weapon")) {
            say(c, "server Lua equipment change failed");
            return;
        }
        queue_authoritative_inventory_operation({3, *key, *slot, 0, 0});
        return;
    }
    if (*op == "set_weapon_v2") {
        const auto id = event_arg_integer(a, 1);
        const std::optional<std::string> key = get_string_entry_at(a, 2);
        // An empty key is let through, while any other must be a weapon key. The positive id
        // travels in the last field of the operation, where set_equipment passes 0. A malformed
        // request is dropped without a log line.
        if (a.size() != 3 || !id || *id <= 0 || !key || (!key->empty() && !is_weapon_item_key(*key))) return;
        queue_authoritative_inventory_operation({3, *key, "weapon", 0, static_cast<std::uint64_t>(*id)});
        return;
    }
    if (*op == "set_position" || *op == "spawn") {
        const auto id = event_arg_number(a, 1);
        const auto x = event_arg_number(a, 2), y = event_arg_number(a, 3), z = event_arg_number(a, 4), yaw = event_arg_number(a, 5);
        // The session's queue checks the range and refuses while a command is pending.
        if (a.size() != 6 || !id || !x || !y || !z || !yaw) {
            say(c, "server Lua player position rejected: invalid coordinates");
            return;
        }
        // The two operations differ only in the first argument, which is true for spawn.
        if (c.queue_position) c.queue_position(*op == "spawn", *id, *x, *y, *z, *yaw);
        return;
    }
    // The operations from here on need the local pawn.
    const bool pawn_live = is_live_object(c.local_pawn);
    if (!pawn_live) {
        say(c, "server Lua player control rejected: pawn unavailable");
        return;
    }
    if (*op == "freeze") {
        const std::optional<bool> frozen = event_arg_bool(a, 1);
        if (!frozen) return;
        bool anchored = false;
        double at[3] = {0, 0, 0};
        double yaw = 0;
        // The position is read only when freezing. If the read throws or a coordinate is not
        // finite, anchored stays false and the freeze is still passed on, just without a usable
        // anchor.
        if (*frozen) {
            try {
                auto* actor = static_cast<RC::Unreal::AActor*>(c.local_pawn);
                const RC::Unreal::FVector location = actor->K2_GetActorLocation();
                const RC::Unreal::FRotator rotation = actor->K2_GetActorRotation();
                at[0] = location.X;
                at[1] = location.Y;
                at[2] = location.Z;
                yaw = rotation.Yaw;
                anchored = std::isfinite(at[0]) && std::isfinite(at[1]) && std::isfinite(at[2]);
            } catch (...) {
                anchored = false;
            }
        }
        if (c.set_freeze) c.set_freeze(*frozen, anchored, at[0], at[1], at[2], yaw);
        say(c, *frozen ? "server Lua freeze enabled" : "server Lua freeze disabled");
        return;
    }
    if (*op == "spawn_test_item") {
        const auto item = event_arg_integer(a, 1);
        const std::optional<std::string> kind = get_string_entry_at(a, 2);
        const auto x = event_arg_number(a, 3), y = event_arg_number(a, 4), z = event_arg_number(a, 5), yaw = event_arg_number(a, 6);
        const std::optional<bool> drop = event_arg_bool(a, 7);
        constexpr double kLimit = 100000000;
        // The presence tests must stay ahead of the range tests, which read the values. Each
        // coordinate may be at most 100000000 in either direction, and apple is the only kind
        // accepted.
        if (!item || *item <= 0 || !kind || *kind != "apple" || !x || !y || !z || !yaw || !drop ||
            std::fabs(*x) > kLimit || std::fabs(*y) > kLimit || std::fabs(*z) > kLimit) {
            say(c, "server test world item rejected: invalid payload");
            return;
        }
        spawn_test_item(c, *x, *y, *z, *yaw, *drop);
        return;
    }
    if (*op == "damage") {
        say(c, "server Lua damage visual context received");
    } else if (*op == "area_show" || *op == "chapter_show") {
        const std::optional<std::string> title = get_string_entry_at(a, 1);
        const std::optional<std::string> area = get_string_entry_at(a, 2);
        const auto duration = event_arg_number(a, 3);
        // Texts the widget cannot show (an empty title, a name above 256 bytes) are queued: their
        // banner fails to build and says so in its own log.
        if (a.size() != 4 || !title || !area || !duration || !validate_area_show_arguments(*title, *area, *duration)) return;
        // The cast of the duration relies on the validation just above. The resource name goes
        // along with the request, as it does when hiding.
        AreaNotificationRequest request{m.resource, *title, *area, static_cast<std::uint32_t>(*duration), true};
        if (*op == "area_show") {
            queue_area_notification_request(std::move(request));
        } else {
            queue_chapter_notification_request(std::move(request));
        }
    } else if (*op == "area_hide" || *op == "chapter_hide") {
        if (a.size() != 1) return;
        // A hide request has false in its last field and carries no texts and no duration.
        AreaNotificationRequest request{m.resource, {}, {}, 0, false};
        if (*op == "area_hide") {
            queue_area_notification_request(std::move(request));
        } else {
            queue_chapter_notification_request(std::move(request));
        }
    } else if (*op == "camera_command") {
        const std::optional<std::string> command = get_string_entry_at(a, 1);
        // A camera command needs an available camera, a callback and exactly one argument after
        // the operation name; otherwise it is dropped without a log line.
        if (!c.camera_available || a.size() != 2 || !command || !c.camera_command) return;
        c.camera_command(m.resource, *command);
    } else if (*op == "camera_reset") {
        if (c.camera_available && c.camera_reset) c.camera_reset(m.resource);
    } else if (*op == "camera_target") {
        // Recognised only to leave a line in the log; the camera does not change.
        say(c, "camera_target unsupported: remote spectate requires authorized camera AOI");
    } else if (*op == "start_animation" || *op == "stop_animation") {
        say(c, "server Lua optional visual control is not active in this build");
    }
}

}  // namespace

// Places one apple in the pawn's world. Without drop it appears at the given point; with drop it
// starts higher up and is then moved down until something stops it. A missing world or class and a
// failed spawn each end the call with their own log line.
void spawn_test_item(ScriptEventContext& c, double x, double y, double z, double yaw, bool drop) {
    using namespace RC::Unreal;
    static UObject* apple_class = nullptr;  // cached while it lives
    UObject* world = live_world_of(c.local_pawn);
    if (world == nullptr) {
        say(c, "server test world item rejected: world unavailable");
        return;
    }
    // A class that is no longer live is loaded again. The loaded object must itself be a UClass
    // before it is kept, because the cast in the spawn call relies on it.
    if (!is_live_object(apple_class)) {
        apple_class = nullptr;
        UObject* loaded = load_soft_object_path(u"/Game/Items/Food/BP_ItFo_Apple_World.BP_ItFo_Apple_World_C");
        if (is_live_object(loaded) && loaded->IsA<UClass>()) apple_class = loaded;
    }
    if (apple_class == nullptr) {
        say(c, "server test world item rejected: apple class unavailable");
        return;
    }
    // With z at 100, a dropped apple starts at 350.
    const FVector at{x, y, drop ? z + 250 : z};
    // The remainder brings the yaw into the range from -180 to 180: 270 becomes -90.
    const FRotator rotation{0, std::remainder(yaw, 360.0), 0};
    AActor* actor = nullptr;
    try {
        OwnSpawnScope own;
        actor = static_cast<UWorld*>(world)->SpawnActor(static_cast<UClass*>(apple_class), &at, &rotation);
    } catch (...) {
        actor = nullptr;
    }
    if (!is_live_object(actor)) {
        say(c, "server test world item spawn failed");
        return;
    }
    try {
        // Protection comes first, so that an exception in the steps below cannot leave the apple
        // unknown to the policy.
        if (c.policy != nullptr) protect_owned_object(*c.policy, actor);
        actor->SetActorHiddenInGame(false);
        actor->SetActorEnableCollision(true);
        if (drop) {
            FHitResult hit;
            // The sweep goes from the raised start down to 1000 below z and stops at the first
            // blocking hit, which is where the apple comes to rest.
            actor->K2_SetActorLocation({x, y, z - 1000}, true, hit, true);
            // Ending within 1 unit of the target means that nothing stopped the fall. The apple is
            // then set just below z without a sweep: for z = 500 the target is -500, so a height
            // of -499 or less puts it at 418.
            if (actor->K2_GetActorLocation().Z <= z - 1000 + 1) actor->K2_SetActorLocation({x, y, z - 82}, false, hit, true);
        }
    } catch (...) {
    }
    say(c, "server synchronized test apple spawned");
}

MountTrialRequests& mount_trial_requests() {
    static auto* r = new MountTrialRequests();
    return *r;
}

// The first resource to ask for spawn or status becomes the owner, and requests from others are
// then refused. One command can wait at a time; false means that the request was not taken.
bool request_mount_spawn_trial(const std::string& resource, const std::string& command) {
    MountTrialRequests& r = mount_trial_requests();
    if (resource.empty() || (command != "spawn" && command != "status" && command != "clear")) return false;
    if (!r.spawn_trial_owner.empty() && r.spawn_trial_owner != resource) return false;
    // Handled before the test for a waiting command, so a clear can cancel one that has not been
    // picked up. It leaves the owner in place.
    if (command == "clear") {
        r.pending_spawn_command.clear();
        r.mount_trial_cleanup_requested = 1;
        return true;
    }
    if (!r.pending_spawn_command.empty()) return false;
    r.spawn_trial_owner = resource;
    r.pending_spawn_command = command;
    return true;
}

bool request_mount_ride_trial(const std::string& resource, const std::string& command) {
    MountTrialRequests& r = mount_trial_requests();
    // A ride needs an owner of the spawn trial first. That owner is empty until a spawn or status
    // request is accepted, so a ride request before then fails here.
    if (resource.empty() || resource != r.spawn_trial_owner) return false;
    if (command != "ride" && command != "dismount") return false;
    // As with the spawn trial, a waiting command is not replaced; the caller gets false and may
    // ask again once it has been taken.
    if ((!r.ride_trial_owner.empty() && r.ride_trial_owner != resource) || !r.pending_ride_command.empty()) return false;
    r.ride_trial_owner = resource;
    r.pending_ride_command = command;
    return true;
}

void queue_authoritative_inventory_operation(AuthoritativeInventoryOperation&& operation) {
    std::lock_guard<std::mutex> lock(inventory_mutex());
    auto& q = inventory_queue();
    q.push_back(std::move(operation));
    // The new operation is added before the length is checked, so the newest one survives: with
    // 4096 waiting, the next makes 4097 and the front one goes.
    if (q.size() > kInventoryQueueLimit) {
        q.pop_front();
        write_folded_main_log("inventory-queue-overflow", "authoritative inventory queue overflow: oldest operation dropped");
    }
}

// Takes the whole queue in one step and leaves an empty one, so the caller can work through the
// operations in their order without holding the mutex.
std::deque<AuthoritativeInventoryOperation> take_authoritative_inventory_operations() {
    std::lock_guard<std::mutex> lock(inventory_mutex());
    return std::exchange(inventory_queue(), {});
}

// Returns the lines to write now, from none to two. A note about lines lost to the budget can come
// back even when the given line itself is held back.
std::vector<std::string> FoldedLines::take(std::string_view line, std::uint64_t now) {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    // A new window starts with the first call after the old one has run out, not by a timer, so
    // the note about left out lines waits for that call.
    if (now - second_start_ >= kFoldMs) {
        if (over_budget_ != 0) out.push_back("server script event lines left out: " + std::to_string(over_budget_));
        second_start_ = now;
        written_ = 0;
        over_budget_ = 0;
    }
    // This bounds the memory. A line not seen before that arrives when the map is full empties it,
    // so earlier lines count as new again and their counts of repeats are lost. A known line does
    // not cause this.
    if (lines_.size() >= kRemembered && lines_.find(std::string(line)) == lines_.end()) lines_.clear();
    Fold& fold = lines_[std::string(line)];
    // A fresh entry has written false and passes. If a line is written and comes 3 more times
    // within the window, left_out reaches 3, and the next one after the window carries that
    // number.
    if (fold.written && now - fold.last_ms < kFoldMs) {
        ++fold.left_out;
        return out;
    }
    // The entry is left unmarked here, so a line refused for the budget is not treated as written
    // and gets another chance when it comes again.
    if (written_ >= kLinesPerSecond) {
        ++over_budget_;
        return out;
    }
    ++written_;
    std::string text(line);
    if (fold.left_out != 0) text += " (" + std::to_string(fold.left_out) + " similar lines left out)";
    // Reset only after the text has been built, since the text reads left_out.
    fold = Fold{true, now, 0};
    out.push_back(std::move(text));
    return out;
}

// Works on a copy of the context so that the log can be replaced for this one event. Events with
// an unknown name, or with arguments a branch does not accept, have no effect beyond the log.
void handle_server_script_event(ScriptEventContext& context, const Net::ResourceEventMessage& m) {
    if (m.player_id != 0 || (m.flags & Net::kResourceEventFromServer) == 0) return;
    // Every line of this event goes through the folding.
    ScriptEventContext c = context;
    if (context.log && context.folded_lines != nullptr) {
        // The lambda writes to context.log, because calling c.log here would lead back into
        // itself. It holds context by reference, so neither c nor a copy of its log may outlive
        // this call.
        c.log = [&context](std::string_view line) {
            for (const std::string& text : context.folded_lines->take(line, Platform::tick_count_ms())) context.log(text);
        };
    }
    const Args& a = m.arguments;
    const std::string& name = m.event;
    const std::string& resource = m.resource;
    // The message carries no trust mark beyond its origin (the server itself, checked above): the
    // player control and the test hooks act for whichever server resource sends them, and each use
    // is logged with that resource.
    const bool core_grant = resource == "core" && name.rfind("vek:grant", 0) == 0;
    if (name == "vek:playerControl:v1" || name == "vek:mechanism:applyProbe:v1" || core_grant) {
        const std::optional<std::string> op = get_string_entry_at(a, 0);
        say(c, "server script control event=" + name + " operation=" + op.value_or(std::string()) +
                   " resource=" + resource);
    }
    if (name == "vek:mechanism:applyProbe:v1") {
        const std::optional<std::string> which = get_string_entry_at(a, 0);
        // A test hook of the server: only its own resource may ask, and every request is logged.
        if (resource != "thaloz_rp" || a.size() != 1 || !which || (*which != "open" && *which != "close")) {
            if (c.log) c.log("mechanism apply probe request refused: resource or arguments");
            return;
        }
        // Without a connection, a player id or a policy the request ends here without a line. The
        // log line below means that the probe was asked for, not that it started, since the policy
        // may still ignore the request.
        if (c.connected && c.player_id != 0 && c.policy != nullptr) {
            request_mechanism_apply_probe(*c.policy, *which == "open");
            if (c.log) c.log("mechanism apply probe request " + *which);
        }
    } else if (name == "vek:3dText:upsert:v1") {
        if (c.texts != nullptr) upsert_world_text(*c.texts, resource, a, c.log);
    } else if (name == "vek:3dText:destroy:v1") {
        if (c.texts != nullptr) destroy_world_text(*c.texts, resource, a);
    } else if (name == "vek:mountDiagnostics:v1") {
        if (!resource.empty() && a.empty()) mount_trial_requests().mount_diagnostics_requested = 1;
    } else if (name == "vek:mountPreflight:v1") {
        if (!resource.empty() && a.empty()) {
            // A preflight also asks for the diagnostics, so one event raises both flags.
            mount_trial_requests().mount_preflight_requested = 1;
            mount_trial_requests().mount_diagnostics_requested = 1;
        }
    } else if (name == "vek:mountSpawnTrial:v1") {
        if (!resource.empty() && a.size() == 1 && get_string_entry_at(a, 0)) request_mount_spawn_trial(resource, *get_string_entry_at(a, 0));
    } else if (name == "vek:mountRideTrial:v1") {
        if (!resource.empty() && a.size() == 1 && get_string_entry_at(a, 0)) request_mount_ride_trial(resource, *get_string_entry_at(a, 0));
    } else if (name == "vek:playerControl:v1") {
        player_control(c, m);
    } else if (resource == "core") {
        // Reached only by names that no branch above has matched. n stays empty unless there is
        // exactly one argument and it reads as an integer, and an empty n rejects each grant
        // below.
        ProgressionGrantRequests& g = progression_grant_requests();
        const auto n = a.size() == 1 ? event_arg_integer(a, 0) : std::nullopt;
        if (name == "vek:grantManaPotions:v1") {
            // From 1 to 100 potions are accepted per event. The counts add up while they wait: 5
            // and then 7 leave 12.
            grant(c, 0, n && *n >= 1 && *n <= 100, u"grant-mana-potions-queued",
                  "authoritative mana potions queued on GameThread progression service", u"grant-mana-potions-invalid-count",
                  "authoritative mana potion event rejected: invalid count",
                  [&] { g.mana_potions.fetch_add(static_cast<std::int32_t>(*n)); });
        } else if (name == "vek:grantTestArmors:v1") {
            // The expected count of 24 equals the number of bits set in 0xFFFFFF. The mask is
            // combined by OR, so a repeated event before it is taken changes nothing.
            grant(c, 1, n && *n == 24, u"grant-test-armors-queued", "authoritative armor event queued on GameThread progression service",
                  u"grant-test-armors-catalog-mismatch", "authoritative armor event rejected: catalog mismatch",
                  [&] { g.armor_mask.fetch_or(0xFFFFFF); });
        } else if (name == "vek:grantTestWeapons:v1") {
            // Unlike the masks, this counts requests, so two accepted events leave two waiting.
            grant(c, 2, n && *n == 103, u"grant-test-weapons-queued",
                  "authoritative melee weapon event queued on GameThread progression service",
                  u"grant-test-weapons-catalog-mismatch", "authoritative weapon event rejected: catalog mismatch",
                  [&] { g.weapon_requests.fetch_add(1); });
        } else if (name == "vek:grantAllRunes:v1") {
            // Works like the armors, with 27 bits set in 0x7FFFFFF.
            grant(c, 3, n && *n == 27, u"grant-all-runes-queued",
                  "authoritative all-runes event queued on GameThread progression service",
                  u"grant-all-runes-catalog-mismatch", "authoritative all-runes event rejected: catalog mismatch",
                  [&] { g.rune_mask.fetch_or(0x7FFFFFF); });
        }
    }
}

}  // namespace VekMP
