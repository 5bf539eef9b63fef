// The post-start pass's parts on the simulated game's widgets: its gate, the census naming the
// user interface that blocks play, the book step and the prompt's Continue.
#include "mod/core/diagnostics/object_census.hpp"
#include "mod/world/story/post_start.hpp"
#include "sim/sim_world.hpp"
#include "tests/mod/base/test_helpers.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace VekTest {
namespace {

using namespace RC::Unreal;
namespace E = RC::Unreal::Engine;

TEST(PostStartGate, RunsOnlyInGameplayUntilAdvancedWithTenPassesThirtyTicksApart) {
    struct Case {
        const char* name;
        VekMP::PostStartAutomation a;
        std::int64_t tick;
        std::uint32_t state;
        bool pawn;
        bool due;
    };
    const Case cases[] = {
        {"first pass in gameplay", {}, 500, 4, true, true},
        {"no pawn yet", {}, 500, 4, false, false},
        {"not in gameplay", {}, 500, 3, true, false},
        {"29 ticks after a pass", {.last_pass_tick = 471, .passes = 1}, 500, 4, true, false},
        {"30 ticks after a pass", {.last_pass_tick = 470, .passes = 1}, 500, 4, true, true},
        {"ten passes ran", {.last_pass_tick = 100, .passes = 10}, 500, 4, true, false},
        {"advanced", {.post_start_advance_triggered = true, .last_pass_tick = 100, .passes = 1}, 500, 4, true, false},
    };
    for (const Case& c : cases) EXPECT_EQ(VekMP::post_start_pass_due(c.a, c.tick, c.state, c.pawn), c.due) << c.name;
}

class PostStart : public ::testing::Test {
protected:
    void SetUp() override {
        World = std::make_unique<VekSim::SimWorld>(VekSim::WorldOptions{});
        World->load_map();
    }
    UObject* widget(std::u16string_view class_path, std::u16string_view package = u"/Engine/Transient", EObjectFlags flags = RF_NoFlags) {
        UObject* w = NewObject(E::find_or_create_package(package), find_class(class_path), FName(), flags);
        w->GetObjectItem()->SetRootSet();
        return w;
    }
    // A widget of another kind that happens to have the book's and the prompt's functions.
    UObject* look_alike() {
        UClass* cls = E::ClassBuilder(u"/Game/UI/W_Journal.W_Journal_C", find_class(u"/Script/UMG.UserWidget")).finish();
        for (const char16_t* function : {u"OnCloseBook__DelegateSignature", u"Continue"})
            E::FunctionBuilder(cls, function).body([this](UObject*, E::Parms&) { ++LookAlikeCalls; }).finish();
        return widget(u"/Game/UI/W_Journal.W_Journal_C");
    }
    static UClass* find_class(std::u16string_view path) {
        return static_cast<UClass*>(UObjectGlobals::FindObject(nullptr, nullptr, path));
    }
    std::unique_ptr<VekSim::SimWorld> World;
    int LookAlikeCalls = 0;
};

constexpr std::u16string_view kBook = u"/Game/UI/Books/W_AnimatedBookUI.W_AnimatedBookUI_C";
constexpr std::u16string_view kPrompt = u"/Game/UI/HUD/W_ContinuePrompt.W_ContinuePrompt_C";

// Only a live transient book is closed: never its class default or an archetype, one outside the
// transient package, one already going away, or another widget.
TEST_F(PostStart, TheBookStepClosesOnlyALiveTransientBook) {
    UObject* open = widget(kBook);
    UObject* collected = widget(kBook);
    collected->MarkAsGarbage();
    UObject* placed = widget(kBook, u"/Game/Maps/SimMap");
    UObject* prompt = widget(kPrompt);
    UObject* archetype = widget(kBook, u"/Engine/Transient", RF_ArchetypeObject);
    UObject* other = look_alike();
    UObject* defaults = find_class(kBook)->GetClassDefaultObject();
    ASSERT_NE(defaults, nullptr);

    VekMP::PostStartBookScan scan;
    for (UObject* o : {static_cast<UObject*>(nullptr), defaults, archetype, collected, placed, prompt, other, open})
        EXPECT_FALSE(VekMP::close_post_start_book_ui(scan, o));
    EXPECT_EQ(scan.closed, 1);
    EXPECT_TRUE(open->IsGarbage()) << "the open book was closed";
    EXPECT_FALSE(placed->IsGarbage());
    EXPECT_FALSE(prompt->IsGarbage());
    EXPECT_FALSE(defaults->IsGarbage());
    EXPECT_FALSE(archetype->IsGarbage());
    EXPECT_EQ(LookAlikeCalls, 0);
}

// The census with the blocking-UI texts lists the book, the prompt and a loading screen; a HUD
// widget is only counted.
TEST_F(PostStart, TheCensusListsTheBlockingUserInterface) {
    E::ClassBuilder(u"/Game/UI/W_LoadingScreen.W_LoadingScreen_C", find_class(u"/Script/UMG.UserWidget")).finish();
    E::ClassBuilder(u"/Game/UI/W_PlayerHud.W_PlayerHud_C", find_class(u"/Script/UMG.UserWidget")).finish();
    std::vector<UObject*> blocking{widget(kBook), widget(kPrompt), widget(u"/Game/UI/W_LoadingScreen.W_LoadingScreen_C")};
    UObject* hud = widget(u"/Game/UI/W_PlayerHud.W_PlayerHud_C");
    VekMP::ObjectCensus census;
    census.filters.assign(std::begin(VekMP::kPostStartBlockingUi), std::end(VekMP::kPostStartBlockingUi));
    for (UObject* o : blocking) EXPECT_FALSE(VekMP::census_object_for_dump(census, o));
    EXPECT_FALSE(VekMP::census_object_for_dump(census, hud));
    EXPECT_EQ(census.listed, 3);
    for (UObject* o : blocking) EXPECT_NE(census.out.find(o->GetFullName() + u"\n"), std::u16string::npos);
    EXPECT_EQ(census.out.find(hud->GetFullName()), std::u16string::npos);
    EXPECT_EQ(census.classes[u"W_PlayerHud_C"], 1);
}

// Continue goes through the first live prompt the census listed; a prompt going away, a class
// default and a widget of another kind are passed over.
TEST_F(PostStart, ContinueGoesThroughALivePrompt) {
    UObject* gone = widget(kPrompt);
    gone->MarkAsGarbage();
    UObject* other = look_alike();
    UObject* prompt = widget(kPrompt);
    const std::u16string defaults = find_class(kPrompt)->GetClassDefaultObject()->GetFullName();
    EXPECT_FALSE(VekMP::continue_post_start_prompt(gone->GetFullName() + u"\n" + defaults + u"\n" + other->GetFullName() + u"\n"));
    EXPECT_EQ(LookAlikeCalls, 0);
    EXPECT_TRUE(VekMP::continue_post_start_prompt(gone->GetFullName() + u"\n" + prompt->GetFullName()));
    EXPECT_TRUE(prompt->IsGarbage()) << "the prompt's Continue ran";
    EXPECT_FALSE(VekMP::continue_post_start_prompt(u""));
}

TEST_F(PostStart, InputIsEnabledOnlyForAPawnWithALiveController) {
    EXPECT_TRUE(VekMP::enable_post_start_input(World->pawn()));
    EXPECT_FALSE(VekMP::enable_post_start_input(nullptr));
    UObject* controller = E::fields(World->pawn()).get<UObject*>(u"Controller");
    E::fields(World->pawn()).set<UObject*>(u"Controller", nullptr);
    EXPECT_FALSE(VekMP::enable_post_start_input(World->pawn()));
    E::fields(World->pawn()).set<UObject*>(u"Controller", controller);
    World->remove_pawn();
    EXPECT_FALSE(VekMP::enable_post_start_input(World->pawn()));
}

}  // namespace
}  // namespace VekTest
