/*
 * Works out which consumable a character is using, and how firmly that is known, by reading engine
 * objects through reflection. Three resolvers start from different evidence: an active ability
 * instance, a single ability task, or the montage record of the ability system component. Each
 * ties ability and montage or task together, looks for the item in the sources open to it, and
 * checks it against the catalogue before filling an observation. The small readers return null,
 * zero or nothing on a mismatch, so lookups can be chained, and the read context carries some
 * failure reasons back to the caller.
 */
#include "mod/items/local/consume_readers.hpp"

#include <array>
#include <cstring>
#include <vector>

#include "mod/engine/engine_array_walkers.hpp"
#include "mod/engine/engine_components.hpp"
#include "mod/engine/engine_mount_diagnostics.hpp"
#include "mod/engine/engine_properties.hpp"
#include "mod/engine/engine_reflect_readers.hpp"
#include "mod/items/catalogue/item_catalogue.hpp"
#include "mod/items/catalogue/weapon_kinds.hpp"
#include "modhost/script_set.hpp"
#include "modhost/unreal.hpp"

namespace VekMP {

using namespace RC::Unreal;

namespace {

constexpr std::int32_t kMaxActiveTasks = 128;

std::uint64_t identity_of(const UObject* object) { return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(object)); }

std::string consume_readers_narrow(std::u16string_view text) {
    std::string out;
    for (char16_t c : text) out.push_back(c < 0x80 ? static_cast<char>(c) : '?');
    return out;
}

// A live object that is neither a class default object nor an archetype.
bool usable(UObject* object) {
    return is_live_object(object) && !object->HasAnyFlags(static_cast<EObjectFlags>(RF_ClassDefaultObject | RF_ArchetypeObject));
}

// A class that was not found is null and matches nothing, so the path that depends on it stays
// unused.
bool instance_of(UObject* object, UClass* cls) { return cls != nullptr && is_live_object(object) && object->IsA(cls); }

// The object held by an object member (strong, weak or soft) of an object; null unless live.
UObject* object_member(UObject* object, std::u16string_view name) {
    // Null in gives null out, so callers can nest calls, as with m_EquippedItem followed by its
    // Item, without a check between them.
    if (!is_live_object(object)) return nullptr;
    const auto* p = CastField<FObjectPropertyBase>(find_property_in_chain(object, name));
    if (p == nullptr || !property_fits_in_buffer(p, object->GetClassPrivate()->GetPropertiesSize())) return nullptr;
    UObject* value = p->GetObjectPropertyValue(p->ContainerPtrToValuePtr<void>(object));
    return is_live_object(value) ? value : nullptr;
}

// The same for a member of a struct value.
UObject* struct_object_member(const void* value, const UStruct* type, std::u16string_view name) {
    if (value == nullptr || type == nullptr) return nullptr;
    const auto* p = CastField<FObjectPropertyBase>(type->FindPropertyByNameInChain(FName(std::u16string(name))));
    if (p == nullptr || !property_fits_in_buffer(p, type->GetPropertiesSize())) return nullptr;
    UObject* object = p->GetObjectPropertyValue(p->ContainerPtrToValuePtr<void>(value));
    return is_live_object(object) ? object : nullptr;
}

// A size of 0 accepts any width; a positive one must match exactly, which keeps the raw reads of 1
// and 4 bytes in the callers inside the member.
const FProperty* struct_member(const UStruct* type, std::u16string_view name, std::int32_t size) {
    if (type == nullptr) return nullptr;
    const FProperty* p = type->FindPropertyByNameInChain(FName(std::u16string(name)));
    if (p == nullptr || !property_fits_in_buffer(p, type->GetPropertiesSize()) || (size > 0 && p->GetSize() != size)) return nullptr;
    return p;
}

std::optional<std::uint8_t> struct_byte(const void* value, const UStruct* type, std::u16string_view name) {
    const FProperty* p = struct_member(type, name, 1);
    if (p == nullptr || !(p->IsA<FByteProperty>() || p->IsA<FEnumProperty>() || p->IsA<FBoolProperty>() || p->IsA<FNumericProperty>()))
        return std::nullopt;
    return *p->ContainerPtrToValuePtr<std::uint8_t>(value);
}

std::optional<std::int32_t> struct_int32(const void* value, const UStruct* type, std::u16string_view name) {
    const FProperty* p = struct_member(type, name, 4);
    if (p == nullptr || !p->IsA<FNumericProperty>()) return std::nullopt;
    std::int32_t v;
    std::memcpy(&v, p->ContainerPtrToValuePtr<void>(value), 4);
    return v;
}

// Read through the property and not as a byte, because a bool can be one bit of a shared byte.
std::optional<bool> struct_bool(const void* value, const UStruct* type, std::u16string_view name) {
    const auto* p = CastField<FBoolProperty>(struct_member(type, name, 0));
    if (p == nullptr) return std::nullopt;
    return p->GetPropertyValue(p->ContainerPtrToValuePtr<void>(value));
}

// The elements of an array-of-object-references member (at most `limit`).
enum class ListRead { ok, missing, invalid, count_invalid };
// The owner must be live, since its class is read without a check. The result tells a missing
// property from a wrong element type or null data and from an impossible count, which the
// active-ability resolver reports as separate evidence. Entries are pushed as found, null ones
// included, so callers test them. On a failed read the list is empty.
ListRead read_object_list(UObject* owner, std::u16string_view name, std::int32_t limit, std::vector<UObject*>& out) {
    out.clear();
    const auto* array = CastField<FArrayProperty>(find_property_in_chain(owner, name));
    if (array == nullptr || !property_fits_in_buffer(array, owner->GetClassPrivate()->GetPropertiesSize())) return ListRead::missing;
    const auto* inner = CastField<FObjectPropertyBase>(array->GetInner());
    if (inner == nullptr) return ListRead::invalid;
    const auto header = engine_detail::read_array_header(array->ContainerPtrToValuePtr<void>(owner));
    if (header.count < 0 || header.count > limit) return ListRead::count_invalid;
    if (header.count > 0 && header.data == nullptr) return ListRead::invalid;
    const std::int32_t stride = inner->GetSize();
    for (std::int32_t i = 0; i < header.count; ++i) out.push_back(inner->GetObjectPropertyValue(header.data + static_cast<std::size_t>(i) * stride));
    return ListRead::ok;
}

// A struct array member of an object whose elements are `element` structs.
struct StructList {
    // Points into the owner's live array and copies nothing, so it holds only while that array is
    // not changed.
    const std::uint8_t* data = nullptr;
    std::int32_t count = 0;
    std::int32_t stride = 0;
    const UStruct* type = nullptr;
};
// With a null element type the array's own struct is used; a given one must equal the array's
// stride in size. The count is not limited here, so each caller checks its range before indexing:
// 3 to 8 hand slots, 1 to 8192 inventory entries, 1 to 128 quick slots.
std::optional<StructList> struct_list(UObject* owner, std::u16string_view name, const UStruct* element) {
    const auto* array = CastField<FArrayProperty>(find_property_in_chain(owner, name));
    if (array == nullptr || !property_fits_in_buffer(array, owner->GetClassPrivate()->GetPropertiesSize())) return std::nullopt;
    const auto* inner = CastField<FStructProperty>(array->GetInner());
    if (inner == nullptr) return std::nullopt;
    const UStruct* type = element != nullptr ? element : inner->GetStruct();
    if (type == nullptr || inner->GetSize() != type->GetPropertiesSize()) return std::nullopt;
    const auto header = engine_detail::read_array_header(array->ContainerPtrToValuePtr<void>(owner));
    if (header.count > 0 && header.data == nullptr) return std::nullopt;
    return StructList{header.data, header.count, inner->GetSize(), type};
}

std::uint32_t item_of(UObject* definition) { return is_live_object(definition) ? catalog_item_id_of_object(definition) : 0; }

// The item of a hand-held consumable of the expected category (a consumable row and a held row).
bool held_consumable_fits(std::uint32_t item, std::uint8_t kind) {
    const ConsumableEntry* entry = find_consumable_entry(item);
    return entry != nullptr && find_held_item_visual(item) != nullptr && item_kind_codes_compatible(entry->category, kind);
}

// 0 covers a missing montage, an unclassified name and a failed read alike. Where a caller goes on
// with 0, it means no opinion and contradicts no item.
std::uint8_t category_of_montage(UObject* montage) {
    try {
        return is_live_object(montage) ? classify_consumable_name(montage->GetFullName()) : 0;
    } catch (...) {
        return 0;
    }
}

std::u16string name_of(UObject* object) { return is_live_object(object) ? std::u16string(object->GetName()) : std::u16string(); }

// The ability's task that plays its montage: "m_AnimTask" for a quick consume, else "m_MontageTask".
UObject* owner_task_of(UObject* ability, const ConsumeClasses& classes) {
    return object_member(ability, instance_of(ability, classes.quick) ? u"m_AnimTask" : u"m_MontageTask");
}

// The item the carry component holds: its "m_EquippedItem"'s "Item", with a consumable row.
std::uint32_t equipped_consumable(UObject* carry) {
    const std::uint32_t id = item_of(object_member(object_member(carry, u"m_EquippedItem"), u"Item"));
    return find_consumable_entry(id) != nullptr ? id : 0;
}

UObject* carry_of(UObject* instance, UObject* character) {
    UObject* carry = object_member(instance, u"m_CarryComponent");
    return carry != nullptr ? carry : object_member(character, u"m_CarryComponent");
}

// The type is kept between calls and looked up again when an earlier lookup failed or the cached
// object is no longer live.
UScriptStruct* montage_info_type() {
    static UScriptStruct* type = nullptr;
    if (type == nullptr || !is_live_object(type)) type = find_script_struct(u"/Script/GameplayAbilities.GameplayAbilityLocalAnimMontage");
    return type;
}

}  // namespace

// Makes a repeatable handle for a use that has no confirmed task to identify it. Widening n before
// adding 1 keeps 0xFFFFFFFF from wrapping to 0, and adding 1 makes n 0 change the address too. The
// multiplier is odd, so for one instance different n give different xor results: n 0 gives
// instance ^ 0x9E3779B97F4A7C15, n 1 gives instance ^ 0x3C6EF372FE94F82A. An xor of 0 is replaced
// by the address.
std::uint64_t derived_consume_handle(std::uint64_t instance, std::uint32_t n) {
    const std::uint64_t h = instance ^ ((static_cast<std::uint64_t>(n) + 1) * 0x9E3779B97F4A7C15ull);
    return h != 0 ? h : instance;
}

// Returns 1 for a member, 2 for a readable list without the task, and 0 when the ability or its
// list cannot be read. The resolvers below accept just 1, so an unreadable list does not count as
// proof.
std::uint8_t ability_task_membership(UObject* ability, UObject* task) {
    if (!is_live_object(ability)) return 0;
    try {
        std::vector<UObject*> tasks;
        if (read_object_list(ability, u"ActiveTasks", kMaxActiveTasks, tasks) != ListRead::ok) return 0;
        for (UObject* t : tasks)
            if (t == task && task != nullptr) return 1;
        return 2;
    } catch (...) {
        return 0;
    }
}

// The class test is skipped when the montage task class is unknown, unlike instance_of, which
// would then refuse; the task's link to the montage decides.
bool is_montage_to_play(UObject* montage, UObject* task, const ConsumeClasses& classes) {
    if (!is_live_object(task) || !is_live_object(montage)) return false;
    if (classes.montage_task != nullptr && !task->IsA(classes.montage_task)) return false;
    return object_member(task, u"MontageToPlay") == montage;
}

// Follows the ability to the actor it interacts with and on to that actor's item definition; a
// break in the chain or an exception gives 0.
std::uint32_t world_item_id_of_ability(UObject* ability) {
    try {
        UObject* actor = object_member(ability, u"m_InteractiveActor");
        return actor != nullptr ? item_of(object_member(actor, u"m_WorldItemDefinition")) : 0;
    } catch (...) {
        return 0;
    }
}

// Builds an observation in four steps: confirm the ability's task, choose a montage, find an item,
// then settle the category. Losing the task or the item does not end it; without a category it
// returns nothing and leaves a reason and details in the context. c.classes must not be null.
// spec_index matters only for the handle, when no task is confirmed.
std::optional<ConsumableObservation> resolve_active_consume_ability(ConsumeReadContext& c, UObject* instance, std::int32_t spec_index) {
    const ConsumeClasses& k = *c.classes;
    const bool quick = instance_of(instance, k.quick);
    const bool eat = !quick && instance_of(instance, k.eat);
    if (!usable(instance) || (!quick && !eat)) return std::nullopt;
    const auto set_reason = [&c](const char* text) {
        // The first reason stays, so an earlier failure is not hidden by a later one.
        if (c.reason.empty()) c.reason = text;
    };
    try {
        // An unreadable bIsActive counts as active and an unreadable bIsAbilityEnding as not
        // ending, so missing flags do not rule the ability out.
        if (!read_bool_property_value(instance, u"bIsActive").value_or(true) || read_bool_property_value(instance, u"bIsAbilityEnding").value_or(false))
            return std::nullopt;
        // The task that plays the ability's montage, when it is really the ability's own.
        UObject* task = owner_task_of(instance, k);
        // The task must point back to this ability and component and be listed in ActiveTasks; a
        // leftover pointer to a finished task could otherwise supply the handle and the montage.
        const bool task_valid = task != nullptr && instance_of(task, k.montage_task) && object_member(task, u"Ability") == instance &&
                                object_member(task, u"AbilitySystemComponent") == c.asc && c.asc != nullptr &&
                                ability_task_membership(instance, task) == 1;
        // The montage and its category.
        UObject* montage = nullptr;
        std::string montage_evidence;
        UObject* own = quick ? object_member(instance, u"m_CurrentMontage") : nullptr;
        UObject* current = object_member(instance, u"CurrentMontage");
        if (own != nullptr) {
            montage = own;
            montage_evidence = "m_CurrentMontage";
            // An unclassified own montage gives way to CurrentMontage if that one can be
            // classified; if neither can, the own one stays with category 0.
            if (category_of_montage(own) == 0 && current != nullptr && category_of_montage(current) != 0) {
                montage = current;
                montage_evidence = "CurrentMontage(classified-fallback)";
            }
        } else if (current != nullptr) {
            montage = current;
            montage_evidence = "CurrentMontage";
        } else if (task_valid) {
            montage = object_member(task, u"MontageToPlay");
            if (montage != nullptr) montage_evidence = "MontageToPlay";
        }
        const std::uint8_t montage_category = category_of_montage(montage);

        // item is what is taken to be consumed and may become rawItemId; presentation is what to
        // show and can be set without it. 255 stands for no known inventory type.
        std::uint32_t item = 0, presentation = 0;
        std::uint8_t attached_type = 255;
        std::string evidence = "none";
        bool exact = false;
        if (quick) {
            // An engine error anywhere in the list or its entries leaves no item and no exact identity.
            try {
                std::vector<UObject*> tasks;
                const ListRead read = read_object_list(instance, u"ActiveTasks", kMaxActiveTasks, tasks);
                if (read == ListRead::missing) {
                    evidence = "ActiveTasks.missing";
                } else if (read == ListRead::invalid) {
                    evidence = "ActiveTasks.invalid";
                } else if (read == ListRead::count_invalid) {
                    evidence = "ActiveTasks.count-invalid";
                } else {
                    // counted takes in the matching tasks at stages 4 to 8, candidates those whose
                    // item also resolves and suits the montage. Both must be 1 for an exact
                    // identity: two tasks with one resolved item give 2 and 1, which is ambiguous,
                    // while one task with an unknown item gives 1 and 0, which is unresolved.
                    int counted = 0, candidates = 0;
                    std::uint32_t found = 0;
                    std::uint8_t found_stage = 0;
                    for (UObject* t : tasks) {
                        if (!usable(t) || !instance_of(t, k.consume_task) || object_member(t, u"Ability") != instance ||
                            object_member(t, u"AbilitySystemComponent") != c.asc || c.asc == nullptr)
                            continue;
                        const std::uint8_t stage = read_byte_property(t, u"Stage").value_or(255);
                        if (stage < 4 || stage > 8) continue;
                        ++counted;
                        const std::uint32_t id = item_of(object_member(t, u"KindOfItem"));
                        const ConsumableEntry* entry = find_consumable_entry(id);
                        if (entry == nullptr || find_held_item_visual(id) == nullptr) continue;
                        if (montage_category != 0 && !item_kind_codes_compatible(entry->category, montage_category)) continue;
                        if (++candidates == 1) {
                            found = id;
                            found_stage = stage;
                        }
                    }
                    if (counted == 1 && candidates == 1) {
                        item = presentation = found;
                        evidence = "ActiveTasks.KindOfItem.stage" + std::to_string(found_stage <= 7 ? found_stage : 8);
                        exact = true;
                    } else if (counted > 1 || candidates > 1) {
                        evidence = "ActiveTasks.ambiguous";
                    } else if (counted == 0) {
                        evidence = "ActiveTasks.no-active-consume-task";
                    } else {
                        evidence = "ActiveTasks.consume-task-unresolved";
                    }
                }
            } catch (...) {
                // Caught here and not by the outer handler, so that the carried item and the
                // attached visuals can still be tried.
                item = presentation = 0;
                exact = false;
                evidence = "ActiveTasks.read-exception";
            }
            // Then what the hands carry.
            UObject* carry = carry_of(instance, c.character);
            const std::uint32_t carried = equipped_consumable(carry);
            // The sources from here on are weaker than the task list: they fill in a missing item
            // but leave exact false.
            if (item == 0 && carried != 0) {
                item = presentation = carried;
                evidence = "m_EquippedItem.Item";
            } else if (item == 0) {
                if (auto e = read_attached_item_visuals(carry, montage_category)) {
                    item = presentation = e->item;
                    attached_type = e->inventory_type;
                    evidence = e->evidence;
                }
            }
            if (presentation == 0) {
                // A HUD selection does not prove that the item is in use, so it sets presentation
                // alone; item, and with it rawItemId, stays 0.
                if (auto e = read_hud_item_selection(instance, montage_category)) {
                    presentation = e->item;
                    attached_type = e->inventory_type;
                    evidence = e->evidence;
                }
            }
        } else if (const std::uint32_t world = world_item_id_of_ability(instance); world != 0) {
            item = presentation = world;
            evidence = "m_WorldItemDefinition";
        }
        // The category: the catalogue's, unless the montage says otherwise.
        std::uint8_t category = montage_category;
        if (const ConsumableEntry* entry = find_consumable_entry(item != 0 ? item : presentation)) {
            // On a conflict the montage wins: its category is kept and the item is dropped, but
            // the observation still goes out. A montage category of 0 cannot conflict, and the
            // catalogue's is then used.
            if (montage_category != 0 && !item_kind_codes_compatible(entry->category, montage_category)) {
                set_reason("active-consume-catalog-montage-mismatch");
                item = 0;
                exact = false;
            } else {
                category = entry->category;
            }
        } else {
            item = 0;
        }
        // An eat ability alone is enough for category 1; a quick consume with neither a classified
        // montage nor a catalogue row ends below.
        if (category == 0 && eat) category = 1;
        if (category == 0) {
            c.detail = "ability=" + consume_readers_narrow(name_of(instance)) + " montage=" + (montage != nullptr ? consume_readers_narrow(name_of(montage)) : "none") +
                       " montageEvidence=" + montage_evidence + " ownerTask=" + (task_valid ? "active" : "missing") +
                       " itemId=" + std::to_string(item) + " presentationItemId=" + std::to_string(presentation) +
                       " itemEvidence=" + evidence;
            set_reason("active-consume-presentation-evidence-missing");
            return std::nullopt;
        }
        ConsumableObservation o;
        // A confirmed task gives the same handle that inspect_consume_ability_task gives for it,
        // so both views of one use can be matched. Without one, the handle comes from the
        // ability's address and the spec index.
        o.handle = task_valid ? identity_of(task) : derived_consume_handle(identity_of(instance), static_cast<std::uint32_t>(spec_index));
        o.rawItemId = quick ? item : 0;
        o.presentationItemId = presentation;
        o.stage = 6;
        o.visual = category;
        o.abilityHandle = identity_of(instance);
        o.attachedInventoryType = attached_type;
        o.source = "NativeASC.ActivatableAbilities";
        o.montage = montage != nullptr ? name_of(montage) : u"none";
        o.itemEvidence = evidence;
        o.montageTask = task_valid;
        // Either proof of a running task is enough here, while an exact identity needs the single
        // resolved consume task and an item that survived the category check.
        o.activeMembership = task_valid || exact;
        o.exactIdentity = exact && item != 0;
        o.inventoryOwned = quick;
        o.worldProvenance = eat;
        return o;
    } catch (...) {
        return std::nullopt;
    }
}

// Starts from a task and works outwards. Either task class is accepted, but the task must belong
// to the given component and be listed by its own ability, which rules out tasks that still exist
// after leaving that list. A montage task is judged by its montage plus the hands or the world
// actor; a consume task names its item itself and so gives the exact identity.
std::optional<ConsumableObservation> inspect_consume_ability_task(UObject* character, UObject* asc, const ConsumeClasses& k, UObject* task) {
    try {
        const bool montage_task = instance_of(task, k.montage_task);
        if (!usable(task) || (!montage_task && !instance_of(task, k.consume_task))) return std::nullopt;
        if (asc == nullptr || object_member(task, u"AbilitySystemComponent") != asc) return std::nullopt;
        UObject* ability = object_member(task, u"Ability");
        if (ability == nullptr || ability_task_membership(ability, task) != 1) return std::nullopt;
        const bool quick = instance_of(ability, k.quick);
        const bool eat = !quick && instance_of(ability, k.eat);
        ConsumableObservation o;
        o.handle = identity_of(task);
        o.abilityHandle = identity_of(ability);
        if (montage_task) {
            UObject* montage = object_member(task, u"MontageToPlay");
            // The ability must name this task as its montage player, so another montage task of
            // the same ability yields nothing.
            if ((!quick && !eat) || owner_task_of(ability, k) != task || montage == nullptr) return std::nullopt;
            const std::uint32_t world = eat ? world_item_id_of_ability(ability) : 0;
            const std::uint8_t montage_category = category_of_montage(montage);
            std::uint32_t item = 0;
            std::uint8_t attached_type = 255;
            std::string evidence;
            if (quick) {
                UObject* carry = carry_of(ability, character);
                item = equipped_consumable(carry);
                if (item != 0) {
                    evidence = "m_EquippedItem.Item";
                } else if (auto e = read_attached_item_visuals(carry, montage_category)) {
                    item = e->item;
                    attached_type = e->inventory_type;
                    evidence = e->evidence;
                }
            }
            // For an eat ability item stays 0 and the world item is shown alone, which is why its
            // evidence reads "presentation-only".
            const std::uint32_t presentation = item != 0 ? item : world;
            std::uint8_t category = montage_category;
            if (const ConsumableEntry* entry = find_consumable_entry(presentation)) {
                // A conflict ends the attempt here, where resolve_active_consume_ability would
                // drop the item and go on with the montage's category.
                if (montage_category != 0 && !item_kind_codes_compatible(entry->category, montage_category)) return std::nullopt;
                category = entry->category;
            } else {
                item = 0;
            }
            if (category == 0 && eat) category = 1;
            if (category == 0) return std::nullopt;
            o.rawItemId = item;
            o.presentationItemId = presentation;
            o.stage = 6;
            o.visual = category;
            o.attachedInventoryType = attached_type;
            o.source = "NativeAbilityTask_PlayMontage_Extended";
            o.itemEvidence = item != 0 ? evidence : "presentation-only";
            o.montageTask = true;
            o.activeMembership = true;
            o.inventoryOwned = quick;
            o.worldProvenance = eat;
            return o;
        }
        const std::optional<std::uint8_t> stage = read_byte_property(task, u"Stage");
        const std::uint32_t item = item_of(object_member(task, u"KindOfItem"));
        const ConsumableEntry* entry = find_consumable_entry(item);
        // Stages 0 to 7 pass and are handed on as read; a missing stage or an item without a
        // catalogue row does not.
        if (!stage || *stage > 7 || entry == nullptr) return std::nullopt;
        // An ability that is not an eat ability still counts as a world use if its interactive
        // actor holds the same item: with item 12 on both, rawItemId becomes 0, presentationItemId
        // 12 and inventoryOwned false.
        const bool world = eat || (world_item_id_of_ability(ability) != 0 && world_item_id_of_ability(ability) == item);
        o.rawItemId = world ? 0 : item;
        o.presentationItemId = item;
        o.stage = *stage;
        o.visual = entry->category;
        o.attachedInventoryType = 255;
        o.source = "NativeAbilityTask_ConsumeItem";
        o.itemEvidence = "none";
        o.activeMembership = true;
        o.exactIdentity = true;
        o.inventoryOwned = !world;
        o.worldProvenance = world;
        return o;
    } catch (...) {
        return std::nullopt;
    }
}

UObject* read_cached_class_object_property(const void* value, std::u16string_view name) {
    return struct_object_member(value, montage_info_type(), name);
}

// Uses the component's own record of its local montage, so it can work without a confirmed task.
// The record names a montage and an ability, and the ability must confirm the montage in turn
// before the hands, visuals or world actor are asked for the item. Reasons set here replace an
// earlier one in the context, unlike in resolve_active_consume_ability.
std::optional<ConsumableObservation> resolve_consume_montage_from_asc(ConsumeReadContext& c) {
    const ConsumeClasses& k = *c.classes;
    try {
        if (!is_live_object(c.asc)) return std::nullopt;
        const auto* info = CastField<FStructProperty>(find_property_in_chain(c.asc, u"LocalAnimMontageInfo"));
        UScriptStruct* type = montage_info_type();
        if (info == nullptr || type == nullptr || info->GetStruct() != type) return std::nullopt;
        const void* value = info->ContainerPtrToValuePtr<void>(c.asc);
        UObject* montage = read_cached_class_object_property(value, u"AnimMontage");
        UObject* ability = read_cached_class_object_property(value, u"AnimatingAbility");
        const bool quick = instance_of(ability, k.quick);
        const bool eat = !quick && instance_of(ability, k.eat);
        if (montage == nullptr || ability == nullptr || (!quick && !eat)) return std::nullopt;
        const std::uint8_t montage_category = category_of_montage(montage);
        // The montage is the basis of this path, so an unclassified one ends it even for an eat
        // ability.
        if (montage_category == 0) {
            c.reason = "native-consume-montage-unclassified";
            return std::nullopt;
        }
        // One agreeing link is enough: CurrentMontage, m_CurrentMontage or the owner task's
        // MontageToPlay. With none, the record may pair the ability with a montage it is not
        // playing.
        if (object_member(ability, u"CurrentMontage") != montage && object_member(ability, u"m_CurrentMontage") != montage &&
            !is_montage_to_play(montage, owner_task_of(ability, k), k)) {
            c.reason = "native-consume-backlink-mismatch";
            return std::nullopt;
        }
        std::uint32_t item = 0;
        std::uint8_t attached_type = 255;
        std::string evidence = "none";
        if (quick) {
            UObject* carry = carry_of(ability, c.character);
            item = equipped_consumable(carry);
            if (item != 0) {
                evidence = "m_EquippedItem.Item";
            } else if (auto e = read_attached_item_visuals(carry, montage_category)) {
                item = e->item;
                attached_type = e->inventory_type;
                evidence = e->evidence;
            }
        } else {
            item = world_item_id_of_ability(ability);
        }
        std::uint8_t category = montage_category;
        if (const ConsumableEntry* entry = find_consumable_entry(item)) {
            if (item_kind_codes_compatible(entry->category, montage_category)) {
                category = entry->category;
            } else {
                c.reason = "native-consume-catalog-montage-mismatch";
                item = 0;
            }
        } else {
            item = 0;
        }
        const std::uint8_t play_instance = read_montage_info_byte(type, value, u"PlayInstanceId");
        ConsumableObservation o;
        // With the play instance in the handle, a montage replayed by the same ability instance
        // becomes a new use once that id changes.
        o.handle = derived_consume_handle(identity_of(ability), play_instance);
        o.rawItemId = quick ? item : 0;
        o.presentationItemId = item;
        o.stage = 6;
        o.visual = category;
        o.abilityHandle = identity_of(ability);
        o.playInstanceId = play_instance;
        o.source = "NativeASC.LocalAnimMontageInfo";
        o.montage = name_of(montage);
        o.itemEvidence = item != 0 ? evidence : "presentation-only";
        o.attachedInventoryType = attached_type;
        o.montageTask = true;
        o.inventoryOwned = quick;
        o.worldProvenance = eat;
        return o;
    } catch (...) {
        c.reason = "native-consume-property-read-exception";
        return std::nullopt;
    }
}

// Searches two places in order: the hand slots, then the map of attached visuals when the hands
// give nothing. Within a place the finds must agree on one item; two different fitting items end
// the search with no result, since neither is known to be the one in use. Kind 0 is refused
// because there would be no category to match against.
std::optional<ConsumableEvidence> read_attached_item_visuals(UObject* carrier, std::uint8_t kind) {
    if (!is_live_object(carrier) || kind == 0) return std::nullopt;
    try {
        // The hand slots: element 1 then 2 (2 then 1 for smoking).
        if (auto slots = struct_list(carrier, u"m_SlotsInfo", find_script_struct(u"/Script/Vek.SlotInfo"))) {
            // At least 3 elements are needed because indices 1 and 2 are read.
            if (slots->count >= 3 && slots->count <= 8) {
                std::optional<ConsumableEvidence> taken;
                for (std::int32_t index : kind == 5 ? std::array<std::int32_t, 2>{2, 1} : std::array<std::int32_t, 2>{1, 2}) {
                    const std::uint8_t* element = slots->data + static_cast<std::size_t>(index) * slots->stride;
                    const std::uint8_t type = struct_byte(element, slots->type, u"m_SlotInvType").value_or(0);
                    UObject* visual = struct_object_member(element, slots->type, u"m_SlotVisual");
                    if (type < 1 || type > 14 || visual == nullptr) continue;
                    const std::uint32_t u = item_of(struct_object_member(element, slots->type, u"m_SlotDef"));
                    const std::uint32_t v = item_of(object_member(visual, u"Item"));
                    // The slot's definition and its visual may each lack an item, but if both name
                    // one it must be the same.
                    if (u != 0 && v != 0 && u != v) continue;
                    const std::uint32_t b = u != 0 ? u : v;
                    if (!held_consumable_fits(b, kind)) continue;
                    if (taken && taken->item != b) return std::nullopt;
                    // When both elements hold the same item, the first visited supplies type and
                    // visual: element 2 for kind 5, element 1 otherwise.
                    if (!taken)
                        taken = ConsumableEvidence{b, make_weak_object_handle(visual), type,
                                                   u == 0 ? "m_SlotsInfo.m_SlotVisual.Item" : "m_SlotsInfo.m_SlotDef"};
                }
                if (taken) return taken;
            }
        }
        // The attached visuals by inventory type.
        const auto* map = CastField<FMapProperty>(find_property_in_chain(carrier, u"m_VisualAttachedItems"));
        if (map == nullptr || map->GetKeyProp()->GetSize() != 1 || CastField<FObjectPropertyBase>(map->GetValueProp()) == nullptr)
            return std::nullopt;
        FScriptMapHelper helper(map, map->ContainerPtrToValuePtr<void>(carrier));
        if (helper.Num() > 32 || helper.GetMaxIndex() > 128) return std::nullopt;
        const auto* value_prop = CastField<FObjectPropertyBase>(map->GetValueProp());
        UClass* visual_class = find_class_by_path(u"/Script/Vek.ItemVisual");
        std::optional<ConsumableEvidence> taken;
        // The map's storage can have holes, so the loop runs to the highest index and skips
        // invalid ones; stopping at Num could miss entries near the end.
        for (std::int32_t i = 0; i < helper.GetMaxIndex(); ++i) {
            if (!helper.IsValidIndex(i)) continue;
            const std::uint8_t key = *helper.GetKeyPtr(i);
            UObject* visual = value_prop->GetObjectPropertyValue(helper.GetValuePtr(i));
            if (key < 1 || key > 14 || !is_live_object(visual) || (visual_class != nullptr && !visual->IsA(visual_class))) continue;
            const std::uint32_t d = item_of(object_member(visual, u"Item"));
            const WeakObjectHandle handle = make_weak_object_handle(visual);
            if (!held_consumable_fits(d, kind) || handle == 0) continue;
            if (!taken) {
                taken = ConsumableEvidence{d, handle, key, "m_VisualAttachedItems.Item"};
            } else if (taken->item != d) {
                return std::nullopt;
            } else if (key == 5 && taken->inventory_type != 5) {
                // Type 5 is preferred for one item under several keys: keys 2 and 5 give type 5
                // and that entry's visual, whichever comes first.
                taken->inventory_type = key;
                taken->visual = handle;
            }
        }
        return taken;
    } catch (...) {
        return std::nullopt;
    }
}

// required 255 accepts any inventory type from 1 to 14; another value must match exactly. A
// missing type or count reads as 0 and is refused. The visual handle in the result is 0, as the
// entry is read without a visual object.
std::optional<ConsumableEvidence> find_carried_consumable_slot(const void* element, const UStruct* type, std::uint8_t required,
                                                               std::uint8_t kind, std::string_view evidence) {
    if (element == nullptr || type == nullptr) return std::nullopt;
    const std::uint8_t inventory_type = struct_byte(element, type, u"m_InventoryType").value_or(0);
    if (inventory_type < 1 || inventory_type > 14 || (required != 255 && inventory_type != required)) return std::nullopt;
    const auto* data = CastField<FStructProperty>(struct_member(type, u"m_SlotData", 0));
    if (data == nullptr || data->GetStruct() == nullptr) return std::nullopt;
    const void* slot = data->ContainerPtrToValuePtr<void>(element);
    if (struct_int32(slot, data->GetStruct(), u"m_ItemCount").value_or(0) <= 0) return std::nullopt;
    const std::uint32_t item = item_of(struct_object_member(slot, data->GetStruct(), u"m_ItemDefinition"));
    if (!held_consumable_fits(item, kind)) return std::nullopt;
    return ConsumableEvidence{item, 0, inventory_type, std::string(evidence)};
}

// index is a position in the widget's filtered list. A negative one or one past the end gives
// nothing, as does a list outside 1 to 8192 entries.
std::optional<ConsumableEvidence> read_filtered_inventory(UObject* widget, std::int32_t index, std::uint8_t required, std::uint8_t kind,
                                                          std::string_view evidence) {
    if (!is_live_object(widget) || index < 0 || kind == 0) return std::nullopt;
    try {
        auto list = struct_list(widget, u"FilteredInventory", find_script_struct(u"/Script/Vek.ItemVirtualData"));
        if (!list || list->count < 1 || list->count > 8192 || index >= list->count) return std::nullopt;
        return find_carried_consumable_slot(list->data + static_cast<std::size_t>(index) * list->stride, list->type, required, kind,
                                            evidence);
    } catch (...) {
        return std::nullopt;
    }
}

// Defaults differ by member: an unreadable m_IsEmpty counts as empty and an unreadable amount as
// 0, both refusing the slot, while an unreadable m_CanBeUsedByPlayer counts as usable.
std::optional<ConsumableEvidence> read_inventory_slot(const void* slot, const UStruct* type, UObject* inventory, std::uint8_t kind,
                                                      std::string_view evidence) {
    if (slot == nullptr || type == nullptr) return std::nullopt;
    if (struct_bool(slot, type, u"m_IsEmpty").value_or(true) || struct_int32(slot, type, u"m_Amount").value_or(0) <= 0 ||
        !struct_bool(slot, type, u"m_CanBeUsedByPlayer").value_or(true))
        return std::nullopt;
    const std::optional<std::int32_t> position = struct_int32(slot, type, u"m_Pos");
    const std::uint8_t inventory_type = struct_byte(slot, type, u"m_InventoryType").value_or(0);
    if (!position || *position < 0 || inventory_type < 1 || inventory_type > 14) return std::nullopt;
    // m_Pos leads to the filtered entry that holds the item; asking for the slot's own type there
    // rejects a position that holds an entry of another type.
    return read_filtered_inventory(inventory, *position, inventory_type, kind, evidence);
}

// Tries the open inventory screen first, then the quick slots. A click that leads to no fitting
// item is not final: the search goes on with the quick slots.
std::optional<ConsumableEvidence> read_hud_item_selection(UObject* owner, std::uint8_t kind) {
    if (!is_live_object(owner) || kind == 0) return std::nullopt;
    try {
        UObject* quick = object_member(owner, u"m_QuickSlotController");
        if (quick == nullptr) return std::nullopt;
        // The inventory screen, while it is open: the item clicked last.
        UObject* main = object_member(object_member(quick, u"m_HUDManagementController"), u"m_ManagementMain");
        UObject* screen = object_member(main, u"W_Inventory_Main");
        const std::optional<bool> open = screen != nullptr ? read_bool_property_value(screen, u"bIsActive") : std::nullopt;
        // The screen's own flag decides if it can be read; otherwise the flag of the main
        // management widget stands in.
        if (open.value_or(main != nullptr && read_bool_property_value(main, u"bIsActive").value_or(false))) {
            if (const auto clicked = read_int_property(screen, u"LastItemClicked")) {
                if (auto e = read_filtered_inventory(object_member(screen, u"InventoryBase"), *clicked, 255, kind, "InventoryMain.LastItemClicked"))
                    return e;
            }
        }
        // The quick slots: the wheel's selection, else the crossbar's.
        UObject* slots_owner = object_member(quick, u"m_QuickSlot");
        if (slots_owner == nullptr) return std::nullopt;
        auto slots = struct_list(slots_owner, u"m_SlotsData", nullptr);
        UObject* inventory = object_member(slots_owner, u"m_InventoryBase");
        if (!slots || slots->count < 1 || slots->count > 128) return std::nullopt;
        // The order is the priority. A wheel position that is missing, out of range or without a
        // fitting item is skipped, and the crossbar slot is tried next.
        const std::pair<const char16_t*, const char*> selections[] = {{u"SelectedItemPos", "QuickSlot.Wheel.SelectedItemPos"},
                                                                     {u"CurrentSlotId", "QuickSlot.Crossbar.CurrentSlotId"}};
        for (const auto& [name, evidence] : selections) {
            const auto at = read_int_property(slots_owner, name);
            if (!at || *at < 0 || *at >= slots->count) continue;
            if (auto e = read_inventory_slot(slots->data + static_cast<std::size_t>(*at) * slots->stride, slots->type, inventory, kind, evidence))
                return e;
        }
        return std::nullopt;
    } catch (...) {
        return std::nullopt;
    }
}

}  // namespace VekMP
