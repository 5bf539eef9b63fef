// The game's clock and weather: the game state with its time and weather subsystems (built when a
// world opens, so construction callbacks see them), the subsystem library and static getters, the
// weather controller, and the controller's weather audio with its rain sound. Changes that a
// player would see or hear are printed as "vek-sim-game: ..." lines.
#include <cmath>
#include <cstdio>
#include <iostream>
#include <memory>

#include "sim/content/content.hpp"

namespace VekSim {

namespace {

// Ends with endl so each line is flushed at once and can be seen by whoever reads the output while
// the process still runs.
void say(const std::string& line) { std::cout << "vek-sim-game: " << line << std::endl; }

// Scans the game state's list in order and returns the first live object that is of the class or
// derives from it. A null or garbage game state, a null class or no match gives null, so callers
// can pass on unchecked pointers. The object given must have a Subsystems array.
UObject* subsystem_of(UObject* game_state, UClass* cls) {
    if (game_state == nullptr || game_state->IsGarbage() || cls == nullptr) return nullptr;
    const auto& list = E::fields(game_state).ref<FScriptArray>(u"Subsystems");
    for (int32 i = 0; i < list.Num(); ++i) {
        // The script array knows nothing of its element type, so its data is read as object
        // pointers. That matches the element size used when appending.
        UObject* s = static_cast<UObject**>(list.GetData())[i];
        if (s != nullptr && !s->IsGarbage() && s->IsA(cls)) return s;
    }
    return nullptr;
}

// Goes from any object to its world and on to that world's game state, giving null if either is
// missing. It does not test for a garbage game state, because subsystem_of does.
UObject* game_state_of(UObject* context) {
    UObject* world = context != nullptr ? context->GetWorld() : nullptr;
    return world != nullptr ? E::fields(world).get<UObject*>(u"GameState") : nullptr;
}

// Add makes room for one pointer without giving it a value and returns its index. The slot is
// filled right away so that a later scan does not read an undefined pointer.
void world_environment_content_append(FScriptArray& array, UObject* object) {
    const int32 index = array.Add(1, sizeof(UObject*));
    static_cast<UObject**>(array.GetData())[index] = object;
}

// Formats game seconds as day, hour and minute, dropping odd seconds. For 135930 the day is 1 and
// 49530 seconds remain, which gives 13 hours and 45 minutes: "day=1 13:45".
std::string clock_text(double total_seconds) {
    const double day_seconds = std::fmod(total_seconds, 86400.0);
    char text[64];
    std::snprintf(text, sizeof text, "day=%lld %02d:%02d", static_cast<long long>(total_seconds / 86400.0),
                  static_cast<int>(day_seconds / 3600), static_cast<int>(std::fmod(day_seconds, 3600.0) / 60));
    return text;
}

// What the frame callback remembers between frames. It lives behind a shared pointer because the
// callback captures by value, and so can still change it and share it among copies of itself.
struct FrameState {
    UObject* engine = nullptr;
};

}  // namespace

// The FMOD audio component and the engine's actor component must be registered beforehand, as they
// serve as parents below. The frame callback set up at the end keeps the class pointers made here.
void register_world_environment_content() {
    UClass* object_class = nullptr;
    UClass* subsystem = E::ClassBuilder(u"/Script/GameStateSubsystem.GameStateSubsystem", object_class).finish();
    UClass* game_state = E::ClassBuilder(u"/Script/Engine.GameStateBase", object_class)
                             .add(E::Prop::Array(u"Subsystems", E::Prop::Object(u"", subsystem)))
                             .finish();

    UScriptStruct* clock = E::StructBuilder(u"/Script/Vek.ClockTime")
                               .add(E::Prop::Int(u"Hours"))
                               .add(E::Prop::Int(u"Minutes"))
                               .add(E::Prop::Double(u"Seconds"))
                               .finish();
    // The clock is kept as game seconds since day 0; GameTimeSpeed is game seconds per real second.
    // ClockSkewMinutes: the game reports its clock this far off (for tests of the read-back).
    UClass* time = E::ClassBuilder(u"/Script/Vek.GameTimeSubsystem", subsystem)
                       .add(E::Prop::Double(u"TotalGameSeconds"))
                       .add(E::Prop::Int(u"ClockSkewMinutes"))
                       .add(E::Prop::Float(u"GameTimeSpeed"))
                       .add(E::Prop::Bool(u"bTimeFrozen"))
                       .add(E::Prop::Double(u"LastWorldSeconds"))
                       .add(E::Prop::Int(u"FreezeCalls"))
                       .construct([](UObject* self) { E::fields(self).set<float>(u"GameTimeSpeed", 1.0f); })
                       .finish();
    E::FunctionBuilder(time, u"SetCurrentGameTime")
        .param(E::Prop::Int(u"Days"))
        .param(E::Prop::Int(u"Hours"))
        .param(E::Prop::Int(u"Minutes"))
        .param(E::Prop::Float(u"Seconds"))
        .body([](UObject* self, E::Parms& p) {
            // The double factors make the sum run in floating point, so a large day count does not
            // overflow an integer. Day 2 at 6:30:15 gives 172800 + 21600 + 1800 + 15 = 196215.
            // Parts are not range-checked: 25 hours on day 0 is 1 o'clock on day 1.
            const double total = p.get<int32>(u"Days") * 86400.0 + p.get<int32>(u"Hours") * 3600.0 +
                                 p.get<int32>(u"Minutes") * 60.0 + p.get<float>(u"Seconds");
            // Works on a frozen clock too, as the freeze flag is not consulted. LastWorldSeconds
            // is left alone, so a running clock goes on from the new value at the next frame.
            E::fields(self).set<double>(u"TotalGameSeconds", total);
            say("game time set " + clock_text(total));
        })
        .finish();
    E::FunctionBuilder(time, u"GetCurrentClockTime")
        .ret(E::Prop::Struct(u"", clock))
        .body([clock](UObject* self, E::Parms& p) {
            // The skew, in minutes, is added only to the reported time. The stored total stays
            // exact.
            const double total = E::fields(self).get<double>(u"TotalGameSeconds") + E::fields(self).get<int32>(u"ClockSkewMinutes") * 60.0;
            // fmod keeps the sign of its input, so a negative total needs the second wrap. At
            // midnight on day 0 with a skew of -5 minutes the total is -300. Adding a day gives
            // 86100, which reads as 23:55.
            const double day_seconds = std::fmod(std::fmod(total, 86400.0) + 86400.0, 86400.0);
            // Lays a parameter view over the returned struct so its members can be set by name,
            // with the clock struct supplying the offsets.
            E::Parms out(clock, p.value_ptr(u"ReturnValue"));
            out.set<int32>(u"Hours", static_cast<int32>(day_seconds / 3600));
            out.set<int32>(u"Minutes", static_cast<int32>(std::fmod(day_seconds, 3600.0) / 60));
            out.set<double>(u"Seconds", std::fmod(day_seconds, 60.0));
        })
        .finish();
    E::FunctionBuilder(time, u"FreezeTime")
        .body([](UObject* self, E::Parms&) {
            // Each call is counted, even on a clock that is already frozen, so repeated requests
            // can be told from a single one. Unfreezing does not reset the count.
            E::fields(self).set<bool>(u"bTimeFrozen", true);
            ++E::fields(self).ref<int32>(u"FreezeCalls");
        })
        .finish();
    E::FunctionBuilder(time, u"UnfreezeTime").body([](UObject* self, E::Parms&) { E::fields(self).set<bool>(u"bTimeFrozen", false); }).finish();

    UClass* controller = E::ClassBuilder(u"/Script/Vek.WeatherController", object_class)
                             .add(E::Prop::Byte(u"CurrentWeather"))
                             .finish();
    E::FunctionBuilder(controller, u"GetCurrentWeather")
        .ret(E::Prop::Byte(u""))
        .body([](UObject* self, E::Parms& p) { p.set<uint8>(u"ReturnValue", E::fields(self).get<uint8>(u"CurrentWeather")); })
        .finish();
    // bRefuseWeather: the game keeps its weather whatever it is told (for tests of the read-back).
    UClass* weather = E::ClassBuilder(u"/Script/Vek.WeatherSubsystem", subsystem)
                          .add(E::Prop::Object(u"WeatherController", controller))
                          .add(E::Prop::Bool(u"bRefuseWeather"))
                          .add(E::Prop::Int(u"ImmediateChanges"))
                          .add(E::Prop::Int(u"TransitionChanges"))
                          .finish();
    // Common body of both setters. The request is counted before anything can reject it, so the
    // counters tell how often each function was called and not how often the weather changed.
    auto set_weather = [](UObject* self, uint8 value, bool immediate) {
        auto f = E::fields(self);
        ++f.ref<int32>(immediate ? u"ImmediateChanges" : u"TransitionChanges");
        UObject* c = f.get<UObject*>(u"WeatherController");
        // Leaves before the write and the printed line, so a "weather" line appears only when the
        // value was really stored. Storing the value that is already there prints a line as well.
        if (c == nullptr || f.get<bool>(u"bRefuseWeather")) return;
        E::fields(c).set<uint8>(u"CurrentWeather", value);
        say("weather " + std::to_string(value) + (immediate ? " immediate" : " transition"));
    };
    E::FunctionBuilder(weather, u"SetPlayerWeatherImmediate")
        .param(E::Prop::Byte(u"NewWeather"))
        .body([set_weather](UObject* self, E::Parms& p) { set_weather(self, p.get<uint8>(u"NewWeather"), true); })
        .finish();
    E::FunctionBuilder(weather, u"SetPlayerWeather")
        .param(E::Prop::Byte(u"NewWeather"))
        .body([set_weather](UObject* self, E::Parms& p) { set_weather(self, p.get<uint8>(u"NewWeather"), false); })
        .finish();
    E::FunctionBuilder(weather, u"GetPlayerWeather")
        .ret(E::Prop::Byte(u""))
        .body([](UObject* self, E::Parms& p) {
            UObject* c = E::fields(self).get<UObject*>(u"WeatherController");
            // Without a controller the answer is 0, which looks the same as a controller whose
            // stored weather is 0.
            p.set<uint8>(u"ReturnValue", c != nullptr ? E::fields(c).get<uint8>(u"CurrentWeather") : 0);
        })
        .finish();

    // Static getters on the class default objects, and the subsystem library.
    for (auto [owner, getter] : {std::pair{time, u"GetGameTime"}, std::pair{weather, u"GetGameWeather"}}) {
        // A structured binding cannot be captured by a lambda in C++17, so the class is copied to
        // an ordinary local. Each getter then looks for its own class.
        UClass* const cls = owner;
        E::FunctionBuilder(cls, getter)
            .param(E::Prop::Object(u"WorldContextObject", nullptr))
            .ret(E::Prop::Object(u"", nullptr))
            .body([cls](UObject*, E::Parms& p) { p.set<UObject*>(u"ReturnValue", subsystem_of(game_state_of(p.get<UObject*>(u"WorldContextObject")), cls)); })
            .finish();
    }
    UClass* library = E::ClassBuilder(u"/Script/GameStateSubsystem.GameStateSubsystemBlueprintLibrary", object_class).finish();
    E::FunctionBuilder(library, u"GetGameStateSubsystemFromGameState")
        .param(E::Prop::Object(u"GameState", nullptr))
        .param(E::Prop::Class(u"Class", nullptr))
        .ret(E::Prop::Object(u"", nullptr))
        .body([](UObject*, E::Parms& p) {
            // Same search as the static getters, but the caller supplies the game state and class
            // directly. The class arrives as a plain object pointer and is cast back. Null for
            // either gives null.
            p.set<UObject*>(u"ReturnValue", subsystem_of(p.get<UObject*>(u"GameState"), static_cast<UClass*>(p.get<UObject*>(u"Class"))));
        })
        .finish();

    // The controller's weather audio and its rain sound.
    UClass* sound = find_class(u"/Script/FMODStudio.FMODAudioComponent");
    UClass* rain = E::ClassBuilder(u"/Script/Vek.RainAudioComponent", sound)
                       .add(E::Prop::Bool(u"bPlaying"))
                       .add(E::Prop::Bool(u"bShouldAlwaysPlay"))
                       .finish();
    E::FunctionBuilder(rain, u"SetShouldAlwaysPlay")
        .param(E::Prop::Bool(u"bValue"))
        .body([](UObject* self, E::Parms& p) { E::fields(self).set<bool>(u"bShouldAlwaysPlay", p.get_bool(u"bValue")); })
        .finish();
    E::FunctionBuilder(rain, u"Play")
        .body([](UObject* self, E::Parms&) {
            E::fields(self).set<bool>(u"bPlaying", true);
            float intensity = 0;
            // The Parameters map is not declared on this class, so it has to come from the FMOD
            // component it derives from. The intensity is read at this moment only: a later change
            // of the parameter is not printed until Play is called again.
            auto* map = CastField<FMapProperty>(self->GetPropertyByNameInChain(u"Parameters"));
            FScriptMapHelper helper(map, map->ContainerPtrToValuePtr<void>(self));
            // FNAME_Add creates the name if it is not known yet. The key is then valid even when
            // nobody has set the parameter, in which case the lookup finds nothing and the
            // intensity stays 0.
            const FName key(u"sfxWeatherRainIntensity", FNAME_Add);
            if (const uint8* value = helper.FindValueFromKey(&key)) intensity = *reinterpret_cast<const float*>(value);
            char text[32];
            std::snprintf(text, sizeof text, "%.2f", intensity);
            say(std::string("rain playing intensity=") + text);
        })
        .finish();
    E::FunctionBuilder(rain, u"Stop")
        .body([](UObject* self, E::Parms&) {
            // Does not check whether the sound was playing, so each call prints its line.
            E::fields(self).set<bool>(u"bPlaying", false);
            say("rain stopped");
        })
        .finish();
    UClass* weather_audio = E::ClassBuilder(u"/Script/Vek.WeatherAudioComponent", find_class(u"/Script/Engine.ActorComponent"))
                                .add(E::Prop::Object(u"RainAudio", rain))
                                .finish();

    // When a world opens: its game state and subsystems, and the player controller's weather audio.
    // The clock runs with the world's time.
    auto state = std::make_shared<FrameState>();
    // Runs each frame and gives up early while some part of the world is not there yet, trying
    // again on the next one. The class pointers are captured by value because the locals of this
    // function are gone by then.
    on_frame([=](uint64) {
        // The search is repeated only until an engine is found. After that the stored pointer is
        // used.
        if (state->engine == nullptr) state->engine = UObjectGlobals::FindFirstOf(u"GameEngine");
        if (state->engine == nullptr) return;
        UObject* viewport = E::fields(state->engine).get<UObject*>(u"GameViewport");
        UObject* world = viewport != nullptr ? E::fields(viewport).get<UObject*>(u"World") : nullptr;
        if (world == nullptr || world->IsGarbage()) return;
        UObject* gs = E::fields(world).get<UObject*>(u"GameState");
        // A world without a live game state gets a new one, so opening another world starts a
        // fresh clock and fresh weather. On later frames this block is skipped.
        if (gs == nullptr || gs->IsGarbage()) {
            UObject* level = E::fields(world).get<UObject*>(u"PersistentLevel");
            gs = NewObject(level, game_state, FName(u"GameStateBase_0"));
            // Stored in the world before the subsystems are created, so code that runs during
            // their construction can already reach the game state. Its subsystem list is still
            // empty at that point.
            E::fields(world).set<UObject*>(u"GameState", gs);
            auto& list = E::fields(gs).ref<FScriptArray>(u"Subsystems");
            UObject* t = NewObject(gs, time, FName(u"GameTimeSubsystem_0"));
            // Starts measuring from the world's present time. If the world is already 120 seconds
            // old, those seconds would otherwise be added to the clock on its first update.
            E::fields(t).set<double>(u"LastWorldSeconds", E::fields(world).get<double>(u"TimeSeconds"));
            // 28800 game seconds, so a new world starts at 08:00 on day 0.
            E::fields(t).set<double>(u"TotalGameSeconds", 8 * 3600.0);
            world_environment_content_append(list, t);
            UObject* w = NewObject(gs, weather, FName(u"WeatherSubsystem_0"));
            // The controller is attached before the subsystem is added to the list, so whoever
            // finds the subsystem there also finds its controller.
            E::fields(w).set<UObject*>(u"WeatherController", NewObject(w, controller, FName(u"WeatherController_0")));
            world_environment_content_append(list, w);
        }
        if (UObject* t = subsystem_of(gs, time)) {
            auto f = E::fields(t);
            const double now = E::fields(world).get<double>(u"TimeSeconds");
            // Adds the world time since the last frame, scaled by the speed. From 10.0 to 10.5
            // seconds at speed 60 the clock gains 30 game seconds.
            if (!f.get<bool>(u"bTimeFrozen")) f.ref<double>(u"TotalGameSeconds") += (now - f.get<double>(u"LastWorldSeconds")) * f.get<float>(u"GameTimeSpeed");
            // Updated even while the clock is frozen, so the frozen span is dropped. Otherwise the
            // clock would jump ahead by all of it when unfrozen.
            f.set<double>(u"LastWorldSeconds", now);
        }
        UObject* pc = local_player_controller(state->engine);
        // Controllers of a class without this property get no weather audio. Returning is harmless
        // to the clock, which has already been advanced.
        if (pc == nullptr || pc->GetPropertyByNameInChain(u"m_WeatherAudioComponent") == nullptr) return;
        // Created once for each controller. A new controller starts with a null field and so gets
        // its own audio.
        if (E::fields(pc).get<UObject*>(u"m_WeatherAudioComponent") == nullptr) {
            UObject* audio = create_component(pc, weather_audio, u"WeatherAudio");
            // The rain sound is linked before the audio component is stored on the controller, so
            // code that finds the component there finds its rain sound as well.
            E::fields(audio).set<UObject*>(u"RainAudio", NewObject(audio, rain, FName(u"RainAudio")));
            E::fields(pc).set<UObject*>(u"m_WeatherAudioComponent", audio);
        }
    });
}

}  // namespace VekSim
