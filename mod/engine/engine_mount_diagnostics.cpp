/*
 * Writes what the engine's reflection data says about a class or a tag container to the mount
 * diagnostics log. The class dump walks from the given class up through its parents, functions
 * first and properties after, and filters names by keyword. The tag dump checks each level of the
 * reflected layout before it reads memory by offset. Loops over engine data have fixed limits, so
 * a large or damaged structure cannot flood the log.
 */
#include "mod/engine/engine_mount_diagnostics.hpp"

#include <cstring>
#include <string>

#include "mod/engine/engine_array_walkers.hpp"
#include "mod/engine/engine_calls.hpp"
#include "mod/engine/engine_objects.hpp"
#include "mod/engine/engine_properties.hpp"

namespace VekMP {

using namespace RC::Unreal;

namespace {

std::u16string engine_mount_diagnostics_decimal(std::int64_t v) { return engine_detail::decimal(v); }

void log(std::u16string_view line) { write_engine_mount_diagnostics_log(line); }

}  // namespace

// Only ASCII capitals are folded. The words match anywhere inside the name, so "Override" matches
// through "ride".
bool is_mount_keyword(std::u16string_view name) {
    std::u16string lower(name);
    for (char16_t& c : lower)
        if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
    for (std::u16string_view word : {u"mount", u"riding", u"ride", u"saddle", u"possess"})
        if (lower.find(word) != std::u16string::npos) return true;
    return false;
}

UScriptStruct* find_script_struct(std::u16string_view path) {
    try {
        UObject* found = UObjectGlobals::FindObject(nullptr, nullptr, path);
        // The type must be confirmed before the static_cast below, because a path can name an
        // object of another class.
        if (!is_live_object(found) || !found->IsA(UScriptStruct::StaticClass())) return nullptr;
        return static_cast<UScriptStruct*>(found);
    } catch (...) {
        return nullptr;
    }
}

// The object must be a live UClass; anything else logs one line and stops. An exception during the
// walk ends the dump quietly and keeps the lines already written.
void log_ufunction_signatures(UObject* object, bool all_functions) {
    if (!is_live_object(object) || !object->IsA(UClass::StaticClass())) {
        log(u"stage=class-unavailable");
        return;
    }
    auto* cls = static_cast<UClass*>(object);
    try {
        log(u"stage=class path=" + cls->GetPathName());
        int functions = 0;
        bool capped = false;
        for (UClass* c = cls; c != nullptr && !capped; c = c->GetSuperClass()) {
            for (UFunction* f : c->GetOwnFunctions()) {
                // Counted before the filter, so the limit applies to functions looked at, not to
                // those logged. The 513th one triggers the cap line.
                if (++functions > 512) {
                    log(u"stage=function-enumeration-cap");
                    // The break leaves only the inner loop; this flag stops the climb to the
                    // parent class.
                    capped = true;
                    break;
                }
                if (!is_live_object(f) || (!all_functions && !is_mount_keyword(f->GetName()))) continue;
                log(u"function=" + f->GetPathName() + u" parms=" + engine_mount_diagnostics_decimal(f->GetParmsSize()));
                int looked = 0;
                // The limit of 32 counts every property visited, including the ones that the flag
                // test below skips.
                for (FProperty* p = first_function_property(f); p != nullptr && looked < 32; p = next_function_property(p), ++looked) {
                    // A function's property list also holds its local variables, which lack the
                    // parameter flag.
                    if (!p->HasAnyPropertyFlags(kCpfParm)) continue;
                    // The size covers the whole static array: an element size of 4 with dimension
                    // 3 logs 12. The product is taken in 64 bits.
                    log(u" parameter=" + p->GetName() + u" size=" + engine_mount_diagnostics_decimal(std::int64_t{p->GetElementSize()} * p->GetArrayDim()) +
                        u" offset=" + engine_mount_diagnostics_decimal(p->GetOffset_Internal()));
                }
            }
        }
        // A capped function walk also leaves out the property section.
        if (capped) return;
        int properties = 0;
        cls->ForEachPropertyInChain([&](FProperty* p) {
            // As with functions, properties without a keyword count towards the limit.
            if (++properties > 512) return LoopAction::Break;
            if (is_mount_keyword(p->GetName())) {
                log(u"property=" + p->GetName() + u" size=" + engine_mount_diagnostics_decimal(std::int64_t{p->GetElementSize()} * p->GetArrayDim()) +
                    u" offset=" + engine_mount_diagnostics_decimal(p->GetOffset_Internal()));
            }
            return LoopAction::Continue;
        });
    } catch (...) {
    }
}

// Reads the container in place, so `block` must start where the property's offset is measured from
// and span `block_size` bytes. A layout check that fails returns without a line, since the offsets
// could then point at unrelated memory.
void log_gameplay_tags(const void* block, const FProperty* property, std::int64_t block_size, std::u16string_view label) {
    if (block == nullptr) return;
    try {
        UScriptStruct* container = find_script_struct(u"/Script/GameplayTags.GameplayTagContainer");
        UScriptStruct* tag = find_script_struct(u"/Script/GameplayTags.GameplayTag");
        if (container == nullptr || tag == nullptr) return;
        // The property must lie inside the block and have the exact size of the container struct,
        // or it is not treated as one.
        if (!property_fits_in_buffer(property, block_size) || !property->IsA<FStructProperty>() ||
            property->GetElementSize() * property->GetArrayDim() != container->GetPropertiesSize()) {
            return;
        }
        // FNAME_Find looks the name up without adding it to the name table.
        const auto* tags = CastField<FArrayProperty>(container->FindPropertyByName(FName(u"GameplayTags", FNAME_Find)));
        if (tags == nullptr || !property_fits_in_buffer(tags, container->GetPropertiesSize())) return;
        const FProperty* inner = tags->GetInner();
        // The array's element size must equal the tag struct's size, because the loop below steps
        // through the data by that size.
        if (inner == nullptr || !inner->IsA<FStructProperty>() || inner->GetElementSize() * inner->GetArrayDim() != tag->GetPropertiesSize())
            return;
        const FProperty* name = tag->FindPropertyByName(FName(u"TagName", FNAME_Find));
        if (name == nullptr || !name->IsA<FNameProperty>() || name->GetSize() != 8 || !property_fits_in_buffer(name, tag->GetPropertiesSize()))
            return;
        // Two offsets add up: the container within the block, then the tag array within the
        // container.
        const auto* value = static_cast<const std::uint8_t*>(block) + property->GetOffset_Internal() + tags->GetOffset_Internal();
        const auto header = engine_detail::read_array_header(value);
        // The count is checked before the data pointer is used, so a garbage header cannot drive
        // the loop. 0 passes and logs count=0.
        if (header.count < 0 || header.count > 256) {
            log(u"tag-count-rejected=" + std::u16string(label));
            return;
        }
        log(u"tags=" + std::u16string(label) + u" count=" + engine_mount_diagnostics_decimal(header.count));
        if (header.data == nullptr) return;
        for (std::int32_t i = 0; i < header.count; ++i) {
            FName tag_name;
            // Copied out by bytes into a local name, so the source address needs no particular
            // alignment.
            std::memcpy(&tag_name, header.data + static_cast<std::size_t>(i) * tag->GetPropertiesSize() + name->GetOffset_Internal(), sizeof tag_name);
            log(u" tag=" + tag_name.ToString());
        }
    } catch (...) {
    }
}

}  // namespace VekMP
