/*
 * Turns reflected engine state into text for diagnostics. One value formatter, which checks that a
 * property lies inside its container before reading it, serves the object dumps, the camera
 * modifier walk and the gameplay effect describer; these add their lines to the text their caller
 * supplies. The parameter listing writes to the mount diagnostics log instead, and the trajectory
 * reader takes points straight from array memory and returns JSON. Missing or unreadable values
 * mostly become words in the output, so a dump carries on past them.
 */
#include "mod/engine/engine_diagnostics.hpp"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <sstream>

#include "mod/base/text.hpp"
#include "mod/engine/engine_array_walkers.hpp"
#include "mod/engine/engine_calls.hpp"
#include "mod/engine/engine_objects.hpp"
#include "mod/engine/engine_reflect_readers.hpp"

namespace VekMP {

using namespace RC::Unreal;

namespace {

// Each byte becomes one UTF-16 unit, which is right for ASCII only; the callers here pass
// formatted numbers and JSON punctuation.
std::u16string widen(const std::string& text) { return std::u16string(text.begin(), text.end()); }


// Copying the bytes avoids any demand on the alignment or declared type of the memory read. T must
// be a type that may be copied bytewise.
template <class T>
T load(const void* at) {
    T v;
    std::memcpy(&v, at, sizeof(T));
    return v;
}

}  // namespace

std::u16string real_value_text(double v) {
    if (!std::isfinite(v)) return u"NONFINITE";
    // The longest finite double under "%f" has a sign, 309 digits, a point and 6 decimals, 317
    // characters in all, so nothing is cut off.
    char buffer[512];
    std::snprintf(buffer, sizeof(buffer), "%f", v);
    return widen(buffer);
}

std::u16string property_value_text(const void* data, const FProperty* property, std::int64_t length) {
    // `length` is the size of the container that `data` points at, not of the value.
    if (data == nullptr || !property_fits_in_buffer(property, length)) return u"unavailable";
    const auto* value = static_cast<const std::uint8_t*>(data) + property->GetOffset_Internal();
    // The size covers all elements of a fixed array, so a float[3] counts 12 bytes, fails the test
    // for 4 below and ends as "not-scalar" instead of showing its first element alone.
    int32 size = property->GetElementSize() * property->GetArrayDim();
    if (const auto* b = CastField<FBoolProperty>(property)) {
        if (b->GetByteOffset() >= size) return u"unavailable";
        // Several bools may share one byte, so the mask picks this one's bit: byte 0x05 with mask
        // 0x04 gives 0x04, which is true.
        return (value[b->GetByteOffset()] & b->GetFieldMask()) != 0 ? u"true" : u"false";
    }
    if (property->IsA<FFloatProperty>() && size == 4) return real_value_text(load<float>(value));
    if (property->IsA<FDoubleProperty>() && size == 8) return real_value_text(load<double>(value));
    if (property->IsA<FIntProperty>() && size == 4) return widen(std::to_string(load<std::int32_t>(value)));
    // Enums wider than one byte are not read here and fall through to "not-scalar".
    if ((property->IsA<FByteProperty>() || property->IsA<FEnumProperty>()) && size == 1) return widen(std::to_string(value[0]));
    if (property->IsA<FNameProperty>() && size == 8) return load<FName>(value).ToString();
    if (const auto* object = CastField<FObjectPropertyBase>(property)) {
        try {
            return full_name_or_none(object->GetObjectPropertyValue(value));
        } catch (...) {
            return u"none";
        }
    }
    // Structs, arrays and strings end here, as do numbers whose size is not the expected one.
    return u"not-scalar";
}

void format_object_property_dump(std::u16string& text, UObject* object, std::u16string_view label, const std::vector<std::u16string>& names) {
    append_capped_line(text, std::u16string(label) + u" object=" + full_name_or_none(object));
    if (!is_live_object(object)) return;
    UClass* cls = object->GetClassPrivate();
    bool class_live = is_live_object(cls);
    // Without a live class the size is 0 and no property is looked up, so each name is still
    // listed, with the value "unavailable".
    std::int64_t size = class_live ? cls->GetPropertiesSize() : 0;
    std::u16string line(label);
    for (const auto& name : names) {
        const FProperty* property = nullptr;
        if (class_live) {
            const FProperty* found = find_property_in_chain(object, name);
            if (property_fits_in_buffer(found, size)) property = found;
        }
        line += u' ';
        line += name;
        line += u'=';
        line += property_value_text(object, property, size);
    }
    append_capped_line(text, line);
}

bool is_object_of_class_path(UObject* object, std::u16string_view class_path) {
    if (!is_live_object(object) || object->HasAnyFlags(RF_ClassDefaultObject | RF_ArchetypeObject)) return false;
    try {
        const UStruct* cls = object->GetClassPrivate();
        // At most 32 classes, from the object's own upward, ending at the first dead link.
        for (int i = 0; i < 32 && is_live_object(cls); ++i, cls = cls->GetSuperStruct()) {
            // The object's own class is compared first, so an object two levels below the wanted
            // class matches on the third pass.
            if (cls->GetPathName() == class_path) return true;
        }
    } catch (const std::exception&) {
    }
    return false;
}

// Objects of other classes are passed over without a line, so the walked array may hold modules of
// mixed classes. The scalar properties go on one line, then each maximum speed gets its own.
void dump_locomotion_data_module(WalkerTextContext& context, UObject* object, std::int32_t) {
    if (context.text == nullptr || !is_object_of_class_path(object, u"/Script/Vek.DataModule_Locomotion")) return;
    format_object_property_dump(*context.text, object, context.label + u".locomotion",
                                {u"m_RequestedWalkSpeed", u"m_WalkSpeed", u"m_Stance", u"m_RequestedStance", u"m_MovementState",
                                 u"m_MovementAction", u"m_RequestedMovementAction", u"m_MovementInputAmount", u"m_OverrideLocoSpeedSettings",
                                 u"m_LocomotionConfig"});
    UClass* cls = object->GetClassPrivate();
    if (!is_live_object(cls)) return;
    // The formatter has no text for arrays, so this one is read by hand, and only when its
    // elements are 4-byte floats.
    auto* speeds = CastField<FArrayProperty>(find_property_in_chain(object, u"m_MaxSpeeds"));
    if (speeds == nullptr || !property_fits_in_buffer(speeds, cls->GetPropertiesSize())) return;
    const FProperty* inner = speeds->GetInner();
    if (inner == nullptr || !inner->IsA<FFloatProperty>() || inner->GetSize() != 4) return;
    const void* value = speeds->ContainerPtrToValuePtr<void>(object);
    // As an unsigned number a negative count becomes huge (-1 is 4294967295), so one comparison
    // refuses both negative counts and those above 16.
    if (static_cast<std::uint32_t>(engine_detail::read_array_header(value).count) > 16) return;
    for (std::int32_t i = 0; i < 16; ++i) {
        // The header is read anew on each pass, so the count and the data pointer used for an
        // element come from the same read.
        auto header = engine_detail::read_array_header(value);
        if (i >= header.count) break;
        if (header.data == nullptr) continue;
        append_capped_line(*context.text, context.label + u".maxSpeed[" + widen(std::to_string(i)) + u"]=" + real_value_text(load<float>(header.data + i * 4)));
    }
}

void describe_camera_modifiers(WalkerTextContext& context, UObject* modifier, std::int32_t index) {
    if (context.text == nullptr) return;
    format_object_property_dump(*context.text, modifier, u"camera.modifier[" + widen(std::to_string(index)) + u"]",
                                {u"bDisabled", u"bPendingDisable", u"Alpha", u"AlphaInTime", u"AlphaOutTime", u"Priority"});
    if (!is_live_object(modifier)) return;
    UClass* cls = modifier->GetClassPrivate();
    if (!is_live_object(cls)) return;
    int walked = 0;
    cls->ForEachPropertyInChain([&](FProperty* p) {
        // Properties that print nothing count too: the walk ends at the 97th property, however few
        // lines were written.
        if (++walked > 96) return LoopAction::Break;
        std::u16string value = property_value_text(modifier, p, cls->GetPropertiesSize());
        // Only values with a text of their own are written; the named properties above appear
        // again here if the walk reaches them.
        if (value != u"not-scalar" && value != u"unavailable") append_capped_line(*context.text, u"camera.modifier " + p->GetName() + u"=" + value);
        return LoopAction::Continue;
    });
}

void describe_active_gameplay_effect(ActiveEffectContext& context, void* element, std::int32_t index) {
    if (context.text == nullptr || context.element_struct == nullptr || element == nullptr) return;
    const void* spec = nullptr;
    const FProperty* spec_property = context.element_struct->FindPropertyByName(FName(u"Spec", FNAME_Find));
    // The fit test comes first because it also turns away a null property. The size must equal
    // that of the spec struct, or the describer would read the element by the wrong layout;
    // otherwise the spec stays null.
    if (context.spec_struct != nullptr && property_fits_in_buffer(spec_property, context.element_struct->GetPropertiesSize()) &&
        spec_property->IsA<FStructProperty>() && spec_property->GetSize() == context.spec_struct->GetPropertiesSize()) {
        spec = static_cast<std::uint8_t*>(element) + spec_property->GetOffset_Internal();
    }
    // Called with a null spec too, which tells the describer that the element has none to read.
    if (context.describe_spec) context.describe_spec(spec, context.spec_struct, context.label + u"[" + widen(std::to_string(index)) + u"]");
    const FProperty* inhibited = context.element_struct->FindPropertyByName(FName(u"bIsInhibited", FNAME_Find));
    append_capped_line(*context.text, context.label + u" inhibited=" + property_value_text(element, inhibited, context.element_struct->GetPropertiesSize()));
}

void describe_function_entry_parameters(UObject* object, std::u16string_view function_name) {
    UFunction* function = nullptr;
    if (is_live_object(object)) {
        try {
            // A string view need not end in a null character, which the lookup needs, so the name
            // is copied.
            std::u16string name(function_name);
            function = object->GetFunctionByNameInChain(name.c_str());
        } catch (const std::exception&) {
            function = nullptr;
        }
    }
    // A dead object, a missing function and a lookup that threw all end here with one log line.
    if (!is_live_object(function)) {
        write_engine_mount_diagnostics_log(u"entry-unavailable=" + std::u16string(function_name));
        return;
    }
    int32 parms = function->GetParmsSize();
    write_engine_mount_diagnostics_log(u"entry=" + function->GetPathName() + u" parms=" + widen(std::to_string(parms)));
    int counted = 0;
    for (FProperty* p = first_function_property(function); p != nullptr; p = next_function_property(p)) {
        // A script function's property chain also holds its local variables, which lack this flag;
        // the return value carries it and is listed.
        if (!p->HasAnyPropertyFlags(kCpfParm)) continue;
        // The 33rd parameter is replaced by a marker, so a shortened list can be told from a
        // complete one.
        if (++counted > 32) {
            write_engine_mount_diagnostics_log(u"entry-parameter-cap");
            return;
        }
        write_engine_mount_diagnostics_log(u" entry-parameter=" + p->GetName() + u" offset=" + widen(std::to_string(p->GetOffset_Internal())) +
                                           u" size=" + widen(std::to_string(p->GetElementSize() * p->GetArrayDim())) + u" fits=" +
                                           (property_fits_in_buffer(p, parms) ? u"true" : u"false"));
    }
}

// The points of an array property as a JSON array of x, y, z and rotZ. An allocated array with no
// points gives "[]", while a missing property, another element size or an implausible header gives
// no value.
std::optional<std::u16string> format_trajectory_points_json(UObject* object, std::u16string_view name) {
    if (object == nullptr || !is_live_object(object)) return std::nullopt;
    try {
        const FProperty* property = find_property_in_chain(object, name);
        const auto* array = CastField<FArrayProperty>(property);
        // Elements are 32 bytes: a vector in the engine's width, then a float yaw at byte 24.
        if (array == nullptr || array->GetInner() == nullptr || array->GetInner()->GetSize() != 32) return std::nullopt;
        const void* value = array->ContainerPtrToValuePtr<void>(object);
        auto header = engine_detail::read_array_header(value);
        // An engine array header is an 8-byte data pointer, the count at byte 8 and the capacity
        // at byte 12.
        auto capacity = load<std::int32_t>(static_cast<const std::uint8_t*>(value) + 12);
        // The elements are read straight from memory, so the header must make sense first: a count
        // from 0 to 16 that does not exceed the capacity, and a capacity of at most 64.
        if (header.data == nullptr || static_cast<std::uint32_t>(header.count) > 16 || capacity < header.count || capacity > 64) return std::nullopt;
        std::ostringstream out;
        out << "[";
        for (std::int32_t i = 0; i < header.count; ++i) {
            const std::uint8_t* e = header.data + static_cast<std::size_t>(i) * 32;
            const double x = read_vector_x(e), y = read_vector_y(e), z = read_vector_z(e);
            // A stream writes non-finite values as "nan" or "inf", which is not JSON.
            auto number = [&out](double v) -> std::ostringstream& {
                if (std::isfinite(v)) {
                    // The stream keeps its default of six significant digits, so 12345.678 is
                    // written as 12345.7.
                    out << v;
                } else {
                    out << "null";
                }
                return out;
            };
            if (i > 0) out << ",";
            out << "{\"x\":";
            number(x) << ",\"y\":";
            number(y) << ",\"z\":";
            number(z) << ",\"rotZ\":";
            number(load<float>(e + 24)) << "}";
        }
        out << "]";
        return widen(out.str());
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Makes text fit on one line between quotes. The backslash is escaped as well, so a typed
// backslash and n stays distinct from a real line break.
std::u16string escape_trace_text(const char16_t* text, std::size_t length) {
    std::u16string out;
    out.reserve(length + 16);
    for (std::size_t i = 0; i < length; ++i) {
        char16_t c = text[i];
        switch (c) {
        case u'\t': out += u"\\t"; break;
        case u'\n': out += u"\\n"; break;
        case u'\r': out += u"\\r"; break;
        case u'"': out += u"\\\""; break;
        case u'\\': out += u"\\\\"; break;
        // Other control characters are each replaced by one question mark and cannot be recovered;
        // everything from 0x20 up, surrogate halves included, passes unchanged.
        default: out.push_back(c < 0x20 ? u'?' : c);
        }
    }
    return out;
}

}  // namespace VekMP
