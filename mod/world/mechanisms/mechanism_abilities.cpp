// The local character's ability system as the mechanism code reads it: the close-door evidence
// (the ability that plays the close-door montage for a door) and the scan of its ability specs
// for gameplay-ability trigger stores. Both only read.
#include <algorithm>
#include <chrono>
#include <cstring>

#include "mod/engine/engine_containers.hpp"
#include "mod/engine/engine_objects.hpp"
#include "mod/world/mechanisms/mechanism_engine.hpp"
#include "mod/world/policy/policy_reflection.hpp"
#include "mod/world/world_policy.hpp"
#include "modhost/unreal.hpp"

namespace VekMP {

using namespace RC::Unreal;
using Policy::is_live_instance;
using Policy::lowercase_object_path;

namespace {

// These paths are in lower case because the montage is compared with the result of
// lowercase_object_path, so a capital letter here would stop every match.
constexpr const char16_t* kCloseDoorMontage =
    u"/game/animlibrary/humanoid/man/actions/door/man_closedoor_left_montage.man_closedoor_left_montage";
constexpr const char16_t* kBlockingInteraction = u"/script/vek.gameplayabilityblockinginteraction";
constexpr const char16_t* kPlayMontageTask = u"/script/vek.abilitytask_playmontage_extended";

// A steady clock keeps the scan budgets right when the system time is changed; just the difference
// of two readings has a meaning.
double steady_ms() {
    using namespace std::chrono;
    return duration<double, std::milli>(steady_clock::now().time_since_epoch()).count();
}

// The larger of the two sizes is the upper bound against which the offsets of an object's
// properties are checked before its memory is read.
std::int32_t block_size_of(const UObject* object) {
    const UClass* cls = object->GetClassPrivate();
    return std::max(cls->GetPropertiesSize(), cls->GetNativeSize());
}

// FNAME_Find looks the name up without adding it to the engine's name table. A null owner or a
// throwing lookup gives null, so callers handle both like a property that does not exist.
FProperty* property_of(const UStruct* owner, std::u16string_view name) {
    if (owner == nullptr) return nullptr;
    try {
        return owner->FindPropertyByNameInChain(FName(name, FNAME_Find));
    } catch (...) {
        return nullptr;
    }
}

// A struct property of the object's class with ArrayDim 1 whose struct has that name and fits it.
FStructProperty* named_struct_property(const UStruct* owner, std::u16string_view name, std::u16string_view struct_name,
                                       bool* missing = nullptr) {
    auto* property = CastField<FStructProperty>(property_of(owner, name));
    if (missing != nullptr) *missing = property == nullptr || property->GetArrayDim() != 1;
    if (property == nullptr || property->GetArrayDim() != 1 || property->GetStruct() == nullptr) return nullptr;
    // The name check refuses another struct type, and the size check keeps member offsets within
    // the bytes the property really occupies.
    if (property->GetStruct()->GetName() != struct_name || property->GetStruct()->GetPropertiesSize() > property->GetSize()) return nullptr;
    return property;
}

// An array of object references (8 bytes, ArrayDim 1) of 16 bytes inside a block, with at most `limit` elements.
const FScriptArray* object_reference_array(const FProperty* property, const std::uint8_t* block, std::int32_t block_size,
                                           std::int32_t limit, FProperty** inner_out) {
    auto* array = CastField<FArrayProperty>(const_cast<FProperty*>(property));
    // 16 bytes is the array header on a 64-bit build: the data pointer, the count and the
    // capacity.
    if (array == nullptr || !Mech::property_fits_block(array, block_size) || array->GetSize() != 16) return nullptr;
    FProperty* inner = array->GetInner();
    // The base class check lets both strong and weak references through; read_object_reference
    // tells them apart for each element. The size of 8 and offset of 0 are what let callers step
    // through the data in 8-byte strides.
    if (CastField<FObjectPropertyBase>(inner) == nullptr || inner->GetArrayDim() != 1 || inner->GetSize() != 8 ||
        inner->GetOffset_Internal() != 0) {
        return nullptr;
    }
    const auto* value = reinterpret_cast<const FScriptArray*>(block + array->GetOffset_Internal());
    // A count outside the range refuses the whole array instead of cutting it short: with a limit
    // of 8, nine elements give null. inner_out is written on success alone.
    if (value->Num() < 0 || value->Num() > limit) return nullptr;
    *inner_out = inner;
    return value;
}

// The entry array of a component's `ActivatableAbilities`: its items, the element size and the entry struct.
struct SpecList {
    // Points into the component's own memory, not to a copy, so a list must not be kept after the
    // component or its array may have changed.
    const FScriptArray* items = nullptr;
    const UScriptStruct* spec = nullptr;
    std::int32_t element_size = 0;
    std::string failure;  // the first failed check; empty when the list is usable
    std::int32_t count = 0;
};

// Walks from the component's class through the container struct to the entry type, checking each
// level before its offsets are used. On failure, items stays null and count stays 0. The count is
// not range checked here, so callers must refuse values outside 1 to 1024 before indexing.
SpecList read_spec_list(UObject* component) {
    SpecList list;
    bool missing = false;
    auto* specs = CastField<FStructProperty>(property_of(component->GetClassPrivate(), u"ActivatableAbilities"));
    missing = specs == nullptr || specs->GetArrayDim() != 1 || !Mech::property_fits_block(specs, block_size_of(component));
    if (missing) {
        list.failure = "specs-missing";
        return list;
    }
    const UScriptStruct* container = specs->GetStruct();
    if (container == nullptr || container->GetName() != u"GameplayAbilitySpecContainer" || container->GetPropertiesSize() > specs->GetSize()) {
        list.failure = "spec-container-schema";
        return list;
    }
    auto* items = CastField<FArrayProperty>(property_of(container, u"Items"));
    // The offset of Items is relative to the container struct, so it is checked against the size
    // of that struct property and not against the component.
    if (items == nullptr || !Mech::property_fits_block(items, specs->GetSize()) || items->GetSize() != 16) {
        list.failure = "items-schema";
        return list;
    }
    auto* inner = CastField<FStructProperty>(items->GetInner());
    // The element size is the stride between entries. With the callers' cap of 1024 entries, the
    // largest offset stays below 1024 × 65536 = 67108864 bytes.
    if (inner == nullptr || inner->GetArrayDim() != 1 || inner->GetElementSize() < 1 || inner->GetElementSize() > 65536) {
        list.failure = "item-layout";
        return list;
    }
    if (inner->GetStruct() == nullptr || inner->GetStruct()->GetName() != u"GameplayAbilitySpec" ||
        inner->GetStruct()->GetPropertiesSize() > inner->GetElementSize()) {
        list.failure = "spec-layout";
        return list;
    }
    list.spec = inner->GetStruct();
    list.element_size = inner->GetElementSize();
    // Both offsets are added because Items lies inside the container, which lies inside the
    // component: a container at 1000 with Items at 200 puts the header at byte 1200.
    list.items = reinterpret_cast<const FScriptArray*>(reinterpret_cast<const std::uint8_t*>(component) + specs->GetOffset_Internal() +
                                                      items->GetOffset_Internal());
    list.count = script_array_num({list.items, list.element_size});
    return list;
}

const std::uint8_t* spec_at(const SpecList& list, std::int32_t index) {
    return script_array_element({list.items, list.element_size}, index);
}

// The ability instances of one spec: `NonReplicatedInstances`, then `ReplicatedInstances`.
template <typename Visit>
void for_each_spec_instance(const SpecList& list, const std::uint8_t* spec, Visit visit) {
    // A list that is missing, malformed or longer than 8 is skipped, and the other is still
    // visited, so one spec leads to at most 16 visits.
    for (const char16_t* name : {u"NonReplicatedInstances", u"ReplicatedInstances"}) {
        FProperty* inner = nullptr;
        const FScriptArray* instances = object_reference_array(property_of(list.spec, name), spec, list.element_size, 8, &inner);
        if (instances == nullptr) continue;
        for (std::int32_t i = 0; i < instances->Num(); ++i) {
            const auto* element = static_cast<const std::uint8_t*>(instances->GetData()) + static_cast<std::size_t>(i) * 8;
            // The element is the block of the inner reference property (offset 0, 8 bytes).
            std::string reason;
            // A null or stale element gives a null instance that is still passed on, so the
            // visitor has to check it.
            UObject* instance = Mech::read_object_reference(inner, element, 8, reason);
            // A visitor that returns true ends the walk over both lists, not just the current one.
            if (visit(instance)) return;
        }
    }
}

// The ability system of a character: mesh -> anim instance -> `m_AbilitySystemComponent`.
UObject* mesh_ability_system(UObject* character) {
    // The mesh must lie in the character's outer chain and the anim instance in the mesh's, which
    // refuses objects that belong to another character. The component itself is returned unchecked
    // and may be null, so callers test it with is_live_instance.
    if (!is_live_instance(character)) return nullptr;
    UObject* mesh = Mech::read_object_property(character, u"Mesh");
    if (!Mech::is_inside_outer_chain(mesh, character)) return nullptr;
    UObject* anim = Mech::read_policy_object_property(mesh, u"AnimScriptInstance");
    if (!Mech::is_inside_outer_chain(anim, mesh)) return nullptr;
    return Mech::read_policy_object_property(anim, u"m_AbilitySystemComponent");
}

}  // namespace

namespace Mech {

bool property_fits_block(const FProperty* property, std::int64_t block_size) {
    if (property == nullptr) return false;
    try {
        // The sums use 64 bits so that a large offset or size cannot wrap and pass the check. A
        // property at offset 12 with size 8 needs a block of at least 20 bytes.
        const std::int64_t size = static_cast<std::int64_t>(property->GetElementSize()) * property->GetArrayDim();
        return property->GetArrayDim() == 1 && size > 0 && property->GetOffset_Internal() >= 0 &&
               property->GetOffset_Internal() + size <= block_size;
    } catch (...) {
        return false;
    }
}

// Reads one 8-byte reference, weak or strong, and returns null unless it leads to an object that
// passes the checks. The reason is set on every path, as callers put it in their diagnostic text.
UObject* read_object_reference(const FProperty* property, const void* block, std::int64_t block_size, std::string& reason) {
    if (block == nullptr || !property_fits_block(property, block_size) || property->GetSize() != 8) {
        reason = "missing/reference-schema";
        return nullptr;
    }
    const auto* value = static_cast<const std::uint8_t*>(block) + property->GetOffset_Internal();
    if (CastField<FWeakObjectProperty>(const_cast<FProperty*>(property)) != nullptr) {
        std::uint64_t raw = 0;
        std::memcpy(&raw, value, sizeof raw);
        // A weak reference holds the object index in its low half and a serial number in its high
        // half: 0x0000000700000012 is index 18 with serial 7.
        const auto index = static_cast<std::int32_t>(raw & 0xffffffffu);
        const auto serial = static_cast<std::int32_t>(raw >> 32);
        if (index >= 0 && serial >= 1) {
            const Policy::ObjectSlot slot = Policy::read_object_slot(index);
            // The serial must match because an index can be reused: after the first object is
            // gone, the slot may hold another one under a different serial.
            if (slot.valid && slot.object != nullptr && slot.serial == serial) {
                reason = "weak-registry-ok";
                return slot.object;
            }
        }
        reason = "weak-null/stale";
        return nullptr;
    }
    if (CastField<FObjectProperty>(const_cast<FProperty*>(property)) != nullptr) {
        UObject* object = nullptr;
        std::memcpy(&object, value, sizeof object);
        // The raw pointer may be stale, so it is handed out only after is_live_object accepts it.
        if (is_live_object(object)) {
            reason = "strong-ok";
            return object;
        }
        reason = "strong-null/stale";
        return nullptr;
    }
    reason = "unsupported-reference-type";
    return nullptr;
}

UObject* read_policy_object_property(UObject* object, std::u16string_view name) {
    if (!is_live_instance(object)) return nullptr;
    // Accepts a single strong reference and nothing else; a weak reference or a static array gives
    // null before the policy read is made.
    auto* property = CastField<FObjectProperty>(property_of(object->GetClassPrivate(), name));
    if (property == nullptr || property->GetArrayDim() != 1) return nullptr;
    return Policy::policy_read_object(object, name);
}

// Looks for the montage in three places and stops at the first hit: the instance's current
// montage, its door montage task, then up to 32 active tasks. Tasks count only when they lie
// inside the instance's outer chain, so another ability's task proves nothing.
bool has_montage_backlink(UObject* instance, UObject* montage) {
    if (!is_live_instance(instance) || montage == nullptr) return false;
    if (read_object_property(instance, u"CurrentMontage") == montage) return true;
    UObject* task = read_policy_object_property(instance, u"m_CharMontageTask_Door");
    if (is_inside_outer_chain(task, instance) && read_object_property(task, u"MontageToPlay") == montage) return true;
    FProperty* inner = nullptr;
    const auto* block = reinterpret_cast<const std::uint8_t*>(instance);
    const FScriptArray* tasks =
        object_reference_array(property_of(instance->GetClassPrivate(), u"ActiveTasks"), block, block_size_of(instance), 32, &inner);
    if (tasks == nullptr) return false;
    for (std::int32_t i = 0; i < tasks->Num(); ++i) {
        const auto* element = static_cast<const std::uint8_t*>(tasks->GetData()) + static_cast<std::size_t>(i) * 8;
        std::string reason;
        UObject* active = read_object_reference(inner, element, 8, reason);
        // The active tasks can be of other kinds, so the type is checked before MontageToPlay is
        // read.
        if (is_inside_outer_chain(active, instance) && is_instance_of_path(active, kPlayMontageTask) &&
            read_object_property(active, u"MontageToPlay") == montage) {
            return true;
        }
    }
    return false;
}

// An instance that is not live or not a blocking interaction leaves candidate untouched. The
// caller's text therefore describes the last instance that passed this first check, or keeps its
// initial value if none did.
bool match_close_door_candidate(UObject* instance, CloseEvidenceMode mode, const CloseEvidenceSearch& search, std::string& candidate) {
    if (!is_live_instance(instance) || !is_instance_of_path(instance, kBlockingInteraction)) return false;
    std::string target_reason;
    UObject* target = read_object_reference(property_of(instance->GetClassPrivate(), u"m_InteractiveActor"), instance,
                                            block_size_of(instance), target_reason);
    const auto ended = read_bool_field(instance, u"m_AbilityEnded");
    // A flag that cannot be read counts as ended, so a missing field can never produce evidence.
    const bool not_ended = ended.has_value() && !*ended;
    const bool backlink = has_montage_backlink(instance, search.montage);
    // A null target is refused explicitly; otherwise an unreadable target would equal a null door.
    const bool same_door = target != nullptr && target == search.door;
    candidate = "candidate=" + Policy::to_utf8(lowercase_object_path(instance)) + " target=" + target_reason +
                " sameDoor=" + (same_door ? "1" : "0") + " notEnded=" + (not_ended ? "1" : "0") +
                " montageBacklink=" + (backlink ? "1" : "0");
    // Direct mode also requires the instance to be the animating ability and to lie inside the
    // component. Fallback instances come from the component's own spec list, so those two tests
    // are left out there.
    if (mode == CloseEvidenceMode::direct) {
        return instance == search.animating && is_inside_outer_chain(instance, search.component) && not_ended && same_door && backlink;
    }
    return not_ended && same_door && backlink;
}

// The current local montage must be the close-door one before any ability is considered. The
// animating ability is tried first, then the instances of active specs. The caller keeps the
// cursor between calls, so a long list is searched in portions, and a false result may mean that
// the matching spec was not reached yet.
bool find_close_door_evidence(UObject* character, UObject* door, std::uint64_t& cursor, std::string& reason) {
    UObject* component = mesh_ability_system(character);
    if (!is_live_instance(component)) {
        reason = "no-local-ASC";
        return false;
    }
    auto* info = named_struct_property(component->GetClassPrivate(), u"LocalAnimMontageInfo", u"GameplayAbilityLocalAnimMontage");
    if (info == nullptr || !property_fits_block(info, block_size_of(component))) {
        reason = "no-local-montage-schema";
        return false;
    }
    const auto* info_block = reinterpret_cast<const std::uint8_t*>(component) + info->GetOffset_Internal();
    std::string montage_reason;
    UObject* montage = read_object_reference(property_of(info->GetStruct(), u"AnimMontage"), info_block, info->GetSize(), montage_reason);
    if (!is_live_object(montage) || lowercase_object_path(montage) != kCloseDoorMontage) {
        reason = "not-current-close montage=" + (is_live_object(montage) ? Policy::to_utf8(lowercase_object_path(montage)) : "<invalid>");
        return false;
    }
    std::string direct_reason;
    UObject* animating = read_object_reference(property_of(info->GetStruct(), u"AnimatingAbility"), info_block, info->GetSize(), direct_reason);
    const CloseEvidenceSearch search{montage, door, component, animating};
    std::string candidate = "no-matching-active-instance";
    if (match_close_door_candidate(animating, CloseEvidenceMode::direct, search, candidate)) {
        reason = "direct/" + direct_reason;
        return true;
    }
    const SpecList list = read_spec_list(component);
    std::string failure = list.failure;
    FByteProperty* active_count = nullptr;
    if (failure.empty()) {
        active_count = CastField<FByteProperty>(property_of(list.spec, u"ActiveCount"));
        // The count is read below as one raw byte, so the property must be exactly one byte wide
        // and lie within the entry.
        if (active_count == nullptr || !property_fits_block(active_count, list.element_size) || active_count->GetSize() != 1) {
            failure = "active-count-schema";
        } else if (list.count < 1 || list.count > 1024) {
            failure = "spec-count-bounds";
        }
    }
    if (!failure.empty()) {
        reason = "direct/" + direct_reason + " fallback/" + failure;
        return false;
    }
    const double started = steady_ms();
    // A call examines at most 32 specs and starts no new one after 0.5 ms. With 100 specs and the
    // cursor at 90, it covers 90 to 99 and 0 to 21, leaving the cursor at 122. Capping at the
    // list's count keeps a short list from being examined twice in one call.
    const std::int32_t limit = std::min(list.count, 32);
    for (std::int32_t examined = 0; examined < limit && steady_ms() - started < 0.5; ++examined) {
        // The modulo is taken afresh on each step, so a cursor kept from a longer list still gives
        // a valid index. The count is at least 1 here, which rules out division by zero.
        const auto index = static_cast<std::int32_t>(cursor % static_cast<std::uint64_t>(list.count));
        ++cursor;
        const std::uint8_t* spec = spec_at(list, index);
        if (spec[active_count->GetOffset_Internal()] == 0) continue;
        bool matched = false;
        for_each_spec_instance(list, spec, [&](UObject* instance) {
            matched = match_close_door_candidate(instance, CloseEvidenceMode::fallback, search, candidate);
            return matched;
        });
        if (matched) {
            reason = "active-spec-fallback direct=" + direct_reason + " " + candidate;
            return true;
        }
    }
    reason = "direct/" + direct_reason + " " + candidate;
    return false;
}

}  // namespace Mech

void MultiplayerWorldPolicy::log_store_asc_status(const std::string& text) {
    // Writes a line only when the text differs from the last one, so repeated scans with the same
    // outcome do not fill the audit log.
    if (text == store_asc_status) return;
    store_asc_status = text;
    append_policy_audit_line("mechanism-store-v1 ASC: " + text);
}

// Finds the component through the mesh, then on the pawn, then on its state objects, and offers
// the instances of some specs to the store registry. Each call covers a portion of the list,
// continuing from store_scan_cursor.
void MultiplayerWorldPolicy::scan_local_ability_specs(UObject* pawn) {
    UObject* component = mesh_ability_system(pawn);
    if (!is_live_instance(component) && is_live_instance(pawn)) {
        component = Mech::read_policy_object_property(pawn, u"m_AbilitySystemComponent");
        if (!is_live_instance(component)) component = Mech::read_policy_object_property(pawn, u"AbilitySystemComponent");
        for (const char16_t* owner_name : {u"PlayerState", u"m_CharacterState"}) {
            // Tested before each owner is read, so a component that was already found is not
            // replaced.
            if (is_live_instance(component)) break;
            UObject* owner = Mech::read_object_property(pawn, owner_name);
            if (is_live_instance(owner)) component = Mech::read_object_property(owner, u"AbilitySystemComponent");
        }
    }
    // The world check keeps a component that belongs to another world from adding stores to this
    // one.
    if (!is_live_instance(component) || !is_in_current_world(component)) {
        log_store_asc_status("ASC unavailable/current-world mismatch");
        return;
    }
    const SpecList list = read_spec_list(component);
    // The keys must stay equal to the failure texts of read_spec_list. One without an entry would
    // fall through to the count check and be logged as a count of 0.
    static const std::pair<const char*, const char*> kStatus[] = {
        {"specs-missing", "ActivatableAbilities schema unavailable"},
        {"spec-container-schema", "spec container type/size mismatch"},
        {"items-schema", "spec Items field mismatch"},
        {"item-layout", "spec Items inner type mismatch"},
        {"spec-layout", "spec instance type/size mismatch"},
    };
    for (const auto& [failure, status] : kStatus) {
        if (list.failure == failure) {
            log_store_asc_status(status);
            return;
        }
    }
    if (list.count < 1 || list.count > 1024) {
        log_store_asc_status("spec count unavailable/out of bounds: " + std::to_string(list.count));
        return;
    }
    const double started = steady_ms();
    // The limits are 64 specs and 3 ms per call. When time allows, 150 specs are covered in three
    // calls, the third wrapping round to the start.
    const std::int32_t limit = std::min(list.count, 64);
    for (std::int32_t examined = 0; examined < limit && steady_ms() - started < 3.0; ++examined) {
        const auto index = static_cast<std::int32_t>(store_scan_cursor % static_cast<std::uint64_t>(list.count));
        ++store_scan_cursor;
        for_each_spec_instance(list, spec_at(list, index), [&](UObject* instance) {
            if (is_live_instance(instance) && instance != component && Mech::is_inside_outer_chain(instance, component)) {
                register_mechanism_store(instance, true);
            }
            // Returning false keeps the walk going, since every matching instance is to be
            // registered and not just the first.
            return false;
        });
    }
    std::size_t triggers = 0;
    // Counts all retained stores of kind 3, including those registered by earlier calls, so the
    // logged number is not the yield of this pass.
    for (const MechanismStore& store : mech.stores) triggers += store.kind == 3 ? 1 : 0;
    log_store_asc_status("scanning local ASC specs=" + std::to_string(list.count) + " retained trigger instances=" + std::to_string(triggers));
}

}  // namespace VekMP
