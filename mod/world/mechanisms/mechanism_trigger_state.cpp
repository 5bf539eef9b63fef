// Levers and winches: the mechanism stores, the interactive subsystem's saved trigger state of an
// interactive object (read from its save data, written through the subsystem's SetDataInt), the
// lever part of the per-tick pass and the main gate's winch.
#include <cstring>

#include "mod/engine/engine_calls.hpp"
#include "mod/engine/engine_objects.hpp"
#include "mod/world/mechanisms/mechanism_engine.hpp"
#include "mod/world/policy/reflected_json.hpp"
#include "mod/world/policy/policy_reflection.hpp"
#include "mod/world/world_policy.hpp"
#include "modhost/script_set.hpp"
#include "modhost/unreal.hpp"

namespace VekMP {

using namespace Policy;
using namespace RC::Unreal;

namespace {

// Both the reader and the writer of trigger state look up this one tag, so a change here moves
// them together.
constexpr const char16_t* kTriggerStateTag = u"SaveData.Interactive.Trigger.State";
// The position in this array is the store kind used throughout: 0 is the subsystem that reads and
// writes go through, 3 is the kind registered only on request. Reordering entries changes what
// those numbers mean. Paths are lowercase because they are compared with lowercase_object_path.
constexpr const char16_t* kStoreClasses[] = {u"/script/vek.interactivesubsystem", u"/script/vek.mainplayerpersistentdatasubsystem",
                                             u"/script/vek.savedmessages", u"/script/vek.gameplayabilitytrigger"};

// FNAME_Find only looks a name up and never adds it, so a tag the game has not created yields
// false. Callers must stop on false and not use the output.
bool tag_exists(FName& out) {
    try {
        out = FName(kTriggerStateTag, FNAME_Find);
        return !out.IsNone() && out.ToString() == kTriggerStateTag;
    } catch (...) {
        return false;
    }
}

// Finds a map property by name and accepts it only if it lies wholly inside the owner's extent in
// bytes. With an extent of 200, an offset of 120 passes because 120 + 80 = 200, while 121 is
// refused.
FMapProperty* map_property(const UStruct* owner, std::u16string_view name, int32 extent) {
    if (owner == nullptr) return nullptr;
    FProperty* p = owner->FindPropertyByNameInChain(FName(name, FNAME_Find));
    auto* map = CastField<FMapProperty>(p);
    if (map == nullptr || p->GetSize() != 80 || p->GetArrayDim() != 1 || p->GetOffset_Internal() < 0 ||
        p->GetOffset_Internal() + 80 > extent) {
        return nullptr;
    }
    return map;
}

// A size of 0 means any size is accepted; otherwise the struct's name and its size must both
// match.
bool struct_named(FProperty* p, std::u16string_view name, int32 size) {
    auto* s = CastField<FStructProperty>(p);
    return s != nullptr && s->GetStruct() != nullptr && s->GetStruct()->GetName() == name && (size == 0 || p->GetSize() == size);
}

}  // namespace

// Returns the index in kStoreClasses of the nearest matching class, or -1 for a dead object, no
// match or an exception. Walking up the superclasses lets a derived class count as its listed
// parent.
std::int32_t classify_store_class(UObject* object) {
    if (!is_live_instance(object)) return -1;
    try {
        const UStruct* cls = object->GetClassPrivate();
        // The depth limit keeps a damaged superclass chain from looping forever.
        for (int depth = 0; depth < 16 && cls != nullptr; ++depth) {
            if (!is_live_object(cls)) return -1;
            const std::u16string path = lowercase_object_path(cls);
            for (std::int32_t kind = 0; kind < 4; ++kind) {
                if (path == kStoreClasses[kind]) return kind;
            }
            cls = cls->GetSuperStruct();
        }
    } catch (...) {
    }
    return -1;
}

// Keeps at most one store per object index. Objects that do not classify, and kind 3 without
// permission, are ignored, and registering the same object twice changes nothing.
void MultiplayerWorldPolicy::register_mechanism_store(UObject* object, bool allow_ability_triggers) {
    const std::int32_t kind = classify_store_class(object);
    if (kind < 0 || (kind == 3 && !allow_ability_triggers)) return;
    const WorldObjectRef ref = make_world_object_ref_with_serial(object, current_world);
    if (ref.object == nullptr) return;
    std::size_t of_kind = 0;
    for (MechanismStore& store : mech.stores) {
        if (store.object.index == ref.index) {
            if (store.object.object == ref.object) return;
            // The same index with a different pointer means the engine reused the slot. The whole
            // entry is reset so nothing recorded for the old object carries over, and the size
            // caps do not apply because no entry is added.
            store = MechanismStore{};
            store.object = ref;
            store.kind = kind;
            return;
        }
        if (store.kind == kind) ++of_kind;
    }
    // Both the total and the per-kind cap must leave room; past either one the object is dropped
    // without a log line.
    if (mech.stores.size() >= kMaxMechanismStores || of_kind >= kMaxStoresOfKind) return;
    MechanismStore added;
    added.object = ref;
    added.kind = kind;
    mech.stores.push_back(added);
    append_policy_audit_line("mechanism-store-v1 registered kind=" + std::to_string(kind) + ": " + to_utf8(object_full_name(object)));
}

// Gives the first kind 0 store that still resolves, belongs to the current world and still
// classifies as kind 0. It returns null when there is none, so callers must check.
UObject* MultiplayerWorldPolicy::find_interactive_subsystem() {
    for (MechanismStore& store : mech.stores) {
        if (store.kind != 0) continue;
        UObject* object = resolve_world_object_ref_of_class(store.object, UObject::StaticClass());
        if (object != nullptr && is_in_current_world(object) && classify_store_class(object) == 0) return object;
    }
    return nullptr;
}

// Goes from the object's persistent id to its entry in m_GenericData, then to the tag's integer in
// that entry's m_IntData. An empty result means the state could not be read or is absent, which is
// different from a stored 0.
std::optional<std::int32_t> read_trigger_save_state(UObject* subsystem, UObject* object) {
    if (!is_live_instance(subsystem) || !is_live_instance(object)) return std::nullopt;
    try {
        FProperty* id = object->GetPropertyByNameInChain(u"m_PersistentId");
        if (!struct_named(id, u"Guid", 16) && (CastField<FStructProperty>(id) == nullptr || id->GetSize() != 16)) return std::nullopt;
        if (id->GetArrayDim() != 1 || id->GetOffset_Internal() < 0) return std::nullopt;
        UClass* cls = subsystem->GetClassPrivate();
        FMapProperty* outer = map_property(cls, u"m_GenericData", std::max(cls->GetPropertiesSize(), cls->GetNativeSize()));
        // The maps are walked by their layout: one that does not match its key and value is not read.
        if (outer == nullptr || !is_map_layout_consistent(outer) || !struct_named(outer->GetKeyProp(), u"Guid", 16) ||
            !struct_named(outer->GetValueProp(), u"GenericData", 0)) {
            return std::nullopt;
        }
        const UScriptStruct* data_struct = CastField<FStructProperty>(outer->GetValueProp())->GetStruct();
        // The inner map's offset is relative to one value of the outer map, so the limit is that
        // value's size and not the subsystem's.
        FMapProperty* inner = map_property(data_struct, u"m_IntData", outer->GetValueProp()->GetSize());
        if (inner == nullptr || !is_map_layout_consistent(inner) || !struct_named(inner->GetKeyProp(), u"GameplayTag", 8) ||
            CastField<FIntProperty>(inner->GetValueProp()) == nullptr || inner->GetValueProp()->GetSize() != 4) {
            return std::nullopt;
        }
        const UScriptStruct* tag_struct = CastField<FStructProperty>(inner->GetKeyProp())->GetStruct();
        FProperty* tag_name = tag_struct->FindPropertyByNameInChain(FName(u"TagName", FNAME_Find));
        // With the name at offset 0 and filling all 8 bytes, a tag key can be compared directly as
        // an FName further down.
        if (CastField<FNameProperty>(tag_name) == nullptr || tag_name->GetSize() != 8 || tag_name->GetOffset_Internal() != 0) {
            return std::nullopt;
        }
        FName tag;
        if (!tag_exists(tag)) return std::nullopt;
        const std::uint8_t* key = reinterpret_cast<const std::uint8_t*>(object) + id->GetOffset_Internal();
        FScriptMapHelper outer_map(outer, reinterpret_cast<std::uint8_t*>(subsystem) + outer->GetOffset_Internal());
        const int32 count = outer_map.GetMaxIndex();
        // The walk runs over slots, not entries, so the slot count is what gets bounded. More
        // entries than slots would mean the map's memory is not what was expected.
        if (count < 0 || count > 4096 || outer_map.Num() > count) return std::nullopt;
        for (int32 i = 0; i < count; ++i) {
            // Removed entries leave holes in the map, so a slot must be valid before its key is
            // read.
            if (!outer_map.IsValidIndex(i) || std::memcmp(outer_map.GetKeyPtr(i), key, 16) != 0) continue;
            FScriptMapHelper inner_map(inner, outer_map.GetValuePtr(i) + inner->GetOffset_Internal());
            if (inner_map.Num() < 1 || inner_map.Num() > 128 || inner_map.GetMaxIndex() > 4096) return std::nullopt;
            for (int32 k = 0; k < inner_map.GetMaxIndex(); ++k) {
                if (!inner_map.IsValidIndex(k)) continue;
                if (*reinterpret_cast<const FName*>(inner_map.GetKeyPtr(k)) != tag) continue;
                std::int32_t value;
                std::memcpy(&value, inner_map.GetValuePtr(k), 4);
                // The writer accepts the same range, 0 to 31. A stored 32 is treated as
                // unreadable, not clamped.
                if (value < 0 || value > 31) return std::nullopt;
                return value;
            }
            // The object's own entry was found but lacks the tag; map keys are unique, so
            // searching further would not help.
            return std::nullopt;
        }
    } catch (...) {
    }
    return std::nullopt;
}

// Changes the state by calling the subsystem's own function instead of editing the map. The
// parameters are passed as raw bytes, so the function's full signature is checked first. True
// reports that the call went through; the stored value is not read back here.
bool write_trigger_save_state(UObject* subsystem, UObject* object, std::uint32_t state) {
    if (!Mech::is_instance_of_path(subsystem, u"/script/vek.interactivesubsystem") ||
        !Mech::is_instance_of_path(object, u"/script/vek.interactiveobjectactor") || state > 31) {
        return false;
    }
    try {
        UFunction* function = subsystem->GetFunctionByNameInChain(u"SetDataInt");
        // The full path must match too, so a function of the same name declared on another class
        // is refused.
        if (function == nullptr || !is_live_object(function) ||
            lowercase_object_path(function) != u"/script/vek.interactivesubsystem:setdataint" || function->GetParmsSize() != 20) {
            return false;
        }
        FProperty* guid = nullptr;
        FProperty* data_name = nullptr;
        FProperty* in_data = nullptr;
        int params = 0;
        bool ok = true;
        function->ForEachProperty([&](FProperty* p) {
            if ((p->GetPropertyFlags() & CPF_Parm) == 0) return LoopAction::Continue;
            ++params;
            const auto flags = p->GetPropertyFlags();
            // A const reference carries the out flag as well, so only out parameters that are not
            // const are refused, along with return values and arrays.
            if ((flags & CPF_ReturnParm) != 0 || ((flags & CPF_OutParm) != 0 && (flags & CPF_ConstParm) == 0) || p->GetArrayDim() != 1) {
                ok = false;
            } else if (p->GetName() == u"guidActorToCheck" && CastField<FObjectProperty>(p) && p->GetSize() == 8 && p->GetOffset_Internal() == 0) {
                guid = p;
            } else if (p->GetName() == u"DataName" && struct_named(p, u"GameplayTag", 8) && p->GetOffset_Internal() == 8) {
                data_name = p;
            } else if (p->GetName() == u"InData" && CastField<FIntProperty>(p) && p->GetSize() == 4 && p->GetOffset_Internal() == 16) {
                in_data = p;
            } else {
                ok = false;
            }
            return LoopAction::Continue;
        });
        // Exactly three parameters, each recognised, must be present; a missing one leaves its
        // pointer null.
        if (!ok || params != 3 || guid == nullptr || data_name == nullptr || in_data == nullptr) return false;
        FProperty* tag_name = CastField<FStructProperty>(data_name)->GetStruct()->FindPropertyByNameInChain(FName(u"TagName", FNAME_Find));
        if (CastField<FNameProperty>(tag_name) == nullptr || tag_name->GetSize() != 8 || tag_name->GetOffset_Internal() != 0) return false;
        FName tag;
        if (!tag_exists(tag)) return false;
        // The layout follows the offsets checked above: object pointer in bytes 0 to 7, tag in 8
        // to 15, value in 16 to 19. State 5 is therefore stored as a 4-byte 5 at offset 16.
        std::uint8_t block[20] = {};
        std::memcpy(block, &object, 8);
        std::memcpy(block + 8, &tag, 8);
        const std::int32_t value = static_cast<std::int32_t>(state);
        std::memcpy(block + 16, &value, 4);
        return try_process_event(subsystem, function, block);
    } catch (...) {
        return false;
    }
}

// A visit with use set only marks the record. Otherwise it either applies a newer shared state or,
// if none is due, reports a local use; applying returns first, so both never happen in one visit.
MultiplayerWorldPolicy::VisitResult MultiplayerWorldPolicy::visit_lever(std::uint64_t id, const MechanismCatalogEntry& row,
                                                                        MechanismRecord& r, UObject* actor, bool use, double now_ms) {
    if (use) {
        if (r.claim_pending && row.class_path == kWinchClassPath) r.interaction_code = 9;
        return VisitResult::next;
    }
    if (r.next_action_ms > now_ms) return VisitResult::next;
    // A pending claim holds back the shared state so that it does not overwrite the local use
    // before that is reported. With applied revision 4 and last revision 5 and no claim, the step
    // is applied.
    if (r.applied_revision < r.last_state.revision && !r.claim_pending) {
        UObject* subsystem = find_interactive_subsystem();
        if (subsystem == nullptr) return VisitResult::next;
        const auto value = read_trigger_save_state(subsystem, actor);
        // Marking the revision as applied up front stops the next pass from writing it again. A
        // failed write undoes this below.
        r.applied_revision = r.last_state.revision;
        if (value && *value == r.last_state.step) {
            r.rejected = false;
        } else {
            r.baseline_step = r.last_state.step;
            if (write_trigger_save_state(subsystem, actor, r.last_state.step)) {
                r.rejected = false;
            } else {
                // Going back to 0 makes the revision count as unapplied again, and the 2000 ms
                // delay keeps the retry from running on every pass.
                r.applied_revision = 0;
                r.next_action_ms = now_ms + 2000;
                append_mechanism_log_line("mechanism-sync control write rejected by ABI guard");
            }
        }
        return VisitResult::next;
    }
    // The value is read only after the use window has closed and while no earlier intent is in
    // flight, so one use is reported once with the state it ended in.
    if (r.use_evidence && now_ms >= r.use_window_until_ms && r.in_flight_sequence == 0) {
        UObject* subsystem = find_interactive_subsystem();
        const auto value = subsystem != nullptr ? read_trigger_save_state(subsystem, actor) : std::nullopt;
        // The use evidence stays set, so a later visit tries the read again.
        if (!value) return VisitResult::next;
        // The starting step comes from the shared state once one exists. With shared step 2 and a
        // local value of 3 the intent goes from 2 to 3; at revision 0 it goes from 3 to 3.
        const int from = r.last_state.revision != 0 ? r.last_state.step : *value;
        // The flags are cleared only after a successful send, so a refused one is tried again.
        // Clearing the claim also lets newer shared states be applied once more.
        if (send_mechanism_intent(id, r, row, now_ms, from, *value, 32, 0, 0)) {
            r.use_evidence = false;
            r.claim_pending = false;
            r.baseline_step = *value;
        }
    }
    return VisitResult::next;
}

// Lets the caller go on only when the linked winch already reads the target step. After a write it
// still ends the pass, so the new value is confirmed by reading it on a later call.
MultiplayerWorldPolicy::VisitResult MultiplayerWorldPolicy::apply_linked_winch(MechanismRecord& r, double now_ms) {
    const auto linked = mech.records.find(r.last_state.linked_id);
    if (linked == mech.records.end()) return VisitResult::end_pass;
    UObject* winch = resolve_world_object_ref_of_class(linked->second.actor, UObject::StaticClass());
    UObject* subsystem = find_interactive_subsystem();
    if (winch == nullptr || subsystem == nullptr) return VisitResult::end_pass;
    const auto value = read_trigger_save_state(subsystem, winch);
    if (value && *value == r.target_step) return VisitResult::go_on;
    // Set before the write, so success and failure both wait 1000 ms before the next attempt.
    r.next_action_ms = now_ms + 1000;
    // A negative target becomes a very large unsigned number here, and the writer refuses it as
    // above 31.
    if (!write_trigger_save_state(subsystem, winch, static_cast<std::uint32_t>(r.target_step))) {
        append_mechanism_log_line("mechanism-sync linked winch write ABI mismatch");
    }
    return VisitResult::end_pass;
}

}  // namespace VekMP
