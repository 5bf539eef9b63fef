// The game's front end: a disclaimer, an optional change-log pop-up, the front-end stack with its
// active page (main menu, profile selection or saved games) and the main menu's Continue, which
// loads the save "Vek-281" of profile 2 when the menu's Continue cache points at it. After a load
// the game can leave its intro book and a continue prompt open over the world.
#include <iostream>

#include "sim/content/content.hpp"
#include "sim/content/front_end.hpp"

namespace VekSim {

namespace {

constexpr const char16_t* kMainMenu = u"/Game/UI/FrontEnd/W_MainMenu.W_MainMenu_C";

struct FrontEnd {
    std::vector<UObject*> widgets;  // every widget the front end made (rooted)
    UObject* stack = nullptr;       // Stack_FrontEnd of the front-end stack widget
    UObject* menu = nullptr;
    UObject* first_page = nullptr;  // the page the disclaimer leads to
    bool continue_pending = false;
    bool active = false;
    bool post_start_ui = false;   // the intro book and the continue prompt open after the next load
};

FrontEnd& front_end() {
    static FrontEnd state;
    return state;
}

void append(FScriptArray& array, UObject* object) {
    const int32 index = array.Add(1, sizeof(UObject*));
    static_cast<UObject**>(array.GetData())[index] = object;
}

UObject* make_widget(std::u16string_view class_path) {
    UObject* widget = NewObject(E::find_or_create_package(u"/Engine/Transient"), find_class(class_path), FName());
    widget->GetObjectItem()->SetRootSet();
    E::fields(widget).set_bool(u"bInViewport", true);
    front_end().widgets.push_back(widget);
    return widget;
}

// A child widget in the widget's tree (made on first use).
UObject* tree_child(UObject* widget, std::u16string_view class_path, std::u16string_view name) {
    auto f = E::fields(widget);
    UObject* tree = f.get<UObject*>(u"WidgetTree");
    if (tree == nullptr) {
        tree = NewObject(widget, find_class(u"/Script/UMG.WidgetTree"), FName(u"WidgetTree"));
        E::fields(tree).set<UObject*>(u"RootWidget", NewObject(tree, find_class(u"/Script/UMG.CanvasPanel"), FName(u"CanvasPanel_0")));
        f.set<UObject*>(u"WidgetTree", tree);
    }
    UObject* root = E::fields(tree).get<UObject*>(u"RootWidget");
    UObject* child = NewObject(tree, find_class(class_path), FName(name));
    append(E::fields(root).ref<FScriptArray>(u"Slots"), child);
    return child;
}

// The widget leaves the screen and, with its tree, the engine (as a collection would take it).
void discard(UObject* widget) {
    if (widget == nullptr || widget->IsGarbage()) return;
    E::fields(widget).set_bool(u"bInViewport", false);
    widget->GetObjectItem()->UnsetRootSet();
    if (UObject* tree = E::fields(widget).get<UObject*>(u"WidgetTree")) {
        UObject* root = E::fields(tree).get<UObject*>(u"RootWidget");
        if (root != nullptr) {
            const auto& slots = E::fields(root).ref<FScriptArray>(u"Slots");
            for (int32 i = 0; i < slots.Num(); ++i) static_cast<UObject**>(slots.GetData())[i]->MarkAsGarbage();
            root->MarkAsGarbage();
        }
        tree->MarkAsGarbage();
    }
    widget->MarkAsGarbage();
}

void set_active(UObject* page) {
    if (front_end().stack != nullptr) E::fields(front_end().stack).set<UObject*>(u"ActiveWidget", page);
}

std::string narrow_text(std::u16string_view text) {
    std::string out;
    for (char16_t c : text) out.push_back(c < 0x80 ? static_cast<char>(c) : '?');
    return out;
}

}  // namespace

void register_front_end() {
    UClass* widget = find_class(u"/Script/UMG.Widget");
    UClass* user_widget = find_class(u"/Script/UMG.UserWidget");
    UClass* button = E::ClassBuilder(u"/Script/UMG.Button", widget).finish();
    // A pop-up's close button: the pop-up (outer of the button's tree) goes away.
    E::FunctionBuilder(button, u"OnClicked")
        .param(E::Prop::Byte(u"MouseButton"))
        .body([](UObject* self, E::Parms&) {
            UObject* popup = self->GetOuterPrivate() != nullptr ? self->GetOuterPrivate()->GetOuterPrivate() : nullptr;
            std::cout << "sim front-end pop-up closed" << std::endl;
            discard(popup);
        })
        .finish();
    E::ClassBuilder(u"/Game/UI/FrontEnd/W_ChangelogPopup.W_ChangelogPopup_C", user_widget).add(E::Prop::Object(u"Button_Close", button)).finish();
    UClass* disclaimer = E::ClassBuilder(u"/Game/UI/FrontEnd/W_Disclaimer_Demo.W_Disclaimer_Demo_C", user_widget).finish();
    E::FunctionBuilder(disclaimer, u"ContinueWasClicked__DelegateSignature")
        .body([](UObject* self, E::Parms&) {
            std::cout << "sim front-end disclaimer continued" << std::endl;
            discard(self);
            set_active(front_end().first_page);
        })
        .finish();
    E::ClassBuilder(u"/Game/UI/FrontEnd/W_MainMenuButton.W_MainMenuButton_C", user_widget).finish();

    // The game's save slot: its name an engine string first, the profile the integer at byte 140;
    // the members' names are the game's own (none the mod could rely on).
    UScriptStruct* slot = E::StructBuilder(u"/Script/Vek.SaveSlotData")
                              .add(E::Prop::Str(u"Sv_0"))
                              .add(E::Prop::Dim(E::Prop::Byte(u"Sv_1"), 124))
                              .add(E::Prop::Int(u"Sv_2"))
                              .finish();
    UClass* menu_base = E::ClassBuilder(u"/Script/Vek.MainMenuWidget", user_widget)
                            .add(E::Prop::Int(u"m_MostRecentProfileId"))
                            .add(E::Prop::Struct(u"m_MostRecentSlotData", slot))
                            .finish();
    E::FunctionBuilder(menu_base, u"OnContinueClicked")
        .body([](UObject* self, E::Parms&) {
            auto f = E::fields(self);
            E::Parms data(find_struct(u"/Script/Vek.SaveSlotData"), f.value_ptr(u"m_MostRecentSlotData"));
            const std::string name = narrow_text(data.ref<FString>(u"Sv_0").View());
            const int32 profile = f.get<int32>(u"m_MostRecentProfileId");
            const int32 slot_profile = data.get<int32>(u"Sv_2");
            std::cout << "sim front-end continue slot=" << name << " profile=" << profile << " slotProfile=" << slot_profile << std::endl;
            if (name == "Vek-281" && profile == 2 && slot_profile == 2) front_end().continue_pending = true;
        })
        .finish();
    E::ClassBuilder(kMainMenu, menu_base).finish();
    UClass* page = E::ClassBuilder(u"/Script/CommonUI.CommonActivatableWidget", user_widget).finish();
    E::FunctionBuilder(page, u"DeactivateWidget")
        .body([](UObject* self, E::Parms&) {
            std::cout << "sim front-end page deactivated " << narrow_text(self->GetClassPrivate()->GetName()) << std::endl;
            set_active(front_end().menu);
        })
        .finish();
    E::ClassBuilder(u"/Game/UI/FrontEnd/W_ProfileSelectionPage.W_ProfileSelectionPage_C", page).finish();
    E::ClassBuilder(u"/Game/UI/FrontEnd/W_SavedGamesPage.W_SavedGamesPage_C", page).finish();
    UClass* stack = E::ClassBuilder(u"/Script/CommonUI.CommonActivatableWidgetStack", widget).add(E::Prop::Object(u"ActiveWidget", widget)).finish();
    E::FunctionBuilder(stack, u"GetActiveWidget")
        .ret(E::Prop::Object(u"", widget))
        .body([](UObject* self, E::Parms& p) { p.set<UObject*>(u"ReturnValue", E::fields(self).get<UObject*>(u"ActiveWidget")); })
        .finish();
    E::ClassBuilder(u"/Game/UI/FrontEnd/W_FrontEndStack.W_FrontEndStack_C", user_widget).add(E::Prop::Object(u"Stack_FrontEnd", stack)).finish();

    // What a load can leave open over the world: the animated intro book (closed through its close
    // delegate) and the continue prompt (its handler's Continue).
    UClass* book = E::ClassBuilder(u"/Game/UI/Books/W_AnimatedBookUI.W_AnimatedBookUI_C", user_widget).finish();
    E::FunctionBuilder(book, u"OnCloseBook__DelegateSignature")
        .body([](UObject* self, E::Parms&) {
            std::cout << "sim post-start book closed" << std::endl;
            discard(self);
        })
        .finish();
    UClass* prompt = E::ClassBuilder(u"/Game/UI/HUD/W_ContinuePrompt.W_ContinuePrompt_C", user_widget).finish();
    E::FunctionBuilder(prompt, u"Continue")
        .body([](UObject* self, E::Parms&) {
            std::cout << "sim post-start prompt continued" << std::endl;
            discard(self);
        })
        .finish();
}

void start_front_end_before_map() {
    front_end() = FrontEnd{};
    front_end().active = true;
}

void start_front_end(SimWorld& world, const FrontEndOptions& options) {
    FrontEnd& state = front_end();
    world.remove_pawn();
    UObject* stack_widget = make_widget(u"/Game/UI/FrontEnd/W_FrontEndStack.W_FrontEndStack_C");
    state.stack = tree_child(stack_widget, u"/Script/CommonUI.CommonActivatableWidgetStack", u"Stack_FrontEnd");
    E::fields(stack_widget).set<UObject*>(u"Stack_FrontEnd", state.stack);
    state.menu = make_widget(kMainMenu);
    if (options.has_save) tree_child(state.menu, u"/Game/UI/FrontEnd/W_MainMenuButton.W_MainMenuButton_C", u"Continue");
    tree_child(state.menu, u"/Game/UI/FrontEnd/W_MainMenuButton.W_MainMenuButton_C", u"NewGame");
    make_widget(u"/Game/UI/FrontEnd/W_Disclaimer_Demo.W_Disclaimer_Demo_C");
    if (options.changelog) {
        UObject* popup = make_widget(u"/Game/UI/FrontEnd/W_ChangelogPopup.W_ChangelogPopup_C");
        E::fields(popup).set<UObject*>(u"Button_Close", tree_child(popup, u"/Script/UMG.Button", u"Button_Close"));
    }
    state.first_page = options.saved_games_page ? make_widget(u"/Game/UI/FrontEnd/W_SavedGamesPage.W_SavedGamesPage_C") : state.menu;
    // The Continue loads the game at the start of the next frame.
    on_frame([&world](uint64) {
        FrontEnd& s = front_end();
        if (!s.continue_pending) return;
        s.continue_pending = false;
        s.active = false;
        for (UObject* w : s.widgets) discard(w);
        s.widgets.clear();
        s.stack = s.menu = s.first_page = nullptr;
        std::cout << "sim front-end game loading" << std::endl;
        world.travel(u"/Game/Maps/SimMap");
    });
}

bool front_end_active() { return front_end().active; }

void leave_post_start_ui_open(SimWorld& world) {
    front_end().post_start_ui = true;
    on_frame([&world](uint64) {
        FrontEnd& s = front_end();
        if (!s.post_start_ui || s.active || world.pawn() == nullptr) return;
        s.post_start_ui = false;
        make_widget(u"/Game/UI/Books/W_AnimatedBookUI.W_AnimatedBookUI_C");
        make_widget(u"/Game/UI/HUD/W_ContinuePrompt.W_ContinuePrompt_C");
        std::cout << "sim post-start book and prompt open" << std::endl;
    });
}

}  // namespace VekSim
