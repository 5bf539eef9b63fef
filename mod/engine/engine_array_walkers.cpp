// The named walker instances of the diagnostic dumps (see engine_array_walkers.hpp).
#include "mod/engine/engine_array_walkers.hpp"

#include "mod/engine/engine_diagnostics.hpp"
#include "mod/engine/engine_log_text.hpp"

namespace VekMP {

using RC::Unreal::UObject;

// The result counts array entries, not visits: three modules of which one is null give two dump
// calls and a return of 3. A missing property, a count above 128 or a component that dies during
// the walk returns 0.
std::int32_t visit_data_modules_array(std::u16string& text, UObject* component, std::u16string_view label) {
    WalkerTextContext context{&text, std::u16string(label)};
    return walk_object_array(text, component, u"m_DataModules", label, 128, context,
                             [](WalkerTextContext& c, UObject* module, std::int32_t index) { dump_locomotion_data_module(c, module, index); });
}

// Same contract as the data module walk with a limit of 64: a list of 65 is rejected whole and
// logged, not cut to its first 64.
std::int32_t visit_camera_modifier_list(std::u16string& text, UObject* camera_manager, std::u16string_view label) {
    WalkerTextContext context{&text, std::u16string(label)};
    return walk_object_array(text, camera_manager, u"ModifierList", label, 64, context,
                             [](WalkerTextContext& c, UObject* modifier, std::int32_t index) { describe_camera_modifiers(c, modifier, index); });
}

void visit_mount_struct_array(std::u16string& text, void* container, const RC::Unreal::FProperty* property, std::int64_t container_length,
                              const RC::Unreal::UStruct* element_struct, std::u16string_view label, const StructElementDescriber& describe) {
    // The context points at the same text the walk writes its status line to, so the count line
    // comes before the element lines.
    IndexedNameContext context{&text, element_struct, std::u16string(label), describe};
    walk_struct_array(text, container, property, container_length, element_struct, label, 64, context,
                      [](IndexedNameContext& c, void* element, std::int32_t index) { format_indexed_name(c, element, index); });
}

}  // namespace VekMP
