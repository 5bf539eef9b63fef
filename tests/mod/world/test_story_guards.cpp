// Story guards: while connected, the three guarded story region actions do not run and the main
// story's own chapter notification class is taken away; a disconnect gives it back and lets the
// region actions run again.
#include "mod/world/story/notification_visuals.hpp"
#include "mod/world/story/story_guards.hpp"
#include "mod/world/world_state.hpp"
#include "tests/mod/world/world_fixture.hpp"

namespace VekTest {
namespace {

constexpr const char* kStoryLevel = R"({"actors": [{"kind": "save", "name": "SaveData"}, {"kind": "story", "name": "MainStory"},
  {"kind": "region", "name": "RegionVolume_UAID_2CF05D7A93555BBE02_1143888156", "trait": "RegionTrait_Story_ChangeToChapter1", "x": 3000},
  {"kind": "region", "name": "RegionVolume_Elsewhere", "trait": "RegionTrait_Story_ChangeToChapter1", "x": -3000},
  {"kind": "region", "name": "RegionVolume_UAID_047C16E8ECBE0A4A02_1342067407", "trait": "RegionTrait_Story_Other", "y": 3000}]})";

// Each case starts from a fresh engine, guards that installed nothing yet, and the guards' clock
// on the test's own steps (their once-a-second and 50 ms paces follow the steps, not the build's speed).
class StoryGuards : public WorldPolicyFixture {
protected:
    void SetUp() override { begin(kStoryLevel); }
    void begin(const std::string& level) {
        start(level);
        VekMP::reset_story_guards();
        VekMP::set_story_guard_mod_object(this);  // stands for the mod object
        VekMP::set_notification_clock([this] { return static_cast<std::uint64_t>(Now); });
        VekMP::ChapterTriggerGuard::install();
    }
    void TearDown() override {
        VekMP::update_chapter_screen_visual(nullptr, false, Folder);  // disarmed for the next test
        VekMP::set_notification_clock({});
        WorldPolicyFixture::TearDown();
    }
    void step(bool connected) {
        tick(60);
        VekMP::update_chapter_screen_visual(World->pawn(), connected, Folder);
    }
    void walk_to(double x, double y, bool connected) {
        E::fields(E::fields(World->pawn()).get<UObject*>(u"RootComponent")).set_vector(u"RelativeLocation", {x, y, 0});
        for (int i = 0; i < 3; ++i) step(connected);
    }
    std::vector<std::string> chapter_log() { return lines_of(read_file(Folder / "chapter-screen.log")); }
    static std::size_t count_ending(const std::vector<std::string>& lines, const std::string& end) {
        return static_cast<std::size_t>(std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
            return l.size() >= end.size() && l.compare(l.size() - end.size(), end.size(), end) == 0;
        }));
    }
};

TEST_F(StoryGuards, ConnectedTheGuardedRegionActionIsBlockedAndTheChapterClassTakenAway) {
    for (int i = 0; i < 30; ++i) step(true);
    EXPECT_TRUE(has("MainStory", "chapterClass=None")) << report()["MainStory"];
    EXPECT_EQ(count_ending(chapter_log(), "stage=automatic-chapter-notification-suppressed"), 1u);
    EXPECT_EQ(count_ending(chapter_log(), "stage=automatic-chapter-guard-installed"), 1u);

    // The guarded volume: blocked on every entry, the first three logged.
    for (int entry = 0; entry < 5; ++entry) {
        walk_to(3000, 0, true);
        walk_to(0, 0, true);
    }
    EXPECT_TRUE(has("RegionVolume_UAID_2CF05D7A93555BBE02_1143888156", "handled=0"));
    const auto lines = chapter_log();
    for (const char* count : {" count=1", " count=2", " count=3"}) {
        EXPECT_EQ(count_ending(lines, std::string("stage=chapter1-region-action-blocked") + count), 1u) << count;
    }
    EXPECT_EQ(count_ending(lines, "stage=chapter1-region-action-blocked count=4"), 0u) << "at most one line per 5 s after three";
    // The same trait in another volume, and another trait in a guarded volume, run.
    walk_to(-3000, 0, true);
    walk_to(0, 3000, true);
    EXPECT_TRUE(has("RegionVolume_Elsewhere", "handled=1"));
    EXPECT_TRUE(has("RegionVolume_UAID_047C16E8ECBE0A4A02_1342067407", "handled=1"));

    // Disconnected: the chapter class is back and the story action runs.
    walk_to(0, 0, false);
    EXPECT_TRUE(has("MainStory", "chapterClass=/Game/UI/Notifications/HighNotifications/W_Notification_NewChapter_2.W_Notification_NewChapter_2_C"))
        << report()["MainStory"];
    walk_to(3000, 0, false);
    EXPECT_TRUE(has("RegionVolume_UAID_2CF05D7A93555BBE02_1143888156", "handled=1"));
}

// The guard's pass runs at most every 50 ms, and a reset (here a disconnect) lets the next pass
// run at once instead of waiting out the rest of the guard's second.
TEST_F(StoryGuards, AfterAResetTheNextPassRunsAtTheNextFiftyMillisecondStep) {
    const auto taken_away = [&] { return has("MainStory", "chapterClass=None"); };
    const auto at = [&](double ms, bool connected) {
        tick(ms);
        VekMP::update_chapter_screen_visual(World->pawn(), connected, Folder);
    };
    at(20, true);
    ASSERT_TRUE(taken_away()) << report()["MainStory"];
    at(5, false);
    ASSERT_FALSE(taken_away()) << "given back on the disconnect";
    at(10, true);
    EXPECT_FALSE(taken_away()) << "15 ms after the last pass: no pass yet";
    at(40, true);
    EXPECT_TRUE(taken_away()) << "55 ms after the last pass: the reset left no one-second wait";
    EXPECT_EQ(count_ending(chapter_log(), "stage=automatic-chapter-notification-suppressed"), 2u);
}

// Once the mod object is gone (the host uninstalled the mod) a context it armed may stay behind:
// the guards then block no story action and take no chapter class away.
TEST_F(StoryGuards, WithoutTheModObjectNothingIsBlockedOrTakenAway) {
    VekMP::set_story_guard_mod_object(nullptr);
    for (int i = 0; i < 30; ++i) step(true);
    ASSERT_TRUE(VekMP::story_context().armed);
    walk_to(3000, 0, true);
    EXPECT_TRUE(has("RegionVolume_UAID_2CF05D7A93555BBE02_1143888156", "handled=1"));
    EXPECT_FALSE(has("MainStory", "chapterClass=None")) << report()["MainStory"];
    EXPECT_EQ(count_ending(chapter_log(), "stage=chapter1-region-action-blocked count=1"), 0u);
    EXPECT_EQ(count_ending(chapter_log(), "stage=automatic-chapter-notification-suppressed"), 0u);
}

// The story's chapter class path ({weak pointer, path}: the path part).
FSoftObjectPath* chapter_path(UObject* story) {
    auto* property = CastField<FSoftClassProperty>(story->GetPropertyByNameInChain(u"ChapterNotificationWidgetClass"));
    return reinterpret_cast<FSoftObjectPath*>(static_cast<std::uint8_t*>(property->ContainerPtrToValuePtr<void>(story)) + 8);
}

constexpr const char16_t* kGuardedChapterClass = u"/Game/UI/Notifications/HighNotifications/W_Notification_NewChapter_2.W_Notification_NewChapter_2_C";

// Only the guarded chapter class is taken away; a class the game sets after it was taken is kept
// when the guards give theirs back; the class default object is never a story to guard.
TEST_F(StoryGuards, OnlyTheGuardedChapterClassIsTakenAndANewerOneIsNotOverwritten) {
    UObject* story = find_actor(u"MainStory");
    chapter_path(story)->SetPath(u"/Game/UI/Notifications/W_Other.W_Other_C");
    for (int i = 0; i < 30; ++i) step(true);
    EXPECT_TRUE(has("MainStory", "chapterClass=/Game/UI/Notifications/W_Other.W_Other_C")) << report()["MainStory"];
    EXPECT_EQ(count_ending(chapter_log(), "stage=automatic-chapter-notification-suppressed"), 0u);

    chapter_path(story)->SetPath(kGuardedChapterClass);
    for (int i = 0; i < 30 && !has("MainStory", "chapterClass=None"); ++i) step(true);
    ASSERT_TRUE(has("MainStory", "chapterClass=None"));
    chapter_path(story)->SetPath(u"/Game/UI/Notifications/W_Newer.W_Newer_C");
    step(false);
    EXPECT_TRUE(has("MainStory", "chapterClass=/Game/UI/Notifications/W_Newer.W_Newer_C")) << report()["MainStory"];

    UObject* defaults = UObjectGlobals::FindObject(nullptr, nullptr, u"/Script/Vek.Default__GameStory");
    ASSERT_NE(defaults, nullptr);
    EXPECT_EQ(VekMP::find_chapter_notification_widget_class(defaults), nullptr);
    EXPECT_NE(VekMP::find_chapter_notification_widget_class(story), nullptr);
}

// The pass that asks for the main story runs once a second: a chapter class the game sets again
// is taken away by the next pass, not by the next 50 ms step.
TEST_F(StoryGuards, TheStoryPassRunsOnceASecond) {
    UObject* story = find_actor(u"MainStory");
    for (int i = 0; i < 30 && !has("MainStory", "chapterClass=None"); ++i) step(true);
    ASSERT_TRUE(has("MainStory", "chapterClass=None"));
    chapter_path(story)->SetPath(kGuardedChapterClass);
    step(true);
    EXPECT_FALSE(has("MainStory", "chapterClass=None")) << "60 ms later";
    int steps = 1;
    while (steps < 30 && !has("MainStory", "chapterClass=None")) {
        step(true);
        ++steps;
    }
    EXPECT_TRUE(has("MainStory", "chapterClass=None"));
    EXPECT_GE(steps * 60, 900) << steps;
}

// A handler in a volume of the guarded name but another class runs; a context that resolves but is
// not armed blocks nothing.
TEST_F(StoryGuards, OnlyAnArmedContextAndAVolumeOfTheRegionClassBlock) {
    for (int i = 0; i < 5; ++i) step(true);
    const auto handler_in = [&](const char16_t* volume_class, const char16_t* volume_name, const char16_t* trait) {
        AActor* volume = World->spawn_actor(VekSim::find_class(volume_class), {0, 0, 0}, {0, 0, 0}, volume_name, false);
        return NewObject(volume, VekSim::find_class(std::u16string(u"/Script/Angelscript.") + trait), FName(trait, FNAME_Add));
    };
    const auto run = [&](UObject* handler) {
        E::call_function(handler, u"BP_HandleCharacterEnteringRegion", [&](E::Parms& parms) { parms.set<UObject*>(u"Character", World->pawn()); });
        return E::fields(handler).get<int32>(u"SimHandled");
    };
    UObject* guarded = UObjectGlobals::FindObject(nullptr, find_actor(u"RegionVolume_UAID_2CF05D7A93555BBE02_1143888156"), u"RegionTrait_Story_ChangeToChapter1");
    ASSERT_NE(guarded, nullptr);
    EXPECT_EQ(run(guarded), 0) << "blocked";
    UObject* plain = handler_in(u"/Script/Engine.Actor", u"RegionVolume_UAID_2CF05D7A93559C0402_1522977185", u"RegionTrait_Story_Quest_OrcEnclaveFight");
    EXPECT_EQ(run(plain), 1) << "a volume of another class";
    ASSERT_TRUE(VekMP::story_context().context_resolved);
    VekMP::story_context().armed = false;
    EXPECT_EQ(run(guarded), 1) << "not armed";
    VekMP::story_context().armed = true;
    EXPECT_EQ(run(guarded), 1) << "armed again: blocked";
    EXPECT_EQ(count_ending(chapter_log(), "stage=chapter1-region-action-blocked count=2"), 1u);
    EXPECT_EQ(count_ending(chapter_log(), "stage=orc-enclave-fight-action-blocked count=1"), 0u);
}

// Ten stories show the guarded chapter class: eight are remembered and taken away (the main one,
// placed last, first), the others keep theirs; a disconnect gives the eight back.
class TenStories : public StoryGuards {
protected:
    void SetUp() override {
        std::string level = R"({"actors": [{"kind": "save", "name": "SaveData"})";
        for (int i = 1; i <= 10; ++i) level += R"(, {"kind": "story", "name": "Story)" + std::to_string(i) + R"("})";
        begin(level + "]}");
    }
    std::size_t taken() {
        std::size_t n = 0;
        for (const auto& [name, line] : report()) n += line.find("chapterClass=None") != std::string::npos;
        return n;
    }
};

TEST_F(TenStories, AtMostEightChapterClassesAreTakenAway) {
    for (int i = 0; i < 30 && !has("Story10", "chapterClass=None"); ++i) step(true);
    ASSERT_TRUE(has("Story10", "chapterClass=None")) << "the main story";
    for (char16_t i = u'1'; i <= u'9'; ++i) VekMP::suppress_automatic_chapter_notification(find_actor(u"Story" + std::u16string(1, i)));
    EXPECT_EQ(taken(), 8u);
    EXPECT_FALSE(has("Story9", "chapterClass=None"));
    step(false);
    EXPECT_EQ(taken(), 0u);
}

}  // namespace
}  // namespace VekTest
