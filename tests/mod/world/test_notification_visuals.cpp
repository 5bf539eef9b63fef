// The area banner, the chapter card and the front-end automation on the simulated game: request
// validation and refusal reasons, timing (opacity, animation speed), creation with its retries,
// replacement, hiding, expiry, disconnects, the masking of the game's own banner, and the
// front-end steps with their tick gates.
#include "mod/world/story/frontend_automation.hpp"
#include "mod/world/story/notification_visuals.hpp"
#include "mod/world/world_state.hpp"
#include "sim/content/front_end.hpp"
#include "mod/base/native_log.hpp"
#include "tests/mod/base/test_helpers.hpp"
#include "tests/mod/world/world_fixture.hpp"

#include <cstring>
#include <functional>
#include <stdexcept>
#include <thread>
#include <utility>

namespace VekTest {
namespace {

using VekMP::AreaNotificationRequest;

TEST(NotificationTiming, OpacityAndPlaybackSpeed) {
    struct Case {
        std::uint64_t shown, hide, now;
        float opacity;
    };
    for (const Case& c : {Case{1000, 7000, 1000, 0.0f}, Case{1000, 7000, 1150, 0.5f}, Case{1000, 7000, 1300, 1.0f}, Case{1000, 7000, 6750, 0.5f},
                          Case{1000, 7000, 7000, 0.0f}, Case{1000, 7000, 999, 0.0f}, Case{1000, 2000, 1400, 1.0f}}) {
        EXPECT_FLOAT_EQ(VekMP::notification_opacity(c.shown, c.hide, c.now), c.opacity) << c.now;
    }
    struct Speed {
        std::uint64_t duration;
        float speed;
    };
    for (const Speed& s : {Speed{1000, 6.5f}, Speed{2000, 3.25f}, Speed{6500, 1.0f}, Speed{30000, 1.0f}}) {
        EXPECT_FLOAT_EQ(VekMP::notification_playback_speed(5000, 5000 + s.duration), s.speed) << s.duration;
    }
}

class Notifications : public WorldPolicyFixture {
protected:
    void SetUp() override {
        start(R"({"actors": [{"kind": "save", "name": "SaveData"}, {"kind": "story", "name": "MainStory"}]})");
        VekMP::set_notification_clock([this] { return static_cast<std::uint64_t>(Now); });
        Hook::RegisterProcessEventPreCallback([](UObject* o, UFunction* f, void*) { VekMP::mask_native_area_presentation(o, f, 0); });
        Hook::RegisterProcessEventPostCallback([](UObject* o, UFunction* f, void*) { VekMP::mask_native_area_presentation(o, f, 1); });
    }
    void TearDown() override {
        step(false);  // disarmed: the widgets go, the requests are dropped
        VekMP::set_notification_clock({});
        WorldPolicyFixture::TearDown();
    }
    // Both visuals' per-tick update after `ms` of the fake clock.
    void step(bool connected, double ms = 20) {
        Now += ms;
        VekMP::update_chapter_screen_visual(World->pawn(), connected, Folder);
        VekMP::update_area_notification_visual(World->pawn(), connected, Folder);
    }
    void run(double ms, bool connected = true) {
        for (double t = 0; t < ms; t += 20) step(connected);
    }
    static void area(const std::string& owner, const std::string& title, const std::string& name, std::uint32_t duration) {
        VekMP::queue_area_notification_request(AreaNotificationRequest{owner, title, name, duration, true});
    }
    static void chapter(const std::string& owner, const std::string& number, const std::string& name, std::uint32_t duration) {
        VekMP::queue_chapter_notification_request(AreaNotificationRequest{owner, number, name, duration, true});
    }
    static std::string text_of(UObject* widget, std::u16string_view block) {
        UObject* found = VekMP::walk_widget_tree(widget, block);
        if (found == nullptr) return "<none>";
        std::string out;
        for (char16_t c : E::fields(found).ref<FText>(u"Text").ToString().ToStdString()) out.push_back(c < 0x80 ? static_cast<char>(c) : '?');
        return out;
    }
    static float opacity(UObject* widget) { return E::fields(widget).get<float>(u"RenderOpacity"); }
    std::vector<std::string> area_log() { return lines_of(read_file(Folder / "area-notification.log")); }
    std::vector<std::string> chapter_log() { return lines_of(read_file(Folder / "chapter-screen.log")); }
    static std::size_t count(const std::vector<std::string>& lines, const std::string& text) {
        return static_cast<std::size_t>(std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; }));
    }
};

TEST_F(Notifications, AnAreaBannerFadesInStaysFadesOutAndGoes) {
    step(true);
    area("quests", "Entering", "Ashvale", 2000);
    step(true, 0);
    UObject* widget = VekMP::area_notification_visual().widget();
    ASSERT_NE(widget, nullptr);
    EXPECT_EQ(text_of(widget, u"TextBlock_Title"), "Entering");
    EXPECT_EQ(text_of(widget, u"TextBlock_AreaName"), "Ashvale");
    EXPECT_TRUE(E::fields(widget).get_bool(u"bInViewport"));
    EXPECT_EQ(E::fields(widget).get<int32>(u"SimZOrder"), 19);
    EXPECT_FLOAT_EQ(E::fields(widget).get<float>(u"SimPlaybackSpeed"), 3.25f);
    EXPECT_TRUE(widget->GetObjectItem()->IsRootSet());
    EXPECT_EQ(*static_cast<UObject**>(E::fields(VekMP::walk_widget_tree(widget, u"TextBlock_AreaName")).value_ptr(u"Font")), nullptr)
        << "a Latin name keeps its font";
    run(300);
    EXPECT_FLOAT_EQ(opacity(widget), 1.0f);
    // The game (or anything) changing the opacity is put back on the next tick.
    E::fields(widget).set<float>(u"RenderOpacity", 0.2f);
    step(true);
    EXPECT_FLOAT_EQ(opacity(widget), 1.0f);
    const double end = static_cast<double>(VekMP::area_notification_visual().state.hide_at);
    while (Now + 20 < end - 250) step(true);
    Now = end - 270;
    step(true);  // 250 ms before the end
    EXPECT_FLOAT_EQ(opacity(widget), 0.5f);
    run(300);
    EXPECT_EQ(VekMP::area_notification_visual().widget(), nullptr);
    EXPECT_FALSE(E::fields(widget).get_bool(u"bInViewport"));
    EXPECT_FALSE(widget->GetObjectItem()->IsRootSet());
    const auto lines = area_log();
    EXPECT_EQ(count(lines, "stage=area-guard-armed; exact-class-only; runtime-hit-required"), 1u);
    EXPECT_EQ(count(lines, "stage=custom-area-configured revision="), 1u);
    EXPECT_EQ(count(lines, "stage=custom-area-readback revision="), 3u) << "three readback samples";
    EXPECT_EQ(count(lines, "viewport=1 visibility=3 opacity="), 3u);
}

TEST_F(Notifications, ReplaceHideAndDisconnect) {
    step(true);
    area("quests", "Entering", "\xd0\x9a\xd0\xb8\xd0\xb5\xd0\xb2", 10000);  // Cyrillic: the Noto Serif font
    step(true);
    UObject* first = VekMP::area_notification_visual().widget();
    ASSERT_NE(first, nullptr);
    EXPECT_NE(*static_cast<UObject**>(E::fields(VekMP::walk_widget_tree(first, u"TextBlock_AreaName")).value_ptr(u"Font")), nullptr);
    // Another resource's hide changes nothing; a second show replaces the banner.
    VekMP::queue_area_notification_request(AreaNotificationRequest{"other", {}, {}, 0, false});
    step(true);
    EXPECT_EQ(VekMP::area_notification_visual().widget(), first);
    area("quests", "Leaving", "Ashvale", 10000);
    step(true);
    UObject* second = VekMP::area_notification_visual().widget();
    ASSERT_NE(second, nullptr);
    EXPECT_NE(second, first);
    EXPECT_FALSE(E::fields(first).get_bool(u"bInViewport"));
    EXPECT_EQ(text_of(second, u"TextBlock_Title"), "Leaving");
    // Rejected requests leave the banner alone.
    area("quests", "Title", "Area", 999);
    area("quests", "Title", "Area", 30001);
    area("", "Title", "Area", 5000);
    step(true);
    EXPECT_EQ(VekMP::area_notification_visual().widget(), second);
    // The owner's hide ends it.
    VekMP::queue_area_notification_request(AreaNotificationRequest{"quests", {}, {}, 0, false});
    step(true);
    EXPECT_EQ(VekMP::area_notification_visual().widget(), nullptr);
    // A disconnect ends a chapter card and a banner at once.
    area("quests", "Entering", "Ashvale", 10000);
    chapter("quests", "Chapter I", "The Ashen Road", 10000);
    step(true);
    UObject* card = VekMP::chapter_screen_visual().widget();
    ASSERT_NE(card, nullptr);
    ASSERT_NE(VekMP::area_notification_visual().widget(), nullptr);
    step(false);
    EXPECT_EQ(VekMP::chapter_screen_visual().widget(), nullptr);
    EXPECT_EQ(VekMP::area_notification_visual().widget(), nullptr);
    EXPECT_FALSE(E::fields(card).get_bool(u"bInViewport"));
}

TEST_F(Notifications, AChapterCardWithItsPictureAndTheRetriesOfOneThatCannotBeBuilt) {
    step(true);
    chapter("quests", "Chapter I", "The Ashen Road", 6500);
    step(true);
    UObject* card = VekMP::chapter_screen_visual().widget();
    ASSERT_NE(card, nullptr);
    EXPECT_EQ(text_of(card, u"TextBlock_ChapterNumber"), "Chapter I");
    EXPECT_EQ(text_of(card, u"TextBlock_ChapterName"), "The Ashen Road");
    EXPECT_EQ(E::fields(card).get<int32>(u"SimZOrder"), 20);
    EXPECT_FLOAT_EQ(E::fields(card).get<float>(u"SimPlaybackSpeed"), 1.0f);
    UObject* material = E::fields(E::fields(card).get<UObject*>(u"Image_Cover")).get<UObject*>(u"DynamicMaterial");
    ASSERT_NE(material, nullptr);
    auto picture = E::call_function(material, u"K2_GetTextureParameterValue", [](E::Parms& p) { p.set<FName>(u"ParameterName", FName(u"Image")); });
    ASSERT_NE(picture.parms().get<UObject*>(u"ReturnValue"), nullptr);
    EXPECT_EQ(picture.parms().get<UObject*>(u"ReturnValue")->GetPathName(), u"/Game/UI/Textures/Notifications/T_ChapterImage_Ch1.T_ChapterImage_Ch1");
    run(300);
    EXPECT_FLOAT_EQ(opacity(card), 1.0f);
    EXPECT_EQ(count(chapter_log(), "stage=custom-chapter-shown revision="), 1u);

    // A name that passes the queue's text rule but cannot be converted: three creations, 500 ms apart.
    chapter("quests", "Chapter II", std::string(300, 'n'), 10000);
    run(2000);
    EXPECT_EQ(VekMP::chapter_screen_visual().widget(), nullptr);
    const auto lines = chapter_log();
    for (const char* attempt : {"attempt=1", "attempt=2", "attempt=3"}) {
        EXPECT_EQ(count(lines, std::string("stage=custom-chapter-create-failed ") + attempt), 1u) << attempt;
    }
    EXPECT_EQ(count(lines, "stage=custom-chapter-create-failed attempt=4"), 0u);
}

// A name over 512 bytes is dropped where requests are taken: the card shown stays, and no
// creation is tried for it.
TEST_F(Notifications, AChapterNameOver512BytesIsDroppedAndTheCardStays) {
    step(true);
    chapter("quests", "Chapter I", "The Ashen Road", 10000);
    step(true);
    UObject* card = VekMP::chapter_screen_visual().widget();
    ASSERT_NE(card, nullptr);
    chapter("quests", "Chapter II", std::string(513, 'n'), 10000);
    run(2000);
    EXPECT_EQ(VekMP::chapter_screen_visual().widget(), card);
    EXPECT_EQ(text_of(card, u"TextBlock_ChapterNumber"), "Chapter I");
    EXPECT_EQ(count(chapter_log(), "stage=custom-chapter-create-failed"), 0u);
}

// The card belongs to the pawn it was shown for: a new pawn ends it, and the next card shows for the new one.
TEST_F(Notifications, AChapterCardEndsWhenThePawnChanges) {
    step(true);
    chapter("quests", "Chapter I", "The Ashen Road", 10000);
    step(true);
    UObject* card = VekMP::chapter_screen_visual().widget();
    ASSERT_NE(card, nullptr);
    World->remove_pawn();
    World->restore_pawn();
    step(true);
    EXPECT_EQ(VekMP::chapter_screen_visual().widget(), nullptr);
    EXPECT_FALSE(E::fields(card).get_bool(u"bInViewport"));
    chapter("quests", "Chapter II", "The Long Stair", 10000);
    step(true);
    EXPECT_NE(VekMP::chapter_screen_visual().widget(), nullptr);
}

// A card whose removal fails says so in the chapter log.
TEST_F(Notifications, AChapterCardThatCannotBeRemovedIsLogged) {
    static bool refuse_removal = false;
    refuse_removal = false;
    Hook::RegisterProcessEventPreCallback([](UObject*, UFunction* f, void*) {
        if (refuse_removal && f != nullptr && f->GetName() == u"RemoveFromParent") throw std::runtime_error("refused");
    });
    step(true);
    chapter("quests", "Chapter I", "The Ashen Road", 1000);
    step(true);
    ASSERT_NE(VekMP::chapter_screen_visual().widget(), nullptr);
    refuse_removal = true;
    run(1100);
    refuse_removal = false;
    EXPECT_EQ(VekMP::chapter_screen_visual().widget(), nullptr);
    EXPECT_EQ(count(chapter_log(), "stage=custom-chapter-remove-failed"), 1u);
}

TEST_F(Notifications, AnEmptyTitleFailsThreeCreationsWithoutALabelLine) {
    step(true);
    area("quests", "", "Ashvale", 10000);
    const auto failed = [&] { return count(area_log(), "stage=custom-area-create-failed attempt="); };
    step(true);
    EXPECT_EQ(failed(), 1u);
    run(480);
    EXPECT_EQ(failed(), 1u) << "the next creation waits 500 ms";
    step(true);
    EXPECT_EQ(failed(), 2u);
    run(2000);
    const auto lines = area_log();
    EXPECT_EQ(count(lines, "stage=custom-area-create-failed attempt="), 3u);
    EXPECT_EQ(count(lines, "stage=custom-area-label-missing"), 0u);
    EXPECT_EQ(VekMP::area_notification_visual().widget(), nullptr);
}

TEST_F(Notifications, TheGamesOwnBannerIsMaskedOnlyWhileConnected) {
    step(false);
    UObject* before = VekSim::show_native_area_banner(World->player_controller());
    EXPECT_FLOAT_EQ(opacity(before), 1.0f) << "not masked while disconnected";
    step(true);
    const std::uint64_t masked = VekMP::masked_area_notification_count();
    UObject* banner = VekSim::show_native_area_banner(World->player_controller());
    EXPECT_FLOAT_EQ(opacity(banner), 0.0f);
    E::call_function(banner, u"OnHideNotification");
    EXPECT_EQ(VekMP::masked_area_notification_count(), masked + 1) << "only the show's pre-callback counts";
    // The mod's own banner is not masked.
    area("quests", "Entering", "Ashvale", 10000);
    run(400);
    UObject* own = VekMP::area_notification_visual().widget();
    ASSERT_NE(own, nullptr);
    E::call_function(own, u"OnShowNotification");
    EXPECT_FLOAT_EQ(opacity(own), 1.0f);
    EXPECT_EQ(count(area_log(), "stage=native-area-presentation-masked presentationMasked="), 1u);
}

// What the masking leaves alone and what it forces: another thread, a banner outside the pawn's
// world, another widget class with the same function; the game's hide of its banner is forced too.
TEST_F(Notifications, TheMaskActsOnlyOnTheGamesBannerOnTheGameThreadInThePawnsWorld) {
    step(true);
    UClass* other = E::ClassBuilder(u"/Game/UI/Test/W_OtherNotification.W_OtherNotification_C", VekSim::find_class(u"/Script/UMG.UserWidget")).finish();
    E::FunctionBuilder(other, u"OnShowNotification").body([](UObject*, E::Parms&) {}).finish();
    struct Case {
        const char* name;
        std::function<void(UObject*)> show;
        UObject* banner;
    };
    UObject* in_world = VekSim::show_native_area_banner(World->player_controller());
    UObject* outside = NewObject(E::find_or_create_package(u"/Engine/Transient"), VekSim::find_class(u"/Game/UI/Notifications/MediumNotifications/W_Notification_NewArea.W_Notification_NewArea_C"));
    UObject* look_alike = NewObject(World->player_controller(), other);
    // A template of the banner kept by something in the world (an archetype, not a shown banner).
    UObject* archetype = NewObject(World->player_controller(), in_world->GetClassPrivate());
    archetype->SetFlags(RF_ArchetypeObject);
    const Case cases[] = {
        {"another thread", [](UObject* b) { std::thread([b] { E::call_function(b, u"OnShowNotification"); }).join(); }, in_world},
        {"outside the pawn's world", [](UObject* b) { E::call_function(b, u"OnShowNotification"); }, outside},
        {"another widget class", [](UObject* b) { E::call_function(b, u"OnShowNotification"); }, look_alike},
        {"an archetype", [](UObject* b) { E::call_function(b, u"OnShowNotification"); }, archetype},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        E::fields(c.banner).set<float>(u"RenderOpacity", 1.0f);
        const std::uint64_t masked = VekMP::masked_area_notification_count();
        c.show(c.banner);
        EXPECT_FLOAT_EQ(opacity(c.banner), 1.0f);
        EXPECT_EQ(VekMP::masked_area_notification_count(), masked);
    }
    E::fields(in_world).set<float>(u"RenderOpacity", 1.0f);
    E::call_function(in_world, u"OnHideNotification");
    EXPECT_FLOAT_EQ(opacity(in_world), 0.0f) << "the hide is masked too";
}

// Installing twice registers the masking once: one show is masked by the fixture's callbacks and
// by the installed ones, each counting once.
TEST_F(Notifications, TheMaskIsInstalledOnce) {
    VekMP::reset_area_notification_mask();
    VekMP::AreaNotificationVisual::install();
    VekMP::AreaNotificationVisual::install();
    step(true);
    const std::uint64_t masked = VekMP::masked_area_notification_count();
    VekSim::show_native_area_banner(World->player_controller());
    EXPECT_EQ(VekMP::masked_area_notification_count(), masked + 2);
    VekMP::reset_area_notification_mask();
}

// The limits of a show request: owner 1..96 bytes, title 0..256, area name 1..512 of display
// text, duration 1000..30000 ms; a refused request leaves nothing shown.
TEST_F(Notifications, ShowRequestsOutsideTheirLimitsAreDropped) {
    struct Case {
        std::string owner, title, name;
        std::uint32_t duration;
        bool shown;
    };
    const Case cases[] = {
        {std::string(96, 'o'), std::string(256, 't'), std::string(512, 'n'), 30000, true},
        {std::string(97, 'o'), "Entering", "Ashvale", 5000, false},
        {"quests", std::string(257, 't'), "Ashvale", 5000, false},
        {"quests", "Entering", std::string(513, 'n'), 5000, false},
        {"quests", "Entering", "", 5000, false},
        {"quests", "Entering", "Ash\x01vale", 5000, false},
        {"quests", "Entering", "Ashvale", 30001, false},
        {"quests", "", "Ashvale", 1000, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.owner.size());
        SCOPED_TRACE(c.name);
        step(false);
        step(true);
        area(c.owner, c.title, c.name, c.duration);
        step(true);
        EXPECT_EQ(VekMP::area_notification_visual().state.active, c.shown);
    }
}

// Requests queued while disarmed are dropped with the tick that finds the connection down.
TEST_F(Notifications, RequestsQueuedWhileDisconnectedAreDropped) {
    step(false);
    area("quests", "Entering", "Ashvale", 5000);
    step(false);
    step(true);
    EXPECT_FALSE(VekMP::area_notification_visual().state.active);
    EXPECT_EQ(VekMP::area_notification_visual().widget(), nullptr);
}

// A banner needs the pawn's controller as its owning player.
TEST_F(Notifications, NoBannerWithoutTheOwningPlayer) {
    step(true);
    E::fields(World->pawn()).set<UObject*>(u"Controller", nullptr);
    area("quests", "Entering", "Ashvale", 5000);
    step(true);
    EXPECT_EQ(VekMP::area_notification_visual().widget(), nullptr);
    EXPECT_EQ(count(area_log(), "stage=custom-area-create-failed attempt=1"), 1u);
}

// After three failed creations a new request tries again.
TEST_F(Notifications, ANewRequestGetsItsOwnThreeCreations) {
    step(true);
    area("quests", "", "Ashvale", 10000);
    run(2000);
    ASSERT_EQ(count(area_log(), "stage=custom-area-create-failed attempt="), 3u);
    area("quests", "Entering", "Ashvale", 10000);
    step(true);
    EXPECT_NE(VekMP::area_notification_visual().widget(), nullptr);
}

// The banner in the viewport: top right, its size and alignment, hit-test invisible, not
// focusable; readback samples 100 ms after creation, then 700 ms apart; on removal its animation
// stops.
TEST_F(Notifications, TheBannersPlaceAndItsReadbackPace) {
    static bool focusable = false;
    Hook::RegisterProcessEventPostCallback([](UObject*, UFunction* f, void* parms) {
        if (!focusable || f->GetName() != u"Create") return;
        UObject* made = *reinterpret_cast<UObject**>(static_cast<uint8*>(parms) + f->GetReturnProperty()->GetOffset_Internal());
        if (made != nullptr) E::fields(made).set_bool(u"bIsFocusable", true);  // the class's default
    });
    focusable = true;
    step(true);
    area("quests", "Entering", "Ashvale", 10000);
    step(true, 0);
    focusable = false;
    UObject* widget = VekMP::area_notification_visual().widget();
    ASSERT_NE(widget, nullptr);
    auto pair = [&](const char16_t* name) {
        const double* v = static_cast<const double*>(E::fields(widget).value_ptr(name));
        return std::pair<double, double>{v[0], v[1]};
    };
    EXPECT_EQ(pair(u"ViewportPosition"), (std::pair<double, double>{-32.0, 150.0}));
    EXPECT_EQ(pair(u"ViewportSize"), (std::pair<double, double>{520.0, 130.0}));
    EXPECT_EQ(pair(u"ViewportAlignment"), (std::pair<double, double>{1.0, 0.0}));
    EXPECT_EQ(E::fields(widget).get<uint8>(u"Visibility"), 3);
    EXPECT_FALSE(E::fields(widget).get_bool(u"bIsFocusable"));
    const auto samples = [&] { return count(area_log(), "stage=custom-area-readback revision="); };
    step(true, 80);
    EXPECT_EQ(samples(), 0u);
    step(true, 20);
    EXPECT_EQ(samples(), 1u);
    step(true, 680);
    EXPECT_EQ(samples(), 1u) << "700 ms apart";
    step(true, 20);
    EXPECT_EQ(samples(), 2u);
    run(3000);
    EXPECT_EQ(samples(), 3u) << "three samples only";
    ASSERT_NE(E::fields(widget).get<UObject*>(u"SimAnimation"), nullptr);
    VekMP::queue_area_notification_request(AreaNotificationRequest{"quests", {}, {}, 0, false});
    step(true);
    EXPECT_EQ(E::fields(widget).get<UObject*>(u"SimAnimation"), nullptr);
}

// What the game may do to a banner being built: anchors that do not read back as set, an area
// name block missing from its tree, a widget already in the root set (which stays there).
TEST_F(Notifications, BannersTheGameBuildsDifferently) {
    static int tweak = -1;
    static UObject* rooted = nullptr;
    Hook::RegisterProcessEventPostCallback([](UObject* object, UFunction* f, void* parms) {
        if (tweak == 0 && f->GetName() == u"SetAnchorsInViewport") {
            static_cast<double*>(E::fields(object).value_ptr(u"ViewportAnchors"))[0] = 0.0;
        } else if (tweak > 0 && f->GetName() == u"Create") {
            UObject* made = *reinterpret_cast<UObject**>(static_cast<uint8*>(parms) + f->GetReturnProperty()->GetOffset_Internal());
            if (made == nullptr) return;
            if (tweak == 1) {
                UObject* root = E::fields(E::fields(made).get<UObject*>(u"WidgetTree")).get<UObject*>(u"RootWidget");
                E::fields(root).ref<FScriptArray>(u"Slots").Empty();
            } else {
                made->GetObjectItem()->SetRootSet();
                rooted = made;
            }
        }
    });
    struct Case {
        const char* name;
        const char* line;  // logged on each failed creation
        bool built;
    };
    const Case cases[] = {
        {"anchors read back elsewhere", "stage=custom-area-layout-readback-failed", false},
        {"no area name block", "stage=custom-area-label-missing title=1 name=0", false},
        {"rooted by the game", nullptr, true},
    };
    for (int i = 0; i < 3; ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        step(false);
        tweak = i;
        step(true);
        const auto before = area_log();
        area("quests", "Entering", "Ashvale", 2000);
        run(2200);
        const auto lines = area_log();
        const auto added = [&](const std::string& text) { return count(lines, text) - count(before, text); };
        if (c.line != nullptr) {
            EXPECT_EQ(added(c.line), 3u);
            EXPECT_EQ(added("stage=custom-area-create-failed attempt=3"), 1u);
        }
        EXPECT_EQ(added("stage=custom-area-configured revision="), c.built ? 1u : 0u);
        if (c.built) {
            ASSERT_NE(rooted, nullptr);
            EXPECT_FALSE(E::fields(rooted).get_bool(u"bInViewport"));
            EXPECT_TRUE(rooted->GetObjectItem()->IsRootSet()) << "the mod takes out only what it put in";
        }
    }
    tweak = -1;
    rooted = nullptr;
}

// The search of a widget tree: a widget met again is not searched again; the search gives up once
// 128 widgets are visited or waiting.
TEST_F(Notifications, TheWidgetTreeSearchSkipsRevisitsAndIsBounded) {
    UClass* area_class = VekSim::find_class(u"/Game/UI/Notifications/MediumNotifications/W_Notification_NewArea.W_Notification_NewArea_C");
    UClass* panel = VekSim::find_class(u"/Script/UMG.CanvasPanel");
    UClass* text = VekSim::find_class(u"/Script/UMG.TextBlock");
    auto append = [](UObject* parent, UObject* child) {
        auto& slots = E::fields(parent).ref<FScriptArray>(u"Slots");
        const int32 at = slots.Add(1, sizeof(UObject*));
        static_cast<UObject**>(slots.GetData())[at] = child;
    };
    UObject* widget = NewObject(World->player_controller(), area_class);
    UObject* root = E::fields(E::fields(widget).get<UObject*>(u"WidgetTree")).get<UObject*>(u"RootWidget");
    UObject* target = NewObject(root->GetOuterPrivate(), text, FName(u"Target"));
    append(root, target);
    append(root, root);  // the root is its own last child
    EXPECT_EQ(VekMP::walk_widget_tree(widget, u"Target"), target);

    UObject* wide = NewObject(World->player_controller(), area_class);
    UObject* wide_root = E::fields(E::fields(wide).get<UObject*>(u"WidgetTree")).get<UObject*>(u"RootWidget");
    UObject* last = nullptr;
    for (int i = 0; i < 118; ++i) append(wide_root, last = NewObject(wide_root->GetOuterPrivate(), panel));
    for (int i = 0; i < 19; ++i) append(last, NewObject(wide_root->GetOuterPrivate(), text));
    append(last, NewObject(wide_root->GetOuterPrivate(), text, FName(u"Deep")));  // searched first of the 20
    EXPECT_EQ(VekMP::walk_widget_tree(wide, u"Deep"), nullptr) << "the 120 waiting and the visited reach 128 first";
}

// The mask's stage lines: the first three at once, then one a call once 5 s passed since the last.
TEST_F(Notifications, MaskStageLinesThreeAtOnceThenOneEveryFiveSeconds) {
    step(true);
    VekMP::reset_area_notification_mask();
    const double start = Now;
    for (int i = 0; i < 5; ++i) {
        VekMP::log_presentation_mask_stage(u"probe");
        Now += 100;
    }
    EXPECT_EQ(count(area_log(), "stage=probe presentationMasked="), 3u);
    Now = start + 200 + 4999;  // the third line was written at start + 200
    VekMP::log_presentation_mask_stage(u"probe");
    EXPECT_EQ(count(area_log(), "stage=probe presentationMasked="), 3u);
    Now += 1;
    VekMP::log_presentation_mask_stage(u"probe");
    EXPECT_EQ(count(area_log(), "stage=probe presentationMasked="), 4u);
    VekMP::reset_area_notification_mask();  // the counters are the process's: the next case starts afresh
}

// The front end without the mod object: steps on a counted tick.
class FrontEndSteps : public ::testing::Test {
protected:
    void start(const VekSim::FrontEndOptions& options) {
        VekSim::start_front_end_before_map();
        World = std::make_unique<VekSim::SimWorld>(VekSim::WorldOptions{.map_package = u"/Game/Maps/FrontEnd"});
        World->load_map();
        VekSim::start_front_end(*World, options);
    }
    void steps(int ticks, const VekMP::FrontEndStep& markers = {}) {
        for (int i = 0; i < ticks; ++i) {
            ++Tick;
            World->tick(1.0f / 60);
            VekMP::FrontEndStep step = markers;
            step.tick = Tick;
            step.local_pawn_known = World->pawn() != nullptr;
            step.write_startup_status = [this] { ++StatusWrites; };
            VekMP::step_native_menu(Automation, step);
        }
    }
    std::unique_ptr<VekSim::SimWorld> World;
    VekMP::FrontEndAutomation Automation;
    std::int64_t Tick = 0;
    int StatusWrites = 0;
};

TEST_F(FrontEndSteps, PopUpDisclaimerAndContinueIntoTheGame) {
    start({.changelog = true});
    steps(5);
    EXPECT_EQ(StatusWrites, 1) << "the pop-up closed on the first step";
    EXPECT_EQ(World->pawn(), nullptr);
    steps(200);
    EXPECT_TRUE(Automation.native_disclaimer_advance_triggered);
    EXPECT_TRUE(Automation.native_continue_triggered);
    ASSERT_NE(World->pawn(), nullptr) << "the game loaded";
    const std::int64_t last = Automation.last_menu_step_tick;
    steps(20);
    EXPECT_EQ(Automation.last_menu_step_tick, last) << "no step once the pawn is known";
}

TEST_F(FrontEndSteps, WithoutASaveNothingIsPressedAndTheContinueIsRetriedAfterThirtyTicks) {
    start({.has_save = false});
    steps(400);
    EXPECT_EQ(World->pawn(), nullptr);
    EXPECT_FALSE(Automation.native_continue_triggered);
    // Tried on the first step (tick 5), then on the first step more than 30 ticks after the last.
    EXPECT_EQ(Automation.last_continue_tick, 390);
}

TEST_F(FrontEndSteps, TheSavedGamesPageIsDeactivatedBeforeContinue) {
    start({.saved_games_page = true});
    steps(300);
    EXPECT_EQ(Automation.frontend_recovery_attempts, 1u);
    ASSERT_NE(World->pawn(), nullptr);
}

// Once the client restart or the main map's load was seen, the steps keep their pace but act no more.
TEST_F(FrontEndSteps, AfterTheRestartOrMapMarkerNothingIsPressed) {
    for (const bool restart : {true, false}) {
        SCOPED_TRACE(restart ? "client restart seen" : "main map loaded");
        VekMP::FrontEndStep markers;
        markers.client_restart_seen = restart;
        markers.main_map_loaded_seen = !restart;
        Automation = {};
        Tick = 0;
        StatusWrites = 0;
        start({.changelog = true});
        steps(200, markers);
        EXPECT_EQ(Automation.last_menu_step_tick, 200);
        EXPECT_EQ(StatusWrites, 0);
        EXPECT_FALSE(Automation.native_continue_triggered);
        EXPECT_FALSE(Automation.native_disclaimer_advance_triggered);
        EXPECT_EQ(World->pawn(), nullptr);
    }
}

// A widget the front end is known to have is never taken for a pop-up, whatever its name holds:
// a main menu button named "News" stays and the game loads.
TEST_F(FrontEndSteps, AKnownWidgetWithAPopUpWordInItsNameIsLeftAlone) {
    start({});
    std::vector<UObject*> menus;
    UObjectGlobals::FindAllOf(u"W_MainMenu_C", menus);
    ASSERT_EQ(menus.size(), 1u);
    UObject* tree = E::fields(menus[0]).get<UObject*>(u"WidgetTree");
    auto* button_class = static_cast<UClass*>(
        UObjectGlobals::FindObject(UClass::StaticClass(), nullptr, u"/Game/UI/FrontEnd/W_MainMenuButton.W_MainMenuButton_C"));
    ASSERT_NE(tree, nullptr);
    ASSERT_NE(button_class, nullptr);
    UObject* news = NewObject(tree, button_class, FName(u"News"));
    E::fields(news).set_bool(u"bInViewport", true);
    steps(5);
    EXPECT_TRUE(E::fields(news).get_bool(u"bInViewport")) << "not closed as a pop-up";
    steps(200);
    EXPECT_NE(World->pawn(), nullptr) << "the game loaded";
}

// A stale page that stays after its deactivation is tried again every 20 ticks, four times, then left.
TEST_F(FrontEndSteps, AStalePageIsRetriedEveryTwentyTicksFourTimes) {
    static bool keep_pages = false;
    keep_pages = true;
    start({.saved_games_page = true});
    Hook::RegisterProcessEventPreCallback([](UObject*, UFunction* f, void*) {
        if (keep_pages && f != nullptr && f->GetName() == u"DeactivateWidget") Hook::PreventOriginalFunctionCall();
    });
    while (Automation.frontend_recovery_attempts == 0 && Tick < 100) steps(1);
    ASSERT_EQ(Automation.frontend_recovery_attempts, 1u) << "the page came up";
    steps(19);
    const auto attempts_after_19 = Automation.frontend_recovery_attempts;
    steps(1);
    const auto attempts_after_20 = Automation.frontend_recovery_attempts;
    steps(100);
    const auto attempts_after_120 = Automation.frontend_recovery_attempts;
    keep_pages = false;
    EXPECT_EQ(attempts_after_19, 1u);
    EXPECT_EQ(attempts_after_20, 2u);
    // Then after 40 and 60 ticks; after 80 the limit is reached, and nothing follows.
    EXPECT_EQ(attempts_after_120, 5u);
    EXPECT_EQ(World->pawn(), nullptr);
}

// A Continue that went out but did not load, then a stale page: once the page is deactivated the
// Continue may run again (30 ticks later) and the game loads.
TEST_F(FrontEndSteps, AStalePageAfterAContinueThatDidNotLoadLetsContinueRunAgain) {
    static bool swallow_continue = false;
    start({});
    Hook::RegisterProcessEventPreCallback([](UObject*, UFunction* f, void*) {
        if (swallow_continue && f != nullptr && f->GetName() == u"OnContinueClicked") Hook::PreventOriginalFunctionCall();
    });
    swallow_continue = true;
    while (!Automation.native_continue_triggered && Tick < 200) steps(1);
    swallow_continue = false;
    ASSERT_TRUE(Automation.native_continue_triggered);
    ASSERT_EQ(World->pawn(), nullptr);

    std::vector<UObject*> stacks;
    UObjectGlobals::FindAllOf(u"W_FrontEndStack_C", stacks);
    ASSERT_EQ(stacks.size(), 1u);
    UObject* stack = E::fields(stacks[0]).get<UObject*>(u"Stack_FrontEnd");
    auto* page_class = static_cast<UClass*>(
        UObjectGlobals::FindObject(UClass::StaticClass(), nullptr, u"/Game/UI/FrontEnd/W_SavedGamesPage.W_SavedGamesPage_C"));
    ASSERT_NE(stack, nullptr);
    ASSERT_NE(page_class, nullptr);
    E::fields(stack).set<UObject*>(u"ActiveWidget", NewObject(stacks[0], page_class, FName(u"StalePage")));
    steps(100);
    EXPECT_EQ(Automation.frontend_recovery_attempts, 1u);
    EXPECT_NE(World->pawn(), nullptr) << "the Continue ran again and the game loaded";
}

// Continue is pressed only from the main menu, and only once both the profile and the save slot
// were prepared: another page on top, or a main menu without the profile field, dispatches nothing.
TEST_F(FrontEndSteps, ContinueIsDispatchedOnlyFromAPreparedMainMenu) {
    start({.has_save = true});
    VekTest::TempDir dir;
    const std::filesystem::path previous_log = VekMP::native_debug_log_path();
    std::vector<UObject*> stacks;
    UObjectGlobals::FindAllOf(u"W_FrontEndStack_C", stacks);
    ASSERT_EQ(stacks.size(), 1u);
    UObject* stack = E::fields(stacks[0]).get<UObject*>(u"Stack_FrontEnd");
    ASSERT_NE(stack, nullptr);
    auto* user_widget = static_cast<UClass*>(UObjectGlobals::FindObject(UClass::StaticClass(), nullptr, u"/Script/UMG.UserWidget"));
    auto* slot = static_cast<UScriptStruct*>(UObjectGlobals::FindObject(UScriptStruct::StaticClass(), nullptr, u"/Script/Vek.SaveSlotData"));
    ASSERT_NE(user_widget, nullptr);
    ASSERT_NE(slot, nullptr);
    struct Case {
        const char* name;
        UClass* page;
        const char* absent;  // the first line the refused step must not reach
    };
    const Case cases[] = {
        {"another page", E::ClassBuilder(u"/Script/Test.W_OptionsPage_C", user_widget).finish(), "native menu: prepared Continue cache"},
        {"a main menu without the profile field",
         E::ClassBuilder(u"/Script/Test.W_MainMenu_C", user_widget).add(E::Prop::Struct(u"m_MostRecentSlotData", slot)).finish(),
         "dispatching static MainMenuWidget.OnContinueClicked"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VekMP::set_native_debug_log_path(dir / (std::string(c.name) + ".log"));
        E::fields(stack).set<UObject*>(u"ActiveWidget", NewObject(stacks[0], c.page));
        EXPECT_FALSE(VekMP::dispatch_main_menu_continue());
        const std::string log = VekTest::slurp(dir / (std::string(c.name) + ".log"));
        EXPECT_EQ(log.find(VekTest::utf16le(c.absent)), std::string::npos);
    }
    VekMP::set_native_debug_log_path(previous_log);
}

// The slot structure is written by its layout: the game's member names are unknown.
TEST_F(FrontEndSteps, TheSaveSlotIsWrittenByLayoutAndRefusedOtherwise) {
    start({});
    VekTest::TempDir dir;
    const std::filesystem::path previous_log = VekMP::native_debug_log_path();
    VekMP::set_native_debug_log_path(dir / "native-debug.log");
    std::vector<UObject*> menus;
    UObjectGlobals::FindAllOf(u"W_MainMenu_C", menus);
    ASSERT_EQ(menus.size(), 1u);
    EXPECT_TRUE(VekMP::prepare_continue_profile(menus[0]));
    ASSERT_TRUE(VekMP::prepare_continue_save_slot(menus[0]));
    const auto* written = static_cast<const std::uint8_t*>(E::fields(menus[0]).value_ptr(u"m_MostRecentSlotData"));
    EXPECT_EQ(std::u16string(reinterpret_cast<const FString*>(written)->View()), u"Vek-281");
    std::int32_t profile = 0;
    std::memcpy(&profile, written + 140, 4);
    EXPECT_EQ(profile, 2);

    struct Case {
        const char16_t* name;
        std::vector<E::PropertySpec> members;  // none: the menu has no slot structure
        const char* reason;
    };
    const Case cases[] = {
        {u"Short", {E::Prop::Str(u"A"), E::Prop::Dim(E::Prop::Byte(u"B"), 116), E::Prop::Int(u"C")}, "reason=size 136 below 144"},
        {u"IntFirst", {E::Prop::Int(u"A"), E::Prop::Dim(E::Prop::Byte(u"B"), 136), E::Prop::Int(u"C")}, "reason=first-member-not-a-string"},
        {u"NameFirst", {E::Prop::Name(u"A"), E::Prop::Dim(E::Prop::Byte(u"B"), 132), E::Prop::Int(u"C")}, "reason=first-member-not-a-string"},
        {u"Missing", {}, "reason=missing"},
    };
    for (const Case& c : cases) {
        const std::u16string suffix(c.name);
        E::ClassBuilder menu_class(u"/Script/Test.SlotMenu" + suffix, UObject::StaticClass());
        if (!c.members.empty()) {
            E::StructBuilder layout(u"/Script/Test.SlotLayout" + suffix);
            for (const E::PropertySpec& member : c.members) layout.add(member);
            menu_class.add(E::Prop::Struct(u"m_MostRecentSlotData", layout.finish()));
        }
        UObject* menu = NewObject(menus[0], menu_class.finish());
        std::vector<std::uint8_t> before;
        if (c.members.size() == 3) {
            const auto* data = static_cast<const std::uint8_t*>(E::fields(menu).value_ptr(u"m_MostRecentSlotData"));
            before.assign(data, data + 136);
        }
        EXPECT_FALSE(VekMP::prepare_continue_save_slot(menu)) << c.reason;
        if (!before.empty()) {
            const auto* data = static_cast<const std::uint8_t*>(E::fields(menu).value_ptr(u"m_MostRecentSlotData"));
            EXPECT_EQ(std::vector<std::uint8_t>(data, data + 136), before) << "nothing written: " << c.reason;
        }
        EXPECT_NE(VekTest::slurp(dir / "native-debug.log").find(VekTest::utf16le(std::string("native menu: Continue cache slot refused ") + c.reason)),
                  std::string::npos)
            << c.reason;
    }
    VekMP::set_native_debug_log_path(previous_log);
}

}  // namespace
}  // namespace VekTest
