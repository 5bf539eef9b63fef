// The game's notification widgets: the widget blueprint library that creates user widgets, widget
// trees with panels, images with dynamic materials, widget animations, the new-area banner (which
// the game shows itself through OnShowNotification) and the chapter title card, with their font
// and picture assets.
#include "sim/content/content.hpp"

namespace VekSim {

namespace {

constexpr const char16_t* kAreaClass = u"/Game/UI/Notifications/MediumNotifications/W_Notification_NewArea.W_Notification_NewArea_C";
constexpr const char16_t* kChapterClass =
    u"/Game/UI/Notifications/HighNotifications/W_Notification_NewChapter_2.W_Notification_NewChapter_2_C";

// Appends one pointer. GetData is read after Add because growing the array may move its storage.
void notification_widgets_append(FScriptArray& array, UObject* object) {
    const int32 index = array.Add(1, sizeof(UObject*));
    static_cast<UObject**>(array.GetData())[index] = object;
}

// The widget's tree with a canvas root; the named children are added to the root.
UObject* make_tree(UObject* widget) {
    // The objects nest as widget, tree, root, and add_child depends on that nesting. The
    // WidgetTree property is not added in this registration, so the widget's base class has to
    // bring it.
    UObject* tree = NewObject(widget, find_class(u"/Script/UMG.WidgetTree"), FName(u"WidgetTree"));
    UObject* root = NewObject(tree, find_class(u"/Script/UMG.CanvasPanel"), FName(u"CanvasPanel_0"));
    E::fields(tree).set<UObject*>(u"RootWidget", root);
    E::fields(widget).set<UObject*>(u"WidgetTree", tree);
    return root;
}

// The tree is found as the panel's outer, so the panel must have been made directly inside a tree,
// as make_tree does with its root. Slots holds the child widgets themselves, with no slot object
// between, and children keep the order in which they were added.
UObject* add_child(UObject* panel, UClass* cls, std::u16string_view name) {
    UObject* tree = panel->GetOuterPrivate();
    UObject* child = NewObject(tree, cls, FName(name));
    notification_widgets_append(E::fields(panel).ref<FScriptArray>(u"Slots"), child);
    return child;
}

// The widget becomes the animation's outer; the caller still has to store the result in its own
// Anim_Show property.
UObject* make_animation(UObject* widget) { return NewObject(widget, find_class(u"/Script/UMG.WidgetAnimation"), FName(u"Anim_Show")); }

}  // namespace

// The tree, panel, image and animation classes come before the two notification classes, whose
// constructors find them by path or capture them. Widget, UserWidget, TextBlock and
// MaterialInstanceDynamic have to exist beforehand.
void register_notification_widgets() {
    UClass* widget = find_class(u"/Script/UMG.Widget");
    UClass* user_widget = find_class(u"/Script/UMG.UserWidget");
    UClass* text_block = find_class(u"/Script/UMG.TextBlock");
    E::ClassBuilder(u"/Script/UMG.WidgetAnimation", nullptr).finish();
    E::ClassBuilder(u"/Script/UMG.WidgetTree", nullptr).add(E::Prop::Object(u"RootWidget", widget)).finish();
    UClass* panel = E::ClassBuilder(u"/Script/UMG.PanelWidget", widget).add(E::Prop::Array(u"Slots", E::Prop::Object(u"", widget))).finish();
    E::FunctionBuilder(panel, u"GetChildrenCount")
        .ret(E::Prop::Int(u""))
        .body([](UObject* self, E::Parms& p) { p.set<int32>(u"ReturnValue", E::fields(self).ref<FScriptArray>(u"Slots").Num()); })
        .finish();
    E::FunctionBuilder(panel, u"GetChildAt")
        .param(E::Prop::Int(u"Index"))
        .ret(E::Prop::Object(u"", widget))
        .body([](UObject* self, E::Parms& p) {
            const auto& slots = E::fields(self).ref<FScriptArray>(u"Slots");
            const int32 index = p.get<int32>(u"Index");
            // The range check comes before the array read: with two children, 0 and 1 give a
            // child, while -1 and 2 give null.
            p.set<UObject*>(u"ReturnValue", index >= 0 && index < slots.Num() ? static_cast<UObject**>(slots.GetData())[index] : nullptr);
        })
        .finish();
    E::ClassBuilder(u"/Script/UMG.CanvasPanel", panel).finish();

    UClass* dynamic = find_class(u"/Script/Engine.MaterialInstanceDynamic");
    UClass* image = E::ClassBuilder(u"/Script/UMG.Image", widget).add(E::Prop::Object(u"DynamicMaterial", dynamic)).finish();
    E::FunctionBuilder(image, u"GetDynamicMaterial")
        .ret(E::Prop::Object(u"", dynamic))
        .body([dynamic](UObject* self, E::Parms& p) {
            auto f = E::fields(self);
            // Made on the first call and kept, so later calls return the same material and
            // whatever was set on it stays.
            if (f.get<UObject*>(u"DynamicMaterial") == nullptr) f.set<UObject*>(u"DynamicMaterial", NewObject(self, dynamic, FName(u"MID_Cover")));
            p.set<UObject*>(u"ReturnValue", f.get<UObject*>(u"DynamicMaterial"));
        })
        .finish();

    // Create: a user widget of the class, owned by the player (in the player's world), else in the
    // transient package.
    UClass* library = E::ClassBuilder(u"/Script/UMG.WidgetBlueprintLibrary", nullptr).finish();
    // WorldContextObject is accepted but not read; only OwningPlayer decides the outer.
    E::FunctionBuilder(library, u"Create")
        .param(E::Prop::Object(u"WorldContextObject", nullptr))
        .param(E::Prop::Class(u"WidgetType", user_widget))
        .param(E::Prop::Object(u"OwningPlayer", nullptr))
        .ret(E::Prop::Object(u"", user_widget))
        .body([user_widget](UObject*, E::Parms& p) {
            auto* cls = static_cast<UClass*>(p.get<UObject*>(u"WidgetType"));
            UObject* made = nullptr;
            UObject* owner = p.get<UObject*>(u"OwningPlayer");
            UObject* outer = owner != nullptr ? owner : E::find_or_create_package(u"/Engine/Transient");
            // A null class, or one outside UserWidget, leaves made null, and that null is what the
            // caller gets.
            if (cls != nullptr && cls->IsChildOf(user_widget)) made = NewObject(outer, cls, FName());
            p.set<UObject*>(u"ReturnValue", made);
        })
        .finish();

    // SimNativeShown counts the calls of OnShowNotification, so a banner that was created but not
    // shown that way keeps its count unchanged.
    UClass* area = E::ClassBuilder(kAreaClass, user_widget)
                       .add(E::Prop::Object(u"TextBlock_Title", text_block))
                       .add(E::Prop::Object(u"Anim_Show", nullptr))
                       .add(E::Prop::Int(u"SimNativeShown"), CPF_None)
                       .construct([text_block](UObject* self) {
                           if (self->HasAnyFlags(RF_ClassDefaultObject)) return;
                           // The tree comes first because both text blocks are created inside it.
                           UObject* root = make_tree(self);
                           // The title is a variable of the blueprint; the area name lives only in its tree.
                           E::fields(self).set<UObject*>(u"TextBlock_Title", add_child(root, text_block, u"TextBlock_Title"));
                           // No property holds this block, so it has to be reached through the
                           // tree: it is the root's second child, GetChildAt(1), after the title
                           // at 0.
                           add_child(root, text_block, u"TextBlock_AreaName");
                           E::fields(self).set<UObject*>(u"Anim_Show", make_animation(self));
                       })
                       .finish();
    // The game's own showing of its banner.
    E::FunctionBuilder(area, u"OnShowNotification")
        .body([](UObject* self, E::Parms&) {
            // Counts each call, even when the banner is already in the viewport; hiding leaves the
            // count as it is.
            ++E::fields(self).ref<int32>(u"SimNativeShown");
            E::fields(self).set_bool(u"bInViewport", true);
        })
        .finish();
    E::FunctionBuilder(area, u"OnHideNotification").body([](UObject* self, E::Parms&) { E::fields(self).set_bool(u"bInViewport", false); }).finish();

    E::ClassBuilder(kChapterClass, user_widget)
        .add(E::Prop::Object(u"TextBlock_ChapterNumber", text_block))
        .add(E::Prop::Object(u"TextBlock_ChapterName", text_block))
        .add(E::Prop::Object(u"Image_Cover", image))
        .add(E::Prop::Object(u"Anim_Show", nullptr))
        .construct([text_block, image](UObject* self) {
            if (self->HasAnyFlags(RF_ClassDefaultObject)) return;
            UObject* root = make_tree(self);
            auto f = E::fields(self);
            // Child order follows these calls: number at 0, name at 1, cover at 2. Each is also
            // stored in a property, so none of them needs a walk through the tree.
            f.set<UObject*>(u"TextBlock_ChapterNumber", add_child(root, text_block, u"TextBlock_ChapterNumber"));
            f.set<UObject*>(u"TextBlock_ChapterName", add_child(root, text_block, u"TextBlock_ChapterName"));
            f.set<UObject*>(u"Image_Cover", add_child(root, image, u"Image_Cover"));
            f.set<UObject*>(u"Anim_Show", make_animation(self));
        })
        .finish();

    E::register_asset(u"/Game/UI/Fonts/NotoSerif-Regular_Font.NotoSerif-Regular_Font", find_class(u"/Script/Engine.Font"));
    E::register_asset(u"/Game/UI/Textures/Notifications/T_ChapterImage_Ch1.T_ChapterImage_Ch1", find_class(u"/Script/Engine.Texture2D"));
}

// Makes a new banner on each call, inside the player controller or inside the transient package
// when there is none, and shows it through its own function, which raises SimNativeShown and sets
// bInViewport. register_notification_widgets must have run, since the class is looked up by path.
UObject* show_native_area_banner(UObject* player_controller) {
    UObject* outer = player_controller != nullptr ? player_controller : E::find_or_create_package(u"/Engine/Transient");
    UObject* banner = NewObject(outer, find_class(kAreaClass), FName());
    E::call_function(banner, u"OnShowNotification");
    return banner;
}

}  // namespace VekSim
