// Dynamic material instances and user-interface widgets.
#include "sim/content/content.hpp"

namespace VekSim {

namespace {

// Finds the value stored under key in one of the object's name-keyed map properties and returns a
// pointer straight into the map's storage, so callers read and write in place. With add set, a
// missing key gets an entry first and the setters below can dereference the result at once.
// Without it a missing key gives null, which the getters must test for. T has to match the map's
// value type, because the pointer is only reinterpreted. Use the pointer before the next add,
// which may move the storage.
template <class T>
T* map_value(UObject* self, std::u16string_view property, const FName& key, bool add) {
    // The view is copied into a string because the lookup needs a terminated name, which a view
    // does not promise. The name must be that of a map property on the object's class, since the
    // result is used on the next line without a test.
    auto* map = CastField<FMapProperty>(self->GetPropertyByNameInChain(std::u16string(property).c_str()));
    FScriptMapHelper helper(map, map->ContainerPtrToValuePtr<void>(self));
    uint8* value = add ? helper.FindOrAdd(&key) : helper.FindValueFromKey(&key);
    return reinterpret_cast<T*>(value);
}

}  // namespace

void register_ui_and_materials() {
    // The same struct describes the vector map's values and the parameters of both vector
    // functions, so the raw 16-byte copies between them agree on layout.
    UScriptStruct* colour = E::linear_color_struct();
    UClass* texture = E::ClassBuilder(u"/Script/Engine.Texture2D", nullptr).finish();
    UClass* material = E::ClassBuilder(u"/Script/Engine.MaterialInterface", nullptr).finish();
    UClass* instance = E::ClassBuilder(u"/Script/Engine.MaterialInstance", material).add(E::Prop::Object(u"Parent", material)).finish();
    // Parents are built first because each builder takes its parent as a class pointer. The three
    // maps keep one entry per parameter name and start out without entries, so a parameter is
    // either set here or absent.
    UClass* dynamic = E::ClassBuilder(u"/Script/Engine.MaterialInstanceDynamic", instance)
                          .add(E::Prop::Map(u"ScalarParameterValues", E::Prop::Name(u""), E::Prop::Float(u"")))
                          .add(E::Prop::Map(u"VectorParameterValues", E::Prop::Name(u""), E::Prop::Struct(u"", colour)))
                          .add(E::Prop::Map(u"TextureParameterValues", E::Prop::Name(u""), E::Prop::Object(u"", texture)))
                          .finish();
    // The lookup runs with add set: the first call for a name creates its entry and later calls
    // overwrite that same entry.
    E::FunctionBuilder(dynamic, u"SetScalarParameterValue")
        .param(E::Prop::Name(u"ParameterName"))
        .param(E::Prop::Float(u"Value"))
        .body([](UObject* self, E::Parms& p) { *map_value<float>(self, u"ScalarParameterValues", p.get<FName>(u"ParameterName"), true) = p.get<float>(u"Value"); })
        .finish();
    E::FunctionBuilder(dynamic, u"K2_GetScalarParameterValue")
        .param(E::Prop::Name(u"ParameterName"))
        .ret(E::Prop::Float(u""))
        .body([](UObject* self, E::Parms& p) {
            // The lookup does not add, so reading a parameter that was never set leaves the map as
            // it was and reports 0.
            float* v = map_value<float>(self, u"ScalarParameterValues", p.get<FName>(u"ParameterName"), false);
            p.set<float>(u"ReturnValue", v != nullptr ? *v : 0.0f);
        })
        .finish();
    E::FunctionBuilder(dynamic, u"SetVectorParameterValue")
        .param(E::Prop::Name(u"ParameterName"))
        .param(E::Prop::Struct(u"Value", colour))
        .body([](UObject* self, E::Parms& p) {
            // A linear colour is four 4-byte floats, hence 16 bytes. The map value is addressed as
            // plain bytes because the colour type is known here only through its reflected struct.
            std::memcpy(map_value<uint8>(self, u"VectorParameterValues", p.get<FName>(u"ParameterName"), true), p.value_ptr(u"Value"), 16);
        })
        .finish();
    E::FunctionBuilder(dynamic, u"K2_GetVectorParameterValue")
        .param(E::Prop::Name(u"ParameterName"))
        .ret(E::Prop::Struct(u"", colour))
        .body([](UObject* self, E::Parms& p) {
            // For a name that was never set nothing is copied, so ReturnValue keeps whatever the
            // parameter block held before the call.
            if (uint8* v = map_value<uint8>(self, u"VectorParameterValues", p.get<FName>(u"ParameterName"), false)) std::memcpy(p.value_ptr(u"ReturnValue"), v, 16);
        })
        .finish();
    E::FunctionBuilder(dynamic, u"SetTextureParameterValue")
        .param(E::Prop::Name(u"ParameterName"))
        .param(E::Prop::Object(u"Value", texture))
        .body([](UObject* self, E::Parms& p) { *map_value<UObject*>(self, u"TextureParameterValues", p.get<FName>(u"ParameterName"), true) = p.get<UObject*>(u"Value"); })
        .finish();
    E::FunctionBuilder(dynamic, u"K2_GetTextureParameterValue")
        .param(E::Prop::Name(u"ParameterName"))
        .ret(E::Prop::Object(u"", texture))
        .body([](UObject* self, E::Parms& p) {
            // The map stores object pointers, so the lookup gives a pointer to a pointer. A
            // missing entry and an entry holding null both come back as null, and a caller cannot
            // tell them apart.
            UObject** v = map_value<UObject*>(self, u"TextureParameterValues", p.get<FName>(u"ParameterName"), false);
            p.set<UObject*>(u"ReturnValue", v != nullptr ? *v : nullptr);
        })
        .finish();

    UScriptStruct* vec2 = E::vector2d_struct();
    // Built from the same vector struct as the widget properties below, so its size follows from
    // that one: with 16-byte vectors an anchors value takes 32 bytes.
    UScriptStruct* anchors = E::StructBuilder(u"/Script/Slate.Anchors").add(E::Prop::Struct(u"Minimum", vec2)).add(E::Prop::Struct(u"Maximum", vec2)).finish();
    // A new widget starts fully opaque. Without the construct callback RenderOpacity would not
    // start at 1.
    UClass* widget = E::ClassBuilder(u"/Script/UMG.Widget", nullptr)
                         .add(E::Prop::Byte(u"Visibility"))
                         .add(E::Prop::Float(u"RenderOpacity"))
                         .construct([](UObject* self) { E::fields(self).set<float>(u"RenderOpacity", 1.0f); })
                         .finish();
    E::FunctionBuilder(widget, u"SetRenderOpacity")
        .param(E::Prop::Float(u"InOpacity"))
        .body([](UObject* self, E::Parms& p) { E::fields(self).set<float>(u"RenderOpacity", p.get<float>(u"InOpacity")); })
        .finish();
    // The byte is stored as given, with no range check, and GetVisibility hands the same byte
    // back.
    E::FunctionBuilder(widget, u"SetVisibility")
        .param(E::Prop::Byte(u"InVisibility"))
        .body([](UObject* self, E::Parms& p) { E::fields(self).set<uint8>(u"Visibility", p.get<uint8>(u"InVisibility")); })
        .finish();
    E::FunctionBuilder(widget, u"GetVisibility")
        .ret(E::Prop::Byte(u""))
        .body([](UObject* self, E::Parms& p) { p.set<uint8>(u"ReturnValue", E::fields(self).get<uint8>(u"Visibility")); })
        .finish();
    // The functions below only record their arguments in these fields and read them back. No
    // layout or drawing follows from a call, so a test can compare the fields with what it passed
    // in.
    UClass* user_widget = E::ClassBuilder(u"/Script/UMG.UserWidget", widget)
                              .add(E::Prop::Bool(u"bInViewport"))
                              .add(E::Prop::Struct(u"ViewportPosition", vec2))
                              .add(E::Prop::Struct(u"ViewportSize", vec2))
                              .add(E::Prop::Struct(u"ViewportAlignment", vec2))
                              .add(E::Prop::Struct(u"ViewportAnchors", anchors))
                              .add(E::Prop::Bool(u"bIsFocusable"))
                              .add(E::Prop::Int(u"SimZOrder"))
                              .add(E::Prop::Object(u"WidgetTree", nullptr))
                              .add(E::Prop::Object(u"SimAnimation", nullptr))
                              .add(E::Prop::Float(u"SimPlaybackSpeed"))
                              .add(E::Prop::Int(u"SimAnimationsPlayed"))
                              .finish();
    E::FunctionBuilder(user_widget, u"SetAnchorsInViewport")
        .param(E::Prop::Struct(u"Anchors", anchors))
        .body([anchors](UObject* self, E::Parms& p) {
            // The size is taken from the reflected struct, so the copy stays right if its members
            // change. The struct pointer is captured by value because the body runs after this
            // registration function has returned.
            std::memcpy(E::fields(self).value_ptr(u"ViewportAnchors"), p.value_ptr(u"Anchors"), static_cast<std::size_t>(anchors->GetPropertiesSize()));
        })
        .finish();
    // Plays a widget animation: the sim keeps the animation and its speed until all are stopped.
    E::FunctionBuilder(user_widget, u"PlayAnimation")
        .param(E::Prop::Object(u"InAnimation", nullptr))
        .param(E::Prop::Float(u"StartAtTime"))
        .param(E::Prop::Int(u"NumLoopsToPlay"))
        .param(E::Prop::Byte(u"PlayMode"))
        .param(E::Prop::Float(u"PlaybackSpeed"))
        .param(E::Prop::Bool(u"bRestoreState"))
        .ret(E::Prop::Object(u"", nullptr))
        .body([](UObject* self, E::Parms& p) {
            // Only the animation and its speed are taken from the call. The start time, loop
            // count, play mode and restore flag are accepted but not read, and ReturnValue is not
            // written. A second call replaces the stored animation while the counter goes on
            // rising, so after two plays the count is 2 and just the later animation is held.
            auto f = E::fields(self);
            f.set<UObject*>(u"SimAnimation", p.get<UObject*>(u"InAnimation"));
            f.set<float>(u"SimPlaybackSpeed", p.get<float>(u"PlaybackSpeed"));
            ++f.ref<int32>(u"SimAnimationsPlayed");
        })
        .finish();
    // Clears the animation alone. The last speed and the number of plays stay readable after a
    // stop.
    E::FunctionBuilder(user_widget, u"StopAllAnimations").body([](UObject* self, E::Parms&) { E::fields(self).set<UObject*>(u"SimAnimation", nullptr); }).finish();
    E::FunctionBuilder(user_widget, u"IsInViewport")
        .ret(E::Prop::Bool(u""))
        .body([](UObject* self, E::Parms& p) { p.set_bool(u"ReturnValue", E::fields(self).get_bool(u"bInViewport")); })
        .finish();
    E::FunctionBuilder(user_widget, u"AddToViewport")
        .param(E::Prop::Int(u"ZOrder"))
        .body([](UObject* self, E::Parms& p) {
            // This flag is what IsInViewport reports. Adding a widget that is already there simply
            // overwrites its Z order.
            E::fields(self).set_bool(u"bInViewport", true);
            E::fields(self).set<int32>(u"SimZOrder", p.get<int32>(u"ZOrder"));
        })
        .finish();
    // Only the flag is cleared. Position, size, alignment and anchors survive, so a widget that is
    // added again keeps its placement.
    E::FunctionBuilder(user_widget, u"RemoveFromParent").body([](UObject* self, E::Parms&) { E::fields(self).set_bool(u"bInViewport", false); }).finish();
    // Builds the three viewport setters, which differ only in the names of function, parameter and
    // property. Capturing by reference is fine for this helper because it is called only while the
    // registration function is still running.
    auto vec2_setter = [&](std::u16string_view function, std::u16string_view parameter, std::u16string_view property) {
        // The body outlives this call, so it needs its own copies of the names and not views of
        // the caller's text.
        std::u16string param(parameter), prop(property);
        E::FunctionBuilder builder(user_widget, function);
        builder.param(E::Prop::Struct(parameter, vec2));
        // This one function takes a second argument. It is declared after the vector to keep the
        // parameter order, and the body does not read it.
        if (function == u"SetPositionInViewport") builder.param(E::Prop::Bool(u"bRemoveDPIScale"));
        builder.body([param, prop](UObject* self, E::Parms& p) {
            // The property is looked up by name on each call, and its own size decides how much is
            // copied. Parameter and property must therefore both be of the shared vector struct.
            FProperty* target = self->GetPropertyByNameInChain(prop.c_str());
            std::memcpy(target->ContainerPtrToValuePtr<void>(self), p.value_ptr(param), static_cast<std::size_t>(target->GetSize()));
        });
        builder.finish();
    };
    vec2_setter(u"SetPositionInViewport", u"Position", u"ViewportPosition");
    vec2_setter(u"SetDesiredSizeInViewport", u"Size", u"ViewportSize");
    vec2_setter(u"SetAlignmentInViewport", u"Alignment", u"ViewportAlignment");
    // Reports the size last given to SetDesiredSizeInViewport. It is not computed from the
    // widget's content.
    E::FunctionBuilder(user_widget, u"GetDesiredSize")
        .ret(E::Prop::Struct(u"", vec2))
        .body([](UObject* self, E::Parms& p) {
            std::memcpy(p.value_ptr(u"ReturnValue"), E::fields(self).value_ptr(u"ViewportSize"), static_cast<std::size_t>(E::vector2d_struct()->GetPropertiesSize()));
        })
        .finish();
    E::FunctionBuilder(user_widget, u"GetAnchorsInViewport")
        .ret(E::Prop::Struct(u"", anchors))
        .body([anchors](UObject* self, E::Parms& p) {
            std::memcpy(p.value_ptr(u"ReturnValue"), E::fields(self).value_ptr(u"ViewportAnchors"), static_cast<std::size_t>(anchors->GetPropertiesSize()));
        })
        .finish();
    UClass* font_class = E::ClassBuilder(u"/Script/Engine.Font", nullptr).finish();
    UScriptStruct* font_info = E::StructBuilder(u"/Script/SlateCore.SlateFontInfo")
                                   .add(E::Prop::Object(u"FontObject", font_class))
                                   .add(E::Prop::Name(u"TypefaceFontName"))
                                   .add(E::Prop::Int(u"Size"))
                                   .finish();
    UClass* text_block = E::ClassBuilder(u"/Script/UMG.TextBlock", widget)
                             .add(E::Prop::Text(u"Text"))
                             .add(E::Prop::Struct(u"Font", font_info))
                             .finish();
    E::FunctionBuilder(text_block, u"SetFont")
        .param(E::Prop::Struct(u"InFontInfo", font_info))
        .body([font_info](UObject* self, E::Parms& p) {
            // A byte copy is enough because the font info holds only an object pointer, a name and
            // an integer. A member that owns memory, such as a text or an array, would need a real
            // assignment as in SetText.
            std::memcpy(E::fields(self).value_ptr(u"Font"), p.value_ptr(u"InFontInfo"), static_cast<std::size_t>(font_info->GetPropertiesSize()));
        })
        .finish();
    // FText shares reference-counted data, so it is assigned through its own operator. A byte copy
    // would duplicate the pointer without counting the new holder.
    E::FunctionBuilder(text_block, u"SetText")
        .param(E::Prop::Text(u"InText"))
        .body([](UObject* self, E::Parms& p) { E::fields(self).ref<FText>(u"Text") = p.ref<FText>(u"InText"); })
        .finish();
    E::FunctionBuilder(text_block, u"GetText")
        .ret(E::Prop::Text(u""))
        .body([](UObject* self, E::Parms& p) { p.ref<FText>(u"ReturnValue") = E::fields(self).ref<FText>(u"Text"); })
        .finish();
}

}  // namespace VekSim
