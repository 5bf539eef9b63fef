/*
 * Turns the state of a simulated world into JSON text and saves it. world_dump_json walks the live
 * actors and joins fragments from the small helpers above it, while widgets_dump_json does the
 * same for user widgets in the viewport. The JSON is put together by hand, so each helper returns
 * either a complete value or, where noted, members that begin with their own comma.
 * write_world_dump puts the actor dump in place by a rename and then writes its companion files.
 */
#include "sim/world_dump.hpp"

#include <cmath>
#include <cstdio>
#include <fstream>

#include "sim/content/camera_content.hpp"
#include "sim/content/customizable_character.hpp"
#include "sim/content/door_content.hpp"
#include "sim/content/lever_content.hpp"

namespace VekSim {

namespace {

// Escapes quotes and backslashes and replaces whatever lies outside printable ASCII with '?', so
// the result can stand inside a JSON string. This loses text: each UTF-16 unit gives one '?', so a
// character stored as a surrogate pair becomes two. Use text_json where the characters matter.
std::string narrow_dump(const std::u16string& text) {
    std::string out;
    for (char16_t c : text) {
        if (c == u'"' || c == u'\\') {
            out.push_back('\\');
            out.push_back(static_cast<char>(c));
        } else if (c < 0x20 || c > 0x7E) {
            out += '?';
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    return out;
}

std::string quoted(const std::u16string& text) { return "\"" + narrow_dump(text) + "\""; }

std::string world_dump_number(double value) {
    // JSON has no form for infinity or NaN.
    if (!std::isfinite(value)) return "null";
    char buffer[64];
    // Seventeen significant digits are enough to read the same double back; 0.1 comes out as
    // 0.10000000000000001.
    std::snprintf(buffer, sizeof buffer, "%.17g", value);
    return buffer;
}

// Rotations go through here too, in the order pitch, yaw, roll.
std::string vector_json(const E::FVector& v) { return "[" + world_dump_number(v.X) + "," + world_dump_number(v.Y) + "," + world_dump_number(v.Z) + "]"; }

// Objects are written by path name and not expanded, so references that form a cycle can't make
// the dump recurse.
std::string object_json(const UObject* object) { return object == nullptr ? "null" : quoted(object->GetPathName()); }

// Every numeric, bool and object variable of the instance, in class-chain order.
std::string variables_json(UObject* instance) {
    std::string out = "{";
    bool first = true;
    instance->GetClassPrivate()->ForEachPropertyInChain([&](FProperty* property) {
        const void* value = property->ContainerPtrToValuePtr<void>(instance);
        std::string text;
        // Read through the property and not as a plain byte, because a bool may be one bit of a
        // byte shared with others.
        if (auto* boolean = CastField<FBoolProperty>(property)) {
            text = boolean->GetPropertyValue(value) ? "true" : "false";
        } else if (auto* numeric = CastField<FNumericProperty>(property)) {
            // A float variable is widened to double before printing, so 0.1f shows as
            // 0.10000000149011612.
            text = numeric->IsFloatingPoint() ? world_dump_number(numeric->GetFloatingPointPropertyValue(value))
                                              : std::to_string(numeric->GetSignedIntPropertyValue(value));
        } else if (CastField<FObjectProperty>(property) != nullptr) {
            text = object_json(*static_cast<UObject* const*>(value));
        } else if (auto* structure = CastField<FStructProperty>(property);
                   structure != nullptr && (structure->GetStruct() == E::vector_struct() || structure->GetStruct() == E::rotator_struct())) {
            // Vectors and rotators are both read as three components and written as one array;
            // other structs are left out.
            text = vector_json(E::read_vector(value));
        } else {
            // Leaves before the comma is written, so a skipped property has no effect on the
            // separators.
            return LoopAction::Continue;
        }
        if (!first) out += ",";
        first = false;
        out += quoted(property->GetName()) + ":" + text;
        return LoopAction::Continue;
    });
    return out + "}";
}

// Prefers the live skeletal mesh named CharacterMesh0 wherever it stands in the list, and
// otherwise takes the first live one. Returns nullptr when the actor has none.
UObject* character_mesh(AActor* actor) {
    const auto& list = E::fields(actor).ref<FScriptArray>(u"InstanceComponents");
    UClass* skeletal = find_class(u"/Script/Engine.SkeletalMeshComponent");
    UObject* first = nullptr;
    for (int32 i = 0; i < list.Num(); ++i) {
        UObject* component = static_cast<UObject**>(list.GetData())[i];
        if (component == nullptr || component->IsGarbage() || !component->IsA(skeletal)) continue;
        if (component->GetName() == u"CharacterMesh0") return component;
        if (first == nullptr) first = component;
    }
    return first;
}

bool has_property(UObject* object, const char16_t* name) { return object->GetPropertyByNameInChain(name) != nullptr; }

// The montage the anim instance plays: the montage player's state of an animation blueprint
// instance, or the asset of a single-node instance when that is a montage. Read from the fields,
// not through the montage functions, so the dump runs no hooks.
std::string montage_json(UObject* instance) {
    if (instance == nullptr || instance->IsGarbage()) return "null";
    auto f = E::fields(instance);
    UObject* montage = nullptr;
    double position = 0, rate = 0;
    // The kind of instance is told by the properties it has, not by its class. An instance with
    // neither property leaves montage null and is written as null.
    if (has_property(instance, u"SimMontage")) {
        montage = f.get<UObject*>(u"SimMontage");
        position = f.get<float>(u"SimMontagePosition");
        rate = f.get<float>(u"SimMontagePlayRate");
    } else if (has_property(instance, u"CurrentAsset")) {
        montage = f.get<UObject*>(u"CurrentAsset");
        // A single-node instance can hold another kind of asset, such as a plain sequence, which
        // doesn't count as a montage.
        if (montage != nullptr && !montage->IsA(find_class(u"/Script/Engine.AnimMontage"))) montage = nullptr;
        position = f.get<float>(u"CurrentTime");
        rate = f.get<float>(u"PlayRate");
    }
    if (montage == nullptr) return "null";
    std::string section;
    // Only the blueprint kind has a section, so the member is missing for a single-node instance.
    if (has_property(instance, u"SimMontageSection")) section = ",\"section\":" + quoted(f.get<FName>(u"SimMontageSection").ToString());
    return "{\"asset\":" + object_json(montage) + ",\"position\":" + world_dump_number(position) + ",\"playRate\":" + world_dump_number(rate) + section + "}";
}

// The asset a component shows: its mesh, effect system or sound, whichever property it has.
UObject* component_asset(UObject* component) {
    // The order decides when a component has several of these. A property that exists but is null
    // doesn't end the search: with SkinnedAsset null and SkeletalMesh set, the latter is returned.
    for (const char16_t* name : {u"SkinnedAsset", u"SkeletalMesh", u"StaticMesh", u"Asset", u"Event"}) {
        auto* property = CastField<FObjectProperty>(component->GetPropertyByNameInChain(name));
        if (property == nullptr) continue;
        if (UObject* asset = *property->ContainerPtrToValuePtr<UObject*>(component)) return asset;
    }
    return nullptr;
}

// A primitive component's owner-see flags and main render pass, as members to append.
std::string owner_see_json(UObject* component) {
    // The text starts with a comma, so it can only follow a member already written. The component
    // must have all three flags; attached_json tests for bOwnerNoSee first.
    auto f = E::fields(component);
    const auto flag = [](bool value) { return std::string(value ? "true" : "false"); };
    return ",\"ownerNoSee\":" + flag(f.get_bool(u"bOwnerNoSee")) + ",\"onlyOwnerSee\":" + flag(f.get_bool(u"bOnlyOwnerSee")) +
           ",\"renderInMainPass\":" + flag(f.get_bool(u"bRenderInMainPass"));
}

// The actor's live scene components that are attached to another component.
std::string attached_json(AActor* actor) {
    const auto& list = E::fields(actor).ref<FScriptArray>(u"InstanceComponents");
    std::string out = "[";
    bool first = true;
    for (int32 i = 0; i < list.Num(); ++i) {
        UObject* component = static_cast<UObject**>(list.GetData())[i];
        // A component without an AttachParent property can't be attached, and the test comes first
        // because the field is read right after it.
        if (component == nullptr || component->IsGarbage() || !has_property(component, u"AttachParent")) continue;
        auto f = E::fields(component);
        if (f.get<UObject*>(u"AttachParent") == nullptr) continue;
        if (!first) out += ",";
        first = false;
        // Both flags are folded into one here, while mesh_json writes them apart.
        const bool visible = f.get_bool(u"bVisible") && !f.get_bool(u"bHiddenInGame");
        out += "{\"name\":" + quoted(component->GetName()) + ",\"class\":" + quoted(component->GetClassPrivate()->GetPathName()) +
               ",\"asset\":" + object_json(component_asset(component)) +
               ",\"socket\":" + quoted(f.get<FName>(u"AttachSocketName").ToString()) +
               ",\"visible\":" + (visible ? "true" : "false");
        // From here on members depend on what the component has, so readers must allow for their
        // absence.
        if (has_property(component, u"bOwnerNoSee")) out += owner_see_json(component);
        if (const std::u16string text = widget_component_text(component); !text.empty()) out += ",\"text\":" + quoted(text);
        if (has_property(component, u"bPauseAnims"))
            out += ",\"paused\":" + std::string(f.get_bool(u"bPauseAnims") ? "true" : "false");
        if (has_property(component, u"AnimScriptInstance")) {
            UObject* instance = f.get<UObject*>(u"AnimScriptInstance");
            // Without a live instance the member is left out, where mesh_json would write a null
            // animInstance.
            if (instance != nullptr && !instance->IsGarbage()) out += ",\"animVariables\":" + variables_json(instance);
        }
        out += "}";
    }
    return out + "]";
}

// Expects a skeletal mesh component, as character_mesh returns, and so reads its fields without
// testing that they exist.
std::string mesh_json(UObject* mesh) {
    auto f = E::fields(mesh);
    std::string out = "{\"name\":" + quoted(mesh->GetName());
    // SkinnedAsset wins when set; SkeletalMesh is the fallback, and null is written if both are
    // empty.
    out += ",\"asset\":" + object_json(f.get<UObject*>(u"SkinnedAsset") != nullptr ? f.get<UObject*>(u"SkinnedAsset") : f.get<UObject*>(u"SkeletalMesh"));
    out += ",\"relativeRotation\":" + vector_json(f.get_vector(u"RelativeRotation"));
    out += ",\"visible\":" + std::string(f.get_bool(u"bVisible") ? "true" : "false");
    out += ",\"hiddenInGame\":" + std::string(f.get_bool(u"bHiddenInGame") ? "true" : "false");
    out += ",\"paused\":" + std::string(f.get_bool(u"bPauseAnims") ? "true" : "false");
    out += owner_see_json(mesh);
    out += ",\"materials\":" + mesh_materials_json(mesh);
    UObject* instance = f.get<UObject*>(u"AnimScriptInstance");
    out += ",\"montage\":" + montage_json(instance);
    // A garbage instance is treated like a missing one, the same test montage_json makes, so the
    // two members agree.
    if (instance == nullptr || instance->IsGarbage()) {
        out += ",\"animInstance\":null";
    } else {
        out += ",\"animInstance\":{\"class\":" + quoted(instance->GetClassPrivate()->GetPathName()) +
               ",\"variables\":" + variables_json(instance) + "}";
    }
    return out + "}";
}

// A user-interface text as JSON, with non-ASCII characters as \u escapes.
std::string text_json(const std::u16string& text) {
    std::string out = "\"";
    for (char16_t c : text) {
        if (c == u'"' || c == u'\\') {
            out.push_back('\\');
            out.push_back(static_cast<char>(c));
        } else if (c >= 0x20 && c < 0x7F) {
            out.push_back(static_cast<char>(c));
        } else {
            char buffer[8];
            std::snprintf(buffer, sizeof buffer, "\\u%04x", static_cast<unsigned>(c));
            out += buffer;
        }
    }
    return out + "\"";
}

// The pointer must lead to two doubles side by side; nothing here checks the field's type.
std::string vector2_json(const void* data) {
    const auto* v = static_cast<const double*>(data);
    return "[" + world_dump_number(v[0]) + "," + world_dump_number(v[1]) + "]";
}

// The text blocks and images of a widget's tree: name, text, opacity and font, or the picture.
std::string widget_parts_json(UObject* widget) {
    UObject* tree = E::fields(widget).get<UObject*>(u"WidgetTree");
    UObject* root = tree != nullptr ? E::fields(tree).get<UObject*>(u"RootWidget") : nullptr;
    std::string out = "[";
    // A widget without a tree, without a root, or with a root that has no Slots gives an empty
    // array.
    if (root == nullptr || !has_property(root, u"Slots")) return out + "]";
    const auto& slots = E::fields(root).ref<FScriptArray>(u"Slots");
    // Only the root's own slots are visited; parts nested deeper are not listed.
    for (int32 i = 0; i < slots.Num(); ++i) {
        UObject* part = static_cast<UObject**>(slots.GetData())[i];
        if (part == nullptr || part->IsGarbage()) continue;
        auto f = E::fields(part);
        // Anything beyond the opening bracket means a part was written before, so no separate flag
        // is needed.
        if (out.size() > 1) out += ",";
        out += "{\"name\":" + quoted(part->GetName()) + ",\"class\":" + quoted(part->GetClassPrivate()->GetName()) +
               ",\"opacity\":" + world_dump_number(f.get<float>(u"RenderOpacity"));
        if (has_property(part, u"Text")) {
            out += ",\"text\":" + text_json(f.ref<FText>(u"Text").ToString().ToStdString());
            out += ",\"font\":" + object_json(*static_cast<UObject* const*>(f.value_ptr(u"Font")));
        }
        if (has_property(part, u"DynamicMaterial")) {
            UObject* material = f.get<UObject*>(u"DynamicMaterial");
            UObject* picture = nullptr;
            if (material != nullptr) {
                // The picture is asked of the material by a function call, under the parameter
                // name Image. A part whose material is null skips the call and gets a null
                // picture.
                auto result = E::call_function(material, u"K2_GetTextureParameterValue", [](E::Parms& p) { p.set<FName>(u"ParameterName", FName(u"Image")); });
                picture = result.parms().get<UObject*>(u"ReturnValue");
            }
            out += ",\"picture\":" + object_json(picture);
        }
        out += "}";
    }
    return out + "]";
}

}  // namespace

std::string widgets_dump_json() {
    std::vector<UObject*> widgets;
    UObjectGlobals::FindAllOf(u"UserWidget", widgets);
    std::string out = "[";
    for (UObject* widget : widgets) {
        auto f = E::fields(widget);
        // Widgets that exist but aren't in the viewport are left out.
        if (!f.get_bool(u"bInViewport")) continue;
        if (out.size() > 1) out += ",\n";
        UObject* animation = f.get<UObject*>(u"SimAnimation");
        // Read as four doubles in a row and written as two pairs, elements 0 and 1 and then 2 and
        // 3.
        const auto* anchors = static_cast<const double*>(f.value_ptr(u"ViewportAnchors"));
        out += "{\"class\":" + quoted(widget->GetClassPrivate()->GetPathName()) + ",\"name\":" + quoted(widget->GetName()) +
               ",\"opacity\":" + world_dump_number(f.get<float>(u"RenderOpacity")) + ",\"visibility\":" + std::to_string(f.get<uint8>(u"Visibility")) +
               ",\"zOrder\":" + std::to_string(f.get<int32>(u"SimZOrder")) + ",\"focusable\":" + (f.get_bool(u"bIsFocusable") ? "true" : "false") +
               ",\"position\":" + vector2_json(f.value_ptr(u"ViewportPosition")) + ",\"size\":" + vector2_json(f.value_ptr(u"ViewportSize")) +
               ",\"alignment\":" + vector2_json(f.value_ptr(u"ViewportAlignment")) + ",\"anchors\":[" + vector2_json(anchors) + "," +
               vector2_json(anchors + 2) + "]" + ",\"animation\":" + (animation != nullptr ? quoted(animation->GetName()) : std::string("null")) +
               ",\"playbackSpeed\":" + world_dump_number(f.get<float>(u"SimPlaybackSpeed")) + ",\"rooted\":" +
               (widget->GetObjectItem()->IsRootSet() ? "true" : "false") + ",\"parts\":" + widget_parts_json(widget) + "}";
    }
    // With no widget in the viewport this is exactly "[]\n", the text write_world_dump compares
    // with to decide whether to write the widgets file. Change both together.
    return out + "]\n";
}

std::string world_dump_json(const SimWorld& world) {
    std::string out = "[";
    bool first = true;
    for (AActor* actor : world.actors()) {
        if (actor == nullptr || actor->IsGarbage()) continue;
        UObject* root = root_component(actor);
        if (!first) out += ",\n";
        first = false;
        out += "{\"class\":" + quoted(actor->GetClassPrivate()->GetPathName());
        out += ",\"name\":" + quoted(actor->GetName());
        // An actor without a root gets zeros for location and rotation and 1, 1, 1 for scale, so
        // these members are present for every actor.
        out += ",\"location\":" + vector_json(root != nullptr ? E::fields(root).get_vector(u"RelativeLocation") : E::FVector{});
        out += ",\"rotation\":" + vector_json(root != nullptr ? E::fields(root).get_vector(u"RelativeRotation") : E::FVector{});
        out += ",\"scale\":" + vector_json(root != nullptr ? E::fields(root).get_vector(u"RelativeScale3D") : E::FVector{1, 1, 1});
        out += ",\"asset\":" + object_json(root != nullptr ? component_asset(root) : nullptr);
        out += ",\"hidden\":" + std::string(E::fields(actor).get_bool(u"bHidden") ? "true" : "false");
        out += ",\"collision\":" + std::string(E::fields(actor).get_bool(u"bActorEnableCollision") ? "true" : "false");
        UObject* mesh = character_mesh(actor);
        out += ",\"mesh\":" + (mesh != nullptr ? mesh_json(mesh) : std::string("null"));
        out += ",\"attached\":" + attached_json(actor);
        // An empty string from camera_view_json or door_locks_json means there is nothing to tell
        // for this actor, and the member is left out.
        if (const std::string view = camera_view_json(actor); !view.empty()) out += ",\"view\":" + view;
        if (const std::string locks = door_locks_json(actor); !locks.empty()) out += ",\"locks\":" + locks;
        if (is_lever(actor)) {
            // The state is optional: a lever without one is written with a null trigger, while an
            // actor that isn't a lever has no trigger member.
            const auto state = saved_trigger_state(actor);
            out += ",\"trigger\":" + (state ? std::to_string(*state) : std::string("null"));
        }
        out += "}";
    }
    return out + "]\n";
}

// Returns true once the dump itself is in place; the result says nothing about the companion
// files. On failure before that, false is returned and no companion file is written.
bool write_world_dump(const SimWorld& world, const std::filesystem::path& path) {
    const std::string text = world_dump_json(world);
    // The text goes to a neighbour first, such as dump.json.tmp for dump.json, and is renamed at
    // the end, so a reader never finds a half-written dump under the real name. Being in the same
    // folder keeps the rename within one file system.
    const std::filesystem::path temporary = path.string() + ".tmp";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        if (!out) return false;
        out << text;
        // Flushing here brings out write errors, such as a full disk, while the old dump is still
        // untouched. The enclosing block then closes the file before the rename.
        if (!out.flush()) return false;
    }
    std::error_code ec;
    // The overload with an error code reports failure through ec and doesn't throw, which keeps to
    // the bool result.
    std::filesystem::rename(temporary, path, ec);
    if (ec) return false;
    // Beside the dump: the user widgets on the screen (FILE.widgets.json, only when there are
    // any, so a folder of dumps holds no second kind of actor array) and what the
    // customizable-character system holds (FILE.census.json).
    if (const std::string widgets = widgets_dump_json(); widgets != "[]\n")
        std::ofstream(path.string() + ".widgets.json", std::ios::binary | std::ios::trunc) << widgets;
    // Written on every successful dump, unlike the widgets file, and directly under its final
    // name.
    std::ofstream census(path.string() + ".census.json", std::ios::binary | std::ios::trunc);
    census << customization_census_json() << "\n";
    return true;
}

}  // namespace VekSim
