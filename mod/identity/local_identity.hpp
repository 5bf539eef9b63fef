// Steps of the local identity pipeline: the local body's publication status, the stage log, a
// failed generation's retry wait, binding the customizable object instance to the local pawn's
// components, and finding the customizable object of a visuals definition.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "mod/identity/identity_records.hpp"

namespace RC::Unreal {
class UObject;
}

namespace VekMP {

class CustomizationStateTable;
struct CustomizationEntry;

// What the stage log line shows of the local identity.
struct LocalIdentityValues {
    std::uint8_t skin = 0;
    std::uint8_t body = 0;
    std::uint8_t head = 0;
    std::uint8_t armor = 0;
    std::uint32_t sequence = 0;
};

// The local identity pipeline's state in the mod object.
struct LocalIdentityPipeline {
    bool enabled = false;
    RC::Unreal::UObject* pawn = nullptr;
    RC::Unreal::UObject* visuals_component = nullptr;
    RC::Unreal::UObject* instance = nullptr;
    // The customizable skeletal component the instance was last bound to.
    RC::Unreal::UObject* skeletal_component = nullptr;
    std::u16string stage;
    std::u16string last_logged_stage;
    std::uint64_t epoch = 0;
    IdentityMeshCacheRecord generation;
    double retry_at_ms = 0;
    LocalIdentityValues values;
};

// Stores a changed publication status of the local customization entry and logs it.
void set_local_publish_status(CustomizationStateTable& table, CustomizationEntry& entry, std::u16string_view text);
// Sets the stage; a stage other than the last logged one goes to the main log.
void log_local_identity_stage(LocalIdentityPipeline& pipeline, std::u16string_view stage);
// Puts the generation record into its retry wait (2 s from `now_ms`) and logs the failure.
void record_local_generation_failure(LocalIdentityPipeline& pipeline, std::u16string_view stage, double now_ms);
// Binds the instance to the visuals component (with `write`) and to the customizable skeletal
// component, each read back; true when the skeletal component is bound and remembered.
bool bind_local_mutable_instance(LocalIdentityPipeline& pipeline, bool write);
// The definition's loaded or weakly referenced customizable object at the expected path, pinned.
RC::Unreal::UObject* find_identity_customizable_object(RC::Unreal::UObject* definition, std::u16string_view expected_path);
// The object, pinned, when it is a customizable object at the expected path; else null.
RC::Unreal::UObject* object_class_matches(RC::Unreal::UObject* object, std::u16string_view expected_path);

// The customization stage lines of a player's entry, written when the stage changes: the main
// log and, through the table's event log, "event=customization ..." with the slot counts,
// revisions and incomplete marks of the body and head work.
void log_player_customization(const CustomizationStateTable& table, CustomizationEntry& entry, std::u16string_view stage);

}  // namespace VekMP
