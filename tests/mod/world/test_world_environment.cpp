// The server's world environment applied to the simulated game's clock and weather: the target
// clock, the read-back verification, speed and freeze, weather commands and their read-back, the
// one report per environment, and the rain sound.
#include <gtest/gtest.h>

#include <cstring>

#include "mod/session/server_session.hpp"
#include "mod/world/state/world_environment.hpp"
#include "sim/sim_world.hpp"

namespace {

using namespace VekMP;
using RC::Unreal::UObject;
namespace E = RC::Unreal::Engine;

// One environment packet in readable form. The defaults give day 0 at 00:00 with a clock that
// stands still, so a test names only the fields it is about. Designated initializers must follow
// declaration order, so reordering these fields breaks the tests that use them.
struct Packet {
    std::uint32_t revision = 1;
    std::uint64_t server_time = 10000;
    // The clock is day plus minute of the day (0 to 1439). The duration is the milliseconds one
    // game minute takes, and 0 means the clock does not advance.
    std::uint32_t day = 0;
    std::uint16_t minute = 0;
    std::uint32_t minute_duration = 0;
    std::uint32_t transition = 0;
    std::uint8_t weather = 0;
    // Bit value 1 freezes the clock. Bit value 2 asks for the weather at once, even when a
    // transition time is given.
    std::uint8_t flags = 0;
    // Thousandths of a minute already gone at the server time: 500 becomes 30 seconds.
    std::uint16_t permille = 0;

    // Packs the fields without padding at fixed offsets, each starting where the one before ends:
    // 7 + 4 = 11, 11 + 8 = 19, and so on up to 35 + 2 = 37. The fields are copied with memcpy
    // because most offsets are unaligned, and in the byte order of the machine. Bytes 0 to 5 stay
    // zero.
    std::array<std::uint8_t, 37> bytes() const {
        std::array<std::uint8_t, 37> b{};
        b[6] = 38;
        std::memcpy(b.data() + 7, &revision, 4);
        std::memcpy(b.data() + 11, &server_time, 8);
        std::memcpy(b.data() + 19, &day, 4);
        std::memcpy(b.data() + 23, &minute, 2);
        std::memcpy(b.data() + 25, &minute_duration, 4);
        std::memcpy(b.data() + 29, &transition, 4);
        b[33] = weather;
        b[34] = flags;
        std::memcpy(b.data() + 35, &permille, 2);
        return b;
    }
};

// The target is the packet's minute plus its age, server_now minus server_time, divided by the
// minute duration. The age counts only if the server clock is known, the clock is not frozen and
// the duration is not 0.
TEST(WorldEnvironmentClock, TargetClockFromPacketAndAge) {
    struct Case {
        const char* what;
        Packet packet;
        bool clock_known;
        double server_now;
        std::int32_t days, minute_of_day;
        float seconds;
    };
    Packet still{.server_time = 1000, .day = 3, .minute = 630, .permille = 500};
    // At server time 91000 this packet is 90000 ms old, which at 1000 ms a minute is 90 minutes:
    // 600 + 90 = 690.
    Packet running{.server_time = 1000, .day = 0, .minute = 600, .minute_duration = 1000};
    Packet frozen = running;
    frozen.flags = 1;
    // At server time 3500 the age is 2500 ms, or 2.5 minutes: 1439 + 2.5 = 1441.5, which wraps to
    // day 1, minute 1, 30 seconds.
    Packet midnight{.server_time = 1000, .day = 0, .minute = 1439, .minute_duration = 1000};
    const Case cases[] = {
        {"no minute duration: the age is ignored", still, true, 1e9, 3, 630, 30.0f},
        {"90 s at 1 s a minute", running, true, 91000, 0, 690, 0.0f},
        {"unknown server clock: no age", running, false, 91000, 0, 600, 0.0f},
        {"frozen: no age", frozen, true, 91000, 0, 600, 0.0f},
        {"past midnight the day advances", midnight, true, 3500, 1, 1, 30.0f},
    };
    for (const auto& c : cases) {
        const EnvironmentClock clock = environment_target_clock(c.packet.bytes(), c.clock_known, c.server_now);
        EXPECT_EQ(clock.days, c.days) << c.what;
        EXPECT_EQ(clock.minute_of_day, static_cast<std::uint32_t>(c.minute_of_day)) << c.what;
        // The clock carries the time twice, as minute of the day and as hours with minutes; both
        // forms must agree.
        EXPECT_EQ(clock.hours * 60 + clock.minutes, c.minute_of_day) << c.what;
        EXPECT_NEAR(clock.seconds, c.seconds, 0.01) << c.what;
    }
}

// Keeps the state, the applier and the report across passes, as a running session would, so a test
// can see what a second pass repeats and what it skips. Each test gets its own world.
class WorldEnvironment : public ::testing::Test {
protected:
    void SetUp() override {
        World = std::make_unique<VekSim::SimWorld>(VekSim::WorldOptions{});
        World->load_map();
        World->tick(0.016f);  // the world's game state and subsystems appear with its first frame
        UObject* game_state = E::fields(World->world()).get<UObject*>(u"GameState");
        const auto& list = E::fields(game_state).ref<RC::Unreal::FScriptArray>(u"Subsystems");
        // The list is read by position: the time subsystem is expected first and the weather
        // subsystem second.
        Time = static_cast<UObject**>(list.GetData())[0];
        Weather = static_cast<UObject**>(list.GetData())[1];
    }
    // Replaces the packet and marks both the environment and the rain sound as waiting. The stages
    // and the applier keep their values, so a stage left from an earlier pass stays visible until
    // a pass changes it.
    void receive(const Packet& p) {
        State.packet = p.bytes();
        State.received = State.pending = State.rain_audio_pending = true;
    }
    // One pass of the application and of the rain sound, the clock 600 ms later.
    void pass() {
        // 600 ms is longer than both the 500 ms retry wait and the 250 ms gap between looks at the
        // rain sound, so neither holds back a full pass.
        Now += 600;
        // The context refers to the fixture's own members, so what a pass writes is still there
        // for the checks after the context is gone.
        WorldEnvironmentContext c{State, Report, ReportPending, AcceptedServerTime};
        c.pawn = World->pawn();
        c.controller = World->player_controller();
        c.player_id = 4;
        c.tick_ms = 50000;
        c.now_ms = Now;
        apply_world_environment(Applier, c);
        apply_weather_audio(Applier, c);
    }
    // Returns the intensity last set on the rain sound, or -1 when the parameter was never set,
    // which keeps "not set" apart from a real 0.
    float rain_intensity() {
        UObject* sound = rain();
        auto* map = RC::Unreal::CastField<RC::Unreal::FMapProperty>(sound->GetPropertyByNameInChain(u"Parameters"));
        RC::Unreal::FScriptMapHelper helper(map, map->ContainerPtrToValuePtr<void>(sound));
        const RC::Unreal::FName key(u"sfxWeatherRainIntensity", RC::Unreal::FNAME_Add);
        const auto* value = helper.FindValueFromKey(&key);
        return value != nullptr ? *reinterpret_cast<const float*>(value) : -1.0f;
    }
    // Reads a counter property that the simulated object keeps of the calls made to it.
    int calls(UObject* o, const char16_t* counter) { return E::fields(o).get<RC::Unreal::int32>(counter); }
    UObject* rain() {
        UObject* audio = E::fields(World->player_controller()).get<UObject*>(u"m_WeatherAudioComponent");
        return E::fields(audio).get<UObject*>(u"RainAudio");
    }

    std::unique_ptr<VekSim::SimWorld> World;
    UObject* Time = nullptr;
    UObject* Weather = nullptr;
    WorldEnvironmentState State;
    // Remembers the subsystems found, the last applied revision and the weather read back.
    // Assigning a fresh one forces a new search.
    WorldEnvironmentApplier Applier;
    std::array<std::uint8_t, 27> Report{};
    bool ReportPending = false;
    // Server time of the last accepted environment; a packet with the same time is not reported
    // again. Tests set it to 0 to make a time count as new.
    std::uint64_t AcceptedServerTime = 0;
    double Now = 1000;
};

TEST_F(WorldEnvironment, AppliedVerifiedAndReportedOncePerEnvironment) {
    receive({.revision = 9, .server_time = 7000, .day = 2, .minute = 615, .minute_duration = 2000, .transition = 4000,
             .weather = 2, .flags = 1});
    pass();
    EXPECT_EQ(State.stage, "applied");
    EXPECT_FALSE(State.pending);
    EXPECT_EQ(Applier.applied_revision, 9u);
    // A game minute of 2000 ms runs 60000 / 2000 = 30 times as fast as real time.
    EXPECT_FLOAT_EQ(E::fields(Time).get<float>(u"GameTimeSpeed"), 30.0f);
    EXPECT_TRUE(E::fields(Time).get<bool>(u"bTimeFrozen"));
    EXPECT_EQ(calls(Weather, u"TransitionChanges"), 1) << "a transition time without the at-once flag";
    ASSERT_TRUE(ReportPending);
    std::uint32_t player = 0, revision = 0;
    std::uint16_t minute = 0;
    std::memcpy(&player, Report.data() + 7, 4);
    std::memcpy(&revision, Report.data() + 11, 4);
    std::memcpy(&minute, Report.data() + 25, 2);
    EXPECT_EQ(player, 4u);
    EXPECT_EQ(revision, 9u);
    EXPECT_EQ(Report[23], 2);
    EXPECT_EQ(Report[24], 7);
    EXPECT_EQ(minute, 615);

    // The same environment again (same server time) is applied but not reported again; freezing is
    // not repeated; a packet without the freeze bit unfreezes.
    ReportPending = false;
    // Only the revision is new here; the server time is still 7000, and that is what keeps the
    // report from being queued.
    receive({.revision = 10, .server_time = 7000, .day = 2, .minute = 615, .minute_duration = 2000, .weather = 2});
    pass();
    EXPECT_EQ(State.stage, "applied");
    EXPECT_FALSE(ReportPending);
    EXPECT_FALSE(E::fields(Time).get<bool>(u"bTimeFrozen"));
    EXPECT_EQ(calls(Time, u"FreezeCalls"), 1);
    // With no transition time a new command would count as an immediate change, so 0 shows that
    // none was sent.
    EXPECT_EQ(calls(Weather, u"ImmediateChanges"), 0) << "the weather was already commanded and read back";

    // A clock that does not advance leaves the game's speed as it was.
    receive({.revision = 11, .server_time = 8000, .day = 2, .minute = 615, .minute_duration = 0, .weather = 2});
    pass();
    EXPECT_EQ(State.stage, "applied");
    EXPECT_FLOAT_EQ(E::fields(Time).get<float>(u"GameTimeSpeed"), 30.0f);
}

TEST_F(WorldEnvironment, ReadBackDecidesAroundMidnightAndRetries) {
    struct Case {
        int skew;
        bool verified;
    };
    // Wanted 23:59: read back as 00:00 is one minute away across midnight; 23:57 is two.
    // Only a verified time is reported.
    for (const Case c : {Case{1, true}, Case{-2, false}}) {
        // All of this is cleared for each case. Without the reset the second case would carry
        // server time 500 as already accepted, and its missing report would prove nothing.
        State = {};
        Applier = {};
        ReportPending = false;
        AcceptedServerTime = 0;
        E::fields(Time).set<RC::Unreal::int32>(u"ClockSkewMinutes", c.skew);
        // A plain difference between 00:00 and 23:59 would be 1439 minutes, so the comparison has
        // to go around midnight to find 1. The case that fails runs last because the retry check
        // below needs its pending state.
        receive({.server_time = 500, .minute = 1439});
        pass();
        EXPECT_EQ(State.stage, c.verified ? "applied" : "time-apply-retry") << c.skew;
        EXPECT_EQ(State.pending, !c.verified);
        EXPECT_EQ(ReportPending, c.verified) << c.skew;
    }
    // Still pending: the next pass comes only after 500 ms.
    const std::string before = State.stage;
    WorldEnvironmentContext soon{State, Report, ReportPending, AcceptedServerTime};
    soon.pawn = World->pawn();
    soon.now_ms = Now + 100;
    // With the skew gone an application would now succeed, so an unchanged stage shows that the
    // early pass did nothing.
    E::fields(Time).set<RC::Unreal::int32>(u"ClockSkewMinutes", 0);
    apply_world_environment(Applier, soon);
    EXPECT_EQ(State.stage, before);
    pass();
    EXPECT_EQ(State.stage, "applied");
}

TEST_F(WorldEnvironment, WeatherThatDoesNotTakeIsCommandedAgain) {
    E::fields(Weather).set<bool>(u"bRefuseWeather", true);
    // Flags 3 is freeze plus at once, so the 4000 ms transition is passed over and the commands
    // count as immediate changes.
    receive({.transition = 4000, .weather = 3, .flags = 3});
    pass();
    EXPECT_EQ(State.stage, "weather-command-accepted-readback-stale");
    EXPECT_EQ(Applier.observed_weather, 0);
    pass();
    EXPECT_EQ(calls(Weather, u"ImmediateChanges"), 2);
    E::fields(Weather).set<bool>(u"bRefuseWeather", false);
    pass();
    EXPECT_EQ(State.stage, "applied");
    EXPECT_EQ(Applier.observed_weather, 3);
    EXPECT_EQ(calls(Time, u"FreezeCalls"), 1) << "the time was verified on every pass but frozen once";

    // When the subsystem cannot say, its weather controller answers.
    auto* get_weather = static_cast<RC::Unreal::UFunction*>(
        RC::Unreal::UObjectGlobals::FindObject(nullptr, nullptr, u"/Script/Vek.WeatherSubsystem:GetPlayerWeather"));
    ASSERT_NE(get_weather, nullptr);
    // The failure stays on the function until it is set back, so it is cleared right after the one
    // pass that needs it.
    get_weather->SetFailureMode(RC::Unreal::EFunctionFailure::Throw);
    receive({.weather = 2, .flags = 2});
    pass();
    get_weather->SetFailureMode(RC::Unreal::EFunctionFailure::None);
    EXPECT_EQ(State.stage, "applied");
    EXPECT_NE(Applier.resolver_detail.find("/controller-fallback"), std::string::npos) << Applier.resolver_detail;
}

TEST_F(WorldEnvironment, SubsystemsFoundByCaptureLibraryOrGetter) {
    receive({.weather = 1});
    pass();
    EXPECT_EQ(Applier.time_subsystem, Time);
    // rfind from position 0 with result 0 tests for a prefix: the detail begins with the way the
    // weather subsystem was found.
    EXPECT_EQ(Applier.resolver_detail.rfind("weather:game-state-library", 0), 0u) << Applier.resolver_detail;
    receive({.weather = 1});
    pass();
    EXPECT_EQ(Applier.resolver_detail.rfind("weather:cached", 0), 0u) << Applier.resolver_detail;

    // When the library call fails, the class getter finds them.
    Applier = {};
    auto* library = static_cast<RC::Unreal::UFunction*>(RC::Unreal::UObjectGlobals::FindObject(
        nullptr, nullptr, u"/Script/GameStateSubsystem.GameStateSubsystemBlueprintLibrary:GetGameStateSubsystemFromGameState"));
    ASSERT_NE(library, nullptr);
    library->SetFailureMode(RC::Unreal::EFunctionFailure::Throw);
    receive({.weather = 1});
    pass();
    // The detail still begins with the failed library call, although the getter then found the
    // subsystem.
    EXPECT_EQ(Applier.resolver_detail.rfind("weather:library-invoke-failed", 0), 0u) << Applier.resolver_detail;
    EXPECT_EQ(Applier.weather_subsystem, Weather);
    EXPECT_EQ(State.stage, "applied");
    library->SetFailureMode(RC::Unreal::EFunctionFailure::None);

    // A captured construction is taken first. Without a player id the report is not queued.
    Applier = {};
    ReportPending = false;
    AcceptedServerTime = 0;
    receive({.weather = 1});
    WorldEnvironmentContext c{State, Report, ReportPending, AcceptedServerTime};
    c.pawn = World->pawn();
    c.time_candidate = Time;
    c.weather_candidate = Weather;
    // Moves the fixture's clock along with the context, as a full pass would.
    c.now_ms = Now += 600;
    apply_world_environment(Applier, c);
    EXPECT_EQ(Applier.resolver_detail.rfind("weather:construct-capture", 0), 0u) << Applier.resolver_detail;
    // The server time is accepted even though no report is queued.
    EXPECT_EQ(AcceptedServerTime, 10000u);
    EXPECT_FALSE(ReportPending);
}

TEST_F(WorldEnvironment, RainPlaysByWeatherAndStops) {
    receive({.weather = 2});
    pass();
    EXPECT_EQ(State.rain_audio_stage, "rain-playing");
    EXPECT_TRUE(E::fields(rain()).get<bool>(u"bPlaying"));
    EXPECT_TRUE(E::fields(rain()).get<bool>(u"bShouldAlwaysPlay"));
    EXPECT_FALSE(State.rain_audio_pending);
    EXPECT_EQ(calls(Weather, u"ImmediateChanges"), 1) << "no transition time: at once without the flag";
    EXPECT_EQ(calls(Weather, u"TransitionChanges"), 0);

    // The sound is looked at every 250 ms at most.
    receive({.weather = 4});
    WorldEnvironmentContext soon{State, Report, ReportPending, AcceptedServerTime};
    soon.pawn = World->pawn();
    soon.controller = World->player_controller();
    soon.now_ms = Now + 100;
    // Only the sound is run here, not the environment, so the stop further down comes from the
    // packet's weather and not from a change in the game.
    apply_weather_audio(Applier, soon);
    EXPECT_EQ(State.rain_audio_stage, "rain-playing");
    // Exactly 250 ms is enough. The fixture's clock does not move, so the next full pass comes 600
    // - 250 = 350 ms after this look.
    soon.now_ms = Now + 250;
    apply_weather_audio(Applier, soon);
    EXPECT_EQ(State.rain_audio_stage, "rain-stopped");
    receive({.weather = 2});
    pass();

    auto* play = static_cast<RC::Unreal::UFunction*>(RC::Unreal::UObjectGlobals::FindObject(nullptr, nullptr, u"/Script/Vek.RainAudioComponent:Play"));
    ASSERT_NE(play, nullptr);
    // Counted from a moment when the rain is already playing, so the first case below only changes
    // the intensity.
    const auto plays = play->GetCallCount();
    struct Case {
        std::uint8_t weather;
        float intensity;
        bool playing;
    };
    // Dry and rainy weather alternate after the first case: 1 keeps playing, 4 stops, 3 plays
    // again, 0 stops, 2 plays again. That makes two calls of Play.
    for (const Case c : {Case{1, 0.3f, true}, Case{4, 0.0f, false}, Case{3, 1.0f, true}, Case{0, 0.0f, false}, Case{2, 0.6f, true}}) {
        receive({.weather = c.weather});
        pass();
        EXPECT_EQ(State.rain_audio_stage, c.playing ? "rain-playing" : "rain-stopped") << int(c.weather);
        EXPECT_EQ(E::fields(rain()).get<bool>(u"bPlaying"), c.playing) << int(c.weather);
        EXPECT_FLOAT_EQ(rain_intensity(), c.intensity) << int(c.weather);
    }
    EXPECT_EQ(play->GetCallCount() - plays, 2u) << "played only when it was not playing";
}

}  // namespace
