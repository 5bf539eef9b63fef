/*
 * Brings the running game's clock, weather and rain sound in line with a 37-byte environment
 * packet held in the shared state. The clock and weather pass finds the two game subsystems,
 * computes the target clock, writes both values and reads them back, and it clears its pending
 * flag once both readings agree. The rain pass works from the same packet with its own flag and
 * timer, so neither waits for the other. The applier keeps resolved objects and the last commanded
 * values between passes, and a pass that stops early leaves its flag set and a stage text saying
 * why.
 */
#include "mod/world/state/world_environment.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "mod/engine/engine_objects.hpp"
#include "mod/engine/engine_players.hpp"
#include "mod/engine/engine_properties.hpp"
#include "mod/engine/engine_property_writes.hpp"
#include "mod/engine/engine_reflect_readers.hpp"
#include "mod/engine/engine_wrappers.hpp"
#include "mod/engine/engine_world_call.hpp"
#include "mod/engine/engine_object_refs.hpp"
#include "modhost/unreal.hpp"

namespace VekMP {

using namespace RC::Unreal;

namespace {

// The pending flags stay set until a pass succeeds, so these are also the retry rates: at most two
// clock and weather passes and four rain passes a second.
constexpr double kApplyIntervalMs = 500;
constexpr double kRainIntervalMs = 250;

// Copies bytes because offsets such as 11 and 19 are not aligned for their types. The offset is
// not checked, so offset plus size must stay within 37, and the value is taken in the machine's
// own byte order.
template <class T>
T field(const std::array<std::uint8_t, 37>& packet, std::size_t offset) {
    T value;
    std::memcpy(&value, packet.data() + offset, sizeof value);
    return value;
}

// True when the pass is due (and then schedules the next one `interval` later).
bool due(double& next_ms, double now_ms, double interval) {
    // A next_ms of zero or less means that nothing is scheduled yet, so the first call runs at
    // once.
    if (next_ms > 0 && now_ms < next_ms) return false;
    next_ms = now_ms + interval;
    return true;
}

// Liveness is tested first, so the world test is reached only by objects that passed it.
bool in_world(UObject* object, UObject* world) { return is_live_object(object) && is_object_in_world(object, world); }

// Every failure ends in null: a dead owner, a read that throws or a dead value. Callers therefore
// need a single test.
UObject* live_object_property(UObject* object, const char16_t* name) {
    if (!is_live_object(object)) return nullptr;
    try {
        UObject* value = read_object_property(object, name);
        return is_live_object(value) ? value : nullptr;
    } catch (...) {
        return nullptr;
    }
}

// Holds what differs between the time and weather lookups, so one resolver serves both. The label
// starts the stage and detail texts, as in "weather-getter-missing".
struct SubsystemLookup {
    const char16_t* class_name;  // "GameTimeSubsystem" or "WeatherSubsystem"
    const char16_t* getter;      // "GetGameTime" or "GetGameWeather"
    const char* label;           // "time" or "weather"
};

// The library path: the game state's subsystem of the class, or a failure reason.
UObject* subsystem_from_library(UObject* game_state, UClass* cls, UObject* world, std::string& reason) {
    if (!is_live_object(game_state)) {
        reason = "game-state-missing";
        return nullptr;
    }
    // Blueprint library functions are static and run on the class default object, so no instance
    // is needed. It is searched by its own name first, then through its class path.
    UObject* library = UObjectGlobals::FindObject(nullptr, nullptr, u"/Script/GameStateSubsystem.Default__GameStateSubsystemBlueprintLibrary");
    if (!is_live_object(library)) library = find_class_default_object(u"/Script/GameStateSubsystem.GameStateSubsystemBlueprintLibrary");
    if (!is_live_object(library)) {
        reason = "library-default-missing";
        return nullptr;
    }
    WorldCall call;
    call.target = library;
    call.function = library->GetFunctionByNameInChain(u"GetGameStateSubsystemFromGameState");
    if (call.function == nullptr) {
        reason = "library-function-missing";
        return nullptr;
    }
    // All three parameters are asked for with the size of a pointer before anything is written, so
    // a function without them is refused with a reason and not run.
    if (!call.prepare(library, u"GetGameStateSubsystemFromGameState", 128) || call.param(u"GameState", 8) == nullptr ||
        call.param(u"Class", 8) == nullptr || call.param(u"ReturnValue", 8) == nullptr) {
        reason = "library-parameters-invalid";
        return nullptr;
    }
    if (!call.set_object(u"GameState", game_state) || !call.set_object(u"Class", cls)) {
        reason = "library-parameter-write-failed";
        return nullptr;
    }
    if (!call.run()) {
        reason = "library-invoke-failed";
        return nullptr;
    }
    // A missing return value becomes null and fails the same test as a subsystem that belongs to
    // another world.
    UObject* result = call.get<UObject*>(u"ReturnValue").value_or(nullptr);
    if (!in_world(result, world)) {
        reason = "library-instance-missing-or-wrong-world";
        return nullptr;
    }
    return result;
}

// Tries four sources in order: the cache, the candidate from the context, the library call and the
// class's static getter. The first object that lives in the pawn's world wins and is cached; if
// none does, the result is null and the stage names the step that failed.
UObject* capture_game_state_subsystem(WorldEnvironmentApplier& applier, WorldEnvironmentContext& c, UObject* world,
                                      UObject* game_state, UObject*& cache, UObject* candidate, const SubsystemLookup& lookup) {
    const std::string label = lookup.label;
    auto& stage = c.state.stage;
    // The cache is tested on every pass, because after a world change the pointer may be dead or
    // belong to the old world.
    if (in_world(cache, world)) {
        applier.resolver_detail = label + ":cached";
        return cache;
    }
    // Dropped before the search, so a failed lookup leaves null behind and not the stale pointer.
    cache = nullptr;
    if (in_world(candidate, world)) {
        cache = candidate;
        stage = label + "-captured";
        applier.resolver_detail = label + ":construct-capture";
        return cache;
    }
    const std::u16string class_name = lookup.class_name;
    auto* cls = static_cast<UClass*>(UObjectGlobals::FindObject(nullptr, nullptr, u"/Script/Vek." + class_name));
    if (!is_live_object(cls) || !cls->IsA<UClass>()) {
        stage = label + "-class-missing";
        applier.resolver_detail = label + ":class-lookup-failed";
        return nullptr;
    }
    std::string reason;
    if (UObject* found = subsystem_from_library(game_state, cls, world, reason)) {
        cache = found;
        stage = label + "-game-state-resolved";
        applier.resolver_detail = label + ":game-state-library";
        return cache;
    }
    // The library's failure reason stays in the detail even when the getter below succeeds, so it
    // can stand beside a resolved subsystem.
    applier.resolver_detail = label + ":" + reason;
    UObject* defaults = UObjectGlobals::FindObject(nullptr, nullptr, u"/Script/Vek.Default__" + class_name);
    if (!is_live_object(defaults)) defaults = cls->GetClassDefaultObject();
    if (!is_live_object(defaults)) {
        stage = label + "-class-default-missing";
        return nullptr;
    }
    WorldCall call;
    if (defaults->GetFunctionByNameInChain(lookup.getter) == nullptr) {
        stage = label + "-getter-missing";
        return nullptr;
    }
    if (!call.prepare(defaults, lookup.getter, 128) || call.param(u"WorldContextObject", 8) == nullptr) {
        stage = label + "-getter-parameters-invalid";
        return nullptr;
    }
    // The pawn tells the getter which world to look in; the result is still checked against that
    // world below.
    if (!call.set_object(u"WorldContextObject", c.pawn)) {
        stage = label + "-getter-context-write-failed";
        return nullptr;
    }
    if (!call.run()) {
        stage = label + "-getter-invoke-failed";
        return nullptr;
    }
    UObject* result = call.get<UObject*>(u"ReturnValue").value_or(nullptr);
    if (!in_world(result, world)) {
        stage = label + "-instance-missing-or-wrong-world";
        return nullptr;
    }
    cache = result;
    return cache;
}

bool call_without_parameters(UObject* target, const char16_t* name) {
    if (!is_live_object(target)) return false;
    try {
        UFunction* function = target->GetFunctionByNameInChain(name);
        // The parameter size counts a return value too, so functions with arguments or a result
        // are refused. The small buffer below only gives the call a valid address.
        if (function == nullptr || function->GetParmsSize() != 0) return false;
        std::uint8_t unused[16] = {};
        return try_process_event(target, function, unused);
    } catch (...) {
        return false;
    }
}

// The chain stops at the first parameter that cannot be set, so the game function does not run
// with half a clock. True means the call ran; the caller reads the clock back to learn whether it
// took effect.
bool set_game_time(UObject* time, const EnvironmentClock& clock) {
    try {
        WorldCall call;
        return call.prepare(time, u"SetCurrentGameTime", 128) && call.set<std::int32_t>(u"Days", clock.days) &&
               call.set<std::int32_t>(u"Hours", clock.hours) && call.set<std::int32_t>(u"Minutes", clock.minutes) &&
               call.set<float>(u"Seconds", clock.seconds) && call.run();
    } catch (...) {
        return false;
    }
}

// The minute of day the game reports, when its answer is a plausible clock.
std::optional<std::uint16_t> read_clock_minute(UObject* time) {
    try {
        WorldCall call;
        if (!call.prepare(time, u"GetCurrentClockTime", 128) || call.param(u"ReturnValue", 16) == nullptr || !call.run()) {
            return std::nullopt;
        }
        std::int32_t hours = 0, minutes = 0;
        double seconds = 0;
        // The 16-byte result is read as two 32-bit integers, hours and minutes, followed by
        // seconds as a double at byte 8.
        const std::uint8_t* value = call.at(call.param(u"ReturnValue", 16));
        std::memcpy(&hours, value, 4);
        std::memcpy(&minutes, value + 4, 4);
        std::memcpy(&seconds, value + 8, 8);
        // The range check bounds the result at 23 * 60 + 59 = 1439, which fits 16 bits. A refused
        // reading counts as an unverified clock.
        if (hours < 0 || hours > 23 || minutes < 0 || minutes > 59 || !std::isfinite(seconds)) return std::nullopt;
        return static_cast<std::uint16_t>(hours * 60 + minutes);
    } catch (...) {
        return std::nullopt;
    }
}

bool command_weather(UObject* weather, const char16_t* function, std::uint8_t value) {
    try {
        WorldCall call;
        return call.prepare(weather, function, 64) && call.set_byte(u"NewWeather", value) && call.run();
    } catch (...) {
        return false;
    }
}

}  // namespace

// Moves the packet's clock forward by the server time passed since it was stamped. Example: day 2,
// minute 1439, permille 500, 2000 ms per minute and 3000 ms elapsed give a fraction of 0.5 + 1.5 =
// 2, a total of 4321 minutes, and so day 3, 00:01:00.
EnvironmentClock environment_target_clock(const std::array<std::uint8_t, 37>& packet, bool clock_known, double server_now_ms) {
    const auto server_time = field<std::uint64_t>(packet, 11);
    const auto day = field<std::uint32_t>(packet, 19);
    const auto minute = field<std::uint16_t>(packet, 23);
    const auto minute_duration = field<std::uint32_t>(packet, 25);
    const auto flags = packet[34];
    const auto permille = field<std::uint16_t>(packet, 35);
    double elapsed = 0;
    // With an unknown server clock, or a stamp later than now, elapsed stays zero and the packet's
    // own time is used.
    if (clock_known && server_now_ms - static_cast<double>(server_time) > 0) elapsed = server_now_ms - static_cast<double>(server_time);
    double fraction = permille / 1000.0;
    // Bit 0 marks a frozen clock, which must not advance. The zero test also prevents a division
    // by zero.
    if ((flags & 1) == 0 && minute_duration != 0) fraction += elapsed / minute_duration;
    const double total = day * 1440.0 + minute + fraction;
    const double whole = total <= 0 ? 0 : std::floor(total);
    EnvironmentClock clock;
    // The cap is applied before the cast, since an unsigned 32-bit day may not fit the signed
    // field.
    clock.days = static_cast<std::int32_t>(std::min(std::floor(whole / 1440), 1000000.0));
    clock.minute_of_day = static_cast<std::uint32_t>(std::fmod(whole, 1440.0));
    clock.hours = static_cast<std::int32_t>(clock.minute_of_day / 60);
    clock.minutes = static_cast<std::int32_t>(clock.minute_of_day % 60);
    // The fractional minute becomes seconds, so 0.25 gives 15. The upper limit keeps a value just
    // under 60 from rounding up to 60 as a float.
    clock.seconds = static_cast<float>(std::clamp((total - std::floor(total)) * 60.0, 0.0, 59.999));
    return clock;
}

void apply_world_environment(WorldEnvironmentApplier& a, WorldEnvironmentContext& c) {
    WorldEnvironmentState& s = c.state;
    // The timer is tested last, so calls that stop for a missing packet or pawn do not use up the
    // interval.
    if (!s.received || !s.pending || !is_live_object(c.pawn) || !due(a.next_apply_ms, c.now_ms, kApplyIntervalMs)) return;
    UObject* world = live_world_of(c.pawn);
    if (world == nullptr) {
        s.stage = "local-world-missing";
        return;
    }
    UObject* game_state = live_object_property(world, u"GameState");
    // A missing game state does not end the pass: the cache, the candidate and the getter can
    // still supply the subsystems.
    if (!in_world(game_state, world)) game_state = nullptr;
    UObject* time = capture_game_state_subsystem(a, c, world, game_state, a.time_subsystem, c.time_candidate,
                                                 {u"GameTimeSubsystem", u"GetGameTime", "time"});
    if (time == nullptr) return;
    UObject* weather = capture_game_state_subsystem(a, c, world, game_state, a.weather_subsystem, c.weather_candidate,
                                                    {u"WeatherSubsystem", u"GetGameWeather", "weather"});
    if (weather == nullptr) return;

    const auto& packet = s.packet;
    // The offset is local time minus server time: tick 10000 with offset 400 means server time
    // 9600.
    const double server_now = c.clock_known ? static_cast<double>(c.tick_ms) - c.clock_offset_ms : 0;
    const EnvironmentClock clock = environment_target_clock(packet, c.clock_known, server_now);
    const auto minute_duration = field<std::uint32_t>(packet, 25);
    const auto transition = field<std::uint32_t>(packet, 29);
    const std::uint8_t wanted_weather = packet[33];
    const std::uint8_t flags = packet[34];

    bool time_verified = false;
    if (set_game_time(time, clock)) {
        if (const auto observed = read_clock_minute(time)) {
            a.observed_minute_of_day = *observed;
            const int d = std::abs(static_cast<int>(*observed) - static_cast<int>(clock.minute_of_day));
            // The distance wraps at midnight: 1439 observed against 0 wanted differs by 1439, and
            // min(1439, 1) accepts it. One minute of tolerance allows for the clock turning over
            // between write and reading.
            time_verified = std::min(d, 1440 - d) <= 1;
        }
    }
    if (time_verified) {
        if (minute_duration != a.last_minute_duration_ms) {
            bool written = true;
            // The speed is game time per real time, so 2000 ms per game minute gives 30. A
            // duration of zero leaves the speed as it is.
            if (minute_duration != 0) written = set_float_property_by_name(time, u"GameTimeSpeed", 60000.0 / minute_duration);
            if (written) a.last_minute_duration_ms = minute_duration;
        }
        const bool frozen = (flags & 1) != 0;
        // Until one call has succeeded, either state is sent; after that, only a change is.
        if (!a.freeze_applied || a.last_freeze != frozen) {
            if (call_without_parameters(time, frozen ? u"FreezeTime" : u"UnfreezeTime")) {
                a.freeze_applied = true;
                a.last_freeze = frozen;
            }
        }
    }

    // The command is not repeated while the last one matches and no reading contradicts it; 0xFF
    // counts as no reading.
    bool weather_done = wanted_weather == a.last_commanded_weather &&
                        (a.observed_weather == 0xFF || a.observed_weather == wanted_weather);
    if (!weather_done) {
        // The transition length only chooses between the two functions here; it is not passed to
        // the game.
        const bool immediate = (flags & 2) != 0 || transition == 0;
        if (command_weather(weather, immediate ? u"SetPlayerWeatherImmediate" : u"SetPlayerWeather", wanted_weather)) {
            a.last_commanded_weather = wanted_weather;
            weather_done = true;
        }
    }
    bool weather_verified = false;
    if (weather_done) {
        auto observed = read_enum_function_result(weather, u"GetPlayerWeather");
        // Appending does not grow the text without end, because the weather lookup assigns it
        // afresh on each pass.
        a.resolver_detail += "/subsystem-readback";
        if (!observed) {
            UObject* controller = live_object_property(weather, u"WeatherController");
            if (in_world(controller, world)) observed = read_enum_function_result(controller, u"GetCurrentWeather");
            a.resolver_detail += "/controller-fallback";
        }
        if (observed) {
            a.observed_weather = *observed;
            weather_verified = *observed == wanted_weather;
            // Forgetting the command makes the next pass send the weather again.
            if (!weather_verified) a.last_commanded_weather = 0xFF;
        }
    }

    const auto server_time = field<std::uint64_t>(packet, 11);
    // The report is built once per packet server time, as soon as the clock is verified and the
    // weather command accepted. It does not wait for a matching weather reading.
    if (time_verified && weather_done && server_time != c.accepted_report_server_time_ms) {
        auto& r = c.report;
        const std::uint32_t revision = field<std::uint32_t>(packet, 7);
        const std::uint64_t now = c.tick_ms;
        const std::uint8_t constant = 7;
        std::memcpy(r.data() + 7, &c.player_id, 4);
        std::memcpy(r.data() + 11, &revision, 4);
        std::memcpy(r.data() + 15, &now, 8);
        r[23] = wanted_weather;
        r[24] = constant;
        // This is the minute read back from the game, which may differ by one from the target.
        std::memcpy(r.data() + 25, &a.observed_minute_of_day, 2);
        if (c.player_id != 0) c.report_pending = true;
        c.accepted_report_server_time_ms = server_time;
    }

    // Both readings must agree before the work counts as done. Otherwise the flag stays set and
    // the stage tells which half is still awaited.
    if (time_verified && weather_verified) {
        s.pending = false;
        a.applied_revision = field<std::uint32_t>(packet, 7);
        s.stage = "applied";
    } else if (time_verified && weather_done) {
        s.stage = "weather-command-accepted-readback-stale";
    } else if (time_verified) {
        s.stage = "weather-apply-retry";
    } else {
        s.stage = "time-apply-retry";
    }
}

void apply_weather_audio(WorldEnvironmentApplier& a, WorldEnvironmentContext& c) {
    WorldEnvironmentState& s = c.state;
    if (!s.received || !s.rain_audio_pending || !is_live_object(c.pawn) || !due(a.next_rain_ms, c.now_ms, kRainIntervalMs)) return;
    UObject* world = live_world_of(c.pawn);
    if (world == nullptr) {
        s.rain_audio_stage = "local-world-missing";
        return;
    }
    if (!in_world(c.controller, world)) {
        s.rain_audio_stage = "local-controller-missing";
        return;
    }
    UObject* audio = live_object_property(c.controller, u"m_WeatherAudioComponent");
    if (audio == nullptr) audio = live_object_property(c.controller, u"WeatherAudioComponent");
    if (!in_world(audio, world)) {
        s.rain_audio_stage = "weather-audio-component-missing";
        return;
    }
    UObject* rain = live_object_property(audio, u"RainAudio");
    if (!in_world(rain, world)) {
        s.rain_audio_stage = "rain-audio-component-missing";
        return;
    }
    // A different component makes the recorded playing state meaningless, so it is reset and Play
    // will be called on the new one. Failure to set the always-play option is ignored and does not
    // hold up the rain.
    if (rain != a.rain_audio) {
        a.weather_audio = audio;
        a.rain_audio = rain;
        a.rain_playing = false;
        WorldCall always;
        try {
            if (always.prepare(rain, u"SetShouldAlwaysPlay", 64) && always.set_bool(u"bValue", true)) always.run();
        } catch (...) {
        }
    }
    float intensity = 0;
    // Weather values other than 1, 2 and 3 leave the intensity at zero, which leads to the Stop
    // branch.
    switch (s.packet[33]) {
    case 1: intensity = 0.3f; break;
    case 2: intensity = 0.6f; break;
    case 3: intensity = 1.0f; break;
    default: break;
    }
    // Written before Play, so the sound starts at the right level. When rain only changes
    // strength, such as 1 to 3, this write is the whole change.
    if (!set_named_float_parameter(rain, u"sfxWeatherRainIntensity", intensity)) {
        s.rain_audio_stage = "rain-intensity-write-failed";
        return;
    }
    if (intensity > 0.001f) {
        if (!a.rain_playing && !call_without_parameters(rain, u"Play")) {
            s.rain_audio_stage = "rain-play-failed";
            return;
        }
        a.rain_playing = true;
        s.rain_audio_stage = "rain-playing";
    } else {
        // Stop is called whatever rain_playing says, so a component that was started elsewhere
        // falls silent too.
        if (!call_without_parameters(rain, u"Stop")) {
            s.rain_audio_stage = "rain-stop-failed";
            return;
        }
        a.rain_playing = false;
        s.rain_audio_stage = "rain-stopped";
    }
    // Reached only after the intensity write and any needed Play or Stop succeeded; the earlier
    // returns leave the flag set for another try.
    s.rain_audio_pending = false;
}

}  // namespace VekMP
