#include "mod/identity/local_identity.hpp"

#include <cstring>

#include "mod/engine/engine_calls.hpp"
#include "mod/engine/engine_objects.hpp"
#include "mod/engine/engine_properties.hpp"
#include "mod/engine/engine_property_writes.hpp"
#include "mod/engine/engine_reflect_readers.hpp"
#include "mod/identity/identity_asset_paths.hpp"
#include "mod/identity/identity_messages.hpp"
#include "modhost/unreal.hpp"

namespace VekMP {

using RC::Unreal::UObject;

namespace {

constexpr std::u16string_view kCustomizableSkeletalComponentClass = u"/Script/CustomizableObject.CustomizableSkeletalComponent";

std::u16string local_identity_num(std::uint64_t v) {
    const std::string text = std::to_string(v);
    return {text.begin(), text.end()};
}

std::string narrow(std::u16string_view text) {
    std::string out;
    for (char16_t c : text) out.push_back(c < 0x80 ? static_cast<char>(c) : '?');
    return out;
}

template <class T>
T local_identity_le(const std::uint8_t* data, std::size_t at) {
    T v;
    std::memcpy(&v, data + at, sizeof(T));
    return v;
}

UObject* pinned_customizable_object(UObject* object, std::u16string_view expected_path) {
    if (pin_object_in_root_set(object) == nullptr) return nullptr;
    std::u16string path;
    return find_customizable_object_for_character(object, expected_path, path) ? object : nullptr;
}

}  // namespace

void log_player_customization(const CustomizationStateTable& table, CustomizationEntry& entry, std::u16string_view stage) {
    if (entry.status == stage) return;
    entry.status = stage;
    const std::uint8_t* p = entry.packet.data();
    const std::uint32_t player = local_identity_le<std::uint32_t>(p, 7);
    write_engine_main_log(u"player customization player=" + local_identity_num(player) + u" stage=" + std::u16string(stage));
    if (!table.trace) return;
    const std::uint8_t flags = p[23];
    table.trace("event=customization player=" + std::to_string(player) + " stage=\"" + narrow(stage) + "\" revision=" +
                std::to_string(local_identity_le<std::uint32_t>(p, 11)) + " tattooEnabled=" + std::to_string((flags >> 1) & 1u) +
                " preset=" + std::to_string(local_identity_le<std::uint16_t>(p, 27)) + " skinEnabled=" + std::to_string(flags & 1u) +
                " skinR=" + std::to_string(p[24]) + " skinG=" + std::to_string(p[25]) + " skinB=" + std::to_string(p[26]) +
                " flags=" + std::to_string(flags) + " bodySlots=" + std::to_string(entry.work[0].slots.size()) +
                " headSlots=" + std::to_string(entry.work[1].slots.size()) + " bodyRevision=" + std::to_string(entry.work[0].revision) +
                " headRevision=" + std::to_string(entry.work[1].revision) + " bodyIncomplete=" + std::to_string(entry.work[0].incomplete ? 1 : 0) +
                " headIncomplete=" + std::to_string(entry.work[1].incomplete ? 1 : 0) + " retired=" + std::to_string(entry.retired ? 1 : 0) +
                " publicationRevision=" + std::to_string(entry.publication.revision));
}

void set_local_publish_status(CustomizationStateTable& table, CustomizationEntry& entry, std::u16string_view text) {
    if (entry.publication_status == text) return;
    entry.publication_status = text;
    log_player_customization(table, entry, text);
}

void log_local_identity_stage(LocalIdentityPipeline& pipeline, std::u16string_view stage) {
    pipeline.stage = stage;
    if (pipeline.last_logged_stage == stage) return;
    pipeline.last_logged_stage = stage;
    const LocalIdentityValues& v = pipeline.values;
    write_engine_main_log(u"local Mutable identity stage=" + std::u16string(stage) + u" skin=" + local_identity_num(v.skin) + u" body=" +
                          local_identity_num(v.body) + u" head=" + local_identity_num(v.head) + u" armor=" + local_identity_num(v.armor) + u" sequence=" + local_identity_num(v.sequence));
}

void record_local_generation_failure(LocalIdentityPipeline& pipeline, std::u16string_view stage, double now_ms) {
    IdentityMeshCacheRecord& record = pipeline.generation;
    record.state = IdentityMeshCacheRecord::kRetryWait;
    record.retry_at_ms = now_ms + 2000.0;
    pipeline.retry_at_ms = record.retry_at_ms;
    record.stage = stage;
    pipeline.stage = stage;
    write_engine_main_log(u"local identity body generation failed epoch=" + local_identity_num(pipeline.epoch) + u" stage=" +
                          std::u16string(stage) + u" attempt=" + local_identity_num(record.attempts));
}

bool bind_local_mutable_instance(LocalIdentityPipeline& pipeline, bool write) {
    UObject* instance = pipeline.instance;
    UObject* visuals = pipeline.visuals_component;
    const auto bound = [&] {
        if (!pipeline.enabled || !is_live_object(instance)) return false;
        if (write && (!set_pointer_property_by_name(visuals, u"m_CustomizableObjectInstance", instance) ||
                      read_object_property(visuals, u"m_CustomizableObjectInstance") != instance))
            return false;
        UObject* skeletal = find_object_property_live(visuals, u"m_CSkeletalComponent");
        if (skeletal == nullptr) {
            const auto components = list_components_of_class(pipeline.pawn, kCustomizableSkeletalComponentClass);
            if (!components.empty()) skeletal = components.front();
        }
        if (!is_live_object(skeletal)) return false;
        if (!set_pointer_property_by_name(skeletal, u"CustomizableObjectInstance", instance) ||
            !set_int_property_by_name(skeletal, u"ComponentIndex", 0) ||
            read_object_property(skeletal, u"CustomizableObjectInstance") != instance ||
            read_int_property(skeletal, u"ComponentIndex") != 0)
            return false;
        pipeline.skeletal_component = skeletal;
        return true;
    };
    if (bound()) return true;
    pipeline.skeletal_component = nullptr;
    return false;
}

UObject* find_identity_customizable_object(UObject* definition, std::u16string_view expected_path) {
    if (!is_live_object(definition)) return nullptr;
    for (UObject* candidate : {read_object_property(definition, u"m_LoadedCustomizableObject"),
                               resolve_weak_object_property(definition, u"m_CustomizableObject")}) {
        if (UObject* found = pinned_customizable_object(candidate, expected_path)) return found;
    }
    return nullptr;
}

UObject* object_class_matches(UObject* object, std::u16string_view expected_path) {
    return pinned_customizable_object(object, expected_path);
}

}  // namespace VekMP
