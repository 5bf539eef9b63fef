// Overhead widgets: the engine's widget component (a widget class, the user widget it makes on
// "InitWidget", screen or world space, draw order) and the game's display-name widget with its
// "Text_CharacterName" text block.
#include "sim/content/content.hpp"

namespace VekSim {

namespace {

constexpr std::u16string_view kDisplayNameWidget = u"/Game/UI/Crosshair/W_DisplayName_ThalozFont.W_DisplayName_ThalozFont_C";

}  // namespace

// Declares the widget component at once but only registers a factory for the display-name class,
// so that class is built when its path is asked for. UserWidget and PrimitiveComponent must be
// registered earlier, since both are looked up here.
void register_nameplate_content() {
    UClass* user_widget = find_class(u"/Script/UMG.UserWidget");
    UClass* widget_component = E::ClassBuilder(u"/Script/UMG.WidgetComponent", find_class(u"/Script/Engine.PrimitiveComponent"))
                                   .add(E::Prop::Class(u"WidgetClass", user_widget))
                                   .add(E::Prop::Object(u"Widget", user_widget))
                                   .add(E::Prop::Byte(u"Space"))
                                   .add(E::Prop::Bool(u"bDrawAtDesiredSize"))
                                   .add(E::Prop::Bool(u"bReceiveHardwareInput"))
                                   .add(E::Prop::Int(u"LayerZOrder"))
                                   .add(E::Prop::Int(u"InitWidgetCalls"))  // the sim's own count, for tests
                                   .finish();
    E::FunctionBuilder(widget_component, u"InitWidget")
        .body([](UObject* self, E::Parms&) {
            auto f = E::fields(self);
            // Counts before the early return, so calls that make nothing still count: three calls
            // with a class set leave InitWidgetCalls at 3 and one widget.
            f.set<int32>(u"InitWidgetCalls", f.get<int32>(u"InitWidgetCalls") + 1);
            auto* cls = static_cast<UClass*>(f.get<UObject*>(u"WidgetClass"));
            // A widget made earlier is kept, and without a WidgetClass the Widget property stays
            // null.
            if (f.get<UObject*>(u"Widget") != nullptr || cls == nullptr) return;
            f.set<UObject*>(u"Widget", NewObject(self, cls));
        })
        .finish();
    E::FunctionBuilder(widget_component, u"GetUserWidgetObject")
        .ret(E::Prop::Object(u"", user_widget))
        .body([](UObject* self, E::Parms& p) { p.set<UObject*>(u"ReturnValue", E::fields(self).get<UObject*>(u"Widget")); })
        .finish();

    const std::u16string path(kDisplayNameWidget);
    // Runs when the asset is asked for, so it holds its own copy of path, the local string being
    // gone by then. The result is a class, not an instance.
    E::register_asset(path, [path, user_widget](UPackage*, FName) -> UObject* {
        UClass* text_block = find_class(u"/Script/UMG.TextBlock");
        return E::ClassBuilder(path, user_widget)
            .add(E::Prop::Object(u"Text_CharacterName", text_block))
            .add(E::Prop::Text(u"CharacterName"))
            .construct([text_block](UObject* self) {
                // The class default object gets no text block; each instance makes its own.
                if (self->HasAnyFlags(RF_ClassDefaultObject)) return;
                E::fields(self).set<UObject*>(u"Text_CharacterName", NewObject(self, text_block, FName(u"Text_CharacterName")));
            })
            .finish();
    });
}

// The text an overhead widget component shows ("" when it shows none).
std::u16string widget_component_text(UObject* component) {
    // Looks the property up by name first, so an object that is not a widget component gives an
    // empty text instead of a failed field read.
    if (component == nullptr || component->GetPropertyByNameInChain(u"Widget") == nullptr) return {};
    UObject* widget = E::fields(component).get<UObject*>(u"Widget");
    // A widget of another class has no Text_CharacterName and counts as showing nothing, as does
    // one already marked as garbage.
    if (widget == nullptr || widget->IsGarbage() || widget->GetPropertyByNameInChain(u"Text_CharacterName") == nullptr) return {};
    UObject* block = E::fields(widget).get<UObject*>(u"Text_CharacterName");
    if (block == nullptr || block->IsGarbage()) return {};
    return E::fields(block).ref<FText>(u"Text").ToString().ToStdString();
}

}  // namespace VekSim
