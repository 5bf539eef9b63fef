// What the server's world state events need: text-render components added to an actor at run time
// (with the actor's add/finish component functions), and the test apple world item. The texts on
// the local pawn are printed as "vek-sim-game: texts [...]" whenever what a player would see of
// them changes.
#include <cmath>
#include <cstdio>
#include <iostream>
#include <memory>

#include "sim/content/content.hpp"

namespace VekSim {

namespace {

// Printable ASCII passes through and every other code unit becomes one '?', line breaks included,
// so the printed texts stay on one line.
std::string narrow_state(const std::u16string& text) {
    std::string out;
    for (char16_t c : text) out.push_back(c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '?');
    return out;
}

// The visible state of the pawn's text components: text, shown or hidden, and the yaw when shown.
std::string texts_of(UObject* pawn, UClass* text_class) {
    std::string out = "[";
    const auto& list = E::fields(pawn).ref<FScriptArray>(u"InstanceComponents");
    bool first = true;
    for (int32 i = 0; i < list.Num(); ++i) {
        UObject* c = static_cast<UObject**>(list.GetData())[i];
        // The class test has to come before the flag is read, since bRegistered is declared on the
        // text class and a component of another class may not have it. Text components with the
        // flag off are left out.
        if (c == nullptr || c->IsGarbage() || !c->IsA(text_class) || !E::fields(c).get<bool>(u"bRegistered")) continue;
        auto f = E::fields(c);
        const bool shown = f.get_bool(u"bVisible");
        out += first ? "" : ", ";
        first = false;
        out += "'" + narrow_state(std::u16string(f.ref<FText>(u"Text").ToString().View())) + "' " + (shown ? "shown" : "hidden");
        if (shown) {
            char yaw[32];
            // Y of the rotation vector is the yaw. Rounding to whole degrees also limits the log:
            // a turn from 90.1 to 90.3 gives " yaw=90" both times, so the frame callback sees no
            // change.
            std::snprintf(yaw, sizeof yaw, " yaw=%.0f", f.get_vector(u"RelativeRotation").Y);
            out += yaw;
        }
    }
    return out + "]";
}

}  // namespace

// Actor, PrimitiveComponent and the Color struct are looked up here, so they have to be registered
// first. The text class is built before the frame callback, which keeps a pointer to it for
// telling text components from others.
void register_world_state_content() {
    // From engine 5.0 on the transform's numbers are doubles, so the parameter takes 12 * 8 = 96
    // bytes instead of 48. A wrong width would shift whatever follows it in the parameter block,
    // such as bDeferredFinish.
    const bool wide = Version::IsAtLeast(5, 0);
    UClass* actor = find_class(u"/Script/Engine.Actor");
    UClass* primitive = find_class(u"/Script/Engine.PrimitiveComponent");
    UClass* text = E::ClassBuilder(u"/Script/Engine.TextRenderComponent", primitive)
                       .add(E::Prop::Text(u"Text"))
                       .add(E::Prop::Bool(u"bAlwaysRenderAsText"))
                       .add(E::Prop::Byte(u"HorizontalAlignment"))
                       .add(E::Prop::Byte(u"VerticalAlignment"))
                       .add(E::Prop::Float(u"WorldSize"))
                       .add(E::Prop::Float(u"XScale"))
                       .add(E::Prop::Float(u"YScale"))
                       .add(E::Prop::Struct(u"TextRenderColor", find_struct(u"/Script/CoreUObject.Color")))
                       .add(E::Prop::Bool(u"bRegistered"))
                       .construct([](UObject* self) { E::fields(self).set_bool(u"bVisible", true); })
                       .finish();
    // The transform parameters are the engine's padded layout: 12 numbers of the running width.
    auto transform = [wide](const char16_t* name) { return E::Prop::Dim(wide ? E::Prop::Double(name) : E::Prop::Float(name), 12); };
    E::FunctionBuilder(actor, u"AddComponentByClass")
        .param(E::Prop::Class(u"Class", nullptr))
        .param(E::Prop::Bool(u"bManualAttachment"))
        .param(transform(u"RelativeTransform"))
        .param(E::Prop::Bool(u"bDeferredFinish"))
        .ret(E::Prop::Object(u"", nullptr))
        .body([](UObject* self, E::Parms& p) {
            auto* cls = static_cast<UClass*>(p.get<UObject*>(u"Class"));
            UObject* component = nullptr;
            if (cls != nullptr && cls->IsChildOf(find_class(u"/Script/Engine.ActorComponent"))) {
                component = create_component(self, cls, {});
                // A deferred add leaves bRegistered alone here, so the caller can fill in the
                // component before FinishAddComponent turns the flag on. The property is looked up
                // first because other component classes may lack it.
                if (!p.get_bool(u"bDeferredFinish") && component->GetPropertyByNameInChain(u"bRegistered") != nullptr)
                    E::fields(component).set_bool(u"bRegistered", true);
            }
            p.set<UObject*>(u"ReturnValue", component);
        })
        .finish();
    E::FunctionBuilder(actor, u"FinishAddComponent")
        .param(E::Prop::Object(u"Component", nullptr))
        .param(E::Prop::Bool(u"bManualAttachment"))
        .param(transform(u"RelativeTransform"))
        .body([](UObject* self, E::Parms& p) {
            UObject* component = p.get<UObject*>(u"Component");
            // Only a component whose outer is this actor is finished; null or another actor's
            // component leaves everything as it was.
            if (component == nullptr || component->GetOuterPrivate() != self) return;
            // Without manual attachment the component is hung under the actor's root component.
            // One with no AttachParent property skips this step and can still be registered below.
            if (!p.get_bool(u"bManualAttachment") && component->GetPropertyByNameInChain(u"AttachParent") != nullptr)
                E::fields(component).set<UObject*>(u"AttachParent", root_component(self));
            if (component->GetPropertyByNameInChain(u"bRegistered") != nullptr) E::fields(component).set_bool(u"bRegistered", true);
        })
        .finish();

    // The world actor classes of the food items the tests drop and place, each with its item.
    for (const char16_t* name : {u"ItFo_Apple", u"ItFo_Potion_Beer"}) {
        const std::u16string item_path = std::u16string(u"/Script/Angelscript.") + name;
        const std::u16string path = std::u16string(u"/Game/Items/Food/BP_") + name + u"_World.BP_" + name + u"_World_C";
        E::register_asset(path, [path, item_path](UPackage*, FName) -> UObject* {
            UClass* mesh = find_class(u"/Script/Engine.StaticMeshComponent");
            return E::ClassBuilder(path, find_class(u"/Script/Vek.ItemVisualWorld"))
                .construct([mesh, item_path](UObject* self) {
                    // The class default object is constructed through this function too, and
                    // without the return it would get a mesh component and an item of its own.
                    if (self->HasAnyFlags(RF_ClassDefaultObject)) return;
                    E::fields(self).set<UObject*>(u"RootComponent", create_component(self, mesh, u"ItemMesh"));
                    E::fields(self).set<UObject*>(u"m_WorldItemDefinition",
                                                  UObjectGlobals::FindObject(UClass::StaticClass(), nullptr, item_path));
                    E::fields(self).set<int32>(u"m_ItemCount", 1);
                })
                .finish();
        });
    }

    struct Seen {
        UObject* engine = nullptr;
        // Starts as the text of an empty list, so a pawn that has not carried a text yet prints
        // nothing.
        std::string texts = "[]";
    };
    auto seen = std::make_shared<Seen>();
    on_frame([seen, text](uint64) {
        if (seen->engine == nullptr) seen->engine = UObjectGlobals::FindFirstOf(u"GameEngine");
        UObject* pc = local_player_controller(seen->engine);
        UObject* pawn = pc != nullptr ? E::fields(pc).get<UObject*>(u"Pawn") : nullptr;
        // The remembered texts are kept while there is no pawn: a new pawn with the same texts
        // prints nothing, and one without texts prints "[]" if the last one had some.
        if (pawn == nullptr || pawn->IsGarbage()) return;
        std::string now = texts_of(pawn, text);
        if (now == seen->texts) return;
        seen->texts = now;
        std::cout << "vek-sim-game: texts " << now << std::endl;
    });
}

}  // namespace VekSim
